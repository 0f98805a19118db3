// Reference-number sets against a std::set model, the entry pool's blocks,
// and the pool manager's sizes, pages and limits.
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlTableExpRefNrSet.h"

namespace quill {
namespace qvsqlTableExpRefNrSet_test {
namespace {

std::set<TqvSqlSetRefNr> Contents(const TqvSqlRefNrSet& aSet)
{
  std::set<TqvSqlSetRefNr> result;
  aSet.ForEach([&](TqvSqlSetRefNr aRefNr) {
    EXPECT_TRUE(result.insert(aRefNr).second) << "reported twice: " << aRefNr;
  });
  return result;
}

// Reference numbers as the engine makes them (block number high, slot low),
// from a small range so that sets overlap and chains collide.
TqvSqlSetRefNr RandomRefNr(std::mt19937& aRandom)
{
  std::uniform_int_distribution<int64_t> block(0, 40);
  std::uniform_int_distribution<int64_t> slot(0, 600);
  return (block(aRandom) << 32) | slot(aRandom);
}

TEST(SqlRefNrSetTest, UnionIntersectionAndDifferenceFollowAStdSet)
{
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    TqvSqlRefNrSet a;
    TqvSqlRefNrSet b;
    std::set<TqvSqlSetRefNr> ma;
    std::set<TqvSqlSetRefNr> mb;
    std::uniform_int_distribution<int> size(0, 3000);
    for (int i = size(random); i > 0; --i) {
      const TqvSqlSetRefNr nr = RandomRefNr(random);
      a.Add(nr);
      ma.insert(nr);
    }
    for (int i = size(random); i > 0; --i) {
      const TqvSqlSetRefNr nr = RandomRefNr(random);
      b.Add(nr);
      mb.insert(nr);
    }
    ASSERT_EQ(Contents(a), ma);
    ASSERT_EQ(a.GetCount(), int64_t(ma.size()));
    for (int i = 0; i < 200; ++i) {
      const TqvSqlSetRefNr nr = RandomRefNr(random);
      ASSERT_EQ(a.Contains(nr), ma.count(nr) == 1);
    }
    std::set<TqvSqlSetRefNr> expected;
    switch (round % 3) {
      case 0:
        a.AddAll(b);
        expected = ma;
        expected.insert(mb.begin(), mb.end());
        break;
      case 1:
        a.Filter(b, false);
        for (TqvSqlSetRefNr nr : ma)
          if (mb.count(nr))
            expected.insert(nr);
        break;
      default:
        a.Filter(b, true);
        for (TqvSqlSetRefNr nr : ma)
          if (!mb.count(nr))
            expected.insert(nr);
        break;
    }
    ASSERT_EQ(Contents(a), expected) << "round " << round;
    ASSERT_EQ(a.GetCount(), int64_t(expected.size()));
    for (TqvSqlSetRefNr nr : ma)
      ASSERT_EQ(a.Contains(nr), expected.count(nr) == 1);
    // The set goes on working after a filter: unlinked numbers come back.
    for (TqvSqlSetRefNr nr : ma)
      a.Add(nr);
    expected.insert(ma.begin(), ma.end());
    ASSERT_EQ(Contents(a), expected);
  }
}

TEST(SqlRefNrSetTest, ForEachRunsBucketsUpwardsNewestFirst)
{
  TqvSqlRefNrSet set;
  const int64_t n = TqvSqlRefNrSet::kBucketCount;
  // 5, n + 5 and 2n + 5 share bucket 5; 3 comes before it, n - 1 last.
  for (int64_t nr : {n + 5, int64_t(5), n - 1, 2 * n + 5, int64_t(3), int64_t(5)})
    set.Add(nr);
  std::vector<int64_t> order;
  set.ForEach([&](TqvSqlSetRefNr aRefNr) { order.push_back(aRefNr); });
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2 * n + 5, 5, n + 5, n - 1}));
}

TEST(SqlRefNrSetTest, FilterAgainstEmptyAndItselfAndClear)
{
  TqvSqlRefNrSet set;
  TqvSqlRefNrSet empty;
  for (int64_t nr = 0; nr < 50; ++nr)
    set.Add(nr * 7);
  set.Filter(empty, true);
  EXPECT_EQ(set.GetCount(), 50);
  set.AddAll(set);
  set.Filter(set, false);
  EXPECT_EQ(set.GetCount(), 50);
  set.Filter(empty, false);
  EXPECT_EQ(set.GetCount(), 0);
  EXPECT_TRUE(Contents(set).empty());
  EXPECT_FALSE(set.Contains(7));

  for (int64_t nr = 0; nr < 3000; ++nr)
    set.Add(nr);
  set.Filter(set, true);
  EXPECT_TRUE(Contents(set).empty());
  set.Clear();
  set.Add(42);
  EXPECT_EQ(Contents(set), (std::set<TqvSqlSetRefNr>{42}));
}

TEST(SqlRefNrSetTest, PoolHandsOutBlocksOf1024Slots)
{
  TqvSqlRefNrPool pool;
  EXPECT_EQ(pool.GetBlockCount(), 0);
  std::set<TqvSqlRefNrEntry*> slots;
  for (int i = 0; i < 1024; ++i)
    slots.insert(pool.GetEntry());
  EXPECT_EQ(pool.GetBlockCount(), 1);
  slots.insert(pool.GetEntry());
  EXPECT_EQ(pool.GetBlockCount(), 2);
  EXPECT_EQ(slots.size(), 1025u) << "every slot is handed out once";
}

TEST(SqlPoolManagerTest, ItemAndPageSizes)
{
  struct TCase {
    uint32_t Item;
    uint32_t Size;
    uint32_t Page;
  };
  for (const TCase& c : {TCase{12, 16, 4096}, TCase{100, 128, 4096}, TCase{5000, 8192, 8192}, TCase{4096, 4096, 4096},
                         TCase{1, 1, 4096}, TCase{3000, 4096, 4096}, TCase{9000, 12288, 12288}}) {
    TqvSqlPoolManager pool(c.Item, 10);
    EXPECT_EQ(pool.GetItemSize(), c.Size) << c.Item;
    EXPECT_EQ(pool.GetPageSize(), c.Page) << c.Item;
  }
}

TEST(SqlPoolManagerTest, ItemsComeFromWholePagesUntilTheRangeEnds)
{
  // 10 items of 12 bytes: items of 16, and the first page serves 256.
  TqvSqlPoolManager pool(12, 10);
  ASSERT_TRUE(pool.IsReserved());
  std::vector<uint8_t*> items;
  while (void* item = pool.Alloc()) {
    items.push_back(static_cast<uint8_t*>(item));
    ASSERT_LE(items.size(), 256u);
  }
  ASSERT_EQ(items.size(), 256u);
  for (size_t i = 1; i < items.size(); ++i)
    ASSERT_EQ(items[i] - items[i - 1], 16);
  // Every item is writable memory of its own.
  for (size_t i = 0; i < items.size(); ++i)
    std::memset(items[i], int(i), 16);
  for (size_t i = 0; i < items.size(); ++i)
    ASSERT_EQ(items[i][15], uint8_t(i));
  EXPECT_EQ(pool.Alloc(), nullptr) << "stays empty";

  // 300 items of 16 bytes need two pages: 512 items in all.
  TqvSqlPoolManager two(16, 300);
  int count = 0;
  while (void* item = two.Alloc()) {
    std::memset(item, 0xAB, 16);
    ++count;
  }
  EXPECT_EQ(count, 512);
  EXPECT_EQ(two.GetReservedSize(), 8192u);

  // Items of whole pages.
  TqvSqlPoolManager large(5000, 3);
  for (int i = 0; i < 3; ++i) {
    void* item = large.Alloc();
    ASSERT_NE(item, nullptr);
    std::memset(item, 1, 8192);
  }
  EXPECT_EQ(large.Alloc(), nullptr);
}

TEST(SqlPoolManagerTest, NothingReservedAnswersNil)
{
  TqvSqlPoolManager none(16, 0);
  EXPECT_FALSE(none.IsReserved());
  EXPECT_EQ(none.Alloc(), nullptr);
  // 2^32 - 1 items of 2^31 bytes: about 2^63 bytes, far beyond any address
  // space. The product is taken in 64 bits (in 32 bits it would wrap to a
  // small range), and the refused reservation leaves the pool empty.
  TqvSqlPoolManager huge(0x80000000u, 0xFFFFFFFFu);
  EXPECT_FALSE(huge.IsReserved());
  EXPECT_EQ(huge.Alloc(), nullptr);
  // 2^20 items of 2^16 bytes wrap to 0 in 32 bits; in 64 they are 64 GiB of
  // address space, reserved without memory behind it.
  TqvSqlPoolManager wide(0x10000u, 0x100000u);
  if (wide.IsReserved()) {
    EXPECT_EQ(wide.GetReservedSize(), uint64_t(1) << 36);
    void* first = wide.Alloc();
    ASSERT_NE(first, nullptr);
    std::memset(first, 7, 0x10000);
  }
}

}  // namespace
}  // namespace qvsqlTableExpRefNrSet_test
}  // namespace quill
