// The merge join from SQL text on the real engine: a generated set of
// two-table joins (every join kind, filters on either side, NULL and
// repeated keys, text keys under a locale) forced through the merge join,
// the standard join and the unoptimized nested loop, each against SQLite on
// the same rows; the refusals and the choice between a table's own index
// and an indirection table, read from the plan log.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlRowBuilder.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlMergeJoinSql_test {
namespace {

bool HasLine(const std::vector<std::u16string>& aLog, std::u16string_view aLine)
{
  return std::any_of(aLog.begin(), aLog.end(), [&](const std::u16string& line) { return line == aLine; });
}

class SqlMergeJoinTest : public SqlBesideSqliteTest {
 protected:
  // The two tables of the generated joins: NULL keys, keys repeated on both
  // sides, keys only one side has, and texts under the German locale that
  // differ only in case or accent.
  void FillJoinTables()
  {
    // w: wide texts without a locale of their own.
    const char* columns = "(id INTEGER, k INTEGER, k2 INTEGER, s VARCHAR(12) LOCALE 1031, v INTEGER, w NVARCHAR(12))";
    const char* liteColumns = "(id INTEGER, k INTEGER, k2 INTEGER, s TEXT, v INTEGER, w TEXT)";
    Both(std::string("CREATE TABLE l ") + columns, std::string("CREATE TABLE l ") + liteColumns);
    Both(std::string("CREATE TABLE r ") + columns, std::string("CREATE TABLE r ") + liteColumns);
    const char* words[] = {"apfel", "Apfel", "birne", "\xC3\x84pfel", "kiwi", "zitrone"};
    auto text = [&](int aIndex) { return "'" + std::string(words[aIndex % 6]) + "'"; };
    for (int i = 1; i <= 40; ++i) {
      const std::string k = i % 9 == 0 ? "NULL" : std::to_string(i % 7);
      const std::string s = i % 8 == 0 ? "NULL" : text(i * 5);
      Both("INSERT INTO l (id, k, k2, s, v, w) VALUES (" + std::to_string(i) + ", " + k + ", " +
           std::to_string(i % 3) + ", " + s + ", " + std::to_string(i % 5) + ", " + text(i * 3 + 1) + ")");
    }
    for (int i = 1; i <= 30; ++i) {
      const std::string k = i % 8 == 0 ? "NULL" : std::to_string(i % 10);
      const std::string s = i % 7 == 0 ? "NULL" : text(i * 7);
      Both("INSERT INTO r (id, k, k2, s, v, w) VALUES (" + std::to_string(i) + ", " + k + ", " +
           std::to_string(i % 2) + ", " + s + ", " + std::to_string(i % 6) + ", " + text(i) + ")");
    }
  }

  // Runs aEngine and the SQLite form on every path; aMerges: the forced
  // merge join must have produced the rows.
  void CompareOnEveryPath(const std::string& aEngine, const std::string& aLite, bool aOrdered, bool aMerges)
  {
    const struct {
      TqvSqlJoinStrategy Strategy;
      const char* Prefix;
    } paths[] = {
        {TqvSqlJoinStrategy::Merge, "#L+ "},
        {TqvSqlJoinStrategy::NestedLoop, "#L+ "},
        {TqvSqlJoinStrategy::Automatic, "#I- "},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(path.Prefix) + aEngine + " strategy " + std::to_string(int(path.Strategy)));
      TqvSqlJoinStrategyScope forced(path.Strategy);
      Expect(path.Prefix + aEngine, aLite, aOrdered ? InOrder : AsSets);
      // The query's log stays with it after it closed.
      if (path.Strategy == TqvSqlJoinStrategy::Merge)
        EXPECT_EQ(HasLine(fQuery->Log(), u"Merge join"), aMerges) << DumpLog();
      else if (path.Strategy == TqvSqlJoinStrategy::NestedLoop)
        EXPECT_FALSE(HasLine(fQuery->Log(), u"Merge join"));
    }
  }

  void CompareGeneratedJoins()
  {
    struct TCondition {
      const char* On;
      const char* Where;
      // The join kinds whose split takes the condition (a restriction of a
      // preserved table is none).
      bool Merges[4];
    };
    const TCondition conditions[] = {
        {"l.k = r.k", "", {true, true, true, true}},
        {"l.k = r.k AND l.k2 = r.k2", "", {true, true, true, true}},
        {"l.s = r.s", "", {true, true, true, true}},
        {"l.w = r.w AND l.k2 = r.k2", "", {true, true, true, true}},
        {"r.k = l.k AND r.v > 2", "", {true, true, false, false}},
        {"l.k = r.k AND l.v < 3", "", {true, false, true, false}},
        // A WHERE comparing a column of the null-supplying table turns an
        // outer join into an inner one, which the SELECT runs itself.
        {"l.k = r.k", " WHERE l.v > 1", {true, true, false, true}},
        {"l.k = r.k", " WHERE r.v IS NULL", {true, true, true, true}},
        {"l.k = r.k AND l.k2 = r.k2", " WHERE l.v >= 2 AND r.v <= 3", {true, false, false, true}},
    };
    // An INNER JOIN of two tables becomes the SELECT's own WHERE: the
    // SELECT's row build has no join expression to merge for.
    const char* kinds[] = {"INNER", "LEFT", "RIGHT", "FULL"};
    const char* select = "l.id, r.id, l.k, r.k, l.s, r.s";
    for (const TCondition& condition : conditions)
      for (int kind = 0; kind < 4; ++kind) {
        const bool merges = kind != 0 && condition.Merges[kind];
        const std::string from = std::string(" FROM l ") + kinds[kind] + " JOIN r ON " + condition.On + condition.Where;
        CompareOnEveryPath(std::string("SELECT ") + select + from, std::string("SELECT ") + select + from, false,
                           merges);
        // TOP n and TOP n, s over a total order.
        const std::string order = " ORDER BY l.id NULLS FIRST, r.id NULLS FIRST";
        CompareOnEveryPath(std::string("SELECT TOP 5 ") + select + from + order,
                           std::string("SELECT ") + select + from + order + " LIMIT 5", true,
                           merges);
        CompareOnEveryPath(std::string("SELECT TOP 4, 3 ") + select + from + order,
                           std::string("SELECT ") + select + from + order + " LIMIT 4 OFFSET 2", true,
                           merges);
      }
  }

  std::string DumpLog()
  {
    std::string text;
    for (const std::u16string& line : fQuery->Log())
      text += "[" + platform::Utf16ToUtf8(line) + "]\n";
    return text;
  }

  // The verbose plan log of aSql under the automatic strategy.
  std::vector<std::u16string> VerboseLog(const std::string& aSql)
  {
    Select(platform::Utf8ToUtf16("#V+ " + aSql));
    return fQuery->Log();
  }
};

TEST_F(SqlMergeJoinTest, GeneratedJoinsGiveSqlitesRowsOnEveryPath)
{
  FillJoinTables();
  // Both sides through indirection tables, then through their own indices
  // where a side has no filter.
  CompareGeneratedJoins();
  Both("CREATE INDEX LByK ON l (k, k2)");
  Both("CREATE INDEX RByK ON r (k)");
  Both("CREATE INDEX LByS ON l (s)");
  Both("CREATE INDEX RByS ON r (s)");
  CompareGeneratedJoins();
  // NULL keys on one side only.
  Both("DELETE FROM r WHERE k IS NULL OR s IS NULL");
  CompareGeneratedJoins();
}

TEST_F(SqlMergeJoinTest, WhereFiltersReachAnInnerJoinAndCrossItsJoinColumns)
{
  // An inner join under an outer one stays a join expression; the WHERE's
  // restrictions of l or r filter its sides before the merge, a restriction
  // of a join column on both sides.
  FillJoinTables();
  Both("CREATE TABLE z (id INTEGER, v INTEGER)");
  for (int i = 1; i <= 12; ++i)
    Both("INSERT INTO z (id, v) VALUES (" + std::to_string(i * 2) + ", " + std::to_string(i) + ")");
  const std::string from = "SELECT l.id, r.id, z.id, z.v FROM l INNER JOIN r ON l.k = r.k LEFT JOIN z ON r.id = z.id";
  for (const char* where : {" WHERE l.k > 3", " WHERE r.v < 2 AND l.k2 = 1", " WHERE z.v IS NULL AND l.v >= 1"})
    CompareOnEveryPath(from + where, from + where, false, true);

  TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
  const std::vector<std::u16string> log = VerboseLog(from + " WHERE l.k > 3");
  const auto filterOf = [&](std::u16string_view aTable) {
    auto at = std::find(log.begin(), log.end(), u"Preparing " + std::u16string(aTable));
    return at != log.end() && at + 2 < log.end() && at[1] == u"Filters:" ? at[2] : std::u16string();
  };
  EXPECT_EQ(filterOf(u"l"), u"l.k > 3");
  EXPECT_EQ(filterOf(u"r"), u"r.k > 3");
}

TEST_F(SqlMergeJoinTest, GroupsGiveTheirCrossProductAndNullKeysNeverMatch)
{
  // l.k: NULL, 1, 1, 2, 5; r.k: 1, 1, 1, 3, 5. The NULL key sorts first on
  // its side only: it must not take r's first group down with it.
  Both("CREATE TABLE l (id INTEGER, k INTEGER)");
  Both("CREATE TABLE r (id INTEGER, k INTEGER)");
  int id = 0;
  for (const char* k : {"NULL", "1", "1", "2", "5"})
    Both("INSERT INTO l (id, k) VALUES (" + std::to_string(++id) + ", " + k + ")");
  for (const char* k : {"1", "1", "1", "3", "5"})
    Both("INSERT INTO r (id, k) VALUES (" + std::to_string(++id) + ", " + k + ")");
  TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
  const Rows matches = {{u"2", u"6"}, {u"2", u"7"}, {u"2", u"8"}, {u"3", u"6"}, {u"3", u"7"}, {u"3", u"8"},
                        {u"5", u"10"}};
  const Rows leftOnly = {{u"1", u"<null>"}, {u"4", u"<null>"}};
  const Rows rightOnly = {{u"<null>", u"9"}};
  const auto with = [&](std::vector<Rows> aParts) {
    Rows all;
    for (const Rows& part : aParts)
      all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  const struct {
    const char* Kind;
    Rows Expected;
  } cases[] = {
      {"INNER", with({matches})},
      {"LEFT", with({matches, leftOnly})},
      {"RIGHT", with({matches, rightOnly})},
      {"FULL", with({matches, leftOnly, rightOnly})},
  };
  for (bool indexed : {false, true}) {
    if (indexed) {
      Both("CREATE INDEX LByK ON l (k)");
      Both("CREATE INDEX RByK ON r (k)");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Kind) + (indexed ? " indexed" : ""));
      Rows rows = Select(platform::Utf8ToUtf16(std::string("#L+ SELECT l.id, r.id FROM l ") + c.Kind +
                                               " JOIN r ON l.k = r.k"));
      // (An INNER JOIN becomes the SELECT's WHERE: no join expression.)
      EXPECT_EQ(HasLine(fQuery->Log(), u"Merge join"), std::string(c.Kind) != "INNER");
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Expected);
    }
  }
}

// A group is kept in memory only up to a bound of its records' bytes: the
// records past it, and the record after the group, are read again by
// reference number. Groups of wide rows on either side of that bound, the
// large one matched, unmatched or holding the NULL keys, give SQLite's rows.
TEST_F(SqlMergeJoinTest, GroupsLargerThanTheirKeptRecordsGiveSqlitesRows)
{
  Both("CREATE TABLE l (id INTEGER, k INTEGER, pad VARCHAR(2500))", "CREATE TABLE l (id INTEGER, k INTEGER, pad TEXT)");
  Both("CREATE TABLE r (id INTEGER, k INTEGER)");
  Both("INSERT INTO l (id, k, pad) VALUES (1, 1, 'p')");
  // 4096 rows: ids 1 to 2048 keyed 1, the rest 2, seven of them NULL.
  for (int n = 1; n < 4096; n *= 2)
    Both("INSERT INTO l (id, k, pad) SELECT id + " + std::to_string(n) + ", k, pad || CAST(id AS VARCHAR(10)) FROM l");
  Both("UPDATE l SET k = 2 WHERE id > 2048");
  Both("UPDATE l SET k = NULL WHERE id BETWEEN 1000 AND 1003 OR id BETWEEN 3000 AND 3002");
  for (const char* values : {"(1, 1)", "(2, 1)", "(3, 3)", "(4, NULL)", "(5, 0)"})
    Both(std::string("INSERT INTO r (id, k) VALUES ") + values);
  const std::string select = "SELECT l.id, r.id, l.k, r.k, l.pad FROM l ";
  for (bool indexed : {false, true}) {
    if (indexed)
      Both("CREATE INDEX LByK ON l (k)");
    for (const char* kind : {"LEFT", "RIGHT", "FULL"}) {
      SCOPED_TRACE(std::string(kind) + (indexed ? " indexed" : ""));
      const std::string sql = select + kind + " JOIN r ON l.k = r.k";
      CompareOnEveryPath(sql, sql, false, true);
    }
  }
}

// Both sides read one table: the walk of one side and the steps of the
// other go through cursors of their own.
TEST_F(SqlMergeJoinTest, ASelfJoinGivesSqlitesRows)
{
  FillJoinTables();
  for (bool indexed : {false, true}) {
    if (indexed)
      Both("CREATE INDEX LByK ON l (k)");
    for (const char* kind : {"LEFT", "RIGHT", "FULL"}) {
      SCOPED_TRACE(std::string(kind) + (indexed ? " indexed" : ""));
      const std::string sql = std::string("SELECT a.id, b.id, a.k FROM l a ") + kind + " JOIN l b ON a.k = b.k";
      CompareOnEveryPath(sql, sql, false, true);
    }
  }
}

TEST_F(SqlMergeJoinTest, RefusalsAreLoggedAndTheStandardJoinRuns)
{
  Both("CREATE TABLE one (k INTEGER, t VARCHAR(10))");
  Both("CREATE TABLE many (k INTEGER, t VARCHAR(20), n SMALLINT)");
  Both("INSERT INTO one (k, t) VALUES (1, 'a')");
  for (int i = 1; i <= 50; ++i)
    Both("INSERT INTO many (k, t, n) VALUES (" + std::to_string(i) + ", 'a', 1)");
  const std::u16string types = u"Join field types are no exact match. Can't use merge join";
  const std::u16string natural = u"Join is natural or using -> Can't use merge join.";
  const std::u16string standard = u"Using standard join";
  {
    // What the merge join cannot do refuses it even when it is forced.
    TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
    const struct {
      const char* Sql;
      std::u16string Refusal;  // empty: the merge join runs
    } cases[] = {
        {"SELECT * FROM one LEFT JOIN many ON one.k = many.k", u""},
        {"SELECT * FROM one LEFT JOIN many ON one.k = many.n", types},
        {"SELECT * FROM one LEFT JOIN many ON one.t = many.t", types},
        {"SELECT * FROM one NATURAL LEFT JOIN many", natural},
        {"SELECT * FROM one LEFT JOIN many USING (k)", natural},
        {"SELECT * FROM one LEFT JOIN many ON one.k < many.k", u"one.k < many.k is not a simple relation between one and many"},
        {"SELECT * FROM one LEFT JOIN many ON one.k = many.k OR one.t = many.t",
         u"More than one logical term in join condition"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Sql);
      const std::vector<std::u16string> log = VerboseLog(c.Sql);
      EXPECT_TRUE(HasLine(log, u"Considering merge join"));
      EXPECT_EQ(HasLine(log, u"Merge join"), c.Refusal.empty());
      if (!c.Refusal.empty()) {
        EXPECT_TRUE(HasLine(log, c.Refusal));
        EXPECT_TRUE(HasLine(log, standard));
      }
    }
  }

  // As chosen: with an index on many.k the hash join leaves the join to the
  // nested loops, and so does the merge join. 50 times the other's count
  // still counts as comparable sizes (then many, read through its own
  // index, is abandoned as ten times larger); 51 times does not.
  Both("CREATE INDEX ManyByK ON many (k)");
  const std::u16string sizes = u"Mismatched table sizes - merge-joined deemed sub-optimal";
  const std::u16string abandoned = u"Simple merge join execution failed or was deemed sub-optimal";
  std::vector<std::u16string> log = VerboseLog("SELECT * FROM one LEFT JOIN many ON one.k = many.k");
  EXPECT_FALSE(HasLine(log, sizes));
  EXPECT_TRUE(HasLine(log, abandoned));
  EXPECT_TRUE(HasLine(log, standard));
  Both("INSERT INTO many (k, t, n) VALUES (51, 'a', 1)");
  log = VerboseLog("SELECT * FROM one LEFT JOIN many ON one.k = many.k");
  EXPECT_TRUE(HasLine(log, sizes));
  EXPECT_TRUE(HasLine(log, standard));
  EXPECT_EQ(Select(u"SELECT one.k, many.k FROM one LEFT JOIN many ON one.k = many.k"), (Rows{{u"1", u"1"}}));
  {
    // Forced, neither the sizes nor the index refuse.
    TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
    log = VerboseLog("SELECT * FROM one LEFT JOIN many ON one.k = many.k");
    EXPECT_TRUE(HasLine(log, u"Merge join"));
    EXPECT_EQ(Select(u"SELECT one.k, many.k FROM one LEFT JOIN many ON one.k = many.k"), (Rows{{u"1", u"1"}}));
  }

  // Tables of different code pages.
  ASSERT_EQ(Exec(u"CREATE TABLE orte DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1031 (k INTEGER)"), u"done");
  Both("CREATE TABLE plain (k INTEGER)");
  ASSERT_EQ(Exec(u"INSERT INTO orte (k) VALUES (1)"), u"done");
  Both("INSERT INTO plain (k) VALUES (1)");
  TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
  log = VerboseLog("SELECT * FROM orte LEFT JOIN plain ON orte.k = plain.k");
  EXPECT_TRUE(HasLine(log, u"Codepages of tables don't match. Can't merge join."));
  EXPECT_TRUE(HasLine(log, standard));
}

TEST_F(SqlMergeJoinTest, AFilteredSideAlwaysGetsAnIndirectionTable)
{
  FillJoinTables();
  Both("CREATE INDEX LByK ON l (k)");
  Both("CREATE INDEX RByK ON r (k)");
  TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::Merge);
  auto sideLines = [&](const std::string& aSql, std::u16string_view aTable) {
    const std::vector<std::u16string> log = VerboseLog(aSql);
    auto at = std::find(log.begin(), log.end(), u"Preparing " + std::u16string(aTable));
    std::vector<std::u16string> lines;
    for (; at != log.end() && !at->empty() && *at != u" "; ++at)
      lines.push_back(*at);
    return lines;
  };
  const std::u16string own = u"Table seems to have a join index";
  const std::u16string indirection = u"Table has no join index - building indirection table";

  std::vector<std::u16string> lines = sideLines("SELECT * FROM l LEFT JOIN r ON l.k = r.k", u"r");
  EXPECT_TRUE(HasLine(lines, own));
  EXPECT_FALSE(HasLine(lines, indirection));

  lines = sideLines("SELECT * FROM l LEFT JOIN r ON l.k = r.k AND r.v > 2", u"r");
  EXPECT_TRUE(HasLine(lines, u"Filters:"));
  EXPECT_TRUE(HasLine(lines, indirection));
  EXPECT_FALSE(HasLine(lines, own));
  // The other side keeps its index.
  EXPECT_TRUE(HasLine(sideLines("SELECT * FROM l LEFT JOIN r ON l.k = r.k AND r.v > 2", u"l"), own));
}

// SQL equality lets two floating-point values differ by a tolerance, so
// 1.0 and 1.00000000001 join; a hash of their bits or an exact key
// comparison would part them. The hash and merge joins refuse such columns
// even when forced, and every strategy gives the nested loop's rows.
TEST_F(SqlMergeJoinTest, FloatJoinColumnsGiveTheNestedLoopsRowsOnEveryStrategy)
{
  Both("CREATE TABLE fl (id INTEGER, x DOUBLE PRECISION)");
  Both("CREATE TABLE fr (id INTEGER, x DOUBLE PRECISION)");
  for (const char* values : {"(1, 1.0)", "(2, 2.5)", "(3, NULL)", "(4, 7.25)"})
    Both(std::string("INSERT INTO fl (id, x) VALUES ") + values);
  for (const char* values : {"(1, 1.00000000001)", "(2, 2.5)", "(3, 7.25000000001)", "(4, NULL)", "(5, 9.0)"})
    Both(std::string("INSERT INTO fr (id, x) VALUES ") + values);
  const auto sorted = [](Rows aRows) {
    std::sort(aRows.begin(), aRows.end());
    return aRows;
  };
  const std::u16string hashRefusal = u"Join attribute is a floating-point column - can't use hash join";
  const std::u16string mergeRefusal = u"Join field is a floating-point column. Can't use merge join";
  const struct {
    const char* Sql;
    Rows Expected;
  } cases[] = {
      {"SELECT fl.id, fr.id FROM fl, fr WHERE fl.x = fr.x",
       {{u"1", u"1"}, {u"2", u"2"}, {u"4", u"3"}}},
      {"SELECT fl.id, fr.id FROM fl LEFT JOIN fr ON fl.x = fr.x",
       {{u"1", u"1"}, {u"2", u"2"}, {u"3", u"<null>"}, {u"4", u"3"}}},
      {"SELECT fl.id, fr.id FROM fl RIGHT JOIN fr ON fl.x = fr.x",
       {{u"1", u"1"}, {u"2", u"2"}, {u"4", u"3"}, {u"<null>", u"4"}, {u"<null>", u"5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    Rows nested;
    {
      TqvSqlJoinStrategyScope forced(TqvSqlJoinStrategy::NestedLoop);
      nested = sorted(Select(platform::Utf8ToUtf16(c.Sql)));
    }
    EXPECT_EQ(nested, sorted(c.Expected));
    for (const TqvSqlJoinStrategy strategy : {TqvSqlJoinStrategy::Hash, TqvSqlJoinStrategy::Merge}) {
      TqvSqlJoinStrategyScope forced(strategy);
      const std::vector<std::u16string> log = VerboseLog(c.Sql);
      EXPECT_EQ(sorted(ReadRows()), nested);
      if (strategy == TqvSqlJoinStrategy::Hash)
        EXPECT_TRUE(HasLine(log, hashRefusal)) << DumpLog();
      else if (std::string_view(c.Sql).find("JOIN") != std::string_view::npos)
        EXPECT_TRUE(HasLine(log, mergeRefusal)) << DumpLog();
      EXPECT_FALSE(HasLine(log, u"Hash join"));
      EXPECT_FALSE(HasLine(log, u"Merge join"));
    }
  }
}

}  // namespace
}  // namespace qvsqlMergeJoinSql_test
}  // namespace quill::test
