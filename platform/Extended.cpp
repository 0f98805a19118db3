#include "platform/Extended.h"

#include <array>
#include <bit>

namespace quill::platform {

namespace {
static_assert(sizeof(long double) == 16);
static_assert(std::endian::native == std::endian::little);
using TRaw = std::array<uint8_t, sizeof(long double)>;
}  // namespace

void ExtendedToBytes(Extended aValue, uint8_t* aDest) noexcept
{
  // On little-endian x86-64 the in-memory image is the stored form (mantissa,
  // then sign and exponent) followed by 6 padding bytes.
  TRaw raw = std::bit_cast<TRaw>(aValue);
  for (int i = 0; i < SizeOfExtended; ++i)
    aDest[i] = raw[i];
}

Extended BytesToExtended(const uint8_t* aSource) noexcept
{
  TRaw raw{};
  for (int i = 0; i < SizeOfExtended; ++i)
    raw[i] = aSource[i];
  return std::bit_cast<Extended>(raw);
}

}  // namespace quill::platform
