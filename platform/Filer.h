// The platform's filer objects: TReader and TWriter move typed values and raw
// bytes through a stream in the component writer's binary value format, with
// a buffer of their own between them and the stream.
//
// Value format: each value is a one-byte tag (TValueType) followed by its
// data; all numbers little-endian.
//   vaNull 0, vaList 1            list end / list begin, no data
//   vaInt8 2, vaInt16 3, vaInt32 4, vaInt64 19
//                                 signed integer of 1, 2, 4 or 8 bytes; the
//                                 writer takes the smallest tag that holds it
//   vaFalse 8, vaTrue 9           Booleans, no data
//   vaIdent 7                     identifier: length byte, UTF-8 bytes (at
//                                 most 255); the identifiers False, True,
//                                 Null and nil (any case) are written as the
//                                 tags 8, 9, 0 and 13 alone
//   vaString 6, vaLString 12      text in the system ANSI code page with a
//                                 1-byte / 4-byte byte count
//   vaUTF8String 20               4-byte byte count, UTF-8 bytes
//   vaWString 18                  4-byte count of UTF-16 units, the units
//   vaExtended 5 (10 bytes), vaSingle 15 (4), vaCurrency 16 (8),
//   vaDate 17 (8), vaDouble 21 (8), vaBinary 10 (4-byte count, bytes),
//   vaSet 11 (short strings up to an empty one), vaCollection 14 (items
//   with optional order integer, each a list of properties, up to vaNull)
//                                 known to SkipValue only
// Raw bytes (Read / Write) carry no tag.
//
// Choice of string form (WriteString): the text is converted to UTF-8; when
// the UTF-8 byte count is not below twice the UTF-16 length (always for the
// empty string) the form is vaWString; otherwise, when the system code page
// is not UTF-8 and the text's ANSI form equals its UTF-8 form, vaString (up
// to 255 bytes) or vaLString; else vaUTF8String.
//
// Defined properties (component streaming of values an object defines in
// DefineProperties): TWriter::WriteProperties writes, for each property
// defined with data, its name (a length byte and UTF-8, as WriteStr) and
// its value, then a list end; TReader::ReadProperties reads names up to the
// list end and hands each to the object's definition of that name (letter
// case ignored); a name no definition takes raises EReadError "Eigenschaft
// %s existiert nicht". The filer's ancestor, when set, is the object the
// written one is compared with (a property equal to the ancestor's is left
// out).
//
// Reading a value of an unexpected kind raises EReadError
// "Ungültiger Eigenschaftswert"; reading past the end of the stream raises
// EReadError "Fehler beim Lesen des Streams".
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Streams.h"

namespace quill::platform {

enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

inline constexpr char16_t SInvalidPropertyValue[] = u"Ung\u00FCltiger Eigenschaftswert";

// Raises EReadError "Ungültiger Eigenschaftswert".
[[noreturn]] void PropValueError();

class TReader;
class TWriter;

// Common part of reader and writer: the stream and the buffer.
class TFiler : public TObject {
  QV_CLASS(TFiler)
 public:
  TFiler(TStream* aStream, int32_t aBufSize);
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;
  ~TFiler() override;

  TStream* Stream() const { return fStream; }
  // Reader: gives the unread part of the buffer back to the stream (its
  // position becomes the reader's). Writer: writes the buffer out.
  virtual void FlushBuffer() = 0;

  using TReaderProc = std::function<void(TReader& aReader)>;
  using TWriterProc = std::function<void(TWriter& aWriter)>;
  // A defined property: the reader calls aReadData when the property read
  // is aName; the writer writes the name and calls aWriteData when
  // aHasData.
  virtual void DefineProperty(std::u16string_view aName, const TReaderProc& aReadData, const TWriterProc& aWriteData,
                              bool aHasData) = 0;
  TPersistent* Ancestor() const { return fAncestor; }
  void SetAncestor(TPersistent* aAncestor) { fAncestor = aAncestor; }

 protected:
  TStream* fStream;
  std::unique_ptr<uint8_t[]> fBuffer;
  int32_t fBufSize;
  int32_t fBufPos = 0;
  int32_t fBufEnd = 0;
  TPersistent* fAncestor = nullptr;
};

class TReader : public TFiler {
  QV_CLASS(TReader)
 public:
  TReader(TStream* aStream, int32_t aBufSize);
  // Gives unread buffered bytes back to the stream; errors are swallowed
  // (call FlushBuffer to see them).
  ~TReader() override;

  void FlushBuffer() override;
  // Position in the stream of the next unread byte.
  int64_t Position();

  // Raw bytes.
  void Read(void* aBuffer, int32_t aCount);

  TValueType ReadValue();
  // The next tag, left unread.
  TValueType NextValue();
  // Reads a tag that must be aValue.
  void CheckValue(TValueType aValue);
  // True when the next tag is vaNull (the end of a list).
  bool EndOfList();
  void ReadListBegin();
  void ReadListEnd();
  // Skips the next value with its data.
  void SkipValue();

  // vaInt8, vaInt16 or vaInt32.
  int32_t ReadInteger();
  // Also vaInt64.
  int64_t ReadInt64();
  // True exactly for vaTrue; any other tag is False.
  bool ReadBoolean();
  // vaIdent, or the tags of False, True, Null and nil (the low 7 bits of the
  // tag decide).
  std::u16string ReadIdent();
  // vaString, vaLString, vaUTF8String or vaWString.
  std::u16string ReadString();
  // A length byte and that many UTF-8 bytes, without a tag.
  std::u16string ReadStr();

  void DefineProperty(std::u16string_view aName, const TReaderProc& aReadData, const TWriterProc& aWriteData,
                      bool aHasData) override;
  // The defined properties of aInstance up to their list end.
  void ReadProperties(TPersistent& aInstance);

 private:
  void FillBuffer();
  void SkipBytes(int64_t aCount);
  // Reads aCount bytes in chunks, so that a bad count from the stream cannot
  // size anything before the bytes are there.
  std::string ReadBytes(int64_t aCount);
  int32_t ReadCount();
  void SkipSetBody();
  void SkipCollectionBody();

  std::u16string fPropName;
  bool fPropHandled = false;
};

class TWriter : public TFiler {
  QV_CLASS(TWriter)
 public:
  TWriter(TStream* aStream, int32_t aBufSize);
  // Writes the buffer out; errors are swallowed (call FlushBuffer before
  // the writer goes to see them).
  ~TWriter() override;

  void FlushBuffer() override;
  // Position in the stream of the next byte written.
  int64_t Position();

  // Raw bytes. The few bytes of a value nearly always fit the buffer's
  // room: they are copied in place, the rest (and an empty write, whose
  // buffer may be null) goes through WriteSpilling.
  void Write(const void* aBuffer, int32_t aCount)
  {
    if (aCount > 0 && aCount <= fBufSize - fBufPos) {
      std::memcpy(fBuffer.get() + fBufPos, aBuffer, static_cast<size_t>(aCount));
      fBufPos += aCount;
      return;
    }
    WriteSpilling(aBuffer, aCount);
  }

  void WriteValue(TValueType aValue);
  void WriteListBegin();
  void WriteListEnd();
  void WriteInteger(int32_t aValue);
  // vaInt64 only when the value does not fit 32 bits.
  void WriteInteger(int64_t aValue);
  void WriteBoolean(bool aValue);
  void WriteIdent(std::u16string_view aIdent);
  void WriteString(std::u16string_view aValue);
  // ASCII text given as its bytes (a class name, say): the same bytes as
  // WriteString of the text, without widening it first.
  void WriteAsciiString(std::string_view aValue);
  // Always vaWString.
  void WriteWideString(std::u16string_view aValue);
  // A length byte and the UTF-8 bytes, without a tag; cut to 255 bytes at a
  // whole character.
  void WriteStr(std::u16string_view aValue);

  void DefineProperty(std::u16string_view aName, const TReaderProc& aReadData, const TWriterProc& aWriteData,
                      bool aHasData) override;
  // The defined properties of aInstance, then a list end.
  void WriteProperties(TPersistent& aInstance);

 private:
  // Write's way for bytes beyond the buffer's room (and a negative count).
  void WriteSpilling(const void* aBuffer, int32_t aCount);
  // The units of ASCII text as bytes.
  void WriteAsciiUnits(std::u16string_view aValue);
  void WriteInt32Raw(int32_t aValue);
  // The value type and length of single-byte text of aLength bytes: the
  // short form up to 255 bytes, the long one beyond.
  void WriteAnsiStringHeader(int32_t aLength);
};

}  // namespace quill::platform
