// Joins whose inner table is read through an index, one key range per outer
// row (the planned nested loops), on the real engine and on SQLite over the
// same rows: a unique key, a key with duplicates (runs longer than an index
// leaf), two-field keys, keys no row has, NULL keys, ranges whose two ends
// differ, LEFT joins, a descending index and key columns of other integer
// types than the key's. Each query runs as the planner chooses and with the
// planned nested loops forced. Also the hash join over integer keys, and
// results of several batches whose fill fails half-way.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlRowBuilder.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlIndexProbeSqlite_test {
namespace {

class SqlIndexProbeTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    // p: a unique key; q: an index on (a, b) and one on b descending, a
    // repeats (NULL every 11th row, 0..12 otherwise, so 13 and 14 find
    // nothing); d: 1,800 rows over p.v's keys, each run of duplicates
    // spanning several index leaves.
    Both("CREATE TABLE p (id INTEGER NOT NULL PRIMARY KEY, v INTEGER, t VARCHAR(10))");
    Both("CREATE TABLE q (id INTEGER, a INTEGER, b INTEGER, w VARCHAR(10))");
    Both("CREATE INDEX q_ab ON q (a, b)");
    Both("CREATE INDEX q_b ON q (b DESC)");
    Both("CREATE TABLE d (id INTEGER, g INTEGER)");
    Both("CREATE INDEX d_g ON d (g)");
    for (int i = 0; i < 15; ++i)
      Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + (i % 4 == 3 ? "NULL" : std::to_string(i % 5)) +
           ", 'p" + std::to_string(i) + "')");
    for (int i = 1; i <= 120; ++i)
      Both("INSERT INTO q VALUES (" + std::to_string(i) + ", " + (i % 11 == 0 ? "NULL" : std::to_string(i % 13)) +
           ", " + (i % 17 == 0 ? "NULL" : std::to_string(i % 6)) + ", 'q" + std::to_string(i) + "')");
    Both("INSERT INTO d SELECT q.id * 100 + p.id, p.v FROM q, p");
  }

  // The query's rows as SQLite gives them, as planned and with nested
  // loops reading the inner table by its key.
  void ExpectSqlitesRows(const char* aQuery)
  {
    {
      SCOPED_TRACE("as planned");
      Compare(aQuery);
    }
    SCOPED_TRACE("nested loops by key");
    TqvSqlJoinStrategyScope strategy(TqvSqlJoinStrategy::NestedLoop);
    Compare(aQuery);
  }
  // One run of a prepared statement: its rows, sorted, and the records
  // read its result stream reports (-1 when it failed).
  struct TRun {
    quill::test::Rows Rows;
    int32_t Read = -1;
    bool operator==(const TRun&) const = default;
  };
  TRun Run(TqvSqlStatement* aStatement)
  {
    TRun run;
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    EXPECT_EQ(aStatement->Exec(cursor, 0, &result), 0);
    if (!cursor)
      return run;
    TStreamReader reader(result);
    reader.Byte();
    reader.Int32();
    run.Read = reader.Int32();
    run.Rows = SortedRows(CursorRows(*cursor));
    cursor->Free();
    return run;
  }
  static bool Has(const std::vector<std::u16string>& aLines, std::u16string_view aText)
  {
    return std::any_of(aLines.begin(), aLines.end(),
                       [&](const std::u16string& aLine) { return aLine.find(aText) != std::u16string::npos; });
  }
};

TEST_F(SqlIndexProbeTest, JoinsReadByKeyGiveSqlitesRows)
{
  const char* queries[] = {
      // The unique key of p, probed from q's rows (NULL and missing keys
      // among them).
      "SELECT q.id, p.id, p.t FROM q JOIN p ON q.a = p.id",
      "SELECT q.id, p.id, p.v FROM q LEFT JOIN p ON q.a = p.id",
      // q's first index field, with duplicates.
      "SELECT p.id, q.id, q.w FROM p JOIN q ON p.id = q.a",
      "SELECT p.id, q.id, q.b FROM p LEFT JOIN q ON p.id = q.a",
      "SELECT p.id, q.id FROM p, q WHERE q.a = p.id AND p.v > 1",
      // Both fields of q_ab by equality (p.v is NULL on some rows).
      "SELECT p.id, q.id FROM p JOIN q ON q.a = p.id AND q.b = p.v",
      "SELECT p.id, q.id, q.w FROM p LEFT JOIN q ON q.a = p.id AND q.b = p.v",
      // The second field bounded on one side or on two different ones.
      "SELECT p.id, q.id FROM p JOIN q ON q.a = p.id AND q.b > p.v",
      "SELECT p.id, q.id FROM p JOIN q ON q.a = p.id AND q.b BETWEEN p.v AND p.v + 2",
      "SELECT p.id, q.id FROM p JOIN q ON q.a = p.id AND q.b <= 2",
      // A descending index, by equality and by a range.
      "SELECT p.id, q.id FROM p JOIN q ON q.b = p.v",
      "SELECT p.id, q.id FROM p JOIN q ON q.b < p.v",
      // Runs of several hundred duplicates; a key with none.
      "SELECT p.id, d.id FROM p JOIN d ON d.g = p.id",
      "SELECT p.id, COUNT(*) FROM p LEFT JOIN d ON d.g = p.id GROUP BY p.id",
      // One table, one key: the same range machinery.
      "SELECT id, w FROM q WHERE a = 7",
      "SELECT id FROM d WHERE g = 1",
  };
  for (const char* query : queries)
    ExpectSqlitesRows(query);
}

// A primary key of two fields probed with both (its whole key, one row at
// most) and with its first alone (a range), NULL and missing keys among
// the probes; also inside a transaction whose own deletes, inserts and key
// updates changed the probed table, and after its rollback.
TEST_F(SqlIndexProbeTest, WholeKeysOfAPrimaryKeyGiveSqlitesRows)
{
  Both("CREATE TABLE k2 (a INTEGER NOT NULL, b INTEGER NOT NULL, w VARCHAR(10), PRIMARY KEY (a, b))");
  for (int i = 0; i < 200; ++i)
    Both("INSERT INTO k2 VALUES (" + std::to_string(i % 13) + ", " + std::to_string(i / 13) + ", 'k" +
         std::to_string(i) + "')");
  const char* queries[] = {
      "SELECT q.id, k2.w FROM q JOIN k2 ON k2.a = q.a AND k2.b = q.b",
      "SELECT q.id, k2.a, k2.w FROM q LEFT JOIN k2 ON k2.b = q.b AND k2.a = q.a",
      "SELECT q.id, k2.w FROM q JOIN k2 ON k2.a = q.a",
      "SELECT p.id, k2.w FROM p JOIN k2 ON k2.a = p.v AND k2.b = p.id",
  };
  for (const char* query : queries)
    ExpectSqlitesRows(query);
  Both("START TRANSACTION", "BEGIN");
  Both("DELETE FROM k2 WHERE b = 2 OR a = 4");
  Both("INSERT INTO k2 VALUES (4, 3, 'new')");
  Both("UPDATE k2 SET b = b + 20 WHERE a = 7 AND b < 3");
  for (const char* query : queries)
    ExpectSqlitesRows(query);
  Both("ROLLBACK");
  for (const char* query : queries)
    ExpectSqlitesRows(query);
}

// A query of bare columns of one joined table (its rows written straight
// from the join) gives the rows and the records read that the same query
// gives with the plan log kept (the join's table filled and copied), run
// after run of one prepared statement, and SQLite's rows; also where the
// query reads merged or expression columns, filters or the join feeds a
// further join.
TEST_F(SqlIndexProbeTest, QueriesOfAJoinsColumnsGiveTheRowsAndCountsOfTheCopiedJoin)
{
  const char* queries[] = {
      "SELECT p.id, p.t, q.id, q.w FROM p LEFT JOIN q ON p.id = q.a",
      "SELECT q.w, p.t FROM p RIGHT JOIN q ON p.v = q.b",
      "SELECT p.id, q.id FROM p FULL JOIN q ON p.id = q.a + 5",
      "SELECT q.id, p.id, p.t FROM q LEFT JOIN p ON q.a = p.id",
      "SELECT p.id, q.id, d.id FROM p JOIN q ON p.id = q.a LEFT JOIN d ON d.id = q.id * 100 + p.id",
      "SELECT p.id, q.w FROM p LEFT JOIN q ON p.id = q.a WHERE q.b > 2",
      "SELECT p.id + 1, q.w FROM p LEFT JOIN q ON p.id = q.a",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    TqvSqlStatement* plain = NewStatement();
    TqvSqlStatement* logged = NewStatement();
    platform::TMemoryStream errors;
    ASSERT_EQ(plain->Prepare(0, platform::Utf8ToUtf16(query), &errors), 0);
    ASSERT_EQ(logged->Prepare(0, u"#L+ " + platform::Utf8ToUtf16(query), &errors), 0);
    const Rows expected = SortedRows(fLite.Select(query));
    for (int run = 0; run < 2; ++run) {
      const TRun direct = Run(plain);
      EXPECT_EQ(direct.Rows, expected) << "run " << run;
      EXPECT_EQ(direct, Run(logged)) << "run " << run;
    }
    plain->Free();
    logged->Free();
  }
}

// Key columns of other integer types than the key's: a SMALLINT and a
// BIGINT column probing the INTEGER key of p (values past SMALLINT's range
// among them), and an INTEGER column probing a SMALLINT key.
TEST_F(SqlIndexProbeTest, KeysOfOtherIntegerTypesGiveSqlitesRows)
{
  Both("CREATE TABLE m (id INTEGER, s SMALLINT, b BIGINT)");
  Both("CREATE TABLE n (s SMALLINT NOT NULL PRIMARY KEY, w VARCHAR(10))");
  for (int i = 1; i <= 30; ++i) {
    Both("INSERT INTO m VALUES (" + std::to_string(i) + ", " + (i % 7 == 0 ? "NULL" : std::to_string(i % 16 - 2)) +
         ", " + (i % 5 == 0 ? "3000000000" : std::to_string(i % 17)) + ")");
    Both("INSERT INTO n VALUES (" + std::to_string(i - 5) + ", 'n" + std::to_string(i) + "')");
  }
  const char* queries[] = {
      "SELECT m.id, p.id, p.t FROM m JOIN p ON m.s = p.id",
      "SELECT m.id, p.id FROM m LEFT JOIN p ON m.b = p.id",
      "SELECT p.id, n.w FROM p JOIN n ON n.s = p.id",
      "SELECT q.id, n.w FROM q LEFT JOIN n ON n.s = q.a",
  };
  for (const char* query : queries)
    ExpectSqlitesRows(query);
}

// A result of several batches builds its index at the end of its fill: a
// fill that fails after its first batch leaves no half-built index behind,
// and the same queries afterwards (a join's result and a SELECT's, each
// over a thousand rows) are read whole through their index.
TEST_F(SqlIndexProbeTest, AFillThatFailsAfterItsFirstBatchLeavesLaterResultsWhole)
{
  const std::u16string failing =
      u"SELECT d.id, CAST(CASE WHEN d.id > 11000 THEN 'x' ELSE '1' END AS INTEGER) FROM p JOIN d ON d.g = p.id";
  EXPECT_NE(Exec(failing), u"done");
  const char* queries[] = {
      "SELECT p.id, d.id FROM p JOIN d ON d.g = p.id",
      "SELECT p.id, d.id, d.g FROM p LEFT JOIN d ON d.g = p.id",
  };
  for (int run = 0; run < 2; ++run)
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      ASSERT_GT(Compare(query).size(), 1000u);
    }
  EXPECT_NE(Exec(failing), u"done");
  Compare(queries[1]);
}

// The forced nested loops of a join on an indexed column run by key: the
// plan names the key relation of the inner table.
TEST_F(SqlIndexProbeTest, TheForcedNestedLoopsReadTheInnerTableByKey)
{
  TqvSqlJoinStrategyScope strategy(TqvSqlJoinStrategy::NestedLoop);
  const std::vector<std::u16string> lines = PlanLogLines(u"SELECT p.id, d.id FROM p JOIN d ON d.g = p.id", 0);
  EXPECT_TRUE(Has(lines, u"Was optimized"));
  EXPECT_TRUE(Has(lines, u"d_g"));
}

// A prepared join run again after its inner table changed under it (rows
// added between the keys it probed and rows deleted, so its index leaves
// split and shrink): each run gives SQLite's rows.
TEST_F(SqlIndexProbeTest, APreparedJoinRunAgainAfterItsIndexChangedGivesSqlitesRows)
{
  Both("CREATE TABLE u (id INTEGER NOT NULL PRIMARY KEY)");
  Both("INSERT INTO u SELECT id FROM d WHERE g = 1");
  const std::string query = "SELECT d.id, u.id FROM d JOIN u ON u.id = d.id";
  TqvSqlJoinStrategyScope strategy(TqvSqlJoinStrategy::NestedLoop);
  TqvSqlStatement* statement = NewStatement();
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, platform::Utf8ToUtf16(query), &errors), 0);
  const auto run = [&] { return Run(statement).Rows; };
  const std::string changes[] = {"INSERT INTO u SELECT id FROM d WHERE g = 2", "DELETE FROM u WHERE id < 3000",
                                 "INSERT INTO u SELECT id FROM d WHERE g = 0 AND id > 6000"};
  EXPECT_EQ(run(), SortedRows(fLite.Select(query)));
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    Both(change);
    EXPECT_EQ(run(), SortedRows(fLite.Select(query)));
  }
  statement->Free();
}

// The hash join reads integer keys straight from the records: 16- and
// 32-bit columns, keys of two pairs, NULL and repeated keys on both sides,
// the preserved rows that found no partner.
TEST_F(SqlIndexProbeTest, HashJoinsOverIntegerKeysGiveSqlitesRows)
{
  Both("CREATE TABLE h (id INTEGER, s SMALLINT, a INTEGER)");
  Both("CREATE TABLE k (id INTEGER, s SMALLINT, a INTEGER)");
  for (int i = 1; i <= 40; ++i) {
    Both("INSERT INTO h VALUES (" + std::to_string(i) + ", " + (i % 9 == 0 ? "NULL" : std::to_string(i % 7 - 3)) +
         ", " + (i % 8 == 0 ? "NULL" : std::to_string(i % 5)) + ")");
    Both("INSERT INTO k VALUES (" + std::to_string(i) + ", " + (i % 6 == 0 ? "NULL" : std::to_string(i % 11 - 4)) +
         ", " + (i % 10 == 0 ? "NULL" : std::to_string(i % 4)) + ")");
  }
  const char* queries[] = {
      "SELECT h.id, k.id FROM h JOIN k ON h.s = k.s",
      "SELECT h.id, k.id FROM h JOIN k ON h.a = k.a AND k.s = h.s",
      "SELECT h.id, k.id, k.a FROM h LEFT JOIN k ON h.a = k.a",
      "SELECT h.id, k.id FROM h RIGHT JOIN k ON h.s = k.s AND h.a = k.a",
      "SELECT h.id, k.id FROM h, k WHERE h.a = k.a AND k.id > 20",
  };
  TqvSqlJoinStrategyScope strategy(TqvSqlJoinStrategy::Hash);
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const int64_t before = SqlHashJoinTestHooks().CompletedRuns;
    Compare(query);
    EXPECT_EQ(SqlHashJoinTestHooks().CompletedRuns, before + 1) << "the hash join produced the rows";
  }
}

}  // namespace
}  // namespace qvsqlIndexProbeSqlite_test
}  // namespace quill::test
