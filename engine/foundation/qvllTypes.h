// Basic engine types shared by every layer: the error code, the dynamic
// byte array and the wide string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill {

// Outcome of an engine operation: 0 is success; any other value names one
// failure, built as category shl 8 + sub-code.
using TqvErrorCode = int32_t;

constexpr TqvErrorCode qvErrNone = 0;

// A dynamic array of bytes (stored values, keys, parameters).
using TqvDynByteArray = std::vector<uint8_t>;

// UTF-16 code units without terminator; its length counts code units.
using TqvWideString = std::u16string;

}  // namespace quill
