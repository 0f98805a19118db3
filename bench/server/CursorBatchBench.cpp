// Reading a whole table through the table cursor, two ways in one run: in
// batches (RecordGetBatchEx into one memory stream, as the dataset layer's
// block reading does) and record by record (RecordGetNext), both through
// the session frame on the index "ByNr". Also the insert batch that loads
// the table. The counters print the nanoseconds per record and the batch
// read's ratio to the single steps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"

namespace quill {
namespace {

// Loads generated rows into a memory table with one batch insert, then reads them back through the
// same cursor in batches and in single steps. TBatchSetup builds the engine, table and cursor, and
// its MakeInsertStream produces the input for the load, which must run before either read function
// has anything to count. Both read functions first move the cursor back to the start, so passes
// can follow one another in any order, and NsPerRecord times them in the same way.
constexpr int32_t kBatchRows = 20000;

struct TBatchSetup {
  TBatchSetup()
  {
    Engine.reset(platform::Create<TqvServerEngine>());
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->Open();
    TqvAbstractSession* session = nullptr;
    Engine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0);
    session->DatabaseOpen(Database, u"Path", u"#batchbench", nullptr, 2, 1, 0);
    TqvServerFolder* folder = static_cast<TqvServerDatabase*>(Database)->GetFolder();
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 20, 0, false);
    dict->EnsureIndicesDescriptor();
    TqvIndexDescriptor* byNr = dict->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(byNr->GetKeyDescriptor())->AddKeyField(0);
    folder->CreateRootTable(u"Batch", u"", Table, qvTableKindFolderMemory, dict.get(), 0);
    // Taken from the table's own dictionary, because the local dict goes out of scope when the
    // constructor ends.
    Fields = Table->GetDictionary()->GetFieldsDescriptor();
    Cursor = TqvServerTableCursor::Create(Database, false, true, true, 0, Table);
    Cursor->SwitchToIndex(u"ByNr", 0, false);
  }
  // The body runs before the members are destroyed, so the cursor is freed while Engine still
  // exists.
  ~TBatchSetup() { Cursor->Free(); }

  // An insert stream of the rows (Nr 1, 8, 15, ...).
  void MakeInsertStream(TqvMemoryStream& aStream) const
  {
    // The stream starts with two 32-bit words, 0 and the row count. Each row follows as a 32-bit
    // length and that many record bytes, so the whole takes 8 + 20000 * (4 + length) bytes.
    const int32_t length = Fields->GetRecordLength();
    std::vector<uint8_t> record(static_cast<size_t>(length));
    uint8_t word[4];
    aStream.Clear();
    qvStoreInt32(word, 0);
    aStream.WriteBuffer(word, 4);
    qvStoreInt32(word, kBatchRows);
    aStream.WriteBuffer(word, 4);
    for (int32_t i = 0; i < kBatchRows; ++i) {
      Fields->InitRecord(record.data());
      // The numbers rise in steps of 7, from 1 for row 0 to 139994 for row 19999, so the unique
      // index ByNr meets no duplicate.
      qvStoreInt32(word, i * 7 + 1);
      Fields->SetRecordFieldData(0, record.data(), word);
      char name[21] = "row";
      Fields->SetRecordFieldData(1, record.data(), name);
      qvStoreInt32(word, length);
      aStream.WriteBuffer(word, 4);
      aStream.WriteBuffer(record.data(), length);
    }
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> Engine;
  TqvAbstractDatabase* Database = nullptr;
  TqvServerRootTable* Table = nullptr;
  TqvFieldsDescriptor* Fields = nullptr;
  TqvServerTableCursor* Cursor = nullptr;
};

// Records read by one pass of batches of up to aMaxBytes.
int64_t ReadInBatches(TqvServerTableCursor* aCursor, TqvMemoryStream& aStream, int32_t aMaxBytes)
{
  aCursor->SetToBegin();
  int64_t records = 0;
  for (;;) {
    aCursor->RecordGetBatchEx(aMaxBytes, 0, true, 0, &aStream);
    // The pointer is fetched again after each batch, so the loop does not depend on the stream's
    // memory staying in place.
    const auto* bytes = static_cast<const uint8_t*>(aStream.Memory());
    // The second word of a batch holds its record count and the first a code that is 0 while more
    // may follow. The count is added before the code is tested, because the batch that ends the
    // pass can still carry records.
    records += qvLoadInt32(bytes + 4);
    if (qvLoadInt32(bytes) != 0)
      return records;
  }
}

int64_t ReadStepByStep(TqvServerTableCursor* aCursor, std::vector<uint8_t>& aRecord)
{
  // aRecord must hold a whole record, since each step writes one into it.
  aCursor->SetToBegin();
  int64_t records = 0;
  while (aCursor->RecordGetNext(0, aRecord.data()) == 0)
    ++records;
  return records;
}

// The best of five passes (the machine is shared: one pass may be held up).
template <class F>
double NsPerRecord(F&& aPass)
{
  double best = 0;
  for (int32_t pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t records = aPass();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    const double ns = records > 0 ? spent.count() / double(records) : 0;
    // The first pass is always taken, otherwise the starting 0 would stay the minimum. A pass of 2
    // ms over 20,000 records gives 100 ns.
    if (pass == 0 || ns < best)
      best = ns;
  }
  return best;
}

void BM_CursorBatchRead(benchmark::State& aState)
{
  // Google Benchmark may call this function several times while it settles on an iteration count,
  // and each call builds and loads its own table outside the timed loop.
  TBatchSetup setup;
  TqvMemoryStream insert;
  setup.MakeInsertStream(insert);
  const auto loadStart = std::chrono::steady_clock::now();
  setup.Cursor->RecordInsertBatch(&insert);
  const std::chrono::duration<double, std::nano> loadSpent = std::chrono::steady_clock::now() - loadStart;

  TqvMemoryStream stream;
  std::vector<uint8_t> record(static_cast<size_t>(setup.Fields->GetRecordLength()));
  int64_t read = 0;
  for (auto _ : aState)
    read += ReadInBatches(setup.Cursor, stream, 1 << 20);
  aState.SetItemsProcessed(read);
  // The counters come from separate passes after the timed loop, so that both ways of reading are
  // measured by the same best-of-five rule.
  const double batchNs = NsPerRecord([&] { return ReadInBatches(setup.Cursor, stream, 1 << 20); });
  const double stepNs = NsPerRecord([&] { return ReadStepByStep(setup.Cursor, record); });
  aState.counters["batch_ns"] = batchNs;
  aState.counters["step_ns"] = stepNs;
  // Below 1 the batches are faster: 50 ns against 200 ns gives 0.25.
  aState.counters["batch_vs_step"] = stepNs > 0 ? batchNs / stepNs : 0;
  // This is one single load, not a best of five, and excludes building the insert stream.
  aState.counters["insert_batch_ns"] = loadSpent.count() / kBatchRows;
}
BENCHMARK(BM_CursorBatchRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
