// The tree builders of the data-definition statements: CREATE, DROP and
// ALTER dispatch to the builder registered for the form the text took, and
// the pieces the table statements share (column definitions, default
// values, referential actions, table constraints) are free functions that
// CREATE TABLE and ALTER TABLE both call.
//
// Each form builder starts at the items of its production (after the
// alternative number of its CREATE, DROP or ALTER group, with the leading
// keyword already stepped over) and yields the statement made under
// aParent, or nullptr for a statement that builds nothing. A form without a
// builder is refused with EqvSqlException 12289, as a statement without one
// is.
#pragma once

#include <cstdint>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSqlLiteral;
class TqvSqlTableElement;
class TqvSqlTableConstraint;

// The alternatives of `CreateStatement`, `DropStatement` and
// `AlterStatement`, in the grammar's order.
enum class TqvSqlCreateForm : int32_t { Function, Index, Procedure, Table, Trigger, View, Assembly, Alias };
enum class TqvSqlDropForm : int32_t { Table, Index, Routine, Trigger, View, Assembly, Alias };
enum class TqvSqlAlterForm : int32_t { Table, Alias };

void RegisterSqlCreateBuilder(TqvSqlCreateForm aForm, TqvSqlStatementBuilder aBuilder);
void RegisterSqlDropBuilder(TqvSqlDropForm aForm, TqvSqlStatementBuilder aBuilder);
void RegisterSqlAlterBuilder(TqvSqlAlterForm aForm, TqvSqlStatementBuilder aBuilder);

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

// Registers the CREATE, DROP and ALTER dispatch and the CREATE TABLE
// builder.
void qvSQLParseDataDefInitialize();

}  // namespace quill
