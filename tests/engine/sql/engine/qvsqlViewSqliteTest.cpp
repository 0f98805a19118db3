// Views read through other views on the real engine and on SQLite over the
// same rows and texts; and what DROP VIEW leaves behind, read again by a
// new engine over the folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlViewSqlite_test {
namespace {

class SqlViewSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t (a INTEGER, b INTEGER)");
    Both("CREATE TABLE u (a INTEGER, c INTEGER)");
    const char* rows[] = {"1, 10", "2, 20", "2, 25", "3, 30", "NULL, 40", "4, NULL", "5, 50"};
    for (const char* values : rows)
      Both(std::string("INSERT INTO t VALUES (") + values + ")");
    for (const char* values : {"2, 200", "3, 300", "3, 301", "6, 600"})
      Both(std::string("INSERT INTO u VALUES (") + values + ")");
  }

  bool ViewStored(std::u16string_view aName)
  {
    auto* proxy = GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant);
    IqvSqlPSMDictionary& routines = *proxy->GetRoutineDictionary();
    TqvSqlDictionaryLock lock(routines);
    return routines.RoutineExists(IqvSqlPSMDictionary::TRoutineKind::View, aName);
  }
};

// Views over views, with and without column lists, read alone, joined,
// in set operations and sub-queries, and again after the base rows change.
TEST_F(SqlViewSqliteTest, ViewsOverViewsAgreeWithSqlite)
{
  Both("CREATE VIEW v1 AS SELECT a, b FROM t WHERE a > 1");
  Both("CREATE VIEW v2 AS SELECT a FROM v1 WHERE b < 50 OR b IS NULL");
  Both("CREATE VIEW v3 (x, y) AS SELECT a, b FROM v1");
  Both("CREATE VIEW v4 AS SELECT x FROM v3 WHERE y > 20");
  Both("CREATE VIEW v5 AS SELECT v2.a, u.c FROM v2 JOIN u ON v2.a = u.a");
  const char* queries[] = {
      "SELECT * FROM v2",
      "SELECT a FROM v2 WHERE a > 2",
      "SELECT x, y FROM v3",
      "SELECT * FROM v4",
      "SELECT a, c FROM v5",
      "SELECT COUNT(*) FROM v4",
      "SELECT v2.a, v4.x FROM v2, v4 WHERE v2.a = v4.x",
      "SELECT a FROM v2 UNION SELECT x FROM v4",
      "SELECT a FROM v2 EXCEPT SELECT x FROM v4",
      "SELECT a FROM v2 INTERSECT SELECT x FROM v4",
      "SELECT a FROM v2 UNION ALL SELECT x FROM v4",
      "SELECT a, b FROM t WHERE a IN (SELECT x FROM v4)",
      "SELECT a FROM v2 WHERE NOT EXISTS (SELECT 1 FROM v4 WHERE v4.x = v2.a)",
  };
  for (const char* sql : queries)
    Compare(sql);
  Both("INSERT INTO t VALUES (6, 60)");
  Both("DELETE FROM t WHERE a = 3");
  for (const char* sql : queries)
    Compare(sql);
}

// Dropping views in the order they stand on each other: a view still read
// by another stays (SQLite would drop it), the others go one by one, and
// a new engine over the folder finds the tables, their rows and exactly
// the views left, which still read their rows.
TEST_F(SqlViewSqliteTest, DroppingAViewLeavesTheRestOfTheDatabase)
{
  Both("CREATE VIEW v1 AS SELECT a, b FROM t WHERE a > 1");
  Both("CREATE VIEW v2 AS SELECT a FROM v1 WHERE b < 50");
  Both("CREATE VIEW w AS SELECT u.a, c FROM u JOIN v1 ON u.a = v1.a");
  Both("CREATE VIEW z AS SELECT a FROM t WHERE b > 20");
  const std::u16string refused = Exec(u"DROP VIEW v1");
  EXPECT_NE(refused.find(u"The view \"v1\" cannot be dropped. It is referred to from the view "),
            std::u16string::npos)
      << platform::Utf16ToUtf8(refused);
  EXPECT_TRUE(ViewStored(u"v1"));
  Both("DROP VIEW v2");
  EXPECT_FALSE(ViewStored(u"v2"));
  for (const char* sql : {"SELECT * FROM v1", "SELECT * FROM w", "SELECT * FROM z", "SELECT * FROM t"})
    Compare(sql);

  Reopen();
  EXPECT_FALSE(ViewStored(u"v2"));
  for (const char16_t* name : {u"v1", u"w", u"z"})
    EXPECT_TRUE(ViewStored(name)) << platform::Utf16ToUtf8(name);
  for (const char* sql :
       {"SELECT * FROM v1", "SELECT * FROM w", "SELECT * FROM z", "SELECT * FROM t", "SELECT * FROM u"})
    Compare(sql);
  EXPECT_NE(Refusal(u"SELECT * FROM v2"), u"opened");
  // v1 is still kept by w; with w gone it goes, and z stays.
  EXPECT_NE(Exec(u"DROP VIEW v1"), u"done");
  Both("DROP VIEW w");
  Both("DROP VIEW v1");
  // A view made again under a dropped name runs its new query.
  Both("CREATE VIEW v2 AS SELECT c FROM u WHERE c > 300");

  Reopen();
  for (const char16_t* name : {u"v1", u"w"})
    EXPECT_FALSE(ViewStored(name)) << platform::Utf16ToUtf8(name);
  EXPECT_TRUE(ViewStored(u"z"));
  for (const char* sql : {"SELECT * FROM z", "SELECT * FROM v2", "SELECT * FROM t", "SELECT * FROM u"})
    Compare(sql);
}

}  // namespace
}  // namespace qvsqlViewSqlite_test
}  // namespace quill::test
