// Scanning of decimal number text, shared by the float, currency and BCD
// conversions so that all of them accept the same spelling:
//   [blanks] [+|-] digits [separator [digits]] [E [+|-] digits] [blanks]
// or the same with the digits only after the separator (".5"). At least one
// mantissa digit is required; the exponent part is optional and may be
// refused by the caller. Only the blank (U+0020) counts as a blank.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::platform {

struct TDecimalText {
  bool Negative = false;
  // The mantissa digits as ASCII, leading zeros removed, trailing zeros kept
  // (they carry the number of places the text gave); empty for zero.
  std::string Digits;
  // Value = Digits x 10^Exponent; saturates at +-1,000,000 for absurd
  // exponents, which every caller treats as out of range.
  int32_t Exponent = 0;
  // Number of digits the text gave after the separator.
  int32_t Places = 0;
  bool HasExponent = false;
};

bool ScanDecimalText(std::u16string_view aText, char16_t aDecimalSeparator, TDecimalText& aResult);

// The magnitude of aDigits x 10^aShift (aDigits: ASCII digits, any leading
// zeros), rounded to an integer with ties to the even neighbour; false when
// it reaches 2^64.
bool DecimalToMagnitude(std::string_view aDigits, int64_t aShift, uint64_t& aMagnitude) noexcept;

}  // namespace quill::platform
