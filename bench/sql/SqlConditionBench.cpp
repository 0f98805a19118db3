// Row-by-row evaluation of a search condition beside SQLite: the condition
//   a * 2 + b > 600 AND c < 500 AND a - c <> 7
// over 10^6 generated rows (b NULL in every 97th row), read by our tree
// through the context's external-field callbacks, and counted by SQLite in
// an in-memory table holding the same rows, in the same run. Both counts
// must agree; the counters give ns per row of each and their ratio.
//
// The column and literal factors and the numeric comparison below stand in
// for the real factor kinds and the comparison predicate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"

namespace quill {
namespace {

using platform::Variant;

constexpr int32_t kRows = 1000000;

struct TRows {
  std::vector<int32_t> A, B, C;
  std::vector<bool> BNull;
  // The row that the context's field callback reads; CountWithQuill advances it.
  int32_t Current = 0;
};

// The rows are generated once, on the first call; later calls return the same object, so the
// callback, the loader and the counting loop work on one set of data and one position.
TRows& Rows()
{
  static TRows rows = [] {
    TRows r;
    r.A.resize(kRows);
    r.B.resize(kRows);
    r.C.resize(kRows);
    r.BNull.resize(kRows);
    for (int32_t i = 0; i < kRows; ++i) {
      // Row 400 has a = 400, b = 2800 % 500 = 300 and c = 5200 % 1000 = 200: 1100 > 600, 200 < 500
      // and 200 <> 7, so it counts. Since a - c equals -12i up to a multiple of 1000, it is even
      // in every row, and the third comparison is never false.
      r.A[i] = i % 1000;
      r.B[i] = (i * 7) % 500;
      r.C[i] = (i * 13) % 1000;
      // Row 388 shows the effect of a NULL: a * 2 + b is NULL although the other two comparisons
      // hold, so the whole AND is NULL and the row is not counted.
      r.BNull[i] = i % 97 == 0;
    }
    return r;
  }();
  return rows;
}

// A column read through the context's external fields.
class TBenchColumn : public TqvSqlFac {
  QV_SQL_NODE(TBenchColumn)
 public:
  explicit TBenchColumn(TqvSqlNode* aParent) : TqvSqlFac(aParent) {}
  // Passed to the external-field callback: 0 is a, 1 is b, and anything else is read as c.
  int32_t Index = 0;
  void BindType(TqvSqlContext*) override { SetResolvedType(qvtInt32); }
  void ClearOperand() override {}
  bool CollectColumnsOfTable(std::u16string_view, std::vector<std::u16string>&) override { return true; }
  const TqvLocaleDescriptor* GetLocale(TqvSqlContext*) override { return nullptr; }
  void GetName(TqvSqlContext*, std::u16string& aName) override { aName = u"col"; }
  void GetValue(TqvSqlContext& aContext, Variant& aValue) override
  {
    // Fetches the callback from the context for each value, so the cost of this indirection is
    // part of the time measured for every column read.
    aContext.GetExternalFieldValue()(Index, aValue);
  }
  bool IsCorrelated(TqvSqlContext&) override { return false; }
  // A column counts as independent only where the caller allows columns.
  bool IsIndependent(TqvSqlContext&, bool aColumnsAllowed) override { return aColumnsAllowed; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  // The value changes with the current row, so it must not be taken for a constant; TBenchLiteral
  // overrides this with false.
  bool DependsOnContext(TqvSqlContext&) override { return true; }
  void Assign(const TqvSqlNode&) override {}
  // Equality is identity here: two nodes for the same column still compare as different.
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther == this; }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  // A leaf has no children, so the callback is called for this node alone.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
};
QV_IMPLEMENT_SQL_NODE(TBenchColumn, TqvSqlFac)

class TBenchLiteral : public TBenchColumn {
  QV_SQL_NODE(TBenchLiteral)
 public:
  // Derives from TBenchColumn only to reuse its simple overrides; the inherited Index is not used,
  // because GetValue answers the stored number instead of asking the context.
  explicit TBenchLiteral(TqvSqlNode* aParent) : TBenchColumn(aParent) {}
  int32_t Value = 0;
  void GetValue(TqvSqlContext&, Variant& aValue) override { aValue = Variant(Value); }
  // Marks the check as done and its result as constant in one go, since a literal needs no look at
  // the context.
  void CheckConstant(TqvSqlContext&) override
  {
    fChecked = true;
    fConstant = true;
  }
  bool DependsOnContext(TqvSqlContext&) override { return false; }
};
QV_IMPLEMENT_SQL_NODE(TBenchLiteral, TBenchColumn)

// left op right compared as numbers; NULL when either is NULL.
class TBenchComparison : public TqvSqlCP {
  QV_SQL_NODE(TBenchComparison)
 public:
  explicit TBenchComparison(TqvSqlNode* aParent) : TqvSqlCP(aParent) {}
  // The comparison owns both sides and frees them with itself. Both must be set before GetValue,
  // which dereferences them without a test.
  TqvSqlOwned<TqvSqlSimpleExpression> Left, Right;
  TqvSqlRelOp Op = qvRelOpEqual;
  bool CollectColumnsOfTable(std::u16string_view, std::vector<std::u16string>&) override { return true; }
  void ClearOperands() override {}
  bool ReferencesTableRef(TqvSqlContext*, IqvSqlTableRef*) override { return false; }
  void GetName(TqvSqlContext*, std::u16string& aName) override { aName = u"COND"; }
  void GetValue(TqvSqlContext& aContext, Variant& aValue) override
  {
    Left->GetValue(aContext, fLeft);
    Right->GetValue(aContext, fRight);
    // Both sides are evaluated before this test, so a NULL on the left does not save the work on
    // the right. The answer is NULL rather than false, which keeps the three-valued logic of the
    // AND above it intact.
    if (fLeft.IsNull() || fRight.IsNull()) {
      aValue = Variant::Null();
      return;
    }
    // Comparing as 64-bit integers suits the Int32 columns and literals used here; fractions would
    // not be kept.
    int64_t a = fLeft.AsInt64();
    int64_t b = fRight.AsInt64();
    // Only greater, less and not equal are told apart; any other operator is treated as equality.
    bool result = Op == qvRelOpGreater ? a > b : Op == qvRelOpLess ? a < b : Op == qvRelOpNotEqual ? a != b : a == b;
    aValue = Variant(result);
  }
  bool IsCorrelated(TqvSqlContext&) override { return false; }
  bool IsIndependent(TqvSqlContext&, bool) override { return false; }
  bool IsSelfContained() override { return true; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool DependsOnContext(TqvSqlContext&) override { return true; }
  bool Rewrite() override { return false; }
  void BindTypes(TqvSqlContext*) override {}
  void Assign(const TqvSqlNode&) override {}
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther == this; }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u" cmp"; }
  // Reports only the comparison itself and does not descend into Left and Right.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }

 private:
  // Scratch values kept between calls so that they need not be constructed for every row. Each
  // call overwrites them, so one comparison object must not be evaluated by two threads at once.
  Variant fLeft, fRight;
};
QV_IMPLEMENT_SQL_NODE(TBenchComparison, TqvSqlCP)

// One operand: ("col", index) or ("lit", value).
struct TOperand {
  bool Column;
  // The column index when Column is true, otherwise the literal's value: {true, 2} is column c,
  // {false, 2} is the number 2.
  int32_t Number;
  uint8_t MulOp = qvMulOpTimes;
};

TqvSqlFac* AddOperand(TqvSqlTerm* aTerm, const TOperand& aOperand)
{
  TqvSqlFac* factor;
  if (aOperand.Column) {
    auto* column = platform::Create<TBenchColumn>(aTerm);
    column->Index = aOperand.Number;
    factor = column;
  } else {
    auto* literal = platform::Create<TBenchLiteral>(aTerm);
    literal->Value = aOperand.Number;
    factor = literal;
  }
  // The operator says how this factor joins the product before it, and is set before the factor
  // enters the term.
  factor->SetMulOp(aOperand.MulOp);
  return aTerm->AddFactor(factor);
}

// a * 2 + b > 600 AND c < 500 AND a - c <> 7
TqvSqlOwned<TqvSqlCondExp> BuildCondition()
{
  TqvSqlOwned<TqvSqlCondExp> cond(platform::Create<TqvSqlCondExp>(nullptr));
  TqvSqlCondTerm* term = cond->AddNewTerm();
  // Each call adds a factor to the same term, which is what joins the comparisons with AND. The
  // lambda creates both sides empty; the caller fills in their terms.
  auto addComparison = [&](TqvSqlRelOp aOp) {
    TqvSqlCondFactor* factor = term->AddNewFactor();
    auto* comparison = platform::Create<TBenchComparison>(factor);
    factor->SetPredicate(comparison);
    comparison->Op = aOp;
    comparison->Left.reset(platform::Create<TqvSqlSimpleExpression>(comparison));
    comparison->Right.reset(platform::Create<TqvSqlSimpleExpression>(comparison));
    return comparison;
  };
  TBenchComparison* first = addComparison(qvRelOpGreater);
  // Two factors in one term form the product a * 2, and b follows as a second term with plus. For
  // row 400 the left side is 400 * 2 + 300 = 1100.
  TqvSqlTerm* product = first->Left->AddNewTerm();
  AddOperand(product, {true, 0});
  AddOperand(product, {false, 2});
  AddOperand(first->Left->AddNewTerm(qvAddOpPlus), {true, 1});
  AddOperand(first->Right->AddNewTerm(), {false, 600});
  TBenchComparison* second = addComparison(qvRelOpLess);
  AddOperand(second->Left->AddNewTerm(), {true, 2});
  AddOperand(second->Right->AddNewTerm(), {false, 500});
  TBenchComparison* third = addComparison(qvRelOpNotEqual);
  AddOperand(third->Left->AddNewTerm(), {true, 0});
  // The minus belongs to the added term, so the left side reads a - c.
  AddOperand(third->Left->AddNewTerm(qvAddOpMinus), {true, 2});
  AddOperand(third->Right->AddNewTerm(), {false, 7});
  return cond;
}

int64_t CountWithQuill(TqvSqlCondExp& aCondition, TqvSqlContext& aContext)
{
  TRows& rows = Rows();
  int64_t count = 0;
  // Drives the shared Current, so the callback sees each row in turn. Only qvSqlTrue counts; false
  // and NULL are both passed over, as in WHERE. The loop leaves Current at kRows, outside the
  // arrays.
  for (rows.Current = 0; rows.Current < kRows; ++rows.Current)
    if (aCondition.GetTruthValue(aContext) == qvSqlTrue)
      ++count;
  return count;
}

struct TSqlite {
  sqlite3* Db = nullptr;
  sqlite3_stmt* Count = nullptr;
  TSqlite()
  {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE t(a INTEGER, b INTEGER, c INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    const TRows& rows = Rows();
    for (int32_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int(insert, 1, rows.A[i]);
      // NULL is bound explicitly because B holds an ordinary number in these rows as well.
      if (rows.BNull[i])
        sqlite3_bind_null(insert, 2);
      else
        sqlite3_bind_int(insert, 2, rows.B[i]);
      sqlite3_bind_int(insert, 3, rows.C[i]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    // Prepared once here, so that the timed Run does not include compiling the query. The WHERE
    // text must state the same condition as BuildCondition.
    sqlite3_prepare_v2(Db, "SELECT count(*) FROM t WHERE a * 2 + b > 600 AND c < 500 AND a - c <> 7", -1, &Count,
                       nullptr);
  }
  ~TSqlite()
  {
    // The statement has to go first: sqlite3_close will not close a connection with unfinalized
    // statements.
    sqlite3_finalize(Count);
    sqlite3_close(Db);
  }
  int64_t Run()
  {
    // After an earlier Run the statement still stands on its result row; the reset makes the next
    // step count from the start again. On the first call it has no effect.
    sqlite3_reset(Count);
    sqlite3_step(Count);
    return sqlite3_column_int64(Count, 0);
  }
};

void BM_SqlConditionVsSqlite(benchmark::State& aState)
{
  TRows& rows = Rows();
  TqvSqlContext context(nullptr, 45000.0);
  // The first callback, a lookup by name, answers -1 and leaves its out parameters alone. The
  // columns here carry their index and use only the second callback.
  context.SetExternalFieldCallbacks(
      [](std::u16string_view, TqvFieldType& aType, const TqvLocaleDescriptor*& aLocale, int32_t& aDecimals,
         int32_t& aSize) { return -1; },
      [&rows](int32_t aIndex, Variant& aValue) {
        // Current is read on every call through the captured reference, so a column always gets
        // the row the counting loop stands on.
        const int32_t row = rows.Current;
        switch (aIndex) {
          case 0:
            aValue = Variant(rows.A[row]);
            break;
          case 1:
            aValue = rows.BNull[row] ? Variant::Null() : Variant(rows.B[row]);
            break;
          default:
            aValue = Variant(rows.C[row]);
            break;
        }
      });
  // The tree and the SQLite table are both complete before the loop, so neither setup enters the
  // timings.
  auto condition = BuildCondition();
  TSqlite sqlite;
  double quillNs = 0;
  double sqliteNs = 0;
  for (auto _ : aState) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t ours = CountWithQuill(*condition, context);
    auto t1 = std::chrono::steady_clock::now();
    int64_t theirs = sqlite.Run();
    auto t2 = std::chrono::steady_clock::now();
    // The counts are compared after both clocks have stopped; a mismatch marks the run as an
    // error, since timings of different results say nothing.
    if (ours != theirs)
      aState.SkipWithError("the two engines counted different rows");
    quillNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sqliteNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    benchmark::DoNotOptimize(ours);
  }
  const double perRow = double(aState.iterations()) * kRows;
  aState.counters["quill_ns_per_row"] = quillNs / perRow;
  aState.counters["sqlite_ns_per_row"] = sqliteNs / perRow;
  // Above 1 means QuillDB needed more time per row than SQLite; the test avoids a division by
  // zero.
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("condition over %d rows: QuillDB %.1f ns/row, SQLite %.1f ns/row, ratio %.2f\n", kRows,
              quillNs / perRow, sqliteNs / perRow, sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
}
BENCHMARK(BM_SqlConditionVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
