#include "engine/server/qvsrTimeoutHandling.h"

#include <chrono>
#include <climits>
#include <type_traits>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllSync.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSimpleLock, TqvObject)

namespace {

// Below this many milliseconds an operation cannot finish a step in time.
constexpr uint64_t kTimeoutMargin = 10;
// The thread's callback runs at most once in this many milliseconds.
constexpr uint64_t kCallbackInterval = 1000;
constexpr uint32_t kCleanupWaitMs = 60000;
constexpr uint32_t kNoDelay = 0xFFFFFFFFu;
constexpr int32_t kNoPriority = INT32_MIN;
// The priority a reduction lowers to: normal.
constexpr int32_t kReducedPriority = 0;

}  // namespace

namespace detail {

constinit thread_local TqvThreadTimeout tThreadTimeout;
static_assert(std::is_trivially_destructible_v<TqvThreadTimeout>);
static_assert(kNoPriority == INT32_MIN && kReducedPriority == 0);

uint32_t TqvThreadTimeout::GetRemaining()
{
  HaveNow = false;
  if (Cancel.load(std::memory_order_acquire))
    return 1;
  if (Deadline == qvNoDeadline)
    return 0;
  const uint64_t now = platform::GetTickCount64();
  // TimeoutCheck calls Continue right after: one clock read serves both.
  Now = now;
  HaveNow = true;
  if (Deadline == qvDeadlineNeverSet || Deadline <= now)
    return 1;
  const uint64_t left = Deadline - now;
  if (left > 1)
    ApplyDueReduction(now);
  return static_cast<uint32_t>(left);
}

void TqvThreadTimeout::Continue()
{
  // Without a callback to call or a reduction to apply the clock is not
  // read: a statement checks before each of its steps.
  if (!HaveNow && !ReductionPending && !qvHasThreadCallback())
    return;
  uint64_t now = HaveNow ? Now : platform::GetTickCount64();
  HaveNow = false;
  if (LastCallback + kCallbackInterval < now) {
    qvCallThreadCallback();
    now = platform::GetTickCount64();
    LastCallback = now;
  }
  ApplyDueReduction(now);
}

void TqvThreadTimeout::ApplyDueReduction(uint64_t aNow)
{
  if (!ReductionPending || ReductionDue >= aNow)
    return;
  ReductionPending = false;
  const uint32_t self = platform::GetCurrentThreadId();
  int32_t current = 0;
  if (platform::GetThreadPriorityValue(self, current)) {
    SavedPriority = current;
    platform::SetThreadPriorityValue(self, ReducedPriority);
  }
}

}  // namespace detail

namespace {

using TThreadTimeout = detail::TqvThreadTimeout;

}  // namespace

void TimeoutStart(uint32_t aTimeout, bool aForce)
{
  TThreadTimeout& state = detail::tThreadTimeout;
  if (aForce || state.Nesting < 1)
    state.Deadline = aTimeout == 0 ? qvNoDeadline : platform::GetTickCount64() + aTimeout;
  qvSetThreadTimeout(&state);
}

uint64_t TimeoutDeadline()
{
  return detail::tThreadTimeout.Deadline;
}

TqvCancelFlag* TimeoutCancelFlag()
{
  // A thread that enters a session without having started an operation
  // gets the state as its time-out, with a deadline never set: its checks
  // stop at once.
  TThreadTimeout& state = detail::tThreadTimeout;
  if (!qvGetThreadTimeout())
    qvSetThreadTimeout(&state);
  return &state.Cancel;
}

void TimeoutNestingEnter()
{
  ++detail::tThreadTimeout.Nesting;
}

void TimeoutNestingLeave()
{
  TThreadTimeout& state = detail::tThreadTimeout;
  platform::Assert(state.Nesting > 0);
  --state.Nesting;
}

TqvTimeoutNesting::~TqvTimeoutNesting()
{
  --detail::tThreadTimeout.Nesting;
}

void PriorityReductionStart(uint32_t aDelay)
{
  TThreadTimeout& state = detail::tThreadTimeout;
  if (++state.ReductionNesting > 1)
    return;
  state.SavedPriority = kNoPriority;
  if (aDelay != 0 && aDelay != kNoDelay) {
    state.ReductionPending = true;
    state.ReductionDue = platform::GetTickCount64() + aDelay;
  } else {
    state.ReductionPending = false;
    state.ReductionDue = 0;
    state.ReducedPriority = kReducedPriority;
  }
}

void PriorityReductionEnd()
{
  TThreadTimeout& state = detail::tThreadTimeout;
  if (--state.ReductionNesting > 0)
    return;
  if (!state.ReductionPending && state.SavedPriority != kNoPriority)
    platform::SetThreadPriorityValue(platform::GetCurrentThreadId(), state.SavedPriority);
  state.ReductionNesting = 0;
  state.ReductionPending = false;
  state.ReductionDue = 0;
  state.SavedPriority = kNoPriority;
  state.ReducedPriority = kReducedPriority;
}

// ---------------------------------------------------------------------------
// TqvSimpleLock

TqvSimpleLock::TqvSimpleLock(TCleanup aCleanup) : fCleanup(std::move(aCleanup)) {}

TqvSimpleLock::~TqvSimpleLock() = default;

void TqvSimpleLock::BeforeDestruction()
{
  platform::Assert(OwnerThread() == 0);
  TqvObject::BeforeDestruction();
}

inline void TqvSimpleLock::TakeSpin() noexcept
{
  // Free at the first try but for a thread that marks the lock failed
  // meanwhile: the wait stays out of the way of every entry's path.
  uint32_t expected = 0;
  if (!fSpin.compare_exchange_strong(expected, 1, std::memory_order_acquire)) [[unlikely]]
    WaitForSpin();
}

void TqvSimpleLock::WaitForSpin() noexcept
{
  uint32_t expected = 0;
  while (!fSpin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    platform::SleepMs(1);
  }
}

inline void TqvSimpleLock::ReleaseSpin()
{
  // Only the holder clears the flag: a plain store does, and nobody else
  // can set it meanwhile.
  if (fSpin.load(std::memory_order_relaxed) != 1) [[unlikely]]
    throw EqvBaseException(qvErrReEntered);
  fSpin.store(0, std::memory_order_release);
}

bool TqvSimpleLock::ClaimCleanup() noexcept
{
  if (!fCleanupRequested.load(std::memory_order_acquire) || fCleanupRun.load(std::memory_order_acquire))
    return false;
  fCleanupRun.store(true, std::memory_order_release);
  return true;
}

void TqvSimpleLock::RunCleanup() noexcept
{
  try {
    if (fCleanup)
      fCleanup();
  } catch (...) {
    // A failing clean-up must not keep the session from going.
  }
  fCleanupDone.SetEvent();
}

void TqvSimpleLock::EnterOutOfLine()
{
  const uint32_t self = platform::GetCurrentThreadId();
  uint32_t owner = fOwner.load(std::memory_order_relaxed);
  if (owner & kFailedBit)
    throw EqvBaseException(qvErrInvalidHandle);
  // Only the owner sets the owner to itself: a re-entry needs no exchange.
  if (owner == self) {
    // Only the owner changes the count; others merely read it.
    const int32_t count = fEntryCount.load(std::memory_order_relaxed);
    platform::Assert(count > 0);
    fEntryCount.store(count + 1, std::memory_order_relaxed);
    return;
  }
  owner = 0;
  if (fQueued.load(std::memory_order_acquire) != 0 ||
      !fOwner.compare_exchange_strong(owner, self, std::memory_order_seq_cst)) {
    if (owner & kFailedBit)
      throw EqvBaseException(qvErrInvalidHandle);
    if (fTaskThreadCount.load(std::memory_order_acquire) == 0 && fQueued.load(std::memory_order_acquire) == 0)
      throw EqvBaseException(qvErrReEntered);
    WaitForTurn(self);
  }
  platform::Assert(EntryCount() == 0);
  fEntryCount.store(1, std::memory_order_release);
  // First entry. The thread that entered last and left finds its cancel
  // flag still registered: unless the flag is set, nothing is to be done.
  // A thread marking the lock failed from now on sees this thread as the
  // owner and sets that flag; its failed bit makes this thread's last Leave
  // take the slow path.
  TqvCancelFlag* cancel = TimeoutCancelFlag();
  if (fCancelThread.load(std::memory_order_relaxed) == self &&
      fOwnerCancel.load(std::memory_order_relaxed) == cancel && !cancel->load(std::memory_order_acquire))
    return;
  RegisterOwner(self, cancel);
}

void TqvSimpleLock::RegisterOwner(uint32_t aThread, TqvCancelFlag* aCancel)
{
  // Let a thread that marks the lock failed reach this thread's flag.
  TakeSpin();
  fOwnerCancel.store(aCancel, std::memory_order_relaxed);
  fCancelThread.store(aThread, std::memory_order_relaxed);
  const bool failed = IsFailed();
  aCancel->store(failed, std::memory_order_release);
  ReleaseSpin();
  if (failed) {
    // Failed while this thread got in: undo the entry, so that the lock is
    // free again and a requested clean-up runs.
    fEntryCount.store(0, std::memory_order_release);
    ReleaseOwnership(aThread, true);
    throw EqvBaseException(qvErrInvalidHandle);
  }
}

void TqvSimpleLock::LeaveOutOfLine()
{
  const uint32_t self = platform::GetCurrentThreadId();
  if (OwnerThread() != self)
    throw EqvBaseException(qvErrReEntered);
  const int32_t count = fEntryCount.load(std::memory_order_relaxed) - 1;
  fEntryCount.store(count, std::memory_order_release);
  if (count > 0)
    return;
  // The last touch of the lock when nobody waits and nothing failed: the
  // exchange fails when the failed bit was set meanwhile.
  uint32_t owner = self;
  if (fQueued.load(std::memory_order_acquire) == 0 &&
      fOwner.compare_exchange_strong(owner, 0, std::memory_order_seq_cst))
    return;
  ReleaseOwnership(self, false);
}

void TqvSimpleLock::ReleaseOwnership(uint32_t aThread, bool aKeepFailed)
{
  TakeSpin();
  bool run = false;
  if (!fCleanupRequested.load(std::memory_order_acquire)) {
    if (!aKeepFailed)
      fOwner.fetch_and(~kFailedBit, std::memory_order_acq_rel);
  } else {
    run = ClaimCleanup();
  }
  // Waiters are woken through a copy of the wait state: a waiter that comes
  // after this look wakes by itself within its slice.
  std::shared_ptr<TWaitState> wait;
  if (fQueued.load(std::memory_order_acquire) != 0)
    wait = fWait;
  // The owner goes, keeping the failed bit, as the last touch of the lock:
  // WaitUntilCleanedUp lets the lock go once the clean-up ran and the owner
  // is 0. Without a clean-up to run here it goes under the spin flag, so
  // that a thread marking the lock failed meanwhile either comes before
  // (and leaves a requested clean-up to the claim above) or finds the lock
  // free (and runs it itself); with one, after it.
  const auto release = [&] {
    uint32_t owner = fOwner.load(std::memory_order_acquire);
    return (owner & ~kFailedBit) == aThread &&
           fOwner.compare_exchange_strong(owner, owner & kFailedBit, std::memory_order_acq_rel);
  };
  bool mine = true;
  if (!run)
    mine = release();
  ReleaseSpin();
  if (run) {
    RunCleanup();
    mine = release();
  }
  if (!mine)
    throw EqvBaseException(qvErrReEntered);
  if (wait) {
    std::lock_guard<std::mutex> guard(wait->Mutex);
    wait->Turn.notify_all();
  }
}

void TqvSimpleLock::RegisterTaskThread(uint32_t aThread, const std::atomic<bool>* aCancel)
{
  std::lock_guard<std::mutex> guard(fWait->Mutex);
  fWait->TaskThreads.push_back({aThread, aCancel});
  fTaskThreadCount.store(int32_t(fWait->TaskThreads.size()), std::memory_order_release);
}

void TqvSimpleLock::UnregisterTaskThread(uint32_t aThread)
{
  std::lock_guard<std::mutex> guard(fWait->Mutex);
  auto& tasks = fWait->TaskThreads;
  for (auto it = tasks.begin(); it != tasks.end(); ++it)
    if (it->Thread == aThread) {
      tasks.erase(it);
      break;
    }
  fTaskThreadCount.store(int32_t(tasks.size()), std::memory_order_release);
  // A waiter that waited for this thread decides again.
  fWait->Turn.notify_all();
}

bool TqvSimpleLock::IsTaskThread(uint32_t aThread)
{
  std::lock_guard<std::mutex> guard(fWait->Mutex);
  return TaskCancelOf(aThread) != nullptr;
}

const std::atomic<bool>* TqvSimpleLock::TaskCancelOf(uint32_t aThread) const noexcept
{
  for (const TTaskThread& task : fWait->TaskThreads)
    if (task.Thread == aThread)
      return task.Cancel;
  return nullptr;
}

void TqvSimpleLock::WaitForTurn(uint32_t aThread)
{
  // How long a waiter sleeps before it looks at its time-out, the failure
  // and the cancel request again; a freed lock wakes it at once.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  // A caller without a deadline waits as long as the step takes; one whose
  // deadline is this close gives up.
  constexpr uint32_t kLockWaitMargin = 5;
  const std::shared_ptr<TWaitState> wait = fWait;
  std::unique_lock<std::mutex> lock(wait->Mutex);
  const std::atomic<bool>* cancel = TaskCancelOf(aThread);
  std::deque<uint32_t>& waiting = wait->Waiting;
  waiting.push_back(aThread);
  fQueued.fetch_add(1, std::memory_order_acq_rel);
  struct TDequeue {
    TqvSimpleLock& Lock;
    TWaitState& Wait;
    uint32_t Thread;
    ~TDequeue()
    {
      for (auto it = Wait.Waiting.begin(); it != Wait.Waiting.end(); ++it)
        if (*it == Thread) {
          Wait.Waiting.erase(it);
          break;
        }
      Lock.fQueued.fetch_sub(1, std::memory_order_acq_rel);
      // The next waiter may be first now.
      Wait.Turn.notify_all();
    }
  } dequeue{*this, *wait, aThread};
  for (;;) {
    if (IsFailed())
      throw EqvBaseException(qvErrInvalidHandle);
    if (cancel && cancel->load(std::memory_order_acquire))
      throw EqvBaseException(qvErrUpdateAborted);
    const uint32_t owner = OwnerThread();
    if (owner == 0 && waiting.front() == aThread) {
      uint32_t expected = 0;
      if (fOwner.compare_exchange_strong(expected, aThread, std::memory_order_acq_rel))
        return;
      continue;
    }
    // The thread this caller waits for: the one inside, or the first in
    // the queue when the lock is free.
    const uint32_t holder = owner != 0 ? owner : waiting.front();
    if (!cancel) {
      if (holder != aThread && !TaskCancelOf(holder))
        throw EqvBaseException(qvErrReEntered);
      const uint32_t remaining = TimeoutRemaining();
      if (remaining != 0 && remaining <= kLockWaitMargin)
        throw EqvBaseException(qvErrReEntered);
    }
    wait->Turn.wait_for(lock, kSlice);
  }
}

void TqvSimpleLock::MarkFailed(bool aRunCleanup, bool aWait)
{
  if (aRunCleanup)
    fCleanupRequested.store(true, std::memory_order_release);
  // Also on a lock that is failed already: a clean-up requested now must
  // still run when nobody is inside.
  TakeSpin();
  // The owner at the moment the bit is set: a thread entering after it
  // finds the bit, one leaving after it takes the slow path under the spin
  // flag and runs a requested clean-up itself.
  const uint32_t owner = fOwner.fetch_or(kFailedBit, std::memory_order_seq_cst) & ~kFailedBit;
  // Only the owner's registered flag: a thread that got in but has not
  // registered yet finds the bit when it does.
  if (owner != 0 && fCancelThread.load(std::memory_order_relaxed) == owner)
    if (TqvCancelFlag* cancel = fOwnerCancel.load(std::memory_order_relaxed))
      cancel->store(true, std::memory_order_release);
  const bool run = owner == 0 && ClaimCleanup();
  ReleaseSpin();
  if (run)
    RunCleanup();
  // The thread inside runs the clean-up in its own last Leave; it cannot
  // wait for that here.
  if (aRunCleanup && aWait && OwnerThread() != platform::GetCurrentThreadId())
    fCleanupDone.WaitFor(kCleanupWaitMs);
}

void TqvSimpleLock::WaitUntilCleanedUp()
{
  platform::Assert(fCleanupRequested.load(std::memory_order_acquire) &&
                   OwnerThread() != platform::GetCurrentThreadId());
  fCleanupDone.WaitFor(platform::INFINITE);
  while (OwnerThread() != 0)
    platform::YieldThread();
}

}  // namespace quill
