// Ranges of an indexed integer column bounded from both sides, read along
// the index: the engine (materialized and live, and as one prepared
// statement run with changing parameters) gives SQLite's rows for every
// column type, ascending and descending indices, NULL keys, bounds past the
// column type's range, bounds that are no integers, NULL bounds, negated
// comparisons and empty ranges.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlIndexedRangeSqlite_test {
namespace {

// A parameter's value: an integer, a double or NULL (an integer parameter
// without a value).
struct TValue {
  enum TKind { Integer, Double, Null } Kind = Integer;
  int64_t Int = 0;
  double Dbl = 0;

  std::string Text() const
  {
    switch (Kind) {
      case Integer:
        return std::to_string(Int);
      case Double: {
        std::string text = std::to_string(Dbl);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.')
          text += '0';
        return text;
      }
      default:
        return "NULL";
    }
  }
};

TValue Int(int64_t aValue)
{
  return {TValue::Integer, aValue, 0};
}
TValue Dbl(double aValue)
{
  return {TValue::Double, 0, aValue};
}
TValue Null()
{
  return {TValue::Null, 0, 0};
}

class SqlIndexedRangeSqliteTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    CreateTable(u"n", {{u"id", qvtInt32}, {u"s", qvtInt16}, {u"a", qvtInt32}, {u"g", qvtInt64}, {u"w", qvtWord16}});
    ASSERT_NO_FATAL_FAILURE(fLite.Exec("CREATE TABLE n (id INTEGER, s INTEGER, a INTEGER, g INTEGER, w INTEGER)"));
    for (int i = 1; i <= 60; ++i) {
      auto orNull = [i](int aEvery, const std::string& aValue) { return i % aEvery == 0 ? "NULL" : aValue; };
      const std::string values = std::to_string(i) + ", " + orNull(7, std::to_string(i % 9 - 4)) + ", " +
                                 orNull(5, std::to_string((i * 13) % 11 - 3)) + ", " +
                                 orNull(6, std::to_string((int64_t(i) - 20) * 1000000007LL)) + ", " +
                                 orNull(8, std::to_string(i * 1409 % 65536));
      const std::string insert = "INSERT INTO n (id, s, a, g, w) VALUES (" + values + ")";
      ASSERT_NO_FATAL_FAILURE(fLite.Exec(insert));
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(insert)), u"done") << insert;
    }
    for (const char* index : {"CREATE INDEX n_s ON n (s)", "CREATE INDEX n_a ON n (a DESC)",
                              "CREATE INDEX n_g ON n (g)", "CREATE INDEX n_w ON n (w DESC)"}) {
      ASSERT_NO_FATAL_FAILURE(fLite.Exec(index));
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(index)), u"done") << index;
    }
  }

  static void SetParam(TqvQuery& aQuery, const char16_t* aName, const TValue& aValue)
  {
    platform::TParam* param = aQuery.Params().ParamByName(aName);
    switch (aValue.Kind) {
      case TValue::Integer:
        param->SetAsLargeInt(aValue.Int);
        break;
      case TValue::Double:
        param->SetAsFloat(aValue.Dbl);
        break;
      default:
        param->SetDataType(platform::ftInteger);
        param->Clear();
        break;
    }
  }

  // SQLite's ids for the condition with :p and :q replaced, sorted.
  Utf8Rows Theirs(const std::string& aCondition, const TValue& aP, const TValue& aQ)
  {
    std::string text = aCondition;
    for (const auto& [name, value] : {std::pair{":p", aP}, std::pair{":q", aQ}})
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, 2, value.Text());
    Utf8Rows rows = fLite.SelectUtf8("SELECT id FROM n WHERE " + text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The engine's ids for the condition with the open query's parameters
  // set anew (the query stays prepared between calls), sorted.
  Utf8Rows Ours(const TValue& aP, const TValue& aQ)
  {
    fQuery->Close();
    SetParam(*fQuery, u"p", aP);
    SetParam(*fQuery, u"q", aQ);
    fQuery->Open();
    Utf8Rows rows = ToUtf8(ReadRows());
    fQuery->Close();
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TSqlitePeer fLite;
};

// Each condition runs as one prepared query per mode through every pair of
// bounds in turn: integer bounds (inside, reversed, equal, past the type's
// range on either side: a and w have descending indices, whose ranges start
// at the upper bound), a double bound, a NULL bound, and integers again
// after them.
TEST_F(SqlIndexedRangeSqliteTest, ClosedRangesOfIndexedIntegersGiveSqlitesRows)
{
  const std::vector<std::pair<TValue, TValue>> bounds = {
      {Int(-2), Int(3)},          {Int(3), Int(-2)},
      {Int(1), Int(1)},           {Int(-100000), Int(2)},
      {Int(0), Int(100000)},      {Int(-100000), Int(100000)},
      {Dbl(-1.5), Int(2)},        {Int(-1), Dbl(2.5)},
      {Dbl(-1.0), Dbl(4.0)},      {Null(), Int(2)},
      {Int(-3), Null()},          {Int(-4), Int(4)},
      {Int(-5000000000LL), Int(9000000000LL)}, {Int(30000), Int(70000)},
      {Int(-1), Int(0)}};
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
          EXPECT_EQ(Ours(p, q), Theirs(condition, p, q));
        } catch (const platform::Exception& e) {
          ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        }
      }
    }
}

}  // namespace
}  // namespace qvsqlIndexedRangeSqlite_test
}  // namespace quill::test
