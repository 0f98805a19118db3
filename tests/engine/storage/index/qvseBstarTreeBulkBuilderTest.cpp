#include "engine/storage/index/qvseBstarTreeBulkBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/storage/engines/qvseSortEngineMerge.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "tests/engine/storage/engines/SortTestSupport.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseBstarTreeBulkBuilder_test {
namespace {

using platform::Variant;

enum class TOrder { Ascending, Descending, Shuffled, Interleaved };

// A table of "Nr" (Int32), "A" (Int32, may be NULL), "T" (NullString of 24)
// and, with a pad, "Pad" (bytes, part of the keys: large keys make small
// nodes and small key containers). Two indices of the same key and mode:
// "Bulk" is filled by the bulk builder, "Single" key by key as the model.
class BulkBuildTest : public IndexTableTest {
 protected:
  void Build(TqvIndexDuplicates aDuplicates, bool aText, int32_t aPad, TqvFilterCallback aBulkFilter = nullptr,
             TqvFilterCallback aReferenceFilter = nullptr)
  {
    NewDictionary();
    if (aReferenceFilter)
      Indices()->GetIndex(0)->GetKeyDescriptor()->SetKeyFilter(
          std::unique_ptr<TqvBaseFilterDescriptor>(platform::Create<TqvCallbackFilterDescriptor>(0, aReferenceFilter)));
    Fields()->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"T", u"", qvtNullString, 24, 0, false);
    std::vector<int32_t> fields{aText ? 2 : 1};
    if (aPad > 0) {
      Fields()->AddField(u"Pad", u"", qvtByteArray, aPad, 0, false);
      fields.push_back(3);
    }
    fPad = aPad;
    TqvIndexDescriptor* bulk = AddIndex(u"Bulk", aDuplicates, fields);
    if (aBulkFilter)
      bulk->GetKeyDescriptor()->SetKeyFilter(
          std::unique_ptr<TqvBaseFilterDescriptor>(platform::Create<TqvCallbackFilterDescriptor>(0, aBulkFilter)));
    fBulk = bulk->GetIndexNumber();
    fSingle = AddIndex(u"Single", aDuplicates, fields)->GetIndexNumber();
    CreateTable();
  }

  // Record aNr whose key is aValue (nullopt: NULL) as a number or as text.
  std::vector<uint8_t> RecordOf(int32_t aNr, std::optional<int32_t> aValue)
  {
    std::vector<uint8_t> record = NewRecord();
    Fields()->SetRecordFieldValue(record.data(), 0, Variant(aNr));
    if (aValue) {
      Fields()->SetRecordFieldValue(record.data(), 1, Variant(*aValue));
      char text[32];
      std::snprintf(text, sizeof text, "k%07d", *aValue);
      Fields()->SetRecordFieldValue(record.data(), 2, Variant(platform::Utf8ToUtf16(text)));
    }
    if (fPad > 0) {
      std::vector<uint8_t> pad(size_t(fPad), 0x5A);
      Fields()->SetRecordFieldData(3, record.data(), pad.data());
    }
    return record;
  }

  // Every record goes to the bulk builder and, key by key, into the model.
  void Fill(TqvBaseTransaction* aTransaction, TqvBaseBulkBuilder& aBuilder,
            const std::vector<std::pair<TqvRefNr, std::vector<uint8_t>>>& aRecords)
  {
    for (const auto& [refNr, record] : aRecords) {
      ASSERT_EQ(aBuilder.AddRecord(refNr, record.data(), aTransaction), 0);
      std::vector<uint8_t> key = KeyOf(fSingle, record, refNr);
      ASSERT_TRUE(Index(fSingle).InsertKey(aTransaction, key.data(), nullptr, refNr));
    }
  }

  TqvStaticKeyBstarTreeIndexBulkBuilder& AsBulk(TqvBulkBuilderPtr& aBuilder)
  {
    return static_cast<TqvStaticKeyBstarTreeIndexBulkBuilder&>(*aBuilder);
  }

  TqvIndexHeaderAccessPtr Header(int32_t aIndex, TqvBaseTransaction* aTransaction)
  {
    return Index(aIndex).GetHeaderAccess(aTransaction, 0, 0, false, false);
  }

  // The code a search in the index raises (0: none).
  TqvErrorCode SearchError(int32_t aIndex, TqvBaseTransaction* aTransaction)
  {
    return ErrorOf([&] {
      TqvIndexPathPtr path = Index(aIndex).CreatePath();
      std::vector<uint8_t> key = KeyOf(aIndex, RecordOf(1, 1));
      Index(aIndex).SetToKey(aTransaction, key.data(), nullptr, smFirstEqualOrNext, path.get(), 0, 0, 0);
    });
  }

  int32_t fPad = 0;
  int32_t fBulk = 0;
  int32_t fSingle = 0;
};

void ExpectSameEntries(const TBstarTreeReport& aBulk, const TBstarTreeReport& aModel, const std::string& aAt)
{
  ASSERT_EQ(aBulk.Entries.size(), aModel.Entries.size()) << aAt;
  for (size_t i = 0; i < aBulk.Entries.size(); ++i) {
    ASSERT_EQ(aBulk.Entries[i].Key, aModel.Entries[i].Key) << aAt << " entry " << i;
    ASSERT_EQ(aBulk.Entries[i].RefNr, aModel.Entries[i].RefNr) << aAt << " entry " << i;
  }
}

// The order in which the values 0 .. aCount - 1 arrive.
std::vector<int32_t> Arrival(TOrder aOrder, int32_t aCount)
{
  std::vector<int32_t> values(static_cast<size_t>(aCount));
  std::iota(values.begin(), values.end(), 0);
  switch (aOrder) {
    case TOrder::Ascending: break;
    case TOrder::Descending: std::reverse(values.begin(), values.end()); break;
    case TOrder::Shuffled: std::shuffle(values.begin(), values.end(), std::mt19937(aCount)); break;
    case TOrder::Interleaved:
      // Even values ascending, then odd ones: two overlapping sequences.
      std::stable_partition(values.begin(), values.end(), [](int32_t aValue) { return aValue % 2 == 0; });
      break;
  }
  return values;
}

struct TModelCase {
  const char* Name;
  TqvIndexDuplicates Mode;
  bool Text;
  int32_t Pad;
  int32_t Count;
  TOrder Order;
  int32_t MinHeight;  // levels the bulk-built tree has at least
};

// Bulk-built trees hold the same entries as trees built key by key, pass
// every invariant (leaves may be less than half full) and take changes
// afterwards. Duplicates-allowed indices get three records per value,
// unique-except-NULL ones a NULL key in every fifth record.
TEST_F(BulkBuildTest, TreesEqualTreesBuiltKeyByKey)
{
  const TModelCase cases[] = {
      {"empty", idUnique, false, 0, 0, TOrder::Ascending, 0},
      {"one key", idUnique, false, 0, 1, TOrder::Ascending, 1},
      {"one leaf of integers", idAllowDuplicates, false, 0, 200, TOrder::Shuffled, 1},
      {"integer keys over two levels", idUnique, false, 0, 5000, TOrder::Shuffled, 2},
      {"text keys over two levels", idAllowDuplicates, true, 0, 3000, TOrder::Descending, 2},
      {"large keys, many levels", idUnique, false, 1000, 1500, TOrder::Shuffled, 5},
      {"large text keys, many levels", idAllowDuplicates, true, 1000, 900, TOrder::Interleaved, 4},
      {"unique except NULL", idUniqueIgnoreNulls, false, 1000, 700, TOrder::Shuffled, 4},
  };
  for (const TModelCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Build(c.Mode, c.Text, c.Pad);
    std::vector<std::pair<TqvRefNr, std::vector<uint8_t>>> records;
    int32_t nr = 0;
    for (int32_t value : Arrival(c.Order, c.Count)) {
      const int32_t copies = c.Mode == idAllowDuplicates ? 3 : 1;
      for (int32_t copy = 0; copy < copies; ++copy) {
        ++nr;
        std::optional<int32_t> key = value;
        if (c.Mode == idUniqueIgnoreNulls && value % 5 == 0)
          key.reset();
        records.emplace_back(TqvRefNr(nr) * 977 + copy, RecordOf(nr, key));
      }
    }
    TTransactionPtr tx = NewTransaction(*fManager);
    {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      ASSERT_EQ(builder->ClassType().ClassName(), u"TqvStaticKeyBstarTreeIndexBulkBuilder");
      Fill(tx.get(), *builder, records);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    }
    const TBstarTreeReport bulk = CheckBstarTree(Index(fBulk), tx.get(), true);
    const TBstarTreeReport model = Check(fSingle, tx.get());
    EXPECT_EQ(bulk.Error, "");
    ExpectSameEntries(bulk, model, c.Name);
    EXPECT_GE(bulk.Height, c.MinHeight);
    if (c.Count == 0)
      EXPECT_EQ(Header(fBulk, tx.get())->GetRootBlock(), -1);
    tx->Commit();

    // Committed and opened again, the index serves searches and takes
    // removals and inserts like any other (under-full leaves are mended
    // when a removal reaches them).
    ReopenEngines();
    EXPECT_EQ(SearchError(fBulk, nullptr), 0);
    tx = NewTransaction(*fManager);
    for (size_t i = 0; i < records.size(); i += 2) {
      const auto& [refNr, record] = records[i];
      std::vector<uint8_t> key = KeyOf(fBulk, record, refNr);
      ASSERT_TRUE(Index(fBulk).DeleteKey(tx.get(), key.data(), nullptr, refNr)) << i;
      ASSERT_TRUE(Index(fSingle).DeleteKey(tx.get(), key.data(), nullptr, refNr)) << i;
    }
    for (size_t i = 0; i < records.size(); i += 4) {
      const auto& [refNr, record] = records[i];
      std::vector<uint8_t> key = KeyOf(fBulk, record, refNr);
      ASSERT_TRUE(Index(fBulk).InsertKey(tx.get(), key.data(), nullptr, refNr)) << i;
      ASSERT_TRUE(Index(fSingle).InsertKey(tx.get(), key.data(), nullptr, refNr)) << i;
    }
    const TBstarTreeReport changed = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(changed.Error, "");
    ExpectSameEntries(changed, Check(fSingle, tx.get()), std::string(c.Name) + " changed");
    tx->Commit();
  }
}

// Records of a few keys in a repeating pattern (as query results often
// are) come out in key order, equal keys by RefNr, whether the records
// arrive in RefNr order (the keys alone are sorted) or not.
TEST_F(BulkBuildTest, FewKeysInARepeatingPatternKeepTheirRefNrOrder)
{
  const struct {
    const char* Name;
    bool RefNrsRise;
  } cases[] = {{"RefNrs rising", true}, {"RefNrs falling", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Build(idAllowDuplicates, false, 0);
    std::vector<std::pair<TqvRefNr, std::vector<uint8_t>>> records;
    const int32_t count = 6000;
    for (int32_t nr = 1; nr <= count; ++nr) {
      std::optional<int32_t> key = nr % 7;
      if (nr % 13 == 0)
        key.reset();
      records.emplace_back(c.RefNrsRise ? TqvRefNr(nr) * 3 : TqvRefNr(count + 1 - nr) * 3, RecordOf(nr, key));
    }
    TTransactionPtr tx = NewTransaction(*fManager);
    {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      Fill(tx.get(), *builder, records);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    }
    const TBstarTreeReport bulk = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(bulk.Error, "");
    ExpectSameEntries(bulk, Check(fSingle, tx.get()), c.Name);
    tx->Commit();
  }
}

// The key filters of the bulk-built index: none passes, or records with an
// odd "Nr" pass.
bool PassNone(uint32_t, const uint8_t*)
{
  return false;
}
TqvFieldsDescriptor* gFilterFields = nullptr;
bool PassOdd(uint32_t, const uint8_t* aRecord)
{
  int32_t nr = 0;
  bool isNull = false;
  gFilterFields->GetRecordFieldData(0, aRecord, &nr, isNull);
  return (nr & 1) != 0;
}

// Records the key filter leaves out are not in the index; when it leaves
// out every record the index stays empty, and usable.
TEST_F(BulkBuildTest, RecordsTheKeyFilterLeavesOutAreNotBuiltIn)
{
  for (TqvFilterCallback filter : {&PassNone, &PassOdd}) {
    TearDown();
    SetUp();
    Build(idUnique, false, 0, filter);
    gFilterFields = Fields();
    TTransactionPtr tx = NewTransaction(*fManager);
    {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      for (int32_t value : Arrival(TOrder::Shuffled, 2000))
        ASSERT_EQ(builder->AddRecord(value + 1, RecordOf(value + 1, value).data(), tx.get()), 0);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    }
    const TBstarTreeReport report = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(report.Error, "");
    EXPECT_EQ(SearchError(fBulk, tx.get()), 0);
    if (filter == &PassNone) {
      EXPECT_EQ(Header(fBulk, tx.get())->GetRootBlock(), -1);
      EXPECT_TRUE(report.Entries.empty());
      continue;
    }
    ASSERT_EQ(report.Entries.size(), size_t(1000));
    for (size_t i = 0; i < report.Entries.size(); ++i)
      ASSERT_EQ(report.Entries[i].RefNr, TqvRefNr(2 * i + 1));
  }
}

// Containers hold 4 MiB of entries (some 2,000 keys of 2 KB); 4 full
// containers are filled here. Containers whose ranges follow each other
// form one run; the shortest runs are merged two at a time until two are
// left, which go straight into the tree.
TEST_F(BulkBuildTest, ContainersFormRunsAndOnlyOverlappingRunsAreMerged)
{
  struct TCase {
    TOrder Order;
    int32_t Runs, Merges;
  };
  const TCase cases[] = {
      {TOrder::Ascending, 1, 0},
      {TOrder::Descending, 1, 0},   // the containers are sorted by their first entry
      {TOrder::Interleaved, 2, 0},  // evens, then odds: two runs of two containers
      {TOrder::Shuffled, 4, 2},     // every container overlaps every other
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Order));
    TearDown();
    SetUp();
    Build(idUnique, false, 2000);
    TTransactionPtr tx = NewTransaction(*fManager);
    TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
    const int32_t perContainer = AsBulk(builder).GetEntriesPerContainer();
    ASSERT_EQ(perContainer, 4194304 / AsBulk(builder).GetEntrySize());
    const int32_t count = 4 * perContainer;
    for (int32_t value : Arrival(c.Order, count))
      ASSERT_EQ(builder->AddRecord(value + 1, RecordOf(value + 1, value).data(), tx.get()), 0);
    ASSERT_EQ(builder->Finish(tx.get()), 0);
    EXPECT_EQ(AsBulk(builder).GetContainerCount(), 4);
    EXPECT_EQ(AsBulk(builder).GetRunCount(), c.Runs);
    EXPECT_EQ(AsBulk(builder).GetMergeCount(), c.Merges);
    const TBstarTreeReport bulk = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(bulk.Error, "");
    ASSERT_EQ(bulk.Entries.size(), size_t(count));
    for (int32_t i = 0; i < count; ++i)
      ASSERT_EQ(bulk.Entries[size_t(i)].RefNr, i + 1);
    tx->Commit();
  }
}

// The leaves are planned at 80 per cent of their capacity and filled
// evenly: with 126 entries per leaf (target 100), 1000 keys make 10 leaves
// of 100 and 1001 keys 11 leaves of 91; each starts at slot 13, so that
// both ends keep free slots. A single leaf is the root.
TEST_F(BulkBuildTest, LeavesAreFilledEvenlyToTheTarget)
{
  struct TCase {
    int32_t Keys, Leaves, Smallest, Largest;
  };
  const TCase cases[] = {{1000, 10, 100, 100}, {1001, 11, 91, 91}, {1250, 13, 96, 97}, {100, 1, 100, 100}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Keys);
    TearDown();
    SetUp();
    // Key: NULL flags, the Int32 and 19 pad bytes: 24 bytes, leaf entries of 32.
    Build(idUnique, false, 19);
    ASSERT_EQ(Index(fBulk).GetGeometry().LeafCapacity, 126);
    TTransactionPtr tx = NewTransaction(*fManager);
    {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      for (int32_t i = 0; i < c.Keys; ++i)
        ASSERT_EQ(builder->AddRecord(i + 1, RecordOf(i + 1, i).data(), tx.get()), 0);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    }
    const TBstarTreeReport report = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(report.Error, "");
    EXPECT_EQ(report.Leaves, c.Leaves);
    EXPECT_EQ(report.Height, c.Leaves == 1 ? 1 : 2);
    // Walk the leaf chain from the first leaf.
    TqvPinnedBlock root = fAccess->GetBlock(tx.get(), uint32_t(Header(fBulk, tx.get())->GetRootBlock()), false, 0);
    int32_t leaf = c.Leaves == 1 ? int32_t(root.BlockNumber()) : int32_t(qvLoadUInt32(root.Data() + 40));
    root.Release();
    int32_t smallest = INT32_MAX, largest = 0, leaves = 0;
    while (leaf != -1) {
      TqvPinnedBlock block = fAccess->GetBlock(tx.get(), uint32_t(leaf), false, 0);
      EXPECT_EQ(qvLoadUInt16(block.Data() + qvBstarWindowAt), 13);
      const int32_t count = qvLoadUInt16(block.Data() + qvBstarCountAt);
      smallest = std::min(smallest, count);
      largest = std::max(largest, count);
      ++leaves;
      leaf = qvLoadInt32(block.Data() + qvBstarNextAt);
    }
    EXPECT_EQ(leaves, c.Leaves);
    EXPECT_EQ(smallest, c.Smallest);
    EXPECT_EQ(largest, c.Largest);
    tx->Rollback();
  }
}

// The reference key index (the key is the RefNr) is built the same way.
TEST_F(BulkBuildTest, ReferenceKeyIndexIsBuiltInRefNrOrder)
{
  Build(idUnique, false, 0);
  TTransactionPtr tx = NewTransaction(*fManager);
  ASSERT_TRUE(Index(0).GetRefKey());
  std::vector<int32_t> order = Arrival(TOrder::Shuffled, 3000);
  {
    TqvBulkBuilderPtr builder = Index(0).CreateBulkBuilder(tx.get());
    for (int32_t value : order)
      ASSERT_EQ(builder->AddRecord(TqvRefNr(value + 1) << 32 | 7, RecordOf(value, value).data(), tx.get()), 0);
    ASSERT_EQ(builder->Finish(tx.get()), 0);
  }
  const TBstarTreeReport report = CheckBstarTree(Index(0), tx.get(), true);
  EXPECT_EQ(report.Error, "");
  ASSERT_EQ(report.Entries.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i)
    ASSERT_EQ(report.Entries[i].RefNr, TqvRefNr(i + 1) << 32 | 7);
  tx->Commit();
}

// Raises the time-out once aFailAfter checks passed; counts the checks.
class TFailingTimeout : public IqvOperationTimeout {
 public:
  explicit TFailingTimeout(int64_t aFailAfter) : fFailAfter(aFailAfter), fPrevious(qvSetThreadTimeout(this)) {}
  ~TFailingTimeout() { qvSetThreadTimeout(fPrevious); }
  uint32_t GetRemaining() override { return Checks >= fFailAfter ? 1 : 0; }
  void Continue() override { ++Checks; }
  int64_t Checks = 0;

 private:
  int64_t fFailAfter;
  IqvOperationTimeout* fPrevious;
};

// Keys of the reference key index that arrive in rising RefNr order (a
// table's records as they are added) go into the tree without containers,
// up to a limit; an entry out of that order, or past the limit, takes those
// before it into a container and the build goes on from there. The tree
// holds every entry in RefNr order, a RefNr twice is a key violation, and
// a time-out while the tree is written leaves the index empty. Records
// handed over in batches (AddRecords) give the same trees, and a key
// filter of the index still leaves its records out.
TEST_F(BulkBuildTest, RisingReferenceKeysGoStraightIntoTheTree)
{
  const int32_t limit = TqvStaticKeyBstarTreeIndexBulkBuilder::kDirectEntries;
  const auto rising = [](int32_t aCount) {
    std::vector<int32_t> numbers(static_cast<size_t>(aCount));
    std::iota(numbers.begin(), numbers.end(), 1);
    return numbers;
  };
  std::vector<int32_t> below = rising(3000);
  below.erase(below.begin() + 1499);
  below.push_back(1500);
  std::vector<int32_t> twice = rising(3000);
  twice.push_back(3000);
  struct TCase {
    const char* Name;
    std::vector<int32_t> Numbers;
    int32_t Containers;
    TqvErrorCode Code;
    bool TimeOut;
    // Records per AddRecords call (0: one AddRecord each).
    size_t Batch = 0;
    // Only records of an odd number are in the index.
    bool OddOnly = false;
  };
  const TCase cases[] = {
      {"rising", rising(3000), 0, 0, false},
      {"rising past the limit", rising(limit + 500), 1, 0, false},
      {"rising, then one below", below, 1, 0, false},
      {"rising, then the last again", twice, 0, qvErrKeyViol, false},
      {"rising, timed out", rising(3000), 0, qvErrTimeout, true},
      {"rising, in batches", rising(3000), 0, 0, false, 700},
      {"rising past the limit, in batches", rising(limit + 500), 1, 0, false, 7000},
      {"rising, then one below, in one batch", below, 1, 0, false, below.size()},
      {"rising, then the last again, in batches", twice, 0, qvErrKeyViol, false, 700},
      {"rising, timed out, in one batch", rising(3000), 0, qvErrTimeout, true, 3000},
      {"rising, odd ones only", rising(3000), 0, 0, false, 0, true},
      {"rising, odd ones only, in batches", rising(3000), 0, 0, false, 700, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Build(idUnique, false, 0, nullptr, c.OddOnly ? &PassOdd : nullptr);
    gFilterFields = Fields();
    TTransactionPtr tx = NewTransaction(*fManager);
    std::vector<TqvRefNr> refNrs;
    std::vector<std::vector<uint8_t>> records;
    for (int32_t number : c.Numbers) {
      refNrs.push_back(TqvRefNr(number) << 32 | 7);
      records.push_back(RecordOf(number, 1));
    }
    TqvBulkBuilderPtr builder = Index(0).CreateBulkBuilder(tx.get());
    for (size_t at = 0; at < refNrs.size();) {
      const size_t count = c.Batch > 0 ? std::min(c.Batch, refNrs.size() - at) : 1;
      std::vector<const uint8_t*> batch;
      for (size_t i = at; i < at + count; ++i)
        batch.push_back(records[i].data());
      ASSERT_EQ(c.Batch > 0 ? builder->AddRecords(refNrs.data() + at, batch.data(), count, tx.get())
                            : builder->AddRecord(refNrs[at], batch[0], tx.get()),
                0);
      at += count;
    }
    std::optional<TFailingTimeout> timeout;
    if (c.TimeOut)
      timeout.emplace(1);
    EXPECT_EQ(ErrorOf([&] { builder->Finish(tx.get()); }), c.Code);
    timeout.reset();
    if (c.Code != 0) {
      EXPECT_EQ(Header(0, tx.get())->GetRootBlock(), -1);
      EXPECT_EQ(Header(0, tx.get())->GetKeyCount(), 0);
      tx->Rollback();
      continue;
    }
    EXPECT_EQ(AsBulk(builder).GetContainerCount(), c.Containers);
    std::vector<int32_t> sorted;
    for (int32_t number : c.Numbers)
      if (!c.OddOnly || number % 2 != 0)
        sorted.push_back(number);
    std::sort(sorted.begin(), sorted.end());
    const TBstarTreeReport report = CheckBstarTree(Index(0), tx.get(), true);
    EXPECT_EQ(report.Error, "");
    ASSERT_EQ(report.Entries.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      const TqvRefNr refNr = TqvRefNr(sorted[i]) << 32 | 7;
      ASSERT_EQ(report.Entries[i].RefNr, refNr) << i;
      uint8_t key[8];
      qvStoreInt64(key, refNr);
      ASSERT_EQ(report.Entries[i].Key, std::vector<uint8_t>(key, key + 8)) << i;
    }
    tx->Commit();
  }
}

// Entries the index cannot hold both raise 9729 with the key violation's
// text, wherever they meet: in one container's sort, when containers form
// runs, or in the final merge after nodes were written. The index is left
// empty (its nodes freed again) and refused until it is rebuilt or the
// transaction is rolled back.
TEST_F(BulkBuildTest, KeyViolationsLeaveAnEmptyIndexMarkedForRebuilding)
{
  using TRecords = std::vector<std::pair<TqvRefNr, std::optional<int32_t>>>;
  struct TCase {
    const char* Name;
    TqvIndexDuplicates Mode;
    int32_t Pad;
    // The records for containers of aPerContainer entries; the last one
    // is the offending one.
    std::function<TRecords(int32_t aPerContainer)> Records;
  };
  const TCase cases[] = {
      {"unique", idUnique, 0, [](int32_t) { return TRecords{{1, 5}, {2, 7}, {3, 5}}; }},
      {"unique except NULL", idUniqueIgnoreNulls, 0,
       [](int32_t) { return TRecords{{1, std::nullopt}, {2, std::nullopt}, {3, 4}, {4, 4}}; }},
      {"one record twice", idAllowDuplicates, 0, [](int32_t) { return TRecords{{1, 5}, {2, 5}, {1, 5}}; }},
      // Two full containers of 0 .. 2p - 1 form one run, the twin of p + 5
      // another: the two meet in the final merge, after nodes were written.
      {"in the final merge", idUnique, 2000,
       [](int32_t aPer) {
         TRecords records;
         for (int32_t i = 0; i < 2 * aPer; ++i)
           records.emplace_back(i + 1, i);
         records.emplace_back(99999, aPer + 5);
         return records;
       }},
      // The second container holds p and the twin of p - 1, the first one's
      // last entry: the two meet when the runs are formed.
      {"across containers", idUnique, 2000,
       [](int32_t aPer) {
         TRecords records;
         for (int32_t i = 0; i <= aPer; ++i)
           records.emplace_back(i + 1, i);
         records.emplace_back(99999, aPer - 1);
         return records;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TearDown();
    SetUp();
    Build(c.Mode, false, c.Pad);
    TTransactionPtr tx = NewTransaction(*fManager);
    const int32_t entrySize = (Index(fBulk).GetKeyEngine()->GetKeyLength() + 23) & ~15;
    const TRecords records = c.Records(4194304 / entrySize);
    const int32_t blocksBefore = int32_t(fAccess->GetHeaderAccess(tx.get(), false)->GetBlockCount());
    std::u16string message;
    const TqvErrorCode code = ErrorOf<EqvBaseBulkBuilder>(
        [&] {
          TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
          for (const auto& [refNr, value] : records)
            ASSERT_EQ(builder->AddRecord(refNr, RecordOf(int32_t(refNr), value).data(), tx.get()), 0);
          builder->Finish(tx.get());
        },
        &message);
    EXPECT_EQ(code, qvErrKeyViol);
    EXPECT_NE(message.find(u"Operation: Insert"), std::u16string::npos);
    EXPECT_NE(message.find(u"Index: \"Bulk\""), std::u16string::npos);
    EXPECT_EQ(Header(fBulk, tx.get())->GetRootBlock(), -1);
    EXPECT_EQ(Header(fBulk, tx.get())->GetBlockCount(), 0);
    EXPECT_EQ(Header(fBulk, tx.get())->GetKeyCount(), 0);
    EXPECT_EQ(SearchError(fBulk, tx.get()), qvErrIndexCorrupt);
    // Nodes written before the violation went back to the file: a build
    // without the offending record reuses them.
    {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      for (size_t i = 0; i + 1 < records.size(); ++i)
        ASSERT_EQ(builder->AddRecord(records[i].first, RecordOf(1, records[i].second).data(), tx.get()), 0);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    }
    const TBstarTreeReport report = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(report.Error, "");
    EXPECT_EQ(report.Entries.size(), records.size() - 1);
    EXPECT_LE(int32_t(fAccess->GetHeaderAccess(tx.get(), false)->GetBlockCount()), blocksBefore + report.Nodes);
    EXPECT_EQ(SearchError(fBulk, tx.get()), 0);
    tx->Rollback();
    // Rolled back, the index is empty and usable again.
    EXPECT_EQ(SearchError(fBulk, nullptr), 0);
    EXPECT_EQ(Header(fBulk, nullptr)->GetRootBlock(), -1);
  }
}

// The merge into the tree checks the time-out every 1000 entries; a
// time-out after 2000 of 3000 keys frees the nodes written and leaves the
// index empty and marked.
TEST_F(BulkBuildTest, ATimeOutWhileTheTreeIsWrittenLeavesNoIndex)
{
  Build(idUnique, false, 200);
  TTransactionPtr tx = NewTransaction(*fManager);
  const int32_t blocksBefore = int32_t(fAccess->GetHeaderAccess(tx.get(), false)->GetBlockCount());
  TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
  for (int32_t i = 0; i < 3000; ++i)
    ASSERT_EQ(builder->AddRecord(i + 1, RecordOf(i + 1, i).data(), tx.get()), 0);
  {
    TFailingTimeout timeout(1);
    EXPECT_EQ(ErrorOf([&] { builder->Finish(tx.get()); }), qvErrTimeout);
    EXPECT_EQ(timeout.Checks, 1);
  }
  builder.reset();
  EXPECT_EQ(Header(fBulk, tx.get())->GetRootBlock(), -1);
  EXPECT_EQ(Header(fBulk, tx.get())->GetBlockCount(), 0);
  EXPECT_EQ(SearchError(fBulk, tx.get()), qvErrIndexCorrupt);
  // The written nodes went back to the file: building again reuses them.
  builder = Index(fBulk).CreateBulkBuilder(tx.get());
  for (int32_t i = 0; i < 3000; ++i)
    ASSERT_EQ(builder->AddRecord(i + 1, RecordOf(i + 1, i).data(), tx.get()), 0);
  ASSERT_EQ(builder->Finish(tx.get()), 0);
  const TBstarTreeReport report = CheckBstarTree(Index(fBulk), tx.get(), true);
  EXPECT_EQ(report.Error, "");
  EXPECT_EQ(report.Entries.size(), size_t(3000));
  EXPECT_LE(int32_t(fAccess->GetHeaderAccess(tx.get(), false)->GetBlockCount()), blocksBefore + report.Nodes);
  tx->Rollback();
}

// Index builds feed the bulk builder from the sort engine. A read of the
// sorted records that fails stops the build before Finish: the failure
// reaches the caller, and the index, still empty, is refused until it is
// rebuilt. Without the failure the same records build the full index.
TEST_F(BulkBuildTest, AFailedReadOfTheSortedRecordsLeavesNoIndex)
{
  // Records of 2 KB: the sort engine's buffer holds about 500, so 1,500
  // records go through three runs in temporary tables.
  Build(idAllowDuplicates, false, 2000);
  TTransactionPtr tx = NewTransaction(*fManager);
  for (int64_t failAt : {int64_t(700), int64_t(0)}) {
    SCOPED_TRACE(failAt);
    TMemoryTables memory;
    TWatchedTables tables(&memory);
    tables.FailReadAt = failAt;
    tables.FaultCode = qvErrReadErr;
    TqvSortEnginePtr sort(qvSortEngineClass->Create(&tables, fDict->GetIndicesDescriptor()->GetIndex(fBulk),
                                                    fDict.get()));
    for (int32_t value : Arrival(TOrder::Shuffled, 1500))
      ASSERT_EQ(sort->Put(RecordOf(value + 1, value / 2).data()), 0);
    const TqvErrorCode code = ErrorOf([&] {
      TqvBulkBuilderPtr builder = Index(fBulk).CreateBulkBuilder(tx.get());
      uint8_t* record = nullptr;
      TqvErrorCode added = 0;
      sort->Iterate(
          &record, nullptr,
          [&](void*, uint8_t* aRecord, int32_t, int32_t) {
            int32_t nr = 0;
            bool isNull = false;
            Fields()->GetRecordFieldData(0, aRecord, &nr, isNull);
            added = builder->AddRecord(nr, aRecord, tx.get());
            return added != 0;
          },
          nullptr);
      ASSERT_EQ(added, 0);
      ASSERT_EQ(sort->GetNext(nullptr), qvErrEOF);
      ASSERT_EQ(builder->Finish(tx.get()), 0);
    });
    ASSERT_GE(tables.Created, 3);
    if (failAt != 0) {
      EXPECT_EQ(code, qvErrReadErr);
      EXPECT_EQ(Header(fBulk, tx.get())->GetRootBlock(), -1);
      EXPECT_EQ(SearchError(fBulk, tx.get()), qvErrIndexCorrupt);
      continue;
    }
    EXPECT_EQ(code, 0);
    const TBstarTreeReport report = CheckBstarTree(Index(fBulk), tx.get(), true);
    EXPECT_EQ(report.Error, "");
    ASSERT_EQ(report.Entries.size(), size_t(1500));
    for (size_t i = 0; i < report.Entries.size(); ++i)
      ASSERT_EQ(report.Entries[i].RefNr, TqvRefNr(i + 1));
    EXPECT_EQ(SearchError(fBulk, tx.get()), 0);
  }
  tx->Commit();
}

}  // namespace
}  // namespace qvseBstarTreeBulkBuilder_test
}  // namespace quill::test
