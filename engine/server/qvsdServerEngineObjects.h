// The roots of every server object (session, database, transaction context,
// cursor, statement, task record, folder, table) and the services they give
// to all of them:
//   - the owning session, the destroying mark, and the check of a handle a
//     client passes back (CheckHandle): every server object is registered in
//     the engine's handle registry at construction and its handle is stale
//     once destruction begins, so no memory is ever probed;
//   - turning any exception into an error code (ErrorFromException);
//   - engine extenders: objects other parts of the engine attach to a server
//     object, told before and after of each significant operation on it
//     (events 0 to 39, TqvExtenderEvent) with a typed argument list, and able
//     to veto the operation with a non-zero answer;
//   - name=value options held by the object or inherited along GetParent.
//
// Server objects are made with platform::Create<T>(...) (AfterConstruction
// tells the extenders, events 0 and 2; a veto makes the construction raise)
// and freed with Free() (BeforeDestruction tells them, events 1 and 3, and
// releases resources while the object is whole); owners free their children
// with FreeUnlessDestroying.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrTypes.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvAbstractSession;
class TqvBaseServerEngine;
class TqvBaseEngineExtender;
class TqvExtendableServerObject;

// The operations extenders are told of. Which object's extenders hear them,
// when (b before, a after) and with which arguments:
//   0 constructed (object; a) -, 1 about to be destroyed (object; b) -,
//   2 child constructed (parent; a) child object,
//   3 child about to be destroyed (parent; b) child object,
//   4 alias add (session; b, a) alias string, path string, flag Boolean,
//   5 alias delete (session) alias string,
//   6 alias modify (session) alias, new name, new path strings, flag Boolean,
//   7 alias list (session) list object, 8 alias path (session) alias string,
//     address of the result path,
//   9 close inactive folders, 10 close inactive tables (session) -,
//   11 registered class names (session) kind integer, list object,
//   12 transaction start, 13 commit, 14 rollback (transaction context),
//   15 .. 29 table operations (database or folder), 30 table file opened,
//   31 table opened (root table), 32 .. 35 record read, insert, modify,
//   delete (cursor), 36 .. 39 statement prepare, execute, set and get
//   parameters (statement).
// The sender of each event states its exact arguments.
enum TqvExtenderEvent : uint8_t {
  qvevObjectCreated = 0,
  qvevObjectDestroying = 1,
  qvevChildCreated = 2,
  qvevChildDestroying = 3,
  qvevAliasAdd = 4,
  qvevAliasDelete = 5,
  qvevAliasModify = 6,
  qvevAliasList = 7,
  qvevAliasPath = 8,
  qvevCloseInactiveFolders = 9,
  qvevCloseInactiveTables = 10,
  qvevRegisteredClassNames = 11,
  qvevTransactionStart = 12,
  qvevCommit = 13,
  qvevRollback = 14,
  qvevTableCreate = 15,
  qvevTablePack = 16,
  qvevTableCopy = 17,
  qvevRebuildIndex = 18,
  qvevRestructure = 19,
  qvevAddIndex = 20,
  qvevDropIndex = 21,
  qvevTableRename = 22,
  qvevTableRecover = 23,
  qvevTableDelete = 24,
  qvevTableEmpty = 25,
  qvevTableExists = 26,
  qvevGetDictionary = 27,
  qvevTableList = 28,
  qvevChangedTables = 29,
  qvevTableFileOpened = 30,
  qvevTableOpened = 31,
  qvevRecordRead = 32,
  qvevRecordInsert = 33,
  qvevRecordModify = 34,
  qvevRecordDelete = 35,
  qvevStatementPrepare = 36,
  qvevStatementExecute = 37,
  qvevStatementSetParams = 38,
  qvevStatementGetParams = 39,
};

// Kinds of the values an event passes, with their tag numbers.
enum class TqvArgKind : uint8_t {
  Integer = 0,
  Boolean = 1,
  Pointer = 5,
  Object = 7,
  WideString = 15,
  Int64Ptr = 16,
  String = 17,
};

// One typed value of an event's argument list. Strings are views: the text
// lives as long as the notification. Reading a value as another kind is an
// assertion failure.
class TqvNotifyArg {
 public:
  static TqvNotifyArg Integer(int32_t aValue) noexcept;
  static TqvNotifyArg Boolean(bool aValue) noexcept;
  static TqvNotifyArg Pointer(void* aValue) noexcept;
  static TqvNotifyArg Object(platform::TObject* aValue) noexcept;
  static TqvNotifyArg WideString(std::u16string_view aValue) noexcept;
  static TqvNotifyArg Int64Ptr(int64_t* aValue) noexcept;
  static TqvNotifyArg String(std::u16string_view aValue) noexcept;

  TqvArgKind Kind() const noexcept { return fKind; }
  int32_t AsInteger() const;
  bool AsBoolean() const;
  void* AsPointer() const;
  platform::TObject* AsObject() const;
  // Wide string and string.
  std::u16string_view AsText() const;
  int64_t* AsInt64Ptr() const;

 private:
  TqvNotifyArg(TqvArgKind aKind) noexcept : fKind(aKind) {}
  void Expect(TqvArgKind aKind) const;

  TqvArgKind fKind;
  union {
    int32_t fInt;
    void* fPtr;
    platform::TObject* fObject;
    int64_t* fInt64;
  };
  std::u16string_view fText;
};

using TqvNotifyArgs = std::span<const TqvNotifyArg>;

// Root of the server objects.
class TqvAbstractServerObject : public TqvPersistent {
  QV_CLASS(TqvAbstractServerObject)
 public:
  explicit TqvAbstractServerObject(TqvAbstractSession* aSession);
  ~TqvAbstractServerObject() override;
  // Marks the object destroying (its handle goes stale), then
  // ReleaseResources.
  void BeforeDestruction() override;
  // The mark alone, for classes that tell others of the destruction before
  // the inherited BeforeDestruction.
  void MarkDestroying() noexcept;

  // The server engine the object belongs to; nullptr here.
  virtual TqvBaseServerEngine* GetServerEngine() const;
  // The code of an exception: the engine's HandleException, or the plain
  // conversion (qvConvertException) without an engine. Leaves the message
  // as the thread's pending error.
  virtual TqvErrorCode ErrorFromException(const std::exception_ptr& aException);
  // Lets go of what the object holds, at the start of its destruction.
  virtual void ReleaseResources() {}

  // 0 with aObject set when aHandle names a live object of aClass (or a
  // descendant), not being destroyed, owned by aSession; else 9990
  // ("Invalid handle to the function.") and aObject nullptr.
  static TqvErrorCode CheckHandle(const platform::TClass& aClass, TqvAbstractSession* aSession,
                                  TqvObjectHandle aHandle, TqvAbstractServerObject*& aObject) noexcept;
  template <class T>
  static TqvErrorCode CheckHandle(TqvAbstractSession* aSession, TqvObjectHandle aHandle, T*& aObject) noexcept
  {
    TqvAbstractServerObject* object = nullptr;
    TqvErrorCode code = CheckHandle(T::ClassInfo, aSession, aHandle, object);
    aObject = static_cast<T*>(object);
    return code;
  }

  // Frees aObject unless it is nullptr or already being destroyed.
  static void FreeUnlessDestroying(TqvAbstractServerObject* aObject);

  TqvAbstractSession* GetSession() const noexcept { return fSession; }
  // The handle clients name this object by; unique among live objects, it
  // also serves as the object's 32-bit id. It stays the object's value when
  // it goes stale at the start of the destruction.
  TqvObjectHandle GetHandle() const noexcept { return fHandle; }
  bool IsDestroying() const noexcept { return fDestroying.load(std::memory_order_acquire) != 0; }

 protected:
  void SetSession(TqvAbstractSession* aSession) noexcept { fSession = aSession; }

 private:
  void Unregister() noexcept;

  std::atomic<uint32_t> fDestroying{0};
  TqvAbstractSession* fSession;
  const TqvObjectHandle fHandle;
  std::atomic<bool> fRegistered{true};
};

// The list of extenders an owner keeps for the extenders it made (for
// example a SQL proxy); the owner frees the extenders still listed when it
// frees this list.
class TqvEngineExtenderOwner {
 public:
  TqvEngineExtenderOwner() = default;
  ~TqvEngineExtenderOwner();
  TqvEngineExtenderOwner(const TqvEngineExtenderOwner&) = delete;
  TqvEngineExtenderOwner& operator=(const TqvEngineExtenderOwner&) = delete;

  TqvPadlock& Padlock() noexcept { return fPadlock; }
  // Walk under the padlock.
  TqvBaseEngineExtender* First() const noexcept { return fFirst; }

 private:
  friend class TqvBaseEngineExtender;
  TqvPadlock fPadlock;
  TqvBaseEngineExtender* fFirst = nullptr;
  TqvBaseEngineExtender* fLast = nullptr;
};

// A server object with a parent, extenders and options.
class TqvExtendableServerObject : public TqvAbstractServerObject {
  QV_CLASS(TqvExtendableServerObject)
 public:
  // The owning session is aParent when it is a session, else aParent's.
  explicit TqvExtendableServerObject(TqvExtendableServerObject* aParent);
  // Frees the attached extenders, tells the engine, frees the options.
  ~TqvExtendableServerObject() override;
  // Tells the engine (NotifyObjectCreated), then the own extenders (event
  // 0) and, when they agree, the parent's (event 2 with this object). A
  // non-zero answer raises the engine's server exception with that code.
  void AfterConstruction() override;
  // Marks the object destroying, then tells the own extenders (event 1) and
  // the parent's (event 3); answers are ignored.
  void BeforeDestruction() override;

  TqvBaseServerEngine* GetServerEngine() const override;
  // ObjectReleasing of every extender; an exception of one is converted
  // (ErrorFromException) and the others still run.
  void ReleaseResources() override;

  // The object the options are inherited from: the parent here.
  virtual TqvExtendableServerObject* GetParent() const { return fParent; }

  // Option operations; all answer a code and raise nothing. A value is set
  // with the name=value rule of string lists (an empty value removes the
  // line); names compare without case.
  virtual TqvErrorCode InternalDeleteOption(std::u16string_view aName);
  virtual TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue);
  // Hook after a change (aValue empty for a deletion); nothing here.
  virtual void OptionChanged(std::u16string_view aName, std::u16string_view aValue) {}
  // 8712 ("Could not find object.") and an empty value when absent.
  virtual TqvErrorCode InternalGetOwnOption(std::u16string_view aName, std::u16string& aValue);
  // The parent's InternalGetOption; 8712 without a parent.
  virtual TqvErrorCode InternalGetInheritedOption(std::u16string_view aName, std::u16string& aValue);
  // The own option, else the inherited one: the whole parent chain.
  virtual TqvErrorCode InternalGetOption(std::u16string_view aName, std::u16string& aValue);
  // Moves whenever an option of any object is set or deleted and whenever
  // a database takes another transaction context (its parent): a value
  // read through the parent chain stays valid while the stamp is the one
  // seen when it was read.
  static uint64_t GetOptionsStamp() noexcept { return sOptionsStamp.load(std::memory_order_acquire); }
  static void MoveOptionsStamp() noexcept { sOptionsStamp.fetch_add(1, std::memory_order_acq_rel); }
  virtual TqvErrorCode InternalGetOwnOptions(platform::TStringList& aList);
  // The parent's own options (one level only).
  virtual TqvErrorCode InternalGetInheritedOptions(platform::TStringList& aList);
  // The own options, then those inherited whose names are not there yet.
  virtual TqvErrorCode InternalGetAllOptions(platform::TStringList& aList);
  // Adds every line of aSource whose name aTarget lacks.
  virtual TqvErrorCode MergeOptions(platform::TStringList& aTarget, const platform::TStringList& aSource);
  // The public option operations; objects of a session run them in the
  // session lock (TqvAbstractTimeoutObject).
  virtual TqvErrorCode DeleteOption(std::u16string_view aName);
  virtual TqvErrorCode SetOption(std::u16string_view aName, std::u16string_view aValue);
  virtual TqvErrorCode GetOwnOption(std::u16string_view aName, std::u16string& aValue);
  virtual TqvErrorCode GetOption(std::u16string_view aName, std::u16string& aValue);
  virtual TqvErrorCode GetOwnOptions(platform::TStringList& aList);
  virtual TqvErrorCode GetAllOptions(platform::TStringList& aList);

  // Tells the attached extenders in order of attachment, inside the
  // extender padlock; the first non-zero answer (an exception of an
  // extender counts as its code) ends the walk and is the result. Without
  // extenders it answers 0 at once.
  virtual TqvErrorCode NotifyExtenders(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs);
  TqvErrorCode NotifyExtenders(uint8_t aEvent, bool aBefore, std::initializer_list<TqvNotifyArg> aArgs = {})
  {
    if (!fFirstExtender.load(std::memory_order_acquire))
      return qvErrNone;
    return NotifyExtenders(aEvent, aBefore, TqvNotifyArgs(aArgs.begin(), aArgs.size()));
  }
  bool HasExtenders() const noexcept { return fFirstExtender.load(std::memory_order_acquire) != nullptr; }
  // The first extender of aClass (or a descendant), nullptr when none.
  TqvBaseEngineExtender* FindExtender(const platform::TClass& aClass);
  template <class T>
  T* FindExtender()
  {
    return static_cast<T*>(FindExtender(T::ClassInfo));
  }

  // A counter the SQL routine dictionary brackets its work with (no lock).
  void IncNestCount() noexcept { ++fNestCount; }
  void DecNestCount() noexcept { --fNestCount; }
  int32_t NestCount() const noexcept { return fNestCount; }

 private:
  friend class TqvBaseEngineExtender;

  TqvExtendableServerObject* fParent;
  std::atomic<TqvPadlock*> fExtenderPadlock{nullptr};
  std::atomic<TqvBaseEngineExtender*> fFirstExtender{nullptr};
  TqvBaseEngineExtender* fLastExtender = nullptr;
  std::unique_ptr<platform::TStringList> fOptions;
  int32_t fNestCount = 0;
  // The engine told of the creation, told again of the destruction.
  TqvBaseServerEngine* fNotifiedEngine = nullptr;
  static inline std::atomic<uint64_t> sOptionsStamp{1};
};

// An extendable object shared by several sessions (folders, tables): its
// own options are read and changed inside an option padlock.
class TqvLockedOptionsExtendableServerObject : public TqvExtendableServerObject {
  QV_CLASS(TqvLockedOptionsExtendableServerObject)
 public:
  using TqvExtendableServerObject::TqvExtendableServerObject;
  ~TqvLockedOptionsExtendableServerObject() override;

  TqvErrorCode InternalDeleteOption(std::u16string_view aName) override;
  TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue) override;
  TqvErrorCode InternalGetOwnOption(std::u16string_view aName, std::u16string& aValue) override;
  TqvErrorCode InternalGetOwnOptions(platform::TStringList& aList) override;

 private:
  template <class F>
  TqvErrorCode Locked(F&& aInner);

  std::atomic<TqvPadlock*> fOptionPadlock{nullptr};
};

// An extender: attached to one server object (and listed by its owner, which
// may be nullptr), told of the object's operations. Freed by its owner, by
// the object it extends when that goes, or by itself; it unlinks itself from
// both lists.
class TqvBaseEngineExtender : public TqvObject {
  QV_CLASS(TqvBaseEngineExtender)
 public:
  // Links itself at the end of aOwner's list and of aExtended's list.
  TqvBaseEngineExtender(TqvEngineExtenderOwner* aOwner, TqvExtendableServerObject* aExtended);
  ~TqvBaseEngineExtender() override;

  // 0 lets the operation go on; an error code stops it (before) or is the
  // operation's answer where the operation uses it (after).
  virtual TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) = 0;
  // The extended object is releasing its resources; nothing here.
  virtual void ObjectReleasing() {}

  TqvEngineExtenderOwner* GetOwner() const noexcept { return fOwner; }
  TqvExtendableServerObject* GetExtendedObject() const noexcept { return fExtended; }
  TqvBaseEngineExtender* NextInObject() const noexcept { return fNextInObject; }
  TqvBaseEngineExtender* NextInOwner() const noexcept { return fNextInOwner; }

 private:
  friend class TqvExtendableServerObject;
  friend class TqvEngineExtenderOwner;

  TqvEngineExtenderOwner* fOwner;
  TqvBaseEngineExtender* fPriorInOwner = nullptr;
  TqvBaseEngineExtender* fNextInOwner = nullptr;
  TqvExtendableServerObject* fExtended;
  TqvBaseEngineExtender* fPriorInObject = nullptr;
  TqvBaseEngineExtender* fNextInObject = nullptr;
};

}  // namespace quill
