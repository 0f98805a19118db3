// The engine's streams: a memory stream that reserves address space once and
// commits memory in page steps as it grows (large BLOBs and result sets grow
// without repeated copying), a stream over a caller's fixed buffer, a stream
// over an 8-bit string, and the reader and writer (4096-byte buffers) through
// which schemas travel in the platform's value format (platform/Filer.h).
//
// Sizes of the memory streams are signed 32-bit; positions are kept in 64
// bits so that a seek far behind the end is never wrapped into the data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Filer.h"

namespace quill {

// What both memory streams share: reading and seeking over a block of
// memory of a given size.
class TqvCustomMemoryStream : public platform::TStream {
  QV_CLASS(TqvCustomMemoryStream)
 public:
  // 0 when the position or aCount is negative or nothing lies behind the
  // position; otherwise copies what there is, up to aCount, and advances.
  int32_t Read(void* aBuffer, int32_t aCount) override;
  // Not clamped: a position behind the end makes Read answer 0.
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t Size() override { return fSize; }

  void* Memory() const { return fMemory; }
  platform::TStream* AsStream() { return this; }

 protected:
  TqvCustomMemoryStream() = default;
  // Installs the memory block and its size.
  void SetPointer(void* aMemory, int32_t aSize);

  uint8_t* fMemory = nullptr;
  int32_t fSize = 0;
  int64_t fPosition = 0;
};

// A growable memory stream. Address space is reserved in one region (at
// first the initial reservation, 512 KB unless more is asked for) and
// committed in steps of 4096 bytes; when the region is too small the
// reservation doubles, extending the region in place when the address space
// behind it is free, else moving the data to a new region. Committed memory
// is kept when the size shrinks and released only by Clear.
//
// Failed reservations and commits raise the engine's operating-system error
// (11047) with the class name as action; growth beyond the signed 32-bit
// range raises platform::EOutOfMemory.
class TqvMemoryStream : public TqvCustomMemoryStream {
  QV_CLASS(TqvMemoryStream)
 public:
  // aReserveSize above 65535 replaces the initial reservation of 512 KB;
  // rounded up to a multiple of 65536. Nothing is allocated yet.
  explicit TqvMemoryStream(int32_t aReserveSize = 0);
  ~TqvMemoryStream() override;

  // 0 when the position or aCount is negative or the end would lie outside
  // 1..2^31-1; otherwise grows as needed, copies, advances and answers
  // aCount.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  // Grows the committed memory when needed; a position behind the new size
  // moves to it.
  void SetSize(int64_t aSize) override;
  // Releases all memory; size and position 0.
  void Clear();

  int32_t Committed() const { return fCommitted; }
  int32_t Reserved() const { return fReserved; }
  int32_t InitialReserve() const { return fInitialReserve; }

 protected:
  // Makes aCapacity bytes available (0 releases everything).
  void SetCapacity(int32_t aCapacity);
  // The growth policy: answers the memory and reports back in aNewCapacity
  // the capacity that is committed.
  virtual void* Realloc(int32_t& aNewCapacity);

 private:
  struct TRegion {
    uint8_t* Base;
    int64_t Size;
  };
  [[noreturn]] void RaiseOSError() const;
  // Reserves aSize bytes of address space, preferably with free space
  // behind them; nullptr on failure (errno set).
  static uint8_t* ReserveRegion(int64_t aSize);
  bool ExtendInPlace(int64_t aNewReserve);
  // Unmaps every region; false (errno set) when one could not be released.
  bool ReleaseRegions();

  int32_t fCommitted = 0;
  int32_t fReserved = 0;
  int32_t fInitialReserve;
  // Filled once the region has been extended in place; then it also holds
  // the first region.
  std::vector<TRegion> fRegions;
};

// A stream over the caller's buffer, which the caller keeps. It never grows.
class TqvStaticMemoryStream : public TqvCustomMemoryStream {
  QV_CLASS(TqvStaticMemoryStream)
 public:
  TqvStaticMemoryStream(void* aMemory, int32_t aSize);

  // Copies up to the end of the buffer and answers the number copied; 0
  // when the position already lies at or behind the end.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
};

// A stream over an 8-bit string.
class TqvAnsiStringStream : public platform::TStream {
  QV_CLASS(TqvAnsiStringStream)
 public:
  explicit TqvAnsiStringStream(std::string aString = {});

  int32_t Read(void* aBuffer, int32_t aCount) override;
  // Cuts the string behind the written bytes: its length becomes position +
  // aCount.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  // From the end a positive offset counts back; the result stays within
  // 0..length.
  int64_t Seek(int64_t aOffset, platform::TSeekOrigin aOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(fData.size()); }
  void SetSize(int64_t aSize) override;

  const std::string& DataString() const { return fData; }

 private:
  std::string fData;
  int64_t fPosition = 0;
};

class TqvReader : public platform::TReader {
  QV_CLASS(TqvReader)
 public:
  explicit TqvReader(platform::TStream* aStream) : platform::TReader(aStream, 4096) {}
  platform::TReader* AsReader() { return this; }
};

class TqvWriter : public platform::TWriter {
  QV_CLASS(TqvWriter)
 public:
  explicit TqvWriter(platform::TStream* aStream) : platform::TWriter(aStream, 4096) {}
  platform::TWriter* AsWriter() { return this; }
};

// Writes aText as a wide string value: vaWString, the 32-bit count of UTF-16
// units, the units little-endian.
void qvWriteUnicodeString(platform::TWriter* aWriter, std::u16string_view aText);
// Reads a string value of any string form.
std::u16string qvReadUnicodeString(platform::TReader* aReader);

}  // namespace quill
