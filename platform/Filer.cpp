/*
 * Reads and writes values that start with a type byte, through one buffer between the caller and a
 * TStream. While reading, the stream stands ahead of the logical position until FlushBuffer seeks
 * back; while writing, it stands behind until FlushBuffer hands the bytes over. Code that uses the
 * stream directly must therefore flush first. For properties, an object's DefineProperties serves
 * both directions: it offers names to DefineProperty, which either writes them or matches them
 * against the name just read.
 */
#include "platform/Filer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/CodePages.h"

namespace quill::platform {

QV_IMPLEMENT_CLASS(TFiler, TObject)
QV_IMPLEMENT_CLASS(TReader, TFiler)
QV_IMPLEMENT_CLASS(TWriter, TFiler)

namespace {

// Largest piece ReadBytes sizes at a time.
constexpr int64_t kReadChunk = 65536;

// Length fields are signed 32-bit numbers and ReadCount refuses negative ones, so longer data is
// rejected here instead of being written with a wrapped length.
int32_t Int32FromSize(size_t aSize)
{
  if (aSize > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EWriteError(SWriteError);
  return static_cast<int32_t>(aSize);
}

// Whether every unit of aText is an ASCII character: its UTF-8 bytes, and
// those of the Windows Latin code page, are then its units.
bool IsAscii(std::u16string_view aText) noexcept
{
  for (const char16_t unit : aText)
    if (unit >= 0x80)
      return false;
  return true;
}

}  // namespace

// Must not return: ReadInteger, ReadString and others end in this call with no value to give after
// it.
void PropValueError()
{
  throw EReadError(SInvalidPropertyValue);
}

// ---------------------------------------------------------------------------
// TFiler

TFiler::TFiler(TStream* aStream, int32_t aBufSize)
    : fStream(aStream), fBuffer(new uint8_t[static_cast<size_t>(std::max(aBufSize, 1))]),
      fBufSize(std::max(aBufSize, 1))
{
}

// Does not flush; TReader and TWriter do so in their own destructors, while the buffer still
// exists.
TFiler::~TFiler() = default;

// ---------------------------------------------------------------------------
// TReader

TReader::TReader(TStream* aStream, int32_t aBufSize) : TFiler(aStream, aBufSize) {}

// Puts the stream back to the logical position. An exception leaving a destructor would end the
// program, so a failed seek is swallowed; call FlushBuffer beforehand to learn of it.
TReader::~TReader()
{
  try {
    FlushBuffer();
  } catch (...) {
  }
}

void TReader::FlushBuffer()
{
  int32_t unread = fBufEnd - fBufPos;
  // Emptied before the seek, so that if Seek throws, the destructor does not seek back a second
  // time.
  fBufPos = 0;
  fBufEnd = 0;
  if (unread > 0)
    fStream->Seek(-static_cast<int64_t>(unread), TSeekOrigin::soCurrent);
}

int64_t TReader::Position()
{
  // With 4096 bytes buffered from the stream's start and 100 consumed, this is 4096 - 3996 = 100.
  return fStream->Position() - (fBufEnd - fBufPos);
}

// Call only with an empty buffer, as unread bytes would be overwritten. The end of the stream
// throws, so no caller has to deal with a short read.
void TReader::FillBuffer()
{
  int32_t n = fStream->Read(fBuffer.get(), fBufSize);
  if (n <= 0)
    throw EReadError(SReadError);
  fBufPos = 0;
  fBufEnd = n;
}

void TReader::Read(void* aBuffer, int32_t aCount)
{
  if (aCount < 0)
    throw EReadError(SReadError);
  auto* dest = static_cast<uint8_t*>(aBuffer);
  // A value may straddle two or more buffer fills. If the stream ends midway, the bytes before
  // that are already consumed.
  while (aCount > 0) {
    if (fBufPos == fBufEnd)
      FillBuffer();
    int32_t n = std::min(aCount, fBufEnd - fBufPos);
    std::memcpy(dest, fBuffer.get() + fBufPos, static_cast<size_t>(n));
    fBufPos += n;
    dest += n;
    aCount -= n;
  }
}

// Passes through the buffer instead of seeking, so that a stream ending too early is noticed here.
void TReader::SkipBytes(int64_t aCount)
{
  if (aCount < 0)
    PropValueError();
  while (aCount > 0) {
    if (fBufPos == fBufEnd)
      FillBuffer();
    int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, fBufEnd - fBufPos));
    fBufPos += n;
    aCount -= n;
  }
}

std::string TReader::ReadBytes(int64_t aCount)
{
  if (aCount < 0)
    PropValueError();
  std::string result;
  // Grows piece by piece: a damaged count of two billion then fails at the stream's end instead of
  // first claiming that much memory.
  while (static_cast<int64_t>(result.size()) < aCount) {
    size_t old = result.size();
    int64_t chunk = std::min(aCount - static_cast<int64_t>(old), kReadChunk);
    result.resize(old + static_cast<size_t>(chunk));
    Read(result.data() + old, static_cast<int32_t>(chunk));
  }
  return result;
}

int32_t TReader::ReadCount()
{
  uint8_t b[4];
  Read(b, 4);
  // Little-endian. The bytes are widened to unsigned before shifting, since shifting a high byte
  // into the sign bit of an int is best avoided.
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  if (count < 0)
    PropValueError();
  return count;
}

// The byte is not checked against the known types; unknown ones fall to the default branches of
// the callers.
TValueType TReader::ReadValue()
{
  if (fBufPos == fBufEnd)
    FillBuffer();
  return static_cast<TValueType>(fBuffer[static_cast<size_t>(fBufPos++)]);
}

TValueType TReader::NextValue()
{
  TValueType result = ReadValue();
  // Stepping back is possible because ReadValue has just taken this byte from the current buffer,
  // so fBufPos is at least 1.
  --fBufPos;
  return result;
}

// The byte is consumed even when it does not match.
void TReader::CheckValue(TValueType aValue)
{
  if (ReadValue() != aValue)
    PropValueError();
}

bool TReader::EndOfList()
{
  // Only peeks: the end mark stays in the stream for ReadListEnd.
  return NextValue() == vaNull;
}

void TReader::ReadListBegin()
{
  CheckValue(vaList);
}

void TReader::ReadListEnd()
{
  CheckValue(vaNull);
}

void TReader::SkipValue()
{
  // Nested lists and collections are tracked on a heap stack, so that deep
  // nesting in a damaged stream cannot exhaust the call stack.
  enum : uint8_t { kList, kCollection, kItem };
  std::vector<uint8_t> open;
  // Consumes the data of one value, or for a list or collection just notes it as open and leaves
  // its content to the loop below.
  auto skipOne = [&](TValueType aType) {
    switch (aType) {
      case vaNull:
      case vaFalse:
      case vaTrue:
      case vaNil: break;
      case vaList: open.push_back(kList); break;
      case vaCollection: open.push_back(kCollection); break;
      case vaInt8: SkipBytes(1); break;
      case vaInt16: SkipBytes(2); break;
      case vaInt32:
      case vaSingle: SkipBytes(4); break;
      case vaCurrency:
      case vaDate:
      case vaInt64:
      case vaDouble: SkipBytes(8); break;
      case vaExtended: SkipBytes(10); break;
      case vaString:
      case vaIdent: {
        uint8_t len;
        Read(&len, 1);
        SkipBytes(len);
        break;
      }
      case vaBinary:
      case vaLString:
      case vaUTF8String: SkipBytes(ReadCount()); break;
      // Widened first, because twice a large 32-bit count would overflow.
      case vaWString: SkipBytes(2 * static_cast<int64_t>(ReadCount())); break;
      case vaSet:
        // A set is a row of names, each with a length byte, ended by an empty one.
        for (;;) {
          uint8_t len;
          Read(&len, 1);
          if (len == 0)
            break;
          SkipBytes(len);
        }
        break;
      default: PropValueError();
    }
  };
  skipOne(ReadValue());
  while (!open.empty()) {
    // Lists, collections and items all close with vaNull, so one test serves all three. For a list
    // holding one vaInt8, the first pass skips the number, the second finds the end mark and
    // empties the stack.
    if (EndOfList()) {
      ReadValue();
      open.pop_back();
      continue;
    }
    switch (open.back()) {
      case kList: skipOne(ReadValue()); break;
      case kCollection: {
        // An item: an optional order number, then its properties as a list.
        TValueType next = NextValue();
        if (next == vaInt8 || next == vaInt16 || next == vaInt32)
          ReadInteger();
        ReadListBegin();
        // The item's property list goes on top of its collection, so the next end mark closes the
        // item and the one after the last item closes the collection.
        open.push_back(kItem);
        break;
      }
      case kItem: {
        // A property: its name, then its value.
        uint8_t len;
        Read(&len, 1);
        SkipBytes(len);
        skipOne(ReadValue());
        break;
      }
    }
  }
}

// Accepts the three widths up to 32 bits and extends the sign: a vaInt8 byte of 0xFF gives -1. A
// vaInt64 is refused; ReadInt64 takes either.
int32_t TReader::ReadInteger()
{
  switch (ReadValue()) {
    case vaInt8: {
      uint8_t b;
      Read(&b, 1);
      return static_cast<int8_t>(b);
    }
    case vaInt16: {
      uint8_t b[2];
      Read(b, 2);
      return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
    }
    case vaInt32: {
      uint8_t b[4];
      Read(b, 4);
      return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
    default: PropValueError();
  }
}

int64_t TReader::ReadInt64()
{
  // The writer stores a 64-bit number in a shorter form when it fits. Peeking leaves the type byte
  // in place for ReadInteger.
  if (NextValue() != vaInt64)
    return ReadInteger();
  ReadValue();
  uint8_t b[8];
  Read(b, 8);
  uint64_t v = 0;
  // From the last byte down, since that is the highest: 01 02 followed by zeros gives 0x0201.
  for (int i = 7; i >= 0; --i)
    v = v << 8 | b[i];
  return static_cast<int64_t>(v);
}

bool TReader::ReadBoolean()
{
  return ReadValue() == vaTrue;
}

// Reads a bare name: no type byte, one length byte, then UTF-8. The array holds the largest length
// a byte can give.
std::u16string TReader::ReadStr()
{
  uint8_t len;
  Read(&len, 1);
  char bytes[255];
  Read(bytes, len);
  return Utf8ToUtf16(std::string_view(bytes, len));
}

std::u16string TReader::ReadIdent()
{
  // The top bit of the type byte is ignored. WriteIdent stores the four words as a type byte
  // alone, so they are spelled out again here.
  switch (ReadValue() & 0x7F) {
    case vaIdent: return ReadStr();
    case vaFalse: return u"False";
    case vaTrue: return u"True";
    case vaNil: return u"nil";
    case vaNull: return u"Null";
    default: PropValueError();
  }
}

std::u16string TReader::ReadString()
{
  std::u16string result;
  // The bytes of a text that lies whole in the buffer are converted from
  // there, without a copy of their own.
  auto inBuffer = [&](int32_t aCount) -> std::string_view {
    // An empty answer with fBufPos unmoved tells the caller to use ReadBytes from the same place.
    // Callers compare sizes, so a text of length 0 still counts as found.
    if (fBufEnd - fBufPos < aCount)
      return {};
    // The view points into fBuffer and holds only until the next fill; it has to be converted
    // before anything else is read.
    const std::string_view text(reinterpret_cast<const char*>(fBuffer.get()) + fBufPos, size_t(aCount));
    fBufPos += aCount;
    return text;
  };
  switch (ReadValue()) {
    case vaWString: {
      const int64_t length = 2 * static_cast<int64_t>(ReadCount());
      std::string owned;
      // Compared as 64-bit numbers first; narrowing to int32_t is harmless only once the length is
      // known to fit the buffer.
      std::string_view bytes = length <= fBufEnd - fBufPos ? inBuffer(int32_t(length)) : std::string_view();
      if (int64_t(bytes.size()) != length) {
        owned = ReadBytes(length);
        bytes = owned;
      }
      result.resize(bytes.size() / 2);
      for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
      return result;
    }
    case vaUTF8String: {
      const int32_t count = ReadCount();
      const std::string_view text = inBuffer(count);
      return text.size() == size_t(count) ? Utf8ToUtf16(text) : Utf8ToUtf16(ReadBytes(count));
    }
    case vaString: {
      uint8_t len;
      Read(&len, 1);
      const std::string_view text = inBuffer(len);
      if (!(text.size() == len ? MultiByteToWide(GetACP(), text, result)
                               : MultiByteToWide(GetACP(), ReadBytes(len), result)))
        PropValueError();
      return result;
    }
    case vaLString: {
      const int32_t count = ReadCount();
      const std::string_view text = inBuffer(count);
      if (!(text.size() == size_t(count) ? MultiByteToWide(GetACP(), text, result)
                                         : MultiByteToWide(GetACP(), ReadBytes(count), result)))
        PropValueError();
      return result;
    }
    default: PropValueError();
  }
}

// ---------------------------------------------------------------------------
// TWriter

TWriter::TWriter(TStream* aStream, int32_t aBufSize) : TFiler(aStream, aBufSize) {}

// Writes out what is still buffered, but swallows a failure. A caller that must know whether its
// data arrived has to call FlushBuffer itself first.
TWriter::~TWriter()
{
  try {
    FlushBuffer();
  } catch (...) {
  }
}

void TWriter::FlushBuffer()
{
  int32_t n = fBufPos;
  // Reset before writing: if WriteBuffer throws, these bytes are given up and the destructor does
  // not send them again.
  fBufPos = 0;
  if (n > 0)
    fStream->WriteBuffer(fBuffer.get(), n);
}

int64_t TWriter::Position()
{
  return fStream->Position() + fBufPos;
}

void TWriter::WriteSpilling(const void* aBuffer, int32_t aCount)
{
  if (aCount < 0)
    throw EWriteError(SWriteError);
  auto* src = static_cast<const uint8_t*>(aBuffer);
  while (aCount > 0) {
    // Flushes only when there is more to store, so a buffer filled exactly to its end waits for
    // the next write or flush.
    if (fBufPos == fBufSize)
      FlushBuffer();
    int32_t n = std::min(aCount, fBufSize - fBufPos);
    std::memcpy(fBuffer.get() + fBufPos, src, static_cast<size_t>(n));
    fBufPos += n;
    src += n;
    aCount -= n;
  }
}

void TWriter::WriteValue(TValueType aValue)
{
  uint8_t tag = aValue;
  Write(&tag, 1);
}

void TWriter::WriteListBegin()
{
  WriteValue(vaList);
}

void TWriter::WriteListEnd()
{
  WriteValue(vaNull);
}

// Writes no type byte; the caller puts one before it, or uses the number as a length.
void TWriter::WriteInt32Raw(int32_t aValue)
{
  auto v = static_cast<uint32_t>(aValue);
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  Write(b, 4);
}

// Picks the shortest form: 100 takes 2 bytes, 200 takes 3 as vaInt16, and 40000 takes 5 as
// vaInt32.
void TWriter::WriteInteger(int32_t aValue)
{
  if (aValue >= -128 && aValue <= 127) {
    uint8_t b[2] = {vaInt8, static_cast<uint8_t>(aValue)};
    Write(b, 2);
  } else if (aValue >= -32768 && aValue <= 32767) {
    auto v = static_cast<uint16_t>(aValue);
    uint8_t b[3] = {vaInt16, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    Write(b, 3);
  } else {
    WriteValue(vaInt32);
    WriteInt32Raw(aValue);
  }
}

void TWriter::WriteInteger(int64_t aValue)
{
  if (aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(static_cast<int32_t>(aValue));
    return;
  }
  uint8_t b[9];
  b[0] = vaInt64;
  auto v = static_cast<uint64_t>(aValue);
  for (int i = 0; i < 8; ++i)
    b[1 + i] = static_cast<uint8_t>(v >> (8 * i));
  Write(b, 9);
}

void TWriter::WriteBoolean(bool aValue)
{
  WriteValue(aValue ? vaTrue : vaFalse);
}

// Every unit must be below 0x80: the casts drop the high byte without a check.
void TWriter::WriteAsciiUnits(std::u16string_view aValue)
{
  // Narrowed straight into the buffer when they fit its room.
  if (aValue.size() <= static_cast<size_t>(fBufSize - fBufPos)) {
    uint8_t* at = fBuffer.get() + fBufPos;
    for (const char16_t unit : aValue)
      *at++ = static_cast<uint8_t>(unit);
    fBufPos += static_cast<int32_t>(aValue.size());
    return;
  }
  uint8_t bytes[256];
  for (size_t i = 0; i < aValue.size();) {
    const size_t n = std::min(aValue.size() - i, sizeof bytes);
    for (size_t k = 0; k < n; ++k)
      bytes[k] = static_cast<uint8_t>(aValue[i + k]);
    Write(bytes, static_cast<int32_t>(n));
    i += n;
  }
}

// vaString has a single length byte, so 256 bytes and more need vaLString with its four.
void TWriter::WriteAnsiStringHeader(int32_t aLength)
{
  if (aLength <= 255) {
    const uint8_t b[2] = {vaString, static_cast<uint8_t>(aLength)};
    Write(b, 2);
  } else {
    WriteValue(vaLString);
    WriteInt32Raw(aLength);
  }
}

void TWriter::WriteStr(std::u16string_view aValue)
{
  // Names are ASCII nearly always: their bytes are their units, the first
  // 255 of them.
  if (const std::u16string_view head = aValue.substr(0, 255); IsAscii(head)) {
    const uint8_t lenByte = static_cast<uint8_t>(head.size());
    Write(&lenByte, 1);
    WriteAsciiUnits(head);
    return;
  }
  std::string utf8 = Utf16ToUtf8(aValue);
  size_t len = utf8.size();
  if (len > 255) {
    // Cut before the character that would straddle the limit.
    len = 255;
    // utf8[len] is the first byte left out; a continuation byte there means its character would be
    // split. With 254 ASCII letters and a two-byte "é", the limit falls on the second byte of "é",
    // so len goes back to 254.
    while (len > 0 && (static_cast<uint8_t>(utf8[len]) & 0xC0) == 0x80)
      --len;
  }
  uint8_t lenByte = static_cast<uint8_t>(len);
  Write(&lenByte, 1);
  Write(utf8.data(), static_cast<int32_t>(len));
}

// Stores the four words as a type byte alone, whatever their case; ReadIdent gives them back in
// its own spelling.
void TWriter::WriteIdent(std::u16string_view aIdent)
{
  // Only idents of three to five letters can be one of the four words.
  if (aIdent.size() < 3 || aIdent.size() > 5) {
    WriteValue(vaIdent);
    WriteStr(aIdent);
  } else if (SameText(aIdent, u"False"))
    WriteValue(vaFalse);
  else if (SameText(aIdent, u"True"))
    WriteValue(vaTrue);
  else if (SameText(aIdent, u"Null"))
    WriteValue(vaNull);
  else if (SameText(aIdent, u"nil"))
    WriteValue(vaNil);
  else {
    WriteValue(vaIdent);
    WriteStr(aIdent);
  }
}

void TWriter::WriteWideString(std::u16string_view aValue)
{
  // Counts units, not bytes, and is checked before anything is written, so a text that is too long
  // leaves no stray type byte.
  int32_t count = Int32FromSize(aValue.size());
  WriteValue(vaWString);
  WriteInt32Raw(count);
  uint8_t b[512];
  size_t i = 0;
  while (i < aValue.size()) {
    size_t n = std::min<size_t>(aValue.size() - i, sizeof b / 2);
    for (size_t k = 0; k < n; ++k) {
      b[2 * k] = static_cast<uint8_t>(aValue[i + k]);
      b[2 * k + 1] = static_cast<uint8_t>(aValue[i + k] >> 8);
    }
    Write(b, static_cast<int32_t>(2 * n));
    i += n;
  }
}

void TWriter::WriteString(std::u16string_view aValue)
{
  // Empty text goes out in the wide form, with its length 0.
  if (aValue.empty()) {
    const uint8_t b[5] = {vaWString, 0, 0, 0, 0};
    Write(b, 5);
    return;
  }
  // ASCII text under the Windows Latin code page: the ANSI form below,
  // without converting the text twice.
  if (GetACP() == 1252 && IsAscii(aValue)) {
    WriteAnsiStringHeader(Int32FromSize(aValue.size()));
    WriteAsciiUnits(aValue);
    return;
  }
  std::string utf8 = Utf16ToUtf8(aValue);
  // Wide text wins when UTF-8 is no shorter: four Cyrillic letters take 8 bytes either way and go
  // out wide. "Grün" takes 5 against 8 and goes on to the choice below.
  if (utf8.size() >= 2 * aValue.size()) {
    WriteWideString(aValue);
    return;
  }
  uint32_t codePage = GetACP();
  std::string ansi;
  // The ANSI form is used only when its bytes equal the UTF-8 ones. Under code page 1252 "Grün"
  // has 4 ANSI bytes but 5 in UTF-8, so it goes out as vaUTF8String, which ReadString decodes
  // without the code page.
  if (codePage != CP_UTF8 && WideToMultiByte(codePage, aValue, ansi) && ansi == utf8) {
    const int32_t len = Int32FromSize(ansi.size());
    WriteAnsiStringHeader(len);
    Write(ansi.data(), len);
    return;
  }
  int32_t len = Int32FromSize(utf8.size());
  WriteValue(vaUTF8String);
  WriteInt32Raw(len);
  Write(utf8.data(), len);
}

// aValue must be ASCII; its bytes are not checked.
void TWriter::WriteAsciiString(std::string_view aValue)
{
  // The ANSI form WriteString gives ASCII text under the Windows Latin code
  // page; other code pages and empty text take WriteString's own way.
  if (aValue.empty() || GetACP() != 1252) {
    std::u16string wide(aValue.begin(), aValue.end());
    WriteString(wide);
    return;
  }
  const int32_t len = Int32FromSize(aValue.size());
  WriteAnsiStringHeader(len);
  Write(aValue.data(), len);
}

// ---------------------------------------------------------------------------
// Defined properties

void TReader::DefineProperty(std::u16string_view aName, const TReaderProc& aReadData, const TWriterProc&, bool)
{
  // DefineProperties offers all its names for each property read; this lets through the first that
  // matches, ignoring case.
  if (fPropHandled || !aReadData || !SameText(aName, fPropName))
    return;
  // Set before the call because aReadData may read a nested object, which overwrites fPropName.
  // With the flag set, the names still to be offered are not compared with that nested name.
  fPropHandled = true;
  aReadData(*this);
}

void TReader::ReadProperties(TPersistent& aInstance)
{
  // DefineProperties runs once per stored property, so their order in the stream does not matter.
  // Each aReadData must consume exactly its value: the next byte is taken as the end mark or as
  // the length of the next name.
  while (!EndOfList()) {
    fPropName = ReadStr();
    fPropHandled = false;
    aInstance.DefineProperties(*this);
    if (!fPropHandled)
      throw EReadError(Format(u"Eigenschaft %s existiert nicht", {fPropName}));
  }
  ReadListEnd();
}

void TWriter::DefineProperty(std::u16string_view aName, const TReaderProc&, const TWriterProc& aWriteData,
                             bool aHasData)
{
  // A property without data leaves no trace in the stream, so reading it back does not call its
  // aReadData.
  if (!aHasData || !aWriteData)
    return;
  WriteStr(aName);
  aWriteData(*this);
}

// Writes the end mark but no vaList in front, matching ReadProperties, which expects none.
void TWriter::WriteProperties(TPersistent& aInstance)
{
  aInstance.DefineProperties(*this);
  WriteListEnd();
}

}  // namespace quill::platform
