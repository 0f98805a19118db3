// The tree builders of the query specification: SELECT with its select
// list, GROUP BY and ORDER BY, and the ordering options that index
// elements of CREATE INDEX and CREATE TABLE share. The FROM list and the
// table expressions have their own builders (qvSQLParseTables.cpp); this
// unit installs the SelectStatement builder for sub-queries
// (RegisterSqlQueryBuilder) at start-up.
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/front/qvSQLParseBuilders.h"

namespace quill {

class TqvSqlSELECT;
class TqvSqlSelectionList;
class TqvSqlGroupColumnList;
class TqvSqlOrderList;

// What `OrderingOptions` gives: the collation clause, IGNORE CASE (given at
// least once), DESC, and the null placement (nbTop when absent or NULLS
// FIRST, nbBottom for NULLS LAST, nbFilterNull for NO NULLS,
// nbFilterNonNull for NULLS ONLY).
struct TqvSqlOrderingOptions {
  TqvSqlCollation Collation;
  bool IgnoreCase = false;
  bool Descending = false;
  TqvNullBehaviour NullPlacement = nbTop;
};

// `SelectStatement`: the SELECT under aParent (the caller owns it).
TqvSqlSELECT* BuildSqlSelectStatement(TqvSQLParser& aParser, TqvSqlNode* aParent);
// `SelectionList` under the SELECT ("*" is a column factor whose field
// reference has neither name nor qualifier).
TqvSqlSelectionList* BuildSqlSelectionList(TqvSQLParser& aParser, TqvSqlNode* aParent);
TqvSqlGroupColumnList* BuildSqlGroupColumnList(TqvSQLParser& aParser, TqvSqlNode* aParent);
TqvSqlOrderList* BuildSqlOrderList(TqvSQLParser& aParser, TqvSqlNode* aParent);
// aFlagsParent: the node under which compare flags are made.
TqvSqlOrderingOptions BuildSqlOrderingOptions(TqvSQLParser& aParser, TqvSqlNode* aFlagsParent);

// Installs the SelectStatement builder (start-up).
void qvSQLParseQueryInitialize();

}  // namespace quill
