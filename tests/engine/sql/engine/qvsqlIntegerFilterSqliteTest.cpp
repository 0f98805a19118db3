// Filters that compare stored integer columns with parameters and literals,
// run on the engine, materialized and live, and on SQLite (in process, the
// same rows): the same rows for every column type, operator, NOT, NULLs,
// right sides that are no integers, and conditions where such comparisons
// lead, follow or stand beside other factors.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlIntegerFilterSqlite_test {
namespace {

// A WHERE condition with parameters :p and :q (their values in SQLite's
// text).
struct TCondition {
  std::string Text;
  std::optional<TParamValue> P;
  std::optional<TParamValue> Q;
};

class SqlIntegerFilterSqliteTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"n", {{u"id", qvtInt32},
                       {u"s", qvtInt16},
                       {u"a", qvtInt32},
                       {u"g", qvtInt64},
                       {u"w", qvtWord16},
                       {u"b", qvtNullString, 10},
                       {u"f1", qvtNullString, 4},
                       {u"f2", qvtInt8},
                       {u"f3", qvtNullString, 4},
                       {u"k", qvtInt32}});
    ASSERT_NO_FATAL_FAILURE(Both("", "CREATE TABLE n (id INTEGER, s INTEGER, a INTEGER, g INTEGER, w INTEGER, b TEXT, "
                                     "f1 TEXT, f2 INTEGER, f3 TEXT, k INTEGER)"));
    const char* words[] = {"kiwi", "apfel", "birne"};
    for (int i = 1; i <= 48; ++i) {
      auto orNull = [i](int aEvery, const std::string& aValue) { return i % aEvery == 0 ? "NULL" : aValue; };
      const std::string values = std::to_string(i) + ", " + orNull(7, std::to_string(i % 9 - 4)) + ", " +
                                 orNull(5, std::to_string((i * 13) % 11 - 3)) + ", " +
                                 orNull(6, std::to_string((int64_t(i) - 20) * 1000000007LL)) + ", " +
                                 orNull(8, std::to_string(i * 1409 % 65536)) + ", " +
                                 orNull(4, std::string("'") + words[i % 3] + "'") + ", " +
                                 orNull(2, "'f'") + ", " + orNull(3, std::to_string(i % 5)) + ", " +
                                 orNull(5, "'g'") + ", " + orNull(3, std::to_string(i * 7 % 17 - 8));
      ASSERT_NO_FATAL_FAILURE(Both("INSERT INTO n (id, s, a, g, w, b, f1, f2, f3, k) VALUES (" + values + ")"));
    }
  }

  // The ids the engine selects, sorted.
  Rows Engine(const TCondition& aCondition, bool aLive)
  {
    fQuery->Close();
    fQuery->SetRequestLive(aLive);
    fQuery->SetSQL(u"SELECT id FROM n WHERE " + platform::Utf8ToUtf16(aCondition.Text));
    for (const auto& [name, value] : {std::pair{u"p", aCondition.P}, std::pair{u"q", aCondition.Q}})
      if (value)
        SetParam(*fQuery, name, *value);
    fQuery->Open();
    Rows rows = SortedRows(ReadRows());
    fQuery->Close();
    return rows;
  }

  void CompareAll(const std::vector<TCondition>& aConditions)
  {
    for (const TCondition& condition : aConditions) {
      const std::string text = WithParams(condition.Text, condition.P, condition.Q);
      const Rows theirs = SortedRows(fLite.Select("SELECT id FROM n WHERE " + text));
      for (bool live : {false, true}) {
        SCOPED_TRACE(text + (live ? " (live)" : ""));
        try {
          EXPECT_EQ(Engine(condition, live), theirs);
        } catch (const platform::Exception& e) {
          ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        }
      }
    }
  }
};

// Every stored integer type against literals and parameters on the right,
// each operator, plain and negated: the right side as a literal, as an
// integer parameter, as a double parameter and as a NULL parameter.
TEST_F(SqlIntegerFilterSqliteTest, EachColumnTypeOperatorAndRightSideGivesSqlitesRows)
{
  std::vector<TCondition> conditions;
  for (const char* column : {"s", "a", "g", "w"})
    for (const char* op : {"=", "<>", "<", "<=", ">", ">="})
      for (const char* negation : {"", "NOT "}) {
        const std::string left = std::string(negation) + column + " " + op + " ";
        const std::string middle = std::string(column) == "g" ? "3000000021" : std::string(column) == "w" ? "30000" : "1";
        conditions.push_back({left + middle, {}, {}});
        conditions.push_back({left + "-2", {}, {}});
        conditions.push_back({left + ":p", IntParam(std::stoll(middle)), {}});
        conditions.push_back({left + ":p", IntParam(-3), {}});
        conditions.push_back({left + ":p", DoubleParam(1.5), {}});
        conditions.push_back({left + ":p", NullParam(), {}});
      }
  CompareAll(conditions);
}

// Integer comparisons before, after and beside other factors and terms;
// BETWEEN with parameters; the same parameter on two columns; columns whose
// NULL flags lie past the first byte.
TEST_F(SqlIntegerFilterSqliteTest, ComparisonsMixedWithOtherFactorsGiveSqlitesRows)
{
  CompareAll({
      {"a >= :p AND a <= :q", IntParam(-1), IntParam(4)},
      {"a BETWEEN :p AND :q", IntParam(-2), IntParam(3)},
      {"a NOT BETWEEN :p AND :q", IntParam(-2), IntParam(3)},
      {"g BETWEEN :p AND :q", IntParam(-5000000000LL), IntParam(9000000000LL)},
      {"s > :p AND b = 'kiwi'", IntParam(-2), {}},
      {"b = 'kiwi' AND s > :p", IntParam(-2), {}},
      {"s > :p AND b = 'kiwi' AND w < :q", IntParam(-2), IntParam(40000)},
      {"s < :p AND a < :p", IntParam(2), {}},
      {"s < :p OR a > :q", IntParam(-2), IntParam(5)},
      {"NOT (a > :p) AND w >= :q", IntParam(0), IntParam(20000)},
      {"a > :p AND a + 1 > :q", IntParam(-3), DoubleParam(0.5)},
      {"a IS NULL AND s = :p", IntParam(0), {}},
      {"s = :p AND a IS NULL", IntParam(0), {}},
      {"w > 65535 AND s < 0", {}, {}},
      {"a > :p AND s <> 2 AND g < 0 AND w > 100", IntParam(-2), {}},
      // Columns past the first byte of the NULL flags.
      {"k BETWEEN :p AND :q", IntParam(-3), IntParam(4)},
      {"k >= :p AND f2 < :q", IntParam(-5), IntParam(3)},
      {"NOT k = :p AND a > :q", IntParam(1), IntParam(-2)},
  });
}

// A live result walks the table along its primary key, many leaves long,
// and the range check answers most records where they are stored: forward
// and backward, with and without a range of the key, with NULLs the check
// leaves to the filter, the rows are SQLite's.
TEST_F(SqlIntegerFilterSqliteTest, LiveWalksAlongTheKeyGiveSqlitesRowsInBothDirections)
{
  const std::string create = "CREATE TABLE p (id INTEGER PRIMARY KEY, b INTEGER, c INTEGER)";
  ASSERT_NO_FATAL_FAILURE(Both(create));
  constexpr int kRows = 3000;
  std::string batch;
  for (int i = 1; i <= kRows; ++i) {
    const std::string b = i % 13 == 0 ? "NULL" : std::to_string(i * 37 % kRows);
    batch += "INSERT INTO p VALUES (" + std::to_string(i) + ", " + b + ", " + std::to_string(i % 7) + ");";
    if (i % 250 == 0) {
      ASSERT_NO_FATAL_FAILURE(Both(batch));
      batch.clear();
    }
  }
  const char* conditions[] = {
      "b BETWEEN 1200 AND 1229",  "b < 3",          "b >= 2990 OR b IS NULL AND c = 2",
      "b BETWEEN 5000 AND 6000",  "b > -1",         "id BETWEEN 700 AND 2200 AND b < 400",
      "id > 2500 AND b >= 2900",  "id < 40 AND b > 0",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::string text = std::string("SELECT id, b FROM p WHERE ") + condition;
    const Rows theirs = fLite.Select(text + " ORDER BY id");
    EXPECT_EQ(Select(platform::Utf8ToUtf16(text), true), theirs);
    Rows backward;
    for (fQuery->Last(); !fQuery->Bof(); fQuery->Prior())
      backward.push_back({fQuery->Fields()[0]->GetAsString(),
                          fQuery->Fields()[1]->IsNull() ? u"<null>" : fQuery->Fields()[1]->GetAsString()});
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, theirs);
    fQuery->Close();
  }
}

}  // namespace
}  // namespace qvsqlIntegerFilterSqlite_test
}  // namespace quill::test
