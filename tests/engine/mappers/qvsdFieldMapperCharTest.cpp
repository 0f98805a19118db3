/*
 * Holds tables of conversions out of single-character and byte array fields, with the result code
 * and target value expected of each. Check builds one TConversion per entry, feeds it the stored
 * form of the entry's value and compares the outcome. Most tables set the checking mode kFail
 * beside the best-fit mode kFit, since the two differ in whether a loss is refused, cut or
 * replaced.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mappers/qvsdFieldMapperByteArray.h"
#include "engine/mappers/qvsdFieldMapperChar.h"
#include "tests/engine/mappers/StringTestSupport.h"

namespace quill {
namespace qvsdFieldMapperChar_test {
namespace {

using test::TConversion;
using test::TFieldDef;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;
// Marks an entry for which no mapper may be built. Check handles it before running a conversion,
// so it is not compared with a converter's result.
constexpr TqvErrorCode kNoConverter = -1;

// The fields share one name and locale 0; a code page of 0 leaves the choice to FieldCodePage,
// which falls back to the system's.
TFieldDef F(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0, uint16_t aCodePage = 0)
{
  return {u"F", aType, aUnits, aDecimals, 0, aCodePage};
}

// A value of the source (its text, or with Raw its stored bytes) converted
// into the target: the result and, for 0, the target's value as
// TConversion::Show gives it (8-bit text as its bytes) or with Text the
// target's text decoded.
struct TCase {
  TFieldDef Source;
  std::u16string Value;
  TFieldDef Target;
  TqvDataLossAction Action;
  TqvErrorCode Code;
  std::string Shown;
  bool Text = false;
  // An empty Raw means that Value is encoded instead, so a zero character has to be given here as
  // {0}, or {0, 0} for a wide one.
  std::vector<uint8_t> Raw = {};
};

// Runs each entry through its own TConversion, so no state passes from one entry to the next. A
// missing converter where one is expected ends the whole table, because ASSERT_TRUE returns from
// this function; the EXPECT checks let the later entries run.
void Check(const std::vector<TCase>& aCases)
{
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << test::Show(qvFieldTypeToIdentifier(c.Source.Type)) << " '"
                                    << test::Show(c.Value) << "' into "
                                    << test::Show(qvFieldTypeToIdentifier(c.Target.Type)) << "(" << c.Target.Units
                                    << ") " << test::Show(qvDataLossActionToName(c.Action)));
    TConversion conversion(c.Source, c.Target, c.Action);
    if (c.Code == kNoConverter) {
      EXPECT_FALSE(conversion.HasConverter());
      EXPECT_EQ(conversion.Instance(), nullptr);
      // Without a converter there is nothing to run, so the rest of the entry's checks are
      // skipped.
      continue;
    }
    ASSERT_TRUE(conversion.HasConverter());
    std::vector<uint8_t> stored = c.Raw.empty() ? test::StoredText(conversion.SourceField(), c.Value) : c.Raw;
    // Padding the value to at least 64 bytes with 0xEE makes a read past its end show up as wrong
    // data instead of passing as zeros. Longer values keep their size, since the resize never
    // shrinks them.
    stored.resize(std::max<size_t>(stored.size(), 64), 0xEE);
    EXPECT_EQ(conversion.FromBytes(stored.data()), c.Code);
    // A refused conversion may either leave the target as it was or leave an empty text in it;
    // both are accepted here.
    if (c.Code != 0)
      EXPECT_TRUE(conversion.Untouched() || test::TargetText(conversion).empty());
    else if (c.Text)
      EXPECT_EQ(test::Show(test::TargetText(conversion)), c.Shown);
    else
      EXPECT_EQ(conversion.Show(), c.Shown);
  }
}

constexpr auto kFit = dlaBestFit;
constexpr auto kFail = dlaFail;

TEST(CharMappers, NumbersAndBooleans)
{
  // Currency and BCD targets show their stored integer, the value times 10000, so "7" appears as
  // 70000. A true boolean appears as 255.
  std::vector<TCase> cases;
  for (TqvFieldType source : {qvtChar, qvtWideChar}) {
    const TFieldDef s = F(source);
    // These entries hold for both character types. A letter into an integer gives 0 with kFit and
    // is refused with kFail, while the digits "0" and "1" are the booleans that pass checking.
    const std::vector<TCase> common = {
        {s, u"7", F(qvtInt32), kFit, 0, "7"},
        {s, u"7", F(qvtInt32), kFail, 0, "7"},
        {s, u"7", F(qvtDouble), kFail, 0, "7"},
        {s, u"7", F(qvtCurrency), kFail, 0, "70000"},
        {s, u"7", F(qvtBCD, 10, 2), kFail, 0, "70000"},
        {s, u"A", F(qvtInt16), kFit, 0, "0"},
        {s, u"A", F(qvtInt16), kFail, kRefused, ""},
        {s, u"-", F(qvtExtended), kFail, kRefused, ""},
        {s, u"0", F(qvtBoolean), kFail, 0, "0"},
        {s, u"1", F(qvtBoolean), kFail, 0, "255"},
        {s, u"2", F(qvtBoolean), kFail, kRefused, ""},
        {s, u"x", F(qvtGuid), kFit, kNoConverter, ""},
        {s, u"x", F(qvtDate), kFit, kNoConverter, ""},
        {s, u"x", F(qvtBlobMemo), kFit, kNoConverter, ""},
    };
    cases.insert(cases.end(), common.begin(), common.end());
  }
  // The two character types part ways on booleans: with kFit "Y" gives 255 from qvtChar but 0 from
  // qvtWideChar. A wide character needs two bytes of a byte array, so a one-byte array gets no
  // converter; bytes beyond the character show as a5.
  const std::vector<TCase> own = {
      {F(qvtChar), u"Y", F(qvtBoolean), kFit, 0, "255"},
      {F(qvtChar), u"Y", F(qvtBoolean), kFail, 0, "255"},
      {F(qvtChar), u"y", F(qvtBoolean), kFit, 0, "255"},
      {F(qvtChar), u"y", F(qvtBoolean), kFail, kRefused, ""},
      {F(qvtChar), u"N", F(qvtBoolean), kFit, 0, "0"},
      {F(qvtWideChar), u"2", F(qvtBoolean), kFit, 0, "255"},
      {F(qvtWideChar), u"Y", F(qvtBoolean), kFit, 0, "0"},
      {F(qvtWideChar), u"Y", F(qvtBoolean), kFail, kRefused, ""},
      {F(qvtChar), u"a", F(qvtByteArray, 3), kFail, 0, "61a5a5"},
      {F(qvtWideChar), u"a", F(qvtByteArray, 4), kFail, 0, "6100a5a5"},
      {F(qvtWideChar), u"a", F(qvtByteArray, 1), kFail, kNoConverter, ""},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  Check(cases);
}

TEST(CharMappers, CharactersAndStrings)
{
  // A character that the target's code page lacks becomes "?" even with kFail; what is refused is
  // one whose bytes do not fit. U+3042 takes two bytes in code page 932, so a ShortString of
  // length 1 refuses it with kFail and stays empty with kFit, while length 2 holds it.
  Check({
      {F(qvtChar, 0, 0, 1252), u"\u00E9", F(qvtChar, 0, 0, 1251), kFail, 0, "?", true},
      {F(qvtChar, 0, 0, 1252), u"\u00E9", F(qvtChar, 0, 0, 1250), kFit, 0, "\u00E9", true},
      {F(qvtChar), u"\u00E9", F(qvtChar, 0, 0, 1251), kFail, 0, "\u00E9", false},
      {F(qvtChar, 0, 0, 1251), u"\u0416", F(qvtWideChar), kFail, 0, "\u0416"},
      {F(qvtChar), u"\u00E4", F(qvtWideChar), kFail, 0, "\u00E4"},
      {F(qvtChar, 0, 0, 1251), u"\u0416", F(qvtWideString, 3), kFail, 0, "\u0416"},
      {F(qvtChar, 0, 0, 1252), u"\u00E9", F(qvtShortString, 3, 0, 1250), kFail, 0, "\u00E9", true},
      {F(qvtChar, 0, 0, 1252), u"\u00E9", F(qvtNullString, 3, 0, 932), kFail, 0, "?", true},
      {F(qvtWideChar), u"\u3042", F(qvtShortString, 1, 0, 932), kFail, kRefused, ""},
      {F(qvtWideChar), u"\u3042", F(qvtShortString, 1, 0, 932), kFit, 0, ""},
      {F(qvtWideChar), u"\u3042", F(qvtShortString, 2, 0, 932), kFail, 0, "\u3042", true},
      {F(qvtWideChar), u"\u3042", F(qvtChar, 0, 0, 932), kFail, kRefused, ""},
      {F(qvtWideChar), u"\u3042", F(qvtChar, 0, 0, 932), kFit, 0, std::string(1, '\0')},
      {F(qvtWideChar), u"\u0416", F(qvtChar, 0, 0, 1252), kFail, 0, "?"},
      {F(qvtWideChar), u"\u0416", F(qvtNullString, 4, 0, 1251), kFail, 0, "\u0416", true},
      {F(qvtWideChar), u"\u0416", F(qvtWideString, 1), kFail, 0, "\u0416"},
      {F(qvtWideChar), u"\u0416", F(qvtWideChar), kFail, 0, "\u0416"},
      // The zero character.
      {F(qvtChar), u"", F(qvtShortString, 3), kFail, 0, std::string(1, '\0'), false, {0}},
      {F(qvtChar, 0, 0, 1252), u"", F(qvtShortString, 3, 0, 1251), kFail, 0, "", false, {0}},
      {F(qvtChar), u"", F(qvtNullString, 3), kFail, 0, "", false, {0}},
      {F(qvtChar, 0, 0, 1252), u"", F(qvtNullString, 3, 0, 1251), kFail, 0, "", false, {0}},
      {F(qvtWideChar), u"", F(qvtWideString, 3), kFail, 0, "", false, {0, 0}},
  });
}

// Where bytes are copied or widened without a change of code page, the declared lengths decide
// whether a converter exists. The text "ab" in a four-byte array gets none for a wide string of
// three characters with kFail, although the value itself would fit.
TEST(ByteArrayMapper, CopiesAndDeclines)
{
  const std::u16string ten = u"0123456789";
  // With a change of code page the length is tested on each value instead: four Cyrillic letters
  // into a string of 2 have a converter, which then refuses them. A cut falls between whole
  // characters, so two double-byte characters into three bytes keep just the first. A ShortString
  // keeps the zero bytes of the source, while the other string types end at the first zero.
  Check({
      {F(qvtByteArray, 10), ten, F(qvtByteArray, 6), kFit, 0, "303132333435"},
      {F(qvtByteArray, 10), ten, F(qvtByteArray, 6), kFail, kNoConverter, ""},
      {F(qvtByteArray, 10), ten, F(qvtByteArray, 6), dlaNull, kNoConverter, ""},
      {F(qvtByteArray, 4), u"0123", F(qvtByteArray, 6), kFail, 0, "30313233a5a5"},
      {F(qvtByteArray, 8), u"01234567", F(qvtGuid), kFit, 0, "3031323334353637a5a5a5a5a5a5a5a5"},
      {F(qvtByteArray, 8), u"01234567", F(qvtGuid), kFail, kNoConverter, ""},
      {F(qvtByteArray, 20), u"0123456789abcdefXXXX", F(qvtGuid), kFail, 0, "30313233343536373839616263646566"},
      // As text, zero bytes included.
      {F(qvtByteArray, 6), u"abc", F(qvtNullString, 10), kFail, 0, "abc"},
      {F(qvtByteArray, 6), u"abc", F(qvtShortString, 10), kFail, 0, std::string("abc\0\0\0", 6)},
      {F(qvtByteArray, 6), u"abcdef", F(qvtNullString, 5), kFit, 0, "abcde"},
      {F(qvtByteArray, 6), u"abcdef", F(qvtNullString, 5), kFail, kNoConverter, ""},
      {F(qvtByteArray, 6), u"abcdef", F(qvtNullString, 6), kFail, 0, "abcdef"},
      {F(qvtByteArray, 4), u"ab", F(qvtWideString, 4), kFail, 0, "ab"},
      {F(qvtByteArray, 4), u"ab", F(qvtWideString, 3), kFail, kNoConverter, ""},
      {F(qvtByteArray, 6), u"abcdef", F(qvtWideString, 3), kFit, 0, "abc"},
      {F(qvtByteArray, 6), u"ab", F(qvtWideString, 1), kFit, 0, "a"},
      {F(qvtByteArray, 4), u"", F(qvtWideString, 4), kFail, 0, "", false, {0, 'a', 'b', 'c'}},
      // Through UTF-16.
      {F(qvtByteArray, 4, 0, 1251), u"\u0416\u0416", F(qvtNullString, 4, 0, 1252), kFail, 0, "??"},
      {F(qvtByteArray, 4, 0, 1251), u"\u0416\u0416\u0416\u0416", F(qvtNullString, 2, 0, 1252), kFail, kRefused, ""},
      {F(qvtByteArray, 4, 0, 1251), u"\u0416\u0416\u0416\u0416", F(qvtShortString, 2, 0, 1252), kFit, 0, "??"},
      {F(qvtByteArray, 4, 0, 1251), u"\u0416\u0416", F(qvtWideString, 4), kFail, 0, "\u0416\u0416"},
      {F(qvtByteArray, 4, 0, 932), u"\u3042\u3044", F(qvtNullString, 3, 0, 932), kFit, 0, "\u3042", true},
      {F(qvtByteArray, 4, 0, 1252), u"", F(qvtNullString, 3, 0, 1251), kFail, 0, "", false, {0, 'a', 'b', 'c'}},
  });
}

}  // namespace
}  // namespace qvsdFieldMapperChar_test
}  // namespace quill
