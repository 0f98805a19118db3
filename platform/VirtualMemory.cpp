#include "platform/VirtualMemory.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quill::platform {

namespace {

// Calls left before the planned failure; 0 when none is planned.
std::atomic<int64_t> gFailCountdown{0};

bool FailThisAllocation() noexcept
{
  int64_t left = gFailCountdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (gFailCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return left == 1;
  }
  return false;
}

// Blocks given back on this thread, kept for the next allocation of the
// same size: mapping and unmapping cost system calls and, on a machine with
// many cores, a TLB flush on every core, which a statement that needs one
// token page would pay each time. A few blocks per thread at most; they go
// back to the system when the thread ends.
class TBlockCache {
 public:
  ~TBlockCache()
  {
    for (int i = 0; i < fCount; ++i)
      ::munmap(fBlocks[i].Address, fBlocks[i].Size);
    fCount = 0;
    fClosed = true;
  }

  void* Take(size_t aSize, size_t aAlignment) noexcept
  {
    for (int i = fCount - 1; i >= 0; --i) {
      TBlock block = fBlocks[i];
      if (block.Size == aSize && reinterpret_cast<uintptr_t>(block.Address) % aAlignment == 0) {
        fBlocks[i] = fBlocks[--fCount];
        std::memset(block.Address, 0, block.Written);
        return block.Address;
      }
    }
    return nullptr;
  }

  bool Keep(void* aBlock, size_t aSize, size_t aWritten) noexcept
  {
    if (fClosed || fCount == kMaxBlocks)
      return false;
    fBlocks[fCount++] = {aBlock, aSize, aWritten < aSize ? aWritten : aSize};
    return true;
  }

 private:
  static constexpr int kMaxBlocks = 4;
  struct TBlock {
    void* Address;
    size_t Size;
    size_t Written;  // the bytes from here on still read as zeros
  };
  TBlock fBlocks[kMaxBlocks] = {};
  int fCount = 0;
  // Set when the thread's objects are being destroyed: blocks freed later
  // go straight back to the system.
  bool fClosed = false;
};

thread_local TBlockCache tBlockCache;

}  // namespace

void* VirtualAllocAligned(size_t aSize, size_t aAlignment) noexcept
{
  if (FailThisAllocation()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (void* cached = tBlockCache.Take(aSize, aAlignment))
    return cached;
  size_t span = aSize + aAlignment;
  void* area = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    return nullptr;
  auto start = reinterpret_cast<uintptr_t>(area);
  uintptr_t aligned = (start + aAlignment - 1) & ~(uintptr_t(aAlignment) - 1);
  size_t head = aligned - start;
  size_t tail = span - head - aSize;
  // Giving back whole pages of a private mapping cannot fail.
  if (head > 0)
    ::munmap(area, head);
  if (tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + aSize), tail);
  return reinterpret_cast<void*>(aligned);
}

void VirtualFreeAligned(void* aBlock, size_t aSize) noexcept
{
  VirtualFreeAligned(aBlock, aSize, aSize);
}

void VirtualFreeAligned(void* aBlock, size_t aSize, size_t aWritten) noexcept
{
  if (aBlock != nullptr && !tBlockCache.Keep(aBlock, aSize, aWritten))
    ::munmap(aBlock, aSize);
}

void* VirtualReserve(uint64_t aSize) noexcept
{
  if (aSize == 0 || aSize > uint64_t(SIZE_MAX))
    return nullptr;
  void* area = ::mmap(nullptr, size_t(aSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return area == MAP_FAILED ? nullptr : area;
}

bool VirtualCommit(void* aAddress, uint64_t aSize) noexcept
{
  return ::mprotect(aAddress, size_t(aSize), PROT_READ | PROT_WRITE) == 0;
}

void VirtualRelease(void* aAddress, uint64_t aSize) noexcept
{
  if (aAddress != nullptr)
    ::munmap(aAddress, size_t(aSize));
}

void FailVirtualAllocation(int64_t aNth) noexcept
{
  gFailCountdown.store(aNth > 0 ? aNth : 0, std::memory_order_relaxed);
}

}  // namespace quill::platform
