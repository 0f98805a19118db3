// Synchronisation primitives of the engine: the padlock (a re-entrant
// mutual-exclusion lock), auto-reset events drawn from a process-wide pool,
// the lock-free stack, and two thread-local facts (the main-thread flag and
// the per-thread callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/foundation/qvllMemMan.h"
#include "platform/SyncObjs.h"

namespace quill {

// Mutual exclusion, re-entrant for the owning thread. With a spin count a
// contended lock spins (4000 tries) before it sleeps.
class TqvPadlock : public TqvObject {
  QV_CLASS(TqvPadlock)
 public:
  explicit TqvPadlock(bool aUseSpinCount = false);
  ~TqvPadlock() override;

  void Lock();
  void Unlock();

  // For padlocks created on first use: when aPadlock is nullptr, a new
  // padlock is created, locked and installed by compare-exchange (a losing
  // thread frees its own); then the installed padlock is locked.
  static void EnsureAndLock(std::atomic<TqvPadlock*>& aPadlock, bool aUseSpinCount);

 private:
  std::recursive_mutex fMutex;
  const bool fUseSpinCount;
};

// Holds a padlock for a scope.
class TqvPadlockGuard {
 public:
  explicit TqvPadlockGuard(TqvPadlock& aPadlock) : fPadlock(aPadlock) { fPadlock.Lock(); }
  ~TqvPadlockGuard() { fPadlock.Unlock(); }
  TqvPadlockGuard(const TqvPadlockGuard&) = delete;
  TqvPadlockGuard& operator=(const TqvPadlockGuard&) = delete;

 private:
  TqvPadlock& fPadlock;
};

// A lock-free stack of pointers. Nodes are addressed by a 32-bit index
// (0 = none) and live in pages of 511 nodes that are kept until the stack is
// destroyed; pages are reached through a two-level directory whose slots are
// filled once and never change, so any thread can resolve an index without a
// lock. Each of the two list heads (free nodes, stack) is one 64-bit word
// holding a node index (low half) and a sequence number (high half) that
// every successful change increments, so that a compare-exchange that raced
// with a pop and push of the same node fails (no ABA).
class TqvThreadSafeStack : public TqvObject {
  QV_CLASS(TqvThreadSafeStack)
 public:
  static constexpr int32_t kNodesPerPage = 511;

  TqvThreadSafeStack();
  // Items still on the stack are dropped without notice.
  ~TqvThreadSafeStack() override;

  void Push(void* aData);
  // nullptr when the stack is empty.
  void* Pop() noexcept;
  int32_t Count() const noexcept { return fCount.load(std::memory_order_acquire); }
  int32_t PageCount() const noexcept { return static_cast<int32_t>(fPageCount.load(std::memory_order_acquire)); }

 private:
  struct Node;
  struct Page;
  struct Chunk;
  struct Directory;

  Node* NodeAt(uint32_t aIndex) const noexcept;
  uint32_t PopList(std::atomic<uint64_t>& aHead) noexcept;
  void PushList(std::atomic<uint64_t>& aHead, uint32_t aFirst, uint32_t aLast) noexcept;
  void AddPage();

  std::atomic<int32_t> fCount{0};
  std::atomic<uint64_t> fFreeHead{0};
  std::atomic<uint64_t> fStackHead{0};
  std::atomic<uint32_t> fPageCount{0};
  Directory* fDirectory;
};

// Pool of idle auto-reset event handles.
class TqvEventPool : public TqvObject {
  QV_CLASS(TqvEventPool)
 public:
  // Creates aInitialCount non-signalled auto-reset events.
  TqvEventPool(int32_t aInitialCount, int32_t aRetainCount);
  ~TqvEventPool() override;

  // An idle event, or a new one when the pool is empty.
  platform::TEventObject* Acquire();
  // Keeps the handle for reuse.
  void Release(platform::TEventObject* aHandle);
  // Closes pooled handles while more than the retain count are pooled.
  void Trim();
  int32_t PooledCount() const noexcept { return fStack.Count(); }

 private:
  TqvThreadSafeStack fStack;
  std::atomic<int32_t> fRetainCount;
};

// The process-wide event pool (250 events, retain count 2500), present while
// the engine is initialised.
TqvEventPool* qvGlobalEventPool() noexcept;

// An auto-reset event taken from the global pool (or created when there is
// no pool) and given back when the event is freed.
class TqvEvent : public TqvObject {
  QV_CLASS(TqvEvent)
 public:
  TqvEvent();
  ~TqvEvent() override;

  // Waits for the event; aTimeoutMs 0 means no time-out.
  platform::TWaitResult WaitFor(uint32_t aTimeoutMs);
  void SignalEvent();

 private:
  platform::TEventObject* fHandle;
};

// Main-thread flag: set only for the thread that initialised the engine.
bool qvIsMainThread() noexcept;
void qvSetMainThread(bool aValue) noexcept;

// Per-thread callback; qvCallThreadCallback calls it when one is set.
using TqvThreadCallback = std::function<void()>;
void qvSetThreadCallback(TqvThreadCallback aCallback);
void qvCallThreadCallback();
// Whether the calling thread has a callback set.
bool qvHasThreadCallback() noexcept;

// Unit start and end (called by the foundation's initialisation).
void qvllSyncInitialize();
void qvllSyncFinalize();

}  // namespace quill
