#include "engine/sql/statements/qvsqlBase.h"

#include <algorithm>
#include <cstdint>
#include <typeinfo>
#include <unordered_map>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlNode, TqvObject)
QV_IMPLEMENT_CLASS(TqvSqlLockContainer, TqvInterfacedObject)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlLockNode, TqvSqlNode)

// ---------------------------------------------------------------------------
// TqvSqlNode

TqvSqlRootNode* TqvSqlNode::StatementOf(TqvSqlNode* aNode) noexcept
{
  return static_cast<TqvSqlRootNode*>(aNode);
}

// Without raise-if-unresolved the question goes up the tree and any failure
// on the way answers nil. With it, the errors of the nodes above pass
// through, and a name that no node resolved is reported at once with its
// position instead of being answered with nil, which callers would take for
// a column that exists nowhere and lose the position.
IqvSqlFieldProxy* TqvSqlNode::ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                            std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                            TqvSqlNode* aRequester, uint8_t aFlags, bool* aOuterReference,
                                            bool aRaiseIfUnresolved)
{
  if (fParent) {
    // An ancestor answering as this base does would only ask its own
    // parent (and raise the same message as this node): the question goes
    // straight to the nearest one that answers otherwise, or to the root.
    TqvSqlNode* asked = fParent;
    while (asked->fParent && !asked->fAnswersColumns)
      asked = asked->fParent;
    // A refusal of the statement that owns the tables (an ambiguous or
    // invalid reference) passes on: only "not found" is nil.
    if (!aRaiseIfUnresolved)
      return asked->ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, aFlags,
                                  aOuterReference, false);
    IqvSqlFieldProxy* field = asked->ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester,
                                                   aFlags, aOuterReference, true);
    if (!field)
      RaiseUnresolvedIdentifier(aTable, aColumn, aPosition.Text());
    return field;
  }
  if (aRaiseIfUnresolved) {
    if (!aTable.empty())
      throw EqvInternalSQLException(u"No node could resolve the column %s.%s %s", {aTable, aColumn, aPosition.Text()});
    throw EqvInternalSQLException(std::u16string(u"Unknown column ") + std::u16string(aColumn) +
                                  aPosition.Text());
  }
  return nullptr;
}

TqvSqlNodePtr TqvSqlNode::Clone(TqvSqlNode* aNewParent) const
{
  const TqvSqlNodeClass& cls = NodeClass();
  if (!cls.CreateNode)
    platform::AssertionFailure();
  TqvSqlNodePtr copy(cls.CreateNode(aNewParent));
  copy->Assign(*this);
  return copy;
}

TqvFieldType TqvSqlNode::GetDataType(TqvSqlContext* aContext)
{
  platform::AssertionFailure();
}

namespace {

// Whether the node answers IqvSqlSelect. The answer of the cross-cast
// depends on the node's class alone, so it is asked once per class (and
// thread): every new lock node walks up to its SELECT, and the cast at each
// step cost more than building the node.
bool AnswersSelect(TqvSqlNode* aNode)
{
  thread_local std::unordered_map<const std::type_info*, bool> known;
  const std::type_info* type = &typeid(*aNode);
  auto found = known.find(type);
  if (found != known.end())
    return found->second;
  const bool answers = platform::Supports<IqvSqlSelect>(aNode) != nullptr;
  known.emplace(type, answers);
  return answers;
}

}  // namespace

TqvSqlNode* TqvSqlNode::GetOwnerSelect()
{
  if (!fOwnerSelectKnown) {
    for (TqvSqlNode* node = this; node; node = node->fParent)
      if (AnswersSelect(node)) {
        fOwnerSelect = node;
        break;
      }
    fOwnerSelectKnown = true;
  }
  return fOwnerSelect;
}

bool TqvSqlNode::IsAncestorOf(const TqvSqlNode* aNode) const noexcept
{
  for (const TqvSqlNode* node = aNode ? aNode->fParent : nullptr; node; node = node->fParent)
    if (node == this)
      return true;
  return false;
}

bool TqvSqlNode::NodesEqual(const TqvSqlNode* a, const TqvSqlNode* b)
{
  if (!a || !b)
    return !a && !b;
  return a->IsEqual(*b);
}

void TqvSqlNode::RaiseStatementError(std::u16string_view aMessage)
{
  throw EqvInternalSQLException(u"Error in statement: %s", {aMessage});
}

void TqvSqlNode::RaiseUnknownColumn(std::u16string_view aName)
{
  RaiseStatementError(std::u16string(u"Unknown column: ") + std::u16string(aName));
}

void TqvSqlNode::RaiseUnknownQualifiedColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  RaiseUnknownColumn(std::u16string(aTable) + u"." + std::u16string(aColumn));
}

void TqvSqlNode::RaiseUnresolvedIdentifier(std::u16string_view aTable, std::u16string_view aColumn,
                                           std::u16string_view aPosition)
{
  std::u16string text = u"Unable to resolve the identifier ";
  if (!aTable.empty())
    text += u"\"" + StripQuotes(aTable) + u"\".";
  text += u"\"" + StripQuotes(aColumn) + u"\"";
  text += aPosition;
  RaiseStatementError(text);
}

void TqvSqlNode::RaiseUnknownColumnAt(const TqvSqlToken* aToken)
{
  RaiseStatementError(u"Unknown column " + TokenText(aToken) + TokenPositionText(aToken));
}

void TqvSqlNode::RaiseCannotOpenTable(std::u16string_view aName)
{
  RaiseStatementError(u"Unable to open table: \"" + std::u16string(aName) + u"\"");
}

void TqvSqlNode::RaiseCannotOpenTableAt(const TqvSqlToken* aToken)
{
  RaiseStatementError(u"Unable to open table \"" + TokenUnquotedText(aToken) + u"\" " + TokenPositionText(aToken));
}

void TqvSqlNode::RaiseIncompatibleNode(const TqvSqlNode& aSource) const
{
  throw EqvInternalSQLException(aSource.ClassName() + u" not compatible with " + ClassName());
}

void TqvSqlNode::RaiseInvalidColumnReference(std::u16string_view aDetail)
{
  std::u16string text = u"Invalid column reference";
  if (!aDetail.empty())
    text += u":" + std::u16string(aDetail);
  RaiseStatementError(text);
}

void TqvSqlNode::RaiseTypeMismatch(std::u16string_view aDetail)
{
  RaiseStatementError(u"Type mismatch" + std::u16string(aDetail));
}

void TqvSqlNode::RaiseNotImplemented(std::u16string_view aMethod)
{
  RaiseStatementError(u"Method not implemented:" + std::u16string(aMethod));
}

// ---------------------------------------------------------------------------
// TqvSqlLockContainer

TqvSqlLockContainer::~TqvSqlLockContainer()
{
  delete fPadlock.load(std::memory_order_acquire);
}

void TqvSqlLockContainer::Lock()
{
  // Sequentially consistent with Enter's mark and its read of the count.
  fUseCount.fetch_add(1, std::memory_order_seq_cst);
  if (fEntered.load(std::memory_order_seq_cst) == 0)
    return;
  fUseCount.fetch_sub(1, std::memory_order_seq_cst);
  TqvPadlock::EnsureAndLock(fPadlock, false);
  fUseCount.fetch_add(1, std::memory_order_acq_rel);
  fPadlock.load(std::memory_order_acquire)->Unlock();
}

void TqvSqlLockContainer::Unlock()
{
  // Each execution of a prepared statement ends here: a padlock round
  // trip per row was a measurable part of a prepared INSERT.
  int32_t count = fUseCount.load(std::memory_order_acquire);
  do {
    if (count <= 0)
      platform::AssertionFailure();
  } while (!fUseCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_acquire));
}

void TqvSqlLockContainer::Enter()
{
  TqvPadlock::EnsureAndLock(fPadlock, false);
  fEntered.fetch_add(1, std::memory_order_seq_cst);
}

void TqvSqlLockContainer::Leave()
{
  TqvPadlock* padlock = fPadlock.load(std::memory_order_acquire);
  platform::Assert(padlock != nullptr);
  fEntered.fetch_sub(1, std::memory_order_seq_cst);
  padlock->Unlock();
}

// ---------------------------------------------------------------------------
// TqvSqlLockNode

namespace {
// The container CreateWithLocks hands to the node it is constructing.
thread_local IqvSqlLockContainer* tPendingLockContainer = nullptr;
}  // namespace

TqvSqlLockNode::TqvSqlLockNode(TqvSqlNode* aParent) : TqvSqlNode(aParent)
{
  fLocks = std::exchange(tPendingLockContainer, nullptr);
}

TqvSqlNodePtr TqvSqlLockNode::CreateWithLocks(const TqvSqlNodeClass& aClass, TqvSqlNode* aParent,
                                              IqvSqlLockContainer* aContainer)
{
  if (!aClass.CreateNode)
    platform::AssertionFailure();
  tPendingLockContainer = aContainer;
  try {
    TqvSqlNodePtr node(aClass.CreateNode(aParent));
    tPendingLockContainer = nullptr;
    return node;
  } catch (...) {
    tPendingLockContainer = nullptr;
    throw;
  }
}

void TqvSqlLockNode::AfterConstruction()
{
  TqvSqlNode::AfterConstruction();
  if (fLocks)
    return;
  TqvSqlNode* select = GetOwnerSelect();
  if (select && select != this)
    if (auto* lockNode = dynamic_cast<TqvSqlLockNode*>(select); lockNode && lockNode->fLocks) {
      fLocks = lockNode->fLocks;
      return;
    }
  fLocks = platform::Create<TqvSqlLockContainer>();
}

void TqvSqlLockNode::Assign(const TqvSqlNode& aSource)
{
  if (const auto* source = dynamic_cast<const TqvSqlLockNode*>(&aSource); source && source->fLocks)
    fLocks = source->fLocks;
}

}  // namespace quill
