/*
 * Keeps money amounts as 64-bit integers counting ten-thousandths and converts them to and from
 * integers, doubles and text. The Try functions check the range before they store, so a false
 * result leaves aResult as it was.
 */
#include "platform/Currency.h"

#include <cmath>

#include "platform/DecimalText.h"

namespace quill::platform {

namespace {

// A power of two is exact in floating point, whereas INT64_MAX could be rounded up; hence the
// range test excludes the upper bound.
constexpr long double kTwo63 = 9223372036854775808.0L;

// Magnitude within the range of a signed 64-bit integer of that sign.
bool MagnitudeToInt64(uint64_t aMagnitude, bool aNegative, int64_t& aResult)
{
  // The negative range reaches one further, so a magnitude of 2^63 is accepted only with a minus
  // sign.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (aNegative ? 1 : 0);
  if (aMagnitude > limit)
    return false;
  aResult = aNegative ? static_cast<int64_t>(0 - aMagnitude) : static_cast<int64_t>(aMagnitude);
  return true;
}

}  // namespace

bool TryIntToCurr(int64_t aValue, Currency& aResult) noexcept
{
  // Compares against the divided limits, because multiplying first could overflow.
  if (aValue > INT64_MAX / CurrencyScale || aValue < INT64_MIN / CurrencyScale)
    return false;
  aResult.Scaled = aValue * CurrencyScale;
  return true;
}

bool TryUIntToCurr(uint64_t aValue, Currency& aResult) noexcept
{
  if (aValue > static_cast<uint64_t>(INT64_MAX / CurrencyScale))
    return false;
  aResult.Scaled = static_cast<int64_t>(aValue) * CurrencyScale;
  return true;
}

bool TryDoubleToCurr(double aValue, Currency& aResult) noexcept
{
  long double scaled = std::nearbyint(static_cast<long double>(aValue) * CurrencyScale);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(scaled >= -kTwo63 && scaled < kTwo63))
    return false;
  aResult.Scaled = static_cast<int64_t>(scaled);
  return true;
}

double CurrToDouble(Currency aValue) noexcept
{
  return static_cast<double>(static_cast<long double>(aValue.Scaled) / CurrencyScale);
}

int64_t CurrToInt64(Currency aValue) noexcept
{
  int64_t q = aValue.Scaled / CurrencyScale, r = aValue.Scaled % CurrencyScale;
  int64_t twice = 2 * (r < 0 ? -r : r);
  // Rounds to nearest, halves to the even number: 2.5 gives 2, 3.5 gives 4 and -3.5 gives -4. The
  // sign comes from Scaled because q may be 0, as for -0.7, which gives -1.
  if (twice > CurrencyScale || (twice == CurrencyScale && (q & 1) != 0))
    q += aValue.Scaled < 0 ? -1 : 1;
  return q;
}

size_t CurrToText(char16_t* aBuffer, Currency aValue, const TFormatSettings& aSettings) noexcept
{
  const bool negative = aValue.Scaled < 0;
  // Negated as unsigned, since the lowest 64-bit value has no positive counterpart.
  uint64_t m = negative ? 0 - static_cast<uint64_t>(aValue.Scaled) : static_cast<uint64_t>(aValue.Scaled);
  // The digits from the last place up, then reversed.
  char16_t digits[24];
  size_t n = 0;
  uint64_t frac = m % CurrencyScale;
  int places = 4;
  // Drops trailing zeros but counts the places left: 1.05 has the fraction 500, which becomes 5
  // with 2 places, and the loop below writes "5" and then "0" to keep the inner zero.
  while (places > 0 && frac % 10 == 0 && frac != 0) {
    frac /= 10;
    --places;
  }
  if (frac != 0) {
    for (int i = 0; i < places; ++i, frac /= 10)
      digits[n++] = static_cast<char16_t>(u'0' + frac % 10);
    digits[n++] = aSettings.DecimalSeparator;
  }
  uint64_t whole = m / CurrencyScale;
  // Runs at least once, so an amount below one gets its leading "0".
  do {
    digits[n++] = static_cast<char16_t>(u'0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  size_t length = 0;
  if (negative)
    aBuffer[length++] = u'-';
  while (n > 0)
    aBuffer[length++] = digits[--n];
  // No terminating zero is written; callers must use the returned length.
  return length;
}

std::u16string CurrToStr(Currency aValue, const TFormatSettings& aSettings)
{
  char16_t buffer[CurrTextCapacity];
  return std::u16string(buffer, CurrToText(buffer, aValue, aSettings));
}

bool TryStrToCurr(std::u16string_view aText, Currency& aResult, const TFormatSettings& aSettings)
{
  TDecimalText scan;
  uint64_t magnitude;
  int64_t scaled;
  if (!ScanDecimalText(aText, aSettings.DecimalSeparator, scan) ||
      !DecimalToMagnitude(scan.Digits, static_cast<int64_t>(scan.Exponent) + 4, magnitude) ||
      !MagnitudeToInt64(magnitude, scan.Negative, scaled))
    return false;
  aResult.Scaled = scaled;
  return true;
}

Currency StrToCurr(std::u16string_view aText, const TFormatSettings& aSettings)
{
  Currency r;
  if (!TryStrToCurr(aText, r, aSettings))
    throw EConvertError(Format(u"'%s' ist kein gültiger Gleitkommawert", {aText}));
  return r;
}

}  // namespace quill::platform
