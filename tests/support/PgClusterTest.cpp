// The private PostgreSQL cluster of the tests: it starts on 127.0.0.1 at a
// port of its own, answers a query (three-valued ALL and ANY, which the
// sub-query tests compare against), refuses bad SQL with the server's
// message, and leaves no server and no folder behind.
#include <gtest/gtest.h>

#include "tests/support/PgCluster.h"

namespace quill::test {
namespace PgCluster_test {
namespace {

TEST(PgCluster, StartsAnswersAndStopsLeavingNothing)
{
  if (!TPgCluster::Available())
    GTEST_SKIP() << TPgCluster::MissingMessage();
  std::filesystem::path folder;
  pid_t server = 0;
  {
    TPgCluster pg;
    folder = pg.Folder();
    server = pg.ServerPid();
    ASSERT_GT(pg.Port(), 0);
    ASSERT_TRUE(ProcessExists(server));

    const auto rows = pg.Query(
        "SELECT 1 = ALL (SELECT unnest(ARRAY[1, NULL])), 2 = ANY (SELECT unnest(ARRAY[1, NULL])), "
        "1 = ANY (SELECT unnest(ARRAY[1, NULL])), 'x' || 'y', inet_server_addr()::text, current_setting('port')");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 6u);
    EXPECT_EQ(rows[0][0], std::nullopt);   // NULL row, no failing row: unknown
    EXPECT_EQ(rows[0][1], std::nullopt);   // no match, a NULL row: unknown
    EXPECT_EQ(rows[0][2], std::string("t"));
    EXPECT_EQ(rows[0][3], std::string("xy"));
    EXPECT_EQ(rows[0][4], std::string("127.0.0.1/32"));
    EXPECT_EQ(rows[0][5], std::to_string(pg.Port()));

    // Several statements: the rows of the last one.
    EXPECT_EQ(pg.Query("CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2); SELECT count(*) FROM t")[0][0],
              std::string("2"));
    try {
      pg.Query("SELEKT 1");
      ADD_FAILURE() << "bad SQL was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }

    pg.Stop();
    EXPECT_FALSE(ProcessExists(server));
    EXPECT_THROW(pg.Query("SELECT 1"), std::runtime_error);
  }
  EXPECT_FALSE(ProcessExists(server));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PgCluster, TwoClustersRunSideBySide)
{
  if (!TPgCluster::Available())
    GTEST_SKIP() << TPgCluster::MissingMessage();
  TPgCluster first;
  TPgCluster second;
  EXPECT_NE(first.Port(), second.Port());
  first.Query("CREATE TABLE only_here(a int)");
  EXPECT_EQ(first.Query("SELECT count(*) FROM pg_tables WHERE tablename = 'only_here'")[0][0], std::string("1"));
  EXPECT_EQ(second.Query("SELECT count(*) FROM pg_tables WHERE tablename = 'only_here'")[0][0], std::string("0"));
}

}  // namespace
}  // namespace PgCluster_test
}  // namespace quill::test
