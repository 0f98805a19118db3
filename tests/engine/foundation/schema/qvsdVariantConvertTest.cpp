/*
 * Checks the conversion between variants and the native bytes of a field in both directions,
 * mostly through tables of labelled cases. Read and Write wrap the conversions for a field, small
 * builders produce the expected bytes, and Describe and Outcome turn variants and exceptions into
 * comparable data. Two ways of writing are covered: into a buffer of the field's length, with
 * range and width checks, and into a new byte array that takes its size from the value or type and
 * lets small integers wrap. Code page 0 means the system's own, which one test replaces for a
 * while through a guard.
 */
#include "engine/foundation/schema/qvsdVariantConvert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/Variants.h"

namespace quill {
namespace qvsdVariantConvert_test {
namespace {

using platform::Currency;
using platform::TBcd;
using platform::TFormatSettings;
using platform::Variant;
using Bytes = std::vector<uint8_t>;

// The attributes of a field.
struct TField {
  TqvFieldType Type;
  // Used for 8-bit text; 0 selects the system ANSI code page.
  uint16_t CodePage;
  // The number of digits for numeric types. For text it is the room without the terminator or
  // length byte, and for 8-bit text that room counts bytes, not characters.
  int32_t Units;
  // The size of the native buffer in bytes, including a terminator or length byte.
  int32_t Length;
  // The scale for decimal types. On text a positive value marks a fixed length and is the number
  // of characters to which reading pads with blanks.
  int32_t DecPl;
};

Variant Read(const TField& f, const Bytes& aBytes)
{
  Variant v;
  // The conversion gets a bare pointer and f.Length, so aBytes must hold at least that many bytes.
  VariantFromNative(f.Type, f.CodePage, f.Units, v, f.Length, aBytes.data(), f.DecPl);
  return v;
}

// Writes into a field whose bytes start as $CC, so that bytes a conversion
// does not write show up.
Bytes Write(const TField& f, const Variant& aValue, bool aAllowTruncate = false,
            const TFormatSettings& aSettings = platform::DefaultFormatSettings())
{
  Bytes b(static_cast<size_t>(f.Length), 0xCC);
  VariantToNativeUsingFormat(aSettings, f.Type, f.CodePage, f.Units, f.Length, b.data(), aValue, f.DecPl,
                             aAllowTruncate);
  return b;
}

// Gives the low aSize bytes of a value, lowest first, whatever the host's byte order: LE(0x0102,
// 8) is 02 01 and six zeros. Negative numbers are passed as unsigned, which keeps their two's
// complement bits.
Bytes LE(uint64_t aValue, int aSize)
{
  Bytes b;
  for (int i = 0; i < aSize; ++i, aValue >>= 8)
    b.push_back(static_cast<uint8_t>(aValue));
  return b;
}

Bytes DoubleBytes(double aValue)
{
  uint64_t bits;
  // Copying the bits avoids reading a double through a pointer of another type, which the language
  // does not allow.
  std::memcpy(&bits, &aValue, 8);
  return LE(bits, 8);
}

Bytes SingleBytes(float aValue)
{
  uint32_t bits;
  std::memcpy(&bits, &aValue, 4);
  return LE(bits, 4);
}

Bytes ExtendedBytes(platform::Extended aValue)
{
  // ExtendedToBytes writes into a bare pointer, so the buffer must have the full stored size, 10
  // bytes in the field cases below.
  Bytes b(platform::SizeOfExtended);
  platform::ExtendedToBytes(aValue, b.data());
  return b;
}

// 8-bit text followed by zeros up to aLength bytes.
Bytes Text(std::string_view aText, size_t aLength)
{
  Bytes b(aText.begin(), aText.end());
  // Pads with zeros, but would also cut a longer text silently, so aLength has to cover the text
  // and its terminator.
  b.resize(aLength, 0);
  return b;
}

// A length byte and 8-bit text, followed by zeros up to aLength bytes.
Bytes ShortText(std::string_view aText, size_t aLength)
{
  // The buffer grows to the text plus its length byte if aLength is too small, so the copy below
  // stays inside.
  Bytes b(std::max(aLength, aText.size() + 1), 0);
  // One byte holds the length, so a text of more than 255 bytes would wrap here.
  b[0] = static_cast<uint8_t>(aText.size());
  std::copy(aText.begin(), aText.end(), b.begin() + 1);
  return b;
}

// UTF-16 text, little-endian, followed by zeros up to aLength bytes.
Bytes WideText(std::u16string_view aText, size_t aLength)
{
  // The length counts bytes, two per UTF-16 unit: "ab" with 6 gives 61 00 62 00 and a two-byte
  // terminator.
  Bytes b;
  for (char16_t c : aText) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.resize(aLength, 0);
  return b;
}

Variant BcdVariant(std::u16string_view aText)
{
  TBcd b;
  // Text that does not parse is reported here, but the helper still returns a variant, so the
  // failure is followed by the case's own mismatch.
  EXPECT_TRUE(platform::TryStrToBcd(aText, b, TFormatSettings{})) << platform::Utf16ToUtf8(aText);
  return Variant(b);
}

// A TBcd of the scaled format's leading bytes.
Variant ScaledBcd(uint8_t aPrecision, uint8_t aSignPlaces, std::initializer_list<uint8_t> aDigits)
{
  TBcd b;
  b.Precision = aPrecision;
  // The top bit is the sign and the low bits are the number of decimals. With precision 4, 0x81
  // and the digits 00 15, the value is 0015 with one decimal place, negative: -1.5.
  b.SignSpecialPlaces = aSignPlaces;
  std::copy(aDigits.begin(), aDigits.end(), b.Fraction.begin());
  return Variant(b);
}

// Kind and exact value of a variant, for comparisons with readable failures.
std::string Describe(const Variant& v)
{
  // The type name comes first, so an Int32 7 and an Int64 7 do not pass as equal.
  std::string r = platform::Utf16ToUtf8(platform::VarTypeAsText(v.Type())) + ":";
  char buf[64];
  switch (v.Type()) {
    case platform::varEmpty:
    case platform::varNull: return r;
    case platform::varSingle:
    case platform::varDouble:
    // Seventeen significant digits are enough to tell two different doubles apart, so equal text
    // means equal values.
    case platform::varDate: std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble()); return r + buf;
    // Prints the scaled integer, which keeps the comparison exact: 12.3456 appears as
    // 123456/10000.
    case platform::varCurrency: return r + std::to_string(v.AsCurrency().Scaled) + "/10000";
    case platform::varByteArray:
      // The bounds are part of the text, so the same bytes counted from 0 and from 1 differ.
      r += std::to_string(v.LowBound()) + ".." + std::to_string(v.HighBound()) + ":";
      for (uint8_t b : v.AsBytes()) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        r += buf;
      }
      return r;
    case platform::varFMTBcd: {
      TBcd b = v.AsBcd();
      // Precision and decimal places are printed as well, since equal numbers can be stored with
      // different ones.
      return r + std::to_string(b.Precision) + "," + std::to_string(b.Places()) + ":" +
             platform::Utf16ToUtf8(v.AsString());
    }
    case platform::varString:
      r += "\"";
      for (char16_t c : v.AsString()) {
        // Control characters are shown as hex, so that a zero character is visible in a failure
        // message and differs from empty text.
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          r += buf;
        } else {
          r += platform::Utf16ToUtf8(std::u16string(1, c));
        }
      }
      return r + "\"";
    default: return r + platform::Utf16ToUtf8(v.AsString());
  }
}

// What a call raised.
enum class TRaised { None, Plain, Char, Convert, VariantError, Assertion, OSError, Other };

// Holds the result of Outcome. Plain stands for exactly platform::Exception, and Char for an
// engine error that has a text but no code, as raised for bad characters.
struct TOutcome {
  TRaised Raised = TRaised::None;
  std::u16string Text;  // message; for engine errors the error text; for OS errors the action
};

// Runs the call and sorts what it throws into a kind and a text. Handlers are tried in order, so
// the general one comes last. Exceptions of other classes pass through to the test framework.
TOutcome Outcome(const std::function<void()>& aCall)
{
  try {
    aCall();
  } catch (const EqvBaseException& e) {
    // For a system error the recorded action is returned instead of the message, because it names
    // the step that failed.
    if (e.GetErrorCode() == qvErrOSUnknown)
      return {TRaised::OSError, e.GetCustomInfos().Values(qvInfoAction)};
    if (e.GetErrorCode() == 0 && !e.GetHasExplicitText())
      return {TRaised::Other, e.Message()};
    // Code 0 arrives here only with an explicit text and counts as the character error; a code
    // other than 0 is Other.
    return {e.GetErrorCode() == 0 ? TRaised::Char : TRaised::Other, e.GetErrorText()};
  } catch (const platform::EConvertError& e) {
    return {TRaised::Convert, e.Message()};
  } catch (const platform::EVariantError& e) {
    return {TRaised::VariantError, e.Message()};
  } catch (const platform::EAssertionFailed& e) {
    return {TRaised::Assertion, e.Message()};
  } catch (const platform::Exception& e) {
    // Compares the exact class, so an exception class derived from platform::Exception that has no
    // handler of its own above ends up as Other.
    if (&e.ClassType() == &platform::Exception::ClassInfo)
      return {TRaised::Plain, e.Message()};
    return {TRaised::Other, e.Message()};
  }
  // Reached when the call returned normally; the default is None with empty text.
  return {};
}

// Sets the system ANSI code page for the life of the guard.
class TSystemCodePageGuard {
 public:
  // The old code page is saved in the initializer, before the body replaces it. The guard must be
  // a named variable, since a temporary would restore the old page at the end of its statement.
  explicit TSystemCodePageGuard(uint32_t aCodePage) : fOld(platform::GetACP())
  {
    EXPECT_TRUE(platform::SetSystemCodePage(aCodePage));
  }
  // Also runs when the test leaves early, so later tests find the previous code page again.
  ~TSystemCodePageGuard() { platform::SetSystemCodePage(fOld); }

 private:
  uint32_t fOld;
};

// The two day counts differ by 693594, the day number of 1899-12-30, where TDateTime starts: 45351
// + 693594 = 738945.
constexpr double kDay20240229 = 45351;  // 2024-02-29 as TDateTime; day number 738945

// ---------------------------------------------------------------------------

TEST(qvsdVariantConvertTest, EveryConvertibleTypeRoundTrips)
{
  // A row gives the native bytes and the variant they stand for. The bytes are read, the variant
  // is checked for kind and value, and writing it must give the same bytes.
  struct Case {
    const char* Label;
    TField Field;
    Bytes Native;
    Variant Value;
  };
  // Word32 and AutoInc become Int32 while they fit, and double from 2147483648 on. Time counts
  // milliseconds, so noon is 43200000. DateTime is a double of milliseconds since day 0; 45296789
  // of them are 12:34:56.789. BCD is a 64-bit integer in 1/10000, so -50000 is -5. In a Guid the
  // first three groups are stored low byte first and the last eight bytes in written order. FmtBCD
  // starts with precision and places, then packs two digits per byte: 5, 2, 12 34 50 is 123.45.
  const Case cases[] = {
      {"Boolean true", {qvtBoolean, 0, 0, 1, 0}, {1}, Variant(true)},
      {"Boolean false", {qvtBoolean, 0, 0, 1, 0}, {0}, Variant(false)},
      {"Char", {qvtChar, 0, 1, 1, 0}, {'A'}, Variant(u"A")},
      {"Char 1252", {qvtChar, 1252, 1, 1, 0}, {0x80}, Variant(u"\u20AC")},
      {"Char 1251", {qvtChar, 1251, 1, 1, 0}, {0xC6}, Variant(u"\u0416")},
      {"WideChar", {qvtWideChar, 0, 1, 2, 0}, {0x16, 0x04}, Variant(u"\u0416")},
      {"Byte", {qvtByte, 0, 3, 1, 0}, {0xFF}, Variant(int32_t{255})},
      {"Word16", {qvtWord16, 0, 5, 2, 0}, {0xFF, 0xFF}, Variant(int32_t{65535})},
      {"Word32 below 2^31", {qvtWord32, 0, 10, 4, 0}, LE(0x7FFFFFFF, 4), Variant(int32_t{0x7FFFFFFF})},
      {"Word32 2^31", {qvtWord32, 0, 10, 4, 0}, LE(0x80000000, 4), Variant(2147483648.0)},
      {"Word32 max", {qvtWord32, 0, 10, 4, 0}, LE(0xFFFFFFFF, 4), Variant(4294967295.0)},
      {"Int8", {qvtInt8, 0, 3, 1, 0}, {0x80}, Variant(int32_t{-128})},
      {"Int16", {qvtInt16, 0, 5, 2, 0}, {0x00, 0x80}, Variant(int32_t{-32768})},
      {"Int32", {qvtInt32, 0, 10, 4, 0}, LE(0x80000000, 4), Variant(int32_t{INT32_MIN})},
      {"Int64", {qvtInt64, 0, 20, 8, 0}, LE(0x8000000000000000, 8), Variant(int64_t{INT64_MIN})},
      {"AutoInc", {qvtAutoInc, 0, 10, 4, 0}, LE(0xFFFFFFFF, 4), Variant(4294967295.0)},
      {"RecRev", {qvtRecRev, 0, 10, 4, 0}, LE(7, 4), Variant(int32_t{7})},
      {"Single", {qvtSingle, 0, 0, 4, 0}, SingleBytes(1.5f), Variant(1.5)},
      {"Double", {qvtDouble, 0, 0, 8, 0}, DoubleBytes(-2.25), Variant(-2.25)},
      {"Extended", {qvtExtended, 0, 0, 10, 0}, ExtendedBytes(1.25L), Variant(1.25)},
      {"Currency", {qvtCurrency, 0, 20, 8, 4}, LE(123456, 8), Variant(Currency::FromScaled(123456))},
      {"BCD", {qvtBCD, 0, 10, 8, 2}, LE(static_cast<uint64_t>(-50000), 8), Variant(Currency::FromScaled(-50000))},
      {"Date 1899-12-30", {qvtDate, 0, 0, 4, 0}, LE(693594, 4), Variant::FromDate(0)},
      {"Date 2024-02-29", {qvtDate, 0, 0, 4, 0}, LE(738945, 4), Variant::FromDate(kDay20240229)},
      {"Time", {qvtTime, 0, 0, 4, 0}, LE(43200000, 4), Variant::FromDate(0.5)},
      {"DateTime",
       {qvtDateTime, 0, 0, 8, 0},
       DoubleBytes(738945.0 * 86400000 + 45296789),
       Variant::FromDate(kDay20240229 + 45296789.0 / 86400000)},
      {"ByteArray", {qvtByteArray, 0, 4, 4, 0}, {1, 2, 0, 0xFF}, Variant::FromBytes({1, 2, 0, 0xFF}, 1)},
      {"NullString", {qvtNullString, 0, 5, 6, 0}, Text("abc", 6), Variant(u"abc")},
      {"NullString full", {qvtNullString, 0, 5, 6, 0}, Text("abcde", 6), Variant(u"abcde")},
      {"NullString fixed", {qvtNullString, 0, 5, 6, 5}, Text("abc", 6), Variant(u"abc  ")},
      {"NullString 1252", {qvtNullString, 1252, 3, 4, 0}, Text("\x80x\xE9", 4), Variant(u"\u20ACx\u00E9")},
      {"NullString 1251", {qvtNullString, 1251, 3, 4, 0}, Text("\xC6\xF3\xEA", 4), Variant(u"\u0416\u0443\u043A")},
      {"NullString UTF-8", {qvtNullString, 65001, 4, 5, 0}, Text("\xD0\x96x", 5), Variant(u"\u0416x")},
      {"BlobMemo", {qvtBlobMemo, 0, 0, 4, 0}, Text("hi", 4), Variant(u"hi")},
      {"ShortString", {qvtShortString, 0, 5, 6, 0}, ShortText("abc", 6), Variant(u"abc")},
      {"ShortString fixed 1251", {qvtShortString, 1251, 4, 5, 4}, ShortText("\xC6\xF3", 5), Variant(u"\u0416\u0443  ")},
      {"WideString", {qvtWideString, 0, 3, 8, 0}, WideText(u"\u0416a", 8), Variant(u"\u0416a")},
      {"WideString fixed", {qvtWideString, 0, 3, 8, 3}, WideText(u"a", 8), Variant(u"a  ")},
      {"BlobWideMemo", {qvtBlobWideMemo, 0, 0, 6, 0}, WideText(u"ok", 6), Variant(u"ok")},
      {"Guid",
       {qvtGuid, 0, 0, 16, 0},
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       Variant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}")},
      {"FmtBCD", {qvtFmtBCD, 0, 5, 5, 2}, {5, 2, 0x12, 0x34, 0x50}, BcdVariant(u"123.45")},
      {"FmtBCD negative", {qvtFmtBCD, 0, 4, 4, 1}, {4, 0x81, 0x00, 0x15}, ScaledBcd(4, 0x81, {0x00, 0x15})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Variant v = Read(c.Field, c.Native);
    EXPECT_EQ(Describe(v), Describe(c.Value));
    // Writes the variant just read, not the expected one. The buffer starts as 0xCC, so zeros
    // after a terminator match only if the conversion wrote them.
    EXPECT_EQ(Write(c.Field, v), c.Native);
  }
}

TEST(qvsdVariantConvertTest, ReadingEdgeCases)
{
  struct Case {
    const char* Label;
    TField Field;
    Bytes Native;
    Variant Value;
  };
  // Text ends at the field's end if no terminator comes first, and a length byte of 200 in a
  // 4-byte field is cut to the 3 bytes present. A zero character reads as empty text with code
  // page 1252, but as one zero character with code page 0. Padding does not cut: "abcd" with 2
  // decimals stays whole. Blobs are read as byte arrays counted from 1.
  const Case cases[] = {
      {"any non-zero byte is true", {qvtBoolean, 0, 0, 1, 0}, {2}, Variant(true)},
      {"zero byte with a code page", {qvtChar, 1252, 1, 1, 0}, {0}, Variant(u"")},
      {"zero byte without a code page", {qvtChar, 0, 1, 1, 0}, {0}, Variant(std::u16string(1, u'\0'))},
      {"Blob", {qvtBlob, 0, 0, 8, 0}, LE(0x0102, 8), Variant::FromBytes(LE(0x0102, 8), 1)},
      {"BlobGraphic", {qvtBlobGraphic, 0, 0, 3, 0}, {9, 8, 7}, Variant::FromBytes({9, 8, 7}, 1)},
      {"text without terminator ends with the field", {qvtNullString, 0, 3, 3, 0}, {'a', 'b', 'c'}, Variant(u"abc")},
      {"length byte beyond the field", {qvtShortString, 0, 3, 4, 0}, {200, 'a', 'b', 'c'}, Variant(u"abc")},
      {"wide text without terminator", {qvtWideString, 0, 1, 4, 0}, WideText(u"xy", 4), Variant(u"xy")},
      {"fixed text longer than the decimals", {qvtNullString, 0, 5, 6, 2}, Text("abcd", 6), Variant(u"abcd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(Describe(Read(c.Field, c.Native)), Describe(c.Value));
  }
  // A time stamp needs a day number of at least 1.
  TOutcome r = Outcome([] { Read({qvtDateTime, 0, 0, 8, 0}, DoubleBytes(0)); });
  // Zero milliseconds would be day 0, below the first valid day number.
  EXPECT_EQ(r.Raised, TRaised::Convert);
}

// Covers values that need work before they fit: other variant kinds, rounding, text parsed by
// format settings, characters outside the code page and permitted truncation. Truncation does not
// split a character: of "a" and two Cyrillic letters in UTF-8, 5 bytes in all, 3 bytes keep "a"
// and the first letter.
TEST(qvsdVariantConvertTest, WritingConvertsRoundsAndParses)
{
  TFormatSettings german;
  german.DecimalSeparator = u',';
  german.DateSeparator = u'.';
  // The slash in the pattern stands for the date separator, so together with the line above the
  // expected form is 29.02.2024.
  german.ShortDateFormat = u"dd/mm/yyyy";
  const TFormatSettings& plain = platform::DefaultFormatSettings();
  struct Case {
    const char* Label;
    TField Field;
    Variant Value;
    Bytes Native;
    bool AllowTruncate = false;
    // Null selects the default settings, so only the German rows have to name theirs.
    const TFormatSettings* Settings = nullptr;
  };
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and currency 25000/10000 stored as
  // Int64 gives 2. BCD with two decimals turns 12.345 into 12.34, stored as 123400, while FmtBCD
  // drops digits, 123.456 becoming 123.45. Currency 1.23456 is 12345.6 ten-thousandths and rounds
  // to 12346. AutoInc keeps the low 32 bits, so 0x100000005 leaves 5. An Int32 65 stored as Char
  // is taken as a code and gives A, whereas a byte 5 is turned into text and gives the digit 5.
  const Case cases[] = {
      {"Boolean from text", {qvtBoolean, 0, 0, 1, 0}, Variant(u"True"), {1}},
      {"Byte 255", {qvtByte, 0, 3, 1, 0}, Variant(int32_t{255}), {0xFF}},
      {"Byte 2.5 rounds to even", {qvtByte, 0, 3, 1, 0}, Variant(2.5), {2}},
      {"Byte 3.5 rounds to even", {qvtByte, 0, 3, 1, 0}, Variant(3.5), {4}},
      {"Byte from text", {qvtByte, 0, 3, 1, 0}, Variant(u"7"), {7}},
      {"Byte from Empty", {qvtByte, 0, 3, 1, 0}, Variant(), {0}},
      {"Word32 2^31 and more", {qvtWord32, 0, 10, 4, 0}, Variant(4294967295.0), LE(0xFFFFFFFF, 4)},
      {"Int8 -128", {qvtInt8, 0, 3, 1, 0}, Variant(-128.0), {0x80}},
      {"Int32 from Int64", {qvtInt32, 0, 10, 4, 0}, Variant(int64_t{-5}), LE(static_cast<uint32_t>(-5), 4)},
      {"Int32 from double", {qvtInt32, 0, 10, 4, 0}, Variant(-2.5), LE(static_cast<uint32_t>(-2), 4)},
      {"Int64 from currency", {qvtInt64, 0, 20, 8, 0}, Variant(Currency::FromScaled(25000)), LE(2, 8)},
      {"Int64 from text", {qvtInt64, 0, 20, 8, 0}, Variant(u"-9000000000"), LE(static_cast<uint64_t>(-9000000000), 8)},
      {"AutoInc keeps the low 32 bits", {qvtAutoInc, 0, 10, 4, 0}, Variant(int64_t{0x100000005}), LE(5, 4)},
      {"RecRev -1", {qvtRecRev, 0, 10, 4, 0}, Variant(int32_t{-1}), LE(0xFFFFFFFF, 4)},
      {"Double from text", {qvtDouble, 0, 0, 8, 0}, Variant(u"1.5"), DoubleBytes(1.5)},
      {"Double from text, German", {qvtDouble, 0, 0, 8, 0}, Variant(u"1,5"), DoubleBytes(1.5), false, &german},
      {"Double from currency", {qvtDouble, 0, 0, 8, 0}, Variant(Currency::FromScaled(5)), DoubleBytes(0.0005)},
      {"Double from BCD", {qvtDouble, 0, 0, 8, 0}, BcdVariant(u"0.25"), DoubleBytes(0.25)},
      {"Single from Int64", {qvtSingle, 0, 0, 4, 0}, Variant(int64_t{3}), SingleBytes(3)},
      {"Extended from text", {qvtExtended, 0, 0, 10, 0}, Variant(u"0.5"), ExtendedBytes(0.5L)},
      {"Currency rounds to 1/10000", {qvtCurrency, 0, 20, 8, 4}, Variant(1.23456), LE(12346, 8)},
      {"Date from text", {qvtDate, 0, 0, 4, 0}, Variant(u"2/29/2024"), LE(738945, 4)},
      {"Date from text, German", {qvtDate, 0, 0, 4, 0}, Variant(u"29.02.2024"), LE(738945, 4), false, &german},
      {"Date keeps the day", {qvtDate, 0, 0, 4, 0}, Variant::FromDate(kDay20240229 + 0.75), LE(738945, 4)},
      {"Time from text", {qvtTime, 0, 0, 4, 0}, Variant(u"12:00:01"), LE(43201000, 4)},
      {"Time keeps the time", {qvtTime, 0, 0, 4, 0}, Variant::FromDate(kDay20240229 + 0.25), LE(21600000, 4)},
      {"DateTime from a date",
       {qvtDateTime, 0, 0, 8, 0},
       Variant::FromDate(kDay20240229),
       DoubleBytes(738945.0 * 86400000)},
      {"DateTime from Empty", {qvtDateTime, 0, 0, 8, 0}, Variant(), DoubleBytes(693594.0 * 86400000)},
      {"BCD rounds to the scale", {qvtBCD, 0, 6, 8, 2}, Variant(u"12.345"), LE(123400, 8)},
      {"BCD at the precision limit", {qvtBCD, 0, 4, 8, 2}, Variant(100.0), LE(1000000, 8)},
      {"FmtBCD drops digits", {qvtFmtBCD, 0, 5, 5, 2}, Variant(123.456), {5, 2, 0x12, 0x34, 0x50}},
      {"Guid in lower case",
       {qvtGuid, 0, 0, 16, 0},
       Variant(u"{00112233-4455-6677-8899-aabbccddeeff}"),
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"Char from a code", {qvtChar, 0, 1, 1, 0}, Variant(int32_t{65}), {'A'}},
      {"Char from a number as text", {qvtChar, 0, 1, 1, 0}, Variant::FromByte(5), {'5'}},
      {"Char not in code page 1252", {qvtChar, 1252, 1, 1, 0}, Variant(u"\u0416"), {'?'}},
      {"Char in code page 1251", {qvtChar, 1251, 1, 1, 0}, Variant(u"\u0416"), {0xC6}},
      {"text not in code page 1252", {qvtNullString, 1252, 3, 4, 0}, Variant(u"\u0416\u0443\u043A"), Text("???", 4)},
      {"text in code page 1251",
       {qvtNullString, 1251, 3, 4, 0},
       Variant(u"\u0416\u0443\u043A"),
       Text("\xC6\xF3\xEA", 4)},
      {"trailing blanks of fixed text", {qvtNullString, 0, 5, 6, 5}, Variant(u"abc  "), Text("abc", 6)},
      {"variable text keeps its blanks", {qvtNullString, 0, 5, 6, 0}, Variant(u"ab  "), Text("ab  ", 6)},
      {"number into text", {qvtNullString, 0, 5, 6, 0}, Variant(int32_t{-42}), Text("-42", 6)},
      {"bytes into zero-terminated text",
       {qvtNullString, 0, 3, 4, 0},
       Variant::FromBytes({'x', 0xC6}, 1),
       Text("x\xC6", 4)},
      {"truncated text", {qvtNullString, 0, 5, 6, 0}, Variant(u"abcdef"), Text("abcde", 6), true},
      {"truncated text, code page",
       {qvtNullString, 1251, 2, 3, 0},
       Variant(u"\u0416\u0443\u043A"),
       Text("\xC6\xF3", 3),
       true},
      {"truncated UTF-8 keeps whole characters",
       {qvtNullString, 65001, 3, 4, 0},
       Variant(u"a\u0416\u0416"),
       Text("a\xD0\x96", 4),
       true},
      {"truncated fixed short string", {qvtShortString, 0, 2, 3, 2}, Variant(u"abc"), ShortText("ab", 3), true},
      {"truncated short string, code page", {qvtShortString, 1252, 2, 3, 0}, Variant(u"abc"), ShortText("ab", 3), true},
      {"short string from a number", {qvtShortString, 0, 5, 6, 0}, Variant(int32_t{12}), ShortText("12", 6)},
      {"truncated wide text", {qvtWideString, 0, 2, 6, 0}, Variant(u"abc"), WideText(u"ab", 6), true},
      {"truncated wide text keeps whole characters",
       {qvtWideString, 0, 2, 6, 0},
       Variant(u"a\U0001F600"),
       WideText(u"a", 6),
       true},
      {"fixed wide text loses trailing blanks", {qvtWideString, 0, 3, 8, 3}, Variant(u"a "), WideText(u"a", 8)},
      {"short byte array", {qvtByteArray, 0, 4, 4, 0}, Variant::FromBytes({7, 8}, 1), {7, 8, 0, 0}},
      {"byte array bounds 0..", {qvtByteArray, 0, 2, 2, 0}, Variant::FromBytes({7, 8}, 0), {7, 8}},
      {"truncated byte array", {qvtByteArray, 0, 2, 2, 0}, Variant::FromBytes({7, 8, 9}, 1), {7, 8}, true},
      {"no byte array", {qvtByteArray, 0, 2, 2, 0}, Variant(int32_t{5}), {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Compares the whole buffer, so bytes left at 0xCC after short text or a short byte array fail
    // the case.
    EXPECT_EQ(Write(c.Field, c.Value, c.AllowTruncate, c.Settings ? *c.Settings : plain), c.Native);
  }
}

// Lists values a field must refuse, with the kind of error and, where given, its exact text.
// Integers are rounded before the range check and the message shows the rounded number: 255.5 into
// a Byte reports 256.
TEST(qvsdVariantConvertTest, RangeWidthAndCharacterErrors)
{
  const std::u16string range = u"Value out of range for the target column type: ";
  // Two wordings exist: one quotes the source length, the other does not. Which one appears
  // depends on the path taken, so text without a code page gives the first and text with one the
  // second.
  const std::u16string tooWide6 = u"Source string data is too wide (6) for the target field (5)";
  const std::u16string tooWideFor5 = u"Source string data is too wide for the target field (5)";
  const std::u16string invalidChar = u"Invalid char format (length must be exactly 1)";
  struct Case {
    const char* Label;
    TField Field;
    Variant Value;
    TRaised Raised;
    // Empty means that the message is not compared, just the kind of error.
    std::u16string Text;
    bool AllowTruncate = false;
  };
  // Int32 gets 2^32 + 5 because cutting it to 32 bits first would leave a harmless 5. A value
  // beyond 64 bits, 1e30, fails earlier as a variant error. Widths are counted in bytes: four
  // UTF-16 characters are 8 against a field of 6, and two Cyrillic letters in UTF-8 are 4 against
  // 3. A short string is limited to 255 by its length byte even when the field has 300 units. A
  // variable short string without a code page refuses excess text even when truncation is allowed.
  const Case cases[] = {
      {"Byte 256", {qvtByte, 0, 3, 1, 0}, Variant(int32_t{256}), TRaised::Plain, range + u"256"},
      {"Byte -1", {qvtByte, 0, 3, 1, 0}, Variant(-1.0), TRaised::Plain, range + u"-1"},
      {"Byte 255.5", {qvtByte, 0, 3, 1, 0}, Variant(255.5), TRaised::Plain, range + u"256"},
      {"Word16 65536", {qvtWord16, 0, 5, 2, 0}, Variant(int32_t{65536}), TRaised::Plain, range + u"65536"},
      {"Word32 -1", {qvtWord32, 0, 10, 4, 0}, Variant(int32_t{-1}), TRaised::Plain, range + u"-1"},
      {"Word32 2^32", {qvtWord32, 0, 10, 4, 0}, Variant(4294967296.0), TRaised::Plain, range + u"4294967296"},
      {"Int8 128", {qvtInt8, 0, 3, 1, 0}, Variant(u"128"), TRaised::Plain, range + u"128"},
      {"Int16 -32769", {qvtInt16, 0, 5, 2, 0}, Variant(int32_t{-32769}), TRaised::Plain, range + u"-32769"},
      {"Int32 2^32 + 5", {qvtInt32, 0, 10, 4, 0}, Variant(int64_t{4294967301}), TRaised::Plain, range + u"4294967301"},
      {"Int32 2^31", {qvtInt32, 0, 10, 4, 0}, Variant(2147483648.0), TRaised::Plain, range + u"2147483648"},
      {"Byte beyond 64 bits", {qvtByte, 0, 3, 1, 0}, Variant(1e30), TRaised::VariantError, u""},
      {"Byte from Null", {qvtByte, 0, 3, 1, 0}, Variant::Null(), TRaised::VariantError, u""},
      {"Single beyond its range", {qvtSingle, 0, 0, 4, 0}, Variant(1e300), TRaised::VariantError, u""},
      {"text without code page", {qvtNullString, 0, 5, 6, 0}, Variant(u"abcdef"), TRaised::Plain, tooWide6},
      {"text with code page", {qvtNullString, 1252, 5, 6, 0}, Variant(u"abcdef"), TRaised::Plain, tooWideFor5},
      {"text longer in bytes than characters",
       {qvtNullString, 65001, 3, 4, 0},
       Variant(u"\u0416\u0416"),
       TRaised::Plain,
       u"Source string data is too wide for the target field (3)"},
      {"bytes into text",
       {qvtNullString, 0, 5, 6, 0},
       Variant::FromBytes({1, 2, 3, 4, 5, 6}, 1),
       TRaised::Plain,
       tooWide6},
      {"fixed short string", {qvtShortString, 0, 5, 6, 5}, Variant(u"abcdef"), TRaised::Plain, tooWide6},
      {"short string with code page", {qvtShortString, 1251, 5, 6, 0}, Variant(u"abcdef"), TRaised::Plain, tooWideFor5},
      {"variable short string refuses even with truncation",
       {qvtShortString, 0, 5, 6, 0},
       Variant(u"abcdef"),
       TRaised::Plain,
       tooWideFor5,
       true},
      {"short string holds at most 255 bytes",
       {qvtShortString, 0, 300, 301, 0},
       Variant(std::u16string(256, u'x')),
       TRaised::Plain,
       u"Source string data is too wide for the target field (255)"},
      {"variable short string from a number",
       {qvtShortString, 0, 5, 6, 0},
       Variant(int64_t{123456}),
       TRaised::Plain,
       tooWide6},
      {"wide text",
       {qvtWideString, 0, 3, 8, 0},
       Variant(u"abcd"),
       TRaised::Plain,
       u"Source string data is too wide (8) for the target field (6)"},
      {"byte array",
       {qvtByteArray, 0, 4, 4, 0},
       Variant::FromBytes({1, 2, 3, 4, 5}, 1),
       TRaised::Plain,
       u"Source string data is too wide (5) for the target field (4)"},
      {"Char of two letters", {qvtChar, 0, 1, 1, 0}, Variant(u"ab"), TRaised::Char, invalidChar},
      {"Char empty", {qvtChar, 0, 1, 1, 0}, Variant(u""), TRaised::Char, invalidChar},
      {"Char of two letters, code page", {qvtChar, 1252, 1, 1, 0}, Variant(u"ab"), TRaised::Char, invalidChar},
      {"Char empty, code page", {qvtChar, 1251, 1, 1, 0}, Variant(u""), TRaised::Char, invalidChar},
      {"Char of two bytes", {qvtChar, 932, 1, 1, 0}, Variant(u"\u65E5"), TRaised::Char, invalidChar},
      {"Char code beyond a byte", {qvtChar, 0, 1, 1, 0}, Variant(int32_t{256}), TRaised::Char, invalidChar},
      {"Char from a number of two digits", {qvtChar, 0, 1, 1, 0}, Variant(12.0), TRaised::Char, invalidChar},
      {"WideChar of two letters", {qvtWideChar, 0, 1, 2, 0}, Variant(u"ab"), TRaised::Char, invalidChar},
      {"WideChar empty", {qvtWideChar, 0, 1, 2, 0}, Variant(u""), TRaised::Char, invalidChar},
      {"DateTime from integer 0",
       {qvtDateTime, 0, 0, 8, 0},
       Variant(int32_t{0}),
       TRaised::Plain,
       u"0 (zero) is not a valid timestamp"},
      {"DateTime from double 0",
       {qvtDateTime, 0, 0, 8, 0},
       Variant(0.0),
       TRaised::Plain,
       u"0 (zero) is not a valid timestamp"},
      {"Date from bad text", {qvtDate, 0, 0, 4, 0}, Variant(u"gestern"), TRaised::Convert, u""},
      {"Double from a date", {qvtDouble, 0, 0, 8, 0}, Variant::FromDate(1), TRaised::Convert, u""},
      {"Guid without braces",
       {qvtGuid, 0, 0, 16, 0},
       Variant(u"00112233-4455-6677-8899-AABBCCDDEEFF"),
       TRaised::Convert,
       u"'00112233-4455-6677-8899-AABBCCDDEEFF' kein g\u00FCltiger Wert f\u00FCr GUID"},
      {"Guid with a bad digit",
       {qvtGuid, 0, 0, 16, 0},
       Variant(u"{0011223G-4455-6677-8899-AABBCCDDEEFF}"),
       TRaised::Convert,
       u"'{0011223G-4455-6677-8899-AABBCCDDEEFF}' kein g\u00FCltiger Wert f\u00FCr GUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Declared outside the call, so its bytes can still be inspected after the exception.
    Bytes field(static_cast<size_t>(c.Field.Length), 0xCC);
    TOutcome r = Outcome([&] {
      VariantToNativeUsingFormat(platform::DefaultFormatSettings(), c.Field.Type, c.Field.CodePage, c.Field.Units,
                                 c.Field.Length, field.data(), c.Value, c.Field.DecPl, c.AllowTruncate);
    });
    EXPECT_EQ(r.Raised, c.Raised);
    if (!c.Text.empty()) {
      EXPECT_EQ(r.Text, c.Text);
    }
    // A refused text leaves no part of it behind.
    if (c.Raised == TRaised::Plain && c.Field.Type >= qvtByteArray && c.Field.Type <= qvtWideString) {
      // The range test above relies on the codes of ByteArray, ShortString, NullString and
      // WideString being adjacent. Expecting zeros rather than 0xCC shows that the field was
      // cleared before the refusal.
      EXPECT_EQ(field, Bytes(field.size(), 0));
    }
  }
  // The character error is an engine error without code.
  try {
    // The temporary buffer lives until the end of this statement, which covers the call. Returning
    // without an exception reaches the explicit failure below.
    VariantToNative(qvtChar, 0, 1, 1, Bytes(1).data(), Variant(u"ab"), 0);
    ADD_FAILURE();
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.Message(), u"QuillDB: Invalid char format (length must be exactly 1) [no error code]");
  }
}

// Blanks at the end of fixed text are not stored. Reading restores them up to the decimals, so a
// value comes back at full length however many blanks it was written with.
TEST(qvsdVariantConvertTest, FixedLengthTextIsPaddedOnReadAndTrimmedOnStore)
{
  // Units and decimals are both 5, the form fixed text has; the sixth byte is for the terminator.
  const TField field{qvtNullString, 0, 5, 6, 5};
  Bytes stored = Write(field, Variant(u"abc  "));
  EXPECT_EQ(stored, Text("abc", 6));
  EXPECT_EQ(Read(field, stored).AsString(), u"abc  ");
  // The same with a code page and for the other text forms.
  EXPECT_EQ(Read({qvtNullString, 1251, 4, 5, 4}, Write({qvtNullString, 1251, 4, 5, 4}, Variant(u"\u0416 "))).AsString(),
            u"\u0416   ");
  EXPECT_EQ(Read({qvtShortString, 0, 4, 5, 4}, Write({qvtShortString, 0, 4, 5, 4}, Variant(u"ab"))).AsString(),
            u"ab  ");
  // For wide text the padding counts characters, not bytes: 10 bytes hold 4 characters and a
  // terminator.
  EXPECT_EQ(Read({qvtBlobWideMemo, 0, 0, 10, 4}, Write({qvtBlobWideMemo, 0, 0, 10, 4}, Variant(u"x  "))).AsString(),
            u"x   ");
}

TEST(qvsdVariantConvertTest, CodePageZeroIsTheSystemAnsiCodePage)
{
  const TField text{qvtNullString, 0, 3, 4, 0};
  const TField character{qvtChar, 0, 1, 1, 0};
  // These two checks run under the code page the process started with. They expect one in which
  // 0xC6 is a Latin letter and the Cyrillic one is missing, so it is stored as a question mark.
  EXPECT_EQ(Read(text, Text("\xC6", 4)).AsString(), u"\u00C6");
  EXPECT_EQ(Write(text, Variant(u"\u0416")), Text("?", 4));
  // From here to the end of the test code page 0 means 1251, so the same byte 0xC6 now reads as a
  // Cyrillic letter and is written for it.
  TSystemCodePageGuard guard(1251);
  EXPECT_EQ(Read(text, Text("\xC6\xF3", 4)).AsString(), u"\u0416\u0443");
  EXPECT_EQ(Write(text, Variant(u"\u0416\u0443")), Text("\xC6\xF3", 4));
  EXPECT_EQ(Read(character, {0xC6}).AsString(), u"\u0416");
  EXPECT_EQ(Write(character, Variant(u"\u0416")), Bytes{0xC6});
  EXPECT_EQ(Write({qvtShortString, 0, 3, 4, 0}, Variant(u"\u0416")), ShortText("\xC6", 4));
}

// A code page the system does not know makes the conversion call fail. The error must carry the
// action, which names the routine and the system function in it.
TEST(qvsdVariantConvertTest, FailedCodePageConversionsAreOSErrors)
{
  const uint16_t unknown = 12345;
  // The test has no meaning if this number happens to be a valid code page, so it stops here in
  // that case.
  ASSERT_FALSE(platform::IsValidCodePage(unknown));
  struct Case {
    const char* Label;
    std::function<void()> Call;
    std::u16string Action;
  };
  // Reading a short string reports the same action as reading zero-terminated text, whereas
  // writing has a separate name for each.
  const Case cases[] = {
      {"read char",
       [&] {
         Read({qvtChar, unknown, 1, 1, 0}, {'a'});
       },
       u"VariantFromPAnsiChar/MultiByteToWideChar"},
      {"read text",
       [&] {
         Read({qvtNullString, unknown, 3, 4, 0}, Text("ab", 4));
       },
       u"VariantFromNullStringPtr/MultiByteToWideChar/1"},
      {"read short string",
       [&] {
         Read({qvtShortString, unknown, 3, 4, 0}, ShortText("a", 4));
       },
       u"VariantFromNullStringPtr/MultiByteToWideChar/1"},
      {"write char",
       [&] {
         Write({qvtChar, unknown, 1, 1, 0}, Variant(u"a"));
       },
       u"AnsiCharToBuffer/WideCharToMultiByte"},
      {"write text",
       [&] {
         Write({qvtNullString, unknown, 3, 4, 0}, Variant(u"a"));
       },
       u"NullStringToBuffer/WideCharToMultiByte"},
      {"write short string",
       [&] {
         Write({qvtShortString, unknown, 3, 4, 0}, Variant(u"a"));
       },
       u"ShortStringToBuffer/WideCharToMultiByte"},
      {"text bytes",
       [&] {
         TqvDynByteArray b;
         VariantToNativeBytes(qvtNullString, unknown, 3, b, Variant(u"a"), 0);
       },
       u"NullStringToBuffer/WideCharToMultiByte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TOutcome r = Outcome(c.Call);
    EXPECT_EQ(r.Raised, TRaised::OSError);
    EXPECT_EQ(r.Text, c.Action);
  }
}

// Keeps two states apart: Empty converts to the zero or empty text of the type, while Null is
// refused by the text field, gives zeros in a byte array and yields no bytes in a new array.
TEST(qvsdVariantConvertTest, NullAndEmpty)
{
  EXPECT_TRUE(VariantIsEmptyOrNull(Variant()));
  EXPECT_TRUE(VariantIsEmptyOrNull(Variant::Null()));
  // Empty text, the number 0 and an array without elements are values, not missing ones.
  EXPECT_FALSE(VariantIsEmptyOrNull(Variant(u"")));
  EXPECT_FALSE(VariantIsEmptyOrNull(Variant(int32_t{0})));
  EXPECT_FALSE(VariantIsEmptyOrNull(Variant::FromBytes({}, 1)));

  // Empty stores the zero of the type and the empty text.
  EXPECT_EQ(Write({qvtInt32, 0, 10, 4, 0}, Variant()), LE(0, 4));
  EXPECT_EQ(Write({qvtNullString, 0, 3, 4, 0}, Variant()), Text("", 4));
  EXPECT_EQ(Write({qvtWideString, 0, 1, 4, 0}, Variant()), WideText(u"", 4));
  // Null has no value of any type: refused, and a text field is left zeroed.
  Bytes field(4, 0xCC);
  // The refusal comes after the field was cleared, so the next check finds four zeros where 0xCC
  // stood.
  EXPECT_EQ(Outcome([&] { VariantToNative(qvtNullString, 0, 3, 4, field.data(), Variant::Null(), 0); }).Raised,
            TRaised::VariantError);
  EXPECT_EQ(field, Text("", 4));
  EXPECT_EQ(Write({qvtByteArray, 0, 2, 2, 0}, Variant::Null()), Bytes(2, 0));

  // As new bytes Null is no bytes at all.
  TqvDynByteArray bytes{1, 2};
  // The array held two bytes before, which shows that Null empties it rather than leaving it
  // alone.
  VariantToNativeBytes(qvtInt32, 0, 10, bytes, Variant::Null(), 0);
  EXPECT_TRUE(bytes.empty());
  VariantToNativeBytes(qvtNullString, 0, 10, bytes, Variant(), 0);
  // Empty as zero-terminated text is one byte, the terminator, in contrast to the empty array for
  // Null.
  EXPECT_EQ(bytes, Bytes{0});
}

// Covers the conversion that sizes its own array, which is why the cases have no length. Its
// checks differ from those of the buffer form, so a value refused there may be accepted here.
TEST(qvsdVariantConvertTest, NewBytes)
{
  struct Case {
    const char* Label;
    TqvFieldType Type;
    uint16_t CodePage;
    int32_t Units;
    int32_t DecPl;
    Variant Value;
    Bytes Native;
  };
  // Small integers wrap: 300 keeps its low byte 44, -129 becomes 0x7F and 2^32 + 5 becomes 5.
  // Units do not limit text, so "abc" with 1 unit gives four bytes including the terminator, and
  // fixed text loses its trailing blanks first. If the value is no byte array, Units gives the
  // number of zeros. Dates and times are parsed as literals, with or without quotes; 00:00:01.500
  // is 1500 milliseconds. A Blob gives no bytes.
  const Case cases[] = {
      {"Byte unchecked", qvtByte, 0, 3, 0, Variant(int32_t{300}), {44}},
      {"Int8 unchecked", qvtInt8, 0, 3, 0, Variant(int32_t{-129}), {0x7F}},
      {"Word32 unchecked", qvtWord32, 0, 10, 0, Variant(int32_t{-1}), LE(0xFFFFFFFF, 4)},
      {"Int32 unchecked", qvtInt32, 0, 10, 0, Variant(int64_t{4294967301}), LE(5, 4)},
      {"Int64", qvtInt64, 0, 20, 0, Variant(2.5), LE(2, 8)},
      {"Boolean", qvtBoolean, 0, 0, 0, Variant(true), {1}},
      {"Char", qvtChar, 1251, 1, 0, Variant(u"\u0416"), {0xC6}},
      {"WideChar", qvtWideChar, 0, 1, 0, Variant(u"z"), {'z', 0}},
      {"Double", qvtDouble, 0, 0, 0, Variant(int32_t{2}), DoubleBytes(2)},
      {"Extended", qvtExtended, 0, 0, 0, Variant(0.5), ExtendedBytes(0.5L)},
      {"Currency", qvtCurrency, 0, 20, 4, Variant(int32_t{3}), LE(30000, 8)},
      {"BCD", qvtBCD, 0, 6, 2, Variant(12.345), LE(123400, 8)},
      {"FmtBCD", qvtFmtBCD, 0, 5, 2, Variant(u"123.45"), {5, 2, 0x12, 0x34, 0x50}},
      {"Guid",
       qvtGuid,
       0,
       0,
       0,
       Variant(u"{00000001-0000-0000-0000-000000000002}"),
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"Date literal", qvtDate, 0, 0, 0, Variant(u"2024-02-29"), LE(738945, 4)},
      {"Time literal", qvtTime, 0, 0, 0, Variant(u"'00:00:01.500'"), LE(1500, 4)},
      {"DateTime literal", qvtDateTime, 0, 0, 0, Variant(u"2024-02-29 00:00:01"),
       DoubleBytes(738945.0 * 86400000 + 1000)},
      {"Date value", qvtDate, 0, 0, 0, Variant::FromDate(kDay20240229), LE(738945, 4)},
      {"zero-terminated text", qvtNullString, 0, 1, 0, Variant(u"abc"), Text("abc", 4)},
      {"zero-terminated fixed text", qvtBlobMemo, 1251, 5, 5, Variant(u"\u0416  "), Text("\xC6", 2)},
      {"length-prefixed text", qvtShortString, 0, 1, 0, Variant(u"abc"), ShortText("abc", 4)},
      {"length-prefixed 255 bytes", qvtShortString, 0, 1, 0, Variant(std::u16string(255, u'x')),
       [] {
         // Builds the largest short string: a length byte of 255 followed by 255 characters, 256
         // bytes in all.
         Bytes b(256, 'x');
         b[0] = 255;
         return b;
       }()},
      {"UTF-16 text", qvtWideString, 0, 1, 0, Variant(u"ab"), WideText(u"ab", 6)},
      {"UTF-16 fixed text", qvtBlobWideMemo, 0, 5, 5, Variant(u"a "), WideText(u"a", 4)},
      {"byte array", qvtByteArray, 0, 2, 0, Variant::FromBytes({1, 2, 3}, 1), {1, 2, 3}},
      {"no byte array", qvtByteArray, 0, 2, 0, Variant(int32_t{1}), {0, 0}},
      {"Blob", qvtBlob, 0, 0, 0, Variant(u"data"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Starts with one stray byte, so a conversion that appends, or leaves the array alone where it
    // should be empty, is noticed.
    TqvDynByteArray bytes{0xCC};
    VariantToNativeBytes(c.Type, c.CodePage, c.Units, bytes, c.Value, c.DecPl);
    EXPECT_EQ(bytes, c.Native);
  }

  // Code page 0, 10 units and no decimals are fixed here, since the checks below vary just the
  // type and the value.
  auto raised = [](TqvFieldType aType, const Variant& aValue) {
    return Outcome([&] {
      TqvDynByteArray b;
      VariantToNativeBytes(aType, 0, 10, b, aValue, 0);
    });
  };
  // One character more than the length byte can count, so this is refused although the units are
  // ignored.
  TOutcome r = raised(qvtShortString, Variant(std::u16string(256, u'x')));
  EXPECT_EQ(r.Raised, TRaised::Plain);
  EXPECT_EQ(r.Text, u"Source string data is too wide (256) for the target field (255)");
  r = raised(qvtDateTime, Variant(int32_t{0}));
  EXPECT_EQ(r.Raised, TRaised::Plain);
  EXPECT_EQ(r.Text, u"0 (zero) is not a valid timestamp");
  // Dates as text must be literals, whatever the format settings.
  r = raised(qvtDate, Variant(u"2/29/2024"));
  EXPECT_EQ(r.Raised, TRaised::Convert);
  EXPECT_EQ(r.Text, u"Invalid date format 2/29/2024");
  // A valid date literal is still no time literal, so the target type decides which form is
  // accepted.
  EXPECT_EQ(raised(qvtTime, Variant(u"2024-02-29")).Raised, TRaised::Convert);
}

// Calls that cannot be converted must end in an assertion, not in a guess at the bytes. Blob types
// show that support depends on direction: a Blob can be read from a field, but writing a number
// into one is refused.
TEST(qvsdVariantConvertTest, IntervalAndUnknownTypesAreNotConvertible)
{
  uint8_t data[16] = {};
  TqvDynByteArray bytes;
  Variant v;
  // The calls share the buffer, array and variant above by reference, which works because they run
  // one after the other in this test.
  const std::function<void()> calls[] = {
      [&] { VariantFromNative(qvtInterval, 0, 0, v, 8, data, 0); },
      [&] { VariantToNative(qvtInterval, 0, 0, 8, data, Variant(1.0), 0); },
      [&] { VariantToNativeBytes(qvtInterval, 0, 0, bytes, Variant(1.0), 0); },
      [&] { VariantToNativeBytes(qvtBlobGraphic, 0, 0, bytes, Variant(1.0), 0); },
      [&] { VariantToNative(qvtBlob, 0, 0, 8, data, Variant(1.0), 0); },
      [&] { VariantFromNative(static_cast<TqvFieldType>(31), 0, 0, v, 8, data, 0); },
      [&] { VariantToNative(static_cast<TqvFieldType>(31), 0, 0, 8, data, Variant(1.0), 0); },
      // A buffer shorter than the type's stored size.
      [&] { VariantFromNative(qvtInt64, 0, 0, v, 4, data, 0); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    TOutcome r = Outcome(calls[i]);
    // The calls have no labels, so the index identifies the failing one.
    EXPECT_EQ(r.Raised, TRaised::Assertion) << i;
    EXPECT_EQ(r.Text, u"Assertion failure") << i;
  }
}

TEST(qvsdVariantConvertTest, BytesAsText)
{
  // Starts with other text, so the check shows that the result replaces it.
  std::u16string text = u"old";
  // Each byte becomes the character with the same number, without a code page: 0x80 gives U+0080,
  // where code page 1252 would give the euro sign.
  VariantBytesToString(Variant::FromBytes({'A', 0xFF, 0, 0x80}, 1), text);
  // The length 4 is needed because the expected text contains a zero character, at which a plain
  // literal would end.
  EXPECT_EQ(text, std::u16string(u"A\u00FF\0\u0080", 4));
  VariantBytesToString(Variant::FromBytes({}, 1), text);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(Outcome([&] { VariantBytesToString(Variant(u"A"), text); }).Raised, TRaised::VariantError);
}

// Tests the limits themselves and the values one step outside them. The limits lie well inside 64
// bits, so Min - 1 and Max + 1 cannot overflow.
TEST(qvsdVariantConvertTest, CheckRangeBoundaries)
{
  struct Case {
    const char* Label;
    // The flag chooses what happens outside the range: false returns false, true raises an error.
    // Inside the range the result is true either way.
    bool (*Check)(bool, int64_t);
    int64_t Min, Max;
  };
  const Case cases[] = {
      {"Byte", CheckRangeByte, 0, 255},
      {"Word16", CheckRangeWord16, 0, 65535},
      {"Word32", CheckRangeWord32, 0, 4294967295},
      {"Int8", CheckRangeInt8, -128, 127},
      {"Int16", CheckRangeInt16, -32768, 32767},
      {"Int32", CheckRangeInt32, -2147483648LL, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_TRUE(c.Check(false, c.Min));
    EXPECT_TRUE(c.Check(true, c.Max));
    EXPECT_FALSE(c.Check(false, c.Min - 1));
    EXPECT_FALSE(c.Check(false, c.Max + 1));
    // The low 32 bits of INT64_MIN are zero, so a check that narrowed the value before comparing
    // would wrongly accept it; INT64_MAX narrows to -1 and would pass for the signed types.
    EXPECT_FALSE(c.Check(false, INT64_MIN));
    EXPECT_FALSE(c.Check(false, INT64_MAX));
    for (int64_t outside : {c.Min - 1, c.Max + 1}) {
      // The same outside values with the flag set must raise, and the message must quote the full
      // 64-bit number.
      TOutcome r = Outcome([&] { c.Check(true, outside); });
      EXPECT_EQ(r.Raised, TRaised::Plain);
      EXPECT_EQ(r.Text, u"Value out of range for the target column type: " + platform::IntToStr(outside));
    }
  }
}

}  // namespace
}  // namespace qvsdVariantConvert_test
}  // namespace quill
