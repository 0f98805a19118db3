/*
 * Turns the engine name in a record compression descriptor into an engine class, then lets that
 * class adjust the descriptor or create an engine. The lookup goes through the registry in
 * TqvBaseSubEngine, which keeps this family's classes in the list whose slot GetEngineList hands
 * out. An engine must therefore be registered before a descriptor naming it is checked or used.
 * The unit start and end functions enter the family in the list of dictionary checks and take it
 * out again.
 */
#include "engine/storage/qvsrRecordCompressionEngineBase.h"

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseRecordCompressionEngine, TqvBaseSubEngine, TqvRecordCompressionEngineClass,
                              nullptr, &TqvBaseRecordCompressionEngine::AdjustDictionary)

namespace {

// RegisterEngine creates the list on the first registration; nullptr means no engine is
// registered.
platform::TStringList* gCompressionEngines = nullptr;

const TqvRecordCompressionEngineClass& CompressionEngineClassOf(std::u16string_view aName)
{
  auto* cls = static_cast<const TqvRecordCompressionEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseRecordCompressionEngine::ClassInfo, aName));
  // A class without a constructor counts as unknown too, so CheckDescriptor already rejects an
  // engine that CreateForDescriptor could not build.
  if (!cls || !cls->Create)
    throw EqvBaseRecordCompressionEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                                  {u"RecordCompression", std::u16string(aName)});
  return *cls;
}

}  // namespace

TqvBaseRecordCompressionEngine::TqvBaseRecordCompressionEngine(TqvBaseRecordCompressionDescriptor* aDescriptor,
                                                               int32_t aFileVersion)
    : TqvBaseSubEngine(aDescriptor ? int32_t(aDescriptor->GetID()) : 0, aFileVersion)
{
}

platform::TStringList** TqvBaseRecordCompressionEngine::GetEngineList()
{
  return &gCompressionEngines;
}

void TqvBaseRecordCompressionEngine::AdjustDictionary(TqvBaseRecordCompressionDescriptor*) {}

void TqvBaseRecordCompressionEngine::CheckDescriptor(TqvBaseRecordCompressionDescriptor* aDescriptor)
{
  if (aDescriptor)
    CompressionEngineClassOf(aDescriptor->GetEngineName()).AdjustDictionary(aDescriptor);
}

TqvRecordCompressionEnginePtr TqvBaseRecordCompressionEngine::CreateForDescriptor(
    TqvBaseRecordCompressionDescriptor* aDescriptor, int32_t aFileVersion)
{
  const TqvRecordCompressionEngineClass& cls = CompressionEngineClassOf(aDescriptor ? aDescriptor->GetEngineName() : u"Null");
  return TqvRecordCompressionEnginePtr(cls.Create(aDescriptor, aFileVersion));
}

void qvsrRecordCompressionEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseRecordCompressionEngine::ClassInfo);
}

void qvsrRecordCompressionEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseRecordCompressionEngine::ClassInfo);
}

}  // namespace quill
