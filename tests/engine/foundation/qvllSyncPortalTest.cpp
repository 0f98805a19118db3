#include "engine/foundation/qvllSyncPortal.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill {
namespace qvllSyncPortal_test {
namespace {

constexpr int32_t kUnits = TqvInternalReadWritePortal::kUnits;

void Pause()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(PortalTest, ReaderUpgradesToWriterWithoutWaiting)
{
  TqvInternalReadWritePortal portal;
  portal.BeginRead();
  portal.BeginRead();  // nested read costs no unit
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  EXPECT_TRUE(portal.BeginWrite());
  EXPECT_EQ(portal.Counter(), -1);
  EXPECT_EQ(portal.WriterThread(), platform::GetCurrentThreadId());
  portal.BeginRead();  // a read under the own write lock costs nothing
  portal.EndRead();
  portal.EndWrite();
  EXPECT_EQ(portal.WriterThread(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  portal.EndRead();
  portal.EndRead();
  EXPECT_EQ(portal.Counter(), kUnits);
}

TEST(PortalTest, ReenteredWriterKeepsTheLockUntilTheLastEndWrite)
{
  TqvInternalReadWritePortal portal;
  EXPECT_TRUE(portal.BeginWrite());
  EXPECT_TRUE(portal.BeginWrite());
  portal.EndWrite();
  EXPECT_EQ(portal.WriterThread(), platform::GetCurrentThreadId());
  EXPECT_EQ(portal.Counter(), 0);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    TqvPortalReadGuard guard(portal);
    read = true;
  });
  Pause();
  EXPECT_FALSE(read);
  portal.EndWrite();
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(portal.WriterThread(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits);
}

TEST(PortalTest, SecondWriterWaitsAndLearnsThatAnotherWroteFirst)
{
  TqvInternalReadWritePortal portal;
  EXPECT_TRUE(portal.BeginWrite());
  std::atomic<bool> started{false}, writing{false};
  bool current = true;
  std::thread second([&] {
    started = true;
    current = portal.BeginWrite();
    writing = true;
    portal.EndWrite();
  });
  while (!started)
    std::this_thread::yield();
  Pause();
  EXPECT_FALSE(writing);
  portal.EndWrite();
  second.join();
  EXPECT_TRUE(writing);
  EXPECT_FALSE(current);
  EXPECT_TRUE(portal.BeginWrite());  // nobody wrote in between
  portal.EndWrite();
  EXPECT_EQ(portal.Counter(), kUnits);
}

// Two readers that both upgrade: one writes first, the other learns that its
// view is no longer current.
TEST(PortalTest, CompetingUpgradesTellTheLaterWriterItsViewIsStale)
{
  for (int round = 0; round < 20; ++round) {
    TqvInternalReadWritePortal portal;
    std::latch reading(2);
    int results[2] = {-1, -1};
    int order = 0;  // guarded by the write lock
    int position[2] = {-1, -1};
    auto body = [&](int t) {
      TqvPortalReadGuard r(portal);
      reading.arrive_and_wait();
      results[t] = portal.BeginWrite() ? 1 : 0;
      position[t] = order++;
      portal.EndWrite();
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    ASSERT_NE(position[0], position[1]);
    int first = position[0] == 0 ? 0 : 1;
    EXPECT_EQ(results[first], 1);
    EXPECT_EQ(results[1 - first], 0);
    EXPECT_EQ(portal.Counter(), kUnits);
  }
}

TEST(PortalTest, EndWriteFromANonWriterIsAnAssertionFailure)
{
  TqvInternalReadWritePortal portal;
  EXPECT_THROW(portal.EndWrite(), platform::EAssertionFailed);
  std::latch holding(1), done(1);
  std::thread writer([&] {
    portal.BeginWrite();
    holding.count_down();
    done.wait();
    portal.EndWrite();
  });
  holding.wait();
  EXPECT_THROW(portal.EndWrite(), platform::EAssertionFailed);
  done.count_down();
  writer.join();
  EXPECT_EQ(portal.Counter(), kUnits);
}

// A writer that waits for a reader holds back readers that arrive after it;
// they get in only once the writer is done.
TEST(PortalTest, ReadersArrivingWhileAWriterWaitsAreHeld)
{
  TqvInternalReadWritePortal portal;
  portal.BeginRead();
  std::atomic<bool> writerStarted{false}, writerDone{false}, lateReaderIn{false};
  bool lateReaderSawWrite = false;
  std::thread writer([&] {
    writerStarted = true;
    portal.BeginWrite();
    writerDone = true;
    portal.EndWrite();
  });
  while (!writerStarted)
    std::this_thread::yield();
  Pause();
  std::thread lateReader([&] {
    portal.BeginRead();
    lateReaderIn = true;
    lateReaderSawWrite = writerDone;
    portal.EndRead();
  });
  Pause();
  EXPECT_FALSE(writerDone);
  EXPECT_FALSE(lateReaderIn);
  portal.EndRead();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(lateReaderSawWrite);
  EXPECT_EQ(portal.Counter(), kUnits);
}

TEST(PortalTest, ReadersShareThePortal)
{
  TqvInternalReadWritePortal portal;
  constexpr int kReaders = 4;
  std::latch allIn(kReaders), leave(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      TqvPortalReadGuard guard(portal);
      allIn.count_down();
      leave.wait();
    });
  }
  allIn.wait();  // would hang if readers excluded each other
  EXPECT_EQ(portal.Counter(), kUnits - kReaders);
  leave.count_down();
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(portal.Counter(), kUnits);
}

TEST(PortalTest, EnsureAndBeginReadRaceInstallsOnePortal)
{
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    std::atomic<TqvInternalReadWritePortal*> lazy{nullptr};
    std::latch start(kThreads), allIn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        TqvInternalReadWritePortal::EnsureAndBeginRead(lazy);
        allIn.arrive_and_wait();
        lazy.load()->EndRead();
      });
    }
    for (std::thread& t : threads)
      t.join();
    ASSERT_NE(lazy.load(), nullptr);
    EXPECT_EQ(lazy.load()->Counter(), kUnits);
    lazy.load()->Free();
  }
}

// A reader that keeps its entry between reads (a table cursor) keeps its
// unit on it as a lease and takes entry and unit again at its next read; a
// writer takes the lease back without waiting. The entry is the thread's
// alone: another thread handed it reads with one and a unit of its own and
// cannot free it, and a plain last end of the thread frees it.
TEST(PortalTest, KeptEntryServesOnlyItsThreadsNextReads)
{
  TqvInternalReadWritePortal portal;
  const uint32_t self = platform::GetCurrentThreadId();
  TqvThreadStates::Entry* kept = portal.BeginRead();
  portal.EndRead(kept, true);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  EXPECT_EQ(kept->Lease.load(), 1u);
  EXPECT_EQ(kept->ThreadId.load(), self);
  std::thread writer([&] {
    EXPECT_TRUE(portal.BeginWrite());
    portal.EndWrite();
  });
  writer.join();
  EXPECT_EQ(kept->Lease.load(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits);

  EXPECT_EQ(portal.BeginRead(kept), kept);
  // A read of the thread without the entry at hand nests in the kept one.
  EXPECT_EQ(portal.BeginRead(), kept);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  portal.EndRead();
  portal.EndRead(kept, true);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  // The lease serves the next read: no unit taken on top of it.
  EXPECT_EQ(portal.BeginRead(kept), kept);
  EXPECT_EQ(kept->Lease.load(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  portal.EndRead(kept, true);

  std::thread other([&] {
    TqvThreadStates::Entry* own = portal.BeginRead(kept);
    EXPECT_NE(own, kept);
    EXPECT_EQ(portal.Counter(), kUnits - 2);
    portal.EndRead(own);
    portal.ReleaseKept(kept);
  });
  other.join();
  EXPECT_EQ(kept->ThreadId.load(), self);
  EXPECT_EQ(kept->Lease.load(), 1u);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  portal.ReleaseKept(kept);
  EXPECT_EQ(kept->ThreadId.load(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits);

  // A plain read takes the lease of the thread's entry and its end gives
  // entry and unit back.
  kept = portal.BeginRead();
  portal.EndRead(kept, true);
  portal.BeginRead();
  portal.EndRead();
  EXPECT_EQ(kept->ThreadId.load(), 0u);
  EXPECT_EQ(kept->Lease.load(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits);
}

// A read that ends while a writer waits for it keeps no lease: the writer
// gets in (a unit kept here would leave it waiting for ever).
TEST(PortalTest, AKeptReadEndingWhileAWriterWaitsGivesItsUnitBack)
{
  TqvInternalReadWritePortal portal;
  TqvThreadStates::Entry* kept = portal.BeginRead();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    portal.BeginWrite();
    written = true;
    portal.EndWrite();
  });
  while (portal.WritersWaiting() == 0)
    std::this_thread::yield();
  EXPECT_FALSE(written);
  portal.EndRead(kept, true);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(kept->Lease.load(), 0u);
  EXPECT_EQ(portal.Counter(), kUnits);
  // The next read of the thread takes a unit again.
  EXPECT_EQ(portal.BeginRead(kept), kept);
  EXPECT_EQ(portal.Counter(), kUnits - 1);
  portal.EndRead(kept);
  EXPECT_EQ(portal.Counter(), kUnits);
}

// A thread that keeps a lease and then writes takes its own lease back with
// the others' and reads under its write lock without a unit.
TEST(PortalTest, AWriterTakesBackEveryLeaseItsOwnAmongThem)
{
  TqvInternalReadWritePortal portal;
  TqvThreadStates::Entry* own = portal.BeginRead();
  portal.EndRead(own, true);
  std::latch kept(2), done(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      TqvThreadStates::Entry* entry = portal.BeginRead();
      portal.EndRead(entry, true);
      kept.count_down();
      done.wait();
    });
  }
  kept.wait();
  EXPECT_EQ(portal.Counter(), kUnits - 3);
  EXPECT_TRUE(portal.BeginWrite());
  EXPECT_EQ(portal.Counter(), 0);
  EXPECT_EQ(portal.BeginRead(own), own);
  EXPECT_EQ(portal.Counter(), 0);
  portal.EndRead(own, true);
  EXPECT_EQ(own->Lease.load(), 0u);
  portal.EndWrite();
  EXPECT_EQ(portal.Counter(), kUnits);
  done.count_down();
  for (std::thread& t : readers)
    t.join();
}

TEST(ThreadStatesTest, FreedEntriesAreReusedInTheirBucket)
{
  TqvThreadStates states;
  // 0x0101 and 0x0202 hash to bucket 0, like 0x0000.
  TqvThreadStates::Entry* a = states.FindOrAddThread(0x0101);
  TqvThreadStates::Entry* b = states.FindOrAddThread(0x0202);
  EXPECT_NE(a, b);
  EXPECT_EQ(states.FindOrAddThread(0x0101), a);
  EXPECT_EQ(states.FindThread(0x0202), b);
  EXPECT_EQ(states.FindThread(0x0303), nullptr);
  states.ReleaseThread(a);
  EXPECT_EQ(states.FindThread(0x0101), nullptr);
  EXPECT_EQ(states.FindOrAddThread(0x0303), a);
  TqvThreadStates::Entry* other = states.FindOrAddThread(0x0102);  // another bucket
  EXPECT_NE(other, a);
  EXPECT_NE(other, b);
}

}  // namespace
}  // namespace qvllSyncPortal_test
}  // namespace quill
