/*
 * Pins the exact text that formatting, number conversion, case handling, UTF-8 conversion and
 * exceptions produce. Formatting and floating-point output are driven by tables of value and
 * expected text. Separators come from a TFormatSettings argument, or from the defaults where none
 * is given. Malformed formats and numbers must raise EConvertError, while malformed Unicode is
 * replaced by U+FFFD and raises nothing.
 */
#include "platform/SysUtils.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quill::platform {
namespace SysUtils_test {
namespace {

TEST(FormatTest, ConversionsFollowTheFormatRules)
{
  struct Case {
    std::u16string Expected;
    std::u16string Actual;
  };
  // A precision counts digits without the sign (-42 with .4 gives -0042) but cuts strings. Both %x
  // and %u read -1 as an unsigned 32-bit value, and a star takes the width from the argument list
  // before the value.
  const Case cases[] = {
      {u"Key violation. [$2601/9729]", Format(u"%s [$%x/%d]", {u"Key violation.", 9729, 9729})},
      {u"[$FFFFFFFF]", Format(u"[$%x]", {-1})},
      {u"-0042|  7|7  |", Format(u"%.4d|%3d|%-3d|", {-42, 7, 7})},
      {u"b a", Format(u"%1:s %0:s", {u"a", u"b"})},
      {u"ab", Format(u"%.2s", {u"abc"})},
      {u"1,234,567", Format(u"%.0n", {1234567LL})},
      {u"-1,234.50", Format(u"%n", {-1234.5})},
      {u"3.14", Format(u"%f", {3.14159})},
      {u"1.50000000000000E+002", Format(u"%e", {150.0})},
      {u"0.1", Format(u"%g", {0.1})},
      {u"100%", Format(u"%d%%", {100})},
      {u"*  x", Format(u"*%*s", {3, u"x"})},
      {u"TObject", Format(u"%s", {"TObject"})},
      {u"4294967295", Format(u"%u", {-1})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.Actual, c.Expected);
}

TEST(FormatTest, BadFormatsAndArgumentsRaiseConvertError)
{
  // In turn: an argument of the wrong kind, a missing argument, an unknown conversion, and a
  // format that ends after the percent sign.
  EXPECT_THROW(Format(u"%d", {u"text"}), EConvertError);
  EXPECT_THROW(Format(u"%s %s", {u"one"}), EConvertError);
  EXPECT_THROW(Format(u"%q", {1}), EConvertError);
  EXPECT_THROW(Format(u"%", {1}), EConvertError);
}

TEST(FormatTest, SettingsChooseTheSeparators)
{
  TFormatSettings german;
  german.DecimalSeparator = u',';
  german.ThousandSeparator = u'.';
  EXPECT_EQ(Format(u"%n", {1234.5}, german), u"1.234,50");
}

TEST(SysUtilsTest, FloatTextIsTheGeneralFormatAtTheValuesOwnPrecision)
{
  TFormatSettings german;
  german.DecimalSeparator = u',';
  struct Case {
    long double Value;
    std::u16string Text;
  };
  // Values are shown with up to 15 significant digits. 123456789012345 still fits in fixed form,
  // whereas 1e15 needs a sixteenth digit and switches to an exponent. On the small side the switch
  // comes between e-5 and e-6.
  const Case cases[] = {
      {0.0L, u"0"},
      {-0.0L, u"0"},
      {0.1L, u"0,1"},
      {-1234.5L, u"-1234,5"},
      {123456789012345.0L, u"123456789012345"},
      {1e15L, u"1E+15"},
      {-1.23456789012345e-5L, u"-0,0000123456789012345"},
      {-1.23456789012345e-6L, u"-1,23456789012345E-6"},
      {2.0L / 3.0L, u"0,666666666666667"},
      // Beyond the double range: not rounded to double first.
      {1e400L, u"1E+400"},
      {-std::numeric_limits<long double>::denorm_min(), u"-3,64519953188247E-4951"},
      {std::numeric_limits<long double>::quiet_NaN(), u"NAN"},
      {-std::numeric_limits<long double>::infinity(), u"-INF"},
  };
  for (const Case& c : cases) {
    char16_t buffer[FloatTextCapacity];
    // The text is built from the returned length, so it does not depend on a terminator.
    EXPECT_EQ(std::u16string(buffer, FloatToText(buffer, c.Value, german)), c.Text);
    // FloatToStr takes a double, so it is compared just where the value survives the narrowing
    // unchanged: -1234.5 does, 1e400 does not. NaN is unequal to itself and needs the separate
    // test.
    if (static_cast<long double>(static_cast<double>(c.Value)) == c.Value || !std::isfinite(c.Value))
      EXPECT_EQ(FloatToStr(static_cast<double>(c.Value), german), c.Text);
  }
}

TEST(SysUtilsTest, IntegerTextConversions)
{
  // The smallest value is written as a subtraction because 9223372036854775808 is no valid long
  // long literal to negate.
  EXPECT_EQ(IntToStr(-9223372036854775807LL - 1), u"-9223372036854775808");
  EXPECT_EQ(IntToHex(0x2601, 8), u"00002601");
  EXPECT_EQ(StrToInt(u" -17 "), -17);
  EXPECT_EQ(StrToInt(u"$1F"), 31);
  EXPECT_EQ(StrToInt64(u"9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64(u"-9223372036854775808"), INT64_MIN);
  for (std::u16string bad : {u"", u"12a", u"9223372036854775808", u"--1", u"$"})
    EXPECT_THROW(StrToInt64(bad), EConvertError) << Utf16ToUtf8(bad);
  // One above the largest 32-bit value: an error, not a wrap to a negative number.
  EXPECT_THROW(StrToInt(u"2147483648"), EConvertError);
}

TEST(SysUtilsTest, TrimCaseAndComparison)
{
  EXPECT_EQ(Trim(u"\t a b \r\n"), u"a b");
  EXPECT_EQ(UpperCase(u"abc\u00E4"), u"ABC\u00E4");
  EXPECT_TRUE(SameText(u"Key", u"kEY"));
  // Only a-z fold: neighbours of the letters and letters beyond ASCII stay.
  EXPECT_FALSE(SameText(u"Key", u"Keys"));
  // "[" and "{" differ by 0x20, just as "A" and "a" do, so folding by that bit alone would wrongly
  // match them. "@" and "`" below are the same trap.
  EXPECT_FALSE(SameText(u"a[", u"A{"));
  EXPECT_FALSE(SameText(u"\u00E4", u"\u00C4"));
  EXPECT_LT(CompareText(u"abc", u"ABD"), 0);
  EXPECT_EQ(CompareText(u"KEY", u"key"), 0);
  EXPECT_LT(CompareText(u"a@", u"A`"), 0);
  // Compares by character code: "a" is 0x61 and "B" is 0x42.
  EXPECT_GT(CompareStr(u"a", u"B"), 0);
}

TEST(SysUtilsTest, Utf8RoundTripAndInvalidInput)
{
  std::u16string text = u"A\u00E4\u20AC\U0001F600";
  EXPECT_EQ(Utf16ToUtf8(text), "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  // A lead byte cut off by the end gives one replacement character; the overlong pair C0 80 below
  // gives one for each byte.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(SysUtilsTest, ExceptionsGiveUtf8WhatAndRaiseTheirExactClass)
{
  EListError e(u"Listenindex \u00FCberschreitet das Maximum (5)");
  // The literal is split because "be" are hex digits and would otherwise be read as part of the
  // \xBC escape.
  EXPECT_STREQ(e.what(), "Listenindex \xC3\xBC" "berschreitet das Maximum (5)");
  const Exception& base = e;
  try {
    // Raised through a base reference, the exception must still arrive as EListError; a plain
    // throw of the reference would slice it to Exception.
    base.Raise();
  } catch (const EListError& caught) {
    EXPECT_EQ(caught.ClassName(), u"EListError");
  }
  EXPECT_THROW(AssertionFailure(), EAssertionFailed);
  EXPECT_FALSE(SysErrorMessage(ENOENT).empty());
}

}  // namespace
}  // namespace SysUtils_test
}  // namespace quill::platform
