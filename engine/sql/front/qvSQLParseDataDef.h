// The tree builders of the data-definition statements, registered per
// alternative of CREATE, DROP and ALTER with RegisterSqlDdlBuilder
// (qvSQLParse.h), and the pieces the table statements share (column
// definitions, default values, referential actions, table constraints):
// free functions that CREATE TABLE and ALTER TABLE both call.
#pragma once

#include <cstdint>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSqlLiteral;
class TqvSqlTableElement;
class TqvSqlTableConstraint;

// `ColumnDefinition`: the column definition under aParent, owned by the
// caller.
TqvSqlOwned<TqvSqlTableElement> BuildSqlColumnDefinition(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `TableConstraint`: the table constraint under aParent, owned by the
// caller.
TqvSqlOwned<TqvSqlTableConstraint> BuildSqlTableConstraint(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `DefaultValue`: the default kind (TqvSqlDefaultKind); for kind 1 the
// literal, made under aParent, in aLiteral.
int32_t BuildSqlDefaultValue(TqvSQLParser& aParser, TqvSqlNode* aParent, TqvSqlOwned<TqvSqlLiteral>& aLiteral);
// `ReferentialAction`: 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET DEFAULT.
int32_t BuildSqlReferentialAction(TqvSQLParser& aParser);

// Registers the CREATE TABLE builder.
void qvSQLParseDataDefInitialize();

}  // namespace quill
