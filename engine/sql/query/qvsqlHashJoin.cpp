// The hash join of two tables and the helpers it shares with the merge
// join: the split of a join term and the search for an index on the join
// columns.
//
// The smaller table (the driving table) is loaded into a hash table keyed
// by its join columns; the other (the secondary table) is scanned once and
// probes it. Buckets: 65479, 16381, 4093 or 1021 (primes) by the driving
// table's record count. A bucket chains nodes, one per hash value; a node
// chains key entries, one per distinct key; a key entry holds the key
// values, the matched flag, the record image of the first row with that
// key and a chain of duplicates (the images of later rows, the most recent
// first). Nodes, key entries and duplicates come from three pool managers
// sized for the driving table's record count; a pool that runs out fails
// the build before any row was emitted, and the build falls back to the
// next strategy.
//
// Key equality is the join comparison's: the exact stored value where the
// comparison reads the two columns' bytes (same type, same code page),
// else under the comparison's locale. Hashes are the XOR of the columns'
// SqlVariantHash under the same locale, so equal keys hash alike. A NULL
// key never matches; its row still appears when its side is preserved.
// Where every pair joins two 16- or 32-bit integer columns, the keys are
// read from the records as integers and stored so, without Variants; their
// hashes are the ones SqlVariantHash gives those values (the low 32 bits),
// so the buckets, and the order of the rows that come out of them, are the
// same either way.
//
// The decision to run (the memory estimate in the plan log) keeps the
// classic sizes of 4-byte bucket pointers, 12-byte nodes and 16-byte key
// values so that plans stay the same; buckets and pools are allocated with
// this platform's real sizes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpUnique.h"
#include "engine/sql/expressions/qvsqlStoredIntegers.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableExpRefNrSet.h"
#include "engine/sql/statements/qvsqlBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/SysUtils.h"

namespace quill {

namespace {

// NULL behaviours a join index may have: its keys keep every row.
// Column types whose values compare as texts.
bool IsHashTextType(TqvFieldType aType) noexcept
{
  switch (aType) {
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtGuid:
      return true;
    default:
      return false;
  }
}

bool KeepsNullKeys(uint8_t aBehaviour) noexcept
{
  return aBehaviour == 0 || aBehaviour == 1 || aBehaviour == 2;
}

std::u16string SegmentColumnName(IqvSqlTableProxy* aTable, const TqvSqlIndexSegmentInfo& aSegment)
{
  return aSegment.FieldNo >= 0 && aSegment.FieldNo < aTable->GetFieldCount()
             ? aTable->GetField(aSegment.FieldNo)->GetName()
             : platform::IntToStr(aSegment.FieldNo);
}

bool IsSameField(IqvSqlTableProxy* aTable, const TqvSqlIndexSegmentInfo& aSegment, IqvSqlFieldProxy* aField)
{
  return aSegment.FieldNo >= 0 && aSegment.FieldNo < aTable->GetFieldCount() &&
         aTable->GetFieldUnchecked(aSegment.FieldNo) == aField;
}

std::atomic<TqvSqlJoinStrategy> gJoinStrategy{TqvSqlJoinStrategy::Automatic};
TqvSqlHashJoinTestHooks gHashJoinHooks;

constexpr int64_t kMinimumScratchMemory = 67108864;  // 64 MB
constexpr int64_t kDrivingLimit = 1000001;
constexpr int64_t kSecondaryLimit = 2000001;
constexpr int64_t kRatioLimit = 1000;
constexpr int64_t kTimeoutEvery = 4096;


size_t AlignUp(size_t aValue, size_t aAlignment) noexcept
{
  return (aValue + aAlignment - 1) / aAlignment * aAlignment;
}

int32_t RecordCountOf(IqvSqlTableProxy* aTable)
{
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTable);
  return proxy ? proxy->GetRecordCount() : 0;
}

// The cursor's estimate of the records in its range.
int32_t EstimatedCountOf(IqvSqlTableProxy* aTable)
{
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTable);
  if (!proxy || !proxy->GetCursor())
    return 0;
  int32_t count = 0;
  if (TqvErrorCode code = proxy->GetCursor()->DoGetRecordCount(4, count, true); code != qvErrNone)
    throw EqvSqlTableProxyException(code);
  return count;
}

// The server engine's free memory for the build, or what a test says.
int64_t AvailableScratchMemory(IqvSqlTableProxy* aTable)
{
  if (gHashJoinHooks.AvailableMemory >= 0)
    return gHashJoinHooks.AvailableMemory;
  auto* proxy = dynamic_cast<TqvSqlTableProxy*>(aTable);
  TqvServerBaseCursor* cursor = proxy ? proxy->GetCursor() : nullptr;
  auto* engine = cursor ? dynamic_cast<TqvServerEngine*>(cursor->GetServerEngine()) : nullptr;
  TqvBufferManager* buffers = engine ? engine->GetBufferManager() : nullptr;
  return buffers ? buffers->GetAvailableMemory() : 0;
}

bool FiltersHold(TqvSqlContext& aContext, const std::vector<TqvSqlCondFactor*>& aFilters)
{
  for (TqvSqlCondFactor* filter : aFilters)
    if (filter->GetTruthValue(aContext) != qvSqlTrue)
      return false;
  return true;
}

// One pair of join columns with the comparison that decides their
// equality.
struct TJoinPair {
  IqvSqlFieldProxy* Driving = nullptr;
  IqvSqlFieldProxy* Secondary = nullptr;
  // The exact stored value decides (the comparison reads both columns'
  // bytes); otherwise the locale below.
  bool Exact = false;
  const TqvLocaleDescriptor* DrivingLocale = nullptr;
  const TqvLocaleDescriptor* SecondaryLocale = nullptr;
  uint32_t Locale = 0;
  uint32_t Flags = 0;
};

// A key read from a row: one Variant per pair, or with integer keys one
// integer per pair and a bit per pair that is NULL.
struct TJoinKey {
  std::vector<platform::Variant> Values;
  std::vector<int64_t> Integers;
  uint64_t Nulls = 0;
};

// Whether every pair joins two 16- or 32-bit integer columns whose stored
// values decide (at most 64 pairs: one NULL bit each).
bool IntegerPairs(const std::vector<TJoinPair>& aPairs)
{
  if (aPairs.empty() || aPairs.size() > 64)
    return false;
  for (const TJoinPair& pair : aPairs) {
    const TqvFieldType type = pair.Driving->GetDataType();
    if (!pair.Exact || (type != qvtInt16 && type != qvtInt32) || pair.Secondary->GetDataType() != type ||
        !dynamic_cast<TqvSqlFieldProxy*>(pair.Driving) || !dynamic_cast<TqvSqlFieldProxy*>(pair.Secondary))
      return false;
  }
  return true;
}

struct THashDuplicate {
  THashDuplicate* Next;
};

struct THashKeyEntry {
  THashKeyEntry* Next;
  THashDuplicate* FirstDuplicate;
  bool Matched;
};

struct THashNode {
  THashNode* Next;
  uint32_t Hash;
  THashKeyEntry* First;
};

// Items of one kind for one build; every pool of a build shares the test
// hook's item budget.
class THashPool {
 public:
  THashPool(size_t aItemSize, uint32_t aItemCount, int64_t* aBudget)
      : fPool(std::make_unique<TqvSqlPoolManager>(uint32_t(aItemSize), aItemCount)), fBudget(aBudget)
  {
  }
  void* Alloc() noexcept
  {
    if (*fBudget == 0)
      return nullptr;
    if (*fBudget > 0)
      --*fBudget;
    return fPool->Alloc();
  }

 private:
  std::unique_ptr<TqvSqlPoolManager> fPool;
  int64_t* fBudget;
};

// The hash table of one run with its pools.
class THashTable {
 public:
  THashTable(const std::vector<TJoinPair>& aPairs, uint32_t aBuckets, int32_t aRecordLength, bool aIntegers)
      : fPairs(aPairs), fBuckets(aBuckets, nullptr), fRecordLength(size_t(aRecordLength)), fIntegers(aIntegers)
  {
    fValuesOffset = AlignUp(sizeof(THashKeyEntry), alignof(platform::Variant));
    // Integer keys: the integers, then the NULL bits.
    const size_t values = fIntegers ? (fPairs.size() + 1) * sizeof(int64_t)
                                    : fPairs.size() * sizeof(platform::Variant);
    fEntryImageOffset = AlignUp(fValuesOffset + values, 16);
    fDuplicateImageOffset = AlignUp(sizeof(THashDuplicate), 16);
    fBudget = gHashJoinHooks.PoolItemLimit;
  }
  ~THashTable()
  {
    // The key values are the only members that own memory.
    if (fIntegers)
      return;
    for (THashNode* node : fBuckets)
      for (; node; node = node->Next)
        for (THashKeyEntry* entry = node->First; entry; entry = entry->Next)
          for (size_t i = 0; i < fPairs.size(); ++i)
            Values(entry)[i].~Variant();
  }
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;

  // The pools for aRecords rows (none for an empty table).
  void CreatePools(uint32_t aRecords)
  {
    if (aRecords == 0)
      return;
    fNodes = std::make_unique<THashPool>(sizeof(THashNode), aRecords, &fBudget);
    fEntries = std::make_unique<THashPool>(fEntryImageOffset + fRecordLength, aRecords, &fBudget);
    fDuplicates = std::make_unique<THashPool>(fDuplicateImageOffset + fRecordLength, aRecords, &fBudget);
  }

  uint32_t GetBucketCount() const noexcept { return uint32_t(fBuckets.size()); }
  platform::Variant* Values(THashKeyEntry* aEntry) const noexcept
  {
    return reinterpret_cast<platform::Variant*>(reinterpret_cast<uint8_t*>(aEntry) + fValuesOffset);
  }
  uint8_t* Image(THashKeyEntry* aEntry) const noexcept
  {
    return reinterpret_cast<uint8_t*>(aEntry) + fEntryImageOffset;
  }
  uint8_t* Image(THashDuplicate* aDuplicate) const noexcept
  {
    return reinterpret_cast<uint8_t*>(aDuplicate) + fDuplicateImageOffset;
  }

  int64_t* Integers(THashKeyEntry* aEntry) const noexcept
  {
    return reinterpret_cast<int64_t*>(reinterpret_cast<uint8_t*>(aEntry) + fValuesOffset);
  }

  // The hash of a key (one value per pair): a NULL adds nothing, an integer
  // its low 32 bits, as SqlVariantHash hashes the Variant of a 16- or
  // 32-bit column.
  uint32_t Hash(const TJoinKey& aKey)
  {
    uint32_t hash = 0;
    if (fIntegers) {
      for (size_t i = 0; i < fPairs.size(); ++i)
        if (!(aKey.Nulls & (uint64_t(1) << i)))
          hash ^= uint32_t(aKey.Integers[i]);
      return hash;
    }
    for (size_t i = 0; i < fPairs.size(); ++i)
      hash ^= SqlVariantHash(aKey.Values[i], fPairs[i].Exact ? 0 : fPairs[i].Locale,
                             fPairs[i].Exact ? 0 : fPairs[i].Flags, &fKeyBuffer);
    return hash;
  }

  // A stored driving key against a driving key or a secondary one.
  bool KeysEqual(THashKeyEntry* aEntry, const TJoinKey& aProbe, bool aProbeIsSecondary) const
  {
    if (fIntegers) {
      const int64_t* stored = Integers(aEntry);
      if (uint64_t(stored[fPairs.size()]) != 0 || aProbe.Nulls != 0)
        return false;
      for (size_t i = 0; i < fPairs.size(); ++i)
        if (stored[i] != aProbe.Integers[i])
          return false;
      return true;
    }
    return KeysEqual(Values(aEntry), aProbe.Values, aProbeIsSecondary);
  }

  // aStored: a driving key; aProbe: a driving key or a secondary one.
  bool KeysEqual(const platform::Variant* aStored, const std::vector<platform::Variant>& aProbe,
                 bool aProbeIsSecondary) const
  {
    for (size_t i = 0; i < fPairs.size(); ++i) {
      const TJoinPair& pair = fPairs[i];
      if (aStored[i].IsNull() || aProbe[i].IsNull())
        return false;
      if (pair.Exact) {
        if (SqlCompareVariants(aStored[i], aProbe[i], 0, 0) != qvSqlOrderEqual)
          return false;
      } else if (!SqlCompareValues(qvRelOpEqual, aStored[i], aProbe[i], pair.DrivingLocale,
                                   aProbeIsSecondary ? pair.SecondaryLocale : pair.DrivingLocale, false, false,
                                   true)) {
        return false;
      }
    }
    return true;
  }

  // Stores the driving table's current row under aKey; false when a pool
  // is exhausted.
  bool Insert(const TJoinKey& aKey, const uint8_t* aImage)
  {
    const uint32_t hash = Hash(aKey);
    THashNode*& bucket = fBuckets[hash % GetBucketCount()];
    THashNode* node = bucket;
    while (node && node->Hash != hash)
      node = node->Next;
    if (node) {
      for (THashKeyEntry* entry = node->First; entry; entry = entry->Next) {
        if (!KeysEqual(entry, aKey, false))
          continue;
        auto* duplicate = static_cast<THashDuplicate*>(fDuplicates ? fDuplicates->Alloc() : nullptr);
        if (!duplicate)
          return false;
        std::memcpy(Image(duplicate), aImage, fRecordLength);
        duplicate->Next = entry->FirstDuplicate;
        entry->FirstDuplicate = duplicate;
        return true;
      }
    }
    THashNode* newNode = nullptr;
    if (!node) {
      newNode = static_cast<THashNode*>(fNodes ? fNodes->Alloc() : nullptr);
      if (!newNode)
        return false;
    }
    auto* entry = static_cast<THashKeyEntry*>(fEntries ? fEntries->Alloc() : nullptr);
    if (!entry)
      return false;
    entry->FirstDuplicate = nullptr;
    entry->Matched = false;
    if (fIntegers) {
      int64_t* stored = Integers(entry);
      for (size_t i = 0; i < fPairs.size(); ++i)
        stored[i] = aKey.Integers[i];
      stored[fPairs.size()] = int64_t(aKey.Nulls);
    } else {
      for (size_t i = 0; i < fPairs.size(); ++i)
        new (&Values(entry)[i]) platform::Variant(aKey.Values[i]);
    }
    std::memcpy(Image(entry), aImage, fRecordLength);
    if (newNode) {
      newNode->Hash = hash;
      newNode->First = nullptr;
      newNode->Next = bucket;
      bucket = newNode;
      node = newNode;
    }
    entry->Next = node->First;
    node->First = entry;
    return true;
  }

  // The key entry equal to a secondary key, or nullptr.
  THashKeyEntry* Find(const TJoinKey& aKey)
  {
    if (fIntegers) {
      if (aKey.Nulls != 0)
        return nullptr;
    } else {
      for (const platform::Variant& value : aKey.Values)
        if (value.IsNull())
          return nullptr;
    }
    const uint32_t hash = Hash(aKey);
    for (THashNode* node = fBuckets[hash % GetBucketCount()]; node; node = node->Next) {
      if (node->Hash != hash)
        continue;
      for (THashKeyEntry* entry = node->First; entry; entry = entry->Next)
        if (KeysEqual(entry, aKey, true))
          return entry;
    }
    return nullptr;
  }

  // Every key entry, bucket by bucket; aVisit answers whether to go on.
  template <class F>
  bool ForEachEntry(F aVisit)
  {
    for (THashNode* node : fBuckets)
      for (; node; node = node->Next)
        for (THashKeyEntry* entry = node->First; entry; entry = entry->Next)
          if (!aVisit(entry))
            return false;
    return true;
  }

 private:
  const std::vector<TJoinPair>& fPairs;
  std::vector<THashNode*> fBuckets;
  size_t fRecordLength;
  size_t fValuesOffset = 0;
  size_t fEntryImageOffset = 0;
  size_t fDuplicateImageOffset = 0;
  int64_t fBudget = -1;
  std::unique_ptr<THashPool> fNodes;
  std::unique_ptr<THashPool> fEntries;
  std::unique_ptr<THashPool> fDuplicates;
  std::vector<uint8_t> fKeyBuffer;
  bool fIntegers;
};

// The key of the current row of the columns' table.
void ReadKey(const std::vector<IqvSqlFieldProxy*>& aColumns, bool aIntegers, TJoinKey& aKey)
{
  if (aIntegers) {
    aKey.Nulls = 0;
    for (size_t i = 0; i < aColumns.size(); ++i) {
      auto* field = static_cast<TqvSqlFieldProxy*>(aColumns[i]);
      if (field->IsNull())
        aKey.Nulls |= uint64_t(1) << i;
      else
        aKey.Integers[i] = SqlReadStoredInteger(field->GetDataType(), field->GetDataAddress());
    }
    return;
  }
  for (size_t i = 0; i < aColumns.size(); ++i) {
    if (aColumns[i]->IsNull())
      aKey.Values[i] = platform::Variant();
    else
      aColumns[i]->GetValue(aKey.Values[i]);
  }
}

// Puts a stored image in as the table's current record while the consumer
// runs, and the table's own buffer back however the call ends.
class TImageSwap {
 public:
  TImageSwap(TqvSqlTableProxy* aTable, uint8_t* aImage) : fTable(aTable), fPrevious(aTable->SwapRecordBuffer(aImage))
  {
    fTable->ResetEof();
  }
  ~TImageSwap() { fTable->SwapRecordBuffer(fPrevious); }
  TImageSwap(const TImageSwap&) = delete;
  TImageSwap& operator=(const TImageSwap&) = delete;

 private:
  TqvSqlTableProxy* fTable;
  uint8_t* fPrevious;
};

// Execution of a planned hash join; false when the build could not store
// every driving row (no row was emitted then).
bool ExecuteHashJoin(TqvSqlRowBuilder& aBuilder, TqvSqlContext& aContext, TqvSqlTableProxy* aDriving,
                     TqvSqlTableProxy* aSecondary, const std::vector<TJoinPair>& aPairs,
                     const std::vector<TqvSqlCondFactor*>& aDrivingFilters,
                     const std::vector<TqvSqlCondFactor*>& aSecondaryFilters, TqvSqlNodeList& aDrivingList,
                     TqvSqlNodeList& aSecondaryList, bool aDrivingPreserved, bool aSecondaryPreserved,
                     uint32_t aRecords, void* aRowData, int64_t& aRowsWritten)
{
  TqvSqlContext& context = aContext;
  TqvSqlPlanLog& log = aBuilder.GetPlanLog();
  aRowsWritten = 0;
  std::vector<IqvSqlFieldProxy*> drivingColumns;
  std::vector<IqvSqlFieldProxy*> secondaryColumns;
  for (const TJoinPair& pair : aPairs) {
    drivingColumns.push_back(pair.Driving);
    secondaryColumns.push_back(pair.Secondary);
  }
  // Whatever happens, both tables end without a range or an index chosen
  // here, and the driving table with its own record buffer (the swaps
  // restore it).
  struct TCleanup {
    TqvSqlTableProxy* Driving;
    TqvSqlTableProxy* Secondary;
    ~TCleanup()
    {
      try {
        Driving->CancelRange();
        Driving->SetActiveIndex(u"");
        Secondary->CancelRange();
        Secondary->SetActiveIndex(u"");
      } catch (...) {
        // The failure that ended the run is the one to report.
      }
    }
  } cleanup{aDriving, aSecondary};

  // 2. Buckets and the range on the secondary table.
  const bool integers = IntegerPairs(aPairs);
  THashTable table(aPairs, SqlHashJoinBucketCount(aRecords), aDriving->GetRecordLength(), integers);
  bool filterRange = false;
  if (aSecondaryList.GetCount() > 0)
    filterRange = aBuilder.ApplyFilterIndexRange(aSecondary, aSecondaryList);
  std::u16string rangeIndex;
  int32_t rangePosition = -1;
  const bool buildRange = !aSecondaryPreserved && !filterRange &&
                          aBuilder.FindJoinRangeIndex(aSecondary, secondaryColumns, rangeIndex, rangePosition);
  if (buildRange)
    log.LogVerbose(u"Building range for second table");
  platform::Variant rangeLow;
  platform::Variant rangeHigh;
  bool rangeEmpty = true;

  // 3. Build.
  if (aDrivingList.GetCount() > 0)
    aBuilder.ApplyFilterIndexRange(aDriving, aDrivingList);
  table.CreatePools(aRecords);
  TJoinKey key;
  if (integers)
    key.Integers.resize(aPairs.size());
  else
    key.Values.resize(aPairs.size());
  // Integer keys keep the range's ends as integers.
  int64_t integerLow = 0;
  int64_t integerHigh = 0;
  int64_t rowsRead = 0;
  int64_t rowsMatching = 0;
  bool going = true;
  aDriving->FindMatching(false, true, [&] {
    if (++rowsRead % kTimeoutEvery == 0)
      TimeoutCheck();
    if (!FiltersHold(context, aDrivingFilters))
      return true;
    ReadKey(drivingColumns, integers, key);
    if (!table.Insert(key, aDriving->GetRecordBuffer())) {
      going = false;
      return false;
    }
    if (buildRange && integers && !(key.Nulls & (uint64_t(1) << rangePosition))) {
      const int64_t value = key.Integers[size_t(rangePosition)];
      integerLow = rangeEmpty ? value : std::min(integerLow, value);
      integerHigh = rangeEmpty ? value : std::max(integerHigh, value);
      rangeEmpty = false;
    } else if (buildRange && !integers && !key.Values[size_t(rangePosition)].IsNull()) {
      const platform::Variant& value = key.Values[size_t(rangePosition)];
      const TJoinPair& pair = aPairs[size_t(rangePosition)];
      if (rangeEmpty) {
        rangeLow = value;
        rangeHigh = value;
        rangeEmpty = false;
      } else {
        if (SqlCompareVariants(value, rangeLow, pair.Locale, pair.Flags) == qvSqlOrderLess)
          rangeLow = value;
        if (SqlCompareVariants(value, rangeHigh, pair.Locale, pair.Flags) == qvSqlOrderGreater)
          rangeHigh = value;
      }
    }
    ++rowsMatching;
    return true;
  });
  if (!going)
    return false;
  log.Log(u"Rows matching filters on " + TableDisplayName(aDriving) + u":" + platform::IntToStr(rowsMatching));
  aDriving->CancelRange();

  // 4. The secondary table only where partners can be (the integers of a
  // 16- or 32-bit column as the column gives them).
  if (buildRange && integers && !rangeEmpty) {
    rangeLow = platform::Variant(int32_t(integerLow));
    rangeHigh = platform::Variant(int32_t(integerHigh));
  }
  if (buildRange && !rangeEmpty)
    aBuilder.ConsiderJoinRange(aSecondary, rangeIndex, rangeLow, rangeHigh);

  // 5. Probe.
  const auto emit = [&]() {
    ++aRowsWritten;
    return aBuilder.EmitJoinRow(aRowData);
  };
  // Each stored row of a key: the first one, then its duplicates, the most
  // recent first.
  const auto emitEntry = [&](THashKeyEntry* aEntry) {
    {
      TImageSwap swap(aDriving, table.Image(aEntry));
      if (!emit())
        return false;
    }
    for (THashDuplicate* duplicate = aEntry->FirstDuplicate; duplicate; duplicate = duplicate->Next) {
      TImageSwap swap(aDriving, table.Image(duplicate));
      if (!emit())
        return false;
    }
    return true;
  };
  bool stopped = false;
  if (aRecords != 0 || aSecondaryPreserved) {
    rowsRead = 0;
    rowsMatching = 0;
    aSecondary->FindMatching(false, true, [&] {
      if (++rowsRead % kTimeoutEvery == 0)
        TimeoutCheck();
      if (!FiltersHold(context, aSecondaryFilters))
        return true;
      ReadKey(secondaryColumns, integers, key);
      if (THashKeyEntry* entry = table.Find(key)) {
        entry->Matched = true;
        if (!emitEntry(entry)) {
          stopped = true;
          return false;
        }
      } else if (aSecondaryPreserved) {
        aDriving->ClearRecord();
        if (!emit()) {
          stopped = true;
          return false;
        }
      }
      ++rowsMatching;
      return true;
    });
    log.Log(u"Rows matching filters on " + TableDisplayName(aSecondary) + u":" + platform::IntToStr(rowsMatching));
  }
  // The preserved driving rows that found no partner.
  if (aDrivingPreserved && !stopped) {
    aSecondary->ClearRecord();
    table.ForEachEntry([&](THashKeyEntry* aEntry) { return aEntry->Matched || emitEntry(aEntry); });
  }
  return true;
}

}  // namespace

bool SqlJoinTypeNeedsTolerance(TqvFieldType aType) noexcept
{
  // SQL equality lets two floating-point values (and date-times, stored as
  // doubles) differ by a tolerance; a hash of their bits or an exact key
  // comparison would part values the nested loop joins.
  return aType == qvtSingle || aType == qvtDouble || aType == qvtExtended || aType == qvtDateTime;
}

uint32_t SqlHashJoinBucketCount(uint32_t aRecords) noexcept
{
  if (aRecords >= 65479)
    return 65479;
  if (aRecords >= 16381)
    return 16381;
  if (aRecords >= 4093)
    return 4093;
  return 1021;
}

std::u16string_view SqlHashJoinSizeRefusal(int64_t aDrivingEstimate, int64_t aSecondaryEstimate) noexcept
{
  if (aDrivingEstimate > kDrivingLimit)
    return u"Driver table too small or too large for hash join";
  if (aSecondaryEstimate > kSecondaryLimit)
    return u"Secondary table too small or too large for hash join";
  if (aDrivingEstimate == 0 || aSecondaryEstimate / aDrivingEstimate > kRatioLimit)
    return u"Driver/secondary table ratio too high for hash join";
  return {};
}

void SetSqlJoinStrategy(TqvSqlJoinStrategy aStrategy) noexcept
{
  gJoinStrategy.store(aStrategy);
}

TqvSqlJoinStrategy GetSqlJoinStrategy() noexcept
{
  return gJoinStrategy.load();
}

TqvSqlHashJoinTestHooks& SqlHashJoinTestHooks() noexcept
{
  return gHashJoinHooks;
}

// ---------------------------------------------------------------------------
// The split of a join term

bool SplitJoinTerm(TqvSqlContext& aContext, TqvSqlCondTerm& aTerm, IqvSqlTableProxy* aLeft,
                   IqvSqlTableProxy* aRight, uint8_t aJoinKind, TqvSqlJoinTermSplit& aSplit)
{
  aSplit = TqvSqlJoinTermSplit();
  const bool leftPreserved = aJoinKind == qvSqlRowJoinLeft || aJoinKind == qvSqlRowJoinFull;
  const bool rightPreserved = aJoinKind == qvSqlRowJoinRight || aJoinKind == qvSqlRowJoinFull;
  for (int32_t i = 0; i < aTerm.GetFactorCount(); ++i) {
    TqvSqlCondFactor* factor = aTerm.GetFactor(i);
    bool placed = false;
    try {
      IqvSqlFieldProxy* leftField = nullptr;
      IqvSqlFieldProxy* rightField = nullptr;
      // NOT (a.x = b.y) pairs every row with the rows it does not equal:
      // no equality to hash or merge on.
      if (!factor->GetNot() && factor->IsJoinCondition(&aContext, aLeft, aRight, leftField, rightField)) {
        aSplit.Relations.push_back(factor);
        placed = true;
      } else if (!leftPreserved && factor->IsIndexable(&aContext, aLeft)) {
        aSplit.LeftRestrictions.push_back(factor);
        placed = true;
      } else if (!rightPreserved && factor->IsIndexable(&aContext, aRight)) {
        aSplit.RightRestrictions.push_back(factor);
        placed = true;
      }
    } catch (const std::exception&) {
      placed = false;
    }
    if (!placed) {
      aSplit.FailedFactor = i;
      return false;
    }
  }
  return !aSplit.Relations.empty();
}

// ---------------------------------------------------------------------------
// An index on the join columns

bool TqvSqlRowBuilder::FindExistingJoinIndex(IqvSqlTableProxy* aTable, const std::vector<IqvSqlFieldProxy*>& aColumns,
                                             bool aOrderCheck, bool aActivate, bool& aUnique,
                                             std::u16string* aIndexName)
{
  fLog.LogVerbose(u"Looking for existing join index");
  aUnique = false;
  bool found = false;
  const size_t columns = aColumns.size();
  for (int32_t i = 0; i < aTable->GetIndexCount(); ++i) {
    const std::u16string name = aTable->GetIndexName(i);
    int32_t duplicates = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    if (!aTable->GetIndexInfo(name, duplicates, description, segments, filtered))
      continue;
    if (filtered || segments.size() < columns)
      continue;
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"  possible candidate key:" + name);
      std::u16string line = u" ( ";
      for (const TqvSqlIndexSegmentInfo& segment : segments) {
        line += SegmentColumnName(aTable, segment) + u" [" + std::u16string(SqlNullBehaviourWord(segment.NullBehaviour));
        line += segment.Locale ? u"locale:" + platform::IntToStr(int64_t(segment.Locale->GetLocale()))
                               : std::u16string(u"no expl. locale");
        line += u"]";
      }
      line += u")";
      fLog.LogVerbose(line);
    }
    bool fits = true;
    for (size_t s = 0; s < columns && fits; ++s) {
      const TqvSqlIndexSegmentInfo& segment = segments[s];
      IqvSqlFieldProxy* column = aColumns[s];
      if (!IsSameField(aTable, segment, column) || !KeepsNullKeys(segment.NullBehaviour))
        fits = false;
      else if (aOrderCheck && !segment.Ascending)
        fits = false;
      else if (aOrderCheck && segment.TextKey && segment.Locale &&
               uint32_t(column->GetCodePage()) != segment.Locale->GetLocale())
        fits = false;
      else if (column->GetDataType() == qvtGuid && !segment.TextKey)
        fits = false;
    }
    if (!fits)
      continue;
    fLog.LogVerbose(u"Found suitable join index: " + name);
    if (aActivate)
      aTable->SetActiveIndex(name);
    if (aIndexName)
      *aIndexName = name;
    found = true;
    aUnique = duplicates != 2 && segments.size() == columns;
    if (aUnique) {
      fLog.LogVerbose(u"Join index is unique");
      return true;
    }
  }
  if (!found)
    fLog.LogVerbose(u"No suitable index found");
  return found;
}


// ---------------------------------------------------------------------------
// Rows of a join strategy

bool TqvSqlRowBuilder::EmitJoinRow(void* aRowData)
{
  if (fStop)
    return false;
  bool result = fRowCallback(fCallbackData, aRowData);
  if (result) {
    ++fRowsEmitted;
    if (fTopLimit >= 0 && fRowsEmitted >= fTopLimit + fTopSkip)
      result = false;
  }
  if (!result)
    fStop = true;
  return result;
}

// ---------------------------------------------------------------------------
// The hash join

bool TqvSqlRowBuilder::TryHashJoin(bool aOptimize, void* aRowData)
{
  fLog.LogVerbose(u"");
  fLog.LogVerbose(u"");
  fLog.LogVerbose(u"Considering hash join");
  if (!aOptimize) {
    fLog.LogVerbose(u"optimization disabled");
    return false;
  }
  if (!fCondition) {
    fLog.LogVerbose(u"No join condition");
    return false;
  }
  if (fJoin && fJoin->IsNatural())
    return false;
  if (fTables->GetCount() != 2) {
    fLog.LogVerbose(u"Not a binary join");
    return false;
  }
  IqvSqlTableProxy* left = GetTable(0);
  IqvSqlTableProxy* right = GetTable(1);
  if (left->IsSystemTable() || right->IsSystemTable()) {
    fLog.LogVerbose(u"One more table is a meta-table, cannot hash-join those");
    return false;
  }
  if (fCondition->GetTermCount() != 1) {
    fLog.LogVerbose(u"More than one logical term in join condition");
    return false;
  }
  TqvSqlCondTerm* term = fCondition->GetTerm(0);
  TqvSqlJoinTermSplit split;
  if (!SplitJoinTerm(*fContext, *term, left, right, fJoinKind, split)) {
    if (fLog.IsVerboseLogging()) {
      const TqvSqlNode* failed = split.FailedFactor >= 0 ? static_cast<const TqvSqlNode*>(term->GetFactor(split.FailedFactor))
                                                         : static_cast<const TqvSqlNode*>(term);
      fLog.LogVerbose(platform::Trim(failed->ToString()) + u" is not a simple relation between " +
                      TableDisplayName(left) + u" and " + TableDisplayName(right));
    }
    return false;
  }
  if (!RunHashJoin(split, aRowData)) {
    fLog.LogVerbose(u"Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  return true;
}

bool TqvSqlRowBuilder::RunHashJoin(const TqvSqlJoinTermSplit& aSplit, void* aRowData)
{
  TqvSqlContext& context = *fContext;
  // 1. A USING join compares merged columns; a joined table standing where
  // a query is expected (no SELECT around it) is refused.
  if (fJoin && fJoin->HasUsingColumns()) {
    fLog.LogVerbose(u"UsingList is not empty -> hash join not possible!");
    return false;
  }
  if (fJoin && !fSelect)
    throw EqvInternalSQLException(u"Illegal join syntax. (Bracketed SELECT?)");
  auto* table0 = dynamic_cast<TqvSqlTableProxy*>(GetTable(0));
  auto* table1 = dynamic_cast<TqvSqlTableProxy*>(GetTable(1));
  if (!table0 || !table1)
    return false;

  // 2. The tables.
  if (fLog.IsVerboseLogging()) {
    const TqvSqlNode* where = fSelect ? fSelect->GetWhere() : nullptr;
    if (!fJoin && !where)
      where = fCondition;
    fLog.LogVerbose(u"Outer filter expression: " + (where ? platform::Trim(where->ToString()) : std::u16string()));
  }
  table0->CancelRange();
  table1->CancelRange();
  const int32_t count0 = RecordCountOf(table0);
  const int32_t count1 = RecordCountOf(table1);
  if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Simple join between " + TableDisplayName(table0) + u" and " + TableDisplayName(table1));
    fLog.LogVerbose(TableDisplayName(table0) + u" - Rows in table:" + SqlPlanCountText(count0));
    fLog.LogVerbose(TableDisplayName(table1) + u" - Rows in table:" + SqlPlanCountText(count1));
  }

  // 3. The join columns.
  std::vector<IqvSqlFieldProxy*> columns0;
  std::vector<IqvSqlFieldProxy*> columns1;
  for (TqvSqlCondFactor* relation : aSplit.Relations) {
    IqvSqlFieldProxy* field0 = nullptr;
    IqvSqlFieldProxy* field1 = nullptr;
    if (!relation->IsJoinCondition(&context, table0, table1, field0, field1) || !field0 || !field1)
      return false;
    if (field0->GetDataType() != field1->GetDataType()) {
      fLog.LogVerbose(u"Join attribute types don't match - can't use hash join");
      return false;
    }
    if (SqlJoinTypeNeedsTolerance(field0->GetDataType())) {
      fLog.LogVerbose(u"Join attribute is a floating-point column - can't use hash join");
      return false;
    }
    columns0.push_back(field0);
    columns1.push_back(field1);
  }
  if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Join attributes:");
    for (size_t i = 0; i < columns0.size(); ++i)
      fLog.LogVerbose(u" " + columns0[i]->GetName() + u" and " + columns1[i]->GetName());
    fLog.LogVerbose(u"");
  }

  // 4. Filters: the term's restrictions of each table and, for an inner
  // join expression, the restrictions of the SELECT's WHERE (copied across
  // the join columns too). An outer join takes none from the WHERE: a
  // partner filtered away early would make its row look unmatched.
  std::vector<TqvSqlCondFactor*> filters0(aSplit.LeftRestrictions);
  std::vector<TqvSqlCondFactor*> filters1(aSplit.RightRestrictions);
  TqvSqlOwned<TqvSqlNodeList> copied0;
  TqvSqlOwned<TqvSqlNodeList> copied1;
  if (fJoin && fJoinKind == qvSqlRowJoinInner) {
    std::vector<TJoinRelation> relations;
    for (size_t i = 0; i < columns0.size(); ++i)
      relations.push_back({columns0[i]->GetName(), columns1[i]->GetName()});
    CollectTableFilters(table0, table1, copied0, copied1, &relations);
    for (int32_t i = 0; copied0 && i < copied0->GetCount(); ++i)
      filters0.push_back(static_cast<TqvSqlCondFactor*>(copied0->GetItem(i)));
    for (int32_t i = 0; copied1 && i < copied1->GetCount(); ++i)
      filters1.push_back(static_cast<TqvSqlCondFactor*>(copied1->GetItem(i)));
  }
  // The lists the range and estimate helpers read (they may drop a filter
  // they cannot analyse; every row is still tested against all of them).
  const auto listOf = [this](const std::vector<TqvSqlCondFactor*>& aFilters) {
    TqvSqlOwned<TqvSqlNodeList> list(platform::Create<TqvSqlNodeList>(fCondition));
    list->SetOwnsItems(false);
    for (TqvSqlCondFactor* filter : aFilters)
      list->Add(filter);
    return list;
  };
  TqvSqlOwned<TqvSqlNodeList> list0 = listOf(filters0);
  TqvSqlOwned<TqvSqlNodeList> list1 = listOf(filters1);

  // 5. The driving table: the one with the smaller estimate within its
  // filters (table 0 on a tie).
  TqvSqlRowRange* range0 = fTables->GetRange(0);
  TqvSqlRowRange* range1 = fTables->GetRange(1);
  const bool rightDrives = ChooseBetterTable(*range0, *range1, list0.get(), list1.get());
  TqvSqlTableProxy* driving = rightDrives ? table1 : table0;
  TqvSqlTableProxy* secondary = rightDrives ? table0 : table1;
  const std::vector<IqvSqlFieldProxy*>& drivingColumns = rightDrives ? columns1 : columns0;
  const std::vector<IqvSqlFieldProxy*>& secondaryColumns = rightDrives ? columns0 : columns1;
  const std::vector<TqvSqlCondFactor*>& drivingFilters = rightDrives ? filters1 : filters0;
  const std::vector<TqvSqlCondFactor*>& secondaryFilters = rightDrives ? filters0 : filters1;
  TqvSqlNodeList& drivingList = rightDrives ? *list1 : *list0;
  TqvSqlNodeList& secondaryList = rightDrives ? *list0 : *list1;
  const int64_t drivingEstimate = (rightDrives ? range1 : range0)->EstimatedRecords;
  const int64_t secondaryEstimate = (rightDrives ? range0 : range1)->EstimatedRecords;
  const int64_t drivingCount = rightDrives ? count1 : count0;
  const int64_t secondaryCount = rightDrives ? count0 : count1;
  const bool leftPreserved = fJoinKind == qvSqlRowJoinLeft || fJoinKind == qvSqlRowJoinFull;
  const bool rightPreserved = fJoinKind == qvSqlRowJoinRight || fJoinKind == qvSqlRowJoinFull;
  const bool drivingPreserved = rightDrives ? rightPreserved : leftPreserved;
  const bool secondaryPreserved = rightDrives ? leftPreserved : rightPreserved;

  const bool forced = GetSqlJoinStrategy() == TqvSqlJoinStrategy::Hash;
  if (!forced) {
    // 6. Where an index reaches the partner rows directly, nested loops win.
    bool unique = false;
    if (!drivingPreserved && secondaryFilters.empty() &&
        FindExistingJoinIndex(driving, drivingColumns, false, false, unique) && unique &&
        drivingCount > 2 * secondaryCount) {
      fLog.LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
      return false;
    }
    if (!secondaryPreserved && drivingFilters.empty() &&
        FindExistingJoinIndex(secondary, secondaryColumns, false, false, unique) &&
        secondaryCount > 4 * drivingCount) {
      fLog.LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
      return false;
    }
    // 7. Size limits on the estimates.
    if (const std::u16string_view refusal = SqlHashJoinSizeRefusal(drivingEstimate, secondaryEstimate);
        !refusal.empty()) {
      fLog.Log(refusal);
      return false;
    }
  }

  // 8. The run.
  fLog.Log(u"");
  fLog.Log(u"Hash join");
  fLog.Log(u"Driving table:" + TableDisplayName(driving));
  const uint64_t start = SqlPlanTicks();

  std::vector<TJoinPair> pairs(drivingColumns.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    TJoinPair& pair = pairs[i];
    pair.Driving = drivingColumns[i];
    pair.Secondary = secondaryColumns[i];
    // The comparison reads the bytes of two columns of one type (and one
    // code page): the stored value decides, as it does there.
    pair.Exact = CreateNativeComparer(columns0[i], columns1[i]) != nullptr;
    pair.DrivingLocale = pair.Driving->GetLocale();
    pair.SecondaryLocale = pair.Secondary->GetLocale();
    SqlLocaleCompareParams(pair.DrivingLocale, pair.SecondaryLocale, pair.Locale, pair.Flags);
  }

  // Execution 1: the memory estimate, in the classic sizes.
  const uint32_t records = uint32_t(drivingCount);
  const uint32_t buckets = SqlHashJoinBucketCount(records);
  const int64_t keyCount = int64_t(pairs.size());
  const int64_t recordLength = driving->GetRecordLength();
  const int64_t bucketMemory = int64_t(buckets) * 4;
  const int64_t nodeMemory = 12 * int64_t(records);
  const int64_t entryMemory = (keyCount * 16 + recordLength + 12) * int64_t(records);
  const int64_t duplicateMemory = (recordLength + 4) * int64_t(records);
  const int64_t total = bucketMemory + nodeMemory + entryMemory + duplicateMemory;
  int64_t available = AvailableScratchMemory(driving);
  fLog.LogVerbose(u"Calculating if enough memory is available for hash join");
  fLog.LogVerbose(u"  Hash table memory requirement:" + SqlPlanCountText(bucketMemory));
  fLog.LogVerbose(u"  Hash table pool memory requirement:" + SqlPlanCountText(nodeMemory));
  fLog.LogVerbose(u"  Key entry pool memory requirement:" + SqlPlanCountText(entryMemory));
  fLog.LogVerbose(u"  Duplicate entry pool memory requirement:" + SqlPlanCountText(duplicateMemory));
  fLog.LogVerbose(u"  ----------------------");
  fLog.LogVerbose(u"  Total memory requirement:" + SqlPlanCountText(total));
  fLog.LogVerbose(u"  Available scratch memory:" + SqlPlanCountText(available));
  if (available < kMinimumScratchMemory) {
    available = kMinimumScratchMemory;
    fLog.LogVerbose(u"Always allow Hash joins with less than 64 megs ram use");
  }
  bool succeeded = false;
  int64_t rowsWritten = 0;
  if (total > available) {
    fLog.LogVerbose(u"Not enough memory is available to perform hash join");
  } else {
    fLog.LogVerbose(u"Enough memory is available to perform hash join");
    fLog.LogVerbose(u"");
    succeeded = ExecuteHashJoin(*this, context, driving, secondary, pairs, drivingFilters, secondaryFilters,
                                drivingList, secondaryList, drivingPreserved, secondaryPreserved, records, aRowData,
                                rowsWritten);
  }
  if (!succeeded) {
    fLog.Log(u"Hash join failed - most likely due to a low-memory condition");
    return false;
  }
  ++gHashJoinHooks.CompletedRuns;
  fLog.Log(u"Elapsed:" + platform::IntToStr(int64_t(SqlPlanTicks() - start)));
  fLog.Log(u"Records written:" + platform::IntToStr(rowsWritten));
  fLog.Log(u"");
  return true;
}

bool TqvSqlRowBuilder::FindJoinRangeIndex(IqvSqlTableProxy* aTable, const std::vector<IqvSqlFieldProxy*>& aColumns,
                                          std::u16string& aIndexName, int32_t& aPosition)
{
  if (fLog.IsVerboseLogging())
    fLog.LogVerbose(u"Looking for join range index on " + TableDisplayName(aTable));
  bool found = false;
  for (int32_t i = 0; i < aTable->GetIndexCount(); ++i) {
    const std::u16string name = aTable->GetIndexName(i);
    int32_t duplicates = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    if (!aTable->GetIndexInfo(name, duplicates, description, segments, filtered) || filtered || segments.empty())
      continue;
    if (fLog.IsVerboseLogging()) {
      fLog.LogVerbose(u"  possible candidate key:" + name);
      std::u16string line = u" ( ";
      for (const TqvSqlIndexSegmentInfo& segment : segments) {
        line += SegmentColumnName(aTable, segment) + u" [";
        if (!segment.Ascending)
          line += u", descending ";
        line += std::u16string(SqlNullBehaviourWord(segment.NullBehaviour));
        line += segment.Locale ? u", locale:" + platform::IntToStr(int64_t(segment.Locale->GetLocale()))
                               : std::u16string(u", no expl. locale");
        line += u"]";
      }
      line += u")";
      fLog.LogVerbose(line);
    }
    const TqvSqlIndexSegmentInfo& first = segments[0];
    int32_t position = -1;
    for (size_t c = 0; c < aColumns.size() && position < 0; ++c)
      if (IsSameField(aTable, first, aColumns[c]))
        position = int32_t(c);
    if (position < 0 || !KeepsNullKeys(first.NullBehaviour) || !first.Ascending)
      continue;
    // A text key orders by its own case and locale rules, which need not
    // be the join comparison's: a range from the smallest to the largest
    // driving value could leave out partners.
    if (first.TextKey || IsHashTextType(aColumns[size_t(position)]->GetDataType()))
      continue;
    fLog.LogVerbose(u"Found suitable join range index: " + name);
    fLog.LogVerbose(u"Join field:" + aColumns[size_t(position)]->GetName());
    aIndexName = name;
    aPosition = position;
    found = true;
    if (segments.size() == 1 && duplicates != 2) {
      fLog.LogVerbose(u"Join index is unique");
      return true;
    }
  }
  if (!found)
    fLog.LogVerbose(u"No suitable join range index found");
  return found;
}

void TqvSqlRowBuilder::ConsiderJoinRange(IqvSqlTableProxy* aTable, const std::u16string& aIndexName,
                                         const platform::Variant& aLow, const platform::Variant& aHigh)
{
  const int32_t before = EstimatedCountOf(aTable);
  aTable->SetActiveIndex(aIndexName);
  aTable->SetRange({aLow}, {aHigh}, 1, 1, true, true, 0);
  const int32_t after = EstimatedCountOf(aTable);
  if (int64_t(before) >= 2 * int64_t(after))
    return;
  if (fLog.IsVerboseLogging()) {
    fLog.LogVerbose(u"Not applying join range (suboptimal)");
    fLog.LogVerbose(u"- Estimated range count without range: " + platform::IntToStr(before));
    fLog.LogVerbose(u"- Estimated range count with range: " + platform::IntToStr(after));
  }
  aTable->CancelRange();
  aTable->SetActiveIndex(u"");
}

}  // namespace quill
