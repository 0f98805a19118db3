#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace quill::platform {

namespace {

std::atomic<TTickSource> gTickSource{nullptr};

}  // namespace

uint64_t GetTickCount64() noexcept
{
  if (TTickSource source = gTickSource.load(std::memory_order_acquire))
    return source();
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TTickSource SetTickSource(TTickSource aSource) noexcept
{
  return gTickSource.exchange(aSource, std::memory_order_acq_rel);
}

}  // namespace quill::platform
