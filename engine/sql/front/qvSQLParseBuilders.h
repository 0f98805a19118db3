// The tree builders of the expression families of the SQL grammar: value
// expressions and literals, search conditions and predicates, data types
// and collation options. Each replays what recognition recorded for its
// production (the items, read with NextItem) and walks the same tokens
// again, creating the nodes of the expression layer under the parent it is
// given. Statement builders of the other families call them for the
// expressions, conditions and types their statements hold.
//
// Every node is created under its final parent. Lists, terms and
// conditions take a new child at once and factors take their operand once
// it is complete, so a builder that raises (an invalid factor, a nested
// aggregate, a comparison with NULL, a literal out of range) leaves nothing
// behind but the partial tree its caller frees.
//
// Sub-queries: the query family (SelectStatement, TableExp) installs its
// builders with RegisterSqlQueryBuilder; a sub-query met while none is
// installed is refused with EqvSqlException 12289, as a statement without
// a builder is.
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/contracts/qvsqlTokenContract.h"
#include "engine/sql/statements/qvsqlBase.h"

namespace quill {

class TqvSQLParser;
class TqvSqlSimpleExpression;
class TqvSqlCondExp;
class TqvSqlCompareFlags;
class TqvSqlLiteral;
class TqvSqlNodeList;
class TqvSqlValueListList;
class TqvSqlTableRef;
class TqvSqlTableRefList;

// A parsed data type, copied by column definitions, ALTER COLUMN ... CAST,
// CAST, DECLARE and routine parameters and results into their nodes.
// Decimals carries the fixed-length flag (1 fixed, 0 varying) for the
// character types. The compare flags exist only when a collation clause
// was written; they were created under the node the builder was given and
// belong to whoever takes them from the record.
struct TqvSqlTypeSpec {
  TqvFieldType FieldType = qvtBoolean;
  int32_t Size = 0;
  int32_t Decimals = 0;
  int32_t CodePage = 0;
  const TqvSqlToken* CharacterSet = nullptr;
  int32_t Locale = 0;
  const TqvSqlToken* Collation = nullptr;
  TqvSqlOwned<TqvSqlCompareFlags> CompareFlags;
  int32_t AutoIncFirst = 1;
  int32_t AutoIncSecond = 1;
};

// What a collation clause gives: all empty when the clause is absent.
struct TqvSqlCollation {
  const TqvSqlToken* Name = nullptr;
  int32_t Locale = 0;
  TqvSqlOwned<TqvSqlCompareFlags> CompareFlags;
};

// --- Value expressions and literals. ---
TqvSqlSimpleExpression* BuildSqlSimpleExpression(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `DefaultLiteral` (column defaults, DECLARE ... DEFAULT): the literal node
// under aParent. A negative integer may reach -2^63.
TqvSqlLiteral* BuildSqlDefaultLiteral(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `Name`: steps over it and yields its token.
const TqvSqlToken* BuildSqlName(TqvSQLParser& aParser);
// `Name ["." Name]`, a table with its database in front or alone: yields
// the table's token and sets aDatabase to the database's (nullptr alone).
const TqvSqlToken* BuildSqlTableName(TqvSQLParser& aParser, const TqvSqlToken*& aDatabase);

// --- Search conditions (qvSQLParseConditions.cpp). ---
// Conditions hold value expressions and value expressions hold conditions
// (CASE WHEN, FILTER): the builder of conditions is installed at start-up,
// like the query builders below, so that the two files do not need each
// other.
using TqvSqlCondExpBuilder = TqvSqlCondExp* (*)(TqvSQLParser& aParser, TqvSqlNode* aParent);
void RegisterSqlCondExpBuilder(TqvSqlCondExpBuilder aBuilder);
// Runs the installed builder.
TqvSqlCondExp* BuildSqlCondExp(TqvSQLParser& aParser, TqvSqlNode* aParent);
// Installs the builder of conditions.
void qvSQLParseConditionsInitialize();

// --- Data types and collation options. ---
// aFlagsParent: the node under which a compare-flags node is created.
TqvSqlTypeSpec BuildSqlDataType(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent);
TqvSqlCollation BuildSqlCollationClause(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent);
TqvSqlOwned<TqvSqlCompareFlags> BuildSqlCompareFlags(TqvSQLParser& aParser, TqvSqlNode* aParent);

// --- Column-name lists and VALUES rows (INSERT, views, FROM items). ---
// `ColumnNameList`: a TqvSqlNodeList of TqvSqlInsertItem under aParent,
// one name token each.
TqvSqlNodeList* BuildSqlColumnNameList(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `ValuesClause`: a TqvSqlValueListList under aParent, each row and item
// added once complete, so the constant flags are right.
TqvSqlValueListList* BuildSqlValuesClause(TqvSQLParser& aParser, TqvSqlNode* aParent);

// --- Sub-queries. ---
enum class TqvSqlQueryProduction : int32_t { SelectStatement, TableExp };
// Builds the production under aParent and yields its node (a SELECT
// answering IqvSqlSelect, or a table expression answering IqvSqlTableExp).
using TqvSqlQueryBuilder = TqvSqlNode* (*)(TqvSQLParser& aParser, TqvSqlNode* aParent);
void RegisterSqlQueryBuilder(TqvSqlQueryProduction aProduction, TqvSqlQueryBuilder aBuilder);
TqvSqlQueryBuilder GetSqlQueryBuilder(TqvSqlQueryProduction aProduction);
// Runs the installed builder (12289 without one).
TqvSqlNode* BuildSqlQuery(TqvSqlQueryProduction aProduction, TqvSQLParser& aParser, TqvSqlNode* aParent);

// --- FROM lists, table references and table expressions
// (qvSQLParseTables.cpp). ---
// `FromList`: a TqvSqlTableRefList under the SELECT, its items made under
// the SELECT.
TqvSqlTableRefList* BuildSqlFromList(TqvSQLParser& aParser, TqvSqlNode* aSelect);
// `TableRef` (UPDATE and DELETE targets, FROM items).
TqvSqlTableRef* BuildSqlTableRef(TqvSQLParser& aParser, TqvSqlNode* aParent);
// Installs the `TableExp` query builder and the query statement's builder.
void qvSQLParseTablesInitialize();

// --- Statements (qvSQLParseDataManip.cpp). ---
// Registers the statement builders of INSERT (with the merging of
// consecutive constant INSERT ... VALUES of the batch), UPDATE, DELETE,
// START TRANSACTION,
// COMMIT, ROLLBACK, SET PASSWORDS and ASSERT TABLE. INSERT's query source
// goes through the TableExp query builder above.
void qvSQLParseDataManipInitialize();

}  // namespace quill
