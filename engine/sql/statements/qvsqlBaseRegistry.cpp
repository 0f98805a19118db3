/*
 * Keeps the known node classes twice, as a vector sorted by name for ordered listing and as a hash
 * map for lookup, and creates nodes from a class name. Registration and removal have to change
 * both containers together, or listing and lookup would disagree. Finalizing empties both, after
 * which lookups return null until something registers again.
 */
#include "engine/sql/statements/qvsqlBaseRegistry.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/SysUtils.h"

namespace quill {

namespace {

struct TRegistryEntry {
  // The entry holds its own copy of the name but a bare pointer to the class, which must outlive
  // the registration.
  std::u16string Name;
  const TqvSqlNodeClass* Class;
};

// Class names hashed and compared as SameText compares them.
struct TNameHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view aName) const noexcept
  {
    // FNV-1a taken over whole UTF-16 units. Letters are folded first, so "ab" and "AB" both hash
    // the units 65 and 66; names that TNameEqual calls equal must hash alike or find would miss
    // them.
    size_t hash = 14695981039346656037ull;
    for (char16_t c : aName) {
      const char16_t upper = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;  // AsciiUpper
      hash = (hash ^ static_cast<size_t>(upper)) * 1099511628211ull;
    }
    return hash;
  }
};
struct TNameEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return platform::SameText(a, b); }
};

// Created on the first registration, freed at shutdown.
std::unique_ptr<std::vector<TRegistryEntry>>& Registry()
{
  static std::unique_ptr<std::vector<TRegistryEntry>> registry;
  return registry;
}

// The same classes by name, for the lookups of every stored tree read.
std::unordered_map<std::u16string, const TqvSqlNodeClass*, TNameHash, TNameEqual>& ByName()
{
  static std::unordered_map<std::u16string, const TqvSqlNodeClass*, TNameHash, TNameEqual> byName;
  return byName;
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
  // Needs the vector sorted by CompareText; the result is also the place where a new name has to
  // be inserted.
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
  // Compares addresses, so a class is recognised whatever its position; the name check below
  // catches a different class under the same name. Both run before either container changes.
  bool known = std::any_of(entries.begin(), entries.end(), [&](const TRegistryEntry& e) { return e.Class == &aClass; });
  auto it = LowerBound(entries, name);
  if (known || (it != entries.end() && platform::SameText(it->Name, name)))
    throw EqvInternalSQLException(u"Class already registered");
  // The map copies the name before the next line moves it away.
  ByName().emplace(name, &aClass);
  // Nothing has been inserted since LowerBound, so the iterator is still valid and the order is
  // kept.
  entries.insert(it, TRegistryEntry{std::move(name), &aClass});
}

void UnregisterSqlNodeClass(const TqvSqlNodeClass& aClass)
{
  auto& registry = Registry();
  if (!registry)
    return;
  std::erase_if(*registry, [&](const TRegistryEntry& e) { return e.Class == &aClass; });
  std::erase_if(ByName(), [&](const auto& aEntry) { return aEntry.second == &aClass; });
}

const TqvSqlNodeClass* FindSqlNodeClass(std::u16string_view aName)
{
  auto& registry = Registry();
  if (!registry)
    return nullptr;
  const auto& byName = ByName();
  auto it = byName.find(aName);
  return it != byName.end() ? it->second : nullptr;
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
  // Lock nodes are built through their own factory, the other classes through the plain CreateNode
  // pointer.
  if (cls->InheritsFrom(TqvSqlLockNode::ClassInfo))
    return TqvSqlLockNode::CreateWithLocks(*cls, aParent, nullptr);
  return TqvSqlNodePtr(cls->CreateNode(aParent));
}

void qvsqlRegistryFinalize()
{
  Registry().reset();
  ByName().clear();
}

}  // namespace quill
