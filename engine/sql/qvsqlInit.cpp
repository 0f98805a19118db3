/*
 * Brings the SQL layer's units up and down through two plain lists of calls. InitializeSql runs
 * the tokenizer and most parser units first, then the statement tree, dictionary, routine,
 * expression, data-definition and query units, and ends with the built-in functions and the engine
 * unit. FinalizeSql tears down the smaller group of units that have a finalizer, roughly from the
 * top layer back to the tokenizer. Neither function records that it ran, so pairing the calls is
 * up to the caller.
 */
#include "engine/sql/qvsqlInit.h"

#include "engine/sql/ddl/qvsqlDataDefAlias.h"
#include "engine/sql/ddl/qvsqlDataDefAlter.h"
#include "engine/sql/ddl/qvsqlDataDefDrop.h"
#include "engine/sql/ddl/qvsqlDataDefIndex.h"
#include "engine/sql/ddl/qvsqlDataDefTable.h"
#include "engine/sql/ddl/qvsqlDataDefView.h"
#include "engine/sql/ddl/qvsqlDicTables.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/expressions/qvsdFilterEngineSQL.h"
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
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLParseDataDef.h"
#include "engine/sql/front/qvSQLParseDataDefAlter.h"
#include "engine/sql/front/qvSQLParseQuery.h"
#include "engine/sql/front/qvSQLParseRoutines.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBasePasswords.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"
#include "engine/sql/statements/qvsqlFunctionOrganizer.h"
#include "engine/sql/statements/qvsqlFunctions.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"


namespace quill {

// The order is written out because C++ leaves the order of static initializers in different source
// files unspecified. Nothing is caught here: if a step throws, the steps after it do not run and
// those before it stay done.
void InitializeSql()
{
  qvSQLTokInitialize();
  qvSQLParseInitialize();
  qvSQLParseConditionsInitialize();
  qvSQLParseTablesInitialize();
  qvSQLParseDataManipInitialize();
  qvSQLParseDataDefInitialize();
  qvSQLParseRoutinesInitialize();
  qvSQLParseDataDefOtherInitialize();
  qvsqlBaseInitialize();
  qvsqlBasePasswordsInitialize();
  qvsqlPSMDictionaryInitialize();
  qvsqlDicTablesInitialize();
  qvsqlBaseFieldRefInitialize();
  qvsqlBaseColumnsInitialize();
  qvsqlDataManipInitialize();
  qvsqlPSMInitialize();
  qvsqlPSMFlowInitialize();
  qvsqlPSMDropInitialize();
  qvsqlPSMCallInitialize();
  qvsqlPSMTryInitialize();
  qvsqlDataDefAliasInitialize();
  qvsqlDataDefViewInitialize();
  qvsqlCondExpInitialize();
  qvsqlCondExpValueInitialize();
  qvsqlCondExpCompareInitialize();
  qvsqlCondExpLiteralInitialize();
  qvsqlCondExpLiteralStringInitialize();
  qvsqlCondExpLiteralDateInitialize();
  qvsqlCondExpFactorInitialize();
  qvsqlCondExpFactorCondInitialize();
  qvsqlCondExpSimpleInitialize();
  qvsqlCondExpIsInitialize();
  qvsqlCondExpLikeInitialize();
  qvsqlCondExpBetweenInitialize();
  qvsqlCondExpInInitialize();
  qvsqlCondExpSubQueryInitialize();
  qvsqlCondExpContainsInitialize();
  qvsqlCondExpAggregateInitialize();
  qvsqlCondExpCaseInitialize();
  qvsqlCondExpStringFuncInitialize();
  qvsqlCondExpCastInitialize();
  qvsdFilterEngineSQLInitialize();
  qvsqlDataDefInitialize();
  qvsqlDataDefIndexInitialize();
  qvsqlDataDefDropInitialize();
  qvsqlDataDefAlterInitialize();
  // Unlike the parser units at the top of the list, this one runs after the statement units for
  // ALTER, and the query parser below likewise follows the query engine and row builder. Keep
  // these places when sorting or adding calls.
  qvSQLParseDataDefAlterInitialize();
  qvsqlQueryEngineInitialize();
  qvsqlRowBuilderInitialize();
  qvSQLParseQueryInitialize();
  RegisterBuiltinFunctions();
  InitializeSqlEngineUnit();
}

void FinalizeSql()
{
  // Row builder before query engine reverses their start order. The list as a whole is no exact
  // mirror: the engine unit starts last but is finalized third.
  qvsqlRowBuilderFinalize();
  qvsqlQueryEngineFinalize();
  FinalizeSqlEngineUnit();
  qvsdFilterEngineSQLFinalize();
  // The hub has no matching call in InitializeSql; it is released while the base, parser and
  // tokenizer units are still up.
  FreeServerWideResolverHub();
  // The last three calls undo base, parser and tokenizer in the reverse of their start order.
  qvsqlBaseFinalize();
  qvSQLParseFinalize();
  qvSQLTokFinalize();
}

}  // namespace quill
