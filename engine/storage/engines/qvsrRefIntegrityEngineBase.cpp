/*
 * Creates the engine that enforces a table's references. CreateForTable finds the table's
 * descriptor and passes it to CreateForDescriptor, which looks up the matching engine class and
 * calls its Create. The registry pointer is shared by the whole family and freed at unit end.
 */
#include "engine/storage/engines/qvsrRefIntegrityEngineBase.h"

#include "engine/foundation/schema/qvsdDataDictionaryRefInt.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_ENGINE_CLASS(TqvBaseRefIntegrityEngine, TqvBaseRegisterableEngine, TqvRefIntegrityEngineClass, nullptr)

namespace {

platform::TStringList* gRefIntegrityEngineRegistry = nullptr;

}  // namespace

TqvBaseRefIntegrityEngine::TqvBaseRefIntegrityEngine(TqvBaseCustomDescriptor*, IqvRuleCursor*) {}

platform::TStringList** TqvBaseRefIntegrityEngine::GetRegistry()
{
  // Gives the address of the pointer, so a caller can set the list as well as read it.
  return &gRefIntegrityEngineRegistry;
}

TqvBaseRefIntegrityEngine* TqvBaseRefIntegrityEngine::CreateForDescriptor(TqvBaseCustomDescriptor* aDescriptor,
                                                                          IqvRuleCursor* aCursor)
{
  if (!aDescriptor)
    return nullptr;
  const TqvRegisterableEngineClass* cls = FindClassForDescriptor(ClassInfo, aDescriptor->ClassType());
  // The order matters: the cast to reach Create is valid only once InheritsFrom has confirmed the
  // family.
  if (!cls || !cls->InheritsFrom(ClassInfo) || !static_cast<const TqvRefIntegrityEngineClass*>(cls)->Create)
    throw EqvBaseRefIntegrityEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                             {u"RefIntegrity", qvEngineClassNameFor(aDescriptor->ClassName())});
  return static_cast<const TqvRefIntegrityEngineClass*>(cls)->Create(aDescriptor, aCursor);
}

TqvBaseRefIntegrityEngine* TqvBaseRefIntegrityEngine::CreateForTable(TqvBaseTableDescriptor* aTable,
                                                                     IqvRuleCursor* aCursor)
{
  // A null descriptor passes straight through and gives nullptr, not an exception.
  return CreateForDescriptor(FindRefIntegrityDescriptor(aTable), aCursor);
}

void qvsrRefIntegrityEngineBaseFinalize()
{
  platform::FreeAndNil(gRefIntegrityEngineRegistry);
}

}  // namespace quill
