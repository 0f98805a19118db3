// A damaged index answers with an error code and never reads outside a
// block or walks forever; a change that fails half-way marks the index,
// which is then refused until it is rebuilt.
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseIndexEngineStaticKeyBstarTreeDamage_test {
namespace {

class BstarTreeDamageTest : public BstarTreeTest {
 protected:
  void SetUp() override
  {
    BstarTreeTest::SetUp();
    Build(idUnique, 695);  // five keys to a leaf
    TTransactionPtr tx = NewTransaction(*fManager);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < 60; ++i)
      values.push_back(i * 2);
    fRefNrs = Put(tx.get(), values);
    tx->Commit();
    ASSERT_GE(Check(fNumber).Height, 3);
    fFirstDataBlock = uint32_t(qvRefNrBlock(fRefNrs[0]));
  }

  // The nodes of the tree by kind, found from the root.
  void Nodes(TqvBaseTransaction* aTransaction, std::vector<uint32_t>& aInternal, std::vector<uint32_t>& aLeaves)
  {
    std::vector<uint32_t> pending{uint32_t(Root(aTransaction))};
    const TqvBstarTreeGeometry& g = Engine().GetGeometry();
    while (!pending.empty()) {
      const uint32_t number = pending.back();
      pending.pop_back();
      const std::vector<uint8_t> node = ReadBlock(aTransaction, number);
      if (node[qvBstarTypeAt] == qvBstarLeaf) {
        aLeaves.push_back(number);
        continue;
      }
      aInternal.push_back(number);
      for (int32_t i = 0; i <= qvLoadUInt16(node.data() + qvBstarCountAt); ++i)
        pending.push_back(qvLoadUInt32(node.data() + g.ChildAt(i)));
    }
  }

  // The first and the last leaf of the chain.
  std::pair<uint32_t, uint32_t> Ends(TqvBaseTransaction* aTransaction, const std::vector<uint32_t>& aLeaves)
  {
    std::pair<uint32_t, uint32_t> ends{0, 0};
    for (uint32_t leaf : aLeaves) {
      const std::vector<uint8_t> node = ReadBlock(aTransaction, leaf);
      if (qvLoadInt32(node.data() + qvBstarPrevAt) == -1)
        ends.first = leaf;
      if (qvLoadInt32(node.data() + qvBstarNextAt) == -1)
        ends.second = leaf;
    }
    return ends;
  }

  // Changes a block inside the transaction.
  void Damage(TqvBaseTransaction* aTransaction, uint32_t aBlock, const std::function<void(uint8_t*)>& aChange)
  {
    TqvPinnedBlock block = fAccess->GetBlock(aTransaction, aBlock, true, 0);
    aChange(block.Data());
  }

  // Every reading operation; answers the error code of the first that
  // raises (0 when none does). Walks are capped so that a loop fails the
  // test instead of hanging it.
  TqvErrorCode ReadAll(TqvBaseTransaction* aTransaction)
  {
    return ErrorOf([&] {
      TqvIndexPathPtr path = Engine().CreatePath();
      for (int32_t value : {-1, 0, 31, 57, 119, 200})
        for (int32_t mode = 0; mode <= 10; ++mode)
          Engine().SetToKey(aTransaction, Key(value).data(), nullptr, mode, path.get(), 0, 0, 0);
      int32_t steps = 0;
      path->SetToBegin();
      while (Engine().GetNextKey(aTransaction, path.get(), nullptr))
        ASSERT_LT(++steps, 1000);
      steps = 0;
      while (Engine().GetPriorKey(aTransaction, path.get(), nullptr))
        ASSERT_LT(++steps, 1000);
      const TqvRangeBound none;
      Engine().IterateNext(aTransaction, path.get(), nullptr, nullptr, none, none, nullptr, nullptr, nullptr, nullptr);
      Engine().IteratePrior(aTransaction, path.get(), nullptr, nullptr, none, none, nullptr, nullptr, nullptr,
                            nullptr);
      for (int32_t recNo : {1, 30, 60, 61}) {
        Engine().RecNoSet(aTransaction, recNo, false, nullptr, nullptr, none, none, path.get());
        int32_t number = 0;
        Engine().RecNoGet(aTransaction, path.get(), true, number, nullptr, nullptr, none, none);
      }
      int32_t count = 0;
      const std::vector<uint8_t> low = Key(3);
      const std::vector<uint8_t> high = Key(101);
      TqvRangeBound from;
      from.Key = low.data();
      from.Active = 1;
      TqvRangeBound to = from;
      to.Key = high.data();
      Engine().EstimateRangeCount(aTransaction, from, false, count, to);
      EXPECT_GE(count, 0);
    });
  }

  std::vector<TqvRefNr> fRefNrs;
  uint32_t fFirstDataBlock = 0;
};

TEST_F(BstarTreeDamageTest, DamagedNodesAnswerTheirCodes)
{
  const TqvBstarTreeGeometry& g = Engine().GetGeometry();
  std::vector<uint32_t> internal;
  std::vector<uint32_t> leaves;
  {
    TTransactionPtr tx = NewTransaction(*fManager);
    Nodes(tx.get(), internal, leaves);
    tx->Rollback();
  }
  ASSERT_GE(internal.size(), 2u);
  ASSERT_GE(leaves.size(), 4u);
  const uint32_t root = internal[0];
  const uint32_t leaf = leaves[leaves.size() / 2];
  const auto [first, last] = Ends(nullptr, leaves);
  struct TCase {
    const char* What;
    uint32_t Block;
    std::function<void(uint8_t*)> Change;
    TqvErrorCode Code;
  };
  const TCase cases[] = {
      {"leaf count above the capacity", leaf,
       [&](uint8_t* aData) { qvStoreUInt16(aData + qvBstarCountAt, uint16_t(g.LeafCapacity + 1)); },
       qvErrIndexCorrupt},
      {"leaf window past the block", leaf,
       [&](uint8_t* aData) {
         qvStoreUInt16(aData + qvBstarWindowAt, uint16_t(g.LeafCapacity - 1));
         qvStoreUInt16(aData + qvBstarCountAt, 2);
       },
       qvErrIndexCorrupt},
      {"internal count above the capacity", root,
       [&](uint8_t* aData) { qvStoreUInt16(aData + qvBstarCountAt, uint16_t(g.InternalCapacity + 1)); },
       qvErrIndexCorrupt},
      {"internal window not at 0", root, [&](uint8_t* aData) { qvStoreUInt16(aData + qvBstarWindowAt, 1); },
       qvErrIndexCorrupt},
      {"unknown node type", root, [&](uint8_t* aData) { aData[qvBstarTypeAt] = 7; }, qvErrIndexCorrupt},
      {"child outside the file", root, [&](uint8_t* aData) { qvStoreUInt32(aData + g.ChildAt(0), 0x7FFFFFF0); },
       qvErrBadBlockNumber},
      {"child is the file header", root, [&](uint8_t* aData) { qvStoreUInt32(aData + g.ChildAt(1), 0); },
       qvErrBadBlockNumber},
      {"child is a data block", root,
       [&](uint8_t* aData) { qvStoreUInt32(aData + g.ChildAt(0), fFirstDataBlock); }, qvErrNotIndexBlock},
      {"next leaf outside the file", leaf, [&](uint8_t* aData) { qvStoreInt32(aData + qvBstarNextAt, 0x7FFFFFF0); },
       qvErrBadBlockNumber},
      {"next leaf is an internal node", leaf,
       [&](uint8_t* aData) { qvStoreInt32(aData + qvBstarNextAt, int32_t(root)); }, qvErrIndexCorrupt},
      // The last leaf leads back to the first (whose link agrees): a loop.
      {"leaf chain loop", last, [&](uint8_t* aData) { qvStoreInt32(aData + qvBstarNextAt, int32_t(first)); },
       qvErrIndexCorrupt},
      {"empty leaf", leaf, [&](uint8_t* aData) { qvStoreUInt16(aData + qvBstarCountAt, 0); }, qvErrIndexCorrupt},
      // Walks step through it without searching; a walk whose path is
      // found again by search could otherwise come back to an entry.
      {"leaf entries out of order", leaf,
       [&](uint8_t* aData) {
         const int32_t start = qvLoadUInt16(aData + qvBstarWindowAt);
         std::vector<uint8_t> entry(aData + g.LeafKeyAt(start), aData + g.LeafKeyAt(start + 1));
         std::memmove(aData + g.LeafKeyAt(start), aData + g.LeafKeyAt(start + 1), entry.size());
         std::memcpy(aData + g.LeafKeyAt(start + 1), entry.data(), entry.size());
       },
       qvErrIndexCorrupt},
      // A key twice in a unique index, in entry order (by RefNr), in a
      // leaf that a step cannot take from the path (its index number is
      // wrong): every step finds the path again by key, which lands on the
      // later entry, and a backward walk would go back to the earlier one
      // for ever.
      {"key twice in a unique index", leaf,
       [&](uint8_t* aData) {
         const int32_t start = qvLoadUInt16(aData + qvBstarWindowAt);
         std::memcpy(aData + g.LeafKeyAt(start + 1), aData + g.LeafKeyAt(start + 2), size_t(g.KeySize));
         aData[qvBstarIndexAt] ^= 0x40;
       },
       qvErrIndexCorrupt},
  };
  for (const TCase& c : cases) {
    TTransactionPtr tx = NewTransaction(*fManager);
    Damage(tx.get(), c.Block, c.Change);
    if (c.Block == last && std::string(c.What) == "leaf chain loop")
      Damage(tx.get(), first, [&](uint8_t* aData) { qvStoreInt32(aData + qvBstarPrevAt, int32_t(last)); });
    EXPECT_EQ(ReadAll(tx.get()), c.Code) << c.What;
    tx->Rollback();
  }
  TTransactionPtr tx = NewTransaction(*fManager);
  EXPECT_EQ(ReadAll(tx.get()), 0);
  tx->Rollback();
}

TEST_F(BstarTreeDamageTest, RandomDamageAnswersCodesAndNeverCrashes)
{
  std::vector<uint32_t> internal;
  std::vector<uint32_t> leaves;
  {
    TTransactionPtr tx = NewTransaction(*fManager);
    Nodes(tx.get(), internal, leaves);
    tx->Rollback();
  }
  std::vector<uint32_t> nodes = internal;
  nodes.insert(nodes.end(), leaves.begin(), leaves.end());
  std::mt19937 random(11);
  int32_t refused = 0;
  for (int32_t round = 0; round < 150; ++round) {
    TTransactionPtr tx = NewTransaction(*fManager);
    // A few bytes of the node headers and first entries.
    for (int32_t k = 0; k < 1 + round % 3; ++k) {
      const uint32_t block = nodes[random() % nodes.size()];
      const int32_t at = 24 + int32_t(random() % 60);
      const auto value = uint8_t(random());
      Damage(tx.get(), block, [&](uint8_t* aData) { aData[at] = value; });
    }
    const TqvErrorCode code = ReadAll(tx.get());
    EXPECT_TRUE(code == 0 || code == qvErrIndexCorrupt || code == qvErrBadBlockNumber || code == qvErrNotIndexBlock ||
                code == qvErrFileCorrupt)
        << "round " << round << " code " << code;
    refused += code != 0;
    // Changes meet the damage too.
    const TqvErrorCode change = ErrorOf([&] {
      Engine().InsertKey(tx.get(), Key(33).data(), nullptr, 12345);
      Engine().DeleteKey(tx.get(), Key(40).data(), nullptr, fRefNrs[20]);
    });
    EXPECT_TRUE(change == 0 || change == qvErrIndexCorrupt || change == qvErrBadBlockNumber ||
                change == qvErrNotIndexBlock || change == qvErrFileCorrupt)
        << "round " << round << " code " << change;
    tx->Rollback();
  }
  EXPECT_GT(refused, 30);
}

TEST_F(BstarTreeDamageTest, ADamagedIndexIsDroppedAndRebuilt)
{
  std::vector<uint32_t> internal;
  std::vector<uint32_t> leaves;
  TTransactionPtr tx = NewTransaction(*fManager);
  Nodes(tx.get(), internal, leaves);
  // A child that is a data block of the records: dropping the keys must
  // leave it alone.
  Damage(tx.get(), internal[0], [&](uint8_t* aData) {
    qvStoreUInt32(aData + Engine().GetGeometry().ChildAt(0), fFirstDataBlock);
  });
  EXPECT_EQ(ReadAll(tx.get()), qvErrNotIndexBlock);
  ASSERT_EQ(fIndices->RebuildIndex(tx.get(), fNumber), 0);
  const TBstarTreeReport report = Check(fNumber, tx.get());
  EXPECT_EQ(report.Entries.size(), 60u);
  EXPECT_EQ(ReadAll(tx.get()), 0);
  // The records are all there, their block included.
  int32_t records = 0;
  fRecords->GetRecordCount(tx.get(), records);
  EXPECT_EQ(records, 60);
  std::vector<uint8_t> record(size_t(Fields()->GetRecordLength()));
  for (TqvRefNr refNr : fRefNrs)
    fRecords->ReadRecord(tx.get(), record.data(), refNr);
  tx->Commit();
}

TEST_F(BstarTreeDamageTest, AChangeThatFailsHalfWayMarksTheIndexUntilItIsRebuilt)
{
  for (const bool commit : {false, true}) {
    // The index is full enough that the next key splits a leaf; the file
    // cannot grow, so the split fails after the leaf was fetched.
    TTransactionPtr tx = NewTransaction(*fManager);
    const uint32_t maximum = fFile->GetMaxBlockCount();
    fFile->SetMaxBlockCount(fFile->GetTransactionBlockCount() > 0 ? fFile->GetTransactionBlockCount()
                                                                  : fFile->GetCommittedBlockCount());
    int32_t value = 1;
    TqvErrorCode code = 0;
    for (; value < 120 && code == 0; value += 2)
      code = ErrorOf([&] { Engine().InsertKey(tx.get(), Key(value).data(), nullptr, 100000 + value); });
    fFile->SetMaxBlockCount(maximum);
    ASSERT_EQ(code, qvErrTableFull);
    {
      std::u16string message;
      TqvIndexPathPtr path = Engine().CreatePath();
      EXPECT_EQ(ErrorOf([&] { Engine().SetToKey(tx.get(), Key(2).data(), nullptr, 0, path.get(), 0, 0, 0); },
                        &message),
                qvErrIndexCorrupt);
      EXPECT_NE(message.find(u"must be rebuilt"), std::u16string::npos);
      EXPECT_EQ(ErrorOf([&] { Engine().InsertKey(tx.get(), Key(3).data(), nullptr, 77); }), qvErrIndexCorrupt);
    }
    if (!commit) {
      // Rolled back, the index is as it was and usable.
      tx->Rollback();
      EXPECT_EQ(ReadAll(nullptr), 0);
      EXPECT_EQ(Check(fNumber).Entries.size(), 60u);
      continue;
    }
    // Committed, the mark stays with the file ...
    tx->Commit();
    ReopenEngines();
    EXPECT_EQ(ReadAll(nullptr), qvErrIndexCorrupt);
    // ... until the index is rebuilt from the records.
    TTransactionPtr rebuild = NewTransaction(*fManager);
    ASSERT_EQ(fIndices->RebuildIndex(rebuild.get(), fNumber), 0);
    rebuild->Commit();
    EXPECT_EQ(ReadAll(nullptr), 0);
    EXPECT_EQ(Walk(nullptr), fRefNrs);
  }
}

}  // namespace
}  // namespace qvseIndexEngineStaticKeyBstarTreeDamage_test
}  // namespace quill::test
