/*
 * Covers Currency, a 64-bit count of ten-thousandths, in its conversions to and from text, doubles
 * and integers, along with the plain float text functions. The Try forms report failure by
 * returning false, while StrToCurr and StrToFloat throw EConvertError. Ties in rounding go to the
 * even neighbour.
 */
#include "platform/Currency.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quill::platform {
namespace Currency_test {
namespace {

TEST(CurrencyTest, TextIsReadExactlyAndRoundedToEven)
{
  struct Case {
    std::u16string Text;
    int64_t Scaled;
  };
  // 0.00015 is 1.5 units and 0.00025 is 2.5, and both ties give 2; 0.000250001 lies past the tie
  // and gives 3. Range is judged after rounding, so a final .58074 falls back to INT64_MAX.
  const Case cases[] = {
      {u"12.5", 125000},
      {u" -12.34567 ", -123457},
      {u"0.00015", 2},
      {u"0.00025", 2},
      {u"0.000250001", 3},
      {u"-0.00005", 0},
      {u"0.0000000001", 0},
      {u"1e3", 10000000},
      {u"12345e-6", 123},
      {u"922337203685477.5807", INT64_MAX},
      {u"-922337203685477.5808", INT64_MIN},
      {u"922337203685477.58074", INT64_MAX},
  };
  TFormatSettings s;
  for (const Case& c : cases) {
    Currency r;
    ASSERT_TRUE(TryStrToCurr(c.Text, r, s)) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(r.Scaled, c.Scaled) << Utf16ToUtf8(c.Text);
  }
  for (std::u16string bad : {u"", u"abc", u"1.2.3", u"922337203685477.5808", u"1e15", u"99999999999999999999999",
                             u"1,5", u"- 1"}) {
    Currency r;
    EXPECT_FALSE(TryStrToCurr(bad, r, s)) << Utf16ToUtf8(bad);
  }
  EXPECT_THROW(StrToCurr(u"x", s), EConvertError);
}

TEST(CurrencyTest, TextAndNumbersOut)
{
  TFormatSettings de;
  de.DecimalSeparator = u',';
  EXPECT_EQ(CurrToStr(Currency::FromScaled(-125000), de), u"-12,5");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(1000000), de), u"100");
  EXPECT_EQ(CurrToStr(Currency::FromScaled(5), de), u"0,0005");
  // INT64_MIN has no positive counterpart, so its digits cannot be had by negating it as an
  // int64_t.
  EXPECT_EQ(CurrToStr(MinCurrency, TFormatSettings{}), u"-922337203685477.5808");
  EXPECT_EQ(CurrToDouble(Currency::FromScaled(-125000)), -12.5);
  struct RoundCase {
    int64_t Scaled, Integer;
  };
  // 2.5 goes to 2, 3.5 to 4 and -2.5001 to -3. The largest amount rounds up to an integer that
  // TryIntToCurr refuses to take back.
  for (RoundCase c : {RoundCase{25000, 2}, {35000, 4}, {-25000, -2}, {-25001, -3}, {INT64_MAX, 922337203685478}})
    EXPECT_EQ(CurrToInt64(Currency::FromScaled(c.Scaled)), c.Integer) << c.Scaled;
}

TEST(CurrencyTest, NumbersInAreRangeChecked)
{
  Currency r;
  EXPECT_TRUE(TryDoubleToCurr(0.5, r));
  EXPECT_EQ(r.Scaled, 5000);
  EXPECT_TRUE(TryDoubleToCurr(-1.23456789, r));
  EXPECT_EQ(r.Scaled, -12346);
  // 1e15 is finite but needs 1e19 units, beyond the limit of about 9.22e18.
  for (double bad : {1e15, -1e15, double(NAN), double(INFINITY)})
    EXPECT_FALSE(TryDoubleToCurr(bad, r)) << bad;
  EXPECT_TRUE(TryIntToCurr(922337203685477, r));
  EXPECT_EQ(r.Scaled, 9223372036854770000);
  EXPECT_FALSE(TryIntToCurr(922337203685478, r));
  EXPECT_FALSE(TryIntToCurr(-922337203685478, r));
  EXPECT_FALSE(TryUIntToCurr(UINT64_MAX, r));
}

TEST(FloatTextTest, SeparatorsExponentsAndRange)
{
  TFormatSettings de;
  de.DecimalSeparator = u',';
  EXPECT_EQ(FloatToStr(0.1), u"0.1");
  EXPECT_EQ(FloatToStr(-1234.5, de), u"-1234,5");
  double v = 0;
  EXPECT_TRUE(TryStrToFloat(u" 1,5 ", v, de));
  EXPECT_EQ(v, 1.5);
  EXPECT_TRUE(TryStrToFloat(u"-2.5E-3", v));
  EXPECT_EQ(v, -0.0025);
  // A number too small becomes zero, whereas 1e400, too large, is refused.
  EXPECT_TRUE(TryStrToFloat(u"1e-400", v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(TryStrToFloat(u"0.1", v));
  EXPECT_EQ(v, 0.1);
  // The C function strtod would take inf, nan and 0x10; here they are errors.
  for (std::u16string bad : {u"", u".", u"1e400", u"1.5x", u"1,5", u"e5", u"1e", u"inf", u"nan", u"0x10"})
    EXPECT_FALSE(TryStrToFloat(bad, v)) << Utf16ToUtf8(bad);
  EXPECT_THROW(StrToFloat(u"1.5", de), EConvertError);
}

}  // namespace
}  // namespace Currency_test
}  // namespace quill::platform
