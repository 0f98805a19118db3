// The cursor-level locks of one table: one write lock (an exclusive table
// lock of one cursor, counted), read locks (shared table locks, counted per
// cursor) and record locks (one per record, each owned by a cursor), and the
// one transaction that has changed records of the table and must end before
// another transaction may lock there. Every server table owns one.
//
// Decisions (all under the gate, a padlock):
//   read lock:   another owning transaction -> lrConflictTransaction; any
//                record lock (the cursor's own too) -> record-lock conflict;
//                another cursor's write lock -> write-lock conflict; else
//                granted (counted per cursor).
//   write lock:  another owning transaction -> lrConflictTransaction; the
//                cursor's own write lock -> counted again; another's ->
//                conflict; read locks of other cursors -> read-lock
//                conflict; record locks of other cursors -> record-lock
//                conflict; else granted (the cursor's own read lock stays).
//   record lock: another cursor's write lock -> conflict; any read lock (the
//                cursor's own too) -> read-lock conflict; the record locked
//                by the cursor -> lrGrantedExisting, by another -> conflict;
//                another owning transaction -> lrConflictTransaction; else
//                granted.
// A conflict with a cursor of the requester's own session, or with an
// owning transaction of its session, is refused at once: a session cannot
// wait for itself. Other conflicts wait while more than 5 ms of the calling
// thread's deadline remain (TimeoutRemaining; without a deadline they are
// refused at once), in a first-in-first-out queue that only orders
// wake-ups: each waiting request has its own auto-reset event from the
// engine's pool, the gate is never held while waiting, and a request is
// decided afresh when woken. Every release that removes a lock wakes the
// head of the queue; a granted waiter, and one that gives up, wakes the new
// head; a record request that stays blocked wakes the request after it
// (other records may be free).
//
// The holder of locks is a cursor, passed as a server object: the container
// needs only its identity and its session. Read locks are kept sorted by the
// cursor's unique 32-bit id (its handle), record locks by the record
// reference (signed 64-bit); both arrays grow by 64 entries and never
// shrink.
//
// A record lock may be parked instead of released (ParkRecordLock): the
// file-lock probe of one write after another of the same cursor. It stays in
// the list, but every other call of the container (any cursor's, the
// owner's too) first drops it, under the gate, as if it had been released
// then; nobody ever decides against it. ResumeParkedRecordLock takes it
// back as granted without the gate only while it is still parked: then no
// call came in between, the container is as it was when the lock was
// granted, and only the owning transaction is looked at again. With a
// request waiting, a park releases at once and wakes it. A lock resumed so
// is parked again without the gate as long as no call came in since the
// resume either (a request that queued meanwhile came through the gate and
// sends the park there, which wakes it).
//
// A refusal fills the caller's TqvLockFailureReason: a line naming the
// request and the conflict ("The requested content record lock could not
// be granted due to a write lock conflict.") with the items LockError.Type,
// LockError.Request and LockError.Result, an empty line, and the other
// session's description ("The conflict occured with the following
// session:" and its GetInfo lines), or the item LockError.SameSession = 1
// (and the reason's flag) for the requester's own session, or "The
// conflict occured with an unknown session." and LockError.UnknownSession =
// 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/foundation/qvsrTypes.h"

namespace quill {

class TqvAbstractServerObject;
class TqvAbstractSession;
class TqvBaseTransaction;
using TqvRefNr = int64_t;

constexpr bool qvLockGranted(TqvLockResult aResult) noexcept
{
  return aResult <= lrGrantedExisting;
}

// The enumeration identifiers ("lrtReadLock", "lrConflictTransaction"), as
// the conflict descriptions give them.
const char16_t* qvLockRequestTypeIdent(TqvLockRequestType aType) noexcept;
const char16_t* qvLockResultIdent(TqvLockResult aResult) noexcept;

class TqvTableLockContainer : public TqvObject {
  QV_CLASS(TqvTableLockContainer)
 public:
  TqvTableLockContainer() = default;
  // No request may be waiting (they live inside acquire calls).
  ~TqvTableLockContainer() override;

  // aReason (may be nullptr) is cleared and filled when the request is
  // refused; aNoWait refuses a conflict at once.
  TqvLockResult AcquireReadLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                TqvLockFailureReason* aReason, bool aNoWait);
  TqvLockResult AcquireWriteLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                 TqvLockFailureReason* aReason, bool aNoWait);
  TqvLockResult AcquireRecordLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                                  TqvLockFailureReason* aReason, bool aNoWait, TqvRefNr aRefNr);

  // One count of the cursor's read (write) lock; true when it had one.
  bool ReleaseReadLock(TqvAbstractServerObject* aCursor);
  bool ReleaseWriteLock(TqvAbstractServerObject* aCursor);
  // The cursor's read and write locks, whatever their counts.
  void ReleaseTableLocks(TqvAbstractServerObject* aCursor);
  // With aTransaction the container is first claimed for it (unless its
  // current level is corrupted or deadlocked), lock or not: other
  // transactions are then refused until ReleaseTransaction. True when the
  // cursor's lock on aRefNr was removed.
  bool ReleaseRecordLock(TqvAbstractServerObject* aCursor, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  void ReleaseRecordLocks(TqvAbstractServerObject* aCursor);
  // Parks the cursor's lock on aRefNr (see above; one parked lock per
  // container, a park of another cursor is dropped). Nothing when the
  // cursor holds no lock there.
  // In line when the lock was resumed and is untouched since: the lock is
  // where the resume found it and nobody waits (a waiter queues through the
  // gate, which drops the mark).
  void ParkRecordLock(TqvAbstractServerObject* aCursor, TqvRefNr aRefNr)
  {
    const uintptr_t cursor = reinterpret_cast<uintptr_t>(aCursor);
    uintptr_t resumed = cursor | kResumed;
    if (fParkedRefNr.load(std::memory_order_relaxed) == aRefNr &&
        fParked.compare_exchange_strong(resumed, cursor, std::memory_order_acq_rel))
      return;
    ParkRecordLockGated(aCursor, aRefNr);
  }
  // True when the cursor's parked lock is its own again, granted as a new
  // lock to aTransaction; false (nothing changed) when it was dropped or
  // another transaction owns the container.
  bool ResumeParkedRecordLock(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor) noexcept
  {
    const uintptr_t cursor = reinterpret_cast<uintptr_t>(aCursor);
    if (fParked.load(std::memory_order_acquire) != cursor)
      return false;
    // A claim by another transaction comes under the gate, after the park
    // was dropped: the exchange below then fails.
    TqvBaseTransaction* owner = fTransaction.load(std::memory_order_acquire);
    if (owner && owner != aTransaction)
      return false;
    uintptr_t expected = cursor;
    return fParked.compare_exchange_strong(expected, cursor | kResumed, std::memory_order_acq_rel);
  }
  void ReleaseAllLocks(TqvAbstractServerObject* aCursor);
  // Ends the claim of aTransaction (at its commit or rollback).
  void ReleaseTransaction(TqvBaseTransaction* aTransaction);

  // 0 none, 1 held by the cursor, 2 held by other cursors only.
  int32_t IsReadLocked(TqvAbstractServerObject* aCursor);
  int32_t IsWriteLocked(TqvAbstractServerObject* aCursor);
  int32_t IsRecordLocked(TqvAbstractServerObject* aCursor, TqvRefNr aRefNr);

  // For tests and diagnostics: the claiming transaction, and whether the
  // lists hold the decision rules' invariants (sorted, counts above 0, one
  // owner per record).
  TqvBaseTransaction* GetOwningTransaction() const noexcept { return fTransaction.load(std::memory_order_acquire); }
  bool CheckInvariants();
  // The record references locked, in order.
  std::vector<TqvRefNr> LockedRecords();

 private:
  struct TReadLock {
    TqvAbstractServerObject* Cursor;
    uint32_t Id;
    int32_t Count;
  };
  struct TRecordLock {
    TqvAbstractServerObject* Cursor;
    TqvRefNr RefNr;
  };
  struct TWaitingRequest;
  struct TDecision;

  TqvLockResult Acquire(TqvLockRequestType aType, TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor,
                        TqvLockFailureReason* aReason, bool aNoWait, TqvRefNr aRefNr);
  // The decisions; the caller holds the gate.
  TqvLockResult DecideRead(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor, TDecision& aDecision);
  TqvLockResult DecideWrite(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor, TDecision& aDecision);
  TqvLockResult DecideRecord(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor, TDecision& aDecision,
                             TqvRefNr aRefNr);
  // lrConflictTransaction when another transaction owns the container.
  bool OtherTransaction(TqvBaseTransaction* aTransaction, TqvAbstractServerObject* aCursor, TDecision& aDecision);
  void Describe(TqvLockRequestType aType, TqvLockResult aResult, const TDecision& aDecision,
                TqvAbstractServerObject* aCursor, TqvLockFailureReason& aReason);

  std::vector<TReadLock>::iterator FindRead(uint32_t aId);
  std::vector<TRecordLock>::iterator FindRecord(TqvRefNr aRefNr);
  void RemoveRead(TqvAbstractServerObject* aCursor, bool aAllCounts, bool& aRemoved);
  void RemoveWrite(TqvAbstractServerObject* aCursor, bool aAllCounts, bool& aRemoved);
  void RemoveRecords(TqvAbstractServerObject* aCursor, bool& aRemoved);
  // Wakes the first waiting request; the caller holds the gate.
  void WakeHead() noexcept;
  // Removes a parked lock; the caller holds the gate.
  void DropParked() noexcept;
  // ParkRecordLock beyond the in-line case: under the gate.
  void ParkRecordLockGated(TqvAbstractServerObject* aCursor, TqvRefNr aRefNr);

  TqvPadlock fGate;
  std::atomic<TqvBaseTransaction*> fTransaction{nullptr};
  TWaitingRequest* fFirstWaiting = nullptr;
  TWaitingRequest* fLastWaiting = nullptr;
  int32_t fWriteCount = 0;
  TqvAbstractServerObject* fWriteCursor = nullptr;
  std::vector<TReadLock> fReadLocks;
  std::vector<TRecordLock> fRecordLocks;
  // The cursor whose lock on fParkedRefNr is parked (0: none), or with
  // kResumed set, the cursor that resumed it with no gated call since;
  // changed by exchange, so that either the owner resumes (parks again) or
  // a gated call drops it.
  static constexpr uintptr_t kResumed = 1;
  std::atomic<uintptr_t> fParked{0};
  std::atomic<TqvRefNr> fParkedRefNr{0};
};

}  // namespace quill
