// Tree builders of the data-definition grammar beyond tables and indices:
// CREATE and DROP VIEW, CREATE, ALTER and DROP ALIAS, CREATE and DROP
// ASSEMBLY, DROP TRIGGER.
// Each starts at the first token and item of its alternative of
// `CreateStatement`, `AlterStatement` or `DropStatement` (the dispatcher
// has stepped over the keyword and read the alternative) and repeats its
// rule in the comment above it.
#include "engine/sql/ddl/qvsqlDataDefAlias.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLParseRoutines.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlPSM.h"

namespace quill {

namespace {

using namespace sqlbuild;

template <class T>
TqvSqlOwned<T> MakeOwned(TqvSqlNode* aParent)
{
  return TqvSqlOwned<T>(platform::Create<T>(aParent));
}

// IfExists = [ "IF" "EXISTS" ]
bool BuildIfExists(TqvSQLParser& aParser)
{
  if (!Present(aParser))
    return false;
  aParser.SkipTokens(2);
  return true;
}

// AliasPath = <character_string_literal> [ "ENFORCE" ] | "MEMORY": the path
// token (nullptr for MEMORY) and the ENFORCE flag.
struct TAliasPath {
  const TqvSqlToken* Path = nullptr;
  bool Enforce = false;
};
TAliasPath BuildAliasPath(TqvSQLParser& aParser)
{
  TAliasPath result;
  if (Alternative(aParser, 2) == 1) {
    aParser.SkipTokens(1);
    return result;
  }
  result.Path = Take(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    result.Enforce = true;
  }
  return result;
}

// ColumnNameList = InsertItem { "," InsertItem }; InsertItem = Name
TqvSqlNodeList* BuildColumnNameList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto list = MakeOwned<TqvSqlNodeList>(aParent);
  while (Present(aParser)) {
    auto item = MakeOwned<TqvSqlInsertItem>(list.get());
    item->SetColumnToken(BuildSqlName(aParser));
    list->Add(item.release());
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

// CreateViewStatement = "VIEW" Name [ "." Name ] [ "(" ColumnNameList ")" ] [ "DESCRIPTION"
//     <character_string_literal> ] "AS" TableExp
// The source runs from CREATE through the token that follows the view (its
// ";" or the end of the text).
TqvSqlRootNode* BuildCreateView(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  const int32_t create = aParser.GetTokenIndex() - 1;
  auto view = MakeOwned<TqvSqlCREATEVIEW>(aParent);
  aParser.SkipTokens(1);
  const TqvSqlToken* name = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    view->SetDatabaseName(name);
    name = BuildSqlName(aParser);
  }
  view->SetViewName(name);
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "("
    view->SetColumns(BuildColumnNameList(aParser, view.get()));
    aParser.SkipTokens(1);  // ")"
  }
  if (Present(aParser))
    view->SetDescription(Take(aParser, 2));
  aParser.SkipTokens(1);  // "AS"
  view->SetQuery(BuildSqlQuery(TqvSqlQueryProduction::TableExp, aParser, view.get()));
  view->SetSource(aParser.GetSourceText(create, aParser.GetTokenIndex()));
  return view.release();
}

// "VIEW" IfExists Name [ "." Name ] [ "RESTRICT" ]: RESTRICT is read and
// has no effect.
TqvSqlRootNode* BuildDropView(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto drop = MakeOwned<TqvSqlDROPVIEW>(aParent);
  aParser.SkipTokens(1);
  drop->SetIfExists(BuildIfExists(aParser));
  const TqvSqlToken* name = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    drop->SetDatabaseName(name);
    name = BuildSqlName(aParser);
  }
  drop->SetViewName(name);
  if (Present(aParser))
    aParser.SkipTokens(1);
  return drop.release();
}

// CreateAliasStatement = "ALIAS" Name "FROM" AliasPath
TqvSqlRootNode* BuildCreateAlias(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto alias = MakeOwned<TqvSqlCREATEALIAS>(aParent);
  aParser.SkipTokens(1);
  alias->SetAliasName(BuildSqlName(aParser));
  aParser.SkipTokens(1);  // "FROM"
  TAliasPath path = BuildAliasPath(aParser);
  if (path.Path) {
    alias->SetPath(path.Path);
    alias->SetEnforce(path.Enforce);
  } else {
    alias->SetInMemory(true);
  }
  return alias.release();
}

// AlterAliasStatement = "ALIAS" Name "SET" ( "PATH" "TO" AliasPath | "NAME" "TO" Name )
TqvSqlRootNode* BuildAlterAlias(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto alias = MakeOwned<TqvSqlALTERALIAS>(aParent);
  aParser.SkipTokens(1);
  alias->SetAliasName(BuildSqlName(aParser));
  aParser.SkipTokens(1);  // "SET"
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(2);
    TAliasPath path = BuildAliasPath(aParser);
    if (path.Path) {
      alias->SetPath(path.Path);
      alias->SetEnforce(path.Enforce);
    } else {
      alias->SetInMemory(true);
    }
  } else {
    aParser.SkipTokens(2);
    alias->SetNewName(BuildSqlName(aParser));
  }
  return alias.release();
}

// CreateAssemblyStatement = [ "SCRIPT" | "NET" ] "ASSEMBLY" Name [ "AUTHORIZATION" Name ] "FROM"
//     <character_string_literal>
// The AUTHORIZATION name is read and not kept.
TqvSqlRootNode* BuildCreateAssembly(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto assembly = MakeOwned<TqvsqlCREATEASSEMBLY>(aParent);
  if (Present(aParser)) {
    assembly->SetAssemblyKind(Alternative(aParser, 2) == 0 ? u"SCRIPT" : u"NET");
    aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);  // "ASSEMBLY"
  assembly->SetAssemblyNameToken(BuildSqlName(aParser));
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    BuildSqlName(aParser);
  }
  assembly->SetFileNameToken(Take(aParser, 2));
  return assembly.release();
}

// "TRIGGER" IfExists Name [ "." Name ]
TqvSqlRootNode* BuildDropTrigger(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto drop = MakeOwned<TqvSqlDROPTRIGGER>(aParent);
  aParser.SkipTokens(1);
  drop->SetIfExists(BuildIfExists(aParser));
  const TqvSqlToken* name = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    drop->SetSchemaToken(name);
    name = BuildSqlName(aParser);
  }
  drop->SetTriggerNameToken(name);
  return drop.release();
}

// "ASSEMBLY" IfExists Name
TqvSqlRootNode* BuildDropAssembly(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto drop = MakeOwned<TqvsqlDROPASSEMBLY>(aParent);
  aParser.SkipTokens(1);
  drop->SetIfExists(BuildIfExists(aParser));
  drop->SetAssemblyNameToken(BuildSqlName(aParser));
  return drop.release();
}

// "ALIAS" IfExists Name
TqvSqlRootNode* BuildDropAlias(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto drop = MakeOwned<TqvSqlDROPALIAS>(aParent);
  aParser.SkipTokens(1);
  drop->SetIfExists(BuildIfExists(aParser));
  drop->SetAliasName(BuildSqlName(aParser));
  return drop.release();
}

}  // namespace

void qvSQLParseDataDefOtherInitialize()
{
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateView, &BuildCreateView);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropView, &BuildDropView);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateAlias, &BuildCreateAlias);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::AlterAlias, &BuildAlterAlias);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateAssembly, &BuildCreateAssembly);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropTrigger, &BuildDropTrigger);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropAssembly, &BuildDropAssembly);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropAlias, &BuildDropAlias);
}

}  // namespace quill
