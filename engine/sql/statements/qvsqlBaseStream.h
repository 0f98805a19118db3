// The stored form of statement trees. Stored procedures, functions,
// triggers and views are kept as their parsed trees: the CREATE node is
// written into a byte stream (the Code column of the routine tables) and
// read back into a new tree when the routine is used.
//
// Primitives (little-endian):
//   Boolean      1 byte: 0 false, 1 true (any nonzero byte reads as true)
//   Byte         1 byte
//   Int32        4 bytes, signed
//   Int64        8 bytes, signed
//   AnsiString   Int32 byte count n, then n bytes of text in the system ANSI
//                code page (nothing for n = 0)
//   ShortString  1 byte length n, then n bytes of ANSI text
//   WideString   Int32 count n, then n UTF-16LE code units
//   Node         byte 0xFF, Int32 stream version of the node's class, the
//                class name as ShortString (cut to 255), the class's data
//   Optional     Boolean present; when true a Node follows
// A node written before the envelope existed starts with its class name:
// a first byte other than 0xFF is read as such a node of version 1. An
// empty class name is followed by a second ShortString that holds it.
//
// Reading checks everything against the stream: a short stream, a count or
// length that is negative or larger than the bytes left, a version outside
// 1 to the class's own version, or nesting deeper than qvSqlMaxNodeDepth
// raises EqvSqlPSMException 15498 "Incompatible stream"; an unknown class
// raises "Type %s is not registered with the PSM streaming system"; a node
// of another class than the reader requires raises EInvalidCast.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/sql/statements/qvsqlBase.h"
#include "platform/Streams.h"

namespace quill {

inline constexpr uint8_t qvSqlNodeMarker = 0xFF;
inline constexpr int32_t qvSqlMaxNodeDepth = 2000;

class TqvSqlPSMWriter : public platform::TObject {
  QV_CLASS(TqvSqlPSMWriter)

 public:
  // aStream is not owned.
  explicit TqvSqlPSMWriter(platform::TStream& aStream) : fStream(aStream) {}

  void WriteBoolean(bool aValue);
  void WriteByte(uint8_t aValue);
  void WriteInt32(int32_t aValue);
  void WriteInt64(int64_t aValue);
  // Converted to the system ANSI code page; the count is that of the bytes.
  void WriteAnsiString(std::u16string_view aValue);
  // 8-bit text, cut to 255 bytes.
  void WriteShortString(std::string_view aValue);
  void WriteWideString(std::u16string_view aValue);
  void WriteNode(const TqvSqlNode& aNode);
  void WriteOptionalNode(const TqvSqlNode* aNode);

 private:
  void WriteBytes(const void* aData, int32_t aCount);
  platform::TStream& fStream;
};

class TqvSqlPSMReader : public platform::TObject {
  QV_CLASS(TqvSqlPSMReader)

 public:
  // aStream is not owned; reading starts at its position.
  explicit TqvSqlPSMReader(platform::TStream& aStream) : fStream(aStream) {}

  // The version the node being read was written with (1 outside a node).
  int32_t GetVersion() const noexcept { return fVersion; }

  bool ReadBoolean();
  uint8_t ReadByte();
  // The next byte, left unread (15498 at the end of the stream).
  uint8_t PeekByte();
  int32_t ReadInt32();
  int64_t ReadInt64();
  std::u16string ReadAnsiString();
  std::string ReadShortString();
  std::u16string ReadWideString();
  // A count of items that each take at least aMinItemBytes: refused when
  // negative or when the stream cannot hold that many.
  int32_t ReadCount(int32_t aMinItemBytes = 1);

  // The node, created under aParent through the class registry; the caller
  // owns it.
  TqvSqlNodePtr ReadNode(TqvSqlNode* aParent);
  // nullptr when the Boolean says absent.
  TqvSqlNodePtr ReadOptionalNode(TqvSqlNode* aParent);

  // The same, requiring a node of class T (EInvalidCast otherwise).
  template <class T>
  TqvSqlOwned<T> ReadNodeAs(TqvSqlNode* aParent)
  {
    return Require<T>(ReadNode(aParent));
  }
  template <class T>
  TqvSqlOwned<T> ReadOptionalNodeAs(TqvSqlNode* aParent)
  {
    TqvSqlNodePtr node = ReadOptionalNode(aParent);
    return node ? Require<T>(std::move(node)) : nullptr;
  }

  // Raises 15498.
  [[noreturn]] static void RaiseIncompatible();

 private:
  template <class T>
  static TqvSqlOwned<T> Require(TqvSqlNodePtr aNode)
  {
    T* typed = dynamic_cast<T*>(aNode.get());
    if (!typed)
      RaiseInvalidCast();
    aNode.release();
    return TqvSqlOwned<T>(typed);
  }
  [[noreturn]] static void RaiseInvalidCast();
  void ReadBytes(void* aData, int32_t aCount);
  int64_t Remaining();
  TqvSqlNodePtr ReadClassAndCreate(TqvSqlNode* aParent);

  platform::TStream& fStream;
  int32_t fVersion = 1;
  int32_t fDepth = 0;
};

}  // namespace quill
