// Random texts through random pairs of string fields: best fit always
// stores a prefix of the value that ends on a whole character and is as
// long as the target allows; check stores the whole value or refuses it,
// leaving a copy's target untouched and a conversion's target empty.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePages.h"
#include "tests/engine/mappers/StringTestSupport.h"

namespace quill {
namespace qvsdFieldMapperStringProperty_test {
namespace {

using test::TConversion;
using test::TFieldDef;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;

// The pieces mix blanks, ASCII, accented Latin, Cyrillic, Japanese, the euro sign and two
// surrogate pairs, so a text can hold characters that a single-byte page lacks, and one character
// takes from one to four bytes in UTF-8.
const std::vector<std::u16string> kPieces = {
    u"a",      u"Z",      u"7",      u" ",      u"  ",     u"\u00E9", u"\u00DF", u"\u00F1", u"\u0416", u"\u0438",
    u"\u0142", u"\u017A", u"\u3042", u"\u6F22", u"\u20AC", u"\U0001F600", u"\U00020BB7"};

// Joins 0 to 23 pieces. About one text in three also gets three trailing blanks, which gives the
// trimming paths something to remove more often.
std::u16string RandomText(std::mt19937& aRandom)
{
  std::u16string text;
  const int pieces = static_cast<int>(aRandom() % 24);
  for (int i = 0; i < pieces; ++i)
    text += kPieces[aRandom() % kPieces.size()];
  if (aRandom() % 3 == 0)
    text += u"   ";
  return text;
}

// Page 0 is replaced by the system's ANSI page, so that the decoding below works with a real page
// number; other numbers pass through.
uint32_t Resolved(uint16_t aCodePage)
{
  return aCodePage != 0 ? aCodePage : platform::GetACP();
}

std::u16string Decode(uint32_t aCodePage, std::string_view aBytes)
{
  std::u16string text;
  platform::MultiByteToWide(Resolved(static_cast<uint16_t>(aCodePage)), aBytes, text);
  return text;
}

std::u16string TrimRight(std::u16string aText)
{
  while (!aText.empty() && aText.back() == u' ')
    aText.pop_back();
  return aText;
}

bool HighSurrogate(char16_t c)
{
  return c >= 0xD800 && c <= 0xDBFF;
}

// The characters of aText (a surrogate pair is one).
std::vector<std::u16string> Characters(std::u16string_view aText)
{
  std::vector<std::u16string> characters;
  for (size_t i = 0; i < aText.size();) {
    // A high surrogate takes the next unit with it, but one at the very end counts alone, so the
    // step never passes the end of the text.
    const size_t n = HighSurrogate(aText[i]) && i + 1 < aText.size() ? 2 : 1;
    characters.emplace_back(aText.substr(i, n));
    i += n;
  }
  return characters;
}

TEST(StringMapperProperty, BestFitStoresAWholeCharacterPrefixAndCheckAllOrNothing)
{
  // The fixed seed repeats the same rounds on each run, so a failure can be found again by its
  // round number. Taking % of the generator gives the same draws with any library, since the
  // standard fixes its sequence but not that of the distributions. Adding or moving a draw changes
  // the rounds after it.
  std::mt19937 random(20261212);
  const std::vector<TqvFieldType> types = {qvtShortString, qvtNullString, qvtWideString};
  // Code page 0 (the system's 1252) only meets single-byte pages: between
  // it and another page the bytes are copied as they are.
  const std::vector<std::vector<uint16_t>> families = {{0, 1252, 1251, 1250}, {1252, 1251, 1250, 932, 65001}};
  for (int round = 0; round < 4000; ++round) {
    const std::vector<uint16_t>& pages = families[random() % families.size()];
    const TqvFieldType sourceType = types[random() % 3], targetType = types[random() % 3];
    const uint16_t sourcePage = sourceType == qvtWideString ? 0 : pages[random() % pages.size()];
    const uint16_t targetPage = targetType == qvtWideString ? 0 : pages[random() % pages.size()];
    const std::u16string text = RandomText(random);
    const bool sourceWide = sourceType == qvtWideString, targetWide = targetType == qvtWideString;

    // The source's value as its field holds it.
    const std::string sourceBytes = sourceWide ? std::string() : test::Encode(sourcePage, text);
    // The expectation starts from the decoded bytes and not from text: what the source page cannot
    // hold is already lost when the field is filled, and no mapper could bring it back.
    const std::u16string value = sourceWide ? text : Decode(sourcePage, sourceBytes);
    // The source has 1 to 4 units more than the value needs, so the source field itself cuts
    // nothing and an empty value still gets a field of at least one unit.
    const int32_t sourceUnits =
        static_cast<int32_t>(sourceWide ? text.size() : sourceBytes.size()) + static_cast<int32_t>(random() % 4) + 1;
    // The length byte of a short string counts to 255 at most, so such rounds are skipped.
    if (sourceType == qvtShortString && sourceUnits > 255)
      continue;
    const int32_t targetUnits = static_cast<int32_t>(random() % 40) + 1;
    const bool sourcePadded = random() % 2 == 0, targetPadded = random() % 2 == 0;
    // Trailing blanks are dropped only on the way from an unpadded field into a padded one. A
    // field is made padded below by passing its unit count again as its decimals.
    const bool trim = !sourcePadded && targetPadded;
    const TqvDataLossAction action = random() % 2 == 0 ? dlaBestFit : dlaFail;

    TConversion conversion({u"S", sourceType, sourceUnits, sourcePadded ? sourceUnits : 0, 0, sourcePage},
                           {u"T", targetType, targetUnits, targetPadded ? targetUnits : 0, 0, targetPage}, action);
    SCOPED_TRACE(testing::Message() << "round " << round << ": '" << test::Show(text) << "' "
                                    << test::Show(qvFieldTypeToIdentifier(sourceType)) << "(" << sourceUnits
                                    << ", cp " << sourcePage << ") into "
                                    << test::Show(qvFieldTypeToIdentifier(targetType)) << "(" << targetUnits
                                    << ", cp " << targetPage << ") " << (trim ? "trimmed " : "")
                                    << test::Show(qvDataLossActionToName(action)));
    ASSERT_TRUE(conversion.HasConverter());
    const std::vector<uint8_t> stored =
        sourceWide ? test::StoredText(conversion.SourceField(), text)
                   : test::StoredBytes(conversion.SourceField(), sourceBytes);

    // The whole value in the target's form, and whether the bytes are
    // copied rather than converted.
    const int32_t sourceLength = conversion.SourceField()->GetLength();
    const int32_t targetLength = conversion.TargetField()->GetLength();
    // Bytes are converted when both pages are named and differ. Equal pages still convert if the
    // page has multi-byte characters and the target is shorter, since a plain byte cut could split
    // one: 932 into 932 is copied when the target is as long as the source and converted when it
    // is shorter. Wide fields carry page 0, so this is false for them and copying is decided
    // separately.
    const bool converting = sourcePage != 0 && targetPage != 0 &&
                            (sourcePage != targetPage ||
                             (platform::MaxCharSize(targetPage) > 1 && targetLength < sourceLength));
    const bool copying = (!sourceWide && !targetWide && !converting) || (sourceWide && targetWide);
    const std::u16string checked = trim ? TrimRight(value) : value;
    const size_t capacity = targetType == qvtShortString ? std::min(targetUnits, 255) : targetUnits;

    const TqvErrorCode result = conversion.FromBytes(stored.data());
    if (action == dlaFail) {
      std::string whole;
      size_t size;
      if (targetWide) {
        size = checked.size();
      } else {
        whole = copying ? (trim ? test::Encode(sourcePage, checked) : sourceBytes) : test::Encode(targetPage, checked);
        size = whole.size();
      }
      // The check measures after trimming: four letters and three blanks fit a padded target of 4.
      if (size <= capacity) {
        ASSERT_EQ(result, 0);
        if (targetWide)
          EXPECT_EQ(test::Show(test::TargetText(conversion)), test::Show(checked));
        else
          EXPECT_EQ(test::TargetBytes(conversion), whole);
      } else {
        ASSERT_EQ(result, kRefused);
        if (copying)
          EXPECT_TRUE(conversion.Untouched());
        else
          EXPECT_EQ(test::TargetText(conversion), u"");
      }
      continue;
    }

    ASSERT_EQ(result, 0);
    if (!targetWide && copying) {
      // Bytes of single-byte pages: the first that fit.
      std::string expected = sourceBytes.substr(0, capacity);
      // Best fit cuts first and trims what is left, the reverse of the check: "abc  x" into 4
      // padded units is cut to "abc " and stored as "abc".
      if (trim)
        expected = test::Encode(sourcePage, TrimRight(Decode(sourcePage, expected)));
      EXPECT_EQ(test::TargetBytes(conversion), expected);
      continue;
    }
    // A prefix of whole characters of the value in the target's code page,
    // to which the next character would not fit.
    const std::u16string stored16 = test::TargetText(conversion);
    const std::vector<std::u16string> characters = Characters(value);
    std::u16string prefix;
    size_t used = 0, count = 0;
    for (const std::u16string& c : characters) {
      const size_t n = targetWide ? c.size() : test::Encode(targetPage, c).size();
      // The first character that does not fit ends the prefix; a later, narrower one must not be
      // taken in its place. In UTF-8 "a" and an emoji need 1 + 4 = 5 bytes, so a capacity of 4
      // leaves just "a".
      if (used + n > capacity)
        break;
      used += n;
      prefix += c;
      ++count;
    }
    // Encoding and decoding the prefix puts the target page's replacements into the expected text,
    // which can then be compared with what the field holds.
    const std::u16string rendered = targetWide ? prefix : Decode(targetPage, test::Encode(targetPage, prefix));
    const std::u16string expected = trim ? TrimRight(rendered) : rendered;
    EXPECT_EQ(test::Show(stored16), test::Show(expected));
    if (!stored16.empty())
      EXPECT_FALSE(HighSurrogate(stored16.back()));
  }
}

}  // namespace
}  // namespace qvsdFieldMapperStringProperty_test
}  // namespace quill
