// The integer column types whose stored bytes the fast paths of filters and
// of DISTINCT read straight from a record, and the reading itself
// (little-endian, widened to 64 bits with the type's sign).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/foundation/schema/qvsdTypes.h"

namespace quill {

inline bool SqlIsStoredIntegerType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtInt8:
    case qvtInt16:
    case qvtInt32:
    case qvtInt64:
    case qvtByte:
    case qvtWord16:
    case qvtWord32:
      return true;
    default:
      return false;
  }
}

// The value of a column of a type SqlIsStoredIntegerType takes, at aData.
inline int64_t SqlReadStoredInteger(TqvFieldType aType, const uint8_t* aData) noexcept
{
  // On a little-endian machine the stored bytes are the value's own.
  auto little = [aData](int aBytes) {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, aData, size_t(aBytes));
    } else {
      for (int i = 0; i < aBytes; ++i)
        value |= uint64_t(aData[i]) << (8 * i);
    }
    return value;
  };
  switch (aType) {
    case qvtInt8:
      return int8_t(little(1));
    case qvtInt16:
      return int16_t(little(2));
    case qvtInt32:
      return int32_t(little(4));
    case qvtInt64:
      return int64_t(little(8));
    case qvtByte:
      return int64_t(little(1));
    case qvtWord16:
      return int64_t(little(2));
    default:
      return int64_t(little(4));
  }
}

}  // namespace quill
