// The order and the cut of a SELECT's result, and the steps every build of
// it shares: the slot of the table kept from the last run, the FROM items
// made ready for reading, ORDER BY (the result field an ORDER BY column
// names, the hidden columns it adds, the "OrderByIndex" key), TOP and the
// SYSTEM_ROW# numbers. The row build (qvsqlSelectExec.cpp) and the grouped
// and aggregate builds (qvsqlSelectGroup.cpp) call down to it; it calls
// neither.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

using platform::Variant;

// Gives null when the column's node is of another class; the alias lookup in ResolveOrderColumn
// tests for that before it asks for the field.
TqvSqlSimpleExpression* OrderColumnExpression(const TqvColumn& aColumn)
{
  return dynamic_cast<TqvSqlSimpleExpression*>(aColumn.GetNode());
}

// The part of a name after its first dot (the whole name without one).
std::u16string_view AfterFirstDot(std::u16string_view aName)
{
  // Only the first dot counts: "a.b.c" gives "b.c", and "b" comes back whole.
  const size_t dot = aName.find(u'.');
  return dot == std::u16string_view::npos ? aName : aName.substr(dot + 1);
}

// The types whose key field carries a case option and a locale; OrderByKeyFiller gives every other
// type a plain key field.
bool IsOrderTextKeyType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// The locale of an ORDER BY key over a text column: the item's LOCALE,
// else the column's own locale (its id and options), else the result
// table's, else the database's default; the options the item gives are
// added to whichever was chosen.
void SetOrderLocale(TqvLocaleDescriptor* aLocale, TqvSqlOrderItem& aItem, int32_t aItemLocale,
                    TqvFieldDescriptor& aField, int32_t aDatabaseLocale)
{
  // An explicit LOCALE replaces the column's locale as a whole: the flags start again from 0, so
  // none of the column's own options carry over.
  if (aItemLocale != 0) {
    aLocale->SetLocale(uint32_t(aItemLocale));
    aLocale->SetCompareFlags(0);
  } else if (TqvLocaleDescriptor* inherited = aField.GetLocaleDescriptor()) {
    // The field's own descriptor, else the one of its table.
    aLocale->SetLocale(inherited->GetLocale());
    aLocale->SetCompareFlags(inherited->GetCompareFlags());
  } else {
    aLocale->SetLocale(uint32_t(aDatabaseLocale));
    aLocale->SetCompareFlags(0);
  }
  // The options are only ever added to the flags chosen above. An item can't switch off one the
  // column brings: inherited 0x2 with fIgnoreWidth gives 0x20002.
  if (const TqvSqlCompareFlags* options = aItem.GetCompareFlags()) {
    uint32_t flags = aLocale->GetCompareFlags();
    if (options->fIgnoreNonSpace)
      flags |= 0x2;
    if (options->fIgnoreSymbols)
      flags |= 0x4;
    if (options->fUseStringSort)
      flags |= 0x1000;
    if (options->fIgnoreKanaType)
      flags |= 0x10000;
    if (options->fIgnoreWidth)
      flags |= 0x20000;
    aLocale->SetCompareFlags(flags);
  }
}

TqvSqlTableProxy* AsOrderTableProxy(IqvSqlTableProxy* aProxy)
{
  return dynamic_cast<TqvSqlTableProxy*>(aProxy);
}

}  // namespace

// ---------------------------------------------------------------------------
// What every build shares

TqvSqlKeptTempTable* TqvSqlSELECT::TakeKeptResultSlot()
{
  // The request serves one call: it is cleared here, so a second call gets null until fKeepResult
  // is set again. The slot itself is made on first use and stays owned by the query; the caller
  // only borrows the pointer.
  if (!fKeepResult)
    return nullptr;
  fKeepResult = false;
  if (!fKeptResult)
    fKeptResult = std::make_unique<TqvSqlKeptTempTable>();
  return fKeptResult.get();
}

void TqvSqlSELECT::PrepareTablesForReading(TqvSqlContext& aContext)
{
  if (fTablesPrepared)
    return;
  // Every item is checked before the first one is refreshed, so a table that can't be opened
  // raises while all the items are still untouched.
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
    if (!fInternalTables->GetItem(i)->GetTable())
      RaiseCannotOpenTable(fInternalTables->GetItem(i)->GetName());
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
    fInternalTables->GetItem(i)->RefreshForReading(aContext);
  // Set only after both loops have finished: an exception in either leaves the flag false, and the
  // next call starts from the beginning.
  fTablesPrepared = true;
}

// ---------------------------------------------------------------------------
// ORDER BY

int32_t TqvSqlSELECT::ResolveOrderColumn(std::u16string_view aTable, std::u16string_view aColumn, bool aFallback)
{
  // Tries the closest match first and returns at the first hit: the full text as a column name,
  // then the field references, then looser comparisons of names. The answer is an index into the
  // column list, which the key filler uses as the result's field number, so both must keep the
  // same order; -1 means not found.
  TqvColumnList& columns = GetColumnList();
  const std::u16string text = aTable.empty() ? std::u16string(aColumn) : std::u16string(aTable) + u"." +
                                                                             std::u16string(aColumn);
  if (int32_t index = columns.IndexOfName(text); index >= 0)
    return index;
  const std::u16string upperColumn = u"." + platform::UpperCase(aColumn);
  if (!aTable.empty()) {
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (TqvSqlFieldRef* ref = columns.GetColumn(i).GetFieldRef();
          ref && SqlNamesEqual(ref->GetTableName(), aTable) && SqlNamesEqual(ref->GetFieldName(), aColumn))
        return i;
    // Through the alias: the aliased table's name and the column.
    if (int32_t alias = FindAlias(aTable); alias >= 0) {
      // For "SELECT orders.id FROM orders AS o ORDER BY o.id": the alias o leads to its table,
      // whose real name "orders" is then compared with the table name written in the select list.
      IqvSqlTableProxy* table = fInternalTables->GetItem(alias)->GetTable();
      for (int32_t i = 0; i < columns.GetCount() && table; ++i)
        if (TqvSqlFieldRef* ref = columns.GetColumn(i).GetFieldRef();
            ref && SqlNamesEqual(ref->GetTableName(), table->GetTableName()) &&
            SqlNamesEqual(ref->GetFieldName(), aColumn))
          return i;
    }
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (platform::UpperCase(columns.GetColumn(i).GetName()).find(upperColumn) != std::u16string::npos)
        return i;
    // A plain column of the table selected under its own name.
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      TqvSqlFieldRef* ref = columns.GetColumn(i).GetFieldRef();
      // The select list named this column without a table, so the name alone can't tell which FROM
      // item it belongs to.
      if (ref && SqlNamesEqual(ref->GetFieldName(), aColumn) && ref->GetTableName().empty() &&
          SqlNamesEqual(columns.GetColumn(i).GetName(), aColumn)) {
        int32_t owner = FindAlias(aTable);
        TqvSqlSimpleExpression* expression = OrderColumnExpression(columns.GetColumn(i));
        IqvSqlFieldProxy* field = nullptr;
        // The field the expression resolves to must belong to the very table proxy behind the
        // alias; otherwise a column of the same name from another table would be taken.
        if (owner >= 0 && expression && expression->GetField(nullptr, field) && field &&
            field->GetTableProxy() == fInternalTables->GetItem(owner)->GetTable())
          return i;
      }
    }
  } else {
    // An unqualified name is compared here only with column names that hold a dot. The search runs
    // on after a hit to detect a second one: with "a.id" and "b.id" selected, ORDER BY id raises.
    int32_t found = -1;
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (SqlNamesEqual(AfterFirstDot(columns.GetColumn(i).GetName()), aColumn) &&
          columns.GetColumn(i).GetName().find(u'.') != std::u16string::npos) {
        if (found >= 0)
          throw EqvInternalSQLException(u"Ambiguous unqualified column reference: \"%s\"", {text});
        found = i;
      }
    if (found >= 0)
      return found;
  }
  // The last resort drops the table name. AddHiddenOrderColumns asks without it, so that a column
  // of the same name from another table doesn't stop it from adding the right one.
  if (aFallback && !aTable.empty())
    return columns.IndexOfName(aColumn);
  return -1;
}

void TqvSqlSELECT::AddHiddenOrderColumns(TqvSqlContext& aContext)
{
  if (!fOrderBy)
    return;
  // Hidden columns of an earlier build go first.
  TqvColumnList& columns = GetColumnList();
  for (int32_t i = 0; i < fOrderBy->GetCount(); ++i) {
    TqvSqlOrderItem* item = fOrderBy->GetOrderItem(i);
    // An item without a column orders by position and needs no hidden column; OrderByKeyFiller
    // checks its number.
    TqvSqlOrderColumn* column = item ? item->GetColumn() : nullptr;
    if (!column)
      continue;
    const std::u16string table = column->GetTableName();
    const std::u16string name = column->GetColumnName();
    if (ResolveOrderColumn(table, name, false) >= 0)
      continue;
    // Put together just as ResolveOrderColumn puts together its text, so the key filler's later
    // lookup finds the hidden column by its name.
    const std::u16string hiddenName = table.empty() ? name : table + u"." + name;
    if (columns.ContainsName(hiddenName))
      continue;
    // A distinct row may stand for several source rows with different order values: selecting a
    // from (1,5) and (1,9) leaves one row and no single b to sort it by.
    if (fDistinct)
      throw EqvInternalSQLException(
          u"For DISTINCT queries, ORDER BY can list only items present in the selection list");
    IqvSqlFieldProxy* field = ResolveColumn(&aContext, false, table, name, column->GetPositionText(), this, 0,
                                            nullptr, false);
    if (!field)
      RaiseUnknownColumn(hiddenName);
    TqvSqlSimpleExpression* expression = CreateColumnExpression(this, table, field, name);
    columns.AddOwnedColumn(hiddenName, expression).SetHidden(true);
  }
}

std::function<std::unique_ptr<TqvIndexDescriptor>(TqvSqlContext*, TqvFieldsDescriptor*, bool, bool)>
TqvSqlSELECT::OrderByIndexBuilder(TqvSqlTableProxy& aResult)
{
  // The columns are resolved now and not when the table calls the builder, so a bad ORDER BY
  // raises here. The filler is captured by value.
  auto fill = OrderByKeyFiller(aResult.GetFieldCount());
  return [fill](TqvSqlContext*, TqvFieldsDescriptor* aFields, bool, bool) -> std::unique_ptr<TqvIndexDescriptor> {
    std::unique_ptr<TqvIndexDescriptor> index(
        TqvIndexDescriptor::CreateNumbered(0, kSqlOrderByIndex, 0, &TqvCompKeyDescriptor::ClassInfo));
    // The cast relies on the key class passed to CreateNumbered just above; the two must change
    // together.
    fill(static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor()), aFields);
    return index;
  };
}

std::function<void(TqvCompKeyDescriptor*, TqvFieldsDescriptor*)> TqvSqlSELECT::OrderByKeyFiller(
    int32_t aFieldCount, std::u16string* aSignature)
{
  // Field numbers and options of the key, resolved before the filler runs
  // (a refusal then leaves the result untouched).
  struct TKeyItem {
    int32_t Field;
    TqvSqlOrderItem* Item;
    // The item's LOCALE (or the locale its collation name names); 0 for none.
    int32_t Locale;
  };
  // Kept in ORDER BY order, which becomes the order of the key's fields. The entries point at the
  // query's own order items, so the returned filler must not be used after those are gone.
  std::vector<TKeyItem> keys;
  const int32_t fieldCount = aFieldCount;
  for (int32_t i = 0; i < fOrderBy->GetCount(); ++i) {
    TqvSqlOrderItem* item = fOrderBy->GetOrderItem(i);
    int32_t field = -1;
    if (!item->GetColumn()) {
      const int32_t position = item->GetPosition();
      // Positions count from 1: with three fields, 3 becomes field 2, while 0 and 4 raise.
      if (position < 1 || position > fieldCount)
        throw EqvInternalSQLException(u"Column index in ORDER BY out of range: " + platform::IntToStr(position));
      field = position - 1;
    } else {
      TqvSqlOrderColumn* column = item->GetColumn();
      field = ResolveOrderColumn(column->GetTableName(), column->GetColumnName(), true);
      if (field < 0 && column->GetTableName().empty())
        RaiseUnknownColumn(column->GetColumnName());
      // Also refuses an index that lies in the column list but beyond the fields of the result.
      if (field < 0 || field >= fieldCount)
        throw EqvInternalSQLException(u"Can't resolve order column '" + column->GetQualifiedText() + u"' at " +
                                      column->GetPositionText());
    }
    keys.push_back({field, item, item->GetLocale()});
  }
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  const int32_t databaseLocale = database ? database->GetLocaleId() : 0;
  if (aSignature) {
    aSignature->clear();
    // Each value takes four units, lowest 16 bits first, so neighbouring values can't run
    // together. Two order items give 1 + 2 * 5 = 11 values, or 44 units.
    const auto append = [aSignature](int64_t aValue) {
      for (int shift = 0; shift < 64; shift += 16)
        aSignature->push_back(char16_t(uint16_t(uint64_t(aValue) >> shift)));
    };
    append(databaseLocale);
    for (const TKeyItem& k : keys) {
      append(k.Field);
      append(k.Locale);
      append(k.Item->GetIgnoreCase() ? 1 : 0);
      append(k.Item->GetDescending() ? 1 : 0);
      append(k.Item->GetNullPlacement());
    }
  }
  return [keys, databaseLocale](TqvCompKeyDescriptor* aKey, TqvFieldsDescriptor* aFields) {
    for (const TKeyItem& k : keys) {
      TqvKeyFieldDescriptor* keyField = nullptr;
      TqvFieldDescriptor* field = aFields->GetField(k.Field);
      // The type is read from the fields handed to the filler, so it is the result's column that
      // decides and not the selected expression.
      if (IsOrderTextKeyType(field->GetType())) {
        keyField = aKey->AddKeyField(k.Field, &TqvExtTextKeyFieldDescriptor::ClassInfo);
        static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(k.Item->GetIgnoreCase());
        SetOrderLocale(keyField->AddLocaleDescriptor(), *k.Item, k.Locale, *field, databaseLocale);
      } else {
        keyField = aKey->AddKeyField(k.Field);
      }
      keyField->SetAscending(!k.Item->GetDescending());
      keyField->SetNullBehaviour(k.Item->GetNullPlacement());
    }
  };
}

void TqvSqlSELECT::ApplyOrdering(TqvSqlContext& aContext, TqvSqlTableProxy& aResult)
{
  if (!fOrderBy || fOrderBy->GetCount() == 0 || fOutputOrdered)
    return;
  TqvSqlPlanLog log(GetOwnerBlock());
  if (log.IsLogging()) {
    log.Log(u"*** WARNING - no fitting index for row ordering found! ***");
    log.Log(u"Applying manual ordering");
  }
  // The result's table was made with this build's key (or taken over for
  // it): its index is only made active, no key is built to be compared.
  TqvServerTableCursor* cursor = aResult.GetTableCursor();
  const bool made = fSortIndexTable && cursor && cursor->GetRootTable() == fSortIndexTable;
  // Cleared whichever way this goes on, so that a mark left by one build can't vouch for the table
  // of a later one.
  fSortIndexTable = nullptr;
  if (made && aResult.IsOwnTemporaryTable() && aResult.IndexOf(kSqlOrderByIndex) >= 0) {
    aResult.SetActiveIndex(kSqlOrderByIndex);
    return;
  }
  // No ready index: the key is built from the ORDER BY items and given to the result table, and an
  // error code from that becomes an exception.
  const auto builder = OrderByIndexBuilder(aResult);
  if (TqvErrorCode code = aResult.SetSortIndex(&aContext, builder, true, false); code != qvErrNone)
    throw EqvSqlException(code);
}

// ---------------------------------------------------------------------------
// TOP and row numbers

void TqvSqlSELECT::ApplyTop(TqvSqlContext& aContext)
{
  // A negative count means there is no TOP; 0 is a real TOP and goes on.
  if (fTopCount < 0)
    return;
  TqvSqlTableProxy* result = AsOrderTableProxy(GetResultProxy());
  const int64_t rows = result->GetRecordCount();
  // Multiplied in 64 bits before the division, which rounds down: 10 percent of 25 rows is 250 /
  // 100 = 2.
  int64_t count = fTopPercent ? int64_t{fTopCount} * rows / 100 : int64_t{fTopCount};
  // The row builder's early stop has applied the start already.
  int64_t start = fTopStart > 0 && fRowsSkipped == 0 ? fTopStart : -1;
  if (fRowsSkipped > 0)
    start = -1;
  // With 10 rows, a start of 11 empties the result; a start of 10 still goes on to the copy.
  if (start > rows) {
    result->EmptyTable();
    return;
  }
  // Nothing to cut, such as TOP 50 over 20 rows: the table stays as it is and the copy is saved.
  if (start < 0 && count >= rows)
    return;
  std::unique_ptr<TqvSqlTableProxy> copy = result->CreateLimitedCopy(this, count, start < 0 ? 0 : start, GetCopyBlobs());
  // Only the cursor changes hands; the result proxy stays the same object, so pointers to it
  // remain good.
  result->TakeOverCursor(std::move(copy));
}

bool TqvSqlSELECT::IsRowNumberColumn(TqvSqlContext* aContext, TqvSqlNode* aNode)
{
  auto isRowNumber = [aContext](TqvSqlSimpleExpression* aExpression) {
    // A sign makes it another value (-SYSTEM_ROW# is no row number).
    TqvSqlFac* factor = aExpression ? aExpression->GetSingleFactor() : nullptr;
    TqvSqlNode* function = nullptr;
    return factor && !factor->GetUnaryMinus() && factor->GetFunction(aContext, function) && function &&
           function->InheritsFrom(TqvSqlsfSystemRow::ClassInfo);
  };
  auto* expression = platform::As<TqvSqlSimpleExpression>(aNode);
  if (isRowNumber(expression))
    return true;
  // The same kept as a condition: "(SYSTEM_ROW#" is one term of one
  // comparison whose only operand is SYSTEM_ROW# alone.
  TqvSqlCondExp* condition = platform::As<TqvSqlCondExp>(aNode);
  // Looks inside a parenthesised factor only when the node isn't a condition itself.
  if (!condition && expression)
    if (auto* parenthesised = platform::As<TqvSqlFacCond>(expression->GetSingleFactor());
        parenthesised && parenthesised->GetOperand())
      condition = &parenthesised->Condition();
  // A second term (OR) or a second factor (AND) makes it a truth value and not a row number.
  if (!condition || condition->GetTermCount() != 1 || condition->GetTerm(0)->GetFactorCount() != 1)
    return false;
  TqvSqlCondFactor* factor = condition->GetTerm(0)->GetFactor(0);
  auto* comparison = platform::As<TqvSqlCPSimple>(factor->GetPredicate());
  // NOT, a right operand or a further clause also rules it out: "(SYSTEM_ROW# = 1)" is a
  // comparison.
  return !factor->GetNot() && comparison && comparison->IsPlainExpression() && !comparison->GetRight() &&
         !comparison->GetClause() && isRowNumber(comparison->GetLeft());
}

void TqvSqlSELECT::NumberRows(TqvSqlContext& aContext)
{
  TqvColumnList& columns = GetColumnList();
  // Only the first column is looked at; a SYSTEM_ROW# further along isn't numbered here.
  if (columns.GetCount() == 0 || !IsRowNumberColumn(&aContext, columns.GetColumn(0).GetNode()))
    return;
  TqvSqlTableProxy* result = AsOrderTableProxy(GetResultProxy());
  // Numbers follow the order in which First and Next give the rows, starting at 1. Sorting or
  // cutting the table afterwards would leave them out of sequence or with gaps at the start.
  int32_t number = 0;
  for (bool more = result->First(); more; more = result->Next()) {
    result->GetField(0)->SetValue(Variant(++number), 0);
    // Each row is posted before the cursor moves on; a failure raises and leaves the rows before
    // it already numbered.
    if (TqvErrorCode code = result->PostRecord(); code != qvErrNone)
      throw EqvSqlException(code);
  }
}

}  // namespace quill
