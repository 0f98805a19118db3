/*
 * Converts field values between their raw little-endian bytes and platform variants. Reading is
 * one switch over the field type; writing has two routes, one filling a caller's buffer of given
 * length and one building a byte array sized to the value. Both writing routes share the text and
 * date helpers, and the sized route hands the fixed-size types it does not treat itself to the
 * buffer route. The parameters of a write travel through the helpers in one small struct, and
 * nothing is kept between calls; defaults come from the thread's locale and the default code page.
 */
#include "engine/foundation/schema/qvsdVariantConvert.h"

#include "engine/foundation/qvllUtils.h"
#include "platform/Locales.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDateTimeLiteral.h"
#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdTypeClasses.h"
#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/Locales.h"
#include "platform/Variants.h"

namespace quill {

using platform::Currency;
using platform::TDateTime;
using platform::TFormatSettings;
using platform::TTimeStamp;
using platform::TVarType;
using platform::Variant;

namespace {

constexpr char16_t kRangeError[] = u"Value out of range for the target column type: %d";
// Both numbers are bytes, also for wide text: the length of the converted value first, then the
// room for it.
constexpr char16_t kTooWide[] = u"Source string data is too wide (%d) for the target field (%d)";
constexpr char16_t kTooWideForCapacity[] = u"Source string data is too wide for the target field (%d)";
constexpr char16_t kInvalidChar[] = u"Invalid char format (length must be exactly 1)";
constexpr char16_t kZeroTimestamp[] = u"0 (zero) is not a valid timestamp";
constexpr char16_t kInvalidGuid[] = u"'%s' kein g\u00FCltiger Wert f\u00FCr GUID";

// Actions of failed code-page conversions.
constexpr char16_t kActionCharFromBytes[] = u"VariantFromPAnsiChar/MultiByteToWideChar";
// AnsiBytesToText converts in two passes, and the separate names tell whether measuring or
// converting failed.
constexpr char16_t kActionTextLength[] = u"VariantFromNullStringPtr/MultiByteToWideChar/1";
constexpr char16_t kActionTextFromBytes[] = u"VariantFromNullStringPtr/MultiByteToWideChar/2";
constexpr char16_t kActionCharToBytes[] = u"AnsiCharToBuffer/WideCharToMultiByte";
constexpr char16_t kActionNullStringToBytes[] = u"NullStringToBuffer/WideCharToMultiByte";
constexpr char16_t kActionShortStringToBytes[] = u"ShortStringToBuffer/WideCharToMultiByte";

// The code page that a field's code page 0 stands for.
uint32_t DefaultAnsiCodePage()
{
  return qvDefaultAnsiCodePage();
}

// The number and date formats of the calling thread's locale.
const TFormatSettings& ThreadFormatSettings()
{
  return qvLocaleFormatSettings(platform::GetThreadLocale());
}

// Only 0 is replaced. Other numbers pass as they are, so an unknown code page shows up only when a
// conversion with it fails.
uint32_t EffectiveCodePage(uint16_t aCodePage)
{
  return aCodePage != 0 ? aCodePage : DefaultAnsiCodePage();
}

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] void RangeError(int64_t aValue)
{
  throw platform::Exception(platform::Format(kRangeError, {aValue}));
}

[[noreturn]] void TooWide(size_t aLength, int32_t aCapacity)
{
  throw platform::Exception(platform::Format(kTooWide, {static_cast<int64_t>(aLength), aCapacity}));
}

[[noreturn]] void TooWideForCapacity(int32_t aCapacity)
{
  throw platform::Exception(platform::Format(kTooWideForCapacity, {aCapacity}));
}

// Unlike the neighbouring helpers, which throw platform::Exception, this one throws
// EqvBaseException. Handlers that tell the two apart depend on it.
[[noreturn]] void InvalidChar()
{
  throw EqvBaseException(qvNoCode, kInvalidChar);
}

[[noreturn]] void ZeroTimestamp()
{
  throw platform::Exception(kZeroTimestamp);
}

// Both bounds are inclusive. With aRaise a miss throws, so the result matters only to callers that
// pass false. Example: 256 against 0..255 throws with 256 in the message, or returns false.
bool CheckRange(bool aRaise, int64_t aValue, int64_t aMin, int64_t aMax)
{
  if (aValue >= aMin && aValue <= aMax)
    return true;
  if (aRaise)
    RangeError(aValue);
  return false;
}

// ---------------------------------------------------------------------------
// Little-endian access

uint64_t ReadLE(const uint8_t* aData, int aSize)
{
  // Starting at the highest byte lets each shift make room for the next lower one: bytes 34 12
  // give 0x12, then 0x1234. The result is zero-extended, so callers reading a signed type must
  // cast to its own width first. Reading byte by byte needs no alignment and does not depend on
  // the machine's byte order.
  uint64_t r = 0;
  for (int i = aSize - 1; i >= 0; --i)
    r = (r << 8) | aData[i];
  return r;
}

// Stores the low aSize bytes and silently drops the rest, so a range check has to come before the
// call. Negative numbers cast to unsigned keep their two's complement form: -2 in two bytes
// becomes FE FF.
void WriteLE(uint8_t* aData, uint64_t aValue, int aSize)
{
  for (int i = 0; i < aSize; ++i) {
    aData[i] = static_cast<uint8_t>(aValue);
    aValue >>= 8;
  }
}

double ReadDouble(const uint8_t* aData)
{
  uint64_t bits = ReadLE(aData, 8);
  double r;
  // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
  // aliasing rules.
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

void WriteDouble(uint8_t* aData, double aValue)
{
  uint64_t bits;
  std::memcpy(&bits, &aValue, sizeof bits);
  WriteLE(aData, bits, 8);
}

float ReadSingle(const uint8_t* aData)
{
  uint32_t bits = static_cast<uint32_t>(ReadLE(aData, 4));
  float r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

void WriteSingle(uint8_t* aData, float aValue)
{
  uint32_t bits;
  std::memcpy(&bits, &aValue, sizeof bits);
  WriteLE(aData, bits, 4);
}

// Stored size of the types of fixed size; 0 for the others.
int32_t FixedSize(TqvFieldType aType)
{
  // Text, byte arrays, blobs and qvtFmtBCD give 0. CheckBuffer then asks only for a length that is
  // not negative, and the sized route must handle these types before its default case.
  switch (aType) {
    case qvtBoolean:
    case qvtChar:
    case qvtByte:
    case qvtInt8: return 1;
    case qvtWideChar:
    case qvtWord16:
    case qvtInt16: return 2;
    case qvtWord32:
    case qvtInt32:
    case qvtAutoInc:
    case qvtRecRev:
    case qvtSingle:
    case qvtDate:
    case qvtTime: return 4;
    case qvtInt64:
    case qvtDouble:
    case qvtCurrency:
    case qvtBCD:
    case qvtDateTime:
    case qvtInterval: return 8;
    case qvtExtended: return platform::SizeOfExtended;
    case qvtGuid: return 16;
    default: return 0;
  }
}

// Width of the integer types whose value is stored as it is.
int IntegerWidth(TqvFieldType aType)
{
  // The result is the byte count for WriteLE. An integer type without a case here would get width
  // 0, and nothing would be stored for it.
  switch (aType) {
    case qvtByte:
    case qvtInt8: return 1;
    case qvtWord16:
    case qvtInt16: return 2;
    case qvtWord32:
    case qvtInt32:
    case qvtAutoInc:
    case qvtRecRev: return 4;
    case qvtInt64: return 8;
    default: return 0;
  }
}

// The fixed size is a minimum, so a longer buffer is accepted. A null pointer passes only with
// length 0, which the fixed-size types cannot have.
void CheckBuffer(TqvFieldType aType, int32_t aLength, const uint8_t* aData)
{
  platform::Assert(qvIsValidFieldType(aType) && aLength >= FixedSize(aType) && (aData != nullptr || aLength == 0));
}

// ---------------------------------------------------------------------------
// GUIDs: 16 bytes, a 32-bit, two 16-bit fields (little-endian) and 8 bytes;
// as text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".

std::u16string GuidBytesToText(const uint8_t* aData)
{
  // Text is produced in upper case, while TryHex reads both cases.
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(38);
  auto hex = [&](uint64_t aValue, int aDigits) {
    // Takes the highest digit first: for 8 digits the shift runs from 28 down to 0.
    for (int shift = (aDigits - 1) * 4; shift >= 0; shift -= 4)
      text += kDigits[(aValue >> shift) & 0xF];
  };
  text += u'{';
  // The first three fields are numbers, so their stored bytes appear reversed in the text: 33 22
  // 11 00 prints as 00112233. The last eight bytes print in storage order.
  hex(ReadLE(aData, 4), 8);
  text += u'-';
  hex(ReadLE(aData + 4, 2), 4);
  text += u'-';
  hex(ReadLE(aData + 6, 2), 4);
  text += u'-';
  for (int i = 8; i < 16; ++i) {
    // The last eight bytes form two groups, two bytes before this dash and six after it.
    if (i == 10)
      text += u'-';
    hex(aData[i], 2);
  }
  text += u'}';
  return text;
}

// Does not test the text's length; the caller must make sure that aDigits characters exist from
// aStart. On failure aValue holds the digits read so far.
bool TryHex(std::u16string_view aText, size_t aStart, int aDigits, uint64_t& aValue)
{
  aValue = 0;
  for (int i = 0; i < aDigits; ++i) {
    char16_t c = aText[aStart + static_cast<size_t>(i)];
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else
      return false;
    aValue = (aValue << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// Writes each field as soon as it is parsed, so a false result can leave aData partly filled.
// Callers that must keep the old bytes should parse into a buffer of their own.
bool TryTextToGuidBytes(std::u16string_view aText, uint8_t* aData)
{
  // The length is tested first because the fixed positions after it, and those used by TryHex,
  // rely on 38 characters.
  if (aText.size() != 38 || aText[0] != u'{' || aText[37] != u'}' || aText[9] != u'-' || aText[14] != u'-' ||
      aText[19] != u'-' || aText[24] != u'-')
    return false;
  uint64_t v;
  if (!TryHex(aText, 1, 8, v))
    return false;
  WriteLE(aData, v, 4);
  if (!TryHex(aText, 10, 4, v))
    return false;
  WriteLE(aData + 4, v, 2);
  if (!TryHex(aText, 15, 4, v))
    return false;
  WriteLE(aData + 6, v, 2);
  // Start of each byte's two digits. The step from 22 to 25 skips the dash at 24.
  static constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!TryHex(aText, kBytePositions[i], 2, v))
      return false;
    aData[8 + i] = static_cast<uint8_t>(v);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text

void PadToMinimum(std::u16string& aText, int32_t aDecPl)
{
  // The width is a minimum counted in UTF-16 units: "AB" with 5 gets three blanks, while longer
  // text stays whole. Zero or negative decimals mean no padding.
  if (aDecPl > 0 && aText.size() < static_cast<size_t>(aDecPl))
    aText.append(static_cast<size_t>(aDecPl) - aText.size(), u' ');
}

template <class S>
void RemoveTrailingBlanks(S& aText)
{
  // The counterpart of PadToMinimum for writing, used on both 8-bit and wide text. Only the blank
  // itself is removed, not tabs or zeros, and a text of nothing but blanks becomes empty.
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == ' ')
    --n;
  aText.resize(n);
}

// 8-bit text converted with the field's code page, padded to the decimals.
std::u16string AnsiBytesToText(uint16_t aCodePage, std::string_view aBytes, int32_t aDecPl)
{
  uint32_t codePage = EffectiveCodePage(aCodePage);
  size_t needed = 0;
  char16_t probe = 0;
  // A capacity of 0 asks only for the length; the probe character just supplies a pointer. Only an
  // invalid code page is an error here, as the second pass requires full success.
  platform::TConvertResult r = platform::MultiByteToWideBuf(codePage, aBytes, &probe, 0, needed);
  if (r == platform::TConvertResult::crInvalidCodePage)
    qvRaiseLastOSError(kActionTextLength);
  std::u16string text(needed, u'\0');
  // Stays 0 when there is nothing to convert, so empty input skips the second pass and can still
  // be padded below.
  size_t written = 0;
  if (needed > 0 &&
      platform::MultiByteToWideBuf(codePage, aBytes, text.data(), needed, written) != platform::TConvertResult::crOk)
    qvRaiseLastOSError(kActionTextFromBytes);
  text.resize(written);
  PadToMinimum(text, aDecPl);
  return text;
}

std::u16string CharByteToText(uint16_t aCodePage, uint8_t aByte)
{
  // With an explicit code page a zero byte means no character and gives empty text. With code page
  // 0 it is converted like other bytes.
  if (aCodePage != 0 && aByte == 0)
    return {};
  std::u16string text;
  char c = static_cast<char>(aByte);
  if (!platform::MultiByteToWide(EffectiveCodePage(aCodePage), std::string_view(&c, 1), text))
    qvRaiseLastOSError(kActionCharFromBytes);
  return text;
}

bool IsHighSurrogate(char16_t c)
{
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c)
{
  return c >= 0xDC00 && c <= 0xDFFF;
}

// The longest beginning of aText of whole characters whose conversion with
// aCodePage takes at most aCapacity bytes (aBytes is the whole conversion).
std::string CutToCapacity(uint32_t aCodePage, std::u16string_view aText, std::string_view aBytes, size_t aCapacity)
{
  // With one byte per character the finished conversion can be cut at any byte. Otherwise a plain
  // cut could split a character, so the text is converted again piece by piece.
  if (platform::IsSingleByteCodePage(aCodePage))
    return std::string(aBytes.substr(0, aCapacity));
  std::string result;
  std::string one;
  for (size_t i = 0; i < aText.size();) {
    // A surrogate pair is converted as one unit, since its halves mean nothing alone. A lone
    // surrogate goes through by itself.
    size_t n = (IsHighSurrogate(aText[i]) && i + 1 < aText.size() && IsLowSurrogate(aText[i + 1])) ? 2 : 1;
    // The first character that does not fit ends the result, even if a shorter one follows. In
    // UTF-8 with capacity 2, "a" takes one byte and "é" would need two more, so only "a" remains.
    // A failed conversion also ends the cut.
    if (!platform::WideToMultiByte(aCodePage, aText.substr(i, n), one) || result.size() + one.size() > aCapacity)
      break;
    result += one;
    i += n;
  }
  return result;
}

// The parameters of one conversion into a field.
struct TTarget {
  // Held by reference, so a TTarget must not outlive the settings it was built from.
  const TFormatSettings& Settings;
  uint16_t CodePage;
  int32_t Units;
  // Size of the caller's buffer in bytes. The sized route sets 0 and therefore must not call the
  // Store helpers, which rely on it.
  int32_t Length;
  // For text, a value above 0 marks a blank-padded field: trailing blanks are dropped on writing,
  // and reading pads up to this width.
  int32_t DecPl;
  bool AllowTruncate;
};

// The 8-bit bytes of a value for a zero-terminated (aPrefixed false) or
// length-prefixed text field holding aCapacity bytes of text. With
// aCapacity < 0 the text is not limited.
std::string TextToAnsiBytes(const Variant& aValue, const TTarget& aTarget, bool aPrefixed, int32_t aCapacity)
{
  // The largest size_t makes the width tests below fail for every length, so the negative capacity
  // never reaches an error message.
  const size_t capacity = aCapacity < 0 ? SIZE_MAX : static_cast<size_t>(aCapacity);
  const std::u16string_view action = aPrefixed ? kActionShortStringToBytes : kActionNullStringToBytes;
  std::string bytes;
  if (!aPrefixed && aValue.Type() == platform::varByteArray) {
    // Bytes given for a zero-terminated text are its 8-bit text as it is.
    const std::vector<uint8_t>& source = aValue.AsBytes();
    bytes.assign(source.begin(), source.end());
    // Blanks go before the width test, so padding alone does not make a value too wide: "AB   "
    // fits a capacity of 2.
    if (aTarget.DecPl > 0)
      RemoveTrailingBlanks(bytes);
    if (bytes.size() > capacity) {
      if (!aTarget.AllowTruncate)
        TooWide(bytes.size(), aCapacity);
      bytes.resize(capacity);
    }
    return bytes;
  }
  std::u16string text = aValue.AsString(aTarget.Settings);
  if (aTarget.DecPl > 0)
    RemoveTrailingBlanks(text);
  // The two branches differ beyond the code page: here the error names only the capacity, and
  // truncation is the only thing that decides whether a long text is refused.
  if (aTarget.CodePage != 0) {
    if (!platform::WideToMultiByte(aTarget.CodePage, text, bytes))
      qvRaiseLastOSError(action);
    if (bytes.size() > capacity) {
      if (!aTarget.AllowTruncate)
        TooWideForCapacity(aCapacity);
      bytes = CutToCapacity(aTarget.CodePage, text, bytes, capacity);
    }
    return bytes;
  }
  const uint32_t codePage = DefaultAnsiCodePage();
  if (!platform::WideToMultiByte(codePage, text, bytes))
    qvRaiseLastOSError(action);
  if (bytes.size() > capacity) {
    // A variable-length length-prefixed field refuses a string that does not
    // fit even when truncation is allowed.
    if (aPrefixed && aTarget.DecPl <= 0 && aValue.Type() == platform::varString)
      TooWideForCapacity(aCapacity);
    if (!aTarget.AllowTruncate)
      TooWide(bytes.size(), aCapacity);
    bytes = CutToCapacity(codePage, text, bytes, capacity);
  }
  return bytes;
}

void StoreNullString(const Variant& aValue, const TTarget& aTarget, uint8_t* aData)
{
  // At least one byte is needed for the terminating zero.
  platform::Assert(aTarget.Length >= 1);
  // Clearing the field first supplies the terminator and removes leftovers behind a shorter text.
  // With length 10, at most 9 bytes of text follow. If the conversion throws, the field is already
  // zeroed.
  std::memset(aData, 0, static_cast<size_t>(aTarget.Length));
  std::string bytes = TextToAnsiBytes(aValue, aTarget, false, aTarget.Length - 1);
  std::memcpy(aData, bytes.data(), bytes.size());
}

void StoreShortString(const Variant& aValue, const TTarget& aTarget, uint8_t* aData)
{
  platform::Assert(aTarget.Length >= 1);
  std::memset(aData, 0, static_cast<size_t>(aTarget.Length));
  // The length byte counts at most 255 bytes of text.
  std::string bytes = TextToAnsiBytes(aValue, aTarget, true, std::min(aTarget.Length - 1, 255));
  // The capacity limit keeps the size within one byte: a field of 300 bytes takes 255 bytes of
  // text, not 299. The bytes behind the text stay zero.
  aData[0] = static_cast<uint8_t>(bytes.size());
  std::memcpy(aData + 1, bytes.data(), bytes.size());
}

std::u16string WideText(const Variant& aValue, const TTarget& aTarget)
{
  std::u16string text = aValue.AsString(aTarget.Settings);
  if (aTarget.DecPl > 0)
    RemoveTrailingBlanks(text);
  return text;
}

// Writes no terminator. The caller must have zeroed the buffer and left two bytes behind the text.
void WriteWideText(uint8_t* aData, std::u16string_view aText)
{
  for (size_t i = 0; i < aText.size(); ++i)
    WriteLE(aData + 2 * i, aText[i], 2);
}

void StoreWideString(const Variant& aValue, const TTarget& aTarget, uint8_t* aData)
{
  std::memset(aData, 0, static_cast<size_t>(aTarget.Length));
  // Two bytes are kept for the terminating zero; a field shorter than that has room for no text.
  const int32_t capacity = std::max(aTarget.Length - 2, 0);
  std::u16string text = WideText(aValue, aTarget);
  if (text.size() * 2 > static_cast<size_t>(capacity)) {
    if (!aTarget.AllowTruncate)
      TooWide(text.size() * 2, capacity);
    // Halving turns bytes into whole UTF-16 units: length 11 leaves 9 bytes, which hold 4 units.
    text.resize(static_cast<size_t>(capacity) / 2);
    if (!text.empty() && IsHighSurrogate(text.back()))
      text.pop_back();  // never half a character
  }
  WriteWideText(aData, text);
}

void StoreByteArray(const Variant& aValue, const TTarget& aTarget, uint8_t* aData)
{
  std::memset(aData, 0, static_cast<size_t>(aTarget.Length));
  // Other kinds of value are not converted, so the field keeps only zeros.
  if (aValue.Type() != platform::varByteArray)
    return;
  const std::vector<uint8_t>& bytes = aValue.AsBytes();
  size_t count = bytes.size();
  if (count > static_cast<size_t>(aTarget.Length)) {
    if (!aTarget.AllowTruncate)
      TooWide(count, aTarget.Length);
    count = static_cast<size_t>(aTarget.Length);
  }
  std::memcpy(aData, bytes.data(), count);
}

// The character rule of qvtChar: exactly one character that is one byte.
uint8_t CharToByte(const Variant& aValue, const TTarget& aTarget)
{
  std::string bytes;
  // With an explicit code page the value must be one UTF-16 unit and also one byte, so "é" is
  // refused for UTF-8, where it takes two bytes.
  if (aTarget.CodePage != 0) {
    std::u16string text = aValue.AsString(aTarget.Settings);
    if (text.size() != 1)
      InvalidChar();
    if (!platform::WideToMultiByte(aTarget.CodePage, text, bytes))
      qvRaiseLastOSError(kActionCharToBytes);
  } else if (aValue.Type() == platform::varInteger) {
    // An integer is the character's code, not its text: 65 stores the byte 0x41, while the text
    // "65" would be refused for having two characters.
    int32_t code = aValue.AsInteger();
    if (code < 0 || code > 255)
      InvalidChar();
    bytes.push_back(static_cast<char>(code));
  } else if (!platform::WideToMultiByte(DefaultAnsiCodePage(), aValue.AsString(aTarget.Settings), bytes)) {
    qvRaiseLastOSError(kActionCharToBytes);
  }
  // Catches empty text and characters of more than one byte in the default code page, whose branch
  // does not count characters beforehand.
  if (bytes.size() != 1)
    InvalidChar();
  return static_cast<uint8_t>(bytes[0]);
}

uint16_t WideCharOf(const Variant& aValue, const TTarget& aTarget)
{
  std::u16string text = aValue.AsString(aTarget.Settings);
  // A character outside the basic plane is a surrogate pair of two units and is refused as well.
  if (text.size() != 1)
    InvalidChar();
  return text[0];
}

// ---------------------------------------------------------------------------
// Numbers, dates and times

bool IsIntegerKind(TVarType aType)
{
  // Tests a range of type codes, so the answer depends on the order in which the platform numbers
  // them.
  return aType >= platform::varShortInt && aType <= platform::varUInt64;
}

// Numbers: integers, floats, currency and BCD (not Boolean, not Date).
bool IsNumericKind(TVarType aType)
{
  return IsIntegerKind(aType) || aType == platform::varSingle || aType == platform::varDouble ||
         aType == platform::varCurrency || aType == platform::varFMTBcd;
}

// A double rounded to the nearest 64-bit integer, ties to even; beyond the
// 64-bit range (and NaN) the variants' overflow error.
int64_t RoundToInt64(double aValue)
{
  return Variant(aValue).AsInt64();
}

// Integers, floats and currency directly; anything else through its text.
double FloatOf(const Variant& aValue, const TFormatSettings& aSettings)
{
  TVarType t = aValue.Type();
  if (IsIntegerKind(t) || t == platform::varSingle || t == platform::varDouble || t == platform::varCurrency)
    return aValue.AsDouble(aSettings);
  // The same settings write and parse the text, so the decimal separator agrees. BCD values take
  // this way too.
  return platform::StrToFloat(aValue.AsString(aSettings), aSettings);
}

void RefuseZeroTimestamp(TqvFieldType aType, const Variant& aValue)
{
  // Only a number given for a qvtDateTime field is refused. Zero stays valid for qvtDate and
  // qvtTime, and for a value that is already a date.
  if (aType == qvtDateTime && IsNumericKind(aValue.Type()) && aValue.AsDouble() == 0)
    ZeroTimestamp();
}

// Text read with the format settings, other values converted.
TDateTime DateTimeOf(TqvFieldType aType, const Variant& aValue, const TFormatSettings& aSettings)
{
  // The buffer route uses this function, so text dates follow the caller's format settings there.
  if (aValue.Type() == platform::varString)
    return platform::StrToDateTime(aValue.AsString(aSettings), aSettings);
  RefuseZeroTimestamp(aType, aValue);
  return aValue.AsDateTime(aSettings);
}

// Text read as a literal, other values converted.
TDateTime DateTimeOfLiteral(TqvFieldType aType, const Variant& aValue)
{
  // The sized route uses this function: text must be a literal of the field's own type, and the
  // format settings play no part.
  if (aValue.Type() == platform::varString) {
    switch (aType) {
      case qvtDate: return VariantToDateLiteral(aValue);
      case qvtTime: return VariantToTimeLiteral(aValue);
      default: return VariantToDateTimeLiteral(aValue);
    }
  }
  RefuseZeroTimestamp(aType, aValue);
  return aValue.AsDateTime();
}

// qvtDate day number, qvtTime milliseconds since midnight, qvtDateTime
// day number x 86,400,000 + milliseconds.
void StoreDateTime(TqvFieldType aType, TDateTime aValue, uint8_t* aData)
{
  TTimeStamp stamp = platform::DateTimeToTimeStamp(aValue);
  switch (aType) {
    case qvtDate: WriteLE(aData, static_cast<uint32_t>(stamp.Date), 4); break;
    case qvtTime: WriteLE(aData, static_cast<uint32_t>(stamp.Time), 4); break;
    // Day number 2 at one second past midnight gives 172,800,000 + 1,000 = 172,801,000.
    default: WriteDouble(aData, platform::TimeStampToMSecs(stamp)); break;
  }
}

Variant Word32Variant(uint32_t aValue)
{
  // Values from 0x80000000 up do not fit a signed 32-bit integer and would turn negative. A double
  // holds each 32-bit value exactly, so 4294967295 is kept.
  if (aValue < 0x80000000u)
    return Variant(static_cast<int32_t>(aValue));
  return Variant(static_cast<double>(aValue));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bytes to variant

void VariantFromNative(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, Variant& aValue, int32_t aLength,
                       const uint8_t* aData, int32_t aDecPl)
{
  (void)aUnits;
  // Must come first: the fixed-size cases below read their bytes without testing the length again.
  CheckBuffer(aType, aLength, aData);
  const size_t length = static_cast<size_t>(aLength);
  switch (aType) {
    // Any byte other than 0 reads as true, though writing stores only 0 or 1.
    case qvtBoolean: aValue = Variant(aData[0] != 0); break;
    case qvtChar: aValue = Variant(CharByteToText(aCodePage, aData[0])); break;
    case qvtWideChar: aValue = Variant(std::u16string(1, static_cast<char16_t>(ReadLE(aData, 2)))); break;
    case qvtByte: aValue = Variant(static_cast<int32_t>(aData[0])); break;
    case qvtWord16: aValue = Variant(static_cast<int32_t>(ReadLE(aData, 2))); break;
    // The inner cast restores the sign: byte FF becomes -1, where a direct cast would give 255.
    case qvtInt8: aValue = Variant(static_cast<int32_t>(static_cast<int8_t>(aData[0]))); break;
    case qvtInt16: aValue = Variant(static_cast<int32_t>(static_cast<int16_t>(ReadLE(aData, 2)))); break;
    case qvtInt32: aValue = Variant(static_cast<int32_t>(ReadLE(aData, 4))); break;
    case qvtWord32:
    case qvtAutoInc:
    case qvtRecRev: aValue = Word32Variant(static_cast<uint32_t>(ReadLE(aData, 4))); break;
    case qvtInt64: aValue = Variant(static_cast<int64_t>(ReadLE(aData, 8))); break;
    case qvtSingle: aValue = Variant(static_cast<double>(ReadSingle(aData))); break;
    case qvtDouble: aValue = Variant(ReadDouble(aData)); break;
    case qvtExtended: aValue = Variant(static_cast<double>(platform::BytesToExtended(aData))); break;
    case qvtCurrency:
    // The stored integer is taken over in scaled form, without a detour through floating point.
    case qvtBCD: aValue = Variant(Currency::FromScaled(static_cast<int64_t>(ReadLE(aData, 8)))); break;
    case qvtDate:
      // DateDelta moves the day number from the time stamp's count to the one TDateTime uses.
      aValue = Variant::FromDate(static_cast<double>(static_cast<int32_t>(ReadLE(aData, 4))) - platform::DateDelta);
      break;
    case qvtTime:
      // A time is a fraction of a day: 43,200,000 milliseconds give 0.5, which is noon.
      aValue = Variant::FromDate(static_cast<double>(static_cast<int32_t>(ReadLE(aData, 4))) / platform::MSecsPerDay);
      break;
    case qvtDateTime: {
      // Rounds to whole milliseconds before the number is split into day and time.
      TTimeStamp stamp = platform::MSecsToTimeStamp(std::nearbyint(ReadDouble(aData)));
      aValue = Variant::FromDate(platform::TimeStampToDateTime(stamp));
      break;
    }
    case qvtBlob:
    case qvtBlobGraphic:
    // The whole field is taken, zeros at its end included, as bytes have no terminator.
    case qvtByteArray: aValue = Variant::FromBytes(std::vector<uint8_t>(aData, aData + length), 1); break;
    case qvtBlobMemo:
    case qvtNullString: {
      // Text that fills the field needs no terminating zero; then the full length counts. An empty
      // field is not searched, since its pointer may be null.
      const void* end = length ? std::memchr(aData, 0, length) : nullptr;
      size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - aData) : length;
      aValue = Variant(AnsiBytesToText(aCodePage, std::string_view(reinterpret_cast<const char*>(aData), n), aDecPl));
      break;
    }
    case qvtShortString: {
      // The length byte is not believed beyond the field's end: 20 in a field of 11 bytes reads
      // 10.
      size_t n = length ? std::min<size_t>(aData[0], length - 1) : 0;
      aValue =
          Variant(AnsiBytesToText(aCodePage, std::string_view(reinterpret_cast<const char*>(aData + 1), n), aDecPl));
      break;
    }
    case qvtWideString:
    case qvtBlobWideMemo: {
      std::u16string text;
      text.reserve(length / 2);
      // Stops at the first zero unit or the end of the field; an odd last byte is ignored.
      for (size_t i = 0; i + 1 < length; i += 2) {
        char16_t c = static_cast<char16_t>(ReadLE(aData + i, 2));
        if (c == 0)
          break;
        text += c;
      }
      PadToMinimum(text, aDecPl);
      aValue = Variant(std::move(text));
      break;
    }
    case qvtGuid: aValue = Variant(GuidBytesToText(aData)); break;
    case qvtFmtBCD: {
      platform::TBcd bcd = platform::BytesToBcd(aData, std::min<size_t>(length, platform::SizeOfTBcd));
      BcdToVariant(bcd, aValue);
      break;
    }
    default: platform::AssertionFailure();
  }
}

// ---------------------------------------------------------------------------
// Variant to bytes

void VariantToNative(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, int32_t aLength, uint8_t* aData,
                     const Variant& aValue, int32_t aDecPl)
{
  // Uses the calling thread's formats and refuses text that is too wide instead of cutting it.
  VariantToNativeUsingFormat(ThreadFormatSettings(), aType, aCodePage, aUnits, aLength, aData, aValue, aDecPl, false);
}

void VariantToNativeUsingFormat(const TFormatSettings& aSettings, TqvFieldType aType, uint16_t aCodePage,
                                int32_t aUnits, int32_t aLength, uint8_t* aData, const Variant& aValue, int32_t aDecPl,
                                bool aAllowTruncate)
{
  // Null is not singled out here, unlike in the sized route; it goes to the same conversions as
  // other values.
  CheckBuffer(aType, aLength, aData);
  const TTarget target{aSettings, aCodePage, aUnits, aLength, aDecPl, aAllowTruncate};
  switch (aType) {
    case qvtBoolean: aData[0] = aValue.AsBoolean(aSettings) ? 1 : 0; break;
    case qvtChar: aData[0] = CharToByte(aValue, target); break;
    case qvtWideChar: WriteLE(aData, WideCharOf(aValue, target), 2); break;
    case qvtByte:
    case qvtWord16:
    case qvtWord32:
    case qvtInt8:
    case qvtInt16: {
      // Rounding comes before the range check: for qvtByte 255.4 becomes 255 and is stored, while
      // 255.6 becomes 256 and throws. The check throws before a byte is written.
      int64_t v = RoundToInt64(aValue.AsDouble(aSettings));
      switch (aType) {
        case qvtByte: CheckRangeByte(true, v); break;
        case qvtWord16: CheckRangeWord16(true, v); break;
        case qvtWord32: CheckRangeWord32(true, v); break;
        case qvtInt8: CheckRangeInt8(true, v); break;
        default: CheckRangeInt16(true, v); break;
      }
      WriteLE(aData, static_cast<uint64_t>(v), IntegerWidth(aType));
      break;
    }
    case qvtInt32: {
      int64_t v;
      // A varInteger is already 32 bits wide and needs no range check; the other kinds arrive as
      // 64 bits and do.
      if (aValue.Type() == platform::varInteger) {
        v = aValue.AsInteger();
      } else {
        v = aValue.AsInt64(aSettings);
        CheckRangeInt32(true, v);
      }
      WriteLE(aData, static_cast<uint64_t>(v), 4);
      break;
    }
    case qvtInt64: WriteLE(aData, static_cast<uint64_t>(aValue.AsInt64(aSettings)), 8); break;
    case qvtAutoInc:
    case qvtRecRev: WriteLE(aData, static_cast<uint64_t>(aValue.AsInt64(aSettings)), 4); break;
    case qvtSingle: WriteSingle(aData, Variant(FloatOf(aValue, aSettings)).AsSingle()); break;
    case qvtDouble: WriteDouble(aData, FloatOf(aValue, aSettings)); break;
    case qvtExtended: platform::ExtendedToBytes(FloatOf(aValue, aSettings), aData); break;
    case qvtCurrency: WriteLE(aData, static_cast<uint64_t>(aValue.AsCurrency(aSettings).Scaled), 8); break;
    case qvtDate:
    case qvtTime:
    case qvtDateTime: StoreDateTime(aType, DateTimeOf(aType, aValue, aSettings), aData); break;
    case qvtBlobMemo:
    case qvtNullString: StoreNullString(aValue, target, aData); break;
    case qvtShortString: StoreShortString(aValue, target, aData); break;
    case qvtByteArray: StoreByteArray(aValue, target, aData); break;
    case qvtWideString:
    case qvtBlobWideMemo: StoreWideString(aValue, target, aData); break;
    case qvtGuid: {
      std::u16string text = aValue.AsString(aSettings);
      // Parsed into a local buffer first, so invalid text leaves the field's bytes unchanged.
      uint8_t guid[16];
      if (!TryTextToGuidBytes(text, guid))
        throw platform::EConvertError(platform::Format(kInvalidGuid, {text}));
      std::memcpy(aData, guid, sizeof guid);
      break;
    }
    case qvtBCD: {
      int64_t scaled;
      // VariantToScaledCurrency takes no format settings, so text is parsed here with the
      // caller's.
      if (aValue.Type() == platform::varString)
        scaled = VariantToScaledCurrency(Variant(platform::StrToFloat(aValue.AsString(), aSettings)), aUnits, aDecPl);
      else
        scaled = VariantToScaledCurrency(aValue, aUnits, aDecPl);
      WriteLE(aData, static_cast<uint64_t>(scaled), 8);
      break;
    }
    case qvtFmtBCD: VariantToScaledBcd(aValue, aUnits, aDecPl, aData, aLength); break;
    default: platform::AssertionFailure();
  }
}

void VariantToNativeBytes(TqvFieldType aType, uint16_t aCodePage, int32_t aUnits, TqvDynByteArray& aBytes,
                          const Variant& aValue, int32_t aDecPl)
{
  VariantToNativeBytesUsingFormat(ThreadFormatSettings(), aType, aCodePage, aUnits, aBytes, aValue, aDecPl);
}

void VariantToNativeBytesUsingFormat(const TFormatSettings& aSettings, TqvFieldType aType, uint16_t aCodePage,
                                     int32_t aUnits, TqvDynByteArray& aBytes, const Variant& aValue, int32_t aDecPl)
{
  // Cleared before anything else: Null yields an empty array, and no old bytes survive.
  aBytes.clear();
  if (aValue.IsNull())
    return;
  const TFormatSettings& settings = aSettings;
  const TTarget target{settings, aCodePage, aUnits, 0, aDecPl, false};
  if (qvIsIntegerFieldType(aType)) {
    // The platform's conversion, cut to the type's width unchecked.
    aBytes.resize(static_cast<size_t>(IntegerWidth(aType)));
    // For a one-byte type 300 (0x12C) becomes 0x2C, where the buffer route would throw.
    WriteLE(aBytes.data(), static_cast<uint64_t>(aValue.AsInt64(settings)), IntegerWidth(aType));
    return;
  }
  switch (aType) {
    // The array stays empty; a blob's content is not converted here.
    case qvtBlob: return;
    case qvtDate:
    case qvtTime:
    case qvtDateTime: {
      // Converted before the array grows, so a failing conversion leaves it empty.
      TDateTime value = DateTimeOfLiteral(aType, aValue);
      aBytes.resize(static_cast<size_t>(FixedSize(aType)));
      StoreDateTime(aType, value, aBytes.data());
      return;
    }
    case qvtBlobMemo:
    case qvtNullString: {
      // No limit applies, because the array is sized to the text plus its terminating zero.
      std::string text = TextToAnsiBytes(aValue, target, false, -1);
      aBytes.assign(text.begin(), text.end());
      aBytes.push_back(0);
      return;
    }
    case qvtShortString: {
      std::string text = TextToAnsiBytes(aValue, target, true, -1);
      // The conversion ran without a limit, so the most that the length byte can express is
      // enforced here.
      if (text.size() > 255)
        TooWide(text.size(), 255);
      aBytes.push_back(static_cast<uint8_t>(text.size()));
      aBytes.insert(aBytes.end(), text.begin(), text.end());
      return;
    }
    case qvtWideString:
    case qvtBlobWideMemo: {
      std::u16string text = WideText(aValue, target);
      // The two extra zero bytes are the terminator: 3 units take 8 bytes.
      aBytes.assign(text.size() * 2 + 2, 0);
      WriteWideText(aBytes.data(), text);
      return;
    }
    case qvtByteArray:
      // A value that is not a byte array yields aUnits zero bytes, or none if aUnits is negative.
      if (aValue.Type() == platform::varByteArray)
        aBytes = aValue.AsBytes();
      else
        aBytes.assign(static_cast<size_t>(std::max(aUnits, 0)), 0);
      return;
    case qvtFmtBCD: {
      // The scaled format's size for the precision; VariantToScaledBcd
      // refuses precisions outside 1..64.
      int32_t size = aUnits >= 1 && aUnits <= platform::MaxFMTBcdFractionSize ? (aUnits + 1) / 2 + 2 : 2;
      aBytes.resize(static_cast<size_t>(size));
      VariantToScaledBcd(aValue, aUnits, aDecPl, aBytes.data(), size);
      return;
    }
    case qvtBlobGraphic:
    case qvtInterval: platform::AssertionFailure();
    default: {
      int32_t size = FixedSize(aType);
      // Size 0 here means a type that has neither a fixed size nor a case above.
      platform::Assert(size > 0);
      aBytes.resize(static_cast<size_t>(size));
      VariantToNativeUsingFormat(settings, aType, aCodePage, aUnits, size, aBytes.data(), aValue, aDecPl, false);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Helpers

bool VariantIsEmptyOrNull(const Variant& aValue) noexcept
{
  return aValue.IsEmpty() || aValue.IsNull();
}

void VariantBytesToString(const Variant& aValue, std::u16string& aText)
{
  // Each byte becomes the UTF-16 unit of the same number, with no code page involved: E9 turns
  // into U+00E9, and zero bytes are kept.
  const std::vector<uint8_t>& bytes = aValue.AsBytes();
  aText.assign(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    aText[i] = bytes[i];
}

bool CheckRangeByte(bool aRaise, int64_t aValue)
{
  return CheckRange(aRaise, aValue, 0, UINT8_MAX);
}

bool CheckRangeWord16(bool aRaise, int64_t aValue)
{
  return CheckRange(aRaise, aValue, 0, UINT16_MAX);
}

bool CheckRangeWord32(bool aRaise, int64_t aValue)
{
  // The 64-bit argument holds the upper bound 4294967295 as a positive number, so the comparison
  // stays signed and refuses -1.
  return CheckRange(aRaise, aValue, 0, UINT32_MAX);
}

bool CheckRangeInt8(bool aRaise, int64_t aValue)
{
  return CheckRange(aRaise, aValue, INT8_MIN, INT8_MAX);
}

bool CheckRangeInt16(bool aRaise, int64_t aValue)
{
  return CheckRange(aRaise, aValue, INT16_MIN, INT16_MAX);
}

bool CheckRangeInt32(bool aRaise, int64_t aValue)
{
  return CheckRange(aRaise, aValue, INT32_MIN, INT32_MAX);
}

}  // namespace quill
