#include "engine/sql/statements/qvsqlBaseRegistry.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/SysUtils.h"

namespace quill {

namespace {

struct TRegistryEntry {
  std::u16string Name;
  const TqvSqlNodeClass* Class;
};

// Created on the first registration, freed at shutdown.
std::unique_ptr<std::vector<TRegistryEntry>>& Registry()
{
  static std::unique_ptr<std::vector<TRegistryEntry>> registry;
  return registry;
}

std::vector<TRegistryEntry>& EnsureSqlNodeClassRegistry()
{
  auto& registry = Registry();
  if (!registry)
    registry = std::make_unique<std::vector<TRegistryEntry>>();
  return *registry;
}

std::vector<TRegistryEntry>::iterator LowerBound(std::vector<TRegistryEntry>& aEntries, std::u16string_view aName)
{
  return std::lower_bound(aEntries.begin(), aEntries.end(), aName, [](const TRegistryEntry& e, std::u16string_view n) {
    return platform::CompareText(e.Name, n) < 0;
  });
}

}  // namespace

void RegisterSqlNodeClass(const TqvSqlNodeClass& aClass)
{
  platform::Assert(aClass.CreateNode != nullptr);
  auto& entries = EnsureSqlNodeClassRegistry();
  std::u16string name = aClass.ClassName();
  bool known = std::any_of(entries.begin(), entries.end(), [&](const TRegistryEntry& e) { return e.Class == &aClass; });
  auto it = LowerBound(entries, name);
  if (known || (it != entries.end() && platform::SameText(it->Name, name)))
    throw EqvInternalSQLException(u"Class already registered");
  entries.insert(it, TRegistryEntry{std::move(name), &aClass});
}

void UnregisterSqlNodeClass(const TqvSqlNodeClass& aClass)
{
  auto& registry = Registry();
  if (!registry)
    return;
  std::erase_if(*registry, [&](const TRegistryEntry& e) { return e.Class == &aClass; });
}

const TqvSqlNodeClass* FindSqlNodeClass(std::u16string_view aName)
{
  auto& registry = Registry();
  if (!registry)
    return nullptr;
  auto it = LowerBound(*registry, aName);
  return (it != registry->end() && platform::SameText(it->Name, aName)) ? it->Class : nullptr;
}

std::vector<const TqvSqlNodeClass*> GetRegisteredSqlNodeClasses()
{
  std::vector<const TqvSqlNodeClass*> classes;
  if (auto& registry = Registry())
    for (const TRegistryEntry& e : *registry)
      classes.push_back(e.Class);
  return classes;
}

TqvSqlNodePtr CreateSqlNodeByClassName(std::u16string_view aName, TqvSqlNode* aParent)
{
  if (aName.empty())
    return nullptr;
  const TqvSqlNodeClass* cls = FindSqlNodeClass(aName);
  if (!cls)
    throw EqvInternalSQLException(u"Type %s is not registered with the PSM streaming system", {aName});
  if (cls->InheritsFrom(TqvSqlLockNode::ClassInfo))
    return TqvSqlLockNode::CreateWithLocks(*cls, aParent, nullptr);
  return TqvSqlNodePtr(cls->CreateNode(aParent));
}

void qvsqlRegistryFinalize()
{
  Registry().reset();
}

}  // namespace quill
