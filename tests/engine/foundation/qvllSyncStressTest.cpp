// Many threads hammer the portal, the event pool and the lock-free stack.
// The default test set runs a moderate size; the program built with a larger
// QUILL_STRESS_SCALE carries the "slow" label. The shared data is plain
// (not atomic) on purpose, so that the thread sanitizer build reports any
// access the locks fail to order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllSyncPortal.h"

#ifndef QUILL_STRESS_SCALE
#define QUILL_STRESS_SCALE 1
#endif

namespace quill {
namespace qvllSyncStress_test {
namespace {

constexpr int kScale = QUILL_STRESS_SCALE;
constexpr int kThreads = 6;

template <class Body>
void RunThreads(int aCount, Body aBody)
{
  std::latch start(aCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < aCount; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      aBody(t);
    });
  }
  for (std::thread& th : threads)
    th.join();
}

// Two plain counters that writers keep equal and readers check; volatile
// and a short delay between the two accesses widen the window in which a
// missing exclusion shows.
struct TGuardedPair {
  volatile int64_t First = 0, Second = 0;
  std::atomic<int64_t> Writes{0}, Torn{0};

  static void Delay()
  {
    volatile int sink = 0;
    for (int k = 0; k < 20; ++k)
      sink = sink + k;
  }
  void Write()
  {
    First = First + 1;
    Delay();
    Second = Second + 1;
    Writes.fetch_add(1, std::memory_order_relaxed);
  }
  void Check()
  {
    int64_t a = First;
    Delay();
    if (a != Second)
      Torn.fetch_add(1, std::memory_order_relaxed);
  }
  void ExpectConsistent() const
  {
    EXPECT_EQ(Torn.load(), 0);
    EXPECT_EQ(First, Writes.load());
    EXPECT_EQ(Second, Writes.load());
  }
};

// Threads mix plain reads, nested reads, writes, re-entered writes and reads
// that upgrade to writes.
TEST(SyncStressTest, PortalKeepsReadersAndWritersApart)
{
  TqvInternalReadWritePortal portal;
  TGuardedPair pair;
  const int rounds = 2000 * kScale;

  RunThreads(kThreads, [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
    for (int i = 0; i < rounds; ++i) {
      switch (rng() % 6) {
        case 0:
        case 1: {
          TqvPortalReadGuard r(portal);
          pair.Check();
          break;
        }
        case 2: {
          TqvPortalReadGuard r1(portal);
          TqvPortalReadGuard r2(portal);
          pair.Check();
          break;
        }
        case 3: {
          TqvPortalWriteGuard w(portal);
          pair.Write();
          break;
        }
        case 4: {
          TqvPortalWriteGuard w1(portal);
          TqvPortalWriteGuard w2(portal);
          TqvPortalReadGuard r(portal);
          pair.Write();
          pair.Check();
          break;
        }
        default: {
          TqvPortalReadGuard r(portal);
          pair.Check();
          TqvPortalWriteGuard w(portal);
          pair.Write();
          break;
        }
      }
    }
  });

  pair.ExpectConsistent();
  EXPECT_EQ(portal.Counter(), TqvInternalReadWritePortal::kUnits);
  EXPECT_EQ(portal.WriterThread(), 0u);
}

// Readers that keep their entry and their unit between reads (as a table
// cursor does) beside writers, plain readers and kept reads that upgrade:
// no write slips past a read under way, no unit is lost and no writer waits
// for ever for a lease. Half the threads give their entry back at the end,
// the leases the others leave are taken back by a last write.
TEST(SyncStressTest, PortalLeasesKeepReadersAndWritersApart)
{
  TqvInternalReadWritePortal portal;
  TGuardedPair pair;
  const int rounds = 2000 * kScale;

  RunThreads(kThreads, [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) * 104729u + 3u);
    TqvThreadStates::Entry* kept = nullptr;
    for (int i = 0; i < rounds; ++i) {
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2:
          kept = portal.BeginRead(kept);
          pair.Check();
          portal.EndRead(kept, true);
          break;
        case 3: {
          kept = portal.BeginRead(kept);
          pair.Check();
          {
            TqvPortalWriteGuard w(portal);
            pair.Write();
          }
          pair.Check();
          portal.EndRead(kept, true);
          break;
        }
        case 4: {
          TqvPortalWriteGuard w(portal);
          pair.Write();
          break;
        }
        default: {
          TqvPortalReadGuard r(portal);
          pair.Check();
          break;
        }
      }
    }
    if (t % 2 == 0)
      portal.ReleaseKept(kept);
  });

  pair.ExpectConsistent();
  EXPECT_LE(portal.Counter(), TqvInternalReadWritePortal::kUnits);
  EXPECT_GE(portal.Counter(), TqvInternalReadWritePortal::kUnits - kThreads / 2);
  EXPECT_TRUE(portal.BeginWrite());
  portal.EndWrite();
  EXPECT_EQ(portal.Counter(), TqvInternalReadWritePortal::kUnits);
  EXPECT_EQ(portal.WriterThread(), 0u);
}

// Every pushed value is popped exactly once, by whichever thread.
TEST(SyncStressTest, LockFreeStackLosesAndDuplicatesNothing)
{
  TqvThreadSafeStack stack;
  const int perThread = 20000 * kScale;
  std::vector<std::vector<uintptr_t>> popped(kThreads);

  RunThreads(kThreads, [&](int t) {
    std::mt19937 rng(static_cast<unsigned>(t) + 17u);
    std::vector<uintptr_t>& mine = popped[static_cast<size_t>(t)];
    for (int i = 0; i < perThread; ++i) {
      uintptr_t value = static_cast<uintptr_t>(t) * static_cast<uintptr_t>(perThread) + static_cast<uintptr_t>(i) + 1;
      stack.Push(reinterpret_cast<void*>(value));
      if (rng() % 3 != 0) {
        if (void* p = stack.Pop())
          mine.push_back(reinterpret_cast<uintptr_t>(p));
      }
    }
  });

  std::vector<uintptr_t> all;
  for (const std::vector<uintptr_t>& part : popped)
    all.insert(all.end(), part.begin(), part.end());
  while (void* p = stack.Pop())
    all.push_back(reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(stack.Count(), 0);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads) * static_cast<size_t>(perThread));
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i + 1) << "value lost or duplicated";
}

// Handles taken from the pool are never handed to two holders at once, and
// every handle comes back.
TEST(SyncStressTest, EventPoolHandsOutEachHandleOnce)
{
  TqvEventPool pool(8, 1000);
  std::mutex liveMutex;
  std::set<platform::TEventObject*> live, seen;
  std::atomic<int> duplicates{0};
  const int rounds = 3000 * kScale;

  RunThreads(kThreads, [&](int t) {
    std::vector<platform::TEventObject*> held;
    for (int i = 0; i < rounds; ++i) {
      platform::TEventObject* h = pool.Acquire();
      {
        std::lock_guard<std::mutex> g(liveMutex);
        if (!live.insert(h).second)
          duplicates.fetch_add(1);
        seen.insert(h);
      }
      held.push_back(h);
      if (held.size() > static_cast<size_t>(i % 5)) {
        for (platform::TEventObject* r : held) {
          {
            std::lock_guard<std::mutex> g(liveMutex);
            live.erase(r);
          }
          pool.Release(r);
        }
        held.clear();
      }
    }
    for (platform::TEventObject* r : held) {
      {
        std::lock_guard<std::mutex> g(liveMutex);
        live.erase(r);
      }
      pool.Release(r);
    }
  });

  EXPECT_EQ(duplicates.load(), 0);
  EXPECT_EQ(pool.PooledCount(), static_cast<int32_t>(std::max<size_t>(seen.size(), 8)));
}

// Pairs of threads ping-pong through pooled events while other threads take
// and give back events; no wake-up is lost (a lost one would hang the test).
TEST(SyncStressTest, PooledEventsPingPongUnderChurn)
{
  constexpr int kPairs = kThreads / 2;
  const int rounds = 500 * kScale;
  std::vector<std::unique_ptr<TqvEvent>> pings, pongs;
  for (int p = 0; p < kPairs; ++p) {
    pings.push_back(std::make_unique<TqvEvent>());
    pongs.push_back(std::make_unique<TqvEvent>());
  }
  std::vector<int64_t> shared(kPairs, 0);  // each handed back and forth by its pair's events

  RunThreads(kThreads + 2, [&](int t) {
    if (t >= kThreads) {
      for (int i = 0; i < rounds * 2; ++i) {
        TqvEvent e;
        e.SignalEvent();
        EXPECT_EQ(e.WaitFor(0), platform::TWaitResult::wrSignaled);
      }
      return;
    }
    size_t pair = static_cast<size_t>(t / 2);
    TqvEvent& ping = *pings[pair];
    TqvEvent& pong = *pongs[pair];
    for (int i = 0; i < rounds; ++i) {
      if (t % 2 == 0) {
        ping.SignalEvent();
        ASSERT_EQ(pong.WaitFor(0), platform::TWaitResult::wrSignaled);
        ++shared[pair];
      } else {
        ASSERT_EQ(ping.WaitFor(0), platform::TWaitResult::wrSignaled);
        ++shared[pair];
        pong.SignalEvent();
      }
    }
  });

  for (int64_t n : shared)
    EXPECT_EQ(n, 2 * rounds);
}

}  // namespace
}  // namespace qvllSyncStress_test
}  // namespace quill
