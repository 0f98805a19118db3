#include "engine/storage/qvsrJournalEngineBase.h"

#include <memory>

#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseJournalEngine, TqvPersistent, TqvJournalEngineClass, nullptr,
                        &TqvBaseJournalEngine::Recover)

namespace {

std::unique_ptr<platform::TStringList> gClasses;
const TqvJournalEngineClass* gDefaultClass = nullptr;

}  // namespace

void TqvBaseJournalEngine::Recover(std::u16string_view)
{
  platform::AssertionFailure();
}

void TqvBaseJournalEngine::RegisterClass(const TqvJournalEngineClass& aClass)
{
  if (!gClasses) {
    gClasses = std::make_unique<platform::TStringList>();
    gClasses->SetSorted(true);
    gClasses->SetDuplicates(platform::TDuplicates::dupError);
  }
  gClasses->AddObject(aClass.ClassName(), const_cast<TqvJournalEngineClass*>(&aClass));
}

void TqvBaseJournalEngine::UnregisterClass(const TqvJournalEngineClass& aClass)
{
  if (!gClasses)
    return;
  int index = gClasses->IndexOfObject(&aClass);
  if (index >= 0)
    gClasses->Delete(index);
  if (gClasses->Count() == 0)
    gClasses.reset();
  if (gDefaultClass == &aClass)
    gDefaultClass = nullptr;
}

const TqvJournalEngineClass* TqvBaseJournalEngine::FindClass(std::u16string_view aClassName)
{
  if (!gClasses)
    return nullptr;
  int index = gClasses->IndexOf(aClassName);
  return index < 0 ? nullptr : static_cast<const TqvJournalEngineClass*>(gClasses->GetObject(index));
}

const TqvJournalEngineClass* TqvBaseJournalEngine::DefaultClass() noexcept
{
  return gDefaultClass;
}

void TqvBaseJournalEngine::SetDefaultClass(const TqvJournalEngineClass* aClass) noexcept
{
  gDefaultClass = aClass;
}

}  // namespace quill
