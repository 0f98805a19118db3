// The mapper of byte-array fields, TqvByteArrayMapper, registered for the
// byte-array, GUID and string targets. The bytes are copied as they are,
// or read as text in the source field's storage code page:
//   qvtByteArray   best fit the first min(source, target) bytes; a target
//                  shorter than the source declines under the other actions
//   qvtGuid        best fit the first min(source, 16) bytes; a source of
//                  fewer than 16 bytes declines under the other actions
//   qvtShortString, qvtNullString
//                  through UTF-16 by the string mappers' rule (both code
//                  pages non-zero and different, or a target code page of
//                  longer characters and a shorter target): shortened at a
//                  whole character or refused. Otherwise the bytes, zero
//                  bytes included: best fit the first that fit; a source
//                  the target cannot hold whole declines under the other
//                  actions
//   qvtWideString  decoded (code page 0: the system's); a source of more
//                  bytes than the target's units declines under the other
//                  actions, and a longer decoded text is refused there;
//                  best fit keeps the first units of the text up to the
//                  first zero byte
// Target bytes after the value are left as they were. Wherever the bytes
// are decoded, a byte array whose first byte is zero is the empty text.
#pragma once

#include <string>

#include "engine/mappers/qvsdFieldMapper.h"

namespace quill {

class TqvByteArrayMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvByteArrayMapper, TqvFieldMapperClass)
 public:
  TqvByteArrayMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                     TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  int32_t SourceLength = 0;
  int32_t TargetLength = 0;
  int32_t TargetUnits = 0;
  // Bytes a copy takes.
  int32_t CopyCount = 0;
  uint32_t SourceCodePage = 0;  // resolved
  uint32_t TargetCodePage = 0;  // resolved
  std::u16string ConversionName;
  std::u16string Work;
};

}  // namespace quill
