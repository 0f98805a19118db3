// The failure memo over every statement of the SQL corpus and thirty
// thousand mutations of them (label "slow").
#include "tests/engine/sql/front/SqlParseCorpus.h"

namespace quill {
namespace SqlParseCorpusFull_test {
namespace {

TEST(SqlParseCorpusFull, TheMemoChangesNothingOnTheWholeCorpus)
{
  test::CheckMemoOverCorpus(1, 30000);
}

}  // namespace
}  // namespace SqlParseCorpusFull_test
}  // namespace quill
