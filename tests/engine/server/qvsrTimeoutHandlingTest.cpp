/*
 * Checks the time-out state that each thread carries, with its deadline, cancel flag, callback and
 * priority reduction, and the re-entrant session lock built on it. The time-out cases set the
 * clock by hand and run in a fresh thread, so limits can be tested to the millisecond. The lock
 * cases use real threads: MarkFailed sets the cancel flag of the thread inside, that thread's next
 * TimeoutCheck raises, and its last Leave frees the lock and runs a requested clean-up.
 */
#include "engine/server/qvsrTimeoutHandling.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllSync.h"
#include "platform/Clock.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace qvsrTimeoutHandling_test {
namespace {

// ---------------------------------------------------------------------------
// Operation time-outs on an injected clock. Each case runs in a thread of
// its own, so that it starts from a fresh thread state.

class TimeoutTest : public InjectedClockTest {};

TEST_F(TimeoutTest, ADeadlineStopsTheOperationInItsLastTenMilliseconds)
{
  RunInThread([&] {
    SetNow(100000);
    TimeoutStart(5000);
    EXPECT_EQ(TimeoutDeadline(), 105000u);
    struct TStep {
      uint64_t After;
      bool Raises;
      uint32_t Remaining;
    };
    // The limit lies between 10 and 9 ms remaining: 4990 ms after the start the operation goes on,
    // at 4991 it is stopped. Past the deadline the remainder stays at 1, because 0 means that
    // there is no deadline.
    for (const TStep& step : {TStep{4000, false, 1000}, TStep{4990, false, 10}, TStep{4991, true, 9},
                              TStep{4995, true, 5}, TStep{5000, true, 1}, TStep{7000, true, 1}}) {
      SetNow(100000 + step.After);
      EXPECT_EQ(TimesOut(), step.Raises) << step.After;
      EXPECT_EQ(TimeoutRemaining(), step.Remaining) << step.After;
    }
  });
}

TEST_F(TimeoutTest, NoDeadlineNeverExpiresAlsoPastThe32BitTickRange)
{
  RunInThread([&] {
    SetNow(1000);
    TimeoutStart(0);
    EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
    for (uint64_t now : {uint64_t{0xFFFFFFFF} - 5, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32, uint64_t{1} << 40}) {
      SetNow(now);
      EXPECT_FALSE(TimesOut()) << now;
      EXPECT_EQ(TimeoutRemaining(), 0u);
    }
    // Deadlines beyond 2^32 ms are plain numbers.
    SetNow((uint64_t{1} << 32) - 100);
    // The deadline is 2^32 - 100 + 1000 = 2^32 + 900, so 100 ms remain at 2^32 + 800. Arithmetic
    // in 32 bits would wrap around here.
    TimeoutStart(1000);
    SetNow((uint64_t{1} << 32) + 800);
    EXPECT_FALSE(TimesOut());
    EXPECT_EQ(TimeoutRemaining(), 100u);
  });
}

TEST_F(TimeoutTest, AThreadThatEntersASessionWithoutStartingAnOperationIsStopped)
{
  RunInThread([&] {
    TqvSimpleLock lock(nullptr);
    lock.Enter();
    // Never set differs from qvNoDeadline: it counts as expired, so a thread that forgot to start
    // an operation is stopped instead of running without limit.
    EXPECT_EQ(TimeoutDeadline(), qvDeadlineNeverSet);
    EXPECT_TRUE(TimesOut());
    EXPECT_EQ(TimeoutRemaining(), 1u);
    lock.Leave();
  });
}

TEST_F(TimeoutTest, InsideANestingOnlyAForcedStartReplacesTheOuterDeadline)
{
  RunInThread([&] {
    SetNow(50000);
    TimeoutStart(1000);
    {
      TqvTimeoutNesting nesting;
      TimeoutStart(60000);
      EXPECT_EQ(TimeoutDeadline(), 51000u);
      // Zero would lift the limit altogether, and that is ignored inside a nesting too.
      TimeoutStart(0);
      EXPECT_EQ(TimeoutDeadline(), 51000u);
      // The second argument forces the start, so the new deadline counts from now in spite of the
      // nesting.
      TimeoutStart(86400000, true);
      EXPECT_EQ(TimeoutDeadline(), 50000u + 86400000u);
    }
    TimeoutStart(0);
    EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
    // The nesting has already been left by its scope, so one more leave has no counterpart.
    EXPECT_THROW(TimeoutNestingLeave(), platform::EAssertionFailed);
  });
}

// The scope of an operation's frame starts its time-out (keeping an outer
// deadline inside a nesting) and gives the thread back what it had: the
// installed time-out and the deadline, also for a thread that had none.
TEST_F(TimeoutTest, AnOperationsScopeStartsItsTimeoutAndGivesTheOldOneBack)
{
  RunInThread([&] {
    SetNow(20000);
    {
      TqvOperationTimeoutScope operation(true, 3000);
      EXPECT_EQ(TimeoutDeadline(), 23000u);
      EXPECT_NE(qvGetThreadTimeout(), nullptr);
    }
    EXPECT_EQ(qvGetThreadTimeout(), nullptr);
    TimeoutStart(1000);
    IqvOperationTimeout* outer = qvGetThreadTimeout();
    {
      TqvOperationTimeoutScope operation(true, 0);
      EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
      {
        TqvTimeoutNesting nesting;
        // Inside the nesting the scope keeps the outer setting, here no deadline, and does not
        // impose its 60 s.
        TqvOperationTimeoutScope inner(true, 60000);
        EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
      }
      EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
      // With false as first argument nothing is started and the 5000 has no effect.
      TqvOperationTimeoutScope unstarted(false, 5000);
      EXPECT_EQ(TimeoutDeadline(), qvNoDeadline);
    }
    EXPECT_EQ(qvGetThreadTimeout(), outer);
    // 20000 + 1000, the deadline set before the scope, which had replaced it with none.
    EXPECT_EQ(TimeoutDeadline(), 21000u);
  });
}

TEST_F(TimeoutTest, TheCancelFlagStopsAnOperationWithoutDeadline)
{
  RunInThread([&] {
    TimeoutStart(0);
    TimeoutCancelFlag()->store(true);
    EXPECT_TRUE(TimesOut());
    EXPECT_EQ(TimeoutRemaining(), 1u);
  });
}

TEST_F(TimeoutTest, TheThreadsCallbackRunsAtMostOnceASecond)
{
  RunInThread([&] {
    int calls = 0;
    qvSetThreadCallback([&] { ++calls; });
    SetNow(10000);
    TimeoutStart(0);
    // More than 1000 ms must have passed since the last run: 11000 is exactly 1000 after 10000 and
    // does not count, 11001 does. The next run is then due after 12001, hence at 12002.
    for (uint64_t now : {10000, 10500, 11000, 11001, 11500, 12001, 12002})
      SetNow(now), TimeoutCheck();
    EXPECT_EQ(calls, 3);  // at 10000, 11001 and 12002
    // The callback refers to a local counter, so it is taken off before that counter goes out of
    // scope.
    qvSetThreadCallback(nullptr);
  });
}

// Priorities as the platform would set them, without needing the right to
// raise one.
std::mutex gPriorityMutex;
// Each priority set, in order, so a test sees both the reduction and its undoing.
std::vector<int32_t> gPrioritySets;
int32_t gPriority = 0;
// Reading and setting act on gPriority, whichever thread id is passed, and report success.
const platform::TThreadPriorityAccess kRecordingAccess{
    [](uint32_t, int32_t& aPriority) {
      std::lock_guard<std::mutex> guard(gPriorityMutex);
      aPriority = gPriority;
      return true;
    },
    [](uint32_t, int32_t aPriority) {
      std::lock_guard<std::mutex> guard(gPriorityMutex);
      gPriority = aPriority;
      gPrioritySets.push_back(aPriority);
      return true;
    }};

TEST_F(TimeoutTest, APriorityReductionComesAfterItsDelayAndIsUndoneAtTheEnd)
{
  const platform::TThreadPriorityAccess* previous = platform::SetThreadPriorityAccess(&kRecordingAccess);
  // Differs from the reduced priority 0, so that the restored value can be told from it.
  gPriority = 2;
  gPrioritySets.clear();
  RunInThread([&] {
    SetNow(20000);
    TimeoutStart(0);
    PriorityReductionStart(2000);
    PriorityReductionStart(50);  // nested: only the outermost acts
    SetNow(21999);
    TimeoutCheck();
    EXPECT_TRUE(gPrioritySets.empty());
    // The reduction was due at 20000 + 2000 = 22000. The nested delay of 50 ms would have been due
    // at 20050 and had no effect at 21999.
    SetNow(22001);
    TimeoutCheck();
    EXPECT_EQ(gPrioritySets, std::vector<int32_t>{0});
    // Closes only the nested start; the priority comes back with the outermost end.
    PriorityReductionEnd();
    EXPECT_EQ(gPrioritySets, std::vector<int32_t>{0});
    PriorityReductionEnd();
    EXPECT_EQ(gPrioritySets, (std::vector<int32_t>{0, 2}));
    // Found by TimeoutRemaining too; no reduction without a delay, none that
    // never came due.
    TimeoutStart(60000);
    PriorityReductionStart(100);
    SetNow(22200);
    // Started at 22001 with a delay of 100, the reduction is due by 22200, and this call applies
    // it without a TimeoutCheck.
    EXPECT_GT(TimeoutRemaining(), 1u);
    PriorityReductionEnd();
    PriorityReductionStart(0);
    SetNow(90000);
    // The deadline set above, 82001, has passed at 90000; without a new start the following check
    // would raise.
    TimeoutStart(0);
    TimeoutCheck();
    PriorityReductionEnd();
    PriorityReductionStart(5000);
    PriorityReductionEnd();
  });
  // One pair from the nested case and one from TimeoutRemaining; the last two starts added
  // nothing.
  EXPECT_EQ(gPrioritySets, (std::vector<int32_t>{0, 2, 0, 2}));
  platform::SetThreadPriorityAccess(previous);
}

// ---------------------------------------------------------------------------
// The session lock

TEST(SimpleLock, TheOwnerReEntersAndOnlyItsLastLeaveFreesTheLock)
{
  TqvSimpleLock lock(nullptr);
  for (int i = 0; i < 3; ++i)
    lock.Enter();
  EXPECT_EQ(lock.EntryCount(), 3);
  EXPECT_EQ(lock.OwnerThread(), platform::GetCurrentThreadId());
  std::thread([&] {
    // For a thread that is not the owner, leaving and entering are both refused with an error;
    // Enter does not wait for the lock.
    EXPECT_EQ(ErrorOf([&] { lock.Leave(); }), qvErrReEntered);
    EXPECT_EQ(ErrorOf([&] { lock.Enter(); }), qvErrReEntered);
  }).join();
  for (int i = 0; i < 3; ++i)
    lock.Leave();
  EXPECT_EQ(lock.OwnerThread(), 0u);
  EXPECT_EQ(ErrorOf([&] { lock.Leave(); }), qvErrReEntered);
  std::thread([&] {
    lock.Enter();
    lock.Leave();
  }).join();
}

TEST(SimpleLock, MarkFailedOnAnIdleLockRunsTheCleanupAtOnce)
{
  int cleanups = 0;
  TqvSimpleLock lock([&] { ++cleanups; });
  // The first argument asks for the clean-up, the second waits for it. With nobody inside, it has
  // run when the call returns.
  lock.MarkFailed(true, true);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(lock.CleanupHasRun());
  EXPECT_EQ(ErrorOf([&] { lock.Enter(); }), qvErrInvalidHandle);
  lock.MarkFailed(true, true);
  lock.WaitUntilCleanedUp();
  EXPECT_EQ(cleanups, 1);
}

TEST(SimpleLock, MarkFailedCancelsTheThreadInsideWhoseLastLeaveRunsTheCleanup)
{
  std::atomic<uint32_t> cleanedIn{0};
  std::atomic<int> cleanups{0};
  TqvSimpleLock lock([&] {
    ++cleanups;
    cleanedIn = platform::GetCurrentThreadId();
  });
  std::atomic<bool> inside{false};
  std::atomic<uint32_t> worker{0};
  // Plain variables are enough, because they are read only after the thread has been joined.
  TqvErrorCode workerCode = 0, reEntryCode = 0;
  std::thread thread([&] {
    worker = platform::GetCurrentThreadId();
    TimeoutStart(0);
    lock.Enter();
    inside = true;
    workerCode = ErrorOf([] {
      // There is no deadline, so only the cancel flag set by MarkFailed can end this loop.
      for (;;)
        TimeoutCheck();
    });
    // A failed lock refuses its owner as well. The refused entry is not counted, so a single Leave
    // is enough.
    reEntryCode = ErrorOf([&] { lock.Enter(); });
    lock.Leave();
  });
  // The worker has to be inside first; on an idle lock MarkFailed would run the clean-up without
  // it.
  while (!inside)
    platform::YieldThread();
  lock.MarkFailed(true, true);
  // The wait ended with the clean-up of the worker's last Leave.
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(cleanedIn, worker);
  thread.join();
  EXPECT_EQ(workerCode, qvErrTimeout);
  EXPECT_EQ(reEntryCode, qvErrInvalidHandle);
  EXPECT_EQ(lock.OwnerThread(), 0u);
  EXPECT_EQ(cleanups, 1);
}

TEST(SimpleLock, AFailureWithoutCleanupEndsWithTheOwnersLastLeave)
{
  int cleanups = 0;
  TqvSimpleLock lock([&] { ++cleanups; });
  TimeoutStart(0);
  lock.Enter();
  lock.Enter();
  std::thread([&] { lock.MarkFailed(false, false); }).join();
  EXPECT_TRUE(TimeoutCancelFlag()->load());
  EXPECT_EQ(ErrorOf([&] { lock.Enter(); }), qvErrInvalidHandle);
  lock.Leave();
  EXPECT_TRUE(lock.IsFailed());
  // Without a requested clean-up the failure lasts only for the owner's stay: this last Leave
  // clears it and the lock can be entered again.
  lock.Leave();
  EXPECT_FALSE(lock.IsFailed());
  std::thread([&] {
    lock.Enter();
    EXPECT_FALSE(TimeoutCancelFlag()->load());
    lock.Leave();
  }).join();
  EXPECT_EQ(cleanups, 0);
}

// The thread that left last stays registered with the lock: a failure
// marked while it is outside must not cancel it, and its next entry starts
// with its flag reset after a failure that cancelled its previous stay.
TEST(SimpleLock, OnlyTheThreadInsideIsCancelledAndItsNextEntryStartsAfresh)
{
  TqvSimpleLock lock(nullptr);
  TimeoutStart(0);
  lock.Enter();
  lock.Leave();
  std::thread([&] { lock.MarkFailed(false, false); }).join();
  EXPECT_FALSE(TimeoutCancelFlag()->load());
  // Nobody was inside whose last Leave could have ended the failure, so it persists.
  EXPECT_EQ(ErrorOf([&] { lock.Enter(); }), qvErrInvalidHandle);

  TqvSimpleLock second(nullptr);
  second.Enter();
  second.Leave();
  // The second stay is the one that gets cancelled, by a thread that had already been registered
  // with the lock.
  second.Enter();
  std::thread([&] { second.MarkFailed(false, false); }).join();
  EXPECT_TRUE(TimeoutCancelFlag()->load());
  second.Leave();
  EXPECT_FALSE(second.IsFailed());
  second.Enter();
  EXPECT_FALSE(TimeoutCancelFlag()->load());
  EXPECT_NO_THROW(TimeoutCheck());
  second.Leave();
}

TEST(SimpleLock, ACleanupRequestedOnALockFailedEarlierStillRunsOnce)
{
  int cleanups = 0;
  TqvSimpleLock lock([&] { ++cleanups; });
  lock.MarkFailed(false, false);
  EXPECT_EQ(ErrorOf([&] { lock.Enter(); }), qvErrInvalidHandle);
  EXPECT_EQ(cleanups, 0);
  // The lock has failed before, but no clean-up was requested then; this call makes up for it and
  // the next one must not repeat it.
  lock.MarkFailed(true, false);
  lock.MarkFailed(true, true);
  EXPECT_EQ(cleanups, 1);
}

TEST(SimpleLock, TheOwnerMarkingItsOwnLockFailedDoesNotWaitForItself)
{
  int cleanups = 0;
  TqvSimpleLock lock([&] { ++cleanups; });
  TimeoutStart(0);
  lock.Enter();
  const uint64_t before = platform::GetTickCount64();
  lock.MarkFailed(true, true);
  EXPECT_LT(platform::GetTickCount64() - before, 10000u);
  // The thread is still inside, so the clean-up is put off to its Leave. Waiting for it in
  // MarkFailed would never end.
  EXPECT_EQ(cleanups, 0);
  lock.Leave();
  EXPECT_EQ(cleanups, 1);
}

TEST(SimpleLock, ACleanupThatRaisesIsSwallowed)
{
  TqvSimpleLock lock([] { throw EqvBaseException(qvErrNotSupported); });
  EXPECT_NO_THROW(lock.MarkFailed(true, true));
  EXPECT_TRUE(lock.CleanupHasRun());
}

// Threads race Enter against a worker inside and a thread that marks the
// lock failed; the clean-up runs once, nobody stays inside, and every
// refused entry answers 8455 or 9990.
TEST(SimpleLock, EntriesRacingAFailureEndCleanly)
{
  const int rounds = StressScale(40);
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> cleanups{0};
    TqvSimpleLock lock([&] { ++cleanups; });
    // Holds the threads back until all of them exist, so that their entries really overlap.
    std::atomic<bool> go{false};
    std::atomic<int> otherCodes{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      // Needed because a thread that never started an operation counts as timed out, and each
      // check would raise even without a failure.
      TimeoutStart(0);
      while (!go)
        platform::YieldThread();
      for (int i = 0; i < 200; ++i) {
        try {
          lock.Enter();
        } catch (const EqvBaseException& e) {
          // A failed lock does not recover here, so the thread stops; another thread being inside
          // is temporary and only costs this attempt.
          if (e.GetErrorCode() == qvErrInvalidHandle)
            return;
          continue;
        }
        try {
          // The check raises once the failure has cancelled this thread. The exception is
          // swallowed so that the Leave below still runs, and with it the clean-up.
          for (int j = 0; j < 50; ++j)
            TimeoutCheck();
        } catch (const EqvBaseException&) {
        }
        lock.Leave();
      }
    });
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        while (!go)
          platform::YieldThread();
        for (int i = 0; i < 200; ++i) {
          const TqvErrorCode code = ErrorOf([&] {
            lock.Enter();
            // Skipped when Enter raises, as a refused entry must not be left.
            lock.Leave();
          });
          if (code != qvErrNone && code != qvErrReEntered && code != qvErrInvalidHandle)
            ++otherCodes;
        }
      });
    threads.emplace_back([&] {
      while (!go)
        platform::YieldThread();
      platform::YieldThread();
      // Even rounds wait for the clean-up and odd ones do not, so both ways of marking meet the
      // race. The count is checked only after all threads have ended.
      lock.MarkFailed(true, round % 2 == 0);
    });
    go = true;
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(lock.OwnerThread(), 0u);
    EXPECT_EQ(lock.EntryCount(), 0);
    EXPECT_EQ(otherCodes, 0);
  }
}

}  // namespace
}  // namespace qvsrTimeoutHandling_test
}  // namespace quill::test
