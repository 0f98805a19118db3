// Writing text into the character and string fields: what a converter that
// writes a number, a date or a GUID as text knows of its target field, the
// field's capacity, and the stored forms:
//   qvtChar        one byte: the character in the field's code page
//   qvtWideChar    one UTF-16 code unit
//   qvtShortString a length byte, then the characters' bytes
//   qvtNullString  the characters' bytes, then a zero byte
//   qvtWideString  UTF-16 code units, then a zero code unit
// 8-bit text is stored in the field's storage code page (code page 0 stands
// for the system's ANSI code page). The capacity is the field's length - 1
// bytes for the two 8-bit string types and units code units for
// qvtWideString. A text that does not fit is either shortened to its
// longest prefix of whole characters that does (best fit, and checking
// mode where no text of the source can be too long) or refused with 10002,
// leaving the field alone. Nothing here allocates for text of a single-byte
// code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/foundation/qvllTypes.h"
#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/SysUtils.h"

namespace quill {

class TqvFieldDescriptor;

struct TqvTextTarget {
  TqvFieldType Type = qvtNullString;
  int32_t Length = 0;     // storage bytes
  uint32_t CodePage = 0;  // of 8-bit targets, resolved (never 0)

  // Takes the type, length and storage code page of aField.
  void Init(TqvFieldDescriptor* aField);

  // Characters' bytes (8-bit targets) or code units (qvtWideString, and
  // 1 for the two character types) the field can hold.
  size_t Capacity() const noexcept;
  // The bytes (8-bit targets) or code units that aText takes in the field.
  size_t Measure(std::u16string_view aText) const;
  // The static fit test: true when a text of the source's that takes
  // aLongest (Measure) still fits, so that no text of the source needs
  // checking.
  bool AlwaysFits(size_t aLongest) const noexcept { return aLongest <= Capacity(); }

  // Writes aText into a string field: the whole text; or, when it does not
  // fit, with aShorten its longest prefix of whole characters that does,
  // without aShorten nothing and 10002.
  TqvErrorCode Write(std::u16string_view aText, bool aShorten, uint8_t* aStorage) const;
  // Writes one character into a character field (a character the code
  // page lacks becomes its default character).
  void WriteChar(char16_t aChar, uint8_t* aStorage) const;
};

// The format settings of aField's locale (the system default locale, 2048,
// for a field without one): decimal separator, date and time formats of
// the texts the mappers write.
platform::TFormatSettings qvFieldFormatSettings(TqvFieldDescriptor* aField);

// Decimal text of an integer into aBuffer (room for 20 units); answers its
// length.
size_t qvIntegerText(int64_t aValue, char16_t* aBuffer) noexcept;

}  // namespace quill
