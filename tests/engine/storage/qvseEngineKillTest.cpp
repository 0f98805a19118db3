// The engine kill loop: a child process (quill_storage_workload_child) runs
// the random work of a seed on a folder of workload tables
// (EngineWorkload.h) and reports each transaction once its commit
// returned. It is killed with SIGKILL at a random moment; the folder is then
// recovered and the reopened tables must equal the model of the
// transactions reported done, or of one more (the one in flight), and be
// sound. The next child goes on from there, with another journal engine
// class, every other time without cache room. The default build kills 50 times; the "slow" program
// (QUILL_ENGINE_FULL_CAMPAIGN=1) 200 times and prints the count.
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
#include "tests/engine/storage/EngineWorkload.h"

#ifndef QUILL_ENGINE_FULL_CAMPAIGN
#define QUILL_ENGINE_FULL_CAMPAIGN 0
#endif

namespace quill::test {
namespace qvseEngineKill_test {
namespace {

using namespace workload;

constexpr bool kFull = QUILL_ENGINE_FULL_CAMPAIGN != 0;
constexpr int kKills = kFull ? 200 : 50;

class EngineKillFixture : public StorageTest {
 protected:
  EngineKillFixture() { PreferMemoryFolder(); }
};

#if QUILL_ENGINE_FULL_CAMPAIGN
using EngineKillFull = EngineKillFixture;
#define QUILL_ENGINE_KILL EngineKillFull
#else
using EngineKill = EngineKillFixture;
#define QUILL_ENGINE_KILL EngineKill
#endif

TEST_F(QUILL_ENGINE_KILL, AKilledWorkloadLeavesTheCommittedTransactions)
{
  const auto start = std::chrono::steady_clock::now();
  const fs::path dir = TempDir() / "db";
  TWorkloadDatabase::Create(dir);
  const uint64_t seed = std::random_device()();
  std::mt19937 random{uint32_t(seed)};
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The model after each transaction, made as far as needed.
  std::vector<TModel> models{InitialModel()};
  auto modelAfter = [&](uint32_t aNumber) -> const TModel& {
    while (models.size() <= aNumber)
      models.push_back(Apply(models.back(), RandomTransaction(seed, uint32_t(models.size()), models.back())));
    return models[aNumber];
  };
  const Tqv1xJournalEngineClass* journals[] = {&Tqv1xRollbackJournalEngine::ClassInfo,
                                               &Tqv1xCommitJournalEngine::ClassInfo, &Tqv1xJournalEngine::ClassInfo};
  uint32_t held = 0;
  int survived = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const Tqv1xJournalEngineClass& journal = *journals[kill % 3];
    const std::string where =
        "kill " + std::to_string(kill + 1) + " (" + journal.Name + (kill % 2 == 1 ? ", no cache)" : ")");
    int status = 0;
    uint32_t reported = held;
    {
      std::vector<std::string> arguments{dir.string(), std::to_string(seed), std::to_string(held + 1), journal.Name,
                                         std::to_string(TChildProcess::kReportFd)};
      if (kill % 2 == 1)
        arguments.push_back("nocache");
      TChildProcess child(QUILL_WORKLOAD_CHILD, arguments);
      ASSERT_TRUE(child.WaitForReports(1 + int(random() % 3), 60)) << where << ": no transactions reported";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      status = child.Kill();
      if (child.Reports() > 0)
        reported = child.LastReported();
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << ": the child ended by itself";

    try {
      journal.Recover(platform::Utf8ToUtf16(dir.string()));
    } catch (const EqvBaseException& e) {
      FAIL() << where << ": " << platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    ASSERT_TRUE(JournalsLeft(dir).empty()) << where << ": a journal is left";
    TWorkloadDatabase database(dir);
    TState state = database.Read();
    const std::string done = database.Difference(state, modelAfter(reported));
    const std::string more = database.Difference(state, modelAfter(reported + 1));
    ASSERT_TRUE(done.empty() || more.empty())
        << where << ": neither the state after transaction " << reported << " (" << done << ") nor after the next ("
        << more << "); expected " << Describe(modelAfter(reported));
    ASSERT_EQ(database.Check(), "") << where;
    held = done.empty() ? reported : reported + 1;
    ++survived;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "engine kill loop: " << survived << " kills survived, " << held << " transactions (" << seconds
            << " s)" << std::endl;
  RecordProperty("kills_survived", std::to_string(survived));
}

}  // namespace
}  // namespace qvseEngineKill_test
}  // namespace quill::test
