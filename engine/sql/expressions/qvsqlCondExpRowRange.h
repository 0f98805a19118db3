// Row ranges: the nested iteration over the tables of a statement under one
// AND term of its search condition.
//
// A row-range list holds one TqvSqlRowRange per table, index 0 innermost.
// Execute runs the outermost range; every row it visits goes to NextLevel,
// which applies the level's filter factors, counts the row (a time-out check
// after every 1024 rows), and either descends to the next inner range (when
// the factors that can be checked at this level hold, or when unmatched rows
// are kept) or, at level 0, reports the row combination to the callback when
// the whole term is true.
//
// A range positions its table in one of four ways:
//   - key range: a key relation names an index of the table and the
//     conditions bounding its leading segments; "=" segments give equal low
//     and high values, the last segment's operator (and the second
//     condition on the same field, if any) decide the bounds, mirrored for
//     a descending segment;
//   - IN list: one single-key range per distinct non-NULL value of the list;
//   - IN sub-query: one single-key range per distinct non-NULL value of the
//     sub-query's first column;
//   - scan: all rows, or the best key range the filter factors allow.
// A prefix ("%") segment is a partial-length range only on a key that
// compares character by character; on a collated key the range covers the
// leading "=" segments and the term checks the prefix.
// A NULL key value (unless the segment accepts NULL) or an "=" / IN value
// outside an integer key's type gives no rows. An inequality bound outside
// the type is dropped when it admits every key on its side and gives no
// rows when it admits none.
//
// Key relations and ranges never own the value expressions they read: these
// belong to the statement's condition. A range owns its key relation and its
// filter factors; the list owns its ranges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Variants.h"

namespace quill {

class TqvSqlCondFactor;
class TqvSqlCondTerm;
class TqvSqlContext;
class TqvSqlFieldProxy;

// One leading key field bounded by a condition.
struct TqvSqlKeySegment {
  TqvSqlRelOp Operator = 0;  // 1 "=", 2 "<=", 3 "<", 4 ">", 5 ">=", 7 prefix, 9 IN
  int32_t TextAttribute = 0;
  bool StringField = false;
  bool Ascending = true;
  // A TqvSqlSimpleExpression, a TqvSqlSimpleExpressionList (IN list) or a
  // node supporting IqvSqlSelect (IN sub-query); not owned.
  TqvSqlNode* Value = nullptr;
  IqvSqlFieldProxy* Field = nullptr;
  bool Direct = false;
  bool NullKey = false;  // a NULL value is acceptable (IS NULL)
  // The second condition bounding the field from the other side.
  TqvSqlCondFactor* SecondFactor = nullptr;
  TqvSqlRelOp SecondOperator = 0;
  TqvSqlNode* SecondValue = nullptr;
  bool SecondDirect = false;
};

class TqvSqlKeyRelation {
 public:
  TqvSqlKeyRelation() = default;

  TqvSqlCondFactor* Factor = nullptr;
  std::u16string IndexName;
  int32_t KeyFieldCount = 0;
  bool Unique = false;
  int32_t Position = 0;  // given by the query engine when it builds the relation

  // Appends a zeroed segment, makes it current and returns it.
  TqvSqlKeySegment& AddSegment();
  // Room for aCount segments in all (segments returned before stay valid
  // while the count stays within it).
  void ReserveSegments(size_t aCount) { fSegments.reserve(aCount); }
  // No segments, the room kept (a relation object used again).
  void ClearSegments() noexcept { fSegments.clear(); }
  int32_t GetSegmentCount() const noexcept { return static_cast<int32_t>(fSegments.size()); }
  // "Index out of range" outside 0..count-1.
  TqvSqlKeySegment& GetSegment(int32_t aIndex);
  TqvSqlKeySegment* GetCurrentSegment() noexcept { return fSegments.empty() ? nullptr : &fSegments.back(); }
  // Leading segments whose operator is "=" or IN.
  int32_t GetEqualPrefixCount() const noexcept;
  bool IsLastSegmentEquality() const noexcept;
  // "=" or IN, or bounded from both sides.
  bool IsLastSegmentClosed() const noexcept;
  // The first segment's value is constant or a single parameter (for a list:
  // every item is).
  bool HasConstantValues(TqvSqlContext& aContext) const;

 private:
  std::vector<TqvSqlKeySegment> fSegments;
};

class TqvSqlRowRangeList;

class TqvSqlRowRange {
 public:
  explicit TqvSqlRowRange(IqvSqlTableProxy* aTable);
  ~TqvSqlRowRange();
  TqvSqlRowRange(const TqvSqlRowRange&) = delete;
  TqvSqlRowRange& operator=(const TqvSqlRowRange&) = delete;

  IqvSqlTableProxy* GetTable() const noexcept { return fTable; }
  // The table as a reference (the term's level assignment takes these).
  IqvSqlTableRef* GetTableRef() noexcept { return &fTableRef; }
  TqvSqlKeyRelation* GetKeyRelation() const noexcept { return fRelation.get(); }
  void SetKeyRelation(std::unique_ptr<TqvSqlKeyRelation> aRelation) noexcept
  {
    fRelation = std::move(aRelation);
    fProbe = TProbeSetup();
  }
  // Gives the relation up without freeing it (for a list that only shares it).
  TqvSqlKeyRelation* ReleaseKeyRelation() noexcept
  {
    fProbe = TProbeSetup();
    return fRelation.release();
  }

  // Frees the previous list with its factors and takes the new one (nullptr:
  // none). The factors restrict this table alone.
  void SetFilterFactors(TqvSqlOwned<TqvSqlNodeList> aFactors);
  void SetKeyValueLists(TqvSqlOwned<TqvSqlNodeList> aFactors) { SetFilterFactors(std::move(aFactors)); }
  TqvSqlNodeList* GetFilterFactors() const noexcept { return fFilters.get(); }

  // One level of the nested iteration: positions the table and scans it,
  // each row going to aList's NextLevel.
  void Run(TqvSqlContext& aContext, TqvSqlRowRangeList& aList);
  // What the key-range runs work out once (the relation's index, whether
  // its factor is forced, whether both ends of the range take the same
  // values), refreshed by the list's Execute: what depends on the relation
  // alone is kept while the range keeps its relation (a correlated
  // sub-query runs once per outer row); whether the table has the
  // relation's index and which columns give the direct range's values are
  // asked again.
  void RefreshProbeSetup(TqvSqlContext& aContext);
  // Whether Run reads the table through the key relation's range: the
  // filter factors are not read then.
  bool RunsKeyRange();
  // Reads the table's current range in index order through the proxy.
  void ScanTable(TqvSqlContext& aContext, bool aBackwards, const std::function<bool()>& aRow);
  // Chooses the index whose leading segments the filter factors bound best
  // and sets its range; false when no index has a bounded first segment.
  bool SetBestIndexRange(TqvSqlContext& aContext);

  // The key values of the last key-range run (low holds the first values,
  // high the second ones).
  const std::vector<platform::Variant>& GetLowValues() const noexcept { return fLow; }
  const std::vector<platform::Variant>& GetHighValues() const noexcept { return fHigh; }
  bool IsUnranged() const noexcept { return fUnranged; }

  // Set by the query engine.
  IqvSqlTableProxy* JoinedTo = nullptr;  // the outer-join partner
  bool OptionalSide = false;
  bool InnerRelation = false;
  int32_t RelationCount = 0;
  bool Preserved = false;
  int32_t EstimatedRecords = 0;
  // The join whose table this is: with USING or NATURAL, the filter factors
  // are not handed to the scan.
  IqvSqlJoinTableExp* OwnerJoin = nullptr;

 private:
  struct TBounds;
  bool EvaluateKeyValues(TqvSqlContext& aContext);
  void RunKeyRange(TqvSqlContext& aContext, TqvSqlRowRangeList& aList);
  void RunInValueList(TqvSqlContext& aContext, TqvSqlRowRangeList& aList);
  void RunInSubQuery(TqvSqlContext& aContext, TqvSqlRowRangeList& aList);
  bool GetRangeBounds(TBounds& aBounds) const;
  bool KeyValuesFitTypes(TBounds& aBounds) const;
  // Whether the key field of the prefix segment keeps texts sharing a
  // leading part together (a partial-length range finds them all). The
  // answer is kept for the index name and segment count it was asked for.
  bool PrefixRangeUsable();
  void ScanLevel(TqvSqlContext& aContext, TqvSqlRowRangeList& aList, TqvSqlNodeList* aFilters);
  void ScanSingleValue(TqvSqlContext& aContext, TqvSqlRowRangeList& aList, const platform::Variant& aValue);

  // What a key-range run needs to know about its relation, worked out by
  // its first run: every outer row of a join, and every run of a
  // correlated sub-query, asks the same.
  struct TProbeSetup {
    bool Ready = false;
    // The relation the setup was worked out for.
    const TqvSqlKeyRelation* Relation = nullptr;
    bool HasIndex = false;
    // The factor of an all-"=" relation on non-text keys is known true for
    // every row the range gives.
    bool Force = false;
    // No segment has a second bound: the high values are the low ones.
    bool SameBounds = false;
    // Whether the key columns below were looked for (after the relation's
    // index was made active).
    bool DirectChecked = false;
    // An all-"=" relation whose values are bare integer columns of the key
    // fields' types: the range is set from their bytes (DirectSources) into
    // the key fields (DirectTargets), without values in between. Empty: the
    // values are evaluated.
    std::vector<TqvSqlFieldProxy*> DirectSources;
    std::vector<TqvSqlFieldProxy*> DirectTargets;
    // The direct targets are every key field of the index: an index that
    // holds each key once gives its row with one descent, without a range.
    bool DirectWholeKey = false;
    // One segment over an integer column bounded from both sides by two
    // plain comparisons: with integer values for both ends that the
    // column's type holds, every row of the range meets both comparisons
    // and neither is checked again (NULL keys lie outside a closed range).
    bool IntegerRange = false;
  };
  const TProbeSetup& ProbeSetup();
  // Finds the key columns of the direct range (TProbeSetup) while the
  // setup holds none.
  void CheckDirectRange(TqvSqlContext& aContext);

  IqvSqlTableProxy* fTable;
  TqvSqlProxyTableRef fTableRef;
  std::unique_ptr<TqvSqlKeyRelation> fRelation;
  TProbeSetup fProbe;
  TqvSqlOwned<TqvSqlNodeList> fFilters;
  std::vector<platform::Variant> fLow;
  std::vector<platform::Variant> fHigh;
  bool fUnranged = false;
  // PrefixRangeUsable's last answer and the relation's index and segment
  // count it belongs to (a count of -1: none yet).
  std::u16string fPrefixIndexName;
  int32_t fPrefixSegmentCount = -1;
  bool fPrefixUsable = false;
};

// The callback of a row combination: answers whether to go on.
using TqvSqlRowRangeCallback = std::function<bool(void* aRowData, void* aUserData)>;

class TqvSqlRowRangeList {
 public:
  explicit TqvSqlRowRangeList(void* aOwner = nullptr) : fOwner(aOwner) {}
  // Virtual so that the condition term, which owns a list while the
  // ranges evaluate the term, frees it without calling into this unit.
  virtual ~TqvSqlRowRangeList();
  TqvSqlRowRangeList(const TqvSqlRowRangeList&) = delete;
  TqvSqlRowRangeList& operator=(const TqvSqlRowRangeList&) = delete;

  // Appends at the outer end and takes the range over.
  TqvSqlRowRange* Add(std::unique_ptr<TqvSqlRowRange> aRange);
  // Inserts as the innermost range.
  TqvSqlRowRange* InsertFirst(std::unique_ptr<TqvSqlRowRange> aRange);
  // Unlinks the range without freeing it; the caller owns it afterwards.
  TqvSqlRowRange* Delete(int32_t aIndex);
  void Clear();
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fRanges.size()); }
  TqvSqlRowRange* GetRange(int32_t aIndex) const;
  // Clears, then one range per source range on the same table with its
  // partner, optional-side flag and key relation; the relations stay owned
  // by the source (assign only lists whose ranges carry none yet).
  void Assign(const TqvSqlRowRangeList& aSource);
  bool ContainsTable(const IqvSqlTableProxy* aTable) const;
  bool HasRelationFromFactor(const TqvSqlCondFactor* aFactor) const;
  // The first range whose key values read a column of aTable; -1 when none.
  int32_t FindLevelReferencingTable(TqvSqlContext& aContext, IqvSqlTableRef* aTable) const;

  // Runs the nested iteration for aTerm (nullptr: every combination),
  // calling aCallback for each row combination that satisfies it.
  void Execute(TqvSqlContext& aContext, TqvSqlCondTerm* aTerm, bool aBackwards, void* aRowData,
               TqvSqlRowRangeCallback aCallback, void* aUserData);
  // Called by the scan of the current level for each of its rows.
  bool NextLevel(TqvSqlContext& aContext);
  void RunLevel(TqvSqlContext& aContext);

  int64_t GetRowsVisited() const noexcept { return fRowsVisited; }
  int32_t GetLevel() const noexcept { return fLevel; }
  bool GetBackwards() const noexcept { return fBackwards; }
  void* GetOwner() const noexcept { return fOwner; }
  // Whether the term of the current run is aFactor alone.
  bool TermIsOnly(const TqvSqlCondFactor* aFactor) const;
  bool KeepUnmatched = false;  // outer join: report a cleared innermost row when none matched
  bool Stop = false;           // set by the callback's owner: no further row is reported
  // The callback reads no column of the rows: a level whose key range
  // decides the term alone may report its rows from the index entries.
  bool RowsUnread = false;
  // Set with RowsUnread by an owner that takes counted rows as their
  // number (answers whether to go on); empty: one callback per row.
  std::function<bool(int64_t aCount)> CountedRows;
  // aCount rows of the innermost level that its key range alone accepts,
  // reported through CountedRows as NextLevel reports one.
  bool ReportCountedRows(int64_t aCount);

 private:
  // Room for one more range.
  void Reserve();

  struct TEntry {
    std::unique_ptr<TqvSqlRowRange> Range;
    bool Shared = false;  // its key relation belongs to another list
  };
  std::vector<TEntry> fRanges;
  int64_t fRowsVisited = 0;
  int32_t fLevel = 0;
  TqvSqlCondTerm* fTerm = nullptr;
  // The ranges' tables as the term's level assignment takes them: a few
  // in place, more in the vector (kept for the next Execute).
  static constexpr size_t kLevelsInPlace = 4;
  IqvSqlTableRef* fLevelsInPlace[kLevelsInPlace] = {};
  std::vector<IqvSqlTableRef*> fLevelTables;
  TqvSqlRowRangeCallback fCallback;
  void* fRowData = nullptr;
  void* fUserData = nullptr;
  bool fRowProduced = false;
  bool fBackwards = false;
  void* fOwner;
};

}  // namespace quill
