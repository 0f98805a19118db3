// The BLOB mappers: conversions between the BLOB types (qvtBlob,
// qvtBlobMemo, qvtBlobGraphic, qvtBlobWideMemo) and between them and the
// string types. A BLOB field stores the 64-bit number of its BLOB (0: none);
// the bytes are read through the source cursor and written through the
// target cursor (IqvMapperCursor's inner BLOB operations). qvtBlobMemo holds
// 8-bit text in the field's storage code page, qvtBlobWideMemo UTF-16 text,
// the other two raw bytes.
//
//   BLOB -> BLOB        copied by the target cursor, the bytes never passing
//                       through the mapper; a memo changes code page on the
//                       way where both code pages are set and differ, a
//                       memo becomes a wide memo and back (an odd last byte
//                       of a wide memo is dropped)
//   string -> BLOB      the string's text (cut at its field), re-encoded
//                       into a memo of another code page, decoded into a
//                       wide memo, its bytes (UTF-16 units of a WideString)
//                       into the other types
//   BLOB -> string      the BLOB's text through the string mappers
//                       (qvsdFieldMapperString.h), as from a source longer
//                       than any target: shortened or refused by length
//
// No BLOB, an empty one whose content would be converted, and an empty
// string give the null result: 1 under best fit (the engine gives the
// target its default value or NULL), else 10002. Errors of the cursor
// operations are the converter's result. A new BLOB whose write fails is
// freed again and the write's error answered.
#pragma once

#include <memory>
#include <string>

#include "engine/foundation/qvllStreams.h"
#include "engine/mappers/qvsdFieldMapper.h"

namespace quill {

struct TqvStringConversion;

// The base of the BLOB mappers; its own converter is the BLOB copy.
class TqvBlobMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvBlobMapper, TqvFieldMapperClass)
 public:
  // Keeps the cursors, fields and null result and sets aConverter to the
  // BLOB copy; subclasses set their own converter.
  TqvBlobMapper(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor, TqvFieldDescriptor* aTargetField,
                IqvMapperCursor* aTargetCursor, TqvFieldMapperDescriptor* aDescriptor,
                TqvFieldMapperConverter& aConverter);
  ~TqvBlobMapper() override;

  // Declines unless both field types are BLOB or string types, then makes
  // the class registered for the pair.
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  IqvMapperCursor* SourceCursor = nullptr;
  IqvMapperCursor* TargetCursor = nullptr;
  TqvFieldDescriptor* SourceField = nullptr;
  TqvFieldDescriptor* TargetField = nullptr;
  TqvErrorCode NullResult = 0;
  // Storage code pages (0: none) of the two fields.
  uint16_t SourceCodePage = 0;
  uint16_t TargetCodePage = 0;

  // The steps the converters share.
  TqvErrorCode CopyBlob(const uint8_t* aSource, uint8_t* aTarget);
  // Writes aCount bytes as a new BLOB of the target and stores its number;
  // no bytes give no BLOB and the null result.
  TqvErrorCode WriteNewBlob(const void* aBytes, size_t aCount, uint8_t* aTarget);
  // Reads the whole source BLOB into aStream (emptied first); answers 0 when
  // it holds bytes, else the null result or the cursor's error.
  TqvErrorCode ReadSourceBlob(const uint8_t* aSource, platform::TStream& aStream);

  // Work streams and buffers, kept for the next value.
  TqvAnsiStringStream Bytes;
  std::unique_ptr<TqvMemoryStream> Units;
  TqvMemoryStream& UnitStream();
  std::u16string Text;
  std::string Encoded;
};

// Declares a BLOB mapper class: its class record, GetConverter making the
// class itself, its constructor, and further members.
#define QV_BLOB_MAPPER_CLASS(Name, Members)                                                                     \
  class Name : public TqvBlobMapper {                                                                           \
    QV_CLASS_META(Name, TqvFieldMapperClass)                                                                    \
   public:                                                                                                      \
    Name(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor, TqvFieldDescriptor* aTargetField,    \
         IqvMapperCursor* aTargetCursor, TqvFieldMapperDescriptor* aDescriptor,                                 \
         TqvFieldMapperConverter& aConverter);                                                                  \
    static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,     \
                                          TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,     \
                                          TqvFieldMapperDescriptor* aDescriptor,                                \
                                          TqvFieldMapperConverter& aConverter);                                 \
    Members                                                                                                     \
  };

// The string mapper a BLOB-to-string class owns and the conversion of it
// that does the length, trim and code-page work on the BLOB's text.
#define QV_OWNED_STRING_MAPPER                 \
  std::unique_ptr<TqvBaseFieldMapper> Owned;   \
  TqvStringConversion* Conversion = nullptr;

QV_BLOB_MAPPER_CLASS(TqvBlobMemoToBlobMemoMapper, )
QV_BLOB_MAPPER_CLASS(TqvBlobMemoToBlobWideMemoMapper, )
QV_BLOB_MAPPER_CLASS(TqvBlobWideMemoToBlobMemoMapper, )
QV_BLOB_MAPPER_CLASS(TqvNullStringToBlobMapper, )
QV_BLOB_MAPPER_CLASS(TqvShortStringToBlobMapper, )
QV_BLOB_MAPPER_CLASS(TqvWideStringToBlobMapper, )
QV_BLOB_MAPPER_CLASS(TqvBlobToNullStringMapper, QV_OWNED_STRING_MAPPER)
QV_BLOB_MAPPER_CLASS(TqvBlobToShortStringMapper, QV_OWNED_STRING_MAPPER)
QV_BLOB_MAPPER_CLASS(TqvBlobToWideStringMapper, QV_OWNED_STRING_MAPPER)
QV_BLOB_MAPPER_CLASS(TqvBlobWideMemoToAnsiStringMapper, QV_OWNED_STRING_MAPPER)
QV_BLOB_MAPPER_CLASS(TqvBlobWideMemoToWideStringMapper, QV_OWNED_STRING_MAPPER)

#undef QV_OWNED_STRING_MAPPER
#undef QV_BLOB_MAPPER_CLASS

// The registrations of the BLOB mapper classes, in the order of the
// registration table (after qvsdFieldMapperInitialize's).
void qvsrFieldMapperInitialize();
void qvsrFieldMapperFinalize();

}  // namespace quill
