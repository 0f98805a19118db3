// The row builder: produces the rows of a FROM clause. It takes one row
// range per table (in FROM order), a search condition and a consumer, and
// calls the consumer for each combination of current rows that satisfies
// the condition. SELECT writes into its result table through the default
// consumer WriteRow (selected expressions and copied fields); a joined table
// expression does the same with a join kind; UPDATE and DELETE pass a row
// callback of their own (the IqvSqlRowBuilder contract).
//
// A build (BuildRows):
//   1-2   the consumer is chosen; the plan log gets the statement and the
//         participating tables;
//   3     with a condition over two tables the hash join
//         (qvsqlHashJoin.cpp), then, for a join expression, the merge join
//         (qvsqlMergeJoin.cpp) may produce the rows and end the build; their
//         rows are counted against TOP like the nested loops' (EmitJoinRow);
//   4-6   counters reset, outer-join sides marked, the planner runs once per
//         builder (each OR term's ordered list: its tables with the first
//         FROM table outermost);
//   9     optimized path, when some term got a key relation: each OR term
//         runs its ordered list; with several terms a term hash keeps a
//         combination produced by an earlier term from coming twice;
//   10-11 standard path: one nested loop over the builder's own table list
//         (level count-1 outermost, level 0 innermost; a level is stepped
//         into when the factors checkable there hold, or always for an
//         outer join) and, for LEFT/RIGHT/FULL, the rows of the preserved
//         table that found no partner, written with the partner cleared
//         (table 0's first);
//   12-14 rows read handed back (saturating at 2147483647), timings logged.
// TOP: a limit of -1 is none; skip is TOP's start value - 1. Rows passed
// over by the skip count as emitted; the build stops once limit + skip rows
// were emitted. The time-out check runs every 1024 visited rows.
//
// CONTAINS on a full-text index is not evaluated per row: the reference
// numbers of each word are collected from the index into TqvSqlRefNrSet and
// combined (AND as intersection, AND NOT as difference, a negated first word
// as the table minus the word, OR as union); each resulting record is then
// read and passed on like a scanned row. A word longer than the index's
// token size is cut to it (as the index cuts the words it stores).
//
// The builder takes no locks; hashes and sets of a build are freed on every
// exit. It owns its table list, copier and order key; proxies, condition,
// SELECT and join expression belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/qvllMemMan.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/expressions/qvsqlIntegerConjunction.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Objects.h"

namespace quill {

class TqvIndexDescriptor;
class TqvNRecordHash;
class TqvSqlBlock;
class TqvSqlCPContains;
class TqvSqlCondExp;
class TqvSqlCondFactor;
class TqvSqlCondTerm;
struct TqvSqlJoinTermSplit;
class TqvSqlKeyRelation;
class TqvSqlContext;
class TqvSqlFieldProxy;
class TqvSqlJoinTableExp;
class TqvSqlOrderByScope;
class TqvSqlRecordCopier;
class TqvSqlRowRange;
class TqvSqlRowRangeList;
class TqvSqlSELECT;
class TqvSqlSimpleExpression;

// Join kinds of the row builder (one byte, shared with the joined table
// expression's execution).
inline constexpr uint8_t qvSqlRowJoinInner = 0;
inline constexpr uint8_t qvSqlRowJoinLeft = 1;
inline constexpr uint8_t qvSqlRowJoinRight = 2;
inline constexpr uint8_t qvSqlRowJoinFull = 3;

// Output order after a build: 2 the rows came in ORDER BY order, 0 not.
inline constexpr uint8_t qvSqlOutputUnordered = 0;
inline constexpr uint8_t qvSqlOutputOrdered = 2;

// The consumer of a row combination: (callback data, row data) -> go on.
using TqvSqlRowCallback = std::function<bool(void* aCallbackData, void* aRowData)>;

// The arguments of one build.
struct TqvSqlBuildRowsArgs {
  TqvSqlContext* Context = nullptr;
  // The statement's join-optimisation switch: off, no hash or merge join,
  // key relation or automatic index is tried.
  bool Optimize = true;
  void* CallbackData = nullptr;
  // Empty: the default writer (WriteRow) with the builder as data.
  TqvSqlRowCallback RowCallback;
  uint8_t JoinKind = qvSqlRowJoinInner;
  // Handed to every callback (the nested loop hands the builder itself
  // where this is nullptr).
  void* RowData = nullptr;
  // In/out: grows by the rows visited, saturating at 2147483647.
  int32_t RowsRead = 0;
};

class TqvSqlRowBuilder : public TqvObject, public IqvSqlRowBuilder {
  QV_CLASS(TqvSqlRowBuilder)

 public:
  using TOrderKey = std::unique_ptr<TqvIndexDescriptor, platform::TFreeObject>;

  // aContext must be a TqvSqlContext (the assertion failure otherwise).
  // aCondition may be nullptr (every combination).
  TqvSqlRowBuilder(TqvSqlContext* aContext, bool aColumnSubQuery, bool aCopyBlobs, TqvSqlCondExp* aCondition,
                   TqvSqlBlock* aBlock, IqvSqlDatabaseProxy* aDatabase, TqvSqlJoinTableExp* aJoin,
                   TqvSqlSELECT* aSelect);
  ~TqvSqlRowBuilder() override;
  TqvSqlRowBuilder(const TqvSqlRowBuilder&) = delete;
  TqvSqlRowBuilder& operator=(const TqvSqlRowBuilder&) = delete;

  // ---- Tables (one range per FROM table, in FROM order; 0 and 1 are the
  // left and right table of a two-table join).
  void AddTable(IqvSqlTableProxy* aTable) override;
  TqvSqlRowRangeList& GetTables() const noexcept { return *fTables; }
  int32_t GetTableCount() const noexcept;
  IqvSqlTableProxy* GetTable(int32_t aIndex) const;
  // The table WriteRow inserts into.
  void SetTargetTable(IqvSqlTableProxy* aTable) noexcept { fTargetTable = aTable; }
  IqvSqlTableProxy* GetTargetTable() const noexcept { return fTargetTable; }

  // ---- What WriteRow writes. Callers reset before adding the pairs of
  // every build.
  void ResetCopier() override;
  // aExpression nullptr: the integer 1 is stored.
  void AddSelectedExpression(TqvSqlSimpleExpression* aExpression, IqvSqlFieldProxy* aTarget);
  // aSource is required (the assertion failure otherwise).
  void AddTargetField(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget);
  int32_t GetSelectedCount() const noexcept { return static_cast<int32_t>(fSelected.size()); }
  TqvSqlRecordCopier& GetCopier() const noexcept { return *fCopier; }

  // ---- Settings of the SELECT before a build.
  // The requested output order as an index key (nullptr: none); the
  // previous one is freed.
  void SetOrderKey(TOrderKey aKey);
  TqvIndexDescriptor* GetOrderKey() const noexcept { return fOrderKey.get(); }
  void SetOrderByScope(TqvSqlOrderByScope* aScope) noexcept { fOrderByScope = aScope; }
  TqvSqlOrderByScope* GetOrderByScope() const noexcept { return fOrderByScope; }
  // -1: no limit.
  void SetTopLimit(int64_t aValue) noexcept { fTopLimit = aValue; }
  int64_t GetTopLimit() const noexcept { return fTopLimit; }
  // TOP's start value - 1.
  void SetTopSkip(int64_t aValue) noexcept { fTopSkip = aValue; }
  int64_t GetTopSkip() const noexcept { return fTopSkip; }
  void SetHasOrderBy(bool aValue) noexcept { fHasOrderBy = aValue; }
  // The consumer keeps up to aRows rows and sorts them itself when they
  // come out of the requested order (0: it does not): a walk along the
  // order's index over a table of no more rows, too big for the block
  // cache, then reads in storage order instead.
  void SetSortsUnorderedRows(size_t aRows) noexcept { fSortsUnorderedRows = aRows; }
  bool GetHasOrderBy() const noexcept { return fHasOrderBy; }
  void SetContainsPredicate(TqvSqlCPContains* aPredicate) noexcept { fContains = aPredicate; }
  TqvSqlCPContains* GetContainsPredicate() const noexcept { return fContains; }
  TqvSqlCondExp* GetCondition() const noexcept { return fCondition; }
  TqvSqlSELECT* GetSelect() const noexcept { return fSelect; }
  TqvSqlJoinTableExp* GetJoinExpression() const noexcept { return fJoin; }
  IqvSqlDatabaseProxy* GetDatabaseProxy() const noexcept { return fDatabase; }
  bool IsColumnSubQuery() const noexcept { return fColumnSubQuery; }
  // A builder made through the query engine's factory serves a sub-query
  // from then on.
  void SetColumnSubQuery(bool aValue) noexcept { fColumnSubQuery = aValue; }

  // ---- Building.
  void BuildRows(TqvSqlBuildRowsArgs& aArgs);
  // The contract's form: aRow for each combination, the rows read added.
  void BuildRows(TqvSqlContext& aContext, bool aOptimize, int64_t& aRowsRead,
                 const std::function<bool()>& aRow) override;
  void SetRowsUnread(bool aValue) override { fRowsUnread = aValue; }
  void SetCountedRows(std::function<bool(int64_t aCount)> aRows) override { fCountedRows = std::move(aRows); }

  // ---- Results of the last build.
  uint8_t GetOutputOrder() const noexcept { return fOutputOrder; }
  int64_t GetRowsEmitted() const noexcept { return fRowsEmitted; }
  int64_t GetRowsRead() const noexcept { return fRowsRead; }
  bool IsOptimized() const noexcept { return fOptimized; }
  bool IsReverse() const noexcept { return fReverse; }
  // The order's index was found, but the rows came in storage order
  // (SetSortsUnorderedRows): the consumer sorts them.
  bool ReadInStorageOrder() const noexcept { return fReadInStorageOrder; }
  int32_t GetActiveIndexNumber() const noexcept { return fActiveIndexNumber; }
  bool IsLoggedOnce() const noexcept { return fLoggedOnce; }

  // ---- The steps of the nested loops (called by the loops themselves).
  // The level callback: suppresses repeats across OR terms, calls the
  // consumer, counts and stops at the TOP limit, fills the match hashes.
  bool EmitRow(void* aRowData);
  // The default consumer: inserts one row into the target table.
  bool WriteRow(void* aRowData);
  // Runs the range at the current level (full-text search or scan).
  void RunLevel(void* aRowData);
  // One visited row of the current level.
  bool NestedLoopRow(void* aRowData);
  // CONTAINS on aRange's table: the matching records, each as a visited row.
  void RunFullTextSearch(TqvSqlRowRange& aRange, void* aRowData);

  // ---- Planner (qvsqlRowBuilderPlan.cpp). For each OR term an ordered
  // list of the term's tables, innermost first: a table reached through an
  // index carries a key relation (index, per segment operator and value).
  // The plan of the first build is kept; SuggestJoinIndices may add
  // automatic join indices, after which the build plans again.
  void AnalyzeRelations(bool aOptimize, TqvSqlContext& aContext);
  // Marks the builder's tables that some term reaches through a key as an
  // inner table.
  void MarkInnerKeyRelations();
  // False (verbose "Not fully optimized") when a table of some term's
  // ordered list has no key relation.
  bool IsFullyOptimized();
  // Automatic join indices ("$AUTO_JOIN_INDEX#" + the first free n) on the
  // tables no term reaches through a key; true when some table had
  // candidate columns.
  bool SuggestJoinIndices();
  // The single table of a sub-query's build, when it is a temporary table
  // of its own (a derived copy) that some term reads without a key: an
  // index ("$AUTO_JOIN_INDEX#" + the first free n) on the column of an
  // equality whose value does not read the table (an outer column, a
  // parameter, a constant), where no index serves that column yet. True
  // when one was added.
  bool SuggestKeyIndex();
  // A refill may give such a table a new cursor without the index: each
  // index SuggestKeyIndex made is added again before a build, and the plan
  // is made again without it when that fails.
  void RestoreKeyIndices();
  // Key comparison: true when aNew is the better key relation (rule order:
  // closed, depth, equality, fed by another table, unique).
  bool CompareKeyDepth(const TqvSqlKeyRelation& aNew, const TqvSqlKeyRelation& aBest);
  // True when aCandidate beats aPrevious (nullptr: no previous, true).
  bool CompareWithPrevious(TqvSqlRowRange& aCandidate, TqvSqlRowRange* aPrevious);
  // True when aCandidate should be the inner, key-read table rather than
  // aPrevious: the larger estimate wins, and within a factor of 10 a unique
  // key relation decides. The filter lists (nullptr: collected here) set
  // index ranges before the estimates. Sets both ranges' estimates.
  bool ChooseBetterTable(TqvSqlRowRange& aCandidate, TqvSqlRowRange& aPrevious, TqvSqlNodeList* aCandidateFilters,
                         TqvSqlNodeList* aPreviousFilters);
  // An equality of a first-table column with a second-table column.
  struct TJoinRelation {
    std::u16string FirstColumn;
    std::u16string SecondColumn;
  };
  // The factors of the SELECT's WHERE (only with exactly one OR term) that
  // restrict one of the two tables alone, copied into that table's list;
  // through aJoinRelations a copy of such a factor also restricts the
  // partner's joined column. A list left nullptr gets none.
  void CollectTableFilters(IqvSqlTableProxy* aFirst, IqvSqlTableProxy* aSecond,
                           TqvSqlOwned<TqvSqlNodeList>& aFirstFilters, TqvSqlOwned<TqvSqlNodeList>& aSecondFilters,
                           const std::vector<TJoinRelation>* aJoinRelations);
  // Sets the range of the unfiltered index whose leading segments aFilters
  // bound deepest; false when none. A filter whose analysis raises is
  // removed from aFilters.
  bool ApplyFilterIndexRange(IqvSqlTableProxy* aTable, TqvSqlNodeList& aFilters);
  // The cursor's estimated record count within its range.
  int32_t EstimateRecords(IqvSqlTableProxy* aTable);
  // Order checks: 0 no match, 1 the index gives the order reversed, 2 it
  // gives it.
  int32_t FindOrderIndex();
  int32_t CheckOutputOrder();
  void CheckActiveIndexOrder();
  // False when a segment of aRelation reads an IN list or sub-query: its
  // values come in list order, not in index order.
  static bool KeyRelationKeepsOrder(TqvSqlKeyRelation& aRelation);
  // The ordered list of OR term aTerm after planning (innermost first; the
  // term owns it).
  TqvSqlRowRangeList* GetTermList(int32_t aTerm) const;
  // Forgets the plan: the next build plans again.
  void ResetRelationsAnalysed() noexcept { fRelationsAnalysed = false; }

  // ---- Join strategies of two-table builds (the hash join in
  // qvsqlHashJoin.cpp; the merge join shares SplitJoinTerm and
  // FindExistingJoinIndex).
  // Looks for an index of aTable whose leading segments are aColumns in
  // order (unfiltered, NULLs at top, at bottom or as ascending; a Guid
  // column on a text segment; with aOrderCheck also ascending, and a text
  // segment with a locale only on a column of that locale). A unique fit
  // (not "Allow Dups", exactly as many segments as columns) ends the
  // search, else the last fit is kept. aActivate makes each fit active.
  // aIndexName, when given, receives the fit's name.
  bool FindExistingJoinIndex(IqvSqlTableProxy* aTable, const std::vector<IqvSqlFieldProxy*>& aColumns,
                             bool aOrderCheck, bool aActivate, bool& aUnique, std::u16string* aIndexName = nullptr);
  // A hash join of the two tables when the condition allows one and it is
  // not expected to be slower than nested loops; true when it produced the
  // rows (false: nothing was emitted, the next strategy runs).
  bool TryHashJoin(bool aOptimize, void* aRowData);
  // The planning checks and the run over one split term.
  bool RunHashJoin(const TqvSqlJoinTermSplit& aSplit, void* aRowData);
  // An index of aTable whose first segment is one of aColumns (ascending,
  // keeping NULLs, not on a text column); aPosition is that column's place.
  bool FindJoinRangeIndex(IqvSqlTableProxy* aTable, const std::vector<IqvSqlFieldProxy*>& aColumns,
                          std::u16string& aIndexName, int32_t& aPosition);
  // Restricts aTable to aLow..aHigh on the index's first segment when that
  // at least halves its estimated rows; otherwise leaves it unrestricted.
  void ConsiderJoinRange(IqvSqlTableProxy* aTable, const std::u16string& aIndexName, const platform::Variant& aLow,
                         const platform::Variant& aHigh);
  // Hands one row of a hash or merge join to the consumer with the same
  // count, TOP skip and stop as EmitRow; false asks the join to stop.
  bool EmitJoinRow(void* aRowData);
  // ---- Plan log.
  TqvSqlPlanLog& GetPlanLog() noexcept { return fLog; }
  bool IsLogging() const noexcept { return fLog.IsLogging(); }
  bool IsVerboseLogging() const noexcept { return fLog.IsVerboseLogging(); }

 private:
  // Tests drive the optimized path (per OR term, with the term hash)
  // before the planner gives a term a key relation.
  friend class TqvSqlRowBuilderTestAccess;
  struct TMatchHashes;
  void LogBuildStart();
  void RunOptimized(TqvSqlContext& aContext, void* aRowData);
  void RunStandard(TqvSqlContext& aContext, void* aRowData);
  void CompleteOuterJoin(int32_t aPreserved, int32_t aPartner, TqvNRecordHash& aMatches, void* aRowData);
  bool TermListsPresent() const;
  // Planner steps (qvsqlRowBuilderPlan.cpp).
  struct TPlanPass;
  bool OrderingPass(TPlanPass& aPass, bool aMultiple);
  void ConnectedPass(TPlanPass& aPass);
  void FindTableRelations(TPlanPass& aPass, TqvSqlRowRange& aRange);
  void FindTableRelationsOnce(TPlanPass& aPass, TqvSqlRowRange& aRange);
  void BuildKeyRelation(TPlanPass& aPass, TqvSqlRowRange& aRange, int32_t aFactorNo, int32_t aPosition,
                        const std::vector<std::u16string>& aIndices, std::unique_ptr<TqvSqlKeyRelation>& aBest);
  // Keeps the better of aNew and aBest in aBest; answers the other one
  // (nullptr when there was no best yet).
  std::unique_ptr<TqvSqlKeyRelation> CompareKeyRelation(std::unique_ptr<TqvSqlKeyRelation> aNew,
                                                        std::unique_ptr<TqvSqlKeyRelation>& aBest);
  void LogAccessPath(const TqvSqlRowRangeList& aList);
  int32_t CompareOrderSegments(IqvSqlTableProxy* aTable, const std::vector<TqvSqlIndexSegmentInfo>& aSegments,
                               int32_t aCount, bool aLog, int32_t& aFailedAt);

  std::unique_ptr<TqvIndexDescriptor, platform::TFreeObject> fOrderKey;
  std::unique_ptr<TqvSqlRowRangeList> fTables;
  IqvSqlTableProxy* fTargetTable = nullptr;
  int32_t fCurrentLevel = 0;
  TqvSqlPlanLog fLog;
  IqvSqlDatabaseProxy* fDatabase;
  int64_t fRowsRead = 0;
  std::unique_ptr<TqvSqlRecordCopier> fCopier;
  std::vector<IqvSqlFieldProxy*> fTargetFields;
  TqvSqlCondExp* fCondition;
  std::unique_ptr<TqvNRecordHash> fLeftMatches;
  std::unique_ptr<TqvNRecordHash> fRightMatches;
  std::unique_ptr<TqvNRecordHash> fTermHash;
  bool fFirstTerm = false;
  bool fLastTerm = false;
  bool fRelationsAnalysed = false;
  // While the relations are analysed, and while a build hands its ranges
  // their filters: per table, the factors of the WHERE term that restrict
  // it alone (CollectTableFilters without join relations asks the same for
  // every pair of tables it compares), and the one copy of each factor the
  // questions are asked of (see TTableFilterMemo).
  struct TTableFilterMemo {
    std::unordered_map<IqvSqlTableProxy*, std::vector<int32_t>> Factors;
    // By factor number: a copy of the factor whose answers do not depend
    // on the table asked about (its columns bind to the same tables
    // whichever table the question names), so one copy answers for all.
    // Null where the factor reads the context (it restricts no table) or
    // is not asked yet (Asked).
    std::vector<TqvSqlNodePtr> Probes;
    std::vector<uint8_t> Asked;
  };
  std::unique_ptr<TTableFilterMemo> fTableFilterFactors;
  // Whether a TTableFilterScope lives: the memo is made when first asked.
  bool fTableFiltersKept = false;
  // Keeps fTableFilterFactors while it lives (an outer keeper's memo stays).
  struct TTableFilterScope {
    explicit TTableFilterScope(TqvSqlRowBuilder& aBuilder);
    ~TTableFilterScope();
    TqvSqlRowBuilder& Builder;
    bool Own;
  };
  bool fOptimized = false;
  TqvSqlRowCallback fRowCallback;
  void* fCallbackData = nullptr;
  bool fCopyBlobs;
  TqvSqlContext* fContext;
  int64_t fTopLimit = -1;
  int64_t fTopSkip = 0;
  int64_t fRowsEmitted = 0;
  bool fStop = false;
  bool fReverse = false;
  bool fColumnSubQuery;
  bool fLoggedOnce = false;
  TqvSqlSELECT* fSelect;
  TqvSqlJoinTableExp* fJoin;
  uint8_t fJoinKind = qvSqlRowJoinInner;
  // The row callback reads no column (SetRowsUnread).
  bool fRowsUnread = false;
  // Takes the number of rows counted at once (SetCountedRows).
  std::function<bool(int64_t aCount)> fCountedRows;
  int32_t fActiveIndexNumber = -1;
  std::vector<TqvSqlSimpleExpression*> fSelected;
  TqvSqlOrderByScope* fOrderByScope = nullptr;
  uint8_t fOutputOrder = qvSqlOutputUnordered;
  bool fHasOrderBy = false;
  size_t fSortsUnorderedRows = 0;
  bool fReadInStorageOrder = false;
  TqvSqlCPContains* fContains = nullptr;
  // The condition's leading integer comparisons, checked on each row of the
  // innermost loop of the standard path before the condition itself.
  TqvSqlIntegerConjunction fRowFilter;
  // The automatic join indices this builder made, per table: the key's
  // columns joined by ",". A later build of the same binding finds them
  // made and copies nothing again.
  std::vector<std::pair<IqvSqlTableProxy*, std::u16string>> fAutoIndexKeys;
  // The key indices SuggestKeyIndex added, kept so that a refilled table
  // gets them back under the names the plan reads.
  struct TKeyIndex {
    IqvSqlTableProxy* Table;
    std::u16string Name;
    std::u16string Column;
    bool IgnoreCase;
  };
  std::vector<TKeyIndex> fKeyIndices;

  // ---- Merge join (qvsqlMergeJoin.cpp): both tables read in the order of
  // their join columns (an index of their own, or an indirection table of
  // join values and reference numbers sorted by "SortIndex") and merged
  // group by group.
  struct TMergeSide;
  // The preconditions; true when the merge join produced the rows.
  bool TryMergeJoin(TqvSqlBuildRowsArgs& aArgs, bool aForced);
  // Checks, preparation of both sides and the merge; false refuses.
  bool PrepareMergeJoin(const TqvSqlJoinTermSplit& aSplit, bool aForced, int64_t& aRowsRead);
  // Reads aSide through an index on its join columns, or builds its
  // indirection table (always when it has filters).
  void PrepareMergeSide(TMergeSide& aSide, int64_t& aRowsRead);
  // The key engine comparing two records of the side's prepared table over
  // the join columns ("CompareIndex").
  void CreateCompareEngine(TMergeSide& aSide);
  // The run of records from the current one with an equal join key (in
  // bound mode also every record the bound record compares greater than);
  // the table is left on the run's first record.
  void CollectEqualGroup(TMergeSide& aSide, bool aBoundMode, const uint8_t* aBound);
  void RunMerge(TMergeSide& aLeft, TMergeSide& aRight);
};

// Which strategy two-table builds may take. Automatic tries the hash join,
// the merge join and the planned nested loops in turn; a forced strategy
// skips the others and the cost refusals of its own (its structural and
// memory refusals still fall back to the nested loops). Process-wide, for
// tests and benchmarks.
enum class TqvSqlJoinStrategy : uint8_t { Automatic, Hash, Merge, NestedLoop };
void SetSqlJoinStrategy(TqvSqlJoinStrategy aStrategy) noexcept;
TqvSqlJoinStrategy GetSqlJoinStrategy() noexcept;
// Sets a strategy for one scope and puts the previous one back.
class TqvSqlJoinStrategyScope {
 public:
  explicit TqvSqlJoinStrategyScope(TqvSqlJoinStrategy aStrategy) noexcept : fPrevious(GetSqlJoinStrategy())
  {
    SetSqlJoinStrategy(aStrategy);
  }
  ~TqvSqlJoinStrategyScope() { SetSqlJoinStrategy(fPrevious); }
  TqvSqlJoinStrategyScope(const TqvSqlJoinStrategyScope&) = delete;
  TqvSqlJoinStrategyScope& operator=(const TqvSqlJoinStrategyScope&) = delete;

 private:
  TqvSqlJoinStrategy fPrevious;
};

// Test hooks of the hash join (-1: off): the available memory it is told,
// and how many pool items one build may take before its pools count as
// exhausted; and the count of hash joins that produced their rows.
struct TqvSqlHashJoinTestHooks {
  int64_t AvailableMemory = -1;
  int64_t PoolItemLimit = -1;
  int64_t CompletedRuns = 0;
};
TqvSqlHashJoinTestHooks& SqlHashJoinTestHooks() noexcept;

// True for join column types whose SQL equality allows a tolerance
// (floating-point values and date-times): the hash and merge joins, which
// match exact bits or keys, refuse them and the nested loops join them.
bool SqlJoinTypeNeedsTolerance(TqvFieldType aType) noexcept;

// The hash join's bucket count for a driving table of aRecords rows:
// 65479, 16381, 4093 or 1021 (primes), the largest not above aRecords (1021
// below 4093).
uint32_t SqlHashJoinBucketCount(uint32_t aRecords) noexcept;
// The hash join's size limits on the estimated rows: the plan-log line of
// the refusal, or empty when the sizes are accepted (a driving table of at
// most 1000001 rows, a secondary one of at most 2000001, the secondary at
// most 1000 times the driving one in whole multiples).
std::u16string_view SqlHashJoinSizeRefusal(int64_t aDrivingEstimate, int64_t aSecondaryEstimate) noexcept;

// The factors of one AND term of a two-table condition, sorted for a hash
// or merge join (not owned: they belong to the condition).
struct TqvSqlJoinTermSplit {
  // Equalities between a column of table 0 and a column of table 1.
  std::vector<TqvSqlCondFactor*> Relations;
  // Comparisons of one table's column with a row-independent value.
  std::vector<TqvSqlCondFactor*> LeftRestrictions;
  std::vector<TqvSqlCondFactor*> RightRestrictions;
  // The position of the factor that fit none of these (-1: none).
  int32_t FailedFactor = -1;
};

// Sorts aTerm's factors in order: a join equality (without NOT) goes to the
// relations; else a restriction of table 0 goes to the left restrictions
// unless table 0 is preserved (LEFT, FULL); else one of table 1 to the
// right restrictions unless table 1 is preserved (RIGHT, FULL). Any other
// factor, or one whose analysis raises, fails the split at its position.
// Success needs at least one relation.
bool SplitJoinTerm(TqvSqlContext& aContext, TqvSqlCondTerm& aTerm, IqvSqlTableProxy* aLeft,
                   IqvSqlTableProxy* aRight, uint8_t aJoinKind, TqvSqlJoinTermSplit& aSplit);

// The query engine's row-builder factory (IqvSqlQueryEngine), installed at
// start-up.
void qvsqlRowBuilderInitialize();
void qvsqlRowBuilderFinalize();

}  // namespace quill
