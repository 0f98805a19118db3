// Data definition, live results and stored routines as a user runs them:
// SQL text through TqvQuery on a started server engine over a real folder.
#include <cwctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/ddl/qvsqlDataDefSupport.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlDataDefEngine_test {
namespace {

class SqlDataDefEngineTest : public SqlQueryTest {
 protected:
  // Runs aText through a server statement of the test's own database:
  // "done", or the error text.
  std::u16string Run(const std::u16string& aText)
  {
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    if (statement->Prepare(0, aText, &errors) != 0) {
      statement->Free();
      return ErrorTextOf(errors);
    }
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    const TqvErrorCode code = statement->Exec(cursor, 0, &result);
    if (cursor)
      cursor->Free();
    statement->Free();
    return code == 0 ? u"done" : ErrorTextOf(result);
  }
  TqvSqlPSMDictionary& Routines()
  {
    return *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant)
                ->GetRoutineDictionary();
  }
  bool Exists(IqvSqlPSMDictionary::TRoutineKind aKind, std::u16string_view aName)
  {
    TqvSqlDictionaryLock lock(Routines());
    return Routines().RoutineExists(aKind, aName);
  }
};

// A foreign key that names no master columns refers to the master's primary
// key, also when a unique column is declared before it: the master side
// protects that key, so a delete is refused or cascades as declared.
TEST_F(SqlDataDefEngineTest, AnImplicitForeignKeyProtectsThePrimaryKey)
{
  struct TCase {
    const char16_t* Detail;  // creates or alters table A referring to P
    const char16_t* Delete;  // deleting P's row 1: "done" or "refused"
    Rows Left;               // A's rows after it
  };
  const TCase cases[] = {
      {u"CREATE TABLE A (pid INT REFERENCES P)", u"refused", {{u"1"}, {u"2"}}},
      {u"CREATE TABLE A (pid INT, FOREIGN KEY (pid) REFERENCES P)", u"refused", {{u"1"}, {u"2"}}},
      {u"CREATE TABLE A (pid INT REFERENCES P ON DELETE CASCADE)", u"done", {{u"2"}}},
      {u"CREATE TABLE A (pid INT); ALTER TABLE A ADD FOREIGN KEY (pid) REFERENCES P ON DELETE CASCADE", u"done",
       {{u"2"}}},
      {u"CREATE TABLE A (pid INT); ALTER TABLE A ADD CONSTRAINT zu FOREIGN KEY (pid) REFERENCES P", u"refused",
       {{u"1"}, {u"2"}}},
  };
  // Each case on tables of its own: A and P become An and Pn.
  int32_t n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Detail));
    const std::u16string suffix = platform::IntToStr(++n);
    auto named = [&suffix](const std::u16string& aText) {
      std::u16string text;
      for (size_t i = 0; i < aText.size(); ++i) {
        text += aText[i];
        const bool word = (aText[i] == u'A' || aText[i] == u'P') && (i == 0 || !std::iswalnum(aText[i - 1])) &&
                          (i + 1 == aText.size() || !std::iswalnum(aText[i + 1]));
        if (word)
          text += suffix;
      }
      return text;
    };
    ASSERT_EQ(Exec(named(u"CREATE TABLE P (Code INT UNIQUE, Id INT, PRIMARY KEY (Id))")), u"done");
    ASSERT_EQ(Exec(named(u"INSERT INTO P VALUES (10, 1); INSERT INTO P VALUES (20, 2)")), u"done");
    ASSERT_EQ(Exec(named(c.Detail)), u"done");
    ASSERT_EQ(Exec(named(u"INSERT INTO A VALUES (1); INSERT INTO A VALUES (2)")), u"done");
    // The detail side checks P's key: 10 is a Code, not an Id.
    EXPECT_NE(Exec(named(u"INSERT INTO A VALUES (10)")), u"done");
    const std::u16string deleted = Exec(named(u"DELETE FROM P WHERE Id = 1"));
    EXPECT_EQ(deleted == u"done" ? u"done" : u"refused", std::u16string(c.Delete)) << platform::Utf16ToUtf8(deleted);
    EXPECT_EQ(Select(named(u"SELECT pid FROM A ORDER BY pid")), c.Left);
    // Changing the other unique column is not guarded by the key.
    EXPECT_EQ(Exec(named(u"UPDATE P SET Code = 30 WHERE Id = 2")), u"done");
  }
}

// A live result maps its columns by position and source, not by name: an
// alias that is also the name of another base column reads the aliased
// column. Writing goes to the plain columns; a changed aliased or computed
// column is refused, never dropped.
TEST_F(SqlDataDefEngineTest, ALiveResultMapsItsColumnsBySource)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, b VARCHAR(20), c INT)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO t VALUES (1, 'eins', 10); INSERT INTO t VALUES (2, 'zwei', 20)"), u"done");
  struct TCase {
    const char16_t* Text;
    Rows Expected;
  };
  const TCase reads[] = {
      {u"SELECT a AS b FROM t", {{u"1"}, {u"2"}}},
      {u"SELECT a AS b, b AS a FROM t", {{u"1", u"eins"}, {u"2", u"zwei"}}},
      {u"SELECT c AS b, b FROM t WHERE a = 2", {{u"20", u"zwei"}}},
      {u"SELECT b, a + c AS c FROM t", {{u"eins", u"11"}, {u"zwei", u"22"}}},
  };
  for (const TCase& c : reads) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    EXPECT_EQ(Select(c.Text, true), c.Expected);
    EXPECT_TRUE(fQuery->GetCanModify());
  }

  // Edits: the column to change and its new value, and whether the edit
  // is refused; the table afterwards.
  struct TEdit {
    const char16_t* Text;
    const char16_t* Column;
    const char16_t* Value;
    bool Refused;
    Rows Table;
  };
  const TEdit edits[] = {
      {u"SELECT a AS b, b AS x FROM t WHERE a = 1", u"x", u"neu", true, {{u"1", u"eins", u"10"}, {u"2", u"zwei", u"20"}}},
      {u"SELECT a AS b, b AS x FROM t WHERE a = 1", u"b", u"7", true, {{u"1", u"eins", u"10"}, {u"2", u"zwei", u"20"}}},
      {u"SELECT b, a + c AS s FROM t WHERE a = 1", u"s", u"99", true, {{u"1", u"eins", u"10"}, {u"2", u"zwei", u"20"}}},
      {u"SELECT b, a + c AS s FROM t WHERE a = 1", u"b", u"eins!", false, {{u"1", u"eins!", u"10"}, {u"2", u"zwei", u"20"}}},
      {u"SELECT a, c AS b FROM t WHERE a = 2", u"a", u"3", false, {{u"1", u"eins!", u"10"}, {u"3", u"zwei", u"20"}}},
  };
  for (const TEdit& e : edits) {
    SCOPED_TRACE(platform::Utf16ToUtf8(e.Text) + " / " + platform::Utf16ToUtf8(e.Column));
    ASSERT_EQ(Select(e.Text, true).size(), 1u);
    ASSERT_TRUE(fQuery->GetCanModify());
    bool refused = false;
    try {
      fQuery->Edit();
      fQuery->FieldByName(e.Column)->SetAsString(e.Value);
      fQuery->Post();
    } catch (const EqvDatabaseError& error) {
      refused = true;
      EXPECT_EQ(error.GetErrorCode(), qvErrReadOnlyField) << platform::Utf16ToUtf8(error.Message());
      fQuery->Cancel();
    }
    EXPECT_EQ(refused, e.Refused);
    fQuery->Close();
    EXPECT_EQ(Select(u"SELECT a, b, c FROM t ORDER BY a"), e.Table);
  }

  // ORDER BY names the result's columns: an alias orders by the column it
  // shows, whatever base column carries its name (the index on b serves
  // only an order by b itself).
  ASSERT_EQ(Exec(u"CREATE TABLE u (a INT, b VARCHAR(5)); CREATE INDEX ByB ON u (b)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO u VALUES (1, 'z'); INSERT INTO u VALUES (2, 'y'); INSERT INTO u VALUES (3, 'x')"),
            u"done");
  for (const char16_t* text : {u"SELECT a AS b FROM u ORDER BY b", u"SELECT b AS x FROM u ORDER BY x",
                               u"SELECT a, b FROM u ORDER BY b", u"SELECT b AS a FROM u ORDER BY a"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    const Rows ordered = Select(text, false);
    EXPECT_EQ(Select(text, true), ordered);
  }
}

// A table made from a query has the select list's columns only, also when
// the query is ordered by a column it does not select.
TEST_F(SqlDataDefEngineTest, ATableFromAnOrderedQueryHasTheSelectedColumnsOnly)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, b VARCHAR(10), c INT)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO t VALUES (1, 'x', 30); INSERT INTO t VALUES (2, 'y', 10); "
                 u"INSERT INTO t VALUES (3, 'z', 20)"),
            u"done");
  struct TCase {
    const char16_t* Make;
    const char16_t* Name;
    Rows Expected;  // the new table's rows, after the row (5) or (5, 'n') is inserted
  };
  const TCase cases[] = {
      {u"SELECT a INTO t2 FROM t ORDER BY c", u"t2", {{u"2"}, {u"3"}, {u"1"}, {u"5"}}},
      {u"SELECT a, b INTO t3 FROM t ORDER BY c DESC", u"t3", {{u"1", u"x"}, {u"3", u"z"}, {u"2", u"y"}, {u"5", u"n"}}},
      {u"CREATE TABLE t4 AS (SELECT a FROM t ORDER BY c) WITH DATA", u"t4", {{u"2"}, {u"3"}, {u"1"}, {u"5"}}},
      {u"CREATE TABLE t5 (z) AS (SELECT a FROM t ORDER BY c) WITH DATA", u"t5", {{u"2"}, {u"3"}, {u"1"}, {u"5"}}},
      {u"CREATE TABLE t6 AS (SELECT a FROM t ORDER BY c) WITH NO DATA", u"t6", {{u"5"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Make));
    ASSERT_EQ(Exec(c.Make), u"done");
    const std::u16string row = c.Expected.back().size() == 1 ? u"(5)" : u"(5, 'n')";
    EXPECT_EQ(Exec(u"INSERT INTO " + std::u16string(c.Name) + u" VALUES " + row), u"done");
    EXPECT_EQ(Select(u"SELECT * FROM " + std::u16string(c.Name)), c.Expected);
    EXPECT_EQ(fQuery->Fields().Count(), int32_t(c.Expected.back().size()));
  }
  // A session table lives as long as the statement: one batch.
  EXPECT_EQ(Select(u"SELECT a INTO #t7 FROM t ORDER BY c; INSERT INTO #t7 VALUES (5); SELECT * FROM #t7"),
            (Rows{{u"2"}, {u"3"}, {u"1"}, {u"5"}}));
  EXPECT_EQ(fQuery->Fields().Count(), 1);
}

// Refusals say what failed: ASSERT TABLE ... IGNORE ORDER names the two
// tables it compared, DROP TRIGGER a table it cannot hold exclusively.
TEST_F(SqlDataDefEngineTest, RefusalsNameWhatFailed)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t1 (a INT); CREATE TABLE t2 (a INT)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO t1 VALUES (3); INSERT INTO t1 VALUES (1); INSERT INTO t1 VALUES (2); "
                 u"INSERT INTO t2 VALUES (1); INSERT INTO t2 VALUES (2); INSERT INTO t2 VALUES (3); "
                 u"INSERT INTO t2 VALUES (4)"),
            u"done");
  for (const char16_t* order : {u"", u" IGNORE ORDER"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(order));
    const std::u16string counts = Exec(u"DELETE FROM t2 WHERE a = 4; INSERT INTO t2 VALUES (4); "
                                       u"ASSERT TABLE t1 = TABLE t2" + std::u16string(order));
    const std::u16string expected = *order ? u"Number of rows differ. Table t1 has 3 rows whereas table t2 has 4 rows"
                                           : u"Value of field 0 (a) differs in row 1 (3 vs 1)";
    EXPECT_NE(counts.find(expected), std::u16string::npos) << platform::Utf16ToUtf8(counts);
  }

  // A joined table where a query belongs.
  const std::u16string join = Exec(u"t1 INNER JOIN t2 ON t1.a = t2.a");
  EXPECT_NE(join.find(u"Illegal join syntax. (Bracketed SELECT?)"), std::u16string::npos) << platform::Utf16ToUtf8(join);
  EXPECT_EQ(Select(u"SELECT * FROM (t1 INNER JOIN t2 ON t1.a = t2.a) j").size(), 3u);

  // Columns that no table of the query has.
  for (const char16_t* text : {u"SELECT nosuch FROM t1", u"SELECT a FROM t1 WHERE nosuch = 1",
                               u"SELECT t1.nosuch FROM t1", u"SELECT a FROM t1 ORDER BY nosuch"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    const std::u16string unknown = Refusal(text);
    EXPECT_NE(unknown.find(u"Unknown column: "), std::u16string::npos) << platform::Utf16ToUtf8(unknown);
  }

  ASSERT_EQ(Exec(u"CREATE TRIGGER tr AFTER INSERT ON t1 FOR EACH ROW BEGIN LEAVE; END"), u"done");
  TqvAbstractSession* other = OpenSession(u"Bert");
  TqvAbstractDatabase* database = OpenDatabase(other);
  ASSERT_NE(database, nullptr);
  TqvAbstractCursor* held = nullptr;
  ASSERT_EQ(database->CursorOpen(held, u"t1", u"", 0, 1, 0, false), 0);
  const std::u16string refused = Exec(u"DROP TRIGGER tr", true);
  EXPECT_NE(refused.find(u"Unable to open table: \"t1\""), std::u16string::npos) << platform::Utf16ToUtf8(refused);
  held->Free();
  EXPECT_EQ(Exec(u"DROP TRIGGER tr"), u"done");
}

// A table cannot be dropped while a stored trigger, function or view
// refers to it: also one named like the table, and a trigger that only
// writes into it. Only a procedure named like the table is not asked.
TEST_F(SqlDataDefEngineTest, EveryReferringRoutineKeepsItsTable)
{
  struct TCase {
    const char16_t* Routine;
    const char16_t* Referrer;  // in the refusal; empty: the table is dropped
    const char16_t* DropRoutine;
  };
  const TCase cases[] = {
      {u"CREATE TRIGGER audit AFTER INSERT ON t FOR EACH ROW BEGIN UPDATE audit SET x = 1; END",
       u"the trigger \"audit\"", u"DROP TRIGGER audit"},
      {u"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO audit VALUES (1); END",
       u"the trigger \"tr\"", u"DROP TRIGGER tr"},
      {u"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN DELETE FROM audit; END", u"the trigger \"tr\"",
       u"DROP TRIGGER tr"},
      {u"CREATE FUNCTION audit(y INTEGER) RETURNS INTEGER READS SQL DATA RETURN y + (SELECT COUNT(*) FROM audit)",
       u"the user-defined function \"audit\"", u"DROP FUNCTION audit"},
      {u"CREATE PROCEDURE audit() MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (2); END", u"",
       u"DROP PROCEDURE audit"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Routine));
    ASSERT_EQ(Exec(u"CREATE TABLE audit (x INT); CREATE TABLE t (y INT)"), u"done");
    ASSERT_EQ(Exec(c.Routine), u"done");
    const std::u16string dropped = Exec(u"DROP TABLE audit");
    if (*c.Referrer) {
      EXPECT_NE(dropped.find(u"The table \"audit\" cannot be dropped. It is referred to from " +
                             std::u16string(c.Referrer)),
                std::u16string::npos)
          << platform::Utf16ToUtf8(dropped);
      EXPECT_EQ(Select(u"SELECT COUNT(*) FROM audit"), (Rows{{u"0"}}));
      fQuery->Close();
    } else {
      EXPECT_EQ(dropped, u"done");
    }
    ASSERT_EQ(Exec(c.DropRoutine), u"done");
    ASSERT_EQ(Exec(*c.Referrer ? u"DROP TABLE t; DROP TABLE audit" : u"DROP TABLE t"), u"done");
  }
  // A function that calls itself can still be dropped; a trigger that calls
  // a function keeps it.
  ASSERT_EQ(Exec(u"CREATE FUNCTION f(y INTEGER) RETURNS INTEGER RETURN CASE WHEN y > 0 THEN f(y - 1) ELSE 0 END"),
            u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE t (y INT); CREATE TRIGGER f AFTER INSERT ON t FOR EACH ROW BEGIN SET NEW.y = f(1); END"),
            u"done");
  const std::u16string kept = Exec(u"DROP FUNCTION f");
  EXPECT_NE(kept.find(u"It is referred to from the trigger \"f\""), std::u16string::npos) << platform::Utf16ToUtf8(kept);
  ASSERT_EQ(Exec(u"DROP TRIGGER f"), u"done");
  EXPECT_EQ(Exec(u"DROP FUNCTION f"), u"done");
}

// A name written in double quotes is a column, never a function of that
// name, also in a stored view or routine read back from the dictionary.
TEST_F(SqlDataDefEngineTest, AQuotedNameStaysAColumnInStoredViewsAndRoutines)
{
  ASSERT_EQ(Exec(u"CREATE TABLE q (PI INTEGER); INSERT INTO q (PI) VALUES (7); CREATE TABLE sink (x DOUBLE PRECISION)"),
            u"done");
  EXPECT_EQ(Select(u"SELECT \"PI\", PI() FROM q"), (Rows{{u"7", u"3.14159265358979"}}));
  ASSERT_EQ(Exec(u"CREATE VIEW v AS SELECT \"PI\" AS x, PI() AS y FROM q"), u"done");
  EXPECT_EQ(Select(u"SELECT x, y FROM v"), (Rows{{u"7", u"3.14159265358979"}}));
  ASSERT_EQ(Exec(u"CREATE PROCEDURE p() MODIFIES SQL DATA BEGIN INSERT INTO sink (x) SELECT \"PI\" FROM q; END"),
            u"done");
  EXPECT_EQ(Exec(u"CALL p()"), u"done");
  EXPECT_EQ(Select(u"SELECT x FROM sink"), (Rows{{u"7"}}));
  fQuery->Close();
}

// Every use of a view after the first copies the tree kept from an earlier
// reading: each use runs the query afresh, and a view made again under its
// name runs its new query.
TEST_F(SqlDataDefEngineTest, AViewMadeAgainUnderItsNameRunsItsNewQuery)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 10); CREATE VIEW v AS SELECT a FROM t"),
            u"done");
  for (int use = 0; use < 3; ++use)
    EXPECT_EQ(Select(u"SELECT * FROM v"), (Rows{{u"1"}})) << use;
  ASSERT_EQ(Exec(u"INSERT INTO t VALUES (2, 20)"), u"done");
  EXPECT_EQ(Select(u"SELECT * FROM v ORDER BY a"), (Rows{{u"1"}, {u"2"}}));
  ASSERT_EQ(Exec(u"DROP VIEW v; CREATE VIEW v AS SELECT b FROM t WHERE b > 15"), u"done");
  for (int use = 0; use < 2; ++use)
    EXPECT_EQ(Select(u"SELECT * FROM v"), (Rows{{u"20"}})) << use;
  fQuery->Close();
}

// DROP VIEW is refused while another view reads the view. The search keeps
// the trees it read; a referrer dropped and made again under its name with
// another query is judged by its new query.
TEST_F(SqlDataDefEngineTest, DropViewJudgesAReferrerMadeAgainByItsNewQuery)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, b INT); CREATE VIEW v AS SELECT * FROM t"), u"done");
  const std::u16string refused = u"The view \"v\" cannot be dropped. It is referred to from the view \"r\"";
  auto refusedNow = [&] {
    const std::u16string outcome = Exec(u"DROP VIEW v");
    return outcome.find(refused) != std::u16string::npos;
  };
  ASSERT_EQ(Exec(u"CREATE VIEW r AS SELECT a FROM v"), u"done");
  EXPECT_TRUE(refusedNow());
  ASSERT_EQ(Exec(u"DROP VIEW r; CREATE VIEW r AS SELECT a FROM t; CREATE VIEW q AS SELECT b FROM t"), u"done");
  EXPECT_FALSE(refusedNow());
  ASSERT_EQ(Exec(u"CREATE VIEW v AS SELECT * FROM t; DROP VIEW r; CREATE VIEW r AS SELECT b FROM v WHERE b > 0"),
            u"done");
  EXPECT_TRUE(refusedNow());
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM v"), (Rows{{u"0"}}));
  fQuery->Close();
}

// The search reads a view's query, not its name: a view is not its own
// referrer unless its query names it, and then it is; a view whose name
// holds another's (v in "vv", "zv") refers to it only by its query.
TEST_F(SqlDataDefEngineTest, DropViewAsksTheQueriesOfTheViewsNotTheirNames)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT); CREATE VIEW v AS SELECT a FROM t; CREATE VIEW vv AS SELECT a FROM t; "
                 u"CREATE VIEW zv (v) AS SELECT a FROM t; CREATE VIEW s AS SELECT a FROM s"),
            u"done");
  EXPECT_EQ(Exec(u"DROP VIEW v"), u"done");
  EXPECT_EQ(Exec(u"DROP VIEW vv"), u"done");
  EXPECT_NE(Exec(u"DROP VIEW s").find(u"The view \"s\" cannot be dropped. It is referred to from the view \"s\""),
            std::u16string::npos);
  ASSERT_EQ(Exec(u"CREATE VIEW v AS SELECT a FROM t; CREATE VIEW w AS SELECT v FROM zv WHERE v IN (SELECT a FROM v)"),
            u"done");
  EXPECT_NE(Exec(u"DROP VIEW v").find(u"It is referred to from the view \"w\""), std::u16string::npos);
  EXPECT_EQ(Exec(u"DROP VIEW w; DROP VIEW v; DROP VIEW zv"), u"done");
  fQuery->Close();
}

// DROP VIEW among many stored views: the referrer named is the first in
// name order, and what a rolled-back ATOMIC block stored or dropped counts
// as it stands after the rollback.
TEST_F(SqlDataDefEngineTest, DropViewSeesTheStoredViewsAfterChangesAndRollbacks)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, b INT); CREATE VIEW v AS SELECT * FROM t; CREATE VIEW u AS SELECT a FROM t"),
            u"done");
  for (char16_t letter = u'a'; letter <= u'h'; ++letter)
    ASSERT_EQ(Exec(u"CREATE VIEW other_" + std::u16string(1, letter) + u" AS SELECT b FROM t WHERE a > 1"), u"done");
  ASSERT_EQ(Exec(u"CREATE VIEW zb AS SELECT a FROM v; CREATE VIEW ya AS SELECT b FROM t WHERE a IN (SELECT a FROM V)"),
            u"done");
  auto referrer = [&](const std::u16string& aView) -> std::u16string {
    const std::u16string outcome = Exec(u"DROP VIEW " + aView);
    const std::u16string from = u"It is referred to from the view ";
    const size_t at = outcome.find(from);
    if (at == std::u16string::npos)
      return outcome;
    const size_t name = at + from.size() + 1;
    return outcome.substr(name, outcome.find(u'"', name) - name);
  };
  EXPECT_EQ(referrer(u"v"), u"ya");
  EXPECT_NE(Exec(u"BEGIN ATOMIC DROP VIEW ya; DROP VIEW zb; SELECT * FROM ya; END"), u"done");
  EXPECT_EQ(referrer(u"v"), u"ya");
  EXPECT_EQ(Exec(u"DROP VIEW ya"), u"done");
  EXPECT_EQ(referrer(u"v"), u"zb");
  EXPECT_NE(Exec(u"BEGIN ATOMIC CREATE VIEW x AS SELECT a FROM u; SELECT * FROM nothere; END"), u"done");
  EXPECT_FALSE(Exists(IqvSqlPSMDictionary::TRoutineKind::View, u"x"));
  EXPECT_EQ(referrer(u"u"), u"done");
  EXPECT_EQ(Exec(u"DROP VIEW zb"), u"done");
  EXPECT_EQ(referrer(u"v"), u"done");
}

// DROP VIEW asks every table whether a check constraint names the view, and
// opens each table to ask it as a reader would: a table another session
// holds for exclusive use refuses the drop with the open's message.
TEST_F(SqlDataDefEngineTest, DropViewAsksEveryTableAsAReader)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT); INSERT INTO t VALUES (1); CREATE TABLE u (b INT); "
                 u"CREATE VIEW v AS SELECT a FROM t"),
            u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE c (x INT CHECK (x IN (SELECT a FROM v)))"), u"done");
  const std::u16string kept = Exec(u"DROP VIEW v");
  EXPECT_NE(kept.find(u"The view \"v\" cannot be dropped. It is referred to from The table \"c\""),
            std::u16string::npos)
      << platform::Utf16ToUtf8(kept);
  ASSERT_EQ(Exec(u"DROP TABLE c"), u"done");

  TqvAbstractSession* other = OpenSession(u"Bert");
  TqvAbstractDatabase* database = OpenDatabase(other);
  ASSERT_NE(database, nullptr);
  TqvAbstractCursor* held = nullptr;
  ASSERT_EQ(database->CursorOpen(held, u"u", u"", 1, 0, 0, false), 0);
  const std::u16string refused = Exec(u"DROP VIEW v");
  EXPECT_NE(refused.find(u"Unable to open cursor on table \"u\". Reason: "), std::u16string::npos)
      << platform::Utf16ToUtf8(refused);
  EXPECT_EQ(Select(u"SELECT * FROM v"), (Rows{{u"1"}}));
  fQuery->Close();
  held->Free();
  EXPECT_EQ(Exec(u"DROP VIEW v"), u"done");
}

// A view may read the system tables; a view on a session table is refused.
TEST_F(SqlDataDefEngineTest, AViewMayReadASystemTable)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT)"), u"done");
  EXPECT_EQ(Exec(u"CREATE VIEW v AS SELECT * FROM #TABLES"), u"done");
  EXPECT_EQ(Exec(u"CREATE VIEW w AS SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME = 't'"), u"done");
  EXPECT_EQ(Select(u"SELECT * FROM w"), (Rows{{u"t"}}));
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM v"), (Rows{{u"1"}}));
  const std::u16string refused = Exec(u"CREATE TABLE #s (a INT); CREATE VIEW x AS SELECT * FROM #s");
  EXPECT_NE(refused.find(u"Views on temporary tables are not supported"), std::u16string::npos)
      << platform::Utf16ToUtf8(refused);
}

// A stored function is checked where it is called: its arguments against
// the parameters' types, and in a selection list it may neither change
// data nor return a table.
TEST_F(SqlDataDefEngineTest, StoredFunctionCallsAreCheckedWhereTheyStand)
{
  ASSERT_EQ(Exec(u"CREATE TABLE t (a INT, d DATE, s VARCHAR(10))"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO t (a, d, s) VALUES (1, CURRENT_DATE, 'abc')"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION on_day(x DATE) RETURNS INTEGER RETURN 1"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION as_text(x VARCHAR(10)) RETURNS INTEGER RETURN 2"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION rows_of() RETURNS TABLE READS SQL DATA RETURN SELECT a FROM t"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION adds(x INTEGER) RETURNS INTEGER MODIFIES SQL DATA "
                 u"BEGIN INSERT INTO t (a) VALUES (x); RETURN x; END"),
            u"done");
  EXPECT_EQ(Select(u"SELECT on_day(d), as_text(s), as_text(NULL) FROM t"), (Rows{{u"1", u"2", u"2"}}));
  struct TCase {
    const char16_t* Text;
    const char16_t* Refusal;
  };
  const TCase cases[] = {
      {u"SELECT on_day('abc') FROM t", u"Type mismatch between formal and actual argument"},
      {u"SELECT on_day(s) FROM t", u"Type mismatch between formal and actual argument"},
      {u"SELECT a FROM t WHERE as_text(d) = 2", u"Type mismatch between formal and actual argument"},
      {u"SELECT rows_of() FROM t", u"Functions that return a table as result may not be called in this context:rows_of"},
      {u"SELECT adds(5) FROM t", u"Functions that modify data may not be called in this context:adds"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Text));
    const std::u16string refused = Refusal(c.Text);
    EXPECT_NE(refused.find(c.Refusal), std::u16string::npos) << platform::Utf16ToUtf8(refused);
  }
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM t"), (Rows{{u"1"}}));
}

// A stored DROP PROCEDURE or DROP FUNCTION keeps its kind (the stored form
// carries it), so it never drops a routine of the other kind; a tree stored
// without the kind still loads, as a DROP ROUTINE.
TEST_F(SqlDataDefEngineTest, AStoredDropKeepsItsKindAndOldTreesLoad)
{
  using TKind = IqvSqlPSMDictionary::TRoutineKind;
  ASSERT_EQ(Run(u"CREATE PROCEDURE q() BEGIN LEAVE; END; CREATE PROCEDURE drops() BEGIN DROP FUNCTION q; END"),
            u"done");
  const std::u16string kept = Run(u"CALL drops()");
  EXPECT_NE(kept.find(u"No function found with the name \"q\""), std::u16string::npos) << platform::Utf16ToUtf8(kept);
  EXPECT_TRUE(Exists(TKind::Procedure, u"q"));

  // The same tree in the form without the kind: the node's version 1 and
  // no Int32 kind after the two Booleans.
  {
    TqvSqlDictionaryLock lock(Routines());
    platform::TStream* stored = Routines().GetBegin(TKind::Procedure, u"drops");
    ASSERT_NE(stored, nullptr);
    std::string bytes(static_cast<size_t>(stored->Size()), '\0');
    stored->SetPosition(0);
    stored->ReadBuffer(bytes.data(), stored->Size());
    Routines().GetEnd(TKind::Procedure, u"drops");
    const std::string name = "\x11TqvSqlDROPROUTINE";
    const size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at - 4, 4), std::string("\x02\0\0\0", 4));
    bytes[at - 4] = 1;
    const size_t kind = at + name.size() + 4 + 4 + 1 + 2;  // qualifier "", name "p", IF EXISTS, RESTRICT
    ASSERT_EQ(bytes.substr(kind, 4), std::string("\x02\0\0\0", 4));
    bytes.erase(kind, 4);
    std::u16string description, source;
    ASSERT_TRUE(Routines().GetInfo(TKind::Procedure, u"drops", description, source));
    Routines().Delete(TKind::Procedure, u"drops");
    Routines().AddBegin(TKind::Procedure, u"drops")->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Routines().AddEnd(TKind::Procedure, u"drops", u"", description, source);
  }
  ASSERT_EQ(Run(u"CALL drops()"), u"done");
  EXPECT_FALSE(Exists(TKind::Procedure, u"q"));
}

}  // namespace
}  // namespace qvsqlDataDefEngine_test
}  // namespace quill::test
