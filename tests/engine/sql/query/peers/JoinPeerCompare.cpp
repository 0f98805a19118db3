// Outer joins against PostgreSQL 15 on the same rows (NULL join keys, keys
// repeated on both sides, a key on one side only): FULL, LEFT and RIGHT
// joins with ON and USING, NATURAL FULL, a chain of three tables, extra
// factors on either side of the ON condition and in WHERE, each on the
// standard path (#I-) and on the planned one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/support/PgCluster.h"

namespace quill::test {
namespace JoinPeerCompare_test {
namespace {

class JoinPeerTest : public SqlQueryTest {};

TEST_F(JoinPeerTest, OuterJoinsAgreeWithPostgreSql)
{
  if (!TPgCluster::Available())
    GTEST_SKIP() << TPgCluster::MissingMessage();
  TPgCluster pg;

  const std::vector<std::string> setup = {
      "CREATE TABLE p (id INTEGER, v INTEGER)", "CREATE TABLE q (id INTEGER, w INTEGER)",
      "CREATE TABLE r (w INTEGER, z INTEGER)",  "INSERT INTO p VALUES (1, 10)",
      "INSERT INTO p VALUES (1, 11)",           "INSERT INTO p VALUES (2, 20)",
      "INSERT INTO p VALUES (NULL, 30)",        "INSERT INTO p VALUES (4, NULL)",
      "INSERT INTO q VALUES (1, 100)",          "INSERT INTO q VALUES (1, 101)",
      "INSERT INTO q VALUES (3, 300)",          "INSERT INTO q VALUES (NULL, 400)",
      "INSERT INTO q VALUES (5, NULL)",         "INSERT INTO r VALUES (100, 7)",
      "INSERT INTO r VALUES (300, 8)",          "INSERT INTO r VALUES (999, 9)",
      "INSERT INTO r VALUES (NULL, 6)",
  };
  std::string pgSetup;
  for (const std::string& statement : setup) {
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(statement)), u"done") << statement;
    pgSetup += statement + ";\n";
  }
  pg.Query(pgSetup);

  const char* queries[] = {
      "SELECT p.id, v, q.id, w FROM p FULL JOIN q ON p.id = q.id",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id",
      "SELECT p.id, v, q.id, w FROM p RIGHT JOIN q ON p.id = q.id",
      "SELECT id, v, w FROM p FULL JOIN q USING (id)",
      "SELECT * FROM p NATURAL FULL JOIN q",
      "SELECT p.id, v, q.w, z FROM p FULL JOIN q ON p.id = q.id FULL JOIN r ON q.w = r.w",
      "SELECT p.id, v, q.id, w FROM p FULL JOIN q ON p.id = q.id AND w > 100",
      "SELECT p.id, v, q.id, w FROM p FULL JOIN q ON p.id = q.id AND v > 10",
      "SELECT p.id, v, q.id, w FROM p LEFT JOIN q ON p.id = q.id AND v > 10",
      "SELECT p.id, v, q.id, w FROM p RIGHT JOIN q ON p.id = q.id WHERE w > 100",
      "SELECT p.id, v, q.id, w FROM p FULL JOIN q ON p.id = q.id WHERE v IS NULL OR w IS NULL",
  };
  int compared = 0;
  for (const char* sql : queries) {
    Rows peer;
    for (const TPgCluster::TRow& row : pg.Query(sql)) {
      std::vector<std::u16string> cells;
      for (const auto& cell : row)
        cells.push_back(platform::Utf8ToUtf16(cell.value_or("<null>")));
      peer.push_back(cells);
    }
    std::sort(peer.begin(), peer.end());
    for (const char* hint : {"#I- ", ""}) {
      Rows ours;
      try {
        ours = Select(platform::Utf8ToUtf16(std::string(hint) + sql));
      } catch (const EqvDatabaseError& e) {
        ADD_FAILURE() << hint << sql << ": " << platform::Utf16ToUtf8(e.Message());
        continue;
      }
      std::sort(ours.begin(), ours.end());
      EXPECT_EQ(ours, peer) << hint << sql;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 22);
}

}  // namespace
}  // namespace JoinPeerCompare_test
}  // namespace quill::test
