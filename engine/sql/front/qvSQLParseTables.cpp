// Builders of FROM lists, table references, joins and table expressions
// (qvSQLParseBuilders.h): the rules FromList to NonJoinTablePrimary and
// ColumnNameList of qvSQLParse.grammar. A query statement, a view body, an
// INSERT source, a UNIQUE operand and a RETURN query reach `TableExp`
// through the query builder this unit installs; SELECT builds its FROM list
// with BuildSqlFromList.
//
// Joins nest to the left: a JOIN b JOIN c is built as the join of
// (a JOIN b) and c, the inner join moved below a FROM item of the outer one
// once the second clause is met. A correlation name after a join chain or a
// parenthesised table expression names the FROM item around the table
// expression; a table expression that stands anywhere else (a query
// statement, a view body, ...) cannot take one, and building fails with the
// invalid-cast error.
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlPSM.h"

namespace quill {

using namespace sqlbuild;

// ColumnNameList = InsertItem { "," InsertItem }; InsertItem = Name
TqvSqlNodeList* BuildSqlColumnNameList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(aParent));
  while (Present(aParser)) {
    TqvSqlOwned<TqvSqlInsertItem> item(platform::Create<TqvSqlInsertItem>(list.get()));
    item->SetColumnToken(BuildSqlName(aParser));
    list->Add(item.release());
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

namespace {

class TTableBuilder {
 public:
  explicit TTableBuilder(TqvSQLParser& aParser) : p(aParser) {}

  // FromList = FromItem { "," FromItem }
  TqvSqlTableRefList* FromList(TqvSqlNode* aSelect)
  {
    TqvSqlOwned<TqvSqlTableRefList> list(platform::Create<TqvSqlTableRefList>(aSelect));
    while (Present(p)) {
      FromItem(*list, aSelect);
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
    return list.release();
  }

  // TableRef = Name [ "." Name ] [ CorrelationName ]
  //          | "TABLE" "(" Name "(" [ SimpleExpression { "," SimpleExpression } ] ")" ")" CorrelationName
  TqvSqlTableRef* TableRef(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(aParent));
    if (Alternative(p, 2) == 0) {
      const TqvSqlToken* first = BuildSqlName(p);
      if (Present(p)) {
        p.SkipTokens(1);
        ref->SetDatabaseToken(first);
        ref->SetTableToken(BuildSqlName(p));
      } else {
        ref->SetTableToken(first);
      }
      if (Present(p))
        CorrelationName(*ref);
    } else {
      p.SkipTokens(2);
      ref->SetFunctionToken(BuildSqlName(p));
      p.SkipTokens(1);
      while (Present(p)) {
        ref->AddArgument(BuildSqlSimpleExpression(p, ref.get()));
        if (SeparatorFollows(p))
          p.SkipTokens(1);
      }
      p.SkipTokens(2);
      CorrelationName(*ref);
    }
    return ref.release();
  }

  // TableExp = ( JoinOperand JoinClause { JoinClause } [ CorrelationName ] | NonJoinTableExp
  //            | "(" TableExp ")" [ CorrelationName ] )
  //            { ( "UNION" | "EXCEPT" ) [ "ALL" | "DISTINCT" ] NonJoinTableTerm }
  TqvSqlTableExp* TableExp(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlTableExp> exp(platform::Create<TqvSqlTableExp>(aParent));
    switch (Alternative(p, 3)) {
      case 0:
        JoinChain(*exp);
        if (Present(p))
          CorrelationName(EnclosingTableRef(*exp));
        break;
      case 1:
        exp->SetNonJoinTableExp(NonJoinTableExp(exp.get()));
        break;
      default:
        p.SkipTokens(1);
        exp->SetNestedTableExp(TableExp(exp.get()));
        p.SkipTokens(1);
        if (Present(p))
          CorrelationName(EnclosingTableRef(*exp));
        break;
    }
    while (Present(p)) {
      const bool except = Alternative(p, 2) == 1;
      p.SkipTokens(1);
      const bool all = AllOrDistinct();
      exp->AddSetOperand(NonJoinTableTerm(exp.get()), except, all);
    }
    return exp.release();
  }

 private:
  // FromItem = ( JoinedTable | TableRef ) [ "(" ColumnNameList ")" ]
  void FromItem(TqvSqlTableRefList& aList, TqvSqlNode* aSelect)
  {
    TqvSqlTableRef* item = nullptr;
    if (Alternative(p, 2) == 0)
      item = JoinedTable(aList, aSelect);
    else
      item = static_cast<TqvSqlTableRef*>(aList.Add(TableRef(aSelect)));
    if (Present(p)) {
      p.SkipTokens(1);
      item->SetColumnList(BuildSqlColumnNameList(p, item));
      p.SkipTokens(1);
    }
  }

  // JoinedTable = JoinOperand JoinClause { JoinClause } [ CorrelationName ]
  //             | "(" TableExp ")" [ CorrelationName ]
  TqvSqlTableRef* JoinedTable(TqvSqlTableRefList& aList, TqvSqlNode* aSelect)
  {
    auto* item = static_cast<TqvSqlTableRef*>(aList.Add(platform::Create<TqvSqlTableRef>(aSelect)));
    TqvSqlTableExp* exp = platform::Create<TqvSqlTableExp>(item);
    item->SetTableExp(exp);
    if (Alternative(p, 2) == 0) {
      JoinChain(*exp);
    } else {
      p.SkipTokens(1);
      exp->SetNestedTableExp(TableExp(exp));
      p.SkipTokens(1);
    }
    if (Present(p))
      CorrelationName(*item);
    return item;
  }

  // JoinOperand JoinClause { JoinClause }, nested to the left.
  void JoinChain(TqvSqlTableExp& aExp)
  {
    TqvSqlJoinTableExp* join = platform::Create<TqvSqlJoinTableExp>(&aExp);
    aExp.SetJoinTableExp(join);
    join->SetLeftTableRef(JoinOperand(join));
    bool first = true;
    while (Present(p)) {
      if (!first) {
        TqvSqlOwned<TqvSqlJoinTableExp> previous(aExp.ReleaseJoinTableExp());
        join = platform::Create<TqvSqlJoinTableExp>(&aExp);
        aExp.SetJoinTableExp(join);
        TqvSqlTableRef* left = platform::Create<TqvSqlTableRef>(join);
        join->SetLeftTableRef(left);
        TqvSqlTableExp* inner = platform::Create<TqvSqlTableExp>(left);
        left->SetTableExp(inner);
        inner->AdoptJoinTableExp(previous.release());
      }
      first = false;
      JoinClause(*join);
    }
  }

  // JoinOperand = TableRef | "(" TableExp ")" [ CorrelationName ]
  TqvSqlTableRef* JoinOperand(TqvSqlNode* aJoin)
  {
    if (Alternative(p, 2) == 0)
      return TableRef(aJoin);
    TqvSqlOwned<TqvSqlTableRef> ref(platform::Create<TqvSqlTableRef>(aJoin));
    p.SkipTokens(1);
    ref->SetTableExp(TableExp(ref.get()));
    p.SkipTokens(1);
    if (Present(p))
      CorrelationName(*ref);
    return ref.release();
  }

  // JoinClause = "CROSS" "JOIN" JoinOperand
  //            | [ "NATURAL" ] [ "INNER" | "LEFT" [ "OUTER" ] | "RIGHT" [ "OUTER" ] | "FULL" [ "OUTER" ] ]
  //              "JOIN" JoinOperand [ "ON" CondExp | "USING" "(" UsingList ")" ]
  void JoinClause(TqvSqlJoinTableExp& aJoin)
  {
    if (Alternative(p, 2) == 0) {
      p.SkipTokens(2);
      aJoin.SetKind(qvSqlJoinCross);
      aJoin.SetRightTableRef(JoinOperand(&aJoin));
      return;
    }
    if (Present(p)) {
      p.SkipTokens(1);
      aJoin.SetNatural(true);
    }
    aJoin.SetKind(qvSqlJoinInner);
    if (Present(p)) {
      const int32_t kind = Alternative(p, 4);
      p.SkipTokens(1);
      if (kind > 0 && Present(p))
        p.SkipTokens(1);
      aJoin.SetKind(static_cast<uint8_t>(qvSqlJoinInner + kind));
    }
    p.SkipTokens(1);
    aJoin.SetRightTableRef(JoinOperand(&aJoin));
    if (!Present(p))
      return;
    if (Alternative(p, 2) == 0) {
      p.SkipTokens(1);
      aJoin.SetOnCondition(BuildSqlCondExp(p, &aJoin));
      return;
    }
    p.SkipTokens(2);
    // UsingList = UsingItem { "," UsingItem }; UsingItem = Name
    TqvSqlOwned<TqvSqlUsingList> list(platform::Create<TqvSqlUsingList>(&aJoin));
    while (Present(p)) {
      TqvSqlOwned<TqvSqlUsingItem> item(platform::Create<TqvSqlUsingItem>(list.get()));
      item->SetNameToken(BuildSqlName(p));
      list->Add(item.release());
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
    aJoin.SetUsingList(list.release());
    p.SkipTokens(1);
  }

  // CorrelationName = [ "AS" ] Name
  void CorrelationName(TqvSqlTableRef& aRef)
  {
    if (Present(p))
      p.SkipTokens(1);
    aRef.SetAliasToken(BuildSqlName(p));
  }

  // The FROM item a correlation name after a table expression names: the
  // expression's parent, which must be one.
  static TqvSqlTableRef& EnclosingTableRef(TqvSqlTableExp& aExp)
  {
    auto* ref = dynamic_cast<TqvSqlTableRef*>(aExp.GetParent());
    if (!ref)
      throw platform::EInvalidCast(u"Invalid class typecast");
    return *ref;
  }

  // [ "ALL" | "DISTINCT" ]: true only for ALL.
  bool AllOrDistinct()
  {
    if (!Present(p))
      return false;
    const bool all = Alternative(p, 2) == 0;
    p.SkipTokens(1);
    return all;
  }

  // NonJoinTableExp = NonJoinTableTerm
  TqvSqlNonJoinTableExp* NonJoinTableExp(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlNonJoinTableExp> exp(platform::Create<TqvSqlNonJoinTableExp>(aParent));
    exp->SetTerm(NonJoinTableTerm(exp.get()));
    return exp.release();
  }

  // NonJoinTableTerm = NonJoinTablePrimary { "INTERSECT" [ "ALL" | "DISTINCT" ] NonJoinTablePrimary }
  TqvSqlNonJoinTableTerm* NonJoinTableTerm(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlNonJoinTableTerm> term(platform::Create<TqvSqlNonJoinTableTerm>(aParent));
    bool all = false;
    bool first = true;
    while (Present(p)) {
      TqvSqlNonJoinTablePrimary* primary = NonJoinTablePrimary(term.get());
      if (first)
        term->SetFirstPrimary(primary);
      else
        term->AddPrimary(primary, all);
      first = false;
      if (SeparatorFollows(p)) {
        p.SkipTokens(1);
        all = AllOrDistinct();
      }
    }
    return term.release();
  }

  // NonJoinTablePrimary = SelectStatement | "(" NonJoinTableExp ")" | "TABLE" "(" RoutineInvocation ")"
  TqvSqlNonJoinTablePrimary* NonJoinTablePrimary(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlNonJoinTablePrimary> primary(platform::Create<TqvSqlNonJoinTablePrimary>(aParent));
    switch (Alternative(p, 3)) {
      case 0:
        primary->SetSelect(
            static_cast<TqvSqlRootNode*>(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, p, primary.get())));
        break;
      case 1:
        p.SkipTokens(1);
        primary->SetNestedExp(NonJoinTableExp(primary.get()));
        p.SkipTokens(1);
        break;
      default:
        p.SkipTokens(2);
        primary->SetRoutineCall(RoutineInvocation(primary.get()));
        p.SkipTokens(1);
        break;
    }
    return primary.release();
  }

  // RoutineInvocation = Name "(" [ SimpleExpression { "," SimpleExpression } ] ")"
  TqvSqlExecStatement* RoutineInvocation(TqvSqlNode* aParent)
  {
    TqvSqlOwned<TqvSqlExecStatement> call(platform::Create<TqvSqlExecStatement>(aParent));
    call->SetRoutineNameToken(BuildSqlName(p));
    call->SetFunctionForm(true);
    p.SkipTokens(1);
    while (Present(p)) {
      call->AddArgument(BuildSqlSimpleExpression(p, call.get()));
      if (SeparatorFollows(p))
        p.SkipTokens(1);
    }
    p.SkipTokens(1);
    return call.release();
  }

  TqvSQLParser& p;
};

TqvSqlNode* BuildTableExpQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return TTableBuilder(aParser).TableExp(aParent);
}

// A query statement: the table expression as a statement of the batch.
TqvSqlRootNode* BuildTableExpStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return TTableBuilder(aParser).TableExp(aParent);
}

}  // namespace

TqvSqlTableRefList* BuildSqlFromList(TqvSQLParser& aParser, TqvSqlNode* aSelect)
{
  return TTableBuilder(aParser).FromList(aSelect);
}

TqvSqlTableRef* BuildSqlTableRef(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return TTableBuilder(aParser).TableRef(aParent);
}

void qvSQLParseTablesInitialize()
{
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildTableExpQuery);
  RegisterSqlStatementBuilder(TqvSqlStatementKind::TableExp, &BuildTableExpStatement);
}

}  // namespace quill
