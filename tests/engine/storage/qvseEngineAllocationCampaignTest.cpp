// Allocation-failure campaign of the storage engine on real tables
// (EngineWorkload.h): each allocation of an operation fails in turn, once
// and from then on (the test allocator of AllocationCount.h, on the calling
// thread), inside
// - opening the folder's tables (dictionary, record, index, BLOB,
//   auto-increment and stream engines),
// - running a transaction: records inserted, changed and deleted with their
//   keys and BLOBs, streams, nested levels committed and rolled back, the
//   commit with its journal,
// - recovering a folder from a complete journal.
// Every failure must reach the caller as an engine exception with a code or
// as an out-of-memory error (9473 once converted), never as another
// exception; after it the engine objects are freed, the folder recovered and
// reopened: the tables hold the state before the operation or after it and
// every engine's structure is sound, and no allocation is left behind (the
// count of live allocations is back where it was; a case that leaves some
// is run again, and must not leave more).
// The default build fails every 29th allocation of a phase and the last one;
// QUILL_ENGINE_FULL_CAMPAIGN=1 (the "slow" program) fails each. Both print
// the number of failure points.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/EngineWorkload.h"
#include "tests/engine/storage/index/AllocationCount.h"

#ifndef QUILL_ENGINE_FULL_CAMPAIGN
#define QUILL_ENGINE_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvseEngineAllocationCampaign_test {
namespace {

using namespace workload;
using platform::TFileFaults;

constexpr bool kFull = QUILL_ENGINE_FULL_CAMPAIGN != 0;
constexpr long kShortStride = 29;
const Tqv1xJournalEngineClass& kJournal = Tqv1xRollbackJournalEngine::ClassInfo;

// How an operation under failing allocations ended.
struct TOutcome {
  bool Raised = false;
  TqvErrorCode Code = 0;  // of an engine exception; 9473 for out of memory
  std::string Foreign;    // an exception that is neither
  bool Failed = false;    // an allocation failed
};

class EngineAllocationFixture : public StorageTest {
 protected:
  EngineAllocationFixture() { PreferMemoryFolder(); }
  void TearDown() override
  {
    StopFailingAllocations();
    TFileFaults::Disarm();
    StorageTest::TearDown();
  }

  fs::path Dir() const { return TempDir() / "db"; }
  fs::path Saved(const std::string& aName) const { return TempDir() / aName; }
  std::u16string Folder() const { return platform::Utf8ToUtf16(Dir().string()); }
  void Save(const std::string& aName) const
  {
    fs::remove_all(Saved(aName));
    fs::copy(Dir(), Saved(aName));
  }
  void Restore(const std::string& aName) const
  {
    fs::remove_all(Dir());
    fs::copy(Saved(aName), Dir());
  }

  // Runs aAction with the aNth allocation failing (0: none), once or from
  // then on.
  static TOutcome Attempt(long aNth, bool aPersistent, const std::function<void()>& aAction, long* aCount = nullptr)
  {
    TOutcome outcome;
    FailAllocations(aNth, aPersistent);
    try {
      aAction();
    } catch (const EqvBaseException& e) {
      outcome.Raised = true;
      outcome.Code = e.GetErrorCode();
      if (outcome.Code == 0)
        outcome.Foreign = "an engine exception without code: " + platform::Utf16ToUtf8(e.GetErrorMessage());
    } catch (const platform::EOutOfMemory&) {
      outcome.Raised = true;
      outcome.Code = qvErrNoMemory;
    } catch (const std::bad_alloc&) {
      outcome.Raised = true;
      outcome.Code = qvErrNoMemory;
    } catch (const std::exception& e) {
      outcome.Raised = true;
      outcome.Foreign = e.what();
    }
    outcome.Failed = AllocationFailed();
    const long count = StopFailingAllocations();
    if (aCount)
      *aCount = count;
    return outcome;
  }

  // The folder recovered and reopened holds aBefore or aAfter (only
  // aAfter when aDone) and is sound.
  void RecoverAndCheck(const TModel& aBefore, const TModel& aAfter, bool aDone, const std::string& aWhere)
  {
    try {
      kJournal.Recover(Folder());
    } catch (const EqvBaseException& e) {
      FAIL() << aWhere << ": recovery failed: " << platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_TRUE(JournalsLeft(Dir()).empty()) << aWhere << ": a journal is left";
    TWorkloadDatabase database(Dir());
    TState state = database.Read();
    const std::string after = database.Difference(state, aAfter);
    const std::string before =
        aDone ? std::string("the operation was reported done") : database.Difference(state, aBefore);
    ASSERT_TRUE(after.empty() || before.empty())
        << aWhere << ": neither the state after (" << after << ") nor before (" << before << ")";
    ASSERT_EQ(database.Check(), "") << aWhere;
  }

  // One phase: aSetUp brings the folder to its start (outside the
  // failures), aOperation is the operation that fails, aCleanUp frees what
  // it left (outside the failures). Each failure point is checked as the
  // header says; answers the number of points.
  int64_t Phase(const std::string& aName, const std::function<void()>& aSetUp,
                const std::function<void()>& aOperation, const std::function<void()>& aCleanUp,
                const TModel& aBefore, const TModel& aAfter)
  {
    // The run without failures counts the allocations, and a second one
    // fills what is made once per process.
    long total = 0;
    for (int run = 0; run < 2; ++run) {
      aSetUp();
      const TOutcome outcome = Attempt(0, false, aOperation, &total);
      aCleanUp();
      EXPECT_FALSE(outcome.Raised) << aName << ": " << outcome.Code << " " << outcome.Foreign;
    }
    int64_t points = 0;
    for (long n = 1; n <= total; ++n) {
      if (!kFull && n % kShortStride != 0 && n != total)
        continue;
      for (const bool persistent : {false, true}) {
        const std::string where = aName + ", allocation " + std::to_string(n) + " of " + std::to_string(total) +
                                  (persistent ? " and on" : "");
        // The case from the start to the recovered folder: what it left of
        // the live allocations.
        auto runCase = [&] {
          const long live = LiveAllocations();
          aSetUp();
          const TOutcome outcome = Attempt(n, persistent, aOperation);
          aCleanUp();
          fForeign += !outcome.Foreign.empty();
          EXPECT_TRUE(outcome.Foreign.empty()) << where << ": " << outcome.Foreign;
          EXPECT_TRUE(outcome.Failed) << where << ": no allocation failed";
          // A failure the engine got over itself leaves the operation done.
          RecoverAndCheck(aBefore, aAfter, !outcome.Raised, where);
          fDamaged += HasFatalFailure();
          return std::make_pair(outcome, LiveAllocations() - live);
        };
        auto [outcome, left] = runCase();
        if (HasFailure())
          return points;
        if (left > 0) {
          // Made once and kept (a cache) or leaked: the same case again
          // must not leave more.
          auto [again, more] = runCase();
          fLeaks += more > 0;
          EXPECT_LE(more, 0) << where << ": " << left << " then " << more << " allocations left behind";
        }
        if (HasFailure())
          return points;
        ++points;
      }
    }
    return points;
  }

  // Failure points that damaged the folder, leaked, or raised another
  // exception than the engine's.
  int64_t fDamaged = 0;
  int64_t fLeaks = 0;
  int64_t fForeign = 0;
};

#if QUILL_ENGINE_FULL_CAMPAIGN
using EngineAllocationFull = EngineAllocationFixture;
#define QUILL_ENGINE_ALLOCATION EngineAllocationFull
#else
using EngineAllocation = EngineAllocationFixture;
#define QUILL_ENGINE_ALLOCATION EngineAllocation
#endif

TEST_F(QUILL_ENGINE_ALLOCATION, EachFailingAllocationIsReportedAndLeavesAStateBeforeOrAfter)
{
  const auto start = std::chrono::steady_clock::now();
  const std::vector<TTransaction> transactions = FixedTransactions(true);
  std::vector<TModel> models{InitialModel()};
  for (const TTransaction& transaction : transactions)
    models.push_back(Apply(models.back(), transaction));
  TWorkloadDatabase::Create(Dir());
  Save("state0");
  for (size_t c = 1; c <= transactions.size(); ++c) {
    TWorkloadDatabase database(Dir());
    database.Run(transactions[c - 1], kJournal, uint32_t(c));
    Save("state" + std::to_string(c));
  }

  int64_t points = 0;
  std::unique_ptr<TWorkloadDatabase> database;
  auto close = [&] { database.reset(); };

  // Opening the tables.
  points += Phase(
      "open", [&] { Restore("state1"); }, [&] { database = std::make_unique<TWorkloadDatabase>(Dir()); }, close,
      models[1], models[1]);
  if (HasFailure())
    return;

  // The transactions, each from the state before it.
  for (size_t c = 1; c <= transactions.size(); ++c) {
    points += Phase(
        "transaction " + std::to_string(c),
        [&] {
          Restore("state" + std::to_string(c - 1));
          database = std::make_unique<TWorkloadDatabase>(Dir());
        },
        [&] { database->Run(transactions[c - 1], kJournal, uint32_t(c)); }, close, models[c - 1], models[c]);
    if (HasFailure())
      return;
  }

  // The recovery of a complete journal: the second transaction crashed
  // while its table files were written.
  {
    Restore("state1");
    int64_t operations = 0;
    {
      TWorkloadDatabase counting(Dir());
      TFileFaults::Arm();
      counting.Run(transactions[1], kJournal, 2);
      operations = TFileFaults::OperationCount();
      TFileFaults::Disarm();
    }
    bool found = false;
    for (int64_t k = operations; k > 0 && !found; --k) {
      Restore("state1");
      {
        TWorkloadDatabase crashing(Dir());
        TFileFaults::CrashAtOperation(k);
        try {
          crashing.Run(transactions[1], kJournal, 2);
        } catch (const EqvBaseException&) {
        }
      }
      TFileFaults::PowerLoss();
      found = !JournalsLeft(Dir()).empty();
    }
    ASSERT_TRUE(found) << "no crash state with a journal";
    Save("crashed");
    points += Phase(
        "recovery", [&] { Restore("crashed"); }, [&] { kJournal.Recover(Folder()); }, [] {}, models[1], models[2]);
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "engine allocation campaign: " << points << " failing allocations, " << fDamaged
            << " left a damaged folder, " << fLeaks << " leaked, " << fForeign << " raised a non-engine exception ("
            << seconds << " s)" << std::endl;
  RecordProperty("allocation_failures", std::to_string(points));
}

}  // namespace
}  // namespace qvseEngineAllocationCampaign_test
}  // namespace quill::test
