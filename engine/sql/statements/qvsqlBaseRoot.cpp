/*
 * Gives statement nodes their shared machinery and runs batches of them. Parameters are held once,
 * in the owning TqvSqlBlock, and looked up through it; the database and the flags are pushed down
 * through lists of substatement pointers that constructors, destructors and SetOwner keep current.
 * Prepare binds the statements of a batch, Execute applies the DDL rules and runs them in order
 * through RunStatement, which nested blocks use as well. Parameters must be counted before the
 * first value is set, because the value list takes its size at that moment.
 */
#include "engine/sql/statements/qvsqlBaseRoot.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlRootNode, TqvSqlLockNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlStatementBlock, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlBlock, TqvSqlStatementBlock)

// ---------------------------------------------------------------------------
// TqvSqlExecResult

void TqvSqlExecResult::ReleaseCursor() noexcept
{
  // The pointer leaves the result before Free runs, so a second call, or one made during Free,
  // finds null and returns.
  TqvAbstractCursor* cursor = std::exchange(Cursor, nullptr);
  if (!cursor)
    return;
  try {
    cursor->Free();
  } catch (...) {
    // A cursor that fails to go is the server's to report; the result is
    // gone either way.
  }
}

// ---------------------------------------------------------------------------
// TqvSqlRootNode

TqvSqlRootNode::TqvSqlRootNode(TqvSqlNode* aParent) : TqvSqlLockNode(aParent)
{
  fStatement = true;
  // The owner's list is how SetDatabase, SetOptimize and SetCopyBlobs reach a nested statement. A
  // top statement has no owner and enters no list.
  if (TqvSqlRootNode* owner = GetOwnerStatement())
    owner->AddSubStatement(this);
}

TqvSqlRootNode::~TqvSqlRootNode()
{
  // The owner holds a bare pointer; left in place, its next SetDatabase would call through a
  // destroyed statement.
  if (TqvSqlRootNode* owner = GetOwnerStatement())
    owner->RemoveSubStatement(this);
}

int32_t TqvSqlRootNode::GetParamCount()
{
  TqvSqlBlock* batch = GetOwnerBlock();
  // The comparison with this keeps a batch from calling back into itself; it gets 0 here.
  return batch && batch != this ? batch->GetParamCount() : 0;
}

namespace {

void ForgetLastRunVisit(void* aStatement, TqvSqlNode* aNode, void*)
{
  if (aNode != aStatement)
    if (auto* root = platform::As<TqvSqlRootNode>(aNode))
      root->ForgetLastRun();
}

}  // namespace

void TqvSqlRootNode::ForgetNestedQueryRuns()
{
  // The statement passes itself as user data so that the visitor can skip it: nested statements
  // forget their run, this one does not. The last argument lets the walk enter nested queries.
  ForEachNode(&ForgetLastRunVisit, this, nullptr, true);
}

TqvSqlBlock* TqvSqlRootNode::FindOwnerBlock()
{
  // The walk starts at the node itself, so a batch is its own owner block, and it stops at the
  // nearest batch above otherwise.
  for (TqvSqlNode* node = this; node; node = node->GetParent())
    if (auto* batch = platform::As<TqvSqlBlock>(node)) {
      fOwnerBlock = batch;
      break;
    }
  // Set even when no batch was found, which marks the failed search as done too.
  fOwnerBlockKnown = true;
  return fOwnerBlock;
}

void TqvSqlRootNode::AddParam()
{
  if (TqvSqlBlock* batch = GetOwnerBlock())
    batch->IncParamCount();
}

const platform::Variant* TqvSqlRootNode::GetParamValue(int32_t aIndex)
{
  TqvSqlBlock* batch = GetOwnerBlock();
  // ParamPlace first decodes bytes that are still kept in native form, so the pointer leads to a
  // finished value. Null means no batch or no value set.
  return batch ? batch->ParamPlace(aIndex) : nullptr;
}

TqvFieldType TqvSqlRootNode::GetParamType(int32_t aIndex)
{
  TqvSqlBlock* batch = GetOwnerBlock();
  TqvTypedVariantList* values = batch ? batch->GetParamValues() : nullptr;
  // qvtBoolean is also the answer when there is no batch or the parameter has no value, so the
  // type alone does not show that a value exists.
  return values && values->IsAssigned(aIndex) ? values->GetDataType(aIndex) : qvtBoolean;
}

const TqvLocaleDescriptor* TqvSqlRootNode::GetParamLocale(int32_t aIndex)
{
  TqvSqlBlock* batch = GetOwnerBlock();
  TqvTypedVariantList* values = batch ? batch->GetParamValues() : nullptr;
  return values ? values->GetLocale(aIndex) : nullptr;
}

void TqvSqlRootNode::SetCopyBlobs(bool aValue)
{
  fCopyBlobs = aValue;
  for (TqvSqlRootNode* sub : fSubStatements)
    sub->SetCopyBlobs(aValue);
}

void TqvSqlRootNode::SetOptimize(bool aValue)
{
  fOptimize = aValue;
  for (TqvSqlRootNode* sub : fSubStatements)
    sub->SetOptimize(aValue);
}

void TqvSqlRootNode::SetDatabase(IqvSqlDatabaseProxy* aDatabase)
{
  // AddSubStatement passes nothing on, so a statement registered after this call does not get the
  // proxy from it; the tree should be complete first.
  fDatabase = aDatabase;
  for (TqvSqlRootNode* sub : fSubStatements)
    sub->SetDatabase(aDatabase);
}

void TqvSqlRootNode::AddSubStatement(TqvSqlRootNode* aStatement)
{
  fSubStatements.push_back(aStatement);
}

void TqvSqlRootNode::RemoveSubStatement(TqvSqlRootNode* aStatement)
{
  std::erase(fSubStatements, aStatement);
}

void TqvSqlRootNode::Assign(const TqvSqlNode& aSource)
{
  TqvSqlLockNode::Assign(aSource);
  // A source that is not a statement leaves these fields as they are. They are set directly, not
  // through the setters, so the substatements are not touched.
  if (const auto* source = dynamic_cast<const TqvSqlRootNode*>(&aSource)) {
    fOptimize = source->fOptimize;
    fSimplify = source->fSimplify;
    fCopyBlobs = source->fCopyBlobs;
    fDatabase = source->fDatabase;
  }
}

// Moving a statement to another owner moves its registration too.
void TqvSqlNode::SetOwner(TqvSqlRootNode* aOwner)
{
  // Nodes that are not statements appear in no owner's list; for them just the owner pointer
  // changes.
  if (auto* self = platform::As<TqvSqlRootNode>(this)) {
    if (fOwner)
      fOwner->RemoveSubStatement(self);
    if (aOwner)
      aOwner->AddSubStatement(self);
  }
  fOwner = aOwner;
}

namespace {

struct TOwnerMove {
  TqvSqlRootNode* From;
  TqvSqlRootNode* To;
};

}  // namespace

void TqvSqlNode::MoveVisit(void* aUserData, TqvSqlNode* aNode, void* aData)
{
  const auto& move = *static_cast<const TOwnerMove*>(aUserData);
  // The owning select was found from the old position in the tree, so it is forgotten even if the
  // owner statement stays the same.
  aNode->fOwnerSelectKnown = false;
  aNode->fOwnerSelect = nullptr;
  // Nodes owned by some other statement, such as those inside a nested query, keep their owner.
  if (aNode->fOwner == move.From && aNode->fOwner != move.To)
    aNode->SetOwner(move.To);
}

void TqvSqlNode::MoveTo(TqvSqlNode* aNewParent)
{
  TqvSqlRootNode* to = nullptr;
  // A parent that is itself a statement becomes the owner; any other parent hands on the statement
  // that owns it.
  if (aNewParent)
    to = aNewParent->Is<TqvSqlRootNode>() ? static_cast<TqvSqlRootNode*>(aNewParent)
                                          : aNewParent->GetOwnerStatement();
  // The old owner has to be noted before MoveVisit overwrites it. Moving an expression from
  // statement A to B turns its own owner from A to B, then the walk below does the same for the
  // nodes under it that still name A. If the walk meets the moved node again, its owner is already
  // B and nothing happens.
  TOwnerMove move{fOwner, to};
  fParent = aNewParent;
  MoveVisit(&move, this, nullptr);
  move.From = move.From == to ? nullptr : move.From;
  if (move.From)
    ForEachNode(&TqvSqlNode::MoveVisit, &move, nullptr, true);
}

// ---------------------------------------------------------------------------
// TqvSqlStatementBlock

TqvSqlStatementBlock::TqvSqlStatementBlock(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlStatementBlock::~TqvSqlStatementBlock()
{
  // Frees the statements while the base part still exists, because their destructors may take
  // themselves out of this block's substatement list.
  ClearStatements();
}

void TqvSqlStatementBlock::AddStatement(TqvSqlRootNode* aStatement)
{
  if (!aStatement)
    return;
  // The block owns the statement from here on. Wrapping it before push_back means that it is freed
  // if the vector fails to grow.
  TqvSqlOwned<TqvSqlRootNode> owned(aStatement);
  fStatements.push_back(std::move(owned));
}

void TqvSqlStatementBlock::ClearStatements()
{
  // Freed from the last, so that later statements never outlive the ones
  // they were parsed after.
  while (!fStatements.empty())
    fStatements.pop_back();
}

TqvSqlRootNode* TqvSqlStatementBlock::GetLastStatement() const noexcept
{
  return fStatements.empty() ? nullptr : fStatements.back().get();
}

void TqvSqlStatementBlock::RaiseStatementIndex(int32_t aIndex)
{
  throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
}

// The ATOMIC flag is part of the block: a copy of an ATOMIC block that ran
// without its transaction would change what the block does.
void TqvSqlStatementBlock::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlStatementBlock>(aSource);
  TqvSqlRootNode::Assign(aSource);
  ClearStatements();
  for (const auto& statement : source.fStatements) {
    // Cloning with this block as parent ties the copies to this block, not to the source.
    // AddStatement then takes over the released pointer.
    TqvSqlNodePtr copy = statement->Clone(this);
    AddStatement(static_cast<TqvSqlRootNode*>(copy.release()));
  }
  fAtomic = source.fAtomic;
}

bool TqvSqlStatementBlock::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlStatementBlock>(aOther);
  if (!other || other->GetStatementCount() != GetStatementCount() || other->fAtomic != fAtomic)
    return false;
  // Order counts: the same statements in another sequence are not equal.
  for (int32_t i = 0; i < GetStatementCount(); ++i)
    if (!fStatements[i]->IsEqual(*other->fStatements[i]))
      return false;
  return true;
}

void TqvSqlStatementBlock::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  ClearStatements();
  // The reading order mirrors SaveToPSM: count, statements, ATOMIC flag. Changing one side alone
  // makes stored trees unreadable.
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    AddStatement(aReader.ReadNodeAs<TqvSqlRootNode>(this).release());
  fAtomic = aReader.ReadBoolean();
}

void TqvSqlStatementBlock::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(GetStatementCount());
  for (const auto& statement : fStatements)
    aWriter.WriteNode(*statement);
  aWriter.WriteBoolean(fAtomic);
}

std::u16string TqvSqlStatementBlock::ToString() const
{
  std::u16string text;
  for (const auto& statement : fStatements)
    text += statement->ToString() + u"; ";
  return text;
}

void TqvSqlStatementBlock::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                       bool aIncludeQueries)
{
  // The block is visited before its statements, so a callback sees a parent ahead of its children.
  aCallback(aUserData, this, aData);
  for (const auto& statement : fStatements)
    statement->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

void TqvSqlStatementBlock::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  for (const auto& statement : fStatements)
    statement->Bind(aPrepareOnly, aContext);
}

bool TqvSqlStatementBlock::ReferencesTable(std::u16string_view aTable)
{
  return std::any_of(fStatements.begin(), fStatements.end(), [&](const auto& s) { return s->ReferencesTable(aTable); });
}

bool TqvSqlStatementBlock::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return std::any_of(fStatements.begin(), fStatements.end(),
                     [&](const auto& s) { return s->ReferencesColumn(aTable, aColumn); });
}

bool TqvSqlStatementBlock::Simplify()
{
  // Stops at the first statement that changed, so the caller must repeat the call until it returns
  // false. If the second of three changes, the third is not tried until a later call finds nothing
  // to do in the first two.
  for (const auto& statement : fStatements)
    if (statement->Simplify())
      return true;
  return false;
}

void TqvSqlStatementBlock::Unbind()
{
  for (const auto& statement : fStatements)
    statement->Unbind();
}

TqvErrorCode TqvSqlStatementBlock::RunStatement(TqvSqlRootNode& aStatement, TqvSqlContext& aContext,
                                                TqvSqlExecResult& aResult)
{
  // The result of the statement before is nobody's: the statement's own
  // result (or none) takes its place.
  aResult.ReleaseCursor();
  // Zeroed for each statement, so one that sets no counts does not show those of the statement
  // before.
  aResult.RowsRead = 0;
  aResult.RowsAffected = 0;
  TqvErrorCode code = aStatement.Execute(aContext, aResult);
  // The counts go to the context once the statement has returned, where later statements can read
  // them; if it throws, they are not copied.
  aContext.SetRowsRead(aResult.RowsRead);
  aContext.SetRowsAffected(aResult.RowsAffected);
  return code;
}

TqvErrorCode TqvSqlStatementBlock::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  aResult.ReleaseCursor();
  IqvSqlDatabaseProxy* database = GetDatabase();
  // Must be read before PushScope, which opens a scope itself. Without an outer scope the block is
  // the body of a routine; otherwise it is a block within one.
  const bool nested = aContext.HasScope();
  // Remembers whether a transaction was already open, so that the check at the end blames this
  // block just for one begun inside it.
  const bool heldBefore = nested && database && database->InTransaction();
  aContext.PushScope(nested ? qvScopeStatementBlock : qvScopeRoutineBody);
  bool startedHere = false;
  bool scopeOpen = true;
  TqvErrorCode code = 0;
  try {
    if (fAtomic) {
      platform::Assert(database != nullptr);
      // This raise happens before startedHere is set, so the handler below pops the scope but
      // leaves the outer transaction alone.
      if (database->InTransaction())
        throw EqvInternalSQLException(
            u"Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not "
            u"supported");
      code = database->StartTransaction(false, true);
      // If the transaction cannot be started, the code skips the statements and is returned;
      // startedHere stays false and nothing is committed.
      if (code == 0) {
        database->SetInTransaction(true);
        startedHere = true;
      }
    }
    if (code == 0) {
      // The position lives in the context's scope, not in a local counter: NextInScope advances it
      // and GetScopePosition picks the statement to run.
      aContext.SetScopeEnd(GetStatementCount());
      aContext.SetRowsRead(0);
      aContext.SetRowsAffected(0);
      while (aContext.NextInScope()) {
        TimeoutCheck();
        if (nested)
          aContext.UpdateStatementTime();
        code = RunStatement(*fStatements[aContext.GetScopePosition()], aContext, aResult);
        if (code != 0)
          break;
      }
    }
    // Cleared before PopScope, so that an exception from PopScope or Commit does not make the
    // handler pop a second time.
    scopeOpen = false;
    aContext.PopScope();
    if (startedHere) {
      database->Commit();
      database->SetInTransaction(false);
    }
  } catch (...) {
    if (scopeOpen)
      aContext.PopScope();
    if (startedHere) {
      // A failing rollback is swallowed so that the original exception is the one rethrown, and
      // the flag below is cleared either way.
      try {
        database->Rollback();
      } catch (...) {
      }
      database->SetInTransaction(false);
    }
    throw;
  }
  // An ATOMIC block has cleared its own flag by now and does not trip this. A nested block entered
  // without a transaction and left with one raises; a routine body is exempt.
  if (nested && database && database->InTransaction() && !heldBefore)
    throw EqvInternalSQLException(
        u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
  return code;
}

// ---------------------------------------------------------------------------
// TqvSqlBlock

TqvSqlBlock::TqvSqlBlock(TqvSqlNode* aParent) : TqvSqlStatementBlock(nullptr) {}

TqvSqlBlock::~TqvSqlBlock() = default;

void TqvSqlBlock::Prepare(IqvSqlDatabaseProxy* aDatabase, const TqvLocaleDescriptor* aLocale)
{
  TqvSqlContext context(aLocale, SqlNow());
  // The proxy must be in place before binding, since a statement's Bind may use it, as SET
  // PASSWORDS does. The statements are bound in order with one shared context and none is
  // executed.
  SetDatabase(aDatabase);
  for (int32_t i = 0; i < GetStatementCount(); ++i)
    GetStatement(i)->Bind(true, context);
}

void TqvSqlBlock::SetParamValue(int32_t aIndex, const platform::Variant& aValue, TqvFieldType aType, int32_t aSize)
{
  if (fParamCount == 0)
    throw EqvInternalSQLException(u"Error: Attempt to set parameter on non-parameterized query");
  // The list is sized by the parameter count at the first value, so AddParam calls belong before
  // it.
  if (!fParamValues)
    fParamValues = platform::Create<TqvTypedVariantList>(fParamCount);
  fParamValues->SetTyped(aIndex, aValue, aType, aSize, nullptr);
  // Bytes kept for this parameter are now stale. Were Pending left on, ParamPlace would decode
  // them over the value just set. A negative index turns into a huge size_t and fails the
  // comparison.
  if (size_t(aIndex) < fKept.size())
    fKept[size_t(aIndex)].Valid = fKept[size_t(aIndex)].Pending = false;
}

// Keeps the native bytes and records just the type and size in the value list; the conversion to a
// Variant waits until ParamPlace is asked for the value, so a parameter that is never read costs
// none.
void TqvSqlBlock::SetParamBytesOutOfLine(int32_t aIndex, TqvFieldType aType, const uint8_t* aData, int32_t aLength,
                                         int32_t aSize)
{
  platform::Assert(CanKeepParamBytes(aType, aLength));
  if (fParamCount == 0)
    throw EqvInternalSQLException(u"Error: Attempt to set parameter on non-parameterized query");
  if (!fParamValues)
    fParamValues = platform::Create<TqvTypedVariantList>(fParamCount);
  fParamValues->SetTypeOnly(aIndex, aType, aSize, nullptr);
  if (fKept.size() != size_t(fParamCount))
    fKept.resize(size_t(fParamCount));
  TKeptParam& kept = fKept[size_t(aIndex)];
  kept.Assign(aData, aLength);
  kept.Type = aType;
  // Pending asks for the decoding at the next read.
  kept.Valid = kept.Pending = true;
}

void TqvSqlBlock::ReadKeptParam(int32_t aIndex) const
{
  TKeptParam& kept = fKept[size_t(aIndex)];
  platform::Variant* place = fParamValues->ValueRef(aIndex);
  // The kinds kept read no code page and no decimals.
  VariantFromNative(kept.Type, 0, fParamValues->GetSize(aIndex), *place, kept.Length, kept.Data(), 0);
  // Cleared after the conversion, so that one which throws is tried again at the next read. Later
  // reads use the decoded Variant directly.
  kept.Pending = false;
}

const platform::Variant* TqvSqlBlock::ParamPlace(int32_t aIndex) const
{
  // Null covers both a batch without values and a parameter not set yet; GetParamValue turns the
  // latter into a Null variant.
  if (!fParamValues || !fParamValues->IsAssigned(aIndex))
    return nullptr;
  if (IsParamPending(aIndex))
    ReadKeptParam(aIndex);
  return fParamValues->ValueRef(aIndex);
}

void TqvSqlBlock::GetParamValue(int32_t aIndex, platform::Variant& aValue) const
{
  if (fParamCount == 0 || !fParamValues)
    throw EqvInternalSQLException(u"Error: Attempt to get parameter on non-parameterized query");
  aValue = platform::Variant::Null();
  if (const platform::Variant* place = ParamPlace(aIndex))
    aValue = *place;
}

void TqvSqlBlock::SetLogging(bool aOn)
{
  // Switching on what is already on returns early, so the lines collected so far survive. Going
  // off and on again starts a fresh list.
  if (aOn == fLogging)
    return;
  fLogging = aOn;
  if (aOn) {
    fLogLines = std::make_unique<std::vector<std::u16string>>();
    // The version is an integer scaled by 10000: 40512 would print as 4.0512.
    fLogLines->push_back(
        platform::Format(u"Engine version: %5.4f %s", {static_cast<double>(qvEngineVersion) / 10000.0, qvBuildLabel}));
  } else {
    fLogLines.reset();
  }
}

void TqvSqlBlock::SetVerbose(bool aOn)
{
  if (aOn == fVerbose)
    return;
  fVerbose = aOn;
  if (aOn) {
    // Logging has to be on first, since Log drops text without it. Switching verbose off later
    // leaves logging on.
    SetLogging(true);
    Log(u"Verbose=ON");
  }
}

void TqvSqlBlock::Log(std::u16string_view aText)
{
  if (!fLogging || !fLogLines)
    return;
  // An empty text still yields a line of indent plus one blank.
  fLogLines->push_back(aText.empty() ? GetLogIndent() + u" " : GetLogIndent() + std::u16string(aText));
}

void TqvSqlBlock::LogVerbose(std::u16string_view aText)
{
  if (fVerbose)
    Log(aText);
}

void TqvSqlBlock::ClearLogLines()
{
  if (fLogLines)
    fLogLines->clear();
}

void TqvSqlBlock::SetTimeoutToken(const TqvSqlToken* aToken)
{
  // A null token removes an earlier hint.
  fTimeoutHint = aToken ? std::optional<int32_t>(TokenAsInteger(aToken)) : std::nullopt;
}

void TqvSqlBlock::AddOptionSwitch(TqvSqlName aOwner, TqvSqlName aName, std::optional<TqvSqlName> aValue)
{
  fSwitches.push_back(TqvSqlCustomSwitch{std::move(aOwner), std::move(aName), std::move(aValue)});
}

TqvSqlRootNode& TqvSqlBlock::SingleStatement() const
{
  // Guards the filter methods below, which hand their work to the one statement. CanActAsFilter
  // asks the same question without raising.
  if (GetStatementCount() != 1)
    throw EqvInternalSQLException(u"Stand-alone SQL statement expected");
  return *GetStatement(0);
}

bool TqvSqlBlock::CanActAsFilter()
{
  return GetStatementCount() == 1 && GetStatement(0)->CanActAsFilter();
}

void TqvSqlBlock::PrepareFilter(TqvSqlContext& aContext)
{
  SingleStatement().PrepareFilter(aContext);
}

TqvSqlTruthValue TqvSqlBlock::EvaluateFilter(TqvSqlContext& aContext)
{
  return SingleStatement().EvaluateFilter(aContext);
}

void TqvSqlBlock::GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  SingleStatement().GetFilterValue(aContext, aValue);
}

void TqvSqlBlock::Assign(const TqvSqlNode& aSource)
{
  AssignSource<TqvSqlBlock>(aSource);
  TqvSqlStatementBlock::Assign(aSource);
}

bool TqvSqlBlock::IsEqual(const TqvSqlNode& aOther) const
{
  return EqualCandidate<TqvSqlBlock>(aOther) && TqvSqlStatementBlock::IsEqual(aOther);
}

std::u16string TqvSqlBlock::ToString() const
{
  std::u16string text;
  for (int32_t i = 0; i < GetStatementCount(); ++i)
    text += GetStatement(i)->ToString() + u";";
  return text;
}

bool TqvSqlBlock::Simplify()
{
  bool changed = false;
  // Counts over the whole batch: if the first statement took two rounds, the first round of the
  // second is logged as loop 3.
  int32_t loops = 0;
  LogVerbose(u"");
  for (int32_t i = 0; i < GetStatementCount(); ++i) {
    TqvSqlRootNode& statement = *GetStatement(i);
    if (!statement.GetSimplifyFlag())
      continue;
    LogVerbose(u"");
    // ToString walks the whole statement, so the text is not built when logging is off.
    if (fLogging)
      LogVerbose(u"Simplifying: " + statement.ToString() + u";");
    bool first = true;
    // One pass object spans all rounds of a statement, and the next statement gets a new one.
    TqvSqlRewritePass rewritePass;
    // Repeats until the statement reports no change. This ends only if each rewrite moves towards
    // a form that is left alone; two rewrites that undo each other would loop forever.
    while (statement.Simplify()) {
      first = false;
      changed = true;
      ++loops;
      if (fLogging) {
        LogVerbose(platform::Format(u"Simplification Loop %d", {loops}));
        LogVerbose(u"New form:" + statement.ToString() + u";");
        LogVerbose(u"");
      }
    }
    if (first) {
      LogVerbose(u"  no change");
      LogVerbose(u"");
    }
  }
  LogVerbose(u"");
  return changed;
}

void TqvSqlBlock::ApplyOptionSwitches()
{
  // Switches are applied in order, so an unknown owner raises after those before it have taken
  // effect. The name is checked even when no statement is executing.
  for (const TqvSqlCustomSwitch& sw : fSwitches) {
    std::u16string ownerName = sw.Owner.Text();
    TqvSqlOptionOwnerKind kind;
    if (platform::SameText(ownerName, u"statement"))
      kind = TqvSqlOptionOwnerKind::Statement;
    else if (platform::SameText(ownerName, u"database"))
      kind = TqvSqlOptionOwnerKind::Database;
    else if (platform::SameText(ownerName, u"transcontext"))
      kind = TqvSqlOptionOwnerKind::TransContext;
    else if (platform::SameText(ownerName, u"session"))
      kind = TqvSqlOptionOwnerKind::Session;
    else
      throw EqvSqlException(qvErrObjNotFound, u"\"%s\" is not a valid option owner", {ownerName});
    // Without an executing statement, or when it has no owner of this kind, the switch is skipped
    // silently.
    IqvSqlOptionOwner* owner = fExecutingStatement ? fExecutingStatement->GetOptionOwner(kind) : nullptr;
    if (!owner)
      continue;
    // A switch without a value deletes the option, which differs from setting it to an empty text.
    if (sw.Value)
      owner->InternalSetOption(sw.Name.Text(), sw.Value->Text());
    else
      owner->InternalDeleteOption(sw.Name.Text());
  }
}

bool TqvSqlBlock::AutoCommitOnDDL()
{
  if (!fExecutingStatement)
    return false;
  IqvSqlOptionOwner* statement = fExecutingStatement->GetOptionOwner(TqvSqlOptionOwnerKind::Statement);
  std::u16string value;
  if (!statement || statement->InternalGetOption(u"AUTOCOMMITONDDL", value) != 0)
    return false;
  // Just the first character counts: "1" switches it on, while "0" and an empty value leave it
  // off.
  return !value.empty() && value[0] != u'0';
}

int32_t TqvSqlBlock::InitialTransactionDepth()
{
  int32_t level = 0;
  // Tells whether a transaction is active, as 1 or 0, not how deep it is. Any code other than
  // qvErrNoActiveTran counts as active.
  return fExecutingStatement && fExecutingStatement->TransactionGetLevel(level) != qvErrNoActiveTran ? 1 : 0;
}

TqvErrorCode TqvSqlBlock::RunStatements(TqvSqlContext& aContext, TqvSqlExecResult& aResult, bool aAutoCommit)
{
  // Depth is followed in auto-commit mode alone; otherwise Execute has already refused DDL inside
  // a transaction.
  int32_t depth = aAutoCommit ? InitialTransactionDepth() : 0;
  IqvSqlDatabaseProxy* database = GetDatabase();
  TqvErrorCode code = 0;
  for (int32_t i = 0; i < GetStatementCount(); ++i) {
    TqvSqlRootNode& statement = *GetStatement(i);
    TimeoutCheck();
    bool restart = false;
    if (aAutoCommit) {
      int32_t change = statement.TransactionDepthChange();
      // Take a statement that reports +1, a DDL statement, then one that reports -1, starting at
      // depth 0. At the DDL statement depth is 1, so the open transaction is committed, the
      // statement runs outside it, and a new transaction starts afterwards. Depth stays 1
      // meanwhile and returns to 0 with the last.
      if (change == 0 && statement.IsDDL() && depth >= 1) {
        platform::Assert(database != nullptr);
        database->Commit();
        restart = true;
      }
      depth += change;
    }
    // Runs before this statement executes, and backwards from the nearest, so that none of the
    // earlier ones is still bound when it does.
    if (statement.InvalidatesEarlierStatements())
      for (int32_t j = i - 1; j >= 0; --j)
        GetStatement(j)->Unbind();
    uint64_t start = 0;
    if (fLogging) {
      Log(std::u16string(62, u'='));
      Log(u"Executing " + statement.ToString() + u";");
      start = platform::GetTickCount64();
    }
    aContext.UpdateStatementTime();
    code = RunStatement(statement, aContext, aResult);
    if (fLogging) {
      Log(platform::Format(u"Rows read:%d Affected:%d", {aResult.RowsRead, aResult.RowsAffected}));
      Log(platform::Format(u"Elapsed time (ms):%d", {static_cast<int64_t>(platform::GetTickCount64() - start)}));
    }
    if (code != 0)
      break;
    if (restart)
      database->StartTransaction(false, false);
  }
  return code;
}

TqvErrorCode TqvSqlBlock::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  std::exception_ptr failure;
  const TqvErrorCode code = Execute(aContext, aResult, failure);
  // Turns the reported failure back into an exception for callers of this overload.
  if (failure)
    std::rethrow_exception(failure);
  return code;
}

// Failures while the statements run come back in aFailure, with 0 returned, so aFailure must be
// looked at before the code. An unknown option owner or a refused DDL statement is still thrown,
// because those checks stand before the try block.
TqvErrorCode TqvSqlBlock::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult, std::exception_ptr& aFailure)
{
  // Most batches switch no option: no call for them.
  if (!fSwitches.empty())
    ApplyOptionSwitches();
  // Without a hint, or with -1, no timeout is started here.
  if (fTimeoutHint && *fTimeoutHint != -1)
    TimeoutStart(static_cast<uint32_t>(*fTimeoutHint), true);
  aResult.Cursor = nullptr;
  aContext.SetRowsRead(0);
  aContext.SetRowsAffected(0);
  // Both rules concern DDL statements only: a batch without one reads
  // neither the option nor the transaction depth.
  bool anyDdl = false;
  for (int32_t i = 0; i < GetStatementCount() && !anyDdl; ++i)
    anyDdl = GetStatement(i)->IsDDL();
  const bool autoCommit = anyDdl && AutoCommitOnDDL();
  // Walks the batch with the same depth arithmetic as RunStatements, but before anything runs, so
  // a batch that breaks the rule fails without having done part of its work.
  if (anyDdl && !autoCommit) {
    int32_t depth = InitialTransactionDepth();
    for (int32_t i = 0; i < GetStatementCount(); ++i) {
      const TqvSqlRootNode& statement = *GetStatement(i);
      int32_t change = statement.TransactionDepthChange();
      if (change == 0 && statement.IsDDL() && depth > 0)
        throw EqvInternalSQLException(u"DDL statements cannot execute while a transaction is active");
      depth += change;
    }
  }
  try {
    return RunStatements(aContext, aResult, autoCommit);
  } catch (...) {
    // Captured before the clean-up, whose own exceptions are dropped.
    aFailure = std::current_exception();
    IqvSqlDatabaseProxy* database = GetDatabase();
    if (database) {
      try {
        database->CloseTempTables();
        if (database->InTransaction()) {
          // The flag goes first, so it is off even when Rollback throws.
          database->SetInTransaction(false);
          database->Rollback();
        }
      } catch (...) {
        // The statement's failure is the one to report.
      }
    }
    return 0;
  }
}

// ---------------------------------------------------------------------------

void qvsqlBaseInitialize()
{
  // Has to run before stored trees are read, as these classes are created by name.
  RegisterSqlNodeClass(TqvSqlBlock::ClassInfo);
  RegisterSqlNodeClass(TqvSqlNodeList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlStatementBlock::ClassInfo);
}

void qvsqlBaseFinalize()
{
  // Empties the registry for the classes of other units too, so it belongs after the last use of
  // stored trees.
  qvsqlRegistryFinalize();
}

}  // namespace quill
