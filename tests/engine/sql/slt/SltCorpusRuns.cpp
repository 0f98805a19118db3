// Runs over the corpus that hold now: SQLite agrees with every stored answer
// of the gated files (the runner's check of itself), and our engine ends
// every record of the robustness slice in success or an engine error.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/engine/sql/slt/SltRunner.h"
#include "tests/support/TestSupport.h"

namespace quill::test::slt {
namespace {

// The default set runs over the corpus where it lies beside the source
// tree; without it these runs and the gate are skipped with the message,
// while the "slt" runs fail.
class SltCorpus : public TempDirTest {
 protected:
  SltCorpus() { PreferMemoryFolder(); }
  void SetUp() override
  {
    TempDirTest::SetUp();
    if (const std::string missing = MissingCorpusMessage(); !missing.empty())
      GTEST_SKIP() << missing;
  }

  TFileStats Run(const std::string& aFile, TRunMode aMode, size_t aLimit = 0)
  {
    const auto start = std::chrono::steady_clock::now();
    TFileStats stats = RunFile(CorpusFolder() / aFile, aMode, aLimit, TempDir(), std::cout);
    std::cout << "  (" << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s, slowest record of ours " << stats.SlowestSeconds << " s)\n";
    for (const std::string& failure : stats.FirstFailures)
      std::cout << "  failed " << failure << "\n";
    for (const std::string& breach : stats.FirstBreaches)
      std::cout << "  breach " << breach << "\n";
    return stats;
  }
};

TEST_F(SltCorpus, SqliteAgreesWithTheStoredAnswers)
{
  for (const char* file : {"select1.test", "select2.test"}) {
    const TFileStats stats = Run(file, TRunMode::StoredAnswers);
    EXPECT_GT(stats.Agreed, 1000) << file;
    EXPECT_EQ(stats.Failed, 0) << file;
  }
}

TEST_F(SltCorpus, OurEngineEndsTheRandomSliceInResultsOrEngineErrors)
{
  const TFileStats stats = Run("random/slt_good_0.test", TRunMode::Robustness, 2000);
  EXPECT_EQ(stats.Records, 2000);
  EXPECT_EQ(stats.Broken, 0);
}

TEST(SltCorpusFolder, IsFoundBesideTheSourceTree)
{
  // A missing corpus raises a message naming where it was looked for.
  if (const std::string missing = MissingCorpusMessage(); !missing.empty()) {
    try {
      CorpusFolder();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
    GTEST_SKIP() << missing;
  }
  EXPECT_NO_THROW(CorpusFolder());
  try {
    ReadRecordFile(CorpusFolder() / "no-such.test");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such.test"), std::string::npos);
  }
}

// A small file with one wrong stored answer and one wrong statement record:
// the stored-answer check finds exactly those two; the comparison agrees on
// every statement and runs every query on both engines. A halt for another
// engine is passed over; the plain halt ends the file.
class SltFixture : public TempDirTest {
 protected:
  SltFixture() { PreferMemoryFolder(); }
  std::filesystem::path WriteFixture()
  {
    const std::filesystem::path file = TempDir() / "fixture.test";
    std::ofstream(file) << "statement ok\nCREATE TABLE t1(a INTEGER, b TEXT)\n\n"
                           "statement ok\nINSERT INTO t1 VALUES(1, 'x')\n\n"
                           "statement ok\nINSERT INTO t1 VALUES(2, '')\n\n"
                           "statement error\nINSERT INTO nosuch VALUES(1)\n\n"
                           "query IT rowsort\nSELECT a, b FROM t1\n----\n1\nx\n2\n(empty)\n\n"
                           "query I nosort\nSELECT a FROM t1 ORDER BY a\n----\n2 values hashing to 6ddb4095eb719e2a9f0a3f95677d24e0\n\n"
                           "query I nosort\nSELECT a FROM t1 ORDER BY a\n----\n1\n3\n\n"
                           "statement ok\nSELEKT 1\n\n"
                           "onlyif mysql\nstatement ok\nSELEKT 1\n\n"
                           "onlyif mssql\nhalt\n\n"
                           "query I nosort\nSELECT a FROM t1 WHERE a = 2\n----\n2\n\n"
                           "halt\n\n"
                           "statement ok\nSELEKT 2\n";
    return file;
  }
};

TEST_F(SltFixture, StoredAnswerCheckFindsWrongAnswers)
{
  std::ostringstream log;
  const TFileStats stats = RunFile(WriteFixture(), TRunMode::StoredAnswers, 0, TempDir(), log);
  EXPECT_EQ(stats.Records, 10);
  EXPECT_EQ(stats.SkippedByRule, (std::map<std::string, int32_t>{{"other-engine", 1}}));
  EXPECT_EQ(stats.Agreed, 7);
  EXPECT_EQ(stats.Failed, 2);
  ASSERT_EQ(stats.FirstFailures.size(), 2u);
  EXPECT_EQ(stats.FirstFailures[0].substr(0, 4), "26: ");
  EXPECT_EQ(stats.FirstFailures[1].substr(0, 4), "32: ");
  EXPECT_EQ(log.str(), "fixture.test: records 10, agreed 7, skipped 1 (other-engine 1), failed 2, pass rate 77.8%\n");
}

TEST_F(SltFixture, ComparisonAgreesOnStatementsOfBothEngines)
{
  std::ostringstream log;
  const TFileStats stats = RunFile(WriteFixture(), TRunMode::Compare, 0, TempDir(), log);
  EXPECT_EQ(stats.Records, 10);
  EXPECT_EQ(stats.Skipped(), 1);
  EXPECT_EQ(stats.AdaptedByRule, (std::map<std::string, int32_t>{{"text-column", 1}}));
  EXPECT_EQ(stats.Broken, 0);
  EXPECT_EQ(stats.Agreed + stats.Failed, 9);
  // The five statements agree; only queries may differ while our SELECT
  // is incomplete.
  EXPECT_GE(stats.Agreed, 5);
  for (const std::string& failure : stats.FirstFailures)
    EXPECT_NE(failure.find("SELECT a"), std::string::npos) << failure;
}

}  // namespace
}  // namespace quill::test::slt
