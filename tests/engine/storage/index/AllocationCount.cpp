#include "tests/engine/storage/index/AllocationCount.h"

#include <cstdlib>
#include <new>

// Every plain form of new and delete is replaced, so that each allocation
// meets its own release (the aligned forms stay the library's, in pairs too).
namespace {
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;

void* CountedAlloc(std::size_t aSize) noexcept
{
  if (tCountAllocations)
    ++tAllocations;
  return std::malloc(aSize ? aSize : 1);
}
}  // namespace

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

[[gnu::noinline]] void operator delete(void* aPointer) noexcept { std::free(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer) noexcept { std::free(aPointer); }
[[gnu::noinline]] void operator delete(void* aPointer, std::size_t) noexcept { std::free(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer, std::size_t) noexcept { std::free(aPointer); }
[[gnu::noinline]] void operator delete(void* aPointer, const std::nothrow_t&) noexcept { std::free(aPointer); }
[[gnu::noinline]] void operator delete[](void* aPointer, const std::nothrow_t&) noexcept { std::free(aPointer); }
