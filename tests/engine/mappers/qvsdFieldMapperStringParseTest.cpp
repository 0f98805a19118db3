/*
 * Parses texts out of string fields into the other field types and compares result codes and
 * stored values with tables. Check repeats an entry for ShortString, null-terminated and wide
 * string sources, so that the three parse alike unless the entry names one type. Tests that need
 * other source lengths, code pages or a look at the mapper itself build their TConversion
 * directly.
 */
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mappers/qvsdFieldMapperStringParse.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "tests/engine/mappers/StringTestSupport.h"

namespace quill {
namespace qvsdFieldMapperStringParse_test {
namespace {

using test::TConversion;
using test::TFieldDef;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;
constexpr uint32_t kGerman = 1031;

TFieldDef F(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0, uint16_t aCodePage = 0,
            uint32_t aLocale = 0)
{
  return {u"F", aType, aUnits, aDecimals, aLocale, aCodePage};
}

// A text parsed into a target: the result and, for 0, the target value as
// TConversion::Show gives it. Each case runs from all three string types,
// unless Source names one.
struct TCase {
  std::u16string Text;
  TFieldDef Target;
  TqvDataLossAction Action;
  TqvErrorCode Code;
  std::string Shown;
  // Set where the string types are expected to differ, or where the entry is meant for one of
  // them.
  std::optional<TqvFieldType> Source = std::nullopt;
  // Goes to the source field, not the target: it is the source's locale that decides how a date
  // text is read.
  uint32_t Locale = 0;
};

// Builds a fresh TConversion for each entry and source type. Unlike an accepted text, a refused
// one must leave the target exactly as it was, so a mapper may not write before it knows that the
// whole text is good.
void Check(const std::vector<TCase>& aCases)
{
  for (const TCase& c : aCases)
    for (TqvFieldType source : {qvtShortString, qvtNullString, qvtWideString}) {
      if (c.Source && *c.Source != source)
        continue;
      SCOPED_TRACE(testing::Message() << "'" << test::Show(c.Text) << "' from "
                                      << test::Show(qvFieldTypeToIdentifier(source)) << " into "
                                      << test::Show(qvFieldTypeToIdentifier(c.Target.Type)) << " "
                                      << test::Show(qvDataLossActionToName(c.Action)));
      // The source has code page 0, so 8-bit texts are encoded in the system's code page.
      TConversion conversion(F(source, 60, 0, 0, c.Locale), c.Target, c.Action);
      ASSERT_TRUE(conversion.HasConverter());
      const std::vector<uint8_t> stored = test::StoredText(conversion.SourceField(), c.Text);
      EXPECT_EQ(conversion.FromBytes(stored.data()), c.Code);
      if (c.Code == 0)
        EXPECT_EQ(conversion.Show(), c.Shown);
      else
        EXPECT_TRUE(conversion.Untouched()) << "a refused text changed the target";
    }
}

constexpr auto kFit = dlaBestFit;
constexpr auto kFail = dlaFail;

// Words are matched without regard to case, but blanks are not skipped: " 1" is refused with
// kFail. An unknown word such as "maybe" counts as false with kFit.
TEST(StringParseMappers, Booleans)
{
  Check({
      {u"yes", F(qvtBoolean), kFit, 0, "255"},
      {u"YES", F(qvtBoolean), kFail, 0, "255"},
      {u"t", F(qvtBoolean), kFail, 0, "255"},
      {u"maybe", F(qvtBoolean), kFit, 0, "0"},
      {u"maybe", F(qvtBoolean), kFail, kRefused, ""},
      {u"False", F(qvtBoolean), kFail, 0, "0"},
      {u"n", F(qvtBoolean), kFail, 0, "0"},
      {u" 1", F(qvtBoolean), kFail, kRefused, ""},
  });
}

// The number is compared with the target's range before it is narrowed: "$80" into qvtInt8 gives
// 127 with kFit, not the -128 its low byte would mean. With kFit the digits before a bad character
// count, so "12x" gives 12 and "1.5" gives 1. Values beyond 64 bits take the bound on their side.
TEST(StringParseMappers, IntegersAreRangeTestedWhole)
{
  Check({
      {u"300", F(qvtByte), kFit, 0, "255"},
      {u"300", F(qvtByte), kFail, kRefused, ""},
      {u"abc", F(qvtByte), kFit, 0, "0"},
      {u"abc", F(qvtByte), kFail, 0, "0"},
      {u"$ff", F(qvtByte), kFail, 0, "255"},
      {u"-1", F(qvtByte), kFit, 0, "0"},
      {u"70000", F(qvtInt16), kFit, 0, "32767"},
      {u"70000", F(qvtInt16), kFail, kRefused, ""},
      {u"12x", F(qvtInt16), kFit, 0, "12"},
      {u"12x", F(qvtInt16), kFail, kRefused, ""},
      {u"  -0x1F", F(qvtInt16), kFail, 0, "-31"},
      {u"X10", F(qvtInt8), kFail, 0, "16"},
      {u"$80", F(qvtInt8), kFit, 0, "127"},
      {u"1.5", F(qvtInt32), kFit, 0, "1"},
      {u"1.5", F(qvtInt32), kFail, kRefused, ""},
      {u"", F(qvtInt32), kFit, 0, "0"},
      {u"", F(qvtInt32), kFail, kRefused, ""},
      {u"99999999999999999999", F(qvtInt32), kFit, 0, "2147483647"},
      {u"99999999999999999999", F(qvtInt32), kFail, kRefused, ""},
      {u"-9223372036854775808", F(qvtInt64), kFail, 0, "-9223372036854775808"},
      {u"9223372036854775808", F(qvtInt64), kFit, 0, "9223372036854775807"},
      {u"9223372036854775808", F(qvtInt64), kFail, kRefused, ""},
      {u"-99999999999999999999", F(qvtInt64), kFit, 0, "-9223372036854775808"},
      {u"4294967296", F(qvtWord32), kFit, 0, "4294967295"},
      {u"4294967296", F(qvtWord32), kFail, kRefused, ""},
      {u"-5", F(qvtWord16), kFit, 0, "0"},
      {u"42", F(qvtAutoInc), kFail, 0, "42"},
      {u"0x10", F(qvtRecRev), kFail, 0, "16"},
  });
}

// Too large a number is refused or replaced by the target's largest value, but one too small for
// the type becomes zero even with kFail. Extra decimals depend on the target: 1.23456 is rounded
// to the currency 1.2346 in both modes, while 12.345 into BCD(12,2) is a loss that kFail refuses
// and kFit stores as 12.34.
TEST(StringParseMappers, FloatsCurrencyAndBcd)
{
  Check({
      {u"1.5", F(qvtSingle), kFail, 0, "1.5"},
      {u" -2.5e1 ", F(qvtDouble), kFail, 0, "-25"},
      {u"1,5", F(qvtDouble), kFail, kRefused, ""},
      {u"x", F(qvtDouble), kFit, 0, "0"},
      {u"x", F(qvtDouble), kFail, kRefused, ""},
      {u"1e300", F(qvtSingle), kFit, 0, "3.40282347e+38"},
      {u"-1e300", F(qvtSingle), kFit, 0, "-3.40282347e+38"},
      {u"1e300", F(qvtSingle), kFail, kRefused, ""},
      {u"1e400", F(qvtDouble), kFit, 0, "1.7976931348623157e+308"},
      {u"1e400", F(qvtDouble), kFail, kRefused, ""},
      {u"1e-400", F(qvtDouble), kFail, 0, "0"},
      {u"-0.000000000000000000000000000000000000000000000001", F(qvtSingle), kFail, 0, "-0"},
      {u"0.0000000000000000000000000000000000000000000001e-2", F(qvtSingle), kFit, 0, "0"},
      {u"100000000000000000000000000000000000000000000000", F(qvtSingle), kFit, 0, "3.40282347e+38"},
      {u"0.01e41", F(qvtSingle), kFail, kRefused, ""},
      {u"0.01e38", F(qvtSingle), kFail, 0, "9.99999962e+35"},
      {u"1.23456", F(qvtCurrency), kFail, 0, "12346"},
      {u"1.23456", F(qvtCurrency), kFit, 0, "12346"},
      {u"1e30", F(qvtCurrency), kFail, kRefused, ""},
      {u"1e30", F(qvtCurrency), kFit, 0, "9223372036854775807"},
      {u"-1e30", F(qvtCurrency), kFit, 0, "-9223372036854775807"},
      {u"x", F(qvtCurrency), kFit, 0, "0"},
      {u"x", F(qvtCurrency), kFail, kRefused, ""},
      {u"12.345", F(qvtBCD, 12, 2), kFit, 0, "123400"},
      {u"12.345", F(qvtBCD, 12, 2), kFail, kRefused, ""},
      {u"-7.5", F(qvtBCD, 12, 2), kFail, 0, "-75000"},
      {u"", F(qvtBCD, 12, 2), kFail, 0, "0"},
      {u"abc", F(qvtBCD, 12, 2), kFit, 0, "0"},
      {u"abc", F(qvtBCD, 12, 2), kFail, kRefused, ""},
      {u"12345", F(qvtBCD, 4, 2), kFail, kRefused, ""},
  });
  // Extended holds what a double cannot.
  TConversion conversion(F(qvtNullString, 20), F(qvtExtended), dlaFail);
  const std::vector<uint8_t> stored = test::StoredText(conversion.SourceField(), u"1e400");
  ASSERT_EQ(conversion.FromBytes(stored.data()), 0);
  // The logarithm is taken in long double, because 1e400 itself would become infinity as a double;
  // its logarithm of 400 converts without trouble.
  EXPECT_NEAR(static_cast<double>(std::log10(conversion.As<long double>())), 400.0, 1e-9);
}

// Gives the day number that a date field stores, in which 1 January of the year 1 is day 1.
int32_t Day(int32_t aYear, int32_t aMonth, int32_t aDay)
{
  return platform::DateTimeToTimeStamp(platform::EncodeDate(aYear, aMonth, aDay)).Date;
}

TEST(StringParseMappers, DatesAndTimesInTheSourceLocale)
{
  const std::string christmas = std::to_string(Day(2026, 12, 24));
  // A date-time is the day number times 86400000 plus the milliseconds since midnight, here
  // 43200000 for noon. The cast has to come before the product, which passes 32 bits from day 25
  // on.
  const std::string christmasNoon = std::to_string(static_cast<int64_t>(Day(2026, 12, 24)) * 86400000 + 43200000);
  // A text that cannot be read gives the earliest value with kFit: day 1 for a date, midnight for
  // a time, and 86400000, day 1 at midnight, for a date-time. "12/24/2026" is such a text under
  // the German locale.
  Check({
      {u"24.12.2026", F(qvtDate), kFail, 0, christmas, std::nullopt, kGerman},
      {u"01.01.0001", F(qvtDate), kFail, 0, "1", std::nullopt, kGerman},
      {u"12/24/2026", F(qvtDate), kFail, kRefused, "", std::nullopt, kGerman},
      {u"12/24/2026", F(qvtDate), kFit, 0, "1", std::nullopt, kGerman},
      {u"12:30", F(qvtTime), kFail, 0, "45000000", std::nullopt, kGerman},
      {u"24:00", F(qvtTime), kFail, kRefused, "", std::nullopt, kGerman},
      {u"24:00", F(qvtTime), kFit, 0, "0", std::nullopt, kGerman},
      {u"24.12.2026 12:00", F(qvtDateTime), kFail, 0, christmasNoon, std::nullopt, kGerman},
      {u"01.01.0001", F(qvtDateTime), kFail, 0, "86400000", std::nullopt, kGerman},
      {u"Weihnachten", F(qvtDateTime), kFail, kRefused, "", std::nullopt, kGerman},
      {u"Weihnachten", F(qvtDateTime), kFit, 0, "86400000", std::nullopt, kGerman},
  });
}

TEST(StringParseMappers, GuidsByteArraysAndCharacters)
{
  // The mapper requires the braces, which substr(1, 36) takes off. The first three groups are
  // stored with their low byte first, so 01234567 shows as 67452301, while the remaining bytes
  // keep their written order.
  const std::u16string guid = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";
  // Byte arrays receive the string's stored units: "ab" fills two bytes from an 8-bit string and
  // four from a wide one, so a wide "abc" is too long for four bytes. A single character takes the
  // first of the text, and an empty text gives the zero character.
  Check({
      {guid, F(qvtGuid), kFail, 0, "67452301ab89efcd0123456789abcdef"},
      {guid.substr(1, 36), F(qvtGuid), kFail, kRefused, ""},
      {guid.substr(1, 36), F(qvtGuid), kFit, 0, "00000000000000000000000000000000"},
      {u"abcdef", F(qvtByteArray, 4), kFit, 0, "61626364", qvtNullString},
      {u"abcdef", F(qvtByteArray, 4), kFail, kRefused, "", qvtShortString},
      {u"ab", F(qvtByteArray, 6), kFail, 0, "6162a5a5a5a5", qvtNullString},
      {u"ab", F(qvtByteArray, 4), kFail, 0, "61006200", qvtWideString},
      {u"abc", F(qvtByteArray, 4), kFail, kRefused, "", qvtWideString},
      {u"xyz", F(qvtChar), kFail, 0, "x"},
      {u"", F(qvtChar), kFit, 0, std::string(1, '\0')},
      {u"ab", F(qvtWideChar), kFit, 0, "a"},
      {u"ab", F(qvtWideChar), kFail, kRefused, "", qvtWideString},
      {u"ab", F(qvtWideChar), kFail, 0, "a", qvtNullString},
      {u"", F(qvtWideChar), kFail, 0, std::string(1, '\0')},
  });
}

TEST(StringParseMappers, CharactersChangeCodePage)
{
  // Needed beside TCase because these entries set the source's length and code page and compare
  // decoded text instead of the stored form.
  struct TCharCase {
    TFieldDef Source;
    std::u16string Text;
    TFieldDef Target;
    std::u16string Expected;
  };
  const TCharCase cases[] = {
      {F(qvtNullString, 10, 0, 1251), u"\u0416a", F(qvtWideChar), u"\u0416"},
      {F(qvtNullString, 10, 0, 1252), u"\u00E9", F(qvtChar, 0, 0, 1251), u"?"},
      {F(qvtNullString, 10, 0, 1252), u"\u00E9", F(qvtChar, 0, 0, 1250), u"\u00E9"},
      {F(qvtWideString, 10), u"\u0416", F(qvtChar, 0, 0, 1251), u"\u0416"},
      {F(qvtShortString, 10, 0, 932), u"\u3042", F(qvtChar, 0, 0, 1252), u"?"},
  };
  for (const TCharCase& c : cases) {
    SCOPED_TRACE(test::Show(c.Text));
    // Both modes must agree here: neither a character replaced by "?" nor dropping the characters
    // after the first is refused. A double-byte character is converted as a whole and gives one
    // "?", not two.
    for (TqvDataLossAction action : {dlaBestFit, dlaFail}) {
      TConversion conversion(c.Source, c.Target, action);
      const std::vector<uint8_t> stored = test::StoredText(conversion.SourceField(), c.Text);
      ASSERT_EQ(conversion.FromBytes(stored.data()), 0);
      EXPECT_EQ(test::TargetText(conversion), c.Expected);
    }
  }
}

TEST(StringParseMappers, DeclinesTheOtherTargets)
{
  for (TqvFieldType target : {qvtInterval, qvtBlob, qvtBlobMemo, qvtFmtBCD})
    for (TqvFieldType source : {qvtShortString, qvtNullString, qvtWideString}) {
      // GetConverter receives this converter empty and must leave it so when it declines; a null
      // mapper alone would not show that.
      TqvFieldMapperConverter converter;
      TConversion conversion(F(source, 10), F(target, 10), dlaBestFit);
      // The conversion serves to supply the two field descriptors. The same entry point is asked
      // for all three string types.
      TqvFieldMapperPtr mapper = TqvShortStringMapper::GetConverter(
          conversion.SourceField(), nullptr, conversion.TargetField(), nullptr, nullptr, converter);
      EXPECT_TRUE(converter.IsEmpty());
      EXPECT_EQ(mapper, nullptr);
    }
}

TEST(StringParseMappers, LongTextsAreReadWhole)
{
  // The one digit that matters stands behind 99999 zeros, so a parser that stops after a fixed
  // number of characters would read 0 instead of 7.
  std::u16string digits(100000, u'0');
  digits.back() = u'7';
  TConversion toInt(F(qvtWideString, 100000), F(qvtInt32), dlaFail);
  std::vector<uint8_t> stored = test::StoredText(toInt.SourceField(), digits);
  ASSERT_EQ(toInt.FromBytes(stored.data()), 0);
  EXPECT_EQ(toInt.As<int32_t>(), 7);
  TConversion toDouble(F(qvtNullString, 100000), F(qvtDouble), dlaFail);
  // The leading 1 turns the same zeros into a number of 100001 digits, far above the largest
  // double. Reading just its beginning could yield a number that fits, so the refusal shows that
  // the whole text counts.
  stored = test::StoredText(toDouble.SourceField(), u"1" + digits);
  EXPECT_EQ(toDouble.FromBytes(stored.data()), kRefused);
}

}  // namespace
}  // namespace qvsdFieldMapperStringParse_test
}  // namespace quill
