// The merge sort engine: records sorted in memory and through runs in
// temporary tables (in memory, and real table files of the storage
// engine), checked against a model; the buffer and merge boundaries; the
// key-change flags and groups; failures of the temporary tables and
// time-outs, which must never look like the end of the records.
#include "engine/storage/engines/qvseSortEngineMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/foundation/qvsrTypes.h"
#include "engine/storage/engines/qvseTemporaryTable.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/engines/SortTestSupport.h"

namespace quill::test {
namespace qvseSortEngineMerge_test {
namespace {

using TRecord = std::vector<uint8_t>;

// The padding that gives records of the test table a slot length of 112.
constexpr int32_t kPad112 = 64;

// A model record: its identity and key values.
struct TModel {
  int32_t Nr;
  std::optional<int32_t> Num;
  std::string Name;
};

// The model order: NULL before every value in both directions; names by
// their bytes.
int32_t CompareModel(TSortKey aKey, const TModel& aA, const TModel& aB)
{
  if (aKey == TSortKey::Text)
    return aA.Name < aB.Name ? -1 : aA.Name > aB.Name ? 1 : 0;
  if (aA.Num.has_value() != aB.Num.has_value())
    return aA.Num.has_value() ? 1 : -1;
  if (!aA.Num || *aA.Num == *aB.Num)
    return 0;
  const int32_t result = *aA.Num < *aB.Num ? -1 : 1;
  return aKey == TSortKey::IntAscending ? result : -result;
}

// Counts the checks of the time-out and raises once aFailAfter of them
// passed (never when 0).
class TCountingTimeout : public IqvOperationTimeout {
 public:
  explicit TCountingTimeout(int64_t aFailAfter = 0) : fFailAfter(aFailAfter), fPrevious(qvSetThreadTimeout(this)) {}
  ~TCountingTimeout() { qvSetThreadTimeout(fPrevious); }
  uint32_t GetRemaining() override { return fFailAfter != 0 && Checks >= fFailAfter ? 1 : 0; }
  void Continue() override { ++Checks; }
  int64_t Checks = 0;

 private:
  int64_t fFailAfter;
  IqvOperationTimeout* fPrevious;
};

class SortTest : public StorageTest {
 protected:
  void Make(TSortKey aKey, int32_t aPad, IqvTemporaryTableFactory* aTables = nullptr)
  {
    fKey = aKey;
    fTable = std::make_unique<TSortTable>(aKey, aPad);
    fWatched = std::make_unique<TWatchedTables>(aTables ? aTables : &fMemory);
    fEngine.reset(qvSortEngineClass->Create(fWatched.get(), fTable->Index(), fTable->Dictionary()));
  }

  TqvMergeSortEngine& Engine() { return static_cast<TqvMergeSortEngine&>(*fEngine); }

  // Puts records 0 .. aCount-1 with Num from aNum and names from aName.
  void PutRecords(int32_t aCount, const std::function<std::optional<int32_t>(int32_t)>& aNum,
                  const std::function<std::string(int32_t)>& aName = {})
  {
    for (int32_t nr = int32_t(fModel.size()), end = nr + aCount; nr < end; ++nr) {
      TModel model{nr, aNum(nr), aName ? aName(nr) : std::string()};
      TRecord record = fTable->Record(model.Nr, model.Num, model.Name);
      ASSERT_EQ(fEngine->Put(record.data()), 0) << nr;
      fModel.push_back(model);
      fRecords.push_back(std::move(record));
    }
  }

  // Checks records read in order against the model: the same sequence of
  // keys as the model sorted, every record put once, byte for byte.
  void ExpectSorted(const std::vector<TRecord>& aOutput)
  {
    ASSERT_EQ(aOutput.size(), fModel.size());
    std::vector<TModel> sorted = fModel;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const TModel& aA, const TModel& aB) { return CompareModel(fKey, aA, aB) < 0; });
    std::vector<bool> seen(fModel.size(), false);
    for (size_t i = 0; i < aOutput.size(); ++i) {
      const int32_t nr = fTable->Nr(aOutput[i].data());
      ASSERT_TRUE(nr >= 0 && size_t(nr) < fModel.size()) << i;
      ASSERT_FALSE(seen[size_t(nr)]) << "record " << nr << " twice";
      seen[size_t(nr)] = true;
      ASSERT_EQ(aOutput[i], fRecords[size_t(nr)]) << i;
      ASSERT_EQ(CompareModel(fKey, fModel[size_t(nr)], sorted[i]), 0) << "position " << i;
    }
  }

  std::vector<TRecord> ReadAll()
  {
    std::vector<TRecord> output;
    TRecord record(size_t(fTable->RecordLength()));
    TqvErrorCode code = 0;
    while ((code = fEngine->GetNext(record.data())) == 0)
      output.push_back(record);
    EXPECT_EQ(code, qvErrEOF);
    return output;
  }

  bool NewKey(size_t aPosition, const std::vector<TRecord>& aOutput)
  {
    if (aPosition == 0)
      return true;
    auto model = [&](const TRecord& aRecord) { return fModel[size_t(fTable->Nr(aRecord.data()))]; };
    return CompareModel(fKey, model(aOutput[aPosition]), model(aOutput[aPosition - 1])) != 0;
  }

  TSortKey fKey = TSortKey::IntAscending;
  TMemoryTables fMemory;
  std::unique_ptr<TSortTable> fTable;
  std::unique_ptr<TWatchedTables> fWatched;
  TqvSortEnginePtr fEngine;
  std::vector<TModel> fModel;
  std::vector<TRecord> fRecords;
};

TEST_F(SortTest, StartUpNamesTheMergeSortClassAndEndClearsOnlyThatClass)
{
  ASSERT_EQ(qvSortEngineClass, &TqvMergeSortEngine::ClassInfo);
  static const TqvSortEngineClass other{{"TqvOtherSortEngine", &TqvBaseSortEngine::ClassInfo}, nullptr};
  qvSortEngineClass = &other;
  qvseSortEngineMergeInitialize();
  EXPECT_EQ(qvSortEngineClass, &other);
  qvseSortEngineMergeFinalize();
  EXPECT_EQ(qvSortEngineClass, &other);
  qvSortEngineClass = nullptr;
  qvseSortEngineMergeInitialize();
  EXPECT_EQ(qvSortEngineClass, &TqvMergeSortEngine::ClassInfo);
  qvseSortEngineMergeFinalize();
  EXPECT_EQ(qvSortEngineClass, nullptr);
  qvseSortEngineMergeInitialize();
}

TEST_F(SortTest, TenRecordsSortInMemoryThenTheEndIsReported)
{
  Make(TSortKey::IntAscending, kPad112);
  ASSERT_EQ(fEngine->GetSlotLength(), 112);
  EXPECT_EQ(Engine().GetSlotCapacity(), 1048576 / 112);
  PutRecords(10, [](int32_t aNr) { return (aNr * 7) % 10; });
  ExpectSorted(ReadAll());
  EXPECT_EQ(fEngine->GetNext(nullptr), qvErrEOF);
  EXPECT_EQ(fWatched->Created, 0);
  EXPECT_EQ(Engine().GetState(), 2);
}

TEST_F(SortTest, AnEngineThatGotNoRecordsAnswersTheEnd)
{
  Make(TSortKey::IntAscending, kPad112);
  int32_t calls = 0;
  auto count = [&](void*, uint8_t*, int32_t, int32_t) { return ++calls, false; };
  EXPECT_EQ(fEngine->Iterate(nullptr, nullptr, count, nullptr), 0);
  EXPECT_EQ(fEngine->IterateGroup(nullptr, count, nullptr), 0);
  EXPECT_EQ(fEngine->GetNext(nullptr), qvErrEOF);
  EXPECT_EQ(calls, 0);
  // Reading has started: no more records may come in.
  TRecord record = fTable->Record(1, 1, "");
  EXPECT_THROW(fEngine->Put(record.data()), platform::EAssertionFailed);
}

// A full buffer stays in memory; the next record writes it as the first
// run, and reading writes the rest as the second.
TEST_F(SortTest, TheFirstRunIsWrittenWhenTheBufferOverflows)
{
  Make(TSortKey::IntDescending, kPad112);
  const int32_t capacity = Engine().GetSlotCapacity();
  PutRecords(capacity, [](int32_t aNr) { return (aNr * 7919) % 1000; });
  EXPECT_EQ(fWatched->Created, 0);
  PutRecords(1, [](int32_t) { return 500; });
  EXPECT_EQ(fWatched->Created, 1);
  EXPECT_EQ(fWatched->Inserts, capacity);
  EXPECT_EQ(fEngine->GetNext(nullptr), 0);
  EXPECT_EQ(fWatched->Created, 2);
  EXPECT_EQ(Engine().GetTotalCount(), capacity + 1);
}

// Six runs: the oldest five are merged into a seventh, which is merged
// with the sixth while reading. Used-up runs go at once.
TEST_F(SortTest, SixRunsMergeFiveIntoASeventhAndTwoWhileReading)
{
  Make(TSortKey::IntAscending, kPad112);
  const int32_t capacity = Engine().GetSlotCapacity();
  PutRecords(5 * capacity + 1, [](int32_t aNr) { return int32_t((aNr * 2654435761u) % 100000); });
  EXPECT_EQ(fWatched->Created, 5);
  std::vector<TRecord> output;
  TRecord record(size_t(fTable->RecordLength()));
  ASSERT_EQ(fEngine->GetNext(record.data()), 0);
  output.push_back(record);
  EXPECT_EQ(fWatched->Created, 7);
  EXPECT_EQ(fWatched->Live, 2);
  EXPECT_EQ(fWatched->Inserts, 5 * capacity + 1 + 5 * capacity);
  std::vector<TRecord> rest = ReadAll();
  output.insert(output.end(), rest.begin(), rest.end());
  ExpectSorted(output);
  EXPECT_EQ(fWatched->Live, 0);
}

TEST_F(SortTest, IterateFlagsTheRecordsWhereTheKeyChanges)
{
  Make(TSortKey::IntAscending, kPad112);
  const int32_t keys[] = {1, 2, 1};
  PutRecords(3, [&](int32_t aNr) { return keys[aNr]; });
  std::vector<uint8_t> flags;
  uint8_t flag = 0x55;
  auto collect = [&](void* aValue, uint8_t*, int32_t aArg1, int32_t aArg2) {
    EXPECT_EQ(aValue, this);
    EXPECT_EQ(aArg1, 0);
    EXPECT_EQ(aArg2, 0);
    flags.push_back(flag);
    return false;
  };
  EXPECT_EQ(fEngine->Iterate(nullptr, &flag, collect, this), 1);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0xFF, 0, 0xFF}));
}

TEST_F(SortTest, IterateGroupDeliversOneGroupOfEqualKeysPerCall)
{
  Make(TSortKey::IntAscending, kPad112);
  const int32_t keys[] = {2, 1, 2, 2, 1};
  PutRecords(5, [&](int32_t aNr) { return keys[aNr]; });
  std::vector<int32_t> group;
  auto collect = [&](void*, uint8_t* aRecord, int32_t, int32_t) {
    group.push_back(*fTable->Num(aRecord));
    return false;
  };
  EXPECT_EQ(fEngine->IterateGroup(nullptr, collect, nullptr), 1);
  EXPECT_EQ(group, (std::vector<int32_t>{1, 1}));
  group.clear();
  EXPECT_EQ(fEngine->IterateGroup(nullptr, collect, nullptr), 1);
  EXPECT_EQ(group, (std::vector<int32_t>{2, 2, 2}));
  group.clear();
  EXPECT_EQ(fEngine->IterateGroup(nullptr, collect, nullptr), 0);
  EXPECT_TRUE(group.empty());
}

// ---------------------------------------------------------------------------
// Model checks

enum class TRead { GetNext, IterateIntoBuffer, IterateByPointer, Groups, GetNextThenIterate };

struct TSortCase {
  const char* Name;
  TSortKey Key;
  int32_t Records;
  int32_t Distinct;   // key values drawn from 0 .. Distinct-1
  int32_t NullEvery;  // every n-th Num is NULL (0: none)
  int32_t Pad;
  TRead Read;
  bool StorageTables;
};

class SortModelTest : public SortTest, public ::testing::WithParamInterface<TSortCase> {
 protected:
  // Reads everything the way the case asks, checking flags and groups
  // against the model on the way.
  std::vector<TRecord> ReadAs(TRead aRead)
  {
    std::vector<TRecord> output;
    const size_t length = size_t(fTable->RecordLength());
    TRecord buffer(length);
    uint8_t flag = 0;
    std::vector<bool> flags;
    auto take = [&](void*, uint8_t* aRecord, int32_t, int32_t) {
      output.emplace_back(aRecord, aRecord + length);
      flags.push_back(flag == 0xFF);
      return false;
    };
    switch (aRead) {
      case TRead::GetNext:
        return ReadAll();
      case TRead::IterateIntoBuffer: {
        uint8_t* target = buffer.data();
        EXPECT_EQ(fEngine->Iterate(&target, &flag, [&](void* aValue, uint8_t* aRecord, int32_t aA, int32_t aB) {
          EXPECT_EQ(aRecord, buffer.data());
          return take(aValue, aRecord, aA, aB);
        }, nullptr), 1);
        EXPECT_EQ(target, buffer.data());
        break;
      }
      case TRead::IterateByPointer: {
        uint8_t* target = nullptr;
        EXPECT_EQ(fEngine->Iterate(&target, &flag, [&](void* aValue, uint8_t* aRecord, int32_t aA, int32_t aB) {
          EXPECT_EQ(aRecord, target);
          return take(aValue, aRecord, aA, aB);
        }, nullptr), 1);
        break;
      }
      case TRead::Groups: {
        size_t before = 0;
        while (fEngine->IterateGroup(nullptr, take, nullptr) == 1) {
          // One group: equal keys, and another key than the group before.
          EXPECT_TRUE(NewKey(before, output)) << before;
          for (size_t i = before + 1; i < output.size(); ++i)
            EXPECT_FALSE(NewKey(i, output)) << i;
          before = output.size();
        }
        EXPECT_EQ(fEngine->GetNext(nullptr), qvErrEOF);
        return output;
      }
      case TRead::GetNextThenIterate: {
        for (size_t i = 0; i < fModel.size() / 3; ++i) {
          EXPECT_EQ(fEngine->GetNext(buffer.data()), 0);
          output.push_back(buffer);
          flags.push_back(NewKey(i, output));
        }
        EXPECT_EQ(fEngine->Iterate(nullptr, &flag, take, nullptr), 1);
        break;
      }
    }
    for (size_t i = 0; i < output.size(); ++i)
      EXPECT_EQ(flags[i], NewKey(i, output)) << "flag at " << i;
    EXPECT_EQ(fEngine->GetNext(nullptr), qvErrEOF);
    return output;
  }
};

TEST_P(SortModelTest, RecordsComeBackInKeyOrder)
{
  const TSortCase& c = GetParam();
  std::unique_ptr<TqvStorageTemporaryTables> storage;
  if (c.StorageTables)
    storage = std::make_unique<TqvStorageTemporaryTables>(fManager.get(), platform::Utf8ToUtf16(TempDir().string()));
  Make(c.Key, c.Pad, storage.get());
  std::mt19937 random(uint32_t(c.Records) * 31 + uint32_t(c.Distinct));
  std::vector<int32_t> values(size_t(c.Records));
  for (int32_t& value : values)
    value = int32_t(random() % uint32_t(c.Distinct));
  PutRecords(
      c.Records,
      [&](int32_t aNr) -> std::optional<int32_t> {
        if (c.NullEvery && aNr % c.NullEvery == 0)
          return std::nullopt;
        return values[size_t(aNr)] - c.Distinct / 2;
      },
      [&](int32_t aNr) {
        // Names of 0 to 12 letters from a small alphabet: shared prefixes,
        // the empty name, equal names.
        std::string name;
        for (uint32_t v = uint32_t(values[size_t(aNr)]) * 2654435761u, n = v % 13; n > 0; --n, v /= 3)
          name += char('a' + v % 3);
        return name;
      });
  ExpectSorted(ReadAs(c.Read));
  EXPECT_EQ(fWatched->Live, 0);
  const int32_t runs = fWatched->Created;
  if (c.Records > Engine().GetSlotCapacity())
    EXPECT_GT(runs, 1);
  else
    EXPECT_EQ(runs, 0);
}

#if QUILL_SORT_FULL_MODEL
constexpr int32_t kLarge = 1000000;
#else
constexpr int32_t kLarge = 30000;
#endif

// Slot lengths 112 (9362 records per run) and 1056 (992 per run).
const TSortCase kSortCases[] = {
    {"InMemoryAscending", TSortKey::IntAscending, 5000, 1000, 0, kPad112, TRead::GetNext, false},
    {"InMemoryDescendingWithNulls", TSortKey::IntDescending, 9000, 50, 7, kPad112, TRead::IterateByPointer, false},
    {"InMemoryText", TSortKey::Text, 9362, 400, 0, kPad112, TRead::Groups, false},
    {"AllKeysEqual", TSortKey::IntAscending, 3000, 1, 0, 1024, TRead::IterateIntoBuffer, false},
    {"ThreeRunsAscending", TSortKey::IntAscending, 2500, 100000, 0, 1024, TRead::GetNext, false},
    {"TwelveRunsDescendingWithNulls", TSortKey::IntDescending, 12000, 300, 5, 1024, TRead::IterateIntoBuffer, false},
    {"ThirtyRunsText", TSortKey::Text, 30000, 2000, 0, 1024, TRead::Groups, false},
    {"TwelveRunsMixedReads", TSortKey::IntAscending, 12000, 40, 0, 1024, TRead::GetNextThenIterate, false},
    {"StorageRunsAscending", TSortKey::IntAscending, kLarge, kLarge / 3, 0, kPad112, TRead::IterateByPointer, true},
    {"StorageRunsText", TSortKey::Text, 8000, 500, 0, 1024, TRead::Groups, true},
    {"StorageRunsDescendingMixedReads", TSortKey::IntDescending, 7000, 90, 3, 1024, TRead::GetNextThenIterate, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SortModelTest, ::testing::ValuesIn(kSortCases),
                         [](const ::testing::TestParamInfo<TSortCase>& aInfo) { return aInfo.param.Name; });

// ---------------------------------------------------------------------------
// Failures

// A temporary table that fails while its run is written by Put answers the
// code; the records stay buffered, and the next Put writes the run again.
TEST_F(SortTest, PutAnswersTheErrorOfARunItCouldNotWrite)
{
  Make(TSortKey::IntAscending, 1024);
  const int32_t capacity = Engine().GetSlotCapacity();
  PutRecords(capacity, [&](int32_t aNr) { return capacity - aNr; });
  fWatched->FailInsertAt = 10;
  TRecord extra = fTable->Record(capacity, 0, "");
  EXPECT_EQ(fEngine->Put(extra.data()), qvErrWriteErr);
  EXPECT_EQ(fWatched->Live, 0);
  PutRecords(1, [](int32_t) { return 0; });
  ExpectSorted(ReadAll());
}

// Once reading failed, every later read fails the same way: the records
// read so far are never taken for all of them.
enum class TFault { LastRunInsert, MergeInsert, MergeRead, FinalMergeRead };

class SortFailureTest : public SortTest, public ::testing::WithParamInterface<TFault> {};

TEST_P(SortFailureTest, AFailedReadIsPassedOnAndStays)
{
  Make(TSortKey::IntAscending, 1024);
  const int32_t capacity = Engine().GetSlotCapacity();
  const int32_t records = 6 * capacity + 10;  // 7 runs: one intermediate merge
  PutRecords(records, [](int32_t aNr) { return (aNr * 37) % 1001; });
  const int64_t written = fWatched->Inserts;
  switch (GetParam()) {
    case TFault::LastRunInsert:
      fWatched->FailInsertAt = written + 5;
      break;
    case TFault::MergeInsert:
      fWatched->FailInsertAt = written + 10 + 100;
      break;
    case TFault::MergeRead:
      fWatched->FailReadAt = 50;
      break;
    case TFault::FinalMergeRead:
      fWatched->FailReadAt = 5 * capacity + 5 + 200;
      break;
  }
  int32_t delivered = 0;
  auto count = [&](void*, uint8_t*, int32_t, int32_t) { return ++delivered, false; };
  try {
    fEngine->Iterate(nullptr, nullptr, count, nullptr);
    FAIL() << "no failure";
  } catch (const EqvMergeSortEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrWriteErr);
  }
  EXPECT_LT(delivered, records);
  EXPECT_EQ(fEngine->GetNext(nullptr), qvErrWriteErr);
  EXPECT_EQ(fEngine->GetNext(nullptr), qvErrWriteErr);
  EXPECT_THROW(fEngine->IterateGroup(nullptr, count, nullptr), EqvMergeSortEngineException);
  fEngine.reset();
  EXPECT_EQ(fWatched->Live, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SortFailureTest,
                         ::testing::Values(TFault::LastRunInsert, TFault::MergeInsert, TFault::MergeRead,
                                           TFault::FinalMergeRead));

// ---------------------------------------------------------------------------
// Time-out

// The intermediate merge checks the time-out after every 1000 records; the
// last buffer of one record needs no exchange.
TEST_F(SortTest, TheIntermediateMergeChecksTheTimeOutEvery1000Records)
{
  Make(TSortKey::IntAscending, 1024);
  const int32_t capacity = Engine().GetSlotCapacity();
  PutRecords(5 * capacity + 1, [](int32_t aNr) { return aNr; });
  TCountingTimeout timeout;
  ASSERT_EQ(fEngine->GetNext(nullptr), 0);
  EXPECT_EQ(timeout.Checks, 5 * capacity / 1000);
}

TEST_F(SortTest, ATimeOutEndsTheSortAndStays)
{
  for (bool spilled : {false, true}) {
    SCOPED_TRACE(spilled);
    fModel.clear();
    fRecords.clear();
    Make(TSortKey::IntAscending, 1024);
    // Equal keys: every step of a partition is an exchange.
    PutRecords(spilled ? 6 * Engine().GetSlotCapacity() + 500 : 900, [](int32_t) { return 7; });
    TCountingTimeout timeout(1);
    try {
      fEngine->GetNext(nullptr);
      FAIL() << "no time-out";
    } catch (const EqvServerException& e) {
      EXPECT_EQ(e.GetErrorCode(), qvErrTimeout);
    }
    EXPECT_EQ(timeout.Checks, 1);
    EXPECT_EQ(fEngine->GetNext(nullptr), qvErrTimeout);
  }
}

}  // namespace
}  // namespace qvseSortEngineMerge_test
}  // namespace quill::test
