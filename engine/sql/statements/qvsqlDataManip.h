// INSERT, DELETE and UPDATE, and the rules the data-manipulation statements
// share.
//
// Binding opens the target table writable through its table reference
// (at the first execution; the prepare pass binds nothing), registers the
// statement's cursor-event handler with the proxy and checks the types.
// When the table is about to change under the statement, the handler
// unbinds it, but only while no query of the tree runs (the lock
// container's use count is 0, read under its padlock); the next execution
// binds again.
//
// Transactions: a statement never undoes more than itself. It runs in a
// transaction level of its own on the target table: the implicit
// transaction when the database has no explicit one, else a nested level of
// the explicit one. Success commits that level; an error code or an
// exception rolls that level back only, so the user's explicit transaction
// stays open with its earlier work. An INSERT of one row of literals and
// parameters inside an open transaction starts no level: its record insert
// is an all-or-nothing step of the open level (IqvSqlTableProxy::
// InsertRecordInOpenLevel), and nothing before it writes.
//
// Rows: UPDATE and DELETE first collect the reference numbers of all rows
// the row builder finds for the WHERE condition (phase 1), then re-read each
// with a write lock and change or delete it (phase 2), so that the scan is
// never disturbed by its own changes. A row that vanished meanwhile (8708)
// or any other failure code ends the loop and becomes the result.
//
// Stored forms: DELETE: Node (table reference), Optional node (WHERE).
// UPDATE: Node (table reference), Node (SET list), Optional node (WHERE).
// Update item: AnsiString column name, Boolean DEFAULT, Optional node
// (value expression; absent for NULL and DEFAULT). INSERT (version 2):
// AnsiString database qualifier (version 2 only: an old stream without the
// node marker has none), AnsiString table name, Boolean DEFAULT VALUES;
// without it: Boolean column list present (then a Node, the list of insert
// items), Optional node (source query), Optional node (VALUES rows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "platform/Variants.h"

namespace quill {

class TqvSqlCondExp;
class TqvSqlFacParm;
class TqvSqlSimpleExpression;

// The assignment-compatibility rule: raises "Type mismatch: The source
// value type (%s) and the target site type (column: %s, [%s]) are not
// assignment compatible" when a value of aSource may not be stored into a
// column of aTarget. aStrict false (NONSTRICTASSIGNMENT "1") checks only
// BLOB sources. A single '?' parameter (aParameter) may also give a
// TIMESTAMP to a date or time column, a string to a GUID column, and NULL
// (aParameterNull) to any column. The decimals choose the name variant of
// the character types (0: the varying form).
void SqlCheckAssignment(TqvFieldType aSource, int32_t aSourceDecimals, TqvFieldType aTarget, int32_t aTargetDecimals,
                        std::u16string_view aColumn, bool aStrict, bool aParameter, bool aParameterNull);
// The rule of SqlCheckAssignment without the error: true when the value may
// be stored. The decimals and the column name only word the error, so a
// caller that checks many values asks this first and words the error only
// for a refused one.
bool SqlAssignmentAccepted(TqvFieldType aSource, TqvFieldType aTarget, bool aStrict, bool aParameter,
                           bool aParameterNull) noexcept;
// The family rule alone (no parameter exceptions, strict).
bool SqlIsAssignableType(TqvFieldType aSource, TqvFieldType aTarget) noexcept;

// What INSERT, UPDATE and DELETE share: the target proxy, the bound flag,
// the cursor-event handler and the statement's own transaction level.
class TqvSqlDataManipStatement : public TqvSqlColumnListOwner {
  QV_SQL_NODE(TqvSqlDataManipStatement)

 public:
  explicit TqvSqlDataManipStatement(TqvSqlNode* aParent) : TqvSqlColumnListOwner(aParent) {}
  ~TqvSqlDataManipStatement() override;

  bool IsBound() const noexcept { return fBound; }
  IqvSqlTableProxy* GetTableProxy() const noexcept { return fTable; }
  // The handler the proxy calls when its table is about to change.
  void CursorEvent();

 protected:
  // Registers the handler with aTable, which becomes the target proxy.
  void AttachTable(IqvSqlTableProxy* aTable);
  // Removes the handler and forgets the proxy.
  void DetachTable();
  void SetBound(bool aValue) noexcept { fBound = aValue; }
  // Starts the statement's transaction level; its code (nothing started
  // on a nonzero one).
  TqvErrorCode StartStatementTransaction();
  // Commits the level on 0, else rolls it back; answers aCode.
  TqvErrorCode FinishStatementTransaction(TqvErrorCode aCode);
  // Rolls the level back (for an exception).
  void AbortStatementTransaction() noexcept;

 private:
  IqvSqlTableProxy* fTable = nullptr;
  bool fBound = false;
};

// The common part of UPDATE and DELETE: the target table reference, the
// WHERE condition, the row builder and the two-phase row loop.
class TqvSqlSearchedStatement : public TqvSqlDataManipStatement {
  QV_SQL_NODE(TqvSqlSearchedStatement)

 public:
  explicit TqvSqlSearchedStatement(TqvSqlNode* aParent) : TqvSqlDataManipStatement(aParent) { MarkAnswersColumns(); }
  ~TqvSqlSearchedStatement() override;

  TqvSqlNode* GetTableRef() const noexcept { return fTarget.get(); }
  // Takes aTarget (a node answering IqvSqlTableRef) over; frees the old one.
  void SetTableRef(TqvSqlNode* aTarget);
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition.get(); }
  void SetCondition(TqvSqlCondExp* aCondition);
  TqvSqlNode* GetSearchCondition() const noexcept override;

  // Columns qualified by nothing, the table name or the alias are the
  // target's; others go to the enclosing nodes.
  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                  std::u16string_view aColumn, const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                  uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;

 protected:
  IqvSqlTableRef& TableRef() const;
  // Opens the target writable and registers the handler; "Unable to open
  // table" when it cannot be opened.
  void OpenTarget(TqvSqlContext& aContext);
  // Phase 1: the reference numbers of the rows satisfying the condition.
  std::vector<TqvSqlRefNr> CollectRows(TqvSqlContext& aContext, TqvSqlExecResult& aResult);
  void UnbindSearch();
  void AssignSearch(const TqvSqlSearchedStatement& aSource);

 private:
  TqvSqlNodePtr fTarget;
  TqvSqlOwned<TqvSqlCondExp> fCondition;
  std::unique_ptr<IqvSqlRowBuilder> fBuilder;
};

class TqvSqlDELETE : public TqvSqlSearchedStatement {
  QV_SQL_NODE(TqvSqlDELETE)

 public:
  explicit TqvSqlDELETE(TqvSqlNode* aParent) : TqvSqlSearchedStatement(aParent) {}
  ~TqvSqlDELETE() override;

  void Assign(const TqvSqlNode& aSource) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "DELETE FROM " + target text + " " [+ " WHERE " + condition].
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;
};

class TqvSqlUpdateItem : public TqvSqlColumnDefiner {
  QV_SQL_NODE(TqvSqlUpdateItem)

 public:
  explicit TqvSqlUpdateItem(TqvSqlNode* aParent) : TqvSqlColumnDefiner(aParent) {}
  ~TqvSqlUpdateItem() override;

  std::u16string GetColumnName() const { return fName.Text(); }
  void SetColumnName(std::u16string_view aName) { fName = TqvSqlName::FromText(std::u16string(aName)); }
  void SetColumnToken(const TqvSqlToken* aToken) { fName = TqvSqlName(aToken); }
  const TqvSqlToken* GetColumnToken() const noexcept { return fName.Token(); }
  TqvSqlSimpleExpression* GetExpression() const noexcept { return fExpression.get(); }
  // Takes the expression over (nullptr: NULL, or DEFAULT with the flag).
  void SetExpression(TqvSqlSimpleExpression* aExpression);
  bool GetDefault() const noexcept { return fDefault; }
  void SetDefault(bool aValue) noexcept { fDefault = aValue; }
  IqvSqlFieldProxy* GetTargetField() const noexcept { return fTarget; }
  void SetTargetField(IqvSqlFieldProxy* aField) noexcept { fTarget = aField; }

  void AddToColumnList(TqvSqlColumnListOwner& aStatement) override;
  void CheckAssignment(TqvSqlContext& aContext, bool aStrict);
  // The value for the current row: NULL, or the expression's value.
  void ComputeValue(TqvSqlContext& aContext);
  // Stores the computed value; DEFAULT stores the column's declared default
  // (NULL when it has none).
  void StoreValue();
  void Unprepare();
  bool Simplify();
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

 private:
  TqvSqlName fName;
  TqvSqlOwned<TqvSqlSimpleExpression> fExpression;
  bool fDefault = false;
  IqvSqlFieldProxy* fTarget = nullptr;
  platform::Variant fValue;
};

class TqvSqlUpdateList : public TqvSqlNodeList {
  QV_SQL_NODE(TqvSqlUpdateList)

 public:
  explicit TqvSqlUpdateList(TqvSqlNode* aParent) : TqvSqlNodeList(aParent) {}

  // Refuses (frees, then raises) anything but an update item.
  TqvSqlNode* Add(TqvSqlNode* aNode) override;
  TqvSqlUpdateItem* GetUpdateItem(int32_t aIndex) const;
  void CheckAssignments(TqvSqlContext& aContext, bool aStrict);
  // Computes every value from the row as read, then stores them all, then
  // posts the record; the post's code.
  TqvErrorCode ApplyRow(TqvSqlContext& aContext, IqvSqlTableProxy& aTable);
  void Unprepare();
  bool Simplify();
  bool ReferencesTable(std::u16string_view aTable);
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn);
};

class TqvSqlUPDATE : public TqvSqlSearchedStatement {
  QV_SQL_NODE(TqvSqlUPDATE)

 public:
  explicit TqvSqlUPDATE(TqvSqlNode* aParent);
  ~TqvSqlUPDATE() override;

  TqvSqlUpdateList& GetUpdateList() const noexcept { return *fItems; }

  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  // "UPDATE " + target text + " SET " + items [+ " WHERE " + condition].
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;

 private:
  TqvSqlOwned<TqvSqlUpdateList> fItems;
};

// INSERT INTO table DEFAULT VALUES | [(columns)] VALUES (...), ... |
// [(columns)] query. A failing VALUES row undoes the statement it was
// written in: where the rows of several INSERT statements were merged into
// one VALUES list, all rows run in one transaction level; when a row fails,
// that level goes back and the rows of the statements before the failing
// one are inserted again in a level that commits, so they stay as they
// would have had the statements run one by one, and the failure is that of
// the statement holding the bad row.
class TqvSqlINSERT : public TqvSqlDataManipStatement {
  QV_SQL_NODE(TqvSqlINSERT)

 public:
  explicit TqvSqlINSERT(TqvSqlNode* aParent) : TqvSqlDataManipStatement(aParent) {}
  ~TqvSqlINSERT() override;

  std::u16string GetTableName() const { return fTableName.Text(); }
  void SetTableName(std::u16string_view aName) { fTableName = TqvSqlName::FromText(std::u16string(aName)); }
  void SetTableToken(const TqvSqlToken* aToken) { fTableName = TqvSqlName(aToken); }
  // The parser's tokens of the names (nullptr for a name set as text or
  // absent).
  const TqvSqlToken* GetTableToken() const noexcept { return fTableName.Token(); }
  const TqvSqlToken* GetDatabaseToken() const noexcept { return fDatabaseName.Token(); }
  std::u16string GetDatabaseName() const { return fDatabaseName.Text(); }
  void SetDatabaseName(std::u16string_view aName) { fDatabaseName = TqvSqlName::FromText(std::u16string(aName)); }
  void SetDatabaseToken(const TqvSqlToken* aToken) { fDatabaseName = TqvSqlName(aToken); }
  bool GetDefaultValues() const noexcept { return fDefaultValues; }
  void SetDefaultValues(bool aValue) noexcept { fDefaultValues = aValue; }
  // The written column names (a list of insert items), or nullptr.
  TqvSqlNodeList* GetColumns() const noexcept { return fColumns.get(); }
  void SetColumns(TqvSqlNodeList* aColumns) { fColumns.reset(aColumns); }
  // A node answering IqvSqlTableExp.
  TqvSqlNode* GetQuery() const noexcept { return fQuery.get(); }
  void SetQuery(TqvSqlNode* aQuery) { fQuery.reset(aQuery); }
  // A node answering IqvSqlValueListList.
  TqvSqlNode* GetValues() const noexcept { return fValues.get(); }
  void SetValues(TqvSqlNode* aValues)
  {
    fValues.reset(aValues);
    fValueRows = nullptr;
    fItemPlans.clear();
  }

  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  bool IsEqual(const TqvSqlNode& aOther) const override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  bool Simplify() override;
  void Unbind() override;
  bool MayHoldNestedQueries() override { return !IsBound() || fHasNestedQueries; }

 private:
  void InitRow();
  // Whether Bind finds the one row of values described at fSingleValueRow.
  bool IsSingleValueRow() const;
  // aLevelOpen: whether the statement's level is still open when it
  // returns or raises (not after a row of a later merged statement failed:
  // the level went back, and the earlier statements' rows were inserted
  // again in a level that committed).
  TqvErrorCode InsertValues(TqvSqlContext& aContext, int32_t& aRows, bool& aLevelOpen);
  // Inserts the rows before aEnd; aStatementStart follows the first row of
  // the statement the row being inserted belongs to.
  TqvErrorCode InsertRows(TqvSqlContext& aContext, IqvSqlValueListList& aList, int32_t aEnd, int32_t& aRows,
                          int32_t& aStatementStart);
  // Runs the rows before aEnd again in a level that commits (after the
  // level of all rows went back for a later row's failure).
  void RedoEarlierStatements(TqvSqlContext& aContext, IqvSqlValueListList& aRows, int32_t aEnd);
  TqvErrorCode InsertQuery(TqvSqlContext& aContext, int32_t& aRows);

  TqvSqlName fTableName;
  TqvSqlName fDatabaseName;
  bool fDefaultValues = false;
  TqvSqlOwned<TqvSqlNodeList> fColumns;
  TqvSqlNodePtr fQuery;
  TqvSqlNodePtr fValues;
  std::unique_ptr<IqvSqlTableProxy> fOwnTable;
  std::vector<IqvSqlFieldProxy*> fTargets;
  // Some node of the statement (the source query, a sub-query of a row) is
  // a query of its own; set by Bind.
  bool fHasNestedQueries = true;
  // The statement is one VALUES row whose items are literals, parameters,
  // NULL or DEFAULT (nothing that could write elsewhere before the record
  // fails); set by Bind. Inside an open transaction such a row is inserted
  // as one all-or-nothing step of the open level, without a level of the
  // statement's own (fInOpenLevel while it runs).
  bool fSingleValueRow = false;
  bool fInOpenLevel = false;
  // fValues as rows, while bound.
  IqvSqlValueListList* fValueRows = nullptr;
  // What a run of a single VALUES row learnt about each of its items, so
  // that the next runs of the prepared statement skip it: its kind and
  // expression, the type whose assignment to the item's column was
  // accepted for a value that is not NULL (then every value of that type
  // is: a NULL parameter is only ever accepted more often), and the
  // parameter factor whose value is read in place (and the batch that may
  // keep its bytes for a copy into the record). Cleared by Bind and Unbind.
  struct TItemPlan {
    bool Known = false;
    IqvSqlValueList::TItemKind Kind = IqvSqlValueList::TItemKind::Default;
    TqvSqlSimpleExpression* Expression = nullptr;
    bool Accepted = false;
    bool Strict = false;
    TqvFieldType Type = qvtBoolean;
    TqvSqlFacParm* Parameter = nullptr;
    TqvSqlBlock* Batch = nullptr;
  };
  std::vector<TItemPlan> fItemPlans;
};

}  // namespace quill
