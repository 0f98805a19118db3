// Correlated sub-queries on the real engine and on SQLite over the same
// rows: a result kept while the outer values it reads repeat must be built
// again as soon as one of them changes, also when a nested query reads
// the outermost one past its own parent, and in the next run of the
// statement after the rows changed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlCorrelatedSqlite_test {
namespace {

class SqlCorrelatedTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t1 (a INTEGER, b INTEGER)");
    Both("CREATE TABLE t2 (x INTEGER, y INTEGER)");
    // Equal outer values next to each other and apart, and NULLs.
    const char* ones[] = {"1, 1", "1, 2", "2, 3", "2, 3", "NULL, 4", "3, 5", "1, 6", "4, NULL", "3, 7", "5, 8"};
    for (const char* values : ones)
      Both(std::string("INSERT INTO t1 VALUES (") + values + ")");
    for (int i = 1; i <= 12; ++i)
      Both("INSERT INTO t2 VALUES (" + (i % 5 == 0 ? std::string("NULL") : std::to_string(i % 4)) + ", " +
           std::to_string(i) + ")");
  }

};

TEST_F(SqlCorrelatedTest, ResultsFollowTheOuterValuesTheyRead)
{
  const char* queries[] = {
      // The aggregate of a nested query that reads both outer tables.
      "SELECT COUNT(*) FROM t1, t2 WHERE (SELECT MAX(s.y) FROM t2 s WHERE 0 IN (SELECT MAX(u.x) FROM t2 u WHERE 1 = 0 "
      "AND t2.x < t1.a)) IS NULL",
      "SELECT t1.a, t2.y FROM t1, t2 WHERE (SELECT MAX(s.y) FROM t2 s WHERE s.x IN (SELECT MAX(u.x) FROM t2 u WHERE "
      "u.y < t2.y AND u.x <= t1.a)) > 9",
      "SELECT a, b, (SELECT COUNT(*) FROM t2 WHERE t2.x = t1.a) FROM t1",
      "SELECT a, b, (SELECT MAX(y) FROM t2 WHERE t2.x < t1.a AND t2.y > t1.b) FROM t1",
      // The innermost query reads its parent's row and the outermost one.
      "SELECT a, b FROM t1 WHERE EXISTS (SELECT x FROM t2 s WHERE s.y > (SELECT MIN(u.y) FROM t2 u WHERE u.x = s.x "
      "AND u.y > t1.b))",
      "SELECT a FROM t1 WHERE a IN (SELECT MAX(x) FROM t2 WHERE t2.y <= t1.b * 2)",
      "SELECT a FROM t1 WHERE b > (SELECT COUNT(*) FROM t2 WHERE t2.x = t1.a OR t2.y = t1.a)",
  };
  for (const char* query : queries)
    Compare(query);
  // The next runs read the changed rows.
  Both("UPDATE t2 SET x = x + 1 WHERE y > 6");
  Both("UPDATE t1 SET b = 9 WHERE a = 2");
  for (const char* query : queries)
    Compare(query);
}

TEST_F(SqlCorrelatedTest, ANullOuterValueMeetsNoRow)
{
  // A comparison with a NULL outer column holds for no row: counted,
  // summed and tested for existence without one, beside a comparison with
  // a literal, negated, and where another term or the outer column's side
  // decides instead.
  const char* queries[] = {
      "SELECT a, b, (SELECT COUNT(*) FROM t2 WHERE t2.y > 2 AND t2.x < t1.a) FROM t1",
      "SELECT a, b, (SELECT SUM(y) FROM t2 WHERE NOT (t2.y < t1.b)) FROM t1",
      "SELECT a, b, (SELECT COUNT(*) FROM t2 WHERE t2.x < t1.a OR t2.y > 10) FROM t1",
      "SELECT a, b, (SELECT COUNT(*) FROM t2 WHERE t1.b > t2.y) FROM t1",
      "SELECT a, b FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t2 WHERE t2.x <> t1.a AND t2.y >= t1.b)",
  };
  for (const char* query : queries)
    Compare(query);
  // A factor that raises on a row raises for a NULL outer value as well:
  // the rows are still read.
  EXPECT_EQ(Refusal(u"SELECT a, (SELECT COUNT(*) FROM t2 WHERE t2.x < t1.b AND 10 / (t2.y - t2.y) > 1) FROM t1 "
                    u"WHERE b IS NULL"),
            u"QuillDB: Query1: Query execution failed: \r\nDivision by 0.\rOperand source:  ( t2.y -  t2.y) "
            u"[$3CA0/15520]");
}

}  // namespace
}  // namespace qvsqlCorrelatedSqlite_test
}  // namespace quill::test
