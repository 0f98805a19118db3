// Tree builders of the routine and procedural grammar: stored routines and
// triggers, DROP ROUTINE, statement lists and blocks, and the procedural
// statements. Each builder replays the items its production recorded and
// steps over the tokens it consumed; the comment above each repeats its
// rule. Item shapes follow the grammar reader: `x { "," x }` with a
// separator of tokens only is a separated list, a list whose separator
// holds a production (routine parameters, ELSEIF, CATCH) is the first
// element followed by a plain repetition, and `x { x }` of one element is
// one-or-more.
#include "engine/sql/front/qvSQLParseRoutines.h"

#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"

namespace quill {

namespace {

using namespace sqlbuild;

TqvSqlAllColumnsWrapper gAllColumnsWrapper = nullptr;

// The unquoted text of a name token.
std::u16string NameText(const TqvSqlToken* aToken)
{
  return TqvSqlName(aToken).Text();
}

// A node of class T under aParent, owned by the caller until handed on.
template <class T>
TqvSqlOwned<T> Make(TqvSqlNode* aParent)
{
  return TqvSqlOwned<T>(platform::Create<T>(aParent));
}

// `Name` [ "." `Name` ]: the object token, and the database token when two
// names are given.
struct TTwoPartName {
  const TqvSqlToken* Database = nullptr;
  const TqvSqlToken* Object = nullptr;
};
TTwoPartName BuildTwoPartName(TqvSQLParser& aParser)
{
  TTwoPartName name;
  name.Object = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "."
    name.Database = name.Object;
    name.Object = BuildSqlName(aParser);
  }
  return name;
}

// The four routine characteristics, with their defaults.
struct TCharacteristics {
  uint8_t NullCall = 0;
  uint8_t DataAccess = qvContainsSql;
  bool Clr = false;
  bool Deterministic = false;
};

// RoutineCharacteristics = { RoutineCharacteristic }
// RoutineCharacteristic = LanguageClause | DeterministicClause | DataAccessClause | NullCallClause
// LanguageClause = "LANGUAGE" ( "SQL" | "CLR" )
// DeterministicClause = [ "NOT" ] "DETERMINISTIC"
// DataAccessClause = "NO" "SQL" | "CONTAINS" "SQL" | "READS" "SQL" "DATA" | "MODIFIES" "SQL" "DATA"
// NullCallClause = "RETURNS" "NULL" "ON" "NULL" "INPUT" | "CALLED" "ON" "NULL" "INPUT"
// Each clause overwrites its own member: the last one wins.
TCharacteristics BuildCharacteristics(TqvSQLParser& aParser)
{
  TCharacteristics result;
  while (Present(aParser)) {
    switch (Alternative(aParser, 4)) {
      case 0:
        result.Clr = Alternative(aParser, 2) == 1;
        aParser.SkipTokens(2);
        break;
      case 1: {
        bool negated = Present(aParser);
        aParser.SkipTokens(negated ? 2 : 1);
        result.Deterministic = !negated;
        break;
      }
      case 2: {
        static constexpr int32_t kTokens[] = {2, 2, 3, 3};
        int32_t access = Alternative(aParser, 4);
        aParser.SkipTokens(kTokens[access]);
        result.DataAccess = static_cast<uint8_t>(access);
        break;
      }
      default: {
        int32_t clause = Alternative(aParser, 2);
        aParser.SkipTokens(clause == 0 ? 5 : 4);
        result.NullCall = static_cast<uint8_t>(clause + 1);
        break;
      }
    }
  }
  return result;
}

// [ "DESCRIPTION" <character_string_literal> ]: the string token or nullptr.
const TqvSqlToken* BuildDescription(TqvSQLParser& aParser)
{
  if (!Present(aParser))
    return nullptr;
  return Take(aParser, 2);
}

// "EXTERNAL" [ "NAME" Name [ "." Name [ "." Name ] ] ]: stepped over.
void SkipExternal(TqvSQLParser& aParser)
{
  aParser.SkipTokens(1);
  if (!Present(aParser))
    return;
  aParser.SkipTokens(1);
  BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    BuildSqlName(aParser);
    if (Present(aParser)) {
      aParser.SkipTokens(1);
      BuildSqlName(aParser);
    }
  }
}

// The source text from the CREATE token to the token aLast.
std::u16string SourceText(TqvSQLParser& aParser, int32_t aCreate, int32_t aLast)
{
  return aParser.GetSourceText(aCreate, aLast);
}

// CompoundStatement = "BEGIN" [ [ "NOT" ] "ATOMIC" ] StatementList "END"
TqvSqlStatementBlock* BuildCompound(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  aParser.SkipTokens(1);
  bool atomic = false;
  if (Present(aParser)) {
    bool negated = Present(aParser);
    aParser.SkipTokens(negated ? 2 : 1);
    atomic = !negated;
  }
  TqvSqlStatementBlock* block = BuildSqlStatementList(aParser, aParent);
  block->SetAtomic(atomic);
  aParser.SkipTokens(1);  // "END"
  return block;
}

// RoutineBody = CompoundStatement | SingleStatementBody
// SingleStatementBody = Statement: a block holding the one statement.
TqvSqlStatementBlock* BuildRoutineBody(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  if (Alternative(aParser, 2) == 0)
    return BuildCompound(aParser, aParent);
  auto block = Make<TqvSqlStatementBlock>(aParent);
  block->AddStatement(BuildSqlStatement(aParser, block.get()));
  return block.release();
}

// The type members a parameter takes from its type spec.
struct TParamType {
  TqvFieldType Type;
  int32_t Size;
  int32_t Decimals;
  std::u16string CharacterSet;
  int32_t CodePage;
  std::u16string Collation;
  int32_t Locale;
};
TParamType ParamType(const TqvSqlTypeSpec& aSpec)
{
  return {aSpec.FieldType, aSpec.Size,      aSpec.Decimals,       NameText(aSpec.CharacterSet),
          aSpec.CodePage,  NameText(aSpec.Collation), aSpec.Locale};
}

// ---------------------------------------------------------------------------
// CREATE FUNCTION, PROCEDURE, TRIGGER

// FunctionReturnQuery = "(" FunctionReturnQuery ")" | SelectStatement
TqvSqlNode* BuildFunctionReturnQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(1);
    TqvSqlNode* query = BuildFunctionReturnQuery(aParser, aParent);
    aParser.SkipTokens(1);
    return query;
  }
  return BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, aParser, aParent);
}

// CreateFunctionStatement = "FUNCTION" Name [ "." Name ] "(" [ Name [ "AS" ] DataType { "," Name [ "AS" ]
//     DataType } ] ")" "RETURNS" ( DataType | "TABLE" ) RoutineCharacteristics [ "DESCRIPTION"
//     <character_string_literal> ] [ "AS" ] ( CompoundStatement | "RETURN" ( FunctionReturnQuery | CondExp ) |
//     "EXTERNAL" [ "NAME" Name [ "." Name [ "." Name ] ] ] )
TqvSqlRootNode* BuildCreateFunction(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  const int32_t create = aParser.GetTokenIndex() - 1;
  auto function = Make<TqvSqlCREATEFUNC>(aParent);
  aParser.SkipTokens(1);
  TTwoPartName name = BuildTwoPartName(aParser);
  function->SetNameToken(name.Object);
  if (name.Database)
    function->SetSchemaToken(name.Database);
  aParser.SkipTokens(1);  // "("
  auto addParam = [&]() {
    const TqvSqlToken* paramName = BuildSqlName(aParser);
    if (Present(aParser))
      aParser.SkipTokens(1);  // "AS"
    TParamType type = ParamType(BuildSqlDataType(aParser, function.get()));
    function->AddParam(NameText(paramName), qvParamIn, nullptr, qvDefaultNone, type.Type, type.Size, type.Decimals,
                       type.CharacterSet, type.CodePage, type.Collation, type.Locale);
  };
  if (Present(aParser)) {
    addParam();
    while (Present(aParser)) {
      aParser.SkipTokens(1);  // ","
      addParam();
    }
  }
  aParser.SkipTokens(2);  // ")" "RETURNS"
  if (Alternative(aParser, 2) == 0) {
    TqvSqlTypeSpec type = BuildSqlDataType(aParser, function.get());
    function->SetReturnType(type.FieldType, type.Decimals, type.Locale, NameText(type.Collation), type.CodePage,
                            NameText(type.CharacterSet), type.Size);
  } else {
    aParser.SkipTokens(1);
    function->SetReturnsTableFlag(true);
  }
  TCharacteristics characteristics = BuildCharacteristics(aParser);
  function->SetNullCall(characteristics.NullCall);
  function->SetDataAccess(characteristics.DataAccess);
  function->SetClr(characteristics.Clr);
  function->SetDeterministic(characteristics.Deterministic);
  if (const TqvSqlToken* description = BuildDescription(aParser))
    function->SetDescriptionToken(description);
  if (Present(aParser))
    aParser.SkipTokens(1);  // "AS"
  switch (Alternative(aParser, 3)) {
    case 0:
      function->SetBlock(BuildCompound(aParser, function.get()));
      function->SetSource(SourceText(aParser, create, aParser.GetTokenIndex() - 1));
      return function.release();
    case 1:
      aParser.SkipTokens(1);  // "RETURN"
      if (Alternative(aParser, 2) == 0) {
        TqvSqlNodePtr query(BuildFunctionReturnQuery(aParser, function.get()));
        auto* root = dynamic_cast<TqvSqlRootNode*>(query.get());
        platform::Assert(root != nullptr);
        query.release();
        function->SetReturnQuery(root);
      } else {
        function->SetReturnExpression(BuildSqlCondExp(aParser, function.get()));
      }
      break;
    default:
      SkipExternal(aParser);
      break;
  }
  function->SetSource(SourceText(aParser, create, aParser.GetTokenIndex()));
  return function.release();
}

// CreateProcedureStatement = "PROCEDURE" Name [ "." Name ] "(" [ ParameterMode Name DataType { ","
//     ParameterMode Name DataType } ] ")" RoutineCharacteristics [ "DESCRIPTION" <character_string_literal> ]
//     [ "AS" ] ( RoutineBody | "EXTERNAL" [ "NAME" Name [ "." Name [ "." Name ] ] ] )
// ParameterMode = [ "IN" | "OUT" | "INOUT" ]
// A procedure with an EXTERNAL body builds no statement.
TqvSqlRootNode* BuildCreateProcedure(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  const int32_t create = aParser.GetTokenIndex() - 1;
  auto procedure = Make<TqvSqlCREATEPROC>(aParent);
  aParser.SkipTokens(1);
  TTwoPartName name = BuildTwoPartName(aParser);
  procedure->SetProcNameToken(name.Object);
  if (name.Database)
    procedure->SetSchemaToken(name.Database);
  aParser.SkipTokens(1);  // "("
  auto addParam = [&]() {
    uint8_t mode = qvParamIn;
    if (Present(aParser)) {
      static constexpr uint8_t kModes[] = {qvParamIn, qvParamOut, qvParamInOut};
      mode = kModes[Alternative(aParser, 3)];
      aParser.SkipTokens(1);
    }
    const TqvSqlToken* paramName = BuildSqlName(aParser);
    TParamType type = ParamType(BuildSqlDataType(aParser, procedure.get()));
    procedure->AddParam(NameText(paramName), mode, nullptr, qvDefaultNone, type.Type, type.Size, type.Decimals,
                        type.CharacterSet, type.CodePage, type.Collation, type.Locale);
  };
  if (Present(aParser)) {
    addParam();
    while (Present(aParser)) {
      aParser.SkipTokens(1);  // ","
      addParam();
    }
  }
  aParser.SkipTokens(1);  // ")"
  TCharacteristics characteristics = BuildCharacteristics(aParser);
  procedure->SetNullCall(characteristics.NullCall);
  procedure->SetDataAccess(characteristics.DataAccess);
  procedure->SetClr(characteristics.Clr);
  if (const TqvSqlToken* description = BuildDescription(aParser))
    procedure->SetDescriptionToken(description);
  if (Present(aParser))
    aParser.SkipTokens(1);  // "AS"
  if (Alternative(aParser, 2) == 1) {
    SkipExternal(aParser);
    return nullptr;
  }
  procedure->SetBlock(BuildRoutineBody(aParser, procedure.get()));
  procedure->SetSource(SourceText(aParser, create, aParser.GetTokenIndex()));
  return procedure.release();
}

// ColumnNameList = InsertItem { "," InsertItem }; InsertItem = Name
TqvSqlNodeList* BuildRoutineColumnNameList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto list = Make<TqvSqlNodeList>(aParent);
  while (Present(aParser)) {
    auto item = Make<TqvSqlInsertItem>(list.get());
    item->SetColumnToken(BuildSqlName(aParser));
    list->Add(item.release());
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  return list.release();
}

// CreateTriggerStatement = "TRIGGER" Name [ "." Name ] ( "BEFORE" | "AFTER" ) TriggerEvent { "," TriggerEvent
//     } "ON" Name [ "REFERENCING" TriggerCorrelation { TriggerCorrelation } ] [ "DESCRIPTION"
//     <character_string_literal> ] [ "AS" ] [ "FOR" "EACH" "ROW" ] [ "WHEN" "(" CondExp ")" ] RoutineBody
// TriggerEvent = "INSERT" | "UPDATE" [ "OF" ColumnNameList ] | "DELETE"
// TriggerCorrelation = "OLD" [ "ROW" ] [ "AS" ] Name | "NEW" [ "ROW" ] [ "AS" ] Name
TqvSqlRootNode* BuildCreateTrigger(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  const int32_t create = aParser.GetTokenIndex() - 1;
  auto trigger = Make<TqvSqlCREATETRIGGER>(aParent);
  aParser.SkipTokens(1);
  TTwoPartName name = BuildTwoPartName(aParser);
  trigger->SetTriggerNameToken(name.Object);
  if (name.Database)
    trigger->SetSchemaToken(name.Database);
  trigger->SetTiming(Alternative(aParser, 2) == 0 ? qvTriggerBefore : qvTriggerAfter);
  aParser.SkipTokens(1);
  uint8_t events = 0;
  while (Present(aParser)) {
    switch (Alternative(aParser, 3)) {
      case 0:
        events |= qvTriggerInsert;
        aParser.SkipTokens(1);
        break;
      case 1:
        events |= qvTriggerUpdate;
        aParser.SkipTokens(1);
        if (Present(aParser)) {
          aParser.SkipTokens(1);  // "OF"
          trigger->SetUpdateColumns(BuildRoutineColumnNameList(aParser, trigger.get()));
        }
        break;
      default:
        events |= qvTriggerDelete;
        aParser.SkipTokens(1);
        break;
    }
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  trigger->SetEvents(events);
  aParser.SkipTokens(1);  // "ON"
  trigger->SetTableToken(BuildSqlName(aParser));
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "REFERENCING"
    while (Present(aParser)) {
      bool old = Alternative(aParser, 2) == 0;
      aParser.SkipTokens(1);
      if (Present(aParser))
        aParser.SkipTokens(1);  // "ROW"
      if (Present(aParser))
        aParser.SkipTokens(1);  // "AS"
      std::u16string alias = NameText(BuildSqlName(aParser));
      if (old)
        trigger->SetOldAlias(alias);
      else
        trigger->SetNewAlias(alias);
    }
  }
  if (const TqvSqlToken* description = BuildDescription(aParser))
    trigger->SetDescriptionToken(description);
  if (Present(aParser))
    aParser.SkipTokens(1);  // "AS"
  if (Present(aParser))
    aParser.SkipTokens(3);  // "FOR" "EACH" "ROW"
  if (Present(aParser)) {
    aParser.SkipTokens(2);  // "WHEN" "("
    trigger->SetWhenCondition(BuildSqlCondExp(aParser, trigger.get()));
    aParser.SkipTokens(1);  // ")"
  }
  trigger->SetBlock(BuildRoutineBody(aParser, trigger.get()));
  trigger->SetSource(SourceText(aParser, create, aParser.GetTokenIndex()));
  return trigger.release();
}

// DropRoutine = ( "ROUTINE" | "PROCEDURE" | "FUNCTION" ) IfExists Name [ "." Name ] [ "RESTRICT" ] [
//     "NORESTRICT" ]
// IfExists = [ "IF" "EXISTS" ]
TqvSqlRootNode* BuildDropRoutine(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto drop = Make<TqvSqlDROPROUTINE>(aParent);
  drop->SetKind(static_cast<uint8_t>(Alternative(aParser, 3)));
  aParser.SkipTokens(1);
  if (Present(aParser)) {
    aParser.SkipTokens(2);
    drop->SetIfExists(true);
  }
  TTwoPartName name = BuildTwoPartName(aParser);
  drop->SetRoutineNameToken(name.Object);
  if (name.Database)
    drop->SetSchemaToken(name.Database);
  drop->SetRestrict(true);
  if (Present(aParser))
    aParser.SkipTokens(1);  // "RESTRICT"
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "NORESTRICT"
    drop->SetRestrict(false);
  }
  return drop.release();
}

// ---------------------------------------------------------------------------
// Procedural statements

// BlockStatement = CompoundStatement
TqvSqlRootNode* BuildBlockStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  return BuildCompound(aParser, aParent);
}

// The kind a `DefaultValue` alternative gives: NULL, a literal, EMPTY,
// CURRENT_DATE, CURRENT_TIME, LOCALTIME, CURRENT_TIMESTAMP, LOCALTIMESTAMP,
// NEWGUID, CURRENT_USER, USER, SESSION_USER.
constexpr int32_t kDefaultKinds[] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 7, 7, 7};

// DeclareStatement = "DECLARE" Identifier { "," Identifier } ( DataType [ "DEFAULT" DefaultValue ] | "CURSOR"
//     "FOR" SelectStatement )
// DefaultValue = "NULL" | DefaultLiteral | "EMPTY" | "CURRENT_DATE" | "CURRENT_TIME" | "LOCALTIME" |
//     "CURRENT_TIMESTAMP" | "LOCALTIMESTAMP" | "NEWGUID" | "CURRENT_USER" | "USER" | "SESSION_USER"
TqvSqlRootNode* BuildDeclare(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto declare = Make<TqvSqlDECLAREStatement>(aParent);
  aParser.SkipTokens(1);
  std::vector<TqvSqlName> names;
  while (Present(aParser)) {
    names.emplace_back(Take(aParser));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  if (Alternative(aParser, 2) == 1) {
    aParser.SkipTokens(2);  // "CURSOR" "FOR"
    TqvSqlNodePtr query(BuildSqlQuery(TqvSqlQueryProduction::SelectStatement, aParser, declare.get()));
    auto* root = dynamic_cast<TqvSqlRootNode*>(query.get());
    platform::Assert(root != nullptr);
    query.release();
    declare->SetCursorQuery(root);
    declare->AddCursor(names.front().Text(), *declare->GetCursorQuery());
    return declare.release();
  }
  TqvSqlTypeSpec type = BuildSqlDataType(aParser, declare.get());
  TqvSqlOwned<TqvSqlLiteral> literal;
  int32_t kind = qvDefaultNone;
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "DEFAULT"
    int32_t alternative = Alternative(aParser, 12);
    kind = kDefaultKinds[alternative];
    if (alternative == 1)
      literal.reset(BuildSqlDefaultLiteral(aParser, declare.get()));
    else
      aParser.SkipTokens(1);
  }
  declare->AddVariables(names, type.FieldType, type.Size, type.Decimals, type.CodePage, NameText(type.CharacterSet),
                        type.Locale, NameText(type.Collation), literal.release(), kind);
  return declare.release();
}

// SetStatement = "SET" Name [ "." Name ] "=" ( "NULL" | "DEFAULT" | CondExp )
TqvSqlRootNode* BuildSet(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto set = Make<TqvSqlSETStatement>(aParent);
  aParser.SkipTokens(1);
  const TqvSqlToken* first = BuildSqlName(aParser);
  if (Present(aParser)) {
    aParser.SkipTokens(1);
    set->SetQualifier(TqvSqlName(first));
    set->SetTarget(TqvSqlName(BuildSqlName(aParser)));
  } else {
    set->SetTarget(TqvSqlName(first));
  }
  aParser.SkipTokens(1);  // "="
  switch (Alternative(aParser, 3)) {
    case 0:
      aParser.SkipTokens(1);
      set->SetValueKind(TqvSqlSETStatement::kValueNull);
      break;
    case 1:
      aParser.SkipTokens(1);
      set->SetValueKind(TqvSqlSETStatement::kValueDefault);
      break;
    default:
      set->SetExpression(BuildSqlCondExp(aParser, set.get()));
      break;
  }
  return set.release();
}

// IfStatement = "IF" CondExp "THEN" StatementList { "ELSEIF" CondExp "THEN" StatementList } [ "ELSE"
//     StatementList ] "END" "IF"
TqvSqlRootNode* BuildIf(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlIfStatement>(aParent);
  aParser.SkipTokens(1);
  statement->SetCondition(BuildSqlCondExp(aParser, statement.get()));
  aParser.SkipTokens(1);  // "THEN"
  statement->SetThenBlock(BuildSqlStatementList(aParser, statement.get()));
  while (Present(aParser)) {
    aParser.SkipTokens(1);  // "ELSEIF"
    TqvSqlOwned<TqvSqlCondExp> condition(BuildSqlCondExp(aParser, statement.get()));
    aParser.SkipTokens(1);  // "THEN"
    TqvSqlOwned<TqvSqlStatementBlock> block(BuildSqlStatementList(aParser, statement.get()));
    statement->AddElseIf(condition.release(), block.release());
  }
  if (Present(aParser)) {
    aParser.SkipTokens(1);  // "ELSE"
    statement->SetElseBlock(BuildSqlStatementList(aParser, statement.get()));
  }
  aParser.SkipTokens(2);  // "END" "IF"
  return statement.release();
}

// WhileStatement = "WHILE" CondExp "DO" StatementList "END" "WHILE"
TqvSqlRootNode* BuildWhile(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto loop = Make<TqvSqlWHILE>(aParent);
  aParser.SkipTokens(1);
  loop->SetCondition(BuildSqlCondExp(aParser, loop.get()));
  aParser.SkipTokens(1);  // "DO"
  loop->SetBody(BuildSqlStatementList(aParser, loop.get()));
  aParser.SkipTokens(2);  // "END" "WHILE"
  return loop.release();
}

// RepeatStatement = "REPEAT" StatementList "UNTIL" CondExp "END" "REPEAT"
TqvSqlRootNode* BuildRepeat(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto loop = Make<TqvSqlREPEAT>(aParent);
  aParser.SkipTokens(1);
  loop->SetBody(BuildSqlStatementList(aParser, loop.get()));
  aParser.SkipTokens(1);  // "UNTIL"
  loop->SetCondition(BuildSqlCondExp(aParser, loop.get()));
  aParser.SkipTokens(2);  // "END" "REPEAT"
  return loop.release();
}

// LeaveStatement = "LEAVE"
TqvSqlRootNode* BuildLeave(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlBreakStatement>(aParent);
  aParser.SkipTokens(1);
  return statement.release();
}

// IterateStatement = "ITERATE"
TqvSqlRootNode* BuildIterate(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlContinueStatement>(aParent);
  aParser.SkipTokens(1);
  return statement.release();
}

// ReturnQuery = "(" ReturnQuery ")" | TableExp
TqvSqlNode* BuildReturnQuery(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  if (Alternative(aParser, 2) == 0) {
    aParser.SkipTokens(1);
    TqvSqlNode* query = BuildReturnQuery(aParser, aParent);
    aParser.SkipTokens(1);
    return query;
  }
  return BuildSqlQuery(TqvSqlQueryProduction::TableExp, aParser, aParent);
}

// ReturnStatement = "RETURN" [ CondExp | ReturnQuery ]
// A returned query is wrapped into a SELECT of all its columns.
TqvSqlRootNode* BuildReturn(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlRETURN>(aParent);
  aParser.SkipTokens(1);
  if (!Present(aParser))
    return statement.release();
  if (Alternative(aParser, 2) == 0) {
    statement->SetValue(BuildSqlCondExp(aParser, statement.get()));
    return statement.release();
  }
  TqvSqlNodePtr tableExp(BuildReturnQuery(aParser, statement.get()));
  if (!gAllColumnsWrapper)
    throw EqvSqlException(qvErrNotSupported);
  TqvSqlRootNode* select = gAllColumnsWrapper(tableExp.get(), statement.get());
  tableExp.release();
  statement->SetTable(select);
  return statement.release();
}

// The arguments: [ SimpleExpression { "," SimpleExpression } ]
template <class T>
void BuildArguments(TqvSQLParser& aParser, T& aStatement)
{
  while (Present(aParser)) {
    aStatement.AddArgument(BuildSqlSimpleExpression(aParser, &aStatement));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
}

// CallStatement = "CALL" Name [ "." Name ] "(" [ SimpleExpression { "," SimpleExpression } ] ")"
TqvSqlRootNode* BuildCall(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto call = Make<TqvSqlExecStatement>(aParent);
  aParser.SkipTokens(1);
  TTwoPartName name = BuildTwoPartName(aParser);
  call->SetRoutineNameToken(name.Object);
  if (name.Database)
    call->SetQualifierToken(name.Database);
  aParser.SkipTokens(1);  // "("
  BuildArguments(aParser, *call);
  aParser.SkipTokens(1);  // ")"
  return call.release();
}

// ExecuteImmediateStatement = "EXECUTE" "IMMEDIATE" SimpleExpression
TqvSqlRootNode* BuildExecuteImmediate(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlExecuteStatement>(aParent);
  aParser.SkipTokens(2);
  statement->SetExpression(BuildSqlSimpleExpression(aParser, statement.get()));
  return statement.release();
}

// LogMessageStatement = "LOGMESSAGE" "(" [ SimpleExpression { "," SimpleExpression } ] ")"
TqvSqlRootNode* BuildLogMessage(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlLogStatement>(aParent);
  aParser.SkipTokens(2);
  BuildArguments(aParser, *statement);
  aParser.SkipTokens(1);  // ")"
  return statement.release();
}

// OpenStatement = "OPEN" Identifier: the line is that of the OPEN keyword
// itself (its message names it).
TqvSqlRootNode* BuildOpen(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlOpenStatement>(aParent);
  const int32_t line = TokenLine(aParser.GetTokens()->GetToken(aParser.GetTokenIndex()));
  const TqvSqlToken* cursor = Take(aParser, 2);
  statement->SetCursorToken(cursor, line);
  return statement.release();
}

// CloseStatement = "CLOSE" Identifier
TqvSqlRootNode* BuildClose(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlCloseStatement>(aParent);
  statement->SetCursorToken(Take(aParser, 2));
  return statement.release();
}

// FetchStatement = "FETCH" [ "CURRENT" | "NEXT" | "PRIOR" | "FIRST" | "LAST" | "ABSOLUTE" SimpleExpression |
//     "RELATIVE" SimpleExpression ] "FROM" Identifier "INTO" Identifier { "," Identifier }
// The orientation is the alternative's number (0 also when none is given).
TqvSqlRootNode* BuildFetch(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto fetch = Make<TqvSqlFetchStatement>(aParent);
  aParser.SkipTokens(1);
  if (Present(aParser)) {
    int32_t orientation = Alternative(aParser, 7);
    aParser.SkipTokens(1);
    fetch->SetOrientation(static_cast<uint8_t>(orientation));
    if (orientation == qvFetchAbsolute || orientation == qvFetchRelative)
      fetch->SetPosition(BuildSqlSimpleExpression(aParser, fetch.get()));
  }
  fetch->SetCursorToken(Take(aParser, 2));
  aParser.SkipTokens(1);  // "INTO"
  std::vector<std::u16string> targets;
  while (Present(aParser)) {
    targets.push_back(NameText(Take(aParser)));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  fetch->SetIntoVariables(std::move(targets));
  return fetch.release();
}

// TryStatement = "TRY" StatementList "CATCH" CondExp [ StatementList ] { "CATCH" CondExp [ StatementList ] }
//     "END"
TqvSqlRootNode* BuildTry(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlTRY>(aParent);
  aParser.SkipTokens(1);
  statement->SetBlock(BuildSqlStatementList(aParser, statement.get()));
  auto addCatch = [&]() {
    aParser.SkipTokens(1);  // "CATCH"
    TqvSqlOwned<TqvSqlCondExp> condition(BuildSqlCondExp(aParser, statement.get()));
    TqvSqlOwned<TqvSqlStatementBlock> block;
    if (Present(aParser))
      block.reset(BuildSqlStatementList(aParser, statement.get()));
    statement->AddCatchBlock(condition.release(), block.release());
  };
  addCatch();
  while (Present(aParser))
    addCatch();
  aParser.SkipTokens(1);  // "END"
  return statement.release();
}

// SignalStatement = "SIGNAL" SimpleExpression
TqvSqlRootNode* BuildSignal(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto statement = Make<TqvSqlTHROW>(aParent);
  aParser.SkipTokens(1);
  statement->SetExpression(BuildSqlSimpleExpression(aParser, statement.get()));
  return statement.release();
}

// EnableStatement = ( "ENABLE" | "DISABLE" ) ( "TRIGGER" | "PROCEDURE" | "FUNCTION" ) ( "ALL" | Name ):
// accepted, builds nothing.
TqvSqlRootNode* BuildEnable(TqvSQLParser& aParser, TqvSqlNode*)
{
  Alternative(aParser, 2);
  Alternative(aParser, 3);
  aParser.SkipTokens(2);
  if (Alternative(aParser, 2) == 0)
    aParser.SkipTokens(1);
  else
    BuildSqlName(aParser);
  return nullptr;
}

}  // namespace

// Statement: one of 31 alternatives, each built by its family's builder.
TqvSqlRootNode* BuildSqlStatement(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  int32_t kind = Alternative(aParser, qvSqlStatementKindCount);
  TqvSqlStatementBuilder builder = GetSqlStatementBuilder(static_cast<TqvSqlStatementKind>(kind));
  if (!builder)
    throw EqvSqlException(qvErrNotSupported);
  return builder(aParser, aParent);
}

// StatementList = Statement { ";" Statement } ";": a statement that builds
// nothing adds nothing.
TqvSqlStatementBlock* BuildSqlStatementList(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto block = Make<TqvSqlStatementBlock>(aParent);
  while (Present(aParser)) {
    block->AddStatement(BuildSqlStatement(aParser, block.get()));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(1);  // the final ";"
  return block.release();
}

// RoutineInvocation = Name "(" [ SimpleExpression { "," SimpleExpression } ] ")"
TqvSqlRootNode* BuildSqlRoutineInvocation(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  auto call = Make<TqvSqlExecStatement>(aParent);
  call->SetFunctionForm(true);
  call->SetRoutineNameToken(BuildSqlName(aParser));
  aParser.SkipTokens(1);  // "("
  BuildArguments(aParser, *call);
  aParser.SkipTokens(1);  // ")"
  return call.release();
}

void RegisterSqlAllColumnsWrapper(TqvSqlAllColumnsWrapper aWrapper)
{
  gAllColumnsWrapper = aWrapper;
}

TqvSqlAllColumnsWrapper GetSqlAllColumnsWrapper()
{
  return gAllColumnsWrapper;
}

void qvSQLParseRoutinesInitialize()
{
  using K = TqvSqlStatementKind;
  RegisterSqlStatementBuilder(K::LogMessage, &BuildLogMessage);
  RegisterSqlStatementBuilder(K::Return, &BuildReturn);
  RegisterSqlStatementBuilder(K::Declare, &BuildDeclare);
  RegisterSqlStatementBuilder(K::Set, &BuildSet);
  RegisterSqlStatementBuilder(K::Leave, &BuildLeave);
  RegisterSqlStatementBuilder(K::Iterate, &BuildIterate);
  RegisterSqlStatementBuilder(K::If, &BuildIf);
  RegisterSqlStatementBuilder(K::While, &BuildWhile);
  RegisterSqlStatementBuilder(K::Repeat, &BuildRepeat);
  RegisterSqlStatementBuilder(K::Call, &BuildCall);
  RegisterSqlStatementBuilder(K::RoutineInvocation, &BuildSqlRoutineInvocation);
  RegisterSqlStatementBuilder(K::Try, &BuildTry);
  RegisterSqlStatementBuilder(K::Signal, &BuildSignal);
  RegisterSqlStatementBuilder(K::Block, &BuildBlockStatement);
  RegisterSqlStatementBuilder(K::ExecuteImmediate, &BuildExecuteImmediate);
  RegisterSqlStatementBuilder(K::Open, &BuildOpen);
  RegisterSqlStatementBuilder(K::Fetch, &BuildFetch);
  RegisterSqlStatementBuilder(K::Close, &BuildClose);
  RegisterSqlStatementBuilder(K::Enable, &BuildEnable);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateFunction, &BuildCreateFunction);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateProcedure, &BuildCreateProcedure);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateTrigger, &BuildCreateTrigger);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::DropRoutine, &BuildDropRoutine);
}

}  // namespace quill
