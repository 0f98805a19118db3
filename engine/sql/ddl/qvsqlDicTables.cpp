#include "engine/sql/ddl/qvsqlDicTables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/ddl/qvsqlDicTablesInternal.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlDicField, TqvSqlFieldProxy)
QV_IMPLEMENT_CLASS(TqvSqlDicTable, TqvSqlTableProxy)

namespace {

constexpr char16_t kEngineTablePart[] = u"$SQL$";

// ---------------------------------------------------------------------------
// The five simple tables

class TqvSqlDicTableMeta : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableMeta)
 public:
  TqvSqlDicTableMeta(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue);

 protected:
  bool FirstRow() override
  {
    fCurrentItem = 0;
    return true;
  }
  bool NextRow() override { return ++fCurrentItem < qvSqlDicTableCount; }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldMeta, TqvSqlDicTableMeta)

class TqvSqlDicTableNull : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableNull)
 public:
  TqvSqlDicTableNull(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue) { aValue = platform::Variant::Null(); }

 protected:
  bool FirstRow() override { return true; }
  bool NextRow() override { return false; }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldNull, TqvSqlDicTableNull)

// A list of named rows (aliases, locales, code pages).
class TqvSqlDicTableList : public TqvSqlDicTable {
  QV_CLASS(TqvSqlDicTableList)
 public:
  using TqvSqlDicTable::TqvSqlDicTable;

 protected:
  bool FirstRow() override
  {
    fCurrentItem = 0;
    return !fNames.empty();
  }
  bool NextRow() override { return ++fCurrentItem < static_cast<int32_t>(fNames.size()); }

  std::vector<std::u16string> fNames;
  std::vector<std::u16string> fValues;
  std::vector<uint32_t> fIds;
};

class TqvSqlDicTableSchemas : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableSchemas)
 public:
  TqvSqlDicTableSchemas(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    aValue = aSelector == 0 ? fNames[size_t(fCurrentItem)] : fValues[size_t(fCurrentItem)];
  }
};
QV_SQL_DIC_FIELD(TqvSqlDicFieldSchema, TqvSqlDicTableSchemas)

class TqvSqlDicTableCollations : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableCollations)
 public:
  TqvSqlDicTableCollations(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    if (aSelector == 0)
      aValue = platform::Variant::FromLongWord(fIds[size_t(fCurrentItem)]);
    else
      aValue = qvDicCut(fNames[size_t(fCurrentItem)]);
  }
};
QV_SQL_DIC_FIELD(TqvsqlDicFieldCollation, TqvSqlDicTableCollations)

class TqvSqlDicTableCodePages : public TqvSqlDicTableList {
  QV_CLASS(TqvSqlDicTableCodePages)
 public:
  TqvSqlDicTableCodePages(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase);
  void Build();
  void RowValue(int32_t aSelector, platform::Variant& aValue)
  {
    if (aSelector == 0)
      aValue = platform::Variant::FromLongWord(fIds[size_t(fCurrentItem)]);
    else
      aValue = fNames[size_t(fCurrentItem)];
  }
};
QV_SQL_DIC_FIELD(TqvsqlDicFieldCodePage, TqvSqlDicTableCodePages)

QV_IMPLEMENT_CLASS(TqvSqlDicTableMeta, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldMeta, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableNull, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldNull, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableList, TqvSqlDicTable)
QV_IMPLEMENT_CLASS(TqvSqlDicTableSchemas, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvSqlDicFieldSchema, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableCollations, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvsqlDicFieldCollation, TqvSqlDicField)
QV_IMPLEMENT_CLASS(TqvSqlDicTableCodePages, TqvSqlDicTableList)
QV_IMPLEMENT_CLASS(TqvsqlDicFieldCodePage, TqvSqlDicField)

TqvSqlDicTableMeta::TqvSqlDicTableMeta(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTable(aOwner, aDatabase, u"#META")
{
}

void TqvSqlDicTableMeta::Build()
{
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_INDEX", qvtWord32, 4, 0);
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_NAME", qvtWideString, 128, 1);
  AddColumn<TqvSqlDicFieldMeta>(u"METATABLE_DESCRIPTION", qvtWideString, 256, 2);
}

void TqvSqlDicTableMeta::RowValue(int32_t aSelector, platform::Variant& aValue)
{
  const TqvSqlDicTableEntry& entry = SqlDicTableEntry(fCurrentItem);
  switch (aSelector) {
    case 0:
      aValue = platform::Variant::FromLongWord(uint32_t(fCurrentItem));
      break;
    case 1:
      aValue = entry.Name;
      break;
    default:
      aValue = entry.Description;
      break;
  }
}

TqvSqlDicTableNull::TqvSqlDicTableNull(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTable(aOwner, aDatabase, u"#DUMMY")
{
}

void TqvSqlDicTableNull::Build()
{
  AddColumn<TqvSqlDicFieldNull>(u"#DUMMY", qvtBoolean, 1, 0);
}

TqvSqlDicTableSchemas::TqvSqlDicTableSchemas(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#SCHEMAS")
{
}

void TqvSqlDicTableSchemas::Build()
{
  AddColumn<TqvSqlDicFieldSchema>(u"SCHEMA_NAME", qvtWideString, 128, 0);
  AddColumn<TqvSqlDicFieldSchema>(u"SCHEMA_PATH", qvtWideString, 260, 1);
  // The session's aliases as "name=path" lines (an alias name holds no
  // "=").
  platform::TStringList aliases;
  TqvAbstractSession* session = GetSqlDatabase()->GetServerDatabase()->GetSession();
  if (!session || session->AliasGetList(aliases) != qvErrNone)
    return;
  for (int i = 0; i < aliases.Count(); ++i) {
    const std::u16string& line = aliases[i];
    const size_t equals = line.find(u'=');
    fNames.push_back(line.substr(0, equals));
    fValues.push_back(equals == std::u16string::npos ? std::u16string() : line.substr(equals + 1));
  }
}

TqvSqlDicTableCollations::TqvSqlDicTableCollations(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#COLLATIONS")
{
}

void TqvSqlDicTableCollations::Build()
{
  AddColumn<TqvsqlDicFieldCollation>(u"COLLATION_ID", qvtWord32, 4, 0);
  AddColumn<TqvsqlDicFieldCollation>(u"COLLATION_NAME", qvtWideString, 128, 1);
  const platform::TStringList& list = qvGetLocaleList();
  for (int i = 0; i < list.Count(); ++i) {
    fNames.push_back(list[i]);
    fIds.push_back(qvListId(list, i));
  }
}

TqvSqlDicTableCodePages::TqvSqlDicTableCodePages(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase)
    : TqvSqlDicTableList(aOwner, aDatabase, u"#CODEPAGES")
{
}

void TqvSqlDicTableCodePages::Build()
{
  AddColumn<TqvsqlDicFieldCodePage>(u"CODEPAGE_ID", qvtWord32, 4, 0);
  AddColumn<TqvsqlDicFieldCodePage>(u"CODEPAGE_NAME", qvtWideString, 128, 1);
  const platform::TStringList& list = qvGetCodePageList();
  for (int i = 0; i < list.Count(); ++i) {
    fNames.push_back(list[i]);
    fIds.push_back(qvListId(list, i));
  }
}

// ---------------------------------------------------------------------------
// The catalogue

const TqvSqlDicTableEntry kCatalogue[qvSqlDicTableCount] = {
    {u"#META", u"This table", u"TqvSqlDicTableMeta", &qvMakeSqlDicTable<TqvSqlDicTableMeta>},
    {u"#TABLES", u"Base tables", u"TqvSqlDicTableTables", &qvCreateSqlDicTableTables},
    {u"#FIELDS", u"Fields", u"TqvSqlDicTableFields", &qvCreateSqlDicTableFields},
    {u"#INDICES", u"Indices", u"TqvSqlDicTableIndices", &qvCreateSqlDicTableIndices},
    {u"#INDEXES", u"Indexes", u"TqvSqlDicTableIndices", &qvCreateSqlDicTableIndexes},
    {u"#INDEXFIELDS", u"Index segments", u"TqvSqlDicTableIndexFields", &qvCreateSqlDicTableIndexFields},
    {u"#FILES", u"Physical files", u"TqvSqlDicTableFiles", &qvCreateSqlDicTableFiles},
    {u"#DUMMY", u"Virtual test table with NULL as only row/column", u"TqvSqlDicTableNull",
     &qvMakeSqlDicTable<TqvSqlDicTableNull>},
    {u"#FUNCTIONS", u"User-defined functions", u"TqvSqlDicTableFunctions", &qvCreateSqlDicTableFunctions},
    {u"#PROCEDURES", u"Stored procedures", u"TqvSqlDicTableProcedures", &qvCreateSqlDicTableProcedures},
    {u"#PROCEDURE_ARGUMENTS", u"Stored procedure arguments", u"TqvSqlDicTableProcedureArgs",
     &qvCreateSqlDicTableProcedureArgs},
    {u"#TRIGGERS", u"Triggers", u"TqvSqlDicTableTriggers", &qvCreateSqlDicTableTriggers},
    {u"#VIEWS", u"Views", u"TqvSqlDicTableViews", &qvCreateSqlDicTableViews},
    {u"#COLLATIONS", u"Supported collations", u"TqvSqlDicTableCollations", &qvMakeSqlDicTable<TqvSqlDicTableCollations>},
    {u"#CODEPAGES", u"Supported code pages", u"TqvSqlDicTableCodePages", &qvMakeSqlDicTable<TqvSqlDicTableCodePages>},
    {u"#CHECK_CONSTRAINTS", u"Check constraints", u"TqvSqlDicTableChecks", &qvCreateSqlDicTableChecks},
    {u"#REFERENCES", u"Referential constraints", u"TqvSqlDicTableReferences", &qvCreateSqlDicTableReferences},
    {u"#FUNCTION_ARGUMENTS", u"Stored function arguments", u"TqvSqlDicTableFunctionArgs",
     &qvCreateSqlDicTableFunctionArgs},
    {u"#SCHEMAS", u"Known database aliases", u"TqvSqlDicTableSchemas", &qvMakeSqlDicTable<TqvSqlDicTableSchemas>},
    {u"#FOREIGNKEY_CONSTRAINTS", u"Foreign Key Constraints", u"TqvSqlDicTableForeignKeys",
     &qvCreateSqlDicTableForeignKeys},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", u"Foreign Key Constraints Referencing Columns",
     u"TqvSqlDicTableForeignKeysReferencingColumns", &qvCreateSqlDicTableForeignKeysReferencingColumns},
    {u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", u"Foreign Key Constraints Referenced Columns",
     u"TqvSqlDicTableForeignKeysReferencedColumns", &qvCreateSqlDicTableForeignKeysReferencedColumns},
    {u"#ASSEMBLIES", u"Known assemblies", u"TqvSqlDicTableAssemblies", &qvCreateSqlDicTableAssemblies},
    {u"#ASSEMBLYFUNCTIONS", u"Functions of an Assembly", u"TqvSqlDicTableAssemblyFunctions",
     &qvCreateSqlDicTableAssemblyFunctions},
};

std::unique_ptr<TqvSqlTableProxy> CreateSystemTable(int32_t aNumber, TqvSqlNode* aOwner,
                                                    TqvSqlDatabaseProxy* aDatabase)
{
  if (aNumber < 0 || aNumber >= qvSqlDicTableCount)
    return nullptr;
  return kCatalogue[aNumber].Create(aOwner, aDatabase);
}

// The column name a factor of the WHERE clause compares: a plain column's,
// or the argument column's of UPPER(column) and LOWER(column); empty for
// anything else.
std::u16string ComparedColumn(TqvSqlSimpleExpression* aSide)
{
  if (!aSide || aSide->GetTermCount() == 0 || aSide->GetTerm(0)->GetFactorCount() == 0)
    return {};
  auto* column = platform::As<TqvSqlFacColumn>(aSide->GetTerm(0)->GetFactor(0));
  TqvSqlFieldRef* ref = column ? column->GetFieldRef() : nullptr;
  if (!ref)
    return {};
  if (!ref->IsCall())
    return ref->GetFieldName();
  const std::u16string function = ref->GetFieldName();
  if (!platform::SameText(function, u"UPPER") && !platform::SameText(function, u"LOWER"))
    return {};
  if (ref->GetArgumentCount() < 1)
    return {};
  TqvSqlSimpleExpression* argument = ref->GetArgument(0);
  if (!argument || argument->GetTermCount() == 0 || argument->GetTerm(0)->GetFactorCount() == 0)
    return {};
  auto* inner = platform::As<TqvSqlFacColumn>(argument->GetTerm(0)->GetFactor(0));
  TqvSqlFieldRef* innerRef = inner ? inner->GetFieldRef() : nullptr;
  return innerRef ? innerRef->GetFieldName() : std::u16string();
}

}  // namespace

const TqvSqlDicTableEntry& SqlDicTableEntry(int32_t aNumber)
{
  platform::Assert(aNumber >= 0 && aNumber < qvSqlDicTableCount);
  return kCatalogue[aNumber];
}

void qvsqlDicTablesInitialize()
{
  SetSqlSystemTableFactory(&CreateSystemTable);
}

// ---------------------------------------------------------------------------
// Text helpers

std::u16string qvDicCut(std::u16string_view aText)
{
  return std::u16string(aText.substr(0, 128));
}

std::u16string qvDicSqlTypeName(TqvFieldType aType, int32_t aDecimals)
{
  const bool varying =
      aDecimals == 0 && (aType == qvtShortString || aType == qvtNullString || aType == qvtWideString);
  return std::u16string(qvFieldTypeToSqlName(aType, varying));
}

std::u16string FloatToSqlText(double aValue)
{
  // 15 significant digits in exponent form, then the zeros before the
  // exponent, its "+" and a bare "." dropped.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14E", aValue);
  std::string text(buffer);
  const size_t e = text.find('E');
  if (e == std::string::npos)
    return platform::Utf8ToUtf16(text);
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  while (!mantissa.empty() && mantissa.back() == '0')
    mantissa.pop_back();
  if (!mantissa.empty() && mantissa.back() == '.')
    mantissa.pop_back();
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // The shortest exponent: no leading zeros.
  while (exponent.size() > 1 && exponent[0] == '0')
    exponent.erase(0, 1);
  return platform::Utf8ToUtf16(mantissa + "E" + (negative ? "-" : "") + exponent);
}

// ---------------------------------------------------------------------------
// TqvSqlDicField

TqvSqlDicField::TqvSqlDicField(TqvSqlDicTable* aOwner, int32_t aIndex, std::u16string_view aName, TqvFieldType aType,
                               int32_t aSize, int32_t aSelector)
    : TqvSqlFieldProxy(aOwner, aIndex, aType, aSize), fName(aName), fSelector(aSelector)
{
}

TqvSqlDicTable* TqvSqlDicField::GetDicTable() const noexcept
{
  return static_cast<TqvSqlDicTable*>(GetOwner());
}

bool TqvSqlDicField::IsNull() const
{
  platform::Variant value;
  GetValue(value);
  return value.IsNull() || value.IsEmpty();
}

void TqvSqlDicField::GetValue(const TqvSqlGroupKey* aGroupKey, bool aUseType, platform::Variant& aValue,
                              TqvFieldType aType) const
{
  TqvSqlDicTable* table = GetDicTable();
  if (table->IsMaterialized()) {
    TqvSqlFieldProxy* field = table->GetBackingTable()->FieldByName(fName);
    platform::Assert(field != nullptr);
    field->GetValue(aGroupKey, aUseType, aValue, aType);
    return;
  }
  GetRowValue(aValue);
}

void TqvSqlDicField::GetRowValue(platform::Variant& aValue) const
{
  aValue = platform::Variant::Null();
}

void TqvSqlDicField::SetValue(const platform::Variant& aValue, uint32_t aFlags)
{
  throw EqvInternalSQLException(u"The value of column %s.%s cannot be modified in this context",
                                {GetOwner()->GetTableName(), fName});
}

// ---------------------------------------------------------------------------
// TqvSqlDicTable: life cycle

TqvSqlDicTable::TqvSqlDicTable(TqvSqlNode* aOwner, TqvSqlDatabaseProxy* aDatabase, std::u16string_view aName)
    : TqvSqlTableProxy(aOwner, aDatabase, aName), fSqlDatabase(aDatabase)
{
  platform::Assert(aOwner != nullptr);
  SetSystemTable(true);
  fSqlDatabase->BeginDictionaryCache();
  FillTableList();
}

TqvSqlDicTable::~TqvSqlDicTable()
{
  if (fBackingTable) {
    fBackingTable->SetOwner(nullptr);
    fBackingTable.reset();
  }
  if (!fSqlDatabase->IsClosed())
    fSqlDatabase->EndDictionaryCache();
}

void TqvSqlDicTable::FillTableList()
{
  platform::TStringList list;
  if (TqvErrorCode code = fSqlDatabase->GetServerDatabase()->InternalTableGetList(list); code != qvErrNone)
    throw EqvSqlDatabaseProxyException(code);
  fAllTables.clear();
  for (int i = 0; i < list.Count(); ++i)
    if (list[i].find(kEngineTablePart) == std::u16string::npos)
      fAllTables.push_back(list[i]);
  std::sort(fAllTables.begin(), fAllTables.end(),
            [](const std::u16string& a, const std::u16string& b) { return platform::CompareText(a, b) < 0; });
  fTables.clear();
  for (size_t i = 0; i < fAllTables.size(); ++i)
    fTables.push_back({fAllTables[i], static_cast<int32_t>(i)});
}

std::vector<std::u16string> TqvSqlDicTable::GetTables() const
{
  std::vector<std::u16string> names;
  for (const TTableEntry& entry : fTables)
    names.push_back(entry.Name);
  return names;
}

int32_t TqvSqlDicTable::GetTableNumber() const
{
  return fTables[size_t(fCurrentTable)].Number;
}

TqvDataDictionary* TqvSqlDicTable::GetCurrentDictionary()
{
  if (fCurrentTable < 0 || fCurrentTable >= TableCount())
    return nullptr;
  if (fCachedPosition != fCurrentTable || !fCachedDictionary) {
    fCachedDictionary = fSqlDatabase->GetCachedDictionary(CurrentTableName());
    fCachedPosition = fCurrentTable;
  }
  return fCachedDictionary;
}

std::u16string TqvSqlDicTable::AliasName() const
{
  return fSqlDatabase->GetServerDatabase()->GetName();
}

// ---------------------------------------------------------------------------
// The name filter

void TqvSqlDicTable::SetTableNameFilter(std::u16string_view aValue)
{
  if (platform::SameText(aValue, fTableNameFilter))
    return;
  fTableNameFilter = aValue;
  ++fTableNameFilterCount;
}

void TqvSqlDicTable::ApplySelectFilter(TqvSqlNode* aSelect)
{
  auto* select = dynamic_cast<IqvSqlSelect*>(aSelect);
  auto* condition = select ? platform::As<TqvSqlCondExp>(select->GetWhereCondition()) : nullptr;
  if (!condition || condition->GetTermCount() != 1)
    return;
  TqvSqlContext context(nullptr, platform::Now());
  TqvSqlCondTerm* term = condition->GetTerm(0);
  for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
    auto* comparison = platform::As<TqvSqlCPSimple>(term->GetFactor(i)->GetPredicate());
    if (!comparison || comparison->GetOperator() != qvRelOpEqual || !comparison->GetLeft() ||
        !comparison->GetRight())
      continue;
    TqvSqlSimpleExpression* columnSide = nullptr;
    TqvSqlSimpleExpression* constantSide = nullptr;
    if (comparison->GetLeft()->IsConstant(context)) {
      columnSide = comparison->GetRight();
      constantSide = comparison->GetLeft();
    }
    if (comparison->GetRight()->IsConstant(context)) {
      columnSide = comparison->GetLeft();
      constantSide = comparison->GetRight();
    }
    if (!columnSide)
      continue;
    if (platform::UpperCase(ComparedColumn(columnSide)) != u"TABLE_NAME")
      continue;
    platform::Variant value;
    constantSide->GetValue(context, value);
    SetTableNameFilter(value.IsNull() || value.IsEmpty() ? std::u16string() : value.AsString());
  }
}

void TqvSqlDicTable::ApplyNameFilter()
{
  fTables.clear();
  if (fTableNameFilterCount != 1 || fTableNameFilter.find(u'%') != std::u16string::npos) {
    for (size_t i = 0; i < fAllTables.size(); ++i)
      fTables.push_back({fAllTables[i], static_cast<int32_t>(i)});
    return;
  }
  for (size_t i = 0; i < fAllTables.size(); ++i)
    if (platform::SameText(fAllTables[i], fTableNameFilter)) {
      fTables.push_back({fAllTables[i], static_cast<int32_t>(i)});
      return;
    }
}

// ---------------------------------------------------------------------------
// Rows

bool TqvSqlDicTable::First()
{
  fNullRow = false;
  if (fMaterialized) {
    const bool found = Backing().First();
    fEof = !found;
    return found;
  }
  fRowNumber = 0;
  fCachedPosition = -1;
  // A failing move leaves no current row.
  fEof = true;
  const bool found = FirstRow();
  fEof = !found;
  return found;
}

bool TqvSqlDicTable::Next()
{
  fNullRow = false;
  if (fMaterialized) {
    const bool found = Backing().Next();
    fEof = !found;
    return found;
  }
  if (fEof)
    return false;
  fEof = true;
  const bool found = NextRow();
  if (found)
    ++fRowNumber;
  fEof = !found;
  return found;
}

void TqvSqlDicTable::ClearRecord()
{
  if (fMaterialized)
    Backing().ClearRecord();
  fNullRow = true;
}

TqvSqlRefNr TqvSqlDicTable::GetRefNr() const
{
  return fMaterialized ? Backing().GetRefNr() : fRowNumber;
}

TqvErrorCode TqvSqlDicTable::GetRecordByID(int32_t aLockKind, TqvSqlRefNr aRefNr)
{
  throw EqvInternalSQLException(u"GetRecordByID is not supported on virtual meta-tables");
}

int32_t TqvSqlDicTable::GetRecordCount()
{
  if (fMaterialized)
    return Backing().GetRecordCount();
  int32_t count = 0;
  for (bool found = First(); found; found = Next())
    ++count;
  return count;
}

void TqvSqlDicTable::FindMatching(bool aBackwards, bool aReadRecords, const TqvSqlRecordTest& aTest)
{
  if (aBackwards)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  if (fTableNameFilter.empty()) {
    CreateBackingTable();
    if (fBackingTable && !fMaterialized)
      Materialize();
  }
  // Once materialized, every scan reads the copy: the columns read it too.
  if (fMaterialized) {
    Backing().FindMatching(aBackwards, aReadRecords, aTest);
    return;
  }
  ApplyNameFilter();
  for (bool found = First(); found; found = Next())
    if (!aTest())
      break;
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlDicTable::CreateSortTable(TqvSqlNode* aOwner)
{
  CreateBackingTable();
  if (!fBackingTable)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  Materialize();
  return Backing().CreateSortTableProxy(aOwner);
}

void TqvSqlDicTable::MaterializeRows()
{
  CreateBackingTable();
  if (fBackingTable && !fMaterialized) {
    ApplyNameFilter();
    Materialize();
  }
}

void TqvSqlDicTable::CreateBackingTable()
{
  if (fBackingTable || !fCanMaterialize)
    return;
  std::unique_ptr<TqvSqlFieldDefList> defs = GetFieldDefs();
  fBackingTable = fSqlDatabase->CreateTempTable(GetOwner(), *defs);
}

void TqvSqlDicTable::Materialize()
{
  if (!fBackingTable || fMaterialized)
    return;
  fSqlDatabase->StartTransactionWith(std::vector<TqvSqlTableProxy*>{}, false, true);
  try {
    {
      TqvSqlRecordCopier copier(true);
      for (int32_t i = 0; i < GetFieldCount(); ++i)
        copier.AddField(GetField(i), fBackingTable->GetField(i));
      for (bool found = First(); found; found = Next()) {
        fBackingTable->InitRecord();
        copier.CopyRecord();
        fBackingTable->InsertRecord(false);
      }
    }
    fSqlDatabase->Commit();
  } catch (...) {
    try {
      fSqlDatabase->Rollback();
    } catch (...) {
      // The exception that brought us here is the one to report.
    }
    throw;
  }
  fMaterialized = true;
  fEof = true;
}

// ---------------------------------------------------------------------------
// Indices and ranges: the backing table's

TqvSqlTableProxy& TqvSqlDicTable::Backing() const
{
  platform::Assert(fBackingTable != nullptr);
  return *fBackingTable;
}

int32_t TqvSqlDicTable::GetIndexCount() const
{
  return fBackingTable ? fBackingTable->GetIndexCount() : 0;
}

TqvServerBaseCursor* TqvSqlDicTable::GetCursor() const
{
  return fBackingTable ? fBackingTable->GetCursor() : nullptr;
}

void TqvSqlDicTable::AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumns,
                              int32_t aDupMode, bool aPrimary, bool aIgnoreCase)
{
  Backing().AddIndex(aName, aColumns, aDupMode, aPrimary, aIgnoreCase);
}

int32_t TqvSqlDicTable::IndexOf(std::u16string_view aName) const
{
  return Backing().IndexOf(aName);
}

bool TqvSqlDicTable::GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                                  std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const
{
  return Backing().GetIndexInfo(aName, aDuplicatesMode, aDescription, aSegments, aFiltered);
}

int32_t TqvSqlDicTable::GetKeyFieldCount() const
{
  return Backing().GetKeyFieldCount();
}

int32_t TqvSqlDicTable::FindIndexesForField(TqvSqlFieldProxy* aField, bool aIgnoreCase, bool aNullsWanted,
                                            bool aSkipCaseSensitiveLocale, std::vector<std::u16string>& aNames) const
{
  aNames.clear();
  if (!fBackingTable)
    return 0;
  TqvSqlFieldProxy* field = fBackingTable->FieldByName(aField->GetName());
  return field ? fBackingTable->FindIndexesForField(field, aIgnoreCase, aNullsWanted, aSkipCaseSensitiveLocale,
                                                    aNames)
               : 0;
}

void TqvSqlDicTable::SetActiveIndex(std::u16string_view aName)
{
  if (fBackingTable)
    fBackingTable->SetActiveIndex(aName);
}

void TqvSqlDicTable::SetRange(const std::vector<platform::Variant>& aLow, const std::vector<platform::Variant>& aHigh,
                              int32_t aLowCount, int32_t aHighCount, bool aLowInclusive, bool aHighInclusive,
                              int32_t aPartialLength)
{
  Backing().SetRange(aLow, aHigh, aLowCount, aHighCount, aLowInclusive, aHighInclusive, aPartialLength);
}

void TqvSqlDicTable::CancelRange()
{
  if (fBackingTable)
    fBackingTable->CancelRange();
}

bool TqvSqlDicTable::HasIndex(std::u16string_view aName) const
{
  return fBackingTable && fBackingTable->HasIndex(aName);
}

std::u16string TqvSqlDicTable::GetIndexName(int32_t aIndex) const
{
  return Backing().GetIndexName(aIndex);
}

void TqvSqlDicTable::SetCursorEvent(std::function<void()> aHandler, TqvSqlNode* aStatement)
{
  if (fBackingTable)
    fBackingTable->SetCursorEvent(std::move(aHandler), aStatement);
}

}  // namespace quill
