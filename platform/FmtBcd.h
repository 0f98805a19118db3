// TBcd, the runtime library's packed decimal value of up to 64 digits, with
// the conversions the engine and the variants use: text, double, currency
// and integers in and out, and the numeric comparison.
//
// Layout, 34 bytes, which is also its stored form (BcdToBytes/BytesToBcd):
//   byte 0      precision: the number of digits, 1..64
//   byte 1      bit 7 negative, bit 6 special, bits 0-5 places (digits after
//               the decimal point, at most the precision)
//   bytes 2-33  the digits, two per byte, the most significant digit in the
//               high nibble of byte 2; nibbles after the last digit are 0
// A value is valid when the precision is 1..64, the places (0..63) are at
// most the precision and every digit is 0..9. The conversions refuse invalid values;
// BcdCompare copes with any bytes without reading past the digit area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Currency.h"
#include "platform/SysUtils.h"

namespace quill::platform {

constexpr int SizeOfTBcd = 34;
constexpr int MaxFMTBcdFractionSize = 64;  // digits
constexpr int MaxBcdPlaces = 63;
constexpr uint8_t BcdNegativeBit = 0x80;
constexpr uint8_t BcdSpecialBit = 0x40;
constexpr uint8_t BcdPlacesMask = 0x3F;

struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  std::array<uint8_t, 32> Fraction{};

  bool IsNegative() const noexcept { return (SignSpecialPlaces & BcdNegativeBit) != 0; }
  int Places() const noexcept { return SignSpecialPlaces & BcdPlacesMask; }
  // Digit i (0 = most significant), 0..63.
  uint8_t Digit(int i) const noexcept
  {
    uint8_t b = Fraction[static_cast<size_t>(i) >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
  }
  void SetDigit(int i, uint8_t aDigit) noexcept
  {
    uint8_t& b = Fraction[static_cast<size_t>(i) >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (aDigit & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (aDigit << 4));
  }
  friend bool operator==(const TBcd&, const TBcd&) = default;
};

void BcdToBytes(const TBcd& aValue, uint8_t* aDest) noexcept;
// Reads aLength bytes (at most 34); the rest of the value is zero.
TBcd BytesToBcd(const uint8_t* aSource, size_t aLength) noexcept;

bool BcdIsValid(const TBcd& aValue) noexcept;
bool BcdIsZero(const TBcd& aValue) noexcept;

// Numeric order of two values: -1, 0 or 1 (zero of either sign is equal).
int BcdCompare(const TBcd& a, const TBcd& b) noexcept;

// Text of the spelling of TryStrToFloat (an exponent is applied). The value
// keeps the places the text gave ("12.50": precision 4, 2 places); leading
// zeros are dropped; trailing zero places are dropped when the digits would
// not fit otherwise; more than 64 digits or a non-zero digit beyond place 63
// fail.
bool TryStrToBcd(std::u16string_view aText, TBcd& aResult, const TFormatSettings& aSettings);
// Plain text: "-" for a negative non-zero value, the integer digits ("0"
// when there are none), and the separator with the places when any non-zero
// place follows (trailing zeros dropped). False for an invalid value.
bool TryBcdToStr(const TBcd& aValue, std::u16string& aText, const TFormatSettings& aSettings);

bool TryIntToBcd(int64_t aValue, TBcd& aResult);
bool TryUIntToBcd(uint64_t aValue, TBcd& aResult);
// Through the value's 15-digit text; false for NaN and infinities and for
// values whose digits do not fit in 64.
bool TryDoubleToBcd(double aValue, TBcd& aResult);
// The currency value with the given precision and places (the currency's
// own places are 4): false when a non-zero digit does not fit.
bool TryCurrToBcd(Currency aValue, TBcd& aResult, int aPrecision = 32, int aPlaces = 4);

// Out: rounded to the target's places (ties to even); false for invalid
// values and values outside the target's range.
bool TryBcdToCurr(const TBcd& aValue, Currency& aResult);
bool TryBcdToInt64(const TBcd& aValue, int64_t& aResult);
bool TryBcdToUInt64(const TBcd& aValue, uint64_t& aResult);
bool TryBcdToDouble(const TBcd& aValue, double& aResult);

}  // namespace quill::platform
