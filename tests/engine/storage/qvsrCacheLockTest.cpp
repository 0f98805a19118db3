#include "engine/storage/qvsrCacheLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quill::test {
namespace qvsrCacheLock_test {
namespace {

// Threads take the lock twice over (as a caller holding the buffer
// manager's padlock calls one of its operations) and change shared state
// in between: no thread may find another inside, the inner leave included,
// and no increment may be lost.
TEST(CacheLockTest, NestedHoldsExcludeOtherThreadsUntilTheOutermostLeaves)
{
  TqvCacheLock lock;
  std::atomic<bool> inside{false};
  std::atomic<int32_t> overlaps{0};
  int64_t counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      TqvCacheLockGuard outer(lock);
      if (inside.exchange(true, std::memory_order_relaxed))
        ++overlaps;
      {
        TqvCacheLockGuard inner(lock);
        ++counter;
      }
      // Still held after the inner leave: a yield here lets a waiting
      // thread in if it were not.
      if (i % 64 == 0)
        std::this_thread::yield();
      const int64_t seen = counter;
      counter = seen + 1;
      inside.store(false, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(work);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, int64_t(2) * kThreads * kRounds);
}

}  // namespace
}  // namespace qvsrCacheLock_test
}  // namespace quill::test
