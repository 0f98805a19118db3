// The IS predicate: the table of kinds with and without NOT over true,
// false and NULL; IS NULL stopping at the first NULL factor; constants; the
// filter form reading only NULL flags; key conditions; texts and stored
// forms; the IS UNKNOWN type check.
#include <gtest/gtest.h>

#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpIs_test {
namespace {

using platform::Variant;

// Fixture with one open table t of three rows: (1, TRUE), (NULL, NULL) and (3, FALSE). Tests that
// walk the rows list their expected truths in this order, and tests that evaluate without moving
// rely on the cursor standing on the first row.
class IsTest : public SqlTreeTest {
 protected:
  IsTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"a", qvtInt32).Column(u"f", qvtBoolean);
    t.Row({Variant(1), Variant(true)}).Row({Variant::Null(), Variant::Null()}).Row({Variant(3), Variant(false)});
    fTable = &Open(u"t");
    fTable->First();
  }

  // Builds a condition of one term and one factor holding an IS predicate. aIs points into the
  // tree owned by the returned condition, so the caller must keep that condition alive while using
  // it. Evaluation may put another predicate into the factor; aIs then no longer names the one in
  // use.
  TqvSqlOwned<TqvSqlCondExp> Condition(const TFactorMaker& aOperand, uint8_t aKind, bool aNot, TqvSqlCPIs*& aIs,
                                       bool aFactorNot = false)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    factor->SetNot(aFactorNot);
    // The predicate is created and attached before its operand, because Expr needs it as the
    // parent of the new expression.
    aIs = platform::Create<TqvSqlCPIs>(factor);
    factor->SetPredicate(aIs);
    aIs->SetOperand(Expr(aIs, aOperand));
    aIs->SetKind(aKind);
    aIs->SetNot(aNot);
    return condition;
  }
  // Reads the predicate the factor holds now, which is how a test sees a replacement made during
  // evaluation.
  static TqvSqlCP& PredicateOf(TqvSqlCondExp& aCondition)
  {
    return *aCondition.GetTerm(0)->GetFactor(0)->GetPredicate();
  }
  // IS answers TRUE or FALSE even over a NULL operand, so a NULL result is a failure here and not
  // a third outcome.
  bool Evaluate(TqvSqlCP& aPredicate)
  {
    Variant value;
    aPredicate.GetValue(Context, value);
    EXPECT_FALSE(value.IsNull());
    return value.AsBoolean();
  }

  TFakeTableProxy* fTable = nullptr;
};

TEST_F(IsTest, KindsOverTrueFalseAndNull)
{
  // Each row gives one kind, with or without NOT, and its answer over TRUE, FALSE and NULL. NOT
  // flips all three answers: IS TRUE over NULL is false, so IS NOT TRUE over NULL is true.
  struct TCase {
    uint8_t Kind;
    bool Not;
    bool OverTrue, OverFalse, OverNull;
  } cases[] = {
      {qvIsNull, false, false, false, true},    {qvIsNull, true, true, true, false},
      {qvIsTrue, false, true, false, false},    {qvIsTrue, true, false, true, true},
      {qvIsFalse, false, false, true, false},   {qvIsFalse, true, true, false, true},
      {qvIsUnknown, false, false, false, true}, {qvIsUnknown, true, true, true, false},
  };
  for (const TCase& c : cases) {
    // Both arrays must keep the same order, since index i pairs a value with its expected answer.
    bool expected[] = {c.OverTrue, c.OverFalse, c.OverNull};
    Variant values[] = {Variant(true), Variant(false), Variant::Null()};
    for (int i = 0; i < 3; ++i) {
      TqvSqlCPIs* is = nullptr;
      TqvSqlOwned<TqvSqlCondExp> condition = Condition(Fake(values[i], qvtBoolean), c.Kind, c.Not, is);
      EXPECT_EQ(Evaluate(*is), expected[i]) << int(c.Kind) << c.Not << i;
      // The enclosing condition must pass the answer on unchanged and never turn it into unknown.
      EXPECT_EQ(condition->GetTruthValue(Context), qvSqlTruth(expected[i]));
    }
  }
}

TEST_F(IsTest, NullLiteralsAreConstant)
{
  struct TCase {
    uint8_t Kind;
    bool Not;
    bool Expected;
  } cases[] = {{qvIsNull, false, true},  {qvIsTrue, false, false},   {qvIsFalse, false, false},
               {qvIsTrue, true, true},   {qvIsUnknown, false, true}, {qvIsNull, true, false}};
  for (const TCase& c : cases) {
    TqvSqlCPIs* is = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(Null(), c.Kind, c.Not, is);
    // A bare NULL literal makes the whole predicate constant, and the constant path must give the
    // same answers as the table over NULL above.
    EXPECT_TRUE(is->IsConstant(Context));
    EXPECT_EQ(Evaluate(*is), c.Expected);
    EXPECT_EQ(condition->GetTruthValue(Context), qvSqlTruth(c.Expected));
  }
}

TEST_F(IsTest, IsNullStopsAtTheFirstNullFactor)
{
  // The counters record how often each fake factor is read, which shows where evaluation stopped.
  int32_t first = 0, second = 0;
  TqvSqlCPIs* is = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Fake(Variant::Null(), qvtInt32, &first), qvIsNull, false, is);
  TqvSqlSimpleExpression& operand = *is->GetOperand();
  // Extends the operand to NULL + 2. A sum with a NULL part is NULL, so the answer is known after
  // the first factor and the second must stay unread.
  TqvSqlTerm* plus = operand.AddNewTerm(qvAddOpPlus);
  plus->AddFactor(Fake(Variant(2), qvtInt32, &second)(plus));
  EXPECT_TRUE(Evaluate(*is));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // NOT only flips the answer; the early stop must hold for this form too.
  is->SetNot(true);
  EXPECT_FALSE(Evaluate(*is));
  EXPECT_EQ(second, 0);
}

TEST_F(IsTest, FilterFormReadsOnlyTheNullFlag)
{
  for (bool negated : {false, true}) {
    TqvSqlCPIs* is = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"a"), qvIsNull, negated, is);
    // The text is taken before the first evaluation, because evaluation replaces the predicate and
    // the replacement must print the same.
    std::u16string text = condition->ToString();
    TFakeTable& t = *Database.FindTable(u"t");
    // Reset here so that the later check counts just the reads made by the row loop.
    t.ValueReads = 0;
    std::vector<TqvSqlTruthValue> truths;
    for (bool more = fTable->First(); more; more = fTable->Next())
      truths.push_back(condition->GetTruthValue(Context));
    // The predicate is fetched anew after the loop, as the switch to the filter form happens
    // during evaluation.
    auto* filter = platform::As<TqvSqlCPIsNullFilterOnField>(&PredicateOf(*condition));
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->GetField(), fTable->FieldByName(u"a"));
    EXPECT_EQ(t.ValueReads, 0);
    // For the values 1, NULL, 3 the plain form gives false, true, false and the negated form true,
    // false, true.
    EXPECT_EQ(truths, (std::vector<TqvSqlTruthValue>{qvSqlTruth(negated), qvSqlTruth(!negated), qvSqlTruth(negated)}));
    // Same data: text, kind, NOT; the stored form reads back.
    EXPECT_EQ(condition->ToString(), text);
    EXPECT_EQ(filter->GetNot(), negated);
    TqvSqlNodePtr read = RoundTrip(*filter, condition->GetTerm(0)->GetFactor(0));
    EXPECT_TRUE(read->IsEqual(*filter));
    // Unprepare drops the resolved field. The loop has run past the last row, so the cursor goes
    // back to the first row before the next evaluation, which must find the field again.
    filter->Unprepare();
    EXPECT_EQ(filter->GetField(), nullptr);
    fTable->First();
    EXPECT_EQ(condition->GetTruthValue(Context), qvSqlTruth(negated));  // resolves again
  }
  // No switch for an expression, a constant or another kind.
  TqvSqlCPIs* is = nullptr;
  TqvSqlOwned<TqvSqlCondExp> minus = Condition(Column(u"t", u"a", true), qvIsNull, false, is);
  minus->GetTruthValue(Context);
  EXPECT_FALSE(PredicateOf(*minus).Is<TqvSqlCPIsNullFilterOnField>());
  TqvSqlOwned<TqvSqlCondExp> isTrue = Condition(Column(u"t", u"f"), qvIsTrue, false, is);
  isTrue->GetTruthValue(Context);
  EXPECT_FALSE(PredicateOf(*isTrue).Is<TqvSqlCPIsNullFilterOnField>());
}

TEST_F(IsTest, FilterFormWithoutAFieldIsAnInternalError)
{
  // The filter form is built by hand over the literal 1, so there is no column from which a field
  // could be resolved.
  TqvSqlOwned<TqvSqlCPIsNullFilterOnField> filter(platform::Create<TqvSqlCPIsNullFilterOnField>(Statement));
  filter->SetOperand(Expr(filter.get(), Int(1)));
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { filter->ResolveField(Context); }), u"Internal error");
}

TEST_F(IsTest, KeyConditions)
{
  // When Offered is false the last three entries are placeholders and are not compared. NOT can
  // sit on the predicate or on the factor, and either place turns the equal operator into not
  // equal.
  struct TCase {
    uint8_t Kind;
    bool Not;
    bool FactorNot;
    bool Offered;
    TqvSqlRelOp Op;
    bool NullMatch;
    std::u16string Value;
  } cases[] = {
      {qvIsNull, false, false, true, qvRelOpEqual, true, u"NULL"},
      {qvIsNull, true, false, true, qvRelOpNotEqual, true, u"NULL"},
      {qvIsNull, false, true, true, qvRelOpNotEqual, true, u"NULL"},  // NOT (a IS NULL)
      {qvIsTrue, false, false, true, qvRelOpEqual, false, u" TRUE"},
      {qvIsFalse, false, false, true, qvRelOpEqual, false, u" FALSE"},
      {qvIsTrue, true, false, false, 0, false, {}},  // would miss the NULL rows
      {qvIsFalse, true, false, false, 0, false, {}},
      {qvIsUnknown, false, false, false, 0, false, {}},
  };
  for (const TCase& c : cases) {
    TqvSqlCPIs* is = nullptr;
    // IS NULL is tried on the integer column, the truth kinds on the Boolean one.
    TqvSqlOwned<TqvSqlCondExp> condition =
        Condition(Column(u"t", c.Kind == qvIsNull ? u"a" : u"f"), c.Kind, c.Not, is, c.FactorNot);
    TqvSqlCondFactor& factor = *condition->GetTerm(0)->GetFactor(0);
    // nullMatch starts false, so the true expected for IS NULL has to come from the call.
    bool direct = true, sameCase = false, nullMatch = false;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    EXPECT_EQ(factor.GetKeyCondition(&Context, fTable, direct, field, op, value, sameCase, nullMatch), c.Offered)
        << int(c.Kind) << c.Not;
    if (!c.Offered)
      continue;
    EXPECT_EQ(op, c.Op);
    EXPECT_EQ(nullMatch, c.NullMatch);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->ToString(), c.Value);
    EXPECT_EQ(static_cast<TqvSqlSimpleExpression*>(value)->IsNullLiteral(), c.Kind == qvIsNull);
    // The literal is built once.
    TqvSqlNode* again = nullptr;
    // The second call writes to a fresh variable, and comparing pointers instead of texts proves
    // that the same node is handed out.
    factor.GetKeyCondition(&Context, fTable, direct, field, op, again, sameCase, nullMatch);
    EXPECT_EQ(again, value);
  }
  TqvSqlCPIs* is = nullptr;
  TqvSqlOwned<TqvSqlCondExp> expression = Condition(Column(u"t", u"a", true), qvIsNull, false, is);
  bool direct = true, nullKey = false, sameCase = false;
  IqvSqlFieldProxy* field = nullptr;
  TqvSqlRelOp op = 0;
  TqvSqlNode* value = nullptr;
  // This asks the predicate directly. Its parameters are in another order than the factor's: value
  // comes before the operator and the field after it. An operand that is not a plain column offers
  // no key.
  EXPECT_FALSE(is->GetKeyCondition(&Context, fTable, nullKey, direct, value, op, field, sameCase));
}

TEST_F(IsTest, TextsStoredFormsAndTheUnknownTypeCheck)
{
  TqvSqlCPIs* is = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"t", u"f"), qvIsUnknown, true, is);
  EXPECT_EQ(is->ToString(), u" t.f IS NOT UNKNOWN");
  TqvSqlNodePtr read = RoundTrip(*is, condition->GetTerm(0)->GetFactor(0));
  EXPECT_TRUE(read->IsEqual(*is));
  // Changing just the kind must break equality, so the kind takes part in the comparison. It is
  // set back afterwards for the evaluation below.
  is->SetKind(qvIsFalse);
  EXPECT_FALSE(read->IsEqual(*is));
  is->SetKind(qvIsUnknown);
  EXPECT_TRUE(Evaluate(*is));  // the first row's flag is TRUE

  TqvSqlOwned<TqvSqlCondExp> five = Condition(Int(5), qvIsUnknown, false, is);
  // The type check is made by Prepare, before any value is computed: 5 is not Boolean, so IS
  // UNKNOWN is refused.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { is->Prepare(Context); }),
            u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  EXPECT_FALSE(is->IsSelfContained());
  TqvSqlOwned<TqvSqlCondExp> column = Condition(Column(u"t", u"a"), qvIsNull, false, is);
  EXPECT_TRUE(is->IsSelfContained());
}

}  // namespace
}  // namespace qvsqlCondExpIs_test
}  // namespace quill::sqltest
