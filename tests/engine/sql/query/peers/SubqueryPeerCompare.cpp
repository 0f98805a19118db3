// Quantified comparisons against PostgreSQL 15: every operator with ALL and
// ANY over groups of sub-query rows that are empty, hold NULL rows among
// others or only NULL, for NULL and non-NULL values, each as the condition
// and negated, so that the rows where the answer is NULL show as the rows
// neither form keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/support/PgCluster.h"

namespace quill::test {
namespace SubqueryPeerCompare_test {
namespace {

class SubqueryPeerTest : public SqlQueryTest {};

TEST_F(SubqueryPeerTest, AllAndAnyAgreeWithPostgreSqlOnNullValuesAndNullRows)
{
  if (!TPgCluster::Available())
    GTEST_SKIP() << TPgCluster::MissingMessage();
  TPgCluster pg;

  // Groups of r: 1 none, 2 (1, NULL, 5), 3 (NULL, 2), 4 (2, NULL), 5 (1, 2,
  // 3, 3), 6 (NULL). Each group meets the values NULL and 0 to 6 in v.
  std::vector<std::string> setup = {"CREATE TABLE v (id INTEGER, g INTEGER, x INTEGER)",
                                    "CREATE TABLE r (g INTEGER, y INTEGER)"};
  const std::vector<std::pair<int, std::string>> rows = {{2, "1"}, {2, "NULL"}, {2, "5"}, {3, "NULL"},
                                                         {3, "2"}, {4, "2"},    {4, "NULL"}, {5, "1"},
                                                         {5, "2"}, {5, "3"},    {5, "3"},  {6, "NULL"}};
  for (const auto& [group, value] : rows)
    setup.push_back("INSERT INTO r VALUES (" + std::to_string(group) + ", " + value + ")");
  int id = 0;
  for (int group = 1; group <= 6; ++group)
    for (int x = -1; x <= 6; ++x)
      setup.push_back("INSERT INTO v VALUES (" + std::to_string(++id) + ", " + std::to_string(group) + ", " +
                      (x < 0 ? std::string("NULL") : std::to_string(x)) + ")");
  std::string pgSetup;
  for (const std::string& statement : setup) {
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(statement)), u"done") << statement;
    pgSetup += statement + ";\n";
  }
  pg.Query(pgSetup);

  int compared = 0;
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
    for (const char* quantifier : {"ALL", "ANY"})
      for (bool negated : {false, true}) {
        const std::string predicate =
            std::string("x ") + op + " " + quantifier + " (SELECT y FROM r WHERE r.g = v.g)";
        const std::string sql =
            "SELECT id FROM v WHERE " + (negated ? "NOT (" + predicate + ")" : predicate) + " ORDER BY id";
        Rows peer;
        for (const TPgCluster::TRow& row : pg.Query(sql))
          peer.push_back({platform::Utf8ToUtf16(row.at(0).value_or("<null>"))});
        EXPECT_EQ(Select(platform::Utf8ToUtf16(sql)), peer) << sql;
        ++compared;
      }
  EXPECT_EQ(compared, 24);
}

}  // namespace
}  // namespace SubqueryPeerCompare_test
}  // namespace quill::test
