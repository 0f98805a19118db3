/*
 * Splits number text into sign, digit string and power of ten, and turns such a digit string into
 * a rounded 64-bit integer. The two functions share no state: a caller scans first, then passes
 * the digits with the shift its own format needs.
 */
#include "platform/DecimalText.h"

namespace quill::platform {

namespace {
constexpr int32_t kExponentLimit = 1000000;

bool IsDecimalDigit(char16_t c)
{
  return c >= u'0' && c <= u'9';
}
}  // namespace

bool ScanDecimalText(std::u16string_view aText, char16_t aDecimalSeparator, TDecimalText& aResult)
{
  TDecimalText r;
  size_t i = 0, n = aText.size();
  while (i < n && aText[i] == u' ')
    ++i;
  while (n > i && aText[n - 1] == u' ')
    --n;
  if (i < n && (aText[i] == u'+' || aText[i] == u'-')) {
    r.Negative = aText[i] == u'-';
    ++i;
  }
  size_t mantissaDigits = 0;
  bool inFraction = false;
  for (; i < n; ++i) {
    char16_t c = aText[i];
    if (IsDecimalDigit(c)) {
      ++mantissaDigits;
      if (inFraction)
        ++r.Places;
      // "0.050" leaves Digits "50", Places 3 and Exponent -3.
      if (!r.Digits.empty() || c != u'0')
        r.Digits.push_back(static_cast<char>(c));
    } else if (c == aDecimalSeparator && !inFraction) {
      inFraction = true;
    } else {
      break;
    }
  }
  if (mantissaDigits == 0)
    return false;
  int64_t exponent = 0;
  if (i < n && (aText[i] == u'E' || aText[i] == u'e')) {
    ++i;
    bool negative = false;
    if (i < n && (aText[i] == u'+' || aText[i] == u'-')) {
      negative = aText[i] == u'-';
      ++i;
    }
    size_t start = i;
    // Once the limit is reached, further digits are consumed but no longer added, so a very long
    // exponent cannot overflow and still scans as valid.
    for (; i < n && IsDecimalDigit(aText[i]); ++i)
      if (exponent < kExponentLimit)
        exponent = exponent * 10 + (aText[i] - u'0');
    if (i == start)
      return false;
    r.HasExponent = true;
    if (negative)
      exponent = -exponent;
  }
  if (i != n)
    return false;
  // "1.25E3" has Digits "125" and 3 - 2 = 1 as Exponent: 125 x 10^1.
  exponent -= r.Places;
  if (exponent > kExponentLimit)
    exponent = kExponentLimit;
  if (exponent < -kExponentLimit)
    exponent = -kExponentLimit;
  r.Exponent = static_cast<int32_t>(exponent);
  // Assigned only here, so a failed scan leaves aResult untouched.
  aResult = std::move(r);
  return true;
}

bool DecimalToMagnitude(std::string_view aDigits, int64_t aShift, uint64_t& aMagnitude) noexcept
{
  // Digits that stand before the decimal point after the shift.
  const int64_t size = static_cast<int64_t>(aDigits.size());
  const int64_t keep = aShift < 0 ? size + aShift : size;
  unsigned __int128 m = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  // m is below 2^64 before each step, so the 128-bit product cannot overflow.
  for (int64_t i = 0; i < keep; ++i) {
    m = m * 10 + static_cast<unsigned>(aDigits[static_cast<size_t>(i)] - '0');
    if (m >= cap)
      return false;
  }
  // The test for zero ends the loop at once for a zero with a huge shift.
  for (int64_t i = 0; i < aShift && m != 0; ++i) {
    m *= 10;
    if (m >= cap)
      return false;
  }
  if (aShift < 0 && keep >= 0 && keep < size) {
    // Round the dropped digits, ties to even. (With keep below 0 every digit
    // lies under the first dropped place: less than one half.)
    const size_t first = static_cast<size_t>(keep);
    const int dropped = aDigits[first] - '0';
    bool rest = false;
    for (size_t i = first + 1; i < aDigits.size() && !rest; ++i)
      rest = aDigits[i] != '0';
    // Shift -1 turns "25" into 2 and "35" into 4; "251" with shift -2 gives 3, since rest is set.
    if (dropped > 5 || (dropped == 5 && (rest || (m & 1) != 0)))
      ++m;
    // Rounding up 2^64 - 1 reaches the cap.
    if (m >= cap)
      return false;
  }
  aMagnitude = static_cast<uint64_t>(m);
  return true;
}

}  // namespace quill::platform
