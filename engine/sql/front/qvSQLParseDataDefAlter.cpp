// The builders of ALTER TABLE, CREATE INDEX, DROP TABLE and DROP INDEX.
// Each starts after its CREATE, DROP or ALTER keyword and the alternative
// number of its form.
#include "engine/sql/front/qvSQLParseDataDefAlter.h"

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/ddl/qvsqlDataDefAlter.h"
#include "engine/sql/ddl/qvsqlDataDefDrop.h"
#include "engine/sql/ddl/qvsqlDataDefIndex.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLParseDataDef.h"

namespace quill {

using namespace sqlbuild;

namespace {

// Name [ "." Name ]: the first name is the database when both are given.
struct TAlterTwoPartName {
  // Stays null for a one-part name; the callers test it and set a database name only when one was
  // written.
  const TqvSqlToken* Database = nullptr;
  const TqvSqlToken* Object = nullptr;
};

// Takes the first name as the object and moves it to Database only when a second name follows. For
// a.b, Object is first a, then Database becomes a and Object b; for plain a, Object is a and
// Database stays null.
TAlterTwoPartName TwoPartName(TqvSQLParser& aParser)
{
  TAlterTwoPartName name;
  name.Object = BuildSqlName(aParser);
  // Present and Alternative read the recognizer's recorded choices in order, while SkipTokens
  // moves over the words themselves. The two positions advance separately, so each optional part
  // must be asked for once, in grammar order, and its tokens then stepped over.
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    name.Database = name.Object;
    name.Object = BuildSqlName(aParser);
  }
  return name;
}

// IfExists = [ "IF" "EXISTS" ]
bool IfExists(TqvSQLParser& aParser)
{
  // The choice is used up even when the words are absent, so this may be called only where the
  // rule has an IfExists.
  if (!Present(aParser))
    return false;
  aParser.SkipTokens(2);
  return true;
}

// AlterBehaviour = "IGNORE" | "RESTRICT": 1 or 2.
int32_t AlterBehaviour(TqvSQLParser& aParser)
{
  // The recorded choice counts from 0, so IGNORE (0) gives 1 and RESTRICT (1) gives 2.
  const int32_t behaviour = Alternative(aParser, 2) + 1;
  aParser.SkipTokens(1);
  return behaviour;
}

TqvSqlOwned<TqvSqlColumn> ColumnName(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // The column is made under the node that will hold it, but the caller owns it until it passes it
  // on.
  TqvSqlOwned<TqvSqlColumn> column(platform::Create<TqvSqlColumn>(aParent));
  column->SetColumnToken(BuildSqlName(aParser));
  return column;
}

// The ALTER COLUMN part: "ALTER" [ "COLUMN" ] ColumnName ( "SET" "DEFAULT"
// DefaultValue | "DROP" ( "DEFAULT" | "CONSTRAINT" "NOT" "NULL" ) | "ADD"
// "CONSTRAINT" "NOT" "NULL" | "SET" "DESCRIPTION" <csl> | "CAST" [ "AS" ]
// DataType AlterBehaviour | "RENAME" [ "TO" ] Name AlterBehaviour )
void AlterColumn(TqvSQLParser& aParser, TqvSqlALTERTABLE& aAlter)
{
  // The action for every form below except SET DESCRIPTION, which replaces it in case 3.
  aAlter.SetAction(TqvSqlALTERTABLE::aaAlterColumn);
  aParser.SkipTokens(1);
  if (Present(aParser))
    aParser.SkipTokens(1);
  aAlter.SetColumn(ColumnName(aParser, &aAlter));
  // The cases follow the order of the alternatives in the rule: 0 SET DEFAULT, 1 DROP, 2 ADD, 3
  // SET DESCRIPTION, 4 CAST, and 5 RENAME in the default branch.
  switch (Alternative(aParser, 6)) {
    case 0: {
      aParser.SkipTokens(2);
      // Filled only for default kind 1; for the other kinds the statement is handed an empty
      // pointer.
      TqvSqlOwned<TqvSqlLiteral> literal;
      aAlter.SetDefaultKind(BuildSqlDefaultValue(aParser, &aAlter, literal));
      aAlter.SetDefaultLiteral(std::move(literal));
      break;
    }
    case 1:
      aParser.SkipTokens(1);
      // A second choice is recorded inside DROP: 0 is the single word DEFAULT, 1 the three words
      // CONSTRAINT NOT NULL.
      if (Alternative(aParser, 2) == 0) {
        aParser.SkipTokens(1);
        aAlter.SetDropDefault(true);
      } else {
        aParser.SkipTokens(3);
        aAlter.SetDropNotNull(true);
      }
      break;
    case 2:
      aParser.SkipTokens(4);
      aAlter.SetAddNotNull(true);
      break;
    case 3:
      aAlter.SetAction(TqvSqlALTERTABLE::aaColumnDescription);
      // The three tokens are SET, DESCRIPTION and the literal; the literal is what is kept.
      aAlter.SetColumnDescription(Take(aParser, 3));
      break;
    case 4: {
      aParser.SkipTokens(1);
      if (Present(aParser))
        aParser.SkipTokens(1);
      aAlter.SetCast(true);
      // The type is read into a local and its parts are copied to the statement one by one; the
      // compare flags are owned, so they are moved.
      TqvSqlTypeSpec type = BuildSqlDataType(aParser, &aAlter);
      aAlter.SetNewType(type.FieldType, type.Size, type.Decimals);
      aAlter.SetCharacterSet(type.CharacterSet);
      aAlter.SetCodePage(type.CodePage);
      aAlter.SetCollation(type.Collation);
      aAlter.SetLocaleId(type.Locale);
      aAlter.SetCompareFlags(std::move(type.CompareFlags));
      // The behaviour word stands after the data type, so it can be read only once the type has
      // been consumed.
      aAlter.SetOption(AlterBehaviour(aParser));
      break;
    }
    default:
      aParser.SkipTokens(1);
      if (Present(aParser))
        aParser.SkipTokens(1);
      aAlter.SetRename(true);
      aAlter.SetNewName(BuildSqlName(aParser));
      aAlter.SetOption(AlterBehaviour(aParser));
      break;
  }
}

// AlterTableStatement = "TABLE" Name [ "." Name ] ( "ADD" ( [ "COLUMN" ]
//   ColumnDefinition | TableConstraint ) | "ALTER" ... | "DROP" ( [ "COLUMN"
//   IfExists ] ColumnName [ "RESTRICT" ] | "CONSTRAINT" IfExists Name [
//   "RESTRICT" ] ) | "SET" "DESCRIPTION" <csl> | "RENAME" [ "TO" ] Name
//   AlterBehaviour )
TqvSqlRootNode* BuildAlterTable(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  // Held as owned until the release at the end, so that an exception from a nested builder does
  // not leak the half-built statement.
  TqvSqlOwned<TqvSqlALTERTABLE> alter(platform::Create<TqvSqlALTERTABLE>(aParent));
  aParser.SkipTokens(1);
  const TAlterTwoPartName name = TwoPartName(aParser);
  alter->SetTableName(name.Object);
  if (name.Database)
    alter->SetDatabaseName(name.Database);
  // Again in rule order: 0 ADD, 1 ALTER, 2 DROP, 3 SET DESCRIPTION, and 4 RENAME in the default
  // branch.
  switch (Alternative(aParser, 5)) {
    case 0:
      aParser.SkipTokens(1);
      if (Alternative(aParser, 2) == 0) {
        // The optional COLUMN belongs to the column form alone; a table constraint starts directly
        // at its own first token.
        if (Present(aParser))
          aParser.SkipTokens(1);
        alter->SetAction(TqvSqlALTERTABLE::aaAddColumn);
        alter->SetColumnDefinition(BuildSqlColumnDefinition(aParser, alter.get()));
      } else {
        alter->SetAction(TqvSqlALTERTABLE::aaAddConstraint);
        alter->SetTableConstraint(BuildSqlTableConstraint(aParser, alter.get()));
      }
      break;
    case 1:
      // The ALTER keyword of this part is still unread here; AlterColumn steps over it itself.
      AlterColumn(aParser, *alter);
      break;
    case 2:
      aParser.SkipTokens(1);
      if (Alternative(aParser, 2) == 0) {
        alter->SetAction(TqvSqlALTERTABLE::aaDropColumn);
        // IF EXISTS is part of the rule only after a written COLUMN. Asking for it without COLUMN
        // would use up a choice recorded for a later part.
        if (Present(aParser)) {
          aParser.SkipTokens(1);
          alter->SetIfExists(IfExists(aParser));
        }
        alter->SetColumn(ColumnName(aParser, alter.get()));
      } else {
        alter->SetAction(TqvSqlALTERTABLE::aaDropConstraint);
        aParser.SkipTokens(1);
        alter->SetIfExists(IfExists(aParser));
        alter->SetConstraintName(BuildSqlName(aParser));
      }
      // The closing RESTRICT is shared by both DROP forms; it is stepped over and leaves no mark
      // on the statement.
      if (Present(aParser))
        aParser.SkipTokens(1);
      break;
    case 3:
      alter->SetAction(TqvSqlALTERTABLE::aaTableDescription);
      alter->SetTableDescription(Take(aParser, 3));
      break;
    default:
      alter->SetAction(TqvSqlALTERTABLE::aaRenameTable);
      aParser.SkipTokens(1);
      if (Present(aParser))
        aParser.SkipTokens(1);
      alter->SetNewName(BuildSqlName(aParser));
      alter->SetOption(AlterBehaviour(aParser));
      break;
  }
  return alter.release();
}

// OrderingOptions = CollationClause { "IGNORE" "CASE" } [ "ASC" | "DESC" ]
//   [ "NULLS" ( "FIRST" | "LAST" | "ONLY" ) | "NO" "NULLS" ]
void OrderingOptions(TqvSQLParser& aParser, TqvSqlIndexElement& aElement)
{
  TqvSqlCollation collation = BuildSqlCollationClause(aParser, &aElement);
  aElement.SetCollation(collation.Name);
  aElement.SetLocaleId(collation.Locale);
  // The element takes the flags as a raw pointer, so ownership is given up here.
  aElement.SetCompareFlags(collation.CompareFlags.release());
  // IGNORE CASE may be repeated; each round consumes two tokens and sets the same flag again.
  while (Present(aParser)) {
    aParser.SkipTokens(2);
    aElement.SetIgnoreCase(true);
  }
  // Without ASC or DESC the element keeps the direction it was created with.
  if (Present(aParser)) {
    aElement.SetDescending(Alternative(aParser, 2) == 1);
    aParser.SkipTokens(1);
  }
  if (Present(aParser)) {
    if (Alternative(aParser, 2) == 0) {
      aParser.SkipTokens(1);
      // Indexed by the choice among FIRST, LAST and ONLY, so the order must match the rule: NULLS
      // LAST reads 1 and gives nbBottom.
      static constexpr int32_t kNulls[] = {nbTop, nbBottom, nbFilterNonNull};
      aElement.SetNullBehaviour(kNulls[Alternative(aParser, 3)]);
      aParser.SkipTokens(1);
    } else {
      aParser.SkipTokens(2);
      aElement.SetNullBehaviour(nbFilterNull);
    }
  }
}

// CreateIndexStatement = [ "UNIQUE" | "PRIMARY" ] "INDEX" Name "ON" Name [
//   "." Name ] "(" IndexElement { "," IndexElement } ")"
// IndexElement = ColumnName OrderingOptions
TqvSqlRootNode* BuildCreateIndex(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlCREATEINDEX> create(platform::Create<TqvSqlCREATEINDEX>(aParent));
  if (Present(aParser)) {
    if (Alternative(aParser, 2) == 0)
      create->SetUnique(true);
    else
      create->SetPrimary(true);
    // One step serves both UNIQUE and PRIMARY; the next one passes INDEX.
    aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);
  create->SetIndexName(BuildSqlName(aParser));
  aParser.SkipTokens(1);
  const TAlterTwoPartName table = TwoPartName(aParser);
  create->SetTableName(table.Object);
  if (table.Database)
    create->SetDatabaseName(table.Database);
  aParser.SkipTokens(1);
  // One round per index element. For (a, b) the comma is stepped over after a, none follows b, and
  // the step after the loop takes the closing parenthesis.
  while (Present(aParser)) {
    // The statement holds the element before it is filled, so the raw pointer needs no cleanup if
    // a later step throws.
    TqvSqlIndexElement* element =
        MakeHeld<TqvSqlIndexElement>(create.get(), [&](TqvSqlIndexElement* e) { create->AddElement(e); });
    element->SetColumn(ColumnName(aParser, element).release());
    OrderingOptions(aParser, *element);
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);
  return create.release();
}

// "TABLE" IfExists Name [ "." Name ] [ "RESTRICT" ]
TqvSqlRootNode* BuildDropTable(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlDROPTABLE> drop(platform::Create<TqvSqlDROPTABLE>(aParent));
  aParser.SkipTokens(1);
  drop->SetIfExists(IfExists(aParser));
  const TAlterTwoPartName name = TwoPartName(aParser);
  drop->SetTableName(name.Object);
  if (name.Database)
    drop->SetDatabaseName(name.Database);
  // RESTRICT is accepted and not recorded.
  if (Present(aParser))
    aParser.SkipTokens(1);
  return drop.release();
}

// "INDEX" IfExists Name "." Name [ "." Name ]: table.index or
// database.table.index.
TqvSqlRootNode* BuildDropIndex(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlDROPINDEX> drop(platform::Create<TqvSqlDROPINDEX>(aParent));
  aParser.SkipTokens(1);
  drop->SetIfExists(IfExists(aParser));
  // What the first name means depends on how many follow, so nothing is set until the third is
  // known: t.i is table and index, d.t.i is database, table and index.
  const TqvSqlToken* first = BuildSqlName(aParser);
  // The first dot is mandatory, so no choice is recorded for it and it is stepped over unasked.
  aParser.SkipTokens(1);
  const TqvSqlToken* second = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    drop->SetDatabaseName(first);
    drop->SetTableName(second);
    drop->SetIndexName(BuildSqlName(aParser));
  } else {
    drop->SetTableName(first);
    drop->SetIndexName(second);
  }
  return drop.release();
}

}  // namespace

// The builders are local to this file and are reached through this registration, so it must run
// before any of these statements is parsed.
void qvSQLParseDataDefAlterInitialize()
{
  RegisterSqlDdlBuilder(TqvSqlDdlKind::AlterTable, &BuildAlterTable);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateIndex, &BuildCreateIndex);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropTable, &BuildDropTable);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropIndex, &BuildDropIndex);
}

}  // namespace quill
