// Threads racing for the padlock of a fresh lock container: one padlock is
// installed, every thread uses it, and the use count returns to 0. Run it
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
      EXPECT_EQ(seen[t], installed) << "thread " << t;
      if (t % 2 == 0)
        EXPECT_GE(maxCount[t], 1);
    }
    EXPECT_EQ(container->GetLockCount(), 0);
  }
}

}  // namespace
}  // namespace qvsqlLockContainer_test
}  // namespace quill
