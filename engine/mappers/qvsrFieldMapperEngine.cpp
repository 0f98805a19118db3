#include "engine/mappers/qvsrFieldMapperEngine.h"

#include <string>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "engine/storage/engines/qvsdDefaultValueEngine.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvFieldMapperEngine, TqvBaseFieldMapperEngine, TqvFieldMapperEngineClass,
                          &qvFieldMapperEngineFactory<TqvFieldMapperEngine>)

namespace {

TqvFieldsDescriptor* FieldsOf(IqvMapperCursor* aCursor)
{
  platform::Assert(aCursor != nullptr);
  return aCursor->GetTableDescriptor()->GetFieldsDescriptor();
}

// The field named aName in aFields; 10038 naming the side when there is
// none.
TqvFieldDescriptor* FindField(TqvFieldsDescriptor* aFields, const std::u16string& aName, const char16_t* aSide)
{
  const int32_t index = aFields->IndexOfField(aName);
  if (index < 0)
    throw EqvFieldMapperEngineException(qvErrInvalidFieldName, std::u16string(qvStandardTextMarker) + u" Field \"" +
                                                                   aName + u"\" not in " + aSide + u" dictionary");
  return aFields->GetField(index);
}

}  // namespace

TqvFieldMapperEngine::TqvFieldMapperEngine(TqvFieldMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                                           IqvMapperCursor* aTargetCursor)
    : TqvBaseFieldMapperEngine(aDescriptor),
      fTargetFields(FieldsOf(aTargetCursor)),
      fDataLossAction(aDescriptor->GetDataLossAction())
{
  fTargetField = FindField(fTargetFields, aDescriptor->GetTargetFieldName(), u"target");
  fTargetNumber = fTargetField->GetNumber();
  fTargetOffset = fTargetField->GetOffset();
  if (!aDescriptor->GetSourceFieldName().empty()) {
    fSourceFields = FieldsOf(aSourceCursor);
    fSourceField = FindField(fSourceFields, aDescriptor->GetSourceFieldName(), u"source");
    fSourceNumber = fSourceField->GetNumber();
    fSourceOffset = fSourceField->GetOffset();
    fMapper = TqvBaseFieldMapper::FindMapper(fSourceField, aSourceCursor, fTargetField, aTargetCursor, aDescriptor,
                                             fConverter);
    if (fConverter.IsEmpty())
      throw EqvFieldMapperEngineException(qvErrInvalidFieldXForm);
  }
  if (aDescriptor->GetApplyDefaults() && fTargetField->GetDefaultValue())
    fDefaultValueEngine.reset(
        TqvBaseDefaultValueEngine::CreateForDescriptor(fTargetField->GetDefaultValue(), aTargetCursor->GetRuleCursor()));
  fSpecialEngine = CreateSpecialMapper(fTargetField->GetType(), aDescriptor, aSourceCursor, aTargetCursor);
}

TqvFieldMapperEngine::~TqvFieldMapperEngine() = default;

void TqvFieldMapperEngine::BeforeMapping()
{
  if (fSpecialEngine)
    fSpecialEngine->BeforeMapping();
}

void TqvFieldMapperEngine::AfterMapping()
{
  if (fSpecialEngine)
    fSpecialEngine->AfterMapping();
}

void TqvFieldMapperEngine::ApplyDefault(uint8_t* aTargetRecord, bool aNullWithout)
{
  if (fDefaultValueEngine) {
    const bool written = fDefaultValueEngine->GetValue(aTargetRecord + fTargetOffset);
    fTargetFields->SetRecordFieldNull(fTargetNumber, aTargetRecord, !written);
  } else if (aNullWithout) {
    fTargetFields->SetRecordFieldNull(fTargetNumber, aTargetRecord, true);
  }
}

TqvErrorCode TqvFieldMapperEngine::MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord)
{
  TqvErrorCode result = 0;
  if (fConverter.IsEmpty() || fSourceFields->IsRecordFieldNull(fSourceNumber, aSourceRecord)) {
    ApplyDefault(aTargetRecord, false);
  } else {
    result = fConverter(aSourceRecord + fSourceOffset, aTargetRecord + fTargetOffset);
    if (result == 0) {
      fTargetFields->SetRecordFieldNull(fTargetNumber, aTargetRecord, false);
    } else if (fDataLossAction == dlaNull || result == 1) {
      ApplyDefault(aTargetRecord, true);
      result = 0;
    }
  }
  if (result == 0 && fSpecialEngine)
    result = fSpecialEngine->MapRecord(aSourceRecord, aTargetRecord);
  return result;
}

void qvsrFieldMapperEngineInitialize()
{
  TqvBaseRegisterableEngine::Register(TqvFieldMapperEngine::ClassInfo);
}

void qvsrFieldMapperEngineFinalize()
{
  TqvBaseRegisterableEngine::Unregister(TqvFieldMapperEngine::ClassInfo);
}

}  // namespace quill
