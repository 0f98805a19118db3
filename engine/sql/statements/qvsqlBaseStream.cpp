/*
 * Writes trees of statement nodes into a byte stream and builds them again from it. Both
 * directions go through a handful of primitives with a fixed byte order, and nodes recurse:
 * WriteNode hands over to the node's SaveToPSM, ReadNode creates the node from its stored class
 * name and calls its LoadFromPSM, and these come back here for their children. Each class must
 * therefore read its data in the order it wrote it. The reader carries the version and depth of
 * the node being read; both directions share one cached answer about the code page.
 */
#include "engine/sql/statements/qvsqlBaseStream.h"

#include <atomic>
#include <cstring>

#include "engine/foundation/qvllBde.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS(TqvSqlPSMWriter, platform::TObject)
QV_IMPLEMENT_CLASS(TqvSqlPSMReader, platform::TObject)

namespace {

// Shifting the unsigned form makes the stored bytes independent of the host's byte order and of
// the sign: Int32 -2 becomes FE FF FF FF.
template <class T>
void PutLE(uint8_t* aBuffer, T aValue)
{
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(aValue);
  for (size_t i = 0; i < sizeof(T); ++i)
    aBuffer[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
T GetLE(const uint8_t* aBuffer)
{
  using U = std::make_unsigned_t<T>;
  U v = 0;
  // The byte is widened to U before the shift; as a plain int it could not be shifted by the 32 to
  // 56 bits that an Int64 needs.
  for (size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<U>(static_cast<U>(aBuffer[i]) << (8 * i));
  return static_cast<T>(v);
}

// A class name is the name of a C++ class: ASCII letters, digits and "_".
bool IsIdentifier(std::string_view aName) noexcept
{
  for (char c : aName)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Whether the code page writes every identifier character as its own byte
// (and reads it back so): then a class name is stored as its bytes, and a
// stored one is read by widening them, without a conversion. Asked once per
// code page: the last answer is kept as code page, answer and a mark that
// it is known, in one word.
std::atomic<uint64_t> gIdentifierBytes{0};

bool AskIdentifiersAsTheirBytes(uint32_t aCodePage)
{
  static constexpr std::string_view kCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::u16string wide(kCharacters.begin(), kCharacters.end());
  std::string bytes;
  std::u16string back;
  // Both directions must hold, since the writer relies on the first conversion and the reader on
  // the second.
  const bool same = platform::WideToMultiByte(aCodePage, wide, bytes) && bytes == kCharacters &&
                    platform::MultiByteToWide(aCodePage, bytes, back) && back == wide;
  // Code page in the upper 32 bits, bit 1 for known, bit 0 for the answer: 1252 with yes is (1252
  // << 32) | 3. Relaxed order is enough because the word is complete in itself; threads that race
  // here merely ask twice.
  gIdentifierBytes.store((static_cast<uint64_t>(aCodePage) << 32) | 2 | (same ? 1 : 0), std::memory_order_relaxed);
  return same;
}

inline bool IdentifiersAsTheirBytes(uint32_t aCodePage)
{
  const uint64_t last = gIdentifierBytes.load(std::memory_order_relaxed);
  // Without the known mark, the initial zero would pass for an answer about code page 0. A changed
  // code page misses here and is asked anew.
  if ((last & 2) != 0 && static_cast<uint32_t>(last >> 32) == aCodePage) [[likely]]
    return (last & 1) != 0;
  return AskIdentifiersAsTheirBytes(aCodePage);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

void TqvSqlPSMWriter::WriteBytes(const void* aData, int32_t aCount)
{
  if (aCount > 0)
    fStream.WriteBuffer(aData, aCount);
}

void TqvSqlPSMWriter::WriteBoolean(bool aValue)
{
  WriteByte(aValue ? 1 : 0);
}

void TqvSqlPSMWriter::WriteByte(uint8_t aValue)
{
  WriteBytes(&aValue, 1);
}

void TqvSqlPSMWriter::WriteInt32(int32_t aValue)
{
  uint8_t buffer[4];
  PutLE(buffer, aValue);
  WriteBytes(buffer, 4);
}

void TqvSqlPSMWriter::WriteInt64(int64_t aValue)
{
  uint8_t buffer[8];
  PutLE(buffer, aValue);
  WriteBytes(buffer, 8);
}

void TqvSqlPSMWriter::WriteAnsiString(std::u16string_view aValue)
{
  std::string bytes;
  platform::WideToMultiByte(platform::GetACP(), aValue, bytes);
  WriteInt32(static_cast<int32_t>(bytes.size()));
  WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TqvSqlPSMWriter::WriteShortString(std::string_view aValue)
{
  // The length has one byte: uncut, 300 bytes of text would be announced as 44 and the reader
  // would take the rest for the next item.
  if (aValue.size() > 255)
    aValue = aValue.substr(0, 255);
  WriteByte(static_cast<uint8_t>(aValue.size()));
  WriteBytes(aValue.data(), static_cast<int32_t>(aValue.size()));
}

void TqvSqlPSMWriter::WriteWideString(std::u16string_view aValue)
{
  // Counts code units, so a character stored as a surrogate pair counts as two.
  WriteInt32(static_cast<int32_t>(aValue.size()));
  std::string bytes(aValue.size() * 2, '\0');
  for (size_t i = 0; i < aValue.size(); ++i)
    PutLE(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, static_cast<uint16_t>(aValue[i]));
  WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TqvSqlPSMWriter::WriteNode(const TqvSqlNode& aNode)
{
  WriteByte(qvSqlNodeMarker);
  WriteInt32(aNode.GetStreamVersion());
  const std::string_view own(aNode.ClassType().Name);
  // The shortcut yields the same bytes as the conversion below, so the reader need not know which
  // one was taken.
  if (IsIdentifier(own) && IdentifiersAsTheirBytes(platform::GetACP())) {
    WriteShortString(own);
  } else {
    std::string name;
    platform::WideToMultiByte(platform::GetACP(), aNode.ClassName(), name);
    WriteShortString(name);
  }
  aNode.SaveToPSM(*this);
}

void TqvSqlPSMWriter::WriteOptionalNode(const TqvSqlNode* aNode)
{
  WriteBoolean(aNode != nullptr);
  if (aNode)
    WriteNode(*aNode);
}

// ---------------------------------------------------------------------------
// Reader

void TqvSqlPSMReader::RaiseIncompatible()
{
  throw EqvSqlPSMException(qvErrIncompatibleStream);
}

void TqvSqlPSMReader::RaiseInvalidCast()
{
  throw platform::EInvalidCast(u"Invalid class typecast");
}

int64_t TqvSqlPSMReader::Remaining()
{
  int64_t left = fStream.Size() - fStream.Position();
  return left < 0 ? 0 : left;
}

void TqvSqlPSMReader::ReadBytes(void* aData, int32_t aCount)
{
  if (aCount <= 0)
    return;
  // The size is checked first, so a stream known to be too short raises before its position moves.
  if (Remaining() < aCount || fStream.Read(aData, aCount) != aCount)
    RaiseIncompatible();
}

bool TqvSqlPSMReader::ReadBoolean()
{
  return ReadByte() != 0;
}

uint8_t TqvSqlPSMReader::ReadByte()
{
  uint8_t value = 0;
  ReadBytes(&value, 1);
  return value;
}

uint8_t TqvSqlPSMReader::PeekByte()
{
  uint8_t value = ReadByte();
  fStream.Seek(-1, platform::TSeekOrigin::soCurrent);
  return value;
}

int32_t TqvSqlPSMReader::ReadInt32()
{
  uint8_t buffer[4];
  ReadBytes(buffer, 4);
  return GetLE<int32_t>(buffer);
}

int64_t TqvSqlPSMReader::ReadInt64()
{
  uint8_t buffer[8];
  ReadBytes(buffer, 8);
  return GetLE<int64_t>(buffer);
}

int32_t TqvSqlPSMReader::ReadCount(int32_t aMinItemBytes)
{
  int32_t count = ReadInt32();
  // The product is formed in 64 bits, so a huge count cannot wrap round and pass. With 10 bytes
  // left and items of 4, a count of 2 passes and 3 (12 bytes) is refused. Callers allocate by the
  // count only after this check.
  if (count < 0 || static_cast<int64_t>(count) * (aMinItemBytes > 0 ? aMinItemBytes : 0) > Remaining())
    RaiseIncompatible();
  return count;
}

std::u16string TqvSqlPSMReader::ReadAnsiString()
{
  int32_t count = ReadCount(1);
  std::string bytes(static_cast<size_t>(count), '\0');
  ReadBytes(bytes.data(), count);
  std::u16string text;
  if (count > 0 && !platform::MultiByteToWide(platform::GetACP(), bytes, text))
    RaiseIncompatible();
  return text;
}

std::string TqvSqlPSMReader::ReadShortString()
{
  uint8_t length = ReadByte();
  std::string bytes(length, '\0');
  ReadBytes(bytes.data(), length);
  return bytes;
}

std::u16string TqvSqlPSMReader::ReadWideString()
{
  int32_t count = ReadCount(2);
  std::string bytes(static_cast<size_t>(count) * 2, '\0');
  ReadBytes(bytes.data(), count * 2);
  std::u16string text(static_cast<size_t>(count), u'\0');
  for (int32_t i = 0; i < count; ++i)
    text[i] = static_cast<char16_t>(GetLE<uint16_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  return text;
}

// The class name as ShortString (a second one after an empty one), read
// into place (a name is at most 255 bytes), and a new node of the class.
// Out of line: the buffers are not on the stack while the node's children
// are read.
[[gnu::noinline]] TqvSqlNodePtr TqvSqlPSMReader::ReadClassAndCreate(TqvSqlNode* aParent)
{
  // 255 is the largest value of the length byte, so no stored length can overrun the buffer.
  char bytes[255];
  uint8_t length = ReadByte();
  ReadBytes(bytes, length);
  if (length == 0) {
    length = ReadByte();
    ReadBytes(bytes, length);
  }
  if (length == 0)
    RaiseIncompatible();
  const std::string_view name(bytes, length);
  char16_t widened[255];
  // Declared outside the branches because className only views this text or the widened buffer,
  // and must stay valid until the node is created.
  std::u16string converted;
  std::u16string_view className;
  if (IsIdentifier(name) && IdentifiersAsTheirBytes(platform::GetACP())) {
    for (size_t i = 0; i < name.size(); ++i)
      widened[i] = static_cast<char16_t>(name[i]);
    className = std::u16string_view(widened, name.size());
  } else {
    if (!platform::MultiByteToWide(platform::GetACP(), name, converted))
      RaiseIncompatible();
    className = converted;
  }
  return CreateSqlNodeByClassName(className, aParent);
}

TqvSqlNodePtr TqvSqlPSMReader::ReadNode(TqvSqlNode* aParent)
{
  // Reading recurses on the call stack, so the limit bounds its use: with 2000 nodes open, the
  // next one inside them is refused.
  if (fDepth >= qvSqlMaxNodeDepth)
    RaiseIncompatible();
  int32_t version = 1;
  if (ReadByte() == qvSqlNodeMarker)
    version = ReadInt32();
  else
    fStream.Seek(-1, platform::TSeekOrigin::soCurrent);
  TqvSqlNodePtr node = ReadClassAndCreate(aParent);
  // Checked only now because the highest version allowed is known from the created node, which its
  // owning pointer frees if this raises.
  if (version < 1 || version > node->GetStreamVersion())
    RaiseIncompatible();

  // Puts the outer node's version and depth back on return and also when loading raises. A parent
  // of version 3 that has read a child of version 1 sees 3 again for the rest of its own data.
  struct TRestore {
    TqvSqlPSMReader& Reader;
    int32_t Version;
    ~TRestore()
    {
      Reader.fVersion = Version;
      --Reader.fDepth;
    }
  } restore{*this, fVersion};
  ++fDepth;
  // Set before LoadFromPSM, which can ask GetVersion which fields the stored data holds.
  fVersion = version;
  node->LoadFromPSM(*this);
  return node;
}

TqvSqlNodePtr TqvSqlPSMReader::ReadOptionalNode(TqvSqlNode* aParent)
{
  if (!ReadBoolean())
    return nullptr;
  return ReadNode(aParent);
}

}  // namespace quill
