// A scan of 10^6 rows reading three columns (Int32, a text of 20, Double)
// three ways in one run:
//   - through the table proxy: FindMatching with the records in place,
//     each column read through its field proxy as a variant;
//   - through the table cursor's own ForEachRecord, reading the three
//     columns' stored bytes (the floor the proxy adds to);
//   - SQLite's sqlite3_step loop over an in-memory table of the same rows.
// The counters give ns per row of each and the proxy's ratio to both, and
// the proxy's scan alone (FindMatching reading no column), which splits the
// proxy's time into the scan and the values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

// Times the reading of one table of a million rows by three readers and checks that they all see
// the same values. TScanSetup first fills an engine table through its table proxy and an SQLite
// table from the same row formulas, outside the timed passes. Each iteration then runs four passes
// in turn: field proxies, raw record bytes, SQLite's step loop, and the proxy scan with a callback
// that only counts. The three reading passes fold their rows into sums that must agree, or the run
// is marked as failed. Elapsed times add up over the iterations and are divided by the total rows
// at the end.
constexpr int32_t kRows = 1000000;

// The owner handed to the table proxy by pointer, so it has to outlive that proxy. It answers with
// fixed values, and the calls a plain scan or insert has no use for end in an assertion.
class TBenchDatabase : public IqvSqlProxyDatabase {
 public:
  bool IsClosed() const override { return false; }
  const platform::TFormatSettings& GetFormatSettings() const override { return fSettings; }
  TqvErrorCode GetSessionOption(std::u16string_view, std::u16string&) override { return 8712; }
  void SetLastAutoIncValue(int64_t) override {}
  void ForgetTempTableCursor(TqvAbstractCursor*) override {}
  // The scans change no structure.
  void AddForeignKey(std::u16string_view, std::u16string_view, TqvSqlTableProxy*, int32_t, int32_t, bool,
                     const std::vector<std::u16string>&, std::u16string_view) override
  {
    platform::AssertionFailure();
  }
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> ParseSqlExpression(std::u16string_view,
                                                                         std::unique_ptr<TTokenList>&) override
  {
    // There is no block to return here, so the function relies on AssertionFailure not coming
    // back.
    platform::AssertionFailure();
  }

 private:
  platform::TFormatSettings fSettings;
};

// Names repeat after 9973 rows, so row 9973 is "Zeile 0" again. The longest, "Zeile 9972", has 10
// characters and fits the text column of 20.
std::u16string NameOf(int32_t aRow)
{
  return u"Zeile " + platform::IntToStr(aRow % 9973);
}

struct TScanSetup {
  TScanSetup()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(Database, u"Path", u"#proxyscan", nullptr, 2, 1, 0);
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    // The order of these calls fixes the field numbers 0, 1 and 2 that the inserts below and the
    // benchmark use.
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
    fields->AddField(u"Wert", u"", qvtDouble, 0, 0, false);
    Database->TableCreate(false, u"Scan", u"", dict.get(), 0, false);
    TqvAbstractCursor* cursor = nullptr;
    Database->CursorOpen(cursor, u"Scan", u"", 2, 1, 0, false);
    Proxy = std::make_unique<TqvSqlTableProxy>(nullptr, &Owner, static_cast<TqvServerBaseCursor*>(cursor), u"Scan",
                                               u"");
    // All rows go in under one transaction, and the bulk insert is opened inside it and ended
    // before the commit.
    Database->StartTransaction(false, false);
    Proxy->BeginBulkInsert();
    for (int32_t i = 0; i < kRows; ++i) {
      Proxy->InitRecord();
      Proxy->GetField(0)->SetValue(platform::Variant(i), false, true);
      Proxy->GetField(1)->SetValue(platform::Variant(NameOf(i)), false, true);
      Proxy->GetField(2)->SetValue(platform::Variant(i * 0.5), false, true);
      Proxy->InsertRecord(false);
    }
    Proxy->EndBulkInsert(false);
    Database->Commit();

    sqlite3_open(":memory:", &Sqlite);
    sqlite3_exec(Sqlite, "CREATE TABLE scan(nr INTEGER, name TEXT, wert REAL); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Sqlite, "INSERT INTO scan VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      const std::string name = platform::Utf16ToUtf8(NameOf(i));
      sqlite3_bind_int(insert, 1, i);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The binding outlives the
      // reset below, while the string dies at the end of each round.
      sqlite3_bind_text(insert, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, i * 0.5);
      sqlite3_step(insert);
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Sqlite, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The proxy goes first, while the engine and the owner it points to still exist. The members
  // then fall in reverse order, which leaves the engine until last.
  ~TScanSetup()
  {
    Proxy.reset();
    sqlite3_close(Sqlite);
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TqvAbstractDatabase* Database = nullptr;
  TBenchDatabase Owner;
  std::unique_ptr<TqvSqlTableProxy> Proxy;
  sqlite3* Sqlite = nullptr;
};

void BM_SqlProxyScanVsCursorVsSqlite(benchmark::State& aState)
{
  TScanSetup setup;
  TqvSqlTableProxy& proxy = *setup.Proxy;
  TqvSqlFieldProxy* nr = proxy.GetField(0);
  TqvSqlFieldProxy* name = proxy.GetField(1);
  TqvSqlFieldProxy* wert = proxy.GetField(2);
  TqvServerBaseCursor* cursor = proxy.GetCursor();
  TqvFieldsDescriptor* fields = proxy.GetFieldsDescriptor();
  // Offsets are fetched once, before the timing, so the cursor pass pays just for loading the
  // bytes.
  const int32_t nrOffset = nr->GetOffset();
  const int32_t nameOffset = name->GetOffset();
  const int32_t wertOffset = wert->GetOffset();
  double proxyNs = 0, cursorNs = 0, sqliteNs = 0, scanNs = 0;
  for (auto _ : aState) {
    // Each row adds its number, its Double cut to an integer, and 1 for a text that is not null.
    // Row 3 gives 3 + 1 + 1 = 5, and a full scan gives 750,000,000,000, which needs 64 bits.
    int64_t proxySum = 0, cursorSum = 0, sqliteSum = 0;
    // The variants live outside the callback and are reused from row to row, so their construction
    // is not part of the cost per row.
    platform::Variant a, b, c;
    auto t0 = std::chrono::steady_clock::now();
    proxy.FindMatching(false, false, [&] {
      nr->GetValue(a);
      name->GetValue(b);
      wert->GetValue(c);
      // The text is read (converted into the variant) but not copied again.
      proxySum += a.AsInteger() + int64_t(c.AsDouble()) + (b.IsNull() ? 0 : 1);
      return true;
    });
    auto t1 = std::chrono::steady_clock::now();
    cursor->DoSetToBegin();
    cursor->ForEachRecord(
        nullptr, false, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          if (!fields->IsRecordFieldNull(0, aRecord))
            cursorSum += qvLoadInt32(aRecord + nrOffset);
          double value;
          // Copied bytewise because a field's offset in the record need not be aligned for a
          // double.
          std::memcpy(&value, aRecord + wertOffset, 8);
          cursorSum += int64_t(value);
          // The length is used nowhere else. Without DoNotOptimize the compiler could drop the
          // strlen, and the pass would no longer read the text.
          benchmark::DoNotOptimize(std::strlen(reinterpret_cast<const char*>(aRecord + nameOffset)));
          cursorSum += fields->IsRecordFieldNull(1, aRecord) ? 0 : 1;
          return 0;
        },
        nullptr);
    auto t2 = std::chrono::steady_clock::now();
    // Preparing and finalizing the statement fall inside SQLite's measured time, spread over all
    // the rows.
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(setup.Sqlite, "SELECT nr, name, wert FROM scan", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW)
      sqliteSum += sqlite3_column_int(select, 0) + int64_t(sqlite3_column_double(select, 2)) +
                   (sqlite3_column_text(select, 1) ? 1 : 0);
    sqlite3_finalize(select);
    auto t3 = std::chrono::steady_clock::now();
    int64_t visited = 0;
    // A fresh start time keeps the counting pass out of SQLite's share, which ended at t3.
    auto t4 = std::chrono::steady_clock::now();
    proxy.FindMatching(false, false, [&] {
      ++visited;
      return true;
    });
    scanNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t4).count();
    if (proxySum != cursorSum || proxySum != sqliteSum || visited != kRows)
      aState.SkipWithError("the three scans read different values");
    proxyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    cursorNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    sqliteNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  // The times are sums over all iterations, so the divisor is too: 3 iterations give 3,000,000
  // rows.
  const double perRow = double(aState.iterations()) * kRows;
  aState.counters["proxy_ns_per_row"] = proxyNs / perRow;
  aState.counters["cursor_ns_per_row"] = cursorNs / perRow;
  aState.counters["sqlite_ns_per_row"] = sqliteNs / perRow;
  aState.counters["proxy_vs_cursor"] = cursorNs > 0 ? proxyNs / cursorNs : 0;
  aState.counters["proxy_vs_sqlite"] = sqliteNs > 0 ? proxyNs / sqliteNs : 0;
  aState.counters["proxy_scan_only_ns_per_row"] = scanNs / perRow;
  std::printf("proxy scan over %d rows: proxy %.1f ns/row (scan alone %.1f), cursor %.1f ns/row, SQLite %.1f "
              "ns/row; proxy/cursor %.2f, proxy/SQLite %.2f\n",
              kRows, proxyNs / perRow, scanNs / perRow, cursorNs / perRow, sqliteNs / perRow, proxyNs / cursorNs,
              proxyNs / sqliteNs);
}
BENCHMARK(BM_SqlProxyScanVsCursorVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quill
