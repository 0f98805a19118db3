// EXISTS, UNIQUE and MATCH over fake results (never NULL, also under NOT),
// MATCH's single-column check, and CONTAINS: its text, stored form through
// the node registry, the refusal to evaluate and the OR of two CONTAINS.
#include <gtest/gtest.h>

#include <optional>

#include "engine/sql/expressions/qvsqlCondExpContains.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpSubQuery_test {
namespace {

using platform::Variant;
using TMaybe = std::optional<int>;

// Wraps one predicate in the smallest possible condition, one term with one factor, so that its
// truth and its negation are evaluated through the real condition tree.
class SubQueryTest : public SqlTreeTest {
 protected:
  // T is deduced from the caller's pointer, so Condition(exists) creates the matching predicate
  // and hands it back through the argument. The caller gets no ownership of it: use the pointer
  // only while the returned condition lives.
  template <class T>
  TqvSqlOwned<TqvSqlCondExp> Condition(T*& aPredicate)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    aPredicate = platform::Create<T>(factor);
    factor->SetPredicate(aPredicate);
    return condition;
  }
  static TqvSqlSELECT* Select(TqvSqlNode* aParent, const std::vector<TMaybe>& aRows)
  {
    auto* select = platform::Create<TqvSqlSELECT>(aParent);
    // One column by default, as MATCH needs; the test of that check sets two.
    select->Columns = {u"o.k"};
    for (TMaybe row : aRows)
      select->Rows.push_back({row ? Variant(*row) : Variant::Null()});
    return select;
  }
  // The truth of the condition, and of it under a NOT factor.
  std::pair<TqvSqlTruthValue, TqvSqlTruthValue> Truths(TqvSqlCondExp& aCondition)
  {
    TqvSqlTruthValue plain = aCondition.GetTruthValue(Context);
    // Negation tells false from unknown: a NULL predicate would stay unknown under NOT, whereas
    // false must turn into true. NOT is cleared again afterwards, so the condition leaves as it
    // came.
    aCondition.GetTerm(0)->GetFactor(0)->SetNot(true);
    TqvSqlTruthValue negated = aCondition.GetTruthValue(Context);
    aCondition.GetTerm(0)->GetFactor(0)->SetNot(false);
    return {plain, negated};
  }
  // CONTAINS(ix, 'a' AND 'b' OR NOT 'c') under aFactor.
  static TqvSqlCPContains* MakeContains(TqvSqlCondFactor* aFactor, std::u16string aIndex)
  {
    auto* contains = platform::Create<TqvSqlCPContains>(aFactor);
    aFactor->SetPredicate(contains);
    contains->SetTargetName(aIndex);
    // The outer list holds the terms joined by OR, each inner list the words joined by AND, and
    // the bool marks a word under NOT.
    std::vector<std::vector<std::pair<const char16_t*, bool>>> terms = {{{u"a", false}, {u"b", false}},
                                                                        {{u"c", true}}};
    for (const auto& words : terms) {
      auto* term = platform::Create<TqvSqlFullTextSearchTerm>(contains);
      contains->AddTerm(term);
      for (auto [word, negated] : words) {
        auto* factor = platform::Create<TqvSqlFullTextSearchFactor>(term);
        factor->SetExpression(Expr(factor, Str(word)));
        factor->SetNot(negated);
        term->AddFactor(factor);
      }
    }
    return contains;
  }
};

TEST_F(SubQueryTest, ExistsAndUniqueAreNeverNull)
{
  // No row, one row holding NULL, and two rows. The NULL row still counts as a row, so EXISTS is
  // true for it.
  for (const auto& rows : std::vector<std::vector<TMaybe>>{{}, {std::nullopt}, {1, 2}}) {
    TqvSqlCPExists* exists = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(exists);
    exists->SetSubQuery(Select(exists, rows));
    auto [plain, negated] = Truths(*condition);
    EXPECT_EQ(plain, qvSqlTruth(!rows.empty()));
    EXPECT_EQ(negated, qvSqlTruth(rows.empty()));
  }
  struct TCase {
    std::vector<TMaybe> Rows;
    bool Unique;
  } cases[] = {{{}, true}, {{1, 2}, true}, {{1, 1}, false}, {{std::nullopt, 1}, true}};
  // Only the pair of equal values, {1, 1}, breaks uniqueness; a NULL beside a 1 is no duplicate.
  for (const TCase& c : cases) {
    TqvSqlCPUnique* unique = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(unique);
    // UNIQUE gets its rows from a fake VALUES node here, not from the fake SELECT.
    auto* values = platform::Create<TFakeValues>(unique);
    for (TMaybe row : c.Rows)
      values->AddRow({row ? Variant(*row) : Variant::Null()});
    unique->SetSubQuery(values);
    auto [plain, negated] = Truths(*condition);
    EXPECT_EQ(plain, qvSqlTruth(c.Unique)) << c.Rows.size();
    EXPECT_EQ(negated, qvSqlTruth(!c.Unique));
  }
}

TEST_F(SubQueryTest, MatchFindsTheValue)
{
  // A NULL value matches even an empty result, with or without UNIQUE. For the value 1, rows {1,
  // 1} match without UNIQUE but fail with it, as exactly one row must then be equal. The value 3
  // against {1, NULL} is plainly false, where an ordinary comparison with NULL would be unknown.
  struct TCase {
    TMaybe Value;
    std::vector<TMaybe> Rows;
    bool Unique;
    bool Expected;
  } cases[] = {
      {std::nullopt, {}, false, true},      {std::nullopt, {1, 1}, true, true}, {1, {}, false, false},
      {1, {1, 2}, false, true},             {1, {1, 2}, true, true},           {1, {1, 1}, false, true},
      {1, {1, 1}, true, false},             {3, {1, std::nullopt}, false, false},
  };
  for (const TCase& c : cases) {
    TqvSqlCPMatch* match = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(match);
    match->SetValue(Expr(match, Fake(c.Value ? Variant(*c.Value) : Variant::Null(), qvtInt32)));
    match->SetSubQuery(Select(match, c.Rows));
    match->SetUnique(c.Unique);
    match->SetKind(qvMatchFull);
    auto [plain, negated] = Truths(*condition);
    EXPECT_EQ(plain, qvSqlTruth(c.Expected)) << c.Rows.size() << c.Unique;
    EXPECT_EQ(negated, qvSqlTruth(!c.Expected));
  }
}

TEST_F(SubQueryTest, MatchNeedsASingleColumnAtPrepare)
{
  TqvSqlCPMatch* match = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(match);
  match->SetValue(Expr(match, Int(1)));
  TqvSqlSELECT* select = Select(match, {1});
  // Two columns are accepted while the tree is being built; the error comes only at Prepare.
  select->Columns = {u"o.k", u"o.l"};
  match->SetSubQuery(select);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { match->Prepare(Context); }),
            u"Error in statement: Single-column sub-query expected");
}

TEST_F(SubQueryTest, TextsAndStoredForms)
{
  TqvSqlCPExists* exists = nullptr;
  TqvSqlOwned<TqvSqlCondExp> e = Condition(exists);
  exists->SetSubQuery(Select(exists, {1}));
  TqvSqlCPUnique* unique = nullptr;
  TqvSqlOwned<TqvSqlCondExp> u = Condition(unique);
  auto* values = platform::Create<TFakeValues>(unique);
  values->AddRow({Variant(1)});
  unique->SetSubQuery(values);
  TqvSqlCPMatch* match = nullptr;
  TqvSqlOwned<TqvSqlCondExp> m = Condition(match);
  match->SetValue(Expr(match, Int(1)));
  match->SetSubQuery(Select(match, {1, 2}));
  match->SetUnique(true);
  match->SetKind(qvMatchPartial);
  EXPECT_EQ(e->ToString(), u" EXISTS (SELECT o.k)");
  EXPECT_EQ(m->ToString(), u" 1 MATCH UNIQUE PARTIAL(SELECT o.k)");
  // Each stored copy has to agree in structure, in text and in truth value, so the rows of the
  // fake sub-queries must survive the stream as well.
  for (TqvSqlCondExp* condition : {e.get(), u.get(), m.get()}) {
    TqvSqlNodePtr copy = RoundTrip(*condition, Statement);
    EXPECT_TRUE(copy->IsEqual(*condition)) << platform::Utf16ToUtf8(condition->ToString());
    EXPECT_EQ(copy->ToString(), condition->ToString());
    EXPECT_EQ(static_cast<TqvSqlCondExp&>(*copy).GetTruthValue(Context), condition->GetTruthValue(Context));
  }
  EXPECT_FALSE(e->IsEqual(*m));
  match->SetKind(qvMatchFull);
  // Condition(match) points match at a new, empty MATCH inside a temporary condition. The stored
  // copy of m, which has a value and a sub-query, must differ from it. After this statement the
  // temporary is gone, so match must not be used again.
  EXPECT_FALSE(RoundTrip(*m, Statement)->IsEqual(*Condition(match)));
}

TEST_F(SubQueryTest, CorrelatedExistsIsARewriteBarrier)
{
  TqvSqlCPExists* exists = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(exists);
  TqvSqlSELECT* select = Select(exists, {1});
  exists->SetSubQuery(select);
  EXPECT_FALSE(exists->IsRewriteBarrier());
  EXPECT_TRUE(exists->IsSelfContained());
  // The flag changes on a sub-query that is already attached, and the answers follow at once, so
  // they may not be cached. A barrier also has to show at the enclosing condition.
  select->Correlated = true;
  EXPECT_TRUE(exists->IsRewriteBarrier());
  EXPECT_TRUE(condition->HasRewriteBarrier());
  EXPECT_FALSE(exists->IsSelfContained());
}

TEST_F(SubQueryTest, ContainsRoundTripsAndRefusesRowValues)
{
  TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
  TqvSqlCPContains* contains = MakeContains(condition->AddNewTerm()->AddNewFactor(), u"words");
  // The spacing is exact: AND and OR follow the literal directly, and two spaces come after them.
  EXPECT_EQ(contains->ToString(), u"CONTAINS(words, 'a'AND  'b'OR  NOT 'c')");
  TqvSqlNodePtr copy = RoundTrip(*condition, Statement);
  EXPECT_TRUE(copy->IsEqual(*condition));
  EXPECT_EQ(copy->ToString(), condition->ToString());
  // Index names compare without regard to case; words and NOT do count.
  TqvSqlOwned<TqvSqlCondExp> other(platform::Create<TqvSqlCondExp>(Statement));
  TqvSqlCPContains* upper = MakeContains(other->AddNewTerm()->AddNewFactor(), u"WORDS");
  EXPECT_TRUE(other->IsEqual(*condition));
  // Term 1, factor 0 is NOT 'c'. Clearing this one flag is the sole change, so the inequality
  // below comes from NOT alone.
  upper->GetTerm(1)->GetFactor(0)->SetNot(false);
  EXPECT_FALSE(other->IsEqual(*condition));
  TqvSqlNodePtr clone = contains->Clone(Statement);
  EXPECT_TRUE(clone->IsEqual(*contains));

  // The condition can hand out its lone CONTAINS, but asking for its truth value throws.
  EXPECT_EQ(condition->GetContainsPredicate(), contains);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { condition->GetTruthValue(Context); }),
            u"CONTAINS cannot be called in this context");
  // A second CONTAINS joined by OR.
  MakeContains(condition->AddNewTerm()->AddNewFactor(), u"other");
  // The call that returned the predicate above now throws, because the new term makes this an OR
  // of two.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { condition->GetContainsPredicate(); }),
            u"Combining separate CONTAINS phrases with OR in a single table expression is not currently supported");
}

}  // namespace
}  // namespace qvsqlCondExpSubQuery_test
}  // namespace quill::sqltest
