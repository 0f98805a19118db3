// The table mapper descriptor of the mapping runs: the table mapper base
// (qvsdTableMapperDescriptorBase.h: name, map-to name, record mapper,
// nested table mappers) with MapByName, which builds the whole tree from a
// source and a target table by pairing equally named fields and nested
// tables.
//
// Body: the base body, then Int(1) (this class's own version).
#pragma once

#include <cstdint>

#include "engine/foundation/schema/qvsdTableMapperDescriptorBase.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvTableMapperDescriptorException, EqvBaseTableMapperDescriptorException)

class TqvBaseTableDescriptor;
class TqvRecordMapperDescriptor;

class TqvTableMapperDescriptor : public TqvBaseTableMapperDescriptor {
  QV_CLASS_META(TqvTableMapperDescriptor, TqvTableMapperDescriptorClass)
 public:
  TqvTableMapperDescriptor() = default;

  // Replaces the record mapper by a new TqvRecordMapperDescriptor holding
  // the pairs of equally named fields of aSource and aTarget (source
  // first; a data dictionary is a table descriptor), with aDataLossAction;
  // then adds a TqvTableMapperDescriptor child mapped the same way for
  // every nested table name both sides share (letter case ignored). A
  // caller that renames a column adds that pair itself afterwards.
  void MapByName(TqvBaseTableDescriptor* aSource, TqvBaseTableDescriptor* aTarget,
                 TqvDataLossAction aDataLossAction);

  // The record mapper when it is a TqvRecordMapperDescriptor, else nullptr.
  TqvRecordMapperDescriptor* GetFieldsMapper() const noexcept;

  void WriteToWriter(platform::TWriter& aWriter, int32_t aStreamVersion) override;
  // The base body, then the own version: another value than 1 raises
  // 15498. The caller of a failed read frees the mapper (CreateFromReader
  // does): the base part may have been taken over already.
  void ReadFromReader(platform::TReader& aReader) override;
};

// Register and unregister TqvTableMapperDescriptor.
void qvsdTableMapperDescriptorInitialize();
void qvsdTableMapperDescriptorFinalize();

}  // namespace quill
