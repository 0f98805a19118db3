// The B*-tree against a model (std::multiset) under random inserts and
// deletes, for every duplicates mode, with keys so large that nodes hold a
// handful of entries: splits, borrows, merges and root changes happen all
// the time. Every operation is followed by the full invariant check and a
// comparison with the model. The default run is short; the "slow" build
// (QUILL_BSTAR_FULL_MODEL) runs millions of operations.
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/storage/index/IndexTestSupport.h"

namespace quill::test {
namespace qvseIndexEngineStaticKeyBstarTreeModel_test {
namespace {

#if QUILL_BSTAR_FULL_MODEL
constexpr int32_t kOperations = 250000;
#else
constexpr int32_t kOperations = 4000;
#endif
// Operations per transaction.
constexpr int32_t kCommitEvery = 400;

// (A, RefNr) with A = LLONG_MIN for NULL, which sorts first.
using TModelEntry = std::pair<int64_t, TqvRefNr>;

struct TModelCase {
  TqvIndexDuplicates Mode;
  int32_t Pad;  // bytes of the byte-array key field after "A"
};

class BstarTreeModelTest : public IndexTableTest, public ::testing::WithParamInterface<TModelCase> {
 protected:
  void SetUp() override
  {
    IndexTableTest::SetUp();
    NewDictionary();
    Fields()->AddField(u"A", u"", qvtInt32, 0, 0, false);
    Fields()->AddField(u"Pad", u"", qvtByteArray, GetParam().Pad, 0, false);
    fNumber = AddIndex(u"Model", GetParam().Mode, {0, 1})->GetIndexNumber();
    CreateTable();
    fEngine = &Index(fNumber);
  }

  std::vector<uint8_t> KeyFor(int64_t aValue)
  {
    std::vector<uint8_t> record = NewRecord();
    if (aValue != LLONG_MIN)
      Fields()->SetRecordFieldValue(record.data(), 0, platform::Variant(int32_t(aValue)));
    std::vector<uint8_t> pad(size_t(GetParam().Pad), 0x5A);
    Fields()->SetRecordFieldData(1, record.data(), pad.data());
    return KeyOf(fNumber, record);
  }

  // A of a key: the NULL bitmap's first bit, then the Int32 segment.
  static int64_t ValueOf(const std::vector<uint8_t>& aKey)
  {
    return (aKey[0] & 1) != 0 ? LLONG_MIN : int64_t(qvLoadInt32(aKey.data() + 1));
  }

  bool Accepts(const std::multiset<TModelEntry>& aModel, const TModelEntry& aEntry) const
  {
    if (aModel.count(aEntry) != 0)
      return false;
    const auto equal = aModel.lower_bound({aEntry.first, LLONG_MIN});
    const bool keyPresent = equal != aModel.end() && equal->first == aEntry.first;
    switch (GetParam().Mode) {
      case idUnique: return !keyPresent;
      case idUniqueIgnoreNulls: return aEntry.first == LLONG_MIN || !keyPresent;
      default: return true;
    }
  }

  void Compare(const std::multiset<TModelEntry>& aModel, TqvBaseTransaction* aTransaction, int32_t aStep)
  {
    TBstarTreeReport report = CheckBstarTree(*fEngine, aTransaction);
    ASSERT_EQ(report.Error, "") << "step " << aStep;
    ASSERT_EQ(report.Entries.size(), aModel.size()) << "step " << aStep;
    auto model = aModel.begin();
    for (const TBstarEntry& entry : report.Entries) {
      ASSERT_EQ(ValueOf(entry.Key), model->first) << "step " << aStep;
      ASSERT_EQ(entry.RefNr, model->second) << "step " << aStep;
      ++model;
    }
    fMaxHeight = std::max(fMaxHeight, report.Height);

  }

  // The model's neighbour of an entry that is not (any more) in it.
  static const TModelEntry* After(const std::multiset<TModelEntry>& aModel, const TModelEntry& aEntry)
  {
    auto it = aModel.upper_bound(aEntry);
    return it == aModel.end() ? nullptr : &*it;
  }
  static const TModelEntry* Before(const std::multiset<TModelEntry>& aModel, const TModelEntry& aEntry)
  {
    auto it = aModel.lower_bound(aEntry);
    return it == aModel.begin() ? nullptr : &*std::prev(it);
  }

  int32_t fNumber = 0;
  TqvStaticKeyBstarTreeIndexEngine* fEngine = nullptr;
  int32_t fMaxHeight = 0;
};

TEST_P(BstarTreeModelTest, RandomInsertsAndDeletesKeepEveryInvariant)
{
  const TqvBstarTreeGeometry& geometry = fEngine->GetGeometry();
  ASSERT_LE(geometry.LeafCapacity, 7);
  ASSERT_LE(geometry.InternalCapacity, 8);
  std::mt19937 random(uint32_t(GetParam().Mode) * 7919u + uint32_t(GetParam().Pad));
  std::multiset<TModelEntry> model;
  TqvRefNr nextRefNr = 1;
  int32_t target = 150;  // the model grows towards it, then shrinks to 0
  int64_t inserted = 0;
  int64_t refused = 0;
  TTransactionPtr tx = NewTransaction(*fManager);
  TqvIndexPathPtr path = fEngine->CreatePath();
  for (int32_t step = 0; step < kOperations; ++step) {
    if (step % kCommitEvery == kCommitEvery - 1) {
      tx->Commit();
      tx = NewTransaction(*fManager);
    }
    if (target > 0 && model.size() >= size_t(target))
      target = 0;
    else if (target == 0 && model.empty())
      target = 60 + int32_t(random() % 400);
    const bool growing = target > 0;
    const uint32_t dice = random() % 100;
    if (model.empty() || (growing ? dice < 70 : dice < 25)) {
      // Insert: every tenth key is NULL; with duplicates a small value
      // range makes equal keys common; now and then an entry that is
      // present already, or a present key with a new RefNr.
      TModelEntry entry;
      // RefNrs of both signs of the block half, to order them as signed.
      entry.second = (random() % 2 ? 0 : int64_t(0x40000000) << 32) + nextRefNr++;
      if (!model.empty() && dice % 13 == 0) {
        entry = *std::next(model.begin(), long(random() % model.size()));
      } else if (!model.empty() && dice % 7 == 0) {
        entry.first = std::next(model.begin(), long(random() % model.size()))->first;
      } else {
        const uint32_t range = GetParam().Mode == idAllowDuplicates ? 60 : 3000;
        entry.first = random() % 10 == 0 ? LLONG_MIN : int64_t(random() % range);
      }
      const bool accept = Accepts(model, entry);
      const std::vector<uint8_t> key = KeyFor(entry.first);
      const bool withPath = random() % 2 == 0;
      ASSERT_EQ(fEngine->InsertKey(tx.get(), key.data(), withPath ? path.get() : nullptr, entry.second), accept)
          << "step " << step;
      if (accept) {
        model.insert(entry);
        ++inserted;
        if (withPath) {
          ASSERT_TRUE(path->IsOnRecord());
          ASSERT_EQ(path->GetRefNr(), entry.second);
        }
      } else {
        ++refused;
      }
    } else if (dice % 20 == 0) {
      // An entry that is not there: refused, nothing changes.
      const TModelEntry entry{int64_t(random() % 60), nextRefNr + 5};
      const std::vector<uint8_t> key = KeyFor(entry.first);
      ASSERT_FALSE(fEngine->DeleteKey(tx.get(), key.data(), nullptr, entry.second)) << "step " << step;
    } else {
      const TModelEntry entry = *std::next(model.begin(), long(random() % model.size()));
      const std::vector<uint8_t> key = KeyFor(entry.first);
      if (random() % 2 == 0) {
        ASSERT_TRUE(fEngine->DeleteKey(tx.get(), key.data(), nullptr, entry.second)) << "step " << step;
        model.erase(model.find(entry));
      } else {
        // Through a path on the entry: afterwards it stands between the
        // entry's neighbours, deleted.
        ASSERT_TRUE(fEngine->SetToKey(tx.get(), key.data(), nullptr, smExact, path.get(), entry.second, 0, 0));
        ASSERT_TRUE(path->IsOnRecord());
        ASSERT_EQ(path->GetRefNr(), entry.second);
        ASSERT_TRUE(fEngine->DeleteKey(tx.get(), key.data(), path.get(), entry.second)) << "step " << step;
        model.erase(model.find(entry));
        EXPECT_EQ(path->GetStatusCode(), model.empty() ? qvErrBOF : qvErrRecDeleted) << "step " << step;
        TqvIndexPathPtr back = path->Clone();
        const TModelEntry* next = After(model, entry);
        const TModelEntry* prior = Before(model, entry);
        ASSERT_EQ(fEngine->GetNextKey(tx.get(), path.get(), nullptr), next != nullptr) << "step " << step;
        if (next)
          ASSERT_EQ(path->GetRefNr(), next->second) << "step " << step;
        ASSERT_EQ(fEngine->GetPriorKey(tx.get(), back.get(), nullptr), prior != nullptr) << "step " << step;
        if (prior)
          ASSERT_EQ(back->GetRefNr(), prior->second) << "step " << step;
      }
    }
    Compare(model, tx.get(), step);
    if (HasFatalFailure())
      return;
  }
  tx->Commit();
  Compare(model, nullptr, kOperations);
  // The run went through real shapes: deep trees and refused keys.
  EXPECT_GE(fMaxHeight, 3);
  EXPECT_GT(inserted, kOperations / 4);
  EXPECT_GT(refused, 0);
}

// Key sizes 500, 700 and 1000 bytes: leaves of 7, 5 and 4 entries, internal
// nodes of 8 or 7, 5, and 4 (the least that is allowed).
const TModelCase kModelCases[] = {
    {idUnique, 495},  {idUniqueIgnoreNulls, 495}, {idAllowDuplicates, 495},
    {idUnique, 695},  {idUniqueIgnoreNulls, 695}, {idAllowDuplicates, 695},
    {idUnique, 995},  {idUniqueIgnoreNulls, 995}, {idAllowDuplicates, 995},
};

std::string CaseName(const ::testing::TestParamInfo<TModelCase>& aInfo)
{
  static const char* const kModes[] = {"Unique", "UniqueExceptNull", "Duplicates"};
  return std::string(kModes[aInfo.param.Mode]) + "_Key" + std::to_string(aInfo.param.Pad + 5);
}

INSTANTIATE_TEST_SUITE_P(AllModes, BstarTreeModelTest, ::testing::ValuesIn(kModelCases), CaseName);

}  // namespace
}  // namespace qvseIndexEngineStaticKeyBstarTreeModel_test
}  // namespace quill::test
