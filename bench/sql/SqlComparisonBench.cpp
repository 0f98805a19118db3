// The comparison predicate row by row beside SQLite, over 10^6 rows:
//   0: a = b      two Int32 columns (the native comparer reads the record
//                 bytes)
//   1: a > 5      a column and an integer literal
//   2: s = 'x'    a WideString column under locale 1031 and a string
//                 literal (a NULL in every 97th row of each column)
// Our predicate is the real one, over column factors whose field proxies
// read arrays of the current row; SQLite counts the same predicate over an
// in-memory table of the same rows in the same run. Both counts must agree;
// the counters give ns per row of each and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"

namespace quill {
namespace {

using platform::Variant;

constexpr int32_t kRows = 1000000;
// TRows::S indexes this array, and TSqlite's utf8 array repeats the same texts in the same order
// as UTF-8. Both must change together, or the engines would see different rows.
const char16_t* const kTexts[] = {u"x", u"y", u"xy", u"\u00e4", u"X"};

struct TRows {
  std::vector<int32_t> A, B;
  std::vector<uint8_t> ANull, BNull, SNull;
  std::vector<int32_t> S;  // index into kTexts
  // The row that all TBenchField objects read. The benchmark loop moves it; the fields hold no
  // position of their own.
  int32_t Current = 0;
};

// Builds the rows on the first call and returns the same object ever after, so the fields, the
// SQLite loader and the timing loop share both the data and Current.
TRows& Rows()
{
  static TRows rows = [] {
    TRows r;
    r.A.resize(kRows);
    r.B.resize(kRows);
    r.S.resize(kRows);
    r.ANull.resize(kRows);
    r.BNull.resize(kRows);
    r.SNull.resize(kRows);
    for (int32_t i = 0; i < kRows; ++i) {
      // The patterns fix how often each predicate holds. a = b needs i % 10 == 7i % 10, which is
      // true when i is a multiple of 5 (row 5: 5 and 35 % 10 = 5). a > 5 holds for four rows in
      // ten, and s is 'x' again on multiples of 5. NULLs then take some of these away.
      r.A[i] = i % 10;
      r.B[i] = (i * 7) % 10;
      r.S[i] = (i * 3) % 5;
      // The flags use a different step for each column: 97 for a, 89 for b and 83 for s. Row 0 is
      // NULL in all three; after it, a and b are first NULL together in row 97 * 89 = 8633.
      r.ANull[i] = i % 97 == 0;
      r.BNull[i] = i % 89 == 0;
      r.SNull[i] = i % 83 == 0;
    }
    return r;
  }();
  return rows;
}

// A column over the arrays, on the current row.
class TBenchField : public IqvSqlFieldProxy {
 public:
  // The locale is kept as a bare pointer and must outlive the field; the Int32 columns pass
  // nullptr.
  TBenchField(int aColumn, const TqvLocaleDescriptor* aLocale) : fColumn(aColumn), fLocale(aLocale) {}
  std::u16string GetName() const override { return fColumn == 0 ? u"a" : fColumn == 1 ? u"b" : u"s"; }
  TqvFieldType GetDataType() const override { return fColumn == 2 ? qvtWideString : qvtInt32; }
  int32_t GetUnits() const override { return fColumn == 2 ? 10 : 0; }
  int32_t GetDecimals() const override { return 0; }
  const TqvLocaleDescriptor* GetLocale() const override { return fLocale; }
  int32_t GetCodePage() const override { return 2048; }
  bool IsHidden() const override { return false; }
  IqvSqlTableProxy* GetTableProxy() const override { return nullptr; }
  // Gives the address of the current row's Int32 inside the array, without a copy. It points at a
  // single row, so it goes stale as soon as Current moves, and it says nothing about NULL: that is
  // known only from IsNull. Only columns 0 and 1 have such bytes to offer.
  uint8_t* GetDataPtr() override
  {
    TRows& rows = Rows();
    std::vector<int32_t>& values = fColumn == 0 ? rows.A : rows.B;
    return reinterpret_cast<uint8_t*>(&values[static_cast<size_t>(rows.Current)]);
  }
  bool IsNull() const override
  {
    const TRows& rows = Rows();
    const std::vector<uint8_t>& nulls = fColumn == 0 ? rows.ANull : fColumn == 1 ? rows.BNull : rows.SNull;
    return nulls[static_cast<size_t>(rows.Current)] != 0;
  }
  void GetValue(Variant& aValue) const override
  {
    const TRows& rows = Rows();
    size_t row = static_cast<size_t>(rows.Current);
    // NULL is tested first because the arrays hold an ordinary value even in rows flagged as NULL.
    if (IsNull())
      aValue = Variant::Null();
    else if (fColumn == 2)
      aValue = Variant(kTexts[rows.S[row]]);
    else
      aValue = Variant(fColumn == 0 ? rows.A[row] : rows.B[row]);
  }
  // The benchmark only reads, so the setters leave the arrays untouched and ApplyDefault reports
  // false.
  void SetValue(const Variant&, uint32_t) override {}
  void SetNull() override {}
  bool ApplyDefault() override { return false; }

 private:
  int fColumn;
  const TqvLocaleDescriptor* fLocale;
};

// Builds the expression, term and factor around a column reference and hands it the field proxy
// directly, so no table or name lookup is needed to bind it.
TqvSqlSimpleExpression* ColumnExpr(TqvSqlNode* aParent, IqvSqlFieldProxy* aField)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  term->AddFactor(factor);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetFieldName(aField->GetName());
  factor->SetFieldRef(ref);
  ref->SetFieldProxy(aField);
  return expression;
}

// L cannot be deduced from a lambda, so callers name it. The callback fills the literal before it
// becomes the factor's operand.
template <class L>
TqvSqlSimpleExpression* LiteralExpr(TqvSqlNode* aParent, const std::function<void(L&)>& aSetup)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacLit>(term);
  term->AddFactor(factor);
  auto* literal = platform::Create<L>(factor);
  aSetup(*literal);
  factor->SetOperand(literal);
  return expression;
}

struct TWorkload {
  const char* Name;
  const char* Sql;
};
// The position is the benchmark argument: entry n must state in SQL the predicate that case n of
// the switch in BM_SqlComparisonVsSqlite builds, and DenseRange must cover the same indexes.
const TWorkload kWorkloads[] = {
    {"a = b (native comparer)", "SELECT count(*) FROM t WHERE a = b"},
    {"a > 5", "SELECT count(*) FROM t WHERE a > 5"},
    {"s = 'x' (locale 1031)", "SELECT count(*) FROM t WHERE s = 'x'"},
};

struct TSqlite {
  sqlite3* Db = nullptr;
  TSqlite()
  {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE t(a INTEGER, b INTEGER, s TEXT)", nullptr, nullptr, nullptr);
    // A single transaction for the whole load avoids a commit per row.
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
    const TRows& rows = Rows();
    const char* utf8[] = {"x", "y", "xy", "\xc3\xa4", "X"};
    for (int32_t i = 0; i < kRows; ++i) {
      rows.ANull[i] ? sqlite3_bind_null(insert, 1) : sqlite3_bind_int(insert, 1, rows.A[i]);
      rows.BNull[i] ? sqlite3_bind_null(insert, 2) : sqlite3_bind_int(insert, 2, rows.B[i]);
      // SQLITE_STATIC lets SQLite use the text without copying it, which is right only because the
      // string literals live for the whole program. The length -1 means up to the terminating
      // zero.
      rows.SNull[i] ? sqlite3_bind_null(insert, 3) : sqlite3_bind_text(insert, 3, utf8[rows.S[i]], -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(Db); }
  // Prepares the statement on each call, so the time measured for SQLite includes compiling the
  // query. count(*) always yields one row, hence the single step.
  int64_t Count(const char* aSql)
  {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Db, aSql, -1, &statement, nullptr);
    sqlite3_step(statement);
    int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }
};

void BM_SqlComparisonVsSqlite(benchmark::State& aState)
{
  const TWorkload& workload = kWorkloads[aState.range(0)];
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  // The fields and the descriptor are declared before the condition, so they are destroyed after
  // it; the tree refers to them by pointer.
  TBenchField a(0, nullptr), b(1, nullptr), s(2, &german);
  TqvSqlContext context(&german, 45000.0);

  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(nullptr));
  // One term with one factor makes the condition consist of this predicate alone.
  TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  switch (aState.range(0)) {
    case 0:
      predicate->SetLeft(ColumnExpr(predicate, &a));
      predicate->SetOperator(qvRelOpEqual);
      predicate->SetRight(ColumnExpr(predicate, &b));
      break;
    case 1:
      predicate->SetLeft(ColumnExpr(predicate, &a));
      predicate->SetOperator(qvRelOpGreater);
      predicate->SetRight(
          LiteralExpr<TqvSqlIntegerLiteral>(predicate, [](TqvSqlIntegerLiteral& l) { l.SetValue(5); }));
      break;
    default:
      // SQLite compares text byte by byte by default, so only 'x' itself matches there. The counts
      // agree only if our comparison under this locale also keeps 'X' and 'xy' apart from 'x'.
      predicate->SetLeft(ColumnExpr(predicate, &s));
      predicate->SetOperator(qvRelOpEqual);
      predicate->SetRight(LiteralExpr<TqvSQLStringLiteral>(predicate, [](TqvSQLStringLiteral& l) { l.SetText(u"x"); }));
      break;
  }
  // Comes after both operands and the operator are set, and before the test for a native comparer
  // below.
  predicate->Prepare(context);
  // Without the native comparer, case 0 would time a different path under the same name, so the
  // run is marked as an error instead.
  if (aState.range(0) == 0 && !predicate->HasNativeComparer())
    aState.SkipWithError("no native comparer for a = b");

  TSqlite sqlite;
  TRows& rows = Rows();
  double quillNs = 0;
  double sqliteNs = 0;
  for (auto _ : aState) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t ours = 0;
    // Current is the loop variable itself, which is how the fields learn of the next row. It ends
    // at kRows, one past the last row, so no field may be read until it is set again.
    for (rows.Current = 0; rows.Current < kRows; ++rows.Current)
      if (condition->GetTruthValue(context) == qvSqlTrue)
        ++ours;
    auto t1 = std::chrono::steady_clock::now();
    int64_t theirs = sqlite.Count(workload.Sql);
    auto t2 = std::chrono::steady_clock::now();
    if (ours != theirs)
      aState.SkipWithError("the two engines counted different rows");
    quillNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    sqliteNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    benchmark::DoNotOptimize(ours);
  }
  // Both totals are sums over all iterations; with 3 iterations the divisor is 3,000,000.
  const double perRow = double(aState.iterations()) * kRows;
  aState.counters["quill_ns_per_row"] = quillNs / perRow;
  aState.counters["sqlite_ns_per_row"] = sqliteNs / perRow;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("%s over %d rows: QuillDB %.1f ns/row, SQLite %.1f ns/row, ratio %.2f\n", workload.Name, kRows,
              quillNs / perRow, sqliteNs / perRow, sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
}
// DenseRange includes both ends, giving one benchmark for each of the three workloads.
BENCHMARK(BM_SqlComparisonVsSqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
