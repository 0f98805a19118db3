// The cached heap engine ("ft4jGfqqqii", the only heap engine). To find a
// heap data block with room without reading blocks it keeps a heap map on
// disk, "QVHM" blocks listing heap data blocks with their free space, and a
// copy of it in memory sorted by block number and by free space. The copy is
// loaded from disk before the first change and dropped by FlushHeap when
// the transaction that changed it last ends, so a rolled-back change never
// survives in it.
//
// Heap map block "QVHM" (owner id = the heap descriptor's id; after the
// common block header):
//   16  4  next heap map block (0: last)
//   20  2  number of entries
//   22  6  each entry: heap data block number (unsigned 32-bit), its free
//          bytes (unsigned 16-bit); capacity (usable - 22) div 6, not ordered
// The first map block's number is kept by the owner's header handler (0: no
// map yet). A heap data block is listed exactly while it holds at least one
// segment and offers at least 40 free bytes; a block that loses its last
// segment is freed to the file, and map blocks emptied at the end of the
// chain too, at the latest when the transaction commits: blocks filled one
// after another would otherwise free the last map block and allocate it
// again for every data block, so the free waits for the commit (a map block
// of the chain's end that is empty only between changes stays listed until
// then, and the next entry takes it).
// Heap data block "QVHD" (owner id = the heap descriptor's id): the owner's
// block header (the handler's block header size), then the block heap's
// area.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/storage/qvsrHeapEngineBase.h"
#include "engine/storage/qvsrTransaction.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvCachedHeapEngineException, EqvBaseHeapEngineException)

// The listed heap data blocks of the map cache, by block number: each with
// the key of its entry (map block index x 65536 + entry index).
class TqvHeapBlockBlockNumberList {
 public:
  // False when the block is listed already.
  bool Add(uint32_t aBlock, uint32_t aKey) { return fItems.emplace(aBlock, aKey).second; }
  void Remove(uint32_t aBlock) { fItems.erase(aBlock); }
  void SetKey(uint32_t aBlock, uint32_t aKey) { fItems[aBlock] = aKey; }
  // The key of a listed block.
  bool Find(uint32_t aBlock, uint32_t& aKey) const;
  size_t Count() const noexcept { return fItems.size(); }
  void Clear() noexcept { fItems.clear(); }

 private:
  std::map<uint32_t, uint32_t> fItems;
};

// The listed heap data blocks ordered by free bytes and then by block
// number: the last one offers the most room (the highest block number among
// equals).
class TqvHeapBlockFreeSpaceList {
 public:
  void Add(uint16_t aFree, uint32_t aBlock) { fItems.emplace(aFree, aBlock); }
  void Remove(uint16_t aFree, uint32_t aBlock) { fItems.erase({aFree, aBlock}); }
  // A listed block's free bytes change: its item is moved, not freed and
  // allocated again.
  void Change(uint16_t aFree, uint32_t aBlock, uint16_t aNewFree);
  bool Empty() const noexcept { return fItems.empty(); }
  // (free bytes, block number) of the last entry; the list must not be
  // empty.
  std::pair<uint16_t, uint32_t> Last() const { return *fItems.rbegin(); }
  size_t Count() const noexcept { return fItems.size(); }
  void Clear() noexcept { fItems.clear(); }

 private:
  std::set<std::pair<uint16_t, uint32_t>> fItems;
};

class TqvCachedHeapEngine : public TqvBaseHeapEngine, private IqvCommitPreparer {
  QV_CLASS_META(TqvCachedHeapEngine, TqvHeapEngineClass)
 public:
  TqvCachedHeapEngine(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                      TqvBlockAccess* aBlockAccess);
  ~TqvCachedHeapEngine() override;
  static TqvBaseHeapEngine* Create(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                                   TqvBlockAccess* aBlockAccess);

  void BlockChanged(uint8_t* aBlock, bool aInUse, uint16_t aFreePart1, uint16_t aFreePart2) override;
  // The block with the most room when it offers the parts' total, else a
  // new heap data block.
  TqvRefNr AllocSegment(TqvBaseTransaction* aTransaction, TqvHeapParts aParts) override;
  TqvRefNr AllocSegmentPartial(TqvBaseTransaction* aTransaction, TqvHeapParts aParts, bool aExact, uint32_t aUnit,
                               uint32_t aBase, uint32_t& aAllocated, uint32_t aMinimum) override;
  TqvRefNr ReallocSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, bool aExact, uint32_t aUnit,
                          uint32_t aBase, uint32_t& aAllocated, uint32_t aMinimum, TqvHeapParts aParts,
                          uint32_t aSegment) override;
  TqvHeapSegment GetSegment(TqvBaseTransaction* aTransaction, bool aForUpdate, uint32_t aSegment,
                            uint32_t aBlock) override;
  TqvPinnedBlock GetDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock, bool aForUpdate) override;
  bool ReadDataBlocks(TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount, uint8_t* aBuffer) override;
  void CheckDataBlock(const uint8_t* aData, uint32_t aBlock) override;
  void FlushHeap(TqvBaseTransaction* aTransaction) override;

  // The capacity of a map block and the least free space of a listed block.
  uint32_t GetMapCapacity() const noexcept { return fMapCapacity; }
  static constexpr uint16_t kListingThreshold = 40;
  // Whether the map cache is loaded (for tests and statistics).
  bool IsLoaded() const noexcept { return fLoaded; }
  // The listed blocks with their free space, in map order (loads the map).
  std::vector<std::pair<uint32_t, uint16_t>> GetListedBlocks(TqvBaseTransaction* aTransaction);

 protected:
  void BeginChange(TqvBaseTransaction* aTransaction) override;

 private:
  struct TEntry {
    uint32_t Block = 0;
    uint16_t Free = 0;
  };
  struct TMapBlock {
    uint32_t Number = 0;
    std::vector<TEntry> Entries;
  };

  void ClearCache() noexcept;
  void LoadCache(TqvBaseTransaction* aTransaction);
  // A heap block, checked: 15409 unless the number is a block of the file
  // for the transaction, 15416 unless it carries aSignature and its number.
  // A block for update comes from the transaction's holds when it is held
  // (TqvBlockAccess::GetHeldBlock); with aHold it is held from now on.
  TqvPinnedBlock FetchHeapBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock, bool aForUpdate,
                                const char (&aSignature)[5], bool aHold = false);
  // 15416 unless the image carries aSignature and its number.
  void CheckSignature(const uint8_t* aData, uint32_t aBlock, const char (&aSignature)[5]) const;
  // Map blocks fetched for update are held: every allocation changes one.
  // So is the data block an allocation chooses (the one with most room,
  // which takes the next small segments too).
  TqvPinnedBlock FetchMapBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock, bool aForUpdate);
  // Data block aBlock for update and held, as FetchHeapBlock answers it:
  // from the transaction's hold when it is the image fetched and checked
  // last.
  TqvPinnedBlock HeldDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock);
  // The image of map block aBlock for update: the one kept from the last
  // call while the transaction still holds it in the same level, else
  // fetched (aPin pins it then) and kept when it is held.
  uint8_t* HeldMapData(TqvBaseTransaction* aTransaction, uint32_t aBlock, TqvPinnedBlock& aPin);
  // A new heap data block, formatted and linked by the owner.
  TqvPinnedBlock NewDataBlock(TqvBaseTransaction* aTransaction);
  // Frees a heap data block that holds no segment.
  void FreeDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock);
  void AddEntry(TqvBaseTransaction* aTransaction, uint32_t aBlock, uint16_t aFree);
  void RemoveEntry(TqvBaseTransaction* aTransaction, uint32_t aKey);
  void ReleaseEmptyMapBlocks(TqvBaseTransaction* aTransaction);
  // The chain's last map block has no entry left: it is freed before the
  // transaction commits.
  void ReleaseBeforeCommit(TqvBaseTransaction* aTransaction);
  void PrepareCommit(TqvBaseTransaction* aTransaction) override;
  void CommitDropped(TqvBaseTransaction* aTransaction) noexcept override;
  void ComputeFirstWithRoom() noexcept;
  // The block for a new segment of aWanted bytes (at least aMinimum, fewer
  // than aWanted only without aExact): the listed block with most room or a
  // new one; aWanted lowered to what it offers. Empty when none qualifies.
  TqvPinnedBlock ChooseBlock(TqvBaseTransaction* aTransaction, uint32_t& aWanted, uint32_t aMinimum, bool aExact,
                             bool& aNew);
  // A new segment of aBase + aUnit x k bytes (aSize) in the chosen block
  // (aBlock, aSegment); nullptr when no block qualifies.
  uint8_t* PlaceSegment(TqvBaseTransaction* aTransaction, uint32_t aWanted, uint32_t aMinimum, bool aExact,
                        uint32_t aUnit, uint32_t aBase, TqvPinnedBlock& aBlock, uint32_t& aSegment, uint32_t& aSize);
  [[noreturn]] void RaiseBadBlockNumber(uint32_t aBlock) const;
  [[noreturn]] void RaiseDamaged(uint32_t aBlock) const;

  std::vector<TMapBlock> fMap;
  TqvHeapBlockBlockNumberList fByNumber;
  TqvHeapBlockFreeSpaceList fByFree;
  uint16_t fFirstWithRoom = 0xFFFF;
  uint32_t fMapCapacity;
  bool fLoaded = false;
  TqvBaseTransaction* fLastTransaction = nullptr;
  // The map block image HeldMapData answered last, with what shows that the
  // transaction's hold still pins it, writable in the current level.
  struct THeldMap {
    TqvBaseTransaction* Transaction = nullptr;
    int64_t LSN = 0;
    uint32_t Number = 0;
    uint8_t* Data = nullptr;
    uint64_t Epoch = 0;
    uint64_t LevelStamp = 0;
  };
  THeldMap fHeldMap;
  // The segment AllocSegment placed last, while no block of the heap has
  // changed since: a fetch of it for update (the owner writing what it
  // just allocated) takes it from the transaction's hold of its block.
  struct TAllocated {
    TqvBaseTransaction* Transaction = nullptr;
    int64_t LSN = 0;
    uint64_t LevelStamp = 0;
    const TqvBaseFile* File = nullptr;
    uint32_t Block = 0;
    uint32_t Segment = 0;
    const uint8_t* Image = nullptr;
    uint8_t* Data = nullptr;
    uint16_t Length = 0;
  };
  TAllocated fAllocated;
  // The data block HeldDataBlock fetched last.
  struct THeldData {
    TqvBaseTransaction* Transaction = nullptr;
    int64_t LSN = 0;
    const TqvBaseFile* File = nullptr;
    uint32_t Number = 0;
    const uint8_t* Image = nullptr;
  };
  THeldData fHeldData;
  // The transaction that frees emptied map blocks before its commit.
  TqvBaseTransaction* fReleaseFor = nullptr;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseHeapEngineInitialize();
void qvseHeapEngineFinalize();

}  // namespace quill
