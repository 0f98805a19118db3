// The Currency value of the runtime library: a fixed-point number with four
// decimals, held as a signed 64-bit integer of 1/10,000 units (the range is
// -922337203685477.5808 .. 922337203685477.5807), with its conversions to
// and from integers, doubles and text.
//
// Rounding: doubles and text with more than four decimals are rounded to the
// nearest 1/10,000, ties to the even neighbour; the division by 10,000 for
// integer results rounds the same way.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace quill::platform {

struct Currency {
  int64_t Scaled = 0;  // value x 10,000

  static constexpr Currency FromScaled(int64_t aScaled) noexcept { return Currency{aScaled}; }
  friend constexpr bool operator==(Currency, Currency) noexcept = default;
  friend constexpr auto operator<=>(Currency, Currency) noexcept = default;
};

constexpr int64_t CurrencyScale = 10000;
constexpr Currency MinCurrency = Currency::FromScaled(INT64_MIN);
constexpr Currency MaxCurrency = Currency::FromScaled(INT64_MAX);

// False when the value lies outside the currency range (or is NaN).
bool TryIntToCurr(int64_t aValue, Currency& aResult) noexcept;
bool TryUIntToCurr(uint64_t aValue, Currency& aResult) noexcept;
bool TryDoubleToCurr(double aValue, Currency& aResult) noexcept;
double CurrToDouble(Currency aValue) noexcept;
// The value rounded to an integer (ties to even).
int64_t CurrToInt64(Currency aValue) noexcept;

// Plain decimal text: the integer part, then the separator and up to four
// decimals without trailing zeros ("-12.5", "100").
std::u16string CurrToStr(Currency aValue, const TFormatSettings& aSettings);
// The same text written to aBuffer, which holds at least CurrTextCapacity
// units; answers its length. Allocates nothing.
constexpr size_t CurrTextCapacity = 24;
size_t CurrToText(char16_t* aBuffer, Currency aValue, const TFormatSettings& aSettings) noexcept;
// The spelling of TryStrToFloat, read exactly (no detour through double);
// false for bad text and values outside the range.
bool TryStrToCurr(std::u16string_view aText, Currency& aResult, const TFormatSettings& aSettings);
// Raises EConvertError.
Currency StrToCurr(std::u16string_view aText, const TFormatSettings& aSettings);

}  // namespace quill::platform
