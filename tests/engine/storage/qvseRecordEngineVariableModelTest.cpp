// Random inserts, changes and deletes of variable records, compared with a
// map of what the table must hold, across commits, rollbacks and reopens.
// The default run is moderate; QUILL_VARIABLE_FULL_MODEL (CTest label
// "slow") runs a large one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "tests/engine/storage/VariableRecordTestSupport.h"

namespace quill::test {
namespace qvseRecordEngineVariableModel_test {
namespace {

#ifdef QUILL_VARIABLE_FULL_MODEL
constexpr int kRounds = 300;
constexpr int kChangesPerRound = 600;
constexpr int kCheckEvery = 10;
#else
constexpr int kRounds = 60;
constexpr int kChangesPerRound = 100;
constexpr int kCheckEvery = 1;
#endif

class VariableModelTest : public VariableRecordTest {
 protected:
  // Mostly short texts, some that fill half a block, a few near a whole
  // one: growth forces moves, shrinking brings records home.
  size_t TextLength()
  {
    const uint32_t kind = fRandom() % 100;
    if (kind < 70)
      return fRandom() % 60;
    if (kind < 90)
      return 100 + fRandom() % 800;
    return 1200 + fRandom() % 800;
  }

  void Verify(TqvBaseTransaction* aTransaction, const std::map<TqvRefNr, TBytes>& aModel)
  {
    ASSERT_EQ(Count(aTransaction), int32_t(aModel.size()));
    for (const auto& [refNr, record] : aModel)
      ASSERT_EQ(Read(aTransaction, refNr), record) << refNr;
    const std::vector<TqvRefNr> walk = Walk(aTransaction);
    std::set<TqvRefNr> keys;
    for (const auto& item : aModel)
      keys.insert(item.first);
    ASSERT_EQ(walk.size(), aModel.size());
    ASSERT_EQ(std::set<TqvRefNr>(walk.begin(), walk.end()), keys);
    // Backwards the same records in the opposite order (the chain's blocks
    // are freed and used again between the walks).
    const std::vector<TqvRefNr> back = Walk(aTransaction, true);
    ASSERT_EQ(std::vector<TqvRefNr>(back.rbegin(), back.rend()), walk);
    CheckHeap(aTransaction);
  }

  std::mt19937 fRandom{20240611};
};

TEST_F(VariableModelTest, RandomChangesMatchAModelAcrossCommitsRollbacksAndReopens)
{
  Build(2000, u"Smart");
  std::map<TqvRefNr, TBytes> model;
  std::vector<TqvRefNr> keys;
  std::map<TqvRefNr, TBytes> committed;
  std::vector<TqvRefNr> committedKeys;
  int32_t nr = 1;
  int moves = 0;
  for (int round = 0; round < kRounds; ++round) {
    TTransactionPtr transaction = NewTransaction(*fManager);
    for (int change = 0; change < kChangesPerRound; ++change) {
      const uint32_t kind = fRandom() % 100;
      if (keys.empty() || kind < 40) {
        const TBytes record = Record(nr++, TextLength());
        const TqvRefNr refNr = Add(transaction.get(), record);
        ASSERT_TRUE(model.emplace(refNr, record).second) << refNr;
        keys.push_back(refNr);
        continue;
      }
      const size_t index = fRandom() % keys.size();
      const TqvRefNr refNr = keys[index];
      if (kind < 75) {
        const TBytes record = Record(nr++, TextLength());
        TBytes old(static_cast<size_t>(fLength));
        fEngine->ModifyRecord(transaction.get(), record.data(), old.data(), refNr);
        ASSERT_EQ(old, model[refNr]) << refNr;
        model[refNr] = record;
        moves += Segment(transaction.get(), refNr).size() == 9;
      } else {
        fEngine->DeleteRecord(transaction.get(), refNr);
        model.erase(refNr);
        keys[index] = keys.back();
        keys.pop_back();
      }
    }
    if (round % 5 == 4)
      Verify(transaction.get(), model);
    if (fRandom() % 100 < 20) {
      Rollback(transaction);
      model = committed;
      keys = committedKeys;
    } else {
      Commit(transaction);
      committed = model;
      committedKeys = keys;
    }
    if (round % 8 == 7)
      Reopen();
    if (round % kCheckEvery == 0 || round + 1 == kRounds)
      Verify(nullptr, model);
    if (HasFatalFailure())
      return;
  }
  EXPECT_GT(moves, 0);
  EXPECT_GT(model.size(), 100u);
}

}  // namespace
}  // namespace qvseRecordEngineVariableModel_test
}  // namespace quill::test
