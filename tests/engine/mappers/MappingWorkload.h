// A mapping run of a mixed numeric and date layout on in-memory cursors,
// shared by the allocation test and the mapper benchmark: a source table
// of numbers, dates, times, a GUID and a Boolean, mapped field by field
// into a target table of other types (wider and narrower integers,
// currency and BCD, date-time splits, their texts, and a new
// auto-increment field), with a pool of source records of varied values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"
#include "tests/engine/mappers/FakeMapperCursor.h"

namespace quill::test {

class TMappingWorkload {
 public:
  // aRecords source records of varied values; with aTexts the numbers,
  // dates and the GUID are also mapped into text fields.
  TMappingWorkload(size_t aRecords, bool aTexts);

  TFakeMapperCursor Source;
  TFakeMapperCursor Target;
  TqvRecordMapperDescriptor Mapper;
  std::vector<std::vector<uint8_t>> Records;

  // A record mapper engine for the run (BeforeMapping not yet called).
  TqvRecordMapperEnginePtr NewEngine();
};

}  // namespace quill::test
