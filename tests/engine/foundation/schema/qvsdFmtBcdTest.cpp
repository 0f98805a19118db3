/*
 * Tests the conversions between BCD values and text, double, currency and variant, and the scaling
 * of BCD values to a fixed precision and scale. Small helpers parse a value and show it as stored
 * digits, as text or as raw bytes, so a case can check form and meaning apart. Scaling reports
 * lost digits as flags, and its checked forms throw unless the loss is permitted. Text conversion
 * without an explicit separator depends on the process-wide format settings, which a guard changes
 * and restores.
 */
#include "engine/foundation/schema/qvsdFmtBcd.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quill {
namespace qvsdFmtBcd_test {
namespace {

using platform::Currency;
using platform::TBcd;
using platform::Variant;

// The separator is passed explicitly, so parsing here does not depend on the default settings.
TBcd Bcd(std::string_view aText)
{
  TBcd r;
  EXPECT_TRUE(AnsiStrToBcd(aText, r, '.')) << aText;
  return r;
}

std::string Digits(const TBcd& aValue)
{
  std::string r;
  for (int i = 0; i < aValue.Precision && i < 64; ++i)
    r.push_back(static_cast<char>('0' + aValue.Digit(i)));
  return r;
}

std::string Text(const TBcd& aValue)
{
  std::string r;
  BcdToAnsiStr(aValue, r);
  return r;
}

// The first aLength bytes of the raw form: precision, then sign and places, then two digits per
// byte. aLength must not exceed SizeOfTBcd.
std::vector<uint8_t> Bytes(const TBcd& aValue, size_t aLength)
{
  uint8_t b[platform::SizeOfTBcd];
  platform::BcdToBytes(aValue, b);
  return std::vector<uint8_t>(b, b + aLength);
}

// Sets the default decimal separator for the life of the guard.
class TSeparatorGuard {
 public:
  explicit TSeparatorGuard(char16_t aSeparator) : fOld(platform::DefaultFormatSettings().DecimalSeparator)
  {
    platform::DefaultFormatSettings().DecimalSeparator = aSeparator;
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests do not inherit the
  // changed separator.
  ~TSeparatorGuard() { platform::DefaultFormatSettings().DecimalSeparator = fOld; }

 private:
  char16_t fOld;
};

TEST(qvsdFmtBcdTest, TextToBcdAndBack)
{
  struct Case {
    std::string Text;
    int Precision, Places;
    bool Negative;
    std::string Digits, Back;
  };
  // Zero has two stored forms: "0.0" keeps one digit and one place, while empty text, "0" or "0."
  // gives precision 8 with 2 places. "-0" loses its sign. In the last row the first 64 characters
  // are "1." and 62 threes, hence 63 digits with 62 places.
  const Case cases[] = {
      {"12.50", 4, 2, false, "1250", "12.5"},
      {"-0.5", 1, 1, true, "5", "-0.5"},
      {"0.0", 1, 1, false, "0", "0"},
      {"", 8, 2, false, "00000000", "0"},
      {"0", 8, 2, false, "00000000", "0"},
      {"000", 8, 2, false, "00000000", "0"},
      {"0.", 8, 2, false, "00000000", "0"},
      {"-0", 8, 2, false, "00000000", "0"},
      {"007", 1, 0, false, "7", "7"},
      {"-00.5", 2, 1, true, "05", "-0.5"},
      {"100", 3, 0, false, "100", "100"},
      {"-120.500", 6, 3, true, "120500", "-120.5"},
      {"5.", 1, 0, false, "5", "5"},
      {std::string(64, '9'), 64, 0, false, std::string(64, '9'), std::string(64, '9')},
      // More than 64 characters with the separator in the first 64: the first 64 are used.
      {"1." + std::string(70, '3'), 63, 62, false, "1" + std::string(62, '3'), "1." + std::string(62, '3')},
  };
  for (const Case& c : cases) {
    TBcd v;
    ASSERT_TRUE(AnsiStrToBcd(c.Text, v, '.')) << c.Text;
    EXPECT_EQ(v.Precision, c.Precision) << c.Text;
    EXPECT_EQ(v.Places(), c.Places) << c.Text;
    EXPECT_EQ(v.IsNegative(), c.Negative) << c.Text;
    EXPECT_EQ(Digits(v), c.Digits) << c.Text;
    EXPECT_EQ(Text(v), c.Back) << c.Text;
  }
  // More than 64 digits would overflow the digit area: refused.
  for (std::string bad : {std::string(65, '9'), std::string(64, '9') + ".5", "1" + std::string(64, '0') + ".5",
                          std::string("1e5"), std::string("+5"), std::string("1.2.3"), std::string("5-3"),
                          std::string("--5"), std::string("-"), std::string("."), std::string(" 5"),
                          std::string("1,5")}) {
    TBcd v;
    EXPECT_FALSE(AnsiStrToBcd(bad, v, '.')) << bad;
    EXPECT_THROW(AnsiStrToBcdChecked(bad, '.', v), EBcdException) << bad;
  }
  try {
    AnsiStrToBcdCheckedDefault("12a");
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(e.Message(), u"12a is not a valid BCD value");
  }
  TBcd v;
  ASSERT_TRUE(AnsiStrToBcd("-1,25", v, ','));
  EXPECT_EQ(Digits(v), "125");
  // From here to the end of the test the default separator is a comma, for parsing and for output
  // alike.
  TSeparatorGuard comma(u',');
  ASSERT_TRUE(AnsiStrToBcdDefault("3,5", v));
  EXPECT_EQ(Text(v), "3,5");
}

TEST(qvsdFmtBcdTest, InvalidValuesHaveNoText)
{
  TBcd good = Bcd("1.5");
  // 1.5 has precision 2 and one place, stored as 0x15. Three places are therefore more than its
  // digits, and 0xC5 puts 12 where a decimal digit belongs.
  TBcd precision0 = good, precision65 = good, placesAbove = good, badDigit = good;
  precision0.Precision = 0;
  precision65.Precision = 65;
  placesAbove.SignSpecialPlaces = 3;
  badDigit.Fraction[0] = 0xC5;
  for (const TBcd& bad : {precision0, precision65, placesAbove, badDigit}) {
    std::string text;
    EXPECT_THROW(BcdToAnsiStr(bad, text), EBcdOverflowException);
    EXPECT_THROW(BcdToDouble(bad), EBcdOverflowException);
    Currency c;
    // Unlike the two calls above, this conversion reports a bad value by its result and does not
    // throw.
    EXPECT_FALSE(BcdToCurrency(bad, c));
  }
  try {
    std::string text;
    BcdToAnsiStr(precision0, text);
    FAIL();
  } catch (const EBcdOverflowException& e) {
    EXPECT_EQ(e.Message(), u"BCD overflow");
  }
}

TEST(qvsdFmtBcdTest, ScaleAlignsAtThePointAndReportsLosses)
{
  struct Case {
    std::string Text;
    int Precision, Scale, Flags;
    std::vector<uint8_t> Stored;
  };
  // Digits are cut, not rounded. 123.456 at 5/2 has room for three integer and two fraction
  // digits, which gives 123.45, stored as 12 34 50. 1234.5 loses its leading 1 and becomes 234.50.
  // In 0x83 the top bit is the minus sign and 3 the places.
  const Case cases[] = {
      {"123.456", 5, 2, qvBcdFractionLost, {5, 2, 0x12, 0x34, 0x50}},
      {"1234.5", 5, 2, qvBcdIntegerLost, {5, 2, 0x23, 0x45, 0x00}},
      {"12.5", 10, 2, 0, {10, 2, 0x00, 0x00, 0x00, 0x12, 0x50}},
      {"-0.05", 3, 3, 0, {3, 0x83, 0x05, 0x00}},
      {"99.9", 2, 0, qvBcdFractionLost, {2, 0, 0x99}},
      {"0.001", 4, 2, qvBcdFractionLost, {4, 2, 0x00, 0x00}},
      {"0.100", 4, 1, 0, {4, 1, 0x00, 0x01}},  // dropped zeros are no loss
      {"0012.5", 4, 1, 0, {4, 1, 0x01, 0x25}},
  };
  for (const Case& c : cases) {
    TBcd scaled;
    // Filled with a pattern so that bytes the scaling does not write show up in the comparisons.
    scaled.Fraction.fill(0xEE);
    EXPECT_EQ(ScaleBcd(Bcd(c.Text), scaled, c.Precision, c.Scale), c.Flags & 3) << c.Text;
    EXPECT_EQ(Bytes(scaled, c.Stored.size()), c.Stored) << c.Text;
    EXPECT_EQ(Bytes(scaled, 34)[33], 0) << "the work area is zero-filled";
  }
  TBcd special = Bcd("1.5");
  special.SignSpecialPlaces |= platform::BcdSpecialBit | platform::BcdNegativeBit;
  TBcd scaled;
  ScaleBcd(special, scaled, 4, 2);
  // 0x80 for the sign, 0x40 for the special bit and 2 places: scaling replaces the places and
  // keeps both bits.
  EXPECT_EQ(scaled.SignSpecialPlaces, 0xC2);

  // The last argument names the losses that are tolerated. A lost fraction is permitted in both
  // calls, but 1234.5 loses an integer digit.
  EXPECT_THROW(ScaleBcdChecked(Bcd("1234.5"), 5, 2, scaled, qvBcdFractionLost), EqvBcdOverflow);
  EXPECT_NO_THROW(ScaleBcdChecked(Bcd("123.456"), 5, 2, scaled, qvBcdFractionLost));
  TBcd wide;
  // The source is checked as well as the target: 200 digits are more than the 64 a BCD value can
  // hold.
  wide.Precision = 200;
  for (auto [precision, scale] : {std::pair{0, 0}, {65, 2}, {5, 64}, {5, -1}})
    EXPECT_THROW(ScaleBcd(Bcd("1"), scaled, precision, scale), EqvBcdOverflow) << precision << "/" << scale;
  EXPECT_THROW(ScaleBcd(wide, scaled, 10, 2), EqvBcdOverflow);

  // Currency counts in 1/10000, so 123456 is 12.3456. At 5/2 that is cut to 012.34.
  EXPECT_EQ(CurrencyToScaledBcd(scaled, 5, 2, Currency::FromScaled(123456)), qvBcdFractionLost);
  EXPECT_EQ(Bytes(scaled, 5), (std::vector<uint8_t>{5, 2, 0x01, 0x23, 0x40}));
  EXPECT_THROW(CurrencyToScaledBcdChecked(5, 2, 0, scaled, Currency::FromScaled(123456)), EqvBcdOverflow);
  CurrencyToScaledBcdChecked(20, 4, 0, scaled, platform::MinCurrency);
  EXPECT_EQ(Text(scaled), "-922337203685477.5808");
}

TEST(qvsdFmtBcdTest, VariantToScaledBcdWritesTheFieldBytes)
{
  uint8_t field[8];
  std::fill(std::begin(field), std::end(field), 0xAA);
  VariantToScaledBcd(Variant(123.456), 5, 2, field, 5);
  // Precision 5 takes 2 + 3 bytes; the sixth still has its fill pattern, so nothing is written
  // past the field. The lost 6 raises no error here, whereas a lost integer digit does below.
  EXPECT_EQ(std::vector<uint8_t>(field, field + 6), (std::vector<uint8_t>{5, 2, 0x12, 0x34, 0x50, 0xAA}));
  VariantToScaledBcd(Variant(u"-7.25"), 4, 1, field, 4);
  EXPECT_EQ(std::vector<uint8_t>(field, field + 4), (std::vector<uint8_t>{4, 0x81, 0x00, 0x72}));
  EXPECT_THROW(VariantToScaledBcd(Variant(1234.5), 5, 2, field, 5), EqvBcdOverflow);
  EXPECT_THROW(VariantToScaledBcd(Variant(1.5), 5, 2, field, 4), EqvBcdOverflow);  // field too short
  EXPECT_THROW(VariantToScaledBcd(Variant(1e100), 5, 2, field, 5), EqvBcdOverflow);
  EXPECT_THROW(VariantToScaledBcd(Variant(u"abc"), 5, 2, field, 5), platform::EVariantTypeCastError);
}

// The value is first rounded to the scale, ties to even. Its integer part, itself rounded, may
// then be at most 10^k with k = precision - scale, provided k is above 0. At 4/2 the limit is 100,
// so 100.49 passes although it has three integer digits, and 100.51 counts as 101 and is refused.
TEST(qvsdFmtBcdTest, ScaledCurrencyKeepsItsOverflowBoundary)
{
  struct Case {
    Variant Value;
    int Precision, Scale;
    bool Fits;
    int64_t Scaled;
  };
  const Case cases[] = {
      {Variant(Currency::FromScaled(123450)), 6, 2, true, 123400},   // 12.345 -> 12.34, ties to even
      {Variant(Currency::FromScaled(123550)), 6, 2, true, 123600},   // 12.355 -> 12.36
      {Variant(Currency::FromScaled(-123450)), 6, 2, true, -123400},
      {Variant(Currency::FromScaled(25000)), 3, 0, true, 20000},     // 2.5 -> 2
      {Variant(1.23456), 10, 4, true, 12346},
      {Variant(Currency::FromScaled(1000000)), 4, 2, true, 1000000},  // 100.00 fits precision 4
      {Variant(Currency::FromScaled(1004900)), 4, 2, true, 1004900},  // 100.49: integer part rounds to 100
      {Variant(Currency::FromScaled(1005100)), 4, 2, false, 0},       // 100.51 does not
      {Variant(Currency::FromScaled(-1005100)), 4, 2, false, 0},
      {Variant(int32_t{99}), 2, 0, true, 990000},
      {Variant(int32_t{101}), 2, 0, false, 0},
      {Variant(int32_t{1}), 2, 2, false, 0},                          // no integer digit at all
      {Variant(int32_t{1}), 3, 4, false, 0},
      {Variant(int64_t{99999999999999}), 18, 4, true, 999999999999990000},
      {Variant(int64_t{100000000000000}), 18, 4, true, 1000000000000000000},  // k = 14: at most 10^14
      {Variant(int64_t{100000000000001}), 18, 4, false, 0},
      {Variant(1e14), 20, 4, true, 1000000000000000000},
      {Variant(1e20), 20, 4, false, 0},                              // beyond the currency range
  };
  for (const Case& c : cases) {
    std::string label = platform::Utf16ToUtf8(c.Value.AsString()) + " " + std::to_string(c.Precision) + "/" +
                        std::to_string(c.Scale);
    if (c.Fits) {
      EXPECT_EQ(VariantToScaledCurrency(c.Value, c.Precision, c.Scale), c.Scaled) << label;
    } else {
      EXPECT_THROW(VariantToScaledCurrency(c.Value, c.Precision, c.Scale), EqvBcdOverflow) << label;
    }
  }
  try {
    VariantToScaledCurrency(Variant(int32_t{101}), 2, 0);
    FAIL();
  } catch (const EqvBcdOverflow& e) {
    EXPECT_EQ(e.GetErrorCode(), 9985);
    // The code appears in hexadecimal and decimal: $2701 is 9985.
    EXPECT_EQ(e.Message(), u"QuillDB: BCD overflow [$2701/9985]");
    EXPECT_TRUE(e.Is<EqvBcdException>());
  }
}

TEST(qvsdFmtBcdTest, NumbersThroughTextAndTheHooks)
{
  Currency c;
  ASSERT_TRUE(BcdToCurrency(Bcd("12.34565"), c));
  // The fifth decimal does not round up: 12.34565 becomes 12.3456.
  EXPECT_EQ(c.Scaled, 123456);
  ASSERT_TRUE(BcdToCurrency(Bcd("-922337203685477.5808"), c));
  // The lowest currency value is exactly INT64_MIN. The same number without the sign is one above
  // INT64_MAX and is refused next.
  EXPECT_EQ(c.Scaled, INT64_MIN);
  EXPECT_FALSE(BcdToCurrency(Bcd("922337203685477.5808"), c));
  EXPECT_FALSE(BcdToCurrency(TBcd(), c));

  EXPECT_EQ(BcdToDouble(Bcd("-12.5")), -12.5);
  TBcd v;
  DoubleToBcd(0.1, v);
  EXPECT_EQ(Text(v), "0.1");
  for (double noPlainText : {1e20, 1e-7, double(NAN), double(INFINITY)})
    EXPECT_THROW(DoubleToBcd(noPlainText, v), EBcdException) << noPlainText;

  Variant var;
  BcdToVariant(Bcd("2.50"), var);
  EXPECT_EQ(var.Type(), platform::varFMTBcd);
  VariantToBcd(Variant(int32_t{-3}), v);
  EXPECT_EQ(Text(v), "-3");
  VariantToBcd(var, v);
  // The variant carries the BCD value itself, so the trailing zero of 2.50 survives.
  EXPECT_EQ(Digits(v), "250");

  // Filled at start-up.
  ASSERT_NE(qvBcdHooks.BcdCompare, nullptr);
  ASSERT_NE(qvBcdHooks.AnsiStrToBcd, nullptr);
  // Comparison goes by value: the operands differ in precision and stored digits and are still
  // equal.
  EXPECT_EQ(qvBcdHooks.BcdCompare(Bcd("1.50"), Bcd("1.5")), 0);
  EXPECT_EQ(qvBcdHooks.BcdToDouble(qvBcdHooks.AnsiStrToBcdCheckedDefault("2.25")), 2.25);
  ASSERT_TRUE(qvBcdHooks.BcdToCurrency(Bcd("1.5"), c));
  EXPECT_EQ(c.Scaled, 15000);
}

}  // namespace
}  // namespace qvsdFmtBcd_test
}  // namespace quill
