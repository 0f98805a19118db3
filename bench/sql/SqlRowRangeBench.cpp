// Nested row iteration with key ranges: an outer table of 10^3 rows (id)
// scanned in full and, for each of its rows, a key range "i.oid = o.id" over
// an index of an inner table of 10^5 rows (100 rows per outer row). The
// tables are in-memory proxies with a sorted index (no storage engine), so
// the figure is the row ranges' own cost: ns per visited row (outer and
// inner rows together). The second figure is an UPDATE of all 10^5 rows
// (SET n = n + 1) through the statement's two phases over the same kind of
// table: ns per updated row. No peer: the proxies are not real tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlDataManip.h"

namespace quill {
namespace {

using platform::Variant;

// Measures nested key-range iteration and a full-table UPDATE on tables held in plain vectors.
// TMemTable keeps the rows in storage order beside a list of row numbers sorted by column 0, and a
// key range is a pair of positions in that list. Its fields hold no values: they read and write
// the row the table currently stands on. The first benchmark builds a join predicate and a key
// relation by hand and lets the row range list drive two such tables. The second installs a small
// query engine whose row builder walks one table, then executes an UPDATE statement against it.
class TMemTable;

class TMemField : public IqvSqlFieldProxy {
 public:
  TMemField(TMemTable& aTable, int32_t aColumn, std::u16string aName)
      : fTable(aTable), fColumn(aColumn), fName(std::move(aName))
  {
  }
  std::u16string GetName() const override { return fName; }
  TqvFieldType GetDataType() const override { return qvtInt32; }
  int32_t GetUnits() const override { return 0; }
  int32_t GetDecimals() const override { return 0; }
  const TqvLocaleDescriptor* GetLocale() const override { return nullptr; }
  int32_t GetCodePage() const override { return 2048; }
  bool IsHidden() const override { return false; }
  IqvSqlTableProxy* GetTableProxy() const override;
  // Hands out a copy of the value, so writing through the pointer does not reach the table.
  uint8_t* GetDataPtr() override;
  bool IsNull() const override { return false; }
  void GetValue(Variant& aValue) const override;
  void SetValue(const Variant& aValue, uint32_t) override;
  void SetNull() override {}
  bool ApplyDefault() override { return false; }

 private:
  TMemTable& fTable;
  int32_t fColumn;
  std::u16string fName;
};

// Rows of Int32 columns with one index on column 0 ("ix"); a range is a
// span of the sorted order.
class TMemTable : public IqvSqlTableProxy {
 public:
  // Each field keeps a reference to this table, so the table must stay at its address while its
  // fields are in use.
  TMemTable(std::u16string aAlias, std::vector<std::u16string> aColumns, std::vector<std::vector<int32_t>> aRows)
      : fAlias(std::move(aAlias)), fRows(std::move(aRows))
  {
    for (size_t c = 0; c < aColumns.size(); ++c)
      fFields.push_back(std::make_unique<TMemField>(*this, int32_t(c), aColumns[c]));
    fOrder.resize(fRows.size());
    std::iota(fOrder.begin(), fOrder.end(), 0);
    // The stable sort keeps rows with equal keys in storage order. SetRange searches this list by
    // bisection and depends on it being sorted.
    std::stable_sort(fOrder.begin(), fOrder.end(), [&](size_t a, size_t b) { return fRows[a][0] < fRows[b][0]; });
    // Opens the span to all rows. Without it fEnd would stay 0 and every scan would come back
    // empty until a range was set.
    CancelRange();
  }

  int32_t Value(int32_t aColumn) const { return fRows[fCurrent][static_cast<size_t>(aColumn)]; }
  // Writes straight into the row and leaves fOrder alone. Storing to column 0 would put the sorted
  // order out of step with the keys; the UPDATE below writes column 1 only.
  void Store(int32_t aColumn, int32_t aValue) { fRows[fCurrent][static_cast<size_t>(aColumn)] = aValue; }

  std::u16string GetTableName() const override { return fAlias; }
  std::u16string GetAlias() const override { return fAlias; }
  bool IsTemporary() const override { return false; }
  bool IsSystemTable() const override { return false; }
  bool IsStrictAssignment() override { return true; }
  int32_t GetFieldCount() const override { return static_cast<int32_t>(fFields.size()); }
  // An index out of bounds throws here through at(), while GetFieldUnchecked leaves the check to
  // its caller.
  IqvSqlFieldProxy* GetField(int32_t aIndex) const override { return fFields.at(size_t(aIndex)).get(); }
  IqvSqlFieldProxy* GetFieldUnchecked(int32_t aIndex) const override { return fFields[size_t(aIndex)].get(); }
  // Names are compared exactly, case included, and an unknown name gives null.
  IqvSqlFieldProxy* FieldByName(std::u16string_view aName) const override
  {
    for (const auto& field : fFields)
      if (field->GetName() == aName)
        return field.get();
    return nullptr;
  }
  IqvSqlFieldProxy* FirstVisibleField() const override { return fFields.front().get(); }
  // The benchmarks never order a copy.
  std::unique_ptr<IqvSqlTableProxy> CreateSortTable(TqvSqlNode*) override
  {
    throw EqvBaseException(qvErrNotSupported);
  }
  bool First() override { return MoveTo(fBegin); }
  // On an empty span this fails before the position moves, so fEnd - 1 is never tried as a
  // position.
  bool Last() override { return fEnd > fBegin && MoveTo(fEnd - 1); }
  // Past the last row MoveTo still records the new position, and that is what makes IsEof true.
  // Prior, in contrast, leaves the position alone when it stands on the first row.
  bool Next() override { return MoveTo(fPosition + 1); }
  bool Prior() override { return fPosition > fBegin && MoveTo(fPosition - 1); }
  bool IsEof() const override { return fPosition >= fEnd; }
  // Walks the current span from either end until the callback returns false. The range set before
  // the call is the only filter; the context is not consulted.
  void FindMatching(TqvSqlContext&, bool aBackwards, const std::function<bool()>& aRow) override
  {
    for (bool ok = aBackwards ? Last() : First(); ok; ok = aBackwards ? Prior() : Next())
      if (!aRow())
        break;
  }
  void InitRecord() override {}
  void ClearRecord() override {}
  void ApplyDefaults() override {}
  TqvErrorCode InsertRecord() override { return 0; }
  TqvErrorCode InsertRecordNoRaise() override { return 0; }
  bool CanInsertInOpenLevel() override { return false; }
  TqvErrorCode InsertRecordInOpenLevel() override { return 0; }
  // Nothing is left to write, because a field's SetValue has already changed the row in place.
  TqvErrorCode PostRecord() override { return 0; }
  TqvErrorCode DeleteRecord() override { return 0; }
  // Record numbers start at 1: number 1 is fRows[0], and 0 or anything above the row count is
  // refused. Only fCurrent moves, so a following Next goes on from the old scan position, not from
  // this record.
  TqvErrorCode GetRecordByID(int32_t, TqvSqlRefNr aRefNr) override
  {
    if (aRefNr < 1 || aRefNr > static_cast<TqvSqlRefNr>(fRows.size()))
      return 8708;
    fCurrent = static_cast<size_t>(aRefNr - 1);
    return 0;
  }
  TqvSqlRefNr GetRefNr() const override { return static_cast<TqvSqlRefNr>(fCurrent) + 1; }
  int32_t GetIndexCount() const override { return 1; }
  std::u16string GetIndexName(int32_t) const override { return u"ix"; }
  bool HasIndex(std::u16string_view aName) const override { return aName == u"ix"; }
  // Any name that is not empty switches to the sorted order, and an empty one goes back to storage
  // order. The position is kept, so a scan has to start again with First or Last.
  void SetActiveIndex(std::u16string_view aName) override { fIndexed = !aName.empty(); }
  // The outputs are filled in for any name; only the result tells whether the index exists.
  bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                    std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const override
  {
    aDuplicatesMode = 2;
    aDescription.clear();
    aSegments = {TqvSqlIndexSegmentInfo{0, 0, true}};
    aFiltered = false;
    return aName == u"ix";
  }
  // Turns key bounds into a half-open span [fBegin, fEnd) of the sorted order. Only the first
  // value of each bound counts, and a field count of 0 leaves that side open. The cursor does not
  // move, so First must follow. The span has its meaning only while the index is active, since
  // without it the positions are plain row numbers.
  void SetRange(const std::vector<Variant>& aLow, const std::vector<Variant>& aHigh, int32_t aLowFieldCount,
                int32_t aHighFieldCount, bool aLowInclusive, bool aHighInclusive, int32_t) override
  {
    auto key = [&](size_t i) { return fRows[i][0]; };
    fBegin = 0;
    fEnd = static_cast<int64_t>(fOrder.size());
    if (aLowFieldCount > 0) {
      int32_t low = aLow[0].AsInteger();
      // Finds the first key not below the low bound, or the first key above it when the bound is
      // exclusive. With 100 rows for each key from 0 upwards, an inclusive low of 5 gives 500.
      fBegin = std::partition_point(fOrder.begin(), fOrder.end(),
                                    [&](size_t i) { return aLowInclusive ? key(i) < low : key(i) <= low; }) -
               fOrder.begin();
    }
    if (aHighFieldCount > 0) {
      int32_t high = aHigh[0].AsInteger();
      // Finds the position after the last key that fits. In the same table an inclusive high of 5
      // gives 600, so the span 500 to 599 holds the 100 rows of key 5. A high bound below the low
      // one leaves no position between them.
      fEnd = std::partition_point(fOrder.begin(), fOrder.end(),
                                  [&](size_t i) { return aHighInclusive ? key(i) <= high : key(i) < high; }) -
             fOrder.begin();
    }
  }
  void CancelRange() override
  {
    fBegin = 0;
    fEnd = static_cast<int64_t>(fOrder.size());
  }
  void SetCursorEvent(std::function<void()>, TqvSqlNode*) override {}
  TqvSqlNode* GetCursorEventStatement() const override { return nullptr; }
  void AddFreeNotification(const void*, std::function<void()>) override {}
  void RemoveFreeNotification(const void*) override {}

 private:
  // The one place where a scan position becomes a row. The position is stored even when it lies
  // outside the span, but fCurrent then keeps the last valid row, so the fields stay readable
  // after the end.
  bool MoveTo(int64_t aPosition)
  {
    fPosition = aPosition;
    if (aPosition < fBegin || aPosition >= fEnd)
      return false;
    // With the index active the position goes through fOrder; otherwise it is the row number
    // itself.
    fCurrent = fIndexed ? fOrder[static_cast<size_t>(aPosition)] : static_cast<size_t>(aPosition);
    return true;
  }

  std::u16string fAlias;
  std::vector<std::vector<int32_t>> fRows;
  std::vector<std::unique_ptr<TMemField>> fFields;
  std::vector<size_t> fOrder;
  bool fIndexed = false;
  // Both bounds and the position count places in the scan order, whereas fCurrent is a row number
  // in fRows.
  int64_t fBegin = 0, fEnd = 0, fPosition = -1;
  size_t fCurrent = 0;
};

// The bodies of these methods stand here because they need the complete TMemTable, which is only
// declared ahead of the field class.
IqvSqlTableProxy* TMemField::GetTableProxy() const
{
  return &fTable;
}
uint8_t* TMemField::GetDataPtr()
{
  // One buffer per thread serves all fields of all tables, so the next call on that thread
  // overwrites the value behind an earlier pointer.
  static thread_local int32_t value;
  value = fTable.Value(fColumn);
  return reinterpret_cast<uint8_t*>(&value);
}
void TMemField::GetValue(Variant& aValue) const
{
  aValue = Variant(fTable.Value(fColumn));
}
void TMemField::SetValue(const Variant& aValue, uint32_t)
{
  fTable.Store(fColumn, aValue.AsInteger());
}

// Builds an expression that consists of a single column. The reference gets the field proxy
// directly besides its names, so it is bound before anything executes.
TqvSqlSimpleExpression* ColumnExpr(TqvSqlNode* aParent, IqvSqlFieldProxy* aField)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  term->AddFactor(factor);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetTableName(aField->GetTableProxy()->GetAlias());
  ref->SetFieldName(aField->GetName());
  factor->SetFieldRef(ref);
  ref->SetFieldProxy(aField);
  return expression;
}

void BM_RowRangeTwoLevelKeyRange(benchmark::State& aState)
{
  constexpr int32_t kOuter = 1000, kInner = 100000;
  std::vector<std::vector<int32_t>> outerRows, innerRows;
  for (int32_t i = 0; i < kOuter; ++i)
    outerRows.push_back({i});
  // 7919 shares no factor with 1000, so the products scatter the keys and still hit each of 0 to
  // 999 exactly 100 times. The largest, 99999 * 7919 = 791,892,081, stays within 32 bits.
  for (int32_t k = 0; k < kInner; ++k)
    innerRows.push_back({(k * 7919) % kOuter, k});
  TMemTable outer(u"o", {u"id"}, std::move(outerRows));
  TMemTable inner(u"i", {u"oid", u"n"}, std::move(innerRows));

  // The key relation below points into this tree and the ranges point to the tables. All of them
  // are declared before the list, so they outlive it.
  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(nullptr));
  TqvSqlCondTerm* term = condition->AddNewTerm();
  TqvSqlCondFactor* factor = term->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  predicate->SetLeft(ColumnExpr(predicate, inner.GetField(0)));
  predicate->SetOperator(qvRelOpEqual);
  TqvSqlSimpleExpression* value = ColumnExpr(predicate, outer.GetField(0));
  predicate->SetRight(value);

  TqvSqlRowRangeList list;
  // States by hand that the predicate can be served by index "ix". The segment uses the same value
  // expression as the predicate's right side, which reads the outer table's current row.
  auto relation = std::make_unique<TqvSqlKeyRelation>();
  relation->Factor = factor;
  relation->IndexName = u"ix";
  TqvSqlKeySegment& segment = relation->AddSegment();
  segment.Operator = qvRelOpEqual;
  segment.Value = value;
  segment.Field = inner.GetField(0);
  // The inner range is added first, although its key value depends on the outer row.
  list.Add(std::make_unique<TqvSqlRowRange>(&inner))->SetKeyRelation(std::move(relation));
  list.Add(std::make_unique<TqvSqlRowRange>(&outer));

  TqvSqlContext context(nullptr, 0.0);
  int64_t visited = 0, produced = 0;
  for (auto _ : aState) {
    int64_t rows = 0;
    // The callback counts the row and returns true to carry on. 1000 outer rows with 100 matches
    // each must give 100,000.
    list.Execute(context, term, false, nullptr, [&](void*, void*) { return ++rows, true; }, nullptr);
    if (rows != kInner)
      aState.SkipWithError("wrong row count");
    // The count is added after each run, so it is taken as the figure of that run alone.
    visited += list.GetRowsVisited();
    produced += rows;
  }
  // kIsRate divides the rows by the elapsed time and kInvert turns the result over, giving seconds
  // per row. The console scales it: 100,000 rows in 1 ms show as 10n.
  aState.counters["ns_per_visited_row"] = benchmark::Counter(
      static_cast<double>(visited), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  aState.counters["rows"] = static_cast<double>(produced) / static_cast<double>(aState.iterations());
}
BENCHMARK(BM_RowRangeTwoLevelKeyRange)->Unit(benchmark::kMillisecond);

// --- UPDATE of every row. ---

// The target as a table reference: the one in-memory table.
class TBenchTableRef : public TqvSqlNode, public IqvSqlTableRef {
  QV_SQL_NODE(TBenchTableRef)

 public:
  explicit TBenchTableRef(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  IqvSqlTableProxy* Table = nullptr;

  // The cast is unchecked, so the source has to be a TBenchTableRef as well.
  void Assign(const TqvSqlNode& aSource) override { Table = static_cast<const TBenchTableRef&>(aSource).Table; }
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther == this; }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u" i"; }
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  // Every call returns the same table without resetting its position or range.
  IqvSqlTableProxy* Open(TqvSqlContext&, TqvSqlNode*, bool) override { return Table; }
  std::u16string GetTableName() const override { return u"i"; }
  std::u16string GetAlias() const override { return u""; }
  std::u16string GetCorrelationName() const override { return u"i"; }
  bool GetJoinSideMark() const override { return false; }
  // The table is the benchmark's.
  void Unbind() override {}
};

// Delivers the rows of one table in its current order. AddTable must come before BuildRows, and a
// second AddTable replaces the first table.
class TBenchRowBuilder : public IqvSqlRowBuilder {
 public:
  void AddTable(IqvSqlTableProxy* aTable) override { fTable = aTable; }
  void ResetCopier() override {}
  void BuildRows(TqvSqlContext&, bool, int64_t& aRowsRead, const std::function<bool()>& aRow) override
  {
    for (bool ok = fTable->First(); ok; ok = fTable->Next()) {
      // Counted before the callback runs, so a row at which the callback stops is included.
      ++aRowsRead;
      if (!aRow())
        break;
    }
  }

 private:
  IqvSqlTableProxy* fTable = nullptr;
};

class TBenchQueryEngine : public IqvSqlQueryEngine {
 public:
  // The search condition is ignored, so every row reaches the statement. That fits an UPDATE
  // without a WHERE clause and no other.
  std::unique_ptr<IqvSqlRowBuilder> CreateRowBuilder(TqvSqlContext&, bool, IqvSqlSearchCondition*, TqvSqlBlock*,
                                                     IqvSqlDatabaseProxy*) override
  {
    return std::make_unique<TBenchRowBuilder>();
  }
};

// Answers to any database name with itself. Transactions report success and do nothing, so a
// rollback would not take back values already stored in the rows.
class TBenchDatabase : public IqvSqlDatabaseProxy {
 public:
  IqvSqlDatabaseProxy* GetDatabaseProxy(std::u16string_view) override { return this; }
  std::u16string GetUserName() const override { return u"bench"; }
  IqvSqlPSMDictionary* GetPSMDictionary() override { return nullptr; }
  std::unique_ptr<IqvSqlTableProxy> OpenTable(TqvSqlNode*, std::u16string_view, bool, int32_t,
                                              std::u16string_view) override
  {
    return nullptr;
  }
  std::unique_ptr<IqvSqlTableProxy> WrapCursor(TqvSqlNode*, std::u16string_view, std::u16string_view,
                                               TqvAbstractCursor*) override
  {
    return nullptr;
  }
  bool TableExists(std::u16string_view) override { return false; }
  void CloseTempTables() override {}
  TqvErrorCode StartTransaction(bool, bool) override { return 0; }
  TqvErrorCode StartTransactionWith(std::span<IqvSqlTableProxy* const>, bool, bool) override { return 0; }
  void Commit() override {}
  void Rollback() override {}
  bool InTransaction() const override { return false; }
  void SetInTransaction(bool) override {}
  void AddPasswords(const std::vector<std::u16string>&) override {}
  void RemovePasswords(const std::vector<std::u16string>&) override {}
  void ClearPasswords() override {}
  void GetLastAutoIncValue(Variant& aValue) override { aValue = Variant::Null(); }
  TqvErrorCode GetSessionOption(std::u16string_view, std::u16string&) override { return 8712; }
};

void BM_UpdateEveryRow(benchmark::State& aState)
{
  constexpr int32_t kRows = 100000;
  std::vector<std::vector<int32_t>> rows;
  for (int32_t k = 0; k < kRows; ++k)
    rows.push_back({k, 0});
  TMemTable table(u"i", {u"oid", u"n"}, std::move(rows));
  TBenchDatabase database;
  TBenchQueryEngine engine;
  // The query engine is a global setting and this one lives on the stack, so the previous one is
  // kept and put back before the function ends.
  IqvSqlQueryEngine* previous = GetSqlQueryEngine();
  SetSqlQueryEngine(&engine);
  {
    TqvSqlOwned<TqvSqlUPDATE> update(platform::Create<TqvSqlUPDATE>(nullptr));
    auto* ref = platform::Create<TBenchTableRef>(update.get());
    ref->Table = &table;
    update->SetTableRef(ref);
    update->SetDatabase(&database);
    auto* item = platform::Create<TqvSqlUpdateItem>(update.get());
    item->SetColumnName(u"n");
    auto* expression = platform::Create<TqvSqlSimpleExpression>(item);
    TqvSqlTerm* first = expression->AddNewTerm();
    auto* factor = platform::Create<TqvSqlFacColumn>(first);
    first->AddFactor(factor);
    // This reference carries just the column name and no field proxy, unlike those from
    // ColumnExpr, so it still has to be resolved when the statement runs.
    auto* columnRef = platform::Create<TqvSqlFieldRef>(factor);
    columnRef->SetFieldName(u"n");
    factor->SetFieldRef(columnRef);
    TqvSqlTerm* second = expression->AddNewTerm();
    auto* one = platform::Create<TqvSqlFacLit>(second);
    second->AddFactor(one);
    auto* literal = platform::Create<TqvSqlIntegerLiteral>(one);
    literal->SetValue(1);
    one->SetOperand(literal);
    item->SetExpression(expression);
    update->GetUpdateList().Add(item);

    TqvSqlContext context(nullptr, 0.0);
    int64_t updated = 0;
    for (auto _ : aState) {
      TqvSqlExecResult result;
      // Each run must report all 100,000 rows, otherwise the time per row would rest on a wrong
      // count.
      if (update->Execute(context, result) != 0 || result.RowsAffected != kRows)
        aState.SkipWithError("update failed");
      updated += result.RowsAffected;
    }
    // Record 100,000 is the last row. Its n starts at 0 and gains 1 with each run, so after 7
    // iterations it must be 7. This also shows that the two terms are added and that every run saw
    // the previous one's result.
    table.GetRecordByID(0, kRows);
    if (table.Value(1) != static_cast<int32_t>(aState.iterations()))
      aState.SkipWithError("wrong values");
    aState.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(updated),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  SetSqlQueryEngine(previous);
}
BENCHMARK(BM_UpdateEveryRow)->Unit(benchmark::kMillisecond);

}  // namespace

// Completes what QV_SQL_NODE declares in the class. It stands outside the unnamed namespace, whose
// names remain visible here.
QV_IMPLEMENT_SQL_NODE(TBenchTableRef, TqvSqlNode)

}  // namespace quill
