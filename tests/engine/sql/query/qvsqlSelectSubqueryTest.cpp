// Sub-queries run as SQL text on the real engine and on SQLite in process
// over the same generated rows (NULLs and repeated values on both sides):
// scalar, EXISTS, IN and NOT IN, correlated and not; the refusals of scalar
// and IN sub-queries; how often a sub-query's result is built.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/Streams.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace {

struct TLiteClose {
  void operator()(sqlite3* aDb) const { sqlite3_close(aDb); }
};

// Tables t (id, a, b) and s (id, x, y) on both engines: t.a and s.x are
// small integers with repeats and NULLs, t.b and s.y short words with NULLs.
class SubqueryTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    fLite.reset(db);
    Both("CREATE TABLE t (id INTEGER, a INTEGER, b VARCHAR(10))");
    Both("CREATE TABLE s (id INTEGER, x INTEGER, y VARCHAR(10))");
    const char* words[] = {"kiwi", "apfel", "birne", "feige", "kiwi", "dattel"};
    for (int i = 1; i <= 40; ++i) {
      const std::string a = i % 7 == 0 ? "NULL" : std::to_string(i % 6);
      const std::string b = i % 5 == 0 ? "NULL" : "'" + std::string(words[i % 6]) + "'";
      Both("INSERT INTO t VALUES (" + std::to_string(i) + ", " + a + ", " + b + ")");
    }
    for (int i = 1; i <= 25; ++i) {
      const std::string x = i % 8 == 0 ? "NULL" : std::to_string((i * 3) % 7);
      const std::string y = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 5) % 6]) + "'";
      Both("INSERT INTO s VALUES (" + std::to_string(i) + ", " + x + ", " + y + ")");
    }
  }
  void TearDown() override
  {
    fLite.reset();
    SqlQueryTest::TearDown();
  }

  void Both(const std::string& aSql)
  {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(fLite.get(), aSql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  Rows Lite(const std::string& aSql)
  {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(fLite.get(), aSql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(fLite.get()) << ": " << aSql;
    if (!statement)
      return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::u16string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? platform::Utf8ToUtf16(reinterpret_cast<const char*>(text)) : u"<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  // Runs aSql on both engines and expects the same rows in the same order.
  void ExpectSameRows(const std::string& aSql)
  {
    Rows ours;
    try {
      ours = Select(platform::Utf8ToUtf16(aSql));
    } catch (const std::exception& e) {
      ADD_FAILURE() << aSql << ": " << e.what();
      return;
    }
    EXPECT_EQ(ours, Lite(aSql)) << aSql;
  }

  std::unique_ptr<sqlite3, TLiteClose> fLite;
};

TEST_F(SubqueryTest, InAndNotInFollowTheNullRulesOfSqlite)
{
  const char* conditions[] = {
      "a IN (SELECT x FROM s)",
      "a NOT IN (SELECT x FROM s)",
      "NOT (a IN (SELECT x FROM s))",
      "a NOT IN (SELECT x FROM s WHERE x IS NOT NULL)",
      "a IN (SELECT x FROM s WHERE x IS NOT NULL)",
      "a IN (SELECT x FROM s WHERE id > 100)",
      "a NOT IN (SELECT x FROM s WHERE id > 100)",
      "a IN (SELECT DISTINCT x FROM s WHERE id < 12)",
      "a + 1 NOT IN (SELECT x FROM s WHERE x IS NOT NULL)",
      "b IN (SELECT y FROM s)",
      "b NOT IN (SELECT y FROM s WHERE y IS NOT NULL)",
      "a IN (SELECT x FROM s WHERE s.y = t.b)",
      "a NOT IN (SELECT x FROM s WHERE s.y = t.b)",
      "NOT (a IN (SELECT x FROM s WHERE s.id > t.id))",
      "a IN (SELECT x FROM s WHERE s.id = t.id) OR b = 'kiwi'",
  };
  for (const char* condition : conditions)
    ExpectSameRows(std::string("SELECT id, a, b FROM t WHERE ") + condition + " ORDER BY id");
}

TEST_F(SubqueryTest, ExistsAndScalarSubqueriesAgreeWithSqlite)
{
  const char* queries[] = {
      "SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE s.x = t.a) ORDER BY id",
      "SELECT id FROM t WHERE NOT EXISTS (SELECT * FROM s WHERE s.x = t.a) ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE x > 5) ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE x > 50) ORDER BY id",
      "SELECT id FROM t WHERE NOT EXISTS (SELECT x FROM s WHERE s.y = t.b AND s.x IS NULL) ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT DISTINCT x FROM s WHERE s.id < t.id ORDER BY x) ORDER BY id",
      // One row, no row (NULL), correlated and not.
      "SELECT id, (SELECT y FROM s WHERE s.id = t.id) FROM t ORDER BY id",
      "SELECT id, (SELECT x FROM s WHERE s.id = 99) FROM t WHERE id < 4 ORDER BY id",
      "SELECT id FROM t WHERE a = (SELECT x FROM s WHERE id = 3) ORDER BY id",
      "SELECT id FROM t WHERE a = (SELECT x FROM s WHERE id = 8) ORDER BY id",
      "SELECT id FROM t WHERE a < (SELECT x FROM s WHERE s.id = t.id) ORDER BY id",
  };
  for (const char* query : queries)
    ExpectSameRows(query);
}

TEST_F(SubqueryTest, ScalarAndInSubqueriesRefuseWhatTheyCannotAnswer)
{
  struct TCase {
    const char16_t* Query;
    const char16_t* Message;
  };
  const TCase cases[] = {
      // Two rows: both first values (the second one NULL here).
      {u"SELECT id FROM t WHERE a = (SELECT x FROM s WHERE id > 6 AND id < 9)",
       u"Scalar sub-query expected:\"SELECT x FROM s WHERE id > 6 AND id < 9\". First two row values in sub-query "
       u"result were: (0),(<null>)"},
      {u"SELECT id FROM t WHERE a = (SELECT x, y FROM s WHERE id = 1)",
       u"Single-value query expected:\"SELECT x, y FROM s WHERE id = 1\""},
      {u"SELECT id FROM t WHERE a IN (SELECT x, y FROM s)", u"Error in IN clause: Single-column query expected"},
  };
  for (const TCase& c : cases) {
    const std::u16string message = Refusal(c.Query);
    EXPECT_NE(message.find(c.Message), std::u16string::npos)
        << platform::Utf16ToUtf8(c.Query) << "\n  gave: " << platform::Utf16ToUtf8(message);
  }
}

// Every SELECT below a statement that is a sub-query of an expression.
void CollectSubqueries(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode); select && select->IsInSubQuery())
    static_cast<std::vector<TqvSqlSELECT*>*>(aUserData)->push_back(select);
}

// A correlated sub-query is built again for every outer row it is asked
// about; an uncorrelated one once per run of the statement.
TEST_F(SubqueryTest, CorrelatedSubqueriesAreBuiltPerRowAndOthersOncePerRun)
{
  struct TCase {
    const char16_t* Query;
    int64_t BuildsPerRun;
  };
  const TCase cases[] = {
      {u"SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE s.y = t.b)", 40},
      {u"SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE s.x = t.a AND s.id > 3)", 40},
      // Rewritten into t.a IN (SELECT DISTINCT s.x FROM s), which is not
      // correlated.
      {u"SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE s.x = t.a)", 1},
      {u"SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE y = 'kiwi')", 1},
      {u"SELECT id FROM t WHERE a > ALL (SELECT x FROM s WHERE id < 5)", 1},
      {u"SELECT id, (SELECT y FROM s WHERE s.id = 3) FROM t", 1},
  };
  for (const TCase& c : cases) {
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, c.Query, &errors), 0) << platform::Utf16ToUtf8(c.Query);
    std::vector<TqvSqlSELECT*> subqueries;
    statement->GetBatch()->ForEachNode(&CollectSubqueries, &subqueries, nullptr, true);
    ASSERT_EQ(subqueries.size(), 1u) << platform::Utf16ToUtf8(c.Query);
    for (int64_t run = 1; run <= 2; ++run) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << platform::Utf16ToUtf8(c.Query);
      if (cursor)
        cursor->Free();
      EXPECT_EQ(subqueries[0]->GetResultBuildCount(), c.BuildsPerRun * run) << platform::Utf16ToUtf8(c.Query);
    }
    statement->Free();
  }
}

}  // namespace
}  // namespace quill::test
