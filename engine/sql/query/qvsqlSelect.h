// TqvSqlSELECT: the statement-tree node of one query specification (a
// SELECT statement, a set-operation operand, a derived table, a view body
// or a sub-query), with its clauses, its binding and its text and stream
// forms.
//
// Binding opens the FROM items as table proxies and registers every table
// the query sees in its internal table list (TqvInternalTableRefList) and
// every correlation name in its alias index; it expands "*" and "t.*",
// builds the result column list from the select list, marks the query as
// having aggregates and checks DISTINCT column types. Column resolution
// (ResolveColumn) decides which table and column a name means: qualified
// names through the internal tables, the alias index and the FROM items'
// nested tables; unqualified names through every open table, refusing an
// ambiguity unless a NATURAL/USING join column is meant. A name nothing
// here answers goes to the enclosing statement, which is how a sub-query
// becomes correlated.
//
// Running the query (qvsqlSelectExec.cpp): Execute hands the result's
// cursor to the statement; BuildResult makes the result, either a live
// cursor on the one base table (TryLiveResult) or a temporary table the
// row builder fills, then made DISTINCT, ordered ("OrderByIndex") and cut
// by TOP (qvsqlSelectOrder.cpp). Grouped and aggregate-only results
// (qvsqlSelectGroup.cpp) come from a grouping table walked group by group,
// from one pass over the rows into a single row, or from the keys of an
// index (COUNT only), which is the DISTINCT key iteration of the row
// result.
//
// Stored form (stream version 2; version 1 stored "no TOP" as 0):
//   Boolean DISTINCT, Int32 TOP count (-1 none), Int32 TOP start (-1 none),
//   Boolean PERCENT, the selection list as an Optional node, AnsiString
//   INTO table, AnsiString INTO database, the FROM list as a Node (a
//   TqvSqlTableRefList), then WHERE, GROUP BY, HAVING and ORDER BY each as
//   an Optional node.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"

namespace quill {

class TqvCompKeyDescriptor;
class TqvFieldsDescriptor;
class TqvIndexDescriptor;
class TqvSqlAggregate;
struct TqvSqlKeptTempTable;
class TqvServerRootTable;
class TqvSqlCondExp;
class TqvSqlCondFactor;
class TqvSqlCondTerm;
class TqvSqlGroupColumnList;
class TqvSqlOrderList;
class TqvSqlOrderByScope;
class TqvSqlSelectionList;
class TqvSqlSimpleExpression;
class TqvSqlTableRef;
class TqvSqlTableRefList;
class TqvInternalTableRef;
class TqvInternalTableRefList;
class IqvSqlFieldProxy;
class TqvSqlTableProxy;
class TqvSqlFieldProxy;
class TqvSqlAggregateList;
class TqvSqlFieldDefList;
struct TqvSqlFoldedGroups;

// The index along which DISTINCT or COUNT-only grouping iterates keys.
struct TqvSqlGroupingIndexInfo {
  TqvSqlTableProxy* Table = nullptr;
  std::u16string IndexName;
  // Key fields that form a group (the plain result columns, in order).
  int32_t KeyCount = 0;
  // Result fields before the first COUNT column.
  int32_t Prefix = 0;
  // The result columns of the counts, and whether each counts the values
  // of the first key field (COUNT(a)) rather than rows.
  std::vector<int32_t> CountColumns;
  std::vector<bool> CountsOfFirstKey;
};

// Counts the builds and folds of every SELECT's result: while it stays as
// a query saw it after releasing its sub-queries' results (or when it was
// made), none of them has a result or kept state to release.
inline std::atomic<uint64_t> gSqlResultWork{0};

class TqvSqlSELECT : public TqvSqlColumnListOwner, public IqvSqlSelect {
  QV_SQL_NODE(TqvSqlSELECT)

 public:
  // TOP count and start -1 (none); simplification pending.
  explicit TqvSqlSELECT(TqvSqlNode* aParent);
  ~TqvSqlSELECT() override;

  // --- Clauses (each setter takes the node over; its parent must be this
  // SELECT; the previous node is freed). ---
  bool GetDistinct() const noexcept { return fDistinct; }
  void SetDistinct(bool aValue) noexcept { fDistinct = aValue; }
  bool GetDistinctByRewrite() const noexcept { return fDistinctByRewrite; }
  void SetDistinctByRewrite(bool aValue) noexcept { fDistinctByRewrite = aValue; }
  int32_t GetTopCount() const noexcept { return fTopCount; }
  void SetTopCount(int32_t aValue) noexcept { fTopCount = aValue; }
  int32_t GetTopStart() const noexcept { return fTopStart; }
  void SetTopStart(int32_t aValue) noexcept { fTopStart = aValue; }
  bool GetTopPercent() const noexcept { return fTopPercent; }
  void SetTopPercent(bool aValue) noexcept { fTopPercent = aValue; }

  TqvSqlSelectionList* GetSelectionList() const noexcept { return fSelection.get(); }
  void SetSelectionList(TqvSqlSelectionList* aList);
  // nullptr until a FROM list is set (the parser always sets one).
  TqvSqlTableRefList* GetFromList() const noexcept { return fFrom.get(); }
  void SetFromList(TqvSqlTableRefList* aList);
  TqvSqlCondExp* GetWhere() const { return Where(); }
  void SetWhere(TqvSqlCondExp* aCondition);
  TqvSqlCondExp* GetHaving() const noexcept { return fHaving.get(); }
  void SetHaving(TqvSqlCondExp* aCondition);
  TqvSqlGroupColumnList* GetGroupBy() const noexcept { return fGroupBy.get(); }
  void SetGroupBy(TqvSqlGroupColumnList* aList);
  TqvSqlOrderList* GetOrderBy() const noexcept { return fOrderBy.get(); }
  void SetOrderBy(TqvSqlOrderList* aList);

  // SELECT ... INTO [database.]table: the token's unquoted text while the
  // parser's token is kept, else the stored text.
  std::u16string GetIntoTable() const { return fIntoTable.Text(); }
  std::u16string GetIntoDatabase() const { return fIntoDatabase.Text(); }
  // Stores the text (dropping the token) only when it differs.
  void SetIntoTable(std::u16string_view aName);
  void SetIntoDatabase(std::u16string_view aName);
  void SetIntoTableToken(const TqvSqlToken* aToken) { fIntoTable = TqvSqlName(aToken); }
  void SetIntoDatabaseToken(const TqvSqlToken* aToken) { fIntoDatabase = TqvSqlName(aToken); }

  // --- Binding state. ---
  // False again once a table of the query signalled a change.
  bool IsBound() const noexcept override { return fBound; }
  bool GetSingleWildcard() const noexcept { return fSingleWildcard; }
  bool GetHasAggregates() const noexcept { return fHasAggregates; }
  void SetCorrelated(bool aValue) noexcept { fCorrelated = aValue; }
  // In: a live result is asked for (tables are opened with mode 1).
  bool GetLiveRequested() const noexcept { return fLiveRequested; }
  void SetLiveRequested(bool aValue) noexcept { fLiveRequested = aValue; }
  bool GetNeedsSimplify() const noexcept { return fNeedsSimplify; }

  // The tables this query sees (rebuilt by every bind). The FROM items
  // register themselves here (TqvSqlTableRef::AddToSelect).
  TqvInternalTableRefList& GetInternalTables() noexcept { return *fInternalTables; }
  // The alias index: a correlation name and the internal-table index it
  // stands for. AddAlias answers false (and adds nothing) when the name is
  // there already (ignoring case); FindAlias answers -1 for none.
  bool AddAlias(std::u16string_view aName, int32_t aIndex);
  int32_t FindAlias(std::u16string_view aName) const;
  std::vector<std::pair<std::u16string, int32_t>>& GetAliasIndex() noexcept { return fAliases; }
  TqvSqlOrderByScope& GetOrderByScope() noexcept { return *fOrderByScope; }

  // Replaces the "*" and "t.*" items of the select list by one item per
  // column (run by Bind after the tables are open).
  void ExpandWildcards(TqvSqlContext& aContext);
  // The check of grouped queries: without GROUP BY (for an aggregate
  // result) every selected item with a column reference must be inside an
  // aggregate; with GROUP BY such an item must be a plain column that is
  // grouped on. Raises "Column references must either be in aggregate
  // functions or grouped on: ...".
  void CheckGroupedItems();

  // --- Execution (qvsqlSelectExec.cpp). ---
  // Makes the result (owned by this SELECT, also answered by
  // GetResultProxy): aFill false builds only the structure; aFewRows stops
  // after two rows; aReusable is an earlier result whose table is emptied
  // and used again when its columns still fit. With aFolded, a query of one
  // aggregate column without grouping may hand its one value there instead
  // of writing its row (fLastBuildFolded tells whether it did).
  IqvSqlTableProxy* BuildResult(TqvSqlContext& aContext, bool aFill, bool aFewRows,
                                std::unique_ptr<IqvSqlTableProxy> aReusable, int64_t& aRowsRead,
                                platform::Variant* aFolded = nullptr);
  // Builds the result again with rows, reusing its table.
  void Refresh(TqvSqlContext& aContext) override;
  // Refresh of this SELECT when its rows can change between uses
  // (correlated, or inside a routine or loop); else an empty hook.
  void GetRefreshHook(std::function<void(TqvSqlContext&)>& aHook) override;
  // True when the last result came from TryLiveResult.
  bool IsResultLive() const noexcept { return fResultLive; }
  // The sub-query of an IN predicate that drives a key range: its rows are
  // read along an index of its columns instead of a sort table.
  bool GetInIndexed() const noexcept { return fInIndexed; }
  void SetInIndexed(bool aValue) noexcept { fInIndexed = aValue; }
  // The aggregates of the selection list, then of HAVING (tree order), with
  // those of nested queries that read a column of an outer query.
  void CollectAggregates(TqvSqlContext& aContext, TqvSqlAggregateList& aList);
  // The index whose keys give the rows of this DISTINCT or COUNT-only
  // grouped query (one table, no WHERE, no HAVING); false for none.
  bool FindGroupingIndex(TqvSqlContext& aContext, TqvSqlGroupingIndexInfo& aInfo);
  // A new run of a bound statement: every derived table of this query and
  // of the queries inside it computes its rows again at its next reading.
  void MarkDerivedTablesStale();
  // A selected column that numbers the rows: SYSTEM_ROW# alone, also kept
  // as the only operand of a parenthesised condition.
  static bool IsRowNumberColumn(TqvSqlContext* aContext, TqvSqlNode* aNode);
  // The query an aggregate aggregates for: the query it stands in, unless
  // its argument reads only columns of enclosing queries; then the
  // innermost of the queries whose columns it reads (nullptr outside a
  // query).
  static TqvSqlSELECT* AggregatingQuery(TqvSqlAggregate& aAggregate);
  // The queries and derived tables a walk without aIncludeQueries passed
  // by on this thread, counted by the nodes it stops at: a walk that sees
  // the count unchanged passed no nested query.
  static void NoteQueryPassedBy() noexcept;
  static uint64_t QueriesPassedBy() noexcept;
  // How many results with rows this SELECT has built (EnsureResult and
  // Refresh; a folded value and an EXISTS answered from the rows count
  // too): once per statement run for a sub-query whose rows cannot
  // change, once per use for a correlated one.
  int64_t GetResultBuildCount() const noexcept { return fResultBuilds; }
  // The row builder of the last build (nullptr before one): its plan and
  // the rows its last build read.
  IqvSqlRowBuilder* GetRowBuilder() const noexcept { return fRowBuilder.get(); }
  // Whether the result must be built anew on every use: the query is
  // correlated, the context asks for it, it uses variables or fields of an
  // enclosing statement, or it lies inside WHILE, REPEAT or SET.
  bool MustReevaluate(TqvSqlContext& aContext);

  // --- Where the query lies (qvsqlSelectPlace.cpp). ---
  // The SELECT a node belongs to (nullptr when none).
  static TqvSqlSELECT* EnclosingSelect(const TqvSqlNode* aNode);
  // Some ancestor is a SELECT, UPDATE, DELETE, INSERT or CREATE TRIGGER.
  bool IsNestedInStatement() const;
  // How many SELECT nodes exist in the process.
  static int64_t LiveCount() noexcept;
  // Some ancestor is a CREATE PROCEDURE, CREATE FUNCTION, CREATE TRIGGER,
  // WHILE or REPEAT.
  bool IsInsideRoutineOrLoop() const;
  // Some ancestor is a WHILE or REPEAT.
  bool IsInsideLoop() const;
  bool IsInsideCreateView() const;
  // The parent is a scalar sub-query factor, an ALL/ANY clause, EXISTS,
  // MATCH or IN (sub-query).
  bool IsInSubQuery() const;

  // The plain FROM tables collected by the first Simplify.
  const std::vector<std::u16string>& GetPlainFromTables() const noexcept { return fPlainFromTables; }

  // --- TqvSqlNode ---
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TqvSqlNode& aSource) override;
  IqvSqlFieldProxy* ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                  std::u16string_view aColumn, const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                  uint8_t aFlags, bool* aOuterReference, bool aRaiseIfUnresolved) override;
  // DISTINCT, INTO names, select list, FROM, WHERE, GROUP BY, HAVING and
  // ORDER BY equal; TOP and PERCENT take no part.
  bool IsEqual(const TqvSqlNode& aOther) const override;
  // The first result column's (binding first).
  int32_t GetDecimals(TqvSqlContext* aContext) override;
  int32_t GetSize(TqvSqlContext* aContext) override;
  TqvFieldType GetDataType(TqvSqlContext* aContext) override;
  void LoadFromPSM(TqvSqlPSMReader& aReader) override;
  void SaveToPSM(TqvSqlPSMWriter& aWriter) const override;
  std::u16string ToString() const override;
  // With aIncludeQueries: the SELECT, then select list, FROM, WHERE, GROUP
  // BY, HAVING, ORDER BY; without it nothing.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries) override;

  // --- TqvSqlRootNode ---
  void ReleaseResult() override;
  // A sub-query frees its result; derived tables are marked stale.
  void ForgetLastRun() override;
  void Bind(bool aPrepareOnly, TqvSqlContext& aContext) override;
  // A WHERE clause that is self-contained.
  bool CanActAsFilter() override;
  void PrepareFilter(TqvSqlContext& aContext) override;
  // The WHERE clause's truth value for the current record; "No WHERE
  // clause in SQL expression" without one.
  TqvSqlTruthValue EvaluateFilter(TqvSqlContext& aContext) override;
  void GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  TqvErrorCode Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult) override;
  bool ReferencesTable(std::u16string_view aTable) override;
  bool ReferencesColumn(std::u16string_view aTable, std::u16string_view aColumn) override;
  // One rewrite step per call (qvsqlSelectSubquery.cpp for the sub-query
  // rewrites): the clauses' local rewrites and FROM flattening, an outer
  // join whose null-supplying side every OR term of WHERE compares becomes
  // an inner join, IN (sub-query) becomes a join with a DISTINCT derived
  // table, EXISTS becomes IN, and the one table of a correlated sub-query
  // becomes a derived table.
  bool Simplify() override;
  // Variables or fields of an enclosing statement in the select list or
  // WHERE (binding first); computed once.
  bool UsesVariables(TqvSqlContext& aContext) override;
  void Unbind() override;

  // --- IqvSqlSelect ---
  void EnsureResult(TqvSqlContext& aContext, bool aKeep) override;
  bool MustRerun(TqvSqlContext& aContext) override;
  bool IsCorrelated(TqvSqlContext& aContext) override;
  bool DependsOnTable(TqvSqlContext& aContext, IqvSqlTableProxy* aTable) override;
  TqvSqlTruthValue ContainsValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aTrim) override;
  TqvSqlTruthValue CompareAll(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                              const platform::Variant& aValue) override;
  TqvSqlTruthValue CompareAny(TqvSqlContext& aContext, TqvSqlRelOp aOperator,
                              const platform::Variant& aValue) override;
  bool Exists(TqvSqlContext& aContext) override;
  bool FindValue(TqvSqlContext& aContext, const platform::Variant& aValue, bool aUnique) override;
  void GetScalarValue(TqvSqlContext& aContext, platform::Variant& aValue) override;
  const TqvLocaleDescriptor* GetScalarLocale(TqvSqlContext& aContext) override;
  int32_t GetScalarCodePage(TqvSqlContext& aContext) override;
  IqvSqlTableProxy* OpenSubquery(TqvSqlContext& aContext, bool aSeveralColumns) override;
  IqvSqlTableProxy* OpenAsTable(TqvSqlContext& aContext) override;
  // Copies of one uncorrelated IN sub-query in one query (the rewrite that
  // distributes AND over OR makes them) run once: the first copy asked in a
  // run answers for the equal ones. Not while the plan log is kept, which
  // shows every copy's own build.
  IqvSqlSelect& SharedRun(TqvSqlContext& aContext) override;
  IqvSqlSelect* AnsweringQuery() override;
  bool CollectTableColumns(std::u16string_view aTable, std::vector<std::u16string>& aColumns) override;
  bool GetCorrelatedFlag() const override { return fCorrelated; }
  void SetHasAggregates() override { fHasAggregates = true; }
  int32_t GetColumnCount() const override;
  bool GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const override;
  TqvSqlNode* GetWhereCondition() const override;
  bool HasIntoTarget() const override { return !GetIntoTable().empty(); }
  int32_t GetFromItemCount() const override;
  IqvSqlTableRef* GetFromItem(int32_t aIndex) const override;

 private:
  void FreeClauses();
  // The WHERE clause (nullptr: none), made from the shared one first.
  TqvSqlCondExp* Where() const
  {
    if (!fWhere && fWhereShared)
      MakeOwnWhere();
    return fWhere.get();
  }
  void MakeOwnWhere() const;
  // The WHERE clause to read its text or compare it: the shared one as it is.
  const TqvSqlCondExp* WhereView() const noexcept
  {
    return fWhere ? fWhere.get() : fWhereShared ? fWhereShared->Where.get() : nullptr;
  }
  bool WheresEqual(const TqvSqlSELECT& aOther) const;
  // Assign's WHERE: a copy the rewrite makes of a query settled in its pass
  // shares the source's clause unless the clause holds queries, else the
  // clause is cloned.
  void TakeWhereOf(const TqvSqlSELECT& aSource);
  // Unbind; without aConditions the WHERE clause is left as it is (it holds
  // no query and goes with the tree).
  void ReleaseBinding(bool aConditions);
  // The release of a query about to be freed: the nodes of its WHERE
  // clause go with the tree unreset; only the queries in it are released
  // (the same way) before any clause is freed, from the list the bind made
  // of them, else by a reset of the whole clause.
  void ReleaseBeforeFree();
  // Whether the IN sub-query aQueries[aIndex], a copy not yet bound, needs
  // no bind with the others: an earlier copy equal to it is bound (see
  // fCopyStamp). It binds when something asks it first.
  bool StandsForEarlierCopy(const std::vector<TqvSqlSELECT*>& aQueries, size_t aIndex);
  // Forgets the IN sub-queries that answered for equal ones (SharedRun):
  // every change of the tree, every binding and every run renews the mark
  // the copies compare with theirs.
  void RenewShareMark() noexcept;
  // The sub-query that answers for this one under aOwner, nullptr for this
  // one itself (registered there when it may answer for others).
  TqvSqlSELECT* FindSharedRun(TqvSqlSELECT& aOwner, TqvSqlContext& aContext);
  // Makes the result current: built anew when it must be re-evaluated or
  // rows are wanted and it has none; aFewRows lets the build stop after two
  // rows.
  void MakeResultCurrent(TqvSqlContext& aContext, bool aFill, bool aFewRows);
  // Before a build reads its FROM items: each must be open (the open
  // failure otherwise), and derived tables and views whose rows change
  // between readings compute them again, once per build.
  void PrepareTablesForReading(TqvSqlContext& aContext);
  // The result with rows (MakeResultCurrent) as a table proxy.
  TqvSqlTableProxy& ResultWithRows(TqvSqlContext& aContext, bool aFewRows);
  // EXISTS over a plain row query that is built anew on every use, once
  // its result table exists: the rows are read as the build would read them
  // (up to two, each select expression evaluated) but none is written, and
  // aFound tells whether there was one. The result table keeps the rows of
  // its last build. False (nothing done) where the build itself must run:
  // the first use, a result still current, grouping, aggregates, TOP, a
  // kept plan log, or a result that would be made anew.
  bool ExistsWithoutResult(TqvSqlContext& aContext, bool& aFound);
  // ExistsWithoutResult's read of the rows: aRows grows by the rows found,
  // two at most.
  void BuildExistsRows(TqvSqlContext& aContext, int64_t& aRows);
  // The value of the one row of a scalar or IN sub-query built on every use
  // whose one column is an aggregate expression without grouping: the
  // aggregates are folded into a value, the row is not written into the
  // result table. False (nothing done) for any other query; the caller
  // then reads the result table.
  bool FoldedAggregateValue(TqvSqlContext& aContext, platform::Variant& aValue);
  // A folded COUNT(*) whose WHERE is one equality of a column of its one
  // stored table with an outer column, after a build counted it in the
  // index whose first key field is that column (qvsqlSelectSubquery.cpp):
  // PrepareKeyCount checks the query and the build once, KeyCountValue
  // then counts the index entries of the outer row's key straight away,
  // without a build. False (nothing done) when the count cannot be had so.
  void PrepareKeyCount(TqvSqlContext& aContext);
  bool KeyCountValue(platform::Variant& aValue);
  // Whether no row meets the WHERE while the enclosing row stays, as an
  // outer column it compares with is NULL (qvsqlSelectSubquery.cpp): its
  // one AND term compares stored integer columns and integer literals
  // alone, which raises nothing, and a comparison with a NULL is UNKNOWN
  // for every row. False while the plan log is kept (a build logs itself).
  bool OuterNullFailsWhere(TqvSqlContext& aContext);
  // A correlated COUNT(*) or EXISTS over one small stored table whose one
  // AND term compares integer columns of that table with integer columns
  // of the enclosing query or integer literals (qvsqlSelectSubquery.cpp):
  // after a build, PrepareHeldRows reads the compared columns of every row
  // once per run; HeldRowsCount then counts the rows that meet the term for
  // the enclosing row from them (up to aLimit, -1 all), without a build.
  // False (nothing done) when the count cannot be had so.
  void PrepareHeldRows(TqvSqlContext& aContext, bool aExists);
  bool HeldRowsCount(TqvSqlContext& aContext, int64_t aLimit, int64_t& aCount);
  // What both need: the select list is COUNT(*) alone; the one stored
  // table the query reads in place (nullptr when it reads anything else).
  bool SelectsCountStarAlone();
  TqvSqlTableProxy* SingleTableReadInPlace();
  // A sub-query's one-row aggregate table outlives the run that made it
  // (qvsqlSelectExec.cpp): KeepSpareResult takes it out of the SELECT
  // when a run ends with it as the result (anything else is freed), and
  // the next run's first build takes it back as the table to use again
  // (TakeSpareResult: nullptr when none is kept or a result is current).
  // The column questions of that run (locale, code page) are answered from
  // it without a build. Unbind frees it.
  void KeepSpareResult();
  std::unique_ptr<IqvSqlTableProxy> TakeSpareResult();
  // Whether the current result holds a NULL in its first visible column
  // (scanned once per result).
  bool ResultHoldsNull(TqvSqlTableProxy& aResult, IqvSqlFieldProxy& aField);
  // Frees the results of the sub-queries of expressions below this SELECT;
  // with aMarkStale also does MarkDerivedTablesStale, in the same walk.
  void ReleaseSubqueryResults(bool aMarkStale);
  bool SimplifyOuterJoin();
  bool SimplifyInToJoin();
  bool SimplifyExistsToIn();
  bool SimplifyCorrelatedTable();
  // Before the FROM items are registered: the correlated-table rewrite's
  // copy is read in place where that reads the same rows (ReadsInPlace).
  void ChooseCorrelatedTableReading(TqvSqlContext& aContext);
  void OpenTables(TqvSqlContext& aContext);
  // The cursor event of a FROM table: unbinds when no statement of the
  // tree runs.
  void TableChanging();
  void CheckDistinctTypes(TqvSqlContext& aContext);
  IqvSqlFieldProxy* ResolveQualified(TqvSqlContext* aContext, std::u16string_view aTable,
                                     std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                     TqvSqlNode* aRequester, uint8_t aMode, bool* aOuterReference, bool aRaise,
                                     bool aInAggregate = false);
  IqvSqlFieldProxy* ResolveUnqualified(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aColumn,
                                       const TqvSqlPosition& aPosition, TqvSqlNode* aRequester, bool* aOuterReference,
                                       bool aRaise);
  // The columns ResolveUnqualified found in exactly one of this query's
  // own tables (all plain tables), while the tables are the ones they were
  // found over; nullptr when the name is not known.
  IqvSqlFieldProxy* FindOwnColumn(std::u16string_view aColumn);
  void RememberOwnColumn(std::u16string_view aColumn, IqvSqlFieldProxy* aField);
  bool OwnColumnsCurrent() const;
  void ForgetOwnColumns();
  IqvSqlFieldProxy* ForwardToParent(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                    std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                    TqvSqlNode* aRequester, bool* aOuterReference, bool aRaise);
  // The slot of the table kept from the last run when this build makes
  // the statement's own result (Execute set fKeepResult), for
  // TqvSqlDatabaseProxy::CreateTempTable; nullptr otherwise. Only the first
  // result table of a build takes it.
  TqvSqlKeptTempTable* TakeKeptResultSlot();
  IqvSqlTableProxy* BuildRowResult(TqvSqlContext& aContext, bool aFill, bool aFewRows,
                                   std::unique_ptr<IqvSqlTableProxy> aReusable, int64_t& aRowsRead);
  bool TryLiveResult(TqvSqlContext& aContext);
  void AddHiddenOrderColumns(TqvSqlContext& aContext);
  // The result field an ORDER BY column text names; -1 when none (with
  // aFallback also a field of the result table named like the column).
  int32_t ResolveOrderColumn(std::u16string_view aTable, std::u16string_view aColumn, bool aFallback);
  void ApplyOrdering(TqvSqlContext& aContext, TqvSqlTableProxy& aResult);
  // "OrderByIndex" over aResult's fields: the items are resolved here (a
  // refusal raises before anything changes), the descriptor is made by the
  // function returned.
  std::function<std::unique_ptr<TqvIndexDescriptor>(TqvSqlContext*, TqvFieldsDescriptor*, bool, bool)>
  OrderByIndexBuilder(TqvSqlTableProxy& aResult);
  // The key fields of that index over a result of aFieldCount fields
  // (perhaps yet to be made), resolved as OrderByIndexBuilder does. With
  // aSignature: everything the key fields are made from beside the
  // result's field definitions, as a text.
  std::function<void(TqvCompKeyDescriptor*, TqvFieldsDescriptor*)> OrderByKeyFiller(
      int32_t aFieldCount, std::u16string* aSignature = nullptr);
  // Whether the new result of a row build is sure to get the sort index
  // before its fill: its rows are sorted in memory (ORDER BY without TOP
  // or DISTINCT, in a query whose order matters), read from stored tables
  // of at most a few hundred thousand rows between them, and no index of
  // the one table leads with the ORDER BY columns (the rows could come in
  // its order then).
  bool SortsNewResultInMemory(TqvSqlContext& aContext, bool aFill);
  // Gives the empty result of a fill whose rows are all kept in memory
  // "OrderByIndex" before the kept rows are written (see the definition).
  void GiveEmptyResultSortIndex(TqvSqlContext& aContext, TqvSqlTableProxy& aResult);
  // The same key for the row builder's order checks, each key field of a
  // plain column of the one table carrying that column's name.
  std::unique_ptr<TqvIndexDescriptor, platform::TFreeObject> CreateBuilderOrderKey(TqvSqlContext& aContext,
                                                                                  TqvSqlTableProxy& aResult);
  void ApplyTop(TqvSqlContext& aContext);
  void NumberRows(TqvSqlContext& aContext);
  // Grouping and aggregates (qvsqlSelectGroup.cpp). The grouped and the
  // aggregate result consume aReusable only when they build a result; nil
  // means a row result serves (the key iteration, or a query whose
  // aggregates all belong to an outer query).
  IqvSqlTableProxy* BuildGroupedResult(TqvSqlContext& aContext, bool aFill, int64_t& aRowsRead,
                                       std::unique_ptr<IqvSqlTableProxy>& aReusable);
  IqvSqlTableProxy* BuildAggregateResult(TqvSqlContext& aContext, bool aFill,
                                         std::unique_ptr<IqvSqlTableProxy>& aReusable, int64_t& aRowsRead,
                                         platform::Variant* aFolded = nullptr);
  void BuildGroupFieldDefs(TqvSqlContext& aContext, TqvSqlFieldDefList& aDefs, std::vector<int32_t>& aColumnFields);
  // aFolded (nullptr: none): the grouping table holds one row per group,
  // whose aggregates were folded while the rows were read.
  void BuildGroups(std::unique_ptr<TqvSqlTableProxy> aGrouping, TqvSqlContext& aContext,
                   TqvSqlAggregateList& aAggregates, const std::vector<IqvSqlFieldProxy*>& aSources,
                   TqvSqlFoldedGroups* aFolded = nullptr);
  int64_t WriteGroupedRows(TqvSqlContext& aContext, TqvSqlTableProxy& aGrouping, TqvSqlTableProxy& aResult,
                           TqvSqlAggregateList& aAggregates, const std::vector<IqvSqlFieldProxy*>& aSources,
                           const std::vector<int32_t>& aColumnFields, TqvSqlFoldedGroups* aFolded = nullptr);
  bool TryMinMaxShortcut(TqvSqlContext& aContext, TqvSqlAggregateList& aAggregates, int64_t& aRowsRead);
  // The DISTINCT key iteration: fills the result from the keys of the
  // grouping index; false (nothing done) when there is none.
  bool IterateGroupingKeys(TqvSqlContext& aContext, bool aFewRows, int64_t& aRowsRead);
  // Flattens one CROSS join or INNER join on one conjunction of the FROM
  // list into FROM items; true when it did.
  bool FlattenFromList();

  bool fDistinct = false;
  bool fDistinctByRewrite = false;
  bool fSingleWildcard = false;
  int32_t fTopCount = -1;
  int32_t fTopStart = -1;
  bool fTopPercent = false;
  TqvSqlOwned<TqvSqlSelectionList> fSelection;
  TqvSqlOwned<TqvSqlTableRefList> fFrom;
  TqvSqlOwned<TqvSqlGroupColumnList> fGroupBy;
  TqvSqlOwned<TqvSqlCondExp> fWhere;
  // A WHERE clause the rewrite's copies of one query share (distribution
  // repeats the IN sub-queries of a factor; most copies are never bound, as
  // an equal copy answers for them): the copy's own clause is made from it
  // when something other than its text or an equality test asks for it
  // (Where). Never changed while shared; it has no parent.
  struct TSharedWhere {
    TqvSqlOwned<TqvSqlCondExp> Where;
    // Whether the clause is equal to itself (-1: not asked yet).
    mutable std::atomic<int8_t> SelfEqual{-1};
  };
  std::shared_ptr<const TSharedWhere> fWhereShared;
  // The shared clause the own one was made from, while nothing has changed
  // in the own one's shape since (equality needs no walk then).
  std::shared_ptr<const TSharedWhere> fWhereOrigin;
  // The shared clause made for the copies of this query in the rewrite
  // pass fCopyPatternIn (it holds while this query stays settled in it).
  mutable std::shared_ptr<const TSharedWhere> fCopyPattern;
  mutable uint64_t fCopyPatternIn = 0;
  TqvSqlOwned<TqvSqlCondExp> fHaving;
  TqvSqlOwned<TqvSqlOrderList> fOrderBy;
  TqvSqlName fIntoTable;
  TqvSqlName fIntoDatabase;

  std::unique_ptr<TqvInternalTableRefList> fInternalTables;
  std::vector<std::pair<std::u16string, int32_t>> fAliases;
  // An unqualified column name found in the own tables, and the tables
  // (one per entry of fInternalTables) the names were found over.
  struct TOwnColumn {
    std::u16string Name;
    IqvSqlFieldProxy* Field;
  };
  std::vector<TOwnColumn> fOwnColumns;
  std::vector<IqvSqlTableProxy*> fOwnColumnTables;
  std::unique_ptr<TqvSqlOrderByScope> fOrderByScope;
  std::vector<std::u16string> fPlainFromTables;
  bool fHasAggregates = false;
  bool fCorrelated = false;
  bool fBound = false;
  bool fLiveRequested = false;
  // The tables were opened for a live result (writable).
  bool fBoundLive = false;
  bool fResolving = false;
  bool fNeedsSimplify = true;
  // The rewrite pass in which Simplify last found nothing to change (0:
  // none since it last changed something).
  uint64_t fSimplifiedIn = 0;
  // The last bind found no query in the WHERE clause, and the clause has
  // not changed since.
  bool fWhereWithoutQueries = false;
  // TqvSqlFieldRef::ResolutionCount when every column reference of WHERE
  // and HAVING was last known unresolved: when the query was made (its
  // clauses are built, copied or read afterwards, all unresolved), or after
  // a bind's walk unresolved them.
  uint64_t fColumnsUnresolvedAt = 0;
  // LiveCount.
  static inline std::atomic<int64_t> sLive{0};
  // The query or a query nested in it may have been bound since its last
  // whole release: a bind sets it here and in every enclosing query, a
  // release that reached every clause clears it. Without it a release has
  // nothing in the tables and clauses to undo and leaves them unwalked
  // (a rewrite unbinds a nested query that was never bound).
  bool fMayHoldBinding = true;
  // The queries of the WHERE clause the last bind listed, outermost ones in
  // walk order, when it listed every one and the clause has not changed
  // since (ReleaseSubqueryResults walks them instead of the clause).
  std::vector<TqvSqlSELECT*> fWhereQueries;
  bool fWhereQueriesKnown = false;
  // gSqlResultWork when the sub-queries' results were last released (or
  // when the query was made).
  uint64_t fResultWorkSeen = gSqlResultWork.load(std::memory_order_relaxed);
  // A table signalled a change and unbinding failed: the next bind unbinds
  // first.
  bool fTablesChanged = false;
  // Execution state.
  std::unique_ptr<IqvSqlRowBuilder> fRowBuilder;
  // The result table of the statement's last run, kept for the next one
  // (TqvSqlDatabaseProxy::KeepTempTable); fKeepResult is set by Execute for
  // the result table its build makes.
  std::unique_ptr<TqvSqlKeptTempTable> fKeptResult;
  // The table of this build's result when it was made with the build's
  // "OrderByIndex" (CreateTempTable with the key, or taken over for it):
  // ApplyOrdering only makes that index active. Set per build.
  TqvServerRootTable* fSortIndexTable = nullptr;
  // The column definitions and names of the last row result made anew: a
  // run that finds every column as it was makes its result of these again,
  // without listing them anew.
  std::unique_ptr<TqvSqlFieldDefList> fResultDefs;
  std::vector<std::u16string> fResultNames;
  bool fKeepResult = false;
  // Execute ran before: from the second run on the result is kept.
  bool fRunBefore = false;
  bool fResultLive = false;
  bool fResultHasRows = false;
  // The FROM items were refreshed for the build under way (BuildResult
  // clears it): the grouping's strategy check and the row build that
  // follows read the same rows without a second refill.
  bool fTablesPrepared = false;
  // Rows the row builder's early stop left out (TOP with a start).
  int64_t fRowsSkipped = 0;
  // The row builder's output is already in ORDER BY order.
  bool fOutputOrdered = false;
  bool fInIndexed = false;
  // The one-row result table of an aggregate query and the columns it was
  // made with: a build with the same columns empties and refills it.
  const IqvSqlTableProxy* fAggregateTable = nullptr;
  std::vector<std::tuple<std::u16string, TqvFieldType, int32_t, int32_t, bool>> fAggregateColumns;
  // A correlated query's result stays while the outer values it reads are
  // unchanged (CorrelationUnchanged): the column references of the query
  // and its nested queries, the outer values of the last build, whether
  // they hold, and whether that build read only a few rows.
  std::vector<TqvSqlFieldRef*> fCorrelationRefs;
  // Per reference: it lies inside an aggregate of its own query.
  std::vector<bool> fCorrelationRefInAggregate;
  // The query stands where a kept result may serve (not in a routine, a
  // loop, SET or a data change).
  bool fCorrelationByPlace = false;
  bool fCorrelationRefsKnown = false;
  std::vector<platform::Variant> fCorrelationValues;
  bool fCorrelationValid = false;
  bool fCorrelationFewRows = false;
  // The outer values are those of the last EXISTS answered without the
  // result table (ExistsWithoutResult), and its answer: the table holds
  // the rows of an earlier build.
  bool fCorrelationExistsOnly = false;
  bool fCorrelationExists = false;
  // The outer fields a build reads, each handed to aVisit: false when a
  // kept result cannot serve (the query is not correlated, or reads what
  // its outer fields do not tell) or aVisit refuses a field.
  // aVisit gets the field's position among the outer fields.
  bool ForEachCorrelationField(TqvSqlContext& aContext, bool (*aVisit)(void*, size_t, IqvSqlFieldProxy&),
                               void* aData);
  // The references among fCorrelationRefs that read outer fields, once a
  // walk found every reference fit (fCorrelationOuterKnown).
  std::vector<TqvSqlFieldRef*> fCorrelationOuterRefs;
  bool fCorrelationOuterKnown = false;
  // Per outer field: the last proxy read and its class (nullptr: another
  // kind of field).
  std::vector<std::pair<const IqvSqlFieldProxy*, TqvSqlFieldProxy*>> fCorrelationKeyFields;
  // Their values; false as above.
  bool ReadCorrelationValues(TqvSqlContext& aContext, std::vector<platform::Variant>& aValues);
  // Each outer field, its type, its NULL mark and its bytes in the outer
  // record: equal keys read equal values. False as above, and for a BLOB field.
  bool ReadCorrelationKey(TqvSqlContext& aContext, std::string& aKey);
  // The key read for the current use (kept to spare allocations).
  std::string fCorrelationKeyRead;
  // FoldedAggregateValue: whether the query folds (-1: not asked since it
  // was bound), the last folded value, the key of the outer values it was
  // folded for and whether it holds; the result table the last fold left
  // empty; and whether the last aggregate build folded.
  int8_t fFoldable = -1;
  platform::Variant fFoldedValue;
  std::string fFoldedKey;
  bool fFoldedValid = false;
  const IqvSqlTableProxy* fFoldedTable = nullptr;
  bool fLastBuildFolded = false;
  // What the last fold found, used again by the next fold into its table:
  // the aggregates, the column's expression (nullptr: none) and field.
  std::vector<TqvSqlAggregate*> fFoldedAggregates;
  TqvSqlSimpleExpression* fFoldedExpression = nullptr;
  int32_t fFoldedField = -1;
  // PrepareKeyCount's findings: -1 not checked since the query was bound
  // or its result released, 0 no, 1 yes; the result table of the build it
  // checked, the counted table and its index, the outer field and the key
  // field it gives its value to.
  int8_t fKeyCountState = -1;
  const IqvSqlTableProxy* fKeyCountResult = nullptr;
  TqvSqlTableProxy* fKeyCountTable = nullptr;
  std::u16string fKeyCountIndex;
  std::vector<TqvSqlFieldProxy*> fKeyCountSources;
  std::vector<TqvSqlFieldProxy*> fKeyCountTargets;
  // OuterNullFailsWhere's findings: -1 not checked since the query was
  // bound or its result released, 0 no, 1 yes; the term it checked and
  // its factors in order, each with its outer column (nullptr: none).
  int8_t fOuterNullState = -1;
  TqvSqlCondTerm* fOuterNullTerm = nullptr;
  std::vector<std::pair<TqvSqlCondFactor*, TqvSqlSimpleExpression*>> fOuterNullFactors;
  // PrepareHeldRows' findings: -1 not checked since the query was bound or
  // its result released, 0 no, 1 yes; the term, its comparisons in factor
  // order, and per row of the table each compared column's value and
  // whether it is NULL.
  struct THeldComparison {
    TqvSqlCondFactor* Factor = nullptr;
    uint8_t Operator = 0;
    bool Not = false;
    // The enclosing query's column, or nullptr for the literal Right.
    TqvSqlSimpleExpression* Outer = nullptr;
    int64_t Right = 0;
  };
  int8_t fHeldState = -1;
  TqvSqlCondTerm* fHeldTerm = nullptr;
  std::vector<THeldComparison> fHeldComparisons;
  std::vector<int64_t> fHeldValues;
  std::vector<uint8_t> fHeldNulls;
  int64_t fResultBuilds = 0;
  // KeepSpareResult's table.
  std::unique_ptr<IqvSqlTableProxy> fSpareResult;
  // The NULL scan of the current result: -1 not done, else 0 or 1.
  int8_t fResultNulls = -1;
  // UsesVariables' answer: -1 not computed yet.
  int8_t fUsesVariables = -1;
  // MustReevaluate's lookup of a WHILE, REPEAT or SET around the query: -1
  // not looked up since the query was bound, 0 none, 1 one.
  int8_t fInLoopOrSet = -1;
  // SharedRun: as the enclosing query, the mark of the sub-queries known
  // to answer for equal ones (0: none yet) and those sub-queries with their
  // texts; as a sub-query, the enclosing query's mark when it last looked
  // and the sub-query found then (nullptr: itself).
  uint64_t fShareMark = 0;
  std::vector<std::pair<TqvSqlSELECT*, std::u16string>> fSharedRuns;
  uint64_t fSharedRunMark = 0;
  TqvSqlSELECT* fSharedRun = nullptr;
  // Copies of one query (distribution repeats the IN sub-queries of a
  // factor) share a stamp with it, taken when the first copy is made; 0:
  // neither copied nor a copy. A stamp says only that two queries were
  // equal once: the bind compares them before one stands for another.
  mutable uint64_t fCopyStamp = 0;
  // The first result column's type, size and decimals once computed.
  bool fTypeCached = false;
  TqvFieldType fCachedType = qvtBoolean;
  int32_t fCachedSize = 0;
  int32_t fCachedDecimals = 0;
};

// The name of the index that orders a SELECT's result as its ORDER BY asks.
inline constexpr char16_t kSqlOrderByIndex[] = u"OrderByIndex";

// The bytes an ORDER BY over integer columns keeps in memory to write its
// rows in order (records and sort entries); past it the rows are written as
// they come and the sort index orders them. Tests lower it.
size_t& SqlOrderedRowsBudget() noexcept;

// Registers the query engine's node classes, in the order of their names,
// once (a second call does nothing): group columns, joined tables, non-join
// expressions, order items, SELECT, selections, table expressions, FROM
// items, USING items and VALUES rows.
void qvsqlQueryEngineInitialize();
// Counts the start-ups down (the registry itself is freed by the statement
// base's finalization).
void qvsqlQueryEngineFinalize();

}  // namespace quill
