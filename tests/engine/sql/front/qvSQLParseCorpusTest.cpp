// The failure memo over the SQL corpus: a sample of its statements and a
// few thousand mutations of them here; every statement under the label
// "slow" (SqlParseCorpusFull.cpp).
#include "tests/engine/sql/front/SqlParseCorpus.h"

namespace quill {
namespace qvSQLParseCorpus_test {
namespace {

TEST(SqlParseCorpusTest, TheMemoChangesNothingOnASampleAndItsMutations)
{
  test::CheckMemoOverCorpus(20, 3000);
}

}  // namespace
}  // namespace qvSQLParseCorpus_test
}  // namespace quill
