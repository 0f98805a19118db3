/*
 * Runs DELETE, UPDATE and INSERT as nodes of a statement tree. Bind opens the target table,
 * resolves the columns and checks types; Execute binds when needed, normally opens a transaction
 * level, changes the rows and then commits or rolls back; Unbind lets the table go. DELETE and
 * UPDATE first collect the ids of the matching rows and only then change them, while INSERT fills
 * records from a VALUES list, a query or the column defaults. The statements share an attached
 * table proxy whose cursor event may unbind an idle statement, so Bind, Execute and Unbind each
 * hold the statement's lock while they work.
 */
#include "engine/sql/statements/qvsqlDataManip.h"

#include <exception>
#include <utility>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"

namespace quill {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlDataManipStatement, TqvSqlColumnListOwner)
QV_IMPLEMENT_SQL_NODE_ABSTRACT(TqvSqlSearchedStatement, TqvSqlDataManipStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlDELETE, TqvSqlSearchedStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlUpdateItem, TqvSqlColumnDefiner)
QV_IMPLEMENT_SQL_NODE(TqvSqlUpdateList, TqvSqlNodeList)
QV_IMPLEMENT_SQL_NODE(TqvSqlUPDATE, TqvSqlSearchedStatement)
QV_IMPLEMENT_SQL_NODE(TqvSqlINSERT, TqvSqlDataManipStatement)

// ---------------------------------------------------------------------------
// Assignment compatibility

namespace {

bool IsBinaryType(TqvFieldType t) noexcept
{
  return t == qvtBlob || t == qvtBlobGraphic || t == qvtByteArray;
}

// Stores the value of a VALUES item of type aType into aField.
void StoreItemValue(IqvSqlFieldProxy& aField, const Variant& aValue, TqvFieldType aType)
{
  if (aValue.IsNull()) {
    aField.SetNull();
  } else if (aType == qvtDouble && aField.GetDataType() == qvtBCD) {
    // A floating-point value reaches a DECIMAL column through Currency and is then fitted to the
    // units and decimals of the column. The checked conversion gets qvBcdFractionLost, and a value
    // that Currency cannot hold is refused before that.
    platform::Currency currency;
    if (!platform::TryDoubleToCurr(aValue.AsDouble(), currency))
      throw EqvBcdOverflow(qvErrOutOfRange, u"BCD overflow");
    platform::TBcd scaled;
    CurrencyToScaledBcdChecked(aField.GetUnits(), aField.GetDecimals(), qvBcdFractionLost, scaled, currency);
    aField.SetValue(Variant(Variant(scaled).AsCurrency()));
  } else {
    aField.SetValue(aValue);
  }
}

// Copies a literal's bytes (IqvSqlValueList::GetItemBytes) into a column
// that stores them as they are: an integer into a 64-bit integer column, or
// into an INTEGER column when it is typed INTEGER itself; a string into a
// wide-string column (a text that does not fit is left to the conversion,
// which words the refusal). False where a conversion decides.
bool StoreLiteralBytes(IqvSqlFieldProxy& aField, TqvFieldType aType, const uint8_t* aData, int32_t aLength)
{
  // A type other than qvtNullString is taken to be an integer here, so a caller must pass only
  // string and integer literals. False is no error: the caller then stores the value through a
  // Variant.
  const TqvFieldType target = aField.GetDataType();
  if (aType == qvtNullString)
    return target == qvtWideString && aField.SetNativeValue(qvtWideString, aData, aLength);
  if (target == qvtInt64 || (target == qvtInt32 && aType == qvtInt32))
    return aField.SetNativeValue(target, aData, aLength);
  return false;
}

// Holds the statement's lock for a scope.
class TStatementLock {
 public:
  // Execute holds one of these while it calls Bind, which creates another, so Lock has to nest.
  // The destructor releases the lock on a return as well as on an exception.
  explicit TStatementLock(TqvSqlLockNode& aNode) : fNode(aNode) { fNode.Lock(); }
  ~TStatementLock() { fNode.Unlock(); }
  TStatementLock(const TStatementLock&) = delete;
  TStatementLock& operator=(const TStatementLock&) = delete;

 private:
  TqvSqlLockNode& fNode;
};

}  // namespace

// The relation is symmetric: the types are equal, or both belong to the numeric, the binary or the
// string family. A numeric source for a string column is therefore refused under strict
// assignment.
bool SqlIsAssignableType(TqvFieldType aSource, TqvFieldType aTarget) noexcept
{
  return aSource == aTarget || (SqlIsNumericType(aTarget) && SqlIsNumericType(aSource)) ||
         (IsBinaryType(aTarget) && IsBinaryType(aSource)) || (SqlIsStringType(aTarget) && SqlIsStringType(aSource));
}

// Decides without throwing. The strict or lenient rule is applied first, and the parameter rules
// after it can only turn a refusal into an acceptance, never the reverse.
bool SqlAssignmentAccepted(TqvFieldType aSource, TqvFieldType aTarget, bool aStrict, bool aParameter,
                           bool aParameterNull) noexcept
{
  bool accepted;
  if (!aStrict) {
    // The range test relies on the order of TqvFieldType: the types numbered from qvtBlob to
    // qvtWideString count as targets for binary data. Only binary and memo sources are restricted
    // in lenient mode; other sources are left to the conversion when the value is stored.
    if (IsBinaryType(aSource))
      accepted = aTarget == qvtChar || aTarget == qvtWideChar || (aTarget >= qvtBlob && aTarget <= qvtWideString);
    else if (aSource == qvtBlobMemo || aSource == qvtBlobWideMemo)
      accepted = SqlIsStringType(aTarget);
    else
      accepted = true;
  } else {
    accepted = SqlIsAssignableType(aSource, aTarget);
  }
  // A parameter gets its type from the value supplied, not from the SQL text, so more is let
  // through: a date-time value for a DATE or TIME column, a string for a GUID column, and NULL for
  // a column of whatever type.
  if (!accepted && aParameter) {
    if ((aTarget == qvtDate || aTarget == qvtTime || aTarget == qvtDateTime) && aSource == qvtDateTime)
      accepted = true;
    else if (aTarget == qvtGuid && SqlIsStringType(aSource))
      accepted = true;
    else if (aParameterNull)
      accepted = true;
  }
  return accepted;
}

// The throwing form of SqlAssignmentAccepted. The decimals and the column name play no part in the
// decision and serve only the message.
void SqlCheckAssignment(TqvFieldType aSource, int32_t aSourceDecimals, TqvFieldType aTarget, int32_t aTargetDecimals,
                        std::u16string_view aColumn, bool aStrict, bool aParameter, bool aParameterNull)
{
  if (SqlAssignmentAccepted(aSource, aTarget, aStrict, aParameter, aParameterNull))
    return;
  throw EqvInternalSQLException(
      u"Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not assignment "
      u"compatible",
      {std::u16string(qvFieldTypeToSqlName(aSource, aSourceDecimals == 0)), std::u16string(aColumn),
       std::u16string(qvFieldTypeToSqlName(aTarget, aTargetDecimals == 0))});
}

// ---------------------------------------------------------------------------
// TqvSqlDataManipStatement

TqvSqlDataManipStatement::~TqvSqlDataManipStatement()
{
  // The derived destructors detach while the owner of the proxy is still alive, so after them this
  // call finds fTable null and does nothing.
  DetachTable();
}

void TqvSqlDataManipStatement::AttachTable(IqvSqlTableProxy* aTable)
{
  // The pointer is borrowed: the table reference or the INSERT's own table holder keeps the proxy
  // alive. The statement is passed as a tag with its handler, so that DetachTable can tell whether
  // the handler is still its own.
  fTable = aTable;
  fTable->SetCursorEvent([this] { CursorEvent(); }, this);
}

void TqvSqlDataManipStatement::DetachTable()
{
  // The proxy runs its handler from a copy: it may be removed (and the
  // proxy freed) from inside the handler.
  if (fTable && fTable->GetCursorEventStatement() == this)
    fTable->SetCursorEvent({}, nullptr);
  // Cleared even when another statement has since put its handler on the proxy; that handler is
  // left in place.
  fTable = nullptr;
}

// Called by the table proxy through the handler set in AttachTable. It unbinds a statement that is
// bound but not in use, and leaves a running one untouched.
void TqvSqlDataManipStatement::CursorEvent()
{
  // The use count rises only under the container's padlock, and a running
  // statement holds it above 0 until its work is done: reading it first
  // keeps this thread off the statement's state while the statement runs.
  IqvSqlLockContainer* container = GetLockContainer();
  container->Enter();
  if (container->GetLockCount() == 0 && fBound) {
    try {
      // Unbind takes the statement lock itself while the padlock is already held, so the same
      // thread must be able to enter twice. No exception may leave this block, or the Leave below
      // would be skipped and the padlock stay held.
      Unbind();
    } catch (...) {
      // A failing unbind leaves the statement bound; the table change goes on.
    }
  }
  container->Leave();
}

// A nonzero result means that no level was opened, and the caller must return without committing
// or rolling back.
TqvErrorCode TqvSqlDataManipStatement::StartStatementTransaction()
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr && fTable != nullptr);
  return database->StartTransactionWith({&fTable, 1}, false, true);
}

// Commits on 0 and rolls back on any other code, then hands the code back unchanged so that a
// caller can end the level and return in one step. An exception from Commit reaches the caller's
// catch block, which rolls back.
TqvErrorCode TqvSqlDataManipStatement::FinishStatementTransaction(TqvErrorCode aCode)
{
  IqvSqlDatabaseProxy* database = GetDatabase();
  if (aCode == 0)
    database->Commit();
  else
    database->Rollback();
  return aCode;
}

// Called from catch blocks, where a second exception would replace the one being handled; for this
// reason a failing rollback is swallowed.
void TqvSqlDataManipStatement::AbortStatementTransaction() noexcept
{
  try {
    GetDatabase()->Rollback();
  } catch (...) {
    // The original failure is the one reported.
  }
}

// ---------------------------------------------------------------------------
// TqvSqlSearchedStatement

TqvSqlSearchedStatement::~TqvSqlSearchedStatement()
{
  // The proxy belongs to the table reference, which goes with the members.
  DetachTable();
}

// Takes ownership of the node. Null is allowed here, but TableRef, and with it Bind, needs a
// target.
void TqvSqlSearchedStatement::SetTableRef(TqvSqlNode* aTarget)
{
  platform::Assert(!aTarget || platform::Supports<IqvSqlTableRef>(aTarget) != nullptr);
  fTarget.reset(aTarget);
}

void TqvSqlSearchedStatement::SetCondition(TqvSqlCondExp* aCondition)
{
  fCondition.reset(aCondition);
}

TqvSqlNode* TqvSqlSearchedStatement::GetSearchCondition() const noexcept
{
  return fCondition.get();
}

IqvSqlTableRef& TqvSqlSearchedStatement::TableRef() const
{
  IqvSqlTableRef* ref = fTarget ? platform::Supports<IqvSqlTableRef>(fTarget.get()) : nullptr;
  platform::Assert(ref != nullptr);
  return *ref;
}

// Looks in the statement's own table first, then in the enclosing statements. In DELETE FROM
// Orders o, the names Total, Orders.Total and o.Total are all looked up in the target, while
// x.Total goes on to the parent. Without an attached table the own lookup is skipped.
IqvSqlFieldProxy* TqvSqlSearchedStatement::ResolveColumn(TqvSqlContext* aContext, bool aInAggregate,
                                                         std::u16string_view aTable, std::u16string_view aColumn,
                                                         const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                                         uint8_t aFlags, bool* aOuterReference,
                                                         bool aRaiseIfUnresolved)
{
  if (IqvSqlTableProxy* table = GetTableProxy()) {
    IqvSqlTableRef& ref = TableRef();
    if (aTable.empty() || platform::SameText(aTable, ref.GetTableName()) ||
        (!ref.GetAlias().empty() && platform::SameText(aTable, ref.GetAlias())))
      if (IqvSqlFieldProxy* field = table->FieldByName(aColumn))
        return field;
  }
  // The outermost statement has nowhere left to look, so it gives null or raises, as the caller
  // asked. A nested one passes the question on through the base class.
  if (!GetParent()) {
    if (!aRaiseIfUnresolved)
      return nullptr;
    RaiseUnknownColumn(std::u16string(aColumn) + aPosition.Text());
  }
  return TqvSqlColumnListOwner::ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, aFlags,
                                              aOuterReference, aRaiseIfUnresolved);
}

bool TqvSqlSearchedStatement::IsEqual(const TqvSqlNode& aOther) const
{
  // The exact class must match before the cast below. TqvSqlUPDATE::IsEqual also relies on this
  // test for its own cast.
  if (&aOther.ClassType() != &ClassType())
    return false;
  const auto& other = static_cast<const TqvSqlSearchedStatement&>(aOther);
  return NodesEqual(fTarget.get(), other.fTarget.get()) && NodesEqual(fCondition.get(), other.fCondition.get());
}

// Copies the target and the condition as clones owned by this statement. The bound state, the
// table proxy and the row builder are not carried over, so the copy must be bound by itself.
void TqvSqlSearchedStatement::AssignSearch(const TqvSqlSearchedStatement& aSource)
{
  platform::Assert(!IsBound());
  TqvSqlColumnListOwner::Assign(aSource);
  fTarget = aSource.fTarget ? aSource.fTarget->Clone(this) : nullptr;
  fCondition.reset();
  if (aSource.fCondition)
    fCondition.reset(static_cast<TqvSqlCondExp*>(aSource.fCondition->Clone(this).release()));
}

// Opens the table through its reference and attaches the proxy. A table that cannot be opened
// raises before anything is attached.
void TqvSqlSearchedStatement::OpenTarget(TqvSqlContext& aContext)
{
  IqvSqlTableRef& ref = TableRef();
  IqvSqlTableProxy* table = ref.Open(aContext, this, true);
  if (!table)
    RaiseCannotOpenTable(ref.GetCorrelationName());
  AttachTable(table);
}

// Runs the search to its end and returns the row ids, before the caller changes a single row.
// Changing rows during the scan could disturb it: an UPDATE that moves a row forward in the scan
// order might meet the same row again.
std::vector<TqvSqlRefNr> TqvSqlSearchedStatement::CollectRows(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  // The builder is made on the first run after a Bind and reused by later runs. It works on the
  // current table proxy and condition, which is why UnbindSearch drops it.
  if (!fBuilder) {
    IqvSqlQueryEngine* engine = GetSqlQueryEngine();
    platform::Assert(engine != nullptr);
    fBuilder = engine->CreateRowBuilder(aContext, GetCopyBlobs(), fCondition.get(), GetOwnerBlock(), GetDatabase());
    fBuilder->AddTable(GetTableProxy());
  }
  fBuilder->ResetCopier();
  FreeResultProxy();
  std::vector<TqvSqlRefNr> rows;
  int64_t read = 0;
  IqvSqlTableProxy* table = GetTableProxy();
  // The callback notes only the id of each matching row, so the memory needed grows with the
  // number of rows but not with their width.
  fBuilder->BuildRows(aContext, GetOptimize(), read, [&] {
    rows.push_back(table->GetRefNr());
    return true;
  });
  aResult.RowsRead = static_cast<int32_t>(read);
  table->SetActiveIndex(u"");
  return rows;
}

void TqvSqlSearchedStatement::UnbindSearch()
{
  // Must come first: the reference's Unbind lets the proxy go, and DetachTable still has to call
  // the proxy to remove the handler.
  DetachTable();
  // The table reference lets its proxy and the proxy's cursor go, so that
  // nothing of this statement keeps the table open while it is unbound.
  if (fTarget)
    TableRef().Unbind();
  if (fCondition)
    fCondition->Unprepare();
  fBuilder.reset();
  // Set last, when nothing of the binding is left, so the next Execute binds from the start.
  SetBound(false);
}

// ---------------------------------------------------------------------------
// TqvSqlDELETE

TqvSqlDELETE::~TqvSqlDELETE()
{
  // A statement whose Bind failed after OpenTarget is not bound but still has a table attached;
  // the base class destructor detaches it in that case.
  if (IsBound())
    UnbindSearch();
}

void TqvSqlDELETE::Assign(const TqvSqlNode& aSource)
{
  // AssignSearch goes on to clone the children, so a node of another class is refused before
  // anything of this statement changes.
  if (&aSource.ClassType() != &ClassType())
    RaiseIncompatibleNode(aSource);
  AssignSearch(static_cast<const TqvSqlDELETE&>(aSource));
}

void TqvSqlDELETE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // The read order must mirror SaveToPSM: the target first, then the optional condition.
  SetTableRef(aReader.ReadNode(this).release());
  SetCondition(aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this).release());
}

void TqvSqlDELETE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*GetTableRef());
  aWriter.WriteOptionalNode(GetCondition());
}

std::u16string TqvSqlDELETE::ToString() const
{
  std::u16string text = u"DELETE FROM " + (GetTableRef() ? GetTableRef()->ToString() : u"") + u" ";
  if (GetCondition())
    text += u" WHERE " + GetCondition()->ToString();
  return text;
}

void TqvSqlDELETE::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  if (GetTableRef())
    GetTableRef()->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  if (GetCondition())
    GetCondition()->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// With aPrepareOnly nothing is opened, and the first Execute does the binding. An exception on the
// way leaves the statement unbound, because SetBound comes last.
void TqvSqlDELETE::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (aPrepareOnly)
    return;
  TStatementLock lock(*this);
  OpenTarget(aContext);
  // Has to follow OpenTarget, since the columns of the condition are resolved against the attached
  // table.
  if (GetCondition())
    GetCondition()->CheckAssignment(&aContext, qvtBoolean);
  SetBound(true);
}

TqvErrorCode TqvSqlDELETE::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  TStatementLock lock(*this);
  if (!IsBound())
    Bind(false, aContext);
  // Sub-query results are kept within one run of the statement only.
  ForgetNestedQueryRuns();
  // Nothing has been changed yet and no level is open, so this return needs no rollback.
  if (TqvErrorCode code = StartStatementTransaction())
    return code;
  aResult.RowsAffected = 0;
  try {
    std::vector<TqvSqlRefNr> rows = CollectRows(aContext, aResult);
    IqvSqlTableProxy* table = GetTableProxy();
    TqvErrorCode code = 0;
    for (TqvSqlRefNr refNr : rows) {
      // True when 1, 101, 201 and so on rows have been deleted, so the timeout is looked at before
      // the 2nd, 102nd and 202nd row. Deleting a single row does not look at it in this loop.
      if (aResult.RowsAffected % 100 == 1)
        TimeoutCheck();
      // The scan is over, so each row is fetched again by its id before it is deleted. The first
      // nonzero code ends the loop and makes FinishStatementTransaction roll back the rows already
      // deleted.
      code = table->GetRecordByID(2, refNr);
      if (code == 0)
        code = table->DeleteRecord();
      if (code != 0)
        break;
      ++aResult.RowsAffected;
    }
    return FinishStatementTransaction(code);
  } catch (...) {
    // Also reached when the commit itself throws. The count goes back to 0 because the deletions
    // are undone.
    AbortStatementTransaction();
    aResult.RowsAffected = 0;
    throw;
  }
}

bool TqvSqlDELETE::ReferencesTable(std::u16string_view aTable)
{
  // The comparison ignores case. The target answers first, so the condition is searched only when
  // the statement works on another table.
  if (GetTableRef() && platform::SameText(TableRef().GetTableName(), aTable))
    return true;
  return GetCondition() && GetCondition()->ReferencesTable(aTable);
}

bool TqvSqlDELETE::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  // Unqualified columns of a DELETE are the target's: they get its name
  // first, so that the question finds them.
  if (!GetCondition())
    return false;
  if (GetTableRef())
    QualifyColumns(TableRef().GetTableName());
  return GetCondition()->ReferencesColumn(aTable, aColumn);
}

bool TqvSqlDELETE::Simplify()
{
  return GetCondition() && GetCondition()->Rewrite();
}

void TqvSqlDELETE::Unbind()
{
  TStatementLock lock(*this);
  UnbindSearch();
}

// ---------------------------------------------------------------------------
// TqvSqlUpdateItem

TqvSqlUpdateItem::~TqvSqlUpdateItem() = default;

void TqvSqlUpdateItem::SetExpression(TqvSqlSimpleExpression* aExpression)
{
  fExpression.reset(aExpression);
}

// Enters the assigned column in the statement's column list, with this item as the node that
// defines it.
void TqvSqlUpdateItem::AddToColumnList(TqvSqlColumnListOwner& aStatement)
{
  aStatement.GetColumnList().AddColumn(GetColumnName(), this);
}

void TqvSqlUpdateItem::CheckAssignment(TqvSqlContext& aContext, bool aStrict)
{
  // A DEFAULT or NULL item has no expression to check, and before Bind has set a target there is
  // nothing to check against. Bind must therefore set the target field first.
  if (!fExpression || !fTarget)
    return;
  bool parameter = fExpression->IsParameter();
  // The null test is evaluated only for a parameter, because SqlAssignmentAccepted looks at it for
  // parameters alone.
  SqlCheckAssignment(fExpression->GetDataType(&aContext), fExpression->GetDecimals(&aContext),
                     fTarget->GetDataType(), fTarget->GetDecimals(), fTarget->GetName(), aStrict, parameter,
                     parameter && fExpression->HasNullOperand(aContext));
}

void TqvSqlUpdateItem::ComputeValue(TqvSqlContext& aContext)
{
  // Starts from NULL so that an item without an expression, or one whose expression leaves the
  // value alone, does not keep the value of the previous row.
  fValue = Variant::Null();
  if (fExpression)
    fExpression->GetValue(aContext, fValue);
}

// Writes what ComputeValue prepared into the current record. A DEFAULT item ignores the computed
// value and becomes NULL when the column has no default to apply.
void TqvSqlUpdateItem::StoreValue()
{
  platform::Assert(fTarget != nullptr);
  if (fDefault) {
    if (!fTarget->ApplyDefault())
      fTarget->SetNull();
    return;
  }
  if (fValue.IsNull())
    fTarget->SetNull();
  else
    fTarget->SetValue(fValue);
}

void TqvSqlUpdateItem::Unprepare()
{
  if (fExpression)
    fExpression->Unprepare();
}

bool TqvSqlUpdateItem::Simplify()
{
  return fExpression && fExpression->Rewrite();
}

bool TqvSqlUpdateItem::ReferencesTable(std::u16string_view aTable)
{
  return fExpression && fExpression->ReferencesTable(aTable);
}

bool TqvSqlUpdateItem::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  return fExpression && fExpression->ReferencesColumn(aTable, aColumn);
}

// Copies only what the SQL text says. The target field belongs to the source's table proxy, so it
// is not taken over; Bind finds the field for this item.
void TqvSqlUpdateItem::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlUpdateItem>(aSource);
  fName = source.fName;
  fDefault = source.fDefault;
  fExpression.reset();
  if (source.fExpression)
    fExpression.reset(static_cast<TqvSqlSimpleExpression*>(source.fExpression->Clone(this).release()));
}

bool TqvSqlUpdateItem::IsEqual(const TqvSqlNode& aOther) const
{
  // Compares column name, DEFAULT flag and expression. The target field and the computed value
  // come from binding and running, so they do not count.
  const auto* other = EqualCandidate<TqvSqlUpdateItem>(aOther);
  return other && platform::SameText(other->GetColumnName(), GetColumnName()) && other->fDefault == fDefault &&
         NodesEqual(fExpression.get(), other->fExpression.get());
}

void TqvSqlUpdateItem::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDefault = aReader.ReadBoolean();
  fExpression = aReader.ReadOptionalNodeAs<TqvSqlSimpleExpression>(this);
}

void TqvSqlUpdateItem::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetColumnName());
  aWriter.WriteBoolean(fDefault);
  aWriter.WriteOptionalNode(fExpression.get());
}

std::u16string TqvSqlUpdateItem::ToString() const
{
  std::u16string text = GetColumnName() + u" = ";
  // DEFAULT is tested before the expression, in the same order as StoreValue. An item with neither
  // is written as NULL, which is also what it stores.
  if (fDefault)
    return text + u"DEFAULT ";
  if (fExpression)
    return text + fExpression->ToString();
  return text + u"NULL ";
}

void TqvSqlUpdateItem::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  if (fExpression)
    fExpression->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// TqvSqlUpdateList

TqvSqlNode* TqvSqlUpdateList::Add(TqvSqlNode* aNode)
{
  if (!dynamic_cast<TqvSqlUpdateItem*>(aNode)) {
    // Takes ownership before raising, so that the refused node is freed when the exception leaves
    // this block.
    TqvSqlNodePtr refused(aNode);
    RaiseIncompatibleNode(*aNode);
  }
  return TqvSqlNodeList::Add(aNode);
}

TqvSqlUpdateItem* TqvSqlUpdateList::GetUpdateItem(int32_t aIndex) const
{
  // The unchecked cast depends on Add having refused nodes of other classes.
  return static_cast<TqvSqlUpdateItem*>(GetItem(aIndex));
}

void TqvSqlUpdateList::CheckAssignments(TqvSqlContext& aContext, bool aStrict)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    GetUpdateItem(i)->CheckAssignment(aContext, aStrict);
}

// Works in two passes so that each expression sees the old row. For SET a = b, b = a with a = 1
// and b = 2, the first pass computes 2 and 1, and the second stores a = 2 and b = 1. Storing each
// value at once would give 2 and 2.
TqvErrorCode TqvSqlUpdateList::ApplyRow(TqvSqlContext& aContext, IqvSqlTableProxy& aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    GetUpdateItem(i)->ComputeValue(aContext);
  for (int32_t i = 0; i < GetCount(); ++i)
    GetUpdateItem(i)->StoreValue();
  return aTable.PostRecord();
}

void TqvSqlUpdateList::Unprepare()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    GetUpdateItem(i)->Unprepare();
}

// Stops at the first item that was rewritten, so one call may leave later items untouched. True
// tells the caller that another call may find more to do.
bool TqvSqlUpdateList::Simplify()
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetUpdateItem(i)->Simplify())
      return true;
  return false;
}

bool TqvSqlUpdateList::ReferencesTable(std::u16string_view aTable)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetUpdateItem(i)->ReferencesTable(aTable))
      return true;
  return false;
}

bool TqvSqlUpdateList::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  for (int32_t i = 0; i < GetCount(); ++i)
    if (GetUpdateItem(i)->ReferencesColumn(aTable, aColumn))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// TqvSqlUPDATE

TqvSqlUPDATE::TqvSqlUPDATE(TqvSqlNode* aParent)
    : TqvSqlSearchedStatement(aParent), fItems(platform::Create<TqvSqlUpdateList>(this))
{
}

TqvSqlUPDATE::~TqvSqlUPDATE()
{
  // Runs while the items and the condition still exist; the base class destructor only detaches a
  // table left over from a failed Bind.
  if (IsBound())
    UnbindSearch();
}

void TqvSqlUPDATE::Assign(const TqvSqlNode& aSource)
{
  if (&aSource.ClassType() != &ClassType())
    RaiseIncompatibleNode(aSource);
  const auto& source = static_cast<const TqvSqlUPDATE&>(aSource);
  AssignSearch(source);
  fItems->Assign(*source.fItems);
}

bool TqvSqlUPDATE::IsEqual(const TqvSqlNode& aOther) const
{
  // The base comparison has to stay on the left: it establishes that the other node is an UPDATE,
  // without which the cast would be invalid.
  return TqvSqlSearchedStatement::IsEqual(aOther) &&
         fItems->IsEqual(*static_cast<const TqvSqlUPDATE&>(aOther).fItems);
}

void TqvSqlUPDATE::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  SetTableRef(aReader.ReadNode(this).release());
  // Read between the target and the condition, as SaveToPSM writes them. The current list is
  // replaced only once the new one has been read.
  TqvSqlOwned<TqvSqlUpdateList> items = aReader.ReadNodeAs<TqvSqlUpdateList>(this);
  fItems = std::move(items);
  SetCondition(aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this).release());
}

void TqvSqlUPDATE::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteNode(*GetTableRef());
  aWriter.WriteNode(*fItems);
  aWriter.WriteOptionalNode(GetCondition());
}

std::u16string TqvSqlUPDATE::ToString() const
{
  std::u16string text = u"UPDATE " + (GetTableRef() ? GetTableRef()->ToString() : u"") + u" SET ";
  for (int32_t i = 0; i < fItems->GetCount(); ++i) {
    if (i > 0)
      text += u", ";
    text += fItems->GetItem(i)->ToString();
  }
  if (GetCondition())
    text += u" WHERE " + GetCondition()->ToString();
  return text;
}

void TqvSqlUPDATE::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  if (GetTableRef())
    GetTableRef()->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  fItems->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
  if (GetCondition())
    GetCondition()->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

namespace {

void UnresolveCallback(void*, TqvSqlNode* aNode, void*)
{
  if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
    ref->Unresolve();
}

}  // namespace

// Opens the target, links each SET item to its field and checks the types. It can run again after
// an Unbind, so it first clears what an earlier binding left behind.
void TqvSqlUPDATE::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (aPrepareOnly)
    return;
  TStatementLock lock(*this);
  // Column references in the SET expressions may still point at fields of an earlier binding. They
  // are unresolved before the table is opened, so that they get looked up in the new proxy.
  fItems->ForEachNode(UnresolveCallback, nullptr, nullptr, false);
  OpenTarget(aContext);
  IqvSqlTableProxy* table = GetTableProxy();
  GetColumnList().Clear();
  // Enters all the columns before the loop below starts to evaluate types.
  for (int32_t i = 0; i < fItems->GetCount(); ++i)
    fItems->GetUpdateItem(i)->AddToColumnList(*this);
  bool strict = table->IsStrictAssignment();
  for (int32_t i = 0; i < fItems->GetCount(); ++i) {
    TqvSqlUpdateItem* item = fItems->GetUpdateItem(i);
    IqvSqlFieldProxy* field = table->FieldByName(item->GetColumnName());
    if (!field) {
      // An item that carries a token is reported at its place in the SQL text; otherwise the
      // message names the table and the column.
      if (item->GetColumnToken())
        RaiseUnknownColumnAt(item->GetColumnToken());
      RaiseUnknownQualifiedColumn(TableRef().GetCorrelationName(), item->GetColumnName());
    }
    // Must precede CheckAssignment, which returns without checking anything while the item has no
    // target.
    item->SetTargetField(field);
    item->CheckAssignment(aContext, strict);
  }
  if (GetCondition())
    GetCondition()->CheckAssignment(&aContext, qvtBoolean);
  SetBound(true);
}

TqvErrorCode TqvSqlUPDATE::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  TStatementLock lock(*this);
  if (!IsBound())
    Bind(false, aContext);
  // Sub-query results are kept within one run of the statement only.
  ForgetNestedQueryRuns();
  if (TqvErrorCode code = StartStatementTransaction())
    return code;
  try {
    IqvSqlTableProxy* table = GetTableProxy();
    // Repeated on each run although Bind has checked already, because the type or null state of a
    // parameter may differ from run to run. It lies inside the try block so that a refusal also
    // ends the open level.
    fItems->CheckAssignments(aContext, table->IsStrictAssignment());
    int32_t updated = 0;
    std::vector<TqvSqlRefNr> rows = CollectRows(aContext, aResult);
    TqvErrorCode code = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The row list holds two 32-bit halves per row: a check every 128 rows.
      if ((i * 2) % 256 == 0)
        TimeoutCheck();
      code = table->GetRecordByID(2, rows[i]);
      // ApplyRow evaluates the SET expressions against the record that was just fetched, so it may
      // run only after a successful fetch.
      if (code == 0)
        code = fItems->ApplyRow(aContext, *table);
      if (code != 0)
        break;
      ++updated;
    }
    // Rows are counted in a local variable and reported only on success, since a failing row
    // undoes the earlier ones too.
    if (code == 0)
      aResult.RowsAffected = updated;
    return FinishStatementTransaction(code);
  } catch (...) {
    AbortStatementTransaction();
    aResult.RowsAffected = 0;
    throw;
  }
}

bool TqvSqlUPDATE::ReferencesTable(std::u16string_view aTable)
{
  if (GetTableRef() && platform::SameText(TableRef().GetTableName(), aTable))
    return true;
  return fItems->ReferencesTable(aTable) || (GetCondition() && GetCondition()->ReferencesTable(aTable));
}

bool TqvSqlUPDATE::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  // Only the expressions and the condition are searched. For SET a = b WHERE c = 1 the answer is
  // yes for b and c, but not for a.
  return fItems->ReferencesColumn(aTable, aColumn) ||
         (GetCondition() && GetCondition()->ReferencesColumn(aTable, aColumn));
}

bool TqvSqlUPDATE::Simplify()
{
  // When the condition was rewritten, the items are not looked at in this call; the true result
  // invites another one.
  return (GetCondition() && GetCondition()->Rewrite()) || fItems->Simplify();
}

void TqvSqlUPDATE::Unbind()
{
  TStatementLock lock(*this);
  // The SET expressions let go of what they prepared while the table is still open; UnbindSearch
  // then closes it.
  fItems->Unprepare();
  UnbindSearch();
}

// ---------------------------------------------------------------------------
// TqvSqlINSERT

namespace {

constexpr char16_t kColumnCountMismatch[] =
    u"Error in INSERT statement:Source table expression's column count does not match target table";

}  // namespace

TqvSqlINSERT::~TqvSqlINSERT()
{
  // fOwnTable is freed right after this body, and the base class destructor runs later still, so
  // the handler must be removed here while the proxy exists.
  DetachTable();
}

void TqvSqlINSERT::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlINSERT>(aSource);
  // A bound statement holds field pointers and item plans that belong to the nodes replaced below,
  // so it has to be unbound first.
  platform::Assert(!IsBound());
  TqvSqlDataManipStatement::Assign(aSource);
  fTableName = source.fTableName;
  fDatabaseName = source.fDatabaseName;
  fDefaultValues = source.fDefaultValues;
  fColumns.reset(source.fColumns ? static_cast<TqvSqlNodeList*>(source.fColumns->Clone(this).release()) : nullptr);
  fQuery = source.fQuery ? source.fQuery->Clone(this) : nullptr;
  fValues = source.fValues ? source.fValues->Clone(this) : nullptr;
  // This pointer is another interface of the node in fValues, which was just replaced.
  // InsertValues looks the interface up itself while it is null.
  fValueRows = nullptr;
}

bool TqvSqlINSERT::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlINSERT>(aOther);
  return other && other->fDefaultValues == fDefaultValues && platform::SameText(other->GetTableName(), GetTableName()) &&
         platform::SameText(other->GetDatabaseName(), GetDatabaseName()) &&
         TqvSqlNodeList::ListsEqual(fColumns.get(), other->fColumns.get()) &&
         NodesEqual(fQuery.get(), other->fQuery.get()) && NodesEqual(fValues.get(), other->fValues.get());
}

void TqvSqlINSERT::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  // Streams before version 2 hold no database name. Reading one there would take the table name in
  // its place and shift the fields that follow.
  fDatabaseName = TqvSqlName::FromText(aReader.GetVersion() >= 2 ? aReader.ReadAnsiString() : std::u16string());
  fTableName = TqvSqlName::FromText(aReader.ReadAnsiString());
  fDefaultValues = aReader.ReadBoolean();
  fColumns.reset();
  fQuery.reset();
  fValues.reset();
  // For DEFAULT VALUES the writer stops after the flag, so nothing more of this node may be read.
  if (fDefaultValues)
    return;
  if (aReader.ReadBoolean())
    fColumns = aReader.ReadNodeAs<TqvSqlNodeList>(this);
  fQuery = aReader.ReadOptionalNode(this);
  fValues = aReader.ReadOptionalNode(this);
  fValueRows = nullptr;
}

void TqvSqlINSERT::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(GetDatabaseName());
  aWriter.WriteAnsiString(GetTableName());
  aWriter.WriteBoolean(fDefaultValues);
  if (fDefaultValues)
    return;
  // The column list is preceded by its own presence flag, while WriteOptionalNode takes the query
  // and the rows even when they are null. LoadFromPSM reads the parts in the same way and order.
  aWriter.WriteBoolean(fColumns != nullptr);
  if (fColumns)
    aWriter.WriteNode(*fColumns);
  aWriter.WriteOptionalNode(fQuery.get());
  aWriter.WriteOptionalNode(fValues.get());
}

std::u16string TqvSqlINSERT::ToString() const
{
  std::u16string text = u"INSERT INTO ";
  if (!GetDatabaseName().empty())
    text += GetDatabaseName() + u".";
  text += GetTableName();
  if (fDefaultValues)
    return text + u" DEFAULT VALUES ";
  if (fColumns) {
    text += u"(";
    for (int32_t i = 0; i < fColumns->GetCount(); ++i) {
      if (i > 0)
        text += u", ";
      text += fColumns->GetItem(i)->ToString();
    }
    text += u") ";
  } else {
    // Without a column list this blank is what separates the table name from the text of the rows
    // or the query.
    text += u" ";
  }
  if (fValues)
    text += fValues->ToString();
  if (fQuery)
    text += fQuery->ToString();
  return text;
}

void TqvSqlINSERT::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  // The cast gives all three pointers the same type, which the braced list needs. Absent parts are
  // null and are skipped.
  for (TqvSqlNode* node : {static_cast<TqvSqlNode*>(fColumns.get()), fQuery.get(), fValues.get()})
    if (node)
      node->ForEachNode(aCallback, aUserData, aData, aIncludeQueries);
}

// Opens the table, fixes the target field for each value position and works out what Execute may
// take a short cut on. A later run reuses all of it until Unbind.
void TqvSqlINSERT::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (aPrepareOnly)
    return;
  TStatementLock lock(*this);
  IqvSqlDatabaseProxy* database = GetDatabase();
  platform::Assert(database != nullptr);
  // Assigning fOwnTable below frees a proxy left from an earlier Bind, so the handler on it has to
  // go first.
  DetachTable();
  fOwnTable = database->OpenTable(this, GetDatabaseName(), true, 1, GetTableName());
  if (!fOwnTable) {
    if (fTableName.Token())
      RaiseCannotOpenTableAt(fTableName.Token());
    RaiseCannotOpenTable(GetTableName());
  }
  AttachTable(fOwnTable.get());
  IqvSqlTableProxy* table = fOwnTable.get();
  GetColumnList().Clear();
  fTargets.clear();
  if (fColumns) {
    for (int32_t i = 0; i < fColumns->GetCount(); ++i) {
      auto* item = dynamic_cast<TqvSqlInsertItem*>(fColumns->GetItem(i));
      platform::Assert(item != nullptr);
      item->AddToColumnList(*this);
      IqvSqlFieldProxy* field = table->FieldByName(item->GetColumnName());
      if (!field) {
        if (item->GetColumnToken())
          RaiseUnknownColumnAt(item->GetColumnToken());
        RaiseUnknownQualifiedColumn(GetTableName(), item->GetColumnName());
      }
      // Position i in fTargets is the field that receives value i of a row, in the order of the
      // column list and not that of the table.
      fTargets.push_back(field);
    }
  } else {
    // Without a column list the values go to all fields in table order. InsertRows and InsertQuery
    // then demand exactly as many values as there are fields.
    for (int32_t i = 0; i < table->GetFieldCount(); ++i) {
      IqvSqlFieldProxy* field = table->GetField(i);
      GetColumnList().AddColumn(field->GetName(), nullptr);
      fTargets.push_back(field);
    }
  }
  // Whether an execution has nested query runs to forget: a walk of the
  // tree per execution costs a prepared single-row INSERT a few percent.
  fHasNestedQueries = false;
  // The plans point to expressions and parameters found in an earlier binding, so they may not
  // outlive it.
  fItemPlans.clear();
  fValueRows = fValues ? platform::Supports<IqvSqlValueListList>(fValues.get()) : nullptr;
  ForEachNode(
      [](void* aStatement, TqvSqlNode* aNode, void*) {
        // The walk reports the INSERT itself as well, which is a root node too and must not count
        // as a query nested in it.
        auto* self = static_cast<TqvSqlINSERT*>(aStatement);
        if (aNode != self && platform::As<TqvSqlRootNode>(aNode))
          self->fHasNestedQueries = true;
      },
      this, nullptr, true);
  // Reads fValueRows and fHasNestedQueries, so it must come after both have been set.
  fSingleValueRow = IsSingleValueRow();
  SetBound(true);
}

// True when the statement inserts one row whose items are DEFAULT, NULL, a parameter or a single
// literal, as in VALUES (1, :p, DEFAULT). Such a row runs no nested query, and Execute may then
// insert it without a level of its own.
bool TqvSqlINSERT::IsSingleValueRow() const
{
  if (!fValueRows || fValueRows->GetRowCount() != 1 || fHasNestedQueries)
    return false;
  IqvSqlValueList* row = fValueRows->GetRow(0);
  for (int32_t i = 0; i < row->GetItemCount(); ++i) {
    if (row->GetItemKind(i) != IqvSqlValueList::TItemKind::Expression)
      continue;
    auto* expression = platform::As<TqvSqlSimpleExpression>(row->GetItemExpression(i));
    if (!expression)
      return false;
    if (expression->IsParameter())
      continue;
    TqvSqlFac* single = expression->GetSingleFactor();
    if (!single || &single->ClassType() != &TqvSqlFacLit::ClassInfo)
      return false;
  }
  return true;
}

// Gives the new record its column defaults before any value is stored. Columns that get no value,
// or the item DEFAULT, depend on this.
void TqvSqlINSERT::InitRow()
{
  IqvSqlTableProxy* table = GetTableProxy();
  table->InitRecord();
  table->ApplyDefaults();
}

// aLevelOpen tells the caller who ends the transaction level. It is set to false once this method
// has rolled the level back, and the caller must then neither commit nor roll back.
TqvErrorCode TqvSqlINSERT::InsertValues(TqvSqlContext& aContext, int32_t& aRows, bool& aLevelOpen)
{
  // The rows' interface as Bind found it: a cross-cast per execution
  // cost a prepared single-row INSERT a few percent.
  IqvSqlValueListList* rows = fValueRows ? fValueRows : platform::Supports<IqvSqlValueListList>(fValues.get());
  platform::Assert(rows != nullptr);
  // The rows of all merged statements run in the statement's one level: a
  // level of their own per statement saved an image of every block each
  // row wrote. When a row fails, the level goes back whole and the rows of
  // the statements before the failing one run again in a level that
  // commits, so the table ends as the statements run one by one leave it.
  int32_t statementStart = 0;
  TqvErrorCode code;
  try {
    // statementStart is passed by reference, so it tells where the failing statement began even
    // when InsertRows throws. With three merged statements of two rows each and a failure in row
    // 3, it is 2: rows 0 and 1 are inserted again, and rows 4 and 5 are not tried.
    code = InsertRows(aContext, *rows, rows->GetRowCount(), aRows, statementStart);
  } catch (...) {
    // No earlier statement is to be kept, so the caller ends the level. A row inserted in an
    // already open level also leaves here, since it is the only row and the start stays 0.
    if (statementStart == 0)
      throw;
    // Kept before the rollback and the second run, so that the first failure is the one the caller
    // gets, whatever happens in between.
    const std::exception_ptr failure = std::current_exception();
    AbortStatementTransaction();
    aLevelOpen = false;
    RedoEarlierStatements(aContext, *rows, statementStart);
    std::rethrow_exception(failure);
  }
  // The same recovery for a failure reported by code. Finishing with a nonzero code rolls back,
  // and the code is still returned after the earlier rows are in again.
  if (code != 0 && statementStart > 0) {
    FinishStatementTransaction(code);
    aLevelOpen = false;
    RedoEarlierStatements(aContext, *rows, statementStart);
  }
  return code;
}

// Inserts the rows before aEnd in a new level and ends it. It reports nothing: when the level
// cannot be opened, or a row fails this time, none of these rows is kept. The counters are local,
// so the caller's row count is not raised twice.
void TqvSqlINSERT::RedoEarlierStatements(TqvSqlContext& aContext, IqvSqlValueListList& aRows, int32_t aEnd)
{
  if (StartStatementTransaction() != 0)
    return;
  int32_t rows = 0;
  int32_t statementStart = 0;
  try {
    FinishStatementTransaction(InsertRows(aContext, aRows, aEnd, rows, statementStart));
  } catch (...) {
    // The failure of the later row is the one reported.
    AbortStatementTransaction();
  }
}

// Inserts rows 0 to aEnd - 1 and returns the first nonzero code. aRows counts the rows inserted,
// and aStatementStart follows the first row of the merged statement being worked on. It opens and
// ends no transaction level; its callers do.
TqvErrorCode TqvSqlINSERT::InsertRows(TqvSqlContext& aContext, IqvSqlValueListList& aList, int32_t aEnd,
                                      int32_t& aRows, int32_t& aStatementStart)
{
  IqvSqlValueListList* rows = &aList;
  IqvSqlTableProxy* table = GetTableProxy();
  bool strict = table->IsStrictAssignment();
  int32_t m = static_cast<int32_t>(fTargets.size());
  // A single row (a prepared INSERT run once per row) keeps what its runs
  // learnt about its items; merged rows are each run once.
  const bool planned = rows->GetRowCount() == 1;
  // The plans survive from one Execute to the next and are built again only after Bind or Unbind
  // has cleared them.
  if (planned && fItemPlans.size() != size_t(m))
    fItemPlans.assign(size_t(m), TItemPlan());
  // Several rows are one run of the table's inserts.
  struct TInsertRun {
    IqvSqlTableProxy* Table = nullptr;
    ~TInsertRun()
    {
      if (Table)
        Table->EndInsertRun();
    }
  } run;
  if (aEnd > 1) {
    table->BeginInsertRun();
    // Set only after BeginInsertRun has succeeded, so the destructor ends a run that did begin. It
    // does so on a normal return, an error code and an exception alike; for one row Table stays
    // null.
    run.Table = table;
  }
  // Rows run once (merged rows): the literal type each column last
  // accepted, as its type number (-1 none). Column and strictness stay as
  // they are for the whole run, so a type accepted once is accepted again.
  std::vector<int16_t> acceptedLiteral;
  // Left empty for a planned row, so literalAccepted may be called only when planned is false.
  if (!planned)
    acceptedLiteral.assign(size_t(m), -1);
  const auto literalAccepted = [&](int32_t aItem, TqvFieldType aType, IqvSqlFieldProxy& aField) {
    int16_t& known = acceptedLiteral[size_t(aItem)];
    if (known == int16_t(aType))
      return true;
    if (!SqlAssignmentAccepted(aType, aField.GetDataType(), strict, false, false))
      return false;
    // Only an acceptance is remembered. A refused type is tested again and goes on to the
    // expression path, which words the error.
    known = int16_t(aType);
    return true;
  };
  for (int32_t r = 0; r < aEnd; ++r) {
    // Updated before anything in the row can fail, so that a failure in the first row of a
    // statement is charged to that statement and not to the one before.
    if (r > 0 && rows->StartsStatement(r))
      aStatementStart = r;
    IqvSqlValueList* row = rows->GetRow(r);
    InitRow();
    int32_t n = row->GetItemCount();
    // With a column list a row may be shorter than the list: for three columns and two values, the
    // third column keeps its default. Without a list the counts must be equal.
    if (n > m)
      throw EqvInternalSQLException(u"Column number mismatch. Source has more columns than target (%d vs %d)",
                                    {n, m});
    if (!fColumns && n != m)
      throw EqvInternalSQLException(kColumnCountMismatch);
    for (int32_t i = 0; i < n; ++i) {
      IqvSqlFieldProxy* field = fTargets[static_cast<size_t>(i)];
      // A planned item keeps its kind and expression: the row does not
      // change while the statement is bound.
      TItemPlan* plan = planned ? &fItemPlans[size_t(i)] : nullptr;
      if (plan && !plan->Known) {
        plan->Known = true;
        plan->Kind = row->GetItemKind(i);
        if (plan->Kind == IqvSqlValueList::TItemKind::Expression) {
          plan->Expression = platform::As<TqvSqlSimpleExpression>(row->GetItemExpression(i));
          platform::Assert(plan->Expression != nullptr);
          // A parameter by itself, without a sign to apply, is read
          // where its value lies.
          if (plan->Expression->IsParameter()) {
            auto* parameter = platform::As<TqvSqlFacParm>(plan->Expression->GetSingleFactor());
            // A parameter with a minus sign is not noted, because its stored bytes and value are
            // those before the sign is applied. Its value then comes from the expression.
            plan->Parameter = parameter && !parameter->GetUnaryMinus() ? parameter : nullptr;
            TqvSqlRootNode* owner = plan->Parameter ? plan->Parameter->GetOwnerStatement() : nullptr;
            plan->Batch = owner ? owner->GetOwnerBlock() : nullptr;
          }
        }
      }
      switch (plan ? plan->Kind : row->GetItemKind(i)) {
        case IqvSqlValueList::TItemKind::Default:
          // InitRow has already put the default into the record. A NULL item, in contrast, has to
          // overwrite that default.
          break;
        case IqvSqlValueList::TItemKind::Null:
          field->SetNull();
          break;
        case IqvSqlValueList::TItemKind::Expression: {
          // A literal entry of a compact row gives its value without an
          // expression: its bytes where the column stores them as they
          // are, else a value; a refused one is worded through its
          // expression.
          if (!planned) {
            TqvFieldType literalType;
            const uint8_t* bytes;
            int32_t length;
            uint8_t scratch[8];
            if (row->GetItemBytes(i, literalType, bytes, length, scratch) && literalAccepted(i, literalType, *field) &&
                StoreLiteralBytes(*field, literalType, bytes, length))
              break;
            Variant constant;
            TqvFieldType constantType;
            // Reached when the bytes could not be taken over, which is no error. A type refused
            // here falls through to the expression below, where SqlCheckAssignment raises.
            if (row->GetItemConstant(i, constant, constantType) &&
                SqlAssignmentAccepted(constantType, field->GetDataType(), strict, false, false)) {
              StoreItemValue(*field, constant, constantType);
              break;
            }
          }
          auto* expression =
              plan ? plan->Expression : platform::As<TqvSqlSimpleExpression>(row->GetItemExpression(i));
          platform::Assert(expression != nullptr);
          // Asked on each run, since a parameter may arrive with another type than the last time.
          TqvFieldType type = expression->GetDataType(&aContext);
          // A row run once (merged rows) whose item is a literal alone, without
          // a sign: no parameter, and its value is the literal's own, read
          // without filling the constant caches of the expression's levels.
          TqvSqlLiteral* literal = nullptr;
          if (!plan) {
            TqvSqlFac* single = expression->GetSingleFactor();
            if (single && &single->ClassType() == &TqvSqlFacLit::ClassInfo && !single->GetUnaryMinus())
              literal = static_cast<TqvSqlFacLit*>(single)->GetLiteral();
          }
          // A planned item skips the check only while its type and the table's strictness are
          // those accepted before. Merged rows have no plan and are checked each time they get
          // here.
          if (!plan || !plan->Accepted || plan->Type != type || plan->Strict != strict) {
            const bool parameter = !literal && expression->IsParameter();
            const bool parameterNull = parameter && expression->HasNullOperand(aContext);
            // The decimals and the name only word a refusal.
            if (!SqlAssignmentAccepted(type, field->GetDataType(), strict, parameter, parameterNull))
              SqlCheckAssignment(type, expression->GetDecimals(&aContext), field->GetDataType(),
                                 field->GetDecimals(), field->GetName(), strict, parameter, parameterNull);
            // An acceptance that rests on a null parameter is not kept. Under strict assignment a
            // NULL string parameter may go into an INTEGER column, but the next run may bring a
            // real string of the same type, which has to be refused.
            if (plan && !parameterNull) {
              plan->Accepted = true;
              plan->Type = type;
              plan->Strict = strict;
            }
          }
          // A parameter whose bytes the batch kept, of the column's own
          // type, is copied into the record as it is.
          if (plan && plan->Batch) {
            TqvFieldType bytesType;
            const uint8_t* bytes;
            int32_t length;
            if (plan->Batch->GetParamBytes(plan->Parameter->GetNumber(), bytesType, bytes, length) &&
                field->SetNativeValue(bytesType, bytes, length))
              break;
          }
          Variant own;
          // Where the parameter offers its value in place, it is read there without a copy.
          // Otherwise the value is computed into own, which therefore has to live until
          // StoreItemValue is done.
          const Variant* place = plan && plan->Parameter ? plan->Parameter->GetPlace() : nullptr;
          if (!place) {
            if (literal)
              literal->GetValue(aContext, own);
            else
              expression->GetValue(aContext, own);
            place = &own;
          }
          StoreItemValue(*field, *place, type);
          break;
        }
      }
    }
    // The failing row is not counted. The return also runs the destructor of run, which ends the
    // insert run.
    if (TqvErrorCode code = fInOpenLevel ? table->InsertRecordInOpenLevel() : table->InsertRecordNoRaise())
      return code;
    ++aRows;
  }
  return 0;
}

// Copies the rows of the query into the target, one record per row. Column counts and types are
// checked before the first insert.
TqvErrorCode TqvSqlINSERT::InsertQuery(TqvSqlContext& aContext, int32_t& aRows)
{
  auto* query = platform::Supports<IqvSqlTableExp>(fQuery.get());
  platform::Assert(query != nullptr);
  IqvSqlTableProxy* result = query->OpenResult(aContext, false);
  platform::Assert(result != nullptr);
  result->First();
  std::vector<IqvSqlFieldProxy*> sources;
  // Hidden fields of the result are left out, so both the count and the position of a source
  // column refer to visible columns only.
  for (int32_t i = 0; i < result->GetFieldCount(); ++i)
    if (!result->GetField(i)->IsHidden())
      sources.push_back(result->GetField(i));
  if (sources.size() != fTargets.size())
    throw EqvInternalSQLException(kColumnCountMismatch);
  // The first row is the one examined: an empty result passes whatever its types are, and a column
  // that is NULL there is not compared. The strict rule applies here whatever the table's own
  // setting. The column numbers in the message count from 0.
  if (!result->IsEof())
    for (size_t k = 0; k < sources.size(); ++k)
      if (!sources[k]->IsNull() && !SqlIsAssignableType(sources[k]->GetDataType(), fTargets[k]->GetDataType()))
        RaiseStatementError(u"The type for source column " + platform::IntToStr(int32_t(k)) + u" (column name \"" +
                            sources[k]->GetName() + u"\") is incompatible with the type for target column " +
                            platform::IntToStr(int32_t(k)) + u" (column name \"" + fTargets[k]->GetName() + u"\")");
  IqvSqlTableProxy* table = GetTableProxy();
  for (; !result->IsEof(); result->Next()) {
    InitRow();
    for (size_t k = 0; k < sources.size(); ++k) {
      Variant value;
      sources[k]->GetValue(value);
      // An empty value is not the same as NULL: it leaves the default from InitRow in the record.
      if (value.IsEmpty())
        continue;
      if (value.IsNull())
        fTargets[k]->SetNull();
      else
        fTargets[k]->SetValue(value);
    }
    if (TqvErrorCode code = table->InsertRecordNoRaise())
      return code;
    ++aRows;
  }
  return 0;
}

// Chooses between DEFAULT VALUES, a VALUES list and a query, and makes the run succeed or fail as
// a whole, apart from merged statements, where InsertValues keeps the ones before the failure.
TqvErrorCode TqvSqlINSERT::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  TStatementLock lock(*this);
  if (!IsBound())
    Bind(false, aContext);
  // The query and the sub-queries of the rows compute their results anew.
  if (fHasNestedQueries)
    ForgetNestedQueryRuns();
  if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get()))
    query->ReleaseResult();
  aResult.ReleaseCursor();
  // One row of values inside an open transaction is a single
  // all-or-nothing step of it: a level of the statement's own would cost
  // a prepared INSERT as much as its record.
  fInOpenLevel = fSingleValueRow && GetTableProxy()->CanInsertInOpenLevel();
  if (!fInOpenLevel)
    if (TqvErrorCode code = StartStatementTransaction())
      return code;
  aResult.RowsAffected = 0;
  int32_t rows = 0;
  // Tracks whether this method still has a level to end. It starts out false when the row goes
  // into an already open level, and InsertValues clears it when it has rolled back itself.
  bool levelOpen = !fInOpenLevel;
  try {
    TqvErrorCode code = 0;
    if (fDefaultValues) {
      InitRow();
      code = GetTableProxy()->InsertRecord();
      rows = code == 0 ? 1 : 0;
    } else if (fValues) {
      code = InsertValues(aContext, rows, levelOpen);
    } else if (fQuery) {
      code = InsertQuery(aContext, rows);
    }
    // Ending a level that is not this statement's would commit or undo work of the surrounding
    // transaction.
    if (levelOpen)
      FinishStatementTransaction(code);
    aResult.RowsAffected = code == 0 ? rows : 0;
    // The source query is bound only for the run, while the INSERT keeps its own table and targets
    // for the next one.
    if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get()))
      query->Unbind();
    return code;
  } catch (...) {
    if (levelOpen)
      AbortStatementTransaction();
    aResult.RowsAffected = 0;
    throw;
  }
}

namespace {

// Whether some expression item of the VALUES rows answers aAsk.
template <class F>
bool AnyValueItem(TqvSqlNode* aValues, F aAsk)
{
  // Looks the interface up instead of using fValueRows, since these questions can be asked before
  // Bind has set it. Without VALUES rows the answer is false.
  auto* rows = aValues ? platform::Supports<IqvSqlValueListList>(aValues) : nullptr;
  if (!rows)
    return false;
  for (int32_t r = 0; r < rows->GetRowCount(); ++r) {
    IqvSqlValueList* row = rows->GetRow(r);
    for (int32_t i = 0; i < row->GetItemCount(); ++i)
      if (auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(row->GetItemExpression(i)))
        if (aAsk(*expression))
          return true;
  }
  return false;
}

}  // namespace

bool TqvSqlINSERT::ReferencesTable(std::u16string_view aTable)
{
  return platform::SameText(GetTableName(), aTable) ||
         AnyValueItem(fValues.get(), [&](TqvSqlSimpleExpression& e) { return e.ReferencesTable(aTable); });
}

bool TqvSqlINSERT::ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn)
{
  // Only expressions in the VALUES rows are searched; the columns that the INSERT fills do not
  // count as references.
  return AnyValueItem(fValues.get(), [&](TqvSqlSimpleExpression& e) { return e.ReferencesColumn(aTable, aColumn); });
}

bool TqvSqlINSERT::Simplify()
{
  // Only a source query is simplified; the expressions of VALUES rows stay as they are.
  auto* query = fQuery ? dynamic_cast<TqvSqlRootNode*>(fQuery.get()) : nullptr;
  return query && query->Simplify();
}

void TqvSqlINSERT::Unbind()
{
  TStatementLock lock(*this);
  // Needs the proxy alive to remove the handler, so it comes before the table is released.
  DetachTable();
  // Also inside the table's cursor event: the table closes only when its
  // cursor is gone.
  fOwnTable.reset();
  if (auto* query = dynamic_cast<TqvSqlRootNode*>(fQuery.get()))
    query->Unbind();
  // These pointers lead to fields of the table that was just released.
  fTargets.clear();
  fValueRows = nullptr;
  fItemPlans.clear();
  SetBound(false);
}

// ---------------------------------------------------------------------------

void qvsqlDataManipInitialize()
{
  // The two abstract statement classes are left out, as no node is ever created from them. A new
  // concrete statement or item class of this kind has to be added here.
  RegisterSqlNodeClass(TqvSqlBeginTransaction::ClassInfo);
  RegisterSqlNodeClass(TqvSqlCommitTransaction::ClassInfo);
  RegisterSqlNodeClass(TqvSqlRollbackTransaction::ClassInfo);
  RegisterSqlNodeClass(TqvSqlDELETE::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUPDATE::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUpdateList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUpdateItem::ClassInfo);
  RegisterSqlNodeClass(TqvSqlINSERT::ClassInfo);
}

}  // namespace quill
