// The monotonic millisecond clock by which the engine measures operation
// deadlines, lock waits and progress times. It never goes back and never
// wraps (64 bits), so "no deadline" is an explicit state of its users, not a
// far tick value. Tests replace the clock's source to step time by hand.
#pragma once

#include <cstdint>

namespace quill::platform {

// Milliseconds on a monotonic clock (not the time of day), advancing in
// steps of a few milliseconds.
uint64_t GetTickCount64() noexcept;

// The source GetTickCount64 reads; nullptr restores the operating system's
// monotonic clock. Returns the source installed before. Meant for tests,
// which install it before the threads that read the clock start.
using TTickSource = uint64_t (*)();
TTickSource SetTickSource(TTickSource aSource) noexcept;

}  // namespace quill::platform
