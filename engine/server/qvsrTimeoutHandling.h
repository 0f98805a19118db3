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
#include "platform/Clock.h"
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

namespace detail {

// The time-out state of one thread. It is the thread's IqvOperationTimeout
// once the thread has started an operation. Trivially destroyed: the state
// lives as long as the thread's storage, so no thread-exit work is due and
// an access needs no initialisation guard. Declared here so that the frame
// of every public operation saves, starts and gives back the time-out in
// line (its fields are the time-out functions' business otherwise).
class TqvThreadTimeout final : public IqvOperationTimeout {
 public:
  uint32_t GetRemaining() override;
  void Continue() override;
  void ApplyDueReduction(uint64_t aNow);

  uint64_t Deadline = qvDeadlineNeverSet;
  uint64_t Now = 0;
  bool HaveNow = false;
  int32_t Nesting = 0;
  uint64_t LastCallback = 0;
  TqvCancelFlag Cancel{false};
  int32_t ReductionNesting = 0;
  bool ReductionPending = false;
  uint64_t ReductionDue = 0;
  int32_t SavedPriority = INT32_MIN;
  int32_t ReducedPriority = 0;
};

extern constinit thread_local TqvThreadTimeout tThreadTimeout;

}  // namespace detail

// Gives the calling thread back, at the end of the scope, the time-out it
// had at its start: the installed IqvOperationTimeout and the deadline. The
// frame of a public operation and the opening of a session run in one, so
// that neither the deadline of a finished operation nor the state it
// installed governs what the thread does afterwards (e.g. storage work
// outside any session, which must then never time out).
class TqvOperationTimeoutScope {
 public:
  TqvOperationTimeoutScope() noexcept : TqvOperationTimeoutScope(false, 0) {}
  // With aStart, also starts the operation's time-out as TimeoutStart
  // (aTimeout) does (not forced), in the same step: the frame's one touch
  // of the thread's state on the way in.
  TqvOperationTimeoutScope(bool aStart, uint32_t aTimeout) noexcept
  {
    detail::TqvThreadTimeout& state = detail::tThreadTimeout;
    fOwn = &state;
    fInstalled = qvGetThreadTimeout();
    fDeadline = state.Deadline;
    if (aStart) {
      if (state.Nesting < 1)
        state.Deadline = aTimeout == 0 ? qvNoDeadline : platform::GetTickCount64() + aTimeout;
      qvSetThreadTimeout(&state);
    }
  }
  ~TqvOperationTimeoutScope()
  {
    // A thread that had no time-out installed keeps the deadline: a session
    // lock it enters later outside a frame installs the state again with it.
    if (fInstalled == fOwn)
      fOwn->Deadline = fDeadline;
    qvSetThreadTimeout(fInstalled);
  }
  TqvOperationTimeoutScope(const TqvOperationTimeoutScope&) = delete;
  TqvOperationTimeoutScope& operator=(const TqvOperationTimeoutScope&) = delete;

 private:
  IqvOperationTimeout* fInstalled;
  uint64_t fDeadline;
  // The thread's own state, found once on the way in.
  detail::TqvThreadTimeout* fOwn;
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
  // The first entry of a thread whose cancel flag is registered already,
  // with nobody waiting, is taken in line; everything else out of line.
  [[gnu::always_inline]] void Enter() { Enter(platform::GetCurrentThreadId()); }
  // Enter for the calling thread aSelf (its GetCurrentThreadId), which the
  // caller looked up once for the Leave as well.
  [[gnu::always_inline]] void Enter(uint32_t aSelf)
  {
    const uint32_t self = aSelf;
    uint32_t owner = 0;
    if (fOwner.load(std::memory_order_relaxed) == 0 && fQueued.load(std::memory_order_acquire) == 0 &&
        fEntryCount.load(std::memory_order_relaxed) == 0 &&
        fOwner.compare_exchange_strong(owner, self, std::memory_order_seq_cst)) {
      fEntryCount.store(1, std::memory_order_release);
      // As TimeoutCancelFlag: the thread's state becomes its time-out when
      // it has none.
      detail::TqvThreadTimeout& state = detail::tThreadTimeout;
      if (!qvGetThreadTimeout())
        qvSetThreadTimeout(&state);
      TqvCancelFlag* cancel = &state.Cancel;
      if (fCancelThread.load(std::memory_order_relaxed) == self &&
          fOwnerCancel.load(std::memory_order_relaxed) == cancel && !cancel->load(std::memory_order_acquire))
        return;
      RegisterOwner(self, cancel);
      return;
    }
    EnterOutOfLine();
  }
  // Raises 8455 when the caller is not inside. The last Leave clears a
  // failure marked without clean-up, or runs a requested clean-up.
  [[gnu::always_inline]] void Leave() { Leave(platform::GetCurrentThreadId()); }
  // Leave for the calling thread aSelf (its GetCurrentThreadId).
  [[gnu::always_inline]] void Leave(uint32_t aSelf)
  {
    // The last leave of a lock that did not fail, with nobody waiting, in
    // line; everything else out of line.
    const uint32_t self = aSelf;
    if (fOwner.load(std::memory_order_relaxed) == self && fEntryCount.load(std::memory_order_relaxed) == 1) {
      fEntryCount.store(0, std::memory_order_release);
      uint32_t owner = self;
      if (fQueued.load(std::memory_order_acquire) == 0 &&
          fOwner.compare_exchange_strong(owner, 0, std::memory_order_seq_cst))
        return;
      ReleaseOwnership(self, false);
      return;
    }
    LeaveOutOfLine();
  }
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
  void EnterOutOfLine();
  void LeaveOutOfLine();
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
