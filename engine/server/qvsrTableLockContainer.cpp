/*
 * Grants and releases read, write and record locks for cursors under one gate, and keeps the
 * transaction that shuts others out. Read locks sit in a vector sorted by cursor handle, record
 * locks in one sorted by record number, and the single write lock is a cursor and a count. A
 * refused request may queue and wait on its own event; a release wakes the head of the queue,
 * which then decides anew for itself, so locks are not handed over. A record lock can also be
 * parked: it stays listed, but the next gated call drops it unless it was resumed.
 */
#include "engine/server/qvsrTableLockContainer.h"

#include <algorithm>
#include <optional>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/server/qvsdServerEngine.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvTableLockContainer, TqvObject)

namespace {

// A conflict waits only while more than this many milliseconds remain.
constexpr uint32_t kMinWaitMs = 5;
constexpr size_t kGrowth = 64;

// Indexed by the enumerator's value without a range check, so the order must follow
// TqvLockRequestType.
constexpr const char16_t* kRequestTypeNames[] = {u"lrtRecordLock", u"lrtReadLock", u"lrtWriteLock"};
// Indexed by TqvLockResult in the same way; a new result needs its name at the matching place.
constexpr const char16_t* kResultNames[] = {
    u"lrGrantedNew",
    u"lrGrantedExisting",
    u"lrConflictUnknown",
    u"lrConflictCursorWriteLock",
    u"lrConflictCursorReadLockSingle",
    u"lrConflictCursorReadLockMultiple",
    u"lrConflictCursorRecordLockSingle",
    u"lrConflictCursorRecordLockMultiple",
    u"lrConflictTransaction",
};

// Makes room for one more entry, 64 entries at a time.
template <class T>
void MakeRoom(std::vector<T>& aList)
{
  // Reallocation invalidates iterators into the list, so callers turn their insert position into
  // an index first.
  if (aList.size() == aList.capacity())
    aList.reserve(aList.capacity() + kGrowth);
}

TqvAbstractSession* SessionOf(TqvBaseTransaction* aTransaction) noexcept
{
  return platform::As<TqvAbstractSession>(aTransaction->GetSession());
}

// The handle is the sort key of fReadLocks, so it must be unique and stay unchanged while its
// cursor holds a read lock.
uint32_t IdOf(TqvAbstractServerObject* aCursor) noexcept
{
  return aCursor->GetHandle();
}

}  // namespace

const char16_t* qvLockRequestTypeIdent(TqvLockRequestType aType) noexcept
{
  return kRequestTypeNames[aType];
}

const char16_t* qvLockResultIdent(TqvLockResult aResult) noexcept
{
  return kResultNames[aResult];
}

// A request waiting in the queue; it lives inside one acquire call.
struct TqvTableLockContainer::TWaitingRequest {
  // Appends itself to the container's queue. Construction and destruction change the shared list,
  // so both must happen under fGate.
  TWaitingRequest(TqvTableLockContainer& aContainer, TqvLockRequestType aType) : Container(aContainer), Type(aType)
  {
    Prior = Container.fLastWaiting;
    if (Prior)
      Prior->Next = this;
    else
      Container.fFirstWaiting = this;
    Container.fLastWaiting = this;
  }
  // Unlinks from any position, since a request in the middle may time out before the head does.
  ~TWaitingRequest()
  {
    if (Prior)
      Prior->Next = Next;
    else
      Container.fFirstWaiting = Next;
    if (Next)
      Next->Prior = Prior;
    else
      Container.fLastWaiting = Prior;
  }
  // Not copyable: the neighbours and the container point at this very object.
  TWaitingRequest(const TWaitingRequest&) = delete;
  TWaitingRequest& operator=(const TWaitingRequest&) = delete;

  TqvTableLockContainer& Container;
  TWaitingRequest* Prior = nullptr;
  TWaitingRequest* Next = nullptr;
  const TqvLockRequestType Type;
  TqvEvent Event;
};

// What a decision found besides its result.
struct TqvTableLockContainer::TDecision {
  // Stays null for a transaction conflict, where no single cursor is to blame.
  TqvAbstractServerObject* Conflicting = nullptr;
  // Starts as the caller's wish and, once true, stays true for the rest of the acquire call: the
  // next refusal is final.
  bool NoWait = false;
};

TqvTableLockContainer::~TqvTableLockContainer() = default;

TqvLockResult TqvTableLockContainer::AcquireReadLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                     TqvLockFailureReason* aReason, bool aNoWait)
{
  // The record number 0 is a filler; it is not passed on for read and write requests.
  return Acquire(lrtReadLock, aTransaction, aCursor, aReason, aNoWait, 0);
}

TqvLockResult TqvTableLockContainer::AcquireWriteLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                      TqvLockFailureReason* aReason, bool aNoWait)
{
  return Acquire(lrtWriteLock, aTransaction, aCursor, aReason, aNoWait, 0);
}

TqvLockResult TqvTableLockContainer::AcquireRecordLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                       TqvLockFailureReason* aReason, bool aNoWait, TqvRefNr aRefNr)
{
  return Acquire(lrtRecordLock, aTransaction, aCursor, aReason, aNoWait, aRefNr);
}

// Decides under the gate and, when refused, queues and waits outside it, then decides again. New
// requests do not look at the queue, so a newcomer can be granted ahead of those waiting. aReason
// may be null and is filled only on refusal.
TqvLockResult TqvTableLockContainer::Acquire(TqvLockRequestType aType, TqvBaseTransaction* aTransaction,
                                             TqvAbstractServerObject* aCursor, TqvLockFailureReason* aReason,
                                             bool aNoWait, TqvRefNr aRefNr)
{
  TDecision decision;
  decision.NoWait = aNoWait;
  std::optional<TWaitingRequest> request;
  // A request that leaves the queue, granted or not, passes the wake-up on.
  auto leaveQueue = [&] {
    if (request) {
      request.reset();
      WakeHead();
    }
  };
  try {
    for (;;) {
      {
        TqvPadlockGuard gate(fGate);
        DropParked();
        // DecideWrite uses this field to tell the first conflict from a second one; a leftover
        // from the previous round would turn a single conflict into a multiple one.
        decision.Conflicting = nullptr;
        TqvLockResult result;
        switch (aType) {
          case lrtReadLock:
            result = DecideRead(aTransaction, aCursor, decision);
            break;
          case lrtWriteLock:
            result = DecideWrite(aTransaction, aCursor, decision);
            break;
          default:
            result = DecideRecord(aTransaction, aCursor, decision, aRefNr);
            break;
        }
        const bool granted = qvLockGranted(result);
        // A session cannot wait for itself: its own lock is not released
        // while it waits.
        if (!granted && decision.Conflicting && decision.Conflicting->GetSession() == aCursor->GetSession())
          decision.NoWait = true;
        if (granted || decision.NoWait) {
          // Leaving wakes the new head, so several waiting readers are granted one after another
          // from a single release.
          leaveQueue();
          if (!granted && aReason)
            Describe(aType, result, decision, aCursor, *aReason);
          return result;
        }
        // A request is queued at its first refusal and keeps its place over later rounds. A record
        // request woken in vain signals its successor, which may want another record that is now
        // free; a read or write request keeps the wake-up to itself.
        if (!request)
          request.emplace(*this, aType);
        else if (aType == lrtRecordLock && request->Next)
          request->Next->Event.SignalEvent();
      }
      // Taken after the gate is released, so that other threads can release locks during the wait.
      const uint32_t remaining = TimeoutRemaining();
      // Running out of time does not return at once: one more decision follows, so a lock freed at
      // the last moment is still granted. With 5 ms left there is no wait, with 6 ms there is one
      // of up to 6 ms.
      if (remaining <= kMinWaitMs || request->Event.WaitFor(remaining) != platform::TWaitResult::wrSignaled)
        decision.NoWait = true;
    }
  } catch (...) {
    // Unwinding has already released the loop's gate, so it is taken again here; the request must
    // be unlinked before its storage goes away.
    if (request) {
      TqvPadlockGuard gate(fGate);
      DropParked();
      leaveQueue();
    }
    throw;
  }
}

// True when another transaction owns the container; a null aTransaction conflicts with any owner.
bool TqvTableLockContainer::OtherTransaction(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                             TDecision& aDecision)
{
  TqvBaseTransaction* owner = fTransaction.load(std::memory_order_acquire);
  if (!owner || owner == aTransaction)
    return false;
  // The owner belongs to the requesting session, which could not end that transaction while it is
  // stuck waiting here.
  if (SessionOf(owner) == aCursor->GetSession())
    aDecision.NoWait = true;
  return true;
}

TqvLockResult TqvTableLockContainer::DecideRead(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                TDecision& aDecision)
{
  if (OtherTransaction(aTransaction, aCursor, aDecision))
    return lrConflictTransaction;
  // The requesting cursor's own record locks count too: a read lock is refused while any record
  // lock is listed.
  if (!fRecordLocks.empty()) {
    aDecision.Conflicting = fRecordLocks.front().Cursor;
    return fRecordLocks.size() == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple;
  }
  // A cursor's own write lock does not stand in the way, so it may hold both kinds.
  if (fWriteCount > 0 && fWriteCursor != aCursor) {
    aDecision.Conflicting = fWriteCursor;
    return lrConflictCursorWriteLock;
  }
  const uint32_t id = IdOf(aCursor);
  auto it = FindRead(id);
  if (it != fReadLocks.end() && it->Id == id) {
    // Each further grant needs its own ReleaseReadLock, or a call that drops all counts.
    ++it->Count;
    return lrGrantedExisting;
  }
  // Kept as an index because MakeRoom may move the vector and leave the iterator dangling.
  const ptrdiff_t at = it - fReadLocks.begin();
  MakeRoom(fReadLocks);
  fReadLocks.insert(fReadLocks.begin() + at, TReadLock{aCursor, id, 1});
  return lrGrantedNew;
}

// Grants the write lock when no other cursor reads, writes or holds a record lock; a cursor that
// is the sole reader can thus upgrade.
TqvLockResult TqvTableLockContainer::DecideWrite(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                 TDecision& aDecision)
{
  if (OtherTransaction(aTransaction, aCursor, aDecision))
    return lrConflictTransaction;
  if (fWriteCount > 0) {
    if (fWriteCursor == aCursor) {
      ++fWriteCount;
      return lrGrantedExisting;
    }
    aDecision.Conflicting = fWriteCursor;
    return lrConflictCursorWriteLock;
  }
  if (fReadLocks.empty() || (fReadLocks.size() == 1 && fReadLocks.front().Cursor == aCursor)) {
    // Record locks of other cursors, scanned from the last.
    for (auto it = fRecordLocks.rbegin(); it != fRecordLocks.rend(); ++it) {
      if (it->Cursor == aCursor)
        continue;
      // Entries are counted, not cursors: two record locks of the same other cursor already give
      // the multiple result.
      if (aDecision.Conflicting)
        return lrConflictCursorRecordLockMultiple;
      aDecision.Conflicting = it->Cursor;
    }
    if (aDecision.Conflicting)
      return lrConflictCursorRecordLockSingle;
    fWriteCount = 1;
    fWriteCursor = aCursor;
    return lrGrantedNew;
  }
  // The test above failed, so this sole reader is another cursor.
  if (fReadLocks.size() == 1) {
    aDecision.Conflicting = fReadLocks.front().Cursor;
    return lrConflictCursorReadLockSingle;
  }
  // At least two readers. With the requester and A listed, A is a single conflict; with A and B,
  // the one with the higher handle is reported and the result is multiple.
  for (auto it = fReadLocks.rbegin(); it != fReadLocks.rend(); ++it) {
    if (it->Cursor == aCursor)
      continue;
    if (aDecision.Conflicting)
      return lrConflictCursorReadLockMultiple;
    aDecision.Conflicting = it->Cursor;
  }
  // Reached when the requester itself is one of exactly two readers.
  return lrConflictCursorReadLockSingle;
}

TqvLockResult TqvTableLockContainer::DecideRecord(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                                  TDecision& aDecision, TqvRefNr aRefNr)
{
  if (fWriteCount > 0 && fWriteCursor != aCursor) {
    aDecision.Conflicting = fWriteCursor;
    return lrConflictCursorWriteLock;
  }
  // Even the cursor's own read lock refuses a record lock. As the conflict is then within one
  // session, Acquire does not wait when that lock is the first entry.
  if (!fReadLocks.empty()) {
    aDecision.Conflicting = fReadLocks.front().Cursor;
    return fReadLocks.size() == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple;
  }
  auto it = FindRecord(aRefNr);
  if (it != fRecordLocks.end() && it->RefNr == aRefNr) {
    // Record locks carry no count: however often one is granted again, a single release frees it.
    if (it->Cursor == aCursor)
      return lrGrantedExisting;
    aDecision.Conflicting = it->Cursor;
    return lrConflictCursorRecordLockSingle;
  }
  // Checked last, unlike for reads and writes, so a cursor that already holds the record has it
  // confirmed even while another transaction is the owner.
  if (OtherTransaction(aTransaction, aCursor, aDecision))
    return lrConflictTransaction;
  const ptrdiff_t at = it - fRecordLocks.begin();
  MakeRoom(fRecordLocks);
  fRecordLocks.insert(fRecordLocks.begin() + at, TRecordLock{aCursor, aRefNr});
  // The list was ascending: it still is when the neighbours are in order.
  platform::Assert((at == 0 || fRecordLocks[size_t(at - 1)].RefNr < aRefNr) &&
                   (size_t(at + 1) == fRecordLocks.size() || aRefNr < fRecordLocks[size_t(at + 1)].RefNr));
  return lrGrantedNew;
}

// Called with the gate held, so the owner and the conflicting cursor are still those the decision
// saw.
void TqvTableLockContainer::Describe(TqvLockRequestType aType, TqvLockResult aResult, const TDecision& aDecision,
                                     TqvAbstractServerObject* aCursor, TqvLockFailureReason& aReason)
{
  aReason.Clear();
  if (qvLockGranted(aResult))
    return;
  const bool multiple = aResult == lrConflictCursorReadLockMultiple || aResult == lrConflictCursorRecordLockMultiple;
  std::u16string line = platform::Format(u"The requested content %s could not be granted due to ",
                                         {qvLockRequestTypeToName(aType)});
  line += platform::Format(multiple ? u"multiple %s conflicts." : u"a %s conflict.", {qvLockResultToKindName(aResult)});
  line += qvCustomInfoTag(u"LockError.Type", u"content");
  line += qvCustomInfoTag(u"LockError.Request", kRequestTypeNames[aType]);
  line += qvCustomInfoTag(u"LockError.Result", kResultNames[aResult]);
  aReason.Add(line);
  aReason.Add(u"");
  TqvAbstractSession* other = nullptr;
  // A transaction conflict names no cursor, so the session is taken from the owning transaction.
  if (aResult == lrConflictTransaction) {
    if (TqvBaseTransaction* owner = fTransaction.load(std::memory_order_acquire))
      other = SessionOf(owner);
  } else if (aDecision.Conflicting) {
    other = aDecision.Conflicting->GetSession();
  }
  if (!other) {
    aReason.Add(u"The conflict occured with an unknown session." + qvCustomInfoTag(u"LockError.UnknownSession", u"1"));
  } else if (other == aCursor->GetSession()) {
    aReason.Add(qvCustomInfoTag(u"LockError.SameSession", u"1"));
    // Set just for a conflict within the requester's own session.
    aReason.SetFlag(true);
  } else {
    aReason.Add(u"The conflict occured with the following session:");
    other->GetInfo(aReason);
  }
}

// Gives the first entry whose handle is not below aId, so callers must still compare it. With
// handles 3, 7 and 9, looking for 7 finds its entry, while 5 gives the position of 7, which is
// where 5 would be inserted.
std::vector<TqvTableLockContainer::TReadLock>::iterator TqvTableLockContainer::FindRead(uint32_t aId)
{
  return std::lower_bound(fReadLocks.begin(), fReadLocks.end(), aId,
                          [](const TReadLock& aLock, uint32_t aValue) { return aLock.Id < aValue; });
}

std::vector<TqvTableLockContainer::TRecordLock>::iterator TqvTableLockContainer::FindRecord(TqvRefNr aRefNr)
{
  return std::lower_bound(fRecordLocks.begin(), fRecordLocks.end(), aRefNr,
                          [](const TRecordLock& aLock, TqvRefNr aValue) { return aLock.RefNr < aValue; });
}

// aRemoved is set when the entry goes and is never cleared, so a caller can collect the outcome of
// several removals in one flag.
void TqvTableLockContainer::RemoveRead(TqvAbstractServerObject* aCursor, bool aAllCounts, bool& aRemoved)
{
  const uint32_t id = IdOf(aCursor);
  auto it = FindRead(id);
  if (it == fReadLocks.end() || it->Id != id)
    return;
  // With a count of 2, one plain release leaves 1 and the entry stays; aAllCounts drops it
  // whatever the count.
  if (aAllCounts || --it->Count == 0) {
    fReadLocks.erase(it);
    aRemoved = true;
  }
}

void TqvTableLockContainer::RemoveWrite(TqvAbstractServerObject* aCursor, bool aAllCounts, bool& aRemoved)
{
  if (fWriteCount == 0 || fWriteCursor != aCursor)
    return;
  if (aAllCounts || --fWriteCount == 0) {
    // With aAllCounts the count was not lowered, so it is zeroed here; count and cursor must be
    // cleared together.
    fWriteCount = 0;
    fWriteCursor = nullptr;
    aRemoved = true;
  }
}

void TqvTableLockContainer::RemoveRecords(TqvAbstractServerObject* aCursor, bool& aRemoved)
{
  const size_t before = fRecordLocks.size();
  std::erase_if(fRecordLocks, [&](const TRecordLock& aLock) { return aLock.Cursor == aCursor; });
  if (fRecordLocks.size() != before)
    aRemoved = true;
}

// The gate must be held: the request lives in another thread's acquire call and could otherwise
// vanish. One signal is enough, because a request that leaves the queue wakes the next.
void TqvTableLockContainer::WakeHead() noexcept
{
  if (fFirstWaiting)
    fFirstWaiting->Event.SignalEvent();
}

// Turns a parked record lock into a released one; the gated methods call it first so that they
// never judge by a lock its cursor has given up. No wake-up is needed for a lock parked by
// ParkRecordLockGated, which parks only while the queue is empty.
void TqvTableLockContainer::DropParked() noexcept
{
  if (!fParked.load(std::memory_order_relaxed))
    return;
  // Reads and clears in one step, so a change since the load above is noticed and the parked lock
  // is handled once.
  const uintptr_t parked = fParked.exchange(0, std::memory_order_acq_rel);
  // A resumed lock is held as any other: only its cheap park goes.
  if (!parked || (parked & kResumed))
    return;
  auto* cursor = reinterpret_cast<TqvAbstractServerObject*>(parked);
  // Relaxed is enough: the number was stored before the release store of fParked, which the
  // acquiring exchange has read.
  const TqvRefNr refNr = fParkedRefNr.load(std::memory_order_relaxed);
  auto it = FindRecord(refNr);
  if (it != fRecordLocks.end() && it->RefNr == refNr && it->Cursor == cursor)
    fRecordLocks.erase(it);
}

// Marks a held record lock as given up without removing it from the list. There is one slot, so a
// lock parked earlier is dropped first; a lock the cursor does not hold is ignored.
void TqvTableLockContainer::ParkRecordLockGated(TqvAbstractServerObject* aCursor, TqvRefNr aRefNr)
{
  const uintptr_t cursor = reinterpret_cast<uintptr_t>(aCursor);
  TqvPadlockGuard gate(fGate);
  DropParked();
  auto it = FindRecord(aRefNr);
  if (it == fRecordLocks.end() || it->RefNr != aRefNr || it->Cursor != aCursor)
    return;
  // Someone waiting might want this very record, so it is released for real.
  if (fFirstWaiting) {
    fRecordLocks.erase(it);
    WakeHead();
    return;
  }
  // The number must be stored before the pointer, whose release store publishes it.
  fParkedRefNr.store(aRefNr, std::memory_order_relaxed);
  fParked.store(cursor, std::memory_order_release);
}

// Returns whether the cursor held a read lock, even if its count has not reached zero; waiting
// requests are woken only when the entry goes.
bool TqvTableLockContainer::ReleaseReadLock(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  const uint32_t id = IdOf(aCursor);
  auto it = FindRead(id);
  if (it == fReadLocks.end() || it->Id != id)
    return false;
  bool removed = false;
  RemoveRead(aCursor, false, removed);
  if (removed)
    WakeHead();
  return true;
}

bool TqvTableLockContainer::ReleaseWriteLock(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  if (fWriteCount == 0 || fWriteCursor != aCursor)
    return false;
  bool removed = false;
  RemoveWrite(aCursor, false, removed);
  if (removed)
    WakeHead();
  return true;
}

// Drops both table locks whatever their counts; record locks stay.
void TqvTableLockContainer::ReleaseTableLocks(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  bool removed = false;
  RemoveRead(aCursor, true, removed);
  RemoveWrite(aCursor, true, removed);
  if (removed)
    WakeHead();
}

// Besides freeing the record, this makes aTransaction the owner, which then shuts out other
// transactions until ReleaseTransaction. Ownership is taken before the lookup, so it holds even
// when false is returned.
bool TqvTableLockContainer::ReleaseRecordLock(TqvAbstractServerObject* aCursor, TqvBaseTransaction* aTransaction,
                                              TqvRefNr aRefNr)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  if (aTransaction) {
    TqvBaseTransactionLevel* level = aTransaction->GetCurrentLevel();
    // A corrupted or deadlocked level does not claim ownership; having no current level does.
    if (!level || (!level->IsCorrupted() && !level->IsDeadlocked())) {
      TqvBaseTransaction* owner = fTransaction.load(std::memory_order_acquire);
      if (!owner)
        fTransaction.store(aTransaction, std::memory_order_release);
      else
        platform::Assert(owner == aTransaction);
    }
  }
  auto it = FindRecord(aRefNr);
  if (it == fRecordLocks.end() || it->RefNr != aRefNr || it->Cursor != aCursor)
    return false;
  // Ownership was set under the same gate, so no other transaction can take the record in between.
  fRecordLocks.erase(it);
  WakeHead();
  return true;
}

void TqvTableLockContainer::ReleaseRecordLocks(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  bool removed = false;
  RemoveRecords(aCursor, removed);
  if (removed)
    WakeHead();
}

void TqvTableLockContainer::ReleaseAllLocks(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  bool removed = false;
  // One flag gathers all three removals, so the queue head is signalled once, after everything is
  // gone.
  RemoveRead(aCursor, true, removed);
  RemoveWrite(aCursor, true, removed);
  RemoveRecords(aCursor, removed);
  if (removed)
    WakeHead();
}

void TqvTableLockContainer::ReleaseTransaction(TqvBaseTransaction* aTransaction)
{
  // A cheap look without the gate for transactions that do not own this container.
  if (!aTransaction || fTransaction.load(std::memory_order_acquire) != aTransaction)
    return;
  TqvPadlockGuard gate(fGate);
  DropParked();
  // The owner may have changed before the gate was obtained, so the test is repeated.
  if (fTransaction.load(std::memory_order_acquire) != aTransaction)
    return;
  fTransaction.store(nullptr, std::memory_order_release);
  WakeHead();
}

// Gives 0 without read locks, 1 when aCursor holds one (even if others do too), and 2 when only
// others do.
int32_t TqvTableLockContainer::IsReadLocked(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  if (fReadLocks.empty())
    return 0;
  const uint32_t id = IdOf(aCursor);
  auto it = FindRead(id);
  return it != fReadLocks.end() && it->Id == id ? 1 : 2;
}

int32_t TqvTableLockContainer::IsWriteLocked(TqvAbstractServerObject* aCursor)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  if (fWriteCount == 0)
    return 0;
  return fWriteCursor == aCursor ? 1 : 2;
}

// Same codes for one record: 0 free, 1 held by aCursor, 2 held by another cursor.
int32_t TqvTableLockContainer::IsRecordLocked(TqvAbstractServerObject* aCursor, TqvRefNr aRefNr)
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  auto it = FindRecord(aRefNr);
  if (it == fRecordLocks.end() || it->RefNr != aRefNr)
    return 0;
  return it->Cursor == aCursor ? 1 : 2;
}

bool TqvTableLockContainer::CheckInvariants()
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  if ((fWriteCount > 0) != (fWriteCursor != nullptr) || fWriteCount < 0)
    return false;
  // Strictly ascending handles also rule out two entries for one cursor, which the binary search
  // relies on.
  for (size_t i = 0; i < fReadLocks.size(); ++i)
    if (fReadLocks[i].Count < 1 || (i > 0 && fReadLocks[i - 1].Id >= fReadLocks[i].Id))
      return false;
  for (size_t i = 1; i < fRecordLocks.size(); ++i)
    if (fRecordLocks[i - 1].RefNr >= fRecordLocks[i].RefNr)
      return false;
  return true;
}

// A copy in ascending record order; a parked lock that was not resumed is gone before the list is
// read.
std::vector<TqvRefNr> TqvTableLockContainer::LockedRecords()
{
  TqvPadlockGuard gate(fGate);
  DropParked();
  std::vector<TqvRefNr> refNrs;
  for (const TRecordLock& lock : fRecordLocks)
    refNrs.push_back(lock.RefNr);
  return refNrs;
}

}  // namespace quill
