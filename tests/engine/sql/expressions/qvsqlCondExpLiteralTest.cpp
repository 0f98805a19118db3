// Literals, one table per kind: text -> type, size, decimals, value, text
// form and stream round trip; the CoerceTo matrices; the messages and when
// they arise (first evaluation, not construction).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/DateTime.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/fakes/SqlTreeBuilder.h"

namespace quill::sqltest {
namespace {

using platform::Variant;

std::string Utf8(std::u16string_view aText)
{
  std::string out;
  for (char16_t c : aText)
    out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

class LiteralTest : public ::testing::Test {
 protected:
  // The tokens of aText (kept alive with the fixture), white space left out.
  std::vector<const TqvSqlToken*> Tokens(std::u16string aText)
  {
    const std::u16string& text = fTexts.emplace_back(std::move(aText));
    std::unique_ptr<TTokenList>& list = fTokens.emplace_back();
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), int32_t(text.size()), list, false));
    std::vector<const TqvSqlToken*> tokens;
    for (int32_t i = 0; i + 1 < list->GetCount(); ++i)
      tokens.push_back(list->GetToken(i));
    return tokens;
  }
  template <class T>
  TqvSqlOwned<T> Make()
  {
    return TqvSqlOwned<T>(platform::Create<T>(nullptr));
  }
  // Writes the node's body and reads it into a new node of its class.
  template <class T>
  TqvSqlOwned<T> RoundTrip(const T& aLiteral, std::vector<uint8_t>* aBytes = nullptr)
  {
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      aLiteral.SaveToPSM(writer);
    }
    if (aBytes) {
      const auto* p = static_cast<const uint8_t*>(stream.Memory());
      aBytes->assign(p, p + stream.Size());
    }
    stream.SetPosition(0);
    TqvSqlOwned<T> copy(static_cast<T*>(aLiteral.NodeClass().CreateNode(nullptr)));
    TqvSqlPSMReader reader(stream);
    copy->LoadFromPSM(reader);
    EXPECT_EQ(stream.Position(), stream.Size());
    return copy;
  }
  Variant Value(TqvSqlLiteral& aLiteral)
  {
    Variant v;
    aLiteral.GetValue(Context, v);
    return v;
  }
  template <class F>
  std::u16string ErrorOf(F aAction)
  {
    try {
      aAction();
    } catch (const platform::Exception& e) {
      return e.Message();
    }
    return {};
  }

  TqvSqlContext Context{nullptr, 45000.0};

 private:
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
};

const std::u16string kMismatch = u"Error in statement: Type mismatch";

TEST_F(LiteralTest, NullLiteral)
{
  auto null = Make<TqvSqlNullLiteral>();
  EXPECT_TRUE(Value(*null).IsNull());
  EXPECT_EQ(ErrorOf([&] { null->GetDataType(&Context); }), u"Literal NULL cannot be used in this context");
  EXPECT_EQ(ErrorOf([&] { null->GetDataType(nullptr); }), u"Literal NULL cannot be used in this context");
  Context.TypeEvaluation = true;
  EXPECT_EQ(null->GetDataType(&Context), qvtBoolean);
  EXPECT_EQ(null->ToString(), u"NULL");
  for (int t = 0; t < qvFieldTypeCount; ++t)
    EXPECT_NO_THROW(null->CoerceTo(static_cast<TqvFieldType>(t)));
  std::vector<uint8_t> bytes;
  auto copy = RoundTrip(*null, &bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(copy->IsEqual(*null));
  EXPECT_TRUE(null->Clone(nullptr)->IsEqual(*null));
  int visits = 0;
  null->ForEachNode([](void* c, TqvSqlNode*, void*) { ++*static_cast<int*>(c); }, &visits, nullptr, true);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(ErrorOf([&] { null->AddIntervalTo(1.0); }), kMismatch);
}

TEST_F(LiteralTest, BooleanLiteral)
{
  struct Case {
    Variant Set;
    std::u16string Text;
    uint8_t Stored;
  };
  const Case cases[] = {{Variant(true), u" TRUE", 1}, {Variant(false), u" FALSE", 0}, {Variant::Null(), u" NULL", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto literal = Make<TqvSqlBooleanLiteral>();
    literal->SetValue(c.Set);
    EXPECT_EQ(literal->ToString(), c.Text);
    EXPECT_EQ(literal->GetDataType(nullptr), qvtBoolean);
    const Variant v = Value(*literal);
    EXPECT_EQ(v.IsNull(), c.Set.IsNull());
    if (!c.Set.IsNull())
      EXPECT_EQ(v.AsBoolean(), c.Set.AsBoolean());
    std::vector<uint8_t> bytes;
    auto copy = RoundTrip(*literal, &bytes);
    EXPECT_EQ(bytes, std::vector<uint8_t>{c.Stored});
    EXPECT_TRUE(copy->IsEqual(*literal));
    EXPECT_EQ(copy->ToString(), c.Text);
    EXPECT_NO_THROW(literal->CoerceTo(qvtBoolean));
    EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtInt32); }), kMismatch);
  }
  auto t = Make<TqvSqlBooleanLiteral>();
  t->SetValue(Variant(true));
  auto u = Make<TqvSqlBooleanLiteral>();
  u->SetValue(Variant::Null());
  EXPECT_FALSE(t->IsEqual(*u));
  EXPECT_FALSE(u->IsEqual(*t));
}

TEST_F(LiteralTest, IntegerLiteralTypesTextsAndStream)
{
  struct Case {
    int64_t Value;
    TqvFieldType Type;
    std::u16string Text;
  };
  const Case cases[] = {{42, qvtInt32, u" 42"},
                        {-7, qvtInt32, u" -7"},
                        {2147483647, qvtInt32, u" 2147483647"},
                        {-2147483647, qvtInt32, u" -2147483647"},
                        {2147483648LL, qvtInt64, u" 2147483648"},
                        {-2147483648LL, qvtInt64, u" -2147483648"},
                        {-2147483649LL, qvtInt64, u" -2147483649"},
                        {INT64_MIN, qvtInt64, u" -9223372036854775808"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    auto literal = Make<TqvSqlIntegerLiteral>();
    literal->SetValue(c.Value);
    EXPECT_EQ(literal->GetDataType(nullptr), c.Type);
    EXPECT_EQ(literal->ToString(), c.Text);
    EXPECT_EQ(Value(*literal).Type(), platform::varInt64);
    EXPECT_EQ(Value(*literal).AsInt64(), c.Value);
    std::vector<uint8_t> bytes;
    auto copy = RoundTrip(*literal, &bytes);
    EXPECT_EQ(bytes.size(), 8u);
    EXPECT_EQ(copy->Value(), c.Value);
    EXPECT_TRUE(copy->IsEqual(*literal));
  }
}

// The accepted target types of the kinds without an option, as sets.
std::vector<TqvFieldType> Accepted(TqvSqlLiteral& aLiteral)
{
  std::vector<TqvFieldType> types;
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    try {
      aLiteral.CoerceTo(static_cast<TqvFieldType>(t));
      types.push_back(static_cast<TqvFieldType>(t));
    } catch (const EqvInternalSQLException& e) {
      EXPECT_EQ(e.Message().substr(0, kMismatch.size()), kMismatch);
    }
  }
  return types;
}

TEST_F(LiteralTest, CoerceToMatrices)
{
  auto integer = Make<TqvSqlIntegerLiteral>();
  EXPECT_EQ(Accepted(*integer),
            (std::vector<TqvFieldType>{qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64,
                                       qvtAutoInc, qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtShortString,
                                       qvtNullString, qvtWideString, qvtBCD, qvtFmtBCD}));
  auto floating = Make<TqvSqlFloatLiteral>();
  floating->SetText(u"1.5");
  EXPECT_EQ(Accepted(*floating),
            (std::vector<TqvFieldType>{qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64,
                                       qvtAutoInc, qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtRecRev, qvtBCD,
                                       qvtFmtBCD}));
  auto blob = Make<TqvSqlBlobLiteral>();
  EXPECT_EQ(Accepted(*blob).size(), size_t(qvFieldTypeCount));
  auto guid = Make<TqvSqlGuidLiteral>();
  guid->SetText(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(Accepted(*guid), std::vector<TqvFieldType>{qvtGuid});
  auto str = Make<TqvSQLStringLiteral>();
  const std::vector<TqvFieldType> strings{qvtChar,        qvtWideChar,   qvtBlob,       qvtBlobMemo,    qvtBlobGraphic,
                                          qvtShortString, qvtNullString, qvtWideString, qvtBlobWideMemo};
  EXPECT_EQ(Accepted(*str), strings);
  auto uni = Make<TqvSqlUnicodeLiteral>();
  EXPECT_EQ(Accepted(*uni), strings);
  auto date = Make<TqvSqlDateLiteral>();
  date->SetText(u"'2024-02-29'");
  EXPECT_EQ(Accepted(*date), (std::vector<TqvFieldType>{qvtDate, qvtDateTime}));
  auto time = Make<TqvSqlTimeLiteral>();
  time->SetText(u"'10:00:00'");
  EXPECT_EQ(Accepted(*time), (std::vector<TqvFieldType>{qvtTime, qvtDateTime}));
  auto stamp = Make<TqvSqlTimestampLiteral>();
  stamp->SetText(u"'2024-01-31 10:15:00'");
  EXPECT_EQ(Accepted(*stamp), (std::vector<TqvFieldType>{qvtTime, qvtDateTime}));
  auto interval = Make<TqvSqlIntervalLiteral>();
  interval->SetText(u"'1'");
  interval->SetFields(qvIntervalDay, qvIntervalNone);
  EXPECT_EQ(Accepted(*interval), (std::vector<TqvFieldType>{qvtDate, qvtDateTime}));
}

TEST_F(LiteralTest, IntegerToBooleanOnlyWithNonStrictAssignmentOne)
{
  TFakeExpressionRegistration registration;
  TSqlTreeBuilder tree;
  tree.Statement(u"s");
  TFakeExecutingStatement executing;
  tree.Batch().SetExecutingStatement(&executing);
  TqvSqlOwned<TqvSqlIntegerLiteral> literal(platform::Create<TqvSqlIntegerLiteral>(tree.Batch().GetStatement(0)));
  const std::u16string refused = kMismatch +
                                 u"(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query "
                                 u"if needed.)";
  EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtBoolean); }), refused);
  for (const char16_t* value : {u"true", u"01", u"0", u""}) {
    executing.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"NONSTRICTASSIGNMENT", value);
    EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtBoolean); }), refused) << Utf8(value);
  }
  executing.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"NONSTRICTASSIGNMENT", u"1");
  EXPECT_NO_THROW(literal->CoerceTo(qvtBoolean));
  EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtRecRev); }), kMismatch);
}

TEST_F(LiteralTest, FloatLiteral)
{
  struct Case {
    std::u16string Text;
    double Value;
  };
  const Case cases[] = {{u"1.5", 1.5}, {u"1e3", 1000.0}, {u".25", 0.25}, {u"2.5E-3", 0.0025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    auto literal = Make<TqvSqlFloatLiteral>();
    literal->SetToken(Tokens(c.Text)[0]);
    EXPECT_EQ(literal->GetDataType(nullptr), qvtDouble);
    EXPECT_EQ(literal->GetSize(nullptr), 4);
    EXPECT_EQ(literal->GetDecimals(nullptr), 4);
    EXPECT_DOUBLE_EQ(Value(*literal).AsDouble(), c.Value);
    EXPECT_EQ(literal->ToString(), c.Text);
    auto copy = RoundTrip(*literal);
    EXPECT_DOUBLE_EQ(Value(*copy).AsDouble(), c.Value);
    EXPECT_TRUE(copy->IsEqual(*literal));
  }
  // Beyond the double range, or not wholly a number: the conversion error at
  // first use, every use.
  for (const char16_t* text : {u"1e400", u"1.5x", u""}) {
    auto literal = Make<TqvSqlFloatLiteral>();
    literal->SetText(text);
    EXPECT_THROW(Value(*literal), platform::EConvertError) << Utf8(text);
    EXPECT_THROW(Value(*literal), platform::EConvertError) << Utf8(text);
  }
  auto a = Make<TqvSqlFloatLiteral>();
  a->SetText(u"1.5E3");
  auto b = Make<TqvSqlFloatLiteral>();
  b->SetText(u"1.5e3");
  EXPECT_TRUE(a->IsEqual(*b));
}

TEST_F(LiteralTest, GuidLiteral)
{
  auto literal = Make<TqvSqlGuidLiteral>();
  const auto tokens = Tokens(u"GUID '{6b29fc40-ca47-1067-b31d-00dd010662da}'");
  literal->SetToken(tokens[1]);
  const std::u16string upper = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  EXPECT_EQ(literal->GetText(), upper);
  EXPECT_EQ(Value(*literal).AsString(), upper);
  EXPECT_EQ(literal->GetDataType(nullptr), qvtGuid);
  EXPECT_EQ(literal->ToString(), u" GUID '" + upper + u"'");
  std::vector<uint8_t> bytes;
  auto copy = RoundTrip(*literal, &bytes);
  EXPECT_EQ(bytes.size(), 4u + 38u);
  EXPECT_EQ(copy->GetText(), upper);
  EXPECT_TRUE(copy->IsEqual(*literal));

  auto bad = Make<TqvSqlGuidLiteral>();
  bad->SetToken(Tokens(u"'6b29fc40'")[0]);  // made without complaint
  const std::u16string message = u"'6B29FC40' kein g\u00FCltiger Wert f\u00FCr GUID";
  EXPECT_EQ(ErrorOf([&] { Value(*bad); }), message);
  EXPECT_EQ(ErrorOf([&] { bad->CoerceTo(qvtGuid); }), message);
  EXPECT_THROW(Value(*bad), platform::EConvertError);
}

TEST_F(LiteralTest, BlobLiteral)
{
  struct Case {
    std::u16string Sql;  // a bracket token, or string tokens of the X form
    bool Bracket;
    std::vector<uint8_t> Bytes;
    std::u16string Text;
  };
  const Case cases[] = {
      {u"[00FF10]", true, {0x00, 0xFF, 0x10}, u"[00FF10]"},
      {u"[ff]", true, {0xFF}, u"[FF]"},
      {u"'ABC'", false, {0xAB}, u"[AB]"},
      {u"''", false, {}, u"[]"},
      {u"'0a' '0b'", false, {0x0A, 0x0B}, u"[0A0B]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Sql));
    auto literal = Make<TqvSqlBlobLiteral>();
    const auto tokens = Tokens(c.Sql);
    if (c.Bracket) {
      ASSERT_EQ(tokens.size(), 1u);
      literal->SetBracketToken(tokens[0]);
    } else {
      for (const TqvSqlToken* t : tokens)
        literal->AddToken(t);
    }
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Bytes.size()));
    const Variant v = Value(*literal);
    EXPECT_EQ(v.AsBytes(), c.Bytes);
    EXPECT_EQ(v.LowBound(), 1);
    EXPECT_EQ(literal->ToString(), c.Text);
    EXPECT_EQ(literal->GetDataType(nullptr), qvtBlob);
    auto copy = RoundTrip(*literal);
    EXPECT_EQ(Value(*copy).AsBytes(), c.Bytes);
    EXPECT_TRUE(copy->IsEqual(*literal));
    auto assigned = Make<TqvSqlBlobLiteral>();
    assigned->Assign(*literal);
    EXPECT_EQ(Value(*assigned).AsBytes(), c.Bytes);
  }
  auto upper = Make<TqvSqlBlobLiteral>();
  upper->SetBracketText(u"[FF]");
  auto lower = Make<TqvSqlBlobLiteral>();
  lower->SetBracketText(u"[ff]");
  EXPECT_TRUE(upper->IsEqual(*lower));
  auto xform = Make<TqvSqlBlobLiteral>();
  xform->SetHexText(u"'0A'");
  auto bracket = Make<TqvSqlBlobLiteral>();
  bracket->SetBracketText(u"[0A]");
  EXPECT_EQ(Value(*xform).AsBytes(), Value(*bracket).AsBytes());
  EXPECT_FALSE(xform->IsEqual(*bracket));

  auto bad = Make<TqvSqlBlobLiteral>();
  bad->AddToken(Tokens(u"'0G'")[0]);  // no complaint while building
  EXPECT_EQ(ErrorOf([&] { Value(*bad); }), u"Invalid character in BLOB literal:G");
  EXPECT_EQ(ErrorOf([&] { bad->GetSize(nullptr); }), u"Invalid character in BLOB literal:G");
}

TEST_F(LiteralTest, StringLiteral)
{
  struct Case {
    std::u16string Sql;
    std::u16string Value;
    TqvFieldType Type;
    std::u16string Text;
  };
  const Case cases[] = {
      {u"'ab' 'cd'", u"abcd", qvtNullString, u"'abcd'"},
      {u"'ab' N'cd'", u"abcd", qvtWideString, u"'abcd'"},
      {u"'it''s'", u"it's", qvtNullString, u"'it''s'"},
      {u"''''''", u"''", qvtNullString, u"''''''"},
      {u"''", u"", qvtNullString, u"''"},
      {u"'\u00e4\u20ac'", u"\u00e4\u20ac", qvtNullString, u"'\u00e4\u20ac'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Sql));
    auto literal = Make<TqvSQLStringLiteral>();
    for (const TqvSqlToken* t : Tokens(c.Sql)) {
      if (TokenText(t) == u"N") {
        literal->SetWide(true);
        continue;
      }
      literal->AddToken(t);
    }
    EXPECT_EQ(literal->GetDataType(nullptr), c.Type);
    EXPECT_EQ(Value(*literal).AsString(), c.Value);
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Value.size()));
    EXPECT_EQ(literal->GetDecimals(nullptr), int32_t(c.Value.size()));
    EXPECT_EQ(literal->ToString(), c.Text);
    // A prepared literal copies and streams to the same value.
    auto copy = RoundTrip(*literal);
    EXPECT_EQ(Value(*copy).AsString(), c.Value);
    EXPECT_EQ(copy->GetDataType(nullptr), c.Type);
    auto clone = literal->Clone(nullptr);
    EXPECT_EQ(Value(static_cast<TqvSQLStringLiteral&>(*clone)).AsString(), c.Value);
    EXPECT_TRUE(clone->IsEqual(*literal));
  }
  auto upper = Make<TqvSQLStringLiteral>();
  upper->SetText(u"ABC");
  auto lower = Make<TqvSQLStringLiteral>();
  lower->SetText(u"abc");
  EXPECT_TRUE(upper->IsEqual(*lower));
  EXPECT_NE(Value(*upper).AsString(), Value(*lower).AsString());
  auto uni = Make<TqvSqlUnicodeLiteral>();
  uni->SetText(u"abc");
  EXPECT_FALSE(lower->IsEqual(*uni));
  EXPECT_THROW(lower->Assign(*uni), EqvInternalSQLException);

  // The type mismatch names the first part's position.
  auto positioned = Make<TqvSQLStringLiteral>();
  positioned->AddToken(Tokens(u"\n  'x'")[0]);
  EXPECT_EQ(ErrorOf([&] { positioned->CoerceTo(qvtInt32); }), kMismatch + u" at line 2, pos 3");
  Value(*positioned);
  EXPECT_EQ(ErrorOf([&] { positioned->CoerceTo(qvtInt32); }), kMismatch + u" at line 2, pos 3");
  EXPECT_EQ(ErrorOf([&] { lower->CoerceTo(qvtInt32); }), kMismatch);
  EXPECT_EQ(ErrorOf([&] { lower->AddIntervalTo(1.0); }), kMismatch);
}

TEST_F(LiteralTest, UnicodeLiteral)
{
  struct Case {
    std::u16string Text;    // as written between the quotes
    std::u16string Escape;  // "" for the default
    std::u16string Value;   // when no error
    std::u16string Error;
  };
  const Case cases[] = {
      {u"\\0041\\00e9", u"", u"A\u00e9", u""},
      {u"\\+01F600", u"", u"\U0001F600", u""},
      {u"a\\\\b", u"", u"a\\b", u""},
      {u"!0041", u"!", u"A", u""},
      {u"it''s", u"", u"it's", u""},
      {u"a''''b", u"", u"a''b", u""},
      {u"x\u20ac0041", u"\u20ac", u"xA", u""},
      {u"\\0000", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"\\12", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"x\\", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"\\00G1", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"\\+00004", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"\\+110000", u"", u"", u"Syntax error in Unicode escape sequence"},
      {u"a", u"+", u"", u"Invalid Unicode escape character specified"},
      {u"a", u"a", u"", u"Invalid Unicode escape character specified"},
      {u"a", u" ", u"", u"Invalid Unicode escape character specified"},
      {u"a", u"ab", u"", u"A Unicode escape sequence must be a single character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text) + " / " + Utf8(c.Escape));
    auto literal = Make<TqvSqlUnicodeLiteral>();
    literal->SetText(c.Text);
    if (!c.Escape.empty())
      literal->SetEscape(c.Escape);
    EXPECT_EQ(literal->GetDataType(nullptr), qvtWideString);
    if (!c.Error.empty()) {
      // EqvSqlException: the engine's message form without a code.
      const std::u16string message = u"QuillDB: " + c.Error + u" [no error code]";
      EXPECT_EQ(ErrorOf([&] { Value(*literal); }), message);
      EXPECT_EQ(ErrorOf([&] { literal->GetSize(nullptr); }), message);  // fails again
      EXPECT_THROW(Value(*literal), EqvSqlException);
      continue;
    }
    EXPECT_EQ(Value(*literal).AsString(), c.Value);
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Value.size()));
    EXPECT_EQ(literal->ToString(), SqlQuoteString(c.Value));
    auto copy = RoundTrip(*literal);
    EXPECT_EQ(Value(*copy).AsString(), c.Value);
    EXPECT_TRUE(copy->IsEqual(*literal));
  }
  // From tokens: U & 'part' 'part' UESCAPE '!'.
  const auto tokens = Tokens(u"U&'!0041' 'b' UESCAPE '!'");
  auto literal = Make<TqvSqlUnicodeLiteral>();
  literal->AddToken(tokens[2]);
  literal->AddToken(tokens[3]);
  literal->SetEscapeToken(tokens[5]);
  EXPECT_EQ(literal->GetEscape(), u"!");
  EXPECT_EQ(Value(*literal).AsString(), u"Ab");
}

TEST_F(LiteralTest, DateTimeAndTimestampLiterals)
{
  enum Kind { Date, Time, Stamp };
  constexpr double kBad = 1e300;
  struct Case {
    Kind K;
    std::u16string Text;
    double Value;  // kBad: error
  };
  using platform::EncodeDate;
  using platform::EncodeTime;
  const Case cases[] = {
      {Date, u"'2024-02-29'", EncodeDate(2024, 2, 29)},
      {Date, u"'0001-01-01'", EncodeDate(1, 1, 1)},
      {Date, u"'9999-12-31'", EncodeDate(9999, 12, 31)},
      {Date, u"'2023-02-29'", kBad},
      {Date, u"'2024-2-29'", kBad},
      {Date, u"'2024/02/29'", kBad},
      {Date, u"'0000-01-01'", kBad},
      {Time, u"'23:59:59.999'", EncodeTime(23, 59, 59, 999)},
      {Time, u"'00:00:00'", 0.0},
      {Time, u"'24:00:00'", kBad},
      {Time, u"'12:60:00'", kBad},
      {Time, u"'12:00:00,500'", kBad},
      {Stamp, u"'2024-01-31 10:15:00'", EncodeDate(2024, 1, 31) + EncodeTime(10, 15, 0, 0)},
      {Stamp, u"'2024-01-31 10:15:00.250'", EncodeDate(2024, 1, 31) + EncodeTime(10, 15, 0, 250)},
      {Stamp, u"'2024-01-31T10:15:00'", kBad},
      {Stamp, u"'2024-02-30 10:15:00'", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    TqvSqlOwned<TqvSqlDateTimeLiteralBase> literal;
    std::u16string keyword;
    std::u16string error;
    TqvFieldType type;
    const auto tokens = Tokens(u"\n" + c.Text);
    switch (c.K) {
      case Date:
        literal.reset(platform::Create<TqvSqlDateLiteral>(nullptr));
        keyword = u" DATE ";
        error = u"Error in statement: Syntax error in date literal at line 2, pos 1";
        type = qvtDate;
        break;
      case Time:
        literal.reset(platform::Create<TqvSqlTimeLiteral>(nullptr));
        keyword = u" TIME ";
        error = u"Error in statement: Syntax error in time literal";
        type = qvtTime;
        break;
      default:
        literal.reset(platform::Create<TqvSqlTimestampLiteral>(nullptr));
        keyword = u" TIMESTAMP ";
        error = u"Error in statement: Syntax error in time stamp literal";
        type = qvtDateTime;
        break;
    }
    literal->SetToken(tokens[0]);
    EXPECT_EQ(literal->GetDataType(nullptr), type);
    EXPECT_EQ(literal->ToString(), keyword + c.Text);
    if (c.Value == kBad) {
      EXPECT_EQ(ErrorOf([&] { Value(*literal); }), error);
      EXPECT_EQ(ErrorOf([&] { Value(*literal); }), error);
      // Without a token (a copy) the date error has no position.
      auto copy = literal->Clone(nullptr);
      const std::u16string plain = error.substr(0, error.find(u" at line"));
      EXPECT_EQ(ErrorOf([&] { Value(static_cast<TqvSqlLiteral&>(*copy)); }), plain);
      continue;
    }
    const Variant v = Value(*literal);
    EXPECT_EQ(v.Type(), platform::varDate);
    EXPECT_NEAR(v.AsDouble(), c.Value, 1e-9);
    auto copy = RoundTrip(*literal);
    EXPECT_TRUE(copy->IsEqual(*literal));
    EXPECT_NEAR(Value(*copy).AsDouble(), c.Value, 1e-9);
  }
}

}  // namespace
}  // namespace quill::sqltest
