/*
 * Stores variable-length segments inside the data blocks of a file and finds room for new ones
 * through a chain of heap map blocks listing data blocks and their free space. The chain is cached
 * as fMap with two indexes, by block number and by free space, and cache and map blocks must
 * change together. Allocation picks the listed block with most room or a new one, then lets the
 * block heap place the segment. BlockChanged takes in the resulting free space and adds, updates
 * or removes the map entry. It needs fCurrentTransaction, so allocating methods first create a
 * TCurrentTransaction. Map blocks left empty at the chain's end are freed in PrepareCommit.
 */
#include "engine/storage/qvseHeapEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvCachedHeapEngine, TqvBaseHeapEngine, TqvHeapEngineClass,
                              &TqvCachedHeapEngine::Create, &TqvCachedHeapEngine::AdjustDictionary)

namespace {

// Heap map block.
constexpr int32_t kHeapMapNextAt = 16;
// The count is a 16-bit number directly behind the 32-bit link at 16, so the entries start at 22.
constexpr int32_t kHeapMapCountAt = 20;
constexpr int32_t kMapEntriesAt = 22;
// Four bytes of block number followed by two bytes of free space; LoadCache, AddEntry and
// BlockChanged all rely on the free space being at offset 4.
constexpr int32_t kMapEntrySize = 6;
// Reserved as "no map block has room", so a map index must stay below it; LoadCache and AddEntry
// refuse a longer chain.
constexpr uint16_t kNoMapBlock = 0xFFFF;

// Packs a place in the map into the key kept by fByNumber: map 2, entry 5 gives 0x00020005.
// BlockChanged and RemoveEntry take it apart again with a shift by 16 and a mask of 0xFFFF, so
// both halves must fit 16 bits.
constexpr uint32_t KeyOf(size_t aMap, size_t aEntry) noexcept
{
  return uint32_t(aMap) << 16 | uint32_t(aEntry);
}

// The entry index is not checked here; it has to be below the map capacity. Entry 3 starts at 22 +
// 6 * 3 = 40.
uint8_t* EntryAt(uint8_t* aMap, size_t aEntry) noexcept
{
  return aMap + kMapEntriesAt + kMapEntrySize * aEntry;
}

// Summed in 64 bits, so that several large 32-bit part sizes cannot wrap round to a small total
// that would pass the size checks.
uint64_t TotalSize(TqvHeapParts aParts) noexcept
{
  uint64_t total = 0;
  for (const TqvHeapPart& part : aParts)
    total += part.Size;
  return total;
}

// Copies the parts one after another into a segment of aSize bytes,
// cutting the part that reaches its end; parts without data take the bytes
// of aOld at the same offsets (as far as it reaches), or keep what is there
// when aOld is empty.
void FillSegment(uint8_t* aSegment, uint32_t aSize, TqvHeapParts aParts, const std::vector<uint8_t>* aOld)
{
  uint32_t position = 0;
  for (const TqvHeapPart& part : aParts) {
    if (position >= aSize)
      break;
    // With aSize 10 and parts of 6 and 8 bytes, the second part is cut to 4. Position never
    // exceeds aSize, so the subtraction cannot wrap.
    const uint32_t count = std::min(part.Size, aSize - position);
    if (part.Data) {
      // memmove, because it stays correct when a part's data overlaps the segment being filled.
      std::memmove(aSegment + position, part.Data, count);
    } else if (aOld && position < aOld->size()) {
      std::memcpy(aSegment + position, aOld->data() + position, std::min<size_t>(count, aOld->size() - position));
    }
    position += count;
  }
}

}  // namespace

// The set is ordered by free space and then by block number, so its last item is the block with
// most room. A block not found under its old free space is simply added with the new one.
void TqvHeapBlockFreeSpaceList::Change(uint16_t aFree, uint32_t aBlock, uint16_t aNewFree)
{
  const auto found = fItems.find({aFree, aBlock});
  if (found == fItems.end()) {
    fItems.emplace(aNewFree, aBlock);
    return;
  }
  // Mostly the block with most room gives some away and stays the one
  // with most room: the item is changed in place when it keeps its place
  // among its neighbours (the order of the set holds), else moved.
  const std::pair<uint16_t, uint32_t> item{aNewFree, aBlock};
  // With (100, 7) and (300, 2) in the set, block 2 can go to 250 in place, as (100, 7) is still
  // less than (250, 2); going to 50 would break the order and needs the move below.
  if ((found == fItems.begin() || *std::prev(found) < item) &&
      (std::next(found) == fItems.end() || item < *std::next(found))) {
    const_cast<std::pair<uint16_t, uint32_t>&>(*found).first = aNewFree;
    return;
  }
  // The extracted node is relinked under its new value, so the move allocates no new item.
  auto node = fItems.extract(found);
  node.value().first = aNewFree;
  fItems.insert(std::move(node));
}

// aKey is left untouched when the block is not listed, so it may be used only after a true result.
bool TqvHeapBlockBlockNumberList::Find(uint32_t aBlock, uint32_t& aKey) const
{
  auto found = fItems.find(aBlock);
  if (found == fItems.end())
    return false;
  aKey = found->second;
  return true;
}

// The capacity is the number of whole entries that fit behind the map header. With 4096 usable
// bytes it would be (4096 - 22) / 6 = 679.
TqvCachedHeapEngine::TqvCachedHeapEngine(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                                         TqvBlockAccess* aBlockAccess)
    : TqvBaseHeapEngine(aDescriptor, aHandler, aBlockAccess),
      fMapCapacity(uint32_t(aBlockAccess->GetUsableBlockSize() - kMapEntriesAt) / kMapEntrySize)
{
}

// A transaction still registered for the release of map blocks would otherwise call PrepareCommit
// on a destroyed engine.
TqvCachedHeapEngine::~TqvCachedHeapEngine()
{
  if (fReleaseFor)
    fReleaseFor->RemoveCommitPreparer(this);
}

TqvBaseHeapEngine* TqvCachedHeapEngine::Create(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                                               TqvBlockAccess* aBlockAccess)
{
  return new TqvCachedHeapEngine(aDescriptor, aHandler, aBlockAccess);
}

// ---------------------------------------------------------------------------
// Blocks

void TqvCachedHeapEngine::RaiseBadBlockNumber(uint32_t aBlock) const
{
  throw EqvCachedHeapEngineException(qvErrBadBlockNumber,
                                     u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                     {GetBlockAccess()->GetFileName(), int64_t(aBlock)});
}

void TqvCachedHeapEngine::RaiseDamaged(uint32_t aBlock) const
{
  throw EqvCachedHeapEngineException(qvErrFileCorrupt, u"Heap block %d in file \"%s\" is damaged",
                                     {int64_t(aBlock), GetBlockAccess()->GetFileName()});
}

// A change under a transaction goes through GetHeldBlock; a read, or a change without a
// transaction, goes through GetValidBlock. Either way the block must carry the expected signature
// and its own number before the caller sees it.
TqvPinnedBlock TqvCachedHeapEngine::FetchHeapBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock,
                                                   bool aForUpdate, const char (&aSignature)[5], bool aHold)
{
  TqvBlockAccess* access = GetBlockAccess();
  TqvPinnedBlock block = aForUpdate && aTransaction
                             ? access->GetHeldBlock(aTransaction, aBlock, GetEngineId(), aHold)
                             : access->GetValidBlock(aTransaction, aBlock, aForUpdate, GetEngineId());
  if (!block)
    RaiseBadBlockNumber(aBlock);
  CheckSignature(block.Data(), aBlock, aSignature);
  return block;
}

// Bytes 4 to 7 hold the block's own number, so a block of the right kind that belongs at another
// place in the file is refused too.
void TqvCachedHeapEngine::CheckSignature(const uint8_t* aData, uint32_t aBlock, const char (&aSignature)[5]) const
{
  if (!qvHasSignature(aData, aSignature) || qvLoadUInt32(aData + 4) != aBlock)
    throw EqvCachedHeapEngineException(qvErrNotHeapBlock,
                                       u"Block just read from file is not a valid heap block [%s, block %d]",
                                       {GetBlockAccess()->GetFileName(), int64_t(aBlock)});
}

TqvPinnedBlock TqvCachedHeapEngine::FetchMapBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock,
                                                  bool aForUpdate)
{
  TqvPinnedBlock block = FetchHeapBlock(aTransaction, aBlock, aForUpdate, "QVHM", true);
  // The other methods walk or index entries up to this count, so a count beyond the capacity would
  // take them past the end of the block.
  if (qvLoadUInt16(block.Data() + kHeapMapCountAt) > fMapCapacity)
    RaiseDamaged(aBlock);
  return block;
}

// Repeated allocations often land in the same block, so the last one fetched is remembered. The
// shortcut counts only for the same transaction, LSN and block number, and only if the transaction
// still holds the image at the same address.
TqvPinnedBlock TqvCachedHeapEngine::HeldDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock)
{
  const THeldData& kept = fHeldData;
  if (aTransaction && kept.Image && kept.Transaction == aTransaction && kept.Number == aBlock &&
      kept.LSN == aTransaction->GetLSN())
    if (TqvPinnedBlock held = aTransaction->PinHeld(kept.File, aBlock); held && held.Data() == kept.Image)
      return held;
  // Forgotten before the fetch, so that an exception leaves no stale entry behind.
  fHeldData = THeldData();
  TqvPinnedBlock block = FetchHeapBlock(aTransaction, aBlock, true, "QVHD", true);
  if (aTransaction)
    fHeldData = THeldData{aTransaction, aTransaction->GetLSN(), block.File(), aBlock, block.Data()};
  return block;
}

// Returns a raw pointer. On a hit aPin stays empty and the pointer rests on the image held by the
// transaction; on a miss aPin keeps the block in place, so the caller must keep aPin alive while
// it uses the pointer. aTransaction must not be null.
uint8_t* TqvCachedHeapEngine::HeldMapData(TqvBaseTransaction* aTransaction, uint32_t aBlock, TqvPinnedBlock& aPin)
{
  const THeldMap& kept = fHeldMap;
  // An equal LSN is not enough: a change of the held epoch or the level stamp also makes the kept
  // pointer unusable, and the block is fetched again.
  if (kept.Data && kept.Transaction == aTransaction && kept.Number == aBlock && kept.LSN == aTransaction->GetLSN() &&
      kept.Epoch == aTransaction->GetHeldEpoch() && kept.LevelStamp == aTransaction->GetLevelStamp())
    return kept.Data;
  fHeldMap = THeldMap();
  aPin = FetchMapBlock(aTransaction, aBlock, true);
  uint8_t* data = aPin.Data();
  // The pointer is remembered only if the transaction itself holds this very image, because a
  // later hit returns it without a pin.
  const TqvPinnedBlock held = aTransaction->PinHeld(aPin.File(), aBlock);
  if (held && held.Data() == data)
    fHeldMap = THeldMap{aTransaction,
                        aTransaction->GetLSN(),
                        aBlock,
                        data,
                        aTransaction->GetHeldEpoch(),
                        aTransaction->GetLevelStamp()};
  return data;
}

TqvPinnedBlock TqvCachedHeapEngine::GetDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock, bool aForUpdate)
{
  return FetchHeapBlock(aTransaction, aBlock, aForUpdate, "QVHD");
}

bool TqvCachedHeapEngine::ReadDataBlocks(TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount,
                                         uint8_t* aBuffer)
{
  return GetBlockAccess()->ReadCommittedBlocks(aTransaction, aFirst, aCount, aBuffer);
}

// For images that were not obtained through FetchHeapBlock: makes the block access check and the
// heap signature check on raw bytes.
void TqvCachedHeapEngine::CheckDataBlock(const uint8_t* aData, uint32_t aBlock)
{
  GetBlockAccess()->CheckBlock(aData, aBlock, GetEngineId());
  CheckSignature(aData, aBlock, "QVHD");
}

TqvHeapSegment TqvCachedHeapEngine::GetSegment(TqvBaseTransaction* aTransaction, bool aForUpdate, uint32_t aSegment,
                                               uint32_t aBlock)
{
  TqvHeapSegment segment;
  const TAllocated& last = fAllocated;
  // Reading back the segment AllocSegment has just placed needs no search in the block.
  // BlockChanged clears fAllocated, so a reported change in any block ends the shortcut.
  if (aForUpdate && last.Data && last.Transaction == aTransaction && aTransaction && last.Block == aBlock &&
      last.Segment == aSegment && last.LSN == aTransaction->GetLSN() &&
      last.LevelStamp == aTransaction->GetLevelStamp()) {
    // As the fetch would answer: the held image, unchanged since the
    // segment was placed in it.
    if (TqvPinnedBlock held = aTransaction->PinHeld(last.File, aBlock); held && held.Data() == last.Image) {
      segment.Block = std::move(held);
      segment.Data = last.Data;
      segment.Length = last.Length;
      return segment;
    }
  }
  segment.Block = GetDataBlock(aTransaction, aBlock, aForUpdate);
  segment.Data = GetBlockHeap()->GetSegment(segment.Block.Data(), aSegment, segment.Length);
  return segment;
}

// The signature is written and the block initialized before BlockAdded is told of it. If any of
// these steps fails, the block is given back and the caller gets the first exception.
TqvPinnedBlock TqvCachedHeapEngine::NewDataBlock(TqvBaseTransaction* aTransaction)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  TqvPinnedBlock block = header->AllocateBlock(aTransaction, GetEngineId());
  try {
    uint8_t* data = block.Data();
    // Blank past byte 16 as allocated.
    qvSetSignature(data, "QVHD");
    GetBlockHeap()->InitBlock(data);
    BlockAdded(aTransaction, *header, block);
  } catch (...) {
    try {
      header->FreeBlock(aTransaction, block);
    } catch (...) {
      // The first failure is the one to report; the transaction is rolled
      // back either way.
    }
    throw;
  }
  return block;
}

void TqvCachedHeapEngine::FreeDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock)
{
  // The block is about to lose its role as a data block, so HeldDataBlock must not find it under
  // its old number.
  fHeldData = THeldData();
  TqvPinnedBlock block = GetDataBlock(aTransaction, aBlock, true);
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  BlockRemoved(aTransaction, *header, block);
  header->FreeBlock(aTransaction, block);
}

// ---------------------------------------------------------------------------
// Map cache

void TqvCachedHeapEngine::ClearCache() noexcept
{
  // Everything derived from the map goes together, including the remembered images.
  // fLastTransaction and fReleaseFor are not touched; callers that end a transaction's use of the
  // cache reset fLastTransaction themselves.
  fHeldMap = THeldMap();
  fAllocated = TAllocated();
  fHeldData = THeldData();
  fMap.clear();
  fByNumber.Clear();
  fByFree.Clear();
  fFirstWithRoom = kNoMapBlock;
  fLoaded = false;
}

// Keeps the rule that fFirstWithRoom is the lowest index of a map block with a vacant entry, or
// kNoMapBlock when all are full or there are none.
void TqvCachedHeapEngine::ComputeFirstWithRoom() noexcept
{
  fFirstWithRoom = kNoMapBlock;
  for (size_t i = 0; i < fMap.size(); ++i)
    if (fMap[i].Entries.size() < fMapCapacity) {
      fFirstWithRoom = uint16_t(i);
      return;
    }
}

void TqvCachedHeapEngine::LoadCache(TqvBaseTransaction* aTransaction)
{
  ClearCache();
  try {
    uint32_t next;
    uint32_t blockCount;
    {
      // The header access lives only in this scope and is given up before the chain is read.
      auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
      next = GetFirstMapBlock(*header);
      blockCount = header->GetBlockCount();
    }
    // A chain has fewer blocks than the file; a longer one is a loop.
    while (next != 0) {
      if (fMap.size() >= blockCount || fMap.size() >= kNoMapBlock)
        RaiseDamaged(next);
      TqvPinnedBlock block = FetchMapBlock(aTransaction, next, false);
      const uint8_t* data = block.Data();
      TMapBlock map;
      map.Number = next;
      const uint16_t count = qvLoadUInt16(data + kHeapMapCountAt);
      for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + kMapEntriesAt + kMapEntrySize * i;
        const TEntry item{qvLoadUInt32(entry), qvLoadUInt16(entry + 4)};
        // The map block being read is not in fMap yet, so fMap.size() is the index it will get.
        // Add fails when a data block is listed twice, which counts as damage just like an invalid
        // number.
        if (!GetBlockAccess()->IsValidBlockNumber(item.Block, aTransaction) ||
            !fByNumber.Add(item.Block, KeyOf(fMap.size(), i)))
          RaiseDamaged(next);
        fByFree.Add(item.Free, item.Block);
        map.Entries.push_back(item);
      }
      fMap.push_back(std::move(map));
      next = qvLoadUInt32(data + kHeapMapNextAt);
    }
  } catch (...) {
    // A half-read chain must not be taken for a complete map, so a failure leaves the cache empty
    // and not loaded.
    ClearCache();
    throw;
  }
  ComputeFirstWithRoom();
  fLoaded = true;
}

void TqvCachedHeapEngine::BeginChange(TqvBaseTransaction* aTransaction)
{
  // The cache mirrors what the transaction that changed it last sees; when
  // another one begins changing and the cache was not dropped for the first
  // (FlushHeap), it is read again.
  if (fLoaded && fLastTransaction != aTransaction)
    ClearCache();
  if (!fLoaded)
    LoadCache(aTransaction);
  fLastTransaction = aTransaction;
}

void TqvCachedHeapEngine::FlushHeap(TqvBaseTransaction* aTransaction)
{
  // A transaction that was not the last to change the cache leaves it alone, so ending it does not
  // cost another one its cache.
  if (aTransaction != fLastTransaction)
    return;
  ClearCache();
  fLastTransaction = nullptr;
}

// Returns block number and free space in chain order. Data blocks with free space below
// kListingThreshold have no entry and so do not appear.
std::vector<std::pair<uint32_t, uint16_t>> TqvCachedHeapEngine::GetListedBlocks(TqvBaseTransaction* aTransaction)
{
  if (!fLoaded)
    LoadCache(aTransaction);
  std::vector<std::pair<uint32_t, uint16_t>> blocks;
  for (const TMapBlock& map : fMap)
    for (const TEntry& entry : map.Entries)
      blocks.emplace_back(entry.Block, entry.Free);
  return blocks;
}

// Writes the entry to the map block and to the cache in step. The block must not be listed yet.
void TqvCachedHeapEngine::AddEntry(TqvBaseTransaction* aTransaction, uint32_t aBlock, uint16_t aFree)
{
  if (fFirstWithRoom == kNoMapBlock) {
    // A new map block at the end of the chain (it may take the number of
    // one freed before).
    fHeldMap = THeldMap();
    if (fMap.size() >= kNoMapBlock)
      RaiseDamaged(fMap.back().Number);
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
    TqvPinnedBlock block = header->AllocateBlock(aTransaction, GetEngineId());
    uint8_t* data = block.Data();
    // Blank past byte 16 as allocated.
    qvSetSignature(data, "QVHM");
    const uint32_t number = block.BlockNumber();
    if (fMap.empty()) {
      // The first map block is linked from the file header, a later one from its predecessor. The
      // new block's own link stays zero, which ends the chain.
      SetFirstMapBlock(*header, number);
    } else {
      TqvPinnedBlock last = FetchMapBlock(aTransaction, fMap.back().Number, true);
      qvStoreUInt32(last.Data() + kHeapMapNextAt, number);
    }
    fMap.push_back(TMapBlock{number, {}});
    fFirstWithRoom = uint16_t(fMap.size() - 1);
  }
  const size_t index = fFirstWithRoom;
  TMapBlock& map = fMap[index];
  TqvPinnedBlock block = FetchMapBlock(aTransaction, map.Number, true);
  uint8_t* data = block.Data();
  const uint16_t count = qvLoadUInt16(data + kHeapMapCountAt);
  // Checked before anything is written: the stored count must agree with the cache, or the entry
  // would land in the wrong place. Add also refuses a block number that is already listed.
  if (count != map.Entries.size() || count >= fMapCapacity || !fByNumber.Add(aBlock, KeyOf(index, count)))
    RaiseDamaged(map.Number);
  qvStoreUInt32(EntryAt(data, count), aBlock);
  qvStoreUInt16(EntryAt(data, count) + 4, aFree);
  qvStoreUInt16(data + kHeapMapCountAt, uint16_t(count + 1));
  map.Entries.push_back(TEntry{aBlock, aFree});
  fByFree.Add(aFree, aBlock);
  // The block just filled was the first with room, so the next one has to be looked for.
  if (map.Entries.size() == fMapCapacity)
    ComputeFirstWithRoom();
}

// Keeps the entries of a map block without gaps. Removing position 1 of 5 copies entry 4 to
// position 1, corrects its key, blanks position 4 and stores a count of 4. fFirstWithRoom is left
// for the caller to adjust.
void TqvCachedHeapEngine::RemoveEntry(TqvBaseTransaction* aTransaction, uint32_t aKey)
{
  const size_t index = aKey >> 16;
  const size_t position = aKey & 0xFFFF;
  TMapBlock& map = fMap[index];
  TqvPinnedBlock block = FetchMapBlock(aTransaction, map.Number, true);
  uint8_t* data = block.Data();
  // A copy, since the place in the vector is overwritten or popped below.
  const TEntry entry = map.Entries[position];
  if (qvLoadUInt16(data + kHeapMapCountAt) != map.Entries.size() || qvLoadUInt32(EntryAt(data, position)) != entry.Block)
    RaiseDamaged(map.Number);
  fByFree.Remove(entry.Free, entry.Block);
  fByNumber.Remove(entry.Block);
  // The last entry moves into the vacated place.
  const size_t last = map.Entries.size() - 1;
  if (position != last) {
    std::memcpy(EntryAt(data, position), EntryAt(data, last), kMapEntrySize);
    map.Entries[position] = map.Entries[last];
    fByNumber.SetKey(map.Entries[position].Block, KeyOf(index, position));
  }
  std::memset(EntryAt(data, last), 0, kMapEntrySize);
  qvStoreUInt16(data + kHeapMapCountAt, uint16_t(last));
  map.Entries.pop_back();
}

// Frees empty map blocks from the end of the chain only. With 4, 0 and 0 entries the last two go;
// with 4, 0 and 3 nothing does, because removing a middle block would shift the indexes held in
// the keys of fByNumber.
void TqvCachedHeapEngine::ReleaseEmptyMapBlocks(TqvBaseTransaction* aTransaction)
{
  fHeldMap = THeldMap();
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  while (!fMap.empty() && fMap.back().Entries.empty()) {
    TqvPinnedBlock block = FetchMapBlock(aTransaction, fMap.back().Number, true);
    header->FreeBlock(aTransaction, block);
    fMap.pop_back();
  }
  if (fMap.empty()) {
    SetFirstMapBlock(*header, 0);
  } else {
    // The remaining last block still points to a freed one; its link must become zero or the next
    // LoadCache would follow it.
    TqvPinnedBlock last = FetchMapBlock(aTransaction, fMap.back().Number, true);
    qvStoreUInt32(last.Data() + kHeapMapNextAt, 0);
  }
  if (fFirstWithRoom != kNoMapBlock && fFirstWithRoom >= fMap.size())
    ComputeFirstWithRoom();
}

// Registers the engine with one transaction at a time, however often its last map block becomes
// empty.
void TqvCachedHeapEngine::ReleaseBeforeCommit(TqvBaseTransaction* aTransaction)
{
  if (fReleaseFor == aTransaction)
    return;
  if (fReleaseFor)
    fReleaseFor->RemoveCommitPreparer(this);
  // Stays null until AddCommitPreparer has succeeded, so an exception there leaves no registration
  // on record that does not exist.
  fReleaseFor = nullptr;
  aTransaction->AddCommitPreparer(this);
  fReleaseFor = aTransaction;
}

void TqvCachedHeapEngine::PrepareCommit(TqvBaseTransaction* aTransaction)
{
  fReleaseFor = nullptr;
  // The cache may have been dropped (a rolled-back nested level, or the
  // transaction's end announced before the commit); the transaction's
  // blocks still show the map as it is. A cache loaded only for this is
  // dropped again, since no FlushHeap of the transaction may follow.
  const bool loaded = fLoaded && fLastTransaction == aTransaction;
  BeginChange(aTransaction);
  // Looked at again here, since entries may have been added to the block after the release was
  // requested.
  if (!fMap.empty() && fMap.back().Entries.empty())
    ReleaseEmptyMapBlocks(aTransaction);
  if (!loaded) {
    ClearCache();
    fLastTransaction = nullptr;
  }
}

void TqvCachedHeapEngine::CommitDropped(TqvBaseTransaction* aTransaction) noexcept
{
  if (fReleaseFor == aTransaction)
    fReleaseFor = nullptr;
}

// Brings the map in line with a data block whose free space or use has changed. A block in use is
// listed while its free space is at least kListingThreshold; below that its entry is removed. A
// block no longer in use loses its entry, if it has one, and is freed.
void TqvCachedHeapEngine::BlockChanged(uint8_t* aBlock, bool aInUse, uint16_t aFreePart1, uint16_t aFreePart2)
{
  fAllocated = TAllocated();
  TqvBaseTransaction* transaction = fCurrentTransaction;
  platform::Assert(transaction != nullptr);
  if (!fLoaded)
    LoadCache(transaction);
  fLastTransaction = transaction;
  const uint32_t number = qvLoadUInt32(aBlock + 4);
  // Added in 32 bits and capped to fit the map entry: 40000 + 30000 is stored as 65535.
  const uint16_t free = uint16_t(std::min<uint32_t>(uint32_t(aFreePart1) + aFreePart2, 0xFFFF));
  uint32_t key;
  if (!fByNumber.Find(number, key)) {
    if (aInUse && free >= kListingThreshold)
      AddEntry(transaction, number, free);
    else if (!aInUse)
      FreeDataBlock(transaction, number);
    return;
  }
  const size_t index = key >> 16;
  TEntry& entry = fMap[index].Entries[key & 0xFFFF];
  if (aInUse && entry.Free == free)
    return;
  if (aInUse && free >= kListingThreshold) {
    TqvPinnedBlock pin;
    // The pin must outlive the writes through item, as HeldMapData may rely on it.
    uint8_t* item = EntryAt(HeldMapData(transaction, fMap[index].Number, pin), key & 0xFFFF);
    if (qvLoadUInt32(item) != number)
      RaiseDamaged(fMap[index].Number);
    qvStoreUInt16(item + 4, free);
    // Needs the old free space to find the item, so entry.Free is set after this call.
    fByFree.Change(entry.Free, number, free);
    entry.Free = free;
    return;
  }
  RemoveEntry(transaction, key);
  if (!aInUse)
    FreeDataBlock(transaction, number);
  // The removal left a vacancy at this index, which may now be the lowest. kNoMapBlock is larger
  // than any index, so the minimum also works when all map blocks were full.
  fFirstWithRoom = std::min<uint16_t>(fFirstWithRoom, uint16_t(index));
  // An empty last map block is not freed at once; until the commit it can still take new entries.
  if (fMap[index].Entries.empty() && index + 1 == fMap.size())
    ReleaseBeforeCommit(transaction);
}

// ---------------------------------------------------------------------------
// Segments

TqvPinnedBlock TqvCachedHeapEngine::ChooseBlock(TqvBaseTransaction* aTransaction, uint32_t& aWanted,
                                                uint32_t aMinimum, bool aExact, bool& aNew)
{
  const uint32_t largest = GetLargestSegmentSize();
  aNew = false;
  if (!fByFree.Empty() && aWanted <= largest) {
    const auto [free, number] = fByFree.Last();
    if (free >= aMinimum && (free >= aWanted || !aExact)) {
      aWanted = std::min<uint32_t>(aWanted, free);
      return HeldDataBlock(aTransaction, number);
    }
  }
  if (aMinimum > largest)
    return TqvPinnedBlock();
  aWanted = std::min(aWanted, largest);
  aNew = true;
  return NewDataBlock(aTransaction);
}

uint8_t* TqvCachedHeapEngine::PlaceSegment(TqvBaseTransaction* aTransaction, uint32_t aWanted, uint32_t aMinimum,
                                           bool aExact, uint32_t aUnit, uint32_t aBase, TqvPinnedBlock& aBlock,
                                           uint32_t& aSegment, uint32_t& aSize)
{
  for (int attempt = 0;; ++attempt) {
    uint32_t wanted = aWanted;
    bool isNew = false;
    TqvPinnedBlock block = ChooseBlock(aTransaction, wanted, aMinimum, aExact, isNew);
    if (!block)
      return nullptr;
    // Rounded down to the base plus whole units: with base 8, unit 12 and 50 bytes on offer the
    // size is 8 + 12 * 3 = 44. The offer must be at least aBase, or the subtraction would wrap;
    // callers ensure this through aMinimum.
    const uint32_t size = aBase + aUnit * ((wanted - aBase) / aUnit);
    if (uint8_t* data = GetBlockHeap()->AllocSegment(block.Data(), uint16_t(size), aSegment)) {
      aBlock = std::move(block);
      aSize = size;
      return data;
    }
    // A listed block that offered less than its map entry said has told
    // the map its true free space (it was compacted); the choice is made
    // again. A new block that cannot hold the segment is damaged.
    if (isNew || attempt >= 3)
      RaiseDamaged(block.BlockNumber());
  }
}

// All or nothing: returns 0 for empty data or data larger than one segment can be. Unit 1 and base
// 0 switch off the rounding, so the size placed equals the total.
TqvRefNr TqvCachedHeapEngine::AllocSegment(TqvBaseTransaction* aTransaction, TqvHeapParts aParts)
{
  const uint64_t total = TotalSize(aParts);
  if (total == 0)
    return 0;
  if (total > GetLargestSegmentSize())
    return 0;
  TCurrentTransaction current(*this, aTransaction);
  TqvPinnedBlock block;
  uint32_t segment = 0;
  uint32_t size = 0;
  uint8_t* data = PlaceSegment(aTransaction, uint32_t(total), uint32_t(total), true, 1, 0, block, segment, size);
  if (!data)
    return 0;
  FillSegment(data, size, aParts, nullptr);
  const uint32_t number = block.BlockNumber();
  // Recorded after the placement, because a BlockChanged call during it clears fAllocated.
  if (aTransaction)
    fAllocated = TAllocated{aTransaction, aTransaction->GetLSN(), aTransaction->GetLevelStamp(), block.File(),
                            number,       segment,                block.Data(),                  data,
                            uint16_t(size)};
  return qvMakeRefNr(number, segment);
}

// Stores as much of the parts as the chosen block takes and reports the size in aAllocated; the
// caller has to store the rest. A result of 0 comes with aAllocated 0.
TqvRefNr TqvCachedHeapEngine::AllocSegmentPartial(TqvBaseTransaction* aTransaction, TqvHeapParts aParts,
                                                  bool aExact, uint32_t aUnit, uint32_t aBase,
                                                  uint32_t& aAllocated, uint32_t aMinimum)
{
  platform::Assert(aUnit > 0 && aMinimum >= aBase + aUnit);
  aAllocated = 0;
  TCurrentTransaction current(*this, aTransaction);
  const uint32_t wanted = uint32_t(std::min<uint64_t>(std::max<uint64_t>(TotalSize(aParts), aMinimum), UINT32_MAX));
  TqvPinnedBlock block;
  uint32_t segment = 0;
  uint32_t size = 0;
  uint8_t* data = PlaceSegment(aTransaction, wanted, aMinimum, aExact, aUnit, aBase, block, segment, size);
  if (!data)
    return 0;
  FillSegment(data, size, aParts, nullptr);
  aAllocated = size;
  return qvMakeRefNr(block.BlockNumber(), segment);
}

// Tries to resize in the segment's own block first and otherwise moves it, which changes the
// returned address. aBlock is written directly, so it must have been fetched for update. If no
// place is found the result is 0 and the old segment stays allocated.
TqvRefNr TqvCachedHeapEngine::ReallocSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, bool aExact,
                                             uint32_t aUnit, uint32_t aBase, uint32_t& aAllocated,
                                             uint32_t aMinimum, TqvHeapParts aParts, uint32_t aSegment)
{
  platform::Assert(aUnit > 0 && aMinimum >= aBase + aUnit);
  aAllocated = 0;
  TCurrentTransaction current(*this, aTransaction);
  TqvBaseBlockHeapEngine* blockHeap = GetBlockHeap();
  const uint32_t wanted = uint32_t(std::min<uint64_t>(std::max<uint64_t>(TotalSize(aParts), aMinimum), UINT32_MAX));
  // In place first, as far as a block holds (in whole units).
  uint32_t inPlace = std::min<uint32_t>(wanted, GetLargestSegmentSize());
  if (inPlace >= aBase + aUnit) {
    inPlace = aBase + aUnit * ((inPlace - aBase) / aUnit);
    if (uint8_t* data = blockHeap->ResizeSegment(aBlock.Data(), uint16_t(inPlace), aSegment)) {
      // No old bytes are passed: parts without data keep what the resized segment already holds at
      // their offsets.
      FillSegment(data, inPlace, aParts, nullptr);
      aAllocated = inPlace;
      return qvMakeRefNr(aBlock.BlockNumber(), aSegment);
    }
  }
  // Elsewhere: the old bytes are kept aside, since a new segment in the
  // same block may move them.
  uint16_t length = 0;
  const uint8_t* old = blockHeap->GetSegment(aBlock.Data(), aSegment, length);
  const std::vector<uint8_t> saved(old, old + length);
  TqvPinnedBlock block;
  uint32_t segment = 0;
  uint32_t size = 0;
  uint8_t* data = PlaceSegment(aTransaction, wanted, aMinimum, aExact, aUnit, aBase, block, segment, size);
  if (!data)
    return 0;
  FillSegment(data, size, aParts, &saved);
  const TqvRefNr address = qvMakeRefNr(block.BlockNumber(), segment);
  block.Release();
  // Freed only now that the new copy is complete. The segment is named by its number, so it is
  // found even if the block heap has moved its bytes meanwhile.
  blockHeap->FreeSegment(aBlock.Data(), aSegment);
  aAllocated = size;
  return address;
}

void qvseHeapEngineInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvCachedHeapEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseHeapEngineFinalize()
{
  // Takes the same ClassInfo that qvseHeapEngineInitialize registered, so the two calls belong
  // together as a pair.
  TqvBaseSubEngine::UnregisterEngine(TqvCachedHeapEngine::ClassInfo);
}

}  // namespace quill
