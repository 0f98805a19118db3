// What the statement and expression layers use of the query engine. Query
// nodes are TqvSqlNode classes (made by the parser and the node registry);
// a node is asked for one of these interfaces with platform::Supports, e.g.
// `if (auto* select = platform::Supports<IqvSqlSelect>(node))`.
//
// Quantified and membership tests answer a truth value under the SQL
// standard's NULL rules: x IN (...) is TRUE when a row equals x, else
// UNKNOWN when x is NULL or some row is NULL, else FALSE; x op ALL is FALSE
// when a row fails, else UNKNOWN when a comparison was NULL, else TRUE
// (TRUE for no rows); x op ANY is TRUE when a row passes, else UNKNOWN when a
// comparison was NULL, else FALSE (FALSE for no rows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/sql/contracts/qvsqlTruthValue.h"
#include "platform/Variants.h"

namespace quill {

class TqvLocaleDescriptor;
class TqvSqlNode;
class TqvSqlContext;
class TqvSqlBlock;
class IqvSqlTableProxy;
class IqvSqlDatabaseProxy;
class IqvSqlTableRef;

// A search condition: anything that evaluates to a truth value for the
// current rows of its tables.
class IqvSqlSearchCondition {
 public:
  virtual TqvSqlTruthValue GetTruthValue(TqvSqlContext& aContext) = 0;

 protected:
  ~IqvSqlSearchCondition() = default;
};

// Comparison operators of quantified comparisons: 1 "=", 2 "<=", 3 "<",
// 4 ">", 5 ">=", 6 "<>".
using TqvSqlRelOp = uint8_t;

// A SELECT used as a sub-query or a table. Its statement operations (Bind,
// Execute, Simplify, Unbind, ReferencesTable, ...) are those of every root
// node; its GetDataType, GetSize and GetDecimals describe its first column.
class IqvSqlSelect {
 public:
  // Runs the sub-query when it must be rerun or has no result for this use.
  virtual void EnsureResult(TqvSqlContext& aContext, bool aKeep) = 0;
  virtual bool MustRerun(TqvSqlContext& aContext) = 0;
  virtual bool IsCorrelated(TqvSqlContext& aContext) = 0;
  virtual bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableProxy* aTable) = 0;

  // value IN (sub-query); raises "Error in IN clause: Single-column query
  // expected" unless the result has one visible column.
  virtual TqvSqlTruthValue ContainsValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) = 0;
  virtual TqvSqlTruthValue CompareAll(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                                      const platform::Variant& aValue) = 0;
  virtual TqvSqlTruthValue CompareAny(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                                      const platform::Variant& aValue) = 0;
  virtual bool Exists(TqvSqlContext& aContext) = 0;
  // MATCH: TRUE for a NULL value; else whether a row (exactly one with
  // aUnique) has the value as its key.
  virtual bool FindValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aUnique) = 0;
  // The first column of the only row (NULL for no row); a second row raises
  // the scalar sub-query error.
  virtual void GetScalarValue(TqvSqlContext& aContext, platform::Variant& aValue) = 0;
  virtual const TqvLocaleDescriptor* GetScalarLocale(TqvSqlContext& aContext) = 0;
  virtual int32_t GetScalarCodePage(TqvSqlContext& aContext) = 0;

  // Runs the query for a predicate and gives its result (owned by the
  // SELECT); refuses several columns unless allowed.
  virtual IqvSqlTableProxy* OpenSubquery(TqvSqlContext& aContext, bool aSeveralColumns) = 0;
  // Runs the query as a table (owned by the SELECT); refuses INTO.
  virtual IqvSqlTableProxy* OpenAsTable(TqvSqlContext& aContext) = 0;
  // The query whose result answers for this IN sub-query in the current
  // run: an equal one of the same enclosing query that answers first, or
  // this query itself.
  virtual IqvSqlSelect& SharedRun(TqvSqlContext& aContext) { return *this; }
  // For a copy not bound yet: the equal query SharedRun answers with in
  // this run, found without binding the copy; nullptr when there is none
  // yet (binding the copy then finds what binding it always did).
  virtual IqvSqlSelect* AnsweringQuery() { return nullptr; }
  // Adds the columns taken from aTable; false when a column is unqualified.
  virtual bool CollectTableColumns(std::u16string_view aTable, std::vector<std::u16string>& aColumns) = 0;

  // Set by binding when a column resolved through an outer query, and by
  // the aggregates.
  virtual bool GetCorrelatedFlag() const = 0;
  virtual void SetHasAggregates() = 0;
  // Whether the query has been bound (its columns can be resolved).
  virtual bool IsBound() const noexcept { return true; }

  // The parts of the query the condition rewrite and the IN predicate look
  // at. The number of visible columns of the select list (after binding).
  virtual int32_t GetColumnCount() const = 0;
  // The select-list item aIndex as a plain column reference: its table
  // qualifier (empty when unqualified) and column name; false for any other
  // expression.
  virtual bool GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const = 0;
  // The WHERE condition (a TqvSqlCondExp), nullptr without one.
  virtual TqvSqlNode* GetWhereCondition() const = 0;
  // The FROM items in order.
  virtual int32_t GetFromItemCount() const = 0;
  virtual IqvSqlTableRef* GetFromItem(int32_t aIndex) const = 0;
  // SELECT ... INTO: the query fills a table instead of giving rows.
  virtual bool HasIntoTarget() const { return false; }

 protected:
  ~IqvSqlSelect() = default;
};

// A FROM item.
class IqvSqlTableRef {
 public:
  // Opens the item for the statement; nullptr when it cannot be opened. The
  // item keeps the proxy until Unbind.
  virtual IqvSqlTableProxy* Open(TqvSqlContext& aContext, TqvSqlNode* aStatement, bool aWritable) = 0;
  // Frees what Open opened (the table proxy and its cursor).
  virtual void Unbind() = 0;
  virtual std::u16string GetTableName() const = 0;
  virtual std::u16string GetAlias() const = 0;
  // The alias, else the table name.
  virtual std::u16string GetCorrelationName() const = 0;
  // The join-side mark the parser sets.
  virtual bool GetJoinSideMark() const = 0;

 protected:
  ~IqvSqlTableRef() = default;
};

// An open table seen as a FROM item (its alias is the correlation name), so
// that an expression can be asked whether it reads that table: the row
// builder's levels and key conditions use it.
class TqvSqlProxyTableRef final : public IqvSqlTableRef {
 public:
  explicit TqvSqlProxyTableRef(IqvSqlTableProxy* aTable) : fTable(aTable) {}
  IqvSqlTableProxy* Open(TqvSqlContext&, TqvSqlNode*, bool) override { return fTable; }
  // The table is not the item's own.
  void Unbind() override {}
  std::u16string GetTableName() const override;
  std::u16string GetAlias() const override;
  std::u16string GetCorrelationName() const override { return GetAlias(); }
  bool GetJoinSideMark() const override { return false; }

 private:
  IqvSqlTableProxy* fTable;
};

// A query expression (SELECT, set operation, VALUES).
class IqvSqlTableExp {
 public:
  // Runs it to a result positioned before its first row (owned by the
  // expression).
  virtual IqvSqlTableProxy* OpenResult(TqvSqlContext& aContext, bool aFlag) = 0;
  virtual bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) = 0;
  virtual bool IsSelectInto() const = 0;
  // No two equal rows (TRUE for an empty result).
  virtual bool IsUnique(TqvSqlContext& aContext) = 0;

 protected:
  ~IqvSqlTableExp() = default;
};

// One row of a VALUES clause.
class IqvSqlValueList {
 public:
  enum class TItemKind : uint8_t { Default, Null, Expression };
  virtual int32_t GetItemCount() const = 0;
  virtual TItemKind GetItemKind(int32_t aIndex) const = 0;
  // The value expression of an Expression item; nullptr otherwise.
  virtual TqvSqlNode* GetItemExpression(int32_t aIndex) const = 0;
  // The value and type of an Expression item that is kept as a literal
  // alone, without an expression tree; false for every other item (its
  // expression answers).
  virtual bool GetItemConstant(int32_t aIndex, platform::Variant& aValue, TqvFieldType& aType) const
  {
    return false;
  }
  // The bytes of such a literal where a column of its kind stores them as
  // they are: an integer as 8 little-endian bytes written to aScratch
  // (aType qvtInt32 or qvtInt64, as GetItemConstant types it), a string
  // that is not empty and holds no doubled quote and no zero character as
  // its UTF-16 characters in the source text (aType qvtNullString). False
  // for every other item, which GetItemConstant or its expression answers.
  virtual bool GetItemBytes(int32_t aIndex, TqvFieldType& aType, const uint8_t*& aData, int32_t& aLength,
                            uint8_t (&aScratch)[8]) const
  {
    return false;
  }

 protected:
  ~IqvSqlValueList() = default;
};

// The rows of a VALUES clause; its text begins with "VALUES ".
class IqvSqlValueListList {
 public:
  virtual int32_t GetRowCount() const = 0;
  virtual IqvSqlValueList* GetRow(int32_t aIndex) const = 0;
  // True when row aIndex begins the rows of another statement that were
  // merged into this list: INSERT keeps the rows before it whatever the
  // later rows do. A list of one statement answers false for every row.
  virtual bool StartsStatement(int32_t aIndex) const { return false; }

 protected:
  ~IqvSqlValueListList() = default;
};

// One argument of a routine call: passes the questions on to its expression.
class IqvSqlExecParm {
 public:
  virtual TqvSqlNode* GetExpression() const = 0;

 protected:
  ~IqvSqlExecParm() = default;
};

// Markers the statement layer tests for.
class IqvSqlSelectionList {
 protected:
  ~IqvSqlSelectionList() = default;

 public:
  virtual int32_t GetSelectionCount() const = 0;
};
class IqvSqlAggregateList {
 public:
  virtual void AddAggregate(TqvSqlNode* aAggregate) = 0;

 protected:
  ~IqvSqlAggregateList() = default;
};
class IqvSqlJoinTableExp {
 public:
  virtual bool IsNatural() const = 0;
  virtual bool HasUsingColumns() const = 0;
  // The join's result table, holding rows only when they were computed
  // before.
  virtual IqvSqlTableProxy* OpenStructure(TqvSqlContext& aContext) = 0;

 protected:
  ~IqvSqlJoinTableExp() = default;
};

// The producer of FROM-clause rows of UPDATE, DELETE and the query engine:
// one range per table, the rows that satisfy the condition.
class IqvSqlRowBuilder {
 public:
  virtual ~IqvSqlRowBuilder() = default;
  // Adds a table as the next (outer) range.
  virtual void AddTable(IqvSqlTableProxy* aTable) = 0;
  virtual void ResetCopier() = 0;
  // Calls aRow for each row combination satisfying the condition while it
  // is current in the tables, until aRow answers false; adds the records
  // read to aRowsRead.
  virtual void BuildRows(TqvSqlContext& aContext, bool aOptimize, int64_t& aRowsRead,
                         const std::function<bool()>& aRow) = 0;
  // Whether aRow of the next BuildRows reads no column of the rows (a
  // COUNT(*) alone counts them): a range whose key decides the whole
  // condition may then walk its index entries without reading a record.
  virtual void SetRowsUnread(bool) {}
  // With rows unread: rows that are only counted (a key range that decides
  // the whole condition) may be handed to aRows as their number at once
  // instead of one aRow call each; aRows answers as aRow does. Empty: one
  // by one.
  virtual void SetCountedRows(std::function<bool(int64_t aCount)>) {}
};

// The query engine's factories.
class IqvSqlQueryEngine {
 public:
  // aCondition may be nullptr (every row).
  virtual std::unique_ptr<IqvSqlRowBuilder> CreateRowBuilder(TqvSqlContext& aContext, bool aCopyBlobs,
                                                             IqvSqlSearchCondition* aCondition, TqvSqlBlock* aBatch,
                                                             IqvSqlDatabaseProxy* aDatabase) = 0;

 protected:
  ~IqvSqlQueryEngine() = default;
};

// The process-wide query engine: installed by the query engine's start-up
// (and by test fakes); nullptr before.
inline IqvSqlQueryEngine*& SqlQueryEngineSlot() noexcept
{
  static IqvSqlQueryEngine* engine = nullptr;
  return engine;
}
inline IqvSqlQueryEngine* GetSqlQueryEngine() noexcept
{
  return SqlQueryEngineSlot();
}
inline void SetSqlQueryEngine(IqvSqlQueryEngine* aEngine) noexcept
{
  SqlQueryEngineSlot() = aEngine;
}

}  // namespace quill
