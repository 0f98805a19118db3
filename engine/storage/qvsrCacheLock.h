// The buffer manager's padlock: recursive, as callers may hold it across
// several public operations (TqvBufferManager::Lock), and taken on every
// block fetch, so its uncontended path is a few instructions: the owner
// check, one compare-exchange, and one exchange to leave.
//
// The lock word is 0 (free), 1 (held) or 2 (held, a thread may wait); a
// waiter sleeps on the word (std::atomic wait, a futex on Linux) and a
// leaving owner that finds 2 wakes one. The owner is the address of a
// thread-local byte: only the owning thread ever stores its own address,
// and it clears it before it leaves, so a relaxed read that finds a
// thread's own address is its own hold.
#pragma once

#include <atomic>
#include <cstdint>

namespace quill {

class TqvCacheLock {
 public:
  TqvCacheLock() noexcept = default;
  TqvCacheLock(const TqvCacheLock&) = delete;
  TqvCacheLock& operator=(const TqvCacheLock&) = delete;

  void Lock() noexcept
  {
    const void* self = Self();
    if (fOwner.load(std::memory_order_relaxed) == self) {
      ++fDepth;
      return;
    }
    uint32_t expected = 0;
    if (!fState.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      Wait();
    fOwner.store(self, std::memory_order_relaxed);
    fDepth = 1;
  }

  void Unlock() noexcept
  {
    if (--fDepth != 0)
      return;
    fOwner.store(nullptr, std::memory_order_relaxed);
    if (fState.exchange(0, std::memory_order_release) == 2)
      fState.notify_one();
  }

 private:
  static const void* Self() noexcept
  {
    thread_local char tSelf;
    return &tSelf;
  }

  // The contended path: spin a little, then mark the word as waited on and
  // sleep until it is free.
  [[gnu::noinline]] void Wait() noexcept
  {
    for (int i = 0; i < 100; ++i) {
      uint32_t expected = 0;
      if (fState.load(std::memory_order_relaxed) == 0 &&
          fState.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (fState.exchange(2, std::memory_order_acquire) != 0)
      fState.wait(2, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> fState{0};
  std::atomic<const void*> fOwner{nullptr};
  // Holds by the owner; only the owner reads or writes it.
  int32_t fDepth = 0;
};

// Holds a cache lock for a scope.
class TqvCacheLockGuard {
 public:
  explicit TqvCacheLockGuard(TqvCacheLock& aLock) noexcept : fLock(aLock) { fLock.Lock(); }
  ~TqvCacheLockGuard() { fLock.Unlock(); }
  TqvCacheLockGuard(const TqvCacheLockGuard&) = delete;
  TqvCacheLockGuard& operator=(const TqvCacheLockGuard&) = delete;

 private:
  TqvCacheLock& fLock;
};

}  // namespace quill
