// Point lookups by a unique Int32 key over the same rows, three ways in one
// run: the table cursor's RecordGetForKey (session frame, key built from a
// record buffer, index search, record read), the landed index engine called
// directly (BuildKey, SetToKey, ReadRecord), and SQLite (a prepared SELECT
// on a unique index of an in-memory database). The counters print the
// nanoseconds per lookup and the cursor's ratio to the other two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"

namespace quill {
namespace {

// Fills a memory table and an in-memory SQLite database with the same rows, then looks up each
// number once per method in the same shuffled order. TLookupSetup does the filling and keeps the
// cursor and the prepared SELECT ready, so that the measured part holds lookups only. The three
// lambdas in BM_CursorPointLookup share one miss counter, and NsPerLookup runs each of them over
// all the numbers.
constexpr int32_t kRows = 20000;
constexpr int32_t kByNr = 1;  // after the sequential index

struct TLookupSetup {
  TLookupSetup()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(Database, u"Path", u"#lookupbench", nullptr, 2, 1, 0);
    TqvServerFolder* folder = static_cast<TqvServerDatabase*>(Database)->GetFolder();

    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
    dict->EnsureIndicesDescriptor();
    TqvIndexDescriptor* byNr = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(byNr->GetKeyDescriptor())->AddKeyField(0);
    folder->CreateRootTable(u"Lookup", u"", Table, qvTableKindFolderMemory, dict.get(), 0);
    Fields = Table->GetDictionary()->GetFieldsDescriptor();

    // The constant seed makes the lookup order repeat from run to run of the same build.
    std::mt19937 random(42);
    for (int32_t i = 0; i < kRows; ++i)
      Numbers.push_back(i * 7 + 1);
    Database->StartTransaction(false, false);
    auto* transaction = static_cast<TqvServerTransContext*>(Database->GetTransContext())->GetTransaction();
    TqvServerTransactionLevelTableLink* link = nullptr;
    // The record and index engines are called without a cursor here, so the table link is acquired
    // by hand before the first row is added.
    transaction->AcquireTableLink(Table, true, false, nullptr, link);
    for (int32_t nr : Numbers) {
      std::vector<uint8_t> record = Record(nr);
      TqvRefNr refNr = 0;
      // AddRecord comes first because it supplies the refNr that the index keys then point to.
      Table->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
      Table->GetIndicesEngine()->InsertRecordKeys(transaction, record.data(), nullptr, refNr);
    }
    // Committed before the lookups, which run outside this transaction.
    Database->Commit();
    Cursor = TqvServerTableCursor::Create(Database, false, true, true, 0, Table);
    Cursor->SwitchToIndex(u"", kByNr, false);
    // Shuffled only after the inserts: the rows go in by ascending number, but the lookups jump
    // about instead of walking along neighbouring keys.
    std::shuffle(Numbers.begin(), Numbers.end(), random);

    sqlite3_open(":memory:", &Sqlite);
    // The id column is SQLite's rowid, so a search by nr goes through the index bynr and then to
    // the table row for the name.
    sqlite3_exec(Sqlite, "CREATE TABLE t(id INTEGER PRIMARY KEY, nr INTEGER NOT NULL, name TEXT);"
                         "CREATE UNIQUE INDEX bynr ON t(nr);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(Sqlite, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Sqlite, "INSERT INTO t(nr, name) VALUES (?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      // Computed from i rather than read from Numbers, which is shuffled by now, so SQLite also
      // receives its rows in ascending order.
      sqlite3_bind_int(insert, 1, i * 7 + 1);
      sqlite3_bind_text(insert, 2, "row", -1, SQLITE_STATIC);
      sqlite3_step(insert);
      // A statement must be reset after a step before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Sqlite, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(Sqlite, "SELECT nr, name FROM t WHERE nr = ?", -1, &Select, nullptr);
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one. The cursor is freed here, before the Engine member is destroyed after the body.
  ~TLookupSetup()
  {
    sqlite3_finalize(Select);
    sqlite3_close(Sqlite);
    Cursor->Free();
  }

  // Builds a full record for aNr; it reads the record length from Fields, so the table must exist
  // already. The name buffer holds the field's 20 characters and a terminator.
  std::vector<uint8_t> Record(int32_t aNr) const
  {
    std::vector<uint8_t> record(static_cast<size_t>(Fields->GetRecordLength()));
    Fields->InitRecord(record.data());
    uint8_t number[4];
    qvStoreInt32(number, aNr);
    Fields->SetRecordFieldData(0, record.data(), number);
    char name[21] = "row";
    Fields->SetRecordFieldData(1, record.data(), name);
    return record;
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TqvAbstractDatabase* Database = nullptr;
  TqvServerRootTable* Table = nullptr;
  TqvFieldsDescriptor* Fields = nullptr;
  TqvServerTableCursor* Cursor = nullptr;
  std::vector<int32_t> Numbers;
  sqlite3* Sqlite = nullptr;
  sqlite3_stmt* Select = nullptr;
};

// Nanoseconds per lookup of aLookup over every number once.
template <class F>
double NsPerLookup(const std::vector<int32_t>& aNumbers, F&& aLookup)
{
  // The clock is read only around the whole loop, which spreads its cost over 20,000 lookups.
  auto start = std::chrono::steady_clock::now();
  for (int32_t nr : aNumbers)
    benchmark::DoNotOptimize(aLookup(nr));
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / double(aNumbers.size());
}

void BM_CursorPointLookup(benchmark::State& aState)
{
  TLookupSetup setup;
  // A complete record serves as the search buffer, and only its number is replaced for each
  // lookup. The initial 0 matches no row, as the numbers start at 1.
  std::vector<uint8_t> search = setup.Record(0);
  std::vector<uint8_t> record(search.size());
  TqvBaseIndexEngine* index = setup.Table->GetIndicesEngine()->GetIndexEngine(kByNr);
  TqvBaseKeyEngine* keys = index->GetKeyEngine();
  // Declared after setup, the path is destroyed before the table and engine it belongs to.
  TqvIndexPathPtr path = index->CreatePath();
  uint8_t* key = keys->AllocKey();
  TqvBaseRecordEngine* records = setup.Table->GetRecordEngine();
  int64_t misses = 0;

  const auto viaCursor = [&](int32_t aNr) {
    // Writes straight to the start of the buffer, which is right only while Nr is the first field
    // and lies at offset 0. A changed field list would need the field's offset here and in
    // viaEngine.
    qvStoreInt32(search.data(), aNr);
    const TqvErrorCode code = setup.Cursor->RecordGetForKey(0, 0, true, true, record.data(), search.data(), false);
    // Adds 1 for a nonzero code. Every number looked up was inserted, so the misses counter should
    // end at 0.
    misses += code != 0;
    return record[0];
  };
  const auto viaEngine = [&](int32_t aNr) {
    qvStoreInt32(search.data(), aNr);
    keys->BuildKey(search.data(), key, 0, true);
    // The record is read only when the key was found and the path stands on a record, since its
    // refNr comes from that path.
    if (index->SetToKey(nullptr, key, nullptr, smFirstEqual, path.get(), 0, 0, 0) && path->IsOnRecord())
      records->ReadRecord(nullptr, record.data(), path->GetRefNr());
    else
      ++misses;
    return record[0];
  };
  const auto viaSqlite = [&](int32_t aNr) {
    sqlite3_bind_int(setup.Select, 1, aNr);
    int32_t found = 0;
    if (sqlite3_step(setup.Select) == SQLITE_ROW) {
      found = sqlite3_column_int(setup.Select, 0);
      // The name is fetched too, because the other two ways deliver the whole record. The pointer
      // is valid only until the reset below.
      benchmark::DoNotOptimize(sqlite3_column_text(setup.Select, 1));
    } else {
      ++misses;
    }
    sqlite3_reset(setup.Select);
    return found;
  };

  size_t next = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(viaCursor(setup.Numbers[next]));
    // Wraps round, as the library may ask for more iterations than there are numbers.
    next = (next + 1) % setup.Numbers.size();
  }
  // The timed loop covers the cursor alone; the ratios come from these three passes, which use the
  // same numbers in the same order.
  const double cursorNs = NsPerLookup(setup.Numbers, viaCursor);
  const double engineNs = NsPerLookup(setup.Numbers, viaEngine);
  const double sqliteNs = NsPerLookup(setup.Numbers, viaSqlite);
  // Freed only after the last use of viaEngine, which builds every key in this buffer.
  keys->FreeKey(key);
  aState.counters["cursor_ns"] = cursorNs;
  aState.counters["engine_ns"] = engineNs;
  aState.counters["sqlite_ns"] = sqliteNs;
  aState.counters["cursor_vs_engine"] = engineNs > 0 ? cursorNs / engineNs : 0;
  aState.counters["cursor_vs_sqlite"] = sqliteNs > 0 ? cursorNs / sqliteNs : 0;
  aState.counters["misses"] = double(misses);
}
BENCHMARK(BM_CursorPointLookup)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace quill
