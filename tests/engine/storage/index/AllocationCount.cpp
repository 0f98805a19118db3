/*
 * Routes the plain forms of operator new and delete through two helpers that keep a per-thread
 * allocation count, a per-thread failure plan and one process-wide balance of blocks not yet
 * released. FailAllocations arms the plan, CountedAlloc consults it on each request, and
 * StopFailingAllocations disarms it and gives the count. StartCounting and StopCounting bracket a
 * measured action and work independently of the plan.
 */
#include "tests/engine/storage/index/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Every plain form of new and delete is replaced, so that each allocation
// meets its own release (the aligned forms stay the library's, in pairs too).
namespace {
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;
// The failure plan of the thread: the number of the failing allocation
// (0: none), whether every later one fails too, the count so far.
thread_local long tFailAt = 0;
thread_local bool tFailPersistent = false;
thread_local bool tFailing = false;
thread_local long tFailCount = 0;
thread_local bool tFailed = false;
// Shared and atomic, not per thread, because a block may be released on another thread than the
// one that allocated it.
std::atomic<long> gLive{0};

void* CountedAlloc(std::size_t aSize) noexcept
{
  // Counted before the failure check, so a request that is made to fail still counts as an
  // allocation.
  if (tCountAllocations)
    ++tAllocations;
  if (tFailing) {
    ++tFailCount;
    // With tFailAt 3, requests 1 and 2 succeed and 3 fails; 4 and later fail only if the plan is
    // persistent.
    if (tFailAt > 0 && (tFailCount == tFailAt || (tFailPersistent && tFailCount > tFailAt))) {
      tFailed = true;
      return nullptr;
    }
  }
  // malloc(0) may answer nullptr, which operator new would report as std::bad_alloc.
  void* p = std::malloc(aSize ? aSize : 1);
  if (p)
    gLive.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void CountedFree(void* aPointer) noexcept
{
  if (aPointer)
    gLive.fetch_sub(1, std::memory_order_relaxed);
  std::free(aPointer);
}
}  // namespace

namespace quill::test {

void FailAllocations(long aNth, bool aPersistent) noexcept
{
  tFailAt = aNth;
  tFailPersistent = aPersistent;
  tFailCount = 0;
  tFailed = false;
  tFailing = true;
}

long StopFailingAllocations() noexcept
{
  tFailing = false;
  // tFailed stays as it is, so AllocationFailed can still be asked after the stop.
  tFailAt = 0;
  return tFailCount;
}

bool AllocationFailed() noexcept
{
  return tFailed;
}

bool SuspendFailingAllocations() noexcept
{
  const bool failing = tFailing;
  // The plan and its count are left alone, so a resumed plan fails at the same request number.
  tFailing = false;
  return failing;
}

void ResumeFailingAllocations(bool aWasFailing) noexcept
{
  tFailing = aWasFailing;
}

long LiveAllocations() noexcept
{
  return gLive.load(std::memory_order_relaxed);
}

}  // namespace quill::test

namespace quill::test::detail {

void StartCounting() noexcept
{
  tAllocations = 0;
  tCountAllocations = true;
}

long StopCounting() noexcept
{
  tCountAllocations = false;
  return tAllocations;
}

}  // namespace quill::test::detail

[[gnu::noinline]] void* operator new(std::size_t aSize)
{
  if (void* p = CountedAlloc(aSize))
    return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[](std::size_t aSize)
{
  if (void* p = CountedAlloc(aSize))
    return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new(std::size_t aSize, const std::nothrow_t&) noexcept
{
  return CountedAlloc(aSize);
}

[[gnu::noinline]] void* operator new[](std::size_t aSize, const std::nothrow_t&) noexcept
{
  return CountedAlloc(aSize);
}

[[gnu::noinline]] void operator delete(void* aPointer) noexcept { CountedFree(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer) noexcept { CountedFree(aPointer); }
[[gnu::noinline]] void operator delete(void* aPointer, std::size_t) noexcept { CountedFree(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer, std::size_t) noexcept { CountedFree(aPointer); }
[[gnu::noinline]] void operator delete(void* aPointer, const std::nothrow_t&) noexcept { CountedFree(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer, const std::nothrow_t&) noexcept { CountedFree(aPointer); }
