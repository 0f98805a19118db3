// Value expressions in the select list, run through TqvQuery on the real
// engine: interval literals, the text that COALESCE and CASE give (never
// padded beyond its own value), and built-in functions with NULL and with
// column arguments. Where SQLite has the same function, its answer is the
// reference.
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlValueExpressionsQuery_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlValueExpressionsQueryTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE s (k INTEGER, c VARCHAR(255), w NVARCHAR(40))");
    Both("INSERT INTO s VALUES (1, 'beta', 'wide')");
    Both("INSERT INTO s VALUES (2, NULL, NULL)");
    Both("INSERT INTO s VALUES (3, 'a longer text', NULL)");
  }
};

// An interval literal stands as a value of its own, and moves a date.
TEST_F(SqlValueExpressionsQueryTest, AnIntervalLiteralIsAValue)
{
  EXPECT_EQ(Refusal(u"SELECT INTERVAL '1' DAY FROM s WHERE k = 1"), u"opened");
  EXPECT_EQ(Refusal(u"SELECT k, INTERVAL - '1 12' DAY TO HOUR FROM s WHERE k = 1"), u"opened");
  // Its value is the empty text; its text form shows the qualifier.
  EXPECT_EQ(Select(u"SELECT k, INTERVAL - '1 12' DAY TO HOUR FROM s WHERE k = 1"), (Rows{{u"1", u""}}));
  EXPECT_EQ(Select(u"SELECT DATE '2024-01-31' + INTERVAL '1' MONTH FROM s WHERE k = 1"),
            Select(u"SELECT DATE '2024-02-29' FROM s WHERE k = 1"));
}

// COALESCE and CASE over VARCHAR columns and text literals of different
// lengths give each value as it is, as SQLite does.
TEST_F(SqlValueExpressionsQueryTest, CoalesceAndCaseNeverPadText)
{
  const char* queries[] = {
      "SELECT k, COALESCE(c, 'x') FROM s ORDER BY k",
      "SELECT k, COALESCE('alpha', 'trail ') FROM s ORDER BY k",
      "SELECT k, COALESCE(c, 'fallback text') FROM s ORDER BY k",
      "SELECT k, COALESCE(w, c, 'none') FROM s ORDER BY k",
      "SELECT k, CASE WHEN c IS NULL THEN 'x' ELSE c END FROM s ORDER BY k",
      "SELECT k, CASE k WHEN 1 THEN 'one' WHEN 2 THEN 'a much longer two' ELSE c END FROM s ORDER BY k",
      "SELECT k, COALESCE(c, 'x') || '|' FROM s ORDER BY k",
  };
  for (const char* query : queries)
    Expect(query, query, InOrder);
}

// Built-in functions: a bare NULL argument gives their NULL result
// ("<null>" for the text functions), TOSTRINGLEN cuts to a length that a
// column gives or that is negative.
TEST_F(SqlValueExpressionsQueryTest, BuiltInFunctionsTakeNullAndColumnArguments)
{
  struct TCase {
    const char16_t* Query;
    Rows Expected;
  };
  const TCase cases[] = {
      {u"SELECT ABS(NULL), UPPER(NULL), LOWER(NULL), CEILING(NULL), FLOOR(NULL), ROUND(NULL) FROM s WHERE k = 1",
       {{u"<null>", u"<null>", u"<null>", u"<null>", u"<null>", u"<null>"}}},
      {u"SELECT TOSTRING(NULL), TOSTRINGLEN(NULL, 3), SQRT(NULL) FROM s WHERE k = 1",
       {{u"<null>", u"<nu", u"<null>"}}},
      {u"SELECT k, TOSTRINGLEN(c, -1), TOSTRINGLEN(c, 0) FROM s ORDER BY k",
       {{u"1", u"", u""}, {u"2", u"", u""}, {u"3", u"", u""}}},
      {u"SELECT k, TOSTRINGLEN(c, k), TOSTRINGLEN(c, k + 1) FROM s ORDER BY k",
       {{u"1", u"b", u"be"}, {u"2", u"<n", u"<nu"}, {u"3", u"a l", u"a lo"}}},
      {u"SELECT k, UPPER(c), TOSTRING(c) FROM s ORDER BY k",
       {{u"1", u"BETA", u"beta"}, {u"2", u"<null>", u"<null>"}, {u"3", u"A LONGER TEXT", u"a longer text"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Query));
    EXPECT_EQ(Refusal(c.Query), u"opened");
    EXPECT_EQ(Select(c.Query), c.Expected);
  }
}

}  // namespace
}  // namespace qvsqlValueExpressionsQuery_test
}  // namespace quill::test
