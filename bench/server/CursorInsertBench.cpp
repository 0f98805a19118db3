// Inserts of the same rows into a table of an in-memory folder, two ways in
// one run, each round inside one user transaction that is rolled back after
// the measured part: the table cursor's RecordInsert (session frame, write
// checks, file-lock probe, table link, defaults and auto-increment slots,
// BLOB step, record events, record, keys, saved path) and the storage
// engines called directly (AddRecord, InsertRecordKeys). Without the disk,
// the ratio shows what the cursor's own steps cost. The counters print the
// nanoseconds per insert and the cursor's ratio to the direct calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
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

constexpr int32_t kRows = 20000;

struct TInsertSetup {
  TInsertSetup()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(Database, u"Path", u"#insertbench", nullptr, 2, 1, 0);
    TqvServerFolder* folder = static_cast<TqvServerDatabase*>(Database)->GetFolder();
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"Key", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Value", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Text", u"", qvtNullString, 44, 0, true);
    TqvIndexDescriptor* byKey = dict->EnsureIndicesDescriptor()->AddIndex(u"ByKey", 0, idUnique, u"",
                                                                         &TqvNoNullCompKeyDescriptor::ClassInfo);
    static_cast<TqvCompKeyDescriptor*>(byKey->GetKeyDescriptor())->AddKeyField(0);
    folder->CreateRootTable(u"Insert", u"", Table, qvTableKindFolderMemory, dict.get(), 0);
    Fields = Table->GetDictionary()->GetFieldsDescriptor();
    Cursor = TqvServerTableCursor::Create(Database, false, true, true, 0, Table);
    Cursor->SwitchToIndex(u"ByKey", 0, false);

    std::mt19937_64 random(29);
    for (int32_t i = 0; i < kRows; ++i) {
      std::vector<uint8_t> record(size_t(Fields->GetRecordLength()), 0);
      qvStoreInt64(record.data() + Fields->GetField(0)->GetOffset(), int64_t(random() >> 2));
      qvStoreInt64(record.data() + Fields->GetField(1)->GetOffset(), i);
      std::memcpy(record.data() + Fields->GetField(2)->GetOffset(), "Ein Text von mittlerer Laenge", 29);
      Records.push_back(std::move(record));
    }
  }
  ~TInsertSetup()
  {
    Cursor->Free();
    Engine.reset();
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TqvAbstractDatabase* Database = nullptr;
  TqvServerRootTable* Table = nullptr;
  TqvFieldsDescriptor* Fields = nullptr;
  TqvServerTableCursor* Cursor = nullptr;
  std::vector<std::vector<uint8_t>> Records;
};

// Seconds per insert of one round through aInsert, inside a user
// transaction rolled back afterwards.
template <class F>
double Round(TInsertSetup& aSetup, F&& aInsert)
{
  aSetup.Database->StartTransaction(false, false);
  const auto start = std::chrono::steady_clock::now();
  for (std::vector<uint8_t>& record : aSetup.Records)
    aInsert(record.data());
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  aSetup.Database->Rollback();
  return seconds.count() / double(aSetup.Records.size());
}

void BM_CursorInsertVsEngines(benchmark::State& aState)
{
  TInsertSetup setup;
  double cursor = 0;
  double direct = 0;
  int64_t rounds = 0;
  for (auto _ : aState) {
    const double viaCursor = Round(setup, [&](uint8_t* aRecord) {
      if (setup.Cursor->RecordInsert(0, aRecord) != 0)
        aState.SkipWithError("cursor insert failed");
    });
    auto* context = static_cast<TqvServerTransContext*>(setup.Database->GetTransContext());
    TqvServerTransaction* current = nullptr;
    const double viaEngines = Round(setup, [&](uint8_t* aRecord) {
      if (!current) {
        // The exclusive table link, once per round.
        current = context->GetTransaction();
        TqvServerTransactionLevelTableLink* link = nullptr;
        current->AcquireTableLink(setup.Table, true, false, nullptr, link);
      }
      TqvRefNr refNr = 0;
      setup.Table->GetRecordEngine()->AddRecord(current, refNr, aRecord);
      if (setup.Table->GetIndicesEngine()->InsertRecordKeys(current, aRecord, nullptr, refNr) != 0)
        aState.SkipWithError("direct insert failed");
    });
    aState.SetIterationTime(viaCursor + viaEngines);
    cursor += viaCursor;
    direct += viaEngines;
    ++rounds;
  }
  if (rounds > 0) {
    aState.counters["cursor_ns"] = cursor / double(rounds) * 1e9;
    aState.counters["engines_ns"] = direct / double(rounds) * 1e9;
    aState.counters["cursor/engines"] = direct > 0 ? cursor / direct : 0;
  }
}
BENCHMARK(BM_CursorInsertVsEngines)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quill
