// QuillDB's BLOB table for the comparison, and the BLOB size sweep.
//
// The table: Key qvtInt64 (required) and Data qvtBlob in the static record
// engine, a unique B*-tree index on Key, the BLOBs in the table's BLOB
// engine (the segmented engine, the default), one "QV!2" file with its
// dictionary in the "DICT" stream; transactions commit through the folder's
// default journal engine like the record driver's (QuillEngine.cpp), and
// the BLOB engine's heap state is dropped at the end of each.
// WriteBlobs creates each BLOB, writes it whole and inserts its record and
// key; AppendBlobs writes it in pieces at its end; WriteBlobsAt finds the
// BLOB by the key and writes inside it; ReadBlob finds it by the key and
// reads it whole into one reused buffer.
#include "bench/compare/CompareBlobs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/CompareData.h"
#include "bench/compare/QuillTransaction.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill::bench {

namespace {

using TTransactionPtr = std::unique_ptr<TCompareTransaction, TqvFreeObject>;

// The file object is given back through its own Free call, so a unique_ptr holding one needs this
// deleter in place of plain delete.
struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};

// Turns an engine result code into an exception: 0 passes, and another code ends the run with its
// number in the message. Wrap the calls that report failure through their return value, or the
// error is lost.
void Check(TqvErrorCode aCode)
{
  if (aCode != 0)
    throw std::runtime_error("QuillDB: error " + std::to_string(aCode));
}

// Runs the BLOB workloads on one table. Each write method opens one transaction, handles its whole
// batch in it and ends with Commit, so a batch costs one commit however many BLOBs it holds.
// fRecord, fKey, fPath and fBuffer are scratch space that the methods share and overwrite, so one
// object serves one caller at a time.
class TQuillBlobTable : public TCompareEngine {
 public:
  // Close may already have run; it then finds null pointers and does nothing more.
  ~TQuillBlobTable() override { Close(); }

  // Builds the dictionary first, then the file, then the engines, because each step reads from the
  // one before. The shape is ignored, as both BLOB shapes use the same table.
  void Open(const std::filesystem::path& aFolder, TTableShape, int32_t aCacheMB) override
  {
    // The trailing delimiter matters because file names are appended directly, here and in Commit.
    fFolder = platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(aFolder.string()));
    fManager.reset(platform::Create<TqvBufferManager>(fFolder));
    fManager->SetMaxRam(aCacheMB);

    fDict.reset(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = fDict->GetFieldsDescriptor();
    // The order of these two calls sets the field numbers: Key is 0 and Data is 1. The key
    // descriptor, NewBlob and BlobOf use those numbers, so a new field belongs after them.
    fields->AddField(u"Key", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Data", u"", qvtBlob, 0, 0, false);
    TqvIndexDescriptor* index = fDict->EnsureIndicesDescriptor()->AddIndex(
        u"ByKey", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    // Kept so that the index engine can be fetched by number once the engines exist.
    const int32_t keyIndex = index->GetIndexNumber();
    fDict->ValidateAndUpgrade(true);
    fFields = fields;

    fFile.reset(TqvBaseFile::CreateFileInfo(true, fFolder + u"compare.qv1", fManager.get()));
    // Block size, stream engine name and highest owner id come from the dictionary, so it has to
    // be complete and validated before this point, and they are set before the file is opened.
    fFile->SetBlockSizeIndex(fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetSecondEngineName(fDict->GetStreamDescriptor()->GetEngineName());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fFile->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"compare");
    // One transaction covers the header, the creation of the engines and the stored dictionary, so
    // the new table reaches the file in a single commit.
    TTransactionPtr transaction = NewTransaction();
    platform::TStringList passwords;
    fFile->InitHeaderAccess(transaction.get(), passwords, qv2xHeaderSignature);
    fStreams = TqvBaseStreamEngine::CreateForDictionary(fDict.get(), fAccess.get(), transaction.get());
    fRecords = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    // The indices engine is handed the record and stream engines, so those two must be created
    // before it.
    fIndices = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, transaction.get(), fRecords.get(),
                                                         {fAccess.get()}, fStreams.get());
    fBlobs = TqvBaseBlobEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    fDict->WriteToTable(fStreams.get(), transaction.get(), qvDictStreamVersion);
    Commit(transaction);
    // The buffer sizes come from the engines: the record length from the record engine and the key
    // length from the index's key engine. Both buffers are then reused without further allocation.
    fRecord.assign(size_t(fRecords->GetRecordLength()), 0);
    fIndex = fIndices->GetIndexEngine(keyIndex);
    fPath = fIndex->CreatePath();
    fKey.assign(size_t(fIndex->GetKeyEngine()->GetKeyLength()), 0);
  }

  // Tears down in reverse order of use: the path before its index, the engines before the block
  // access they were given, and that before the file. A second call is harmless, since the
  // pointers are null by then.
  void Close() override
  {
    fPath.reset();
    fIndex = nullptr;
    fBlobs.reset();
    fIndices.reset();
    fRecords.reset();
    fStreams.reset();
    fAccess.reset();
    if (fFile) {
      // The buffer manager outlives the file by a few lines, so the file's blocks are dropped
      // while the file object still exists.
      fManager->DropFileBlocks(fFile.get());
      fFile.reset();
    }
    fManager.reset();
    fDict.reset();
  }

  // Record workloads have no meaning on a table with only a key and a BLOB; a call here means that
  // the driver was opened with the wrong shape.
  void BulkLoad(const std::vector<TCompareRow>&) override { throw std::logic_error("not a BLOB workload"); }
  void InsertDurable(const TCompareRow&) override { throw std::logic_error("not a BLOB workload"); }
  uint64_t FullScan() override { throw std::logic_error("not a BLOB workload"); }

  void WriteBlobs(const std::vector<TCompareBlob>& aBlobs) override
  {
    TTransactionPtr transaction = NewTransaction();
    for (const TCompareBlob& blob : aBlobs) {
      // The record and key are stored while the BLOB is still empty; the content follows under the
      // returned number, in the same transaction.
      const TqvBlobNr nr = NewBlob(*transaction, blob.Key);
      fBlobs->WriteBlob(transaction.get(), 0, blob.Data, uint32_t(blob.Size), nr);
    }
    Commit(transaction);
  }

  void AppendBlobs(const std::vector<TCompareBlob>& aBlobs, int32_t aPiece) override
  {
    TTransactionPtr transaction = NewTransaction();
    for (const TCompareBlob& blob : aBlobs) {
      const TqvBlobNr nr = NewBlob(*transaction, blob.Key);
      // The last piece is cut to what is left: 10,000 bytes in pieces of 4,096 give writes at 0,
      // 4,096 and 8,192, the last of 1,808 bytes. aPiece must be above 0, or the loop would not
      // advance.
      for (int32_t at = 0; at < blob.Size; at += aPiece)
        fBlobs->WriteBlob(transaction.get(), uint32_t(at), blob.Data + at, uint32_t(std::min(aPiece, blob.Size - at)),
                          nr);
    }
    Commit(transaction);
  }

  // Patches are applied in the order given, which matters where two of them overlap in one BLOB:
  // the later one wins. The key is looked up again for each patch, so the measured time includes
  // the index search.
  void WriteBlobsAt(const std::vector<TCompareBlobPatch>& aPatches) override
  {
    TTransactionPtr transaction = NewTransaction();
    for (const TCompareBlobPatch& patch : aPatches)
      fBlobs->WriteBlob(transaction.get(), uint32_t(patch.Offset), patch.Data, uint32_t(patch.Size),
                        BlobOf(transaction.get(), patch.Key));
    Commit(transaction);
  }

  uint64_t ReadBlob(int64_t aKey) override
  {
    // Reads pass no transaction. An unknown key answers 0, so it adds nothing to a caller's sum of
    // digests.
    const TqvBlobNr nr = BlobOf(nullptr, aKey);
    if (nr == 0)
      return 0;
    // Emptied, its memory kept for the next BLOB (as SQLite keeps the
    // buffer of its column values).
    fBuffer.SetSize(0);
    // The size limit is the largest 32-bit value, so the read is bounded by the BLOB's own length,
    // and the buffer's size afterwards is the length the digest uses.
    Check(fBlobs->ReadBlob(nullptr, 0, nr, UINT32_MAX, nullptr, &fBuffer));
    return BlobDigest(fBuffer.Memory(), int32_t(fBuffer.Size()));
  }

 private:
  TTransactionPtr NewTransaction()
  {
    return TTransactionPtr(platform::Create<TCompareTransaction>(fManager.get(), false, nullptr));
  }

  // Gives the transaction its journal, commits, and then flushes the BLOB heap. The transaction is
  // passed by reference and stays with the caller because FlushHeap still needs it after the
  // commit.
  void Commit(TTransactionPtr& aTransaction)
  {
    const TqvJournalEngineClass* journal = TqvBaseJournalEngine::DefaultClass();
    // The counter rises before use, so the commit in Open takes "1.q$2" and the next one "2.q$2";
    // no two transactions of this object share a journal name.
    aTransaction->SetJournalEngine(
        TqvJournalEnginePtr(journal->Create(fFolder + platform::IntToStr(++fJournals) + u".q$2")));
    aTransaction->Commit();
    if (fBlobs)
      fBlobs->FlushHeap(aTransaction.get());
  }

  // A new, empty BLOB and the record of aKey that holds it.
  TqvBlobNr NewBlob(TCompareTransaction& aTransaction, int64_t aKey)
  {
    // The steps depend on each other: CreateBlob supplies the number stored in field 1, and
    // AddRecord supplies the reference number that the index entry points to.
    TqvBlobNr nr = 0;
    fBlobs->CreateBlob(&aTransaction, nr);
    fFields->InitRecord(fRecord.data());
    fFields->SetRecordFieldData(0, fRecord.data(), &aKey);
    fFields->SetRecordFieldData(1, fRecord.data(), &nr);
    TqvRefNr refNr = 0;
    fRecords->AddRecord(&aTransaction, refNr, fRecord.data());
    Check(fIndices->InsertRecordKeys(&aTransaction, fRecord.data(), nullptr, refNr));
    return nr;
  }

  // The BLOB number of the record of aKey (0: none).
  TqvBlobNr BlobOf(TqvBaseTransaction* aTransaction, int64_t aKey)
  {
    // The search key is built from a record image, just as for an insert, so only field 0 has to
    // be filled in. This overwrites fRecord, and ReadRecord below overwrites it again with the
    // stored record.
    fFields->InitRecord(fRecord.data());
    fFields->SetRecordFieldData(0, fRecord.data(), &aKey);
    Check(fIndex->GetKeyEngine()->BuildKey(fRecord.data(), fKey.data(), 0, true));
    // Both tests are needed: the search has to succeed and the path has to stand on a record
    // before its reference number is used.
    if (!fIndex->SetToKey(aTransaction, fKey.data(), nullptr, smFirstEqual, fPath.get(), 0, 0, 0) ||
        !fPath->IsOnRecord())
      return 0;
    fRecords->ReadRecord(aTransaction, fRecord.data(), fPath->GetRefNr());
    TqvBlobNr nr = 0;
    bool isNull = false;
    fFields->GetRecordFieldData(1, fRecord.data(), &nr, isNull);
    return isNull ? 0 : nr;
  }

  std::u16string fFolder;
  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  TqvItemPtr<TqvServerDataDict> fDict;
  // Borrowed from fDict, which has to stay alive while records are built or read.
  TqvFieldsDescriptor* fFields = nullptr;
  std::unique_ptr<TqvBaseFile, TFileFree> fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvStreamEnginePtr fStreams;
  TqvRecordEnginePtr fRecords;
  TqvIndicesEnginePtr fIndices;
  TqvBlobEnginePtr fBlobs;
  // Borrowed from fIndices, so Close clears it before that engine goes.
  TqvBaseIndexEngine* fIndex = nullptr;
  TqvIndexPathPtr fPath;
  std::vector<uint8_t> fKey;
  std::vector<uint8_t> fRecord;
  platform::TMemoryStream fBuffer;
  int32_t fJournals = 0;
};

// The record driver for the record shapes, the BLOB table for the BLOB
// shapes.
class TQuillShapes : public TCompareEngine {
 public:
  // Takes ownership of the record driver and holds it until Open shows which shape is wanted.
  explicit TQuillShapes(std::unique_ptr<TCompareEngine> aRecords) : fRecords(std::move(aRecords)) {}

  // Chooses the driver that all other calls are forwarded to, so it has to come before them. A
  // record shape moves the driver out of fRecords, so one object can be opened for a record shape
  // only once.
  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    if (aShape == TTableShape::tsBlobs || aShape == TTableShape::tsBlobSweep)
      fActive = std::make_unique<TQuillBlobTable>();
    else
      fActive = std::move(fRecords);
    fActive->Open(aFolder, aShape, aCacheMB);
  }
  void Settle() override { fActive->Settle(); }
  void BeginReads() override { fActive->BeginReads(); }
  void EndReads() override { fActive->EndReads(); }
  TBlockReads BlockReads() override { return fActive->BlockReads(); }
  void Close() override
  {
    // Close is the one forwarding call that is allowed before Open, when no driver has been chosen
    // yet.
    if (fActive)
      fActive->Close();
  }
  void BulkLoad(const std::vector<TCompareRow>& aRows) override { fActive->BulkLoad(aRows); }
  void InsertDurable(const TCompareRow& aRow) override { fActive->InsertDurable(aRow); }
  uint64_t FullScan() override { return fActive->FullScan(); }
  uint64_t LookupInt(int64_t aKey) override { return fActive->LookupInt(aKey); }
  uint64_t RangeScan(int64_t aFromKey, int32_t aCount) override { return fActive->RangeScan(aFromKey, aCount); }
  uint64_t LookupText(std::string_view aText) override { return fActive->LookupText(aText); }
  void WriteBlobs(const std::vector<TCompareBlob>& aBlobs) override { fActive->WriteBlobs(aBlobs); }
  uint64_t ReadBlob(int64_t aKey) override { return fActive->ReadBlob(aKey); }
  void AppendBlobs(const std::vector<TCompareBlob>& aBlobs, int32_t aPiece) override
  {
    fActive->AppendBlobs(aBlobs, aPiece);
  }
  void WriteBlobsAt(const std::vector<TCompareBlobPatch>& aPatches) override { fActive->WriteBlobsAt(aPatches); }
  uint64_t IndexScan() override { return fActive->IndexScan(); }
  void DeleteRows(const std::vector<TCompareRow>& aRows) override { fActive->DeleteRows(aRows); }
  void UpdateValue(int64_t aKey, int64_t aDelta) override { fActive->UpdateValue(aKey, aDelta); }
  std::unique_ptr<TCompareReader> NewReader() override { return fActive->NewReader(); }

 private:
  std::unique_ptr<TCompareEngine> fRecords;
  std::unique_ptr<TCompareEngine> fActive;
};

// --- The sweep ------------------------------------------------------------

constexpr int32_t kPiece = 4096;
// Two of these are pinned to the start and the end of the BLOB, which leaves two at computed
// offsets.
constexpr int32_t kPatchesPerBlob = 4;

// The BLOBs of one size: their contents cut from a pool of random bytes,
// the patches written over them (the first and the last bytes among them,
// so that the digests see them) and the digests of the patched BLOBs.
struct TSweepSet {
  std::vector<TCompareBlob> Blobs;
  std::vector<TCompareBlobPatch> Patches;
  uint64_t PatchedDigest = 0;
};

// Fills 16 MB once, on first use, with a SplitMix64 sequence. The seed is fixed, so the bytes do
// not depend on --compare_seed. The size has to stay a multiple of 8, because each step writes 8
// bytes.
const std::vector<uint8_t>& Pool()
{
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> bytes(16u << 20);
    uint64_t state = 0x5EED0F5B10B5ull;
    for (size_t i = 0; i < bytes.size(); i += 8) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(&bytes[i], &z, 8);
    }
    return bytes;
  }();
  return pool;
}

// Builds the set for a size and count once and then answers the stored one. References stay valid
// because std::map does not move its elements, and the BLOB and patch pointers lead into the
// static pool.
const TSweepSet& SweepSet(int32_t aSize, int32_t aCount)
{
  static std::map<std::pair<int32_t, int32_t>, TSweepSet> sets;
  TSweepSet& set = sets[{aSize, aCount}];
  if (!set.Blobs.empty())
    return set;
  const std::vector<uint8_t>& pool = Pool();
  // A start below this bound leaves space for the whole BLOB. For 10,000,000 bytes it is
  // 6,777,216, and the first three BLOBs start at 0, 1,000,003 and 2,000,006. A size equal to the
  // pool's would make it 0 and break the modulo.
  const size_t room = pool.size() - size_t(aSize);
  // A quarter of the BLOB, at least 1 byte and at most 4,096: 2 bytes for a size of 10, 250 for
  // 1,000, and the full 4,096 from 16,384 upwards.
  const int32_t patch = std::max(1, std::min(kPiece, aSize / 4));
  for (int32_t i = 0; i < aCount; ++i) {
    const uint8_t* data = pool.data() + (uint64_t(i) * 1000003u) % room;
    set.Blobs.push_back({i, data, aSize});
    // A private copy receives the same patches in the same order as the engine will, so it ends as
    // the expected content.
    std::vector<uint8_t> patched(data, data + aSize);
    for (int32_t p = 0; p < kPatchesPerBlob; ++p) {
      // The modulo keeps the patch inside the BLOB, so its length never changes. With size 100 and
      // patch 25, BLOB 1 gets offsets 17 and 18 for p = 2 and 3; these overlap, so the order of
      // the patches decides the result.
      int32_t offset = int32_t((uint64_t(i) * 7919 + uint64_t(p) * 104729) % uint64_t(aSize - patch + 1));
      if (p == 0)
        offset = 0;
      else if (p == 1)
        offset = aSize - patch;
      const uint8_t* bytes = pool.data() + (uint64_t(i) * 31 + uint64_t(p) * 4099) % (pool.size() - size_t(patch));
      set.Patches.push_back({i, offset, bytes, patch});
      std::memcpy(patched.data() + offset, bytes, size_t(patch));
    }
    // Added up with wrap-around, so the total does not depend on the order in which the BLOBs are
    // read.
    set.PatchedDigest += BlobDigest(patched.data(), aSize);
  }
  return set;
}

// Uses decimal units and drops fractions, so 1,500 would become "1KB"; the sweep's powers of ten
// come out exact.
std::string SizeName(int32_t aSize)
{
  if (aSize >= 1000000)
    return std::to_string(aSize / 1000000) + "MB";
  if (aSize >= 1000)
    return std::to_string(aSize / 1000) + "KB";
  return std::to_string(aSize) + "B";
}

}  // namespace

std::unique_ptr<TCompareEngine> WithQuillBlobs(std::unique_ptr<TCompareEngine> aRecords)
{
  return std::make_unique<TQuillShapes>(std::move(aRecords));
}

std::vector<TBlobSweepRow> BlobSweepRows()
{
  // With 200,000 rows this is 32,000,000 bytes: 1,000 BLOBs for each size up to 10,000, then 320,
  // 32 and 3. With 1,000 rows it is 160,000, and the sweep ends after one BLOB of 100,000 bytes.
  const int64_t budget = CompareOptions().Rows * 160;
  std::vector<TBlobSweepRow> rows;
  for (int32_t size : {10, 100, 1000, 10000, 100000, 1000000, 10000000}) {
    // The sizes ascend, so the first one over the budget ends the sweep.
    if (size > budget)
      break;
    const int32_t count = int32_t(std::clamp<int64_t>(budget / size, 1, 1000));
    const std::string prefix = "BlobSweep/" + SizeName(size) + "/";
    // Made now, so that no run measures making it.
    const TSweepSet* sweep = &SweepSet(size, count);
    // Captures a pointer and not the set, so copying the row functions is cheap; the static map
    // keeps the set alive after this function returns.
    auto set = [sweep]() -> const TSweepSet& { return *sweep; };
    // Written whole, each BLOB in one write.
    rows.push_back({prefix + "Whole", "BLOB", nullptr, [set](TCompareEngine& aEngine) {
                      aEngine.WriteBlobs(set().Blobs);
                      // The second number is 1 because the whole batch is a single transaction.
                      return std::pair<int64_t, int64_t>(int64_t(set().Blobs.size()), 1);
                    }});
    // Written in 4 KB appends.
    rows.push_back({prefix + "Append4KB", "BLOB", nullptr, [set](TCompareEngine& aEngine) {
                      aEngine.AppendBlobs(set().Blobs, kPiece);
                      return std::pair<int64_t, int64_t>(int64_t(set().Blobs.size()), 1);
                    }});
    // Pieces of up to 4 KB written inside existing BLOBs.
    rows.push_back({prefix + "AtOffsets", "write",
                    [set](TCompareEngine& aEngine) { aEngine.WriteBlobs(set().Blobs); },
                    [set](TCompareEngine& aEngine) {
                      aEngine.WriteBlobsAt(set().Patches);
                      return std::pair<int64_t, int64_t>(int64_t(set().Patches.size()), 1);
                    }});
    // Read whole, after appends and writes at offsets (which the digests
    // check).
    rows.push_back({prefix + "Read", "BLOB",
                    [set](TCompareEngine& aEngine) {
                      // The BLOBs must exist before the patches look them up by key, and the
                      // patches must be in place because the digest checked below is that of the
                      // patched content.
                      aEngine.AppendBlobs(set().Blobs, kPiece);
                      aEngine.WriteBlobsAt(set().Patches);
                      aEngine.Settle();
                    },
                    [set](TCompareEngine& aEngine) {
                      uint64_t digest = 0;
                      aEngine.BeginReads();
                      for (const TCompareBlob& blob : set().Blobs)
                        digest += aEngine.ReadBlob(blob.Key);
                      aEngine.EndReads();
                      if (digest != set().PatchedDigest)
                        throw std::runtime_error("the BLOB sweep read other data than was written");
                      // Reading commits nothing, hence 0 durable transactions.
                      return std::pair<int64_t, int64_t>(int64_t(set().Blobs.size()), 0);
                    }});
  }
  return rows;
}

}  // namespace quill::bench
