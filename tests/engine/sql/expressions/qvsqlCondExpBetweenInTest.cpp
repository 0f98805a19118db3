// BETWEEN and IN: three-valued tables with NULL in every operand and item
// position against the standard's rules, BETWEEN agreeing with the two
// comparisons it is split into (also for padded strings), constants keeping
// NULL, the trim rule of IN, key conditions of value lists and sub-queries,
// the type checks, and the text and stored forms.
#include <gtest/gtest.h>

#include <optional>

#include "engine/sql/expressions/qvsqlCondExpBetween.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpBetweenIn_test {
namespace {

using platform::Variant;
using TMaybe = std::optional<int>;

// FALSE is tested before UNKNOWN, because one false side settles an AND whatever the other is.
// That is why 1 BETWEEN 5 AND NULL is FALSE and not UNKNOWN.
TqvSqlTruthValue And(TqvSqlTruthValue a, TqvSqlTruthValue b)
{
  if (a == qvSqlFalse || b == qvSqlFalse)
    return qvSqlFalse;
  return a == qvSqlUnknown || b == qvSqlUnknown ? qvSqlUnknown : qvSqlTrue;
}
// UNKNOWN is its own negation, so a NOT must not turn a NULL result into TRUE.
TqvSqlTruthValue Not(TqvSqlTruthValue a)
{
  return a == qvSqlUnknown ? a : (a == qvSqlTrue ? qvSqlFalse : qvSqlTrue);
}
// Predicates deliver UNKNOWN as a NULL Variant, so NULL has to be tested before the value is read
// as a Boolean.
TqvSqlTruthValue Truth(const Variant& aValue)
{
  return aValue.IsNull() ? qvSqlUnknown : qvSqlTruth(aValue.AsBoolean());
}

// Provides a one-row table t, opened and standing on its row, and builders for condition trees. A
// tree runs from condition to term to factor to predicate. The builders return the owning
// condition and hand out raw pointers to nodes inside it, so a test must keep the condition alive
// as long as it uses the predicate, even if it never touches the condition itself.
class BetweenInTest : public SqlTreeTest {
 protected:
  BetweenInTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"a", qvtInt32).Column(u"s", qvtNullString);
    t.Row({Variant(1), Variant(u"x")});
    fTable = &Open(u"t");
    fTable->First();
  }

  // An empty optional becomes NULL but keeps the integer type, so NULL operands are still typed
  // like the others. The last argument marks the factor as constant.
  static TFactorMaker IntOrNull(TMaybe aValue, bool aConstant)
  {
    return Fake(aValue ? Variant(*aValue) : Variant::Null(), qvtInt32, nullptr, aConstant);
  }
  // Builds the smallest condition, one term with one factor, and leaves the factor without a
  // predicate. The caller must create the predicate under aFactor and set it there.
  TqvSqlOwned<TqvSqlCondExp> NewCondition(TqvSqlCondFactor*& aFactor)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    aFactor = condition->AddNewTerm()->AddNewFactor();
    return condition;
  }
  // The NOT set here belongs to the predicate, as in NOT BETWEEN. A NOT on the surrounding factor
  // is a separate switch, which the tests set afterwards.
  TqvSqlOwned<TqvSqlCondExp> Between(const TFactorMaker& aValue, const TFactorMaker& aLower,
                                     const TFactorMaker& aUpper, bool aNot, TqvSqlCPBetween*& aBetween)
  {
    TqvSqlCondFactor* factor = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = NewCondition(factor);
    aBetween = platform::Create<TqvSqlCPBetween>(factor);
    factor->SetPredicate(aBetween);
    aBetween->SetValue(Expr(aBetween, aValue));
    aBetween->SetLower(Expr(aBetween, aLower));
    aBetween->SetUpper(Expr(aBetween, aUpper));
    aBetween->SetNot(aNot);
    return condition;
  }
  // value >= lower AND value <= upper as two comparisons.
  TqvSqlOwned<TqvSqlCondExp> Split(const TFactorMaker& aValue, const TFactorMaker& aLower,
                                   const TFactorMaker& aUpper)
  {
    // Both comparisons go into one term, since factors of a term are joined by AND. The maker for
    // the value runs twice, so each comparison gets a value expression of its own.
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondTerm* term = condition->AddNewTerm();
    for (auto [op, bound] : {std::pair{qvRelOpGreaterEqual, aLower}, std::pair{qvRelOpLessEqual, aUpper}}) {
      TqvSqlCondFactor* factor = term->AddNewFactor();
      auto* comparison = platform::Create<TqvSqlCPSimple>(factor);
      factor->SetPredicate(comparison);
      comparison->SetLeft(Expr(comparison, aValue));
      comparison->SetOperator(op);
      comparison->SetRight(Expr(comparison, bound));
    }
    return condition;
  }
  // For IN the negation is stored on the list node and not on the predicate, as the SetNot call on
  // the list shows. The items hang under an expression list, which in turn belongs to the list
  // node.
  TqvSqlOwned<TqvSqlCondExp> InList(const TFactorMaker& aValue, const std::vector<TFactorMaker>& aItems, bool aNot,
                                    TqvSqlCPIn*& aIn)
  {
    TqvSqlCondFactor* factor = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = NewCondition(factor);
    aIn = platform::Create<TqvSqlCPIn>(factor);
    factor->SetPredicate(aIn);
    aIn->SetValue(Expr(aIn, aValue));
    auto* list = platform::Create<TqvSqlInSimple>(aIn);
    aIn->SetList(list);
    auto* expressions = platform::Create<TqvSqlSimpleExpressionList>(list);
    for (const TFactorMaker& item : aItems)
      expressions->Add(Expr(expressions, item));
    list->SetExpressions(expressions);
    list->SetNot(aNot);
    return condition;
  }
  TqvSqlOwned<TqvSqlCondExp> InSub(const TFactorMaker& aValue, std::vector<TMaybe> aRows, bool aNot, TqvSqlCPIn*& aIn,
                                   TqvSqlSELECT*& aSelect)
  {
    TqvSqlCondFactor* factor = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = NewCondition(factor);
    aIn = platform::Create<TqvSqlCPIn>(factor);
    factor->SetPredicate(aIn);
    aIn->SetValue(Expr(aIn, aValue));
    auto* list = platform::Create<TqvSqlInSub>(aIn);
    aIn->SetList(list);
    aSelect = platform::Create<TqvSqlSELECT>(list);
    // The select is a fake result with one column, and each entry of aRows becomes a row with one
    // value. Tests may change its columns or flags after building, through aSelect.
    aSelect->Columns = {u"o.b"};
    for (TMaybe row : aRows)
      aSelect->Rows.push_back({row ? Variant(*row) : Variant::Null()});
    list->SetSubQuery(aSelect);
    list->SetNot(aNot);
    return condition;
  }
  // Evaluates the predicate alone, so a NOT on the surrounding factor has no effect here.
  // GetTruthValue on the condition includes it.
  TqvSqlTruthValue TruthOf(TqvSqlCP& aPredicate)
  {
    Variant value;
    aPredicate.GetValue(Context, value);
    return Truth(value);
  }

  TFakeTableProxy* fTable = nullptr;
};

TEST_F(BetweenInTest, BetweenWithNullInEveryPosition)
{
  // With the bounds drawn from the same values, the table also holds values equal to a bound and
  // reversed bounds such as 6 AND 1, which no value satisfies.
  const TMaybe values[] = {std::nullopt, 1, 5, 6};
  auto cmp = [](TMaybe a, TMaybe b, bool aGreaterEqual) {
    if (!a || !b)
      return qvSqlUnknown;
    return qvSqlTruth(aGreaterEqual ? *a >= *b : *a <= *b);
  };
  for (TMaybe v : values)
    for (TMaybe lower : values)
      for (TMaybe upper : values)
        for (bool negated : {false, true})
          for (bool constant : {false, true}) {
            // The expectation is worked out from the two comparisons. For 5 BETWEEN 1 AND NULL it
            // is TRUE AND UNKNOWN, thus UNKNOWN, and stays so when negated. For 1 BETWEEN 5 AND
            // NULL it is FALSE, and NOT makes it TRUE.
            TqvSqlTruthValue expected = And(cmp(v, lower, true), cmp(v, upper, false));
            if (negated)
              expected = Not(expected);
            TqvSqlCPBetween* between = nullptr;
            TqvSqlOwned<TqvSqlCondExp> condition =
                Between(IntOrNull(v, constant), IntOrNull(lower, constant), IntOrNull(upper, constant), negated,
                        between);
            // All three operands share the constant flag, so the predicate must report the same.
            EXPECT_EQ(between->IsConstant(Context), constant);
            // In the failure message -1 stands for NULL, as it is not among the tested values.
            EXPECT_EQ(TruthOf(*between), expected) << (v ? *v : -1) << " " << (lower ? *lower : -1) << " "
                                                    << (upper ? *upper : -1) << " not " << negated;
            // A constant NULL stays NULL under a NOT factor.
            condition->GetTerm(0)->GetFactor(0)->SetNot(true);
            // The same tree is evaluated a second time, so nothing kept from the first evaluation
            // may hide the new NOT. Where the predicate is negated as well, the two cancel out,
            // except that UNKNOWN stays UNKNOWN.
            EXPECT_EQ(condition->GetTruthValue(Context), Not(expected));
          }
}

TEST_F(BetweenInTest, BetweenAgreesWithItsSplitForPaddedStrings)
{
  // Padded values (decimals above 0) drop trailing blanks in comparisons.
  auto padded = [](const char16_t* aText, int32_t aDecimals) -> TFactorMaker {
    // Captures by value because the maker runs only after padded has returned. The text pointer
    // stays valid, as it points to a string literal.
    return [=](TqvSqlTerm* aTerm) {
      auto* factor = static_cast<TFakeFactor*>(Fake(Variant(aText), qvtNullString)(aTerm));
      factor->Decimals = aDecimals;
      return factor;
    };
  };
  // The first two texts differ only in trailing blanks, which is where padding matters; the others
  // sort apart from them or differ in case. The upper bound is never padded, so padded and plain
  // operands meet in one predicate.
  const char16_t* texts[] = {u"ab", u"ab  ", u"a", u"abc", u"B"};
  for (int32_t decimals : {0, 4})
    for (const char16_t* v : texts)
      for (const char16_t* lower : texts)
        for (const char16_t* upper : {u"ab", u"abc"}) {
          TqvSqlCPBetween* between = nullptr;
          TqvSqlOwned<TqvSqlCondExp> condition =
              Between(padded(v, decimals), padded(lower, decimals), Str(upper), false, between);
          TqvSqlOwned<TqvSqlCondExp> split = Split(padded(v, decimals), padded(lower, decimals), Str(upper));
          // No truth value is written down here: the test asks only that BETWEEN and its split
          // agree, so it holds whatever the rules for comparing strings are.
          EXPECT_EQ(condition->GetTruthValue(Context), split->GetTruthValue(Context))
              << platform::Utf16ToUtf8(v) << "|" << platform::Utf16ToUtf8(lower) << "|" << decimals;
        }
}

TEST_F(BetweenInTest, BetweenBoundsAreCheckedAtPrepare)
{
  TqvSqlCPBetween* between = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Between(Column(u"t", u"a"), Str(u"x"), Int(5), false, between);
  // The text bound does not fit the integer column, and Prepare reports that before a row is
  // evaluated.
  EXPECT_THROW(between->Prepare(Context), EqvInternalSQLException);
  TqvSqlOwned<TqvSqlCondExp> good = Between(Column(u"t", u"a"), Int(1), Int(5), true, between);
  EXPECT_EQ(good->ToString(), u" t.a NOT BETWEEN  1 AND  5");
  TqvSqlNodePtr copy = RoundTrip(*good, Statement);
  EXPECT_TRUE(copy->IsEqual(*good));
  EXPECT_EQ(copy->ToString(), good->ToString());
  // Differs from the earlier condition only in the NOT, so the check below proves that IsEqual
  // looks at it. The call also points the variable at this new predicate, which the last line
  // evaluates: the row holds 1, and the lower bound 1 is included.
  TqvSqlOwned<TqvSqlCondExp> other = Between(Column(u"t", u"a"), Int(1), Int(5), false, between);
  EXPECT_FALSE(other->IsEqual(*good));
  EXPECT_EQ(TruthOf(*between), qvSqlTrue);
}

// x IN (items) by the standard.
TqvSqlTruthValue StandardIn(TMaybe aValue, const std::vector<TMaybe>& aItems)
{
  // A NULL value can never match, so the answer is UNKNOWN from the start for a list with items.
  // The sub-query test handles an empty result itself, as this function would answer UNKNOWN there
  // for a NULL value.
  bool unknown = !aValue;
  // The whole list is searched before UNKNOWN is given, because a later match wins over an earlier
  // NULL: 1 IN (NULL, 1) is TRUE. 3 IN (1, NULL) is UNKNOWN, and 3 IN (1, 2) is FALSE.
  for (TMaybe item : aItems) {
    if (!item)
      unknown = true;
    else if (aValue && *item == *aValue)
      return qvSqlTrue;
  }
  return unknown ? qvSqlUnknown : qvSqlFalse;
}

TEST_F(BetweenInTest, InListWithNullInEveryPosition)
{
  // NULL stands before the match, after it, alone, and between two values, so stopping early at a
  // NULL would show up.
  const std::vector<std::vector<TMaybe>> lists = {
      {1, 2}, {1, std::nullopt}, {std::nullopt, 1}, {std::nullopt}, {2, std::nullopt, 3}};
  for (const auto& items : lists)
    for (TMaybe v : {TMaybe(1), TMaybe(3), TMaybe()})
      for (bool negated : {false, true})
        for (bool constant : {false, true}) {
          std::vector<TFactorMaker> makers;
          for (TMaybe item : items)
            makers.push_back(IntOrNull(item, constant));
          TqvSqlCPIn* in = nullptr;
          TqvSqlOwned<TqvSqlCondExp> condition = InList(IntOrNull(v, constant), makers, negated, in);
          TqvSqlTruthValue expected = StandardIn(v, items);
          if (negated)
            expected = Not(expected);
          // Value and items are all constant or all not, and the predicate must report the same.
          EXPECT_EQ(in->IsConstant(Context), constant);
          EXPECT_EQ(TruthOf(*in), expected) << condition->ToString().size() << " v " << (v ? *v : -1);
          condition->GetTerm(0)->GetFactor(0)->SetNot(true);
          EXPECT_EQ(condition->GetTruthValue(Context), Not(expected));
        }
}

TEST_F(BetweenInTest, InSubQueryWithNullRows)
{
  // The empty result comes first since it follows a rule of its own, described below; the others
  // repeat the patterns of the value lists.
  const std::vector<std::vector<TMaybe>> results = {{}, {1}, {1, std::nullopt}, {std::nullopt}, {2, 3}};
  for (const auto& rows : results)
    for (TMaybe v : {TMaybe(1), TMaybe(3), TMaybe()})
      for (bool negated : {false, true}) {
        TqvSqlCPIn* in = nullptr;
        TqvSqlSELECT* select = nullptr;
        TqvSqlOwned<TqvSqlCondExp> condition = InSub(IntOrNull(v, false), rows, negated, in, select);
        // Over an empty result IN is FALSE, also for a NULL value.
        TqvSqlTruthValue expected = rows.empty() ? qvSqlFalse : StandardIn(v, rows);
        // Over an empty result this makes NOT IN TRUE, even for a NULL value.
        if (negated)
          expected = Not(expected);
        EXPECT_EQ(TruthOf(*in), expected) << rows.size() << " v " << (v ? *v : -1) << " not " << negated;
      }
}

TEST_F(BetweenInTest, InTrimsPaddedValues)
{
  // The value "ab " has a trailing blank and the item " ab" a leading one, so they are equal only
  // if both are trimmed at both ends. That happens when the value is padded, with decimals above
  // 0; with 0 decimals the answer is FALSE.
  for (int32_t decimals : {0, 3}) {
    TqvSqlCPIn* in = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = InList(
        [&](TqvSqlTerm* aTerm) {
          auto* factor = static_cast<TFakeFactor*>(Fake(Variant(u"ab "), qvtNullString)(aTerm));
          factor->Decimals = decimals;
          return factor;
        },
        {Str(u"x"), Str(u" ab")}, false, in);
    EXPECT_EQ(TruthOf(*in), qvSqlTruth(decimals != 0)) << decimals;
  }
}

TEST_F(BetweenInTest, InTrimsAConstantListForEveryRowAlike)
{
  // A padded value that changes per row against a constant list with a
  // NULL item: the trimmed items serve every row.
  for (bool negated : {false, true}) {
    // Filled in when the maker runs inside InList. It points into the condition's tree, so the
    // test can change the row's value without building the predicate again.
    TFakeFactor* value = nullptr;
    TqvSqlCPIn* in = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = InList(
        [&](TqvSqlTerm* aTerm) {
          value = static_cast<TFakeFactor*>(Fake(Variant(), qvtNullString)(aTerm));
          value->Decimals = 3;
          return value;
        },
        {Fake(Variant(u" ab"), qvtNullString, nullptr, true), Fake(Variant::Null(), qvtNullString, nullptr, true),
         Fake(Variant(u"x\t"), qvtNullString, nullptr, true)},
        negated, in);
    // "ab " meets " ab" and " x" meets "x" with its tab once both sides are trimmed. "zz" matches
    // nothing, and the NULL item makes that UNKNOWN instead of FALSE. The last row must still
    // match after the others, so the items must not be used up or changed along the way.
    const std::pair<const char16_t*, TqvSqlTruthValue> rows[] = {
        {u"ab ", qvSqlTrue}, {u" x", qvSqlTrue}, {u"zz", qvSqlUnknown}, {u"ab", qvSqlTrue}};
    for (const auto& [text, expected] : rows) {
      value->Value = Variant(text);
      EXPECT_EQ(TruthOf(*in), negated ? Not(expected) : expected) << negated;
    }
  }
}

TEST_F(BetweenInTest, InKeyConditions)
{
  // The flags start with the opposite of what is expected where it matters: nullMatch is true
  // here, so finding it false later proves that the call set it. For the same reason direct is set
  // again before later calls, so none depends on what an earlier one left behind.
  bool direct = true, sameCase = false, nullMatch = true;
  IqvSqlFieldProxy* field = nullptr;
  TqvSqlRelOp op = 0;
  TqvSqlNode* source = nullptr;
  TqvSqlCPIn* in = nullptr;
  TqvSqlOwned<TqvSqlCondExp> list = InList(Column(u"t", u"a"), {Int(1), Int(2)}, false, in);
  TqvSqlCondFactor* factor = list->GetTerm(0)->GetFactor(0);
  // ASSERT stops the test here, because the checks below read field, op and source, which mean
  // nothing if no key was offered.
  ASSERT_TRUE(factor->GetKeyCondition(&Context, fTable, direct, field, op, source, sameCase, nullMatch));
  EXPECT_EQ(op, qvRelOpIn);
  // For a value list the key's source is the expression list, not the IN node; for a sub-query
  // further down it is the select.
  EXPECT_EQ(source, static_cast<TqvSqlInSimple*>(in->GetList())->GetExpressions());
  EXPECT_EQ(field, fTable->FieldByName(u"a"));
  EXPECT_FALSE(nullMatch);
  EXPECT_TRUE(in->IsIndexable(&Context, fTable));
  EXPECT_TRUE(in->IsRestrictionOnTable(u"t"));

  // NOT IN excludes values and so gives no set of keys to look up. It does not count as a
  // restriction on the table either.
  TqvSqlOwned<TqvSqlCondExp> notIn = InList(Column(u"t", u"a"), {Int(1)}, true, in);
  direct = true;
  EXPECT_FALSE(notIn->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, fTable, direct, field, op, source,
                                                                 sameCase, nullMatch));
  EXPECT_FALSE(in->IsRestrictionOnTable(u"t"));

  // A list item that reads the table itself is no key.
  TqvSqlOwned<TqvSqlCondExp> self = InList(Column(u"t", u"a"), {Column(u"t", u"a")}, false, in);
  direct = true;
  EXPECT_FALSE(self->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, fTable, direct, field, op, source, sameCase,
                                                                nullMatch));

  TqvSqlSELECT* select = nullptr;
  for (bool correlated : {false, true})
    for (bool negated : {false, true}) {
      TqvSqlOwned<TqvSqlCondExp> sub = InSub(Column(u"t", u"a"), {1, 2}, negated, in, select);
      // Changed after the tree is built, so the predicate has to ask the select each time and not
      // remember an answer from its creation.
      select->Correlated = correlated;
      direct = true;
      source = nullptr;
      bool offered = sub->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, fTable, direct, field, op, source,
                                                                     sameCase, nullMatch);
      // Of the four combinations only the plain, uncorrelated one offers a key. The rows of a
      // correlated sub-query depend on the outer record, so they cannot serve as one fixed set of
      // keys.
      EXPECT_EQ(offered, !correlated && !negated);
      if (offered) {
        EXPECT_EQ(op, qvRelOpIn);
        EXPECT_EQ(source, select);
      }
      // Holds in all four combinations, while the two checks after it follow the correlated flag
      // alone.
      EXPECT_TRUE(in->IsRewriteBarrier());
      EXPECT_EQ(in->IsCorrelated(Context), correlated);
      EXPECT_EQ(in->IsSelfContained(), !correlated);
    }
  // The result has no rows, so the error can only come from the number of columns.
  TqvSqlOwned<TqvSqlCondExp> wide = InSub(Column(u"t", u"a"), {}, false, in, select);
  select->Columns = {u"o.b", u"o.c"};
  direct = true;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] {
              wide->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, fTable, direct, field, op, source, sameCase,
                                                               nullMatch);
            }),
            u"Error in IN clause: Single-column query expected");
  // Evaluation makes the same check as the key condition, so the error appears whichever of the
  // two is reached first.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { TruthOf(*in); }),
            u"Error in IN clause: Single-column query expected");
}

TEST_F(BetweenInTest, InTypesTextAndStream)
{
  TqvSqlCPIn* in = nullptr;
  TqvSqlOwned<TqvSqlCondExp> mismatch = InList(Column(u"t", u"a"), {Str(u"x")}, false, in);
  // The message names the item's type first and the type of the tested value second.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { in->Prepare(Context); }),
            u"Type mismatch (qvtNullString <> qvtInt32) when comparing  ");

  // A NULL item is written as the word NULL, and the copy made from the stored form must give the
  // same text.
  TqvSqlOwned<TqvSqlCondExp> list = InList(Column(u"t", u"a"), {Int(1), Null()}, true, in);
  EXPECT_EQ(list->ToString(), u" t.a NOT IN ( 1, NULL)");
  TqvSqlNodePtr copy = RoundTrip(*list, Statement);
  EXPECT_TRUE(copy->IsEqual(*list));
  EXPECT_EQ(copy->ToString(), list->ToString());

  TqvSqlSELECT* select = nullptr;
  TqvSqlOwned<TqvSqlCondExp> sub = InSub(Column(u"t", u"a"), {1}, false, in, select);
  EXPECT_EQ(sub->ToString(), u" t.a IN (SELECT o.b)");
  TqvSqlNodePtr subCopy = RoundTrip(*sub, Statement);
  EXPECT_TRUE(subCopy->IsEqual(*sub));
  // Both conditions test the same column, but one holds a sub-query and the other a negated value
  // list, so they must not be equal.
  EXPECT_FALSE(subCopy->IsEqual(*list));
  // Evaluates the sub-query form, as the last builder call moved the pointer to it: the row's 1 is
  // found in the single result row.
  EXPECT_EQ(TruthOf(*in), qvSqlTrue);
}

}  // namespace
}  // namespace qvsqlCondExpBetweenIn_test
}  // namespace quill::sqltest
