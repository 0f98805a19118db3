// Eight sessions on one database, each on a thread of its own, move amounts
// between the rows of one table in transactions: by SQL UPDATE or by cursor
// edits under a record lock, chosen at random, with random rollbacks and
// short lock time-outs. Whatever was refused or rolled back, the sum of the
// amounts never changes, every refusal is an engine error, and the run ends
// (no deadlock). Bounded in transfers, not in time; it prints its counts.
// QUILL_SQL_STRESS_SCALE sizes it (1 in the default set; the slow program
// runs ten times as many).
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/sql/engine/SessionsStressWork.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

#ifndef QUILL_SQL_STRESS_SCALE
#define QUILL_SQL_STRESS_SCALE 1
#endif

namespace quill::test {
namespace qvsqlSessionsStress_test {
namespace {

using namespace stress;

constexpr int32_t kThreads = 8;
constexpr int32_t kTransfersPerThread = 40 * QUILL_SQL_STRESS_SCALE;

class SqlSessionsStressTest : public SqlEngineTest {};

TEST_F(SqlSessionsStressTest, TransfersBetweenRowsKeepTheSum)
{
  std::u16string message;
  ASSERT_EQ(CreateAccounts(fDatabase, message), 0) << platform::Utf16ToUtf8(message);
  ASSERT_EQ(AccountsSum(fDatabase), int64_t(kAccounts) * kStart);

  std::vector<TStats> stats(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t)
    threads.emplace_back(
        [this, t, &stats] { TransferWorker(*fEngine, FolderPath(), t, kTransfersPerThread, stats[size_t(t)]); });
  for (std::thread& thread : threads)
    thread.join();

  TStats total;
  for (const TStats& s : stats) {
    total.Commits += s.Commits;
    total.Rollbacks += s.Rollbacks;
    total.Refused += s.Refused;
    total.SqlMoves += s.SqlMoves;
    total.CursorMoves += s.CursorMoves;
    for (const auto& [code, count] : s.Codes)
      total.Codes[code] += count;
    for (const std::string& failure : s.Failures)
      ADD_FAILURE() << failure;
  }
  std::cout << kThreads << " sessions, " << kThreads * kTransfersPerThread << " transfers: " << total.Commits
            << " committed, " << total.Rollbacks << " rolled back at random, " << total.Refused << " refused; "
            << total.SqlMoves << " moves by SQL, " << total.CursorMoves << " by cursor edits; codes:";
  for (const auto& [code, count] : total.Codes)
    std::cout << " " << code << " x" << count;
  std::cout << "\n";
  EXPECT_GT(total.Commits, 0);
  EXPECT_EQ(AccountsSum(fDatabase), int64_t(kAccounts) * kStart);
}

}  // namespace
}  // namespace qvsqlSessionsStress_test
}  // namespace quill::test
