// Little-endian fields of block images: every integer a table file stores is
// read and written byte by byte through these helpers, never by casting a
// structure onto the block. Also the 4-character block signatures.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quill {

// On a little-endian machine the stored bytes are the value's own: one load
// (small enough that every caller inlines it).
inline uint16_t qvLoadUInt16(const uint8_t* aData) noexcept
{
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t value;
    std::memcpy(&value, aData, sizeof value);
    return value;
  }
  return uint16_t(aData[0] | aData[1] << 8);
}

inline uint32_t qvLoadUInt32(const uint8_t* aData) noexcept
{
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t value;
    std::memcpy(&value, aData, sizeof value);
    return value;
  }
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

inline int32_t qvLoadInt32(const uint8_t* aData) noexcept
{
  return int32_t(qvLoadUInt32(aData));
}

inline int64_t qvLoadInt64(const uint8_t* aData) noexcept
{
  if constexpr (std::endian::native == std::endian::little) {
    int64_t value;
    std::memcpy(&value, aData, sizeof value);
    return value;
  }
  return int64_t(uint64_t(qvLoadUInt32(aData)) | uint64_t(qvLoadUInt32(aData + 4)) << 32);
}

// Stores likewise: one store of the value's own bytes, never a loop of byte
// stores that the compiler keeps when it cannot rule out aliasing.
inline void qvStoreUInt16(uint8_t* aData, uint16_t aValue) noexcept
{
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(aData, &aValue, sizeof aValue);
    return;
  }
  aData[0] = uint8_t(aValue);
  aData[1] = uint8_t(aValue >> 8);
}

inline void qvStoreUInt32(uint8_t* aData, uint32_t aValue) noexcept
{
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(aData, &aValue, sizeof aValue);
    return;
  }
  for (int i = 0; i < 4; ++i)
    aData[i] = uint8_t(aValue >> (8 * i));
}

inline void qvStoreInt32(uint8_t* aData, int32_t aValue) noexcept
{
  qvStoreUInt32(aData, uint32_t(aValue));
}

inline void qvStoreInt64(uint8_t* aData, int64_t aValue) noexcept
{
  qvStoreUInt32(aData, uint32_t(uint64_t(aValue)));
  qvStoreUInt32(aData + 4, uint32_t(uint64_t(aValue) >> 32));
}

// Whether the block begins with the 4 signature characters.
inline bool qvHasSignature(const uint8_t* aData, const char (&aSignature)[5]) noexcept
{
  return std::memcmp(aData, aSignature, 4) == 0;
}

inline void qvSetSignature(uint8_t* aData, const char (&aSignature)[5]) noexcept
{
  std::memcpy(aData, aSignature, 4);
}

}  // namespace quill
