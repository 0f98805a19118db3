/*
 * Builds the syntax tree of a SELECT by replaying what the parser recorded when it recognized the
 * text. Present, Alternative and SeparatorFollows read the recorded choices, while SkipTokens
 * steps over the tokens of the text. Both move strictly forward, so every function must ask its
 * questions and skip its tokens in exactly the order of the grammar rule above it; one call too
 * many or too few shifts everything that follows. BuildSqlSelectStatement drives the clause
 * builders, and new nodes stay in a TqvSqlOwned until release() hands them to their owner.
 */
#include "engine/sql/front/qvSQLParseQuery.h"

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseRoutines.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"

namespace quill {

using sqlbuild::Alternative;
using sqlbuild::MakeHeld;
using sqlbuild::Present;
using sqlbuild::SeparatorFollows;
using sqlbuild::Take;

namespace {

// `Name` [ "." `Name` ]: with two names the first is the qualifier.
void QualifiedName(TqvSQLParser& aParser, const TqvSqlToken*& aTable, const TqvSqlToken*& aColumn)
{
  // Callers test the qualifier for null. For a.b the name a is read as the column first and moves
  // to aTable once the "." proves to be there; then b becomes the column.
  aTable = nullptr;
  aColumn = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    aTable = aColumn;
    aColumn = BuildSqlName(aParser);
  }
}

// Selection = "*" | CondExp [ ColumnAlias ]
// ColumnAlias = [ "AS" ] ColumnName
// The "*" selection: one term with one column factor whose field reference
// has neither name nor qualifier (every column).
void AllColumnsSelection(TqvSqlSelection& aSelection)
{
  // Reads nothing from the parser, so it serves both a written "*" and the SELECT made up in
  // WrapInAllColumnsSelect.
  TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(&aSelection));
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = MakeHeld<TqvSqlFacColumn>(term, [&](TqvSqlFacColumn* f) { term->AddFactor(f); });
  TqvSqlOwned<TqvSqlFieldRef> ref(platform::Create<TqvSqlFieldRef>(factor));
  ref->SetAllColumns(true);
  factor->SetFieldRef(ref.release());
  aSelection.SetExpression(expression.release());
}

void Selection(TqvSQLParser& aParser, TqvSqlSelectionList& aList)
{
  auto* selection = MakeHeld<TqvSqlSelection>(&aList, [&](TqvSqlSelection* s) { aList.Add(s); });
  // The choices are numbered from 0 in grammar order: 0 is "*", 1 is a condition.
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(1);
    AllColumnsSelection(*selection);
    return;
  }
  TqvSqlOwned<TqvSqlSimpleExpression> expression(platform::Create<TqvSqlSimpleExpression>(selection));
  // The whole condition becomes the only factor of the only term, so a selection holds a simple
  // expression in both cases.
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = MakeHeld<TqvSqlFacCond>(term, [&](TqvSqlFacCond* f) { term->AddFactor(f); });
  factor->SetOperand(BuildSqlCondExp(aParser, factor));
  selection->SetExpression(expression.release());
  // Two nested options: the first tells whether there is an alias, the second whether "AS" was
  // written. For x AS y both are true and one token is skipped; for x y the second is false and
  // the name follows directly.
  if (Present(aParser)) {
    if (Present(aParser))
      aParser.SkipTokens(1);
    TqvSqlOwned<TqvSqlColumn> alias(platform::Create<TqvSqlColumn>(selection));
    alias->SetColumnToken(BuildSqlName(aParser));
    selection->SetAlias(alias.release());
  }
}

// GroupColumn = Name [ "." Name ] CollationClause
void GroupColumn(TqvSQLParser& aParser, TqvSqlNode* aSelect, TqvSqlGroupColumnList& aList)
{
  auto* column = MakeHeld<TqvSqlGroupColumn>(aSelect, [&](TqvSqlGroupColumn* c) { aList.Add(c); });
  const TqvSqlToken* table = nullptr;
  const TqvSqlToken* name = nullptr;
  QualifiedName(aParser, table, name);
  column->SetColumnToken(name);
  // The qualifier is set only when one was written.
  if (table)
    column->SetTableToken(table);
  // Called whether or not a collation was written, since the rule has the clause outside any
  // brackets. The result may lack a name or flags, hence the two tests; the flags change owner
  // through release().
  TqvSqlCollation collation = BuildSqlCollationClause(aParser, column);
  if (collation.Name)
    column->SetCollationToken(collation.Name);
  column->SetLocale(collation.Locale);
  if (collation.CompareFlags)
    column->SetCompareFlags(collation.CompareFlags.release());
}

// OrderItem = ( OrderColumn | <integer_literal> ) OrderingOptions
// OrderColumn = Name [ "." Name ]
void OrderItem(TqvSQLParser& aParser, TqvSqlNode* aSelect, TqvSqlOrderList& aList)
{
  auto* item = MakeHeld<TqvSqlOrderItem>(aSelect, [&](TqvSqlOrderItem* i) { aList.Add(i); });
  // Choice 0 is a column name, choice 1 a position: ORDER BY 2 skips the number and then reads it
  // back as the last token.
  if (Alternative(aParser, 2) == 0) {
    TqvSqlOwned<TqvSqlOrderColumn> column(platform::Create<TqvSqlOrderColumn>(item));
    const TqvSqlToken* table = nullptr;
    const TqvSqlToken* name = nullptr;
    QualifiedName(aParser, table, name);
    column->SetColumnToken(name);
    if (table)
      column->SetTableToken(table);
    item->SetColumn(column.release());
  } else {
    aParser.SkipTokens(1);
    item->SetPosition(aParser.LastTokenAsInteger());
  }
  // Follows both kinds of item. The item is passed as the parent for the compare flags, which it
  // takes over below.
  TqvSqlOrderingOptions options = BuildSqlOrderingOptions(aParser, item);
  if (options.Collation.Name)
    item->SetCollationToken(options.Collation.Name);
  item->SetLocale(options.Collation.Locale);
  if (options.Collation.CompareFlags)
    item->SetCompareFlags(options.Collation.CompareFlags.release());
  item->SetIgnoreCase(options.IgnoreCase);
  item->SetDescending(options.Descending);
  item->SetNullPlacement(options.NullPlacement);
}

}  // namespace

// SelectionList = Selection { "," Selection }
TqvSqlSelectionList* BuildSqlSelectionList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlSelectionList> list(platform::Create<TqvSqlSelectionList>(aParent));
  // Follows the recorded form of a list, 1 x { 2 s 1 x } 0 0. For a, b: Present takes 1,
  // SeparatorFollows takes 2, Present takes 1, SeparatorFollows takes the first 0 and Present the
  // second. Leaving the loop as soon as no separator follows would leave that last 0 behind for
  // the next clause.
  while (Present(aParser)) {
    Selection(aParser, *list);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

// GroupColumnList = GroupColumn { "," GroupColumn }; the columns are made
// under the SELECT (aParent).
TqvSqlGroupColumnList* BuildSqlGroupColumnList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlGroupColumnList> list(platform::Create<TqvSqlGroupColumnList>(aParent));
  // The loop must again run until Present is false, so that the closing item of the list is
  // consumed.
  while (Present(aParser)) {
    GroupColumn(aParser, aParent, *list);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

// OrderList = OrderItem { "," OrderItem }; the items are made under the
// SELECT (aParent).
TqvSqlOrderList* BuildSqlOrderList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlOrderList> list(platform::Create<TqvSqlOrderList>(aParent));
  while (Present(aParser)) {
    OrderItem(aParser, aParent, *list);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

// OrderingOptions = CollationClause { "IGNORE" "CASE" } [ "ASC" | "DESC" ]
//                   [ "NULLS" ( "FIRST" | "LAST" | "ONLY" ) | "NO" "NULLS" ]
TqvSqlOrderingOptions BuildSqlOrderingOptions(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent)
{
  TqvSqlOrderingOptions options;
  options.Collation = BuildSqlCollationClause(aParser, aFlagsParent);
  // The grammar allows the pair of words to be repeated. Every occurrence has to be skipped,
  // though the first already sets the flag.
  while (Present(aParser)) {
    aParser.SkipTokens(2);
    options.IgnoreCase = true;
  }
  if (Present(aParser)) {
    // "ASC" is choice 0 and "DESC" choice 1. With neither, the default of the options stands.
    options.Descending = Alternative(aParser, 2) == 1;
    aParser.SkipTokens(1);
  }
  if (Present(aParser)) {
    if (Alternative(aParser, 2) == 0) {
      aParser.SkipTokens(1);
      // Indexed by the number of the alternative, so the order must match "FIRST", "LAST", "ONLY"
      // in the grammar. NULLS LAST gives choice 1 and so nbBottom.
      static constexpr TqvNullBehaviour kPlacements[] = {nbTop, nbBottom, nbFilterNonNull};
      options.NullPlacement = kPlacements[Alternative(aParser, 3)];
      aParser.SkipTokens(1);
    } else {
      // Both words of "NO" "NULLS" are skipped at once, as there is no further choice between
      // them.
      aParser.SkipTokens(2);
      options.NullPlacement = nbFilterNull;
    }
  }
  return options;
}

// SelectStatement = "SELECT" [ "ALL" | "DISTINCT" ]
//   [ "TOP" <integer_literal> [ "PERCENT" ] [ "," <integer_literal> ] ]
//   SelectionList [ "INTO" Name [ "." Name ] ] "FROM" FromList
//   [ "WHERE" CondExp ] [ "GROUP" "BY" GroupColumnList ]
//   [ "HAVING" CondExp ] [ "ORDER" "BY" OrderList ]
TqvSqlSELECT* BuildSqlSelectStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(aParent));
  aParser.SkipTokens(1);
  if (Present(aParser)) {
    // "ALL" is choice 0 and leaves the select not distinct, just as if neither word had been
    // written.
    select->SetDistinct(Alternative(aParser, 2) == 1);
    aParser.SkipTokens(1);
  }
  if (Present(aParser)) {
    // Skips "TOP" and the number together, which makes the number the last token. TOP 10 PERCENT,
    // 5 gives count 10, percent on and start 5.
    aParser.SkipTokens(2);
    select->SetTopCount(aParser.LastTokenAsInteger());
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      select->SetTopPercent(true);
    }
    if (Present(aParser)) {
      aParser.SkipTokens(2);
      select->SetTopStart(aParser.LastTokenAsInteger());
    }
  }
  // Clause builders get the unreleased select as parent, so their nodes are linked to it from the
  // start.
  select->SetSelectionList(BuildSqlSelectionList(aParser, select.get()));
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    // What the first name means depends on what follows: in INTO d.t it is the database and t the
    // table, in INTO t it is the table.
    const TqvSqlToken* first = BuildSqlName(aParser);
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      select->SetIntoDatabaseToken(first);
      select->SetIntoTableToken(BuildSqlName(aParser));
    } else {
      select->SetIntoTableToken(first);
    }
  }
  // "FROM" is mandatory, so no choice was recorded and there is nothing to ask before skipping it.
  aParser.SkipTokens(1);
  select->SetFromList(BuildSqlFromList(aParser, select.get()));
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    select->SetWhere(BuildSqlCondExp(aParser, select.get()));
  }
  if (Present(aParser)) {
    // Two tokens, "GROUP" and "BY"; "ORDER" "BY" below is the same, while "WHERE" and "HAVING" are
    // one each.
    aParser.SkipTokens(2);
    select->SetGroupBy(BuildSqlGroupColumnList(aParser, select.get()));
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    select->SetHaving(BuildSqlCondExp(aParser, select.get()));
  }
  if (Present(aParser)) {
    aParser.SkipTokens(2);
    select->SetOrderBy(BuildSqlOrderList(aParser, select.get()));
  }
  return select.release();
}

namespace {

TqvSqlNode* BuildSelectQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // Returns the select as a plain node, because a function pointer does not convert between return
  // types the way the pointer itself does.
  return BuildSqlSelectStatement(aParser, aParent);
}

}  // namespace

namespace {

// RETURN with a bare query: SELECT * FROM (the query) under aParent; the
// FROM item takes the table expression over once everything else is built.
TqvSqlRootNode* WrapInAllColumnsSelect(TqvSqlNode* aTableExp, TqvSqlNode* aParent)
{
  // The query must be a table expression, since it becomes the source of a FROM item. It is
  // already built, so no recorded items are read here.
  auto* exp = platform::As<TqvSqlTableExp>(aTableExp);
  platform::Assert(exp != nullptr);
  TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(aParent));
  TqvSqlOwned<TqvSqlSelectionList> list(platform::Create<TqvSqlSelectionList>(select.get()));
  AllColumnsSelection(*MakeHeld<TqvSqlSelection>(list.get(), [&](TqvSqlSelection* s) { list->Add(s); }));
  select->SetSelectionList(list.release());
  TqvSqlOwned<TqvSqlTableRefList> from(platform::Create<TqvSqlTableRefList>(select.get()));
  // The item is created under the select although the list holds it. The pointer is still needed
  // after the list has been handed over.
  auto* item = MakeHeld<TqvSqlTableRef>(select.get(), [&](TqvSqlTableRef* r) { from->Add(r); });
  select->SetFromList(from.release());
  // The expression is moved under its new parent before the item is given it.
  exp->MoveTo(item);
  item->SetTableExp(exp);
  return select.release();
}

}  // namespace

void qvSQLParseQueryInitialize()
{
  // Both functions are local to this source, so other code reaches them only through these
  // registrations, which must therefore be made before such a query is built.
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::SelectStatement, &BuildSelectQuery);
  RegisterSqlAllColumnsWrapper(&WrapInAllColumnsSelect);
}

}  // namespace quill
