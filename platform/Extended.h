// The 10-byte extended floating-point format (x87 80-bit: 64-bit mantissa
// with explicit integer bit, 15-bit exponent, sign), held in memory as
// long double, which on x86-64 is that very format.
//
// Stored form, 10 bytes little-endian: bytes 0-7 the mantissa, bytes 8-9 the
// exponent in bits 0-14 and the sign in bit 15.
#pragma once

#include <cstdint>
#include <limits>

namespace quill::platform {

static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the x87 80-bit extended format");
static_assert(std::numeric_limits<long double>::max_exponent == 16384);

using Extended = long double;

constexpr int SizeOfExtended = 10;

// Writes the 10 stored bytes of aValue to aDest.
void ExtendedToBytes(Extended aValue, uint8_t* aDest) noexcept;
// Reads a value from its 10 stored bytes; every bit pattern is taken as it is.
Extended BytesToExtended(const uint8_t* aSource) noexcept;

}  // namespace quill::platform
