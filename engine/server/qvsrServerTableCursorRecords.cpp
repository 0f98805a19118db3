// The table cursor's record operations: reading the current record,
// stepping to the next or prior one, and inserting, modifying and deleting
// records.
//
// A write runs in the caller's transaction or in an implicit level of its
// own (force-nested, no transaction, or cached BLOBs on insert and modify).
// A failure rolls back a level started here; a failure after storage was
// changed inside the caller's level either undoes the change by hand (the
// cases where the engines have already taken their own part back) or marks
// the level corrupt, so that only a rollback can end it.
//
// Every record event (32 read, 33 insert, 34 modify, 35 delete) goes to the
// table's referential-integrity engine first; only its 0 lets the attached
// extenders hear it.
#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"
#include "engine/storage/engines/qvsdValidationEngine.h"
#include "engine/server/qvsrBlobHandlerBase.h"
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

bool IsFilterActive(TqvBaseFilterEngine* aFilter)
{
  return aFilter && aFilter->GetActive();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps

TqvServerTransContext* TqvServerTableCursor::RecordTransContext() const
{
  return static_cast<TqvServerTransContext*>(GetDatabase()->GetTransContext());
}

// In line in the writes that call it: most find no level to start.
[[gnu::always_inline]] inline TqvErrorCode TqvServerTableCursor::StartImplicitLevelIn(TqvServerTransaction* aCurrent,
                                                                                    bool aAskBlobs, bool& aStarted)
{
  aStarted = false;
  const bool needed = GetForceNested() || !aCurrent || (aAskBlobs && GetBlobHandler()->HasCachedBlobs());
  if (!needed)
    return qvErrNone;
  TqvErrorCode code = RecordTransContext()->InternalStartTransaction(false, false, true, false);
  aStarted = code == qvErrNone;
  return code;
}

TqvErrorCode TqvServerTableCursor::StartImplicitLevel(bool aAskBlobs, bool& aStarted)
{
  return StartImplicitLevelIn(GetCurrentTransaction(), aAskBlobs, aStarted);
}

bool TqvServerTableCursor::UndoesInsertInPlace(uint8_t aLockType) const
{
  const TqvServerTransactionLevelTableLink* held = GetTableLink();
  return aLockType == 0 && held && held->IsExclusive() && !held->GetConvertedTo() && !HearsRecordEvents() &&
         !fFulltext;
}

TqvBaseIndexPath* TqvServerTableCursor::SparePath()
{
  // Dropped whenever the path is replaced: one that is there is of the
  // path's class and index.
  if (!fSparePath)
    fSparePath = fPath->Clone();
  return fSparePath.get();
}

void TqvServerTableCursor::CorruptLevel() noexcept
{
  try {
    RecordTransContext()->InternalCorrupt();
  } catch (...) {
    // The level stays as it is; the caller answers its own failure.
  }
}

bool TqvServerTableCursor::RecordFilterAccepts(const uint8_t* aRecord)
{
  TqvBaseFilterEngine* filter = GetRecordFilter();
  if (!IsFilterActive(filter))
    return true;
  BeginFilterEvaluation();
  bool accepted = false;
  try {
    accepted = filter->MatchRecord(aRecord);
  } catch (...) {
    EndFilterEvaluation();
    throw;
  }
  EndFilterEvaluation();
  return accepted;
}

bool TqvServerTableCursor::PathKeyAccepted()
{
  TqvBaseFilterEngine* filter = GetKeyFilter();
  if (!IsFilterActive(filter))
    return true;
  return GetPath()->GetKeyValid() && filter->MatchRecord(GetPath()->GetKey());
}

TqvErrorCode TqvServerTableCursor::ReadCurrentRecord(TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath,
                                                     uint8_t* aBuffer, TqvRefNr aRefNr, TqvRecordBlockHold* aHold)
{
  if (TqvBaseIndexEngine* index = GetIndexEngine()) {
    index->SyncPath(aTransaction, aPath);
    if (TqvErrorCode code = aPath->GetStatusCode(); code != qvErrNone)
      return code;
    if (!PathKeyAccepted())
      return qvErrNoCurrRec;
  }
  if (aHold)
    fTable->GetRecordEngine()->ReadRecord(*aHold, aTransaction, aBuffer, aRefNr);
  else
    fTable->GetRecordEngine()->ReadRecord(aTransaction, aBuffer, aRefNr);
  if (aPath->GetRefNr() == aRefNr)
    CheckIndexedRecord(aPath, aBuffer);
  return RecordFilterAccepts(aBuffer) ? qvErrNone : qvErrNoCurrRec;
}

namespace {

// An event argument as the referential-integrity engine takes it; the
// 64-bit reference goes by value.
platform::TVarRec VarRecOf(const TqvNotifyArg& aArg)
{
  switch (aArg.Kind()) {
    case TqvArgKind::Integer:
      return platform::TVarRec(aArg.AsInteger());
    case TqvArgKind::Boolean:
      return platform::TVarRec(aArg.AsBoolean());
    case TqvArgKind::Int64Ptr:
      return platform::TVarRec(static_cast<long long>(*aArg.AsInt64Ptr()));
    case TqvArgKind::Object:
      return platform::TVarRec(static_cast<const void*>(aArg.AsObject()));
    case TqvArgKind::WideString:
    case TqvArgKind::String:
      return platform::TVarRec(aArg.AsText());
    default:
      return platform::TVarRec(static_cast<const void*>(aArg.AsPointer()));
  }
}

}  // namespace

TqvErrorCode TqvServerTableCursor::NotifyExtenders(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs)
{
  if (TqvBaseRefIntegrityEngine* engine = GetRefIntegrityEngine()) {
    TqvErrorCode code = qvErrNone;
    {
      TqvTimeoutNesting nesting;
      try {
        // Record events carry at most four arguments: no allocation.
        constexpr size_t kInPlace = 6;
        platform::TVarRec inPlace[kInPlace] = {0, 0, 0, 0, 0, 0};
        std::vector<platform::TVarRec> more;
        std::span<const platform::TVarRec> values;
        if (aArgs.size() <= kInPlace) {
          for (size_t i = 0; i < aArgs.size(); ++i)
            inPlace[i] = VarRecOf(aArgs[i]);
          values = std::span<const platform::TVarRec>(inPlace, aArgs.size());
        } else {
          for (const TqvNotifyArg& arg : aArgs)
            more.push_back(VarRecOf(arg));
          values = more;
        }
        code = engine->Notify(aEvent, aBefore, values);
      } catch (...) {
        code = ErrorFromException(std::current_exception());
      }
    }
    if (code != qvErrNone)
      return code;
  }
  return TqvServerBaseCursor::NotifyExtenders(aEvent, aBefore, aArgs);
}

TqvErrorCode TqvServerTableCursor::NotifyRecordEvent(uint8_t aEvent, bool aBefore,
                                                     std::initializer_list<TqvNotifyArg> aArgs)
{
  // Nobody hears it: no event arguments are built (every record read of a
  // plain table comes here).
  if (!fRefIntegrity && !HasExtenders())
    return qvErrNone;
  return NotifyExtenders(aEvent, aBefore, TqvNotifyArgs(aArgs.begin(), aArgs.size()));
}

// ---------------------------------------------------------------------------
// Reading

bool TqvServerTableCursor::GetReadAheadStamp(uint64_t& aStamp) noexcept
{
  aStamp = 0;
  const TqvBaseFilterEngine* records = GetRecordFilter();
  const TqvBaseFilterEngine* keys = GetKeyFilter();
  if (!fTable || (records && records->GetActive()) || (keys && keys->GetActive()) || HasExtenders() ||
      GetRefIntegrityEngine())
    return false;
  // Asked before every record a reader hands out: the server's own context
  // is read here without a call; any other kind goes the long way.
  TqvAbstractTransContext* context = GetDatabase()->GetTransContext();
  if (context && &context->ClassType() == &TqvServerTransContext::ClassInfo) {
    if (static_cast<TqvServerTransContext*>(context)->GetTransaction())
      return false;
  } else {
    try {
      if (GetCurrentTransaction())
        return false;
    } catch (...) {
      return false;
    }
  }
  aStamp = fTable->GetEngine()->GetBufferManager()->GetViewStamp();
  return true;
}

TqvErrorCode TqvServerTableCursor::DoRecordGet(uint8_t aLockType, uint8_t* aRecord)
{
  TqvTableLockContainer& locks = GetTable()->GetLockContainer();
  TqvErrorCode result = qvErrNone;
  TqvRefNr lockedRefNr = 0;
  bool lockedNew = false;
  if (aLockType != 0) {
    result = GetPathStatus(lockedRefNr);
    if (result != qvErrNone)
      return result;
    TqvLockResult lock = locks.AcquireRecordLock(GetCurrentTransaction(), this, &GetReasons(), false, lockedRefNr);
    if (!qvLockGranted(lock))
      return LockError(qvErrLocked);
    lockedNew = lock == lrGrantedNew;
  }
  result = AcquireTableAccess(false, false);
  if (result == qvErrNone) {
    try {
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      TqvBaseIndexPath* path = GetPath();
      if (TqvBaseIndexEngine* index = GetIndexEngine()) {
        index->SyncPath(transaction, path);
        result = path->GetStatusCode();
      } else {
        TqvRefNr refNr = 0;
        result = GetPathStatus(refNr);
      }
      if (result == qvErrNone && !PathKeyAccepted())
        result = qvErrNoCurrRec;
      uint8_t* buffer = aRecord;
      if (!buffer && IsFilterActive(GetRecordFilter()))
        buffer = GetOwnRecordBuffer();
      if (result == qvErrNone && buffer) {
        GetTable()->GetRecordEngine()->ReadRecord(transaction, buffer, path->GetRefNr());
        CheckIndexedRecord(path, buffer);
        if (!RecordFilterAccepts(buffer))
          result = qvErrNoCurrRec;
      }
      if (result == qvErrNone && HearsRecordEvents()) {
        int64_t refNr = path->GetRefNr();
        NotifyRecordEvent(qvevRecordRead, false,
                          {TqvNotifyArg::Integer(aLockType), TqvNotifyArg::Pointer(aRecord),
                           TqvNotifyArg::Int64Ptr(&refNr)});
      }
    } catch (...) {
      result = ErrorFromException(std::current_exception());
    }
    ReleaseTableAccess();
  }
  if (result != qvErrNone && lockedNew)
    locks.ReleaseRecordLock(this, nullptr, lockedRefNr);
  return result;
}

TqvErrorCode TqvServerTableCursor::StepOnce(TqvBaseTransaction* aTransaction, bool aForward, uint8_t* aBuffer,
                                            TqvIndexStepHold& aKeyHold, TqvRecordBlockHold& aRecordHold)
{
  const TqvErrorCode atEnd = aForward ? qvErrEOF : qvErrBOF;
  TqvBaseIndexPath* path = GetPath();
  if (TqvBaseIndexEngine* index = GetIndexEngine()) {
    const bool found = index->StepKey(aKeyHold, aTransaction, path, GetKeyFilter(), aForward);
    if (!found)
      return atEnd;
    const TqvCursorRangeBound& bound = aForward ? GetRangeEnd() : GetRangeStart();
    if (bound.Active) {
      const int32_t order =
          index->GetKeyEngine()->CompareKeys(bound.Key, path->GetKey(), bound.FieldCount, bound.PartialLength);
      if (aForward ? (order < 0 || (order == 0 && bound.Exclusive)) : (order > 0 || (order == 0 && bound.Exclusive)))
        return atEnd;
    }
    if (aBuffer) {
      GetTable()->GetRecordEngine()->ReadRecord(aRecordHold, aTransaction, aBuffer, path->GetRefNr());
      // CheckIndexedRecord, with the index at hand.
      if (path->GetKeyValid())
        index->CheckEntryRecord(path->GetKey(), path->GetRefNr(), aBuffer);
    }
    return qvErrNone;
  }
  const TqvRefNr from = path->IsBOF() || path->IsEOF() ? 0 : path->GetRefNr();
  TqvRefNr next = 0;
  if (aForward)
    GetTable()->GetRecordEngine()->GetNextRecord(aTransaction, next, aBuffer, from);
  else
    GetTable()->GetRecordEngine()->GetPriorRecord(aTransaction, next, aBuffer, from);
  if (next == 0)
    return atEnd;
  path->SetToRecord(nullptr, next);
  return qvErrNone;
}

// A walk of StepRecord through the entries of the held leaf
// (TqvBaseIndexEngine::StepInHeldLeaf): each entry is checked as StepOnce
// checks it (the range's end, the record against its key), its record is
// looked at in place by the range check, and the first one the check does
// not refuse is copied into the buffer. The walk stops there, at the
// range's end (atEnd) or when the filter's time ran out.
struct TqvServerTableCursor::TLeafRun {
  enum class TStop : uint8_t { Record, Code };
  TqvServerTableCursor* Cursor;
  TqvBaseIndexEngine* Index;
  TqvBaseTransaction* Transaction;
  const TqvRecordRangeCheck* Check;
  uint8_t* Buffer;
  const TqvCursorRangeBound& Bound;
  bool Forward;
  TStop Stop = TStop::Record;
  TqvRecordRangeCheck::TAnswer Answer = TqvRecordRangeCheck::TAnswer::Ask;
  TqvErrorCode Code = qvErrNone;

  static bool Visit(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr)
  {
    TLeafRun& run = *static_cast<TLeafRun*>(aContext);
    if (run.Bound.Active) {
      const int32_t order = run.Index->GetKeyEngine()->CompareKeys(run.Bound.Key, aKey, run.Bound.FieldCount,
                                                                   run.Bound.PartialLength);
      if (run.Forward ? (order < 0 || (order == 0 && run.Bound.Exclusive))
                      : (order > 0 || (order == 0 && run.Bound.Exclusive))) {
        run.Stop = TStop::Code;
        run.Code = run.Forward ? qvErrEOF : qvErrBOF;
        return true;
      }
    }
    TqvBaseRecordEngine* records = run.Cursor->GetTable()->GetRecordEngine();
    const uint8_t* record = records->HeldRecord(run.Cursor->fStepRecordHold, run.Transaction, aRefNr);
    if (!record) {
      records->ReadRecord(run.Cursor->fStepRecordHold, run.Transaction, run.Buffer, aRefNr);
      record = run.Buffer;
    }
    run.Index->CheckEntryRecord(aKey, aRefNr, record);
    run.Answer = run.Check->Answer(record);
    if (run.Answer == TqvRecordRangeCheck::TAnswer::Refused) {
      TqvErrorCode code = qvErrNone;
      if (!run.Cursor->FilterTimedOut(code))
        return false;
      run.Stop = TStop::Code;
      run.Code = code;
      return true;
    }
    if (record != run.Buffer)
      std::memcpy(run.Buffer, record, size_t(records->GetRecordLength()));
    return true;
  }
};

namespace {

constexpr int32_t kFirstStepAhead = 4;
// A copy grows up to 16 entries, and further while they take at most
// 32 KB: a walk over narrow records copies most of a leaf at once.
constexpr int32_t kMostStepAhead = 16;
constexpr int32_t kMostStepAheadBytes = 32 * 1024;
constexpr int32_t kFirstStepsAlone = 3;
constexpr int32_t kMostStepsAlone = 256;

}  // namespace

// The look at the held leaf of ReadAhead: each entry's record read as
// StepOnce reads it (in place when the held data block has it) and checked
// against the entry's key, then copied with the key. An entry whose read or
// check fails ends the copy before it: the step that reaches it reads it
// and answers what went wrong.
struct TqvServerTableCursor::TAheadFill {
  TqvServerTableCursor* Cursor;
  TqvBaseIndexEngine* Index;
  TqvBaseRecordEngine* Records;

  static bool Peek(void* aContext, const uint8_t* aKey, TqvRefNr aRefNr, int32_t aPlace)
  {
    TAheadFill& fill = *static_cast<TAheadFill*>(aContext);
    TStepAhead& ahead = fill.Cursor->fAhead;
    if (ahead.Count >= ahead.Size)
      return true;
    if (ahead.Count == 0) {
      ahead.EntrySize = ahead.RecordLength + ahead.Leaf.KeySize;
      const size_t bytes = size_t(ahead.Size) * size_t(ahead.EntrySize);
      if (ahead.MemoryBytes < bytes) {
        ahead.Memory.reset(new uint8_t[bytes]);
        ahead.MemoryBytes = bytes;
      }
      if (ahead.Entries < ahead.Size) {
        ahead.RefNrs.reset(new TqvRefNr[size_t(ahead.Size)]);
        ahead.Places.reset(new int32_t[size_t(ahead.Size)]);
        ahead.Entries = ahead.Size;
      }
    }
    uint8_t* entry = ahead.Memory.get() + size_t(ahead.Count) * size_t(ahead.EntrySize);
    try {
      if (const uint8_t* record = fill.Records->HeldRecord(fill.Cursor->fStepRecordHold, nullptr, aRefNr))
        std::memcpy(entry, record, size_t(ahead.RecordLength));
      else
        fill.Records->ReadRecord(fill.Cursor->fStepRecordHold, nullptr, entry, aRefNr);
      fill.Index->CheckEntryRecord(aKey, aRefNr, entry);
    } catch (...) {
      return true;
    }
    if (ahead.Leaf.KeySize == 8)
      std::memcpy(entry + ahead.RecordLength, aKey, 8);
    else
      std::memcpy(entry + ahead.RecordLength, aKey, size_t(ahead.Leaf.KeySize));
    ahead.RefNrs[size_t(ahead.Count)] = aRefNr;
    ahead.Places[size_t(ahead.Count)] = aPlace;
    ++ahead.Count;
    return false;
  }
};

void TqvServerTableCursor::ReadAhead(TqvBaseIndexEngine* aIndex, bool aForward)
{
  TStepAhead& ahead = fAhead;
  ahead.Count = 0;
  ahead.Given = 0;
  try {
    if (ahead.Size == 0)
      ahead.Size = kFirstStepAhead;
    TqvBaseRecordEngine* records = GetTable()->GetRecordEngine();
    ahead.Index = aIndex;
    ahead.Manager = fTable->GetEngine()->GetBufferManager();
    // Taken before the look: a change after it ends the hand-out.
    ahead.ViewStamp = ahead.Manager->GetViewStamp();
    ahead.Writes = aIndex->GetWriteCount();
    ahead.RecordLength = records->GetRecordLength();
    TAheadFill fill{this, aIndex, records};
    if (!aIndex->PeekHeldLeaf(fStepKeyHold, nullptr, GetPath(), aForward, &TAheadFill::Peek, &fill, ahead.Leaf))
      ahead.Count = 0;
  } catch (...) {
    // The step itself is made; without entries the next one reads alone.
    ahead.Count = 0;
  }
}

void TqvServerTableCursor::AheadHandedOut() noexcept
{
  // Handed out to its end: the next copy is larger.
  TStepAhead& ahead = fAhead;
  if (ahead.Count == ahead.Size)
    ahead.Size = std::min(ahead.Size * 2, std::max(kMostStepAhead, kMostStepAheadBytes / ahead.EntrySize));
  ahead.StepsAlone = kFirstStepsAlone;
  ahead.Count = 0;
  ahead.Given = 0;
}

void TqvServerTableCursor::DropAhead() noexcept
{
  // Dropped before its end: the run starts again with single steps, twice
  // as many as before, so that a table changed all the time costs few
  // copies.
  TStepAhead& ahead = fAhead;
  ahead.Count = 0;
  ahead.Given = 0;
  ahead.Size = 0;
  ahead.Steps = 1;
  ahead.StepsAlone = std::min(std::max(ahead.StepsAlone, kFirstStepsAlone) * 2, kMostStepsAlone);
}

// In line in the steps: a run handed out from the copy costs no call of its
// own besides the path's placing and the record's copy.
[[gnu::always_inline]] inline bool TqvServerTableCursor::StepFromAhead(bool aForward, uint8_t aLockType,
                                                                      uint8_t* aRecord)
{
  TStepAhead& ahead = fAhead;
  TqvBaseIndexPath* path = GetPath();
  const bool run = aForward == ahead.Forward && ahead.LastRefNr != 0 && path->GetRefNr() == ahead.LastRefNr;
  ahead.Steps = run ? ahead.Steps + 1 : 1;
  ahead.Forward = aForward;
  ahead.LastRefNr = 0;
  if (ahead.Given == ahead.Count)
    return false;
  if (run && aLockType == 0 && aRecord && !GetTableLink() && GetIndexEngine() == ahead.Index &&
      !IsFilterActive(GetRecordFilter()) && !IsFilterActive(GetKeyFilter()) &&
      !(aForward ? GetRangeEnd() : GetRangeStart()).Active && !HearsRecordEvents() &&
      ahead.Manager->GetViewStamp() == ahead.ViewStamp && ahead.Index->GetWriteCount() == ahead.Writes &&
      !GetCurrentTransaction()) {
    const size_t at = size_t(ahead.Given);
    const uint8_t* entry = ahead.Memory.get() + at * size_t(ahead.EntrySize);
    if (ahead.Index->StepToPeeked(path, ahead.Leaf, entry + ahead.RecordLength, ahead.RefNrs[at],
                                  ahead.Places[at], aForward)) {
      std::memcpy(aRecord, entry, size_t(ahead.RecordLength));
      ahead.LastRefNr = ahead.RefNrs[at];
      if (++ahead.Given == ahead.Count)
        AheadHandedOut();
      return true;
    }
  }
  DropAhead();
  return false;
}

// The front of every step in line; the read itself out of line.
[[gnu::always_inline]] inline TqvErrorCode TqvServerTableCursor::StepInLine(bool aForward, uint8_t aLockType,
                                                                           uint8_t* aRecord)
{
  TqvBaseIndexPath* path = GetPath();
  if (aForward ? path->IsEOF() : path->IsBOF())
    return aForward ? qvErrEOF : qvErrBOF;
  if (StepFromAhead(aForward, aLockType, aRecord))
    return qvErrNone;
  return StepRead(aForward, aLockType, aRecord);
}

TqvErrorCode TqvServerTableCursor::StepRecord(bool aForward, uint8_t aLockType, uint8_t* aRecord)
{
  return StepInLine(aForward, aLockType, aRecord);
}

TqvErrorCode TqvServerTableCursor::StepRead(bool aForward, uint8_t aLockType, uint8_t* aRecord)
{
  const TqvErrorCode atEnd = aForward ? qvErrEOF : qvErrBOF;
  TqvBaseIndexPath* path = GetPath();
  TqvServerTransaction* const current = GetCurrentTransaction();
  // Outside a transaction the step reads under the root table's portal; a
  // cursor that steps again takes its kept lease back in line (as
  // AcquirePortalAccess would), everything else takes the access as usual.
  // A cursor without locking (a private table: a query's result) reads
  // outside a transaction without any access, and reads ahead as well.
  const bool outside = !current && !GetTableLink();
  TqvInternalReadWritePortal* const portal = outside && fLocking ? &GetRootTable()->GetPortal() : nullptr;
  TqvErrorCode result = qvErrNone;
  if (portal && fPortalReads == 0 && portal->ResumeKeptRead(fPortalEntry))
    fPortalReads = 1;
  else
    result = AcquireTableAccessIn(current, false, false);
  if (result != qvErrNone)
    return result;
  TqvRefNr refNr = 0;
  try {
    TqvBaseTransaction* transaction = current;
    bool ended = false;
    TqvBaseIndexEngine* index = GetIndexEngine();
    if (index && (aForward ? path->IsBOF() : path->IsEOF())) {
      const TqvCursorRangeBound& bound = aForward ? GetRangeStart() : GetRangeEnd();
      if (bound.Active) {
        const int32_t mode = aForward ? (bound.Exclusive ? smAfterEqual : smFirstEqualOrNext)
                                      : (bound.Exclusive ? smBeforeEqual : smLastEqualOrPrior);
        const bool found = index->SetToKey(transaction, bound.Key, GetKeyFilter(), mode, path, 0, bound.FieldCount,
                                           bound.PartialLength);
        if (!found || (aForward ? path->IsEOF() : path->IsBOF())) {
          ended = true;
          result = atEnd;
        } else if (aForward) {
          path->SetBeforeCurrent();
        } else {
          path->SetAfterCurrent();
        }
      }
    }
    if (!ended) {
      uint8_t* buffer = aRecord;
      TqvBaseFilterEngine* filter = GetRecordFilter();
      const bool filtering = IsFilterActive(filter);
      // A filter that can check the records in their bytes answers most of
      // them here; the others go through the filter's own evaluation. A
      // filter may know its check only once it has seen a record.
      const TqvRecordRangeCheck* check = nullptr;
      bool askForCheck = false;
      if (filtering) {
        if (!buffer)
          buffer = GetOwnRecordBuffer();
        StartFilterTimeout();
        check = filter->GetRangeCheck();
        askForCheck = check == nullptr;
      }
      using TAnswer = TqvRecordRangeCheck::TAnswer;
      for (;;) {
        // Without a filter the step is the walk's one step.
        if (!filtering) {
          result = StepOnce(transaction, aForward, buffer, fStepKeyHold, fStepRecordHold);
          // The third single step of a run outside a transaction (after a
          // dropped copy a later one) copies the entries that follow for the
          // next steps.
          if (result == qvErrNone && fAhead.Steps >= std::max(fAhead.StepsAlone, kFirstStepsAlone) && outside && index && buffer && aLockType == 0 &&
              !IsFilterActive(GetKeyFilter()) && !(aForward ? GetRangeEnd() : GetRangeStart()).Active &&
              !HearsRecordEvents())
            ReadAhead(index, aForward);
          break;
        }
        // With a range check, the steps that stay in the held leaf look at
        // each record where it is stored, and only one the check does not
        // refuse is copied: most records of a filtered walk are not.
        TAnswer answer = TAnswer::Ask;
        TLeafRun run{this, index, transaction, check, buffer, aForward ? GetRangeEnd() : GetRangeStart(), aForward};
        if (check && index &&
            index->StepInHeldLeaf(fStepKeyHold, transaction, path, GetKeyFilter(), aForward, &TLeafRun::Visit, &run)) {
          if (run.Stop == TLeafRun::TStop::Code) {
            result = run.Code;
            break;
          }
          result = qvErrNone;
          answer = run.Answer;
        } else {
          result = StepOnce(transaction, aForward, buffer, fStepKeyHold, fStepRecordHold);
          if (result != qvErrNone || !filtering)
            break;
          answer = check ? check->Answer(buffer) : TAnswer::Ask;
        }
        if (answer == TAnswer::Passes)
          break;
        if (answer == TAnswer::Ask) {
          if (RecordFilterAccepts(buffer))
            break;
          if (askForCheck) {
            askForCheck = false;
            filter = GetRecordFilter();
            check = IsFilterActive(filter) ? filter->GetRangeCheck() : nullptr;
          }
        }
        TqvErrorCode code = qvErrNone;
        if (FilterTimedOut(code)) {
          result = code;
          break;
        }
      }
    }
    if (result == atEnd) {
      if (aForward)
        path->SetToEnd();
      else
        path->SetToBegin();
    }
    refNr = path->GetRefNr();
    if (result == qvErrNone)
      fAhead.LastRefNr = refNr;
  } catch (...) {
    ReleaseStepHolds();
    result = ErrorFromException(std::current_exception());
  }
  // At an end the walk leaves its blocks.
  if (result != qvErrNone)
    ReleaseStepHolds();
  // The read taken above given back in line (as ReleaseTableAccess does).
  if (portal && fPortalReads == 1) {
    fPortalReads = 0;
    portal->EndRead(fPortalEntry, true);
  } else {
    ReleaseTableAccess();
  }
  // The record lock is waited for after the read access is given back: a
  // wait under the portal's read side would keep the lock's holder from
  // committing the change that releases it. The record is read again under
  // the lock, so that the caller edits what the holder left.
  if (result == qvErrNone && aLockType != 0) {
    TqvLockResult lock =
        GetTable()->GetLockContainer().AcquireRecordLock(GetCurrentTransaction(), this, &GetReasons(), false, refNr);
    if (!qvLockGranted(lock)) {
      if (aForward)
        path->SetBeforeCurrent();
      else
        path->SetAfterCurrent();
      return LockError(qvErrLocked);
    }
    if (aRecord) {
      try {
        result = WithReadAccess([&] {
          GetTable()->GetRecordEngine()->ReadRecord(ReadTransaction(), aRecord, refNr);
          return qvErrNone;
        });
      } catch (...) {
        result = ErrorFromException(std::current_exception());
      }
      if (result != qvErrNone) {
        if (lock == lrGrantedNew)
          GetTable()->GetLockContainer().ReleaseRecordLock(this, nullptr, refNr);
        return result;
      }
    }
  }
  if (result == qvErrNone && HearsRecordEvents()) {
    try {
      int64_t eventRefNr = refNr;
      NotifyRecordEvent(qvevRecordRead, false,
                        {TqvNotifyArg::Integer(aLockType), TqvNotifyArg::Pointer(aRecord),
                         TqvNotifyArg::Int64Ptr(&eventRefNr)});
    } catch (...) {
      result = ErrorFromException(std::current_exception());
    }
  }
  return result;
}

TqvErrorCode TqvServerTableCursor::DoRecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  return StepInLine(true, aLockType, aRecord);
}

TqvErrorCode TqvServerTableCursor::DoRecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  return StepInLine(false, aLockType, aRecord);
}

TqvErrorCode TqvServerTableCursor::RecordGetNext(uint8_t aLockType, uint8_t* aRecord)
{
  return RunOperation([&] { return StepInLine(true, aLockType, aRecord); });
}

TqvErrorCode TqvServerTableCursor::RecordGetPrior(uint8_t aLockType, uint8_t* aRecord)
{
  return RunOperation([&] { return StepInLine(false, aLockType, aRecord); });
}

// ---------------------------------------------------------------------------
// Visibility of a record through the cursor

TqvErrorCode TqvServerTableCursor::CheckVisible(const uint8_t* aRecord, TqvRefNr aRefNr)
{
  bool outside = false;
  TqvErrorCode code = CheckRecordInRange(aRecord, outside);
  if (code == qvKeyNotInIndex)
    return qvErrRecordLockFailed;
  if (code != qvErrNone)
    return code;
  if (outside || !RecordFilterAccepts(aRecord) || !KeyFilterAccepts(aRecord, aRefNr))
    return qvErrRecordLockFailed;
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Insert

TqvErrorCode TqvServerTableCursor::DoRecordInsert(uint8_t aLockType, uint8_t aInsertOptions, uint8_t* aRecord)
{
  fInsertedRefNr = 0;
  if (IsReadOnly())
    return GetReadOnlyError();
  // The caller's transaction, looked up once: only a level started below
  // makes another one current.
  TqvServerTransaction* current = GetCurrentTransaction();
  TqvErrorCode result = CheckWriteAccessIn(current);
  if (result != qvErrNone)
    return result;
  TqvServerBaseTable* table = GetTable();
  bool probeNew = false;
  result = AcquireFileLockProbeIn(current, probeNew);
  if (result != qvErrNone)
    return result;

  TqvFieldsDescriptor* fields = table->GetDescriptor()->GetFieldsDescriptor();
  const int32_t autoIncField = table->GetAutoIncField();
  bool started = false;
  bool committed = false;
  bool autoIncAssigned = false;
  uint32_t autoIncValue = 0;
  // The cursor's path and the spare were swapped: a failure swaps back.
  bool swapped = false;
  TqvRefNr lockedRefNr = 0;
  bool lockedNew = false;
  bool blobsPrepared = false;
  // From here on the record may be partly in the level's files.
  bool writing = false;

  // An all-or-nothing insert in the caller's level that could not take
  // back all it did runs in a level of its own.
  if ((aInsertOptions & qvInsertAllOrNothing) && current && !UndoesInsertInPlace(aLockType)) {
    result = RecordTransContext()->InternalStartTransaction(false, false, true, false);
    started = result == qvErrNone;
  } else {
    result = StartImplicitLevelIn(current, true, started);
  }
  if (result == qvErrNone) {
    try {
      if (started)
        current = GetCurrentTransaction();
      // The write check above found the caller's level sound: when it goes
      // on and the cursor's link already holds the table exclusively, the
      // write access is there without a second look at the level.
      const TqvServerTransactionLevelTableLink* held = GetTableLink();
      if (started || !current || !held || !held->IsExclusive())
        result = AcquireTableAccessIn(current, true, false);
      TqvBaseTransaction* transaction = current;
      if (result == qvErrNone) {
        if ((aInsertOptions & qvInsertSetDefault) && GetDefaultValueHandler())
          GetDefaultValueHandler()->ApplyInsertDefaults(aRecord);
        if ((aInsertOptions & qvInsertSetAutoInc) && autoIncField >= 0 && table->GetAutoIncEngine()) {
          uint8_t data[4] = {};
          bool isNull = true;
          fields->GetRecordFieldData(autoIncField, aRecord, data, isNull);
          if (isNull || qvLoadUInt32(data) == 0) {
            autoIncValue = table->GetAutoIncEngine()->GetNextValue(transaction);
            qvStoreUInt32(data, autoIncValue);
            fields->SetRecordFieldData(autoIncField, aRecord, data);
            autoIncAssigned = true;
          }
        }
        result = GetBlobHandler()->PrepareInsertBlobs(transaction, aRecord);
        blobsPrepared = true;
      }
      int64_t refNr = 0;
      // The events' arguments are built only for someone who hears them;
      // nobody comes to hear them while the record is written.
      const bool hears = HearsRecordEvents();
      if (result == qvErrNone && hears)
        result = NotifyRecordEvent(qvevRecordInsert, true,
                                   {TqvNotifyArg::Integer(aLockType), TqvNotifyArg::Pointer(aRecord),
                                    TqvNotifyArg::Int64Ptr(&refNr)});
      if (result == qvErrNone) {
        table->InitRecRev(aRecord);
        if ((aInsertOptions & qvInsertValidate) && GetValidationsHandler())
          GetValidationsHandler()->Validate(nullptr, aRecord);
        if (aLockType != 0)
          result = CheckVisible(aRecord, 0);
      }
      if (result == qvErrNone) {
        TqvRefNr newRefNr = 0;
        writing = true;
        table->GetRecordEngine()->AddRecord(transaction, newRefNr, aRecord);
        refNr = newRefNr;
        // The new record's position goes to the spare path, the cursor's own
        // path staying where it was until the keys are in: it is the one to
        // put back when the insert fails (one copy less per inserted row).
        // A record without a key in the cursor's index leaves the spare
        // where it was (its RefNr cleared here tells) and the cursor's
        // path where it is.
        TqvBaseIndexPath* path = GetPath();
        if (!(aInsertOptions & qvInsertNoPathBack)) {
          path = SparePath();
          path->SetRefNr(0);
        }
        TqvErrorCode keys = qvErrNone;
        if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
          keys = indices->InsertRecordKeys(transaction, aRecord, path, newRefNr);
        if (keys == qvErrNone && !GetIndexEngine())
          keys = path->SetToRecord(aRecord, newRefNr);
        if (keys == qvErrNone && path != GetPath()) {
          if (path->GetRefNr() == newRefNr && path->IsOnRecord()) {
            std::swap(fPath, fSparePath);
            swapped = true;
          } else {
            path = GetPath();
          }
        }
        if (keys != qvErrNone) {
          // The indices engine took its keys out again: the record and the
          // value it drew are given back by hand when the caller's level
          // goes on.
          if (!started) {
            table->GetRecordEngine()->DeleteRecord(transaction, newRefNr);
            if (autoIncAssigned)
              SetAutoIncValueUnchecked(int64_t(autoIncValue) - 1);
          }
          result = keys;
        } else {
          // Full-text slot: the table's full-text engine indexes the new
          // record here. A failure there leaves keys and tokens that only a
          // rollback takes back, so the caller's level is marked corrupt.
          // Without one nothing is called.
          if (fFulltext) {
            result = UpdateFulltext(transaction, nullptr, 0, aRecord, newRefNr);
            if (result != qvErrNone && !started)
              CorruptLevel();
          }
        }
        if (result == qvErrNone && aLockType != 0) {
          TqvLockResult lock = path->IsOnRecord() ? table->GetLockContainer().AcquireRecordLock(
                                                        transaction, this, &GetReasons(), true, newRefNr)
                                                  : lrConflictUnknown;
          if (!qvLockGranted(lock)) {
            result = LockError(qvErrRecordLockFailed);
            CorruptLevel();
          } else {
            lockedRefNr = newRefNr;
            lockedNew = lock == lrGrantedNew;
          }
        }
        if (result == qvErrNone && hears && HearsRecordEvents()) {
          result = NotifyRecordEvent(qvevRecordInsert, false,
                                     {TqvNotifyArg::Integer(aLockType), TqvNotifyArg::Pointer(aRecord),
                                      TqvNotifyArg::Int64Ptr(&refNr)});
          if (result != qvErrNone)
            CorruptLevel();
        }
        if (result == qvErrNone && started) {
          result = RecordTransContext()->InternalCommit();
          committed = result == qvErrNone;
        }
        if (result == qvErrNone) {
          // Without a range the path cannot have left it.
          if (fRangeStart.Active || fRangeEnd.Active)
            ApplyRangeToPath();
          fInsertedRefNr = newRefNr;
        }
      }
    } catch (...) {
      result = ErrorFromException(std::current_exception());
      fInsertedRefNr = 0;
      // A record engine or indices engine that raised may have left the
      // record half written (without some of its keys, or keys without
      // their record): an own level is rolled back below; the caller's
      // level can no longer commit.
      if (writing && !started)
        CorruptLevel();
    }
    if (result != qvErrNone) {
      if (started && !committed)
        RecordTransContext()->InternalRollback();
      // An all-or-nothing insert refused before its record was written
      // (by its validation) gives its drawn value back too, as the
      // rollback of a level of its own would; any other insert in the
      // caller's level keeps it drawn.
      if (autoIncAssigned && !started && !writing && (aInsertOptions & qvInsertAllOrNothing))
        SetAutoIncValueUnchecked(int64_t(autoIncValue) - 1);
      if (swapped)
        std::swap(fPath, fSparePath);
      else if (writing && (aInsertOptions & qvInsertNoPathBack))
        GetPath()->SetToBegin();
      if (autoIncAssigned)
        fields->SetRecordFieldNull(autoIncField, aRecord, true);
      if (lockedNew)
        table->GetLockContainer().ReleaseRecordLock(this, nullptr, lockedRefNr);
      // The record's new BLOBs stay the caller's: the same buffer may be
      // changed and inserted again.
      if (blobsPrepared)
        GetBlobHandler()->RestoreInsertBlobs();
    }
  }
  if (probeNew)
    table->GetLockContainer().ParkRecordLock(this, fPseudoRefNr);
  return result;
}

TqvErrorCode TqvServerTableCursor::RecordInsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                                            int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode)
{
  aBookmarkCode = qvErrNoCurrRec;
  return RunOperation([&] { return InsertWithBookmark(aLockType, aRecord, aBookmark, aBookmarkSize, aBookmarkCode); });
}

TqvErrorCode TqvServerTableCursor::RecordAppendWithBookmark(bool aToEnd, uint8_t aLockType, uint8_t* aRecord,
                                                            uint8_t* aBookmark, int32_t aBookmarkSize,
                                                            TqvErrorCode& aBookmarkCode)
{
  aBookmarkCode = qvErrNoCurrRec;
  // The move and the insert in one frame, as the two operations would make
  // them one after the other.
  return RunOperation([&] {
    if (const TqvErrorCode moved = aToEnd ? DoSetToEnd() : DoSetToBegin(); moved != qvErrNone)
      return moved;
    return InsertWithBookmark(aLockType, aRecord, aBookmark, aBookmarkSize, aBookmarkCode);
  });
}

TqvErrorCode TqvServerTableCursor::InsertWithBookmark(uint8_t aLockType, uint8_t* aRecord, uint8_t* aBookmark,
                                                      int32_t aBookmarkSize, TqvErrorCode& aBookmarkCode)
{
  const TqvErrorCode code = DoRecordInsert(aLockType, GetInsertOptions(), aRecord);
  // The bookmark's own failure is its answer; the insert's stands.
  if (code == qvErrNone) {
    try {
      aBookmarkCode = InsertedRecordBookmark(aBookmark, aBookmarkSize);
    } catch (...) {
      aBookmarkCode = ErrorFromException(std::current_exception());
    }
  }
  return code;
}

TqvErrorCode TqvServerTableCursor::InsertedRecordBookmark(uint8_t* aBookmark, int32_t aSize)
{
  // A read of the current record answers the record as it was written
  // when the path stands on it (the range may have moved the path, and a
  // record without a key in the cursor's index leaves it where it was),
  // no filter can refuse it and nobody hears the read.
  TqvRefNr refNr = 0;
  if (fInsertedRefNr == 0 || HearsRecordEvents() || IsFilterActive(GetKeyFilter()) ||
      IsFilterActive(GetRecordFilter()) || GetPathStatus(refNr) != qvErrNone || refNr != fInsertedRefNr)
    return qvErrNoCurrRec;
  // Without a buffer the caller asks only whether the path stands there.
  return aBookmark ? HandedBookmark(aBookmark, aSize) : qvErrNone;
}

// ---------------------------------------------------------------------------
// Modify

TqvErrorCode TqvServerTableCursor::DoRecordModify(uint8_t* aRecord, bool aReleaseLock)
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  TqvServerBaseTable* table = GetTable();
  TqvTableLockContainer& locks = table->GetLockContainer();
  TqvBaseIndexPath* path = GetPath();
  TqvRefNr refNr = 0;
  try {
    if (GetDefaultValueHandler())
      GetDefaultValueHandler()->ApplyModifyDefaults(aRecord);
    const TqvErrorCode status = GetPathStatus(refNr);
    if (!aReleaseLock)
      result = CheckVisible(aRecord, refNr);
    if (result == qvErrNone)
      result = status;
  } catch (...) {
    result = ErrorFromException(std::current_exception());
  }
  if (result != qvErrNone)
    return result;
  TqvLockResult lock = locks.AcquireRecordLock(GetCurrentTransaction(), this, &GetReasons(), false, refNr);
  if (!qvLockGranted(lock))
    return LockError(qvErrRecordLockFailed);
  const bool lockedNew = lock == lrGrantedNew;

  bool started = false;
  bool committed = false;
  bool writeAccess = false;
  TqvIndexPathPtr saved;
  result = StartImplicitLevel(true, started);
  if (result == qvErrNone) {
    try {
      result = AcquireTableAccess(true, false);
      writeAccess = result == qvErrNone;
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      uint8_t* old = GetOwnRecordBuffer();
      if (result == qvErrNone)
        result = ReadCurrentRecord(transaction, path, old, refNr);
      if (result == qvErrNone) {
        table->CheckRecRev(old, aRecord);
        result = GetBlobHandler()->PrepareModifyBlobs(transaction, aRecord);
      }
      int64_t eventRefNr = refNr;
      if (result == qvErrNone)
        result = NotifyRecordEvent(qvevRecordModify, true,
                                   {TqvNotifyArg::Pointer(aRecord), TqvNotifyArg::Pointer(old),
                                    TqvNotifyArg::Boolean(aReleaseLock), TqvNotifyArg::Int64Ptr(&eventRefNr)});
      if (result == qvErrNone) {
        table->GetRecordEngine()->ModifyRecord(transaction, aRecord, nullptr, refNr);
        // Validation, keys and full text: a failure here is undone by
        // writing the old record back (the indices engine has restored the
        // keys it moved); one that raised still marks the level corrupt.
        TqvErrorCode step = qvErrNone;
        bool raised = false;
        try {
          if (GetValidationsHandler())
            GetValidationsHandler()->Validate(old, aRecord);
          saved = path->Clone();
          if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
            step = indices->ModifyRecordKeys(transaction, old, path, aRecord, refNr, refNr);
          if (step == qvErrNone && !GetIndexEngine())
            step = path->SetToRecord(aRecord, refNr);
          // The tokens may have changed part-way: only a rollback takes
          // them back.
          if (step == qvErrNone) {
            step = UpdateFulltext(transaction, old, refNr, aRecord, refNr);
            raised = step != qvErrNone;
          }
        } catch (...) {
          step = ErrorFromException(std::current_exception());
          raised = true;
        }
        if (step != qvErrNone) {
          if (!started)
            table->GetRecordEngine()->ModifyRecord(transaction, old, nullptr, refNr);
          result = step;
          if (raised)
            CorruptLevel();
        }
      }
      if (result == qvErrNone) {
        bool outside = false;
        if (GetIndexEngine() && path->GetKeyValid())
          outside = CheckKeyInRange(path->GetKey()) != 0;
        if (outside || !RecordFilterAccepts(aRecord) || !KeyFilterAccepts(aRecord, refNr)) {
          path->Assign(saved.get());
          path->MarkCurrentDeleted();
        }
        if (!aReleaseLock) {
          TqvLockResult kept = path->IsOnRecord()
                                   ? locks.AcquireRecordLock(transaction, this, &GetReasons(), true, refNr)
                                   : lrConflictUnknown;
          if (!qvLockGranted(kept)) {
            result = LockError(qvErrRecordLockFailed);
            CorruptLevel();
          }
        }
      }
      if (result == qvErrNone) {
        result = NotifyRecordEvent(qvevRecordModify, false,
                                   {TqvNotifyArg::Pointer(aRecord), TqvNotifyArg::Pointer(old),
                                    TqvNotifyArg::Boolean(aReleaseLock), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        if (result == qvErrNone)
          result = GetBlobHandler()->ApplyModifyBlobs(transaction, old, aRecord);
        if (result != qvErrNone)
          CorruptLevel();
      }
      if (result == qvErrNone && started) {
        result = RecordTransContext()->InternalCommit();
        committed = result == qvErrNone;
      }
    } catch (...) {
      result = ErrorFromException(std::current_exception());
      CorruptLevel();
    }
    if (result != qvErrNone) {
      if (started && !committed)
        RecordTransContext()->InternalRollback();
      if (saved)
        path->Assign(saved.get());
    }
  }
  if ((result == qvErrNone && aReleaseLock) || (result != qvErrNone && lockedNew))
    locks.ReleaseRecordLock(this, writeAccess ? GetCurrentTransaction() : nullptr, refNr);
  return result;
}

// ---------------------------------------------------------------------------
// Delete

TqvErrorCode TqvServerTableCursor::DoRecordDelete()
{
  if (IsReadOnly())
    return GetReadOnlyError();
  TqvErrorCode result = CheckWriteAccess();
  if (result != qvErrNone)
    return result;
  TqvRefNr refNr = 0;
  result = GetPathStatus(refNr);
  if (result != qvErrNone)
    return result;
  TqvServerBaseTable* table = GetTable();
  TqvTableLockContainer& locks = table->GetLockContainer();
  TqvLockResult lock = locks.AcquireRecordLock(GetCurrentTransaction(), this, &GetReasons(), false, refNr);
  if (!qvLockGranted(lock))
    return LockError(qvErrLocked);
  const bool lockedNew = lock == lrGrantedNew;

  TqvBaseIndexPath* path = GetPath();
  bool started = false;
  bool committed = false;
  bool writeAccess = false;
  TqvIndexPathPtr saved;
  result = StartImplicitLevel(false, started);
  if (result == qvErrNone) {
    try {
      result = AcquireTableAccess(true, false);
      writeAccess = result == qvErrNone;
      TqvBaseTransaction* transaction = GetCurrentTransaction();
      uint8_t* record = GetOwnRecordBuffer();
      // The record's block, kept from the read to the delete; the delete
      // empties it, a failure before drops it with this scope (before any
      // rollback).
      TqvRecordBlockHold hold;
      if (result == qvErrNone)
        result = ReadCurrentRecord(transaction, path, record, refNr, &hold);
      int64_t eventRefNr = refNr;
      if (result == qvErrNone)
        result = NotifyRecordEvent(qvevRecordDelete, true,
                                   {TqvNotifyArg::Pointer(record), TqvNotifyArg::Int64Ptr(&eventRefNr)});
      if (result == qvErrNone) {
        saved = path->Clone();
        if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
          result = indices->DeleteRecordKeys(transaction, record, path, refNr);
      }
      if (result == qvErrNone) {
        result = UpdateFulltext(transaction, record, refNr, nullptr, 0);
        if (result != qvErrNone)
          CorruptLevel();
      }
      if (result == qvErrNone) {
        table->GetRecordEngine()->DeleteRecord(hold, transaction, refNr);
        if (!GetIndexEngine())
          path->MarkCurrentDeleted();
        result = NotifyRecordEvent(qvevRecordDelete, false,
                                   {TqvNotifyArg::Pointer(record), TqvNotifyArg::Int64Ptr(&eventRefNr)});
        if (result == qvErrNone)
          result = GetBlobHandler()->DeleteRecordBlobs(transaction, record);
        if (result != qvErrNone)
          CorruptLevel();
      }
      if (result == qvErrNone && started) {
        result = RecordTransContext()->InternalCommit();
        committed = result == qvErrNone;
      }
    } catch (...) {
      result = ErrorFromException(std::current_exception());
      CorruptLevel();
    }
    if (result != qvErrNone) {
      if (started && !committed)
        RecordTransContext()->InternalRollback();
      if (saved)
        path->Assign(saved.get());
    }
  }
  if (result == qvErrNone || lockedNew)
    locks.ReleaseRecordLock(this, writeAccess ? GetCurrentTransaction() : nullptr, refNr);
  return result;
}

TqvErrorCode TqvServerTableCursor::UpdateFulltext(TqvBaseTransaction* aTransaction, const uint8_t* aOldRecord,
                                                  TqvRefNr aOldRefNr, const uint8_t* aNewRecord, TqvRefNr aNewRefNr)
{
  if (!fFulltext)
    return qvErrNone;
  try {
    return fFulltext->Update(aTransaction, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

}  // namespace quill
