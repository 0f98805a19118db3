// Grouped and aggregate-only results of a SELECT: the aggregate list, the
// grouping table walked group by group, the one-row result of aggregates
// without GROUP BY (with the COUNT(*) and MIN/MAX shortcuts), and the key
// iteration along an index that serves DISTINCT and COUNT-only grouping.
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectFill.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseText.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "engine/storage/index/qvsdKeyEngineComp.h"
#include "platform/SysUtils.h"

namespace quill {

// Groups folded while the rows are read: the number of each group by its
// key bytes, and each group's aggregate counters (in the order of the
// aggregate list). The grouping table then holds one row per group, whose
// column GroupColumn holds the group's number.
struct TqvSqlFoldedGroups {
  struct THash {
    size_t operator()(const std::string& aKey) const noexcept;
  };
  std::unordered_map<std::string, int32_t, THash> Numbers;
  std::vector<std::vector<std::unique_ptr<TAggCounter>>> Counters;
  int32_t GroupColumn = -1;
};

namespace {

using platform::Variant;

constexpr char16_t kGroupByIndex[] = u"GroupByIndex";
constexpr char16_t kTempDistinctIndex[] = u"tempdistinctindex";
constexpr int32_t kGroupTimeoutEvery = 4096;
constexpr int32_t kWorkTimeoutEvery = 1024;

// The builder of a sub-query (scalar, ALL/ANY, EXISTS, MATCH or IN) may run
// once per outer row: it logs its plan during its first build only.
void MarkSubQueryBuilder(const TqvSqlSELECT& aSelect, IqvSqlRowBuilder* aBuilder)
{
  if (auto* builder = dynamic_cast<TqvSqlRowBuilder*>(aBuilder))
    builder->SetColumnSubQuery(aSelect.IsInSubQuery());
}

TqvSqlTableProxy* AsGroupTableProxy(IqvSqlTableProxy* aProxy)
{
  return dynamic_cast<TqvSqlTableProxy*>(aProxy);
}

TqvSqlSimpleExpression* GroupColumnExpression(const TqvColumn& aColumn)
{
  return dynamic_cast<TqvSqlSimpleExpression*>(aColumn.GetNode());
}

bool IsGroupTextKeyType(TqvFieldType aType)
{
  return aType == qvtChar || aType == qvtWideChar || aType == qvtShortString || aType == qvtNullString ||
         aType == qvtWideString;
}

bool IsIntegerType(TqvFieldType aType)
{
  return aType == qvtByte || aType == qvtWord16 || aType == qvtWord32 || aType == qvtInt8 || aType == qvtInt16 ||
         aType == qvtInt32 || aType == qvtInt64 || aType == qvtAutoInc;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point aStart)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart).count();
}

// Makes the index active again that was active before a walk along
// another one; an index the proxy cannot name (or none) gives storage
// order.
void RestoreActiveIndex(TqvSqlTableProxy& aTable, const std::u16string& aName) noexcept
{
  try {
    if (aName.empty() || aTable.HasIndex(aName))
      aTable.SetActiveIndex(aName);
    else
      aTable.SetActiveIndex(u"");
  } catch (...) {
    // The walk's own outcome is the one to report.
  }
}

// Restores the active index when a walk ends.
struct TIndexRestore {
  TqvSqlTableProxy* Table;
  std::u16string Name;
  ~TIndexRestore() { RestoreActiveIndex(*Table, Name); }
};

void StoreValue(IqvSqlFieldProxy* aField, const Variant& aValue)
{
  if (aValue.IsNull() || aValue.IsEmpty())
    aField->SetNull();
  else
    aField->SetValue(aValue, 0);
}

// Column references of result expressions and HAVING pointed at the
// grouping table for the group walk; the destructor points them back.
class TRedirectedRefs {
 public:
  TRedirectedRefs() = default;
  TRedirectedRefs(const TRedirectedRefs&) = delete;
  TRedirectedRefs& operator=(const TRedirectedRefs&) = delete;
  ~TRedirectedRefs()
  {
    for (auto it = fRefs.rbegin(); it != fRefs.rend(); ++it)
      it->first->SetFieldProxy(it->second);
  }
  void Redirect(TqvSqlFieldRef* aRef, IqvSqlFieldProxy* aOld, IqvSqlFieldProxy* aNew)
  {
    fRefs.emplace_back(aRef, aOld);
    aRef->SetFieldProxy(aNew);
  }

 private:
  std::vector<std::pair<TqvSqlFieldRef*, IqvSqlFieldProxy*>> fRefs;
};

// What the redirection of one expression tree needs.
struct TRedirectScan {
  TqvSqlSELECT* Select = nullptr;
  TqvSqlContext* Context = nullptr;
  // The grouping source fields and the grouping table (nullptr without
  // grouping: every plain reference is refused).
  const std::vector<IqvSqlFieldProxy*>* Sources = nullptr;
  TqvSqlTableProxy* Grouping = nullptr;
  std::vector<TqvSqlFieldRef*> Refs;
  std::vector<TqvSqlSELECT*> Nested;
};

void CollectRefsVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* scan = static_cast<TRedirectScan*>(aUserData);
  if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
    scan->Refs.push_back(ref);
  else if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode); select && select != scan->Select)
    scan->Nested.push_back(select);
}

// The grouping-table column a grouping source field stands in.
TqvSqlFieldProxy* GroupingColumnFor(TqvSqlTableProxy& aGrouping, int32_t aKeyCount, TqvSqlFieldRef& aRef,
                                    IqvSqlFieldProxy& aField)
{
  auto find = [&](std::u16string_view aName) -> TqvSqlFieldProxy* {
    for (int32_t i = 0; i < aKeyCount; ++i)
      if (SqlNamesEqual(aGrouping.GetField(i)->GetName(), aName))
        return aGrouping.GetField(i);
    return nullptr;
  };
  const std::u16string name = aField.GetName();
  if (TqvSqlFieldProxy* field = find(name))
    return field;
  IqvSqlTableProxy* table = aField.GetTableProxy();
  if (table) {
    if (TqvSqlFieldProxy* field = find(SanitizeFieldName(table->GetTableName() + u"." + name)))
      return field;
    if (TqvSqlFieldProxy* field = find(SanitizeFieldName(table->GetAlias() + u"." + name)))
      return field;
  }
  if (aRef.GetTableName().empty())
    for (int32_t i = 0; i < aKeyCount; ++i) {
      const std::u16string column = aGrouping.GetField(i)->GetName();
      const size_t dot = column.find(u'.');
      if (dot != std::u16string::npos && SqlNamesEqual(std::u16string_view(column).substr(dot + 1), name))
        return aGrouping.GetField(i);
    }
  return find(SanitizeFieldName(platform::Trim(aRef.ToString())));
}

// Points the plain column references of aNode (outside aggregates) at the
// grouping table; a reference to a column that is not grouped on raises.
void RedirectReferences(TqvSqlNode* aNode, TRedirectScan& aScan, TRedirectedRefs& aRedirected)
{
  if (!aNode)
    return;
  aScan.Refs.clear();
  aScan.Nested.clear();
  aNode->ForEachNode(&CollectRefsVisit, &aScan, nullptr, true);
  for (TqvSqlSELECT* nested : aScan.Nested)
    if (!nested->IsBound())
      nested->Bind(false, *aScan.Context);
  const std::vector<TqvSqlFieldRef*> refs = aScan.Refs;
  for (TqvSqlFieldRef* ref : refs) {
    if (ref->IsCall())
      continue;
    IqvSqlFieldProxy* field = nullptr;
    try {
      field = ref->GetFieldProxy(aScan.Context, false);
    } catch (const platform::Exception&) {
      field = nullptr;
    }
    if (!field)
      continue;
    const bool outer = ref->IsOuterReference();
    const bool ownQuery = TqvSqlSELECT::EnclosingSelect(ref) == aScan.Select;
    // References inside an aggregate of this query are fed to the
    // aggregate; those of a nested query to it are its own business.
    if ((ref->IsInsideAggregate() || !ownQuery) && !outer)
      continue;
    bool grouped = false;
    if (aScan.Sources)
      for (IqvSqlFieldProxy* source : *aScan.Sources)
        grouped = grouped || source == field;
    if (grouped) {
      TqvSqlFieldProxy* column =
          GroupingColumnFor(*aScan.Grouping, int32_t(aScan.Sources->size()), *ref, *field);
      if (column) {
        aRedirected.Redirect(ref, field, column);
        continue;
      }
    }
    if (ownQuery && !outer)
      throw EqvInternalSQLException(
          u"The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
          {field->GetName()});
  }
}

// Collects the aggregates of a tree that this query aggregates: its own,
// and those of nested queries whose argument reads only its columns.
struct TAggregateScan {
  const TqvSqlNode* Select = nullptr;
  TqvSqlContext* Context = nullptr;
  TqvSqlAggregateList* List = nullptr;
};

void CollectAggregatesVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* scan = static_cast<TAggregateScan*>(aUserData);
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode)) {
    // A nested query is bound first: its references say whether they are
    // correlated.
    if (select != scan->Select && !select->IsBound() && scan->Context)
      try {
        select->Bind(false, *scan->Context);
      } catch (const platform::Exception&) {
        // Its own run reports what is wrong with it.
      }
    return;
  }
  auto* aggregate = dynamic_cast<TqvSqlAggregate*>(aNode);
  if (!aggregate)
    return;
  // An aggregate whose argument reads only columns of enclosing queries
  // belongs to the innermost of them, also from a nested query.
  if (TqvSqlSELECT::AggregatingQuery(*aggregate) == scan->Select)
    scan->List->AddAggregate(aggregate);
}

// The aggregate a result column is, when the column is exactly one
// aggregate factor without a sign of its own (- COUNT(*) is no count).
TqvSqlAggregate* SingleAggregate(TqvSqlSimpleExpression* aExpression)
{
  if (!aExpression)
    return nullptr;
  auto* factor = dynamic_cast<TqvSqlFacAgg*>(aExpression->GetSingleFactor());
  return factor && !factor->GetUnaryMinus() ? &factor->Aggregate() : nullptr;
}

// The type tests of aggregates with an argument.
void CheckAggregateTypes(TqvSqlContext& aContext, TqvSqlAggregateList& aList)
{
  for (int32_t i = 0; i < aList.GetCount(); ++i) {
    TqvSqlAggregate* aggregate = aList.GetItem(i);
    if (!aggregate->GetArgument())
      continue;
    if (!aggregate->IsTypeAllowed(aggregate->GetArgument()->GetDataType(&aContext)))
      throw EqvInternalSQLException(u"The %s aggregate function requires a numeric expression as its argument.",
                                    {std::u16string(SqlAggregateName(aggregate->GetKind()))});
  }
}

// The work column of an aggregate: the values of its argument (the
// integer 1 for COUNT(*)).
TqvSqlFieldDef WorkFieldDef(TqvSqlContext& aContext, TqvSqlAggregate& aAggregate, std::u16string aName)
{
  TqvSqlFieldDef def;
  def.Name = std::move(aName);
  def.WorkColumn = true;
  TqvSqlSimpleExpression* argument = aAggregate.GetArgument();
  if (!argument) {
    def.Type = qvtDouble;
    return def;
  }
  const TqvFieldType type = argument->GetDataType(&aContext);
  if (aAggregate.GetKind() == qvAggAvg && !IsIntegerType(type)) {
    def.Type = qvtDouble;
    def.Decimals = 2;
    return def;
  }
  // An integer AVG keeps its values exact, as without grouping.
  def.Type = type;
  def.Units = argument->GetSize(&aContext);
  def.Decimals = argument->GetDecimals(&aContext);
  return def;
}

// The display name of an aggregate for its work column.
std::u16string AggregateDisplayName(TqvSqlContext& aContext, TqvSqlAggregate& aAggregate)
{
  std::u16string name;
  aAggregate.GetName(&aContext, name);
  return name;
}

// Evaluates each aggregate's argument of the current row into its work
// column (1 for COUNT(*)).
void WriteWorkColumns(TqvSqlContext& aContext, TqvSqlAggregateList& aList, TqvSqlTableProxy& aTable,
                      int32_t aFirstColumn, Variant& aValue)
{
  for (int32_t j = 0; j < aList.GetCount(); ++j) {
    IqvSqlFieldProxy* target = aTable.GetField(aFirstColumn + j);
    if (TqvSqlSimpleExpression* argument = aList.GetItem(j)->GetArgument()) {
      argument->GetValue(aContext, aValue);
      StoreValue(target, aValue);
    } else {
      target->SetValue(Variant(int32_t(1)), 0);
    }
  }
}

// Whether the grouping can fold its aggregates into one counter per group
// while the rows are read, instead of writing every row into the grouping
// table: integer grouping columns (whose groups are equal values) and
// COUNT(*), or COUNT, SUM, MIN and MAX without DISTINCT over an integer
// argument (which read the same from the argument as from a work column of
// its type). Everything else takes the grouping table's sorted walk.
bool CanFoldGroups(TqvSqlContext& aContext, const std::vector<IqvSqlFieldProxy*>& aSources,
                   TqvSqlAggregateList& aAggregates)
{
  if (aSources.empty())
    return false;
  for (IqvSqlFieldProxy* source : aSources)
    if (!IsIntegerType(source->GetDataType()))
      return false;
  for (int32_t j = 0; j < aAggregates.GetCount(); ++j) {
    TqvSqlAggregate& aggregate = *aAggregates.GetItem(j);
    if (aggregate.GetDistinct())
      return false;
    switch (aggregate.GetKind()) {
      case qvAggCount:
      case qvAggSum:
      case qvAggMin:
      case qvAggMax:
        break;
      default:
        return false;
    }
    TqvSqlSimpleExpression* argument = aggregate.GetArgument();
    if (argument ? !IsIntegerType(argument->GetDataType(&aContext)) : aggregate.GetKind() != qvAggCount)
      return false;
  }
  return true;
}

// The key bytes of the current row's group: per grouping column a NULL flag
// and, when not NULL, its value.
void FoldedKey(const std::vector<IqvSqlFieldProxy*>& aSources, std::string& aKey, Variant& aValue)
{
  aKey.resize(9 * aSources.size());
  char* out = aKey.data();
  for (IqvSqlFieldProxy* source : aSources) {
    source->GetValue(aValue);
    const bool null = aValue.IsNull() || aValue.IsEmpty();
    const uint64_t number = null ? 0 : uint64_t(aValue.AsInt64());
    *out++ = null ? '\0' : '\1';
    std::memcpy(out, &number, 8);
    out += 8;
  }
}

}  // namespace

// The hash of folded key bytes (whole 8-byte words mixed in).
size_t TqvSqlFoldedGroups::THash::operator()(const std::string& aKey) const noexcept
{
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ aKey.size();
  size_t i = 0;
  for (; i + 8 <= aKey.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, aKey.data() + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  for (; i < aKey.size(); ++i)
    hash = (hash ^ uint8_t(aKey[i])) * 0x100000001B3ull;
  return size_t(hash ^ (hash >> 29));
}

namespace {

// Finishes every aggregate however the run ends.
class TAggregatesFinish {
 public:
  explicit TAggregatesFinish(TqvSqlAggregateList& aList) : fList(aList) {}
  TAggregatesFinish(const TAggregatesFinish&) = delete;
  TAggregatesFinish& operator=(const TAggregatesFinish&) = delete;
  ~TAggregatesFinish()
  {
    for (int32_t i = 0; i < fList.GetCount(); ++i)
      fList.GetItem(i)->Finish();
  }

 private:
  TqvSqlAggregateList& fList;
};

// Handed to the row builder's consumer of a one-pass aggregate: each row
// produced is added to every aggregate.
struct TAggCalcDataPacket {
  TqvSqlContext* Context = nullptr;
  TqvSqlAggregateList* Aggregates = nullptr;
  int32_t Count = 0;
  bool AddRow() const
  {
    for (int32_t j = 0; j < Count; ++j)
      Aggregates->GetItem(j)->AddRow(*Context);
    return true;
  }
};

// The pass over the aggregate work table.
struct TCalcAggIteratorData {
  int32_t HighestAggregate = -1;
  int64_t RowCount = 0;
  TqvSqlContext* Context = nullptr;
  TqvSqlAggregateList* Aggregates = nullptr;
  void AddRow()
  {
    for (int32_t j = 0; j <= HighestAggregate; ++j)
      Aggregates->GetItem(j)->AddRow(*Context);
    if (++RowCount % kWorkTimeoutEvery == 0)
      TimeoutCheck();
  }
};

// The state of one walk over the grouping table.
struct TGrouperData {
  // The grouping-table columns that form the key, and the current group's
  // key values.
  std::vector<TqvSqlFieldProxy*> KeyFields;
  std::vector<Variant> Keys;
  bool FirstRow = true;
  bool GroupPending = false;
  int32_t KeyCount = 0;
  // The record of the row read before the current one: the group's last
  // row once a new group begins.
  std::vector<uint8_t> PreviousRecord;
  // The current row's record while a group row is written.
  std::vector<uint8_t> CurrentRecord;
  TqvSqlTableProxy* Grouping = nullptr;
  TqvSqlTableProxy* Result = nullptr;
  std::vector<TqvSqlSimpleExpression*> Expressions;
  // The result field of each expression (negative: none).
  const std::vector<int32_t>* ColumnFields = nullptr;
  TqvSqlCondExp* Having = nullptr;
  TqvSqlAggregateList* Aggregates = nullptr;
  // Set when each grouping row is a whole group with folded aggregates.
  TqvSqlFoldedGroups* Folded = nullptr;
  int64_t GroupsWritten = 0;
};

// Writes the pending group's row (when HAVING holds) with the group's last
// row current, and resets the aggregates for the next group.
void WriteGroup(TqvSqlContext& aContext, TGrouperData& aData)
{
  TqvSqlTableProxy& grouping = *aData.Grouping;
  const size_t length = aData.PreviousRecord.size();
  std::memcpy(aData.CurrentRecord.data(), grouping.GetRecordBuffer(), length);
  std::memcpy(grouping.GetRecordBuffer(), aData.PreviousRecord.data(), length);
  if (!aData.Having || aData.Having->GetTruthValue(aContext) == qvSqlTrue) {
    ++aData.GroupsWritten;
    Variant value;
    aData.Result->InitRecord();
    for (size_t i = 0; i < aData.Expressions.size(); ++i) {
      const int32_t field = (*aData.ColumnFields)[i];
      if (field < 0)
        continue;
      aData.Expressions[i]->GetValue(aContext, value);
      StoreValue(aData.Result->GetField(field), value);
    }
    aData.Result->InsertRecord(false);
  }
  for (int32_t j = 0; j < aData.Aggregates->GetCount(); ++j)
    aData.Aggregates->GetItem(j)->ResetCounter();
  std::memcpy(grouping.GetRecordBuffer(), aData.CurrentRecord.data(), length);
}

// One row of the grouping table in its sorted order: a key differing from
// the group's (NULLs equal) writes the pending group first; the row goes
// to every aggregate.
void GroupRow(TqvSqlContext& aContext, TGrouperData& aData)
{
  bool newGroup = aData.FirstRow;
  Variant value;
  for (int32_t i = 0; i < aData.KeyCount; ++i) {
    aData.KeyFields[size_t(i)]->GetValue(value);
    if (!newGroup) {
      const TqvLocaleDescriptor* locale = aData.KeyFields[size_t(i)]->GetLocale();
      newGroup = SqlCompareVariantsNullEqual(value, aData.Keys[size_t(i)], locale ? locale->GetLocale() : 0, 0) !=
                 qvSqlOrderEqual;
    }
    aData.Keys[size_t(i)] = value;
  }
  if (newGroup && aData.GroupPending)
    WriteGroup(aContext, aData);
  aData.FirstRow = false;
  aData.GroupPending = true;
  if (aData.Folded) {
    // The row is the whole group: its counters take the aggregates' place.
    aData.Grouping->GetField(aData.Folded->GroupColumn)->GetValue(value);
    std::vector<std::unique_ptr<TAggCounter>>& counters = aData.Folded->Counters.at(size_t(value.AsInt64()));
    for (int32_t j = 0; j < aData.Aggregates->GetCount(); ++j)
      aData.Aggregates->GetItem(j)->ExchangeCounter(std::move(counters[size_t(j)]));
  } else {
    for (int32_t j = 0; j < aData.Aggregates->GetCount(); ++j)
      aData.Aggregates->GetItem(j)->AddRow(aContext);
  }
  std::memcpy(aData.PreviousRecord.data(), aData.Grouping->GetRecordBuffer(), aData.PreviousRecord.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// The query an aggregate belongs to; the check of grouped items

namespace {

struct TOuterColumnScan {
  TqvSqlSELECT* Own;         // the query the aggregate stands in
  TqvSqlSELECT* Innermost;   // the innermost query whose column it reads
  bool Unknown = false;      // a column of no query found
};

// The query among Own and its enclosing ones whose tables hold aField's
// table (nullptr when none does).
TqvSqlSELECT* QueryOfField(TqvSqlSELECT& aOwn, IqvSqlFieldProxy& aField)
{
  IqvSqlTableProxy* table = aField.GetTableProxy();
  for (TqvSqlSELECT* select = &aOwn; select; select = TqvSqlSELECT::EnclosingSelect(select)) {
    TqvInternalTableRefList& tables = select->GetInternalTables();
    for (int32_t i = 0; i < tables.GetCount(); ++i)
      if (tables.GetItem(i)->GetTable() == table)
        return select;
  }
  return nullptr;
}

void OuterColumnVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto* scan = static_cast<TOuterColumnScan*>(aUserData);
  auto* ref = platform::As<TqvSqlFieldRef>(aNode);
  if (!ref || scan->Innermost == scan->Own)
    return;
  IqvSqlFieldProxy* field = nullptr;
  try {
    field = ref->IsColumnReference() || ref->IsOuterReference() ? ref->GetFieldProxy(nullptr, false) : nullptr;
  } catch (const platform::Exception&) {
    field = nullptr;
  }
  if (!field)
    return;
  TqvSqlSELECT* owner = QueryOfField(*scan->Own, *field);
  if (!owner) {
    scan->Unknown = true;
    return;
  }
  // Nearer to the aggregate is inner: the first query found walking out.
  for (TqvSqlSELECT* select = scan->Own; select && select != scan->Innermost;
       select = TqvSqlSELECT::EnclosingSelect(select))
    if (select == owner) {
      scan->Innermost = owner;
      break;
    }
}

// What a selected item holds, its sub-queries left out.
struct TItemScan {
  bool Column = false;
  bool Aggregate = false;
};

void ScanItemVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  auto& scan = *static_cast<TItemScan*>(aUserData);
  if (dynamic_cast<TqvSqlAggregate*>(aNode))
    scan.Aggregate = true;
  else if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode); ref && ref->IsColumnReference())
    scan.Column = true;
}

}  // namespace

TqvSqlSELECT* TqvSqlSELECT::AggregatingQuery(TqvSqlAggregate& aAggregate)
{
  TqvSqlSELECT* own = EnclosingSelect(&aAggregate);
  TqvSqlSimpleExpression* argument = aAggregate.GetArgument();
  if (!own || !argument)
    return own;
  bool outer = false;
  try {
    outer = aAggregate.HasCorrelatedColumn();
  } catch (const platform::Exception&) {
    outer = false;
  }
  if (!outer)
    return own;
  // Every column it reads lies outside: the innermost query they belong
  // to aggregates it; a column whose query is not found leaves it with the
  // query just outside its own.
  TOuterColumnScan scan{own, nullptr};
  argument->ForEachNode(&OuterColumnVisit, &scan, nullptr, false);
  if (scan.Innermost == own)
    return own;
  if (scan.Unknown || !scan.Innermost)
    return EnclosingSelect(own) ? EnclosingSelect(own) : own;
  return scan.Innermost;
}

void TqvSqlSELECT::CheckGroupedItems()
{
  if (!fSelection)
    return;
  for (int32_t i = 0; i < fSelection->GetCount(); ++i) {
    TqvSqlSelection* item = fSelection->GetSelection(i);
    TItemScan scan;
    item->ForEachNode(&ScanItemVisit, &scan, nullptr, false);
    if (!scan.Column || scan.Aggregate)
      continue;
    if (fGroupBy) {
      TqvSqlFieldRef* ref = SqlSelectionColumnRef(item);
      if (ref && !ref->IsCall() && fGroupBy->ContainsColumnName(ref->GetFieldName()))
        continue;
    }
    RaiseStatementError(u"Column references must either be in aggregate functions or grouped on: \"" +
                        platform::Trim(item->ToString()) + u"\"");
  }
}

// ---------------------------------------------------------------------------
// The aggregate list

void TqvSqlSELECT::CollectAggregates(TqvSqlContext& aContext, TqvSqlAggregateList& aList)
{
  aList.Clear();
  TAggregateScan scan{this, &aContext, &aList};
  if (fSelection)
    fSelection->ForEachNode(&CollectAggregatesVisit, &scan, nullptr, true);
  if (fHaving)
    fHaving->ForEachNode(&CollectAggregatesVisit, &scan, nullptr, true);
  // An aggregate over an aggregate has no rows to run over (the parser
  // lets COUNT's argument through).
  for (int32_t i = 0; i < aList.GetCount(); ++i)
    if (TqvSqlSimpleExpression* argument = aList.GetItem(i)->GetArgument(); argument && argument->ContainsAggregate())
      throw EqvInternalSQLException(u"Aggregate functions may not be nested");
}

// ---------------------------------------------------------------------------
// Result field definitions of a grouped or aggregate result

void TqvSqlSELECT::BuildGroupFieldDefs(TqvSqlContext& aContext, TqvSqlFieldDefList& aDefs,
                                       std::vector<int32_t>& aColumnFields)
{
  TqvColumnList& columns = GetColumnList();
  aColumnFields.assign(size_t(columns.GetCount()), -1);
  GetOrderByScope().Clear();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TqvColumn& column = columns.GetColumn(i);
    TqvSqlNode* node = column.GetNode();
    TqvSqlSimpleExpression* expression = GroupColumnExpression(column);
    if (expression && expression->IsNullLiteral())
      throw EqvInternalSQLException(u"NULL must be cast to a specific type in this context");
    // Two columns of one name give one field: the first.
    if (aDefs.HasField(column.GetName())) {
      for (int32_t f = 0; f < aDefs.GetCount(); ++f)
        if (SqlNamesEqual(aDefs.GetFieldDef(f).Name, column.GetName()))
          aColumnFields[size_t(i)] = -2 - f;
      continue;
    }
    TqvSqlFieldDef def;
    def.Name = column.GetName();
    def.Type = node ? node->GetDataType(&aContext) : qvtInt32;
    def.Units = node ? node->GetSize(&aContext) : 0;
    def.Decimals = node ? node->GetDecimals(&aContext) : 0;
    SqlResultColumnType(def.Type, def.Units, def.Decimals);
    def.Hidden = column.IsHidden();
    def.WorkColumn = expression && expression->IsAggregate(false);
    aColumnFields[size_t(i)] = aDefs.GetCount();
    aDefs.AddField(std::move(def), expression ? expression->GetLocale(&aContext) : nullptr);
    GetOrderByScope().Add(column.GetName());
  }
}

// ---------------------------------------------------------------------------
// GROUP BY

IqvSqlTableProxy* TqvSqlSELECT::BuildGroupedResult(TqvSqlContext& aContext, bool aFill, int64_t& aRowsRead,
                                                   std::unique_ptr<IqvSqlTableProxy>& aReusable)
{
  TqvSqlPlanLog log(GetOwnerBlock());
  if (log.IsLogging())
    log.Log(u"Grouped query");
  const auto start = std::chrono::steady_clock::now();
  fLiveRequested = false;
  fResultLive = false;

  TqvSqlAggregateList aggregates;
  CollectAggregates(aContext, aggregates);

  // Counts only: the DISTINCT key iteration along an index writes one row
  // per key with its counts.
  bool countsOnly = !SqlInsideRoutineOrLoop(this);
  for (int32_t i = 0; i < aggregates.GetCount() && countsOnly; ++i)
    countsOnly = !aggregates.GetItem(i)->GetDistinct();
  if (countsOnly && !aggregates.NeedsRowValues(aContext, fGroupBy.get())) {
    // The check may add an index to a derived table of the one FROM item:
    // it sees this build's rows, and the key iteration after it reads them
    // without a second refill.
    if (aFill && !Where() && !fHaving && fInternalTables->GetCount() == 1)
      PrepareTablesForReading(aContext);
    TqvSqlGroupingIndexInfo info;
    if (FindGroupingIndex(aContext, info)) {
      if (log.IsVerboseLogging())
        log.LogVerbose(u"Aggregates can be built on the fly using an index.");
      fDistinct = true;
      return nullptr;
    }
  }

  if (log.IsVerboseLogging())
    log.LogVerbose(u"Building sorted intermediate result");
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  if (!database)
    throw EqvSqlException(12289);

  // The grouping table: the grouping columns, then one work column per
  // aggregate.
  TqvSqlFieldDefList groupDefs;
  std::vector<IqvSqlFieldProxy*> sources;
  for (int32_t i = 0; i < fGroupBy->GetCount(); ++i) {
    TqvSqlGroupColumn* column = fGroupBy->GetColumn(i);
    const std::u16string table = column->GetTableName();
    const std::u16string name = column->GetColumnName();
    if (!table.empty()) {
      bool visible = FindAlias(table) >= 0;
      for (int32_t t = 0; t < fInternalTables->GetCount() && !visible; ++t)
        if (IqvSqlTableProxy* proxy = fInternalTables->GetItem(t)->GetTable())
          visible = SqlNamesEqual(proxy->GetTableName(), table) || SqlNamesEqual(proxy->GetAlias(), table);
      // A table inside a joined FROM item: the column resolves among the
      // query's own tables (through the join), not through an enclosing
      // query.
      for (int32_t t = 0; t < fInternalTables->GetCount() && !visible; ++t)
        if (fInternalTables->GetItem(t)->GetIsJoin()) {
          bool outer = false;
          IqvSqlFieldProxy* own = nullptr;
          try {
            own = ResolveColumn(&aContext, false, table, name, column->GetPositionText(), this, 0, &outer, false);
          } catch (const platform::Exception&) {
            own = nullptr;
          }
          visible = own != nullptr && !outer;
          break;
        }
      if (!visible)
        throw EqvInternalSQLException(u"Grouping field \"%s\" references a table that is not valid in this context.",
                                      {platform::Trim(column->ToString())});
    }
    IqvSqlFieldProxy* source =
        ResolveColumn(&aContext, false, table, name, column->GetPositionText(), this, 0, nullptr, false);
    if (!source)
      RaiseInvalidColumnReference(table + u"." + name + column->GetPositionText());
    const std::u16string sanitized = SanitizeFieldName(column->GetQualifiedName());
    if (groupDefs.HasField(sanitized))
      throw EqvInternalSQLException(u"Duplicate Group by item: " + sanitized);
    if (!IsSortableFieldType(source->GetDataType()))
      throw EqvInternalSQLException(u"Not all columns specified in GROUP BY clause are sortable");
    TqvSqlFieldDef def;
    def.Name = sanitized;
    def.Type = source->GetDataType();
    def.Units = source->GetUnits();
    def.Decimals = source->GetDecimals();
    groupDefs.AddField(std::move(def), source->GetLocale());
    sources.push_back(source);
  }
  const int32_t keyCount = int32_t(sources.size());
  CollectAggregates(aContext, aggregates);
  CheckAggregateTypes(aContext, aggregates);
  for (int32_t j = 0; j < aggregates.GetCount(); ++j)
    groupDefs.AddField(WorkFieldDef(aContext, *aggregates.GetItem(j),
                                    SanitizeFieldName(AggregateDisplayName(aContext, *aggregates.GetItem(j)) + u"$" +
                                                      platform::IntToStr(j))),
                       aggregates.GetItem(j)->GetLocale(&aContext));
  std::unique_ptr<TqvSqlFoldedGroups> folded;
  if (CanFoldGroups(aContext, sources, aggregates)) {
    folded = std::make_unique<TqvSqlFoldedGroups>();
    folded->GroupColumn = groupDefs.GetCount();
    TqvSqlFieldDef def;
    def.Name = SanitizeFieldName(u"GroupNr$");
    def.Type = qvtInt32;
    def.Units = 4;
    def.WorkColumn = true;
    groupDefs.AddField(std::move(def));
  }

  // The grouping table is filled as a plain table and gets "GroupByIndex"
  // once it holds every row: the sorted keys are written bottom-up by the
  // bulk builder instead of one tree insert per row. A key too wide for the
  // blocks sorts the records in place instead. Its description names the
  // query it groups.
  const std::u16string description = u"grouping table for \"" + ToString() + u"\"";
  std::unique_ptr<TqvSqlTableProxy> grouping = database->CreateTempTable(this, groupDefs, description);
  grouping->SetTemporary(true);

  const bool rowsWanted =
      aFill && !(Where() && Where()->IsConstant(aContext) && Where()->GetTruthValue(aContext) != qvSqlTrue);
  if (rowsWanted) {
    if (!fRowBuilder) {
      IqvSqlQueryEngine* engine = GetSqlQueryEngine();
      if (!engine)
        throw EqvSqlException(12289);
      fRowBuilder = engine->CreateRowBuilder(aContext, GetCopyBlobs(), Where(), GetOwnerBlock(), GetDatabase());
      MarkSubQueryBuilder(*this, fRowBuilder.get());
      for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
        fRowBuilder->AddTable(fInternalTables->GetItem(i)->GetTable());
    }
    fRowBuilder->ResetCopier();
    PrepareTablesForReading(aContext);

    // One table: the rows may come in grouping order along an index of it.
    auto* builder = dynamic_cast<TqvSqlRowBuilder*>(fRowBuilder.get());
    TqvSqlTableProxy* base =
        fInternalTables->GetCount() == 1 ? AsGroupTableProxy(fInternalTables->GetItem(0)->GetTable()) : nullptr;
    if (builder && base && base->GetCursor() && base->GetFieldsDescriptor()) {
      TqvSqlRowBuilder::TOrderKey key(
          TqvIndexDescriptor::CreateNumbered(0, kGroupByIndex, 0, &TqvCompKeyDescriptor::ClassInfo));
      key->SetDuplicates(idAllowDuplicates);
      auto* keyDescriptor = static_cast<TqvCompKeyDescriptor*>(key->GetKeyDescriptor());
      for (int32_t i = 0; i < keyCount; ++i) {
        auto* field = dynamic_cast<TqvSqlFieldProxy*>(sources[size_t(i)]);
        const int32_t number = field && field->GetTableProxy() == base ? field->GetIndex() : i;
        if (IsGroupTextKeyType(sources[size_t(i)]->GetDataType()))
          static_cast<TqvTextKeyFieldDescriptor*>(
              keyDescriptor->AddKeyField(number, &TqvTextKeyFieldDescriptor::ClassInfo))
              ->SetIgnoreCase(false);
        else
          keyDescriptor->AddKeyField(number);
      }
      builder->SetOrderKey(std::move(key));
      builder->SetOrderByScope(&GetOrderByScope());
    }

    TqvSqlTableFill fill(GetDatabase(), grouping.get(), true);
    Variant value;
    std::string key;
    TAggregatesFinish finish(aggregates);
    fRowBuilder->BuildRows(aContext, GetOptimize(), aRowsRead, [&] {
      if (folded) {
        // A row of a new group writes the group's one grouping row; every
        // row goes to its group's counters.
        FoldedKey(sources, key, value);
        const auto [entry, added] = folded->Numbers.try_emplace(key, int32_t(folded->Counters.size()));
        if (added) {
          grouping->InitRecord();
          for (int32_t i = 0; i < keyCount; ++i) {
            sources[size_t(i)]->GetValue(value);
            StoreValue(grouping->GetField(i), value);
          }
          grouping->GetField(folded->GroupColumn)->SetValue(Variant(entry->second), 0);
          grouping->InsertRecord(false);
          std::vector<std::unique_ptr<TAggCounter>>& counters = folded->Counters.emplace_back();
          for (int32_t j = 0; j < aggregates.GetCount(); ++j) {
            TqvSqlAggregate* aggregate = aggregates.GetItem(j);
            aggregate->StartOnExpression(aggregate->GetArgument(), aContext);
            counters.push_back(aggregate->ExchangeCounter(nullptr));
          }
        }
        std::vector<std::unique_ptr<TAggCounter>>& counters = folded->Counters[size_t(entry->second)];
        for (int32_t j = 0; j < aggregates.GetCount(); ++j) {
          TqvSqlAggregate* aggregate = aggregates.GetItem(j);
          aggregate->ExchangeCounter(std::move(counters[size_t(j)]));
          aggregate->AddRow(aContext);
          counters[size_t(j)] = aggregate->ExchangeCounter(nullptr);
        }
        return true;
      }
      grouping->InitRecord();
      for (int32_t i = 0; i < keyCount; ++i) {
        sources[size_t(i)]->GetValue(value);
        StoreValue(grouping->GetField(i), value);
      }
      WriteWorkColumns(aContext, aggregates, *grouping, keyCount, value);
      grouping->InsertRecord(false);
      return true;
    });
    if (builder) {
      builder->SetOrderKey(nullptr);
      builder->SetOrderByScope(nullptr);
    }
    fill.Commit();
  }
  {
    auto builder = [keyCount](TqvSqlContext*, TqvFieldsDescriptor* aFields, bool,
                              bool) -> std::unique_ptr<TqvIndexDescriptor> {
      std::unique_ptr<TqvIndexDescriptor> index(
          TqvIndexDescriptor::CreateNumbered(0, kGroupByIndex, 0, &TqvCompKeyDescriptor::ClassInfo));
      auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
      for (int32_t i = 0; i < keyCount; ++i) {
        if (IsGroupTextKeyType(aFields->GetField(i)->GetType()))
          static_cast<TqvTextKeyFieldDescriptor*>(key->AddKeyField(i, &TqvTextKeyFieldDescriptor::ClassInfo))
              ->SetIgnoreCase(false);
        else
          key->AddKeyField(i);
      }
      return index;
    };
    if (TqvErrorCode code = grouping->SetSortIndex(&aContext, builder, true, false); code == 12289)
      throw EqvInternalSQLException(u"Not all columns specified in GROUP BY clause are sortable");
    else if (code != qvErrNone)
      throw EqvSqlException(code);
  }
  if (log.IsVerboseLogging())
    log.LogVerbose(u"Elapsed (intermediate result):" + platform::IntToStr(ElapsedMs(start)));

  BuildGroups(std::move(grouping), aContext, aggregates, sources, folded.get());

  TqvSqlTableProxy* result = AsGroupTableProxy(GetResultProxy());
  // Groups are distinct in their grouping columns, the selected rows need
  // not be: DISTINCT keeps one of equal rows, before the order and TOP.
  if (fDistinct)
    result->TakeOverCursor(result->CreateDistinctCopy(&aContext, this, true, GetCopyBlobs(), false, false));
  const bool lookedUp = GetParent() && ((GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo) && !fInIndexed) ||
                                        GetParent()->InheritsFrom(TqvSqlCPMatch::ClassInfo));
  fOutputOrdered = false;
  fRowsSkipped = 0;
  if (lookedUp) {
    // Looked-up groups are found by key in a sorted copy; TOP keeps the
    // first groups of the order, so it comes before the copy.
    if (fTopCount >= 0 && (rowsWanted || !aFill))
      ApplyOrdering(aContext, *result);
    ApplyTop(aContext);
    result->TakeOverCursor(result->CreateSortTableProxy(this));
  } else {
    if (rowsWanted || !aFill)
      ApplyOrdering(aContext, *result);
    ApplyTop(aContext);
  }
  result = AsGroupTableProxy(GetResultProxy());
  SqlEnsureActiveIndex(*result);
  fResultHasRows = aFill;
  return result;
}

void TqvSqlSELECT::BuildGroups(std::unique_ptr<TqvSqlTableProxy> aGrouping, TqvSqlContext& aContext,
                               TqvSqlAggregateList& aAggregates, const std::vector<IqvSqlFieldProxy*>& aSources,
                               TqvSqlFoldedGroups* aFolded)
{
  TqvSqlPlanLog log(GetOwnerBlock());
  if (log.IsVerboseLogging())
    log.LogVerbose(u"Grouping result");
  const auto start = std::chrono::steady_clock::now();

  TqvSqlFieldDefList defs;
  std::vector<int32_t> columnFields;
  BuildGroupFieldDefs(aContext, defs, columnFields);
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  if (!database)
    throw EqvSqlException(12289);
  std::unique_ptr<TqvSqlTableProxy> result = database->CreateTempTable(this, defs);
  result->SetTemporary(true);

  const int64_t written =
      WriteGroupedRows(aContext, *aGrouping, *result, aAggregates, aSources, columnFields, aFolded);
  SetResultProxy(std::move(result));
  aGrouping->SetOwner(nullptr);
  aGrouping.reset();
  if (log.IsLogging())
    log.Log(u"Elapsed (grouping):" + platform::IntToStr(ElapsedMs(start)));
  (void)written;
}

int64_t TqvSqlSELECT::WriteGroupedRows(TqvSqlContext& aContext, TqvSqlTableProxy& aGrouping,
                                       TqvSqlTableProxy& aResult, TqvSqlAggregateList& aAggregates,
                                       const std::vector<IqvSqlFieldProxy*>& aSources,
                                       const std::vector<int32_t>& aColumnFields, TqvSqlFoldedGroups* aFolded)
{
  TqvSqlPlanLog log(GetOwnerBlock());
  TqvColumnList& columns = GetColumnList();
  TGrouperData data;
  data.KeyCount = int32_t(aSources.size());
  data.Grouping = &aGrouping;
  data.Result = &aResult;
  data.Aggregates = &aAggregates;
  data.ColumnFields = &aColumnFields;
  data.Having = fHaving.get();
  data.Folded = aFolded;
  for (int32_t i = 0; i < data.KeyCount; ++i)
    data.KeyFields.push_back(aGrouping.GetField(i));
  data.Keys.assign(size_t(data.KeyCount), Variant());
  data.PreviousRecord.assign(size_t(aGrouping.GetRecordLength()), 0);
  data.CurrentRecord.assign(size_t(aGrouping.GetRecordLength()), 0);
  {
    TqvSqlTableFill fill(GetDatabase(), &aResult, false);
    TAggregatesFinish finish(aAggregates);
    for (int32_t j = 0; j < aAggregates.GetCount(); ++j)
      aAggregates.GetItem(j)->StartOnColumn(aGrouping.GetField(data.KeyCount + j));

    TRedirectedRefs redirected;
    TRedirectScan scan;
    scan.Select = this;
    scan.Context = &aContext;
    scan.Sources = &aSources;
    scan.Grouping = &aGrouping;
    data.Expressions.assign(size_t(columns.GetCount()), nullptr);
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      data.Expressions[size_t(i)] = GroupColumnExpression(columns.GetColumn(i));
      if (!data.Expressions[size_t(i)])
        throw EqvSqlException(12289);
      RedirectReferences(data.Expressions[size_t(i)], scan, redirected);
    }
    RedirectReferences(fHaving.get(), scan, redirected);

    // One pass along the sort index, each record read into the grouping
    // table's own buffer (a group row is written with the group's last row
    // put back there), without positioning the cursor row by row.
    int64_t rows = 0;
    aGrouping.FindMatching(false, true, [&] {
      GroupRow(aContext, data);
      if (++rows % kGroupTimeoutEvery == 0)
        TimeoutCheck();
      return true;
    });
    if (data.GroupPending)
      WriteGroup(aContext, data);
    fill.Commit();
  }
  if (log.IsLogging())
    log.Log(u"Groups written:" + platform::IntToStr(data.GroupsWritten));
  return data.GroupsWritten;
}

// ---------------------------------------------------------------------------
// Aggregates without GROUP BY

IqvSqlTableProxy* TqvSqlSELECT::BuildAggregateResult(TqvSqlContext& aContext, bool aFill,
                                                     std::unique_ptr<IqvSqlTableProxy>& aReusable,
                                                     int64_t& aRowsRead, Variant* aFolded)
{
  // The table the last fold left empty, for a fold only.
  const IqvSqlTableProxy* emptied = aFolded ? fFoldedTable : nullptr;
  fFoldedTable = nullptr;
  TqvColumnList& columns = GetColumnList();
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  if (!database)
    throw EqvSqlException(12289);
  fResultLive = false;
  fOutputOrdered = false;
  fRowsSkipped = 0;

  // COUNT(*) of a whole table: its record count, no row read.
  if (!Where() && !fHaving && fInternalTables->GetCount() == 1 && fSelection && fSelection->GetCount() == 1 &&
      columns.GetCount() == 1) {
    TqvSqlAggregate* count = SingleAggregate(GroupColumnExpression(columns.GetColumn(0)));
    TqvSqlTableProxy* counted = AsGroupTableProxy(fInternalTables->GetItem(0)->GetTable());
    if (count && count->GetKind() == qvAggCount && !count->GetArgument() && counted) {
      fLiveRequested = false;
      // A derived table is refilled first; its count is read afterwards.
      PrepareTablesForReading(aContext);
      counted = AsGroupTableProxy(fInternalTables->GetItem(0)->GetTable());
      if (!counted)
        RaiseCannotOpenTable(fInternalTables->GetItem(0)->GetName());
      std::unique_ptr<TqvSqlTableProxy> result;
      if (TqvSqlTableProxy* old = AsGroupTableProxy(aReusable.get());
          old && old->IsTemporary() && old->GetFieldCount() == 1 && old->GetField(0)->GetDataType() == qvtInt64 &&
          !old->HasTempIndices()) {
        aReusable.release();
        result.reset(old);
        result->SetOwner(this);
        result->EmptyTable();
      } else {
        aReusable.reset();
        TqvSqlFieldDefList defs;
        TqvSqlFieldDef def;
        TqvSqlSelection* item = fSelection->GetSelection(0);
        def.Name = item && !item->GetAliasName().empty() ? item->GetAliasName() : std::u16string(u"COUNT()");
        def.Type = qvtInt64;
        def.Units = 8;
        defs.AddField(std::move(def));
        result = database->CreateTempTable(this, defs, {}, TakeKeptResultSlot(), {}, nullptr, {}, true);
        result->SetTemporary(true);
      }
      GetOrderByScope().Clear();
      GetOrderByScope().Add(result->GetField(0)->GetName());
      if (aFill) {
        const int64_t records = int64_t(uint32_t(counted->GetRecordCount()));
        result->InitRecord();
        result->GetField(0)->SetValue(Variant(records), 0);
        // The count of the last run again: the taken-over result holds it
        // already, and no transaction is needed to write nothing. Else a
        // bulk fill of its one record writes over the old record instead
        // of deleting it and adding one.
        if (!result->KeepPendingRecordIfSame()) {
          TqvSqlTableFill fill(GetDatabase(), result.get(), true);
          result->InsertRecord(false);
          fill.Commit();
        }
      }
      result->DeletePendingRecord();
      SetResultProxy(std::move(result));
      TqvSqlTableProxy* built = AsGroupTableProxy(GetResultProxy());
      SqlEnsureActiveIndex(*built);
      fResultHasRows = aFill;
      return built;
    }
  }

  // A fold again within one run, into the table the last fold left empty:
  // the aggregates, the checks and the result column are the last fold's.
  auto* emptiedTable = AsGroupTableProxy(aReusable.get());
  const bool foldAgain = emptied && emptiedTable == emptied && emptied == fAggregateTable &&
                         fFoldedExpression && !emptiedTable->HasTempIndices() &&
                         !emptiedTable->GetActiveSortProxy();
  TqvSqlAggregateList aggregates;
  if (foldAgain) {
    for (TqvSqlAggregate* aggregate : fFoldedAggregates)
      aggregates.AddAggregate(aggregate);
  } else {
    fFoldedExpression = nullptr;
    CollectAggregates(aContext, aggregates);
    // Every aggregate belongs to an outer query: the rows are this query's
    // own, one per row.
    if (aggregates.GetCount() == 0 && !fHaving)
      return nullptr;
    // The grouped-query rule reads resolved references.
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      if (TqvSqlNode* node = columns.GetColumn(i).GetNode())
        node->GetDataType(&aContext);
    CheckGroupedItems();
  }
  fLiveRequested = false;
  if (!fRowBuilder) {
    IqvSqlQueryEngine* engine = GetSqlQueryEngine();
    if (!engine)
      throw EqvSqlException(12289);
    fRowBuilder = engine->CreateRowBuilder(aContext, GetCopyBlobs(), Where(), GetOwnerBlock(), GetDatabase());
    MarkSubQueryBuilder(*this, fRowBuilder.get());
    for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
      fRowBuilder->AddTable(fInternalTables->GetItem(i)->GetTable());
  }
  PrepareTablesForReading(aContext);
  const bool rowsWanted = aFill &&
                          !(Where() && Where()->IsConstant(aContext) && Where()->GetTruthValue(aContext) != qvSqlTrue) &&
                          !OuterNullFailsWhere(aContext);

  // Starts every aggregate and feeds it the rows this query reads.
  const auto addRows = [&] {
    for (int32_t j = 0; j < aggregates.GetCount(); ++j)
      aggregates.GetItem(j)->StartOnExpression(aggregates.GetItem(j)->GetArgument(), aContext);
    const TAggCalcDataPacket packet{&aContext, &aggregates, aggregates.GetCount()};
    // COUNT(*) alone reads no column of the rows it counts.
    bool unread = aggregates.GetCount() > 0;
    for (int32_t j = 0; j < aggregates.GetCount() && unread; ++j) {
      const TqvSqlAggregate* aggregate = aggregates.GetItem(j);
      unread = aggregate->GetKind() == qvAggCount && !aggregate->GetArgument() && !aggregate->GetDistinct();
    }
    struct TUnread {
      IqvSqlRowBuilder& Builder;
      ~TUnread()
      {
        Builder.SetRowsUnread(false);
        Builder.SetCountedRows(nullptr);
      }
    } unreadScope{*fRowBuilder};
    fRowBuilder->SetRowsUnread(unread);
    if (unread)
      fRowBuilder->SetCountedRows([&aggregates](int64_t aCount) {
        for (int32_t j = 0; j < aggregates.GetCount(); ++j)
          aggregates.GetItem(j)->AddCountedRows(aCount);
        return true;
      });
    if (rowsWanted && !TryMinMaxShortcut(aContext, aggregates, aRowsRead))
      fRowBuilder->BuildRows(aContext, GetOptimize(), aRowsRead, [&packet] { return packet.AddRow(); });
  };

  // The value of one aggregate column, converted to the column's type in the
  // result's record buffer as a written row would hold it; the table stays
  // empty.
  const auto fold = [&](TqvSqlTableProxy& aResult, TqvSqlSimpleExpression& aExpression, int32_t aField) {
    TqvSqlTableFill fill(GetDatabase(), nullptr, false);
    TAggregatesFinish finish(aggregates);
    addRows();
    Variant value;
    aResult.InitRecord();
    aExpression.GetValue(aContext, value);
    IqvSqlFieldProxy* field = aResult.GetField(aField);
    StoreValue(field, value);
    field->GetValue(*aFolded);
    fill.Commit();
    fLastBuildFolded = true;
  };
  if (foldAgain) {
    std::unique_ptr<TqvSqlTableProxy> result(emptiedTable);
    aReusable.release();
    result->SetOwner(this);
    fold(*result, *fFoldedExpression, fFoldedField);
    fFoldedTable = result.get();
    SetResultProxy(std::move(result));
    fResultHasRows = aFill;
    return GetResultProxy();
  }

  bool singlePass = columns.GetCount() > 0;
  for (int32_t i = 0; i < columns.GetCount() && singlePass; ++i) {
    TqvSqlSimpleExpression* expression = GroupColumnExpression(columns.GetColumn(i));
    singlePass = expression && expression->IsAggregate(false);
  }
  if (columns.GetCount() == 0)
    throw EqvInternalSQLException(u"Query has no result columns.");

  std::unique_ptr<TqvSqlTableProxy> result;
  std::vector<TqvSqlSimpleExpression*> expressions;
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    expressions.push_back(GroupColumnExpression(columns.GetColumn(i)));
  TqvSqlFieldDefList defs;
  std::vector<int32_t> columnFields;
  BuildGroupFieldDefs(aContext, defs, columnFields);
  CheckAggregateTypes(aContext, aggregates);
  // The one row of the result, from the finished aggregates, unless HAVING
  // (its column references redirected meanwhile) refuses it.
  const auto writeRowIfHaving = [&] {
    TRedirectedRefs redirected;
    TRedirectScan scan;
    scan.Select = this;
    scan.Context = &aContext;
    RedirectReferences(fHaving.get(), scan, redirected);
    if (fHaving && fHaving->GetTruthValue(aContext) != qvSqlTrue)
      return;
    Variant value;
    result->InitRecord();
    for (size_t i = 0; i < expressions.size(); ++i) {
      if (columnFields[i] < 0 || !expressions[i])
        continue;
      expressions[i]->GetValue(aContext, value);
      StoreValue(result->GetField(columnFields[i]), value);
    }
    result->InsertRecord(false);
  };

  if (singlePass) {
    // The result fields by the column types (counted over the aggregates of
    // these columns).
    int32_t next = 0;
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      if (columnFields[size_t(i)] < 0)
        continue;
      TqvSqlFieldDef& def = defs.GetFieldDef(columnFields[size_t(i)]);
      TqvSqlAggregate* aggregate = next < aggregates.GetCount() ? aggregates.GetItem(next) : nullptr;
      switch (def.Type) {
        case qvtBoolean:
        case qvtChar:
        case qvtWideChar:
        case qvtDouble:
        case qvtExtended:
        case qvtCurrency:
        case qvtDate:
        case qvtTime:
        case qvtDateTime:
        case qvtShortString:
        case qvtNullString:
        case qvtWideString:
          break;
        case qvtBCD:
        case qvtFmtBCD:
          def.Units = 20 - def.Decimals;
          break;
        default:
          if (aggregate && aggregate->GetKind() == qvAggCount) {
            def.Type = qvtInt64;
            def.Units = 0;
            def.Decimals = 0;
          } else if (aggregate && aggregate->GetKind() != qvAggMin && aggregate->GetKind() != qvAggMax) {
            def.Units = 8;
          }
          break;
      }
      ++next;
    }
    // A query run again (a correlated sub-query, once per outer row) writes
    // its one row into the table of its last run while the columns are the
    // same.
    std::vector<std::tuple<std::u16string, TqvFieldType, int32_t, int32_t, bool>> shape;
    bool plain = true;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      const TqvSqlFieldDef& def = defs.GetFieldDef(i);
      plain = plain && !def.Locale && def.DefaultKind == dkNone && !def.Required;
      shape.emplace_back(def.Name, def.Type, def.Units, def.Decimals, def.Hidden);
    }
    if (TqvSqlTableProxy* old = AsGroupTableProxy(aReusable.get());
        plain && old && old == fAggregateTable && shape == fAggregateColumns && old->IsTemporary() &&
        !old->HasTempIndices() && !old->GetActiveSortProxy()) {
      aReusable.release();
      result.reset(old);
      result->SetOwner(this);
      // A table the last fold left empty needs no emptying.
      if (old != emptied)
        result->EmptyTable();
    } else {
      result = database->CreateTempTable(this, defs, {}, TakeKeptResultSlot(), {}, nullptr, {}, true);
      result->SetTemporary(true);
      fAggregateTable = plain ? result.get() : nullptr;
      fAggregateColumns = std::move(shape);
    }

    // One aggregate column of a query read for its one value: its value
    // alone.
    if (aFolded && aFill && columns.GetCount() == 1 && columnFields[0] >= 0 && expressions[0] && !fHaving) {
      result->DeletePendingRecord();
      fold(*result, *expressions[0], columnFields[0]);
      fFoldedAggregates.clear();
      for (int32_t j = 0; j < aggregates.GetCount(); ++j)
        fFoldedAggregates.push_back(aggregates.GetItem(j));
      fFoldedExpression = expressions[0];
      fFoldedField = columnFields[0];
    } else if (rowsWanted || aFill) {
      // The fill deletes the old record of a taken-over table first.
      TqvSqlTableFill fill(GetDatabase(), result.get(), false);
      TAggregatesFinish finish(aggregates);
      addRows();
      writeRowIfHaving();
      fill.Commit();
    }
    result->DeletePendingRecord();
  } else {
    // The work table: the values of every aggregate's argument per row.
    TqvSqlFieldDefList workDefs;
    for (int32_t j = 0; j < aggregates.GetCount(); ++j)
      workDefs.AddField(WorkFieldDef(aContext, *aggregates.GetItem(j),
                                     AggregateDisplayName(aContext, *aggregates.GetItem(j)) + u"$" +
                                         platform::IntToStr(j)),
                        aggregates.GetItem(j)->GetLocale(&aContext));
    std::unique_ptr<TqvSqlTableProxy> work;
    if (workDefs.GetCount() > 0) {
      work = database->CreateTempTable(this, workDefs);
      work->SetTemporary(true);
    }
    if (rowsWanted && work) {
      fRowBuilder->ResetCopier();
      TqvSqlTableFill fill(GetDatabase(), work.get(), true);
      Variant value;
      fRowBuilder->BuildRows(aContext, GetOptimize(), aRowsRead, [&] {
        work->InitRecord();
        WriteWorkColumns(aContext, aggregates, *work, 0, value);
        work->InsertRecord(false);
        return true;
      });
      fill.Commit();
    }
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
      TqvSqlFieldDef& def = defs.GetFieldDef(i);
      if (IsIntegerType(def.Type) || def.Type == qvtRecRev)
        def.Type = qvtInt64;
    }
    result = database->CreateTempTable(this, defs);
    result->SetTemporary(true);
    if (aFill) {
      TqvSqlTableFill fill(GetDatabase(), nullptr, false);
      TAggregatesFinish finish(aggregates);
      if (work) {
        for (int32_t j = 0; j < aggregates.GetCount(); ++j)
          aggregates.GetItem(j)->StartOnColumn(work->GetField(j));
        TCalcAggIteratorData iterator{aggregates.GetCount() - 1, 0, &aContext, &aggregates};
        for (bool more = rowsWanted && work->First(); more; more = work->Next())
          iterator.AddRow();
      }
      writeRowIfHaving();
      fill.Commit();
    }
    if (work) {
      work->SetOwner(nullptr);
      work.reset();
    }
  }

  fFoldedTable = fLastBuildFolded ? result.get() : nullptr;
  SetResultProxy(std::move(result));
  TqvSqlTableProxy* built = AsGroupTableProxy(GetResultProxy());
  // The sorted copy serves key look-ups of a result kept between uses; an
  // IN over a result built for every use scans its row.
  const bool lookedUp = GetParent() &&
                        ((GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo) && !fInIndexed && !MustReevaluate(aContext)) ||
                         GetParent()->InheritsFrom(TqvSqlCPMatch::ClassInfo));
  if (lookedUp)
    built->TakeOverCursor(built->CreateSortTableProxy(this));
  else
    ApplyOrdering(aContext, *built);
  built = AsGroupTableProxy(GetResultProxy());
  SqlEnsureActiveIndex(*built);
  fResultHasRows = aFill;
  return built;
}

// MIN or MAX of one plain column of the only table: along an index of that
// column the first key with a value gives the one row to read. NULL keys
// come first in both directions and are passed over. With a WHERE clause
// the records are read in index order until the first one with a value
// that the clause accepts (a CONTAINS search needs the row builder's
// full-text pass and keeps the scan).
bool TqvSqlSELECT::TryMinMaxShortcut(TqvSqlContext& aContext, TqvSqlAggregateList& aAggregates, int64_t& aRowsRead)
{
  if (aAggregates.GetCount() != 1 || fInternalTables->GetCount() != 1)
    return false;
  TqvSqlAggregate* aggregate = aAggregates.GetItem(0);
  if ((aggregate->GetKind() != qvAggMin && aggregate->GetKind() != qvAggMax) || !aggregate->GetArgument() ||
      (Where() && Where()->GetContainsPredicate()))
    return false;
  TqvSqlTableProxy* table = AsGroupTableProxy(fInternalTables->GetItem(0)->GetTable());
  IqvSqlFieldProxy* column = nullptr;
  if (!table || !table->GetCursor() || table->GetCursor()->GetRecordFilter() || table->GetCursor()->GetKeyFilter() ||
      !aggregate->GetArgument()->GetSingleFactor() ||
      !aggregate->GetArgument()->GetField(&aContext, column) || !column || column->GetTableProxy() != table)
    return false;
  auto* field = dynamic_cast<TqvSqlFieldProxy*>(column);
  // Texts order by their collation in an index, not as the counter
  // compares them: only other types take the shortcut.
  if (!field || IsGroupTextKeyType(field->GetDataType()) || !IsSortableFieldType(field->GetDataType()))
    return false;
  const std::u16string index = table->FindIndexForFields({field}, false, true, false, true);
  if (index.empty())
    return false;
  TqvSqlPlanLog log(GetOwnerBlock());
  const std::u16string previous = table->GetActiveIndexName();
  table->SetActiveIndex(index);
  TIndexRestore restore{table, previous};
  TqvServerTableCursor* cursor = table->GetTableCursor();
  auto* keys = cursor ? dynamic_cast<TqvCompKeyEngine*>(cursor->GetKeyEngine()) : nullptr;
  if (!keys)
    return false;
  const TqvCompositeKeyFieldEngine* first = keys->GetKeyFieldEngine(0);
  // Descending index segments turn the direction round.
  const bool backward = (aggregate->GetKind() == qvAggMax) == first->GetAscending();
  if (log.IsVerboseLogging())
    log.LogVerbose(u"Using index \"" + index + u"\" for " + std::u16string(SqlAggregateName(aggregate->GetKind())));
  if (Where()) {
    Variant value;
    int64_t read = 0;
    for (bool more = backward ? table->Last() : table->First(); more; more = backward ? table->Prior() : table->Next()) {
      aRowsRead += 1;
      if (++read % kWorkTimeoutEvery == 0)
        TimeoutCheck();
      column->GetValue(value);
      if (value.IsNull() || value.IsEmpty() || Where()->GetTruthValue(aContext) != qvSqlTrue)
        continue;
      aggregate->AddRow(aContext);
      break;
    }
    return true;
  }
  TqvRefNr found = 0;
  bool any = false;
  table->GetCursor()->ForEachRecord(nullptr, backward, nullptr, nullptr,
                                    [&](void*, const uint8_t* aKey, TqvRefNr aRefNr) -> uint8_t {
                                      Variant value;
                                      keys->GetKeyFieldAsVariant(aKey, 0, value);
                                      if (value.IsNull() || value.IsEmpty())
                                        return 1;
                                      found = aRefNr;
                                      any = true;
                                      return 2;
                                    });
  if (any) {
    if (TqvErrorCode code = table->ReadRecordByID(found); code != qvErrNone)
      throw EqvSqlException(code);
    aggregate->AddRow(aContext);
    aRowsRead += 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Key iteration along an index (DISTINCT and COUNT-only grouping)

bool TqvSqlSELECT::FindGroupingIndex(TqvSqlContext& aContext, TqvSqlGroupingIndexInfo& aInfo)
{
  aInfo = TqvSqlGroupingIndexInfo();
  if (fInternalTables->GetCount() != 1 || Where() || fHaving)
    return false;
  TqvSqlTableProxy* table = AsGroupTableProxy(fInternalTables->GetItem(0)->GetTable());
  // Keys are counted before a filter of the cursor sees the records.
  if (!table || !table->GetTableCursor() || table->GetCursor()->GetRecordFilter() ||
      table->GetCursor()->GetKeyFilter())
    return false;
  TqvSqlPlanLog log(GetOwnerBlock());
  if (log.IsVerboseLogging())
    log.LogVerbose(u"Looking for index to iterate grouping");
  const bool grouped = fGroupBy && fGroupBy->GetCount() > 0;
  if (grouped || fHasAggregates) {
    // A query the grouped-query rule refuses is left to the grouping table.
    try {
      for (int32_t i = 0; i < GetColumnList().GetCount(); ++i)
        if (TqvSqlNode* node = GetColumnList().GetColumn(i).GetNode())
          node->GetDataType(&aContext);
      CheckGroupedItems();
    } catch (const platform::Exception&) {
      return false;
    }
  }

  // Plain columns first, then single aggregate factors (COUNT only).
  TqvColumnList& columns = GetColumnList();
  std::vector<TqvSqlFieldProxy*> plain;
  int32_t prefix = -1;
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TqvSqlSimpleExpression* expression = GroupColumnExpression(columns.GetColumn(i));
    if (!expression)
      return false;
    if (expression->IsAggregate(false)) {
      TqvSqlAggregate* aggregate = SingleAggregate(expression);
      if (!aggregate || aggregate->GetKind() != qvAggCount || aggregate->GetDistinct())
        return false;
      if (prefix < 0)
        prefix = i;
      aInfo.CountColumns.push_back(i);
      aInfo.CountsOfFirstKey.push_back(aggregate->GetArgument() != nullptr);
      continue;
    }
    if (prefix >= 0)
      return false;
    IqvSqlFieldProxy* field = nullptr;
    if (!columns.GetColumn(i).GetFieldRef() || !expression->GetSingleFactor() ||
        !expression->GetField(&aContext, field) || !field || field->GetTableProxy() != table)
      return false;
    plain.push_back(dynamic_cast<TqvSqlFieldProxy*>(field));
    if (!plain.back())
      return false;
  }
  if (prefix < 0)
    prefix = columns.GetCount();

  std::vector<TqvSqlFieldProxy*> keyFields;
  if (grouped) {
    for (int32_t i = 0; i < fGroupBy->GetCount(); ++i) {
      TqvSqlGroupColumn* column = fGroupBy->GetColumn(i);
      auto* field = dynamic_cast<TqvSqlFieldProxy*>(table->FieldByName(column->GetColumnName()));
      if (!field)
        return false;
      keyFields.push_back(field);
    }
    // The selected plain columns are the grouping columns, in order: the
    // group prefix of the key is then exactly the grouping.
    if (plain.size() != keyFields.size())
      return false;
    for (size_t k = 0; k < plain.size(); ++k)
      if (!SqlNamesEqual(plain[k]->GetName(), keyFields[k]->GetName()))
        return false;
  } else {
    if (!aInfo.CountColumns.empty())
      return false;
    keyFields = plain;
  }
  if (keyFields.empty())
    return false;

  std::u16string index = table->FindIndexForFields(keyFields, false, true, false, true);
  if (index.empty()) {
    if (log.IsVerboseLogging())
      log.LogVerbose(u"No current index found");
    if (table->IsTemporary()) {
      if (log.IsVerboseLogging())
        log.LogVerbose(u"Table is temp result - creating index for grouping!");
      std::vector<std::u16string> names;
      for (TqvSqlFieldProxy* field : keyFields)
        names.push_back(field->GetName());
      table->AddIndex(kTempDistinctIndex, names, 2, false, false);
      if (table->HasIndex(kTempDistinctIndex))
        index = kTempDistinctIndex;
    }
    if (index.empty())
      return false;
  }

  // The key engine must be the composite one, without key filter, and the
  // group's segments must compare as their stored values: a collated or
  // shortened text segment could make unequal values equal.
  TqvIndexDescriptor* descriptor = table->FindIndexDescriptor(index);
  auto* keyDescriptor = descriptor ? dynamic_cast<TqvCompKeyDescriptor*>(descriptor->GetKeyDescriptor()) : nullptr;
  if (!keyDescriptor)
    return false;
  const std::u16string previous = table->GetActiveIndexName();
  table->SetActiveIndex(index);
  TqvBaseKeyEngine* engine = table->GetTableCursor()->GetKeyEngine();
  auto* keys = dynamic_cast<TqvCompKeyEngine*>(engine);
  bool fits = keys && !keys->GetKeyFilter();
  for (int32_t s = 0; fits && s < keys->GetKeyFieldCount(); ++s) {
    const TqvCompositeKeyFieldEngine* segment = keys->GetKeyFieldEngine(s);
    fits = !segment->GetFilterNulls() && !segment->GetFilterNonNulls();
    uint32_t locale = 0;
    uint32_t flags = 0;
    if (fits && s < int32_t(keyFields.size()))
      fits = segment->GetExactKey() && !segment->UsesCollator(locale, flags);
  }
  RestoreActiveIndex(*table, previous);
  if (!fits)
    return false;
  aInfo.Table = table;
  aInfo.IndexName = index;
  aInfo.KeyCount = int32_t(keyFields.size());
  aInfo.Prefix = prefix;
  if (log.IsLogging())
    log.Log(u"Using index \"" + index + u"\" to iterate.");
  return true;
}

bool TqvSqlSELECT::IterateGroupingKeys(TqvSqlContext& aContext, bool aFewRows, int64_t& aRowsRead)
{
  TqvSqlGroupingIndexInfo info;
  if (!FindGroupingIndex(aContext, info))
    return false;
  TqvSqlTableProxy* result = AsGroupTableProxy(GetResultProxy());
  TqvSqlTableProxy* table = info.Table;
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  if (!result || !database)
    return false;
  std::unique_ptr<TqvSqlFieldDefList> defs = result->GetFieldDefs();
  std::unique_ptr<TqvSqlTableProxy> target = database->CreateTempTable(this, *defs);
  target->SetTemporary(true);

  // An ascending ORDER BY on the first key column in the key's NULL order
  // is the iteration's order.
  fOutputOrdered = false;
  if (fOrderBy && fOrderBy->GetCount() == 1) {
    TqvSqlOrderItem* item = fOrderBy->GetOrderItem(0);
    TqvIndexDescriptor* descriptor = table->FindIndexDescriptor(info.IndexName);
    auto* key = descriptor ? dynamic_cast<TqvCompKeyDescriptor*>(descriptor->GetKeyDescriptor()) : nullptr;
    if (item && item->GetColumn() && key && key->GetKeyFieldCount() > 0 && !item->GetDescending() &&
        !item->GetIgnoreCase() && item->GetLocale() == 0) {
      TqvKeyFieldDescriptor* first = key->GetKeyField(0);
      const int32_t column = ResolveOrderColumn(item->GetColumn()->GetTableName(),
                                                item->GetColumn()->GetColumnName(), false);
      fOutputOrdered = column == 0 && first->GetAscending() &&
                       first->GetNullBehaviour() == item->GetNullPlacement();
    }
  }

  const std::u16string previousIndex = table->GetActiveIndexName();
  table->SetActiveIndex(info.IndexName);
  TIndexRestore restore{table, previousIndex};
  auto* keys = dynamic_cast<TqvCompKeyEngine*>(table->GetTableCursor()->GetKeyEngine());
  if (!keys)
    return false;
  const size_t keyLength = keys->GetKeyLength();
  std::vector<uint8_t> previous(keyLength);
  bool seen = false;
  int64_t count = 0;
  int64_t written = 0;
  int64_t visited = 0;
  // EXISTS and scalar sub-queries need two rows at most: the second tells a
  // scalar sub-query that it has too many.
  const int64_t rowLimit = aFewRows ? 2 : -1;
  Variant value;
  auto writeRow = [&] {
    target->InitRecord();
    for (int32_t i = 0; i < info.KeyCount && i < info.Prefix; ++i) {
      keys->GetKeyFieldAsVariant(previous.data(), i, value);
      StoreValue(target->GetField(i), value);
    }
    bool firstNull = false;
    if (info.KeyCount > 0) {
      keys->GetKeyFieldAsVariant(previous.data(), 0, value);
      firstNull = value.IsNull();
    }
    for (size_t c = 0; c < info.CountColumns.size(); ++c) {
      // COUNT of the first grouping column counts no NULL.
      const int64_t counted = info.CountsOfFirstKey[c] && firstNull ? 0 : count;
      target->GetField(info.CountColumns[c])->SetValue(Variant(counted), 0);
    }
    target->InsertRecord(false);
    ++written;
  };

  {
    TqvSqlTableFill fill(GetDatabase(), target.get(), true);
    bool stopped = false;
    table->GetCursor()->ForEachRecord(nullptr, false, nullptr, nullptr,
                                      [&](void*, const uint8_t* aKey, TqvRefNr) -> uint8_t {
                                        ++visited;
                                        if (!seen) {
                                          std::memcpy(previous.data(), aKey, keyLength);
                                          seen = true;
                                          count = 1;
                                          return 1;
                                        }
                                        if (keys->CompareKeys(previous.data(), aKey, info.KeyCount, 0) == 0) {
                                          ++count;
                                          return 1;
                                        }
                                        writeRow();
                                        if (rowLimit >= 0 && written >= rowLimit) {
                                          stopped = true;
                                          return 2;
                                        }
                                        std::memcpy(previous.data(), aKey, keyLength);
                                        count = 1;
                                        return 1;
                                      });
    if (seen && !stopped)
      writeRow();
    fill.Commit();
  }
  aRowsRead += visited;
  if (fOrderBy && fGroupBy && fOrderBy->GetCount() != fGroupBy->GetCount())
    fOutputOrdered = false;
  result->TakeOverCursor(std::move(target));
  return true;
}

}  // namespace quill
