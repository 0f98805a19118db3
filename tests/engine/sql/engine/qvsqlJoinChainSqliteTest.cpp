// Joins of many small tables chained by equalities, on the real engine and
// on SQLite over the same rows: tables without any index or key, listed in
// FROM and WHERE in scrambled orders, each step of the chain meeting one or
// two rows (a repeated key, a NULL and a value no row has on the way).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlJoinChainSqlite_test {
namespace {

constexpr int kTables = 24;

class SqlJoinChainTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    for (int n = 1; n <= kTables; ++n) {
      const std::string t = std::to_string(n);
      Both("CREATE TABLE c" + t + " (a" + t + " INTEGER, b" + t + " INTEGER, x" + t + " VARCHAR(20))");
      for (int r = 1; r <= 10; ++r) {
        // a: 1..10, table 5 has 3 twice (its row 10); b: a permutation of
        // 1..10 with, in table 9, a NULL and a value no a holds.
        const int a = n == 5 && r == 10 ? 3 : r;
        std::string b = std::to_string((r * 3 + n) % 10 + 1);
        if (n == 9 && r == 4)
          b = "NULL";
        if (n == 9 && r == 7)
          b = "11";
        Both("INSERT INTO c" + t + " VALUES (" + std::to_string(a) + ", " + b + ", 'c" + t + " row " +
             std::to_string(r) + "')");
      }
    }
  }

  // The chain c1 -> ... -> c<aTables> through "b<n> = a<n+1>", FROM and
  // WHERE in two scrambled orders, with aMore appended to the WHERE.
  static std::string ChainText(const std::string& aColumns, int aTables, const std::string& aMore)
  {
    std::string text = "SELECT " + aColumns + " FROM ";
    for (int i = 0; i < aTables; ++i)
      text += (i ? ", c" : "c") + std::to_string((i * 7 + 3) % aTables + 1);
    for (int i = 0; i + 1 < aTables; ++i) {
      const int n = (i * 5 + 2) % (aTables - 1) + 1;
      text += (i ? " AND b" : " WHERE b") + std::to_string(n) + " = a" + std::to_string(n + 1);
    }
    return text + aMore;
  }
};

TEST_F(SqlJoinChainTest, ChainsOfManyTablesGiveSqlitesRows)
{
  const struct {
    std::string Columns;
    int Tables;
    std::string More;
  } cases[] = {
      {"x1, x22", 22, ""},
      {"x3, x" + std::to_string(kTables), kTables, ""},
      {"x1, b4, x23", 23, " AND a7 > 4"},
      {"COUNT(*)", kTables, ""},
  };
  for (const auto& c : cases) {
    const std::string text = ChainText(c.Columns, c.Tables, c.More);
    EXPECT_FALSE(Compare(text).empty()) << text;
  }
}

}  // namespace
}  // namespace qvsqlJoinChainSqlite_test
}  // namespace quill::test
