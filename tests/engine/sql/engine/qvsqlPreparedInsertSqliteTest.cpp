// A prepared single-row INSERT run again and again with new parameter
// values: each run stores its own values (NULLs, signs and texts included)
// as SQLite stores the same rows, and the assignment rule is applied to
// every run's values, not only to those of the first runs.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlPreparedInsertSqlite_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// A parameter value: an integer, a text, or NULL of the given type.
struct TValue {
  TqvFieldType Type = qvtInt32;
  std::variant<std::monostate, int32_t, std::u16string, std::vector<uint8_t>> Value;
};

TValue Int(int32_t aValue)
{
  return {qvtInt32, aValue};
}
TValue Text(const std::u16string& aValue)
{
  return {qvtWideString, aValue};
}
TValue Null(TqvFieldType aType)
{
  return {aType, std::monostate()};
}

// The value as SQL text for SQLite.
std::string SqlText(const TValue& aValue)
{
  if (const auto* number = std::get_if<int32_t>(&aValue.Value))
    return std::to_string(*number);
  if (const auto* text = std::get_if<std::u16string>(&aValue.Value))
    return "'" + Utf8(*text) + "'";
  return "NULL";
}

class SqlPreparedInsertTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t (k INTEGER, s VARCHAR(20), n INTEGER, d INTEGER)");
  }

  // Runs aStatement with aValues: its code, the engine's text in aText.
  static TqvErrorCode Run(TqvSqlStatement& aStatement, const std::vector<TValue>& aValues, std::u16string& aText)
  {
    TqvSqlParamList params;
    for (const TValue& value : aValues) {
      TqvSqlParamDesc param;
      param.Kind = 1;
      param.FieldType = value.Type;
      if (const auto* number = std::get_if<int32_t>(&value.Value))
        VariantToNativeBytes(qvtInt32, 65001, 0, param.Value, platform::Variant(*number), 0);
      else if (const auto* text = std::get_if<std::u16string>(&value.Value))
        param.Value.assign(reinterpret_cast<const uint8_t*>(text->data()),
                           reinterpret_cast<const uint8_t*>(text->data() + text->size()));
      else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value.Value))
        param.Value = *bytes;
      params.push_back(param);
    }
    EXPECT_EQ(aStatement.SetParams(&params, nullptr), 0);
    return RunStatement(aStatement, aText);
  }
};

// The third parameter is negated by the statement; texts and NULLs come
// and go in every column.
TEST_F(SqlPreparedInsertTest, EveryRunStoresItsOwnValuesAsSqliteDoes)
{
  const std::vector<std::vector<TValue>> runs = {
      {Int(1), Text(u"a"), Int(5), Null(qvtInt32)},
      {Int(2), Null(qvtWideString), Int(6), Int(7)},
      {Int(3), Text(u"ccc"), Null(qvtInt32), Int(8)},
      {Int(4), Text(u"dd"), Int(-9), Null(qvtInt32)},
      {Null(qvtInt32), Text(u"e"), Int(0), Int(-1)},
      {Int(6), Text(u"f"), Int(2147483647), Int(2)},
      {Int(7), Null(qvtWideString), Null(qvtInt32), Null(qvtInt32)},
      {Int(8), Text(u"hhhhhhhh"), Int(10), Int(11)},
  };
  TqvSqlStatement* statement = Prepared(u"INSERT INTO t VALUES (?, ?, -?, ?)");
  ASSERT_NE(statement, nullptr);
  for (const std::vector<TValue>& run : runs) {
    std::u16string text;
    ASSERT_EQ(Run(*statement, run, text), 0) << Utf8(text);
    ASSERT_NO_FATAL_FAILURE(fLite.Exec("INSERT INTO t VALUES (" + SqlText(run[0]) + ", " + SqlText(run[1]) + ", -" +
                                       (std::holds_alternative<int32_t>(run[2].Value) ? "(" + SqlText(run[2]) + ")"
                                                                                       : std::string("NULL")) +
                                       ", " + SqlText(run[3]) + ")"));
  }
  statement->Free();
  const std::string query = "SELECT k, s, n, d FROM t ORDER BY k, s";
  Expect(query, query, InOrder);
}

// A binary parameter has no place in an INTEGER column unless it is NULL:
// a run with bytes is refused even after runs with NULL were accepted, and
// a NULL after the refusal is accepted again.
TEST_F(SqlPreparedInsertTest, EachRunIsCheckedForAssignmentWithItsOwnValue)
{
  TqvSqlStatement* statement = Prepared(u"INSERT INTO t (k, n) VALUES (?, ?)");
  ASSERT_NE(statement, nullptr);
  const TValue bytes{qvtBlob, std::vector<uint8_t>{1, 2, 3}};
  struct TCase {
    TValue Value;
    bool Accepted;
  };
  const TCase cases[] = {{Null(qvtBlob), true}, {Null(qvtBlob), true}, {bytes, false}, {Null(qvtBlob), true},
                         {bytes, false}};
  int32_t key = 0;
  int32_t accepted = 0;
  for (const TCase& item : cases) {
    SCOPED_TRACE(key);
    std::u16string text;
    const TqvErrorCode code = Run(*statement, {Int(++key), item.Value}, text);
    if (item.Accepted) {
      EXPECT_EQ(code, 0) << Utf8(text);
      ++accepted;
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(text.find(u"Type mismatch"), std::u16string::npos) << Utf8(text);
    }
  }
  statement->Free();
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM t WHERE n IS NULL"), (Rows{{platform::IntToStr(accepted)}}));
}

// Texts and integers that a run gives as the bytes of the column's own
// type are stored as the same values written as literals: a text ends at
// its first zero character, the fixed form keeps no trailing blanks, a
// text longer than the column is refused with the literal's message, and
// the runs after a refusal store their own values again.
TEST_F(SqlPreparedInsertTest, ParameterBytesAreStoredAsTheSameLiteralsAre)
{
  ASSERT_EQ(Exec(u"CREATE TABLE p (k INTEGER, n NVARCHAR(4), f NCHAR(4), s SMALLINT, b BIGINT)"), u"done");
  struct TCase {
    std::u16string N;
    std::u16string F;
    int16_t S;
    int64_t B;
    std::u16string LiteralN;  // the literal standing for N
  };
  const std::u16string zero(u"a\0bc", 4);
  const TCase cases[] = {
      {u"ab", u"ab", 1, 1, u"ab"},
      {u"abcd", u"ab  ", -2, -5000000000, u"abcd"},
      {u"ab  ", u"abcd", 32767, INT64_MAX, u"ab  "},
      {u"abcde", u"x", 0, 0, u"abcde"},
      {u"x", u"abcde", 0, 0, u"x"},
      {zero, u"  ", -32768, INT64_MIN + 1, u"a"},
      {u"d", u"d", 5, 6, u"d"},
  };
  TqvSqlStatement* statement = Prepared(u"INSERT INTO p VALUES (?, ?, ?, ?, ?)");
  ASSERT_NE(statement, nullptr);
  auto bytes = [](const void* aData, size_t aSize) {
    const auto* first = static_cast<const uint8_t*>(aData);
    return std::vector<uint8_t>(first, first + aSize);
  };
  int32_t key = 0;
  for (const TCase& item : cases) {
    ++key;
    SCOPED_TRACE(key);
    std::u16string paramText;
    const TqvErrorCode paramCode = Run(*statement,
                                       {Int(key), Text(item.N), Text(item.F), {qvtInt16, bytes(&item.S, 2)},
                                        {qvtInt64, bytes(&item.B, 8)}},
                                       paramText);
    TqvSqlStatement* literal = Prepared(u"INSERT INTO p VALUES (" + platform::IntToStr(100 + key) + u", '" +
                                        item.LiteralN + u"', '" + item.F + u"', " + platform::IntToStr(item.S) +
                                        u", " + platform::IntToStr(item.B) + u")");
    ASSERT_NE(literal, nullptr);
    std::u16string literalText;
    const TqvErrorCode literalCode = RunStatement(*literal, literalText);
    literal->Free();
    EXPECT_EQ(paramCode, literalCode);
    EXPECT_EQ(paramText, literalText);
    EXPECT_EQ(Select(u"SELECT n, f, s, b FROM p WHERE k = " + platform::IntToStr(key)),
              Select(u"SELECT n, f, s, b FROM p WHERE k = " + platform::IntToStr(100 + key)));
  }
  statement->Free();
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM p"), (Rows{{u"10"}}));
}

// One text parameter takes short and long values by turns (the kept bytes
// live in two places by their length): the plain column gets each run's
// own text and the value read through UPPER is the same text, as in
// SQLite.
TEST_F(SqlPreparedInsertTest, ShortAndLongTextsTakeTurnsInOneParameter)
{
  Both("CREATE TABLE w (k INTEGER, s NVARCHAR(40), u NVARCHAR(40))");
  TqvSqlStatement* statement = Prepared(u"INSERT INTO w VALUES (?, ?, UPPER(?))");
  ASSERT_NE(statement, nullptr);
  const std::u16string texts[] = {u"a",
                                  u"abcdefghijklmnop",
                                  u"abcdefghijklmnopq",
                                  u"b",
                                  u"0123456789012345678901234567890123456789",
                                  u"cd",
                                  u"qrstuvwxyzabcdefg",
                                  u"qrstuvwxyzabcdef"};
  int32_t key = 0;
  for (const std::u16string& text : texts) {
    ++key;
    SCOPED_TRACE(key);
    std::u16string runText;
    ASSERT_EQ(Run(*statement, {Int(key), Text(text), Text(text)}, runText), 0) << Utf8(runText);
    const std::string literal = "'" + Utf8(text) + "'";
    ASSERT_NO_FATAL_FAILURE(
        fLite.Exec("INSERT INTO w VALUES (" + std::to_string(key) + ", " + literal + ", UPPER(" + literal + "))"));
  }
  statement->Free();
  const std::string query = "SELECT k, s, u FROM w ORDER BY k";
  Expect(query, query, InOrder);
}

}  // namespace
}  // namespace qvsqlPreparedInsertSqlite_test
}  // namespace quill::test
