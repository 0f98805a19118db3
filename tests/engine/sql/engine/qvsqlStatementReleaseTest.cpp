// What a batch opens, it closes: statements run through the server
// statement on the real engine hand back their tables and result cursors.
// A data-changing or querying statement that has run, in the same batch or
// kept prepared beside it, never keeps a later DROP TABLE or ALTER TABLE
// of its table from its exclusive open; the engine's count of cursors
// after a batch is what it was before, plus the one result the caller
// holds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlStatementRelease_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlStatementReleaseTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    ASSERT_EQ(Exec(u"CREATE TABLE t (a INTEGER, b VARCHAR(10))"), u"done");
    ASSERT_EQ(Exec(u"INSERT INTO t VALUES (1, 'x'); INSERT INTO t VALUES (2, 'y'); INSERT INTO t VALUES (3, 'z')"),
              u"done");
    // The session's SQL database opens its dictionaries with the first
    // statement and keeps them: counts start after one.
    TqvSqlStatement* first = Prepared(u"SELECT * FROM t");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Run(*first), 0);
    first->Free();
  }
  int32_t Cursors() const { return fEngine->ObjectCount(TqvServerObjectKind::Cursor); }
  // One run of a prepared statement; its code, the error text traced. The
  // result cursor, when there is one, is handed to aCursor or freed.
  TqvErrorCode Run(TqvSqlStatement& aStatement, TqvAbstractCursor** aCursor = nullptr)
  {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    const TqvErrorCode code = aStatement.Exec(cursor, 0, &result);
    EXPECT_EQ(code, 0) << Utf8(ErrorTextOf(result));
    if (aCursor)
      *aCursor = cursor;
    else if (cursor)
      cursor->Free();
    return code;
  }
};

// The statement before DROP TABLE or ALTER TABLE in one batch has opened
// the table; the batch unbinds it before the exclusive open.
TEST_F(SqlStatementReleaseTest, AStatementEarlierInTheBatchReleasesItsTableForDropAndAlter)
{
  const char16_t* firsts[] = {
      u"UPDATE t SET a = 2",
      u"UPDATE t SET a = a + 1 WHERE b IN (SELECT b FROM t WHERE a > 1)",
      u"DELETE FROM t WHERE a = 3",
      u"INSERT INTO t VALUES (4, 'w')",
      u"SELECT * FROM t",
  };
  const char16_t* lasts[] = {u"ALTER TABLE t ADD COLUMN c INTEGER", u"DROP TABLE t"};
  for (const char16_t* first : firsts)
    for (const char16_t* last : lasts) {
      const std::u16string text = std::u16string(first) + u"; " + last;
      SCOPED_TRACE(Utf8(text));
      EXPECT_EQ(Exec(text), u"done");
      if (last == lasts[1])
        ASSERT_EQ(Exec(u"CREATE TABLE t (a INTEGER, b VARCHAR(10)); INSERT INTO t VALUES (1, 'x')"), u"done");
      else
        ASSERT_EQ(Exec(u"ALTER TABLE t DROP COLUMN c"), u"done");
    }
}

// A statement prepared and run once, then kept for later runs, lets
// another statement alter or drop its table; its next run binds anew.
TEST_F(SqlStatementReleaseTest, AKeptStatementThatHasRunLetsItsTableBeAlteredAndDropped)
{
  const char16_t* kepts[] = {
      u"UPDATE t SET a = a + 1",
      u"DELETE FROM t WHERE a > 100",
      u"INSERT INTO t (a, b) VALUES (7, 'k')",
      u"SELECT a, b FROM t WHERE a > 0",
  };
  for (const char16_t* kept : kepts) {
    SCOPED_TRACE(Utf8(kept));
    TqvSqlStatement* statement = Prepared(kept);
    ASSERT_NE(statement, nullptr);
    ASSERT_EQ(Run(*statement), 0);
    EXPECT_EQ(Exec(u"ALTER TABLE t ADD COLUMN c INTEGER"), u"done");
    // Bound again over the altered table.
    EXPECT_EQ(Run(*statement), 0);
    EXPECT_EQ(Exec(u"DROP TABLE t"), u"done");
    ASSERT_EQ(Exec(u"CREATE TABLE t (a INTEGER, b VARCHAR(10)); INSERT INTO t VALUES (1, 'x')"), u"done");
    EXPECT_EQ(Run(*statement), 0);
    statement->Free();
  }
}

// Batches that leave no result, and batches whose last statement is a
// query, run many times: a prepared batch may keep the tables it bound
// between runs (and, from its second run on, the table of its result), but
// from the second run on the count of engine cursors stays put, at least
// the count of the first run, plus one while the caller holds the result;
// freed, the batch leaves the count it found.
TEST_F(SqlStatementReleaseTest, ABatchLeavesNoCursorButTheResultItHandsOver)
{
  struct TCase {
    const char16_t* Text;
    bool Result;  // the batch hands a result cursor over
  };
  const TCase cases[] = {
      {u"SELECT * FROM t; INSERT INTO t VALUES (5, 'v')", false},
      {u"SELECT a FROM t WHERE a > 1; DELETE FROM t WHERE a = 5", false},
      {u"SELECT * FROM t; SELECT b FROM t", true},
      {u"SELECT * FROM t; BEGIN SELECT a FROM t; END", true},
      {u"BEGIN SELECT * FROM t; SELECT a FROM t; END", true},
      {u"DECLARE i INTEGER; SET i = 0; WHILE i < 3 DO SELECT * FROM t; SET i = i + 1; END WHILE", false},
      {u"DECLARE i INTEGER; SET i = 0; REPEAT SELECT a FROM t; SET i = i + 1; UNTIL i >= 3 END REPEAT", false},
      {u"DECLARE i INTEGER; SET i = 0; WHILE i < 3 DO SELECT * FROM t; SET i = i + 1; END WHILE; SELECT b FROM t",
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    const int32_t before = Cursors();
    TqvSqlStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    int32_t first = -1;
    int32_t steady = -1;
    for (int32_t run = 0; run < 4; ++run) {
      SCOPED_TRACE(run);
      TqvAbstractCursor* cursor = nullptr;
      ASSERT_EQ(Run(*statement, &cursor), 0);
      EXPECT_EQ(cursor != nullptr, c.Result);
      const int32_t held = Cursors() - (cursor ? 1 : 0);
      if (cursor)
        cursor->Free();
      EXPECT_EQ(Cursors(), held);
      if (run == 0) {
        first = held;
        continue;
      }
      if (steady < 0) {
        steady = held;
        EXPECT_GE(steady, first);
      }
      EXPECT_EQ(held, steady);
    }
    statement->Free();
    EXPECT_EQ(Cursors(), before);
  }
}

// The same through TqvQuery, one statement after another as a user types
// them: every statement is freed when the next is set, so nothing stays.
TEST_F(SqlStatementReleaseTest, QueriesAndChangesThroughTqvQueryLeaveNoCursor)
{
  const int32_t before = Cursors();
  for (int32_t run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Exec(u"SELECT * FROM t; INSERT INTO t VALUES (6, 'u')"), u"done");
    EXPECT_EQ(Select(u"SELECT a FROM t WHERE a = 1; SELECT b FROM t WHERE a = 2"), (Rows{{u"y"}}));
    fQuery->Close();
    EXPECT_EQ(Exec(u"UPDATE t SET b = 'q' WHERE a = 6; DELETE FROM t WHERE a = 6"), u"done");
    fQuery->Close();
    fQuery->SetSQL(u"");
    EXPECT_EQ(Cursors(), before);
  }
}

}  // namespace
}  // namespace qvsqlStatementRelease_test
}  // namespace quill::test
