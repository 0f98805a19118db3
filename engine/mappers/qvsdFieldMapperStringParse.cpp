/*
 * Turns the text of a string field into a number, boolean, BCD, date, time, GUID, byte array or
 * single character. GetConverter accepts or declines the pair of fields; the constructor then
 * picks one routine for the target type and puts it in the converter with the mapper itself as
 * data. For each value that routine gets the text, mostly through SourceText, reads it and stores
 * the result. Its Check form answers kRefused for text it does not accept, while the other form
 * stores a bound or a default instead. The work buffers Text and Ascii belong to the mapper, so
 * one instance cannot run two conversions at once, and it must outlive the converter that points
 * to it.
 */
#include "engine/mappers/qvsdFieldMapperStringParse.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "engine/mappers/qvsdFieldMapperTextTarget.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/CodePages.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_MAPPER_OF(TqvStringParseMapper, qvtShortString, "TqvShortStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringParseMapper, qvtNullString, "TqvNullStringMapper")
QV_IMPLEMENT_MAPPER_OF(TqvStringParseMapper, qvtWideString, "TqvWideStringMapper")

namespace {

template <TqvFieldType S>
using TMapper = TqvStringParseMapper<S>;

// ---------------------------------------------------------------------------
// Reading the source

// The 8-bit bytes of the source value.
template <TqvFieldType S>
std::string_view SourceBytes(const TMapper<S>& aSelf, const uint8_t* aSource) noexcept
{
  // Serves the two 8-bit types only: a qvtWideString would fall into the second branch and be read
  // as bytes up to a zero byte, which is why callers rule it out with if constexpr.
  if constexpr (S == qvtShortString)
    return ShortStringValue(aSource, aSelf.SourceLength);
  else
    return NullStringValue(aSource, aSelf.SourceLength);
}

template <TqvFieldType S>
[[noreturn]] void RaiseConversionError(const TMapper<S>& aSelf, const char16_t* aFunction)
{
  // The action text joins the class name, the ConversionName built in the constructor and the
  // system function, as in "ToInt32Check/MultiByteToWideChar" after the class name and a dot.
  qvRaiseLastOSError(platform::Format(u"%s.%s/%s", {TMapper<S>::ClassInfo.Name, aSelf.ConversionName, aFunction}));
}

// The source value as UTF-16 (8-bit text decoded with its code page).
template <TqvFieldType S>
std::u16string_view SourceText(TMapper<S>& aSelf, const uint8_t* aSource)
{
  // The view returned here points into the mapper's Text buffer in the 8-bit case, so it holds
  // only until the next call with the same mapper; a routine must finish with it before reading
  // another value.
  if constexpr (S == qvtWideString) {
    return WideStringValue(aSource, aSelf.SourceLength, aSelf.Text);
  } else {
    const std::string_view bytes = SourceBytes(aSelf, aSource);
    // Text only grows, to one code unit per source byte. It can therefore be longer than this
    // value and still hold units of an earlier one, so the view below is bounded by the count
    // written and not by the buffer's size.
    if (aSelf.Text.size() < bytes.size())
      aSelf.Text.resize(bytes.size());
    size_t written = 0;
    if (platform::MultiByteToWideBuf(aSelf.SourceCodePage, bytes, aSelf.Text.data(), aSelf.Text.size(), written) !=
        platform::TConvertResult::crOk)
      RaiseConversionError(aSelf, u"MultiByteToWideChar");
    return {aSelf.Text.data(), written};
  }
}

bool IsBlank(char16_t c) noexcept
{
  // Only the space and the tab count; line ends and other Unicode spaces make a number invalid.
  return c == u' ' || c == u'\t';
}

// ---------------------------------------------------------------------------
// Integers: [blanks][sign] decimal digits, or hexadecimal after "$", "x" or
// "0x". Value is the number before the first invalid character, Whole tells
// whether the text is wholly a number, Overflow whether it lies beyond the
// 64-bit range (Value is then the bound of its sign).
struct TIntegerReading {
  int64_t Value = 0;
  bool Whole = false;
  bool Overflow = false;
};

TIntegerReading ReadInteger(std::u16string_view aText) noexcept
{
  TIntegerReading r;
  size_t i = 0;
  // Blanks are skipped in front only. A trailing blank ends the digits, so "12 " gives Value 12
  // with Whole false.
  while (i < aText.size() && IsBlank(aText[i]))
    ++i;
  bool negative = false;
  if (i < aText.size() && (aText[i] == u'-' || aText[i] == u'+'))
    negative = aText[i++] == u'-';
  unsigned base = 10;
  // The sign comes before the prefix: "-$1F" is read as -31, while "$-1F" has no digit after its
  // prefix and is not whole.
  if (i < aText.size() && (aText[i] == u'$' || aText[i] == u'x' || aText[i] == u'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < aText.size() && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  // The magnitude that still fits the sign: 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool digits = false;
  // The loop goes on after an overflow without adding digits, so that Whole still tells whether
  // the rest of the text is valid.
  for (; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      break;
    digits = true;
    // Tests before multiplying, so the magnitude never wraps. For "9223372036854775808" the
    // magnitude is 922337203685477580 before the last digit 8: the positive limit gives (limit -
    // 8) / 10 = 922337203685477579, an overflow, while with a minus sign the limit is one higher,
    // the quotient is 922337203685477580 and the number fits.
    if (!r.Overflow && (magnitude > (limit - digit) / base))
      r.Overflow = true;
    if (!r.Overflow)
      magnitude = magnitude * base + digit;
  }
  // Needs one digit at least, so an empty text, a lone sign or a bare "0x" is not whole, though
  // its Value is 0.
  r.Whole = digits && i == aText.size();
  // The negative case subtracts in unsigned arithmetic because a magnitude of 2^63 has no positive
  // int64_t; 0 - 2^63 wraps to the bit pattern of the smallest value.
  if (r.Overflow)
    r.Value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  else
    r.Value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return r;
}

template <TqvFieldType T>
void StoreClamped(uint8_t* aTarget, int64_t aValue) noexcept
{
  // The comparison is made in 64 bits, before the narrowing cast, so 300 becomes the upper bound
  // of a smaller type and not its low byte.
  const int64_t v = aValue < kMin<T> ? kMin<T> : (aValue > kMax<T> ? kMax<T> : aValue);
  Store<T>(aTarget, static_cast<TStoredType<T>>(v));
}

template <TqvFieldType S, TqvFieldType T, bool Check>
TqvErrorCode ToInteger(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  TIntegerReading r = ReadInteger(SourceText(self, aSource));
  // For a qvtByte target this replacement comes before the checks, so "12abc" stores 0 even in the
  // Check form; for the other integer types Check refuses it and best fit stores the leading 12. A
  // number that is whole but out of range is still refused or clamped for all of them.
  if constexpr (T == qvtByte) {
    // A text that is not wholly an integer counts as 0.
    if (!r.Whole)
      r = {};
  } else if (Check && !r.Whole) {
    return kRefused;
  }
  if (Check && (r.Overflow || r.Value < kMin<T> || r.Value > kMax<T>))
    return kRefused;
  StoreClamped<T>(aTarget, r.Value);
  return kFits;
}

// ---------------------------------------------------------------------------
// Booleans

bool IsWord(std::u16string_view aText, std::u16string_view aWord) noexcept
{
  return platform::SameText(aText, aWord);
}

bool IsTrueWord(std::u16string_view aText) noexcept
{
  return IsWord(aText, u"1") || IsWord(aText, u"Y") || IsWord(aText, u"Yes") || IsWord(aText, u"T") ||
         IsWord(aText, u"True");
}

bool IsFalseWord(std::u16string_view aText) noexcept
{
  return IsWord(aText, u"0") || IsWord(aText, u"N") || IsWord(aText, u"No") || IsWord(aText, u"F") ||
         IsWord(aText, u"False");
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToBoolean(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // The whole text must equal one of the words, as no blanks are removed here. Without Check every
  // text that is not a true word, the empty one included, becomes false.
  const std::u16string_view text = SourceText(*static_cast<TMapper<S>*>(aData), aSource);
  const bool value = IsTrueWord(text);
  if (Check && !value && !IsFalseWord(text))
    return kRefused;
  aTarget[0] = value ? 0xFF : 0;
  return kFits;
}

// ---------------------------------------------------------------------------
// Floating point: [blanks][sign]digits[.digits][E[sign]digits][blanks]

enum class TFloatReading : uint8_t { Invalid, Valid, Overflow };

// The power of ten of the first significant digit of a number written as
// [-]digits[.digits][e[-]digits] (0 for "1.5", -3 for "0.001", 300 for
// "1e300"); the exponent saturates far beyond every floating-point range.
int64_t DecimalExponent(std::string_view aNumber) noexcept
{
  // Counts digit positions without the point. In "12.5e-400" there are 2 integer digits, the first
  // significant digit is at position 0 and the exponent is -400, so the result is 2 - 0 - 1 - 400
  // = -399. It relies on the form ReadFloat writes: a lower-case e and no plus sign.
  int64_t position = 0, first = -1, integerDigits = -1;
  size_t i = 0;
  if (i < aNumber.size() && aNumber[i] == '-')
    ++i;
  for (; i < aNumber.size() && aNumber[i] != 'e'; ++i) {
    if (aNumber[i] == '.') {
      integerDigits = position;
      continue;
    }
    if (first < 0 && aNumber[i] != '0')
      first = position;
    ++position;
  }
  if (integerDigits < 0)
    integerDigits = position;
  int64_t exponent = 0;
  if (i < aNumber.size()) {
    const bool negative = i + 1 < aNumber.size() && aNumber[i + 1] == '-';
    // Once the exponent is above 1000000000 further digits are ignored, which keeps the int64_t
    // from overflowing on a long run of digits.
    for (i += negative ? 2 : 1; i < aNumber.size(); ++i)
      exponent = exponent > 1000000000 ? exponent : exponent * 10 + (aNumber[i] - '0');
    if (negative)
      exponent = -exponent;
  }
  // A number with zero digits only has no significant digit and answers 0.
  return first < 0 ? 0 : integerDigits - first - 1 + exponent;
}

// Reads aText into aValue (of type F) through aAscii, the text without
// blanks and "+" signs.
template <class F>
TFloatReading ReadFloat(std::u16string_view aText, std::string& aAscii, F& aValue)
{
  size_t b = 0, e = aText.size();
  while (b < e && IsBlank(aText[b]))
    ++b;
  while (e > b && IsBlank(aText[e - 1]))
    --e;
  // Each character written below stands for one character read, so the trimmed length is enough
  // room for the whole copy.
  if (aAscii.size() < e - b)
    aAscii.resize(e - b);
  size_t n = 0, i = b;
  bool negative = false;
  // Copies a minus and drops a plus. std::from_chars takes no plus in front of a number, and
  // DecimalExponent would count one in the exponent as a digit.
  auto sign = [&] {
    if (i < e && (aText[i] == u'+' || aText[i] == u'-')) {
      if (aText[i] == u'-')
        aAscii[n++] = '-';
      ++i;
      return aText[i - 1] == u'-';
    }
    return false;
  };
  auto digits = [&] {
    size_t count = 0;
    for (; i < e && aText[i] >= u'0' && aText[i] <= u'9'; ++i, ++count)
      aAscii[n++] = static_cast<char>(aText[i]);
    return count;
  };
  negative = sign();
  size_t mantissa = digits();
  if (i < e && aText[i] == u'.') {
    aAscii[n++] = '.';
    ++i;
    mantissa += digits();
  }
  // Digits on one side of the point are enough: "5." and ".5" are read, "." is not. The point is
  // the separator here whatever the locale.
  if (mantissa == 0)
    return TFloatReading::Invalid;
  if (i < e && (aText[i] == u'e' || aText[i] == u'E')) {
    aAscii[n++] = 'e';
    ++i;
    sign();
    if (digits() == 0)
      return TFloatReading::Invalid;
  }
  // Anything left over is invalid. Since only signs, digits, a point and an e get this far, words
  // such as "inf" or "nan" that std::from_chars would accept never reach it.
  if (i != e)
    return TFloatReading::Invalid;
  // Only the first n characters are handed over, because aAscii may be longer and hold the rest of
  // an earlier number.
  const auto [end, error] = std::from_chars(aAscii.data(), aAscii.data() + n, aValue);
  // std::from_chars reports too large and too small with the same code and leaves the value
  // unchanged, so the decimal exponent tells them apart. For a float "1e39" has exponent 39 and
  // gives the largest finite value as an overflow; "1e-50" has -50 and gives a zero with the sign
  // of the text, which counts as valid.
  if (error == std::errc::result_out_of_range) {
    // Too large, or too small: the value of underflow is zero.
    if (DecimalExponent({aAscii.data(), n}) < 0) {
      aValue = negative ? -F(0) : F(0);
      return TFloatReading::Valid;
    }
    aValue = negative ? std::numeric_limits<F>::lowest() : std::numeric_limits<F>::max();
    return TFloatReading::Overflow;
  }
  if (error != std::errc() || end != aAscii.data() + n)
    return TFloatReading::Invalid;
  if (std::isinf(aValue)) {
    aValue = negative ? std::numeric_limits<F>::lowest() : std::numeric_limits<F>::max();
    return TFloatReading::Overflow;
  }
  return TFloatReading::Valid;
}

template <TqvFieldType S, TqvFieldType T, bool Check>
TqvErrorCode ToFloat(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  TStoredType<T> value = 0;
  const TFloatReading r = ReadFloat(SourceText(self, aSource), self.Ascii, value);
  // After an overflow without Check the value is already the largest finite one of its sign and is
  // kept; only invalid text is replaced by 0.
  if (r != TFloatReading::Valid) {
    if (Check)
      return kRefused;
    if (r == TFloatReading::Invalid)
      value = 0;
  }
  Store<T>(aTarget, value);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToCurrency(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  double value = 0;
  const TFloatReading r = ReadFloat(SourceText(self, aSource), self.Ascii, value);
  if (Check && r != TFloatReading::Valid)
    return kRefused;
  if (r == TFloatReading::Invalid)
    value = 0;
  constexpr long double kBound = 9223372036854775807.0L;
  // The stored integer counts ten-thousandths, so "1.25" becomes 12500. std::rint follows the
  // current rounding mode, by default ties to even. An overflow kept by best fit turns infinite in
  // the multiplication and is clamped below.
  const long double scaled = std::rint(static_cast<long double>(value * 10000.0));
  if (Check && (scaled < -kBound || scaled > kBound))
    return kRefused;
  // Values equal to a bound are caught too, because where long double is no wider than double
  // kBound rounds up to 2^63, which must not reach the cast. The lower result is
  // -9223372036854775807, one above the smallest int64_t.
  const int64_t stored = scaled <= -kBound   ? -std::numeric_limits<int64_t>::max()
                         : scaled >= kBound ? std::numeric_limits<int64_t>::max()
                                            : static_cast<int64_t>(scaled);
  Store<qvtCurrency>(aTarget, stored);
  return kFits;
}

// ---------------------------------------------------------------------------
// BCD: "-", digits and one decimal separator (the process-wide one); the
// empty text is 0

bool ReadDecimal(std::u16string_view aText, char16_t aSeparator, TqvDecimalValue& aValue) noexcept
{
  aValue = {};
  size_t i = 0;
  if (i < aText.size() && aText[i] == u'-') {
    aValue.Negative = true;
    ++i;
  }
  // A marker for numbers too large to hold: the magnitude stays at this value once it is reached,
  // and the small amounts the decimals add cannot overflow it.
  const TqvDecimalMagnitude beyondAll = TqvDecimalMagnitude(1) << 126;
  int digits = 0, places = -1;
  for (; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    if (c == aSeparator && places < 0) {
      places = 0;
      continue;
    }
    if (c < u'0' || c > u'9')
      return false;
    // Limits the digits of both sides together, leading zeros included; the 65th makes the text
    // invalid.
    if (++digits > 64)
      return false;
    const unsigned digit = c - u'0';
    if (places < 0) {
      // The magnitude counts ten-thousandths from the start. "12.34567" goes 10000, 120000, then
      // adds 3000, 400, 50 and 6 to reach 123456; the 7 only sets BeyondFourthDecimal, and a zero
      // there would set nothing.
      aValue.Magnitude = aValue.Magnitude >= beyondAll / 10 ? beyondAll : aValue.Magnitude * 10 + digit * 10000u;
    } else if (++places <= 4) {
      static constexpr unsigned kScale[] = {0, 1000, 100, 10, 1};
      aValue.Magnitude += TqvDecimalMagnitude(digit) * kScale[places];
    } else if (digit != 0) {
      aValue.BeyondFourthDecimal = true;
    }
  }
  if (aText.empty())
    return true;
  // Refuses a text of a sign or a separator alone. Blanks and a plus sign were refused in the
  // loop, unlike in the other number readings.
  return digits > 0;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToBcd(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  TqvDecimalValue value;
  // The separator is fetched for each value, so a change of the process-wide settings takes effect
  // at once; the mapper's own Settings play no part here.
  if (!ReadDecimal(SourceText(self, aSource), platform::DefaultFormatSettings().DecimalSeparator, value)) {
    if (Check)
      return kRefused;
    // ReadDecimal may have filled part of the value before it failed, so it is reset to zero
    // first. Whether a readable number fits the target is left to Bcd.Fit, which gets the Check
    // flag.
    value = {};
  }
  return self.Bcd.Fit(value, Check, aTarget);
}

// ---------------------------------------------------------------------------
// Dates and times, read in the source's locale

template <TqvFieldType S, bool Check>
TqvErrorCode ToDate(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  platform::TDateTime value = 0;
  // The value stored without Check for a text that is no date is day 1, not 0.
  int32_t day = 1;
  if (platform::TryStrToDate(SourceText(self, aSource), value, self.Settings))
    day = platform::DateTimeToTimeStamp(value).Date;
  else if (Check)
    return kRefused;
  Store<qvtDate>(aTarget, day);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToTime(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  platform::TDateTime value = 0;
  int32_t time = 0;
  // Only a value within one day counts as a time; without Check anything else is stored as 0.
  if (platform::TryStrToTime(SourceText(self, aSource), value, self.Settings) && value >= 0 && value < 1)
    time = platform::DateTimeToTimeStamp(value).Time;
  else if (Check)
    return kRefused;
  Store<qvtTime>(aTarget, time);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToDateTime(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  platform::TDateTime value = 0;
  platform::TTimeStamp stamp{0, 1};
  if (platform::TryStrToDateTime(SourceText(self, aSource), value, self.Settings))
    stamp = platform::DateTimeToTimeStamp(value);
  else if (Check)
    return kRefused;
  // Stored as milliseconds, days times MSecsPerDay plus the time of day. The date is made a double
  // before the multiplication because the product passes the 32-bit range from day 25 on.
  Store<qvtDateTime>(aTarget, static_cast<double>(stamp.Date) * platform::MSecsPerDay + stamp.Time);
  return kFits;
}

// ---------------------------------------------------------------------------
// GUID, byte array, characters

template <TqvFieldType S, bool Check>
TqvErrorCode ToGuid(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  platform::TGUID guid;
  if (!platform::TryStringToGUID(SourceText(*static_cast<TMapper<S>*>(aData), aSource), guid)) {
    if (Check)
      return kRefused;
    guid = {};
  }
  // Written part by part at offsets 0, 4, 6 and 8, 16 bytes in all, so the stored form does not
  // depend on the layout of TGUID. An unreadable text gives all zeros without Check.
  Store<qvtWord32>(aTarget, guid.D1);
  Store<qvtWord16>(aTarget + 4, guid.D2);
  Store<qvtWord16>(aTarget + 6, guid.D3);
  std::memcpy(aTarget + 8, guid.D4, sizeof guid.D4);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToByteArray(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  const uint8_t* bytes;
  size_t count;
  // The bytes are taken as stored, without any code page: a wide text gives two bytes per code
  // unit, so three characters of the basic plane need a target of 6 bytes.
  if constexpr (S == qvtWideString) {
    const std::u16string_view text = WideStringValue(aSource, self.SourceLength, self.Text);
    bytes = reinterpret_cast<const uint8_t*>(text.data());
    count = 2 * text.size();
  } else {
    const std::string_view text = SourceBytes(self, aSource);
    bytes = reinterpret_cast<const uint8_t*>(text.data());
    count = text.size();
  }
  const size_t length = static_cast<size_t>(self.TargetLength);
  if (Check && count > length)
    return kRefused;
  if (count > 0 && length > 0)
    std::memcpy(aTarget, bytes, count < length ? count : length);
  return kFits;
}

// The first character of the text in the target's code page; 0 for an
// empty text.
template <TqvFieldType S>
TqvErrorCode ToChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  auto& self = *static_cast<TMapper<S>*>(aData);
  const std::u16string_view text = SourceText(self, aSource);
  // WholeCharPrefix answers an empty view when one unit would split a surrogate pair, and then two
  // units are taken, so the encoder gets a whole character. There is no Check form: a longer text
  // is not refused.
  const std::u16string_view first = text.empty() ? text : WholeCharPrefix(text, WholeCharPrefix(text, 1).empty() ? 2 : 1);
  char bytes[8] = {};
  size_t n = 0;
  if (!first.empty() &&
      platform::WideToMultiByteBuf(self.TargetCodePage, first, bytes, sizeof bytes, n) ==
          platform::TConvertResult::crInvalidCodePage)
    RaiseConversionError(self, u"WideCharToMultiByte");
  aTarget[0] = n > 0 ? static_cast<uint8_t>(bytes[0]) : 0;
  return kFits;
}

// The first byte of the text as it is.
template <TqvFieldType S>
TqvErrorCode ToCharPlain(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // Nothing is decoded here, so this routine cannot raise a code page error.
  const std::string_view bytes = SourceBytes(*static_cast<TMapper<S>*>(aData), aSource);
  aTarget[0] = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToWideChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  const std::u16string_view text = SourceText(*static_cast<TMapper<S>*>(aData), aSource);
  // Only a wide source is measured; for 8-bit text both forms store the first code unit whatever
  // the length.
  if (S == qvtWideString && Check && text.size() > 1)
    return kRefused;
  Store<qvtWord16>(aTarget, text.empty() ? 0 : text[0]);
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvFieldMapperRoutine Routine(TqvFieldType aTarget, bool aConvert)
{
  // The two helpers hand the lambda a tag whose value is the target type and answer a null routine
  // for types outside their group, so the switch handles what remains. Check is a template
  // argument, which leaves no test of the action to each value.
  if (TqvFieldMapperRoutine routine = ForIntegerType(
          aTarget, [](auto t) -> TqvFieldMapperRoutine { return &ToInteger<S, decltype(t)::value, Check>; }))
    return routine;
  if (TqvFieldMapperRoutine routine = ForFloatType(
          aTarget, [](auto t) -> TqvFieldMapperRoutine { return &ToFloat<S, decltype(t)::value, Check>; }))
    return routine;
  switch (aTarget) {
    case qvtBoolean: return &ToBoolean<S, Check>;
    case qvtCurrency: return &ToCurrency<S, Check>;
    case qvtBCD: return &ToBcd<S, Check>;
    case qvtDate: return &ToDate<S, Check>;
    case qvtTime: return &ToTime<S, Check>;
    case qvtDateTime: return &ToDateTime<S, Check>;
    case qvtGuid: return &ToGuid<S, Check>;
    case qvtByteArray: return &ToByteArray<S, Check>;
    case qvtChar:
      // ToCharPlain must not be instantiated for a wide source, since it reads through
      // SourceBytes; aConvert matters for this target only.
      if constexpr (S != qvtWideString)
        if (!aConvert)
          return &ToCharPlain<S>;
      return &ToChar<S>;
    case qvtWideChar: return &ToWideChar<S, Check>;
    default: return nullptr;
  }
}

const char16_t* ParseTargetWord(TqvFieldType aType) noexcept
{
  // Gives the middle part of ConversionName, used in error texts only. The default covers
  // qvtByteArray, so a type newly served needs its own case or errors will name it wrongly.
  switch (aType) {
    case qvtBoolean: return u"Boolean";
    case qvtByte: return u"Byte";
    case qvtInt8: return u"Int8";
    case qvtInt16: return u"Int16";
    case qvtInt32: return u"Int32";
    case qvtInt64: return u"Int64";
    case qvtWord16: return u"Word16";
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev: return u"Word32";
    case qvtSingle: return u"Single";
    case qvtDouble: return u"Double";
    case qvtExtended: return u"Extended";
    case qvtCurrency: return u"Currency";
    case qvtBCD: return u"Bcd";
    case qvtDate: return u"Date";
    case qvtTime: return u"Time";
    case qvtDateTime: return u"DateTime";
    case qvtGuid: return u"Guid";
    case qvtChar: return u"AnsiChar";
    case qvtWideChar: return u"WideChar";
    default: return u"ByteArray";
  }
}

bool ServesTarget(TqvFieldType aType) noexcept
{
  // The first test depends on the order of the enumeration: a type placed between qvtBoolean and
  // qvtDateTime is accepted without a change here, and then needs a routine in Routine, or the
  // converter gets a null one.
  return (aType >= qvtBoolean && aType <= qvtDateTime) || aType == qvtByteArray || aType == qvtRecRev ||
         aType == qvtGuid || aType == qvtBCD;
}

}  // namespace

template <TqvFieldType S>
TqvStringParseMapper<S>::TqvStringParseMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                                              TqvFieldMapperDescriptor* aDescriptor,
                                              TqvFieldMapperConverter& aConverter)
{
  Settings = qvFieldFormatSettings(aSourceField);
  SourceLength = aSourceField->GetLength();
  TargetLength = aTargetField->GetLength();
  const uint32_t sourceCodePage = aSourceField->GetStorageCodePage();
  const uint32_t targetCodePage = aTargetField->GetStorageCodePage();
  // The resolved pages are for the conversions, but the local copies keep the 0, because the
  // choice below must tell a field without a code page from one that has the system's.
  SourceCodePage = sourceCodePage != 0 ? sourceCodePage : platform::GetACP();
  TargetCodePage = targetCodePage != 0 ? targetCodePage : platform::GetACP();
  Bcd.Init(aTargetField);
  const TqvFieldType target = aTargetField->GetType();
  const bool check = !qvMapperBestFit(aDescriptor);
  // The 8-bit text goes through UTF-16 into a character of another code
  // page, or out of a code page of longer characters.
  bool convert = false;
  if (S != qvtWideString && sourceCodePage != 0 && targetCodePage != 0)
    convert = (target == qvtChar && sourceCodePage != targetCodePage) ||
              (platform::MaxCharSize(sourceCodePage) > 1 && TargetLength < SourceLength);
  // Puts together names such as "ToAnsiCharConvertCheck". The Convert part can also appear for
  // targets other than a character, where it does not change the routine.
  ConversionName = std::u16string(u"To") + ParseTargetWord(target);
  ConversionName += std::u16string(convert ? u"Convert" : u"") + (check ? u"Check" : u"");
  aConverter = {check ? Routine<S, true>(target, convert) : Routine<S, false>(target, convert), this};
  // Sized for the longest value the field can hold, so that the routines need not allocate later;
  // a negative length counts as 0.
  const size_t capacity = static_cast<size_t>(SourceLength > 0 ? SourceLength : 0);
  Text.resize(capacity);
  Ascii.resize(capacity);
}

template <TqvFieldType S>
TqvFieldMapperPtr TqvStringParseMapper<S>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                        TqvFieldMapperDescriptor* aDescriptor,
                                                        TqvFieldMapperConverter& aConverter)
{
  // Cleared first, so a declined pair leaves an empty converter and not one from an earlier
  // attempt.
  aConverter = {};
  if (aSourceField->GetType() != S || !ServesTarget(aTargetField->GetType()))
    return nullptr;
  return TqvFieldMapperPtr(new TqvStringParseMapper<S>(aSourceField, aTargetField, aDescriptor, aConverter));
}

// The members are defined in this source file, so other files can link only to the three types
// instantiated here; a further string type needs its own line.
template class TqvStringParseMapper<qvtShortString>;
template class TqvStringParseMapper<qvtNullString>;
template class TqvStringParseMapper<qvtWideString>;

}  // namespace quill
