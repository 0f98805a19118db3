// The gate of the engine comparison: select1 and select2 agree completely
// outside the dialect rules, and the first 2,000 records of the random file
// run without a robustness breach. Built into the default test program once
// QUILL_SLT_GATE is on, else into the "slt" program. Like the default
// set's other corpus runs it is skipped with the message where the corpus
// does not lie beside the source tree (a clone elsewhere).
#include "tests/engine/sql/slt/SltCompareRuns.h"

namespace quill::test::slt {
namespace {

class SltGate : public SltCompare {
 protected:
  void SetUp() override
  {
    SltCompare::SetUp();
    if (const std::string missing = MissingCorpusMessage(); !missing.empty())
      GTEST_SKIP() << missing;
  }
};

TEST_F(SltGate, Select1AgreesOutsideTheRules)
{
  EXPECT_EQ(Compare("select1.test").Failed, 0);
}

TEST_F(SltGate, Select2AgreesOutsideTheRules)
{
  EXPECT_EQ(Compare("select2.test").Failed, 0);
}

TEST_F(SltGate, RandomSliceRuns)
{
  Compare("random/slt_good_0.test", 2000);
}

}  // namespace
}  // namespace quill::test::slt
