// Aggregates, CASE and CAST beside SQLite, in the same run over the same
// 10^6 rows (x: integers with 300,000 distinct values; d = x / 7.0).
// QuillDB: SUM(x), AVG(x), MIN(x) and COUNT(DISTINCT x) of one group, each
// row fed through AddRow of the four aggregates; CASE x % 3 WHEN 1 THEN
// 'a' WHEN 2 THEN 'b' ELSE 'c' END and CAST(d AS INTEGER) evaluated per
// row. SQLite: the same aggregates in one SELECT, and the same expressions
// stepped row by row, over an in-memory table. The results must agree; the
// counters give ns per row of each and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCast.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"

namespace quill {
namespace {

using platform::Variant;
using sqltest::TFakeFactor;

// Sizes QuillDB's value vectors and SQLite's table alike, and is also the divisor behind every
// ns-per-row figure, so one edit here changes data and arithmetic together.
constexpr int32_t kRows = 1000000;

// Spreads the row number over 0..299999. The multiplier shares no factor with 300000, so any
// 300000 consecutive rows give each value exactly once: row 1 gives 104729, row 2 gives 209458,
// row 3 gives 314187 % 300000 = 14187. The product is formed in 64 bits because it passes 10^11
// for the last rows.
int32_t IntValue(int32_t i)
{
  return static_cast<int32_t>((int64_t(i) * 104729) % 300000);
}

double Nanos(std::chrono::steady_clock::time_point aStart)
{
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - aStart).count();
}

// A value expression of one fake factor (its value set per row).
TqvSqlSimpleExpression* FakeExpr(TqvSqlNode* aParent, TqvFieldType aType, TFakeFactor*& aFactor)
{
  auto* e = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = e->AddNewTerm();
  // The caller gets this pointer back through aFactor and writes Value through it before each
  // evaluation. It stays usable only as long as the expression tree that holds the factor.
  aFactor = platform::Create<TFakeFactor>(term);
  aFactor->Type = aType;
  term->AddFactor(aFactor);
  return e;
}

// Wraps one constant in the expression, term and factor levels that a clause expects. Callers must
// name L, since it appears in no parameter; V is deduced from the value.
template <class L, class V>
TqvSqlSimpleExpression* LiteralExpr(TqvSqlNode* aParent, V aValue)
{
  auto* e = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = e->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacLit>(term);
  auto* literal = platform::Create<L>(factor);
  // The branch has to be resolved at compile time: integer literals are filled through SetValue
  // and the others through SetText, and the branch not chosen is never instantiated for the wrong
  // value type.
  if constexpr (std::is_same_v<L, TqvSqlIntegerLiteral>)
    literal->SetValue(aValue);
  else
    literal->SetText(aValue);
  factor->SetOperand(literal);
  term->AddFactor(factor);
  return e;
}

struct TSqliteTable {
  sqlite3* Db = nullptr;
  TSqliteTable()
  {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE t(x INTEGER, d REAL)", nullptr, nullptr, nullptr);
    // One transaction spans all inserts; without it SQLite would commit after each row and the
    // setup would take far longer.
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int(insert, 1, IntValue(i));
      sqlite3_bind_double(insert, 2, IntValue(i) / 7.0);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it, so this has to
      // come before the next turn of the loop.
      sqlite3_reset(insert);
    }
    // The statement is finalized before the destructor runs, because sqlite3_close refuses to
    // close a connection that still has open statements.
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqliteTable() { sqlite3_close(Db); }
};

// Turns summed nanoseconds into ns per row. Both totals must cover all iterations of the run: with
// 2 iterations the divisor is 2,000,000. A ratio above 1 means QuillDB took longer. The counter
// names are fixed, so a second call in the same benchmark replaces the first call's counters,
// while the printed lines both remain.
void Report(benchmark::State& aState, const char* aWhat, double aQuillNs, double aSqliteNs)
{
  const double perRow = double(aState.iterations()) * kRows;
  aState.counters["quill_ns_per_row"] = aQuillNs / perRow;
  aState.counters["sqlite_ns_per_row"] = aSqliteNs / perRow;
  aState.counters["ratio"] = aSqliteNs > 0 ? aQuillNs / aSqliteNs : 0;
  std::printf("%s over %d rows: QuillDB %.1f ns/row, SQLite %.1f ns/row, ratio %.2f\n", aWhat, kRows,
              aQuillNs / perRow, aSqliteNs / perRow, aSqliteNs > 0 ? aQuillNs / aSqliteNs : 0.0);
}

void BM_SqlAggregatesVsSqlite(benchmark::State& aState)
{
  TSqliteTable sqlite;
  // The variants are built before any clock starts, so their construction is not part of QuillDB's
  // time.
  std::vector<Variant> values;
  values.reserve(kRows);
  for (int32_t i = 0; i < kRows; ++i)
    values.emplace_back(IntValue(i));
  TqvSqlContext context(nullptr, 0);
  // This order is a contract: ours[0] to ours[3] are compared below with columns 0 to 3 of the
  // SELECT, so a kind added or moved here needs the same change in the query and in the check.
  const TqvSqlAggregateKind kinds[] = {qvAggSum, qvAggAvg, qvAggMin, qvAggCount};
  std::vector<TqvSqlOwned<TqvSqlAggregate>> aggregates;
  std::vector<TFakeFactor*> factors;
  for (TqvSqlAggregateKind kind : kinds) {
    auto& a = aggregates.emplace_back(platform::Create<TqvSqlAggregate>(nullptr));
    a->SetKind(kind);
    // Only COUNT is made distinct, matching COUNT(DISTINCT x) in the query.
    a->SetDistinct(kind == qvAggCount);
    TFakeFactor* factor = nullptr;
    // Each aggregate gets its own argument tree and its own factor; factors[k] therefore always
    // belongs to aggregates[k].
    a->SetArgument(FakeExpr(a.get(), qvtInt32, factor));
    factors.push_back(factor);
  }
  double quillNs = 0;
  double sqliteNs = 0;
  for (auto _ : aState) {
    const auto t0 = std::chrono::steady_clock::now();
    // Every iteration starts the aggregates afresh, so that the second pass does not build on the
    // sums and distinct values of the first. This start-up is inside the timed span.
    for (auto& a : aggregates) {
      a->StartOnExpression(a->GetArgument(), context);
      a->ResetCounter();
    }
    // Rows form the outer loop and aggregates the inner one, as in a single scan that feeds four
    // aggregates. The value is stored once per aggregate because the factors are separate.
    for (const Variant& v : values)
      for (size_t k = 0; k < aggregates.size(); ++k) {
        factors[k]->Value = v;
        aggregates[k]->AddRow(context);
      }
    Variant ours[4];
    for (size_t k = 0; k < aggregates.size(); ++k) {
      // The result is taken before Finish is called on the aggregate; keep that order.
      aggregates[k]->GetValue(ours[k]);
      aggregates[k]->Finish();
    }
    quillNs += Nanos(t0);

    sqlite3_stmt* query = nullptr;
    // Preparing the query happens before t1, so SQLite's time excludes parsing and planning.
    sqlite3_prepare_v2(sqlite.Db, "SELECT SUM(x), AVG(x), MIN(x), COUNT(DISTINCT x) FROM t", -1, &query, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    // An aggregate query without GROUP BY yields exactly one row, so this single step does the
    // whole scan.
    sqlite3_step(query);
    const int64_t sum = sqlite3_column_int64(query, 0);
    const double avg = sqlite3_column_double(query, 1);
    const int64_t min = sqlite3_column_int64(query, 2);
    const int64_t distinct = sqlite3_column_int64(query, 3);
    sqliteNs += Nanos(t1);
    sqlite3_finalize(query);
    // AVG is checked only against SQLite's average with its fraction cut off; a difference behind
    // the decimal point would not show here. The other three are compared as whole 64-bit numbers.
    if (ours[0].AsInt64() != sum || ours[1].AsInt64() != int64_t(std::trunc(avg)) || ours[2].AsInt64() != min ||
        ours[3].AsInt64() != distinct)
      aState.SkipWithError("the two engines computed different aggregates");
  }
  Report(aState, "SUM, AVG, MIN, COUNT(DISTINCT)", quillNs, sqliteNs);
}
// The iteration count is fixed at two full passes. The framework's own time per iteration covers
// both engines together; the separate figures come from the counters.
BENCHMARK(BM_SqlAggregatesVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

// Steps a one-column query over every row; answers a checksum of the
// column's first character (texts) or values (integers).
int64_t SqliteScan(sqlite3* aDb, const char* aSql, bool aText, double& aNs)
{
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(aDb, aSql, -1, &query, nullptr);
  int64_t check = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Reading the column in each step makes SQLite deliver the value, and the sum gives a check
  // independent of row order. Texts 'a', 'b' and 'c' add 97, 98 and 99.
  while (sqlite3_step(query) == SQLITE_ROW)
    check += aText ? sqlite3_column_text(query, 0)[0] : sqlite3_column_int64(query, 0);
  aNs += Nanos(t0);
  sqlite3_finalize(query);
  return check;
}

void BM_SqlCaseAndCastVsSqlite(benchmark::State& aState)
{
  TSqliteTable sqlite;
  std::vector<Variant> mods;
  std::vector<Variant> doubles;
  for (int32_t i = 0; i < kRows; ++i) {
    // The remainder is computed ahead of the clock, so QuillDB's CASE time starts from a ready
    // operand, whereas SQLite's query works out x % 3 itself.
    mods.emplace_back(IntValue(i) % 3);
    doubles.emplace_back(IntValue(i) / 7.0);
  }
  TqvSqlContext context(nullptr, 0);
  TqvSqlOwned<TqvSqlsfCase> caseNode(platform::Create<TqvSqlsfCase>(nullptr));
  TFakeFactor* operand = nullptr;
  caseNode->SetOperand(FakeExpr(caseNode.get(), qvtInt32, operand));
  auto* list = platform::Create<TqvSqlSimpleWhenClauseList>(caseNode.get());
  const char16_t* results[] = {u"a", u"b"};
  // Clause w compares with w and answers results[w - 1]: 1 gives 'a', 2 gives 'b', and remainder 0
  // falls through to the ELSE 'c'. For x = 104729 the remainder is 2, hence 'b'.
  for (int64_t w = 1; w <= 2; ++w) {
    auto* clause = platform::Create<TqvSqlSimpleWhenClause>(list);
    clause->SetValue(LiteralExpr<TqvSqlIntegerLiteral>(clause, w));
    clause->SetResult(LiteralExpr<TqvSQLStringLiteral>(clause, std::u16string_view(results[w - 1])));
    list->Add(clause);
  }
  caseNode->SetSimpleClauses(list);
  caseNode->SetElse(LiteralExpr<TqvSQLStringLiteral>(caseNode.get(), std::u16string_view(u"c")));

  TqvSqlOwned<TqvSqlsfCast> cast(platform::Create<TqvSqlsfCast>(nullptr));
  TFakeFactor* source = nullptr;
  cast->SetSource(FakeExpr(cast.get(), qvtDouble, source));
  cast->SetTarget(qvtInt32, 0, 0);

  double caseNs = 0, caseSqliteNs = 0, castNs = 0, castSqliteNs = 0;
  for (auto _ : aState) {
    Variant v;
    int64_t caseCheck = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const Variant& m : mods) {
      operand->Value = m;
      caseNode->GetValue(context, v);
      // The first UTF-16 unit of these ASCII letters has the same number as the UTF-8 byte that
      // SqliteScan adds, so the two sums can be compared directly.
      caseCheck += v.AsString()[0];
    }
    caseNs += Nanos(t0);
    int64_t castCheck = 0;
    t0 = std::chrono::steady_clock::now();
    for (const Variant& d : doubles) {
      source->Value = d;
      cast->GetValue(context, v);
      // The sum exposes a different rounding rule: x = 5 gives d = 0.714..., which SQLite's CAST
      // cuts to 0, while rounding to nearest would add 1.
      castCheck += v.AsInt64();
    }
    castNs += Nanos(t0);
    const int64_t sqliteCase = SqliteScan(
        sqlite.Db, "SELECT CASE x % 3 WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END FROM t", true, caseSqliteNs);
    const int64_t sqliteCast = SqliteScan(sqlite.Db, "SELECT CAST(d AS INTEGER) FROM t", false, castSqliteNs);
    if (caseCheck != sqliteCase || castCheck != sqliteCast)
      aState.SkipWithError("the two engines computed different values");
  }
  Report(aState, "CASE per row", caseNs, caseSqliteNs);
  Report(aState, "CAST per row", castNs, castSqliteNs);
  // The shared counters hold the CAST figures after the second Report, so both ratios are also
  // kept under names of their own.
  aState.counters["cast_ratio"] = castSqliteNs > 0 ? castNs / castSqliteNs : 0;
  aState.counters["case_ratio"] = caseSqliteNs > 0 ? caseNs / caseSqliteNs : 0;
}
BENCHMARK(BM_SqlCaseAndCastVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quill
