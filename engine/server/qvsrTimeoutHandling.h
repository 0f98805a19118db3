// The two small mechanisms that guard every server operation: the session
// lock, and the operation time-out of the calling thread.
//
// Session lock (TqvSimpleLock). One per session, shared by the session and
// all its databases, transaction contexts, cursors and statements. One
// thread at a time works in a session: the owner may enter again (the lock
// counts its entries), any other thread is refused at once with 8455
// ("System has been illegally re-entered."), never blocked. A lock marked
// failed answers 9990 ("Invalid handle to the function.") to every entry;
// the thread inside is cancelled through its cancel flag, so that its next
// TimeoutCheck stops the operation with 15461. The clean-up callback of a
// failed lock runs exactly once: at once when nobody is inside, else in the
// last Leave of the thread that was inside.
//
// Task threads. A background task of the session (qvsrServerTasks.h) runs
// on a thread of its own that registers with the lock while it runs and
// takes the lock only around each step of its work. Meeting the lock held
// by a task thread (or handed on to one that waits), any caller waits for
// that step, bounded by its remaining time-out (8455 only when fewer than
// 6 ms are left). A task thread that meets the lock held by anyone waits
// until it is free, the lock fails (9990) or its task is cancelled
// (13062). Two threads that are not task threads still refuse each other
// at once with 8455. Waiters queue in arrival order and the lock goes to the
// first of them when it is freed, so neither the session's own thread nor
// a task thread can keep the other out by entering again at once.
//
//   owner       one atomic word: the kernel id of the thread inside (0 when
//               free) and the failed bit. A first Enter takes the lock with
//               one exchange of the word, a last Leave gives it back with
//               one; marking the lock failed sets the bit in the same word,
//               so that the exchange of a thread entering or leaving at the
//               same time fails and takes the slow path below
//   entries     the owner's entry count (changed only by the owner)
//   spin flag   guards the fields below between the slow paths of a first
//               Enter / last Leave and a thread that marks the lock failed:
//   cancel      the cancel flag of the thread that registered last, with
//               that thread's id. It stays registered when the thread
//               leaves, so that the same thread entering again (the usual
//               case: one thread making call after call) takes no spin
//               flag; the flag is set only for the thread that owns the
//               lock when it is marked failed, and a first Enter that finds
//               its flag set resets it under the spin flag
//   clean-up requested, clean-up run
//
// Operation time-out. Each thread has one state (thread_local): the deadline
// of its current operation on the monotonic clock (platform/Clock.h), a
// nesting count, a cancel flag, the tick of the last periodic callback and a
// pending priority reduction. TimeoutStart sets the deadline (unless an
// outer operation's deadline is kept, see TimeoutNestingEnter) and installs
// the state as the thread's IqvOperationTimeout (so does entering a session
// lock, see TimeoutCancelFlag), so that the storage engine's TimeoutCheck
// and TimeoutRemaining (engine/foundation/qvsrTimeout.h, used here as they
// are) stop on the same deadline:
//   - a deadline that was never set (a thread that checks before it started
//     an operation) counts as passed;
//   - "no deadline" (TimeoutStart with 0) never expires;
//   - TimeoutCheck raises 15461 when the cancel flag is set, the deadline
//     passed or less than 10 ms remain; otherwise it calls the thread's
//     callback (qvCallThreadCallback) at most once a second and applies a
//     priority reduction that has come due;
//   - TimeoutRemaining answers 0 without a deadline, 1 when passed, never
//     set or cancelled, else the milliseconds left. Lock waits wait only
//     while it answers more than 5.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvsrTimeout.h"
#include "platform/SyncObjs.h"

namespace quill {

// The cancel flag of a thread's operation.
using TqvCancelFlag = std::atomic<bool>;

// Deadline states besides a tick.
inline constexpr uint64_t qvDeadlineNeverSet = 0;
inline constexpr uint64_t qvNoDeadline = UINT64_MAX;

// Starts the calling thread's operation time-out: the deadline becomes now +
// aTimeout ms (no deadline for 0), unless the thread is inside a nesting
// (TimeoutNestingEnter) and aForce is not set, when the outer operation's
// deadline stays.
void TimeoutStart(uint32_t aTimeout, bool aForce = false);
// The calling thread's deadline: a tick of the monotonic clock,
// qvDeadlineNeverSet or qvNoDeadline.
uint64_t TimeoutDeadline();
// The calling thread's cancel flag; setting it stops the thread's operation
// at its next TimeoutCheck. Installs the thread's state as its time-out when
// the thread has none (a thread entering a session without TimeoutStart).
TqvCancelFlag* TimeoutCancelFlag();
// Brackets an inner call of public server operations from inside an
// operation, so that the inner TimeoutStart keeps the outer deadline.
// Leaving more often than entering is an assertion failure.
void TimeoutNestingEnter();
void TimeoutNestingLeave();

// Lowers the calling thread's priority to normal once aDelay ms have passed
// (found by the next TimeoutCheck or TimeoutRemaining); PriorityReductionEnd
// gives the thread its old priority back. Calls nest; only the outermost
// pair acts. A delay of 0 or 0xFFFFFFFF reduces nothing.
void PriorityReductionStart(uint32_t aDelay);
void PriorityReductionEnd();

// Gives the calling thread back, at the end of the scope, the time-out it
// had at its start: the installed IqvOperationTimeout and the deadline. The
// frame of a public operation and the opening of a session run in one, so
// that neither the deadline of a finished operation nor the state it
// installed governs what the thread does afterwards (e.g. storage work
// outside any session, which must then never time out).
class TqvOperationTimeoutScope {
 public:
  TqvOperationTimeoutScope() noexcept;
  // With aStart, also starts the operation's time-out as TimeoutStart
  // (aTimeout) does (not forced), in the same step: the frame's one touch
  // of the thread's state on the way in.
  TqvOperationTimeoutScope(bool aStart, uint32_t aTimeout) noexcept;
  ~TqvOperationTimeoutScope();
  TqvOperationTimeoutScope(const TqvOperationTimeoutScope&) = delete;
  TqvOperationTimeoutScope& operator=(const TqvOperationTimeoutScope&) = delete;

 private:
  IqvOperationTimeout* fInstalled;
  uint64_t fDeadline;
  // The thread's own state, found once on the way in.
  IqvOperationTimeout* fOwn;
};

// Keeps the outer deadline for a scope (TimeoutNestingEnter / Leave).
class TqvTimeoutNesting {
 public:
  TqvTimeoutNesting() { TimeoutNestingEnter(); }
  // A balanced leave cannot fail.
  ~TqvTimeoutNesting();
  TqvTimeoutNesting(const TqvTimeoutNesting&) = delete;
  TqvTimeoutNesting& operator=(const TqvTimeoutNesting&) = delete;
};

// The session lock. Made by its session with the session's clean-up; freed
// only while no thread is inside (assertion).
class TqvSimpleLock : public TqvObject {
  QV_CLASS(TqvSimpleLock)
 public:
  using TCleanup = std::function<void()>;

  explicit TqvSimpleLock(TCleanup aCleanup);
  ~TqvSimpleLock() override;
  // Asserts that no thread is inside.
  void BeforeDestruction() override;

  // Raises 9990 when failed, 8455 when another thread is inside. An entry
  // that finds the lock failed only after it got in is undone (the clean-up
  // runs when it was requested) and raises 9990; the lock stays failed.
  void Enter();
  // Raises 8455 when the caller is not inside. The last Leave clears a
  // failure marked without clean-up, or runs a requested clean-up.
  void Leave();
  // Marks the lock failed and cancels the thread inside. With aRunCleanup
  // the clean-up is requested (and runs at once when nobody is inside);
  // with aWait as well the call waits up to 60 s for it, except in the
  // thread that is inside (its own last Leave runs it).
  void MarkFailed(bool aRunCleanup, bool aWait);
  // Waits without limit until the requested clean-up has run and no thread
  // is inside; for the destruction of a session, which must not free the
  // objects of a thread still at work. The caller must not be inside
  // (assertion).
  void WaitUntilCleanedUp();

  // A task thread of the session (its kernel id) and its task's cancel
  // request; registered while the thread runs the task.
  void RegisterTaskThread(uint32_t aThread, const std::atomic<bool>* aCancel);
  void UnregisterTaskThread(uint32_t aThread);
  bool IsTaskThread(uint32_t aThread);
  // Threads waiting for the lock (see the top).
  int32_t WaitingCount() const noexcept { return fQueued.load(std::memory_order_acquire); }

  bool IsFailed() const noexcept { return (fOwner.load(std::memory_order_acquire) & kFailedBit) != 0; }
  bool CleanupHasRun() const noexcept { return fCleanupRun.load(std::memory_order_acquire); }
  uint32_t OwnerThread() const noexcept { return fOwner.load(std::memory_order_acquire) & ~kFailedBit; }
  int32_t EntryCount() const noexcept { return fEntryCount.load(std::memory_order_acquire); }

 private:
  void TakeSpin() noexcept;
  void WaitForSpin() noexcept;
  void ReleaseSpin();
  // Takes the clean-up when it is requested and has not run (under the spin
  // flag); the caller runs it after releasing the flag.
  bool ClaimCleanup() noexcept;
  void RunCleanup() noexcept;
  // The slow end of a first entry or last leave: the spin-flag part and the
  // owner's release.
  void ReleaseOwnership(uint32_t aThread, bool aKeepFailed);
  // The slow part of a first entry: registers the caller's cancel flag and
  // resets it, or undoes the entry when the lock failed meanwhile (9990).
  void RegisterOwner(uint32_t aThread, TqvCancelFlag* aCancel);
  // The slow path of a first entry while task threads are registered:
  // queues the caller and waits for its turn (see the top); on return the
  // caller owns the lock.
  void WaitForTurn(uint32_t aThread);
  // Under the wait state's mutex: the cancel request of a registered task
  // thread, or nullptr when aThread is none.
  const std::atomic<bool>* TaskCancelOf(uint32_t aThread) const noexcept;

  struct TTaskThread {
    uint32_t Thread;
    const std::atomic<bool>* Cancel;
  };

  // In the owner word beside the thread id (kernel ids stay far below it).
  static constexpr uint32_t kFailedBit = 0x80000000u;

  std::atomic<uint32_t> fOwner{0};
  std::atomic<int32_t> fEntryCount{0};
  std::atomic<uint32_t> fSpin{0};
  std::atomic<TqvCancelFlag*> fOwnerCancel{nullptr};
  std::atomic<uint32_t> fCancelThread{0};
  std::atomic<bool> fCleanupRequested{false};
  std::atomic<bool> fCleanupRun{false};
  TCleanup fCleanup;
  platform::TEventObject fCleanupDone{true, false};
  // Task threads and the queue of waiting threads, under its mutex. Shared,
  // so that a thread that has just let the lock go (after which the lock
  // may be freed at once) can still wake the waiters through its own copy.
  struct TWaitState {
    std::mutex Mutex;
    std::condition_variable Turn;
    std::vector<TTaskThread> TaskThreads;
    std::deque<uint32_t> Waiting;
  };
  std::shared_ptr<TWaitState> fWait = std::make_shared<TWaitState>();
  std::atomic<int32_t> fTaskThreadCount{0};
  std::atomic<int32_t> fQueued{0};
};

}  // namespace quill
