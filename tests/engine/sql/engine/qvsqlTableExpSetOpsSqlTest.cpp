// Set operations from SQL text on the real engine, through TqvQuery: the
// operators and their chains (INTERSECT before UNION, ALL on either side),
// result names, the refusals with their texts, that a failing set
// operation leaves no transaction open; and joined tables against SQLite,
// also inside sub-queries (how often their rows are computed).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "platform/Streams.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlTableExpSetOpsSql_test {
namespace {

class SqlSetOperationsSqlTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"t", {{u"a", qvtInt32}, {u"b", qvtNullString, 4}});
    CreateTable(u"u", {{u"x", qvtDouble}, {u"y", qvtNullString, 10}});
    CreateTable(u"m", {{u"a", qvtInt32}, {u"memo", qvtBlobMemo}});
    CreateTable(u"k", {{u"a", qvtInt32}});
    for (const char16_t* text :
         {u"INSERT INTO t (a, b) VALUES (1, 'a')", u"INSERT INTO t (a, b) VALUES (1, 'a')",
          u"INSERT INTO t (a, b) VALUES (2, 'b')", u"INSERT INTO t (a, b) VALUES (NULL, NULL)",
          u"INSERT INTO u (x, y) VALUES (1, 'a')", u"INSERT INTO u (x, y) VALUES (2.5, 'long text')",
          u"INSERT INTO u (x, y) VALUES (NULL, NULL)", u"INSERT INTO m (a, memo) VALUES (1, 'text')"})
      ASSERT_EQ(Exec(text), u"done");
  }
  // The rows sorted: set operations give no order.
  Rows Select(const std::u16string& aText)
  {
    Rows rows = SqlQueryTest::Select(aText);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SqlSetOperationsSqlTest, OperatorsAndChainsFromSqlText)
{
  const struct {
    const char16_t* Text;
    Rows Expected;
  } cases[] = {
      {u"SELECT a FROM t UNION SELECT x FROM u", {{u"1"}, {u"2"}, {u"2.5"}, {u"<null>"}}},
      {u"SELECT a FROM t UNION ALL SELECT x FROM u",
       {{u"1"}, {u"1"}, {u"1"}, {u"2"}, {u"2.5"}, {u"<null>"}, {u"<null>"}}},
      {u"SELECT a, b FROM t EXCEPT SELECT x, y FROM u", {{u"2", u"b"}}},
      {u"SELECT a, b FROM t EXCEPT ALL SELECT x, y FROM u", {{u"1", u"a"}, {u"2", u"b"}}},
      {u"SELECT a, b FROM t INTERSECT SELECT x, y FROM u", {{u"1", u"a"}, {u"<null>", u"<null>"}}},
      {u"SELECT a FROM t INTERSECT ALL SELECT a FROM t", {{u"1"}, {u"1"}, {u"2"}, {u"<null>"}}},
      // An operand of another type than the result's column.
      {u"SELECT x FROM u EXCEPT SELECT a FROM t", {{u"2.5"}}},
      {u"SELECT x FROM u INTERSECT ALL SELECT a FROM t", {{u"1"}, {u"<null>"}}},
      // A UNION B UNION ALL C keeps C's duplicates; A UNION ALL B UNION C
      // has none.
      {u"SELECT a FROM k UNION SELECT a FROM t UNION ALL SELECT a FROM t",
       {{u"1"}, {u"1"}, {u"1"}, {u"2"}, {u"2"}, {u"<null>"}, {u"<null>"}}},
      {u"SELECT a FROM t UNION ALL SELECT a FROM t UNION SELECT a FROM k", {{u"1"}, {u"2"}, {u"<null>"}}},
      // INTERSECT binds before UNION: t UNION (k INTERSECT t) is t made
      // duplicate-free, not (t UNION k) INTERSECT t.
      {u"SELECT a FROM t UNION SELECT a FROM k INTERSECT SELECT a FROM t", {{u"1"}, {u"2"}, {u"<null>"}}},
      {u"SELECT a FROM k UNION ALL SELECT a FROM t INTERSECT SELECT a FROM t WHERE a = 2", {{u"2"}}},
      // UNION ALL and INTERSECT ALL over a large object run.
      {u"SELECT a, memo FROM m UNION ALL SELECT a, memo FROM m", {{u"1", u"text"}, {u"1", u"text"}}},
      {u"SELECT a, memo FROM m INTERSECT ALL SELECT a, memo FROM m", {{u"1", u"text"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Select(c.Text), c.Expected) << platform::Utf16ToUtf8(c.Text);
  // Names from the first operand.
  Select(u"SELECT a AS aa FROM t UNION SELECT x AS bb FROM u");
  EXPECT_EQ(fQuery->Fields()[0]->FieldName(), u"aa");
}

// UNION and INTERSECT without ALL give their rows in the order of the sort
// that removes the duplicates (NULL first); rows a later UNION ALL adds
// follow them; the ALL forms keep the order the rows came in.
TEST_F(SqlSetOperationsSqlTest, DuplicateRemovalGivesTheRowsInSortedOrder)
{
  ASSERT_EQ(Exec(u"INSERT INTO k (a) VALUES (7)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO k (a) VALUES (0)"), u"done");
  const struct {
    const char16_t* Text;
    Rows Expected;
  } cases[] = {
      {u"SELECT a FROM t UNION SELECT x FROM u", {{u"<null>"}, {u"1"}, {u"2"}, {u"2.5"}}},
      {u"SELECT y FROM u UNION SELECT b FROM t", {{u"<null>"}, {u"a"}, {u"b"}, {u"long text"}}},
      {u"SELECT a, b FROM t INTERSECT SELECT x, y FROM u", {{u"<null>", u"<null>"}, {u"1", u"a"}}},
      {u"SELECT a FROM k UNION SELECT a FROM t UNION ALL SELECT a FROM k",
       {{u"<null>"}, {u"0"}, {u"1"}, {u"2"}, {u"7"}, {u"7"}, {u"0"}}},
      {u"SELECT a FROM k UNION ALL SELECT a FROM t", {{u"7"}, {u"0"}, {u"1"}, {u"1"}, {u"2"}, {u"<null>"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SqlQueryTest::Select(c.Text), c.Expected) << platform::Utf16ToUtf8(c.Text);
  // Inside an explicit transaction too.
  ASSERT_EQ(Exec(u"START TRANSACTION"), u"done");
  EXPECT_EQ(SqlQueryTest::Select(u"SELECT a FROM k UNION SELECT a FROM t"),
            (Rows{{u"<null>"}, {u"0"}, {u"1"}, {u"2"}, {u"7"}}));
  fQuery->Close();
  EXPECT_EQ(Exec(u"COMMIT"), u"done");
}

TEST_F(SqlSetOperationsSqlTest, RefusalsWithTheirTexts)
{
  for (const char16_t* op : {u"UNION", u"EXCEPT", u"INTERSECT"}) {
    const std::u16string text = std::u16string(u"SELECT a, b FROM t ") + op + u" SELECT a, b, a FROM t";
    EXPECT_NE(Refusal(text).find(u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\""), std::u16string::npos)
        << platform::Utf16ToUtf8(Refusal(text));
  }
  EXPECT_NE(Refusal(u"SELECT a, memo FROM m EXCEPT SELECT a, memo FROM m")
                .find(u"All columns participating in an EXCEPT statement must be sortable (memo)"),
            std::u16string::npos);
  for (const char16_t* text :
       {u"SELECT a, memo FROM m UNION SELECT a, memo FROM m", u"SELECT a, memo FROM m INTERSECT SELECT a, memo FROM m"})
    EXPECT_NE(Refusal(text).find(
                  u"Columns of large object type are not allowed in contexts where ordering is required: memo."),
              std::u16string::npos)
        << platform::Utf16ToUtf8(Refusal(text));
  EXPECT_NE(Refusal(u"SELECT a FROM t UNION SELECT memo FROM m").find(u"Union/except/intersect error: Types"),
            std::u16string::npos);
}

TEST_F(SqlSetOperationsSqlTest, AFailingSetOperationLeavesNothingOpen)
{
  // (Inside an explicit transaction: qvsqlTableExpSetOpsTest.cpp, on the
  // database proxy that keeps it.)
  EXPECT_NE(Refusal(u"SELECT a, memo FROM m UNION SELECT a, memo FROM m"), u"opened");
  EXPECT_EQ(Exec(u"INSERT INTO k (a) VALUES (8)"), u"done");
  EXPECT_EQ(Exec(u"COMMIT"), u"QuillDB: Query1: Query execution failed: \r\nNo explicit transaction is currently in progress [$3CA0/15520]");
  EXPECT_EQ(Select(u"SELECT a FROM k"), (Rows{{u"8"}}));
}


// Joined tables against SQLite on the same rows (NULL keys, keys repeated
// on both sides), planned and on the standard path.
TEST_F(SqlSetOperationsSqlTest, JoinsAgreeWithSqlite)
{
  CreateTable(u"p", {{u"id", qvtInt32}, {u"v", qvtInt32}});
  CreateTable(u"q", {{u"id", qvtInt32}, {u"w", qvtInt32}});
  CreateTable(u"r", {{u"w", qvtInt32}, {u"z", qvtInt32}});
  const char* rows[] = {
      "INSERT INTO p (id, v) VALUES (1, 10)",   "INSERT INTO p (id, v) VALUES (1, 11)",
      "INSERT INTO p (id, v) VALUES (2, 20)",   "INSERT INTO p (id, v) VALUES (NULL, 30)",
      "INSERT INTO p (id, v) VALUES (4, NULL)", "INSERT INTO q (id, w) VALUES (1, 100)",
      "INSERT INTO q (id, w) VALUES (1, 101)",  "INSERT INTO q (id, w) VALUES (3, 300)",
      "INSERT INTO q (id, w) VALUES (NULL, 400)", "INSERT INTO r (w, z) VALUES (100, 7)",
      "INSERT INTO r (w, z) VALUES (300, 8)",   "INSERT INTO r (w, z) VALUES (999, 9)",
  };
  for (const char* ddl : {"CREATE TABLE p (id INTEGER, v INTEGER)", "CREATE TABLE q (id INTEGER, w INTEGER)",
                          "CREATE TABLE r (w INTEGER, z INTEGER)"})
    ASSERT_NO_FATAL_FAILURE(Both("", ddl));
  for (const char* row : rows)
    ASSERT_NO_FATAL_FAILURE(Both(row));
  const char* queries[] = {
      "SELECT p.id, v, q.id, w FROM p INNER JOIN q ON p.id = q.id",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id",
      "SELECT p.id, v, q.id, w FROM p RIGHT JOIN q ON p.id = q.id",
      "SELECT p.id, v, q.id, w FROM p FULL JOIN q ON p.id = q.id",
      "SELECT id, v, w FROM p JOIN q USING (id)",
      "SELECT id, v, w FROM p LEFT JOIN q USING (id)",
      "SELECT v, w FROM p FULL JOIN q USING (id)",
      "SELECT id, v, w FROM p NATURAL JOIN q",
      "SELECT v, w FROM p CROSS JOIN q",
      "SELECT p.id, v, q.w, z FROM p LEFT JOIN q ON p.id = q.id LEFT JOIN r ON q.w = r.w",
      "SELECT p.id, q.w, r.w, z FROM p JOIN q ON p.id = q.id RIGHT JOIN r ON q.w = r.w",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id AND w > 100",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id WHERE v > 10",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id WHERE w IS NULL",
      // Derived tables as operands, named by their correlation names.
      "SELECT q.id, rr.z FROM q LEFT JOIN (SELECT w, z FROM r) rr ON q.w = rr.w",
      "SELECT q.id, rr.z FROM (SELECT w, z FROM r WHERE z > 7) rr RIGHT JOIN q ON q.w = rr.w",
  };
  // Planned, and on the standard path without the planner (#I-).
  for (const char* sql : queries)
    for (const char* hint : {"", "#I- "})
      Compare(sql, hint);
}

// EXCEPT and INTERSECT over a few hundred rows with repeats on both sides
// and NULLs: the duplicate-free forms against SQLite, the ALL forms against
// the counts of SQLite's rows of each side (m - n and min(m, n) copies).
TEST_F(SqlSetOperationsSqlTest, ExceptAndIntersectOverManyRepeatedRows)
{
  CreateTable(u"p", {{u"id", qvtInt32}, {u"s", qvtNullString, 4}});
  CreateTable(u"q", {{u"id", qvtInt32}, {u"s", qvtNullString, 4}});
  ASSERT_NO_FATAL_FAILURE(Both("", "CREATE TABLE p (id INTEGER, s TEXT)"));
  ASSERT_NO_FATAL_FAILURE(Both("", "CREATE TABLE q (id INTEGER, s TEXT)"));
  auto value = [](int32_t aNumber, int32_t aNullEvery) {
    return aNumber % aNullEvery == 0 ? std::string("NULL") : std::to_string(aNumber % 9);
  };
  for (int32_t i = 1; i <= 300; ++i) {
    const std::string text = i % 13 == 0 ? "NULL" : std::string("'") + char('a' + i % 3) + "'";
    for (const std::string& row : {"INSERT INTO p VALUES (" + value(i, 17) + ", " + text + ")",
                                   "INSERT INTO q VALUES (" + value(i * 7, 11) + ", " + text + ")"}) {
      if (row.find("INTO q") != std::string::npos && i % 2 == 0)
        continue;
      ASSERT_NO_FATAL_FAILURE(Both(row));
    }
  }
  for (const char* op : {"EXCEPT", "INTERSECT"})
    for (const char* sides : {"SELECT id, s FROM p %s SELECT id, s FROM q", "SELECT s FROM q %s SELECT s FROM p",
                              "SELECT id FROM p WHERE id > 2 %s SELECT id FROM q"}) {
      char text[160];
      std::snprintf(text, sizeof text, sides, op);
      Compare(text);
      // The ALL form: each row as often as the counts of the two sides say.
      const std::string all = std::string(text).replace(std::string(text).find(op), std::strlen(op),
                                                        std::string(op) + " ALL");
      const std::string left = std::string(text).substr(0, std::string(text).find(op));
      const std::string right = std::string(text).substr(std::string(text).find(op) + std::strlen(op));
      std::map<std::vector<std::u16string>, int32_t> counts;
      for (const auto& row : fLite.Select(right))
        ++counts[row];
      Rows expected;
      for (const auto& row : SortedRows(fLite.Select(left))) {
        int32_t& n = counts[row];
        const bool matched = n > 0;
        if (matched)
          --n;
        if (matched == (std::string(op) == "INTERSECT"))
          expected.push_back(row);
      }
      EXPECT_EQ(Select(platform::Utf8ToUtf16(all)), SortedRows(expected)) << all;
    }
}

void CollectJoins(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* join = dynamic_cast<TqvSqlJoinTableExp*>(aNode))
    static_cast<std::vector<TqvSqlJoinTableExp*>*>(aUserData)->push_back(join);
}

// A join inside a sub-query whose ON condition reads the outer row is
// computed again for every outer row; one that reads no outer column is
// computed once, though its sub-query is built per row.
TEST_F(SqlSetOperationsSqlTest, ACorrelatedJoinIsRefilledPerOuterRowAnUncorrelatedOneOnce)
{
  CreateTable(u"p", {{u"id", qvtInt32}, {u"v", qvtInt32}});
  CreateTable(u"q", {{u"id", qvtInt32}, {u"w", qvtInt32}});
  CreateTable(u"r", {{u"w", qvtInt32}, {u"z", qvtInt32}});
  for (const char16_t* row :
       {u"INSERT INTO p VALUES (1, 10)", u"INSERT INTO p VALUES (2, 20)", u"INSERT INTO p VALUES (3, 30)",
        u"INSERT INTO p VALUES (4, NULL)", u"INSERT INTO q VALUES (1, 100)", u"INSERT INTO q VALUES (2, 200)",
        u"INSERT INTO q VALUES (3, 300)", u"INSERT INTO r VALUES (100, 10)", u"INSERT INTO r VALUES (200, 99)",
        u"INSERT INTO r VALUES (300, 30)"})
    ASSERT_EQ(Exec(row), u"done");
  struct TCase {
    const char16_t* Query;
    Rows Expected;
    // Rows computed in the first run (binding computes none: the rows come
    // when the sub-query first reads the join) and in a second run of the
    // prepared statement.
    int32_t FirstRun;
    int32_t SecondRun;
  };
  const TCase cases[] = {
      {u"SELECT id, (SELECT r.z FROM q LEFT JOIN r ON q.w = r.w AND r.z = p.v WHERE q.id = p.id) FROM p",
       {{u"1", u"10"}, {u"2", u"<null>"}, {u"3", u"30"}, {u"4", u"<null>"}}, 4, 4},
      {u"SELECT id, (SELECT r.z FROM q LEFT JOIN r ON q.w = r.w AND r.z > 15 WHERE q.id = p.id) FROM p",
       {{u"1", u"<null>"}, {u"2", u"99"}, {u"3", u"30"}, {u"4", u"<null>"}}, 1, 1},
      // The outer row read by a derived operand of the join.
      {u"SELECT id, (SELECT rr.z FROM q LEFT JOIN (SELECT w, z FROM r WHERE z = p.v) rr ON q.w = rr.w "
       u"WHERE q.id = p.id) FROM p",
       {{u"1", u"10"}, {u"2", u"<null>"}, {u"3", u"30"}, {u"4", u"<null>"}}, 4, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Query));
    EXPECT_EQ(Select(c.Query), c.Expected);

    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, c.Query, &errors), 0);
    std::vector<TqvSqlJoinTableExp*> joins;
    statement->GetBatch()->ForEachNode(&CollectJoins, &joins, nullptr, true);
    ASSERT_EQ(joins.size(), 1u);
    int32_t before = 0;
    for (int32_t run = 1; run <= 2; ++run) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0);
      if (cursor)
        cursor->Free();
      EXPECT_EQ(joins[0]->GetFillCount() - before, run == 1 ? c.FirstRun : c.SecondRun) << run;
      before = joins[0]->GetFillCount();
    }
    statement->Free();
  }
}

// A prepared statement run again reads the rows its tables hold then,
// through joins, derived tables and set operations.
TEST_F(SqlSetOperationsSqlTest, APreparedStatementReadsTheRowsOfEachRun)
{
  CreateTable(u"p", {{u"id", qvtInt32}});
  CreateTable(u"q", {{u"id", qvtInt32}, {u"w", qvtInt32}});
  ASSERT_EQ(Exec(u"INSERT INTO p VALUES (1)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO p VALUES (2)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO q VALUES (1, 100)"), u"done");
  // The row counts of two runs, q gaining the row (2, 200) between them.
  const struct {
    const char16_t* Query;
    int32_t First;
    int32_t Second;
  } cases[] = {
      {u"SELECT p.id, w FROM p RIGHT JOIN q ON p.id = q.id", 1, 2},
      {u"SELECT d.id FROM (SELECT id FROM q) d", 1, 2},
      // The UNION runs again into the result proxy its reader holds.
      {u"SELECT d.id FROM (SELECT id FROM q UNION ALL SELECT id FROM p) d", 3, 4},
      {u"SELECT id FROM q UNION ALL SELECT id FROM p", 3, 4},
      {u"SELECT id FROM p WHERE EXISTS (SELECT * FROM (SELECT w FROM q) d WHERE w = 200)", 0, 2},
      // The sub-query's "*" lists the join's own columns on the second
      // filling too.
      {u"SELECT id FROM p WHERE EXISTS (SELECT * FROM p x LEFT JOIN q ON x.id = q.id WHERE w = 200)", 0, 2},
  };
  for (const auto& c : cases) {
    const char16_t* query = c.Query;
    const int32_t first = c.First;
    const int32_t second = c.Second;
    SCOPED_TRACE(platform::Utf16ToUtf8(query));
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, query, &errors), 0);
    std::vector<int32_t> counts;
    for (int32_t run = 1; run <= 2; ++run) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << run << platform::Utf16ToUtf8(ErrorTextOf(result));
      ASSERT_NE(cursor, nullptr);
      int32_t count = 0;
      EXPECT_EQ(cursor->GetRecordCount(count), 0);
      counts.push_back(count);
      cursor->Free();
      if (run == 1)
        ASSERT_EQ(Exec(u"INSERT INTO q VALUES (2, 200)"), u"done");
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{first, second}));
    statement->Free();
    ASSERT_EQ(Exec(u"DELETE FROM q WHERE id = 2"), u"done");
  }
}

// A join that reads a system table says so to the record copiers, which
// then copy the BLOBs of its result by value: the CHECK clause (a memo of
// the catalogue) reaches the SELECT's result.
TEST_F(SqlSetOperationsSqlTest, AJoinOverASystemTableSaysSo)
{
  ASSERT_EQ(Exec(u"CREATE TABLE c (a INTEGER, CONSTRAINT positive CHECK (a > 0))"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO c VALUES (5)"), u"done");
  const struct {
    const char16_t* Query;
    bool ReadsSystemTable;
    Rows Expected;
  } cases[] = {
      {u"SELECT c.a, k.CHECK_CONSTRAINT_CHECK_CLAUSE FROM c LEFT JOIN #CHECK_CONSTRAINTS k "
       u"ON k.CHECK_CONSTRAINT_TABLE_NAME = 'c'",
       true, {{u"5", u"a > 0"}}},
      {u"SELECT c.a, t.b FROM c LEFT JOIN t ON t.a = c.a", false, {{u"5", u"<null>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Query));
    EXPECT_EQ(Select(c.Query), c.Expected);
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, c.Query, &errors), 0);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << platform::Utf16ToUtf8(ErrorTextOf(result));
    if (cursor)
      cursor->Free();
    std::vector<TqvSqlJoinTableExp*> joins;
    statement->GetBatch()->ForEachNode(&CollectJoins, &joins, nullptr, true);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]->UsesSystemTable(), c.ReadsSystemTable);
    statement->Free();
  }
}

}  // namespace
}  // namespace qvsqlTableExpSetOpsSql_test
}  // namespace quill::test
