// Queries whose sub-queries sort, make distinct or group their private
// result tables while the outer statement runs, or inside an explicit
// transaction: the indices those tables get are built in the session's own
// transaction, so the queries give SQLite's rows instead of waiting on the
// session's own table lock (10249).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlTempIndexInStatement_test {
namespace {

// Tables t (id, a, b) and s (id, x, y) on both engines, with NULLs and
// repeated values.
class TempIndexInStatementTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    Both("CREATE TABLE t (id INTEGER, a INTEGER, b VARCHAR(10))");
    Both("CREATE TABLE s (id INTEGER, x INTEGER, y VARCHAR(10))");
    const char* words[] = {"kiwi", "apfel", "birne", "feige", "kiwi", "dattel"};
    for (int i = 1; i <= 30; ++i) {
      const std::string a = i % 7 == 0 ? "NULL" : std::to_string(i % 6);
      const std::string b = i % 5 == 0 ? "NULL" : "'" + std::string(words[i % 6]) + "'";
      Both("INSERT INTO t VALUES (" + std::to_string(i) + ", " + a + ", " + b + ")");
    }
    for (int i = 1; i <= 20; ++i) {
      const std::string x = i % 8 == 0 ? "NULL" : std::to_string((i * 3) % 7);
      const std::string y = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 5) % 6]) + "'";
      Both("INSERT INTO s VALUES (" + std::to_string(i) + ", " + x + ", " + y + ")");
    }
  }
  void Both(const std::string& aSql)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  Rows Lite(const std::string& aSql) { return fLite.Select(aSql); }

  // Our query and SQLite's spelling of it: equal rows in equal order, and
  // at least one row (so an empty answer on both sides proves nothing).
  void ExpectSameRows(const std::string& aOurs, const std::string& aLite)
  {
    Rows ours;
    try {
      ours = Select(platform::Utf8ToUtf16(aOurs));
    } catch (const std::exception& e) {
      ADD_FAILURE() << aOurs << ": " << e.what();
      return;
    }
    const Rows lite = Lite(aLite);
    EXPECT_FALSE(lite.empty()) << aLite;
    EXPECT_EQ(ours, lite) << aOurs;
  }

  struct TCase {
    const char* Ours;
    const char* Lite;
    // The columns of a table that takes the rows.
    const char* Columns;
  };

  static constexpr TCase kCases[] = {
      // A correlated scalar sub-query with TOP 1 and ORDER BY: its result
      // is sorted once per outer row.
      {"SELECT id, (SELECT TOP 1 x FROM s WHERE s.y = t.b AND x IS NOT NULL ORDER BY x DESC, id) FROM t ORDER BY id",
       "SELECT id, (SELECT x FROM s WHERE s.y = t.b AND x IS NOT NULL ORDER BY x DESC, id LIMIT 1) FROM t "
       "ORDER BY id",
       "c1 INTEGER, c2 INTEGER"},
      {"SELECT id, (SELECT TOP 1 id FROM s WHERE s.x = t.a ORDER BY y, id) FROM t ORDER BY id",
       "SELECT id, (SELECT id FROM s WHERE s.x = t.a ORDER BY y, id LIMIT 1) FROM t ORDER BY id",
       "c1 INTEGER, c2 INTEGER"},
      // A correlated equality: the sub-query's derived copy of s gets an
      // index on x.
      {"SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
       "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id", "c1 INTEGER, c2 INTEGER"},
      // IN with TOP and ORDER BY.
      {"SELECT id FROM t WHERE a IN (SELECT TOP 3 x FROM s WHERE x IS NOT NULL ORDER BY x DESC, id) ORDER BY id",
       "SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE x IS NOT NULL ORDER BY x DESC, id LIMIT 3) ORDER BY id",
       "c1 INTEGER"},
      // ORDER BY and DISTINCT inside a sub-query and a derived table.
      {"SELECT id FROM t WHERE a IN (SELECT DISTINCT x FROM s WHERE x IS NOT NULL ORDER BY x) ORDER BY id",
       "SELECT id FROM t WHERE a IN (SELECT DISTINCT x FROM s WHERE x IS NOT NULL ORDER BY x) ORDER BY id",
       "c1 INTEGER"},
      {"SELECT d.x, d.y FROM (SELECT DISTINCT x, y FROM s WHERE x IS NOT NULL AND y IS NOT NULL ORDER BY y, x) d "
       "ORDER BY d.x, d.y",
       "SELECT d.x, d.y FROM (SELECT DISTINCT x, y FROM s WHERE x IS NOT NULL AND y IS NOT NULL ORDER BY y, x) d "
       "ORDER BY d.x, d.y",
       "c1 INTEGER, c2 VARCHAR(10)"},
      {"SELECT id, (SELECT TOP 1 y FROM (SELECT DISTINCT y FROM s WHERE s.x = t.a AND y IS NOT NULL) d ORDER BY y) "
       "FROM t ORDER BY id",
       "SELECT id, (SELECT y FROM (SELECT DISTINCT y FROM s WHERE s.x = t.a AND y IS NOT NULL) d ORDER BY y LIMIT 1) "
       "FROM t ORDER BY id",
       "c1 INTEGER, c2 VARCHAR(10)"},
      // DISTINCT over a derived table: an index added to it is iterated, at
      // the top and inside a sub-query.
      {"SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE x > 1) d ORDER BY d.y",
       "SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE x > 1) d ORDER BY d.y", "c1 VARCHAR(10)"},
      {"SELECT id FROM t WHERE b IN (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE x > 1) d) ORDER BY id",
       "SELECT id FROM t WHERE b IN (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE x > 1) d) ORDER BY id",
       "c1 INTEGER"},
      {"SELECT id, (SELECT COUNT(*) FROM (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d) e) FROM t "
       "ORDER BY id",
       "SELECT id, (SELECT COUNT(*) FROM (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d) e) FROM t "
       "ORDER BY id",
       "c1 INTEGER, c2 INTEGER"},
      // GROUP BY inside a sub-query with ORDER BY.
      {"SELECT g.x, g.n FROM (SELECT x, COUNT(*) AS n FROM s WHERE x IS NOT NULL GROUP BY x ORDER BY x DESC) g "
       "ORDER BY g.x",
       "SELECT g.x, g.n FROM (SELECT x, COUNT(*) AS n FROM s WHERE x IS NOT NULL GROUP BY x ORDER BY x DESC) g "
       "ORDER BY g.x",
       "c1 INTEGER, c2 INTEGER"},
      {"SELECT id FROM t WHERE a IN (SELECT TOP 2 x FROM s WHERE x IS NOT NULL GROUP BY x ORDER BY x DESC) "
       "ORDER BY id",
       "SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE x IS NOT NULL GROUP BY x ORDER BY x DESC LIMIT 2) "
       "ORDER BY id",
       "c1 INTEGER"},
  };
  TSqlitePeer fLite;
};

TEST_F(TempIndexInStatementTest, SubqueriesThatSortTheirResultsGiveSqlitesRows)
{
  for (const TCase& c : kCases)
    ExpectSameRows(c.Ours, c.Lite);
}

TEST_F(TempIndexInStatementTest, TheSameQueriesRunInsideAnExplicitTransactionOfTheDatabase)
{
  fDatabaseComponent->StartTransaction();
  for (const TCase& c : kCases)
    ExpectSameRows(c.Ours, c.Lite);
  // The transaction is still the session's own and commits: a row written
  // inside it stays.
  ASSERT_TRUE(fDatabaseComponent->InTransaction());
  ASSERT_EQ(Exec(u"INSERT INTO s VALUES (99, 5, 'zitrone')"), u"done");
  fDatabaseComponent->Commit();
  ASSERT_EQ(sqlite3_exec(fLite.Handle(), "INSERT INTO s VALUES (99, 5, 'zitrone')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const TCase& c : kCases)
    ExpectSameRows(c.Ours, c.Lite);
}

TEST_F(TempIndexInStatementTest, TheSameQueriesRunBetweenStartTransactionAndCommit)
{
  for (const TCase& c : kCases) {
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(std::string("CREATE TABLE r (") + c.Columns + ")")), u"done");
    EXPECT_EQ(Exec(platform::Utf8ToUtf16(std::string("START TRANSACTION; INSERT INTO r ") + c.Ours + "; COMMIT")),
              u"done")
        << c.Ours;
    // The rows as a multiset: the insert keeps no order.
    Rows ours = Select(u"SELECT * FROM r");
    Rows lite = Lite(c.Lite);
    std::sort(ours.begin(), ours.end());
    std::sort(lite.begin(), lite.end());
    EXPECT_FALSE(lite.empty()) << c.Lite;
    EXPECT_EQ(ours, lite) << c.Ours;
    ASSERT_EQ(Exec(u"DROP TABLE r"), u"done");
  }
}

}  // namespace
}  // namespace qvsqlTempIndexInStatement_test
}  // namespace quill::test
