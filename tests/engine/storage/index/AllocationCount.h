// Counts the heap allocations of the calling thread, so that a test can show
// that an operation allocates nothing. The storage tests replace every plain
// form of operator new and delete with counting ones (AllocationCount.cpp).
#pragma once

namespace quill::test {

// The allocations aAction makes on this thread.
template <class F>
long CountAllocations(F&& aAction);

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
