// Builders of the data-definition statements (qvSQLParseDataDef.h): the
// CREATE, DROP and ALTER dispatch, CREATE TABLE with its options and items,
// and the column definitions, defaults and table constraints that ALTER
// TABLE builds as well.
#include "engine/sql/front/qvSQLParseDataDef.h"

#include <array>

#include "engine/sql/ddl/qvsqlDataDefElements.h"
#include "engine/sql/ddl/qvsqlDataDefTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseText.h"

namespace quill {

using namespace sqlbuild;

namespace {

// Steps over one column name and yields a new column node under aParent. The node is held while
// the name is read, so an exception there frees it. The caller gets a bare pointer and must hand
// it to an owner at once.
TqvSqlColumn* MakeColumn(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto* column = platform::Create<TqvSqlColumn>(aParent);
  TqvSqlOwned<TqvSqlColumn> held(column);
  column->SetColumnToken(BuildSqlName(aParser));
  return held.release();
}

// "(" ColumnName { "," ColumnName } ")": each column handed to aAdd.
template <class A>
void ColumnList(TqvSQLParser& aParser, TqvSqlNode* aParent, A aAdd)
{
  aParser.SkipTokens(1);
  // The items steer the loop and the tokens follow in step. For (a, b) Present reads a non-zero
  // item before a, SeparatorFollows reads 2 and the comma is skipped, and Present lets b through.
  // Then SeparatorFollows reads the first closing 0 and Present the second. Leaving the loop
  // without reading both would shift every later item.
  while (Present(aParser)) {
    aAdd(MakeColumn(aParser, aParent));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);
}

// { "ON" ( "UPDATE" ReferentialAction | "DELETE" ReferentialAction ) }: a
// later clause of a kind replaces an earlier one.
void ReferentialActions(TqvSQLParser& aParser, int32_t& aOnUpdate, int32_t& aOnDelete)
{
  // With no ON clause the two outputs keep what the caller put in them, so callers must preset
  // both. ON DELETE CASCADE reads alternative 1 and stores 0 in aOnDelete alone.
  while (Present(aParser)) {
    aParser.SkipTokens(1);
    const bool update = Alternative(aParser, 2) == 0;
    aParser.SkipTokens(1);
    (update ? aOnUpdate : aOnDelete) = BuildSqlReferentialAction(aParser);
  }
}

// [ "CONSTRAINT" Name ]: the name's token, or none.
const TqvSqlToken* OptionalConstraintName(TqvSQLParser& aParser)
{
  // The presence item is consumed even when no name was written, so this must be called exactly
  // once wherever the grammar has the option, before the item that picks the constraint's kind is
  // read.
  if (!Present(aParser))
    return nullptr;
  aParser.SkipTokens(1);
  return BuildSqlName(aParser);
}

// ( "BLOCKSIZE" | "BLOCK" [ "SIZE" ] ) <integer_literal>, and the same for
// INITIAL and GROW: the number.
int32_t SizeOption(TqvSQLParser& aParser)
{
  // For BLOCK SIZE 4096 the alternative is 1: BLOCK is skipped, the option's item is non-zero so
  // SIZE is skipped too, and the step below lands on 4096. The one-word form has no inner option
  // and therefore no item to read for it.
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(1);
  } else {
    aParser.SkipTokens(1);
    if (Present(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);
  // Reads the token just stepped over, so the literal has to be skipped first.
  return aParser.LastTokenAsInteger();
}

// TableOptions = [ "DESCRIPTION" csl ] [ block size ] [ initial size ] [ grow size ]
//   [ "STORAGE" [ "ENGINE" ] csl ] [ "ENCRYPTION" [ "ENGINE" ] csl [ "ENCRYPT" "WITH" csl ] ]
//   [ "DEFAULT" ( "CHARACTER" "SET" csl | "CODEPAGE" int ) ]
//   [ "DEFAULT" ( "COLLATION" csl | "LOCALE" int ) CompareFlags ]
void TableOptions(TqvSQLParser& aParser, TqvSqlCREATETABLE& aTable)
{
  // Each option has its own presence item, recorded whether or not it was written, so these tests
  // must stay in the grammar's order. Take yields the last token it steps over: two tokens here
  // give the string after DESCRIPTION.
  if (Present(aParser))
    aTable.SetDescription(Take(aParser, 2));
  if (Present(aParser))
    aTable.SetBlockSize(SizeOption(aParser));
  if (Present(aParser))
    aTable.SetInitialSize(SizeOption(aParser));
  if (Present(aParser))
    aTable.SetGrowSize(SizeOption(aParser));
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    if (Present(aParser))
      aParser.SkipTokens(1);
    aTable.SetStorageEngine(Take(aParser));
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    if (Present(aParser))
      aParser.SkipTokens(1);
    aTable.SetEncryptionEngine(Take(aParser));
    // ENCRYPT WITH and its string are nested in the encryption option, so their presence item
    // exists only when that option was taken. Moving this test outside the block would read the
    // next option's item instead.
    if (Present(aParser))
      aTable.SetPassword(Take(aParser, 3));
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    if (Alternative(aParser, 2) == 0) {
      aTable.SetDefaultCharacterSet(Take(aParser, 3));
    } else {
      aParser.SkipTokens(2);
      aTable.SetDefaultCodePage(aParser.LastTokenAsInteger());
    }
  }
  // This option also begins with DEFAULT. Recognition has already settled which of the two was
  // meant, so the items tell them apart and no token needs to be inspected.
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    if (Alternative(aParser, 2) == 0) {
      aTable.SetDefaultCollation(Take(aParser, 2));
    } else {
      aParser.SkipTokens(2);
      aTable.SetDefaultLocale(aParser.LastTokenAsInteger());
    }
    // CompareFlags follows both the COLLATION and the LOCALE form, so it is built after the
    // branches join. Its items must be read whenever this option is present.
    aTable.SetCompareFlags(BuildSqlCompareFlags(aParser, &aTable));
  }
}

// TableItem = ColumnDefinition | TableConstraint | "LIKE" Name [ "." Name ]
void TableItem(TqvSQLParser& aParser, TqvSqlCREATETABLE& aTable)
{
  switch (Alternative(aParser, 3)) {
    case 0:
      // The element comes back in an owning pointer, and release passes it to the table as a bare
      // one. Until that point a failure while building it frees it.
      aTable.AddElement(BuildSqlColumnDefinition(aParser, &aTable).release());
      return;
    case 1:
      aTable.AddConstraint(BuildSqlTableConstraint(aParser, &aTable).release());
      return;
    default: {
      aParser.SkipTokens(1);
      const TqvSqlToken* first = BuildSqlName(aParser);
      // The first name is a database only if a second one follows: LIKE d.t passes d and t, while
      // LIKE t passes no database and t.
      if (Present(aParser)) {
        aParser.SkipTokens(1);
        aTable.AddLikeClause(first, BuildSqlName(aParser));
      } else {
        aTable.AddLikeClause(nullptr, first);
      }
      return;
    }
  }
}

// CreateTableStatement = [ ( "GLOBAL" | "LOCAL" ) "TEMPORARY" ] "TABLE" Name [ "." Name ]
//   ( TableOptions "(" TableItem { "," TableItem } ")" |
//     [ "(" ColumnNameList ")" ] "AS" "(" SelectStatement ")" "WITH" [ "NO" ] "DATA" )
TqvSqlRootNode* BuildCreateTableStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // Starts after CREATE, which the dispatch has already stepped over. The value -1 means that
  // neither GLOBAL nor LOCAL was written, and then neither name check below runs.
  int32_t temporary = -1;  // 0 GLOBAL, 1 LOCAL
  if (Present(aParser)) {
    temporary = Alternative(aParser, 2);
    aParser.SkipTokens(2);
  }
  aParser.SkipTokens(1);
  const TqvSqlToken* database;
  const TqvSqlToken* table = BuildSqlTableName(aParser, database);
  if (temporary == 0)
    CheckGlobalTempTableName(table);
  else if (temporary == 1)
    CheckLocalTempTableName(table);

  // Held until the end, so an exception from any nested builder frees the statement together with
  // the parts already handed to it.
  TqvSqlOwned<TqvSqlCREATETABLE> statement(platform::Create<TqvSqlCREATETABLE>(aParent));
  statement->SetTableName(table);
  statement->SetDatabaseName(database);
  if (Alternative(aParser, 2) == 0) {
    TableOptions(aParser, *statement);
    aParser.SkipTokens(1);
    while (Present(aParser)) {
      TableItem(aParser, *statement);
      if (SeparatorFollows(aParser))
        aParser.SkipTokens(1);
    }
    aParser.SkipTokens(1);
  } else {
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      TqvSqlOwned<TqvSqlNodeList> names(platform::Create<TqvSqlNodeList>(statement.get()));
      while (Present(aParser)) {
        auto* item = platform::Create<TqvSqlInsertItem>(names.get());
        // The item joins the list before its name is read, so that if reading the name raises, the
        // list frees the item with itself.
        names->Add(item);
        item->SetColumnToken(BuildSqlName(aParser));
        if (SeparatorFollows(aParser))
          aParser.SkipTokens(1);
      }
      aParser.SkipTokens(1);
      statement->SetColumnNames(std::move(names));
    }
    // Steps over AS and the opening parenthesis. After the query, two more tokens are the closing
    // parenthesis and WITH, which leaves the optional NO and then DATA.
    aParser.SkipTokens(2);
    statement->SetQuery(TqvSqlNodePtr(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, aParser, statement.get())));
    aParser.SkipTokens(2);
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      statement->SetWithNoData(true);
    }
    aParser.SkipTokens(1);
  }
  return statement.release();
}

}  // namespace

// ReferentialAction = "CASCADE" | "RESTRICT" | "SET" "NULL" | "SET" "DEFAULT"
int32_t BuildSqlReferentialAction(TqvSQLParser& aParser)
{
  // The alternative's number is itself the result: 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET
  // DEFAULT. The first two are one token long and the others two, hence the test against 2.
  const int32_t action = Alternative(aParser, 4);
  aParser.SkipTokens(action < 2 ? 1 : 2);
  return action;
}

// DefaultValue = "NULL" | DefaultLiteral | "EMPTY" | "CURRENT_DATE" | "CURRENT_TIME" | "LOCALTIME" |
//   "CURRENT_TIMESTAMP" | "LOCALTIMESTAMP" | "NEWGUID" | "CURRENT_USER" | "USER" | "SESSION_USER"
int32_t BuildSqlDefaultValue(TqvSQLParser& aParser, TqvSqlNode* aParent, TqvSqlOwned<TqvSqlLiteral>& aLiteral)
{
  // Indexed by the grammar's alternative, folding synonyms into one kind. LOCALTIMESTAMP is
  // alternative 7 and yields 5, as CURRENT_TIMESTAMP does at 6; the three user keywords all yield
  // 7. A change to the order of the alternatives in the grammar must be made here too.
  static constexpr int32_t kKinds[] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 7, 7, 7};
  const int32_t alternative = Alternative(aParser, 12);
  // Clears whatever the caller passed in, so a literal is set on return only when the kind is 1.
  aLiteral.reset();
  // The literal's own builder steps over its tokens, so this case returns before the single-token
  // skip that serves the keywords.
  if (alternative == 1) {
    aLiteral.reset(BuildSqlDefaultLiteral(aParser, aParent));
    return 1;
  }
  aParser.SkipTokens(1);
  return kKinds[alternative];
}

// ColumnDefinition = ColumnName DataType [ "DEFAULT" DefaultValue ] [ "NOT" "NULL" ]
//   { [ "CONSTRAINT" Name ] ( "PRIMARY" "KEY" | "UNIQUE" | "CHECK" "(" CondExp ")" ) }
//   [ [ "CONSTRAINT" Name ] "REFERENCES" Name [ "(" ColumnName ")" ]
//     { "ON" ( "UPDATE" ReferentialAction | "DELETE" ReferentialAction ) } ]
//   [ "DESCRIPTION" <character_string_literal> ]
TqvSqlOwned<TqvSqlTableElement> BuildSqlColumnDefinition(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlTableElement> element(platform::Create<TqvSqlTableElement>(aParent));
  element->SetColumn(MakeColumn(aParser, element.get()));

  // The element is given as the parent of any compare flags, so they already stand under their
  // final holder when they are moved into it below.
  TqvSqlTypeSpec type = BuildSqlDataType(aParser, element.get());
  element->SetFieldType(type.FieldType);
  element->SetSize(type.Size);
  element->SetDecimals(type.Decimals);
  element->SetCharacterSetName(TqvSqlName(type.CharacterSet));
  element->SetCodePage(type.CodePage);
  element->SetCollationName(TqvSqlName(type.Collation));
  element->SetLocale(type.Locale);
  element->SetCompareFlags(std::move(type.CompareFlags));
  element->SetAutoIncInitial(type.AutoIncFirst);
  element->SetAutoIncStep(type.AutoIncSecond);

  if (Present(aParser)) {
    aParser.SkipTokens(1);
    TqvSqlOwned<TqvSqlLiteral> literal;
    element->SetDefaultKind(BuildSqlDefaultValue(aParser, element.get(), literal));
    element->SetDefaultLiteral(std::move(literal));
  }
  if (Present(aParser)) {
    aParser.SkipTokens(2);
    element->SetNotNull(true);
  }
  while (Present(aParser)) {
    // The optional name comes before the keyword that tells the constraint's kind, so it is read
    // first and then stored in the field of whichever kind follows.
    const TqvSqlToken* name = OptionalConstraintName(aParser);
    switch (Alternative(aParser, 3)) {
      case 0:
        aParser.SkipTokens(2);
        element->SetPrimaryKeyName(name);
        element->SetPrimaryKey(true);
        // PRIMARY KEY implies NOT NULL, even where the column definition did not write it.
        element->SetNotNull(true);
        break;
      case 1:
        aParser.SkipTokens(1);
        element->SetUniqueName(name);
        element->SetUnique(true);
        break;
      default: {
        aParser.SkipTokens(2);
        element->SetCheckName(name);
        element->SetCheck(TqvSqlOwned<TqvSqlCondExp>(BuildSqlCondExp(aParser, element.get())));
        aParser.SkipTokens(1);
        break;
      }
    }
  }
  if (Present(aParser)) {
    element->SetForeignKeyName(OptionalConstraintName(aParser));
    element->SetReferences(true);
    aParser.SkipTokens(1);
    element->SetReferencedTable(BuildSqlName(aParser));
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      element->SetReferencedColumn(TqvSqlOwned<TqvSqlColumn>(MakeColumn(aParser, element.get())));
      aParser.SkipTokens(1);
    }
    // RESTRICT applies to each event for which no ON clause was written.
    int32_t onUpdate = raRestrict;
    int32_t onDelete = raRestrict;
    ReferentialActions(aParser, onUpdate, onDelete);
    element->SetOnUpdate(onUpdate);
    element->SetOnDelete(onDelete);
  }
  if (Present(aParser))
    element->SetDescription(Take(aParser, 2));
  return element;
}

// TableConstraint = [ "CONSTRAINT" Name ] ( PrimaryKeyConstraint | UniqueConstraint |
//   ForeignKeyConstraint | CheckConstraint )
TqvSqlOwned<TqvSqlTableConstraint> BuildSqlTableConstraint(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The name is read first because it stands first in the text, but it is set on the node only at
  // the end, in one place for all four kinds.
  const TqvSqlToken* name = OptionalConstraintName(aParser);
  TqvSqlOwned<TqvSqlTableConstraint> constraint(platform::Create<TqvSqlTableConstraint>(aParent));
  TqvSqlTableConstraint* node = constraint.get();
  // Captures the bare node pointer, which stays valid because constraint owns the node until the
  // function returns it.
  auto addColumn = [node](TqvSqlColumn* aColumn) { node->AddColumn(aColumn); };
  switch (Alternative(aParser, 4)) {
    case 0:  // "PRIMARY" "KEY" ConstraintColumnList
      aParser.SkipTokens(2);
      node->SetPrimary(true);
      node->SetUnique(false);
      ColumnList(aParser, node, addColumn);
      break;
    case 1:  // "UNIQUE" ConstraintColumnList
      aParser.SkipTokens(1);
      node->SetUnique(true);
      node->SetPrimary(false);
      ColumnList(aParser, node, addColumn);
      break;
    case 2: {  // "FOREIGN" "KEY" ConstraintColumnList "REFERENCES" Name [ ReferencedColumnList ] { "ON" ... }
      aParser.SkipTokens(2);
      node->SetPrimary(false);
      node->SetUnique(false);
      ColumnList(aParser, node, addColumn);
      aParser.SkipTokens(1);
      node->SetReferencedTable(BuildSqlName(aParser));
      // The referenced column list is optional. When it is absent no referenced column is added,
      // and only the table's name is recorded.
      if (Present(aParser))
        ColumnList(aParser, node, [node](TqvSqlColumn* aColumn) { node->AddReferencedColumn(aColumn); });
      int32_t onUpdate = raRestrict;
      int32_t onDelete = raRestrict;
      ReferentialActions(aParser, onUpdate, onDelete);
      node->SetOnUpdate(onUpdate);
      node->SetOnDelete(onDelete);
      break;
    }
    default:  // "CHECK" "(" CondExp ")"
      aParser.SkipTokens(2);
      node->SetCheck(TqvSqlOwned<TqvSqlCondExp>(BuildSqlCondExp(aParser, node)));
      aParser.SkipTokens(1);
      break;
  }
  node->SetName(name);
  return constraint;
}

// Makes CREATE TABLE available to the CREATE dispatch. It has to run before a batch containing
// that statement is built.
void qvSQLParseDataDefInitialize()
{
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateTable, &BuildCreateTableStatement);
}

}  // namespace quill
