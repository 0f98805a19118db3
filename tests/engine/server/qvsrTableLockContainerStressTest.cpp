// Many threads, each with a cursor of one of three sessions, take and drop
// locks of one container with short holds. Each holds one lock at a time,
// so after every grant the holders counted around the lock show whether
// the grant was exclusive where it must be. Threads whose deadline outlasts
// the run must never be refused but by their own session: a lost wake-up
// would leave them waiting until their deadline.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/server/LockContainerFixture.h"

namespace quill::test {
namespace qvsrTableLockContainerStress_test {
namespace {

class LockContainerStressTest : public LockContainerTest {};

TEST_F(LockContainerStressTest, ManyThreadsKeepTheLocksExclusiveAndNoPatientWaiterIsRefused)
{
  constexpr int kRecords = 6;
  const int operations = StressScale(300);
  std::atomic<int> readers{0}, writers{0}, recordHolders{0};
  std::atomic<int> holders[kRecords] = {};
  std::atomic<int> violations{0}, patientRefusals{0}, grants{0}, invariantFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions * kCursorsPerSession; ++t) {
    threads.emplace_back([&, t] {
      TqvAbstractCursor* cursor = fCursors[size_t(t)];
      std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
      TqvLockFailureReason reason;
      for (int i = 0; i < operations; ++i) {
        // A third wait without deadline, a third briefly, a third longer
        // than the run.
        const int patience = static_cast<int>(random() % 3);
        TimeoutStart(patience == 0 ? 0 : patience == 1 ? 20 : 600000);
        const int kind = static_cast<int>(random() % 10);
        const TqvRefNr refNr = static_cast<TqvRefNr>(random() % kRecords);
        TqvLockResult result;
        if (kind < 6)
          result = fContainer.AcquireRecordLock(nullptr, cursor, &reason, false, refNr);
        else if (kind < 9)
          result = fContainer.AcquireReadLock(nullptr, cursor, &reason, false);
        else
          result = fContainer.AcquireWriteLock(nullptr, cursor, &reason, false);
        if (!qvLockGranted(result)) {
          if (patience == 2 && !reason.Flag())
            ++patientRefusals;
          continue;
        }
        ++grants;
        if (!fContainer.CheckInvariants())
          ++invariantFailures;
        if (kind < 6) {
          ++recordHolders;
          if (++holders[refNr] != 1 || readers != 0 || writers != 0)
            ++violations;
          std::this_thread::yield();
          --holders[refNr];
          --recordHolders;
          fContainer.ReleaseRecordLock(cursor, nullptr, refNr);
        } else if (kind < 9) {
          ++readers;
          if (writers != 0 || recordHolders != 0)
            ++violations;
          std::this_thread::yield();
          --readers;
          fContainer.ReleaseReadLock(cursor);
        } else {
          if (++writers != 1 || readers != 0 || recordHolders != 0)
            ++violations;
          std::this_thread::yield();
          --writers;
          fContainer.ReleaseWriteLock(cursor);
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(invariantFailures, 0);
  EXPECT_EQ(patientRefusals, 0);
  EXPECT_GT(grants, operations);
  EXPECT_TRUE(fContainer.LockedRecords().empty());
  for (TqvAbstractCursor* cursor : fCursors) {
    EXPECT_EQ(fContainer.IsReadLocked(cursor), 0);
    EXPECT_EQ(fContainer.IsWriteLocked(cursor), 0);
  }
}

}  // namespace
}  // namespace qvsrTableLockContainerStress_test
}  // namespace quill::test
