// The special field mapper engine of qvtAutoInc target fields: keeps the
// target table's auto-increment counter in step with the values a mapping
// run writes, and numbers the records whose auto-increment field gets no
// value.
//
//   BeforeMapping  the highest value starts at the source table's counter
//                  (when the descriptor names a source field; else 0), and
//                  the target's counter is set to it
//   MapRecord      after the ordinary mapping: a value in the target field
//                  above the highest one (unsigned) becomes the highest and
//                  the target's counter; a NULL field, when the descriptor
//                  applies defaults, gets highest + 1, which becomes the
//                  highest and the target's counter. The counter never
//                  wraps: past 4294967295 the record fails with 9731
//                  "Maximum AutoInc value has been reached".
//   AfterMapping   the highest value becomes at least the source table's
//                  counter, and the target's counter is set to it
// The target's counter is set without locks or transaction
// (IqvMapperCursor::SetAutoIncValueUnchecked); a cursor's error fails the
// record (MapRecord) or raises (BeforeMapping, AfterMapping).
#pragma once

#include <cstdint>

#include "engine/mappers/qvsdFieldMapperEngineBase.h"

namespace quill {

class TqvFieldsDescriptor;

class TqvFieldMapperEngineAutoInc : public TqvBaseFieldMapperEngine {
  QV_CLASS_META(TqvFieldMapperEngineAutoInc, TqvFieldMapperEngineClass)
 public:
  // A target field missing in the target layout raises
  // EqvFieldMapperEngineException 10038 "Invalid field name.".
  TqvFieldMapperEngineAutoInc(TqvFieldMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                              IqvMapperCursor* aTargetCursor);

  void BeforeMapping() override;
  void AfterMapping() override;
  TqvErrorCode MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) override;

  uint32_t GetHighestValue() const noexcept { return fHighestValue; }

 private:
  // Raises the highest value to the source table's counter.
  void TakeSourceCounter();

  IqvMapperCursor* fSourceCursor = nullptr;
  IqvMapperCursor* fTargetCursor;
  TqvFieldsDescriptor* fTargetFields;
  int32_t fTargetNumber = -1;
  bool fGenerate;
  uint32_t fHighestValue = 0;
};

// Register TqvFieldMapperEngineAutoInc as the special engine of qvtAutoInc
// fields, and remove it again.
void qvsrFieldMapperEngineAutoIncInitialize();
void qvsrFieldMapperEngineAutoIncFinalize();

}  // namespace quill
