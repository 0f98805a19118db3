// Fault campaigns of the commit path, through the buffer manager's real
// commit: several "TST!" tables in one folder (block sizes 4 and 8 KB, one
// encrypted by "ft4jGfqqqii" and opened for bulk work), commits that change
// and append blocks of several tables, nested levels committed and rolled
// back before the outermost commit, block 0 stamped by every commit, while
// a snapshot transaction that has read one table stays open
// (CrashTestSupport.h).
// - Crash campaign: a crash at every I/O operation of a run of commits, then
//   the folder recovered by a fresh process: the tables hold exactly the
//   state after the commits reported done, or after the one in flight too.
//   Each crash point is met four ways: unsynced data dropped (power loss),
//   that with the latest unsynced write torn after 512 bytes, that with the
//   latest unsynced write kept and the one before it torn (a disk writing
//   out of order), and everything written kept (the process died, the
//   machine did not); the
//   full run also crashes the recovery of every state a power loss left at
//   every operation, and recovers again.
// - Failure campaign: each read, write, sync, resize (the commits grow
//   files; nothing they do truncates one), directory entry change
//   (creation, unlink) and folder sync fails in turn, once and from then
//   on: the run reports an error of the file layer; a file left
//   needing recovery takes no further commit, from this buffer manager or
//   another, until its folder is recovered; otherwise the same commit
//   succeeds again at once; after recovery the tables hold a state at a
//   commit boundary and take commits again.
// The default build runs the crash campaign over every commit of three
// scenarios and a short failure campaign; QUILL_COMMIT_FULL_CAMPAIGN=1 (the
// "slow" program) runs every journal class, and prints the number of crash
// states. The folder lies in memory where it can (the hook decides what a
// crash keeps, so real syncs would only cost time).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/CrashTestSupport.h"

#ifndef QUILL_COMMIT_FULL_CAMPAIGN
#define QUILL_COMMIT_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvsrCommitCampaign_test {
namespace {

using namespace crash;
using platform::TFileFaults;
using K = platform::TFileOpKind;

constexpr bool kFull = QUILL_COMMIT_FULL_CAMPAIGN != 0;

const Tqv1xJournalEngineClass& kMode0 = Tqv1xJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode1 = Tqv1xCommitJournalEngine::ClassInfo;
const Tqv1xJournalEngineClass& kMode2 = Tqv1xRollbackJournalEngine::ClassInfo;

struct TScenario {
  std::string Name;
  const Tqv1xJournalEngineClass* Writer;
  const Tqv1xJournalEngineClass* Recoverer;
  std::vector<TScript> Commits;
  // The cache has no room: every image that can go is dropped or spilled
  // to the temporary storage as soon as it is released, and before images
  // come from the files.
  bool NoCache = false;
};

std::vector<TScript> Commits(bool aAll)
{
  std::vector<TScript> commits{
      // All three tables, appended blocks; an append rolled back with its
      // level and made again.
      {Write(0, 1), Write(1, 2), Append(0), Begin(), Write(0, 3), Append(1), Write(2, 1), CommitLevel(), Begin(),
       Write(0, 1), Append(0), Write(2, 2), RollbackLevel(), Append(0), Header(1)},
      // One table: the others were changed only at a level rolled back; a
      // block changed at levels 0, 2 and 1.
      {Begin(), Write(2, 2), Write(1, 1), RollbackLevel(), Write(0, 2), Write(0, 6), Begin(), Begin(), Write(0, 2),
       CommitLevel(), Header(0), CommitLevel()},
  };
  if (aAll) {
    commits.push_back({Write(2, 3), Append(2), Write(1, 3), Write(1, 5), Append(1), Begin(), Write(2, 1), Append(2),
                       CommitLevel(), Write(0, 4), Header(2)});
    // Nothing left to write.
    commits.push_back({Begin(), Write(0, 1), Append(2), RollbackLevel()});
    commits.push_back({Write(0, 1), Write(0, 5), Write(0, 7), Write(1, 1), Write(1, 4), Write(1, 6), Write(2, 2),
                       Write(2, 4), Write(2, 5), Begin(), Append(0), Append(0), Append(2), CommitLevel(), Header(0)});
  }
  return commits;
}

// The short run's crash campaign takes every commit (its states are cheap),
// its failure campaign the first two.
std::vector<TScenario> Scenarios(bool aAllCommits = kFull)
{
  const bool all = aAllCommits || kFull;
  if (!kFull)
    return {{"rollback", &kMode2, &kMode2, Commits(all)},
            {"commit", &kMode1, &kMode1, Commits(all)},
            {"both images undone without cache", &kMode0, &kMode2, Commits(all), true}};
  return {{"rollback", &kMode2, &kMode2, Commits(all)},
          {"commit", &kMode1, &kMode1, Commits(all)},
          {"both images redone", &kMode0, &kMode0, Commits(all)},
          {"both images undone", &kMode0, &kMode2, Commits(all)},
          {"rollback without cache", &kMode2, &kMode2, Commits(all), true},
          {"commit without cache", &kMode1, &kMode1, Commits(all), true}};
}

// How a run of a scenario's commits ended.
struct TRun {
  int Done = 0;                // commits reported done
  bool Raised = false;         // a commit reported an error
  TqvErrorCode Code = 0;       // its engine code (0: not an engine error)
  std::string Message;
  bool NeedsRecovery = false;  // a table was left needing recovery
};

class CommitCampaignFixture : public StorageTest {
 protected:
  CommitCampaignFixture() { PreferMemoryFolder(); }
  void TearDown() override
  {
    TFileFaults::Disarm();
    StorageTest::TearDown();
  }

  // The tables. Without cache none is opened for bulk work, whose changes
  // would be committed early under the memory pressure.
  const std::vector<TTableSpec>& Tables() const
  {
    static const std::vector<TTableSpec> tables{
        {"kunden.qvt", 0, false, 6}, {"notizen.qvt", 1, false, 5}, {"geheim.qvt", 0, true, 4, true}};
    static const std::vector<TTableSpec> noBulk{
        {"kunden.qvt", 0, false, 6}, {"notizen.qvt", 1, false, 5}, {"geheim.qvt", 0, true, 4, false}};
    return fScenario->NoCache ? noBulk : tables;
  }

  // The database of a run: with the snapshot reader and the scenario's
  // cache.
  std::unique_ptr<TTestDatabase> Open() const
  {
    auto database = std::make_unique<TTestDatabase>(Dir(), Tables(), true);
    if (fScenario->NoCache) {
      database->Manager().SetMaxRam(0);
      database->Manager().SetTempStoreSize(8);
    }
    return database;
  }

  fs::path Dir() const { return TempDir() / "db"; }
  std::u16string Folder() const { return platform::Utf8ToUtf16(Dir().string()); }

  // Creates the tables, keeps their bytes, and runs the commits once without
  // faults: the state after each commit must hold the commits' content, and
  // every commit stamps block 0 of each table it changes with its LSN.
  void Load(const TScenario& aScenario)
  {
    fScenario = &aScenario;
    fs::remove_all(Dir());
    TTestDatabase::Create(Dir(), Tables());
    fInitial.clear();
    for (const TTableSpec& spec : Tables())
      fInitial.push_back(ReadBytes(Dir() / spec.Name));

    fStates.assign(1, ReadFolder(Dir(), Tables()));
    TModel model = InitialModel(Tables());
    ASSERT_EQ(ModelMismatch(Tables(), fStates[0], model), "");
    Restore();
    {
      // Opened as in every run: before the hook is armed.
      std::unique_ptr<TTestDatabase> database = Open();
      TFileFaults::Arm();
      for (size_t c = 0; c < aScenario.Commits.size(); ++c) {
        database->Commit(aScenario.Commits[c], uint32_t(c + 1), *aScenario.Writer, uint32_t(c + 1));
        fStates.push_back(ReadFolder(Dir(), Tables()));
      }
      // The commits' operations: closing the database then deletes the
      // journal file it kept for a next commit.
      fOperations = TFileFaults::OperationCount();
      for (int k = 0; k < platform::kFileOpKindCount; ++k)
        fCounts[k] = TFileFaults::OperationCount(K(k));
    }
    TFileFaults::Disarm();
    ASSERT_TRUE(JournalsIn(Dir()).empty());

    int64_t lastLSN = BlockLSN(fStates[0][0][0]);
    for (size_t c = 0; c < aScenario.Commits.size(); ++c) {
      std::vector<bool> changed;
      model = ApplyScript(model, aScenario.Commits[c], uint32_t(c + 1), &changed);
      const TFolderState& before = fStates[c];
      const TFolderState& after = fStates[c + 1];
      const std::string where = aScenario.Name + ", commit " + std::to_string(c + 1);
      ASSERT_EQ(ModelMismatch(Tables(), after, model), "") << where;
      int64_t lsn = -1;
      for (size_t t = 0; t < Tables().size(); ++t) {
        if (!changed[t]) {
          EXPECT_EQ(after[t], before[t]) << where << ": table " << t << " changed";
          continue;
        }
        int64_t stamp = BlockLSN(after[t][0]);
        EXPECT_TRUE(lsn < 0 || stamp == lsn) << where << ": block 0 stamps differ";
        lsn = stamp;
        for (size_t b = 1; b < after[t].size(); ++b) {
          if (b >= before[t].size() || after[t][b] != before[t][b]) {
            EXPECT_EQ(BlockLSN(after[t][b]), stamp) << where << ": table " << t << " block " << b;
          }
        }
      }
      if (lsn >= 0) {
        EXPECT_GT(lsn, lastLSN) << where;
        lastLSN = lsn;
      }
    }
  }

  static std::string ReadBytes(const fs::path& aPath)
  {
    std::ifstream in(aPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The tables as created, no journal (outside the hook).
  void Restore() const
  {
    for (const std::string& name : JournalsIn(Dir()))
      fs::remove(Dir() / name);
    for (size_t t = 0; t < Tables().size(); ++t) {
      std::ofstream out(Dir() / Tables()[t].Name, std::ios::binary | std::ios::trunc);
      out.write(fInitial[t].data(), std::streamsize(fInitial[t].size()));
    }
  }

  // Runs the scenario's commits from the initial tables in a fresh
  // database, journals numbered from aFirstJournal, with the hook armed and
  // aPlan planning the fault, until a commit fails. The database is left in
  // aDatabase.
  template <class F>
  TRun RunCommits(std::unique_ptr<TTestDatabase>& aDatabase, F aPlan, uint32_t aFirstJournal = 1)
  {
    Restore();
    TRun run;
    aDatabase = Open();
    TFileFaults::Arm();
    aPlan();
    for (size_t c = 0; c < fScenario->Commits.size(); ++c) {
      try {
        aDatabase->Commit(fScenario->Commits[c], uint32_t(c + 1), *fScenario->Writer, aFirstJournal + uint32_t(c));
      } catch (const EqvBaseException& e) {
        run.Raised = true;
        run.Code = e.GetErrorCode();
        run.Message = platform::Utf16ToUtf8(e.GetErrorMessage());
        break;
      } catch (const std::exception& e) {
        run.Raised = true;
        run.Message = e.what();
        break;
      }
      ++run.Done;
    }
    run.NeedsRecovery = aDatabase->AnyNeedsRecovery();
    return run;
  }

  // Recovers the folder by a fresh process; the tables must hold the state
  // after aDone commits, or (unless aExact) after aDone + 1, and no journal
  // may be left.
  void RecoverAndCheck(const TScenario& aScenario, int aDone, bool aExact, const std::string& aWhere)
  {
    std::string message;
    TqvErrorCode code = 0;
    try {
      aScenario.Recoverer->Recover(Folder());
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
      message = platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_EQ(code, 0) << aWhere << ": " << message;
    TFolderState state = ReadFolder(Dir(), Tables());
    bool matches = state == fStates[size_t(aDone)] ||
                   (!aExact && size_t(aDone) + 1 < fStates.size() && state == fStates[size_t(aDone) + 1]);
    ASSERT_TRUE(matches) << aWhere << ": " << Describe(state) << "; expected after " << aDone
                         << " commits: " << Describe(fStates[size_t(aDone)]) << " ("
                         << FirstDifference(state, fStates[size_t(aDone)]) << ")";
    ASSERT_TRUE(JournalsLeft(Dir()).empty()) << aWhere;
    // A fresh buffer manager reads what the disk holds.
    TTestDatabase fresh(Dir(), Tables());
    ASSERT_TRUE(fresh.Read() == state) << aWhere << ": " << FirstDifference(fresh.Read(), state);
  }

  // The folder's files, to start several recoveries from one crash state.
  void Snapshot() const
  {
    fs::remove_all(SnapshotDir());
    fs::copy(Dir(), SnapshotDir());
  }
  void RestoreSnapshot() const
  {
    fs::remove_all(Dir());
    fs::copy(SnapshotDir(), Dir());
  }
  fs::path SnapshotDir() const { return TempDir() / "snapshot"; }

  // Crashes at every operation of the scenario's commits; answers the number
  // of crash states checked.
  int64_t CrashCampaign(const TScenario& aScenario)
  {
    Load(aScenario);
    if (HasFatalFailure())
      return 0;
    int64_t states = 0;
    for (int64_t k = 1; k <= fOperations + 1; ++k)
      for (const TCrashKeeps keeps : kCommitCrashKinds) {
        std::string where = aScenario.Name + ", crash at " + std::to_string(k) + " of " +
                            std::to_string(fOperations) + CrashKindText(keeps);
        std::unique_ptr<TTestDatabase> database;
        TRun run = RunCommits(database, [&] {
          if (k <= fOperations)
            TFileFaults::CrashAtOperation(k);
        });
        // The process is gone: nothing it would still do reaches the disk.
        database.reset();
        EndCrash(keeps);
        ++states;
        if (k > fOperations) {
          EXPECT_EQ(run.Done, int(aScenario.Commits.size())) << where << ": " << run.Message;
        } else {
          EXPECT_TRUE(run.Raised) << where;
        }
        if (kFull && !JournalsLeft(Dir()).empty()) {
          states += RecoveryCrashes(aScenario, run.Done, where);
          if (HasFatalFailure())
            return states;
        }
        RecoverAndCheck(aScenario, run.Done, false, where);
        if (HasFatalFailure())
          return states;
      }
    return states;
  }

  // Crashes the recovery of the folder's state at every operation, with a
  // power loss, and recovers again; answers the number of states.
  int64_t RecoveryCrashes(const TScenario& aScenario, int aDone, const std::string& aWhere)
  {
    int64_t states = 0;
    Snapshot();
    for (int64_t m = 1;; ++m) {
      RestoreSnapshot();
      TFileFaults::CrashAtOperation(m);
      try {
        aScenario.Recoverer->Recover(Folder());
      } catch (const EqvBaseException&) {
      }
      bool crashed = TFileFaults::Crashed();
      TFileFaults::PowerLoss();
      ++states;
      RecoverAndCheck(aScenario, aDone, false, aWhere + ", recovery crashed at " + std::to_string(m));
      if (HasFatalFailure() || !crashed)
        break;
    }
    RestoreSnapshot();
    return states;
  }

  // Fails each operation of each kind in the scenario's commits, once and
  // persistently.
  void FailureCampaign(const TScenario& aScenario)
  {
    Load(aScenario);
    if (HasFatalFailure())
      return;
    for (int kind = 0; kind < platform::kFileOpKindCount; ++kind)
      for (int64_t n = 1; n <= fCounts[kind]; ++n)
        for (bool persistent : {false, true})
          for (bool powerLoss : {true, false}) {
            if (!kFull && powerLoss == persistent)
              continue;
            std::string where = aScenario.Name + ", failing operation " + std::to_string(n) + " of kind " +
                                std::to_string(kind) + (persistent ? " from then on" : " once") +
                                (powerLoss ? ", power loss" : "");
            FailureCase(aScenario, K(kind), n, persistent, powerLoss, where);
            if (HasFatalFailure())
              return;
          }
  }

  void FailureCase(const TScenario& aScenario, K aKind, int64_t aNth, bool aPersistent, bool aPowerLoss,
                   const std::string& aWhere)
  {
    std::unique_ptr<TTestDatabase> database;
    TRun run = RunCommits(database, [&] { TFileFaults::FailOperation(aKind, aNth, EIO, aPersistent); });
    ASSERT_TRUE(run.Raised) << aWhere << ": the failure was not reported";
    // The file layer's errors: read, write (also a failed sync or growth),
    // open and delete.
    ASSERT_TRUE(run.Code == qvErrReadErr || run.Code == qvErrWriteErr || run.Code == qvErrFileBusy ||
                run.Code == qvErrFileDelete)
        << aWhere << ": not an error of the file layer: " << run.Code << " " << run.Message;
    // The disk works again; what the failure left stays.
    TFileFaults::FailOperation(aKind, 0, 0);
    const TScript& failed = fScenario->Commits[size_t(run.Done)];
    const uint32_t commit = uint32_t(run.Done + 1);
    int expected = run.Done;
    bool exact = false;
    if (run.NeedsRecovery) {
      // No further commit reaches the files before the folder is recovered:
      // neither from this buffer manager nor from a fresh one.
      TFolderState left = ReadFolder(Dir(), Tables());
      std::vector<std::string> journals = JournalsIn(Dir());
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
          database.reset();
          database = Open();
        }
        TqvErrorCode code = 0;
        try {
          database->Commit(failed, commit, *fScenario->Writer, 100 + uint32_t(attempt));
        } catch (const EqvBaseException& e) {
          code = e.GetErrorCode();
        }
        ASSERT_EQ(code, qvErrWriteErr) << aWhere << ": a commit was not refused (attempt " << attempt << ")";
        ASSERT_TRUE(ReadFolder(Dir(), Tables()) == left) << aWhere << ": a refused commit wrote";
        ASSERT_EQ(JournalsIn(Dir()), journals) << aWhere;
      }
    } else {
      // Nothing needs recovery: the same commit goes through now.
      try {
        database->Commit(failed, commit, *fScenario->Writer, 100);
      } catch (const EqvBaseException& e) {
        FAIL() << aWhere << ": the commit after the failure failed: " << platform::Utf16ToUtf8(e.GetErrorMessage());
      }
      expected = run.Done + 1;
      exact = true;
    }
    database.reset();
    if (aPowerLoss)
      TFileFaults::PowerLoss();
    else
      TFileFaults::Disarm();

    std::string message;
    TqvErrorCode code = 0;
    try {
      aScenario.Recoverer->Recover(Folder());
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
      message = platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_EQ(code, 0) << aWhere << ": " << message;
    ASSERT_TRUE(JournalsLeft(Dir()).empty()) << aWhere;
    TFolderState state = ReadFolder(Dir(), Tables());
    // A commit made again after the failure has a later LSN than in the run
    // without faults.
    bool matches = EqualIgnoringLSN(state, fStates[size_t(expected)]) ||
                   (!exact && size_t(expected) + 1 < fStates.size() &&
                    EqualIgnoringLSN(state, fStates[size_t(expected) + 1]));
    ASSERT_TRUE(matches) << aWhere << ": " << Describe(state) << "; expected after " << expected
                         << " commits: " << Describe(fStates[size_t(expected)]) << " ("
                         << FirstDifference(state, fStates[size_t(expected)]) << ")";
    if (!exact) {
      ASSERT_TRUE(state == fStates[size_t(expected)] || state == fStates[size_t(expected) + 1]) << aWhere;
    }

    // The recovered folder takes commits again.
    if (size_t(expected) < fScenario->Commits.size()) {
      TTestDatabase again(Dir(), Tables());
      try {
        again.Commit(fScenario->Commits[size_t(expected)], uint32_t(expected + 1), *fScenario->Writer, 200);
      } catch (const EqvBaseException& e) {
        FAIL() << aWhere << ": no commit after the recovery: " << platform::Utf16ToUtf8(e.GetErrorMessage());
      }
    }
  }

  const TScenario* fScenario = nullptr;
  std::vector<std::string> fInitial;
  std::vector<TFolderState> fStates;
  int64_t fOperations = 0;
  int64_t fCounts[platform::kFileOpKindCount] = {};
};

// The full run's cases have names of their own, so that both programs'
// cases are listed.
#if QUILL_COMMIT_FULL_CAMPAIGN
using CommitCampaignFull = CommitCampaignFixture;
#define QUILL_COMMIT_CAMPAIGN CommitCampaignFull
#else
using CommitCampaign = CommitCampaignFixture;
#define QUILL_COMMIT_CAMPAIGN CommitCampaign
#endif

TEST_F(QUILL_COMMIT_CAMPAIGN, ACrashAtEveryOperationRecoversToACommitBoundary)
{
  int64_t states = 0;
  for (const TScenario& scenario : Scenarios(true)) {
    states += CrashCampaign(scenario);
    if (HasFatalFailure())
      return;
  }
  std::cout << "commit crash campaign: " << states << " crash states" << std::endl;
  RecordProperty("crash_states", std::to_string(states));
}

TEST_F(QUILL_COMMIT_CAMPAIGN, EachFailingOperationIsReportedAndRecoverable)
{
  for (const TScenario& scenario : Scenarios()) {
    // The short run leaves the commit journal to the crash campaign.
    if (!kFull && scenario.Writer == &kMode1)
      continue;
    FailureCampaign(scenario);
    if (HasFatalFailure())
      return;
  }
}

}  // namespace
}  // namespace qvsrCommitCampaign_test
}  // namespace quill::test
