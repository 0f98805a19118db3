// The engine's re-entrant many-readers/one-writer lock. A thread that reads
// may also write (its own read unit is handed back while it waits); the
// writer may read and write again without waiting; readers that arrive while
// a writer waits are held back (writers are preferred). Per-thread read
// counts are kept in a small table of entries hashed by thread id. A thread
// that reads often may keep its unit between reads as a lease on its entry
// (see BeginRead); a writer takes every lease back before it writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/foundation/qvllMemMan.h"
#include "platform/SyncObjs.h"

namespace quill {

// Per-thread entries of one portal: 16 buckets of chains; entries are never
// unlinked while the table lives, a freed entry is reused by the next thread
// that hashes to its bucket.
class TqvThreadStates : public TqvObject {
  QV_CLASS(TqvThreadStates)
 public:
  static constexpr uint32_t kInUse = 0xFFFFFFFFu;

  struct Entry {
    std::atomic<Entry*> Next{nullptr};
    std::atomic<uint32_t> InUse{kInUse};  // kInUse in use, 0 free
    int32_t ReadCount = 0;                // touched only by the owning thread
    std::atomic<uint32_t> ThreadId{0};
    // 1 while the thread's last read ended keeping its unit (a lease); set
    // only by the owning thread, cleared by whoever takes the unit back: the
    // thread's next read, or a writer.
    std::atomic<uint32_t> Lease{0};
  };

  TqvThreadStates();
  ~TqvThreadStates() override;

  // The entry of a thread, claiming a free one or adding a new one when the
  // thread has none.
  Entry* FindOrAddThread(uint32_t aThreadId);
  // The entry of a thread when it has one, else nullptr.
  Entry* FindThread(uint32_t aThreadId) noexcept;
  // Frees the entry for reuse (its read count must be 0, its lease taken
  // back).
  void ReleaseThread(Entry* aEntry) noexcept;
  // Takes back the lease of every entry that keeps one and answers how many
  // it took.
  int32_t TakeBackLeases() noexcept;

 private:
  static unsigned Bucket(uint32_t aThreadId) noexcept { return ((aThreadId & 0xFF) ^ ((aThreadId >> 8) & 0xFF)) & 15; }
  std::atomic<Entry*> fBuckets[16];
};

class TqvInternalReadWritePortal : public TqvObject {
  QV_CLASS(TqvInternalReadWritePortal)
 public:
  static constexpr int32_t kUnits = 0xFFFF;

  TqvInternalReadWritePortal();
  // Takes the write lock, then releases the events and the thread table.
  ~TqvInternalReadWritePortal() override;

  // BeginRead answers the calling thread's entry, which the same thread may
  // hand to its EndRead so that the end looks nothing up. An EndRead with
  // aKeep leaves the entry the thread's after its last read ends, and a
  // BeginRead handed that entry (aKept) takes it again without looking it
  // up while it is still the calling thread's: a caller that reads often
  // (a table cursor, read by read) keeps one. The thread's entry goes back
  // with ReleaseKept, with a later EndRead without aKeep, or with the
  // portal; an entry another thread took meanwhile is only looked up again.
  //
  // Such an end also keeps the read's unit on the entry as a lease while no
  // writer waits, and the thread's next read takes it back with one
  // compare-and-swap instead of taking a unit. A writer counts itself
  // waiting and then takes every lease back before it tries for the units,
  // so it never waits for a reader that has finished; a read that ends or
  // would take its lease back while a writer waits gives its unit back as a
  // plain read does. A kept lease shows in Counter() as a taken unit.
  TqvThreadStates::Entry* BeginRead(TqvThreadStates::Entry* aKept = nullptr)
  {
    // The thread's lease, taken back in line; everything else out of line.
    if (ResumeKeptRead(aKept))
      return aKept;
    return BeginReadOutOfLine(aKept);
  }
  // The part of BeginRead(aKept) done in line: true when the read began on
  // the thread's lease kept on aKept; false, with nothing taken, when only
  // BeginRead can begin it.
  bool ResumeKeptRead(TqvThreadStates::Entry* aKept) noexcept
  {
    // A lease means that the thread is not the writer: a writer took every
    // lease back, and a read under the own write lock keeps none.
    if (aKept && aKept->Lease.load(std::memory_order_relaxed) == 1 &&
        aKept->ThreadId.load(std::memory_order_relaxed) == platform::GetCurrentThreadId() &&
        aKept->ReadCount == 0) {
      uint32_t leased = 1;
      if (aKept->Lease.compare_exchange_strong(leased, 0, std::memory_order_seq_cst)) {
        if (fWritersWaiting.load(std::memory_order_seq_cst) == 0) {
          aKept->ReadCount = 1;
          return true;
        }
        // A writer came after the lease was kept: it goes first.
        ReturnUnits(1);
      }
    }
    return false;
  }
  void EndRead(TqvThreadStates::Entry* aEntry = nullptr, bool aKeep = false)
  {
    // The last end of a kept read of a thread that does not write keeps its
    // unit in line; everything else out of line.
    const uint32_t self = platform::GetCurrentThreadId();
    if (aKeep && aEntry && aEntry->ThreadId.load(std::memory_order_relaxed) == self && aEntry->ReadCount == 1 &&
        fWriterThread.load(std::memory_order_acquire) != self) {
      aEntry->ReadCount = 0;
      KeepLease(aEntry);
      return;
    }
    EndReadOutOfLine(aEntry, aKeep);
  }
  // Frees a kept entry for reuse, giving its lease back, when it is the
  // calling thread's and no read of the thread is under way; nothing
  // otherwise (a writer takes a lease left on it back).
  void ReleaseKept(TqvThreadStates::Entry* aEntry) noexcept;
  // True when no other thread held the write lock between the call's start
  // and its success (or the caller already was the writer): a caller that
  // read the data under its read lock may rely on what it saw. False when
  // another writer got in first or held the lock when the call began.
  bool BeginWrite();
  // The caller must be the writer (assertion failure otherwise).
  void EndWrite();

  // Lazily created portal: when aPortal is nullptr, a new portal is created,
  // read-locked and installed by compare-exchange (a losing thread ends its
  // read and frees its portal); then a read begins on the installed portal.
  static void EnsureAndBeginRead(std::atomic<TqvInternalReadWritePortal*>& aPortal);

  int32_t Counter() const noexcept { return fCounter.load(std::memory_order_acquire); }
  uint32_t WriterThread() const noexcept { return fWriterThread.load(std::memory_order_acquire); }
  int32_t WritersWaiting() const noexcept { return fWritersWaiting.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> fCounter{kUnits};
  TqvThreadStates fThreadStates;
  platform::TEventObject fReadEvent{true, true};    // manual reset, set
  platform::TEventObject fWriteEvent{false, false};  // auto reset, not set
  std::atomic<uint32_t> fWriterThread{0};
  int32_t fWriterRecursion = 0;
  std::atomic<uint32_t> fGeneration{0};
  // Writers between their first try for the units and their success.
  std::atomic<int32_t> fWritersWaiting{0};

  TqvThreadStates::Entry* BeginReadOutOfLine(TqvThreadStates::Entry* aKept);
  void EndReadOutOfLine(TqvThreadStates::Entry* aEntry, bool aKeep);
  // Leaves the unit of the thread's ended read on its entry, unless a writer
  // waits: then it goes back now, by this thread or by the writer, whichever
  // clears the lease.
  void KeepLease(TqvThreadStates::Entry* aEntry)
  {
    aEntry->Lease.store(1, std::memory_order_seq_cst);
    if (fWritersWaiting.load(std::memory_order_seq_cst) != 0)
      ReturnLease(aEntry);
  }
  // Gives aCount units back and wakes a writer that waits for them.
  void ReturnUnits(int32_t aCount) noexcept;
  // Takes a lease the entry keeps back and gives its unit back.
  void ReturnLease(TqvThreadStates::Entry* aEntry) noexcept;
};

// Scoped read and write locks.
class TqvPortalReadGuard {
 public:
  explicit TqvPortalReadGuard(TqvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
  ~TqvPortalReadGuard() { fPortal.EndRead(); }
  TqvPortalReadGuard(const TqvPortalReadGuard&) = delete;
  TqvPortalReadGuard& operator=(const TqvPortalReadGuard&) = delete;

 private:
  TqvInternalReadWritePortal& fPortal;
};

class TqvPortalWriteGuard {
 public:
  explicit TqvPortalWriteGuard(TqvInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginWrite(); }
  ~TqvPortalWriteGuard() { fPortal.EndWrite(); }
  TqvPortalWriteGuard(const TqvPortalWriteGuard&) = delete;
  TqvPortalWriteGuard& operator=(const TqvPortalWriteGuard&) = delete;

 private:
  TqvInternalReadWritePortal& fPortal;
};

}  // namespace quill
