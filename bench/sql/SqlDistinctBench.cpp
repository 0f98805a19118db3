// The distinct-value set beside SQLite: 10^6 integer values (300,000
// distinct) and 10^6 text values (200,000 distinct, hashed under locale
// 1031) added to the set, and SQLite's SELECT COUNT(DISTINCT x) over an
// in-memory table holding the same values, in the same run. Both counts
// must agree; the counters give ns per value of each and their ratio.
// Beside it: ns per SqlCompareValues for Int32, Double, ordinal text and
// locale text.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpUnique.h"

namespace quill {
namespace {

using platform::Variant;

constexpr int32_t kValues = 1000000;

std::string TextValue(int32_t i)
{
  return "Aufgabe " + std::to_string((int64_t(i) * 7919) % 200000);
}

int32_t IntValue(int32_t i)
{
  return static_cast<int32_t>((int64_t(i) * 104729) % 300000);
}

// SQLite's count of distinct values of one column.
int64_t SqliteCountDistinct(bool aText, double& aNs)
{
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, aText ? "CREATE TABLE t(x TEXT)" : "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
  for (int32_t i = 0; i < kValues; ++i) {
    if (aText) {
      const std::string text = TextValue(i);
      sqlite3_bind_text(insert, 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int(insert, 1, IntValue(i));
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(DISTINCT x) FROM t", -1, &count, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3_step(count);
  const int64_t result = sqlite3_column_int64(count, 0);
  aNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_finalize(count);
  sqlite3_close(db);
  return result;
}

void RunDistinct(benchmark::State& aState, bool aText)
{
  std::vector<Variant> values;
  values.reserve(kValues);
  for (int32_t i = 0; i < kValues; ++i) {
    if (aText) {
      const std::string text = TextValue(i);
      values.emplace_back(std::u16string(text.begin(), text.end()));
    } else {
      values.emplace_back(IntValue(i));
    }
  }
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  double quillNs = 0;
  double sqliteNs = 0;
  for (auto _ : aState) {
    const auto t0 = std::chrono::steady_clock::now();
    TqvSqlUniqueVariantList set(aText ? &german : nullptr);
    int64_t ours = 0;
    for (const Variant& v : values)
      ours += set.Add(v);
    quillNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const int64_t theirs = SqliteCountDistinct(aText, sqliteNs);
    if (ours != theirs)
      aState.SkipWithError("the two engines counted different values");
    benchmark::DoNotOptimize(ours);
  }
  const double perValue = double(aState.iterations()) * kValues;
  aState.counters["quill_ns_per_value"] = quillNs / perValue;
  aState.counters["sqlite_ns_per_value"] = sqliteNs / perValue;
  aState.counters["ratio"] = sqliteNs > 0 ? quillNs / sqliteNs : 0;
  std::printf("distinct %s over %d values: QuillDB %.1f ns/value, SQLite %.1f ns/value, ratio %.2f\n",
              aText ? "text (1031)" : "integers", kValues, quillNs / perValue, sqliteNs / perValue,
              sqliteNs > 0 ? quillNs / sqliteNs : 0.0);
}

void BM_SqlDistinctIntegersVsSqlite(benchmark::State& aState)
{
  RunDistinct(aState, false);
}
BENCHMARK(BM_SqlDistinctIntegersVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SqlDistinctTextVsSqlite(benchmark::State& aState)
{
  RunDistinct(aState, true);
}
BENCHMARK(BM_SqlDistinctTextVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

// ns per SqlCompareValues("<") of two values of one kind.
void BM_SqlCompareValues(benchmark::State& aState)
{
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  Variant a;
  Variant b;
  const TqvLocaleDescriptor* locale = nullptr;
  switch (aState.range(0)) {
    case 0:
      a = Variant(int32_t(12345));
      b = Variant(int32_t(12346));
      aState.SetLabel("Int32");
      break;
    case 1:
      a = Variant(1.25);
      b = Variant(1.5);
      aState.SetLabel("Double");
      break;
    case 2:
      a = Variant(u"Aufgabe 12345");
      b = Variant(u"Aufgabe 12346");
      aState.SetLabel("ordinal text");
      break;
    default:
      a = Variant(u"Aufgabe 12345");
      b = Variant(u"Aufgabe 12346");
      locale = &german;
      aState.SetLabel("locale text (1031)");
      break;
  }
  for (auto _ : aState)
    benchmark::DoNotOptimize(SqlCompareValues(qvRelOpLess, a, b, locale, locale, false, false, false));
}
BENCHMARK(BM_SqlCompareValues)->DenseRange(0, 3);

}  // namespace
}  // namespace quill

namespace quill {
namespace {

// How many different hash values the text workload has (the rotate-xor
// hash leaves values that differ only in their last characters close).
void BM_SqlDistinctTextHashSpread(benchmark::State& aState)
{
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  std::vector<uint8_t> buffer;
  for (auto _ : aState) {
    std::vector<uint32_t> hashes;
    for (int32_t i = 0; i < 200000; ++i) {
      const std::string text = TextValue(i);
      hashes.push_back(SqlVariantHash(Variant(std::u16string(text.begin(), text.end())), &german, &buffer));
    }
    std::sort(hashes.begin(), hashes.end());
    aState.counters["distinct_hashes"] = double(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  }
}
BENCHMARK(BM_SqlDistinctTextHashSpread)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quill
