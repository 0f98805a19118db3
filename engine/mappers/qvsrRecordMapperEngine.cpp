/*
 * Maps a whole record by running a list of field mapper engines over the same pair of buffers. The
 * constructor makes one engine for each field mapper of the descriptor, then adds engines for
 * target fields that no mapper names but that need a default or a special engine. BeforeMapping,
 * MapRecord and AfterMapping pass through that list in the same order.
 */
#include "engine/mappers/qvsrRecordMapperEngine.h"

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsrMapperCursor.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvRecordMapperEngine, TqvBaseRecordMapperEngine, TqvRecordMapperEngineClass,
                          &qvRecordMapperEngineFactory<TqvRecordMapperEngine>)

TqvRecordMapperEngine::TqvRecordMapperEngine(TqvBaseRecordMapperDescriptor* aDescriptor,
                                             IqvMapperCursor* aSourceCursor, IqvMapperCursor* aTargetCursor)
{
  auto* descriptor = platform::As<TqvRecordMapperDescriptor>(aDescriptor);
  platform::Assert(descriptor != nullptr && aTargetCursor != nullptr);
  platform::TStringList mapped;
  for (int32_t i = 0; i < descriptor->GetFieldMapperCount(); ++i) {
    TqvFieldMapperDescriptor* fieldMapper = descriptor->GetFieldMapper(i);
    fEngines.push_back(TqvBaseFieldMapperEngine::CreateForDescriptor(fieldMapper, aSourceCursor, aTargetCursor));
    mapped.Add(fieldMapper->GetTargetFieldName());
  }
  // Both name lists are sorted because the merge below walks them side by side.
  mapped.Sort();
  platform::TStringList fields;
  aTargetCursor->GetTableDescriptor()->GetFieldsDescriptor()->GetFieldNames(fields);
  fields.Sort();
  const bool applyDefaults = descriptor->GetApplyDefaultsToUnmapped();
  // A negative index means the name is missing from that list. With Id and Name mapped and a table
  // of Id, Name and Stamp, only Stamp gets past this test.
  qvMergeSortedNames(mapped, fields, [&](int aMapped, int aField) {
    if (aMapped >= 0 || aField < 0)
      return;
    auto* field = static_cast<TqvFieldDescriptor*>(fields.GetObject(aField));
    // A field with a special mapper qualifies even when defaults are off, so an unmapped
    // auto-increment field still has its counter maintained.
    if (!(applyDefaults && field->GetDefaultValue()) && !TqvBaseFieldMapperEngine::HasSpecialMapper(field->GetType()))
      return;
    // The empty source name leaves the engine without a converter, so dlaFail has no effect here.
    // These descriptors have no owner but fUnmappedDescriptors.
    fUnmappedDescriptors.push_back(
        TqvFieldMapperDescriptorPtr(platform::Create<TqvFieldMapperDescriptor>(u"", field->GetName(), dlaFail)));
    TqvFieldMapperDescriptor* made = fUnmappedDescriptors.back().get();
    // Must precede the engine's creation, because the engine constructors read this setting once.
    made->SetApplyDefaults(applyDefaults);
    fEngines.push_back(TqvBaseFieldMapperEngine::CreateForDescriptor(made, aSourceCursor, aTargetCursor));
  });
}

TqvRecordMapperEngine::~TqvRecordMapperEngine() = default;

TqvBaseFieldMapperEngine* TqvRecordMapperEngine::GetFieldMapperEngine(int32_t aIndex) const
{
  platform::Assert(aIndex >= 0 && aIndex < GetFieldMapperEngineCount());
  return fEngines[static_cast<size_t>(aIndex)].get();
}

void TqvRecordMapperEngine::BeforeMapping()
{
  for (const TqvFieldMapperEnginePtr& engine : fEngines)
    engine->BeforeMapping();
}

void TqvRecordMapperEngine::AfterMapping()
{
  for (const TqvFieldMapperEnginePtr& engine : fEngines)
    engine->AfterMapping();
}

TqvErrorCode TqvRecordMapperEngine::MapRecord(const uint8_t* aSourceRecord, uint8_t* aTargetRecord)
{
  // The first failure ends the record: fields mapped before it stay written in the target buffer,
  // and a counter already advanced by an auto-increment engine is not set back.
  for (const TqvFieldMapperEnginePtr& engine : fEngines)
    if (const TqvErrorCode result = engine->MapRecord(aSourceRecord, aTargetRecord); result != 0)
      return result;
  return 0;
}

void qvsrRecordMapperEngineInitialize()
{
  TqvBaseRegisterableEngine::Register(TqvRecordMapperEngine::ClassInfo);
}

void qvsrRecordMapperEngineFinalize()
{
  TqvBaseRegisterableEngine::Unregister(TqvRecordMapperEngine::ClassInfo);
}

}  // namespace quill
