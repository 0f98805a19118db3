/*
 * Creates the engine that carries out a field mapper descriptor, and keeps a second table of
 * engine classes looked up by field type. An ordinary engine is found through the class registry
 * from the descriptor's class, a special one by indexing gSpecialMappers with the field type. Both
 * end in the Create pointer of a class record, and the caller owns the result. Registry and table
 * are file-wide state without locking, so registration has to be over before engines are created,
 * and the finalization empties both.
 */
#include "engine/mappers/qvsdFieldMapperEngineBase.h"

#include <string>

#include "engine/mappers/qvsdFieldMapperDescriptor.h"
#include "platform/StringList.h"

namespace quill {

// The class is abstract and so has no Create; CreateForDescriptor tests for that before it calls.
QV_IMPLEMENT_ENGINE_CLASS(TqvBaseFieldMapperEngine, TqvBaseRegisterableEngine, TqvFieldMapperEngineClass, nullptr)

namespace {

platform::TStringList* gFieldMapperEngineRegistry = nullptr;

// The special engine class of each field type.
const TqvFieldMapperEngineClass* gSpecialMappers[qvFieldTypeCount] = {};

// Returns a reference to the slot, not its value, so that RegisterSpecialMapper can fill it
// through the result.
const TqvFieldMapperEngineClass*& SpecialMapper(TqvFieldType aFieldType)
{
  platform::Assert(qvIsValidFieldType(aFieldType));
  return gSpecialMappers[aFieldType];
}

}  // namespace

// Hands out the address of the pointer, so that its user can also set the list while it is still
// null.
platform::TStringList** TqvBaseFieldMapperEngine::GetRegistry()
{
  return &gFieldMapperEngineRegistry;
}

TqvFieldMapperEnginePtr TqvBaseFieldMapperEngine::CreateForDescriptor(TqvFieldMapperDescriptor* aDescriptor,
                                                                      IqvMapperCursor* aSourceCursor,
                                                                      IqvMapperCursor* aTargetCursor)
{
  platform::Assert(aDescriptor != nullptr);
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // InheritsFrom has to come before the casts: Create is a member of this family's class record,
  // not of the general one that the lookup returns.
  if (!cls || !cls->InheritsFrom(ClassInfo) || !static_cast<const TqvFieldMapperEngineClass*>(cls)->Create)
    throw EqvBaseFieldMapperEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                            {u"FieldMapper", qvEngineClassNameFor(aDescriptor->ClassName())});
  return TqvFieldMapperEnginePtr(
      static_cast<const TqvFieldMapperEngineClass*>(cls)->Create(aDescriptor, aSourceCursor, aTargetCursor));
}

void TqvBaseFieldMapperEngine::RegisterSpecialMapper(const TqvFieldMapperEngineClass& aClass,
                                                     TqvFieldType aFieldType)
{
  // CreateSpecialMapper calls Create without testing it, so a class without one must not get into
  // the table.
  platform::Assert(aClass.Create != nullptr);
  const TqvFieldMapperEngineClass*& entry = SpecialMapper(aFieldType);
  if (entry && entry != &aClass)
    throw EqvBaseFieldMapperEngineException(qvNoCode,
                                            u"A special Field Mapper has already been registered for this FieldType");
  entry = &aClass;
}

void TqvBaseFieldMapperEngine::UnregisterSpecialMapper(const TqvFieldMapperEngineClass& aClass,
                                                       TqvFieldType aFieldType) noexcept
{
  // An invalid type is passed over quietly, without the assertion in SpecialMapper.
  if (qvIsValidFieldType(aFieldType) && gSpecialMappers[aFieldType] == &aClass)
    gSpecialMappers[aFieldType] = nullptr;
}

bool TqvBaseFieldMapperEngine::HasSpecialMapper(TqvFieldType aFieldType) noexcept
{
  return qvIsValidFieldType(aFieldType) && gSpecialMappers[aFieldType] != nullptr;
}

TqvFieldMapperEnginePtr TqvBaseFieldMapperEngine::CreateSpecialMapper(TqvFieldType aFieldType,
                                                                      TqvFieldMapperDescriptor* aDescriptor,
                                                                      IqvMapperCursor* aSourceCursor,
                                                                      IqvMapperCursor* aTargetCursor)
{
  const TqvFieldMapperEngineClass* cls = SpecialMapper(aFieldType);
  if (!cls)
    return nullptr;
  return TqvFieldMapperEnginePtr(cls->Create(aDescriptor, aSourceCursor, aTargetCursor));
}

void qvsdFieldMapperEngineBaseInitialize() {}

void qvsdFieldMapperEngineBaseFinalize()
{
  // The entries point to class records the table does not own, so they are cleared and not freed.
  for (const TqvFieldMapperEngineClass*& entry : gSpecialMappers)
    entry = nullptr;
  platform::FreeAndNil(gFieldMapperEngineRegistry);
}

}  // namespace quill
