// Threads racing for the padlock of a fresh lock container: one padlock is
// installed, every thread that takes it uses that one, and the use count
// returns to 0; and
// executions kept out while a holder that saw no use is inside. Run it
// under ThreadSanitizer (QUILL_SANITIZE=thread) to check the installation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/sql/statements/qvsqlBase.h"

namespace quill {
namespace qvsqlLockContainer_test {
namespace {

TEST(SqlLockContainerTest, RacingThreadsInstallOnePadlockAndCountBackToZero)
{
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    platform::TIntfPtr<TqvSqlLockContainer> container(platform::Create<TqvSqlLockContainer>());
    ASSERT_EQ(container->GetPadlock(), nullptr);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<TqvPadlock*> seen(kThreads, nullptr);
    std::vector<int32_t> maxCount(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load())
          std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            container->Lock();
            seen[t] = container->GetPadlock();
            maxCount[t] = std::max(maxCount[t], container->GetLockCount());
            container->Unlock();
          } else {
            container->Enter();
            seen[t] = container->GetPadlock();
            container->Leave();
          }
        }
      });
    while (ready.load() < kThreads)
      std::this_thread::yield();
    go.store(true);
    for (auto& thread : threads)
      thread.join();
    TqvPadlock* installed = container->GetPadlock();
    ASSERT_NE(installed, nullptr);
    for (int t = 0; t < kThreads; ++t) {
      // An execution takes the padlock only when a holder is inside: it may
      // find none installed yet, but never another one.
      if (t % 2 != 0 || seen[t] != nullptr)
        EXPECT_EQ(seen[t], installed) << "thread " << t;
      if (t % 2 == 0)
        EXPECT_GE(maxCount[t], 1);
    }
    EXPECT_EQ(container->GetLockCount(), 0);
  }
}

// A holder of the padlock that read a use count of 0 may unbind the
// statement: no execution may count itself in until the holder leaves.
// The executions pause after each round of locks until the holder got in
// once more with no use counted, so holds that saw no use fall between the
// rounds however the threads are scheduled.
TEST(SqlLockContainerTest, NoLockGetsInWhileAHolderThatSawNoUseIsInside)
{
  constexpr int kExecutors = 3;
  constexpr int kRounds = 200;
  constexpr int kLocksPerRound = 100;
  platform::TIntfPtr<TqvSqlLockContainer> container(platform::Create<TqvSqlLockContainer>());
  std::atomic<bool> unbinding{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> idleHolds{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (finished.load() < kExecutors) {
      container->Enter();
      if (container->GetLockCount() == 0) {
        unbinding.store(true);
        std::this_thread::yield();
        unbinding.store(false);
        idleHolds.fetch_add(1);
      }
      container->Leave();
    }
  });
  for (int t = 0; t < kExecutors; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kLocksPerRound; ++i) {
          container->Lock();
          if (unbinding.load())
            overlaps.fetch_add(1);
          container->Unlock();
        }
        const int seen = idleHolds.load();
        while (idleHolds.load() == seen)
          std::this_thread::yield();
      }
      finished.fetch_add(1);
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(container->GetLockCount(), 0);
}

}  // namespace
}  // namespace qvsqlLockContainer_test
}  // namespace quill
