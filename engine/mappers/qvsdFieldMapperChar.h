// The mappers of one-character fields: TqvCharMapper (qvtChar, one byte in
// the field's storage code page) and TqvWideCharMapper (qvtWideChar, one
// UTF-16 code unit), registered for the Boolean, numeric, byte-array,
// character and string targets.
//
//   numbers        a decimal digit gives its value (x 10,000 in currency
//                  and BCD storage); any other character gives 0 under best
//                  fit and is refused under check
//   qvtBoolean     qvtChar: "0", "F", "N" false; best fit any other
//                  character true, check "1", "T", "Y" true and the rest
//                  refused (upper case only). qvtWideChar: best fit a digit
//                  other than "0" true, anything else false; check "0"
//                  false, "1" true, the rest refused
//   qvtByteArray   the source's storage into the first bytes of the target
//                  (qvtWideChar declines a target of fewer than 2 bytes)
//   characters and strings
//                  the character, through UTF-16 when the two code pages
//                  differ (both non-zero). A zero character gives the empty
//                  value, except a qvtChar copied unchanged into a
//                  ShortString, which holds the zero byte. A character
//                  that does not fit the target (a double-byte character
//                  into one byte or a too-small string) is refused under
//                  check and gives the empty value under best fit; a
//                  qvtChar converted into another code page's qvtChar is
//                  refused under both actions when it does not come out as
//                  one byte.
#pragma once

#include <string>

#include "engine/mappers/qvsdFieldMapper.h"

namespace quill {

template <TqvFieldType S>
class TqvCharMapperOf : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvCharMapperOf, TqvFieldMapperClass)
 public:
  TqvCharMapperOf(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                  TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  TqvFieldType TargetType = qvtChar;
  int32_t TargetLength = 0;
  uint32_t SourceCodePage = 0;  // resolved
  uint32_t TargetCodePage = 0;  // resolved
  std::u16string ConversionName;
};

using TqvCharMapper = TqvCharMapperOf<qvtChar>;
using TqvWideCharMapper = TqvCharMapperOf<qvtWideChar>;

template <>
const TqvFieldMapperClass TqvCharMapperOf<qvtChar>::ClassInfo;
template <>
const TqvFieldMapperClass TqvCharMapperOf<qvtWideChar>::ClassInfo;

extern template class TqvCharMapperOf<qvtChar>;
extern template class TqvCharMapperOf<qvtWideChar>;

}  // namespace quill
