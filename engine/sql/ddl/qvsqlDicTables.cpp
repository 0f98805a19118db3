/*
 * Presents information about a database as read-only tables whose rows are computed while they are
 * scanned. A table starts from the sorted list of the database's table names, and First and Next
 * step through the rows that FirstRow and NextRow produce. An equality on TABLE_NAME in the query
 * can narrow the list before a scan. For a scan without such a filter, or for sorting, the rows
 * are copied once into a temporary backing table; from then on moves, counts and field values come
 * from the copy. Index and range calls are passed to that table.
 */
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
  // For a call the field name holds the function's name. UPPER(TABLE_NAME) therefore passes the
  // test below, and the name returned is that of its argument, TABLE_NAME.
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

// ---------------------------------------------------------------------------
// Text helpers

std::u16string qvDicCut(std::u16string_view aText)
{
  // The limit counts UTF-16 units; a shorter text, also an empty one, comes back whole.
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
  // For example, 1234.5 prints as "1.23450000000000E+03" and ends as "1.2345E3"; 0.05 prints as
  // "5.00000000000000E-02" and ends as "5E-2"; 0 ends as "0E0", since the stripping of zeros stops
  // at the point.
  std::snprintf(buffer, sizeof buffer, "%.14E", aValue);
  std::string text(buffer);
  const size_t e = text.find('E');
  // Infinity and NaN print without an "E" and are returned as printed.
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
  // The constructor accepts only a TqvSqlDicTable as owner, which is what the static cast relies
  // on.
  return static_cast<TqvSqlDicTable*>(GetOwner());
}

bool TqvSqlDicField::IsNull() const
{
  // Going through GetValue makes the answer follow the same source as the value, be it the copy or
  // the computed row.
  platform::Variant value;
  GetValue(value);
  return value.IsNull() || value.IsEmpty();
}

void TqvSqlDicField::GetValue(const TqvSqlGroupKey* aGroupKey, bool aUseType, platform::Variant& aValue,
                              TqvFieldType aType) const
{
  TqvSqlDicTable* table = GetDicTable();
  // The copy's field is found by name and read at the row to which First or Next moved the backing
  // table. Before there is a copy, the group key and the requested type play no part.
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
  // Paired with EndDictionaryCache in the destructor; GetCurrentDictionary takes its dictionaries
  // from this cache.
  fSqlDatabase->BeginDictionaryCache();
  FillTableList();
}

TqvSqlDicTable::~TqvSqlDicTable()
{
  if (fBackingTable) {
    // The backing table was made under this table's owner, so it is detached from that node before
    // it is destroyed.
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
  // The number is the position in the full sorted list and stays with the name when a filter
  // narrows fTables. Tables "orders" and "Customers" become Customers 0 and orders 1, as
  // CompareText ignores case.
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
  // Needs a current table: fCurrentTable must be an index into fTables.
  return fTables[size_t(fCurrentTable)].Number;
}

TqvDataDictionary* TqvSqlDicTable::GetCurrentDictionary()
{
  if (fCurrentTable < 0 || fCurrentTable >= TableCount())
    return nullptr;
  // The dictionary is looked up again only when the position changes. First resets fCachedPosition
  // to -1 because ApplyNameFilter may have rebuilt fTables: position 0 may have meant Customers
  // before and orders now.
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
  // The count is of changes, not of calls. Repeating a name, in whatever case, leaves it at 1; a
  // second, different name makes it 2, and ApplyNameFilter then no longer narrows the list.
  if (platform::SameText(aValue, fTableNameFilter))
    return;
  fTableNameFilter = aValue;
  ++fTableNameFilterCount;
}

void TqvSqlDicTable::ApplySelectFilter(TqvSqlNode* aSelect)
{
  auto* select = dynamic_cast<IqvSqlSelect*>(aSelect);
  auto* condition = select ? platform::As<TqvSqlCondExp>(select->GetWhereCondition()) : nullptr;
  // Several terms are alternatives joined by OR, and a row could match through one that does not
  // limit the name, so only a single term can narrow the list.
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
    // Either order is understood: in 'orders' = TABLE_NAME the left side is the constant. When
    // both sides are constant, the right one is taken as such and the left must still name
    // TABLE_NAME to count.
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
    // A NULL constant becomes the empty text, which by itself narrows nothing.
    SetTableNameFilter(value.IsNull() || value.IsEmpty() ? std::u16string() : value.AsString());
  }
}

void TqvSqlDicTable::ApplyNameFilter()
{
  // The list is rebuilt from fAllTables, so an earlier narrowing is undone. No filter, two
  // different names or a "%" in the name give the full list.
  fTables.clear();
  if (fTableNameFilterCount != 1 || fTableNameFilter.find(u'%') != std::u16string::npos) {
    for (size_t i = 0; i < fAllTables.size(); ++i)
      fTables.push_back({fAllTables[i], static_cast<int32_t>(i)});
    return;
  }
  // With Customers 0 and orders 1, the filter ORDERS leaves one entry, orders with number 1. A
  // name that matches nothing leaves fTables empty.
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
  // Computed rows are numbered from 0, and Next adds one for each row it finds; GetRefNr reports
  // this number.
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
  // A computed row's number is only its place in the current scan. The call is refused even when a
  // copy exists.
  throw EqvInternalSQLException(u"GetRecordByID is not supported on virtual meta-tables");
}

int32_t TqvSqlDicTable::GetRecordCount()
{
  if (fMaterialized)
    return Backing().GetRecordCount();
  // Without a copy the rows are counted by a full scan, which moves the table: the caller's
  // current row is lost.
  int32_t count = 0;
  for (bool found = First(); found; found = Next())
    ++count;
  return count;
}

void TqvSqlDicTable::FindMatching(bool aBackwards, bool aReadRecords, const TqvSqlRecordTest& aTest)
{
  if (aBackwards)
    throw EqvSqlTableProxyException(qvErrNotSupported);
  // An unfiltered scan is served from a copy, made when first needed. With a filter the rows are
  // computed directly, unless an earlier call already made the copy. If CreateBackingTable leaves
  // no table, the unfiltered scan is computed as well.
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
  // A false answer from aTest ends the scan and leaves the tested row current.
  for (bool found = First(); found; found = Next())
    if (!aTest())
      break;
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlDicTable::CreateSortTable(TqvSqlNode* aOwner)
{
  // Sorting works on stored rows, so a table that cannot be copied refuses it.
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
    // The filter must come before the copy: once the rows are copied Materialize does nothing
    // more, and a later filter does not alter them.
    ApplyNameFilter();
    Materialize();
  }
}

void TqvSqlDicTable::CreateBackingTable()
{
  if (fBackingTable || !fCanMaterialize)
    return;
  // The columns are built from this table's own field definitions. Materialize pairs them by index
  // and TqvSqlDicField::GetValue finds them by name, so order and names must both agree.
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
      // fMaterialized is still false during this loop, which keeps First, Next and the fields on
      // computed rows; set earlier, it would make them read the table being filled.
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
  // Set only after the commit, so after a failed copy the table goes on computing its rows. No row
  // is current now: callers must start with First.
  fMaterialized = true;
  fEof = true;
}

// ---------------------------------------------------------------------------
// Indices and ranges: the backing table's

TqvSqlTableProxy& TqvSqlDicTable::Backing() const
{
  // CreateBackingTable must have run before a call that comes through here; the rows need not be
  // copied yet.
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
  // Cleared first, so the early return also hands back an empty list. The field is then translated
  // by name, because the indexes belong to the backing table and its own field objects.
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
  // Ignored without a backing table, where there is no index to choose; SetRange and AddIndex
  // assert that there is one.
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
  // Without a backing table the handler is not kept, so it takes effect only when set after that
  // table is created.
  if (fBackingTable)
    fBackingTable->SetCursorEvent(std::move(aHandler), aStatement);
}

}  // namespace quill
