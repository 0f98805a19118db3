/*
 * Keeps two kinds of registry: for each family a list of engine classes by name, and one list of
 * the families whose dictionary checks run over a table. The engine lists live in slots that the
 * families supply through GetEngineList, so the same code serves them all. Both kinds are created
 * on the first registration and freed when the last entry goes, so nullptr stands for empty.
 */
#include "engine/storage/qvsrSubEngineBase.h"

#include <algorithm>

#include "engine/foundation/schema/qvsdTableDescriptor.h"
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
  // A family has to supply its own slot; the base has none to offer.
  platform::AssertionFailure();
}

void TqvBaseSubEngine::CheckDictionary(TqvBaseTableDescriptor*) {}

void TqvBaseSubEngine::RegisterEngine(const TqvSubEngineClass& aClass, std::u16string_view aName)
{
  platform::TStringList** slot = aClass.GetEngineList();
  if (!*slot) {
    auto* list = new platform::TStringList();
    // Find relies on the sorted order, and with dupError a name registered twice raises.
    list->SetSorted(true);
    list->SetDuplicates(platform::TDuplicates::dupError);
    *slot = list;
  }
  try {
    (*slot)->AddObject(aName, const_cast<TqvSubEngineClass*>(&aClass));
  } catch (...) {
    // A list made just for this failed add is freed again, so a slot that is set holds at least
    // one engine.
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
  // Deleting shifts later entries down, so running backwards skips none; a class registered under
  // several names loses them all.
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

void TqvBaseSubEngine::CheckAllFamilies(TqvBaseTableDescriptor* aTable)
{
  if (gFamilies)
    for (const TqvSubEngineClass* family : *gFamilies)
      family->CheckDictionary(aTable);
  // Nested tables get the same checks after their parent, level by level.
  if (TqvTablesDescriptor* tables = aTable->GetTablesDescriptor())
    for (int32_t i = 0; i < tables->GetTableCount(); ++i)
      CheckAllFamilies(tables->GetTable(i));
}

void qvsrSubEngineBaseFinalize()
{
  // The reset lets a later RegisterFamily start a new list.
  delete gFamilies;
  gFamilies = nullptr;
}

}  // namespace quill
