/*
 * Threads block and wake here through a mutex and a condition variable held by each object:
 * SetEvent or Release changes the guarded state and notifies, and WaitFor sleeps until that state
 * lets it through or the time-out passes. A set manual-reset event also opens an atomic flag, so
 * waits on it return without the mutex. Closing an event that still has waiters leaves its
 * deletion to the last of them.
 */
#include "platform/SyncObjs.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quill::platform {

void TEventObject::SetEvent()
{
  std::lock_guard<std::mutex> guard(fMutex);
  fSignaled = true;
  if (fManualReset)
    fOpen.store(true, std::memory_order_release);
  if (fManualReset)
    fCond.notify_all();
  else
    fCond.notify_one();
}

void TEventObject::ResetEvent()
{
  std::lock_guard<std::mutex> guard(fMutex);
  fSignaled = false;
  fOpen.store(false, std::memory_order_release);
}

TWaitResult TEventObject::WaitFor(uint32_t aTimeoutMs)
{
  if (fOpen.load(std::memory_order_acquire))
    return TWaitResult::wrSignaled;
  std::unique_lock<std::mutex> lock(fMutex);
  ++fWaiters;
  bool signaled = true;
  if (aTimeoutMs == INFINITE)
    fCond.wait(lock, [this] { return fSignaled; });
  else
    signaled = fCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return fSignaled; });
  // An automatic-reset event is taken back under the same lock that saw it set, so a second waiter
  // finds it unset.
  if (signaled && !fManualReset)
    fSignaled = false;
  // The last waiter of a closed event frees it.
  bool last = --fWaiters == 0 && fClosed;
  // The mutex is a member, so it must be unlocked before the event is deleted.
  lock.unlock();
  if (last)
    delete this;
  return signaled ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

void TEventObject::Close(TEventObject* aEvent)
{
  if (!aEvent)
    return;
  {
    std::lock_guard<std::mutex> guard(aEvent->fMutex);
    if (aEvent->fWaiters > 0) {
      aEvent->fClosed = true;
      return;
    }
  }
  delete aEvent;
}

bool TSemaphore::Release(int32_t aCount)
{
  std::lock_guard<std::mutex> guard(fMutex);
  // Comparing with the room left avoids overflow in fCount + aCount: with a maximum of 10 and a
  // count of 8, releasing 3 is refused.
  if (aCount < 1 || aCount > fMaximum - fCount)
    return false;
  fCount += aCount;
  if (aCount == 1)
    fCond.notify_one();
  else
    fCond.notify_all();
  return true;
}

TWaitResult TSemaphore::WaitFor(uint32_t aTimeoutMs)
{
  std::unique_lock<std::mutex> lock(fMutex);
  auto free = [this] { return fCount > 0; };
  if (aTimeoutMs == INFINITE)
    fCond.wait(lock, free);
  else if (!fCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), free))
    return TWaitResult::wrTimeout;
  --fCount;
  return TWaitResult::wrSignaled;
}

uint32_t detail::ReadCurrentThreadId() noexcept
{
  const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  detail::tCurrentThreadId = id;
  return id;
}

void YieldThread() noexcept
{
  ::sched_yield();
}

void SleepMs(uint32_t aMilliseconds) noexcept
{
  std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
}

}  // namespace quill::platform
