// The record mapper engine of TqvRecordMapperDescriptor: one field mapper
// engine per mapped target field, in the order of the descriptor's list
// (target field names ascending, letter case ignored), then one for each
// target field no field mapper names that needs one, in ascending name
// order: a field with a default value when defaults apply to unmapped
// fields, and every field whose type has a special engine (a new
// auto-increment field is numbered that way). For those the engine makes
// and owns a field mapper descriptor with no source field, dlaFail and the
// record mapper's apply-defaults flag.
//
// MapRecord runs the field mapper engines in that order and answers the
// first result other than 0 at once, leaving the later fields as they are;
// BeforeMapping and AfterMapping call theirs in the same order. Mapping a
// record looks nothing up and allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/mappers/qvsdFieldMapperEngineBase.h"
#include "engine/mappers/qvsdRecordMapperEngineBase.h"

namespace quill {

class TqvRecordMapperEngine : public TqvBaseRecordMapperEngine {
  QV_CLASS_META(TqvRecordMapperEngine, TqvRecordMapperEngineClass)
 public:
  // aDescriptor must be a TqvRecordMapperDescriptor. Every error of a field
  // mapper engine's construction passes on, after what was made is freed.
  TqvRecordMapperEngine(TqvBaseRecordMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                        IqvMapperCursor* aTargetCursor);
  ~TqvRecordMapperEngine() override;

  void BeforeMapping() override;
  void AfterMapping() override;
  TqvErrorCode MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) override;

  // The field mapper engines in mapping order.
  int32_t GetFieldMapperEngineCount() const noexcept { return static_cast<int32_t>(fEngines.size()); }
  TqvBaseFieldMapperEngine* GetFieldMapperEngine(int32_t aIndex) const;

 private:
  // Declared first, so that the engines that refer to them go first.
  std::vector<TqvFieldMapperDescriptorPtr> fUnmappedDescriptors;
  std::vector<TqvFieldMapperEnginePtr> fEngines;
};

// Register and unregister TqvRecordMapperEngine.
void qvsrRecordMapperEngineInitialize();
void qvsrRecordMapperEngineFinalize();

}  // namespace quill
