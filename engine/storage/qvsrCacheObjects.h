// The buffer manager's own objects, used by its source (the cache and the
// versions of blocks in transactions, qvsrBufferManager.cpp) and by
// nothing else: the image of a block (TqvCacheBlock), the objects that own
// one and take part in the replacement policy (TqvBlockObject and its
// kinds), the snapshot links and the nodes of the per-file lookup table.
//
// Memory states of an image: 0 spilled (in the temporary storage under a
// slot, or nowhere for an object without an image) and 2 mapped (in a cache
// frame). Images here live in ordinary memory that is always addressable, so
// the "allocated but not mapped" state 1 of an extended-memory provider never
// occurs; the replacement lists exist for state 2 only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/storage/engines/qvsrTempStorage.h"

namespace quill {

class TqvBaseFile;
class TqvBufferManager;
class TqvBaseTransaction;
class TqvBaseTransactionLevel;
class TqvReadOnlyBlock;
class TqvModifiedBlock;
class TqvBlockSnapShot;
class TqvBlockSnapShotLink;
class TqvFileSnapShotLink;
struct TqvSavedImage;

inline constexpr int32_t qvStateSpilled = 0;
inline constexpr int32_t qvStateMapped = 2;
// Frequency classes of the replacement lists.
inline constexpr int32_t qvRecentlyUsed = 0;
inline constexpr int32_t qvFrequentlyUsed = 1;
// The answer of TryRelease for an image that can only be spilled while the
// buffer manager has no temporary storage.
inline constexpr int32_t qvReleaseNowhere = 3;
// Saturation value of the per-state access and eviction counters.
inline constexpr uint32_t qvCounterMax = 4294967295u;

// Memory is accounted in units of 4 KB: block size index 0..4 counts 1, 2,
// 4, 8, 16 units; size index 5, the scratch areas of 4 MiB, counts 1024.
constexpr int64_t qvUnitsOf(int32_t aSizeIndex) noexcept
{
  return aSizeIndex > 4 ? 1024 : int64_t(1) << aSizeIndex;
}

// The bytes of an image of a size index.
constexpr int32_t qvImageSize(int32_t aSizeIndex) noexcept
{
  return int32_t(qvUnitsOf(aSizeIndex) * 4096);
}

// The image read for a block without content: zeros of the largest block
// size, read-only.
uint8_t* qvEmptyBlockImage();

// One block image: in a cache frame (state 2) or in a temporary-storage slot
// (state 0).
struct TqvCacheBlock {
  int32_t SizeIndex = 0;
  int32_t State = qvStateMapped;
  uint8_t* Data = nullptr;
  TqvTempStorageHandle Slot = qvNoTempStorageHandle;
  // Images freed while their block was pinned wait here (see
  // TqvReadOnlyBlock::Retired).
  TqvCacheBlock* NextRetired = nullptr;
};

// Base of everything that owns one image and takes part in the replacement
// policy.
class TqvBlockObject : public TqvObject {
  QV_CLASS(TqvBlockObject)
 public:
  explicit TqvBlockObject(TqvBufferManager* aManager) : Manager(aManager) {}

  // Checks an image read back into memory; nothing in the base.
  virtual void CheckImage(const uint8_t* aData) { (void)aData; }
  // Answers 0 nothing released, 1 released or demoted, 2 the transaction was
  // committed early (stop the run), qvReleaseNowhere nothing released
  // because the image exists nowhere else and there is no temporary storage
  // to take it.
  virtual int32_t TryRelease() = 0;
  // Whether the image can leave memory only for the temporary storage (it
  // exists nowhere else) and the replacement policy has no other use for
  // it: without a temporary storage such an image is held outside the
  // cache's limit (TqvBufferManager::Relink).
  virtual bool OnlySpillable() const noexcept { return true; }
  // The cache entry whose pins protect this object's image; nullptr when
  // the object belongs to no block (scratch blocks).
  virtual TqvReadOnlyBlock* Entry() noexcept = 0;
  // Whether the image may be released now (not pinned, not in use).
  virtual bool IsPinned() const noexcept = 0;

  // The fields a cache hit reads come first, so that they share the first
  // cache line of an entry with the entry's own (TqvReadOnlyBlock).
  //
  // The image, set through SetCache only.
  TqvCacheBlock* Cache = nullptr;
  // The image's frame while it is mapped (its Data in state 2), else
  // nullptr: a hit takes the frame from here, without a load of the image
  // record, which lies elsewhere in memory. SetCache and SyncMapped (after
  // every change of the image's state) keep it.
  uint8_t* MappedData = nullptr;
  void SetCache(TqvCacheBlock* aImage) noexcept
  {
    Cache = aImage;
    SyncMapped();
  }
  void SyncMapped() noexcept { MappedData = Cache && Cache->State == qvStateMapped ? Cache->Data : nullptr; }
  TqvBufferManager* Manager;
  // Per memory state (0..2): accesses, saturating.
  std::array<uint32_t, 3> Accesses{};
  // Used since the eviction walk last passed it: a hit sets the bit instead
  // of moving the object to the end of its resident list; the walk gives
  // such an object a second round (clears the bit, moves it to the end).
  bool Referenced = false;
  // The memory state and frequency class under which the object is
  // accounted, and the block size index of that account.
  uint8_t ListState = qvStateSpilled;
  uint8_t Class = qvRecentlyUsed;
  // Held outside the cache's limit (TqvBufferManager::Relink): the mapped
  // image is only spillable and there is no temporary storage, so the
  // object is in the held list instead of its resident list.
  bool Held = false;
  // The ghost list of state 2 holds the object (and which class's).
  bool InGhost = false;
  uint8_t GhostClass = 0;
  // Rounds of the eviction walk the object gets beyond its second chance:
  // the walk spends one on an unused object instead of releasing it. Set
  // for a block fetched as an index node (TqvBlockKind).
  uint8_t ExtraRounds = 0;
  int32_t AccountedSizeIndex = 0;
  // Neighbours in the resident list of state 2 (or the held list), or in
  // its ghost list.
  TqvBlockObject* ListPrev = nullptr;
  TqvBlockObject* ListNext = nullptr;
  // Per memory state (0..2): evictions, saturating.
  std::array<uint32_t, 3> Evictions{};
};

// The cache entry of one block of one file, holding its committed image.
class TqvReadOnlyBlock : public TqvBlockObject {
  QV_CLASS(TqvReadOnlyBlock)
 public:
  TqvReadOnlyBlock(TqvBufferManager* aManager, TqvBaseFile* aFile, uint32_t aNumber, bool aNew)
      : TqvBlockObject(aManager), New(aNew), Number(aNumber), File(aFile)
  {
  }

  void CheckImage(const uint8_t* aData) override;
  int32_t TryRelease() override;
  // A committed image of an in-memory file; the file holds any other.
  bool OnlySpillable() const noexcept override;
  TqvReadOnlyBlock* Entry() noexcept override { return this; }
  bool IsPinned() const noexcept override { return Pins.load(std::memory_order_acquire) > 0; }
  // Reads the committed image from the file into a new frame.
  void Load();
  // Kept for a changing transaction, versions or snapshot images.
  bool IsNeeded() const noexcept { return Transaction != nullptr || Newest != nullptr || NewestSnapshot != nullptr; }

  // Pins: one per handed-out TqvPinnedBlock, one while a write is pending.
  // With the flags below they follow the base's fields a hit reads: entries
  // are aligned to pairs of cache lines (qvEntryAlignment), so that a hit
  // reads the two lines of one pair.
  std::atomic<int32_t> Pins{0};
  // No image on disk: appended, freed, or of an in-memory file never
  // written.
  bool New;
  // Images replaced or freed while the block was pinned wait in Retired.
  std::atomic<bool> HasRetired{false};
  std::atomic<bool> WritePending{false};
  // New as it was before the running commit (restored when the commit's
  // preparation of the files fails).
  bool NewBeforeCommit = false;
  const uint32_t Number;
  TqvBaseFile* File;
  // The changing transaction, and the newest version (the chain runs down
  // the levels): next to each other and to the pins, so that a hit on a
  // block the transaction changed reads the same two lines as any hit.
  TqvBaseTransaction* Transaction = nullptr;
  TqvModifiedBlock* Newest = nullptr;
  // The newest version's frame as the last hit on it found it, only
  // prefetched (it may be stale): its first line is on its way while the
  // version is read.
  uint8_t* NewestFrame = nullptr;
  // LSN of the committed image (bytes 8 to 15).
  int64_t LSN = 0;
  TqvReadOnlyBlock* FilePrev = nullptr;
  TqvReadOnlyBlock* FileNext = nullptr;
  TqvReadOnlyBlock* AllPrev = nullptr;
  TqvReadOnlyBlock* AllNext = nullptr;
  // The neighbours in the changing transaction's changed-block list.
  TqvReadOnlyBlock* TransPrev = nullptr;
  TqvReadOnlyBlock* TransNext = nullptr;
  // Snapshots: links by snapshot identifier, the links, the block snapshots
  // (oldest to newest) and the generation (the file's snapshot counter at
  // the last commit of the block).
  std::vector<TqvBlockSnapShotLink*> SnapshotLinkById;
  TqvBlockSnapShotLink* FirstLink = nullptr;
  TqvBlockSnapShotLink* LastLink = nullptr;
  TqvBlockSnapShot* OldestSnapshot = nullptr;
  TqvBlockSnapShot* NewestSnapshot = nullptr;
  uint32_t Generation = 0;
  // Images of this block that were replaced or freed while it was pinned:
  // a pinned address stays valid until the last pin goes, then they are
  // freed.
  TqvCacheBlock* Retired = nullptr;
};

// The alignment of cache entries (TqvBufferManager::CreateEntry): a pair of
// cache lines, which the processor fetches together, holds what a hit reads.
inline constexpr std::align_val_t qvEntryAlignment{128};

// One transaction level's version of a block. Aligned as entries are, with
// the fields a hit and PinForUpdate read first, so that they lie in the
// pair of cache lines of the base's (NoContent in the base's tail padding).
class alignas(128) TqvModifiedBlock : public TqvBlockObject {
  QV_CLASS(TqvModifiedBlock)
 public:
  TqvModifiedBlock(TqvBufferManager* aManager, TqvReadOnlyBlock* aBlock, TqvBaseTransactionLevel* aLevel)
      : TqvBlockObject(aManager), Level(aLevel), Block(aBlock)
  {
  }

  void CheckImage(const uint8_t* aData) override { Block->CheckImage(aData); }
  int32_t TryRelease() override;
  // Not for a bulk operation's file: memory pressure commits its versions
  // early, so they stay under the limit.
  bool OnlySpillable() const noexcept override;
  TqvReadOnlyBlock* Entry() noexcept override { return Block; }
  bool IsPinned() const noexcept override { return Block->IsPinned(); }

  // Freed, or new and never written: the version holds no image.
  bool NoContent = false;
  TqvBaseTransactionLevel* Level;
  // The images saved for nested levels that change this version in place
  // (newest level first); see TqvSavedImage.
  TqvSavedImage* Saved = nullptr;
  TqvReadOnlyBlock* Block;
  TqvModifiedBlock* Older = nullptr;
  TqvModifiedBlock* LevelPrev = nullptr;
  TqvModifiedBlock* LevelNext = nullptr;
};

// A nested level's first change of a block whose version belongs to a level
// below is made in that version's image itself; the image as it was then is
// saved here, for the nested level's rollback to put back. The level's
// commit hands the saved image to the level below when that level needs it
// (the version is older than it and it saved none of its own), else frees
// it. Saved images belong to no replacement list: they are never spilled,
// and a level saves at most qvMaxSavedImages of them (further blocks get a
// version of their own, as every block did before).
struct TqvSavedImage {
  TqvModifiedBlock* Version = nullptr;
  TqvBaseTransactionLevel* Level = nullptr;
  TqvCacheBlock* Image = nullptr;
  // The version's save for a level below this one, if any.
  TqvSavedImage* Older = nullptr;
  TqvSavedImage* LevelPrev = nullptr;
  TqvSavedImage* LevelNext = nullptr;
};

// A committed image as it was before a commit, kept for snapshot
// transactions.
class TqvBlockSnapShot : public TqvBlockObject {
  QV_CLASS(TqvBlockSnapShot)
 public:
  TqvBlockSnapShot(TqvBufferManager* aManager, TqvReadOnlyBlock* aBlock) : TqvBlockObject(aManager), Block(aBlock) {}

  void CheckImage(const uint8_t* aData) override { Block->CheckImage(aData); }
  int32_t TryRelease() override;
  TqvReadOnlyBlock* Entry() noexcept override { return Block; }
  bool IsPinned() const noexcept override { return Block->IsPinned(); }

  TqvReadOnlyBlock* Block;
  TqvBlockSnapShot* Prev = nullptr;
  TqvBlockSnapShot* Next = nullptr;
  int32_t RefCount = 0;
};

// A work block of a given size that belongs to no file.
class TqvScratchBlock : public TqvBlockObject {
  QV_CLASS(TqvScratchBlock)
 public:
  TqvScratchBlock(TqvBufferManager* aManager, uint32_t aTick) : TqvBlockObject(aManager), Tick(aTick) {}

  int32_t TryRelease() override;
  TqvReadOnlyBlock* Entry() noexcept override { return nullptr; }
  bool IsPinned() const noexcept override { return UseCount > 0; }

  const uint32_t Tick;
  int32_t UseCount = 0;
};

// One snapshot transaction's use of one block snapshot.
class TqvBlockSnapShotLink : public TqvObject {
  QV_CLASS(TqvBlockSnapShotLink)
 public:
  TqvBlockSnapShot* Snapshot = nullptr;
  TqvBaseTransaction* Transaction = nullptr;
  TqvReadOnlyBlock* Block = nullptr;
  TqvBlockSnapShotLink* BlockPrev = nullptr;
  TqvBlockSnapShotLink* BlockNext = nullptr;
  TqvBlockSnapShotLink* TransPrev = nullptr;
  TqvBlockSnapShotLink* TransNext = nullptr;
};

// One snapshot transaction's view of one file.
class TqvFileSnapShotLink : public TqvObject {
  QV_CLASS(TqvFileSnapShotLink)
 public:
  TqvBaseTransaction* Transaction = nullptr;
  TqvBaseFile* File = nullptr;
  // The file's snapshot counter after it was raised for this link.
  uint32_t Counter = 0;
  // The file's committed block count when the link was made.
  uint32_t CommittedCount = 0;
  TqvFileSnapShotLink* FilePrev = nullptr;
  TqvFileSnapShotLink* FileNext = nullptr;
  TqvFileSnapShotLink* TransPrev = nullptr;
  TqvFileSnapShotLink* TransNext = nullptr;
};

// A node of a file's lookup table: 256 pointers to the nodes of the next
// level (or, in a leaf, to the blocks) and the count of those in use.
struct TqvBlockLookupNode {
  TqvBlockLookupNode* Prev = nullptr;
  TqvBlockLookupNode* Next = nullptr;
  std::array<void*, 256> Items{};
  uint16_t Count = 0;
};

// Doubly linked lists threaded through their items: aFirst and aLast are
// the list's ends, Prev and Next the item's link members.
template <auto Prev, auto Next, class T>
void qvListAppend(T*& aFirst, T*& aLast, T* aItem) noexcept
{
  aItem->*Prev = aLast;
  aItem->*Next = nullptr;
  (aLast ? aLast->*Next : aFirst) = aItem;
  aLast = aItem;
}

template <auto Prev, auto Next, class T>
void qvListRemove(T*& aFirst, T*& aLast, T* aItem) noexcept
{
  (aItem->*Prev ? (aItem->*Prev)->*Next : aFirst) = aItem->*Next;
  (aItem->*Next ? (aItem->*Next)->*Prev : aLast) = aItem->*Prev;
  aItem->*Prev = nullptr;
  aItem->*Next = nullptr;
}

}  // namespace quill
