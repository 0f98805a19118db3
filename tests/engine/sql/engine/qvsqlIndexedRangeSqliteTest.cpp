// Ranges of an indexed integer column bounded from both sides, read along
// the index: the engine (materialized and live, and as one prepared
// statement run with changing parameters) gives SQLite's rows for every
// column type, ascending and descending indices, NULL keys, bounds past the
// column type's range, bounds that are no integers, NULL bounds, negated
// comparisons and empty ranges.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlIndexedRangeSqlite_test {
namespace {

class SqlIndexedRangeSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"n", {{u"id", qvtInt32}, {u"s", qvtInt16}, {u"a", qvtInt32}, {u"g", qvtInt64}, {u"w", qvtWord16}});
    ASSERT_NO_FATAL_FAILURE(Both("", "CREATE TABLE n (id INTEGER, s INTEGER, a INTEGER, g INTEGER, w INTEGER)"));
    for (int i = 1; i <= 60; ++i) {
      auto orNull = [i](int aEvery, const std::string& aValue) { return i % aEvery == 0 ? "NULL" : aValue; };
      const std::string values = std::to_string(i) + ", " + orNull(7, std::to_string(i % 9 - 4)) + ", " +
                                 orNull(5, std::to_string((i * 13) % 11 - 3)) + ", " +
                                 orNull(6, std::to_string((int64_t(i) - 20) * 1000000007LL)) + ", " +
                                 orNull(8, std::to_string(i * 1409 % 65536));
      ASSERT_NO_FATAL_FAILURE(Both("INSERT INTO n (id, s, a, g, w) VALUES (" + values + ")"));
    }
    for (const char* index : {"CREATE INDEX n_s ON n (s)", "CREATE INDEX n_a ON n (a DESC)",
                              "CREATE INDEX n_g ON n (g)", "CREATE INDEX n_w ON n (w DESC)"})
      ASSERT_NO_FATAL_FAILURE(Both(index));
  }

  // SQLite's ids for the condition with :p and :q replaced, sorted.
  Rows Theirs(const std::string& aCondition, const TParamValue& aP, const TParamValue& aQ)
  {
    return SortedRows(fLite.Select("SELECT id FROM n WHERE " + WithParams(aCondition, aP, aQ)));
  }

  // The engine's ids for the condition with the open query's parameters
  // set anew (the query stays prepared between calls), sorted.
  Rows OursWith(const TParamValue& aP, const TParamValue& aQ)
  {
    fQuery->Close();
    SetParam(*fQuery, u"p", aP);
    SetParam(*fQuery, u"q", aQ);
    fQuery->Open();
    Rows rows = SortedRows(ReadRows());
    fQuery->Close();
    return rows;
  }
};

// Each condition runs as one prepared query per mode through every pair of
// bounds in turn: integer bounds (inside, reversed, equal, past the type's
// range on either side: a and w have descending indices, whose ranges start
// at the upper bound), a double bound, a NULL bound, and integers again
// after them.
TEST_F(SqlIndexedRangeSqliteTest, ClosedRangesOfIndexedIntegersGiveSqlitesRows)
{
  const std::vector<std::pair<TParamValue, TParamValue>> bounds = {
      {IntParam(-2), IntParam(3)},
      {IntParam(3), IntParam(-2)},
      {IntParam(1), IntParam(1)},
      {IntParam(-100000), IntParam(2)},
      {IntParam(0), IntParam(100000)},
      {IntParam(-100000), IntParam(100000)},
      {DoubleParam(-1.5), IntParam(2)},
      {IntParam(-1), DoubleParam(2.5)},
      {DoubleParam(-1.0), DoubleParam(4.0)},
      {NullParam(), IntParam(2)},
      {IntParam(-3), NullParam()},
      {IntParam(-4), IntParam(4)},
      {IntParam(-5000000000LL), IntParam(9000000000LL)},
      {IntParam(30000), IntParam(70000)},
      {IntParam(-1), IntParam(0)}};
  const char* const conditions[] = {
      "s BETWEEN :p AND :q",
      "a BETWEEN :p AND :q",
      "g BETWEEN :p AND :q",
      "w BETWEEN :p AND :q",
      "s >= :p AND s <= :q",
      "a > :p AND a < :q",
      "a <= :q AND a >= :p",
      "NOT (s < :p) AND NOT (s > :q)",
      "s > :p AND s <= :q AND id > 10",
      "a >= :p AND a <= :q AND s >= :p",
      "g >= :p AND g < :q",
  };
  for (const char* condition : conditions)
    for (bool live : {false, true}) {
      SCOPED_TRACE(std::string(condition) + (live ? " (live)" : ""));
      fQuery->Close();
      fQuery->SetRequestLive(live);
      fQuery->SetSQL(u"SELECT id FROM n WHERE " + platform::Utf8ToUtf16(condition));
      for (const auto& [p, q] : bounds) {
        SCOPED_TRACE(p.Text() + ", " + q.Text());
        try {
          EXPECT_EQ(OursWith(p, q), Theirs(condition, p, q));
        } catch (const platform::Exception& e) {
          ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        }
      }
    }
}

}  // namespace
}  // namespace qvsqlIndexedRangeSqlite_test
}  // namespace quill::test
