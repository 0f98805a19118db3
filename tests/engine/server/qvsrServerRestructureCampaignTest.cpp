// Fault campaigns of pack and restructure (the application packs its task
// table at every exit, so neither may ever cost the table):
// - Crash campaign: a crash at an I/O operation of a pack or restructure,
//   met as a power loss (only synced data kept), as a power loss tearing the
//   latest unsynced write, and as a killed process (everything written
//   kept); then the engine starts again and opens the folder: the table
//   holds exactly its rows, in the layout before or after, never empty,
//   never doubled, and no backup or intent file is left.
// - Failure campaign: each directory-entry change (create, rename, delete),
//   each file sync and each folder sync of a pack fails in turn, once and
//   from then on: the table is intact at once (or, when the failure
//   persisted, after the folder is opened again), with nothing left over.
// The crash campaign runs on the driver of FaultCampaign.h. The default run
// takes every fifth crash point as a power loss and a sample of the
// failures; QUILL_RESTRUCTURE_FULL_CAMPAIGN=1 (the "slow" program) takes
// every point three ways and prints the number of states.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/FileFaults.h"
#include "tests/engine/server/FaultCampaign.h"
#include "tests/engine/server/RestructureTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"

#ifndef QUILL_RESTRUCTURE_FULL_CAMPAIGN
#define QUILL_RESTRUCTURE_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvsrServerRestructureCampaign_test {
namespace {

using platform::TFileFaults;
using K = platform::TFileOpKind;

constexpr bool kFull = QUILL_RESTRUCTURE_FULL_CAMPAIGN != 0;

class RestructureCampaignTest : public RestructureTest {
 protected:
  RestructureCampaignTest() { PreferMemoryFolder(); }
  void TearDown() override
  {
    TFileFaults::Disarm();
    RestructureTest::TearDown();
  }

  // A new engine over an empty folder holding the table "T".
  void Fresh()
  {
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      std::filesystem::remove_all(entry.path());
    Restart();
    fModel = WriteTable(*fEngine, Folder(), u"T", TaskDictionary(true).get(), MakeRows(24), 5);
  }

  // Runs a pack or a restructure of "T" to its end; answers its result.
  TqvErrorCode Run(bool aRestructure)
  {
    TqvAbstractTaskInfo* task = nullptr;
    TqvErrorCode code = aRestructure
                            ? fDatabase->TableRestructure(u"T", u"", WiderDictionary().get(), nullptr, false, task)
                            : fDatabase->TablePack(u"T", u"", task);
    if (code == 0) {
      code = WaitResult(task);
      task->Free();
    }
    return code;
  }

  // The table as the next start of the engine finds it; answers its
  // field count (4 before a restructure, 5 after).
  int32_t ExpectIntact(const std::string& aState, bool aRestart)
  {
    SCOPED_TRACE(aState);
    if (aRestart)
      Restart();
    EXPECT_TRUE(FilesWith("_backup").empty()) << aState;
    EXPECT_TRUE(FilesWith(".qvswap").empty()) << aState;
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    EXPECT_TRUE(table) << aState;
    if (!table)
      return 0;
    const int32_t fields = table->GetDictionary()->GetFieldsDescriptor()->GetFieldCount();
    EXPECT_TRUE(fields == 4 || fields == 5) << aState;
    EXPECT_EQ(ReadRows(*table), fModel) << aState;
    EXPECT_EQ(ReadChildValues(*table).size(), 24u) << aState;
    return fields;
  }

  int64_t CountOperations(bool aRestructure, K aKind, bool aAll)
  {
    Fresh();
    TFileFaults::Arm();
    EXPECT_EQ(Run(aRestructure), 0);
    const int64_t count = aAll ? TFileFaults::OperationCount() : TFileFaults::OperationCount(aKind);
    TFileFaults::Disarm();
    return count;
  }

  // A pack or a restructure as a workload of the campaign driver: one
  // step, whose state is told by the field count.
  class TTaskWorkload : public campaign::TWorkload {
   public:
    TTaskWorkload(RestructureCampaignTest& aTest, bool aRestructure) : fTest(aTest), fRestructure(aRestructure) {}
    std::string Name() const override { return fRestructure ? "restructure" : "pack"; }
    int32_t StepCount() const override { return 1; }
    void Fresh() override { fTest.Fresh(); }
    campaign::TRunOutcome Run() override
    {
      const TqvErrorCode code = fTest.Run(fRestructure);
      return {code == 0 ? 1 : 0, code, {}};
    }
    void Stop() override
    {
      fTest.fSession = nullptr;
      fTest.fDatabase = nullptr;
      fTest.fEngine.reset();
    }
    // A pack keeps the layout: its states all count as before it.
    int32_t Check(const std::string& aWhere, int32_t) override
    {
      return fTest.ExpectIntact(aWhere, true) == 5 ? 1 : 0;
    }

   private:
    RestructureCampaignTest& fTest;
    bool fRestructure;
  };

  void CrashCampaign(bool aRestructure)
  {
    TTaskWorkload workload(*this, aRestructure);
    const campaign::TCounts counts = campaign::CrashCampaign(workload, {kFull, 5, 7});
    EXPECT_GT(counts.Operations, 20);
    // The crash points reach past the swap: some states keep the new
    // layout.
    if (aRestructure && !HasFailure()) {
      EXPECT_GT(counts.After.count(1) ? counts.After.at(1) : 0, 0);
      EXPECT_GT(counts.After.count(0) ? counts.After.at(0) : 0, 0);
    }
  }

  std::vector<TRow> fModel;
};

TEST_F(RestructureCampaignTest, ACrashDuringAPackNeverCostsTheTable)
{
  CrashCampaign(false);
}

TEST_F(RestructureCampaignTest, ACrashDuringARestructureNeverCostsTheTable)
{
  CrashCampaign(true);
}

TEST_F(RestructureCampaignTest, EachFailingEntryChangeOrSyncOfAPackLeavesTheTableIntact)
{
  int64_t states = 0;
  for (K kind : {K::fokEntry, K::fokSync, K::fokFolderSync}) {
    const int64_t count = CountOperations(false, kind, false);
    ASSERT_GT(count, 0);
    for (int64_t nth = 1; nth <= count; ++nth) {
      if (!kFull && nth > 3 && nth < count - 8)
        continue;
      for (bool persistent : {false, true}) {
        Fresh();
        TFileFaults::FailOperation(kind, nth, EIO, persistent);
        const TqvErrorCode code = Run(false);
        TFileFaults::Disarm();
        const std::string state = "kind " + std::to_string(int(kind)) + ", operation " + std::to_string(nth) +
                                  " of " + std::to_string(count) + (persistent ? ", persistent" : ", once") +
                                  ", pack answered " + std::to_string(code);
        // A failure that passed at once was dealt with at once; one that
        // persisted may leave the resolution to the next open.
        ExpectIntact(state, persistent);
        ++states;
        if (HasFailure())
          return;
      }
    }
  }
  if (kFull)
    std::cout << "pack: " << states << " failure states\n";
}

}  // namespace
}  // namespace qvsrServerRestructureCampaign_test
}  // namespace quill::test
