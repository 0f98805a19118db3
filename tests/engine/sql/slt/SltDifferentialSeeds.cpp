// The differential test of the default set: a fixed list of seeds through
// every oracle (about a minute on two cores), and every reduced case found
// so far (the folder differential/ beside this file) as a regression test.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/engine/sql/slt/SltDifferential.h"
#include "tests/support/TestSupport.h"

namespace quill::test::slt {
namespace {

class SltDifferential : public TempDirTest {
 protected:
  SltDifferential() { PreferMemoryFolder(); }
};

// Two halves of the fixed seeds, so that two cores share them.
void RunSeeds(uint64_t aFirst, uint64_t aLast, const std::filesystem::path& aScratch)
{
  TDiffStats total;
  for (uint64_t seed = aFirst; seed <= aLast; ++seed)
    total.Add(RunSeed(seed, 25, aScratch, std::cout));
  std::cout << "seeds " << aFirst << " to " << aLast << ": " << total.Summary() << "\n";
  for (const TDiffCase& reduced : total.Reduced)
    ADD_FAILURE() << CaseText(reduced);
  // Most queries of every oracle compare something.
  const int64_t queries = int64_t(aLast - aFirst + 1) * 25;
  for (TOracle oracle : {TOracle::Sqlite, TOracle::Tlp, TOracle::Plan})
    EXPECT_GT(total.Queries[oracle], queries / 2) << OracleName(oracle);
}

TEST_F(SltDifferential, FixedSeedsFindNothingFirstHalf)
{
  RunSeeds(1, 30, TempDir());
}

TEST_F(SltDifferential, FixedSeedsFindNothingSecondHalf)
{
  RunSeeds(31, 60, TempDir());
}

TEST_F(SltDifferential, ReducedCasesPass)
{
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ReducedCaseFolder()))
    if (entry.path().extension() == ".case")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const TDiffCase c = ReadCase(text.str());
    const TCheck check = CheckCase(c, TempDir());
    EXPECT_TRUE(check.Ran) << file.filename();
    EXPECT_FALSE(check.Failed) << file.filename() << ": " << check.What << "\n" << text.str();
  }
}

}  // namespace
}  // namespace quill::test::slt
