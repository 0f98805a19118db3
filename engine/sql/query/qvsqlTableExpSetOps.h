// Set operations over result tables: the UNION/EXCEPT chain of a table
// expression and the INTERSECT chain of a term, run over the operands'
// result tables (TqvSqlTableProxy) into a new temporary result table.
//
// Columns are matched by position; the result takes the first operand's
// names and, column by column, the merged type of all operands
// (TqvSqlFieldDefList::MergeSetOperandTypes). Rows are equal when every
// column is NULL on both sides or equal on both (numbers by value, texts
// exactly, SqlGenericCompare); NULL never equals a value.
//
//   UNION [ALL]      appends the operand; without ALL the whole result so
//                    far is made duplicate-free (sorted on all columns)
//   EXCEPT           removes every row equal to an operand row, then keeps
//                    each remaining row once
//   EXCEPT ALL       each operand row removes at most one equal row
//   INTERSECT [ALL]  keeps the rows matched by an operand row, each operand
//                    row matching at most one; without ALL both sides are
//                    made duplicate-free first
//
// A row the result table refuses fails the operation with its code. A
// failure rolls back only a transaction the operation started itself; the
// caller's explicit transaction stays as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesTable.h"

namespace quill {

class TqvSqlContext;
class TqvSqlDatabaseProxy;
class TqvSqlNode;
struct TqvSqlExecResult;

struct TqvSqlSetOperand {
  uint8_t Operator = 0;  // qvSqlSetUnion or qvSqlSetExcept; unused by INTERSECT
  bool All = false;
  TqvSqlTableProxy* Table = nullptr;
};

// The column counts of the operands equal the first's, else
// "Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"" with
// aText.
void SqlCheckSetOperandCounts(const TqvSqlTableProxy& aFirst, const std::vector<TqvSqlSetOperand>& aOperands,
                              std::u16string_view aText);

// The UNION/EXCEPT chain: a new result table owned by aOwner.
std::unique_ptr<TqvSqlTableProxy> SqlRunSetOperations(TqvSqlContext* aContext, TqvSqlDatabaseProxy& aDatabase,
                                                      TqvSqlNode* aOwner, TqvSqlTableProxy& aFirst,
                                                      const std::vector<TqvSqlSetOperand>& aOperands,
                                                      std::u16string_view aText);

// The INTERSECT chain (each operand's All flag): a new result table owned
// by aOwner.
std::unique_ptr<TqvSqlTableProxy> SqlRunIntersect(TqvSqlContext* aContext, TqvSqlDatabaseProxy& aDatabase,
                                                  TqvSqlNode* aOwner, TqvSqlTableProxy& aFirst,
                                                  const std::vector<TqvSqlSetOperand>& aOperands,
                                                  std::u16string_view aText);

// Hands aResult's server cursor to the caller as the statement's result
// (not live) and frees the proxy, which leaves that cursor open.
void SqlHandOverResult(std::unique_ptr<TqvSqlTableProxy> aResult, TqvSqlExecResult& aExec);

// The current rows of the two tables are equal over their first aCount
// columns.
bool SqlSetRowsEqual(TqvSqlTableProxy& aLeft, TqvSqlTableProxy& aRight, int32_t aCount);

}  // namespace quill
