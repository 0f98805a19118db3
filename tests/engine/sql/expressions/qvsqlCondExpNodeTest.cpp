// The bases of the expression layer: the factor's and the predicate's
// default answers, the constant test of IsConstant, the operand-mismatch
// text and the name tables.
#include <gtest/gtest.h>

#include <iterator>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"

namespace quill::sqltest {
namespace qvsqlCondExpNode_test {
namespace {

using platform::Variant;

class ExprNodeTest : public ::testing::Test {
 protected:
  TFakeExpressionRegistration Registration;
  TqvSqlContext Context{nullptr, 45000.0};
};

TEST_F(ExprNodeTest, FactorDefaults)
{
  TqvSqlOwned<TFakeFactor> factor(platform::Create<TFakeFactor>(nullptr));
  factor->Value = Variant::Null();
  // A NULL value is NULL without the factor being the NULL literal.
  EXPECT_TRUE(factor->IsNull(Context));
  EXPECT_FALSE(factor->IsNullLiteral());
  factor->Value = Variant(5);
  EXPECT_FALSE(factor->IsNull(Context));
  // Only interval literals move dates; the base refuses.
  factor->Type = qvtInt32;
  EXPECT_THROW(factor->AddIntervalTo(1.0), platform::EAssertionFailed);
  EXPECT_THROW(factor->SubtractIntervalFrom(1.0), platform::EAssertionFailed);

  TqvSqlFac& base = *factor;
  std::u16string a, b, c;
  IqvSqlFieldProxy* field = nullptr;
  TqvSqlNode* function = reinterpret_cast<TqvSqlNode*>(&a);
  bool direct = false;
  EXPECT_FALSE(base.IsColumnReference());
  EXPECT_FALSE(base.IsColumn());
  EXPECT_FALSE(base.GetColumnRef(a, b));
  EXPECT_FALSE(base.GetFullColumnRef(a, b, c));
  EXPECT_FALSE(base.GetField(&Context, field));
  EXPECT_FALSE(base.GetFunction(&Context, function));
  EXPECT_EQ(function, nullptr);
  EXPECT_FALSE(base.IsColumnOfTable(&Context, nullptr, false, false, direct, field));
  EXPECT_FALSE(base.IsPlainValue());
  EXPECT_FALSE(base.IsLiteral());
  EXPECT_FALSE(base.Rewrite());
  EXPECT_FALSE(base.SetColumnName(u"t", u"c"));
  EXPECT_EQ(base.GetUpperArgument(&Context), nullptr);
  EXPECT_FALSE(base.IsAggregate(true));

  // The unary minus needs a numeric operand; the error surfaces from the
  // first GetDataType, and Unprepare makes the type resolve again.
  factor->Type = qvtWideString;
  factor->SetUnaryMinus(true);
  EXPECT_THROW(factor->GetDataType(&Context), EqvInternalSQLException);
  factor->Type = qvtInt16;
  factor->Text = u"x";
  EXPECT_EQ(factor->GetDataType(&Context), qvtInt16);
  EXPECT_EQ(factor->ToString(), u" - x");
}

TEST_F(ExprNodeTest, PredicateDefaultsAndConstantTest)
{
  TqvSqlOwned<TFakePredicate> predicate(platform::Create<TFakePredicate>(nullptr));
  TqvSqlCP& base = *predicate;
  EXPECT_EQ(base.GetDataType(&Context), qvtBoolean);
  EXPECT_EQ(base.GetSize(&Context), 1);
  EXPECT_EQ(base.GetDecimals(&Context), 0);
  EXPECT_TRUE(base.IsBoolean(&Context));
  EXPECT_FALSE(base.IsPlainExpression());
  EXPECT_FALSE(base.IsRewriteBarrier());
  EXPECT_FALSE(base.IsIndexable(&Context, nullptr));
  EXPECT_EQ(base.GetLocale(&Context), nullptr);
  EXPECT_NO_THROW(base.CheckAssignment(&Context, qvtBoolean));
  EXPECT_THROW(base.CheckAssignment(&Context, qvtInt32), EqvInternalSQLException);
  EXPECT_FALSE(base.IsPrepared());
  base.TqvSqlCP::Prepare(Context);
  EXPECT_TRUE(base.IsPrepared());

  // IsConstant runs the test once.
  predicate->Constant = true;
  EXPECT_TRUE(predicate->IsConstant(Context));
  predicate->Constant = false;
  EXPECT_TRUE(predicate->IsConstant(Context));
  EXPECT_TRUE(predicate->IsChecked());
}

// The class-name test answers for the node's class and every ancestor,
// ASCII letters equal but for case, the whole name only.
TEST_F(ExprNodeTest, ClassNameTest)
{
  TqvSqlOwned<TFakeFactor> factor(platform::Create<TFakeFactor>(nullptr));
  const struct {
    const char16_t* Name;
    bool Is;
  } cases[] = {{u"TFakeFactor", true},  {u"tFAKEfactor", true},   {u"TqvSqlFac", true},
               {u"TqvSqlNode", true},   {u"TObject", true},       {u"TFakeFacto", false},
               {u"TFakeFactors", false}, {u"TqvSqlFacParm", false}, {u"TqvSql", false},
               {u"", false},            {u"TFake\u0106actor", false}};
  for (const auto& c : cases)
    EXPECT_EQ(SqlNodeIsA(factor.get(), c.Name), c.Is) << platform::Utf16ToUtf8(c.Name);
  EXPECT_FALSE(SqlNodeIsA(nullptr, u"TObject"));

  // With a memo kept across calls, each class still gets its own answer:
  // a factor and a predicate in turn, the factor's answer asked twice.
  TqvSqlOwned<TFakePredicate> predicate(platform::Create<TFakePredicate>(nullptr));
  TSqlNodeIsAMemo memo;
  const TqvSqlNode* const nodes[] = {factor.get(), predicate.get(), factor.get(), factor.get(), predicate.get()};
  for (const TqvSqlNode* node : nodes) {
    EXPECT_EQ(SqlNodeIsA(node, u"TqvSqlFac", memo), node == factor.get());
    EXPECT_EQ(SqlNodeIsA(node, u"TqvSqlFac", memo), SqlNodeIsA(node, u"TqvSqlFac"));
  }
  EXPECT_FALSE(SqlNodeIsA(nullptr, u"TqvSqlFac", memo));

  // More classes in turn than the memo keeps: a class it let go of is
  // walked again, and no answer is taken over from the class whose place
  // another one took.
  TqvSqlOwned<TqvSqlFacLit> literal(platform::Create<TqvSqlFacLit>(nullptr));
  TqvSqlOwned<TqvSqlFacParm> parameter(platform::Create<TqvSqlFacParm>(nullptr));
  TqvSqlOwned<TqvSqlTerm> term(platform::Create<TqvSqlTerm>(nullptr));
  TqvSqlOwned<TqvSqlCondFactor> condFactor(platform::Create<TqvSqlCondFactor>(nullptr));
  TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(nullptr));
  const TqvSqlNode* const mixed[] = {factor.get(), predicate.get(),  literal.get(),    parameter.get(),
                                     term.get(),   condFactor.get(), expression.get()};
  TSqlNodeIsAMemo facMemo;
  TSqlNodeIsAMemo parmMemo;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < std::size(mixed); ++i) {
      const TqvSqlNode* node = mixed[(i * (round + 1)) % std::size(mixed)];
      const bool isFactor = node == factor.get() || node == literal.get() || node == parameter.get();
      EXPECT_EQ(SqlNodeIsA(node, u"TqvSqlFac", facMemo), isFactor) << round << " " << i;
      EXPECT_EQ(SqlNodeIsA(node, u"TqvSqlFacParm", parmMemo), node == parameter.get()) << round << " " << i;
    }
}

TEST(ExprNodeTables, OperatorsAndNames)
{
  try {
    TqvSqlExprNode::RaiseOperandMismatch(nullptr);
    ADD_FAILURE();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_EQ(e.Message(), u"Error in statement: Operator/operand mismatch ");
  }
  EXPECT_EQ(SqlAggregateName(7), u"LIST");
  EXPECT_EQ(SqlAggregateName(8), u"");
  EXPECT_EQ(SqlDatePartName(0), u"Unspec");
  EXPECT_EQ(SqlTrimKindName(2), u"TRAILING");
  EXPECT_EQ(SqlTruthLiteralName(3), u"UNKNOWN");
  EXPECT_EQ(SqlAdditiveOpText(2), u" || ");
  EXPECT_EQ(SqlMultiplicativeOpText(1), u" / ");
  EXPECT_EQ(SqlYesNoText(true), u"Yes");
  EXPECT_TRUE(SqlTruthAsValue(qvSqlUnknown).IsNull());
  EXPECT_FALSE(SqlTruthAsValue(qvSqlFalse).AsBoolean());
  const TqvSqlRelOp negation[] = {0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
  const TqvSqlRelOp mirror[] = {0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};
  for (int op = 0; op < qvRelOpCount; ++op) {
    EXPECT_EQ(SqlNegateRelOp(TqvSqlRelOp(op)), negation[op]) << op;
    EXPECT_EQ(SqlMirrorRelOp(TqvSqlRelOp(op)), mirror[op]) << op;
  }
  EXPECT_EQ(SqlNegateRelOp(11), 0);
}

}  // namespace
}  // namespace qvsqlCondExpNode_test
}  // namespace quill::sqltest
