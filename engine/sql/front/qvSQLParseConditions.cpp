// Builders of search conditions and predicates (qvSQLParseBuilders.h): the
// rules CondExp to FullTextSearchFactor of qvSQLParse.grammar.
//
// A predicate with a tail (a = b, x BETWEEN ..., x IN (...)) holds its left
// operand, which the text writes before the tail that decides the
// predicate's class: the operand is built under the factor first and moves
// under the predicate once the tail has named its class (under the same
// statement, so the move touches the operand's root alone).
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpBetween.h"
#include "engine/sql/expressions/qvsqlCondExpContains.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpIs.h"
#include "engine/sql/expressions/qvsqlCondExpLike.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"

namespace quill {

using namespace sqlbuild;

namespace {

// The tails of a predicate, in the order of `CondPrimary`'s option.
enum class TTail { None = -1, Comparison, Between, Like, In, Match, Is };

class TConditionBuilder {
 public:
  explicit TConditionBuilder(TqvSQLParser& aParser) : p(aParser) {}

  // CondExp = CondTerm { "OR" CondTerm }
  TqvSqlCondExp* CondExp(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(aParent));
    while (Present(p)) {
      CondTerm(*condition);
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
    return condition.release();
  }

 private:
  // CondTerm = CondFactor { "AND" CondFactor }
  void CondTerm(TqvSqlCondExp& aCondition)
  {
    TqvSqlCondTerm* term = MakeHeld<TqvSqlCondTerm>(&aCondition, [&](TqvSqlCondTerm* t) { aCondition.AddTerm(t); });
    while (Present(p)) {
      CondFactor(*term);
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
  }

  // CondFactor = [ "NOT" ] CondPrimary
  void CondFactor(TqvSqlCondTerm& aTerm)
  {
    TqvSqlCondFactor* factor = MakeHeld<TqvSqlCondFactor>(&aTerm, [&](TqvSqlCondFactor* f) { aTerm.AddFactor(f); });
    if (Present(p)) {
      p.SkipTokens(1);
      factor->SetNot(true);
    }
    CondPrimary(*factor);
  }

  template <class T>
  T* Predicate(TqvSqlCondFactor& aFactor)
  {
    return MakeHeld<T>(&aFactor, [&](T* predicate) { aFactor.SetPredicate(predicate); });
  }

  // CondPrimary = ExistsPredicate | UniquePredicate | ContainsPredicate |
  //   SimpleExpression [ ComparisonPredicate | [ "NOT" ] BetweenPredicate | [ "NOT" ] LikePredicate |
  //                      [ "NOT" ] InPredicate | MatchPredicate | IsPredicate ]
  void CondPrimary(TqvSqlCondFactor& aFactor)
  {
    switch (Alternative(p, 4)) {
      case 0: {
        // ExistsPredicate = "EXISTS" "(" SelectStatement ")"
        auto* exists = Predicate<TqvSqlCPExists>(aFactor);
        p.SkipTokens(2);
        exists->SetSubQuery(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, exists));
        p.SkipTokens(1);
        return;
      }
      case 1: {
        // UniquePredicate = "UNIQUE" "(" TableExp ")"
        auto* unique = Predicate<TqvSqlCPUnique>(aFactor);
        p.SkipTokens(2);
        unique->SetSubQuery(BuildSqlQuery(TqvSqlQueryProduction::TableExp, p, unique));
        p.SkipTokens(1);
        return;
      }
      case 2:
        Contains(*Predicate<TqvSqlCPContains>(aFactor));
        return;
      default:
        break;
    }
    TqvSqlOwned<TqvSqlSimpleExpression> operand(BuildSqlSimpleExpression(p, &aFactor));
    const TTail tail = Present(p) ? static_cast<TTail>(Alternative(p, 6)) : TTail::None;
    // The operand under its predicate, which takes it over.
    auto operandOf = [&](TqvSqlNode* aPredicate) {
      operand->MoveTo(aPredicate);
      return operand.release();
    };
    switch (tail) {
      case TTail::None: {
        auto* simple = Predicate<TqvSqlCPSimple>(aFactor);
        simple->SetLeft(operandOf(simple));
        return;
      }
      case TTail::Comparison: {
        auto* simple = Predicate<TqvSqlCPSimple>(aFactor);
        simple->SetLeft(operandOf(simple));
        Comparison(*simple);
        return;
      }
      case TTail::Between: {
        // [ "NOT" ] "BETWEEN" SimpleExpression "AND" SimpleExpression
        auto* between = Predicate<TqvSqlCPBetween>(aFactor);
        between->SetValue(operandOf(between));
        between->SetNot(TailNot());
        p.SkipTokens(1);
        between->SetLower(BuildSqlSimpleExpression(p, between));
        p.SkipTokens(1);
        between->SetUpper(BuildSqlSimpleExpression(p, between));
        return;
      }
      case TTail::Like: {
        // [ "NOT" ] "LIKE" SimpleExpression [ "ESCAPE" SimpleExpression ] [ "IGNORE" "CASE" ]
        auto* like = Predicate<TqvSqlCPLike>(aFactor);
        like->SetValue(operandOf(like));
        like->SetNot(TailNot());
        p.SkipTokens(1);
        like->SetPattern(BuildSqlSimpleExpression(p, like));
        if (Present(p)) {
          p.SkipTokens(1);
          like->SetEscape(BuildSqlSimpleExpression(p, like));
        }
        if (Present(p)) {
          p.SkipTokens(2);
          like->SetIgnoreCase(true);
        }
        return;
      }
      case TTail::In: {
        auto* in = Predicate<TqvSqlCPIn>(aFactor);
        in->SetValue(operandOf(in));
        In(*in);
        return;
      }
      case TTail::Match: {
        // MatchPredicate = "MATCH" [ "UNIQUE" ] [ "PARTIAL" | "FULL" | "SIMPLE" ] "(" SelectStatement ")"
        auto* match = Predicate<TqvSqlCPMatch>(aFactor);
        match->SetValue(operandOf(match));
        p.SkipTokens(1);
        if (Present(p)) {
          p.SkipTokens(1);
          match->SetUnique(true);
        }
        if (Present(p)) {
          static constexpr uint8_t kKinds[] = {1, 2, 0};  // PARTIAL, FULL, SIMPLE
          match->SetKind(kKinds[Alternative(p, 3)]);
          p.SkipTokens(1);
        }
        p.SkipTokens(1);
        match->SetSubQuery(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, match));
        p.SkipTokens(1);
        return;
      }
      case TTail::Is: {
        // IsPredicate = "IS" [ "NOT" ] ( "NULL" | "TRUE" | "FALSE" | "UNKNOWN" )
        auto* is = Predicate<TqvSqlCPIs>(aFactor);
        is->SetOperand(operandOf(is));
        p.SkipTokens(1);
        if (Present(p)) {
          p.SkipTokens(1);
          is->SetNot(true);
        }
        is->SetKind(static_cast<uint8_t>(Alternative(p, 4)));
        p.SkipTokens(1);
        return;
      }
    }
  }

  // The [ "NOT" ] of BETWEEN, LIKE and IN after the tail's choice; stands on
  // the keyword.
  bool TailNot()
  {
    bool negated = Present(p);
    if (negated)
      p.SkipTokens(1);
    return negated;
  }

  // ComparisonPredicate = CompOp ( AllOrAnyClause | SimpleExpression )
  // CompOp = "=" | "<=" | "<" | ">" | ">=" | "<>" | "%" | "%%"
  // AllOrAnyClause = ( "ALL" | "ANY" | "SOME" ) "(" SelectStatement ")"
  // (after the left operand).
  void Comparison(TqvSqlCPSimple& aPredicate)
  {
    const auto op = static_cast<TqvSqlRelOp>(Alternative(p, 8) + 1);
    const TqvSqlToken* token = Take(p);
    aPredicate.SetOperator(op, token);
    if (Alternative(p, 2) == 0) {
      TqvSqlAllOrAnyClause* clause =
          MakeHeld<TqvSqlAllOrAnyClause>(&aPredicate, [&](TqvSqlAllOrAnyClause* c) { aPredicate.SetClause(c); });
      clause->SetAll(Alternative(p, 3) == 0);
      p.SkipTokens(2);
      clause->SetSubQuery(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, clause));
      p.SkipTokens(1);
      return;
    }
    aPredicate.SetRight(BuildSqlSimpleExpression(p, &aPredicate));
    if (aPredicate.GetRight()->IsNullLiteral())
      throw EqvInternalSQLException(u"Comparing against literal NULL is not allowed (%s). Use an IS NULL test instead",
                                    {TokenPositionText(token)});
  }

  // [ "NOT" ] "IN" "(" ( SelectStatement | SimpleExpressionList ) ")"
  // SimpleExpressionList = SimpleExpression { "," SimpleExpression }
  // (after the value).
  void In(TqvSqlCPIn& aPredicate)
  {
    const bool negated = TailNot();
    p.SkipTokens(2);
    if (Alternative(p, 2) == 0) {
      auto* list = MakeHeld<TqvSqlInSub>(&aPredicate, [&](TqvSqlInSub* l) { aPredicate.SetList(l); });
      list->SetNot(negated);
      list->SetSubQuery(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, list));
    } else {
      auto* list = MakeHeld<TqvSqlInSimple>(&aPredicate, [&](TqvSqlInSimple* l) { aPredicate.SetList(l); });
      list->SetNot(negated);
      auto* expressions = MakeHeld<TqvSqlSimpleExpressionList>(
          list, [&](TqvSqlSimpleExpressionList* e) { list->SetExpressions(e); });
      while (Present(p)) {
        expressions->Add(BuildSqlSimpleExpression(p, expressions));
        if (SeparatorFollows(p))
          p.SkipTokens(1);
      }
    }
    p.SkipTokens(1);
  }

  // ContainsPredicate = "CONTAINS" "(" Name "," FullTextSearchCondition ")"
  // FullTextSearchCondition = [ FullTextSearchTerm { "OR" FullTextSearchTerm } ]
  // FullTextSearchTerm = [ FullTextSearchFactor { "AND" FullTextSearchFactor } ]
  // FullTextSearchFactor = [ "NOT" ] SimpleExpression
  void Contains(TqvSqlCPContains& aPredicate)
  {
    p.SkipTokens(2);
    aPredicate.SetTargetToken(BuildSqlName(p));
    p.SkipTokens(1);
    while (Present(p)) {
      auto* term = MakeHeld<TqvSqlFullTextSearchTerm>(&aPredicate,
                                                      [&](TqvSqlFullTextSearchTerm* t) { aPredicate.AddTerm(t); });
      while (Present(p)) {
        auto* factor = MakeHeld<TqvSqlFullTextSearchFactor>(
            term, [&](TqvSqlFullTextSearchFactor* f) { term->AddFactor(f); });
        if (Present(p)) {
          p.SkipTokens(1);
          factor->SetNot(true);
        }
        factor->SetExpression(BuildSqlSimpleExpression(p, factor));
        if (SeparatorFollows(p))
          p.SkipTokens(1);
      }
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
    p.SkipTokens(1);
  }

  TqvSQLParser& p;
};

}  // namespace

void qvSQLParseConditionsInitialize()
{
  RegisterSqlCondExpBuilder(
      [](TqvSQLParser& aParser, TqvSqlNode* aParent) { return TConditionBuilder(aParser).CondExp(aParent); });
}

}  // namespace quill
