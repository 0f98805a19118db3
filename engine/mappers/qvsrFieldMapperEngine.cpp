/*
 * Maps one target field per record, with everything that depends only on the table layouts settled
 * in the constructor: field positions, converter, default-value engine and special engine.
 * MapRecord then works on raw record buffers through two TqvFieldNullFlag values, one for each
 * side. The converter's result decides between clearing the NULL flag, falling back to
 * ApplyDefault and handing the error to the caller. The special engine comes last, so it sees the
 * field as the earlier steps left it.
 */
#include "engine/mappers/qvsrFieldMapperEngine.h"

#include <cstring>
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

void TqvFieldNullFlag::Init(TqvFieldsDescriptor* aFields, TqvFieldDescriptor* aField)
{
  // Field number 10 gives byte 10 / 8 = 1 of the bitmap and mask 1 << 2 = 4.
  Byte = aFields->GetNullFlagsOffset() + aField->GetNumber() / 8;
  Mask = static_cast<uint8_t>(1u << (aField->GetNumber() % 8));
  Offset = aField->GetOffset();
  Length = aField->GetLength();
}

void TqvFieldNullFlag::Set(uint8_t* aRecord, bool aNull) const noexcept
{
  if (aNull) {
    aRecord[Byte] |= Mask;
    // Zeroing clears whatever a refused conversion may already have written, so a NULL field
    // carries no stale bytes.
    std::memset(aRecord + Offset, 0, static_cast<size_t>(Length));
  } else {
    aRecord[Byte] &= static_cast<uint8_t>(~Mask);
  }
}

TqvFieldMapperEngine::TqvFieldMapperEngine(TqvFieldMapperDescriptor* aDescriptor, IqvMapperCursor* aSourceCursor,
                                           IqvMapperCursor* aTargetCursor)
    : TqvBaseFieldMapperEngine(aDescriptor), fDataLossAction(aDescriptor->GetDataLossAction())
{
  TqvFieldsDescriptor* targetFields = FieldsOf(aTargetCursor);
  fTargetField = FindField(targetFields, aDescriptor->GetTargetFieldName(), u"target");
  fTarget.Init(targetFields, fTargetField);
  if (!aDescriptor->GetSourceFieldName().empty()) {
    TqvFieldsDescriptor* sourceFields = FieldsOf(aSourceCursor);
    fSourceField = FindField(sourceFields, aDescriptor->GetSourceFieldName(), u"source");
    fSource.Init(sourceFields, fSourceField);
    // The mapper is kept beside the converter because a mapper object, such as a BLOB mapper,
    // holds the cursors and work buffers its conversion uses. Whether the pair is supported is
    // judged by the converter, not by the returned mapper.
    fMapper = TqvBaseFieldMapper::FindMapper(fSourceField, aSourceCursor, fTargetField, aTargetCursor, aDescriptor,
                                             fConverter);
    if (fConverter.IsEmpty())
      throw EqvFieldMapperEngineException(qvErrInvalidFieldXForm);
  }
  if (aDescriptor->GetApplyDefaults() && fTargetField->GetDefaultValue())
    fDefaultValueEngine.reset(TqvBaseDefaultValueEngine::CreateForDescriptor(fTargetField->GetDefaultValue(),
                                                                             aTargetCursor->GetRuleCursor()));
  // Made even when no source field is named, since a special engine can supply a value itself. It
  // may be empty, hence the tests before each use.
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
  // GetValue writes straight into the field's storage, and its answer becomes the NULL flag: false
  // makes the field NULL and zeroes the storage again.
  if (fDefaultValueEngine)
    fTarget.Set(aTargetRecord, !fDefaultValueEngine->GetValue(aTargetRecord + fTarget.Offset));
  else if (aNullWithout)
    fTarget.Set(aTargetRecord, true);
}

TqvErrorCode TqvFieldMapperEngine::MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord)
{
  TqvErrorCode result = 0;
  // The converter is tested first: without a source field fSource was never initialised, and its
  // zero mask would report every record as not NULL.
  if (fConverter.IsEmpty() || fSource.IsNull(aSourceRecord)) {
    ApplyDefault(aTargetRecord, false);
  } else {
    result = fConverter(aSourceRecord + fSource.Offset, aTargetRecord + fTarget.Offset);
    if (result == 0) {
      fTarget.Set(aTargetRecord, false);
    } else if (fDataLossAction == dlaNull || result == 1) {
      // With dlaNull a converter result of 10002 ends here as the default or NULL and counts as
      // success; with another action it is returned and the special engine is skipped. Result 1
      // takes this path under any action.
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
