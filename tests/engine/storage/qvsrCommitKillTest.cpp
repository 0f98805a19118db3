// The commit kill test: a child process (quill_storage_commit_child) commits
// in a loop in a folder of two tables, each commit changing blocks of both
// with content derived from its number, and reports each commit through a
// pipe once Commit has returned. It is killed with SIGKILL at a random
// moment; the folder is then recovered and must hold a prefix of the
// commits: every commit reported done, at most the one in flight beyond,
// each exactly as committed. The next child goes on from there, with
// another journal engine class. The default build kills 50 times; the
// "slow" program (QUILL_COMMIT_FULL_CAMPAIGN=1) 200 times. Both print the
// count.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/ChildProcess.h"
#include "tests/engine/storage/CrashTestSupport.h"

#ifndef QUILL_COMMIT_FULL_CAMPAIGN
#define QUILL_COMMIT_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvsrCommitKill_test {
namespace {

using namespace crash;

constexpr bool kFull = QUILL_COMMIT_FULL_CAMPAIGN != 0;
constexpr int kKills = kFull ? 200 : 50;

class CommitKillFixture : public StorageTest {
 protected:
  CommitKillFixture() { PreferMemoryFolder(); }
};

#if QUILL_COMMIT_FULL_CAMPAIGN
using CommitKillFull = CommitKillFixture;
#define QUILL_COMMIT_KILL CommitKillFull
#else
using CommitKill = CommitKillFixture;
#define QUILL_COMMIT_KILL CommitKill
#endif

TEST_F(QUILL_COMMIT_KILL, AKilledCommitLoopLeavesAPrefixOfItsCommits)
{
  const fs::path dir = TempDir() / "db";
  TTestDatabase::Create(dir, KillTables());
  const uint32_t seed = std::random_device()();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Tqv1xJournalEngineClass* writers[] = {&Tqv1xRollbackJournalEngine::ClassInfo,
                                              &Tqv1xCommitJournalEngine::ClassInfo, &Tqv1xJournalEngine::ClassInfo};
  uint32_t held = 0;
  int survived = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const Tqv1xJournalEngineClass& writer = *writers[kill % 3];
    // Journals of both images are undone every other time.
    const Tqv1xJournalEngineClass& recoverer =
        &writer == &Tqv1xJournalEngine::ClassInfo && (kill / 3) % 2 == 1 ? Tqv1xRollbackJournalEngine::ClassInfo
                                                                          : writer;
    const std::string where = "kill " + std::to_string(kill + 1) + " (" + writer.Name + ")";
    int status = 0;
    uint32_t reported = held;
    {
      TChildProcess child(QUILL_COMMIT_CHILD, {dir.string(), writer.Name, std::to_string(TChildProcess::kReportFd)});
      ASSERT_TRUE(child.WaitForReports(1 + int(random() % 3))) << where << ": no commits reported";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
      status = child.Kill();
      if (child.Reports() > 0)
        reported = child.LastReported();
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << ": the child ended by itself";

    try {
      recoverer.Recover(platform::Utf8ToUtf16(dir.string()));
    } catch (const EqvBaseException& e) {
      FAIL() << where << ": " << platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_TRUE(JournalsLeft(dir).empty()) << where;
    TFolderState state = ReadFolder(dir, KillTables());
    uint32_t commit = KillCommitNumber(state);
    ASSERT_TRUE(commit == reported || commit == reported + 1)
        << where << ": the folder holds commit " << commit << ", the child reported " << reported;
    ASSERT_EQ(ModelMismatch(KillTables(), state, KillModel(commit)), "") << where << ", commit " << commit;
    ASSERT_TRUE(TTestDatabase(dir, KillTables()).Read() == state) << where << ": the engine reads otherwise";
    held = commit;
    ++survived;
  }
  std::cout << "commit kill test: " << survived << " kills survived, " << held << " commits" << std::endl;
  RecordProperty("kills_survived", std::to_string(survived));
}

}  // namespace
}  // namespace qvsrCommitKill_test
}  // namespace quill::test
