// The tree builders of the routine and procedural grammar
// (qvSQLParseRoutines.cpp): CREATE FUNCTION, PROCEDURE and TRIGGER, DROP
// ROUTINE, the statement lists and compound blocks, and the procedural
// statements (DECLARE, SET, IF, WHILE, REPEAT, LEAVE, ITERATE, RETURN,
// CALL and direct invocation, EXECUTE IMMEDIATE, LOGMESSAGE, OPEN, FETCH,
// CLOSE, TRY, SIGNAL, ENABLE/DISABLE); and of the rest of the
// data-definition grammar (qvSQLParseDataDefOther.cpp): aliases,
// assemblies and DROP TRIGGER/ASSEMBLY/ALIAS. Both register their builders
// with the parser's unit at start-up.
//
// A statement list builds each `Statement` through the builder registered
// for its alternative, so every statement family stands inside BEGIN ...
// END, IF, WHILE, REPEAT, TRY and routine bodies as it stands in a batch.
#pragma once

#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSQLParser;
class TqvSqlRootNode;
class TqvSqlStatementBlock;

// `Statement`: reads the alternative and runs the builder registered for it
// (12289 without one); nullptr for a statement that builds nothing.
TqvSqlRootNode* BuildSqlStatement(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `StatementList`: a new statement block under aParent.
TqvSqlStatementBlock* BuildSqlStatementList(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `RoutineInvocation` (name ( arguments )): a CALL in its function form;
// also the table function of a FROM item.
TqvSqlRootNode* BuildSqlRoutineInvocation(TqvSQLParser& aParser, TqvSqlNode* aParent);

// RETURN followed by a bare query returns a table: the query family wraps
// the table expression built under aParent into a new SELECT of all its
// columns under aParent (one all-columns selection, one FROM item whose
// table expression is aTableExp, taken over). Without a wrapper such a
// RETURN is refused with 12289.
using TqvSqlAllColumnsWrapper = TqvSqlRootNode* (*)(TqvSqlNode* aTableExp, TqvSqlNode* aParent);
void RegisterSqlAllColumnsWrapper(TqvSqlAllColumnsWrapper aWrapper);
TqvSqlAllColumnsWrapper GetSqlAllColumnsWrapper();

// Unit starts: register the statement and DDL builders.
void qvSQLParseRoutinesInitialize();
void qvSQLParseDataDefOtherInitialize();

}  // namespace quill
