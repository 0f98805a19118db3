// The join planner through SQL text on the real engine: its decisions read
// from the plan log of small fixtures (which table is read by key, which
// index, refusals and automatic join indices), a join over system tables,
// and a generated set of multi-table queries whose rows must equal SQLite's
// with the planner on and off (#I-).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlRowBuilderPlan_test {
namespace {

using TLines = std::vector<std::u16string>;

// Each row as its values joined by "|", the rows sorted.
std::vector<std::string> SortedLines(const Utf8Rows& aRows)
{
  std::vector<std::string> lines;
  for (const std::vector<std::string>& row : aRows) {
    std::string text;
    for (size_t i = 0; i < row.size(); ++i)
      text += (i ? "|" : "") + row[i];
    lines.push_back(text);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RowBuilderPlanTest : public SqlQueryTest {
 protected:
  // Runs aText with plan logging (verbose too) and answers the log lines of
  // the result stream, trimmed.
  TLines PlanLines(const std::u16string& aText)
  {
    // The plans of the planned nested loops, not of a hash or merge join.
    TqvSqlJoinStrategyScope nestedLoops(TqvSqlJoinStrategy::NestedLoop);
    return PlanLogLines(aText, 2);
  }

  // The plain access path of the last plan (made again after automatic
  // join indices): "Table:..." lines and their relation lines, blanks left
  // out.
  static TLines AccessPath(const TLines& aLines)
  {
    TLines path;
    auto last = std::find(aLines.rbegin(), aLines.rend(), u"Using access path:");
    if (last == aLines.rend())
      return path;
    auto it = last.base() - 1;
    for (++it; it != aLines.end() && *it != u"------------------------------------------------------------"; ++it)
      if (!it->empty())
        path.push_back(*it);
    return path;
  }

  static int Count(const TLines& aLines, std::u16string_view aPrefix)
  {
    return int(std::count_if(aLines.begin(), aLines.end(),
                             [&](const std::u16string& aLine) { return aLine.starts_with(aPrefix); }));
  }

  void Fill(const std::u16string& aTable, const std::u16string& aColumns, int32_t aRows,
            const std::function<std::u16string(int32_t)>& aValues)
  {
    for (int32_t i = 0; i < aRows; ++i)
      ASSERT_EQ(Exec(u"INSERT INTO " + aTable + u" (" + aColumns + u") VALUES (" + aValues(i) + u")"), u"done");
  }
  static std::u16string Int(int64_t aValue) { return platform::IntToStr(aValue); }
};

// The table with more estimated rows is read by key inside the loop over the
// smaller one, in either FROM order; within a factor of 10 a unique index
// takes the inner place instead.
TEST_F(RowBuilderPlanTest, TheLargerTableIsReadByKeyUnlessAUniqueIndexIsCloseEnough)
{
  struct TCase {
    int32_t SmallRows;
    bool SmallUnique;
    const char16_t* From;
    TLines Path;
  };
  const TCase cases[] = {
      {5, false, u"S, L", {u"Table:S (Estimated records: 5)", u"no relation", u"Table:L (Estimated records: 100)",
                          u"Index name:ByLY", u"Primary relation:y = S.x"}},
      {5, false, u"L, S", {u"Table:S (Estimated records: 5)", u"no relation", u"Table:L (Estimated records: 100)",
                          u"Index name:ByLY", u"Primary relation:y = S.x"}},
      // 6/101 is below a tenth: the unique index does not count.
      {5, true, u"S, L", {u"Table:S (Estimated records: 5)", u"no relation", u"Table:L (Estimated records: 100)",
                         u"Index name:ByLY", u"Primary relation:y = S.x"}},
      {50, true, u"S, L", {u"Table:L (Estimated records: 100)", u"no relation", u"Table:S (Estimated records: 50)",
                          u"Index name:BySX", u"Primary relation:x = L.y"}},
      {50, false, u"S, L", {u"Table:S (Estimated records: 50)", u"no relation", u"Table:L (Estimated records: 100)",
                           u"Index name:ByLY", u"Primary relation:y = S.x"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.SmallRows << (c.SmallUnique ? " unique " : " ") << platform::Utf16ToUtf8(c.From));
    Exec(u"DROP TABLE S");
    Exec(u"DROP TABLE L");
    ASSERT_EQ(Exec(u"CREATE TABLE S (x INTEGER, v INTEGER)"), u"done");
    ASSERT_EQ(Exec(u"CREATE TABLE L (y INTEGER, w INTEGER)"), u"done");
    Fill(u"S", u"x, v", c.SmallRows, [](int32_t i) { return Int(i) + u", " + Int(i % 3); });
    Fill(u"L", u"y, w", 100, [](int32_t i) { return Int(i % 60) + u", " + Int(i); });
    ASSERT_EQ(Exec(std::u16string(c.SmallUnique ? u"CREATE UNIQUE INDEX" : u"CREATE INDEX") + u" BySX ON S (x)"),
              u"done");
    ASSERT_EQ(Exec(u"CREATE INDEX ByLY ON L (y)"), u"done");
    const std::u16string query = u"SELECT S.x, L.w FROM " + std::u16string(c.From) + u" WHERE S.x = L.y";
    EXPECT_EQ(AccessPath(PlanLines(query)), c.Path);
    // Every match of the small table's rows: y = i % 60.
    const int32_t matched = c.SmallRows <= 40 ? c.SmallRows * 2 : 40 * 2 + (c.SmallRows - 40);
    EXPECT_EQ(int32_t(Select(query).size()), matched);
  }
}

// Two usable relations on one table through indices of the same depth: the
// one whose value comes from another table wins over the constant one,
// whichever is found first.
TEST_F(RowBuilderPlanTest, ARelationFedByAnotherTableBeatsAConstantOne)
{
  ASSERT_EQ(Exec(u"CREATE TABLE A (x INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE B (y INTEGER, z INTEGER)"), u"done");
  Fill(u"A", u"x", 10, [](int32_t i) { return Int(i); });
  Fill(u"B", u"y, z", 40, [](int32_t i) { return Int(i % 10) + u", " + Int(i % 4); });
  ASSERT_EQ(Exec(u"CREATE INDEX ByY ON B (y)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByZ ON B (z)"), u"done");
  struct TCase {
    const char16_t* Where;
    const char16_t* Reason;
  };
  const TCase cases[] = {
      {u"A.x = B.y AND B.z = 2", u"new is literal"},
      {u"B.z = 2 AND A.x = B.y", u"old is literal"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Where));
    const TLines lines = PlanLines(u"SELECT A.x, B.z FROM A, B WHERE " + std::u16string(c.Where));
    EXPECT_EQ(AccessPath(lines), (TLines{u"Table:A (Estimated records: 10)", u"no relation", u"Table:B (Estimated records: 40)",
                                         u"Index name:ByY", u"Primary relation:y = A.x"}));
    EXPECT_GE(Count(lines, c.Reason), 1);
    EXPECT_EQ(Select(u"SELECT A.x, B.z FROM A, B WHERE " + std::u16string(c.Where)).size(), 10u);
  }
}

// The preserved side of an outer join is never read through a key, even
// when it is the larger, indexed table; its partner is.
TEST_F(RowBuilderPlanTest, ThePreservedSideOfAnOuterJoinGetsNoKeyRelation)
{
  ASSERT_EQ(Exec(u"CREATE TABLE Big (x INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE Small (y INTEGER)"), u"done");
  Fill(u"Big", u"x", 60, [](int32_t i) { return Int(i); });
  Fill(u"Small", u"y", 6, [](int32_t i) { return Int(i * 7); });
  ASSERT_EQ(Exec(u"CREATE INDEX ByX ON Big (x)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByY ON Small (y)"), u"done");
  struct TCase {
    const char16_t* Join;
    const char16_t* Inner;
    size_t Rows;
  };
  const TCase cases[] = {
      {u"Big LEFT JOIN Small ON Big.x = Small.y", u"Index name:ByY", 60},
      {u"Small RIGHT JOIN Big ON Big.x = Small.y", u"Index name:ByY", 60},
      {u"Big RIGHT JOIN Small ON Big.x = Small.y", u"Index name:ByX", 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Join));
    const TLines lines = PlanLines(u"SELECT * FROM " + std::u16string(c.Join));
    EXPECT_GE(Count(lines, u"but using would violate the outer join, so we can't use it. Skipped."), 1);
    const TLines path = AccessPath(lines);
    ASSERT_EQ(path.size(), 5u);
    EXPECT_EQ(path[1], u"no relation");
    EXPECT_EQ(path[3], c.Inner);
    EXPECT_EQ(Select(u"SELECT * FROM " + std::u16string(c.Join)).size(), c.Rows);
  }
}

// A's key value from B and B's from A: once one of them is placed, the
// other relation is refused, and the rows stay those of the plain loop.
TEST_F(RowBuilderPlanTest, ADependencyCycleIsRefused)
{
  ASSERT_EQ(Exec(u"CREATE TABLE A (x INTEGER, w INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE B (y INTEGER, z INTEGER)"), u"done");
  Fill(u"A", u"x, w", 20, [](int32_t i) { return Int(i % 5) + u", " + Int(i % 7); });
  Fill(u"B", u"y, z", 20, [](int32_t i) { return Int(i % 4) + u", " + Int(i % 6); });
  ASSERT_EQ(Exec(u"CREATE INDEX ByX ON A (x)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByZ ON B (z)"), u"done");
  const std::u16string query = u"SELECT A.x, A.w, B.y, B.z FROM A, B WHERE A.x = B.y AND B.z = A.w";
  const TLines lines = PlanLines(query);
  EXPECT_GE(Count(lines, u"Can't use this - something else depends on it"), 1);
  const TLines path = AccessPath(lines);
  ASSERT_EQ(path.size(), 5u);
  EXPECT_EQ(path[1], u"no relation");
  Rows planned = Select(query);
  Rows plain = Select(u"#I- " + query);
  std::sort(planned.begin(), planned.end());
  std::sort(plain.begin(), plain.end());
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(planned, plain);
}

// Without the verbose log the planner skips finding a table's relations
// again while no table has moved; the access path must be the one the
// verbose log (which searches every time) shows, also where placing a
// table changes the relations of the tables still waiting.
TEST_F(RowBuilderPlanTest, TheAccessPathIsTheSameWithoutTheVerboseLog)
{
  ASSERT_EQ(Exec(u"CREATE TABLE A (x INTEGER, w INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE B (y INTEGER, z INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE C (u INTEGER, v INTEGER)"), u"done");
  Fill(u"A", u"x, w", 30, [](int32_t i) { return Int(i % 6) + u", " + Int(i % 5); });
  Fill(u"B", u"y, z", 40, [](int32_t i) { return Int(i % 8) + u", " + Int(i % 7); });
  Fill(u"C", u"u, v", 50, [](int32_t i) { return Int(i % 9) + u", " + Int(i % 4); });
  ASSERT_EQ(Exec(u"CREATE INDEX ByW ON A (w)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByY ON B (y)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByZ ON B (z)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByU ON C (u)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ByUV ON C (u, v)"), u"done");
  const char16_t* queries[] = {
      u"SELECT A.x, B.z, C.v FROM A, B, C WHERE A.x = B.y AND B.z = C.u",
      u"SELECT A.x, B.z, C.v FROM C, B, A WHERE A.x = B.y AND B.z = C.u AND C.v = 2",
      u"SELECT A.x, B.z, C.v FROM A, B, C WHERE B.y = 3 AND B.z = C.u AND C.v = A.w",
      u"SELECT A.x, B.z FROM A, B WHERE A.w = B.y AND B.z > 2 AND B.z < 6",
      u"SELECT A.x, C.v FROM A, C WHERE C.u = A.x AND C.v = A.w OR A.w = 1 AND C.u = 4",
  };
  // The access path of every term's plan, in order, blanks left out.
  const auto paths = [](const TLines& aLines) {
    TLines path;
    bool inside = false;
    for (const std::u16string& line : aLines) {
      if (line == u"Using access path:")
        inside = true;
      else if (line == u"------------------------------------------------------------")
        inside = false;
      if (inside && !line.empty())
        path.push_back(line);
    }
    return path;
  };
  for (const char16_t* query : queries) {
    SCOPED_TRACE(platform::Utf16ToUtf8(query));
    const TLines expected = paths(PlanLines(query));
    ASSERT_GE(Count(expected, u"Index name:"), 1);
    EXPECT_EQ(paths(PlanLines(u"#V- " + std::u16string(query))), expected);
  }
}

// A chain of tables joined by equalities, FROM and WHERE in scrambled
// orders, keyed through automatic join indices: each table is searched
// again after every move (the searches after the first skip the factors
// that were no key on it), and the relations found link each keyed table
// to a table outside it.
TEST_F(RowBuilderPlanTest, AChainOfTablesIsKeyedAlongItsLinks)
{
  constexpr int32_t kTables = 8;
  std::u16string from;
  std::u16string where;
  for (int32_t n = 1; n <= kTables; ++n) {
    const std::u16string t = Int(n);
    ASSERT_EQ(Exec(u"CREATE TABLE c" + t + u" (a" + t + u" INTEGER, b" + t + u" INTEGER)"), u"done");
    Fill(u"c" + t, u"a" + t + u", b" + t, 10, [n](int32_t i) { return Int(i + 1) + u", " + Int((i * 3 + n) % 10 + 1); });
    from += (n > 1 ? u", c" : u"c") + Int((n * 3) % kTables + 1);
  }
  for (int32_t i = 0; i + 1 < kTables; ++i) {
    const int32_t n = (i * 5 + 2) % (kTables - 1) + 1;
    where += (i ? u" AND b" : u" WHERE b") + Int(n) + u" = a" + Int(n + 1);
  }
  const std::u16string query = u"SELECT a1, b" + Int(kTables) + u" FROM " + from + where;
  const TLines lines = PlanLines(query);
  const TLines path = AccessPath(lines);
  const TLines expected = {
      u"Table:c4 (Estimated records: 10)", u"no relation",
      u"Table:c5 (Estimated records: 10)", u"Index name:$AUTO_JOIN_INDEX#2", u"Primary relation:a5 = b4",
      u"Table:c3 (Estimated records: 10)", u"Index name:$AUTO_JOIN_INDEX#2", u"Primary relation:b3 = a4",
      u"Table:c2 (Estimated records: 10)", u"Index name:$AUTO_JOIN_INDEX#1", u"Primary relation:b2 = a3",
      u"Table:c6 (Estimated records: 10)", u"Index name:$AUTO_JOIN_INDEX#1", u"Primary relation:a6 = b5",
      u"Table:c7 (Estimated records: 10)", u"Index name:$AUTO_JOIN_INDEX#2", u"Primary relation:a7 = b6",
      u"Table:c8 (Estimated records: 10)", u"no relation",
      u"Table:c1 (Estimated records: 10)", u"no relation"};
  EXPECT_EQ(path, expected);
  EXPECT_EQ(AccessPath(PlanLines(u"#V- " + query)), path);
  Rows planned = Select(query);
  Rows plain = Select(u"#I- " + query);
  std::sort(planned.begin(), planned.end());
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(planned.size(), 10u);
  EXPECT_EQ(planned, plain);
}

// One comparison of a column with a literal in many OR terms, in copies
// that differ in the literal and the column's side (and a filter on a
// second table in every term): each term is read by key with its own
// copy's operator and value, and the rows are those the query gives
// without the planner.
TEST_F(RowBuilderPlanTest, EachTermKeysOnItsOwnCopyOfAComparison)
{
  ASSERT_EQ(Exec(u"CREATE TABLE T (x INTEGER, w INTEGER)"), u"done");
  Fill(u"T", u"x, w", 60, [](int32_t i) { return Int(i % 12) + u", " + Int(i % 5); });
  ASSERT_EQ(Exec(u"CREATE INDEX ByX ON T (x)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE U (k INTEGER)"), u"done");
  Fill(u"U", u"k", 3, [](int32_t i) { return Int(i); });
  struct TCase {
    const char16_t* Where;
    TLines Relations;  // by term
  };
  const TCase cases[] = {
      {u"x > 3 AND w = 1 OR x > 7 AND w = 2 OR x > 9 AND w = 3",
       {u"Primary relation:x > 3", u"Primary relation:x > 7", u"Primary relation:x > 9"}},
      {u"x > 3 AND w = 1 OR NOT x > 3 AND w = 2 OR x > 3 AND w = 4",
       {u"Primary relation:x > 3", u"Primary relation:x <= 3", u"Primary relation:x > 3"}},
      {u"x < 4 AND w = 0 OR 4 < x AND w = 1 OR 8 < x AND w = 2 OR x < 8 AND w = 3",
       {u"Primary relation:x < 4", u"Primary relation:x > 4", u"Primary relation:x > 8", u"Primary relation:x < 8"}},
      {u"x = 2 AND w = 2 OR x = 5 AND w = 0 OR NOT x = 5 AND x >= 10 AND w = 4",
       {u"Primary relation:x = 2", u"Primary relation:x = 5", u"Primary relation:x >= 10"}},
      // A column with a sign is no key.
      {u"-x < -6 AND w = 1 OR x > 6 AND w = 1 OR x > 2 AND w = 3",
       {u"Primary relation:x > 6", u"Primary relation:x > 2"}},
      // Each copy's literal must fit the key's type itself: a copy with a
      // float is no key on the integer column.
      {u"x = 5 AND w = 0 OR x = 5.5 AND w = 1 OR x = 7 AND w = 2 OR 2.5 < x AND w = 3",
       {u"Primary relation:x = 5", u"Primary relation:x = 7"}},
  };
  for (const TCase& c : cases) {
    const std::u16string query = u"SELECT x, w FROM T, U WHERE k = 1 AND (" + std::u16string(c.Where) + u")";
    SCOPED_TRACE(platform::Utf16ToUtf8(query));
    // The relations of the last analysis.
    const TLines lines = PlanLines(u"#V- " + query);
    TLines relations;
    for (const std::u16string& line : lines) {
      if (line.starts_with(u"Analyzing relation "))
        relations.clear();
      else if (line.starts_with(u"Primary relation:"))
        relations.push_back(line);
    }
    EXPECT_EQ(relations, c.Relations);
    Rows planned = Select(query);
    Rows plain = Select(u"#I- " + query);
    std::sort(planned.begin(), planned.end());
    std::sort(plain.begin(), plain.end());
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(planned, plain);
  }
}

// Automatic join indices on tables no relation reads by key: none for a
// single candidate column, six two-column ones numbered from 1 for three,
// none for a table of one row.
TEST_F(RowBuilderPlanTest, AutomaticJoinIndicesComeInPairsOfCandidateColumns)
{
  ASSERT_EQ(Exec(u"CREATE TABLE A (p INTEGER, q INTEGER, r INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE B (p INTEGER, q INTEGER, r INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE One (p INTEGER, q INTEGER, r INTEGER)"), u"done");
  Fill(u"A", u"p, q, r", 30, [](int32_t i) { return Int(i % 3) + u", " + Int(i % 5) + u", " + Int(i % 2); });
  Fill(u"B", u"p, q, r", 20, [](int32_t i) { return Int(i % 4) + u", " + Int(i % 5) + u", " + Int(i % 2); });
  Fill(u"One", u"p, q, r", 1, [](int32_t) { return std::u16string(u"1, 1, 1"); });

  const TLines single = PlanLines(u"SELECT A.p FROM A, B WHERE A.p = B.p");
  EXPECT_EQ(Count(single, u"Adding index to table"), 0);
  EXPECT_EQ(Count(single, u"Suggested key:"), 0);

  const std::u16string triple = u"SELECT A.p, B.q FROM A, B WHERE A.p = B.p AND A.q = B.q AND A.r = B.r";
  const TLines lines = PlanLines(triple);
  // Both tables: the ordered pairs of r, q, p ("=" columns go first, so
  // the last found leads).
  EXPECT_EQ(Count(lines, u"Adding index to table A ("), 6);
  EXPECT_EQ(Count(lines, u"Adding index to table B ("), 6);
  EXPECT_EQ(Count(lines, u"Adding index to table A (r, q)"), 1);
  EXPECT_EQ(Count(lines, u"Adding index to table A (p, q)"), 1);
  for (int n = 1; n <= 6; ++n)
    EXPECT_GE(Count(lines, u"Index name:$AUTO_JOIN_INDEX#" + Int(n)), 1) << n;
  EXPECT_EQ(Count(lines, u"Index name:$AUTO_JOIN_INDEX#7"), 0);
  // The plan made over them reads one table through a three-column equality
  // prefix of two of its columns.
  const TLines path = AccessPath(lines);
  ASSERT_EQ(path.size(), 6u);
  EXPECT_TRUE(path[3].starts_with(u"Index name:$AUTO_JOIN_INDEX#"));
  Rows planned = Select(triple);
  Rows plain = Select(u"#I- " + triple);
  std::sort(planned.begin(), planned.end());
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(planned, plain);

  const TLines small = PlanLines(u"SELECT A.p FROM One, A WHERE A.p = One.p AND A.q = One.q");
  EXPECT_EQ(Count(small, u"Table too small"), 1);
  EXPECT_EQ(Count(small, u"Adding index to table One"), 0);
  EXPECT_EQ(Count(small, u"Adding index to table A ("), 2);
}

// System tables have their rows only once copied: the planner copies them
// before it indexes them, and the join gives every table's fields.
TEST_F(RowBuilderPlanTest, AJoinOverSystemTablesWorks)
{
  ASSERT_EQ(Exec(u"CREATE TABLE Kunden (Nr INTEGER, Name VARCHAR(20))"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE Posten (Nr INTEGER, Kunde INTEGER, Betrag INTEGER)"), u"done");
  const std::u16string query =
      u"SELECT T.TABLE_NAME, F.FIELD_NAME FROM #TABLES T, #FIELDS F WHERE T.TABLE_NAME = F.TABLE_NAME AND "
      u"T.COLUMNS = F.FIELD_INDEX + 1";
  for (const char16_t* hint : {u"", u"#I- "}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(hint));
    Rows rows = Select(hint + query);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Rows{{u"Kunden", u"Name"}, {u"Posten", u"Betrag"}}));
  }
  const TLines lines = PlanLines(query);
  EXPECT_GE(Count(lines, u"Adding index to table"), 1);
}

// A sub-query over a temporary table of its own gets one key index on the
// column compared with the outer row (a single candidate, which the join
// indices leave alone): the derived copy a correlated sub-query reads its
// table as, or a derived UNION. The kept plan reads through the index on a
// later run too, after the table was refilled with changed rows (the copy
// in place, the UNION into a new cursor): only the matching rows are read.
// #I- adds nothing.
TEST_F(RowBuilderPlanTest, ASubqueryIndexesItsTemporaryTableOnTheCorrelatedColumn)
{
  ASSERT_EQ(Exec(u"CREATE TABLE S (k INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE Big (k INTEGER, v INTEGER)"), u"done");
  Fill(u"S", u"k", 3, [](int32_t) { return std::u16string(u"3"); });
  struct TCase {
    const char16_t* From;
    int64_t Matches[2];
    const char16_t* Estimate;  // the records of the table the sub-query reads
  };
  // Big holds k = 3 at v = 3, 11, 19, 27, 35; the second run adds v = 100
  // and drops v = 3 and 11.
  const TCase cases[] = {
      {u"Big", {5, 4}, u"40"},
      {u"(SELECT k, v FROM Big UNION ALL SELECT k, v FROM Big WHERE v < 8) AS Big", {6, 4}, u"48"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.From));
    ASSERT_EQ(Exec(u"DELETE FROM Big"), u"done");
    Fill(u"Big", u"k, v", 40, [](int32_t i) { return Int(i % 8) + u", " + Int(i); });
    const std::u16string query =
        u"SELECT S.k, (SELECT COUNT(*) FROM " + std::u16string(c.From) + u" WHERE Big.k = S.k) FROM S";
    const TLines lines = PlanLines(query);
    EXPECT_EQ(Count(lines, u"Adding index to table"), 1);
    EXPECT_EQ(Count(lines, u"Adding index to table (Big) (k)"), 1);
    EXPECT_EQ(AccessPath(lines),
              (TLines{u"Table:(Big) (Estimated records: " + std::u16string(c.Estimate) + u")",
                      u"Index name:$AUTO_JOIN_INDEX#1", u"Primary relation:k = S.k"}));
    EXPECT_EQ(Count(PlanLines(u"#I- " + query), u"Adding index to table"), 0);

    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, query, &errors), 0);
    for (int32_t run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      if (run == 1) {
        ASSERT_EQ(Exec(u"INSERT INTO Big (k, v) VALUES (3, 100)"), u"done");
        ASSERT_EQ(Exec(u"DELETE FROM Big WHERE v = 3 OR v = 11"), u"done");
      }
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << platform::Utf16ToUtf8(ErrorTextOf(result));
      if (cursor)
        cursor->Free();
      std::vector<TqvSqlSELECT*> selects;
      statement->GetBatch()->ForEachNode(
          [](void* aList, TqvSqlNode* aNode, void*) {
            if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode); select && select->IsInSubQuery())
              static_cast<std::vector<TqvSqlSELECT*>*>(aList)->push_back(select);
          },
          &selects, nullptr, true);
      ASSERT_FALSE(selects.empty());
      auto* builder = dynamic_cast<TqvSqlRowBuilder*>(selects[0]->GetRowBuilder());
      ASSERT_NE(builder, nullptr);
      const TqvSqlKeyRelation* relation = builder->GetTermList(0)->GetRange(0)->GetKeyRelation();
      ASSERT_NE(relation, nullptr);
      EXPECT_EQ(relation->IndexName, u"$AUTO_JOIN_INDEX#1");
      EXPECT_TRUE(builder->GetTable(0)->HasIndex(relation->IndexName));
      // The last outer row's build: the matching rows alone, each read once.
      EXPECT_EQ(builder->GetRowsRead(), c.Matches[run]);
      EXPECT_EQ(builder->GetRowsEmitted(), c.Matches[run]);
    }
    statement->Free();
  }
}

// A generated set of joins over three tables with NULL keys, repeated keys,
// filters on either side, OR terms and outer joins: the same rows as SQLite,
// with the planner on (without and with indices) and off.
class RowBuilderPlanSqliteTest : public RowBuilderPlanTest {
 protected:
  void SetUp() override
  {
    RowBuilderPlanTest::SetUp();
    Both("CREATE TABLE A (id INTEGER, k INTEGER, t VARCHAR(10))");
    Both("CREATE TABLE B (id INTEGER, k INTEGER, m INTEGER)");
    Both("CREATE TABLE C (m INTEGER, n INTEGER)");
    const char* words[] = {"'rot'", "'gruen'", "NULL", "'blau'"};
    for (int i = 0; i < 40; ++i)
      Both("INSERT INTO A (id, k, t) VALUES (" + std::to_string(i) + ", " +
           (i % 9 == 4 ? std::string("NULL") : std::to_string(i % 7)) + ", " + words[i % 4] + ")");
    for (int i = 0; i < 30; ++i)
      Both("INSERT INTO B (id, k, m) VALUES (" + std::to_string(i) + ", " +
           (i % 8 == 3 ? std::string("NULL") : std::to_string(i % 11)) + ", " + std::to_string(i % 5) + ")");
    for (int i = 0; i < 12; ++i)
      Both("INSERT INTO C (m, n) VALUES (" + (i == 7 ? std::string("NULL") : std::to_string(i % 6)) + ", " +
           std::to_string(i) + ")");
  }
  void Both(const std::string& aSql)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done");
  }

  std::vector<std::string> Lite(const std::string& aSql) { return SortedLines(fLite.SelectUtf8(aSql)); }

  std::vector<std::string> Mine(const std::string& aSql)
  {
    return SortedLines(ToUtf8(Select(platform::Utf8ToUtf16(aSql))));
  }

  static std::vector<std::string> Queries()
  {
    const char* joins[] = {
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k",
        "SELECT A.id, B.id FROM B, A WHERE A.k = B.k AND A.t = 'rot'",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k AND B.m > 2",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k AND A.id < B.id",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k OR A.id = B.id",
        "SELECT A.id, B.id FROM A, B WHERE (A.k = B.k AND B.m = 1) OR (A.id = B.m AND A.t IS NULL)",
        "SELECT A.id, B.id FROM A, B WHERE A.k >= B.m AND A.k < B.m + 2 AND B.id < 10",
        "SELECT A.id, B.id FROM A, B WHERE A.k IN (1, 3, 5) AND B.k = A.k",
        "SELECT A.id, B.id, C.n FROM A, B, C WHERE A.k = B.k AND B.m = C.m",
        "SELECT A.id, B.id, C.n FROM C, B, A WHERE A.k = B.k AND B.m = C.m AND C.n > 3",
        "SELECT A.id, B.id, C.n FROM A, B, C WHERE A.k = B.k AND B.m = C.m AND A.id = C.n",
        "SELECT A.id, C.n FROM A, C WHERE A.k = C.m AND A.id = C.n",
        "SELECT A.id, B.id FROM A LEFT JOIN B ON A.k = B.k",
        "SELECT A.id, B.id FROM A LEFT JOIN B ON A.k = B.k AND B.m = 2",
        "SELECT A.id, B.id FROM A LEFT JOIN B ON A.k = B.k WHERE B.id IS NULL",
        "SELECT A.id, B.id FROM A LEFT JOIN B ON A.k = B.k WHERE A.t = 'blau'",
        "SELECT A.id, B.id FROM A LEFT JOIN B ON A.k = B.k OR A.id = B.id",
        "SELECT A.id, B.id FROM B RIGHT JOIN A ON A.k = B.k",
        "SELECT A.id, B.id FROM B RIGHT JOIN A ON A.k = B.k WHERE B.m < 3",
        "SELECT A.id, B.id FROM A INNER JOIN B ON A.k = B.k WHERE A.t = 'gruen'",
        "SELECT A.id, B.id, C.n FROM A INNER JOIN B ON A.k = B.k LEFT JOIN C ON B.m = C.m",
        // A value reading the table it restricts (unqualified) is no key.
        "SELECT id FROM A WHERE - k < k",
        "SELECT id FROM A WHERE NOT id + - 30 >= k",
        // Key values of another type than the key.
        "SELECT id FROM A WHERE k = 2.5",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.m + 0.5",
        "SELECT A.id, B.id FROM A, B WHERE A.k * 1.0 = B.m / 2.0",
        "SELECT A.id, B.id FROM A, B WHERE A.k > B.m + 0.5 AND A.k < B.m + 2.5",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k AND A.t LIKE 'r%'",
        "SELECT A.id, B.id FROM A, B WHERE B.k IN (1, 2, 9) AND A.k = B.k AND A.t >= 'b' AND A.t < 'h'",
        "SELECT A.id, B.id FROM A, B WHERE A.id BETWEEN B.k AND B.m + 3 AND B.id > 20",
        "SELECT A.id, B.id FROM A, B WHERE A.t IS NULL AND A.k = B.m",
        "SELECT A.id, B.id FROM A, B WHERE B.k IS NULL AND A.id = B.m",
        "SELECT A.id, B.id FROM A, B WHERE A.t IS NOT NULL AND A.k = B.k AND B.m = 1",
        "SELECT A.id, B.id FROM A, B WHERE A.k IN (2.5, 3, 4.0) AND B.k = A.k",
        "SELECT A.id, B.id FROM A, B WHERE A.k IN (SELECT m FROM C WHERE n > 4) AND B.k = A.k",
        "SELECT A.id, B.id FROM A, B WHERE A.k NOT IN (1, 2) AND B.k = A.k AND B.m IN (0, 4)",
        "SELECT A.id, B.id FROM A, B WHERE A.k = B.k AND A.id = B.id + 1 AND B.m = 2",
        "SELECT D.id, B.id FROM (SELECT id, k FROM A WHERE id > 5) D, B WHERE D.k = B.k AND D.id = B.m",
        "SELECT D.id, B.id FROM B, (SELECT id, k, t FROM A) D WHERE D.k = B.k AND D.id = B.id AND D.t = 'rot'",
    };
    return std::vector<std::string>(std::begin(joins), std::end(joins));
  }

  void CompareAll(const std::string& aPrefix)
  {
    for (const std::string& query : Queries()) {
      SCOPED_TRACE(aPrefix + query);
      std::vector<std::string> mine;
      try {
        mine = Mine(aPrefix + query);
      } catch (const platform::Exception& e) {
        ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        continue;
      }
      EXPECT_EQ(mine, Lite(query));
    }
  }

  TSqlitePeer fLite;
};

TEST_F(RowBuilderPlanSqliteTest, GeneratedJoinsGiveSqlitesRowsWithAndWithoutThePlanner)
{
  CompareAll("");
  CompareAll("#I- ");
  Both("CREATE INDEX AK ON A (k)");
  Both("CREATE INDEX BK ON B (k, m)");
  Both("CREATE UNIQUE INDEX BId ON B (id)");
  Both("CREATE INDEX CM ON C (m)");
  Both("CREATE INDEX AT ON A (t)");
  CompareAll("");
  CompareAll("#I- ");
}

}  // namespace
}  // namespace qvsqlRowBuilderPlan_test
}  // namespace quill::test
