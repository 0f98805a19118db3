// Basic engine types shared by every layer: the error code and the dynamic
// byte array.
#pragma once

#include <cstdint>
#include <vector>

namespace quill {

// Outcome of an engine operation: 0 is success; any other value names one
// failure, built as category shl 8 + sub-code.
using TqvErrorCode = int32_t;

constexpr TqvErrorCode qvErrNone = 0;

// A dynamic array of bytes (stored values, keys, parameters).
using TqvDynByteArray = std::vector<uint8_t>;

}  // namespace quill
