// The file layer: file objects on operating-system file descriptors, the
// queue of blocks waiting to be written with the growth rule that prepares
// the file for them, the largest file size by file system, and the one flush
// thread that brings written files to the disk shortly after a commit.
//
// TqvBaseWin32File serves a file with one descriptor. TqvDualWin32File
// serves table files with two: one for writing and one for positioned reads,
// and refuses the operations that would use a shared file position. All I/O
// is positioned (platform/Files.h); the single-descriptor file keeps its own
// current position for Read, ReadExact, WriteExact and SeekToEnd.
//
// Sharing of one file between opens follows platform/Files.h. A refused open
// is error 9221 with the system's error EBUSY.
//
// Durability. Write-through means that data is on the disk when the call
// returns (each write of a write-through file is followed by a sync). A
// flush is a sync of the file's data. When a sync fails, the file is marked
// failed: its next flush (FlushBlocks, also a write-through one) and its
// Close report the failure (9218), and every further flush does so until the
// file is closed. A failed sync is never retried as if nothing had happened,
// because the data it should have written may be lost.
//
// Flush thread. A flush without write-through registers the file with the
// flush thread, which syncs registered files, oldest registration first,
// 500 ms after the last registration and at least every 5000 ms; a
// write-through flush takes the file off its list (its own sync covers it). Storage
// start-up starts it and shutdown stops it (waiting at most 10000 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/qvllList.h"
#include "engine/foundation/qvllSync.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrReadAhead.h"
#include "platform/Files.h"
#include "platform/SyncObjs.h"

namespace quill {

class TqvFlushThread;

QV_DECLARE_EXCEPTION(EqvBaseWin32FileException, EqvBaseFileException)
QV_DECLARE_EXCEPTION(EqvDualWin32FileException, EqvBaseWin32FileException)

// The largest size of a file on the volume that holds aPath; 0 when unknown.
int64_t GetVolumeMaxFileSize(std::u16string_view aPath);
// The same for a file-system name ("NTFS", "FAT32", ...).
int64_t GetFileSystemMaxFileSize(std::u16string_view aFileSystemName);

class TqvBaseWin32File : public TqvBaseFile, private TqvBlockReadAhead::ISource {
  QV_CLASS_META(TqvBaseWin32File, TqvFileInfoClass)
 public:
  static constexpr int kInvalidHandle = -1;
  // The handle of an open in-memory file, which has no descriptor.
  static constexpr int kInMemoryHandle = -2;

  // The single-descriptor file serves journals and files of their own
  // (BLOB files), which never queue cache blocks: its queue starts empty.
  TqvBaseWin32File();
  ~TqvBaseWin32File() override;
  static TqvBaseFile* Create() { return platform::Create<TqvBaseWin32File>(); }
  // Leaves the flush thread and waits for a running flush of the file.
  void BeforeDestruction() override;

  void Close() override;
  bool IsOpen() const override { return fHandle != kInvalidHandle; }
  // Sorts the queue (new blocks first, in ascending order, then changed
  // blocks from 3 upward, blocks 0 to 2 last; the header of a new file
  // after everything else) and grows the file for it:
  // to at least the initial size, 4 blocks, and the highest new block; a
  // file that grows by more than one block at a time grows in steps of the
  // larger of the grow size and a tenth of its size.
  void ExtendFile() override;
  // A write that fails leaves the blocks not yet written queued (and
  // pinned); the ones written leave the queue.
  void FlushBlocks(bool aWriteThrough) override;
  void Open(TqvFileMode aMode, TqvFileShare aShare, bool aCreate, bool aWriteThrough) override;
  int64_t SeekToEnd() override;
  int64_t GetSize() override;
  int32_t Read(int32_t aCount, void* aBuffer) override;
  void ReadExact(int32_t aCount, void* aBuffer) override;
  int32_t ReadAt(int32_t aCount, void* aBuffer, int64_t aPosition) override;
  void ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition) override;
  void WriteExact(int32_t aCount, const void* aBuffer) override;
  void WriteExactAt(int32_t aCount, const void* aBuffer, int64_t aPosition) override;
  int64_t GetMaxFileSize() override;
  void ReadDecrypted(int32_t aCount, void* aBuffer, int64_t aPosition) override;
  void WriteEncrypted(int32_t aCount, const void* aBuffer, int64_t aPosition) override;
  // Blocks of an encrypted file that are read in ascending order are read
  // and decrypted ahead on a worker thread (qvsrReadAhead.h).
  void ReadCacheBlock(TqvReadOnlyBlock* aBlock) override;
  void QueueBlockWrite(TqvReadOnlyBlock* aBlock) override;
  void ClearPendingWrites() override;
  void EndReadAhead() noexcept override;

  // Cache blocks handed out from the read-ahead since the file was made.
  int64_t ReadAheadHits() const noexcept { return fReadAhead ? fReadAhead->Hits() : 0; }
  // Blocks read ahead, used or not.
  int64_t ReadAheadReads() const noexcept { return fReadAhead ? fReadAhead->Reads() : 0; }
  // Blocks read ahead only as far as their head: of a kind the scan does
  // not read.
  int64_t ReadAheadSkipped() const noexcept { return fReadAhead ? fReadAhead->Skipped() : 0; }
  // Waits until the read-ahead has no block queued or being read (tests).
  void WaitReadAheadIdle()
  {
    if (fReadAhead)
      fReadAhead->WaitIdle();
  }
  // Has the read-ahead start no worker: the blocks it queues are read only
  // by RunReadAhead, on the calling thread (tests).
  void HoldReadAhead();
  // The blocks queued for the read-ahead, read now; answers how many (tests).
  int32_t RunReadAhead() noexcept { return fReadAhead ? fReadAhead->RunQueued() : 0; }

  // Opens aName; on failure the system's error is kept as the last open
  // error and 9221 is raised.
  virtual int CreateHandle(std::u16string_view aName, TqvFileMode aMode, bool aCreate, bool aWriteThrough,
                           TqvFileShare aShare);
  // Closes and opens the file again with the kept parameters, once more
  // after 25 ms when that fails.
  virtual void Reopen();

  // Hands the file to the flush thread (not for files with the
  // no-deferred-flush option).
  void RegisterForFlush();
  void UnregisterForFlush();

  // For a file whose name the engine made itself and of which it knows
  // that no file of the name in another letter case exists: a creating open
  // takes the name as given, without a look at the folder's listing.
  void SetOwnName() noexcept { fOwnName = true; }

  int GetHandle() const noexcept { return fHandle; }
  // The system's error of the last failed open; 0 when none.
  int32_t GetLastOpenError() const noexcept { return fLastOpenError; }
  // The system's error of a failed sync not yet reported by a close; 0 when
  // none.
  int32_t GetSyncError() const noexcept { return fSyncError.load(std::memory_order_acquire); }
  int32_t PendingWriteCount() const noexcept { return fPendingWrites.Count(); }
  TqvReadOnlyBlock* GetPendingWrite(int32_t aIndex) const
  {
    return static_cast<TqvReadOnlyBlock*>(fPendingWrites.Get(aIndex));
  }
  bool IsRegisteredForFlush() const;

 protected:
  // A file on disk whose queue has room for aQueueCapacity blocks from its
  // open on and returns to it whenever it is emptied. An in-memory file
  // queues no writes and takes no room.
  explicit TqvBaseWin32File(int32_t aQueueCapacity);
  // Gives the queue its room (an open of a file on disk).
  void ReserveQueue() { fPendingWrites.SetInitialCapacity(fQueueCapacity); }
  // 15360, or 9221 for the last open error, unless the file is open.
  void CheckOpen() const;
  [[noreturn]] void RaiseOpenError(int32_t aError) const;
  [[noreturn]] void RaiseFileError(TqvErrorCode aCode, std::u16string_view aFormat, int32_t aError) const;
  [[noreturn]] void RaiseDualRefusal(TqvErrorCode aCode, std::u16string_view aFormat) const;
  // Syncs the descriptor; on failure marks the file failed and raises 9218.
  void SyncHandle(int aHandle);
  // Raises 9218 for a sync failure the file is marked with.
  void CheckSyncError() const;
  // The flush of the flush thread: syncs the write descriptor.
  virtual void FlushOSBuffers();
  // The descriptor that writes.
  int WriteHandle() const noexcept { return fHandle; }
  void WriteAll(int aHandle, int32_t aCount, const void* aBuffer, int64_t aPosition);
  // Writes the images of blocks that follow each other on the disk from
  // aPosition in one operation; answers how many of them are written whole
  // (all of them, or fewer when the disk took less). A failure raises as
  // WriteAll's does.
  int32_t WriteRun(const platform::TFileWritePiece* aPieces, int32_t aCount, int64_t aPosition);
  // The descriptor of positioned block reads.
  virtual int BlockReadHandle() const noexcept { return fHandle; }
  // The current position of the single-descriptor file: set (9217 for a
  // negative one), and read or written from and advanced.
  void SetPosition(int64_t aPosition);
  int32_t ReadAtPosition(int32_t aCount, void* aBuffer);
  void WriteAtPosition(int32_t aCount, const void* aBuffer);
  int32_t ReadSome(int aHandle, int32_t aCount, void* aBuffer, int64_t aPosition);
  // Blocks until no flush of the flush thread runs on the file; called
  // under the file's padlock.
  void WaitForFlush();
  // Closes a descriptor of the file; raises 15363 when that fails.
  void CloseHandle(int aHandle);
  // Closes the file's descriptors (they are invalid afterwards); raises
  // 15363 when a close fails.
  virtual void CloseHandles();
  std::u16string ResolveName();

  int fHandle = kInvalidHandle;
  int64_t fPosition = 0;
  TqvPadlock fPadlock;
  platform::TEventObject fNoFlushRunning{true, true};
  TqvList fPendingWrites;
  int32_t fQueueCapacity = 0;
  TqvFileMode fMode = TqvFileMode::fmRead;
  TqvFileShare fShare = TqvFileShare::fsNone;
  bool fWriteThrough = false;
  int32_t fLastOpenError = 0;
  bool fOwnName = false;
  std::atomic<int32_t> fSyncError{0};

 private:
  friend class TqvFlushThread;
  void WritePendingBlocks();
  unsigned ReadAhead(int aHandle, uint8_t* aBuffer, int32_t aSize, int64_t aPosition,
                     unsigned aKinds) noexcept override;
  unsigned ReadAheadTwo(int aHandle, uint8_t* aFirst, int64_t aFirstPosition, uint8_t* aSecond,
                        int64_t aSecondPosition, int32_t aSize, unsigned aFirstKinds,
                        unsigned aSecondKinds) noexcept override;
  void MakeReadAhead();
  // The encryption engine is readied for the worker's thread beside this one.
  void PrepareWorker() override;

  // Moved before and after every write to the file (odd while one runs):
  // a block read ahead is used only while it is unchanged.
  std::atomic<uint64_t> fWrites{0};
  std::unique_ptr<TqvBlockReadAhead> fReadAhead;

  // A cache block of a file on disk that no other process may write
  // is copied from a read-only shared mapping of the file instead of being
  // read with a call into the system each time: the mapping sees every
  // write through the descriptors at once, and a page of it, once touched,
  // costs no further call. Only the part of the file that existed when its
  // size was last asked is read from it (a page past the end of a file
  // cannot be read); the mapping reaches further, so that a grown file is
  // mostly read without a new one. Answers false, having read nothing,
  // where the caller reads as ever: an in-memory or shared file, a block
  // past the end, the fault hook armed (or armed since the size was
  // learned: a simulated power loss may have cut the file). The bytes are
  // the file's: an encrypted block is deciphered by the caller.
  // Runs where the block is loaded, under the buffer manager's padlock.
  bool ReadMapped(uint8_t* aMemory, int32_t aSize, int64_t aPosition) noexcept;
  // The read-ahead worker's copy of a block from the mapping as the
  // reading thread last knew it (a mapping stays until the descriptors
  // close, after the worker ended); false when the block lies past the
  // part known or could not be read, and the worker reads it.
  bool CopyShared(uint8_t* aBuffer, int32_t aSize, int64_t aPosition) noexcept;
  // Gives every mapping back (when the descriptors close).
  void Unmap() noexcept;
  // Deciphers the encrypted block aNumber at aBlock (read from aPosition)
  // in place for a reader, telling the read-ahead its head before the rest
  // is deciphered; answers as DecryptWantedBlocks (1: deciphered to what
  // was encrypted).
  unsigned DecryptTellingHead(uint32_t aNumber, uint8_t* aBlock, int64_t aPosition) noexcept;
  uint8_t* fMap = nullptr;
  int64_t fMapReserved = 0;
  int64_t fMapValid = 0;
  // fMap and fMapValid for the worker's thread, the mapping stored first.
  std::atomic<const uint8_t*> fSharedMap{nullptr};
  std::atomic<int64_t> fSharedMapValid{0};
  uint64_t fMapArms = 0;
  bool fMapRefused = false;
  // Mappings replaced by a larger one stay until the file closes: a reader
  // never loses the memory it copies from.
  std::vector<std::pair<uint8_t*, int64_t>> fRetiredMaps;

  // Flush thread membership, guarded by the thread's lock.
  TqvBaseWin32File* fFlushPrev = nullptr;
  TqvBaseWin32File* fFlushNext = nullptr;
  bool fFlushRegistered = false;
};

class TqvDualWin32File : public TqvBaseWin32File {
  QV_CLASS_META(TqvDualWin32File, TqvFileInfoClass)
 public:
  // A table file's queue has room for the blocks of a usual commit from the
  // start, so that queueing them after the journal is complete needs no
  // memory.
  static constexpr int32_t kTableQueueCapacity = 512;
  TqvDualWin32File() : TqvBaseWin32File(kTableQueueCapacity) {}
  // A file freed while open gives its read descriptor back as well (the
  // base's destructor reaches only its own descriptor).
  ~TqvDualWin32File() override;
  static TqvBaseFile* Create() { return platform::Create<TqvDualWin32File>(); }

  void Open(TqvFileMode aMode, TqvFileShare aShare, bool aCreate, bool aWriteThrough) override;
  // Refused: the dual file has no shared position.
  int64_t SeekToEnd() override;
  int32_t Read(int32_t aCount, void* aBuffer) override;
  void ReadExact(int32_t aCount, void* aBuffer) override;
  void WriteExact(int32_t aCount, const void* aBuffer) override;
  // Positioned reads on the read descriptor.
  int32_t ReadAt(int32_t aCount, void* aBuffer, int64_t aPosition) override;
  void ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition) override;
  // Reopens the write descriptor only.
  void Reopen() override;

  int GetReadHandle() const noexcept { return fReadHandle; }

 protected:
  void CloseHandles() override;
  int BlockReadHandle() const noexcept override { return fReadHandle; }

 private:
  int fReadHandle = kInvalidHandle;
};

// The one flush thread of the process.
class TqvFlushThread : public TqvObject {
  QV_CLASS(TqvFlushThread)
 public:
  static constexpr uint32_t kPeriodMs = 5000;
  static constexpr uint32_t kDelayMs = 500;
  static constexpr uint32_t kShutdownWaitMs = 10000;

  // Starts the thread.
  TqvFlushThread();
  // Ends the thread, waiting at most kShutdownWaitMs for it. A thread that
  // is still busy then (a sync that hangs) is left to end on its own; its
  // state is kept alive for it.
  ~TqvFlushThread() override;

  // Appends the file unless it is registered, and moves the delayed flush
  // to kDelayMs from now.
  void Register(TqvBaseWin32File* aFile);
  // Takes the file out of the list when it is in it.
  void Unregister(TqvBaseWin32File* aFile);
  bool IsRegistered(const TqvBaseWin32File* aFile) const;
  // Ends the thread (as the destructor does); answers whether it ended
  // within kShutdownWaitMs.
  bool Stop();

 private:
  struct TState;
  static void Execute(TState* aState);
  TState* fState;
};

// The flush thread while storage is started; nullptr otherwise.
TqvFlushThread* qvFlushThread() noexcept;
// Starts and stops the flush thread (storage start-up and shutdown; tests
// restart it). Stopping answers whether the thread ended within its bound.
void qvStartFlushThread();
bool qvStopFlushThread();

// Unit start and end: the file classes (InitFileClasses) and the flush
// thread.
void qvsrFileImplWin32Initialize();
void qvsrFileImplWin32Finalize();

}  // namespace quill
