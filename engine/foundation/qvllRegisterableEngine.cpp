#include "engine/foundation/qvllRegisterableEngine.h"

#include <iterator>

#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseRegisterableEngine, TqvPersistent, TqvRegisterableEngineClass,
                        &TqvBaseRegisterableEngine::GetRegistry)
QV_IMPLEMENT_CLASS_META(TqvBaseRegisterableDescriptor, TqvPersistent, TqvRegisterableDescriptorClass,
                        &TqvBaseRegisterableDescriptor::GetRegistry)

namespace {

void AddToRegistry(platform::TStringList** aRegistry, std::u16string_view aName, const platform::TClass& aClass)
{
  platform::TStringList* registry = *aRegistry;
  if (!registry) {
    registry = new platform::TStringList();
    registry->SetSorted(true);
    registry->SetDuplicates(platform::TDuplicates::dupError);
    *aRegistry = registry;
  }
  try {
    registry->AddObject(aName, const_cast<platform::TClass*>(&aClass));
  } catch (...) {
    if (registry->Count() == 0)
      platform::FreeAndNil(*aRegistry);
    throw;
  }
}

const platform::TClass* FindInRegistry(platform::TStringList** aRegistry, std::u16string_view aName)
{
  platform::TStringList* registry = *aRegistry;
  if (!registry)
    return nullptr;
  int index = registry->IndexOf(aName);
  return index < 0 ? nullptr : static_cast<const platform::TClass*>(registry->GetObject(index));
}

void RemoveFromRegistry(platform::TStringList** aRegistry, const platform::TClass& aClass)
{
  platform::TStringList* registry = *aRegistry;
  if (!registry)
    return;
  for (int i = registry->Count() - 1; i >= 0; --i)
    if (registry->GetObject(i) == &aClass)
      registry->Delete(i);
  if (registry->Count() == 0)
    platform::FreeAndNil(*aRegistry);
}

char16_t AsciiLower(char16_t aChar) noexcept
{
  return (aChar >= u'A' && aChar <= u'Z') ? static_cast<char16_t>(aChar + (u'a' - u'A')) : aChar;
}

}  // namespace

std::u16string qvReplaceNoCase(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo)
{
  std::u16string result;
  size_t i = 0;
  while (i < aText.size()) {
    bool match = !aFrom.empty() && i + aFrom.size() <= aText.size();
    for (size_t j = 0; match && j < aFrom.size(); ++j)
      match = AsciiLower(aText[i + j]) == AsciiLower(aFrom[j]);
    if (match) {
      result += aTo;
      i += aFrom.size();
    } else {
      result += aText[i++];
    }
  }
  return result;
}

std::u16string qvEngineClassNameFor(std::u16string_view aDescriptorClassName)
{
  return qvReplaceNoCase(aDescriptorClassName, u"Descriptor", u"Engine");
}

// ---------------------------------------------------------------------------
// TqvBaseRegisterableEngine

platform::TStringList** TqvBaseRegisterableEngine::GetRegistry()
{
  platform::AssertionFailure();
}

void TqvBaseRegisterableEngine::Register(const TqvRegisterableEngineClass& aClass)
{
  AddToRegistry(aClass.GetRegistry(), aClass.ClassName(), aClass);
}

const TqvRegisterableEngineClass* TqvBaseRegisterableEngine::FindClassByName(const TqvRegisterableEngineClass& aFamily,
                                                                            std::u16string_view aName)
{
  // Only classes of this record type are ever registered in an engine family.
  return static_cast<const TqvRegisterableEngineClass*>(FindInRegistry(aFamily.GetRegistry(), aName));
}

const TqvRegisterableEngineClass* TqvBaseRegisterableEngine::FindClassForDescriptor(
    const TqvRegisterableEngineClass& aFamily, const platform::TClass& aDescriptorClass)
{
  // Class names are ASCII and short; a longer one takes the string way.
  constexpr std::string_view kFrom = "descriptor";
  constexpr std::u16string_view kTo = u"Engine";
  char16_t buffer[128];
  size_t length = 0;
  for (const char* p = aDescriptorClass.Name; *p;) {
    size_t j = 0;
    while (j < kFrom.size() && p[j] && AsciiLower(char16_t(static_cast<unsigned char>(p[j]))) == kFrom[j])
      ++j;
    const bool match = j == kFrom.size();
    const size_t add = match ? kTo.size() : 1;
    if (length + add > std::size(buffer))
      return FindClassByName(aFamily, qvEngineClassNameFor(aDescriptorClass.ClassName()));
    if (match) {
      kTo.copy(buffer + length, kTo.size());
      p += kFrom.size();
    } else {
      buffer[length] = char16_t(static_cast<unsigned char>(*p++));
    }
    length += add;
  }
  return FindClassByName(aFamily, std::u16string_view(buffer, length));
}

void TqvBaseRegisterableEngine::Unregister(const TqvRegisterableEngineClass& aClass)
{
  RemoveFromRegistry(aClass.GetRegistry(), aClass);
}

// ---------------------------------------------------------------------------
// TqvBaseRegisterableDescriptor

platform::TStringList** TqvBaseRegisterableDescriptor::GetRegistry()
{
  platform::AssertionFailure();
}

void TqvBaseRegisterableDescriptor::Register(const TqvRegisterableDescriptorClass& aClass, std::u16string_view aAlias)
{
  AddToRegistry(aClass.GetRegistry(), aAlias.empty() ? aClass.ClassName() : std::u16string(aAlias), aClass);
}

const TqvRegisterableDescriptorClass* TqvBaseRegisterableDescriptor::FindClassByName(
    const TqvRegisterableDescriptorClass& aFamily, std::u16string_view aName)
{
  return static_cast<const TqvRegisterableDescriptorClass*>(FindInRegistry(aFamily.GetRegistry(), aName));
}

void TqvBaseRegisterableDescriptor::Unregister(const TqvRegisterableDescriptorClass& aClass)
{
  RemoveFromRegistry(aClass.GetRegistry(), aClass);
}

}  // namespace quill
