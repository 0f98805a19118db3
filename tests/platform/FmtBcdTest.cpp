/*
 * Checks decimal values of up to 64 digits: reading and writing them as text, their stored bytes,
 * comparison, and conversion to and from currency, integers and doubles. Most tests start from
 * text through Bcd and look at the result through Digits, which shows the stored digits, or Text,
 * which shows the written number. The two differ on purpose, since stored trailing zeros do not
 * appear in the text. Values that do not fit must be refused, not cut silently.
 */
#include "platform/FmtBcd.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quill::platform {
namespace FmtBcd_test {
namespace {

// A text that cannot be read is reported here but does not stop the caller, which goes on with
// whatever r holds.
TBcd Bcd(std::u16string_view aText)
{
  TBcd r;
  EXPECT_TRUE(TryStrToBcd(aText, r, TFormatSettings{})) << Utf16ToUtf8(aText);
  return r;
}

std::string Digits(const TBcd& aValue)
{
  std::string r;
  // Stops at 64 digits even if Precision claims more.
  for (int i = 0; i < aValue.Precision && i < 64; ++i)
    r.push_back(static_cast<char>('0' + aValue.Digit(i)));
  return r;
}

std::u16string Text(const TBcd& aValue, const TFormatSettings& aSettings = {})
{
  std::u16string r;
  EXPECT_TRUE(TryBcdToStr(aValue, r, aSettings));
  return r;
}

TEST(FmtBcdTest, TextInKeepsThePlacesAndLimitsTheDigits)
{
  struct Case {
    std::u16string Text;
    // Precision counts all stored digits, Places those after the decimal point.
    int Precision, Places;
    bool Negative;
    std::string Digits;
    std::u16string Back;
  };
  // 12.50 keeps its zero as digits 1250 with 2 places, though the text comes back as 12.5. For
  // -0.05 the zero before the point is not stored but the one after it is, giving 05. A zero loses
  // its sign and its places. Of the 70 zeros after 1. only 63 are kept, as one of the 64 digits is
  // the 1.
  const Case cases[] = {
      {u"12.50", 4, 2, false, "1250", u"12.5"},
      {u"-0.05", 2, 2, true, "05", u"-0.05"},
      {u" 007 ", 1, 0, false, "7", u"7"},
      {u"1e3", 4, 0, false, "1000", u"1000"},
      {u"1.5e-2", 3, 3, false, "015", u"0.015"},
      {u"-0.00", 1, 0, false, "0", u"0"},
      {u"9999999999999999999999999999999999999999999999999999999999999999", 64, 0, false,
       std::string(64, '9'), std::u16string(64, u'9')},
      {u"1." + std::u16string(70, u'0'), 64, 63, false, "1" + std::string(63, '0'), u"1"},
      {u"0." + std::u16string(62, u'0') + u"1", 63, 63, false, std::string(62, '0') + "1",
       u"0." + std::u16string(62, u'0') + u"1"},
  };
  for (const Case& c : cases) {
    TBcd v = Bcd(c.Text);
    EXPECT_EQ(v.Precision, c.Precision) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(v.Places(), c.Places) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(v.IsNegative(), c.Negative) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(Digits(v), c.Digits) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(Text(v), c.Back) << Utf16ToUtf8(c.Text);
  }
  // 65 digits do not fit, neither does a non-zero 64th place.
  for (std::u16string bad : {std::u16string(65, u'9'), u"0." + std::u16string(63, u'0') + u"1", std::u16string(u"1e64"),
                             std::u16string(u"1.2.3"), std::u16string(u"")}) {
    // 1e64 is a 1 with 64 zeros, which makes 65 digits although the text is short.
    TBcd r;
    EXPECT_FALSE(TryStrToBcd(bad, r, TFormatSettings{})) << Utf16ToUtf8(bad);
  }
  TFormatSettings de;
  // The separator comes from the settings in both directions.
  de.DecimalSeparator = u',';
  TBcd v;
  ASSERT_TRUE(TryStrToBcd(u"-1,25", v, de));
  EXPECT_EQ(Text(v, de), u"-1,25");
}

TEST(FmtBcdTest, InvalidValuesAreRefusedAndStoredBytesRoundTrip)
{
  TBcd good = Bcd(u"-123.45");
  uint8_t bytes[SizeOfTBcd];
  BcdToBytes(good, bytes);
  // -123.45 has 5 digits, and 0x82 joins the sign bit 0x80 with 2 places. Digits are packed two to
  // a byte, high half first: 0x12, 0x34, 0x50, where the last low half is unused and zero.
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[1], 0x82);
  EXPECT_EQ(bytes[2], 0x12);
  EXPECT_EQ(bytes[4], 0x50);
  EXPECT_EQ(BytesToBcd(bytes, SizeOfTBcd), good);
  EXPECT_EQ(BytesToBcd(bytes, 5), good);  // the digit bytes after the value are zero

  // Each copy breaks one rule: no digits, more than 64 digits, 6 places with only 5 digits, and a
  // half byte of 10, which is no decimal digit.
  TBcd precision0 = good, precision65 = good, placesAbove = good, badNibble = good;
  precision0.Precision = 0;
  precision65.Precision = 65;
  placesAbove.SignSpecialPlaces = 6;
  badNibble.Fraction[0] = 0x1A;
  for (const TBcd& bad : {precision0, precision65, placesAbove, badNibble}) {
    std::u16string text;
    Currency c;
    int64_t i;
    EXPECT_FALSE(BcdIsValid(bad));
    EXPECT_FALSE(TryBcdToStr(bad, text, TFormatSettings{}));
    EXPECT_FALSE(TryBcdToCurr(bad, c));
    EXPECT_FALSE(TryBcdToInt64(bad, i));
  }
}

TEST(FmtBcdTest, CompareIsNumeric)
{
  struct Case {
    std::u16string A, B;
    int Expected;
  };
  const Case cases[] = {
      {u"1.5", u"1.50", 0},   {u"-0", u"0.00", 0},     {u"10", u"9.99", 1},    {u"-10", u"-9.99", -1},
      {u"0.001", u"0.0009", 1}, {u"-1", u"1", -1},     {u"0", u"-0.01", 1},    {u"123", u"0123.000", 0},
  };
  // Comparing both ways round checks that swapping the sides only flips the sign; equal values
  // give 0 either way.
  for (const Case& c : cases) {
    EXPECT_EQ(BcdCompare(Bcd(c.A), Bcd(c.B)), c.Expected) << Utf16ToUtf8(c.A) << " vs " << Utf16ToUtf8(c.B);
    EXPECT_EQ(BcdCompare(Bcd(c.B), Bcd(c.A)), -c.Expected);
  }
  // Digit count and half bytes are all out of range here; the comparison must still come to an end
  // and find the value equal to itself.
  TBcd garbage;
  garbage.Precision = 200;
  garbage.SignSpecialPlaces = 0x3F;
  garbage.Fraction.fill(0xFF);
  EXPECT_EQ(BcdCompare(garbage, garbage), 0);
}

TEST(FmtBcdTest, CurrencyIntegerAndDoubleConversions)
{
  TBcd v;
  // Currency counts ten-thousandths, so 123456 stands for 12.3456.
  ASSERT_TRUE(TryCurrToBcd(Currency::FromScaled(123456), v));
  EXPECT_EQ(v.Precision, 32);
  EXPECT_EQ(v.Places(), 4);
  EXPECT_EQ(Text(v), u"12.3456");
  // The lowest value has no positive counterpart in 64 bits, so simply negating it to get the
  // digits would overflow.
  ASSERT_TRUE(TryCurrToBcd(MinCurrency, v));
  EXPECT_EQ(Text(v), u"-922337203685477.5808");
  // 5 digits with 2 places leave 3 before the point, and 123.45 fills them exactly.
  ASSERT_TRUE(TryCurrToBcd(Currency::FromScaled(1234500), v, 5, 2));
  EXPECT_EQ(Digits(v), "12345");
  EXPECT_FALSE(TryCurrToBcd(Currency::FromScaled(1234560), v, 5, 2));   // 123.456: a place lost
  EXPECT_FALSE(TryCurrToBcd(Currency::FromScaled(12345000), v, 5, 2));  // 1234.5: a digit lost

  struct CurrCase {
    std::u16string Text;
    bool Ok;
    int64_t Scaled;
  };
  // Halves go to the even neighbour: 12.34565 becomes 12.3456, and 12.34575 becomes 12.3458. The
  // last value is one step above the highest currency, while its negative still fits.
  for (const CurrCase& c : {CurrCase{u"12.34565", true, 123456}, {u"12.34575", true, 123458},
                            {u"-922337203685477.5808", true, INT64_MIN}, {u"922337203685477.5808", false, 0}}) {
    Currency r;
    EXPECT_EQ(TryBcdToCurr(Bcd(c.Text), r), c.Ok) << Utf16ToUtf8(c.Text);
    if (c.Ok) {
      EXPECT_EQ(r.Scaled, c.Scaled) << Utf16ToUtf8(c.Text);
    }
  }
  struct IntCase {
    std::u16string Text;
    bool Ok;
    int64_t Value;
  };
  // Here too halves go to the even number, so 2.5 gives 2 but 3.5 gives 4.
  for (const IntCase& c : {IntCase{u"2.5", true, 2}, {u"-2.5", true, -2}, {u"3.5", true, 4},
                           {u"-9223372036854775808", true, INT64_MIN}, {u"9223372036854775808", false, 0}}) {
    int64_t r;
    EXPECT_EQ(TryBcdToInt64(Bcd(c.Text), r), c.Ok) << Utf16ToUtf8(c.Text);
    if (c.Ok) {
      EXPECT_EQ(r, c.Value) << Utf16ToUtf8(c.Text);
    }
  }
  uint64_t u;
  EXPECT_TRUE(TryBcdToUInt64(Bcd(u"18446744073709551615"), u));
  EXPECT_EQ(u, UINT64_MAX);
  // Rounding comes before the range check: -0.4 becomes 0 and fits, -1 stays negative and is
  // refused.
  EXPECT_TRUE(TryBcdToUInt64(Bcd(u"-0.4"), u));
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(TryBcdToUInt64(Bcd(u"-1"), u));
  ASSERT_TRUE(TryIntToBcd(INT64_MIN, v));
  EXPECT_EQ(Text(v), u"-9223372036854775808");

  // The short decimal form is wanted, not the long binary expansion that a double really holds for
  // 0.1.
  ASSERT_TRUE(TryDoubleToBcd(0.1, v));
  EXPECT_EQ(Text(v), u"0.1");
  ASSERT_TRUE(TryDoubleToBcd(-1e20, v));
  EXPECT_EQ(Text(v), u"-100000000000000000000");
  // 1e100 needs 101 digits; the other two are not finite numbers.
  for (double bad : {1e100, double(NAN), double(INFINITY)})
    EXPECT_FALSE(TryDoubleToBcd(bad, v)) << bad;
  double d;
  ASSERT_TRUE(TryBcdToDouble(Bcd(u"-12.5"), d));
  // 12.5 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(d, -12.5);
}

}  // namespace
}  // namespace FmtBcd_test
}  // namespace quill::platform
