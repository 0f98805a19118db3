// The mappers that read the text of a string field as a value of another
// type: TqvShortStringMapper, TqvNullStringMapper and TqvWideStringMapper
// (registered for the Boolean, integer, floating-point, currency, BCD,
// date and time, byte-array, GUID and character targets).
//
// 8-bit text is read in the source field's storage code page (0: the
// system's); the forms parsed are digits, signs, separators and ASCII
// words, so the code page matters only for the character targets.
//   qvtBoolean     best fit true ($FF) for "1", "Y", "Yes", "T", "True"
//                  (ASCII letters in any case), else false; check also
//                  knows "0", "N", "No", "F", "False" and refuses the rest
//   qvtByte        the text read as an integer, 0 when it is not wholly
//                  one; the value is range-tested
//   other integer  [blanks][sign] decimal digits, or hexadecimal after "$",
//   types          "x" or "0x"; best fit takes the value before the first
//                  invalid character (0 without one), check refuses a text
//                  that is not wholly an integer. The whole number, read in
//                  64 bits with overflow detected, is range-tested: best fit
//                  stores the nearest bound of the target, check refuses
//   floating point [blanks][sign]digits[.digits][E[sign]digits][blanks]
//                  with "." as decimal point; invalid text stores 0 (best
//                  fit) or is refused; a value beyond the target's range is
//                  the largest value of its sign (best fit) or refused
//   qvtCurrency    the value read as for qvtDouble x 10,000, rounded; beyond
//                  +-(2^63 - 1) the bound (best fit) or refused
//   qvtBCD         decimal text ("-", digits and the process-wide decimal
//                  separator) fitted to the target's precision and scale;
//                  invalid text stores 0 (best fit) or is refused
//   qvtDate, qvtTime, qvtDateTime
//                  read in the source field's locale (the system default
//                  locale without one); text the reader rejects gives
//                  0001-01-01, midnight, or 0001-01-01 at midnight under
//                  best fit and is refused under check
//   qvtGuid        the registry form in braces; best fit stores the zero
//                  GUID for any other text, check refuses it
//   qvtByteArray   the text's bytes (a wide text's UTF-16 bytes) into the
//                  first bytes of the target; check refuses a longer text
//   qvtChar        the first character, in the target's code page
//   qvtWideChar    the first code unit; from a WideString the check refuses
//                  a text of more than one unit
#pragma once

#include <string>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDecimal.h"
#include "platform/SysUtils.h"

namespace quill {

// The parsing mapper of the source type S (qvtShortString, qvtNullString or
// qvtWideString).
template <TqvFieldType S>
class TqvStringParseMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvStringParseMapper, TqvFieldMapperClass)
 public:
  TqvStringParseMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                       TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  // What the routines know of both fields, read once.
  platform::TFormatSettings Settings;
  int32_t SourceLength = 0;
  int32_t TargetLength = 0;
  uint32_t SourceCodePage = 0;  // resolved
  uint32_t TargetCodePage = 0;  // resolved
  TqvBcdTarget Bcd;
  // The conversion name of the action texts.
  std::u16string ConversionName;
  // Work buffers, sized to the source field's capacity when made.
  std::u16string Text;
  std::string Ascii;
};

using TqvShortStringMapper = TqvStringParseMapper<qvtShortString>;
using TqvNullStringMapper = TqvStringParseMapper<qvtNullString>;
using TqvWideStringMapper = TqvStringParseMapper<qvtWideString>;

template <>
const TqvFieldMapperClass TqvStringParseMapper<qvtShortString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringParseMapper<qvtNullString>::ClassInfo;
template <>
const TqvFieldMapperClass TqvStringParseMapper<qvtWideString>::ClassInfo;

extern template class TqvStringParseMapper<qvtShortString>;
extern template class TqvStringParseMapper<qvtNullString>;
extern template class TqvStringParseMapper<qvtWideString>;

}  // namespace quill
