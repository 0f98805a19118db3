// The merge join of two tables (TqvSqlRowBuilder, qvsqlRowBuilder.h).
//
// Each side is read in the order of its join columns: through an index of
// the table whose leading segments are the join columns (unfiltered,
// ascending, case-sensitive), or through an indirection table. That is a
// private temporary table of the join columns (same names, types, sizes
// and locales) followed by "recno", the source record's 64-bit reference
// number, made with the index "SortIndex" over the join columns and filled
// with the rows that pass the side's filters (within their index range
// when one fits), then read in that index's order. A side with filters
// always gets an indirection table. An inner join's filters include the
// restrictions of the SELECT's WHERE, copied across the join columns.
//
// The records of a side are compared over the join columns by the key
// engine of a scratch dictionary with the prepared table's structure and
// one index "CompareIndex" (case-sensitive, each text under its column's
// locale, NULLs placed as the side's own order places them). The order
// between the two sides is taken from the same engine, with the other
// side's key written into a spare record, so the merge decides in exactly
// the order each side is read in.
//
// The merge takes the run of equal keys (a group of reference numbers) on
// each side and:
//   - a key holding a NULL matches nothing: its group is written with the
//     partner cleared when its side is preserved, and only that side moves
//     on (the other side's group may still match later records);
//   - equal keys: every pair of the two groups is written; both move on;
//   - the smaller key: its group is written with the partner cleared when
//     its side is preserved; the side moves on in bound mode, where the next
//     group takes every record below the other side's key at once.
// An exhausted side ends the merge unless the other side is preserved.
// Rows go through EmitJoinRow, so TOP's start and limit count them as the
// standard join counts its rows.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Tables whose record counts differ by more than this factor never merge.
constexpr int64_t kMergeSizeRatio = 50;
// A side read through its own index is not worth it against a partner this
// many times smaller (unless a filter made one of them small).
constexpr int64_t kAbandonRatio = 10;
constexpr int32_t kTimeoutInterval = 1024;
constexpr char16_t kRecNoColumn[] = u"recno";
constexpr char16_t kSortIndexName[] = u"SortIndex";
constexpr char16_t kCompareIndexName[] = u"CompareIndex";

std::u16string MergeNodeText(const TqvSqlNode* aNode)
{
  return aNode ? platform::Trim(aNode->ToString()) : std::u16string();
}

bool IsMergeTextKeyType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

// The code page of the table's own locale (0 without one).
uint16_t TableCodePage(TqvSqlTableProxy& aTable)
{
  TqvServerBaseCursor* cursor = aTable.GetCursor();
  TqvDataDictionary* dictionary = cursor ? cursor->GetDictionary() : nullptr;
  TqvLocaleDescriptor* locale = dictionary ? dictionary->GetLocaleDescriptor() : nullptr;
  return locale ? locale->GetStorageCodePage() : 0;
}

void CheckCode(TqvErrorCode aCode)
{
  if (aCode != qvErrNone)
    throw EqvSqlException(aCode);
}

}  // namespace

// One prepared side of the merge. Its indirection table, compare engine and
// dictionary go with it; the table's active index and record buffer are put
// back.
//
// The records of the current group are kept as images (up to kGroupImageBytes
// per side): the group is read once, its records are shown by handing their
// images to the table as its record buffer, and the record that ended the
// group stays in the table's own buffer, the cursor on it, as the start of
// the next group. A group larger than the images hold reads its remaining
// records again by reference number, and the next group's start with them.
struct TqvSqlRowBuilder::TMergeSide {
  TqvSqlTableProxy* Source = nullptr;
  std::vector<TqvSqlFieldProxy*> SourceColumns;
  std::vector<TqvSqlCondFactor*> Filters;
  bool Preserved = false;
  int64_t RecordCount = 0;
  std::u16string SavedIndex;
  bool IndexChanged = false;

  std::unique_ptr<TqvSqlTableProxy> Indirection;
  // The table read in join-column order: Source itself or Indirection.
  TqvSqlTableProxy* Table = nullptr;
  bool OwnIndex = false;
  // The join columns in Table, their field numbers and NULL placement.
  std::vector<TqvSqlFieldProxy*> Columns;
  std::vector<int32_t> FieldNumbers;
  std::vector<TqvNullBehaviour> NullBehaviours;
  TqvSqlFieldProxy* RecNo = nullptr;

  TqvItemPtr<TqvServerDataDict> Dictionary;
  TqvKeyEnginePtr Compare;
  // The bound of bound mode, and the other side's key for the comparison
  // of the two sides: a record of Table's layout.
  std::vector<uint8_t> Spare;
  // The record shown as the cleared partner of an unmatched row (a table
  // read through its own index only).
  std::vector<uint8_t> Blank;
  TqvSqlRecPosList Group;
  TqvSqlRefNr Next = 0;
  bool Bound = false;
  // Table's own record buffer; the images of the group's first records.
  uint8_t* Own = nullptr;
  size_t Length = 0;
  std::vector<uint8_t> Images;
  int32_t Kept = 0;
  // The own buffer holds the record Next and the cursor stands on it.
  bool NextRead = false;
  // The group is the current one: a side that did not move on keeps it.
  bool Collected = false;
  // The side is read in one walk of its table, which hands over its groups.
  bool Walked = false;

  static constexpr size_t kGroupImageBytes = size_t(4) << 20;

  TMergeSide() = default;
  TMergeSide(const TMergeSide&) = delete;
  TMergeSide& operator=(const TMergeSide&) = delete;
  ~TMergeSide()
  {
    if (Table && Own && Table->GetRecordBuffer() != Own)
      Table->SwapRecordBuffer(Own);
    Compare.reset();
    Dictionary.reset();
    Indirection.reset();
    if (IndexChanged) {
      try {
        Source->SetActiveIndex(SavedIndex);
      } catch (...) {
        // The index was active before the merge; nothing to report here.
      }
    }
  }

  void RememberIndex()
  {
    if (!IndexChanged) {
      SavedIndex = Source->GetActiveIndexName();
      IndexChanged = true;
    }
  }

  // Takes Table's own buffer before the first read.
  void Start()
  {
    Own = Table->GetRecordBuffer();
    Length = size_t(Table->GetRecordLength());
  }

  void ShowOwn()
  {
    if (Table->GetRecordBuffer() != Own)
      Table->SwapRecordBuffer(Own);
    Table->ResetEof();
  }

  // Reads the record aRefNr of Table into its own buffer.
  void ReadByID(TqvSqlRefNr aRefNr)
  {
    ShowOwn();
    CheckCode(Table->ReadRecordByID(aRefNr));
    NextRead = false;
  }

  // Makes entry aIndex of the group Table's current record.
  void ShowKey(int32_t aIndex)
  {
    if (aIndex < Kept) {
      Table->SwapRecordBuffer(Images.data() + size_t(aIndex) * Length);
      Table->ResetEof();
    } else {
      ReadByID(Group.GetItem(aIndex));
    }
  }

  // Makes entry aIndex the current record of Table and, for an indirection
  // table, reads the source record it names.
  void Load(int32_t aIndex)
  {
    ShowKey(aIndex);
    if (Indirection) {
      platform::Variant value;
      RecNo->GetValue(value);
      CheckCode(Source->ReadRecordByID(TqvSqlRefNr(value.AsInt64())));
    }
  }

  bool KeepFits() const noexcept { return (size_t(Kept) + 1) * Length <= kGroupImageBytes; }

  // Keeps the current record of the own buffer as the group's next entry.
  void Keep()
  {
    if (!KeepFits())
      return;
    if (Images.size() < (size_t(Kept) + 1) * Length)
      Images.resize((size_t(Kept) + 1) * Length);
    std::memcpy(Images.data() + size_t(Kept) * Length, Own, Length);
    ++Kept;
  }

  // Moves to the record after the current group; false at the end.
  bool Advance()
  {
    Collected = false;
    ShowOwn();
    // A walked side learns from its walk whether records follow.
    if (Walked)
      return true;
    if (Next == 0)
      return false;
    if (!NextRead)
      CheckCode(Table->ReadRecordByID(Next));
    return true;
  }

  // Shows a cleared record as the current one (the partner of an
  // unmatched row).
  void ShowCleared()
  {
    if (!Indirection) {
      if (Blank.size() < Length)
        Blank.assign(Length, 0);
      Table->SwapRecordBuffer(Blank.data());
    }
    Source->ClearRecord();
  }

  bool HasNullKey() const
  {
    for (TqvSqlFieldProxy* column : Columns)
      if (column->IsNull())
        return true;
    return false;
  }

  // Writes aOther's current join values into the spare record.
  void LoadBound(const TMergeSide& aOther)
  {
    TqvFieldsDescriptor* fields = Table->GetFieldsDescriptor();
    fields->InitRecord(Spare.data());
    for (size_t i = 0; i < Columns.size(); ++i) {
      platform::Variant value;
      aOther.Columns[i]->GetValue(value);
      if (!value.IsNull() && !value.IsEmpty())
        fields->SetRecordFieldValue(Spare.data(), FieldNumbers[i], value);
    }
  }

  // The order of aOther's current key against this side's current key:
  // > 0 when aOther's is greater.
  int32_t CompareWith(const TMergeSide& aOther)
  {
    LoadBound(aOther);
    return Compare->CompareRecords(Spare.data(), Table->GetRecordBuffer(), 0, 0, int32_t(Columns.size()), 0);
  }
};

// ---------------------------------------------------------------------------
// Trying

bool TqvSqlRowBuilder::TryMergeJoin(TqvSqlBuildRowsArgs& aArgs, bool aForced)
{
  if (!fJoin)
    return false;
  fLog.LogVerbose(u"");
  fLog.LogVerbose(u"Considering merge join");
  if (fJoin->IsNatural() || fJoin->HasUsingColumns()) {
    fLog.LogVerbose(u"Join is natural or using -> Can't use merge join.");
    return false;
  }
  if (!aArgs.Optimize) {
    fLog.LogVerbose(u"optimization disabled");
    return false;
  }
  if (aArgs.RowData) {
    fLog.LogVerbose(u"UserData is <> nil");
    return false;
  }
  if (!fCondition) {
    fLog.LogVerbose(u"No join condition");
    return false;
  }
  if (fTables->GetCount() != 2) {
    fLog.LogVerbose(u"Not a binary join");
    return false;
  }
  IqvSqlTableProxy* left = GetTable(0);
  IqvSqlTableProxy* right = GetTable(1);
  auto* leftProxy = dynamic_cast<TqvSqlTableProxy*>(left);
  auto* rightProxy = dynamic_cast<TqvSqlTableProxy*>(right);
  if (!leftProxy || !rightProxy)
    return false;
  if (!aForced) {
    const int64_t leftCount = leftProxy->GetRecordCount();
    const int64_t rightCount = rightProxy->GetRecordCount();
    if (leftCount > kMergeSizeRatio * rightCount || rightCount > kMergeSizeRatio * leftCount) {
      fLog.LogVerbose(u"Mismatched table sizes - merge-joined deemed sub-optimal");
      return false;
    }
  }
  if (left->IsSystemTable() || right->IsSystemTable()) {
    fLog.LogVerbose(u"One more table is a meta-table, cannot merge-join those");
    return false;
  }
  // Indirection tables are temporary tables of the database proxy; the
  // tables are read through their table cursors.
  if (!leftProxy->GetTableCursor() || !rightProxy->GetTableCursor() || !dynamic_cast<TqvSqlDatabaseProxy*>(fDatabase))
    return false;
  if (fCondition->GetTermCount() > 1) {
    fLog.LogVerbose(u"More than one logical term in join condition");
    return false;
  }
  if (aArgs.RowCallback) {
    fLog.LogVerbose(u"Loop proc assigned (not a row-producing expression)");
    return false;
  }
  TqvSqlJoinTermSplit split;
  if (!SplitJoinTerm(*fContext, *fCondition->GetTerm(0), left, right, fJoinKind, split)) {
    if (fLog.IsVerboseLogging()) {
      // Without a failing factor the term held no join relation at all.
      TqvSqlCondTerm* term = fCondition->GetTerm(0);
      const TqvSqlNode* failed = split.FailedFactor >= 0 ? static_cast<const TqvSqlNode*>(term->GetFactor(split.FailedFactor))
                                                         : static_cast<const TqvSqlNode*>(term);
      fLog.LogVerbose(MergeNodeText(failed) + u" is not a simple relation between " + TableDisplayName(left) + u" and " +
                      TableDisplayName(right));
    }
    return false;
  }
  int64_t rowsRead = 0;
  if (!PrepareMergeJoin(split, aForced, rowsRead)) {
    fLog.LogVerbose(u"Simple merge join execution failed or was deemed sub-optimal");
    return false;
  }
  aArgs.RowsRead = int32_t(std::min<int64_t>(2147483647, int64_t(aArgs.RowsRead) + rowsRead));
  return true;
}

// ---------------------------------------------------------------------------
// Preparing and merging

bool TqvSqlRowBuilder::PrepareMergeJoin(const TqvSqlJoinTermSplit& aSplit, bool aForced, int64_t& aRowsRead)
{
  TqvSqlContext& context = *fContext;
  auto* table0 = static_cast<TqvSqlTableProxy*>(GetTable(0));
  auto* table1 = static_cast<TqvSqlTableProxy*>(GetTable(1));
  TqvSqlCondExp* where = fSelect ? fSelect->GetWhere() : nullptr;

  fLog.LogVerbose(u"Preparing for possible merge join");
  if (fLog.IsVerboseLogging())
    fLog.LogVerbose(u"Outer filter expression: " + MergeNodeText(where));
  if (TableCodePage(*table0) != TableCodePage(*table1)) {
    fLog.LogVerbose(u"Codepages of tables don't match. Can't merge join.");
    return false;
  }
  TMergeSide side0;
  TMergeSide side1;
  side0.Source = table0;
  side1.Source = table1;
  side0.RecordCount = table0->GetRecordCount();
  side1.RecordCount = table1->GetRecordCount();
  if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Simple outer join between " + TableDisplayName(table0) + u" and " + TableDisplayName(table1));
    fLog.LogVerbose(TableDisplayName(table0) + u" - Rows in table:" + SqlPlanCountText(side0.RecordCount));
    fLog.LogVerbose(TableDisplayName(table1) + u" - Rows in table:" + SqlPlanCountText(side1.RecordCount));
  }

  // The join columns, pair by pair: the same type and size, and for texts
  // the same locale, so both sides sort in one order.
  for (TqvSqlCondFactor* relation : aSplit.Relations) {
    IqvSqlFieldProxy* first = nullptr;
    IqvSqlFieldProxy* second = nullptr;
    if (!relation->IsJoinCondition(&context, table0, table1, first, second))
      return false;
    auto* column0 = dynamic_cast<TqvSqlFieldProxy*>(first);
    auto* column1 = dynamic_cast<TqvSqlFieldProxy*>(second);
    if (!column0 || !column1 || column0->GetTableProxy() != table0 || column1->GetTableProxy() != table1)
      return false;
    const TqvFieldType type = column0->GetDataType();
    if (type != column1->GetDataType() || column0->GetUnits() != column1->GetUnits() ||
        !IsSortableFieldType(type) ||
        (IsMergeTextKeyType(type) && column0->GetLocaleId() != column1->GetLocaleId())) {
      fLog.LogVerbose(u"Join field types are no exact match. Can't use merge join");
      return false;
    }
    if (SqlJoinTypeNeedsTolerance(type)) {
      fLog.LogVerbose(u"Join field is a floating-point column. Can't use merge join");
      return false;
    }
    side0.SourceColumns.push_back(column0);
    side1.SourceColumns.push_back(column1);
  }
  if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Join attributes:");
    for (size_t i = 0; i < side0.SourceColumns.size(); ++i)
      fLog.LogVerbose(u" " + side0.SourceColumns[i]->GetName() + u" and " + side1.SourceColumns[i]->GetName());
    fLog.LogVerbose(u"");
  }

  // Filters: the term's restrictions of each table and, for an inner join,
  // the restrictions of the SELECT's WHERE (copies, also across the join
  // columns). An outer join takes none from the WHERE: a partner filtered
  // away early would make its row look unmatched.
  side0.Preserved = fJoinKind == qvSqlRowJoinLeft || fJoinKind == qvSqlRowJoinFull;
  side1.Preserved = fJoinKind == qvSqlRowJoinRight || fJoinKind == qvSqlRowJoinFull;
  side0.Filters = aSplit.LeftRestrictions;
  side1.Filters = aSplit.RightRestrictions;
  TqvSqlOwned<TqvSqlNodeList> copied0;
  TqvSqlOwned<TqvSqlNodeList> copied1;
  if (fJoinKind == qvSqlRowJoinInner) {
    std::vector<TJoinRelation> relations;
    for (size_t i = 0; i < side0.SourceColumns.size(); ++i)
      relations.push_back({side0.SourceColumns[i]->GetName(), side1.SourceColumns[i]->GetName()});
    CollectTableFilters(table0, table1, copied0, copied1, &relations);
    for (int32_t i = 0; copied0 && i < copied0->GetCount(); ++i)
      side0.Filters.push_back(static_cast<TqvSqlCondFactor*>(copied0->GetItem(i)));
    for (int32_t i = 0; copied1 && i < copied1->GetCount(); ++i)
      side1.Filters.push_back(static_cast<TqvSqlCondFactor*>(copied1->GetItem(i)));
  }

  const uint64_t start = SqlPlanTicks();
  PrepareMergeSide(side0, aRowsRead);
  fLog.LogVerbose(u"");
  PrepareMergeSide(side1, aRowsRead);
  fLog.LogVerbose(u"");
  for (TMergeSide* side : {&side0, &side1})
    side->Spare.assign(size_t(std::max(side->Table->GetRecordLength(), 1)), 0);

  // A side read through its own index against a much smaller partner: the
  // index path of the standard join is cheaper.
  if (!aForced) {
    const int64_t count0 = side0.Table->GetRecordCount();
    const int64_t count1 = side1.Table->GetRecordCount();
    const bool neitherFell = count0 * 10 >= side0.RecordCount && count1 * 10 >= side1.RecordCount;
    const bool innerOr0 = fJoinKind == qvSqlRowJoinInner || fJoinKind == qvSqlRowJoinLeft;
    const bool innerOr1 = fJoinKind == qvSqlRowJoinInner || fJoinKind == qvSqlRowJoinRight;
    if ((innerOr0 && side1.OwnIndex && count1 > kAbandonRatio * count0 && neitherFell) ||
        (innerOr1 && side0.OwnIndex && count0 > kAbandonRatio * count1 && neitherFell)) {
      table0->CancelRange();
      table1->CancelRange();
      return false;
    }
  }

  fLog.Log(u"");
  fLog.Log(u"Merge join");
  fLog.Log(u"");
  if (fLog.IsLogging()) {
    fLog.Log(u"Prep-time:" + platform::IntToStr(int64_t(SqlPlanTicks() - start)));
    fLog.Log(u"Records read:" + platform::IntToStr(aRowsRead));
  }
  const uint64_t mergeStart = SqlPlanTicks();
  RunMerge(side0, side1);
  if (fLog.IsLogging()) {
    fLog.Log(u"Elapsed:" + platform::IntToStr(int64_t(SqlPlanTicks() - mergeStart)));
    fLog.Log(u"Records written:" + platform::IntToStr(fRowsEmitted));
    fLog.Log(u"");
  }
  return true;
}

void TqvSqlRowBuilder::PrepareMergeSide(TMergeSide& aSide, int64_t& aRowsRead)
{
  TqvSqlContext& context = *fContext;
  TqvSqlTableProxy& source = *aSide.Source;
  const size_t count = aSide.SourceColumns.size();
  fLog.LogVerbose(u"Preparing " + TableDisplayName(&source));
  aSide.RememberIndex();

  if (aSide.Filters.empty()) {
    fLog.LogVerbose(u"No filters");
    bool unique = false;
    std::u16string indexName;
    const std::vector<IqvSqlFieldProxy*> columns(aSide.SourceColumns.begin(), aSide.SourceColumns.end());
    if (FindExistingJoinIndex(&source, columns, true, true, unique, &indexName)) {
      // The groups and the order between the sides come from a
      // case-sensitive comparison: an index that ignores case orders
      // differently.
      int32_t duplicates = 0;
      std::u16string description;
      std::vector<TqvSqlIndexSegmentInfo> segments;
      bool filtered = false;
      bool fits = source.GetIndexInfo(indexName, duplicates, description, segments, filtered) &&
                  segments.size() >= count;
      // A Guid on a text segment orders by its text, the compare engine by
      // its bytes.
      for (size_t i = 0; fits && i < count; ++i)
        fits = !segments[i].IgnoreCase && aSide.SourceColumns[i]->GetDataType() != qvtGuid;
      if (fits) {
        fLog.LogVerbose(u"Table seems to have a join index");
        aSide.OwnIndex = true;
        aSide.Table = &source;
        aSide.Columns = aSide.SourceColumns;
        for (size_t i = 0; i < count; ++i)
          aSide.NullBehaviours.push_back(TqvNullBehaviour(segments[i].NullBehaviour));
        CreateCompareEngine(aSide);
        return;
      }
    }
  } else if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Filters:");
    for (TqvSqlCondFactor* filter : aSide.Filters)
      fLog.LogVerbose(MergeNodeText(filter));
  }

  fLog.LogVerbose(u"Table has no join index - building indirection table");
  auto& database = *dynamic_cast<TqvSqlDatabaseProxy*>(fDatabase);
  TqvSqlFieldDefList defs;
  for (TqvSqlFieldProxy* column : aSide.SourceColumns) {
    TqvSqlFieldDef def;
    // The columns are reached by position: a second relation on the same
    // column, or a column called "recno", only gets a name of its own.
    def.Name = column->GetName();
    for (int32_t n = 2; defs.HasField(def.Name) || platform::SameText(def.Name, kRecNoColumn); ++n)
      def.Name = column->GetName() + platform::IntToStr(n);
    def.Type = column->GetDataType();
    def.Units = column->GetUnits();
    def.Decimals = column->GetDecimals();
    defs.AddField(std::move(def), column->GetLocale());
  }
  TqvSqlFieldDef recNoDef;
  recNoDef.Name = kRecNoColumn;
  recNoDef.Type = qvtInt64;
  recNoDef.Units = 8;
  defs.AddField(std::move(recNoDef));
  // "SortIndex" is kept up to date by the inserts: an index built
  // afterwards would need the table outside the statement's transaction.
  std::vector<int32_t> keyFields;
  for (size_t i = 0; i < count; ++i)
    keyFields.push_back(int32_t(i));
  aSide.Indirection = database.CreateIndexedTempTable(nullptr, defs, keyFields, kSortIndexName);
  TqvSqlTableProxy& copy = *aSide.Indirection;

  // The filters' index range, when one fits, narrows the scan; every row
  // is still tested against all filters.
  TqvSqlOwned<TqvSqlNodeList> filterList(platform::Create<TqvSqlNodeList>(fCondition));
  filterList->SetOwnsItems(false);
  for (TqvSqlCondFactor* filter : aSide.Filters)
    filterList->Add(filter);
  if (aSide.Filters.empty() || !ApplyFilterIndexRange(&source, *filterList))
    source.SetActiveIndex(u"");
  struct TRangeEnd {
    TqvSqlTableProxy& Table;
    ~TRangeEnd()
    {
      try {
        Table.CancelRange();
      } catch (...) {
        // A range that cannot be cancelled leaves nothing to undo here.
      }
    }
  } rangeEnd{source};

  int64_t copied = 0;
  database.StartTransactionWith(std::vector<TqvSqlTableProxy*>{}, false, true);
  try {
    // The copier pins the copy's record buffer until it goes.
    TqvSqlRecordCopier copier(false);
    for (size_t i = 0; i < count; ++i)
      copier.AddField(aSide.SourceColumns[i], copy.GetFieldUnchecked(int32_t(i)));
    TqvSqlFieldProxy* recNo = copy.GetFieldUnchecked(int32_t(count));
    int64_t read = 0;
    for (bool more = source.First(); more; more = source.Next()) {
      if (++read % kTimeoutInterval == 0)
        TimeoutCheck();
      bool passes = true;
      for (TqvSqlCondFactor* filter : aSide.Filters)
        if (filter->GetTruthValue(context) != qvSqlTrue) {
          passes = false;
          break;
        }
      if (!passes)
        continue;
      copy.InitRecord();
      copier.CopyRecord();
      recNo->SetValue(platform::Variant(int64_t(source.GetRefNr())), false, false);
      copy.InsertRecord(false);
      ++copied;
    }
    database.Commit();
  } catch (...) {
    try {
      database.Rollback();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  if (fLog.IsVerboseLogging())
    fLog.LogVerbose(u"Rows copied:" + platform::IntToStr(copied));
  aRowsRead += copied;

  copy.SetActiveIndex(kSortIndexName);

  aSide.Table = &copy;
  for (size_t i = 0; i < count; ++i) {
    aSide.Columns.push_back(copy.GetFieldUnchecked(int32_t(i)));
    aSide.NullBehaviours.push_back(nbTop);
  }
  aSide.RecNo = copy.GetFieldUnchecked(int32_t(count));
  CreateCompareEngine(aSide);
}

void TqvSqlRowBuilder::CreateCompareEngine(TMergeSide& aSide)
{
  TqvServerBaseCursor* cursor = aSide.Table->GetCursor();
  platform::Assert(cursor != nullptr);
  aSide.Dictionary.reset(qvNewItem<TqvServerDataDict>());
  aSide.Dictionary->AssignStructure(cursor->GetDictionary());
  aSide.Dictionary->MakeWritable();
  TqvIndexDescriptor* index = aSide.Dictionary->EnsureIndicesDescriptor()->AddIndex(
      kCompareIndexName, 0, idAllowDuplicates, u"", &TqvCompKeyDescriptor::ClassInfo);
  auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
  TqvFieldsDescriptor* fields = aSide.Dictionary->GetFieldsDescriptor();
  aSide.FieldNumbers.clear();
  for (size_t i = 0; i < aSide.Columns.size(); ++i) {
    const int32_t number = fields->IndexOfField(aSide.Columns[i]->GetName());
    platform::Assert(number >= 0);
    aSide.FieldNumbers.push_back(number);
    TqvKeyFieldDescriptor* keyField = nullptr;
    if (IsMergeTextKeyType(aSide.Columns[i]->GetDataType())) {
      keyField = key->AddKeyField(number, &TqvTextKeyFieldDescriptor::ClassInfo);
      static_cast<TqvTextKeyFieldDescriptor*>(keyField)->SetIgnoreCase(false);
    } else {
      keyField = key->AddKeyField(number);
    }
    keyField->SetNullBehaviour(aSide.NullBehaviours[i]);
  }
  aSide.Compare = TqvBaseKeyEngine::CreateForDescriptor(key);
}

void TqvSqlRowBuilder::CollectEqualGroup(TMergeSide& aSide, bool aBoundMode, const uint8_t* aBound)
{
  TqvSqlTableProxy& table = *aSide.Table;
  aSide.ShowOwn();
  const TqvSqlRefNr first = table.GetRefNr();
  platform::Assert(first != 0);
  const int32_t keyFields = int32_t(aSide.Columns.size());
  aSide.Group.Clear();
  aSide.Kept = 0;
  aSide.Keep();
  aSide.Group.Add(first);
  aSide.Next = 0;
  aSide.NextRead = false;
  // The group's first record is compared from its image, or, past the
  // images' room, from a copy.
  std::vector<uint8_t> copy;
  if (aSide.Kept == 0)
    copy.assign(aSide.Own, aSide.Own + aSide.Length);
  while (table.Next()) {
    const uint8_t* record = table.GetRecordBuffer();
    const uint8_t* start = aSide.Kept > 0 ? aSide.Images.data() : copy.data();
    const bool belongs = (aBoundMode && aSide.Compare->CompareRecords(aBound, record, 0, 0, keyFields, 0) > 0) ||
                         aSide.Compare->CompareRecords(start, record, 0, 0, keyFields, 0) == 0;
    if (!belongs) {
      aSide.Next = table.GetRefNr();
      aSide.NextRead = true;
      break;
    }
    aSide.Group.Add(table.GetRefNr());
    aSide.Keep();
  }
  aSide.ShowKey(0);
  aSide.Collected = true;
}

void TqvSqlRowBuilder::RunMerge(TMergeSide& aLeft, TMergeSide& aRight)
{
  // Writes aSide's group with the partner's record cleared, then shows the
  // partner's current group start again.
  const auto emitUnmatched = [this](TMergeSide& aSide, TMergeSide& aPartner) {
    aPartner.ShowCleared();
    for (int32_t i = 0; i < aSide.Group.GetCount() && !fStop; ++i) {
      aSide.Load(i);
      EmitJoinRow(nullptr);
    }
    if (aPartner.Group.GetCount() > 0)
      aPartner.ShowKey(0);
  };

  aLeft.Start();
  aRight.Start();
  // The side with more records is read in one walk of its table, which
  // hands its groups to the passes; the other is stepped record by record.
  const bool walkLeft = aLeft.Table->GetRecordCount() > aRight.Table->GetRecordCount();
  TMergeSide& walked = walkLeft ? aLeft : aRight;
  TMergeSide& stepped = walkLeft ? aRight : aLeft;
  bool more0 = true;
  bool more1 = true;
  bool& moreWalked = walkLeft ? more0 : more1;
  bool& moreStepped = walkLeft ? more1 : more0;
  moreStepped = stepped.Table->First();
  walked.Walked = true;

  int64_t passes = 0;
  // Merge passes over the current groups: false when the merge has ended,
  // true when the walked side has to hand over its next group.
  const auto runPasses = [&]() -> bool {
    while ((more0 || more1) && !fStop) {
      if (!more0)
        aLeft.Group.Clear();
      else if (!aLeft.Collected) {
        if (aLeft.Walked)
          return true;
        CollectEqualGroup(aLeft, aLeft.Bound, aLeft.Spare.data());
      }
      if (!more1)
        aRight.Group.Clear();
      else if (!aRight.Collected) {
        if (aRight.Walked)
          return true;
        CollectEqualGroup(aRight, aRight.Bound, aRight.Spare.data());
      }
      if (++passes % kTimeoutInterval == 0)
        TimeoutCheck();
      aLeft.Bound = false;
      aRight.Bound = false;

      if (!more0) {
        if (!aRight.Preserved)
          break;
        emitUnmatched(aRight, aLeft);
        more1 = aRight.Advance();
        continue;
      }
      if (!more1) {
        if (!aLeft.Preserved)
          break;
        emitUnmatched(aLeft, aRight);
        more0 = aLeft.Advance();
        continue;
      }

      // A key with a NULL matches nothing; only its own side moves on.
      const bool null0 = aLeft.HasNullKey();
      const bool null1 = aRight.HasNullKey();
      if (null0 || null1) {
        // Both groups are written before either side moves: writing one
        // puts the partner back on its group's first record.
        if (null0 && aLeft.Preserved)
          emitUnmatched(aLeft, aRight);
        if (null1 && aRight.Preserved && !fStop)
          emitUnmatched(aRight, aLeft);
        if (null0)
          more0 = aLeft.Advance();
        if (null1)
          more1 = aRight.Advance();
        continue;
      }

      const int32_t order = aLeft.CompareWith(aRight);
      if (order == 0) {
        for (int32_t i = 0; i < aLeft.Group.GetCount() && !fStop; ++i) {
          aLeft.Load(i);
          for (int32_t j = 0; j < aRight.Group.GetCount() && !fStop; ++j) {
            aRight.Load(j);
            EmitJoinRow(nullptr);
          }
        }
        more0 = aLeft.Advance();
        more1 = aRight.Advance();
      } else if (order > 0) {
        // The left key is the smaller: its group has no partner.
        if (aLeft.Preserved)
          emitUnmatched(aLeft, aRight);
        more0 = aLeft.Advance();
        if (more0) {
          aLeft.LoadBound(aRight);
          aLeft.Bound = true;
        }
      } else {
        if (aRight.Preserved)
          emitUnmatched(aRight, aLeft);
        more1 = aRight.Advance();
        if (more1) {
          aRight.LoadBound(aLeft);
          aRight.Bound = true;
        }
      }
    }
    return false;
  };

  // The walk: each record joins the open group or closes it, and the
  // passes run over the closed group while the walk holds the next record
  // in the table's own buffer. A group that outgrows the images' room
  // gives the walk up: the side is stepped from that group's first record.
  const int32_t keyFields = int32_t(walked.Columns.size());
  bool open = false;
  bool ended = false;
  TqvSqlRefNr resume = 0;
  const auto startGroup = [&](TqvSqlRefNr aRefNr) {
    walked.Group.Clear();
    walked.Kept = 0;
    if (!walked.KeepFits()) {
      resume = aRefNr;
      return false;
    }
    walked.Keep();
    walked.Group.Add(aRefNr);
    open = true;
    return true;
  };
  const auto closeGroup = [&] {
    open = false;
    walked.ShowKey(0);
    walked.Collected = true;
    return runPasses();
  };
  walked.ShowOwn();
  walked.Table->FindMatching(false, true, [&] {
    const TqvSqlRefNr refNr = walked.Table->GetRefNr();
    if (open) {
      const uint8_t* record = walked.Own;
      const bool belongs =
          (walked.Bound && walked.Compare->CompareRecords(walked.Spare.data(), record, 0, 0, keyFields, 0) > 0) ||
          walked.Compare->CompareRecords(walked.Images.data(), record, 0, 0, keyFields, 0) == 0;
      if (belongs) {
        if (!walked.KeepFits()) {
          resume = walked.Group.GetItem(0);
          return false;
        }
        walked.Keep();
        walked.Group.Add(refNr);
        return true;
      }
      if (!closeGroup()) {
        ended = true;
        return false;
      }
      walked.ShowOwn();
    }
    return startGroup(refNr);
  });
  walked.ShowOwn();
  if (ended)
    return;
  if (resume != 0) {
    walked.Walked = false;
    walked.ReadByID(resume);
    walked.Collected = false;
    runPasses();
    return;
  }
  if (open && !closeGroup())
    return;
  moreWalked = false;
  runPasses();
}

}  // namespace quill
