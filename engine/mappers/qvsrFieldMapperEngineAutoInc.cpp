/*
 * Follows the highest auto-increment value of a mapping run in fHighestValue and writes it through
 * to the target cursor whenever it moves. BeforeMapping must run first, as it resets that value
 * and seeds it from the source counter. MapRecord expects the target field to be already mapped,
 * because it reads the value or NULL state found there. AfterMapping settles the final counter.
 */
#include "engine/mappers/qvsrFieldMapperEngineAutoInc.h"

#include <limits>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "engine/mappers/qvsrFieldMapperEngine.h"
#include "engine/mappers/qvsrMapperCursor.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvFieldMapperEngineAutoInc, TqvBaseFieldMapperEngine, TqvFieldMapperEngineClass,
                          &qvFieldMapperEngineFactory<TqvFieldMapperEngineAutoInc>)

TqvFieldMapperEngineAutoInc::TqvFieldMapperEngineAutoInc(TqvFieldMapperDescriptor* aDescriptor,
                                                         IqvMapperCursor* aSourceCursor,
                                                         IqvMapperCursor* aTargetCursor)
    : TqvBaseFieldMapperEngine(aDescriptor),
      fTargetCursor(aTargetCursor),
      fTargetFields(aTargetCursor->GetTableDescriptor()->GetFieldsDescriptor()),
      fGenerate(aDescriptor->GetApplyDefaults())
{
  // Without a source field name fSourceCursor stays nullptr, which turns TakeSourceCounter into a
  // no-op and lets numbering start from 0.
  if (!aDescriptor->GetSourceFieldName().empty())
    fSourceCursor = aSourceCursor;
  fTargetNumber = fTargetFields->IndexOfField(aDescriptor->GetTargetFieldName());
  if (fTargetNumber < 0)
    throw EqvFieldMapperEngineException(qvErrInvalidFieldName);
}

void TqvFieldMapperEngineAutoInc::TakeSourceCounter()
{
  if (!fSourceCursor)
    return;
  uint32_t counter = 0;
  qvRaiseIfError(fSourceCursor->DoGetAutoIncValue(counter));
  if (counter > fHighestValue)
    fHighestValue = counter;
}

void TqvFieldMapperEngineAutoInc::BeforeMapping()
{
  fHighestValue = 0;
  TakeSourceCounter();
  qvRaiseIfError(fTargetCursor->SetAutoIncValueUnchecked(fHighestValue));
}

void TqvFieldMapperEngineAutoInc::AfterMapping()
{
  // Read a second time so that a source counter that rose during the run is carried over; a lower
  // one leaves the highest value as it is.
  TakeSourceCounter();
  qvRaiseIfError(fTargetCursor->SetAutoIncValueUnchecked(fHighestValue));
}

TqvErrorCode TqvFieldMapperEngineAutoInc::MapRecord(const uint8_t*, uint8_t* aTargetRecord)
{
  if (const uint8_t* field = fTargetFields->GetRecordFieldPtr(fTargetNumber, aTargetRecord)) {
    const uint32_t value = mappers::Load<qvtAutoInc>(field);
    // A value at or below the highest needs no cursor call, so records arriving in descending
    // order move the counter once.
    if (value <= fHighestValue)
      return 0;
    fHighestValue = value;
    return fTargetCursor->SetAutoIncValueUnchecked(fHighestValue);
  }
  if (!fGenerate)
    return 0;
  // Tested before the increment, which would otherwise wrap the unsigned value to 0.
  if (fHighestValue == std::numeric_limits<uint32_t>::max())
    return EqvBaseException::SetPendingError(qvErrMaxValErr, u"Maximum AutoInc value has been reached");
  // With the highest value at 41, a NULL field gets 42; if the next record brings 100, the NULL
  // field after it gets 101.
  ++fHighestValue;
  uint8_t stored[4];
  mappers::Store<qvtAutoInc>(stored, fHighestValue);
  fTargetFields->SetRecordFieldData(fTargetNumber, aTargetRecord, stored);
  return fTargetCursor->SetAutoIncValueUnchecked(fHighestValue);
}

void qvsrFieldMapperEngineAutoIncInitialize()
{
  // Registering by field type also makes HasSpecialMapper true for qvtAutoInc, so the record
  // mapper engine covers such fields when they are unmapped.
  TqvBaseFieldMapperEngine::RegisterSpecialMapper(TqvFieldMapperEngineAutoInc::ClassInfo, qvtAutoInc);
}

void qvsrFieldMapperEngineAutoIncFinalize()
{
  TqvBaseFieldMapperEngine::UnregisterSpecialMapper(TqvFieldMapperEngineAutoInc::ClassInfo, qvtAutoInc);
}

}  // namespace quill
