/*
 * Keeps a process-wide list of converter pairs keyed by type name, plus linear lookups over
 * name/value maps that such converters can use. Registering, removing and finding take one mutex;
 * the map lookups touch no shared state.
 */
#include "platform/IntegerConsts.h"

#include <mutex>
#include <vector>

#include "platform/SysUtils.h"

namespace quill::platform {

namespace {

struct TRegistration {
  std::u16string TypeName;
  TIdentToInt ToInt;
  TIntToIdent ToIdent;
};

std::mutex gIntegerConstsMutex;
// Built on the first call, so a static initializer in another file can already register a type.
std::vector<TRegistration>& Registrations()
{
  static std::vector<TRegistration> registrations;
  return registrations;
}

// The registration of a type; the caller holds gIntegerConstsMutex.
TRegistration* FindRegistration(std::u16string_view aTypeName)
{
  // The returned pointer may dangle once the list changes, so it must not outlive the lock.
  for (TRegistration& entry : Registrations())
    if (SameText(entry.TypeName, aTypeName))
      return &entry;
  return nullptr;
}

}  // namespace

bool IdentToInt(std::u16string_view aIdent, int32_t& aValue, std::span<const TIdentMapEntry> aMap)
{
  // A miss leaves aValue untouched.
  for (const TIdentMapEntry& entry : aMap)
    if (SameText(entry.Name, aIdent)) {
      aValue = entry.Value;
      return true;
    }
  return false;
}

bool IntToIdent(int32_t aValue, std::u16string& aIdent, std::span<const TIdentMapEntry> aMap)
{
  // When two names share a value the earlier entry wins, so map order decides the name returned.
  for (const TIdentMapEntry& entry : aMap)
    if (entry.Value == aValue) {
      aIdent = entry.Name;
      return true;
    }
  return false;
}

void RegisterIntegerConsts(std::u16string_view aTypeName, TIdentToInt aIdentToInt, TIntToIdent aIntToIdent)
{
  std::lock_guard<std::mutex> guard(gIntegerConstsMutex);
  if (TRegistration* entry = FindRegistration(aTypeName)) {
    entry->ToInt = aIdentToInt;
    entry->ToIdent = aIntToIdent;
    return;
  }
  Registrations().push_back({std::u16string(aTypeName), aIdentToInt, aIntToIdent});
}

void UnregisterIntegerConsts(std::u16string_view aTypeName)
{
  std::lock_guard<std::mutex> guard(gIntegerConstsMutex);
  std::erase_if(Registrations(), [&](const TRegistration& entry) { return SameText(entry.TypeName, aTypeName); });
}

TIdentToInt FindIdentToInt(std::u16string_view aTypeName)
{
  std::lock_guard<std::mutex> guard(gIntegerConstsMutex);
  TRegistration* entry = FindRegistration(aTypeName);
  // The pointer is copied out under the lock, so the caller runs the converter with the mutex
  // released.
  return entry ? entry->ToInt : nullptr;
}

TIntToIdent FindIntToIdent(std::u16string_view aTypeName)
{
  std::lock_guard<std::mutex> guard(gIntegerConstsMutex);
  TRegistration* entry = FindRegistration(aTypeName);
  return entry ? entry->ToIdent : nullptr;
}

}  // namespace quill::platform
