/*
 * Links a table's auto-increment descriptor to the engine class registered under the descriptor's
 * engine name. Checking and creating both look the class record up through AutoIncEngineClassOf
 * and then call its function pointers, so no concrete engine is named here. A table without a
 * descriptor passes both paths: nothing is checked and no engine is made.
 */
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/StringList.h"

namespace quill {

// The nullptr fills the Create slot: the base has pure virtual methods and cannot be built itself.
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvBaseAutoIncEngine, TqvBaseSubEngine, TqvAutoIncEngineClass, nullptr,
                              &TqvBaseAutoIncEngine::CheckDescriptor)

namespace {

platform::TStringList* gAutoIncEngines = nullptr;

const TqvAutoIncEngineClass& AutoIncEngineClassOf(TqvBaseAutoIncDescriptor* aDescriptor)
{
  auto* cls = static_cast<const TqvAutoIncEngineClass*>(
      TqvBaseSubEngine::FindEngineClass(TqvBaseAutoIncEngine::ClassInfo, aDescriptor->GetEngineName()));
  // A class found by name but without a Create function is refused like an unknown name, so
  // callers may call Create untested.
  if (!cls || !cls->Create)
    throw EqvBaseAutoIncEngineException(qvErrUnknownSubEngine, u"Unknown %s engine: \"%s\"",
                                        {u"autoinc", aDescriptor->GetEngineName()});
  return *cls;
}

TqvBlockAccess* AutoIncAccessOf(TqvBaseAutoIncDescriptor* aDescriptor, const TqvBlockAccessList& aFileAccesses)
{
  const int32_t number = aDescriptor->GetFileNumber();
  // The file number indexes the access list: with two accesses, 0 and 1 pass and 2 fails. Testing
  // for a negative number first keeps the size_t cast from turning it into a huge index.
  platform::Assert(number >= 0 && size_t(number) < aFileAccesses.size() && aFileAccesses[size_t(number)]);
  return aFileAccesses[size_t(number)];
}

int32_t FirstFileVersion(const TqvBlockAccessList& aFileAccesses)
{
  platform::Assert(!aFileAccesses.empty() && aFileAccesses[0]);
  return aFileAccesses[0]->GetFile()->GetFileVersion();
}

}  // namespace

// The block access is borrowed, not owned, so it must outlive the engine.
TqvBaseAutoIncEngine::TqvBaseAutoIncEngine(TqvBaseAutoIncDescriptor* aDescriptor, TqvBaseTransaction*,
                                           const TqvBlockAccessList& aFileAccesses)
    : TqvBaseSubEngine(int32_t(aDescriptor->GetID()), FirstFileVersion(aFileAccesses)),
      fBlockAccess(AutoIncAccessOf(aDescriptor, aFileAccesses))
{
}

platform::TStringList** TqvBaseAutoIncEngine::GetEngineList()
{
  // The address of the pointer is handed out, so a caller can set the list itself and not only
  // read it.
  return &gAutoIncEngines;
}

void TqvBaseAutoIncEngine::CheckDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseSubEngine::CheckDictionary(aTable);
  CheckEngineName(aTable->GetAutoIncDescriptor());
}

void TqvBaseAutoIncEngine::CheckDescriptor(TqvBaseAutoIncDescriptor*) {}

void TqvBaseAutoIncEngine::CheckEngineName(TqvBaseAutoIncDescriptor* aDescriptor)
{
  if (aDescriptor)
    AutoIncEngineClassOf(aDescriptor).CheckDescriptor(aDescriptor);
}

TqvAutoIncEnginePtr TqvBaseAutoIncEngine::CreateForDescriptor(TqvBaseAutoIncDescriptor* aDescriptor,
                                                              const TqvBlockAccessList& aFileAccesses,
                                                              TqvBaseTransaction* aTransaction)
{
  if (!aDescriptor)
    return nullptr;
  // Create takes the transaction before the accesses, the reverse of this method's own order. The
  // returned pointer owns the new engine.
  return TqvAutoIncEnginePtr(AutoIncEngineClassOf(aDescriptor).Create(aDescriptor, aTransaction, aFileAccesses));
}

TqvAutoIncEnginePtr TqvBaseAutoIncEngine::CreateForDictionary(TqvBaseTableDescriptor* aTable,
                                                              const TqvBlockAccessList& aFileAccesses,
                                                              TqvBaseTransaction* aTransaction)
{
  return CreateForDescriptor(aTable->GetAutoIncDescriptor(), aFileAccesses, aTransaction);
}

void qvsrAutoIncEngineBaseInitialize()
{
  TqvBaseSubEngine::RegisterFamily(TqvBaseAutoIncEngine::ClassInfo);
}

void qvsrAutoIncEngineBaseFinalize()
{
  TqvBaseSubEngine::UnregisterFamily(TqvBaseAutoIncEngine::ClassInfo);
}

}  // namespace quill
