// The engine comparison over corpus files: prints each file's statistics
// and its first failures; the gate requires agreement outside the rules.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/engine/sql/slt/SltRunner.h"
#include "tests/support/TestSupport.h"

namespace quill::test::slt {

// Runs one corpus file on both engines and prints its timing, first failures and first breaches. A
// breach fails the running test, but disagreements are only printed and returned, so a test that
// needs agreement must check Failed itself.
class SltCompare : public TempDirTest {
 protected:
  SltCompare() { PreferMemoryFolder(); }

  // With the default aLimit of 0 the whole file runs.
  TFileStats Compare(const std::string& aFile, size_t aLimit = 0)
  {
    const auto start = std::chrono::steady_clock::now();
    TFileStats stats = RunFile(CorpusFolder() / aFile, TRunMode::Compare, aLimit, TempDir(), std::cout);
    // The ratio is printed as 0 when SQLite's time is 0, which avoids a division by zero.
    std::cout << "  (" << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s; statements of our engine " << stats.OurSeconds << " s, of SQLite " << stats.SqliteSeconds
              << " s, ratio " << (stats.SqliteSeconds > 0 ? stats.OurSeconds / stats.SqliteSeconds : 0.0) << ")\n";
    for (const std::string& failure : stats.FirstFailures)
      std::cout << "  failed " << failure << "\n";
    for (const std::string& breach : stats.FirstBreaches)
      std::cout << "  breach " << breach << "\n";
    EXPECT_EQ(stats.Broken, 0) << aFile;
    return stats;
  }
};

}  // namespace quill::test::slt
