// The builders of FROM lists, table references, joins and table
// expressions, driven through the real grammar and parser. Query statements
// build through the installed TableExp builder; SELECTs are the test fake,
// built by a stand-in that steps over everything but the FROM list, which
// it builds with BuildSqlFromList and keeps for the walk. Each table row
// gives the text and the tree as a structural walk describes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill {
namespace qvSQLParseTables_test {
namespace {

using namespace sqlbuild;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The FROM lists the stand-in SELECT builder made, in build order.
std::vector<TqvSqlTableRefList*>* gFromLists = nullptr;

// SelectStatement with everything but the FROM list stepped over.
TqvSqlNode* BuildStandInSelect(TqvSQLParser& p, TqvSqlNode* aParent)
{
  // Held by an owner until the release at the end, so a throw from BuildSqlFromList or one of the
  // skips frees the half-built SELECT.
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  p.SkipTokens(1);
  // Each Present and Alternative takes one recorded item, so these calls must come in the order of
  // the grammar, also for clauses that are absent. One call missed or doubled shifts the later
  // answers, and Build then reports differing positions.
  if (Present(p)) {
    Alternative(p, 2);
    p.SkipTokens(1);
  }
  // TOP and its number are two tokens, then come an optional PERCENT and an optional comma with a
  // second number. "TOP 10 PERCENT, 5" is stepped over as 2 + 1 + 2 tokens.
  if (Present(p)) {
    p.SkipTokens(2);
    if (Present(p))
      p.SkipTokens(1);
    if (Present(p))
      p.SkipTokens(2);
  }
  p.SkipProduction(u"SelectionList");
  if (Present(p)) {
    p.SkipTokens(1);
    p.SkipProduction(u"Name");
    if (Present(p)) {
      p.SkipTokens(1);
      p.SkipProduction(u"Name");
    }
  }
  p.SkipTokens(1);
  // The list gets the SELECT as its parent but is not stored in it. The pointer goes to
  // gFromLists, and the fixture's Reset frees it.
  TqvSqlTableRefList* list = BuildSqlFromList(p, select.get());
  select->Columns.push_back(u"*");
  // Reached only after BuildSqlFromList has returned, so SELECTs nested in this FROM list have
  // already added theirs. For "FROM (SELECT * FROM u) d" the list of u comes first and that of d
  // last.
  gFromLists->push_back(list);
  if (Present(p)) {
    p.SkipTokens(1);
    p.SkipProduction(u"CondExp");
  }
  if (Present(p)) {
    p.SkipTokens(2);
    p.SkipProduction(u"GroupColumnList");
  }
  if (Present(p)) {
    p.SkipTokens(1);
    p.SkipProduction(u"CondExp");
  }
  if (Present(p)) {
    p.SkipTokens(2);
    p.SkipProduction(u"OrderList");
  }
  return select.release();
}

// ---------------------------------------------------------------------------
// The structural walk.

std::string Walk(const TqvSqlTableExp* aExp);

// A reference is a named table, a table expression or a table function, and the function is what
// remains when the other two do not apply. Alias and column names follow in the same way for all
// three, as in "db.t x (c1,c2)".
std::string Walk(const TqvSqlTableRef* aRef)
{
  std::string text;
  if (aRef->IsNamedTable())
    text = (aRef->GetDatabaseName().empty() ? "" : Utf8(aRef->GetDatabaseName()) + ".") + Utf8(aRef->GetTableName());
  else if (aRef->GetTableExp())
    text = Walk(aRef->GetTableExp());
  else
    text = "TABLE " + Utf8(aRef->GetFunctionName()) + "/" + std::to_string(aRef->GetArgumentCount());
  if (!aRef->GetAlias().empty())
    text += " " + Utf8(aRef->GetAlias());
  if (aRef->GetColumnList()) {
    text += " (";
    // A text still ending in "(" marks the first name, which gets no comma before it.
    for (const std::u16string& name : aRef->GetColumnNames())
      text += (text.back() == '(' ? "" : ",") + Utf8(name);
    text += ")";
  }
  return text;
}

std::string Walk(const TqvSqlJoinTableExp* aJoin)
{
  // Indexed directly by the join kind, so the order must follow the values of that enumeration. A
  // plain JOIN shows as INNER.
  static const char* const kKinds[] = {"CROSS", "INNER", "LEFT", "RIGHT", "FULL"};
  std::string text = "[" + Walk(aJoin->GetLeftTableRef()) + " " + (aJoin->GetNatural() ? "NATURAL " : "") +
                     kKinds[aJoin->GetKind()] + " " + Walk(aJoin->GetRightTableRef());
  // Only the presence of a condition is shown, not its content; USING below lists its names
  // because they are plain text.
  if (aJoin->GetOnCondition())
    text += " ON";
  if (TqvSqlUsingList* list = aJoin->GetUsingList()) {
    text += " USING";
    for (int32_t i = 0; i < list->GetCount(); ++i)
      text += " " + Utf8(list->GetUsingItem(i)->GetName());
  }
  return text + "]";
}

// Declared ahead because terms and primaries call each other: a parenthesised primary holds an
// expression with a term of its own.
std::string Walk(const TqvSqlNonJoinTableTerm* aTerm);

std::string Walk(const TqvSqlNonJoinTablePrimary* aPrimary)
{
  if (aPrimary->GetSelect())
    return "SELECT";
  // The same wording as for a table function in a FROM list, but there the reference holds the
  // call itself. The braces tell them apart: "TABLE f/2 r" is a reference, "{TABLE f/1 ...}" a
  // query statement.
  if (aPrimary->GetRoutineCall())
    return "TABLE " + Utf8(aPrimary->GetRoutineCall()->GetRoutineName()) + "/" +
           std::to_string(aPrimary->GetRoutineCall()->GetArgumentCount());
  // No braces inside these parentheses, since the nested node is not a TqvSqlTableExp. "(SELECT a
  // FROM t)" as a statement gives "{(SELECT)}", while a derived table in FROM gives
  // "{({SELECT})}".
  return "(" + Walk(aPrimary->GetNestedExp()->GetTerm()) + ")";
}

std::string Walk(const TqvSqlNonJoinTableTerm* aTerm)
{
  std::string text = Walk(aTerm->GetFirstPrimary());
  // The count leaves out the first primary. Each later one carries the ALL of the INTERSECT before
  // it, so "a INTERSECT b" has a count of 1.
  for (int32_t i = 0; i < aTerm->GetPrimaryCount(); ++i)
    text += std::string(" INTERSECT") + (aTerm->GetPrimary(i)->GetAll() ? " ALL " : " ") + Walk(aTerm->GetPrimary(i));
  return text;
}

std::string Walk(const TqvSqlTableExp* aExp)
{
  // Braces stand for one TqvSqlTableExp each, which makes visible where a builder wrapped an
  // operand in an expression of its own.
  std::string text = "{";
  if (aExp->GetJoinTableExp())
    text += Walk(aExp->GetJoinTableExp());
  else if (aExp->GetNestedTableExp())
    text += "(" + Walk(aExp->GetNestedTableExp()) + ")";
  else
    text += Walk(aExp->GetNonJoinTableExp()->GetTerm());
  // Operator and ALL belong to the term on their right, and the first term has neither. UNION
  // DISTINCT reads as plain UNION, because only ALL is shown.
  for (int32_t i = 0; i < aExp->GetTermCount(); ++i) {
    const TqvSqlNonJoinTableTerm* term = aExp->GetTerm(i);
    text += std::string(term->GetOperator() == qvSqlSetExcept ? " EXCEPT" : " UNION") + (term->GetAll() ? " ALL " : " ") +
            Walk(term);
  }
  return text + "}";
}

std::string Walk(const TqvSqlTableRefList* aList)
{
  std::string text;
  for (int32_t i = 0; i < aList->GetCount(); ++i)
    text += (i ? ", " : "") + Walk(aList->GetTableRef(i));
  return text;
}

// Every node below aRoot has its parent's owner, or is its own statement.
void CheckOwners(TqvSqlNode* aRoot)
{
  aRoot->ForEachNode(
      [](void*, TqvSqlNode* aNode, void*) {
        TqvSqlNode* parent = aNode->GetParent();
        if (!parent)
          return;
        // A parent that is a root node is itself the expected owner; below any other parent the
        // owner is passed on unchanged. The test goes by the parent because a root's own owner may
        // be a different statement.
        TqvSqlRootNode* expected =
            dynamic_cast<TqvSqlRootNode*>(parent) ? static_cast<TqvSqlRootNode*>(parent) : parent->GetOwnerStatement();
        EXPECT_EQ(aNode->GetOwnerStatement(), expected) << Utf8(aNode->ClassName());
      },
      nullptr, nullptr, true);
}

class SqlTableBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The builder registration is shared beyond this fixture, so the installed SELECT builder is
    // kept here and put back in TearDown.
    fSavedSelect = GetSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildStandInSelect);
    gFromLists = &fFromLists;
  }
  void TearDown() override
  {
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, fSavedSelect);
    Reset();
    gFromLists = nullptr;
  }
  void Reset()
  {
    // The lists go before the batch, which holds the SELECTs they name as parents, and the tokens
    // go last, after the nodes built from them.
    for (TqvSqlTableRefList* list : fFromLists)
      platform::TFreeObject()(list);
    fFromLists.clear();
    fBatch.reset();
    fTokens.reset();
  }
  // Parses and builds aText; false for a syntax error. The builders must
  // step over exactly what recognition recorded.
  bool Build(std::u16string aText)
  {
    Reset();
    // Tokenized from the member and not from the argument, so the characters stay in place as long
    // as the tokens and the batch do. Reset has to run first, while the old text is still there.
    fText = std::move(aText);
    TqvSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(fText.data(), static_cast<int32_t>(fText.size()), fTokens, false))
      return false;
    TqvSQLParser parser(fTokens.get());
    if (!parser.Parse())
      return false;
    // After Parse the output position is the number of items recorded; after Build it is how far
    // the builders have read. Equal values mean that no item was left over.
    const int32_t items = parser.GetOutputPosition();
    parser.Build();
    // A builder that throws skips this line, so fBatch stays empty as Reset left it.
    fBatch = parser.TakeResult();
    EXPECT_EQ(parser.GetOutputPosition(), items) << Utf8(fText);
    EXPECT_EQ(parser.GetTokenIndex(), fTokens->GetCount()) << Utf8(fText);
    return true;
  }
  // Null unless the batch holds exactly one statement and that is a table expression, so callers
  // assert on the result before walking it.
  TqvSqlTableExp* Statement()
  {
    if (!fBatch || fBatch->GetStatementCount() != 1)
      return nullptr;
    return dynamic_cast<TqvSqlTableExp*>(fBatch->GetStatement(0));
  }

  sqltest::TFakeNodeRegistration fRegistration;
  std::u16string fText;
  std::unique_ptr<TTokenList> fTokens;
  std::vector<TqvSqlTableRefList*> fFromLists;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  TqvSqlQueryBuilder fSavedSelect = nullptr;
};

TEST_F(SqlTableBuildersTest, FromListsBuildTheirTrees)
{
  struct TCase {
    std::u16string_view Text;
    std::string From;
  };
  // Joins group to the left: in "a JOIN b ... JOIN c" the first join becomes the left operand,
  // wrapped in its own expression, hence "{[{[a INNER b ON]} INNER c USING y]}". A comma ends the
  // join and starts a new reference.
  const TCase cases[] = {
      {u"SELECT * FROM t", "t"},
      {u"SELECT * FROM t x", "t x"},
      {u"SELECT * FROM t AS x, u", "t x, u"},
      {u"SELECT * FROM db.t x (c1, c2)", "db.t x (c1,c2)"},
      {u"SELECT DISTINCT TOP 10 PERCENT, 5 a, b INTO r FROM t WHERE a = 1 ORDER BY a", "t"},
      {u"SELECT * FROM a LEFT OUTER JOIN b ON a.i = b.i", "{[a LEFT b ON]}"},
      {u"SELECT * FROM a RIGHT JOIN b USING (i, j)", "{[a RIGHT b USING i j]}"},
      {u"SELECT * FROM a FULL OUTER JOIN b ON a.i = b.i", "{[a FULL b ON]}"},
      {u"SELECT * FROM a NATURAL JOIN b", "{[a NATURAL INNER b]}"},
      {u"SELECT * FROM a CROSS JOIN b, c", "{[a CROSS b]}, c"},
      {u"SELECT * FROM a JOIN b ON a.x = b.x JOIN c USING (y)", "{[{[a INNER b ON]} INNER c USING y]}"},
      {u"SELECT * FROM a JOIN b ON a.x = b.x CROSS JOIN c NATURAL LEFT JOIN d",
       "{[{[{[a INNER b ON]} CROSS c]} NATURAL LEFT d]}"},
      {u"SELECT * FROM a JOIN b ON a.x = b.x j (p, q)", "{[a INNER b ON]} j (p,q)"},
      {u"SELECT * FROM (SELECT * FROM u) d", "{({SELECT})} d"},
      {u"SELECT * FROM (SELECT * FROM u) d, v", "{({SELECT})} d, v"},
      {u"SELECT * FROM (SELECT * FROM u UNION SELECT * FROM w) d", "{({SELECT UNION SELECT})} d"},
      {u"SELECT * FROM (u JOIN v ON u.a = v.a) AS j JOIN w ON j.a = w.a", "{[{[u INNER v ON]} j INNER w ON]}"},
      {u"SELECT * FROM TABLE(f(1, 2)) AS r", "TABLE f/2 r"},
      {u"SELECT * FROM TABLE(g()) r (a)", "TABLE g/0 r (a)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    // ASSERT ends the whole test at the first text that does not parse, as there would be no list
    // to walk.
    ASSERT_TRUE(Build(std::u16string(c.Text)));
    // A SELECT's FROM list is complete after those of its derived tables.
    ASSERT_FALSE(fFromLists.empty());
    EXPECT_EQ(Walk(fFromLists.back()), c.From);
    CheckOwners(fFromLists.back());
  }
}

TEST_F(SqlTableBuildersTest, QueryStatementsBuildTableExpressions)
{
  struct TCase {
    std::u16string_view Text;
    std::string Tree;
  };
  // INTERSECT binds primaries within a term, UNION and EXCEPT bind terms. In the third row the
  // SELECT on t is the first term, and the one further term holds u with v and w as its later
  // primaries.
  const TCase cases[] = {
      {u"SELECT * FROM t", "{SELECT}"},
      {u"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT SELECT c FROM v", "{SELECT UNION ALL SELECT EXCEPT SELECT}"},
      {u"SELECT a FROM t UNION DISTINCT SELECT b FROM u INTERSECT ALL SELECT c FROM v INTERSECT SELECT d FROM w",
       "{SELECT UNION SELECT INTERSECT ALL SELECT INTERSECT SELECT}"},
      {u"SELECT a FROM t INTERSECT SELECT b FROM u UNION SELECT c FROM v",
       "{SELECT INTERSECT SELECT UNION SELECT}"},
      {u"(SELECT a FROM t)", "{(SELECT)}"},
      {u"(SELECT a FROM t UNION SELECT b FROM u) EXCEPT SELECT c FROM v", "{({SELECT UNION SELECT}) EXCEPT SELECT}"},
      {u"a JOIN b ON a.x = b.x", "{[a INNER b ON]}"},
      {u"TABLE(f(1)) UNION TABLE(g(1, 2))", "{TABLE f/1 UNION TABLE g/2}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    ASSERT_TRUE(Build(std::u16string(c.Text)));
    TqvSqlTableExp* exp = Statement();
    ASSERT_TRUE(exp);
    EXPECT_EQ(Walk(exp), c.Tree);
    CheckOwners(exp);
  }
}

TEST_F(SqlTableBuildersTest, InsertTakesATableExpressionAsItsSource)
{
  struct TCase {
    std::u16string_view Text;
    std::string Tree;
  };
  // In the second row the parentheses are the column list, in the third they belong to the source
  // and show up in its tree.
  const TCase cases[] = {
      {u"INSERT INTO t SELECT * FROM u", "{SELECT}"},
      {u"INSERT INTO t (a, b) SELECT * FROM u UNION SELECT * FROM v", "{SELECT UNION SELECT}"},
      {u"INSERT INTO t (SELECT * FROM u)", "{(SELECT)}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    ASSERT_TRUE(Build(std::u16string(c.Text)));
    ASSERT_EQ(fBatch->GetStatementCount(), 1);
    auto* insert = dynamic_cast<TqvSqlINSERT*>(fBatch->GetStatement(0));
    ASSERT_TRUE(insert);
    auto* source = dynamic_cast<TqvSqlTableExp*>(insert->GetQuery());
    ASSERT_TRUE(source);
    EXPECT_EQ(Walk(source), c.Tree);
    // The source must hang directly under the INSERT, with no node in between.
    EXPECT_EQ(source->GetParent(), insert);
  }
  // The source takes no correlation name.
  EXPECT_EQ(Utf8(sqltest::MessageOf<platform::EInvalidCast>(
                [&] { Build(u"INSERT INTO t (a JOIN b ON a.x = b.x) j"); })),
            "Invalid class typecast");
}

// Two kinds of refusal: a misplaced correlation name passes the grammar and fails in the builders
// with an exception, whereas the missing alias of a table function is a syntax error, for which
// Build returns false.
TEST_F(SqlTableBuildersTest, MisplacedCorrelationNameAndMissingFunctionAliasAreRefused)
{
  // A correlation name needs a FROM item around its table expression.
  for (std::u16string_view text : {u"a JOIN b ON a.x = b.x j", u"(a JOIN b ON a.x = b.x) x",
                                   u"SELECT * FROM (a JOIN b ON a.x = b.x j) k"}) {
    SCOPED_TRACE(Utf8(text));
    EXPECT_EQ(Utf8(sqltest::MessageOf<platform::EInvalidCast>([&] { Build(std::u16string(text)); })),
              "Invalid class typecast");
  }
  // TABLE(f(...)) in FROM requires its correlation name.
  EXPECT_FALSE(Build(u"SELECT * FROM TABLE(f(1, 2))"));
}

}  // namespace
}  // namespace qvSQLParseTables_test
}  // namespace quill
