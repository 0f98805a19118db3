// End to end: the task table's rows mapped by name between its layouts,
// with every string and memo carried across lengths and code pages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/engine/mappers/StringTestSupport.h"
#include "tests/engine/mappers/TaskTableWorkload.h"

namespace quill {
namespace qvsrTaskTableMapping_test {
namespace {

using test::FieldText;
using test::TFakeMapperCursor;

constexpr size_t kRows = 3000;

// Every field of aFrom's layout has the same value in aTo's row.
void ExpectSameValues(TFakeMapperCursor& aFrom, const std::vector<std::vector<uint8_t>>& aFromRows,
                      TFakeMapperCursor& aTo, const std::vector<std::vector<uint8_t>>& aToRows)
{
  ASSERT_EQ(aFromRows.size(), aToRows.size());
  TqvFieldsDescriptor* fields = aFrom.Fields();
  int differences = 0;
  for (size_t row = 0; row < aFromRows.size() && differences < 5; ++row)
    for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
      const std::u16string& name = fields->GetField(i)->GetName();
      const std::u16string expected = FieldText(aFrom, aFromRows[row], name);
      const std::u16string actual = FieldText(aTo, aToRows[row], name);
      if (expected != actual) {
        ++differences;
        ADD_FAILURE() << "row " << row << " field " << test::Show(name) << ": '" << test::Show(actual)
                      << "' instead of '" << test::Show(expected) << "'";
      }
    }
}

TEST(TaskTableMapping, OldLayoutIntoTheCurrentOneByName)
{
  TFakeMapperCursor old(test::TaskTableLayout(true));
  TFakeMapperCursor current(test::TaskTableLayout());
  const std::vector<std::vector<uint8_t>> rows = test::GenerateTaskRows(old, kRows, 15);
  std::vector<std::vector<uint8_t>> mapped;
  ASSERT_EQ(test::MapAll(old, rows, current, dlaFail, mapped), 0);
  ExpectSameValues(old, rows, current, mapped);
  for (const std::vector<uint8_t>& row : mapped)
    ASSERT_EQ(FieldText(current, row, u"Kunden"), u"<null>");
  // The memos were copied by the target cursor, never read by the mapper.
  EXPECT_TRUE(old.BlobCalls.empty());
  EXPECT_EQ(current.Blobs.size(), kRows);
}

TEST(TaskTableMapping, WidenedCopyThereAndBack)
{
  TFakeMapperCursor table(test::TaskTableLayout());
  TFakeMapperCursor widened(test::WidenedTaskTableLayout());
  TFakeMapperCursor back(test::TaskTableLayout());
  const std::vector<std::vector<uint8_t>> rows = test::GenerateTaskRows(table, kRows, 16);
  std::vector<std::vector<uint8_t>> wide, restored;
  ASSERT_EQ(test::MapAll(table, rows, widened, dlaFail, wide), 0);
  ExpectSameValues(table, rows, widened, wide);
  ASSERT_EQ(test::MapAll(widened, wide, back, dlaFail, restored), 0);
  ExpectSameValues(table, rows, back, restored);
}

}  // namespace
}  // namespace qvsrTaskTableMapping_test
}  // namespace quill
