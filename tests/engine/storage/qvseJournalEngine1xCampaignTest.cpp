// Fault campaigns of the commit protocol and the recovery, on the file
// layer's fault hook. Multi-block, multi-file commits run the way the buffer
// manager runs them (see JournalTestSupport.h).
// - Crash campaign: a crash at every I/O operation of a sequence of
//   commits, met four ways (unsynced data dropped by a power loss; that
//   with the latest unsynced write torn; that with the latest unsynced write
//   kept and the one before it torn, as a disk writing out of order leaves
//   it; everything written kept), then
//   recovery: the tables hold exactly the state after the commits that
//   completed, or after the one in flight too. The full run also crashes
//   the recovery itself at every operation and recovers again.
// - Failure campaign: each read, write, sync, resize (growth and
//   truncation), directory entry change and folder sync fails in turn, in
//   the commits and in the recovery: the operation reports the error, and
//   the files recover, with and without a power loss after the failure.
// The default build runs the crash campaign over every scenario and a
// short failure campaign; QUILL_JOURNAL_FULL_CAMPAIGN=1 (the "slow"
// program) runs the failure campaign over every scenario too and crashes
// the recoveries. Both print the number of crash states. The folder lies in
// memory where it can.
#include "engine/storage/qvseJournalEngine1x.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/JournalTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/support/TestSupport.h"

#ifndef QUILL_JOURNAL_FULL_CAMPAIGN
#define QUILL_JOURNAL_FULL_CAMPAIGN 0
#endif

namespace quill {
namespace qvseJournalEngine1xCampaign_test {
namespace {

using namespace test::journal;
using platform::TFileFaults;
using K = platform::TFileOpKind;

constexpr bool kFull = QUILL_JOURNAL_FULL_CAMPAIGN != 0;

const Tqv1xJournalEngineClass& kMode0 = Tqv1xJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode1 = Tqv1xCommitJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode2 = Tqv1xRollbackJournalEngine::ClassInfo;

struct TScenario {
  std::string Name;
  const Tqv1xJournalEngineClass* Writer;
  const Tqv1xJournalEngineClass* Recoverer;
  std::vector<TTableSpec> Tables;
  std::vector<uint32_t> InitialBlocks;
  std::vector<std::vector<TChange>> Commits;
};

// How a run of a scenario's commits ended.
struct TRun {
  int Done = 0;                        // commits that completed
  bool Raised = false;                 // a commit reported an error
  TCommitRunner::TPhase Phase{};       // how far the failing commit got
  std::vector<int64_t> TableSyncOps;   // of the first commit
};

class JournalCampaignFixture : public test::TempDirTest {
 protected:
  JournalCampaignFixture() { PreferMemoryFolder(); }
  void TearDown() override
  {
    TFileFaults::Disarm();
    TempDirTest::TearDown();
  }

  void Load(const TScenario& aScenario)
  {
    fScenario = &aScenario;
    fFolder = std::make_unique<TTestFolder>(TempDir() / "db", aScenario.Tables);
    fs::create_directories(fFolder->Dir());
    fStates.clear();
    TFolderState state;
    for (size_t t = 0; t < aScenario.Tables.size(); ++t)
      state.push_back(NewTable(int(t), aScenario.InitialBlocks[t], aScenario.Tables[t].SizeIndex));
    fStates.push_back(state);
    for (size_t c = 0; c < aScenario.Commits.size(); ++c)
      fStates.push_back(Apply(aScenario.Tables, fStates.back(), aScenario.Commits[c], uint32_t(c + 1)));
  }

  // Writes the start state and runs the commits with the hook armed;
  // aPlan plans the fault. Stops at the first commit that fails.
  template <class F>
  TRun RunCommits(F aPlan)
  {
    fFolder->RemoveJournals();
    fFolder->Write(fStates[0]);
    TRun run;
    TCommitRunner runner(*fFolder);
    runner.OpenTables();
    TFileFaults::Arm();
    aPlan();
    for (size_t c = 0; c < fScenario->Commits.size(); ++c) {
      try {
        runner.Commit(*fScenario->Writer, uint32_t(8 + c), fStates[c], fStates[c + 1], fScenario->Commits[c]);
      } catch (const std::exception&) {
        run.Raised = true;
        run.Phase = runner.Reached();
        break;
      }
      if (c == 0)
        run.TableSyncOps = runner.TableSyncOps();
      ++run.Done;
    }
    return run;
  }

  // Recovers the folder; the tables must hold the state after aDone or
  // (unless aExact) after aDone + 1 commits, and no journal may be left.
  void RecoverAndCheck(int aDone, bool aExact, const std::string& aWhere)
  {
    std::u16string message;
    TqvErrorCode code = 0;
    try {
      fScenario->Recoverer->Recover(fFolder->Folder());
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
      message = e.GetErrorMessage();
    }
    ASSERT_EQ(code, 0) << aWhere << ": " << platform::Utf16ToUtf8(message);
    TFolderState state = fFolder->Read();
    bool matches = state == fStates[size_t(aDone)] ||
                   (!aExact && size_t(aDone) + 1 < fStates.size() && state == fStates[size_t(aDone) + 1]);
    ASSERT_TRUE(matches) << aWhere << ": " << Describe(state) << "; expected after " << aDone << " commits: "
                         << Describe(fStates[size_t(aDone)]);
    ASSERT_TRUE(test::JournalsLeft(fFolder->Dir()).empty()) << aWhere;
  }

  // The folder's files, to start several recoveries from one crash state.
  void Snapshot() const
  {
    fs::remove_all(SnapshotDir());
    fs::copy(fFolder->Dir(), SnapshotDir());
  }
  void Restore() const
  {
    fs::remove_all(fFolder->Dir());
    fs::copy(SnapshotDir(), fFolder->Dir());
  }
  fs::path SnapshotDir() const { return TempDir() / "snapshot"; }

  // Crashes at every operation of the commits; answers the number of crash
  // states checked.
  int64_t CrashCampaign(const TScenario& aScenario, bool aCrashRecovery)
  {
    Load(aScenario);
    RunCommits([] {});
    int64_t total = TFileFaults::OperationCount();
    TFileFaults::Disarm();
    int64_t states = 0;
    for (int64_t k = 1; k <= total + 1; ++k)
      for (const test::TCrashKeeps keeps : test::kCommitCrashKinds) {
        std::string where = aScenario.Name + ", crash at " + std::to_string(k) + " of " + std::to_string(total) +
                            test::CrashKindText(keeps);
        TRun run = RunCommits([&] {
          if (k <= total)
            TFileFaults::CrashAtOperation(k);
        });
        test::EndCrash(keeps);
        ++states;
        if (k > total) {
          EXPECT_EQ(run.Done, int(aScenario.Commits.size())) << where;
        }
        if (aCrashRecovery && !test::JournalsLeft(fFolder->Dir()).empty()) {
          Snapshot();
          for (int64_t m = 1;; ++m) {
            Restore();
            TFileFaults::CrashAtOperation(m);
            try {
              aScenario.Recoverer->Recover(fFolder->Folder());
            } catch (const EqvBaseException&) {
            }
            bool crashed = TFileFaults::Crashed();
            TFileFaults::PowerLoss();
            ++states;
            RecoverAndCheck(run.Done, false, where + ", recovery crashed at " + std::to_string(m));
            if (HasFatalFailure() || !crashed)
              break;
          }
          Restore();
        }
        RecoverAndCheck(run.Done, false, where);
        if (HasFatalFailure())
          return states;
      }
    return states;
  }

  // Fails each operation of each kind in the commits, in turn.
  void CommitFailureCampaign(const TScenario &aScenario) {
    Load(aScenario);
    RunCommits([] {});
    int64_t counts[platform::kFileOpKindCount];
    for (int k = 0; k < platform::kFileOpKindCount; ++k)
      counts[k] = TFileFaults::OperationCount(K(k));
    TFileFaults::Disarm();
    for (int kind = 0; kind < platform::kFileOpKindCount; ++kind)
      for (int64_t n = 1; n <= counts[kind]; ++n)
        for (bool powerLoss : {false, true}) {
          std::string where = aScenario.Name + ", failing operation " + std::to_string(n) + " of kind " +
                              std::to_string(kind) + (powerLoss ? " with power loss" : "");
          TRun run = RunCommits([&] { TFileFaults::FailOperation(K(kind), n, EIO); });
          ASSERT_TRUE(run.Raised) << where << ": the failure was not reported";
          if (powerLoss)
            TFileFaults::PowerLoss();
          TFileFaults::Disarm();
          // A commit that failed before its table writes left no trace.
          RecoverAndCheck(run.Done, run.Phase == TCommitRunner::TPhase::cpJournal, where);
          if (HasFatalFailure())
            return;
        }
  }

  // Fails each operation of each kind in the recovery of a commit cut
  // short after its first table file was synced.
  void RecoveryFailureCampaign(const TScenario& aScenario)
  {
    Load(aScenario);
    TRun clean = RunCommits([] {});
    TFileFaults::Disarm();
    ASSERT_GE(clean.TableSyncOps.size(), 2u) << "the first commit must change two tables";
    RunCommits([&] { TFileFaults::CrashAtOperation(clean.TableSyncOps[0] + 1); });
    TFileFaults::PowerLoss();
    ASSERT_FALSE(fFolder->Journals().empty());
    // Undo goes back before the commit, redo forward after it.
    int32_t writer = aScenario.Writer->GetMode();
    bool undo = writer == 2 || (writer == 0 && aScenario.Recoverer->GetMode() == 2);
    int expected = undo ? 0 : 1;
    Snapshot();
    TFileFaults::Arm();
    aScenario.Recoverer->Recover(fFolder->Folder());
    int64_t counts[platform::kFileOpKindCount];
    for (int k = 0; k < platform::kFileOpKindCount; ++k)
      counts[k] = TFileFaults::OperationCount(K(k));
    // A recovery that succeeded is on the disk.
    TFileFaults::PowerLoss();
    ASSERT_TRUE(fFolder->Read() == fStates[size_t(expected)]) << aScenario.Name;
    ASSERT_TRUE(fFolder->Journals().empty()) << aScenario.Name;
    for (int kind = 0; kind < platform::kFileOpKindCount; ++kind)
      for (int64_t n = 1; n <= counts[kind]; ++n)
        for (bool powerLoss : {false, true}) {
          std::string where = aScenario.Name + ", recovery failing operation " + std::to_string(n) + " of kind " +
                              std::to_string(kind) + (powerLoss ? " with power loss" : "");
          Restore();
          TFileFaults::FailOperation(K(kind), n, EIO);
          TqvErrorCode code = 0;
          try {
            aScenario.Recoverer->Recover(fFolder->Folder());
          } catch (const EqvBaseException& e) {
            code = e.GetErrorCode();
          }
          ASSERT_EQ(code, qvErrRecoveryFailed) << where;
          if (powerLoss)
            TFileFaults::PowerLoss();
          TFileFaults::Disarm();
          RecoverAndCheck(expected, true, where);
          if (HasFatalFailure())
            return;
        }
  }

  const TScenario* fScenario = nullptr;
  std::unique_ptr<TTestFolder> fFolder;
  std::vector<TFolderState> fStates;
};

// Two tables; commits that change blocks of both, append blocks and grow a
// file past its end.
std::vector<TScenario> Scenarios(bool aAll = kFull)
{
  std::vector<std::vector<TChange>> twoCommits{
      {{0, 2}, {1, 1}, {0, 5}},
      {{1, 3}, {0, 2}, {1, 4}, {1, 5}},
  };
  std::vector<std::vector<TChange>> oneCommit{{{0, 3}, {1, 2}, {1, 4}}};
  std::vector<TTableSpec> tables{{"kunden.qvt", 0}, {"notizen.qvt", 1}};
  if (!aAll)
    return {
        {"rollback", &kMode2, &kMode2, tables, {5, 4}, twoCommits},
        {"commit", &kMode1, &kMode1, tables, {5, 4}, oneCommit},
        {"both images", &kMode0, &kMode0, tables, {5, 4}, oneCommit},
    };
  std::vector<std::vector<TChange>> fourCommits{
      {{0, 2}, {1, 1}, {0, 5}, {0, 6}, {0, 7}},
      {{1, 3}, {0, 2}, {1, 4}},
      {{0, 1}, {0, 3}, {0, 4}, {1, 5}, {1, 6}, {1, 2}},
      {{1, 1}, {0, 8}, {0, 2}},
  };
  std::vector<std::vector<TTableSpec>> layouts{tables, {{"kunden.qvt", 2}, {"notizen.qvt", 0}}};
  struct TModes {
    const char* Name;
    const Tqv1xJournalEngineClass* Writer;
    const Tqv1xJournalEngineClass* Recoverer;
  } modes[] = {
      {"rollback", &kMode2, &kMode2},
      {"commit", &kMode1, &kMode1},
      {"both images redone", &kMode0, &kMode0},
      {"both images undone", &kMode0, &kMode2},
  };
  std::vector<TScenario> scenarios;
  for (size_t l = 0; l < layouts.size(); ++l)
    for (const TModes& m : modes)
      scenarios.push_back({std::string(m.Name) + ", layout " + std::to_string(l), m.Writer, m.Recoverer, layouts[l],
                           {5, 4}, fourCommits});
  return scenarios;
}

// The full run's cases have names of their own, so that both programs'
// cases are listed.
#if QUILL_JOURNAL_FULL_CAMPAIGN
using JournalCampaignFull = JournalCampaignFixture;
#define QUILL_JOURNAL_CAMPAIGN JournalCampaignFull
#else
using JournalCampaign = JournalCampaignFixture;
#define QUILL_JOURNAL_CAMPAIGN JournalCampaign
#endif

TEST_F(QUILL_JOURNAL_CAMPAIGN, CrashAtEveryOperationRecoversToACommitBoundary)
{
  int64_t states = 0;
  for (const TScenario& scenario : Scenarios(true)) {
    states += CrashCampaign(scenario, kFull);
    if (HasFatalFailure())
      return;
  }
  std::cout << "journal crash campaign: " << states << " crash states" << std::endl;
  RecordProperty("crash_states", std::to_string(states));
}

TEST_F(QUILL_JOURNAL_CAMPAIGN, FailingEachOperationOfACommitIsReportedAndRecoverable)
{
  for (const TScenario& scenario : Scenarios()) {
    CommitFailureCampaign(scenario);
    if (HasFatalFailure())
      return;
  }
}

TEST_F(QUILL_JOURNAL_CAMPAIGN, FailingEachOperationOfARecoveryIsReportedAndRecoverable)
{
  for (const TScenario& scenario : Scenarios()) {
    RecoveryFailureCampaign(scenario);
    if (HasFatalFailure())
      return;
  }
}

}  // namespace
}  // namespace qvseJournalEngine1xCampaign_test
}  // namespace quill
