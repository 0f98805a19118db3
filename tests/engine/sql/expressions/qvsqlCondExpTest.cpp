// The search-condition tree: three-valued logic against a reference, early
// stops only where the result is decided, constant caching, forced values,
// row-range levels, the value of a condition, types, text and stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"

namespace quill::sqltest {
namespace qvsqlCondExp_test {
namespace {

using platform::Variant;

constexpr TqvSqlTruthValue U = qvSqlUnknown;
constexpr TqvSqlTruthValue F = qvSqlFalse;
constexpr TqvSqlTruthValue T = qvSqlTrue;

// The reference: false < unknown < true; AND is the minimum, OR the maximum.
int Rank(TqvSqlTruthValue a)
{
  // Ranks by name, so the reference does not lean on the numeric values of the enumerators.
  return a == F ? 0 : a == U ? 1 : 2;
}
TqvSqlTruthValue RefAnd(TqvSqlTruthValue a, TqvSqlTruthValue b)
{
  // The three ranks are distinct, so on a tie both arguments are the same value. For example U AND
  // F compares 1 with 0 and gives F.
  return Rank(a) <= Rank(b) ? a : b;
}
TqvSqlTruthValue RefOr(TqvSqlTruthValue a, TqvSqlTruthValue b)
{
  return Rank(a) >= Rank(b) ? a : b;
}
TqvSqlTruthValue RefNot(TqvSqlTruthValue a)
{
  return a == T ? F : a == F ? T : U;
}
Variant AsValue(TqvSqlTruthValue a)
{
  // Unknown travels as a NULL Variant, true and false as booleans.
  return a == U ? Variant::Null() : Variant(a == T);
}

// Value is what the predicate itself answers and Not is applied by the factor around it, so {F,
// true} makes a factor that is true.
struct TFactorSpec {
  TqvSqlTruthValue Value;
  bool Not = false;
};
using TTermSpec = std::vector<TFactorSpec>;

// A table reference that is only an identity.
struct TDummyRef : IqvSqlTableRef {
  // The level test compares these references by address and never opens them.
  IqvSqlTableProxy* Open(TqvSqlContext&, TqvSqlNode*, bool) override { return nullptr; }
  std::u16string GetTableName() const override { return u"t"; }
  std::u16string GetAlias() const override { return {}; }
  std::u16string GetCorrelationName() const override { return u"t"; }
  bool GetJoinSideMark() const override { return false; }
  void Unbind() override {}
};

// Build turns nested lists into a condition: the outer list is joined by OR, the inner ones by
// AND. The predicates are fakes that share one counter, which lets a test see how far evaluation
// went.
class CondExpTest : public ::testing::Test {
 protected:
  // A condition of the given terms; every predicate counts into Count.
  TqvSqlOwned<TqvSqlCondExp> Build(const std::vector<TTermSpec>& aTerms)
  {
    TqvSqlOwned<TqvSqlCondExp> cond(platform::Create<TqvSqlCondExp>(nullptr));
    int index = 0;
    for (const auto& termSpec : aTerms) {
      TqvSqlCondTerm* term = cond->AddNewTerm();
      // The index runs on across terms, so the predicates are named p0, p1, p2 in reading order.
      // It is added to the character '0', so the names stay digits for up to ten factors.
      for (const auto& spec : termSpec)
        AddPredicate(term, spec, u"p" + std::u16string(1, char16_t(u'0' + index++)));
    }
    return cond;
  }
  TFakePredicate* AddPredicate(TqvSqlCondTerm* aTerm, const TFactorSpec& aSpec, std::u16string aText)
  {
    TqvSqlCondFactor* factor = aTerm->AddNewFactor();
    factor->SetNot(aSpec.Not);
    auto* predicate = platform::Create<TFakePredicate>(factor);
    predicate->Value = AsValue(aSpec.Value);
    // Count belongs to the fixture and adds up over each condition built in a test, so set it to 0
    // just before the evaluation to be measured.
    predicate->Counter = &Count;
    predicate->Text = std::move(aText);
    factor->SetPredicate(predicate);
    return predicate;
  }
  static TFakePredicate* PredicateOf(TqvSqlCondExp& aCond, int aTerm, int aFactor)
  {
    // The cast holds only for predicates made by AddPredicate or derived from the fake.
    return static_cast<TFakePredicate*>(aCond.GetTerm(aTerm)->GetFactor(aFactor)->GetPredicate());
  }

  TFakeExpressionRegistration Registration;
  TqvSqlContext Context{nullptr, 45000.0};
  int32_t Count = 0;
};

std::vector<TqvSqlTruthValue> AllValues()
{
  return {U, F, T};
}

TEST_F(CondExpTest, AndOfTwoAndThreeFactorsFollowsTheStandardInEveryOrder)
{
  for (auto a : AllValues())
    for (auto b : AllValues())
      for (bool notA : {false, true})
        for (bool notB : {false, true}) {
          auto cond = Build({{{a, notA}, {b, notB}}});
          // The expected value applies NOT to each operand before the AND, as the factor does.
          TqvSqlTruthValue va = notA ? RefNot(a) : a;
          TqvSqlTruthValue vb = notB ? RefNot(b) : b;
          EXPECT_EQ(cond->GetTruthValue(Context), RefAnd(va, vb)) << int(a) << notA << " AND " << int(b) << notB;
        }
  for (auto a : AllValues())
    for (auto b : AllValues())
      for (auto c : AllValues()) {
        auto cond = Build({{{a}, {b}, {c}}});
        Count = 0;
        TqvSqlTruthValue expected = RefAnd(RefAnd(a, b), c);
        EXPECT_EQ(cond->GetTruthValue(Context), expected) << int(a) << int(b) << int(c);
        // Evaluation stops exactly after the first false factor.
        int decisive = a == F ? 1 : b == F ? 2 : 3;
        EXPECT_EQ(Count, decisive) << int(a) << int(b) << int(c);
      }
}

TEST_F(CondExpTest, OrOfTwoAndThreeTermsFollowsTheStandardInEveryOrder)
{
  for (auto a : AllValues())
    for (auto b : AllValues())
      for (auto c : AllValues()) {
        auto two = Build({{{a}}, {{b}}});
        EXPECT_EQ(two->GetTruthValue(Context), RefOr(a, b)) << int(a) << int(b);
        auto three = Build({{{a}}, {{b}}, {{c}}});
        Count = 0;
        EXPECT_EQ(three->GetTruthValue(Context), RefOr(RefOr(a, b), c)) << int(a) << int(b) << int(c);
        // The mirror case of AND: only true decides an OR early. U, T, F stops after two, while F,
        // U, T needs all three.
        int decisive = a == T ? 1 : b == T ? 2 : 3;
        EXPECT_EQ(Count, decisive) << int(a) << int(b) << int(c);
      }
  // (a AND b) OR c over all values: terms and factors together.
  for (auto a : AllValues())
    for (auto b : AllValues())
      for (auto c : AllValues()) {
        // A mixed shape: a false first term must still let the second term decide, and an unknown
        // one may be raised to true by it.
        auto cond = Build({{{a}, {b}}, {{c}}});
        EXPECT_EQ(cond->GetTruthValue(Context), RefOr(RefAnd(a, b), c));
      }
}

TEST_F(CondExpTest, EmptyTermIsTrueAndEmptyConditionUnknown)
{
  // With no terms there is nothing to decide and the result is unknown. A term without factors is
  // an AND over nothing, which is true and makes the whole condition true.
  auto empty = Build({});
  EXPECT_EQ(empty->GetTruthValue(Context), U);
  auto emptyTerm = Build({{}});
  EXPECT_EQ(emptyTerm->GetTruthValue(Context), T);
}

TEST_F(CondExpTest, ConditionAsValueGivesNullForUnknownAlsoInParentheses)
{
  struct TCase {
    std::vector<TTermSpec> Terms;
    Variant Expected;
  };
  const std::vector<TCase> cases = {
      {{{{U}}}, Variant::Null()},                 // a single predicate passes its NULL
      {{{{T}}}, Variant(true)},
      {{{{U}, {F}}}, Variant(false)},             // NULL = 1 AND 1 = 2 is false
      {{{{F}, {U}}}, Variant(false)},
      {{{{U}, {T}}}, Variant::Null()},            // several factors, unknown: NULL
      {{{{U}}, {{F}}}, Variant::Null()},          // NULL = 1 OR 1 = 2 is unknown
      {{{{F}}, {{U}}}, Variant::Null()},
      {{{{U}}, {{T}}}, Variant(true)},
      {{{{U, true}}}, Variant::Null()},           // NOT (NULL = 1) stays NULL
      {{{{U, true}, {F, true}}}, Variant::Null()},// NOT NULL AND NOT FALSE
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto cond = Build(cases[i].Terms);
    Variant value;
    cond->GetValue(Context, value);
    // Comparing the types first separates NULL from false. The check below then reads booleans
    // only when neither side is NULL.
    EXPECT_EQ(value.Type(), cases[i].Expected.Type()) << "case " << i;
    if (!value.IsNull() && !cases[i].Expected.IsNull())
      EXPECT_EQ(value.AsBoolean(), cases[i].Expected.AsBoolean()) << "case " << i;
  }
}

TEST_F(CondExpTest, ConstantConditionIsEvaluatedOnceAndErrorsLeaveItNonConstant)
{
  // U AND T is unknown, so the second term is needed too, and U OR F stays unknown. No early stop
  // applies, which is why one full evaluation counts exactly 3.
  auto cond = Build({{{U}, {T}}, {{F}}});
  for (int t = 0; t < 2; ++t)
    for (int f = 0; f < cond->GetTerm(t)->GetFactorCount(); ++f)
      PredicateOf(*cond, t, f)->Constant = true;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(cond->GetTruthValue(Context), U);
  EXPECT_TRUE(cond->IsConstant(Context));
  EXPECT_EQ(Count, 3);
  Variant value;
  // GetValue shares the cached result with GetTruthValue: the count stays at 3 and the cached
  // unknown comes out as NULL.
  cond->GetValue(Context, value);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(Count, 3);

  // A failing constant predicate: the error passes, the node stays
  // non-constant and its test is not repeated.
  auto failing = Build({{{T}}});
  PredicateOf(*failing, 0, 0)->Constant = true;
  PredicateOf(*failing, 0, 0)->ThrowText = u"boom";
  EXPECT_THROW(failing->GetTruthValue(Context), EqvInternalSQLException);
  EXPECT_FALSE(failing->IsConstant(Context));
  // With the error gone the predicate would succeed, yet the condition keeps its non-constant
  // state from the failed attempt, so the two calls below evaluate twice.
  PredicateOf(*failing, 0, 0)->ThrowText.reset();
  Count = 0;
  EXPECT_EQ(failing->GetTruthValue(Context), T);
  EXPECT_EQ(failing->GetTruthValue(Context), T);
  EXPECT_EQ(Count, 2);  // evaluated each time, not cached
}

TEST_F(CondExpTest, ForcedValuesWinAndTermFollowsAgreeingFactors)
{
  auto cond = Build({{{F}, {U}}});
  TqvSqlCondTerm* term = cond->GetTerm(0);
  TqvSqlCondFactor* first = term->GetFactor(0);
  TqvSqlCondFactor* second = term->GetFactor(1);

  first->ForceTrue();
  // One forced factor out of two does not force the term.
  EXPECT_EQ(term->GetForcedValue(), qvForcedNone);
  Count = 0;
  EXPECT_EQ(cond->GetTruthValue(Context), U);  // forced true AND unknown
  // The forced factor is not evaluated, so the single count is the second predicate's.
  EXPECT_EQ(Count, 1);

  second->ForceTrue();
  // Both factors now agree, the term counts as forced, and no predicate is evaluated at all.
  EXPECT_EQ(term->GetForcedValue(), qvForcedTrue);
  Count = 0;
  EXPECT_EQ(cond->GetTruthValue(Context), T);
  EXPECT_EQ(Count, 0);

  second->ForceFalse();
  // Forced true beside forced false leaves the term without a forced value. It still comes out
  // false, because the AND uses the factors' forced values.
  EXPECT_EQ(term->GetForcedValue(), qvForcedNone);
  EXPECT_EQ(cond->GetTruthValue(Context), F);
  first->ForceFalse();
  EXPECT_EQ(term->GetForcedValue(), qvForcedFalse);

  first->ClearForcedValue();
  second->ClearForcedValue();
  EXPECT_EQ(term->GetForcedValue(), qvForcedNone);
  // With nothing forced any more the predicates' own values count again: F AND U is false.
  EXPECT_EQ(cond->GetTruthValue(Context), F);
  EXPECT_EQ(term->GetTruthValueUnforced(Context), F);

  // A constant term answers from its cache, which holds the factors' own
  // values: a factor forced while the cache is filled does not leak in.
  auto constant = Build({{{T}, {T}}});
  PredicateOf(*constant, 0, 0)->Constant = true;
  PredicateOf(*constant, 0, 1)->Constant = true;
  // Both predicates are true, so the cached result is T although this factor is forced false when
  // the cache is filled. Forcing a factor of a constant term thus does not change the term's
  // answer.
  constant->GetTerm(0)->GetFactor(1)->ForceFalse();
  EXPECT_EQ(constant->GetTruthValue(Context), T);
  constant->GetTerm(0)->GetFactor(1)->ClearForcedValue();
  EXPECT_EQ(constant->GetTruthValue(Context), T);
}

TEST_F(CondExpTest, RowRangeLevelsRestrictEvaluationToFactorsAtOrAboveTheLevel)
{
  TDummyRef r0, r1, r2;
  const TqvSqlRowRangeTables ranges = {&r0, &r1, &r2};
  auto cond = Build({{{T}, {F}, {U}, {T}}});
  // A factor's level is the lowest index among the ranges it reads: reading r0 and r2 gives 0, not
  // 2. A factor that reads none of them gets the number of ranges, 3, and so takes part at each
  // level tested below.
  PredicateOf(*cond, 0, 0)->Reads = {&r2};
  PredicateOf(*cond, 0, 1)->Reads = {&r0, &r2};
  PredicateOf(*cond, 0, 2)->Reads = {&r1};
  cond->AssignRowRangeLevels(&Context, ranges);
  TqvSqlCondTerm* term = cond->GetTerm(0);
  EXPECT_EQ(term->GetFactor(0)->GetLevel(), 2);
  EXPECT_EQ(term->GetFactor(1)->GetLevel(), 0);
  EXPECT_EQ(term->GetFactor(2)->GetLevel(), 1);
  EXPECT_EQ(term->GetFactor(3)->GetLevel(), 3);  // reads no range's table

  struct TCase {
    int32_t Level;
    TqvSqlTruthValue Expected;
    int32_t Evaluated;
  };
  // The factors T, F, U, T have levels 2, 0, 1, 3. Level 3 evaluates only the last one. Level 2
  // adds the first, still true. Level 1 adds U and gives unknown after three. Level 0 takes T,
  // then F, and stops there after two.
  for (const TCase& c : {TCase{3, T, 1}, TCase{2, T, 2}, TCase{1, U, 3}, TCase{0, F, 2}}) {
    Count = 0;
    EXPECT_EQ(cond->GetTruthValueFromLevel(c.Level, Context), c.Expected) << c.Level;
    EXPECT_EQ(Count, c.Evaluated) << c.Level;
  }
}

TEST_F(CondExpTest, TypesSizesNamesAndAssignmentChecks)
{
  auto single = Build({{{T}}});
  std::u16string name;
  // A condition of one plain predicate passes on that predicate's name; with several terms the
  // name is the fixed text COND.
  single->GetName(&Context, name);
  EXPECT_EQ(name, u"p0");
  EXPECT_EQ(single->GetDataType(&Context), qvtBoolean);
  EXPECT_THROW(single->CheckAssignment(&Context, qvtInt32), EqvInternalSQLException);
  EXPECT_NO_THROW(single->CheckAssignment(&Context, qvtBoolean));

  auto several = Build({{{T}}, {{F}}});
  several->GetName(&Context, name);
  EXPECT_EQ(name, u"COND");
  EXPECT_EQ(several->GetSize(&Context), 1);
  EXPECT_EQ(several->GetDecimals(&Context), 0);
  EXPECT_EQ(several->GetDataType(&Context), qvtBoolean);
  std::u16string message;
  // The exception is caught by hand because the message is checked as well as the throw.
  try {
    several->CheckAssignment(&Context, qvtInt32);
  } catch (const EqvInternalSQLException& e) {
    message = e.Message();
  }
  EXPECT_EQ(message, u"Error in statement: Type mismatch");

  auto negated = Build({{{T, true}}});
  EXPECT_EQ(negated->GetSize(&Context), 1);
  EXPECT_THROW(negated->CheckAssignment(&Context, qvtDouble), EqvInternalSQLException);
  EXPECT_FALSE(negated->IsAggregate(true));

  TqvSqlCondTerm* term = single->GetTerm(0);
  // The factor has the term as its parent but was never added to it, so RemoveFactor must not find
  // it. As the term does not hold it, strayOwner has to free it.
  auto* stray = platform::Create<TqvSqlCondFactor>(term);
  TqvSqlOwned<TqvSqlCondFactor> strayOwner(stray);
  // The inner catch checks the message and throws again, so that the outer macro still sees the
  // exception.
  EXPECT_THROW(
      {
        try {
          term->RemoveFactor(stray);
        } catch (const EqvInternalSQLException& e) {
          EXPECT_EQ(e.Message(), u"Factor not found");
          throw;
        }
      },
      EqvInternalSQLException);
  TqvSqlCondFactor* kept = term->GetFactor(0);
  // Removing a factor takes it out of the term without destroying it. Ownership passes to the
  // caller, here to keptOwner.
  term->RemoveFactor(kept);
  TqvSqlOwned<TqvSqlCondFactor> keptOwner(kept);
  EXPECT_EQ(term->GetFactorCount(), 0);
}

TEST_F(CondExpTest, KeyConditionNegatesUnderNotAndRefusesValuesReadingTheTable)
{
  struct TCase {
    TqvSqlRelOp Op;
    bool Not;
    TqvSqlRelOp Expected;
  };
  // NOT swaps the operators in pairs: 1 with 6, 2 with 4, 3 with 5, 7 with 8, and 9 with 10.
  // Without NOT the operator passes unchanged, as in the first case.
  for (const TCase& c : {TCase{1, false, 1}, TCase{1, true, 6}, TCase{2, true, 4}, TCase{3, true, 5},
                         TCase{7, true, 8}, TCase{9, true, 10}, TCase{10, true, 9}}) {
    auto cond = Build({{{T, c.Not}}});
    TFakePredicate* predicate = PredicateOf(*cond, 0, 0);
    predicate->OfferKey = true;
    predicate->Op = c.Op;
    predicate->KeyNull = true;
    TFakeFactor* value = nullptr;
    predicate->MakeOperand(predicate->Right, value);
    bool direct = true;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* expression = nullptr;
    // sameCase and nullMatch start as the opposite of what is expected below, so a call that
    // leaves them untouched would fail the test.
    bool sameCase = true;
    bool nullMatch = false;
    TqvSqlCondFactor* factor = cond->GetTerm(0)->GetFactor(0);
    // Asserted rather than expected, because the output arguments are checked only for a key
    // condition that was found.
    ASSERT_TRUE(factor->GetKeyCondition(&Context, nullptr, direct, field, op, expression, sameCase, nullMatch));
    EXPECT_EQ(op, c.Expected) << int(c.Op) << c.Not;
    // The value side is handed out as the predicate's own node, not as a copy, so it lives no
    // longer than the condition.
    EXPECT_EQ(expression, predicate->Right.get());
    EXPECT_TRUE(nullMatch);
    EXPECT_FALSE(sameCase);
  }
  // A value side that reads the table itself is no key condition on it.
  TFakeDatabase database;
  TFakeTable table;
  table.Name = u"orders";
  TFakeTableProxy proxy(database, table, u"o", false);
  // The table is named orders and is opened under the name o. A value that reads either name is
  // refused, and only items, another table, leaves a usable key condition.
  for (const std::u16string& reads : {std::u16string(u"orders"), std::u16string(u"o"), std::u16string(u"items")}) {
    auto cond = Build({{{T}}});
    TFakePredicate* predicate = PredicateOf(*cond, 0, 0);
    predicate->OfferKey = true;
    predicate->KeyTable = &proxy;
    predicate->Op = qvRelOpEqual;
    TFakeFactor* value = nullptr;
    predicate->MakeOperand(predicate->Right, value);
    value->TableName = reads;
    bool direct = false;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* expression = nullptr;
    bool sameCase = false;
    bool nullMatch = false;
    EXPECT_EQ(cond->GetTerm(0)->GetFactor(0)->GetKeyCondition(&Context, &proxy, direct, field, op, expression,
                                                              sameCase, nullMatch),
              reads == u"items")
        << std::string(reads.begin(), reads.end());
  }
  // Negating twice must give back the operator, for example 2 to 4 to 2, and this includes 0.
  for (int op = 0; op <= 10; ++op)
    EXPECT_EQ(SqlNegateRelOp(SqlNegateRelOp(TqvSqlRelOp(op))), op);
  // Mirroring is a different mapping from negation: 2 becomes 5 here but 4 under NOT, and 7 has a
  // negation, 8, but mirrors to 0.
  EXPECT_EQ(SqlMirrorRelOp(2), 5);
  EXPECT_EQ(SqlMirrorRelOp(7), 0);
  EXPECT_EQ(SqlRelOpText(10), u"NOTIN");
}

TEST_F(CondExpTest, EqualityTextAndStreamRoundTrip)
{
  auto cond = Build({{{T}, {F, true}}, {{U}}});
  EXPECT_EQ(cond->ToString(), u" p0 AND NOT p1 OR p2");

  auto same = Build({{{T}, {F, true}}, {{U}}});
  // Each variant differs from cond in one respect: a NOT flag, the number of terms, or the order
  // of the terms.
  auto otherNot = Build({{{T}, {F, false}}, {{U}}});
  auto otherCount = Build({{{T}, {F, true}}});
  auto otherOrder = Build({{{U}}, {{T}, {F, true}}});
  EXPECT_TRUE(cond->IsEqual(*same));
  EXPECT_FALSE(cond->IsEqual(*otherNot));
  EXPECT_FALSE(cond->IsEqual(*otherCount));
  EXPECT_FALSE(cond->IsEqual(*otherOrder));  // texts p0/p1/p2 land on other places

  TqvSqlNodePtr clone = cond->Clone(nullptr);
  EXPECT_TRUE(clone->IsEqual(*cond));

  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(*cond);
  // Writing leaves the position behind the data, so it has to go back to the start before the
  // reader begins.
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  auto read = reader.ReadNodeAs<TqvSqlCondExp>(nullptr);
  EXPECT_TRUE(read->IsEqual(*cond));
  EXPECT_EQ(read->ToString(), cond->ToString());
  // The second factor is F under NOT and counts as T, so the first term is true and the OR with U
  // is true.
  EXPECT_EQ(read->GetTruthValue(Context), RefOr(RefAnd(T, T), U));
}

TEST_F(CondExpTest, StreamReadsNotOnlyFromOne)
{
  // A factor stored with NOT 2 reads back without NOT.
  auto cond = Build({{{T, true}}});
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  writer.WriteNode(*cond->GetTerm(0)->GetFactor(0));
  // The factor's data starts after its envelope: marker, version, name.
  const int64_t notOffset = 1 + 4 + 1 + int64_t(std::string("TqvSqlCondFactor").size());
  stream.SetPosition(notOffset);
  int32_t two = 2;
  // Overwrites the four bytes of the stored NOT in place; the rest of the stream stays as the
  // writer left it.
  stream.WriteBuffer(&two, 4);
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  auto factor = reader.ReadNodeAs<TqvSqlCondFactor>(nullptr);
  EXPECT_FALSE(factor->GetNot());

  // A negative child count is refused as an incompatible stream.
  platform::TMemoryStream bad;
  TqvSqlPSMWriter badWriter(bad);
  badWriter.WriteNode(*cond);
  // The shorter class name puts the data at 1 + 4 + 1 + 13 = 19, and the first value there is the
  // child count.
  bad.SetPosition(1 + 4 + 1 + int64_t(std::string("TqvSqlCondExp").size()));
  int32_t negative = -1;
  bad.WriteBuffer(&negative, 4);
  bad.SetPosition(0);
  TqvSqlPSMReader badReader(bad);
  // An unusable stream is reported with the stream's own exception class, not with the SQL error
  // used for bad expressions.
  EXPECT_THROW(badReader.ReadNode(nullptr), EqvSqlPSMException);
}

}  // namespace
}  // namespace qvsqlCondExp_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlCondExp_test {
namespace {

// Stands in for the CONTAINS predicate: only its answer to
// IsContainsPredicate matters here.
class TqvSqlCPContains : public TFakePredicate {
  QV_SQL_NODE(TqvSqlCPContains)

 public:
  explicit TqvSqlCPContains(TqvSqlNode* aParent) : TFakePredicate(aParent) {}
  // The inherited fake behaviour stays; this override is what the condition's search for a
  // CONTAINS goes by.
  bool IsContainsPredicate() const override { return true; }
};
QV_IMPLEMENT_SQL_NODE(TqvSqlCPContains, TFakePredicate)

TEST_F(CondExpTest, ContainsPredicateOnlyAlone)
{
  // Builds an ordinary condition and then replaces the predicate at the given term and factor, so
  // the rest of the tree stays as Build made it.
  auto withContains = [&](std::vector<TTermSpec> aTerms, int aTerm, int aFactor) {
    auto cond = Build(aTerms);
    TqvSqlCondFactor* factor = cond->GetTerm(aTerm)->GetFactor(aFactor);
    auto* contains = platform::Create<TqvSqlCPContains>(factor);
    factor->SetPredicate(contains);
    return cond;
  };
  auto single = withContains({{{T}}}, 0, 0);
  EXPECT_EQ(single->GetContainsPredicate(), single->GetTerm(0)->GetFactor(0)->GetPredicate());
  // Without a CONTAINS the result is a null pointer and no error, even with several terms.
  EXPECT_EQ(Build({{{T}, {F}}, {{U}}})->GetContainsPredicate(), nullptr);
  std::vector<TqvSqlOwned<TqvSqlCondExp>> several;
  several.push_back(withContains({{{T}}, {{F}}}, 1, 0));
  // Here the CONTAINS shares its term with another factor, joined by AND. That is refused too,
  // with the same message as the OR case above.
  several.push_back(withContains({{{T}, {F}}}, 0, 1));
  for (auto& cond : several) {
    try {
      cond->GetContainsPredicate();
      // Reached only when the call returned normally; without this line a missing error would let
      // the test pass.
      ADD_FAILURE() << "no error";
    } catch (const EqvInternalSQLException& e) {
      EXPECT_EQ(e.Message(), u"Combining separate CONTAINS phrases with OR in a single table expression is not "
                             u"currently supported");
    }
  }
}

}  // namespace
}  // namespace qvsqlCondExp_test
}  // namespace quill::sqltest
