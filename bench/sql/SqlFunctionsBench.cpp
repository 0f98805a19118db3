// Built-in functions per row beside SQLite, over 10^6 values:
//   0: ABS(v)     a Double value per row
//   1: UPPER(s)   an ASCII text per row (no locale)
//   2: ROUND(v)   a Double value per row, halves away from zero
// Our side calls the shared built-in node as a field reference does: one
// typed argument list, its value replaced per row. SQLite computes the same
// function over an in-memory table of the same values in the same run. Both
// checksums must agree; the counters give ns per row of each and their
// ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesVariantList.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlFunctions.h"

namespace quill {
namespace {

using platform::Variant;

// Times one function at a time over a fixed, repeatable set of rows and checks the answer against
// SQLite before reporting. Values() builds the rows once, and both sides read them: the loop in
// BM_SqlFunctionsVsSqlite directly, SQLite through the table that TSqlite fills from them. A row's
// text is stored as an index into two parallel arrays, so kTexts and kTextsUtf8 must keep the same
// order. Each pass reduces a million results to one sum per engine, which is what gets compared.
constexpr int32_t kValues = 1000000;
const char16_t* const kTexts[] = {u"abc", u"Hello World", u"x", u"MiXeD case text", u"ABC"};
const char* const kTextsUtf8[] = {"abc", "Hello World", "x", "MiXeD case text", "ABC"};

struct TValues {
  std::vector<double> V;
  std::vector<int32_t> S;
};

const TValues& Values()
{
  static const TValues values = [] {
    TValues v;
    v.V.resize(kValues);
    v.S.resize(kValues);
    for (int32_t i = 0; i < kValues; ++i) {
      // Quarter steps from -250.0 to 250.0 are exact in binary, and every second multiple of 0.5
      // is a true half: i = 1002 gives 2 * 0.25 = 0.5. Whole cycles of 2001 rows cancel in the
      // ROUND sum, but the last 1501 rows stop at 125.0, so the checksum is not zero.
      v.V[i] = (i % 2001 - 1000) * 0.25;
      // Walks the texts in the order 0, 3, 1, 4, 2, each 200,000 times. Two of them become "ABC",
      // so UPPER must count 400,000.
      v.S[i] = (i * 3) % 5;
    }
    return v;
  }();
  return values;
}

struct TSqlite {
  sqlite3* Db = nullptr;
  TSqlite()
  {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE t(v REAL, s TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
    const TValues& values = Values();
    for (int32_t i = 0; i < kValues; ++i) {
      sqlite3_bind_double(insert, 1, values.V[i]);
      // SQLITE_STATIC is enough because the bound pointers are string literals.
      sqlite3_bind_text(insert, 2, kTextsUtf8[values.S[i]], -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(Db); }
  double Scalar(const char* aSql)
  {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Db, aSql, -1, &statement, nullptr);
    sqlite3_step(statement);
    double value = sqlite3_column_double(statement, 0);
    sqlite3_finalize(statement);
    return value;
  }
};

struct TWorkload {
  const char* Name;
  const char16_t* Function;
  const char* Sql;
};
const TWorkload kWorkloads[] = {
    {"ABS", u"ABS", "SELECT sum(abs(v)) FROM t"},
    {"UPPER", u"UPPER", "SELECT count(*) FROM t WHERE upper(s) = 'ABC'"},
    {"ROUND", u"ROUND", "SELECT sum(round(v)) FROM t"},
};

void BM_SqlFunctionsVsSqlite(benchmark::State& aState)
{
  const TWorkload& workload = kWorkloads[aState.range(0)];
  // Built on the first call and shared by the later workloads, so filling the table is in neither
  // engine's time.
  static TSqlite sqlite;
  const TValues& values = Values();
  TqvBaseSqlFunctionResolver* resolver = nullptr;
  auto* function = static_cast<TqvSqlAbstractFunc*>(GetServerWideResolverHub()->FindFunction(workload.Function,
                                                                                              resolver));
  // Index 1 must stay the UPPER entry of kWorkloads, as the argument type and the checksum both
  // depend on it.
  const bool text = aState.range(0) == 1;
  platform::TIntfPtr<IqvTypedVariantList> arguments = CreateTypedVariantList(1);
  arguments->SetTyped(0, Variant::Null(), text ? qvtNullString : qvtDouble, text ? 20 : 0, nullptr);
  TqvSqlContext context(nullptr, 0.0);

  double quillNs = 0, sqliteNs = 0;
  for (auto _ : aState) {
    auto start = std::chrono::steady_clock::now();
    double quillSum = 0;
    Variant result;
    for (int32_t i = 0; i < kValues; ++i) {
      arguments->SetExistingValue(0, text ? Variant(kTexts[values.S[i]]) : Variant(values.V[i]));
      function->Evaluate(*arguments, nullptr, context, result);
      if (text)
        quillSum += result.AsStringRef() == u"ABC" ? 1 : 0;
      else
        quillSum += result.AsDouble();
    }
    auto middle = std::chrono::steady_clock::now();
    // SQLite's time includes preparing and finalizing the statement as well as the scan.
    double sqliteSum = sqlite.Scalar(workload.Sql);
    auto end = std::chrono::steady_clock::now();
    quillNs += std::chrono::duration<double, std::nano>(middle - start).count();
    sqliteNs += std::chrono::duration<double, std::nano>(end - middle).count();
    // The tolerance is relative, with a small absolute part for sums near zero. For UPPER it is
    // about 0.4, so a single miscounted row still fails.
    if (std::fabs(quillSum - sqliteSum) > 1e-6 * std::fabs(sqliteSum) + 1e-9)
      aState.SkipWithError("the two engines computed different checksums");
  }
  const double perRow = double(aState.iterations()) * kValues;
  aState.counters["quill_ns_per_row"] = quillNs / perRow;
  aState.counters["sqlite_ns_per_row"] = sqliteNs / perRow;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("%s over %d values: QuillDB %.1f ns/row, SQLite %.1f ns/row, ratio %.2f\n", workload.Name, kValues,
              quillNs / perRow, sqliteNs / perRow, sqliteNs > 0 ? quillNs / sqliteNs : 0);
}
BENCHMARK(BM_SqlFunctionsVsSqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
