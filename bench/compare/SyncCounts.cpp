/*
 * Wraps four C library sync functions with counters that cover the whole process. A call to a
 * wrapper finds the real function on first use, adds one to its counter and passes the arguments
 * and result through unchanged. ReadSyncCounts copies the counters, so a caller gets the cost of a
 * stretch of work by subtracting two readings.
 */
#include "bench/compare/SyncCounts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quill::bench {
namespace {

// Relaxed order is enough: each increment is atomic, and no other data is published through the
// counters.
std::atomic<int64_t> gFsync{0};
std::atomic<int64_t> gFdatasync{0};
std::atomic<int64_t> gSyncFileRange{0};
std::atomic<int64_t> gMsync{0};

// The C library's function of that name, looked up once.
template <class F>
F NextFunction(const char* aName)
{
  // RTLD_NEXT skips this program's own definition; a default lookup could find the wrapper again
  // and recurse without end.
  void* function = ::dlsym(RTLD_NEXT, aName);
  if (!function) {
    std::fprintf(stderr, "quill_bench: no function %s after the program's own\n", aName);
    std::abort();
  }
  return reinterpret_cast<F>(function);
}

}  // namespace

// The four loads are separate, so calls running meanwhile may show in one count and not another.
TSyncCounts ReadSyncCounts() noexcept
{
  return {gFsync.load(std::memory_order_relaxed), gFdatasync.load(std::memory_order_relaxed),
          gSyncFileRange.load(std::memory_order_relaxed), gMsync.load(std::memory_order_relaxed)};
}

}  // namespace quill::bench

using quill::bench::NextFunction;

extern "C" {

int fsync(int aHandle)
{
  using TFunction = int (*)(int);
  // A local static is initialized once, even when several threads make the first call together.
  static const TFunction next = NextFunction<TFunction>("fsync");
  // Counted before forwarding, so failed calls count too.
  quill::bench::gFsync.fetch_add(1, std::memory_order_relaxed);
  return next(aHandle);
}

int fdatasync(int aHandle)
{
  using TFunction = int (*)(int);
  static const TFunction next = NextFunction<TFunction>("fdatasync");
  quill::bench::gFdatasync.fetch_add(1, std::memory_order_relaxed);
  return next(aHandle);
}

int sync_file_range(int aHandle, off64_t aOffset, off64_t aCount, unsigned int aFlags)
{
  using TFunction = int (*)(int, off64_t, off64_t, unsigned int);
  static const TFunction next = NextFunction<TFunction>("sync_file_range");
  quill::bench::gSyncFileRange.fetch_add(1, std::memory_order_relaxed);
  return next(aHandle, aOffset, aCount, aFlags);
}

int msync(void* aAddress, size_t aLength, int aFlags)
{
  using TFunction = int (*)(void*, size_t, int);
  static const TFunction next = NextFunction<TFunction>("msync");
  quill::bench::gMsync.fetch_add(1, std::memory_order_relaxed);
  return next(aAddress, aLength, aFlags);
}

}  // extern "C"
