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

#include "engine/foundation/qvllException.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlIntegerFilterSqlite_test {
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

// A WHERE condition with parameters :p and :q (their values in SQLite's
// text).
struct TCondition {
  std::string Text;
  std::optional<TValue> P;
  std::optional<TValue> Q;

  std::string LiteText() const
  {
    std::string text = Text;
    for (const auto& [name, value] : {std::pair{":p", P}, std::pair{":q", Q}}) {
      if (!value)
        continue;
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
        text.replace(at, 2, value->Text());
    }
    return text;
  }
};

class SqlIntegerFilterSqliteTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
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
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(
        "CREATE TABLE n (id INTEGER, s INTEGER, a INTEGER, g INTEGER, w INTEGER, b TEXT, f1 TEXT, f2 INTEGER, "
        "f3 TEXT, k INTEGER)"));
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
      const std::string insert = "INSERT INTO n (id, s, a, g, w, b, f1, f2, f3, k) VALUES (" + values + ")";
      ASSERT_NO_FATAL_FAILURE(fLite.Exec(insert));
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(insert)), u"done") << insert;
    }
  }

  static void SetParam(TqvQuery& aQuery, const char16_t* aName, const std::optional<TValue>& aValue)
  {
    if (!aValue)
      return;
    platform::TParam* param = aQuery.Params().ParamByName(aName);
    switch (aValue->Kind) {
      case TValue::Integer:
        param->SetAsLargeInt(aValue->Int);
        break;
      case TValue::Double:
        param->SetAsFloat(aValue->Dbl);
        break;
      default:
        param->SetDataType(platform::ftInteger);
        param->Clear();
        break;
    }
  }

  // The ids the engine selects, sorted.
  Utf8Rows Engine(const TCondition& aCondition, bool aLive)
  {
    fQuery->Close();
    fQuery->SetRequestLive(aLive);
    fQuery->SetSQL(u"SELECT id FROM n WHERE " + platform::Utf8ToUtf16(aCondition.Text));
    SetParam(*fQuery, u"p", aCondition.P);
    SetParam(*fQuery, u"q", aCondition.Q);
    fQuery->Open();
    Utf8Rows rows = ToUtf8(ReadRows());
    fQuery->Close();
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  void Compare(const std::vector<TCondition>& aConditions)
  {
    for (const TCondition& condition : aConditions) {
      Utf8Rows theirs = fLite.SelectUtf8("SELECT id FROM n WHERE " + condition.LiteText());
      std::sort(theirs.begin(), theirs.end());
      for (bool live : {false, true}) {
        SCOPED_TRACE(condition.LiteText() + (live ? " (live)" : ""));
        try {
          EXPECT_EQ(Engine(condition, live), theirs);
        } catch (const platform::Exception& e) {
          ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        }
      }
    }
  }

  TSqlitePeer fLite;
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
        conditions.push_back({left + ":p", Int(std::stoll(middle)), {}});
        conditions.push_back({left + ":p", Int(-3), {}});
        conditions.push_back({left + ":p", Dbl(1.5), {}});
        conditions.push_back({left + ":p", Null(), {}});
      }
  Compare(conditions);
}

// Integer comparisons before, after and beside other factors and terms;
// BETWEEN with parameters; the same parameter on two columns; columns whose
// NULL flags lie past the first byte.
TEST_F(SqlIntegerFilterSqliteTest, ComparisonsMixedWithOtherFactorsGiveSqlitesRows)
{
  Compare({
      {"a >= :p AND a <= :q", Int(-1), Int(4)},
      {"a BETWEEN :p AND :q", Int(-2), Int(3)},
      {"a NOT BETWEEN :p AND :q", Int(-2), Int(3)},
      {"g BETWEEN :p AND :q", Int(-5000000000LL), Int(9000000000LL)},
      {"s > :p AND b = 'kiwi'", Int(-2), {}},
      {"b = 'kiwi' AND s > :p", Int(-2), {}},
      {"s > :p AND b = 'kiwi' AND w < :q", Int(-2), Int(40000)},
      {"s < :p AND a < :p", Int(2), {}},
      {"s < :p OR a > :q", Int(-2), Int(5)},
      {"NOT (a > :p) AND w >= :q", Int(0), Int(20000)},
      {"a > :p AND a + 1 > :q", Int(-3), Dbl(0.5)},
      {"a IS NULL AND s = :p", Int(0), {}},
      {"s = :p AND a IS NULL", Int(0), {}},
      {"w > 65535 AND s < 0", {}, {}},
      {"a > :p AND s <> 2 AND g < 0 AND w > 100", Int(-2), {}},
      // Columns past the first byte of the NULL flags.
      {"k BETWEEN :p AND :q", Int(-3), Int(4)},
      {"k >= :p AND f2 < :q", Int(-5), Int(3)},
      {"NOT k = :p AND a > :q", Int(1), Int(-2)},
  });
}

// A live result walks the table along its primary key, many leaves long,
// and the range check answers most records where they are stored: forward
// and backward, with and without a range of the key, with NULLs the check
// leaves to the filter, the rows are SQLite's.
TEST_F(SqlIntegerFilterSqliteTest, LiveWalksAlongTheKeyGiveSqlitesRowsInBothDirections)
{
  const std::string create = "CREATE TABLE p (id INTEGER PRIMARY KEY, b INTEGER, c INTEGER)";
  ASSERT_NO_FATAL_FAILURE(fLite.Exec(create));
  ASSERT_EQ(Exec(platform::Utf8ToUtf16(create)), u"done");
  constexpr int kRows = 3000;
  std::string batch;
  for (int i = 1; i <= kRows; ++i) {
    const std::string b = i % 13 == 0 ? "NULL" : std::to_string(i * 37 % kRows);
    batch += "INSERT INTO p VALUES (" + std::to_string(i) + ", " + b + ", " + std::to_string(i % 7) + ");";
    if (i % 250 == 0) {
      ASSERT_NO_FATAL_FAILURE(fLite.Exec(batch));
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(batch)), u"done");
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
    Utf8Rows theirs = fLite.SelectUtf8(text + " ORDER BY id");
    fQuery->Close();
    fQuery->SetRequestLive(true);
    fQuery->SetSQL(platform::Utf8ToUtf16(text));
    fQuery->Open();
    EXPECT_EQ(ToUtf8(ReadRows()), theirs);
    Utf8Rows backward;
    for (fQuery->Last(); !fQuery->Bof(); fQuery->Prior())
      backward.push_back({platform::Utf16ToUtf8(fQuery->Fields()[0]->GetAsString()),
                          fQuery->Fields()[1]->IsNull() ? std::string("<null>")
                                                        : platform::Utf16ToUtf8(fQuery->Fields()[1]->GetAsString())});
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, theirs);
    fQuery->Close();
  }
}

}  // namespace
}  // namespace qvsqlIntegerFilterSqlite_test
}  // namespace quill::test
