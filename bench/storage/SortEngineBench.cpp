// Records sorted per second by the merge sort engine, put and read back in
// order. Records have 80-byte slots (13,107 fit in the engine's buffer);
// the key is either an Int32 or a text of 30 to 32 characters under German
// collation. 9,000 records sort in memory; 200,000 go through 16 sorted
// runs in temporary table files, three intermediate merges of five runs
// and a final merge of four while they are read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/storage/engines/qvseSortEngineMerge.h"
#include "engine/storage/engines/qvseTemporaryTable.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/SysUtils.h"

namespace quill {
namespace {

constexpr uint32_t kGerman = 0x0407;
constexpr int64_t kInMemory = 9000;
constexpr int64_t kSpilled = 200000;

// A table of "Nr" (Int32), "Name" (NullString of 40) and "Pad" (ByteArray
// of 24), its records, and temporary tables in a folder of their own.
class TSortBench {
 public:
  TSortBench(bool aTextKey, int64_t aCount)
      : fDir(std::filesystem::temp_directory_path() / ("quill-bench-sort-" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(fDir);
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 40, 0, false);
    fields->AddField(u"Pad", u"", qvtByteArray, 24, 0, false);
    fIndex = fDictionary->GetIndicesDescriptor()->AddIndex(u"Order", 0, idAllowDuplicates, u"");
    auto* key = static_cast<TqvCompKeyDescriptor*>(fIndex->GetKeyDescriptor());
    if (aTextKey)
      key->AddKeyField(1, &TqvTextKeyFieldDescriptor::ClassInfo)->AddLocaleDescriptor()->SetLocale(kGerman);
    else
      key->AddKeyField(0);
    fDictionary->ValidateAndUpgrade(true);

    std::mt19937 random(4711);
    const char* syllables[] = {"an", "be", "sch", "\xE4u", "\xF6r", "str", "\xDF", "el", "Ma", "ng", "Ob", "en"};
    std::vector<char> name(41);
    for (int64_t i = 0; i < aCount; ++i) {
      std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      const int32_t nr = int32_t(random());
      fields->SetRecordFieldData(0, record.data(), &nr);
      std::string text;
      while (text.size() < 30)
        text += syllables[random() % 12];
      std::fill(name.begin(), name.end(), 0);
      std::copy(text.begin(), text.end(), name.begin());
      fields->SetRecordFieldData(1, record.data(), name.data());
      fRecords.push_back(std::move(record));
    }

    fManager.reset(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string())));
    fManager->SetMaxRam(64);
    fTables = std::make_unique<TqvStorageTemporaryTables>(fManager.get(), platform::Utf8ToUtf16(fDir.string()));
  }

  ~TSortBench()
  {
    fTables.reset();
    fManager.reset();
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
  }

  // Puts every record and reads them back in order; false on a failure.
  bool SortOnce()
  {
    TqvSortEnginePtr engine(qvSortEngineClass->Create(fTables.get(), fIndex, fDictionary.get()));
    for (const std::vector<uint8_t>& record : fRecords)
      if (engine->Put(record.data()) != 0)
        return false;
    int64_t read = 0;
    uint8_t* record = nullptr;
    engine->Iterate(&record, nullptr, [&](void*, uint8_t*, int32_t, int32_t) { return ++read, false; }, nullptr);
    return read == int64_t(fRecords.size()) && engine->GetNext(nullptr) == qvErrEOF;
  }

 private:
  std::filesystem::path fDir;
  std::unique_ptr<TqvDataDictionary> fDictionary{qvNewItem<TqvDataDictionary>()};
  TqvIndexDescriptor* fIndex = nullptr;
  std::vector<std::vector<uint8_t>> fRecords;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  std::unique_ptr<TqvStorageTemporaryTables> fTables;
};

// Arguments: text key (0 or 1), records.
void BM_SortRecords(benchmark::State& aState)
{
  TSortBench bench(aState.range(0) != 0, aState.range(1));
  for (auto _ : aState)
    if (!bench.SortOnce()) {
      aState.SkipWithError("the sort failed");
      break;
    }
  aState.SetItemsProcessed(aState.iterations() * aState.range(1));
}
BENCHMARK(BM_SortRecords)
    ->ArgNames({"text", "records"})
    ->Args({0, kInMemory})
    ->Args({1, kInMemory})
    ->Args({0, kSpilled})
    ->Args({1, kSpilled})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
