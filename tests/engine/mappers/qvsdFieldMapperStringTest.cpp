/*
 * Runs chosen values through the converters between short, null-terminated and wide string fields
 * and compares the result code and the stored text. Tables of rows go to one checking routine,
 * which builds a conversion per row, lays the value out for its source field, converts it and
 * looks at the target. They lead from plain length limits to trimming, code pages, characters of
 * several units and very long values. The other tests drive a conversion by hand to feed it raw
 * bytes, give it an unknown code page or compare its instances.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/mappers/qvsdFieldMapperString.h"
#include "tests/engine/mappers/StringTestSupport.h"

namespace quill {
namespace qvsdFieldMapperString_test {
namespace {

using test::TConversion;
using test::TFieldDef;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;

// Builds a field definition with locale 0. Passing the unit count again as aDecimals makes the
// field padded, which the trim rule depends on; 0 leaves it unpadded.
TFieldDef F(TqvFieldType aType, int32_t aUnits, int32_t aDecimals = 0, uint16_t aCodePage = 0)
{
  return {u"F", aType, aUnits, aDecimals, 0, aCodePage};
}

// A value converted between two string fields; Expected is the target's
// text for result 0; for 10002 the target is untouched (a copy) or empty
// (a conversion), as Empty says.
struct TCase {
  const char* Name;
  TFieldDef Source;
  std::u16string Value;
  TFieldDef Target;
  // Without a value the conversion gets no descriptor and is expected to check, as dlaFail does.
  std::optional<TqvDataLossAction> Action;
  TqvErrorCode Code;
  // Compared only when Code is 0.
  std::u16string Expected;
  bool EmptyOnRefusal = false;
};

// Runs each row on fresh fields. A failed ASSERT returns from this function alone, so a pair
// without a converter ends its table but not the test that called it.
void Check(const std::vector<TCase>& aCases)
{
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.Name);
    TConversion conversion(c.Source, c.Target, c.Action);
    ASSERT_TRUE(conversion.HasConverter());
    // The conversion has to exist first, as the value is laid out for the source field it holds.
    const std::vector<uint8_t> source = test::StoredText(conversion.SourceField(), c.Value);
    EXPECT_EQ(conversion.FromBytes(source.data()), c.Code);
    if (c.Code == 0)
      EXPECT_EQ(test::Show(test::TargetText(conversion)), test::Show(c.Expected));
    else if (c.EmptyOnRefusal)
      EXPECT_EQ(test::TargetText(conversion), u"");
    else
      EXPECT_TRUE(conversion.Untouched());
  }
}

const auto kFit = dlaBestFit;
const auto kFail = dlaFail;
// Shows that this action checks like dlaFail and does not shorten.
const auto kNull = dlaNull;

// The value decides and not the declared sizes: "ab" passes from a field of 10 into one of 5, and
// three characters fill a target of 3 exactly under either action. Only a value longer than the
// target is shortened or refused.
TEST(StringMappers, ShortenOrRefuseByLengthWithoutConversion)
{
  Check({
      {"best fit shortens", F(qvtShortString, 5), u"abcde", F(qvtShortString, 3), kFit, 0, u"abc"},
      {"fail refuses", F(qvtShortString, 5), u"abcde", F(qvtShortString, 3), kFail, kRefused, u""},
      {"null refuses", F(qvtShortString, 5), u"abcde", F(qvtShortString, 3), kNull, kRefused, u""},
      {"no descriptor checks", F(qvtShortString, 5), u"abcde", F(qvtShortString, 3), std::nullopt, kRefused, u""},
      {"exact fit, best fit", F(qvtShortString, 5), u"abc", F(qvtShortString, 3), kFit, 0, u"abc"},
      {"exact fit, check", F(qvtShortString, 5), u"abc", F(qvtShortString, 3), kFail, 0, u"abc"},
      {"shorter target, short value", F(qvtNullString, 10), u"ab", F(qvtNullString, 5), kFail, 0, u"ab"},
      {"short to null", F(qvtShortString, 10), u"abcdefgh", F(qvtNullString, 4), kFit, 0, u"abcd"},
      {"null to short refused", F(qvtNullString, 10), u"abcdefgh", F(qvtShortString, 4), kFail, kRefused, u""},
      {"null to short", F(qvtNullString, 10), u"abcdefgh", F(qvtShortString, 20), kFail, 0, u"abcdefgh"},
      {"wide shortened", F(qvtWideString, 5), u"abc", F(qvtWideString, 2), kFit, 0, u"ab"},
      {"wide refused", F(qvtWideString, 5), u"abc", F(qvtWideString, 2), kFail, kRefused, u""},
      {"wide copied", F(qvtWideString, 5), u"abc", F(qvtWideString, 9), kFail, 0, u"abc"},
      {"empty, best fit", F(qvtShortString, 5), u"", F(qvtShortString, 3), kFit, 0, u""},
      {"empty, check", F(qvtNullString, 5), u"", F(qvtWideString, 3), kFail, 0, u""},
      {"empty, wide to ansi", F(qvtWideString, 5), u"", F(qvtNullString, 3, 0, 1252), kFail, 0, u""},
      {"no locale copies bytes", F(qvtNullString, 8), u"Gr\u00FC\u00DFe", F(qvtShortString, 8), kFail, 0,
       u"Gr\u00FC\u00DFe"},
  });
}

// The two actions order their steps differently. Best fit cuts "abc  x" to the 4 units "abc " and
// then trims it to "abc". The check trims "abcd   " to 4 units first and accepts it, while "abcde
// " still has 5 and is refused. Padding on both sides, or on neither, keeps the blanks.
TEST(StringMappers, TrimRuleDropsBlanksOnlyFromUnpaddedIntoPadded)
{
  Check({
      {"unpadded into padded", F(qvtNullString, 10), u"abc  ", F(qvtNullString, 10, 10), kFail, 0, u"abc"},
      {"padded into padded", F(qvtNullString, 10, 10), u"abc  ", F(qvtNullString, 10, 10), kFail, 0, u"abc  "},
      {"unpadded into unpadded", F(qvtNullString, 10), u"abc  ", F(qvtNullString, 10), kFail, 0, u"abc  "},
      {"best fit shortens then trims", F(qvtShortString, 10), u"abc  x", F(qvtShortString, 4, 4), kFit, 0, u"abc"},
      {"check trims then measures", F(qvtShortString, 10), u"abcd   ", F(qvtShortString, 4, 4), kFail, 0, u"abcd"},
      {"check refuses what is still long", F(qvtShortString, 10), u"abcde  ", F(qvtShortString, 4, 4), kFail,
       kRefused, u""},
      {"wide into padded wide", F(qvtWideString, 10), u"ab  ", F(qvtWideString, 10, 10), kFail, 0, u"ab"},
      {"wide shortened then trimmed", F(qvtWideString, 10), u"ab  cd", F(qvtWideString, 4, 4), kFit, 0, u"ab"},
      {"ansi into padded wide", F(qvtNullString, 10), u"ab   ", F(qvtWideString, 3, 3), kFail, 0, u"ab"},
      {"ansi into padded wide, best fit", F(qvtNullString, 10), u"a   bc", F(qvtWideString, 3, 3), kFit, 0, u"a"},
      {"wide into padded ansi", F(qvtWideString, 10), u"ab   ", F(qvtNullString, 3, 3, 1252), kFail, 0, u"ab"},
      {"converting into padded", F(qvtNullString, 10, 0, 1252), u"\u00E9t\u00E9  ", F(qvtNullString, 10, 10, 1250),
       kFail, 0, u"\u00E9t\u00E9"},
  });
}

// A character the target page lacks becomes a question mark and is no reason to refuse, even under
// dlaFail: three Cyrillic letters into 1252 give three question marks and result 0. What refuses
// is the encoded length. The euro sign survives from 1252 to 1251 although the two pages give it
// different bytes, which a plain copy would get wrong.
TEST(StringMappers, CodePagesReencodeAndReplaceMissingCharacters)
{
  Check({
      {"1252 to 1251", F(qvtNullString, 10, 0, 1252), u"caf\u00E9 \u20AC", F(qvtNullString, 10, 0, 1251), kFail, 0,
       u"caf? \u20AC"},
      {"1252 to 1250 keeps what it has", F(qvtShortString, 10, 0, 1252), u"\u00E9\u00F1\u00E4",
       F(qvtShortString, 10, 0, 1250), kFit, 0, u"\u00E9?\u00E4"},
      {"1251 to 1252", F(qvtNullString, 10, 0, 1251), u"\u041F\u0440\u0438", F(qvtNullString, 10, 0, 1252), kFail,
       0, u"???"},
      {"1251 into wide", F(qvtNullString, 10, 0, 1251), u"\u041F\u0440\u0438\u0432\u0435\u0442",
       F(qvtWideString, 10), kFail, 0, u"\u041F\u0440\u0438\u0432\u0435\u0442"},
      {"wide into 1250", F(qvtWideString, 10), u"\u0141\u00F3d\u017A", F(qvtNullString, 10, 0, 1250), kFail, 0,
       u"\u0141\u00F3d\u017A"},
      {"wide into 1252", F(qvtWideString, 10), u"\u0141\u00F3d\u017A", F(qvtNullString, 10, 0, 1252), kFail, 0,
       u"?\u00F3d?"},
      {"wide into 1252 shortened", F(qvtWideString, 10), u"Gr\u00FC\u00DFe", F(qvtNullString, 3, 0, 1252), kFit, 0,
       u"Gr\u00FC"},
      {"wide into 1252 refused, empty", F(qvtWideString, 10), u"Gr\u00FC\u00DFe", F(qvtNullString, 3, 0, 1252),
       kFail, kRefused, u"", true},
      {"converting check refused, empty", F(qvtNullString, 10, 0, 1252), u"abcdef", F(qvtShortString, 3, 0, 1251),
       kFail, kRefused, u"", true},
      {"code page 0 is the system's", F(qvtWideString, 10), u"\u00E9", F(qvtShortString, 5), kFail, 0, u"\u00E9"},
      {"ansi of code page 0 into wide", F(qvtShortString, 5), u"\u00E9\u20AC", F(qvtWideString, 5), kFail, 0,
       u"\u00E9\u20AC"},
  });
}

// The value takes 1 + 2 + 2 + 2 = 7 bytes. A target of 4 stores 3 of them, as the next character
// would end at byte 5, and one byte stays free; a target of 6 stores 5. The accented letters
// missing from 932 become question marks of one byte, so two of them fill a target of 2.
TEST(StringMappers, DoubleByteTargetIsShortenedAtAWholeCharacter)
{
  // "a" and three characters of two bytes each in code page 932.
  const std::u16string text = u"a\u3042\u3044\u3046";
  Check({
      {"same page, best fit", F(qvtNullString, 10, 0, 932), text, F(qvtNullString, 4, 0, 932), kFit, 0,
       u"a\u3042"},
      {"same page, check", F(qvtNullString, 10, 0, 932), text, F(qvtNullString, 4, 0, 932), kFail, kRefused, u"",
       true},
      {"same page, fits", F(qvtNullString, 10, 0, 932), text, F(qvtNullString, 7, 0, 932), kFail, 0, text},
      {"wide into 932", F(qvtWideString, 10), text, F(qvtShortString, 6, 0, 932), kFit, 0, u"a\u3042\u3044"},
      {"1252 into 932 shortened", F(qvtNullString, 10, 0, 1252), u"\u00E9\u00E9\u00E9", F(qvtNullString, 2, 0, 932),
       kFit, 0, u"??"},
  });
}

// The emoji is two UTF-16 units or four UTF-8 bytes. After the leading letter it ends at unit 3 or
// byte 5, so limits of 2 and 4 must drop it entirely instead of storing a part.
TEST(StringMappers, SurrogatePairsStayWhole)
{
  const std::u16string text = u"a\U0001F600b";
  Check({
      {"wide cut before the pair", F(qvtWideString, 5), text, F(qvtWideString, 2), kFit, 0, u"a"},
      {"wide keeps the pair", F(qvtWideString, 5), text, F(qvtWideString, 3), kFit, 0, u"a\U0001F600"},
      {"utf-8 cut before the pair", F(qvtWideString, 5), text, F(qvtNullString, 4, 0, 65001), kFit, 0, u"a"},
      {"utf-8 keeps the pair", F(qvtWideString, 5), text, F(qvtNullString, 5, 0, 65001), kFit, 0, u"a\U0001F600"},
  });
}

// Each source holds more bytes than its field declares. An X in the result would show that the
// unit count did not bound the read; the first row tries this with a length byte of 200 in a field
// of 3.
TEST(StringMappers, SourcesAreNeverReadPastTheirField)
{
  struct TRaw {
    const char* Name;
    TFieldDef Source;
    // The raw bytes as the field holds them: a length byte first for a short string, the low byte
    // first for wide units.
    std::vector<uint8_t> Storage;
    TFieldDef Target;
    std::u16string Expected;
  };
  const TRaw cases[] = {
      {"length byte above the units", F(qvtShortString, 3), {200, 'a', 'b', 'c', 'X', 'X'}, F(qvtShortString, 50),
       u"abc"},
      {"no terminator", F(qvtNullString, 3), {'a', 'b', 'c', 'X', 'X', 0}, F(qvtNullString, 50), u"abc"},
      {"no wide terminator", F(qvtWideString, 2), {'a', 0, 'b', 0, 'X', 0, 'X', 0, 0, 0}, F(qvtWideString, 50),
       u"ab"},
      {"no terminator into wide", F(qvtNullString, 2), {'a', 'b', 'X', 0}, F(qvtWideString, 50), u"ab"},
  };
  for (const TRaw& c : cases) {
    SCOPED_TRACE(c.Name);
    // With checking and a target of 50 units, a value read too far shows up whole; a tight
    // best-fit target would cut the surplus away and hide it.
    TConversion conversion(c.Source, c.Target, dlaFail);
    ASSERT_TRUE(conversion.HasConverter());
    EXPECT_EQ(conversion.FromBytes(c.Storage.data()), 0);
    EXPECT_EQ(test::TargetText(conversion), c.Expected);
  }
}

TEST(StringMappers, LongValuesPassWhole)
{
  std::u16string text;
  // Each seventh character, starting with the first, is an a-umlaut. It lies outside ASCII but
  // takes one byte in both 1252 and 1250, so character and byte counts agree and the same expected
  // heads serve wide and byte targets.
  for (int i = 0; i < 100000; ++i)
    text += static_cast<char16_t>(i % 7 == 0 ? u'\u00E4' : u'a' + i % 26);
  // 300 is above the 255 a short string can hold, so the short targets below compare with their
  // own head.
  const std::u16string head = text.substr(0, 300);
  Check({
      {"wide to wide", F(qvtWideString, 100000), text, F(qvtWideString, 100000), kFail, 0, text},
      {"wide to wide cut", F(qvtWideString, 100000), text, F(qvtWideString, 300), kFit, 0, head},
      {"wide to 1252", F(qvtWideString, 100000), text, F(qvtNullString, 100000, 0, 1252), kFail, 0, text},
      {"wide to 1252 cut", F(qvtWideString, 100000), text, F(qvtShortString, 255, 0, 1252), kFit, 0,
       text.substr(0, 255)},
      {"1252 to 1250", F(qvtNullString, 100000, 0, 1252), text, F(qvtNullString, 100000, 0, 1250), kFail, 0, text},
      {"1252 to 1250 cut", F(qvtNullString, 100000, 0, 1252), text, F(qvtNullString, 300, 0, 1250), kFit, 0, head},
      {"1252 copied", F(qvtNullString, 100000, 0, 1252), text, F(qvtNullString, 100000, 0, 1252), kFail, 0, text},
      {"1252 to short", F(qvtNullString, 100000, 0, 1252), text, F(qvtShortString, 255, 0, 1250), kFit, 0,
       text.substr(0, 255)},
      {"1252 to wide", F(qvtNullString, 100000, 0, 1252), text, F(qvtWideString, 100000), kFail, 0, text},
      {"1252 to wide cut", F(qvtNullString, 100000, 0, 1252), text, F(qvtWideString, 300), kFit, 0, head},
      {"short to null", F(qvtShortString, 255, 0, 1252), text.substr(0, 255), F(qvtNullString, 100000, 0, 1250),
       kFail, 0, text.substr(0, 255)},
  });
}

// Page 1234 does not keep a converter from being found; the error comes when bytes are converted.
// Its message must name the mapper class, the routine and the system call.
TEST(StringMappers, UnknownCodePageRaisesTheOSErrorWithTheActionText)
{
  TConversion conversion(F(qvtNullString, 10, 0, 1234), F(qvtNullString, 10, 0, 1252), dlaBestFit);
  ASSERT_TRUE(conversion.HasConverter());
  const std::vector<uint8_t> source = test::StoredBytes(conversion.SourceField(), "abc");
  try {
    conversion.FromBytes(source.data());
    // Reached when the conversion throws nothing, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const EqvBaseException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "TqvNullStringToNullStringMapper.ToNullStringConvert/MultiByteToWideChar"),
              std::string::npos)
        << e.what();
  }
}

TEST(StringMappers, EachCallMakesItsOwnInstance)
{
  TConversion a(F(qvtShortString, 5), F(qvtShortString, 3), dlaBestFit);
  TConversion b(F(qvtShortString, 5), F(qvtShortString, 3), dlaBestFit);
  ASSERT_NE(a.Instance(), nullptr);
  // Both conversions are alive here, so different addresses prove two instances; after a release
  // the same address could be handed out again.
  EXPECT_NE(a.Instance(), b.Instance());
  EXPECT_EQ(a.Instance()->ClassName(), u"TqvShortStringToShortStringMapper");
}

}  // namespace
}  // namespace qvsdFieldMapperString_test
}  // namespace quill
