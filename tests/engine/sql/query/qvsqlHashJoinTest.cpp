// The hash join driven through the row builder on real tables: its plan-log
// narrative, its refusals and their lines, the bucket counts and size limits
// at their bounds, the nested-loop preferences, the memory estimate with its
// 64 MB floor, a pool exhausted mid-build falling back with the same rows,
// and TOP limit and skip.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"
#include "tests/engine/sql/query/RowBuilderTestSupport.h"

namespace quill::test {
namespace qvsqlHashJoin_test {
namespace {

using platform::Variant;
using sqltest::TFakeStatement;

// Puts the hash join's test hooks back however a test ends.
struct THooksReset {
  ~THooksReset()
  {
    SqlHashJoinTestHooks().AvailableMemory = -1;
    SqlHashJoinTestHooks().PoolItemLimit = -1;
  }
};

class HashJoinTest : public RowBuilderTablesTest {
 protected:
  HashJoinTest() { PreferMemoryFolder(); }

  void CreateTables() override
  {
    // L with a unique index on its join column, R with a non-unique one.
    auto unique = Dictionary({{u"a", qvtInt32}, {u"n", qvtInt32}});
    AddIndex(unique.get(), u"ByA", {0}, true);
    CreateTable(u"LU", unique.get());
    auto indexed = Dictionary({{u"b", qvtInt32}, {u"m", qvtInt32}});
    AddIndex(indexed.get(), u"ByB", {0}, false);
    CreateTable(u"RI", indexed.get());
  }

  // Reopens L or R over another table (aAlias keeps the conditions' names).
  void Reopen(TProxyPtr& aProxy, std::u16string_view aTable, std::u16string_view aAlias)
  {
    aProxy = Open(aTable, aAlias);
    ASSERT_TRUE(aProxy);
    Statement->ColumnTables = {Left.get(), Right.get()};
  }

  // aCount rows with the first column from aFirst on (step 1) and 0.
  static void Fill(TqvSqlTableProxy& aTable, int32_t aCount, int32_t aFirst = 1)
  {
    for (int32_t i = 0; i < aCount; ++i)
      Insert(aTable, {Variant(aFirst + i), Variant(0)});
  }

  // One build into an emptied Res; the log lines it wrote.
  TRows Build(TqvSqlCondExp* aCondition, uint8_t aKind = qvSqlRowJoinInner, bool aOptimize = true,
              int64_t aLimit = -1, int64_t aSkip = 0)
  {
    Result->EmptyTable();
    auto builder = JoinBuilder(aCondition);
    builder->SetTopLimit(aLimit);
    builder->SetTopSkip(aSkip);
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.JoinKind = aKind;
    args.Optimize = aOptimize;
    Batch->ClearLogLines();
    builder->BuildRows(args);
    return Batch->GetLogLines() ? *Batch->GetLogLines() : TRows{};
  }

  static bool Has(const TRows& aLines, std::u16string_view aLine)
  {
    return std::any_of(aLines.begin(), aLines.end(),
                       [&](const std::u16string& aText) { return platform::Trim(aText) == aLine; });
  }
  static bool HashJoinRan(const TRows& aLines) { return Has(aLines, u"Hash join"); }

  TRows SortedRows()
  {
    TRows rows = ResultRows();
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  THooksReset Hooks;
};

TEST_F(HashJoinTest, AHashJoinNarratesItsRunToThePlanLog)
{
  // L: 1, 2, 2; R: 2, 3. R has fewer rows and drives.
  for (int32_t a : {1, 2, 2})
    Insert(*Left, {Variant(a), Variant(0)});
  for (int32_t b : {2, 3})
    Insert(*Right, {Variant(b), Variant(0)});
  Batch->SetLogging(true);
  TRows lines = Build(Condition(u"L.a = R.b"));
  EXPECT_EQ(SortedRows(), (TRows{u"2|2", u"2|2"}));
  ASSERT_GE(lines.size(), 3u);
  auto elapsed = std::find_if(lines.begin(), lines.end(), [](const std::u16string& aLine) {
    return aLine.starts_with(u"Elapsed:");
  });
  ASSERT_NE(elapsed, lines.end());
  *elapsed = u"Elapsed:";
  const TRows expected = {
      u" ",
      u"Processing row build on behalf of",
      u" ",
      u"Participating tables:",
      u"  L, R, ",
      u" ",
      u"Hash join",
      u"Driving table:R",
      u"Rows matching filters on R:2",
      u"Rows matching filters on L:3",
      u"Elapsed:",
      u"Records written:2",
      u" ",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(HashJoinTest, EveryJoinKindGivesTheNestedLoopsRowsWithNullAndRepeatedKeys)
{
  // Repeated keys on both sides, NULL keys on both sides, keys without a
  // partner on both sides; R's filter applies inside the join.
  for (const Variant& a : {Variant(1), Variant(2), Variant(2), Variant(3), Variant::Null(), Variant(5)})
    Insert(*Left, {a, Variant(0)});
  for (const Variant& b : {Variant(2), Variant(3), Variant(3), Variant(4), Variant::Null(), Variant(2)})
    Insert(*Right, {b, Variant(1)});
  Insert(*Right, {Variant(5), Variant(7)});
  const std::u16string conditions[] = {u"L.a = R.b", u"L.a = R.b AND R.m = 1", u"R.b = L.a AND L.n = 0"};
  for (const std::u16string& text : conditions) {
    TqvSqlCondExp* condition = Condition(text);
    for (uint8_t kind : {qvSqlRowJoinInner, qvSqlRowJoinLeft, qvSqlRowJoinRight, qvSqlRowJoinFull}) {
      // A restriction of a preserved table is no hash join.
      if ((text.ends_with(u"L.n = 0") && (kind == qvSqlRowJoinLeft || kind == qvSqlRowJoinFull)) ||
          (text.ends_with(u"R.m = 1") && (kind == qvSqlRowJoinRight || kind == qvSqlRowJoinFull)))
        continue;
      SCOPED_TRACE(platform::Utf16ToUtf8(text) + " kind " + std::to_string(kind));
      // The plain nested loop.
      Build(condition, kind, false);
      const TRows expected = SortedRows();
      ASSERT_FALSE(expected.empty());
      TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
      const int64_t runs = SqlHashJoinTestHooks().CompletedRuns;
      Build(condition, kind);
      EXPECT_EQ(SqlHashJoinTestHooks().CompletedRuns - runs, 1);
      EXPECT_EQ(SortedRows(), expected);
    }
  }
}

TEST_F(HashJoinTest, RefusalsNameTheirReasonInTheVerboseLog)
{
  // One row each: the standard join that follows suggests no index.
  Fill(*Left, 1);
  Fill(*Right, 1);
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  struct TCase {
    std::u16string Condition;
    uint8_t Kind;
    bool Optimize;
    std::u16string Line;
  };
  const TCase cases[] = {
      {u"L.a = R.b", qvSqlRowJoinInner, false, u"optimization disabled"},
      {u"L.a = R.b OR L.n = 1", qvSqlRowJoinInner, true, u"More than one logical term in join condition"},
      {u"L.a < R.b", qvSqlRowJoinInner, true, u"L.a < R.b is not a simple relation between L and R"},
      {u"L.a = R.b AND L.n = 0", qvSqlRowJoinLeft, true, u"L.n = 0 is not a simple relation between L and R"},
      {u"L.a = R.b AND R.m = 0", qvSqlRowJoinRight, true, u"R.m = 0 is not a simple relation between L and R"},
      {u"L.n = 1", qvSqlRowJoinInner, true, u"L.n = 1 is not a simple relation between L and R"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Condition));
    TRows lines = Build(Condition(c.Condition), c.Kind, c.Optimize);
    EXPECT_TRUE(Has(lines, u"Considering hash join"));
    EXPECT_TRUE(Has(lines, c.Line));
    EXPECT_FALSE(HashJoinRan(lines));
    EXPECT_TRUE(Has(lines, u"Hash join deemed unsuitable"));
  }
}

TEST_F(HashJoinTest, BucketCountsAndSizeLimitsHoldAtTheirBounds)
{
  struct TBucket {
    uint32_t Records;
    uint32_t Buckets;
  };
  const TBucket buckets[] = {{0, 1021},      {4092, 1021},   {4093, 4093},   {16380, 4093}, {16381, 16381},
                             {65478, 16381}, {65479, 65479}, {4000000000u, 65479}};
  for (const TBucket& b : buckets)
    EXPECT_EQ(SqlHashJoinBucketCount(b.Records), b.Buckets) << b.Records;

  const std::u16string driver = u"Driver table too small or too large for hash join";
  const std::u16string secondary = u"Secondary table too small or too large for hash join";
  const std::u16string ratio = u"Driver/secondary table ratio too high for hash join";
  struct TSize {
    int64_t Driving;
    int64_t Secondary;
    std::u16string Refusal;
  };
  const TSize sizes[] = {
      {1000001, 1000001, u""},    {1000002, 1000002, driver}, {2000, 2000001, u""},
      {2000, 2000002, secondary}, {0, 0, ratio},              {10, 10000, u""},
      {10, 10009, u""},           {10, 10010, ratio},         {1, 1001, ratio},
  };
  for (const TSize& s : sizes)
    EXPECT_EQ(SqlHashJoinSizeRefusal(s.Driving, s.Secondary), s.Refusal) << s.Driving << " " << s.Secondary;

  // Through a build: the ratio at its bound and one beyond, and the bucket
  // count in the memory estimate (4 bytes a bucket).
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  Fill(*Left, 1);
  Fill(*Right, 1000);
  TRows lines = Build(condition);
  EXPECT_TRUE(HashJoinRan(lines));
  EXPECT_TRUE(Has(lines, u"Hash table memory requirement:" + SqlPlanCountText(1021 * 4)));
  EXPECT_EQ(ResultRows(), TRows{u"1|1"});
  Insert(*Right, {Variant(1), Variant(0)});
  lines = Build(condition);
  EXPECT_TRUE(Has(lines, ratio));
  EXPECT_FALSE(HashJoinRan(lines));
  EXPECT_EQ(SortedRows(), (TRows{u"1|1", u"1|1"}));
}

TEST_F(HashJoinTest, ADrivingTableOf4093RowsGets4093Buckets)
{
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  Fill(*Left, 4092);
  Fill(*Right, 4093);
  TRows lines = Build(condition);
  EXPECT_TRUE(Has(lines, u"Driving table:L"));
  EXPECT_TRUE(Has(lines, u"Hash table memory requirement:" + SqlPlanCountText(1021 * 4)));
  EXPECT_TRUE(Has(lines, u"Records written:4092"));
  Insert(*Left, {Variant(4093), Variant(0)});
  lines = Build(condition);
  EXPECT_TRUE(Has(lines, u"Driving table:L"));
  EXPECT_TRUE(Has(lines, u"Hash table memory requirement:" + SqlPlanCountText(4093 * 4)));
  // 12 bytes a node; 2 x 16 + record length + 12 a key entry.
  EXPECT_TRUE(Has(lines, u"Hash table pool memory requirement:" + SqlPlanCountText(12 * 4093)));
  EXPECT_TRUE(Has(lines, u"Records written:4093"));
}

TEST_F(HashJoinTest, NestedLoopsWinWhereAnIndexReachesTheLargerTable)
{
  const std::u16string line = u"Inner table has a unique join index and is more than twice the size of outer table";
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  // The secondary table has an index on its join column and more than four
  // times the driving table's rows.
  Reopen(Right, u"RI", u"R");
  Fill(*Left, 10);
  Fill(*Right, 40);
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  TRows lines = Build(condition);
  EXPECT_TRUE(HashJoinRan(lines));
  EXPECT_FALSE(Has(lines, line));
  Insert(*Right, {Variant(41), Variant(0)});
  lines = Build(condition);
  EXPECT_TRUE(Has(lines, line));
  EXPECT_FALSE(HashJoinRan(lines));
  EXPECT_EQ(ResultRows().size(), 10u);
  // Not while the secondary table is preserved.
  lines = Build(condition, qvSqlRowJoinRight);
  EXPECT_TRUE(HashJoinRan(lines));
  EXPECT_EQ(ResultRows().size(), 41u);

  // The driving table, smaller within its filter, has a unique index on
  // its join column and more than twice the secondary table's rows.
  Reopen(Left, u"LU", u"L");
  Reopen(Right, u"R", u"R");
  Fill(*Left, 20);
  Fill(*Right, 10);
  condition = Condition(u"L.a = R.b AND L.a < 3");
  lines = Build(condition);
  EXPECT_TRUE(Has(lines, u"Driving table:LU (L)"));
  EXPECT_FALSE(Has(lines, line));
  EXPECT_EQ(SortedRows(), (TRows{u"1|1", u"2|2"}));
  Insert(*Left, {Variant(21), Variant(0)});
  lines = Build(condition);
  EXPECT_TRUE(Has(lines, line));
  EXPECT_FALSE(HashJoinRan(lines));
  EXPECT_EQ(SortedRows(), (TRows{u"1|1", u"2|2"}));
}

TEST_F(HashJoinTest, MemoryBelow64MegabytesCountsAs64)
{
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  Fill(*Left, 5);
  Fill(*Right, 5);
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  SqlHashJoinTestHooks().AvailableMemory = 1000;
  TRows lines = Build(condition);
  EXPECT_TRUE(Has(lines, u"Available scratch memory:" + SqlPlanCountText(1000)));
  EXPECT_TRUE(Has(lines, u"Always allow Hash joins with less than 64 megs ram use"));
  EXPECT_TRUE(Has(lines, u"Enough memory is available to perform hash join"));
  EXPECT_TRUE(HashJoinRan(lines));
  EXPECT_EQ(ResultRows().size(), 5u);

  SqlHashJoinTestHooks().AvailableMemory = 1 << 30;
  lines = Build(condition);
  EXPECT_FALSE(Has(lines, u"Always allow Hash joins with less than 64 megs ram use"));
  EXPECT_TRUE(HashJoinRan(lines));
}

TEST_F(HashJoinTest, ADrivingTableBeyondTheMemoryFallsBackToTheNestedLoops)
{
  // 4200 driving rows of about 8 KB: key entries and duplicates alone
  // estimate more than 64 MB.
  auto wide = Dictionary({{u"a", qvtInt32}, {u"text", qvtWideString, 4000}});
  CreateTable(u"LW", wide.get());
  Reopen(Left, u"LW", u"L");
  for (int32_t i = 0; i < 4200; ++i)
    Insert(*Left, {Variant(i % 50), Variant::Null()});
  Fill(*Right, 4200, 40);
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  SqlHashJoinTestHooks().AvailableMemory = 0;
  // TOP 1 keeps the join that follows short.
  TRows lines = Build(Condition(u"L.a = R.b"), qvSqlRowJoinInner, true, 1);
  EXPECT_TRUE(Has(lines, u"Not enough memory is available to perform hash join"));
  EXPECT_TRUE(Has(lines, u"Hash join failed - most likely due to a low-memory condition"));
  EXPECT_TRUE(Has(lines, u"Hash join deemed unsuitable"));
  EXPECT_EQ(ResultRows().size(), 1u);
}

TEST_F(HashJoinTest, AnExhaustedPoolFallsBackBeforeAnyRowWithTheSameRows)
{
  for (int32_t a : {1, 2, 2, 3, 3, 3, 4})
    Insert(*Left, {Variant(a), Variant(0)});
  for (int32_t b : {2, 3, 3, 5, 1, 1, 4, 4})
    Insert(*Right, {Variant(b), Variant(0)});
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  Batch->SetLogging(true);
  for (uint8_t kind : {qvSqlRowJoinInner, qvSqlRowJoinLeft, qvSqlRowJoinFull}) {
    SCOPED_TRACE(int(kind));
    TRows expected;
    {
      TqvSqlJoinStrategyScope nested(TqvSqlJoinStrategy::NestedLoop);
      Build(condition, kind);
      expected = SortedRows();
    }
    // The third item of the build's pools is refused: the build fails
    // part-way, and the next strategy writes every row once.
    SqlHashJoinTestHooks().PoolItemLimit = 3;
    TRows lines = Build(condition, kind);
    SqlHashJoinTestHooks().PoolItemLimit = -1;
    EXPECT_TRUE(Has(lines, u"Hash join failed - most likely due to a low-memory condition"));
    EXPECT_TRUE(Has(lines, u"Hash join deemed unsuitable"));
    EXPECT_EQ(SortedRows(), expected);
  }
}

// Counts the time-out checks of the calling thread; from the ExpireAt-th
// check on the operation has run out of time.
class CountingTimeout : public IqvOperationTimeout {
 public:
  uint32_t GetRemaining() override { return ExpireAt && Checks + 1 >= ExpireAt ? 1 : 0; }
  void Continue() override { ++Checks; }
  int Checks = 0;
  int ExpireAt = 0;
};

TEST_F(HashJoinTest, BuildAndProbeCheckTheTimeOutEvery4096Rows)
{
  // Keys that never match: both scans run to their end and nothing is
  // written. The storage checks the time-out on its own walks too; a plain
  // scan of each table counts those, and the rest are the hash join's.
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
  Batch->SetLogging(true);
  CountingTimeout timeout;
  IqvOperationTimeout* previous = qvSetThreadTimeout(&timeout);
  const auto scanChecks = [&](TqvSqlTableProxy& aTable) {
    timeout.Checks = 0;
    aTable.FindMatching(false, true, [] { return true; });
    return timeout.Checks;
  };
  const auto hashChecks = [&] {
    // The first build after inserts also settles the storage's own state.
    Build(condition);
    timeout.Checks = 0;
    TRows lines = Build(condition);
    EXPECT_TRUE(HashJoinRan(lines));
    EXPECT_TRUE(Has(lines, u"Driving table:L"));
    const int checks = timeout.Checks;
    return checks - scanChecks(*Left) - scanChecks(*Right);
  };
  // L drives (the smaller table); R is probed.
  struct TStep {
    int32_t AddLeft;
    int32_t AddRight;
    int Checks;
  };
  const TStep steps[] = {
      {4095, 4095, 0}, {0, 1, 1}, {0, 4095, 1}, {0, 1, 2}, {1, 0, 3},
  };
  int32_t left = 0;
  int32_t right = 0;
  for (const TStep& step : steps) {
    Fill(*Left, step.AddLeft, 1 + left);
    Fill(*Right, step.AddRight, 100001 + right);
    left += step.AddLeft;
    right += step.AddRight;
    EXPECT_EQ(hashChecks(), step.Checks) << left << " x " << right;
  }

  // A deadline that has passed ends the join with the time-out error.
  timeout.Checks = 0;
  timeout.ExpireAt = 1;
  EXPECT_THROW(Build(condition), EqvBaseException);
  qvSetThreadTimeout(previous);
}

TEST_F(HashJoinTest, TopLimitAndSkipCountTheHashJoinsRows)
{
  for (int32_t a : {1, 2, 2, 3, 4})
    Insert(*Left, {Variant(a), Variant(0)});
  for (int32_t b : {2, 3, 3, 4, 4, 4})
    Insert(*Right, {Variant(b), Variant(0)});
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
  Build(condition);
  const TRows all = ResultRows();
  ASSERT_EQ(all.size(), 7u);
  struct TCase {
    int64_t Limit;
    int64_t Skip;
  };
  for (const TCase& c : {TCase{3, 0}, TCase{3, 2}, TCase{2, 5}, TCase{4, 6}, TCase{0, 0}, TCase{5, 9}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit << " skip " << c.Skip);
    Build(condition, qvSqlRowJoinInner, true, c.Limit, c.Skip);
    const size_t from = std::min<size_t>(all.size(), size_t(c.Skip));
    const size_t to = std::min<size_t>(all.size(), size_t(c.Skip + c.Limit));
    EXPECT_EQ(ResultRows(), TRows(all.begin() + from, all.begin() + to));
  }
}

}  // namespace
}  // namespace qvsqlHashJoin_test
}  // namespace quill::test
