/*
 * Exercises a lock container for one table through record, read and write locks owned by cursors,
 * a claim by a transaction, parked record locks and the text of refusals. The fixture supplies the
 * container, sessions and cursors. Most requests run on the test's own thread and are decided at
 * once; a request that has to wait runs in a TWaiter, whose thread has a deadline of its own,
 * while the test thread releases what blocks it. The last test sends random calls to both the
 * container and TReferenceLocks, a single-threaded model of the rules, and compares results and
 * state after each step.
 */
#include "engine/server/qvsrTableLockContainer.h"

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "platform/StringList.h"
#include "tests/engine/server/LockContainerFixture.h"

namespace quill::test {
namespace qvsrTableLockContainer_test {
namespace {

// Waits in another thread with a deadline of aTimeoutMs for a record lock.
class TWaiter {
 public:
  TWaiter(std::function<TqvLockResult()> aAcquire, uint32_t aTimeoutMs)
      : fThread([this, aAcquire = std::move(aAcquire), aTimeoutMs] {
          // The deadline belongs to the thread, so it has to be set here in the new thread, before
          // the request; setting it in the creating thread would not let this one wait.
          TimeoutStart(aTimeoutMs);
          Result = aAcquire();
          // Set after Result, so whoever sees Done as true also finds the final result.
          Done = true;
        })
  {
  }
  // Destroying a joinable std::thread ends the process, so the destructor joins even when a failed
  // ASSERT leaves the test early. It then blocks until the request is decided or its deadline
  // passes.
  ~TWaiter() { Join(); }
  void Join()
  {
    // Lets a test call Join itself and the destructor call it again without a second join of the
    // same thread.
    if (fThread.joinable())
      fThread.join();
  }
  // Starts as a conflict, so a request that has not finished cannot pass for a grant.
  std::atomic<TqvLockResult> Result{lrConflictUnknown};
  std::atomic<bool> Done{false};

 private:
  // Has to stay the last member: members are initialised in the order of declaration and the
  // thread starts in the constructor, where it may write Result and Done immediately.
  std::thread fThread;
};

// True when aDone stays false for a while.
bool StillWaiting(const std::atomic<bool>& aDone)
{
  // A pause can only show that the request did not finish within 30 ms. A thread that is slow to
  // start also counts as waiting, so the check does not fail by chance while the lock is really
  // blocked.
  platform::SleepMs(30);
  return !aDone;
}

TEST_F(LockContainerTest, RecordLocksAreKeptInOrderAndOwnedPerCursor)
{
  TqvAbstractCursor* a = Cursor(0);
  for (TqvRefNr refNr : {5, 3, 9})
    EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, refNr), lrGrantedNew);
  // Requested as 5, 3, 9 and listed by ascending reference, not by order of arrival.
  EXPECT_EQ(fContainer.LockedRecords(), (std::vector<TqvRefNr>{3, 5, 9}));
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 5), lrGrantedExisting);
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, Cursor(1), nullptr, false, 5), lrConflictCursorRecordLockSingle);
  // The queries answer 0 when nobody holds the lock, 1 when the given cursor does and 2 when
  // another one does.
  EXPECT_EQ(fContainer.IsRecordLocked(a, 3), 1);
  EXPECT_EQ(fContainer.IsRecordLocked(Cursor(1), 3), 2);
  EXPECT_EQ(fContainer.IsRecordLocked(a, 4), 0);
  // A release by a cursor that is not the owner returns false and leaves the lock in place, which
  // the owner's successful release on the next line confirms.
  EXPECT_FALSE(fContainer.ReleaseRecordLock(Cursor(1), nullptr, 3));
  EXPECT_TRUE(fContainer.ReleaseRecordLock(a, nullptr, 3));
  // Records 5 and 9 are still held here; one call drops both.
  fContainer.ReleaseAllLocks(a);
  EXPECT_TRUE(fContainer.LockedRecords().empty());
  EXPECT_TRUE(fContainer.CheckInvariants());
}

TEST_F(LockContainerTest, ARecordLockKeepsItsOwnCursorFromAReadLockButNotFromTheWriteLock)
{
  TqvAbstractCursor* a = Cursor(0);
  TqvLockFailureReason reason;
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 7), lrGrantedNew);
  // A read lock covers the whole table and tolerates no record lock, not even one of the
  // requesting cursor.
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, a, &reason, false), lrConflictCursorRecordLockSingle);
  // The flag tells that the conflict lies within the requester's own session; here the cursor is
  // in its own way.
  EXPECT_TRUE(reason.Flag());
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, &reason, false), lrGrantedNew);
  EXPECT_EQ(fContainer.IsWriteLocked(a), 1);
  EXPECT_EQ(fContainer.IsWriteLocked(Cursor(1)), 2);
}

TEST_F(LockContainerTest, AReadLockKeepsRecordLocksOut)
{
  TqvAbstractCursor* a = Cursor(0);
  ASSERT_EQ(fContainer.AcquireReadLock(nullptr, a, nullptr, false), lrGrantedNew);
  // The second grant raises the cursor's count to 2, so two releases are needed further down.
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, a, nullptr, false), lrGrantedExisting);
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 1), lrConflictCursorReadLockSingle);
  EXPECT_EQ(fContainer.IsReadLocked(a), 1);
  EXPECT_EQ(fContainer.IsReadLocked(Cursor(1)), 2);
  // Another session's cursor waits while the deadline allows, and gets the
  // lock once the read lock (both counts) is gone.
  TqvAbstractCursor* b = Cursor(1);
  // The 60 s deadline is far longer than the test needs, so the wait is meant to end by a grant
  // and not by expiry.
  TWaiter waiter([&] { return fContainer.AcquireRecordLock(nullptr, b, nullptr, false, 1); }, 60000);
  EXPECT_TRUE(StillWaiting(waiter.Done));
  EXPECT_TRUE(fContainer.ReleaseReadLock(a));
  // The first release only took the count from 2 to 1; the table is still read-locked.
  EXPECT_TRUE(StillWaiting(waiter.Done));
  EXPECT_TRUE(fContainer.ReleaseReadLock(a));
  waiter.Join();
  EXPECT_EQ(waiter.Result, lrGrantedNew);
  EXPECT_EQ(fContainer.IsReadLocked(a), 0);
  // With the count at 0 there is nothing left to release, which is reported as false and not as an
  // error.
  EXPECT_FALSE(fContainer.ReleaseReadLock(a));
}

TEST_F(LockContainerTest, AWriteLockIsCountedAndFreedByItsLastRelease)
{
  TqvAbstractCursor* a = Cursor(0);
  TqvAbstractCursor* b = Cursor(1);
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, nullptr, false), lrGrantedNew);
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, nullptr, false), lrGrantedExisting);
  TWaiter waiter([&] { return fContainer.AcquireWriteLock(nullptr, b, nullptr, false); }, 60000);
  EXPECT_TRUE(StillWaiting(waiter.Done));
  EXPECT_TRUE(fContainer.ReleaseWriteLock(a));
  // One of two counts is gone, so the writer is unchanged and the waiter must not have been let
  // in.
  EXPECT_TRUE(StillWaiting(waiter.Done));
  EXPECT_TRUE(fContainer.ReleaseWriteLock(a));
  waiter.Join();
  EXPECT_EQ(waiter.Result, lrGrantedNew);
  EXPECT_EQ(fContainer.IsWriteLocked(b), 1);
  // The table is write-locked again, but by the other cursor, so this cursor has nothing to
  // release.
  EXPECT_FALSE(fContainer.ReleaseWriteLock(a));
}

TEST_F(LockContainerTest, WithoutADeadlineOrWithinOneSessionAConflictIsRefusedAtOnce)
{
  TqvAbstractCursor* a = Cursor(0);
  ASSERT_EQ(fContainer.AcquireWriteLock(nullptr, a, nullptr, false), lrGrantedNew);
  // This thread has no deadline.
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, Cursor(1), nullptr, false), lrConflictCursorWriteLock);
  // A cursor of the same session does not wait, whatever its deadline.
  TWaiter sameSession([&] { return fContainer.AcquireReadLock(nullptr, Cursor(0, 1), nullptr, false); }, 60000);
  sameSession.Join();
  EXPECT_EQ(sameSession.Result, lrConflictCursorWriteLock);
  // A deadline of 5 ms or less is no deadline to wait for.
  TWaiter shortDeadline([&] { return fContainer.AcquireReadLock(nullptr, Cursor(1), nullptr, false); }, 15);
  shortDeadline.Join();
  EXPECT_EQ(shortDeadline.Result, lrConflictCursorWriteLock);
}

TEST_F(LockContainerTest, AClaimingTransactionKeepsOtherTransactionsOutUntilItEnds)
{
  TqvBaseTransaction* a = NewSessionTransaction(0);
  TqvBaseTransaction* b = NewSessionTransaction(1);
  TqvAbstractCursor* ca = Cursor(0);
  TqvAbstractCursor* cb = Cursor(1);
  ASSERT_EQ(fContainer.AcquireRecordLock(a, ca, nullptr, false, 1), lrGrantedNew);
  // Handing a transaction to the release is what claims the table for it. The record lock goes,
  // the claim stays until ReleaseTransaction.
  EXPECT_TRUE(fContainer.ReleaseRecordLock(ca, a, 1));
  EXPECT_EQ(fContainer.GetOwningTransaction(), a);
  EXPECT_EQ(fContainer.AcquireRecordLock(b, cb, nullptr, false, 2), lrConflictTransaction);
  EXPECT_EQ(fContainer.AcquireReadLock(b, cb, nullptr, false), lrConflictTransaction);
  // A request without a transaction counts as foreign to the claim, just like one of another
  // transaction.
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, cb, nullptr, false), lrConflictTransaction);
  // The claiming transaction itself can still take new locks.
  EXPECT_EQ(fContainer.AcquireRecordLock(a, ca, nullptr, false, 2), lrGrantedNew);
  // B's cursor waits for A's end.
  TWaiter waiter([&] { return fContainer.AcquireRecordLock(b, cb, nullptr, false, 3); }, 60000);
  EXPECT_TRUE(StillWaiting(waiter.Done));
  // Ending a transaction that does not own the claim changes nothing, so the waiter stays blocked.
  fContainer.ReleaseTransaction(b);
  EXPECT_TRUE(StillWaiting(waiter.Done));
  fContainer.ReleaseTransaction(a);
  waiter.Join();
  EXPECT_EQ(waiter.Result, lrGrantedNew);
  // The granted record lock was requested with a transaction, yet the table is unclaimed:
  // acquiring does not claim, releasing does.
  EXPECT_EQ(fContainer.GetOwningTransaction(), nullptr);
}

// A parked lock is gone for every other call and comes back to its cursor
// only while no call came in between and the owning transaction allows it.
TEST_F(LockContainerTest, AParkedRecordLockIsReleasedForOthersAndResumedOnlyUntouched)
{
  TqvBaseTransaction* ta = NewSessionTransaction(0);
  TqvBaseTransaction* tb = NewSessionTransaction(1);
  TqvAbstractCursor* a = Cursor(0);
  TqvAbstractCursor* b = Cursor(1);
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 100), lrGrantedNew);
  fContainer.ParkRecordLock(a, 100);
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(nullptr, b)) << "another cursor's park";
  ASSERT_TRUE(fContainer.ResumeParkedRecordLock(nullptr, a));
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(nullptr, a)) << "resumed once";
  // Parked again straight after its resume, and resumed again.
  fContainer.ParkRecordLock(a, 100);
  // This query also drops the park, so the next request of the same cursor is a new grant and not
  // an existing one.
  EXPECT_EQ(fContainer.IsRecordLocked(b, 100), 0) << "parked again after a resume";
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 100), lrGrantedNew);
  fContainer.ParkRecordLock(a, 100);
  ASSERT_TRUE(fContainer.ResumeParkedRecordLock(nullptr, a));
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, b, nullptr, false), lrConflictCursorRecordLockSingle)
      << "the resumed lock holds";

  // Each gated call drops the park first, the owner's own calls too.
  using TCall = std::function<void()>;
  // Each entry is a call that must see the table without the parked lock and must leave it without
  // locks, because the loop checks for an empty list afterwards.
  const std::pair<const char*, TCall> calls[] = {
      {"read lock of another cursor",
       [&] {
         // Granted only because the parked record lock counts as released; held, it would refuse
         // the read lock as it did above.
         EXPECT_EQ(fContainer.AcquireReadLock(nullptr, b, nullptr, false), lrGrantedNew);
         EXPECT_TRUE(fContainer.ReleaseReadLock(b));
       }},
      {"write lock of another cursor",
       [&] {
         EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, b, nullptr, false), lrGrantedNew);
         EXPECT_TRUE(fContainer.ReleaseWriteLock(b));
       }},
      {"record query", [&] { EXPECT_EQ(fContainer.IsRecordLocked(a, 100), 0); }},
      {"list of locked records", [&] { EXPECT_TRUE(fContainer.LockedRecords().empty()); }},
      {"the owner's release", [&] { EXPECT_FALSE(fContainer.ReleaseRecordLock(a, nullptr, 100)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    fContainer.ParkRecordLock(a, 100);
    call();
    EXPECT_FALSE(fContainer.ResumeParkedRecordLock(nullptr, a));
    EXPECT_TRUE(fContainer.LockedRecords().empty());
    // Takes the record again so that the next round has a lock to park. After the last round
    // record 100 therefore stays locked, and the claim part below parks that very lock.
    ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, a, nullptr, false, 100), lrGrantedNew);
  }

  // Parked under the claim of its transaction: another transaction of the
  // cursor finds the table claimed.
  ASSERT_FALSE(fContainer.ReleaseRecordLock(b, ta, 7));
  // The release above returned false because the cursor does not hold record 7, but it claimed the
  // table all the same: the claim does not depend on a lock being released.
  ASSERT_EQ(fContainer.GetOwningTransaction(), ta);
  fContainer.ParkRecordLock(a, 100);
  // Refused attempts with a foreign transaction or none must leave the park intact, since the
  // owner's resume two lines below still succeeds.
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(tb, a));
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(nullptr, a));
  EXPECT_TRUE(fContainer.ResumeParkedRecordLock(ta, a));
  EXPECT_TRUE(fContainer.CheckInvariants());

  // A request waiting for the lock when it is parked gets it, also when
  // the lock was resumed before the request came (its park then takes the
  // gate and sees the waiter).
  TWaiter waiter([&] { return fContainer.AcquireReadLock(ta, Cursor(2), nullptr, false); }, 20000);
  // The waiter passes the claiming transaction, so the resumed lock on record 100 is the only
  // thing that holds it back.
  EXPECT_TRUE(StillWaiting(waiter.Done));
  fContainer.ParkRecordLock(a, 100);
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(ta, a)) << "released to the waiter, not parked";
  waiter.Join();
  EXPECT_EQ(waiter.Result, lrGrantedNew);
  EXPECT_FALSE(fContainer.ResumeParkedRecordLock(ta, a));
}

TEST_F(LockContainerTest, ACorruptedLevelDoesNotClaimTheTable)
{
  TqvBaseTransaction* a = NewSessionTransaction(0);
  // Has to come before the release, which is the call that would claim the table.
  a->MarkCorrupted();
  ASSERT_EQ(fContainer.AcquireRecordLock(a, Cursor(0), nullptr, false, 1), lrGrantedNew);
  // The lock itself is released as usual; only the claim that a sound transaction would leave
  // behind is missing.
  EXPECT_TRUE(fContainer.ReleaseRecordLock(Cursor(0), a, 1));
  EXPECT_EQ(fContainer.GetOwningTransaction(), nullptr);
}

TEST_F(LockContainerTest, AWaiterThatGivesUpPassesTheWakeUpOn)
{
  TqvAbstractCursor* a = Cursor(0);
  ASSERT_EQ(fContainer.AcquireWriteLock(nullptr, a, nullptr, false), lrGrantedNew);
  // First in the queue with a short deadline, then one with a long one.
  TWaiter first([&] { return fContainer.AcquireReadLock(nullptr, Cursor(1), nullptr, false); }, 300);
  // Gives the first waiter time to queue before the second one starts.
  platform::SleepMs(20);
  TWaiter second([&] { return fContainer.AcquireReadLock(nullptr, Cursor(2), nullptr, false); }, 60000);
  first.Join();
  // A wait that expires returns the conflict that blocked it, not a separate time-out result.
  EXPECT_EQ(first.Result, lrConflictCursorWriteLock);
  // The write lock goes while the second waits behind nobody.
  EXPECT_TRUE(fContainer.ReleaseWriteLock(a));
  // The wake-up has to reach this waiter although an earlier one had been queued before it and
  // left without the lock.
  second.Join();
  EXPECT_EQ(second.Result, lrGrantedNew);
}

// Expected description of a refusal: the first line and the session part.
std::u16string FirstLine(const char16_t* aRequest, const char16_t* aConflict, bool aMultiple,
                         const char16_t* aRequestIdent, const char16_t* aResultIdent)
{
  // For a record lock refused by one write lock the text reads "The requested content record lock
  // could not be granted due to a write lock conflict.", directly followed by the three info tags.
  // With aMultiple it ends in "due to multiple write lock conflicts."
  return std::u16string(u"The requested content ") + aRequest + u" could not be granted due to " +
         (aMultiple ? u"multiple " : u"a ") + aConflict + (aMultiple ? u" conflicts." : u" conflict.") +
         qvCustomInfoTag(u"LockError.Type", u"content") + qvCustomInfoTag(u"LockError.Request", aRequestIdent) +
         qvCustomInfoTag(u"LockError.Result", aResultIdent);
}

TEST_F(LockContainerTest, RefusalsAreDescribedForEveryResult)
{
  TqvAbstractCursor* a = Cursor(0);
  TqvAbstractCursor* b = Cursor(1);
  TqvAbstractCursor* c = Cursor(2);
  // One object serves all requests of this test. A refusal replaces the former text, otherwise the
  // line counts below would grow.
  TqvLockFailureReason reason;
  // The request is stored as a function and not as a result, so that each one runs inside the loop
  // and its text is checked before the next refusal overwrites it.
  struct TCase {
    std::function<TqvLockResult()> Request;
    TqvLockResult Expected;
    std::u16string Line;
  };
  // Write lock of A's cursor: record and read requests of others.
  ASSERT_EQ(fContainer.AcquireWriteLock(nullptr, a, nullptr, false), lrGrantedNew);
  std::vector<TCase> cases;
  cases.push_back({[&] { return fContainer.AcquireRecordLock(nullptr, b, &reason, false, 1); },
                   lrConflictCursorWriteLock,
                   FirstLine(u"record lock", u"write lock", false, u"lrtRecordLock", u"lrConflictCursorWriteLock")});
  cases.push_back({[&] { return fContainer.AcquireReadLock(nullptr, b, &reason, false); }, lrConflictCursorWriteLock,
                   FirstLine(u"read lock", u"write lock", false, u"lrtReadLock", u"lrConflictCursorWriteLock")});
  for (TCase& test : cases) {
    EXPECT_EQ(test.Request(), test.Expected);
    // An ASSERT, because the lines below index up to reason[4].
    ASSERT_EQ(reason.Count(), 5);  // the line, an empty line, the heading and A's two GetInfo lines
    EXPECT_EQ(reason[0], test.Line);
    EXPECT_EQ(reason[1], u"");
    EXPECT_EQ(reason[2], u"The conflict occured with the following session:");
    platform::TStringList info;
    // The expected lines come from the session itself, so the test does not depend on how a
    // session describes itself.
    fSessions[0]->GetInfo(info);
    EXPECT_EQ(reason[3], info[0]);
    EXPECT_EQ(reason[4], info[1]);
    EXPECT_FALSE(reason.Flag());
  }
  fContainer.ReleaseAllLocks(a);

  // Read locks of one and of two other cursors; record locks of one and of
  // several.
  ASSERT_EQ(fContainer.AcquireReadLock(nullptr, b, nullptr, false), lrGrantedNew);
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, &reason, false), lrConflictCursorReadLockSingle);
  EXPECT_EQ(reason[0],
            FirstLine(u"write lock", u"read lock", false, u"lrtWriteLock", u"lrConflictCursorReadLockSingle"));
  ASSERT_EQ(fContainer.AcquireReadLock(nullptr, c, nullptr, false), lrGrantedNew);
  // Two cursors read now, so the same request changes from the single to the multiple result.
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, &reason, false), lrConflictCursorReadLockMultiple);
  EXPECT_EQ(reason[0],
            FirstLine(u"write lock", u"read lock", true, u"lrtWriteLock", u"lrConflictCursorReadLockMultiple"));
  // Record requests are refused by read locks with the same distinction between one reader and
  // several.
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, a, &reason, false, 1), lrConflictCursorReadLockMultiple);
  fContainer.ReleaseAllLocks(b);
  fContainer.ReleaseAllLocks(c);
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, b, nullptr, false, 1), lrGrantedNew);
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, &reason, false), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(reason[0],
            FirstLine(u"write lock", u"record lock", false, u"lrtWriteLock", u"lrConflictCursorRecordLockSingle"));
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, b, nullptr, false, 2), lrGrantedNew);
  // Both records belong to the same cursor, yet the result is the multiple one: record locks are
  // counted by record, not by cursor.
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, a, &reason, false), lrConflictCursorRecordLockMultiple);
  EXPECT_EQ(reason[0], FirstLine(u"write lock", u"record lock", true, u"lrtWriteLock",
                                 u"lrConflictCursorRecordLockMultiple"));
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, a, &reason, false), lrConflictCursorRecordLockMultiple);
  // Session C is anonymous and has no client address: two GetInfo lines.
  fContainer.ReleaseAllLocks(b);
  ASSERT_EQ(fContainer.AcquireRecordLock(nullptr, c, nullptr, false, 1), lrGrantedNew);
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, a, &reason, false, 1), lrConflictCursorRecordLockSingle);
  platform::TStringList info;
  fSessions[2]->GetInfo(info);
  ASSERT_EQ(info.Count(), 2);
  ASSERT_EQ(reason.Count(), 5);
  EXPECT_EQ(reason[3], info[0]);
  EXPECT_EQ(reason[4], info[1]);
}

TEST_F(LockContainerTest, RefusalsNameTheSameSessionAnUnknownSessionOrATransactionsSession)
{
  TqvLockFailureReason reason;
  // Same session: only the item, and the flag.
  ASSERT_EQ(fContainer.AcquireWriteLock(nullptr, Cursor(0), nullptr, false), lrGrantedNew);
  EXPECT_EQ(fContainer.AcquireWriteLock(nullptr, Cursor(0, 1), &reason, false), lrConflictCursorWriteLock);
  // Three lines only: the first line, an empty one and the tag. The heading and the session's own
  // lines are left out when the requester's session is the one in the way.
  ASSERT_EQ(reason.Count(), 3);
  EXPECT_EQ(reason[2], qvCustomInfoTag(u"LockError.SameSession", u"1"));
  EXPECT_TRUE(reason.Flag());
  fContainer.ReleaseAllLocks(Cursor(0));

  // A claiming transaction without a session: unknown.
  fTransactions.emplace_back(platform::Create<TTestTransaction>(fManager.get(), false, nullptr));
  // Borrowed from the entry in fTransactions, which has to stay there while the container still
  // knows the claim.
  TqvBaseTransaction* anonymous = fTransactions.back().get();
  // Called for the claim alone; no record lock exists, so its result does not matter.
  fContainer.ReleaseRecordLock(Cursor(0), anonymous, 1);
  EXPECT_EQ(fContainer.AcquireReadLock(nullptr, Cursor(1), &reason, false), lrConflictTransaction);
  ASSERT_EQ(reason.Count(), 3);
  EXPECT_EQ(reason[0], FirstLine(u"read lock", u"transaction", false, u"lrtReadLock", u"lrConflictTransaction"));
  EXPECT_EQ(reason[2], u"The conflict occured with an unknown session." +
                           qvCustomInfoTag(u"LockError.UnknownSession", u"1"));
  // Without a known session the conflict cannot be attributed to the requester's own.
  EXPECT_FALSE(reason.Flag());
  // The claim has to end here, because a release with a different transaction while the table is
  // claimed raises an assertion failure.
  fContainer.ReleaseTransaction(anonymous);

  // A transaction of session A claims: B is told of A, A's other cursor of
  // its own session (and does not wait, also with a deadline).
  TqvBaseTransaction* a = NewSessionTransaction(0);
  fContainer.ReleaseRecordLock(Cursor(0), a, 1);
  EXPECT_EQ(fContainer.AcquireRecordLock(nullptr, Cursor(1), &reason, false, 2), lrConflictTransaction);
  ASSERT_EQ(reason.Count(), 5);
  EXPECT_EQ(reason[2], u"The conflict occured with the following session:");
  TWaiter own([&] { return fContainer.AcquireRecordLock(nullptr, Cursor(0, 2), &reason, false, 2); }, 60000);
  // The other thread writes to reason, so it may be read only after this join.
  own.Join();
  EXPECT_EQ(own.Result, lrConflictTransaction);
  EXPECT_TRUE(reason.Flag());
  // A granted request leaves the reason as it was.
  EXPECT_EQ(fContainer.AcquireRecordLock(a, Cursor(0), &reason, false, 2), lrGrantedNew);
  // Still true from the refusal in the other thread; the grant neither cleared nor rewrote it.
  EXPECT_TRUE(reason.Flag());
}

// ---------------------------------------------------------------------------
// Model test: random requests and releases of cursors of three sessions,
// decided at once, against a plain statement of the decision rules.

class TReferenceLocks {
 public:
  using TCursor = TqvAbstractCursor*;

  // The decision and who stands in its way: a cursor for lock conflicts, the claiming transaction
  // for lrConflictTransaction, neither for a grant.
  struct TOutcome {
    TqvLockResult Result;
    TCursor Conflicting = nullptr;
    TqvBaseTransaction* Transaction = nullptr;  // for lrConflictTransaction
  };

  // The order of the checks is part of the rule: claim, then record locks, then a foreign write
  // lock. With several conflicts present the first one decides the result.
  TOutcome Read(TqvBaseTransaction* aTransaction, TCursor aCursor)
  {
    if (fOwner && fOwner != aTransaction)
      return {lrConflictTransaction, nullptr, fOwner};
    // Record locks of the requesting cursor count too. The owner of the lowest reference is
    // reported.
    if (!fRecords.empty())
      return {fRecords.size() == 1 ? lrConflictCursorRecordLockSingle : lrConflictCursorRecordLockMultiple,
              fRecords.begin()->second};
    if (fWriteCount > 0 && fWriter != aCursor)
      return {lrConflictCursorWriteLock, fWriter};
    // A missing entry is created with count 0, so the first grant raises it to 1 and reports new;
    // a second one raises it to 2 and reports existing.
    int& count = fReads[Key(aCursor)].second;
    fReads[Key(aCursor)].first = aCursor;
    return {++count == 1 ? lrGrantedNew : lrGrantedExisting};
  }

  TOutcome Write(TqvBaseTransaction* aTransaction, TCursor aCursor)
  {
    if (fOwner && fOwner != aTransaction)
      return {lrConflictTransaction, nullptr, fOwner};
    // An existing write lock settles the request alone: its owner counts up, others are refused,
    // and reads or records are not looked at.
    if (fWriteCount > 0) {
      if (fWriter != aCursor)
        return {lrConflictCursorWriteLock, fWriter};
      ++fWriteCount;
      return {lrGrantedExisting};
    }
    // The cursor's own read lock does not hinder its write lock as long as nobody else reads.
    const bool onlyOwnRead = fReads.empty() || (fReads.size() == 1 && fReads.begin()->second.first == aCursor);
    if (onlyOwnRead) {
      // One entry per record, so an owner can appear twice. With records 1 and 2 of B and 5 of A,
      // a request by A collects B, B and yields the multiple result, naming the owner of record 2.
      std::vector<TCursor> others;  // record owners other than the cursor, highest reference first
      for (auto it = fRecords.rbegin(); it != fRecords.rend(); ++it)
        if (it->second != aCursor)
          others.push_back(it->second);
      if (others.size() > 1)
        return {lrConflictCursorRecordLockMultiple, others[0]};
      if (others.size() == 1)
        return {lrConflictCursorRecordLockSingle, others[0]};
      fWriteCount = 1;
      fWriter = aCursor;
      return {lrGrantedNew};
    }
    // The single reader must be another cursor here, or onlyOwnRead would have been true.
    if (fReads.size() == 1)
      return {lrConflictCursorReadLockSingle, fReads.begin()->second.first};
    // At least two cursors read, so one or more remain after leaving out the requester. If A and B
    // read and A asks, only B remains and the result is the single one; with C reading as well it
    // is the multiple one.
    std::vector<TCursor> others;  // readers other than the cursor, highest id first
    for (auto it = fReads.rbegin(); it != fReads.rend(); ++it)
      if (it->second.first != aCursor)
        others.push_back(it->second.first);
    return {others.size() > 1 ? lrConflictCursorReadLockMultiple : lrConflictCursorReadLockSingle, others[0]};
  }

  // Unlike the other two requests this one checks the claim last. A cursor that asks again for its
  // own record is therefore told existing even while a foreign transaction claims the table.
  TOutcome Record(TqvBaseTransaction* aTransaction, TCursor aCursor, TqvRefNr aRefNr)
  {
    if (fWriteCount > 0 && fWriter != aCursor)
      return {lrConflictCursorWriteLock, fWriter};
    // Readers are counted with the requester among them, so its own read lock refuses the record
    // as well.
    if (!fReads.empty())
      return {fReads.size() == 1 ? lrConflictCursorReadLockSingle : lrConflictCursorReadLockMultiple,
              fReads.begin()->second.first};
    auto it = fRecords.find(aRefNr);
    if (it != fRecords.end())
      return it->second == aCursor ? TOutcome{lrGrantedExisting}
                                   : TOutcome{lrConflictCursorRecordLockSingle, it->second};
    if (fOwner && fOwner != aTransaction)
      return {lrConflictTransaction, nullptr, fOwner};
    fRecords[aRefNr] = aCursor;
    return {lrGrantedNew};
  }

  bool ReleaseRead(TCursor aCursor)
  {
    auto it = fReads.find(Key(aCursor));
    if (it == fReads.end())
      return false;
    // The entry goes with its last count, because the size of fReads is used as the number of
    // readers.
    if (--it->second.second == 0)
      fReads.erase(it);
    return true;
  }
  bool ReleaseWrite(TCursor aCursor)
  {
    if (fWriteCount == 0 || fWriter != aCursor)
      return false;
    // Writer and count are cleared together; a writer is set exactly while the count is above 0.
    if (--fWriteCount == 0)
      fWriter = nullptr;
    return true;
  }
  // False when the claim is an assertion failure (another owner).
  bool ClaimAllowed(TqvBaseTransaction* aTransaction) const { return !fOwner || fOwner == aTransaction; }
  bool ReleaseRecord(TCursor aCursor, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
  {
    // Claims before the record is looked up, so the claim also stands when the release returns
    // false. A present owner is not replaced; callers ask ClaimAllowed first.
    if (aTransaction && !fOwner)
      fOwner = aTransaction;
    auto it = fRecords.find(aRefNr);
    if (it == fRecords.end() || it->second != aCursor)
      return false;
    fRecords.erase(it);
    return true;
  }
  void ReleaseAll(TCursor aCursor)
  {
    // Drops the entry with all its counts, whereas ReleaseRead takes off one. The transaction's
    // claim is not touched.
    fReads.erase(Key(aCursor));
    if (fWriter == aCursor) {
      fWriter = nullptr;
      fWriteCount = 0;
    }
    std::erase_if(fRecords, [&](const auto& aEntry) { return aEntry.second == aCursor; });
  }
  void EndTransaction(TqvBaseTransaction* aTransaction)
  {
    if (fOwner == aTransaction)
      fOwner = nullptr;
  }

  int32_t IsRead(TCursor aCursor) const { return fReads.empty() ? 0 : fReads.contains(Key(aCursor)) ? 1 : 2; }
  int32_t IsWrite(TCursor aCursor) const { return fWriteCount == 0 ? 0 : fWriter == aCursor ? 1 : 2; }
  int32_t IsRecord(TCursor aCursor, TqvRefNr aRefNr) const
  {
    auto it = fRecords.find(aRefNr);
    return it == fRecords.end() ? 0 : it->second == aCursor ? 1 : 2;
  }
  // The map is sorted by reference, so the list compares directly with the container's ascending
  // one.
  std::vector<TqvRefNr> Records() const
  {
    std::vector<TqvRefNr> refNrs;
    for (const auto& entry : fRecords)
      refNrs.push_back(entry.first);
    return refNrs;
  }

 private:
  // Handles, not addresses, order the readers, because that order decides which reader a refusal
  // names.
  static uint32_t Key(TCursor aCursor) { return aCursor->GetHandle(); }

  // Null while the table is unclaimed. It is independent of the locks: a claim can exist with no
  // lock held.
  TqvBaseTransaction* fOwner = nullptr;
  std::map<uint32_t, std::pair<TCursor, int>> fReads;  // by id: cursor and count
  int fWriteCount = 0;
  TCursor fWriter = nullptr;
  // One owner per record; the key order decides whose lock a refusal names.
  std::map<TqvRefNr, TCursor> fRecords;
};

TEST_F(LockContainerTest, RandomRequestsFollowTheDecisionRules)
{
  std::vector<TqvBaseTransaction*> transactions;  // per session
  for (int s = 0; s < kSessions; ++s)
    transactions.push_back(NewSessionTransaction(s));
  TReferenceLocks reference;
  // The fixed seed repeats the same walk, and picking with a remainder instead of a library
  // distribution keeps the numbers equal across standard libraries, so a failing step can be
  // reached again.
  std::mt19937 random(20240611);
  auto pick = [&](int aCount) { return static_cast<int>(random() % static_cast<uint32_t>(aCount)); };
  TqvLockFailureReason reason;
  int grants = 0, refusals = 0, claims = 0;
  for (int step = 0; step < StressScale(20000); ++step) {
    const int session = pick(kSessions);
    TqvAbstractCursor* cursor = Cursor(session, pick(kCursorsPerSession));
    // One request in three comes without a transaction, the others with that of the cursor's
    // session.
    TqvBaseTransaction* transaction = pick(3) == 0 ? nullptr : transactions[size_t(session)];
    // Gives -2 to 9. So few references make cursors collide often, and zero and negative ones are
    // covered as well.
    const TqvRefNr refNr = pick(12) - 2;
    // Out of 100: 25 record, 12 read and 10 write requests, 15 plain and 10 claiming record
    // releases, 8 read and 8 write releases, 5 releases of all locks and 7 ends of a transaction.
    const int action = pick(100);
    SCOPED_TRACE(testing::Message() << "step " << step << " action " << action);
    TReferenceLocks::TOutcome expected{lrGrantedNew};
    TqvLockResult actual = lrGrantedNew;
    bool decided = true;
    if (action < 25) {
      expected = reference.Record(transaction, cursor, refNr);
      actual = fContainer.AcquireRecordLock(transaction, cursor, &reason, true, refNr);
    } else if (action < 37) {
      expected = reference.Read(transaction, cursor);
      actual = fContainer.AcquireReadLock(transaction, cursor, &reason, true);
    } else if (action < 47) {
      expected = reference.Write(transaction, cursor);
      actual = fContainer.AcquireWriteLock(transaction, cursor, &reason, true);
    } else {
      // Releases compare their own results in place; only requests go through the shared check of
      // result and reason below.
      decided = false;
      if (action < 62) {
        EXPECT_EQ(fContainer.ReleaseRecordLock(cursor, nullptr, refNr),
                  reference.ReleaseRecord(cursor, nullptr, refNr));
      } else if (action < 72) {
        TqvBaseTransaction* claimer = transactions[size_t(session)];
        if (reference.ClaimAllowed(claimer)) {
          ++claims;
          EXPECT_EQ(fContainer.ReleaseRecordLock(cursor, claimer, refNr),
                    reference.ReleaseRecord(cursor, claimer, refNr));
        } else {
          // The model is not called here: a rejected claim must leave the container unchanged,
          // which the state comparison at the end of the step verifies.
          EXPECT_THROW(fContainer.ReleaseRecordLock(cursor, claimer, refNr), platform::EAssertionFailed);
        }
      } else if (action < 80) {
        EXPECT_EQ(fContainer.ReleaseReadLock(cursor), reference.ReleaseRead(cursor));
      } else if (action < 88) {
        EXPECT_EQ(fContainer.ReleaseWriteLock(cursor), reference.ReleaseWrite(cursor));
      } else if (action < 93) {
        fContainer.ReleaseAllLocks(cursor);
        reference.ReleaseAll(cursor);
      } else {
        fContainer.ReleaseTransaction(transactions[size_t(session)]);
        reference.EndTransaction(transactions[size_t(session)]);
      }
    }
    if (decided) {
      // Stops at the first difference, since model and container would drift apart and later
      // mismatches would say nothing.
      ASSERT_EQ(actual, expected.Result);
      if (qvLockGranted(actual)) {
        ++grants;
      } else {
        ++refusals;
        // The session behind the refusal, taken from the conflicting cursor or else from the
        // claiming transaction. The flag must be set exactly when it is the requester's own.
        // Grants are not checked, as they leave the reason alone.
        TqvAbstractSession* other = expected.Conflicting ? expected.Conflicting->GetSession()
                                    : expected.Transaction
                                        ? platform::As<TqvAbstractSession>(expected.Transaction->GetSession())
                                        : nullptr;
        EXPECT_EQ(reason.Flag(), other == cursor->GetSession());
      }
    }
    ASSERT_TRUE(fContainer.CheckInvariants());
    // Every cursor of the fixture is probed, so a lock booked to the wrong cursor shows in the
    // step that caused it.
    for (TqvAbstractCursor* probe : fCursors) {
      EXPECT_EQ(fContainer.IsReadLocked(probe), reference.IsRead(probe));
      EXPECT_EQ(fContainer.IsWriteLocked(probe), reference.IsWrite(probe));
    }
    EXPECT_EQ(fContainer.IsRecordLocked(cursor, refNr), reference.IsRecord(cursor, refNr));
    ASSERT_EQ(fContainer.LockedRecords(), reference.Records());
  }
  // The walk reached every kind of outcome.
  EXPECT_GT(grants, 1000);
  EXPECT_GT(refusals, 1000);
  EXPECT_GT(claims, 100);
}

}  // namespace
}  // namespace qvsrTableLockContainer_test
}  // namespace quill::test
