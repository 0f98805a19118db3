// EXISTS and NOT EXISTS on the real engine and on SQLite over the same rows:
// a correlated sub-query built on every outer row answers from its first
// rows, whatever its select list, FROM items and clauses, also where an
// outer value repeats, where the outer row changes the answer back and
// forth, and in the next run after the rows changed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlExistsSqlite_test {
namespace {

class SqlExistsTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t1 (a INTEGER, b INTEGER, c VARCHAR(10))");
    Both("CREATE TABLE t2 (x INTEGER, y INTEGER)");
    // Equal outer values next to each other and apart, and NULLs.
    const char* ones[] = {"1, 1, 'p'", "1, 2, 'q'",  "2, 3, NULL", "2, 3, 'r'", "NULL, 4, 's'",
                          "3, 5, 'p'", "1, 6, 'q'",  "4, NULL, 't'", "3, 7, 'u'", "5, 8, 'v'"};
    for (const char* values : ones)
      Both(std::string("INSERT INTO t1 VALUES (") + values + ")");
    for (int i = 1; i <= 12; ++i)
      Both("INSERT INTO t2 VALUES (" + (i % 5 == 0 ? std::string("NULL") : std::to_string(i % 4)) + ", " +
           std::to_string(i) + ")");
    Both("CREATE VIEW v2 AS SELECT x, y FROM t2 WHERE y > 3");
  }

};

TEST_F(SqlExistsTest, AnswersFollowTheOuterRow)
{
  // Each sub-query once under EXISTS and once under NOT EXISTS.
  const char* subQueries[] = {
      "SELECT 1 FROM t1 AS s WHERE s.b < t1.b",
      "SELECT * FROM t2 WHERE t2.x = t1.a",
      "SELECT y * 2, x FROM t2 WHERE t2.y > t1.b + 3",
      "SELECT DISTINCT x FROM t2 WHERE t2.x = t1.a AND t2.y > 6",
      "SELECT y FROM t2 WHERE t2.x = t1.a - 1 ORDER BY y DESC",
      "SELECT 1 FROM t2, t1 AS s WHERE t2.x = s.a AND s.b = t1.b AND t2.y > 10",
      "SELECT 1 FROM v2 WHERE v2.x = t1.a",
      "SELECT 1 FROM (SELECT x FROM t2 WHERE y < 5) AS d WHERE d.x = t1.a",
      "SELECT 1 FROM t2 WHERE 1 = 0 AND t2.x = t1.a",
      "SELECT 1 FROM t2 WHERE t2.x IS NULL AND t1.a IS NULL",
      "SELECT c FROM t1 AS s WHERE s.c = t1.c AND s.b <> t1.b",
      // Shapes the build answers itself: grouping, and aggregates, whose
      // one row exists whether or not any row qualifies.
      "SELECT x FROM t2 WHERE t2.y > t1.b GROUP BY x HAVING COUNT(*) > 2",
      "SELECT MAX(y) FROM t2 WHERE t2.x = t1.a",
      "SELECT COUNT(*) FROM t2 WHERE t2.x = t1.a AND t2.y > 100",
  };
  std::vector<std::string> queries;
  for (const char* sub : subQueries) {
    queries.push_back(std::string("SELECT a, b FROM t1 WHERE EXISTS (") + sub + ")");
    queries.push_back(std::string("SELECT a, b FROM t1 WHERE NOT EXISTS (") + sub + ")");
  }
  // In the select list, beside another condition, and nested.
  queries.push_back("SELECT a, CASE WHEN EXISTS (SELECT 1 FROM t2 WHERE t2.y = t1.b * 2) THEN 1 ELSE 0 END FROM t1");
  queries.push_back("SELECT a, b FROM t1 WHERE b > 2 AND NOT EXISTS (SELECT 1 FROM t2 WHERE t2.x = t1.a) OR a = 5");
  queries.push_back("SELECT a, b FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.x = t1.a AND EXISTS (SELECT 1 "
                    "FROM t1 AS s WHERE s.b = t2.y AND s.a <> t1.a))");
  for (const std::string& query : queries)
    Compare(query);
  // The next runs read the changed rows.
  Both("UPDATE t2 SET x = x + 1 WHERE y > 6");
  Both("DELETE FROM t1 WHERE b = 5");
  for (const std::string& query : queries)
    Compare(query);
}

TEST_F(SqlExistsTest, DataChangesReadTheRowsTheyChange)
{
  // The sub-query reads the table the statement changes.
  const char* changes[] = {
      "UPDATE t1 SET b = b + 10 WHERE EXISTS (SELECT 1 FROM t1 AS s WHERE s.b < t1.b AND s.a = t1.a)",
      "DELETE FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t1 AS s WHERE s.a = t1.a + 1)",
      "UPDATE t2 SET y = y * 3 WHERE EXISTS (SELECT 1 FROM t1 WHERE t1.a = t2.x AND t1.b > t2.y)",
  };
  for (const char* change : changes) {
    Both(change);
    Compare("SELECT a, b, c FROM t1");
    Compare("SELECT x, y FROM t2");
  }
}

}  // namespace
}  // namespace qvsqlExistsSqlite_test
}  // namespace quill::test
