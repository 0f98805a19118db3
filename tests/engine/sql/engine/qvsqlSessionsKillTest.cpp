// The session stress work (SessionsStressWork.h) in a child process
// (quill_sql_stress_child) killed with SIGKILL at random moments: the moment
// is a random number of commits the child reports through a pipe, not a
// time. After each kill an engine started over the folder recovers it and
// the sum of the amounts is the same, in every row; the next child goes on
// from there. 20 kills in the default set, QUILL_SQL_KILLS in the slow
// program; it prints its counts and the seed of its kill moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <iostream>
#include <random>
#include <string>

#include "tests/engine/sql/engine/SessionsStressWork.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"
#include "tests/engine/storage/ChildProcess.h"

#ifndef QUILL_SQL_KILLS
#define QUILL_SQL_KILLS 20
#endif

namespace quill::test {
namespace qvsqlSessionsKill_test {
namespace {

using namespace stress;

class SqlSessionsKillTest : public SqlEngineTest {
 protected:
  // The engine goes; nothing of this process holds the folder.
  void Stop()
  {
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
  }
  // An engine over the folder again, with a session and a database.
  void Start()
  {
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(32);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    fSession = OpenSession(u"Anna");
    ASSERT_NE(fSession, nullptr);
    fDatabase = OpenDatabase(fSession);
  }
};

TEST_F(SqlSessionsKillTest, EveryRecoveryAfterAKillKeepsTheSum)
{
  std::u16string message;
  ASSERT_EQ(CreateAccounts(fDatabase, message), 0) << platform::Utf16ToUtf8(message);
  Stop();
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int64_t commits = 0;
  for (int kill = 1; kill <= QUILL_SQL_KILLS; ++kill) {
    const int wanted = std::uniform_int_distribution<int>(1, 40)(random);
    {
      TChildProcess child(QUILL_SQL_STRESS_CHILD, {platform::Utf16ToUtf8(FolderPath()), "3"});
      ASSERT_TRUE(child.WaitForReports(wanted, 120)) << "kill " << kill << ": no commits reported";
      const int status = child.Kill();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "kill " << kill << ": the child ended by itself, status " << WEXITSTATUS(status);
      ASSERT_GE(child.Reports(), wanted);
      commits += child.Reports();
    }
    Start();
    ASSERT_EQ(AccountsSum(fDatabase), int64_t(kAccounts) * kStart) << "kill " << kill << " after " << wanted
                                                                    << " reported commits";
    Stop();
  }
  std::cout << QUILL_SQL_KILLS << " kills, " << commits << " commits reported before them, the sum kept after each "
            << "(seed " << seed << ")\n";
}

}  // namespace
}  // namespace qvsqlSessionsKill_test
}  // namespace quill::test
