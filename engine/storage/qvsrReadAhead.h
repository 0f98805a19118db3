// Read-ahead of a file's blocks during a sequential scan.
//
// A file whose blocks are read from the disk in ascending order (the block
// cache missing block after block) has the next blocks read, and for an
// encrypted file decrypted, by a worker thread of its own, so the reading
// thread finds them ready. A block read ahead is handed out only while it is
// exactly what reading the file would answer now: every write to the file
// moves the file's write generation (once before and once after the write),
// and a block read while a write ran, or before a write since, is read again
// by the caller. The read-ahead keeps its blocks in buffers of its own: it
// never takes, evicts or changes a block of the cache, and the cache decides,
// as for any read, whether the file is asked at all.
//
// A block read alone (from the file, not handed out) has the block after
// it read ahead in a slot no run holds: a short range scan reads a data
// block and then, most of the time, the one after it, which the worker
// decrypts meanwhile. The reader asks for it once it has deciphered the
// block's head (LearnHead) and only when the head shows no index node: the
// block after a leaf that a lookup or a range scan descends to is not the
// one it reads next (its data blocks lie elsewhere), and deciphering it
// kept the worker from the data block the reader asks for next. Only the
// newest such block waits for the worker: one
// queued after an earlier block read alone and not begun is dropped. A run starts once two consecutive blocks were read;
// the window follows the last block of that run read, and a read of another
// block in between (an index leaf) does not end the run, nor does a skip of
// up to kSkip blocks once the run is two blocks long. The window starts at
// one block; it doubles with each block of the run handed out, up to
// kWindow, and halves when a block of the run read ahead is dropped unused,
// so that the short runs of range scans do not have blocks decrypted that
// nobody reads while a long scan, which finds stretches of its blocks in
// the cache, keeps the whole window. Two queued blocks are read at once
// and decrypted together (ISource::ReadAheadTwo), which takes less than two
// reads one after the other: the worker takes the next two queued blocks, a
// reader whose block is queued and not begun reads it with the next queued
// one, and a reader that waits for a block being read meanwhile reads the
// two queued blocks of the window after it, never one further away; it
// waits for the block itself no longer than twice the shortest read of a
// block (of two, when the worker read it with another) since the worker
// began it, and then reads it
// itself (a worker that a busy machine puts aside in the middle of a block
// may not go on for a whole time slice). The worker starts with the first block queued and ends with End,
// which waits for a block being read, drops every prepared block and joins
// the thread (called before the file's descriptors close or its encryption
// engine changes, when its blocks are dropped from the cache, and when the
// file goes). What the reading thread allocates for the read-ahead it
// allocates when the worker starts, so that a run of reads allocates the
// same whatever the worker's pace.
//
// A scan of one kind of block (the data blocks of a record walk, which
// skips the index leaves between them) has only blocks of the kinds it read
// deciphered: once kKnownToFilter blocks of a run were read, a block of its
// window is deciphered only as far as its first 8 bytes when these show a
// kind (index node or other block) the run has not read. Such a block is
// kept as skipped, never handed out and not queued again, unless the run
// has read its kind since; the reader that wants it after all reads it.
// Blocks queued after a block read alone, and blocks a reader reads itself,
// are deciphered whole.
//
// Held (tests), the read-ahead starts no worker: the blocks queued stay
// queued until RunQueued reads them on the calling thread, so that which
// blocks were read ahead, handed out or dropped follows from the calls
// alone, whatever the machine's load.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace quill {

class TqvBlockReadAhead {
 public:
  // Blocks prepared ahead of the last block read, at most.
  static constexpr int32_t kWindow = 8;
  // Blocks a run of two or more may skip and still go on.
  static constexpr uint32_t kSkip = 2;
  // Kinds of blocks: index nodes and every other block.
  static constexpr unsigned kOtherBlocks = 1;
  static constexpr unsigned kIndexNodes = 2;
  static constexpr unsigned kAllKinds = kOtherBlocks | kIndexNodes;
  // Blocks of a run whose kinds are known before its window is filtered.
  static constexpr int32_t kKnownToFilter = 4;

  // The kind of the block whose plaintext starts at aImage (8 bytes).
  static unsigned KindOf(const uint8_t* aImage) noexcept;

  // What the read-ahead reads from: the file.
  class ISource {
   public:
    // Reads the block of aSize bytes at aPosition from descriptor aHandle
    // into aBuffer as the file's read of a cache block does (decrypted),
    // when its kind is one of aKinds; answers 1 when it was read, 4 when
    // its first 8 bytes showed another kind (the rest not deciphered), 0
    // when the read failed. Called on the worker thread and on a reader's
    // thread that helps while it waits, for different blocks at once.
    virtual unsigned ReadAhead(int aHandle, uint8_t* aBuffer, int32_t aSize, int64_t aPosition,
                               unsigned aKinds) noexcept = 0;
    // ReadAhead of two blocks at once (aFirst at aFirstPosition of a kind
    // of aFirstKinds, aSecond at aSecondPosition of aSecondKinds),
    // decrypted together; answers which were read (bit 0 the first, bit 1
    // the second) and which were of another kind (bits 2 and 3).
    virtual unsigned ReadAheadTwo(int aHandle, uint8_t* aFirst, int64_t aFirstPosition, uint8_t* aSecond,
                                  int64_t aSecondPosition, int32_t aSize, unsigned aFirstKinds,
                                  unsigned aSecondKinds) noexcept = 0;
    // Called on the reader's thread before the worker starts: readies what
    // two threads reading at once need, so that each then allocates nothing.
    virtual void PrepareWorker() = 0;

   protected:
    ~ISource() = default;
  };

  // aWrites is the file's write generation: odd while a write runs.
  TqvBlockReadAhead(ISource& aSource, const std::atomic<uint64_t>& aWrites);
  ~TqvBlockReadAhead();
  TqvBlockReadAhead(const TqvBlockReadAhead&) = delete;
  TqvBlockReadAhead& operator=(const TqvBlockReadAhead&) = delete;

  // The read of block aNumber (aSize bytes at aPosition) into aDest: true
  // when a block read ahead was copied there (waiting for it while the
  // worker reads it); false when the caller reads it itself. Then, when
  // the reads are sequential, queues the blocks after it, to be read from
  // descriptor aHandle.
  bool Read(uint32_t aNumber, uint8_t* aDest, int32_t aSize, int64_t aPosition, int aHandle);
  // After Read answered false and before the caller deciphers the rest of
  // block aNumber: its plaintext head (8 bytes) at aHead. A block read
  // alone that is no index node has the block after it queued now, so that
  // the worker deciphers it while the caller deciphers this one.
  void LearnHead(uint32_t aNumber, const uint8_t* aHead) noexcept;
  // After Read answered false: the caller read block aNumber itself, whose
  // plaintext starts at aImage (its kind counts for the run it belongs to;
  // a block read alone whose head was not learnt is judged here).
  void Learn(uint32_t aNumber, const uint8_t* aImage) noexcept;
  // Waits for the block being read, drops every block and stops the worker.
  void End() noexcept;

  // Blocks handed out from the read-ahead since the object was made.
  int64_t Hits() const noexcept { return fHits.load(std::memory_order_relaxed); }
  // Blocks read ahead, used or not.
  int64_t Reads() const noexcept { return fReads.load(std::memory_order_relaxed); }
  // Blocks of the window whose first 8 bytes showed a kind the run does
  // not read (not counted in Reads).
  int64_t Skipped() const noexcept { return fSkipped.load(std::memory_order_relaxed); }
  // Waits until no block is queued or being read (tests).
  void WaitIdle();
  // Ends the read-ahead and has it start no worker from now on (tests).
  void Hold() noexcept;
  // Held: reads every queued block on the calling thread, in the order the
  // worker takes them; answers how many it read (tests).
  int32_t RunQueued() noexcept;

 private:
  // Skipped: read ahead as far as its head, of a kind its run does not read.
  enum class TState : uint8_t { Empty, Queued, Reading, Ready, Skipped };
  struct TSlot {
    TState State = TState::Empty;
    uint32_t Number = 0;
    int32_t Size = 0;
    int64_t Position = 0;
    int Handle = -1;
    uint64_t Generation = 0;  // the write generation the read saw
    bool Alone = false;       // queued after a block read alone
    bool Paired = false;      // read together with another block
    uint8_t Kinds = kAllKinds;  // the kinds of block it is deciphered for
    std::chrono::steady_clock::time_point Began;  // when its read began
    std::unique_ptr<uint8_t[]> Buffer;
  };

  // Queues the aCount blocks from aFirst on that are not read ahead yet, in
  // empty slots or else in place of blocks outside them.
  void Queue(uint32_t aFirst, int32_t aCount, int32_t aSize, int64_t aFirstPosition, int aHandle);
  // Queues block aNumber, when it is not read ahead yet, in an empty slot
  // or else in place of a block ready that the scan's window does not hold:
  // the blocks of the run keep theirs. A block queued so before and not
  // begun yet is dropped.
  void QueueNeighbour(uint32_t aNumber, int32_t aSize, int64_t aPosition, int aHandle);
  // Makes the slots' buffers for blocks of aSize bytes and starts the
  // worker, when not yet done; false when that failed.
  bool StartWorker(int32_t aSize) noexcept;
  // True when the slots hold blocks of aSize bytes and the worker runs (or,
  // held, needs none).
  bool Started(int32_t aSize) const noexcept { return aSize == fBufferSize && (fHeld || fWorker.joinable()); }
  TSlot* Find(uint32_t aNumber) noexcept;
  // An empty slot, else the first slot whose block aMayGo lets go (in the
  // order of the slots); nullptr when none.
  template <typename F>
  TSlot* FreeSlot(F&& aMayGo) noexcept;
  // The queued block of the run of the lowest number, else the block queued
  // after a block read alone; nullptr when none.
  TSlot* NextQueued() noexcept;
  // Reads aSlot's block, and aSecond's when given (the two decrypted
  // together), without the lock (the slots marked as being read).
  void ReadSlot(TSlot& aSlot, TSlot* aSecond, std::unique_lock<std::mutex>& aLock) noexcept;
  // The queued block NextQueued gives after aFirst (marked as being read
  // meanwhile); nullptr when none.
  TSlot* NextQueuedAfter(TSlot& aFirst) noexcept;
  // Waits without the lock, at most until twice the shortest read of a
  // block (of two blocks, when aSlot's was read with another) has passed
  // since aSlot's read began, for a read to end; false when aSlot's block
  // is still being read then.
  bool AwaitRead(const TSlot& aSlot, std::unique_lock<std::mutex>& aLock) noexcept;
  void Work() noexcept;

  ISource& fSource;
  const std::atomic<uint64_t>& fWrites;

  std::mutex fLock;
  std::condition_variable fWork;     // the worker waits for a queued block
  std::condition_variable fChanged;  // WaitIdle waits for a read to end
  TSlot fSlots[kWindow];
  std::thread fWorker;
  int32_t fBufferSize = 0;  // the size of every slot's buffer
  bool fStop = false;
  bool fHeld = false;  // no worker: RunQueued reads the queued blocks
  // A run of consecutive blocks read: the block after the last one and how
  // many were read. The scan's run queues blocks once two were read; the
  // other run takes its place when it gets longer than one block.
  struct TRun {
    uint32_t Next = 0;
    int32_t Length = 0;
    uint8_t Kinds = 0;  // the kinds of its blocks read so far
    int32_t Known = 0;  // blocks of it whose kind is known
  };
  // Counts the kind aKind for the run whose last block is aNumber.
  void NoteKind(uint32_t aNumber, unsigned aKind) noexcept;
  TRun fScan;
  TRun fOther;
  // Blocks queued ahead of a run's last block read (1..kWindow).
  int32_t fWindow = 1;
  // The block after the last block read alone, queued once that block's
  // head is known (Pending: not judged yet).
  struct TGuess {
    bool Pending = false;
    uint32_t After = 0;  // the block read alone
    int32_t Size = 0;
    int64_t Position = 0;  // of the block after it
    int Handle = -1;
  };
  TGuess fGuess;
  // Queues the guessed block when aNumber is the block read alone and
  // aHead shows no index node; the guess is judged then (under fLock).
  void JudgeGuess(uint32_t aNumber, const uint8_t* aHead) noexcept;
  // The shortest read of a block and of two blocks together so far (zero:
  // none yet).
  std::chrono::steady_clock::duration fShortestRead{};
  std::chrono::steady_clock::duration fShortestPairRead{};
  // Reads ended: a reader waiting for a block watches it without the lock.
  std::atomic<uint64_t> fReadsEnded{0};
  std::atomic<int64_t> fHits{0};
  std::atomic<int64_t> fReads{0};
  std::atomic<int64_t> fSkipped{0};
};

}  // namespace quill
