// Stored routines that call themselves, through the server statement on
// the real engine: calls nest up to a fixed depth and a deeper call fails
// with a statement error; the process, the session and the engine's
// cursors are unharmed, and a bounded recursion within the limit runs.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlRoutineNesting_test {
namespace {

class SqlRoutineNestingTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    ASSERT_EQ(Exec(u"CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"), u"done");
  }
  int32_t Cursors() const { return fEngine->ObjectCount(TqvServerObjectKind::Cursor); }
};

// The statement error, as TqvQuery reports it.
const auto kTooDeep = ::testing::HasSubstr(
    platform::Utf16ToUtf8(u"\r\nMaximum nesting level of stored procedure and function calls (32) exceeded [$3CA0/15520]"));

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

TEST_F(SqlRoutineNestingTest, UnboundedRecursionFailsWithAnErrorAndBoundedRecursionRuns)
{
  ASSERT_EQ(Exec(u"CREATE FUNCTION rec(x INTEGER) RETURNS INTEGER RETURN rec(x)"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION recb(x INTEGER) RETURNS INTEGER BEGIN DECLARE y INTEGER; "
                 u"SET y = recb(x + 1); RETURN y; END"),
            u"done");
  ASSERT_EQ(Exec(u"CREATE PROCEDURE down(IN n INTEGER) BEGIN CALL down(n + 1); END"), u"done");
  ASSERT_EQ(Exec(u"CREATE PROCEDURE scan(IN n INTEGER) READS SQL DATA BEGIN SELECT * FROM t; CALL scan(n + 1); END"), u"done");
  ASSERT_EQ(Exec(u"CREATE FUNCTION sumto(n INTEGER) RETURNS INTEGER "
                 u"RETURN CASE WHEN n <= 0 THEN 0 ELSE n + sumto(n - 1) END"),
            u"done");
  const int32_t cursors = Cursors();
  for (int32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(Utf8(Refusal(u"SELECT rec(1) FROM t")), kTooDeep);
    EXPECT_THAT(Utf8(Refusal(u"SELECT recb(a) FROM t")), kTooDeep);
    EXPECT_THAT(Utf8(Exec(u"CALL down(1)")), kTooDeep);
    EXPECT_THAT(Utf8(Exec(u"CALL scan(1)")), kTooDeep);
    EXPECT_THAT(Utf8(Refusal(u"SELECT sumto(40) FROM t")), kTooDeep);
    // 31 nested calls below the statement's own.
    EXPECT_EQ(Select(u"SELECT sumto(31), sumto(10) FROM t"), (Rows{{u"496", u"55"}}));
    fQuery->Close();
    EXPECT_EQ(Cursors(), cursors);
  }
}

}  // namespace
}  // namespace qvsqlRoutineNesting_test
}  // namespace quill::test
