// Paths that re-validate after changes, iteration over ranges, record
// numbers and range counts of the B*-tree.
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseIndexEngineStaticKeyBstarTreeRange_test {
namespace {

using platform::Variant;

// 90 records of a duplicates index with five keys to a leaf: A = i / 3 for
// i = 0 .. 89 (every value three times).
class BstarTreeRangeTest : public BstarTreeTest {
 protected:
  void SetUp() override
  {
    BstarTreeTest::SetUp();
    Build(idAllowDuplicates, 695, true);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < 90; ++i)
      values.push_back(i / 3);
    // Inserted in a shuffled order; the index orders equal keys by RefNr.
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    TTransactionPtr tx = NewTransaction(*fManager);
    for (size_t i : order) {
      TqvRefNr refNr = Put(tx.get(), {values[i]})[0];
      fEntries.push_back({values[i], refNr});
    }
    tx->Commit();
    std::sort(fEntries.begin(), fEntries.end());
    ASSERT_GE(Check(fNumber).Height, 3);
  }

  // The entries with lo <= A <= hi (bounds as given), filters applied.
  std::vector<TqvRefNr> Expected(int32_t aLow, bool aLowExclusive, int32_t aHigh, bool aHighExclusive,
                                 bool aOddOnly = false, bool aNo20 = false) const
  {
    std::vector<TqvRefNr> result;
    for (const auto& [value, refNr] : fEntries) {
      if (value < aLow || (aLowExclusive && value == aLow) || value > aHigh || (aHighExclusive && value == aHigh))
        continue;
      if ((aOddOnly && value % 2 == 0) || (aNo20 && value == 20))
        continue;
      result.push_back(refNr);
    }
    return result;
  }

  TqvRangeBound Bound(const std::vector<uint8_t>& aKey, bool aExclusive) const
  {
    TqvRangeBound bound;
    bound.Key = aKey.data();
    bound.Exclusive = aExclusive ? 1 : 0;
    bound.Active = 1;
    return bound;
  }

  // Keys with A = 20 fail the key filter; records with an even A the record
  // filter.
  static bool No20(uint32_t, const uint8_t* aKey) { return ValueOf(aKey) != 20; }
  static bool OddA(uint32_t, const uint8_t* aRecord) { return qvLoadInt32(aRecord) % 2 != 0; }

  std::vector<std::pair<int32_t, TqvRefNr>> fEntries;
};

TEST_F(BstarTreeRangeTest, IterationVisitsTheRangeInBothDirections)
{
  TqvCallbackFilterDescriptor keyDescriptor(0, &No20);
  TqvCallbackFilterEngine keyFilter(&keyDescriptor, Engine().GetKeyEngine());
  keyFilter.SetActive(true);
  TqvCallbackFilterDescriptor recordDescriptor(0, &OddA);
  TqvCallbackFilterEngine recordFilter(&recordDescriptor, Fields());
  recordFilter.SetActive(true);
  ASSERT_EQ(OddA(0, RecordOf(3).data()), true);
  const std::vector<uint8_t> k10 = Key(10);
  const std::vector<uint8_t> k25 = Key(25);
  const TqvRangeBound none;
  struct TCase {
    bool Low, LowExclusive, High, HighExclusive, KeyFilter, RecordFilter;
  };
  const TCase cases[] = {
      {false, false, false, false, false, false}, {true, false, true, false, false, false},
      {true, true, true, false, false, false},    {true, false, true, true, false, false},
      {true, true, true, true, false, false},     {true, false, false, false, false, false},
      {false, false, true, true, false, false},   {true, false, true, false, true, false},
      {true, false, true, false, false, true},    {false, false, false, false, true, true},
  };
  TqvIndexPathPtr path = Engine().CreatePath();
  std::vector<uint8_t> buffer(size_t(Fields()->GetRecordLength()));
  for (const TCase& c : cases) {
    const std::string at = std::to_string(c.Low) + std::to_string(c.LowExclusive) + std::to_string(c.High) +
                           std::to_string(c.HighExclusive) + std::to_string(c.KeyFilter) +
                           std::to_string(c.RecordFilter);
    const std::vector<TqvRefNr> expected = Expected(c.Low ? 10 : INT32_MIN, c.LowExclusive, c.High ? 25 : INT32_MAX,
                                                    c.HighExclusive, c.RecordFilter, c.KeyFilter);
    const TqvRangeBound start = c.Low ? Bound(k10, c.LowExclusive) : none;
    const TqvRangeBound end = c.High ? Bound(k25, c.HighExclusive) : none;
    for (const bool forward : {true, false}) {
      for (const bool withBuffer : {false, true}) {
        std::vector<TqvRefNr> visited;
        const TqvRecordCallback onRecord = [&](void* aContext, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
          EXPECT_EQ(aContext, &visited);
          EXPECT_TRUE(!withBuffer || aRecord == buffer.data());
          visited.push_back(aRefNr);
          return 0;
        };
        if (forward)
          Engine().IterateNext(nullptr, path.get(), c.KeyFilter ? &keyFilter : nullptr,
                               c.RecordFilter ? &recordFilter : nullptr, end, start, &visited, onRecord, nullptr,
                               withBuffer ? buffer.data() : nullptr);
        else
          Engine().IteratePrior(nullptr, path.get(), c.KeyFilter ? &keyFilter : nullptr,
                                c.RecordFilter ? &recordFilter : nullptr, end, start, &visited, onRecord, nullptr,
                                withBuffer ? buffer.data() : nullptr);
        std::vector<TqvRefNr> want = expected;
        if (!forward)
          std::reverse(want.begin(), want.end());
        EXPECT_EQ(visited, want) << at << (forward ? " next" : " prior");
        EXPECT_TRUE(forward ? path->IsEOF() : path->IsBOF()) << at;
      }
    }
  }
  // A start beyond the end visits nothing.
  std::vector<TqvRefNr> visited;
  const TqvKeyCallback collect = [&](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t {
    visited.push_back(aRefNr);
    return 0;
  };
  Engine().IterateNext(nullptr, path.get(), nullptr, nullptr, Bound(k10, false), Bound(k25, false), nullptr, nullptr,
                       collect, nullptr);
  EXPECT_TRUE(visited.empty());
  EXPECT_TRUE(path->IsEOF());
}

TEST_F(BstarTreeRangeTest, CallbacksSkipAndStop)
{
  TqvIndexPathPtr path = Engine().CreatePath();
  const TqvRangeBound none;
  // The key callback skips odd values (their records are not read) and
  // stops at 7; the path stays on that key.
  std::vector<int32_t> keys;
  std::vector<TqvRefNr> records;
  const TqvKeyCallback onKey = [&](void*, const uint8_t* aKey, TqvRefNr) -> uint8_t {
    keys.push_back(ValueOf(aKey));
    if (ValueOf(aKey) == 7)
      return 2;
    return ValueOf(aKey) % 2 != 0 ? 1 : 0;
  };
  const TqvRecordCallback onRecord = [&](void*, const uint8_t*, TqvRefNr aRefNr) -> uint8_t {
    records.push_back(aRefNr);
    return 0;
  };
  Engine().IterateNext(nullptr, path.get(), nullptr, nullptr, none, none, nullptr, onRecord, onKey, nullptr);
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(records, (std::vector<TqvRefNr>{fEntries[0].second, fEntries[1].second, fEntries[2].second,
                                            fEntries[6].second, fEntries[7].second, fEntries[8].second,
                                            fEntries[12].second, fEntries[13].second, fEntries[14].second,
                                            fEntries[18].second, fEntries[19].second, fEntries[20].second}));
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->GetRefNr(), fEntries[21].second);
  // A record callback answering 1 stops on its record.
  int32_t seen = 0;
  const TqvRecordCallback stopAtFive = [&](void*, const uint8_t*, TqvRefNr) -> uint8_t { return ++seen == 5; };
  Engine().IteratePrior(nullptr, path.get(), nullptr, nullptr, none, none, nullptr, stopAtFive, nullptr, nullptr);
  EXPECT_EQ(path->GetRefNr(), fEntries[85].second);
  // Without record engine there is nothing to iterate with.
  TqvIndicesEnginePtr bare = TqvBaseIndicesEngine::CreateForDictionary(fDict.get(), false, nullptr, nullptr,
                                                                       {fAccess.get()}, nullptr);
  TqvBaseIndexEngine* engine = bare->GetIndexEngine(fNumber);
  TqvIndexPathPtr barePath = engine->CreatePath();
  std::u16string message;
  EXPECT_EQ(ErrorOf([&] {
              engine->IterateNext(nullptr, barePath.get(), nullptr, nullptr, none, none, nullptr, onRecord, nullptr,
                                  nullptr);
            }, &message),
            qvErrNotSupported);
  EXPECT_NE(message.find(u"Iterate requires a RecordEngine"), std::u16string::npos);
}

// An iteration keeps the data block of the last record pinned for the next
// record in it, and still hands over what a fresh read would: a record
// changed by the callback (in the iteration's transaction, or committed by
// another one) is read as changed.
TEST_F(BstarTreeRangeTest, IterationReadsRecordsOfOneBlockWithOneFetchAndSeesChanges)
{
  // Twenty records with ascending keys lie in ascending slots of new blocks.
  std::vector<TqvRefNr> added;
  {
    TTransactionPtr tx = NewTransaction(*fManager);
    std::vector<int32_t> values;
    for (int32_t v = 100; v < 120; ++v)
      values.push_back(v);
    added = Put(tx.get(), values);
    tx->Commit();
  }
  ASSERT_EQ(qvRefNrBlock(added[0]), qvRefNrBlock(added[1]));
  const std::vector<uint8_t> k100 = Key(100);
  TqvRangeBound from;
  from.Key = k100.data();
  from.Active = 1;
  const TqvRangeBound none;
  TqvIndexPathPtr path = Engine().CreatePath();
  std::vector<uint8_t> buffer(size_t(Fields()->GetRecordLength()));
  // The changes go to the field no key holds: a record changed under its
  // index entry's key would be a damaged index.
  const int32_t padAt = Fields()->GetField(2)->GetOffset();

  for (const bool withBuffer : {false, true}) {
    int32_t visited = 0;
    const TqvCacheCounters before = fManager->GetCounters();
    Engine().IterateNext(
        nullptr, path.get(), nullptr, nullptr, none, from, nullptr,
        [&](void*, const uint8_t*, TqvRefNr) -> uint8_t { return ++visited == 0; }, nullptr,
        withBuffer ? buffer.data() : nullptr);
    const TqvCacheCounters after = fManager->GetCounters();
    EXPECT_EQ(visited, 20);
    // Fetched once per record this would take at least 20 accesses.
    EXPECT_LT(after.Hits + after.Misses - before.Hits - before.Misses, 20) << withBuffer;
  }

  for (const bool inTransaction : {true, false}) {
    for (const bool withBuffer : {false, true}) {
      const uint8_t mark = uint8_t(0x40 + 2 * inTransaction + withBuffer);
      TTransactionPtr tx = inTransaction ? NewTransaction(*fManager) : nullptr;
      std::vector<uint8_t> pads;
      Engine().IterateNext(
          tx.get(), path.get(), nullptr, nullptr, none, from, nullptr,
          [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
            pads.push_back(aRecord[padAt]);
            // The next record (same block) changes before it is read.
            const size_t i = size_t(std::find(added.begin(), added.end(), aRefNr) - added.begin());
            if (i + 1 < added.size() && qvRefNrBlock(added[i + 1]) == qvRefNrBlock(aRefNr)) {
              TTransactionPtr writer = inTransaction ? nullptr : NewTransaction(*fManager);
              TqvBaseTransaction* changing = inTransaction ? tx.get() : writer.get();
              std::vector<uint8_t> record(buffer.size());
              fRecords->ReadRecord(changing, record.data(), added[i + 1]);
              record[size_t(padAt)] = mark;
              fRecords->ModifyRecord(changing, record.data(), nullptr, added[i + 1]);
              if (writer)
                writer->Commit();
            }
            return 0;
          },
          nullptr, withBuffer ? buffer.data() : nullptr);
      ASSERT_EQ(pads.size(), 20u);
      for (size_t i = 1; i < pads.size(); ++i)
        if (qvRefNrBlock(added[i]) == qvRefNrBlock(added[i - 1]))
          EXPECT_EQ(pads[i], mark) << inTransaction << withBuffer << " record " << i;
      if (tx)
        tx->Commit();
    }
  }
}

// Probes of one key after another keep the root, the last leaf and the
// last data block between them: a probe through the hold fetches fewer
// blocks, and after each change (in the reader's transaction, in place, by
// a rolled back level, a rollback, another transaction's commit, a rebuild
// mark) gives what a probe without the hold gives.
TEST_F(BstarTreeRangeTest, ProbesKeepingBlocksBetweenThemSeeEveryChange)
{
  const int32_t wAt = Fields()->GetField(2)->GetOffset();
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvIndexProbeHold hold;
  TqvIndexPathPtr heldPath = Engine().CreatePath();
  // The entries and the records' third field of key aValue; an error ends
  // the list with its code.
  auto probe = [&](TqvBaseTransaction* aReader, int32_t aValue, bool aHeld) {
    const std::vector<uint8_t> key = Key(aValue);
    TqvRangeBound bound;
    bound.Key = key.data();
    bound.Active = 1;
    std::vector<int64_t> seen;
    std::vector<uint8_t> buffer(size_t(Fields()->GetRecordLength()));
    const TqvRecordCallback collect = [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
      seen.push_back(aRefNr);
      seen.push_back(qvLoadInt32(aRecord + wAt));
      return 0;
    };
    TqvIndexPathPtr fresh = Engine().CreatePath();
    try {
      if (aHeld)
        Engine().IterateHeld(hold, true, aReader, heldPath.get(), nullptr, nullptr, bound, bound, nullptr, collect,
                             nullptr, buffer.data());
      else
        Engine().IterateNext(aReader, fresh.get(), nullptr, nullptr, bound, bound, nullptr, collect, nullptr,
                             buffer.data());
    } catch (const EqvBaseException& e) {
      seen.push_back(-int64_t(e.GetErrorCode()));
    }
    return seen;
  };
  auto compareAll = [&](TqvBaseTransaction* aReader, const char* aAfter) {
    for (int32_t v = -1; v <= 31; ++v)
      EXPECT_EQ(probe(aReader, v, true), probe(aReader, v, false)) << aAfter << ", key " << v;
  };

  compareAll(tx.get(), "nothing");
  // The root stays pinned (and the last leaf and data block): a probe
  // through the hold fetches at least the root and the header less than
  // one without it.
  auto fetches = [&](bool aHeld) {
    const TqvCacheCounters before = fManager->GetCounters();
    EXPECT_EQ(probe(tx.get(), 7, aHeld).size(), 6u);
    const TqvCacheCounters after = fManager->GetCounters();
    return after.Hits + after.Misses - before.Hits - before.Misses;
  };
  probe(tx.get(), 7, true);
  const int64_t held = fetches(true);
  EXPECT_LE(held + 2, fetches(false));

  auto put = [&](TqvBaseTransaction* aTx, int32_t aValue, int32_t aW) {
    std::vector<uint8_t> record = RecordOf(aValue);
    qvStoreInt32(record.data() + wAt, aW);
    TqvRefNr refNr = 0;
    ASSERT_EQ(AddRecord(aTx, record, refNr), 0);
  };
  for (int32_t i = 0; i < 12; ++i)
    put(tx.get(), 7, 100 + i);
  compareAll(tx.get(), "inserts splitting leaves and the root");
  put(tx.get(), 8, 200);
  compareAll(tx.get(), "an insert into a leaf the transaction wrote");
  for (const auto& [value, refNr] : fEntries)
    if (value == 9 || value == 12)
      ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, refNr));
  compareAll(tx.get(), "deletes");
  tx->StartLevel();
  for (int32_t i = 0; i < 6; ++i)
    put(tx.get(), 20, 300 + i);
  compareAll(tx.get(), "inserts in a level");
  tx->Rollback();
  compareAll(tx.get(), "the level rolled back");
  tx->Rollback();
  compareAll(nullptr, "the transaction rolled back");
  TTransactionPtr other = NewTransaction(*fManager);
  for (int32_t i = 0; i < 6; ++i)
    put(other.get(), 3, 400 + i);
  compareAll(nullptr, "another transaction's inserts, uncommitted");
  other->Commit();
  compareAll(nullptr, "another transaction's inserts, committed");
  tx = NewTransaction(*fManager);
  compareAll(tx.get(), "a new transaction");
  Engine().MarkRebuildNeeded(tx.get());
  EXPECT_EQ(probe(tx.get(), 7, true), std::vector<int64_t>{-int64_t(qvErrIndexCorrupt)});
  hold.Release();
  tx->Rollback();
}

TEST_F(BstarTreeRangeTest, RecordNumbersRoundTripInEveryRange)
{
  TqvCallbackFilterDescriptor keyDescriptor(0, &No20);
  TqvCallbackFilterEngine keyFilter(&keyDescriptor, Engine().GetKeyEngine());
  keyFilter.SetActive(true);
  TqvCallbackFilterDescriptor recordDescriptor(0, &OddA);
  TqvCallbackFilterEngine recordFilter(&recordDescriptor, Fields());
  recordFilter.SetActive(true);
  const std::vector<uint8_t> k10 = Key(10);
  const std::vector<uint8_t> k25 = Key(25);
  const TqvRangeBound none;
  struct TCase {
    bool Low, LowExclusive, High, HighExclusive, KeyFilter, RecordFilter;
  };
  const TCase cases[] = {
      {false, false, false, false, false, false}, {true, false, true, false, false, false},
      {true, true, true, true, false, false},     {true, true, false, false, false, false},
      {false, false, true, true, false, false},   {true, false, true, false, true, false},
      {false, false, false, false, false, true},  {true, true, true, false, true, true},
  };
  TqvIndexPathPtr path = Engine().CreatePath();
  for (const TCase& c : cases) {
    const std::string at = std::to_string(c.Low) + std::to_string(c.LowExclusive) + std::to_string(c.High) +
                           std::to_string(c.HighExclusive) + std::to_string(c.KeyFilter) +
                           std::to_string(c.RecordFilter);
    const std::vector<TqvRefNr> expected = Expected(c.Low ? 10 : INT32_MIN, c.LowExclusive, c.High ? 25 : INT32_MAX,
                                                    c.HighExclusive, c.RecordFilter, c.KeyFilter);
    const TqvRangeBound start = c.Low ? Bound(k10, c.LowExclusive) : none;
    const TqvRangeBound end = c.High ? Bound(k25, c.HighExclusive) : none;
    TqvBaseFilterEngine* keys = c.KeyFilter ? &keyFilter : nullptr;
    TqvBaseFilterEngine* records = c.RecordFilter ? &recordFilter : nullptr;
    const int32_t n = int32_t(expected.size());
    for (int32_t k = 1; k <= n; ++k) {
      ASSERT_EQ(Engine().RecNoSet(nullptr, k, false, keys, records, end, start, path.get()), 0) << at << " " << k;
      ASSERT_EQ(path->GetRefNr(), expected[size_t(k - 1)]) << at << " " << k;
      int32_t recNo = 0;
      ASSERT_EQ(Engine().RecNoGet(nullptr, path.get(), false, recNo, keys, records, end, start), 0) << at;
      EXPECT_EQ(recNo, k) << at;
      ASSERT_EQ(Engine().RecNoGet(nullptr, path.get(), true, recNo, keys, records, end, start), 0) << at;
      EXPECT_EQ(recNo, n - k + 1) << at;
      ASSERT_EQ(Engine().RecNoSet(nullptr, k, true, keys, records, end, start, path.get()), 0) << at << " " << k;
      EXPECT_EQ(path->GetRefNr(), expected[size_t(n - k)]) << at << " " << k;
    }
    EXPECT_EQ(Engine().RecNoSet(nullptr, n + 1, false, keys, records, end, start, path.get()), qvErrEOF) << at;
    EXPECT_TRUE(path->IsEOF()) << at;
    EXPECT_EQ(Engine().RecNoSet(nullptr, n + 1, true, keys, records, end, start, path.get()), qvErrBOF) << at;
    EXPECT_TRUE(path->IsBOF()) << at;
    EXPECT_EQ(Engine().RecNoSet(nullptr, 0, false, keys, records, end, start, path.get()), qvErrBOF) << at;
    EXPECT_TRUE(path->IsBOF()) << at;
  }
  // A path outside the range.
  ASSERT_TRUE(Engine().SetToKey(nullptr, Key(5).data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
  int32_t recNo = 0;
  EXPECT_EQ(
      Engine().RecNoGet(nullptr, path.get(), false, recNo, nullptr, nullptr, Bound(k25, false), Bound(k10, false)),
      qvErrBOF);
  ASSERT_TRUE(Engine().SetToKey(nullptr, k10.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
  EXPECT_EQ(Engine().RecNoGet(nullptr, path.get(), false, recNo, nullptr, nullptr, Bound(k25, false), Bound(k10, true)),
            qvErrBOF);
  EXPECT_EQ(Engine().RecNoGet(nullptr, path.get(), false, recNo, nullptr, nullptr, none, none), 0);
  EXPECT_EQ(recNo, 31);
  ASSERT_TRUE(Engine().SetToKey(nullptr, k25.data(), nullptr, smLastEqual, path.get(), 0, 0, 0));
  EXPECT_EQ(Engine().RecNoGet(nullptr, path.get(), false, recNo, nullptr, nullptr, Bound(k25, true), none), qvErrEOF);
  // A path between keys has no number.
  path->SetBeforeCurrent();
  EXPECT_EQ(Engine().RecNoGet(nullptr, path.get(), false, recNo, nullptr, nullptr, none, none), qvErrNoCurrRec);
}

TEST_F(BstarTreeRangeTest, RangeCountsAreExactInALeafAndBoundedAcross)
{
  TqvIndexPathPtr path = Engine().CreatePath();
  const TqvRangeBound none;
  int32_t count = -1;
  ASSERT_EQ(Engine().EstimateRangeCount(nullptr, none, false, count, none), 0);
  EXPECT_GT(count, 45);
  EXPECT_LE(count, 90);
  int32_t exactCases = 0;
  for (int32_t low = 0; low < 30; ++low) {
    for (int32_t high = low - 2; high < 30; high += 1) {
      for (const bool exclusive : {false, true}) {
        const std::vector<uint8_t> lowKey = Key(low);
        const std::vector<uint8_t> highKey = Key(high);
        const int32_t actual = int32_t(Expected(low, exclusive, high, exclusive).size());
        ASSERT_EQ(Engine().EstimateRangeCount(nullptr, Bound(lowKey, exclusive), false, count,
                                              Bound(highKey, exclusive)),
                  0);
        // Both ends in one leaf?
        TqvIndexPathPtr first = Engine().CreatePath();
        TqvIndexPathPtr last = Engine().CreatePath();
        Engine().SetToKey(nullptr, lowKey.data(), nullptr, exclusive ? smAfterEqual : smFirstEqualOrNext, first.get(),
                          0, 0, 0);
        Engine().SetToKey(nullptr, highKey.data(), nullptr, exclusive ? smBeforeEqual : smLastEqualOrPrior,
                          last.get(), 0, 0, 0);
        auto* a = static_cast<TqvStaticKeyBstarTreeIndexPath*>(first.get());
        auto* b = static_cast<TqvStaticKeyBstarTreeIndexPath*>(last.get());
        const std::string at = std::to_string(low) + ".." + std::to_string(high) + (exclusive ? " exclusive" : "");
        if (actual == 0 || (a->IsOnRecord() && b->IsOnRecord() && a->GetLeafBlock() == b->GetLeafBlock())) {
          EXPECT_EQ(count, actual) << at;
          ++exactCases;
        } else {
          EXPECT_GE(count, 0) << at;
          EXPECT_LE(count, 90) << at;
        }
        // Reversed bounds count the same range.
        int32_t reversed = -1;
        ASSERT_EQ(Engine().EstimateRangeCount(nullptr, Bound(highKey, exclusive), true, reversed,
                                              Bound(lowKey, exclusive)),
                  0);
        EXPECT_EQ(reversed, count) << at;
      }
    }
  }
  EXPECT_GT(exactCases, 60);
}

// The key count of a range is the number of entries a walk of it visits,
// across leaves, with the blocks held from one count to the next, also
// while a transaction's inserts and deletes change the leaves.
TEST_F(BstarTreeRangeTest, KeyCountsOfARangeAreTheEntriesAWalkVisits)
{
  const TqvRangeBound none;
  TqvIndexProbeHold hold;
  TqvIndexPathPtr path = Engine().CreatePath();
  auto walked = [&](TqvBaseTransaction* aReader, const TqvRangeBound& aStart, const TqvRangeBound& aEnd) {
    int64_t entries = 0;
    TqvIndexPathPtr fresh = Engine().CreatePath();
    Engine().IterateNext(aReader, fresh.get(), nullptr, nullptr, aEnd, aStart, nullptr, nullptr,
                         [&](void*, const uint8_t*, TqvRefNr) -> uint8_t {
                           ++entries;
                           return 1;
                         },
                         nullptr);
    return entries;
  };
  auto compareAll = [&](TqvBaseTransaction* aReader, const char* aAfter) {
    EXPECT_EQ(Engine().CountRangeHeld(hold, aReader, path.get(), none, none), walked(aReader, none, none)) << aAfter;
    for (int32_t low = -1; low <= 31; ++low) {
      const std::vector<uint8_t> lowKey = Key(low);
      for (int32_t high = low - 2; high <= 31; ++high) {
        const std::vector<uint8_t> highKey = Key(high);
        for (const bool exclusive : {false, true}) {
          const TqvRangeBound start = Bound(lowKey, exclusive);
          const TqvRangeBound end = Bound(highKey, exclusive);
          const std::string at = std::string(aAfter) + ": " + std::to_string(low) + ".." + std::to_string(high) +
                                 (exclusive ? " exclusive" : "");
          EXPECT_EQ(Engine().CountRangeHeld(hold, aReader, path.get(), end, start), walked(aReader, start, end))
              << at;
          EXPECT_TRUE(path->IsEOF()) << at;
        }
      }
      EXPECT_EQ(Engine().CountRangeHeld(hold, aReader, path.get(), none, Bound(lowKey, false)),
                walked(aReader, Bound(lowKey, false), none))
          << aAfter << ": from " << low;
      EXPECT_EQ(Engine().CountRangeHeld(hold, aReader, path.get(), Bound(lowKey, true), none),
                walked(aReader, none, Bound(lowKey, true)))
          << aAfter << ": below " << low;
    }
  };
  compareAll(nullptr, "committed");
  // The walk agrees with the entries the fixture made.
  const std::vector<uint8_t> k10 = Key(10);
  const std::vector<uint8_t> k25 = Key(25);
  EXPECT_EQ(Engine().CountRangeHeld(hold, nullptr, path.get(), Bound(k25, false), Bound(k10, false)),
            int64_t(Expected(10, false, 25, false).size()));

  TTransactionPtr tx = NewTransaction(*fManager);
  for (int32_t i = 0; i < 14; ++i) {
    TqvRefNr refNr = 0;
    ASSERT_EQ(AddRecord(tx.get(), RecordOf(7), refNr), 0);
  }
  for (const auto& [value, refNr] : fEntries)
    if (value == 9 || value == 12 || value == 13)
      ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, refNr));
  compareAll(tx.get(), "inserts splitting leaves and deletes emptying them");
  compareAll(nullptr, "the transaction's changes, unseen outside it");
  hold.Release();
  tx->Rollback();
}

// Counts of key ranges one after another through one hold, keys ascending
// as a count per outer row of a correlated query asks them (then
// descending, then ascending in strides), on integer keys whose runs of equal entries cross leaves,
// the hold passed between two indices of the file as a cursor turning to
// another index passes it: each is the number of entries a walk of the
// range visits, also after a transaction's inserts split the leaves
// between two counts.
TEST_F(BstarTreeTest, KeyCountsOfRangesInKeyOrderThroughAHoldAreTheEntriesAWalkVisits)
{
  NewDictionary();
  Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  Fields()->AddField(u"B", u"", qvtInt32, 0, 0, false);
  const int32_t byA = AddIndex(u"ByA", idAllowDuplicates, {0})->GetIndexNumber();
  const int32_t byB = AddIndex(u"ByB", idAllowDuplicates, {1})->GetIndexNumber();
  CreateTable();
  // A: 0, 2, 4, ... nine times each (odd keys absent) and three NULLs; B
  // is A + 1.
  std::vector<int32_t> values;
  for (int32_t i = 0; i < 2700; ++i)
    values.push_back(i / 9 * 2);
  values.insert(values.end(), 3, INT32_MIN);
  std::shuffle(values.begin(), values.end(), std::mt19937(5));
  const auto record = [&](int32_t aA) {
    return aA == INT32_MIN ? Record({Variant::Null(), Variant::Null()}) : Record({Variant(aA), Variant(aA + 1)});
  };
  const auto put = [&](TqvBaseTransaction* aTransaction, const std::vector<int32_t>& aValues) {
    for (const int32_t value : aValues) {
      TqvRefNr refNr = 0;
      ASSERT_EQ(AddRecord(aTransaction, record(value), refNr), 0);
    }
  };
  TTransactionPtr fill = NewTransaction(*fManager);
  put(fill.get(), values);
  fill->Commit();
  ASSERT_GE(Check(byA).Height, 2);

  TqvIndexProbeHold hold;
  const TqvIndexPathPtr pathA = Index(byA).CreatePath();
  const TqvIndexPathPtr pathB = Index(byB).CreatePath();
  const auto bound = [](const std::vector<uint8_t>& aKey, bool aExclusive = false) {
    TqvRangeBound result;
    result.Key = aKey.data();
    result.Exclusive = aExclusive ? 1 : 0;
    result.Active = 1;
    return result;
  };
  const auto walked = [&](int32_t aIndex, TqvBaseTransaction* aReader, const TqvRangeBound& aStart,
                          const TqvRangeBound& aEnd) {
    int64_t entries = 0;
    TqvIndexPathPtr fresh = Index(aIndex).CreatePath();
    Index(aIndex).IterateNext(aReader, fresh.get(), nullptr, nullptr, aEnd, aStart, nullptr, nullptr,
                              [&](void*, const uint8_t*, TqvRefNr) -> uint8_t {
                                ++entries;
                                return 1;
                              },
                              nullptr);
    return entries;
  };
  std::vector<int32_t> ascending{INT32_MIN};
  for (int32_t key = -1; key <= 601; ++key)
    ascending.push_back(key);
  const std::vector<int32_t> descending(ascending.rbegin(), ascending.rend());
  // Ascending by more than a leaf holds.
  std::vector<int32_t> strides;
  for (int32_t key = -1; key <= 601; key += 97)
    strides.push_back(key);
  const auto countAll = [&](TqvBaseTransaction* aReader, const std::vector<int32_t>& aKeys, const char* aWhen,
                            const std::vector<int32_t>& aIndices) {
    for (const int32_t key : aKeys)
      for (const int32_t index : aIndices) {
        const std::vector<uint8_t> low = KeyOf(index, record(key));
        const std::vector<uint8_t> high = KeyOf(index, record(key == INT32_MIN ? key : key + 3));
        for (const TqvRangeBound& end : {bound(low), bound(high), bound(high, true)}) {
          const TqvRangeBound start = bound(low);
          TqvBaseIndexPath* path = (index == byA ? pathA : pathB).get();
          EXPECT_EQ(Index(index).CountRangeHeld(hold, aReader, path, end, start),
                    walked(index, aReader, start, end))
              << aWhen << ": index " << index << " from " << key
              << (end.Key == low.data() ? " alone" : end.Exclusive ? " to below +3" : " to +3");
        }
      }
  };
  for (const int32_t index : {byA, byB}) {
    countAll(nullptr, ascending, "ascending", {index});
    countAll(nullptr, descending, "descending", {index});
    countAll(nullptr, strides, "in strides", {index});
  }
  countAll(nullptr, ascending, "one index, then the other", {byA, byB});
  TTransactionPtr tx = NewTransaction(*fManager);
  put(tx.get(), std::vector<int32_t>(300, 100));
  countAll(tx.get(), ascending, "after inserts splitting leaves", {byA});
  countAll(nullptr, ascending, "the transaction's inserts, unseen outside it", {byA});
  // An insert of the transaction into the leaf the count before ended in
  // shows in the next count of its key.
  for (const int32_t key : {40, 40, 42, 300, 300}) {
    const std::vector<uint8_t> low = KeyOf(byA, record(key));
    const TqvRangeBound start = bound(low);
    const int64_t before = Index(byA).CountRangeHeld(hold, tx.get(), pathA.get(), start, start);
    put(tx.get(), {key});
    EXPECT_EQ(Index(byA).CountRangeHeld(hold, tx.get(), pathA.get(), start, start), before + 1) << "key " << key;
    EXPECT_EQ(before + 1, walked(byA, tx.get(), start, start)) << "key " << key;
  }
  hold.Release();
  tx->Rollback();
}

TEST_F(BstarTreeRangeTest, RangeCountsStayBoundedWhenTheHeaderCountsAreWrong)
{
  const TqvRangeBound none;
  const std::vector<uint8_t> k1 = Key(1);
  const std::vector<uint8_t> k28 = Key(28);
  TqvRangeBound low;
  low.Key = k1.data();
  low.Active = 1;
  TqvRangeBound high = low;
  high.Key = k28.data();
  const int32_t settings[][2] = {{0, 90}, {1, 90}, {2, 1 << 30}, {1000000, 90}, {5, 0}, {-7, -3}};
  for (const auto& s : settings) {
    TTransactionPtr tx = NewTransaction(*fManager);
    {
      TqvIndexHeaderAccessPtr header = Engine().GetHeaderAccess(tx.get(), 0, 0, true, false);
      header->SetBlockCount(s[0]);
      header->SetKeyCount(s[1]);
    }
    int32_t count = -1;
    ASSERT_EQ(Engine().EstimateRangeCount(tx.get(), low, false, count, high), 0);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, std::max(s[1], 0));
    tx->Rollback();
  }
}

// ---- Paths after changes

TEST_F(BstarTreeRangeTest, APathWhoseKeyWasDeletedStandsBetweenItsNeighbours)
{
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvIndexPathPtr path = Engine().CreatePath();
  const auto& [value, refNr] = fEntries[40];
  const std::vector<uint8_t> key = Key(value);
  ASSERT_TRUE(Engine().SetToKey(tx.get(), key.data(), nullptr, smExact, path.get(), refNr, 0, 0));
  // Another cursor deletes the entry and its neighbours' neighbours, so
  // that leaves merge under the path.
  for (int32_t i : {40, 38, 42, 37, 43, 36, 44}) {
    const auto& [v, r] = fEntries[size_t(i)];
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(v).data(), nullptr, r));
  }
  Check(fNumber, tx.get());
  Engine().SyncPath(tx.get(), path.get());
  EXPECT_EQ(path->GetStatusCode(), qvErrRecDeleted);
  EXPECT_EQ(path->GetRefNr(), refNr);
  TqvIndexPathPtr back = path->Clone();
  ASSERT_TRUE(Engine().GetNextKey(tx.get(), path.get(), nullptr));
  EXPECT_EQ(path->GetRefNr(), fEntries[41].second);
  ASSERT_TRUE(Engine().GetPriorKey(tx.get(), back.get(), nullptr));
  EXPECT_EQ(back->GetRefNr(), fEntries[39].second);
  tx->Rollback();
}

TEST_F(BstarTreeRangeTest, APathRevalidatesInItsChangedLeafWithoutASearchFromTheRoot)
{
  // A path on an entry; another cursor inserts an entry just before it
  // into the same leaf (a leaf with room).
  bool tested = false;
  for (size_t i = 10; i < 80 && !tested; ++i) {
    const auto& [value, refNr] = fEntries[i];
    const TqvRefNr before = refNr - 1;
    if (std::find(fEntries.begin(), fEntries.end(), std::make_pair(value, before)) != fEntries.end())
      continue;
    TTransactionPtr tx = NewTransaction(*fManager);
    TqvIndexPathPtr path = Engine().CreatePath();
    const std::vector<uint8_t> key = Key(value);
    ASSERT_TRUE(Engine().SetToKey(tx.get(), key.data(), nullptr, smExact, path.get(), refNr, 0, 0));
    auto* btree = static_cast<TqvStaticKeyBstarTreeIndexPath*>(path.get());
    const uint32_t leaf = btree->GetLeafBlock();
    const auto blocks = [&] { return Engine().GetHeaderAccess(tx.get(), 0, 0, false, false)->GetBlockCount(); };
    const int32_t blocksBefore = blocks();
    TqvIndexPathPtr inserted = Engine().CreatePath();
    ASSERT_TRUE(Engine().InsertKey(tx.get(), key.data(), inserted.get(), before));
    auto* where = static_cast<TqvStaticKeyBstarTreeIndexPath*>(inserted.get());
    if (where->GetLeafBlock() == leaf && blocks() == blocksBefore) {
      // The root is out of reach now: only the leaf can settle the path.
      {
        TqvIndexHeaderAccessPtr header = Engine().GetHeaderAccess(tx.get(), 0, 0, true, false);
        header->SetRootBlock(0x7FFFFF00);
      }
      Engine().SyncPath(tx.get(), path.get());
      EXPECT_TRUE(path->IsOnRecord());
      EXPECT_EQ(path->GetRefNr(), refNr);
      EXPECT_EQ(btree->GetLeafBlock(), leaf);
      EXPECT_EQ(btree->GetSlot(), where->GetSlot() + 1);
      tested = true;
    }
    tx->Rollback();
  }
  EXPECT_TRUE(tested);
}

TEST_F(BstarTreeRangeTest, APathWithoutKeyFindsItThroughItsRecord)
{
  // A bookmark without key, or a path set to a record without record
  // buffer: the record engine gives the key.
  TqvIndexPathPtr path = Engine().CreatePath();
  ASSERT_EQ(path->SetToRecord(nullptr, fEntries[50].second), 0);
  EXPECT_FALSE(path->GetKeyValid());
  EXPECT_TRUE(path->IsOnRecord());
  ASSERT_TRUE(Engine().GetNextKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->GetRefNr(), fEntries[51].second);
  // A bookmark taken on a key brings a fresh path back there.
  std::vector<uint8_t> bookmark(size_t(path->GetBookmarkSize()));
  ASSERT_EQ(path->GetBookmark(bookmark.data(), int32_t(bookmark.size())), 0);
  TqvIndexPathPtr other = Engine().CreatePath();
  ASSERT_EQ(other->SetToBookmark(bookmark.data(), int32_t(bookmark.size())), 0);
  ASSERT_TRUE(Engine().GetNextKey(nullptr, other.get(), nullptr));
  EXPECT_EQ(other->GetRefNr(), fEntries[52].second);
}

// A probe of a whole key of a unique index (one descent, the blocks held
// from one probe to the next) finds what a walk of the one-key range finds:
// the entry and its record, or nothing; also after inserts that split
// leaves and the root, deletes, a rolled back level, a rollback and another
// transaction's commit, and on an empty tree. The path is left at the end.
// A unique index over (A, Pad) with a note field no key holds.
class BstarTreeProbeTest : public BstarTreeTest {
 protected:
  // The reference number and the note at aNoteAt of key aValue, as a probe
  // through aHold and aPath finds them ({0, -1}: none); the path is left at
  // the end.
  std::vector<int64_t> Probed(TqvIndexProbeHold& aHold, TqvBaseIndexPath* aPath, TqvBaseTransaction* aReader,
                              int32_t aValue, int32_t aNoteAt)
  {
    const std::vector<uint8_t> key = Key(aValue);
    std::vector<uint8_t> buffer(size_t(Fields()->GetRecordLength()));
    const TqvRefNr refNr = Engine().ProbeUniqueHeld(aHold, aReader, aPath, key.data(), buffer.data());
    EXPECT_TRUE(aPath->IsEOF()) << aValue;
    return {refNr, refNr != 0 ? qvLoadInt32(buffer.data() + aNoteAt) : -1};
  }
  // The same, as a walk of the one-key range on a fresh path finds them.
  std::vector<int64_t> Walked(TqvBaseTransaction* aReader, int32_t aValue, int32_t aNoteAt)
  {
    const std::vector<uint8_t> key = Key(aValue);
    TqvRangeBound bound;
    bound.Key = key.data();
    bound.Active = 1;
    std::vector<int64_t> seen{0, -1};
    std::vector<uint8_t> buffer(size_t(Fields()->GetRecordLength()));
    TqvIndexPathPtr fresh = Engine().CreatePath();
    Engine().IterateNext(aReader, fresh.get(), nullptr, nullptr, bound, bound, nullptr,
                         [&](void*, const uint8_t* aRecord, TqvRefNr aRefNr) -> uint8_t {
                           seen = {aRefNr, qvLoadInt32(aRecord + aNoteAt)};
                           return 0;
                         },
                         nullptr, buffer.data());
    return seen;
  }
};

class BstarTreeUniqueProbeTest : public BstarTreeProbeTest {
 protected:
  void SetUp() override
  {
    BstarTreeTest::SetUp();
    Build(idUnique, 695, true);
  }
};

TEST_F(BstarTreeUniqueProbeTest, ProbesOfAWholeKeyFindWhatAWalkOfItFinds)
{
  const int32_t noteAt = Fields()->GetField(2)->GetOffset();
  TqvIndexProbeHold hold;
  TqvIndexPathPtr path = Engine().CreatePath();
  auto probed = [&](TqvBaseTransaction* aReader, int32_t aValue) {
    return Probed(hold, path.get(), aReader, aValue, noteAt);
  };
  auto walked = [&](TqvBaseTransaction* aReader, int32_t aValue) { return Walked(aReader, aValue, noteAt); };
  int32_t found = 0;
  auto compareAll = [&](TqvBaseTransaction* aReader, const char* aAfter) {
    for (int32_t v = -2; v <= 125; ++v) {
      const std::vector<int64_t> expected = walked(aReader, v);
      EXPECT_EQ(probed(aReader, v), expected) << aAfter << ", key " << v;
      found += expected[0] != 0 ? 1 : 0;
    }
  };
  auto put = [&](TqvBaseTransaction* aTx, int32_t aValue, int32_t aNote) {
    std::vector<uint8_t> record = RecordOf(aValue);
    qvStoreInt32(record.data() + noteAt, aNote);
    TqvRefNr refNr = 0;
    EXPECT_EQ(AddRecord(aTx, record, refNr), 0) << aValue;
    return refNr;
  };

  compareAll(nullptr, "an empty tree");
  EXPECT_EQ(found, 0);
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<std::pair<int32_t, TqvRefNr>> entries;
  for (int32_t v = 0; v < 120; v += 2)
    entries.push_back({v, put(tx.get(), v, 1000 + v)});
  tx->Commit();
  compareAll(nullptr, "committed");
  EXPECT_EQ(found, 60);
  tx = NewTransaction(*fManager);
  for (int32_t v = 1; v < 120; v += 8)
    put(tx.get(), v, 2000 + v);
  compareAll(tx.get(), "inserts splitting leaves and the root");
  for (const auto& [value, refNr] : entries)
    if (value % 6 == 0)
      ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, refNr));
  compareAll(tx.get(), "deletes");
  compareAll(nullptr, "the transaction's changes, unseen outside it");
  tx->StartLevel();
  for (int32_t v = 3; v < 120; v += 8)
    put(tx.get(), v, 3000 + v);
  compareAll(tx.get(), "inserts in a level");
  tx->Rollback();
  compareAll(tx.get(), "the level rolled back");
  tx->Rollback();
  compareAll(nullptr, "the transaction rolled back");
  TTransactionPtr other = NewTransaction(*fManager);
  for (int32_t v = 5; v < 120; v += 8)
    put(other.get(), v, 4000 + v);
  other->Commit();
  compareAll(nullptr, "another transaction's inserts, committed");
  hold.Release();
}

// Probes of a unique integer key (a table's primary key read per outer row
// of a join), one hold for all: where the key lies inside the leaf the last
// probe ended in, that leaf answers. Every probe finds what a walk of the
// one-key range finds, with the keys in order, in strides that stay in a
// leaf for a while and cross into the next (as a join's outer rows bring
// them), also after a transaction changed the leaves between two probes.
class BstarTreeIntegerProbeTest : public BstarTreeProbeTest {
 protected:
  void SetUp() override
  {
    BstarTreeTest::SetUp();
    Build(idUnique, 0, true);
  }
  // The held blocks go before the table's files.
  void TearDown() override
  {
    fHold.Release();
    fPath.reset();
    BstarTreeTest::TearDown();
  }
  std::vector<int64_t> Probed(TqvBaseTransaction* aReader, int32_t aValue)
  {
    return BstarTreeProbeTest::Probed(fHold, fPath.get(), aReader, aValue, NoteAt());
  }
  std::vector<int64_t> Walked(TqvBaseTransaction* aReader, int32_t aValue)
  {
    return BstarTreeProbeTest::Walked(aReader, aValue, NoteAt());
  }
  int32_t NoteAt() { return Fields()->GetField(1)->GetOffset(); }
  TqvRefNr Put(TqvBaseTransaction* aTx, int32_t aValue, int32_t aNote)
  {
    std::vector<uint8_t> record = RecordOf(aValue);
    qvStoreInt32(record.data() + NoteAt(), aNote);
    TqvRefNr refNr = 0;
    EXPECT_EQ(AddRecord(aTx, record, refNr), 0) << aValue;
    return refNr;
  }

  TqvIndexProbeHold fHold;
  TqvIndexPathPtr fPath;
};

TEST_F(BstarTreeIntegerProbeTest, ProbesAnsweredByTheLastLeafFindWhatAWalkFinds)
{
  fPath = Engine().CreatePath();
  constexpr int32_t kKeys = 6000;
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<std::pair<int32_t, TqvRefNr>> entries;
  for (int32_t v = 0; v < kKeys; v += 2)
    entries.push_back({v, Put(tx.get(), v, 1000 + v)});
  // Far ends and a NULL key: the leaves at both ends span wide values.
  for (const int32_t far : {-2000000000, 2000000000, INT32_MIN})
    Put(tx.get(), far, 7);
  tx->Commit();
  ASSERT_GE(Check(fNumber).Height, 2);
  // Keys -3 .. kKeys + 2 (the odd ones and those past both ends absent) in
  // order, then in strides of 83 downwards and of 7919 (mod the range).
  const int32_t span = kKeys + 6;
  const std::vector<std::function<int32_t(int32_t)>> orders = {
      [](int32_t i) { return i - 3; },
      [span](int32_t i) { return int32_t((int64_t(span) * 83 - int64_t(i) * 83) % span) - 3; },
      [span](int32_t i) { return int32_t(int64_t(i) * 7919 % span) - 3; }};
  int32_t found = 0;
  // Keys at and around the far ends and NULL, each after a key in the
  // middle and after its neighbour.
  const int32_t extremes[] = {-2000000001, -2000000000, -1999999999, 1999999999,
                              2000000000,  2000000001,  INT32_MIN,   INT32_MAX};
  auto compareAll = [&](TqvBaseTransaction* aReader, const char* aAfter) {
    found = 0;
    for (size_t order = 0; order < orders.size(); ++order)
      for (int32_t i = 0; i < span; ++i) {
        const int32_t v = orders[order](i);
        const std::vector<int64_t> expected = Walked(aReader, v);
        ASSERT_EQ(Probed(aReader, v), expected) << aAfter << ", order " << order << ", key " << v;
        found += expected[0] != 0 ? 1 : 0;
      }
    for (const int32_t v : extremes)
      for (const int32_t before : {kKeys / 2, v}) {
        Probed(aReader, before);
        ASSERT_EQ(Probed(aReader, v), Walked(aReader, v)) << aAfter << ", key " << v << " after " << before;
      }
  };
  compareAll(nullptr, "committed");
  EXPECT_EQ(found, 3 * kKeys / 2);
  tx = NewTransaction(*fManager);
  Probed(tx.get(), 101);
  // Into the leaf the last probe ended in and into others, and out of them.
  for (int32_t v = 1; v < kKeys; v += 10)
    Put(tx.get(), v, 2000 + v);
  for (const auto& [value, refNr] : entries)
    if (value % 6 == 0)
      ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, refNr));
  compareAll(tx.get(), "inserts and deletes");
  compareAll(nullptr, "the transaction's changes, unseen outside it");
  tx->Rollback();
  compareAll(nullptr, "the transaction rolled back");
  EXPECT_EQ(found, 3 * kKeys / 2);
  fHold.Release();
}

// Probes in no key order over a few leaves and data blocks (a join reading
// a small table by its key for each row of a big one): once each leaf and
// block was read, the hold answers every probe without a fetch, and each
// finds its own record.
TEST_F(BstarTreeIntegerProbeTest, ProbesInNoKeyOrderFetchNothingOnceTheirFewLeavesAndBlocksWereRead)
{
  fPath = Engine().CreatePath();
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<TqvRefNr> refNrs;
  // Keys until the index has four leaves: the last leaf and the spares
  // hold them all.
  while (Check(fNumber, tx.get()).Leaves < 4 && refNrs.size() < 100000)
    for (int32_t i = 0; i < 20; ++i)
      refNrs.push_back(Put(tx.get(), int32_t(refNrs.size()), 1000 + int32_t(refNrs.size())));
  tx->Commit();
  ASSERT_LE(Check(fNumber).Leaves, int32_t(TqvIndexProbeHold::kSpareLeaves) + 1);
  // The records' data blocks lie in distinct slots of the hold.
  std::set<uint32_t> slots;
  std::set<uint32_t> blocks;
  for (const TqvRefNr refNr : refNrs) {
    blocks.insert(qvRefNrBlock(refNr));
    slots.insert(qvRefNrBlock(refNr) % TqvIndexProbeHold::kRecordBlocks);
  }
  ASSERT_EQ(slots.size(), blocks.size());
  const int32_t keys = int32_t(refNrs.size());
  auto round = [&] {
    for (int32_t i = 0; i < keys; ++i) {
      const int32_t v = int32_t(int64_t(i) * 7919 % keys);
      ASSERT_EQ(Probed(nullptr, v), (std::vector<int64_t>{refNrs[size_t(v)], 1000 + v})) << "key " << v;
    }
  };
  round();
  const TqvCacheCounters before = fManager->GetCounters();
  round();
  const TqvCacheCounters after = fManager->GetCounters();
  EXPECT_EQ(after.Hits + after.Misses, before.Hits + before.Misses);
  fHold.Release();
}

}  // namespace
}  // namespace qvseIndexEngineStaticKeyBstarTreeRange_test
}  // namespace quill::test
