// Value expressions and terms: the type rules as tables, operand checks
// with their positions, locale rules, evaluation (division, NULLs, dates
// and intervals, byte arrays, overflow) and the sweep of extreme values
// through every operator.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "platform/VariantArith.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"

namespace quill::sqltest {
namespace qvsqlCondExpValue_test {
namespace {

using platform::Variant;

// Make reads one of these for each factor. The tests fill it by position, so the order of the
// members is part of its use: value, type, text, operator, interval seconds, locale, decimals,
// size. Text has to be exactly one token, because Make finds operator tokens by counting in steps
// of two.
struct TF {
  Variant Value;
  TqvFieldType Type = qvtInt32;
  std::u16string Text = u"x";  // one token of the expression's text
  // Spelled and given a token only from the second factor of a term on; the first factor's value
  // is still handed to SetMulOp.
  uint8_t MulOp = qvMulOpTimes;
  int32_t IntervalSeconds = 0;
  const TqvLocaleDescriptor* Locale = nullptr;
  int32_t Decimals = 0;
  int32_t Size = 4;
};
// One term with the operator that joins it to the term before. The first term has nothing before
// it, so its AddOp is not spelled in the text and gets no token.
struct TT {
  uint8_t AddOp;
  std::vector<TF> Factors;
};

// Whatever is neither plus nor minus is spelled as concatenation, so an unknown operator would
// silently become "||".
std::u16string OpText(uint8_t aAddOp)
{
  return aAddOp == qvAddOpPlus ? u"+" : aAddOp == qvAddOpMinus ? u"-" : u"||";
}

// Builds expressions from fake factors and turns raised errors into strings the tests can compare.
// The texts and token lists belong to the fixture, so the tokens that terms and factors point to
// outlive the expressions, which are locals of the test bodies.
class ValueExpTest : public ::testing::Test {
 protected:
  // The expression of the terms, with the tokens of the text they spell
  // ("a + b * c") as operator tokens, so errors carry positions.
  TqvSqlOwned<TqvSqlSimpleExpression> Make(const std::vector<TT>& aTerms)
  {
    // A deque keeps its elements in place when another is appended, so this reference and the
    // texts of earlier expressions stay valid however often a test calls Make.
    std::u16string& text = fTexts.emplace_back();
    for (size_t i = 0; i < aTerms.size(); ++i) {
      // The single blanks around operators fix the error positions: in "a + b" the plus is at
      // position 3, in "a + b + c" the second one is at position 7.
      if (i > 0)
        text += u" " + OpText(aTerms[i].AddOp) + u" ";
      for (size_t j = 0; j < aTerms[i].Factors.size(); ++j) {
        if (j > 0)
          text += aTerms[i].Factors[j].MulOp == qvMulOpDivide ? u" / " : u" * ";
        text += aTerms[i].Factors[j].Text;
      }
    }
    // The list is kept in the fixture and not in this function, because the operator tokens are
    // handed on as plain pointers.
    std::unique_ptr<TTokenList>& tokens = fTokens.emplace_back();
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(text.data(), int32_t(text.size()), tokens, false));
    // In "a + b * c" the tokens 0, 2 and 4 are operands and 1 and 3 are operators, so counting
    // starts at 1 and moves on by 2.
    int32_t next = 1;  // operator tokens stand between the operands
    TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(nullptr));
    for (size_t i = 0; i < aTerms.size(); ++i) {
      const TqvSqlToken* termToken = nullptr;
      // The first term keeps a null token and must not advance the counter, or every later
      // operator would get the wrong token.
      if (i > 0) {
        termToken = tokens->GetToken(next);
        next += 2;
      }
      TqvSqlTerm* term = expression->AddNewTerm(aTerms[i].AddOp, termToken);
      for (size_t j = 0; j < aTerms[i].Factors.size(); ++j) {
        const TF& spec = aTerms[i].Factors[j];
        // The cast holds because the factor handed over is a TFakeFactor; the fields below are set
        // on the object the term holds.
        auto* factor = static_cast<TFakeFactor*>(term->AddFactor(platform::Create<TFakeFactor>(term)));
        factor->Value = spec.Value;
        factor->Type = spec.Type;
        factor->Text = spec.Text;
        factor->SetMulOp(spec.MulOp);
        factor->IntervalSeconds = spec.IntervalSeconds;
        factor->Locale = spec.Locale;
        factor->Decimals = spec.Decimals;
        factor->Size = spec.Size;
        // All factors of all expressions count into the same member, so a test that evaluates
        // several expressions resets Count or reckons with the running total.
        factor->Counter = &Count;
        // The term's own operator was taken before this loop, which matches the reading order of
        // the text: in "a + b * c" the second term takes token 1 and its second factor token 3.
        if (j > 0) {
          factor->SetOperatorToken(tokens->GetToken(next));
          next += 2;
        }
      }
    }
    return expression;
  }
  // The message of the exception the evaluation raises ("" when none).
  std::u16string ErrorOf(TqvSqlSimpleExpression& aExpression)
  {
    // Only platform::Exception is turned into a message; an exception of another kind leaves the
    // function and fails the test.
    try {
      Variant value;
      aExpression.GetValue(Context, value);
    } catch (const platform::Exception& e) {
      return e.Message();
    }
    return {};
  }
  // Resolves the type without asking for a value, so the operand checks can be tested apart from
  // evaluation. An empty string means that no platform::Exception was raised.
  std::u16string TypeErrorOf(TqvSqlSimpleExpression& aExpression)
  {
    try {
      aExpression.GetDataType(&Context);
    } catch (const platform::Exception& e) {
      return e.Message();
    }
    return {};
  }

  // Being the first member, it is constructed before Context and destroyed after it.
  TFakeExpressionRegistration Registration;
  TqvSqlContext Context{nullptr, 45000.0};
  // Number of factor evaluations so far, raised by the fakes through their Counter pointer. It
  // shows which operands were skipped or answered from a cached value.
  int32_t Count = 0;

 private:
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
};

Variant I(int32_t a)
{
  return Variant(a);
}
Variant D(double a)
{
  return Variant(a);
}
Variant S(std::u16string a)
{
  return Variant(std::move(a));
}

// Walks through every field type number below qvFieldTypeCount, so a type that a routine wrongly
// accepts is caught as well as one it wrongly refuses.
TEST(SqlTypeRules, ClassRoutinesAcceptExactlyTheirTypes)
{
  const std::set<int> strings = {qvtChar, qvtWideChar, qvtBlobMemo, qvtShortString, qvtNullString, qvtWideString,
                                 qvtBlobWideMemo};
  const std::set<int> integers = {qvtByte,  qvtWord16, qvtWord32,  qvtInt8,  qvtInt16,
                                  qvtInt32, qvtInt64,  qvtAutoInc, qvtRecRev};
  // The sets are built from each other: numerics contain the integers, concat adds two blob types
  // to the strings, addend joins strings and numerics, and additive adds the date types to that. A
  // date is therefore additive but not an addend.
  std::set<int> numerics = integers;
  numerics.insert({qvtSingle, qvtDouble, qvtExtended, qvtCurrency, qvtBCD, qvtFmtBCD});
  const std::set<int> dates = {qvtDate, qvtTime, qvtDateTime};
  std::set<int> concat = strings;
  concat.insert({qvtBlob, qvtBlobGraphic});
  std::set<int> addend = strings;
  addend.insert(numerics.begin(), numerics.end());
  std::set<int> additive = addend;
  additive.insert(dates.begin(), dates.end());
  for (int t = 0; t < qvFieldTypeCount; ++t) {
    auto type = TqvFieldType(t);
    EXPECT_EQ(SqlIsStringType(type), strings.count(t) == 1) << t;
    EXPECT_EQ(SqlIsConcatType(type), concat.count(t) == 1) << t;
    EXPECT_EQ(SqlIsIntegerType(type), integers.count(t) == 1) << t;
    EXPECT_EQ(SqlIsNumericType(type), numerics.count(t) == 1) << t;
    EXPECT_EQ(SqlIsDateTimeType(type), dates.count(t) == 1) << t;
    EXPECT_EQ(SqlIsAdditiveType(type), additive.count(t) == 1) << t;
    EXPECT_EQ(SqlIsAddendType(type), addend.count(t) == 1) << t;
  }
}

// The table is indexed with the left operand as row and the right one as column, both in the
// sequence of order. It is not symmetric: a short string with a char gives qvtShortString, a char
// with a short string gives qvtNullString. The wide memo wins over everything, and a memo joined
// with wide text becomes a wide memo.
TEST(SqlTypeRules, StringResultTypeOfEveryPair)
{
  const TqvFieldType order[] = {qvtChar,       qvtWideChar,   qvtBlobMemo,    qvtShortString,
                                qvtNullString, qvtWideString, qvtBlobWideMemo};
  const TqvFieldType NS = qvtNullString, WS = qvtWideString, BM = qvtBlobMemo, SS = qvtShortString,
                     BWM = qvtBlobWideMemo;
  const TqvFieldType expected[7][7] = {
      {NS, WS, BM, NS, NS, WS, BWM},       {WS, WS, BWM, WS, WS, WS, BWM},      {BM, BWM, BM, BM, BM, BWM, BWM},
      {SS, WS, BM, SS, NS, WS, BWM},       {NS, WS, BM, NS, NS, WS, BWM},       {WS, WS, BWM, WS, WS, WS, BWM},
      {BWM, BWM, BWM, BWM, BWM, BWM, BWM},
  };
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < 7; ++b)
      EXPECT_EQ(SqlStringResultType(order[a], order[b]), expected[a][b]) << a << "," << b;
  // A left type that is no string type comes back unchanged.
  EXPECT_EQ(SqlStringResultType(qvtInt32, qvtChar), qvtInt32);
}

TEST(SqlTypeRules, NumericAndCommonTypes)
{
  struct TCase {
    TqvFieldType A, B, Numeric, Common;
  };
  // Two Int32 widen to Int64, which leaves room for their sum. Two different floating types go to
  // qvtExtended, while Double with Double stays Double and Int16 with Single stays Single. The two
  // routines differ only in the last case: two strings are qvtExtended as numbers but
  // qvtWideString as a common type.
  for (const TCase& c : {TCase{qvtInt32, qvtInt32, qvtInt64, qvtInt64}, TCase{qvtByte, qvtCurrency, qvtCurrency,
                                                                              qvtCurrency},
                         TCase{qvtSingle, qvtDouble, qvtExtended, qvtExtended},
                         TCase{qvtBCD, qvtFmtBCD, qvtExtended, qvtExtended},
                         TCase{qvtDouble, qvtDouble, qvtDouble, qvtDouble},
                         TCase{qvtInt16, qvtSingle, qvtSingle, qvtSingle},
                         TCase{qvtDate, qvtInt32, qvtDate, qvtDate}, TCase{qvtChar, qvtWideChar, qvtExtended,
                                                                            qvtWideString}}) {
    EXPECT_EQ(SqlNumericResultType(c.A, c.B), c.Numeric) << int(c.A) << "," << int(c.B);
    EXPECT_EQ(SqlCommonType(c.A, c.B), c.Common) << int(c.A) << "," << int(c.B);
  }
  EXPECT_EQ(SqlVarType(qvtInt64), platform::varInt64);
  EXPECT_EQ(SqlVarType(qvtBlob), platform::varByteArray);
  EXPECT_EQ(SqlVarType(qvtDateTime), platform::varDate);
  EXPECT_EQ(SqlVarType(qvtWideString), platform::varString);
}

TEST_F(ValueExpTest, ResultTypesOfExpressionsAndTerms)
{
  struct TCase {
    std::vector<TT> Terms;
    TqvFieldType Expected;
  };
  // Covers both levels: most cases join terms, the fourth multiplies two factors inside one term.
  // A date plus an interval keeps the date's type, and a wide string plus an integer stays a wide
  // string.
  const std::vector<TCase> cases = {
      {{{0, {{S(u"a"), qvtChar}}}, {qvAddOpConcat, {{S(u"b"), qvtWideChar}}}}, qvtWideString},
      {{{0, {{S(u"a"), qvtBlobMemo}}}, {qvAddOpConcat, {{S(u"b"), qvtWideChar}}}}, qvtBlobWideMemo},
      {{{0, {{I(1)}}}, {qvAddOpPlus, {{I(2)}}}}, qvtInt64},
      {{{0, {{D(1), qvtSingle}, {D(2), qvtDouble}}}}, qvtExtended},
      {{{0, {{D(45000), qvtDate}}}, {qvAddOpPlus, {{D(0), qvtInterval}}}}, qvtDate},
      {{{0, {{S(u"a"), qvtWideString}}}, {qvAddOpPlus, {{I(1)}}}}, qvtWideString},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Make(cases[i].Terms)->GetDataType(&Context), cases[i].Expected) << "case " << i;
}

// Each operand has a one-letter text, so the expected position can be read off the spelled
// expression.
TEST_F(ValueExpTest, OperandMismatchesCarryTheOperatorPosition)
{
  const TF date{D(45000), qvtDate, u"d"};
  const TF date2{D(45001), qvtDateTime, u"e"};
  const TF interval{D(0), qvtInterval, u"i"};
  const TF number{I(1), qvtInt32, u"n"};
  const TF text{S(u"a"), qvtWideString, u"s"};
  const TF blob{Variant::FromBytes({1}, 1), qvtBlob, u"b"};
  TF times = number;
  times.Text = u"m";
  TF timesText = text;
  struct TCase {
    std::vector<TT> Terms;
    int Pos;
  };
  // In the case with three terms "n + m" is a valid sum, so the error has to name the second plus:
  // "n + m + d" has it at position 7. The last two cases put the mismatch inside a term, where the
  // position comes from the factor's operator token.
  const std::vector<TCase> cases = {
      {{{0, {interval}}, {qvAddOpPlus, {date}}}, 3},         // INTERVAL + date
      {{{0, {date}}, {qvAddOpPlus, {number}}}, 3},           // date + number
      {{{0, {number}}, {qvAddOpMinus, {date}}}, 3},          // number - date
      {{{0, {date}}, {qvAddOpMinus, {date2}}}, 3},           // date - date
      {{{0, {text}}, {qvAddOpConcat, {number}}}, 3},         // 'a' || 1
      {{{0, {blob}}, {qvAddOpConcat, {text}}}, 3},           // Blob || string
      {{{0, {text}}, {qvAddOpConcat, {blob}}}, 3},           // string || Blob
      {{{0, {number}}, {qvAddOpPlus, {times}}, {qvAddOpPlus, {date}}}, 7},
      {{{0, {text, times}}}, 3},                             // 'a' * 2
      {{{0, {number, timesText}}}, 3},                       // 2 * 'a'
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto expression = Make(cases[i].Terms);
    // The two blanks before "at line" belong to the expected message.
    EXPECT_EQ(TypeErrorOf(*expression),
              u"Error in statement: Operator/operand mismatch  at line 1, pos " + platform::IntToStr(cases[i].Pos))
        << "case " << i;
  }
}

TEST_F(ValueExpTest, LocaleRulesOfStringOperands)
{
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  TqvLocaleDescriptor english(nullptr);
  english.SetLocale(1033);
  TqvLocaleDescriptor literal(nullptr);
  literal.SetLocale(1033);
  // Marks the descriptor as the default of a string literal, which lets it give way to the locale
  // of the other operand even though 1033 and 1031 differ.
  literal.SetStringLiteralDefault(true);
  TqvLocaleDescriptor german2(nullptr);
  german2.SetLocale(1031);

  EXPECT_TRUE(SqlLocalesCompatible(nullptr, &german));
  // Two separate descriptors with the same locale are compatible, so the contents are compared and
  // not the addresses. A null descriptor is compatible with a set one.
  EXPECT_TRUE(SqlLocalesCompatible(&german, &german2));
  EXPECT_FALSE(SqlLocalesCompatible(&german, &english));
  EXPECT_TRUE(SqlLocalesCompatible(&german, &literal));
  const TqvLocaleDescriptor* common = nullptr;
  // The literal's locale yields on either side, so both orders of the operands must answer the
  // german descriptor itself.
  EXPECT_TRUE(SqlCommonLocale(&literal, &german, common));
  EXPECT_EQ(common, &german);
  EXPECT_TRUE(SqlCommonLocale(&german, &literal, common));
  EXPECT_EQ(common, &german);

  // For concatenation the locales are already checked while the type is resolved, so the error
  // appears without any evaluation.
  auto concat = Make({{0, {{S(u"a"), qvtChar, u"a", 0, 0, &german}}},
                      {qvAddOpConcat, {{S(u"b"), qvtChar, u"b", 0, 0, &english}}}});
  EXPECT_EQ(TypeErrorOf(*concat), u"Incompatible locale information in concatenation");
  auto withLiteral = Make({{0, {{S(u"a"), qvtChar, u"a", 0, 0, &literal}}},
                           {qvAddOpConcat, {{S(u"b"), qvtChar, u"b", 0, 0, &german}}}});
  EXPECT_EQ(TypeErrorOf(*withLiteral), u"");
  EXPECT_EQ(withLiteral->GetLocale(&Context), &german);

  // For a plus between strings the conflict is raised by GetLocale, as an EqvInternalSQLException
  // whose message ends with the text of the expression.
  auto sum = Make({{0, {{S(u"a"), qvtWideString, u"a", 0, 0, &german}}},
                   {qvAddOpPlus, {{S(u"b"), qvtWideString, u"b", 0, 0, &english}}}});
  try {
    sum->GetLocale(&Context);
    // Reached only when GetLocale returns normally; without it a missing error would let the test
    // pass.
    ADD_FAILURE() << "no locale error";
  } catch (const EqvInternalSQLException& e) {
    EXPECT_EQ(e.Message(), u"Incompatible locales in expression:a + b");
  }
}

TEST_F(ValueExpTest, DecimalsAndSizes)
{
  auto bcd = Make({{0,
                    {{D(1), qvtBCD, u"a", 0, 0, nullptr, 2, 10},
                     {D(2), qvtBCD, u"b", qvMulOpTimes, 0, nullptr, 1, 12},
                     {D(3), qvtInt32, u"c", qvMulOpTimes, 0, nullptr, 0, 4}}}});
  // The decimals of a product add up: 2 + 1 + 0 = 3.
  EXPECT_EQ(bcd->GetDecimals(&Context), 3);
  EXPECT_EQ(bcd->GetSize(&Context), 17);  // 20 for the integer factor, at most 20 - 3
  auto divided = Make({{0, {{D(1), qvtFmtBCD, u"a", 0, 0, nullptr, 2, 10}, {D(2), qvtFmtBCD, u"b",
                                                                             qvMulOpDivide, 0, nullptr, 1, 8}}}});
  // A quotient does not follow the sum of the decimals: operands with 2 and 1 give 4 here, not 3.
  EXPECT_EQ(divided->GetDecimals(&Context), 4);
  auto strings = Make({{0, {{S(u"a"), qvtWideString, u"a", 0, 0, nullptr, 3, 10}}},
                       {qvAddOpConcat, {{S(u"b"), qvtWideString, u"b", 0, 0, nullptr, 0, 5}}}});
  // A string result has no decimals although the first operand states 3, and the sizes add up to
  // 10 + 5 = 15.
  EXPECT_EQ(strings->GetDecimals(&Context), 0);
  EXPECT_EQ(strings->GetSize(&Context), 15);
}

TEST_F(ValueExpTest, EvaluationTable)
{
  const double inf = std::numeric_limits<double>::infinity();
  // The value is 10:00 on 1 March 2024. Adding 7200 seconds gives 12:00 of the same day; taking
  // away 11 hours crosses midnight to 23:00 on 29 February, as 2024 is a leap year.
  const platform::TDateTime noon = platform::EncodeDate(2024, 3, 1) + platform::EncodeTime(10, 0, 0, 0);
  // When Error is not empty the case must raise exactly that message, and Expected is not looked
  // at.
  struct TCase {
    std::vector<TT> Terms;
    Variant Expected;
    std::u16string Error;
  };
  // Integer division cuts toward zero, so 7 / 2 is 3 and -7 / 2 is -3, while one double operand
  // gives 3.5. A division by zero names the text of the divisor. INT32_MAX + 1 moves to Int64, but
  // INT64_MAX + 1 has no wider integer and raises an error. The currency case works on scaled
  // units: 15000 * 3 = 45000.
  const std::vector<TCase> cases = {
      {{{0, {{I(7), qvtInt32, u"a"}, {I(2), qvtInt32, u"b", qvMulOpDivide}}}}, I(3), u""},
      {{{0, {{D(7), qvtDouble, u"a"}, {I(2), qvtInt32, u"b", qvMulOpDivide}}}}, D(3.5), u""},
      {{{0, {{I(-7), qvtInt32, u"a"}, {I(2), qvtInt32, u"b", qvMulOpDivide}}}}, I(-3), u""},
      {{{0, {{I(1), qvtInt32, u"a"}, {I(0), qvtInt32, u"0", qvMulOpDivide}}}},
       {},
       u"Division by 0.\rOperand source: 0"},
      {{{0, {{I(1), qvtInt32, u"a"}, {D(0), qvtDouble, u"0.0", qvMulOpDivide}}}},
       {},
       u"Division by 0.\rOperand source: 0.0"},
      {{{0, {{S(u"a"), qvtWideString, u"a"}}}, {qvAddOpPlus, {{S(u"b"), qvtWideString, u"b"}}}}, S(u"ab"), u""},
      {{{0, {{I(INT32_MAX)}}}, {qvAddOpPlus, {{I(1)}}}}, Variant(int64_t(2147483648LL)), u""},
      {{{0, {{Variant(INT64_MAX), qvtInt64}}}, {qvAddOpPlus, {{I(1)}}}},
       {},
       u"Überlauf bei der Konvertierung einer Variante des Typs (Int64) in Typ (Int64)"},
      {{{0, {{D(1e308), qvtDouble, u"a"}, {I(10), qvtInt32, u"b"}}}}, {}, u"Floating point overflow"},
      {{{0, {{D(inf), qvtDouble}}}, {qvAddOpMinus, {{D(inf), qvtDouble}}}}, {}, u"Invalid floating point operation"},
      {{{0, {{Variant(platform::Currency::FromScaled(15000)), qvtCurrency, u"a"}, {I(3), qvtInt32, u"b"}}}},
       Variant(platform::Currency::FromScaled(45000)),
       u""},
      {{{0, {{Variant::FromDate(noon), qvtDateTime}}}, {qvAddOpPlus, {{D(0), qvtInterval, u"i", 0, 7200}}}},
       Variant::FromDate(platform::EncodeDate(2024, 3, 1) + platform::EncodeTime(12, 0, 0, 0)),
       u""},
      {{{0, {{Variant::FromDate(noon), qvtDateTime}}}, {qvAddOpMinus, {{D(0), qvtInterval, u"i", 0, 11 * 3600}}}},
       Variant::FromDate(platform::EncodeDate(2024, 2, 29) + platform::EncodeTime(23, 0, 0, 0)),
       u""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto expression = Make(cases[i].Terms);
    if (!cases[i].Error.empty()) {
      EXPECT_EQ(ErrorOf(*expression), cases[i].Error) << "case " << i;
      continue;
    }
    Variant value;
    expression->GetValue(Context, value);
    // The kind is compared as well as the text, since an Int32 and an Int64 of the same value read
    // alike as strings.
    EXPECT_EQ(value.Type(), cases[i].Expected.Type()) << "case " << i;
    EXPECT_EQ(value.AsString(), cases[i].Expected.AsString()) << "case " << i;
  }
}

// Operands are evaluated from left to right and the first NULL ends the work. Count shows where it
// stopped: after one factor when the NULL stands first, after two when it stands second.
TEST_F(ValueExpTest, NullEndsEvaluationBeforeLaterOperands)
{
  auto sum = Make({{0, {{Variant::Null()}}}, {qvAddOpPlus, {{I(1)}}}, {qvAddOpPlus, {{I(2)}}}});
  Variant value;
  sum->GetValue(Context, value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(Count, 1);
  Count = 0;
  auto middle = Make({{0, {{I(1)}}}, {qvAddOpPlus, {{Variant::Null()}}}, {qvAddOpMinus, {{I(2)}}}});
  middle->GetValue(Context, value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(Count, 2);
  Count = 0;
  // Evaluates 3, then NULL, and stops there; the third factor, a divisor of 0, is never asked for
  // its value.
  auto product = Make({{0, {{I(3)}, {Variant::Null()}, {I(0), qvtInt32, u"z", qvMulOpDivide}}}});
  product->GetValue(Context, value);  // NULL before the zero divisor: no error
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(Count, 2);
}

TEST_F(ValueExpTest, ByteArraysConcatenateWithinTheirBounds)
{
  // The second argument is the low bound, so this array runs from 1 to 3 and the next from 1 to 2.
  // The joined one starts at 1 again and holds 3 + 2 bytes, which puts its high bound at 5.
  Variant three = Variant::FromBytes({1, 2, 3}, 1);
  Variant two = Variant::FromBytes({4, 5}, 1);
  auto joined = Make({{0, {{three, qvtBlob, u"a"}}}, {qvAddOpConcat, {{two, qvtBlob, u"b"}}}});
  Variant value;
  joined->GetValue(Context, value);
  ASSERT_EQ(value.Type(), platform::varByteArray);
  EXPECT_EQ(value.LowBound(), 1);
  EXPECT_EQ(value.HighBound(), 5);
  EXPECT_EQ(value.AsBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // A Byte contributes one byte, text its ANSI bytes.
  Variant mixed = SqlConcatBinary(Variant::FromByte(9), Variant(std::u16string(u"\u00E4b")));
  EXPECT_EQ(mixed.AsBytes(), (std::vector<uint8_t>{9, 0xE4, 'b'}));
}

TEST_F(ValueExpTest, ConstantExpressionIsEvaluatedOnce)
{
  auto expression = Make({{0, {{I(6)}, {I(7)}}}, {qvAddOpMinus, {{I(2)}}}});
  // The expression counts as constant only when its factors do, so all three are marked: 6 * 7 - 2
  // = 40.
  for (int t = 0; t < 2; ++t)
    for (int f = 0; f < expression->GetTerm(t)->GetFactorCount(); ++f)
      static_cast<TFakeFactor*>(expression->GetTerm(t)->GetFactor(f))->Constant = true;
  Variant value;
  for (int i = 0; i < 4; ++i) {
    expression->GetValue(Context, value);
    EXPECT_EQ(value.AsInteger(), 40);
  }
  // Four calls, but each of the three factors was evaluated just once; the later calls took the
  // stored result.
  EXPECT_EQ(Count, 3);
  // Unprepare drops the stored value, so the next call evaluates the three factors again and Count
  // goes from 3 to 6.
  expression->Unprepare();
  expression->GetValue(Context, value);
  EXPECT_EQ(Count, 6);
}

TEST_F(ValueExpTest, TextEqualityAndStream)
{
  auto expression = Make({{0, {{I(6), qvtInt32, u"a"}, {I(7), qvtInt32, u"b", qvMulOpDivide}}},
                          {qvAddOpConcat, {{S(u"x"), qvtWideString, u"c"}}},
                          {qvAddOpMinus, {{I(2), qvtInt32, u"d"}}}});
  // TF has no field for the unary minus, so it is set on the finished factor. The sign is written
  // with a blank on both sides, which explains the two blanks after the binary minus in the
  // expected text.
  static_cast<TFakeFactor*>(expression->GetTerm(2)->GetFactor(0))->SetUnaryMinus(true);
  EXPECT_EQ(expression->ToString(), u"a / b || c -  - d");

  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(*expression);
  // The writer leaves the position behind the node it wrote, so the stream has to be rewound
  // before reading.
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  auto read = reader.ReadNodeAs<TqvSqlSimpleExpression>(nullptr);
  // Equality alone would not show what was stored, so the operators and the unary minus of the
  // node read back are also checked one by one.
  EXPECT_TRUE(read->IsEqual(*expression));
  EXPECT_EQ(read->ToString(), expression->ToString());
  auto* factor = static_cast<TFakeFactor*>(read->GetTerm(0)->GetFactor(1));
  EXPECT_EQ(factor->GetMulOp(), qvMulOpDivide);
  EXPECT_TRUE(static_cast<TFakeFactor*>(read->GetTerm(2)->GetFactor(0))->GetUnaryMinus());
  EXPECT_EQ(read->GetTerm(2)->GetAddOp(), qvAddOpMinus);

  // Differs from the first expression in two places: a times instead of the division, and no unary
  // minus on d.
  auto otherOp = Make({{0, {{I(6), qvtInt32, u"a"}, {I(7), qvtInt32, u"b", qvMulOpTimes}}},
                       {qvAddOpConcat, {{S(u"x"), qvtWideString, u"c"}}},
                       {qvAddOpMinus, {{I(2), qvtInt32, u"d"}}}});
  EXPECT_FALSE(otherOp->IsEqual(*expression));
  std::u16string name;
  // An expression of several operands has no name of its own and answers "EXPR"; further down, a
  // single factor passes on its own name, "a".
  expression->GetName(&Context, name);
  EXPECT_EQ(name, u"EXPR");

  // Unprepare makes the type resolve again.
  auto single = Make({{0, {{I(1), qvtInt32, u"a"}}}});
  auto* only = static_cast<TFakeFactor*>(single->GetTerm(0)->GetFactor(0));
  EXPECT_EQ(single->GetDataType(&Context), qvtInt32);
  // The type was resolved and kept by the call before, so this change stays unseen until Unprepare
  // is called.
  only->Type = qvtDouble;
  EXPECT_EQ(single->GetDataType(&Context), qvtInt32);
  single->Unprepare();
  EXPECT_EQ(single->GetDataType(&Context), qvtDouble);
  single->GetName(&Context, name);
  EXPECT_EQ(name, u"a");
}

// A copy takes the terms, operators, tokens and factors of its source, hangs
// under the parent it is given, and neither the source's resolved type nor
// its cached constant value passes to it.
TEST_F(ValueExpTest, CopyIsEqualAndResolvesAnew)
{
  auto expression = Make({{0, {{I(6), qvtInt32, u"a"}, {I(7), qvtInt32, u"b"}}}, {qvAddOpMinus, {{I(2), qvtInt32, u"c"}}}});
  for (int t = 0; t < 2; ++t)
    for (int f = 0; f < expression->GetTerm(t)->GetFactorCount(); ++f)
      static_cast<TFakeFactor*>(expression->GetTerm(t)->GetFactor(f))->Constant = true;
  Variant value;
  // The source is evaluated and its type resolved before it is cloned. Otherwise there would be no
  // cached state that could wrongly pass to the copy.
  expression->GetValue(Context, value);
  ASSERT_EQ(Count, 3);
  const TqvFieldType sourceType = expression->GetDataType(&Context);
  // The copy is later made to resolve to qvtDouble; if the source already had that type, the check
  // there would prove nothing.
  ASSERT_NE(sourceType, qvtDouble);

  // Serves only as a parent to hang copies under. The copies are owned by the node pointers
  // declared after it, so they are destroyed first.
  TqvSqlOwned<TqvSqlSimpleExpression> holder(platform::Create<TqvSqlSimpleExpression>(nullptr));
  TqvSqlNodePtr node = expression->Clone(holder.get());
  // The class is confirmed by the address of its class information before the static_cast relies
  // on it.
  ASSERT_EQ(&node->ClassType(), &TqvSqlSimpleExpression::ClassInfo);
  auto* copy = static_cast<TqvSqlSimpleExpression*>(node.get());
  EXPECT_EQ(copy->GetParent(), holder.get());
  EXPECT_TRUE(copy->IsEqual(*expression));
  EXPECT_EQ(copy->ToString(), u"a * b - c");
  ASSERT_EQ(copy->GetTermCount(), 2);
  for (int t = 0; t < 2; ++t) {
    TqvSqlTerm* term = copy->GetTerm(t);
    TqvSqlTerm* source = expression->GetTerm(t);
    EXPECT_NE(term, source);
    EXPECT_EQ(term->GetParent(), copy);
    EXPECT_EQ(term->GetAddOp(), source->GetAddOp());
    // The same pointer is expected, not an equal token: source and copy both refer to the
    // fixture's token list, which must outlive both.
    EXPECT_EQ(term->GetToken(), source->GetToken());
    ASSERT_EQ(term->GetFactorCount(), source->GetFactorCount());
    for (int f = 0; f < term->GetFactorCount(); ++f) {
      EXPECT_NE(term->GetFactor(f), source->GetFactor(f));
      EXPECT_EQ(term->GetFactor(f)->GetParent(), term);
    }
  }
  // Makes sure that the comparison of tokens above was not merely null against null for the second
  // term.
  EXPECT_NE(expression->GetTerm(1)->GetToken(), nullptr);
  // The copy's constant value is computed once of its own.
  for (int i = 0; i < 2; ++i) {
    copy->GetValue(Context, value);
    EXPECT_EQ(value.AsInteger(), 40);
  }
  // The Constant flag and the Counter came along with the copied factors, so the first call adds 3
  // and the second is answered from the copy's own stored value: 3 + 3 = 6.
  EXPECT_EQ(Count, 6);

  // A term copied alone hangs under its new parent; the copy's type is
  // resolved from its own factors.
  TqvSqlNodePtr term = expression->GetTerm(1)->Clone(holder.get());
  EXPECT_EQ(term->GetParent(), holder.get());
  EXPECT_TRUE(term->IsEqual(*expression->GetTerm(1)));
  TqvSqlNodePtr typed = expression->Clone(holder.get());
  // Changes a factor of the copy only. The copy then resolves to Double, as Double with Int32
  // gives Double, and the source must keep its type.
  static_cast<TFakeFactor*>(static_cast<TqvSqlSimpleExpression*>(typed.get())->GetTerm(0)->GetFactor(0))->Type =
      qvtDouble;
  EXPECT_EQ(typed->GetDataType(&Context), qvtDouble);
  EXPECT_EQ(expression->GetDataType(&Context), sourceType);
}

// The expression answers the term it holds: a term handed over brings its
// operator and factors (which then hang under the held term), and a term
// after ClearTerms keeps nothing of the one before (operator, token,
// factors, cached constant value).
TEST_F(ValueExpTest, HeldTermsAfterHandOverAndClearing)
{
  auto expression = Make({{0, {{I(5)}}}});
  // Marked constant so that the 5 gets cached; ClearTerms then has a stored value to forget.
  static_cast<TFakeFactor*>(expression->GetTerm(0)->GetFactor(0))->Constant = true;
  Variant value;
  expression->GetValue(Context, value);
  EXPECT_EQ(value.AsInteger(), 5);
  expression->ClearTerms();
  EXPECT_EQ(expression->GetTermCount(), 0);
  expression->GetValue(Context, value);
  // An expression without terms evaluates to NULL instead of raising an error.
  EXPECT_TRUE(value.IsNull());

  // Adds a factor that is not constant, so the values below are computed from the terms held at
  // that moment.
  auto factorOf = [&](TqvSqlTerm* aTerm, int32_t aValue) {
    auto* factor = static_cast<TFakeFactor*>(aTerm->AddFactor(platform::Create<TFakeFactor>(aTerm)));
    factor->Value = I(aValue);
    factor->Text = u"v";
    factor->Counter = &Count;
    return factor;
  };
  // The term already names the expression as its parent, but this owner holds it until release
  // hands it to AddTerm.
  TqvSqlOwned<TqvSqlTerm> first(platform::Create<TqvSqlTerm>(expression.get()));
  first->SetAddOp(qvAddOpMinus);
  TFakeFactor* eight = factorOf(first.get(), 8);
  // The test goes on with the returned term, not with the pointer it handed over. For this first
  // term only the operator and the factor are checked to have arrived, with the factor now hanging
  // under the held term.
  TqvSqlTerm* held = expression->AddTerm(first.release());
  ASSERT_EQ(expression->GetTermCount(), 1);
  EXPECT_EQ(held, expression->GetTerm(0));
  EXPECT_EQ(held->GetAddOp(), qvAddOpMinus);
  ASSERT_EQ(held->GetFactorCount(), 1);
  EXPECT_EQ(held->GetFactor(0), eight);
  EXPECT_EQ(eight->GetParent(), held);
  EXPECT_EQ(expression->GetSingleFactor(), eight);
  expression->GetValue(Context, value);
  // The result is 8 and not -8: the operator of the first term is kept and can be read back, but
  // it has no part in the value.
  EXPECT_EQ(value.AsInteger(), 8);

  TqvSqlOwned<TqvSqlTerm> second(platform::Create<TqvSqlTerm>(expression.get()));
  TqvSqlTerm* given = second.get();
  factorOf(given, 2);
  EXPECT_EQ(expression->AddTerm(second.release()), given);
  EXPECT_EQ(expression->GetTerm(1), given);
  expression->GetValue(Context, value);
  // 8 + 2 = 10, since a new term has plus as its operator unless another is set.
  EXPECT_EQ(value.AsInteger(), 10);
  // An index past the last term throws std::out_of_range, a standard exception and not a
  // platform::Exception.
  EXPECT_THROW(expression->GetTerm(2), std::out_of_range);

  expression->ClearTerms();
  TqvSqlTerm* fresh = expression->AddNewTerm();
  // The first term held earlier carried a minus, so plus here shows that nothing of it was left
  // behind.
  EXPECT_EQ(fresh->GetAddOp(), qvAddOpPlus);
  EXPECT_EQ(fresh->GetFactorCount(), 0);
  EXPECT_FALSE(fresh->IsChecked());
  factorOf(fresh, 3);
  expression->GetValue(Context, value);
  EXPECT_EQ(value.AsInteger(), 3);
  EXPECT_EQ(expression->ToString(), u"v");
}

// Hours, minutes and seconds may exceed their usual ranges or be negative; the surplus is carried
// into the date in both directions.
TEST(SqlAddTimeToDateTime, CarriesFullyIntoTheDay)
{
  using platform::EncodeDate;
  using platform::EncodeTime;
  struct TCase {
    platform::TDateTime Value;
    int32_t H, M, S;
    platform::TDateTime Expected;
  };
  const platform::TDateTime day = EncodeDate(2024, 2, 28);
  // The fourth case goes through all carries: 01:02:03.004 plus 48 hours, 120 minutes and 59
  // seconds is two days later at 03:03:02.004. The last one adds 366 days, and because 29 February
  // 2024 is among them it ends on 28 February 2025.
  for (const TCase& c : {TCase{day + EncodeTime(10, 0, 0, 0), 0, 0, 7200, day + EncodeTime(12, 0, 0, 0)},
                         TCase{day + EncodeTime(23, 30, 0, 0), 0, 0, 3600, day + 1 + EncodeTime(0, 30, 0, 0)},
                         TCase{day + EncodeTime(0, 10, 0, 0), 0, -20, 0, day - 1 + EncodeTime(23, 50, 0, 0)},
                         TCase{day + EncodeTime(1, 2, 3, 4), 48, 120, 59, day + 2 + EncodeTime(3, 3, 2, 4)},
                         TCase{day, 0, 0, -86400 * 3, day - 3},
                         TCase{day, 24 * 366, 0, 0, EncodeDate(2025, 2, 28)}})
    EXPECT_NEAR(SqlAddTimeToDateTime(c.Value, c.H, c.M, c.S), c.Expected, 1e-9);
  // One second before the first day of year 1, and one hour past 23:00 on the last day of 9999,
  // leave the date range and raise an error.
  EXPECT_THROW(SqlAddTimeToDateTime(EncodeDate(1, 1, 1), 0, 0, -1), platform::EConvertError);
  EXPECT_THROW(SqlAddTimeToDateTime(EncodeDate(9999, 12, 31) + EncodeTime(23, 0, 0, 0), 1, 0, 0),
               platform::EConvertError);
}

// Every operator and unary minus over extreme values: each ends in a finite
// value or an error, never in undefined behaviour or a NaN travelling on.
TEST_F(ValueExpTest, SweepOfExtremeValuesThroughEveryOperator)
{
  const double inf = std::numeric_limits<double>::infinity();
  struct TValue {
    Variant Value;
    TqvFieldType Type;
  };
  // Both ends of the integer and currency ranges, the smallest denormal, NaN and the infinities.
  // Each is paired with every one, itself included, under four operators: 14 * 14 * 4 = 784
  // expressions.
  const std::vector<TValue> values = {
      {Variant(INT64_MIN), qvtInt64},
      {Variant(INT64_MAX), qvtInt64},
      {I(-1), qvtInt32},
      {I(1), qvtInt32},
      {I(0), qvtInt32},
      {I(INT32_MIN), qvtInt32},
      {D(1e308), qvtDouble},
      {D(-1e308), qvtDouble},
      {D(std::numeric_limits<double>::denorm_min()), qvtDouble},
      {D(std::nan("")), qvtDouble},
      {D(inf), qvtDouble},
      {D(-inf), qvtDouble},
      {Variant(platform::Currency::FromScaled(INT64_MAX)), qvtCurrency},
      {Variant(platform::Currency::FromScaled(INT64_MIN)), qvtCurrency},
  };
  int errors = 0;
  int results = 0;
  // Runs one expression and counts how it ended. An error answers NULL, so callers can apply the
  // finiteness check without asking which way it went; an exception of another kind is not caught
  // and fails the test.
  auto check = [&](TqvSqlSimpleExpression& aExpression) {
    try {
      Variant value;
      aExpression.GetValue(Context, value);
      ++results;
      return value;
    } catch (const platform::Exception&) {
      ++errors;
    }
    return Variant::Null();
  };
  for (const TValue& a : values)
    for (const TValue& b : values) {
      for (uint8_t op : {qvAddOpPlus, qvAddOpMinus}) {
        auto expression = Make({{0, {{a.Value, a.Type}}}, {op, {{b.Value, b.Type}}}});
        Variant value = check(*expression);
        EXPECT_TRUE(platform::VarIsFinite(value));
      }
      for (uint8_t op : {qvMulOpTimes, qvMulOpDivide}) {
        // The operator between two factors sits on the right one, so it is set in that
        // specification.
        TF right{b.Value, b.Type, u"y", op};
        auto expression = Make({{0, {{a.Value, a.Type}, right}}});
        Variant value = check(*expression);
        EXPECT_TRUE(platform::VarIsFinite(value));
      }
    }
  for (const TValue& a : values) {
    auto expression = Make({{0, {{a.Value, a.Type}}}});
    static_cast<TFakeFactor*>(expression->GetTerm(0)->GetFactor(0))->SetUnaryMinus(true);
    check(*expression);
  }
  // Guards against a sweep in which everything fails or nothing does, since the checks inside the
  // loops would accept both.
  EXPECT_GT(errors, 0);
  EXPECT_GT(results, 0);

  // The cases that must refuse rather than wrap.
  auto minByMinusOne = Make({{0, {{Variant(INT64_MIN), qvtInt64}, {I(-1), qvtInt32, u"y", qvMulOpDivide}}}});
  // Only the first word is searched for, so the check does not depend on the variant kinds the
  // message names.
  EXPECT_NE(ErrorOf(*minByMinusOne).find(u"Überlauf"), std::u16string::npos);
  auto negatedMin = Make({{0, {{Variant(INT64_MIN), qvtInt64}}}});
  static_cast<TFakeFactor*>(negatedMin->GetTerm(0)->GetFactor(0))->SetUnaryMinus(true);
  EXPECT_NE(ErrorOf(*negatedMin).find(u"Überlauf"), std::u16string::npos);
  auto minTimesMinusOne = Make({{0, {{Variant(INT64_MIN), qvtInt64}, {I(-1)}}}});
  EXPECT_NE(ErrorOf(*minTimesMinusOne).find(u"Überlauf"), std::u16string::npos);
  // One scaled unit above the greatest currency value.
  auto currencyOverflow = Make({{0, {{Variant(platform::Currency::FromScaled(INT64_MAX)), qvtCurrency}}},
                                {qvAddOpPlus, {{Variant(platform::Currency::FromScaled(1)), qvtCurrency}}}});
  EXPECT_NE(ErrorOf(*currencyOverflow).find(u"Überlauf"), std::u16string::npos);
}

}  // namespace
}  // namespace qvsqlCondExpValue_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlCondExpValue_test {
namespace {

// Constancy is worked out by PrepareConstant, so the test calls it again after adding an item. One
// item that is not constant makes the whole list not constant.
TEST_F(ValueExpTest, ExpressionListTakesOnlyValueExpressionsAndTestsConstancy)
{
  TqvSqlOwned<TqvSqlSimpleExpressionList> list(platform::Create<TqvSqlSimpleExpressionList>(nullptr));
  auto constant = Make({{0, {{I(1)}}}});
  static_cast<TFakeFactor*>(constant->GetTerm(0)->GetFactor(0))->Constant = true;
  list->Add(constant.release());
  list->PrepareConstant(Context);
  EXPECT_TRUE(list->IsConstant());
  list->Add(Make({{0, {{I(2)}}}}).release());
  list->PrepareConstant(Context);
  EXPECT_FALSE(list->IsConstant());
  EXPECT_EQ(list->GetCount(), 2);
  // A factor is a node but not a value expression; the list refuses it and its count stays at 2.
  EXPECT_THROW(list->Add(platform::Create<TFakeFactor>(list.get())), EqvInternalSQLException);
  EXPECT_EQ(list->GetCount(), 2);
}

TEST_F(ValueExpTest, ExpressionListContainsValue)
{
  TqvSqlOwned<TqvSqlSimpleExpressionList> list(platform::Create<TqvSqlSimpleExpressionList>(nullptr));
  int32_t counted = 0;
  for (Variant item : {I(1), Variant::Null(), Variant(u" ab\t"), Variant(3.0), I(9)}) {
    // Only the double item gets its real type; the NULL and the text are also declared qvtInt32.
    // The comparison below goes by the values the items deliver.
    auto expression = Make({{0, {{item, item.Type() == platform::varDouble ? qvtDouble : qvtInt32}}}});
    // Make had pointed the counter at Count; this replaces it with a local one, so only the
    // evaluations of this list are counted.
    static_cast<TFakeFactor*>(expression->GetTerm(0)->GetFactor(0))->Counter = &counted;
    list->Add(expression.release());
  }
  // The list is 1, NULL, " ab\t", 3.0, 9. Looking for 3 evaluates four items, passing the NULL and
  // the text before 3.0 matches. A NULL looked for does not match the NULL item, so all five are
  // evaluated and the answer is unknown. "ab" is found only when trimming takes the blank and the
  // tab off the item.
  struct TCase {
    Variant Value;
    bool Trim;
    bool Found;
    int32_t Evaluated;  // items evaluated up to the first equal one
  } cases[] = {
      {I(1), false, true, 1},          {I(3), false, true, 4},  // 3 equals 3.0
      {I(2), false, false, 5},         {Variant::Null(), false, false, 5},
      {Variant(u"ab"), false, false, 5}, {Variant(u"ab"), true, true, 3},
      {Variant(u"1"), true, true, 1},  // the trimmed item is a text
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    counted = 0;
    TqvSqlTruthValue found = list->ContainsValue(Context, c.Value, c.Trim);
    EXPECT_EQ(found == qvSqlTrue, c.Found) << i;
    // Not found in a list with a NULL item: unknown.
    EXPECT_EQ(found, c.Found ? qvSqlTrue : qvSqlUnknown) << i;
    // The search stops at the first equal item, and an item that is not equal, even a NULL, does
    // not end it.
    EXPECT_EQ(counted, c.Evaluated);
  }
  // Without a NULL item a value not found is false.
  TqvSqlOwned<TqvSqlSimpleExpressionList> plain(platform::Create<TqvSqlSimpleExpressionList>(nullptr));
  plain->Add(Make({{0, {{I(1), qvtInt32}}}}).release());
  EXPECT_EQ(plain->ContainsValue(Context, I(2), false), qvSqlFalse);
  EXPECT_EQ(plain->ContainsValue(Context, I(1), false), qvSqlTrue);
}

// Stands in for the parameter factor: only its class name matters here.
class TqvSqlFacParm : public TFakeFactor {
  // Gives the class its own node class information, so it is told apart from TFakeFactor by the
  // name IsParameter looks for. Renaming the class would break the test below.
  QV_SQL_NODE(TqvSqlFacParm)

 public:
  explicit TqvSqlFacParm(TqvSqlNode* aParent) : TFakeFactor(aParent) {}
};
QV_IMPLEMENT_SQL_NODE(TqvSqlFacParm, TFakeFactor)

TEST_F(ValueExpTest, SingleFactorQuestionsNeedOneTermOfOneFactor)
{
  auto single = Make({{0, {{I(1)}}}});
  EXPECT_FALSE(single->IsParameter());
  TqvSqlTerm* term = single->GetTerm(0);
  // The term stays in the expression and only its factor is exchanged, so the expression still has
  // one term with one factor.
  term->ClearFactors();
  auto* parameter = static_cast<TqvSqlFacParm*>(term->AddFactor(platform::Create<TqvSqlFacParm>(term)));
  parameter->NullLiteral = true;
  EXPECT_TRUE(single->IsParameter());
  EXPECT_TRUE(single->IsNullLiteral());
  EXPECT_EQ(single->GetSingleFactor(), parameter);
  auto two = Make({{0, {{I(1)}}}, {qvAddOpPlus, {{I(2)}}}});
  // With two terms there is no single factor to ask, so the answer is a null pointer and the
  // questions that depend on it answer false.
  EXPECT_EQ(two->GetSingleFactor(), nullptr);
  EXPECT_FALSE(two->IsNullLiteral());
  std::u16string table, column;
  EXPECT_FALSE(two->GetColumnRef(table, column));
}

}  // namespace
}  // namespace qvsqlCondExpValue_test
}  // namespace quill::sqltest
