// Prepared statements run again: UPDATE, DELETE, INSERT ... SELECT, CREATE
// TABLE ... AS and SELECT read their sub-queries and derived tables anew on
// every run, after the data or the parameters changed in between; the
// result cursors of earlier runs keep their rows.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlStatementRerun_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlStatementRerunTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"t", {{u"k", qvtInt32}, {u"v", qvtInt32}});
    CreateTable(u"s", {{u"x", qvtInt32}});
    CreateTable(u"w", {{u"y", qvtInt32}});
    CreateTable(u"u", {{u"z", qvtInt32}});
  }
  void Fill(std::u16string_view aTable, std::initializer_list<const char16_t*> aValues)
  {
    ASSERT_EQ(Exec(u"DELETE FROM " + std::u16string(aTable)), u"done");
    for (const char16_t* value : aValues)
      ASSERT_EQ(Exec(u"INSERT INTO " + std::u16string(aTable) + u" VALUES (" + value + u")"), u"done");
  }
  // One run of a prepared statement; its code (the error text is traced).
  TqvErrorCode Run(TqvSqlStatement& aStatement)
  {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    const TqvErrorCode code = aStatement.Exec(cursor, 0, &result);
    EXPECT_EQ(code, 0) << Utf8(ErrorTextOf(result));
    if (cursor)
      cursor->Free();
    return code;
  }
  void SetIntParam(TqvSqlStatement& aStatement, int32_t aValue)
  {
    TqvSqlParamDesc param;
    param.Kind = 1;
    param.FieldType = qvtInt32;
    VariantToNativeBytes(qvtInt32, 65001, 0, param.Value, platform::Variant(aValue), 0);
    TqvSqlParamList params{param};
    ASSERT_EQ(aStatement.SetParams(&params, nullptr), 0);
  }
};

// Each statement runs twice; between the runs the sub-query's table (or
// the derived table's source) changes. The second run must see the new
// rows: the first run's sub-query result is stale by then.
TEST_F(SqlStatementRerunTest, DataChangingStatementsReadTheirSubQueriesAnewOnEveryRun)
{
  struct TCase {
    const char16_t* Statement;
    const char16_t* Check;
    Rows First;
    Rows Second;
  };
  const TCase cases[] = {
      {u"UPDATE t SET v = (SELECT MAX(x) FROM s)", u"SELECT k, v FROM t ORDER BY k",
       {{u"1", u"2"}, {u"2", u"2"}, {u"3", u"2"}},
       {{u"1", u"3"}, {u"2", u"3"}, {u"3", u"3"}}},
      {u"UPDATE t SET v = k WHERE k IN (SELECT x FROM s)", u"SELECT k, v FROM t ORDER BY k",
       {{u"1", u"1"}, {u"2", u"2"}, {u"3", u"<null>"}},
       {{u"1", u"1"}, {u"2", u"2"}, {u"3", u"3"}}},
      {u"UPDATE t SET v = 0 WHERE k > ALL (SELECT x FROM s)", u"SELECT k, v FROM t ORDER BY k",
       {{u"1", u"<null>"}, {u"2", u"<null>"}, {u"3", u"0"}},
       {{u"1", u"<null>"}, {u"2", u"<null>"}, {u"3", u"0"}}},
      {u"DELETE FROM t WHERE k IN (SELECT x FROM s)", u"SELECT k FROM t ORDER BY k", {{u"3"}}, {}},
      {u"DELETE FROM t WHERE EXISTS (SELECT * FROM s WHERE x = 3)", u"SELECT k FROM t ORDER BY k",
       {{u"1"}, {u"2"}, {u"3"}},
       {}},
      {u"INSERT INTO u SELECT k FROM t WHERE k IN (SELECT x FROM s)", u"SELECT z FROM u ORDER BY z",
       {{u"1"}, {u"2"}},
       {{u"1"}, {u"1"}, {u"2"}, {u"2"}, {u"3"}}},
      {u"INSERT INTO u VALUES ((SELECT MAX(x) FROM s))", u"SELECT z FROM u ORDER BY z", {{u"2"}},
       {{u"2"}, {u"3"}}},
      // A derived table as the source of the rows.
      {u"INSERT INTO u SELECT d.x FROM (SELECT x FROM s) d", u"SELECT z FROM u ORDER BY z",
       {{u"1"}, {u"2"}},
       {{u"1"}, {u"1"}, {u"2"}, {u"2"}, {u"3"}}},
      // An INTERSECT inside the derived table.
      {u"INSERT INTO u SELECT d.x FROM (SELECT x FROM s INTERSECT SELECT k FROM t) d", u"SELECT z FROM u ORDER BY z",
       {{u"1"}, {u"2"}},
       {{u"1"}, {u"1"}, {u"2"}, {u"2"}, {u"3"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Statement));
    Fill(u"t", {u"1, NULL", u"2, NULL", u"3, NULL"});
    Fill(u"s", {u"1", u"2"});
    Fill(u"u", {});
    TqvSqlStatement* statement = Prepared(c.Statement);
    ASSERT_NE(statement, nullptr);
    ASSERT_EQ(Run(*statement), 0);
    EXPECT_EQ(Select(c.Check), c.First);
    Fill(u"s", {u"1", u"2", u"3"});
    ASSERT_EQ(Run(*statement), 0);
    EXPECT_EQ(Select(c.Check), c.Second);
    statement->Free();
  }
}

// A parameter of the sub-query changes between two runs.
TEST_F(SqlStatementRerunTest, ASubQueryParameterTakesItsNewValueOnTheNextRun)
{
  const char16_t* statements[] = {
      u"UPDATE t SET v = 1 WHERE k IN (SELECT x FROM s WHERE x >= ?)",
      u"INSERT INTO u SELECT d.x FROM (SELECT x FROM s WHERE x >= ?) d",
  };
  for (const char16_t* text : statements) {
    SCOPED_TRACE(Utf8(text));
    Fill(u"t", {u"1, NULL", u"2, NULL", u"3, NULL"});
    Fill(u"s", {u"1", u"2", u"3"});
    Fill(u"u", {});
    TqvSqlStatement* statement = Prepared(text);
    ASSERT_NE(statement, nullptr);
    SetIntParam(*statement, 3);
    ASSERT_EQ(Run(*statement), 0);
    SetIntParam(*statement, 2);
    ASSERT_EQ(Run(*statement), 0);
    if (text == statements[0])
      EXPECT_EQ(Select(u"SELECT k, v FROM t ORDER BY k"), (Rows{{u"1", u"<null>"}, {u"2", u"1"}, {u"3", u"1"}}));
    else
      EXPECT_EQ(Select(u"SELECT z FROM u ORDER BY z"), (Rows{{u"2"}, {u"3"}, {u"3"}}));
    statement->Free();
  }
}

// CREATE TABLE ... AS run again after the table was dropped: the new table
// holds the rows of the second run, its derived table computed again.
TEST_F(SqlStatementRerunTest, CreateTableAsComputesItsRowsAgainOnASecondRun)
{
  const char16_t* statements[] = {
      u"CREATE TABLE c AS (SELECT x FROM s WHERE x IN (SELECT k FROM t)) WITH DATA",
      u"CREATE TABLE c AS (SELECT d.x FROM (SELECT x FROM s) d) WITH DATA",
      u"CREATE TABLE c AS (SELECT d.x FROM (SELECT x FROM s INTERSECT SELECT k FROM t) d) WITH DATA",
  };
  for (const char16_t* text : statements) {
    SCOPED_TRACE(Utf8(text));
    Fill(u"t", {u"1, NULL", u"2, NULL", u"3, NULL"});
    Fill(u"s", {u"1"});
    TqvSqlStatement* statement = Prepared(text);
    ASSERT_NE(statement, nullptr);
    ASSERT_EQ(Run(*statement), 0);
    EXPECT_EQ(Select(u"SELECT * FROM c"), (Rows{{u"1"}}));
    ASSERT_EQ(Exec(u"DROP TABLE c"), u"done");
    Fill(u"s", {u"1", u"3"});
    ASSERT_EQ(Run(*statement), 0);
    EXPECT_EQ(Select(u"SELECT * FROM c ORDER BY 1"), (Rows{{u"1"}, {u"3"}}));
    ASSERT_EQ(Exec(u"DROP TABLE c"), u"done");
    statement->Free();
  }
}

// A SELECT over a derived INTERSECT, prepared once and opened twice,
// gives the rows of the second run.
TEST_F(SqlStatementRerunTest, ADerivedIntersectIsRefilledForTheNextRunOfASelect)
{
  Fill(u"t", {u"1, NULL", u"2, NULL", u"3, NULL"});
  Fill(u"s", {u"1"});
  std::unique_ptr<TqvQuery, platform::TFreeObject> query(platform::Create<TqvQuery>(nullptr));
  query->SetName(u"Query2");
  query->SetDatabase(fDatabaseComponent.get());
  query->SetSQL(u"SELECT d.x FROM (SELECT x FROM s INTERSECT SELECT k FROM t) d ORDER BY 1");
  query->Prepare();
  const Rows expected[] = {{{u"1"}}, {{u"1"}, {u"3"}}};
  for (int32_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 1)
      Fill(u"s", {u"1", u"3", u"4"});
    query->Open();
    Rows rows;
    for (query->First(); !query->Eof(); query->Next())
      rows.push_back({query->Fields()[0]->GetAsString()});
    query->Close();
    EXPECT_EQ(rows, expected[run]);
  }
}

// A prepared query whose sub-query's table is dropped and made again, its
// column in another place, binds anew: the next run reads the new table.
// The sub-query's rewrites unbind it before any run has bound it.
TEST_F(SqlStatementRerunTest, ASubQueryTableMadeAgainWithItsColumnElsewhereIsReadOnTheNextRun)
{
  Fill(u"t", {u"1, 10", u"2, 20", u"3, 30"});
  Fill(u"s", {u"2", u"3"});
  TqvSqlStatement* statement =
      Prepared(u"SELECT k, v FROM t WHERE k IN (SELECT x FROM s WHERE x > 1 AND NOT x IN (5, 6)) ORDER BY k");
  ASSERT_NE(statement, nullptr);
  auto runRows = [&] {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    EXPECT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
    Rows rows = cursor ? CursorRows(*cursor) : Rows{};
    if (cursor)
      cursor->Free();
    return rows;
  };
  EXPECT_EQ(runRows(), (Rows{{u"2", u"20"}, {u"3", u"30"}}));
  ASSERT_EQ(Exec(u"DROP TABLE s"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE s (q INTEGER, x INTEGER)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO s VALUES (7, 1)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO s VALUES (8, 3)"), u"done");
  EXPECT_EQ(runRows(), (Rows{{u"3", u"30"}}));
  statement->Free();
}

// Prepared SELECTs run many times with new parameters, the table changing
// every few runs, give SQLite's rows on every run (sub-queries too); the cursor of each run
// is held until the end and still gives the rows of its own run.
TEST_F(SqlStatementRerunTest, APreparedSelectRunManyTimesMatchesSqliteAndEarlierResultsKeepTheirRows)
{
  Both("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, c VARCHAR(20))");
  for (int32_t i = 1; i <= 40; ++i)
    Both("INSERT INTO p VALUES (" + std::to_string(i) + ", " + (i % 9 == 0 ? "NULL" : std::to_string(i % 7)) +
         ", 'x" + std::to_string(i) + "')");
  struct TCase {
    const char* Engine;
    const char* Lite;  // the same with the parameter spelt out (#)
  };
  const TCase cases[] = {
      {"SELECT id, a, c FROM p WHERE id = ?", "SELECT id, a, c FROM p WHERE id = #"},
      {"SELECT id, a, c FROM p WHERE a >= ? ORDER BY id", "SELECT id, a, c FROM p WHERE a >= # ORDER BY id"},
      {"SELECT a, COUNT(*) FROM p WHERE id > ? GROUP BY a ORDER BY a",
       "SELECT a, COUNT(*) FROM p WHERE id > # GROUP BY a ORDER BY a NULLS FIRST"},
      // Correlated aggregates: each run starts from the one-row table the
      // run before left (a count in an index, a count with a parameter, a
      // text column's maximum under its locale).
      {"SELECT id, (SELECT COUNT(*) FROM p q WHERE q.id = p.a) FROM p WHERE id > ? ORDER BY id",
       "SELECT id, (SELECT COUNT(*) FROM p q WHERE q.id = p.a) FROM p WHERE id > # ORDER BY id"},
      {"SELECT id, (SELECT COUNT(*) FROM p q WHERE q.a = p.a AND q.id > ?) FROM p ORDER BY id",
       "SELECT id, (SELECT COUNT(*) FROM p q WHERE q.a = p.a AND q.id > #) FROM p ORDER BY id"},
      {"SELECT id, (SELECT MAX(q.c) FROM p q WHERE q.a = p.a AND q.id < ?) FROM p ORDER BY id",
       "SELECT id, (SELECT MAX(q.c) FROM p q WHERE q.a = p.a AND q.id < #) FROM p ORDER BY id"},
      // Counted and tested for existence from the rows the run read once.
      {"SELECT id, (SELECT COUNT(*) FROM p q WHERE q.a < p.a AND q.id >= 3) FROM p WHERE id > ? ORDER BY id",
       "SELECT id, (SELECT COUNT(*) FROM p q WHERE q.a < p.a AND q.id >= 3) FROM p WHERE id > # ORDER BY id"},
      {"SELECT id FROM p WHERE id < ? AND NOT EXISTS (SELECT 1 FROM p q WHERE q.a > p.a AND q.id <> p.id) "
       "ORDER BY id",
       "SELECT id FROM p WHERE id < # AND NOT EXISTS (SELECT 1 FROM p q WHERE q.a > p.a AND q.id <> p.id) "
       "ORDER BY id"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Engine);
    TqvSqlStatement* statement = Prepared(platform::Utf8ToUtf16(c.Engine));
    ASSERT_NE(statement, nullptr);
    std::vector<std::pair<TqvAbstractCursor*, Rows>> held;
    for (int32_t run = 0; run < 24; ++run) {
      SCOPED_TRACE(run);
      if (run % 5 == 4) {
        const std::string id = std::to_string(run + 3);
        Both("UPDATE p SET a = " + std::to_string(run % 4) + ", c = 'y" + id + "' WHERE id = " + id);
        Both("DELETE FROM p WHERE id = " + std::to_string(run + 10));
        Both("INSERT INTO p VALUES (" + std::to_string(100 + 100 * int32_t(&c - cases) + run) + ", " +
             std::to_string(run % 6) + ", 'z')");
      }
      const int32_t param = run % 3 == 2 ? 100 + run - 5 : (run * 7) % 30 + 1;
      SetIntParam(*statement, c.Engine == cases[1].Engine ? param % 7 : param);
      std::string text = c.Lite;
      text.replace(text.find('#'), 1, std::to_string(c.Engine == cases[1].Engine ? param % 7 : param));
      const Rows expected = fLite.Select(text);
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(CursorRows(*cursor), expected);
      // Every second run's cursor is held; the others go at once.
      if (run % 2 == 0)
        held.emplace_back(cursor, expected);
      else
        cursor->Free();
    }
    for (auto& [cursor, rows] : held) {
      EXPECT_EQ(CursorRows(*cursor), rows);
      cursor->Free();
    }
    statement->Free();
  }
}

}  // namespace
}  // namespace qvsqlStatementRerun_test
}  // namespace quill::test
