// The row builder over a table whose index gives the requested order, when
// its consumer sorts unordered rows itself: a table whose records take
// more than half the block cache (1 MB here) is read in storage order, one
// within the cache or with more rows than the consumer keeps along the
// index. Either way the plan-log lines are the same, the build reports its
// output ordered and the index stays the active one; rows of equal keys
// come in record order, as the index orders them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "tests/engine/sql/query/RowBuilderTestSupport.h"

namespace quill::test {
namespace qvsqlRowBuilderStorageOrder_test {
namespace {

using platform::Variant;
using TKeyRow = std::pair<int32_t, int32_t>;

class RowBuilderStorageOrderTest : public RowBuilderTablesTest {
 protected:
  RowBuilderStorageOrderTest()
  {
    fMaxRamMB = 1;
    // Each of the rows below commits on its own.
    PreferMemoryFolder();
  }

  // W (k, id, pad): 1,220 records of about 600 bytes, k with ties, indexed
  // by ByK; some records deleted and their slots taken by later rows, so
  // that storage order is not the order of id.
  void CreateTables() override
  {
    auto dictionary = Dictionary({{u"k", qvtInt32}, {u"id", qvtInt32}, {u"pad", qvtNullString, 600}});
    AddIndex(dictionary.get(), u"ByK", {0});
    CreateTable(u"W", dictionary.get());
    Wide = Open(u"W");
    ASSERT_TRUE(Wide);
    int32_t id = 0;
    for (; id < 1400; ++id)
      ASSERT_NO_FATAL_FAILURE(Insert(*Wide, {Variant(id * 7919 % 300), Variant(id), Variant(u"x")}));
    Wide->SetActiveIndex(u"");
    int32_t seen = 0;
    for (bool ok = Wide->First(); ok; ok = Wide->Next())
      if (++seen % 5 == 0)
        ASSERT_EQ(Wide->DeleteRecord(), 0);
    for (; id < 1500; ++id)
      ASSERT_NO_FATAL_FAILURE(Insert(*Wide, {Variant(id * 7919 % 300), Variant(id), Variant(u"y")}));
  }
  void TearDown() override
  {
    Wide.reset();
    RowBuilderTablesTest::TearDown();
  }

  static TKeyRow KeyRow(TqvSqlTableProxy& aTable)
  {
    Variant k;
    Variant id;
    aTable.GetField(0)->GetValue(k);
    aTable.GetField(1)->GetValue(id);
    return {int32_t(k.AsInt64()), int32_t(id.AsInt64())};
  }

  // The rows of aTable in storage order.
  static std::vector<TKeyRow> StorageRows(TqvSqlTableProxy& aTable)
  {
    std::vector<TKeyRow> rows;
    aTable.SetActiveIndex(u"");
    for (bool ok = aTable.First(); ok; ok = aTable.Next())
      rows.push_back(KeyRow(aTable));
    return rows;
  }

  struct TBuild {
    std::vector<TKeyRow> Rows;
    TRows Lines;
    bool StorageOrder = false;
    uint8_t Output = 0;
    std::u16string ActiveIndex;
  };
  // One build over aTable ordered by its first column, the consumer
  // keeping up to aKept rows.
  TBuild Build(TqvSqlTableProxy& aTable, size_t aKept)
  {
    aTable.SetActiveIndex(u"");
    TqvSqlRowBuilder builder(&Context, false, false, nullptr, Batch.get(), nullptr, nullptr, nullptr);
    builder.AddTable(&aTable);
    TqvSqlRowBuilder::TOrderKey order(
        TqvIndexDescriptor::CreateNumbered(0, u"OrderByIndex", 0, &TqvCompKeyDescriptor::ClassInfo));
    static_cast<TqvCompKeyDescriptor*>(order->GetKeyDescriptor())
        ->AddKeyField(0)
        ->GetCustomStrings()
        .SetValue(u"Name", aTable.GetField(0)->GetName());
    builder.SetOrderKey(std::move(order));
    builder.SetHasOrderBy(true);
    builder.SetSortsUnorderedRows(aKept);
    TBuild build;
    TqvSqlBuildRowsArgs args;
    args.Context = &Context;
    args.RowCallback = [&](void*, void*) {
      build.Rows.push_back(KeyRow(aTable));
      return true;
    };
    Batch->ClearLogLines();
    builder.BuildRows(args);
    if (const TRows* lines = Batch->GetLogLines())
      build.Lines = *lines;
    // The elapsed time differs from run to run.
    std::erase_if(build.Lines, [](const std::u16string& aLine) { return aLine.starts_with(u"Elapsed"); });
    build.StorageOrder = builder.ReadInStorageOrder();
    build.Output = builder.GetOutputOrder();
    build.ActiveIndex = aTable.GetActiveIndexName();
    return build;
  }

  TProxyPtr Wide;
};

TEST_F(RowBuilderStorageOrderTest, ATableTooBigForTheCacheIsReadInStorageOrderUnderTheSamePlan)
{
  Batch->SetLogging(true);
  Batch->SetVerbose(true);
  const std::vector<TKeyRow> stored = StorageRows(*Wide);
  ASSERT_EQ(stored.size(), 1220u);
  const TBuild walked = Build(*Wide, 0);
  const TBuild scanned = Build(*Wide, 100000);
  // More rows than the consumer keeps: along the index.
  const TBuild tooMany = Build(*Wide, 1000);

  EXPECT_FALSE(walked.StorageOrder);
  EXPECT_TRUE(scanned.StorageOrder);
  EXPECT_FALSE(tooMany.StorageOrder);
  EXPECT_EQ(scanned.Rows, stored);
  EXPECT_EQ(tooMany.Rows, walked.Rows);
  // Sorted by key alone with ties kept in storage order, the scanned rows
  // are the index's rows: ties go by record number along it too.
  std::vector<TKeyRow> sorted = scanned.Rows;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TKeyRow& aA, const TKeyRow& aB) { return aA.first < aB.first; });
  EXPECT_EQ(sorted, walked.Rows);
  EXPECT_NE(scanned.Rows, walked.Rows);
  for (const TBuild* build : {&scanned, &tooMany}) {
    EXPECT_EQ(build->Lines, walked.Lines);
    EXPECT_EQ(build->Output, qvSqlOutputOrdered);
    EXPECT_EQ(build->ActiveIndex, u"ByK");
  }
  EXPECT_TRUE(std::any_of(walked.Lines.begin(), walked.Lines.end(), [](const std::u16string& aLine) {
    return aLine.starts_with(u"Match! :") && aLine.ends_with(u": ByK");
  }));
}

TEST_F(RowBuilderStorageOrderTest, ATableWithinTheCacheIsWalkedAlongTheIndex)
{
  auto dictionary = Dictionary({{u"k", qvtInt32}, {u"id", qvtInt32}});
  AddIndex(dictionary.get(), u"ByK", {0});
  CreateTable(u"Small", dictionary.get());
  TProxyPtr small = Open(u"Small");
  ASSERT_TRUE(small);
  for (int32_t id = 0; id < 1400; ++id)
    ASSERT_NO_FATAL_FAILURE(Insert(*small, {Variant(id * 7919 % 300), Variant(id)}));
  const TBuild build = Build(*small, 100000);
  EXPECT_FALSE(build.StorageOrder);
  EXPECT_TRUE(std::is_sorted(build.Rows.begin(), build.Rows.end()));
  EXPECT_EQ(build.Rows.size(), 1400u);
}

}  // namespace
}  // namespace qvsqlRowBuilderStorageOrder_test
}  // namespace quill::test
