// Runs over the corpus that hold now: SQLite agrees with every stored answer
// of the gated files (the runner's check of itself), and our engine ends
// every record of the robustness slice in success or an engine error.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/engine/sql/slt/SltRunner.h"
#include "tests/support/TestSupport.h"

namespace quill::test::slt {
namespace {

class SltCorpus : public TempDirTest {
 protected:
  SltCorpus() { PreferMemoryFolder(); }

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
  EXPECT_NO_THROW(CorpusFolder());
  try {
    ReadRecordFile(CorpusFolder() / "no-such.test");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such.test"), std::string::npos);
  }
}

}  // namespace
}  // namespace quill::test::slt
