/*
 * Converts packed decimals to and from text, integers, currency and double, and compares them by
 * numeric value. Values coming in are brought to a string of ASCII digits with a count of places,
 * which FromDecimal checks and packs. Values going out are unpacked by ToDecimal, which refuses
 * invalid ones before a digit is used. Doubles take the text route in both directions, so they
 * share the text rules. The converters report failure by returning false and share no state.
 */
#include "platform/FmtBcd.h"

#include "platform/DecimalText.h"

namespace quill::platform {

namespace {

// A decimal as ASCII digits (the precision's digits) with its places.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  int Places = 0;
};

bool ToDecimal(const TBcd& aValue, TDecimal& aResult)
{
  // The check comes first because the loop below trusts Precision as an index limit and turns each
  // nibble into an ASCII digit.
  if (!BcdIsValid(aValue))
    return false;
  aResult.Negative = aValue.IsNegative();
  aResult.Places = aValue.Places();
  aResult.Digits.resize(aValue.Precision);
  for (int i = 0; i < aValue.Precision; ++i)
    aResult.Digits[static_cast<size_t>(i)] = static_cast<char>('0' + aValue.Digit(i));
  return true;
}

// Packs digits with places into a value; trailing zero places are dropped
// while there are more than 64 digits or 63 places.
bool FromDecimal(bool aNegative, std::string aDigits, int aPlaces, TBcd& aResult)
{
  // Stops at the decimal point, since dropping an integer zero would divide the value by ten. For
  // example, 66 digits with 3 places ending in "00" become 64 digits with 1 place.
  while ((aDigits.size() > MaxFMTBcdFractionSize || aPlaces > MaxBcdPlaces) && aPlaces > 0 && aDigits.back() == '0') {
    aDigits.pop_back();
    --aPlaces;
  }
  // A valid value has at least one digit, so no digits at all is packed as a single 0.
  if (aDigits.empty()) {
    aDigits.assign(1, '0');
    aPlaces = 0;
  }
  // Places may equal the digit count (0.5 as "5" with 1 place) but not exceed it; smaller
  // fractions need leading zeros from the caller.
  if (aDigits.size() > MaxFMTBcdFractionSize || aPlaces < 0 || aPlaces > MaxBcdPlaces ||
      aPlaces > static_cast<int>(aDigits.size()))
    return false;
  // Built in a local, so aResult keeps its old value on failure and the nibbles after the last
  // digit are 0, which the bytewise operator== relies on.
  TBcd r;
  r.Precision = static_cast<uint8_t>(aDigits.size());
  r.SignSpecialPlaces = static_cast<uint8_t>(aPlaces | (aNegative ? BcdNegativeBit : 0));
  for (size_t i = 0; i < aDigits.size(); ++i)
    r.SetDigit(static_cast<int>(i), static_cast<uint8_t>(aDigits[i] - '0'));
  aResult = r;
  return true;
}

// A 64-bit magnitude has at most 20 digits, so it fits the 64 available. The sign is dropped for
// zero.
bool MagnitudeToBcd(bool aNegative, uint64_t aMagnitude, TBcd& aResult)
{
  return FromDecimal(aNegative && aMagnitude != 0, std::to_string(aMagnitude), 0, aResult);
}

}  // namespace

// aDest must have room for 34 bytes: two header bytes and 32 bytes of digits.
void BcdToBytes(const TBcd& aValue, uint8_t* aDest) noexcept
{
  aDest[0] = aValue.Precision;
  aDest[1] = aValue.SignSpecialPlaces;
  for (size_t i = 0; i < aValue.Fraction.size(); ++i)
    aDest[2 + i] = aValue.Fraction[i];
}

// Nothing is validated here. An empty source gives precision 0, which BcdIsValid refuses, and
// bytes past the 34th are ignored.
TBcd BytesToBcd(const uint8_t* aSource, size_t aLength) noexcept
{
  TBcd r;
  if (aLength > 0)
    r.Precision = aSource[0];
  if (aLength > 1)
    r.SignSpecialPlaces = aSource[1];
  for (size_t i = 2; i < aLength && i < SizeOfTBcd; ++i)
    r.Fraction[i - 2] = aSource[i];
  return r;
}

bool BcdIsValid(const TBcd& aValue) noexcept
{
  // Checking the precision first keeps the digit loop within the 64 stored nibbles.
  if (aValue.Precision < 1 || aValue.Precision > MaxFMTBcdFractionSize || aValue.Places() > aValue.Precision)
    return false;
  for (int i = 0; i < aValue.Precision; ++i)
    if (aValue.Digit(i) > 9)
      return false;
  return true;
}

bool BcdIsZero(const TBcd& aValue) noexcept
{
  // Clamped because this also runs on unvalidated values from BcdCompare. Precision 0 has no
  // digits to look at and counts as zero.
  int n = aValue.Precision > MaxFMTBcdFractionSize ? MaxFMTBcdFractionSize : aValue.Precision;
  for (int i = 0; i < n; ++i)
    if (aValue.Digit(i) != 0)
      return false;
  return true;
}

int BcdCompare(const TBcd& a, const TBcd& b) noexcept
{
  // Precision and places are clamped so that any bytes compare without
  // reading past the digits.
  auto clampPrecision = [](const TBcd& v) { return v.Precision > MaxFMTBcdFractionSize ? MaxFMTBcdFractionSize : int(v.Precision); };
  const int pa = clampPrecision(a), pb = clampPrecision(b);
  // Places are limited to the clamped precision, so the integer digit counts below cannot become
  // negative.
  const int sa = a.Places() > pa ? pa : a.Places(), sb = b.Places() > pb ? pb : b.Places();
  const bool za = BcdIsZero(a), zb = BcdIsZero(b);
  // Zero gets sign 0 whatever its sign bit says, so differing signs settle the order without
  // looking at digits.
  const int signA = za ? 0 : (a.IsNegative() ? -1 : 1), signB = zb ? 0 : (b.IsNegative() ? -1 : 1);
  if (signA != signB)
    return signA < signB ? -1 : 1;
  if (signA == 0)
    return 0;
  // Walk both values aligned at the decimal point, from the larger number of
  // integer digits down to the larger number of places.
  const int intA = pa - sa, intB = pb - sb;
  const int intMax = intA > intB ? intA : intB, placesMax = sa > sb ? sa : sb;
  // Digits a value lacks on either side count as 0, so 1.5 equals 1.50. For 12.5 against 3.75, k
  // starts at -2 and compares 1 with a missing digit, so 12.5 is larger.
  for (int k = -intMax; k < placesMax; ++k) {
    // k < 0: integer digit at position -k from the point; k >= 0: place k + 1.
    int ia = intA + k, ib = intB + k;
    int da = (ia >= 0 && ia < pa) ? a.Digit(ia) : 0;
    int db = (ib >= 0 && ib < pb) ? b.Digit(ib) : 0;
    // For two negative values the larger magnitude is the smaller number, hence the factor.
    if (da != db)
      return (da < db ? -1 : 1) * signA;
  }
  return 0;
}

bool TryStrToBcd(std::u16string_view aText, TBcd& aResult, const TFormatSettings& aSettings)
{
  TDecimalText scan;
  if (!ScanDecimalText(aText, aSettings.DecimalSeparator, scan))
    return false;
  std::string digits = scan.Digits;
  // No digits from the scan stands for zero; it is stored without sign or places.
  if (digits.empty())
    return FromDecimal(false, "0", 0, aResult);
  if (scan.Exponent >= 0) {
    // Tested before the zeros are appended, so a huge exponent fails without building a huge
    // string. Digits "5" with exponent 2 become "500".
    if (digits.size() + static_cast<size_t>(scan.Exponent) > MaxFMTBcdFractionSize)
      return false;
    digits.append(static_cast<size_t>(scan.Exponent), '0');
    return FromDecimal(scan.Negative, std::move(digits), 0, aResult);
  }
  // The last non-zero digit must lie within 63 places.
  const int64_t places = -static_cast<int64_t>(scan.Exponent);
  // Digits "1250" have their last non-zero digit at index 2, so 4 - 2 - 1 = 1 trailing zero.
  const int64_t trailingZeros = static_cast<int64_t>(digits.size() - digits.find_last_not_of('0') - 1);
  if (places - trailingZeros > MaxBcdPlaces)
    return false;
  // FromDecimal needs at least as many digits as places: "5" with 3 places becomes "005", which is
  // 0.005.
  if (static_cast<int64_t>(digits.size()) < places)
    digits.insert(0, static_cast<size_t>(places) - digits.size(), '0');
  return FromDecimal(scan.Negative, std::move(digits), static_cast<int>(places), aResult);
}

bool TryBcdToStr(const TBcd& aValue, std::u16string& aText, const TFormatSettings& aSettings)
{
  TDecimal d;
  if (!ToDecimal(aValue, d))
    return false;
  // Splits the digits at the point and trims each side on its own. "0012500" with 4 places splits
  // into "001" and "2500" and gives 1.25.
  size_t intDigits = d.Digits.size() - static_cast<size_t>(d.Places);
  size_t first = 0;
  while (first < intDigits && d.Digits[first] == '0')
    ++first;
  size_t last = d.Digits.size();
  while (last > intDigits && d.Digits[last - 1] == '0')
    --last;
  std::u16string r;
  // Reached when the integer part is empty or all zeros, so 0.5 gets its leading "0".
  if (first == intDigits)
    r = u"0";
  else
    r.assign(d.Digits.begin() + static_cast<std::ptrdiff_t>(first), d.Digits.begin() + static_cast<std::ptrdiff_t>(intDigits));
  if (last > intDigits) {
    r += aSettings.DecimalSeparator;
    r.append(d.Digits.begin() + static_cast<std::ptrdiff_t>(intDigits), d.Digits.begin() + static_cast<std::ptrdiff_t>(last));
  }
  // A stored negative zero is written as plain "0".
  if (d.Negative && !BcdIsZero(aValue))
    r.insert(r.begin(), u'-');
  aText = std::move(r);
  return true;
}

bool TryIntToBcd(int64_t aValue, TBcd& aResult)
{
  // Negated as unsigned because INT64_MIN has no positive int64_t counterpart; its magnitude 2^63
  // fits here.
  uint64_t m = aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
  return MagnitudeToBcd(aValue < 0, m, aResult);
}

bool TryUIntToBcd(uint64_t aValue, TBcd& aResult)
{
  return MagnitudeToBcd(false, aValue, aResult);
}

bool TryDoubleToBcd(double aValue, TBcd& aResult)
{
  // The same settings write and read the text, so the decimal separator matches.
  TFormatSettings plain;
  return TryStrToBcd(FloatToStr(aValue, plain), aResult, plain);
}

bool TryCurrToBcd(Currency aValue, TBcd& aResult, int aPrecision, int aPlaces)
{
  if (aPrecision < 1 || aPrecision > MaxFMTBcdFractionSize || aPlaces < 0 || aPlaces > MaxBcdPlaces ||
      aPlaces > aPrecision)
    return false;
  bool negative = aValue.Scaled < 0;
  uint64_t m = negative ? 0 - static_cast<uint64_t>(aValue.Scaled) : static_cast<uint64_t>(aValue.Scaled);
  std::string text = std::to_string(m);
  // At least five digits guarantee one integer digit before the four places: a scaled value of 25
  // becomes "00025", or 0.0025.
  if (text.size() < 5)
    text.insert(0, 5 - text.size(), '0');
  // Align the currency's 4 places to aPlaces.
  if (aPlaces >= 4) {
    text.append(static_cast<size_t>(aPlaces - 4), '0');
  } else {
    // Digits to be cut must be zero, as this conversion does not round. 12.5 is "125000": 1 place
    // leaves "125", while 0 places would cut "5000" and fail.
    for (size_t i = text.size() - static_cast<size_t>(4 - aPlaces); i < text.size(); ++i)
      if (text[i] != '0')
        return false;
    text.resize(text.size() - static_cast<size_t>(4 - aPlaces));
  }
  // Leading zeros do not count against the precision; a zero amount needs no digits.
  size_t firstSignificant = text.find_first_not_of('0');
  size_t needed = firstSignificant == std::string::npos ? 0 : text.size() - firstSignificant;
  if (needed > static_cast<size_t>(aPrecision))
    return false;
  // Only leading zeros can be erased after the check above. Either branch leaves exactly
  // aPrecision digits, so the result has the precision asked for.
  if (text.size() > static_cast<size_t>(aPrecision))
    text.erase(0, text.size() - static_cast<size_t>(aPrecision));
  else
    text.insert(0, static_cast<size_t>(aPrecision) - text.size(), '0');
  return FromDecimal(negative, std::move(text), aPlaces, aResult);
}

bool TryBcdToCurr(const TBcd& aValue, Currency& aResult)
{
  TDecimal d;
  uint64_t m;
  // The second argument shifts the digits to the currency's scale: 12.5 is "125" with 1 place,
  // shifted by 3 to 125000.
  if (!ToDecimal(aValue, d) || !DecimalToMagnitude(d.Digits, 4 - d.Places, m))
    return false;
  // The negative range reaches one further, to 2^63, which the unsigned negation below turns into
  // INT64_MIN.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (d.Negative ? 1 : 0);
  if (m > limit)
    return false;
  aResult.Scaled = d.Negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool TryBcdToInt64(const TBcd& aValue, int64_t& aResult)
{
  TDecimal d;
  uint64_t m;
  // Shifting by minus the places leaves a whole number, so 2.5 rounds to the even 2.
  if (!ToDecimal(aValue, d) || !DecimalToMagnitude(d.Digits, -d.Places, m))
    return false;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (d.Negative ? 1 : 0);
  if (m > limit)
    return false;
  aResult = d.Negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool TryBcdToUInt64(const TBcd& aValue, uint64_t& aResult)
{
  TDecimal d;
  uint64_t m;
  // The sign is judged after rounding, so -0.4 is accepted as 0 while -1 fails.
  if (!ToDecimal(aValue, d) || !DecimalToMagnitude(d.Digits, -d.Places, m) || (d.Negative && m != 0))
    return false;
  aResult = m;
  return true;
}

bool TryBcdToDouble(const TBcd& aValue, double& aResult)
{
  TFormatSettings plain;
  std::u16string text;
  // The double is parsed only when the value was valid enough to produce text.
  return TryBcdToStr(aValue, text, plain) && TryStrToFloat(text, aResult, plain);
}

}  // namespace quill::platform
