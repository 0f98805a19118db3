// The rest of the corpus beside SQLite (label "slt"): select3, every file of
// index/ and the whole random file. Prints the pass rate per file; only a
// robustness breach fails.
#include <algorithm>
#include <filesystem>

#include "tests/engine/sql/slt/SltCompareRuns.h"

namespace quill::test::slt {
namespace SltCompareFull_test {
namespace {

TEST_F(SltCompare, Select3)
{
  Compare("select3.test");
}

TEST_F(SltCompare, IndexFiles)
{
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CorpusFolder() / "index"))
    if (entry.is_regular_file() && entry.path().extension() == ".test")
      files.push_back(std::filesystem::relative(entry.path(), CorpusFolder()));
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& file : files)
    Compare(file.string());
}

TEST_F(SltCompare, WholeRandomFile)
{
  Compare("random/slt_good_0.test");
}

}  // namespace
}  // namespace SltCompareFull_test
}  // namespace quill::test::slt
