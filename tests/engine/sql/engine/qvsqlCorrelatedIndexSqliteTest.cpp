// A correlated sub-query over one table joined to the enclosing query by an
// equality, on the real engine and on SQLite over the same rows: where the
// table has an index leading with the joined column, where it has none,
// through a view, in a prepared statement run again after the table
// changed or lost its index, in a statement that writes the table the
// sub-query reads, and with the plan log written; and range comparisons
// of the sub-query's columns with the enclosing row's.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlCorrelatedIndexSqlite_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlCorrelatedIndexTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    // big.k repeats each key several times, misses some keys of s and holds
    // NULLs; s.k holds a NULL and keys big lacks. big0 has the same rows
    // without an index.
    Both("CREATE TABLE s (k INTEGER, v INTEGER)");
    Both("CREATE TABLE big (id INTEGER, k INTEGER, w INTEGER)");
    Both("CREATE TABLE big0 (id INTEGER, k INTEGER, w INTEGER)");
    Both("CREATE INDEX big_k ON big (k)");
    for (int i = 0; i < 14; ++i)
      Both("INSERT INTO s VALUES (" + (i == 13 ? std::string("NULL") : std::to_string(i)) + ", " +
           std::to_string(i * 3) + ")");
    for (int i = 0; i < 80; ++i) {
      const std::string values = std::to_string(i) + ", " +
                                 (i % 13 == 0 ? std::string("NULL") : std::to_string(i * 7 % 11)) + ", " +
                                 std::to_string(i % 5);
      Both("INSERT INTO big VALUES (" + values + ")");
      Both("INSERT INTO big0 VALUES (" + values + ")");
    }
  }

  // One run of a prepared query, compared with SQLite's rows of aSql.
  void RunAndCompare(TqvSqlStatement& aStatement, const std::string& aSql)
  {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    ASSERT_EQ(aStatement.Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(SortedRows(CursorRows(*cursor)), SortedRows(fLite.Select(aSql))) << aSql;
    cursor->Free();
  }
};

const char* const kQueries[] = {
    "SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s",
    "SELECT s.k, (SELECT COUNT(*) FROM big b WHERE s.k = b.k) FROM s",
    "SELECT s.k, s.v, (SELECT SUM(w) FROM big WHERE big.k = s.k AND big.w > 1) FROM s",
    "SELECT s.k, (SELECT MAX(id) FROM big WHERE big.k = s.k AND big.id < s.v) FROM s",
    "SELECT s.k FROM s WHERE (SELECT COUNT(*) FROM big WHERE big.k = s.k) > 7",
    "SELECT s.k, (SELECT COUNT(*) FROM big0 WHERE big0.k = s.k) FROM s",
    "SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) + (SELECT COUNT(*) FROM big0 WHERE big0.k = s.k - 1) "
    "FROM s",
    "SELECT b.id, (SELECT COUNT(*) FROM big WHERE big.k = b.k) FROM big b WHERE b.id < 30",
    // Nested: the inner query reads the middle one's row, or the outer one's.
    "SELECT s.k, (SELECT MAX(b.id) FROM big b WHERE b.w > (SELECT COUNT(*) FROM big0 WHERE big0.k = b.k) - 7) FROM s",
    "SELECT s.k, (SELECT MAX(b.id) FROM big b WHERE b.k = s.k AND b.w > (SELECT COUNT(*) FROM big WHERE big.k = s.k) "
    "- 7) FROM s",
};

TEST_F(SqlCorrelatedIndexTest, CountsFollowTheRowsOfTheTableTheyRead)
{
  Both("CREATE VIEW bv AS SELECT * FROM big WHERE w < 4");
  for (const char* query : kQueries)
    Compare(query);
  Compare("SELECT s.k, (SELECT COUNT(*) FROM bv WHERE bv.k = s.k) FROM s");
  Both("UPDATE big SET k = k + 1 WHERE w = 2");
  Both("DELETE FROM big WHERE id > 70");
  Both("INSERT INTO big VALUES (200, 3, 1)");
  for (const char* query : kQueries)
    Compare(query);
  Compare("SELECT s.k, (SELECT COUNT(*) FROM bv WHERE bv.k = s.k) FROM s");
}

// Comparisons of the scanned table's integer columns with the enclosing
// row's columns, which the scan checks on the record bytes against the
// enclosing value read once per run: each run must take its own row's
// value, a NULL or a fractional one included, under NOT, in EXISTS, and in
// a query nested two deep that reads the middle row.
TEST_F(SqlCorrelatedIndexTest, RangeComparisonsWithTheEnclosingRowTakeEachRunsValue)
{
  Both("CREATE TABLE f (x DOUBLE PRECISION, n INTEGER)");
  Both("INSERT INTO f VALUES (2.5, 3)");
  Both("INSERT INTO f VALUES (NULL, NULL)");
  Both("INSERT INTO f VALUES (7.25, -1)");
  Both("INSERT INTO f VALUES (-0.5, 9)");
  const char* const queries[] = {
      "SELECT s.k, (SELECT COUNT(*) FROM big0 WHERE big0.k < s.k) FROM s",
      "SELECT s.k, (SELECT COUNT(*) FROM big0 WHERE big0.id > s.v AND big0.k <= s.k) FROM s",
      "SELECT s.k, (SELECT COUNT(*) FROM big0 WHERE big0.k >= s.k AND big0.w <> s.v AND big0.id < 60) FROM s",
      "SELECT s.k, (SELECT COUNT(*) FROM big0 WHERE NOT big0.k >= s.k) FROM s",
      "SELECT s.k, (SELECT SUM(id) FROM big0 WHERE big0.k = s.k AND big0.w > 1) FROM s",
      "SELECT s.k FROM s WHERE EXISTS (SELECT 1 FROM big0 WHERE big0.w > s.k AND big0.id < s.v)",
      "SELECT f.x, (SELECT COUNT(*) FROM big0 WHERE big0.k < f.x) FROM f",
      "SELECT f.n, (SELECT COUNT(*) FROM big0 WHERE big0.w > f.n AND big0.k < f.x) FROM f",
      "SELECT s.k, (SELECT MAX(b.id) FROM big0 b WHERE b.w < s.k AND b.id > (SELECT COUNT(*) FROM big0 c "
      "WHERE c.k < b.k)) FROM s",
      "SELECT s.k, (SELECT COUNT(*) FROM big0 b, s t WHERE b.k < s.k AND t.k = b.w) FROM s",
  };
  for (const char* query : queries)
    Compare(query);
  Both("UPDATE big0 SET k = NULL WHERE w = 1 AND id < 50");
  Both("UPDATE s SET k = k * 2 WHERE v > 20");
  for (const char* query : queries)
    Compare(query);
}

int64_t gBigReads = 0;

void CountBigRead(const TqvSqlTableProxy& aProxy)
{
  if (aProxy.GetTableName() == u"big")
    ++gBigReads;
}

// A COUNT(*) whose WHERE is the indexed equality alone counts the index
// entries of the key: no record of the counted table is read. Any other
// condition on the counted rows, or another aggregate, reads them.
TEST_F(SqlCorrelatedIndexTest, ACountOfTheKeysMatchesReadsNoRecordOfTheCountedTable)
{
  struct TCase {
    const char* Sql;
    bool ReadsBig;
  };
  const TCase cases[] = {
      {"SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s", false},
      {"SELECT s.k FROM s WHERE (SELECT COUNT(*) FROM big WHERE big.k = s.k) > 7", false},
      {"SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k AND big.w > 1) FROM s", true},
      {"SELECT s.k, (SELECT COUNT(w) FROM big WHERE big.k = s.k) FROM s", true},
      {"SELECT s.k, (SELECT COUNT(DISTINCT w) FROM big WHERE big.k = s.k) FROM s", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    gBigReads = 0;
    TqvSqlTableProxy::SetRecordReadHook(&CountBigRead);
    Compare(c.Sql);
    TqvSqlTableProxy::SetRecordReadHook(nullptr);
    EXPECT_EQ(gBigReads > 0, c.ReadsBig) << gBigReads << " records of big read";
  }
}

// Keys repeated over many index blocks are counted whole, also within a
// transaction whose own inserts and deletes moved them.
TEST_F(SqlCorrelatedIndexTest, CountsOfKeysOverManyIndexBlocksTakeEveryEntry)
{
  for (int i = 0; i < 3000; ++i)
    Both("INSERT INTO big VALUES (" + std::to_string(1000 + i) + ", " + std::to_string(i % 3) + ", 0)");
  const char* queries[] = {kQueries[0], kQueries[4],
                           "SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k - 1) FROM s WHERE s.k < 5"};
  for (const char* query : queries)
    Compare(query);
  Both("START TRANSACTION", "BEGIN");
  Both("DELETE FROM big WHERE k = 1 AND id > 1500 AND id < 2600");
  Both("INSERT INTO big SELECT id + 10000, 2, w FROM big WHERE k = 0 AND id < 1900");
  for (const char* query : queries)
    Compare(query);
  Both("ROLLBACK");
  for (const char* query : queries)
    Compare(query);
}

// Asked for live, the query whose WHERE reads the sub-query is live on s
// and gives SQLite's rows.
TEST_F(SqlCorrelatedIndexTest, ALiveRequestStaysLiveAndGivesTheSameRows)
{
  const char* query = "SELECT s.k, s.v FROM s WHERE (SELECT COUNT(*) FROM big WHERE big.k = s.k) > 7";
  const Rows rows = SortedRows(Select(platform::Utf8ToUtf16(query), true));
  EXPECT_TRUE(fQuery->GetCanModify());
  EXPECT_EQ(rows, SortedRows(fLite.Select(query)));
  fQuery->Close();
}

// One prepared statement run again after the rows changed, after the index
// it reads through went and after an index came back.
TEST_F(SqlCorrelatedIndexTest, APreparedQueryRunAgainReadsTheCurrentTable)
{
  for (const char* query : {kQueries[0], kQueries[2]}) {
    SCOPED_TRACE(query);
    TqvSqlStatement* statement = Prepared(platform::Utf8ToUtf16(query));
    ASSERT_NE(statement, nullptr);
    RunAndCompare(*statement, query);
    Both("INSERT INTO big VALUES (300, 4, 3)");
    Both("UPDATE big SET k = 2 WHERE id = 5");
    RunAndCompare(*statement, query);
    Both("DROP INDEX big.big_k", "DROP INDEX big_k");
    Both("DELETE FROM big WHERE id = 7");
    RunAndCompare(*statement, query);
    Both("CREATE INDEX big_k ON big (k)");
    Both("INSERT INTO big VALUES (301, 4, 2)");
    RunAndCompare(*statement, query);
    statement->Free();
  }
}

// A prepared count run again while another session (the query component's;
// the prepared statement runs in the fixture's own) changes the counted
// table, its keys spread over several index blocks: a run sees nothing of
// the other session's open transaction and all of what it committed,
// although the index blocks read by the run before are the same.
TEST_F(SqlCorrelatedIndexTest, ARunCountsWhatAnotherSessionCommittedBeforeIt)
{
  for (int i = 0; i < 900; ++i)
    Both("INSERT INTO big VALUES (" + std::to_string(1000 + i) + ", " + std::to_string(i % 3) + ", 0)");
  TqvSqlStatement* statement = Prepared(platform::Utf8ToUtf16(kQueries[0]));
  ASSERT_NE(statement, nullptr);
  RunAndCompare(*statement, kQueries[0]);
  const char* changes[] = {"DELETE FROM big WHERE k = 1 AND id > 1200 AND id < 1800",
                           "INSERT INTO big VALUES (5000, 2, 0)", "INSERT INTO big VALUES (5001, 12, 0)",
                           "UPDATE big SET k = 0 WHERE k = 2 AND id > 1700"};
  ASSERT_EQ(Exec(u"START TRANSACTION"), u"done");
  for (const char* change : changes)
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(change)), u"done") << change;
  RunAndCompare(*statement, kQueries[0]);
  ASSERT_EQ(Exec(u"COMMIT"), u"done");
  for (const char* change : changes)
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(change));
  RunAndCompare(*statement, kQueries[0]);
  statement->Free();
}

// A statement that changes the table its correlated sub-query reads sees
// the table as it was when the statement started. SQLite's UPDATE sees its
// own changes to the rows its WHERE reads: its side runs the same change
// with the sub-query's rows read before the statement.
TEST_F(SqlCorrelatedIndexTest, AStatementWritingTheTableItReadsSeesTheTableAsItWas)
{
  struct TCase {
    const char* Engine;
    const char* Lite;  // nullptr: the same text
  };
  const TCase cases[] = {
      {"UPDATE big SET k = k + 100 WHERE (SELECT COUNT(*) FROM big b2 WHERE b2.k = big.k) > 6",
       "UPDATE big SET k = k + 100 WHERE k IN (SELECT k FROM big GROUP BY k HAVING COUNT(*) > 6)"},
      {"DELETE FROM big WHERE (SELECT COUNT(*) FROM big b2 WHERE b2.k = big.k) > 6", nullptr},
      {"UPDATE big SET w = (SELECT COUNT(*) FROM big b2 WHERE b2.k = big.k) + w", nullptr},
      {"INSERT INTO big SELECT big.id + 1000, big.k, (SELECT COUNT(*) FROM big b2 WHERE b2.k = s.k) FROM s, big "
       "WHERE s.k = big.k",
       nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Engine);
    Both("DELETE FROM big");
    Both("INSERT INTO big SELECT * FROM big0");
    Both(c.Engine, c.Lite ? c.Lite : c.Engine);
    Compare("SELECT id, k, w FROM big");
  }
}

// The result's fields: name, type and size of each.
std::vector<std::u16string> LayoutOf(TqvAbstractCursor& aCursor)
{
  std::vector<std::u16string> layout;
  TqvFieldsDescriptor* fields = aCursor.GetDictionary()->GetFieldsDescriptor();
  for (int32_t f = 0; f < fields->GetFieldCount(); ++f)
    layout.push_back(fields->GetField(f)->GetName() + u" " + platform::IntToStr(int32_t(fields->GetField(f)->GetFieldType())) +
                     u" " + platform::IntToStr(fields->GetField(f)->GetUnits()));
  return layout;
}

// The plan log of the query names the table copy and the index it adds to
// it; the rows and the result's fields are the same as without the log.
TEST_F(SqlCorrelatedIndexTest, ThePlanLogShowsTheCopyAndItsIndex)
{
  const std::vector<std::u16string> lines =
      PlanLogLines(u"SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s", 0);
  for (const std::u16string& expected :
       {std::u16string(u"Table:(big)"), std::u16string(u"Adding index to table (big) (k)"),
        std::u16string(u"Index name:$AUTO_JOIN_INDEX#1"),
        std::u16string(u"ix#:1 ($AUTO_JOIN_INDEX#1), Allow Dups, Unfiltered, segments:1")})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << Utf8(expected);
  Compare("SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s", "#L+ #V+ ");
  std::vector<std::vector<std::u16string>> layouts;
  for (const char16_t* hints : {u"", u"#L+ "}) {
    TqvSqlStatement* statement =
        Prepared(hints + std::u16string(u"SELECT s.k, (SELECT COUNT(*) FROM big WHERE big.k = s.k) FROM s"));
    ASSERT_NE(statement, nullptr);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
    ASSERT_NE(cursor, nullptr);
    layouts.push_back(LayoutOf(*cursor));
    cursor->Free();
    statement->Free();
  }
  EXPECT_EQ(layouts[0], layouts[1]);
  EXPECT_EQ(layouts[0].size(), 2u);
}

}  // namespace
}  // namespace qvsqlCorrelatedIndexSqlite_test
}  // namespace quill::test
