// Running a SELECT: the statement-level Execute, the result build (live
// cursor or filled temporary table), DISTINCT, SELECT ... INTO, the
// aggregate table a sub-query keeps between runs and the result services
// of sub-queries and derived tables. ORDER BY, TOP and SYSTEM_ROW# number
// the result in qvsqlSelectOrder.cpp, below this unit and the grouping.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/contracts/qvsqlProxyContract.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesLiveMapping.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpIn.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpStringFunc.h"
#include "engine/sql/expressions/qvsqlCondExpSubQuery.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlCondExpTypes.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectFill.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "platform/SysUtils.h"
#include "platform/VariantArith.h"

namespace quill {

namespace {

using platform::Variant;

// Kept rows up to which an ordered result gets its sort index before the
// fill (AddSortIndexBeforeFill).
constexpr size_t kSortIndexBeforeFillRows = 262144;

class TLockGuard {
 public:
  explicit TLockGuard(TqvSqlLockNode& aNode) : fNode(aNode) { fNode.Lock(); }
  ~TLockGuard() { fNode.Unlock(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TqvSqlLockNode& fNode;
};

// Whether aOld has aNew's columns: same count, names and types.
bool SameColumns(TqvSqlTableProxy& aOld, TqvSqlTableProxy& aNew)
{
  if (aOld.GetFieldCount() != aNew.GetFieldCount())
    return false;
  for (int32_t i = 0; i < aOld.GetFieldCount(); ++i)
    if (aOld.GetField(i)->GetDataType() != aNew.GetField(i)->GetDataType() ||
        !SqlNamesEqual(aOld.GetField(i)->GetName(), aNew.GetField(i)->GetName()))
      return false;
  return true;
}

TqvSqlSimpleExpression* ExecColumnExpression(const TqvColumn& aColumn)
{
  return platform::As<TqvSqlSimpleExpression>(aColumn.GetNode());
}

TqvSqlTableProxy* AsTableProxy(IqvSqlTableProxy* aProxy)
{
  return dynamic_cast<TqvSqlTableProxy*>(aProxy);
}

// Some statement after aStatement in its batch is a query.
bool LaterStatementIsQuery(TqvSqlBlock* aBlock, const TqvSqlNode* aStatement)
{
  if (!aBlock)
    return false;
  bool after = false;
  for (int32_t i = 0; i < aBlock->GetStatementCount(); ++i) {
    TqvSqlRootNode* statement = aBlock->GetStatement(i);
    if (after && platform::Supports<IqvSqlSelect>(statement))
      return true;
    if (statement == aStatement)
      after = true;
  }
  return false;
}

// A result whose columns (hidden ones too) are all integers, each computed
// by an expression.
bool IntegerRowTable(TqvSqlTableProxy& aResult, const std::vector<TqvSqlSimpleExpression*>& aExpressions)
{
  if (aResult.GetFieldCount() != static_cast<int32_t>(aExpressions.size()) || aExpressions.empty())
    return false;
  for (int32_t i = 0; i < aResult.GetFieldCount(); ++i) {
    if (!aExpressions[size_t(i)] || !dynamic_cast<TqvSqlFieldProxy*>(aResult.GetFieldUnchecked(i)))
      return false;
    if (!SqlIsStoredIntegerType(aResult.GetFieldUnchecked(i)->GetDataType()))
      return false;
  }
  return true;
}

// The values of integer fields as bytes that order as the index over all
// of them orders: per field a NULL flag byte (0 for NULL, which comes
// first) and the value big-endian with the sign bit flipped.
void IntegerFieldsKey(const std::vector<TqvSqlFieldProxy*>& aFields, std::string& aKey)
{
  aKey.clear();
  for (TqvSqlFieldProxy* field : aFields) {
    if (field->IsNull()) {
      aKey.append(9, '\0');
      continue;
    }
    const int64_t value = SqlReadStoredInteger(field->GetDataType(), field->GetDataAddress());
    const uint64_t ordered = uint64_t(value) ^ (uint64_t(1) << 63);
    aKey += '\1';
    for (int b = 7; b >= 0; --b)
      aKey += char(uint8_t(ordered >> (8 * b)));
  }
}

// The fields of an IntegerRowTable's current record.
std::vector<TqvSqlFieldProxy*> IntegerRowFields(TqvSqlTableProxy& aResult)
{
  std::vector<TqvSqlFieldProxy*> fields;
  for (int32_t i = 0; i < aResult.GetFieldCount(); ++i)
    fields.push_back(static_cast<TqvSqlFieldProxy*>(aResult.GetFieldUnchecked(i)));
  return fields;
}

// The stored columns that the expressions of an IntegerRowTable read bare,
// each of its result column's type, so that the key of a row can be read
// from them before the row is written; empty when some expression is other.
std::vector<TqvSqlFieldProxy*> IntegerSourceFields(TqvSqlContext& aContext, TqvSqlTableProxy& aResult,
                                                   const std::vector<TqvSqlSimpleExpression*>& aExpressions)
{
  std::vector<TqvSqlFieldProxy*> fields;
  for (size_t i = 0; i < aExpressions.size(); ++i) {
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlFac* factor = aExpressions[i]->GetSingleFactor();
    if (!factor || factor->GetUnaryMinus() || !aExpressions[i]->GetField(&aContext, field) || !field ||
        typeid(*field) != typeid(TqvSqlFieldProxy) ||
        field->GetDataType() != aResult.GetFieldUnchecked(int32_t(i))->GetDataType())
      return {};
    IqvSqlTableProxy* table = field->GetTableProxy();
    if (!table || table->IsSystemTable())
      return {};
    fields.push_back(static_cast<TqvSqlFieldProxy*>(field));
  }
  return fields;
}

// Result columns whose expression reads a stored column bare, into a field
// of the same type, size and code page: their bytes are copied from the
// source record as reading the value and storing it again would write them
// (up to a text's terminator, the rest zero), without a Variant between.
class TDirectColumns {
 public:
  TDirectColumns(TqvSqlContext& aContext, TqvSqlTableProxy& aResult,
                 const std::vector<TqvSqlSimpleExpression*>& aExpressions)
  {
    fColumns.resize(aExpressions.size());
    if (aResult.GetFieldCount() != static_cast<int32_t>(aExpressions.size()))
      return;
    for (size_t i = 0; i < aExpressions.size(); ++i) {
      TqvSqlSimpleExpression* expression = aExpressions[i];
      auto* target = dynamic_cast<TqvSqlFieldProxy*>(aResult.GetFieldUnchecked(int32_t(i)));
      IqvSqlFieldProxy* field = nullptr;
      TqvSqlFac* factor = expression ? expression->GetSingleFactor() : nullptr;
      if (!target || !factor || factor->GetUnaryMinus() || !expression->GetField(&aContext, field) || !field ||
          typeid(*field) != typeid(TqvSqlFieldProxy))
        continue;
      auto* source = static_cast<TqvSqlFieldProxy*>(field);
      IqvSqlTableProxy* table = source->GetTableProxy();
      const TqvFieldType type = source->GetDataType();
      const TColumnKind kind = KindOf(type);
      if (!table || table->IsSystemTable() || kind == TColumnKind::None || type != target->GetDataType() ||
          source->GetRealType() != type || target->GetRealType() != type || source->GetIsBlob() ||
          target->GetIsBlob() || source->GetSize() != target->GetSize() || source->GetSize() <= 0 ||
          (kind != TColumnKind::Integer && (source->GetDecimals() != 0 || target->GetDecimals() != 0 ||
                                            source->GetStorageCodePage() != target->GetStorageCodePage())))
        continue;
      TColumn& column = fColumns[i];
      column.Source = source;
      column.TargetOffset = target->GetOffset();
      column.TargetNullWord = target->GetFieldsDescriptor()->GetNullFlagsOffset() + 4 * (target->GetIndex() >> 5);
      column.TargetNullMask = 1u << (target->GetIndex() & 31);
      column.Length = source->GetSize();
      column.Kind = kind;
    }
  }

  // Whether every column is copied directly: each row then writes every
  // field's bytes and NULL flag, and the rest of the record stays as the
  // first row's InitRecord left it.
  bool All() const noexcept
  {
    return !fColumns.empty() &&
           std::all_of(fColumns.begin(), fColumns.end(), [](const TColumn& aColumn) { return aColumn.Source; });
  }

  // Copies column aIndex into aRecord (the result's record buffer); false
  // when the column is not copied directly.
  bool Copy(size_t aIndex, uint8_t* aRecord) const
  {
    const TColumn& column = fColumns[aIndex];
    if (!column.Source)
      return false;
    uint8_t* nulls = aRecord + column.TargetNullWord;
    uint32_t word;
    std::memcpy(&word, nulls, 4);
    uint8_t* data = aRecord + column.TargetOffset;
    const size_t length = size_t(column.Length);
    if (column.Source->IsNull()) {
      std::memset(data, 0, length);
      word |= column.TargetNullMask;
      std::memcpy(nulls, &word, 4);
      return true;
    }
    word &= ~column.TargetNullMask;
    std::memcpy(nulls, &word, 4);
    const uint8_t* from = column.Source->GetDataAddress();
    if (column.Kind == TColumnKind::Integer) {
      // A stored integer is 1, 2, 4 or 8 bytes: each width is one move.
      switch (length) {
        case 8:
          std::memcpy(data, from, 8);
          return true;
        case 4:
          std::memcpy(data, from, 4);
          return true;
        case 2:
          std::memcpy(data, from, 2);
          return true;
        case 1:
          *data = *from;
          return true;
        default:
          break;
      }
    }
    size_t used = length;
    if (column.Kind == TColumnKind::Text) {
      // The stored text ends at its terminator; the last byte stays zero.
      const void* end = std::memchr(from, 0, length - 1);
      used = end ? size_t(static_cast<const uint8_t*>(end) - from) : length - 1;
    } else if (column.Kind == TColumnKind::WideText) {
      // 16-bit units up to the terminator; the last unit stays zero.
      const size_t capacity = length >= 2 ? length - 2 : 0;
      used = 0;
      while (used + 2 <= capacity && (from[used] | from[used + 1]) != 0)
        used += 2;
    }
    std::memcpy(data, from, used);
    if (used < length)
      std::memset(data + used, 0, length - used);
    return true;
  }

 private:
  enum class TColumnKind : uint8_t { None, Integer, Text, WideText };
  static TColumnKind KindOf(TqvFieldType aType)
  {
    if (SqlIsStoredIntegerType(aType))
      return TColumnKind::Integer;
    if (aType == qvtNullString)
      return TColumnKind::Text;
    if (aType == qvtWideString)
      return TColumnKind::WideText;
    return TColumnKind::None;
  }
  struct TColumn {
    const TqvSqlFieldProxy* Source = nullptr;
    int32_t TargetOffset = 0;
    int32_t TargetNullWord = 0;
    uint32_t TargetNullMask = 0;
    int32_t Length = 0;
    TColumnKind Kind = TColumnKind::None;
  };
  std::vector<TColumn> fColumns;
};

// The joined table a query reads alone, when every result column is a bare
// column of the join's table standing for a column of a stored operand
// table (not a merged USING or NATURAL column, not a BLOB) of the result
// column's very type, size and code page: aColumns gets the join's output
// column of each result column. nullptr otherwise.
TqvSqlJoinTableExp* DirectJoinColumns(TqvSqlContext& aContext, TqvInternalTableRef& aEntry, TqvColumnList& aList,
                                      TqvSqlTableProxy& aResult, std::vector<int32_t>& aColumns)
{
  TqvSqlTableExp* exp = aEntry.GetIsJoin() ? aEntry.GetTableExp() : nullptr;
  TqvSqlJoinTableExp* join = exp ? exp->GetJoinTableExp() : nullptr;
  IqvSqlTableProxy* joined = aEntry.GetTable();
  if (!join || !joined || !join->IsBound() || join->HasOuterReference() || exp->GetTermCount() > 0 ||
      aResult.GetFieldCount() != aList.GetCount())
    return nullptr;
  for (TqvSqlTableRef* side : {join->GetLeftTableRef(), join->GetRightTableRef()})
    if (!side || !side->IsNamedTable() || side->IsDerivedTable() || side->GetIsView())
      return nullptr;
  const std::vector<TqvSqlJoinTableExp::TOutputColumn>& outputs = join->GetOutputColumns();
  aColumns.clear();
  for (int32_t i = 0; i < aList.GetCount(); ++i) {
    TqvSqlSimpleExpression* expression = ExecColumnExpression(aList.GetColumn(i));
    TqvSqlFac* factor = expression ? expression->GetSingleFactor() : nullptr;
    IqvSqlFieldProxy* field = nullptr;
    if (!factor || factor->GetUnaryMinus() || !aList.GetColumn(i).GetFieldRef() ||
        !expression->GetField(&aContext, field) || !field || field->GetTableProxy() != joined ||
        typeid(*field) != typeid(TqvSqlFieldProxy))
      return nullptr;
    const int32_t position = static_cast<TqvSqlFieldProxy*>(field)->GetIndex();
    if (position < 0 || size_t(position) >= outputs.size() || !outputs[size_t(position)].Field ||
        typeid(*outputs[size_t(position)].Field) != typeid(TqvSqlFieldProxy))
      return nullptr;
    auto* source = static_cast<TqvSqlFieldProxy*>(outputs[size_t(position)].Field);
    TqvSqlFieldProxy* target = aResult.GetFieldUnchecked(i);
    if (source->GetDataType() != target->GetDataType() || source->GetRealType() != target->GetRealType() ||
        source->GetSize() != target->GetSize() || source->GetDecimals() != target->GetDecimals() ||
        source->GetIsBlob() || target->GetIsBlob() || source->GetStorageCodePage() != target->GetStorageCodePage() ||
        target->IsHidden())
      return nullptr;
    aColumns.push_back(position);
  }
  return join;
}

// The rows of a query ordered by integer columns, kept in memory while the
// row builder gives them and written to the result in the order of its
// "OrderByIndex": per key field NULL first or last as its NULL behaviour
// places it, values ascending or descending, and equal keys in the order
// the rows came (the index puts them in the order of their records, which
// is the order they were written). The sort index then finds its keys in
// order: made on the empty result before the kept rows are written, it
// takes them from the fill (KeptAll). Once the kept rows pass the memory budget they
// are written as they came, like every row after them, and the sort index
// orders them. Rows the builder gives in order are kept only for their
// first few thousand.
class TOrderedRows {
 public:
  // nullptr unless every key field of aIndex is a plain integer column of
  // aResult ordered by value, and aResult has no BLOB and no column whose
  // value the insert sets.
  static std::unique_ptr<TOrderedRows> For(TqvIndexDescriptor* aIndex, TqvSqlTableProxy& aResult)
  {
    auto* comp = dynamic_cast<TqvCompKeyDescriptor*>(aIndex ? aIndex->GetKeyDescriptor() : nullptr);
    if (!comp || &comp->ClassType() != &TqvCompKeyDescriptor::ClassInfo || comp->GetKeyFieldCount() == 0)
      return nullptr;
    for (int32_t i = 0; i < aResult.GetFieldCount(); ++i) {
      auto* field = dynamic_cast<TqvSqlFieldProxy*>(aResult.GetFieldUnchecked(i));
      if (!field || field->GetIsBlob() || field->GetRealType() == qvtAutoInc || field->GetRealType() == qvtRecRev ||
          field->GetDataType() == qvtAutoInc || field->GetDataType() == qvtRecRev)
        return nullptr;
    }
    std::unique_ptr<TOrderedRows> rows(new TOrderedRows(aResult));
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      TqvKeyFieldDescriptor* keyField = comp->GetKeyField(i);
      const int32_t number = keyField->GetFieldNumber();
      if (&keyField->ClassType() != &TqvKeyFieldDescriptor::ClassInfo || !keyField->GetKeyFieldEngine().empty() ||
          keyField->GetOverrideLengthBytes() != 0 || keyField->GetOverrideLengthChars() != 0 || number < 0 ||
          number >= aResult.GetFieldCount())
        return nullptr;
      auto* field = static_cast<TqvSqlFieldProxy*>(aResult.GetFieldUnchecked(number));
      if (!SqlIsStoredIntegerType(field->GetDataType()) || field->GetRealType() != field->GetDataType())
        return nullptr;
      const TqvNullBehaviour nulls = keyField->GetNullBehaviour();
      if (nulls != nbTop && nulls != nbBottom && nulls != nbAsAscend)
        return nullptr;
      const bool ascending = keyField->GetAscending();
      TKey key;
      key.Type = field->GetDataType();
      key.Offset = field->GetOffset();
      key.NullWord = field->GetFieldsDescriptor()->GetNullFlagsOffset() + 4 * (field->GetIndex() >> 5);
      key.NullMask = 1u << (field->GetIndex() & 31);
      key.Descending = !ascending;
      key.NullsLast = nulls == nbBottom || (nulls == nbAsAscend && !ascending);
      rows->fKeys.push_back(key);
    }
    rows->fLast.resize(rows->fKeys.size());
    rows->fCurrent.resize(rows->fKeys.size());
    return rows;
  }

  bool Active() const noexcept { return fActive; }
  // Whether every row so far is still kept (none written yet), and how many.
  bool KeptAll() const noexcept { return fActive && !fWritten; }
  size_t KeptCount() const noexcept { return fEntries.size(); }
  // The most rows the budget keeps, each at least a record and an entry.
  size_t RowsWithinBudget() const noexcept { return SqlOrderedRowsBudget() / (fLength + sizeof(TEntry)); }

  // The rows come in the storage order of a table whose index gives the
  // requested order: each row brings its record's number (Keep), rows of
  // equal keys go by it as along the index, and no row is written before
  // the end.
  void ByRecordNumber() noexcept { fByRefNr = true; }

  // Keeps the result's current record. Past the budget every kept row and
  // this one are written, in the order they came, and false is answered
  // from then on.
  bool Keep(int64_t aRefNr = 0)
  {
    if (!fActive)
      return false;
    const uint8_t* record = fResult.GetRecordBuffer();
    if (fByRefNr) {
      fRefNrsRising = fRefNrsRising && (fRefNrs.empty() || fRefNrs.back() < aRefNr);
      fRefNrs.push_back(aRefNr);
    }
    // Rows that come in order (the builder reads them along an index) are
    // kept only until kStreamAfter of them came in order: then they are
    // written, and so is every following row while the order holds. The
    // first row out of order is kept again, with all after it. Equal keys
    // still go by arrival: the rows written first came first.
    for (size_t k = 0; k < fKeys.size(); ++k)
      fCurrent[k].Value = ReadKey(fKeys[k], record, fCurrent[k].Null);
    int32_t order = 0;
    for (size_t k = 0; fHasLast && order == 0 && k < fKeys.size(); ++k)
      order = CompareKey(fKeys[k], fLast[k].Null, fLast[k].Value, fCurrent[k].Null, fCurrent[k].Value);
    fLast.swap(fCurrent);
    fHasLast = true;
    if (fStreaming) {
      if (order <= 0)
        return false;
      fStreaming = false;
      fKeptInOrder = true;
    } else if (order > 0) {
      fKeptInOrder = false;
    }
    const uint32_t row = uint32_t(fEntries.size());
    TEntry entry;
    entry.Row = row;
    for (size_t k = 0; k < fKeys.size(); ++k) {
      bool isNull = false;
      const int64_t value = ReadKey(fKeys[k], record, isNull);
      if (k == 0) {
        entry.First = value;
        entry.FirstNull = isNull;
      } else {
        fMoreKeys.push_back(value);
        fMoreNulls.push_back(isNull);
      }
    }
    fRecords.insert(fRecords.end(), record, record + fLength);
    fEntries.push_back(entry);
    if (fRecords.size() + fEntries.size() * sizeof(TEntry) + fMoreKeys.size() * 9 > SqlOrderedRowsBudget() ||
        fEntries.size() >= UINT32_MAX) {
      WriteKept();
      fActive = false;
    } else if (fKeptInOrder && !fByRefNr && fEntries.size() >= std::min(kStreamAfter, SqlOrderedRowsBudget() / 256)) {
      WriteKept();
      fStreaming = true;
    }
    return true;
  }

  // Writes the kept rows (sorted unless aInOrder: the builder gave them in
  // the order already).
  void Write(bool aInOrder)
  {
    if (!fActive)
      return;
    fActive = false;
    if (!aInOrder && !fKeptInOrder)
      SortEntries();
    WriteKept();
  }

 private:
  struct TKey {
    TqvFieldType Type = qvtInt32;
    int32_t Offset = 0;
    int32_t NullWord = 0;
    uint32_t NullMask = 0;
    bool Descending = false;
    bool NullsLast = false;
  };
  // A kept row: its first key inline, the others in fMoreKeys.
  struct TEntry {
    int64_t First = 0;
    uint32_t Row = 0;
    bool FirstNull = false;
  };

  explicit TOrderedRows(TqvSqlTableProxy& aResult)
      : fResult(aResult), fLength(size_t(aResult.GetRecordLength()))
  {
  }

  static int64_t ReadKey(const TKey& aKey, const uint8_t* aRecord, bool& aNull)
  {
    uint32_t word;
    std::memcpy(&word, aRecord + aKey.NullWord, 4);
    aNull = (word & aKey.NullMask) != 0;
    return aNull ? 0 : SqlReadStoredInteger(aKey.Type, aRecord + aKey.Offset);
  }

  // As the key field compares two keys: NULL against a value by the NULL
  // placement, values by the direction.
  static int32_t CompareKey(const TKey& aKey, bool aNullA, int64_t aA, bool aNullB, int64_t aB)
  {
    if (aNullA || aNullB) {
      if (aNullA == aNullB)
        return 0;
      const int32_t nullFirst = aKey.NullsLast ? 1 : -1;
      return aNullA ? nullFirst : -nullFirst;
    }
    const int32_t order = aA < aB ? -1 : aA > aB ? 1 : 0;
    return aKey.Descending ? -order : order;
  }

  // Whether entry aA goes before entry aB: by every key, then by arrival.
  bool Before(const TEntry& aA, const TEntry& aB) const
  {
    int32_t order = CompareKey(fKeys[0], aA.FirstNull, aA.First, aB.FirstNull, aB.First);
    for (size_t k = 1; order == 0 && k < fKeys.size(); ++k) {
      const size_t a = size_t(aA.Row) * (fKeys.size() - 1) + (k - 1);
      const size_t b = size_t(aB.Row) * (fKeys.size() - 1) + (k - 1);
      order = CompareKey(fKeys[k], fMoreNulls[a], fMoreKeys[a], fMoreNulls[b], fMoreKeys[b]);
    }
    if (order != 0)
      return order < 0;
    return fByRefNr ? fRefNrs[aA.Row] < fRefNrs[aB.Row] : aA.Row < aB.Row;
  }

  // The first key's value as an unsigned number in the key's order.
  static uint64_t Rank(const TKey& aKey, int64_t aValue) noexcept
  {
    const uint64_t rank = uint64_t(aValue) ^ (uint64_t(1) << 63);
    return aKey.Descending ? ~rank : rank;
  }

  // Puts the entries into the order Before gives. The first key orders
  // them by a stable radix sort over its values (NULLs moved ahead of or
  // behind them first, in arrival order), which keeps equal first keys in
  // arrival order; entries with an equal first key are then ordered by the
  // other keys, if any. Comparing whole entries cost about six times as
  // much per row (a million rows in runs of 10,000).
  void SortEntries()
  {
    const TKey& key = fKeys[0];
    const auto begin = fEntries.begin();
    const auto end = fEntries.end();
    if (fEntries.size() < kRadixFrom) {
      std::sort(begin, end, [this](const TEntry& aA, const TEntry& aB) { return Before(aA, aB); });
      return;
    }
    auto values = std::make_pair(begin, end);
    if (std::any_of(begin, end, [](const TEntry& aEntry) { return aEntry.FirstNull; })) {
      const auto split = std::stable_partition(
          begin, end, [&key](const TEntry& aEntry) { return aEntry.FirstNull != key.NullsLast; });
      values = key.NullsLast ? std::make_pair(begin, split) : std::make_pair(split, end);
    }
    RadixSort(values.first, values.second, key);
    // Arrival order is record order while the record numbers rose.
    if (fKeys.size() == 1 && (!fByRefNr || fRefNrsRising))
      return;
    // Runs of an equal first key (the NULLs are one run).
    for (auto run = begin; run != end;) {
      auto next = run + 1;
      while (next != end && next->FirstNull == run->FirstNull && (run->FirstNull || next->First == run->First))
        ++next;
      if (next - run > 1)
        std::sort(run, next, [this](const TEntry& aA, const TEntry& aB) { return Before(aA, aB); });
      run = next;
    }
  }

  // Stable radix sort of [aBegin, aEnd) by Rank, a byte at a time from
  // the lowest; bytes that every value shares are skipped.
  static void RadixSort(std::vector<TEntry>::iterator aBegin, std::vector<TEntry>::iterator aEnd, const TKey& aKey)
  {
    const size_t count = size_t(aEnd - aBegin);
    if (count < 2)
      return;
    uint64_t any = 0;
    uint64_t all = ~uint64_t(0);
    for (auto it = aBegin; it != aEnd; ++it) {
      const uint64_t rank = Rank(aKey, it->First);
      any |= rank;
      all &= rank;
    }
    const uint64_t differing = any ^ all;
    std::vector<TEntry> scratch(count);
    TEntry* from = &*aBegin;
    TEntry* to = scratch.data();
    for (int shift = 0; shift < 64; shift += 8) {
      if (((differing >> shift) & 0xff) == 0)
        continue;
      size_t places[256] = {};
      for (size_t i = 0; i < count; ++i)
        ++places[(Rank(aKey, from[i].First) >> shift) & 0xff];
      size_t place = 0;
      for (size_t& slot : places) {
        const size_t n = slot;
        slot = place;
        place += n;
      }
      for (size_t i = 0; i < count; ++i)
        to[places[(Rank(aKey, from[i].First) >> shift) & 0xff]++] = from[i];
      std::swap(from, to);
    }
    if (from != &*aBegin)
      std::copy(from, from + count, &*aBegin);
  }

  void WriteKept()
  {
    fWritten = fWritten || !fEntries.empty();
    uint8_t* record = fResult.GetRecordBuffer();
    for (const TEntry& entry : fEntries) {
      std::memcpy(record, fRecords.data() + size_t(entry.Row) * fLength, fLength);
      fResult.InsertRecord(false);
      record = fResult.GetRecordBuffer();
    }
    fEntries.clear();
    fEntries.shrink_to_fit();
    fRecords.clear();
    fRecords.shrink_to_fit();
    fMoreKeys.clear();
    fMoreNulls.clear();
    fRefNrs.clear();
  }

  struct TValue {
    int64_t Value = 0;
    bool Null = false;
  };

  TqvSqlTableProxy& fResult;
  size_t fLength;
  std::vector<TKey> fKeys;
  // Rows in order kept before they are written as they come (fewer under
  // a budget below 1 MiB).
  static constexpr size_t kStreamAfter = 4096;
  // Fewer kept rows than this are sorted by comparing whole entries.
  static constexpr size_t kRadixFrom = 64;
  // The keys of the last row and of the current one; whether rows are
  // written as they come and whether the kept ones came in order.
  bool fStreaming = false;
  bool fKeptInOrder = true;
  bool fHasLast = false;
  std::vector<TValue> fLast;
  std::vector<TValue> fCurrent;
  std::vector<TEntry> fEntries;
  std::vector<uint8_t> fRecords;
  std::vector<int64_t> fMoreKeys;
  std::vector<bool> fMoreNulls;
  bool fActive = true;
  bool fWritten = false;
  // Per kept row its record's number (ByRecordNumber), and whether they
  // rose from row to row.
  bool fByRefNr = false;
  bool fRefNrsRising = true;
  std::vector<int64_t> fRefNrs;
};

}  // namespace

size_t& SqlOrderedRowsBudget() noexcept
{
  static size_t budget = size_t(64) << 20;
  return budget;
}

// ---------------------------------------------------------------------------
// The statement-level run

namespace {

// The marks SharedRun compares: each renewal takes a new one, so a mark
// names one query at one state of its tree.
std::atomic<uint64_t> gShareMarks{0};

// aMarkStale non-null: every query's derived entries are marked stale too.
// The class-record test: a failing dynamic_cast compares type names, and
// every node of the tree fails it but the queries (most of a prepared point
// query's run went there).
void ReleaseSubqueryVisit(void* aUserData, TqvSqlNode* aNode, void* aMarkStale)
{
  auto* select = platform::As<TqvSqlSELECT>(aNode);
  if (!select)
    return;
  if (select != aUserData && select->IsInSubQuery())
    select->ReleaseResult();
  if (aMarkStale)
    for (int32_t i = 0; i < select->GetInternalTables().GetCount(); ++i)
      select->GetInternalTables().GetItem(i)->SetStale();
}

}  // namespace

void TqvSqlSELECT::RenewShareMark() noexcept
{
  fShareMark = ++gShareMarks;
  fSharedRuns.clear();
}

void TqvSqlSELECT::ReleaseSubqueryResults(bool aMarkStale)
{
  // Nothing built or folded since the last release: nothing to release.
  const uint64_t work = gSqlResultWork.load(std::memory_order_relaxed);
  if (!aMarkStale && work == fResultWorkSeen)
    return;
  fResultWorkSeen = work;
  void* markStale = aMarkStale ? this : nullptr;
  if (!fWhereQueriesKnown) {
    ForEachNode(&ReleaseSubqueryVisit, this, markStale, true);
    return;
  }
  // The walk of every clause but WHERE, whose queries the bind listed: only
  // the queries count, and a large condition holds few of them.
  ReleaseSubqueryVisit(this, this, markStale);
  const std::initializer_list<TqvSqlNode*> clauses = {fSelection.get(), fFrom.get(), fGroupBy.get(), fHaving.get(),
                                                        fOrderBy.get()};
  for (TqvSqlNode* clause : clauses)
    VisitChild(clause, &ReleaseSubqueryVisit, this, markStale, true);
  for (TqvSqlSELECT* query : fWhereQueries)
    query->ForEachNode(&ReleaseSubqueryVisit, this, markStale, true);
}

TqvErrorCode TqvSqlSELECT::Execute(TqvSqlContext& aContext, TqvSqlExecResult& aResult)
{
  fLiveRequested = aResult.Live;
  // Tables opened for reading only cannot serve a live result.
  if (fBound && fLiveRequested && !fBoundLive) {
    TLockGuard lock(*this);
    Unbind();
  }
  // Sub-query results are kept within one run of the statement only, and
  // so are the rows of derived tables and joins: one walk does both.
  RenewShareMark();
  ReleaseSubqueryResults(fBound);
  int64_t rowsRead = 0;
  // A plain result (neither live nor INTO a table) may take over the table
  // of the last run, and its own table is kept for the next. A statement
  // run once and freed has no next run: its first result keeps nothing (its
  // table goes back to the folder with the caller's cursor), and keeping
  // starts with the second run.
  const bool keep = !fLiveRequested && GetIntoTable().empty() && fRunBefore;
  fRunBefore = true;
  if (fKeptResult)
    fKeptResult->Table = nullptr;
  fKeepResult = keep;
  IqvSqlTableProxy* built = nullptr;
  {
    // The flag holds for this build only, failed or not (a failure unwinds
    // through here once, to its handler).
    struct TKeepEnds {
      bool& Keep;
      ~TKeepEnds() { Keep = false; }
    } keepEnds{fKeepResult};
    built = BuildResult(aContext, true, false, nullptr, rowsRead);
  }
  aResult.RowsRead = static_cast<int32_t>(rowsRead);
  TqvSqlTableProxy* result = AsTableProxy(built);
  if (!result)
    throw EqvSqlException(12289);
  if (aResult.Cursor) {
    aResult.Cursor->Free();
    aResult.Cursor = nullptr;
  }
  aResult.Cursor = result->GetResultCursor();
  aResult.Live = fResultLive;
  // The statement owns the cursor from here on.
  result->SetCursorNotOwned(true);

  const std::u16string into = GetIntoTable();
  if (!into.empty()) {
    // The result itself becomes the session table, unless it carries
    // hidden columns, which the new table does not have.
    bool hidden = false;
    for (int32_t i = 0; i < result->GetFieldCount() && !hidden; ++i)
      hidden = result->GetFieldUnchecked(i)->IsHidden();
    bool sessionTable = into.size() >= 2 && into[0] == u'#' && into[1] != u'#' && GetIntoDatabase().empty() &&
                        !hidden && LaterStatementIsQuery(GetOwnerBlock(), this);
    if (sessionTable) {
      auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
      TqvServerTableCursor* cursor = result->GetTableCursor();
      if (!database || !cursor)
        throw EqvSqlException(12289);
      // The proxy goes first: a going proxy makes the database forget a
      // session table on its cursor.
      FreeResultProxy();
      database->AddTempTable(into, cursor);
      aResult.Cursor = nullptr;
      fResultLive = false;
      fResultHasRows = false;
      return qvErrNone;
    } else {
      result->SaveAsTable(GetIntoDatabase(), into, true, {}, true);
    }
  }
  if (keep && fKeptResult && !fResultLive)
    if (auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase()))
      database->KeepTempTable(*result, *fKeptResult);
  if (result->GetOwner() == this || result->GetOwner() == nullptr)
    FreeResultProxy();
  fResultLive = false;
  fResultHasRows = false;
  return qvErrNone;
}

// ---------------------------------------------------------------------------
// Building the result

IqvSqlTableProxy* TqvSqlSELECT::BuildResult(TqvSqlContext& aContext, bool aFill, bool aFewRows,
                                            std::unique_ptr<IqvSqlTableProxy> aReusable, int64_t& aRowsRead,
                                            Variant* aFolded)
{
  TLockGuard lock(*this);
  gSqlResultWork.fetch_add(1, std::memory_order_relaxed);
  fTablesPrepared = false;
  fSortIndexTable = nullptr;
  fLastBuildFolded = false;
  if (!aFolded)
    fFoldedTable = nullptr;
  if (fBound && !aContext.KeepTables) {
    bool tempIndices = false;
    for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
      if (TqvSqlTableProxy* table = AsTableProxy(fInternalTables->GetItem(i)->GetTable()))
        tempIndices = tempIndices || table->HasTempIndices();
    // The FROM items are bound anew; the result table itself stays for
    // reuse, since an enclosing query that reads this SELECT as a derived
    // table keeps pointers to it in its entries and its row builder.
    if (tempIndices)
      Unbind();
  }
  if (!fBound)
    Bind(false, aContext);
  if (fHaving || fHasAggregates || (fGroupBy && fGroupBy->GetCount() > 0)) {
    // No result: the grouping runs as the DISTINCT key iteration of a row
    // result, or every aggregate belongs to an outer query.
    IqvSqlTableProxy* built = fGroupBy && fGroupBy->GetCount() > 0
                                  ? BuildGroupedResult(aContext, aFill, aRowsRead, aReusable)
                                  : BuildAggregateResult(aContext, aFill, aReusable, aRowsRead, aFolded);
    if (built) {
      // A grouped or aggregated build writes a new table. The earlier
      // result takes over its rows and stays the result: an enclosing query
      // that reads this SELECT as a derived table holds it in its entries
      // and its row builder.
      TqvSqlTableProxy* old = AsTableProxy(aReusable.get());
      TqvSqlTableProxy* fresh = AsTableProxy(built);
      if (old && fresh && old != fresh && built == GetResultProxy() && SameColumns(*old, *fresh)) {
        (void)TakeResultProxy().release();
        aReusable.release();
        old->SetOwner(this);
        old->TakeOverCursor(std::unique_ptr<TqvSqlTableProxy>(fresh));
        SetResultProxy(std::unique_ptr<IqvSqlTableProxy>(old));
        if (fAggregateTable == fresh)
          fAggregateTable = old;
        if (fFoldedTable == fresh)
          fFoldedTable = old;
        built = old;
      }
      aReusable.reset();
      return built;
    }
  }
  return BuildRowResult(aContext, aFill, aFewRows, std::move(aReusable), aRowsRead);
}

IqvSqlTableProxy* TqvSqlSELECT::BuildRowResult(TqvSqlContext& aContext, bool aFill, bool aFewRows,
                                               std::unique_ptr<IqvSqlTableProxy> aReusable, int64_t& aRowsRead)
{
  if (GetParent() && GetParent()->InheritsFrom(TqvSqlCPExists::ClassInfo))
    aFewRows = true;
  TqvColumnList& columns = GetColumnList();
  TqvSqlPlanLog log(GetOwnerBlock());

  // Reuse: the earlier result when its columns still have the types the
  // expressions report.
  std::unique_ptr<TqvSqlTableProxy> reused;
  if (TqvSqlTableProxy* old = AsTableProxy(aReusable.get()); old && old->IsTemporary() && !fResultLive &&
                                                               old->GetFieldCount() == columns.GetCount()) {
    bool fits = true;
    for (int32_t i = 0; i < columns.GetCount() && fits; ++i) {
      TqvSqlNode* node = columns.GetColumn(i).GetNode();
      fits = node && node->GetDataType(&aContext) == old->GetField(i)->GetDataType();
    }
    if (fits) {
      aReusable.release();
      reused.reset(old);
      reused->EmptyTable();
    }
  }
  if (!reused) {
    fResultHasRows = false;
    aReusable.reset();
  }

  if (fLiveRequested && !IsNestedInStatement()) {
    if (TryLiveResult(aContext)) {
      log.Log(u"Result is live");
      reused.reset();
      return GetResultProxy();
    }
  }
  fLiveRequested = false;
  fResultLive = false;
  if (columns.GetCount() == 0)
    throw EqvInternalSQLException(u"Query has no result columns.");

  TqvSqlTableProxy* result = nullptr;
  // An emptied result reuses its record slots: its storage order is no
  // longer the order the rows were written in.
  const bool freshResult = !reused;
  if (reused) {
    reused->SetOwner(this);
    SetResultProxy(std::move(reused));
    result = AsTableProxy(GetResultProxy());
  } else {
    AddHiddenOrderColumns(aContext);
    // The definition of column aIndex and the locale it takes a copy of.
    const auto columnDef = [&](int32_t aIndex, TqvSqlFieldDef& aDef) -> const TqvLocaleDescriptor* {
      TqvColumn& column = columns.GetColumn(aIndex);
      TqvSqlSimpleExpression* expression = ExecColumnExpression(column);
      if (expression && expression->IsNullLiteral())
        throw EqvInternalSQLException(u"NULL must be cast to a specific type in this context");
      TqvSqlNode* node = column.GetNode();
      aDef.Name = column.GetName();
      IqvSqlFieldProxy* source = nullptr;
      if (expression && expression->GetSingleFactor() && column.GetFieldRef() &&
          expression->GetField(&aContext, source) && source) {
        // A plain column takes its source field's definition.
        aDef.Type = source->GetDataType();
        aDef.Units = source->GetUnits();
        aDef.Decimals = source->GetDecimals();
      } else {
        aDef.Type = node ? node->GetDataType(&aContext) : qvtInt32;
        aDef.Units = node ? node->GetSize(&aContext) : 0;
        aDef.Decimals = node ? node->GetDecimals(&aContext) : 0;
        SqlResultColumnType(aDef.Type, aDef.Units, aDef.Decimals);
      }
      aDef.Hidden = column.IsHidden();
      aDef.WorkColumn = expression && expression->IsAggregate(false);
      return expression ? expression->GetLocale(&aContext) : nullptr;
    };
    // Columns as the last new result had them (the usual run again of a
    // prepared statement) take its definitions again.
    bool same = fResultDefs && fResultDefs->GetCount() == columns.GetCount();
    for (int32_t i = 0; i < columns.GetCount() && same; ++i) {
      TqvSqlFieldDef def;
      const TqvLocaleDescriptor* locale = columnDef(i, def);
      same = TqvSqlFieldDefList::SameAsListed(fResultDefs->GetFieldDef(i), def, locale);
    }
    if (!same) {
      auto defs = std::make_unique<TqvSqlFieldDefList>();
      std::vector<std::u16string> names;
      names.reserve(size_t(columns.GetCount()));
      for (int32_t i = 0; i < columns.GetCount(); ++i) {
        TqvSqlFieldDef def;
        const TqvLocaleDescriptor* locale = columnDef(i, def);
        names.push_back(def.Name);
        defs->AddField(std::move(def), locale);
      }
      fResultDefs = std::move(defs);
      fResultNames = std::move(names);
    }
    const TqvSqlFieldDefList& defs = *fResultDefs;
    // A run again over the same columns finds the scope as it left it.
    GetOrderByScope().SetNames(fResultNames);
    auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
    if (!database)
      throw EqvSqlException(12289);
    // The statement's own result may be the table of its last run. A
    // result sure to be sorted in memory is made with its sort index (a
    // refused ORDER BY item raises later, where it always did).
    TqvSqlTableProxy::TqvSqlSortKeyFiller sortKey;
    std::u16string sortSignature;
    if (SortsNewResultInMemory(aContext, aFill)) {
      try {
        sortKey = OrderByKeyFiller(columns.GetCount(), &sortSignature);
      } catch (...) {
        sortKey = nullptr;
      }
    }
    std::unique_ptr<TqvSqlTableProxy> table = database->CreateTempTable(
        this, defs, {}, TakeKeptResultSlot(), kSqlOrderByIndex, sortKey ? &sortKey : nullptr, sortSignature, true);
    table->SetTemporary(true);
    if (sortKey && table->IndexOf(kSqlOrderByIndex) >= 0)
      fSortIndexTable = table->GetTableCursor() ? table->GetTableCursor()->GetRootTable() : nullptr;
    result = table.get();
    SetResultProxy(std::move(table));
  }

  bool rowsWanted = aFill;
  if (Where() && Where()->IsConstant(aContext) && Where()->GetTruthValue(aContext) != qvSqlTrue)
    rowsWanted = false;

  fOutputOrdered = false;
  fRowsSkipped = 0;
  // IN, EXISTS, ALL and ANY give the same answer over duplicate rows and
  // in any row order: their sub-query skips DISTINCT, and ORDER BY unless
  // TOP takes the first rows of the order. A scalar sub-query without TOP
  // needs no order either, and GetScalarValue applies its DISTINCT while
  // it looks for a second row.
  const bool orderFree = GetParent() && (GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo) ||
                                         GetParent()->InheritsFrom(TqvSqlCPExists::ClassInfo) ||
                                         GetParent()->InheritsFrom(TqvSqlAllOrAnyClause::ClassInfo));
  const bool scalarFree = fTopCount < 0 && GetParent() && GetParent()->InheritsFrom(TqvSqlFacSub::ClassInfo);
  bool distinctDone = !fDistinct || orderFree || scalarFree;
  // A taken-over result's old record goes in the fill of the plain row
  // path (TqvSqlTableFill); the DISTINCT paths may write without one.
  if (fDistinct || !rowsWanted)
    result->DeletePendingRecord();
  if (rowsWanted) {
    if (!fRowBuilder) {
      IqvSqlQueryEngine* engine = GetSqlQueryEngine();
      if (!engine)
        throw EqvSqlException(12289);
      // The builder serves this SELECT: it reads the WHERE's single-table
      // filters and the ORDER BY columns through it. A sub-query's builder
      // runs once per outer row at most and logs its plan only once.
      fRowBuilder = std::make_unique<TqvSqlRowBuilder>(&aContext, IsInSubQuery(), GetCopyBlobs(), Where(),
                                                       GetOwnerBlock(), GetDatabase(), nullptr, this);
      for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
        fRowBuilder->AddTable(fInternalTables->GetItem(i)->GetTable());
    }
    fRowBuilder->ResetCopier();
    // A query of plain columns of one joined table that does nothing more
    // with the rows (no WHERE, DISTINCT, ORDER BY or TOP) takes the join's
    // rows straight into its result, not through the join's own table,
    // which is left as it was. A kept plan log shows both builds as ever.
    std::vector<int32_t> joinColumns;
    TqvSqlJoinTableExp* directJoin = nullptr;
    if (!Where() && !fDistinct && !(fOrderBy && fOrderBy->GetCount() > 0) && fTopCount < 0 && !aFewRows &&
        !log.IsLogging() && fInternalTables->GetCount() == 1 && !IsNestedInStatement() && !IsInsideRoutineOrLoop())
      directJoin = DirectJoinColumns(aContext, *fInternalTables->GetItem(0), columns, *result, joinColumns);
    // Derived tables, views and joins get this build's rows before any
    // strategy below looks at them: the key iteration reads a FROM item
    // directly, without the row build.
    if (!directJoin)
      PrepareTablesForReading(aContext);

    if (fDistinct) {
      if (log.IsVerboseLogging())
        log.LogVerbose(u"*** Distinct query");
      // Rows of one stored table whose selected columns are the exact key
      // of a unique index are distinct already.
      if (fInternalTables->GetCount() == 1) {
        IqvSqlTableProxy* base = fInternalTables->GetItem(0)->GetTable();
        TqvSqlTableProxy* table = AsTableProxy(base);
        std::vector<std::u16string> names;
        bool plain = table && !table->IsTemporary();
        for (int32_t i = 0; i < columns.GetCount() && plain; ++i) {
          TqvSqlFieldRef* ref = columns.GetColumn(i).GetFieldRef();
          TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(i));
          IqvSqlFieldProxy* field = nullptr;
          plain = ref && expression && expression->GetSingleFactor() && expression->GetField(&aContext, field) &&
                  field && field->GetTableProxy() == base;
          if (plain)
            names.push_back(field->GetName());
        }
        if (plain && table->HasUniqueIndexFor(names, GetDistinctByRewrite()))
          distinctDone = true;
      }
    }

    // DISTINCT along an index: an IN sub-query reads its rows along an
    // index of its columns; otherwise the keys of a fitting index give the
    // rows (and counts) without reading records.
    bool keysIterated = false;
    if (fDistinct && !distinctDone) {
      bool inIndexFound = false;
      if (fInIndexed && fInternalTables->GetCount() == 1)
        if (TqvSqlTableProxy* table = AsTableProxy(fInternalTables->GetItem(0)->GetTable())) {
          std::vector<TqvSqlFieldProxy*> fields;
          for (int32_t i = 0; i < columns.GetCount(); ++i) {
            TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(i));
            IqvSqlFieldProxy* field = nullptr;
            if (expression && expression->GetSingleFactor() && expression->GetField(&aContext, field) && field &&
                field->GetTableProxy() == table)
              if (auto* proxy = dynamic_cast<TqvSqlFieldProxy*>(field))
                fields.push_back(proxy);
          }
          const std::u16string index = fields.size() == size_t(columns.GetCount())
                                           ? table->FindIndexForFields(fields, false, true, false, false)
                                           : std::u16string();
          if (!index.empty()) {
            table->SetActiveIndex(index);
            inIndexFound = true;
            distinctDone = true;
            fOutputOrdered = true;
          }
        }
      if ((inIndexFound || !fInIndexed) && !SqlInsideRoutineOrLoop(this))
        keysIterated = IterateGroupingKeys(aContext, aFewRows, aRowsRead);
      if (keysIterated)
        distinctDone = true;
    }

    // The row builder stops early for TOP (and for sub-queries that need
    // two rows) when nothing reorders or thins out the rows afterwards.
    int64_t limit = -1;
    int64_t skip = 0;
    if (aFewRows && fTopCount < 0 && (!fOrderBy || orderFree || scalarFree) && (!fDistinct || orderFree))
      limit = 2;
    else if (fTopCount >= 0 && !fTopPercent && !fOrderBy && distinctDone) {
      limit = fTopCount;
      skip = fTopStart > 1 ? fTopStart - 1 : 0;
    }
    // A full-text search reads one table's index: it cannot feed a join.
    if (Where() && Where()->GetContainsPredicate() && fInternalTables->GetCount() > 1)
      throw EqvInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");

    std::vector<TqvSqlSimpleExpression*> expressions;
    std::vector<IqvSqlFieldProxy*> targets;
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
      expressions.push_back(ExecColumnExpression(columns.GetColumn(i)));
      targets.push_back(result->GetField(i));
    }
    // The requested order goes to the builder as "OrderByIndex": when an
    // index of the one table gives it, the rows come in that order, TOP
    // stops the build early, and no sort follows. Only a freshly made
    // result keeps its rows in the order written.
    auto* builder = dynamic_cast<TqvSqlRowBuilder*>(fRowBuilder.get());
    const bool ordered = builder && freshResult && fOrderBy && fOrderBy->GetCount() > 0 && !fDistinct &&
                         !keysIterated && !((orderFree && fTopCount < 0) || scalarFree);
    // The builder counts TOP's rows itself: it drops the limit when it
    // cannot give the order (the rows are cut after sorting then).
    const bool builderTop = ordered && fTopCount >= 0 && !fTopPercent;
    if (builder) {
      builder->SetHasOrderBy(ordered);
      builder->SetSortsUnorderedRows(0);
      builder->SetOrderKey(ordered ? CreateBuilderOrderKey(aContext, *result) : nullptr);
      builder->SetOrderByScope(ordered ? &GetOrderByScope() : nullptr);
      builder->SetTopLimit(builderTop ? fTopCount : -1);
      builder->SetTopSkip(builderTop && fTopStart > 1 ? fTopStart - 1 : 0);
    }
    // DISTINCT over integer columns: the rows are compared as the index
    // over all columns of the distinct copy compares them (NULL first, then
    // by value) while they are read, and only the distinct ones are
    // written, in that index's order: no copy, no index, and no more memory
    // than the distinct rows.
    const bool distinctOnWrite = freshResult && !distinctDone && !keysIterated && !fOutputOrdered && limit < 0 &&
                                 skip == 0 &&
                                 !builderTop && !ordered && IntegerRowTable(*result, expressions);
    if (directJoin) {
      TqvSqlTableFill fill(GetDatabase(), result, true, true);
      directJoin->FillColumnsInto(aContext, *result, joinColumns);
      fill.Commit();
      // Read as the scan of the join's table would have read its rows.
      aRowsRead += result->GetRecordCount();
    } else if (distinctOnWrite) {
      // The rows are written at the end: their keys can wait for it.
      TqvSqlTableFill fill(GetDatabase(), result, true, true);
      // The distinct rows are found by hashing their keys and written in
      // the order of the keys, the order of the index over all columns.
      // Where every column is a bare stored column, the key is read from
      // the source record and only a new row is written.
      std::unordered_map<std::string, std::vector<uint8_t>> rows;
      const std::vector<TqvSqlFieldProxy*> resultFields = IntegerRowFields(*result);
      const std::vector<TqvSqlFieldProxy*> sourceFields = IntegerSourceFields(aContext, *result, expressions);
      // One column read bare: the values seen so far are looked up as
      // integers (NULL apart), without building the key of the row.
      TqvSqlFieldProxy* single = sourceFields.size() == 1 ? sourceFields[0] : nullptr;
      std::unordered_set<int64_t> seen;
      bool seenNull = false;
      Variant value;
      std::string key;
      fRowBuilder->BuildRows(aContext, GetOptimize(), aRowsRead, [&] {
        if (single) {
          if (single->IsNull()) {
            if (seenNull)
              return true;
            seenNull = true;
          } else if (!seen.insert(SqlReadStoredInteger(single->GetDataType(), single->GetDataAddress())).second) {
            return true;
          }
        } else if (!sourceFields.empty()) {
          IntegerFieldsKey(sourceFields, key);
          if (rows.find(key) != rows.end())
            return true;
        }
        result->InitRecord();
        for (size_t i = 0; i < expressions.size(); ++i) {
          expressions[i]->GetValue(aContext, value);
          if (value.IsNull())
            targets[i]->SetNull();
          else
            targets[i]->SetValue(value, 0);
        }
        IntegerFieldsKey(resultFields, key);
        auto [entry, added] = rows.try_emplace(key);
        if (added)
          entry->second.assign(result->GetRecordBuffer(), result->GetRecordBuffer() + result->GetRecordLength());
        return true;
      });
      std::vector<const std::pair<const std::string, std::vector<uint8_t>>*> sorted;
      sorted.reserve(rows.size());
      for (const auto& entry : rows)
        sorted.push_back(&entry);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* aLeft, const auto* aRight) { return aLeft->first < aRight->first; });
      for (const auto* entry : sorted) {
        result->InitRecord();
        std::copy(entry->second.begin(), entry->second.end(), result->GetRecordBuffer());
        result->InsertRecord(false);
      }
      fill.Commit();
      distinctDone = true;
    } else if (limit != 0 && !keysIterated) {
      // Nothing reads the result before the fill ends: its keys are built
      // then.
      TqvSqlTableFill fill(GetDatabase(), result, true, true);
      int64_t written = 0;
      Variant value;
      const TDirectColumns direct(aContext, *result, expressions);
      const bool allDirect = direct.All();
      const uint8_t* initialised = nullptr;
      // Without TOP an ordered result is sorted in memory where its keys
      // allow it: the rows are written in order once the build is done.
      std::unique_ptr<TOrderedRows> sorted;
      if (ordered && fTopCount < 0 && limit < 0 && skip == 0)
        sorted = TOrderedRows::For(builder->GetOrderKey(), *result);
      if (builder && sorted)
        builder->SetSortsUnorderedRows(sorted->RowsWithinBudget());
      // Set on the first row: the builder reads in storage order.
      IqvSqlTableProxy* storageSource = nullptr;
      bool storageAsked = false;
      fRowBuilder->BuildRows(aContext, GetOptimize(), aRowsRead, [&] {
        if (skip > 0) {
          --skip;
          ++fRowsSkipped;
          return true;
        }
        if (builderTop && builder->GetTopLimit() >= 0) {
          // TOP 0 writes nothing; rows before the start are counted, not
          // written.
          if (builder->GetTopLimit() == 0)
            return true;
          if (builder->GetRowsEmitted() < builder->GetTopSkip()) {
            ++fRowsSkipped;
            return true;
          }
        }
        uint8_t* record = result->GetRecordBuffer();
        if (!allDirect || record != initialised) {
          result->InitRecord();
          initialised = record;
        }
        for (size_t i = 0; i < expressions.size(); ++i) {
          if (!expressions[i] || direct.Copy(i, record))
            continue;
          expressions[i]->GetValue(aContext, value);
          if (value.IsNull())
            targets[i]->SetNull();
          else
            targets[i]->SetValue(value, 0);
        }
        if (sorted && !storageAsked) {
          storageAsked = true;
          if (builder->ReadInStorageOrder()) {
            storageSource = builder->GetTable(0);
            sorted->ByRecordNumber();
          }
        }
        if (!sorted || !sorted->Keep(storageSource ? storageSource->GetRefNr() : 0))
          result->InsertRecord(false);
        ++written;
        return limit < 0 || written < limit;
      });
      if (ordered && builder->GetOutputOrder() == qvSqlOutputOrdered)
        fOutputOrdered = true;
      // The builder found the order's index but read in storage order: the
      // kept rows are sorted here, and rows written before the sort (past
      // the memory budget) get the sort index the result would have had
      // without a fitting index.
      const bool storageOrder = builder && builder->ReadInStorageOrder();
      bool sortAfterFill = false;
      if (sorted) {
        // Every row is still kept: the sort index that ApplyOrdering makes
        // goes on the empty result now and takes its keys as the rows are
        // written (in its order), not from a walk over them afterwards. A
        // MATCH sub-query's rows go into a sorted copy instead. Past a few
        // hundred thousand rows the walk afterwards is kept: the keys of
        // both indices held side by side in the fill grew the resident size
        // at 1,000,000 rows (84 MB against 68 MB), with no time won that a
        // loaded machine could show, while 100,000 rows took 3 % fewer
        // instructions.
        const bool matched = GetParent() && GetParent()->InheritsFrom(TqvSqlCPMatch::ClassInfo);
        if (!fOutputOrdered && sorted->KeptAll() && sorted->KeptCount() <= kSortIndexBeforeFillRows && !matched)
          GiveEmptyResultSortIndex(aContext, *result);
        sortAfterFill = storageOrder && !sorted->KeptAll();
        sorted->Write(fOutputOrdered && !storageOrder);
      }
      fill.Commit();
      if (sortAfterFill)
        if (TqvErrorCode code = result->SetSortIndex(&aContext, OrderByIndexBuilder(*result), true, false);
            code != qvErrNone)
          throw EqvSqlException(code);
    }
    if (builder) {
      builder->SetOrderKey(nullptr);
      builder->SetOrderByScope(nullptr);
      builder->SetHasOrderBy(false);
      builder->SetSortsUnorderedRows(0);
      builder->SetTopLimit(-1);
      builder->SetTopSkip(0);
    }
  }

  // Nothing was written (TOP 0): the old record goes now.
  result->DeletePendingRecord();

  if (!distinctDone) {
    std::unique_ptr<TqvSqlTableProxy> copy =
        result->CreateDistinctCopy(&aContext, this, true, GetCopyBlobs(), false, fOutputOrdered);
    result->TakeOverCursor(std::move(copy));
  }

  // The rows of an IN or MATCH sub-query are looked up by key: a sorted
  // copy with "#SORTINDEX" active. Only TOP makes their order matter: it
  // keeps the first rows of the order.
  const bool lookedUp = GetParent() && ((GetParent()->InheritsFrom(TqvSqlInSub::ClassInfo) && !fInIndexed) ||
                                        GetParent()->InheritsFrom(TqvSqlCPMatch::ClassInfo));
  if (lookedUp) {
    if (fTopCount >= 0 && (rowsWanted || !aFill)) {
      ApplyOrdering(aContext, *result);
      ApplyTop(aContext);
    }
    result->TakeOverCursor(result->CreateSortTableProxy(this));
  } else if ((rowsWanted || !aFill) && !((orderFree && fTopCount < 0) || scalarFree)) {
    ApplyOrdering(aContext, *result);
    ApplyTop(aContext);
  }
  NumberRows(aContext);
  SqlEnsureActiveIndex(*AsTableProxy(GetResultProxy()));
  fResultHasRows = aFill;
  return GetResultProxy();
}

// ---------------------------------------------------------------------------
// The row build's order

TqvSqlRowBuilder::TOrderKey TqvSqlSELECT::CreateBuilderOrderKey(TqvSqlContext& aContext, TqvSqlTableProxy& aResult)
{
  TqvSqlRowBuilder::TOrderKey key(
      OrderByIndexBuilder(aResult)(&aContext, aResult.GetFieldsDescriptor(), true, false).release());
  // The key's field numbers count the result's fields, not the table's: a
  // key field whose result column is a plain column of the one table names
  // that column (custom value "Name"), and only by that name does it match
  // an index segment of the table.
  auto* comp = dynamic_cast<TqvCompKeyDescriptor*>(key->GetKeyDescriptor());
  IqvSqlTableProxy* base = fInternalTables->GetCount() == 1 ? fInternalTables->GetItem(0)->GetTable() : nullptr;
  TqvColumnList& columns = GetColumnList();
  for (int32_t i = 0; comp && base && i < comp->GetKeyFieldCount(); ++i) {
    TqvKeyFieldDescriptor* keyField = comp->GetKeyField(i);
    const int32_t number = keyField->GetFieldNumber();
    if (number < 0 || number >= columns.GetCount())
      continue;
    TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(number));
    IqvSqlFieldProxy* field = nullptr;
    if (columns.GetColumn(number).GetFieldRef() && expression && expression->GetSingleFactor() &&
        expression->GetField(&aContext, field) && field && field->GetTableProxy() == base)
      keyField->GetCustomStrings().SetValue(u"Name", field->GetName());
  }
  return key;
}

void TqvSqlSELECT::GiveEmptyResultSortIndex(TqvSqlContext& aContext, TqvSqlTableProxy& aResult)
{
  // Made with it, or taken over with it from the last run.
  if (aResult.IndexOf(kSqlOrderByIndex) >= 0)
    return;
  // The index added to the table would change its dictionary: the folder
  // would not hold it for the next result of its columns, and the next
  // query of this shape would make both tables anew. A table of the same
  // columns made with the index (one the folder holds, as a rule) takes
  // the empty result's place instead, within the fill, and the one given
  // up goes back to the folder unchanged. The table kept for the
  // statement's next run takes the index itself: that run takes it over
  // with it.
  auto* database = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
  TqvServerTableCursor* cursor = aResult.GetTableCursor();
  const bool kept = fKeptResult && cursor && fKeptResult->Table == cursor->GetRootTable();
  if (database && fResultDefs && !kept && aResult.IsOwnTemporaryTable() && !aResult.HasOldRecordPending() &&
      aResult.GetFieldCount() == fResultDefs->GetCount() && aResult.GetRecordCount() == 0) {
    std::u16string signature;
    const TqvSqlTableProxy::TqvSqlSortKeyFiller key = OrderByKeyFiller(aResult.GetFieldCount(), &signature);
    std::unique_ptr<TqvSqlTableProxy> table =
        database->CreateTempTable(this, *fResultDefs, {}, nullptr, kSqlOrderByIndex, &key, signature, false);
    if (table->IndexOf(kSqlOrderByIndex) >= 0 && !table->HasOldRecordPending()) {
      table->SetTemporary(true);
      aResult.TakeOverCursor(std::move(table));
      fSortIndexTable = aResult.GetTableCursor() ? aResult.GetTableCursor()->GetRootTable() : nullptr;
      return;
    }
  }
  aResult.AddSortIndexBeforeFill(&aContext, OrderByIndexBuilder(aResult));
}

bool TqvSqlSELECT::SortsNewResultInMemory(TqvSqlContext& aContext, bool aFill)
{
  if (!aFill || !fOrderBy || fOrderBy->GetCount() == 0 || fDistinct || fTopCount >= 0 || !fInternalTables ||
      fInternalTables->GetCount() == 0)
    return false;
  // The parents whose sub-query skips the order, or reads its rows from a
  // sorted copy.
  if (const TqvSqlNode* parent = GetParent();
      parent && (parent->InheritsFrom(TqvSqlInSub::ClassInfo) || parent->InheritsFrom(TqvSqlCPExists::ClassInfo) ||
                 parent->InheritsFrom(TqvSqlAllOrAnyClause::ClassInfo) ||
                 parent->InheritsFrom(TqvSqlFacSub::ClassInfo) || parent->InheritsFrom(TqvSqlCPMatch::ClassInfo)))
    return false;
  if (fRowBuilder && !dynamic_cast<TqvSqlRowBuilder*>(fRowBuilder.get()))
    return false;
  uint64_t rows = 1;
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i) {
    TqvSqlTableProxy* table = AsTableProxy(fInternalTables->GetItem(i)->GetTable());
    if (!table || table->IsTemporary() || table->IsSystemTable() || table->HasTempIndices())
      return false;
    rows *= std::max<uint64_t>(1, uint64_t(table->GetRecordCount()));
    if (rows > kSortIndexBeforeFillRows)
      return false;
  }
  if (fInternalTables->GetCount() > 1)
    return true;
  // Every ORDER BY item names a plain column of the one table, and an index
  // of that table leads with these columns: the rows may come in its order.
  TqvSqlTableProxy* table = AsTableProxy(fInternalTables->GetItem(0)->GetTable());
  TqvColumnList& columns = GetColumnList();
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < fOrderBy->GetCount(); ++i) {
    TqvSqlOrderItem* item = fOrderBy->GetOrderItem(i);
    if (!item)
      return false;
    int32_t number = -1;
    try {
      number = item->GetColumn()
                   ? ResolveOrderColumn(item->GetColumn()->GetTableName(), item->GetColumn()->GetColumnName(), true)
                   : item->GetPosition() - 1;
    } catch (const EqvInternalSQLException&) {
      return false;
    }
    if (number < 0 || number >= columns.GetCount())
      return false;
    TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(number));
    IqvSqlFieldProxy* field = nullptr;
    if (!columns.GetColumn(number).GetFieldRef() || !expression || !expression->GetSingleFactor() ||
        !expression->GetField(&aContext, field) || !field || field->GetTableProxy() != table)
      return true;
    names.push_back(field->GetName());
  }
  return !table->HasIndexOnLeadingColumns(names, int32_t(names.size()));
}

// ---------------------------------------------------------------------------
// Live results

namespace {

// The range search of a live result over the segments of one index.
class TLiveRangeSearch {
 public:
  TLiveRangeSearch(TqvSqlContext& aContext, TqvSqlPlanLog& aLog, IqvSqlTableProxy& aTable, TqvSqlCondTerm& aTerm,
                   const std::vector<TqvSqlIndexSegmentInfo>& aSegments)
      : fContext(aContext), fLog(aLog), fTable(aTable), fTerm(aTerm), fSegments(aSegments),
        fLow(aSegments.size()), fHigh(aSegments.size())
  {
  }

  // The depth of the last bounded segment; -1 for none.
  int32_t Search(int32_t aDepth) { return SearchFrom(aDepth); }
  // Sets the range found to depth aDepth on the table's active index. A
  // prefix (LIKE 'abc%') on the last segment makes the range cover the
  // equal segments before it in full and the prefix's characters of it.
  void Apply(int32_t aDepth)
  {
    int32_t count = aDepth + 1;
    if (fPartialLength > 0)
      --count;
    fTable.SetRange(fLow, fHigh, BoundCount(fLow, count), BoundCount(fHigh, count), true, true, fPartialLength);
  }

 private:
  struct TKeyFactor {
    bool Found = false;
    IqvSqlFieldProxy* Field = nullptr;
    TqvSqlRelOp Operator = 0;
    TqvSqlSimpleExpression* Value = nullptr;
    bool SameCase = false;
  };

  static int32_t BoundCount(const std::vector<Variant>& aBound, int32_t aCount)
  {
    int32_t count = 0;
    while (count < aCount && count < int32_t(aBound.size()) && !aBound[size_t(count)].IsEmpty())
      ++count;
    return count;
  }

  TKeyFactor KeyOf(TqvSqlCondFactor& aFactor)
  {
    TKeyFactor key;
    bool direct = true;
    bool nullMatch = false;
    TqvSqlNode* value = nullptr;
    try {
      key.Found = aFactor.GetKeyCondition(&fContext, &fTable, direct, key.Field, key.Operator, value, key.SameCase,
                                          nullMatch);
    } catch (const platform::Exception&) {
      key.Found = false;
    }
    key.Value = dynamic_cast<TqvSqlSimpleExpression*>(value);
    if (key.Found && fLog.IsLogging())
      fLog.Log(u"  Found relation:\"" + platform::Trim(aFactor.ToString()) + u"\"");
    return key;
  }
  bool IsSimpleValue(const TKeyFactor& aKey) { return aKey.Value && aKey.Value->IsIndependent(fContext, false); }
  bool LocaleFits(const TqvSqlIndexSegmentInfo& aSegment)
  {
    return !aSegment.Locale || aSegment.Locale->GetLocale() == 0 || !aSegment.TextKey || aSegment.IgnoreCase;
  }
  bool SameField(const TKeyFactor& aKey, const TqvSqlIndexSegmentInfo& aSegment)
  {
    return aKey.Field && aKey.Field->GetTableProxy() == &fTable &&
           SqlNamesEqual(aKey.Field->GetName(), fTable.GetField(aSegment.FieldNo)->GetName());
  }
  Variant ValueOf(const TKeyFactor& aKey)
  {
    Variant value;
    aKey.Value->GetValue(fContext, value);
    return value;
  }

  int32_t SearchFrom(int32_t aDepth)
  {
    if (aDepth >= int32_t(fSegments.size())) {
      if (fLog.IsLogging())
        fLog.Log(u"Not enough columns in index key");
      return aDepth - 1;
    }
    const TqvSqlIndexSegmentInfo& segment = fSegments[size_t(aDepth)];
    const std::u16string segmentField = fTable.GetField(segment.FieldNo)->GetName();
    for (int32_t i = 0; i < fTerm.GetFactorCount(); ++i) {
      if (fLog.IsLogging())
        fLog.Log(u"Considering equality expressions (if any)");
      TKeyFactor key = KeyOf(*fTerm.GetFactor(i));
      if (!key.Found)
        continue;
      const bool caseFits = key.SameCase || segment.IgnoreCase;
      const bool simple = IsSimpleValue(key);
      const bool field = SameField(key, segment);
      if (caseFits && simple && field && LocaleFits(segment)) {
        if (key.Operator == qvRelOpStartsWith && segment.PrefixOrdered) {
          // LIKE 'abc%': the keys starting with the text, on this segment
          // after the equal ones before it. A collated key spreads them
          // over its order, so it gets no partial range (the filter picks
          // the rows).
          Variant value = ValueOf(key);
          if (value.IsNull())
            continue;
          const std::u16string prefix = value.AsString();
          fLow[size_t(aDepth)] = value;
          fHigh[size_t(aDepth)] = value;
          fPartialLength = int32_t(prefix.size());
          if (fLog.IsLogging())
            fLog.Log(u"  partial key equal range found");
          return aDepth;
        }
        if (key.Operator != qvRelOpEqual)
          continue;
        Variant value = ValueOf(key);
        if (value.IsNull()) {
          if (fLog.IsLogging())
            fLog.Log(u"  NULL value argument");
          return -1;
        }
        fLow[size_t(aDepth)] = value;
        fHigh[size_t(aDepth)] = value;
        const int32_t depth = SearchFrom(aDepth + 1);
        if (fLog.IsLogging())
          fLog.Log(u"  equal range found");
        return std::max(depth, aDepth);
      }
      if (fLog.IsLogging()) {
        fLog.Log(u"  key does not match conditions:");
        if (!caseFits)
          fLog.Log(u"    case mismatch");
        if (!simple)
          fLog.Log(u"    argument is not a simple expression");
        if (!field)
          fLog.Log(u"    not the right column name (\"" + (key.Field ? key.Field->GetName() : std::u16string()) +
                   u"\" vs \"" + segmentField + u"\")");
      }
    }
    if (fLog.IsLogging())
      fLog.Log(u"Considering non-equality expressions (if any)");
    for (int32_t i = 0; i < fTerm.GetFactorCount(); ++i) {
      TKeyFactor key = KeyOf(*fTerm.GetFactor(i));
      if (!key.Found || !(key.SameCase || segment.IgnoreCase) || !IsSimpleValue(key) || !SameField(key, segment) ||
          !segment.Ascending || !LocaleFits(segment))
        continue;
      if (key.Operator == 1)
        continue;
      Variant value = ValueOf(key);
      switch (key.Operator) {
        case 2:
        case 3:
          fHigh[size_t(aDepth)] = value;
          if (fLog.IsLogging())
            fLog.Log(key.Operator == 2 ? u"  <= sub-range found" : u"  < sub-range found");
          Close(aDepth, segment, key.Operator == 2 ? 5 : 4, fLow);
          break;
        case 4:
        case 5:
          fLow[size_t(aDepth)] = value;
          if (fLog.IsLogging())
            fLog.Log(key.Operator == 5 ? u"  >= sub-range found" : u"  > sub-range found");
          Close(aDepth, segment, key.Operator == 5 ? 2 : 3, fHigh);
          break;
        default:
          if (fLog.IsLogging())
            fLog.Log(u"  unsupported operator");
          continue;
      }
      return aDepth;
    }
    return aDepth - 1;
  }

  void Close(int32_t aDepth, const TqvSqlIndexSegmentInfo& aSegment, TqvSqlRelOp aWanted, std::vector<Variant>& aBound)
  {
    if (fLog.IsLogging())
      fLog.Log(u"  Looking for closure expression");
    for (int32_t i = 0; i < fTerm.GetFactorCount(); ++i) {
      TKeyFactor key = KeyOf(*fTerm.GetFactor(i));
      if (!key.Found)
        continue;
      if (!SameField(key, aSegment) || !IsSimpleValue(key)) {
        if (fLog.IsLogging())
          fLog.Log(u"  key does not match conditions");
        continue;
      }
      if (key.Operator == aWanted) {
        aBound[size_t(aDepth)] = ValueOf(key);
        if (fLog.IsLogging())
          fLog.Log(u"  Range closed!");
        return;
      }
      if (fLog.IsLogging())
        fLog.Log(u"  not the right operator");
    }
    if (fLog.IsLogging())
      fLog.Log(u"  none found");
  }

  TqvSqlContext& fContext;
  TqvSqlPlanLog& fLog;
  IqvSqlTableProxy& fTable;
  TqvSqlCondTerm& fTerm;
  const std::vector<TqvSqlIndexSegmentInfo>& fSegments;
  std::vector<Variant> fLow;
  std::vector<Variant> fHigh;
  int32_t fPartialLength = 0;
};

}  // namespace

bool TqvSqlSELECT::TryLiveResult(TqvSqlContext& aContext)
{
  TqvSqlPlanLog log(GetOwnerBlock());
  auto refuse = [&log](std::u16string_view aText) {
    if (log.IsLogging())
      log.Log(aText);
    return false;
  };
  if (log.IsLogging())
    log.Log(u"Live result requested");

  bool subQuery = false;
  if (Where())
    Where()->ForEachNode(
        [](void* aUser, TqvSqlNode* aNode, void*) {
          if (aNode->InheritsFrom(TqvSqlInSub::ClassInfo))
            *static_cast<bool*>(aUser) = true;
        },
        &subQuery, nullptr, false);
  TqvColumnList& columns = GetColumnList();
  for (int32_t i = 0; i < columns.GetCount() && !subQuery; ++i)
    if (TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(i));
        expression && expression->GetTermCount() > 0 && expression->GetTerm(0)->GetFactorCount() > 0 &&
        dynamic_cast<TqvSqlFacSub*>(expression->GetTerm(0)->GetFactor(0)))
      subQuery = true;
  if (subQuery)
    return refuse(u"Query has sub query, live request cannot be satisfied");
  if (!GetIntoTable().empty())
    return refuse(u"Query has INTO clause, live request cannot be satisfied");
  IqvSqlTableProxy* first = fInternalTables->GetCount() > 0 ? fInternalTables->GetItem(0)->GetTable() : nullptr;
  if (first && first->IsSystemTable())
    return refuse(u"Request is for a system table, live request cannot be satisfied");
  if (fInternalTables->GetCount() != 1)
    return refuse(u"Request is for multi-table query, live request cannot be satisfied");
  TqvSqlTableProxy* table = AsTableProxy(first);
  if (!table || table->IsTemporary() || table->GetTableName().empty())
    return refuse(u"Outermost table is an intermediate result, live request cannot be satisfied");
  if ((fGroupBy && fGroupBy->GetCount() > 0) || fHaving)
    return refuse(u"Query is grouped, live request cannot be satisfied");
  if (fTopCount >= 0)
    return refuse(u"Request is limited, live request cannot be satisfied");
  if (fDistinct)
    return refuse(u"Request is for distinct values, live request cannot be satisfied");
  if (table->GetDatabase() != dynamic_cast<IqvSqlProxyDatabase*>(GetDatabase()))
    return refuse(u"Table is not part of the current default database, live request cannot be satisfied");

  // The column map.
  TqvSqlLiveColumnList map;
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TqvColumn& column = columns.GetColumn(i);
    TqvSqlSimpleExpression* expression = ExecColumnExpression(column);
    const std::u16string text = expression ? platform::Trim(expression->ToString()) : std::u16string();
    if (!expression)
      return refuse(u"A Column requested (" + text +
                    u") is not all simple source columns, live request cannot be satisfied");
    TqvSqlNode* function = nullptr;
    TqvSqlFieldRef* ref = column.GetFieldRef();
    // A routine call stands as a column factor whose reference is a call.
    if (expression->GetSingleFactor() &&
        ((ref && ref->IsCall()) || (expression->GetFunction(&aContext, function) && function)))
      return refuse(u"Column expression \"" + text + u"\" is a function expression, live request cannot be satisfied");
    IqvSqlFieldProxy* field = nullptr;
    if (ref && expression->GetField(&aContext, field) && field &&
        field->GetTableProxy() == table && SqlNamesEqual(field->GetName(), column.GetName())) {
      map.push_back({field->GetName(), nullptr});
      continue;
    }
    if (expression->HasBlobOperand(&aContext))
      return refuse(u"Column expression \"" + text + u"\" is a BLOB expression, live request cannot be satisfied");
    if (expression->HasCorrelatedSubQuery(aContext))
      return refuse(u"Column expression \"" + text +
                    u"\" contains a correlated subquery, live request cannot be satisfied");
    std::u16string name = column.GetName();
    if (name.empty())
      expression->GetName(&aContext, name);
    map.push_back({name, expression});
  }

  // An ORDER BY must be an index of the table. An item names a result
  // column first: a plain one orders by the base column it shows (its
  // name may be an alias), a computed one by no base column at all; an
  // item that names no result column names a base column.
  auto sourceOf = [&](TqvSqlOrderColumn& aColumn) -> std::u16string {
    const int32_t index = ResolveOrderColumn(aColumn.GetTableName(), aColumn.GetColumnName(), false);
    if (index < 0 || index >= static_cast<int32_t>(map.size()))
      return aColumn.GetColumnName();
    return map[size_t(index)].Expression ? std::u16string() : map[size_t(index)].Name;
  };
  std::u16string matched;
  if (fOrderBy && fOrderBy->GetCount() > 0) {
    if (log.IsVerboseLogging()) {
      log.LogVerbose(u"Query is ordered - look for matching index");
      log.LogVerbose(u"  Columns:");
      for (int32_t i = 0; i < columns.GetCount(); ++i)
        log.LogVerbose(u"  " + columns.GetColumn(i).GetName());
    }
    GetOrderByScope().Clear();
    for (int32_t i = 0; i < columns.GetCount(); ++i)
      GetOrderByScope().Add(columns.GetColumn(i).GetName());
    for (int32_t x = 0; x < table->GetIndexCount() && matched.empty(); ++x) {
      const std::u16string name = table->GetIndexName(x);
      if (log.IsLogging())
        log.Log(u"Considering index: " + name);
      int32_t duplicates = 0;
      std::u16string description;
      std::vector<TqvSqlIndexSegmentInfo> segments;
      bool filtered = false;
      if (!table->GetIndexInfo(name, duplicates, description, segments, filtered))
        continue;
      bool fits = int32_t(segments.size()) >= fOrderBy->GetCount();
      for (int32_t i = 0; i < fOrderBy->GetCount() && fits; ++i) {
        TqvSqlOrderItem* item = fOrderBy->GetOrderItem(i);
        const TqvSqlIndexSegmentInfo& segment = segments[size_t(i)];
        const std::u16string number = platform::IntToStr(i);
        std::u16string failure;
        if (!item->GetColumn())
          failure = u"  not all requested columns present in key";
        else if (const std::u16string source = sourceOf(*item->GetColumn());
                 source.empty() || !SqlNamesEqual(table->GetField(segment.FieldNo)->GetName(), source))
          failure = u"  Column \"" + item->GetColumn()->GetColumnName() + u"\" not present in key";
        else if (item->GetDescending() != !segment.Ascending)
          failure = u"  Column #" + number + u" is sorted in the wrong direction";
        else if (item->GetIgnoreCase() != segment.IgnoreCase)
          failure = u"  Column #" + number + u" has different casing semantics";
        else if ((segment.Locale && item->GetLocale() != 0 && static_cast<uint32_t>(item->GetLocale()) != segment.Locale->GetLocale()) ||
                 (!segment.Locale && item->GetLocale() != 0))
          failure = u"  Column #" + number + u" has different locale semantics";
        else if (uint8_t(item->GetNullPlacement()) != segment.NullBehaviour)
          failure = u"  Column #" + number + u" has different null behaviour";
        if (!failure.empty()) {
          fits = false;
          if (log.IsLogging())
            log.Log(failure);
        }
      }
      if (fits)
        matched = name;
    }
    if (matched.empty())
      return refuse(u"Query is ordered in a way that does not match an existing index, live request cannot be "
                    u"satisfied");
    if (log.IsLogging())
      log.Log(u"Found matching index:" + matched);
  }

  auto finish = [&](std::unique_ptr<TqvSqlTableProxy> aClone, const std::u16string& aFilter) {
    SqlEnsureActiveIndex(*aClone);
    if (!fSingleWildcard || !aFilter.empty())
      aClone->CreateLiveCursorMapping(&aContext, aFilter, map);
    SetResultProxy(std::move(aClone));
    fResultLive = true;
    fResultHasRows = true;
  };

  if (!Where() || (Where()->IsConstant(aContext) && Where()->GetTruthValue(aContext) == qvSqlTrue)) {
    std::unique_ptr<TqvSqlTableProxy> clone = table->Clone(this);
    if (!matched.empty())
      clone->SetActiveIndex(matched);
    else if (clone->GetIndexCount() > 0)
      clone->SetActiveIndex(clone->GetIndexName(0));
    try {
      finish(std::move(clone), u"");
    } catch (const platform::Exception&) {
      return refuse(u"Not able to build valid SQL filter, live request cannot be satisfied");
    }
    return true;
  }

  if (log.IsVerboseLogging())
    log.LogVerbose(u"Query has a WHERE clause");
  std::unique_ptr<TqvSqlTableProxy> clone;
  try {
    TqvSqlCondTerm* term = Where()->GetTermCount() == 1 ? Where()->GetTerm(0) : nullptr;
    auto segmentsOf = [&](const std::u16string& aName) {
      int32_t duplicates = 0;
      std::u16string description;
      std::vector<TqvSqlIndexSegmentInfo> segments;
      bool filtered = false;
      table->GetIndexInfo(aName, duplicates, description, segments, filtered);
      return segments;
    };
    if (!matched.empty()) {
      if (log.IsLogging())
        log.Log(u"Index previously selected. Looking for possible ranges on that index");
      clone = table->Clone(this);
      clone->SetActiveIndex(matched);
      if (term) {
        if (log.IsLogging())
          log.Log(u"Trying to build range using index " + matched);
        const std::vector<TqvSqlIndexSegmentInfo> segments = segmentsOf(matched);
        TLiveRangeSearch search(aContext, log, *table, *term, segments);
        const int32_t depth = search.Search(0);
        if (depth < 0) {
          if (log.IsLogging())
            log.Log(u"Did not find range");
        } else {
          if (log.IsLogging())
            log.Log(u"Found range. Depth:" + platform::IntToStr(depth + 1));
          TqvSqlPlanLog quiet(nullptr);
          TLiveRangeSearch again(aContext, quiet, *clone, *term, segments);
          again.Apply(again.Search(0));
        }
      }
    } else {
      if (log.IsLogging())
        log.Log(u"No index previously selected. Looking for possible ranges on any index");
      int32_t best = -1;
      if (term)
        for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
          const std::u16string name = table->GetIndexName(x);
          if (log.IsLogging())
            log.Log(u"Trying to build range using index " + name);
          const std::vector<TqvSqlIndexSegmentInfo> segments = segmentsOf(name);
          TLiveRangeSearch search(aContext, log, *table, *term, segments);
          const int32_t depth = search.Search(0);
          if (depth < 0)
            continue;
          if (log.IsLogging())
            log.Log(u"Found range. Depth:" + platform::IntToStr(depth + 1));
          if (depth >= best) {
            if (log.IsLogging())
              log.Log(u"Best so far");
            best = depth;
            clone.reset();
            clone = table->Clone(this);
            clone->SetActiveIndex(name);
            TqvSqlPlanLog quiet(nullptr);
            TLiveRangeSearch again(aContext, quiet, *clone, *term, segments);
            again.Apply(again.Search(0));
          }
        }
      if (!clone)
        clone = table->Clone(this);
    }
    finish(std::move(clone), platform::Trim(Where()->ToString()));
  } catch (const platform::Exception&) {
    clone.reset();
    return refuse(u"Not able to build valid SQL filter, live request cannot be satisfied");
  }
  return true;
}

// ---------------------------------------------------------------------------
// The aggregate table kept between runs
//
// A correlated aggregate sub-query builds its one-row table in every run of
// its statement (for the column's locale, then for the first outer row):
// the table of the last run, emptied, serves the first build of the next,
// which then finds it as the table of its last build (fAggregateTable).

void TqvSqlSELECT::KeepSpareResult()
{
  // A second release before the next build (new parameter values, then the
  // run itself) finds no result and leaves the kept table where it is.
  auto* current = dynamic_cast<TqvSqlTableProxy*>(GetResultProxy());
  if (!current) {
    FreeResultProxy();
    return;
  }
  fSpareResult.reset();
  if (current == fAggregateTable && current->GetOwner() == this && !fResultLive && IsInSubQuery() &&
      current->IsTemporary() && !current->HasTempIndices() && !current->GetActiveSortProxy())
    fSpareResult = TakeResultProxy();
  else
    FreeResultProxy();
}

std::unique_ptr<IqvSqlTableProxy> TqvSqlSELECT::TakeSpareResult()
{
  if (GetResultProxy())
    return nullptr;
  return std::move(fSpareResult);
}

// ---------------------------------------------------------------------------
// Result services

namespace {

void MarkStaleVisit(void*, TqvSqlNode* aNode, void*)
{
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode))
    for (int32_t i = 0; i < select->GetInternalTables().GetCount(); ++i)
      select->GetInternalTables().GetItem(i)->SetStale();
}

}  // namespace

void TqvSqlSELECT::MarkDerivedTablesStale()
{
  ForEachNode(&MarkStaleVisit, nullptr, nullptr, true);
}

void TqvSqlSELECT::ForgetLastRun()
{
  if (IsInSubQuery())
    ReleaseResult();
  // Derived tables and joins keep their result proxies (their entries hold
  // them) and compute their rows again at the next reading.
  for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
    fInternalTables->GetItem(i)->SetStale();
}

bool TqvSqlSELECT::MustRerun(TqvSqlContext& aContext)
{
  return MustReevaluate(aContext);
}

void TqvSqlSELECT::EnsureResult(TqvSqlContext& aContext, bool aKeep)
{
  MakeResultCurrent(aContext, aKeep, false);
}

namespace {

void CollectFieldRefVisit(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* ref = platform::As<TqvSqlFieldRef>(aNode))
    static_cast<std::vector<TqvSqlFieldRef*>*>(aUserData)->push_back(ref);
}

// Whether two values are the same value of the same kind (what a build
// read stays what it read).
bool SameValue(const Variant& aFirst, const Variant& aSecond)
{
  if (aFirst.Type() != aSecond.Type())
    return false;
  if (aFirst.Type() == platform::varUInt64)
    return aFirst.AsUInt64() == aSecond.AsUInt64();
  if (aFirst.Type() == platform::varBoolean || platform::VarIsInteger(aFirst))
    return aFirst.AsInt64() == aSecond.AsInt64();
  switch (aFirst.Type()) {
    case platform::varEmpty:
    case platform::varNull:
      return true;
    case platform::varSingle:
    case platform::varDouble:
    case platform::varDate: {
      const double first = aFirst.AsDouble();
      const double second = aSecond.AsDouble();
      return std::memcmp(&first, &second, sizeof first) == 0;
    }
    case platform::varString:
      return aFirst.AsStringRef() == aSecond.AsStringRef();
    case platform::varByteArray:
      return aFirst.AsBytes() == aSecond.AsBytes();
    default:
      return false;
  }
}

// Whether an aggregate lies between aRef and the query it lies in.
bool InsideAggregateOfItsQuery(const TqvSqlFieldRef* aRef)
{
  for (TqvSqlNode* node = aRef->GetParent(); node && !node->InheritsFrom(TqvSqlSELECT::ClassInfo);
       node = node->GetParent())
    if (node->InheritsFrom(TqvSqlAggregate::ClassInfo))
      return true;
  return false;
}

}  // namespace

bool TqvSqlSELECT::ForEachCorrelationField(TqvSqlContext& aContext,
                                          bool (*aVisit)(void*, size_t, IqvSqlFieldProxy&), void* aData)
{
  // Only a correlated query of a SELECT statement whose reevaluation comes
  // from its outer columns alone: variables, loops, SET, routines and data
  // changes (a statement changing rows may change what the query reads)
  // keep the build on every use.
  if (!fCorrelated || aContext.ReEvaluate || UsesVariables(aContext))
    return false;
  // Once every reference passed the checks below, the outer ones are known
  // for as long as the query stays bound.
  if (fCorrelationOuterKnown) {
    for (size_t r = 0; r < fCorrelationOuterRefs.size(); ++r) {
      TqvSqlFieldRef* ref = fCorrelationOuterRefs[r];
      IqvSqlFieldProxy* field = ref->IsResolved() ? ref->GetFieldProxy(&aContext, false) : nullptr;
      if (!field || !aVisit(aData, r, *field))
        return false;
    }
    return true;
  }
  // What the statement tree tells is worked out once per binding (the
  // query is asked once per row of the queries around it): where the query
  // stands, its column references, and which of them lie inside an
  // aggregate of their own query.
  if (!fCorrelationRefsKnown) {
    fCorrelationByPlace = !SqlInsideRoutineOrLoop(this);
    for (const TqvSqlNode* node = GetParent(); node && fCorrelationByPlace; node = node->GetParent())
      if (node->InheritsFrom(TqvSqlSETStatement::ClassInfo) ||
          node->InheritsFrom(TqvSqlDataManipStatement::ClassInfo) || node->InheritsFrom(TqvSqlWHILE::ClassInfo) ||
          node->InheritsFrom(TqvSqlREPEAT::ClassInfo))
        fCorrelationByPlace = false;
    fCorrelationRefs.clear();
    ForEachNode(&CollectFieldRefVisit, &fCorrelationRefs, nullptr, true);
    fCorrelationRefInAggregate.clear();
    for (const TqvSqlFieldRef* ref : fCorrelationRefs)
      fCorrelationRefInAggregate.push_back(InsideAggregateOfItsQuery(ref));
    fCorrelationRefsKnown = true;
  }
  if (!fCorrelationByPlace)
    return false;
  // Every reference that reads a column outside its own query may read
  // one outside this query: its value is part of what the build read. A
  // reference not resolved yet, one to a variable, a parameter or a
  // routine, or an outer one inside an aggregate keeps the build.
  fCorrelationOuterRefs.clear();
  for (size_t r = 0; r < fCorrelationRefs.size(); ++r) {
    TqvSqlFieldRef* ref = fCorrelationRefs[r];
    if (!ref->IsResolved() || ref->IsVariable() || ref->GetExternalIndex() >= 0 || ref->GetFunction() ||
        ref->IsCall())
      return false;
    if (ref->IsAllColumns())
      continue;
    IqvSqlFieldProxy* field = ref->GetFieldProxy(&aContext, false);
    if (!field)
      return false;
    if (!ref->WasOuterReference())
      continue;
    // An outer column inside an aggregate stands for its group's value,
    // which the column's current value does not tell.
    if (fCorrelationRefInAggregate[r] || !aVisit(aData, fCorrelationOuterRefs.size(), *field))
      return false;
    fCorrelationOuterRefs.push_back(ref);
  }
  fCorrelationOuterKnown = !fCorrelationOuterRefs.empty();
  return fCorrelationOuterKnown;
}

bool TqvSqlSELECT::ReadCorrelationValues(TqvSqlContext& aContext, std::vector<Variant>& aValues)
{
  aValues.clear();
  return ForEachCorrelationField(
      aContext,
      [](void* aData, size_t, IqvSqlFieldProxy& aField) {
        auto& values = *static_cast<std::vector<Variant>*>(aData);
        values.emplace_back();
        aField.GetValue(values.back());
        return true;
      },
      &aValues);
}

bool TqvSqlSELECT::ReadCorrelationKey(TqvSqlContext& aContext, std::string& aKey)
{
  aKey.clear();
  struct TRead {
    std::string& Key;
    std::vector<std::pair<const IqvSqlFieldProxy*, TqvSqlFieldProxy*>>& Fields;
  } read{aKey, fCorrelationKeyFields};
  return ForEachCorrelationField(
      aContext,
      [](void* aData, size_t aIndex, IqvSqlFieldProxy& aField) {
        auto& read = *static_cast<TRead*>(aData);
        if (aIndex >= read.Fields.size())
          read.Fields.resize(aIndex + 1);
        // The field's class is looked up once per field proxy.
        if (read.Fields[aIndex].first != &aField)
          read.Fields[aIndex] = {&aField, dynamic_cast<TqvSqlFieldProxy*>(&aField)};
        TqvSqlFieldProxy* field = read.Fields[aIndex].second;
        // A BLOB's value is more than the bytes of its field.
        if (!field || field->GetIsBlob())
          return false;
        // The field's address, its type and whether it holds a value, then
        // its bytes.
        const IqvSqlFieldProxy* address = &aField;
        char head[sizeof address + 2];
        std::memcpy(head, &address, sizeof address);
        head[sizeof address] = char(field->GetDataType());
        const bool null = field->IsNull();
        head[sizeof address + 1] = null ? '\0' : '\1';
        read.Key.append(head, sizeof head);
        if (!null)
          read.Key.append(reinterpret_cast<const char*>(field->GetDataPtr()), size_t(field->GetSize()));
        return true;
      },
      &read);
}

void TqvSqlSELECT::MakeResultCurrent(TqvSqlContext& aContext, bool aFill, bool aFewRows)
{
  std::unique_ptr<IqvSqlTableProxy> reusable;
  // A correlated result built for the same outer values (and with every
  // row where all are wanted) is still current.
  std::vector<Variant> correlation;
  const bool correlated = GetResultProxy() && !fResultLive && ReadCorrelationValues(aContext, correlation);
  if (correlated && fCorrelationValid && !fCorrelationExistsOnly && (!aFill || fResultHasRows) &&
      (aFewRows || !fCorrelationFewRows) && correlation.size() == fCorrelationValues.size() &&
      std::equal(correlation.begin(), correlation.end(), fCorrelationValues.begin(), SameValue))
    return;
  fCorrelationValid = false;
  // Views and derived tables are read again by the build itself
  // (PrepareTablesForReading).
  const bool reevaluate = GetResultProxy() && MustReevaluate(aContext);
  if (GetResultProxy() && (reevaluate || (aFill && !fResultHasRows))) {
    TqvSqlTableProxy* current = AsTableProxy(GetResultProxy());
    if (current && current->GetOwner() == this && !fResultLive) {
      // The table is taken out of the SELECT to be used again.
      reusable = TakeResultProxy();
    } else {
      FreeResultProxy();
    }
  }
  if (!fBound)
    Bind(false, aContext);
  if (!GetResultProxy()) {
    if (!reusable)
      reusable = TakeSpareResult();
    int64_t read = 0;
    fResultNulls = -1;
    BuildResult(aContext, aFill, aFewRows, std::move(reusable), read);
    fResultHasRows = aFill;
    if (aFill)
      ++fResultBuilds;
    if (correlated && GetResultProxy()) {
      fCorrelationValues = std::move(correlation);
      fCorrelationFewRows = aFewRows;
      fCorrelationExistsOnly = false;
      fCorrelationValid = true;
    }
  }
}

bool TqvSqlSELECT::ExistsWithoutResult(TqvSqlContext& aContext, bool& aFound)
{
  aFound = false;
  auto* result = AsTableProxy(GetResultProxy());
  if (!result || !fBound || fResultLive || fLiveRequested || !fRowBuilder || !GetParent() ||
      !GetParent()->InheritsFrom(TqvSqlCPExists::ClassInfo))
    return false;
  if (fHaving || fHasAggregates || (fGroupBy && fGroupBy->GetCount() > 0) || fTopCount >= 0)
    return false;
  if (TqvSqlPlanLog(GetOwnerBlock()).IsLogging())
    return false;
  // MakeResultCurrent's questions: a result built for the same outer
  // values answers as it is, and one not built on every use is kept.
  std::vector<Variant> correlation;
  const bool correlated = ReadCorrelationValues(aContext, correlation);
  if (correlated && fCorrelationValid && fResultHasRows && correlation.size() == fCorrelationValues.size() &&
      std::equal(correlation.begin(), correlation.end(), fCorrelationValues.begin(), SameValue)) {
    if (!fCorrelationExistsOnly)
      return false;
    aFound = fCorrelationExists;
    return true;
  }
  if (!MustReevaluate(aContext))
    return false;
  // BuildResult's: FROM items with temporary indices are bound anew.
  if (!aContext.KeepTables)
    for (int32_t i = 0; i < fInternalTables->GetCount(); ++i)
      if (TqvSqlTableProxy* table = AsTableProxy(fInternalTables->GetItem(i)->GetTable());
          table && table->HasTempIndices())
        return false;
  // BuildRowResult's: the build would take the result table over again
  // (not make one anew, whose column definitions may raise).
  TqvColumnList& columns = GetColumnList();
  if (columns.GetCount() == 0 || result->GetOwner() != this || !result->IsTemporary() ||
      result->GetFieldCount() != columns.GetCount())
    return false;
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    TqvSqlNode* node = columns.GetColumn(i).GetNode();
    if (!node || node->GetDataType(&aContext) != result->GetField(i)->GetDataType())
      return false;
  }

  TLockGuard lock(*this);
  gSqlResultWork.fetch_add(1, std::memory_order_relaxed);
  fCorrelationValid = false;
  fTablesPrepared = false;
  if (Where() && Where()->IsConstant(aContext) && Where()->GetTruthValue(aContext) != qvSqlTrue) {
    ++fResultBuilds;
    return true;
  }
  // No row to read for a NULL outer value the WHERE compares with.
  int64_t rows = 0;
  if (OuterNullFailsWhere(aContext) || (correlated && HeldRowsCount(aContext, 1, rows))) {
    ++fResultBuilds;
  } else {
    BuildExistsRows(aContext, rows);
    if (correlated && fHeldState < 0)
      PrepareHeldRows(aContext, true);
  }
  aFound = rows > 0;
  if (correlated) {
    fCorrelationValues = std::move(correlation);
    fCorrelationFewRows = true;
    fCorrelationExistsOnly = true;
    fCorrelationExists = aFound;
    fCorrelationValid = true;
  }
  return true;
}

void TqvSqlSELECT::BuildExistsRows(TqvSqlContext& aContext, int64_t& aRows)
{
  TqvColumnList& columns = GetColumnList();
  fRowBuilder->ResetCopier();
  PrepareTablesForReading(aContext);
  if (Where() && Where()->GetContainsPredicate() && fInternalTables->GetCount() > 1)
    throw EqvInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");
  std::vector<TqvSqlSimpleExpression*> expressions;
  for (int32_t i = 0; i < columns.GetCount(); ++i)
    if (TqvSqlSimpleExpression* expression = ExecColumnExpression(columns.GetColumn(i)))
      expressions.push_back(expression);
  if (auto* builder = dynamic_cast<TqvSqlRowBuilder*>(fRowBuilder.get())) {
    builder->SetHasOrderBy(false);
    builder->SetSortsUnorderedRows(0);
    builder->SetOrderKey(nullptr);
    builder->SetOrderByScope(nullptr);
    builder->SetTopLimit(-1);
    builder->SetTopSkip(0);
  }
  // Two rows, as the build of the result stops after them, with the same
  // expressions evaluated: a row that raises does so here too.
  int64_t read = 0;
  Variant value;
  fRowBuilder->BuildRows(aContext, GetOptimize(), read, [&] {
    for (TqvSqlSimpleExpression* expression : expressions)
      expression->GetValue(aContext, value);
    return ++aRows < 2;
  });
  // Counted as a build, as a folded aggregate is: the rows were read anew.
  ++fResultBuilds;
}

void TqvSqlSELECT::Refresh(TqvSqlContext& aContext)
{
  fCorrelationValid = false;
  fFoldedValid = false;
  std::unique_ptr<IqvSqlTableProxy> reusable;
  if (GetResultProxy() && !fResultLive) {
    reusable = TakeResultProxy();
  } else {
    FreeResultProxy();
  }
  int64_t read = 0;
  fResultNulls = -1;
  BuildResult(aContext, true, false, std::move(reusable), read);
  fResultHasRows = true;
  ++fResultBuilds;
}

void TqvSqlSELECT::GetRefreshHook(std::function<void(TqvSqlContext&)>& aHook)
{
  if (fCorrelated || SqlInsideRoutineOrLoop(this))
    aHook = [this](TqvSqlContext& aContext) { Refresh(aContext); };
  else
    aHook = nullptr;
}

IqvSqlTableProxy* TqvSqlSELECT::OpenAsTable(TqvSqlContext& aContext)
{
  if (!GetIntoTable().empty())
    throw EqvInternalSQLException(u"\"INTO\" cannot be used in this context");
  EnsureResult(aContext, true);
  return GetResultProxy();
}

}  // namespace quill
