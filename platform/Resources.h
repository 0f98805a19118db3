// The program's embedded resources, found by type and name as the program
// module's resources are (letter case ignored). The units that embed data
// register it at start-up and remove it at the end; TResourceStream reads
// one as a stream and raises EResNotFound ("Ressource %s nicht gefunden",
// with the name) when it is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Streams.h"

namespace quill::platform {

QV_DECLARE_EXCEPTION(EResNotFound, Exception)

// Registers aSize bytes at aData (kept, not copied: static data) under
// aType and aName; a second registration of the pair replaces the first.
void RegisterResource(std::u16string_view aType, std::u16string_view aName, const uint8_t* aData, size_t aSize);
void UnregisterResource(std::u16string_view aType, std::u16string_view aName);
// False when nothing is registered under the pair.
bool FindResource(std::u16string_view aType, std::u16string_view aName, const uint8_t*& aData, size_t& aSize);

// A read-only stream over a registered resource.
class TResourceStream : public TStream {
  QV_CLASS(TResourceStream)
 public:
  TResourceStream(std::u16string_view aType, std::u16string_view aName);

  int32_t Read(void* aBuffer, int32_t aCount) override;
  // Raises EStreamError: resources are not written.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(fSize); }

 private:
  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  int64_t fPosition = 0;
};

}  // namespace quill::platform
