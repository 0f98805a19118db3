// The failure memo over the SQL corpus: a sample of its statements and a
// few thousand mutations of them here; every statement under the label
// "slow" (SqlParseCorpusFull.cpp).
#include "tests/engine/sql/front/SqlParseCorpus.h"

#include <span>

namespace quill {
namespace qvSQLParseCorpus_test {
namespace {

TEST(SqlParseCorpusTest, TheMemoChangesNothingOnASampleAndItsMutations)
{
  test::CheckMemoOverCorpus(20, 3000);
}

// Recognizes each text twice over (the second round meets every shape
// remembered) and checks that the memo changes nothing; the number of texts
// accepted.
int32_t AcceptedTwice(std::span<const std::u16string> aTexts)
{
  int32_t accepted = 0;
  for (int32_t round = 0; round < 2; ++round)
    for (const std::u16string& text : aTexts)
      EXPECT_TRUE(test::MemoChangesNothing(text, accepted));
  return accepted;
}

// Statements of the same token codes, in one text and in the texts after
// it on the same thread, are recognized from what the first recognition
// kept: the items, the acceptance and the farthest failure stay those of
// recognizing them afresh, also where the same start is followed by more
// rows, another clause or a failure, and where only parts of statements
// repeat.
TEST(SqlParseCorpusTest, RepeatedStatementShapesRecognizeAsAfresh)
{
  const std::u16string texts[] = {
      u"INSERT INTO t VALUES (1, 'a'); INSERT INTO u VALUES (2, 'b'); INSERT INTO t VALUES (3, 'c'), (4, 'd'); "
      u"INSERT INTO t VALUES (5, 'e')",
      u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (1), (2); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1) x",
      u"SELECT a FROM t WHERE a = 1; SELECT b FROM u WHERE b = 2; SELECT b FROM u WHERE b = 2 ORDER BY b",
      u"SELECT a FROM t; SELECT a FROM t WHERE",
      u"#B+ SELECT 1 FROM t; SELECT 1 FROM t; #B+ SELECT 1 FROM t; SELECT 1 FROM t t2",
      u"BEGIN SELECT 1 FROM t; END; SELECT 1 FROM t; BEGIN SELECT 1 FROM t; SELECT 1 FROM t; END",
  };
  EXPECT_EQ(AcceptedTwice(texts), 8);

  // Long conditions (hundreds of tokens, nested) of one shape with other
  // names and values, then the shape with a clause more or a failure at its
  // end.
  auto condition = [](const std::u16string& aColumn, int32_t aValue) {
    std::u16string text;
    for (int32_t i = 0; i < 40; ++i)
      text += (i ? u" OR (" : u"(") + aColumn + u" > " + std::u16string(1, char16_t(u'0' + (aValue + i) % 10)) +
              u" AND " + aColumn + u" IN (1, 2))";
    return text;
  };
  const std::u16string longTexts[] = {
      u"SELECT a FROM t WHERE " + condition(u"a", 1) + u"; SELECT b FROM u WHERE " + condition(u"b", 2) +
          u"; SELECT b FROM u WHERE " + condition(u"b", 3) + u" ORDER BY b",
      u"SELECT a FROM t WHERE " + condition(u"a", 1) + u"; SELECT a FROM t WHERE " + condition(u"c", 4) + u" OR",
  };
  EXPECT_EQ(AcceptedTwice(longTexts), 2);

  // Parts of statements (selected and value expressions, comparisons, CASE,
  // IN, BETWEEN) that come back in statements of other shapes, in other
  // places, cut short or followed by more.
  const std::u16string partTexts[] = {
      u"SELECT a+b*2, CASE WHEN a<b-3 THEN 111 WHEN a<=b THEN 222 ELSE 444 END FROM t1 WHERE c>d AND e IN (1, 2)",
      u"SELECT CASE WHEN a<b-3 THEN 111 WHEN a<=b THEN 222 ELSE 444 END, a+b*2-c FROM t1 WHERE e IN (1, 2) OR c>d",
      u"SELECT a FROM t1 WHERE b BETWEEN c-2 AND d+2 AND e IN (1, 2, 3) ORDER BY a, b",
      u"SELECT a+b*2 FROM t1 WHERE b BETWEEN c-2 AND d+2 OR c>d+1; SELECT a+b*2 FROM t1 WHERE e IN (1, 2",
      u"SELECT CASE WHEN a<b-3 THEN 111 WHEN a<=b THEN 222 END FROM t1 WHERE c>d AND b BETWEEN c-2 AND",
      u"UPDATE t1 SET a = a+b*2 WHERE c>d AND e IN (1, 2); DELETE FROM t1 WHERE b BETWEEN c-2 AND d+2",
  };
  EXPECT_EQ(AcceptedTwice(partTexts), 8);
}

}  // namespace
}  // namespace qvSQLParseCorpus_test
}  // namespace quill
