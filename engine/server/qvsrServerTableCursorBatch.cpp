// The table cursor's bulk operations: reading a block of records into one
// stream, inserting a stream of records, copying every visible record into
// another table, deleting every visible record, and counting records.
//
// Batch read stream (RecordGetBatchEx; the dataset layer's block reading
// reads it; all integers little-endian):
//   0   int32  status: the code of the last record step (0 when a size or
//              count limit ended the loop; 8706 after the last record going
//              forward, 8705 before the first going backward; any other
//              code that ended it)
//   4   int32  count of complete entries
//   8   entries, one after the other:
//         int32  L, the length of the rest of the entry
//         the record buffer as the table lays it out
//         with gboBookmarks: the record's bookmark (the current index's
//           bookmark size)
//         with gboBlobs: per BLOB field of the record, in field order, that
//           is neither NULL nor empty: int32 n, then the n bytes
//       L = record length + bookmark size (with gboBookmarks) + the sum of
//       4 + n over the blocks. With gboBlobs each BLOB field of the record
//       holds, in place of its BLOB number, the 64-bit offset from the
//       stream's start of its block's length field; an empty BLOB and one
//       that cannot be read leave the field NULL and no block. Without
//       gboBlobs BLOB fields keep their numbers.
//   A step that failed leaves the length field of the entry it began (4
//   bytes after the last entry): readers go by the count.
//
// Insert-batch stream (RecordInsertBatch):
//   0   int32  reserved (written as 0, not read)
//   4   int32  count of entries
//   8   entries: int32 L; the record buffer; the BLOB blocks (int32 n, n
//       bytes). A non-NULL BLOB field holds the stream offset of its block's
//       length field in its low 32 bits; a block with n = 0 makes the field
//       NULL. The next entry starts L bytes after the end of the length
//       field.
//   The whole stream is checked before anything is stored: a negative
//   count, an entry or block that does not lie inside the stream, an entry
//   shorter than a record, or a BLOB offset outside its entry's blocks
//   refuses the batch with 9986.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"

namespace quill {

namespace {

// The stream's capacity when the caller sets no size limit.
constexpr int32_t kUnlimitedBatchCapacity = 524288;
// The most a batch read reserves ahead, whatever its size limit.
constexpr int32_t kMaxBatchReserve = 64 * 1024 * 1024;
// Time-out checks of the bulk loops.
constexpr int32_t kInsertCheckEvery = 100;
constexpr int32_t kDeleteCheckEvery = 500;

bool IsActive(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->GetActive();
}

void WriteInt32At(platform::TStream* aStream, int64_t aOffset, int32_t aValue)
{
  uint8_t bytes[4];
  qvStoreInt32(bytes, aValue);
  aStream->SetPosition(aOffset);
  aStream->WriteBuffer(bytes, 4);
}

// Frees a cursor made for one operation.
struct TCursorFree {
  void operator()(TqvServerTableCursor* aCursor) const noexcept
  {
    try {
      aCursor->Free();
    } catch (...) {
      // Nothing the caller could do about it.
    }
  }
};
using TOwnCursor = std::unique_ptr<TqvServerTableCursor, TCursorFree>;

// Lifts a suspension of the filter time-out at the end of a scope.
class TNoFilterTimeout {
 public:
  explicit TNoFilterTimeout(TqvServerBaseCursor* aCursor) : fCursor(aCursor) { fCursor->BeginNoFilterTimeout(); }
  ~TNoFilterTimeout() { fCursor->EndNoFilterTimeout(); }
  TNoFilterTimeout(const TNoFilterTimeout&) = delete;
  TNoFilterTimeout& operator=(const TNoFilterTimeout&) = delete;

 private:
  TqvServerBaseCursor* fCursor;
};

// An insert-batch stream read whole and checked: the offsets of the
// entries' records.
struct TInsertBatch {
  std::vector<uint8_t> Bytes;
  std::vector<int64_t> Records;
};

// The BLOB block offset a non-NULL BLOB field of an insert entry holds.
uint32_t BlockOffsetOf(TqvFieldsDescriptor* aFields, int32_t aField, const uint8_t* aRecord)
{
  uint8_t data[8] = {};
  bool isNull = false;
  aFields->GetRecordFieldData(aField, aRecord, data, isNull);
  return qvLoadUInt32(data);
}

// Reads aStream and checks every count, length and offset against it; 0 or
// 9986.
TqvErrorCode ReadInsertBatch(platform::TStream* aStream, TqvFieldsDescriptor* aFields,
                             const std::vector<int32_t>& aBlobFields, TInsertBatch& aBatch)
{
  const int64_t size = aStream->Size();
  if (size < 8 || size > INT32_MAX)
    return qvErrInvalidParam;
  aBatch.Bytes.resize(size_t(size));
  aStream->SetPosition(0);
  aStream->ReadBuffer(aBatch.Bytes.data(), int32_t(size));
  const uint8_t* bytes = aBatch.Bytes.data();
  const int32_t count = qvLoadInt32(bytes + 4);
  if (count < 0)
    return qvErrInvalidParam;
  const int64_t recordLength = aFields->GetRecordLength();
  int64_t entry = 8;
  for (int32_t i = 0; i < count; ++i) {
    if (entry + 4 > size)
      return qvErrInvalidParam;
    const int64_t length = qvLoadInt32(bytes + entry);
    const int64_t record = entry + 4;
    const int64_t end = record + length;
    if (length < recordLength || end > size)
      return qvErrInvalidParam;
    for (int32_t field : aBlobFields) {
      if (aFields->IsRecordFieldNull(field, bytes + record))
        continue;
      const int64_t block = BlockOffsetOf(aFields, field, bytes + record);
      if (block < record + recordLength || block + 4 > end)
        return qvErrInvalidParam;
      const int64_t n = qvLoadInt32(bytes + block);
      if (n < 0 || block + 4 + n > end)
        return qvErrInvalidParam;
    }
    aBatch.Records.push_back(record);
    entry = end;
  }
  return qvErrNone;
}

}  // namespace

// ---------------------------------------------------------------------------
// Batch read

TqvErrorCode TqvServerTableCursor::DoRecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions,
                                                      bool aForward, int32_t aMaxRecords, platform::TStream* aStream)
{
  try {
    if (aMaxRecords < 1)
      aMaxRecords = INT32_MAX;
    TqvFieldsDescriptor* fields = fTable->GetDescriptor()->GetFieldsDescriptor();
    const bool bookmarks = (aOptions & qvBatchOption(gboBookmarks)) != 0;
    std::vector<int32_t> blobFields;
    if (aOptions & qvBatchOption(gboBlobs))
      fields->GetBlobFields(&blobFields);

    // The stream is emptied and its memory reserved once.
    const int32_t reserve =
        aMaxBytes == INT32_MAX ? kUnlimitedBatchCapacity : std::clamp(aMaxBytes, 0, kMaxBatchReserve);
    aStream->SetSize(0);
    aStream->SetSize(reserve);
    aStream->SetSize(0);

    const int32_t recordLength = fields->GetRecordLength();
    const int32_t bookmarkSize = bookmarks ? fPath->GetBookmarkSize() : 0;
    const int32_t entryLength = recordLength + bookmarkSize;
    std::vector<uint8_t> entry(static_cast<size_t>(entryLength));
    uint8_t* record = entry.data();
    WriteInt32At(aStream, 0, 0);
    WriteInt32At(aStream, 4, 0);

    TqvErrorCode status = qvErrNone;
    int32_t count = 0;
    while (status == qvErrNone) {
      const int64_t start = aStream->Size();
      if (start >= int64_t(aMaxBytes) || count >= aMaxRecords)
        break;
      WriteInt32At(aStream, start, entryLength);
      status = aForward ? DoRecordGetNext(0, record) : DoRecordGetPrior(0, record);
      if (status == qvErrNone && bookmarks)
        status = DoGetBookmark(record + recordLength, bookmarkSize);
      if (status != qvErrNone) {
        aStream->SetSize(start + 4);
        break;
      }
      aStream->SetPosition(start + 4);
      aStream->WriteBuffer(record, entryLength);
      int64_t length = entryLength;
      // Every BLOB field met changes the record (an offset or NULL).
      bool changed = false;
      for (int32_t field : blobFields) {
        if (fields->IsRecordFieldNull(field, record))
          continue;
        changed = true;
        TqvBlobNr blobNr = 0;
        bool isNull = false;
        fields->GetRecordFieldData(field, record, &blobNr, isNull);
        uint32_t blobLength = 0;
        if (DoBlobGetLength(field, blobLength, false, blobNr) != qvErrNone)
          blobLength = 0;
        const int64_t block = aStream->Size();
        // A BLOB the stream cannot take counts as unreadable.
        if (blobLength == 0 || block + 4 + int64_t(blobLength) > INT32_MAX) {
          fields->SetRecordFieldNull(field, record, true);
          continue;
        }
        WriteInt32At(aStream, block, int32_t(blobLength));
        TqvErrorCode code = qvErrNone;
        try {
          code = DoBlobRead(field, 0, false, aStream, blobLength, blobNr);
        } catch (...) {
          code = ErrorFromException(std::current_exception());
        }
        if (code != qvErrNone || aStream->Size() - block - 4 != int64_t(blobLength)) {
          // Batch reads report no BLOB problems: the field arrives NULL.
          fields->SetRecordFieldNull(field, record, true);
          aStream->SetSize(block);
          continue;
        }
        uint8_t offset[8];
        qvStoreInt64(offset, block);
        fields->SetRecordFieldData(field, record, offset);
        length += 4 + int64_t(blobLength);
      }
      if (length != entryLength)
        WriteInt32At(aStream, start, int32_t(length));
      if (changed) {
        aStream->SetPosition(start + 4);
        aStream->WriteBuffer(record, recordLength);
      }
      ++count;
    }
    WriteInt32At(aStream, 0, status);
    WriteInt32At(aStream, 4, count);
    aStream->SetPosition(aStream->Size());
    return status == qvErrFilterTimeout && count == 0 ? qvErrFilterTimeout : qvErrNone;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Batch insert

TqvErrorCode TqvServerTableCursor::DoRecordInsertBatch(platform::TStream* aStream)
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvServerBaseTable* table = fTable;
  TqvFieldsDescriptor* fields = table->GetDescriptor()->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields->GetBlobFields(&blobFields);
  TInsertBatch batch;
  try {
    if (TqvErrorCode code = ReadInsertBatch(aStream, fields, blobFields, batch); code != qvErrNone)
      return code;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }

  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  bool probeNew = false;
  result = AcquireFileLockProbe(probeNew);
  if (result != qvErrNone)
    return result;
  bool started = false;
  result = StartImplicitLevel(false, started);
  if (result == qvErrNone) {
    try {
      result = AcquireTableAccess(true, false);
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      const int32_t autoIncField = table->GetAutoIncField();
      const int32_t recordLength = fields->GetRecordLength();
      uint8_t* record = GetOwnRecordBuffer();
      int32_t remaining = int32_t(batch.Records.size());
      for (size_t i = 0; result == qvErrNone && i < batch.Records.size(); ++i) {
        const uint8_t* source = batch.Bytes.data() + batch.Records[i];
        std::memcpy(record, source, size_t(recordLength));
        for (int32_t field : blobFields) {
          if (fields->IsRecordFieldNull(field, record))
            continue;
          const uint8_t* block = batch.Bytes.data() + BlockOffsetOf(fields, field, record);
          const uint32_t n = qvLoadUInt32(block);
          if (n == 0) {
            fields->SetRecordFieldNull(field, record, true);
            continue;
          }
          TqvBaseBlobEngine* blobs = table->GetBlobEngine();
          if (!blobs)
            throw EqvServerEngineException(qvErrNotSupported);
          TqvBlobNr blobNr = 0;
          blobs->CreateBlob(transaction, blobNr);
          blobs->WriteBlob(transaction, 0, block + 4, n, blobNr);
          fields->SetRecordFieldData(field, record, &blobNr);
        }
        if (GetDefaultValueHandler())
          GetDefaultValueHandler()->ApplyInsertDefaults(record);
        if (autoIncField >= 0 && table->GetAutoIncEngine()) {
          uint8_t data[4] = {};
          bool isNull = true;
          fields->GetRecordFieldData(autoIncField, record, data, isNull);
          if (isNull || qvLoadUInt32(data) == 0) {
            qvStoreUInt32(data, table->GetAutoIncEngine()->GetNextValue(transaction));
            fields->SetRecordFieldData(autoIncField, record, data);
          }
        }
        result = GetBlobHandler()->PrepareInsertBlobs(transaction, record);
        int64_t refNr = 0;
        if (result == qvErrNone)
          result = NotifyRecordEvent(qvevRecordInsert, true,
                                     {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(record),
                                      TqvNotifyArg::Int64Ptr(&refNr)});
        if (result != qvErrNone)
          break;
        table->InitRecRev(record);
        if (GetValidationsHandler())
          GetValidationsHandler()->Validate(nullptr, record);
        TqvRefNr newRefNr = 0;
        table->GetRecordEngine()->AddRecord(transaction, newRefNr, record);
        refNr = newRefNr;
        if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
          result = indices->InsertRecordKeys(transaction, record, nullptr, newRefNr);
        if (result == qvErrNone)
          result = UpdateFulltext(transaction, nullptr, 0, record, newRefNr);
        if (result == qvErrNone)
          result = NotifyRecordEvent(qvevRecordInsert, false,
                                     {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(record),
                                      TqvNotifyArg::Int64Ptr(&refNr)});
        if (result == qvErrNone && --remaining % kInsertCheckEvery == 0)
          TimeoutCheck();
      }
      if (result == qvErrNone && started) {
        result = RecordTransContext()->InternalCommit();
        if (result == qvErrNone)
          started = false;
      }
    } catch (...) {
      result = ErrorFromException(std::current_exception());
    }
    if (result != qvErrNone) {
      if (started)
        RecordTransContext()->InternalRollback();
      else
        CorruptLevel();
    }
  }
  if (probeNew)
    ReleaseFileLockProbe();
  return result;
}

// ---------------------------------------------------------------------------
// Copy

TqvErrorCode TqvServerTableCursor::DoCopyRecords(TqvAbstractCursor* aDestination, uint8_t aBlobMode, bool aValidate,
                                                 int32_t aCommitEvery)
{
  auto* destination = dynamic_cast<TqvServerTableCursor*>(aDestination);
  if (!destination)
    return qvErrInvalidHandle;
  if (destination->GetSessionLock() != GetSessionLock())
    return qvErrDifferentSessions;
  if (destination->fTable == fTable)
    return qvErrSameTable;
  TqvFieldsDescriptor* fields = fTable->GetDescriptor()->GetFieldsDescriptor();
  TqvServerBaseTable* target = destination->fTable;
  std::vector<int32_t> blobFields;
  if (!fields->IsRecordCompatible(target->GetDescriptor()->GetFieldsDescriptor(), &blobFields))
    return qvErrIncompatibleDictionaries;

  // Both positions come back whatever happens.
  struct TPathsBack {
    TqvServerTableCursor* Source;
    TqvServerTableCursor* Destination;
    TqvIndexPathPtr SourcePath;
    TqvIndexPathPtr DestinationPath;
    ~TPathsBack()
    {
      Source->fPath->Assign(SourcePath.get());
      Destination->fPath->Assign(DestinationPath.get());
    }
  } paths{this, destination, fPath->Clone(), destination->fPath->Clone()};

  if (destination->IsReadOnly())
    return destination->GetReadOnlyError();
  TqvErrorCode result = destination->CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  if (destination->GetTableLevel() < 2)
    return qvErrHigherTableLevel;
  bool probeNew = false;
  result = destination->AcquireFileLockProbe(probeNew);
  if (result != qvErrNone)
    return result;

  TqvServerTransContext* context = destination->RecordTransContext();
  bool started = false;
  bool sourceAccess = false;
  try {
    result = context->InternalStartTransaction(false, false, true, false);
    started = result == qvErrNone;
    if (result == qvErrNone)
      result = destination->AcquireTableAccess(true, false);
    if (result == qvErrNone) {
      result = AcquireTableAccess(false, false);
      sourceAccess = result == qvErrNone;
    }
    if (result == qvErrNone) {
      TNoFilterTimeout noFilterTimeout(this);
      result = DoSetToBegin();
      const int32_t autoIncField = target->GetAutoIncField();
      TqvBaseAutoIncEngine* autoInc = target->GetAutoIncEngine();
      int64_t maximum = 0;
      if (result == qvErrNone)
        result = destination->DoGetAutoIncValue(maximum);
      uint8_t* record = GetOwnRecordBuffer();
      while (result == qvErrNone) {
        result = DoRecordGetNext(0, record);
        if (result != qvErrNone)
          break;
        TqvBaseTransaction* transaction = destination->GetCurrentTransaction();
        if (aValidate && destination->GetValidationsHandler())
          destination->GetValidationsHandler()->Validate(nullptr, record);
        for (int32_t field : blobFields) {
          if (result != qvErrNone || fields->IsRecordFieldNull(field, record))
            continue;
          TqvBlobNr blobNr = 0;
          bool isNull = false;
          fields->GetRecordFieldData(field, record, &blobNr, isNull);
          TqvBlobNr copy = 0;
          if (aBlobMode == 0) {
            fields->SetRecordFieldNull(field, record, true);
            continue;
          }
          if (aBlobMode == 1) {
            auto* source = static_cast<TqvServerBaseCursor*>(this);
            result = destination->DoBlobCopyFromCursor(source, field, int64_t(-1), copy, field, blobNr);
          } else {
            // The link names the table the data lives in: this one.
            TqvBaseBlobEngine* blobs = target->GetBlobEngine();
            if (!blobs)
              throw EqvServerEngineException(qvErrNotSupported);
            blobs->CreateLinkBlob(transaction, GetTableName(), copy, blobNr);
          }
          if (result == qvErrNone)
            fields->SetRecordFieldData(field, record, &copy);
        }
        int64_t refNr = 0;
        if (result == qvErrNone)
          result = destination->NotifyRecordEvent(qvevRecordInsert, true,
                                                  {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(record),
                                                   TqvNotifyArg::Int64Ptr(&refNr)});
        if (result != qvErrNone)
          break;
        target->InitRecRev(record);
        TqvRefNr newRefNr = 0;
        target->GetRecordEngine()->AddRecord(transaction, newRefNr, record);
        refNr = newRefNr;
        if (TqvBaseIndicesEngine* indices = target->GetIndicesEngine())
          result = indices->InsertRecordKeys(transaction, record, nullptr, newRefNr);
        if (result == qvErrNone)
          result = destination->UpdateFulltext(transaction, nullptr, 0, record, newRefNr);
        if (result == qvErrNone)
          result = destination->NotifyRecordEvent(qvevRecordInsert, false,
                                                  {TqvNotifyArg::Integer(0), TqvNotifyArg::Pointer(record),
                                                   TqvNotifyArg::Int64Ptr(&refNr)});
        if (result != qvErrNone)
          break;
        if (autoIncField >= 0 && !fields->IsRecordFieldNull(autoIncField, record)) {
          uint8_t data[4] = {};
          bool isNull = false;
          fields->GetRecordFieldData(autoIncField, record, data, isNull);
          maximum = std::max<int64_t>(maximum, qvLoadUInt32(data));
        }
        TqvBaseTransactionLevel* level = transaction ? transaction->GetCurrentLevel() : nullptr;
        if (aCommitEvery > 0 && level && level->GetVersionCount() > aCommitEvery) {
          if (autoInc)
            result = destination->SetAutoIncValueUnchecked(maximum);
          if (result == qvErrNone) {
            started = false;
            result = context->InternalCommit();
          }
          if (result == qvErrNone) {
            result = context->InternalStartTransaction(false, false, true, false);
            started = result == qvErrNone;
          }
          if (result == qvErrNone)
            result = destination->AcquireTableAccess(true, false);
          if (result == qvErrNone)
            result = destination->DoGetAutoIncValue(maximum);
        }
      }
      if (result == qvErrEOF)
        result = qvErrNone;
      if (result == qvErrNone && autoInc)
        result = destination->SetAutoIncValueUnchecked(maximum);
    }
    if (sourceAccess) {
      sourceAccess = false;
      ReleaseTableAccess();
    }
    if (result == qvErrNone && started) {
      started = false;
      result = context->InternalCommit();
    }
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (sourceAccess)
    ReleaseTableAccess();
  if (result != qvErrNone) {
    if (started)
      context->InternalRollback();
    else
      destination->CorruptLevel();
  }
  if (probeNew)
    destination->ReleaseFileLockProbe();
  return result;
}

// ---------------------------------------------------------------------------
// Bulk delete

TqvErrorCode TqvServerTableCursor::DoDeleteRecords()
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  bool started = false;
  result = StartImplicitLevel(false, started);
  if (result != qvErrNone)
    return result;
  TqvServerBaseTable* table = fTable;
  TqvTableLockContainer& locks = table->GetLockContainer();
  try {
    result = AcquireTableAccess(true, false);
    if (result == qvErrNone) {
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      TNoFilterTimeout noFilterTimeout(this);
      uint8_t* record = GetOwnRecordBuffer();
      result = DoSetToBegin();
      if (result == qvErrNone)
        result = DoRecordGetNext(0, record);
      for (int32_t deleted = 0; result == qvErrNone;) {
        TqvRefNr refNr = 0;
        result = GetPathStatus(refNr);
        if (result != qvErrNone)
          break;
        const TqvLockResult lock = locks.AcquireRecordLock(transaction, this, &GetReasons(), false, refNr);
        if (!qvLockGranted(lock)) {
          result = LockError(qvErrLocked);
          break;
        }
        int64_t eventRefNr = refNr;
        result = NotifyRecordEvent(qvevRecordDelete, true,
                                   {TqvNotifyArg::Pointer(record), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        if (result == qvErrNone) {
          if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
            result = indices->DeleteRecordKeys(transaction, record, fPath.get(), refNr);
        }
        if (result == qvErrNone)
          result = UpdateFulltext(transaction, record, refNr, nullptr, 0);
        if (result == qvErrNone) {
          table->GetRecordEngine()->DeleteRecord(transaction, refNr);
          if (!GetIndexEngine())
            fPath->MarkCurrentDeleted();
          result = NotifyRecordEvent(qvevRecordDelete, false,
                                     {TqvNotifyArg::Pointer(record), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        }
        if (result == qvErrNone)
          result = GetBlobHandler()->DeleteRecordBlobs(transaction, record);
        // The lock goes with the transaction.
        if (lock == lrGrantedNew)
          locks.ReleaseRecordLock(this, transaction, refNr);
        if (result != qvErrNone)
          break;
        if (deleted++ % kDeleteCheckEvery == 0)
          TimeoutCheck();
        result = DoRecordGetNext(0, record);
      }
      if (result == qvErrEOF)
        result = qvErrNone;
    }
    if (result == qvErrNone && started) {
      started = false;
      result = RecordTransContext()->InternalCommit();
    }
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (result != qvErrNone) {
    if (started)
      RecordTransContext()->InternalRollback();
    else
      CorruptLevel();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Counts

TqvServerTableCursor* TqvServerTableCursor::CloneForCount(bool aFilters)
{
  TOwnCursor clone(Create(GetDatabase(), fCachingBlobs, fLocking, false, GetTimeout(), fTable));
  TqvErrorCode code =
      clone->SwitchIndex({}, fIndexEngine ? fIndexEngine->GetIndexNumber() : -1, false);
  if (code != qvErrNone)
    throw EqvServerEngineException(code);
  TqvBaseKeyEngine* keys = GetKeyEngine();
  const auto copyBound = [keys](const TqvCursorRangeBound& aFrom, TqvCursorRangeBound& aTo) {
    aTo.FieldCount = aFrom.FieldCount;
    aTo.PartialLength = aFrom.PartialLength;
    aTo.Exclusive = aFrom.Exclusive;
    aTo.Active = aFrom.Active;
    if (aFrom.Active && keys)
      keys->CopyKey(aFrom.Key, aTo.Key);
  };
  copyBound(fRangeStart, clone->fRangeStart);
  copyBound(fRangeEnd, clone->fRangeEnd);
  if (aFilters) {
    if (TqvBaseFilterEngine* filters = GetRecordFilter())
      clone->AddRecordFilterEngine(filters->Clone(static_cast<IqvFieldsSource*>(clone.get())));
    if (TqvBaseFilterEngine* filters = GetKeyFilter())
      clone->AddKeyFilterEngine(filters->Clone(clone->GetKeyFieldsSource()));
  }
  clone->fPath->SetToBegin();
  return clone.release();
}

bool TqvServerTableCursor::CountIsExact(uint8_t aMode)
{
  const bool filtered = IsActive(GetRecordFilter()) || IsActive(GetKeyFilter());
  if (aMode == 0 || !fIndexEngine)
    return aMode > 2 && filtered;
  if (aMode == 1)
    return false;
  return fRangeStart.Active || fRangeEnd.Active || filtered;
}

int32_t TqvServerTableCursor::QuickCount(uint8_t aMode)
{
  int32_t count = 0;
  if (fIndexEngine && aMode > 0)
    fIndexEngine->GetKeyCount(ReadTransaction(), count);
  else
    fTable->GetRecordEngine()->GetRecordCount(ReadTransaction(), count);
  return count;
}

TqvErrorCode TqvServerTableCursor::ExactCount(uint8_t aMode, int32_t& aCount)
{
  aCount = 0;
  TOwnCursor clone(CloneForCount(aMode > 2));
  TNoFilterTimeout noFilterTimeout(clone.get());
  TqvErrorCode code = clone->DoSetToEnd();
  if (code == qvErrNone)
    code = clone->DoRecordGetPrior(0, nullptr);
  if (code == qvErrBOF)
    return qvErrNone;
  if (code != qvErrNone)
    return code;
  int32_t recNo = 0;
  if (clone->DoGetRecNo(recNo, false) == qvErrNone && recNo > 0) {
    aCount = recNo;
    return qvErrNone;
  }
  // No record number: the records are counted one by one.
  clone->fPath->SetToBegin();
  int32_t count = 0;
  while ((code = clone->DoRecordGetNext(0, nullptr)) == qvErrNone)
    ++count;
  if (code != qvErrEOF)
    return code;
  aCount = count;
  return qvErrNone;
}

TqvErrorCode TqvServerTableCursor::DoGetRecordCount(uint8_t aMode, int32_t& aCount, bool aEstimate)
{
  aCount = 0;
  return WithReadAccess([&]() -> TqvErrorCode {
    try {
      if (!CountIsExact(aMode)) {
        aCount = QuickCount(aMode);
        return qvErrNone;
      }
      if (aEstimate && fIndexEngine)
        return fIndexEngine->EstimateRangeCount(ReadTransaction(), EngineBound(fRangeStart), false, aCount,
                                                EngineBound(fRangeEnd));
      return ExactCount(aMode, aCount);
    } catch (...) {
      return ErrorFromException(std::current_exception());
    }
  });
}

// ---------------------------------------------------------------------------
// The count task's source

// What the count task walks: a private clone of the cursor, made when the
// task begins and freed when it ends, so that the task thread never moves
// the cursor or touches its filters. Each call comes inside the session
// lock (the last one, after a cancel, possibly without it, when nobody else
// uses the clone).
class TqvCursorCountSource final : public IqvRecordCountSource {
 public:
  explicit TqvCursorCountSource(TqvServerTableCursor* aCursor) : fCursor(aCursor) {}

  TqvErrorCode CountBegin(int32_t aMode) override
  {
    if (!fCursor)
      return qvErrInvalidHandle;
    try {
      fClone = fCursor->CloneForCount(aMode > 2);
      fClone->BeginNoFilterTimeout();
      return fClone->DoSetToBegin();
    } catch (...) {
      return qvConvertException(std::current_exception());
    }
  }
  TqvErrorCode CountNext() override
  {
    if (!fClone)
      return qvErrInvalidHandle;
    return fClone->DoRecordGetNext(0, nullptr);
  }
  void CountEnd() noexcept override
  {
    if (!fClone)
      return;
    TqvServerTableCursor* clone = fClone;
    fClone = nullptr;
    clone->EndNoFilterTimeout();
    TCursorFree()(clone);
  }
  TqvServerGetRecCountTaskInfo* GetCountTask() const override { return fTask; }
  // The task lets go of a source whose cursor is gone: it goes too.
  void SetCountTask(TqvServerGetRecCountTaskInfo* aTask) override
  {
    fTask = aTask;
    if (!aTask && !fCursor)
      delete this;
  }

  // The cursor goes: a running task is cancelled and waited for; the
  // source stays with a task that still exists and goes now without one.
  void CursorGone() noexcept
  {
    if (!fTask) {
      delete this;
      return;
    }
    try {
      fTask->Cancel();
      fTask->JoinThread();
    } catch (...) {
      // The join cannot be refused; a failed cancel leaves the task to end
      // on its own, and the join waits for that.
    }
    fCursor = nullptr;
    CountEnd();
  }

 private:
  TqvServerTableCursor* fCursor;
  TqvServerTableCursor* fClone = nullptr;
  TqvServerGetRecCountTaskInfo* fTask = nullptr;
};

TqvCursorCountSource* TqvServerTableCursor::GetCountSource()
{
  if (!fCountSource)
    fCountSource = new TqvCursorCountSource(this);
  return fCountSource;
}

void TqvServerTableCursor::ReleaseCountSource() noexcept
{
  if (TqvCursorCountSource* source = fCountSource) {
    fCountSource = nullptr;
    source->CursorGone();
  }
}

TqvErrorCode TqvServerTableCursor::GetRecordCountTask(uint8_t aMode, TqvAbstractTaskInfo*& aTask)
{
  aTask = nullptr;
  TqvServerTaskInfo* task = nullptr;
  bool threaded = false;
  // Under the session lock: the quick count, and the task that gives it or
  // counts on its own thread.
  TqvErrorCode result = RunOperation([&]() -> TqvErrorCode {
    return WithReadAccess([&]() -> TqvErrorCode {
      const int32_t quick = QuickCount(aMode);
      if (!CountIsExact(aMode)) {
        task = platform::Create<TqvServerDoNothingTaskInfo>(GetSession(), uint32_t(quick));
        return qvErrNone;
      }
      // One count task per cursor at a time.
      platform::Assert(GetCountSource()->GetCountTask() == nullptr);
      task = platform::Create<TqvServerGetRecCountTaskInfo>(GetSession(), int32_t(aMode), GetCountSource(),
                                                            uint32_t(quick));
      threaded = true;
      return qvErrNone;
    });
  });
  // The thread starts outside the lock, which the task takes step by step.
  if (result == qvErrNone && threaded)
    result = qvStartServerTask(task);
  if (result != qvErrNone) {
    if (task)
      task->Free();
    return result;
  }
  aTask = task;
  return qvErrNone;
}

}  // namespace quill
