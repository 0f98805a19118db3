// Text values in stored field form, without the test framework (the
// mapper benchmark uses them too): the stored form of a text in a field
// (8-bit text in the field's storage code page).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"

namespace quill::test {

// The code page a field's 8-bit text is stored in (0 resolved).
uint32_t FieldCodePage(TqvFieldDescriptor* aField);

// The bytes of aText in aCodePage (0: the system's); characters the code
// page lacks become "?".
std::string Encode(uint32_t aCodePage, std::u16string_view aText);

// The storage of aField holding aText: 8-bit types in the field's code
// page, the whole text even where it exceeds the field (the storage is then
// as long as the text needs; a ShortString's length byte counts it).
std::vector<uint8_t> StoredText(TqvFieldDescriptor* aField, std::u16string_view aText);
// The storage of aField holding exactly aBytes (8-bit types).
std::vector<uint8_t> StoredBytes(TqvFieldDescriptor* aField, const std::string& aBytes);

// UTF-8 for messages.
std::string Show(std::u16string_view aText);

}  // namespace quill::test
