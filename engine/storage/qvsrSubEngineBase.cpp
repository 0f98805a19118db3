#include "engine/storage/qvsrSubEngineBase.h"

#include <algorithm>

#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseSubEngine, TqvObject, TqvSubEngineClass, &TqvBaseSubEngine::GetEngineList,
                        &TqvBaseSubEngine::CheckDictionary)

namespace {

// The registered family bases, in registration order; nullptr while none is.
std::vector<const TqvSubEngineClass*>* gFamilies = nullptr;

}  // namespace

platform::TStringList** TqvBaseSubEngine::GetEngineList()
{
  platform::AssertionFailure();
}

void TqvBaseSubEngine::CheckDictionary(TqvDataDictionary*) {}

void TqvBaseSubEngine::RegisterEngine(const TqvSubEngineClass& aClass, std::u16string_view aName)
{
  platform::TStringList** slot = aClass.GetEngineList();
  if (!*slot) {
    auto* list = new platform::TStringList();
    list->SetSorted(true);
    list->SetDuplicates(platform::TDuplicates::dupError);
    *slot = list;
  }
  try {
    (*slot)->AddObject(aName, const_cast<TqvSubEngineClass*>(&aClass));
  } catch (...) {
    if ((*slot)->Count() == 0)
      platform::FreeAndNil(*slot);
    throw;
  }
}

void TqvBaseSubEngine::UnregisterEngine(const TqvSubEngineClass& aClass)
{
  platform::TStringList** slot = aClass.GetEngineList();
  if (!*slot)
    return;
  for (int i = (*slot)->Count() - 1; i >= 0; --i)
    if ((*slot)->GetObject(i) == &aClass)
      (*slot)->Delete(i);
  if ((*slot)->Count() == 0)
    platform::FreeAndNil(*slot);
}

const TqvSubEngineClass* TqvBaseSubEngine::FindEngineClass(const TqvSubEngineClass& aClass, std::u16string_view aName)
{
  const platform::TStringList* list = *aClass.GetEngineList();
  if (!list)
    return nullptr;
  int index;
  if (!list->Find(aName, index))
    return nullptr;
  return static_cast<const TqvSubEngineClass*>(list->GetObject(index));
}

void TqvBaseSubEngine::RegisterFamily(const TqvSubEngineClass& aFamily)
{
  if (!gFamilies)
    gFamilies = new std::vector<const TqvSubEngineClass*>();
  gFamilies->push_back(&aFamily);
}

void TqvBaseSubEngine::UnregisterFamily(const TqvSubEngineClass& aFamily)
{
  if (!gFamilies)
    return;
  std::erase(*gFamilies, &aFamily);
  if (gFamilies->empty()) {
    delete gFamilies;
    gFamilies = nullptr;
  }
}

void TqvBaseSubEngine::CheckAllFamilies(TqvDataDictionary* aDictionary, const TqvNestedDictionaries& aNested)
{
  if (gFamilies)
    for (const TqvSubEngineClass* family : *gFamilies)
      family->CheckDictionary(aDictionary);
  if (aNested)
    for (TqvDataDictionary* nested : aNested(aDictionary))
      CheckAllFamilies(nested, aNested);
}

void qvsrSubEngineBaseFinalize()
{
  delete gFamilies;
  gFamilies = nullptr;
}

}  // namespace quill
