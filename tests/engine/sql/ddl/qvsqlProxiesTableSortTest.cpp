// Sort indices and derived tables of the table proxy, on the real engine:
// orders checked row by row, derived copies against a plain model of small
// random tables with NULLs and repeated rows, and automatic join indices
// checked by the reference numbers they report.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerTransContext.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlProxiesTableSort_test {
namespace {

using platform::Variant;

// A row of the model: an integer and a text, each possibly NULL.
struct TRow {
  // An empty optional stands for NULL. It compares less than any value, which gives the model the
  // same NULLs-first order as the sort index.
  std::optional<int32_t> A;
  std::optional<std::u16string> B;
  bool operator<(const TRow& aOther) const { return std::tie(A, B) < std::tie(aOther.A, aOther.B); }
  // Two NULLs count as equal here, as they do for a distinct copy. HasDuplicateRows judges them
  // differently, so the test of it adds its own condition.
  bool operator==(const TRow& aOther) const = default;
};

// Returns the message of the engine exception raised by the action, or an empty text when it
// succeeds, so a comparison with an expected message then fails.
template <class F>
std::u16string Failure(F&& aAction)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return e.GetErrorMessage();
  }
  return u"";
}

// Turns model rows into engine tables and back: TempTable and Insert write them, Current and Rows
// read them. A test can then compare plain vectors and sets. Server and Proxy reach the engine's
// database beneath the fixture.
class SqlTableProxySortTest : public SqlProxyTest {
 protected:
  TqvServerDatabase* Server() const { return static_cast<TqvServerDatabase*>(fDatabase); }
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(Server(), 2048, 0); }
  // Used to show that a table operation ends the transaction it started and leaves one opened by
  // the caller alone.
  bool InTransaction() const
  {
    return dynamic_cast<TqvServerTransContext*>(Server()->GetTransContext())->GetTransaction() != nullptr;
  }

  // Callers dereference the result inside the call that uses it; the list lives until the end of
  // that statement and no longer.
  static std::unique_ptr<TqvSqlFieldDefList> Defs(const std::vector<TColumn>& aColumns)
  {
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    for (const TColumn& column : aColumns) {
      TqvSqlFieldDef def;
      def.Name = column.Name;
      def.Type = column.Type;
      def.Units = column.Units;
      defs->AddField(std::move(def));
    }
    return defs;
  }
  // A temporary result table (A Int32, B NullString 12) holding aRows.
  TProxyPtr TempTable(const std::vector<TRow>& aRows)
  {
    // The width of 12 keeps the key small enough for a sort index; the tests that need a key too
    // wide build their own table with 1500.
    TProxyPtr table = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"B", qvtNullString, 12}}));
    for (const TRow& row : aRows)
      Insert(*table, row);
    return table;
  }
  // Sets both fields in every case, writing NULL explicitly for an empty optional. A failed ASSERT
  // leaves only this function, not the calling test.
  static void Insert(TqvSqlTableProxy& aTable, const TRow& aRow)
  {
    aTable.InitRecord();
    aTable.GetField(0)->SetValue(aRow.A ? Variant(*aRow.A) : Variant::Null(), false, true);
    aTable.GetField(1)->SetValue(aRow.B ? Variant(*aRow.B) : Variant::Null(), false, true);
    ASSERT_EQ(aTable.InsertRecord(false), 0);
  }
  // The reverse of Insert: a NULL field stays an empty optional. Narrowing to int32_t loses
  // nothing, because the column is an Int32.
  static TRow Current(TqvSqlTableProxy& aTable)
  {
    Variant a, b;
    aTable.GetField(0)->GetValue(a);
    aTable.GetField(1)->GetValue(b);
    TRow row;
    if (!a.IsNull())
      row.A = int32_t(a.AsInt64());
    if (!b.IsNull())
      row.B = b.AsString();
    return row;
  }
  // The rows in the table's current order.
  static std::vector<TRow> Rows(TqvSqlTableProxy& aTable)
  {
    std::vector<TRow> rows;
    // Starts with First, so an earlier position does not matter, but the table is left behind its
    // last row. Code that reads on from the current position must reset it first.
    for (bool found = aTable.First(); found; found = aTable.Next())
      rows.push_back(Current(aTable));
    return rows;
  }
  // The rows depend on the seed and on the number and order of draws, so an extra draw changes all
  // rows after it.
  static std::vector<TRow> RandomRows(std::mt19937& aRandom, int32_t aCount)
  {
    static const std::u16string kTexts[] = {u"a", u"B", u"b", u"ab", u"A"};
    std::vector<TRow> rows;
    // Both bounds are included: 0 gives NULL, about one time in six, and 1 to 5 give a value. For
    // A these become 1, 2, 0, 1, 2 through the remainder by 3; for B they pick the five texts at
    // positions 0 to 4. The texts come in pairs that differ only in letter case, so both
    // comparison rules get something to decide.
    std::uniform_int_distribution<int> pick(0, 5);
    for (int32_t i = 0; i < aCount; ++i) {
      TRow row;
      if (int v = pick(aRandom); v > 0)
        row.A = v % 3;
      if (int v = pick(aRandom); v > 0)
        row.B = kTexts[v - 1];
      // Repeats of earlier rows are frequent.
      if (!rows.empty() && pick(aRandom) < 2)
        row = rows[size_t(aRandom() % rows.size())];
      rows.push_back(row);
    }
    return rows;
  }
};

TEST(SqlSortableFieldTypeTest, LargeObjectsAndUnknownTypesAreNotSortable)
{
  for (int type = 0; type <= 40; ++type) {
    // Leaves 19 to 21, 29 and everything from 31 on as not sortable. The loop runs to 40 to cover
    // numbers beyond the sortable ones.
    const bool expected = type <= 18 || (type >= 22 && type <= 28) || type == 30;
    EXPECT_EQ(IsSortableFieldType(TqvFieldType(type)), expected) << type;
  }
}

// The sort order of IndexOnAllFields over (A, B): NULLs first, texts
// ignoring case unless asked, then by the exact text to compare runs.
bool OrderedPair(const TRow& aFirst, const TRow& aSecond, bool aCaseSensitive)
{
  // A missing text stays missing and sorts before every text. Ignoring case, "ab" comes before
  // "B", because AB is less than B; compared exactly, "B" comes first, since capitals have the
  // lower codes.
  auto key = [&](const TRow& aRow) {
    std::optional<std::u16string> text = aRow.B;
    if (text && !aCaseSensitive)
      text = platform::UpperCase(*text);
    return std::make_pair(aRow.A, text);
  };
  // True when the second key is not less than the first, so equal keys pass in either order.
  return !(key(aSecond) < key(aFirst));
}

// A sort is accepted when it holds the same rows as the input and each neighbouring pair is in
// order. The two checks are needed together: the order alone would not notice a lost row.
TEST_F(SqlTableProxySortTest, SetSortIndexOrdersEveryColumnNullsFirst)
{
  std::mt19937 random(5);
  for (const bool caseSensitive : {false, true}) {
    const std::vector<TRow> rows = RandomRows(random, 60);
    TProxyPtr table = TempTable(rows);
    ASSERT_EQ(table->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, caseSensitive, false), 0);
    EXPECT_EQ(table->GetActiveIndexName(), u"IndexOnAllFields");
    const std::vector<TRow> sorted = Rows(*table);
    // Multisets, because the random rows repeat and each repeat must survive the sort.
    ASSERT_EQ(std::multiset<TRow>(sorted.begin(), sorted.end()), std::multiset<TRow>(rows.begin(), rows.end()));
    // Starts at 1 to compare each row with the one before it; 60 rows give 59 pairs, which is
    // enough to prove the whole order.
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_TRUE(OrderedPair(sorted[i - 1], sorted[i], caseSensitive)) << caseSensitive << " row " << i;
    // Asked again, the index is only made active.
    ASSERT_EQ(table->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, caseSensitive, false), 0);
    // Beside the reference-number index every result table has.
    EXPECT_EQ(table->GetIndexCount(), 2);
  }
  // A text key wider than the blocks can hold: the records are sorted in
  // place, with the same order, and no index is added.
  TProxyPtr wide = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"B", qvtNullString, 1500}}));
  const std::vector<TRow> rows = RandomRows(random, 80);
  for (const TRow& row : rows)
    Insert(*wide, row);
  ASSERT_EQ(wide->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, false, false), 0);
  // Only the reference-number index is there; the small tables above had 2 at this point.
  EXPECT_EQ(wide->GetIndexCount(), 1);
  const std::vector<TRow> sorted = Rows(*wide);
  ASSERT_EQ(std::multiset<TRow>(sorted.begin(), sorted.end()), std::multiset<TRow>(rows.begin(), rows.end()));
  // The rows come back sorted without an active sort index, so it is the stored order that is
  // tested here.
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_TRUE(OrderedPair(sorted[i - 1], sorted[i], false)) << "row " << i;
}

TEST_F(SqlTableProxySortTest, SetSortIndexRefusals)
{
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Basis", dict.get());
  TProxyPtr base = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Basis");
  ASSERT_NE(base, nullptr);
  // A stored table must not gain an index just because a query wants its rows sorted.
  EXPECT_EQ(Failure([&] { base->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, false, false); }),
            u"Error setting sorting index");
  // This table would be refused anyway, but a missing builder is caught first and raises a
  // different exception.
  EXPECT_THROW(base->SetSortIndex(nullptr, nullptr, false, false), platform::EAssertionFailed);
  // A clone of the base table's cursor counts as temporary, but its table
  // is stored: it takes no sort index either.
  TProxyPtr clone = base->Clone(nullptr);
  ASSERT_TRUE(clone->IsTemporary());
  EXPECT_EQ(Failure([&] { clone->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, false, false); }),
            u"Error setting sorting index");
  // The refusal must come before anything is added, so the clone shows as many indices as its base
  // table.
  EXPECT_EQ(clone->GetIndexCount(), base->GetIndexCount());

  TProxyPtr memo = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"Memo", qvtBlobMemo}}));
  // Inserted out of order, so that the order 1, 2, 3 at the end can only come from the sort.
  for (int32_t a : {3, 1, 2}) {
    memo->InitRecord();
    memo->GetField(0)->SetValue(Variant(a), false, true);
    memo->GetField(1)->SetValue(Variant(u"Text"), false, true);
    ASSERT_EQ(memo->InsertRecord(false), 0);
  }
  EXPECT_EQ(Failure([&] { memo->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, false, false); }),
            u"Columns of large object type are not allowed in contexts where ordering is required: Memo.");
  // The same table and builder as in the refused call; only the last argument differs. With true
  // the memo column is no obstacle and the rows are ordered by A.
  ASSERT_EQ(memo->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, false, true), 0);
  std::vector<int64_t> order;
  for (bool found = memo->First(); found; found = memo->Next()) {
    Variant a;
    memo->GetField(0)->GetValue(a);
    order.push_back(a.AsInt64());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SqlTableProxySortTest, SortIndexAddedBeforeAFillTakesTheKeysOfTheRowsWritten)
{
  const auto builder = TqvSqlTableProxy::IndexOnAllFieldsBuilder;
  // Refused, nothing added: a table holding a row, a key too wide for the
  // blocks, a stored table.
  TProxyPtr filled = TempTable({TRow{1, u"a"}});
  // Each refusal returns false without raising, and the index count after it shows that no
  // half-made index remains.
  EXPECT_FALSE(filled->AddSortIndexBeforeFill(nullptr, builder));
  EXPECT_EQ(filled->GetIndexCount(), 1);
  TProxyPtr wide = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"B", qvtNullString, 1500}}));
  EXPECT_FALSE(wide->AddSortIndexBeforeFill(nullptr, builder));
  EXPECT_EQ(wide->GetIndexCount(), 1);
  auto dict = Dictionary({{u"A", qvtInt32}});
  CreateTable(u"Stored", dict.get());
  TProxyPtr stored = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Stored");
  ASSERT_NE(stored, nullptr);
  // Read beforehand, because the test only claims that the number does not change, not what it is.
  const int32_t storedIndices = stored->GetIndexCount();
  EXPECT_FALSE(stored->AddSortIndexBeforeFill(nullptr, builder));
  EXPECT_EQ(stored->GetIndexCount(), storedIndices);

  // Added to an empty result, then filled in bulk with deferred keys (more
  // than one batch) in sorted and in random order: SetSortIndex finds the
  // index made, and it orders every row.
  std::mt19937 random(11);
  for (const bool presorted : {true, false}) {
    SCOPED_TRACE(presorted);
    std::vector<TRow> rows = RandomRows(random, 700);
    // The comparator negates OrderedPair with its arguments swapped, which means "aA is strictly
    // less than aB". OrderedPair itself also accepts equal keys, and std::stable_sort must not be
    // given such a comparison.
    if (presorted)
      std::stable_sort(rows.begin(), rows.end(),
                       [](const TRow& aA, const TRow& aB) { return !OrderedPair(aB, aA, true); });
    TProxyPtr table = Proxy()->CreateTempTable(nullptr, *Defs({{u"A", qvtInt32}, {u"B", qvtNullString, 12}}));
    ASSERT_TRUE(table->AddSortIndexBeforeFill(nullptr, builder));
    // The table is still empty, so what makes the second call return false is the index added by
    // the first.
    EXPECT_FALSE(table->AddSortIndexBeforeFill(nullptr, builder));
    // The order matters: the transaction opens before the bulk insert begins, and the bulk insert
    // ends before the commit, so the deferred keys are written inside the transaction.
    ASSERT_EQ(Proxy()->StartTransactionWith(std::vector<TqvSqlTableProxy*>{}, false, true), 0);
    table->BeginBulkInsert(true);
    for (const TRow& row : rows)
      Insert(*table, row);
    table->EndBulkInsert(false);
    Proxy()->Commit();
    // Asks for exact letter case, the rule by which the order is checked below.
    ASSERT_EQ(table->SetSortIndex(nullptr, builder, true, false), 0);
    // The count stays at the reference-number index and the one added before the fill; a second
    // sort index would make it 3.
    EXPECT_EQ(table->GetIndexCount(), 2);
    EXPECT_EQ(table->GetActiveIndexName(), u"IndexOnAllFields");
    const std::vector<TRow> sorted = Rows(*table);
    ASSERT_EQ(std::multiset<TRow>(sorted.begin(), sorted.end()), std::multiset<TRow>(rows.begin(), rows.end()));
    for (size_t i = 1; i < sorted.size(); ++i)
      ASSERT_TRUE(OrderedPair(sorted[i - 1], sorted[i], true)) << "row " << i;
  }
}

// Compares the engine with std::set and a plain pair search over small random tables, then pins
// the cases where NULLs and letter case make the rules differ.
TEST_F(SqlTableProxySortTest, DistinctCopiesAndDuplicateTestsFollowTheModel)
{
  std::mt19937 random(17);
  for (int round = 0; round < 12; ++round) {
    // Between 0 and 24 rows, so empty and single-row tables can occur as well.
    const std::vector<TRow> rows = RandomRows(random, int32_t(random() % 25));
    // Exact texts: the model's set compares them exactly.
    TProxyPtr table = TempTable(rows);
    TProxyPtr distinct = table->CreateDistinctCopy(nullptr, nullptr, true, false, false, false);
    const std::vector<TRow> kept = Rows(*distinct);
    const std::set<TRow> unique(rows.begin(), rows.end());
    // The size is compared before the sets, because a row kept twice would vanish once the result
    // is turned into a set.
    EXPECT_EQ(kept.size(), unique.size()) << "round " << round;
    EXPECT_EQ(std::set<TRow>(kept.begin(), kept.end()), unique) << "round " << round;

    bool duplicates = false;
    // Stops at the first hit. Testing only rows[i] for NULL is enough, since rows[k] equals it.
    for (size_t i = 0; i < rows.size() && !duplicates; ++i)
      for (size_t k = i + 1; k < rows.size() && !duplicates; ++k)
        duplicates = rows[i] == rows[k] && rows[i].A && rows[i].B;
    // A small table's rows are ordered in memory: the same rows, in the
    // same order and of each run the same one (the letter case kept), as
    // read along the table's own index over all fields.
    for (const bool caseSensitive : {true, false}) {
      TProxyPtr indexed = TempTable(rows);
      ASSERT_EQ(indexed->SetSortIndex(nullptr, TqvSqlTableProxy::IndexOnAllFieldsBuilder, caseSensitive, false), 0);
      // The last argument is the only difference between the two calls: true for the table that
      // has its sort index, false for the one without.
      EXPECT_EQ(Rows(*TempTable(rows)->CreateDistinctCopy(nullptr, nullptr, caseSensitive, false, false, false)),
                Rows(*indexed->CreateDistinctCopy(nullptr, nullptr, caseSensitive, false, false, true)))
          << "round " << round << (caseSensitive ? " exact" : " ignoring case");
    }

    // A fresh table, so no index or position left by the copies above can influence the answer.
    TProxyPtr again = TempTable(rows);
    EXPECT_EQ(again->HasDuplicateRows(nullptr, true), duplicates) << "round " << round;
    ASSERT_FALSE(InTransaction()) << "every copy commits its own transaction";
  }

  // One row of a run of equal rows, NULL equal to NULL; but rows holding a
  // NULL are never duplicates.
  const std::vector<TRow> nulls = {{1, std::nullopt}, {1, std::nullopt}};
  TProxyPtr table = TempTable(nulls);
  // The same two rows give one row here and no duplicates on the next line: a distinct copy treats
  // NULL as equal to NULL, the duplicate test does not.
  EXPECT_EQ(Rows(*table->CreateDistinctCopy(nullptr, nullptr, false, false, false, false)).size(), 1u);
  EXPECT_FALSE(TempTable(nulls)->HasDuplicateRows(nullptr, false));

  // Ignoring case, "a" and "A" are one row even when their runs interleave.
  const std::vector<TRow> cases = {{1, u"a"}, {1, u"A"}, {1, u"a"}, {1, u"A"}, {2, u"b"}};
  // Ignoring case there are two groups, (1, a) and (2, b). Compared exactly, (1, A) stands on its
  // own and makes three.
  EXPECT_EQ(Rows(*TempTable(cases)->CreateDistinctCopy(nullptr, nullptr, false, false, false, false)).size(), 2u);
  EXPECT_EQ(Rows(*TempTable(cases)->CreateDistinctCopy(nullptr, nullptr, true, false, false, false)).size(), 3u);
  EXPECT_TRUE(TempTable({{1, u"a"}, {1, u"A"}})->HasDuplicateRows(nullptr, false));
  EXPECT_FALSE(TempTable({{1, u"a"}, {1, u"A"}})->HasDuplicateRows(nullptr, true));
  // The sort index of an earlier question with the other letter-case rule
  // does not answer for this one.
  TProxyPtr twice = TempTable({{1, u"a"}, {1, u"A"}, {1, u"a"}});
  EXPECT_TRUE(twice->HasDuplicateRows(nullptr, false));
  // An index that ignores case may leave the rows as a, A, a, where no two neighbours are exactly
  // equal. Looking for the repeated "a" along it could miss the pair.
  EXPECT_TRUE(twice->HasDuplicateRows(nullptr, true));
  EXPECT_EQ(Rows(*twice->CreateDistinctCopy(nullptr, nullptr, true, false, false, false)).size(), 2u);
}

// Tries each start from before the first row to beyond the last with counts of none, one, two, all
// and too many, and compares rows in the order they were inserted.
TEST_F(SqlTableProxySortTest, LimitedCopiesForEveryStart)
{
  std::mt19937 random(23);
  const std::vector<TRow> rows = RandomRows(random, 7);
  TProxyPtr table = TempTable(rows);
  const int64_t n = int64_t(rows.size());
  for (int64_t start = 0; start <= n + 2; ++start)
    for (int64_t count : {int64_t(0), int64_t(1), int64_t(2), n, n + 5}) {
      // The table is put back to its beginning before each copy, so no result depends on where the
      // previous copy stopped.
      ASSERT_EQ(table->GetCursor()->DoSetToBegin(), 0);
      TProxyPtr top = table->CreateLimitedCopy(nullptr, count, start, false);
      // Starts count from 1, and 0 means the same as 1: both give position 0, and start 3 gives
      // position 2.
      const size_t from = size_t(std::max<int64_t>(start, 1) - 1);
      std::vector<TRow> expected;
      // Ends at whichever comes first, the count or the last row. With 7 rows, start 7 and count 2
      // yield one row, and start 8 yields none.
      for (size_t i = from; i < rows.size() && int64_t(expected.size()) < count; ++i)
        expected.push_back(rows[i]);
      ASSERT_EQ(Rows(*top), expected) << "TOP " << count << " START AT " << start;
    }
}

TEST_F(SqlTableProxySortTest, RenamedCopiesAndSavedTables)
{
  // Each column holds a NULL once, so a copy that turned NULL into 0 or an empty text would be
  // noticed.
  const std::vector<TRow> rows = {{1, u"eins"}, {std::nullopt, u"zwei"}, {3, std::nullopt}};
  TProxyPtr table = TempTable(rows);
  // Inside a transaction of the caller the copy's own transaction nests:
  // the caller's stays open.
  Proxy()->StartTransactionWith(std::vector<TqvSqlTableProxy*>{}, false, true);
  // One name for two columns: the names are applied from the front, and B keeps its own.
  TProxyPtr renamed = table->CreateRenamedCopy({u"Nummer"});
  EXPECT_TRUE(InTransaction());
  // Closes the transaction opened by the test. That one is closed afterwards shows the copy left
  // no level of its own open.
  Proxy()->Commit();
  EXPECT_FALSE(InTransaction());
  EXPECT_EQ(renamed->GetField(0)->GetName(), u"Nummer");
  EXPECT_EQ(renamed->GetField(1)->GetName(), u"B");
  EXPECT_EQ(Rows(*renamed), rows);

  // An existing table of another layout is replaced.
  auto old = Dictionary({{u"Alt", qvtDouble}});
  CreateTable(u"Ziel", old.get());
  // The new names replace those of the source, and the old column "Alt" of type Double leaves
  // nothing behind.
  table->SaveAsTable(u"", u"Ziel", true, {u"X", u"Y"}, true);
  TProxyPtr saved = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Ziel");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->GetField(0)->GetName(), u"X");
  EXPECT_EQ(saved->GetField(1)->GetName(), u"Y");
  EXPECT_EQ(saved->GetIndexName(0), u"Sequential Access Index");
  EXPECT_EQ(Rows(*saved), rows);
  // Releases the stored table before the next copies are made.
  saved.reset();

  // A "#" name makes a session temporary table; without data it is empty.
  table->SaveAsTable(u"", u"#Kopie", true, {}, true);
  TProxyPtr temp = Proxy()->OpenTempTable(nullptr, u"#Kopie");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(Rows(*temp), rows);
  temp.reset();
  // Replaces the copy just written under the same name; that it is empty afterwards shows the old
  // rows went with it.
  table->SaveAsTable(u"", u"#Kopie", false, {}, true);
  EXPECT_TRUE(Rows(*Proxy()->OpenTempTable(nullptr, u"#Kopie")).empty());
  EXPECT_EQ(Failure([&] { table->SaveAsTable(u"", u"#TABLES", false, {}, true); }),
            u"\"#TABLES\" is a reserved table name");
}

// The key holds 64 segments, so the remaining six columns take no part in the order. The test
// checks the index description and then the order by the first column.
TEST_F(SqlTableProxySortTest, SortTableOfSeventyColumnsIndexesTheFirstSixtyFour)
{
  std::vector<TColumn> columns;
  for (int i = 0; i < 70; ++i)
    columns.push_back({u"C" + platform::IntToStr(i), qvtInt32});
  TProxyPtr table = Proxy()->CreateTempTable(nullptr, *Defs(columns));
  std::mt19937 random(3);
  std::multiset<int32_t> firsts;
  for (int r = 0; r < 40; ++r) {
    table->InitRecord();
    // Only the values 0 to 4 occur, so 40 rows are bound to repeat in the first column.
    for (int i = 0; i < 70; ++i)
      table->GetField(i)->SetValue(Variant(int32_t(random() % 5)), false, true);
    // Read back from the record being filled, before it is inserted, to collect the expected first
    // values.
    Variant first;
    table->GetField(0)->GetValue(first);
    firsts.insert(int32_t(first.AsInt64()));
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  TProxyPtr sorted = table->CreateSortTableProxy(nullptr);
  EXPECT_EQ(sorted->GetActiveIndexName(), u"#SORTINDEX");
  int32_t dupMode = 0;
  std::u16string description;
  std::vector<TqvSqlIndexSegmentInfo> segments;
  bool filtered = false;
  // Fills the four variables above; the result says whether the index was found.
  ASSERT_TRUE(sorted->GetIndexInfo(u"#SORTINDEX", dupMode, description, segments, filtered));
  ASSERT_EQ(segments.size(), 64u);
  // Field numbers start at 0, so the last segment is column C63.
  EXPECT_EQ(segments.back().FieldNo, 63);
  EXPECT_EQ(dupMode, 2);
  std::vector<int32_t> order;
  for (bool found = sorted->First(); found; found = sorted->Next()) {
    Variant first;
    sorted->GetField(0)->GetValue(first);
    order.push_back(int32_t(first.AsInt64()));
  }
  // A multiset yields its values in ascending order with repeats, which is just what the first
  // column must show. The order among equal first values is not compared.
  EXPECT_EQ(order, std::vector<int32_t>(firsts.begin(), firsts.end()));
}

// Provides a stored table with two indices and, in fD, an independent record of which row holds
// which D. The join index tests compare the reference numbers the proxy reports with that record.
class SqlTableProxyJoinIndexTest : public SqlTableProxySortTest {
 protected:
  void SetUp() override
  {
    // The base class has to run first, because it sets up the database in which the table is
    // created.
    SqlTableProxySortTest::SetUp();
    auto dict = Dictionary({{u"A", qvtInt32}, {u"B", qvtNullString, 10}, {u"C", qvtInt32}, {u"D", qvtInt32}});
    // AB covers columns 0 and 1, UniqueC column 2. D leads no index, which is what makes an
    // automatic index on it necessary.
    AddIndex(dict.get(), u"AB", {0, 1});
    AddIndex(dict.get(), u"UniqueC", {2}, true);
    CreateTable(u"Basis", dict.get());
    fTable = Proxy()->OpenTable(nullptr, u"", u"", true, 1, u"", u"Basis");
    ASSERT_NE(fTable, nullptr);
    // C takes i itself, because its index allows no repeats. B is NULL in every fifth row, ten in
    // all. D runs from 0 to 6: the value 0 occurs 8 times and each other value 7 times, 50
    // together.
    for (int32_t i = 0; i < 50; ++i) {
      fTable->InitRecord();
      fTable->GetField(0)->SetValue(Variant(i % 4), false, true);
      fTable->GetField(1)->SetValue(i % 5 == 0 ? Variant::Null() : Variant(u"t" + platform::IntToStr(i % 3)), false,
                                    true);
      fTable->GetField(2)->SetValue(Variant(i), false, true);
      fTable->GetField(3)->SetValue(Variant(i % 7), false, true);
      ASSERT_EQ(fTable->InsertRecord(false), 0);
    }
    // Reference number to D, read from the base table itself.
    fTable->FindMatching(false, true, [&] {
      Variant d;
      fTable->GetField(3)->GetValue(d);
      fD[fTable->GetRefNr()] = int32_t(d.AsInt64());
      return true;
    });
    // The map is keyed by reference number, so two rows sharing a number would leave fewer than 50
    // entries.
    ASSERT_EQ(fD.size(), 50u);
  }
  void TearDown() override
  {
    // The table is released before the base class takes the database down.
    fTable.reset();
    SqlTableProxySortTest::TearDown();
  }
  TProxyPtr fTable;
  std::map<TqvSqlRefNr, int32_t> fD;
};

TEST_F(SqlTableProxyJoinIndexTest, IndicesThatAreNotNeededRegisterNothing)
{
  // AB already narrows the search by the first two columns, so an index over all four is not made.
  EXPECT_FALSE(fTable->CreateIndex(u"J", {u"A", u"B", u"C", u"D"}));
  EXPECT_FALSE(fTable->CreateIndex(u"J", {u"A", u"B"})) << "AB leads with the columns";
  EXPECT_FALSE(fTable->CreateIndex(u"J", {u"a"})) << "AB leads with A";
  EXPECT_FALSE(fTable->CreateIndex(u"J", {u"C", u"D"})) << "UniqueC covers the first column";
  EXPECT_FALSE(fTable->HasTempIndices());
  // AB, UniqueC and the index each table has for its reference numbers.
  EXPECT_EQ(fTable->GetIndexCount(), 3);
  // A name already taken raises an error instead of returning false, although an index on D would
  // have been useful.
  EXPECT_EQ(Failure([&] { fTable->CreateIndex(u"AB", {u"D"}); }), u"An index named AB already exists on this table");
}

TEST_F(SqlTableProxyJoinIndexTest, RegisteredCopyReportsBaseRows)
{
  // D leads neither AB nor UniqueC, so this index is made and the call returns true.
  ASSERT_TRUE(fTable->CreateIndex(u"J", {u"D", u"B"}));
  EXPECT_TRUE(fTable->HasTempIndices());
  EXPECT_EQ(fTable->GetIndexCount(), 4);
  fTable->SetActiveIndex(u"J");
  // The index works through a second, sorted table. The test then checks that callers still see
  // the rows and reference numbers of the base table.
  ASSERT_NE(fTable->GetActiveSortProxy(), nullptr);
  // Goes one past the largest D, so the last range is empty and must report no row.
  for (int32_t d = 0; d < 8; ++d) {
    // One value for a key of two columns: the range covers the rows with this D whatever their B.
    fTable->SetRangeEqual(Variant(d));
    std::set<TqvSqlRefNr> found;
    fTable->FindMatching(false, false, [&] {
      Variant value;
      fTable->GetField(3)->GetValue(value);
      EXPECT_EQ(value.AsInt64(), d) << "the base row is current";
      // insert reports false for a number already present, so a row delivered twice is caught
      // here.
      EXPECT_TRUE(found.insert(fTable->GetRefNr()).second);
      return true;
    });
    std::set<TqvSqlRefNr> expected;
    for (const auto& [refNr, value] : fD)
      if (value == d)
        expected.insert(refNr);
    EXPECT_EQ(found, expected) << "D = " << d;
  }
  // The whole copy in key order.
  fTable->CancelRange();
  std::vector<int32_t> order;
  fTable->FindMatching(false, true, [&] {
    // at throws for a number that is not in the map, so a reference number of the sorted copy
    // slipping through would end the test.
    order.push_back(fD.at(fTable->GetRefNr()));
    return true;
  });
  ASSERT_EQ(order.size(), 50u);
  // Checks the leading column only; the order by B within one D is left open.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // Takes the index J away together with its sorted copy, even though it is the active index; the
  // table is back to its own three.
  fTable->FreeSortIndices();
  EXPECT_FALSE(fTable->HasTempIndices());
  EXPECT_EQ(fTable->GetActiveSortProxy(), nullptr);
  EXPECT_EQ(fTable->GetIndexCount(), 3);
}

}  // namespace
}  // namespace qvsqlProxiesTableSort_test
}  // namespace quill::test
