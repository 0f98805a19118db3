// EXECUTE IMMEDIATE, LOGMESSAGE, TRY/CATCH, SIGNAL and ASSERT TABLE
// (declared in qvsqlPSMFlow.h).
#include <algorithm>
#include <memory>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/SysUtils.h"

namespace quill {

// Runs the statements that execute text built at run time, write to the log, raise and handle
// errors, and compare two tables. Nodes own their child expressions and blocks, write them to a
// routine's stored form and read them back in the same order. Errors travel as exceptions: SIGNAL
// throws one, and TRY turns a failing code from its block into one, puts the error's text into the
// context and looks for the first CATCH whose condition is true. The function at the end makes the
// node classes known to the registry.
QV_IMPLEMENT_SQL_NODE(TqvSqlExecuteStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlLogStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCatchBlock, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlTRY, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlTHROW, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlAssertion, TqvSqlRootNode)

namespace {

// Carried by the exception that SIGNAL throws. TqvSqlTHROW::Execute and CaughtText must use the
// same value, or ERROR_MESSAGE would show the whole engine message instead of the bare text.
constexpr TqvErrorCode kSignalCode = 15507;

// EqvSqlPSMException without a code whose message is exactly the text.
[[noreturn]] void RaiseTryPSM(std::u16string_view aText)
{
  EqvSqlPSMException error(qvNoCode, std::u16string(aText));
  error.SetMessage(std::u16string(aText));
  throw error;
}

// Pushes a scope for its lifetime, popped also when an exception passes.
class TTryScopeGuard {
 public:
  // Construction pushes exactly one scope and destruction pops exactly one, so guards must nest
  // like the blocks they protect.
  TTryScopeGuard(TqvSqlContext& aContext, uint8_t aKind) : fContext(aContext) { fContext.PushScope(aKind); }
  ~TTryScopeGuard() { fContext.PopScope(); }
  TTryScopeGuard(const TTryScopeGuard&) = delete;
  TTryScopeGuard& operator=(const TTryScopeGuard&) = delete;

 private:
  TqvSqlContext& fContext;
};

// Runs a TRY or CATCH block in a routine scope of its own with the TRY's
// database.
TqvErrorCode RunGuardedBlock(TqvSqlStatementBlock& aBlock, IqvSqlDatabaseProxy* aDatabase, TqvSqlContext& aContext,
                             TqvSqlExecResult& aResult)
{
  // The guard stands before Execute so that the scope is open while the block runs and gone by the
  // time an error reaches TRY's handler; CATCH conditions are therefore evaluated outside the
  // failed block's scope.
  TTryScopeGuard scope(aContext, qvScopeRoutineBody);
  aBlock.SetDatabase(aDatabase);
  return aBlock.Execute(aContext, aResult);
}

// What ERROR_MESSAGE reports for a caught exception: the SIGNAL text alone
// for 15507, otherwise the whole message.
std::u16string CaughtText(const std::exception& aError)
{
  // Engine errors are tried first because their code decides which text is used; then come
  // platform errors, and last any other standard exception, whose what() bytes are read as UTF-8.
  if (auto* engine = dynamic_cast<const EqvBaseException*>(&aError)) {
    if (engine->GetErrorCode() == kSignalCode)
      return engine->GetErrorMessage();
    return engine->Message();
  }
  if (auto* platformError = dynamic_cast<const platform::Exception*>(&aError))
    return platformError->Message();
  return platform::Utf8ToUtf16(aError.what());
}

// ASSERT TABLE's failures: no code, so the text reads "QuillDB: " +
// message + " [no error code]".
[[noreturn]] void RaiseTest(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs = {})
{
  throw EqvSqlTestException(qvNoCode, platform::Format(aFormat, aArgs));
}

std::unique_ptr<IqvSqlTableProxy> OpenForAssert(TqvSqlNode& aOwner, IqvSqlDatabaseProxy& aDatabase,
                                                std::u16string_view aName)
{
  // A null result is turned into an error here, so the comparison can dereference both tables
  // without checks.
  std::unique_ptr<IqvSqlTableProxy> table = aDatabase.OpenTable(&aOwner, u"", false, 0, aName);
  if (!table)
    TqvSqlNode::RaiseCannotOpenTable(aName);
  return table;
}

// A value as ASSERT TABLE shows it in its message.
std::u16string AssertValueText(const platform::Variant& aValue)
{
  if (aValue.IsNull())
    return u"<null>";
  // A failing conversion would replace the message about the differing value with an unrelated
  // error, so a placeholder is shown for such a value.
  try {
    return aValue.AsString();
  } catch (const std::exception&) {
    return u"<cannot convert to string>";
  }
}

// Moves to the next row; a move that fails counts as the end.
bool TryNextRow(IqvSqlTableProxy& aTable)
{
  try {
    aTable.Next();
    return !aTable.IsEof();
  } catch (const EqvBaseException&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlExecuteStatement

TqvSqlExecuteStatement::TqvSqlExecuteStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlExecuteStatement::~TqvSqlExecuteStatement() = default;

void TqvSqlExecuteStatement::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

void TqvSqlExecuteStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlExecuteStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fExpression = CloneChild(source.fExpression);
}

bool TqvSqlExecuteStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlExecuteStatement>(aOther);
  return other && NodesEqual(fExpression.get(), other->fExpression.get());
}

void TqvSqlExecuteStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The expression is required: it is written without a presence flag, and LoadFromPSM expects to
  // find a node there.
  platform::Assert(fExpression != nullptr);
  // Stored trees (routines) never hold a password: a text to run that
  // holds one, as far as its literals give it, is refused before anything
  // is written. A password the routine is given when it runs is not
  // stored.
  if (SqlTextHoldsPasswords(u"EXECUTE IMMEDIATE " + fExpression->ToString()))
    throw EqvInternalSQLException(u"EXECUTE IMMEDIATE with passwords cannot be stored in a routine");
  aWriter.WriteNode(*fExpression);
}

void TqvSqlExecuteStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Dropped before reading, so a read that throws leaves no expression rather than the old one.
  fExpression.reset();
  fExpression = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
}

std::u16string TqvSqlExecuteStatement::ToString() const
{
  // The text goes into plan logs: passwords in the text to run stay out.
  return SqlTextWithoutPasswords(u"EXECUTE IMMEDIATE " +
                                 (fExpression ? platform::Trim(fExpression->ToString()) : std::u16string()));
}

void TqvSqlExecuteStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                         bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
}

TqvErrorCode TqvSqlExecuteStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  platform::Assert(fExpression != nullptr);
  // Checked on each run, before the value is computed: an integer expression is refused even if
  // its value could be shown as text.
  if (!SqlIsStringType(fExpression->GetDataType(&aContext)))
    RaiseTryPSM(u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types");
  IqvSqlFrontEnd* frontEnd = GetSqlFrontEnd();
  if (!frontEnd)
    throw EqvSqlPSMException(qvErrNotSupported);

  // A null value is not an error here: it goes to the parser as an empty string, and the parser
  // decides what that means.
  platform::Variant value;
  fExpression->GetValue(aContext, value);
  // The batch's nodes refer into the tokens, which refer into the text:
  // declared in this order, they are freed batch first on every way out.
  const std::u16string text = value.IsNull() ? std::u16string() : value.AsString();
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
  TqvSqlParseFailure failure;
  // The parser reports failure through its result and the failure record, which is turned into an
  // exception here so that an enclosing TRY can catch it. Line and column refer to the text being
  // run, not to the routine around it.
  if (!frontEnd->ParseBatch(text, tokens, batch, failure)) {
    if (failure.Kind == TqvSqlParseFailure::TKind::InvalidToken)
      throw EqvInternalSQLException(u"Invalid token: error at line %d pos %d", {failure.Line, failure.Column});
    throw EqvInternalSQLException(u"Syntax error at line %d pos %d: %s expected",
                                  {failure.Line, failure.Column, failure.Expected});
  }
  platform::Assert(batch != nullptr);
  if (TqvSqlBlock* owner = GetOwnerBlock())
    batch->SetExecutingStatement(owner->GetExecutingStatement());
  // The text is parsed and prepared anew on each execution, against this statement's database and
  // the context's locale, since it can differ from run to run.
  batch->Prepare(GetDatabase(), aContext.GetLocale());
  return batch->Execute(aContext, aResult);
}

bool TqvSqlExecuteStatement::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlExecuteStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlExecuteStatement::Simplify()
{
  return fExpression && fExpression->Rewrite();
}

void TqvSqlExecuteStatement::Unbind()
{
  if (fExpression)
    fExpression->Unprepare();
}

// ---------------------------------------------------------------------------
// TqvSqlLogStatement

TqvSqlLogStatement::TqvSqlLogStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlLogStatement::~TqvSqlLogStatement() = default;

void TqvSqlLogStatement::AddArgument(TqvSqlSimpleExpression* aExpression)
{
  // Ownership is taken first, so the argument is freed if the list cannot grow. A null is dropped,
  // which lets the other methods use the elements without a null check.
  TqvSqlOwned<TqvSqlSimpleExpression> argument(aExpression);
  if (argument)
    fArguments.push_back(std::move(argument));
}

void TqvSqlLogStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlLogStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fArguments.clear();
  for (const auto& argument : source.fArguments)
    fArguments.push_back(CloneChild(argument));
}

bool TqvSqlLogStatement::IsEqual(const TqvSqlNode&) const
{
  RaiseNotImplemented(u"");
}

void TqvSqlLogStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(GetArgumentCount());
  for (const auto& argument : fArguments)
    aWriter.WriteNode(*argument);
}

void TqvSqlLogStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fArguments.clear();
  // A node is at least its marker, its version and a class name's length.
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    fArguments.push_back(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this));
}

std::u16string TqvSqlLogStatement::ToString() const
{
  std::u16string text = u"LOG(";
  for (size_t i = 0; i < fArguments.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += platform::Trim(fArguments[i]->ToString());
  }
  return text + u")";
}

void TqvSqlLogStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool)
{
  aCallback(aUserData, this, aData);
}

TqvErrorCode TqvSqlLogStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  // With logging off, or without an owner block, the arguments are not evaluated, so an expression
  // that would fail raises nothing then.
  TqvSqlBlock* owner = GetOwnerBlock();
  if (!owner || !owner->GetLogging())
    return 0;
  std::u16string line;
  // The values are joined into a single line, nulls shown by a marker so that the positions stay
  // readable. Log is called once at the end, so an argument that throws leaves no half line.
  for (size_t i = 0; i < fArguments.size(); ++i) {
    platform::Variant value;
    fArguments[i]->GetValue(aContext, value);
    line += value.IsNull() ? u"<null>" : value.AsString();
    if (i + 1 < fArguments.size())
      line += u", ";
  }
  owner->Log(line);
  return 0;
}

bool TqvSqlLogStatement::ReferencesTable(std::u16string_view aTable)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& argument) { return argument->ReferencesTable(aTable); });
}

bool TqvSqlLogStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& argument) { return argument->ReferencesColumn(aTable, aColumn); });
}

void TqvSqlLogStatement::Unbind()
{
  for (const auto& argument : fArguments)
    argument->Unprepare();
}

// ---------------------------------------------------------------------------
// TqvSqlCatchBlock

TqvSqlCatchBlock::TqvSqlCatchBlock(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}

TqvSqlCatchBlock::~TqvSqlCatchBlock() = default;

void TqvSqlCatchBlock::SetCondition(TqvSqlCondExp* aCondition)
{
  fCondition.reset(aCondition);
}

void TqvSqlCatchBlock::SetBlock(TqvSqlStatementBlock* aBlock)
{
  fBlock.reset(aBlock);
}

void TqvSqlCatchBlock::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCatchBlock>(aSource);
  fCondition = CloneChild(source.fCondition);
  fBlock = CloneChild(source.fBlock);
}

bool TqvSqlCatchBlock::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCatchBlock>(aOther);
  return other && NodesEqual(fCondition.get(), other->fCondition.get()) &&
         NodesEqual(fBlock.get(), other->fBlock.get());
}

void TqvSqlCatchBlock::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  // The condition is required and the block optional: a CATCH without a block simply ends the
  // error, as TqvSqlTRY::Execute returns 0 for it.
  platform::Assert(fCondition != nullptr);
  aWriter.WriteNode(*fCondition);
  aWriter.WriteOptionalNode(fBlock.get());
}

void TqvSqlCatchBlock::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCondition.reset();
  fBlock.reset();
  fCondition = aReader.ReadNodeAs<TqvSqlCondExp>(this);
  fBlock = aReader.ReadOptionalNodeAs<TqvSqlStatementBlock>(this);
}

std::u16string TqvSqlCatchBlock::ToString() const
{
  return u" CATCH " + (fCondition ? fCondition->ToString() : std::u16string()) +
         (fBlock ? fBlock->ToString() : std::u16string());
}

void TqvSqlCatchBlock::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                   bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fCondition.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlTRY

TqvSqlTRY::TqvSqlTRY(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlTRY::~TqvSqlTRY() = default;

void TqvSqlTRY::SetBlock(TqvSqlStatementBlock* aBlock)
{
  fBlock.reset(aBlock);
}

void TqvSqlTRY::AddCatchBlock(TqvSqlCondExp* aCondition, TqvSqlStatementBlock* aBlock)
{
  // Both arguments are owned from the start, so they are freed on return and also if creating or
  // cloning below throws.
  TqvSqlOwned<TqvSqlCondExp> condition(aCondition);
  TqvSqlOwned<TqvSqlStatementBlock> block(aBlock);
  // The parts move under the branch: copies made under it, the originals
  // freed (nodes cannot change their parent).
  TqvSqlOwned<TqvSqlCatchBlock> branch(platform::Create<TqvSqlCatchBlock>(this));
  // A missing condition is accepted at this point; CheckCatchConditions refuses the branch when
  // the TRY is bound or handles an error.
  if (condition)
    branch->SetCondition(static_cast<TqvSqlCondExp*>(condition->Clone(branch.get()).release()));
  if (block)
    branch->SetBlock(static_cast<TqvSqlStatementBlock*>(block->Clone(branch.get()).release()));
  fCatches.push_back(std::move(branch));
}

TqvSqlCatchBlock* TqvSqlTRY::GetCatch(int32_t aIndex) const
{
  if (aIndex < 0 || aIndex >= GetCatchCount())
    throw platform::EListError(platform::Format(u"List index out of bounds (%d)", {aIndex}));
  return fCatches[aIndex].get();
}

void TqvSqlTRY::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTRY>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fBlock = CloneChild(source.fBlock);
  fCatches.clear();
  for (const auto& branch : source.fCatches)
    fCatches.push_back(CloneChild(branch));
}

bool TqvSqlTRY::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTRY>(aOther);
  // The sizes are compared before the loop, which indexes the other list by this one's positions.
  // Branches are compared in order, because the first match wins at run time.
  if (!other || !NodesEqual(fBlock.get(), other->fBlock.get()) || fCatches.size() != other->fCatches.size())
    return false;
  for (size_t i = 0; i < fCatches.size(); ++i)
    if (!fCatches[i]->IsEqual(*other->fCatches[i]))
      return false;
  return true;
}

void TqvSqlTRY::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  platform::Assert(fBlock != nullptr);
  // Block, count, branches: LoadFromPSM reads in exactly this order, so the two must change
  // together.
  aWriter.WriteNode(*fBlock);
  aWriter.WriteInt32(GetCatchCount());
  for (const auto& branch : fCatches)
    aWriter.WriteNode(*branch);
}

void TqvSqlTRY::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fBlock.reset();
  fCatches.clear();
  fBlock = aReader.ReadNodeAs<TqvSqlStatementBlock>(this);
  // A branch holds at least its own node header and a condition node.
  int32_t count = aReader.ReadCount(12);
  for (int32_t i = 0; i < count; ++i)
    fCatches.push_back(aReader.ReadNodeAs<TqvSqlCatchBlock>(this));
}

std::u16string TqvSqlTRY::ToString() const
{
  std::u16string text = u"TRY " + (fBlock ? fBlock->ToString() : std::u16string());
  for (const auto& branch : fCatches)
    text += branch->ToString();
  return text + u"END";
}

void TqvSqlTRY::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fBlock.get(), aCallback, aUserData, aData, aIncludeQueries);
  for (const auto& branch : fCatches)
    VisitChild(branch.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// Makes sure each CATCH has a condition of Boolean type. It is used with two degrees of
// strictness: at Bind, a type that cannot be determined yet is let through; in Execute, once an
// error is caught, that failure is raised.
void TqvSqlTRY::CheckCatchConditions(TqvSqlContext& aContext, bool aWhereKnown)
{
  for (const auto& branch : fCatches) {
    TqvSqlCondExp* condition = branch->GetCondition();
    if (!condition)
      throw EqvSqlTestException(qvNoCode, u"CATCH phrases must be Boolean expressions");
    TqvFieldType type = qvtBoolean;
    if (aWhereKnown) {
      // A condition naming a local variable has no type before the
      // variables exist: it is checked when the TRY handles an exception.
      try {
        type = condition->GetDataType(&aContext);
      } catch (const EqvBaseException&) {
        // Only this branch is put off; later branches are still checked, and a type that is known
        // but not Boolean is refused even now.
        continue;
      }
    } else {
      type = condition->GetDataType(&aContext);
    }
    if (type != qvtBoolean)
      throw EqvSqlTestException(qvNoCode, u"CATCH phrases must be Boolean expressions");
  }
}

void TqvSqlTRY::Bind(bool, TqvSqlContext& aContext)
{
  CheckCatchConditions(aContext, true);
}

// Runs the block and, if it fails, at most one CATCH. With three conditions that give false, true
// and true, only the second branch runs.
TqvErrorCode TqvSqlTRY::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  platform::Assert(fBlock != nullptr);
  try {
    // A block can fail by a nonzero code or by an exception. Throwing the code inside the try
    // sends both to the same handler; a code of 0 ends the TRY without looking at the branches.
    const TqvErrorCode code = RunGuardedBlock(*fBlock, GetDatabase(), aContext, aResult);
    if (code != 0)
      throw EqvSqlTestException(code);
    return 0;
  } catch (const std::exception& error) {
    // Anything raised from here on (a condition, a CATCH block) leaves this
    // handler and so passes the TRY.
    aContext.ErrorText = CaughtText(error);
    // ErrorText is filled before this point so that conditions can read it. All branches are
    // checked before one is chosen: a third condition that is not Boolean raises even if the first
    // would match.
    CheckCatchConditions(aContext, false);
    for (const auto& branch : fCatches) {
      TqvSqlCondExp* condition = branch->GetCondition();
      // Only a definite true selects a branch; an unknown result, as SQL logic gives for a
      // comparison with null, passes on to the next one.
      if (!condition || condition->GetTruthValue(aContext) != qvSqlTrue)
        continue;
      // A matching branch without a block counts as handled: the error ends here with code 0.
      if (!branch->GetBlock())
        return 0;
      // The CATCH block gets a scope of its own and the TRY's database, as the first block did. A
      // nonzero code from it is returned as it is, not offered to the remaining branches.
      return RunGuardedBlock(*branch->GetBlock(), GetDatabase(), aContext, aResult);
    }
    // No branch matched. The bare rethrow keeps the original exception object, so its type and
    // code are still there for an outer TRY.
    throw;
  }
}

bool TqvSqlTRY::ReferencesTable(std::u16string_view aTable)
{
  if (fBlock && fBlock->ReferencesTable(aTable))
    return true;
  return std::any_of(fCatches.begin(), fCatches.end(), [&](const auto& branch) {
    return (branch->GetCondition() && branch->GetCondition()->ReferencesTable(aTable)) ||
           (branch->GetBlock() && branch->GetBlock()->ReferencesTable(aTable));
  });
}

bool TqvSqlTRY::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  if (fBlock && fBlock->ReferencesColumn(aTable, aColumn))
    return true;
  return std::any_of(fCatches.begin(), fCatches.end(), [&](const auto& branch) {
    return (branch->GetCondition() && branch->GetCondition()->ReferencesColumn(aTable, aColumn)) ||
           (branch->GetBlock() && branch->GetBlock()->ReferencesColumn(aTable, aColumn));
  });
}

bool TqvSqlTRY::Simplify()
{
  // Stops at the first part that reports a change, so the parts after it are not touched in that
  // call; false means that no part had anything to simplify.
  if (fBlock && fBlock->Simplify())
    return true;
  for (const auto& branch : fCatches)
    if ((branch->GetBlock() && branch->GetBlock()->Simplify()) ||
        (branch->GetCondition() && branch->GetCondition()->Rewrite()))
      return true;
  return false;
}

void TqvSqlTRY::Unbind()
{
  if (fBlock)
    fBlock->Unbind();
  for (const auto& branch : fCatches) {
    if (branch->GetBlock())
      branch->GetBlock()->Unbind();
    if (branch->GetCondition())
      branch->GetCondition()->Unprepare();
  }
}

// ---------------------------------------------------------------------------
// TqvSqlTHROW

TqvSqlTHROW::TqvSqlTHROW(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlTHROW::~TqvSqlTHROW() = default;

void TqvSqlTHROW::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

void TqvSqlTHROW::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlTHROW>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fExpression = CloneChild(source.fExpression);
}

bool TqvSqlTHROW::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlTHROW>(aOther);
  return other && NodesEqual(fExpression.get(), other->fExpression.get());
}

void TqvSqlTHROW::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  platform::Assert(fExpression != nullptr);
  aWriter.WriteNode(*fExpression);
}

void TqvSqlTHROW::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fExpression.reset();
  fExpression = aReader.ReadNodeAs<TqvSqlSimpleExpression>(this);
}

std::u16string TqvSqlTHROW::ToString() const
{
  return u"SIGNAL " + (fExpression ? platform::Trim(fExpression->ToString()) : std::u16string());
}

void TqvSqlTHROW::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fExpression.get(), aCallback, aUserData, aData, aIncludeQueries);
}

TqvErrorCode TqvSqlTHROW::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  platform::Assert(fExpression != nullptr);
  platform::Variant value;
  // There is no normal return from here on: either evaluating the expression throws by itself, or
  // the signal is thrown with the value as its text.
  fExpression->GetValue(aContext, value);
  // A null becomes an empty text. SIGNAL 'stock low' inside a TRY gives ERROR_MESSAGE the text
  // stock low, because CaughtText recognises the code.
  throw EqvSqlSignalException(kSignalCode, value.IsNull() ? std::u16string() : value.AsString());
}

bool TqvSqlTHROW::Simplify()
{
  return fExpression && fExpression->Rewrite();
}

void TqvSqlTHROW::Unbind()
{
  if (fExpression)
    fExpression->Unprepare();
}

// ---------------------------------------------------------------------------
// TqvSqlAssertion

void TqvSqlAssertion::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlAssertion>(aSource);
  TqvSqlRootNode::Assign(aSource);
  // Two table names and a flag are the whole state, so plain copies suffice and there is nothing
  // to clone.
  fFirst = source.fFirst;
  fSecond = source.fSecond;
  fIgnoreOrder = source.fIgnoreOrder;
}

bool TqvSqlAssertion::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlAssertion>(aOther);
  // Names are compared by position: t1 = t2 is not equal to t2 = t1, though both ask for the same
  // two tables to match.
  return other && platform::SameText(GetFirstTable(), other->GetFirstTable()) &&
         platform::SameText(GetSecondTable(), other->GetSecondTable()) && fIgnoreOrder == other->fIgnoreOrder;
}

void TqvSqlAssertion::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetFirstTable());
  aWriter.WriteAnsiString(GetSecondTable());
  aWriter.WriteBoolean(fIgnoreOrder);
}

void TqvSqlAssertion::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fFirst.SetText(aReader.ReadAnsiString());
  fSecond.SetText(aReader.ReadAnsiString());
  fIgnoreOrder = aReader.ReadBoolean();
}

std::u16string TqvSqlAssertion::ToString() const
{
  std::u16string text = u"ASSERT TABLE " + GetFirstTable() + u" = " + GetSecondTable();
  if (fIgnoreOrder)
    text += u" IGNORE ORDER";
  return text;
}

void TqvSqlAssertion::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool)
{
  aCallback(aUserData, this, aData);
}

bool TqvSqlAssertion::ReferencesTable(std::u16string_view aTable)
{
  return platform::SameText(GetFirstTable(), aTable) || platform::SameText(GetSecondTable(), aTable);
}

// Returns 0 or throws at the first difference found. The structure is checked first, then the
// values row by row, and the row counts last, so a differing value is reported ahead of a
// differing count.
TqvErrorCode TqvSqlAssertion::Execute(TqvSqlContext&, TqvSqlExecResult&)
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  std::unique_ptr<IqvSqlTableProxy> first = OpenForAssert(*this, *database, GetFirstTable());
  std::unique_ptr<IqvSqlTableProxy> second = OpenForAssert(*this, *database, GetSecondTable());

  const int32_t columns = first->GetFieldCount();
  // Equal counts are a precondition for the loops below, which use the first table's count to
  // index the fields of both.
  if (columns != second->GetFieldCount())
    RaiseTest(u"Column counts differ");
  for (int32_t i = 0; i < columns; ++i) {
    const IqvSqlFieldProxy& a = *first->GetField(i);
    const IqvSqlFieldProxy& b = *second->GetField(i);
    // Names must match exactly here, case included, and the column number in the messages starts
    // at 0.
    if (a.GetName() != b.GetName())
      RaiseTest(u"The names of column #%d differs (%s <> %s)", {i, a.GetName(), b.GetName()});
    if (a.GetDataType() != b.GetDataType())
      RaiseTest(u"The type of column #%d (%s) differs", {i, a.GetName()});
    if (a.GetUnits() != b.GetUnits())
      RaiseTest(u"The size of column #%d (%s) differs", {i, a.GetName()});
  }

  // Each sorted copy replaces (and so closes) the table it was made from;
  // the copies have no names, the messages name the tables compared.
  const std::u16string firstName = first->GetTableName();
  const std::u16string secondName = second->GetTableName();
  if (fIgnoreOrder) {
    // Sorting both sides lets equal rows that are stored in a different order line up. The checks
    // above have already made sure that both have the same columns. Row numbers in a message then
    // refer to the sorted copies.
    first = first->CreateSortTable(this);
    second = second->CreateSortTable(this);
  }

  int64_t firstRows = 0;
  int64_t secondRows = 0;
  first->First();
  second->First();
  bool firstMore = !first->IsEof();
  bool secondMore = !second->IsEof();
  // Goes on until both tables end, so the longer one is counted fully. With 3 and 5 rows, three
  // rows are compared, two more are only counted, and the message reports 3 and 5.
  while (firstMore || secondMore) {
    // Counted before comparing, so the row number in a message starts at 1; while both tables
    // still have rows, the two counters are equal.
    if (firstMore)
      ++firstRows;
    if (secondMore)
      ++secondRows;
    if (firstMore && secondMore) {
      for (int32_t i = 0; i < columns; ++i) {
        const IqvSqlFieldProxy& a = *first->GetField(i);
        const IqvSqlFieldProxy& b = *second->GetField(i);
        // Two nulls match without being compared; a null against a value goes on to the
        // comparison.
        if (a.IsNull() && b.IsNull())
          continue;
        platform::Variant left;
        platform::Variant right;
        a.GetValue(left);
        b.GetValue(right);
        if (!SqlCompareValues(qvRelOpEqual, left, right, a.GetLocale(), b.GetLocale(), a.GetDecimals() != 0,
                              b.GetDecimals() != 0, false))
          RaiseTest(u"Value of field %d (%s) differs in row %d (%s vs %s)",
                    {i, a.GetName(), firstRows, AssertValueText(left), AssertValueText(right)});
      }
    }
    // A side that has ended is not moved again; its counter stays at its total while the other
    // side runs on.
    if (firstMore)
      firstMore = TryNextRow(*first);
    if (secondMore)
      secondMore = TryNextRow(*second);
  }
  if (firstRows != secondRows)
    RaiseTest(u"Number of rows differ. Table %s has %d rows whereas table %s has %d rows",
              {firstName, firstRows, secondName, secondRows});
  return 0;
}

// ---------------------------------------------------------------------------

void qvsqlPSMTryInitialize()
{
  // The CATCH branch is registered like the statements, since TRY stores its branches as nodes of
  // their own. A node class added to this unit belongs in this list as well.
  RegisterSqlNodeClass(TqvSqlExecuteStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlLogStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCatchBlock::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTRY::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTHROW::ClassInfo);
  RegisterSqlNodeClass(TqvSqlAssertion::ClassInfo);
}

}  // namespace quill
