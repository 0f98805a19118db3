// What counts as the engine's own answer to a SQL statement, for the tests
// and fuzz targets that run arbitrary SQL texts: success, or an error the
// engine raises on purpose. Code 15521 is the code of every exception that
// is not an engine exception; the one engine error that carries it too is
// the refusal of a checked cast, whose message is "Invalid class typecast"
// (the grammar's table-expression rule raises it for "a JOIN b c d").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/qvllBde.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"

namespace quill::test {

// aMessage: the text the statement wrote for the failure (its prepare-error
// stream or its result stream's error form).
inline bool IsEngineAnswer(TqvErrorCode aCode, std::u16string_view aMessage)
{
  if (aCode == qvErrUnknownException)
    return aMessage == u"Invalid class typecast";
  return aCode != qvErrNoMemory;
}

// The one text a statement writes for a failure, from the stream's start: a
// 32-bit length and that many bytes of ANSI text (empty when the stream
// holds less).
inline std::u16string StatementErrorText(platform::TStream& aStream)
{
  aStream.SetPosition(0);
  uint8_t b[4] = {};
  if (aStream.Read(b, 4) != 4)
    return u"";
  const int32_t length = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  if (length <= 0 || length > aStream.Size() - aStream.Position())
    return u"";
  std::string bytes(size_t(length), '\0');
  aStream.Read(bytes.data(), length);
  std::u16string text;
  platform::MultiByteToWide(platform::GetACP(), bytes, text);
  return text;
}

}  // namespace quill::test
