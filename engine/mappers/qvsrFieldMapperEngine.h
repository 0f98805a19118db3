// The field mapper engine of TqvFieldMapperDescriptor: maps one target
// field. Made for a run, it finds the target field (and the source field,
// when one is named) by name in the fields descriptors of the two cursors'
// tables, chooses the converter once, and makes the default-value engine
// (when the descriptor applies defaults and the target field has a default)
// and the special engine of the target's type (qvsdFieldMapperEngineBase.h).
//
// MapRecord:
//  1. No source field, or its value is NULL: the default-value engine (if
//     any) writes the default, and the target field is NULL when it wrote
//     nothing; without one the target field stays as the caller prepared it.
//  2. Else the converter. 0 clears the target's NULL flag. A refusal under
//     dlaNull, or the result 1, gives the target its default as in 1 (NULL
//     with zeroed storage without a default-value engine) and the result 0;
//     any other result is the record's, the NULL flag untouched.
//  3. With result 0 the special engine maps the same records.
// Errors of construction: a field name missing in its layout raises
// EqvFieldMapperEngineException 10038 ""Invalid field name. Field "<name>"
// not in target dictionary" (or "source"); a pair without converter 10002.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/mappers/qvsdFieldMapperEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvFieldMapperEngineException, EqvBaseFieldMapperEngineException)

class TqvBaseDefaultValueEngine;
class TqvFieldDescriptor;
class TqvFieldsDescriptor;

// Where a field's NULL flag lies in a record buffer (bit i mod 8 of byte
// i div 8 of the NULL bitmap, qvsdFieldsDescriptor.h), found once, and the
// field's storage that a NULL field has zeroed.
struct TqvFieldNullFlag {
  int32_t Byte = 0;
  uint8_t Mask = 0;
  int32_t Offset = 0;
  int32_t Length = 0;

  void Init(TqvFieldsDescriptor* aFields, TqvFieldDescriptor* aField);
  bool IsNull(const uint8_t* aRecord) const noexcept { return (aRecord[Byte] & Mask) != 0; }
  // Makes the field NULL (storage zeroed) or not NULL (storage kept).
  void Set(uint8_t* aRecord, bool aNull) const noexcept;
};

class TqvFieldMapperEngine : public TqvBaseFieldMapperEngine {
  QV_CLASS_META(TqvFieldMapperEngine, TqvFieldMapperEngineClass)
 public:
  TqvFieldMapperEngine(TqvFieldMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                       IqvMapperCursor* aTargetCursor);
  ~TqvFieldMapperEngine() override;

  void BeforeMapping() override;
  void AfterMapping() override;
  TqvErrorCode MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord) override;

  TqvFieldDescriptor* GetTargetField() const noexcept { return fTargetField; }
  // nullptr when no source field is named.
  TqvFieldDescriptor* GetSourceField() const noexcept { return fSourceField; }
  TqvBaseFieldMapperEngine* GetSpecialEngine() const noexcept { return fSpecialEngine.get(); }

 private:
  // Writes the default into the target field, or leaves it alone without
  // a default-value engine (aNullWithout: makes it NULL then).
  void ApplyDefault(uint8_t* aTargetRecord, bool aNullWithout);

  TqvDataLossAction fDataLossAction = dlaFail;
  TqvFieldDescriptor* fTargetField = nullptr;
  TqvFieldNullFlag fTarget;
  TqvFieldDescriptor* fSourceField = nullptr;
  TqvFieldNullFlag fSource;
  TqvFieldMapperConverter fConverter;
  TqvFieldMapperPtr fMapper;
  std::unique_ptr<TqvBaseDefaultValueEngine, platform::TFreeObject> fDefaultValueEngine;
  TqvFieldMapperEnginePtr fSpecialEngine;
};

// Register and unregister TqvFieldMapperEngine.
void qvsrFieldMapperEngineInitialize();
void qvsrFieldMapperEngineFinalize();

}  // namespace quill
