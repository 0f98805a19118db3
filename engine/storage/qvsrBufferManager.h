// The buffer manager: one cache of block images for every open file of the
// engine, bounded by a memory limit (MaxRAM). Sub-engines get block data
// from it pinned (TqvPinnedBlock), for reading or for change inside a
// transaction (qvsrTransaction.h); it keeps the before-commit images that
// snapshot transactions still need, spills images that cannot be dropped to
// the temporary storage, writes committed blocks through the file layer's
// pending-write queue, and counts what it does for the server's statistics.
//
// Memory. Every image lives in a cache frame of its block size; frames are
// taken from populated slabs (qvsrFrameSlabs.h) and reused for other blocks
// (a read never allocates when a frame has been given back). The cache's limit is kept in 4 KB units, one
// limit per frequency class (recently and frequently used); a block that is
// pinned, waiting to be written, or changed is never dropped. Committed
// images of files on disk are dropped when the cache is over its limit;
// images that exist nowhere else (versions, snapshot images, in-memory
// files) go to the temporary storage instead, when it has room. Without a
// temporary storage such an image cannot leave memory at all: it is held
// outside the limit, so that the limit keeps bounding the images the cache
// can drop and read again, and a large result table of an in-memory file
// does not push every table block out of the cache (see Relink).
//
// Images are plain memory that is always addressable: there is no
// extended memory whose images must be mapped before use, and so no group
// read-ahead that only such memory made room for.
//
// Locking. One padlock guards the cache, the transactions' block and file
// lists and the snapshot registry; every public operation takes it, and
// callers may hold it across several (Lock, Unlock). Pins are released
// without it. An outermost commit with a flush list writes and syncs its
// journal without it: the transaction's blocks stay pinned meanwhile, so
// that nothing of them is released, spilled or committed early.
//
// Files are freed before their buffer manager: a file object that goes
// takes its cached blocks and snapshot links with it (ReleaseFile).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllSync.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrCacheLock.h"
#include "engine/storage/qvsrFrameSlabs.h"
#include "engine/storage/qvsrJournalEngineBase.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvBaseTransaction;
class TqvBaseTransactionLevel;
class TqvFlushList;
class TqvBlockObject;
class TqvModifiedBlock;
class TqvBlockSnapShot;
class TqvScratchBlock;
struct TqvSavedImage;
class TqvFileSnapShotLink;
class TqvBlockSnapShotLink;
struct TqvCacheBlock;

QV_DECLARE_EXCEPTION(EqvBufferManagerException, EqvBaseException)

// Block data handed out pinned: the block's image stays where it is until
// Release, the release handler, drops the pin and clears the data pointer.
// Release runs at most once (later calls do nothing) and runs on
// destruction when the caller did not call it. Moving hands the pin over.
class TqvPinnedBlock {
 public:
  TqvPinnedBlock() noexcept = default;
  TqvPinnedBlock(TqvPinnedBlock&& aOther) noexcept : fData(aOther.fData), fBlock(aOther.fBlock)
  {
    aOther.fData = nullptr;
    aOther.fBlock = nullptr;
  }
  TqvPinnedBlock& operator=(TqvPinnedBlock&& aOther) noexcept
  {
    if (this != &aOther) {
      Release();
      fData = aOther.fData;
      fBlock = aOther.fBlock;
      aOther.fData = nullptr;
      aOther.fBlock = nullptr;
    }
    return *this;
  }
  TqvPinnedBlock(const TqvPinnedBlock&) = delete;
  TqvPinnedBlock& operator=(const TqvPinnedBlock&) = delete;
  ~TqvPinnedBlock() { Release(); }

  // The image (one block of the file's block size); nullptr when released
  // or empty. Data of a block read without content is a shared read-only
  // image of zeros.
  uint8_t* Data() const noexcept { return fData; }
  explicit operator bool() const noexcept { return fData != nullptr; }
  // The block's number in its file.
  uint32_t BlockNumber() const noexcept;
  TqvBaseFile* File() const noexcept;
  // The view stamp of the block's buffer manager (0 when empty).
  uint64_t ViewStamp() const noexcept;
  // The block's buffer manager (nullptr when empty).
  TqvBufferManager* Manager() const noexcept;
  // Another pin of the same image (empty when this one is). This pin keeps
  // the block's entry alive meanwhile, so the padlock is not needed.
  TqvPinnedBlock Share() const noexcept;
  // Most pins released (or destroyed) are empty or moved from: only a held
  // one leaves the line.
  void Release() noexcept
  {
    if (fBlock)
      Unpin();
  }

 private:
  friend class TqvBufferManager;
  void Unpin() noexcept;
  TqvPinnedBlock(uint8_t* aData, TqvReadOnlyBlock* aBlock) noexcept : fData(aData), fBlock(aBlock) {}

  uint8_t* fData = nullptr;
  TqvReadOnlyBlock* fBlock = nullptr;
};

// Collects pinned blocks and releases them all when cleared or destroyed.
class TqvReleaseList : public TqvObject {
  QV_CLASS(TqvReleaseList)
 public:
  TqvReleaseList() = default;
  ~TqvReleaseList() override { Clear(); }

  // Takes over the pin; answers the data.
  uint8_t* Add(TqvPinnedBlock&& aBlock);
  void Clear() noexcept { fBlocks.clear(); }
  int32_t Count() const noexcept { return int32_t(fBlocks.size()); }

 private:
  std::vector<TqvPinnedBlock> fBlocks;
};

// A scratch block's handle: the low half names the block, the high half is
// the stamp it was created with, so that a handle of a freed block (whose
// place may have been reused) is refused.
using TqvScratchHandle = uint64_t;

// The size index of scratch areas of 4 MiB, beyond the block sizes (0..4);
// the temporary storage keeps such an image in one chunk.
inline constexpr int32_t qvScratchAreaSizeIndex = 5;

// What a fetched block holds, as far as the cache's replacement cares. An
// index node (bkIndexNode) is worth more than a data block: one lookup
// reads a leaf that serves many rows, then one data block that serves few.
// Index nodes get qvIndexNodeRounds extra rounds of the eviction walk
// (set again by every fetch as index node), so that data blocks streaming
// through a small cache go before the leaves that find them; any other
// fetch takes the extra rounds away. The cache's limit stays as it is.
enum class TqvBlockKind : uint8_t { bkData = 0, bkIndexNode = 1 };
inline constexpr uint8_t qvIndexNodeRounds = 8;

// Counters and sizes of the cache, for statistics and tests.
struct TqvCacheCounters {
  int64_t Misses = 0;
  int64_t Hits = 0;
  int64_t Evictions = 0;
  int64_t Commits = 0;
  int64_t NestedCommits = 0;
  int64_t Rollbacks = 0;
  int64_t NestedRollbacks = 0;
  int64_t Deadlocked = 0;
  int64_t Corrupted = 0;
  int64_t BlocksRead = 0;
  int64_t BlocksWritten = 0;
  // In 4 KB units, per frequency class (recently, frequently used).
  int64_t Limit[2] = {};
  int64_t Resident[2] = {};
  int64_t Ghost[2] = {};
  // Images held outside the limit (no temporary storage to spill them to).
  int64_t Held = 0;
  // Block entries, lookup nodes and frames kept for reuse.
  int64_t Entries = 0;
  int64_t LookupNodes = 0;
  int64_t FreeFrames = 0;
};

class TqvBufferManager : public TqvObject, public IqvFileBlockCache {
  QV_CLASS(TqvBufferManager)
 public:
  // MaxRAM 10, no temporary storage. aTempStorePath is the folder for the
  // temporary storage (empty: the current folder).
  explicit TqvBufferManager(std::u16string_view aTempStorePath);
  // Frees what is still cached; files should have dropped their blocks.
  ~TqvBufferManager() override;

  void Lock() { fPadlock.Lock(); }
  void Unlock() { fPadlock.Unlock(); }

  // The memory limit in MB: at most 1536, at most 80 % of the physical
  // memory, and the mapped share at most the address space less 1 GB
  // (between 16 and 1536 MB). Each of the two classes gets half of it.
  void SetMaxRam(int32_t aMegabytes);
  int32_t GetMaxRam() const noexcept { return fMaxRAM; }
  // A new temporary storage of aMegabytes (0: none) of the registered class
  // in the store path; a failed creation installs none and raises. Refused
  // (assertion) while the current storage holds images.
  void SetTempStoreSize(int32_t aMegabytes);
  TqvBaseTempStorage* GetTempStorage() const noexcept { return fTempStorage.get(); }
  // Bytes that may still be claimed: the smaller of the available address
  // space less 256 MB and the available physical memory less 32 MB, each
  // less the part of the cache's limit not used yet; never below 0.
  int64_t GetAvailableMemory();

  // Counts the changes of what block images a reader may see: a new
  // version of a block, a commit (at its start and at its end), a
  // rollback, a file's blocks dropped, and any image replaced or freed
  // while its block was pinned. A reader that kept a block pinned and read the stamp
  // before fetching it may use the block again while the stamp is the same.
  uint64_t GetViewStamp() const noexcept { return fViewStamp.load(std::memory_order_acquire); }

  int64_t NextLSN();
  int64_t GetLastLSN();
  void RaiseLastLSN(int64_t aValue);

  // Block 0 of aFile, pinned. The first time the file's header is needed it
  // is opened with ReadHeader (aPasswords for its encryption engine); an
  // in-memory file without block 0 gets a new one. For update, block 0
  // becomes part of aTransaction. Raises the last LSN to the header's.
  TqvPinnedBlock OpenFileHeader(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                                const platform::TStringList* aPasswords = nullptr);
  // A block of aFile, read on demand; for update it becomes part of
  // aTransaction (a version at its current level). aKind: what the block
  // holds, for the replacement (TqvBlockKind).
  TqvPinnedBlock GetBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                          uint32_t aBlockNumber, TqvBlockKind aKind = TqvBlockKind::bkData);
  // GetBlock for a block number the transaction may see (IsValidBlockNumber
  // of TqvBlockAccess), checked under the same padlock acquire; empty for
  // any other number.
  TqvPinnedBlock GetValidBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                               uint32_t aBlockNumber, TqvBlockKind aKind = TqvBlockKind::bkData);
  // The images of blocks aFirst .. aFirst + aCount - 1 of aFile as a fetch
  // for reading in aTransaction answers them, copied into aBuffer (aCount
  // blocks of the file's block size), for a reader that copies them out at
  // once. A cached image is copied (a hit); each run of blocks without an
  // image is read from the file with one read and not kept (a miss each),
  // so that no cached block is evicted for them. Answers false, having read
  // nothing, unless every block's answer is its committed image: a block
  // the transaction does not see, changes or holds a snapshot of, a block
  // without content, an in-memory or an encrypted file all refuse.
  bool ReadCommittedBlocks(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount,
                           uint8_t* aBuffer);
  // A block that has no image on disk yet, writable in aTransaction: zeros
  // but for its block number (bytes 4 to 7) and the transaction's LSN
  // (bytes 8 to 15).
  TqvPinnedBlock GetNewBlock(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, uint32_t aBlockNumber);
  // A block pinned for reading in aTransaction, pinned again for update
  // without a lookup, when the image it shows is already the one a fetch
  // for update would answer unchanged: the transaction's version at its
  // current level (or one whose image that level saved). Empty otherwise;
  // the caller then fetches for update as ever.
  TqvPinnedBlock PinForUpdate(const TqvPinnedBlock& aBlock, TqvBaseTransaction* aTransaction);
  // PinForUpdate for a read pin the caller gives up: where PinForUpdate
  // would answer, aBlock's own pin is handed over (aBlock is empty after),
  // without a second pin and its release; otherwise empty, aBlock kept.
  TqvPinnedBlock TakeForUpdate(TqvPinnedBlock& aBlock, TqvBaseTransaction* aTransaction);
  // For a cached block only: makes it part of aTransaction and answers its
  // data pinned; empty when the block is not cached.
  TqvPinnedBlock TouchBlock(TqvBaseFile* aFile, uint32_t aBlockNumber, TqvBaseTransaction* aTransaction);
  // For a cached block only: makes it part of aTransaction and marks its
  // version as freed (no content); an in-memory file gives the memory back
  // at once.
  void DiscardBlock(TqvBaseFile* aFile, uint32_t aBlockNumber, TqvBaseTransaction* aTransaction);
  // Frees every cached block of aFile (its pending writes are given up),
  // takes the file out of its transaction and frees its lookup nodes.
  void DropFileBlocks(TqvBaseFile* aFile);
  // Frees the cache entries of aFile's blocks from number aFirst on that
  // hold no image, no version and no pin (the blocks a committed discard
  // left past the end of a file that got shorter).
  void DropBlocksFrom(TqvBaseFile* aFile, uint32_t aFirst);
  // Makes aImages (aCount blocks of aFile's block size, from block 0 on)
  // the committed images of aFile's first aCount blocks, each stamped with
  // one new LSN, and frees every block from aCount on: what a transaction
  // that writes them and discards the rest commits, without the versions,
  // copies and commit of one. Only for an in-memory file that no
  // transaction changes and no snapshot has linked to, whose cached blocks
  // are all unpinned committed images in memory, the first aCount of them
  // all there; false, and nothing changed, otherwise.
  bool ResetCommittedBlocks(TqvBaseFile* aFile, uint32_t aCount, const uint8_t* aImages);

  // Scratch blocks: work space that belongs to no file, of a block size
  // (size index 0..4) or a scratch area of 4 MiB (qvScratchAreaSizeIndex).
  // They count against the cache's limit and, while no one has their data,
  // may be spilled to the temporary storage. A handle of a freed block or of
  // no block is an assertion failure. The data starts zeroed unless
  // aZeroed is false (then it holds whatever the frame held: for users that
  // write every byte they read).
  TqvScratchHandle AllocScratch(int32_t aBlockSizeIndex, bool aZeroed = true);
  uint8_t* GetScratchData(TqvScratchHandle aHandle);
  void ReleaseScratchData(const uint8_t* aData, TqvScratchHandle aHandle);
  void FreeScratch(TqvScratchHandle aHandle);

  // Releases images while the cache is over its limit. Unforced runs happen
  // at most once a second (at once again after a run that released
  // something, or after blocks queued for writing were written) and stop
  // after 150 ms.
  void TrimCache(bool aForced);

  // Transactions. CommitTransaction commits the
  // current level of aTransaction into the level below, or, at the outermost
  // level, into the committed images: the changed blocks go to the journal
  // first, then become committed and are queued for writing, each changed
  // file's block 0 carrying the transaction's LSN. The files are written by
  // aFlushList (Flush, outside the padlock) or, without one, at once. With a
  // flush list the journal of an outermost commit is written and synced
  // outside the padlock as well (unless the caller holds it).
  void CommitTransaction(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList, bool aIntermediate);
  void RollbackTransaction(TqvBaseTransaction* aTransaction);
  // Undoes one level's versions (after a deadlock).
  void RollbackTransactionLevel(TqvBaseTransactionLevel* aLevel);
  void RegisterSnapshot(TqvBaseTransaction* aTransaction);
  void UnregisterSnapshot(TqvBaseTransaction* aTransaction);
  int32_t GetSnapshotCount() const noexcept { return fSnapshotCount; }

  // Statistics: labels and values in the same order.
  virtual void GetStatNames(platform::TStringList& aNames);
  virtual void GetStatValues(platform::TStringList& aValues);
  virtual void GetInactiveStatValues(platform::TStringList& aValues);
  TqvCacheCounters GetCounters();
  // Whether a block of a file is cached (for tests and diagnostics).
  bool IsCached(TqvBaseFile* aFile, uint32_t aBlockNumber);

  // IqvFileBlockCache
  uint32_t GetBlockNumber(const TqvReadOnlyBlock* aBlock) const override;
  uint8_t* GetBlockMemory(TqvReadOnlyBlock* aBlock) override;
  const uint8_t* MapBlockForWrite(TqvReadOnlyBlock* aBlock) override;
  void SetWritePending(TqvReadOnlyBlock* aBlock, bool aPending) override;
  void DropPendingWrite(TqvReadOnlyBlock* aBlock) override;
  void CountBlocksRead(int64_t aCount) override;
  void CountBlocksWritten(int64_t aCount) override;
  void ReleaseFile(TqvBaseFile* aFile) noexcept override;

 private:
  friend class TqvPinnedBlock;
  friend class TqvReadOnlyBlock;
  friend class TqvModifiedBlock;
  friend class TqvBlockSnapShot;
  friend class TqvScratchBlock;
  friend class TqvBaseTransaction;
  friend class TqvFlushList;
  friend class TqvBlockAccess;
  friend class TqvJournalBlockImage;

  // --- Cache (qvsrBufferManager.cpp); all run under the padlock ----------
  uint8_t* AllocFrame(int32_t aSizeIndex);
  // A frame from the slabs (a scratch area from the allocator), and back.
  uint8_t* NewFrame(int32_t aSizeIndex);
  void DeleteFrame(int32_t aSizeIndex, uint8_t* aFrame) noexcept;
  void FreeFrame(int32_t aSizeIndex, uint8_t* aFrame) noexcept;
  TqvCacheBlock* NewImage(int32_t aSizeIndex, bool aZeroed);
  TqvCacheBlock* CopyImage(const TqvCacheBlock& aSource);
  // Brings a spilled image back into a frame (and relinks the object).
  void MapImage(TqvBlockObject* aObject, bool aAccess = false);
  // An access to the object's image: mapped when spilled, relinked as the
  // most recently used with the access counted.
  void AccessImage(TqvBlockObject* aObject);
  // Counts a hit on a mapped image that stays in its class; false where
  // the object has to be relinked instead.
  bool CountStayingHit(TqvBlockObject* aObject) noexcept;
  void DeleteImage(TqvCacheBlock* aImage) noexcept;
  // Frees an object's image, or keeps it until its block is unpinned.
  void DisposeImage(TqvBlockObject* aObject) noexcept;
  void DisposeImage(TqvReadOnlyBlock* aEntry, TqvCacheBlock* aImage) noexcept;
  void FreeRetired(TqvReadOnlyBlock* aEntry) noexcept;
  // Drops one pin (of a handed-out block or of a pending write).
  void Unpin(TqvReadOnlyBlock* aEntry) noexcept;
  void Relink(TqvBlockObject* aObject, bool aAccess) noexcept;
  void Unlist(TqvBlockObject* aObject) noexcept;
  int32_t Demote(TqvBlockObject* aObject);
  // Moves a mapped object of class aClass from its resident list to the
  // held list.
  void HoldOutsideLimit(TqvBlockObject* aObject, int32_t aClass) noexcept;
  // Takes an object off the held list (its list state becomes spilled).
  void Unhold(TqvBlockObject* aObject) noexcept;
  void EvictState(bool aForced);
  void TrimGhosts() noexcept;
  void TrimLocked(bool aForced);
  void AttachFile(TqvBaseFile* aFile);
  TqvReadOnlyBlock* FindEntry(TqvBaseFile* aFile, uint32_t aBlockNumber) const noexcept;
  // Whether aTransaction sees block aBlockNumber of aFile (never block 0).
  bool IsValidBlockNumber(TqvBaseFile* aFile, uint32_t aBlockNumber, TqvBaseTransaction* aTransaction) const;
  TqvPinnedBlock GetBlockLocked(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction, bool aForUpdate,
                                uint32_t aBlockNumber, TqvBlockKind aKind);
  // GetBlockLocked without a hit: creates the entry when aEntry is nullptr.
  TqvPinnedBlock GetBlockMissed(TqvReadOnlyBlock* aEntry, TqvBaseFile* aFile, TqvBaseTransaction* aTransaction,
                                bool aForUpdate, uint32_t aBlockNumber, uint8_t aRounds);
  TqvReadOnlyBlock* CreateEntry(TqvBaseFile* aFile, uint32_t aBlockNumber, bool aNew);
  void RemoveEntry(TqvReadOnlyBlock* aEntry) noexcept;
  // Destroys an entry taken out of every list; its memory is kept for the
  // next entry.
  void DeleteEntry(TqvReadOnlyBlock* aEntry) noexcept;
  // Removes an entry that holds nothing any more; answers whether it did.
  bool RemoveIfUnused(TqvReadOnlyBlock* aEntry) noexcept;
  // Loads the committed image (an access: a miss).
  void LoadEntry(TqvReadOnlyBlock* aEntry);
  // Block 0 of a file on disk, found, or created and loaded (the header is
  // opened with ReadHeader the first time).
  TqvReadOnlyBlock* HeaderEntry(TqvBaseFile* aFile, const platform::TStringList* aPasswords);
  void RemoveFromLookup(TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept;
  // Frees an object's image (kept until its block is unpinned) and takes
  // it off the replacement lists; for objects about to be deleted.
  void FreeObjectImage(TqvBlockObject* aObject) noexcept;
  TqvBlockLookupNode* NewNode(TqvBaseFile* aFile);
  void FreeNode(TqvBaseFile* aFile, TqvBlockLookupNode* aNode) noexcept;
  TqvPinnedBlock Pin(TqvReadOnlyBlock* aEntry, uint8_t* aData) noexcept;
  TqvScratchBlock* ScratchOf(TqvScratchHandle aHandle) const;
  // Gives up a pending write: the committed image is read again from the
  // file when it is next needed (or is no image for a block the file does
  // not hold).
  void RevertCommittedImage(TqvReadOnlyBlock* aEntry) noexcept;
  void FreeEntryObjects(TqvReadOnlyBlock* aEntry) noexcept;

  // --- Transactions; under the padlock ----------------------------------
  // Block data as aTransaction sees it, pinned; relinks with an access.
  TqvPinnedBlock GetBlockData(TqvReadOnlyBlock* aEntry, TqvBaseTransaction* aTransaction, bool aForWrite);
  // GetBlockData and the trim after it for a read whose image is mapped and
  // stays in its class (most fetches), inline; an empty pin, and nothing
  // changed, for every other fetch.
  TqvPinnedBlock ReadHit(TqvReadOnlyBlock* aEntry, TqvBaseTransaction* aTransaction, bool aForUpdate);
  // Whether a read pin of aEntry showing aData already shows the image a
  // fetch for update in aTransaction would answer unchanged
  // (PinForUpdate).
  bool UpdatableAsPinned(const TqvReadOnlyBlock* aEntry, const uint8_t* aData,
                         const TqvBaseTransaction* aTransaction) const noexcept;
  // Makes the block part of aTransaction: a version at its current level
  // (aNoContent: a version without image, as for a freed or new block).
  void Modify(TqvReadOnlyBlock* aEntry, TqvBaseTransaction* aTransaction, bool aNoContent = false);
  TqvModifiedBlock* NewVersion(TqvReadOnlyBlock* aEntry, TqvBaseTransactionLevel* aLevel, bool aNoContent);
  void FreeVersion(TqvModifiedBlock* aVersion) noexcept;
  // A block aTransaction holds (TqvBaseTransaction::PinHeld), made part of
  // its current level as a fetch for update would, pinned.
  TqvPinnedBlock ModifyHeld(TqvBaseTransaction* aTransaction, const TqvPinnedBlock& aHeld);
  // A nested level's first change of a version of a level below: the
  // version's image is saved for aLevel, which then changes it in place.
  void SaveImage(TqvModifiedBlock* aVersion, TqvBaseTransactionLevel* aLevel);
  void FreeSavedImage(TqvSavedImage* aSaved) noexcept;
  // Puts back the images aLevel saved (its rollback).
  void RestoreSavedImages(TqvBaseTransactionLevel* aLevel) noexcept;
  // Hands the images aLevel saved to the level below where it needs them
  // (its commit), and frees the others.
  void PassSavedImages(TqvBaseTransactionLevel* aLevel) noexcept;
  void MakeWritable(TqvModifiedBlock* aVersion);
  void JoinFile(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction);
  void LeaveFile(TqvBaseFile* aFile) noexcept;
  void LeaveTransaction(TqvReadOnlyBlock* aEntry) noexcept;
  void CommitVersion(TqvReadOnlyBlock* aEntry, bool aForce, bool aIntermediate);
  void PreserveSnapshots(TqvReadOnlyBlock* aEntry);
  // aJournalled: the outermost commit's headers were stamped and its journal
  // completed by CommitJournalled.
  void CommitBlocks(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList, bool aIntermediate,
                    bool aJournalled = false);
  // An outermost commit with a journal and a flush list: the journal is
  // written and synced outside the padlock.
  void CommitJournalled(TqvBaseTransaction* aTransaction, TqvFlushList* aFlushList);
  // A journal that failed or is no longer needed goes before any table block
  // was written; when that fails, the transaction's files wait for a
  // recovery.
  void DropFailedJournal(TqvBaseTransaction* aTransaction) noexcept;
  void StampHeaders(TqvBaseTransaction* aTransaction);
  void LinkSnapshotFiles(TqvBaseTransaction* aTransaction);
  void AddTransactionFiles(TqvFlushList* aFlushList, TqvBaseTransaction* aTransaction, bool aIntermediate);
  void UndoVersion(TqvReadOnlyBlock* aEntry, TqvBaseTransactionLevel* aLevel);
  void UndoLevel(TqvBaseTransactionLevel* aLevel);
  void RecountTransactionBlocks(TqvReadOnlyBlock* aBlock0) noexcept;
  TqvFileSnapShotLink* EnsureFileLink(TqvBaseFile* aFile, TqvBaseTransaction* aTransaction);
  void FreeFileLink(TqvFileSnapShotLink* aLink) noexcept;
  void FreeBlockLink(TqvBlockSnapShotLink* aLink) noexcept;
  void FreeTransactionLinks(TqvBaseTransaction* aTransaction) noexcept;
  void FreeFileLinks(TqvBaseFile* aFile) noexcept;
  void DropBlockSnapshots(TqvReadOnlyBlock* aEntry) noexcept;
  // The file takes no further commit, and neither does any file of its
  // folder, until the folder has been recovered.
  static void MarkForRecovery(TqvBaseFile* aFile);
  // Early commit of a bulk-operation file's transaction under memory
  // pressure (answers 2 when it committed).
  int32_t CommitEarly(TqvModifiedBlock* aVersion);
  void CountCorrupted();
  void CountDeadlocked();

  // Hands the kept journal file to a commit's journal before it begins.
  void TakeSpareJournal(TqvBaseJournalEngine& aJournal);
  // Finishes a commit's journal, keeping its file for the next commit when
  // no file is kept yet (TqvFlushList::Flush).
  void FinishJournal(TqvBaseJournalEngine& aJournal);
  // After the files of a commit with a complete journal failed to be
  // written (TqvFlushList::Flush, the files marked for recovery): when the
  // recovery will undo the commit, the cache shows from now on what the
  // recovery will show. The journal's before images are written back to
  // the files, which are synced, and the commit's blocks are read from the
  // files again. When that fails too, each file drops every cached block
  // and refuses to read (9218) until a file object opened after its
  // folder's recovery takes its place.
  void UndoFailedFlush(const std::vector<TqvBaseFile*>& aFiles, TqvBaseJournalEngine& aJournal) noexcept;
  [[noreturn]] static void RaiseReadsRefused(const TqvBaseFile* aFile);

  TqvCacheLock fPadlock;
  int32_t fMaxRAM = 0;
  // The file of a finished journal that the next journal of its folder
  // writes over (deleted with the manager); its own lock, as commits
  // finish outside the padlock.
  std::mutex fSpareMutex;
  TqvSpareJournal fSpareJournal;
  std::u16string fTempStorePath;
  std::unique_ptr<TqvBaseTempStorage> fTempStorage;
  // Every cache entry.
  TqvReadOnlyBlock* fFirstBlock = nullptr;
  TqvReadOnlyBlock* fLastBlock = nullptr;
  int64_t fEntryCount = 0;
  // The mapped images by frequency class: resident lists (least recently
  // used first) with their sizes, ghost lists (objects recently demoted)
  // with theirs, and the limits; all in 4 KB units.
  TqvBlockObject* fResidentFirst[2] = {};
  TqvBlockObject* fResidentLast[2] = {};
  int64_t fResidentSize[2] = {};
  TqvBlockObject* fGhostFirst[2] = {};
  TqvBlockObject* fGhostLast[2] = {};
  int64_t fGhostSize[2] = {};
  int64_t fLimit[2] = {};
  // The mapped objects whose images can only be spilled, while there is no
  // temporary storage, and their size in 4 KB units: they count against no
  // limit. A relink decides again where an object goes; a temporary
  // storage set later puts them all back on their resident lists.
  TqvBlockObject* fHeldFirst = nullptr;
  TqvBlockObject* fHeldLast = nullptr;
  int64_t fHeldSize = 0;
  // Set where a ghost list grows or a limit shrinks: only then can a ghost
  // list be over its limit again after TrimGhosts (which clears it).
  bool fGhostsToTrim = true;
  // The object the last hit marked used (see AccessImage); only compared.
  const TqvBlockObject* fLastHit = nullptr;
  // Accesses by the memory state the object was in (0 misses, 2 hits) and
  // its class; evictions from the mapped state.
  int64_t fHits[3][2] = {};
  int64_t fEvictions = 0;
  // Milliseconds of the monotonic clock when the last unforced eviction run
  // began; 0 lets the next one start at once.
  int64_t fLastEvictionRun = 0;
  // Calls turned away by the spacing since the clock was last read.
  int32_t fSpacedCalls = 0;
  // Set when a queued block was written (without the padlock): the images a
  // commit queued may be released now, so the next run starts at once.
  std::atomic<bool> fWritesDone{false};
  std::atomic<uint64_t> fViewStamp{1};
  int64_t fLastLSN = 0;
  int64_t fCommits = 0;
  int64_t fNestedCommits = 0;
  int64_t fRollbacks = 0;
  int64_t fNestedRollbacks = 0;
  int64_t fDeadlocked = 0;
  int64_t fCorrupted = 0;
  std::atomic<int64_t> fBlocksRead{0};
  std::atomic<int64_t> fBlocksWritten{0};
  // Snapshot registry: the count, the identifiers in use (a bit per
  // identifier, trimmed of trailing zero bytes) and their transactions.
  int32_t fSnapshotCount = 0;
  std::vector<uint8_t> fSnapshotBits;
  std::vector<TqvBaseTransaction*> fSnapshots;
  // The slabs frames come from, and the frames given back, by block size
  // index, for reuse.
  TqvFrameSlabs fFrameSlabs;
  std::vector<uint8_t*> fFreeFrames[qvScratchAreaSizeIndex + 1];
  int64_t fFreeFrameUnits = 0;
  // Lookup nodes given back for reuse, and the nodes in use.
  std::vector<TqvBlockLookupNode*> fFreeNodes;
  int64_t fNodesInUse = 0;
  // The memory of removed cache entries and image records, kept for the
  // next ones (a read after an eviction allocates nothing).
  std::vector<void*> fFreeEntries;
  std::vector<TqvCacheBlock*> fFreeImages;
  // Saved-image records given back with their images (mapped frames), for
  // the next nested level's saves: a statement's level saves the same few
  // blocks again and again.
  std::vector<TqvSavedImage*> fFreeSaved;
  // Scratch blocks by slot; free slots; the stamp of the next one.
  std::vector<TqvScratchBlock*> fScratch;
  std::vector<uint32_t> fFreeScratchSlots;
  uint32_t fScratchStamp = 0;
};

}  // namespace quill
