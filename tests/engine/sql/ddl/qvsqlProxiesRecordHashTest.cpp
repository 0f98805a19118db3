#include "engine/sql/ddl/qvsqlProxiesRecordHash.h"

#include <array>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill::test {
namespace qvsqlProxiesRecordHash_test {
namespace {

using platform::Variant;

// Random combinations of three reference numbers against a std::set,
// through the growth steps from the first prime on: the bucket count
// changes exactly when the count passes four times the buckets, along the
// prime table.
TEST(SqlRecordHashTest, MatchesASetThroughGrowthSteps)
{
  TqvNRecordHash hash;
  sqltest::TFakeDatabase database;
  database.AddTable(u"T");
  std::vector<std::unique_ptr<IqvSqlTableProxy>> tables;
  for (int i = 0; i < 3; ++i) {
    tables.push_back(database.OpenTable(nullptr, u"", false, 0, u"T"));
    hash.AddTable(tables.back().get());
  }
  std::set<std::array<TqvSqlRefNr, 3>> model;
  std::mt19937_64 random(99);
  EXPECT_EQ(hash.GetBucketCount(), 59u);
  std::vector<uint32_t> sizes{59};
  while (model.size() < 4 * 33703 + 10) {
    // Small numbers repeat often; high halves make the folding matter.
    std::array<TqvSqlRefNr, 3> key{TqvSqlRefNr(random() % 64), TqvSqlRefNr(random() % 64) << 32,
                                   TqvSqlRefNr(random() % 64 | (random() % 4) << 32)};
    const bool added = model.insert(key).second;
    const uint32_t before = hash.GetBucketCount();
    ASSERT_EQ(hash.AddKey(key.data()), added);
    ASSERT_TRUE(hash.ContainsKey(key.data()));
    ASSERT_EQ(hash.GetCount(), int64_t(model.size()));
    if (hash.GetBucketCount() != before) {
      EXPECT_EQ(model.size(), 4 * size_t(before) + 1) << "grows exactly past four per bucket";
      sizes.push_back(hash.GetBucketCount());
    }
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{59, 127, 257, 521, 1049, 2099, 4201, 8419, 16843, 33703, 67409}));
  for (int i = 0; i < 1000; ++i) {
    std::array<TqvSqlRefNr, 3> key{TqvSqlRefNr(random() % 80), TqvSqlRefNr(random() % 80) << 32,
                                   TqvSqlRefNr(random() % 80)};
    EXPECT_EQ(hash.ContainsKey(key.data()), model.count(key) == 1);
  }
  hash.Clear();
  EXPECT_EQ(hash.GetCount(), 0);
  EXPECT_FALSE(hash.ContainsKey(model.begin()->data()));
}

TEST(SqlRecordHashTest, HashFoldsHalvesAndRotates)
{
  const TqvSqlRefNr one[] = {TqvSqlRefNr(0x0000000500000003)};
  EXPECT_EQ(TqvNRecordHash::Hash(one, 1), 5u ^ 3u);
  const TqvSqlRefNr two[] = {TqvSqlRefNr(0x8000000000000001), TqvSqlRefNr(7)};
  // h = 0x80000001, rotated: 0x00000003, xor 7.
  EXPECT_EQ(TqvNRecordHash::Hash(two, 2), 3u ^ 7u);
}

// The current records of the member tables make the key.
TEST(SqlRecordHashTest, AddCurrentTakesTheMembersRecords)
{
  sqltest::TFakeDatabase database;
  database.AddTable(u"A").Column(u"X", qvtInt32).Row({Variant(1)}).Row({Variant(2)});
  database.AddTable(u"B").Column(u"Y", qvtInt32).Row({Variant(3)});
  auto a = database.OpenTable(nullptr, u"", false, 0, u"A");
  auto b = database.OpenTable(nullptr, u"", false, 0, u"B");
  TqvNRecordHash hash;
  hash.AddTable(a.get());
  hash.AddTable(b.get());
  ASSERT_TRUE(a->First());
  ASSERT_TRUE(b->First());
  EXPECT_TRUE(hash.AddCurrent());
  EXPECT_FALSE(hash.AddCurrent());
  EXPECT_TRUE(hash.ContainsCurrent());
  ASSERT_TRUE(a->Next());
  EXPECT_FALSE(hash.ContainsCurrent());
  EXPECT_TRUE(hash.AddCurrent());
  EXPECT_EQ(hash.GetCount(), 2);
}

}  // namespace
}  // namespace qvsqlProxiesRecordHash_test
}  // namespace quill::test
