/*
 * Moves decimal values between variants, currency integers, packed BCD and 8-bit text, and checks
 * that they fit a field's precision and scale. Packed field values are converted to a TBcd first
 * and then aligned by ScaleBcd, which reports lost digits as flags; the checked wrappers decide
 * which losses are errors. Conversions between double and BCD go through decimal text, so they
 * depend on the default decimal separator. Numeric and scaling failures raise EqvBcdOverflow,
 * while the text conversions raise the EBcdException family. The hook table is the only state kept
 * here and is usable only between initialization and finalization.
 */
#include "engine/foundation/schema/qvsdFmtBcd.h"

#include <cmath>

#include "platform/CodePages.h"

namespace quill {

using platform::Currency;
using platform::TBcd;
using platform::Variant;

// Every pointer is nullptr until qvsdFmtBcdInitialize has run, so nothing may be called through
// the table before that.
TqvBcdHooks qvBcdHooks;

namespace {

constexpr char16_t kBcdOverflow[] = u"BCD overflow";
constexpr char16_t kInvalidBcd[] = u"%s is not a valid BCD value";

[[noreturn]] void RaiseOverflow()
{
  throw EqvBcdOverflow(qvErrOutOfRange, kBcdOverflow);
}

// The default decimal separator as an 8-bit character of the system code
// page ("." when it has none).
char DefaultAnsiSeparator()
{
  char16_t sep = platform::DefaultFormatSettings().DecimalSeparator;
  if (sep < 0x80)
    return static_cast<char>(sep);
  std::string bytes;
  // A separator that needs more than one byte cannot be passed as a single char, so it falls back
  // to ".".
  if (platform::WideToMultiByte(platform::CP_ACP, std::u16string_view(&sep, 1), bytes) && bytes.size() == 1)
    return bytes[0];
  return '.';
}

std::u16string AnsiToText(std::string_view aText)
{
  std::u16string r;
  // If the code page conversion fails, each byte is widened by itself, so an error message can
  // still be built.
  if (!platform::MultiByteToWide(platform::CP_ACP, aText, r))
    r.assign(aText.begin(), aText.end());
  return r;
}

// x rounded to an integer, ties to even.
__int128 RoundHalfEven(__int128 aValue, int64_t aDivisor)
{
  // Division truncates toward zero and the remainder takes the sign of aValue, so its magnitude is
  // compared and q moves away from zero. With divisor 10, 25 gives q = 2 and stays 2, 35 gives 4
  // and -35 gives -4.
  __int128 q = aValue / aDivisor, r = aValue % aDivisor;
  __int128 twice = 2 * (r < 0 ? -r : r);
  if (twice > aDivisor || (twice == aDivisor && (q & 1) != 0))
    q += aValue < 0 ? -1 : 1;
  return q;
}

bool IsSkippedLead(char c)
{
  return c == '0' || c == ' ' || c == 6 || c == 10 || c == 13 || c == 14;
}

// Unlike the leading set, this one leaves out "0": trailing zeros count as places, so "1.50" keeps
// two.
bool IsSkippedTail(char c)
{
  return c == ' ' || c == 6 || c == 10 || c == 13 || c == 14;
}

void SetZero(TBcd& aBcd)
{
  aBcd = TBcd();
  aBcd.Precision = 8;
  aBcd.SignSpecialPlaces = 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variants

void BcdToVariant(const TBcd& aBcd, Variant& aValue)
{
  aValue = Variant(aBcd);
}

void VariantToBcd(const Variant& aValue, TBcd& aBcd)
{
  // Only the platform's overflow is translated into the engine's exception; other conversion
  // errors pass through unchanged.
  try {
    aBcd = aValue.AsBcd();
  } catch (const platform::EVariantOverflowError&) {
    RaiseOverflow();
  }
}

namespace {


// The value as the platform converts it; a value out of the target kind's
// range does not fit the field either.
Currency ValueAsCurrency(const Variant& aValue)
{
  try {
    return aValue.AsCurrency();
  } catch (const platform::EVariantOverflowError&) {
    RaiseOverflow();
  }
}

}  // namespace

int64_t VariantToScaledCurrency(const Variant& aValue, int32_t aPrecision, int32_t aScale)
{
  // The 128-bit type leaves room for rounding up near the 64-bit limit; the range is checked
  // before narrowing.
  __int128 v = ValueAsCurrency(aValue).Scaled;
  if (aScale >= 0 && aScale <= 3) {
    int64_t unit = 1;
    // The unit is 10^(4 - aScale). For scale 2 it is 100, so 12345 (1.2345) becomes 123 x 100 =
    // 12300 (1.23).
    for (int i = aScale; i < 4; ++i)
      unit *= 10;
    v = RoundHalfEven(v, unit) * unit;
  }
  const int64_t k = static_cast<int64_t>(aPrecision) - aScale;
  if (k <= 0)
    RaiseOverflow();
  if (k <= 14) {
    // Both sides of the test are in 1/10,000 units. For precision 4, scale 2 the limit is
    // 1,000,000: 100.51 rounds to 101, giving 1,010,000, and is refused.
    __int128 integerPart = RoundHalfEven(v, 10000);
    __int128 limit = 10000;
    for (int64_t i = 0; i < k; ++i)
      limit *= 10;
    if ((integerPart < 0 ? -integerPart : integerPart) * 10000 > limit)
      RaiseOverflow();
  } else {
    long double value = static_cast<long double>(v) / 10000;
    if (!(9223372036854775807.0L >= std::fabs(value) * 10000))
      RaiseOverflow();
  }
  // The exact integer test backs up the floating-point one, whose rounding may hide a small
  // excess.
  if (v > INT64_MAX || v < INT64_MIN)
    RaiseOverflow();
  return static_cast<int64_t>(v);
}

void VariantToScaledBcd(const Variant& aValue, int32_t aPrecision, int32_t aScale, uint8_t* aDest, int32_t aLength)
{
  // Precision 5 needs 3 digit bytes and 2 header bytes. aDest is written only after all checks
  // have passed, so a failure leaves it untouched.
  if (aLength < (static_cast<int64_t>(aPrecision) + 1) / 2 + 2)
    RaiseOverflow();
  TBcd source, work;
  VariantToBcd(aValue, source);
  ScaleBcdChecked(source, aPrecision, aScale, work, qvBcdFractionLost);
  uint8_t bytes[platform::SizeOfTBcd];
  platform::BcdToBytes(work, bytes);
  for (int32_t i = 0; i < aLength; ++i)
    aDest[i] = i < platform::SizeOfTBcd ? bytes[i] : 0;
}

// ---------------------------------------------------------------------------
// Scaling

int ScaleBcd(const TBcd& aSource, TBcd& aDest, int32_t aPrecision, int32_t aScale)
{
  const int p = aSource.Precision, s = aSource.Places();
  if (aPrecision < 1 || aPrecision > platform::MaxFMTBcdFractionSize || aScale < 0 ||
      aScale > platform::MaxBcdPlaces || p > platform::MaxFMTBcdFractionSize)
    RaiseOverflow();
  // The result is built in a local value, so aDest may be the same object as aSource and stays
  // unchanged when the arguments are refused.
  TBcd r;
  r.Precision = static_cast<uint8_t>(aPrecision);
  // The scale occupies the low six bits below the two flags. The sign is kept even if all non-zero
  // digits are dropped, so a negative zero can result.
  r.SignSpecialPlaces = static_cast<uint8_t>(aScale | (aSource.SignSpecialPlaces & (platform::BcdNegativeBit |
                                                                                      platform::BcdSpecialBit)));
  int flags = 0;
  for (int i = 0; i < p; ++i) {
    // Lines up the decimal points. 123.45 (p 5, s 2) scaled to precision 6, scale 1 shifts by 2:
    // the digits land at 2 to 6, and the 5 at position 6 is lost, leaving 00123.4. Dropped zeros
    // set no flag.
    const int e = i + (aPrecision - aScale) - (p - s);
    const uint8_t d = aSource.Digit(i);
    if (e < 0) {
      if (d != 0)
        flags |= qvBcdIntegerLost;
    } else if (e >= aPrecision) {
      if (d != 0)
        flags |= qvBcdFractionLost;
    } else {
      r.SetDigit(e, d);
    }
  }
  aDest = r;
  return flags;
}

void ScaleBcdChecked(const TBcd& aSource, int32_t aPrecision, int32_t aScale, TBcd& aDest, int aAllowedFlags)
{
  // aDest already holds the shortened value when a forbidden flag raises, so callers must not use
  // it after the exception.
  if ((ScaleBcd(aSource, aDest, aPrecision, aScale) & ~aAllowedFlags) != 0)
    RaiseOverflow();
}

int CurrencyToScaledBcd(TBcd& aDest, int32_t aPrecision, int32_t aScale, Currency aValue)
{
  TBcd source;
  if (!platform::TryCurrToBcd(aValue, source, 32, 4))
    RaiseOverflow();
  return ScaleBcd(source, aDest, aPrecision, aScale);
}

void CurrencyToScaledBcdChecked(int32_t aPrecision, int32_t aScale, int aAllowedFlags, TBcd& aDest, Currency aValue)
{
  if ((CurrencyToScaledBcd(aDest, aPrecision, aScale, aValue) & ~aAllowedFlags) != 0)
    RaiseOverflow();
}

// ---------------------------------------------------------------------------
// Text and numbers

void BcdToAnsiStr(const TBcd& aBcd, std::string& aText)
{
  const int p = aBcd.Precision, s = aBcd.Places();
  // Places beyond the precision or digits above 9 would give a wrong text.
  if (p == 0 || p > platform::MaxFMTBcdFractionSize || s > p)
    throw EBcdOverflowException(kBcdOverflow);
  const char sep = DefaultAnsiSeparator();
  // Index of the first fraction digit; -1 never matches, so a value without places gets no
  // separator.
  const int point = s > 0 ? p - s : -1;
  std::string text;
  for (int i = 0; i < p; ++i) {
    if (i == point) {
      if (text.empty())
        text.push_back('0');
      text.push_back(sep);
    }
    const uint8_t d = aBcd.Digit(i);
    if (d > 9)
      throw EBcdOverflowException(kBcdOverflow);
    // Zeros are skipped only while the text is empty; once a digit or the separator is written,
    // they are kept.
    if (d == 0 && text.empty())
      continue;
    text.push_back(static_cast<char>('0' + d));
  }
  // Trimming requires digits on both sides of the point. Without places, "100" must keep its
  // zeros; with places, "10.00" shrinks to "10." and then to "10".
  if (p - s > 0 && p - s < p) {
    while (text.size() > 1 && text.back() == '0')
      text.pop_back();
    if (!text.empty() && text.back() == sep)
      text.pop_back();
  }
  if (text.empty())
    text = "0";
  if (aBcd.IsNegative())
    text.insert(text.begin(), '-');
  // Precision 1 with 1 place skips the trimming above, so its zero arrives here as "0", separator,
  // "0".
  if (text == "-0" || text == std::string("0") + sep + "0" || text == std::string("-0") + sep + "0")
    text = "0";
  aText = std::move(text);
}

double BcdToDouble(const TBcd& aBcd)
{
  std::string text;
  BcdToAnsiStr(aBcd, text);
  return platform::StrToFloat(AnsiToText(text));
}

void DoubleToBcd(double aValue, TBcd& aBcd)
{
  std::string text;
  platform::WideToMultiByte(platform::CP_ACP, platform::FloatToStr(aValue), text);
  aBcd = AnsiStrToBcdCheckedDefault(text);
}

bool BcdToCurrency(const TBcd& aBcd, Currency& aValue)
{
  return platform::TryBcdToCurr(aBcd, aValue);
}

bool AnsiStrToBcd(std::string_view aText, TBcd& aBcd, char aSeparator)
{
  // Remembers digits before leading zeros are skipped, so that "000" is accepted as zero but a
  // lone "-" is not.
  bool anyDigit = false;
  for (char c : aText) {
    if (c >= '0' && c <= '9')
      anyDigit = true;
    else if (c != '-' && c != aSeparator)
      return false;
  }
  if (aText.empty() || aText == "0") {
    SetZero(aBcd);
    return true;
  }
  size_t i = 0, n = aText.size();
  while (i < n && IsSkippedLead(aText[i]))
    ++i;
  while (n > i && IsSkippedTail(aText[n - 1]))
    --n;
  bool negative = false;
  if (i < n && aText[i] == '-') {
    negative = true;
    ++i;
  } else if (i < n && aText[i] == '+') {
    ++i;
  }
  // Only one zero is dropped after the sign: "-007" leaves "07" and gives precision 2 with the
  // same value.
  if (i < n && aText[i] == '0')
    ++i;
  std::string_view rest = aText.substr(i, n - i);
  size_t sepPos = rest.find(aSeparator);
  // The separator counts among the 64 characters, so at most 63 digits remain and the places fit
  // the six bits of the scale byte. The rest is cut without rounding.
  if (rest.size() > platform::MaxFMTBcdFractionSize && sepPos != std::string_view::npos &&
      sepPos < platform::MaxFMTBcdFractionSize)
    rest = rest.substr(0, platform::MaxFMTBcdFractionSize);
  // What remains must be digits with at most one separator; more than 64
  // digits would not fit the value's digit area.
  int digits = 0, places = 0;
  bool afterSep = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      ++digits;
      if (afterSep)
        ++places;
    } else if (c == aSeparator && !afterSep) {
      afterSep = true;
    } else {
      return false;
    }
  }
  if (digits == 0) {
    if (!anyDigit)
      return false;
    SetZero(aBcd);  // only zeros were given
    return true;
  }
  if (digits > platform::MaxFMTBcdFractionSize)
    return false;
  // "12.50" gives precision 4 and 2 places. aBcd is assigned only on success, so a false result
  // leaves the caller's value as it was.
  TBcd r;
  r.Precision = static_cast<uint8_t>(digits);
  r.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? platform::BcdNegativeBit : 0));
  int k = 0;
  for (char c : rest)
    if (c >= '0' && c <= '9')
      r.SetDigit(k++, static_cast<uint8_t>(c - '0'));
  aBcd = r;
  return true;
}

bool AnsiStrToBcdDefault(std::string_view aText, TBcd& aBcd)
{
  return AnsiStrToBcd(aText, aBcd, DefaultAnsiSeparator());
}

void AnsiStrToBcdChecked(std::string_view aText, char aSeparator, TBcd& aBcd)
{
  if (!AnsiStrToBcd(aText, aBcd, aSeparator))
    throw EBcdException(platform::Format(kInvalidBcd, {AnsiToText(aText)}));
}

TBcd AnsiStrToBcdCheckedDefault(std::string_view aText)
{
  TBcd r;
  AnsiStrToBcdChecked(aText, DefaultAnsiSeparator(), r);
  return r;
}

// ---------------------------------------------------------------------------
// Start-up

void qvsdFmtBcdInitialize()
{
  qvBcdHooks.BcdToDouble = &BcdToDouble;
  qvBcdHooks.BcdCompare = &platform::BcdCompare;
  qvBcdHooks.AnsiStrToBcdCheckedDefault = &AnsiStrToBcdCheckedDefault;
  qvBcdHooks.AnsiStrToBcdChecked = &AnsiStrToBcdChecked;
  qvBcdHooks.DoubleToBcd = &DoubleToBcd;
  qvBcdHooks.AnsiStrToBcdDefault = &AnsiStrToBcdDefault;
  qvBcdHooks.AnsiStrToBcd = &AnsiStrToBcd;
  qvBcdHooks.BcdToCurrency = &BcdToCurrency;
}

void qvsdFmtBcdFinalize()
{
  // Sets every hook back to nullptr, so callers must have stopped using the table by then.
  qvBcdHooks = TqvBcdHooks();
}

}  // namespace quill
