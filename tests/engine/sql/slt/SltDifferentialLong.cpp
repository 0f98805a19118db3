// The long differential run (label "differential"): seeds from a starting
// seed on, through every oracle, for QUILL_DIFFERENTIAL_SECONDS (600 when
// unset); QUILL_DIFFERENTIAL_SEED sets the first seed (1000 when unset).
// Prints the failures with their seeds and reduced cases and, at the end,
// the queries run and the failures per oracle. Fails when it found one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tests/engine/sql/slt/SltDifferential.h"
#include "tests/support/TestSupport.h"

namespace quill::test::slt {
namespace {

class SltDifferentialLong : public TempDirTest {
 protected:
  SltDifferentialLong() { PreferMemoryFolder(); }
};

uint64_t Setting(const char* aName, uint64_t aDefault)
{
  const char* value = std::getenv(aName);
  return value && *value ? std::strtoull(value, nullptr, 10) : aDefault;
}

TEST_F(SltDifferentialLong, RunsForTheDuration)
{
  const auto seconds = std::chrono::seconds(Setting("QUILL_DIFFERENTIAL_SECONDS", 600));
  const uint64_t first = Setting("QUILL_DIFFERENTIAL_SEED", 1000);
  const auto end = std::chrono::steady_clock::now() + seconds;
  TDiffStats total;
  uint64_t seed = first;
  for (; std::chrono::steady_clock::now() < end; ++seed) {
    total.Add(RunSeed(seed, 30, TempDir(), std::cout));
    if (seed % 50 == 0)
      std::cout << "after seed " << seed << ": " << total.Summary() << std::endl;
  }
  std::cout << "seeds " << first << " to " << seed - 1 << ": " << total.Summary() << "\n";
  for (const TDiffCase& reduced : total.Reduced)
    ADD_FAILURE() << CaseText(reduced);
}

}  // namespace
}  // namespace quill::test::slt
