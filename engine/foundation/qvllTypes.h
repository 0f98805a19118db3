// Basic engine types shared by every layer: the error code.
#pragma once

#include <cstdint>

namespace quill {

// Outcome of an engine operation: 0 is success; any other value names one
// failure, built as category shl 8 + sub-code.
using TqvErrorCode = int32_t;

constexpr TqvErrorCode qvErrNone = 0;

}  // namespace quill
