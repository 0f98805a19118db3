#include "platform/Clock.h"

#include <time.h>

#include <atomic>

namespace quill::platform {

namespace {

std::atomic<TTickSource> gTickSource{nullptr};

}  // namespace

uint64_t GetTickCount64() noexcept
{
  if (TTickSource source = gTickSource.load(std::memory_order_acquire))
    return source();
  // The coarse clock is read without a system call and is as fine as a
  // millisecond tick needs (a few milliseconds, like the tick counts
  // deadlines were made for).
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

TTickSource SetTickSource(TTickSource aSource) noexcept
{
  return gTickSource.exchange(aSource, std::memory_order_acq_rel);
}

}  // namespace quill::platform
