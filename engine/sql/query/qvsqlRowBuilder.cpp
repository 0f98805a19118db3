#include "engine/sql/query/qvsqlRowBuilder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/fulltext/qvsdKeyEngineToken.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlDicTables.h"
#include "engine/sql/ddl/qvsqlProxiesCopier.h"
#include "engine/sql/ddl/qvsqlProxiesField.h"
#include "engine/sql/ddl/qvsqlProxiesRecordHash.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpContains.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableExpRefNrSet.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlRowBuilder, TqvObject)

namespace {

// The active index of a table read in storage order for a while, made
// active again afterwards.
struct TActiveIndexBack {
  explicit TActiveIndexBack(TqvSqlTableProxy& aTable) : Table(aTable), Name(aTable.GetActiveIndexName()) {}
  TActiveIndexBack(const TActiveIndexBack&) = delete;
  TActiveIndexBack& operator=(const TActiveIndexBack&) = delete;
  ~TActiveIndexBack()
  {
    try {
      Table.SetActiveIndex(Name);
    } catch (const std::exception&) {
      // The index was active before the run: it stays switchable.
    }
  }
  TqvSqlTableProxy& Table;
  std::u16string Name;
};

// Whether the records of a stored table of at most aMostRows rows take
// more than half the block cache of its server engine.
bool RecordsOutgrowCache(TqvSqlTableProxy& aTable, size_t aMostRows)
{
  TqvServerTableCursor* cursor = aTable.GetTableCursor();
  if (!cursor || aTable.IsTemporary())
    return false;
  auto* engine = dynamic_cast<TqvServerEngine*>(cursor->GetServerEngine());
  const int64_t cache = engine ? int64_t(engine->GetActiveMaxRAM()) << 20 : 0;
  if (cache <= 0)
    return false;
  const int64_t rows = aTable.GetRecordCount();
  return rows <= int64_t(aMostRows) && rows * aTable.GetRecordLength() > cache / 2;
}

constexpr int64_t kMaxRowsRead = 2147483647;

std::u16string BuilderNodeText(const TqvSqlNode* aNode)
{
  return aNode ? platform::Trim(aNode->ToString()) : std::u16string();
}

std::u16string BuilderIntText(int64_t aValue)
{
  const std::string text = std::to_string(aValue);
  return std::u16string(text.begin(), text.end());
}

int32_t BuilderRecordCountOf(IqvSqlTableProxy* aTable)
{
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTable);
  return proxy ? proxy->GetRecordCount() : 0;
}

// Adds aAmount to aValue without passing kMaxRowsRead.
int64_t SaturatedAdd(int64_t aValue, int64_t aAmount)
{
  return std::min(kMaxRowsRead, aValue + std::max<int64_t>(aAmount, 0));
}

// The query engine's factory of row builders for UPDATE and DELETE.
class TqvSqlRowBuilderFactory : public IqvSqlQueryEngine {
 public:
  std::unique_ptr<IqvSqlRowBuilder> CreateRowBuilder(TqvSqlContext& aContext, bool aCopyBlobs,
                                                     IqvSqlSearchCondition* aCondition, TqvSqlBlock* aBatch,
                                                     IqvSqlDatabaseProxy* aDatabase) override
  {
    auto* condition = dynamic_cast<TqvSqlCondExp*>(aCondition);
    platform::Assert(aCondition == nullptr || condition != nullptr);
    return std::make_unique<TqvSqlRowBuilder>(&aContext, false, aCopyBlobs, condition, aBatch, aDatabase, nullptr,
                                              nullptr);
  }
};

TqvSqlRowBuilderFactory gRowBuilderFactory;

}  // namespace

// Frees the hashes of a build however it ends.
struct TqvSqlRowBuilder::TMatchHashes {
  TqvSqlRowBuilder& Builder;
  ~TMatchHashes()
  {
    Builder.fLeftMatches.reset();
    Builder.fRightMatches.reset();
    Builder.fTermHash.reset();
  }
};

TqvSqlRowBuilder::TqvSqlRowBuilder(TqvSqlContext* aContext, bool aColumnSubQuery, bool aCopyBlobs,
                                   TqvSqlCondExp* aCondition, TqvSqlBlock* aBlock, IqvSqlDatabaseProxy* aDatabase,
                                   TqvSqlJoinTableExp* aJoin, TqvSqlSELECT* aSelect)
    : fTables(std::make_unique<TqvSqlRowRangeList>(this)),
      fLog(aBlock),
      fDatabase(aDatabase),
      fCopier(std::make_unique<TqvSqlRecordCopier>(aCopyBlobs)),
      fCondition(aCondition),
      fCopyBlobs(aCopyBlobs),
      fContext(aContext),
      fColumnSubQuery(aColumnSubQuery),
      fSelect(aSelect),
      fJoin(aJoin)
{
  platform::Assert(aContext != nullptr);
}

TqvSqlRowBuilder::~TqvSqlRowBuilder() = default;

// ---------------------------------------------------------------------------
// Tables and what WriteRow writes

void TqvSqlRowBuilder::AddTable(IqvSqlTableProxy* aTable)
{
  fTables->Add(std::make_unique<TqvSqlRowRange>(aTable));
}

int32_t TqvSqlRowBuilder::GetTableCount() const noexcept
{
  return fTables->GetCount();
}

void TqvSqlRowBuilder::ResetCopier()
{
  fSelected.clear();
  fTargetFields.clear();
  fCopier = std::make_unique<TqvSqlRecordCopier>(fCopyBlobs);
}

void TqvSqlRowBuilder::AddSelectedExpression(TqvSqlSimpleExpression* aExpression, IqvSqlFieldProxy* aTarget)
{
  fSelected.push_back(aExpression);
  fTargetFields.push_back(aTarget);
}

void TqvSqlRowBuilder::AddTargetField(TqvSqlFieldProxy* aSource, TqvSqlFieldProxy* aTarget)
{
  platform::Assert(aSource != nullptr);
  fCopier->AddField(aSource, aTarget);
}

void TqvSqlRowBuilder::SetOrderKey(TOrderKey aKey)
{
  fOrderKey = std::move(aKey);
}

// ---------------------------------------------------------------------------
// Building

void TqvSqlRowBuilder::BuildRows(TqvSqlContext& aContext, bool aOptimize, int64_t& aRowsRead,
                                 const std::function<bool()>& aRow)
{
  // UPDATE and DELETE hand their WHERE condition only: its CONTAINS
  // predicate (a single one) is searched through its index.
  if (fCondition && !fContains)
    fContains = dynamic_cast<TqvSqlCPContains*>(fCondition->GetContainsPredicate());
  TqvSqlBuildRowsArgs args;
  args.Context = &aContext;
  args.Optimize = aOptimize;
  if (aRow)
    args.RowCallback = [&aRow](void*, void*) { return aRow(); };
  BuildRows(args);
  aRowsRead += args.RowsRead;
}

void TqvSqlRowBuilder::BuildRows(TqvSqlBuildRowsArgs& aArgs)
{
  platform::Assert(aArgs.Context != nullptr);
  // 1. Join kind, context and consumer.
  fJoinKind = aArgs.JoinKind;
  fContext = aArgs.Context;
  TqvSqlContext& context = *fContext;
  if (aArgs.RowCallback) {
    fRowCallback = aArgs.RowCallback;
    fCallbackData = aArgs.CallbackData;
  } else {
    fRowCallback = [this](void*, void* aRowData) { return WriteRow(aRowData); };
    fCallbackData = this;
  }

  // 2. The statement and its tables. A system table read alone scans only
  // the table its query's WHERE names (TABLE_NAME = 'x'), without copying
  // the rows of every table first.
  LogBuildStart();
  if (fSelect && fSelect->GetWhere() && fTables->GetCount() == 1)
    if (auto* system = dynamic_cast<TqvSqlDicTable*>(GetTable(0)))
      system->ApplySelectFilter(fSelect);

  // 3. Two tables may be joined by a hash join. Its rows pass the same
  // count, TOP skip and stop as the nested loops' (EmitJoinRow), so the
  // counters start here; they come unordered, and with an ORDER BY the
  // TOP limit can only be applied after sorting.
  fReverse = false;
  fReadInStorageOrder = false;
  fStop = false;
  fRowsRead = 0;
  fRowsEmitted = 0;
  if (fCondition) {
    const TqvSqlJoinStrategy strategy = GetSqlJoinStrategy();
    if (fTables->GetCount() == 2 && !fColumnSubQuery &&
        (strategy == TqvSqlJoinStrategy::Automatic || strategy == TqvSqlJoinStrategy::Hash)) {
      const int64_t topLimit = fTopLimit;
      if (fHasOrderBy)
        fTopLimit = -1;
      fOutputOrder = qvSqlOutputUnordered;
      if (TryHashJoin(aArgs.Optimize, aArgs.RowData))
        return;
      fTopLimit = topLimit;
    }
    fLog.Log(u"Hash join deemed unsuitable");
    if (fTables->GetCount() == 2 && !fColumnSubQuery &&
        (strategy == TqvSqlJoinStrategy::Automatic || strategy == TqvSqlJoinStrategy::Merge)) {
      // The merge join's rows come in join-key order, not ORDER BY order.
      const int64_t topLimit = fTopLimit;
      if (fHasOrderBy)
        fTopLimit = -1;
      fOutputOrder = qvSqlOutputUnordered;
      if (TryMergeJoin(aArgs, strategy == TqvSqlJoinStrategy::Merge))
        return;
      fTopLimit = topLimit;
    }
    fLog.Log(u"Merge join deemed unsuitable");
    fLog.Log(u"Using standard join");
  }

  // 4. Counters (the hash join emitted nothing when it gave up).
  fReverse = false;
  fStop = false;
  fRowsRead = 0;
  fRowsEmitted = 0;

  // 5. Outer joins.
  const int32_t count = fTables->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    TqvSqlRowRange* range = fTables->GetRange(i);
    range->Preserved = false;
    range->JoinedTo = nullptr;
  }
  if (fJoinKind != qvSqlRowJoinInner && count >= 2) {
    TqvSqlRowRange* left = fTables->GetRange(0);
    TqvSqlRowRange* right = fTables->GetRange(1);
    if (fJoinKind == qvSqlRowJoinRight) {
      right->Preserved = true;
      right->JoinedTo = left->GetTable();
    } else {
      left->Preserved = true;
      left->JoinedTo = right->GetTable();
    }
  }
  fTables->KeepUnmatched = fJoinKind != qvSqlRowJoinInner;

  // 6. Planning (kept from the first build).
  const uint64_t start = SqlPlanTicks();
  RestoreKeyIndices();
  AnalyzeRelations(aArgs.Optimize, context);
  if (aArgs.Optimize)
    MarkInnerKeyRelations();

  // 7. Automatic join indices where a join would scan, or a key index where
  // a sub-query would scan its derived copy once per outer row; the plan is
  // made again over them.
  if (!fLoggedOnce && aArgs.Optimize && fCondition && (!fOptimized || !IsFullyOptimized()) &&
      (SuggestJoinIndices() || SuggestKeyIndex())) {
    fRelationsAnalysed = false;
    AnalyzeRelations(aArgs.Optimize, context);
    MarkInnerKeyRelations();
  }

  // 8. A FULL join always runs the standard path. So does an outer join
  // whose condition has several OR terms: each term's loops would add the
  // preserved rows it found no partner for, even where another term found
  // one.
  if (fJoinKind == qvSqlRowJoinFull ||
      (fJoinKind != qvSqlRowJoinInner && fCondition && fCondition->GetTermCount() > 1))
    fOptimized = false;

  {
    TMatchHashes hashes{*this};
    if (fOptimized)
      RunOptimized(context, aArgs.RowData);
    else
      RunStandard(context, aArgs.RowData);
  }

  // 12. Rows read, saturating.
  int64_t read = SaturatedAdd(aArgs.RowsRead, fRowsRead);
  if (read < kMaxRowsRead)
    read = SaturatedAdd(read, fTables->GetRowsVisited());
  aArgs.RowsRead = static_cast<int32_t>(read);

  // 13. Totals.
  if (fLog.IsLogging()) {
    fLog.Log(u"Rows written: " + SqlPlanCountText(fRowsEmitted));
    fLog.Log(u"Elapsed in rowbuilder:" + BuilderIntText(static_cast<int64_t>(SqlPlanTicks() - start)));
    fLog.Log(u"");
  }

  // 14. A column sub-query logs its first build only.
  if (fColumnSubQuery) {
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"Rowset used as column sub-query - only this first pass is logged");
      fLog.LogVerbose(u"");
    }
    fLoggedOnce = true;
    fLog.SetSuppressed(true);
  }
}

void TqvSqlRowBuilder::LogBuildStart()
{
  if (!fLog.IsLogging())
    return;
  fLog.Log(u"");
  fLog.Log(u"Processing row build on behalf of");
  fLog.IncLogIndent();
  if (fJoin)
    fLog.Log(BuilderNodeText(static_cast<const TqvSqlNode*>(fJoin)));
  else if (fSelect)
    fLog.Log(BuilderNodeText(static_cast<const TqvSqlNode*>(fSelect)));
  fLog.DecLogIndent();
  fLog.Log(u"");
  fLog.Log(u"Participating tables:");
  fLog.IncLogIndent();
  std::u16string names;
  for (int32_t i = 0; i < fTables->GetCount(); ++i) {
    IqvSqlTableProxy* table = GetTable(i);
    const std::u16string name = TableDisplayName(table);
    if (fLog.IsVerboseLogging())
      fLog.LogVerbose(name + u" - Rows in table:" + SqlPlanCountText(BuilderRecordCountOf(table)));
    names += name + u", ";
  }
  fLog.Log(names);
  fLog.DecLogIndent();
}

void TqvSqlRowBuilder::RunOptimized(TqvSqlContext& aContext, void* aRowData)
{
  // 9. Each OR term runs its ordered list; a combination an earlier term
  // produced is not produced again.
  fLog.LogVerbose(u"Was optimized");
  if (fHasOrderBy) {
    switch (CheckOutputOrder()) {
      case 0:
        // The limit can only be applied after sorting.
        fTopLimit = -1;
        break;
      case 1:
        // The index gives the order reversed: its range is read backwards.
        fReverse = true;
        break;
      default:
        break;
    }
  }
  const int32_t terms = fCondition->GetTermCount();
  if (terms >= 2) {
    fTermHash = std::make_unique<TqvNRecordHash>();
    for (int32_t i = 0; i < fTables->GetCount(); ++i)
      fTermHash->AddTable(GetTable(i));
  }
  // Each table's filters are the same for every term: they are found once.
  const TTableFilterScope filterScope(*this);
  for (int32_t i = 0; i < terms && !fStop; ++i) {
    TqvSqlCondTerm* term = fCondition->GetTerm(i);
    TqvSqlRowRangeList* list = term->GetRowRangeList();
    platform::Assert(list != nullptr);
    fFirstTerm = i == 0;
    fLastTerm = i == terms - 1;
    list->KeepUnmatched = fJoinKind != qvSqlRowJoinInner;
    list->Stop = false;
    // Rows of one term in an inner join are counted without their records
    // where nothing reads them (a second term checks the rows it met).
    list->RowsUnread = fRowsUnread && terms == 1 && fJoinKind == qvSqlRowJoinInner && !fLeftMatches &&
                       !fRightMatches;
    // Counted rows pass as EmitRow passes them one by one; a TOP limit
    // counts them singly.
    list->CountedRows = nullptr;
    if (list->RowsUnread && fCountedRows && fTopLimit < 0)
      list->CountedRows = [this, list](int64_t aCount) {
        if (fStop)
          return false;
        const bool result = fCountedRows(aCount);
        fRowsEmitted += aCount;
        if (!result)
          fStop = true;
        list->Stop = fStop;
        return result;
      };
    // Each range's filters: the factors of the SELECT's WHERE that restrict
    // its table alone. In an outer join only the preserved table takes
    // them: filtering the partner before the join would turn its rows that
    // fail the WHERE into rows without partner that may pass it.
    for (int32_t j = 0; j < list->GetCount(); ++j) {
      if (fJoinKind != qvSqlRowJoinInner && !list->GetRange(j)->Preserved)
        continue;
      // A range read through its key relation does not read them.
      if (list->GetRange(j)->RunsKeyRange())
        continue;
      TqvSqlOwned<TqvSqlNodeList> filters;
      TqvSqlOwned<TqvSqlNodeList> none;
      CollectTableFilters(list->GetRange(j)->GetTable(), nullptr, filters, none, nullptr);
      list->GetRange(j)->SetFilterFactors(std::move(filters));
    }
    list->Execute(
        aContext, term, fReverse, aRowData,
        [this, list](void* aRowData, void*) {
          const bool result = EmitRow(aRowData);
          if (!result)
            fStop = true;
          list->Stop = fStop;
          return result;
        },
        this);
    list->CountedRows = nullptr;
    for (int32_t j = 0; j < list->GetCount(); ++j)
      list->GetRange(j)->SetFilterFactors(nullptr);
    fRowsRead += list->GetRowsVisited();
  }
  fTermHash.reset();
  if (terms == 1)
    CheckActiveIndexOrder();
  else
    fOutputOrder = qvSqlOutputUnordered;
}

void TqvSqlRowBuilder::RunStandard(TqvSqlContext& aContext, void* aRowData)
{
  // 10. One nested loop over the builder's tables.
  fLog.LogVerbose(u"Was not optimized");
  fOutputOrder = qvSqlOutputOrdered;
  switch (FindOrderIndex()) {
    case 0:
      fOutputOrder = qvSqlOutputUnordered;
      if (fHasOrderBy)
        fTopLimit = -1;
      break;
    case 1:
      fReverse = true;
      break;
    default:
      break;
  }
  const int32_t count = fTables->GetCount();
  if (count == 0)
    return;
  // Every row is kept and sorted by the consumer when they come unordered:
  // a table whose records take more than half the block cache is read in
  // storage order, the order's index staying the table's active one. Along
  // the index most record reads went to a block the cache had dropped (a
  // table of 1,000,000 rows took 90 MB against a 64 MB cache: a block read
  // per row).
  std::optional<TActiveIndexBack> walked;
  if (fOutputOrder == qvSqlOutputOrdered && !fReverse && fSortsUnorderedRows > 0 && fTopLimit < 0 && count == 1 &&
      !fContains)
    if (auto* proxy = dynamic_cast<TqvSqlTableProxy*>(GetTable(0));
        proxy && RecordsOutgrowCache(*proxy, fSortsUnorderedRows)) {
      walked.emplace(*proxy);
      proxy->SetActiveIndex(u"");
      fReadInStorageOrder = true;
    }
  if ((fJoinKind == qvSqlRowJoinLeft || fJoinKind == qvSqlRowJoinFull) && count >= 2) {
    fLeftMatches = std::make_unique<TqvNRecordHash>();
    fLeftMatches->AddTable(GetTable(0));
  }
  if ((fJoinKind == qvSqlRowJoinRight || fJoinKind == qvSqlRowJoinFull) && count >= 2) {
    fRightMatches = std::make_unique<TqvNRecordHash>();
    fRightMatches->AddTable(GetTable(1));
  }
  if (fCondition) {
    std::vector<TqvSqlProxyTableRef> refs;
    refs.reserve(size_t(count));
    TqvSqlRowRangeTables tables;
    for (int32_t i = 0; i < count; ++i)
      tables.push_back(&refs.emplace_back(GetTable(i)));
    fCondition->AssignRowRangeLevels(&aContext, tables);
  }
  void* rowData = aRowData ? aRowData : this;
  fCurrentLevel = count - 1;
  struct TClearFilter {
    TqvSqlIntegerConjunction& Filter;
    ~TClearFilter() { Filter.Clear(); }
  } clearFilter{fRowFilter};
  if (fCondition && !fContains)
    fRowFilter.Build(fCondition, true);
  RunLevel(rowData);

  // 11. Rows of the preserved side that found no partner.
  if (fLeftMatches)
    CompleteOuterJoin(0, 1, *fLeftMatches, rowData);
  if (fRightMatches)
    CompleteOuterJoin(1, 0, *fRightMatches, rowData);
}

void TqvSqlRowBuilder::CompleteOuterJoin(int32_t aPreserved, int32_t aPartner, TqvNRecordHash& aMatches,
                                         void* aRowData)
{
  GetTable(aPartner)->ClearRecord();
  fTables->GetRange(aPreserved)->ScanTable(*fContext, false, [&] {
    if (!aMatches.ContainsCurrent())
      WriteRow(aRowData);
    return true;
  });
}

bool TqvSqlRowBuilder::EmitRow(void* aRowData)
{
  if (fTermHash && !fFirstTerm && fTermHash->ContainsCurrent())
    return true;
  bool result = false;
  if (!fStop) {
    result = fRowCallback(fCallbackData, aRowData);
    // The consumer took the row either way: false only asks to stop after
    // it (a SELECT's own TOP answers so for its last row).
    ++fRowsEmitted;
    if (result && fTopLimit >= 0 && fRowsEmitted >= fTopLimit + fTopSkip) {
      fStop = true;
      result = false;
    }
  }
  if (fTermHash && !fLastTerm)
    fTermHash->AddCurrent();
  if (fLeftMatches)
    fLeftMatches->AddCurrent();
  if (fRightMatches)
    fRightMatches->AddCurrent();
  return result;
}

bool TqvSqlRowBuilder::WriteRow(void*)
{
  if (fTopLimit == 0)
    return true;
  if (fTopLimit > 0 && fRowsEmitted < fTopSkip)
    return true;
  platform::Assert(fTargetTable != nullptr);
  fTargetTable->InitRecord();
  for (size_t i = 0; i < fSelected.size(); ++i) {
    IqvSqlFieldProxy* target = fTargetFields[i];
    if (fSelected[i]) {
      platform::Variant value;
      fSelected[i]->GetValue(*fContext, value);
      target->SetValue(value);
    } else {
      target->SetValue(platform::Variant(int32_t(1)));
    }
  }
  if (fCopier->GetCopierCount() > 0)
    fCopier->CopyRecord();
  // A refused row is an error of the statement, never a silent loss.
  const TqvErrorCode code = fTargetTable->InsertRecord();
  if (code != qvErrNone)
    throw EqvSqlException(code);
  return true;
}

void TqvSqlRowBuilder::RunLevel(void* aRowData)
{
  void* rowData = aRowData ? aRowData : this;
  TqvSqlRowRange* range = fTables->GetRange(fCurrentLevel);
  if (fContains)
    RunFullTextSearch(*range, rowData);
  else
    range->ScanTable(*fContext, fReverse, [&] { return NestedLoopRow(rowData); });
}

bool TqvSqlRowBuilder::NestedLoopRow(void* aRowData)
{
  if (fStop)
    return false;
  if (++fRowsRead % 1024 == 0)
    TimeoutCheck();
  TqvSqlContext& context = *fContext;
  if (fCurrentLevel == 0) {
    TqvSqlTruthValue truth = qvSqlTrue;
    if (fCondition && !fContains) {
      truth = TqvSqlIntegerConjunction::kUndecided;
      if (!fRowFilter.IsEmpty()) {
        // The leading integer comparisons answer most rows from the
        // record's bytes.
        TqvSqlTableProxy* table = nullptr;
        const TqvRecordRangeCheck* check = fRowFilter.FieldRangeCheck(table);
        const TqvRecordRangeCheck::TAnswer answer =
            check ? check->Answer(table->GetRecordBuffer()) : TqvRecordRangeCheck::TAnswer::Ask;
        if (answer == TqvRecordRangeCheck::TAnswer::Refused)
          truth = qvSqlFalse;
        else if (answer == TqvRecordRangeCheck::TAnswer::Passes)
          truth = qvSqlTrue;
        else
          truth = fRowFilter.Check(context);
      }
      if (truth == TqvSqlIntegerConjunction::kUndecided)
        truth = fCondition->GetTruthValue(context);
    }
    if (truth == qvSqlTrue) {
      // A consumer answering false asks the loops to stop.
      if (!EmitRow(aRowData))
        fStop = true;
    }
  } else if (fJoinKind != qvSqlRowJoinInner || !fCondition ||
             fCondition->GetTruthValueFromLevel(fCurrentLevel, context) == qvSqlTrue) {
    --fCurrentLevel;
    struct TLevelBack {
      int32_t& Level;
      ~TLevelBack() { ++Level; }
    } back{fCurrentLevel};
    RunLevel(aRowData);
  }
  if (fTopLimit >= 0 && fRowsEmitted >= fTopLimit + fTopSkip)
    fStop = true;
  return !fStop;
}

void TqvSqlRowBuilder::RunFullTextSearch(TqvSqlRowRange& aRange, void* aRowData)
{
  const std::u16string indexName = fContains->GetTargetName();
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aRange.GetTable());
  if (!proxy)
    throw EqvSqlException(qvErrNotSupported);
  proxy->SetActiveIndex(indexName);
  if (!proxy->IsFullTextIndexActive())
    throw EqvSqlException(qvNoCode, u"The index \"" + indexName +
                                        u"\" is not a full-text index. Only full-text indices can be used in a "
                                        u"CONTAINS clause");
  // The words are searched through the main-index token key: a 16-bit
  // count and the token's units (then the location, when the key has one:
  // the range covers every location).
  auto* cursor = dynamic_cast<TqvServerTableCursor*>(proxy->GetCursor());
  auto* keys = cursor ? dynamic_cast<TqvMainIndexTokenKeyEngine*>(cursor->GetKeyEngine()) : nullptr;
  if (!keys)
    throw EqvSqlException(qvErrNotSupported);
  std::vector<uint8_t> low(keys->GetKeyLength());
  std::vector<uint8_t> high(keys->GetKeyLength());

  TqvSqlContext& context = *fContext;
  const auto wordRecords = [&](TqvSqlFullTextSearchFactor& aFactor, TqvSqlRefNrSet& aSet) {
    platform::Variant value;
    if (TqvSqlSimpleExpression* expression = aFactor.GetExpression())
      expression->GetValue(context, value);
    if (value.IsNull() || value.IsEmpty())
      return;
    // BuildTokenKey cuts the word to the key's token size, as the index
    // cut the tokens it stores.
    const std::u16string word = value.AsString();
    keys->BuildTokenKey(word, 0, low.data());
    keys->BuildTokenKey(word, std::numeric_limits<uint32_t>::max(), high.data());
    const TqvErrorCode code = cursor->DoSetRange(1, 0, true, high.data(), true, 0, 1, true, low.data(), true);
    if (code != qvErrNone)
      throw EqvSqlException(code);
    try {
      proxy->ScanRecords([&](TqvSqlRefNr aRefNr) {
        aSet.Add(aRefNr);
        return true;
      });
    } catch (...) {
      proxy->CancelRange();
      throw;
    }
    proxy->CancelRange();
  };
  const auto allRecords = [&](TqvSqlRefNrSet& aSet) {
    proxy->SetActiveIndex(u"");
    proxy->ScanRecords([&](TqvSqlRefNr aRefNr) {
      aSet.Add(aRefNr);
      return true;
    });
    proxy->SetActiveIndex(indexName);
  };

  TqvSqlRefNrSet result;
  for (int32_t t = 0; t < fContains->GetTermCount(); ++t) {
    TqvSqlFullTextSearchTerm* term = fContains->GetTerm(t);
    TqvSqlRefNrSet group;
    for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
      TqvSqlFullTextSearchFactor* factor = term->GetFactor(f);
      TqvSqlRefNrSet words;
      wordRecords(*factor, words);
      if (f == 0) {
        if (factor->GetNot()) {
          allRecords(group);
          group.Filter(words, true);
        } else {
          group.AddAll(words);
        }
      } else {
        // AND NOT removes the word's records, AND keeps only them.
        group.Filter(words, factor->GetNot());
      }
    }
    result.AddAll(group);
  }
  // NOT CONTAINS (...) keeps the records the search does not find.
  if (fCondition && fCondition->GetTermCount() == 1 && fCondition->GetTerm(0)->GetFactorCount() == 1 &&
      fCondition->GetTerm(0)->GetFactor(0)->GetNot()) {
    TqvSqlRefNrSet complement;
    allRecords(complement);
    complement.Filter(result, true);
    result.Clear();
    result.AddAll(complement);
  }

  // The records are read in natural order: the token index holds no key of
  // a record to position on.
  proxy->SetActiveIndex(u"");
  bool going = true;
  result.ForEach([&](TqvSqlSetRefNr aRefNr) {
    if (!going)
      return;
    const TqvErrorCode code = proxy->ReadRecordByID(aRefNr);
    if (code != qvErrNone)
      throw EqvSqlException(code);
    going = NestedLoopRow(aRowData);
  });
}

// ---------------------------------------------------------------------------
// Start-up

void qvsqlRowBuilderInitialize()
{
  SetSqlQueryEngine(&gRowBuilderFactory);
}

void qvsqlRowBuilderFinalize()
{
  if (GetSqlQueryEngine() == &gRowBuilderFactory)
    SetSqlQueryEngine(nullptr);
}

}  // namespace quill
