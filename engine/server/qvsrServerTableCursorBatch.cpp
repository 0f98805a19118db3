// The table cursor's bulk operations: inserting a stream of records,
// copying every visible record into another table, deleting every visible
// record, and counting records.
//
// The batch read stream of RecordGetBatchEx is written by the base cursor
// (qvsrServerBaseCursorBatch.cpp).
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
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/engines/qvsrBlobEngineBase.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/Streams.h"

namespace quill {

namespace {

// Time-out checks of the bulk loops.
constexpr int32_t kInsertCheckEvery = 100;
constexpr int32_t kDeleteCheckEvery = 500;
// The most records a bulk delete lists through the record engine.
constexpr int32_t kOwnRecordsListed = 256;
// A leaf batch's stream capacity without a size limit, and the most it
// reserves ahead (those of the base cursor's batch).
constexpr int32_t kUnlimitedLeafBatch = 524288;
constexpr int32_t kMostLeafBatchReserve = 64 * 1024 * 1024;

bool IsActive(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->GetActive();
}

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
  if (auto* memory = dynamic_cast<platform::TMemoryStream*>(aStream)) {
    // Copied without zeroing the room first.
    aBatch.Bytes.assign(memory->Memory(), memory->Memory() + size);
    memory->SetPosition(size);
  } else {
    aBatch.Bytes.resize(size_t(size));
    aStream->SetPosition(0);
    aStream->ReadBuffer(aBatch.Bytes.data(), int32_t(size));
  }
  const uint8_t* bytes = aBatch.Bytes.data();
  const int32_t count = qvLoadInt32(bytes + 4);
  if (count < 0)
    return qvErrInvalidParam;
  const int64_t recordLength = aFields->GetRecordLength();
  // No more records than the bytes can hold: the list is sized once.
  aBatch.Records.reserve(size_t(std::min<int64_t>(count, (size - 8) / (4 + std::max<int64_t>(recordLength, 1)))));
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

// A batch read of records with their bookmarks and nothing else, on an
// index, without filters or listeners of record reads: after each single
// step the entries that follow in the leaf the step holds are written in
// one walk (StepInHeldLeaf), each record and bookmark straight into the
// stream (TLeafBatch::Visit). The stream comes out as the base cursor's
// loop of single steps writes it (qvsrServerBaseCursorBatch.cpp), and the
// cursor stands where those steps would have left it.
struct TLeafBatch {
  TqvCustomMemoryStream& Stream;
  TqvBaseIndexEngine* Index;
  TqvBaseIndexPath* Path;
  TqvBaseRecordEngine* Records;
  TqvRecordBlockHold& RecordHold;
  TqvBaseTransaction* Transaction;
  const TqvCursorRangeBound& Bound;
  bool Forward;
  int32_t RecordLength;
  int32_t EntryLength;
  int64_t MaxBytes;
  int32_t MaxRecords;
  // Bookmarks as the cursor's single steps hand them out: open or sealed.
  bool SealBookmarks;
  int32_t Count = 0;
  // What ended the walk early: the range's end or a failed bookmark.
  TqvErrorCode Status = qvErrNone;
  bool RangeEnded = false;
  // The stream is sized ahead of the entries, several at a time, and to
  // the walk's end once it ends (EndAt, Finish); Memory is its memory.
  int64_t Sized = 0;
  uint8_t* Memory = nullptr;
  bool Ended = false;

  int64_t NextEntry() const { return 8 + int64_t(Count) * (4 + EntryLength); }
  // No room for another entry: the limits, or the stream's 32-bit offsets.
  bool Full() const
  {
    const int64_t next = NextEntry();
    return next >= MaxBytes || Count >= MaxRecords || next + 4 + EntryLength > INT32_MAX;
  }

  // A step's end at the entry it began: the length field stays, as the
  // base cursor leaves it.
  void EndAt(TqvErrorCode aStatus)
  {
    const int64_t start = NextEntry();
    Stream.SetSize(start + 4);
    qvStoreInt32(static_cast<uint8_t*>(Stream.Memory()) + start, EntryLength);
    Status = aStatus;
    Ended = true;
  }

  // A walk that ended without EndAt: the stream ends behind the last entry.
  void Finish()
  {
    if (!Ended)
      Stream.SetSize(NextEntry());
  }

  // The entry the next step fills, its length written.
  uint8_t* NewEntry()
  {
    const int64_t start = NextEntry();
    const int64_t end = start + 4 + EntryLength;
    if (end > Sized)
      SizeFor(end);
    uint8_t* entry = Memory + start;
    qvStoreInt32(entry, EntryLength);
    return entry + 4;
  }

  // Room up to aEnd and for the entries after it, as many as the limits
  // still allow, up to 16 of them.
  void SizeFor(int64_t aEnd)
  {
    const int64_t stride = 4 + int64_t(EntryLength);
    const int64_t lastEnd = std::min<int64_t>({8 + int64_t(MaxRecords) * stride, std::max<int64_t>(MaxBytes, 8) - 1 + stride,
                                               int64_t(INT32_MAX)});
    Sized = std::max(aEnd, std::min(aEnd + 15 * stride, lastEnd));
    Stream.SetSize(Sized);
    Memory = static_cast<uint8_t*>(Stream.Memory());
  }

  static bool Visit(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr)
  {
    TLeafBatch& run = *static_cast<TLeafBatch*>(aContext);
    if (run.Bound.Active) {
      const int32_t order = run.Index->GetKeyEngine()->CompareKeys(run.Bound.Key, aKey, run.Bound.FieldCount,
                                                                   run.Bound.PartialLength);
      if (run.Forward ? (order < 0 || (order == 0 && run.Bound.Exclusive))
                      : (order > 0 || (order == 0 && run.Bound.Exclusive))) {
        run.RangeEnded = true;
        run.Status = run.Forward ? qvErrEOF : qvErrBOF;
        return true;
      }
    }
    uint8_t* target = run.NewEntry();
    if (const uint8_t* record = run.Records->HeldRecord(run.RecordHold, run.Transaction, aRefNr))
      std::memcpy(target, record, size_t(run.RecordLength));
    else
      run.Records->ReadRecord(run.RecordHold, run.Transaction, target, aRefNr);
    run.Index->CheckEntryRecord(aKey, aRefNr, target);
    // The bookmark of the entry, as the path standing on it gives it; the
    // path itself goes to the last entry once the walk ends. An open one is
    // made from the entry before, which the step or the walk wrote.
    uint8_t* bookmark = target + run.RecordLength;
    const uint8_t* previous = run.Count > 0 ? bookmark - (4 + run.EntryLength) : nullptr;
    if (TqvErrorCode code = run.Path->GetBookmarkOn(aKey, aRefNr, bookmark, run.EntryLength - run.RecordLength,
                                                    run.SealBookmarks, previous);
        code != qvErrNone) {
      run.Status = code;
      return true;
    }
    ++run.Count;
    return run.Full();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Batch read

TqvErrorCode TqvServerTableCursor::DoRecordGetBatchEx(int32_t aMaxBytes, TqvRecordGetBatchExOptions aOptions,
                                                      bool aForward, int32_t aMaxRecords, platform::TStream* aStream)
{
  // Only where each step would take the portal by itself (no transaction,
  // no table link): a step inside a transaction takes a table lock, which
  // the batch must not take before its first step asks for it.
  if (!fLocking || GetTableLink() || GetCurrentTransaction())
    return TqvServerBaseCursor::DoRecordGetBatchEx(aMaxBytes, aOptions, aForward, aMaxRecords, aStream);
  try {
    // Taken as the cursor's own read access, so that each step's read
    // inside it only counts.
    return WithReadAccess([&] {
      auto* stream = dynamic_cast<TqvCustomMemoryStream*>(aStream);
      if (stream && aOptions == qvBatchOption(gboBookmarks) && fIndexEngine && !IsActive(GetRecordFilter()) &&
          !IsActive(GetKeyFilter()) && !HearsRecordEvents())
        return ReadLeafBatch(aMaxBytes, aForward, aMaxRecords, *stream);
      return TqvServerBaseCursor::DoRecordGetBatchEx(aMaxBytes, aOptions, aForward, aMaxRecords, aStream);
    });
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

TqvErrorCode TqvServerTableCursor::ReadLeafBatch(int32_t aMaxBytes, bool aForward, int32_t aMaxRecords,
                                                 TqvCustomMemoryStream& aStream)
{
  const int32_t recordLength = fTable->GetDescriptor()->GetFieldsDescriptor()->GetRecordLength();
  int32_t bookmarkSize = 0;
  if (TqvErrorCode code = DoGetBookmarkSize(bookmarkSize); code != qvErrNone)
    return code;
  const int32_t entryLength = recordLength + bookmarkSize;
  // The stream is emptied and its memory reserved once, as the base
  // cursor's batch does.
  aStream.SetSize(0);
  aStream.SetSize(aMaxBytes == INT32_MAX ? kUnlimitedLeafBatch : std::clamp(aMaxBytes, 0, kMostLeafBatchReserve));
  aStream.SetSize(8);
  TqvBaseTransaction* transaction = GetCurrentTransaction();
  TLeafBatch run{aStream,
                 fIndexEngine,
                 fPath.get(),
                 fTable->GetRecordEngine(),
                 fStepRecordHold,
                 transaction,
                 aForward ? GetRangeEnd() : GetRangeStart(),
                 aForward,
                 recordLength,
                 entryLength,
                 aMaxBytes,
                 aMaxRecords < 1 ? INT32_MAX : aMaxRecords,
                 !BookmarksOpen()};
  while (run.Status == qvErrNone && !run.Full()) {
    // A single step: into the next leaf, from an end, or where the walk
    // cannot go on.
    uint8_t* target = run.NewEntry();
    TqvErrorCode status = StepRecord(aForward, 0, target);
    if (status == qvErrNone)
      status = HandedBookmark(target + recordLength, bookmarkSize);
    if (status != qvErrNone) {
      run.EndAt(status);
      break;
    }
    ++run.Count;
    if (run.Full())
      break;
    // The rest of the held leaf, with the access a step takes.
    status = AcquireTableAccessIn(GetCurrentTransaction(), false, false);
    if (status != qvErrNone) {
      run.EndAt(status);
      break;
    }
    try {
      fIndexEngine->StepInHeldLeaf(fStepKeyHold, transaction, fPath.get(), GetKeyFilter(), aForward,
                                   &TLeafBatch::Visit, &run);
    } catch (...) {
      ReleaseStepHolds();
      run.Status = ErrorFromException(std::current_exception());
    }
    ReleaseTableAccess();
    if (run.Status != qvErrNone) {
      if (run.RangeEnded) {
        if (aForward)
          fPath->SetToEnd();
        else
          fPath->SetToBegin();
        ReleaseStepHolds();
      }
      run.EndAt(run.Status);
    }
  }
  run.Finish();
  uint8_t* memory = static_cast<uint8_t*>(aStream.Memory());
  qvStoreInt32(memory, run.Status);
  qvStoreInt32(memory + 4, run.Count);
  aStream.SetPosition(aStream.Size());
  // Without a filter no step times out: the status tells the rest.
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Batch insert

TqvErrorCode TqvServerTableCursor::DoRecordInsertBatch(platform::TStream* aStream)
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvFieldsDescriptor* fields = fTable->GetDescriptor()->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields->GetBlobFields(&blobFields);
  TInsertBatch batch;
  if (!aStream)
    return qvErrInvalidParam;
  std::vector<uint8_t*> records;
  try {
    if (TqvErrorCode code = ReadInsertBatch(aStream, fields, blobFields, batch); code != qvErrNone)
      return code;
    records.resize(batch.Records.size());
    for (size_t i = 0; i < records.size(); ++i)
      records[i] = batch.Bytes.data() + batch.Records[i];
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
  return InsertRecordList(records, blobFields, batch.Bytes.data());
}

TqvErrorCode TqvServerTableCursor::DoRecordInsertRecords(uint8_t* aRecords, int32_t aCount)
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvFieldsDescriptor* fields = fTable->GetDescriptor()->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  fields->GetBlobFields(&blobFields);
  if (!blobFields.empty())
    return qvErrNotSupported;
  if (aCount < 0 || (aCount > 0 && !aRecords))
    return qvErrInvalidParam;
  std::vector<uint8_t*> records;
  try {
    const size_t recordLength = size_t(fields->GetRecordLength());
    records.resize(size_t(aCount));
    for (size_t i = 0; i < records.size(); ++i)
      records[i] = aRecords + i * recordLength;
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
  return InsertRecordList(records, blobFields, nullptr);
}

TqvErrorCode TqvServerTableCursor::InsertRecordList(const std::vector<uint8_t*>& aRecords,
                                                    const std::vector<int32_t>& aBlobFields,
                                                    const uint8_t* aBlockBase)
{
  TqvServerBaseTable* table = fTable;
  TqvFieldsDescriptor* fields = table->GetDescriptor()->GetFieldsDescriptor();
  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  bool probeNew = false;
  result = AcquireFileLockProbe(probeNew);
  if (result != qvErrNone)
    return result;
  bool started = false;
  // Whether storage changed: only then does a failure in the caller's level
  // leave it for a rollback.
  bool changed = false;
  result = StartImplicitLevel(false, started);
  if (result == qvErrNone) {
    try {
      result = AcquireTableAccess(true, false);
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      const int32_t autoIncField = table->GetAutoIncField();
      const int32_t recordLength = fields->GetRecordLength();
      uint8_t* record = GetOwnRecordBuffer();
      // Deferred keys start with a first batch into an empty table, inside
      // the caller's transaction only (a level of its own would end with
      // this batch).
      if (fDeferKeysRequested && result == qvErrNone) {
        fDeferKeysRequested = false;
        TqvBaseIndicesEngine* indices = table->GetIndicesEngine();
        if (!fDeferredKeys && !started && indices && transaction &&
            table->GetRecordEngine()->IsEmptyInAddOrder(transaction)) {
          fDeferredKeys = indices->CreateBulkBuilder(transaction);
          fDeferredTransaction = transaction;
        }
      }
      TqvBaseBulkBuilder* deferred = fDeferredKeys && fDeferredTransaction == transaction ? fDeferredKeys.get()
                                                                                           : nullptr;
      int32_t remaining = int32_t(aRecords.size());
      // Records that need nothing per record but their keys (a query's
      // result: no BLOB, default, counter, validation, listener or
      // full-text index) go into the record engine as one run, and their
      // keys to the deferred build after it, which writes nothing before
      // its end: the same slots, blocks and keys as the loop below gives.
      const bool plain = result == qvErrNone && aBlobFields.empty() && !GetDefaultValueHandler() &&
                         !(autoIncField >= 0 && table->GetAutoIncEngine()) && !GetValidationsHandler() &&
                         !HearsRecordEvents() && !fFulltext && (deferred || !table->GetIndicesEngine());
      if (plain && !aRecords.empty()) {
        for (uint8_t* source : aRecords)
          table->InitRecRev(source);
        std::vector<TqvRefNr> refNrs(aRecords.size());
        changed = true;
        table->GetRecordEngine()->AddRecords(transaction, aRecords.data(), aRecords.size(), refNrs.data());
        if (deferred)
          result = deferred->AddRecords(refNrs.data(), aRecords.data(), aRecords.size(), transaction);
        // The own buffer ends with the last record, as after the loop.
        std::memcpy(record, aRecords.back(), size_t(recordLength));
        if (result == qvErrNone)
          TimeoutCheck();
        remaining = 0;
      }
      for (size_t i = 0; result == qvErrNone && remaining > 0 && i < aRecords.size(); ++i) {
        const uint8_t* source = aRecords[i];
        std::memcpy(record, source, size_t(recordLength));
        for (int32_t field : aBlobFields) {
          if (fields->IsRecordFieldNull(field, record))
            continue;
          const uint8_t* block = aBlockBase + BlockOffsetOf(fields, field, record);
          const uint32_t n = qvLoadUInt32(block);
          if (n == 0) {
            fields->SetRecordFieldNull(field, record, true);
            continue;
          }
          TqvBaseBlobEngine* blobs = table->GetBlobEngine();
          if (!blobs)
            throw EqvServerEngineException(qvErrNotSupported);
          TqvBlobNr blobNr = 0;
          changed = true;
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
        changed = true;
        table->GetRecordEngine()->AddRecord(transaction, newRefNr, record);
        refNr = newRefNr;
        if (deferred)
          result = deferred->AddRecord(newRefNr, record, transaction);
        else if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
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
      else if (changed)
        CorruptLevel();
    }
  }
  if (probeNew)
    ReleaseFileLockProbe();
  return result;
}

TqvErrorCode TqvServerTableCursor::FinishDeferredKeys()
{
  fDeferKeysRequested = false;
  if (!fDeferredKeys)
    return qvErrNone;
  TqvBulkBuilderPtr builder = std::move(fDeferredKeys);
  TqvBaseTransaction* transaction = fDeferredTransaction;
  fDeferredTransaction = nullptr;
  bool started = false;
  TqvErrorCode result = StartImplicitLevel(false, started);
  if (result != qvErrNone)
    return result;
  try {
    result = AcquireTableAccess(true, false);
    // The builder belongs to the transaction it was made in.
    if (result == qvErrNone && (started || GetCurrentTransaction() != transaction))
      result = qvErrNoErrorCode;
    if (result == qvErrNone)
      result = builder->Finish(transaction);
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (started)
    RecordTransContext()->InternalRollback();
  return result;
}

void TqvServerTableCursor::DropDeferredKeys() noexcept
{
  fDeferKeysRequested = false;
  fDeferredKeys.reset();
  fDeferredTransaction = nullptr;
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
  // Whether the destination's storage changed (also in levels committed
  // into the caller's since).
  bool changed = false;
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
          changed = true;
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
        changed = true;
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
    else if (changed)
      destination->CorruptLevel();
  }
  if (probeNew)
    destination->ReleaseFileLockProbe();
  return result;
}

// ---------------------------------------------------------------------------
// Bulk delete

bool TqvServerTableCursor::ListOwnRecords(TqvBaseTransaction* aTransaction, std::vector<TqvRefNr>& aRefNrs,
                                          std::vector<uint8_t>& aRecords)
{
  TqvServerRootTable* root = GetRootTable();
  if (!fIndexEngine || !root || fTable != root || root->GetKind() != qvTableKindCursor || fRangeStart.Active ||
      fRangeEnd.Active || IsActive(GetRecordFilter()) || IsActive(GetKeyFilter()) || fDeferredKeys ||
      !dynamic_cast<TqvRefKeyDescriptor*>(fIndexEngine->GetKeyEngine()->GetKeyDescriptor()))
    return false;
  {
    TqvPadlockGuard guard(fTable->GetCursorPadlock());
    if (fTable->FirstCursor() != this || NextInTable() != nullptr)
      return false;
  }
  TqvBaseRecordEngine* records = fTable->GetRecordEngine();
  const size_t length = size_t(records->GetRecordLength());
  aRefNrs.clear();
  aRecords.clear();
  // One walk in storage order, then the order of the reference numbers,
  // the index's order.
  bool ordered = true;
  bool many = false;
  TqvRefNr stop = 0;
  records->FindNextRecord(aTransaction, stop, nullptr, nullptr,
                          [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
                            if (aRefNrs.size() == size_t(kOwnRecordsListed)) {
                              many = true;
                              return 1;
                            }
                            ordered = ordered && (aRefNrs.empty() || aRefNrs.back() < aRefNr);
                            aRefNrs.push_back(aRefNr);
                            aRecords.insert(aRecords.end(), aRecord, aRecord + length);
                            return 0;
                          },
                          nullptr);
  if (many) {
    aRefNrs.clear();
    aRecords.clear();
    return false;
  }
  if (!ordered) {
    std::vector<size_t> order(aRefNrs.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t aLeft, size_t aRight) { return aRefNrs[aLeft] < aRefNrs[aRight]; });
    std::vector<TqvRefNr> refNrs(order.size());
    std::vector<uint8_t> sorted(aRecords.size());
    for (size_t i = 0; i < order.size(); ++i) {
      refNrs[i] = aRefNrs[order[i]];
      std::memcpy(sorted.data() + length * i, aRecords.data() + length * order[i], length);
    }
    aRefNrs.swap(refNrs);
    aRecords.swap(sorted);
  }
  return true;
}

TqvErrorCode TqvServerTableCursor::DoDeleteRecords()
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  bool started = false;
  bool changed = false;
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
      int32_t deleted = 0;
      // One record, with its keys, locked for the delete; aPath is the
      // cursor's path when it stands on the record.
      auto deleteRecord = [&](uint8_t* aRecord, TqvRefNr aRefNr, TqvBaseIndexPath* aPath) {
        const TqvLockResult lock = locks.AcquireRecordLock(transaction, this, &GetReasons(), false, aRefNr);
        if (!qvLockGranted(lock))
          return LockError(qvErrLocked);
        int64_t eventRefNr = aRefNr;
        TqvErrorCode code = NotifyRecordEvent(qvevRecordDelete, true,
                                              {TqvNotifyArg::Pointer(aRecord), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        if (code == qvErrNone) {
          changed = true;
          if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
            code = indices->DeleteRecordKeys(transaction, aRecord, aPath, aRefNr);
        }
        if (code == qvErrNone)
          code = UpdateFulltext(transaction, aRecord, aRefNr, nullptr, 0);
        if (code == qvErrNone) {
          table->GetRecordEngine()->DeleteRecord(transaction, aRefNr);
          if (aPath && !GetIndexEngine())
            fPath->MarkCurrentDeleted();
          code = NotifyRecordEvent(qvevRecordDelete, false,
                                   {TqvNotifyArg::Pointer(aRecord), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        }
        if (code == qvErrNone)
          code = GetBlobHandler()->DeleteRecordBlobs(transaction, aRecord);
        // The lock goes with the transaction.
        if (lock == lrGrantedNew)
          locks.ReleaseRecordLock(this, transaction, aRefNr);
        if (code == qvErrNone && deleted++ % kDeleteCheckEvery == 0)
          TimeoutCheck();
        return code;
      };
      // A small table of its own that this cursor alone reads in the order
      // of its reference numbers loses its records in that order, found
      // through the record engine instead of by steps of the index.
      std::vector<TqvRefNr> refNrs;
      std::vector<uint8_t> listed;
      if (ListOwnRecords(transaction, refNrs, listed)) {
        const size_t length = listed.empty() ? 0 : listed.size() / refNrs.size();
        for (size_t i = 0; result == qvErrNone && i < refNrs.size(); ++i)
          result = deleteRecord(listed.data() + length * i, refNrs[i], nullptr);
        if (result == qvErrNone)
          result = DoSetToEnd();
      } else {
        uint8_t* record = GetOwnRecordBuffer();
        result = DoSetToBegin();
        if (result == qvErrNone)
          result = DoRecordGetNext(0, record);
        while (result == qvErrNone) {
          TqvRefNr refNr = 0;
          result = GetPathStatus(refNr);
          if (result != qvErrNone)
            break;
          result = deleteRecord(record, refNr, fPath.get());
          if (result != qvErrNone)
            break;
          result = DoRecordGetNext(0, record);
        }
        if (result == qvErrEOF)
          result = qvErrNone;
      }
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
    else if (changed)
      CorruptLevel();
  }
  return result;
}

// ---------------------------------------------------------------------------
// Counts

bool TqvServerTableCursor::FiltersClone()
{
  bool complete = true;
  for (TqvBaseFilterEngine* filters : {GetRecordFilter(), GetKeyFilter()})
    if (TqvBaseFilterEngine* clone = qvCloneFilters(filters, static_cast<IqvFieldsSource*>(this), complete))
      clone->Free();
  return complete;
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
  bool complete = true;
  TqvOwnTableCursor clone(CloneForCount(aMode > 2, complete));
  TqvServerTableCursor* counted = clone.get();
  // A filter without clone belongs to this cursor alone: the count walks
  // this cursor, whose path is put back afterwards (its filters are those
  // the count wants: a mode above 2 keeps them).
  TqvIndexPathPtr saved;
  if (!complete) {
    clone.reset();
    counted = this;
    saved = fPath->Clone();
  }
  struct TRestorePath {
    TqvServerTableCursor* Cursor;
    TqvBaseIndexPath* Saved;
    ~TRestorePath()
    {
      if (Saved)
        Cursor->fPath->Assign(Saved);
    }
  } restore{this, saved.get()};
  TNoFilterTimeout noFilterTimeout(counted);
  TqvErrorCode code = counted->DoSetToEnd();
  if (code == qvErrNone)
    code = counted->DoRecordGetPrior(0, nullptr);
  if (code == qvErrBOF)
    return qvErrNone;
  if (code != qvErrNone)
    return code;
  int32_t recNo = 0;
  if (counted->DoGetRecNo(recNo, false) == qvErrNone && recNo > 0) {
    aCount = recNo;
    return qvErrNone;
  }
  // No record number: the records are counted one by one.
  counted->fPath->SetToBegin();
  int32_t count = 0;
  while ((code = counted->DoRecordGetNext(0, nullptr)) == qvErrNone)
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

template <class F>
bool TqvServerTableCursor::AskRecordEngine(F&& aQuestion)
{
  bool answer = false;
  const TqvErrorCode code = WithReadAccess([&]() -> TqvErrorCode {
    try {
      TqvBaseRecordEngine* records = fTable->GetRecordEngine();
      answer = records && aQuestion(*records, ReadTransaction());
      return qvErrNone;
    } catch (...) {
      return ErrorFromException(std::current_exception());
    }
  });
  return code == qvErrNone && answer;
}

bool TqvServerTableCursor::IsEmptyInAddOrder()
{
  return AskRecordEngine([](TqvBaseRecordEngine& aRecords, TqvBaseTransaction* aTransaction) {
    return aRecords.IsEmptyInAddOrder(aTransaction);
  });
}

bool TqvServerTableCursor::HoldsFirstAddedOnly(std::vector<uint8_t>* aRecord, TqvRefNr* aRefNr)
{
  return AskRecordEngine([aRecord, aRefNr](TqvBaseRecordEngine& aRecords, TqvBaseTransaction* aTransaction) {
    if (aRecord)
      aRecord->resize(size_t(aRecords.GetRecordLength()));
    return aRecords.HoldsFirstAddedOnly(aTransaction, aRecord ? aRecord->data() : nullptr, aRefNr);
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
      bool complete = true;
      fClone = fCursor->CloneForCount(aMode > 2, complete);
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
    TqvTableCursorFree()(clone);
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
      // The task walks a clone; filters that belong to this cursor alone
      // (they clone to nothing) are counted here and now instead.
      if (aMode > 2 && !FiltersClone()) {
        int32_t count = 0;
        if (TqvErrorCode code = ExactCount(aMode, count); code != qvErrNone)
          return code;
        task = platform::Create<TqvServerDoNothingTaskInfo>(GetSession(), uint32_t(count));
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
