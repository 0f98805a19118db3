// The CALL statement and the procedural cursor statements OPEN, FETCH and
// CLOSE. The routines a CALL runs (procedures, functions as statements)
// run in their own classes' unit, qvsqlPSM.cpp: every routine call runs in
// a TqvSqlContext of its own, where the caller's variables are invisible,
// the routine's own (parameters, DECLAREd names, "$$RESULT$$") are declared
// at entry with their defaults, and the context ends with the call, also
// when the body raises.
#include <algorithm>
#include <functional>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "platform/SysUtils.h"

namespace quill {

// Runs a CALL and moves a procedural cursor through its life, as four nodes of the SQL statement
// tree. A CALL loads its routine on first use, checks and gathers the arguments into a value list,
// runs the routine and, for procedures, copies the OUT and INOUT values back to the caller. The
// cursor statements share state through the cursor's definition, which holds the open table, and
// through the context's FetchStatus: OPEN sets both, FETCH needs the table and updates the status,
// CLOSE clears the table and sets the status to -1. The nodes also copy, compare and stream
// themselves, and each SaveToPSM must write its fields in the order in which the matching
// LoadFromPSM reads them.
QV_IMPLEMENT_SQL_NODE(TqvSqlExecStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlOpenStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlCloseStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlFetchStatement, TqvSqlRootNode)

namespace {

using platform::Variant;

// The routine statements' own errors: EqvSqlPSMException without a code
// whose message is exactly the text.
[[noreturn]] void RaiseCallPSM(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs = {})
{
  std::u16string text = platform::Format(aFormat, aArgs);
  EqvSqlPSMException error(qvNoCode, text);
  error.SetMessage(text);
  throw error;
}

// The trimmed text serves error messages and ToString, but WriteBack also splits it into a
// qualifier and a column name. A change to its form therefore changes which column an OUT value
// reaches.
std::u16string ArgumentText(TqvSqlSimpleExpression& aArgument)
{
  return platform::Trim(aArgument.ToString());
}

// Both bounds belong to the range. Only a platform::Exception from the conversion counts as "not
// in range"; any other exception leaves the function.
bool InRange(const Variant& aValue, double aLow, double aHigh)
{
  try {
    double value = aValue.AsDouble();
    return aLow <= value && value <= aHigh;
  } catch (const platform::Exception&) {
    // A value that does not compare with numbers lies in no range.
    return false;
  }
}

bool IsOneOf(TqvFieldType aType, std::initializer_list<TqvFieldType> aTypes)
{
  return std::find(aTypes.begin(), aTypes.end(), aType) != aTypes.end();
}

// The cursor a statement names: its definition, or nullptr for a plain
// variable; an unknown name raises.
TqvSqlParmDef* FindCursor(TqvSqlContext& aContext, const std::u16string& aName)
{
  // The definition stays nullptr if the lookup supplies none, and dynamic_cast maps nullptr to
  // nullptr, so that case ends up as "not a cursor" as well.
  IqvSqlVariableDefinition* definition = nullptr;
  if (!aContext.FindVariable(aName, &definition))
    RaiseCallPSM(u"Cursor %s is not defined", {aName});
  auto* cursor = dynamic_cast<TqvSqlParmDef*>(definition);
  return cursor && cursor->IsCursor() ? cursor : nullptr;
}

// FETCH and CLOSE: the named cursor, which must be a cursor.
TqvSqlParmDef& CursorOf(TqvSqlContext& aContext, const std::u16string& aName)
{
  TqvSqlParmDef* cursor = FindCursor(aContext, aName);
  if (!cursor)
    RaiseCallPSM(u"Cursor variable expected");
  return *cursor;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSqlExecStatement

TqvSqlExecStatement::TqvSqlExecStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlExecStatement::~TqvSqlExecStatement()
{
  // fFunction is a raw pointer that must be given back through SqlReleaseRoutine, so the members'
  // own destructors would not be enough.
  ReleaseRoutines();
}

// Takes ownership of the expression at once, so it is freed even if growing the vector throws. A
// null expression is dropped and does not count as an argument.
void TqvSqlExecStatement::AddArgument(TqvSqlSimpleExpression* aExpression)
{
  TqvSqlOwned<TqvSqlSimpleExpression> argument(aExpression);
  if (argument)
    fArguments.push_back(std::move(argument));
}

// The two routine kinds are held differently: the procedure is owned by this node, while the
// function is handed back through SqlReleaseRoutine. Clearing fFunction makes a second call
// harmless and makes the next ExecuteFunctionCall load the function again.
void TqvSqlExecStatement::ReleaseRoutines()
{
  fProcedure.reset();
  if (fFunction) {
    SqlReleaseRoutine(fFunction);
    fFunction = nullptr;
  }
}

uint8_t TqvSqlExecStatement::GetCallerDataAccess() const
{
  return SqlCallerDataAccess(*this);
}

namespace {

// Finds the database whose routines the CALL uses, starting from the statement's own database and
// following the qualifier. A missing database, target or PSM dictionary is an assertion failure
// rather than an SQL error.
IqvSqlDatabaseProxy& CallTarget(const TqvSqlRootNode& aStatement, std::u16string_view aQualifier)
{
  IqvSqlDatabaseProxy* database = aStatement.GetDatabase();
  platform::Assert(database != nullptr);
  IqvSqlDatabaseProxy* target = database->GetDatabaseProxy(aQualifier);
  platform::Assert(target != nullptr && target->GetPSMDictionary() != nullptr);
  return *target;
}

}  // namespace

void TqvSqlExecStatement::LoadProcedure()
{
  IqvSqlDatabaseProxy& database = CallTarget(*this, GetQualifier());
  auto* hub = dynamic_cast<TqvDatabaseResolverHub*>(database.GetPSMDictionary()->GetResolverHub());
  platform::Assert(hub != nullptr && hub->GetStoredProcsResolver() != nullptr);
  // The node pointer owns the routine until its class is known, so a routine of the wrong kind is
  // freed when the exception below is thrown.
  TqvSqlNodePtr node(hub->GetStoredProcsResolver()->FindRoutine(&database, GetRoutineName(), false));
  if (!node->InheritsFrom(TqvSqlCREATEPROC::ClassInfo))
    throw EqvInternalSQLException(u"Only proper stored procedures may be invoked using the CALL construct");
  TqvSqlOwned<TqvSqlCREATEPROC> procedure(static_cast<TqvSqlCREATEPROC*>(node.release()));
  // The access check comes before the procedure is attached and stored. If it raises, fProcedure
  // stays empty and the next execution loads and checks again, so a refused routine is never left
  // behind for a later run.
  SqlCheckDataAccess(*this, procedure->GetDataAccess());
  procedure->SetDatabase(&database);
  procedure->SetParent(this);
  // Stored last, because ExecuteProcedureCall takes a non-null fProcedure to mean that the routine
  // is loaded, checked and attached.
  fProcedure = std::move(procedure);
}

// Loads through the resolver hub's function lookup. A node that is not a TqvSqlCREATEFUNC is
// stored too, without an access check or a parent; ExecuteFunctionCall then refuses it with its
// own message.
void TqvSqlExecStatement::LoadFunction()
{
  IqvSqlDatabaseProxy& database = CallTarget(*this, GetQualifier());
  TqvBaseResolverHub* hub = database.GetPSMDictionary()->GetResolverHub();
  platform::Assert(hub != nullptr);
  std::u16string name = GetRoutineName();
  TqvBaseSqlFunctionResolver* resolver = nullptr;
  TqvSqlCREATE* node = hub->FindFunction(name, resolver);
  if (!node)
    throw EqvInternalSQLException(u"Unknown function:\"%s\"", {name});
  if (auto* function = dynamic_cast<TqvSqlCREATEFUNC*>(node)) {
    // The node is not yet in fFunction here, so ReleaseRoutines would not find it. It has to be
    // released by hand before the exception goes on.
    try {
      SqlCheckDataAccess(*this, function->GetDataAccess());
    } catch (...) {
      SqlReleaseRoutine(node);
      throw;
    }
    function->SetDatabase(&database);
    function->SetParent(this);
  }
  fFunction = node;
}

// FillArguments and WriteBack index fArguments by parameter position without a bounds check, so
// this comparison has to come before them.
void TqvSqlExecStatement::CheckArgumentCount(int32_t aDeclared) const
{
  if (aDeclared != GetArgumentCount())
    throw EqvInternalSQLException(
        u"Argument count mismatch between declaration (stored procedure: %d) and use (call statement:%d) %s",
        {aDeclared, GetArgumentCount(), fName.PositionText()});
}

// Integer parameters up to 32 bits are judged by the value and not by its type: an Int32 holding
// 200 fits a Byte parameter, while 300 raises. The other parameter types are judged by the type of
// the argument alone. The value is only tested here, not converted.
void TqvSqlExecStatement::CheckArgumentType(TqvFieldType aFormal, TqvFieldType aActual, const Variant& aValue,
                                            std::u16string_view aExpression, std::u16string_view aPosition)
{
  // A NULL fits a parameter of any type.
  if (aFormal == aActual || SqlIsNullValue(aValue))
    return;
  bool passes = false;
  switch (aFormal) {
    case qvtByte:
      passes = InRange(aValue, 0, 255);
      break;
    case qvtWord16:
      passes = InRange(aValue, 0, 65535);
      break;
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev:
      passes = InRange(aValue, 0, 4294967295.0);
      break;
    case qvtInt8:
      passes = InRange(aValue, -128, 127);
      break;
    case qvtInt16:
      passes = InRange(aValue, -32768, 32767);
      break;
    case qvtInt32:
      passes = InRange(aValue, -2147483648.0, 2147483647.0);
      break;
    case qvtInt64:
      // Judged by type because InRange works in doubles, which cannot tell the largest 64-bit
      // integers apart. The comparison relies on the integer types lying together in the
      // enumeration, from qvtByte to qvtInt64.
      passes = aActual >= qvtByte && aActual <= qvtInt64;
      break;
    case qvtSingle:
    case qvtDouble:
    case qvtExtended:
    case qvtCurrency:
    case qvtBCD:
    case qvtFmtBCD:
      passes = IsOneOf(aActual, {qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtSingle, qvtDouble, qvtExtended,
                                 qvtCurrency, qvtBCD, qvtFmtBCD});
      break;
    case qvtBlob:
    case qvtBlobGraphic:
    case qvtByteArray:
      passes = IsOneOf(aActual, {qvtBlob, qvtBlobGraphic, qvtByteArray});
      break;
    default:
      // A text parameter takes a text of any type.
      passes = SqlIsStringType(aFormal) && SqlIsStringType(aActual);
      break;
  }
  if (!passes)
    throw EqvInternalSQLException(u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                                  {aPosition, aExpression});
}

// Builds the value list the routine receives, one entry per parameter in order, and evaluates
// every argument before the body starts. Without parameters it returns nullptr, which callers must
// allow for. It needs at least as many arguments as parameters.
platform::TIntfPtr<IqvVariantList> TqvSqlExecStatement::FillArguments(TqvSqlContext& aContext,
                                                                      const std::vector<TqvSqlParmDef*>& aParams)
{
  if (aParams.empty())
    return nullptr;
  platform::TIntfPtr<IqvVariantList> values = CreateVariantList(static_cast<int32_t>(aParams.size()));
  std::u16string position = fName.PositionText();
  for (size_t i = 0; i < aParams.size(); ++i) {
    auto index = static_cast<int32_t>(i);
    TqvSqlParmDef& param = *aParams[i];
    TqvSqlSimpleExpression& argument = *fArguments[i];
    std::u16string variable;
    Variant value;
    if (argument.GetVariableName(&aContext, variable)) {
      // An OUT parameter starts as NULL whatever the caller's variable holds, and that old value
      // is neither read nor type-checked. An INOUT parameter takes the path below, so its incoming
      // value must fit.
      if (param.GetMode() == qvParamOut) {
        values->SetWithLocale(index, Variant::Null(), nullptr);
        continue;
      }
      aContext.GetValue(variable, value);
      CheckArgumentType(param.GetDataType(), argument.GetDataType(&aContext), value, ArgumentText(argument),
                        position);
      // A variable passes on the locale it has in the context; the branch below takes the locale
      // from the expression instead.
      values->SetWithLocale(index, value, aContext.GetVariableLocale(variable));
    } else {
      argument.GetValue(aContext, value);
      CheckArgumentType(param.GetDataType(), argument.GetDataType(&aContext), value, ArgumentText(argument),
                        position);
      values->SetWithLocale(index, value, argument.GetLocale(&aContext));
    }
  }
  return values;
}

// Copies the OUT and INOUT results to the caller, going through the parameters in order, so a
// variable passed for two of them keeps the later value. The names are resolved in the caller's
// context, not in the routine's.
void TqvSqlExecStatement::WriteBack(TqvSqlContext& aContext, const std::vector<TqvSqlParmDef*>& aParams,
                                    IqvVariantList& aValues)
{
  for (size_t i = 0; i < aParams.size(); ++i) {
    uint8_t mode = aParams[i]->GetMode();
    if (mode != qvParamOut && mode != qvParamInOut)
      continue;
    Variant value = SqlArgumentValue(aValues, static_cast<int32_t>(i));
    TqvSqlSimpleExpression& argument = *fArguments[i];
    std::u16string variable;
    if (argument.GetVariableName(&aContext, variable)) {
      aContext.SetValue(variable, value, nullptr);
      continue;
    }
    // Otherwise the argument names a column of the caller's current row.
    std::u16string text = ArgumentText(argument);
    std::u16string qualifier, column;
    SplitAtChar(u'.', text, qualifier, column);
    // A name without a dot can come back from the split as the qualifier alone: "price" gives
    // qualifier "price" and an empty column, and the swap makes it the column. "t.price" already
    // has both parts and stays as it is.
    if (column.empty() && text.find(u'.') == std::u16string::npos)
      std::swap(qualifier, column);
    // The row belongs to the enclosing statement, so a CALL without a parent has no columns to
    // write to. An expression that names no column also ends in RaiseUnknownColumn, but only after
    // the routine has run.
    if (!GetParent())
      RaiseUnknownColumn(text);
    IqvSqlFieldProxy* field =
        GetParent()->ResolveColumn(&aContext, false, qualifier, column, u"", this, 0, nullptr, true);
    if (!field)
      RaiseUnknownColumn(text);
    field->SetValue(value);
  }
}

TqvErrorCode TqvSqlExecStatement::ExecuteProcedureCall(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (!fProcedure)
    LoadProcedure();
  CheckArgumentCount(fProcedure->GetParamCount());
  std::vector<TqvSqlParmDef*> params;
  for (int32_t i = 0; i < fProcedure->GetParamCount(); ++i)
    params.push_back(fProcedure->GetParam(i));
  platform::TIntfPtr<IqvVariantList> values = FillArguments(aContext, params);
  // If the body raises, WriteBack is not reached and the caller's variables keep their values. A
  // returned code does not stop the copying, whatever its value.
  TqvErrorCode code = fProcedure->ExecuteProcedure(aContext, values.Get(), aResult);
  if (values)
    WriteBack(aContext, params, *values);
  return code;
}

TqvErrorCode TqvSqlExecStatement::ExecuteFunctionCall(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  if (!fFunction)
    LoadFunction();
  // A resolver may supply functions that are not TqvSqlCREATEFUNC nodes. These cannot run as a
  // statement and are refused on each call, while the loaded node stays in fFunction.
  auto* function = dynamic_cast<TqvSqlCREATEFUNC*>(fFunction);
  if (!function)
    RaiseCallPSM(u"Only functions returning cursors may be called this way");
  CheckArgumentCount(function->GetArgumentCount());
  std::vector<TqvSqlParmDef*> params;
  for (int32_t i = 0; i < function->GetParamCount(); ++i)
    params.push_back(function->GetParam(i));
  platform::TIntfPtr<IqvVariantList> values = FillArguments(aContext, params);
  // Unlike a procedure call, nothing is written back here: the value list is dropped once the
  // function returns.
  return function->ExecuteAsStatement(aContext, values.Get(), aResult);
}

TqvErrorCode TqvSqlExecStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  return fFunctionForm ? ExecuteFunctionCall(aContext, aResult) : ExecuteProcedureCall(aContext, aResult);
}

// Lets the CALL stand where a table is expected. The first use runs the routine and keeps the
// wrapped cursor; later uses return the same table without running it again. The routine must
// deliver a cursor, or the assertion fails.
IqvSqlTableProxy* TqvSqlExecStatement::ExecuteForTable(TqvSqlContext& aContext)
{
  if (fResultTable)
    return fResultTable.get();
  TqvSqlExecResult result;
  result.Live = true;
  // The code is checked before the cursor is looked at, so a failure code is dealt with ahead of
  // the assertion on the missing cursor.
  SqlCheckBodyCode(Execute(aContext, result));
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr && result.Cursor != nullptr);
  // The table carries the routine's name, which is why ReferencesTable compares that name too.
  fResultTable = database->WrapCursor(this, GetRoutineName(), GetRoutineName(), result.Cursor);
  platform::Assert(fResultTable != nullptr);
  return fResultTable.get();
}

void TqvSqlExecStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlExecStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  // The copy is a call not yet run: it loads its routine and computes its
  // result table itself.
  ReleaseRoutines();
  fResultTable.reset();
  fQualifier = source.fQualifier;
  fName = source.fName;
  fFunctionForm = source.fFunctionForm;
  fArguments.clear();
  for (const auto& argument : source.fArguments)
    fArguments.push_back(CloneChild(argument));
}

bool TqvSqlExecStatement::IsEqual(const TqvSqlNode& aOther) const
{
  // Only what was written in the statement is compared. The loaded routine and the result table
  // are left out, so a call that has run still equals its fresh copy.
  const auto* other = EqualCandidate<TqvSqlExecStatement>(aOther);
  if (!other || !platform::SameText(GetQualifier(), other->GetQualifier()) ||
      !platform::SameText(GetRoutineName(), other->GetRoutineName()) || fFunctionForm != other->fFunctionForm ||
      fArguments.size() != other->fArguments.size())
    return false;
  for (size_t i = 0; i < fArguments.size(); ++i)
    if (!NodesEqual(fArguments[i].get(), other->fArguments[i].get()))
      return false;
  return true;
}

void TqvSqlExecStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetQualifier());
  aWriter.WriteAnsiString(GetRoutineName());
  aWriter.WriteInt32(GetArgumentCount());
  for (const auto& argument : fArguments)
    aWriter.WriteNode(*argument);
  // The form flag follows the arguments in the stream, and LoadFromPSM reads it there. Moving it
  // would make streams already written unreadable.
  aWriter.WriteBoolean(fFunctionForm);
}

void TqvSqlExecStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // A routine loaded earlier belongs to the old name and qualifier, so it must go before these are
  // replaced.
  ReleaseRoutines();
  fQualifier.SetText(aReader.ReadAnsiString());
  fName.SetText(aReader.ReadAnsiString());
  fArguments.clear();
  // A node is at least its marker, its version and a class name's length.
  int32_t count = aReader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    fArguments.push_back(aReader.ReadNodeAs<TqvSqlSimpleExpression>(this));
  fFunctionForm = aReader.ReadBoolean();
}

std::u16string TqvSqlExecStatement::ToString() const
{
  std::u16string text = u"CALL ";
  if (!GetQualifier().empty())
    text += GetQualifier() + u".";
  text += GetRoutineName() + u"(";
  for (size_t i = 0; i < fArguments.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += ArgumentText(*fArguments[i]);
  }
  return text + u")";
}

// Visits this node first and then the arguments from left to right. The loaded routine is not
// visited, although this node is its parent.
void TqvSqlExecStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                      bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (const auto& argument : fArguments)
    VisitChild(argument.get(), aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlExecStatement::ReferencesTable(std::u16string_view aTable)
{
  // A CALL used as a table is known under its routine's name, so a match on that name counts as a
  // reference before the arguments are asked.
  if (platform::SameText(GetRoutineName(), aTable))
    return true;
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& argument) { return argument->ReferencesTable(aTable); });
}

bool TqvSqlExecStatement::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return std::any_of(fArguments.begin(), fArguments.end(),
                     [&](const auto& argument) { return argument->ReferencesColumn(aTable, aColumn); });
}

// Besides unpreparing the arguments this drops the loaded routine, so the next execution looks it
// up again and repeats the access check.
void TqvSqlExecStatement::Unbind()
{
  for (const auto& argument : fArguments)
    argument->Unprepare();
  ReleaseRoutines();
}

// ---------------------------------------------------------------------------
// OPEN, CLOSE, FETCH

void TqvSqlOpenStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlOpenStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fCursor = source.fCursor;
  fLine = source.fLine;
}

bool TqvSqlOpenStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlOpenStatement>(aOther);
  return other && platform::SameText(GetCursorName(), other->GetCursorName());
}

void TqvSqlOpenStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetCursorName());
  // The line is stored with the statement so that an OPEN read back from a stream can still name
  // it in its error.
  aWriter.WriteInt32(fLine);
}

void TqvSqlOpenStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCursor.SetText(aReader.ReadAnsiString());
  fLine = aReader.ReadInt32();
}

// The cursor is closed again when the context that opened it ends: a
// routine or batch that leaves it open can run again.
TqvErrorCode TqvSqlOpenStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  std::u16string name = GetCursorName();
  TqvSqlParmDef* cursor = FindCursor(aContext, name);
  // A plain variable and a cursor that is already open raise the same message. Opening twice would
  // otherwise replace the table that the first OPEN set.
  if (!cursor || cursor->GetOpenCursorTable())
    RaiseCallPSM(u"Cursor variable expected in line %d: %s", {fLine, name});
  auto* query = platform::Supports<IqvSqlSelect>(cursor->GetCursorQuery());
  platform::Assert(query != nullptr);
  // The table is opened before the cursor is marked open, so a query that raises leaves the cursor
  // closed and registers no end action.
  IqvSqlTableProxy* table = query->OpenAsTable(aContext);
  platform::Assert(table != nullptr);
  cursor->SetOpenCursorTable(table);
  // The tree may go before the context: the action finds the cursor only
  // while it lives.
  aContext.AddEndAction(cursor, [handle = cursor->GetHandle()] {
    if (auto* definition = dynamic_cast<TqvSqlParmDef*>(qvObjectOfHandle(handle)))
      definition->SetOpenCursorTable(nullptr);
  });
  // With status 0, a FETCH CURRENT directly after OPEN goes on to read the row instead of
  // returning early.
  aContext.FetchStatus = 0;
  return 0;
}

void TqvSqlCloseStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlCloseStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fCursor = source.fCursor;
}

bool TqvSqlCloseStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlCloseStatement>(aOther);
  return other && platform::SameText(GetCursorName(), other->GetCursorName());
}

void TqvSqlCloseStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetCursorName());
}

void TqvSqlCloseStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCursor.SetText(aReader.ReadAnsiString());
}

TqvErrorCode TqvSqlCloseStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  TqvSqlParmDef& cursor = CursorOf(aContext, GetCursorName());
  if (!cursor.GetOpenCursorTable())
    RaiseCallPSM(u"Cursor is already closed");
  cursor.SetOpenCursorTable(nullptr);
  // The end action has nothing left to do after an explicit close. Removing it also keeps it from
  // piling up when a routine opens and closes the cursor in a loop.
  aContext.RemoveEndAction(&cursor);
  // FetchStatus belongs to the context and not to one cursor, so closing one cursor also changes
  // the status seen by a FETCH CURRENT on another.
  aContext.FetchStatus = -1;
  return 0;
}

TqvSqlFetchStatement::TqvSqlFetchStatement(TqvSqlNode* aParent) : TqvSqlRootNode(aParent) {}

TqvSqlFetchStatement::~TqvSqlFetchStatement() = default;

// Takes ownership of the expression and frees the one held before; nullptr leaves the statement
// without a position.
void TqvSqlFetchStatement::SetPosition(TqvSqlSimpleExpression* aExpression)
{
  fPosition.reset(aExpression);
}

void TqvSqlFetchStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlFetchStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  fCursor = source.fCursor;
  fOrientation = source.fOrientation;
  fPosition.reset();
  fPosition = CloneChild(source.fPosition);
  fTargets = source.fTargets;
}

bool TqvSqlFetchStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlFetchStatement>(aOther);
  // The cursor names are compared with SameText, but the targets as exact strings and in order,
  // because their order decides which field each one receives.
  return other && platform::SameText(GetCursorName(), other->GetCursorName()) &&
         fOrientation == other->fOrientation && NodesEqual(fPosition.get(), other->fPosition.get()) &&
         fTargets == other->fTargets;
}

void TqvSqlFetchStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetCursorName());
  aWriter.WriteByte(fOrientation);
  aWriter.WriteOptionalNode(fPosition.get());
  aWriter.WriteInt32(static_cast<int32_t>(fTargets.size()));
  for (const auto& target : fTargets)
    aWriter.WriteAnsiString(target);
}

void TqvSqlFetchStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fCursor.SetText(aReader.ReadAnsiString());
  fOrientation = aReader.ReadByte();
  // An orientation past the last known one is refused while loading, since Execute would otherwise
  // run into its assertion.
  if (fOrientation > qvFetchRelative)
    TqvSqlPSMReader::RaiseIncompatible();
  fPosition.reset();
  fPosition = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
  fTargets.clear();
  int32_t count = aReader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i)
    fTargets.push_back(aReader.ReadAnsiString());
}

std::u16string TqvSqlFetchStatement::ToString() const
{
  // The entries are indexed by the orientation value, so their order must follow the qvFetch
  // constants. An out-of-range value is printed as CURRENT rather than read past the end.
  static const char16_t* const kOrientations[] = {u"CURRENT ", u"NEXT ",     u"PRIOR ",   u"FIRST ",
                                                  u"LAST ",    u"ABSOLUTE ", u"RELATIVE "};
  std::u16string text = u"FETCH ";
  text += kOrientations[fOrientation <= qvFetchRelative ? fOrientation : qvFetchCurrent];
  if ((fOrientation == qvFetchAbsolute || fOrientation == qvFetchRelative) && fPosition)
    text += platform::Trim(fPosition->ToString()) + u" ";
  text += u"FROM " + GetCursorName() + u" INTO ";
  for (size_t i = 0; i < fTargets.size(); ++i) {
    if (i > 0)
      text += u", ";
    text += fTargets[i];
  }
  return text;
}

void TqvSqlFetchStatement::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData,
                                       bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  VisitChild(fPosition.get(), aCallback, aUserData, aData, aIncludeQueries);
}

bool TqvSqlFetchStatement::Simplify()
{
  // The position is the only expression here; without one there is nothing to rewrite and the
  // result is false.
  return fPosition && fPosition->Rewrite();
}

void TqvSqlFetchStatement::Unbind()
{
  if (fPosition)
    fPosition->Unprepare();
}

// The ABSOLUTE / RELATIVE position as a 64-bit integer; an expression of
// another type (or none, or NULL) raises aMessage.
int64_t TqvSqlFetchStatement::PositionValue(TqvSqlContext& aContext, std::u16string_view aMessage)
{
  // The type is checked before the value is computed, so a non-integer expression raises without
  // being evaluated.
  if (!fPosition || !SqlIsIntegerType(fPosition->GetDataType(&aContext)))
    RaiseCallPSM(aMessage);
  Variant value;
  fPosition->GetValue(aContext, value);
  if (SqlIsNullValue(value))
    RaiseCallPSM(aMessage);
  return value.AsInt64();
}

// Works in two steps: move the table and record the outcome in FetchStatus, then copy fields to
// the targets only if the status is 0. Status 1 means that the move failed, which is no error: the
// statement still returns 0, so a loop has to test the status to end.
TqvErrorCode TqvSqlFetchStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  TqvSqlParmDef& cursor = CursorOf(aContext, GetCursorName());
  IqvSqlTableProxy* table = cursor.GetOpenCursorTable();
  if (!table)
    RaiseCallPSM(u"Cursor is not open");
  // The moves stop at the first that fails.
  auto move = [&](uint64_t aCount, bool aForward) {
    // A move that fails partway is not undone: if RELATIVE 5 fails at the third step, the table
    // stays where that step left it. A count of zero makes no move and succeeds.
    for (uint64_t i = 0; i < aCount; ++i)
      if (!(aForward ? table->Next() : table->Prior()))
        return false;
    return true;
  };
  switch (fOrientation) {
    // CURRENT moves nothing and leaves the status of the previous statement. After a FETCH that
    // ended with 1 it therefore assigns no targets.
    case qvFetchCurrent:
      break;
    case qvFetchNext:
      aContext.FetchStatus = table->Next() ? 0 : 1;
      break;
    case qvFetchPrior:
      aContext.FetchStatus = table->Prior() ? 0 : 1;
      break;
    case qvFetchFirst:
      aContext.FetchStatus = table->First() ? 0 : 1;
      break;
    case qvFetchLast:
      aContext.FetchStatus = table->Last() ? 0 : 1;
      break;
    case qvFetchAbsolute: {
      int64_t n = PositionValue(aContext, u"Integer expression as argument to FETCH ABSOLUTE");
      if (n < 0)
        RaiseCallPSM(u"FETCH ABSOLUTE requires a positive argument value");
      // The position is reached by First and then n calls of Next, so 0 stays on the first row and
      // 2 takes two steps. The cost grows with n, and an empty table already fails at First.
      aContext.FetchStatus = table->First() && move(static_cast<uint64_t>(n), true) ? 0 : 1;
      break;
    }
    case qvFetchRelative: {
      int64_t n = PositionValue(aContext, u"Integer expression as argument to FETCH RELATIVE");
      // -n computed without overflow for the smallest 64-bit value.
      uint64_t count = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      aContext.FetchStatus = move(count, n > 0) ? 0 : 1;
      break;
    }
    default:
      platform::AssertionFailure();
  }
  // Only CURRENT can arrive here with -1, because every other orientation has just set 0 or 1. The
  // value comes from a CLOSE in the same context.
  if (aContext.FetchStatus == -1)
    RaiseCallPSM(u"Error in FETCH: Cursor has no current position established");
  if (aContext.FetchStatus != 0)
    return 0;
  // Checked before the first assignment, so a FETCH with too many targets changes no variable,
  // though the cursor has already moved. Fewer targets are allowed: two targets on a five-field
  // cursor take the first two fields.
  if (static_cast<int64_t>(fTargets.size()) > table->GetFieldCount())
    RaiseCallPSM(u"Too many fields specified in FETCH (more than source cursor has)");
  for (size_t i = 0; i < fTargets.size(); ++i) {
    Variant value;
    // The unchecked access relies on the comparison of the field count above.
    table->GetFieldUnchecked(static_cast<int32_t>(i))->GetValue(value);
    aContext.SetValue(fTargets[i], value, nullptr);
  }
  return 0;
}

// ---------------------------------------------------------------------------

void qvsqlPSMCallInitialize()
{
  // A new statement class in this unit needs an entry here as well as its QV_IMPLEMENT_SQL_NODE
  // line at the top.
  RegisterSqlNodeClass(TqvSqlExecStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlOpenStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCloseStatement::ClassInfo);
  RegisterSqlNodeClass(TqvSqlFetchStatement::ClassInfo);
}

}  // namespace quill
