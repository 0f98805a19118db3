// QuillDB through the server engine's table cursor: the road every record
// of the application takes. A started TqvServerEngine (its buffer manager
// limited to the comparison's cache), one session, a database on the run's
// folder, the table made by the folder (kind 0, one file) and one table
// cursor on its unique index "ByKey". Writes outside a transaction run in
// the cursor's implicit level, which commits durably as the server does
// (journal written and synced, the blocks written); a bulk load is one user
// transaction.
//
// Record and keys as QuillDB's storage driver makes them (QuillEngine.cpp):
// Key qvtInt64, Value qvtInt64, Text qvtNullString of 44 units, all
// required; the index key without NULL bitmap. Only the integer-key shape.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/compare/CompareEngine.h"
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
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill::bench {

namespace {

class TQuillCursorEngine : public TCompareEngine {
 public:
  ~TQuillCursorEngine() override { Close(); }

  void Open(const std::filesystem::path& aFolder, TTableShape aShape, int32_t aCacheMB) override
  {
    if (!QuillCursorSupports(aShape))
      throw std::logic_error("QuillCursor: shape not supported");
    TimeoutStart(0, true);
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(aCacheMB);
    fEngine->SetTempStoreSize(0);
    fEngine->Open();
    TqvAbstractSession* session = nullptr;
    Check(fEngine->SessionOpen(session, u"Bench", u"", u"127.0.0.1", 0));
    TqvAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", platform::Utf8ToUtf16(aFolder.string()), nullptr, 2, 1, 0));
    fDatabase = static_cast<TqvServerDatabase*>(database);

    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"Key", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Value", u"", qvtInt64, 0, 0, true);
    fields->AddField(u"Text", u"", qvtNullString, kMaxTextLength, 0, true);
    TqvIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(u"ByKey", 0, idUnique, u"",
                                                                         &TqvNoNullCompKeyDescriptor::ClassInfo);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    TqvServerRootTable* table = nullptr;
    Check(fDatabase->GetFolder()->CreateRootTable(u"compare", u"", table, qvTableKindFiles, dict.get(), 0));
    fFields = table->GetDescriptor()->GetFieldsDescriptor();
    fKeyAt = fFields->GetField(0)->GetOffset();
    fValueAt = fFields->GetField(1)->GetOffset();
    fTextAt = fFields->GetField(2)->GetOffset();
    fRecord.assign(size_t(fFields->GetRecordLength()), 0);
    fRead.assign(fRecord.size(), 0);
    fCursor.reset(TqvServerTableCursor::Create(fDatabase, false, true, true, 0, table));
    Check(fCursor->SwitchToIndex(u"ByKey", 0, false));
  }

  void Close() override
  {
    fCursor.reset();
    fEngine.reset();
    fDatabase = nullptr;
  }

  void BulkLoad(const std::vector<TCompareRow>& aRows) override
  {
    Check(fDatabase->StartTransaction(false, false));
    for (const TCompareRow& row : aRows)
      Check(fCursor->RecordInsert(0, Encode(row)));
    Check(fDatabase->Commit());
  }

  void InsertDurable(const TCompareRow& aRow) override { Check(fCursor->RecordInsert(0, Encode(aRow))); }

  uint64_t FullScan() override { return IndexScan(); }

  uint64_t IndexScan() override
  {
    uint64_t digest = 0;
    Check(fCursor->SetToBegin());
    TqvErrorCode code = 0;
    while ((code = fCursor->RecordGetNext(0, fRead.data())) == 0)
      digest += Digest(fRead.data());
    if (code != qvErrEOF)
      Check(code);
    return digest;
  }

  uint64_t LookupInt(int64_t aKey) override
  {
    return Find(aKey) ? Digest(fRead.data()) : 0;
  }

  uint64_t RangeScan(int64_t aFromKey, int32_t aCount) override
  {
    TCompareRow row;
    row.Key = aFromKey;
    Check(fCursor->SetToKey(smFirstEqualOrNext, 1, Encode(row), false, 0));
    uint64_t digest = 0;
    for (int32_t i = 0; i < aCount && fCursor->RecordGetNext(0, fRead.data()) == 0; ++i)
      digest += Digest(fRead.data());
    return digest;
  }

  void UpdateValue(int64_t aKey, int64_t aDelta) override
  {
    if (!Find(aKey))
      throw std::runtime_error("QuillCursor: a row to update was not found");
    qvStoreInt64(fRead.data() + fValueAt, qvLoadInt64(fRead.data() + fValueAt) + aDelta);
    Check(fCursor->RecordModify(fRead.data(), true));
  }

  void DeleteRows(const std::vector<TCompareRow>& aRows) override
  {
    Check(fDatabase->StartTransaction(false, false));
    for (const TCompareRow& row : aRows) {
      if (!Find(row.Key))
        throw std::runtime_error("QuillCursor: a row to delete was not found");
      Check(fCursor->RecordDelete());
    }
    Check(fDatabase->Commit());
  }

 private:
  static void Check(TqvErrorCode aCode)
  {
    if (aCode != 0)
      throw std::runtime_error("QuillCursor: error " + std::to_string(aCode));
  }

  // The cursor on the row of the key, its record in fRead (one search and
  // read, as the dataset layer's key lookups make it).
  bool Find(int64_t aKey)
  {
    TCompareRow row;
    row.Key = aKey;
    return fCursor->RecordGetForKey(1, 0, true, true, fRead.data(), Encode(row), false) == 0;
  }

  uint64_t Digest(const uint8_t* aRecord) const
  {
    const char* text = reinterpret_cast<const char*>(aRecord + fTextAt);
    return RowDigest(qvLoadInt64(aRecord + fKeyAt), qvLoadInt64(aRecord + fValueAt),
                     std::string_view(text, ::strnlen(text, kMaxTextLength)));
  }

  // The record buffer: the fields, zero padding, a null bitmap of zeros.
  uint8_t* Encode(const TCompareRow& aRow)
  {
    std::fill(fRecord.begin(), fRecord.end(), 0);
    qvStoreInt64(fRecord.data() + fKeyAt, aRow.Key);
    qvStoreInt64(fRecord.data() + fValueAt, aRow.Value);
    std::memcpy(fRecord.data() + fTextAt, aRow.Text.data(), aRow.Text.size());
    return fRecord.data();
  }

  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvServerDatabase* fDatabase = nullptr;
  std::unique_ptr<TqvServerTableCursor, platform::TFreeObject> fCursor;
  TqvFieldsDescriptor* fFields = nullptr;
  int32_t fKeyAt = 0;
  int32_t fValueAt = 0;
  int32_t fTextAt = 0;
  std::vector<uint8_t> fRecord;
  std::vector<uint8_t> fRead;
};

}  // namespace

bool QuillCursorSupports(TTableShape aShape)
{
  return aShape == TTableShape::tsIntKey;
}

std::unique_ptr<TCompareEngine> NewQuillCursorEngine()
{
  return std::make_unique<TQuillCursorEngine>();
}

}  // namespace quill::bench
