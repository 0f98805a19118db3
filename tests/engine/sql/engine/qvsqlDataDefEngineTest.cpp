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

}  // namespace
}  // namespace qvsqlDataDefEngine_test
}  // namespace quill::test
