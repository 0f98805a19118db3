// The distinct-value set against a std::set model on random streams, the
// hash of each value kind, and strings that a locale treats alike.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>
#include <string>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpUnique.h"
#include "platform/Locales.h"

namespace quill {
namespace qvsqlCondExpUnique_test {
namespace {

using platform::Variant;

TEST(SqlVariantHash, ValueKinds)
{
  struct Case {
    Variant Value;
    uint32_t Hash;
  };
  const double d = 1.5;
  const uint64_t dbits = std::bit_cast<uint64_t>(d);
  const Case cases[] = {
      {Variant::FromSmallInt(-2), 0xFFFFFFFEu},
      {Variant(true), 0xFFFFFFFFu},
      {Variant(false), 0u},
      {Variant(int32_t(-5)), 0xFFFFFFFBu},
      {Variant::FromLongWord(0x89ABCDEFu), 0x89ABCDEFu},
      {Variant::FromSingle(1.0f), 0x3F800000u},
      {Variant(d), uint32_t(dbits) ^ uint32_t(dbits >> 32)},
      {Variant::FromDate(d), uint32_t(dbits) ^ uint32_t(dbits >> 32)},
      {Variant(int64_t(0x1234567800000001LL)), 0x12345679u},
      {Variant(platform::Currency::FromScaled(-1)), 0u},
      {Variant::FromShortInt(-1), 0xFFFFFFFFu},
      {Variant::FromByte(200), 200u},
      {Variant::FromWord(60000), 60000u},
      {Variant::Null(), 0u},
      {Variant::FromBytes({1, 2, 3}, 1), 0u},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(SqlVariantHash(cases[i].Value, nullptr), cases[i].Hash) << i;

  // Strings: the rotate-xor of the sort key's bytes before its zero.
  std::vector<uint8_t> key;
  ASSERT_TRUE(platform::LCMapSortKey(1031, 0, u"Stra\u00dfe", key));
  uint32_t h = 0;
  for (size_t i = 0; i + 1 < key.size(); ++i)
    h = key[i] ^ ((h << 1) | (h >> 31));
  std::vector<uint8_t> buffer;
  EXPECT_EQ(SqlVariantHash(Variant(u"Stra\u00dfe"), 1031, 0, &buffer), h);
  EXPECT_EQ(SqlVariantHash(Variant(u"Stra\u00dfe"), 1031, 0), h);
  EXPECT_EQ(buffer, key);
  // Case ignored: 'a' and 'A' hash alike.
  EXPECT_EQ(SqlVariantHash(Variant(u"a"), 1031, platform::NORM_IGNORECASE),
            SqlVariantHash(Variant(u"A"), 1031, platform::NORM_IGNORECASE));
  EXPECT_NE(SqlVariantHash(Variant(u"a"), 1031, 0), SqlVariantHash(Variant(u"A"), 1031, 0));
}

TEST(SqlUniqueVariantList, SmallCases)
{
  TqvSqlUniqueVariantList set(nullptr);
  EXPECT_TRUE(set.Add(Variant(1)));
  EXPECT_TRUE(set.Add(Variant(2)));
  EXPECT_FALSE(set.Add(Variant(1)));
  EXPECT_FALSE(set.Add(Variant(int64_t(1))));  // equal value of another integer kind
  EXPECT_TRUE(set.Add(Variant::Null()));
  EXPECT_FALSE(set.Add(Variant::Null()));
  EXPECT_TRUE(set.Add(Variant::FromBytes({1}, 1)));
  EXPECT_FALSE(set.Add(Variant::FromBytes({1}, 1)));
  EXPECT_TRUE(set.Add(Variant::FromBytes({2}, 1)));
  EXPECT_EQ(set.Count(), 5);
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_TRUE(set.Add(Variant(1)));
  // Equal numbers of other kinds are one value, negative and 64-bit ones
  // and whole doubles too (an IN list mixes literals and column values).
  TqvSqlUniqueVariantList numbers(nullptr);
  EXPECT_TRUE(numbers.Add(Variant(-5)));
  EXPECT_FALSE(numbers.Add(Variant(int64_t(-5))));
  EXPECT_FALSE(numbers.Add(Variant(-5.0)));
  EXPECT_TRUE(numbers.Add(Variant(int64_t(-5000000000))));
  EXPECT_FALSE(numbers.Add(Variant(-5000000000.0)));
  EXPECT_TRUE(numbers.Add(Variant(-2.5)));
  EXPECT_FALSE(numbers.Add(Variant(-2.5)));
  EXPECT_EQ(numbers.Count(), 3);

  // Strings the locale treats alike share a chain but both are kept.
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  german.SetCompareFlags(platform::NORM_IGNORENONSPACE);
  EXPECT_EQ(SqlVariantHash(Variant(u"a"), &german), SqlVariantHash(Variant(u"\u00e4"), &german));
  TqvSqlUniqueVariantList strings(&german);
  EXPECT_TRUE(strings.Add(Variant(u"a")));
  EXPECT_TRUE(strings.Add(Variant(u"\u00e4")));
  EXPECT_FALSE(strings.Add(Variant(u"a")));
  TqvSqlUniqueVariantList cased(nullptr);
  EXPECT_TRUE(cased.Add(Variant(u"a")));
  EXPECT_TRUE(cased.Add(Variant(u"A")));
}

TEST(SqlUniqueVariantList, AgreesWithSetModelAndGrows)
{
  std::mt19937 random(106);
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  TqvSqlUniqueVariantList ints(nullptr);
  TqvSqlUniqueVariantList doubles(nullptr);
  TqvSqlUniqueVariantList strings(&german);
  std::set<int32_t> intModel;
  std::set<double> doubleModel;
  std::set<std::u16string> stringModel;
  for (int i = 0; i < 20000; ++i) {
    const int32_t n = int32_t(random() % 8000) - 4000;
    ASSERT_EQ(ints.Add(Variant(n)), intModel.insert(n).second) << n;
    const double d = double(random() % 5000) / 8.0;
    ASSERT_EQ(doubles.Add(Variant(d)), doubleModel.insert(d).second) << d;
    std::u16string s;
    for (int k = int(random() % 4); k >= 0; --k)
      s += char16_t(u"aAb\u00e4 "[random() % 5]);
    ASSERT_EQ(strings.Add(Variant(s)), stringModel.insert(s).second);
  }
  EXPECT_EQ(ints.Count(), int32_t(intModel.size()));
  EXPECT_EQ(doubles.Count(), int32_t(doubleModel.size()));
  EXPECT_EQ(strings.Count(), int32_t(stringModel.size()));
  // 8000 values: the table grew beyond its first 967 chains.
  EXPECT_GT(ints.BucketCount(), TqvSqlUniqueVariantList::InitialBucketCount);
  EXPECT_LE(uint32_t(ints.Count()), 2 * ints.BucketCount());
}

}  // namespace
}  // namespace qvsqlCondExpUnique_test
}  // namespace quill
