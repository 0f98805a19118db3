// The comparison predicate: the three-valued table of the six operators,
// constant comparisons, native comparers against the generic comparison,
// key conditions, ALL/ANY against a reference of the standard, rewriting a
// negated bare Boolean, join questions, texts and stored forms, messages.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpSimple_test {
namespace {

using platform::Variant;
using TTruth = std::optional<bool>;  // nullopt: NULL

// Reference result for two known integers, worked out with plain C++ operators so that the
// expectation does not come from the engine. NULL operands must be filtered out by the caller, and
// the second parameter is ignored. An operator without a case of its own falls to the default and
// counts as not equal, so only the six comparison operators may be passed.
TTruth Compare(TqvSqlRelOp aOp, TTruth aUnused, int aLeft, int aRight)
{
  switch (aOp) {
    case qvRelOpEqual:
      return aLeft == aRight;
    case qvRelOpLessEqual:
      return aLeft <= aRight;
    case qvRelOpLess:
      return aLeft < aRight;
    case qvRelOpGreater:
      return aLeft > aRight;
    case qvRelOpGreaterEqual:
      return aLeft >= aRight;
    default:
      return aLeft != aRight;
  }
}

// NULL is tested before the Boolean is read, so an unknown result stays distinct from false when
// two truths are compared.
TTruth AsTruth(const Variant& aValue)
{
  return aValue.IsNull() ? TTruth() : TTruth(aValue.AsBoolean());
}

// Fixture with a table t of one row (a = 1, b = 2, flag = true, s = "x", w = 1) and helpers that
// build a predicate inside a complete condition tree, so a test can ask the predicate, its factor
// or the whole condition.
class ComparisonTest : public SqlTreeTest {
 protected:
  ComparisonTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"a", qvtInt32).Column(u"b", qvtInt32).Column(u"flag", qvtBoolean).Column(u"s", qvtWideString);
    t.Column(u"w", qvtInt16);
    t.Row({Variant(1), Variant(2), Variant(true), Variant(u"x"), Variant(1)});
    fTable = &Open(u"t");
    // Puts the cursor on the single row, so column operands on t have a value without each test
    // moving it.
    fTable->First();
  }

  // A condition of one factor holding left op right (right optional),
  // under the statement; the predicate is returned through aPredicate.
  TqvSqlOwned<TqvSqlCondExp> Condition(const TFactorMaker& aLeft, TqvSqlRelOp aOp, const TFactorMaker& aRight,
                                       TqvSqlCPSimple*& aPredicate, bool aNot = false)
  {
    // The returned condition owns the tree and aPredicate points into it, so a caller keeps the
    // condition in a variable for as long as it uses the predicate, even if it never asks the
    // condition itself.
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    factor->SetNot(aNot);
    aPredicate = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(aPredicate);
    aPredicate->SetLeft(Expr(aPredicate, aLeft));
    aPredicate->SetOperator(aOp);
    // An empty maker leaves the right side unset. Bare Booleans need this, and so do the ALL/ANY
    // tests, which attach a clause afterwards.
    if (aRight)
      aPredicate->SetRight(Expr(aPredicate, aRight));
    return condition;
  }
  // Operand of type qvtInt32 even when its value is NULL. The counter, if given, lets a test see
  // how often the operand was evaluated. This name hides SqlTreeTest::Value, which therefore has
  // to be called with its class name inside these tests.
  static TFactorMaker Value(std::optional<int> aValue, int32_t* aCounter = nullptr, bool aConstant = false)
  {
    return Fake(aValue ? Variant(*aValue) : Variant::Null(), qvtInt32, aCounter, aConstant);
  }
  // Asks the predicate directly, below the factor, so a NOT on the factor has no influence on the
  // result.
  Variant Evaluate(TqvSqlCP& aPredicate)
  {
    Variant value;
    aPredicate.GetValue(Context, value);
    return value;
  }

  TFakeTableProxy* fTable = nullptr;
};

// Runs 3 x 3 operand pairs through six operators, each with and without NOT. The loop over op
// relies on the operator constants being consecutive from qvRelOpEqual to qvRelOpNotEqual.
TEST_F(ComparisonTest, ThreeValuedTableOfTheSixOperators)
{
  std::optional<int> values[] = {std::nullopt, 1, 2};
  for (TqvSqlRelOp op = qvRelOpEqual; op <= qvRelOpNotEqual; ++op)
    for (auto left : values)
      for (auto right : values)
        for (bool negated : {false, true}) {
          TqvSqlCPSimple* predicate = nullptr;
          TqvSqlOwned<TqvSqlCondExp> condition = Condition(Value(left), op, Value(right), predicate, negated);
          // One NULL operand is enough to make the result NULL, so NULL = NULL is expected to be
          // NULL and not true.
          TTruth expected = left && right ? Compare(op, {}, *left, *right) : TTruth();
          EXPECT_EQ(AsTruth(Evaluate(*predicate)), expected) << int(op);
          TqvSqlTruthValue truth = condition->GetTruthValue(Context);
          // The inequality flips the result only under NOT: 1 < 2 is true, and with negated set
          // true != true gives false. NULL is handled first because NOT leaves unknown as unknown.
          TqvSqlTruthValue reference = !expected ? qvSqlUnknown : qvSqlTruth(*expected != negated);
          EXPECT_EQ(truth, reference) << int(op) << " " << negated;
        }
  // A bare Boolean is its own value, NULL included.
  for (Variant v : {Variant(true), Variant(false), Variant::Null()}) {
    TqvSqlCPSimple* predicate = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition = Condition(Fake(v, qvtBoolean), qvRelOpNone, {}, predicate);
    EXPECT_EQ(AsTruth(Evaluate(*predicate)), AsTruth(v));
  }
}

TEST_F(ComparisonTest, ConstantComparisonIsEvaluatedOnce)
{
  // Each operand gets its own counter, so a repeated evaluation of just one side would show up.
  int32_t left = 0, right = 0;
  TqvSqlCPSimple* predicate = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition =
      Condition(Value(1, &left, true), qvRelOpEqual, Value(1, &right, true), predicate);
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(condition->GetTruthValue(Context), qvSqlTrue);
  EXPECT_TRUE(predicate->IsConstant(Context));
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
  // A copy is neither prepared nor holds the constant value: it evaluates
  // both sides once of its own.
  TqvSqlNodePtr copy = predicate->Clone(predicate->GetParent());
  auto& copied = static_cast<TqvSqlCPSimple&>(*copy);
  EXPECT_EQ(copied.GetParent(), predicate->GetParent());
  EXPECT_TRUE(copied.IsEqual(*predicate));
  EXPECT_FALSE(copied.IsPrepared());
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(AsTruth(Evaluate(copied)), TTruth(true));
  // One evaluation from the original plus one from the copy, although the copy was asked three
  // times.
  EXPECT_EQ(left, 2);
  EXPECT_EQ(right, 2);
  // A column makes it variable: every row evaluates.
  int32_t counted = 0;
  // The cursor stays on the same row where a is 1, so the result is true each time. The count of
  // five shows that the right side is evaluated again per call even though its value does not
  // change.
  TqvSqlOwned<TqvSqlCondExp> variable = Condition(Column(u"t", u"a"), qvRelOpEqual, Value(1, &counted), predicate);
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(variable->GetTruthValue(Context), qvSqlTrue);
  EXPECT_EQ(counted, 5);
}

TEST_F(ComparisonTest, NativeComparersAgreeWithTheGenericComparison)
{
  TFakeTable& r = Database.AddTable(u"r");
  r.Column(u"a", qvtInt32).Column(u"b", qvtInt32).Column(u"s", qvtWideString).Column(u"u", qvtWideString);
  // The fixed seed gives the same 300 rows on every run, so a failing row number can be
  // reproduced.
  std::mt19937 random(7);
  // Draws from 0 to aRange and turns the top value into NULL: pick(4) gives 0, 1, 2, 3 or NULL.
  // The small range makes equal pairs and NULLs on one or both sides frequent.
  auto pick = [&](int aRange) -> Variant {
    int v = static_cast<int>(random() % (aRange + 1));
    return v == aRange ? Variant::Null() : Variant(v);
  };
  for (int i = 0; i < 300; ++i) {
    Variant a = pick(4), b = pick(4), s = pick(3), u = pick(3);
    // Both text columns use the same prefix, so s and u can hold equal strings such as "s1". NULL
    // is passed through untouched, since adding the prefix would turn it into a text.
    r.Row({a, b, s.IsNull() ? s : Variant(u"s" + s.AsString()), u.IsNull() ? u : Variant(u"s" + u.AsString())});
  }
  TFakeTableProxy& proxy = Open(u"r");
  for (TqvSqlRelOp op : {qvRelOpEqual, qvRelOpNotEqual})
    for (auto [x, y] : {std::pair{u"a", u"b"}, std::pair{u"s", u"u"}}) {
      TqvSqlCPSimple* native = nullptr;
      TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"r", x), op, Column(u"r", y), native);
      // The same comparison through the generic path: y * 1 or y || '' is
      // no plain column.
      TqvSqlCPSimple* generic = nullptr;
      // Starts as an exact twin of the native condition. Only its right side is changed below, so
      // any difference in results comes from the comparison path.
      TqvSqlOwned<TqvSqlCondExp> reference = Condition(Column(u"r", x), op, Column(u"r", y), generic);
      TqvSqlSimpleExpression& right = *generic->GetRight();
      // Comparing with a std::u16string compares the characters; x is a plain pointer, and two
      // pointers would be compared by address.
      if (x == std::u16string(u"a")) {
        // Multiplying by 1 keeps both the value and NULL, so the expected result is unchanged
        // while the side is no longer a single factor.
        right.GetTerm(0)->AddFactor(Int(1)(right.GetTerm(0)));
      } else {
        TqvSqlTerm* concat = right.AddNewTerm(qvAddOpConcat);
        concat->AddFactor(Str(u"")(concat));
      }
      // Prepared explicitly because the choice of comparer is checked before any row is evaluated.
      native->Prepare(Context);
      generic->Prepare(Context);
      ASSERT_TRUE(native->HasNativeComparer());
      ASSERT_FALSE(generic->HasNativeComparer());
      r.ValueReads = 0;
      int rows = 0;
      for (bool more = proxy.First(); more; more = proxy.Next(), ++rows) {
        // Taken anew for every row, because the generic evaluation further down works on the same
        // table and may raise the counter between two native ones.
        int64_t before = r.ValueReads;
        Variant fast = Evaluate(*native);
        EXPECT_EQ(r.ValueReads, before);  // the native comparer reads no values
        EXPECT_EQ(AsTruth(fast), AsTruth(Evaluate(*generic))) << rows;
      }
      // Without this count the loop could pass without having compared anything.
      EXPECT_EQ(rows, 300);
    }
  // None for other operators, other types, or system tables.
  TqvSqlCPSimple* predicate = nullptr;
  // The column types match here, so the operator alone rules out a native comparer.
  auto less = Condition(Column(u"t", u"a"), qvRelOpLess, Column(u"t", u"b"), predicate);
  predicate->Prepare(Context);
  EXPECT_FALSE(predicate->HasNativeComparer());
  // The operator is equality again, but a is qvtInt32 and w is qvtInt16, so the types alone make
  // the difference.
  auto mixed = Condition(Column(u"t", u"a"), qvRelOpEqual, Column(u"t", u"w"), predicate);
  predicate->Prepare(Context);
  EXPECT_FALSE(predicate->HasNativeComparer());
  // Set last because the two cases above use the same table. With equality on two qvtInt32
  // columns, only this flag is left to prevent a native comparer.
  Database.FindTable(u"t")->System = true;
  auto system = Condition(Column(u"t", u"a"), qvRelOpEqual, Column(u"t", u"b"), predicate);
  predicate->Prepare(Context);
  EXPECT_FALSE(predicate->HasNativeComparer());
}

TEST_F(ComparisonTest, KeyConditions)
{
  // One comparison between t.a and the literal 10. Op is the operator as written, Expected the one
  // reported with the column on the left and any NOT worked in. Expected is not looked at when
  // Offered is false.
  struct TCase {
    bool ColumnLeft;
    TqvSqlRelOp Op;
    bool Negated;
    bool Offered;
    TqvSqlRelOp Expected;
  } cases[] = {
      {true, qvRelOpEqual, false, true, qvRelOpEqual},
      {false, qvRelOpLess, false, true, qvRelOpGreater},  // 10 < t.a is t.a > 10
      {false, qvRelOpLessEqual, false, true, qvRelOpGreaterEqual},
      {false, qvRelOpNotEqual, false, true, qvRelOpNotEqual},
      {true, qvRelOpStartsWith, false, true, qvRelOpStartsWith},
      {false, qvRelOpStartsWith, false, false, 0},  // "%" cannot be mirrored
      {true, qvRelOpEqual, true, true, qvRelOpNotEqual},  // NOT negates
      {false, qvRelOpLess, true, true, qvRelOpLessEqual},
  };
  // Mirroring and negation combine: NOT (10 < t.a) is first NOT (t.a > 10) and then t.a <= 10,
  // hence qvRelOpLessEqual in the last case. Equality and inequality stay the same when mirrored.
  for (const TCase& c : cases) {
    TqvSqlCPSimple* predicate = nullptr;
    TqvSqlOwned<TqvSqlCondExp> condition =
        c.ColumnLeft ? Condition(Column(u"t", u"a"), c.Op, Int(10), predicate, c.Negated)
                     : Condition(Int(10), c.Op, Column(u"t", u"a"), predicate, c.Negated);
    // The factor is asked and not the predicate, because NOT is held by the factor and has to
    // enter the reported operator.
    TqvSqlCondFactor& factor = *condition->GetTerm(0)->GetFactor(0);
    // sameCase and nullMatch start with the opposite of the values expected below, so the checks
    // also prove that the call has set them.
    bool direct = true, sameCase = false, nullMatch = true;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    EXPECT_EQ(factor.GetKeyCondition(&Context, fTable, direct, field, op, value, sameCase, nullMatch), c.Offered);
    if (!c.Offered)
      continue;
    EXPECT_EQ(op, c.Expected);
    EXPECT_EQ(field, fTable->FieldByName(u"a"));
    ASSERT_NE(value, nullptr);
    // The value handed back is the side without the column, whichever side that was in the text.
    EXPECT_EQ(SqlTreeTest::Value(*static_cast<TqvSqlSimpleExpression*>(value)).AsInteger(), 10);
    EXPECT_FALSE(nullMatch);
    EXPECT_TRUE(sameCase);
  }
  // A clause, no operator, or a column of another table: none.
  TqvSqlCPSimple* predicate = nullptr;
  auto bare = Condition(Column(u"t", u"flag"), qvRelOpNone, {}, predicate);
  bool direct = true, nullKey = false, sameCase = false;
  IqvSqlFieldProxy* field = nullptr;
  TqvSqlRelOp op = 0;
  TqvSqlNode* value = nullptr;
  // The predicate takes its output arguments in a different order from the factor above: nullKey
  // and direct come first, then value, operator and field.
  EXPECT_FALSE(predicate->GetKeyCondition(&Context, fTable, nullKey, direct, value, op, field, sameCase));
  // The column has the same name as t.a on purpose: a match on the column name alone would wrongly
  // offer a key for t.
  Database.AddTable(u"o").Column(u"a", qvtInt32);
  auto other = Condition(Column(u"o", u"a"), qvRelOpEqual, Int(1), predicate);
  Open(u"o");
  EXPECT_FALSE(predicate->GetKeyCondition(&Context, fTable, nullKey, direct, value, op, field, sameCase));
  // -t.a = 10 is no range on t.a, nor a join on it.
  auto negated = Condition(Column(u"t", u"a", true), qvRelOpEqual, Int(10), predicate);
  EXPECT_FALSE(predicate->GetKeyCondition(&Context, fTable, nullKey, direct, value, op, field, sameCase));
  EXPECT_FALSE(predicate->IsComparisonOnTable(u"t"));
  // The minus sign is on the side of t, yet the comparison is no equi-join on o either: both sides
  // must be plain columns.
  auto negatedJoin = Condition(Column(u"t", u"a", true), qvRelOpEqual, Column(u"o", u"a"), predicate);
  EXPECT_FALSE(predicate->IsEquiJoinOn(u"o"));
}

// Compares the predicate with a reference computed here for every result of up to three rows drawn
// from NULL, 3, 5 and 7, for a NULL operand and for 5, which lies below, at and above the row
// values.
TEST_F(ComparisonTest, AllAndAnyFollowTheStandard)
{
  std::vector<std::optional<int>> values = {std::nullopt, 3, 5, 7};
  // Starts with the empty result, which is both a case of its own and the seed from which the
  // longer ones grow.
  std::vector<std::vector<std::optional<int>>> results = {{}};
  for (size_t length = 1; length <= 3; ++length) {
    // Collected separately, since inserting into results while looping over it would invalidate
    // the loop. Only results of the previous length are extended, so no sequence occurs twice: 1 +
    // 4 + 16 + 64 = 85.
    std::vector<std::vector<std::optional<int>>> next;
    for (const auto& rows : results)
      if (rows.size() == length - 1)
        for (auto v : values) {
          next.push_back(rows);
          next.back().push_back(v);
        }
    results.insert(results.end(), next.begin(), next.end());
  }
  int checked = 0;
  for (const auto& rows : results)
    for (std::optional<int> operand : {std::optional<int>(), std::optional<int>(5)})
      for (TqvSqlRelOp op = qvRelOpEqual; op <= qvRelOpNotEqual; ++op)
        for (bool all : {true, false}) {
          // The reference: ALL is the AND, ANY the OR of the row comparisons.
          bool decided = false, unknown = false;
          for (auto row : rows) {
            // A NULL on either side makes this row unknown but does not end the loop, since a
            // later row may still decide.
            if (!operand || !row) {
              unknown = true;
              continue;
            }
            // A row decides when it contradicts the quantifier: a false comparison settles ALL as
            // false, a true one settles ANY as true.
            if (*Compare(op, {}, *operand, *row) != all)
              decided = true;
          }
          // A deciding row outranks unknown ones: 5 < ALL (3, NULL) is false, while 5 < ALL (7,
          // NULL) is NULL. With no rows neither flag is set, so ALL gives true and ANY false, even
          // for a NULL operand.
          TTruth expected = decided ? TTruth(!all) : unknown ? TTruth() : TTruth(all);

          TqvSqlCPSimple* predicate = nullptr;
          TqvSqlOwned<TqvSqlCondExp> condition = Condition(Value(operand), op, {}, predicate);
          auto* clause = platform::Create<TqvSqlAllOrAnyClause>(predicate);
          auto* select = platform::Create<TqvSqlSELECT>(clause);
          select->Columns = {u"x"};
          for (auto row : rows)
            select->Rows.push_back({row ? Variant(*row) : Variant::Null()});
          clause->SetSubQuery(select);
          clause->SetAll(all);
          predicate->SetClause(clause);
          EXPECT_EQ(AsTruth(Evaluate(*predicate)), expected) << rows.size() << " " << int(op) << all;
          EXPECT_FALSE(predicate->IsConstant(Context));
          ++checked;
        }
  // 85 results, two operands, six operators and two quantifiers. This also confirms that the
  // operator loop covers exactly six values.
  EXPECT_EQ(checked, 85 * 2 * 6 * 2);
}

TEST_F(ComparisonTest, NegatedBareBooleanBecomesEqualsFalse)
{
  TFakeTable& b = Database.AddTable(u"b");
  // The three rows hold the three possible values, in the order the expected vectors below rely
  // on.
  b.Column(u"f", qvtBoolean).Row({Variant(true)}).Row({Variant(false)}).Row({Variant::Null()});
  TFakeTableProxy& proxy = Open(u"b");
  TqvSqlCPSimple* predicate = nullptr;
  TqvSqlOwned<TqvSqlCondExp> condition = Condition(Column(u"b", u"f"), qvRelOpNone, {}, predicate, true);
  // Results before the rewrite, kept as the baseline that the rewritten condition has to reproduce
  // row by row.
  std::vector<TqvSqlTruthValue> before;
  for (bool more = proxy.First(); more; more = proxy.Next())
    before.push_back(condition->GetTruthValue(Context));
  EXPECT_EQ(before, (std::vector<TqvSqlTruthValue>{qvSqlFalse, qvSqlTrue, qvSqlUnknown}));
  EXPECT_TRUE(condition->Rewrite());
  // The negation has moved into the comparison. If NOT stayed set as well, it would be applied
  // twice.
  EXPECT_FALSE(condition->GetTerm(0)->GetFactor(0)->GetNot());
  EXPECT_EQ(condition->ToString(), u" b.f = FALSE");
  std::vector<TqvSqlTruthValue> after;
  for (bool more = proxy.First(); more; more = proxy.Next())
    after.push_back(condition->GetTruthValue(Context));
  // The NULL row matters most here: NOT NULL and NULL = FALSE are both unknown, so the rewrite
  // does not turn that row into true or false.
  EXPECT_EQ(after, before);
  // A second pass finds nothing left to change and says so, so repeated rewriting comes to an end.
  EXPECT_FALSE(condition->Rewrite());
}

TEST_F(ComparisonTest, JoinQuestions)
{
  Database.AddTable(u"o").Column(u"k", qvtInt32);
  TFakeTableProxy& o = Open(u"o");
  TqvSqlCPSimple* predicate = nullptr;
  auto join = Condition(Column(u"o", u"k"), qvRelOpEqual, Column(u"t", u"a"), predicate);
  IqvSqlFieldProxy* first = nullptr;
  IqvSqlFieldProxy* second = nullptr;
  EXPECT_TRUE(predicate->IsJoinCondition(&Context, fTable, &o, first, second));
  // The fields come back in the order of the table arguments, not of the text: o.k stands on the
  // left, but t was passed first.
  EXPECT_EQ(first, fTable->FieldByName(u"a"));
  EXPECT_EQ(second, o.FieldByName(u"k"));
  // The upper-case T shows that table names are matched without regard to case.
  EXPECT_TRUE(predicate->IsEquiJoinOn(u"T"));
  EXPECT_TRUE(predicate->IsEquiJoinOn(u"o"));
  EXPECT_FALSE(predicate->IsEquiJoinOn(u"x"));
  std::u16string column, otherColumn;
  // column is input as well as output. Empty on entry, it accepts whichever column of t takes part
  // and receives its name.
  EXPECT_TRUE(predicate->FindEquiJoinColumn(u"t", column, otherColumn));
  EXPECT_EQ(column, u"a");
  EXPECT_EQ(otherColumn, u"k");
  // A name given on entry restricts the search to that column, and zz is not the one joined.
  column = u"zz";
  EXPECT_FALSE(predicate->FindEquiJoinColumn(u"t", column, otherColumn));
  EXPECT_TRUE(predicate->IsComparisonOnTable(u"o"));
  // The comparison involves t but also needs a value from o, so it cannot restrict t on its own.
  EXPECT_FALSE(predicate->IsRestrictionOnTable(u"t"));
  auto literal = Condition(Column(u"t", u"a"), qvRelOpGreater, Int(5), predicate);
  EXPECT_FALSE(predicate->IsJoinCondition(&Context, fTable, &o, first, second));
  EXPECT_TRUE(predicate->IsRestrictionOnTable(u"t"));
  EXPECT_TRUE(predicate->IsLiteralComparisonOnTable(u"t"));
  EXPECT_TRUE(predicate->IsIndexable(&Context, fTable));
  std::u16string indexable;
  EXPECT_TRUE(predicate->GetIndexableColumn(&Context, fTable, indexable));
  EXPECT_EQ(indexable, u"a");
  EXPECT_FALSE(predicate->IsEquiJoinOn(u"t"));

  // The condition answers for a single term of a single factor without NOT.
  column.clear();
  // Asked from the side of o this time, so the two names come back swapped.
  EXPECT_TRUE(join->FindEquiJoinColumn(u"o", column, otherColumn));
  EXPECT_EQ(column, u"k");
  EXPECT_EQ(otherColumn, u"a");
  EXPECT_TRUE(join->GetTerm(0)->GetFactor(0)->IsEquiJoinOn(u"t"));
  auto negated = Condition(Column(u"o", u"k"), qvRelOpEqual, Column(u"t", u"a"), predicate, true);
  // Cleared because the earlier call left a name in it, which would act as a restriction. The
  // refusal below is then due to NOT alone.
  column.clear();
  EXPECT_FALSE(negated->FindEquiJoinColumn(u"o", column, otherColumn));
  EXPECT_FALSE(negated->GetTerm(0)->GetFactor(0)->IsEquiJoinOn(u"t"));
  TqvSqlCondFactor* extra = join->GetTerm(0)->AddNewFactor();
  extra->SetPredicate(platform::Create<TFakePredicate>(extra));
  EXPECT_FALSE(join->FindEquiJoinColumn(u"o", column, otherColumn));
  // Taking the factor out does not free it, so the test does that itself. The term is back to a
  // single factor, which leaves the second term added next as the only reason for the following
  // refusal.
  join->GetTerm(0)->RemoveFactor(extra);
  extra->Free();
  join->AddNewTerm();
  EXPECT_FALSE(join->FindEquiJoinColumn(u"o", column, otherColumn));
}

TEST_F(ComparisonTest, TextsStoredFormsAndEquality)
{
  TqvSqlCPSimple* predicate = nullptr;
  auto plain = Condition(Column(u"t", u"a"), qvRelOpGreaterEqual, Int(5), predicate);
  EXPECT_EQ(predicate->ToString(), u" t.a >= 5");
  // Writes the predicate out and reads it back under the same factor; the result is a separate
  // node that must equal its source.
  TqvSqlNodePtr read = RoundTrip(*predicate, plain->GetTerm(0)->GetFactor(0));
  EXPECT_TRUE(read->IsEqual(*predicate));
  EXPECT_EQ(read->ToString(), u" t.a >= 5");
  TqvSqlCPSimple* other = nullptr;
  // Same operands with another operator, so the inequality can only come from the operator.
  auto different = Condition(Column(u"t", u"a"), qvRelOpGreater, Int(5), other);
  EXPECT_FALSE(other->IsEqual(*predicate));

  TqvSqlCPSimple* quantified = nullptr;
  auto any = Condition(Column(u"t", u"a"), qvRelOpLess, {}, quantified);
  auto* clause = platform::Create<TqvSqlAllOrAnyClause>(quantified);
  auto* select = platform::Create<TqvSqlSELECT>(clause);
  select->Columns = {u"x"};
  select->Rows = {{Variant(9)}};
  clause->SetSubQuery(select);
  quantified->SetClause(clause);
  // No quantifier has been set yet, and the clause prints as ANY, which is its initial state.
  EXPECT_EQ(quantified->ToString(), u" t.a < ANY (SELECT x)");
  TqvSqlNodePtr readClause = RoundTrip(*quantified, any->GetTerm(0)->GetFactor(0));
  EXPECT_TRUE(readClause->IsEqual(*quantified));
  // Changes the original only. The node read back keeps ANY, so the two differ now, which proves
  // that the quantifier takes part in the comparison.
  clause->SetAll(true);
  EXPECT_FALSE(readClause->IsEqual(*quantified));
  EXPECT_EQ(quantified->ToString(), u" t.a < ALL (SELECT x)");
  TqvSqlNodePtr copy = quantified->Clone(any->GetTerm(0)->GetFactor(0));
  EXPECT_TRUE(copy->IsEqual(*quantified));
}

TEST_F(ComparisonTest, Messages)
{
  // Token 1 is the equals sign at position 3 of the text. It is handed over with the operator
  // below, and the expected message takes its line and position from there.
  std::vector<const TqvSqlToken*> tokens = Tokens(u"a = b");
  TqvSqlCPSimple* predicate = nullptr;
  auto mismatch = Condition(Column(u"t", u"a"), qvRelOpEqual, Fake(Variant(u"x"), qvtWideString), predicate);
  predicate->SetOperator(qvRelOpEqual, tokens[1]);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Evaluate(*predicate); }),
            u"Type mismatch (qvtInt32 <> qvtWideString) when comparing  at line 1, pos 3( t.a,  f) ");

  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  TqvLocaleDescriptor english(nullptr);
  english.SetLocale(1033);
  Database.FindTable(u"t")->Columns[3].Locale = &german;
  auto locales = Condition(Column(u"t", u"s"), qvRelOpEqual, Fake(Variant(u"x"), qvtWideString), predicate);
  // The cast holds because the right side was built from a single fake factor. The types agree on
  // both sides, so only the locales are left to clash.
  static_cast<TFakeFactor*>(predicate->GetRight()->GetSingleFactor())->Locale = &english;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { Evaluate(*predicate); }), u"Incompatible locales");
  // Binding the types reports the same conflict without a row being evaluated.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { predicate->BindTypes(&Context); }), u"Incompatible locales");

  // A comparison where a value is expected.
  auto boolean = Condition(Column(u"t", u"a"), qvRelOpEqual, Int(1), predicate);
  // The predicate yields a Boolean, so an integer target is refused while the Boolean target below
  // is accepted.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { predicate->CheckAssignment(&Context, qvtInt32); }),
            u"Error in statement: Type mismatch");
  EXPECT_NO_THROW(predicate->CheckAssignment(&Context, qvtBoolean));
}

TEST_F(ComparisonTest, TrimFlagsFollowTheColumnSide)
{
  TFakeTable& p = Database.AddTable(u"p");
  p.Column(u"fixed", qvtNullString).Row({Variant(u"ab")});
  // Set before the table is opened, so the cursor and the predicate both meet the column in its
  // final form.
  p.Columns[0].Units = 10;
  p.Columns[0].Decimals = 10;  // a padded string
  Open(u"p").First();
  TqvSqlCPSimple* predicate = nullptr;
  auto condition = Condition(Column(u"p", u"fixed"), qvRelOpEqual, Str(u"ab  "), predicate);
  // The stored "ab" equals the literal with two trailing blanks, because both sides are compared
  // with their trailing blanks trimmed.
  EXPECT_EQ(condition->GetTruthValue(Context), qvSqlTrue);
  EXPECT_TRUE(predicate->GetLeftTrim());
  EXPECT_TRUE(predicate->GetRightTrim());  // the literal takes the column's flag
  // The counterpart: t.s is not a padded column, so the literal keeps its blanks and "x" differs
  // from "x  ".
  auto exact = Condition(Column(u"t", u"s"), qvRelOpEqual, Str(u"x  "), predicate);
  EXPECT_EQ(exact->GetTruthValue(Context), qvSqlFalse);
  EXPECT_FALSE(predicate->GetRightTrim());
}

}  // namespace
}  // namespace qvsqlCondExpSimple_test
}  // namespace quill::sqltest
