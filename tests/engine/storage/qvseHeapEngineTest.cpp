/*
 * Runs the cached heap engine against a real table file and checks its results twice: through the
 * engine's own calls, and by decoding the header section and the heap map blocks byte by byte. The
 * fixture builds dictionary, file, block access and heap in that order, and a small header handler
 * links the heap to the section that holds the first map block's number. Tests change the heap
 * inside a transaction, end it, and then pass that same transaction to FlushHeap, which drops the
 * map cache belonging to it. Reads with a null transaction see the committed state.
 */
#include "engine/storage/qvseHeapEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvseBlockHeapEngine.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseHeapEngine_test {
namespace {

// Keeps the first heap map block in a 4-byte section "Heap" and records the
// heap data blocks it is told about.
class TTestHeapHandler : public TqvHeapHeaderHandler {
  QV_CLASS_META(TTestHeapHandler, TqvHeapHeaderHandlerClass)
 public:
  // The vectors belong to the caller and must outlive the handler, which keeps only pointers to
  // them.
  TTestHeapHandler(int32_t aSection, std::vector<uint32_t>* aAdded, std::vector<uint32_t>* aRemoved)
      : TqvHeapHeaderHandler(nullptr), fSection(aSection), fAdded(aAdded), fRemoved(aRemoved)
  {
  }
  // Told about data blocks only: the first allocation of a heap also creates a map block, yet the
  // first test finds just the data block's number recorded.
  void BlockAdded(TqvBaseTransaction*, TqvBaseFileHeaderAccess&, TqvPinnedBlock& aBlock) override
  {
    fAdded->push_back(aBlock.BlockNumber());
  }
  void BlockRemoved(TqvBaseTransaction*, TqvBaseFileHeaderAccess&, TqvPinnedBlock& aBlock) override
  {
    fRemoved->push_back(aBlock.BlockNumber());
  }
  // The number lies at the section's offset within the header data; 0 means that the heap has no
  // map block.
  uint32_t GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader) override
  {
    return qvLoadUInt32(aHeader.GetHeaderData() + fSection);
  }
  void SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock) override
  {
    qvStoreUInt32(aHeader.GetHeaderData() + fSection, aBlock);
  }

 private:
  // Byte offset of the section within the header data, not a block number.
  int32_t fSection;
  std::vector<uint32_t>* fAdded;
  std::vector<uint32_t>* fRemoved;
};
QV_IMPLEMENT_CLASS_META(TTestHeapHandler, TqvHeapHeaderHandler, TqvHeapHeaderHandlerClass, nullptr)

class HeapTest : public TableFileTest {
 protected:
  void SetUp() override
  {
    // The base fixture goes first, since CreateTableFile and fManager come from it.
    TableFileTest::SetUp();
    fDict.reset(qvNewItem<TqvServerDataDict>());
    auto* record = static_cast<TqvHeapRecordDescriptor*>(
        fDict->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
    fHeapDescriptor = record->AddHeapDescriptor();
    fHeapDescriptor->AddBlockHeapDescriptor();
    fFile = CreateTableFile("heap.qv1");
    // Read after the descriptors have been added, so that the id handed to the file takes them
    // into account.
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"heap");
    TTransactionPtr transaction = NewTransaction(*fManager);
    // The section is set up in a transaction of its own that commits, so a test that rolls back
    // still finds it at fSection.
    fSection = fAccess->GetHeaderAccess(transaction.get(), true)->FindSection(u"Heap", 4, false, true);
    transaction->Commit();
    // The handler receives the addresses of two fixture members, which is sound because TearDown
    // destroys the heap before the fixture itself goes.
    fHeap = TqvBaseHeapEngine::CreateForDescriptor(
        fHeapDescriptor, fAccess.get(), std::make_unique<TTestHeapHandler>(fSection, &fAdded, &fRemoved));
  }
  // Releases in the reverse order of SetUp: the heap works on the block access, and the block
  // access on the file.
  void TearDown() override
  {
    fHeap.reset();
    fAccess.reset();
    fFile.reset();
    TableFileTest::TearDown();
  }

  // An unchecked cast: it relies on CreateForDescriptor answering a TqvCachedHeapEngine for the
  // plain descriptor made in SetUp. It gives the tests the map capacity, the listed blocks and the
  // state of the cache.
  TqvCachedHeapEngine& Heap() { return static_cast<TqvCachedHeapEngine&>(*fHeap); }

  // Stores aSize copies of aFill as a single part. The answer is 0 when the engine declines the
  // size, as it does for 4061 bytes; callers that go on to use the address pick sizes that fit.
  TqvRefNr Alloc(TqvBaseTransaction* aTransaction, uint32_t aSize, uint8_t aFill)
  {
    const std::vector<uint8_t> bytes(aSize, aFill);
    const TqvHeapPart parts[] = {{bytes.data(), aSize}};
    return fHeap->AllocSegment(aTransaction, parts);
  }

  void Free(TqvBaseTransaction* aTransaction, TqvRefNr aAddress)
  {
    // FreeSegment works on a pinned block, so the segment is fetched for update first and its pin
    // is held until the function returns.
    TqvHeapSegment segment = fHeap->GetSegment(aTransaction, true, qvRefNrSlot(aAddress), qvRefNrBlock(aAddress));
    fHeap->FreeSegment(aTransaction, segment.Block, qvRefNrSlot(aAddress));
  }

  // Copies the bytes out, because segment.Data is only good while the segment's pin is held.
  // Errors of GetSegment pass through, which the tests for deleted segments and bad addresses
  // depend on.
  std::vector<uint8_t> Bytes(TqvBaseTransaction* aTransaction, TqvRefNr aAddress)
  {
    TqvHeapSegment segment = fHeap->GetSegment(aTransaction, false, qvRefNrSlot(aAddress), qvRefNrBlock(aAddress));
    return {segment.Data, segment.Data + segment.Length};
  }

  // The owner id a block carries (0 once it is freed).
  int32_t OwnerOf(TqvBaseTransaction* aTransaction, uint32_t aBlock)
  {
    // The last argument is 0 instead of the heap's engine id, so that data blocks, map blocks and
    // freed blocks can all be read here.
    TqvPinnedBlock block = fAccess->GetBlock(aTransaction, aBlock, false, 0);
    // The owner id is stored directly behind the usable part of the block.
    return qvLoadInt32(block.Data() + fAccess->GetUsableBlockSize());
  }

  // Reads the header itself and not the engine's cache, so it shows what aTransaction sees as
  // stored.
  uint32_t FirstMapBlock(TqvBaseTransaction* aTransaction)
  {
    return qvLoadUInt32(fAccess->GetHeaderAccess(aTransaction, false)->GetHeaderData() + fSection);
  }

  // The entries (block, free bytes) of a heap map block as stored.
  std::vector<std::pair<uint32_t, uint16_t>> MapEntries(TqvBaseTransaction* aTransaction, uint32_t aBlock,
                                                        uint32_t* aNext = nullptr)
  {
    // Layout decoded below: the signature at 0, the next map block's number at 16, the entry count
    // at 20 and the entries from 22 on.
    TqvPinnedBlock block = fAccess->GetBlock(aTransaction, aBlock, false, fHeap->GetEngineId());
    EXPECT_TRUE(qvHasSignature(block.Data(), "QVHM"));
    if (aNext)
      *aNext = qvLoadUInt32(block.Data() + 16);
    std::vector<std::pair<uint32_t, uint16_t>> entries;
    // An entry takes 6 bytes, a 4-byte block number and then 2 bytes of free space. Entry 2, for
    // example, has its block number at 34 and its free bytes at 38.
    for (uint16_t i = 0; i < qvLoadUInt16(block.Data() + 20); ++i)
      entries.emplace_back(qvLoadUInt32(block.Data() + 22 + 6 * i), qvLoadUInt16(block.Data() + 26 + 6 * i));
    return entries;
  }

  TqvItemPtr<TqvServerDataDict> fDict;
  // A plain pointer to a descriptor made through fDict's record descriptor; the fixture does not
  // delete it.
  TqvBaseHeapDescriptor* fHeapDescriptor = nullptr;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  int32_t fSection = 0;
  TqvHeapEnginePtr fHeap;
  // Both lists grow over a whole test and are never cleared, so expectations name every block
  // reported so far.
  std::vector<uint32_t> fAdded;
  std::vector<uint32_t> fRemoved;
};

TEST_F(HeapTest, TheFirstSegmentMakesADataBlockAndTheFirstMapBlock)
{
  EXPECT_EQ(fHeap->GetLargestSegmentSize(), 4060);
  TTransactionPtr transaction = NewTransaction(*fManager);
  const uint8_t abc[] = {'a', 'b', 'c'};
  const uint8_t defgh[] = {'d', 'e', 'f', 'g', 'h'};
  // Two parts of 3 and 5 bytes must end up as one segment of 8 bytes, in the order given.
  const TqvHeapPart parts[] = {{abc, 3}, {defgh, 5}};
  const TqvRefNr address = fHeap->AllocSegment(transaction.get(), parts);
  const uint32_t block = qvRefNrBlock(address);
  EXPECT_EQ(qvRefNrSlot(address), 1u);
  EXPECT_EQ(fAdded, std::vector<uint32_t>{block});
  EXPECT_EQ(Bytes(transaction.get(), address), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  const uint32_t map = FirstMapBlock(transaction.get());
  ASSERT_NE(map, 0u);
  // Starts at 1 so that the 0 expected below must have come from the map block.
  uint32_t next = 1;
  // An empty block offers 4060 bytes; 8 bytes of data and 6 of bookkeeping leave 4046.
  EXPECT_EQ(MapEntries(transaction.get(), map, &next), (std::vector<std::pair<uint32_t, uint16_t>>{{block, 4046}}));
  EXPECT_EQ(next, 0u);
  // Both blocks carry the heap's owner id.
  for (uint32_t number : {block, map})
    EXPECT_EQ(OwnerOf(transaction.get(), number), fHeap->GetEngineId());

  // Nothing is stored for no bytes or for more than a segment holds.
  const uint32_t blocks = fAccess->GetHeaderAccess(transaction.get(), false)->GetBlockCount();
  EXPECT_EQ(fHeap->AllocSegment(transaction.get(), {}), 0);
  EXPECT_EQ(Alloc(transaction.get(), 4061, 1), 0);
  // An unchanged count shows that the declined requests did not take a block from the file first.
  EXPECT_EQ(fAccess->GetHeaderAccess(transaction.get(), false)->GetBlockCount(), blocks);
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
}

TEST_F(HeapTest, TheBlockWithMostRoomIsChosenAndAnEmptiedBlockIsFreed)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TqvRefNr first = Alloc(transaction.get(), 3000, 1);
  // The first block has 4060 - 3000 - 6 = 1054 bytes left, too few for another 3000, so a second
  // block is needed.
  const TqvRefNr second = Alloc(transaction.get(), 3000, 2);
  const uint32_t b1 = qvRefNrBlock(first);
  const uint32_t b2 = qvRefNrBlock(second);
  ASSERT_NE(b1, b2);
  ASSERT_GT(b2, b1);
  EXPECT_EQ(Heap().GetListedBlocks(transaction.get()),
            (std::vector<std::pair<uint32_t, uint16_t>>{{b1, 1054}, {b2, 1054}}));
  // Equal room: the higher block number wins.
  const TqvRefNr small = Alloc(transaction.get(), 10, 3);
  EXPECT_EQ(qvRefNrBlock(small), b2);
  // The small segment took 10 bytes and 4 of bookkeeping from b2, leaving 1040. With 1054 bytes b1
  // is now the roomiest.
  const TqvRefNr next = Alloc(transaction.get(), 10, 4);
  EXPECT_EQ(qvRefNrBlock(next), b1);

  // The block's last free gives it back to the file and takes it off the
  // map.
  Free(transaction.get(), second);
  // b2 still holds the small segment, so freeing the large one must not release the block.
  EXPECT_TRUE(fRemoved.empty());
  Free(transaction.get(), small);
  EXPECT_EQ(fRemoved, std::vector<uint32_t>{b2});
  // b1 went from 1054 to 1040 when it took the 10-byte segment, and b2 has no entry any more.
  EXPECT_EQ(Heap().GetListedBlocks(transaction.get()), (std::vector<std::pair<uint32_t, uint16_t>>{{b1, 1040}}));
  EXPECT_EQ(OwnerOf(transaction.get(), b2), 0);
  // The freed block is the next one a new data block takes.
  EXPECT_EQ(qvRefNrBlock(Alloc(transaction.get(), 3500, 5)), b2);
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
}

TEST_F(HeapTest, AMapOfTwoBlocksShrinksFromItsEnd)
{
  // With entries of 6 bytes from offset 22, 678 of them end at byte 4090.
  const uint32_t capacity = Heap().GetMapCapacity();
  ASSERT_EQ(capacity, 678u);
  TTransactionPtr transaction = NewTransaction(*fManager);
  std::vector<TqvRefNr> addresses;
  // Runs once more than the capacity. Two segments of 3000 bytes cannot share a block, so this
  // makes 679 data blocks: 678 entries fill the first map block and one spills into a second.
  for (uint32_t i = 0; i <= capacity; ++i)
    addresses.push_back(Alloc(transaction.get(), 3000, uint8_t(i)));
  const uint32_t map1 = FirstMapBlock(transaction.get());
  uint32_t map2 = 0;
  auto entries = MapEntries(transaction.get(), map1, &map2);
  ASSERT_EQ(entries.size(), capacity);
  ASSERT_NE(map2, 0u);
  EXPECT_EQ(MapEntries(transaction.get(), map2).size(), 1u);

  // Emptying the last map block frees it when the transaction commits and
  // ends the chain at the first.
  Free(transaction.get(), addresses.back());
  // Inside the transaction the second map block is empty but still there; only the commit takes it
  // out of the chain.
  EXPECT_TRUE(MapEntries(transaction.get(), map2).empty());
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  uint32_t next = 1;
  EXPECT_EQ(MapEntries(nullptr, map1, &next).size(), capacity);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(OwnerOf(nullptr, map2), 0);

  // A removed entry takes the map's last entry in its place.
  transaction = NewTransaction(*fManager);
  // Segment 5 is alone in its block, so freeing it removes the block's entry. Entry 677, the last,
  // moves to index 5 and 677 entries remain.
  Free(transaction.get(), addresses[5]);
  auto after = MapEntries(transaction.get(), map1);
  ASSERT_EQ(after.size(), capacity - 1);
  EXPECT_EQ(after[5], entries.back());
  // Blocks with under 40 free bytes are not listed.
  const TqvRefNr fill = Alloc(transaction.get(), 1040, 0xEE);
  const auto listed = Heap().GetListedBlocks(transaction.get());
  EXPECT_EQ(listed.size(), capacity - 2);
  for (const auto& [block, free] : listed)
    EXPECT_NE(block, qvRefNrBlock(fill));
  transaction->Rollback();
  fHeap->FlushHeap(transaction.get());
}

TEST_F(HeapTest, AMapBlockEmptiedBetweenChangesIsFreedOnlyByTheCommit)
{
  // Data blocks filled one after another: each is listed while it has room.
  TTransactionPtr transaction = NewTransaction(*fManager);
  Alloc(transaction.get(), 3000, 1);
  const uint32_t map = FirstMapBlock(transaction.get());
  ASSERT_NE(map, 0u);
  // Leaves 10 bytes in the only data block, which empties the map while its map block stays in
  // place.
  Alloc(transaction.get(), 1040, 2);
  EXPECT_TRUE(MapEntries(transaction.get(), map).empty());
  // Needs a new data block, whose entry must go into the emptied map block and not into a new one.
  const TqvRefNr second = Alloc(transaction.get(), 3000, 3);
  EXPECT_EQ(FirstMapBlock(transaction.get()), map);
  EXPECT_EQ(MapEntries(transaction.get(), map),
            (std::vector<std::pair<uint32_t, uint16_t>>{{qvRefNrBlock(second), 1054}}));
  // Fills the second data block as well, so the map is empty when the transaction commits.
  Alloc(transaction.get(), 1040, 4);
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(FirstMapBlock(nullptr), 0u);
  EXPECT_EQ(OwnerOf(nullptr, map), 0);

  // A rolled-back nested level drops the cache; the commit still frees the
  // map block the outer level emptied.
  transaction = NewTransaction(*fManager);
  Alloc(transaction.get(), 3000, 5);
  const uint32_t outer = FirstMapBlock(transaction.get());
  Alloc(transaction.get(), 1040, 6);
  transaction->StartLevel();
  // Puts an entry into the map block that the outer level had emptied; the rollback of the level
  // must take out just that entry.
  Alloc(transaction.get(), 3000, 7);
  transaction->Rollback();
  // A nested rollback needs the flush too, as the cache still describes the level that was undone.
  fHeap->FlushHeap(transaction.get());
  EXPECT_TRUE(MapEntries(transaction.get(), outer).empty());
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(FirstMapBlock(nullptr), 0u);
  EXPECT_EQ(OwnerOf(nullptr, outer), 0);

  // A rollback leaves the committed map as it was.
  transaction = NewTransaction(*fManager);
  const TqvRefNr kept = Alloc(transaction.get(), 3000, 8);
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  const uint32_t committed = FirstMapBlock(nullptr);
  transaction = NewTransaction(*fManager);
  // Uses up the room in the committed data block, so its entry disappears within this transaction
  // only.
  Alloc(transaction.get(), 1040, 9);
  EXPECT_TRUE(MapEntries(transaction.get(), committed).empty());
  transaction->Rollback();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(MapEntries(nullptr, committed),
            (std::vector<std::pair<uint32_t, uint16_t>>{{qvRefNrBlock(kept), 1054}}));
}

TEST_F(HeapTest, MapEntriesFollowEachChangeInTheLevelThatMakesIt)
{
  // Every allocation moves the block's entry; the image it is written to
  // must be the current level's, so that a nested rollback takes it back.
  TTransactionPtr transaction = NewTransaction(*fManager);
  // This and all later segments of the test are small enough to share one block, so the map has
  // exactly one entry to follow.
  const uint32_t block = qvRefNrBlock(Alloc(transaction.get(), 100, 1));
  const uint32_t map = FirstMapBlock(transaction.get());
  // The entry as stored must say what the block itself offers.
  const auto expectEntry = [&](TqvBaseTransaction* aTransaction) {
    TqvPinnedBlock data = fAccess->GetBlock(aTransaction, block, false, fHeap->GetEngineId());
    // The block heap works this figure out from the data block itself, which makes it an
    // independent check on the stored entry.
    const uint16_t free = fHeap->GetBlockHeap()->GetFreeSpace(data.Data());
    EXPECT_EQ(MapEntries(aTransaction, map), (std::vector<std::pair<uint32_t, uint16_t>>{{block, free}}));
    return free;
  };
  // Two allocations in a row at each level: the second one meets a map image that the same level
  // has already written to.
  Alloc(transaction.get(), 10, 2);
  Alloc(transaction.get(), 10, 3);
  const uint16_t outer = expectEntry(transaction.get());
  transaction->StartLevel();
  Alloc(transaction.get(), 10, 4);
  Alloc(transaction.get(), 10, 5);
  EXPECT_LT(expectEntry(transaction.get()), outer);
  transaction->Rollback();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(expectEntry(transaction.get()), outer);
  // Allocates after the nested rollback, when the entry has to be written to the outer level's
  // image again.
  Alloc(transaction.get(), 10, 6);
  const uint16_t last = expectEntry(transaction.get());
  EXPECT_LT(last, outer);
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(expectEntry(nullptr), last);
}

TEST_F(HeapTest, ASegmentJustPlacedIsFetchedForUpdateAsItIsNow)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  const auto update = [&](TqvRefNr aAddress) {
    return fHeap->GetSegment(transaction.get(), true, qvRefNrSlot(aAddress), qvRefNrBlock(aAddress));
  };
  // Moved by the packing a neighbour's growth makes.
  const TqvRefNr hole = Alloc(transaction.get(), 2000, 1);
  const TqvRefNr grows = Alloc(transaction.get(), 1900, 2);
  const TqvRefNr last = Alloc(transaction.get(), 20, 3);
  ASSERT_EQ(qvRefNrBlock(hole), qvRefNrBlock(last));
  // Kept only to compare addresses. The pin ends with this statement, so the pointer must not be
  // read through.
  const uint8_t* placed = update(last).Data;
  Free(transaction.get(), hole);
  {
    // The scope ends the pin on this segment before last is fetched again.
    TqvHeapSegment segment = update(grows);
    // Growing from 1900 to 2000 bytes uses the room the freed segment left; the block is packed
    // for it, which moves last.
    ASSERT_NE(fHeap->ResizeSegment(transaction.get(), segment.Block, 2000, qvRefNrSlot(grows)), nullptr);
  }
  {
    const TqvHeapSegment segment = update(last);
    EXPECT_NE(segment.Data, placed);
    EXPECT_EQ(std::vector<uint8_t>(segment.Data, segment.Data + segment.Length), std::vector<uint8_t>(20, 3));
  }

  // Written in a nested level: its rollback takes the bytes back.
  const TqvRefNr fresh = Alloc(transaction.get(), 30, 4);
  // fresh was allocated in the outer level. The fetch below must give the nested level's own
  // image, or the write would survive the rollback.
  transaction->StartLevel();
  {
    const TqvHeapSegment segment = update(fresh);
    std::memset(segment.Data, 5, segment.Length);
  }
  transaction->Rollback();
  fHeap->FlushHeap(transaction.get());
  EXPECT_EQ(Bytes(transaction.get(), fresh), std::vector<uint8_t>(30, 4));
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
}

TEST_F(HeapTest, TheMapCacheIsDroppedWhenItsTransactionEnds)
{
  TTransactionPtr first = NewTransaction(*fManager);
  const TqvRefNr kept = Alloc(first.get(), 3000, 1);
  // The flush is held back on purpose, so that the cache is still loaded when another transaction
  // ends.
  first->Commit();
  // Another transaction's end leaves the cache.
  TTransactionPtr other = NewTransaction(*fManager);
  fHeap->FlushHeap(other.get());
  other->Commit();
  EXPECT_TRUE(Heap().IsLoaded());
  fHeap->FlushHeap(first.get());
  EXPECT_FALSE(Heap().IsLoaded());
  // The cache is gone, so this list is read anew from the committed map and serves as the
  // reference for the rollback below.
  const auto committed = Heap().GetListedBlocks(nullptr);

  TTransactionPtr second = NewTransaction(*fManager);
  Alloc(second.get(), 3000, 2);
  Alloc(second.get(), 100, 3);
  EXPECT_NE(Heap().GetListedBlocks(second.get()), committed);
  second->Rollback();
  fHeap->FlushHeap(second.get());
  EXPECT_FALSE(Heap().IsLoaded());
  // Had the cache outlived the rollback, the list would still show the block that the second
  // transaction added.
  EXPECT_EQ(Heap().GetListedBlocks(nullptr), committed);
  EXPECT_EQ(Bytes(nullptr, kept), std::vector<uint8_t>(3000, 1));
}

TEST_F(HeapTest, PartialAllocationsAndReallocations)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TqvRefNr big = Alloc(transaction.get(), 3000, 1);  // leaves 1054 bytes
  const std::vector<uint8_t> data(5000, 0x5A);
  const TqvHeapPart parts[] = {{data.data(), 2000}};
  uint32_t allocated = 0;
  // Not exact: as much as the roomiest block offers.
  TqvRefNr partial = fHeap->AllocSegmentPartial(transaction.get(), parts, false, 1, 0, allocated, 2);
  EXPECT_EQ(qvRefNrBlock(partial), qvRefNrBlock(big));
  EXPECT_EQ(allocated, 1054u);
  EXPECT_EQ(Bytes(transaction.get(), partial), std::vector<uint8_t>(1054, 0x5A));
  // Exact, in whole units: a new block.
  const TqvHeapPart entries[] = {{data.data(), 1 + 12 * 100}};
  partial = fHeap->AllocSegmentPartial(transaction.get(), entries, true, 12, 1, allocated, 13);
  EXPECT_NE(qvRefNrBlock(partial), qvRefNrBlock(big));
  EXPECT_EQ(allocated, 1201u);
  // More than a block holds: a new block, filled up to the largest size.
  const TqvHeapPart huge[] = {{data.data(), 5000}};
  // The block with the 1201 bytes still has room, but 5000 exceeds any block, so a fresh one is
  // taken and filled to 4060.
  fHeap->AllocSegmentPartial(transaction.get(), huge, false, 1, 0, allocated, 2);
  EXPECT_EQ(allocated, 4060u);

  // Growing in place keeps the address and the leading bytes.
  const std::vector<uint8_t> tail(100, 0x77);
  // A part without data stands for bytes the segment already has: 1201 are kept and 100 are
  // appended, which gives 1301.
  const TqvHeapPart grow[] = {{nullptr, 1201}, {tail.data(), 100}};
  TqvHeapSegment segment = fHeap->GetSegment(transaction.get(), true, qvRefNrSlot(partial), qvRefNrBlock(partial));
  TqvRefNr moved = fHeap->ReallocSegment(transaction.get(), segment.Block, false, 1, 0, allocated, 1201, grow,
                                         qvRefNrSlot(partial));
  // Assigning an empty segment lets go of the pin before the block is read again.
  segment = TqvHeapSegment();
  EXPECT_EQ(moved, partial);
  EXPECT_EQ(allocated, 1301u);
  std::vector<uint8_t> expected(1201, 0x5A);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(transaction.get(), moved), expected);
  // Growing beyond a full block moves the segment and frees the old one.
  const TqvHeapPart more[] = {{nullptr, 3000}, {data.data(), 500}};
  segment = fHeap->GetSegment(transaction.get(), true, qvRefNrSlot(big), qvRefNrBlock(big));
  moved = fHeap->ReallocSegment(transaction.get(), segment.Block, false, 1, 0, allocated, 3000, more,
                                qvRefNrSlot(big));
  segment = TqvHeapSegment();
  EXPECT_NE(qvRefNrBlock(moved), qvRefNrBlock(big));
  EXPECT_EQ(allocated, 3500u);
  expected.assign(3000, 1);
  expected.insert(expected.end(), 500, 0x5A);
  EXPECT_EQ(Bytes(transaction.get(), moved), expected);
  // The 1054-byte segment keeps the old block in the heap, so the old address still leads to a
  // heap block and reports a deleted segment.
  EXPECT_EQ(ErrorOf([&] { Bytes(transaction.get(), big); }), qvErrSegmentDeleted);
  transaction->Rollback();
  fHeap->FlushHeap(transaction.get());
}

TEST_F(HeapTest, BadAddressesAndDamagedMaps)
{
  TTransactionPtr transaction = NewTransaction(*fManager);
  const TqvRefNr address = Alloc(transaction.get(), 100, 1);
  // Committed and flushed first, so that the null-transaction reads below find the block and each
  // damage case starts without a cached map.
  transaction->Commit();
  fHeap->FlushHeap(transaction.get());
  const uint32_t block = qvRefNrBlock(address);
  const uint32_t map = FirstMapBlock(nullptr);
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] { Bytes(nullptr, qvMakeRefNr(0, 1)); }, &message), qvErrBadBlockNumber);
  EXPECT_NE(message.find(u"Block number is either < 0, or >= number of blocks in file ["), std::u16string::npos);
  // The map block is the last one in the file, so map + 1 is the first number past its end.
  EXPECT_EQ(ErrorOf([&] { Bytes(nullptr, qvMakeRefNr(map + 1, 1)); }), qvErrBadBlockNumber);
  // The map block exists and belongs to this heap, but it is no data block and so holds no
  // segments.
  EXPECT_EQ(ErrorOf([&] { Bytes(nullptr, qvMakeRefNr(map, 1)); }, &message), qvErrNotHeapBlock);
  EXPECT_NE(message.find(u"Block just read from file is not a valid heap block ["), std::u16string::npos);
  // The block has a single segment, in slot 1, so slot 2 does not exist.
  EXPECT_EQ(ErrorOf([&] { Bytes(nullptr, qvMakeRefNr(block, 2)); }), qvErrBadSegmentNumber);

  // One field to overwrite in the map block, Width bytes wide (2 or 4), and the error expected
  // from loading the map afterwards.
  struct TCase {
    const char* What;
    int32_t Offset;  // in the map block
    uint32_t Value;
    int Width;
    TqvErrorCode Code;
  };
  // Offset 20 is the entry count, where 679 is one above the capacity of 678; 22 is the block
  // number of entry 0; 16 is the link to the next map block, set in turn to the block itself, a
  // data block and a number past the file's end.
  const TCase cases[] = {
      {"more entries than a map block holds", 20, 679, 2, qvErrFileCorrupt},
      {"an entry beyond the file", 22, 5000, 4, qvErrFileCorrupt},
      {"a chain that loops", 16, map, 4, qvErrFileCorrupt},
      {"a chain into another kind of block", 16, block, 4, qvErrNotHeapBlock},
      {"a chain beyond the file", 16, 5000, 4, qvErrBadBlockNumber},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case has its own transaction and is rolled back, so the next one starts from the intact
    // map.
    TTransactionPtr damage = NewTransaction(*fManager);
    {
      // The inner scope ends the pin before the engine reads the same block.
      TqvPinnedBlock pinned = fAccess->GetBlock(damage.get(), map, true, fHeap->GetEngineId());
      if (c.Width == 2)
        qvStoreUInt16(pinned.Data() + c.Offset, uint16_t(c.Value));
      else
        qvStoreUInt32(pinned.Data() + c.Offset, c.Value);
    }
    // The damage is met when the allocation loads the map. It has to run in the damaging
    // transaction, the only one that sees the change.
    EXPECT_EQ(ErrorOf([&] { Alloc(damage.get(), 10, 2); }), c.Code);
    // A load that fails must not leave a partly filled cache behind for the next call.
    EXPECT_FALSE(Heap().IsLoaded());
    damage->Rollback();
    fHeap->FlushHeap(damage.get());
  }
}

}  // namespace
}  // namespace qvseHeapEngine_test
}  // namespace quill::test
