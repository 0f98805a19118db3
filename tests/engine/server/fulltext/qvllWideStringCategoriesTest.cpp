/*
 * Checks which Unicode categories CharInCategories reports for single UTF-16 units, and how the
 * table behind it is loaded, refused and loaded again. The table is shared by the whole process
 * and is filled on the first lookup from an embedded resource; the load count makes that visible.
 * The load tests put their own byte streams in its place, built by Record and passed in by Load,
 * and unload the table afterwards so that the next lookup returns to the embedded data.
 */
#include "engine/server/fulltext/qvllWideStringCategories.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllException.h"
#include "engine/server/fulltext/qvsdDataDictionaryFulltext.h"
#include "platform/Resources.h"
#include "platform/Streams.h"

namespace quill {
namespace qvllWideStringCategories_test {
namespace {

// The categories of a code unit, in ordinal order.
std::vector<int> CategoriesOf(char16_t c)
{
  // Asks for one category at a time, so the result is in ascending ordinal order and expected
  // lists have to be written in that order too.
  std::vector<int> found;
  for (int n = 0; n < qvCharacterCategoryCount; ++n)
    if (CharInCategories(c, {static_cast<TqvCharacterCategory>(n)}))
      found.push_back(n);
  return found;
}

// The default separator set of the category separator filter.
constexpr const TqvCharacterCategories& kSeparators = qvDefaultSeparatorCategories;

TEST(CharacterCategoriesTest, SetLayout)
{
  const uint8_t expected[7] = {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(kSeparators.Bytes[i], expected[i]) << i;
  // A category sits at byte ordinal / 8, bit ordinal % 8. Bit 6 of byte 6 makes ccAssigned ordinal
  // 6 * 8 + 6 = 54, the highest one that fits the load tests below.
  TqvCharacterCategories last{ccAssigned};
  EXPECT_EQ(last.Bytes[6], 0x40);
}

TEST(CharacterCategoriesTest, StableFacts)
{
  struct TCase {
    char16_t Char;
    std::vector<int> Categories;
  };
  const TCase cases[] = {
      {u' ', {ccSeparatorSpace, ccWhiteSpace, ccAssigned}},
      {u'A', {ccLetterUppercase, ccLeftToRight, ccAssigned}},
      {u'z', {ccLetterLowercase, ccLeftToRight, ccAssigned}},
      {u'7', {ccNumberDecimalDigit, ccEuropeanNumber, ccAssigned}},
      {u'\r', {ccSeparatorParagraph, ccOtherControl, ccAssigned}},
      {u'\t', {ccOtherControl, ccSegmentSeparator, ccAssigned}},
      {u'_', {ccPunctuationConnector, ccOtherNeutrals, ccAssigned}},
      {u'\u00A0', {ccSeparatorSpace, ccCommonNumberSeparator, ccComposed, ccAssigned}},
      {char16_t(0xD800), {ccOtherSurrogate, ccLeftToRight, ccAssigned}},
      {u'\u00E4', {ccLetterLowercase, ccLeftToRight, ccComposed, ccAssigned}},
      {u'\u2029', {ccSeparatorParagraph, ccAssigned}},
      {u'\uE000', {ccOtherPrivate, ccLeftToRight, ccAssigned}},
      // Noncharacters belong to no category.
      {u'\uFFFE', {}},
      {u'\uFFFF', {}},
      {u'\uFDD0', {}},
  };
  // The lists are compared as a whole, so an additional category fails just as a missing one does.
  for (const TCase& c : cases)
    EXPECT_EQ(CategoriesOf(c.Char), c.Categories) << std::hex << int(c.Char);
  EXPECT_TRUE(CharInCategories(u'-', {ccPunctuationDash}));
  // Sets without records never match.
  EXPECT_FALSE(CharInCategories(u' ', {ccSpaceOther}));
  EXPECT_FALSE(CharInCategories(u'A', {}));
  EXPECT_FALSE(qvUnicodeCategoriesVersion().empty());
}

TEST(CharacterCategoriesTest, DefaultSeparators)
{
  for (char16_t c : std::u16string(u" \t\r\n.,;:!?()[]{}\"'\u00AB\u00BB\u201E\u201C\u00A0\u3000"))
    EXPECT_TRUE(CharInCategories(c, kSeparators)) << std::hex << int(c);
  // Hyphen and underscore are punctuation, yet they do not separate; neither do the symbols.
  for (char16_t c : std::u16string(u"aZ09-_\u00E4\u00DF+<=\u20AC"))
    EXPECT_FALSE(CharInCategories(c, kSeparators)) << std::hex << int(c);
}

// Builds one record: the ordinal byte, a four-byte count and two four-byte bounds for each range,
// so one range makes 1 + 4 + 8 = 13 bytes. aCount is written as given and need not match aRanges,
// which lets tests make damaged records.
std::string Record(uint8_t aOrdinal, int32_t aCount, std::vector<std::pair<int32_t, int32_t>> aRanges)
{
  std::string s(1, char(aOrdinal));
  auto put = [&](int32_t v) {
    // Low byte first; the unsigned shift turns -1 into four FF bytes.
    for (int i = 0; i < 4; ++i)
      s += char(uint32_t(v) >> (8 * i));
  };
  put(aCount);
  for (auto [first, last] : aRanges) {
    put(first);
    put(last);
  }
  return s;
}

class CharacterCategoriesLoadTest : public ::testing::Test {
 protected:
  // Without this the tiny test tables would stay in force for later tests in the process.
  void TearDown() override { qvUnloadCharacterCategories(); }

  void Load(const std::string& aBytes)
  {
    platform::TMemoryStream stream;
    if (!aBytes.empty())
      stream.WriteBuffer(aBytes.data(), int32_t(aBytes.size()));
    // Writing leaves the position at the end, so the stream is rewound before it is loaded.
    stream.SetPosition(0);
    qvReloadCharacterCategories(&stream);
  }
};

TEST_F(CharacterCategoriesLoadTest, OwnResource)
{
  // Ranges above U+FFFF and reversed ranges are skipped; a record may repeat.
  Load(Record(ccLetterOther, 3, {{0x41, 0x42}, {0xFFFF, 0x10010}, {0x50, 0x4F}}) +
       Record(ccAssigned, 1, {{0x42, 0x42}}) + Record(ccLetterOther, 0, {}));
  EXPECT_EQ(CategoriesOf(u'A'), (std::vector<int>{ccLetterOther}));
  EXPECT_EQ(CategoriesOf(u'B'), (std::vector<int>{ccLetterOther, ccAssigned}));
  // The range from FFFF to 10010 loses just its part above U+FFFF; its first code unit is still
  // marked.
  EXPECT_EQ(CategoriesOf(u'\uFFFF'), (std::vector<int>{ccLetterOther}));
  EXPECT_EQ(CategoriesOf(u'P'), (std::vector<int>{}));
  EXPECT_EQ(CategoriesOf(u'\u1234'), (std::vector<int>{}));  // no page
}

TEST_F(CharacterCategoriesLoadTest, DamagedResourcesAreRefused)
{
  // The cases are: an ordinal one past ccAssigned, the ordinal 255, a negative count, a count of 2
  // with one range present, a count whose size in bytes, 20000000 hex times 8, no longer fits 32
  // bits, and a record that ends within its count. Where a good record comes first, it must not be
  // kept either.
  const std::string good = Record(ccLetterOther, 1, {{0x41, 0x41}});
  const std::string damaged[] = {
      Record(55, 1, {{0x41, 0x41}}),
      Record(255, 0, {}),
      good + Record(ccAssigned, -1, {}),
      good + Record(ccAssigned, 2, {{0x41, 0x41}}),
      Record(ccAssigned, 0x20000000, {{0x41, 0x41}}),
      good + std::string("\x01\x00\x00", 3),
  };
  for (const std::string& bytes : damaged) {
    const int32_t loads = qvCharacterCategoriesLoadCount();
    try {
      Load(bytes);
      ADD_FAILURE() << "loaded";
    } catch (const EqvBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
    // A refused stream does not count as a load.
    EXPECT_EQ(qvCharacterCategoriesLoadCount(), loads);
  }
  // The table stayed unloaded: the next test loads the embedded resource.
  const int32_t loads = qvCharacterCategoriesLoadCount();
  EXPECT_TRUE(CharInCategories(u'a', {ccLetterLowercase}));
  EXPECT_EQ(qvCharacterCategoriesLoadCount(), loads + 1);
}

TEST_F(CharacterCategoriesLoadTest, MissingResourceRaisesAndRetries)
{
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Keeps the address and size of the embedded data so that it can be registered again below. The
  // lower-case names also show that resources are found regardless of case.
  ASSERT_TRUE(platform::FindResource(u"unicodedata", u"categories", data, size));
  // A table that is already loaded would answer the lookup without asking for the resource.
  qvUnloadCharacterCategories();
  platform::UnregisterResource(qvCategoriesResourceType, qvCategoriesResourceName);
  try {
    CharInCategories(u'a', {ccLetterLowercase});
    ADD_FAILURE() << "no error";
  } catch (const platform::EResNotFound& e) {
    EXPECT_EQ(e.Message(), u"Ressource CATEGORIES nicht gefunden");
  }
  // Registered again before the last check, which shows that the failed attempt is not remembered;
  // later tests need the resource as well.
  platform::RegisterResource(qvCategoriesResourceType, qvCategoriesResourceName, data, size);
  EXPECT_TRUE(CharInCategories(u'a', {ccLetterLowercase}));
}

TEST_F(CharacterCategoriesLoadTest, FirstUseFromManyThreadsLoadsOnce)
{
  // Earlier tests may have loaded the table, so the threads would otherwise not meet a first use.
  qvUnloadCharacterCategories();
  const int32_t loads = qvCharacterCategoriesLoadCount();
  std::atomic<bool> go{false};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The threads wait for the flag, so their first lookups fall close together instead of
      // following the order in which the threads start.
      while (!go.load())
        std::this_thread::yield();
      if (CharInCategories(u' ', kSeparators) && !CharInCategories(u'x', kSeparators))
        ++hits;
    });
  go = true;
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(hits.load(), 8);
  // Eight threads with correct answers and a count raised by one mean that the others waited for
  // the one load.
  EXPECT_EQ(qvCharacterCategoriesLoadCount(), loads + 1);
}

}  // namespace
}  // namespace qvllWideStringCategories_test
}  // namespace quill
