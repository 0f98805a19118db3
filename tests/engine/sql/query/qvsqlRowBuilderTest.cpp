// The row builder driven directly on real tables: outer-join completion
// (LEFT, RIGHT, FULL) against hand-computed rows, TOP limit and skip, rows
// matching several OR terms, the time-out check of the nested loop and the
// plan-log lines of a build. Conditions are parsed from SQL text and bound
// to the tables through a statement that resolves their columns.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"
#include "tests/engine/sql/query/RowBuilderTestSupport.h"

namespace quill {

// Marks a build as optimized, as the planner does once a term has a key
// relation.
class TqvSqlRowBuilderTestAccess {
 public:
  static void SetOptimized(TqvSqlRowBuilder& aBuilder) { aBuilder.fOptimized = true; }
};

namespace test {
namespace qvsqlRowBuilder_test {
namespace {

using platform::Variant;
using sqltest::TFakeStatement;

class RowBuilderTest : public RowBuilderTablesTest {
 protected:
  // The SELECT of aText (with aInner the one inside its WHERE's IN), kept
  // parsed for the test.
  TqvSqlSELECT* ParseSelect(const std::u16string& aText, bool aInner)
  {
    TqvSqlSELECT* select = ParseKept(aText + u";");
    if (select && aInner) {
      TqvSqlSELECT* inner = nullptr;
      select->ForEachNode(
          [](void* aUserData, TqvSqlNode* aNode, void*) {
            if (auto* found = dynamic_cast<TqvSqlSELECT*>(aNode);
                found && found->GetParent() && found->GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo))
              *static_cast<TqvSqlSELECT**>(aUserData) = found;
          },
          &inner, nullptr, true);
      select = inner;
    }
    EXPECT_NE(select, nullptr);
    return select;
  }
};

TEST_F(RowBuilderTest, OuterJoinsAddTheUnmatchedRowsWithThePartnerNull)
{
  // L.a: 1, 2, 3, NULL; R.b: 2, 3, 3, 4. Matches: 2-2, 3-3, 3-3.
  for (const Variant& a : {Variant(1), Variant(2), Variant(3), Variant::Null()})
    Insert(*Left, {a, Variant(0)});
  for (int32_t b : {2, 3, 3, 4})
    Insert(*Right, {Variant(b), Variant(0)});
  TqvSqlCondExp* on = Condition(u"L.a = R.b");
  // The nested loops' order of the unmatched rows.
  TqvSqlJoinStrategyScope nestedLoops(TqvSqlJoinStrategy::NestedLoop);

  struct TCase {
    uint8_t Kind;
    TRows Unmatched;  // after the matches, in this order
  };
  const TCase cases[] = {
      {qvSqlRowJoinInner, {}},
      {qvSqlRowJoinLeft, {u"1|-", u"-|-"}},
      {qvSqlRowJoinRight, {u"-|4"}},
      {qvSqlRowJoinFull, {u"1|-", u"-|-", u"-|4"}},  // table 0's first
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Kind));
    Result->EmptyTable();
    auto builder = JoinBuilder(on);
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.JoinKind = c.Kind;
    builder->BuildRows(args);
    TRows rows = ResultRows();
    ASSERT_EQ(rows.size(), 3 + c.Unmatched.size());
    TRows matches(rows.begin(), rows.begin() + 3);
    std::sort(matches.begin(), matches.end());
    EXPECT_EQ(matches, (TRows{u"2|2", u"3|3", u"3|3"}));
    EXPECT_EQ(TRows(rows.begin() + 3, rows.end()), c.Unmatched);
  }
}

TEST_F(RowBuilderTest, TopWritesTheRowsFromItsStartAndStopsAfterTheLast)
{
  for (int32_t k = 1; k <= 10; ++k)
    Insert(*Left, {Variant(k), Variant(0)});
  struct TCase {
    int64_t Limit;
    int64_t Skip;  // TOP's start value - 1
    TRows Written;
    int32_t RowsRead;  // the scan stops at the last row the limit needs
  };
  const TCase cases[] = {
      {3, 0, {u"1|-", u"2|-", u"3|-"}, 3},
      {3, 2, {u"3|-", u"4|-", u"5|-"}, 5},
      {0, 0, {}, 1},  // stops at the first qualifying row
      {2, 8, {u"9|-", u"10|-"}, 10},
      {5, 12, {}, 10},
      {-1, 0, {u"1|-", u"2|-", u"3|-", u"4|-", u"5|-", u"6|-", u"7|-", u"8|-", u"9|-", u"10|-"}, 10},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit << " skip " << c.Skip);
    Result->EmptyTable();
    TqvSqlRowBuilder builder(&Context, false, false, nullptr, Batch.get(), nullptr, nullptr, nullptr);
    builder.AddTable(Left.get());
    builder.SetTargetTable(Result.get());
    builder.AddTargetField(Left->GetField(0), Result->GetField(0));
    builder.SetTopLimit(c.Limit);
    builder.SetTopSkip(c.Skip);
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    builder.BuildRows(args);
    EXPECT_EQ(ResultRows(), c.Written);
    EXPECT_EQ(args.RowsRead, c.RowsRead);
  }
}

TEST_F(RowBuilderTest, ARowMatchingSeveralOrTermsComesOnce)
{
  for (int32_t a : {1, 2, 2, 3})
    Insert(*Left, {Variant(a), Variant(0)});
  for (int32_t b : {3, 4, 3})
    Insert(*Right, {Variant(b), Variant(0)});
  // Every combination with L.a = 2, R.b = 3 or a sum of 5, each once: the
  // four 2-3 combinations satisfy all three terms.
  TqvSqlCondExp* condition = Condition(u"L.a = 2 OR R.b = 3 OR L.a + R.b = 5");
  const TRows expected = {u"1|3", u"1|3", u"1|4", u"2|3", u"2|3", u"2|3",
                          u"2|3", u"2|4", u"2|4", u"3|3", u"3|3"};

  for (bool optimized : {false, true}) {
    SCOPED_TRACE(optimized ? "per OR term" : "one nested loop");
    Result->EmptyTable();
    auto builder = JoinBuilder(condition);
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    if (optimized) {
      // The plan of a first build, then the terms run one by one (the
      // build without optimisation keeps that plan).
      builder->BuildRows(args);
      Result->EmptyTable();
      TqvSqlRowBuilderTestAccess::SetOptimized(*builder);
      args.Optimize = false;
      for (int32_t t = 0; t < condition->GetTermCount(); ++t) {
        TqvSqlRowRangeList* list = builder->GetTermList(t);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetCount(), 2);
        EXPECT_EQ(list->GetRange(1)->GetTable(), Left.get());  // the first FROM table outermost
      }
    }
    builder->BuildRows(args);
    EXPECT_EQ(builder->IsOptimized(), optimized);
    TRows rows = ResultRows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(builder->GetRowsEmitted(), int64_t(expected.size()));
  }
}

// Counts the time-out checks of the calling thread.
class CountingTimeout : public IqvOperationTimeout {
 public:
  uint32_t GetRemaining() override { return ExpireAt && Checks + 1 >= ExpireAt ? 1 : 0; }
  void Continue() override { ++Checks; }
  int Checks = 0;
  int ExpireAt = 0;
};

TEST_F(RowBuilderTest, TheNestedLoopChecksTheTimeOutEvery1024RowsVisited)
{
  for (int32_t a = 0; a < 100; ++a)
    Insert(*Left, {Variant(a), Variant(0)});
  for (int32_t b = 0; b < 30; ++b)
    Insert(*Right, {Variant(b), Variant(0)});
  // 30 outer rows and 30 x 100 inner rows: 3030 visited.
  TqvSqlCondExp* condition = Condition(u"L.a = R.b + 1000");
  CountingTimeout timeout;
  IqvOperationTimeout* previous = qvSetThreadTimeout(&timeout);
  auto builder = JoinBuilder(condition);
  TqvSqlBuildRowsArgs args;
  args.Context = &Context;
  builder->BuildRows(args);
  EXPECT_EQ(args.RowsRead, 3030);
  EXPECT_EQ(timeout.Checks, 2);

  timeout.Checks = 0;
  timeout.ExpireAt = 2;
  EXPECT_THROW(builder->BuildRows(args), EqvBaseException);
  qvSetThreadTimeout(previous);
  EXPECT_EQ(ResultRows(), TRows{});
}

TEST_F(RowBuilderTest, ABuildNarratesItsPlanToTheBatchLog)
{
  Insert(*Left, {Variant(1), Variant(0)});
  Insert(*Right, {Variant(1), Variant(0)});
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  Batch->SetLogging(true);
  TqvSqlJoinStrategyScope nestedLoops(TqvSqlJoinStrategy::NestedLoop);
  auto builder = JoinBuilder(condition);
  TqvSqlBuildRowsArgs args;
  args.Context = &Context;
  Batch->ClearLogLines();
  builder->BuildRows(args);
  ASSERT_NE(Batch->GetLogLines(), nullptr);
  TRows lines = *Batch->GetLogLines();
  ASSERT_GE(lines.size(), 3u);
  ASSERT_TRUE(lines[lines.size() - 2].starts_with(u"Elapsed in rowbuilder:"));
  lines[lines.size() - 2] = u"Elapsed in rowbuilder:";
  const TRows expected = {
      u" ",
      u"Processing row build on behalf of",
      u" ",
      u"Participating tables:",
      u"  L, R, ",
      u"Hash join deemed unsuitable",
      u"Merge join deemed unsuitable",
      u"Using standard join",
      u" ",
      u"Analyzing relation L.a = R.b;",
      // Inside the relation scan and the OR term (two steps); the outermost
      // table first, each inner one a step deeper.
      u"     ",
      u"    Using access path:",
      u"     ",
      u"      Table:L (Estimated records: 1)",
      u"      no relation",
      u"       ",
      u"        Table:R (Estimated records: 1)",
      u"        no relation",
      u"         ",
      u"    ------------------------------------------------------------",
      u"Rows written: 1",
      u"Elapsed in rowbuilder:",
      u" ",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RowBuilderTest, ThreeTablesGiveEveryCombinationTheConditionHolds)
{
  CreateTable(u"T", Dictionary({{u"c", qvtInt32}}).get());
  TProxyPtr third = Open(u"T");
  ASSERT_TRUE(third);
  Statement->ColumnTables.push_back(third.get());
  const int32_t as[] = {1, 2, 3, 2};
  const int32_t bs[] = {2, 3, 2};
  const int32_t ms[] = {7, 8, 8};
  const int32_t cs[] = {8, 7, 9, 8};
  for (int32_t a : as)
    Insert(*Left, {Variant(a), Variant(0)});
  for (size_t i = 0; i < 3; ++i)
    Insert(*Right, {Variant(bs[i]), Variant(ms[i])});
  for (int32_t c : cs)
    Insert(*third, {Variant(c)});
  TqvSqlCondExp* condition = Condition(u"L.a = R.b AND R.m = T.c AND L.a + T.c > 9");

  TRows expected;
  for (int32_t a : as)
    for (size_t i = 0; i < 3; ++i)
      for (int32_t c : cs)
        if (a == bs[i] && ms[i] == c && a + c > 9)
          expected.push_back(platform::IntToStr(a) + u"|" + platform::IntToStr(ms[i]) + u"|" + platform::IntToStr(c));
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  TqvSqlRowBuilder builder(&Context, false, false, condition, Batch.get(), nullptr, nullptr, nullptr);
  builder.AddTable(Left.get());
  builder.AddTable(Right.get());
  builder.AddTable(third.get());
  TRows rows;
  const auto value = [](TqvSqlTableProxy& aTable, int32_t aField) {
    Variant v;
    aTable.GetField(aField)->GetValue(v);
    return v.AsString();
  };
  TqvSqlBuildRowsArgs args;
  args.Context = &Context;
  // The plain nested loop in FROM order.
  args.Optimize = false;
  args.RowCallback = [&](void*, void*) {
    rows.push_back(value(*Left, 0) + u"|" + value(*Right, 1) + u"|" + value(*third, 0));
    return true;
  };
  builder.BuildRows(args);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
  // T (the last FROM table) is the outer loop: its 4 rows, R's 3 rows under
  // each, and L's 4 rows only under the 5 pairs with R.m = T.c (the factor
  // checkable at R's level): 4 + 12 + 20.
  EXPECT_EQ(args.RowsRead, 36);
  Statement->ColumnTables.pop_back();
}

TEST_F(RowBuilderTest, AColumnSubQueryLogsOnlyItsFirstBuild)
{
  Insert(*Left, {Variant(1), Variant(0)});
  Insert(*Right, {Variant(1), Variant(0)});
  TqvSqlCondExp* condition = Condition(u"L.a = R.b");
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  TqvSqlRowBuilder builder(&Context, true, false, condition, Batch.get(), nullptr, nullptr, nullptr);
  builder.AddTable(Left.get());
  builder.AddTable(Right.get());
  TqvSqlBuildRowsArgs args;
  args.Context = &Context;
  args.RowCallback = [](void*, void*) { return true; };
  Batch->ClearLogLines();
  builder.BuildRows(args);
  ASSERT_NE(Batch->GetLogLines(), nullptr);
  const TRows first = *Batch->GetLogLines();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[first.size() - 2], u"Rowset used as column sub-query - only this first pass is logged");
  EXPECT_NE(std::find(first.begin(), first.end(), u"  L - Rows in table:1"), first.end());
  EXPECT_TRUE(builder.IsLoggedOnce());

  builder.BuildRows(args);
  EXPECT_EQ(*Batch->GetLogLines(), first);
  EXPECT_EQ(builder.GetRowsEmitted(), 1);
}

// The merge join needs tables of a real database proxy (its indirection
// tables are temporary tables of that database) and a join expression.
class RowBuilderMergeJoinTest : public RowBuilderTest {
 protected:
  // Its databases live in memory: the time-out case writes a thousand rows.
  RowBuilderMergeJoinTest() { PreferMemoryFolder(); }

  void SetUp() override
  {
    RowBuilderTest::SetUp();
    Proxy = GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, 0);
    for (const Variant& a : {Variant(3), Variant(1), Variant(2), Variant(2), Variant::Null()})
      Insert(*Left, {a, Variant(0)});
    for (const Variant& b : {Variant(2), Variant(3), Variant(3), Variant(1), Variant::Null(), Variant(2)})
      Insert(*Right, {b, Variant(0)});
    Left = Proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"L");
    Right = Proxy->OpenTable(nullptr, u"", u"", true, 0, u"", u"R");
    ASSERT_TRUE(Left && Right);
    Statement->ColumnTables = {Left.get(), Right.get()};
    Join.reset(platform::Create<TqvSqlJoinTableExp>(nullptr));
    SetSqlJoinStrategy(TqvSqlJoinStrategy::Merge);
  }
  void TearDown() override
  {
    SetSqlJoinStrategy(TqvSqlJoinStrategy::Automatic);
    Join.reset();
    RowBuilderTest::TearDown();
  }
  std::unique_ptr<TqvSqlRowBuilder> MergeBuilder(TqvSqlCondExp* aCondition)
  {
    auto builder = std::make_unique<TqvSqlRowBuilder>(&Context, false, false, aCondition, Batch.get(), Proxy,
                                                      Join.get(), nullptr);
    builder->AddTable(Left.get());
    builder->AddTable(Right.get());
    builder->SetTargetTable(Result.get());
    builder->AddTargetField(Left->GetField(0), Result->GetField(0));
    builder->AddTargetField(Right->GetField(0), Result->GetField(1));
    return builder;
  }
  bool Merged() const
  {
    const TRows* lines = Batch->GetLogLines();
    return lines && std::find(lines->begin(), lines->end(), u"Merge join") != lines->end();
  }

  TqvSqlDatabaseProxy* Proxy = nullptr;
  TqvSqlOwned<TqvSqlJoinTableExp> Join;
};

TEST_F(RowBuilderMergeJoinTest, TopCountsTheMergedRowsFromItsStartOnEveryBuild)
{
  // L.a: 3, 1, 2, 2, NULL; R.b: 2, 3, 3, 1, NULL, 2. The merge writes in key
  // order: 1-1, four 2-2, two 3-3 (LEFT: the NULL row of L first).
  TqvSqlCondExp* on = Condition(u"L.a = R.b");
  Batch->SetLogging(true);
  struct TCase {
    uint8_t Kind;
    int64_t Limit;
    int64_t Skip;  // TOP's start value - 1
    TRows Written;
  };
  const TCase cases[] = {
      {qvSqlRowJoinInner, -1, 0, {u"1|1", u"2|2", u"2|2", u"2|2", u"2|2", u"3|3", u"3|3"}},
      {qvSqlRowJoinInner, 2, 0, {u"1|1", u"2|2"}},
      {qvSqlRowJoinInner, 3, 4, {u"2|2", u"3|3", u"3|3"}},
      {qvSqlRowJoinInner, 5, 6, {u"3|3"}},
      {qvSqlRowJoinInner, 0, 0, {}},
      {qvSqlRowJoinLeft, 2, 0, {u"-|-", u"1|1"}},
      {qvSqlRowJoinLeft, 2, 1, {u"1|1", u"2|2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.Kind) << " limit " << c.Limit << " skip " << c.Skip);
    auto builder = MergeBuilder(on);
    builder->SetTopLimit(c.Limit);
    builder->SetTopSkip(c.Skip);
    // A second build of the same builder counts from its start again.
    for (int build = 0; build < 2; ++build) {
      Result->EmptyTable();
      Batch->ClearLogLines();
      TqvSqlBuildRowsArgs args;
      args.Context = &Context;
      args.JoinKind = c.Kind;
      builder->BuildRows(args);
      EXPECT_TRUE(Merged());
      EXPECT_EQ(ResultRows(), c.Written);
    }
  }
}

// The merge join checks the time-out every 1024 rows it copies into an
// indirection table and every 1024 merge passes.
TEST_F(RowBuilderMergeJoinTest, CopiesAndMergePassesCheckTheTimeOutEvery1024)
{
  TqvSqlCondExp* on = Condition(u"L.a = R.b");
  Batch->SetLogging(true);
  CountingTimeout timeout;
  IqvOperationTimeout* previous = qvSetThreadTimeout(&timeout);
  const auto checks = [&](uint8_t aKind) {
    Result->EmptyTable();
    Batch->ClearLogLines();
    timeout.Checks = 0;
    auto builder = MergeBuilder(on);
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.JoinKind = aKind;
    builder->BuildRows(args);
    EXPECT_TRUE(Merged());
    return timeout.Checks;
  };
  // Keys of L that R does not have, from aFirst on, in one transaction.
  const auto addToLeft = [&](int32_t aCount, int32_t aFirst) {
    TProxyPtr table = Proxy->OpenTable(nullptr, u"", u"", true, 1, u"", u"L");
    ASSERT_EQ(Proxy->StartTransaction(false, true), 0);
    for (int32_t i = 0; i < aCount; ++i)
      Insert(*table, {Variant(aFirst + i), Variant(0)});
    Proxy->Commit();
  };
  // L: 3, 1, 2, 2, NULL and 1000 ... 2017: 1023 rows in 1022 key groups;
  // R: 2, 3, 3, 1, NULL, 2 in 4. Both sides are copied into indirection
  // tables. The inner join stops when R runs out (5 passes); the full join
  // passes over every remaining group of L (1023 passes).
  addToLeft(1018, 1000);
  const int inner1023 = checks(qvSqlRowJoinInner);
  const int full1023 = checks(qvSqlRowJoinFull);
  addToLeft(1, 5000);
  // The 1024th row copied: one check more.
  EXPECT_EQ(checks(qvSqlRowJoinInner), inner1023 + 1);
  // One more group of L: the 1024th pass checks as well.
  addToLeft(1, 5001);
  EXPECT_EQ(checks(qvSqlRowJoinFull), full1023 + 2);

  timeout.ExpireAt = 1;
  EXPECT_THROW(checks(qvSqlRowJoinFull), EqvBaseException);
  qvSetThreadTimeout(previous);
}

// ORDER BY over one table: an index in the requested direction gives the
// rows as they are read, one in the opposite direction by a backward scan;
// both report output order 2. An index over another column gives no order.
TEST_F(RowBuilderTest, AnOrderIndexInEitherDirectionGivesTheRowsInOrder)
{
  // Read backwards, a descending index with NULLs at top puts them last:
  // it serves an ascending order with NULLs at bottom, not at top.
  struct TCase {
    const char16_t* Table;
    int32_t IndexField;
    bool Ascending;
    TqvNullBehaviour Nulls;
    uint8_t Order;
    bool Reverse;
    const char16_t* Line;
  };
  const TCase cases[] = {
      {u"Up", 0, true, nbTop, qvSqlOutputOrdered, false, u"Match! :1: ByKey"},
      {u"Down", 0, false, nbBottom, qvSqlOutputOrdered, true, u"Reverse match! :ByKey"},
      {u"DownNullsFirst", 0, false, nbTop, qvSqlOutputUnordered, false, nullptr},
      {u"Other", 1, true, nbTop, qvSqlOutputUnordered, false, nullptr},
  };
  Batch->SetLogging(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Table));
    auto dictionary = Dictionary({{u"k", qvtInt32}, {u"v", qvtInt32}});
    AddIndex(dictionary.get(), u"ByKey", {c.IndexField});
    auto* indices = dictionary->GetIndicesDescriptor();
    TqvIndexDescriptor* index = indices->GetIndex(indices->GetIndexCount() - 1);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyField(0)->SetAscending(c.Ascending);
    CreateTable(c.Table, dictionary.get());
    TProxyPtr table = Open(c.Table);
    ASSERT_TRUE(table);
    for (int32_t k : {3, 1, 5, 2, 4})
      Insert(*table, {Variant(k), Variant(10 - k)});

    TqvSqlRowBuilder builder(&Context, false, false, nullptr, Batch.get(), nullptr, nullptr, nullptr);
    builder.AddTable(table.get());
    TqvSqlRowBuilder::TOrderKey order(
        TqvIndexDescriptor::CreateNumbered(0, u"OrderByIndex", 0, &TqvCompKeyDescriptor::ClassInfo));
    static_cast<TqvCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(0)->SetNullBehaviour(c.Nulls);
    builder.SetOrderKey(std::move(order));
    builder.SetHasOrderBy(true);
    TRows keys;
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.RowCallback = [&](void*, void*) {
      Variant value;
      table->GetField(0)->GetValue(value);
      keys.push_back(value.AsString());
      return true;
    };
    Batch->ClearLogLines();
    builder.BuildRows(args);
    EXPECT_EQ(builder.GetOutputOrder(), c.Order);
    EXPECT_EQ(builder.IsReverse(), c.Reverse);
    if (c.Order == qvSqlOutputOrdered)
      EXPECT_EQ(keys, (TRows{u"1", u"2", u"3", u"4", u"5"}));
    else
      EXPECT_EQ(keys.size(), 5u);
    const TRows& lines = *Batch->GetLogLines();
    if (c.Line)
      EXPECT_NE(std::find(lines.begin(), lines.end(), std::u16string(c.Line)), lines.end());
  }
}

// After an optimized run the active index gives the order only for a
// SELECT that is read once and orders by its own table: an IN sub-query
// (its rows are looked up), a correlated one and an ORDER BY naming
// another table are refused, though the key range itself read in order.
TEST_F(RowBuilderTest, TheActiveIndexOrderIsRefusedForInAndCorrelatedQueries)
{
  auto dictionary = Dictionary({{u"a", qvtInt32}, {u"n", qvtInt32}});
  AddIndex(dictionary.get(), u"ByA", {0});
  CreateTable(u"Ord", dictionary.get());
  TProxyPtr table = Open(u"Ord");
  ASSERT_TRUE(table);
  for (int32_t k : {3, 1, 5, 2, 4})
    Insert(*table, {Variant(k), Variant(k)});
  Statement->ColumnTables = {table.get()};
  TqvSqlCondExp* condition = Condition(u"a >= 2");
  struct TCase {
    const char16_t* Query;
    bool Inner;
    bool Correlated;
  };
  const TCase cases[] = {
      {u"SELECT a FROM Ord WHERE a IN (SELECT a FROM Ord ORDER BY a)", true, false},
      {u"SELECT a FROM Ord ORDER BY a", false, true},
      {u"SELECT a FROM Ord ORDER BY Other.a", false, false},
  };
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Query));
    TqvSqlSELECT* select = ParseSelect(c.Query, c.Inner);
    ASSERT_NE(select, nullptr);
    select->SetCorrelated(c.Correlated);
    TqvSqlRowBuilder builder(&Context, false, false, condition, Batch.get(), nullptr, nullptr, select);
    builder.AddTable(table.get());
    TqvSqlRowBuilder::TOrderKey order(
        TqvIndexDescriptor::CreateNumbered(0, u"OrderByIndex", 0, &TqvCompKeyDescriptor::ClassInfo));
    static_cast<TqvCompKeyDescriptor*>(order->GetKeyDescriptor())
        ->AddKeyField(0)
        ->GetCustomStrings()
        .SetValue(u"Name", u"a");
    builder.SetOrderKey(std::move(order));
    builder.SetHasOrderBy(true);
    TRows keys;
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.RowCallback = [&](void*, void*) {
      Variant value;
      table->GetField(0)->GetValue(value);
      keys.push_back(value.AsString());
      return true;
    };
    Batch->ClearLogLines();
    builder.BuildRows(args);
    EXPECT_EQ(keys, (TRows{u"2", u"3", u"4", u"5"}));
    EXPECT_EQ(builder.GetOutputOrder(), qvSqlOutputUnordered);
    const TRows& lines = *Batch->GetLogLines();
    const auto has = [&](std::u16string_view aLine) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::u16string& aText) { return platform::Trim(aText) == aLine; });
    };
    EXPECT_TRUE(has(u"Output will already be sorted correctly"));
    EXPECT_FALSE(has(u"Output already sorted correctly"));
  }
}

}  // namespace
}  // namespace qvsqlRowBuilder_test
}  // namespace test
}  // namespace quill
