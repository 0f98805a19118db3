/*
 * Exercises the re-entrant padlock, pooled events, the last-in first-out stack and the per-thread
 * flag and callback through their public calls. Tests of exclusion and waking run further threads
 * and read their results through atomics or after the join. The tests that use the process-wide
 * pool depend on its state: one compares against a count taken at its start, and the one that
 * shuts the pool down starts it again before it ends.
 */
#include "engine/foundation/qvllSync.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill {
namespace qvllSync_test {
namespace {

using platform::TWaitResult;

void* Item(uintptr_t aValue)
{
  // The number becomes a pointer that the tests only compare and never follow.
  return reinterpret_cast<void*>(aValue);
}

TEST(PadlockTest, IsReentrantAndExcludesOtherThreads)
{
  for (bool spin : {false, true}) {
    TqvPadlock padlock(spin);
    padlock.Lock();
    padlock.Lock();  // re-entered by the owner
    std::atomic<bool> otherHolds{false};
    std::thread other([&] {
      TqvPadlockGuard guard(padlock);
      otherHolds = true;
    });
    // Undoes the nested Lock alone, so the owner still holds the padlock. The sleep gives the
    // other thread time to get in if it wrongly could; without it the check might pass just
    // because that thread had not run yet.
    padlock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherHolds) << "spin " << spin;
    padlock.Unlock();
    other.join();
    EXPECT_TRUE(otherHolds);
  }
}

// Threads race to create the same lazily made padlock; exactly one padlock
// ends in the variable (the losers' are freed, which the sanitizer builds
// check) and every thread holds the lock alone in turn.
TEST(PadlockTest, EnsureAndLockRaceInstallsOnePadlock)
{
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    std::atomic<TqvPadlock*> lazy{nullptr};
    std::latch start(kThreads);
    int inside = 0, entered = 0;  // guarded by the padlock
    std::atomic<bool> overlap{false};
    std::vector<TqvPadlock*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds the threads until all eight have started, so that they meet the empty variable
        // together.
        start.arrive_and_wait();
        TqvPadlock::EnsureAndLock(lazy, t % 2 == 0);
        // A plain counter, ordered by the padlock alone: a second thread inside would raise it to
        // 2.
        if (++inside != 1)
          overlap = true;
        ++entered;
        seen[t] = lazy.load();
        --inside;
        lazy.load()->Unlock();
      });
    }
    for (std::thread& t : threads)
      t.join();
    ASSERT_NE(lazy.load(), nullptr);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(entered, kThreads);
    for (TqvPadlock* p : seen)
      EXPECT_EQ(p, lazy.load());
    lazy.load()->Free();
  }
}

TEST(EventTest, AutoResetEventFromThePool)
{
  TqvEventPool* pool = qvGlobalEventPool();
  ASSERT_NE(pool, nullptr);
  int32_t pooled = pool->PooledCount();
  {
    TqvEvent event;
    EXPECT_EQ(pool->PooledCount(), pooled - 1);
    EXPECT_EQ(event.WaitFor(1), TWaitResult::wrTimeout);
    event.SignalEvent();
    EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);  // 0: no time-out
    // The successful wait used up the signal, so this one runs out.
    EXPECT_EQ(event.WaitFor(1), TWaitResult::wrTimeout);
    event.SignalEvent();  // goes back signalled ...
  }
  EXPECT_EQ(pool->PooledCount(), pooled);
  TqvEvent reused;  // ... and is reset when taken again
  EXPECT_EQ(reused.WaitFor(1), TWaitResult::wrTimeout);
}

TEST(EventTest, SignalWakesAWaiterInAnotherThread)
{
  TqvEvent ping, pong;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      // A wait of 0 has no time-out, so a lost signal would hang the test.
      ASSERT_EQ(ping.WaitFor(0), TWaitResult::wrSignaled);
      pong.SignalEvent();
    }
  });
  for (int i = 0; i < 100; ++i) {
    ping.SignalEvent();
    ASSERT_EQ(pong.WaitFor(0), TWaitResult::wrSignaled);
  }
  other.join();
}

TEST(EventTest, WithoutAPoolEventsAreMadeAndClosedDirectly)
{
  qvllSyncFinalize();
  EXPECT_EQ(qvGlobalEventPool(), nullptr);
  {
    TqvEvent event;
    event.SignalEvent();
    EXPECT_EQ(event.WaitFor(1), TWaitResult::wrSignaled);
  }
  // Puts the pool back for tests that need it; a fresh one holds 250 events.
  qvllSyncInitialize();
  ASSERT_NE(qvGlobalEventPool(), nullptr);
  EXPECT_EQ(qvGlobalEventPool()->PooledCount(), 250);
}

TEST(EventTest, PoolKeepsReleasedHandlesAndTrimsToTheRetainCount)
{
  TqvEventPool pool(3, 4);
  EXPECT_EQ(pool.PooledCount(), 3);
  std::vector<platform::TEventObject*> taken;
  for (int i = 0; i < 6; ++i)
    taken.push_back(pool.Acquire());  // three pooled, three new
  EXPECT_EQ(pool.PooledCount(), 0);
  for (size_t i = 0; i < taken.size(); ++i)
    for (size_t j = i + 1; j < taken.size(); ++j)
      EXPECT_NE(taken[i], taken[j]);
  for (platform::TEventObject* h : taken)
    pool.Release(h);
  // Release keeps all six although the retain count is 4; only Trim brings the number down.
  EXPECT_EQ(pool.PooledCount(), 6);
  pool.Trim();
  EXPECT_EQ(pool.PooledCount(), 4);
}

TEST(ThreadSafeStackTest, LastInFirstOutAndEmptyPopGivesNil)
{
  TqvThreadSafeStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Count(), 0);
  stack.Push(Item(1));
  stack.Push(nullptr);  // a nil item is stored like any other
  stack.Push(Item(3));
  EXPECT_EQ(stack.Count(), 3);
  EXPECT_EQ(stack.Pop(), Item(3));
  // This null is the stored item, as the count going from 2 to 1 shows; the last Pop gives null
  // because the stack is empty.
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Count(), 1);
  EXPECT_EQ(stack.Pop(), Item(1));
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Count(), 0);
}

TEST(ThreadSafeStackTest, PagesAreAddedWhenTheNodesRunOut)
{
  TqvThreadSafeStack stack;
  EXPECT_EQ(stack.PageCount(), 1);
  // One page serves 511 items, so item 512 needs a second and 2000 items need four: three pages
  // hold 1533, four hold 2044.
  for (uintptr_t i = 1; i <= 511; ++i)
    stack.Push(Item(i));
  EXPECT_EQ(stack.PageCount(), 1);
  stack.Push(Item(512));
  EXPECT_EQ(stack.PageCount(), 2);
  for (uintptr_t i = 513; i <= 2000; ++i)
    stack.Push(Item(i));
  EXPECT_EQ(stack.PageCount(), 4);
  for (uintptr_t i = 2000; i >= 1; --i)
    ASSERT_EQ(stack.Pop(), Item(i));
  EXPECT_EQ(stack.Pop(), nullptr);
  // Freed nodes are reused: no new page for the same number of items.
  for (uintptr_t i = 1; i <= 2000; ++i)
    stack.Push(Item(i));
  EXPECT_EQ(stack.PageCount(), 4);
  EXPECT_EQ(stack.Count(), 2000);
}

TEST(ThreadLocalTest, MainThreadFlagAndCallbackArePerThread)
{
  EXPECT_TRUE(qvIsMainThread());
  int calls = 0;
  qvSetThreadCallback([&] { ++calls; });
  qvCallThreadCallback();
  bool otherIsMain = true;
  std::thread([&] {
    otherIsMain = qvIsMainThread();
    qvCallThreadCallback();  // none set in this thread
  }).join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(calls, 1);
  // The callback refers to the local counter, so it must be cleared before the test returns.
  qvSetThreadCallback(nullptr);
  qvCallThreadCallback();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qvllSync_test
}  // namespace quill
