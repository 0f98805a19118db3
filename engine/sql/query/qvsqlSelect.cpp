#include "engine/sql/query/qvsqlSelect.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlDicTables.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableExpValues.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// Releases the node lock however binding ends.
class TNodeLockGuard {
 public:
  explicit TNodeLockGuard(TqvSqlLockNode& aNode) : fNode(aNode) { fNode.Lock(); }
  ~TNodeLockGuard() { fNode.Unlock(); }
  TNodeLockGuard(const TNodeLockGuard&) = delete;
  TNodeLockGuard& operator=(const TNodeLockGuard&) = delete;

 private:
  TqvSqlLockNode& fNode;
};

// Sets a flag for the lifetime of the guard.
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& aFlag) : fFlag(aFlag) { fFlag = true; }
  ~TFlagGuard() { fFlag = false; }
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& fFlag;
};

// While set, a walk without queries lists here every query it passes by.
thread_local std::vector<TqvSqlSELECT*>* tPassedQueries = nullptr;

void IgnoreVisit(void*, TqvSqlNode*, void*) {}

void UnresolveVisit(void*, TqvSqlNode* aNode, void*)
{
  if (auto* ref = platform::As<TqvSqlFieldRef>(aNode))
    ref->Unresolve();
}

// Walks aRoot with aVisit while every query the walk passes by is listed in
// aQueries.
void WalkListingQueries(TqvSqlNode& aRoot, TqvSqlNodeCallback aVisit,
                        std::vector<TqvSqlSELECT*>& aQueries)
{
  tPassedQueries = &aQueries;
  try {
    aRoot.ForEachNode(aVisit, nullptr, nullptr, false);
  } catch (...) {
    tPassedQueries = nullptr;
    throw;
  }
  tPassedQueries = nullptr;
}

// An aggregate of this query's own, or one of a nested query that belongs
// to an enclosing query, does not make this query an aggregate one.
void MarkAggregatesVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* aggregate = platform::As<TqvSqlAggregate>(aNode);
  auto* select = static_cast<TqvSqlSELECT*>(aUserData);
  if (aggregate && TqvSqlSELECT::AggregatingQuery(*aggregate) == select)
    aggregate->MarkSelect(*select);
}

// The stamps of copied queries: unique across threads.
std::atomic<uint64_t> gCopyStamps{0};

uint64_t NextCopyStamp() noexcept
{
  return gCopyStamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

// An IN sub-query standing directly in aSelect's clauses.
bool IsInSubQueryOf(const TqvSqlSELECT& aQuery, const TqvSqlSELECT* aSelect)
{
  const TqvSqlNode* parent = aQuery.GetParent();
  return parent && parent->InheritsFrom(TqvSqlInSub::ClassInfo) && TqvSqlSELECT::EnclosingSelect(&aQuery) == aSelect;
}

struct TNestedBind {
  TqvSqlSELECT* Select;
  TqvSqlContext* Context;
  bool OuterAggregates;  // aggregates of nested queries over outer columns count here
};

// Binds the queries nested directly in a clause of the scan's SELECT; with
// OuterAggregates, an aggregate of theirs over outer columns belongs to
// the SELECT (the aggregate list collects it there) and makes it an
// aggregate query.
void BindNestedVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* scan = static_cast<TNestedBind*>(aUserData);
  if (auto* select = platform::As<TqvSqlSELECT>(aNode)) {
    if (select != scan->Select && !select->IsBound() && TqvSqlSELECT::EnclosingSelect(select) == scan->Select)
      select->Bind(false, *scan->Context);
    return;
  }
  // Without outer aggregates (the WHERE walk) only the queries count: no
  // class test per node for them.
  if (!scan->OuterAggregates)
    return;
  auto* aggregate = platform::As<TqvSqlAggregate>(aNode);
  if (aggregate && TqvSqlSELECT::EnclosingSelect(aggregate) != scan->Select &&
      TqvSqlSELECT::AggregatingQuery(*aggregate) == scan->Select)
    scan->Select->SetHasAggregates();
}

// The types DISTINCT cannot compare.
bool IsDistinctRefused(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtInterval:
    case qvtBlob:
    case qvtBlobMemo:
    case qvtBlobGraphic:
    case qvtByteArray:
    case qvtRecRev:
    case qvtBlobWideMemo:
      return true;
    default:
      return static_cast<int32_t>(aType) > 30;
  }
}

// The first factor of the selection's expression when it is a column
// factor (wildcards are recognised by it).
TqvSqlFieldRef* FirstFactorColumnRef(TqvSqlSelection* aItem)
{
  TqvSqlSimpleExpression* expression = aItem ? aItem->GetExpression() : nullptr;
  if (!expression || expression->GetTermCount() == 0 || expression->GetTerm(0)->GetFactorCount() == 0)
    return nullptr;
  auto* column = dynamic_cast<TqvSqlFacColumn*>(expression->GetTerm(0)->GetFactor(0));
  return column ? column->GetFieldRef() : nullptr;
}

// A new selection under aParent selecting aTable.aColumn (unqualified for
// an empty table name), resolved to aField.
TqvSqlSelection* NewColumnSelection(TqvSqlNode* aParent, std::u16string_view aTable, std::u16string_view aColumn,
                                    IqvSqlFieldProxy* aField)
{
  TqvSqlOwned<TqvSqlSelection> item(platform::Create<TqvSqlSelection>(aParent));
  item->SetExpression(CreateColumnExpression(item.get(), aTable, aField, aColumn));
  return item.release();
}

std::u16string ProxyCorrelationName(IqvSqlTableProxy& aTable)
{
  std::u16string alias = aTable.GetAlias();
  return alias.empty() ? aTable.GetTableName() : alias;
}

// The name a column of the entry is qualified with: the FROM item's
// correlation name, else the table's.
std::u16string EntryCorrelationName(TqvInternalTableRef& aEntry)
{
  if (aEntry.GetFromItem())
    return aEntry.GetFromItem()->GetCorrelationName();
  return aEntry.GetTable() ? ProxyCorrelationName(*aEntry.GetTable()) : aEntry.GetName();
}

// Whether an item of the query's select list holds an aggregate of its own.
bool SelectsAggregate(const TqvSqlSELECT& aSelect)
{
  if (aSelect.GetHasAggregates())
    return true;
  if (TqvSqlSelectionList* list = aSelect.GetSelectionList())
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (list->GetSelection(i)->ContainsAggregate(false))
        return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Destruction and clauses

TqvSqlSELECT::~TqvSqlSELECT()
{
  fOrderByScope.reset();
  try {
    ReleaseBeforeFree();
  } catch (...) {
    // Nothing may leave a destructor; the tables are dropped below.
  }
  FreeClauses();
  fInternalTables.reset();
  sLive.fetch_sub(1, std::memory_order_relaxed);
}

void TqvSqlSELECT::FreeClauses()
{
  fSelection.reset();
  fFrom.reset();
  fGroupBy.reset();
  fWhere.reset();
  fWhereShared.reset();
  fWhereOrigin.reset();
  fCopyPattern.reset();
  fHaving.reset();
  fOrderBy.reset();
}

void TqvSqlSELECT::SetSelectionList(TqvSqlSelectionList* aList)
{
  fSelection.reset(aList);
}

void TqvSqlSELECT::SetFromList(TqvSqlTableRefList* aList)
{
  fFrom.reset(aList);
}

void TqvSqlSELECT::SetWhere(TqvSqlCondExp* aCondition)
{
  fWhereWithoutQueries = false;
  fWhereQueriesKnown = false;
  fWhereShared.reset();
  fWhereOrigin.reset();
  fCopyPattern.reset();
  fWhere.reset(aCondition);
}

void TqvSqlSELECT::SetHaving(TqvSqlCondExp* aCondition)
{
  fHaving.reset(aCondition);
}

void TqvSqlSELECT::SetGroupBy(TqvSqlGroupColumnList* aList)
{
  fGroupBy.reset(aList);
}

void TqvSqlSELECT::SetOrderBy(TqvSqlOrderList* aList)
{
  fOrderBy.reset(aList);
}

void TqvSqlSELECT::SetIntoTable(std::u16string_view aName)
{
  if (fIntoTable.Text() != aName)
    fIntoTable.SetText(std::u16string(aName));
}

void TqvSqlSELECT::SetIntoDatabase(std::u16string_view aName)
{
  if (fIntoDatabase.Text() != aName)
    fIntoDatabase.SetText(std::u16string(aName));
}

bool TqvSqlSELECT::AddAlias(std::u16string_view aName, int32_t aIndex)
{
  if (FindAlias(aName) >= 0)
    return false;
  fAliases.emplace_back(std::u16string(aName), aIndex);
  return true;
}

// ---------------------------------------------------------------------------
// Binding

void TqvSqlSELECT::Bind(bool aPrepareOnly, TqvSqlContext& aContext)
{
  if (fNeedsSimplify) {
    // Every local rewrite, so that wildcards and bare columns stand as
    // column factors before the select list is read; not again when the
    // statement's simplification has just found nothing more to change.
    if (!TqvSqlRewritePass::SettledInLastPass(fSimplifiedIn)) {
      TqvSqlRewritePass rewritePass;
      for (int32_t pass = 0; pass < 10000 && Simplify(); ++pass) {
      }
    }
    fNeedsSimplify = false;
  }
  if (fTopCount != -1) {
    if (fTopCount < 0)
      throw EqvInternalSQLException(u"TOP must specify a value >= 0");
    if (fTopStart != -1 && fTopStart < 1)
      throw EqvInternalSQLException(u"The optional start value on TOP must be 1 or greater");
  }
  if (aPrepareOnly)
    return;

  for (TqvSqlNode* node = this; node; node = node->GetParent())
    if (auto* query = platform::As<TqvSqlSELECT>(node))
      query->fMayHoldBinding = true;
  if (fTablesChanged) {
    fTablesChanged = false;
    Unbind();
  }
  TNodeLockGuard lock(*this);
  // Whether the WHERE may hold nested queries to bind below: the walk that
  // unresolves its columns passes them by and tells, so that a condition
  // without queries (the common case, and often a large tree) is walked
  // once, not twice.
  bool whereMayHoldQueries = true;
  fWhereQueriesKnown = false;
  // That walk lists the queries it passes by as well: when it lists them
  // all, the binding of the nested queries below takes that list instead
  // of walking the condition a second time (nothing in between adds a
  // query to the WHERE or takes one from it).
  std::vector<TqvSqlSELECT*> whereQueries;
  bool whereQueriesListed = false;
  if (!IsNestedInStatement()) {
    // No reference resolved anywhere since the clauses' references were
    // last known unresolved: there is nothing to unresolve, and the walk
    // only lists the WHERE's queries. Not even that when no other query
    // and no FROM item but this query's own exists: the WHERE holds none.
    const bool unresolved = fColumnsUnresolvedAt == TqvSqlFieldRef::ResolutionCount();
    if (Where()) {
      if (unresolved && LiveCount() == 1 && TqvSqlTableRef::LiveCount() == (fFrom ? fFrom->GetCount() : 0)) {
        whereMayHoldQueries = false;
        fWhereWithoutQueries = true;
        whereQueriesListed = true;
      } else {
        const uint64_t passed = QueriesPassedBy();
        WalkListingQueries(*Where(), unresolved ? &IgnoreVisit : &UnresolveVisit, whereQueries);
        whereMayHoldQueries = QueriesPassedBy() != passed;
        fWhereWithoutQueries = !whereMayHoldQueries;
        whereQueriesListed = QueriesPassedBy() - passed == whereQueries.size();
      }
    }
    if (fHaving && !unresolved)
      fHaving->ForEachNode(&UnresolveVisit, nullptr, nullptr, false);
    fColumnsUnresolvedAt = TqvSqlFieldRef::ResolutionCount();
  }

  fInternalTables->Clear();
  ForgetOwnColumns();
  fAliases.clear();
  fBound = false;
  ChooseCorrelatedTableReading(aContext);
  if (fFrom)
    for (int32_t i = 0; i < fFrom->GetCount(); ++i)
      SqlAddTableRefToSelect(*fFrom->GetTableRef(i), aContext, this, *fInternalTables, fAliases);

  // Two plain FROM items of one name without correlation names.
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i) {
    TqvInternalTableRef* first = fInternalTables->GetItem(i);
    if (first->GetPreOpened() || !first->GetFromItem() || !first->GetFromItem()->GetAlias().empty())
      continue;
    for (int32_t j = i + 1; j < fInternalTables->GetCount(); ++j) {
      TqvInternalTableRef* second = fInternalTables->GetItem(j);
      if (second->GetPreOpened() || !second->GetFromItem() || !second->GetFromItem()->GetAlias().empty())
        continue;
      if (SqlNamesEqual(first->GetFromItem()->GetTableName(), second->GetFromItem()->GetTableName()))
        throw EqvInternalSQLException(u"Ambiguous table reference: %s", {second->GetFromItem()->GetTableName()});
    }
  }

  OpenTables(aContext);
  fBoundLive = fLiveRequested;
  ExpandWildcards(aContext);

  if (Where()) {
    // The rewrite's copies of a reference, and references written alike,
    // name one column: resolved once. A WHERE of one comparison seldom
    // names a column twice, and setting the sharing up costs about what
    // one resolution does.
    std::optional<TqvSqlSharedColumnResolution> shared;
    if (fWhere->GetTermCount() > 1 || (fWhere->GetTermCount() == 1 && fWhere->GetTerm(0)->GetFactorCount() > 1))
      shared.emplace(*this, fWhere.get());
    fWhere->CheckAssignment(&aContext, qvtBoolean);
  }
  if (fHaving)
    fHaving->CheckAssignment(&aContext, qvtBoolean);

  GetColumnList().Clear();
  if (fSelection)
    for (int32_t i = 0; i < fSelection->GetCount(); ++i)
      fSelection->GetSelection(i)->AddToColumnList(*this);

  fHasAggregates = false;
  if (fSelection)
    fSelection->ForEachNode(&MarkAggregatesVisit, this, nullptr, false);

  if (fDistinct)
    CheckDistinctTypes(aContext);
  fBound = true;

  // The queries nested in the selection list, WHERE and HAVING are bound
  // with this one, not when a row first reaches them: a table or column
  // they name that does not exist is refused whatever the rows.
  try {
    TNestedBind scan{this, &aContext, true};
    if (fSelection)
      fSelection->ForEachNode(&BindNestedVisit, &scan, nullptr, true);
    if (fHaving)
      fHaving->ForEachNode(&BindNestedVisit, &scan, nullptr, true);
    scan.OuterAggregates = false;
    if (Where() && whereMayHoldQueries) {
      // Only the queries themselves count here: a walk that passes them by
      // lists them in walk order without entering them (a large condition
      // would otherwise be walked to the last node of every nested query).
      // A derived table passed by is counted but not listed: then the walk
      // goes into everything, as it finds the queries inside it.
      std::vector<TqvSqlSELECT*> queries;
      const uint64_t passed = QueriesPassedBy();
      if (whereQueriesListed) {
        queries = std::move(whereQueries);
      } else {
        WalkListingQueries(*Where(), &IgnoreVisit, queries);
      }
      if (whereQueriesListed || QueriesPassedBy() - passed == queries.size()) {
        for (size_t i = 0; i < queries.size(); ++i)
          if (!StandsForEarlierCopy(queries, i))
            BindNestedVisit(&scan, queries[i], nullptr);
        fWhereQueries = std::move(queries);
        fWhereQueriesKnown = true;
      } else {
        Where()->ForEachNode(&BindNestedVisit, &scan, nullptr, true);
      }
    } else {
      // No WHERE, or one the walk above found without queries.
      fWhereQueries.clear();
      fWhereQueriesKnown = true;
    }
  } catch (...) {
    fBound = false;
    throw;
  }
}

void TqvSqlSELECT::OpenTables(TqvSqlContext& aContext)
{
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i) {
    TqvInternalTableRef* entry = fInternalTables->GetItem(i);
    if (entry->GetPreOpened()) {
      if (!entry->GetTable())
        RaiseCannotOpenTable(entry->GetName());
      // A derived table needs a correlation name, except in routine bodies
      // and loops, where the query is run as written.
      TqvSqlTableExp* expression = entry->GetTableExp();
      if (expression && !entry->GetIsJoin() && entry->GetTable()->GetAlias().empty() &&
          !SqlInsideRoutineOrLoop(this)) {
        TqvSqlRootNode* select = expression->GetSingleSelect();
        std::u16string text = select ? select->ToString() : expression->ToString();
        throw EqvSqlException(qvNoCode, u"Correlation name for subquery expected:\r" + text);
      }
      continue;
    }
    TqvSqlTableRef* item = entry->GetFromItem();
    IqvSqlTableProxy* table = item ? item->Open(aContext, this, fLiveRequested) : nullptr;
    if (!table)
      RaiseCannotOpenTable(entry->GetName());
    entry->SetTable(table);
    // A change of the table outside a use of this query makes it rebind.
    table->SetCursorEvent([this] { TableChanging(); }, this);
  }
}

void TqvSqlSELECT::TableChanging()
{
  IqvSqlLockContainer* container = GetLockContainer();
  if (!container)
    return;
  container->Enter();
  if (container->GetLockCount() == 0 && fBound) {
    // Another statement wants the table for itself: the statement this
    // query stands in (the query itself, or the statement it is nested in,
    // which may hold pointers to its results) unbinds now, letting the
    // table's cursor go. The statements stop at the block they stand in.
    TqvSqlRootNode* statement = this;
    for (TqvSqlNode* node = GetParent(); node && !node->InheritsFrom(TqvSqlStatementBlock::ClassInfo);
         node = node->GetParent())
      if (auto* root = platform::As<TqvSqlRootNode>(node))
        statement = root;
    try {
      statement->Unbind();
    } catch (...) {
      // The table stays open; the next bind starts afresh.
      fTablesChanged = true;
      fBound = false;
    }
  }
  container->Leave();
}

void TqvSqlSELECT::CheckDistinctTypes(TqvSqlContext& aContext)
{
  TqvColumnList& columns = GetColumnList();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TqvColumn& column = columns.GetColumn(i);
    if (!column.GetNode())
      continue;
    TqvFieldType type = column.GetNode()->GetDataType(&aContext);
    if (!IsDistinctRefused(type))
      continue;
    std::u16string position;
    if (TqvSqlFieldRef* ref = column.GetFieldRef())
      position = ref->GetPositionTextSafe();
    RaiseStatementError(platform::Format(
        u"The column %s%s has a data type (%s), which is not supported in DISTINCT operations",
        {column.GetName(), position, std::u16string(qvFieldTypeToDisplayName(type))}));
  }
}

void TqvSqlSELECT::ExpandWildcards(TqvSqlContext& aContext)
{
  fSingleWildcard = fSelection != nullptr;
  if (!fSelection)
    return;
  TqvSqlPlanLog log(GetOwnerBlock());
  if (log.IsVerboseLogging())
    log.LogVerbose(u"* ExpandWildcards");
  if (fSelection->GetCount() != 1)
    fSingleWildcard = false;

  for (int32_t index = fSelection->GetCount() - 1; index >= 0; --index) {
    TqvSqlSelection* item = fSelection->GetSelection(index);
    TqvSqlFieldRef* ref = FirstFactorColumnRef(item);
    if (!item->GetExpression()) {
      fSingleWildcard = false;
      continue;
    }
    if (!ref) {
      fSingleWildcard = false;
      continue;
    }
    if (!ref->GetFieldName().empty()) {
      fSingleWildcard = false;
      continue;
    }
    std::u16string qualifier = ref->GetTableName();
    std::vector<TqvSqlSelection*> generated;
    if (qualifier.empty()) {
      for (int32_t t = 0; t < fInternalTables->GetCount(); ++t) {
        TqvInternalTableRef* entry = fInternalTables->GetItem(t);
        IqvSqlTableProxy* table = entry->GetTable();
        if (!table)
          continue;
        std::u16string name = EntryCorrelationName(*entry);
        for (int32_t c = 0; c < table->GetFieldCount(); ++c) {
          IqvSqlFieldProxy* field = table->GetField(c);
          if (field->IsHidden())
            continue;
          generated.push_back(NewColumnSelection(fSelection->GetItemOwner(), entry->GetIsJoin() ? u"" : name,
                                                 field->GetName(), field));
        }
      }
    } else {
      if (fInternalTables->GetCount() > 1)
        fSingleWildcard = false;
      std::vector<IqvSqlFieldProxy*> fields;
      IqvSqlTableProxy* table = nullptr;
      std::u16string name;
      int32_t entryIndex = FindAlias(qualifier);
      if (entryIndex < 0) {
        // A table known by an alias is not named by its table name.
        entryIndex = fInternalTables->IndexOfName(qualifier);
        if (entryIndex >= 0 && fInternalTables->GetItem(entryIndex)->GetFromItem() &&
            !fInternalTables->GetItem(entryIndex)->GetFromItem()->GetAlias().empty())
          entryIndex = -1;
      }
      if (entryIndex >= 0) {
        TqvInternalTableRef* entry = fInternalTables->GetItem(entryIndex);
        table = entry->GetTable();
        if (table) {
          name = EntryCorrelationName(*entry);
          for (int32_t c = 0; c < table->GetFieldCount(); ++c)
            fields.push_back(table->GetField(c));
        }
      }
      if (!table && fFrom) {
        table = fFrom->GetTableFields(aContext, qualifier, fields);
        if (table)
          name = qualifier;
      }
      if (!table)
        throw EqvInternalSQLException(u"Unable to resolve table or alias " + qualifier + u".");
      for (IqvSqlFieldProxy* field : fields)
        if (!field->IsHidden())
          generated.push_back(NewColumnSelection(fSelection->GetItemOwner(), name, field->GetName(), field));
    }
    // The wildcard item goes; the columns take its place in order.
    fSelection->Delete(index);
    platform::TFreeObject()(item);
    for (size_t g = 0; g < generated.size(); ++g)
      fSelection->Insert(index + static_cast<int32_t>(g), generated[g]);
  }
  if (log.IsVerboseLogging())
    log.LogVerbose(u"Expanded to :\r" + ToString());
}

void TqvSqlSELECT::Unbind()
{
  fWhereWithoutQueries = false;
  fWhereQueriesKnown = false;
  ReleaseBinding(true);
}

bool TqvSqlSELECT::StandsForEarlierCopy(const std::vector<TqvSqlSELECT*>& aQueries, size_t aIndex)
{
  TqvSqlSELECT& query = *aQueries[aIndex];
  if (query.fCopyStamp == 0 || query.fBound || !IsInSubQueryOf(query, this))
    return false;
  for (size_t i = 0; i < aIndex; ++i) {
    TqvSqlSELECT& earlier = *aQueries[i];
    if (earlier.fCopyStamp != query.fCopyStamp || !earlier.fBound)
      continue;
    // The first bound copy decides: an equal uncorrelated one under this
    // query, bound without a refusal, is what binding this one would give
    // (the plan log shows every copy's own bind). Its one column is counted
    // alike bound or not (a wildcard is not).
    return !earlier.fCorrelated && IsInSubQueryOf(earlier, this) && earlier.GetColumnCount() == 1 &&
           query.GetColumnCount() == 1 && earlier.IsEqual(query) && !TqvSqlPlanLog(GetOwnerBlock()).IsLogging();
  }
  return false;
}

void TqvSqlSELECT::ReleaseBeforeFree()
{
  // What the WHERE clause's nodes worked out needs no reset before they are
  // freed (a large condition costs a walk); the queries in it let their
  // tables go while every clause around them stands.
  const bool walk = fMayHoldBinding;
  const bool listed = !fWhereWithoutQueries && fWhereQueriesKnown;
  ReleaseBinding(!fWhereWithoutQueries && !listed);
  if (walk && listed) {
    for (TqvSqlSELECT* query : fWhereQueries)
      query->ReleaseBeforeFree();
    fMayHoldBinding = false;
  }
}

void TqvSqlSELECT::ReleaseBinding(bool aConditions)
{
  TNodeLockGuard lock(*this);
  const bool walk = fMayHoldBinding;
  // The entries let their tables go before the FROM items free them.
  if (walk) {
    if (fInternalTables)
      fInternalTables->Clear();
    ForgetOwnColumns();
    if (fFrom)
      fFrom->Unbind();
  }
  FreeResultProxy();
  fSpareResult.reset();
  fRowBuilder.reset();
  fResultLive = false;
  fResultHasRows = false;
  fCorrelationValid = false;
  fCorrelationRefsKnown = false;
  fCorrelationRefs.clear();
  fCorrelationOuterKnown = false;
  fCorrelationOuterRefs.clear();
  fFoldable = -1;
  fFoldedValid = false;
  fFoldedTable = nullptr;
  fFoldedExpression = nullptr;
  fKeyCountState = -1;
  fOuterNullState = -1;
  fInLoopOrSet = -1;
  fHeldState = -1;
  RenewShareMark();
  if (walk) {
    // A WHERE still shared with the copies of its query (see
    // fWhereShared) was never bound.
    if (fWhere && aConditions)
      fWhere->Unprepare();
    if (fHaving)
      fHaving->Unprepare();
    if (fSelection)
      for (int32_t i = 0; i < fSelection->GetCount(); ++i)
        if (TqvSqlSimpleExpression* expression = fSelection->GetSelection(i)->GetExpression())
          expression->Unprepare();
    if (aConditions || !fWhere)
      fMayHoldBinding = false;
  }
  fBound = false;
}

namespace {

// The query's result is the table of a FROM item (a derived table, an
// operand of a joined table): the item's entry holds the proxy. Asked for
// every query of a prepared statement each time its parameters are set:
// class-record tests, as a failing dynamic_cast compares type names.
bool ServesFromItem(const TqvSqlNode& aQuery)
{
  for (const TqvSqlNode* node = aQuery.GetParent(); node; node = node->GetParent()) {
    if (platform::As<const TqvSqlTableRef>(node))
      return true;
    if (platform::As<const TqvSqlSELECT>(node))
      return false;
  }
  return false;
}

}  // namespace

void TqvSqlSELECT::ReleaseResult()
{
  // A FROM item's query keeps its table (its entry, marked stale by the
  // next run, has it computed again); only what it kept of outer values
  // goes.
  fHeldState = -1;
  if (ServesFromItem(*this)) {
    fFoldedValid = false;
    fCorrelationValid = false;
    return;
  }
  KeepSpareResult();
  fResultLive = false;
  fResultHasRows = false;
  fFoldedValid = false;
  fFoldedTable = nullptr;
  fKeyCountState = -1;
  fOuterNullState = -1;
}

// ---------------------------------------------------------------------------
// Column resolution

IqvSqlFieldProxy* TqvSqlSELECT::ForwardToParent(TqvSqlContext* aContext, bool aInAggregate,
                                                std::u16string_view aTable, std::u16string_view aColumn,
                                                const TqvSqlPosition& aPosition, TqvSqlNode* aRequester,
                                                bool* aOuterReference, bool aRaise)
{
  if (!GetParent())
    return nullptr;
  try {
    return GetParent()->ResolveColumn(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, 1,
                                      aOuterReference, false);
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

IqvSqlFieldProxy* TqvSqlSELECT::ResolveColumn(TqvSqlContext* aContext, bool aInAggregate, std::u16string_view aTable,
                                              std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                              TqvSqlNode* aRequester, uint8_t aFlags, bool* aOuterReference,
                                              bool aRaiseIfUnresolved)
{
  if (!aTable.empty())
    return ResolveQualified(aContext, aTable, aColumn, aPosition, aRequester, aFlags, aOuterReference,
                            aRaiseIfUnresolved, aInAggregate);
  return ResolveUnqualified(aContext, aInAggregate, aColumn, aPosition, aRequester, aOuterReference,
                            aRaiseIfUnresolved);
}

namespace {

bool RequesterInsideAggregate(TqvSqlNode* aRequester)
{
  auto* reference = platform::As<TqvSqlFieldRef>(aRequester);
  return reference && reference->IsInsideAggregate();
}

}  // namespace

IqvSqlFieldProxy* TqvSqlSELECT::ResolveQualified(TqvSqlContext* aContext, std::u16string_view aTable,
                                                 std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                                 TqvSqlNode* aRequester, uint8_t aMode, bool* aOuterReference,
                                                 bool aRaise, bool aInAggregate)
{
  // The qualified name and its position, for the messages only.
  const auto detail = [&] { return std::u16string(aTable) + u"." + std::u16string(aColumn) + aPosition.Text(); };
  IqvSqlFieldProxy* field = nullptr;
  int32_t index = fInternalTables->IndexOfName(aTable);
  TqvInternalTableRef* entry = index >= 0 ? fInternalTables->GetItem(index) : nullptr;
  bool forwarded = false;
  bool knownByAlias = entry && entry->GetFromItem() && !entry->GetFromItem()->GetAlias().empty();

  if (!entry || knownByAlias) {
    int32_t aliasIndex = FindAlias(aTable);
    if (aliasIndex < 0) {
      if (!fResolving && aMode <= 1 && fFrom && aContext) {
        TFlagGuard guard(fResolving);
        field = fFrom->FindColumn(*aContext, aTable, aPosition, aColumn);
      }
      if (!field && IsNestedInStatement()) {
        bool outer = false;
        field = ForwardToParent(aContext, aInAggregate, aTable, aColumn, aPosition, aRequester, &outer, false);
        if (field) {
          if (aOuterReference)
            *aOuterReference = true;
          fCorrelated = true;
          forwarded = true;
        }
      }
      if (!field) {
        if (aRaise)
          RaiseInvalidColumnReference(detail());
        return nullptr;
      }
    } else {
      TqvInternalTableRef* aliased = fInternalTables->GetItem(aliasIndex);
      IqvSqlTableProxy* table = aliased->GetTable();
      if (!table && aliased->GetFromItem() && aContext) {
        table = aliased->GetFromItem()->Open(*aContext, this, fLiveRequested);
        if (table)
          aliased->SetTable(table);
      }
      if (!table) {
        if (aRaise)
          RaiseInvalidColumnReference(detail());
        return nullptr;
      }
      field = table->FieldByName(aColumn);
      if (!field) {
        if (aRaise)
          RaiseUnknownColumn(detail());
        return nullptr;
      }
    }
  } else {
    // The FROM item holding the requester (a reference inside a derived
    // table does not see the tables beside it).
    TqvSqlTableRef* holder = nullptr;
    if (fFrom && aRequester)
      for (int32_t i = 0; i < fFrom->GetCount() && !holder; ++i)
        if (fFrom->GetTableRef(i)->IsAncestorOf(aRequester))
          holder = fFrom->GetTableRef(i);
    if (holder && holder != entry->GetFromItem()) {
      if (aRaise)
        RaiseUnknownColumn(detail());
      return nullptr;
    }
    IqvSqlTableProxy* table = entry->GetTable();
    if (!table && entry->GetFromItem() && aContext) {
      table = entry->GetFromItem()->Open(*aContext, this, fLiveRequested);
      if (table)
        entry->SetTable(table);
    }
    if (!table) {
      if (aRaise)
        RaiseUnknownColumn(detail());
      return nullptr;
    }
    field = table->FieldByName(aColumn);
    if (!field) {
      if (aRaise)
        RaiseUnknownColumn(detail());
      return nullptr;
    }
  }

  // A correlated reference inside an aggregate is aggregated here. A
  // column of an enclosing query is one value for all of this query's
  // groups, so only columns of this query's own tables must be grouped.
  // A column reference leaves out whether it lies inside an aggregate (a
  // walk to the root): it is asked here, the one place that reads it.
  if (fGroupBy && aMode == 1 && !aInAggregate && !forwarded && !fGroupBy->ContainsColumnName(aColumn) &&
      !RequesterInsideAggregate(aRequester))
    throw EqvInternalSQLException(u"Correlated column referenced must appear in the grouping list:%s.%s %s",
                                  {aTable, aColumn, aPosition.Text()});
  return field;
}

bool TqvSqlSELECT::OwnColumnsCurrent() const
{
  const int32_t count = fInternalTables->GetCount();
  if (static_cast<size_t>(count) != fOwnColumnTables.size())
    return false;
  for (int32_t i = 0; i < count; ++i)
    if (fInternalTables->GetItem(i)->GetTable() != fOwnColumnTables[static_cast<size_t>(i)])
      return false;
  return true;
}

void TqvSqlSELECT::ForgetOwnColumns()
{
  fOwnColumns.clear();
  fOwnColumnTables.clear();
}

IqvSqlFieldProxy* TqvSqlSELECT::FindOwnColumn(std::u16string_view aColumn)
{
  if (fOwnColumns.empty())
    return nullptr;
  if (!OwnColumnsCurrent()) {
    ForgetOwnColumns();
    return nullptr;
  }
  // A name is remembered only when none remembered matches it, so no two
  // match each other: one written as remembered (the usual case) is the
  // only match, found without comparing cases.
  for (const TOwnColumn& column : fOwnColumns)
    if (column.Name.size() == aColumn.size() &&
        std::memcmp(column.Name.data(), aColumn.data(), aColumn.size() * sizeof(char16_t)) == 0)
      return column.Field;
  for (const TOwnColumn& column : fOwnColumns)
    if (column.Name.size() == aColumn.size() && platform::SameText(column.Name, aColumn))
      return column.Field;
  return nullptr;
}

void TqvSqlSELECT::RememberOwnColumn(std::u16string_view aColumn, IqvSqlFieldProxy* aField)
{
  if (fOwnColumns.empty() || !OwnColumnsCurrent()) {
    fOwnColumns.clear();
    fOwnColumnTables.clear();
    for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
      fOwnColumnTables.push_back(fInternalTables->GetItem(i)->GetTable());
  }
  fOwnColumns.push_back({std::u16string(aColumn), aField});
}

IqvSqlFieldProxy* TqvSqlSELECT::ResolveUnqualified(TqvSqlContext* aContext, bool aInAggregate,
                                                   std::u16string_view aColumn, const TqvSqlPosition& aPosition,
                                                   TqvSqlNode* aRequester, bool* aOuterReference, bool aRaise)
{
  // A name that one plain table of this query's own answered before
  // answers the same while the tables stay: the search below then reads
  // nothing else (a name of several tables goes by their join marks, and
  // a join or derived table by its own rules, which may change; those and
  // the refusals are searched every time).
  if (IqvSqlFieldProxy* known = FindOwnColumn(aColumn))
    return known;
  IqvSqlFieldProxy* hit = nullptr;
  TqvInternalTableRef* hitEntry = nullptr;
  int32_t found = 0;
  bool plainTables = true;
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i) {
    TqvInternalTableRef* entry = fInternalTables->GetItem(i);
    IqvSqlTableProxy* table = entry->GetTable();
    if (!table)
      continue;
    TqvSqlTableExp* expression = entry->GetTableExp();
    if (!expression && entry->GetFromItem())
      expression = entry->GetFromItem()->GetTableExp();
    if (expression)
      plainTables = false;
    if (expression && expression->IsAmbiguousJoinColumn(aColumn))
      throw EqvInternalSQLException(u"Ambiguous column reference:\"%s\" %s", {aColumn, aPosition.Text()});
    IqvSqlFieldProxy* field = table->FieldByName(aColumn);
    if (!field)
      continue;
    ++found;
    if (!hit) {
      hit = field;
      hitEntry = entry;
      continue;
    }
    if (field->GetJoinColumnMark()) {
      hit = field;
      hitEntry = entry;
      continue;
    }
    if (hit->GetJoinColumnMark())
      continue;
    std::u16string earlier;
    if (hitEntry->GetIsJoin())
      earlier = u"join result";
    else if (hitEntry->GetFromItem() && !hitEntry->GetFromItem()->GetAlias().empty())
      earlier = hitEntry->GetFromItem()->GetAlias();
    else
      earlier = hitEntry->GetTable() ? hitEntry->GetTable()->GetTableName() : hitEntry->GetName();
    std::u16string later = EntryCorrelationName(*entry);
    throw EqvInternalSQLException(u"Ambiguous column reference:\"%s\" - member of %s and %s %s",
                                  {aColumn, later, earlier, aPosition.Text()});
  }
  if (hit) {
    if (found == 1 && plainTables)
      RememberOwnColumn(aColumn, hit);
    return hit;
  }

  bool parentCorrelated = false;
  IqvSqlFieldProxy* field =
      ForwardToParent(aContext, aInAggregate, u"", aColumn, aPosition, aRequester, &parentCorrelated, false);
  if (!field) {
    if (aRaise)
      RaiseUnknownColumn(std::u16string(aColumn) + aPosition.Text());
    return nullptr;
  }
  // The parent's answer, else (for a nested query) the column is outer
  // unless its table is named like one of this query's FROM items. A
  // query that read an outer column once stays correlated.
  bool outer = parentCorrelated;
  if (!parentCorrelated && IsNestedInStatement()) {
    bool ownTable = false;
    IqvSqlTableProxy* table = field->GetTableProxy();
    if (table && fFrom)
      for (int32_t i = 0; i < fFrom->GetCount() && !ownTable; ++i)
        ownTable = SqlNamesEqual(table->GetTableName(), fFrom->GetTableRef(i)->GetCorrelationName());
    outer = !ownTable;
  }
  fCorrelated = fCorrelated || outer;
  if (outer && aOuterReference)
    *aOuterReference = true;
  return field;
}

// ---------------------------------------------------------------------------
// Filter use

bool TqvSqlSELECT::CanActAsFilter()
{
  return Where() && Where()->IsSelfContained();
}

void TqvSqlSELECT::PrepareFilter(TqvSqlContext& aContext)
{
  if (!Where())
    throw EqvInternalSQLException(u"No WHERE clause in SQL expression");
  Where()->BindTypes(&aContext);
}

TqvSqlTruthValue TqvSqlSELECT::EvaluateFilter(TqvSqlContext& aContext)
{
  if (!Where())
    throw EqvInternalSQLException(u"No WHERE clause in SQL expression");
  TqvSqlTruthValue value = Where()->GetTruthValue(aContext);
  return value;
}

void TqvSqlSELECT::GetFilterValue(TqvSqlContext& aContext, platform::Variant& aValue)
{
  if (!Where())
    throw EqvInternalSQLException(u"No WHERE clause in SQL expression");
  Where()->GetValue(aContext, aValue);
}

// ---------------------------------------------------------------------------
// Statement questions and rewriting

bool TqvSqlSELECT::Simplify()
{
  // Found nothing to change in this pass: nothing under the query has
  // changed since (every change below it comes through here, and any other
  // change renews the pass), so the walk would find nothing again.
  if (TqvSqlRewritePass::IsSettled(fSimplifiedIn))
    return false;
  fSimplifiedIn = 0;
  fWhereWithoutQueries = false;
  fWhereQueriesKnown = false;
  // A step may change the WHERE clause's shape.
  fWhereOrigin.reset();
  RenewShareMark();
  if (fNeedsSimplify && fPlainFromTables.empty() && fFrom)
    for (int32_t i = 0; i < fFrom->GetCount(); ++i)
      if (fFrom->GetTableRef(i)->IsNamedTable())
        fPlainFromTables.push_back(fFrom->GetTableRef(i)->GetCorrelationName());
  // The conditions' own rewrites keep the pass's marks; every other change
  // may move conditions or the tables they are read against.
  auto renewed = [] {
    TqvSqlRewritePass::Renew();
    return true;
  };
  if (fSelection && fSelection->Rewrite())
    return renewed();
  if (FlattenFromList())
    return renewed();
  if (fFrom)
    for (int32_t i = 0; i < fFrom->GetCount(); ++i)
      if (fFrom->GetTableRef(i)->Simplify())
        return renewed();
  if (Where() && Where()->Rewrite())
    return true;
  if (fHaving && fHaving->Rewrite())
    return true;
  if (SimplifyOuterJoin() || SimplifyInToJoin() || SimplifyExistsToIn() || SimplifyCorrelatedTable())
    return renewed();
  fSimplifiedIn = TqvSqlRewritePass::SettledMark();
  return false;
}

namespace {

// A column reference [database.][table.]column as a value expression under
// aParent, resolved when the query is bound.
TqvSqlSimpleExpression* NewColumnReference(TqvSqlNode* aParent, std::u16string_view aDatabase,
                                           std::u16string_view aTable, std::u16string_view aColumn)
{
  TqvSqlSimpleExpression* expression = CreateColumnExpression(aParent, aTable, nullptr, aColumn);
  if (!aDatabase.empty())
    static_cast<TqvSqlFacColumn*>(expression->GetTerm(0)->GetFactor(0))->GetFieldRef()->SetDatabaseName(aDatabase);
  return expression;
}

// A FROM item under aOwner that reads aTable under aAlias (none when
// empty).
TqvSqlTableRef* NewNamedItem(TqvSqlNode* aOwner, std::u16string_view aTable, std::u16string_view aAlias)
{
  TqvSqlOwned<TqvSqlTableRef> item(platform::Create<TqvSqlTableRef>(aOwner));
  item->SetTableName(aTable);
  if (!aAlias.empty())
    item->SetAlias(aAlias);
  return item.release();
}

// SELECT [DISTINCT] <column, or * when empty> FROM aTable [aAlias] as a new
// query under aParent; DISTINCT is marked as made by a rewrite.
TqvSqlSELECT* NewSingleTableQuery(TqvSqlNode* aParent, std::u16string_view aTable, std::u16string_view aAlias,
                                  std::u16string_view aQualifier, std::u16string_view aColumn)
{
  TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(aParent));
  if (!aColumn.empty()) {
    select->SetDistinct(true);
    select->SetDistinctByRewrite(true);
  }
  auto* selection = platform::Create<TqvSqlSelectionList>(select.get());
  select->SetSelectionList(selection);
  auto* item = platform::Create<TqvSqlSelection>(selection->GetItemOwner());
  selection->Add(item);
  if (aColumn.empty()) {
    TqvSqlSimpleExpression* all = CreateColumnExpression(item, u"", nullptr, u"");
    static_cast<TqvSqlFacColumn*>(all->GetTerm(0)->GetFactor(0))->GetFieldRef()->SetAllColumns(true);
    item->SetExpression(all);
  } else {
    item->SetExpression(CreateColumnExpression(item, aQualifier, nullptr, aColumn));
  }
  auto* from = platform::Create<TqvSqlTableRefList>(select.get());
  select->SetFromList(from);
  from->Add(NewNamedItem(from->GetItemOwner(), aTable, aAlias));
  return select.release();
}

// aQuery as the derived table of the FROM item aItem, shaped as the parser
// shapes "(query) alias": a table expression holding the parenthesised one.
void SetDerivedQuery(TqvSqlTableRef& aItem, TqvSqlSELECT* aQuery)
{
  TqvSqlOwned<TqvSqlSELECT> query(aQuery);
  TqvSqlOwned<TqvSqlTableExp> expression(platform::Create<TqvSqlTableExp>(&aItem));
  auto* nested = platform::Create<TqvSqlTableExp>(expression.get());
  expression->SetNestedTableExp(nested);
  auto* nonJoin = platform::Create<TqvSqlNonJoinTableExp>(nested);
  nested->SetNonJoinTableExp(nonJoin);
  auto* term = platform::Create<TqvSqlNonJoinTableTerm>(nonJoin);
  nonJoin->SetTerm(term);
  auto* primary = platform::Create<TqvSqlNonJoinTablePrimary>(term);
  term->SetFirstPrimary(primary);
  query->SetParent(primary);
  primary->SetSelect(query.release());
  aItem.SetTableExp(expression.release());
}

// Unqualified column references named aColumn in a clause (not looking
// into its sub-queries).
struct TUnqualifiedSearch {
  std::u16string_view Column;
  bool Found = false;
};

void UnqualifiedVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& search = *static_cast<TUnqualifiedSearch*>(aUserData);
  if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode); ref && !ref->IsCall() && ref->GetTableName().empty() &&
                                                         platform::SameText(ref->GetFieldName(), search.Column))
    search.Found = true;
}

// Qualifies the unqualified plain column references of a clause.
void QualifyVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode);
      ref && !ref->IsCall() && !ref->IsAllColumns() && ref->GetTableName().empty() && !ref->GetFieldName().empty())
    ref->SetTableName(*static_cast<const std::u16string*>(aUserData));
}

// The equality "x.c = y.d" of two qualified plain columns, one of table
// aFirst and the other of aSecond: the two column names.
bool EquiJoinBetween(TqvSqlCondFactor& aFactor, std::u16string_view aFirst, std::u16string_view aSecond,
                     std::u16string& aFirstColumn, std::u16string& aSecondColumn)
{
  auto* comparison = platform::As<TqvSqlCPSimple>(aFactor.GetPredicate());
  if (aFactor.GetNot() || !comparison || comparison->GetOperator() != qvRelOpEqual || comparison->GetClause() ||
      !comparison->GetLeft() || !comparison->GetRight())
    return false;
  std::u16string leftTable, leftColumn, rightTable, rightColumn;
  if (!comparison->GetLeft()->GetColumnRef(leftTable, leftColumn) ||
      !comparison->GetRight()->GetColumnRef(rightTable, rightColumn) || leftTable.empty() || rightTable.empty())
    return false;
  if (platform::SameText(leftTable, aFirst) && platform::SameText(rightTable, aSecond)) {
    aFirstColumn = leftColumn;
    aSecondColumn = rightColumn;
    return true;
  }
  if (platform::SameText(rightTable, aFirst) && platform::SameText(leftTable, aSecond)) {
    aFirstColumn = rightColumn;
    aSecondColumn = leftColumn;
    return true;
  }
  return false;
}

}  // namespace

// An outer join whose null-supplying side every OR term of WHERE compares:
// the rows the join adds with NULLs on that side fail every term, so the
// inner join gives the same rows.
bool TqvSqlSELECT::SimplifyOuterJoin()
{
  if (!fFrom || !Where() || Where()->GetTermCount() == 0)
    return false;
  for (int32_t i = 0; i < fFrom->GetCount(); ++i) {
    TqvSqlTableExp* expression = fFrom->GetTableRef(i)->GetTableExp();
    TqvSqlJoinTableExp* join = expression ? expression->GetJoinTableExp() : nullptr;
    if (!join || (join->GetKind() != qvSqlJoinLeft && join->GetKind() != qvSqlJoinRight))
      continue;
    TqvSqlTableRef* nullSide = join->GetKind() == qvSqlJoinLeft ? join->GetRightTableRef() : join->GetLeftTableRef();
    if (!nullSide || nullSide->IsDerivedTable() || nullSide->IsTableFunction())
      continue;
    const std::u16string name = nullSide->GetCorrelationName();
    bool everyTerm = true;
    for (int32_t t = 0; t < Where()->GetTermCount() && everyTerm; ++t) {
      TqvSqlCondTerm* term = Where()->GetTerm(t);
      bool compared = false;
      for (int32_t f = 0; f < term->GetFactorCount() && !compared; ++f)
        compared = term->GetFactor(f)->IsComparisonOnTable(name);
      everyTerm = compared;
    }
    if (everyTerm) {
      join->SetKind(qvSqlJoinInner);
      return true;
    }
  }
  return false;
}

// a.c IN (SELECT d FROM s) in the only OR term of WHERE, with a the only
// FROM item: the FROM list gets the item (SELECT DISTINCT d FROM s)
// "flattened_in_table_1" and the IN becomes flattened_in_table_1.d = a.c.
// Both keep exactly the rows of a whose c equals some d; the sub-query must
// have no WHERE, grouping or TOP of its own, and no unqualified column
// of this query may take the name d.
bool TqvSqlSELECT::SimplifyInToJoin()
{
  if (!Where() || !fFrom || fFrom->GetCount() != 1 || !fSelection || fSelection->GetCount() == 0)
    return false;
  TqvSqlTableRef* item = fFrom->GetTableRef(0);
  const std::u16string alias = item->GetAlias();
  if (alias.empty())
    return false;
  const std::u16string prefix = platform::UpperCase(alias + u".");
  for (int32_t i = 0; i < fSelection->GetCount(); ++i)
    if (platform::UpperCase(platform::Trim(fSelection->GetSelection(i)->ToString())).rfind(prefix, 0) != 0)
      return false;
  std::u16string column, subTable, subCorrelation, subColumn;
  TqvSqlCondFactor* factor = nullptr;
  if (!Where()->FindInSubQueryOnColumn(item->GetDatabaseName(), alias, column, subTable, subCorrelation, subColumn,
                                      factor) ||
      subTable.empty() || subColumn.empty())
    return false;
  auto* in = platform::As<TqvSqlCPIn>(factor->GetPredicate());
  auto* list = in ? platform::As<TqvSqlInSub>(in->GetList()) : nullptr;
  auto* sub = list ? dynamic_cast<TqvSqlSELECT*>(list->GetSubQuery()) : nullptr;
  if (!sub || sub->GetWhere() || sub->GetGroupBy() || sub->GetHaving() || sub->GetTopCount() >= 0 ||
      !sub->GetIntoTable().empty() || !sub->GetFromList() || sub->GetFromList()->GetCount() != 1 ||
      !sub->GetFromList()->GetTableRef(0)->GetDatabaseName().empty() ||
      sub->GetFromList()->GetTableRef(0)->GetColumnList())
    return false;
  TUnqualifiedSearch search{subColumn};
  for (TqvSqlNode* clause : std::initializer_list<TqvSqlNode*>{fSelection.get(), Where(), fGroupBy.get(),
                                                               fHaving.get(), fOrderBy.get()})
    if (clause)
      clause->ForEachNode(&UnqualifiedVisit, &search, nullptr, false);
  if (search.Found)
    return false;

  const std::u16string derivedName = u"flattened_in_table_" + platform::IntToStr(fFrom->GetCount());
  const std::u16string subAlias = platform::SameText(subCorrelation, subTable) ? std::u16string() : subCorrelation;
  TqvSqlTableRef* derived = NewNamedItem(fFrom->GetItemOwner(), u"", derivedName);
  fFrom->Add(derived);
  SetDerivedQuery(*derived, NewSingleTableQuery(derived, subTable, subAlias, u"", subColumn));

  auto* equality = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(equality);
  equality->SetLeft(NewColumnReference(equality, u"", derivedName, subColumn));
  equality->SetOperator(qvRelOpEqual);
  equality->SetRight(NewColumnReference(equality, item->GetDatabaseName(), alias, column));
  Where()->Unprepare();
  return true;
}

// EXISTS (SELECT ... FROM s WHERE s.d = a.c) in the only OR term of WHERE,
// with a the only FROM item of this query: the factor becomes
// a.c IN (SELECT DISTINCT s.d FROM s). For a NULL a.c, EXISTS is FALSE and
// IN FALSE or NULL: a WHERE keeps the row in neither case. A sub-query
// whose select list aggregates without GROUP BY has its one row whether or
// not a row of s qualifies: its EXISTS stays.
bool TqvSqlSELECT::SimplifyExistsToIn()
{
  if (!Where() || Where()->GetTermCount() != 1 || !fFrom || fFrom->GetCount() != 1)
    return false;
  TqvSqlTableRef* outer = fFrom->GetTableRef(0);
  const std::u16string outerName = outer->GetCorrelationName();
  TqvSqlCondTerm* term = Where()->GetTerm(0);
  for (int32_t f = 0; f < term->GetFactorCount(); ++f) {
    TqvSqlCondFactor* factor = term->GetFactor(f);
    auto* exists = platform::As<TqvSqlCPExists>(factor->GetPredicate());
    auto* sub = exists ? dynamic_cast<TqvSqlSELECT*>(exists->GetSubQuery()) : nullptr;
    if (factor->GetNot() || !sub || !sub->GetWhere() || sub->GetWhere()->GetTermCount() != 1 ||
        sub->GetWhere()->GetTerm(0)->GetFactorCount() != 1 || sub->GetHaving() || sub->GetGroupBy() ||
        sub->GetTopCount() >= 0 || !sub->GetFromList() || sub->GetFromList()->GetCount() != 1 ||
        SelectsAggregate(*sub))
      continue;
    TqvSqlTableRef* inner = sub->GetFromList()->GetTableRef(0);
    if (!inner->IsNamedTable() || !inner->GetDatabaseName().empty() || inner->GetColumnList())
      continue;
    const std::u16string innerName = inner->GetCorrelationName();
    std::u16string innerColumn, outerColumn;
    if (platform::SameText(innerName, outerName) ||
        !EquiJoinBetween(*sub->GetWhere()->GetTerm(0)->GetFactor(0), innerName, outerName, innerColumn, outerColumn))
      continue;

    // Unqualified columns of the select list are this query's own (its one
    // FROM item) unless the query runs where variables exist.
    if (fSelection && !IsInsideRoutineOrLoop()) {
      std::u16string qualifier = outerName;
      fSelection->ForEachNode(&QualifyVisit, &qualifier, nullptr, false);
    }
    const std::u16string innerAlias = inner->GetAlias();
    const std::u16string innerTable = inner->GetTableName();
    auto* replacement = platform::Create<TqvSqlCondFactor>(term);
    auto* in = platform::Create<TqvSqlCPIn>(replacement);
    replacement->SetPredicate(in);
    in->SetValue(NewColumnReference(in, u"", outerName, outerColumn));
    auto* list = platform::Create<TqvSqlInSub>(in);
    in->SetList(list);
    list->SetSubQuery(NewSingleTableQuery(list, innerTable, innerAlias, innerName, innerColumn));
    term->RemoveFactor(factor);
    factor->Free();
    term->InsertFactor(f, replacement);
    Where()->Unprepare();
    return true;
  }
  return false;
}

// The one table of a sub-query joined to its enclosing query by an
// equality becomes the derived table (SELECT * FROM t) t, read once per
// run of the statement instead of once per outer row.
bool TqvSqlSELECT::SimplifyCorrelatedTable()
{
  if (!Where() || Where()->GetTermCount() != 1 || !fFrom || fFrom->GetCount() != 1 ||
      (GetParent() && GetParent()->InheritsFrom(TqvSqlCPExists::ClassInfo)))
    return false;
  TqvSqlTableRef* item = fFrom->GetTableRef(0);
  if (!item->IsNamedTable() || !item->GetDatabaseName().empty() || item->GetColumnList() ||
      item->HasCorrelatedCopy())
    return false;
  const std::u16string name = item->GetCorrelationName();
  TqvSqlCondTerm* term = Where()->GetTerm(0);
  bool joined = false;
  for (int32_t f = 0; f < term->GetFactorCount() && !joined; ++f)
    joined = term->GetFactor(f)->IsEquiJoinOn(name);
  // The walk up to the statement is asked last: it costs more than every
  // other test together, and most queries fail one of them.
  if (!joined || !IsNestedInStatement())
    return false;
  const std::u16string table = item->GetTableName();
  const std::u16string alias = item->GetAlias();
  SetDerivedQuery(*item, NewSingleTableQuery(item, table, alias, u"", u""));
  item->SetTableName(u"");
  item->SetAlias(name);
  std::u16string column, other;
  for (int32_t f = 0; f < term->GetFactorCount() && column.empty(); ++f)
    if (!term->GetFactor(f)->FindEquiJoinColumn(name, column, other))
      column.clear();
  item->SetCorrelatedCopy(table, alias, column);
  return true;
}

namespace {

void FindWritingNodeVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* ref = platform::As<TqvSqlFieldRef>(aNode); ref && ref->IsCall())
    *static_cast<bool*>(aUserData) = true;
  else if (auto* select = platform::As<TqvSqlSELECT>(aNode); select && !select->GetIntoTable().empty())
    *static_cast<bool*>(aUserData) = true;
}

// Whether the batch statement holding aQuery only reads its tables and
// writes no plan log: a query (a SELECT or a query expression) without
// INTO that calls no stored routine (a routine might write the tables it
// reads).
bool StatementOnlyReads(TqvSqlNode* aQuery)
{
  TqvSqlNode* statement = aQuery;
  while (statement->GetParent() && !platform::As<TqvSqlBlock>(statement->GetParent()))
    statement = statement->GetParent();
  auto* batch = platform::As<TqvSqlBlock>(statement->GetParent());
  if (!batch || batch->GetLogging() ||
      (!platform::As<TqvSqlSELECT>(statement) && !platform::As<TqvSqlTableExp>(statement)))
    return false;
  bool writes = false;
  statement->ForEachNode(&FindWritingNodeVisit, &writes, nullptr, true);
  return !writes;
}

}  // namespace

// The copy the correlated-table rewrite made is read once per run of the
// statement, and the sub-query then reads it per outer row through an index
// it adds to the copy. A stored table with an index of its own that leads
// with the joined column gives the same rows read in place through that
// index, without the copy and the index build, as long as nothing changes
// the table while the statement runs: the statement only reads. A statement
// that writes the plan log keeps the copy, whose building and indexing the
// log describes.
void TqvSqlSELECT::ChooseCorrelatedTableReading(TqvSqlContext& aContext)
{
  if (!fFrom || fFrom->GetCount() != 1)
    return;
  TqvSqlTableRef* item = fFrom->GetTableRef(0);
  if (!item->HasCorrelatedCopy() || item->GetCorrelatedColumn().empty())
    return;
  bool inPlace = StatementOnlyReads(this);
  if (inPlace) {
    item->ReadInPlace();
    IqvSqlTableProxy* table = item->Open(aContext, this, false);
    auto* proxy = dynamic_cast<TqvSqlTableProxy*>(table);
    auto* field = proxy ? proxy->FieldByName(item->GetCorrelatedColumn()) : nullptr;
    std::vector<std::u16string> indices;
    inPlace = field && !item->GetIsView() && !proxy->IsOwnTemporaryTable() &&
              !dynamic_cast<TqvSqlDicTable*>(table) &&
              (proxy->FindIndexesForField(field, false, false, false, indices) > 0 ||
               proxy->FindIndexesForField(field, true, false, false, indices) > 0);
  }
  if (!inPlace)
    item->ReadCopy();
}

namespace {

// A joined table inside any number of parentheses, without set operations.
bool IsParenthesisedJoin(const TqvSqlTableExp* aExpression)
{
  for (; aExpression && aExpression->GetTermCount() == 0; aExpression = aExpression->GetNestedTableExp())
    if (aExpression->GetJoinTableExp())
      return true;
  return false;
}

}  // namespace

bool TqvSqlSELECT::FlattenFromList()
{
  if (!fFrom)
    return false;
  for (int32_t i = 0; i < fFrom->GetCount(); ++i) {
    TqvSqlTableRef* item = fFrom->GetTableRef(i);
    TqvSqlTableExp* expression = item->GetTableExp();
    // A parenthesised joined table without a correlation name is a table
    // reference, not a derived table: the parentheses go.
    if (expression && item->GetAlias().empty() && !item->GetColumnList() && expression->GetTermCount() == 0 &&
        !expression->GetJoinTableExp() && !expression->GetNonJoinTableExp())
      if (TqvSqlTableExp* nested = expression->GetNestedTableExp(); nested && nested->GetTermCount() == 0) {
        if (TqvSqlJoinTableExp* inner = nested->GetJoinTableExp()) {
          TqvSqlNodePtr copy = inner->Clone(expression);
          expression->SetNestedTableExp(nullptr);
          expression->SetJoinTableExp(static_cast<TqvSqlJoinTableExp*>(copy.release()));
          return true;
        }
        if (TqvSqlTableExp* deeper = nested->GetNestedTableExp(); deeper && IsParenthesisedJoin(deeper)) {
          TqvSqlNodePtr copy = deeper->Clone(expression);
          expression->SetNestedTableExp(static_cast<TqvSqlTableExp*>(copy.release()));
          return true;
        }
      }
    TqvSqlJoinTableExp* join = expression ? expression->GetJoinTableExp() : nullptr;
    if (!join || expression->GetTermCount() > 0 || !join->GetLeftTableRef() || !join->GetRightTableRef())
      continue;
    // The operands take the join's place in the FROM list, left first: the
    // columns of * come in the order the FROM clause names the tables.
    if (join->GetKind() == qvSqlJoinCross) {
      TqvSqlNodePtr left = join->GetLeftTableRef()->Clone(fFrom->GetItemOwner());
      TqvSqlNodePtr right = join->GetRightTableRef()->Clone(fFrom->GetItemOwner());
      fFrom->Delete(i);
      fFrom->Insert(i, right.release());
      fFrom->Insert(i, left.release());
      return true;
    }
    TqvSqlCondExp* on = join->GetOnCondition();
    if (join->GetKind() != qvSqlJoinInner || join->GetNatural() || join->GetUsingList() || !on ||
        on->GetTermCount() != 1)
      continue;
    // An inner join on one conjunction: every factor of the ON condition
    // goes into every OR term of WHERE.
    if (!Where()) {
      fCopyPattern.reset();
      fWhereOrigin.reset();
      fWhere.reset(platform::Create<TqvSqlCondExp>(this));
      fWhere->AddTerm(platform::Create<TqvSqlCondTerm>(fWhere.get()));
    }
    TqvSqlCondTerm* onTerm = on->GetTerm(0);
    for (int32_t t = 0; t < Where()->GetTermCount(); ++t) {
      TqvSqlCondTerm* term = Where()->GetTerm(t);
      for (int32_t f = 0; f < onTerm->GetFactorCount(); ++f) {
        TqvSqlNodePtr copy = onTerm->GetFactor(f)->Clone(term);
        term->AddFactor(static_cast<TqvSqlCondFactor*>(copy.release()));
      }
    }
    TqvSqlNodePtr left = join->GetLeftTableRef()->Clone(fFrom->GetItemOwner());
    TqvSqlNodePtr right = join->GetRightTableRef()->Clone(fFrom->GetItemOwner());
    fFrom->Delete(i);
    fFrom->Insert(i, right.release());
    fFrom->Insert(i, left.release());
    Where()->Unprepare();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text, stream, copying, comparison

std::u16string TqvSqlSELECT::ToString() const
{
  std::u16string text = u"SELECT";
  if (fDistinct)
    text += u" DISTINCT";
  if (fTopCount >= 0) {
    text += u" TOP " + platform::IntToStr(fTopCount);
    if (fTopPercent)
      text += u" PERCENT";
    if (fTopStart != -1)
      text += u", " + platform::IntToStr(fTopStart);
  }
  std::u16string selection = fSelection ? fSelection->ToString() : std::u16string();
  if (!platform::Trim(selection).empty())
    text += selection;
  else
    text += u" *";
  std::u16string into = GetIntoTable();
  if (!into.empty()) {
    text += u" INTO ";
    std::u16string database = GetIntoDatabase();
    if (!database.empty())
      text += database + u".";
    text += into;
  }
  text += u" FROM";
  if (fFrom)
    text += fFrom->ToString();
  if (const TqvSqlCondExp* where = WhereView())
    text += u" WHERE" + where->ToString();
  if (fGroupBy)
    text += u" GROUP BY" + fGroupBy->ToString();
  if (fHaving)
    text += u" HAVING" + fHaving->ToString();
  if (fOrderBy)
    text += u" ORDER BY " + fOrderBy->ToString();
  return text;
}

void TqvSqlSELECT::SaveToPSM(TqvSqlPSMWriter& aWriter) const
{
  aWriter.WriteBoolean(fDistinct);
  aWriter.WriteInt32(fTopCount);
  aWriter.WriteInt32(fTopStart);
  aWriter.WriteBoolean(fTopPercent);
  aWriter.WriteOptionalNode(fSelection.get());
  aWriter.WriteAnsiString(GetIntoTable());
  aWriter.WriteAnsiString(GetIntoDatabase());
  if (!fFrom)
    RaiseStatementError(u"SELECT without FROM list");
  aWriter.WriteNode(*fFrom);
  aWriter.WriteOptionalNode(WhereView());
  aWriter.WriteOptionalNode(fGroupBy.get());
  aWriter.WriteOptionalNode(fHaving.get());
  aWriter.WriteOptionalNode(fOrderBy.get());
}

void TqvSqlSELECT::LoadFromPSM(TqvSqlPSMReader& aReader)
{
  Unbind();
  FreeClauses();
  fDistinct = aReader.ReadBoolean();
  fTopCount = aReader.ReadInt32();
  // The first stream form stored "no TOP" as 0.
  if (aReader.GetVersion() < 2 && fTopCount == 0)
    fTopCount = -1;
  fTopStart = aReader.ReadInt32();
  fTopPercent = aReader.ReadBoolean();
  fSelection = aReader.ReadOptionalNodeAs<TqvSqlSelectionList>(this);
  fIntoTable = TqvSqlName::FromText(aReader.ReadAnsiString());
  fIntoDatabase = TqvSqlName::FromText(aReader.ReadAnsiString());
  fFrom = aReader.ReadNodeAs<TqvSqlTableRefList>(this);
  fWhere = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  fGroupBy = aReader.ReadOptionalNodeAs<TqvSqlGroupColumnList>(this);
  fHaving = aReader.ReadOptionalNodeAs<TqvSqlCondExp>(this);
  fOrderBy = aReader.ReadOptionalNodeAs<TqvSqlOrderList>(this);
  fNeedsSimplify = true;
  fSimplifiedIn = 0;
  fWhereWithoutQueries = false;
  fWhereQueriesKnown = false;
  RenewShareMark();
}

namespace {

// A clone of aNode under aParent, required to be of class T.
template <class T>
TqvSqlOwned<T> CloneAs(const T* aNode, TqvSqlNode* aParent)
{
  if (!aNode)
    return nullptr;
  TqvSqlNodePtr copy = aNode->Clone(aParent);
  auto* typed = dynamic_cast<T*>(copy.get());
  if (!typed)
    throw EqvInternalSQLException(copy->ClassName() + u" not compatible with " + T::ClassInfo.ClassName());
  (void)copy.release();
  return TqvSqlOwned<T>(typed);
}

}  // namespace

void TqvSqlSELECT::MakeOwnWhere() const
{
  auto& self = const_cast<TqvSqlSELECT&>(*this);
  self.fWhere = CloneAs(fWhereShared->Where.get(), &self);
  self.fWhereOrigin = std::move(self.fWhereShared);
}

bool TqvSqlSELECT::WheresEqual(const TqvSqlSELECT& aOther) const
{
  // Two copies whose clauses come from one shared clause (and have not
  // changed since): equal as far as that clause is equal to itself, asked
  // once per shared clause.
  const TSharedWhere* mine = fWhere ? fWhereOrigin.get() : fWhereShared.get();
  if (mine && mine == (aOther.fWhere ? aOther.fWhereOrigin.get() : aOther.fWhereShared.get())) {
    const TSharedWhere& shared = *mine;
    int8_t selfEqual = shared.SelfEqual.load(std::memory_order_relaxed);
    if (selfEqual < 0) {
      selfEqual = shared.Where->IsEqual(*shared.Where) ? 1 : 0;
      shared.SelfEqual.store(selfEqual, std::memory_order_relaxed);
    }
    return selfEqual == 1;
  }
  return NodesEqual(WhereView(), aOther.WhereView());
}

void TqvSqlSELECT::TakeWhereOf(const TqvSqlSELECT& aSource)
{
  // Only within the pass that settled the source: its clause does not
  // change before the pass ends (a change would clear the mark).
  const bool settled = TqvSqlRewritePass::IsSettled(aSource.fSimplifiedIn);
  if (settled && aSource.fWhereShared) {
    fWhereShared = aSource.fWhereShared;
    return;
  }
  if (settled && aSource.fWhere) {
    if (!aSource.fCopyPattern || aSource.fCopyPatternIn != aSource.fSimplifiedIn) {
      // A clause holding queries of its own is cloned for every copy: the
      // nested queries bind and run for each copy as they did.
      const uint64_t passed = QueriesPassedBy();
      aSource.fWhere->ForEachNode(&IgnoreVisit, nullptr, nullptr, false);
      if (QueriesPassedBy() != passed) {
        fWhere = CloneAs(aSource.fWhere.get(), this);
        return;
      }
      auto shared = std::make_shared<TSharedWhere>();
      shared->Where = CloneAs(aSource.fWhere.get(), static_cast<TqvSqlNode*>(nullptr));
      aSource.fCopyPattern = std::move(shared);
      aSource.fCopyPatternIn = aSource.fSimplifiedIn;
    }
    fWhereShared = aSource.fCopyPattern;
    return;
  }
  fWhere = CloneAs(aSource.WhereView(), this);
}

void TqvSqlSELECT::Assign(const TqvSqlNode& aSource)
{
  const auto& source = AssignSource<TqvSqlSELECT>(aSource);
  if (&source == this)
    return;
  Unbind();
  FreeClauses();
  TqvSqlColumnListOwner::Assign(aSource);
  fDistinct = source.fDistinct;
  fTopCount = source.fTopCount;
  fTopStart = source.fTopStart;
  fTopPercent = source.fTopPercent;
  fSelection = CloneAs(source.fSelection.get(), this);
  fFrom.reset(platform::Create<TqvSqlTableRefList>(this));
  if (source.fFrom)
    fFrom->Assign(*source.fFrom);
  TakeWhereOf(source);
  fGroupBy = CloneAs(source.fGroupBy.get(), this);
  fHaving = CloneAs(source.fHaving.get(), this);
  fOrderBy = CloneAs(source.fOrderBy.get(), this);
  SetIntoTable(source.GetIntoTable());
  SetIntoDatabase(source.GetIntoDatabase());
  fNeedsSimplify = true;
  // A copy made within the pass that found nothing to change in the source
  // (a sub-query in a factor that distribution repeats) is as settled as
  // the source: neither the rest of the pass nor its bind walks it again.
  fSimplifiedIn = TqvSqlRewritePass::IsSettled(source.fSimplifiedIn) ? source.fSimplifiedIn : 0;
  // Only the rewrite's copies take a stamp: their source, settled in this
  // thread's pass, stands in the tree being rewritten (a tree other
  // threads may copy at the same time is not written to).
  fCopyStamp = 0;
  if (fSimplifiedIn != 0) {
    if (source.fCopyStamp == 0)
      source.fCopyStamp = NextCopyStamp();
    fCopyStamp = source.fCopyStamp;
  }
}

bool TqvSqlSELECT::IsEqual(const TqvSqlNode& aOther) const
{
  const auto* other = EqualCandidate<TqvSqlSELECT>(aOther);
  if (!other || other->fDistinct != fDistinct)
    return false;
  // TOP picks rows out of the answer: queries that differ in it are
  // different sets even where the rest is equal.
  if (other->fTopCount != fTopCount || other->fTopStart != fTopStart || other->fTopPercent != fTopPercent)
    return false;
  if (!SqlNamesEqual(GetIntoTable(), other->GetIntoTable()) ||
      !SqlNamesEqual(GetIntoDatabase(), other->GetIntoDatabase()))
    return false;
  return NodesEqual(fSelection.get(), other->fSelection.get()) && NodesEqual(fFrom.get(), other->fFrom.get()) &&
         WheresEqual(*other) && NodesEqual(fGroupBy.get(), other->fGroupBy.get()) &&
         NodesEqual(fHaving.get(), other->fHaving.get()) && NodesEqual(fOrderBy.get(), other->fOrderBy.get());
}

void TqvSqlSELECT::ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool aIncludeQueries)
{
  if (!aIncludeQueries) {
    NoteQueryPassedBy();
    if (tPassedQueries)
      tPassedQueries->push_back(this);
    return;
  }
  aCallback(aUserData, this, aData);
  VisitChild(fSelection.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fFrom.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(Where(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fGroupBy.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fHaving.get(), aCallback, aUserData, aData, aIncludeQueries);
  VisitChild(fOrderBy.get(), aCallback, aUserData, aData, aIncludeQueries);
}

// ---------------------------------------------------------------------------
// What the statement and expression layers ask of a query

int32_t TqvSqlSELECT::GetColumnCount() const
{
  // Before binding (the rewrites ask then): the items of the select list.
  if (!fBound)
    return fSelection ? fSelection->GetCount() : 0;
  int32_t count = 0;
  const TqvColumnList& columns = GetColumnList();
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (!columns.GetColumn(i).IsHidden())
      ++count;
  return count;
}

bool TqvSqlSELECT::GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const
{
  if (!fSelection || aIndex < 0 || aIndex >= fSelection->GetCount())
    return false;
  TqvSqlFieldRef* ref = SqlSelectionColumnRef(fSelection->GetSelection(aIndex));
  if (!ref || ref->IsCall() || ref->GetFieldName().empty())
    return false;
  aTable = ref->GetTableName();
  aColumn = ref->GetFieldName();
  return true;
}

TqvSqlNode* TqvSqlSELECT::GetWhereCondition() const
{
  return Where();
}

int32_t TqvSqlSELECT::GetFromItemCount() const
{
  return fFrom ? fFrom->GetCount() : 0;
}

IqvSqlTableRef* TqvSqlSELECT::GetFromItem(int32_t aIndex) const
{
  if (!fFrom)
    throw EqvInternalSQLException(u"Index out of range");
  return fFrom->GetTableRef(aIndex);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

int32_t gQueryEngineInitCount = 0;

}  // namespace

void qvsqlQueryEngineInitialize()
{
  if (gQueryEngineInitCount++ > 0)
    return;
  RegisterSqlNodeClass(TqvSqlGroupColumn::ClassInfo);
  RegisterSqlNodeClass(TqvSqlGroupColumnList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlJoinTableExp::ClassInfo);
  RegisterSqlNodeClass(TqvSqlNonJoinTableExp::ClassInfo);
  RegisterSqlNodeClass(TqvSqlNonJoinTablePrimary::ClassInfo);
  RegisterSqlNodeClass(TqvSqlNonJoinTableTerm::ClassInfo);
  RegisterSqlNodeClass(TqvSqlOrderColumn::ClassInfo);
  RegisterSqlNodeClass(TqvSqlOrderItem::ClassInfo);
  RegisterSqlNodeClass(TqvSqlOrderList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSELECT::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSelection::ClassInfo);
  RegisterSqlNodeClass(TqvSqlSelectionList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTableExp::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTableRef::ClassInfo);
  RegisterSqlNodeClass(TqvSqlTableRefList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUsingItem::ClassInfo);
  RegisterSqlNodeClass(TqvSqlUsingList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlValueItem::ClassInfo);
  RegisterSqlNodeClass(TqvSqlValueList::ClassInfo);
  RegisterSqlNodeClass(TqvSqlValueListList::ClassInfo);
}

void qvsqlQueryEngineFinalize()
{
  if (gQueryEngineInitCount > 0)
    --gQueryEngineInitCount;
}

}  // namespace quill
