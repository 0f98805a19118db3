#include "engine/storage/qvsrBufferManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvsrTempStorage.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/StringList.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvsrBufferManager_test {
namespace {

template <class E = EqvBaseException>
TqvErrorCode CodeOf(auto&& aAction, std::u16string* aMessage = nullptr)
{
  try {
    aAction();
  } catch (const E& e) {
    if (aMessage)
      *aMessage = e.GetErrorMessage();
    return e.GetErrorCode();
  }
  return 0;
}

std::vector<std::u16string> Lines(const platform::TStringList& aList)
{
  std::vector<std::u16string> lines;
  for (int i = 0; i < aList.Count(); ++i)
    lines.push_back(aList.Get(i));
  return lines;
}

using BufferManagerTest = StorageTest;

// The memory figures SetMaxRam reads, set per case.
platform::TMemoryStatusEx gFigures;
bool Figures(platform::TMemoryStatusEx& aStatus)
{
  aStatus = gFigures;
  return true;
}

TEST_F(BufferManagerTest, SetMaxRamGivesTheUnitsOfEachClass)
{
  // A new manager starts with 10 MB: 1280 units of 4 KB per class.
  EXPECT_EQ(fManager->GetMaxRam(), 10);
  EXPECT_EQ(fManager->GetCounters().Limit[0], 1280);
  EXPECT_EQ(fManager->GetCounters().Limit[1], 1280);

  struct Case {
    int32_t Requested;
    uint64_t PhysicalMB;
    uint64_t VirtualMB;
    int32_t MaxRam;
    int64_t Units;
  };
  const Case cases[] = {
      {10, 16384, 128u << 20, 10, 1280},
      {2000, 16384, 128u << 20, 1536, 1536 * 128},  // at most 1536 MB
      {2000, 1000, 128u << 20, 800, 800 * 128},     // at most 80 % of the physical memory
      {100, 16384, 1100, 100, 76 * 128},            // the address space less 1 GB bounds the share
      {100, 16384, 512, 100, 16 * 128},             // ... but never below 16 MB
      {0, 16384, 128u << 20, 0, 0},
  };
  TqvMemoryStatusProc previous = qvSetGlobalMemoryStatusProc(&Figures);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Requested);
    gFigures = FixedMemoryStatus();
    gFigures.ullTotalPhys = c.PhysicalMB << 20;
    gFigures.ullTotalVirtual = c.VirtualMB << 20;
    fManager->SetMaxRam(c.Requested);
    EXPECT_EQ(fManager->GetMaxRam(), c.MaxRam);
    EXPECT_EQ(fManager->GetCounters().Limit[0], c.Units);
    EXPECT_EQ(fManager->GetCounters().Limit[1], c.Units);
  }
  qvSetGlobalMemoryStatusProc(previous);

  // What may still be claimed: the available memory less 32 MB and less the
  // part of the limit the cache has not used yet (10 MB here).
  fManager->SetMaxRam(10);
  EXPECT_EQ(fManager->GetAvailableMemory(), (int64_t(8) << 30) - (int64_t(32) << 20) - (int64_t(10) << 20));
}

TEST_F(BufferManagerTest, HitsMissesAndEvictionsFollowAnAccessTrace)
{
  TFilePtr file = CreateRawFile("trace.dat", 320);
  fManager->SetMaxRam(1);  // 128 + 128 units: 256 blocks of 4 KB
  auto read = [&](uint32_t aFirst, uint32_t aLast) {
    for (uint32_t n = aFirst; n <= aLast; ++n)
      EXPECT_EQ(Payload(*fManager, file.get(), n), uint8_t(n));
  };

  read(1, 256);
  read(1, 10);
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_EQ(counters.Misses, 256);
  EXPECT_EQ(counters.Hits, 10);
  // Reading the most recently used block again changes nothing.
  read(10, 10);
  EXPECT_EQ(fManager->GetCounters().Hits, 10);

  read(257, 300);
  fManager->TrimCache(true);
  counters = fManager->GetCounters();
  EXPECT_EQ(counters.Misses, 300);
  EXPECT_EQ(counters.Evictions, 44);
  EXPECT_EQ(counters.Resident[0] + counters.Resident[1], 256);
  EXPECT_EQ(counters.Entries, 256);
  // The least recently used went: 11..54 (1..10 were read again).
  EXPECT_TRUE(fManager->IsCached(file.get(), 10));
  EXPECT_FALSE(fManager->IsCached(file.get(), 11));
  EXPECT_FALSE(fManager->IsCached(file.get(), 54));
  EXPECT_TRUE(fManager->IsCached(file.get(), 55));

  read(11, 11);
  fManager->TrimCache(true);
  read(1, 1);
  counters = fManager->GetCounters();
  EXPECT_EQ(counters.Misses, 301);
  EXPECT_EQ(counters.Hits, 11);
  EXPECT_EQ(counters.Evictions, 45);
  EXPECT_FALSE(fManager->IsCached(file.get(), 55));
  EXPECT_EQ(counters.BlocksRead, 301);
  // Evicted frames are reused for the next reads.
  EXPECT_GT(counters.FreeFrames, 0);
}

// Hits only mark blocks used; the eviction walk (a clock) passes a marked
// block once with its mark cleared, and still evicts when every block was
// used again.
TEST_F(BufferManagerTest, UsedBlocksGetASecondRoundAndTheWalkStillEvicts)
{
  TFilePtr file = CreateRawFile("second.dat", 300);
  fManager->SetMaxRam(1);  // 256 blocks of 4 KB
  auto read = [&](uint32_t aFirst, uint32_t aLast) {
    for (uint32_t n = aFirst; n <= aLast; ++n)
      EXPECT_EQ(Payload(*fManager, file.get(), n), uint8_t(n));
  };
  read(1, 256);
  read(1, 256);
  EXPECT_EQ(fManager->GetCounters().Hits, 255);  // 256 was still the last one used
  // 1..255 were used again: the walk clears their marks and takes 256, then
  // 257 (read once, before the walk passed them), then the oldest.
  read(257, 260);
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_EQ(counters.Evictions, 4);
  EXPECT_EQ(counters.Resident[0] + counters.Resident[1], 256);
  for (uint32_t n : {256u, 257u, 1u, 2u})
    EXPECT_FALSE(fManager->IsCached(file.get(), n)) << n;
  for (uint32_t n : {3u, 255u, 258u, 260u})
    EXPECT_TRUE(fManager->IsCached(file.get(), n)) << n;
  // The marks are cleared now: the oldest go, but for a block used since.
  read(4, 4);
  read(261, 262);
  for (uint32_t n : {3u, 5u})
    EXPECT_FALSE(fManager->IsCached(file.get(), n)) << n;
  for (uint32_t n : {4u, 6u, 262u})
    EXPECT_TRUE(fManager->IsCached(file.get(), n)) << n;
}

// Blocks fetched as index nodes outlive data blocks streaming through a
// small cache, for a bounded number of walks: unused, they go at last, and
// a fetch as data takes their extra rounds away. The limit holds meanwhile.
TEST_F(BufferManagerTest, IndexNodesOutliveStreamingDataBlocksWithinTheLimit)
{
  TFilePtr file = CreateRawFile("kinds.dat", 401);
  fManager->SetMaxRam(1);  // 256 blocks of 4 KB
  for (uint32_t n = 1; n <= 32; ++n) {
    TqvPinnedBlock block = fManager->GetBlock(file.get(), nullptr, false, n, TqvBlockKind::bkIndexNode);
    EXPECT_EQ(block.Data()[kPayloadOffset], uint8_t(n));
  }
  // Fetched again as data: block 32 keeps only the second chance of a hit.
  EXPECT_EQ(Payload(*fManager, file.get(), 32), 32);
  auto stream = [&](int32_t aTimes) {
    for (int32_t i = 0; i < aTimes; ++i)
      for (uint32_t n = 33; n <= 400; ++n)
        EXPECT_EQ(Payload(*fManager, file.get(), n), uint8_t(n));
    fManager->TrimCache(true);
    TqvCacheCounters counters = fManager->GetCounters();
    EXPECT_EQ(counters.Resident[0] + counters.Resident[1], 256);
    EXPECT_EQ(counters.Evictions, counters.Misses - 256);
  };
  // Three passes of 368 data blocks: every data block was evicted in each
  // (plain recency would have taken the index nodes in the first).
  stream(3);
  EXPECT_EQ(fManager->GetCounters().Misses, 32 + 3 * 368);
  for (uint32_t n = 1; n <= 31; ++n)
    EXPECT_TRUE(fManager->IsCached(file.get(), n)) << n;
  EXPECT_FALSE(fManager->IsCached(file.get(), 32));
  // Not fetched again, the index nodes run out of rounds.
  stream(20);
  for (uint32_t n = 1; n <= 31; ++n)
    EXPECT_FALSE(fManager->IsCached(file.get(), n)) << n;
}

// A cache full of index nodes with rounds left, one of them pinned as a
// lookup holds its leaf while it reads the data block: each read still
// finds a block to release (the walk goes on past the pinned ones while it
// spends rounds), so the cache never grows past its limit.
TEST_F(BufferManagerTest, AWalkPastPinnedBlocksSpendsTheRoundsAndKeepsTheLimit)
{
  TFilePtr file = CreateRawFile("pinned.dat", 301);
  fManager->SetMaxRam(1);  // 256 blocks of 4 KB
  for (uint32_t n = 1; n <= 256; ++n)
    fManager->GetBlock(file.get(), nullptr, false, n, TqvBlockKind::bkIndexNode);
  TqvPinnedBlock leaf = fManager->GetBlock(file.get(), nullptr, false, 1, TqvBlockKind::bkIndexNode);
  for (uint32_t n = 257; n <= 300; ++n) {
    EXPECT_EQ(Payload(*fManager, file.get(), n), uint8_t(n));
    const TqvCacheCounters counters = fManager->GetCounters();
    EXPECT_EQ(counters.Resident[0] + counters.Resident[1], 256) << n;
  }
  EXPECT_TRUE(fManager->IsCached(file.get(), 1));
  EXPECT_EQ(fManager->GetCounters().Evictions, 44);
}

// Frames of every size from slabs: page-aligned, apart from each other, a
// frame given back taken again first, and the memory of emptied slabs given
// back but for one slab of each size.
TEST(FrameSlabsTest, FramesDoNotOverlapAndEmptiedSlabsGoBack)
{
  TqvFrameSlabs slabs;
  for (int32_t size = 0; size < TqvFrameSlabs::kSizes; ++size) {
    const size_t bytes = size_t(4096) << size;
    std::vector<uint8_t*> frames;
    // Enough frames for several slabs of the size.
    const int32_t count = size == 0 ? 1500 : 200;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* frame = slabs.Take(size);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(frame) % 4096, 0u);
      std::memset(frame, int(i & 0xFF), bytes);
      frames.push_back(frame);
    }
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(frames[size_t(i)][0], uint8_t(i & 0xFF)) << size << " " << i;
      ASSERT_EQ(frames[size_t(i)][bytes - 1], uint8_t(i & 0xFF)) << size << " " << i;
    }
    EXPECT_GE(slabs.GetSlabBytes(), int64_t(bytes) * count);
    slabs.Give(size, frames[7]);
    EXPECT_EQ(slabs.Take(size), frames[7]);
    for (uint8_t* frame : frames)
      slabs.Give(size, frame);
    // One slab of at most 1 MB kept for each size so far.
    EXPECT_LE(slabs.GetSlabBytes(), int64_t(size + 1) << 20) << size;
  }
}

// A size grown to a large cache's takes its further frames from mapped
// huge-page slabs: they hold their contents apart from the others, and
// once every frame is back the memory goes but for one slab.
TEST(FrameSlabsTest, LargeCacheFramesFromMappedSlabsGoBack)
{
  TqvFrameSlabs slabs;
  // About 47 MB of 4 KB frames, past the slabs of the allocator.
  const int32_t count = 12000;
  std::vector<uint8_t*> frames;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* frame = slabs.Take(0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(frame) % 4096, 0u);
    frame[0] = uint8_t(i & 0xFF);
    frame[4095] = uint8_t(i >> 8);
    frames.push_back(frame);
  }
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(frames[size_t(i)][0], uint8_t(i & 0xFF)) << i;
    ASSERT_EQ(frames[size_t(i)][4095], uint8_t(i >> 8)) << i;
  }
  EXPECT_GE(slabs.GetSlabBytes(), int64_t(4096) * count);
  slabs.Give(0, frames.back());
  EXPECT_EQ(slabs.Take(0), frames.back());
  for (uint8_t* frame : frames)
    slabs.Give(0, frame);
  EXPECT_LE(slabs.GetSlabBytes(), int64_t(2) << 20);
}

// A read that evicts reuses the evicted block's entry, image record and
// frame: once warm, reads beyond the limit allocate nothing.
TEST_F(BufferManagerTest, ReadsThatEvictAllocateNothing)
{
  TFilePtr file = CreateRawFile("recycle.dat", 1200);
  fManager->SetMaxRam(1);
  for (uint32_t n = 1; n <= 600; ++n)
    Payload(*fManager, file.get(), n);
  const long allocations = CountAllocations([&] {
    for (uint32_t n = 601; n < 1200; ++n)
      EXPECT_EQ(Payload(*fManager, file.get(), n), uint8_t(n));
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(fManager->GetCounters().Misses, 1199);
  EXPECT_EQ(fManager->GetCounters().Entries, 256);
}

TEST_F(BufferManagerTest, PinnedBlocksSurviveAndTheCacheStaysBounded)
{
  TFilePtr file = CreateRawFile("pins.dat", 400);
  fManager->SetMaxRam(0);
  std::vector<TqvPinnedBlock> pins;
  for (uint32_t n = 1; n <= 5; ++n)
    pins.push_back(fManager->GetBlock(file.get(), nullptr, false, n));
  for (uint32_t n = 6; n < 400; ++n)
    Payload(*fManager, file.get(), n);
  fManager->TrimCache(true);
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_EQ(counters.Entries, 5);
  EXPECT_EQ(counters.Resident[0] + counters.Resident[1], 5);
  for (uint32_t n = 1; n <= 5; ++n) {
    EXPECT_TRUE(fManager->IsCached(file.get(), n));
    EXPECT_EQ(pins[n - 1].Data()[kPayloadOffset], uint8_t(n));
    EXPECT_EQ(pins[n - 1].BlockNumber(), n);
  }
  pins.clear();
  fManager->TrimCache(true);
  EXPECT_EQ(fManager->GetCounters().Entries, 0);

  // Reads alone keep the cache within its limit: a read over the limit
  // evicts at once, however soon after the last eviction run.
  fManager->SetMaxRam(1);
  for (uint32_t n = 1; n < 400; ++n)
    Payload(*fManager, file.get(), n);
  counters = fManager->GetCounters();
  EXPECT_LE(counters.Resident[0] + counters.Resident[1], 256);
  EXPECT_LE(counters.Entries, 256);
}

TEST_F(BufferManagerTest, AReadAfterACommitOverTheLimitTrimsTheCacheAtOnce)
{
  // A transaction changes more blocks than the limit holds; its commit's
  // own run cannot release them (they wait for their writes). Once they are
  // written, the next read brings the cache within its limit, however soon
  // after that run.
  TFilePtr file = CreateTestFile("large.qvt", 600);
  fManager->SetMaxRam(1);  // 256 units
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (uint32_t n = 1; n < 600; ++n)
      SetPayload(file.get(), n, transaction.get(), uint8_t(n + 1));
    transaction->Commit();
  }
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_GT(counters.Resident[0] + counters.Resident[1], 256);
  EXPECT_EQ(Payload(*fManager, file.get(), 599), uint8_t(600));
  counters = fManager->GetCounters();
  EXPECT_LE(counters.Resident[0] + counters.Resident[1], 256);
  EXPECT_EQ(ReadDiskBlock("large.qvt", 300)[kPayloadOffset], uint8_t(301));
}

TEST_F(BufferManagerTest, ThePinKeepsAnImageThatACommitReplaces)
{
  TFilePtr file = CreateTestFile("pin.qvt", 3);
  TqvPinnedBlock reader = fManager->GetBlock(file.get(), nullptr, false, 1);
  const uint8_t* before = reader.Data();
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    SetPayload(file.get(), 1, transaction.get(), 77);
    transaction->Commit();
  }
  // The reader's address still holds the image it was given, also when the
  // cache reads other blocks into frames it gave up meanwhile.
  TFilePtr other = CreateRawFile("other.dat", 4);
  for (uint32_t n = 1; n < 4; ++n)
    EXPECT_EQ(Payload(*fManager, other.get(), n), n);
  EXPECT_EQ(before[kPayloadOffset], 1);
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 77);
  EXPECT_EQ(ReadDiskBlock("pin.qvt", 1)[kPayloadOffset], 77);
  reader.Release();
  EXPECT_EQ(reader.Data(), nullptr);
  reader.Release();

  // TouchBlock hands its data out pinned as well.
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvPinnedBlock touched = fManager->TouchBlock(file.get(), 1, transaction.get());
  ASSERT_TRUE(touched);
  touched.Data()[kPayloadOffset] = 78;
  EXPECT_FALSE(fManager->TouchBlock(file.get(), 2000, transaction.get()));
  touched.Release();
  EXPECT_EQ(Payload(*fManager, file.get(), 1, transaction.get()), 78);
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 77);
  transaction->Rollback();

  // A release list drops the pins it collected when it is cleared.
  {
    TqvReleaseList pins;
    EXPECT_EQ(pins.Add(fManager->GetBlock(file.get(), nullptr, false, 2))[kPayloadOffset], 2);
    pins.Add(fManager->GetBlock(file.get(), nullptr, false, 2));
    EXPECT_EQ(pins.Count(), 2);
    fManager->SetMaxRam(0);
    fManager->TrimCache(true);
    EXPECT_TRUE(fManager->IsCached(file.get(), 2));
    pins.Clear();
    fManager->TrimCache(true);
    EXPECT_FALSE(fManager->IsCached(file.get(), 2));
    fManager->SetMaxRam(10);
  }
}

// A read pin is taken for update in place only where a fetch for update
// would answer the same image unchanged; a change made through it is the
// transaction's like any other, and a nested level's rollback undoes it.
TEST_F(BufferManagerTest, AReadPinIsTakenForUpdateOnlyWhereTheFetchWouldAnswerItsImage)
{
  TFilePtr file = CreateTestFile("upgrade.qvt", 3);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  // Each step: whether the block is fetched for update first, then whether
  // the read pin is answered; an answered pin gets aWrite.
  struct Step {
    const char* What;
    bool StartLevel;
    bool FetchForUpdate;
    bool Answered;
    uint8_t Write;
  };
  const Step steps[] = {
      {"committed image only", false, false, false, 0},
      {"the level's own version", false, true, true, 40},
      {"again, without a new fetch", false, false, true, 41},
      {"a nested level that saved nothing", true, false, false, 0},
      {"the nested level after its fetch saved the image", false, true, true, 42},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    if (step.StartLevel)
      tx->StartLevel();
    if (step.FetchForUpdate)
      fManager->GetBlock(file.get(), tx, true, 1);
    TqvPinnedBlock read = fManager->GetBlock(file.get(), tx, false, 1);
    TqvPinnedBlock write = fManager->PinForUpdate(read, tx);
    EXPECT_EQ(bool(write), step.Answered);
    // The read pin handed over answers the same, and is kept where the
    // answer is empty.
    uint8_t* const readData = read.Data();
    TqvPinnedBlock taken = fManager->TakeForUpdate(read, tx);
    EXPECT_EQ(bool(taken), step.Answered);
    EXPECT_EQ(read.Data(), step.Answered ? nullptr : readData);
    if (!write)
      continue;
    EXPECT_EQ(write.Data(), readData);
    EXPECT_EQ(taken.Data(), readData);
    write.Data()[kPayloadOffset] = step.Write;
  }
  EXPECT_FALSE(fManager->PinForUpdate(fManager->GetBlock(file.get(), nullptr, false, 1), tx));
  TqvPinnedBlock plainRead = fManager->GetBlock(file.get(), nullptr, false, 1);
  EXPECT_FALSE(fManager->TakeForUpdate(plainRead, tx));
  EXPECT_TRUE(plainRead);
  plainRead.Release();
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 42);
  tx->Rollback();
  EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), 41);
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 1);
  transaction->Rollback();
}

// A hit takes the frame an object keeps beside its image record: after
// every move of an image between the entry, versions, saved images, the
// temporary storage and snapshots, the reads (the second of each pair a
// hit) answer the image each reader sees.
TEST_F(BufferManagerTest, HitsAnswerTheCurrentImageAfterItMoves)
{
  fManager->SetTempStoreSize(16);
  ASSERT_TRUE(fManager->GetTempStorage()->IsAvailable());
  TFilePtr file = CreateTestFile("moves.qvt", 3);
  TTransactionPtr snapshot = NewTransaction(*fManager, true);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  auto expect = [&](const char* aWhat, uint8_t aInTransaction, uint8_t aCommitted) {
    SCOPED_TRACE(aWhat);
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(Payload(*fManager, file.get(), 1, tx), aInTransaction);
      EXPECT_EQ(Payload(*fManager, file.get(), 1), aCommitted);
      EXPECT_EQ(Payload(*fManager, file.get(), 1, snapshot.get()), 1);
    }
  };
  expect("committed image only", 1, 1);
  SetPayload(file.get(), 1, tx, 10);
  expect("a version of the committed image", 10, 1);
  tx->StartLevel();
  SetPayload(file.get(), 1, tx, 20);
  expect("changed in place by a nested level", 20, 1);
  tx->Rollback();
  expect("the saved image back after the level's rollback", 10, 1);
  tx->StartLevel();
  fManager->GetBlock(file.get(), tx, false, 2);
  SetPayload(file.get(), 2, tx, 30);
  tx->Commit();
  EXPECT_EQ(Payload(*fManager, file.get(), 2, tx), 30);
  EXPECT_EQ(Payload(*fManager, file.get(), 2, tx), 30);
  fManager->SetMaxRam(0);
  fManager->TrimCache(true);
  EXPECT_GT(fManager->GetTempStorage()->GetInUse(), 0);
  fManager->SetMaxRam(10);
  expect("spilled and read back", 10, 1);
  transaction->Commit();
  // The entry took the version's image; the snapshot kept the one before.
  transaction = NewTransaction(*fManager);
  tx = transaction.get();
  expect("committed", 10, 10);
  SetPayload(file.get(), 1, tx, 40);
  expect("a version after the commit", 40, 10);
  transaction->Rollback();
  transaction = NewTransaction(*fManager);
  tx = transaction.get();
  expect("rolled back", 10, 10);
  transaction->Rollback();
  snapshot->Rollback();
}

TEST_F(BufferManagerTest, ReadersOnSeveralThreadsKeepTheirImagesWhileOthersEvictAndCommit)
{
  TFilePtr raw = CreateRawFile("shared.dat", 400);
  TFilePtr table = CreateTestFile("shared.qvt", 8);
  fManager->SetMaxRam(1);
  std::atomic<bool> stop{false};
  std::atomic<int32_t> wrong{0};
  auto reader = [&](uint32_t aSeed) {
    uint32_t seed = aSeed;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint32_t n = 1 + (seed >> 8) % 399;
      TqvPinnedBlock block = fManager->GetBlock(raw.get(), nullptr, false, n);
      TqvPinnedBlock row = fManager->GetBlock(table.get(), nullptr, false, 1 + n % 7);
      if (ReadU32(block.Data() + 4) != n || block.Data()[kPayloadOffset] != uint8_t(n) ||
          ReadU32(row.Data() + 4) != 1 + n % 7)
        ++wrong;
    }
  };
  // The writer replaces the committed images the readers hold.
  std::thread writer([&] {
    for (uint8_t value = 0; !stop.load(); ++value) {
      TTransactionPtr transaction = NewTransaction(*fManager);
      for (uint32_t n = 1; n < 8; ++n)
        SetPayload(table.get(), n, transaction.get(), value);
      transaction->Commit();
    }
  });
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 4; ++t)
    readers.emplace_back(reader, t + 1);
  for (std::thread& thread : readers)
    thread.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_GT(counters.Evictions, 0);
  EXPECT_LE(counters.Resident[0] + counters.Resident[1], 256 + 8);
}

TEST_F(BufferManagerTest, ChangedImagesSpillToTheTemporaryStorageAndComeBack)
{
  fManager->SetTempStoreSize(16);
  ASSERT_TRUE(fManager->GetTempStorage()->IsAvailable());
  TFilePtr file = CreateTestFile("spill.qvt", 40);
  TTransactionPtr transaction = NewTransaction(*fManager);
  for (uint32_t n = 1; n < 40; ++n)
    SetPayload(file.get(), n, transaction.get(), uint8_t(100 + n));
  fManager->SetMaxRam(0);
  fManager->TrimCache(true);
  // The versions exist nowhere else: spilled, not dropped.
  EXPECT_EQ(fManager->GetTempStorage()->GetInUse(), 39 * 4096);
  platform::TStringList values;
  fManager->GetStatValues(values);
  EXPECT_EQ(values.Get(13), u"156 kbyte");
  for (uint32_t n = 1; n < 40; ++n)
    EXPECT_EQ(Payload(*fManager, file.get(), n, transaction.get()), uint8_t(100 + n));
  fManager->TrimCache(true);
  transaction->Commit();
  EXPECT_EQ(fManager->GetTempStorage()->GetInUse(), 0);
  for (uint32_t n = 1; n < 40; ++n)
    EXPECT_EQ(ReadDiskBlock("spill.qvt", n)[kPayloadOffset], uint8_t(100 + n));
}

// Without a temporary storage, images that exist nowhere else (a result
// table of an in-memory file, its versions while it is filled, scratch
// blocks) cannot leave memory: they are held outside the limit, and the
// blocks of a file on disk keep the room the limit gives them. A temporary
// storage set afterwards takes the held images in.
TEST_F(BufferManagerTest, ImagesWithNowhereToGoAreHeldOutsideTheLimit)
{
  fManager->SetMaxRam(1);  // 256 units
  TFilePtr table = CreateTestFile("table.qvt", 201);
  for (uint32_t n = 1; n <= 200; ++n)
    EXPECT_EQ(Payload(*fManager, table.get(), n), uint8_t(n));
  TFilePtr result(TqvBaseFile::CreateFileInfo(true, Path("result"), fManager.get()));
  result->SetOptions(foInMemory);
  result->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (uint32_t n = 1; n <= 400; ++n)
      fManager->GetNewBlock(result.get(), transaction.get(), n).Data()[kPayloadOffset] = uint8_t(n * 3);
    EXPECT_GE(fManager->GetCounters().Held, 400);
    transaction->Commit();
  }
  // Reading the result table and the table again: every block of both is
  // still there (no miss), and what counts against the limit stays in it.
  const int64_t misses = fManager->GetCounters().Misses;
  for (uint32_t n = 1; n <= 400; ++n)
    EXPECT_EQ(Payload(*fManager, result.get(), n), uint8_t(n * 3));
  for (uint32_t n = 1; n <= 200; ++n)
    EXPECT_EQ(Payload(*fManager, table.get(), n), uint8_t(n));
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_EQ(counters.Misses, misses);
  EXPECT_LE(counters.Resident[0] + counters.Resident[1], 256);
  EXPECT_GE(counters.Held, 400);
  // The statistics count the held images as used memory.
  platform::TStringList values;
  fManager->GetStatValues(values);
  EXPECT_EQ(values.Get(1), platform::Format(u"%.0n", {double(counters.Resident[0] + counters.Resident[1] +
                                                             counters.Held) * 4}) +
                               u" kbyte");
  // A file's blocks that go take their held images with them.
  fManager->DropFileBlocks(result.get());
  EXPECT_EQ(fManager->GetCounters().Held, 0);

  // A scratch block is held as well until a temporary storage comes; then
  // it counts again and spills, and reads back unchanged.
  TqvScratchHandle scratch = fManager->AllocScratch(0);
  uint8_t* data = fManager->GetScratchData(scratch);
  std::memset(data, 0xA5, 4096);
  fManager->ReleaseScratchData(data, scratch);
  EXPECT_EQ(fManager->GetCounters().Held, 1);
  fManager->SetTempStoreSize(16);
  EXPECT_EQ(fManager->GetCounters().Held, 0);
  fManager->SetMaxRam(0);
  fManager->TrimCache(true);
  EXPECT_EQ(fManager->GetTempStorage()->GetInUse(), 4096);
  data = fManager->GetScratchData(scratch);
  EXPECT_EQ(std::count(data, data + 4096, uint8_t(0xA5)), 4096);
  fManager->ReleaseScratchData(data, scratch);
  fManager->FreeScratch(scratch);
}

TEST_F(BufferManagerTest, OpeningAHeaderRefusesUnknownFormatsAndNewerVersions)
{
  auto writeHeader = [&](const std::string& aName, const char* aSignature, uint32_t aVersion) {
    std::vector<uint8_t> block(4096 * 4, 0);
    std::memcpy(block.data(), aSignature, 4);
    block[32] = 1;
    for (int i = 0; i < 4; ++i)
      block[size_t(36 + i)] = uint8_t(aVersion >> (8 * i));
    std::ofstream(TempDir() / aName, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    return OpenFile(aName);
  };

  TFilePtr foreign = writeHeader("foreign.qvt", "XXXX", 30400);
  std::u16string message;
  EXPECT_EQ(CodeOf<EqvFileHeaderAccessException>([&] { fManager->OpenFileHeader(foreign.get(), nullptr, false); },
                                                 &message),
            qvErrCannotOpenFile);
  EXPECT_EQ(message, u"\"" + Path("foreign.qvt") + u"\" is not a QuillDB formatted file, or its file header is corrupt");
  EXPECT_FALSE(fManager->IsCached(foreign.get(), 0));

  TFilePtr newer = writeHeader("newer.qvt", "TST!", 30401);
  EXPECT_EQ(CodeOf<EqvBaseFileException>([&] { fManager->OpenFileHeader(newer.get(), nullptr, false); }, &message),
            qvErrNewerFileVersion);
  EXPECT_EQ(message, u"Table \"" + Path("newer.qvt") +
                         u"\" was created with version 3.0401 of QuillDB, which is newer than this server's version "
                         u"(3.0400).");
  EXPECT_EQ(newer->GetHeaderAccessFactory(), nullptr);
  EXPECT_FALSE(fManager->IsCached(newer.get(), 0));

  TFilePtr current = writeHeader("current.qvt", "TST!", 30400);
  TqvPinnedBlock header = fManager->OpenFileHeader(current.get(), nullptr, false);
  EXPECT_TRUE(current->GetHeaderAccessFactory()->Is<TTestHeaderFactory>());
  EXPECT_EQ(current->GetHeaderSignature(), kTestSignature);
  EXPECT_EQ(current->GetFileVersion(), 30400);
}

// A table file that records its positioned reads.
class TRecordingFile : public TqvDualWin32File {
  QV_CLASS_META(TRecordingFile, TqvFileInfoClass)
 public:
  explicit TRecordingFile(IqvFileBlockCache* aCache) { fBufferManager = aCache; }
  void ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition) override
  {
    Reads.emplace_back(aCount, aPosition);
    TqvDualWin32File::ReadExactAt(aCount, aBuffer, aPosition);
  }
  std::vector<std::pair<int32_t, int64_t>> Reads;
};
QV_IMPLEMENT_CLASS_META(TRecordingFile, TqvDualWin32File, TqvFileInfoClass, nullptr)

TEST_F(BufferManagerTest, AHeaderIsReadAt4096BytesThenAtTheFilesBlockSize)
{
  CreateTestFile("big.qvt", 3, 2).reset();
  TFilePtr file(platform::Create<TRecordingFile>(fManager.get()));
  file->SetName(Path("big.qvt"));
  file->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
  TqvPinnedBlock header = fManager->OpenFileHeader(file.get(), nullptr, false);
  auto& reads = static_cast<TRecordingFile*>(file.get())->Reads;
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], std::make_pair(4096, int64_t(0)));
  EXPECT_EQ(reads[1], std::make_pair(16384, int64_t(0)));
  EXPECT_EQ(file->GetBlockSizeIndex(), 2);
  EXPECT_EQ(file->GetCommittedBlockCount(), 3u);
  header.Release();
  EXPECT_EQ(Payload(*fManager, file.get(), 2), 2);
  EXPECT_EQ(reads.back(), std::make_pair(16384, int64_t(2) * 16384));
}

TEST_F(BufferManagerTest, DroppingAFilesBlocksFreesEveryLookupNode)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path("memory"), fManager.get()));
  file->SetOptions(foInMemory);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  // Nodes: one per distinct top byte, one per distinct top two bytes, one
  // per distinct top three bytes.
  const uint32_t blocks[] = {1, 255, 256, 65536, 0x01020304, 0xFFFFFFFF};
  for (uint32_t n : blocks)
    EXPECT_EQ(Payload(*fManager, file.get(), n), 0);
  TqvCacheCounters counters = fManager->GetCounters();
  EXPECT_EQ(counters.Entries, 6);
  EXPECT_EQ(counters.LookupNodes, 3 + 1 + 2 + 3 + 3);

  fManager->DropFileBlocks(file.get());
  counters = fManager->GetCounters();
  EXPECT_EQ(counters.Entries, 0);
  EXPECT_EQ(counters.LookupNodes, 0);
  for (uint32_t n : blocks)
    EXPECT_FALSE(fManager->IsCached(file.get(), n));

  // A block whose first load fails leaves no entry and no node behind.
  TFilePtr raw = CreateRawFile("short.dat", 4);
  EXPECT_EQ(CodeOf([&] { fManager->GetBlock(raw.get(), nullptr, false, 70000); }), qvErrReadErr);
  EXPECT_FALSE(fManager->IsCached(raw.get(), 70000));
  EXPECT_EQ(fManager->GetCounters().LookupNodes, 0);
}

// A private in-memory table goes back to blocks it saved without a
// transaction: the saved images come back with one new LSN, the blocks past
// them go, and the file grows again from there. Whatever else needs its
// blocks (a pin, a changing transaction, a spilled image) or images whose
// header counts other blocks refuse, and nothing changes then.
TEST_F(BufferManagerTest, ResettingCommittedBlocksRefusesWhatElseNeedsThemAndChangesNothingThen)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path("result"), fManager.get()));
  file->SetOptions(foInMemory);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  auto append = [&](uint32_t aBlocks, uint8_t aPayload) {
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBlockAccess access(file.get(), 0, u"Test");
    auto header = access.GetHeaderAccess(transaction.get(), true);
    for (uint32_t n = 0; n < aBlocks; ++n)
      header->AllocateBlock(transaction.get(), 1).Data()[kPayloadOffset] = aPayload;
    header.reset();
    transaction->Commit();
  };
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    platform::TStringList passwords;
    file->InitHeaderAccess(transaction.get(), passwords, kTestSignature);
    transaction->Commit();
  }
  append(2, 7);
  const size_t size = size_t(file->GetBlockSize());
  ASSERT_EQ(file->GetCommittedBlockCount(), 3u);
  std::vector<uint8_t> saved(3 * size);
  for (uint32_t n = 0; n < 3; ++n)
    std::memcpy(saved.data() + n * size, fManager->GetBlock(file.get(), nullptr, false, n).Data(), size);
  auto lsnOf = [&](uint32_t aBlock) {
    const uint8_t* data = fManager->GetBlock(file.get(), nullptr, false, aBlock).Data();
    int64_t lsn = 0;
    std::memcpy(&lsn, data + 8, 8);
    return lsn;
  };
  append(3, 9);
  {
    TTransactionPtr transaction = NewTransaction(*fManager);
    SetPayload(file.get(), 1, transaction.get(), 42);
    transaction->Commit();
  }
  ASSERT_EQ(file->GetCommittedBlockCount(), 6u);

  const struct {
    const char* Case;
    std::function<void(std::function<void()>)> Around;
    uint32_t Count;
  } refusals[] = {
      {"a pinned block",
       [&](auto aReset) {
         TqvPinnedBlock pin = fManager->GetBlock(file.get(), nullptr, false, 4);
         aReset();
       },
       3},
      {"a transaction changing the file",
       [&](auto aReset) {
         TTransactionPtr transaction = NewTransaction(*fManager);
         SetPayload(file.get(), 2, transaction.get(), 11);
         aReset();
         transaction->Rollback();
       },
       3},
      {"a header counting other blocks", [&](auto aReset) { aReset(); }, 2},
      {"a spilled image",
       [&](auto aReset) {
         fManager->SetTempStoreSize(16);
         fManager->SetMaxRam(0);
         fManager->TrimCache(true);
         ASSERT_GT(fManager->GetTempStorage()->GetInUse(), 0);
         aReset();
         fManager->SetMaxRam(10);
       },
       3},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Case);
    const int64_t lsn = lsnOf(1);
    bool reset = true;
    refusal.Around([&] { reset = fManager->ResetCommittedBlocks(file.get(), refusal.Count, saved.data()); });
    EXPECT_FALSE(reset);
    EXPECT_EQ(file->GetCommittedBlockCount(), 6u);
    EXPECT_EQ(Payload(*fManager, file.get(), 1), 42);
    EXPECT_EQ(Payload(*fManager, file.get(), 5), 9);
    EXPECT_EQ(lsnOf(1), lsn);
  }

  // Brought into memory again (a read of each block), the images reset.
  for (uint32_t n = 0; n < 6; ++n)
    Payload(*fManager, file.get(), n);
  const int64_t before = fManager->GetLastLSN();
  const uint64_t stamp = fManager->GetViewStamp();
  ASSERT_TRUE(fManager->ResetCommittedBlocks(file.get(), 3, saved.data()));
  EXPECT_GT(fManager->GetViewStamp(), stamp);
  EXPECT_EQ(file->GetCommittedBlockCount(), 3u);
  for (uint32_t n = 3; n < 6; ++n)
    EXPECT_FALSE(fManager->IsCached(file.get(), n)) << n;
  for (uint32_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const uint8_t* data = fManager->GetBlock(file.get(), nullptr, false, n).Data();
    EXPECT_EQ(std::memcmp(data, saved.data() + n * size, 8), 0);
    EXPECT_EQ(std::memcmp(data + 16, saved.data() + n * size + 16, size - 16), 0);
    EXPECT_EQ(lsnOf(n), before + 1);
  }
  EXPECT_EQ(Payload(*fManager, file.get(), 1), 7);
  // The file grows from its saved end again.
  append(1, 13);
  EXPECT_EQ(file->GetCommittedBlockCount(), 4u);
  EXPECT_EQ(Payload(*fManager, file.get(), 3), 13);
}

TEST_F(BufferManagerTest, ScratchHandlesOfFreedBlocksAreRefused)
{
  TqvScratchHandle first = fManager->AllocScratch(1);
  uint8_t* data = fManager->GetScratchData(first);
  std::memset(data, 0x5A, 8192);
  // The data stays while the block is in use, even under a limit of 0.
  fManager->SetMaxRam(0);
  fManager->TrimCache(true);
  EXPECT_EQ(fManager->GetScratchData(first), data);
  fManager->ReleaseScratchData(data, first);
  EXPECT_THROW(fManager->ReleaseScratchData(data + 1, first), platform::EAssertionFailed);
  fManager->ReleaseScratchData(data, first);
  fManager->FreeScratch(first);

  // The next scratch block takes the same place under a new stamp.
  TqvScratchHandle second = fManager->AllocScratch(1);
  EXPECT_EQ(uint32_t(second), uint32_t(first));
  EXPECT_NE(second, first);
  EXPECT_THROW(fManager->GetScratchData(first), platform::EAssertionFailed);
  EXPECT_THROW(fManager->FreeScratch(first), platform::EAssertionFailed);
  EXPECT_THROW(fManager->GetScratchData(TqvScratchHandle(77)), platform::EAssertionFailed);
  uint8_t* again = fManager->GetScratchData(second);
  ASSERT_NE(again, nullptr);
  // A block in use is not freed.
  EXPECT_THROW(fManager->FreeScratch(second), platform::EAssertionFailed);
  fManager->ReleaseScratchData(again, second);
  fManager->FreeScratch(second);
}

// Scratch blocks are freed by destructors (a bulk builder's key containers
// while an exception unwinds): freeing them raises nothing when no memory
// is left.
TEST_F(BufferManagerTest, FreeingScratchBlocksAllocatesNothing)
{
  std::vector<TqvScratchHandle> handles;
  for (int i = 0; i < 40; ++i)
    handles.push_back(fManager->AllocScratch(0));
  FailAllocations(1, true);
  EXPECT_NO_THROW({
    for (TqvScratchHandle handle : handles)
      fManager->FreeScratch(handle);
  });
  StopFailingAllocations();
}

TEST_F(BufferManagerTest, ScratchAreasOf4MiBSpillWhileUnusedAndComeBackWhole)
{
  constexpr size_t kArea = 4194304;
  fManager->SetTempStoreSize(16);
  std::vector<TqvScratchHandle> areas;
  for (uint8_t i = 0; i < 3; ++i) {
    areas.push_back(fManager->AllocScratch(qvScratchAreaSizeIndex));
    uint8_t* data = fManager->GetScratchData(areas.back());
    for (size_t at = 0; at < kArea; at += 4096)
      data[at] = uint8_t(i * 31 + at / 4096);
    data[kArea - 1] = uint8_t(0xE0 + i);
    fManager->ReleaseScratchData(data, areas.back());
  }
  // 1024 units each; without a limit every unused area goes to the
  // temporary storage, one chunk each.
  fManager->SetMaxRam(0);
  fManager->TrimCache(true);
  EXPECT_EQ(fManager->GetTempStorage()->GetInUse(), int64_t(3 * kArea));
  EXPECT_EQ(fManager->GetCounters().Resident[0] + fManager->GetCounters().Resident[1], 0);
  for (uint8_t i = 0; i < 3; ++i) {
    uint8_t* data = fManager->GetScratchData(areas[i]);
    bool same = data[kArea - 1] == uint8_t(0xE0 + i);
    for (size_t at = 0; at < kArea; at += 4096)
      same = same && data[at] == uint8_t(i * 31 + at / 4096);
    EXPECT_TRUE(same) << int(i);
    EXPECT_EQ(fManager->GetCounters().Resident[0] + fManager->GetCounters().Resident[1], 1024);
    fManager->ReleaseScratchData(data, areas[i]);
    fManager->FreeScratch(areas[i]);
  }
  EXPECT_EQ(fManager->GetTempStorage()->GetInUse(), 0);
  EXPECT_THROW(fManager->AllocScratch(qvScratchAreaSizeIndex + 1), platform::EAssertionFailed);
}

TEST_F(BufferManagerTest, StatisticsRowsCarryTheirLabels)
{
  platform::TStringList names, values, inactive;
  fManager->GetStatNames(names);
  EXPECT_EQ(Lines(names), (std::vector<std::u16string>{
                              u"Block Cache Available", u"Block Cache Used", u"Block Cache Miss", u"Block Cache Hit ",
                              u"Block Cache Eviction ", u"Transactions Commited", u"Transactions Commited Nested",
                              u"Transactions Rolledback", u"Transactions Rolledback Nested",
                              u"Transactions Deadlocked", u"Transactions Corrupted", u"Blocks Read",
                              u"Blocks Written", u"Temporary Storage in use"}));

  TFilePtr file = CreateRawFile("stats.dat", 4);
  for (uint32_t n : {1u, 2u, 3u, 1u})
    Payload(*fManager, file.get(), n);
  fManager->GetStatValues(values);
  EXPECT_EQ(Lines(values),
            (std::vector<std::u16string>{u"10,240 kbyte", u"12 kbyte", u"3", u"1", u"0", u"0", u"0", u"0", u"0", u"0",
                                         u"0", u"3", u"0", u"0 kbyte"}));
  fManager->GetInactiveStatValues(inactive);
  EXPECT_EQ(Lines(inactive), (std::vector<std::u16string>{u"0 kbyte", u"0 kbyte", u"0", u"0", u"0", u"0", u"0", u"0",
                                                          u"0", u"0", u"0", u"0", u"0", u"0 kbyte"}));
}

}  // namespace
}  // namespace qvsrBufferManager_test
}  // namespace quill::test
