/*
 * Supplies SQL tree nodes for tests whose results come from preset fields instead of evaluated
 * SQL: statements, literals, table references, value lists, assignments and a SELECT over rows
 * held in memory. TFakeNodeRegistration enters the classes in the node registry and takes the real
 * TqvSqlSELECT out for as long as it lives. Statement runs append to one shared call log, set
 * through SetFakeNodeLog. Nodes that open a table do so through the database of a statement and
 * keep the opened proxy themselves, so callers get a borrowed pointer.
 */
#include "tests/engine/sql/fakes/SqlFakeNodes.h"

#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"

namespace quill::sqltest {

using platform::Variant;

QV_IMPLEMENT_SQL_NODE(TFakeStatement, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TFakeLiteral, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TqvSqlSELECT, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TFakeTableRef, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TFakeTableQuery, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TFakeValues, TqvSqlNode)
QV_IMPLEMENT_SQL_NODE(TFakeCondition, TqvSqlNode)

namespace {

// Borrowed pointer shared by all nodes; null turns logging off. Whoever sets a log must reset it
// before that log is destroyed, or the next logged call writes to freed memory.
TCallLog* gFakeNodeLog = nullptr;

void LogCall(std::u16string aEntry)
{
  if (gFakeNodeLog)
    gFakeNodeLog->push_back(std::move(aEntry));
}

// Stores a null flag and, for a value that is not null, its text. The variant type is lost: the
// integer 5 is written as "5" and ReadValue returns it as a string.
void WriteValue(TqvSqlPSMWriter& aWriter, const Variant& aValue)
{
  aWriter.WriteBoolean(aValue.IsNull());
  if (!aValue.IsNull())
    aWriter.WriteWideString(aValue.AsString());
}

Variant ReadValue(TqvSqlPSMReader& aReader)
{
  if (aReader.ReadBoolean())
    return Variant::Null();
  return Variant(aReader.ReadWideString());
}

// Compares as text, so the integer 5 equals the string "5" and a value still matches after a trip
// through WriteValue and ReadValue. Two nulls count as the same here, unlike in Compare, where a
// null gives unknown.
bool SameValue(const Variant& a, const Variant& b)
{
  return a.IsNull() == b.IsNull() && (a.IsNull() || a.AsString() == b.AsString());
}

}  // namespace

void SetFakeNodeLog(TCallLog* aLog) noexcept
{
  gFakeNodeLog = aLog;
}

TCallLog* FakeNodeLog() noexcept
{
  return gFakeNodeLog;
}

// ---------------------------------------------------------------------------
// TFakeStatement

IqvSqlFieldProxy* TFakeStatement::ResolveColumn(TqvSqlContext* aContext, bool aInAggregate,
                                                std::u16string_view aTable, std::u16string_view aColumn,
                                                const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                                uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved)
{
  // The first table in ColumnTables that has the column wins, and a second table with the same
  // column raises no ambiguity error. An empty qualifier lets every table take part; otherwise it
  // has to match the table name or the alias.
  for (IqvSqlTableProxy* table : ColumnTables) {
    if (!aTable.empty() && !platform::SameText(aTable, table->GetTableName()) &&
        !platform::SameText(aTable, table->GetAlias()))
      continue;
    if (IqvSqlFieldProxy* field = table->FieldByName(aColumn))
      return field;
  }
  // Columns not found in the preset tables go to the base class, which also gets
  // aRaiseIfUnresolved and the outer reference flag.
  return TqvSqlRootNode::ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, aFlags,
                                       aOuterReference, aRaiseIfUnresolved);
}

void TFakeStatement::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TFakeStatement>(aSource);
  TqvSqlRootNode::Assign(aSource);
  Name = source.Name;
  DDL = source.DDL;
  Invalidates = source.Invalidates;
  ResultCode = source.ResultCode;
  ThrowText = source.ThrowText;
  RowsRead = source.RowsRead;
  RowsAffected = source.RowsAffected;
  Tables = source.Tables;
  SimplifySteps = source.SimplifySteps;
  FilterValue = source.FilterValue;
  OnExecute = source.OnExecute;
  ColumnTables = source.ColumnTables;
}

bool TFakeStatement::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeStatement>(aOther);
  // Compares the same fields that SaveToPSM stores. Run settings such as ThrowText, RowsRead,
  // SimplifySteps and OnExecute are left out, so two equal statements may still behave differently
  // when executed.
  return other && platform::SameText(other->Name, Name) && other->DDL == DDL && other->Invalidates == Invalidates &&
         other->ResultCode == ResultCode && other->Tables == Tables;
}

void TFakeStatement::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Name = aReader.ReadAnsiString();
  DDL = aReader.ReadBoolean();
  Invalidates = aReader.ReadBoolean();
  ResultCode = aReader.ReadInt32();
  Tables.clear();
  int32_t count = aReader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i)
    Tables.push_back(aReader.ReadAnsiString());
}

// LoadFromPSM reads these fields back in this exact order, so a change here needs the same change
// there.
void TFakeStatement::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(Name);
  aWriter.WriteBoolean(DDL);
  aWriter.WriteBoolean(Invalidates);
  aWriter.WriteInt32(ResultCode);
  aWriter.WriteInt32(static_cast<int32_t>(Tables.size()));
  for (const std::u16string& table : Tables)
    aWriter.WriteAnsiString(table);
}

void TFakeStatement::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  LogCall(u"Bind " + Name);
}

// The order matters to tests: the call is logged first, then the hook runs, and only then is
// ThrowText raised. A failing statement therefore still leaves its log entry and the effects of
// its hook, but no row counts in aResult.
TqvErrorCode TFakeStatement::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  LogCall(u"Execute " + Name);
  if (OnExecute)
    OnExecute(aContext);
  if (ThrowText)
    throw EqvInternalSQLException(*ThrowText);
  aResult.RowsRead = RowsRead;
  aResult.RowsAffected = RowsAffected;
  return ResultCode;
}

bool TFakeStatement::ReferencesTable(std::u16string_view aTable)
{
  for (const std::u16string& table : Tables)
    if (platform::SameText(table, aTable))
      return true;
  return false;
}

// Each successful call uses up one step and marks the name, so the number of passes can be read
// from it. With Name "S" and SimplifySteps 2, the calls give "S'" and true, "S''" and true, then
// false with the name unchanged. A caller that repeats until false thus comes to an end.
bool TFakeStatement::Simplify()
{
  if (SimplifySteps <= 0)
    return false;
  --SimplifySteps;
  Name += u"'";
  return true;
}

void TFakeStatement::Unbind()
{
  LogCall(u"Unbind " + Name);
}

// ---------------------------------------------------------------------------
// TFakeLiteral

void TFakeLiteral::Assign(const TqvSqlNode& aSource)
{
  Value = AssignSource<TFakeLiteral>(aSource).Value;
}

bool TFakeLiteral::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeLiteral>(aOther);
  return other && SameValue(other->Value, Value);
}

TqvFieldType TFakeLiteral::GetDataType(TqvSqlContext* aContext)
{
  // Only strings report qvtWideString; every other variant type, null included, reports qvtInt32.
  return Value.Type() == platform::varString ? qvtWideString : qvtInt32;
}

void TFakeLiteral::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Value = ReadValue(aReader);
}

void TFakeLiteral::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  WriteValue(aWriter, Value);
}

std::u16string TFakeLiteral::ToString() const
{
  return Value.IsNull() ? u"NULL" : Value.AsString();
}

// ---------------------------------------------------------------------------
// TqvSqlSELECT (fake)

void TqvSqlSELECT::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSELECT>(aSource);
  TqvSqlRootNode::Assign(aSource);
  Columns = source.Columns;
  Rows = source.Rows;
  ColumnType = source.ColumnType;
  Correlated = source.Correlated;
  ResultTable = source.ResultTable;
  // Child nodes are cloned rather than shared, so each SELECT owns its own tree. The opened
  // fResult and OpenCount are not taken over from the source.
  Where = CloneChild(source.Where);
  From.clear();
  for (const auto& item : source.From)
    From.push_back(CloneChild(item));
}

// Accepts a select item only if it is made of ASCII letters, digits, underscores and dots, which
// rejects expressions such as "COUNT(*)". The split is at the first dot: "T1.ID" gives table "T1"
// and column "ID", and "ID" gives an empty table. "T1." returns false because no column is left,
// although aTable is already set by then.
bool TqvSqlSELECT::GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const
{
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= Columns.size())
    return false;
  const std::u16string& name = Columns[static_cast<size_t>(aIndex)];
  for (char16_t c : name)
    if (!(c == u'.' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')))
      return false;
  size_t dot = name.find(u'.');
  aTable = dot == std::u16string::npos ? std::u16string() : name.substr(0, dot);
  aColumn = dot == std::u16string::npos ? name : name.substr(dot + 1);
  return !aColumn.empty();
}

// Needs a ResultTable name and a TFakeDatabase behind the statement; without either it returns
// null. The node owns the table, so the returned pointer is good only until the next successful or
// failed open, which drops it.
IqvSqlTableProxy* TqvSqlSELECT::OpenAsTable(TqvSqlContext& aContext)
{
  auto* database = dynamic_cast<TFakeDatabase*>(GetDatabase());
  if (ResultTable.empty() || !database)
    return nullptr;
  // Released before the new open, since a plain assignment would keep the old table alive while
  // the new one is being opened.
  fResult.reset();
  fResult = database->OpenTable(this, u"", false, 0, ResultTable);
  if (fResult)
    ++OpenCount;
  return fResult.get();
}

// Performs only the column count check and opens nothing, so the result is null even when the
// check passes.
IqvSqlTableProxy* TqvSqlSELECT::OpenSubquery(TqvSqlContext& aContext, bool aSeveralColumns)
{
  if (!aSeveralColumns && Columns.size() > 1)
    RaiseStatementError(u"Single-column sub-query expected");
  return nullptr;
}

IqvSqlTableRef* TqvSqlSELECT::GetFromItem(int32_t aIndex) const
{
  // A negative index turns into a huge size_t, so at() throws for it just as for an index past the
  // end.
  return From.at(static_cast<size_t>(aIndex)).get();
}

bool TqvSqlSELECT::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSELECT>(aOther);
  if (!other || other->Columns.size() != Columns.size() || other->Rows.size() != Rows.size() ||
      !NodesEqual(Where.get(), other->Where.get()))
    return false;
  for (size_t i = 0; i < Columns.size(); ++i)
    if (!platform::SameText(other->Columns[i], Columns[i]))
      return false;
  for (size_t r = 0; r < Rows.size(); ++r)
    for (size_t c = 0; c < Rows[r].size(); ++c)
      if (c >= other->Rows[r].size() || !SameValue(Rows[r][c], other->Rows[r][c]))
        return false;
  return true;
}

void TqvSqlSELECT::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Columns.clear();
  Rows.clear();
  int32_t columns = aReader.ReadCount(4);
  for (int32_t i = 0; i < columns; ++i)
    Columns.push_back(aReader.ReadAnsiString());
  int32_t rows = aReader.ReadCount(columns);
  // With no columns a row takes no data from the stream, so a row count here would create that
  // many empty rows out of nothing.
  if (columns == 0 && rows != 0)
    TqvSqlPSMReader::RaiseIncompatible();
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<Variant> row;
    for (int32_t c = 0; c < columns; ++c)
      row.push_back(ReadValue(aReader));
    Rows.push_back(std::move(row));
  }
}

void TqvSqlSELECT::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(Columns.size()));
  for (const std::u16string& column : Columns)
    aWriter.WriteAnsiString(column);
  aWriter.WriteInt32(static_cast<int32_t>(Rows.size()));
  // Writes exactly Columns.size() values for each row, because LoadFromPSM reads that many. Short
  // rows are padded with nulls and values beyond the last column are dropped.
  for (const auto& row : Rows)
    for (size_t c = 0; c < Columns.size(); ++c)
      WriteValue(aWriter, c < row.size() ? row[c] : Variant::Null());
}

std::u16string TqvSqlSELECT::ToString() const
{
  std::u16string text = u"SELECT ";
  for (size_t i = 0; i < Columns.size(); ++i)
    text += (i ? u", " : u"") + Columns[i];
  return text;
}

void TqvSqlSELECT::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  // Without aIncludeQueries the walk skips the SELECT itself as well as its Where condition.
  if (!aIncludeQueries)
    return;
  aCallback(aUserData, this, aData);
  VisitChild(Where.get(), aCallback, aUserData, aData, aIncludeQueries);
}

TqvErrorCode TqvSqlSELECT::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  LogCall(u"Execute SELECT");
  aResult.RowsRead = static_cast<int32_t>(Rows.size());
  return 0;
}

// aValue is the left operand and aRow the right one: operator 3 with value 4 and row value 7 tests
// 4 < 7 and gives true. A null on either side gives unknown, and so does an operator outside 1 to
// 6. The case numbers must stay in line with the TqvSqlRelOp values.
TqvSqlTruthValue TqvSqlSELECT::Compare(TqvSqlRelOp aOperator, const Variant& aValue, const Variant& aRow)
{
  if (aValue.IsNull() || aRow.IsNull())
    return qvSqlUnknown;
  int c = CompareFakeValues(aValue, aRow);
  switch (aOperator) {
    case 1:
      return qvSqlTruth(c == 0);
    case 2:
      return qvSqlTruth(c <= 0);
    case 3:
      return qvSqlTruth(c < 0);
    case 4:
      return qvSqlTruth(c > 0);
    case 5:
      return qvSqlTruth(c >= 0);
    case 6:
      return qvSqlTruth(c != 0);
    default:
      return qvSqlUnknown;
  }
}

// Follows the three-valued logic of IN. Over the rows 1 and NULL, the value 1 gives true, while 2
// gives unknown because the null row might match.
TqvSqlTruthValue TqvSqlSELECT::ContainsValue(TqvSqlContext& aContext, const Variant& aValue, bool aTrim)
{
  if (Columns.size() != 1)
    throw EqvInternalSQLException(u"Error in IN clause: Single-column query expected");
  bool unknown = aValue.IsNull();
  for (const auto& row : Rows) {
    TqvSqlTruthValue t = Compare(1, aValue, row[0]);
    if (t == qvSqlTrue)
      return qvSqlTrue;
    unknown = unknown || t == qvSqlUnknown;
  }
  // The empty check comes first because even a null value is not in an empty result: that case is
  // false, not unknown.
  return Rows.empty() ? qvSqlFalse : (unknown ? qvSqlUnknown : qvSqlFalse);
}

// One false row decides at once, even after an unknown one. With operator 4, the value 5 over the
// rows NULL and 7 gives false, over NULL and 1 gives unknown. No rows at all gives true.
TqvSqlTruthValue TqvSqlSELECT::CompareAll(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const Variant& aValue)
{
  bool unknown = false;
  for (const auto& row : Rows) {
    TqvSqlTruthValue t = Compare(aOperator, aValue, row[0]);
    if (t == qvSqlFalse)
      return qvSqlFalse;
    unknown = unknown || t == qvSqlUnknown;
  }
  return unknown ? qvSqlUnknown : qvSqlTrue;
}

// The mirror image of CompareAll: one true row decides, an unknown row only prevents a false
// result, and no rows give false.
TqvSqlTruthValue TqvSqlSELECT::CompareAny(TqvSqlContext& aContext, TqvSqlRelOp aOperator, const Variant& aValue)
{
  bool unknown = false;
  for (const auto& row : Rows) {
    TqvSqlTruthValue t = Compare(aOperator, aValue, row[0]);
    if (t == qvSqlTrue)
      return qvSqlTrue;
    unknown = unknown || t == qvSqlUnknown;
  }
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

// A null value counts as found without a look at the rows. Otherwise aUnique asks for exactly one
// match: over the rows 1, 2, 2 the value 2 is found, but not uniquely. Null rows compare as
// unknown and are never counted.
bool TqvSqlSELECT::FindValue(TqvSqlContext& aContext, const Variant& aValue, bool aUnique)
{
  if (aValue.IsNull())
    return true;
  int32_t found = 0;
  for (const auto& row : Rows)
    if (Compare(1, aValue, row[0]) == qvSqlTrue)
      ++found;
  return aUnique ? found == 1 : found > 0;
}

void TqvSqlSELECT::GetScalarValue(TqvSqlContext& aContext, Variant& aValue)
{
  if (Rows.empty()) {
    aValue = Variant::Null();
    return;
  }
  auto text = [](const std::vector<Variant>& aRow) {
    return aRow.empty() || aRow[0].IsNull() ? std::u16string(u"<null>") : aRow[0].AsString();
  };
  // The row count is checked before the column count, so a result with several rows and several
  // columns reports the row error.
  if (Rows.size() > 1)
    throw EqvInternalSQLException(
        u"Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
        {ToString(), text(Rows[0]), text(Rows[1])});
  if (Columns.size() > 1)
    throw EqvSqlException(qvNoCode, platform::Format(u"Single-value query expected:\"%s\"", {ToString()}));
  aValue = Rows[0].empty() ? Variant::Null() : Rows[0][0];
}

// ---------------------------------------------------------------------------
// TFakeTableRef

void TFakeTableRef::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TFakeTableRef>(aSource);
  TableName = source.TableName;
  Alias = source.Alias;
  JoinSideMark = source.JoinSideMark;
}

bool TFakeTableRef::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeTableRef>(aOther);
  return other && platform::SameText(other->TableName, TableName) && platform::SameText(other->Alias, Alias);
}

void TFakeTableRef::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  TableName = aReader.ReadAnsiString();
  Alias = aReader.ReadAnsiString();
}

void TFakeTableRef::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(TableName);
  aWriter.WriteAnsiString(Alias);
}

std::u16string TFakeTableRef::ToString() const
{
  return u" " + TableName + (Alias.empty() ? u"" : u" " + Alias);
}

IqvSqlTableProxy* TFakeTableRef::Open(TqvSqlContext& aContext, TqvSqlNode* aStatement, bool aWritable)
{
  auto* statement = dynamic_cast<TqvSqlRootNode*>(aStatement);
  IqvSqlDatabaseProxy* database = statement ? statement->GetDatabase() : nullptr;
  if (!database)
    return nullptr;
  // A kept proxy is returned as it was first opened, whatever aWritable says this time. Without
  // KeepProxy each call replaces fProxy, which ends the proxy that an earlier call returned.
  if (KeepProxy && fProxy)
    return fProxy.get();
  fProxy = database->OpenTable(this, u"", aWritable, aWritable ? 1 : 0, TableName);
  return fProxy.get();
}

// ---------------------------------------------------------------------------
// TFakeTableQuery

TFakeTableQuery::~TFakeTableQuery() = default;

void TFakeTableQuery::Assign(const TqvSqlNode& aSource)
{
  TableName = AssignSource<TFakeTableQuery>(aSource).TableName;
}

bool TFakeTableQuery::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeTableQuery>(aOther);
  return other && platform::SameText(other->TableName, TableName);
}

IqvSqlTableProxy* TFakeTableQuery::OpenResult(TqvSqlContext& aContext, bool aFlag)
{
  TqvSqlRootNode* statement = GetOwnerStatement();
  IqvSqlDatabaseProxy* database = statement ? statement->GetDatabase() : nullptr;
  // Replaces the earlier result, also with null when there is no database, so a pointer from a
  // previous call must not be used afterwards.
  fResult = database ? database->OpenTable(this, u"", false, 0, TableName) : nullptr;
  return fResult.get();
}

// ---------------------------------------------------------------------------
// TFakeValues

TFakeValues::~TFakeValues() = default;

// Takes ownership of the nodes passed in, so the caller must not free them or add them twice. An
// Expression item needs a node, because ToString dereferences it; the other kinds can pass null.
void TFakeValues::AddItems(const std::vector<std::pair<IqvSqlValueList::TItemKind, TqvSqlNode*>>& aItems)
{
  auto row = std::make_unique<TRow>();
  for (const auto& [kind, node] : aItems) {
    row->Kinds.push_back(kind);
    row->Items.emplace_back(node);
  }
  fRows.push_back(std::move(row));
}

// Maps a missing optional to DEFAULT, a null variant to NULL and any other value to a new literal.
// The items nullopt, null and 5 print as "(DEFAULT, NULL, 5)".
void TFakeValues::AddRow(const std::vector<std::optional<Variant>>& aItems)
{
  auto row = std::make_unique<TRow>();
  for (const auto& item : aItems) {
    if (!item) {
      row->Kinds.push_back(IqvSqlValueList::TItemKind::Default);
      // The empty slot keeps Items parallel to Kinds; the other methods use one index for both.
      row->Items.emplace_back();
    } else if (item->IsNull()) {
      row->Kinds.push_back(IqvSqlValueList::TItemKind::Null);
      row->Items.emplace_back();
    } else {
      row->Kinds.push_back(IqvSqlValueList::TItemKind::Expression);
      TqvSqlOwned<TFakeLiteral> literal(platform::Create<TFakeLiteral>(this));
      literal->Value = *item;
      row->Items.emplace_back(literal.release());
    }
  }
  fRows.push_back(std::move(row));
}

void TFakeValues::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TFakeValues>(aSource);
  fRows.clear();
  for (const auto& row : source.fRows) {
    auto copy = std::make_unique<TRow>();
    copy->Kinds = row->Kinds;
    // Clones get this node as parent, and empty slots stay empty so that the indexes still match
    // Kinds.
    for (const auto& item : row->Items)
      copy->Items.emplace_back(item ? item->Clone(this).release() : nullptr);
    fRows.push_back(std::move(copy));
  }
}

bool TFakeValues::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeValues>(aOther);
  if (!other || other->fRows.size() != fRows.size())
    return false;
  for (size_t r = 0; r < fRows.size(); ++r) {
    // Equal Kinds also mean equal item counts, which keeps the index into the other row in range
    // below.
    if (fRows[r]->Kinds != other->fRows[r]->Kinds)
      return false;
    for (size_t i = 0; i < fRows[r]->Items.size(); ++i)
      if (!NodesEqual(fRows[r]->Items[i].get(), other->fRows[r]->Items[i].get()))
        return false;
  }
  return true;
}

void TFakeValues::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  fRows.clear();
  int32_t rows = aReader.ReadCount(4);
  for (int32_t r = 0; r < rows; ++r) {
    auto row = std::make_unique<TRow>();
    int32_t items = aReader.ReadCount(1);
    for (int32_t i = 0; i < items; ++i) {
      uint8_t kind = aReader.ReadByte();
      // Stops bytes that would be cast to a kind ToString has no case for.
      if (kind > 2)
        TqvSqlPSMReader::RaiseIncompatible();
      row->Kinds.push_back(static_cast<IqvSqlValueList::TItemKind>(kind));
      row->Items.emplace_back(kind == 2 ? aReader.ReadNode(this).release() : nullptr);
    }
    fRows.push_back(std::move(row));
  }
}

void TFakeValues::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteInt32(static_cast<int32_t>(fRows.size()));
  for (const auto& row : fRows) {
    aWriter.WriteInt32(row->GetItemCount());
    for (size_t i = 0; i < row->Kinds.size(); ++i) {
      aWriter.WriteByte(static_cast<uint8_t>(row->Kinds[i]));
      // A node follows its kind byte only for a filled slot, while LoadFromPSM expects one only
      // for kind 2. A filled slot with another kind would shift everything read after it.
      if (row->Items[i])
        aWriter.WriteNode(*row->Items[i]);
    }
  }
}

std::u16string TFakeValues::ToString() const
{
  std::u16string text = u"VALUES ";
  for (size_t r = 0; r < fRows.size(); ++r) {
    text += r ? u", (" : u"(";
    for (size_t i = 0; i < fRows[r]->Kinds.size(); ++i) {
      if (i)
        text += u", ";
      switch (fRows[r]->Kinds[i]) {
        case IqvSqlValueList::TItemKind::Default:
          text += u"DEFAULT";
          break;
        case IqvSqlValueList::TItemKind::Null:
          text += u"NULL";
          break;
        case IqvSqlValueList::TItemKind::Expression:
          text += fRows[r]->Items[i]->ToString();
          break;
      }
    }
    text += u")";
  }
  return text;
}

void TFakeValues::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  aCallback(aUserData, this, aData);
  for (const auto& row : fRows)
    for (const auto& item : row->Items)
      VisitChild(item.get(), aCallback, aUserData, aData, aIncludeQueries);
}

IqvSqlValueList* TFakeValues::GetRow(int32_t aIndex) const
{
  return fRows.at(aIndex).get();
}

// Compares every pair of rows by kinds and node equality, without evaluating anything. The Kinds
// test comes first so that both rows are known to have the same number of items.
bool TFakeValues::IsUnique(TqvSqlContext& aContext)
{
  for (size_t a = 0; a < fRows.size(); ++a)
    for (size_t b = a + 1; b < fRows.size(); ++b) {
      bool same = fRows[a]->Kinds == fRows[b]->Kinds;
      for (size_t i = 0; same && i < fRows[a]->Items.size(); ++i)
        same = NodesEqual(fRows[a]->Items[i].get(), fRows[b]->Items[i].get());
      if (same)
        return false;
    }
  return true;
}

// ---------------------------------------------------------------------------

void TFakeCondition::Assign(const TqvSqlNode& aSource)
{
  Truth = AssignSource<TFakeCondition>(aSource).Truth;
}

QV_IMPLEMENT_SQL_NODE(TFakeAssign, TqvSqlRootNode)
QV_IMPLEMENT_SQL_NODE(TFakeReturnValue, TFakeAssign)

void TFakeAssign::Assign(const TqvSqlNode& aSource)
{
  // Runs is not copied, so the count of executions stays with each node.
  const auto& source = AssignSource<TFakeAssign>(aSource);
  Target = source.Target;
  Source = source.Source;
  Add = source.Add;
  Return = source.Return;
}

bool TFakeAssign::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TFakeAssign>(aOther);
  return other && other->Target == Target && other->Source == Source && other->Add == Add &&
         other->Return == Return;
}

void TFakeAssign::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Target = aReader.ReadAnsiString();
  Source = aReader.ReadAnsiString();
  Add = aReader.ReadInt64();
  Return = aReader.ReadBoolean();
}

void TFakeAssign::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteAnsiString(Target);
  aWriter.WriteAnsiString(Source);
  aWriter.WriteInt64(Add);
  aWriter.WriteBoolean(Return);
}

std::u16string TFakeAssign::ToString() const
{
  // The conditional covers the whole prefix: Source "Y" and Add 1 print as "RETURN Y + 1" or, with
  // Target "X", as "SET X = Y + 1".
  return (Return ? u"RETURN " : u"SET " + Target + u" = ") + Source + u" + " + platform::IntToStr(Add);
}

// Computes Source plus Add, or just Add when Source is empty. With Y holding 4 and Add 3 the
// result is 7; a null Y gives null rather than 3.
TqvErrorCode TFakeAssign::Execute(TqvSqlContext& aContext, TqvSqlExecResult&)
{
  ++Runs;
  Variant value = Variant(Add);
  if (!Source.empty()) {
    Variant source;
    aContext.GetValue(Source, source);
    value = source.IsNull() ? Variant::Null() : Variant(source.AsInt64() + Add);
  }
  // Logged before the value is stored, so the entry is there even if SetValue throws.
  if (TCallLog* log = FakeNodeLog())
    log->push_back(u"Assign " + (Return ? std::u16string(qvSqlResultVariable) : Target) + u" " +
                   (value.IsNull() ? u"<null>" : value.AsString()));
  if (Return) {
    // The result variable is set before the routine is told to return.
    aContext.SetValue(qvSqlResultVariable, value, nullptr);
    aContext.ReturnFromRoutine();
  } else {
    aContext.SetValue(Target, value, nullptr);
  }
  return 0;
}

TFakeNodeRegistration::TFakeNodeRegistration()
{
  // The fake SELECT is registered under the same class name as the real one, so the real class is
  // looked up and removed first. fRealSelect stays null when none was registered, and the
  // destructor then has nothing to restore.
  fRealSelect = FindSqlNodeClass(u"TqvSqlSELECT");
  if (fRealSelect)
    UnregisterSqlNodeClass(*fRealSelect);
  RegisterSqlNodeClass(TqvSqlSELECT::ClassInfo);
  RegisterSqlNodeClass(TFakeStatement::ClassInfo);
  RegisterSqlNodeClass(TFakeLiteral::ClassInfo);
  RegisterSqlNodeClass(TFakeTableRef::ClassInfo);
  RegisterSqlNodeClass(TFakeValues::ClassInfo);
  RegisterSqlNodeClass(TFakeAssign::ClassInfo);
  RegisterSqlNodeClass(TFakeReturnValue::ClassInfo);
}

TFakeNodeRegistration::~TFakeNodeRegistration()
{
  UnregisterSqlNodeClass(TFakeReturnValue::ClassInfo);
  UnregisterSqlNodeClass(TFakeAssign::ClassInfo);
  UnregisterSqlNodeClass(TFakeValues::ClassInfo);
  UnregisterSqlNodeClass(TFakeTableRef::ClassInfo);
  UnregisterSqlNodeClass(TFakeLiteral::ClassInfo);
  UnregisterSqlNodeClass(TFakeStatement::ClassInfo);
  UnregisterSqlNodeClass(TqvSqlSELECT::ClassInfo);
  // The real class can come back only now that the fake of the same name is out of the registry.
  if (fRealSelect) {
    // An exception leaving a destructor would end the program, so a failed registration is
    // swallowed and the real class then stays unregistered.
    try {
      RegisterSqlNodeClass(*fRealSelect);
    } catch (...) {
    }
  }
}

}  // namespace quill::sqltest
