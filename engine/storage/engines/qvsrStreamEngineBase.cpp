/*
 * Finds stream engine classes by name and creates engines from them. Checking and creating take
 * the name from different places: a check uses the one in the stream descriptor, creation the one
 * held by the open file. The initialize and finalize functions add the family to the sub-engine
 * base and take it out again.
 */
#include "engine/storage/engines/qvsrStreamEngineBase.h"

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/StringList.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseStreamEngine, TqvBaseSubEngine, TqvStreamEngineClass, nullptr,
                              &TqvBaseStreamEngine::CheckDescriptor)

namespace {

platform::TStringList* gStreamEngines = nullptr;

[[noreturn]] void RaiseUnknownStreamEngine(std::u16string_view aName)
{
  throw EqvStreamEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                 {u"stream", std::u16string(aName)});
}

}  // namespace

// aBlockAccess is dereferenced at once, so it must not be null; it is kept as a plain pointer and
// not freed here.
TqvBaseStreamEngine::TqvBaseStreamEngine(TqvBaseStreamDescriptor* aDescriptor, TqvBaseTransaction*,
                                         TqvBlockAccess* aBlockAccess)
    : TqvBaseSubEngine(aDescriptor ? int32_t(aDescriptor->GetID()) : 0, aBlockAccess->GetFile()->GetFileVersion()),
      fBlockAccess(aBlockAccess)
{
}

platform::TStringList** TqvBaseStreamEngine::GetEngineList()
{
  return &gStreamEngines;
}

void TqvBaseStreamEngine::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  // A table descriptor that is not a data dictionary is passed over without an error.
  if (auto* dictionary = platform::As<TqvDataDictionary>(aTable))
    CheckEngineName(dictionary->GetStreamDescriptor());
}

void TqvBaseStreamEngine::CheckDescriptor(TqvBaseStreamDescriptor*) {}

void TqvBaseStreamEngine::CheckEngineName(TqvBaseStreamDescriptor* aDescriptor)
{
  if (!aDescriptor)
    return;
  auto* cls = static_cast<const TqvStreamEngineClass*>(FindEngineClass(ClassInfo, aDescriptor->GetEngineName()));
  if (!cls)
    RaiseUnknownStreamEngine(aDescriptor->GetEngineName());
  // Calls through the class record that was found, so the check that runs is that class's own
  // entry, not necessarily the empty one above.
  cls->CheckDescriptor(aDescriptor);
}

TqvStreamEnginePtr TqvBaseStreamEngine::CreateForDescriptor(TqvBaseStreamDescriptor* aDescriptor,
                                                            TqvBlockAccess* aBlockAccess,
                                                            TqvBaseTransaction* aTransaction)
{
  // aDescriptor plays no part in the choice and is only passed on, so it may be null.
  const std::u16string& name = aBlockAccess->GetFile()->GetSecondEngineName();
  auto* cls = static_cast<const TqvStreamEngineClass*>(FindEngineClass(ClassInfo, name));
  // An abstract class, such as this base, has a null Create and is reported like an unknown name.
  if (!cls || !cls->Create)
    RaiseUnknownStreamEngine(name);
  return TqvStreamEnginePtr(cls->Create(aDescriptor, aTransaction, aBlockAccess));
}

TqvStreamEnginePtr TqvBaseStreamEngine::CreateForDictionary(TqvDataDictionary* aDictionary,
                                                            TqvBlockAccess* aBlockAccess,
                                                            TqvBaseTransaction* aTransaction)
{
  return CreateForDescriptor(aDictionary->GetStreamDescriptor(), aBlockAccess, aTransaction);
}

void TqvBaseStreamEngine::ApplyDictionary(TqvBaseStreamEngine* aEngine, TqvDataDictionary* aDictionary)
{
  aEngine->SetDescriptorID(aDictionary->GetStreamDescriptor());
}

void TqvBaseStreamEngine::SetDescriptorID(TqvBaseStreamDescriptor* aDescriptor)
{
  // Falls back to 0 without a descriptor, as the constructor does.
  SetEngineId(aDescriptor ? int32_t(aDescriptor->GetID()) : 0);
}

void qvsrStreamEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseStreamEngine::ClassInfo);
}

void qvsrStreamEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseStreamEngine::ClassInfo);
}

}  // namespace quill
