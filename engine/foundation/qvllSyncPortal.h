// The engine's re-entrant many-readers/one-writer lock. A thread that reads
// may also write (its own read unit is handed back while it waits); the
// writer may read and write again without waiting; readers that arrive while
// a writer waits are held back (writers are preferred). Per-thread read
// counts are kept in a small table of entries hashed by thread id.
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
  };

  TqvThreadStates();
  ~TqvThreadStates() override;

  // The entry of a thread, claiming a free one or adding a new one when the
  // thread has none.
  Entry* FindOrAddThread(uint32_t aThreadId);
  // The entry of a thread when it has one, else nullptr.
  Entry* FindThread(uint32_t aThreadId) noexcept;
  // Frees the entry for reuse (its read count must be 0).
  void ReleaseThread(Entry* aEntry) noexcept;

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
  TqvThreadStates::Entry* BeginRead(TqvThreadStates::Entry* aKept = nullptr);
  void EndRead(TqvThreadStates::Entry* aEntry = nullptr, bool aKeep = false);
  // Frees a kept entry for reuse when it is the calling thread's and no read
  // of the thread is under way; nothing otherwise.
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
