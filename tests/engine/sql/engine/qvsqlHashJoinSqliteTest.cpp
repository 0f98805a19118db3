// Two-table equi-joins (INNER, LEFT, RIGHT, FULL; filters on either side;
// NULL and repeated keys on both sides; German text keys; TOP n and TOP n, s)
// forced through the hash join, and run as the plain nested loop (#I-):
// both give SQLite's rows on the same data.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/query/qvsqlRowBuilder.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlHashJoinSqlite_test {
namespace {

class SqlHashJoinSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();

    // Texts under the German locale; the join compares them as stored, as
    // SQLite does.
    Both("CREATE TABLE l DEFAULT LOCALE 1031 (id INTEGER, k INTEGER, t VARCHAR(12), v INTEGER)",
         "CREATE TABLE l (id INTEGER, k INTEGER, t TEXT, v INTEGER)");
    Both("CREATE TABLE r DEFAULT LOCALE 1031 (id INTEGER, k INTEGER, t VARCHAR(12), w INTEGER)",
         "CREATE TABLE r (id INTEGER, k INTEGER, t TEXT, w INTEGER)");
    const char* words[] = {"apfel", "Apfel", "\xC3\xA4pfel", "birne", "Birne", "kiwi", "feige", "\xC3\xA4hre"};
    const auto text = [&](int aIndex, bool aNull) {
      return aNull ? std::string("NULL") : "'" + std::string(words[aIndex % 8]) + "'";
    };
    // Keys repeat on both sides; some are NULL and some find no partner.
    for (int i = 1; i <= 40; ++i)
      Both("INSERT INTO l (id, k, t, v) VALUES (" + std::to_string(i) + ", " +
           (i % 6 == 0 ? "NULL" : std::to_string(i % 7)) + ", " + text(i * 3, i % 9 == 0) + ", " +
           std::to_string(i % 5) + ")");
    for (int i = 1; i <= 60; ++i)
      Both("INSERT INTO r (id, k, t, w) VALUES (" + std::to_string(i) + ", " +
           (i % 7 == 0 ? "NULL" : std::to_string(i % 9)) + ", " + text(i * 5, i % 8 == 0) + ", " +
           std::to_string(i % 4) + ")");
  }
  struct TQuery {
    std::string Sql;      // both dialects but TOP
    std::string Top;      // the engine's TOP
    std::string Limit;    // SQLite's LIMIT
    bool Ordered = false; // a total ORDER BY
  };
  static std::vector<TQuery> Generate()
  {
    const char* keys[] = {"l.k = r.k", "l.t = r.t", "r.k = l.k AND l.t = r.t"};
    std::vector<TQuery> queries;
    for (const char* key : keys) {
      const std::string on(key);
      // Filters in ON restrict the joined rows (never the preserved side's);
      // a WHERE filters the joined result.
      const std::string froms[] = {
          "FROM l, r WHERE " + on,
          "FROM l, r WHERE " + on + " AND l.v > 1 AND r.w < 3",
          "FROM l INNER JOIN r ON " + on,
          "FROM l INNER JOIN r ON " + on + " AND r.w = 2",
          "FROM l INNER JOIN r ON " + on + " WHERE l.v >= 2",
          "FROM l LEFT JOIN r ON " + on,
          "FROM l LEFT JOIN r ON " + on + " AND r.w < 2",
          "FROM l LEFT JOIN r ON " + on + " WHERE r.w IS NULL",
          "FROM l RIGHT JOIN r ON " + on,
          "FROM l RIGHT JOIN r ON " + on + " AND l.v > 2",
          "FROM l FULL JOIN r ON " + on,
          "FROM l FULL JOIN r ON " + on + " WHERE l.v = 1 OR r.w = 1",
      };
      for (const std::string& from : froms) {
        const std::string select = "SELECT l.id, r.id, l.k, r.k, l.t, r.t ";
        queries.push_back({select + from, "", "", false});
        const std::string order = " ORDER BY l.id NULLS FIRST, r.id NULLS FIRST";
        queries.push_back({select + from + order, "TOP 5 ", " LIMIT 5", true});
        queries.push_back({select + from + order, "TOP 4, 3 ", " LIMIT 4 OFFSET 2", true});
      }
    }
    return queries;
  }

  // Every query on the engine with aPrefix, against SQLite; returns how many
  // of them the hash join produced.
  int64_t CompareAll(const std::string& aPrefix)
  {
    int64_t hashed = 0;
    for (const TQuery& query : Generate()) {
      std::string mine = query.Sql;
      mine.insert(std::string("SELECT ").size(), query.Top);
      const int64_t before = SqlHashJoinTestHooks().CompletedRuns;
      Expect(aPrefix + mine, query.Sql + query.Limit, query.Ordered ? InOrder : AsSets);
      if (SqlHashJoinTestHooks().CompletedRuns > before)
        ++hashed;
    }
    return hashed;
  }
};

TEST_F(SqlHashJoinSqliteTest, EquiJoinsGiveSqlitesRowsThroughTheHashJoinAndTheNestedLoop)
{
  const size_t queries = Generate().size();
  {
    TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
    EXPECT_EQ(CompareAll(""), int64_t(queries));
    // With an index on a join column the hash join still gives the rows.
    Both("CREATE INDEX ByK ON r (k)");
    EXPECT_EQ(CompareAll(""), int64_t(queries));
  }
  // Whatever the engine chooses by itself.
  CompareAll("");
  // The plain nested loop: no join strategy, no key access.
  EXPECT_EQ(CompareAll("#I- "), 0);
}

// A factor on one table that reads the other table's row (here an IN list
// naming the partner's column) is no restriction of its table alone: the
// hash and the merge join would evaluate it while only one side is
// positioned. Every strategy gives SQLite's rows.
TEST_F(SqlHashJoinSqliteTest, AFactorReadingThePartnersRowIsNoRestrictionOfOneTable)
{
  const char* queries[] = {
      "SELECT l.id, r.id FROM l INNER JOIN r ON r.k = l.k WHERE r.k IN (l.k)",
      "SELECT l.id, r.id FROM l, r WHERE r.k = l.k AND r.k IN (l.k)",
      "SELECT l.id, r.id FROM l, r WHERE r.k = l.k AND r.w IN (l.v, 3)",
      "SELECT l.id, r.id FROM l, r WHERE l.k = r.k AND l.v IN (r.w + 1)",
      "SELECT l.id, r.id FROM l INNER JOIN r ON l.t = r.t AND l.v IN (r.w, r.id)",
      "SELECT l.id, r.id FROM l LEFT JOIN r ON r.k = l.k AND r.w IN (l.v)",
  };
  for (const TqvSqlJoinStrategy strategy :
       {TqvSqlJoinStrategy::Hash, TqvSqlJoinStrategy::Merge, TqvSqlJoinStrategy::Automatic}) {
    TqvSqlJoinStrategyScope scope(strategy);
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " / strategy " + std::to_string(int(strategy)));
      ASSERT_FALSE(Compare(query).empty());
    }
  }
}

// Without an ORDER BY the hash join's rows count toward TOP as they come:
// TOP n keeps n rows of the join, TOP n, s skips s - 1 rows first; every
// row kept is one of SQLite's.
TEST_F(SqlHashJoinSqliteTest, TopWithoutAnOrderKeepsThatManyRowsOfTheHashJoin)
{
  TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
  const char* froms[] = {"FROM l, r WHERE l.k = r.k", "FROM l INNER JOIN r ON l.k = r.k AND r.w = 2",
                         "FROM l LEFT JOIN r ON l.k = r.k"};
  struct TTop {
    const char* Text;
    int64_t Count;
    int64_t Start;
  };
  const TTop tops[] = {{"TOP 5 ", 5, 1}, {"TOP 4, 3 ", 4, 3}, {"TOP 0 ", 0, 1}, {"TOP 3, 1000 ", 3, 1000}};
  for (const char* from : froms) {
    const std::string select = std::string("SELECT l.id, r.id, l.k, r.k ") + from;
    const Rows all = SortedRows(fLite.Select(select));
    ASSERT_GT(all.size(), 8u);
    for (const TTop& top : tops) {
      std::string mine = select;
      mine.insert(std::string("SELECT ").size(), top.Text);
      SCOPED_TRACE(mine);
      const int64_t before = SqlHashJoinTestHooks().CompletedRuns;
      const Rows rows = SortedRows(Ours(mine));
      // TOP 0 builds no row at all.
      if (top.Count > 0)
        EXPECT_GT(SqlHashJoinTestHooks().CompletedRuns, before);
      const int64_t available = std::max<int64_t>(0, int64_t(all.size()) - (top.Start - 1));
      EXPECT_EQ(int64_t(rows.size()), std::min(top.Count, available));
      EXPECT_TRUE(std::includes(all.begin(), all.end(), rows.begin(), rows.end()));
    }
  }
}

// IN reads a sub-query's rows through a sorted copy; a joined table in its
// FROM list, also an outer join that is not flattened, gives SQLite's rows.
TEST_F(SqlHashJoinSqliteTest, InOverASubQueryWithAJoinedTableGivesSqlitesRows)
{
  const char* queries[] = {
      "SELECT id FROM l WHERE k IN (SELECT r.k FROM r INNER JOIN l AS m ON m.id = r.id WHERE r.w = 1)",
      "SELECT id FROM l WHERE k IN (SELECT m.k FROM r LEFT JOIN l AS m ON m.k = r.k AND r.w = 2)",
      "SELECT id FROM l WHERE v NOT IN (SELECT r.w FROM r RIGHT JOIN l AS m ON m.id = r.id WHERE r.w IS NOT NULL)",
      "SELECT id FROM l WHERE k IN (SELECT r.k FROM r FULL JOIN l AS m ON m.k = r.k WHERE m.v = 3)",
  };
  for (const TqvSqlJoinStrategy strategy : {TqvSqlJoinStrategy::Hash, TqvSqlJoinStrategy::Automatic}) {
    TqvSqlJoinStrategyScope scope(strategy);
    for (const char* query : queries) {
      SCOPED_TRACE(std::string(query) + " / strategy " + std::to_string(int(strategy)));
      ASSERT_FALSE(Compare(query).empty());
    }
  }
}

}  // namespace
}  // namespace qvsqlHashJoinSqlite_test
}  // namespace quill::test
