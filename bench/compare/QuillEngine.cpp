// QuillDB through the storage engine's own interfaces: a table file of the
// "QV!2" format with its data dictionary in the "DICT" stream, the static
// record engine, the indices engine with B*-tree indices, a buffer manager
// whose memory limit is the comparison's cache size, and transactions that
// commit through the folder's default journal engine (the rollback journal)
// the way the server engine commits: the journal is written and synced, the
// table blocks written and synced, the journal deleted.
//
// Record: Key qvtInt64, Value qvtInt64, Text qvtNullString of 44 units, all
// required (68 bytes with the null bitmap).
//
// Shapes:
//   tsHeap                 the rows in the static record engine, addressed
//                          by RefNr; no index is kept
//   tsIntKey, tsTextKey    a unique B*-tree index on Key (Text) beside the
//                          sequential index (the RefNr) every table has:
//                          loads and inserts add the record and its keys,
//                          lookups set an index path to the key and read the
//                          record by RefNr, RangeScan and IndexScan iterate
//                          the index from the key (from the start) reading
//                          the records,
//                          DeleteRows finds each row's RefNr by the key and
//                          deletes its keys and the record; FullScan stays
//                          the record walk
//   tsIntKeyTwoIndices     tsIntKey with indices allowing duplicates on Value
//                          and Text
// The keys are composite keys without NULL bitmap (the fields are
// required): the Int64 (8 bytes), the text with its terminating zero (45
// bytes, stored in 48).
// The BLOB shapes (tsBlobs, tsBlobSweep) have a driver of their own
// (CompareBlobs.cpp).
//
// Variants, measured against the plain table above only:
//   encrypted    the same table in a file encrypted by the Blowfish/RC4
//                engine ("ft4jGfqqqii", user side, no password): every
//                block but the header is encrypted when written and
//                decrypted when read from the file
//   compressed   the records in the variable record engine with the
//                "Smart" record compression (the text stored up to its
//                end); its heap state is dropped after every commit, as
//                the server engine does
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/CompareBlobs.h"
#include "bench/compare/CompareEngine.h"
#include "bench/compare/QuillTransaction.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::bench {

QV_IMPLEMENT_CLASS(TCompareTransaction, TqvBaseTransaction)

namespace {

using TTransactionPtr = std::unique_ptr<TCompareTransaction, TqvFreeObject>;

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

class TQuillEngine : public TCompareEngine {
 public:
  explicit TQuillEngine(TQuillVariant aVariant) : fVariant(aVariant) {}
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
    if (fVariant == TQuillVariant::qvCompressed) {
      auto* record =
          static_cast<TqvHeapRecordDescriptor*>(fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
      record->SetRecordEngine(u"Variable");
      record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
    }
    if (fVariant == TQuillVariant::qvEncrypted)
      fDict->SetEncryptionEngine(qvBlowfishRC4EngineName);
    fShape = aShape;
    if (aShape != TTableShape::tsHeap) {
      TqvMainIndicesDescriptor* indices = fDict->EnsureIndicesDescriptor();
      const auto add = [&](const char16_t* aName, int32_t aField, TqvIndexDuplicates aDuplicates) {
        TqvIndexDescriptor* index =
            indices->AddIndex(aName, 0, aDuplicates, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
        static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(aField);
        return index->GetIndexNumber();
      };
      fKeyIndex = aShape == TTableShape::tsTextKey ? add(u"ByText", 2, idUnique) : add(u"ByKey", 0, idUnique);
      if (aShape == TTableShape::tsIntKeyTwoIndices) {
        add(u"ByValue", 1, idAllowDuplicates);
        add(u"ByTextDup", 2, idAllowDuplicates);
      }
    }
    fDict->ValidateAndUpgrade(true);
    fKeyAt = fields->GetField(0)->GetOffset();
    fValueAt = fields->GetField(1)->GetOffset();
    fTextAt = fields->GetField(2)->GetOffset();

    fFile.reset(TqvBaseFile::CreateFileInfo(true, fFolder + u"compare.qv1", fManager.get()));
    fFile->SetBlockSizeIndex(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetEncryptionEngineName(fDict->GetEncryptionEngine());
    fFile->SetSecondEngineName(fDict->GetStreamDescriptor()->GetEngineName());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"compare");
    TTransactionPtr transaction = NewTransaction();
    platform::TStringList passwords;
    fFile->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    fStreams = TqvBaseStreamEngine::CreateForDictionary(fDict.get(), fAccess.get(), transaction.get());
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    if (aShape != TTableShape::tsHeap)
      fIndices = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, transaction.get(), fRecords.get(),
                                                           {fAccess.get()}, fStreams.get());
    fDict->WriteToTable(fStreams.get(), transaction.get(), qvDictStreamVersion);
    Commit(*transaction);
    fRecord.assign(size_t(fRecords->GetRecordLength()), 0);
    fRead.assign(fRecord.size(), 0);
    if (fIndices) {
      fIndex = fIndices->GetIndexEngine(fKeyIndex);
      fPath = fIndex->CreatePath();
      fKey.assign(size_t(fIndex->GetKeyEngine()->GetKeyLength()), 0);
    }
  }

  void Close() override
  {
    // Engines first, then the block access, then the file and its blocks.
    fPath.reset();
    fIndex = nullptr;
    fIndices.reset();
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
    for (const TCompareRow& row : aRows)
      Insert(*transaction, row);
    Commit(*transaction);
  }

  void InsertDurable(const TCompareRow& aRow) override
  {
    TTransactionPtr transaction = NewTransaction();
    Insert(*transaction, aRow);
    Commit(*transaction);
  }

  uint64_t LookupInt(int64_t aKey) override
  {
    TCompareRow row;
    row.Key = aKey;
    return Find(row, *fPath, fRecord, fKey) ? ReadDigest(fPath->GetRefNr(), fRead) : 0;
  }

  uint64_t LookupText(std::string_view aText) override
  {
    TCompareRow row;
    row.Text.assign(aText);
    return Find(row, *fPath, fRecord, fKey) ? ReadDigest(fPath->GetRefNr(), fRead) : 0;
  }

  uint64_t RangeScan(int64_t aFromKey, int32_t aCount) override
  {
    // One iteration from the key on, stopped by the callback.
    TCompareRow row;
    row.Key = aFromKey;
    BuildKey(row);
    TqvRangeBound from;
    from.Key = fKey.data();
    from.Active = 1;
    const TqvRangeBound none;
    uint64_t digest = 0;
    int32_t left = aCount;
    fIndex->IterateNext(
        nullptr, fPath.get(), nullptr, nullptr, none, from, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          digest += Digest(aRecord);
          return --left == 0 ? 1 : 0;
        },
        nullptr, nullptr);
    return digest;
  }

  uint64_t IndexScan() override
  {
    uint64_t digest = 0;
    const TqvRangeBound none;
    fIndex->IterateNext(
        nullptr, fPath.get(), nullptr, nullptr, none, none, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          digest += Digest(aRecord);
          return 0;
        },
        nullptr, nullptr);
    return digest;
  }

  void DeleteRows(const std::vector<TCompareRow>& aRows) override
  {
    TTransactionPtr transaction = NewTransaction();
    {
      // The record's block, kept from its read to its delete (as the server
      // cursor's delete keeps it), and the key's leaf, kept from the search
      // to the delete of the key through the path.
      TqvRecordBlockHold hold;
      TqvRecordBlockHold leaf;
      fPath->SetLeafHold(&leaf);
      struct TUnset {
        TqvBaseIndexPath& Path;
        ~TUnset() { Path.SetLeafHold(nullptr); }
      } unset{*fPath};
      for (const TCompareRow& row : aRows) {
        BuildKey(row);
        if (!fIndex->SetToKey(transaction.get(), fKey.data(), nullptr, smFirstEqual, fPath.get(), 0, 0, 0))
          throw std::runtime_error("QuillDB: a row to delete was not found");
        const TqvRefNr refNr = fPath->GetRefNr();
        fRecords->ReadRecord(hold, transaction.get(), fRead.data(), refNr);
        Check(fIndices->DeleteRecordKeys(transaction.get(), fRead.data(), fPath.get(), refNr));
        fRecords->DeleteRecord(hold, transaction.get(), refNr);
      }
    }
    Commit(*transaction);
  }

  void UpdateValue(int64_t aKey, int64_t aDelta) override
  {
    TTransactionPtr transaction = NewTransaction();
    TCompareRow row;
    row.Key = aKey;
    BuildKey(row);
    if (!fIndex->SetToKey(transaction.get(), fKey.data(), nullptr, smFirstEqual, fPath.get(), 0, 0, 0))
      throw std::runtime_error("QuillDB: a row to update was not found");
    const TqvRefNr refNr = fPath->GetRefNr();
    fRecords->ReadRecord(transaction.get(), fRead.data(), refNr);
    qvStoreInt64(fRead.data() + fValueAt, qvLoadInt64(fRead.data() + fValueAt) + aDelta);
    fRecords->ModifyRecord(transaction.get(), fRead.data(), nullptr, refNr);
    Commit(*transaction);
  }

  // Lookups with a path, key and record buffer of their own, without a
  // transaction, through the same index and record engines.
  class TReader : public TCompareReader {
   public:
    explicit TReader(TQuillEngine& aEngine)
        : fEngine(aEngine),
          fPath(aEngine.fIndex->CreatePath()),
          fKey(aEngine.fKey.size(), 0),
          fRecord(aEngine.fRecord.size(), 0),
          fRead(aEngine.fRead.size(), 0)
    {
    }
    uint64_t LookupInt(int64_t aKey) override
    {
      TCompareRow row;
      row.Key = aKey;
      return fEngine.Find(row, *fPath, fRecord, fKey) ? fEngine.ReadDigest(fPath->GetRefNr(), fRead) : 0;
    }

   private:
    TQuillEngine& fEngine;
    TqvIndexPathPtr fPath;
    std::vector<uint8_t> fKey;
    std::vector<uint8_t> fRecord;
    std::vector<uint8_t> fRead;
  };

  std::unique_ptr<TCompareReader> NewReader() override
  {
    if (!fIndex || fShape == TTableShape::tsTextKey)
      throw std::logic_error("QuillDB: readers need the integer key");
    return std::make_unique<TReader>(*this);
  }

  TBlockReads BlockReads() override
  {
    TBlockReads reads;
    reads.Read = fManager->GetCounters().BlocksRead;
    if (const auto* file = dynamic_cast<const TqvBaseWin32File*>(fFile.get())) {
      reads.AheadUsed = file->ReadAheadHits();
      reads.AheadRead = file->ReadAheadReads();
      reads.AheadSkipped = file->ReadAheadSkipped();
    }
    return reads;
  }

  uint64_t FullScan() override
  {
    // The record engine's walk, with each record handed over in place (the
    // variable record engine decodes records only when asked for them
    // through a record pointer, into an image of its own).
    uint64_t digest = 0;
    TqvRefNr refNr = 0;
    uint8_t* image = nullptr;
    fRecords->FindNextRecord(
        nullptr, refNr, nullptr, nullptr,
        [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
          digest += Digest(aRecord);
          return 0;
        },
        fVariant == TQuillVariant::qvCompressed ? &image : nullptr);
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
    if (fRecords)
      fRecords->FlushHeap(&aTransaction);
  }

  static void Check(TqvErrorCode aCode)
  {
    if (aCode != 0)
      throw std::runtime_error("QuillDB: error " + std::to_string(aCode));
  }

  // The record and its keys in every index.
  void Insert(TCompareTransaction& aTransaction, const TCompareRow& aRow)
  {
    TqvRefNr refNr = 0;
    const uint8_t* record = Encode(aRow);
    fRecords->AddRecord(&aTransaction, refNr, record);
    if (fIndices)
      Check(fIndices->InsertRecordKeys(&aTransaction, record, nullptr, refNr));
  }

  // The key of the shape's index for a row (its key or text) in fKey.
  void BuildKey(const TCompareRow& aRow) { BuildKey(aRow, fRecord, fKey); }

  // The helpers below take the buffers they work in, so that a reader
  // shares them with buffers of its own.

  // The key of the shape's index for a row in aKey, the row encoded in
  // aRecord.
  void BuildKey(const TCompareRow& aRow, std::vector<uint8_t>& aRecord, std::vector<uint8_t>& aKey) const
  {
    Check(fIndex->GetKeyEngine()->BuildKey(Encode(aRow, aRecord), aKey.data(), 0, true));
  }

  // aPath on the row of the key (built in aKey through aRecord).
  bool Find(const TCompareRow& aRow, TqvBaseIndexPath& aPath, std::vector<uint8_t>& aRecord,
            std::vector<uint8_t>& aKey) const
  {
    BuildKey(aRow, aRecord, aKey);
    return fIndex->SetToKey(nullptr, aKey.data(), nullptr, smFirstEqual, &aPath, 0, 0, 0) && aPath.IsOnRecord();
  }

  uint64_t Digest(const uint8_t* aRecord) const
  {
    const char* text = reinterpret_cast<const char*>(aRecord + fTextAt);
    return RowDigest(qvLoadInt64(aRecord + fKeyAt), qvLoadInt64(aRecord + fValueAt),
                     std::string_view(text, ::strnlen(text, kMaxTextLength)));
  }

  // The digest of the record aRefNr, read into aRead.
  uint64_t ReadDigest(TqvRefNr aRefNr, std::vector<uint8_t>& aRead) const
  {
    fRecords->ReadRecord(nullptr, aRead.data(), aRefNr);
    return Digest(aRead.data());
  }

  // The record buffer fRecord for a row.
  const uint8_t* Encode(const TCompareRow& aRow) { return Encode(aRow, fRecord); }

  // A record buffer for a row: the fields, zero padding, a null bitmap of
  // zeros.
  const uint8_t* Encode(const TCompareRow& aRow, std::vector<uint8_t>& aRecord) const
  {
    std::fill(aRecord.begin(), aRecord.end(), 0);
    qvStoreInt64(aRecord.data() + fKeyAt, aRow.Key);
    qvStoreInt64(aRecord.data() + fValueAt, aRow.Value);
    std::memcpy(aRecord.data() + fTextAt, aRow.Text.data(), aRow.Text.size());
    return aRecord.data();
  }

  TQuillVariant fVariant;
  std::u16string fFolder;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  TqvItemPtr<TqvServerDataDict> fDict;
  std::unique_ptr<TqvBaseFile, TFileFree> fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fStreams;
  TqvRecordEnginePtr fRecords;
  TqvIndicesEnginePtr fIndices;
  TqvBaseIndexEngine* fIndex = nullptr;
  TqvIndexPathPtr fPath;
  TTableShape fShape = TTableShape::tsHeap;
  int32_t fKeyIndex = 0;
  std::vector<uint8_t> fKey;
  std::vector<uint8_t> fRead;
  int32_t fKeyAt = 0;
  int32_t fValueAt = 0;
  int32_t fTextAt = 0;
  int32_t fJournals = 0;
  std::vector<uint8_t> fRecord;
};

}  // namespace

bool QuillSupports(TTableShape)
{
  return true;
}

std::unique_ptr<TCompareEngine> NewQuillEngine()
{
  return WithQuillBlobs(std::make_unique<TQuillEngine>(TQuillVariant::qvPlain));
}

std::unique_ptr<TCompareEngine> NewQuillEncryptedEngine()
{
  return std::make_unique<TQuillEngine>(TQuillVariant::qvEncrypted);
}

std::unique_ptr<TCompareEngine> NewQuillCompressedEngine()
{
  return std::make_unique<TQuillEngine>(TQuillVariant::qvCompressed);
}

}  // namespace quill::bench
