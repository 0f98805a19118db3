// Operating-system synchronisation services: event objects (manual or
// automatic reset, waited on with a time-out), counting semaphores, the
// calling thread's 32-bit id, and giving up the rest of the time slice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quill::platform {

enum class TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Waits longer than this are waits without a time-out.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// An event object. A manual-reset event stays set until reset and releases
// every waiter; an automatic-reset event releases one waiter and resets.
class TEventObject {
 public:
  TEventObject(bool aManualReset, bool aInitialState)
      : fManualReset(aManualReset), fSignaled(aInitialState), fOpen(aManualReset && aInitialState)
  {
  }
  TEventObject(const TEventObject&) = delete;
  TEventObject& operator=(const TEventObject&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or aTimeoutMs passed (INFINITE: no time-out).
  TWaitResult WaitFor(uint32_t aTimeoutMs);
  bool ManualReset() const { return fManualReset; }

  // Closes an event as a handle is closed: freed now when no thread waits
  // on it, else by the last waiter when its wait ends. The caller gives up
  // the event; nullptr is ignored.
  static void Close(TEventObject* aEvent);

 private:
  std::mutex fMutex;
  std::condition_variable fCond;
  const bool fManualReset;
  bool fSignaled;
  // fSignaled of a manual-reset event, also readable without the mutex: a
  // wait for a set manual-reset event returns at once without taking it.
  std::atomic<bool> fOpen;
  int32_t fWaiters = 0;
  bool fClosed = false;
};

// A counting semaphore: WaitFor takes one unit, waiting while none is left;
// Release gives units back up to the maximum.
class TSemaphore {
 public:
  TSemaphore(int32_t aInitialCount, int32_t aMaximumCount) : fCount(aInitialCount), fMaximum(aMaximumCount) {}
  TSemaphore(const TSemaphore&) = delete;
  TSemaphore& operator=(const TSemaphore&) = delete;

  // False, changing nothing, when the count would pass the maximum.
  bool Release(int32_t aCount = 1);
  // Waits until a unit is free or aTimeoutMs passed (INFINITE: no time-out).
  TWaitResult WaitFor(uint32_t aTimeoutMs);

 private:
  std::mutex fMutex;
  std::condition_variable fCond;
  int32_t fCount;
  const int32_t fMaximum;
};

namespace detail {
// The calling thread's kernel id once asked for, 0 before. Constant-
// initialised and trivially destroyed, so a read is one access to the
// thread's block without an initialisation guard: the session lock asks
// for it on every entry and leave.
inline thread_local constinit uint32_t tCurrentThreadId = 0;
// Asks the kernel and keeps the answer in tCurrentThreadId.
uint32_t ReadCurrentThreadId() noexcept;
}  // namespace detail

// The calling thread's id as the kernel numbers it (never 0).
inline uint32_t GetCurrentThreadId() noexcept
{
  const uint32_t id = detail::tCurrentThreadId;
  return id != 0 ? id : detail::ReadCurrentThreadId();
}

// Gives up the rest of the calling thread's time slice.
void YieldThread() noexcept;

// Sleeps for the given number of milliseconds.
void SleepMs(uint32_t aMilliseconds) noexcept;

}  // namespace quill::platform
