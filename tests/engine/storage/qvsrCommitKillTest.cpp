// The commit kill test: a child process (quill_storage_commit_child) commits
// in a loop in a folder of two tables, each commit changing blocks of both
// with content derived from its number, and reports each commit through a
// pipe once Commit has returned. It is killed with SIGKILL at a random
// moment; the folder is then recovered and must hold a prefix of the
// commits: every commit reported done, at most the one in flight beyond,
// each exactly as committed. The next child goes on from there, with
// another journal engine class. The default build kills 3 times; the
// "slow" program (QUILL_COMMIT_FULL_CAMPAIGN=1) a few dozen times and prints
// the count.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/qvseJournalEngine1x.h"
#include "platform/SysUtils.h"
#include "tests/engine/storage/CrashTestSupport.h"

#ifndef QUILL_COMMIT_FULL_CAMPAIGN
#define QUILL_COMMIT_FULL_CAMPAIGN 0
#endif

extern char** environ;

namespace quill::test {
namespace {

using namespace crash;

constexpr bool kFull = QUILL_COMMIT_FULL_CAMPAIGN != 0;
constexpr int kKills = kFull ? 40 : 3;
// The report fd of the child.
constexpr int kReportFd = 3;

// A running child and the commits it reported.
class TChild {
 public:
  TChild(const fs::path& aDir, const Tqv1xJournalEngineClass& aJournalClass)
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    fRead = fds[0];
    std::string folder = aDir.string();
    std::string fd = std::to_string(kReportFd);
    const char* program = QUILL_COMMIT_CHILD;
    std::vector<char*> argv{const_cast<char*>(program), folder.data(), const_cast<char*>(aJournalClass.Name),
                            fd.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    int error = posix_spawn(&fPid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
      ::close(fRead);
      throw std::runtime_error("the child could not be started: " + std::to_string(error));
    }
  }
  ~TChild()
  {
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
    ::close(fRead);
  }

  // Reads reports until aCount more have come or the pipe is closed;
  // false after 20 s without them.
  bool WaitForReports(int aCount)
  {
    int wanted = fReports + aCount;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fReports < wanted && !fClosed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd poll{fRead, POLLIN, 0};
      if (::poll(&poll, 1, int(left.count())) > 0)
        ReadSome();
    }
    return true;
  }

  // Kills the child and reads what it reported before; answers the wait
  // status.
  int Kill()
  {
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
    fPid = -1;
    while (!fClosed)
      ReadSome();
    return status;
  }

  // The last commit reported; 0 when none.
  uint32_t LastReported() const noexcept { return fLast; }
  int Reports() const noexcept { return fReports; }

 private:
  void ReadSome()
  {
    uint8_t buffer[256];
    ssize_t count = ::read(fRead, buffer, sizeof buffer);
    if (count <= 0) {
      if (count == 0 || errno != EINTR)
        fClosed = true;
      return;
    }
    fPending.insert(fPending.end(), buffer, buffer + count);
    while (fPending.size() >= 4) {
      fLast = uint32_t(fPending[0]) | uint32_t(fPending[1]) << 8 | uint32_t(fPending[2]) << 16 |
              uint32_t(fPending[3]) << 24;
      fPending.erase(fPending.begin(), fPending.begin() + 4);
      ++fReports;
    }
  }

  pid_t fPid = -1;
  int fRead = -1;
  bool fClosed = false;
  std::vector<uint8_t> fPending;
  uint32_t fLast = 0;
  int fReports = 0;
};

class CommitKillFixture : public StorageTest {};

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
      TChild child(dir, writer);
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
    ASSERT_TRUE(JournalsIn(dir).empty()) << where;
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
}  // namespace quill::test
