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
// Read locks are kept sorted by the cursor's unique 32-bit id (its handle),
// record locks by the record reference (signed 64-bit); both arrays grow by
// 64 entries and never shrink.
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

class TqvAbstractCursor;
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
  TqvLockResult AcquireReadLock(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor,
                                TqvLockFailureReason* aReason, bool aNoWait);
  TqvLockResult AcquireWriteLock(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor,
                                 TqvLockFailureReason* aReason, bool aNoWait);
  TqvLockResult AcquireRecordLock(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor,
                                  TqvLockFailureReason* aReason, bool aNoWait, TqvRefNr aRefNr);

  // One count of the cursor's read (write) lock; true when it had one.
  bool ReleaseReadLock(TqvAbstractCursor* aCursor);
  bool ReleaseWriteLock(TqvAbstractCursor* aCursor);
  // The cursor's read and write locks, whatever their counts.
  void ReleaseTableLocks(TqvAbstractCursor* aCursor);
  // With aTransaction the container is first claimed for it (unless its
  // current level is corrupted or deadlocked), lock or not: other
  // transactions are then refused until ReleaseTransaction. True when the
  // cursor's lock on aRefNr was removed.
  bool ReleaseRecordLock(TqvAbstractCursor* aCursor, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  void ReleaseRecordLocks(TqvAbstractCursor* aCursor);
  void ReleaseAllLocks(TqvAbstractCursor* aCursor);
  // Ends the claim of aTransaction (at its commit or rollback).
  void ReleaseTransaction(TqvBaseTransaction* aTransaction);

  // 0 none, 1 held by the cursor, 2 held by other cursors only.
  int32_t IsReadLocked(TqvAbstractCursor* aCursor);
  int32_t IsWriteLocked(TqvAbstractCursor* aCursor);
  int32_t IsRecordLocked(TqvAbstractCursor* aCursor, TqvRefNr aRefNr);

  // For tests and diagnostics: the claiming transaction, and whether the
  // lists hold the decision rules' invariants (sorted, counts above 0, one
  // owner per record).
  TqvBaseTransaction* GetOwningTransaction() const noexcept { return fTransaction.load(std::memory_order_acquire); }
  bool CheckInvariants();
  // The record references locked, in order.
  std::vector<TqvRefNr> LockedRecords();

 private:
  struct TReadLock {
    TqvAbstractCursor* Cursor;
    uint32_t Id;
    int32_t Count;
  };
  struct TRecordLock {
    TqvAbstractCursor* Cursor;
    TqvRefNr RefNr;
  };
  struct TWaitingRequest;
  struct TDecision;

  TqvLockResult Acquire(TqvLockRequestType aType, TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor,
                        TqvLockFailureReason* aReason, bool aNoWait, TqvRefNr aRefNr);
  // The decisions; the caller holds the gate.
  TqvLockResult DecideRead(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor, TDecision& aDecision);
  TqvLockResult DecideWrite(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor, TDecision& aDecision);
  TqvLockResult DecideRecord(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor, TDecision& aDecision,
                             TqvRefNr aRefNr);
  // lrConflictTransaction when another transaction owns the container.
  bool OtherTransaction(TqvBaseTransaction* aTransaction, TqvAbstractCursor* aCursor, TDecision& aDecision);
  void Describe(TqvLockRequestType aType, TqvLockResult aResult, const TDecision& aDecision,
                TqvAbstractCursor* aCursor, TqvLockFailureReason& aReason);

  std::vector<TReadLock>::iterator FindRead(uint32_t aId);
  std::vector<TRecordLock>::iterator FindRecord(TqvRefNr aRefNr);
  void RemoveRead(TqvAbstractCursor* aCursor, bool aAllCounts, bool& aRemoved);
  void RemoveWrite(TqvAbstractCursor* aCursor, bool aAllCounts, bool& aRemoved);
  void RemoveRecords(TqvAbstractCursor* aCursor, bool& aRemoved);
  // Wakes the first waiting request; the caller holds the gate.
  void WakeHead() noexcept;

  TqvPadlock fGate;
  std::atomic<TqvBaseTransaction*> fTransaction{nullptr};
  TWaitingRequest* fFirstWaiting = nullptr;
  TWaitingRequest* fLastWaiting = nullptr;
  int32_t fWriteCount = 0;
  TqvAbstractCursor* fWriteCursor = nullptr;
  std::vector<TReadLock> fReadLocks;
  std::vector<TRecordLock> fRecordLocks;
};

}  // namespace quill
