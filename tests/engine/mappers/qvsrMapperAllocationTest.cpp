#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/engine/mappers/MappingWorkload.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill {
namespace {

TEST(MapperAllocation, MapRecordAllocatesNothingAfterBeforeMapping)
{
  test::TMappingWorkload workload(512, true);
  TqvRecordMapperEnginePtr engine = workload.NewEngine();
  std::vector<uint8_t> target = workload.Target.NewRecord();
  workload.Target.AutoIncSets.reserve(4096);
  engine->BeforeMapping();
  TqvErrorCode result = 0;
  const long allocations = test::CountAllocations([&] {
    for (int pass = 0; pass < 4; ++pass)
      for (const std::vector<uint8_t>& record : workload.Records) {
        workload.Target.Fields()->InitRecord(target.data());
        result |= engine->MapRecord(record.data(), target.data());
      }
  });
  engine->AfterMapping();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(allocations, 0);
  // The counter sees an allocation where there is one.
  EXPECT_EQ(test::CountAllocations([] { ::operator delete(::operator new(16)); }), 1);
  EXPECT_EQ(workload.Target.AutoIncValue, 4u * 512u);
}

}  // namespace
}  // namespace quill
