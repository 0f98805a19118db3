#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/storage/index/qvseIndicesEngineSimple.h"
#include "engine/storage/qvsrTransaction.h"
#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseIndexEngineStaticKeyBstarTree_test {
namespace {

using platform::Variant;

TEST(BstarTreeGeometry, SizesAndCapacitiesFollowTheKeyAndTheDuplicatesMode)
{
  struct TCase {
    int32_t Usable, KeyLength;
    bool Duplicates, RefKey;
    int32_t K, L, CL, S, E, CI;
  };
  const TCase cases[] = {
      // An Int32 key with its NULL bitmap; the reference key.
      {4092, 5, false, false, 5, 13, 311, 5, 9, 449},
      {4092, 5, true, false, 5, 13, 311, 13, 17, 238},
      {4092, 8, false, true, 8, 8, 506, 8, 12, 337},
      {4092, 8, true, true, 8, 8, 506, 8, 12, 337},  // the RefNr is the key: no RefNr in separators
      // Above 32 bytes the key is stored in a multiple of 4.
      {4092, 32, false, false, 32, 40, 101, 32, 36, 112},
      {4092, 33, false, false, 36, 44, 92, 36, 40, 101},
      {4092, 33, true, false, 36, 44, 92, 44, 48, 84},
      // The largest key a 4 KB block takes with duplicates; an 1100-byte
      // one in 8 KB blocks; 64 KB blocks.
      {4092, 1000, true, false, 1000, 1008, 4, 1008, 1012, 4},
      {8188, 1100, true, false, 1100, 1108, 7, 1108, 1112, 7},
      {65532, 5, false, false, 5, 13, 5037, 5, 9, 7276},
  };
  for (const TCase& c : cases) {
    const TqvBstarTreeGeometry g = qvBstarTreeGeometry(c.Usable, c.KeyLength, c.Duplicates, c.RefKey);
    const std::string at = std::to_string(c.Usable) + "/" + std::to_string(c.KeyLength);
    EXPECT_EQ(g.KeySize, c.K) << at;
    EXPECT_EQ(g.LeafEntrySize, c.L) << at;
    EXPECT_EQ(g.LeafCapacity, c.CL) << at;
    EXPECT_EQ(g.SeparatorSize, c.S) << at;
    EXPECT_EQ(g.InternalEntrySize, c.E) << at;
    EXPECT_EQ(g.InternalCapacity, c.CI) << at;
    EXPECT_EQ(g.SeparatorRefNr, c.Duplicates && !c.RefKey) << at;
    // Slot and entry offsets.
    EXPECT_EQ(g.LeafKeyAt(3), 40 + 3 * c.L) << at;
    EXPECT_EQ(g.ChildAt(2), 40 + 2 * c.E) << at;
    EXPECT_EQ(g.SeparatorAt(2), 44 + 2 * c.E) << at;
    // The last child of a full internal node ends inside the usable bytes.
    EXPECT_LE(g.ChildAt(g.InternalCapacity) + 4, c.Usable) << at;
    EXPECT_LE(g.LeafKeyAt(g.LeafCapacity), c.Usable) << at;
  }
  // Room for four internal and three leaf entries.
  EXPECT_EQ(qvBstarTreeNeededUsable(1100, true, false), 44 + 4 * 1112);
  EXPECT_EQ(qvBstarTreeNeededUsable(1100, false, false), 44 + 4 * 1104);
  EXPECT_EQ(qvBstarTreeNeededUsable(8, true, true), 44 + 4 * 12);
}

TEST_F(BstarTreeTest, NodesLieInTheirBlocksFieldByField)
{
  Build(idAllowDuplicates, 695);  // K 700: leaves of 5, internal nodes of 5
  const TqvBstarTreeGeometry& g = Engine().GetGeometry();
  ASSERT_EQ(g.LeafCapacity, 5);
  TTransactionPtr tx = NewTransaction(*fManager);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), {1});
  // The first key sits alone in the middle slot of the root leaf.
  const uint32_t root = uint32_t(Root(tx.get()));
  std::vector<uint8_t> leaf = ReadBlock(tx.get(), root);
  EXPECT_EQ(std::string(leaf.begin(), leaf.begin() + 4), "QVIH");
  EXPECT_EQ(qvLoadUInt32(leaf.data() + 4), root);
  EXPECT_EQ(qvLoadInt32(leaf.data() + 24), -1);
  EXPECT_EQ(qvLoadInt32(leaf.data() + 28), -1);
  EXPECT_EQ(qvLoadUInt16(leaf.data() + 32), 2);
  EXPECT_EQ(qvLoadUInt16(leaf.data() + 34), 1);
  EXPECT_EQ(leaf[36], 2);
  EXPECT_EQ(leaf[37], uint8_t(fNumber));
  const std::vector<uint8_t> key = Key(1);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), leaf.begin() + 40 + 2 * 708));
  EXPECT_EQ(qvLoadInt64(leaf.data() + 40 + 2 * 708 + 700), refNrs[0]);
  // The change stamp: the creating transaction's LSN in the high half, no
  // fetch for writing yet in the low half; the next insert fetches it.
  const int64_t stamp = qvLoadInt64(leaf.data() + 16);
  EXPECT_EQ(uint32_t(uint64_t(stamp) >> 32) & 0xFFFF, uint32_t(tx->GetLSN() & 0xFFFF));
  EXPECT_EQ(uint32_t(stamp), 0u);
  // The fifth key re-centres nothing but moves the window to 0; the sixth,
  // which belongs before the last, splits 3 + 3 and lands in the right
  // leaf (a key beyond the last would leave the full leaf as it is).
  std::vector<TqvRefNr> more = Put(tx.get(), {2});
  EXPECT_EQ(qvLoadInt64(ReadBlock(tx.get(), root).data() + 16), stamp + 1);
  const std::vector<TqvRefNr> rest = Put(tx.get(), {3, 4, 6, 5});
  more.insert(more.end(), rest.begin(), rest.end());
  const uint32_t newRoot = uint32_t(Root(tx.get()));
  ASSERT_NE(newRoot, root);
  const std::vector<uint8_t> node = ReadBlock(tx.get(), newRoot);
  EXPECT_EQ(node[36], 1);
  EXPECT_EQ(qvLoadUInt16(node.data() + 32), 0);
  EXPECT_EQ(qvLoadUInt16(node.data() + 34), 1);
  EXPECT_EQ(qvLoadInt32(node.data() + 24), -1);
  EXPECT_EQ(qvLoadInt32(node.data() + 28), -1);
  EXPECT_EQ(qvLoadUInt32(node.data() + 40), root);
  // The separator is the left leaf's last entry, RefNr included.
  const std::vector<uint8_t> three = Key(3);
  EXPECT_TRUE(std::equal(three.begin(), three.end(), node.begin() + 44));
  EXPECT_EQ(qvLoadInt64(node.data() + 44 + 700), more[1]);
  const uint32_t right = qvLoadUInt32(node.data() + 40 + 712);
  leaf = ReadBlock(tx.get(), root);
  const std::vector<uint8_t> rightLeaf = ReadBlock(tx.get(), right);
  EXPECT_EQ(qvLoadUInt16(leaf.data() + 32), 0);
  EXPECT_EQ(qvLoadUInt16(leaf.data() + 34), 3);
  EXPECT_EQ(qvLoadUInt16(rightLeaf.data() + 32), 0);
  EXPECT_EQ(qvLoadUInt16(rightLeaf.data() + 34), 3);
  EXPECT_EQ(qvLoadInt32(leaf.data() + 28), int32_t(right));
  EXPECT_EQ(qvLoadInt32(rightLeaf.data() + 24), int32_t(root));
  EXPECT_EQ(ValueOf(rightLeaf.data() + 40 + 1 * 708), 5);
  EXPECT_EQ(ValueOf(rightLeaf.data() + 40 + 2 * 708), 6);
  // The index header counts the three nodes and six keys.
  TqvIndexHeaderAccessPtr header = Engine().GetHeaderAccess(tx.get(), 0, 0, false, false);
  EXPECT_EQ(header->GetBlockCount(), 3);
  EXPECT_EQ(header->GetKeyCount(), 6);
  Check(fNumber, tx.get());
  tx->Commit();
}

TEST_F(BstarTreeTest, AscendingInsertsLeaveFullLeftLeaves)
{
  Build(idUnique, 695);  // CL 5: a split at the right end keeps all 5 on the left
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> values(200);
  for (int32_t i = 0; i < 200; ++i)
    values[size_t(i)] = i;
  Put(tx.get(), values);
  TBstarTreeReport report = Check(fNumber, tx.get());
  ASSERT_EQ(report.Entries.size(), 200u);
  // Walk the leaf chain: every leaf but the last is full.
  uint32_t number = uint32_t(Root(tx.get()));
  for (std::vector<uint8_t> node = ReadBlock(tx.get(), number); node[36] == 1; node = ReadBlock(tx.get(), number))
    number = qvLoadUInt32(node.data() + 40);
  int32_t leaves = 0;
  for (;;) {
    const std::vector<uint8_t> leaf = ReadBlock(tx.get(), number);
    const int32_t next = qvLoadInt32(leaf.data() + 28);
    if (next == -1) {
      EXPECT_EQ(qvLoadUInt16(leaf.data() + 34), 200 - 5 * leaves);
      break;
    }
    EXPECT_EQ(qvLoadUInt16(leaf.data() + 34), 5) << "leaf " << leaves;
    number = uint32_t(next);
    ++leaves;
  }
  EXPECT_EQ(leaves, 39);
  tx->Commit();
}

// The rightmost leaf an insert remembers for the transaction's next one is
// not taken once a rolled-back level moved the tree back, nor for a key
// before the last one; the tree stays whole and holds exactly the entries
// made.
TEST_F(BstarTreeTest, AscendingInsertsFindTheirLeafAgainAfterARolledBackLevel)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < 12; ++i)
    expected.push_back(i);
  Put(tx.get(), expected);
  tx->StartLevel();
  std::vector<int32_t> undone;
  for (int32_t i = 12; i < 30; ++i)
    undone.push_back(i);
  Put(tx.get(), undone);
  ASSERT_EQ(Check(fNumber, tx.get()).Entries.size(), 30u);
  tx->Rollback();
  const std::vector<int32_t> more{100, 101, 102, 103, 104, 105, 50, 106, 107, 20, 108};
  Put(tx.get(), more);
  expected.insert(expected.end(), more.begin(), more.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ValuesOf(Check(fNumber, tx.get())), expected);
  tx->Commit();
  EXPECT_EQ(Check(fNumber).Entries.size(), expected.size());
}

// Ascending inserts go on into the leaf the last one left, whatever came
// between them in the transaction: a nested level that commits or rolls
// back (the leaf's image then is another level's), or holds let go. The
// tree holds exactly the entries made, in the transaction and after its
// commit.
TEST_F(BstarTreeTest, AscendingInsertsStayWholeAcrossLevelsAndLetGoHolds)
{
  Build(idUnique);
  struct TCase {
    const char* Name;
    std::function<void(TqvBaseTransaction&, int32_t, std::vector<int32_t>&)> Between;
  };
  // Each runs between two runs of ascending inserts; aNext is the next
  // value, and the values kept go to aExpected.
  const auto insertsIn = [&](TqvBaseTransaction& aTx, int32_t aNext, std::vector<int32_t>& aExpected, bool aCommit) {
    aTx.StartLevel();
    std::vector<int32_t> values;
    for (int32_t i = 0; i < 7; ++i)
      values.push_back(aNext + i);
    Put(&aTx, values);
    if (aCommit) {
      aTx.Commit();
      aExpected.insert(aExpected.end(), values.begin(), values.end());
    } else {
      aTx.Rollback();
    }
  };
  const TCase cases[] = {
      {"committed level", [&](TqvBaseTransaction& aTx, int32_t aNext,
                              std::vector<int32_t>& aExpected) { insertsIn(aTx, aNext, aExpected, true); }},
      {"rolled-back level", [&](TqvBaseTransaction& aTx, int32_t aNext,
                                std::vector<int32_t>& aExpected) { insertsIn(aTx, aNext, aExpected, false); }},
      {"holds let go", [](TqvBaseTransaction& aTx, int32_t, std::vector<int32_t>&) { aTx.ReleaseHeld(); }},
  };
  std::vector<int32_t> expected;
  int32_t next = 0;
  for (const TCase& c : cases) {
    TTransactionPtr tx = NewTransaction(*fManager);
    for (int32_t run = 0; run < 3; ++run) {
      std::vector<int32_t> values;
      for (int32_t i = 0; i < 5; ++i)
        values.push_back(next++);
      Put(tx.get(), values);
      expected.insert(expected.end(), values.begin(), values.end());
      c.Between(*tx, next, expected);
      next += 10;
    }
    const auto values = [&](TqvBaseTransaction* aTransaction) {
      std::vector<int32_t> found;
      for (const TBstarEntry& entry : Check(fNumber, aTransaction).Entries)
        found.push_back(ValueOf(entry.Key.data()));
      return found;
    };
    EXPECT_EQ(values(tx.get()), expected) << c.Name;
    tx->Commit();
    EXPECT_EQ(values(nullptr), expected) << c.Name;
  }
}

// The header kept over a level's inserts and deletes moves the indices
// header block's change stamp exactly as a header access per insert or
// delete does (the holds let go after every record force that), across a
// rolled-back level too; the tree is the same.
TEST_F(BstarTreeTest, AKeptHeaderWritesTheHeaderBlockAsAnAccessPerInsertOrDelete)
{
  Build(idUnique, 695);  // CL 5
  const auto stamp = [&](TqvBaseTransaction* aTransaction) {
    Root(aTransaction);
    auto* indices = static_cast<TqvSimpleIndicesEngine*>(Engine().GetIndicesEngine());
    const int32_t block = indices->GetKnownHeaderBlock(fNumber);
    EXPECT_GE(block, 0);
    return qvLoadInt64(ReadBlock(aTransaction, uint32_t(block)).data() + 16);
  };
  // 12 keys, 18 in a rolled-back level that also deletes 4 of the first,
  // then 11 more and 6 of the first deleted; each record alone when
  // aReleaseEach. Answers the stamp's move.
  const auto run = [&](int32_t aBase, bool aReleaseEach) {
    const int64_t before = stamp(nullptr);
    TTransactionPtr tx = NewTransaction(*fManager);
    std::map<int32_t, TqvRefNr> refNrs;
    const auto release = [&] {
      if (aReleaseEach)
        tx->ReleaseHeld();
    };
    const auto put = [&](int32_t aFrom, int32_t aTo) {
      for (int32_t i = aFrom; i < aTo; ++i) {
        refNrs[i] = Put(tx.get(), {aBase + i}).front();
        release();
      }
    };
    const auto drop = [&](int32_t aFrom, int32_t aTo) {
      for (int32_t i = aFrom; i < aTo; ++i) {
        EXPECT_TRUE(Engine().DeleteKey(tx.get(), Key(aBase + i).data(), nullptr, refNrs[i])) << aBase + i;
        release();
      }
    };
    put(0, 12);
    tx->StartLevel();
    put(12, 30);
    drop(0, 4);
    tx->Rollback();
    put(100, 111);
    drop(4, 10);
    tx->Commit();
    return stamp(nullptr) - before;
  };
  const int64_t kept = run(0, false);
  const int64_t perWrite = run(1000, true);
  EXPECT_EQ(kept, perWrite);
  EXPECT_GT(kept, 0);
  TBstarTreeReport report = Check(fNumber);
  std::vector<int32_t> values;
  for (const TBstarEntry& entry : report.Entries)
    values.push_back(ValueOf(entry.Key.data()) % 1000);
  ASSERT_EQ(values.size(), 34u);
  for (size_t i = 0; i < 17; ++i)
    EXPECT_EQ(values[i], values[i + 17]) << i;
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + 6), (std::vector<int32_t>{0, 1, 2, 3, 10, 11}));
}

// A rebuild mark set in the entry by another header access of the level
// (the engine's own mark count unmoved) refuses the next append through
// the kept header with the incomplete-index error; once the mark is gone
// again the appends go on where they stopped, the counts right.
TEST_F(BstarTreeTest, AKeptHeaderRefusesAnAppendWhileTheEntryIsMarkedForRebuilding)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  Put(tx.get(), {1, 2, 3});
  const auto mark = [&](bool aValue) {
    Engine().GetHeaderAccess(tx.get(), 0, 0, true, false)->SetRebuildNeeded(aValue);
  };
  mark(true);
  try {
    Engine().InsertKey(tx.get(), Key(4).data(), nullptr, 4);
    FAIL() << "an index marked for rebuilding took a key";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrIndexCorrupt);
  }
  mark(false);
  Put(tx.get(), {4, 5, 6});
  TqvIndexHeaderAccessPtr header = Engine().GetHeaderAccess(tx.get(), 0, 0, false, false);
  EXPECT_EQ(header->GetKeyCount(), 6);
  header.reset();
  EXPECT_EQ(ValuesOf(Check(fNumber, tx.get())), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  tx->Commit();
}

// The same for deletes: a delete through the kept header (a delete before
// it in the transaction kept it) is refused while another header access
// has marked the entry, and removes nothing; without the mark the deletes
// go on, the counts right.
TEST_F(BstarTreeTest, AKeptHeaderRefusesADeleteWhileTheEntryIsMarkedForRebuilding)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), {1, 2, 3, 4, 5, 6});
  const auto mark = [&](bool aValue) {
    Engine().GetHeaderAccess(tx.get(), 0, 0, true, false)->SetRebuildNeeded(aValue);
  };
  const auto remove = [&](int32_t aValue) {
    return Engine().DeleteKey(tx.get(), Key(aValue).data(), nullptr, refNrs[size_t(aValue - 1)]);
  };
  ASSERT_TRUE(remove(1));
  mark(true);
  try {
    remove(2);
    FAIL() << "an index marked for rebuilding let a key go";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrIndexCorrupt);
  }
  mark(false);
  EXPECT_TRUE(remove(2));
  EXPECT_TRUE(remove(3));
  EXPECT_FALSE(remove(3));
  TqvIndexHeaderAccessPtr header = Engine().GetHeaderAccess(tx.get(), 0, 0, false, false);
  EXPECT_EQ(header->GetKeyCount(), 3);
  header.reset();
  EXPECT_EQ(ValuesOf(Check(fNumber, tx.get())), (std::vector<int32_t>{4, 5, 6}));
  tx->Commit();
}

// SetToKey over 16 keys of a duplicates index spread over several leaves:
// 10 twice, 20 twelve times, 30 twice (entries 0..15 in index order).
class BstarTreeSearchTest : public BstarTreeTest {
 protected:
  void SetUp() override
  {
    BstarTreeTest::SetUp();
    Build(idAllowDuplicates, 695);
    TTransactionPtr tx = NewTransaction(*fManager);
    std::vector<int32_t> values{10, 10};
    values.insert(values.end(), 12, 20);
    values.insert(values.end(), {30, 30});
    fRefNrs = Put(tx.get(), values);
    tx->Commit();
    ASSERT_GE(Check(fNumber).Leaves, 4);
  }

  // Keys with A = 20 fail the filter.
  static bool No20(uint32_t, const uint8_t* aKey) { return ValueOf(aKey) != 20; }

  std::vector<TqvRefNr> fRefNrs;
};

TEST_F(BstarTreeSearchTest, EveryModeFindsItsKey)
{
  // Where the path ends: on an entry, between two entries (a crack whose
  // neighbours are given), before first or after last.
  enum TWhere { On, Crack, Bof, Eof };
  struct TCase {
    int32_t Value;
    int32_t Mode;
    int32_t RefNrEntry;  // -1: no RefNr
    bool Filter;
    bool Answer;
    TWhere Where;
    int32_t Entry;  // On: the entry; Crack: the entry after (16: none)
  };
  const TCase cases[] = {
      // A key present twelve times.
      {20, 0, -1, false, true, On, 2},   {20, 1, -1, false, true, On, 2},   {20, 2, -1, false, true, On, 14},
      {20, 3, -1, false, true, On, 13},  {20, 4, -1, false, true, On, 13},  {20, 5, -1, false, true, On, 1},
      {20, 6, 7, false, true, On, 7},    {20, 7, 7, false, true, On, 7},    {20, 8, 7, false, true, On, 7},
      {20, 9, -1, false, true, On, 14},  {20, 10, -1, false, true, On, 14}, {20, 9, 7, false, true, On, 7},
      {20, 0, 7, false, true, On, 7},    {20, 2, 7, false, true, On, 14},   {20, 5, 7, false, true, On, 1},
      // A key between 20 and 30.
      {25, 0, -1, false, false, Crack, 14}, {25, 1, -1, false, true, On, 14}, {25, 2, -1, false, true, On, 14},
      {25, 3, -1, false, false, Crack, 14}, {25, 4, -1, false, true, On, 13}, {25, 5, -1, false, true, On, 13},
      {25, 6, -1, false, false, Crack, 14}, {25, 7, -1, false, true, On, 14}, {25, 8, -1, false, true, On, 14},
      {25, 9, -1, false, true, On, 13},     {25, 10, -1, false, true, On, 13},
      // Below and above every key.
      {5, 0, -1, false, false, Crack, 0}, {5, 1, -1, false, true, On, 0},   {5, 4, -1, false, true, Bof, 0},
      {5, 5, -1, false, true, Bof, 0},    {35, 0, -1, false, false, Crack, 16}, {35, 2, -1, false, true, Eof, 0},
      {35, 1, -1, false, true, Eof, 0},   {35, 4, -1, false, true, On, 15},
      // The key filter refuses every 20; an exact hit is not filtered.
      {20, 0, -1, true, true, On, 14}, {20, 1, -1, true, true, On, 14}, {20, 3, -1, true, true, On, 1},
      {20, 4, -1, true, true, On, 1},  {25, 1, -1, true, true, On, 14}, {25, 4, -1, true, true, On, 1},
      {20, 6, 7, true, true, On, 7},   {20, 2, -1, true, true, On, 14}, {20, 5, -1, true, true, On, 1},
  };
  TqvCallbackFilterDescriptor descriptor(0, &No20);
  TqvCallbackFilterEngine filter(&descriptor, Engine().GetKeyEngine());
  filter.SetActive(true);
  TqvIndexPathPtr path = Engine().CreatePath();
  for (const TCase& c : cases) {
    const std::string at = std::to_string(c.Value) + " mode " + std::to_string(c.Mode) +
                           (c.RefNrEntry >= 0 ? " exact" : "") + (c.Filter ? " filtered" : "");
    const std::vector<uint8_t> key = Key(c.Value);
    const TqvRefNr refNr = c.RefNrEntry >= 0 ? fRefNrs[size_t(c.RefNrEntry)] : 0;
    EXPECT_EQ(Engine().SetToKey(nullptr, key.data(), c.Filter ? &filter : nullptr, c.Mode, path.get(), refNr, 0, 0),
              c.Answer)
        << at;
    switch (c.Where) {
      case On:
        EXPECT_TRUE(path->IsOnRecord()) << at;
        EXPECT_EQ(path->GetRefNr(), fRefNrs[size_t(c.Entry)]) << at;
        break;
      case Bof: EXPECT_TRUE(path->IsBOF()) << at; break;
      case Eof: EXPECT_TRUE(path->IsEOF()) << at; break;
      case Crack: {
        EXPECT_TRUE(path->IsOnCrack()) << at;
        TqvIndexPathPtr back = path->Clone();
        EXPECT_EQ(Engine().GetNextKey(nullptr, path.get(), nullptr), c.Entry < 16) << at;
        if (c.Entry < 16)
          EXPECT_EQ(path->GetRefNr(), fRefNrs[size_t(c.Entry)]) << at;
        EXPECT_EQ(Engine().GetPriorKey(nullptr, back.get(), nullptr), c.Entry > 0) << at;
        if (c.Entry > 0)
          EXPECT_EQ(back->GetRefNr(), fRefNrs[size_t(c.Entry - 1)]) << at;
        break;
      }
    }
  }
  // A mode outside 0..10 and a path of another index are refused.
  const std::vector<uint8_t> key = Key(20);
  EXPECT_EQ(ErrorOf([&] { Engine().SetToKey(nullptr, key.data(), nullptr, 11, path.get(), 0, 0, 0); }),
            qvErrInvalidParam);
  TqvIndexPathPtr other = Index(0).CreatePath();
  EXPECT_EQ(ErrorOf([&] { Engine().SetToKey(nullptr, key.data(), nullptr, 0, other.get(), 0, 0, 0); }),
            qvErrInvalidParam);
}

TEST_F(BstarTreeSearchTest, SteppingCrossesLeavesAndStopsAtTheEnds)
{
  EXPECT_EQ(Walk(nullptr), fRefNrs);
  TqvIndexPathPtr path = Engine().CreatePath();
  // From nothing: next starts at the first key, prior at the last.
  ASSERT_TRUE(Engine().GetPriorKey(nullptr, path.get(), nullptr));
  EXPECT_EQ(path->GetRefNr(), fRefNrs.back());
  EXPECT_FALSE(Engine().GetNextKey(nullptr, path.get(), nullptr));
  EXPECT_TRUE(path->IsEOF());
  EXPECT_FALSE(Engine().GetNextKey(nullptr, path.get(), nullptr));
  std::vector<TqvRefNr> backwards;
  while (Engine().GetPriorKey(nullptr, path.get(), nullptr))
    backwards.push_back(path->GetRefNr());
  EXPECT_TRUE(path->IsBOF());
  EXPECT_EQ(path->GetStatusCode(), qvErrBOF);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, fRefNrs);
  // With a filter the step runs over whole leaves of refused keys.
  TqvCallbackFilterDescriptor descriptor(0, &No20);
  TqvCallbackFilterEngine filter(&descriptor, Engine().GetKeyEngine());
  filter.SetActive(true);
  path->SetToBegin();
  std::vector<TqvRefNr> passed;
  while (Engine().GetNextKey(nullptr, path.get(), &filter))
    passed.push_back(path->GetRefNr());
  EXPECT_EQ(passed, (std::vector<TqvRefNr>{fRefNrs[0], fRefNrs[1], fRefNrs[14], fRefNrs[15]}));
  // An inactive filter counts as none.
  filter.SetActive(false);
  path->SetToBegin();
  int32_t count = 0;
  while (Engine().GetNextKey(nullptr, path.get(), &filter))
    ++count;
  EXPECT_EQ(count, 16);
}

TEST_F(BstarTreeTest, FieldCountsAndPartialLengthsSearchByTheLeadingFields)
{
  NewDictionary();
  Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
  Fields()->AddField(u"B", u"", qvtInt32, 0, 0, false);
  Fields()->AddField(u"T", u"", qvtNullString, 20, 0, false);
  fNumber = AddIndex(u"AB", idUnique, {0, 1})->GetIndexNumber();
  const int32_t text = AddIndex(u"T", idAllowDuplicates, {2})->GetIndexNumber();
  CreateTable();
  TTransactionPtr tx = NewTransaction(*fManager);
  const int32_t rows[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 1}};
  const char16_t* texts[] = {u"Apfel", u"Birne", u"Birke", u"Bier", u"Kiwi", u"Bi"};
  std::vector<TqvRefNr> refNrs;
  for (int32_t i = 0; i < 6; ++i) {
    TqvRefNr refNr = 0;
    ASSERT_EQ(AddRecord(tx.get(), Record({Variant(rows[i][0]), Variant(rows[i][1]), Variant(texts[i])}), refNr), 0);
    refNrs.push_back(refNr);
  }
  TqvIndexPathPtr path = Engine().CreatePath();
  const std::vector<uint8_t> two = KeyOf(fNumber, Record({Variant(2), Variant(99), Variant(u"")}));
  const struct {
    int32_t Mode;
    int32_t Entry;
  } byA[] = {{0, 2}, {1, 2}, {3, 4}, {4, 4}, {2, 5}, {5, 1}};
  for (const auto& c : byA) {
    ASSERT_TRUE(Engine().SetToKey(tx.get(), two.data(), nullptr, c.Mode, path.get(), 0, 1, 0)) << c.Mode;
    EXPECT_EQ(path->GetRefNr(), refNrs[size_t(c.Entry)]) << c.Mode;
  }
  // The first two characters of the text: "Bi" matches Bier, Bi, Birke,
  // Birne (in that order).
  TqvStaticKeyBstarTreeIndexEngine& byText = Index(text);
  TqvIndexPathPtr textPath = byText.CreatePath();
  const std::vector<uint8_t> bi = KeyOf(text, Record({Variant(0), Variant(0), Variant(u"Bi")}));
  ASSERT_TRUE(byText.SetToKey(tx.get(), bi.data(), nullptr, 0, textPath.get(), 0, 0, 2));
  EXPECT_EQ(textPath->GetRefNr(), refNrs[5]);
  ASSERT_TRUE(byText.SetToKey(tx.get(), bi.data(), nullptr, 3, textPath.get(), 0, 0, 2));
  EXPECT_EQ(textPath->GetRefNr(), refNrs[1]);
  ASSERT_TRUE(byText.SetToKey(tx.get(), bi.data(), nullptr, 2, textPath.get(), 0, 0, 2));
  EXPECT_EQ(textPath->GetRefNr(), refNrs[4]);
  tx->Commit();
}

// A key of one required plain text is matched against the entry the path
// stands on in place: a key that only begins like the entry's is no entry
// of it, and the delete through the path takes that entry alone.
TEST_F(BstarTreeTest, ADeleteThroughAPathOnAPlainTextKeyTakesOnlyItsEntry)
{
  NewDictionary();
  Fields()->AddField(u"T", u"", qvtNullString, 20, 0, true);
  fNumber = AddIndex(u"T", idUnique, {0})->GetIndexNumber();
  CreateTable();
  TTransactionPtr tx = NewTransaction(*fManager);
  const char16_t* texts[] = {u"Bi", u"Bier", u"Birke"};
  std::vector<TqvRefNr> refNrs;
  for (const char16_t* text : texts) {
    TqvRefNr refNr = 0;
    ASSERT_EQ(AddRecord(tx.get(), Record({Variant(text)}), refNr), 0);
    refNrs.push_back(refNr);
  }
  const auto key = [&](const char16_t* aText) { return KeyOf(fNumber, Record({Variant(aText)})); };
  TqvIndexPathPtr path = Engine().CreatePath();
  ASSERT_TRUE(Engine().SetToKey(tx.get(), key(u"Bier").data(), nullptr, smExact, path.get(), refNrs[1], 0, 0));
  EXPECT_FALSE(Engine().DeleteKey(tx.get(), key(u"Bi").data(), path.get(), refNrs[1]));
  ASSERT_TRUE(Engine().SetToKey(tx.get(), key(u"Bier").data(), nullptr, smExact, path.get(), refNrs[1], 0, 0));
  EXPECT_TRUE(Engine().DeleteKey(tx.get(), key(u"Bier").data(), path.get(), refNrs[1]));
  std::vector<TqvRefNr> left;
  TqvIndexPathPtr walk = Engine().CreatePath();
  walk->SetToBegin();
  while (Engine().GetNextKey(tx.get(), walk.get(), nullptr))
    left.push_back(walk->GetRefNr());
  EXPECT_EQ(left, (std::vector<TqvRefNr>{refNrs[0], refNrs[2]}));
  tx->Commit();
}

// A path searching without transaction keeps the root it found; a commit
// that splits the root, and one that marks the index for rebuilding, are
// seen by its next search all the same.
TEST_F(BstarTreeTest, SearchesWithoutTransactionSeeCommitsAfterTheirLastSearch)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  Put(tx.get(), {1, 2, 3});
  tx->Commit();
  const int32_t firstRoot = Root(nullptr);
  TqvIndexPathPtr path = Engine().CreatePath();
  auto find = [&](int32_t aValue) {
    const std::vector<uint8_t> key = Key(aValue);
    return Engine().SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0);
  };
  EXPECT_TRUE(find(2));
  EXPECT_FALSE(find(40));

  tx = NewTransaction(*fManager);
  std::vector<int32_t> more;
  for (int32_t i = 4; i <= 40; ++i)
    more.push_back(i);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), more);
  tx->Commit();
  ASSERT_NE(Root(nullptr), firstRoot);
  // The first root is a leaf now: a search from it would miss 40.
  ASSERT_TRUE(find(40));
  EXPECT_EQ(path->GetRefNr(), refNrs.back());
  EXPECT_TRUE(find(2));

  tx = NewTransaction(*fManager);
  Engine().MarkRebuildNeeded(tx.get());
  tx->Commit();
  try {
    find(2);
    FAIL() << "an index marked for rebuilding was searched";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrIndexCorrupt);
  }
}

TEST_F(BstarTreeTest, SearchesInATransactionSeeItsOwnChangesAfterTheirLastSearch)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  Put(tx.get(), {1, 2, 3});
  tx->Commit();
  tx = NewTransaction(*fManager);
  const int32_t firstRoot = Root(tx.get());
  TqvIndexPathPtr path = Engine().CreatePath();
  auto find = [&](int32_t aValue) {
    const std::vector<uint8_t> key = Key(aValue);
    return Engine().SetToKey(tx.get(), key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0);
  };
  EXPECT_TRUE(find(2));
  EXPECT_FALSE(find(40));
  // The transaction's own blocks change in place (no new view stamp): the
  // root split must still be seen.
  std::vector<int32_t> more;
  for (int32_t i = 4; i <= 40; ++i)
    more.push_back(i);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), more);
  ASSERT_NE(Root(tx.get()), firstRoot);
  ASSERT_TRUE(find(40));
  EXPECT_EQ(path->GetRefNr(), refNrs.back());
  EXPECT_TRUE(find(2));

  // Searches right after deletes that shrink the tree, and after a level
  // that grew it again was rolled back, walk from the root the header has
  // then.
  for (int32_t i = 4; i <= 40; ++i) {
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(i).data(), nullptr, refNrs[size_t(i - 4)])) << i;
    ASSERT_EQ(find(i), false) << i;
    ASSERT_EQ(find(i + 1), i < 40) << i;
  }
  const int32_t shrunkRoot = Root(tx.get());
  tx->StartLevel();
  const std::vector<TqvRefNr> undone = Put(tx.get(), more);
  ASSERT_NE(Root(tx.get()), shrunkRoot);
  ASSERT_TRUE(find(40));
  EXPECT_EQ(path->GetRefNr(), undone.back());
  tx->Rollback();
  ASSERT_EQ(Root(tx.get()), shrunkRoot);
  EXPECT_FALSE(find(40));
  EXPECT_TRUE(find(3));

  Engine().MarkRebuildNeeded(tx.get());
  try {
    find(2);
    FAIL() << "an index marked for rebuilding was searched";
  } catch (const EqvBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrIndexCorrupt);
  }
  tx->Rollback();
}

// The deletes of one transaction find their keys while inserts that split
// nodes, deletes that merge them and a rolled-back level reshape the tree
// in between.
TEST_F(BstarTreeTest, DeletesOfATransactionFindTheirKeysWhileInsertsAndLevelsReshapeTheTree)
{
  Build(idUnique, 695);  // CL 5: a tree several levels deep
  std::map<int32_t, TqvRefNr> present;
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> evens;
  for (int32_t i = 0; i < 300; ++i)
    evens.push_back(2 * i);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), evens);
  for (size_t i = 0; i < evens.size(); ++i)
    present[evens[i]] = refNrs[i];
  tx->Commit();

  std::mt19937 random(87);
  std::shuffle(evens.begin(), evens.end(), random);
  const auto drop = [&](TqvBaseTransaction* aTransaction, int32_t aValue) {
    ASSERT_TRUE(Engine().DeleteKey(aTransaction, Key(aValue).data(), nullptr, present.at(aValue))) << aValue;
    present.erase(aValue);
  };
  const auto put = [&](TqvBaseTransaction* aTransaction, int32_t aFrom, int32_t aCount) {
    for (int32_t value = aFrom; value < aFrom + 2 * aCount; value += 2)
      present[value] = Put(aTransaction, {value}).front();
  };
  tx = NewTransaction(*fManager);
  for (size_t i = 0; i < 100; ++i) {
    drop(tx.get(), evens[i]);
    if (i % 25 == 24)
      put(tx.get(), 1 + int32_t(i) * 4, 12);
  }
  // A level that splits and merges, then is rolled back.
  const std::map<int32_t, TqvRefNr> beforeLevel = present;
  tx->StartLevel();
  put(tx.get(), 601, 60);
  for (size_t i = 100; i < 140; ++i)
    drop(tx.get(), evens[i]);
  tx->Rollback();
  present = beforeLevel;
  for (size_t i = 100; i < 250; ++i)
    drop(tx.get(), evens[i]);

  std::vector<int32_t> expected;
  for (const auto& [value, refNr] : present)
    expected.push_back(value);
  const auto values = [&](TqvBaseTransaction* aTransaction) {
    std::vector<int32_t> found;
    for (const TBstarEntry& entry : Check(fNumber, aTransaction).Entries)
      found.push_back(ValueOf(entry.Key.data()));
    return found;
  };
  EXPECT_EQ(values(tx.get()), expected);
  tx->Commit();
  EXPECT_EQ(values(nullptr), expected);
}

// The sequential index's deletes without a path of their own try the
// leaves where earlier deletes of the same data block found their entries:
// leaves freed by merges, leaves of a rolled-back level and blocks taken
// again by inserts must send them down the tree instead.
TEST_F(BstarTreeTest, SequentialDeletesFindTheirEntriesWhileLeavesAreFreedRolledBackAndReused)
{
  Build(idUnique);
  TqvStaticKeyBstarTreeIndexEngine& sequence = Index(0);
  const int32_t rows = 8 * sequence.GetGeometry().LeafCapacity;
  std::map<TqvRefNr, int32_t> present;
  int32_t next = 0;
  const auto put = [&](TqvBaseTransaction* aTransaction, int32_t aCount) {
    for (int32_t i = 0; i < aCount; ++i, ++next)
      present[Put(aTransaction, {next}).front()] = next;
  };
  const auto drop = [&](TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) {
    const std::vector<uint8_t> key = KeyOf(0, RecordOf(present.at(aRefNr)), aRefNr);
    ASSERT_TRUE(sequence.DeleteKey(aTransaction, key.data(), nullptr, aRefNr)) << aRefNr;
    present.erase(aRefNr);
  };
  const auto shuffled = [&](std::mt19937& aRandom) {
    std::vector<TqvRefNr> refNrs;
    for (const auto& [refNr, value] : present)
      refNrs.push_back(refNr);
    std::shuffle(refNrs.begin(), refNrs.end(), aRandom);
    return refNrs;
  };
  const auto expected = [&] {
    std::vector<TqvRefNr> refNrs;
    for (const auto& [refNr, value] : present)
      refNrs.push_back(refNr);
    return refNrs;
  };
  const auto entries = [&](TqvBaseTransaction* aTransaction) {
    std::vector<TqvRefNr> refNrs;
    for (const TBstarEntry& entry : Check(0, aTransaction).Entries)
      refNrs.push_back(entry.RefNr);
    return refNrs;
  };
  TTransactionPtr tx = NewTransaction(*fManager);
  put(tx.get(), rows);
  tx->Commit();

  std::mt19937 random(87);
  tx = NewTransaction(*fManager);
  // Two thirds go: leaves merge and are freed.
  std::vector<TqvRefNr> order = shuffled(random);
  for (size_t i = 0; i < order.size() * 2 / 3; ++i)
    drop(tx.get(), order[i]);
  // A level that fills new leaves and deletes through them, rolled back.
  const std::map<TqvRefNr, int32_t> beforeLevel = present;
  tx->StartLevel();
  put(tx.get(), rows / 2);
  order = shuffled(random);
  for (size_t i = 0; i < order.size() / 2; ++i)
    drop(tx.get(), order[i]);
  tx->Rollback();
  present = beforeLevel;
  // Inserts take the freed blocks again, then every entry goes.
  put(tx.get(), rows / 2);
  EXPECT_EQ(entries(tx.get()), expected());
  order = shuffled(random);
  for (TqvRefNr refNr : order)
    drop(tx.get(), refNr);
  EXPECT_EQ(entries(tx.get()), std::vector<TqvRefNr>{});
  tx->Commit();
  EXPECT_EQ(entries(nullptr), std::vector<TqvRefNr>{});
}

// A path searched again under the same view searches copies of the
// internal nodes; commits and a transaction's own changes that reshape the
// tree must send its next searches down the new tree.
TEST_F(BstarTreeTest, APathSearchedAgainFindsEveryKeyAfterTheTreeWasReshaped)
{
  Build(idUnique, 695);  // CL 5
  std::map<int32_t, TqvRefNr> present;
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> evens;
  for (int32_t i = 0; i < 100; ++i)
    evens.push_back(2 * i);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), evens);
  for (size_t i = 0; i < evens.size(); ++i)
    present[evens[i]] = refNrs[i];
  tx->Commit();

  TqvIndexPathPtr path = Engine().CreatePath();
  // Every value up to 200 searched twice: found with its RefNr exactly when
  // present.
  const auto searchAll = [&](TqvBaseTransaction* aTransaction) {
    for (int32_t round = 0; round < 2; ++round)
      for (int32_t value = 0; value < 200; ++value) {
        const auto it = present.find(value);
        const bool found =
            Engine().SetToKey(aTransaction, Key(value).data(), nullptr, smFirstEqual, path.get(), 0, 0, 0);
        ASSERT_EQ(found, it != present.end()) << value << " in round " << round;
        if (found)
          ASSERT_EQ(path->GetRefNr(), it->second) << value;
      }
  };
  searchAll(nullptr);

  tx = NewTransaction(*fManager);
  for (int32_t value = 1; value < 200; value += 2)
    present[value] = Put(tx.get(), {value}).front();
  for (int32_t value = 0; value < 120; value += 4) {
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, present.at(value))) << value;
    present.erase(value);
  }
  tx->Commit();
  searchAll(nullptr);

  // Inside a transaction: its own searches, then deletes that merge nodes.
  tx = NewTransaction(*fManager);
  searchAll(tx.get());
  for (int32_t value = 1; value < 150; value += 2) {
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, present.at(value))) << value;
    present.erase(value);
  }
  searchAll(tx.get());
  tx->Rollback();
}

// A transaction that finds each row by its key and deletes it, through the
// path or without one, with inserts that split nodes, deletes that merge
// them or move separators and a rolled-back level in between: every search
// lands on the present entry, or finds none for a key that has gone.
TEST_F(BstarTreeTest, SearchesBetweenTheChangesOfATransactionFollowTheReshapedTree)
{
  Build(idUnique, 100);  // CL 34, CI 36: three levels
  constexpr int32_t kValues = 4000;
  std::map<int32_t, TqvRefNr> present;
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> evens;
  for (int32_t value = 0; value < kValues; value += 2)
    evens.push_back(value);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), evens);
  for (size_t i = 0; i < evens.size(); ++i)
    present[evens[i]] = refNrs[i];
  tx->Commit();

  TqvIndexPathPtr path = Engine().CreatePath();
  TqvIndexPathPtr other = Engine().CreatePath();
  const auto search = [&](TqvBaseTransaction* aTransaction, TqvBaseIndexPath* aPath, int32_t aValue) {
    const auto it = present.find(aValue);
    const bool found = Engine().SetToKey(aTransaction, Key(aValue).data(), nullptr, smFirstEqual, aPath, 0, 0, 0);
    EXPECT_EQ(found, it != present.end()) << aValue;
    if (found && it != present.end())
      EXPECT_EQ(aPath->GetRefNr(), it->second) << aValue;
    return found;
  };
  const auto searchAll = [&](TqvBaseTransaction* aTransaction) {
    for (int32_t value = 0; value < kValues; ++value)
      search(aTransaction, other.get(), value);
  };
  int32_t drops = 0;
  const auto drop = [&](TqvBaseTransaction* aTransaction, int32_t aValue) {
    // Every other one through the path the search left on the entry.
    const bool throughPath = ++drops % 2 == 0;
    if (throughPath)
      ASSERT_TRUE(search(aTransaction, path.get(), aValue)) << aValue;
    ASSERT_TRUE(Engine().DeleteKey(aTransaction, Key(aValue).data(), throughPath ? path.get() : nullptr,
                                   present.at(aValue)))
        << aValue;
    present.erase(aValue);
    search(aTransaction, path.get(), aValue);
    if (drops % 25 == 0)
      searchAll(aTransaction);
  };
  tx = NewTransaction(*fManager);
  // Ascending runs empty leaves from their start and move separators.
  for (int32_t value = 0; value < kValues; value += 6)
    drop(tx.get(), value);
  const std::map<int32_t, TqvRefNr> beforeLevel = present;
  tx->StartLevel();
  for (int32_t value = 1; value < 800; value += 2)
    present[value] = Put(tx.get(), {value}).front();
  for (int32_t value = 2; value < kValues; value += 12)
    drop(tx.get(), value);
  tx->Rollback();
  present = beforeLevel;
  searchAll(tx.get());
  std::vector<int32_t> rest;
  for (const auto& [value, refNr] : present)
    rest.push_back(value);
  std::mt19937 random(41);
  std::shuffle(rest.begin(), rest.end(), random);
  for (size_t i = 0; i < rest.size() - 10; ++i) {
    drop(tx.get(), rest[i]);
    if (i % 100 == 99)
      for (int32_t value = 1 + 2 * int32_t(i); value < 41 + 2 * int32_t(i); value += 2)
        present[value] = Put(tx.get(), {value}).front();
  }
  searchAll(tx.get());
  tx->Commit();
  searchAll(nullptr);
}

// Searches in no key order through a tree with more internal nodes than a
// path keeps copies of: each finds its own entry, also once copies were
// replaced by others.
TEST_F(BstarTreeTest, SearchesInNoKeyOrderFindTheirEntriesThroughManyInternalNodes)
{
  Build(idUnique, 695);  // CL 5, CI 5
  std::vector<int32_t> values;
  for (int32_t value = 0; value < 3000; value += 2)
    values.push_back(value);
  TTransactionPtr tx = NewTransaction(*fManager);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), values);
  tx->Commit();
  ASSERT_GE(Check(fNumber).Height, 4);
  std::map<int32_t, TqvRefNr> present;
  for (size_t i = 0; i < values.size(); ++i)
    present[values[i]] = refNrs[i];
  std::vector<int32_t> order;
  for (int32_t value = 0; value < 3000; ++value)
    order.push_back(value);
  std::mt19937 random(5);
  TqvIndexPathPtr path = Engine().CreatePath();
  const auto searchAll = [&](TqvBaseTransaction* aTransaction) {
    std::shuffle(order.begin(), order.end(), random);
    for (const int32_t value : order) {
      const auto it = present.find(value);
      const bool found =
          Engine().SetToKey(aTransaction, Key(value).data(), nullptr, smFirstEqual, path.get(), 0, 0, 0);
      ASSERT_EQ(found, it != present.end()) << value;
      if (found)
        ASSERT_EQ(path->GetRefNr(), it->second) << value;
    }
  };
  searchAll(nullptr);
  searchAll(nullptr);
  tx = NewTransaction(*fManager);
  searchAll(tx.get());
  for (int32_t value = 0; value < 3000; value += 8) {
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(value).data(), nullptr, present.at(value))) << value;
    present.erase(value);
  }
  searchAll(tx.get());
  tx->Commit();
  searchAll(nullptr);
}

TEST_F(BstarTreeTest, AnEmptyIndexAnswersByMode)
{
  Build(idAllowDuplicates);
  TqvIndexPathPtr path = Engine().CreatePath();
  const std::vector<uint8_t> key = Key(1);
  for (int32_t mode = 0; mode <= 10; ++mode) {
    const bool forward = mode == 1 || mode == 2 || mode == 7 || mode == 8;
    const bool backward = mode == 4 || mode == 5 || mode == 9 || mode == 10;
    EXPECT_EQ(Engine().SetToKey(nullptr, key.data(), nullptr, mode, path.get(), 0, 0, 0), forward || backward)
        << mode;
    EXPECT_EQ(path->IsEOF(), forward) << mode;
    EXPECT_EQ(path->IsBOF(), backward) << mode;
  }
  EXPECT_FALSE(Engine().GetNextKey(nullptr, path.get(), nullptr));
  EXPECT_TRUE(path->IsEOF());
  path->Clear();
  EXPECT_FALSE(Engine().GetPriorKey(nullptr, path.get(), nullptr));
  EXPECT_TRUE(path->IsBOF());
  int32_t count = -1;
  Engine().GetKeyCount(nullptr, count);
  EXPECT_EQ(count, 0);
  TTransactionPtr tx = NewTransaction(*fManager);
  EXPECT_FALSE(Engine().DeleteKey(tx.get(), key.data(), nullptr, 5));
  tx->Commit();
}

// A path stepped through a hold (the leaf kept pinned between steps) and a
// copy of it stepped as ever (found again at every step) must see the same
// keys after the tree changed under them between two steps: by the reading
// transaction itself, by another one, by a rollback, by a rebuild mark.
class BstarTreeStepHoldTest : public BstarTreeTest, public ::testing::WithParamInterface<int> {};

TEST_P(BstarTreeStepHoldTest, AChangeBetweenTwoStepsLeavesTheHeldWalkWhereTheSyncedOneGoes)
{
  Build(idUnique, 695);  // CL 5
  TTransactionPtr setup = NewTransaction(*fManager);
  std::vector<int32_t> values;
  for (int32_t i = 0; i < 40; ++i)
    values.push_back(10 * i);
  const std::vector<TqvRefNr> refNrs = Put(setup.get(), values);
  setup->Commit();
  ASSERT_GE(Check(fNumber).Leaves, 8);
  auto remove = [&](TqvBaseTransaction* aTx, int32_t aValue) {
    ASSERT_TRUE(Engine().DeleteKey(aTx, Key(aValue).data(), nullptr, refNrs[size_t(aValue / 10)])) << aValue;
  };
  auto range = [](int32_t aFrom, int32_t aTo) {
    std::vector<int32_t> list;
    for (int32_t v = aFrom; v <= aTo; ++v)
      list.push_back(v);
    return list;
  };
  TTransactionPtr tx = NewTransaction(*fManager);
  TTransactionPtr other = NewTransaction(*fManager);
  struct TCase {
    const char* Name;
    bool SameTransaction;  // the reader is tx, else it reads without one
    bool Forward;
    std::function<void()> Before;  // in tx, before the walk
    std::function<void()> Change;
  };
  const TCase cases[] = {
      {"inserts beside the current key split its leaf", true, true, nullptr,
       [&] { Put(tx.get(), range(121, 129)); }},
      {"the current key is deleted", true, true, nullptr, [&] { remove(tx.get(), 120); }},
      {"the keys after it go and the leaves merge", true, true, nullptr,
       [&] {
         for (int32_t v = 130; v <= 300; v += 10)
           remove(tx.get(), v);
       }},
      {"backwards, the keys before it go and the leaves merge", true, false, nullptr,
       [&] {
         for (int32_t v = 20; v <= 110; v += 10)
           remove(tx.get(), v);
       }},
      {"a leaf the transaction wrote already changes again in place", true, true,
       [&] { Put(tx.get(), {121}); }, [&] { Put(tx.get(), {122}); }},
      {"a level of the transaction is rolled back", true, true,
       [&] {
         tx->StartLevel();
         Put(tx.get(), range(121, 129));
       },
       [&] { tx->Rollback(); }},
      {"the index is marked for rebuilding", true, true, nullptr,
       [&] { Engine().MarkRebuildNeeded(tx.get()); }},
      {"another transaction inserts and deletes, uncommitted", false, true, nullptr,
       [&] {
         Put(other.get(), range(121, 129));
         remove(other.get(), 130);
       }},
      {"another transaction inserts and deletes, committed", false, true, nullptr,
       [&] {
         Put(other.get(), range(121, 129));
         remove(other.get(), 120);
         remove(other.get(), 130);
         other->Commit();
       }},
  };
  const TCase& c = cases[GetParam()];
  SCOPED_TRACE(c.Name);
  if (c.Before)
    c.Before();
  TqvBaseTransaction* reader = c.SameTransaction ? tx.get() : nullptr;
  TqvIndexStepHold hold;
  TqvIndexPathPtr held = Engine().CreatePath();
  if (c.Forward)
    held->SetToBegin();
  else
    held->SetToEnd();
  while (Engine().StepKey(hold, reader, held.get(), nullptr, c.Forward) && ValueOf(held->GetKey()) != 120) {
  }
  ASSERT_EQ(ValueOf(held->GetKey()), 120);
  auto* own = static_cast<TqvStaticKeyBstarTreeIndexPath*>(held.get());
  ASSERT_NE(hold.Block.Find(reader, own->GetLeafBlock()), nullptr) << "the step kept no leaf";
  TqvIndexPathPtr synced = Engine().CreatePath();
  synced->Assign(held.get());
  c.Change();
  // The values each walk sees to its end; an error ends it with its code.
  auto walk = [&](bool aHeld) {
    std::vector<int64_t> seen;
    TqvBaseIndexPath* path = aHeld ? held.get() : synced.get();
    try {
      while (aHeld ? Engine().StepKey(hold, reader, path, nullptr, c.Forward)
                   : (c.Forward ? Engine().GetNextKey(reader, path, nullptr)
                                : Engine().GetPriorKey(reader, path, nullptr)))
        seen.push_back(ValueOf(path->GetKey()));
    } catch (const EqvBaseException& e) {
      seen.push_back(-int64_t(e.GetErrorCode()));
    }
    return seen;
  };
  const std::vector<int64_t> fromHold = walk(true);
  hold.Release();
  const std::vector<int64_t> fromSync = walk(false);
  EXPECT_EQ(fromHold, fromSync);
  EXPECT_FALSE(fromSync.empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, BstarTreeStepHoldTest, ::testing::Range(0, 9));

// A fresh path stepping from either end finds the root the tree has now
// after another path read the root of a single leaf and the tree grew a
// level above it: within the writing transaction, and outside it once the
// growth is committed.
class BstarTreeFreshPathTest : public BstarTreeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BstarTreeFreshPathTest, AFreshPathFindsTheRootTheTreeGrewTo)
{
  const bool inside = GetParam();
  Build(idUnique, 695);  // CL 5
  TTransactionPtr tx = NewTransaction(*fManager);
  Put(tx.get(), {0, 10});
  if (!inside) {
    tx->Commit();
    tx = NewTransaction(*fManager);
  }
  TqvBaseTransaction* reader = inside ? tx.get() : nullptr;
  // Both ways: the leaf that was the root may stay the first one.
  const auto walk = [&](bool aForward) {
    std::vector<int64_t> seen;
    TqvIndexPathPtr path = Engine().CreatePath();
    if (aForward)
      path->SetToBegin();
    else
      path->SetToEnd();
    while (aForward ? Engine().GetNextKey(reader, path.get(), nullptr)
                    : Engine().GetPriorKey(reader, path.get(), nullptr))
      seen.push_back(ValueOf(path->GetKey()));
    return seen;
  };
  ASSERT_EQ(walk(true), (std::vector<int64_t>{0, 10}));
  ASSERT_EQ(walk(false), (std::vector<int64_t>{10, 0}));
  std::vector<int32_t> values;
  std::vector<int64_t> expected{0, 10};
  for (int32_t v = 20; v < 400; v += 10) {
    values.push_back(v);
    expected.push_back(v);
  }
  Put(tx.get(), values);
  if (!inside)
    tx->Commit();
  EXPECT_EQ(walk(true), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(walk(false), expected);
  EXPECT_GE(Check(fNumber, reader).Leaves, 8);
}

INSTANTIATE_TEST_SUITE_P(Readers, BstarTreeFreshPathTest, ::testing::Bool());

// A key searched through a path that keeps its leaf in a hold and deleted
// through that path after the tree changed in between (or did not): the
// delete removes that entry and no other, whether the kept leaf still
// serves it or not, and the hold serves a delete right after the search.
class BstarTreeLeafHoldTest : public BstarTreeTest, public ::testing::WithParamInterface<int> {};

TEST_P(BstarTreeLeafHoldTest, TheDeleteThroughAPathWithAKeptLeafRemovesTheEntrySearched)
{
  Build(idUnique, 695);  // CL 5
  std::map<int32_t, TqvRefNr> present;
  TTransactionPtr tx = NewTransaction(*fManager);
  std::vector<int32_t> values;
  for (int32_t i = 0; i < 40; ++i)
    values.push_back(10 * i);
  const std::vector<TqvRefNr> refNrs = Put(tx.get(), values);
  for (size_t i = 0; i < values.size(); ++i)
    present[values[i]] = refNrs[i];
  tx->Commit();
  ASSERT_GE(Check(fNumber).Leaves, 8);
  tx = NewTransaction(*fManager);
  const auto put = [&](int32_t aFrom, int32_t aTo) {
    for (int32_t value = aFrom; value <= aTo; ++value)
      present[value] = Put(tx.get(), {value}).front();
  };
  const auto remove = [&](int32_t aValue) {
    ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(aValue).data(), nullptr, present.at(aValue))) << aValue;
    present.erase(aValue);
  };
  std::map<int32_t, TqvRefNr> beforeLevel;
  struct TCase {
    const char* Name;
    std::function<void()> Before;  // before the search
    std::function<void()> Change;  // between the search and the delete
  };
  const TCase cases[] = {
      // The transaction's first write to the index (its header) is a new
      // image to the readers: an earlier delete made it.
      {"nothing changes", [&] { remove(390); }, nullptr},
      {"inserts beside the key split its leaf", nullptr, [&] { put(121, 129); }},
      {"the keys around it go", nullptr,
       [&] {
         remove(110);
         remove(130);
       }},
      {"the keys before it go and the leaves merge", nullptr,
       [&] {
         for (int32_t value = 20; value <= 110; value += 10)
           remove(value);
       }},
      {"a leaf the transaction wrote already changes again in place", [&] { put(121, 121); },
       [&] { put(122, 122); }},
      {"a level of the transaction is rolled back",
       [&] {
         beforeLevel = present;
         tx->StartLevel();
         put(121, 129);
       },
       [&] {
         tx->Rollback();
         present = beforeLevel;
       }},
      {"a nested level changes the leaf", nullptr,
       [&] {
         tx->StartLevel();
         put(121, 121);
       }},
  };
  const TCase& c = cases[GetParam()];
  SCOPED_TRACE(c.Name);
  if (c.Before)
    c.Before();
  TqvRecordBlockHold leaf;
  TqvIndexPathPtr path = Engine().CreatePath();
  path->SetLeafHold(&leaf);
  ASSERT_TRUE(Engine().SetToKey(tx.get(), Key(120).data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
  ASSERT_EQ(path->GetRefNr(), present.at(120));
  const uint32_t number = static_cast<TqvStaticKeyBstarTreeIndexPath*>(path.get())->GetLeafBlock();
  ASSERT_NE(leaf.Find(tx.get(), number), nullptr) << "the search kept no leaf";
  if (c.Change)
    c.Change();
  else
    EXPECT_NE(leaf.Find(tx.get(), number), nullptr) << "the kept leaf went without a change";
  ASSERT_TRUE(Engine().DeleteKey(tx.get(), Key(120).data(), path.get(), present.at(120)));
  if (!c.Change)
    EXPECT_EQ(leaf.GetNumber(), 0u) << "the delete did not take the kept leaf";
  present.erase(120);
  path->SetLeafHold(nullptr);
  leaf.Release();
  std::vector<TqvRefNr> expected;
  for (const auto& [value, refNr] : present)
    expected.push_back(refNr);
  EXPECT_EQ(Walk(tx.get()), expected);
  Check(fNumber, tx.get());
  EXPECT_FALSE(Engine().SetToKey(tx.get(), Key(120).data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
  tx->Rollback();
}

INSTANTIATE_TEST_SUITE_P(Changes, BstarTreeLeafHoldTest, ::testing::Range(0, 7));

// On a unique index a field count that covers the whole key finds the one
// entry of the key without walking to its neighbours: every search mode
// leaves the path where the search with field count 0 (the whole key)
// leaves it, for keys present, absent, first and last, across leaves.
TEST_F(IndexTableTest, AWholeKeyFieldCountOnAUniqueIndexSearchesAsTheWholeKey)
{
  NewDictionary();
  Fields()->AddField(u"N", u"", qvtInt32, 0, 0, true);
  TqvIndexDescriptor* index =
      Indices()->AddIndex(u"Unique", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
  static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  const int32_t number = index->GetIndexNumber();
  CreateTable();
  TTransactionPtr transaction = NewTransaction(*fManager);
  for (int32_t value = 3; value <= 3000; value += 3) {
    TqvRefNr refNr = 0;
    ASSERT_EQ(AddRecord(transaction.get(), Record({Variant(value)}), refNr), 0);
  }
  transaction->Commit();
  TqvStaticKeyBstarTreeIndexEngine& engine = Index(number);
  TqvIndexPathPtr whole = engine.CreatePath();
  TqvIndexPathPtr counted = engine.CreatePath();
  for (int32_t value : {3, 4, 1500, 1501, 2999, 3000, 3001, 1}) {
    const std::vector<uint8_t> key = KeyOf(number, Record({Variant(value)}));
    for (int32_t mode : {smFirstEqual, smFirstEqualOrNext, smLastEqual, smLastEqualOrPrior}) {
      SCOPED_TRACE(std::to_string(value) + " mode " + std::to_string(mode));
      const bool foundWhole = engine.SetToKey(nullptr, key.data(), nullptr, mode, whole.get(), 0, 0, 0);
      const bool foundCounted = engine.SetToKey(nullptr, key.data(), nullptr, mode, counted.get(), 0, 1, 0);
      EXPECT_EQ(foundCounted, foundWhole);
      EXPECT_EQ(counted->GetPosition(), whole->GetPosition());
      EXPECT_EQ(counted->GetRefNr(), whole->GetRefNr());
      // Both step on to the same next key.
      const bool nextWhole = engine.GetNextKey(nullptr, whole.get(), nullptr);
      EXPECT_EQ(engine.GetNextKey(nullptr, counted.get(), nullptr), nextWhole);
      EXPECT_EQ(counted->GetRefNr(), whole->GetRefNr());
    }
  }
}

// Keys of one signed integer without NULL bitmap, which searches compare
// inline: negative and extreme values keep their order in walks and
// searches, for Int64 and Int32, in trees of several levels; a key with a
// NULL bitmap, a descending or a two-field key stays with the key engine.
TEST_F(IndexTableTest, IntegerKeysComparedInlineKeepTheirOrder)
{
  struct TCase {
    TqvFieldType Type;
    int32_t Width;
  };
  for (const TCase& c : {TCase{qvtInt64, 8}, TCase{qvtInt32, 4}}) {
    SCOPED_TRACE(c.Width);
    CloseTable();
    NewDictionary();
    Fields()->AddField(u"N", u"", c.Type, 0, 0, true);
    Fields()->AddField(u"M", u"", qvtInt32, 0, 0, true);
    const auto addIndex = [&](const char16_t* aName, const TqvKeyDescriptorClass* aKeyClass, bool aDescending,
                              std::vector<int32_t> aFields) {
      TqvIndexDescriptor* index = Indices()->AddIndex(aName, 0, idAllowDuplicates, u"", aKeyClass);
      auto* key = static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor());
      for (int32_t field : aFields)
        key->AddKeyField(field)->SetAscending(!aDescending);
      return index->GetIndexNumber();
    };
    const int32_t plain = addIndex(u"Plain", &TqvNoNullCompKeyDescriptor::ClassInfo, false, {0});
    const int32_t nulls = addIndex(u"Nulls", nullptr, false, {0});
    const int32_t down = addIndex(u"Down", &TqvNoNullCompKeyDescriptor::ClassInfo, true, {0});
    const int32_t two = addIndex(u"Two", &TqvNoNullCompKeyDescriptor::ClassInfo, false, {0, 1});
    CreateTable();
    int32_t offset = -1;
    EXPECT_EQ(Index(plain).GetKeyEngine()->GetIntegerKeyWidth(offset), c.Width);
    EXPECT_EQ(offset, 0);
    for (int32_t other : {nulls, down, two})
      EXPECT_EQ(Index(other).GetKeyEngine()->GetIntegerKeyWidth(offset), 0) << other;

    const int64_t low = c.Width == 8 ? INT64_MIN : INT32_MIN;
    const int64_t high = c.Width == 8 ? INT64_MAX : INT32_MAX;
    std::vector<int64_t> values{low, high, -1, 0, 1, low + 1, high - 1, -256, 256, -65536, 65536};
    for (int64_t i = 0; i < 3000; ++i)
      values.push_back((i % 2 ? -1 : 1) * (i * 7919 % 100003) * (c.Width == 8 ? 92233720368LL : 21474LL));
    std::mt19937 random(7);
    std::shuffle(values.begin(), values.end(), random);
    const auto record = [&](int64_t aValue) {
      return Record({c.Width == 8 ? Variant(aValue) : Variant(int32_t(aValue)), Variant(int32_t(0))});
    };
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (int64_t value : values) {
      TqvRefNr refNr = 0;
      ASSERT_EQ(AddRecord(transaction.get(), record(value), refNr), 0);
    }
    transaction->Commit();
    Check(plain);

    std::vector<int64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> walked;
    TqvIndexPathPtr path = Index(plain).CreatePath();
    path->SetToBegin();
    while (Index(plain).GetNextKey(nullptr, path.get(), nullptr))
      walked.push_back(c.Width == 8 ? qvLoadInt64(path->GetKey()) : qvLoadInt32(path->GetKey()));
    EXPECT_EQ(walked, sorted);
    // Each value found; between two neighbours the next one up.
    for (size_t i = 0; i + 1 < sorted.size(); i += 37) {
      std::vector<uint8_t> key = KeyOf(plain, record(sorted[i]));
      ASSERT_TRUE(Index(plain).SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
      EXPECT_TRUE(path->IsOnRecord());
      if (sorted[i] + 1 < sorted[i + 1]) {
        key = KeyOf(plain, record(sorted[i] + 1));
        ASSERT_TRUE(
            Index(plain).SetToKey(nullptr, key.data(), nullptr, smFirstEqualOrNext, path.get(), 0, 0, 0));
        EXPECT_EQ(c.Width == 8 ? qvLoadInt64(path->GetKey()) : qvLoadInt32(path->GetKey()), sorted[i + 1]);
      }
    }
  }
}

// Inserts of one transaction go straight into the last leaf while their
// key lies beyond the last one it took, which the appends compare in place
// for a plain text key and for an Int64 key: keys that rise, with keys
// between those already in after every few (sharing their first eight or
// more bytes, or negative after positive ones), end where their order puts
// them, and an insert through a path leaves the path on its own key.
TEST_F(IndexTableTest, KeysBelowTheLastAppendedOneLeaveTheAppendsForTheirPlace)
{
  for (const TqvFieldType type : {qvtNullString, qvtInt64}) {
    SCOPED_TRACE(int(type));
    const bool text = type == qvtNullString;
    CloseTable();
    NewDictionary();
    Fields()->AddField(u"K", u"", type, text ? 24 : 0, 0, true);
    TqvIndexDescriptor* index =
        Indices()->AddIndex(u"ByK", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    const int32_t number = index->GetIndexNumber();
    CreateTable();
    // The i-th rising key, and one just above the j-th (below the (j+1)-th).
    char buffer[32];
    const auto value = [&](int64_t i, bool aAbove) -> platform::Variant {
      if (!text)
        return platform::Variant(int64_t((i - 1500) * 4 + (aAbove ? 1 : 0)));
      std::snprintf(buffer, sizeof buffer, "abcdefgh%06lld%s", static_cast<long long>(i), aAbove ? "x" : "");
      return platform::Variant(platform::Utf8ToUtf16(buffer));
    };
    std::vector<platform::Variant> order;
    for (int64_t i = 0; i < 3000; ++i) {
      order.push_back(value(i, false));
      if (i % 7 == 6)
        order.push_back(value(i - 5, true));
    }
    TTransactionPtr transaction = NewTransaction(*fManager);
    std::vector<std::pair<std::vector<uint8_t>, TqvRefNr>> entries;
    TqvStaticKeyBstarTreeIndexEngine& engine = Index(number);
    TqvIndexPathPtr path = engine.CreatePath();
    for (const platform::Variant& key : order) {
      const std::vector<uint8_t> record = Record({key});
      TqvRefNr refNr = 0;
      ASSERT_EQ(AddRecord(transaction.get(), record, refNr), 0);
      entries.emplace_back(KeyOf(number, record), refNr);
    }
    // One more rising key, into this index alone through a path: the path
    // stands on it.
    const std::vector<uint8_t> lastKey = KeyOf(number, Record({value(3000, false)}));
    const TqvRefNr lastRefNr = entries.back().second + 1;
    ASSERT_TRUE(engine.InsertKey(transaction.get(), lastKey.data(), path.get(), lastRefNr));
    EXPECT_TRUE(path->IsOnRecord());
    EXPECT_EQ(path->GetRefNr(), lastRefNr);
    EXPECT_EQ(std::memcmp(path->GetKey(), lastKey.data(), lastKey.size()), 0);
    EXPECT_FALSE(engine.GetNextKey(transaction.get(), path.get(), nullptr));
    entries.emplace_back(lastKey, lastRefNr);
    Check(number, transaction.get());

    std::sort(entries.begin(), entries.end(), [&](const auto& aA, const auto& aB) {
      return engine.GetKeyEngine()->CompareKeysFull(aA.first.data(), aB.first.data()) < 0;
    });
    std::vector<TqvRefNr> expected;
    for (const auto& entry : entries)
      expected.push_back(entry.second);
    std::vector<TqvRefNr> walked;
    path->SetToBegin();
    while (engine.GetNextKey(transaction.get(), path.get(), nullptr))
      walked.push_back(path->GetRefNr());
    EXPECT_EQ(walked, expected);
    transaction->Rollback();
  }
}

// On an index that holds each integer key once every key is found at its
// own entry, and a key next to one (between two entries, or beyond the
// ends) is not found and leads to the entry above it: for Int64 and Int32
// keys with extreme values, and for the record numbers of the sequential
// index, in trees of several levels; for keys that rise evenly and for keys
// that rise ever faster (or slower) through each leaf, where the slot the
// leaf's first and last keys place a key at lies far from its entry.
TEST_F(IndexTableTest, UniqueIntegerKeysAndRecordNumbersAreFoundAtTheirEntries)
{
  // Every held number and its neighbours, ascending, with whether the index
  // holds them.
  using TProbes = std::vector<std::pair<std::vector<uint8_t>, bool>>;
  const auto probes = [](const std::vector<int64_t>& aHeld, int64_t aMin, int64_t aMax,
                         const std::function<std::vector<uint8_t>(int64_t)>& aKey) {
    const std::set<int64_t> held(aHeld.begin(), aHeld.end());
    std::set<int64_t> all;
    for (int64_t value : held) {
      all.insert(value);
      if (value > aMin)
        all.insert(value - 1);
      if (value < aMax)
        all.insert(value + 1);
    }
    TProbes result;
    for (int64_t value : all)
      result.emplace_back(aKey(value), held.count(value) > 0);
    return result;
  };
  const auto search = [&](int32_t aIndex, const TProbes& aProbes) {
    TqvStaticKeyBstarTreeIndexEngine& engine = Index(aIndex);
    TqvIndexPathPtr path = engine.CreatePath();
    size_t next = 0;
    for (size_t i = 0; i < aProbes.size(); ++i) {
      const auto& [key, held] = aProbes[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(engine.SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0), held);
      // The first held key at or above the probe.
      next = std::max(next, i);
      while (next < aProbes.size() && !aProbes[next].second)
        ++next;
      engine.SetToKey(nullptr, key.data(), nullptr, smFirstEqualOrNext, path.get(), 0, 0, 0);
      ASSERT_EQ(path->IsOnRecord(), next < aProbes.size());
      if (next < aProbes.size())
        EXPECT_EQ(engine.GetKeyEngine()->CompareKeysFull(path->GetKey(), aProbes[next].first.data()), 0);
    }
  };
  for (const bool even : {true, false}) {
    for (const TqvFieldType type : {qvtInt64, qvtInt32}) {
      const bool wide = type == qvtInt64;
      SCOPED_TRACE(wide ? "Int64" : "Int32");
      SCOPED_TRACE(even ? "evenly" : "unevenly");
      CloseTable();
      NewDictionary();
      Fields()->AddField(u"N", u"", type, 0, 0, true);
      TqvIndexDescriptor* index =
          Indices()->AddIndex(u"Unique", 0, idUnique, u"", &TqvNoNullCompKeyDescriptor::ClassInfo);
      static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
      const int32_t unique = index->GetIndexNumber();
      CreateTable();
      const int64_t low = wide ? INT64_MIN : INT32_MIN;
      const int64_t high = wide ? INT64_MAX : INT32_MAX;
      std::vector<int64_t> values{low, high, low + 1, high - 2};
      for (int64_t i = 0; i < 3000; ++i)
        values.push_back(i * 3 - 4500 + i % 2);
      if (!even) {
        // Growing by 1 % a key: convex above zero, concave below it.
        values.resize(4);
        for (int64_t i = 0; i < 1500; ++i) {
          const int64_t value = i + int64_t(std::pow(1.01, double(i)));
          values.push_back(value);
          values.push_back(-value);
        }
      }
      std::mt19937 random(11);
      std::shuffle(values.begin(), values.end(), random);
      const auto record = [&](int64_t aValue) { return Record({wide ? Variant(aValue) : Variant(int32_t(aValue))}); };
      TTransactionPtr transaction = NewTransaction(*fManager);
      std::vector<int64_t> refNrs;
      for (int64_t value : values) {
        TqvRefNr refNr = 0;
        ASSERT_EQ(AddRecord(transaction.get(), record(value), refNr), 0);
        refNrs.push_back(refNr);
      }
      transaction->Commit();
      Check(unique);
      search(unique, probes(values, low, high, [&](int64_t aValue) { return KeyOf(unique, record(aValue)); }));
      const std::vector<uint8_t> any = NewRecord();
      search(0, probes(refNrs, INT64_MIN, INT64_MAX, [&](int64_t aRefNr) { return KeyOf(0, any, aRefNr); }));
    }
  }
}

// Keys of one signed integer with a NULL bitmap are compared inline too, by
// the NULL bit first: with NULLs first and at the bottom, walks and
// searches keep the key engine's order, NULLs included, over trees of
// several levels.
TEST_F(IndexTableTest, NullableIntegerKeysComparedInlineKeepTheKeyEnginesOrder)
{
  for (const TqvNullBehaviour nulls : {nbTop, nbBottom}) {
    SCOPED_TRACE(nulls == nbTop ? "NULLs first" : "NULLs at the bottom");
    CloseTable();
    NewDictionary();
    Fields()->AddField(u"N", u"", qvtInt64, 0, 0, false);
    TqvIndexDescriptor* descriptor = Indices()->AddIndex(u"Nullable", 0, idAllowDuplicates, u"", nullptr);
    static_cast<TqvCompKeyDescriptor*>(descriptor->GetKeyDescriptor())->AddKeyField(0)->SetNullBehaviour(nulls);
    const int32_t number = descriptor->GetIndexNumber();
    CreateTable();
    TqvStaticKeyBstarTreeIndexEngine& index = Index(number);
    const auto* compKeys = platform::As<TqvCompKeyEngine>(index.GetKeyEngine());
    ASSERT_NE(compKeys, nullptr);
    const TqvIntegerKeyLayout layout = compKeys->GetIntegerKeyLayout();
    ASSERT_EQ(layout.Width, 8);
    EXPECT_NE(layout.NullMask, 0);
    EXPECT_EQ(layout.NullOrder, nulls == nbTop ? 1 : -1);

    // Values around zero and the extremes, every tenth row NULL.
    std::vector<std::optional<int64_t>> values{INT64_MIN, INT64_MAX, -1, 0, 1};
    for (int64_t i = 0; i < 3000; ++i)
      values.push_back(i % 10 == 0 ? std::nullopt : std::optional<int64_t>((i % 2 ? -1 : 1) * (i * 7919 % 100003)));
    std::mt19937 random(11);
    std::shuffle(values.begin(), values.end(), random);
    const auto record = [&](const std::optional<int64_t>& aValue) {
      return Record({aValue ? Variant(*aValue) : Variant::Null()});
    };
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (const std::optional<int64_t>& value : values) {
      TqvRefNr refNr = 0;
      ASSERT_EQ(AddRecord(transaction.get(), record(value), refNr), 0);
    }
    transaction->Commit();
    Check(number);

    // The walk in the key engine's order: its comparison of whole keys
    // never finds a key after its successor.
    TqvBaseKeyEngine* keys = index.GetKeyEngine();
    std::vector<std::vector<uint8_t>> walked;
    TqvIndexPathPtr path = index.CreatePath();
    path->SetToBegin();
    while (index.GetNextKey(nullptr, path.get(), nullptr))
      walked.emplace_back(path->GetKey(), path->GetKey() + keys->GetKeyLength());
    ASSERT_EQ(walked.size(), values.size());
    for (size_t i = 1; i < walked.size(); ++i)
      ASSERT_LE(keys->CompareKeysFull(walked[i - 1].data(), walked[i].data()), 0) << i;
    const size_t nullCount = size_t(std::count(values.begin(), values.end(), std::nullopt));
    const size_t firstNull = nulls == nbTop ? 0 : walked.size() - nullCount;
    for (size_t i = 0; i < walked.size(); ++i)
      EXPECT_EQ(keys->KeyHasNull(walked[i].data()), i >= firstNull && i < firstNull + nullCount) << i;

    // A NULL key finds the NULLs; each value is found, and between two
    // neighbours the next one up.
    std::vector<uint8_t> key = KeyOf(number, record(std::nullopt));
    ASSERT_TRUE(index.SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
    EXPECT_TRUE(keys->KeyHasNull(path->GetKey()));
    std::vector<int64_t> sorted;
    for (const std::optional<int64_t>& value : values)
      if (value)
        sorted.push_back(*value);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i + 1 < sorted.size(); i += 37) {
      key = KeyOf(number, record(sorted[i]));
      ASSERT_TRUE(index.SetToKey(nullptr, key.data(), nullptr, smFirstEqual, path.get(), 0, 0, 0));
      EXPECT_EQ(qvLoadInt64(path->GetKey() + layout.At), sorted[i]);
      if (sorted[i] + 1 < sorted[i + 1]) {
        key = KeyOf(number, record(sorted[i] + 1));
        ASSERT_TRUE(index.SetToKey(nullptr, key.data(), nullptr, smFirstEqualOrNext, path.get(), 0, 0, 0));
        EXPECT_FALSE(keys->KeyHasNull(path->GetKey()));
        EXPECT_EQ(qvLoadInt64(path->GetKey() + layout.At), sorted[i + 1]);
      }
    }
  }
}

}  // namespace
}  // namespace qvseIndexEngineStaticKeyBstarTree_test
}  // namespace quill::test
