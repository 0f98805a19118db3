// The builders of value expressions, literals, search conditions and data
// types, driven through the real grammar and parser: the conditions of
// «RETURN condition» and the types and defaults of «DECLARE x type
// [DEFAULT value]», whose statement builders the fixture installs. Each
// table row gives the text, the tree as a structural walk describes it and
// the tree's own text form.
#include "engine/sql/front/qvSQLParseBuilders.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpBetween.h"
#include "engine/sql/expressions/qvsqlCondExpCase.h"
#include "engine/sql/expressions/qvsqlCondExpCast.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpContains.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "engine/sql/expressions/qvsqlCondExpLike.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill {
namespace qvSQLParseBuilders_test {
namespace {

using namespace sqlbuild;

// Expected trees are narrow strings while names and literal texts come as UTF-16, so the walk
// converts each piece here before joining it; gtest can then print both sides of a mismatch.
std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// ---------------------------------------------------------------------------
// The structural walk: every node kind with the fields its builder sets.

std::string Walk(const TqvSqlNode* aNode);

// One pair of parentheses encloses the whole expression, with its terms and factors in a flat row.
// «1 + 2 * 3» has two terms, the second with two factors, and gives "(int 1 + int 2 * int 3)";
// grouping shows in the operator kinds, not in further brackets.
std::string Walk(const TqvSqlSimpleExpression* aExpression)
{
  // An absent operand is legal in several nodes, such as SUBSTRING without FOR, and prints as "-".
  // The NULL literal is a node of its own and prints as "null", so the two stay apart in the
  // expected text.
  if (!aExpression)
    return "-";
  // Both tables are indexed by the stored operator value, so their order must match it: 0, 1, 2
  // for plus, minus and concatenation, 0 and 1 for times and divide. The index is not checked; a
  // new operator needs its entry here.
  static const char* const kAdd[] = {" + ", " - ", " || "};
  static const char* const kMul[] = {" * ", " / "};
  std::string text = "(";
  for (int32_t t = 0; t < aExpression->GetTermCount(); ++t) {
    const TqvSqlTerm* term = aExpression->GetTerm(t);
    if (t)
      text += kAdd[term->GetAddOp()];
    // The first term has no operator before it and so must have no token, while each later one
    // must keep the token of its operator. These checks run inside the walk, so each walked
    // expression is tested for it even though the text shows nothing of it.
    EXPECT_EQ(term->GetToken() != nullptr, t > 0);
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      const TqvSqlFac* factor = term->GetFactor(f);
      if (f)
        text += kMul[factor->GetMulOp()];
      // The same rule one level down: in «a * b / c» the factor a has no operator token, b and c
      // have one each.
      EXPECT_EQ(factor->GetOperatorToken() != nullptr, f > 0);
      // The minus belongs to the factor and not to its operand, so «-x» reads "(-col x)". A
      // negative default literal has no factor around it and shows its sign inside the number, as
      // in "int -5".
      if (factor->GetUnaryMinus())
        text += "-";
      text += Walk(factor);
    }
  }
  return text + ")";
}

// Braces mark a condition and parentheses an expression, which keeps «(a = b) * 2» readable as
// "{(cond {(col a) = (col b)} * int 2)}". There is no null check here: the general overload and
// QV_CHECK_TREES both sort out null before they get here.
std::string Walk(const TqvSqlCondExp* aCondition)
{
  std::string text = "{";
  for (int32_t t = 0; t < aCondition->GetTermCount(); ++t) {
    if (t)
      text += " OR ";
    const TqvSqlCondTerm* term = aCondition->GetTerm(t);
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      const TqvSqlCondFactor* factor = term->GetFactor(f);
      if (f)
        text += " AND ";
      // This NOT is the factor's own. Predicates with a negated form keep a second flag that is
      // printed after the value, so «NOT x IN (1, 2)» and «x NOT IN (1, 2)» give different walks.
      text += (factor->GetNot() ? "NOT " : "") + Walk(factor->GetPredicate());
    }
  }
  return text + "}";
}

// Prints every part of the name that is set. «db.t.c» gives "db.t.c" here although the tree's own
// text form is " t.c", so the database name is checked by the walk alone.
std::string Name(const TqvSqlFieldRef& aRef)
{
  std::string text;
  if (!aRef.GetDatabaseName().empty())
    text += Utf8(aRef.GetDatabaseName()) + ".";
  if (!aRef.GetTableName().empty())
    text += Utf8(aRef.GetTableName()) + ".";
  text += aRef.IsAllColumns() ? "*" : Utf8(aRef.GetFieldName());
  // Brackets appear when there is at least one argument: «f(1, 2)» gives "f[(int 1),(int 2)]", but
  // «f()» gives plain "f", the same as a column of that name.
  if (aRef.GetArgumentCount()) {
    text += "[";
    for (int32_t i = 0; i < aRef.GetArgumentCount(); ++i)
      text += (i ? "," : "") + Walk(aRef.GetArgument(i));
    text += "]";
  }
  return text;
}

// Finds the class of the node by trying casts in turn and calls itself for the children. The first
// matching cast wins, so a class derived from another one tested here has to come before its base.
// A new node class needs a branch, with the fields its builder sets.
std::string Walk(const TqvSqlNode* aNode)
{
  // Reached for children that may be missing, such as the argument of COUNT(*), which gives "COUNT
  // -", or a CASE without a result for ELSE. All later branches may rely on a node being there.
  if (!aNode)
    return "-";
  // Expressions and conditions go to their own overloads through the typed pointer. Passing aNode
  // on unchanged would pick this overload again and recurse without end.
  if (auto* e = dynamic_cast<const TqvSqlSimpleExpression*>(aNode))
    return Walk(e);
  if (auto* c = dynamic_cast<const TqvSqlCondExp*>(aNode))
    return Walk(c);
  // Factors.
  if (auto* f = dynamic_cast<const TqvSqlFacLit*>(aNode))
    return Walk(f->GetOperand());
  if (auto* f = dynamic_cast<const TqvSqlFacColumn*>(aNode))
    return "col " + Name(*f->GetFieldRef());
  if (auto* f = dynamic_cast<const TqvSqlFacFunc*>(aNode))
    return Walk(f->GetOperand());
  // DISTINCT is printed but ALL is not, since the node has just the one flag: «SUM(ALL a)» and
  // «SUM(a)» both walk as "SUM (col a)".
  if (auto* f = dynamic_cast<const TqvSqlFacAgg*>(aNode)) {
    const TqvSqlAggregate& a = f->Aggregate();
    return Utf8(SqlAggregateName(a.GetKind())) + (a.GetDistinct() ? " DISTINCT" : "") + " " + Walk(a.GetArgument());
  }
  if (auto* f = dynamic_cast<const TqvSqlFacCond*>(aNode))
    return "cond " + Walk(f->GetOperand());
  if (auto* f = dynamic_cast<const TqvSqlFacSub*>(aNode))
    return "sub " + Walk(f->GetOperand());
  // Parameters are numbered from 0 in the order of the text, so «? + ?» gives "(?0 + ?1)".
  if (auto* f = dynamic_cast<const TqvSqlFacParm*>(aNode))
    return "?" + std::to_string(f->GetNumber());
  // Literals.
  if (auto* l = dynamic_cast<const TqvSqlIntegerLiteral*>(aNode))
    return "int " + std::to_string(l->Value());
  // The wide flag holds for the whole literal after adjacent pieces are joined: «'ab' N 'cd'» is
  // one literal, "nstr 'abcd'".
  if (auto* l = dynamic_cast<const TqvSQLStringLiteral*>(aNode))
    return (l->GetWide() ? "nstr '" : "str '") + Utf8(l->GetText()) + "'";
  if (auto* l = dynamic_cast<const TqvSqlUnicodeLiteral*>(aNode))
    return "ustr '" + Utf8(l->GetText()) + "' esc " + Utf8(l->GetEscape());
  // The null state is asked first because UNKNOWN is a boolean literal without a value; AsBoolean
  // is called just for the other two.
  if (auto* l = dynamic_cast<const TqvSqlBooleanLiteral*>(aNode))
    return l->Value().IsNull() ? "bool null" : l->Value().AsBoolean() ? "bool true" : "bool false";
  // Sign, quoted text and the two field numbers. «INTERVAL -'3' DAY TO HOUR» gives "-'3' 3-4";
  // with a single field the end is 0, so «INTERVAL '2' YEAR» ends in "1-0".
  if (auto* l = dynamic_cast<const TqvSqlIntervalLiteral*>(aNode))
    return std::string("interval ") + (l->GetNegative() ? "-" : "+") + Utf8(l->GetText()) + " " +
           std::to_string(l->GetStartField()) + "-" + std::to_string(l->GetEndField());
  // The two spellings of a blob fill different fields, and the two are printed one after the
  // other. «X '0A0B' 'FF'» gives "'0A0B''FF'" with the quotes of both pieces kept, «[0A0B]» gives
  // "[0A0B]".
  if (auto* l = dynamic_cast<const TqvSqlBlobLiteral*>(aNode))
    return "blob " + Utf8(l->GetHexText()) + Utf8(l->GetBracketText());
  if (dynamic_cast<const TqvSqlNullLiteral*>(aNode))
    return "null";
  // One branch serves the literals that merely keep their text. The class name less its first six
  // characters tells them apart, as in "DateLiteral" or "FloatLiteral". The more specific literal
  // branches stand above it and so get the first try.
  if (auto* l = dynamic_cast<const TqvSqlTextLiteral*>(aNode))
    return Utf8(l->ClassName().substr(6)) + " " + Utf8(l->GetText());
  // Functions.
  if (auto* c = dynamic_cast<const TqvSqlsfCase*>(aNode)) {
    std::string text = "CASE";
    // The operand decides which clause list is read: with one, each WHEN holds a value to compare
    // with it; without one, each WHEN holds a whole condition. That is why «CASE a WHEN 1» prints
    // "(int 1)" and «CASE WHEN a = 1» prints a condition in braces.
    if (c->GetOperand()) {
      text += " " + Walk(c->GetOperand());
      for (int32_t i = 0; i < c->GetSimpleClauses()->GetCount(); ++i) {
        auto* clause = c->GetSimpleClauses()->GetClause(i);
        text += " WHEN " + Walk(clause->GetValue()) + " THEN " + Walk(clause->GetResult());
      }
    } else {
      for (int32_t i = 0; i < c->GetSearchedClauses()->GetCount(); ++i) {
        auto* clause = c->GetSearchedClauses()->GetClause(i);
        text += " WHEN " + Walk(clause->GetCondition()) + " THEN " + Walk(clause->GetResult());
      }
    }
    // A NULL result and ELSE NULL are stored as no expression at all, so both print "-" and not
    // "null".
    return text + " ELSE " + Walk(c->GetElse());
  }
  if (auto* c = dynamic_cast<const TqvSqlsfCast*>(aNode)) {
    // Size, decimals, code page and locale are read through a non-const pointer, the node's type
    // and flags through the const one. The numbers follow as type/size/decimals: VARCHAR(20) with
    // code page 1252 and locale 1031 gives "24/20/0 cp 1252 lc 1031".
    auto* cast = const_cast<TqvSqlsfCast*>(c);
    return "CAST " + Walk(c->GetSource()) + " AS " + std::to_string(c->GetTargetType()) + "/" +
           std::to_string(cast->GetSize(nullptr)) + "/" + std::to_string(cast->GetDecimals(nullptr)) + " cp " +
           std::to_string(cast->GetCodePage()) + " lc " + std::to_string(cast->GetLocaleId()) +
           (c->GetCompareFlags() ? " flags" : "");
  }
  if (auto* c = dynamic_cast<const TqvSqlsfCharLen*>(aNode))
    return "CHAR_LENGTH " + Walk(c->GetArgument()) + " octets " + std::to_string(c->GetOctets());
  // CHAR_LENGTH and OCTET_LENGTH are separate classes, so «CHAR_LENGTH(s USING OCTETS)» does not
  // turn into the second one but shows as the first with "octets 1".
  if (auto* c = dynamic_cast<const TqvSqlsfOctetLen*>(aNode))
    return "OCTET_LENGTH " + Walk(c->GetArgument());
  if (auto* c = dynamic_cast<const TqvSqlsfCoalesce*>(aNode)) {
    std::string text = "COALESCE";
    for (int32_t i = 0; i < c->GetArgumentCount(); ++i)
      text += " " + Walk(c->GetArgument(i));
    return text;
  }
  if (auto* c = dynamic_cast<const TqvSqlsfExtract*>(aNode))
    return "EXTRACT " + std::to_string(c->GetField()) + " " + Walk(c->GetArgument());
  if (auto* c = dynamic_cast<const TqvSqlsfNullIf*>(aNode))
    return "NULLIF " + Walk(c->GetFirst()) + " " + Walk(c->GetSecond());
  if (auto* c = dynamic_cast<const TqvSqlsfPosition*>(aNode))
    return "POSITION " + Walk(c->GetSearch()) + " IN " + Walk(c->GetSource()) + " octets " +
           std::to_string(c->GetOctets());
  if (auto* c = dynamic_cast<const TqvSqlsfSubString*>(aNode))
    return "SUBSTRING " + Walk(c->GetSource()) + " FROM " + Walk(c->GetStart()) + " FOR " + Walk(c->GetLength()) +
           " octets " + std::to_string(c->GetOctets());
  if (dynamic_cast<const TqvSqlsfSystemRow*>(aNode))
    return "SYSTEM_ROW";
  // The mode is 0 when none is written, 1 for LEADING and 2 for TRAILING. In «TRIM(s)» the sole
  // operand is the first one and the source is missing, hence "TRIM 0 (col s) FROM -".
  if (auto* c = dynamic_cast<const TqvSqlsfTrim*>(aNode))
    return "TRIM " + std::to_string(c->GetMode()) + " " + Walk(c->GetFirst()) + " FROM " + Walk(c->GetSource());
  // Predicates.
  if (auto* p = dynamic_cast<const TqvSqlCPSimple*>(aNode)) {
    // A bare value used as a condition is a comparison without an operator. Its left side is the
    // whole predicate, and returning here keeps a right side from being printed for it.
    if (p->GetOperator() == qvRelOpNone)
      return Walk(p->GetLeft());
    // A quantified comparison has a clause in place of the right operand. SOME and ANY share one
    // meaning and one flag value, so both print "ANY".
    std::string right = p->GetClause() ? std::string(p->GetClause()->GetAll() ? "ALL " : "ANY ") +
                                             Walk(p->GetClause()->GetSubQuery())
                                       : Walk(p->GetRight());
    return Walk(p->GetLeft()) + " " + Utf8(SqlRelOpText(p->GetOperator())) + " " + right;
  }
  if (auto* p = dynamic_cast<const TqvSqlCPBetween*>(aNode))
    return Walk(p->GetValue()) + (p->GetNot() ? " NOT" : "") + " BETWEEN " + Walk(p->GetLower()) + " " +
           Walk(p->GetUpper());
  // Without ESCAPE the escape expression is missing and prints "-", which tells it from an escape
  // that was given.
  if (auto* p = dynamic_cast<const TqvSqlCPLike*>(aNode))
    return Walk(p->GetValue()) + (p->GetNot() ? " NOT" : "") + " LIKE " + Walk(p->GetPattern()) + " ESC " +
           Walk(p->GetEscape()) + (p->GetIgnoreCase() ? " IC" : "");
  if (auto* p = dynamic_cast<const TqvSqlCPIn*>(aNode)) {
    // For IN the negation is kept by the list object and not by the predicate, unlike BETWEEN and
    // LIKE.
    std::string text = Walk(p->GetValue()) + (p->GetList()->GetNot() ? " NOT" : "") + " IN";
    if (auto* sub = dynamic_cast<const TqvSqlInSub*>(p->GetList()))
      return text + " " + Walk(sub->GetSubQuery());
    // What is not a sub-query is taken to be an expression list without a further test. Another
    // kind of IN list would need its own branch before this cast.
    auto* list = static_cast<const TqvSqlInSimple*>(p->GetList())->GetExpressions();
    for (int32_t i = 0; i < list->GetCount(); ++i)
      text += " " + Walk(list->GetExpression(i));
    return text;
  }
  // The kind is 0 when neither word is written, 1 for PARTIAL and 2 for FULL.
  if (auto* p = dynamic_cast<const TqvSqlCPMatch*>(aNode))
    return Walk(p->GetValue()) + " MATCH" + (p->GetUnique() ? " UNIQUE" : "") + " kind " +
           std::to_string(p->GetKind()) + " " + Walk(p->GetSubQuery());
  // The kinds in the expected rows are 0 for NULL, 1 for TRUE, 2 for FALSE and 3 for UNKNOWN.
  if (auto* p = dynamic_cast<const TqvSqlCPIs*>(aNode))
    return Walk(p->GetOperand()) + " IS" + (p->GetNot() ? " NOT " : " ") + std::to_string(p->GetKind());
  if (auto* p = dynamic_cast<const TqvSqlCPExists*>(aNode))
    return "EXISTS " + Walk(p->GetSubQuery());
  if (auto* p = dynamic_cast<const TqvSqlCPUnique*>(aNode))
    return "UNIQUE " + Walk(p->GetSubQuery());
  if (auto* p = dynamic_cast<const TqvSqlCPContains*>(aNode)) {
    std::string text = "CONTAINS " + Utf8(p->GetTargetName());
    for (int32_t t = 0; t < p->GetTermCount(); ++t) {
      // Each joining word brings its own leading blank and the factor adds the next one, so «'a'
      // AND NOT 'b' OR 'c'» comes out as " (str 'a') AND NOT (str 'b') OR (str 'c')".
      text += t ? " OR" : "";
      for (int32_t f = 0; f < p->GetTerm(t)->GetFactorCount(); ++f) {
        const TqvSqlFullTextSearchFactor* factor = p->GetTerm(t)->GetFactor(f);
        text += std::string(f ? " AND" : "") + (factor->GetNot() ? " NOT " : " ") + Walk(factor->GetExpression());
      }
    }
    return text;
  }
  if (dynamic_cast<const sqltest::TqvSqlSELECT*>(aNode))
    return "SELECT";
  // A class without a branch still yields text, "?" and its name, so a row that meets one fails
  // with the name in the message instead of passing unnoticed.
  return "?" + Utf8(aNode->ClassName());
}

// Every node below aRoot has its parent as parent and the root's owner. The
// walk visits a node before its children: a node followed by one that is
// not its child has none, so it is nobody's parent (a predicate whose
// operand stayed under the factor fails this). Children held through a
// list the walk does not visit (CASE's WHEN clauses) are left out.
void CheckParents(TqvSqlNode* aRoot)
{
  // The callback is a plain function without captures, so what it needs travels through the user
  // data pointer: the expected owner and the list of visited nodes in order.
  struct TCheck {
    TqvSqlRootNode* Owner;
    std::vector<TqvSqlNode*> Visited;
  } check{aRoot->GetOwnerStatement(), {}};
  aRoot->ForEachNode(
      [](void* aUserData, TqvSqlNode* aNode, void*) {
        auto& c = *static_cast<TCheck*>(aUserData);
        c.Visited.push_back(aNode);
        // Nodes directly under the fake SELECT are excused from the owner check, because there the
        // owner need not be the root's statement.
        if (!dynamic_cast<sqltest::TqvSqlSELECT*>(aNode->GetParent()))
          EXPECT_EQ(aNode->GetOwnerStatement(), c.Owner) << Utf8(aNode->ClassName());
      },
      &check, nullptr, false);
  // With nothing visited the loops below would pass without having checked anything. ASSERT
  // returns from the function, which is possible because it returns void.
  ASSERT_FALSE(check.Visited.empty());
  // Collects each node that some visited node names as its parent, to be looked up in the loop
  // below.
  std::set<TqvSqlNode*> parents;
  for (TqvSqlNode* node : check.Visited)
    parents.insert(node->GetParent());
  const std::set<TqvSqlNode*> visited(check.Visited.begin(), check.Visited.end());
  // Take the order F, P, L, R, where predicate P under factor F has operands L and R. If L still
  // names F as its parent, it follows P without being its child, so P should be nobody's parent; R
  // names P, and the check fails. A node whose parent was not visited is skipped.
  for (size_t i = 1; i < check.Visited.size(); ++i)
    if (check.Visited[i]->GetParent() != check.Visited[i - 1] && visited.count(check.Visited[i]->GetParent()))
      EXPECT_EQ(parents.count(check.Visited[i - 1]), 0u)
          << Utf8(check.Visited[i]->ClassName()) << " after " << Utf8(check.Visited[i - 1]->ClassName());
}

// ---------------------------------------------------------------------------
// The fixture: builders of RETURN and DECLARE that keep what the expression
// builders made, and a SELECT builder making the fake SELECT.

struct TBuilt {
  TqvSqlNodePtr Node;                       // the condition or the default literal
  std::optional<TqvSqlTypeSpec> Type;
};
// Builders are registered as plain function pointers and cannot carry the fixture with them, so
// this is their way to its result. It is set from SetUp to TearDown, and the builders below may
// run only between the two.
TBuilt* gBuilt = nullptr;

// RETURN [ CondExp | ReturnQuery ]: the condition.
TqvSqlRootNode* BuildReturn(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // An owner holds the statement until the release at the end, so it is freed when BuildSqlCondExp
  // throws, as the refusal tests make it do.
  TqvSqlOwned<sqltest::TFakeStatement> statement(platform::Create<sqltest::TFakeStatement>(aParent));
  aParser.SkipTokens(1);
  // Present and Alternative do more than test: they step over items that recognition recorded.
  // They have to be called once each and in grammar order, optional part first and choice second,
  // or the builders after them would read the wrong items.
  EXPECT_TRUE(Present(aParser));
  EXPECT_EQ(Alternative(aParser, 2), 0);
  // The condition gets the statement as its parent but is owned by gBuilt, so the test can look at
  // it after the parse. It has to be freed before the batch that holds the statement.
  gBuilt->Node.reset(BuildSqlCondExp(aParser, statement.get()));
  return statement.release();
}

// DECLARE Identifier { "," Identifier } ( DataType [ "DEFAULT" DefaultValue ] | ... ): the type
// and a default literal.
TqvSqlRootNode* BuildDeclare(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TFakeStatement> statement(platform::Create<sqltest::TFakeStatement>(aParent));
  aParser.SkipTokens(1);
  // Each name is one round: a present item, the identifier token and, if one follows, the comma.
  // For «x INT» the first answer is yes for x and the second is no, which ends the list and leaves
  // the parser at the type.
  while (Present(aParser)) {
    aParser.SkipTokens(1);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  EXPECT_EQ(Alternative(aParser, 2), 0);
  // The type is stored by value in the optional; its compare flags are a node made under the
  // statement.
  gBuilt->Type = BuildSqlDataType(aParser, statement.get());
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    // The choice is read in either case, and then the tokens of the chosen form are passed: a
    // literal by its builder, a keyword by one skip. DEFAULT NULL takes the second way and leaves
    // Node empty.
    if (Alternative(aParser, 12) == 1)  // DefaultLiteral; the others are single keywords
      gBuilt->Node.reset(BuildSqlDefaultLiteral(aParser, statement.get()));
    else
      aParser.SkipTokens(1);
  }
  return statement.release();
}

// The production name is a template argument, so each instance is an ordinary function that fits
// the builder table and still knows which production to step over.
template <const char16_t* Production>
TqvSqlNode* BuildFakeQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  // Passes the items and tokens of the whole query without building them. The counts that Build
  // compares at the end therefore still agree for texts with sub-queries.
  aParser.SkipProduction(Production);
  return select.release();
}
// The names are arrays at namespace scope because a string literal cannot be given directly as a
// template argument.
constexpr char16_t kSelectStatement[] = u"SelectStatement";
constexpr char16_t kTableExp[] = u"TableExp";

// Build runs a text through tokenizer, parser and builders, and the registered RETURN and DECLARE
// builders leave their results in fBuilt. Condition and Type wrap it and hand out views of that
// one slot, so what they return lasts until the next Build, which frees or replaces it.
class SqlBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The builder tables are shared by the whole program. The entries found are kept first and put
    // back in TearDown, so that other tests meet them as they were.
    fSaved[0] = GetSqlStatementBuilder(TqvSqlStatementKind::Return);
    fSaved[1] = GetSqlStatementBuilder(TqvSqlStatementKind::Declare);
    fSavedQuery[0] = GetSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement);
    fSavedQuery[1] = GetSqlQueryBuilder(TqvSqlQueryProduction::TableExp);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Return, &BuildReturn);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Declare, &BuildDeclare);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildFakeQuery<kSelectStatement>);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildFakeQuery<kTableExp>);
    gBuilt = &fBuilt;
  }
  void TearDown() override
  {
    // Also undoes what a test itself changed, such as the SELECT builder that
    // SubQueriesNeedTheQueryBuilders takes out.
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Return, fSaved[0]);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Declare, fSaved[1]);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, fSavedQuery[0]);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, fSavedQuery[1]);
    gBuilt = nullptr;
    // Frees the trees here rather than leaving it to the destructor of the fixture.
    Reset();
  }

  void Reset()
  {
    // Users go before what they use: the node before the batch with its parent statement, and both
    // before the tokens that literals and type specs refer to. The text itself stays, as Build
    // replaces it after this call.
    fBuilt.Node.reset();
    fBuilt.Type.reset();
    fBatch.reset();
    fTokens.reset();
  }
  // Parses and builds aText (builders' exceptions pass); false for a
  // syntax error. The builders must step over exactly the items and tokens
  // recognition recorded.
  bool Build(std::u16string aText)
  {
    // Has to come before the text is replaced, since the old tokens point into the old text. It
    // also makes a failed or refused build leave no earlier result behind.
    Reset();
    // The text is a member because the tokens refer into it and tests read them, for example a
    // collation name, after this function has returned.
    fText = std::move(aText);
    TqvSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(fText.data(), static_cast<int32_t>(fText.size()), fTokens, false))
      return false;
    TqvSQLParser parser(fTokens.get());
    if (!parser.Parse())
      return false;
    // After recognition the position is the end of the recorded items. Building reads them again
    // from the start, so it must come to the same number; a builder that forgets one Present ends
    // short of it.
    const int32_t items = parser.GetOutputPosition();
    parser.Build();
    // Reached only when no builder threw. After an exception fBatch is still empty from Reset,
    // which RefusalsWhileBuilding checks.
    fBatch = parser.TakeResult();
    EXPECT_EQ(parser.GetOutputPosition(), items) << Utf8(fText);
    EXPECT_EQ(parser.GetTokenIndex(), fTokens->GetCount()) << Utf8(fText);
    return true;
  }
  TqvSqlCondExp* Condition(std::u16string_view aText)
  {
    // Failures are reported with EXPECT, so the function goes on and may return null; callers test
    // the pointer before they use it.
    EXPECT_TRUE(Build(u"RETURN " + std::u16string(aText))) << Utf8(aText);
    auto* condition = dynamic_cast<TqvSqlCondExp*>(fBuilt.Node.get());
    EXPECT_TRUE(condition) << Utf8(aText);
    return condition;
  }
  const TqvSqlTypeSpec& Type(std::u16string_view aText)
  {
    EXPECT_TRUE(Build(u"DECLARE x " + std::u16string(aText))) << Utf8(aText);
    // When the build failed there is no type to refer to. A default one is put in its place, so
    // the reference is valid and the caller's checks fail in the normal way.
    if (!fBuilt.Type)
      fBuilt.Type.emplace();
    return *fBuilt.Type;
  }
  // The message of the internal SQL error building aText raises.
  std::string BuildError(std::u16string_view aText)
  {
    // Takes the whole statement with its keyword, unlike Condition and Type, so the positions in
    // the expected messages can be counted straight from the text in the test.
    return Utf8(sqltest::MessageOf<EqvInternalSQLException>([&] { Build(std::u16string(aText)); }));
  }

  // Declared first and so destroyed last, after the nodes, the batch and the tokens below it.
  sqltest::TFakeNodeRegistration fRegistration;
  std::u16string fText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  TBuilt fBuilt;  // freed before the batch its nodes hang under
  TqvSqlStatementBuilder fSaved[2] = {};
  TqvSqlQueryBuilder fSavedQuery[2] = {};
};

// Walk and Sql check different things: the first the fields the builder set, the second how the
// tree prints itself. They may differ for one row, as with a code page that shows in the walk and
// not in the text.
struct TTreeCase {
  std::u16string_view Text;
  std::string Walk;
  std::string Sql;  // the condition's own text form
};

// As a macro it reports each failure at the line of the test that uses it, which is the same for
// all rows; the trace adds the text of the row. A row that gives no condition is recorded as
// failed and skipped, and the others still run.
#define QV_CHECK_TREES(cases)                                                   \
  for (const TTreeCase& c : cases) {                                            \
    SCOPED_TRACE(Utf8(c.Text));                                                 \
    TqvSqlCondExp* condition = Condition(c.Text);                               \
    if (!condition)                                                             \
      continue;                                                                 \
    EXPECT_EQ(Walk(condition), c.Walk);                                         \
    EXPECT_EQ(Utf8(condition->ToString()), c.Sql);                              \
    CheckParents(condition);                                                    \
  }

TEST_F(SqlBuildersTest, ValueExpressionsBuildTheirTrees)
{
  // Blanks in the third column count, including the leading and doubled ones. «a || b - c» shows
  // that concatenation and minus are on one level and stay in written order. In «CAST(NULL AS
  // INT)» the source is missing ("-"), while in «1 + NULL» the same word is a literal ("null").
  const std::vector<TTreeCase> cases = {
      {u"1 + 2 * 3", "{(int 1 + int 2 * int 3)}", " 1 +  2 *  3"},
      {u"a || b - c", "{(col a || col b - col c)}", " a ||  b -  c"},
      {u"a * b / c", "{(col a * col b / col c)}", " a *  b /  c"},
      {u"-x", "{(-col x)}", " -  x"},
      {u"? + ?", "{(?0 + ?1)}", " ? /* 0 */ +  ? /* 1 */"},
      {u"(a = b) * 2", "{(cond {(col a) = (col b)} * int 2)}", " ( a = b) *  2"},
      {u"(SELECT 1 FROM t)", "{(sub SELECT)}", " (SELECT )"},
      {u"db.t.c", "{(col db.t.c)}", " t.c"},
      {u"t.*", "{(col t.*)}", " t.*"},
      {u"f(1, 2)", "{(col f[(int 1),(int 2)])}", " f(1, 2)"},
      {u"f()", "{(col f)}", " f"},
      {u"X", "{(col X)}", " X"},
      {u"COUNT(*)", "{(COUNT -)}", " COUNT(*)"},
      {u"COUNT(DISTINCT a)", "{(COUNT DISTINCT (col a))}", " COUNT( DISTINCT a)"},
      {u"COUNT(MAX(a))", "{(COUNT (MAX (col a)))}", " COUNT( ALL MAX( ALL a))"},
      {u"SUM(ALL a) + LIST(b)", "{(SUM (col a) + LIST (col b))}", " SUM( ALL a) +  LIST( ALL b)"},
      {u"CASE a WHEN 1 THEN 'x' WHEN 2 THEN NULL ELSE NULL END",
       "{(CASE (col a) WHEN (int 1) THEN (str 'x') WHEN (int 2) THEN - ELSE -)}", " CASE  a   WHEN  1 THEN 'x' WHEN  2 THEN  NULL ELSE NULL END"},
      {u"CASE WHEN a = 1 THEN 2 ELSE 3 END", "{(CASE WHEN {(col a) = (int 1)} THEN (int 2) ELSE (int 3))}", " CASE   WHEN  a = 1 THEN  2 ELSE  3 END"},
      {u"CAST(NULL AS INT)", "{(CAST - AS 8/0/0 cp 0 lc 0)}", " CAST(NULL AS  INT )"},
      {u"CAST(1 + NULL AS VARCHAR(20) CODEPAGE 1252 LOCALE 1031 IGNORE WIDTH)",
       "{(CAST (int 1 + null) AS 24/20/0 cp 1252 lc 1031 flags)}", " CAST( 1 + NULL AS  NULLSTRING(20) )"},
      {u"CHAR_LENGTH(s USING OCTETS) + CHARACTER_LENGTH(s USING CHARACTERS)",
       "{(CHAR_LENGTH (col s) octets 1 + CHAR_LENGTH (col s) octets 0)}", " CHAR_LENGTH( s USING OCTETS ) +  CHAR_LENGTH( s)"},
      {u"OCTET_LENGTH(s)", "{(OCTET_LENGTH (col s))}", " OCTET_LENGTH( s)"},
      {u"COALESCE(a, b, 1)", "{(COALESCE (col a) (col b) (int 1))}", " COALESCE( a,  b,  1)"},
      {u"EXTRACT(MONTH FROM d)", "{(EXTRACT 2 (col d))}", " EXTRACT(MONTH FROM  d)"},
      {u"NULLIF(a, 0)", "{(NULLIF (col a) (int 0))}", " NULLIF( a ,  0)"},
      {u"POSITION('a' IN s USING OCTETS)", "{(POSITION (str 'a') IN (col s) octets 1)}", " POSITION('a' IN  s)"},
      {u"SUBSTRING(s FROM 2 FOR 3)", "{(SUBSTRING (col s) FROM (int 2) FOR (int 3) octets 0)}", " SUBSTRING( s FROM  2 FOR  3)"},
      {u"SUBSTRING(s FROM 2)", "{(SUBSTRING (col s) FROM (int 2) FOR - octets 0)}", " SUBSTRING( s FROM  2)"},
      {u"SYSTEM_ROW#", "{(SYSTEM_ROW)}", " SYSTEM_ROW#"},
      {u"TRIM(LEADING 'x' FROM s)", "{(TRIM 1 (str 'x') FROM (col s))}", " TRIM(LEADING 'x' FROM  s)"},
      {u"TRIM(TRAILING FROM s)", "{(TRIM 2 - FROM (col s))}", " TRIM(TRAILING  FROM  s)"},
      {u"TRIM(s)", "{(TRIM 0 (col s) FROM -)}", " TRIM(BOTH  s)"},
  };
  QV_CHECK_TREES(cases)
}

TEST_F(SqlBuildersTest, LiteralsKeepTheirTokens)
{
  // Rows with adjacent pieces check the joining: «N 'ab' 'cd'» is one literal. Doubled quotes and
  // Unicode escapes stay as written, so 'it''s' keeps both quotes and \0041 is not turned into a
  // letter. 9223372036854775807 is the largest signed 64-bit value.
  const std::vector<TTreeCase> cases = {
      {u"'it''s'", "{(str 'it''s')}", "'it''s'"},
      {u"N 'ab' 'cd'", "{(nstr 'abcd')}", "'abcd'"},
      {u"'ab' N 'cd'", "{(nstr 'abcd')}", "'abcd'"},
      {u"9223372036854775807", "{(int 9223372036854775807)}", " 9223372036854775807"},
      {u"1.5", "{(FloatLiteral 1.5)}", "1.5"},
      {u"TRUE = FALSE", "{(bool true) = (bool false)}", " TRUE = FALSE"},
      {u"UNKNOWN", "{(bool null)}", " NULL"},
      {u"DATE '2024-01-02'", "{(DateLiteral '2024-01-02')}", " DATE '2024-01-02'"},
      {u"TIME '10:00:00'", "{(TimeLiteral '10:00:00')}", " TIME '10:00:00'"},
      {u"TIMESTAMP '2024-01-02 10:00:00'", "{(TimestampLiteral '2024-01-02 10:00:00')}", " TIMESTAMP '2024-01-02 10:00:00'"},
      {u"GUID '{00000000-0000-0000-0000-000000000001}'", "{(GuidLiteral {00000000-0000-0000-0000-000000000001})}", " GUID '{00000000-0000-0000-0000-000000000001}'"},
      {u"INTERVAL -'3' DAY TO HOUR", "{(interval -'3' 3-4)}", " INTERVAL - '3' DAY TO HOUR"},
      {u"INTERVAL '2' YEAR", "{(interval +'2' 1-0)}", " INTERVAL '2' YEAR"},
      {u"X '0A0B' 'FF'", "{(blob '0A0B''FF')}", "[0A0BFF]"},
      {u"[0A0B]", "{(blob [0A0B])}", "[0A0B]"},
      {u"U&'\\0041' 'b' UESCAPE '!'", "{(ustr '\\0041b' esc !)}", "'\\0041b'"},
      {u"NULL", "{(null)}", "NULL"},
  };
  QV_CHECK_TREES(cases)
}

TEST_F(SqlBuildersTest, ConditionsAndPredicatesBuildTheirTrees)
{
  // AND binds before OR, so «a = 1 OR b = 2 AND NOT c = 3» has two terms, the second with two
  // factors. In «x NOT BETWEEN 1 AND 5 AND y = 2» the first AND belongs to BETWEEN and the second
  // starts a new factor.
  const std::vector<TTreeCase> cases = {
      {u"a = 1 OR b = 2 AND NOT c = 3", "{(col a) = (int 1) OR (col b) = (int 2) AND NOT (col c) = (int 3)}", " a = 1 OR b = 2 AND NOT c = 3"},
      {u"x", "{(col x)}", " x"},
      {u"a <= 1 AND a < 2 AND a > 3 AND a >= 4 AND a <> 5 AND a % 'x' AND a %% 'y'",
       "{(col a) <= (int 1) AND (col a) < (int 2) AND (col a) > (int 3) AND (col a) >= (int 4) AND (col a) <> (int 5) "
       "AND (col a) % (str 'x') AND (col a) %% (str 'y')}",
       " a <= 1 AND a < 2 AND a > 3 AND a >= 4 AND a <> 5 AND a %'x' AND a %%'y'"},
      {u"x NOT BETWEEN 1 AND 5 AND y = 2", "{(col x) NOT BETWEEN (int 1) (int 5) AND (col y) = (int 2)}", " x NOT BETWEEN  1 AND  5 AND y = 2"},
      {u"x BETWEEN a + 1 AND b", "{(col x) BETWEEN (col a + int 1) (col b)}", " x BETWEEN  a +  1 AND  b"},
      {u"x NOT IN (1, 2)", "{(col x) NOT IN (int 1) (int 2)}", " x NOT IN ( 1,  2)"},
      {u"NOT x IN (1, 2)", "{NOT (col x) IN (int 1) (int 2)}", " NOT x IN ( 1,  2)"},
      {u"x IN (SELECT a FROM t)", "{(col x) IN SELECT}", " x IN (SELECT )"},
      {u"x = ANY (SELECT a FROM t) AND x = SOME (SELECT a FROM t) AND x = ALL (SELECT a FROM t)",
       "{(col x) = ANY SELECT AND (col x) = ANY SELECT AND (col x) = ALL SELECT}", " x = ANY (SELECT ) AND x = ANY (SELECT ) AND x = ALL (SELECT )"},
      {u"x IS NOT UNKNOWN AND y IS NULL AND z IS TRUE AND w IS NOT FALSE",
       "{(col x) IS NOT 3 AND (col y) IS 0 AND (col z) IS 1 AND (col w) IS NOT 2}", " x IS NOT UNKNOWN AND y IS NULL AND z IS TRUE AND w IS NOT FALSE"},
      {u"x LIKE 'a%' ESCAPE '\\' IGNORE CASE", "{(col x) LIKE (str 'a%') ESC (str '\\') IC}", " x LIKE 'a%' ESCAPE'\\' IGNORE CASE"},
      {u"x NOT LIKE 'a%'", "{(col x) NOT LIKE (str 'a%') ESC -}", " x NOT LIKE 'a%'"},
      {u"CONTAINS(doc, 'a' AND NOT 'b' OR 'c')", "{CONTAINS doc (str 'a') AND NOT (str 'b') OR (str 'c')}", "CONTAINS(doc, 'a'AND  NOT 'b'OR  'c')"},
      {u"x MATCH PARTIAL (SELECT a FROM t)", "{(col x) MATCH kind 1 SELECT}", " x MATCH PARTIAL(SELECT )"},
      {u"x MATCH UNIQUE FULL (SELECT a FROM t)", "{(col x) MATCH UNIQUE kind 2 SELECT}", " x MATCH UNIQUE FULL(SELECT )"},
      {u"x MATCH (SELECT a FROM t)", "{(col x) MATCH kind 0 SELECT}", " x MATCH(SELECT )"},
      {u"EXISTS (SELECT a FROM t) OR UNIQUE (SELECT a FROM t)", "{EXISTS SELECT OR UNIQUE SELECT}", " EXISTS (SELECT ) OR UNIQUE (SELECT )"},
      {u"NULL = x", "{(null) = (col x)}", "NULL = x"},
      // Each level looks past its operands, which hold the levels below.
      {u"((x IN (1, 2) OR (y BETWEEN 1 AND 2 AND (z IS NULL OR w LIKE 'a'))) AND v = 1) = TRUE",
       "{(cond {(cond {(col x) IN (int 1) (int 2) OR (cond {(col y) BETWEEN (int 1) (int 2) AND (cond {(col z) IS 0 "
       "OR (col w) LIKE (str 'a') ESC -})})}) AND (col v) = (int 1)}) = (bool true)}",
       " ( ( x IN ( 1,  2) OR ( y BETWEEN  1 AND  2 AND ( z IS NULL OR w LIKE 'a'))) AND v = 1) = TRUE"},
  };
  QV_CHECK_TREES(cases)
}

TEST_F(SqlBuildersTest, RefusalsWhileBuilding)
{
  // A comparison with the NULL literal on the right names the operator's
  // line and column; on the left it builds (above).
  EXPECT_EQ(BuildError(u"RETURN x = NULL"),
            "Comparing against literal NULL is not allowed ( at line 1, pos 10). Use an IS NULL test instead");
  EXPECT_EQ(BuildError(u"RETURN a = 1 AND\n  b <> NULL"),
            "Comparing against literal NULL is not allowed ( at line 2, pos 5). Use an IS NULL test instead");
  // The refusal also holds inside a parenthesized condition that is itself the right operand of a
  // comparison.
  EXPECT_EQ(BuildError(u"RETURN a = (b >= NULL)"),
            "Comparing against literal NULL is not allowed ( at line 1, pos 15). Use an IS NULL test instead");
  EXPECT_EQ(BuildError(u"RETURN :v + 1"), "Invalid factor");
  // COUNT(MAX(a)) builds in ValueExpressionsBuildTheirTrees, while SUM around MAX is refused; the
  // next case has the inner aggregate one level deeper, as a term of a sum.
  EXPECT_EQ(BuildError(u"RETURN SUM(MAX(a))"), "Aggregate functions may not be nested");
  EXPECT_EQ(BuildError(u"RETURN AVG(1 + COUNT(*))"), "Aggregate functions may not be nested");
  // One more than the largest signed 64-bit value. The scanner and the grammar accept the digits;
  // the error comes when the builder asks for the number.
  EXPECT_EQ(BuildError(u"RETURN 9223372036854775808"),
            "Integer literal out of range: 9223372036854775808 at line 1, pos 8");
  EXPECT_FALSE(fBatch);

  // Where NULL is an alternative of its own, an expression may not start
  // with it.
  EXPECT_FALSE(Build(u"RETURN CAST(NULL + 1 AS INT)"));
  // As a later term NULL is an ordinary factor, so the same cast with the operands exchanged
  // builds.
  EXPECT_TRUE(Build(u"RETURN CAST(1 + NULL AS INT)"));
  // DOUBLE needs PRECISION after it; alone it is a syntax error and gives false, not an exception.
  EXPECT_FALSE(Build(u"DECLARE x DOUBLE"));
}

TEST_F(SqlBuildersTest, SubQueriesNeedTheQueryBuilders)
{
  // An entry can be emptied by registering null. TearDown puts back the builder from before SetUp.
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, nullptr);
  try {
    Build(u"RETURN EXISTS (SELECT a FROM t)");
    // Without this line a build that throws nothing would pass the test silently.
    ADD_FAILURE() << "built without a SELECT builder";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrNotSupported);
  }
  // Conditions without sub-queries do not need them.
  EXPECT_TRUE(Condition(u"a IN (1)"));
}

TEST_F(SqlBuildersTest, EveryTypeNameGivesItsFieldType)
{
  // Size and Decimals serve both the DECLARE type and the CAST. For the character types Decimals
  // is 1 for the fixed forms and 0 for the varying ones: CHARACTER(5) gives 5 and 1, CHAR
  // VARYING(5) gives 5 and 0. FLOAT(7) puts its number in Decimals, and BLOB(1000) leaves both at
  // 0.
  struct TCase {
    std::u16string_view Text;
    TqvFieldType Type;
    int32_t Size;
    int32_t Decimals;
    std::string_view Cast;  // the text of CAST(1 AS type)
  };
  const TCase cases[] = {
      {u"TINYINT", qvtByte, 0, 0, " CAST( 1 AS  TINYINT )"},
      {u"BYTE", qvtByte, 0, 0, " CAST( 1 AS  TINYINT )"},
      {u"WORD", qvtWord16, 0, 0, " CAST( 1 AS  WORD )"},
      {u"DWORD", qvtWord32, 0, 0, " CAST( 1 AS  DWORD )"},
      {u"SHORTINT", qvtInt8, 0, 0, " CAST( 1 AS  SHORTINT )"},
      {u"SMALLINT", qvtInt16, 0, 0, " CAST( 1 AS  SMALLINT )"},
      {u"INT", qvtInt32, 0, 0, " CAST( 1 AS  INT )"},
      {u"INTEGER", qvtInt32, 0, 0, " CAST( 1 AS  INT )"},
      {u"LARGEINT", qvtInt64, 0, 0, " CAST( 1 AS  LARGEINT )"},
      {u"BIGINT", qvtInt64, 0, 0, " CAST( 1 AS  LARGEINT )"},
      {u"AUTOINC", qvtAutoInc, 0, 0, " CAST( 1 AS  AUTOINC )"},
      {u"AUTOINC(100, 5)", qvtAutoInc, 0, 0, " CAST( 1 AS  AUTOINC )"},
      {u"FLOAT", qvtSingle, 0, 0, " CAST( 1 AS  FLOAT )"},
      {u"FLOAT(7)", qvtSingle, 0, 7, " CAST( 1 AS  FLOAT(7) )"},
      {u"REAL", qvtDouble, 0, 0, " CAST( 1 AS  REAL )"},
      {u"DOUBLE PRECISION", qvtDouble, 0, 0, " CAST( 1 AS  REAL )"},
      {u"EXTENDED", qvtExtended, 0, 0, " CAST( 1 AS  EXTENDED )"},
      {u"MONEY", qvtCurrency, 16, 4, " CAST( 1 AS  MONEY(4) )"},
      {u"NUMERIC", qvtBCD, 16, 0, " CAST( 1 AS  DECIMAL(16, 0) )"},
      {u"DECIMAL(10, 2)", qvtBCD, 10, 2, " CAST( 1 AS  DECIMAL(10, 2) )"},
      {u"DEC(5)", qvtBCD, 5, 0, " CAST( 1 AS  DECIMAL(5, 0) )"},
      {u"DATE", qvtDate, 0, 0, " CAST( 1 AS  DATE )"},
      {u"TIME", qvtTime, 0, 0, " CAST( 1 AS  TIME )"},
      {u"DATETIME", qvtDateTime, 0, 0, " CAST( 1 AS  DATETIME )"},
      {u"TIMESTAMP", qvtDateTime, 0, 0, " CAST( 1 AS  DATETIME )"},
      {u"BOOL", qvtBoolean, 0, 0, " CAST( 1 AS  BOOL )"},
      {u"BOOLEAN", qvtBoolean, 0, 0, " CAST( 1 AS  BOOL )"},
      {u"BLOB", qvtBlob, 0, 0, " CAST( 1 AS  BLOB )"},
      {u"BLOB(1000)", qvtBlob, 0, 0, " CAST( 1 AS  BLOB )"},
      {u"BINARY LARGE OBJECT(5)", qvtBlob, 0, 0, " CAST( 1 AS  BLOB )"},
      {u"IMAGE", qvtBlobGraphic, 0, 0, " CAST( 1 AS  IMAGE )"},
      {u"IMAGE(3)", qvtBlobGraphic, 0, 0, " CAST( 1 AS  IMAGE )"},
      {u"BYTEARRAY(16)", qvtByteArray, 16, 0, " CAST( 1 AS  BYTEARRAY )"},
      {u"RECREV", qvtRecRev, 0, 0, " CAST( 1 AS  RECREV )"},
      {u"GUID", qvtGuid, 0, 0, " CAST( 1 AS  GUID )"},
      {u"TEXT", qvtBlobMemo, 0, 0, " CAST( 1 AS  TEXT )"},
      {u"CLOB(10)", qvtBlobMemo, 0, 0, " CAST( 1 AS  TEXT )"},
      {u"CHARACTER LARGE OBJECT", qvtBlobMemo, 0, 0, " CAST( 1 AS  TEXT )"},
      {u"CHAR LARGE OBJECT(9)", qvtBlobMemo, 0, 0, " CAST( 1 AS  TEXT )"},
      {u"SHORTSTRING", qvtShortString, 1, 0, " CAST( 1 AS  SHORTSTRING(1) )"},
      {u"SHORTSTRING(20)", qvtShortString, 20, 0, " CAST( 1 AS  SHORTSTRING(20) )"},
      {u"CHAR", qvtNullString, 1, 1, " CAST( 1 AS  NULLSTRING(1) )"},
      {u"CHARACTER(5)", qvtNullString, 5, 1, " CAST( 1 AS  NULLSTRING(5) )"},
      {u"CHAR VARYING(5)", qvtNullString, 5, 0, " CAST( 1 AS  NULLSTRING(5) )"},
      {u"CHARACTER VARYING", qvtNullString, 1, 0, " CAST( 1 AS  NULLSTRING(1) )"},
      {u"VARCHAR(30)", qvtNullString, 30, 0, " CAST( 1 AS  NULLSTRING(30) )"},
      {u"VARCHAR", qvtNullString, 1, 0, " CAST( 1 AS  NULLSTRING(1) )"},
      {u"NULLSTRING(8)", qvtNullString, 8, 0, " CAST( 1 AS  NULLSTRING(8) )"},
      {u"SINGLECHAR", qvtChar, 1, 1, " CAST( 1 AS  CHAR )"},
      {u"NCHAR", qvtWideString, 1, 1, " CAST( 1 AS  NVARCHAR(1) )"},
      {u"NCHAR(10)", qvtWideString, 10, 1, " CAST( 1 AS  NVARCHAR(10) )"},
      {u"NATIONAL CHAR(3)", qvtWideString, 3, 1, " CAST( 1 AS  NVARCHAR(3) )"},
      {u"NATIONAL CHARACTER", qvtWideString, 1, 1, " CAST( 1 AS  NVARCHAR(1) )"},
      {u"NCHAR VARYING(4)", qvtWideString, 4, 0, " CAST( 1 AS  NVARCHAR(4) )"},
      {u"NVARCHAR(6)", qvtWideString, 6, 0, " CAST( 1 AS  NVARCHAR(6) )"},
      {u"NATIONAL CHARACTER VARYING(2)", qvtWideString, 2, 0, " CAST( 1 AS  NVARCHAR(2) )"},
      {u"NATIONAL CHAR VARYING", qvtWideString, 1, 0, " CAST( 1 AS  NVARCHAR(1) )"},
      {u"NTEXT", qvtBlobWideMemo, 0, 0, " CAST( 1 AS  NTEXT )"},
      {u"NCLOB(4)", qvtBlobWideMemo, 0, 0, " CAST( 1 AS  NTEXT )"},
      {u"NATIONAL CHARACTER LARGE OBJECT", qvtBlobWideMemo, 0, 0, " CAST( 1 AS  NTEXT )"},
      {u"NCHAR LARGE OBJECT(4)", qvtBlobWideMemo, 0, 0, " CAST( 1 AS  NTEXT )"},
      {u"NSINGLECHAR", qvtWideChar, 1, 1, " CAST( 1 AS  NCHAR )"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    // The reference is to the fixture's one slot, so all checks of it have to stand before the
    // Condition call below, which empties that slot.
    const TqvSqlTypeSpec& type = Type(c.Text);
    EXPECT_EQ(type.FieldType, c.Type);
    EXPECT_EQ(type.Size, c.Size);
    EXPECT_EQ(type.Decimals, c.Decimals);
    EXPECT_FALSE(type.CompareFlags);
    EXPECT_EQ(type.CodePage, 0);
    EXPECT_EQ(type.Locale, 0);
    // A type nothing follows builds a CAST of the same type.
    TqvSqlCondExp* cast = Condition(u"CAST(1 AS " + std::u16string(c.Text) + u")");
    // ASSERT leaves the whole test, so a failure here or in the next steps also ends the rows that
    // follow.
    ASSERT_TRUE(cast);
    // The way down to the cast: first term, first factor, its predicate, the single factor on the
    // left side, and the function held by that factor. Each cast to a class is checked before the
    // next step uses it.
    auto* simple = dynamic_cast<TqvSqlCPSimple*>(cast->GetTerm(0)->GetFactor(0)->GetPredicate());
    ASSERT_TRUE(simple);
    auto* factor = dynamic_cast<TqvSqlFacFunc*>(simple->GetLeft()->GetSingleFactor());
    ASSERT_TRUE(factor);
    auto* function = dynamic_cast<TqvSqlsfCast*>(factor->GetOperand());
    ASSERT_TRUE(function);
    EXPECT_EQ(function->GetTargetType(), c.Type);
    EXPECT_EQ(function->GetSize(nullptr), c.Size);
    EXPECT_EQ(function->GetDecimals(nullptr), c.Decimals);
    EXPECT_EQ(Utf8(cast->ToString()), c.Cast);
  }

  // Start and step have fields of their own and do not show in Size or Decimals. Both default to
  // 1, so AUTOINC(7) gives 7 and 1. Each line builds the type anew.
  EXPECT_EQ(Type(u"AUTOINC(100, 5)").AutoIncFirst, 100);
  EXPECT_EQ(Type(u"AUTOINC(100, 5)").AutoIncSecond, 5);
  EXPECT_EQ(Type(u"AUTOINC(7)").AutoIncFirst, 7);
  EXPECT_EQ(Type(u"AUTOINC(7)").AutoIncSecond, 1);
  EXPECT_EQ(Type(u"AUTOINC").AutoIncFirst, 1);
  EXPECT_EQ(Type(u"AUTOINC").AutoIncSecond, 1);
}

TEST_F(SqlBuildersTest, CharacterSetsAndCollations)
{
  // All references in this test name the same slot; collated may not be read once Type has been
  // called for national.
  const TqvSqlTypeSpec& collated = Type(u"VARCHAR(20) COLLATE 'x' IGNORE WIDTH IGNORE SYMBOLS USE STRING SORT");
  EXPECT_EQ(Utf8(TokenUnquotedText(collated.Collation)), "x");
  ASSERT_TRUE(collated.CompareFlags);
  // The flags are a node under the DECLARE statement, the first in the batch, and not under the
  // type spec, which is a plain value.
  EXPECT_EQ(collated.CompareFlags->GetParent(), fBatch->GetStatement(0));
  EXPECT_TRUE(collated.CompareFlags->fIgnoreWidth);
  EXPECT_TRUE(collated.CompareFlags->fIgnoreSymbols);
  EXPECT_TRUE(collated.CompareFlags->fUseStringSort);
  EXPECT_FALSE(collated.CompareFlags->fIgnoreKanaType);
  EXPECT_FALSE(collated.CompareFlags->fIgnoreNonSpace);

  // One option is written twice on purpose of the check: repeating it is accepted and leaves the
  // flag set.
  const TqvSqlTypeSpec& national = Type(u"NCHAR(2) LOCALE 1031 IGNORE KANA TYPE IGNORE NONSPACE IGNORE KANA TYPE");
  EXPECT_EQ(national.Locale, 1031);
  // A locale number and a collation name are separate fields; giving the first leaves the second
  // null.
  EXPECT_FALSE(national.Collation);
  ASSERT_TRUE(national.CompareFlags);
  EXPECT_TRUE(national.CompareFlags->fIgnoreKanaType);
  EXPECT_TRUE(national.CompareFlags->fIgnoreNonSpace);
  EXPECT_FALSE(national.CompareFlags->fIgnoreWidth);
  EXPECT_FALSE(national.CompareFlags->fUseStringSort);

  // A clause without options still has its (empty) flags.
  EXPECT_TRUE(Type(u"CHAR(2) LOCALE 1033").CompareFlags);

  const TqvSqlTypeSpec& charset = Type(u"CHAR(4) CHARACTER SET 'WIN1252'");
  EXPECT_EQ(Utf8(TokenUnquotedText(charset.CharacterSet)), "WIN1252");
  // A named character set is kept as a token and not turned into a code page number. The two lines
  // below check the reverse: a code page gives the number and no name.
  EXPECT_EQ(charset.CodePage, 0);
  EXPECT_EQ(Type(u"TEXT CODEPAGE 850").CodePage, 850);
  EXPECT_FALSE(Type(u"TEXT CODEPAGE 850").CharacterSet);
}

TEST_F(SqlBuildersTest, DefaultLiterals)
{
  // Returns a pointer that fBuilt owns, so each result has to be used before the next call.
  auto literal = [&](std::u16string_view aText) -> TqvSqlNode* {
    EXPECT_TRUE(Build(u"DECLARE x BIGINT DEFAULT " + std::u16string(aText))) << Utf8(aText);
    return fBuilt.Node.get();
  };
  // The lowest 64-bit value has no positive counterpart, so the sign must be taken in together
  // with the digits; 9223372036854775808 alone is refused below.
  EXPECT_EQ(Walk(literal(u"-9223372036854775808")), "int -9223372036854775808");
  EXPECT_EQ(Walk(literal(u"9223372036854775807")), "int 9223372036854775807");
  EXPECT_EQ(Walk(literal(u"-5")), "int -5");
  EXPECT_EQ(Walk(literal(u"1.5")), "FloatLiteral 1.5");
  EXPECT_EQ(Walk(literal(u"'a' 'b'")), "str 'ab'");
  EXPECT_EQ(Walk(literal(u"TRUE")), "bool true");
  EXPECT_EQ(Walk(literal(u"X 'FF'")), "blob 'FF'");
  EXPECT_EQ(Walk(literal(u"INTERVAL '1' MONTH")), "interval +'1' 2-0");
  EXPECT_EQ(literal(u"NULL"), nullptr);  // DefaultValue's own NULL, before the literals
  EXPECT_EQ(BuildError(u"DECLARE x BIGINT DEFAULT 9223372036854775808"),
            "Integer literal out of range: 9223372036854775808 at line 1, pos 26");
  // The message shows the number with its sign but names the place of the digits: the minus is at
  // 26, the number at 27.
  EXPECT_EQ(BuildError(u"DECLARE x BIGINT DEFAULT -9223372036854775809"),
            "Integer literal out of range: -9223372036854775809 at line 1, pos 27");
}

}  // namespace
}  // namespace qvSQLParseBuilders_test
}  // namespace quill
