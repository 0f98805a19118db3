// QuillDB through the storage engine's own interfaces: a table file of the
// "QV!2" format with its data dictionary in the "DICT" stream, the static
// record engine, a buffer manager whose memory limit is the comparison's
// cache size, and transactions that commit through the folder's default
// journal engine (the rollback journal) the way the server engine commits:
// the journal is written and synced, the table blocks written and synced,
// the journal deleted.
//
// Record: Key qvtInt64, Value qvtInt64, Text qvtNullString of 44 units, all
// required (68 bytes with the null bitmap).
//
// Shapes it makes now: tsHeap (the rows in the static record engine,
// addressed by RefNr). The other shapes join when their engines are on
// main; each then answers true in QuillSupports and implements its
// operations below:
//   tsIntKey, tsTextKey    the indices engine with a unique B*-tree index on
//                          Key (Text): BulkLoad and InsertDurable insert the
//                          record and its key, LookupInt / LookupText search
//                          the index and read the record by RefNr,
//                          RangeScan sets the index to the key and steps
//                          aCount entries; FullScan stays the record walk
//   tsIntKeyTwoIndices     the same with non-unique indices on Value and
//                          Text beside the key index
//   tsBlobs                the BLOB engine for a BLOB field beside Key
//                          (WriteBlobs, ReadBlob), with the key index to
//                          find a BLOB's record by key
// Records of the variable record engine can be measured by naming it in the
// record descriptor (a further shape or an option), once it exists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/CompareEngine.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::bench {

// Commits the way the server engine does at the outermost level: the
// buffer manager journals the changed blocks and makes them committed, the
// flush list writes the files with write-through and then removes the
// journal.
class TCompareTransaction : public TqvBaseTransaction {
  QV_CLASS(TCompareTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    TqvFlushList flushList;
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(true);
    level->Free();
  }
  void Rollback() override
  {
    TqvBaseTransactionLevel* level = GetCurrentLevel();
    GetBufferManager()->RollbackTransaction(this);
    level->Free();
  }
};
QV_IMPLEMENT_CLASS(TCompareTransaction, TqvBaseTransaction)

namespace {

using TTransactionPtr = std::unique_ptr<TCompareTransaction, TqvFreeObject>;

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

class TQuillEngine : public TCompareEngine {
 public:
  ~TQuillEngine() override { Close(); }

  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    if (!QuillSupports(aShape))
      throw std::logic_error("QuillDB: shape not supported yet");
    fFolder = platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(aFolder.string()));
    fManager.reset(platform::Create<TqvBufferManager>(fFolder));
    fManager->SetMaxRam(aCacheMB);

    fDict.reset(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    fields->AddField(u"Key", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Value", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Text", u"", qvtNullString, kMaxTextLength, 0, true);
    fDict->ValidateAndUpgrade(true);
    fKeyAt = fields->GetField(0)->GetOffset();
    fValueAt = fields->GetField(1)->GetOffset();
    fTextAt = fields->GetField(2)->GetOffset();

    fFile.reset(TqvBaseFile::CreateFileInfo(true, fFolder + u"compare.qv1", fManager.get()));
    fFile->SetBlockSizeIndex(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetSecondEngineName(fDict->GetStreamDescriptor()->GetEngineName());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"compare");
    TTransactionPtr transaction = NewTransaction();
    platform::TStringList passwords;
    fFile->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    fStreams = TqvBaseStreamEngine::CreateForDictionary(fDict.get(), fAccess.get(), transaction.get());
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    fDict->WriteToTable(fStreams.get(), transaction.get(), qvDictStreamVersion);
    Commit(*transaction);
    fRecord.assign(size_t(fRecords->GetRecordLength()), 0);
  }

  void Close() override
  {
    // Engines first, then the block access, then the file and its blocks.
    fRecords.reset();
    fStreams.reset();
    fAccess.reset();
    if (fFile) {
      fManager->DropFileBlocks(fFile.get());
      fFile.reset();
    }
    fManager.reset();
    fDict.reset();
  }

  void BulkLoad(const std::vector<TCompareRow>& aRows) override
  {
    TTransactionPtr transaction = NewTransaction();
    TqvRefNr refNr = 0;
    for (const TCompareRow& row : aRows)
      fRecords->AddRecord(transaction.get(), refNr, Encode(row));
    Commit(*transaction);
  }

  void InsertDurable(const TCompareRow& aRow) override
  {
    TTransactionPtr transaction = NewTransaction();
    TqvRefNr refNr = 0;
    fRecords->AddRecord(transaction.get(), refNr, Encode(aRow));
    Commit(*transaction);
  }

  uint64_t FullScan() override
  {
    // The record engine's walk, with each record handed over in place.
    uint64_t digest = 0;
    TqvRefNr refNr = 0;
    fRecords->FindNextRecord(
        nullptr, refNr, nullptr, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          const char* text = reinterpret_cast<const char*>(aRecord + fTextAt);
          digest += RowDigest(qvLoadInt64(aRecord + fKeyAt), qvLoadInt64(aRecord + fValueAt),
                              std::string_view(text, ::strnlen(text, kMaxTextLength)));
          return 0;
        },
        nullptr);
    return digest;
  }

 private:
  TTransactionPtr NewTransaction()
  {
    return TTransactionPtr(platform::Create<TCompareTransaction>(fManager.get(), false, nullptr));
  }

  // Through a journal of the folder, numbered like the server numbers them.
  void Commit(TCompareTransaction& aTransaction)
  {
    const TqvJournalEngineClass* journal = TqvBaseJournalEngine::DefaultClass();
    aTransaction.SetJournalEngine(
        TqvJournalEnginePtr(journal->Create(fFolder + platform::IntToStr(++fJournals) + u".q$2")));
    aTransaction.Commit();
  }

  // The record buffer: the fields, zero padding, a null bitmap of zeros.
  const uint8_t* Encode(const TCompareRow& aRow)
  {
    std::fill(fRecord.begin(), fRecord.end(), 0);
    qvStoreInt64(fRecord.data() + fKeyAt, aRow.Key);
    qvStoreInt64(fRecord.data() + fValueAt, aRow.Value);
    std::memcpy(fRecord.data() + fTextAt, aRow.Text.data(), aRow.Text.size());
    return fRecord.data();
  }

  std::u16string fFolder;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  TqvItemPtr<TqvServerDataDict> fDict;
  std::unique_ptr<TqvBaseFile, TFileFree> fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fStreams;
  TqvRecordEnginePtr fRecords;
  int32_t fKeyAt = 0;
  int32_t fValueAt = 0;
  int32_t fTextAt = 0;
  int32_t fJournals = 0;
  std::vector<uint8_t> fRecord;
};

}  // namespace

bool QuillSupports(TTableShape aShape)
{
  return aShape == TTableShape::tsHeap;
}

std::unique_ptr<TCompareEngine> NewQuillEngine()
{
  return std::make_unique<TQuillEngine>();
}

}  // namespace quill::bench
