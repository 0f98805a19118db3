/*
 * Checks that mapping records and converting text leave the heap alone once the preparation is
 * done. Both tests follow the same order: build the engine or converter, let it prepare its
 * buffers, then run the real work several times inside CountAllocations and expect 0. Preparation
 * is BeforeMapping for the record engine and one pass over all values for the text converters.
 * Anything the tests themselves would allocate has to happen before the counted part.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "tests/engine/mappers/MappingWorkload.h"
#include "tests/engine/mappers/StringTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill {
namespace qvsrMapperAllocation_test {
namespace {

TEST(MapperAllocation, MapRecordAllocatesNothingAfterBeforeMapping)
{
  test::TMappingWorkload workload(512, true);
  TqvRecordMapperEnginePtr engine = workload.NewEngine();
  std::vector<uint8_t> target = workload.Target.NewRecord();
  // The fake target logs its counter changes in this vector, and growing it would be counted
  // against the engine. Four passes over 512 records make 2048 mappings, so 4096 leaves room for
  // two entries each.
  workload.Target.AutoIncSets.reserve(4096);
  engine->BeforeMapping();
  TqvErrorCode result = 0;
  const long allocations = test::CountAllocations([&] {
    for (int pass = 0; pass < 4; ++pass)
      for (const std::vector<uint8_t>& record : workload.Records) {
        workload.Target.Fields()->InitRecord(target.data());
        // Error codes are gathered by OR, so one failure among the 2048 calls stays visible and no
        // assertion has to run while allocations are counted.
        result |= engine->MapRecord(record.data(), target.data());
      }
  });
  engine->AfterMapping();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(allocations, 0);
  // The counter sees an allocation where there is one.
  EXPECT_EQ(test::CountAllocations([] { ::operator delete(::operator new(16)); }), 1);
  // One number was drawn for each mapped record, 2048 in all, which proves that the counted loop
  // did real work.
  EXPECT_EQ(workload.Target.AutoIncValue, 4u * 512u);
}

}  // namespace
}  // namespace qvsrMapperAllocation_test
}  // namespace quill

namespace quill {
namespace qvsrMapperAllocation_test {
namespace {

// The text converters, once their instance has seen the longest value,
// convert without allocating.
TEST(MapperAllocation, TextConvertersAllocateNothingOnceWarm)
{
  using test::TFieldDef;
  struct TPair {
    TFieldDef Source;
    TFieldDef Target;
    TqvDataLossAction Action;
  };
  const TPair pairs[] = {
      {{u"S", qvtNullString, 300, 0, 0, 1252}, {u"T", qvtNullString, 40, 0, 0, 1250}, dlaBestFit},
      {{u"S", qvtNullString, 300, 0, 0, 1252}, {u"T", qvtShortString, 400, 0, 0, 1251}, dlaFail},
      {{u"S", qvtWideString, 300}, {u"T", qvtNullString, 40, 0, 0, 932}, dlaBestFit},
      {{u"S", qvtWideString, 300}, {u"T", qvtShortString, 40, 40, 0, 1252}, dlaFail},
      {{u"S", qvtShortString, 200, 0, 0, 1251}, {u"T", qvtWideString, 300}, dlaFail},
      {{u"S", qvtWideString, 300}, {u"T", qvtWideString, 20}, dlaBestFit},
      {{u"S", qvtNullString, 300}, {u"T", qvtNullString, 20}, dlaBestFit},
      {{u"S", qvtNullString, 300, 0, 0, 1252}, {u"T", qvtInt32}, dlaBestFit},
      {{u"S", qvtWideString, 300}, {u"T", qvtDouble}, dlaBestFit},
      {{u"S", qvtNullString, 300}, {u"T", qvtBCD, 12, 2}, dlaBestFit},
      {{u"S", qvtWideString, 300}, {u"T", qvtGuid}, dlaBestFit},
      {{u"S", qvtChar, 0, 0, 0, 1252}, {u"T", qvtNullString, 4, 0, 0, 1251}, dlaFail},
      {{u"S", qvtByteArray, 300, 0, 0, 1251}, {u"T", qvtWideString, 400}, dlaFail},
  };
  const std::u16string values[] = {u"", u"42", u"  -17.25 ", u"{01234567-89AB-CDEF-0123-456789ABCDEF}",
                                   u"Gr\u00FC\u00DFe aus K\u00F6ln \u20AC", std::u16string(290, u'\u00E9')};
  for (const TPair& pair : pairs) {
    test::TConversion conversion(pair.Source, pair.Target, pair.Action);
    ASSERT_TRUE(conversion.HasConverter());
    std::vector<std::vector<uint8_t>> sources;
    for (const std::u16string& value : values) {
      // A qvtChar field takes a single character. The others get at most 200, the length of the
      // ShortString source, so the value of 290 characters is cut to that.
      std::u16string text = value.substr(0, pair.Source.Type == qvtChar ? 1 : 200);
      sources.push_back(test::StoredText(conversion.SourceField(), text));
      // Short buffers are padded with zeros up to 512 bytes; longer ones keep their size.
      sources.back().resize(std::max<size_t>(sources.back().size(), 512));
    }
    std::vector<uint8_t> target(static_cast<size_t>(conversion.TargetField()->GetLength()) + 16);
    // The warm-up. It must include the longest value, or a buffer would still grow in the counted
    // passes. Results are ignored, since texts that are no number or GUID are converted too.
    for (const std::vector<uint8_t>& source : sources)
      conversion.Converter()(source.data(), target.data());
    const long allocations = test::CountAllocations([&] {
      for (int pass = 0; pass < 3; ++pass)
        for (const std::vector<uint8_t>& source : sources)
          conversion.Converter()(source.data(), target.data());
    });
    EXPECT_EQ(allocations, 0) << test::Show(qvFieldTypeToIdentifier(pair.Source.Type)) << " into "
                              << test::Show(qvFieldTypeToIdentifier(pair.Target.Type));
  }
}

}  // namespace
}  // namespace qvsrMapperAllocation_test
}  // namespace quill
