// Factor kinds: a table of kind x operation (text, constancy, value with
// and without unary minus, equality, stored form), the operand mismatch of
// a unary minus at type binding, '?' parameters (numbering, typing, values,
// texts, the refused stream, the "qvenv" packet) and the scalar sub-query.
#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "platform/DateTime.h"
#include "platform/Filer.h"
#include "tests/engine/sql/expressions/SqlParamPacket.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpFactor_test {

// A special function with a set value for the function factor.
//
// Stored form: Int32 value, Boolean constant.
class TTestFunc : public TqvSqlSimpleFunc {
  QV_SQL_NODE(TTestFunc)

 public:
  explicit TTestFunc(TqvSqlNode* aParent) : TqvSqlSimpleFunc(aParent) {}
  // GetValue hands this out as the result, and ToString prints it. It goes into copies and the
  // stored form and is what IsEqual compares.
  int32_t Value = 7;
  // The answer that CheckConstant gives. Assign and the stored form carry it, but IsEqual ignores
  // it, so a constant 7 and a variable 7 count as equal.
  bool Constant = true;
  // Counts the GetValue runs, so that a test can tell a remembered result from a fresh evaluation.
  // Neither Assign nor the stored form carries it.
  int32_t Calls = 0;

  std::u16string GetFunctionName() const override { return u"TESTFUNC"; }
  bool ReferencesTable(std::u16string_view) override { return false; }
  bool ReferencesColumn(std::u16string_view, std::u16string_view) override { return false; }
  bool DependsOnContext(TqvSqlContext&) override { return false; }
  void CheckAssignment(TqvSqlContext*, TqvFieldType) override {}
  void GetValue(TqvSqlContext&, platform::Variant& aValue) override
  {
    ++Calls;
    aValue = platform::Variant(Value);
  }
  bool IsIndependent(TqvSqlContext&, bool) override { return true; }
  void CheckConstant(TqvSqlContext&) override
  {
    // The checked mark and the answer are set together. The answer comes straight from the
    // Constant field, so a test can choose either outcome for the same value.
    fChecked = true;
    fConstant = Constant;
  }
  // The type is fixed and needs no context. Being a number, it lets the function stand under a
  // unary minus at type binding.
  TqvFieldType GetDataType(TqvSqlContext*) override { return qvtInt32; }
  void Assign(const TqvSqlNode& aSource) override
  {
    const auto& source = AssignSource<TTestFunc>(aSource);
    Value = source.Value;
    Constant = source.Constant;
  }
  bool IsEqual(const TqvSqlNode& aOther) const override
  {
    const auto* other = EqualCandidate<TTestFunc>(aOther);
    return other && other->Value == Value;
  }
  void LoadFromPSM(TqvSqlPSMReader& aReader) override
  {
    // The reads must keep the order and widths of SaveToPSM, the Int32 first and then the Boolean,
    // or whatever follows in the stream is misread.
    Value = aReader.ReadInt32();
    Constant = aReader.ReadBoolean();
  }
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override
  {
    aWriter.WriteInt32(Value);
    aWriter.WriteBoolean(Constant);
  }
  // The leading space belongs to the text of the function itself. That is why the negated form in
  // the table below has two spaces after the minus: " -  TESTFUNC(7)".
  std::u16string ToString() const override { return u" TESTFUNC(" + platform::IntToStr(Value) + u")"; }
};
QV_IMPLEMENT_SQL_NODE(TTestFunc, TqvSqlSimpleFunc)

namespace {

using platform::Variant;

class FactorTest : public SqlTreeTest {
 protected:
  FactorTest()
  {
    RegisterSqlNodeClass(TTestFunc::ClassInfo);
    // One row with a = 4 and s = "x": column a serves the value checks, and the text column s
    // gives the unary minus something it must refuse.
    Database.AddTable(u"t").Column(u"a", qvtInt32).Column(u"s", qvtWideString).Row({Variant(4), Variant(u"x")});
    // The table is opened and placed on its first row here, so column factors have a current value
    // in every test of the fixture.
    Open(u"t").First();
  }
  // Takes back the registration made in the constructor, so that the pair stays balanced for each
  // test, since gtest builds a new fixture object every time.
  ~FactorTest() override { UnregisterSqlNodeClass(TTestFunc::ClassInfo); }

  static TFactorMaker Func(int32_t aValue, bool aConstant, bool aMinus = false)
  {
    // The lambda captures by value because it runs later, after the arguments of Func are gone.
    // The factor is created under the term passed in, and the function under the factor.
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacFunc>(aTerm);
      auto* function = platform::Create<TTestFunc>(factor);
      function->Value = aValue;
      function->Constant = aConstant;
      factor->SetOperand(function);
      factor->SetUnaryMinus(aMinus);
      return factor;
    };
  }
  // ( p ) over a fake predicate with a value.
  static TFactorMaker Cond(Variant aValue, bool aConstant)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacCond>(aTerm);
      auto* condition = platform::Create<TqvSqlCondExp>(factor);
      // The predicate cannot hang directly under the condition: a term and then a condition factor
      // are added first, and the predicate is set on that factor.
      TqvSqlCondFactor* condFactor = condition->AddNewTerm()->AddNewFactor();
      auto* predicate = platform::Create<TFakePredicate>(condFactor);
      predicate->Value = aValue;
      predicate->Constant = aConstant;
      condFactor->SetPredicate(predicate);
      factor->SetOperand(condition);
      return factor;
    };
  }
  // Builds a sub-query from column names and rows given by hand, so a test can choose the number
  // of columns and rows freely. An empty row list stands for an empty result.
  static TFactorMaker Sub(std::vector<std::u16string> aColumns, std::vector<std::vector<Variant>> aRows,
                          bool aMinus = false)
  {
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacSub>(aTerm);
      auto* select = platform::Create<TqvSqlSELECT>(factor);
      select->Columns = aColumns;
      select->Rows = aRows;
      factor->SetOperand(select);
      factor->SetUnaryMinus(aMinus);
      return factor;
    };
  }
  // The expression must consist of exactly one factor, as the result of GetSingleFactor is
  // dereferenced without a check.
  static TqvSqlFac& FactorOf(TqvSqlSimpleExpression& aExpression) { return *aExpression.GetSingleFactor(); }
};

// Each row runs through the same steps: text, constancy, value, copy, stored form and, where there
// is a maker for it, the negated form. A new factor kind needs just one more row.
TEST_F(FactorTest, KindsByOperation)
{
  Batch->IncParamCount();  // the parameter factors below find values for number 0 on
  struct TCase {
    const char* Name;
    TFactorMaker Plain;
    TFactorMaker Negated;
    std::u16string Text;
    std::u16string NegatedText;
    bool Constant;
    Variant Value;
    bool Streams;
  } cases[] = {
      {"literal", Int(5), Int(5, true), u" 5", u" -  5", true, Variant(5), true},
      {"column", Column(u"t", u"a"), Column(u"t", u"a", true), u" t.a", u" -  t.a", false, Variant(4), true},
      {"function", Func(7, true), Func(7, true, true), u" TESTFUNC(7)", u" -  TESTFUNC(7)", true, Variant(7), true},
      {"variable function", Func(8, false), Func(8, false, true), u" TESTFUNC(8)", u" -  TESTFUNC(8)", false,
       Variant(8), true},
      {"condition", Cond(Variant(true), true), nullptr, u" ( p)", {}, true, Variant(true), true},
      {"sub-query", Sub({u"x"}, {{Variant(3)}}), Sub({u"x"}, {{Variant(3)}}, true), u" (SELECT x)",
       u" -  (SELECT x)", false, Variant(3), true},
  };
  for (const TCase& c : cases) {
    // Adds the row name to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.Name);
    TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, c.Plain));
    TqvSqlFac& factor = FactorOf(*expression);
    EXPECT_EQ(factor.ToString(), c.Text);
    EXPECT_EQ(factor.IsConstant(Context), c.Constant);
    Variant value;
    factor.GetValue(Context, value);
    EXPECT_EQ(SqlGenericCompare(value, c.Value), qvSqlOrderEqual);

    // A copy is equal; the operator or the unary minus makes a difference.
    TqvSqlNodePtr copy = factor.Clone(expression->GetTerm(0));
    EXPECT_TRUE(copy->IsEqual(factor));
    auto& copied = static_cast<TqvSqlFac&>(*copy);
    copied.SetMulOp(qvMulOpDivide);
    EXPECT_FALSE(copied.IsEqual(factor));
    // The operator goes back to times before the minus is set, so that the second inequality rests
    // on the minus and not on the division left from the check before.
    copied.SetMulOp(qvMulOpTimes);
    copied.SetUnaryMinus(true);
    EXPECT_FALSE(copied.IsEqual(factor));

    if (c.Streams) {
      TqvSqlNodePtr read = RoundTrip(factor, expression->GetTerm(0));
      EXPECT_TRUE(read->IsEqual(factor));
      EXPECT_EQ(read->ToString(), c.Text);
    }
    // The condition row passes nullptr as its negated maker and skips this part, as its value is a
    // Boolean and has no negative.
    if (c.Negated) {
      TqvSqlOwned<TqvSqlSimpleExpression> negated(Expr(Statement, c.Negated));
      EXPECT_EQ(FactorOf(*negated).ToString(), c.NegatedText);
      // Here the value is taken through the whole expression and not from the factor alone, so the
      // minus must survive that path too: column a holds 4 and gives -4.
      negated->GetValue(Context, value);
      EXPECT_EQ(value.AsInteger(), -c.Value.AsInteger());
    }
  }
}

// Three evaluations must give -7 each time with one call of the function. A minus applied again to
// the kept result would show up as a changing sign: -7, 7, -7.
TEST_F(FactorTest, ConstantsAreComputedOnce)
{
  TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, Func(7, true, true)));
  // Refers to the function inside the tree, not to a copy, because the call counter is read from
  // this very object after the evaluations.
  auto& function = static_cast<TTestFunc&>(*static_cast<TqvSqlFacFunc&>(FactorOf(*expression)).GetOperand());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Value(*expression).AsInteger(), -7);
  EXPECT_EQ(function.Calls, 1);
  // An interval literal is never constant.
  TqvSqlOwned<TqvSqlSimpleExpression> interval(Expr(Statement, Literal<TqvSqlIntervalLiteral>({})));
  EXPECT_FALSE(FactorOf(*interval).IsConstant(Context));
}

TEST_F(FactorTest, NullLiteralIsNullWithoutEvaluation)
{
  TqvSqlOwned<TqvSqlSimpleExpression> null(Expr(Statement, Null()));
  // The NULL literal has no type outside type evaluation, so any
  // evaluation through the type would raise; IsNull does not need it.
  EXPECT_TRUE(FactorOf(*null).IsNull(Context));
  EXPECT_TRUE(FactorOf(*null).IsNullLiteral());
  TqvSqlOwned<TqvSqlSimpleExpression> five(Expr(Statement, Int(5)));
  EXPECT_FALSE(FactorOf(*five).IsNull(Context));
  EXPECT_FALSE(FactorOf(*five).IsNullLiteral());
}

// The mismatch is raised by GetDataType, before a value is asked for. It hits a text literal and a
// text column alike, so it depends on the operand type and not on constancy.
TEST_F(FactorTest, UnaryMinusNeedsANumberAtBinding)
{
  TqvSqlOwned<TqvSqlSimpleExpression> text(Expr(Statement, Str(u"abc", true)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { text->GetDataType(&Context); }),
            u"Error in statement: Operator/operand mismatch ");
  // A failed binding must not leave the factor marked as resolved, or a later pass could take the
  // type as settled.
  EXPECT_FALSE(FactorOf(*text).IsTypeResolved());
  TqvSqlOwned<TqvSqlSimpleExpression> column(Expr(Statement, Column(u"t", u"s", true)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { column->GetDataType(&Context); }),
            u"Error in statement: Operator/operand mismatch ");
  TqvSqlOwned<TqvSqlSimpleExpression> null(Expr(Statement, Literal<TqvSqlNullLiteral>({}, true)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { null->GetDataType(&Context); }),
            u"Literal NULL cannot be used in this context");
  // With type evaluation on, the NULL literal no longer refuses by itself. The same tree then gets
  // as far as the check of the minus and fails there with the other message.
  Context.TypeEvaluation = true;
  null->Unprepare();
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { null->GetDataType(&Context); }),
            u"Error in statement: Operator/operand mismatch ");
}

// Numbers follow the order of creation and run on from one statement to the next: the first
// statement takes 0 and 1, and the second goes on with 2.
TEST_F(FactorTest, ParametersAreNumberedAcrossTheBatch)
{
  TFakeStatement& second = AddStatement<TFakeStatement>(*Batch);
  TqvSqlOwned<TqvSqlSimpleExpression> p0(Expr(Statement, Param()));
  TqvSqlOwned<TqvSqlSimpleExpression> p1(Expr(Statement, Param()));
  TqvSqlOwned<TqvSqlSimpleExpression> p2(Expr(&second, Param()));
  auto number = [](TqvSqlSimpleExpression& e) { return static_cast<TqvSqlFacParm&>(*e.GetSingleFactor()).GetNumber(); };
  EXPECT_EQ(number(*p0), 0);
  EXPECT_EQ(number(*p1), 1);
  EXPECT_EQ(number(*p2), 2);
  EXPECT_EQ(Batch->GetParamCount(), 3);
  // A copy stands for the same parameter and counts one more in the batch.
  TqvSqlNodePtr copy = p1->Clone(Statement);
  // The copy keeps number 1 while the count rises to 4. The count can therefore exceed the highest
  // number plus one, here 2 + 1, and must not be used to derive a number.
  EXPECT_EQ(number(static_cast<TqvSqlSimpleExpression&>(*copy)), 1);
  EXPECT_TRUE(copy->IsEqual(*p1));
  // Both are plain parameters in the same statement, so the number alone tells them apart.
  EXPECT_FALSE(p0->IsEqual(*p1));
  EXPECT_EQ(Batch->GetParamCount(), 4);
}

// Follows one negated parameter from no value, through its first value, to a second value of
// another type. Fresh parameters then show the text for each data type.
TEST_F(FactorTest, ParameterTypesValuesAndTexts)
{
  TqvSqlOwned<TqvSqlSimpleExpression> p0(Expr(Statement, Param(true)));
  TqvSqlOwned<TqvSqlSimpleExpression> p1(Expr(Statement, Param()));
  auto& parm = static_cast<TqvSqlFacParm&>(FactorOf(*p0));
  auto& other = static_cast<TqvSqlFacParm&>(FactorOf(*p1));
  // The batch is parsed whole before values are set: parameters 2 to 6.
  std::vector<TqvSqlOwned<TqvSqlSimpleExpression>> more;
  for (int i = 0; i < 5; ++i)
    more.emplace_back(Expr(Statement, Param()));

  // No values yet: the placeholder type, the text names the number.
  EXPECT_EQ(parm.GetDataType(&Context), qvtInterval);
  EXPECT_FALSE(parm.IsTypeDetermined());
  EXPECT_EQ(parm.ToString(), u" ? /* 0 */");
  EXPECT_EQ(other.ToString(), u" ? /* 1 */");
  Variant value;
  // Without a value the type request is still answered with a placeholder, but a request for the
  // value itself raises.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { parm.GetValue(Context, value); }),
            u"Parameter value not yet available");

  Batch->SetParamValue(0, Variant(5), qvtInt32, 4);
  // This first request after a value has arrived settles the type. The steps below depend on it
  // having been made before the value is replaced.
  EXPECT_EQ(parm.GetDataType(&Context), qvtInt32);
  EXPECT_TRUE(parm.IsTypeDetermined());
  EXPECT_EQ(parm.ToString(), u" - 5");
  parm.GetValue(Context, value);
  EXPECT_EQ(value.AsInteger(), -5);
  // A new value is seen; the type stays as first determined.
  Batch->SetParamValue(0, Variant(u"12"), qvtWideString, 2);
  EXPECT_EQ(parm.GetDataType(&Context), qvtInt32);
  parm.GetValue(Context, value);
  // The second value arrived as the text "12", yet it comes out as the number -12: the settled
  // Int32 type and the unary minus both still apply.
  EXPECT_EQ(value.AsInteger(), -12);

  struct TText {
    Variant Value;
    TqvFieldType Type;
    std::u16string Text;
    // The expected size comes from the value, as the loop passes 0 to SetParamValue. "it's" gives
    // 4, so the quote doubled in the text form is not counted.
    int32_t Size;
  } texts[] = {
      {Variant(u"it's"), qvtWideString, u"'it''s'", 4},
      {Variant::Null(), qvtWideString, u"NULL", 0},
      {Variant::FromDate(platform::EncodeDate(2024, 5, 1)), qvtDate, u" DATE '2024-05-01'", 0},
      {Variant::FromDate(platform::EncodeDate(2024, 5, 1) + platform::EncodeTime(13, 4, 5, 6)), qvtDateTime,
       u" TIMESTAMP '2024-05-01 13:04:05.006'", 0},
      {Variant(2.5), qvtDouble, u"2.5", 0},
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    const TText& t = texts[i];
    // Every row takes a parameter of its own, because a type once determined stays. Row i uses
    // more[i], which has number i + 2, so there must be at least as many spare parameters as rows.
    auto& p = static_cast<TqvSqlFacParm&>(FactorOf(*more[i]));
    Batch->SetParamValue(p.GetNumber(), t.Value, t.Type, 0);
    EXPECT_EQ(p.ToString(), t.Text);
    EXPECT_EQ(p.GetSize(&Context), t.Size);
  }
  // Values set by the statement carry no locale: the context's is taken.
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  TqvSqlContext german1031(&german, 45000.5);
  // Compares addresses: the descriptor of the context itself is expected, not an equal copy. With
  // no context there is none to take, and the next line expects null.
  EXPECT_EQ(parm.GetLocale(&german1031), &german);
  EXPECT_EQ(parm.GetLocale(nullptr), nullptr);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { RoundTrip(parm, Statement); }),
            u":-style parameter references cannot be streamed");
}

// A statement without a batch has nowhere to look up values, so even the type request raises.
// Inside a batch, a parameter still waiting for its value answers with the placeholder type.
TEST_F(FactorTest, ParameterOutsideABatchHasNoValues)
{
  // Declared before the parameter that uses it as parent, so it is destroyed after that parameter.
  TqvSqlOwned<TFakeStatement> alone(platform::Create<TFakeStatement>(nullptr));
  TqvSqlOwned<TqvSqlSimpleExpression> p(Expr(alone.get(), Param()));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { p->GetDataType(&Context); }),
            u"No parameter values specified for query. Verify that the parameters listed in the TqvQuery.Params "
            u"property matches the parameters specified in the TqvQuery.SQL  property.");
}

// The values are handed over as Blobs, and the packet inside names the real type. The announced
// type must win over the qvtBlob passed to SetParamValue.
TEST_F(FactorTest, ParameterPacketAnnouncesTheType)
{
  TqvSqlOwned<TqvSqlSimpleExpression> p(Expr(Statement, Param()));
  TqvSqlOwned<TqvSqlSimpleExpression> blob(Expr(Statement, Param()));
  TqvSqlOwned<TqvSqlSimpleExpression> empty(Expr(Statement, Param()));
  TqvSqlOwned<TqvSqlSimpleExpression> integer(Expr(Statement, Param()));
  auto& parm = static_cast<TqvSqlFacParm&>(FactorOf(*p));
  Batch->SetParamValue(0, Variant::FromBytes(ParamPacket(qvtShortString, "Aufgabe"), 1), qvtBlob, 0);
  EXPECT_EQ(parm.GetDataType(&Context), qvtShortString);
  EXPECT_EQ(Value(*p).AsString(), u"Aufgabe");

  // A Blob without the marker stays a Blob; an empty text gives an empty value.
  Batch->SetParamValue(1, Variant::FromBytes({1, 2, 3}, 1), qvtBlob, 0);
  EXPECT_EQ(blob->GetDataType(&Context), qvtBlob);
  // The size is the number of bytes in the value, 3, although 0 was passed as the size.
  EXPECT_EQ(blob->GetSize(&Context), 3);
  Batch->SetParamValue(2, Variant::FromBytes(ParamPacket(qvtShortString, ""), 1), qvtBlob, 0);
  EXPECT_EQ(empty->GetDataType(&Context), qvtShortString);
  EXPECT_TRUE(Value(*empty).IsEmpty());
  Batch->SetParamValue(3, Variant::FromBytes(ParamPacket(qvtInt32, ""), 1), qvtBlob, 0);
  // The packet has no text here, so the type must be readable from the packet without one.
  EXPECT_EQ(integer->GetDataType(&Context), qvtInt32);
}

// SqlReadParamEnvelope has two ways to say no: false when the bytes carry no marker and are plain
// data, and an exception when the marker is there but the rest does not hold together.
TEST(ParamPacket, DamagedPacketsAreRefused)
{
  std::vector<uint8_t> good = ParamPacket(qvtShortString, "abcdef");
  TqvFieldType type = qvtBoolean;
  std::u16string text;
  bool hasText = false;
  // Stops the test at once if the intact packet is not read, since refusing the damaged ones would
  // then prove nothing.
  ASSERT_TRUE(SqlReadParamEnvelope(good, type, text, hasText));
  EXPECT_EQ(text, u"abcdef");
  // Every shorter packet that still carries the marker is refused with
  // 15498; shorter ones carry no marker at all.
  for (size_t length = 0; length < good.size(); ++length) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    // The marker takes up the first 14 bytes. A cut at 13 is therefore plain data and returns
    // false, while a cut at 14 has the marker but no content and must raise.
    if (length < 14) {
      EXPECT_FALSE(SqlReadParamEnvelope(cut, type, text, hasText)) << length;
      continue;
    }
    // Written out with try and catch so that the error code can be checked as well as the
    // exception type. A call that returns normally is reported as a failure.
    try {
      SqlReadParamEnvelope(cut, type, text, hasText);
      ADD_FAILURE() << "accepted a packet cut at " << length;
    } catch (const EqvSqlPSMException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
  }
  // A wrong marker length, an unknown type and a text count beyond the end.
  std::vector<uint8_t> length = good;
  length[0] = 6;
  std::vector<uint8_t> badType = ParamPacket(TqvFieldType(31), "");
  // Announces 1000000 characters but holds two. The count must be checked against the bytes that
  // are left before it is used for reading.
  std::vector<uint8_t> huge = ParamPacket(qvtShortString, "ab", 1000000);
  for (const auto& bytes : {length, badType, huge}) {
    try {
      SqlReadParamEnvelope(bytes, type, text, hasText);
      ADD_FAILURE() << "accepted";
    } catch (const EqvSqlPSMException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrIncompatibleStream);
    }
  }
}

// No row gives NULL, one row with one column gives its value, and anything beyond that raises. The
// column count matters only once there is a row: two columns without rows still give NULL.
TEST_F(FactorTest, ScalarSubQueries)
{
  TqvSqlOwned<TqvSqlSimpleExpression> none(Expr(Statement, Sub({u"x"}, {})));
  EXPECT_TRUE(Value(*none).IsNull());
  TqvSqlOwned<TqvSqlSimpleExpression> noneWide(Expr(Statement, Sub({u"x", u"y"}, {})));
  EXPECT_TRUE(Value(*noneWide).IsNull());
  // The first row holds NULL on purpose: a second row is an error even then, and the message shows
  // the NULL as <null> beside the 2.
  TqvSqlOwned<TqvSqlSimpleExpression> two(Expr(Statement, Sub({u"x"}, {{Variant::Null()}, {Variant(2)}})));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Value(*two); }),
            u"Scalar sub-query expected:\"SELECT x\". First two row values in sub-query result were: (<null>),(2)");
  TqvSqlOwned<TqvSqlSimpleExpression> wide(Expr(Statement, Sub({u"x", u"y"}, {{Variant(1), Variant(2)}})));
  std::u16string message = MessageOf<EqvSqlException>([&] { Value(*wide); });
  // Only the part naming the query is compared, so the rest of the message may change without
  // breaking the test.
  EXPECT_NE(message.find(u"Single-value query expected:\"SELECT x, y\""), std::u16string::npos);
  TqvSqlOwned<TqvSqlSimpleExpression> negative(Expr(Statement, Sub({u"x"}, {{Variant(3)}}, true)));
  EXPECT_EQ(Value(*negative).AsInteger(), -3);
  EXPECT_FALSE(FactorOf(*negative).IsConstant(Context));
}

}  // namespace
}  // namespace qvsqlCondExpFactor_test
}  // namespace quill::sqltest
