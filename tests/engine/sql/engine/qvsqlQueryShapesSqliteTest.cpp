// Query shapes the random comparison with SQLite found answered wrongly:
// outer references from a sub-query into every table of a join chain,
// aggregates nested through functions, a NOT before a BETWEEN that has a
// NULL bound, a sub-query naming a missing table over an empty outer query,
// aggregates over outer columns inside a sub-query, a CASE whose WHEN reads
// both tables of a join, and an IN list repeating a value in another type
// through an index. Each runs on the real engine beside SQLite over the
// same rows, or against the refusal our dialect gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlQueryShapesSqlite_test {
namespace {

class SqlQueryShapesTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t0 (t0c0 INTEGER)");
    Both("CREATE TABLE t1 (t1c0 INTEGER)");
    Both("CREATE TABLE t2 (t2c0 INTEGER, t2c1 INTEGER, t2c2 INTEGER, t2c3 INTEGER)");
    Both("CREATE TABLE t3 (t3c0 INTEGER, t3c1 INTEGER)");
    for (const char* values : {"1", "4", "NULL"})
      Both(std::string("INSERT INTO t0 VALUES (") + values + ")");
    for (const char* values : {"2", "3"})
      Both(std::string("INSERT INTO t1 VALUES (") + values + ")");
    for (const char* values : {"1, 1, 5, 1", "2, 4, NULL, 2", "3, NULL, 2, 3", "4, 2, 7, NULL"})
      Both(std::string("INSERT INTO t2 VALUES (") + values + ")");
  }
};

// A sub-query reads the columns of every table of its outer join chain,
// the last one joined included, in every clause of the sub-query.
TEST_F(SqlQueryShapesTest, ASubQueryReadsEveryTableOfAnOuterJoinChain)
{
  for (const char* query : {
           "SELECT t2c0 FROM t2 LEFT JOIN t1 ON t2c3 < t1c0 LEFT JOIN t0 ON t2c2 < t2c2 WHERE EXISTS (SELECT * FROM "
           "t2 WHERE t2c1 <> t0c0)",
           "SELECT t2c0, t0c0 FROM t2 LEFT JOIN t1 ON t2c3 < t1c0 LEFT JOIN t0 ON t2c2 > t0c0 WHERE EXISTS (SELECT * "
           "FROM t2 WHERE t2c1 <> t0c0)",
           "SELECT t2c0, t1c0, t0c0 FROM t2 INNER JOIN t1 ON t2c3 < t1c0 LEFT JOIN t0 ON t2c2 > t0c0 WHERE t2c0 IN "
           "(SELECT t2c0 FROM t2 WHERE t2c1 < t0c0 + t1c0)",
           "SELECT t2c0, (SELECT COUNT(*) FROM t2 AS s WHERE s.t2c1 < t0.t0c0) FROM t2 CROSS JOIN t1 LEFT JOIN t0 ON "
           "t2.t2c2 > t0.t0c0",
           "SELECT t2c0 FROM t2 LEFT JOIN t1 ON t2c3 < t1c0 LEFT JOIN t0 ON t2c2 > t0c0 WHERE EXISTS (SELECT * FROM "
           "t1 LEFT JOIN t2 ON t1c0 = t0c0)",
           // The first join of the chain is an equi-join, filled while the
           // FROM list is bound, before the last table is open.
           "SELECT t2c0, t1c0, t0c0 FROM t2 INNER JOIN t1 ON t2c3 = t1c0 LEFT JOIN t0 ON t2c0 = t0c0 WHERE EXISTS "
           "(SELECT * FROM t1 WHERE t1c0 > t0c0)",
           "SELECT t3c0 FROM t3 INNER JOIN t1 ON t3c0 = t1c0 LEFT JOIN t0 ON t3c1 = t0c0 WHERE EXISTS (SELECT * FROM "
           "t1 WHERE t1c0 > t0c0)",
       })
    Compare(query);
}

// A condition that reads both tables of a join through a CASE (in its WHEN,
// THEN or ELSE) filters the joined rows, never one table alone.
TEST_F(SqlQueryShapesTest, ACaseReadingBothTablesOfAJoinFiltersTheJoinedRows)
{
  Both("CREATE TABLE u0 (u0c0 INTEGER PRIMARY KEY, u0c1 VARCHAR(10), u0c2 VARCHAR(10), u0c3 INTEGER, u0c4 BOOLEAN)");
  Both("CREATE TABLE u1 (u1c0 VARCHAR(5), u1c1 VARCHAR(15), u1c2 DOUBLE PRECISION, u1c3 INTEGER, u1c4 BOOLEAN)");
  for (const char* values : {"-6, 'b', 'zz', 4, TRUE", "13, 'ba', 'zz', 6, FALSE"})
    Both(std::string("INSERT INTO u0 VALUES (") + values + ")");
  for (const char* values : {"'10', NULL, 1.5, 7, FALSE", "'b', 'b', -0.25, 7, TRUE", "'ba', 'ba', -4.75, 2, FALSE"})
    Both(std::string("INSERT INTO u1 VALUES (") + values + ")");
  for (const char* query : {
           "SELECT u0c0, u1c0 FROM u0 JOIN u1 ON u0c1 = u1c0 WHERE u0c3 >= CASE WHEN (u1c0 || u1c1) > u1c0 THEN 11 "
           "ELSE -3 END",
           "SELECT u0c2, COUNT(*) FROM u0 INNER JOIN u1 ON u0c1 = u1c1 WHERE CASE WHEN (u1c2 - u0c3) IS NOT NULL THEN "
           "2 ELSE 6 END < u0c3 GROUP BY u0c2",
           "SELECT u0c0, u1c3 FROM u0 INNER JOIN u1 ON (u0c4 = u1c4 AND (CASE WHEN u0c0 > 0 THEN -2 ELSE 8 END > "
           "u1c3))",
           "SELECT u0c0, u1c3 FROM u0 CROSS JOIN u1 WHERE CASE WHEN u1c4 THEN u0c3 ELSE u1c3 END > 5",
       })
    Compare(query);
}

// An IN list whose values repeat (literals and columns of another table
// that hold the same value) finds each row once, through an index or not.
TEST_F(SqlQueryShapesTest, AnInListWithRepeatedValuesFindsEachRowOnce)
{
  Both("CREATE TABLE w0 (w0c0 INTEGER PRIMARY KEY, w0c1 INTEGER)");
  Both("CREATE TABLE w1 (w1c0 INTEGER, w1c1 INTEGER)");
  Both("CREATE INDEX w1i ON w1 (w1c0)");
  for (const char* values : {"-4, -5", "3, 7"})
    Both(std::string("INSERT INTO w0 VALUES (") + values + ")");
  for (const char* values : {"-5, 3", "7, 2", "-4, 1"})
    Both(std::string("INSERT INTO w1 VALUES (") + values + ")");
  for (const char* query : {
           "SELECT w0c0, w1c1 FROM w0 CROSS JOIN w1 WHERE w1c0 IN (-5, w0c1, w0c1, NULL)",
           "SELECT w0c0, w1c1 FROM w1 INNER JOIN w0 ON w0c1 = w1c0 WHERE w0c0 IN (-4, w1c1 - 7)",
           "SELECT w0c0 FROM w0 WHERE w0c0 IN (3, 3, -4)",
           "SELECT w1c1 FROM w1 WHERE w1c0 IN (7, 7, -5, 7)",
       })
    Compare(query);
}

// An aggregate anywhere in an aggregate's argument, also through
// functions, CASE and COALESCE, is refused like a plain nested one.
TEST_F(SqlQueryShapesTest, AnAggregateInsideAnAggregatesArgumentIsRefused)
{
  for (const char16_t* text : {
           u"SELECT SUM(ABS(MAX(t2c0))) FROM t2",
           u"SELECT COUNT(ABS(MIN(t2c0) + 1)) FROM t2",
           u"SELECT MAX(COALESCE(t2c1, SUM(t2c0))) FROM t2",
           u"SELECT t2c1, AVG(CASE WHEN t2c0 > 1 THEN COUNT(*) ELSE 0 END) FROM t2 GROUP BY t2c1",
           u"SELECT SUM(t2c0) FROM t2 HAVING MIN(ABS(COUNT(*))) > 0",
       })
    EXPECT_NE(Refusal(text).find(u"Aggregate functions may not be nested"), std::u16string::npos)
        << platform::Utf16ToUtf8(text) << ": " << platform::Utf16ToUtf8(Refusal(text));
  // A function of a constant and an aggregate over a function still run.
  Compare("SELECT SUM(ABS(13)), SUM(ABS(t2c1)), ABS(MAX(t2c0)) FROM t2");
}

// A literal NULL as a BETWEEN bound has no type: refused alike whether a
// NOT stands before the predicate, before the tested value or before both.
TEST_F(SqlQueryShapesTest, ANullBoundOfBetweenIsRefusedWithOrWithoutNot)
{
  // t3 has no rows: the same refusal, before any row is compared.
  for (const char* table : {"t2", "t3"})
    for (const char* condition : {
             "{v} NOT BETWEEN {b} AND NULL",
             "{v} BETWEEN {b} AND NULL",
             "NOT {v} NOT BETWEEN NULL AND {b}",
             "NOT {v} NOT BETWEEN {b} AND NULL",
             "NOT {v} BETWEEN NULL AND {b}",
             "NOT ({v} BETWEEN {b} AND NULL)",
             "{b} = 1 OR NOT {v} NOT BETWEEN {b} AND NULL",
             "{v} = 99 AND NOT {v} NOT BETWEEN {b} AND NULL",
             "NOT {v} NOT BETWEEN {b} AND NULL AND {v} = 99",
         }) {
      std::string text = std::string("SELECT * FROM ") + table + " WHERE " + condition;
      for (const auto& [name, column] : {std::pair{"{v}", "c0"}, std::pair{"{b}", "c1"}})
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
          text.replace(at, 3, std::string(table) + column);
      const std::u16string refusal = Refusal(platform::Utf8ToUtf16(text));
      EXPECT_NE(refusal.find(u"Literal NULL cannot be used in this context"), std::u16string::npos)
          << text << ": " << platform::Utf16ToUtf8(refusal);
    }
  // With typed bounds the NOT forms run as SQLite runs them.
  Compare("SELECT t2c0 FROM t2 WHERE NOT t2c0 NOT BETWEEN t2c1 AND t2c2");
}

// A missing table in a sub-query is refused when the statement is bound,
// before any row is read, whether or not the outer query has rows.
TEST_F(SqlQueryShapesTest, ASubQueryOnAMissingTableIsRefusedWhateverTheRows)
{
  const std::u16string missing = Refusal(u"SELECT x FROM nosuch");
  ASSERT_NE(missing.find(u"nosuch"), std::u16string::npos) << platform::Utf16ToUtf8(missing);
  for (const char16_t* outer : {u"t2", u"t3"})
    for (const std::u16string& text : {
             u"SELECT * FROM " + std::u16string(outer) + u" WHERE EXISTS (SELECT * FROM nosuch)",
             u"SELECT (SELECT COUNT(*) FROM nosuch) FROM " + std::u16string(outer),
             u"SELECT * FROM " + std::u16string(outer) + u" WHERE 1 IN (SELECT x FROM nosuch)",
             // In the copies that distributing the AND over the OR makes.
             u"SELECT * FROM " + std::u16string(outer) + u" WHERE (" + std::u16string(outer) + u"c0 = 1 OR " +
                 std::u16string(outer) + u"c0 = 2) AND EXISTS (SELECT * FROM nosuch)",
             u"SELECT COUNT(*) FROM " + std::u16string(outer) + u" HAVING EXISTS (SELECT * FROM t1 WHERE EXISTS "
                 u"(SELECT * FROM nosuch))",
         })
      EXPECT_EQ(Refusal(text), missing) << platform::Utf16ToUtf8(text);
}

// An aggregate whose argument reads only columns of an outer query belongs
// to that query: one value over the outer rows, as SQLite computes it.
TEST_F(SqlQueryShapesTest, AnAggregateOverOuterColumnsBelongsToTheOuterQuery)
{
  for (const char* query : {
           "SELECT (SELECT SUM(t1.t1c0) FROM t0 WHERE t0c0 = 4) FROM t1",
           "SELECT (SELECT SUM(t1.t1c0) FROM t0 WHERE t0c0 = 99) FROM t1",
           "SELECT COUNT(*), (SELECT MIN(t1.t1c0) + t0c0 FROM t0 WHERE t0c0 = 4) FROM t1",
           "SELECT (SELECT COUNT(t2.t2c1) FROM t1 WHERE t1c0 > 2) FROM t2",
           "SELECT t2c1, (SELECT MAX(t2.t2c0) FROM t0 WHERE t0c0 = 1) FROM t2 GROUP BY t2c1",
           "SELECT t2c1 FROM t2 GROUP BY t2c1 HAVING (SELECT COUNT(t2.t2c0) FROM t1 WHERE t1c0 = 2) > 0",
       })
    Compare(query);
  // Groups of several rows whose last rows read alike; an aggregate two
  // queries down belongs to the query whose columns it reads.
  Both("INSERT INTO t2 VALUES (4, 1, 5, 2)");
  Both("INSERT INTO t2 VALUES (4, 4, 9, 3)");
  Both("INSERT INTO t2 VALUES (1, 2, 9, 3)");
  for (const char* query : {
           "SELECT t2c1, (SELECT SUM(t2.t2c0) FROM t1 WHERE t1c0 = 2) FROM t2 GROUP BY t2c1",
           "SELECT t2c2, COUNT(*), (SELECT MAX(t2.t2c1) + t1c0 FROM t1 WHERE t1c0 = 3) FROM t2 GROUP BY t2c2",
           "SELECT (SELECT (SELECT SUM(t1.t1c0) FROM t0 WHERE t0c0 = 4) FROM t2 WHERE t2c2 = 2) FROM t1",
           "SELECT t1c0, (SELECT (SELECT COUNT(t2.t2c0) FROM t0 WHERE t0c0 = 4) FROM t2 WHERE t2c0 = t1c0) FROM t1",
       })
    Compare(query);
}

}  // namespace
}  // namespace qvsqlQueryShapesSqlite_test
}  // namespace quill::test
