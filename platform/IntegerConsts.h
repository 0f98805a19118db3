// The registry of integer identifiers: for an integer type whose values have
// names (a thread priority "NORMAL" = 0), a pair of functions that turn a
// name into its value and back, registered under the type's name, so that
// component streaming can write and read such values by name. Names are
// compared without case (ASCII).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quill::platform {

// One name of an integer type.
struct TIdentMapEntry {
  int32_t Value;
  const char16_t* Name;
};

using TIdentToInt = bool (*)(std::u16string_view aIdent, int32_t& aValue);
using TIntToIdent = bool (*)(int32_t aValue, std::u16string& aIdent);

// The value of a name in a map; false when the map lacks the name.
bool IdentToInt(std::u16string_view aIdent, int32_t& aValue, std::span<const TIdentMapEntry> aMap);
// The name of a value in a map; false when the map lacks the value.
bool IntToIdent(int32_t aValue, std::u16string& aIdent, std::span<const TIdentMapEntry> aMap);

// Registers the pair of a type; a second registration of the same type name
// replaces the first.
void RegisterIntegerConsts(std::u16string_view aTypeName, TIdentToInt aIdentToInt, TIntToIdent aIntToIdent);
// Removes the pair of a type; an unknown type is ignored.
void UnregisterIntegerConsts(std::u16string_view aTypeName);
// The functions registered for a type, nullptr when none are.
TIdentToInt FindIdentToInt(std::u16string_view aTypeName);
TIntToIdent FindIntToIdent(std::u16string_view aTypeName);

}  // namespace quill::platform
