// Sub-queries run as SQL text on the real engine and on SQLite in process
// over the same generated rows (NULLs and repeated values on both sides):
// scalar, EXISTS, IN and NOT IN, correlated and not; the refusals of scalar
// and IN sub-queries; how often a sub-query's result is built.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlSelectSubquery_test {
namespace {

// Tables t (id, a, b) and s (id, x, y) on both engines: t.a and s.x are
// small integers with repeats and NULLs, t.b and s.y short words with NULLs.
class SubqueryTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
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
  void Both(const std::string& aSql)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  Rows Lite(const std::string& aSql) { return fLite.Select(aSql); }

  // Runs aSql on both engines (aLiteSql on SQLite when given) and expects
  // the same rows in the same order.
  void ExpectSameRows(const std::string& aSql, const std::string& aLiteSql = {})
  {
    Rows ours;
    try {
      ours = Select(platform::Utf8ToUtf16(aSql));
    } catch (const std::exception& e) {
      ADD_FAILURE() << aSql << ": " << e.what();
      return;
    }
    EXPECT_EQ(ours, Lite(aLiteSql.empty() ? aSql : aLiteSql)) << aSql;
  }

  TSqlitePeer fLite;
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
  // With indices on the compared columns an uncorrelated IN drives a key
  // range over the sub-query's rows (NULL rows among them).
  Both("CREATE INDEX ta ON t (a)");
  Both("CREATE INDEX tb ON t (b)");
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
      // DISTINCT and ORDER BY of scalar sub-queries, correlated and not.
      "SELECT id, (SELECT DISTINCT x FROM s WHERE id = 2 OR id = 9) FROM t ORDER BY id",
      "SELECT id, (SELECT DISTINCT s.x FROM s WHERE s.x = t.a AND s.id > 4) FROM t ORDER BY id",
      "SELECT id, (SELECT y FROM s WHERE s.id = t.id ORDER BY y) FROM t ORDER BY id",
      // A view read by a correlated sub-query.
      "SELECT id FROM t WHERE EXISTS (SELECT * FROM sv WHERE sv.x = t.a AND sv.id > t.id) ORDER BY id",
      "SELECT id, (SELECT y FROM sv WHERE sv.id = t.id) FROM t ORDER BY id",
  };
  Both("CREATE VIEW sv AS SELECT id, x, y FROM s WHERE id > 2");
  for (const char* query : queries)
    ExpectSameRows(query);
}

// MATCH: TRUE for a NULL value, else whether the sub-query has a row (with
// UNIQUE exactly one row) with the value; SQLite answers the same question
// written out.
TEST_F(SubqueryTest, MatchFindsTheValueAmongTheSubqueryRows)
{
  ExpectSameRows("SELECT id FROM t WHERE a MATCH (SELECT x FROM s WHERE id < 20) ORDER BY id",
                 "SELECT id FROM t WHERE a IS NULL OR EXISTS (SELECT 1 FROM s WHERE id < 20 AND x = t.a) "
                 "ORDER BY id");
  // Below id 11, s.x holds 2 twice and 0, 1, 3, 4 and 5 once.
  ExpectSameRows("SELECT id FROM t WHERE a MATCH UNIQUE (SELECT x FROM s WHERE id < 11) ORDER BY id",
                 "SELECT id FROM t WHERE a IS NULL OR (SELECT COUNT(*) FROM s WHERE id < 11 AND x = t.a) = 1 "
                 "ORDER BY id");
}

// TOP keeps the first rows of an IN sub-query (in the order the rows were
// read when there is no ORDER BY).
TEST_F(SubqueryTest, InKeepsOnlyTheTopRowsOfItsSubquery)
{
  ExpectSameRows("SELECT id FROM t WHERE a IN (SELECT TOP 2 x FROM s) ORDER BY id",
                 "SELECT id FROM t WHERE a IN (SELECT x FROM s LIMIT 2) ORDER BY id");
  ExpectSameRows("SELECT id FROM t WHERE a NOT IN (SELECT TOP 3, 2 x FROM s) ORDER BY id",
                 "SELECT id FROM t WHERE a NOT IN (SELECT x FROM s LIMIT 3 OFFSET 1) ORDER BY id");
  // Sub-queries that differ only in their TOP are different sets: neither
  // stands in for the other when a condition holds both.
  const std::pair<const char*, const char*> pairs[] = {
      {"a IN (SELECT TOP 1 x FROM s) OR a IN (SELECT TOP 4 x FROM s)",
       "a IN (SELECT x FROM s LIMIT 1) OR a IN (SELECT x FROM s LIMIT 4)"},
      {"a IN (SELECT TOP 4 x FROM s) AND a IN (SELECT TOP 1 x FROM s)",
       "a IN (SELECT x FROM s LIMIT 4) AND a IN (SELECT x FROM s LIMIT 1)"},
      {"a IN (SELECT TOP 2 x FROM s) OR a IN (SELECT TOP 2, 4 x FROM s)",
       "a IN (SELECT x FROM s LIMIT 2) OR a IN (SELECT x FROM s LIMIT 2 OFFSET 3)"},
      {"(b = 'kiwi' OR a = 2) AND a IN (SELECT TOP 1 x FROM s) OR a IN (SELECT TOP 4 x FROM s) AND b = 'feige'",
       "(b = 'kiwi' OR a = 2) AND a IN (SELECT x FROM s LIMIT 1) OR a IN (SELECT x FROM s LIMIT 4) AND b = 'feige'"},
  };
  for (const auto& [ours, lite] : pairs)
    ExpectSameRows(std::string("SELECT id FROM t WHERE ") + ours + " ORDER BY id",
                   std::string("SELECT id FROM t WHERE ") + lite + " ORDER BY id");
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
      // DISTINCT leaves two different values: the first two of them.
      {u"SELECT id FROM t WHERE a = (SELECT DISTINCT x FROM s WHERE id IN (2, 9, 3))",
       u"First two row values in sub-query result were: (6),(2)"},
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

// The questions the condition analysis asks of a sub-query, on a prepared
// and run statement: correlation, the outer table its WHERE reads, the
// columns it takes from a table, and names it hides.
TEST_F(SubqueryTest, ASubqueryAnswersTheAnalysisQuestions)
{
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"SELECT id FROM t WHERE EXISTS (SELECT s.y FROM s WHERE s.x = t.a AND s.id > 3)",
                               &errors),
            0);
  std::vector<TqvSqlSELECT*> subqueries;
  statement->GetBatch()->ForEachNode(&CollectSubqueries, &subqueries, nullptr, true);
  ASSERT_EQ(subqueries.size(), 1u);
  TqvSqlSELECT& sub = *subqueries[0];
  auto& outer = dynamic_cast<TqvSqlSELECT&>(*sub.GetParent()->GetParent()->GetParent()->GetParent()->GetParent());
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  ASSERT_EQ(statement->Exec(cursor, 0, &result), 0);
  if (cursor)
    cursor->Free();

  TqvSqlContext context(nullptr, SqlNow());
  EXPECT_TRUE(sub.IsCorrelated(context));
  EXPECT_FALSE(outer.IsCorrelated(context));
  EXPECT_FALSE(sub.UsesVariables(context));
  ASSERT_GT(outer.GetInternalTables().GetCount(), 0);
  ASSERT_GT(sub.GetInternalTables().GetCount(), 0);
  EXPECT_TRUE(sub.DependsOnTable(context, outer.GetInternalTables().GetItem(0)->GetTable()));
  EXPECT_FALSE(sub.DependsOnTable(context, sub.GetInternalTables().GetItem(0)->GetTable()));

  std::vector<std::u16string> columns;
  EXPECT_TRUE(sub.CollectTableColumns(u"s", columns));
  EXPECT_EQ(columns, (std::vector<std::u16string>{u"y", u"x", u"id"}));
  EXPECT_FALSE(outer.CollectTableColumns(u"t", columns)) << "id is unqualified";

  EXPECT_TRUE(sub.ReferencesTable(u"s"));
  EXPECT_TRUE(sub.ReferencesColumn(u"t", u"a"));
  EXPECT_FALSE(sub.ReferencesColumn(u"t", u"b"));
  statement->Free();
}

// A scalar sub-query tells the code page and locale of its one column: the
// column's locale, else none and the code page 2048.
TEST_F(SubqueryTest, AScalarSubqueryTellsTheLocaleOfItsColumn)
{
  ASSERT_EQ(Exec(u"CREATE TABLE w (x VARCHAR(20), y VARCHAR(20) LOCALE 1053)"), u"done");
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(0, u"SELECT id FROM t WHERE b = (SELECT y FROM w) OR b = (SELECT x FROM w)", &errors),
            0);
  std::vector<TqvSqlSELECT*> subqueries;
  statement->GetBatch()->ForEachNode(&CollectSubqueries, &subqueries, nullptr, true);
  ASSERT_EQ(subqueries.size(), 2u);
  TqvSqlContext context(nullptr, SqlNow());
  const TqvLocaleDescriptor* swedish = subqueries[0]->GetScalarLocale(context);
  ASSERT_NE(swedish, nullptr);
  EXPECT_EQ(swedish->GetLocale(), 1053u);
  EXPECT_NE(subqueries[0]->GetScalarCodePage(context), 2048);
  EXPECT_EQ(subqueries[1]->GetScalarLocale(context), nullptr);
  EXPECT_EQ(subqueries[1]->GetScalarCodePage(context), 2048);
  statement->Free();
}

// A sub-query correlated with a FROM table reads that table: the planner
// takes no key value from it for that table and checks the predicate only
// once the table's row is current. With indices on the outer tables the
// planner has keys to choose; #I- runs the same queries without them.
TEST_F(SubqueryTest, CorrelatedSubqueriesCountAsReadingTheOuterTable)
{
  Both("CREATE INDEX ta ON t (a)");
  Both("CREATE INDEX tid ON t (id)");
  Both("CREATE INDEX sx ON s (x)");
  Both("CREATE INDEX sid ON s (id)");
  struct TCase {
    const char* Query;
    const char* Lite;  // SQLite's form where it differs (no ANY and ALL)
  };
  const TCase cases[] = {
      // Two FROM tables; the predicate on s reads t.
      {"SELECT t.id, s.id FROM t, s WHERE s.id < 6 AND s.x IN (SELECT u.x FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id",
       nullptr},
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND s.x IN (SELECT u.x FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id",
       nullptr},
      {"SELECT t.id, s.id FROM t, s WHERE s.id < 6 AND s.x = ANY (SELECT u.x FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id",
       "SELECT t.id, s.id FROM t, s WHERE s.id < 6 AND s.x IN (SELECT u.x FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id"},
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND s.x >= ALL (SELECT u.x FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id",
       "SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND NOT EXISTS (SELECT * FROM s u WHERE u.id = t.id "
       "AND (s.x >= u.x) IS NOT 1) ORDER BY t.id, s.id"},
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND EXISTS (SELECT * FROM s u WHERE u.id = t.id AND u.x = s.x) "
       "ORDER BY t.id, s.id",
       nullptr},
      // The outer table read two levels down only.
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND s.x IN (SELECT u.x FROM s u WHERE EXISTS "
       "(SELECT * FROM s v WHERE v.id = t.id AND v.id = u.id)) ORDER BY t.id, s.id",
       nullptr},
      // A key value holding a correlated sub-query that reads the keyed
      // table itself.
      {"SELECT id FROM t WHERE a = (SELECT MAX(x) FROM s WHERE s.id = t.id) ORDER BY id", nullptr},
      {"SELECT t.id, s.id FROM t, s WHERE s.id < 6 AND t.a = (SELECT MAX(u.x) FROM s u WHERE u.id = t.id + s.id) "
       "ORDER BY t.id, s.id",
       nullptr},
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND s.x = (SELECT MAX(u.x) FROM s u WHERE u.id = t.id) "
       "ORDER BY t.id, s.id",
       nullptr},
      {"SELECT t.id, s.id FROM s, t WHERE s.id < 6 AND t.id = (SELECT MIN(u.id) FROM s u WHERE u.x = t.a AND "
       "u.id > s.id) ORDER BY t.id, s.id",
       nullptr},
  };
  for (const char* prefix : {"", "#I- "})
    for (const TCase& c : cases)
      ExpectSameRows(std::string(prefix) + c.Query, c.Lite ? c.Lite : c.Query);
}

// A sub-query that reads both tables of a two-table outer FROM, inside an
// OR or only two levels down, is evaluated with both outer rows in place.
TEST_F(SubqueryTest, ASubqueryReadingBothOuterTablesGivesSqlitesRows)
{
  Both("CREATE TABLE p (x INTEGER, y INTEGER)");
  for (const char* row : {"(1, 10)", "(2, 20)", "(3, 20)"})
    Both(std::string("INSERT INTO p VALUES ") + row);
  const char* queries[] = {
      "SELECT a.x, b.x FROM p a, p b WHERE EXISTS (SELECT 1 FROM p c WHERE c.x = 0 OR a.y = b.y) "
      "ORDER BY a.x, b.x",
      "SELECT a.x, b.x FROM p a, p b WHERE EXISTS (SELECT 1 FROM p c WHERE EXISTS "
      "(SELECT 1 FROM p d WHERE d.x < a.x)) ORDER BY a.x, b.x",
      "SELECT a.x, b.x FROM p a, p b WHERE EXISTS (SELECT 1 FROM p c WHERE EXISTS "
      "(SELECT 1 FROM p d WHERE d.x < b.x)) ORDER BY a.x, b.x",
      "SELECT a.x, b.x FROM p a, p b WHERE EXISTS (SELECT 1 FROM p c WHERE EXISTS "
      "(SELECT 1 FROM p d WHERE d.x < a.x AND d.y < b.y)) ORDER BY a.x, b.x",
      "SELECT a.x, b.x FROM p a, p b WHERE a.x < 3 AND (b.x = 1 OR EXISTS "
      "(SELECT 1 FROM p c WHERE c.y = a.y + b.y - 20)) ORDER BY a.x, b.x",
      "SELECT a.x, b.x FROM p a, p b WHERE a.x IN (SELECT c.x FROM p c WHERE c.y = b.y OR c.x = a.x - 1) "
      "ORDER BY a.x, b.x",
      "SELECT a.x, b.x, (SELECT COUNT(*) FROM p c WHERE c.x < a.x OR c.y < b.y) FROM p a, p b ORDER BY a.x, b.x",
      "SELECT t.id, s.id FROM t, s WHERE t.id < 8 AND s.id < 8 AND EXISTS "
      "(SELECT 1 FROM p WHERE p.x = t.a OR p.x = s.x) ORDER BY t.id, s.id",
  };
  for (const char* prefix : {"", "#I- "})
    for (const char* query : queries)
      ExpectSameRows(std::string(prefix) + query, query);
}

// A correlated sub-query reads its derived copy of s through a key index on
// the correlated column. The same prepared statement run again after s
// changed gives SQLite's rows for the new data: the copy is refilled and
// read through a current index. NULL keys match nothing; repeated keys
// every row.
TEST_F(SubqueryTest, CorrelatedSubqueriesSeeTheChangedRowsWhenRunAgain)
{
  const char* queries[] = {
      "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT SUM(s.id) FROM s WHERE s.x = t.a AND s.id > 3) FROM t ORDER BY id",
      "SELECT id, (SELECT y FROM s WHERE s.id = t.id) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) FROM s WHERE s.y = t.b) FROM t ORDER BY id",
      "SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE s.y = t.b) ORDER BY id",
      "SELECT id FROM t WHERE id IN (SELECT s.id + 1 FROM s WHERE s.x = t.a) ORDER BY id",
      // A derived UNION is refilled into a new cursor, without the index.
      "SELECT id, (SELECT COUNT(*) FROM (SELECT x FROM s UNION ALL SELECT x FROM s WHERE id < 10) AS d "
      "WHERE d.x = t.a) FROM t ORDER BY id",
      // A view is read again for the run, then its copy per outer row.
      "SELECT id, (SELECT COUNT(*) FROM sv WHERE sv.x = t.a) FROM t ORDER BY id",
      "SELECT id FROM t WHERE a IN (SELECT x FROM sv WHERE sv.y = t.b) ORDER BY id",
  };
  Both("CREATE VIEW sv AS SELECT id, x, y FROM s");
  int next = 100;
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    std::unique_ptr<TqvQuery, platform::TFreeObject> prepared(platform::Create<TqvQuery>(nullptr));
    prepared->SetName(u"Prepared");
    prepared->SetDatabase(fDatabaseComponent.get());
    prepared->SetSQL(platform::Utf8ToUtf16(query));
    prepared->Prepare();
    for (int run = 0; run < 2; ++run) {
      if (run == 1) {
        // A new key, a repeated one, a NULL one; a key changed; a row gone.
        Both("INSERT INTO s VALUES (" + std::to_string(next++) + ", 3, 'kiwi')");
        Both("INSERT INTO s VALUES (" + std::to_string(next++) + ", 9, 'feige')");
        Both("INSERT INTO s VALUES (" + std::to_string(next++) + ", NULL, NULL)");
        Both("UPDATE s SET x = 5, y = 'apfel' WHERE id = " + std::to_string(next % 25 + 1));
        Both("DELETE FROM s WHERE id = " + std::to_string(next % 23 + 1));
      }
      prepared->Open();
      Rows rows;
      for (prepared->First(); !prepared->Eof(); prepared->Next()) {
        std::vector<std::u16string> row;
        for (int32_t f = 0; f < prepared->Fields().Count(); ++f) {
          platform::TField* field = prepared->Fields()[f];
          if (field->Visible())
            row.push_back(field->IsNull() ? std::u16string(u"<null>") : field->GetAsString());
        }
        rows.push_back(row);
      }
      prepared->Close();
      EXPECT_EQ(rows, Lite(query)) << "run " << run;
    }
  }
}

// A correlated sub-query of one aggregate column, scalar or under IN, is
// read as its one value: COUNT, SUM, MIN, MAX and AVG over integers and
// texts, expressions of aggregates, no rows (NULL, 0), NULL outer values,
// outer values repeated and changing, a text value compared (which asks the
// column's locale between the values), and the nested aggregate whose IN
// reads both outer tables; with and without the planner's key index, and a
// prepared statement run again after s changed.
TEST_F(SubqueryTest, AggregateSubqueriesReadAsOneValueGiveSqlitesRows)
{
  const char* queries[] = {
      "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT SUM(s.id) FROM s WHERE s.x = t.a AND s.id > 3) FROM t ORDER BY id",
      "SELECT id, (SELECT MIN(s.y) FROM s WHERE s.x = t.a), (SELECT MAX(s.id) FROM s WHERE s.y = t.b) FROM t "
      "ORDER BY id",
      "SELECT id, (SELECT COUNT(s.x) * 10 + MAX(s.id) FROM s WHERE s.id < t.id) FROM t ORDER BY id",
      "SELECT id, (SELECT CAST(AVG(s.id) AS INTEGER) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id FROM t WHERE (SELECT MAX(s.y) FROM s WHERE s.x = t.a) = 'kiwi' ORDER BY id",
      "SELECT id FROM t WHERE (SELECT COUNT(*) FROM s WHERE s.x = t.a) > 3 ORDER BY id",
      "SELECT id FROM t WHERE a IN (SELECT MAX(s.x) FROM s WHERE s.y = t.b) ORDER BY id",
      "SELECT id FROM t WHERE a NOT IN (SELECT MIN(s.x) FROM s WHERE s.y = t.b) ORDER BY id",
      "SELECT id FROM t WHERE b IN (SELECT MAX(s.y) FROM s WHERE s.x = t.a) ORDER BY id",
      "SELECT t.id, s.id FROM t, s WHERE t.id < 9 AND s.id < 9 AND (SELECT MAX(u.y) FROM s u WHERE 0 IN "
      "(SELECT MAX(v.x) FROM s v WHERE v.id = 0 AND s.x < t.a)) IS NULL ORDER BY t.id, s.id",
      "SELECT t.id, s.id FROM t, s WHERE t.id < 9 AND s.id < 9 AND (SELECT COUNT(*) FROM s u WHERE u.x IN "
      "(SELECT MAX(v.x) FROM s v WHERE v.x < t.a + s.id)) > 4 ORDER BY t.id, s.id",
  };
  for (const char* prefix : {"", "#I- "})
    for (const char* query : queries)
      ExpectSameRows(std::string(prefix) + query, query);

  // The same prepared query run again after s changed.
  const char* query = "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a), "
                      "(SELECT MAX(s.y) FROM s WHERE s.x = t.a) FROM t ORDER BY id";
  std::unique_ptr<TqvQuery, platform::TFreeObject> prepared(platform::Create<TqvQuery>(nullptr));
  prepared->SetName(u"Prepared");
  prepared->SetDatabase(fDatabaseComponent.get());
  prepared->SetSQL(platform::Utf8ToUtf16(query));
  prepared->Prepare();
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      Both("INSERT INTO s VALUES (90, 3, 'zitrone')");
      Both("DELETE FROM s WHERE id = 4");
    }
    prepared->Open();
    Rows rows;
    for (prepared->First(); !prepared->Eof(); prepared->Next())
      rows.push_back({prepared->Fields()[0]->GetAsString(), prepared->Fields()[1]->GetAsString(),
                      prepared->Fields()[2]->IsNull() ? u"<null>" : prepared->Fields()[2]->GetAsString()});
    prepared->Close();
    EXPECT_EQ(rows, Lite(query)) << "run " << run;
  }
}

// A correlated COUNT(*) over an equality of an indexed column with an
// outer column is counted in the index per outer row: NULL outer values
// and keys without rows count 0, both sides of "=", the inner table the
// outer one under another name, the count in WHERE and under IN; shapes
// that are no such count (an argument, an expression, a second factor)
// beside them. The same prepared statement run again after s changed, and
// inside a transaction over its own uncommitted rows, counts the rows then
// present.
TEST_F(SubqueryTest, IndexedCorrelatedCountsGiveSqlitesRows)
{
  Both("CREATE INDEX sx ON s (x)");
  Both("CREATE INDEX ta ON t (a)");
  const char* queries[] = {
      "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) FROM s WHERE t.a = s.x) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) FROM t u WHERE u.a = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) FROM t u WHERE u.a = t.id) FROM t ORDER BY id",
      "SELECT id FROM t WHERE (SELECT COUNT(*) FROM s WHERE s.x = t.a) > 3 ORDER BY id",
      "SELECT id FROM t WHERE id IN (SELECT COUNT(*) FROM s WHERE s.x = t.a) ORDER BY id",
      "SELECT id FROM t WHERE id NOT IN (SELECT COUNT(*) FROM s WHERE s.x = t.a) ORDER BY id",
      "SELECT id, (SELECT COUNT(s.y) FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) + 1 FROM s WHERE s.x = t.a) FROM t ORDER BY id",
      "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a AND s.id > 5) FROM t ORDER BY id",
  };
  for (const char* query : queries)
    ExpectSameRows(query);

  const char* query = "SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a) FROM t ORDER BY id";
  std::unique_ptr<TqvQuery, platform::TFreeObject> prepared(platform::Create<TqvQuery>(nullptr));
  prepared->SetName(u"Prepared");
  prepared->SetDatabase(fDatabaseComponent.get());
  prepared->SetSQL(platform::Utf8ToUtf16(query));
  prepared->Prepare();
  const auto run = [&] {
    prepared->Open();
    Rows rows;
    for (prepared->First(); !prepared->Eof(); prepared->Next())
      rows.push_back({prepared->Fields()[0]->GetAsString(), prepared->Fields()[1]->GetAsString()});
    prepared->Close();
    return rows;
  };
  EXPECT_EQ(run(), Lite(query));
  // A key gained, one lost, one moved.
  Both("INSERT INTO s VALUES (91, 5, 'kiwi')");
  Both("INSERT INTO s VALUES (92, 5, NULL)");
  Both("DELETE FROM s WHERE x = 3");
  Both("UPDATE s SET x = 0 WHERE id = 2");
  EXPECT_EQ(run(), Lite(query)) << "after the changes";
  // Rows of the session's own transaction, counted before and after it
  // ends.
  const Rows before = run();
  fDatabaseComponent->StartTransaction();
  ASSERT_EQ(Exec(u"INSERT INTO s VALUES (93, 1, 'feige')"), u"done");
  ASSERT_EQ(Exec(u"DELETE FROM s WHERE x = 4"), u"done");
  fLite.Exec("INSERT INTO s VALUES (93, 1, 'feige')");
  fLite.Exec("DELETE FROM s WHERE x = 4");
  EXPECT_EQ(run(), Lite(query)) << "inside the transaction";
  fDatabaseComponent->Rollback();
  EXPECT_EQ(run(), before) << "after the rollback";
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
      // Read as one value per outer row.
      {u"SELECT id, (SELECT COUNT(*) FROM s WHERE s.x = t.a AND s.id > 3) FROM t", 40},
      {u"SELECT id FROM t WHERE a IN (SELECT MAX(x) FROM s WHERE s.y = t.b)", 40},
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

// The rewrite that distributes AND over OR copies an IN sub-query into every
// new term. The copies of an uncorrelated one build one result per run
// between them; a kept plan log shows every copy's own build, and a
// correlated copy builds for its own rows.
TEST_F(SubqueryTest, CopiesOfAnInSubqueryBuildOnceUnlessLoggedOrCorrelated)
{
  struct TCase {
    const char* Query;
    bool Logged;
    bool Shared;
  };
  const TCase cases[] = {
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE y = 'kiwi')", false, true},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE y = 'kiwi')", true, false},
      {"SELECT id FROM t WHERE (a IN (SELECT x FROM s) OR b = 'kiwi') AND (a NOT IN (SELECT x FROM s) OR id > 30)",
       false, true},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE s.y = t.b)", false, false},
  };
  for (const TCase& c : cases) {
    const std::string query = c.Query;
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    platform::TMemoryStream errors;
    const std::u16string text = platform::Utf8ToUtf16((c.Logged ? "#L+ " : "") + query);
    ASSERT_EQ(statement->Prepare(0, text, &errors), 0) << query;
    std::vector<TqvSqlSELECT*> subqueries;
    statement->GetBatch()->ForEachNode(&CollectSubqueries, &subqueries, nullptr, true);
    ASSERT_GE(subqueries.size(), 2u) << query;
    for (int64_t run = 1; run <= 2; ++run) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << query;
      if (cursor)
        cursor->Free();
      int64_t builds = 0, building = 0;
      for (TqvSqlSELECT* subquery : subqueries) {
        builds += subquery->GetResultBuildCount();
        building += subquery->GetResultBuildCount() > 0 ? 1 : 0;
      }
      if (c.Shared)
        EXPECT_EQ(builds, run) << query;
      else
        EXPECT_EQ(building, int64_t(subqueries.size())) << query << " (logged " << c.Logged << ")";
    }
    statement->Free();
    ExpectSameRows(query + " ORDER BY id");
  }
}

// The copies the rewrite makes of one uncorrelated IN sub-query are bound
// once between them with the query that holds them; the others wait until
// something asks them. Not with the plan log kept, nor for a correlated
// copy or one whose wildcard counts otherwise once bound; copies of two
// queries that only look alike bind one each.
TEST_F(SubqueryTest, CopiesOfAnInSubqueryAreBoundOnceWithTheirQuery)
{
  struct TCase {
    const char* Query;
    size_t Copies;
    size_t Bound;
  };
  const TCase cases[] = {
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE y = 'kiwi')", 2, 1},
      {"#L+ SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE y = 'kiwi')", 2, 2},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi' OR id = 3) AND a IN (SELECT x FROM s)", 3, 1},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s) AND id NOT IN (SELECT x FROM s)", 4,
       2},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE s.y = t.b)", 2, 2},
      {"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT * FROM s)", 2, 2},
  };
  for (const TCase& c : cases) {
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    platform::TMemoryStream errors;
    ASSERT_EQ(statement->Prepare(0, platform::Utf8ToUtf16(c.Query), &errors), 0) << c.Query;
    std::vector<TqvSqlSELECT*> subqueries;
    statement->GetBatch()->ForEachNode(&CollectSubqueries, &subqueries, nullptr, true);
    ASSERT_EQ(subqueries.size(), c.Copies) << c.Query;
    TqvSqlSELECT* outer = TqvSqlSELECT::EnclosingSelect(subqueries[0]);
    ASSERT_NE(outer, nullptr);
    TqvSqlContext context(nullptr, SqlNow());
    outer->Bind(false, context);
    size_t bound = 0;
    for (TqvSqlSELECT* subquery : subqueries)
      bound += subquery->IsBound() ? 1 : 0;
    EXPECT_EQ(bound, c.Bound) << c.Query;
    statement->Free();
  }
  ExpectSameRows("SELECT id FROM t WHERE (a = 1 OR b = 'kiwi' OR id = 3) AND a IN (SELECT x FROM s) ORDER BY id");
  ExpectSameRows(
      "SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s) AND id NOT IN (SELECT x FROM s) "
      "ORDER BY id");
}

// The copies distribution makes of an IN sub-query hold one WHERE clause
// between them until a copy is bound on its own: copies that read the outer
// row (directly or in a nested query), copies kept apart by the plan log,
// and copies reading a parameter set anew for each run give SQLite's rows.
TEST_F(SubqueryTest, CopiesOfAnInSubqueryAnswerForTheirOwnRowsAndParameters)
{
  const char* conditions[] = {
      "(a = 1 OR b = 'kiwi' OR id > 30) AND a IN (SELECT x FROM s WHERE s.y = t.b AND s.id > 3)",
      "(a = 1 OR id > 30) AND a IN (SELECT x FROM s WHERE s.id IN (SELECT u.id FROM s u WHERE u.y = t.b))",
      "(a = 2 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE id IN (SELECT id FROM s WHERE y <> 'kiwi') AND x > 0)",
      "(a IN (SELECT x FROM s WHERE id > 5 AND y <> 'apfel') OR b = 'kiwi') AND "
      "(a IN (SELECT x FROM s WHERE id > 5 AND y <> 'apfel') OR id > 30)",
      "(a = 1 OR b = 'birne') AND a NOT IN (SELECT x FROM s WHERE x IS NOT NULL AND (id < 4 OR id > 20))",
  };
  for (const char* condition : conditions)
    for (const char* log : {"", "#L+ "}) {
      const std::string query = std::string("SELECT id FROM t WHERE ") + condition + " ORDER BY id";
      ExpectSameRows(log + query, query);
    }
  fQuery->Close();
  fQuery->SetSQL(u"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi' OR id > 30) AND "
                 u"a IN (SELECT x FROM s WHERE id > :p AND y <> 'feige') ORDER BY id");
  for (int bound : {3, 12, 3}) {
    fQuery->Close();
    fQuery->Params().ParamByName(u"p")->SetAsLargeInt(bound);
    fQuery->Open();
    EXPECT_EQ(ReadRows(), Lite("SELECT id FROM t WHERE (a = 1 OR b = 'kiwi' OR id > 30) AND a IN (SELECT x FROM s "
                               "WHERE id > " +
                               std::to_string(bound) + " AND y <> 'feige') ORDER BY id"))
        << "id > " << bound;
  }
}

// A copy that an equal sub-query answers for takes its column's type from
// that one: the types of two sub-queries that only look alike stay apart,
// and a refusal reads as it does with the plan log, which binds every copy
// on its own.
TEST_F(SubqueryTest, CopiesOfAnInSubqueryTakeTheTypeOfTheQueryAnsweringForThem)
{
  const char* conditions[] = {
      "(a = 1 OR id > 30) AND b IN (SELECT y FROM s WHERE id > 3) AND a IN (SELECT x FROM s WHERE id > 3)",
      "(a = 1 OR b = 'kiwi' OR id > 36) AND a IN (SELECT x FROM s WHERE y <> 'kiwi') AND "
      "b NOT IN (SELECT y FROM s WHERE x = 2)",
      "(a = 2 OR b = 'birne') AND a IN (SELECT x FROM s WHERE y > 'b') AND a IN (SELECT id FROM s WHERE y > 'b')",
  };
  for (const char* condition : conditions)
    for (const char* log : {"", "#L+ "}) {
      const std::string query = std::string("SELECT id FROM t WHERE ") + condition + " ORDER BY id";
      ExpectSameRows(log + query, query);
    }
  const char16_t* refused[] = {
      u"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT y FROM s WHERE id > 2)",
      u"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT * FROM s WHERE id > 2)",
      u"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND b IN (SELECT y FROM s) AND a IN (SELECT y FROM s)",
  };
  for (const char16_t* query : refused) {
    const std::u16string message = Refusal(query);
    EXPECT_NE(message, u"opened") << platform::Utf16ToUtf8(query);
    EXPECT_EQ(message, Refusal(u"#L+ " + std::u16string(query))) << platform::Utf16ToUtf8(query);
  }
}

// The first SELECT of a prepared statement after the rewrites, as the
// statement runs it.
class SelectRewriteTest : public SubqueryTest {
 protected:
  void TearDown() override
  {
    if (fStatement)
      fStatement->Free();
    SubqueryTest::TearDown();
  }
  TqvSqlSELECT& Rewritten(const std::u16string& aText)
  {
    if (fStatement)
      fStatement->Free();
    fStatement = NewStatement();
    platform::TMemoryStream errors;
    EXPECT_EQ(fStatement->Prepare(0, aText, &errors), 0) << platform::Utf16ToUtf8(aText);
    std::vector<TqvSqlSELECT*> selects;
    fStatement->GetBatch()->ForEachNode(&CollectSelects, &selects, nullptr, true);
    EXPECT_FALSE(selects.empty());
    for (int pass = 0; pass < 100 && selects.front()->Simplify(); ++pass) {
    }
    return *selects.front();
  }
  static void CollectSelects(void* aUserData, TqvSqlNode* aNode, void*)
  {
    if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode))
      static_cast<std::vector<TqvSqlSELECT*>*>(aUserData)->push_back(select);
  }
  TqvSqlStatement* fStatement = nullptr;
};

// Each rewrite on queries shaped for it: the printed tree shows it, the
// rows are SQLite's (on t and s with NULLs and repeats).
TEST_F(SelectRewriteTest, RewrittenQueriesShowTheRewriteAndGiveSqlitesRows)
{
  struct TCase {
    const char* Query;
    const char16_t* Shows;
  };
  const TCase cases[] = {
      // IN to a join with a DISTINCT derived table.
      {"SELECT q.id, q.a, q.b FROM t q WHERE q.a IN (SELECT x FROM s) ORDER BY q.id",
       u"FROM t AS q,  (SELECT DISTINCT x FROM s) AS flattened_in_table_1 WHERE flattened_in_table_1.x = q.a"},
      {"SELECT q.id FROM t q WHERE q.b IN (SELECT y FROM s) AND q.id > 5 ORDER BY q.id",
       u"(SELECT DISTINCT y FROM s) AS flattened_in_table_1"},
      // EXISTS to IN, and on to the join when the outer item has an alias.
      {"SELECT id, b FROM t WHERE EXISTS (SELECT * FROM s WHERE s.x = t.a) ORDER BY id",
       u"SELECT t.id, t.b FROM t WHERE t.a IN (SELECT DISTINCT s.x FROM s)"},
      {"SELECT q.id FROM t q WHERE EXISTS (SELECT * FROM s WHERE q.b = s.y) AND q.a > 1 ORDER BY q.id",
       u"(SELECT DISTINCT y FROM s) AS flattened_in_table_1"},
      // The table of a correlated sub-query to a derived table.
      {"SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE s.y = t.b) ORDER BY id", u"FROM (SELECT * FROM s) AS s"},
      {"SELECT id, (SELECT y FROM s WHERE s.id = t.id) FROM t ORDER BY id", u"FROM (SELECT * FROM s) AS s"},
      // Outer joins whose WHERE rejects the rows with NULLs on the
      // null-supplying side.
      {"SELECT t.id, s.id FROM t LEFT OUTER JOIN s ON t.a = s.x WHERE s.y = 'kiwi' ORDER BY t.id, s.id",
       u"FROM t,  s WHERE s.y ='kiwi' AND t.a = s.x"},
      {"SELECT t.id, s.id FROM s RIGHT OUTER JOIN t ON t.a = s.x WHERE t.b = 'kiwi' AND s.id > 3 OR s.x = 2 "
       "ORDER BY t.id, s.id",
       u"FROM s,  t WHERE"},
  };
  for (const TCase& c : cases) {
    const std::u16string text = Rewritten(platform::Utf8ToUtf16(c.Query)).ToString();
    EXPECT_NE(text.find(c.Shows), std::u16string::npos) << c.Query << "\n  printed: " << platform::Utf16ToUtf8(text);
    ExpectSameRows(c.Query);
  }
}

// What must stay as written: NOT IN and NOT EXISTS (the join would lose the
// NULL answers), a query of two FROM items, an outer join that an OR term
// (or an IS NULL) lets through with NULLs.
TEST_F(SelectRewriteTest, ShapesTheRewritesMustNotTouchStayAsWritten)
{
  struct TCase {
    const char* Query;
    const char16_t* Shows;
  };
  const TCase cases[] = {
      {"SELECT q.id FROM t q WHERE q.a NOT IN (SELECT x FROM s WHERE x IS NOT NULL) ORDER BY q.id",
       u"WHERE q.a NOT IN (SELECT x FROM s WHERE x IS NOT NULL)"},
      {"SELECT q.id FROM t q WHERE NOT (q.a IN (SELECT x FROM s)) ORDER BY q.id", u"IN (SELECT x FROM s)"},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT * FROM s WHERE s.x = t.a) ORDER BY id",
       u"WHERE NOT EXISTS (SELECT * FROM s WHERE s.x = t.a)"},
      {"SELECT q.id, r.id FROM t q, s r WHERE q.a IN (SELECT x FROM s) AND r.id < 3 ORDER BY q.id, r.id",
       u"WHERE q.a IN (SELECT x FROM s)"},
      {"SELECT t.id, s.id FROM t LEFT OUTER JOIN s ON t.a = s.x WHERE s.y = 'kiwi' OR t.a = 1 ORDER BY t.id, s.id",
       u"t LEFT OUTER JOIN s ON t.a = s.x"},
      {"SELECT t.id, s.id FROM t LEFT OUTER JOIN s ON t.a = s.x WHERE s.y IS NULL ORDER BY t.id, s.id",
       u"t LEFT OUTER JOIN s ON t.a = s.x"},
  };
  for (const TCase& c : cases) {
    const std::u16string text = Rewritten(platform::Utf8ToUtf16(c.Query)).ToString();
    EXPECT_NE(text.find(c.Shows), std::u16string::npos) << c.Query << "\n  printed: " << platform::Utf16ToUtf8(text);
    EXPECT_EQ(text.find(u"flattened_in_table_"), std::u16string::npos) << platform::Utf16ToUtf8(text);
    ExpectSameRows(c.Query);
  }
}

// A rewritten tree is what the stored form keeps: written and read back it
// prints the rewritten text and compares equal.
TEST_F(SelectRewriteTest, RewrittenTreesComeBackEqualFromTheNodeStream)
{
  for (const char16_t* query :
       {u"SELECT q.id, q.a FROM t q WHERE q.a IN (SELECT x FROM s) ORDER BY q.id",
        u"SELECT id FROM t WHERE EXISTS (SELECT * FROM s WHERE s.x = t.a)",
        u"SELECT id FROM t WHERE a IN (SELECT x FROM s WHERE s.y = t.b)",
        u"SELECT id FROM t WHERE (a = 1 OR b = 'kiwi') AND a IN (SELECT x FROM s WHERE y <> 'kiwi' AND id > 2)",
        u"SELECT t.id, s.id FROM t LEFT OUTER JOIN s ON t.a = s.x WHERE s.y = 'kiwi'"}) {
    TqvSqlSELECT& select = Rewritten(query);
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(select);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(nullptr);
    ASSERT_TRUE(copy) << platform::Utf16ToUtf8(query);
    EXPECT_NE(select.ToString(), std::u16string(query));
    EXPECT_EQ(copy->ToString(), select.ToString());
    EXPECT_TRUE(copy->IsEqual(select)) << platform::Utf16ToUtf8(select.ToString());
  }
}

}  // namespace
}  // namespace qvsqlSelectSubquery_test
}  // namespace quill::test
