// Results whose columns are stored columns read bare (their bytes copied
// into the result) and ORDER BY over integer columns (the rows sorted in
// memory and written in order, the sort index taking their keys) and DISTINCT
// over one integer column and integer sums, on the engine, materialized
// and live, and on SQLite (in process, the same rows): every integer type,
// NULLs placed first and last in both directions, hidden and positional
// order columns, computed and joined columns, 8-bit and 16-bit texts; the
// same with the memory budget spent after a few rows and with an index
// that gives the order.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlSelect.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlOrderedResultSqlite_test {
namespace {

// One query in both dialects; without aOrdered the rows are compared sorted.
struct TQuery {
  std::string Engine;
  std::string Lite;
  bool Ordered = true;
};

class SqlOrderedResultSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"n", {{u"id", qvtInt32},
                       {u"s", qvtInt16},
                       {u"g", qvtInt64},
                       {u"w", qvtWord16},
                       {u"y", qvtByte},
                       {u"b", qvtNullString, 12},
                       {u"u", qvtWideString, 12}});
    ASSERT_NO_FATAL_FAILURE(
        Both("", "CREATE TABLE n (id INTEGER, s INTEGER, g INTEGER, w INTEGER, y INTEGER, b TEXT, u TEXT)"));
    ASSERT_NO_FATAL_FAILURE(AddRows(1, 60));
  }

  // Rows aFrom to aTo (the id) into both engines.
  void AddRows(int aFrom, int aTo)
  {
    // Texts: empty, full width, letters beyond ASCII; s repeats, so that
    // rows tie on it.
    const char* words[] = {"kiwi", "", "äpfel", "birnenbaumxy", "Straße", "ZWETSCHGE"};
    for (int i = aFrom; i <= aTo; ++i) {
      auto orNull = [i](int aEvery, const std::string& aValue) { return i % aEvery == 0 ? "NULL" : aValue; };
      const std::string values =
          std::to_string(i) + ", " + orNull(7, std::to_string(i % 9 - 4)) + ", " +
          orNull(6, std::to_string((int64_t(i % 13) - 6) * 1000000007LL)) + ", " +
          orNull(8, std::to_string(i * 1409 % 65536)) + ", " + orNull(5, std::to_string(i * 37 % 256)) + ", " +
          orNull(4, std::string("'") + words[i % 6] + "'") + ", " + orNull(9, std::string("'") + words[(i + 2) % 6] + "'");
      ASSERT_NO_FATAL_FAILURE(Both("INSERT INTO n (id, s, g, w, y, b, u) VALUES (" + values + ")"));
    }
  }

  static std::vector<TQuery> Queries()
  {
    return {
        {"SELECT id, s, b, u FROM n ORDER BY s NULLS FIRST, id", "SELECT id, s, b, u FROM n ORDER BY s NULLS FIRST, id"},
        {"SELECT id, s, g FROM n ORDER BY s DESC NULLS LAST, id DESC",
         "SELECT id, s, g FROM n ORDER BY s DESC NULLS LAST, id DESC"},
        {"SELECT id, s FROM n ORDER BY s DESC NULLS FIRST, id", "SELECT id, s FROM n ORDER BY s DESC NULLS FIRST, id"},
        {"SELECT id, w, g FROM n ORDER BY w NULLS LAST, g DESC NULLS FIRST, id",
         "SELECT id, w, g FROM n ORDER BY w NULLS LAST, g DESC NULLS FIRST, id"},
        {"SELECT g, id FROM n ORDER BY g NULLS LAST, id DESC", "SELECT g, id FROM n ORDER BY g NULLS LAST, id DESC"},
        {"SELECT id, y, u FROM n ORDER BY y DESC NULLS LAST, id", "SELECT id, y, u FROM n ORDER BY y DESC NULLS LAST, id"},
        // Order columns that are not selected, by position, computed.
        {"SELECT b, id FROM n WHERE id > 10 ORDER BY g NULLS FIRST, id",
         "SELECT b, id FROM n WHERE id > 10 ORDER BY g NULLS FIRST, id"},
        {"SELECT s, id FROM n ORDER BY 1 DESC NULLS FIRST, 2", "SELECT s, id FROM n ORDER BY 1 DESC NULLS FIRST, 2"},
        {"SELECT id, s + 1 AS x FROM n ORDER BY x NULLS LAST, id DESC",
         "SELECT id, s + 1 AS x FROM n ORDER BY x NULLS LAST, id DESC"},
        // Columns of two tables, and a text order the sort index keeps.
        {"SELECT n.id, m.b, m.u FROM n JOIN n AS m ON n.id = m.id + 1 ORDER BY n.s NULLS FIRST, n.id",
         "SELECT n.id, m.b, m.u FROM n JOIN n AS m ON n.id = m.id + 1 ORDER BY n.s NULLS FIRST, n.id"},
        {"SELECT id, b FROM n WHERE b <> '' ORDER BY b IGNORE CASE NULLS FIRST, id",
         "SELECT id, b FROM n WHERE b <> ''", false},
        // No order: the columns copied as they are stored.
        {"SELECT id, b, u, y FROM n WHERE id > 20", "SELECT id, b, u, y FROM n WHERE id > 20", false},
        // DISTINCT over integer columns, one of them or two.
        {"SELECT DISTINCT s FROM n", "SELECT DISTINCT s FROM n", false},
        {"SELECT DISTINCT g FROM n WHERE id > 6", "SELECT DISTINCT g FROM n WHERE id > 6", false},
        {"SELECT DISTINCT s, y FROM n", "SELECT DISTINCT s, y FROM n", false},
    };
  }

  // aTiesInTableOrder: no index gives an order, so rows equal in the
  // order's keys keep the order of the table's records.
  void CompareAll(bool aTiesInTableOrder = true)
  {
    for (const TQuery& query : Queries())
      for (bool live : {false, true})
        Expect(query.Engine, query.Lite, query.Ordered ? InOrder : AsSets, live);
    // The table's records are in the order they were inserted in.
    if (!aTiesInTableOrder)
      return;
    for (const std::string& order : {"s NULLS FIRST", "s DESC NULLS LAST", "w NULLS LAST, s DESC NULLS FIRST"}) {
      SCOPED_TRACE(order);
      EXPECT_EQ(Ours("SELECT id, s, w FROM n ORDER BY " + order),
                Ours("SELECT id, s, w FROM n ORDER BY " + order + ", id"));
    }
  }
};

// Puts the ordered rows' memory budget back however the test ends.
class TBudget {
 public:
  explicit TBudget(size_t aBytes) : fOld(SqlOrderedRowsBudget()) { SqlOrderedRowsBudget() = aBytes; }
  ~TBudget() { SqlOrderedRowsBudget() = fOld; }
  TBudget(const TBudget&) = delete;
  TBudget& operator=(const TBudget&) = delete;

 private:
  size_t fOld;
};

TEST_F(SqlOrderedResultSqliteTest, OrderedAndCopiedRowsGiveSqlitesRows)
{
  CompareAll();
}

TEST_F(SqlOrderedResultSqliteTest, ManyOrderedRowsGiveSqlitesRows)
{
  // Enough rows for the sort by the first key's bytes, with NULLs, ties,
  // negative values and values past 32 bits.
  ASSERT_NO_FATAL_FAILURE(AddRows(61, 700));
  CompareAll();
}

TEST_F(SqlOrderedResultSqliteTest, DistinctOverOneIntegerColumnGivesItsValuesInKeyOrder)
{
  // The rows are written in the order of the index over the column: NULL
  // first, then ascending.
  for (const char* column : {"s", "g", "w", "y"}) {
    SCOPED_TRACE(column);
    const std::string where = std::string(" FROM n WHERE id > 3");
    Expect(std::string("SELECT DISTINCT ") + column + where,
           std::string("SELECT DISTINCT ") + column + where + " ORDER BY 1 NULLS FIRST", InOrder);
  }
}

TEST_F(SqlOrderedResultSqliteTest, IntegerSumsGiveSqlitesValuesAndOverflowIsRefused)
{
  for (const char* text : {"SELECT s, SUM(g), SUM(w), SUM(y), COUNT(*) FROM n GROUP BY s ORDER BY s NULLS FIRST",
                           "SELECT SUM(g), SUM(s), SUM(id) FROM n", "SELECT y, SUM(s) FROM n GROUP BY y ORDER BY y NULLS FIRST"}) {
    Expect(text, text, InOrder);
  }
  // Past the 64-bit range the sum is refused, as SQLite refuses it.
  for (const char* insert : {"INSERT INTO n (id, g) VALUES (100, 9000000000000000000)",
                             "INSERT INTO n (id, g) VALUES (101, 9000000000000000000)"})
    ASSERT_NO_FATAL_FAILURE(Both(insert));
  EXPECT_NE(Refusal(u"SELECT SUM(g) FROM n WHERE id >= 100"), u"opened");
  const std::string near = "SELECT SUM(g) FROM n WHERE id = 100 OR id < 9";
  Expect(near, near, InOrder);
}

TEST_F(SqlOrderedResultSqliteTest, RowsPastTheMemoryBudgetAreOrderedByTheSortIndex)
{
  // A few rows are kept, then written as they came with all the others.
  TBudget budget(400);
  CompareAll();
}

TEST_F(SqlOrderedResultSqliteTest, AnIndexThatGivesTheOrderWritesTheRowsAsTheyCome)
{
  ASSERT_EQ(Exec(u"CREATE INDEX nsid ON n (s, id)"), u"done");
  ASSERT_EQ(Exec(u"CREATE INDEX ngid ON n (g NULLS LAST, id DESC NULLS LAST)"), u"done");
  CompareAll(false);
  // Rows that come in order are kept for the first few only, then written
  // as they come; a row out of order is kept again with the rest.
  TBudget budget(2560);
  CompareAll(false);
}

// A block cache of 1 MB, which the records of w outgrow by half.
class SqlOrderedResultSmallCacheTest : public SqlOrderedResultSqliteTest {
 protected:
  SqlOrderedResultSmallCacheTest() { fMaxRamMB = 1; }
};

TEST_F(SqlOrderedResultSmallCacheTest, ATableReadInStorageOrderGivesTheRowsOfTheIndexWalk)
{
  // Keys with ties; deleted records' slots taken by later rows, so that
  // storage order is neither the order of id nor that of the keys.
  CreateTable(u"w", {{u"k", qvtInt32}, {u"id", qvtInt32}, {u"pad", qvtNullString, 600}});
  ASSERT_EQ(Exec(u"CREATE INDEX wk ON w (k)"), u"done");
  const auto add = [&](int aFrom, int aTo) {
    for (int i = aFrom; i < aTo; ++i)
      ASSERT_EQ(Exec(platform::Utf8ToUtf16("INSERT INTO w (k, id, pad) VALUES (" + std::to_string(i * 7919 % 300) +
                                           ", " + std::to_string(i) + ", 'p" + std::to_string(i) + "')")),
                u"done");
  };
  ASSERT_NO_FATAL_FAILURE(add(0, 1400));
  ASSERT_EQ(Exec(u"DELETE FROM w WHERE id BETWEEN 200 AND 499 OR id BETWEEN 800 AND 999"), u"done");
  ASSERT_NO_FATAL_FAILURE(add(1400, 1500));
  for (const char* text : {"SELECT id, k FROM w ORDER BY k", "SELECT k, pad, id FROM w WHERE id > 100 ORDER BY k"}) {
    SCOPED_TRACE(text);
    // The plan's lines without their times.
    const auto plan = [&] {
      std::vector<std::u16string> lines = PlanLogLines(platform::Utf8ToUtf16(text), 0);
      std::erase_if(lines, [](const std::u16string& aLine) { return aLine.find(u"lapsed") != std::u16string::npos; });
      return lines;
    };
    const Rows scanned = Ours(text);
    const std::vector<std::u16string> scannedPlan = plan();
    ASSERT_EQ(scanned.size(), size_t(std::string(text).find("100") == std::string::npos ? 1000 : 899));
    // Too few rows kept for the table: the index is walked.
    TBudget budget(2560);
    EXPECT_EQ(scanned, Ours(text));
    EXPECT_EQ(scannedPlan, plan());
    EXPECT_FALSE(scannedPlan.empty());
  }
}

}  // namespace
}  // namespace qvsqlOrderedResultSqlite_test
}  // namespace quill::test
