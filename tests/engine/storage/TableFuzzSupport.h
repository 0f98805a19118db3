// The walk of a table file that the storage fuzz targets run over damaged
// files: the table is opened the way the server opens it (header, "DICT"
// stream, server dictionary, record, auto-increment and indices engines) and
// every engine is walked: named streams, records forwards and backwards,
// positions and searches, raw block scans, every index in key order both
// ways with seeks and record numbers, the auto-increment counter; then,
// inside a transaction that is rolled back, records and keys are added,
// changed and deleted, an index rebuilt, a stream written and blocks
// allocated and freed, so that the bookkeeping of a damaged file is used
// too. Every damage must end in an engine error; anything else (a crash, a
// sanitizer report, an assertion or another exception) fails the run, as
// does a block handed out twice.
//
// Walks are bounded by what the file can hold: no record or key takes less
// than one byte of a block, so a walk that hands over more entries than the
// file has bytes went round a cycle the engine should have refused, and
// the target aborts.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

namespace quill::fuzz {

// Rolls back; the targets never commit.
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
// One fuzz target includes this header, once.
QV_IMPLEMENT_CLASS(TFuzzTransaction, TqvBaseTransaction)

// A folder of the process for the files of the inputs; removed at the end.
struct TFuzzFolder {
  std::filesystem::path Path;
  // With aPreferMemory in /dev/shm when that can be written: targets that
  // commit on every input would spend their time in the disk's syncs.
  explicit TFuzzFolder(const std::string& aTarget, bool aPreferMemory = false)
      : Path((aPreferMemory && ::access("/dev/shm", W_OK | X_OK) == 0 ? std::filesystem::path("/dev/shm")
                                                                      : std::filesystem::temp_directory_path()) /
             ("quill-" + aTarget + "-fuzz-" + std::to_string(::getpid())))
  {
    std::filesystem::create_directories(Path);
  }
  ~TFuzzFolder()
  {
    std::error_code error;
    std::filesystem::remove_all(Path, error);
  }
};

inline void WriteFile(const std::filesystem::path& aPath, const uint8_t* aData, size_t aSize)
{
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aData), static_cast<std::streamsize>(aSize));
}

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

// A walk that goes on longer than the file could hold entries.
[[noreturn]] inline void WalkDidNotEnd(const char* aWhat)
{
  std::fprintf(stderr, "fuzz: the %s walk did not end: the engine went round a cycle\n", aWhat);
  std::abort();
}

class TTableWalk {
 public:
  TTableWalk(TqvBaseFile& aFile, TqvBlockAccess& aAccess)
      : fLimit(int64_t(aFile.GetBlockCount() + 1) * int64_t(aAccess.GetUsableBlockSize()) + 16)
  {
  }

  void Records(TqvBaseRecordEngine& aRecords, TqvBaseTransaction* aTransaction)
  {
    int32_t count = 0;
    aRecords.GetRecordCount(aTransaction, count);
    std::vector<uint8_t> buffer(static_cast<size_t>(aRecords.GetRecordLength()));
    fRecords.clear();
    TqvRefNr refNr = 0;
    for (int64_t steps = 0;; ++steps) {
      if (steps > fLimit)
        WalkDidNotEnd("record");
      aRecords.GetNextRecord(aTransaction, refNr, buffer.data(), refNr);
      if (refNr == 0)
        break;
      if (fRecords.size() < 16)
        fRecords.push_back({refNr, buffer});
    }
    for (int64_t steps = 0;; ++steps) {
      if (steps > fLimit)
        WalkDidNotEnd("backward record");
      aRecords.GetPriorRecord(aTransaction, refNr, nullptr, refNr);
      if (refNr == 0)
        break;
    }
    for (size_t i = 0; i < fRecords.size(); ++i) {
      int32_t position = 0;
      const TqvRefNr ref = fRecords[i].RefNr;
      aRecords.ReadRecord(aTransaction, buffer.data(), ref);
      aRecords.GetRecordPosition(aTransaction, nullptr, false, position, ref);
      aRecords.GetRecordPosition(aTransaction, nullptr, true, position, ref);
      aRecords.GotoRecordPosition(aTransaction, int32_t(i + 1), i % 2 == 1, nullptr, refNr);
    }
    uint8_t* image = nullptr;
    aRecords.FindPriorRecord(aTransaction, refNr, nullptr, nullptr,
                             [](void*, const uint8_t*, TqvRefNr) -> uint8_t { return 0; }, &image);
    aRecords.FindNextRecord(aTransaction, refNr, nullptr, nullptr,
                            [](void*, const uint8_t*, TqvRefNr) -> uint8_t { return 0; }, &image);
  }

  // Every index in key order both ways, seeks with the keys of the records
  // read, record numbers and range estimates.
  void Indices(TqvBaseIndicesEngine& aIndices, TqvBaseTransaction* aTransaction)
  {
    for (int32_t i = 0; i < aIndices.GetIndexEngineCount(); ++i) {
      try {
        Index(*aIndices.GetIndexEngine(i), aTransaction);
      } catch (const EqvBaseException&) {
        // The next index may read.
      }
    }
  }

  void Index(TqvBaseIndexEngine& aIndex, TqvBaseTransaction* aTransaction)
  {
    int32_t count = 0;
    aIndex.GetKeyCount(aTransaction, count);
    TqvIndexPathPtr path = aIndex.CreatePath();
    path->SetToBegin();
    for (int64_t steps = 0; aIndex.GetNextKey(aTransaction, path.get(), nullptr); ++steps)
      if (steps > fLimit)
        WalkDidNotEnd("key");
    path->SetToEnd();
    for (int64_t steps = 0; aIndex.GetPriorKey(aTransaction, path.get(), nullptr); ++steps)
      if (steps > fLimit)
        WalkDidNotEnd("backward key");
    const TqvRangeBound none;
    int64_t visited = 0;
    const TqvKeyCallback counter = [&](void*, const uint8_t*, TqvRefNr) -> uint8_t {
      if (++visited > fLimit)
        WalkDidNotEnd("key range");
      return 0;
    };
    path->SetToBegin();
    aIndex.IterateNext(aTransaction, path.get(), nullptr, nullptr, none, none, nullptr, nullptr, counter, nullptr);
    visited = 0;
    path->SetToEnd();
    aIndex.IteratePrior(aTransaction, path.get(), nullptr, nullptr, none, none, nullptr, nullptr, counter, nullptr);

    TqvBaseKeyEngine* keys = aIndex.GetKeyEngine();
    std::vector<std::vector<uint8_t>> built;
    for (const TRecord& record : fRecords) {
      std::vector<uint8_t> key(static_cast<size_t>(keys->GetKeyLength()));
      if (keys->BuildKey(record.Image.data(), key.data(), record.RefNr, true) == 0)
        built.push_back(std::move(key));
    }
    for (size_t k = 0; k < built.size() && k < 4; ++k)
      for (int32_t mode = 0; mode <= 10; ++mode)
        aIndex.SetToKey(aTransaction, built[k].data(), nullptr, mode, path.get(), fRecords[k].RefNr, 0, 0);
    for (int32_t recNo : {1, 2, count / 2, count, count + 1}) {
      aIndex.RecNoSet(aTransaction, recNo, recNo % 2 == 0, nullptr, nullptr, none, none, path.get());
      int32_t number = 0;
      aIndex.RecNoGet(aTransaction, path.get(), recNo % 2 == 1, number, nullptr, nullptr, none, none);
    }
    if (built.size() >= 2) {
      TqvRangeBound from;
      from.Key = built.front().data();
      from.Active = 1;
      TqvRangeBound to = from;
      to.Key = built.back().data();
      int32_t estimate = 0;
      aIndex.EstimateRangeCount(aTransaction, from, false, estimate, to);
      aIndex.EstimateRangeCount(aTransaction, to, true, estimate, from);
    }
  }

  // The BLOB numbers in the BLOB fields of the records read.
  std::vector<TqvBlobNr> BlobNumbers(const TqvFieldsDescriptor& aFields) const
  {
    std::vector<TqvBlobNr> numbers;
    for (const TRecord& record : fRecords)
      for (int32_t i = 0; i < aFields.GetFieldCount(); ++i) {
        const TqvFieldType type = aFields.GetField(i)->GetFieldType();
        if (type != qvtBlob && type != qvtBlobMemo && type != qvtBlobGraphic && type != qvtBlobWideMemo)
          continue;
        TqvBlobNr number = 0;
        bool isNull = true;
        aFields.GetRecordFieldData(i, record.Image.data(), &number, isNull);
        if (!isNull && number != 0)
          numbers.push_back(number);
      }
    return numbers;
  }

  // A data BLOB read at its start and its end (a damaged length may be
  // large: at most 64 KB are read).
  static void Blob(TqvBaseBlobEngine& aBlobs, TqvBaseTransaction* aTransaction, TqvBlobNr aNumber)
  {
    std::u16string name;
    TqvBlobNr linked = 0;
    if (aBlobs.GetFileBlobName(aTransaction, name, aNumber) ||
        aBlobs.GetLinkBlobInfo(aTransaction, name, linked, aNumber))
      return;
    uint32_t length = 0;
    if (aBlobs.GetBlobLength(aTransaction, length, nullptr, aNumber) != 0)
      return;
    platform::TMemoryStream stream;
    aBlobs.ReadBlob(aTransaction, 0, aNumber, std::min<uint32_t>(length, 65536), nullptr, &stream);
    if (length > 65536)
      aBlobs.ReadBlob(aTransaction, length - 4096, aNumber, 4096, nullptr, &stream);
  }

  struct TRecord {
    TqvRefNr RefNr;
    std::vector<uint8_t> Image;
  };
  const std::vector<TRecord>& ReadRecords() const noexcept { return fRecords; }

 private:
  int64_t fLimit;
  std::vector<TRecord> fRecords;
};

// Runs aStep and takes an engine error as the damage's answer.
template <typename TStep>
void Guarded(TStep&& aStep)
{
  try {
    aStep();
  } catch (const EqvBaseException&) {
    // Refused on a damaged file; the next step still runs.
  }
}

// Opens the table file aName and walks every engine (see the top).
inline void WalkTableFile(const std::u16string& aName, const platform::TStringList& aPasswords)
{
  std::unique_ptr<TqvBufferManager, TqvFreeObject> manager(platform::Create<TqvBufferManager>(u""));
  std::unique_ptr<TqvBaseFile, TFileFree> file(TqvBaseFile::CreateFileInfo(true, aName, manager.get()));
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  struct TDrop {
    TqvBufferManager& Manager;
    TqvBaseFile& File;
    ~TDrop() { Manager.DropFileBlocks(&File); }
  } drop{*manager, *file};
  manager->OpenFileHeader(file.get(), nullptr, false, &aPasswords).Release();
  TqvBlockAccess access(file.get(), 0, u"fuzz");
  TTableWalk walk(*file, access);

  TqvStreamEnginePtr streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, &access, nullptr);
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  dict->ReadFromTable(streams.get(), nullptr);
  TqvBaseStreamEngine::ApplyDictionary(streams.get(), dict.get());
  file->SetHighestOwnerId(dict->GetCurrentID());
  platform::TStringList names;
  streams->GetStreamNames(nullptr, names);
  for (int i = 0; i < names.Count(); ++i) {
    platform::TMemoryStream stream;
    Guarded([&] { streams->ReadStream(nullptr, names[i], &stream); });
  }

  TqvBlockAccessList accesses(size_t(dict->GetFilesDescriptor()->GetFileCount()), &access);
  TqvRecordEnginePtr records;
  TqvAutoIncEnginePtr autoInc;
  TqvIndicesEnginePtr indices;
  TqvBlobEnginePtr blobs;
  Guarded([&] { records = TqvBaseRecordEngine::CreateForDictionary(dict.get(), accesses, nullptr); });
  Guarded([&] { blobs = TqvBaseBlobEngine::CreateForDictionary(dict.get(), accesses, nullptr); });
  Guarded([&] { autoInc = TqvBaseAutoIncEngine::CreateForDictionary(dict.get(), accesses, nullptr); });
  if (records) {
    Guarded([&] {
      indices = TqvBaseIndicesEngine::CreateForDictionary(dict.get(), false, nullptr, records.get(), accesses,
                                                          streams.get());
    });
    Guarded([&] { walk.Records(*records, nullptr); });
    // Raw blocks as table recovery reads them.
    Guarded([&] {
      file->ScanBlocks([&](uint32_t aBlock, const uint8_t* aData) -> int32_t {
        records->ScanBlockRecords(aData, aBlock, nullptr, nullptr, nullptr);
        return aBlock >= 64 ? 1 : 0;
      });
    });
  }
  if (indices)
    walk.Indices(*indices, nullptr);
  if (autoInc)
    Guarded([&] { autoInc->GetValue(nullptr); });
  std::vector<TqvBlobNr> blobNumbers;
  if (blobs) {
    blobNumbers = walk.BlobNumbers(*dict->GetFieldsDescriptor());
    for (TqvBlobNr number : blobNumbers)
      Guarded([&] { TTableWalk::Blob(*blobs, nullptr, number); });
  }

  // Changes, rolled back.
  std::unique_ptr<TFuzzTransaction, TqvFreeObject> transaction(
      platform::Create<TFuzzTransaction>(manager.get(), false, nullptr));
  TqvBaseTransaction* tx = transaction.get();
  if (records) {
    Guarded([&] {
      std::vector<uint8_t> record(static_cast<size_t>(records->GetRecordLength()));
      dict->GetFieldsDescriptor()->InitRecord(record.data());
      TqvRefNr refNr = 0;
      for (int i = 0; i < 3; ++i) {
        records->AddRecord(tx, refNr, record.data());
        if (indices)
          indices->InsertRecordKeys(tx, record.data(), nullptr, refNr);
      }
      records->DeleteRecord(tx, refNr);
      if (indices)
        indices->DeleteRecordKeys(tx, record.data(), nullptr, refNr);
    });
    Guarded([&] {
      // The records read before: the first takes the last one's image (it
      // may grow and move), the last is deleted, with their keys.
      std::vector<uint8_t> old(static_cast<size_t>(records->GetRecordLength()));
      const auto& read = walk.ReadRecords();
      if (read.empty())
        return;
      std::vector<uint8_t> changed = read.back().Image;
      if (read.size() == 1)
        dict->GetFieldsDescriptor()->InitRecord(changed.data());
      records->ModifyRecord(tx, changed.data(), old.data(), read.front().RefNr);
      if (indices)
        indices->ModifyRecordKeys(tx, old.data(), nullptr, changed.data(), read.front().RefNr, read.front().RefNr);
      records->ReadRecord(tx, old.data(), read.back().RefNr);
      records->DeleteRecord(tx, read.back().RefNr);
      if (indices)
        indices->DeleteRecordKeys(tx, old.data(), nullptr, read.back().RefNr);
    });
    Guarded([&] { walk.Records(*records, tx); });
    Guarded([&] {
      records->ForEachRecord(tx, [](uint8_t*) -> TqvErrorCode { return 0; });
    });
  }
  if (indices) {
    Guarded([&] {
      if (indices->GetIndexEngineCount() > 1)
        indices->RebuildIndex(tx, indices->GetIndexEngineCount() - 1);
    });
    walk.Indices(*indices, tx);
  }
  if (blobs) {
    // Each BLOB written over its start and past its end, read, cut; the
    // last deleted; a new one written across several segments.
    const std::vector<uint8_t> bytes(70000, 0x3C);
    for (TqvBlobNr number : blobNumbers)
      Guarded([&] {
        std::u16string name;
        TqvBlobNr linked = 0;
        if (blobs->GetFileBlobName(tx, name, number) || blobs->GetLinkBlobInfo(tx, name, linked, number))
          return;
        uint32_t length = 0;
        if (blobs->GetBlobLength(tx, length, nullptr, number) != 0)
          return;
        blobs->WriteBlob(tx, 0, bytes.data(), 100, number);
        blobs->WriteBlob(tx, length, bytes.data(), 5000, number);
        TTableWalk::Blob(*blobs, tx, number);
        blobs->TruncateBlob(tx, length / 2, number);
        if (number == blobNumbers.back())
          blobs->DeleteBlob(tx, number);
      });
    Guarded([&] {
      TqvBlobNr number = 0;
      blobs->CreateBlob(tx, number);
      blobs->WriteBlob(tx, 0, bytes.data(), uint32_t(bytes.size()), number);
      TTableWalk::Blob(*blobs, tx, number);
      blobs->DeleteBlobIfEmpty(tx, number);
    });
  }
  if (autoInc)
    Guarded([&] {
      autoInc->GetNextValue(tx);
      autoInc->SetValue(tx, 7);
    });
  Guarded([&] {
    platform::TMemoryStream note;
    note.WriteBuffer("Notiz", 5);
    streams->WriteStream(tx, u"Fuzz", &note);
    streams->DeleteStream(tx, u"Fuzz");
  });
  Guarded([&] {
    // No block is handed out twice while it is in use.
    auto header = access.GetHeaderAccess(tx, true);
    std::vector<TqvPinnedBlock> blocks;
    std::set<uint32_t> numbers;
    const auto allocate = [&] {
      blocks.push_back(header->AllocateBlock(tx, 1));
      if (!numbers.insert(blocks.back().BlockNumber()).second) {
        std::fprintf(stderr, "fuzz: block %u was handed out twice\n", blocks.back().BlockNumber());
        std::abort();
      }
    };
    for (int i = 0; i < 24; ++i)
      allocate();
    for (TqvPinnedBlock& block : blocks)
      header->FreeBlock(tx, block);
    blocks.clear();
    numbers.clear();
    for (int i = 0; i < 20; ++i)
      allocate();
    blocks.clear();
    header->FindSection(u"Custom", 16, true, true);
    if (auto* format2 = platform::As<Tqv2xFileHeaderAccess>(header.get()))
      for (int32_t id : {1, 2, 40})
        format2->FindSubHeader(tx, id);
  });
  transaction->Rollback();
  if (records)
    Guarded([&] { records->FlushHeap(tx); });
  if (blobs)
    Guarded([&] { blobs->FlushHeap(tx); });
  blobs.reset();
  indices.reset();
  autoInc.reset();
  records.reset();
}

}  // namespace quill::fuzz
