// Text values of the string, character and byte-array mapper tests: the
// text read back from a converter's target (TextValues.h writes them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/mappers/ConverterTestSupport.h"
#include "tests/engine/mappers/TextValues.h"

namespace quill::test {

// The 8-bit bytes of a ShortString, NullString or Char target; the text of
// any string or character target (8-bit decoded with the field's code page).
std::string TargetBytes(const TConversion& aConversion);
std::u16string TargetText(const TConversion& aConversion);

}  // namespace quill::test
