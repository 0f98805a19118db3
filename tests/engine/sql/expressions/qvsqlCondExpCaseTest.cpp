/*
 * Builds small CASE, COALESCE and NULLIF trees out of fake factors and checks their values, result
 * types, widths, assignment rules, text and copies. The fixtures' builder methods create a node,
 * attach its operands and hand back a reference, and Eval runs that node against the fixture's
 * shared Context. A fixture holds one node of each kind, so a new build replaces the earlier one
 * and ends the use of references to it. Counters passed into the fakes show how often an operand
 * was really evaluated.
 */
#include "engine/sql/expressions/qvsqlCondExpCase.h"

#include <gtest/gtest.h>

#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpCase_test {
namespace {

using platform::Variant;

// Searched and Simple both store their node in fCase and return a reference to it. That reference
// is good only until the next call of either one, so a test that needs two forms at once works
// with a copy of the first.
class CaseTest : public SqlTreeTest {
 protected:
  // A condition of one fake predicate with the value (NULL is unknown).
  static TqvSqlCondExp* Cond(TqvSqlNode* aParent, Variant aTruth)
  {
    // The predicate sits three levels down, under condition, term and factor. It is created with
    // the factor as its parent and then put in place by SetPredicate.
    auto* condition = platform::Create<TqvSqlCondExp>(aParent);
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    auto* predicate = platform::Create<TFakePredicate>(factor);
    predicate->Value = aTruth;
    // This text is what the condition shows in ToString, as in WHEN  p THEN.
    predicate->Text = u"p";
    factor->SetPredicate(predicate);
    return condition;
  }
  // A fake value of a type (the maker of Expr).
  static TFactorMaker Val(Variant aValue, TqvFieldType aType, int32_t aSize = 4, int32_t aDecimals = 0,
                          int32_t* aCounter = nullptr)
  {
    // The maker runs later, inside Expr, when the parameters of Val are gone, so it captures them
    // by value. For aCounter only the pointer is copied, so the counter must outlive the node.
    return [=](TqvSqlTerm* aTerm) {
      // Fake gets no constant flag here, so factors made by Val count as variable. The cast is
      // needed to reach Size and Decimals of the fake.
      auto* f = static_cast<TFakeFactor*>(Fake(aValue, aType, aCounter)(aTerm));
      f->Size = aSize;
      f->Decimals = aDecimals;
      return f;
    };
  }

  // CASE WHEN c1 THEN r1 ... [ELSE e] END; a result maker of nullptr is
  // THEN NULL.
  TqvSqlsfCase& Searched(const std::vector<std::pair<Variant, TFactorMaker>>& aClauses,
                         const TFactorMaker& aElse = nullptr)
  {
    fCase.reset(platform::Create<TqvSqlsfCase>(Statement));
    auto* list = platform::Create<TqvSqlWhenClauseList>(fCase.get());
    // The clauses are added in the order given, which is also the order in which they are tried.
    for (const auto& [truth, result] : aClauses) {
      auto* clause = platform::Create<TqvSqlWhenClause>(list);
      clause->SetCondition(Cond(clause, truth));
      // With no maker SetResult is not called. A clause left without a result stands for THEN
      // NULL, both in evaluation and in the text.
      if (result)
        clause->SetResult(Expr(clause, result));
      list->Add(clause);
    }
    fCase->SetSearchedClauses(list);
    if (aElse)
      fCase->SetElse(Expr(fCase.get(), aElse));
    return *fCase;
  }
  // The same for CASE operand WHEN value THEN result. The operand is built once under the CASE
  // node, while each clause owns its value and result. A null result maker again means THEN NULL.
  TqvSqlsfCase& Simple(const TFactorMaker& aOperand, const std::vector<std::pair<TFactorMaker, TFactorMaker>>& aClauses,
                       const TFactorMaker& aElse = nullptr)
  {
    fCase.reset(platform::Create<TqvSqlsfCase>(Statement));
    fCase->SetOperand(Expr(fCase.get(), aOperand));
    auto* list = platform::Create<TqvSqlSimpleWhenClauseList>(fCase.get());
    for (const auto& [value, result] : aClauses) {
      auto* clause = platform::Create<TqvSqlSimpleWhenClause>(list);
      clause->SetValue(Expr(clause, value));
      if (result)
        clause->SetResult(Expr(clause, result));
      list->Add(clause);
    }
    fCase->SetSimpleClauses(list);
    if (aElse)
      fCase->SetElse(Expr(fCase.get(), aElse));
    return *fCase;
  }
  Variant Eval(TqvSqlSimpleFunc& aFunction)
  {
    // Context belongs to the fixture, so a setting a test makes there holds for its later calls
    // too.
    Variant v;
    aFunction.GetValue(Context, v);
    return v;
  }

  TqvSqlOwned<TqvSqlsfCase> fCase;
};

TEST_F(CaseTest, SearchedFormTakesTheFirstTrueClause)
{
  const Variant T(true), F(false), U = Variant::Null();
  EXPECT_TRUE(Eval(Searched({{F, Int(1)}})).IsNull());  // no clause true, no ELSE
  // The unknown clause is skipped and the second gives 2. The third is true as well but comes too
  // late, so neither 3 nor the ELSE value 9 may appear.
  EXPECT_EQ(Eval(Searched({{U, Int(1)}, {T, Int(2)}, {T, Int(3)}}, Int(9))).AsInt64(), 2);  // unknown passes on
  EXPECT_EQ(Eval(Searched({{U, Int(1)}, {F, Int(2)}}, Int(9))).AsInt64(), 9);
  // A true clause without a result ends the search with NULL. Going on to the next true clause
  // would wrongly give 2.
  EXPECT_TRUE(Eval(Searched({{T, nullptr}, {T, Int(2)}})).IsNull());  // THEN NULL
}

TEST_F(CaseTest, SimpleFormNeverMatchesNull)
{
  struct Case {
    TFactorMaker Operand;
    TFactorMaker When;
    std::u16string Expected;
  };
  // Each row runs as CASE operand WHEN value THEN 'a' ELSE 'b', so an expected a means the two
  // matched and b means they did not.
  const Case cases[] = {
      {Null(), Null(), u"b"},  // NULL = NULL is unknown
      {Int(1), Null(), u"b"},
      {Null(), Int(1), u"b"},
      {Int(1), Int(1), u"a"},
      {Str(u"x"), Str(u"X"), u"b"},  // texts case-sensitively
      {Val(Variant(2.0), qvtDouble), Int(2), u"a"},  // numbers by value
  };
  Context.TypeEvaluation = true;
  for (const Case& c : cases) {
    TqvSqlsfCase& node = Simple(c.Operand, {{c.When, Str(u"a")}}, Str(u"b"));
    EXPECT_EQ(Eval(node).AsString(), c.Expected) << platform::Utf16ToUtf8(node.ToString());
  }
  // The operand 2 fails against 1 and matches the second clause, giving y. The third clause would
  // match too but is not reached.
  EXPECT_EQ(Eval(Simple(Int(2), {{Int(1), Str(u"x")}, {Int(2), Str(u"y")}, {Int(2), Str(u"z")}})).AsString(), u"y");
}

TEST_F(CaseTest, ResultTypeCombinesTheResultsInOrder)
{
  const Variant T(true);
  // Two Byte results combine to Word16, so equal input types do not always give that same type
  // back.
  EXPECT_EQ(Searched({{T, Val(1, qvtByte)}, {T, Val(1, qvtByte)}}).GetDataType(&Context), qvtWord16);
  // A NULL result after a typed one leaves the type alone. The reverse order, NULL first and then
  // an integer, is among the mismatches below.
  EXPECT_EQ(Searched({{T, Val(1, qvtInt32)}, {T, nullptr}}).GetDataType(&Context), qvtInt32);
  EXPECT_EQ(Searched({{T, Val(u"a", qvtChar)}}, Val(u"b", qvtWideChar)).GetDataType(&Context), qvtWideChar);
  EXPECT_EQ(Searched({{T, Val(1, qvtInt32)}}, Val(1.0, qvtDouble)).GetDataType(&Context), qvtDouble);
  // The cases are functions, not finished nodes, because each Searched call replaces the node of
  // the one before. Order matters here too: WideChar followed by Char is refused, although Char
  // followed by WideChar was accepted above.
  const std::vector<std::function<TqvSqlsfCase&()>> mismatches = {
      [&]() -> TqvSqlsfCase& { return Searched({{T, nullptr}, {T, Int(5)}}); },
      [&]() -> TqvSqlsfCase& { return Searched({{T, Int(1)}}, Str(u"a")); },
      [&]() -> TqvSqlsfCase& { return Searched({{T, Val(u"a", qvtWideChar)}}, Val(u"b", qvtChar)); },
  };
  for (const auto& make : mismatches) {
    // The tree is built outside the checked call, so the expected error can come only from
    // GetDataType.
    TqvSqlsfCase& node = make();
    EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { node.GetDataType(&Context); }),
              u"Error: Type mismatch between cases in CASE statement");
  }

  // The sizes 8, 4 and 12 give the largest, 12. The decimals are 3, 4 and 2, and the 4 is passed
  // over because it belongs to an Int32 result.
  TqvSqlsfCase& sized = Searched({{T, Val(1, qvtBCD, 8, 3)}, {T, Val(1, qvtInt32, 4, 4)}}, Val(1, qvtFmtBCD, 12, 2));
  EXPECT_EQ(sized.GetSize(&Context), 12);
  EXPECT_EQ(sized.GetDecimals(&Context), 3);  // only BCD results count
  EXPECT_EQ(Searched({{T, Val(1, qvtInt32, 4, 2)}}).GetDecimals(&Context), 0);
}

TEST_F(CaseTest, AssignmentFamilies)
{
  const Variant T(true);
  struct Case {
    TqvFieldType Type;
    TqvFieldType Target;
    bool Ok;
  };
  // Type is the type of the single THEN result and Target the type it is assigned to. Integers may
  // go to a wider integer and Date to DateTime, but Double goes to Double and not to Currency or
  // Int32.
  const Case cases[] = {
      {qvtWideString, qvtBlobMemo, true}, {qvtInt32, qvtWideString, false}, {qvtDate, qvtDateTime, true},
      {qvtWideString, qvtDate, false},    {qvtInt16, qvtInt64, true},        {qvtDouble, qvtInt32, false},
      {qvtDouble, qvtDouble, true},       {qvtDouble, qvtCurrency, false},   {qvtRecRev, qvtByte, true},
  };
  for (const Case& c : cases) {
    TqvSqlsfCase& node = Searched({{T, Val(1, c.Type)}});
    if (c.Ok)
      EXPECT_NO_THROW(node.CheckAssignment(&Context, c.Target)) << int(c.Type) << " " << int(c.Target);
    else
      EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { node.CheckAssignment(&Context, c.Target); }),
                u"Error in statement: Type mismatch");
  }
}

TEST_F(CaseTest, ConstantCaseIsComputedOnce)
{
  int32_t evaluations = 0;
  // The last argument of Fake marks the operand as constant. Val cannot pass it, hence the lambda.
  TqvSqlsfCase& node = Simple(
      [&](TqvSqlTerm* t) { return Fake(Variant(1), qvtInt32, &evaluations, true)(t); }, {{Int(1), Str(u"a")}});
  EXPECT_EQ(Eval(node).AsString(), u"a");
  // The count after the first call is taken as it stands, without assuming how many reads that
  // call needed. What matters is that the next two calls add none.
  int32_t after = evaluations;
  EXPECT_EQ(Eval(node).AsString(), u"a");
  EXPECT_EQ(Eval(node).AsString(), u"a");
  EXPECT_EQ(evaluations, after);
  // A variable part makes it evaluate every time.
  TqvSqlsfCase& variable = Simple(Val(Variant(1), qvtInt32, 4, 0, &evaluations), {{Int(1), Str(u"a")}});
  // The counter is shared with the constant node above, so it starts again from zero before the
  // two calls that must add one evaluation each.
  evaluations = 0;
  Eval(variable);
  Eval(variable);
  EXPECT_EQ(evaluations, 2);
}

TEST_F(CaseTest, TextAndStream)
{
  const Variant T(true);
  TqvSqlsfCase& searched = Searched({{T, Int(1)}, {T, nullptr}}, Int(3));
  EXPECT_EQ(searched.ToString(), u" CASE    WHEN  p THEN  1 WHEN  p THEN  NULL ELSE  3 END");
  // The copy is a node of its own, so it can still be compared after Simple has replaced the
  // searched form in fCase.
  TqvSqlNodePtr copy = RoundTrip(searched, Statement);
  EXPECT_TRUE(copy->IsEqual(searched));
  EXPECT_EQ(copy->ToString(), searched.ToString());

  TqvSqlsfCase& simple = Simple(Int(1), {{Int(1), Str(u"a")}});
  // A missing ELSE is written out as ELSE NULL.
  EXPECT_EQ(simple.ToString(), u" CASE  1  WHEN  1 THEN 'a' ELSE NULL END");
  TqvSqlNodePtr simpleCopy = RoundTrip(simple, Statement);
  EXPECT_TRUE(simpleCopy->IsEqual(simple));
  EXPECT_FALSE(simpleCopy->IsEqual(*copy));
  EXPECT_EQ(Eval(static_cast<TqvSqlsfCase&>(*simpleCopy)).AsString(), u"a");
  TqvSqlNodePtr clone = simple.Clone(Statement);
  EXPECT_TRUE(clone->IsEqual(simple));
}

// Takes Val and Eval from CaseTest and adds one holder each for COALESCE and NULLIF, so a node of
// one kind survives the building of the other.
class CoalesceTest : public CaseTest {
 protected:
  TqvSqlsfCoalesce& Coalesce(const std::vector<TFactorMaker>& aArguments, bool aWidth = false)
  {
    fCoalesce.reset(platform::Create<TqvSqlsfCoalesce>(Statement));
    for (const TFactorMaker& a : aArguments)
      fCoalesce->AddArgument(Expr(fCoalesce.get(), a));
    fCoalesce->SetWidthFromTypeArgument(aWidth);
    return *fCoalesce;
  }
  TqvSqlsfNullIf& NullIf(const TFactorMaker& aFirst, const TFactorMaker& aSecond)
  {
    fNullIf.reset(platform::Create<TqvSqlsfNullIf>(Statement));
    fNullIf->SetFirst(Expr(fNullIf.get(), aFirst));
    fNullIf->SetSecond(Expr(fNullIf.get(), aSecond));
    return *fNullIf;
  }

  TqvSqlOwned<TqvSqlsfCoalesce> fCoalesce;
  TqvSqlOwned<TqvSqlsfNullIf> fNullIf;
};

TEST_F(CoalesceTest, FirstNonNullAndNoFurtherEvaluation)
{
  int32_t third = 0;
  const Variant N = Variant::Null();
  EXPECT_TRUE(Eval(Coalesce({Val(N, qvtInt32), Val(N, qvtInt32)})).IsNull());
  // The first argument is NULL, the second gives 2, and the counter of the third must stay at 0.
  EXPECT_EQ(Eval(Coalesce({Val(N, qvtInt32), Val(2, qvtInt32), Val(3, qvtInt32, 4, 0, &third)})).AsInt64(), 2);
  EXPECT_EQ(third, 0);
  TqvSqlsfCoalesce& one = Coalesce({Val(u"x", qvtWideString, 7)});
  EXPECT_EQ(Eval(one).AsString(), u"x");
  EXPECT_EQ(one.GetDataType(&Context), qvtWideString);
  EXPECT_EQ(one.ToString(), u" COALESCE( f)");
  EXPECT_FALSE(one.IsConstant(Context));
}

TEST_F(CoalesceTest, TypeDecimalsAndSizeWithAndWithoutTheWidthFlag)
{
  struct Case {
    std::vector<TFactorMaker> Arguments;
    bool Width;
    TqvFieldType Type;
    int32_t Decimals, Size;
  };
  // In the flagged row Int32 with size 10 and 3 decimals meets Double with 8 and 2. The type
  // changes to Double, so the width drops to 8 and 2, while the same row without the flag keeps
  // the larger 10 and 3.
  const std::vector<Case> cases = {
      {{Val(1, qvtInt32), Val(1.0, qvtDouble)}, false, qvtDouble, 0, 4},
      {{Val(1, qvtInt32), Val(u"a", qvtWideString, 20)}, false, qvtWideString, 0, 20},
      {{Val(u"a", qvtNullString, 10), Val(u"b", qvtNullString, 20)}, false, qvtNullString, 0, 20},
      // The type-changing argument gives its smaller width when the flag is set.
      {{Val(1, qvtInt32, 10, 3), Val(1.0, qvtDouble, 8, 2)}, true, qvtDouble, 2, 8},
      {{Val(1, qvtInt32, 10, 3), Val(1.0, qvtDouble, 8, 2)}, false, qvtDouble, 3, 10},
      // Not changing the type leaves the width alone with the flag set.
      {{Val(1.0, qvtDouble, 8, 2), Val(1, qvtInt32, 10, 3)}, true, qvtDouble, 2, 8},
  };
  for (const Case& c : cases) {
    TqvSqlsfCoalesce& node = Coalesce(c.Arguments, c.Width);
    SCOPED_TRACE(int(c.Type));
    EXPECT_EQ(node.GetDataType(&Context), c.Type);
    EXPECT_EQ(node.GetDecimals(&Context), c.Decimals);
    EXPECT_EQ(node.GetSize(&Context), c.Size);
  }
  // The width flag is carried neither by Clone nor by the stream, and IsEqual ignores it: the copy
  // reads false where the original has true, yet the two are equal.
  TqvSqlsfCoalesce& flagged = Coalesce({Val(1, qvtInt32), Val(1.0, qvtDouble)}, true);
  TqvSqlNodePtr clone = flagged.Clone(Statement);
  EXPECT_FALSE(static_cast<TqvSqlsfCoalesce&>(*clone).GetWidthFromTypeArgument());
  TqvSqlNodePtr copy = RoundTrip(flagged, Statement);
  EXPECT_TRUE(copy->IsEqual(flagged));
  EXPECT_FALSE(static_cast<TqvSqlsfCoalesce&>(*copy).GetWidthFromTypeArgument());
  // Numeric types take only numeric targets.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { flagged.CheckAssignment(&Context, qvtWideString); }),
            u"Error in statement: Type mismatch");
  EXPECT_NO_THROW(flagged.CheckAssignment(&Context, qvtCurrency));
}

TEST_F(CoalesceTest, NullIfCases)
{
  const Variant N = Variant::Null();
  struct Case {
    Variant First, Second, Expected;
  };
  // A NULL on either side never counts as equal, so 1 against NULL stays 1. Texts compare
  // case-sensitively and numbers by value, so 1 against 1.0 gives NULL.
  const Case cases[] = {
      {Variant(1), Variant(1), N}, {Variant(1), Variant(2), Variant(1)}, {N, Variant(1), N},
      {Variant(1), N, Variant(1)}, {Variant(u"a"), Variant(u"A"), Variant(u"a")}, {N, N, N},
      {Variant(1), Variant(1.0), N},
  };
  for (const Case& c : cases) {
    // Both operands are declared Int32 even in the text row, so the outcome follows the values and
    // not the declared types.
    Variant v = Eval(NullIf(Val(c.First, qvtInt32), Val(c.Second, qvtInt32)));
    EXPECT_EQ(v.IsNull(), c.Expected.IsNull());
    if (!c.Expected.IsNull())
      EXPECT_EQ(v.AsString(), c.Expected.AsString());
  }
  int32_t evaluations = 0;
  TqvSqlsfNullIf& constant = NullIf([&](TqvSqlTerm* t) { return Fake(Variant(1), qvtInt32, &evaluations, true)(t); },
                                    Int(2));
  EXPECT_EQ(Eval(constant).AsInt64(), 1);
  int32_t after = evaluations;
  Eval(constant);
  EXPECT_EQ(evaluations, after);
  EXPECT_EQ(constant.ToString(), u" NULLIF( f ,  2)");
  TqvSqlNodePtr copy = RoundTrip(constant, Statement);
  EXPECT_TRUE(copy->IsEqual(constant));
  EXPECT_EQ(constant.GetDataType(&Context), qvtInt32);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { constant.CheckAssignment(&Context, qvtInt64); }),
            u"Error in statement: Type mismatch");  // no integer family for NULLIF

  // A NULLIF whose build stopped before its operands is unprepared safely.
  TqvSqlOwned<TqvSqlsfNullIf> bare(platform::Create<TqvSqlsfNullIf>(Statement));
  // The first call finds neither operand and the second only the first one. The check is simply
  // that both calls return.
  bare->Unprepare();
  bare->SetFirst(Expr(bare.get(), Int(3)));
  bare->Unprepare();
}

}  // namespace
}  // namespace qvsqlCondExpCase_test
}  // namespace quill::sqltest
