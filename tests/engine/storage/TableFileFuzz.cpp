// Fuzz target of the table file: the input is a whole table file. It is
// opened the way the server opens a table (header, "DICT" stream, server
// dictionary, record engine) and walked: records forwards and backwards,
// positions, searches, raw block scans, the named streams, the header's
// sections and sub-headers; then, inside a transaction that is rolled back,
// records are added and deleted and blocks allocated and freed, so that the
// free-block bookkeeping of a damaged header is used too. Every damage must
// end in an engine error; anything else (a crash, a sanitizer report, an
// assertion or another exception) fails the run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace {

using namespace quill;

// Rolls back; the target never commits.
class TFuzzTransaction : public TqvBaseTransaction {
  QV_CLASS(TFuzzTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override { Rollback(); }
  void Rollback() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    if (!EndNested(level))
      return;
    GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};
QV_IMPLEMENT_CLASS(TFuzzTransaction, TqvBaseTransaction)

// The folder of the file that holds the input; removed at the end.
struct TFolder {
  std::filesystem::path Path =
      std::filesystem::temp_directory_path() / ("quill-table-fuzz-" + std::to_string(::getpid()));
  TFolder() { std::filesystem::create_directories(Path); }
  ~TFolder()
  {
    std::error_code error;
    std::filesystem::remove_all(Path, error);
  }
};

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

void WalkRecords(TqvBaseRecordEngine& aRecords, TqvBaseTransaction* aTransaction)
{
  int32_t count = 0;
  aRecords.GetRecordCount(aTransaction, count);
  std::vector<uint8_t> buffer(static_cast<size_t>(aRecords.GetRecordLength()));
  std::vector<TqvRefNr> refs;
  TqvRefNr refNr = 0;
  // Each step moves on by at least one slot of a chain that cannot loop.
  for (int steps = 0; steps < 4096; ++steps) {
    aRecords.GetNextRecord(aTransaction, refNr, buffer.data(), refNr);
    if (refNr == 0)
      break;
    refs.push_back(refNr);
  }
  for (int steps = 0; steps < 64; ++steps) {
    aRecords.GetPriorRecord(aTransaction, refNr, nullptr, refNr);
    if (refNr == 0)
      break;
  }
  for (size_t i = 0; i < refs.size() && i < 16; ++i) {
    int32_t position = 0;
    aRecords.ReadRecord(aTransaction, buffer.data(), refs[i]);
    aRecords.GetRecordPosition(aTransaction, nullptr, false, position, refs[i]);
    aRecords.GetRecordPosition(aTransaction, nullptr, true, position, refs[i]);
    aRecords.GotoRecordPosition(aTransaction, int32_t(i + 1), i % 2 == 1, nullptr, refNr);
  }
  uint8_t* image = nullptr;
  aRecords.FindPriorRecord(aTransaction, refNr, nullptr, nullptr,
                           [](void*, const uint8_t*, TqvRefNr) -> uint8_t { return 0; }, &image);
}

void Exercise(const std::u16string& aName)
{
  std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(platform::Create<TqvBufferManager>(u""));
  std::unique_ptr<TqvBaseFile, TFileFree> file(TqvBaseFile::CreateFileInfo(true, aName, manager.get()));
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  platform::TStringList passwords;
  manager->OpenFileHeader(file.get(), nullptr, false, &passwords).Release();
  TqvBlockAccess access(file.get(), 0, u"fuzz");
  {
    TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    dict->ReadFromTable(streams.get(), nullptr);
    TqvBaseStreamEngine::ApplyDictionary(streams.get(), dict.get());
    file->SetHighestOwnerId(dict->GetCurrentID());
    platform::TStringList names;
    streams->GetStreamNames(nullptr, names);
    for (int i = 0; i < names.Count(); ++i) {
      platform::TMemoryStream stream;
      try {
        streams->ReadStream(nullptr, names[i], &stream);
      } catch (const EqvBaseException&) {
        // The next stream may read.
      }
    }

    TqvBlockAccessList accesses(size_t(dict->GetFilesDescriptor()->GetFileCount()), &access);
    TqvRecordEnginePtr records = TqvBaseRecordEngine::CreateForDictionary(dict.get(), accesses, nullptr);
    if (records) {
      try {
        WalkRecords(*records, nullptr);
      } catch (const EqvBaseException&) {
        // Damaged records; the raw scan and the writes still run.
      }
      // Raw blocks as table recovery reads them.
      file->ScanBlocks([&](uint32_t aBlock, const uint8_t* aData) -> int32_t {
        records->ScanBlockRecords(aData, aBlock, nullptr, nullptr, nullptr);
        return aBlock >= 64 ? 1 : 0;
      });
    }

    // Changes, rolled back.
    std::unique_ptr<TFuzzTransaction, TqvFreeObject> transaction(
        platform::Create<TFuzzTransaction>(manager.get(), false, nullptr));
    try {
      if (records) {
        std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()), 0x5A);
        TqvRefNr refNr = 0;
        for (int i = 0; i < 3; ++i)
          records->AddRecord(transaction.get(), refNr, record.data());
        records->DeleteRecord(transaction.get(), refNr);
        records->GetNextRecord(transaction.get(), refNr, nullptr, 0);
        if (refNr != 0)
          records->DeleteRecord(transaction.get(), refNr);
        WalkRecords(*records, transaction.get());
      }
      auto header = access.GetHeaderAccess(transaction.get(), true);
      std::vector<TqvPinnedBlock> blocks;
      for (int i = 0; i < 24; ++i)
        blocks.push_back(header->AllocateBlock(transaction.get(), 1));
      for (TqvPinnedBlock& block : blocks)
        header->FreeBlock(transaction.get(), block);
      for (int i = 0; i < 20; ++i)
        header->AllocateBlock(transaction.get(), 1);
      header->FindSection(u"Custom", 16, true, true);
      if (auto* format2 = platform::As<Tqv2xFileHeaderAccess>(header.get()))
        for (int32_t id : {1, 2, 40})
          format2->FindSubHeader(transaction.get(), id);
    } catch (const EqvBaseException&) {
      // Refused on a damaged file.
    }
    transaction->Rollback();
    records.reset();
  }
  manager->DropFileBlocks(file.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
  static TFolder folder;
  const std::filesystem::path path = folder.Path / "fuzz.qv1";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(aData), static_cast<std::streamsize>(aSize));
  }
  try {
    Exercise(platform::Utf8ToUtf16(path.string()));
  } catch (const EqvBaseException&) {
    // A damaged file refused with an engine error.
  }
  return 0;
}
