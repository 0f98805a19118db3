// The statement tree: TqvSqlNode, the base of every node of a parsed SQL
// batch (statements, clauses, expressions, column and table references,
// lists), the generic node list, and the lock node with its shared,
// counted lock container.
//
// Node classes:
//   - declare QV_SQL_NODE(Name) and a constructor Name(TqvSqlNode* aParent);
//     define QV_IMPLEMENT_SQL_NODE(Name, Parent) (or ..._ABSTRACT for bases
//     that are never created). The class record's CreateNode is the virtual
//     constructor the registry and Clone use.
//   - are made with platform::Create<T>(parent) (lock nodes resolve their
//     container in AfterConstruction) and freed with Free(); owners hold
//     children in TqvSqlOwned<T> and free them in their destructors.
//   - implement Assign (refusing another class with RaiseIncompatibleNode),
//     IsEqual (names ignoring case), LoadFromPSM/SaveToPSM (their stored
//     form, documented next to the class), ToString and ForEachNode.
//
// Memory: a node's block comes from the arena of the statement being
// prepared (qvsqlNodeArena.h) or from the heap; Free works for both.
//
// Ownership rules: a node owns the children it holds; the parent link and
// the owning statement are plain back pointers. The owning statement of a
// node is its parent when that is a root node, else the parent's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/contracts/qvsqlTokenContract.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlNodeArena.h"

namespace quill {

class TqvSqlNode;
class TqvSqlRootNode;
class TqvSqlContext;
class TqvSqlPSMWriter;
class TqvSqlPSMReader;
class IqvSqlFieldProxy;

// SQL errors that carry an engine error code; the message is the engine's
// "QuillDB: text [$code/code]" form.
class EqvSqlException : public EqvBaseException {
  QV_EXCEPTION_BODY(EqvSqlException, EqvBaseException)
};
// Errors of stored statement trees (15498 "Incompatible stream") and of
// the routine statements.
class EqvSqlPSMException : public EqvBaseException {
  QV_EXCEPTION_BODY(EqvSqlPSMException, EqvBaseException)
};
// Raised by SIGNAL (15507).
class EqvSqlSignalException : public EqvBaseException {
  QV_EXCEPTION_BODY(EqvSqlSignalException, EqvBaseException)
};
// Raised by the test statements (ASSERT TABLE).
class EqvSqlTestException : public EqvBaseException {
  QV_EXCEPTION_BODY(EqvSqlTestException, EqvBaseException)
};

// Class record of node classes: the virtual constructor (nullptr for
// abstract classes).
struct TqvSqlNodeClass : platform::TClass {
  TqvSqlNode* (*CreateNode)(TqvSqlNode* aParent);
  // The class keeps TqvSqlNode's ResolveColumn, which only asks the parent:
  // a column's question passes its nodes without calling them.
  bool PassesColumnsUp;
};

template <class T>
TqvSqlNode* qvCreateSqlNode(TqvSqlNode* aParent)
{
  static_assert(alignof(T) <= TqvSqlNodeArena::kGrain, "node blocks are 8-byte aligned (qvsqlNodeArena.h)");
  return platform::Create<T>(aParent);
}

#define QV_SQL_NODE(Name) QV_CLASS_META(Name, ::quill::TqvSqlNodeClass)
#define QV_IMPLEMENT_SQL_NODE(Name, Parent)                                                     \
  QV_IMPLEMENT_CLASS_META(Name, Parent, ::quill::TqvSqlNodeClass, &::quill::qvCreateSqlNode<Name>, \
                          ::quill::qvSqlPassesColumnsUp<Name>())
#define QV_IMPLEMENT_SQL_NODE_ABSTRACT(Name, Parent) \
  QV_IMPLEMENT_CLASS_META(Name, Parent, ::quill::TqvSqlNodeClass, nullptr, ::quill::qvSqlPassesColumnsUp<Name>())

// Frees an owned node: a node runs nothing before its destructor (its
// BeforeDestruction is final and empty), so it is deleted without Free's
// two calls, one of them virtual; the statement trees and the condition
// rewrite free millions of nodes. Other objects go through Free().
struct TqvSqlFree {
  template <class T>
  void operator()(T* aObject) const noexcept;
};

// An owned node.
template <class T>
using TqvSqlOwned = std::unique_ptr<T, TqvSqlFree>;
using TqvSqlNodePtr = TqvSqlOwned<TqvSqlNode>;

// Where a name stands in the statement text, for error messages: the
// " at line %d, pos %d" of the name's token, or a text given ready. Column
// resolution hands it down through every level but words it only when a
// message is raised, so a name that resolves never formats its position.
// It refers to the token or the text it was made from: it lives no longer
// than the call it is passed to.
class TqvSqlPosition {
 public:
  TqvSqlPosition() = default;
  TqvSqlPosition(std::u16string_view aText) noexcept : fText(aText) {}     // NOLINT: a ready text
  TqvSqlPosition(const std::u16string& aText) noexcept : fText(aText) {}  // NOLINT: a ready text
  TqvSqlPosition(const char16_t* aText) noexcept : fText(aText) {}        // NOLINT: a ready text
  // The position of aName's token (none for a name set as text).
  static TqvSqlPosition OfName(const TqvSqlName& aName) noexcept
  {
    TqvSqlPosition position;
    position.fToken = aName.Token();
    return position;
  }
  std::u16string Text() const { return fToken ? TokenPositionText(fToken) : std::u16string(fText); }

 private:
  std::u16string_view fText;
  const TqvSqlToken* fToken = nullptr;
};

// Called by ForEachNode for each visited node.
using TqvSqlNodeCallback = void (*)(void* aUserData, TqvSqlNode* aNode, void* aData);

class TqvSqlNode : public TqvObject {
  QV_SQL_NODE(TqvSqlNode)

 public:
  // Inline: a statement's parse and the condition rewrite make millions of
  // nodes.
  explicit TqvSqlNode(TqvSqlNode* aParent) : fParent(aParent)
  {
    if (aParent)
      fOwner = aParent->fStatement ? StatementOf(aParent) : aParent->fOwner;
  }
  ~TqvSqlNode() override = default;
  TqvSqlNode(const TqvSqlNode&) = delete;
  // A node frees what it holds in its destructor (see TqvSqlFree).
  void BeforeDestruction() final {}
  TqvSqlNode& operator=(const TqvSqlNode&) = delete;

  const TqvSqlNodeClass& NodeClass() const noexcept { return static_cast<const TqvSqlNodeClass&>(ClassType()); }

  // Nodes live in the arena of the statement being prepared, else on the
  // heap (qvsqlNodeArena.h).
  [[gnu::always_inline]] static void* operator new(std::size_t aSize) { return TqvSqlNodeArena::Allocate(aSize); }
  static void operator delete(void* aBlock) noexcept { TqvSqlNodeArena::Deallocate(aBlock); }

  // --- The virtual operations, in slot order. ---
  // Version of the class's stored form: 1 unless the class says otherwise.
  virtual int32_t GetStreamVersion() const { return 1; }
  // Does nothing in every class; keeps its place in the order.
  virtual void ReservedHook() {}
  // Copies aSource (of this node's class, else RaiseIncompatibleNode): frees
  // this node's children and clones the source's under this node.
  virtual void Assign(const TqvSqlNode& aSource) = 0;
  // The field proxy of a column named below this node; nullptr when
  // unresolved. The base asks the parent (see the source for the rules).
  virtual IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                          std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                          TqvSqlNode* aRequester, uint8_t aFlags, bool* aOuterReference,
                                          bool aRaiseIfUnresolved);
  // A node of the same class under aNewParent, assigned from this one.
  virtual TqvSqlNodePtr Clone(TqvSqlNode* aNewParent) const;
  // Structural equality (the other node of this class, significant fields
  // and children equal; names ignoring case).
  virtual bool IsEqual(const TqvSqlNode& aOther) const = 0;
  virtual int32_t GetDecimals(TqvSqlContext* aContext) { return 0; }
  virtual int32_t GetSize(TqvSqlContext* aContext) { return 0; }
  // Every node that has a value overrides it; the base fails an assertion.
  virtual TqvFieldType GetDataType(TqvSqlContext* aContext);
  virtual void LoadFromPSM(TqvSqlPSMReader& aReader) = 0;
  virtual void SaveToPSM(TqvSqlPSMWriter& aWriter) const = 0;
  // The node as SQL text.
  virtual std::u16string ToString() const = 0;
  // Visits the node and its descendants in tree order; aIncludeQueries is
  // passed on unchanged (a SELECT visits nothing when it is false).
  virtual void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) = 0;
  // The search condition of an UPDATE or DELETE, which the condition's
  // rewrite asks of its owner in place of a class test; nullptr for every
  // other node.
  virtual TqvSqlNode* GetSearchCondition() const noexcept { return nullptr; }
  // Whether the node is an aggregate function (COUNT, SUM, ...), which a
  // column reference asks of its ancestors in place of a class test.
  virtual bool IsAggregateFunction() const noexcept { return false; }

  // Whether the node's class answers column questions itself: it overrides
  // ResolveColumn (its record's PassesColumnsUp is false). The walks up the
  // tree read this in place of asking every node for its class record.
  bool AnswersColumns() const noexcept { return fAnswersColumns; }

  // --- Tree. ---
  TqvSqlNode* GetParent() const noexcept { return fParent; }
  // Hangs a node made without a parent (a routine read from its stored
  // form) under the node that runs it, so that walks up the tree reach the
  // caller. Ownership and the owning statement stay as they are.
  void SetParent(TqvSqlNode* aParent) noexcept
  {
    fParent = aParent;
    fOwnerSelect = nullptr;
    fOwnerSelectKnown = false;
  }
  TqvSqlRootNode* GetOwnerStatement() const noexcept { return fOwner; }
  // Replaces the owning statement (nullptr detaches the node before it is
  // freed); a statement moves its sub-statement registration along.
  void SetOwner(TqvSqlRootNode* aOwner);
  // The nearest node among this node and its ancestors that is a SELECT
  // (answers IqvSqlSelect); found once and kept.
  TqvSqlNode* GetOwnerSelect();
  // Moves the node under aNewParent: its parent link, and the owning
  // statement of the node and of the nodes below it (those ForEachNode
  // reaches) that belonged to its old statement; nodes under a nested
  // statement keep theirs. Ownership moves with the caller, who takes the
  // node from its old holder and hands it to the new one.
  void MoveTo(TqvSqlNode* aNewParent);
  // True when this node stands in the parent chain of aNode (aNode itself
  // excluded).
  bool IsAncestorOf(const TqvSqlNode* aNode) const noexcept;
  static bool NodesEqual(const TqvSqlNode* a, const TqvSqlNode* b);

  // --- Errors (EqvInternalSQLException). ---
  [[noreturn]] static void RaiseStatementError(std::u16string_view aMessage);
  [[noreturn]] static void RaiseUnknownColumn(std::u16string_view aName);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(std::u16string_view aTable, std::u16string_view aColumn);
  [[noreturn]] static void RaiseUnresolvedIdentifier(std::u16string_view aTable, std::u16string_view aColumn,
                                                     std::u16string_view aPosition);
  [[noreturn]] static void RaiseUnknownColumnAt(const TqvSqlToken* aToken);
  [[noreturn]] static void RaiseCannotOpenTable(std::u16string_view aName);
  [[noreturn]] static void RaiseCannotOpenTableAt(const TqvSqlToken* aToken);
  [[noreturn]] void RaiseIncompatibleNode(const TqvSqlNode& aSource) const;
  [[noreturn]] static void RaiseInvalidColumnReference(std::u16string_view aDetail = {});
  [[noreturn]] static void RaiseTypeMismatch(std::u16string_view aDetail);
  [[noreturn]] static void RaiseNotImplemented(std::u16string_view aMethod);

 protected:
  // aSource as a T for Assign; another class raises RaiseIncompatibleNode.
  template <class T>
  const T& AssignSource(const TqvSqlNode& aSource) const
  {
    if (!aSource.InheritsFrom(T::ClassInfo))
      RaiseIncompatibleNode(aSource);
    return static_cast<const T&>(aSource);
  }
  // aOther as a T for IsEqual; nullptr for another class.
  template <class T>
  static const T* EqualCandidate(const TqvSqlNode& aOther) noexcept
  {
    return aOther.InheritsFrom(T::ClassInfo) ? static_cast<const T*>(&aOther) : nullptr;
  }
  // Clones aNode (may be nullptr) under this node.
  template <class T>
  TqvSqlOwned<T> CloneChild(const TqvSqlOwned<T>& aNode)
  {
    if (!aNode)
      return nullptr;
    TqvSqlNodePtr copy = aNode->Clone(this);
    return TqvSqlOwned<T>(static_cast<T*>(copy.release()));
  }
  // Called by the constructor of every class that overrides ResolveColumn
  // (a class derived from one inherits the mark with the constructor).
  void MarkAnswersColumns() noexcept { fAnswersColumns = true; }
  // Visits aNode when present.
  static void VisitChild(TqvSqlNode* aNode, TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                         bool aIncludeQueries)
  {
    if (aNode)
      aNode->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  }

 private:
  static void MoveVisit(void* aUserData, TqvSqlNode* aNode, void* aData);
  // aNode, which is a statement, as one.
  static TqvSqlRootNode* StatementOf(TqvSqlNode* aNode) noexcept;

  TqvSqlNode* fParent;
  TqvSqlRootNode* fOwner = nullptr;
  TqvSqlNode* fOwnerSelect = nullptr;
  bool fOwnerSelectKnown = false;
  // Set by the statement base before anything is made under it: the nodes
  // made below take it for their owning statement without a class test.
  bool fStatement = false;
  bool fAnswersColumns = false;

  friend class TqvSqlRootNode;
};

template <class T>
void TqvSqlFree::operator()(T* aObject) const noexcept
{
  if constexpr (std::is_base_of_v<TqvSqlNode, T>)
    delete aObject;
  else
    platform::TFreeObject()(aObject);
}

// Whether T declares no ResolveColumn of its own nor inherits one from a
// class that does: the member's pointer then still names TqvSqlNode's.
template <class T>
constexpr bool qvSqlPassesColumnsUp()
{
  return std::is_same_v<decltype(&T::ResolveColumn), decltype(&TqvSqlNode::ResolveColumn)>;
}

// An ordered list of nodes. Clones made by Assign are created under the
// item owner (the parent given at construction); nodes read from a stream
// under the list. With owns-items (the default) Clear and the destructor
// free the items.
//
// Stored form: Int32 count, then that many Nodes.
class TqvSqlNodeList : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlNodeList)

 public:
  explicit TqvSqlNodeList(TqvSqlNode* aParent);
  ~TqvSqlNodeList() override;

  // Appends aNode and returns it. An owning list takes the node over; a
  // subclass that refuses the node frees it before it raises.
  virtual TqvSqlNode* Add(TqvSqlNode* aNode);
  void Insert(int32_t aIndex, TqvSqlNode* aNode);
  // Makes room for aCount items in all.
  void Reserve(int32_t aCount) { fItems.reserve(aCount > 0 ? static_cast<size_t>(aCount) : 0); }
  int32_t IndexOf(const TqvSqlNode* aNode) const noexcept;
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fItems.size()); }
  TqvSqlNode* GetItem(int32_t aIndex) const;
  void Clear();
  bool GetOwnsItems() const noexcept { return fOwnsItems; }
  void SetOwnsItems(bool aValue) noexcept { fOwnsItems = aValue; }
  TqvSqlNode* GetItemOwner() const noexcept { return fItemOwner; }
  static bool ListsEqual(const TqvSqlNodeList* a, const TqvSqlNodeList* b);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  std::vector<TqvSqlNode*, TqvSqlArenaAllocator<TqvSqlNode*>> fItems;
  TqvSqlNode* fItemOwner;
  bool fOwnsItems = true;
};

// The use count of a query and its sub-nodes, shared by all lock nodes of
// one SELECT: statements unbind themselves only while it is 0.
class IqvSqlLockContainer : public virtual platform::IInterface {
 public:
  virtual void Lock() = 0;    // count + 1, never while another thread holds the padlock
  virtual void Unlock() = 0;  // count - 1, without the padlock; never below 0
  virtual void Enter() = 0;   // holds the padlock
  virtual void Leave() = 0;
  virtual int32_t GetLockCount() const = 0;

 protected:
  ~IqvSqlLockContainer() = default;
};

// The padlock is created on first use and installed by compare-exchange (a
// thread that loses the race frees its own), so every thread uses the one
// installed padlock. The count never rises while another thread holds it:
// a rise counts first and then looks whether a holder entered (both in one
// total order with the holder's mark and its read of the count); when one
// did, the rise is taken back and made again under the padlock. So a
// holder that reads 0 keeps every rise out until it leaves, and one that
// reads more than 0 leaves the statement alone, as it would have had the
// rise come first. The count falls without the padlock: a holder that
// still sees it above 0 leaves the statement alone as it would have had the
// fall waited for it, and one that sees 0 sees the statement's work done
// (release order). A prepared statement's executions thus take no padlock.
class TqvSqlLockContainer : public TqvInterfacedObject, public IqvSqlLockContainer {
  QV_CLASS(TqvSqlLockContainer)

 public:
  TqvSqlLockContainer() = default;
  ~TqvSqlLockContainer() override;

  int32_t _AddRef() noexcept override { return TqvInterfacedObject::_AddRef(); }
  int32_t _Release() noexcept override { return TqvInterfacedObject::_Release(); }

  void Lock() override;
  void Unlock() override;
  void Enter() override;
  void Leave() override;
  int32_t GetLockCount() const override { return fUseCount.load(std::memory_order_seq_cst); }
  // The installed padlock (nullptr before first use); for tests.
  TqvPadlock* GetPadlock() const noexcept { return fPadlock.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> fUseCount{0};
  // Enter's depth of the thread holding the padlock (0: nobody holds it).
  std::atomic<int32_t> fEntered{0};
  std::atomic<TqvPadlock*> fPadlock{nullptr};
};

// A node that shares its SELECT's lock container: a node below a SELECT
// takes the container of the nearest SELECT above it; a SELECT, or a node
// outside any, gets a new one. Must not be freed while the count is not 0.
class TqvSqlLockNode : public TqvSqlNode {
  QV_SQL_NODE(TqvSqlLockNode)

 public:
  explicit TqvSqlLockNode(TqvSqlNode* aParent);

  // Creates a node of aClass that keeps aContainer (a new or inherited one
  // when nullptr).
  static TqvSqlNodePtr CreateWithLocks(const TqvSqlNodeClass& aClass, TqvSqlNode* aParent,
                                       IqvSqlLockContainer* aContainer);

  void AfterConstruction() override;
  void Lock() { fLocks->Lock(); }
  void Unlock() { fLocks->Unlock(); }
  IqvSqlLockContainer* GetLockContainer() const noexcept { return fLocks.Get(); }

  // Shares the source lock node's container (the subclass copies the rest).
  void Assign(const TqvSqlNode& aSource) override;

 private:
  platform::TIntfPtr<IqvSqlLockContainer> fLocks;
};

}  // namespace quill
