// Writes the "qvenv" packet of a Blob parameter value as the reader
// expects it: Int32 marker length 5, UTF-16LE "qvenv", then with the
// component writer an Integer type and, for a ShortString, an Integer text
// length (aCount, else the text's) and the text's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdTypes.h"
#include "platform/Filer.h"
#include "platform/Streams.h"

namespace quill::sqltest {

inline std::vector<uint8_t> ParamPacket(TqvFieldType aType, const std::string& aText,
                                        std::optional<int32_t> aCount = std::nullopt)
{
  platform::TMemoryStream stream;
  const uint8_t header[] = {5, 0, 0, 0, 'q', 0, 'v', 0, 'e', 0, 'n', 0, 'v', 0};
  stream.Write(header, sizeof header);
  {
    platform::TWriter writer(&stream, 256);
    writer.WriteInteger(static_cast<int32_t>(aType));
    if (aType == qvtShortString) {
      writer.WriteInteger(aCount.value_or(static_cast<int32_t>(aText.size())));
      writer.Write(aText.data(), static_cast<int32_t>(aText.size()));
    }
  }
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(bytes, bytes + stream.Size());
}

}  // namespace quill::sqltest
