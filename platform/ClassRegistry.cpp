/*
 * Maps class names to class records through one process-wide list, searched linearly under a
 * mutex. The list holds only pointers, so a record must outlive its registration.
 */
#include "platform/ClassRegistry.h"

#include <mutex>
#include <vector>

namespace quill::platform {

namespace {

constexpr char16_t kDuplicateClass[] = u"Eine Klasse mit der Bezeichnung %s existiert bereits";
constexpr char16_t kClassNotFound[] = u"Klasse %s nicht gefunden";

struct TRegistry {
  std::mutex Mutex;
  std::vector<const TClass*> Classes;
};

TRegistry& Registry()
{
  // Built on first use, so classes can register from static initializers of other units in
  // whatever order those run.
  static TRegistry registry;
  return registry;
}

// The registered class of that name; the caller holds the mutex.
const TClass* Lookup(const TRegistry& aRegistry, std::u16string_view aName)
{
  for (const TClass* c : aRegistry.Classes)
    if (c->ClassNameIs(aName))
      return c;
  return nullptr;
}

}  // namespace

void RegisterClass(const TClass& aClass)
{
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Mutex);
  std::u16string name = aClass.ClassName();
  const TClass* existing = Lookup(registry, name);
  // Identity is the record's address: the same record again is harmless, another one with an equal
  // name is refused.
  if (existing == &aClass)
    return;
  if (existing)
    throw EFilerError(Format(kDuplicateClass, {name}));
  registry.Classes.push_back(&aClass);
}

void UnRegisterClass(const TClass& aClass)
{
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Mutex);
  std::erase(registry.Classes, &aClass);
}

const TClass* GetClass(std::u16string_view aName)
{
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Mutex);
  return Lookup(registry, aName);
}

const TClass& FindClass(std::u16string_view aName)
{
  // GetClass locks for itself; holding the non-recursive mutex here would deadlock.
  const TClass* c = GetClass(aName);
  if (!c)
    throw EClassNotFound(Format(kClassNotFound, {aName}));
  return *c;
}

}  // namespace quill::platform
