/*
 * Covers events, thread ids and semaphores, mostly on one thread with waits of 0 or 1 ms that
 * probe the state without blocking for long. Where a second thread takes part, it is joined before
 * the test goes on to rely on what it did. A successful wait consumes an auto-reset event or a
 * semaphore unit, while a manual-reset event stays set until it is reset.
 */
#include "platform/SyncObjs.h"

#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quill::platform {
namespace SyncObjs_test {
namespace {

TEST(SyncObjsTest, AutoResetEventReleasesOneWaitAndResets)
{
  // The first argument selects manual reset, the second the initial state.
  TEventObject event(false, false);
  EXPECT_EQ(event.WaitFor(1), TWaitResult::wrTimeout);
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(SyncObjsTest, ManualResetEventStaysSetForEveryWaiter)
{
  TEventObject event(true, false);
  // The waiter may arrive before or after SetEvent; both orders pass because the event stays set.
  std::thread waiter([&] { EXPECT_EQ(event.WaitFor(INFINITE), TWaitResult::wrSignaled); });
  event.SetEvent();
  waiter.join();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(SyncObjsTest, ThreadIdsDifferPerThread)
{
  // The id is the kernel's (priority calls pass it on), kept per thread:
  // asked again, the same.
  const auto kernelId = [] { return static_cast<uint32_t>(::syscall(SYS_gettid)); };
  uint32_t main = GetCurrentThreadId(), other = 0, otherKernel = 0, otherAgain = 0;
  // The join orders the new thread's writes before the reads below, so plain variables are enough.
  std::thread([&] {
    other = GetCurrentThreadId();
    otherAgain = GetCurrentThreadId();
    otherKernel = kernelId();
  }).join();
  EXPECT_NE(main, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(main, other);
  EXPECT_EQ(main, kernelId());
  EXPECT_EQ(GetCurrentThreadId(), main);
  EXPECT_EQ(other, otherKernel);
  EXPECT_EQ(otherAgain, other);
}

}  // namespace
}  // namespace SyncObjs_test
}  // namespace quill::platform

namespace quill::platform {
namespace SyncObjs_test {
namespace {

TEST(SyncObjsTest, SemaphoreCountsUnitsUpToItsMaximum)
{
  // Starts with one unit and allows two at most.
  TSemaphore semaphore(1, 2);
  EXPECT_EQ(semaphore.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(semaphore.WaitFor(1), TWaitResult::wrTimeout);
  EXPECT_TRUE(semaphore.Release(2));
  // Two units are already free, so a third is refused and the count stays at 2: exactly two waits
  // succeed below without another release.
  EXPECT_FALSE(semaphore.Release());
  EXPECT_EQ(semaphore.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(semaphore.WaitFor(0), TWaitResult::wrSignaled);
  std::thread releaser([&] { semaphore.Release(); });
  EXPECT_EQ(semaphore.WaitFor(INFINITE), TWaitResult::wrSignaled);
  releaser.join();
}

}  // namespace
}  // namespace SyncObjs_test
}  // namespace quill::platform
