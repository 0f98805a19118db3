// Literals, one table per kind: text -> type, size, decimals, value, text
// form and stream round trip; the CoerceTo matrices; the messages and when
// they arise (first evaluation, not construction).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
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
namespace qvsqlCondExpLiteral_test {
namespace {

using platform::Variant;

// Narrows UTF-16 for traces and failure messages only. Code units from 128 up become "?", one for
// each unit, so a surrogate pair shows as two; no expectation may compare this text.
std::string Utf8(std::u16string_view aText)
{
  std::string out;
  for (char16_t c : aText)
    out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// Gives the tests one context and keeps token storage alive as long as the fixture. Literals are
// handed raw token pointers, and several tests evaluate them long after the call that made the
// tokens, so the storage must outlive the literals.
class LiteralTest : public ::testing::Test {
 protected:
  // The tokens of aText (kept alive with the fixture), white space left out.
  std::vector<const TqvSqlToken*> Tokens(std::u16string aText)
  {
    // The text is moved into the fixture before its data pointer is taken. A short string may keep
    // its characters inside the object, so moving it afterwards would leave the tokenizer with a
    // pointer to the old place.
    const std::u16string& text = fTexts.emplace_back(std::move(aText));
    std::unique_ptr<TTokenList>& list = fTokens.emplace_back();
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), int32_t(text.size()), list, false));
    std::vector<const TqvSqlToken*> tokens;
    // The last entry of the list is dropped as an end marker: "[00FF10]" must come back as exactly
    // one token, which BlobLiteral asserts. Writing the bound as i + 1 also copes with an empty
    // list.
    for (int32_t i = 0; i + 1 < list->GetCount(); ++i)
      tokens.push_back(list->GetToken(i));
    return tokens;
  }
  template <class T>
  TqvSqlOwned<T> Make()
  {
    // The node has no parent, so the owner returned here is responsible for it and nothing above
    // it can supply options or a statement.
    return TqvSqlOwned<T>(platform::Create<T>(nullptr));
  }
  // Writes the node's body and reads it into a new node of its class.
  template <class T>
  TqvSqlOwned<T> RoundTrip(const T& aLiteral, std::vector<uint8_t>* aBytes = nullptr)
  {
    // The writer's scope ends before the stream is measured or read, so whatever it does on
    // destruction has already happened by then.
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      aLiteral.SaveToPSM(writer);
    }
    if (aBytes) {
      const auto* p = static_cast<const uint8_t*>(stream.Memory());
      aBytes->assign(p, p + stream.Size());
    }
    // Writing leaves the position at the end of the data; without the rewind the reader would find
    // nothing.
    stream.SetPosition(0);
    // The node's own class makes the copy, not T, because T may be just a base: the date and time
    // test passes a TqvSqlDateTimeLiteralBase. The cast holds since the new node has the same
    // class as aLiteral.
    TqvSqlOwned<T> copy(static_cast<T*>(aLiteral.NodeClass().CreateNode(nullptr)));
    TqvSqlPSMReader reader(stream);
    copy->LoadFromPSM(reader);
    // Loading must consume exactly what saving wrote. In a stream of several nodes, one byte too
    // few or too many would shift everything that follows.
    EXPECT_EQ(stream.Position(), stream.Size());
    return copy;
  }
  // Evaluates with the fixture's context. This is the first use that makes a literal parse its
  // text, so bad text throws out of here, and the error checks wrap this call in ErrorOf or
  // EXPECT_THROW.
  Variant Value(TqvSqlLiteral& aLiteral)
  {
    Variant v;
    aLiteral.GetValue(Context, v);
    return v;
  }
  // Returns an empty string when nothing is thrown, so a missing error shows up as a mismatch with
  // the expected message. Exceptions not derived from platform::Exception pass through and fail
  // the test.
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
  // A deque keeps references to its elements valid when more are added at the end. A vector would
  // move the strings as it grows, and with them the characters of short texts the tokenizer was
  // given.
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
};

// Some errors carry on after this text, with an option hint or a position. Tests therefore compare
// either the whole message or, in Accepted, just this beginning.
const std::u16string kMismatch = u"Error in statement: Type mismatch";

// NULL has no type of its own: asking for one fails with or without a context, unless the context
// is in type evaluation, where it counts as boolean.
TEST_F(LiteralTest, NullLiteral)
{
  auto null = Make<TqvSqlNullLiteral>();
  EXPECT_TRUE(Value(*null).IsNull());
  EXPECT_EQ(ErrorOf([&] { null->GetDataType(&Context); }), u"Literal NULL cannot be used in this context");
  EXPECT_EQ(ErrorOf([&] { null->GetDataType(nullptr); }), u"Literal NULL cannot be used in this context");
  // Changes the fixture's own context, which is harmless to other tests because gtest builds a new
  // fixture for each one.
  Context.TypeEvaluation = true;
  EXPECT_EQ(null->GetDataType(&Context), qvtBoolean);
  EXPECT_EQ(null->ToString(), u"NULL");
  // NULL fits any column type, so the whole range of type numbers is tried, from 0 up to but not
  // including qvFieldTypeCount.
  for (int t = 0; t < qvFieldTypeCount; ++t)
    EXPECT_NO_THROW(null->CoerceTo(static_cast<TqvFieldType>(t)));
  std::vector<uint8_t> bytes;
  auto copy = RoundTrip(*null, &bytes);
  // There is nothing to store beyond the class itself, so the body has no bytes and the reader
  // must not try to fetch one.
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(copy->IsEqual(*null));
  EXPECT_TRUE(null->Clone(nullptr)->IsEqual(*null));
  int visits = 0;
  // The callback counts its calls through the first pointer. Zero means that a literal without
  // children reports nothing, not even itself.
  null->ForEachNode([](void* c, TqvSqlNode*, void*) { ++*static_cast<int*>(c); }, &visits, nullptr, true);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(ErrorOf([&] { null->AddIntervalTo(1.0); }), kMismatch);
}

// A boolean literal has three states, and its whole stream body is one byte: 0 for false, 1 for
// true, 2 for null. Changing these numbers would make stored statements read back wrongly.
TEST_F(LiteralTest, BooleanLiteral)
{
  struct Case {
    Variant Set;
    std::u16string Text;
    uint8_t Stored;
  };
  // The texts begin with a blank, also for the null state. That differs from TqvSqlNullLiteral,
  // which writes NULL without one.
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
    // The braces build a vector holding the one stored byte, not a vector of that length, so this
    // checks both the size and the content of the body.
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
  // True against null is checked from both sides, since a comparison that looks at the null flag
  // of just one operand could pass in one direction only.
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
  // The type follows from the value: magnitudes up to 2147483647 are qvtInt32, larger ones
  // qvtInt64. The range is symmetric, so -2147483648 already counts as qvtInt64 although it would
  // fit 32 bits. INT64_MIN checks that the text form copes with a value whose negation does not
  // exist.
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
    // The variant is 64 bits wide even when the reported type is qvtInt32; callers must not deduce
    // the column type from the variant.
    EXPECT_EQ(Value(*literal).Type(), platform::varInt64);
    EXPECT_EQ(Value(*literal).AsInt64(), c.Value);
    std::vector<uint8_t> bytes;
    auto copy = RoundTrip(*literal, &bytes);
    // Eight bytes are stored for 42 as well as for INT64_MIN. The type is not in the stream,
    // because it can be derived again from the value.
    EXPECT_EQ(bytes.size(), 8u);
    EXPECT_EQ(copy->Value(), c.Value);
    EXPECT_TRUE(copy->IsEqual(*literal));
    // A copy made under a new parent (as the condition rewrite makes them).
    TqvSqlNodePtr clone = literal->Clone(copy.get());
    // Class information is compared by address. The check is an ASSERT because the static_cast two
    // lines down is valid only if it holds.
    ASSERT_EQ(&clone->ClassType(), &TqvSqlIntegerLiteral::ClassInfo);
    EXPECT_EQ(clone->GetParent(), copy.get());
    EXPECT_EQ(static_cast<TqvSqlIntegerLiteral&>(*clone).Value(), c.Value);
  }
}

// The accepted target types of the kinds without an option, as sets.
std::vector<TqvFieldType> Accepted(TqvSqlLiteral& aLiteral)
{
  // Types are tried in the order of their numbers, so the expected lists in the matrices must be
  // in that order too. An exception other than EqvInternalSQLException is not taken for a refusal;
  // it escapes and fails the test.
  std::vector<TqvFieldType> types;
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    try {
      aLiteral.CoerceTo(static_cast<TqvFieldType>(t));
      types.push_back(static_cast<TqvFieldType>(t));
    } catch (const EqvInternalSQLException& e) {
      // Only the beginning is compared, since a refusal may go on after it, as the one for integer
      // to boolean does with its hint about the option.
      EXPECT_EQ(e.Message().substr(0, kMismatch.size()), kMismatch);
    }
  }
  return types;
}

TEST_F(LiteralTest, CoerceToMatrices)
{
  auto integer = Make<TqvSqlIntegerLiteral>();
  // qvtBoolean is absent because it depends on NONSTRICTASSIGNMENT, which is not set here; the
  // next test covers it.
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
  // A blob literal refuses no type, so comparing the number of accepted types is enough.
  EXPECT_EQ(Accepted(*blob).size(), size_t(qvFieldTypeCount));
  auto guid = Make<TqvSqlGuidLiteral>();
  // The text must be well formed. CoerceTo checks the GUID before the target type, and a bad one
  // would raise a conversion error that Accepted does not catch.
  guid->SetText(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(Accepted(*guid), std::vector<TqvFieldType>{qvtGuid});
  auto str = Make<TqvSQLStringLiteral>();
  // Both kinds of string literal share one list; being wide or written with Unicode escapes does
  // not change what a string may be assigned to.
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
  // A start field with qvIntervalNone as its end means a single-field interval, here one day. The
  // fields must be set, since coercing an interval checks its text against them.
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
  // The literal is made under a statement of the batch because CoerceTo receives nothing but a
  // type. The option can be found only through the literal's place in the tree and the executing
  // statement attached to the batch.
  TqvSqlOwned<TqvSqlIntegerLiteral> literal(platform::Create<TqvSqlIntegerLiteral>(tree.Batch().GetStatement(0)));
  const std::u16string refused = kMismatch +
                                 u"(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query "
                                 u"if needed.)";
  EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtBoolean); }), refused);
  // The option counts as set only for exactly "1". Values that look equivalent, such as "true" or
  // "01", leave the conversion refused.
  for (const char16_t* value : {u"true", u"01", u"0", u""}) {
    executing.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"NONSTRICTASSIGNMENT", value);
    EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtBoolean); }), refused) << Utf8(value);
  }
  executing.Owner(TqvSqlOptionOwnerKind::Database).InternalSetOption(u"NONSTRICTASSIGNMENT", u"1");
  EXPECT_NO_THROW(literal->CoerceTo(qvtBoolean));
  // The option opens the way to boolean and nothing else; other refused types keep the plain
  // message without the hint.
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
    // Size and decimals are fixed at 4 whatever the text says: "1e3" and "2.5E-3" report the same
    // numbers.
    EXPECT_EQ(literal->GetSize(nullptr), 4);
    EXPECT_EQ(literal->GetDecimals(nullptr), 4);
    EXPECT_DOUBLE_EQ(Value(*literal).AsDouble(), c.Value);
    // The text comes back as it was written, "1e3" and not 1000, and without the leading blank
    // that integers have.
    EXPECT_EQ(literal->ToString(), c.Text);
    auto copy = RoundTrip(*literal);
    EXPECT_DOUBLE_EQ(Value(*copy).AsDouble(), c.Value);
    EXPECT_TRUE(copy->IsEqual(*literal));
    // A copy of a literal already read gives the same value.
    TqvSqlNodePtr clone = literal->Clone(nullptr);
    EXPECT_DOUBLE_EQ(Value(static_cast<TqvSqlFloatLiteral&>(*clone)).AsDouble(), c.Value);
    // The copy holds the token's text: written, stored and compared alike,
    // and so does a copy of the copy.
    EXPECT_EQ(clone->ToString(), c.Text);
    EXPECT_TRUE(clone->IsEqual(*literal));
    EXPECT_TRUE(literal->IsEqual(*clone));
    std::vector<uint8_t> stored, storedCopy;
    RoundTrip(*literal, &stored);
    RoundTrip(static_cast<TqvSqlFloatLiteral&>(*clone), &storedCopy);
    // Comparing the raw bytes shows that the clone stores the original text. Comparing values
    // alone would miss a clone that had reformatted its number.
    EXPECT_EQ(storedCopy, stored);
    TqvSqlNodePtr second = clone->Clone(nullptr);
    EXPECT_EQ(second->ToString(), c.Text);
    EXPECT_DOUBLE_EQ(Value(static_cast<TqvSqlFloatLiteral&>(*second)).AsDouble(), c.Value);
  }
  // Beyond the double range, or not wholly a number: the conversion error at
  // first use, every use, also in a copy made after a failed use.
  for (const char16_t* text : {u"1e400", u"1.5x", u""}) {
    // Setting bad text is accepted silently; the conversion happens at first use.
    auto literal = Make<TqvSqlFloatLiteral>();
    literal->SetText(text);
    EXPECT_THROW(Value(*literal), platform::EConvertError) << Utf8(text);
    // The second call makes sure that a failed conversion leaves no half-finished state behind,
    // such as a value marked as read that would be returned as 0.
    EXPECT_THROW(Value(*literal), platform::EConvertError) << Utf8(text);
    TqvSqlNodePtr clone = literal->Clone(nullptr);
    EXPECT_THROW(Value(static_cast<TqvSqlFloatLiteral&>(*clone)), platform::EConvertError) << Utf8(text);
  }
  // Neither literal has been evaluated here, so the comparison rests on the texts, with E and e
  // treated alike.
  auto a = Make<TqvSqlFloatLiteral>();
  a->SetText(u"1.5E3");
  auto b = Make<TqvSqlFloatLiteral>();
  b->SetText(u"1.5e3");
  EXPECT_TRUE(a->IsEqual(*b));
  b->SetText(u"1.6e3");
  EXPECT_FALSE(a->IsEqual(*b));
  // Read literals: the texts decide where the values agree, letter case
  // aside; different values are never equal.
  struct Pair {
    const char16_t* First;
    const char16_t* Second;
    bool Equal;
  };
  for (const Pair& p : {Pair{u"2.5E0", u"2.5e0", true}, Pair{u"2.50", u"2.5", false}, Pair{u"2.5e0", u"2.6e0", false}}) {
    auto first = Make<TqvSqlFloatLiteral>();
    first->SetText(p.First);
    auto second = Make<TqvSqlFloatLiteral>();
    second->SetText(p.Second);
    // Both values are read before comparing, because a literal that has been evaluated must give
    // the same answer as one that has not. "2.50" and "2.5" are the telling pair: equal numbers,
    // different texts, not equal.
    Value(*first);
    Value(*second);
    EXPECT_EQ(first->IsEqual(*second), p.Equal) << Utf8(p.First) << " " << Utf8(p.Second);
    // The clone stands on the left this time, which checks the reverse direction and a copy made
    // after evaluation in one step.
    EXPECT_EQ(second->Clone(nullptr)->IsEqual(*first), p.Equal) << Utf8(p.First) << " " << Utf8(p.Second);
  }
}

TEST_F(LiteralTest, GuidLiteral)
{
  auto literal = Make<TqvSqlGuidLiteral>();
  const auto tokens = Tokens(u"GUID '{6b29fc40-ca47-1067-b31d-00dd010662da}'");
  // Token 0 is the keyword GUID; the literal takes only the quoted part, token 1.
  literal->SetToken(tokens[1]);
  const std::u16string upper = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  // The quotes are gone and the hex digits are in upper case as soon as the token is set, so the
  // value, the text form and the stream all use one spelling.
  EXPECT_EQ(literal->GetText(), upper);
  EXPECT_EQ(Value(*literal).AsString(), upper);
  EXPECT_EQ(literal->GetDataType(nullptr), qvtGuid);
  EXPECT_EQ(literal->ToString(), u" GUID '" + upper + u"'");
  std::vector<uint8_t> bytes;
  auto copy = RoundTrip(*literal, &bytes);
  // Four bytes of length, then one byte for each character: 32 hex digits, 4 hyphens and 2 braces
  // make 38.
  EXPECT_EQ(bytes.size(), 4u + 38u);
  EXPECT_EQ(copy->GetText(), upper);
  EXPECT_TRUE(copy->IsEqual(*literal));

  auto bad = Make<TqvSqlGuidLiteral>();
  // The vector returned by Tokens is a temporary, but the token it points to belongs to the
  // fixture, so keeping the pointer is fine.
  bad->SetToken(Tokens(u"'6b29fc40'")[0]);  // made without complaint
  // The message quotes the text as the literal holds it, already in upper case, not as the
  // statement spelled it.
  const std::u16string message = u"'6B29FC40' kein g\u00FCltiger Wert f\u00FCr GUID";
  EXPECT_EQ(ErrorOf([&] { Value(*bad); }), message);
  // Even the fitting type fails: CoerceTo validates the text first, so the conversion error comes
  // before any judgement about the target type.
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
  // Whatever form was read, the text form uses brackets and upper-case digits. Digits are taken in
  // pairs and an odd last one is dropped, so 'ABC' yields the single byte AB. The parts of '0a'
  // '0b' join in the order they were added, giving 0A0B.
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
    // Asking for the size comes before asking for the value on purpose: GetSize has to decode the
    // digits by itself, as 'ABC' must already report 1.
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Bytes.size()));
    const Variant v = Value(*literal);
    EXPECT_EQ(v.AsBytes(), c.Bytes);
    // The byte array in the variant starts at index 1, also when it is empty.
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
  // The same byte written in two forms is not equal: the form takes part in the comparison, while
  // the case of the digits, as shown above, does not.
  EXPECT_FALSE(xform->IsEqual(*bracket));

  auto bad = Make<TqvSqlBlobLiteral>();
  bad->AddToken(Tokens(u"'0G'")[0]);  // no complaint while building
  EXPECT_EQ(ErrorOf([&] { Value(*bad); }), u"Invalid character in BLOB literal:G");
  // The decoding error is raised again on the next use, and through GetSize as well as GetValue.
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
  // Adjacent parts become one value, and an N before one of them makes the whole literal wide.
  // Inside a part a doubled quote stands for one: of the six quotes in '''''' the outer two
  // delimit and the inner four give two.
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
      // The N prefix arrives as a token of its own. It only sets the flag; added as a part it
      // would be taken for text.
      if (TokenText(t) == u"N") {
        literal->SetWide(true);
        continue;
      }
      literal->AddToken(t);
    }
    EXPECT_EQ(literal->GetDataType(nullptr), c.Type);
    EXPECT_EQ(Value(*literal).AsString(), c.Value);
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Value.size()));
    // Decimals repeat the length of the string, so 'ab' 'cd' gives 4 for both. The length counts
    // UTF-16 units, not bytes.
    EXPECT_EQ(literal->GetDecimals(nullptr), int32_t(c.Value.size()));
    EXPECT_EQ(literal->ToString(), c.Text);
    // A prepared literal copies and streams to the same value.
    auto copy = RoundTrip(*literal);
    EXPECT_EQ(Value(*copy).AsString(), c.Value);
    // The wide flag has to be part of the stream, since nothing in the text itself could bring it
    // back.
    EXPECT_EQ(copy->GetDataType(nullptr), c.Type);
    auto clone = literal->Clone(nullptr);
    EXPECT_EQ(Value(static_cast<TqvSQLStringLiteral&>(*clone)).AsString(), c.Value);
    EXPECT_TRUE(clone->IsEqual(*literal));
  }
  auto upper = Make<TqvSQLStringLiteral>();
  upper->SetText(u"ABC");
  auto lower = Make<TqvSQLStringLiteral>();
  lower->SetText(u"abc");
  // Equality ignores letter case although the values keep it, as the next line shows. IsEqual
  // therefore says nothing about whether two literals yield the same string.
  EXPECT_TRUE(upper->IsEqual(*lower));
  EXPECT_NE(Value(*upper).AsString(), Value(*lower).AsString());
  auto uni = Make<TqvSqlUnicodeLiteral>();
  uni->SetText(u"abc");
  // The class of the node counts before the text does: a plain and a Unicode literal with the same
  // content are not equal, and one cannot be assigned to the other.
  EXPECT_FALSE(lower->IsEqual(*uni));
  EXPECT_THROW(lower->Assign(*uni), EqvInternalSQLException);

  // The type mismatch names the first part's position.
  auto positioned = Make<TqvSQLStringLiteral>();
  positioned->AddToken(Tokens(u"\n  'x'")[0]);
  EXPECT_EQ(ErrorOf([&] { positioned->CoerceTo(qvtInt32); }), kMismatch + u" at line 2, pos 3");
  Value(*positioned);
  // Evaluating the literal must not lose the position, so the same message is expected after the
  // value was read.
  EXPECT_EQ(ErrorOf([&] { positioned->CoerceTo(qvtInt32); }), kMismatch + u" at line 2, pos 3");
  // This literal was built from plain text and has no token, so the message ends without a
  // position.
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
  // A sequence is the escape character with four hex digits, or with "+" and six; doubled, it
  // stands for itself. Zero, too few digits, a non-hex digit and anything above 10FFFF are
  // refused. The escape character itself may not be "+", a hex digit or a blank, as "+" and digits
  // would be ambiguous, and it must be a single character.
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
    // An empty entry in the table means the default backslash, so SetEscape is not called at all
    // for it.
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
    // The size counts UTF-16 units after decoding: \+01F600 is eight characters in the statement
    // and two units here, a surrogate pair.
    EXPECT_EQ(literal->GetSize(nullptr), int32_t(c.Value.size()));
    // The text form shows the decoded value as an ordinary quoted string; the escapes and the
    // escape character are not written back.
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
  // The escape character follows the parts, as in the statement. That works because the parts are
  // not decoded until first use; decoding them while adding would leave !0041 untouched.
  literal->SetEscapeToken(tokens[5]);
  EXPECT_EQ(literal->GetEscape(), u"!");
  EXPECT_EQ(Value(*literal).AsString(), u"Ab");
}

TEST_F(LiteralTest, DateTimeAndTimestampLiterals)
{
  enum Kind { Date, Time, Stamp };
  // Far outside any date value in the table, and copied unchanged into the rows, so comparing it
  // with == is exact.
  constexpr double kBad = 1e300;
  struct Case {
    Kind K;
    std::u16string Text;
    double Value;  // kBad: error
  };
  using platform::EncodeDate;
  using platform::EncodeTime;
  // The formats are strict: two-digit months and days, hyphens, a point before the milliseconds,
  // one blank between date and time. The calendar is checked as well, so 29 February passes for
  // 2024 and fails for 2023, and 24:00:00 is no time.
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
        // Only the date literal puts a position into its message; the time and timestamp errors
        // below have none.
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
    // Checked before the bad rows branch off, so invalid text is written back too: the text form
    // does not parse the literal.
    EXPECT_EQ(literal->ToString(), keyword + c.Text);
    if (c.Value == kBad) {
      EXPECT_EQ(ErrorOf([&] { Value(*literal); }), error);
      EXPECT_EQ(ErrorOf([&] { Value(*literal); }), error);
      // Without a token (a copy) the date error has no position.
      auto copy = literal->Clone(nullptr);
      // For time and timestamp " at line" is not found, find returns npos, and substr keeps the
      // whole message.
      const std::u16string plain = error.substr(0, error.find(u" at line"));
      EXPECT_EQ(ErrorOf([&] { Value(static_cast<TqvSqlLiteral&>(*copy)); }), plain);
      continue;
    }
    const Variant v = Value(*literal);
    EXPECT_EQ(v.Type(), platform::varDate);
    // The tolerance is in days: 1e-9 of a day is about 0.09 milliseconds, well below the
    // milliseconds the literals can express.
    EXPECT_NEAR(v.AsDouble(), c.Value, 1e-9);
    auto copy = RoundTrip(*literal);
    EXPECT_TRUE(copy->IsEqual(*literal));
    EXPECT_NEAR(Value(*copy).AsDouble(), c.Value, 1e-9);
  }
}


// The reference: calendar arithmetic with <chrono>.
double ReferenceMove(std::chrono::sys_days aDay, std::chrono::milliseconds aTimeOfDay, int64_t aMonths,
                     std::chrono::milliseconds aShift)
{
  using namespace std::chrono;
  // Month arithmetic is done on the calendar date alone, with the time of day added back
  // afterwards.
  year_month_day ymd{aDay};
  if (aMonths != 0) {
    // Adding months keeps the day number, which may not exist in the new month. 31 January 2024
    // plus one month gives 31 February, which is not ok and becomes the last day, 29 February.
    year_month_day moved = ymd + months{aMonths};
    if (!moved.ok())
      moved = year_month_day{year_month_day_last{moved.year(), month_day_last{moved.month()}}};
    ymd = moved;
  }
  const auto stamp = sys_days{ymd} + aTimeOfDay + aShift;
  // Day 0 of the engine's date values, so that the result can be compared directly with what the
  // literals return.
  const auto epoch = sys_days{year{1899} / December / 30};
  const auto ms = duration_cast<milliseconds>(stamp - epoch).count();
  // Rounds down rather than toward zero, so the fraction added below is never negative: -1 ms
  // gives day -1 and a fraction just under 1.
  const int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  return double(days) + double(ms - days * 86400000) / 86400000.0;
}

TEST_F(LiteralTest, IntervalArithmeticForEveryFieldPair)
{
  using namespace std::chrono;
  struct Pair {
    uint8_t Start, End;
  };
  // The field numbers run from year 1 to second 6, with 0 for no end field. These 13 pairs are the
  // valid combinations this test exercises; the invalid ones are in the error table of the next
  // test.
  const Pair pairs[] = {{qvIntervalYear, qvIntervalNone},   {qvIntervalYear, qvIntervalMonth},
                        {qvIntervalMonth, qvIntervalNone},  {qvIntervalDay, qvIntervalNone},
                        {qvIntervalDay, qvIntervalHour},    {qvIntervalDay, qvIntervalMinute},
                        {qvIntervalDay, qvIntervalSecond},  {qvIntervalHour, qvIntervalNone},
                        {qvIntervalHour, qvIntervalMinute}, {qvIntervalHour, qvIntervalSecond},
                        {qvIntervalMinute, qvIntervalNone}, {qvIntervalMinute, qvIntervalSecond},
                        {qvIntervalSecond, qvIntervalNone}};
  // A fixed seed makes every run try the same intervals, so a failure can be repeated.
  std::mt19937 random(143);
  // Month ends and a leap day among the bases.
  const sys_days bases[] = {sys_days{2024y / January / 31}, sys_days{2024y / February / 29},
                            sys_days{2023y / December / 31}, sys_days{1999y / March / 30},
                            sys_days{2000y / August / 31}};
  int checked = 0;
  for (const Pair& p : pairs) {
    for (int round = 0; round < 40; ++round) {
      // The ranges deliberately go past the natural limits of the fields, with up to 29 months, 49
      // hours, 199 minutes and 4999 seconds. Fields are plain amounts that carry over: 2-25 is 49
      // months, and 1:90 from hour to minute is two and a half hours.
      const int32_t y = int32_t(random() % 30), mo = int32_t(random() % 30), d = int32_t(random() % 400);
      const int32_t h = int32_t(random() % 50), mi = int32_t(random() % 200), s = int32_t(random() % 5000);
      std::u16string text;
      int64_t monthsAmount = 0;
      milliseconds shift{0};
      auto n = [](int32_t v) { return platform::IntToStr(v); };
      // Start and end are packed into one number, so 34 is day to hour and 30 is day alone; the
      // default branch is 60, seconds alone. Each branch fills either the months or the shift,
      // never both.
      switch (p.Start * 10 + p.End) {
        case 10: text = n(y); monthsAmount = 12 * y; break;
        case 12: text = n(y) + u"-" + n(mo); monthsAmount = 12 * y + mo; break;
        case 20: text = n(mo); monthsAmount = mo; break;
        case 30: text = n(d); shift = days{d}; break;
        case 34: text = n(d) + u" " + n(h); shift = days{d} + hours{h}; break;
        case 35: text = n(d) + u" " + n(h) + u":" + n(mi); shift = days{d} + hours{h} + minutes{mi}; break;
        case 36:
          text = n(d) + u" " + n(h) + u":" + n(mi) + u":" + n(s);
          shift = days{d} + hours{h} + minutes{mi} + seconds{s};
          break;
        case 40: text = n(h); shift = hours{h}; break;
        case 45: text = n(h) + u":" + n(mi); shift = hours{h} + minutes{mi}; break;
        case 46: text = n(h) + u":" + n(mi) + u":" + n(s); shift = hours{h} + minutes{mi} + seconds{s}; break;
        case 50: text = n(mi); shift = minutes{mi}; break;
        case 56: text = n(mi) + u":" + n(s); shift = minutes{mi} + seconds{s}; break;
        default: text = n(s); shift = seconds{s}; break;
      }
      const bool negative = random() % 2;
      const bool add = random() % 2;
      const sys_days base = bases[random() % std::size(bases)];
      const milliseconds tod{int64_t(random() % 86400) * 1000};
      SCOPED_TRACE(Utf8(text) + " " + std::to_string(p.Start) + "/" + std::to_string(p.End) +
                   (negative ? " neg" : "") + (add ? " add" : " sub"));
      auto literal = Make<TqvSqlIntervalLiteral>();
      literal->SetText(u"'" + text + u"'");
      literal->SetFields(p.Start, p.End);
      literal->SetNegative(negative);
      // Subtracting a negative interval moves forward again: -1 times -1 is 1.
      const int sign = (negative ? -1 : 1) * (add ? 1 : -1);
      // A move by nothing turns the base day and time into the engine's date value, so the start
      // and the expected result come from the same conversion.
      const double x = ReferenceMove(base, tod, 0, milliseconds{0});
      const double expected = ReferenceMove(base, tod, sign * monthsAmount, sign * shift);
      for (int again = 0; again < 2; ++again) {  // the sign never flips between uses
        const double got = add ? literal->AddIntervalTo(x) : literal->SubtractIntervalFrom(x);
        ASSERT_NEAR(got, expected, 1e-9);
      }
      ++checked;
    }
  }
  // Guards against the loops quietly covering less than 40 rounds for each of the 13 pairs.
  EXPECT_EQ(checked, 13 * 40);
}

TEST_F(LiteralTest, IntervalExamplesTextStreamAndErrors)
{
  using platform::EncodeDate;
  using platform::EncodeTime;
  auto make = [&](std::u16string aText, uint8_t aStart, uint8_t aEnd, bool aNegative = false) {
    auto literal = Make<TqvSqlIntervalLiteral>();
    literal->SetToken(Tokens(u"\n" + aText)[0]);
    literal->SetFields(aStart, aEnd);
    literal->SetNegative(aNegative);
    return literal;
  };
  EXPECT_DOUBLE_EQ(make(u"'1'", qvIntervalMonth, 0)->AddIntervalTo(EncodeDate(2024, 1, 31)), EncodeDate(2024, 2, 29));
  // One year and six months are 18 months, counted as one move: 15 January 2024 becomes 15 July
  // 2025.
  EXPECT_DOUBLE_EQ(make(u"'1-6'", qvIntervalYear, qvIntervalMonth)->AddIntervalTo(EncodeDate(2024, 1, 15)),
                   EncodeDate(2025, 7, 15));
  EXPECT_NEAR(make(u"'1 12'", qvIntervalDay, qvIntervalHour)->AddIntervalTo(EncodeDate(2024, 1, 1)),
              EncodeDate(2024, 1, 2) + EncodeTime(12, 0, 0, 0), 1e-9);
  EXPECT_NEAR(make(u"'1:30'", qvIntervalHour, qvIntervalMinute)->AddIntervalTo(EncodeDate(2024, 1, 1)),
              EncodeDate(2024, 1, 1) + EncodeTime(1, 30, 0, 0), 1e-9);
  // A "-" inside the quotes is no sign.
  EXPECT_DOUBLE_EQ(make(u"'-3'", qvIntervalDay, 0)->AddIntervalTo(100.0), 103.0);
  // The sign comes from SetNegative, outside the quotes. Five uses take 100 down to 90; if a use
  // flipped the stored sign, the steps would cancel each other and end at 98.
  auto back = make(u"'2'", qvIntervalDay, 0, true);
  double x = 100.0;
  for (int i = 0; i < 5; ++i)
    x = back->AddIntervalTo(x);
  EXPECT_DOUBLE_EQ(x, 90.0);

  auto shown = make(u"'1 2'", qvIntervalDay, qvIntervalHour, true);
  // The minus stands between the keyword and the quoted text, where it is read as the sign of the
  // interval.
  EXPECT_EQ(shown->ToString(), u" INTERVAL - '1 2' DAY TO HOUR");
  EXPECT_EQ(make(u"'5'", qvIntervalMinute, 0)->ToString(), u" INTERVAL '5' MINUTE");
  // An interval has no value of its own to hand out; its effect is reached through AddIntervalTo
  // and SubtractIntervalFrom.
  EXPECT_EQ(Value(*shown).AsString(), u"");
  EXPECT_EQ(shown->GetDataType(nullptr), qvtInterval);
  std::vector<uint8_t> bytes;
  auto copy = RoundTrip(*shown, &bytes);
  // The end field comes first (4, hour), then the start field (3, day), the length 5, the text
  // with its quotes, and 1 for negative. The integers take four bytes each, lowest byte first.
  // Swapping the two fields would turn day to hour into an invalid pair.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, '\'', '1', ' ', '2', '\'', 1}));
  EXPECT_TRUE(copy->IsEqual(*shown));
  EXPECT_DOUBLE_EQ(copy->AddIntervalTo(10.5), shown->AddIntervalTo(10.5));
  // The text is the same in both comparisons; the sign alone, and then the end field alone, make
  // the literals differ.
  EXPECT_FALSE(make(u"'1 2'", qvIntervalDay, qvIntervalHour, false)->IsEqual(*shown));
  EXPECT_FALSE(make(u"'1 2'", qvIntervalDay, qvIntervalMinute, true)->IsEqual(*shown));

  struct Error {
    std::u16string Text;
    uint8_t Start, End;
    std::u16string Message;
  };
  const std::u16string syntax = u"Error in statement: Syntax error in interval literal";
  // The rows cover a character that is no digit, a part too many after the seconds, field pairs
  // that do not exist, and a missing separator for each kind. '1 12' from day to minute, for
  // instance, stops after the hours because ":" and the minutes are missing.
  const Error errors[] = {
      {u"'1.5'", qvIntervalSecond, 0, u"Invalid character in interval literal at line 2, pos 1:."},
      {u"'1:5'", qvIntervalSecond, 0, syntax + u" milliseconds not supported."},
      {u"'1'", qvIntervalMonth, qvIntervalDay, syntax},
      {u"'1'", qvIntervalSecond, qvIntervalYear, syntax},
      {u"'1 12'", qvIntervalDay, qvIntervalMinute, syntax + u": \":\" expected."},
      {u"'1 12'", qvIntervalDay, qvIntervalSecond, syntax + u": \":\" expected."},
      {u"'15'", qvIntervalYear, qvIntervalMonth, syntax + u": \"-\" expected"},
      {u"'112'", qvIntervalDay, qvIntervalHour, syntax + u": \" \" expected."},
      {u"'112'", qvIntervalHour, qvIntervalMinute, syntax + u": \":\" expected."},
  };
  for (const Error& e : errors) {
    SCOPED_TRACE(Utf8(e.Text));
    auto literal = make(e.Text, e.Start, e.End);  // made without complaint
    EXPECT_EQ(ErrorOf([&] { literal->AddIntervalTo(1.0); }), e.Message);
    EXPECT_EQ(ErrorOf([&] { literal->SubtractIntervalFrom(1.0); }), e.Message);
    // qvtDate would be accepted for a good interval, so the error shows that CoerceTo parses the
    // text as well.
    EXPECT_EQ(ErrorOf([&] { literal->CoerceTo(qvtDate); }), e.Message);
  }
  EXPECT_EQ(ErrorOf([&] { make(u"'1'", qvIntervalDay, 0)->CoerceTo(qvtTime); }), kMismatch);

  // A stored field number outside 0..6 is a bad stream, not a literal that
  // fails later.
  for (int32_t bad : {7, -1, 255}) {
    platform::TMemoryStream stream;
    {
      // The body is written by hand in the order SaveToPSM uses: end field, start field, text,
      // sign. The bad number is thus the start field, next to a valid end field of 0.
      TqvSqlPSMWriter writer(stream);
      writer.WriteInt32(0);
      writer.WriteInt32(bad);
      writer.WriteAnsiString(u"'1'");
      writer.WriteBoolean(false);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    auto literal = Make<TqvSqlIntervalLiteral>();
    try {
      literal->LoadFromPSM(reader);
      // Reached only when loading returns normally, that is, when the bad field number was
      // accepted.
      ADD_FAILURE() << bad;
    } catch (const EqvSqlPSMException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
  }
}

}  // namespace
}  // namespace qvsqlCondExpLiteral_test
}  // namespace quill::sqltest
