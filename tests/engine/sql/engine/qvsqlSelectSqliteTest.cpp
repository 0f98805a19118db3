// A generated set of single-table queries run on the engine and on SQLite
// (in process, the same rows): equal rows, in order where the query orders
// them totally, without and with fitting indices and with index use off.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlSelectSqlite_test {
namespace {

class SqlSelectSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();

    CreateTable(u"t", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtNullString, 20}, {u"c", qvtInt32}});
    Both("", "CREATE TABLE t (id INTEGER, a INTEGER, b TEXT, c INTEGER)");
    const char* words[] = {"apfel", "birne", "kiwi", "Kiwi", "feige", "APFEL", "dattel"};
    for (int i = 1; i <= 60; ++i) {
      const std::string a = i % 5 == 0 ? "NULL" : std::to_string(i % 7);
      const std::string b = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 3) % 7]) + "'";
      const std::string c = std::to_string((i * 37) % 11);
      Both("INSERT INTO t (id, a, b, c) VALUES (" + std::to_string(i) + ", " + a + ", " + b + ", " + c + ")");
    }
  }

  // One query in both dialects; aOrdered when its ORDER BY is total.
  struct TQuery {
    std::string Engine;
    std::string Lite;
    bool Ordered;
  };
  static std::vector<TQuery> Generate()
  {
    struct TPart {
      const char* Engine;
      const char* Lite;
    };
    const TPart wheres[] = {
        {"", ""},
        {" WHERE a > 3", " WHERE a > 3"},
        {" WHERE a = 2 OR b = 'kiwi'", " WHERE a = 2 OR b = 'kiwi'"},
        {" WHERE a IS NULL", " WHERE a IS NULL"},
        {" WHERE b >= 'b' AND c < 6", " WHERE b >= 'b' AND c < 6"},
        {" WHERE a BETWEEN 1 AND 3 AND b IS NOT NULL", " WHERE a BETWEEN 1 AND 3 AND b IS NOT NULL"},
    };
    const TPart orders[] = {
        {"", ""},
        {" ORDER BY a NULLS FIRST, id", " ORDER BY a NULLS FIRST, id"},
        {" ORDER BY a DESC NULLS LAST, id DESC", " ORDER BY a DESC NULLS LAST, id DESC"},
        {" ORDER BY c, a DESC NULLS FIRST, id", " ORDER BY c, a DESC NULLS FIRST, id"},
        {" ORDER BY b IGNORE CASE NULLS LAST, id", " ORDER BY b COLLATE NOCASE NULLS LAST, id"},
    };
    struct TTop {
      const char* Engine;
      const char* Lite;
    };
    const TTop tops[] = {{"", ""}, {"TOP 5 ", " LIMIT 5"}, {"TOP 4, 3 ", " LIMIT 4 OFFSET 2"}};
    std::vector<TQuery> queries;
    for (const TPart& where : wheres)
      for (const TPart& order : orders)
        for (const TTop& top : tops) {
          const bool ordered = order.Engine[0] != 0;
          // TOP without a total order picks rows the dialects need not agree on.
          if (top.Engine[0] && !ordered)
            continue;
          for (const char* columns : {"id, a, b", "id, a * 2 + c AS x, c"}) {
            queries.push_back({std::string("SELECT ") + top.Engine + columns + " FROM t" + where.Engine + order.Engine,
                               std::string("SELECT ") + columns + " FROM t" + where.Lite + order.Lite + top.Lite,
                               ordered});
          }
        }
    // DISTINCT, ordered by every selected column.
    for (const TPart& where : wheres) {
      queries.push_back({std::string("SELECT DISTINCT a, c FROM t") + where.Engine + " ORDER BY a NULLS FIRST, c",
                         std::string("SELECT DISTINCT a, c FROM t") + where.Lite + " ORDER BY a NULLS FIRST, c", true});
      queries.push_back({std::string("SELECT DISTINCT c FROM t") + where.Engine,
                         std::string("SELECT DISTINCT c FROM t") + where.Lite, false});
      queries.push_back({std::string("SELECT DISTINCT TOP 3 a FROM t") + where.Engine + " ORDER BY a DESC NULLS LAST",
                         std::string("SELECT DISTINCT a FROM t") + where.Lite + " ORDER BY a DESC NULLS LAST LIMIT 3",
                         true});
    }
    return queries;
  }

  // Hidden result columns (ORDER BY columns not selected) stay out of our
  // rows.
  void CompareAll(const std::string& aPrefix)
  {
    for (const TQuery& query : Generate())
      Expect(aPrefix + query.Engine, query.Lite, query.Ordered ? InOrder : AsSets);
  }

  // Runs aText with plan logging (verbose too) through a statement and
  // answers the log lines, trimmed.
  std::vector<std::u16string> PlanLines(const std::string& aText)
  {
    // No live request: a live result would read the table itself.
    return PlanLogLines(platform::Utf8ToUtf16(aText), 0);
  }
  static bool Has(const std::vector<std::u16string>& aLines, std::u16string_view aPrefix)
  {
    return std::any_of(aLines.begin(), aLines.end(),
                       [&](const std::u16string& aLine) { return aLine.starts_with(aPrefix); });
  }

  // Tables x, y and z on both engines, two rows each: column 1 holds 1 and
  // 2, column 2 a value that tells the table (x 10, 20; y 11, 21; z 12, 22).
  void CreateSmallTables()
  {
    for (const char* t : {"x", "y", "z"}) {
      const std::string name(t);
      Both("CREATE TABLE " + name + " (" + name + "1 INTEGER, " + name + "2 INTEGER)");
      for (int i = 1; i <= 2; ++i)
        Both("INSERT INTO " + name + " VALUES (" + std::to_string(i) + ", " + std::to_string(10 * i + name[0] - 'x') +
             ")");
    }
  }
};

TEST_F(SqlSelectSqliteTest, GeneratedQueriesGiveSqlitesRows)
{
  CompareAll("");
  Both("CREATE INDEX ByA ON t (a)");
  Both("CREATE INDEX ByBC ON t (b, c)");
  Both("CREATE UNIQUE INDEX ById ON t (id)");
  CompareAll("");
  CompareAll("#I- ");
}

// ORDER BY over one table with an index on the order columns in either
// direction and either NULL placement: the rows equal SQLite's in order,
// with TOP and WHERE ranges on the index. Where the index gives the order
// (read forwards, or backwards by a full scan) no sort follows and TOP
// stops the read early; elsewhere the rows are sorted.
TEST_F(SqlSelectSqliteTest, OrderByAlongAnIndexGivesSqlitesRowsWithoutASort)
{
  CreateTable(u"o", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtNullString, 20}});
  Both("", "CREATE TABLE o (id INTEGER, a INTEGER, b TEXT)");
  for (int i = 1; i <= 50; ++i) {
    const std::string a = i % 6 == 0 ? "NULL" : std::to_string((i * 7) % 9);
    Both("INSERT INTO o (id, a, b) VALUES (" + std::to_string(i) + ", " + a + ", 'r" + std::to_string(i) + "')");
  }
  struct TIndex {
    const char* Sql;
    bool Ascending;
    bool NullsLast;
  };
  const TIndex indices[] = {
      {nullptr, true, false},
      {"CREATE INDEX ByAId ON o (a, id)", true, false},
      {"CREATE INDEX ByAId ON o (a DESC, id DESC)", false, false},
      {"CREATE INDEX ByAId ON o (a NULLS LAST, id NULLS LAST)", true, true},
      {"CREATE INDEX ByAId ON o (a DESC NULLS LAST, id DESC NULLS LAST)", false, true},
  };
  const char* const wheres[] = {"", " WHERE a >= 2 AND a <= 5", " WHERE a = 3", " WHERE a > 4"};
  const char* const tops[][2] = {{"", ""}, {"TOP 5 ", " LIMIT 5"}, {"TOP 4, 3 ", " LIMIT 4 OFFSET 2"}};
  int sorted = 0;
  int unsorted = 0;
  for (const TIndex& index : indices) {
    // The indices are the engine's alone: SQLite's rows do not depend on
    // them.
    if (index.Sql) {
      if (&index != &indices[1])
        Both("DROP INDEX o.ByAId", "");
      Both(index.Sql, "");
    }
    for (const bool ascending : {true, false})
      for (const bool nullsLast : {false, true}) {
        const std::string direction = std::string(ascending ? "" : " DESC") + (nullsLast ? " NULLS LAST" : " NULLS FIRST");
        for (const char* where : wheres)
          for (const auto& top : tops) {
            const std::string order = " ORDER BY a" + direction + ", id" + direction;
            const std::string mine = std::string("SELECT ") + top[0] + "id, a, b FROM o" + where + order;
            SCOPED_TRACE(mine + (index.Sql ? std::string(" / ") + index.Sql : std::string()));
            const Rows expected =
                Expect(mine, "SELECT id, a, b FROM o" + std::string(where) + order + top[1], InOrder);
            // The index serves the order read forwards when direction and
            // NULL placement agree, backwards when both differ; a key range
            // on it is read the same way.
            const bool forwards = ascending == index.Ascending && nullsLast == index.NullsLast;
            const bool backwards = ascending != index.Ascending && nullsLast != index.NullsLast;
            const bool fits = index.Sql && (forwards || backwards);
            const std::vector<std::u16string> lines = PlanLines(mine);
            EXPECT_EQ(Has(lines, u"Applying manual ordering"), !fits);
            (fits ? unsorted : sorted)++;
            if (fits && top[0][0] && expected.size() == (top[1][7] == '5' ? 5u : 4u))
              // TOP stops the read: 5 rows, or the 2 skipped and 4 kept
              // (fewer where the range holds fewer rows).
              EXPECT_TRUE(Has(lines, top[1][7] == '5' && top[1][8] == 0 ? u"Rows written: 5" : u"Rows written: 6"));
          }
      }
  }
  EXPECT_GT(sorted, 0);
  EXPECT_GT(unsorted, 0);
}

// An ORDER BY the index cannot give in full is sorted: a second column the
// index lacks, mixed directions, an IN list read in list order, a column
// renamed to another's name, and an expression.
TEST_F(SqlSelectSqliteTest, AnOrderTheIndexCannotGiveIsSorted)
{
  CreateTable(u"o", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtInt32}});
  Both("", "CREATE TABLE o (id INTEGER, a INTEGER, b INTEGER)");
  for (int i = 1; i <= 40; ++i)
    Both("INSERT INTO o (id, a, b) VALUES (" + std::to_string(i) + ", " + std::to_string((i * 7) % 5) + ", " +
         std::to_string((i * 11) % 13) + ")");
  Both("CREATE INDEX ByA ON o (a)", "");
  Both("CREATE INDEX ById ON o (id)", "");
  struct TCase {
    const char* Engine;
    const char* Lite;
  };
  const TCase cases[] = {
      {"SELECT TOP 6 id, a, b FROM o WHERE a = 3 ORDER BY a NULLS FIRST, b NULLS FIRST, id NULLS FIRST",
       "SELECT id, a, b FROM o WHERE a = 3 ORDER BY a, b, id LIMIT 6"},
      {"SELECT TOP 6 id, a FROM o ORDER BY a NULLS FIRST, id DESC NULLS FIRST",
       "SELECT id, a FROM o ORDER BY a, id DESC LIMIT 6"},
      {"SELECT TOP 7 id, a FROM o WHERE id IN (30, 4, 17, 9, 22, 1, 40, 12) ORDER BY id NULLS FIRST",
       "SELECT id, a FROM o WHERE id IN (30, 4, 17, 9, 22, 1, 40, 12) ORDER BY id LIMIT 7"},
      {"SELECT TOP 5 b AS id, id AS b FROM o ORDER BY id NULLS FIRST, b NULLS FIRST",
       "SELECT b AS id, id AS b FROM o ORDER BY 1, 2 LIMIT 5"},
      {"SELECT TOP 5 id, 0 - id AS n FROM o ORDER BY n NULLS FIRST", "SELECT id, 0 - id AS n FROM o ORDER BY n LIMIT 5"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Engine);
    Expect(c.Engine, c.Lite, InOrder);
    EXPECT_TRUE(Has(PlanLines(c.Engine), u"Applying manual ordering"));
  }
}

// Grouped results honour DISTINCT (also along an index of the grouping
// column), a sign before a whole-table COUNT(*) stays, and * lists the
// columns in the order the FROM clause names the tables, however its joins
// are flattened.
TEST_F(SqlSelectSqliteTest, DistinctGroupsSignedCountsAndStarColumnOrderGiveSqlitesRows)
{
  CreateSmallTables();
  struct TCase {
    const char* Engine;
    const char* Lite;
    bool Ordered;
  };
  const TCase cases[] = {
      {"SELECT DISTINCT 5 FROM t GROUP BY c", "SELECT DISTINCT 5 FROM t GROUP BY c", true},
      {"SELECT DISTINCT c FROM t GROUP BY a, c", "SELECT DISTINCT c FROM t GROUP BY a, c", false},
      {"SELECT DISTINCT COUNT(*) FROM t GROUP BY c", "SELECT DISTINCT COUNT(*) FROM t GROUP BY c", false},
      {"SELECT DISTINCT a FROM t GROUP BY a, c ORDER BY a DESC NULLS LAST",
       "SELECT DISTINCT a FROM t GROUP BY a, c ORDER BY a DESC NULLS LAST", true},
      {"SELECT DISTINCT TOP 2 a FROM t GROUP BY a, b ORDER BY a NULLS FIRST",
       "SELECT DISTINCT a FROM t GROUP BY a, b ORDER BY a NULLS FIRST LIMIT 2", true},
      {"SELECT - COUNT(*) FROM t", "SELECT - COUNT(*) FROM t", true},
      {"SELECT -COUNT(*) AS n FROM t", "SELECT -COUNT(*) AS n FROM t", true},
      {"SELECT c, - COUNT(*) FROM t GROUP BY c", "SELECT c, - COUNT(*) FROM t GROUP BY c", false},
      {"SELECT * FROM x CROSS JOIN y, z", "SELECT * FROM x CROSS JOIN y, z", false},
      {"SELECT * FROM z, x CROSS JOIN y", "SELECT * FROM z, x CROSS JOIN y", false},
      {"SELECT * FROM z, x INNER JOIN y ON x1 = y1", "SELECT * FROM z, x INNER JOIN y ON x1 = y1", false},
      {"SELECT * FROM x CROSS JOIN y CROSS JOIN z", "SELECT * FROM x CROSS JOIN y CROSS JOIN z", false},
  };
  const auto compare = [&] {
    for (const TCase& c : cases)
      Expect(c.Engine, c.Lite, c.Ordered ? InOrder : AsSets);
  };
  compare();
  // The grouping columns' index: the groups come from its keys.
  Both("CREATE INDEX ByC ON t (c)");
  compare();
}

// An aggregate over an aggregate is refused, COUNT's argument included.
// The plan log counts the rows a TOP query wrote and names the table's
// size as its estimate.
TEST_F(SqlSelectSqliteTest, NestedAggregatesAreRefusedAndThePlanLogCountsTheRows)
{
  for (const char16_t* text : {u"SELECT COUNT(MAX(a)) FROM t", u"SELECT c, COUNT(MAX(a)) FROM t GROUP BY c",
                               u"SELECT SUM(a) FROM t HAVING COUNT(MIN(c)) > 0"})
    EXPECT_NE(Refusal(text).find(u"Aggregate functions may not be nested"), std::u16string::npos)
        << platform::Utf16ToUtf8(Refusal(text));
  struct TCase {
    const char* Sql;
    std::string Written;
  };
  const TCase cases[] = {
      {"SELECT TOP 1 * FROM t WHERE a = 1", "1"},
      {"SELECT TOP 3 id FROM t WHERE a = 1 OR c = 2", "3"},
      {"SELECT id FROM t WHERE a = 1", fLite.SelectUtf8("SELECT COUNT(*) FROM t WHERE a = 1")[0][0]},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const std::vector<std::u16string> lines = PlanLines(c.Sql);
    for (const std::u16string line : {u"Rows written: " + platform::Utf8ToUtf16(c.Written),
                                      std::u16string(u"Table:t (Estimated records: 60)")})
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << platform::Utf16ToUtf8(line);
  }
}

// A joined table in parentheses without a correlation name is a table
// reference like any other FROM item: its tables' names and columns stay
// visible, and * lists them in FROM order.
TEST_F(SqlSelectSqliteTest, AParenthesisedJoinedTableIsATableReference)
{
  CreateSmallTables();
  for (const char* query : {
           "SELECT * FROM (x AS p CROSS JOIN y AS q)",
           "SELECT * FROM (x CROSS JOIN y)",
           "SELECT p.x2, q.y2 FROM (x AS p CROSS JOIN y AS q) WHERE p.x1 = q.y1",
           "SELECT * FROM z, (x INNER JOIN y ON x1 = y1)",
           "SELECT * FROM ((x CROSS JOIN y)), z",
           "SELECT * FROM (x LEFT JOIN y ON x1 = y1 + 1)",
       })
    Compare(query);
}

// A system table read alone visits only the table that WHERE TABLE_NAME
// names (also through UPPER); an OR, or no such restriction, visits every
// table. The rows are the same either way.
TEST_F(SqlSelectSqliteTest, ATableNameRestrictionNarrowsTheScanOfASystemTable)
{
  CreateSmallTables();
  const auto rowsRead = [&](const std::string& aSql) {
    for (const std::u16string& line : PlanLines(aSql))
      if (line.starts_with(u"Rows read:"))
        return platform::Utf16ToUtf8(line.substr(10, line.find(u' ', 10) - 10));
    return std::string("none");
  };
  struct TCase {
    const char* Sql;
    Utf8Rows Rows;
    const char* Read;
  };
  const TCase cases[] = {
      {"SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME = 'y'", {{"y"}}, "1"},
      {"SELECT TABLE_NAME FROM #TABLES WHERE UPPER(TABLE_NAME) = 'Y'", {{"y"}}, "1"},
      {"SELECT FIELD_NAME FROM #FIELDS WHERE 'y' = TABLE_NAME", {{"y1"}, {"y2"}}, "2"},
      {"SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME = 'y' OR TABLE_NAME = 'x'", {{"x"}, {"y"}}, "4"},
      {"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME <> 'y' AND TABLE_NAME <> 't'",
       {{"x1"}, {"x2"}, {"z1"}, {"z2"}},
       "10"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(ToUtf8(SortedRows(Ours(c.Sql))), c.Rows);
    EXPECT_EQ(rowsRead(c.Sql), c.Read);
  }
}

// IS [NOT] NULL in HAVING on a grouping column tests the group's value
// (the NULL group included), also where the condition factor made the test
// a null filter on the column, plain or beside another condition.
TEST_F(SqlSelectSqliteTest, HavingIsNullOnAGroupingColumnTestsTheGroupsValue)
{
  for (const char* sql : {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING a IS NULL",
                          "SELECT a, MAX(c) FROM t GROUP BY a HAVING (a IS NULL)",
                          "SELECT a, COUNT(DISTINCT c) FROM t GROUP BY a HAVING a IS NOT NULL",
                          "SELECT a, b, COUNT(*) FROM t GROUP BY a, b HAVING b IS NULL AND COUNT(*) > 0",
                          "SELECT a FROM t GROUP BY a HAVING a IS NULL OR a > 5"})
    Compare(sql);
}

// A function of constants inside an aggregate holds no aggregate: the
// sub-queries summing ABS(-3) or taking MAX(COALESCE(3, 4)) run, in the
// selection list and in WHERE.
TEST_F(SqlSelectSqliteTest, AFunctionOfConstantsInAnAggregateIsNoNesting)
{
  for (const char* sql : {"SELECT (SELECT SUM(ABS(13)) FROM t) FROM t",
                          "SELECT id FROM t WHERE 200 > (SELECT SUM(ABS(-3)) FROM t WHERE a > 0)",
                          "SELECT id, (SELECT MAX(COALESCE(3, 4)) FROM t AS x WHERE x.a = t.a) FROM t"})
    Compare(sql);
}

// A built-in typed as its integer argument (ABS) hands on an
// integer: dividing it by an integer truncates as integer division does,
// and AVG over it averages integers.
TEST_F(SqlSelectSqliteTest, ABuiltinTypedAsItsIntegerArgumentIsAnInteger)
{
  for (const char* sql : {"SELECT id, ABS(id) / 4, ABS(a - 10) / 3 FROM t",
                          "SELECT c, SUM(ABS(id)) / 7 FROM t GROUP BY c",
                          "SELECT id FROM t WHERE ABS(id) / 4 = 2"})
    Compare(sql);
}

// Grouping by integer columns folds COUNT, SUM, MIN and MAX of integers
// into one counter per group while the rows are read: NULL keys form their
// own group, NULL arguments are skipped (a group of NULLs only sums to
// NULL), HAVING, expressions over the groups and an empty input agree.
TEST_F(SqlSelectSqliteTest, GroupsFoldedWhileReadAgree)
{
  for (const char* sql : {"SELECT a, COUNT(*), COUNT(a), SUM(c), MIN(c), MAX(c) FROM t GROUP BY a",
                          "SELECT a, c, COUNT(*), SUM(id) FROM t GROUP BY a, c HAVING SUM(id) > 30",
                          "SELECT c, SUM(a), MIN(a), MAX(a), COUNT(a) FROM t WHERE id > 10 GROUP BY c",
                          "SELECT c, SUM(a) FROM t WHERE a IS NULL GROUP BY c",
                          "SELECT a + 1, COUNT(*) * 2, MAX(id) - MIN(id) FROM t GROUP BY a",
                          "SELECT c, SUM(a * 2 + c) FROM t GROUP BY c HAVING COUNT(*) > 5",
                          "SELECT c, COUNT(*), SUM(a) FROM t WHERE id > 100 GROUP BY c",
                          "SELECT c, COUNT(b), SUM(a) FROM t GROUP BY c"})
    Compare(sql);
  // Without ORDER BY the groups come in the order of their keys.
  Expect("SELECT c, COUNT(*) FROM t GROUP BY c", "SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY c", InOrder);
}

}  // namespace
}  // namespace qvsqlSelectSqlite_test
}  // namespace quill::test
