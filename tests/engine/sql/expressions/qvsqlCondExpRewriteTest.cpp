// The rewrite of search conditions: a table of texts before and after the
// simplification loop, the 30-term limit, transitive conditions (only in
// row filters, none for unqualified columns or join-side tables), the
// IN-to-join question, parentheses flattened in value expressions, and a
// property test: random conditions with NULLs give the same truth value
// for random rows before and after the loop.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>

#include "engine/sql/expressions/qvsqlCondExpBetween.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpRewrite_test {
namespace {

using platform::Variant;

// Builds conditions from a small text form: OR, AND, NOT, parentheses,
// comparisons and BETWEEN of columns (t.a or a), integers and NULL.
class TConditionReader {
 public:
  explicit TConditionReader(std::string aText) : fText(std::move(aText)) {}

  void ReadInto(TqvSqlCondExp& aCondition)
  {
    Condition(aCondition);
    EXPECT_EQ(Peek(), "") << fText;
  }

 private:
  std::string Peek()
  {
    while (fPos < fText.size() && fText[fPos] == ' ')
      ++fPos;
    if (fPos >= fText.size())
      return "";
    size_t end = fPos;
    char c = fText[fPos];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') {
      while (end < fText.size() && (std::isalnum(static_cast<unsigned char>(fText[end])) || fText[end] == '.'))
        ++end;
    } else if ((c == '<' || c == '>') && fPos + 1 < fText.size() && (fText[fPos + 1] == '=' || fText[fPos + 1] == '>')) {
      end = fPos + 2;
    } else {
      end = fPos + 1;
    }
    return fText.substr(fPos, end - fPos);
  }
  std::string Next()
  {
    std::string token = Peek();
    fPos += token.size();
    return token;
  }
  void Condition(TqvSqlCondExp& aCondition)
  {
    do
      Term(*aCondition.AddNewTerm());
    while (Peek() == "OR" && !Next().empty());
  }
  void Term(TqvSqlCondTerm& aTerm)
  {
    do
      Factor(*aTerm.AddNewFactor());
    while (Peek() == "AND" && !Next().empty());
  }
  void Factor(TqvSqlCondFactor& aFactor)
  {
    if (Peek() == "NOT") {
      Next();
      aFactor.SetNot(true);
    }
    if (Peek() == "(") {
      Next();
      auto* bare = platform::Create<TqvSqlCPSimple>(&aFactor);
      aFactor.SetPredicate(bare);
      auto* expression = platform::Create<TqvSqlSimpleExpression>(bare);
      TqvSqlTerm* term = expression->AddNewTerm();
      auto* parenthesised = platform::Create<TqvSqlFacCond>(term);
      term->AddFactor(parenthesised);
      auto* inner = platform::Create<TqvSqlCondExp>(parenthesised);
      parenthesised->SetOperand(inner);
      Condition(*inner);
      EXPECT_EQ(Next(), ")");
      bare->SetLeft(expression);
      return;
    }
    std::string left = Next();
    std::string op = Next();
    if (op == "NOT" || op == "BETWEEN") {
      auto* between = platform::Create<TqvSqlCPBetween>(&aFactor);
      aFactor.SetPredicate(between);
      between->SetNot(op == "NOT");
      if (op == "NOT")
        EXPECT_EQ(Next(), "BETWEEN");
      between->SetValue(Operand(between, left));
      between->SetLower(Operand(between, Next()));
      EXPECT_EQ(Next(), "AND");
      between->SetUpper(Operand(between, Next()));
      return;
    }
    static const std::pair<const char*, TqvSqlRelOp> ops[] = {
        {"=", qvRelOpEqual},        {"<=", qvRelOpLessEqual}, {"<", qvRelOpLess},
        {">", qvRelOpGreater},      {">=", qvRelOpGreaterEqual}, {"<>", qvRelOpNotEqual}};
    auto* comparison = platform::Create<TqvSqlCPSimple>(&aFactor);
    aFactor.SetPredicate(comparison);
    comparison->SetLeft(Operand(comparison, left));
    for (auto [text, code] : ops)
      if (op == text)
        comparison->SetOperator(code);
    EXPECT_NE(comparison->GetOperator(), qvRelOpNone) << op;
    comparison->SetRight(Operand(comparison, Next()));
  }
  static TqvSqlSimpleExpression* Operand(TqvSqlNode* aParent, const std::string& aText)
  {
    if (aText == "NULL")
      return SqlTreeTestExpr(aParent, SqlTreeTestNull());
    if (std::isdigit(static_cast<unsigned char>(aText[0])) && aText.find('.') != std::string::npos)
      return SqlTreeTestExpr(aParent, SqlTreeTestFloat(platform::Utf8ToUtf16(aText)));
    if (std::isdigit(static_cast<unsigned char>(aText[0])))
      return SqlTreeTestExpr(aParent, SqlTreeTestInt(std::stoll(aText)));
    size_t dot = aText.find('.');
    std::u16string table = dot == std::string::npos ? u"" : platform::Utf8ToUtf16(aText.substr(0, dot));
    std::u16string column = platform::Utf8ToUtf16(dot == std::string::npos ? aText : aText.substr(dot + 1));
    return SqlTreeTestExpr(aParent, SqlTreeTestColumn(table, column));
  }

  // The fixture's static builders, reachable from here.
  static TqvSqlSimpleExpression* SqlTreeTestExpr(TqvSqlNode* aParent, const TFactorMaker& aMaker);
  static TFactorMaker SqlTreeTestNull();
  static TFactorMaker SqlTreeTestInt(int64_t aValue);
  static TFactorMaker SqlTreeTestFloat(std::u16string aText);
  static TFactorMaker SqlTreeTestColumn(std::u16string aTable, std::u16string aColumn);

  std::string fText;
  size_t fPos = 0;
};

class RewriteTest : public SqlTreeTest {
 protected:
  friend class TConditionReader;

  RewriteTest()
  {
    TFakeTable& t = Database.AddTable(u"t");
    t.Column(u"a", qvtInt32).Column(u"b", qvtInt32).Column(u"c", qvtInt32);
    fTable = &Open(u"t");
  }

  TqvSqlOwned<TqvSqlCondExp> Read(const std::string& aText, TqvSqlNode* aParent = nullptr)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(aParent ? aParent : Statement));
    TConditionReader(aText).ReadInto(*condition);
    return condition;
  }
  // Runs Rewrite until nothing changes, in a pass as the statements do; a
  // call that answers true changes the text or the tree, one that answers
  // false changes nothing.
  static int32_t Simplify(TqvSqlCondExp& aCondition)
  {
    TqvSqlRewritePass pass;
    int32_t steps = 0;
    for (;;) {
      std::u16string before = aCondition.ToString();
      TqvSqlNodePtr copy = aCondition.Clone(aCondition.GetParent());
      bool changed = aCondition.Rewrite();
      if (!changed) {
        EXPECT_EQ(aCondition.ToString(), before);
        return steps;
      }
      EXPECT_FALSE(copy->IsEqual(aCondition)) << platform::Utf16ToUtf8(before);
      if (++steps > 500) {
        ADD_FAILURE() << "no end: " << platform::Utf16ToUtf8(before);
        return steps;
      }
    }
  }

  TFakeTableProxy* fTable = nullptr;
};

TqvSqlSimpleExpression* TConditionReader::SqlTreeTestExpr(TqvSqlNode* aParent, const TFactorMaker& aMaker)
{
  return RewriteTest::Expr(aParent, aMaker);
}
TFactorMaker TConditionReader::SqlTreeTestNull()
{
  return [](TqvSqlTerm* aTerm) {
    auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
    factor->SetOperand(platform::Create<TqvSqlNullLiteral>(factor));
    return factor;
  };
}
TFactorMaker TConditionReader::SqlTreeTestInt(int64_t aValue)
{
  return [=](TqvSqlTerm* aTerm) {
    auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
    auto* literal = platform::Create<TqvSqlIntegerLiteral>(factor);
    literal->SetValue(aValue);
    factor->SetOperand(literal);
    return factor;
  };
}
TFactorMaker TConditionReader::SqlTreeTestFloat(std::u16string aText)
{
  return [=](TqvSqlTerm* aTerm) {
    auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
    auto* literal = platform::Create<TqvSqlFloatLiteral>(factor);
    literal->SetText(aText);
    factor->SetOperand(literal);
    return factor;
  };
}
TFactorMaker TConditionReader::SqlTreeTestColumn(std::u16string aTable, std::u16string aColumn)
{
  return [=](TqvSqlTerm* aTerm) {
    auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
    auto* ref = platform::Create<TqvSqlFieldRef>(factor);
    ref->SetTableName(aTable);
    ref->SetFieldName(aColumn);
    factor->SetFieldRef(ref);
    return factor;
  };
}

TEST_F(RewriteTest, TextsBeforeAndAfter)
{
  struct TCase {
    const char* Before;
    const char* After;
  } cases[] = {
      {"t.a = 1 AND (t.b = 2 OR t.c = 3)", "t.a = 1 AND t.b = 2 OR t.a = 1 AND t.c = 3"},
      {"t.a BETWEEN 1 AND 5", "t.a >= 1 AND t.a <= 5"},
      {"NOT t.a NOT BETWEEN 1 AND 5", "t.a >= 1 AND t.a <= 5"},
      {"NOT t.a BETWEEN 1 AND 5", "NOT t.a BETWEEN 1 AND 5"},
      {"t.a NOT BETWEEN 1 AND 5", "t.a NOT BETWEEN 1 AND 5"},
      {"NOT t.a < t.b", "t.a >= t.b"},
      {"NOT (NOT t.a = 1)", "t.a = 1"},
      {"NOT (t.a = 1)", "t.a <> 1"},
      {"t.a = 1 OR (t.a = 1 AND t.b = 2)", "t.a = 1"},
      {"(t.a = 1 AND t.b = 2) OR t.a = 1", "t.a = 1"},
      {"t.a = 1 OR t.b = 2 OR t.a = 1", "t.a = 1 OR t.b = 2"},
      // Absorptions one after another: the search of the next step goes on
      // with the same covering term, whether the removed term stood after
      // it or before it.
      {"t.a = 1 OR t.a = 1 AND t.b = 2 OR t.a = 1 AND t.c = 3", "t.a = 1"},
      {"t.a = 1 AND t.b = 2 OR t.b = 5 OR t.a = 1 OR t.a = 1 AND t.c = 3", "t.b = 5 OR t.a = 1"},
      // Absorption compares factors of any predicate, with their NOT and
      // their operator.
      {"NOT t.a BETWEEN 1 AND 5 OR t.b = 2 AND NOT t.a BETWEEN 1 AND 5", "NOT t.a BETWEEN 1 AND 5"},
      {"t.a < 1 OR t.a <= 1 AND t.b = 2", "t.a < 1 OR t.a <= 1 AND t.b = 2"},
      {"t.a = t.b OR NOT t.a = t.b AND t.c = 1", "t.a = t.b OR t.a <> t.b AND t.c = 1"},
      {"NOT t.a BETWEEN 1 AND 5 OR t.a NOT BETWEEN 1 AND 5 AND t.b = 2",
       "NOT t.a BETWEEN 1 AND 5 OR t.a NOT BETWEEN 1 AND 5 AND t.b = 2"},
      {"t.a = 1 AND t.b = 2 AND t.a = 1", "t.a = 1 AND t.b = 2"},
      // Comparisons of one column with literals: equal ones go, whatever
      // was compared of them before a change.
      {"t.a = 1 OR t.a = 2 OR t.a = 1", "t.a = 1 OR t.a = 2"},
      {"t.a = 1.5 OR t.a = 2.5 OR t.a = 1.5", "t.a = 1.5 OR t.a = 2.5"},
      {"t.a = 1.50 OR t.a = 1.5", "t.a = 1.50 OR t.a = 1.5"},
      {"t.a = 0.0 OR t.a = 2.0 AND t.b = 1 OR t.a = 0.0 AND t.c = 1", "t.a = 0.0 OR t.a = 2.0 AND t.b = 1"},
      {"NOT t.a < 5 AND NOT t.b < 5 AND t.a >= 5", "t.a >= 5 AND t.b >= 5"},
      {"NOT t.a < 5 OR NOT t.b < 5 OR t.a >= 5", "t.a >= 5 OR t.b >= 5"},
      {"t.a = 1 AND (t.b = 2 AND t.c = 3)", "t.a = 1 AND t.b = 2 AND t.c = 3"},
      {"((t.a = 1))", "t.a = 1"},
      {"(t.a = 1 AND t.b = 2)", "t.a = 1 AND t.b = 2"},
      // Outside a row filter no transitive condition is added.
      {"t.a = t.b AND t.b = 5", "t.a = t.b AND t.b = 5"},
  };
  for (const TCase& c : cases) {
    TqvSqlOwned<TqvSqlCondExp> condition = Read(c.Before);
    Simplify(*condition);
    TqvSqlOwned<TqvSqlCondExp> expected = Read(c.After);
    EXPECT_EQ(platform::Utf16ToUtf8(condition->ToString()), platform::Utf16ToUtf8(expected->ToString())) << c.Before;
  }
  // A NOT before several factors in parentheses becomes a comparison with
  // FALSE, which keeps NULL as NULL.
  TqvSqlOwned<TqvSqlCondExp> negated = Read("NOT (t.a = 1 AND t.b = 2)");
  Simplify(*negated);
  EXPECT_EQ(platform::Utf16ToUtf8(negated->ToString()), " ( t.a = 1 AND t.b = 2) = FALSE");
}

TEST_F(RewriteTest, OneChangePerCall)
{
  TqvSqlOwned<TqvSqlCondExp> condition = Read("t.a = 1 AND (t.b = 2 OR t.c = 3)");
  ASSERT_TRUE(condition->Rewrite());
  EXPECT_EQ(condition->GetTermCount(), 2);
  EXPECT_FALSE(condition->Rewrite());
  TqvSqlOwned<TqvSqlCondExp> between = Read("t.a BETWEEN 1 AND 5 AND t.b BETWEEN 2 AND 3");
  ASSERT_TRUE(between->Rewrite());
  EXPECT_EQ(between->GetTerm(0)->GetFactorCount(), 3);
  ASSERT_TRUE(between->Rewrite());
  EXPECT_EQ(between->GetTerm(0)->GetFactorCount(), 4);
  EXPECT_FALSE(between->Rewrite());
}

TEST_F(RewriteTest, ThirtyTermLimit)
{
  auto orOf = [](int aCount, bool aDuplicate) {
    std::string text;
    for (int i = 0; i < aCount; ++i)
      text += (i ? " OR t.a = " : "t.a = ") + std::to_string(aDuplicate && i == aCount - 1 ? 0 : i);
    return text;
  };
  TqvSqlOwned<TqvSqlCondExp> large = Read(orOf(31, true));
  EXPECT_FALSE(large->Rewrite());
  EXPECT_EQ(large->GetTermCount(), 31);
  TqvSqlOwned<TqvSqlCondExp> limit = Read(orOf(30, true));
  EXPECT_TRUE(limit->Rewrite());
  EXPECT_EQ(limit->GetTermCount(), 29);
  // Distribution stops growing a condition at the limit.
  TqvSqlOwned<TqvSqlCondExp> grow =
      Read("(t.a = 1 OR t.a = 2 OR t.a = 3) AND (t.b = 1 OR t.b = 2 OR t.b = 3) AND (t.c = 1 OR t.c = 2 OR t.c = 3) "
           "AND (t.a = 4 OR t.b = 4)");
  Simplify(*grow);
  EXPECT_LE(grow->GetTermCount(), 60);
}

TEST_F(RewriteTest, RewriteBarrierStopsDistribution)
{
  TqvSqlOwned<TqvSqlCondExp> condition = Read("t.a = 1 AND (t.b = 2 OR t.c = 3)");
  // Make the inner OR term hold an IN over a sub-query (a barrier).
  TqvSqlCondExp& inner = static_cast<TqvSqlFacCond*>(static_cast<TqvSqlCPSimple*>(
                                                         condition->GetTerm(0)->GetFactor(1)->GetPredicate())
                                                         ->GetLeft()
                                                         ->GetSingleFactor())
                             ->Condition();
  TqvSqlCondFactor* factor = inner.GetTerm(1)->AddNewFactor();
  auto* in = platform::Create<TqvSqlCPIn>(factor);
  factor->SetPredicate(in);
  in->SetValue(Expr(in, Column(u"t", u"a")));
  auto* list = platform::Create<TqvSqlInSub>(in);
  in->SetList(list);
  auto* select = platform::Create<TqvSqlSELECT>(list);
  select->Columns = {u"o.x"};
  list->SetSubQuery(select);
  std::u16string before = condition->ToString();
  Simplify(*condition);
  EXPECT_EQ(condition->ToString(), before);
}

TEST_F(RewriteTest, TransitiveConditionsInRowFilters)
{
  Database.AddTable(u"t1").Column(u"x", qvtInt32);
  Database.AddTable(u"t2").Column(u"y", qvtInt32);
  Open(u"t1");
  Open(u"t2");
  struct TCase {
    const char* Before;
    const char* After;
    bool JoinSideT1;
  } cases[] = {
      {"t1.x = t2.y AND t2.y = 5", "t1.x = t2.y AND t2.y = 5 AND t1.x = 5", false},
      {"t1.x = t2.y AND t2.y < 5", "t1.x = t2.y AND t2.y < 5 AND t1.x < 5", false},
      {"t1.x = t2.y AND 5 > t2.y", "t1.x = t2.y AND 5 > t2.y AND t1.x < 5", false},
      {"t1.x = t2.y AND t2.y = 5", "t1.x = t2.y AND t2.y = 5", true},
      {"x = t2.y AND t2.y = 5", "x = t2.y AND t2.y = 5", false},
      {"NOT t1.x = t2.y AND t2.y = 5", "t1.x <> t2.y AND t2.y = 5", false},
  };
  for (const TCase& c : cases) {
    auto* select = platform::Create<TqvSqlSELECT>(Statement);
    TqvSqlOwned<TqvSqlSELECT> owner(select);
    for (const char16_t* name : {u"t1", u"t2"}) {
      auto* item = platform::Create<TFakeTableRef>(select);
      item->TableName = name;
      item->JoinSideMark = c.JoinSideT1 && std::u16string(name) == u"t1";
      select->From.emplace_back(item);
    }
    TqvSqlOwned<TqvSqlCondExp> where = Read(c.Before, select);
    TqvSqlCondExp* condition = where.get();
    select->Where.reset(where.release());
    Simplify(*condition);
    EXPECT_EQ(platform::Utf16ToUtf8(condition->ToString()), platform::Utf16ToUtf8(Read(c.After)->ToString()))
        << c.Before;
    if (c.JoinSideT1)
      EXPECT_TRUE(condition->GetTerm(0)->IsJoinSideTable(u"T1"));
  }
}

// Within a pass a condition found settled is not walked again; a change
// made elsewhere (here the join side of a table, as the outer-join rewrite
// sets it) renews the pass, and the condition is rewritten anew. A pass
// that ends lets the marks of the pass around it lapse as well.
TEST_F(RewriteTest, SettledConditionsAreRewrittenAgainAfterOtherChanges)
{
  Database.AddTable(u"t1").Column(u"x", qvtInt32);
  Database.AddTable(u"t2").Column(u"y", qvtInt32);
  Open(u"t1");
  Open(u"t2");
  const char* before = "t1.x = t2.y AND t2.y = 5";
  const char* after = "t1.x = t2.y AND t2.y = 5 AND t1.x = 5";
  auto* select = platform::Create<TqvSqlSELECT>(Statement);
  TqvSqlOwned<TqvSqlSELECT> owner(select);
  std::vector<TFakeTableRef*> items;
  for (const char16_t* name : {u"t1", u"t2"}) {
    auto* item = platform::Create<TFakeTableRef>(select);
    item->TableName = name;
    item->JoinSideMark = true;
    select->From.emplace_back(item);
    items.push_back(item);
  }
  TqvSqlOwned<TqvSqlCondExp> where = Read(before, select);
  TqvSqlCondExp* condition = where.get();
  select->Where.reset(where.release());
  const std::u16string expected = Read(after)->ToString();

  TqvSqlRewritePass pass;
  EXPECT_FALSE(condition->Rewrite());
  items[0]->JoinSideMark = items[1]->JoinSideMark = false;
  TqvSqlRewritePass::Renew();
  EXPECT_EQ(Simplify(*condition), 1);
  EXPECT_EQ(condition->ToString(), expected);

  // Settled in the outer pass, changed by hand while an inner pass runs.
  EXPECT_FALSE(condition->Rewrite());
  {
    TqvSqlRewritePass inner;
    condition->GetTerm(0)->GetFactor(2)->SetNot(true);
  }
  EXPECT_TRUE(condition->Rewrite());
  EXPECT_EQ(platform::Utf16ToUtf8(condition->ToString()),
            platform::Utf16ToUtf8(Read("t1.x = t2.y AND t2.y = 5 AND t1.x <> 5")->ToString()));
}

// Within a pass, copies of a factor are known equal without comparing
// them, until one of them changes: its rewrite, a new NOT flag, a new
// predicate or a renamed column makes it differ from the others.
TEST_F(RewriteTest, CopiesDifferOnceOneChanges)
{
  struct TCase {
    const char* Text;
    std::function<void(TqvSqlCondFactor&)> Change;
  } cases[] = {
      {"NOT t.a < 1", [](TqvSqlCondFactor& aCopy) { EXPECT_TRUE(aCopy.Rewrite()); }},
      {"t.a = 1", [](TqvSqlCondFactor& aCopy) { aCopy.SetNot(true); }},
      {"t.a = 1",
       [this](TqvSqlCondFactor& aCopy) {
         TqvSqlOwned<TqvSqlCondExp> other = Read("t.a = 2");
         TqvSqlNodePtr predicate = other->GetTerm(0)->GetFactor(0)->GetPredicate()->Clone(&aCopy);
         aCopy.SetPredicate(static_cast<TqvSqlCP*>(predicate.release()));
       }},
      {"t.a = 1", [](TqvSqlCondFactor& aCopy) { EXPECT_TRUE(aCopy.SetColumnName(u"t", u"b")); }},
  };
  for (const TCase& c : cases) {
    TqvSqlOwned<TqvSqlCondExp> condition = Read(c.Text);
    TqvSqlCondTerm* term = condition->GetTerm(0);
    TqvSqlCondFactor* source = term->GetFactor(0);
    TqvSqlRewritePass pass;
    TqvSqlNodePtr first = source->Clone(term);
    TqvSqlNodePtr second = source->Clone(term);
    ASSERT_TRUE(first->IsEqual(*source)) << c.Text;
    c.Change(static_cast<TqvSqlCondFactor&>(*first));
    EXPECT_FALSE(first->IsEqual(*source)) << c.Text;
    EXPECT_FALSE(second->IsEqual(*first)) << c.Text;
    EXPECT_TRUE(second->IsEqual(*source)) << c.Text;
  }
}

// A query's bind skips its own simplification when the statement's pass
// found nothing more to change in it: a mark holds in its pass and, once
// the outermost pass has ended, until another pass ends; an inner pass's
// end or a renewal lets it lapse.
TEST(RewritePassTest, MarksOfTheLastEndedPass)
{
  uint64_t mark = 0;
  {
    TqvSqlRewritePass pass;
    mark = TqvSqlRewritePass::SettledMark();
    EXPECT_TRUE(TqvSqlRewritePass::SettledInLastPass(mark));
  }
  EXPECT_TRUE(TqvSqlRewritePass::SettledInLastPass(mark));
  EXPECT_FALSE(TqvSqlRewritePass::SettledInLastPass(0));
  { TqvSqlRewritePass later; }
  EXPECT_FALSE(TqvSqlRewritePass::SettledInLastPass(mark));

  {
    TqvSqlRewritePass outer;
    const uint64_t before = TqvSqlRewritePass::SettledMark();
    { TqvSqlRewritePass inner; }
    EXPECT_FALSE(TqvSqlRewritePass::SettledInLastPass(before));
    mark = TqvSqlRewritePass::SettledMark();
    TqvSqlRewritePass::Renew();
    EXPECT_FALSE(TqvSqlRewritePass::SettledInLastPass(mark));
    mark = TqvSqlRewritePass::SettledMark();
  }
  EXPECT_TRUE(TqvSqlRewritePass::SettledInLastPass(mark));
}

TEST_F(RewriteTest, InSubQueryOnColumn)
{
  TqvSqlOwned<TqvSqlCondExp> condition = Read("t.a = 1");
  TqvSqlCondFactor* factor = condition->GetTerm(0)->AddNewFactor();
  auto* in = platform::Create<TqvSqlCPIn>(factor);
  factor->SetPredicate(in);
  in->SetValue(Expr(in, Column(u"t", u"b")));
  auto* list = platform::Create<TqvSqlInSub>(in);
  in->SetList(list);
  auto* select = platform::Create<TqvSqlSELECT>(list);
  select->Columns = {u"o.k"};
  auto* item = platform::Create<TFakeTableRef>(select);
  item->TableName = u"orders";
  item->Alias = u"o";
  select->From.emplace_back(item);
  list->SetSubQuery(select);

  std::u16string column, subTable, subCorrelation, subColumn;
  TqvSqlCondFactor* found = nullptr;
  ASSERT_TRUE(condition->FindInSubQueryOnColumn(u"", u"T", column, subTable, subCorrelation, subColumn, found));
  EXPECT_EQ(column, u"b");
  EXPECT_EQ(subTable, u"orders");
  EXPECT_EQ(subCorrelation, u"o");
  EXPECT_EQ(subColumn, u"k");
  EXPECT_EQ(found, factor);
  EXPECT_FALSE(condition->FindInSubQueryOnColumn(u"", u"x", column, subTable, subCorrelation, subColumn, found));
  EXPECT_FALSE(condition->FindInSubQueryOnColumn(u"db", u"t", column, subTable, subCorrelation, subColumn, found));

  // With a WHERE clause the sub-query's equi-join column counts.
  TqvSqlOwned<TqvSqlCondExp> where = Read("o.ref = t.c", select);
  select->Where.reset(where.release());
  ASSERT_TRUE(condition->FindInSubQueryOnColumn(u"", u"t", column, subTable, subCorrelation, subColumn, found));
  EXPECT_EQ(subColumn, u"ref");
  list->SetNot(true);
  EXPECT_FALSE(condition->FindInSubQueryOnColumn(u"", u"t", column, subTable, subCorrelation, subColumn, found));
}

TEST_F(RewriteTest, ParenthesesAroundAValueAreFlattened)
{
  // -(-(t.a)) * 2 becomes t.a * 2 in two steps.
  TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, [](TqvSqlTerm* aTerm) {
    auto* outer = platform::Create<TqvSqlFacCond>(aTerm);
    outer->SetUnaryMinus(true);
    auto* condition = platform::Create<TqvSqlCondExp>(outer);
    outer->SetOperand(condition);
    TqvSqlCondFactor* factor = condition->AddNewTerm()->AddNewFactor();
    auto* bare = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(bare);
    bare->SetLeft(Expr(bare, Column(u"t", u"a", true)));
    return outer;
  }));
  TqvSqlTerm* term = expression->GetTerm(0);
  auto* two = static_cast<TqvSqlFac*>(Int(2)(term));
  two->SetMulOp(qvMulOpTimes);
  term->AddFactor(two);
  ASSERT_TRUE(expression->Rewrite());
  EXPECT_EQ(platform::Utf16ToUtf8(expression->ToString()), platform::Utf16ToUtf8(u" t.a *  2"));
  EXPECT_FALSE(expression->GetTerm(0)->GetFactor(0)->GetUnaryMinus());
  EXPECT_FALSE(expression->Rewrite());
}

// Random conditions over t.a, t.b, t.c (NULL in a quarter of the rows) and
// 0..2.
std::string RandomCondition(std::mt19937& aRandom, int aDepth)
{
  // NULLs come from the rows (the NULL literal is no comparison operand).
  auto operand = [&] {
    switch (aRandom() % 5) {
      case 0:
        return std::string("t.a");
      case 1:
        return std::string("t.b");
      case 2:
        return std::string("t.c");
      default:
        return std::to_string(aRandom() % 3);
    }
  };
  auto factor = [&]() -> std::string {
    std::string negation = aRandom() % 4 == 0 ? "NOT " : "";
    if (aDepth > 0 && aRandom() % 3 == 0)
      return negation + "(" + RandomCondition(aRandom, aDepth - 1) + ")";
    if (aRandom() % 5 == 0)
      return negation + operand() + (aRandom() % 2 ? " NOT" : "") + " BETWEEN " + operand() + " AND " + operand();
    static const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"};
    std::string left = operand();
    std::string right = operand();
    return negation + left + " " + ops[aRandom() % 6] + " " + right;
  };
  std::string text;
  int terms = 1 + static_cast<int>(aRandom() % 3);
  for (int t = 0; t < terms; ++t) {
    text += t ? " OR " : "";
    int factors = 1 + static_cast<int>(aRandom() % 3);
    for (int f = 0; f < factors; ++f)
      text += (f ? " AND " : "") + factor();
  }
  return text;
}

TEST_F(RewriteTest, RandomConditionsKeepTheirTruth)
{
  std::mt19937 random(108);
  TFakeTable& table = *Database.FindTable(u"t");
  auto value = [&] { return random() % 4 == 0 ? Variant::Null() : Variant(int32_t(random() % 3)); };
  for (int r = 0; r < 40; ++r)
    table.Row({value(), value(), value()});
  int changedConditions = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = RandomCondition(random, 2);
    for (bool filter : {false, true}) {
      TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(Statement));
      TqvSqlOwned<TqvSqlCondExp> original = Read(text, filter ? static_cast<TqvSqlNode*>(select.get()) : nullptr);
      TqvSqlOwned<TqvSqlCondExp> simplified = Read(text, filter ? static_cast<TqvSqlNode*>(select.get()) : nullptr);
      if (filter)
        select->Where.reset(simplified.release());
      TqvSqlCondExp& rewritten = filter ? static_cast<TqvSqlCondExp&>(*select->Where) : *simplified;
      changedConditions += Simplify(rewritten) > 0;
      int row = 0;
      for (bool more = fTable->First(); more; more = fTable->Next(), ++row) {
        TqvSqlTruthValue before = original->GetTruthValue(Context);
        TqvSqlTruthValue after = rewritten.GetTruthValue(Context);
        // A row filter keeps the same rows; elsewhere the truth is the same.
        if (filter)
          ASSERT_EQ(before == qvSqlTrue, after == qvSqlTrue) << text << " row " << row;
        else
          ASSERT_EQ(before, after) << text << " -> " << platform::Utf16ToUtf8(rewritten.ToString()) << " row " << row;
      }
    }
  }
  EXPECT_GT(changedConditions, 200);
}

// Inside a pass, settled conditions are not walked again and the duplicate
// searches skip the pairs known to differ; the steps must be those of calls
// outside any pass, which look at everything (the plan log prints every
// step). The condition is evaluated before each step, so that its nodes
// hold their computed types and values while the rewrite changes them.
TEST_F(RewriteTest, StepsInAPassAreThoseOutsideAPass)
{
  std::mt19937 random(86);
  TFakeTable& table = *Database.FindTable(u"t");
  for (int r = 0; r < 12; ++r)
    table.Row({random() % 4 == 0 ? Variant::Null() : Variant(int32_t(random() % 3)), Variant(int32_t(random() % 3)),
               Variant(int32_t(random() % 3))});
  auto truths = [&](TqvSqlCondExp& aCondition) {
    std::vector<TqvSqlTruthValue> values;
    for (bool more = fTable->First(); more; more = fTable->Next())
      values.push_back(aCondition.GetTruthValue(Context));
    return values;
  };
  int longRuns = 0;
  for (int i = 0; i < 25; ++i) {
    // Doubled parts give duplicates to remove at every depth.
    std::string part = RandomCondition(random, 3);
    std::string text = "(" + part + ") AND (" + RandomCondition(random, 2) + " OR " + part + ")";
    // The forms after each step: outside any pass, then inside one.
    auto run = [&](TqvSqlCondExp& aCondition, const std::vector<TqvSqlTruthValue>& aTruths) {
      std::vector<std::string> forms;
      do {
        EXPECT_EQ(truths(aCondition), aTruths) << text << " -> " << platform::Utf16ToUtf8(aCondition.ToString());
        forms.push_back(platform::Utf16ToUtf8(aCondition.ToString()));
      } while (forms.size() < 500 && aCondition.Rewrite());
      return forms;
    };
    TqvSqlOwned<TqvSqlCondExp> alone = Read(text);
    const std::vector<TqvSqlTruthValue> expected = truths(*alone);
    const std::vector<std::string> formsAlone = run(*alone, expected);
    TqvSqlOwned<TqvSqlCondExp> inPass = Read(text);
    std::vector<std::string> formsInPass;
    {
      TqvSqlRewritePass pass;
      formsInPass = run(*inPass, expected);
    }
    ASSERT_LT(formsAlone.size(), 500u) << text;
    ASSERT_EQ(formsInPass, formsAlone) << text;
    size_t steps = formsAlone.size() - 1;
    longRuns += steps >= 5;
  }
  EXPECT_GT(longRuns, 15);
}

}  // namespace
}  // namespace qvsqlCondExpRewrite_test
}  // namespace quill::sqltest
