/*
 * Finds the engine class that belongs to a record mapper descriptor and builds an engine of it for
 * two cursors. The family's classes are looked up through a registry pointer held here, which the
 * finalizer frees.
 */
#include "engine/mappers/qvsdRecordMapperEngineBase.h"

#include <string>

#include "engine/foundation/schema/qvsdRecordMapperDescriptorBase.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvBaseRecordMapperEngine, TqvBaseRegisterableEngine, TqvRecordMapperEngineClass, nullptr)

namespace {

platform::TStringList* gRecordMapperEngineRegistry = nullptr;

}  // namespace

// Returns the address of the pointer, not its value, so that the holder can also set it.
platform::TStringList** TqvBaseRecordMapperEngine::GetRegistry()
{
  return &gRecordMapperEngineRegistry;
}

TqvRecordMapperEnginePtr TqvBaseRecordMapperEngine::CreateForDescriptor(TqvBaseRecordMapperDescriptor* aDescriptor,
                                                                        IqvMapperCursor* aSourceCursor,
                                                                        IqvMapperCursor* aTargetCursor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // An unfound class, one of another family and an abstract one without Create all end in the same
  // error. The family check must come before the cast, because Create is a member of
  // TqvRecordMapperEngineClass only.
  if (!cls || !cls->InheritsFrom(ClassInfo) || !static_cast<const TqvRecordMapperEngineClass*>(cls)->Create)
    throw EqvBaseRecordMapperEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                             {u"RecordMapper", qvEngineClassNameFor(aDescriptor->ClassName())});
  return TqvRecordMapperEnginePtr(
      static_cast<const TqvRecordMapperEngineClass*>(cls)->Create(aDescriptor, aSourceCursor, aTargetCursor));
}

void qvsdRecordMapperEngineBaseInitialize() {}

void qvsdRecordMapperEngineBaseFinalize()
{
  platform::FreeAndNil(gRecordMapperEngineRegistry);
}

}  // namespace quill
