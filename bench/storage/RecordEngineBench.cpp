// Record engines side by side on one workload: a table of an Int32, a
// name of 5 to 40 characters, an Int32 that is null half of the time and a
// note of up to 400 characters that is usually empty (record buffer: 476
// bytes). Inserts (1000 records per committed transaction) and full scans
// (GetNextRecord with the record copied out) of the static engine and of
// the variable engine without ("Null") and with ("Smart") compression, and
// a report that runs all three on the same 20,000 records in one process and
// prints the file sizes and the variable engine's times as ratios of the
// static engine's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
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

enum TKind { kStatic, kVariableNull, kVariableSmart };
constexpr const char* kKindNames[] = {"static", "variable", "variable+smart"};
constexpr int32_t kRecordsPerTransaction = 1000;

// The workload's records, the same for every engine.
std::vector<std::vector<uint8_t>> MakeRecords(TqvFieldsDescriptor* aFields, int32_t aCount)
{
  std::mt19937 random(4711);
  std::vector<std::vector<uint8_t>> records;
  const int32_t length = aFields->GetRecordLength();
  std::vector<uint8_t> text(401, 0);
  for (int32_t nr = 0; nr < aCount; ++nr) {
    std::vector<uint8_t> record(static_cast<size_t>(length));
    aFields->InitRecord(record.data());
    aFields->SetRecordFieldData(0, record.data(), &nr);
    std::fill(text.begin(), text.end(), 0);
    const size_t name = 5 + random() % 36;
    for (size_t i = 0; i < name; ++i)
      text[i] = uint8_t('A' + random() % 26);
    aFields->SetRecordFieldData(1, record.data(), text.data());
    if (random() % 2 == 0) {
      const int32_t amount = int32_t(random() % 1000);
      aFields->SetRecordFieldData(2, record.data(), &amount);
    }
    if (random() % 5 == 0) {
      std::fill(text.begin(), text.end(), 0);
      const size_t note = random() % 400;
      for (size_t i = 0; i < note; ++i)
        text[i] = uint8_t('a' + random() % 26);
      aFields->SetRecordFieldData(3, record.data(), text.data());
    }
    records.push_back(std::move(record));
  }
  return records;
}

// One table in a temporary folder, with its own buffer manager.
class TBenchTable {
 public:
  explicit TBenchTable(TKind aKind)
      : fDir(std::filesystem::temp_directory_path() /
             ("quill-bench-records-" + std::to_string(::getpid()) + "-" + std::to_string(aKind)))
  {
    std::filesystem::create_directories(fDir);
    Dict.reset(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = Dict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 60, 0, false);
    fields->AddField(u"Menge", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Notiz", u"", qvtNullString, 400, 0, false);
    if (aKind != kStatic) {
      auto* record =
          static_cast<TqvHeapRecordDescriptor*>(Dict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
      record->SetRecordEngine(u"Variable");
      if (aKind == kVariableSmart)
        record->AddRecordCompressionDescriptor();
    }
    Dict->ValidateAndUpgrade(true);
    Manager = platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(fDir.string()));
    Manager->SetMaxRam(256);
    File = TqvBaseFile::CreateFileInfo(true, platform::Utf8ToUtf16((fDir / "table.qv1").string()), Manager);
    File->SetBlockSizeIndex(Dict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    File->SetSecondEngineName(u"ft4jGfqqqii");
    File->SetHighestOwnerId(Dict->GetCurrentID());
    File->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    Access = std::make_unique<TqvBlockAccess>(File, 0, u"table");
    TqvPrivateTransaction* transaction = NewTransaction();
    platform::TStringList passwords;
    File->InitHeaderAccess(transaction, passwords, qv2xHeaderSignature);
    Engine = TqvBaseRecordEngine::CreateForDictionary(Dict.get(), {Access.get()}, transaction);
    transaction->Commit();
    Engine->FlushHeap(transaction);
    transaction->Free();
  }
  ~TBenchTable()
  {
    Engine.reset();
    Access.reset();
    File->Free();
    Manager->Free();
    std::error_code ignored;
    std::filesystem::remove_all(fDir, ignored);
  }

  TqvPrivateTransaction* NewTransaction() { return platform::Create<TqvPrivateTransaction>(Manager, false, nullptr); }

  // Inserts the records, a thousand per committed transaction.
  void Insert(const std::vector<std::vector<uint8_t>>& aRecords)
  {
    for (size_t first = 0; first < aRecords.size(); first += kRecordsPerTransaction) {
      TqvPrivateTransaction* transaction = NewTransaction();
      TqvRefNr refNr = 0;
      for (size_t i = first; i < std::min(aRecords.size(), first + kRecordsPerTransaction); ++i)
        Engine->AddRecord(transaction, refNr, aRecords[i].data());
      transaction->Commit();
      Engine->FlushHeap(transaction);
      transaction->Free();
    }
  }

  // Reads every record; answers how many.
  int64_t Scan()
  {
    std::vector<uint8_t> buffer(static_cast<size_t>(Engine->GetRecordLength()));
    int64_t count = 0;
    TqvRefNr refNr = 0;
    for (;;) {
      Engine->GetNextRecord(nullptr, refNr, buffer.data(), refNr);
      if (refNr == 0)
        return count;
      ++count;
    }
  }

  // The blocks the table uses (the file itself may be allocated ahead).
  double FileKB()
  {
    return double(Access->GetHeaderAccess(nullptr, false)->GetBlockCount()) * File->GetBlockSize() / 1024.0;
  }

  TqvItemPtr<TqvServerDataDict> Dict;
  TqvBufferManager* Manager;
  TqvBaseFile* File;
  std::unique_ptr<TqvBlockAccess> Access;
  TqvRecordEnginePtr Engine;

 private:
  std::filesystem::path fDir;
};

void BM_RecordInsert(benchmark::State& aState)
{
  const TKind kind = TKind(aState.range(0));
  TBenchTable table(kind);
  const auto records = MakeRecords(table.Dict->GetFieldsDescriptor(), kRecordsPerTransaction);
  for (auto _ : aState)
    table.Insert(records);
  aState.SetItemsProcessed(aState.iterations() * kRecordsPerTransaction);
  aState.SetLabel(kKindNames[kind]);
  aState.counters["bytes/record"] = table.FileKB() * 1024.0 / double(aState.iterations() * kRecordsPerTransaction);
}
BENCHMARK(BM_RecordInsert)->Arg(kStatic)->Arg(kVariableNull)->Arg(kVariableSmart);

void BM_RecordScan(benchmark::State& aState)
{
  constexpr int32_t kRecords = 20000;
  const TKind kind = TKind(aState.range(0));
  TBenchTable table(kind);
  table.Insert(MakeRecords(table.Dict->GetFieldsDescriptor(), kRecords));
  for (auto _ : aState) {
    if (table.Scan() != kRecords)
      aState.SkipWithError("the scan lost records");
  }
  aState.SetItemsProcessed(aState.iterations() * kRecords);
  aState.SetLabel(kKindNames[kind]);
}
BENCHMARK(BM_RecordScan)->Arg(kStatic)->Arg(kVariableNull)->Arg(kVariableSmart);

// All three engines on the same records in one run: file sizes, and the
// variable engine's insert and scan times as multiples of the static
// engine's.
void BM_RecordEngineReport(benchmark::State& aState)
{
  constexpr int32_t kRecords = 20000;
  using TClock = std::chrono::steady_clock;
  double insertSeconds[3] = {};
  double scanSeconds[3] = {};
  double fileKB[3] = {};
  for (auto _ : aState) {
    for (TKind kind : {kStatic, kVariableNull, kVariableSmart}) {
      TBenchTable table(kind);
      const auto records = MakeRecords(table.Dict->GetFieldsDescriptor(), kRecords);
      const auto start = TClock::now();
      table.Insert(records);
      const auto inserted = TClock::now();
      if (table.Scan() != kRecords)
        aState.SkipWithError("the scan lost records");
      const auto scanned = TClock::now();
      insertSeconds[kind] += std::chrono::duration<double>(inserted - start).count();
      scanSeconds[kind] += std::chrono::duration<double>(scanned - inserted).count();
      fileKB[kind] = table.FileKB();
    }
  }
  aState.counters["KB static"] = fileKB[kStatic];
  aState.counters["KB variable"] = fileKB[kVariableNull];
  aState.counters["KB smart"] = fileKB[kVariableSmart];
  aState.counters["smart/variable size"] = fileKB[kVariableSmart] / fileKB[kVariableNull];
  aState.counters["insert variable/static"] = insertSeconds[kVariableNull] / insertSeconds[kStatic];
  aState.counters["insert smart/static"] = insertSeconds[kVariableSmart] / insertSeconds[kStatic];
  aState.counters["scan variable/static"] = scanSeconds[kVariableNull] / scanSeconds[kStatic];
  aState.counters["scan smart/static"] = scanSeconds[kVariableSmart] / scanSeconds[kStatic];
}
BENCHMARK(BM_RecordEngineReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quill
