// The registration table (RegistrationRows.h): its 54 rows, the pairs they
// give, and the registry compared with them pair by pair.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mappers/qvsdFieldMapper.h"
#include "tests/engine/mappers/ConverterTestSupport.h"
#include "tests/engine/mappers/RegistrationRows.h"

namespace quill {
namespace qvsdMapperRegistration_test {
namespace {

using test::TRegistrationRow;

// Compares in both directions: each listed pair must have exactly its row's class, and each
// unlisted pair must have no mapper at all.
TEST(MapperRegistrationTable, HoldsExactlyThePairsOfItsRowsOneClassEach)
{
  const std::vector<TRegistrationRow> rows = test::RegistrationRows();
  ASSERT_EQ(rows.size(), 54u);
  std::set<std::pair<int, int>> pairs;
  size_t registrations = 0;
  for (const TRegistrationRow& row : rows)
    for (TqvFieldType target : row.Targets) {
      ++registrations;
      EXPECT_TRUE(pairs.insert({row.Source, target}).second) << "a pair listed twice";
      SCOPED_TRACE(testing::Message() << row.Class << " " << int(row.Source) << " -> " << int(target));
      // Ends the test on a wrong count, as the next line asks for the mapper at index 0.
      ASSERT_EQ(TqvBaseFieldMapper::GetMapperCount(row.Source, target), 1);
      EXPECT_STREQ(TqvBaseFieldMapper::GetMapper(row.Source, target, 0)->Name, row.Class);
    }
  EXPECT_EQ(registrations, 503u);
  // Equal to the number of registrations only if no pair is repeated within a row or across rows.
  EXPECT_EQ(pairs.size(), 503u);
  int empty = 0;
  for (int source = 0; source < qvFieldTypeCount; ++source)
    for (int target = 0; target < qvFieldTypeCount; ++target) {
      const bool listed = pairs.count({source, target}) != 0;
      if (source == qvtInterval || source == qvtFmtBCD || target == qvtInterval || target == qvtFmtBCD)
        EXPECT_FALSE(listed) << source << " -> " << target;
      if (!listed) {
        ++empty;
        EXPECT_EQ(TqvBaseFieldMapper::GetMapperCount(TqvFieldType(source), TqvFieldType(target)), 0)
            << source << " -> " << target;
      }
    }
  // 961 is 31 times 31, so 458 pairs stay empty. Adding a field type changes this number even if
  // no row changes.
  EXPECT_EQ(empty, 961 - 503);
}

// Tries each odd type as source and as target against all types, itself and the other odd one
// included. Both actions are used, so tolerating data loss must not bring up a converter either.
TEST(MapperRegistrationTable, PairsWithIntervalOrFmtBcdYieldNoConverter)
{
  for (TqvFieldType odd : {qvtInterval, qvtFmtBCD})
    for (int other = 0; other < qvFieldTypeCount; ++other) {
      const TqvFieldType type = TqvFieldType(other);
      for (TqvDataLossAction action : {dlaBestFit, dlaFail}) {
        test::TConversion from(test::TFieldDef{u"S", odd, 10, 2}, test::TFieldDef{u"T", type, 10, 2}, action);
        EXPECT_FALSE(from.HasConverter()) << int(odd) << " -> " << other;
        test::TConversion into(test::TFieldDef{u"S", type, 10, 2}, test::TFieldDef{u"T", odd, 10, 2}, action);
        EXPECT_FALSE(into.HasConverter()) << other << " -> " << int(odd);
      }
    }
}

}  // namespace
}  // namespace qvsdMapperRegistration_test
}  // namespace quill
