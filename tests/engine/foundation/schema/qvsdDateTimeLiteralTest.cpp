/*
 * Checks how quoted and unquoted texts are recognised as date, time or date-time literals and
 * turned into TDateTime values. A table test runs its texts through the three predicates and then,
 * by the expected kind, through the matching conversions from text and from Variant. The second
 * test calls the conversions directly, because they read the digit fields and leave the separators
 * to the predicates. It also pins the position rules of ParseDigits and the wording of conversion
 * errors.
 */
#include "engine/foundation/schema/qvsdDateTimeLiteral.h"

#include <gtest/gtest.h>

namespace quill {
namespace qvsdDateTimeLiteral_test {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;
using platform::TDateTime;
using platform::Utf16ToUtf8;

enum TKind { None, DateLit, TimeLit, DateTimeLit };

TEST(qvsdDateTimeLiteralTest, AcceptsExactlyTheLiteralForms)
{
  struct Case {
    std::u16string Text;
    TKind Kind;
    TDateTime Value;
  };
  // A time of day is a fraction of a day, so midnight is 0 and 06:00 is 0.25. Before day zero,
  // 1899-12-30, the fraction counts away from zero: 1899-12-29 is day -1, and 06:00 on it is
  // -1.25, not -0.75.
  const Case cases[] = {
      {u"2010-12-02", DateLit, EncodeDate(2010, 12, 2)},
      {u"'2010-12-02'", DateLit, EncodeDate(2010, 12, 2)},
      {u"0001-01-01", DateLit, EncodeDate(1, 1, 1)},
      {u"2000-02-29", DateLit, EncodeDate(2000, 2, 29)},
      {u"23:59:59", TimeLit, EncodeTime(23, 59, 59, 0)},
      {u"23:59:59.999", TimeLit, EncodeTime(23, 59, 59, 999)},
      {u"'00:00:00'", TimeLit, 0},
      {u"2010-12-02 08:15:00.250", DateTimeLit, EncodeDate(2010, 12, 2) + EncodeTime(8, 15, 0, 250)},
      {u"2010-12-02 08:15:00", DateTimeLit, EncodeDate(2010, 12, 2) + EncodeTime(8, 15, 0, 0)},
      {u"'1899-12-29 06:00:00'", DateTimeLit, -1.25},
      // refused
      {u"2010-2-2", None, 0},
      {u"2010/12/02", None, 0},
      {u"2010-02-30", None, 0},
      {u"2001-02-29", None, 0},
      {u"0000-01-01", None, 0},
      {u"2010-1x-02", None, 0},
      {u"2010-+1-02", None, 0},
      {u"2010- 1-02", None, 0},
      {u"'2010-12-02", None, 0},
      {u"2010-12-02'", None, 0},
      {u"'", None, 0},
      {u"''", None, 0},
      {u"24:00:00", None, 0},
      {u"12:60:00", None, 0},
      {u"12:30", None, 0},
      {u"12:30:00,000", None, 0},
      {u"12:30:00.00x", None, 0},
      {u"1a:30:00", None, 0},
      {u"2010-12-02T08:15:00.250", None, 0},
      {u"2010-12-02 08:15", None, 0},
      {u"2010-12-02 8:15:00.25", None, 0},
      {u"", None, 0},
  };
  for (const Case& c : cases) {
    std::string label = Utf16ToUtf8(c.Text);
    // Comparing all three predicates with the one expected kind also proves that they exclude one
    // another: a date-time is not a date as well, and a None text matches none of them.
    EXPECT_EQ(IsDateLiteral(c.Text), c.Kind == DateLit) << label;
    EXPECT_EQ(IsTimeLiteral(c.Text), c.Kind == TimeLit) << label;
    EXPECT_EQ(IsDateTimeLiteral(c.Text), c.Kind == DateTimeLit) << label;
    platform::Variant v(c.Text);
    switch (c.Kind) {
      case DateLit:
        EXPECT_EQ(DateLiteralToDate(c.Text), c.Value) << label;
        EXPECT_EQ(VariantToDateLiteral(v), c.Value) << label;
        break;
      case TimeLit:
        EXPECT_EQ(TimeLiteralToTime(c.Text), c.Value) << label;
        EXPECT_EQ(VariantToTimeLiteral(v), c.Value) << label;
        break;
      case DateTimeLit:
        EXPECT_EQ(DateTimeLiteralToDateTime(c.Text), c.Value) << label;
        EXPECT_EQ(VariantToDateTimeLiteral(v), c.Value) << label;
        break;
      // Refused texts go through the Variant conversions, which raise on a wrong form. The plain
      // conversions may accept such a text, as the next test shows with 2010/12/02.
      case None:
        EXPECT_THROW(VariantToDateLiteral(v), platform::EConvertError) << label;
        EXPECT_THROW(VariantToTimeLiteral(v), platform::EConvertError) << label;
        EXPECT_THROW(VariantToDateTimeLiteral(v), platform::EConvertError) << label;
        break;
    }
  }
}

TEST(qvsdDateTimeLiteralTest, ConversionsReadFieldsOnlyAndReportBadOnes)
{
  // The fixed characters are not checked by the conversions themselves.
  EXPECT_EQ(DateLiteralToDate(u"2010/12/02"), EncodeDate(2010, 12, 2));
  EXPECT_THROW(DateLiteralToDate(u"2010-1x-02"), platform::EConvertError);
  EXPECT_THROW(DateLiteralToDate(u"2010-02-30"), platform::EConvertError);
  EXPECT_THROW(TimeLiteralToTime(u"25:00:00"), platform::EConvertError);
  EXPECT_THROW(DateTimeLiteralToDateTime(u"2010-12-02"), platform::EConvertError);

  // Positions count from 1: four characters from position 3 of ab0123 are 0123, which gives 123. A
  // non-digit, a range running past the end or a start at 0 gives -1.
  EXPECT_EQ(ParseDigits(u"ab0123", 3, 4), 123);
  EXPECT_EQ(ParseDigits(u"12x4", 1, 4), -1);
  EXPECT_EQ(ParseDigits(u"123", 2, 3), -1);
  EXPECT_EQ(ParseDigits(u"123", 0, 1), -1);

  try {
    VariantToDateTimeLiteral(platform::Variant(u"morgen"));
    // Without FAIL, a conversion that returns normally would pass unnoticed.
    FAIL();
  } catch (const platform::EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid date/time format morgen");
  }
  try {
    VariantToDateLiteral(platform::Variant(int32_t{5}));
    FAIL();
  } catch (const platform::EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Invalid date format 5");
  }
}

}  // namespace
}  // namespace qvsdDateTimeLiteral_test
}  // namespace quill
