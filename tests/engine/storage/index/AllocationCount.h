// Counts the heap allocations of the calling thread, so that a test can show
// that an operation allocates nothing, makes them fail on purpose, and counts
// the allocations not yet released (for leaks). The storage tests replace every plain
// form of operator new and delete with counting ones (AllocationCount.cpp).
#pragma once

namespace quill::test {

// The allocations aAction makes on this thread.
template <class F>
long CountAllocations(F&& aAction);

// Makes allocations of the calling thread fail: the aNth from now on
// (counted from 1) throws std::bad_alloc (the nothrow forms answer
// nullptr), and with aPersistent every later one too, until
// StopFailingAllocations. aNth 0 only counts.
void FailAllocations(long aNth, bool aPersistent) noexcept;
// Ends the failures; answers the allocations counted since FailAllocations.
long StopFailingAllocations() noexcept;
// An allocation failed since FailAllocations.
bool AllocationFailed() noexcept;
// Suspends the failures of the calling thread (its allocations neither
// fail nor count) and answers whether they were running;
// ResumeFailingAllocations with that answer goes on where they stopped.
bool SuspendFailingAllocations() noexcept;
void ResumeFailingAllocations(bool aWasFailing) noexcept;
// The allocations of every thread not yet released.
long LiveAllocations() noexcept;

namespace detail {
void StartCounting() noexcept;
long StopCounting() noexcept;
}  // namespace detail

template <class F>
long CountAllocations(F&& aAction)
{
  detail::StartCounting();
  try {
    aAction();
  } catch (...) {
    detail::StopCounting();
    throw;
  }
  return detail::StopCounting();
}

}  // namespace quill::test
