// GUIDs: the 128-bit value in its four fields, new random GUIDs and the
// registry text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::platform {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// A new random GUID from the operating system's random source, marked as
// version 4 with the RFC 4122 variant; false (aGuid unchanged) when the
// source fails.
bool CreateGUID(TGUID& aGuid) noexcept;

// The registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case
// hexadecimal digits, D4 split after its second byte.
std::u16string GUIDToString(const TGUID& aGuid);
// The same text, always GUIDTextLength units, written to aText without a
// terminator; allocates nothing.
constexpr size_t GUIDTextLength = 38;
void GUIDToText(const TGUID& aGuid, char16_t* aText) noexcept;

// Reads the registry form back, hexadecimal digits in either case; any other
// text raises EConvertError "'%s' ist kein gültiger GUID-Wert".
TGUID StringToGUID(std::u16string_view aText);
// The same without raising: false (aGuid unchanged) for any other text.
bool TryStringToGUID(std::u16string_view aText, TGUID& aGuid) noexcept;
// The class-id reader: the same registry form; any other text raises
// EConvertError "'%s' kein gültiger Wert für GUID".
TGUID CLSIDTextToGUID(std::u16string_view aText);

}  // namespace quill::platform
