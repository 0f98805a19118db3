// Storage transactions: every change of a table file happens in one. A
// transaction has a stack of levels (nested transactions); each level keeps
// its own version of every block it changes, so that a level can be
// committed into the level below or rolled back alone. Other readers see the
// committed images; a snapshot transaction sees each file as it was when it
// first read it, even while others commit. The outermost commit (the buffer
// manager's CommitTransaction) journals the changed blocks, makes them the
// committed images, stamps each changed file's header with the transaction's
// LSN and hands the files to a flush list, which writes them.
//
// The server engine derives its transactions from TqvBaseTransaction
// (Commit and Rollback are its own) and its levels from
// TqvBaseTransactionLevel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllTypes.h"
#include "engine/storage/qvsrBufferManager.h"

namespace quill {

class TqvBufferManager;
class TqvBaseFile;
class TqvBaseTransaction;
class TqvBaseTransactionLevel;
class TqvBaseJournalEngine;
class TqvReadOnlyBlock;
class TqvModifiedBlock;
class TqvBlockSnapShotLink;
class TqvFileSnapShotLink;
struct TqvSavedImage;

// Work an engine puts off until the transaction's changes become the
// committed images: the buffer manager runs PrepareCommit at the start of an
// outermost commit (also an early one), while the transaction can still
// change blocks. CommitDropped tells the engine that the transaction ends
// without that commit (rolled back or freed); it must not throw.
class IqvCommitPreparer {
 public:
  virtual void PrepareCommit(TqvBaseTransaction* aTransaction) = 0;
  virtual void CommitDropped(TqvBaseTransaction* aTransaction) noexcept = 0;

 protected:
  ~IqvCommitPreparer() = default;
};

// Frees an engine object through Free().
using TqvFreeObject = platform::TFreeObject;
using TqvJournalEnginePtr = std::unique_ptr<TqvBaseJournalEngine, TqvFreeObject>;

// The most blocks of levels below that one level changes in place, with
// their images saved for its rollback; it gives every further block a
// version of its own.
inline constexpr int32_t qvMaxSavedImages = 64;

// Class record of transaction levels: the virtual constructor, which puts
// the new level on top of the transaction's levels.
struct TqvTransactionLevelClass : platform::TClass {
  TqvBaseTransactionLevel* (*Create)(TqvBaseTransaction* aTransaction);
};

class TqvBaseTransactionLevel : public TqvObject {
  QV_CLASS_META(TqvBaseTransactionLevel, TqvTransactionLevelClass)
 public:
  explicit TqvBaseTransactionLevel(TqvBaseTransaction* aTransaction);
  static TqvBaseTransactionLevel* Create(TqvBaseTransaction* aTransaction);
  // Takes the level off its transaction.
  ~TqvBaseTransactionLevel() override;
  // The level must hold no versions and no locks (assertion).
  void BeforeDestruction() override;

  TqvBaseTransaction* GetTransaction() const noexcept { return fTransaction; }
  TqvBaseTransactionLevel* GetBelow() const noexcept { return fBelow; }
  // 0 for the outermost level.
  int32_t GetNumber() const noexcept { return fNumber; }
  int32_t GetNestingCount() const noexcept { return fNestingCount; }
  int32_t GetDepth() const noexcept { return fNumber + fNestingCount; }
  bool IsCorrupted() const noexcept { return fCorrupted.load(std::memory_order_acquire); }
  bool IsDeadlocked() const noexcept { return fDeadlocked.load(std::memory_order_acquire); }
  bool GetNoNestedLevels() const noexcept { return fNoNestedLevels; }
  int32_t GetLockCount() const noexcept { return fLockCount; }
  int32_t GetVersionCount() const noexcept { return fVersionCount; }
  // Blocks of levels below that this level changed in place, keeping their
  // images as they were for its rollback.
  int32_t GetSavedImageCount() const noexcept { return fSavedCount; }

 private:
  friend class TqvBaseTransaction;
  friend class TqvBufferManager;

  TqvBaseTransaction* fTransaction;
  TqvBaseTransactionLevel* fBelow;
  int32_t fNumber;
  int32_t fNestingCount = 0;
  std::atomic<bool> fCorrupted{false};
  std::atomic<bool> fDeadlocked{false};
  bool fNoNestedLevels = false;
  int32_t fLockCount = 0;
  TqvModifiedBlock* fFirstVersion = nullptr;
  TqvModifiedBlock* fLastVersion = nullptr;
  int32_t fVersionCount = 0;
  TqvSavedImage* fFirstSaved = nullptr;
  TqvSavedImage* fLastSaved = nullptr;
  int32_t fSavedCount = 0;
};

class TqvBaseTransaction : public TqvObject {
  QV_CLASS(TqvBaseTransaction)
 public:
  // Make it with platform::Create: the snapshot is registered, the first
  // level started and the LSN taken once the object is complete.
  TqvBaseTransaction(TqvBufferManager* aBufferManager, bool aSnapshot, platform::TObject* aSession);
  ~TqvBaseTransaction() override;
  void AfterConstruction() override;
  // Rolls back levels still open, frees the snapshot links, returns the
  // snapshot identifier and frees the journal engine.
  void BeforeDestruction() override;

  virtual const TqvTransactionLevelClass& GetLevelClass() const;
  virtual void SetFailed();
  // Opens a level, or, while the current level takes no nested levels,
  // adds 1 to its nesting count. Answers the current level.
  virtual TqvBaseTransactionLevel* StartLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // False (and one nesting less) while the level's nesting count is above
  // 0; true when the level itself ends.
  bool EndNested(TqvBaseTransactionLevel* aLevel);
  void StopNesting();
  bool IsNested() const;
  // The current level holds locks and is not nested: commit and rollback
  // are refused.
  bool IsLevelInUse() const;
  void IncLockCount();
  void DecLockCount();
  // An index or BLOB change failed half-way: the transaction cannot commit.
  void MarkCorrupted();
  void MarkDeadlocked(TqvBaseTransactionLevel* aLevel);
  // 15443 when failed; for the current level 10255 when deadlocked (also
  // when corrupted), 15443 when corrupted; else 0.
  TqvErrorCode GetStatusCode() const;

  TqvBufferManager* GetBufferManager() const noexcept { return fBufferManager; }
  platform::TObject* GetSession() const noexcept { return fSession; }
  bool IsSnapshot() const noexcept { return fSnapshot; }
  int32_t GetSnapshotId() const noexcept { return fSnapshotId; }
  bool IsFailed() const noexcept { return fFailed.load(std::memory_order_acquire); }
  bool GetEarlyCommitPending() const noexcept { return fEarlyCommitPending; }
  void SetEarlyCommitPending(bool aValue) noexcept { fEarlyCommitPending = aValue; }
  int64_t GetLSN() const noexcept { return fLSN; }
  TqvBaseTransactionLevel* GetCurrentLevel() const noexcept { return fCurrent; }
  int32_t GetChangedBlockCount() const noexcept { return fBlockCount; }
  // The journal engine of the outermost commit (owned; none when the
  // folder keeps no journal).
  TqvBaseJournalEngine* GetJournalEngine() const noexcept { return fJournal.get(); }
  void SetJournalEngine(TqvJournalEnginePtr aEngine);

  // Blocks kept pinned for change between calls: the few blocks that every
  // change of a table writes (an index's header entry, the heap map) are
  // fetched once per transaction instead of once per change. A hold belongs
  // to a level: for it the held block is exactly what a fetch for update
  // would answer. A nested level's first use of a hold of a level below
  // makes the block part of the new level as that fetch would (an image
  // saved, or a version of its own, which the hold then pins instead); a
  // nested level's commit hands its holds to the level below, whose
  // versions the images now are. Every event that could give the
  // transaction another image releases the holds first: an outermost
  // commit (not an early one, which keeps pinned versions), a rollback, a
  // block of the transaction set to no content, and the file's blocks
  // being dropped. Only the transaction's own thread uses them.
  // Another pin of block aBlockNumber of aFile, writable in the current
  // level, when the transaction holds it; empty otherwise.
  TqvPinnedBlock PinHeld(const TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept;
  // Holds a block just fetched for update in this transaction (another pin
  // of it) for the current level; the oldest hold goes when all places are
  // taken.
  void Hold(const TqvPinnedBlock& aBlock) noexcept;
  // Releases every hold (the pins of callers stay).
  void ReleaseHeld() noexcept;
  // Releases the hold of one block, if any.
  void ReleaseHeld(const TqvBaseFile* aFile, uint32_t aBlockNumber) noexcept;
  int32_t GetHeldCount() const noexcept { return fHeldCount; }
  // Moves whenever a hold is let go (every release, a place reused) or
  // follows another image, so a caller that kept a held block's image
  // between calls knows that the hold still pins it while the count is the
  // one it saw. The image is writable in the current level while the level
  // stamp is the one it saw too; after a level started or ended the caller
  // asks PinHeld again, which makes the block the current level's.
  uint64_t GetHeldEpoch() const noexcept { return fHeldEpoch; }
  // Moves whenever a level starts or ends.
  uint64_t GetLevelStamp() const noexcept { return fLevelStamp; }

  // Registers work put off until the outermost commit (once per engine;
  // registering again is a no-op). Only the transaction's own thread calls.
  void AddCommitPreparer(IqvCommitPreparer* aPreparer);
  void RemoveCommitPreparer(IqvCommitPreparer* aPreparer) noexcept;
  // Runs the registered preparers (each once; the list is empty after).
  void RunCommitPreparers();
  // Tells the registered preparers that no commit follows and forgets them.
  void DropCommitPreparers() noexcept;

 private:
  friend class TqvBaseTransactionLevel;
  friend class TqvBufferManager;
  friend class TqvFlushList;

  // The holds of aLevel, which ends, become the level below's (all go with
  // the outermost level).
  void HandHeldDown(TqvBaseTransactionLevel* aLevel) noexcept;

  TqvBufferManager* fBufferManager;
  platform::TObject* fSession;
  bool fSnapshot;
  std::atomic<bool> fFailed{false};
  bool fEarlyCommitPending = false;
  int64_t fLSN = 0;
  int32_t fSnapshotId = -1;
  TqvBaseTransactionLevel* fCurrent = nullptr;
  // Changed blocks in the order of their first change.
  TqvReadOnlyBlock* fFirstBlock = nullptr;
  TqvReadOnlyBlock* fLastBlock = nullptr;
  int32_t fBlockCount = 0;
  // Changed files in the order in which they joined.
  TqvBaseFile* fFirstFile = nullptr;
  TqvBaseFile* fLastFile = nullptr;
  TqvBlockSnapShotLink* fFirstBlockLink = nullptr;
  TqvBlockSnapShotLink* fLastBlockLink = nullptr;
  TqvFileSnapShotLink* fFirstFileLink = nullptr;
  TqvFileSnapShotLink* fLastFileLink = nullptr;
  TqvJournalEnginePtr fJournal;
  // The holds (PinHeld): the pins, the level they belong to, and the next
  // place to reuse when all are taken.
  struct THeldBlock {
    TqvPinnedBlock Pin;
    const TqvBaseFile* File = nullptr;
    uint32_t Number = 0;
    TqvBaseTransactionLevel* Level = nullptr;
  };
  static constexpr int32_t kHeldBlocks = 8;
  THeldBlock fHeld[kHeldBlocks];
  int32_t fHeldCount = 0;
  int32_t fHeldNext = 0;
  // The place PinHeld found last (checked before it is used).
  int32_t fHeldLast = 0;
  uint64_t fHeldEpoch = 0;
  uint64_t fLevelStamp = 0;
  std::vector<IqvCommitPreparer*> fCommitPreparers;
};

// The files an outermost commit has to write, and the journal engine of the
// commit, which is freed (deleting the journal) once they are written.
class TqvFlushList : public TqvObject {
  QV_CLASS(TqvFlushList)
 public:
  TqvFlushList() = default;
  ~TqvFlushList() override;

  // Writes every file's pending blocks, with write-through when asked or
  // when a journal is held, then frees the journal engine. Runs outside the
  // buffer manager's padlock. When a write fails, every file of the list is
  // marked as needing recovery (it takes no further commits), and so is its
  // folder (no file object of it takes a commit until a recovery of the
  // folder succeeded), the cache is made to show what that recovery will
  // show (TqvBufferManager::UndoFailedFlush), the journal is kept on the
  // disk for the folder's recovery, and the error propagates.
  void Flush(bool aWriteThrough);

  int32_t Count() const noexcept { return int32_t(fFiles.size()); }
  TqvBaseFile* Get(int32_t aIndex) const { return fFiles.at(size_t(aIndex)); }
  TqvBaseJournalEngine* GetJournalEngine() const noexcept { return fJournal.get(); }

 private:
  friend class TqvBufferManager;
  std::vector<TqvBaseFile*> fFiles;
  TqvJournalEnginePtr fJournal;
  // The buffer manager that keeps the journal's file for its next commit.
  TqvBufferManager* fSpareKeeper = nullptr;
};

// The transaction of files private to one process (temporary tables, BLOB
// caches, benchmarks): no journal; an outermost commit writes the blocks
// without syncing the files. Ending a level that is not the current one
// marks the transaction corrupted on rollback.
class TqvPrivateTransaction : public TqvBaseTransaction {
  QV_CLASS(TqvPrivateTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;

  void Commit() override;
  void Rollback() override;
};

// The server engine's transaction manager: the buffer manager, a padlock,
// and the journal engine for a committing transaction.
class TqvBaseTransactionMgr : public TqvObject {
  QV_CLASS(TqvBaseTransactionMgr)
 public:
  explicit TqvBaseTransactionMgr(TqvBufferManager* aBufferManager) : fBufferManager(aBufferManager) {}
  ~TqvBaseTransactionMgr() override;

  // The journal engine for journal number aNumber; none when the folder
  // keeps no journal.
  virtual TqvJournalEnginePtr CreateJournal(int32_t aNumber) = 0;

  TqvBufferManager* GetBufferManager() const noexcept { return fBufferManager; }
  TqvPadlock& GetPadlock() noexcept { return fPadlock; }

 private:
  TqvBufferManager* fBufferManager;
  TqvPadlock fPadlock;
};

}  // namespace quill
