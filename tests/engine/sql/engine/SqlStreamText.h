// The error text a failed statement leaves at the start of its stream: a
// 32-bit byte count and the text in the process ANSI code page; empty when
// the stream holds no such text. Shared by the conformance runner and the
// SQL benchmark, which report our engine's errors beside SQLite's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"

namespace quill::test {

inline std::string SqlStreamText(platform::TMemoryStream& aStream)
{
  aStream.SetPosition(0);
  uint8_t b[4] = {};
  if (aStream.Read(b, 4) != 4)
    return {};
  const int32_t length = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  if (length <= 0 || length > aStream.Size() - aStream.Position())
    return {};
  std::string bytes(static_cast<size_t>(length), '\0');
  aStream.Read(bytes.data(), length);
  std::u16string text;
  platform::MultiByteToWide(platform::GetACP(), bytes, text);
  return platform::Utf16ToUtf8(text);
}

}  // namespace quill::test
