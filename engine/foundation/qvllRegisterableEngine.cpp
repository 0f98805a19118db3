/*
 * Keeps name-to-class registries, one per family, and finds the engine class that belongs to a
 * descriptor class by rewriting the descriptor's name. A family is identified by the list pointer
 * that GetRegistry in its class record returns; the list is made by the first registration and
 * freed with the last removal. Each thread remembers its recent descriptor lookups, and a global
 * generation, raised after registry changes, tells it when to drop them.
 */
#include "engine/foundation/qvllRegisterableEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

// The base records carry the base GetRegistry, which just asserts, so a family has to supply its
// own in its class record.
QV_IMPLEMENT_CLASS_META(TqvBaseRegisterableEngine, TqvPersistent, TqvRegisterableEngineClass,
                        &TqvBaseRegisterableEngine::GetRegistry)
QV_IMPLEMENT_CLASS_META(TqvBaseRegisterableDescriptor, TqvPersistent, TqvRegisterableDescriptorClass,
                        &TqvBaseRegisterableDescriptor::GetRegistry)

namespace {

// Moves with every change of a registry: the answers a thread keeps for
// FindClassForDescriptor hold only while it stands still.
std::atomic<uint64_t> gRegistryGeneration{1};

void AddToRegistry(platform::TStringList** aRegistry, std::u16string_view aName, const platform::TClass& aClass)
{
  platform::TStringList* registry = *aRegistry;
  if (!registry) {
    registry = new platform::TStringList();
    // The list must be sorted for the duplicate setting to take effect; a name registered twice
    // then raises an error.
    registry->SetSorted(true);
    registry->SetDuplicates(platform::TDuplicates::dupError);
    *aRegistry = registry;
  }
  try {
    // The list stores non-const pointers, hence the cast; FindInRegistry hands the record out as
    // const again.
    registry->AddObject(aName, const_cast<platform::TClass*>(&aClass));
  } catch (...) {
    // If the very first registration fails, the new empty list is freed, so a registry pointer
    // that is set always stands for at least one class.
    if (registry->Count() == 0)
      platform::FreeAndNil(*aRegistry);
    throw;
  }
  gRegistryGeneration.fetch_add(1, std::memory_order_acq_rel);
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
  // Matching by address removes the class under each name it was registered with, aliases
  // included. Counting down keeps the remaining indexes valid while entries are deleted.
  for (int i = registry->Count() - 1; i >= 0; --i)
    if (registry->GetObject(i) == &aClass)
      registry->Delete(i);
  if (registry->Count() == 0)
    platform::FreeAndNil(*aRegistry);
  gRegistryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// A thread's last answers of FindClassForDescriptor (a table's engines ask
// the same few questions each time one is made or opened), for one
// registry generation. Class records live as long as the program, so a
// record's address names it.
struct TDescriptorAnswers {
  struct TAnswer {
    platform::TStringList** Registry = nullptr;
    const platform::TClass* Descriptor = nullptr;
    const TqvRegisterableEngineClass* Found = nullptr;
  };
  // The global generation starts at 1, so 0 makes a thread's first lookup reset its answers.
  uint64_t Generation = 0;
  std::array<TAnswer, 16> Answers{};
  size_t Count = 0;
  size_t Next = 0;
};

thread_local TDescriptorAnswers tDescriptorAnswers;

char16_t AsciiLower(char16_t aChar) noexcept
{
  return (aChar >= u'A' && aChar <= u'Z') ? static_cast<char16_t>(aChar + (u'a' - u'A')) : aChar;
}

// FindClassForDescriptor without the thread's kept answers.
const TqvRegisterableEngineClass* FindClassForDescriptorUncached(const TqvRegisterableEngineClass& aFamily,
                                                                 const platform::TClass& aDescriptorClass)
{
  // Class names are ASCII and short; a longer one takes the string way.
  constexpr std::string_view kFrom = "descriptor";
  constexpr std::u16string_view kTo = u"Engine";
  char16_t buffer[128];
  size_t length = 0;
  // Builds the engine name in the stack buffer to spare a string allocation. For "TDescriptorX", T
  // is copied, the next ten characters match and become "Engine", and X follows, giving "TEngineX"
  // with length 8. The comparison stops at the terminating zero, so it never reads past the name.
  for (const char* p = aDescriptorClass.Name; *p;) {
    size_t j = 0;
    while (j < kFrom.size() && p[j] && AsciiLower(char16_t(static_cast<unsigned char>(p[j]))) == kFrom[j])
      ++j;
    const bool match = j == kFrom.size();
    const size_t add = match ? kTo.size() : 1;
    // Checked before writing, so 128 characters still fit. Beyond that the lookup starts over with
    // qvEngineClassNameFor, which applies the same replacement without a length limit; the two
    // must stay in step.
    if (length + add > std::size(buffer))
      return TqvBaseRegisterableEngine::FindClassByName(aFamily, qvEngineClassNameFor(aDescriptorClass.ClassName()));
    if (match) {
      kTo.copy(buffer + length, kTo.size());
      p += kFrom.size();
    } else {
      buffer[length] = char16_t(static_cast<unsigned char>(*p++));
    }
    length += add;
  }
  return TqvBaseRegisterableEngine::FindClassByName(aFamily, std::u16string_view(buffer, length));
}

}  // namespace

std::u16string qvReplaceNoCase(std::u16string_view aText, std::u16string_view aFrom, std::u16string_view aTo)
{
  std::u16string result;
  size_t i = 0;
  while (i < aText.size()) {
    // An empty aFrom never matches, so the text comes back unchanged; without this test i would
    // not advance and the loop would not end.
    bool match = !aFrom.empty() && i + aFrom.size() <= aText.size();
    for (size_t j = 0; match && j < aFrom.size(); ++j)
      match = AsciiLower(aText[i + j]) == AsciiLower(aFrom[j]);
    if (match) {
      // Inserted text is not searched again, so aTo may itself contain aFrom.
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
  TDescriptorAnswers& kept = tDescriptorAnswers;
  // Read before the lookup: if a registry changes in between, the answer is filed under the older
  // generation and dropped at the next call.
  const uint64_t generation = gRegistryGeneration.load(std::memory_order_acquire);
  if (kept.Generation != generation) {
    kept.Generation = generation;
    kept.Count = 0;
    kept.Next = 0;
  }
  platform::TStringList** registry = aFamily.GetRegistry();
  // Both parts of the key are needed, since the same descriptor class can lead to different
  // engines in different families. A kept nullptr counts as an answer too, which spares repeated
  // searches for a missing engine.
  for (size_t i = 0; i < kept.Count; ++i)
    if (kept.Answers[i].Registry == registry && kept.Answers[i].Descriptor == &aDescriptorClass)
      return kept.Answers[i].Found;
  const TqvRegisterableEngineClass* found = FindClassForDescriptorUncached(aFamily, aDescriptorClass);
  kept.Answers[kept.Next] = {registry, &aDescriptorClass, found};
  kept.Next = (kept.Next + 1) % kept.Answers.size();
  // Count grows with Next until the ring is full. After the 3rd answer both are 3; after the 16th,
  // Next wraps to 0 and Count becomes 16; the 17th overwrites slot 0 and Count stays 16.
  kept.Count = std::max(kept.Count, kept.Next == 0 ? kept.Answers.size() : kept.Next);
  return found;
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
  // The temporary name lives until the call returns, which is long enough for the view passed on.
  AddToRegistry(aClass.GetRegistry(), aAlias.empty() ? aClass.ClassName() : std::u16string(aAlias), aClass);
}

const TqvRegisterableDescriptorClass* TqvBaseRegisterableDescriptor::FindClassByName(
    const TqvRegisterableDescriptorClass& aFamily, std::u16string_view aName)
{
  // The cast relies on Register, which accepts just this record type for descriptor families.
  return static_cast<const TqvRegisterableDescriptorClass*>(FindInRegistry(aFamily.GetRegistry(), aName));
}

void TqvBaseRegisterableDescriptor::Unregister(const TqvRegisterableDescriptorClass& aClass)
{
  RemoveFromRegistry(aClass.GetRegistry(), aClass);
}

}  // namespace quill
