// Building a B*-tree index of 1,000,000 keys in shuffled order: by the bulk
// builder (keys gathered in 4 MiB containers, sorted, merged and written
// bottom-up) and key by key with InsertKey, each inside one transaction
// that is rolled back afterwards (outside the timing). Keys are an Int32 or
// a text of 12 characters (bytes, case kept), unique. The report runs both
// on the same keys in one process and prints how many times faster the
// bulk build is, and the nodes of both trees (the bulk-built one is about
// 80 per cent full, every node written once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

constexpr int32_t kKeys = 1000000;

// Commits and rolls back the way the server engine does.
class TBulkBenchTransaction : public TqvBaseTransaction {
  QV_CLASS(TBulkBenchTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    if (!EndNested(level))
      return;
    TqvFlushList flushList;
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(false);
    level->Free();
  }
  void Rollback() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    if (EndNested(level))
      GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};
QV_IMPLEMENT_CLASS(TBulkBenchTransaction, TqvBaseTransaction)

// A table of "Nr" (Int32) and "Name" (NullString of 12) with one unique
// index over one of them, in a temporary folder with its own buffer
// manager, and the records of the keys 0 .. kKeys - 1 in shuffled order.
class TBulkBenchTable {
 public:
  explicit TBulkBenchTable(bool aText)
      : fDir(std::filesystem::temp_directory_path() /
             ("quill-bench-bulk-" + std::to_string(::getpid()) + (aText ? "-text" : "-int")))
  {
    std::filesystem::create_directories(fDir);
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->EnsureIndicesDescriptor();
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 12, 0, false);
    TqvIndexDescriptor* index = fDict->GetIndicesDescriptor()->AddIndex(u"Keys", 0, idUnique, u"");
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aText ? 1 : 0);
    fIndex = index->GetIndexNumber();
    fDict->ValidateAndUpgrade(true);
    fManager = platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string()));
    fManager->SetMaxRam(1024);
    fFile = TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16((fDir / "table.qv1").string()), fManager);
    fFile->SetBlockSizeIndex(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetSecondEngineName(u"ft4jGfqqqii");
    fFile->SetHighestOwnerId(int32_t(fDict->GetCurrentID()));
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile, 0, u"table");
    TBulkBenchTransaction* transaction = NewTransaction();
    platform::TStringList passwords;
    fFile->InitHeaderAccess(transaction, passwords, qv2xHeaderSignature);
    fStreams = TqvBaseStreamEngine::CreateForDictionary(fDict.get(), fAccess.get(), transaction);
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction);
    fIndices = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, transaction, fRecords.get(),
                                                         {fAccess.get()}, fStreams.get());
    transaction->Commit();
    transaction->Free();

    std::vector<int32_t> order(static_cast<size_t>(kKeys));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(4711));
    const int32_t length = fields->GetRecordLength();
    fRecordLength = size_t(length);
    fData.resize(fRecordLength * order.size());
    char name[16];
    for (size_t i = 0; i < order.size(); ++i) {
      uint8_t* record = fData.data() + i * fRecordLength;
      fields->InitRecord(record);
      fields->SetRecordFieldData(0, record, &order[i]);
      std::snprintf(name, sizeof name, "N%011d", order[i]);
      fields->SetRecordFieldData(1, record, name);
    }
  }
  ~TBulkBenchTable()
  {
    fIndices.reset();
    fRecords.reset();
    fStreams.reset();
    fAccess.reset();
    fFile->Free();
    fManager->Free();
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
  }

  TBulkBenchTransaction* NewTransaction() { return platform::Create<TBulkBenchTransaction>(fManager, false, nullptr); }
  TqvBaseIndexEngine& Index() const { return *fIndices->GetIndexEngine(fIndex); }
  const uint8_t* Record(size_t aIndex) const { return fData.data() + aIndex * fRecordLength; }

  // Builds the index in a new transaction; answers false when the index
  // did not end up with every key.
  bool Build(TBulkBenchTransaction* aTransaction, bool aBulk)
  {
    if (aBulk) {
      TqvBulkBuilderPtr builder = Index().CreateBulkBuilder(aTransaction);
      for (size_t i = 0; i < size_t(kKeys); ++i)
        if (builder->AddRecord(TqvRefNr(i + 1), Record(i), aTransaction) != 0)
          return false;
      if (builder->Finish(aTransaction) != 0)
        return false;
    } else {
      TqvBaseKeyEngine* keys = Index().GetKeyEngine();
      std::vector<uint8_t> key(keys->GetKeyLength());
      for (size_t i = 0; i < size_t(kKeys); ++i) {
        if (keys->BuildKey(Record(i), key.data(), TqvRefNr(i + 1), false) != 0 ||
            !Index().InsertKey(aTransaction, key.data(), nullptr, TqvRefNr(i + 1)))
          return false;
      }
    }
    int32_t count = 0;
    Index().GetKeyCount(aTransaction, count);
    return count == kKeys;
  }

 private:
  std::filesystem::path fDir;
  TqvItemPtr<TqvServerDataDict> fDict;
  int32_t fIndex = 0;
  TqvBufferManager* fManager = nullptr;
  TqvBaseFile* fFile = nullptr;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fStreams;
  TqvRecordEnginePtr fRecords;
  TqvIndicesEnginePtr fIndices;
  size_t fRecordLength = 0;
  std::vector<uint8_t> fData;
};

// One build of kKeys keys per iteration; range(0): 1 bulk, 0 key by key;
// range(1): 1 text key, 0 Int32 key.
void BM_BstarTreeBuild(benchmark::State& aState)
{
  const bool bulk = aState.range(0) != 0;
  TBulkBenchTable table(aState.range(1) != 0);
  for (auto _ : aState) {
    TBulkBenchTransaction* transaction = table.NewTransaction();
    if (!table.Build(transaction, bulk))
      aState.SkipWithError("the index did not get every key");
    aState.PauseTiming();
    transaction->Rollback();
    transaction->Free();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * kKeys);
  aState.SetLabel(std::string(bulk ? "bulk" : "single inserts") + (aState.range(1) != 0 ? ", text" : ", Int32"));
}
BENCHMARK(BM_BstarTreeBuild)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Both ways on the same keys in one run: the seconds of each, how many
// times faster the bulk build is, and the nodes of each tree.
void BM_BstarTreeBuildReport(benchmark::State& aState)
{
  using TClock = std::chrono::steady_clock;
  TBulkBenchTable table(aState.range(0) != 0);
  double seconds[2] = {};
  double nodes[2] = {};
  for (auto _ : aState) {
    for (bool bulk : {true, false}) {
      TBulkBenchTransaction* transaction = table.NewTransaction();
      const auto start = TClock::now();
      if (!table.Build(transaction, bulk))
        aState.SkipWithError("the index did not get every key");
      seconds[bulk ? 1 : 0] += std::chrono::duration<double>(TClock::now() - start).count();
      nodes[bulk ? 1 : 0] = table.Index().GetHeaderAccess(transaction, 0, 0, false, false)->GetBlockCount();
      transaction->Rollback();
      transaction->Free();
    }
  }
  aState.counters["bulk s"] = seconds[1];
  aState.counters["single s"] = seconds[0];
  aState.counters["single/bulk"] = seconds[0] / seconds[1];
  aState.counters["bulk nodes"] = nodes[1];
  aState.counters["single nodes"] = nodes[0];
  aState.SetLabel(aState.range(0) != 0 ? "text" : "Int32");
}
BENCHMARK(BM_BstarTreeBuildReport)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
