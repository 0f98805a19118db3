// Text values of the string, character and byte-array mapper tests: the
// stored form of a text in a field (8-bit text in the field's storage code
// page), and the text read back from a target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "tests/engine/mappers/ConverterTestSupport.h"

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

// The 8-bit bytes of a ShortString, NullString or Char target; the text of
// any string or character target (8-bit decoded with the field's code page).
std::string TargetBytes(const TConversion& aConversion);
std::u16string TargetText(const TConversion& aConversion);

// UTF-8 for messages.
std::string Show(std::u16string_view aText);

}  // namespace quill::test
