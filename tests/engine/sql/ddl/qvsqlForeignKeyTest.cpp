/*
 * Checks that a foreign key constraint keeps its referencing columns and their types in step by
 * position, and the referenced column names in a separate list that leaves the referencing count
 * alone.
 */
#include "engine/sql/ddl/qvsqlForeignKey.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace quill::test {
namespace qvsqlForeignKey_test {
namespace {

TEST(SqlForeignKeyConstraintTest, ColumnsAndTypesStayParallel)
{
  TqvSqlForeignKeyConstraint constraint;
  constraint.AddColumn(3, qvtInt32);
  constraint.AddColumn(1, qvtNullString);
  EXPECT_EQ(constraint.GetColumnCount(), 2);
  EXPECT_EQ(constraint.GetColumn(0), 3);
  EXPECT_EQ(constraint.GetColumnType(1), qvtNullString);
  // A clause without referenced columns: the master's key is used later.
  EXPECT_TRUE(constraint.GetForeignColumns().empty());
  constraint.AddForeignColumn(u"Nr");
  EXPECT_EQ(constraint.GetForeignColumns(), std::vector<std::u16string>{u"Nr"});
  EXPECT_EQ(constraint.GetColumnCount(), 2) << "referenced columns are not referencing columns";
  // -1 and 2 lie just outside the two stored columns, so both getters are tried at either end of
  // the range.
  for (int32_t bad : {-1, 2}) {
    EXPECT_THROW(constraint.GetColumn(bad), platform::EListError);
    EXPECT_THROW(constraint.GetColumnType(bad), platform::EListError);
  }
}

}  // namespace
}  // namespace qvsqlForeignKey_test
}  // namespace quill::test
