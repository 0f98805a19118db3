// The mappers between the three string field types, and the text
// conversion they share with the character, byte-array and BLOB mappers.
//
// Stored forms (the field's length attribute in brackets):
//   qvtShortString  a length byte n, then n bytes       (units + 1)
//   qvtNullString   bytes, then a zero byte             (units + 1)
//   qvtWideString   UTF-16 code units, then a zero unit (2 x units + 2)
// The capacity of a field is its length - 1 bytes for the two 8-bit types
// and units code units for qvtWideString. A source value is never read past
// its field: a length byte above the units, a missing terminator, are cut
// at the source's capacity.
//
// Code pages: each field has its storage code page (that of its locale, 0
// without one). 8-bit text goes through UTF-16 when both code pages are
// non-zero and either they differ, or the target's code page has
// characters of more than one byte and the target is shorter than the
// source (so that a shortened value ends on a whole character); otherwise
// its bytes are copied. Code page 0 handed to a conversion stands for the
// system's ANSI code page. Characters a code page lacks become its default
// character; they never fail a conversion.
//
// Best fit (dlaBestFit) shortens a value that does not fit to its longest
// prefix of whole characters that does; every other action checks and
// answers 10002 for a value longer than the target's capacity: a checking
// copy leaves the target untouched, a checking conversion leaves it empty.
//
// Trim rule: from an unpadded source (decimals 0) into a padded target
// (decimals > 0), trailing blanks are dropped; best fit drops them from
// the shortened value, a check before it measures.
//
// A conversion that fails for another reason than a short buffer (an
// unknown code page) raises the operating-system error with the action
// text "<mapper class>.<conversion>/<system function>".
//
// Nothing here allocates per value once the instance's work buffers hold
// the largest value seen; for field sources they are sized when the
// instance is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/mappers/qvsdFieldMapper.h"

namespace quill {

// A string conversion made ready for one pair of fields (or for text read
// from a BLOB into a string field).
struct TqvStringConversion {
  using TBytesRoutine = TqvErrorCode (*)(TqvStringConversion& aSelf, std::string_view aText, uint8_t* aTarget);
  using TWideRoutine = TqvErrorCode (*)(TqvStringConversion& aSelf, std::u16string_view aText, uint8_t* aTarget);

  // Of the mapper the conversion belongs to, for the action texts.
  const char* ClassName = "";
  std::u16string ConversionName;

  TqvFieldType TargetType = qvtNullString;
  int32_t TargetLength = 0;
  // Units of the source field's value at most (for a source that is no
  // string field, such as a BLOB, INT32_MAX).
  int32_t SourceCapacity = 0;
  // Code pages of the decode and the encode, 0 resolved.
  uint32_t DecodeCodePage = 0;
  uint32_t EncodeCodePage = 0;

  // The routine for 8-bit text and the one for UTF-16 text; the one that
  // the source cannot give is nullptr.
  TBytesRoutine PutBytes = nullptr;
  TWideRoutine PutWide = nullptr;

  // Work buffers: the decoded text, and a wide source's units.
  std::u16string Work;
  std::u16string Source;

  // Chooses the conversion of aSourceField's value (a string field, or a
  // BLOB or byte-array field whose content is the text) into aTargetField
  // (a string field) under aBestFit. The code pages and the trim rule come
  // from the fields; a source that is no string field counts as longer
  // than any target.
  void Init(const char* aClassName, TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
            bool aBestFit);

  // The target's capacity: bytes, or code units of a qvtWideString.
  size_t TargetCapacity() const noexcept;

  // The field routine of a string source type (the converter's data is the
  // conversion): reads the value and hands it to PutBytes or PutWide.
  static TqvFieldMapperRoutine FieldRoutine(TqvFieldType aSourceType) noexcept;

  // Raises the operating-system error of a failed conversion with the
  // action "<ClassName>.<ConversionName>/<aFunction>".
  [[noreturn]] void RaiseConversionError(const char16_t* aFunction) const;
  // Grows Work to aUnits code units at least (allocates only to grow).
  char16_t* WorkBuffer(size_t aUnits);
};

// Text helpers of the mappers that write or read text.
namespace mappers {

// The value of a string field's storage; aLength is the field's length
// attribute. The wide form copies the units into aBuffer.
std::string_view ShortStringValue(const uint8_t* aStorage, int32_t aLength) noexcept;
std::string_view NullStringValue(const uint8_t* aStorage, int32_t aLength) noexcept;
std::u16string_view WideStringValue(const uint8_t* aStorage, int32_t aLength, std::u16string& aBuffer);

// aText without its trailing blanks (byte 32, U+0020).
std::string_view TrimTrailingBlanks(std::string_view aText) noexcept;
std::u16string_view TrimTrailingBlanks(std::u16string_view aText) noexcept;

// The first aUnits code units of aText, one fewer when the cut would
// separate the halves of a surrogate pair.
std::u16string_view WholeCharPrefix(std::u16string_view aText, size_t aUnits) noexcept;

// Encodes the longest prefix of whole characters of aText whose bytes in
// aCodePage fit aCapacity into aOut; answers the bytes written, and in
// aUnits the code units encoded. False only for an unknown code page.
bool EncodeFit(uint32_t aCodePage, std::u16string_view aText, char* aOut, size_t aCapacity, size_t& aBytes,
               size_t& aUnits);

// Encodes aText into aOut one whole character at a time, up to the first
// that does not fit aCapacity or that aCodePage does not encode; answers
// the bytes written, and in aUnits the code units encoded.
size_t EncodeCharByChar(uint32_t aCodePage, std::u16string_view aText, char* aOut, size_t aCapacity,
                        size_t& aUnits);

// Writes the bytes of an 8-bit text into a qvtShortString or qvtNullString
// field's storage (the caller made sure they fit).
void StoreBytes(TqvFieldType aType, std::string_view aBytes, uint8_t* aStorage) noexcept;
// Writes code units and the zero unit into a qvtWideString field.
void StoreUnits(std::u16string_view aText, uint8_t* aStorage) noexcept;

}  // namespace mappers

// The seven string-to-string mapper classes, one template:
enum TqvStringMapperKind : uint8_t {
  smShortStringToShortString,
  smShortStringToNullString,
  smNullStringToNullString,
  smNullStringToShortString,
  smWideStringToAnsiString,
  smAnsiStringToWideString,
  smWideStringToWideString,
};

template <TqvStringMapperKind K>
class TqvStringMapperOf : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvStringMapperOf, TqvFieldMapperClass)
 public:
  // Reads the attributes of both fields, chooses the routine and sets
  // aConverter to it with the conversion as its data. aSourceField may
  // also be a BLOB field whose text the owner hands to the conversion.
  TqvStringMapperOf(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                    TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  // Declines unless both field types are the pair the class serves.
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  TqvStringConversion Conversion;
};

using TqvShortStringToShortStringMapper = TqvStringMapperOf<smShortStringToShortString>;
using TqvShortStringToNullStringMapper = TqvStringMapperOf<smShortStringToNullString>;
using TqvNullStringToNullStringMapper = TqvStringMapperOf<smNullStringToNullString>;
using TqvNullStringToShortStringMapper = TqvStringMapperOf<smNullStringToShortString>;
using TqvWideStringToAnsiStringMapper = TqvStringMapperOf<smWideStringToAnsiString>;
using TqvAnsiStringToWideStringMapper = TqvStringMapperOf<smAnsiStringToWideString>;
using TqvWideStringToWideStringMapper = TqvStringMapperOf<smWideStringToWideString>;

template <>
const TqvFieldMapperClass TqvStringMapperOf<smShortStringToShortString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smShortStringToNullString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smNullStringToNullString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smNullStringToShortString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smWideStringToAnsiString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smAnsiStringToWideString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringMapperOf<smWideStringToWideString>::ClassInfo;

extern template class TqvStringMapperOf<smShortStringToShortString>;
extern template class TqvStringMapperOf<smShortStringToNullString>;
extern template class TqvStringMapperOf<smNullStringToNullString>;
extern template class TqvStringMapperOf<smNullStringToShortString>;
extern template class TqvStringMapperOf<smWideStringToAnsiString>;
extern template class TqvStringMapperOf<smAnsiStringToWideString>;
extern template class TqvStringMapperOf<smWideStringToWideString>;

}  // namespace quill
