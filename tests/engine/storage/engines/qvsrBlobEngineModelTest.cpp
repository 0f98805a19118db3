// Random writes, truncations, deletions and reads of BLOBs on both BLOB
// engines, compared with byte vectors of what each BLOB must hold, inside
// transactions, across commits, rollbacks and reopens; at the end every
// BLOB is deleted and no block of a BLOB may be left. The default run is
// moderate; QUILL_BLOB_FULL_MODEL (CTest label "slow") runs a large one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/engines/BlobTestSupport.h"

namespace quill::test {
namespace qvsrBlobEngineModel_test {
namespace {

#ifdef QUILL_BLOB_FULL_MODEL
constexpr int kRounds = 240;
constexpr int kChangesPerRound = 60;
constexpr uint32_t kLargeWrite = 1 << 20;
#else
constexpr int kRounds = 60;
constexpr int kChangesPerRound = 40;
constexpr uint32_t kLargeWrite = 96 << 10;
#endif

using TModel = std::map<TqvBlobNr, TBytes>;

// An engine and a block-size index.
struct TModelCase {
  std::u16string_view Engine;
  int32_t BlockSizeIndex;
};

void PrintTo(const TModelCase& aCase, std::ostream* aStream)
{
  *aStream << platform::Utf16ToUtf8(aCase.Engine) << " blocks " << aCase.BlockSizeIndex;
}

class BlobModelTest : public BlobTableTest, public ::testing::WithParamInterface<TModelCase> {
 protected:
  // Mostly small writes, some of a few blocks, a few large ones.
  uint32_t WriteSize()
  {
    const uint32_t kind = fRandom() % 100;
    if (kind < 50)
      return 1 + fRandom() % 40;
    if (kind < 85)
      return 1 + fRandom() % 9000;
    return 1 + fRandom() % kLargeWrite;
  }

  // Content and length of every BLOB, and the storage of all of them.
  void Verify(TqvBaseTransaction* aTransaction, const TModel& aModel)
  {
    std::vector<TqvBlobNr> numbers;
    for (const auto& [nr, bytes] : aModel) {
      ASSERT_EQ(Length(aTransaction, nr), bytes.size()) << nr;
      ASSERT_EQ(Read(aTransaction, nr), bytes) << nr;
      // Pieces of one random size at multiples of it, whose starts fall on
      // many offsets inside the BLOB (and now and then on the end of a
      // segment). A sample of them: every read of a chain walks it from its
      // start, so reading a large BLOB in small pieces would be quadratic.
      const uint32_t piece = 1 + fRandom() % 3000;
      const uint32_t slots = uint32_t(bytes.size() / piece) + 1;
      for (int i = 0; i < 48; ++i) {
        const uint32_t at = (i == 0 ? slots - 1 : fRandom() % slots) * piece;
        const TBytes part = Read(aTransaction, nr, at, piece);
        const size_t end = std::min<size_t>(bytes.size(), size_t(at) + piece);
        ASSERT_EQ(part, TBytes(bytes.begin() + std::min<size_t>(at, end), bytes.begin() + end))
            << nr << " at " << at << " in pieces of " << piece;
      }
      numbers.push_back(nr);
    }
    ASSERT_EQ(CheckBlobStorage(*fEngine, aTransaction, numbers), "");
  }

  std::mt19937 fRandom{20240612};
};

TEST_P(BlobModelTest, RandomChangesMatchByteVectorsAcrossCommitsRollbacksAndReopens)
{
  Build(GetParam().Engine, GetParam().BlockSizeIndex);
  TModel model;
  TModel committed;
  int trees = 0;
  for (int round = 0; round < kRounds; ++round) {
    TTransactionPtr transaction = NewTransaction(*fManager);
    TqvBaseTransaction* tx = transaction.get();
    for (int change = 0; change < kChangesPerRound; ++change) {
      const uint32_t kind = fRandom() % 100;
      if (model.empty() || kind < 12) {
        const TqvBlobNr nr = Create(tx);
        ASSERT_TRUE(model.emplace(nr, TBytes()).second) << nr;
        continue;
      }
      auto it = model.begin();
      std::advance(it, fRandom() % model.size());
      const TqvBlobNr nr = it->first;
      TBytes& bytes = it->second;
      if (kind < 50) {
        // A write at any offset up to the length, often at the end.
        const uint32_t offset =
            fRandom() % 3 == 0 ? uint32_t(bytes.size()) : uint32_t(fRandom() % (bytes.size() + 1));
        const TBytes data = Pattern(WriteSize(), fRandom());
        Write(tx, nr, offset, data);
        if (offset + data.size() > bytes.size())
          bytes.resize(offset + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + offset);
      } else if (kind < 62) {
        // 4 KB appends.
        for (int i = 0; i < 4; ++i) {
          const TBytes data = Pattern(4096, fRandom());
          Write(tx, nr, uint32_t(bytes.size()), data);
          bytes.insert(bytes.end(), data.begin(), data.end());
        }
      } else if (kind < 77) {
        const uint32_t length = fRandom() % 4 == 0 ? 0 : uint32_t(fRandom() % (bytes.size() + 1));
        fEngine->TruncateBlob(tx, length, nr);
        bytes.resize(length);
      } else if (kind < 85) {
        fEngine->DeleteBlob(tx, nr);
        model.erase(it);
      } else {
        const uint32_t offset = uint32_t(fRandom() % (bytes.size() + 2));
        const uint32_t count = fRandom() % 20000;
        TBytes expected;
        if (offset < bytes.size())
          expected.assign(bytes.begin() + offset, bytes.begin() + std::min<size_t>(bytes.size(), offset + count));
        ASSERT_EQ(Read(tx, nr, offset, count), expected) << nr << " " << offset << " " << count;
      }
      if (HasFatalFailure())
        return;
    }
    if (round % 4 == 3)
      Verify(tx, model);
    if (fRandom() % 100 < 25) {
      Rollback(transaction);
      model = committed;
    } else {
      Commit(transaction);
      committed = model;
    }
    if (round % 6 == 5)
      Reopen();
    Verify(nullptr, model);
    if (HasFatalFailure())
      return;
    for (const auto& item : model)
      trees += item.second.size() > 20000;
  }
  EXPECT_GT(trees, 0);
  EXPECT_GT(model.size(), 5u);

  // Everything deleted: no block of a BLOB is left.
  TTransactionPtr transaction = NewTransaction(*fManager);
  for (const auto& item : model)
    fEngine->DeleteBlob(transaction.get(), item.first);
  Commit(transaction);
  Reopen();
  const auto census = Census(nullptr);
  for (const char* kind : {"QVHD", "QVHM", "QVBH"})
    EXPECT_EQ(census.count(kind), 0u) << kind;
  EXPECT_EQ(CheckBlobStorage(*fEngine, nullptr, {}), "");
}

// The storage check finds BLOBs that share or leak storage, and damage.
TEST_P(BlobModelTest, StorageCheckFindsFaults)
{
  Build(GetParam().Engine, GetParam().BlockSizeIndex);
  TTransactionPtr transaction = NewTransaction(*fManager);
  TqvBaseTransaction* tx = transaction.get();
  std::vector<TqvBlobNr> blobs;
  for (uint32_t size : {0u, 7u, 5000u, 300000u}) {
    blobs.push_back(Create(tx));
    Write(tx, blobs.back(), 0, Pattern(size, size));
  }
  Commit(transaction);
  EXPECT_EQ(CheckBlobStorage(*fEngine, nullptr, blobs), "");
  const std::vector<TqvBlobNr> leaked(blobs.begin(), blobs.end() - 1);
  EXPECT_NE(CheckBlobStorage(*fEngine, nullptr, leaked), "");
  std::vector<TqvBlobNr> twice = blobs;
  twice.push_back(blobs[2]);
  EXPECT_NE(CheckBlobStorage(*fEngine, nullptr, twice), "");
  std::vector<TqvBlobNr> unknown = blobs;
  unknown.push_back(blobs[3] + 999);
  EXPECT_NE(CheckBlobStorage(*fEngine, nullptr, unknown), "");

  // A length that its storage does not hold: the last block of a chain, or
  // the last end of a tree, one byte longer.
  transaction = NewTransaction(*fManager);
  tx = transaction.get();
  const TqvBlobNr big = blobs[3];
  if (GetParam().Engine == kSimple) {
    TqvPinnedBlock first = fAccess->GetBlock(tx, uint32_t(big), true, 0);
    qvStoreUInt32(first.Data() + 21, qvLoadUInt32(first.Data() + 21) + 1);
  } else {
    auto& engine = static_cast<TqvSegmentedBlobEngine&>(*fEngine);
    TqvHeapSegment root =
        engine.GetHeapEngine()->GetSegment(tx, true, qvRefNrSlot(TqvRefNr(big)), qvRefNrBlock(TqvRefNr(big)));
    ASSERT_EQ(root.Data[0], 5);
    uint8_t* lastEnd = root.Data + root.Length - 4;
    qvStoreUInt32(lastEnd, qvLoadUInt32(lastEnd) + 1);
  }
  const std::string fault = CheckBlobStorage(*fEngine, tx, blobs);
  EXPECT_NE(fault, "");
  Rollback(transaction);
  EXPECT_EQ(CheckBlobStorage(*fEngine, nullptr, blobs), "");
}

// 4 KB blocks, and 64 KB blocks, whose segments and block counts reach the
// limits of their 16-bit sizes.
INSTANTIATE_TEST_SUITE_P(Engines, BlobModelTest,
                         ::testing::Values(TModelCase{kSegmented, 0}, TModelCase{kSimple, 0},
                                           TModelCase{kSegmented, 4}, TModelCase{kSimple, 4}),
                         [](const ::testing::TestParamInfo<TModelCase>& aInfo) {
                           return std::string(aInfo.param.Engine == kSegmented ? "Segmented" : "Simple") +
                                  (aInfo.param.BlockSizeIndex == 0 ? "4KB" : "64KB");
                         });

}  // namespace
}  // namespace qvsrBlobEngineModel_test
}  // namespace quill::test
