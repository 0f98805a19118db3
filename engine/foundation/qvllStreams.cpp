/*
 * Implements the engine's streams, with anonymous memory mappings behind the growable one. There,
 * Write and SetSize ask SetCapacity for room, and SetCapacity passes the request to Realloc, which
 * decides between committing more of the reservation, extending it and moving the data. Reserved
 * pages are inaccessible until Commit makes them writable, so a large reservation costs address
 * space rather than memory. The fixed-buffer stream shares reading and seeking with the growable
 * one, while the string stream keeps its own position rules. Growth has to succeed before size and
 * position change, since a move copies as many bytes as the old size says.
 */
#include "engine/foundation/qvllStreams.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/foundation/qvllException.h"

#ifndef MAP_FIXED_NOREPLACE
// Defined here for C library headers that lack the flag. A kernel that lacks it as well only
// treats the address as a hint, which ExtendInPlace checks for.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace quill {

QV_IMPLEMENT_CLASS(TqvCustomMemoryStream, platform::TStream)
QV_IMPLEMENT_CLASS(TqvMemoryStream, TqvCustomMemoryStream)
QV_IMPLEMENT_CLASS(TqvStaticMemoryStream, TqvCustomMemoryStream)
QV_IMPLEMENT_CLASS(TqvAnsiStringStream, platform::TStream)
QV_IMPLEMENT_CLASS(TqvReader, platform::TReader)
QV_IMPLEMENT_CLASS(TqvWriter, platform::TWriter)

namespace {

// Committed sizes are multiples of this, so fMemory + fCommitted is a page boundary on systems
// with 4096-byte pages, as mprotect requires of its start address.
constexpr int64_t kPageSize = 4096;
constexpr int64_t kReserveGranularity = 65536;
constexpr int32_t kDefaultReserve = 524288;
// A reservation that starts at this size can no longer double.
constexpr int64_t kMaxReserveStart = 0x3FFFFFFF;
// Held in 64 bits so that sums and comparisons at the limit, such as kMaxInt32 + 1 in
// ReserveRegion, do not overflow.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
// A new region is placed at the bottom of a free window this many times its
// size, so that it can later grow in place. (The system hands out address
// space from the top down: without this, the space directly behind a new
// region is nearly always taken.)
constexpr int64_t kWindowFactor = 16;

[[noreturn]] void OutOfMemory()
{
  throw platform::EOutOfMemory(u"Zu wenig Arbeitsspeicher");
}

// A size of zero or less counts as success without a system call. On failure errno is left for the
// caller to report.
bool Commit(uint8_t* aAddress, int64_t aSize)
{
  return aSize <= 0 || ::mprotect(aAddress, static_cast<size_t>(aSize), PROT_READ | PROT_WRITE) == 0;
}

// Failure is reported as MAP_FAILED, which is not a null pointer; callers must compare with that
// value.
void* MapNone(void* aAddress, int64_t aSize, int aExtraFlags)
{
  return ::mmap(aAddress, static_cast<size_t>(aSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | aExtraFlags, -1, 0);
}

// Unmaps without disturbing errno (the failure being reported).
void UnmapQuietly(void* aAddress, int64_t aSize)
{
  int saved = errno;
  ::munmap(aAddress, static_cast<size_t>(aSize));
  errno = saved;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvCustomMemoryStream

void TqvCustomMemoryStream::SetPointer(void* aMemory, int32_t aSize)
{
  // The position stays as it was, and a block installed earlier is not freed.
  fMemory = static_cast<uint8_t*>(aMemory);
  fSize = aSize;
}

int32_t TqvCustomMemoryStream::Read(void* aBuffer, int32_t aCount)
{
  if (fPosition < 0 || aCount < 0)
    return 0;
  // Computed in 64 bits because the position may lie far behind the end. With size 10 and position
  // 7, available is 3, so a request for 8 bytes copies 3.
  int64_t available = fSize - fPosition;
  if (available <= 0)
    return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, available));
  std::memcpy(aBuffer, fMemory + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TqvCustomMemoryStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin)
{
  switch (aOrigin) {
    case platform::TSeekOrigin::soBeginning: fPosition = aOffset; break;
    case platform::TSeekOrigin::soCurrent: fPosition += aOffset; break;
    // The offset is added, so going back from the end takes a negative one: size 100 and offset
    // -10 give 90. TqvAnsiStringStream::Seek subtracts instead.
    case platform::TSeekOrigin::soEnd: fPosition = fSize + aOffset; break;
  }
  return fPosition;
}

// ---------------------------------------------------------------------------
// TqvMemoryStream

TqvMemoryStream::TqvMemoryStream(int32_t aReserveSize)
{
  int64_t reserve = aReserveSize > 65535 ? aReserveSize : kDefaultReserve;
  // Rounds up to the granularity: 70000 becomes 131072, while 524288 is already a multiple and
  // stays.
  reserve = (reserve + kReserveGranularity - 1) / kReserveGranularity * kReserveGranularity;
  // Rounding the largest sizes up passes the 32-bit range; such a start
  // could never double anyway.
  fInitialReserve = static_cast<int32_t>(std::min(reserve, kMaxInt32 / kReserveGranularity * kReserveGranularity));
}

TqvMemoryStream::~TqvMemoryStream()
{
  // Clear raises when a region cannot be unmapped, and an exception leaving a destructor would end
  // the program.
  try {
    Clear();
  } catch (...) {
  }
}

int32_t TqvMemoryStream::Write(const void* aBuffer, int32_t aCount)
{
  if (fPosition < 0 || aCount < 0)
    return 0;
  int64_t end = fPosition + aCount;
  if (end <= 0 || end > kMaxInt32)
    return 0;
  if (end > fSize) {
    // The stream grows before fSize changes: Realloc may move the data and copies fSize bytes, and
    // if it throws, size and position are still the old ones.
    if (end > fCommitted)
      SetCapacity(static_cast<int32_t>(end));
    fSize = static_cast<int32_t>(end);
  }
  std::memcpy(fMemory + fPosition, aBuffer, static_cast<size_t>(aCount));
  fPosition = end;
  return aCount;
}

void TqvMemoryStream::SetSize(int64_t aSize)
{
  platform::Assert(aSize >= 0);
  if (aSize > kMaxInt32)
    OutOfMemory();
  // A smaller size only moves the end; the committed pages stay for later growth, even at size 0.
  if (aSize > fCommitted)
    SetCapacity(static_cast<int32_t>(aSize));
  fSize = static_cast<int32_t>(aSize);
  if (fPosition > aSize)
    fPosition = aSize;
}

void TqvMemoryStream::Clear()
{
  SetCapacity(0);
  fSize = 0;
  fPosition = 0;
}

void TqvMemoryStream::SetCapacity(int32_t aCapacity)
{
  // Realloc rounds this copy up, so a request for 5000 bytes leaves 8192 here. fCommitted must
  // keep its old value until Realloc returns, because Realloc commits from there on.
  int32_t capacity = aCapacity;
  fMemory = static_cast<uint8_t*>(Realloc(capacity));
  fCommitted = capacity;
}

void TqvMemoryStream::RaiseOSError() const
{
  throw NewOSError(0, ClassName());
}

uint8_t* TqvMemoryStream::ReserveRegion(int64_t aSize)
{
  // For 512 KB the window is 8 MB, and all but its lowest 512 KB is given back at once. The window
  // is capped at 2 GB, as no reservation grows beyond that.
  int64_t window = std::max(aSize, std::min(aSize * kWindowFactor, kMaxInt32 + 1));
  void* p = MapNone(nullptr, window, 0);
  if (p != MAP_FAILED && window > aSize) {
    if (::munmap(static_cast<uint8_t*>(p) + aSize, static_cast<size_t>(window - aSize)) != 0) {
      UnmapQuietly(p, window);
      p = MAP_FAILED;
    }
  }
  // Reached when the window could not be mapped or its tail not be cut off; a region of just the
  // wanted size may still fit.
  if (p == MAP_FAILED && window > aSize)
    p = MapNone(nullptr, aSize, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

bool TqvMemoryStream::ExtendInPlace(int64_t aNewReserve)
{
  uint8_t* behind = fMemory + fReserved;
  int64_t size = aNewReserve - fReserved;
  // The flag makes the call fail when something is already mapped there. Plain MAP_FIXED would
  // silently replace that mapping.
  void* p = MapNone(behind, size, MAP_FIXED_NOREPLACE);
  if (p == MAP_FAILED)
    return false;
  if (p != behind) {
    // A kernel that does not know the flag took the address as a hint.
    UnmapQuietly(p, size);
    return false;
  }
  // ReleaseRegions goes by the list alone once it has entries, so the first region must be entered
  // before its extension. fReserved is left to the caller.
  if (fRegions.empty())
    fRegions.push_back({fMemory, fReserved});
  fRegions.push_back({behind, size});
  return true;
}

bool TqvMemoryStream::ReleaseRegions()
{
  bool ok = true;
  int error = 0;
  // A failure does not stop the loop, so the remaining regions are still unmapped. The first errno
  // is kept, as later calls could overwrite it.
  auto release = [&](uint8_t* aBase, int64_t aSize) {
    if (::munmap(aBase, static_cast<size_t>(aSize)) != 0 && ok) {
      ok = false;
      error = errno;
    }
  };
  if (!fRegions.empty()) {
    for (const TRegion& r : fRegions)
      release(r.Base, r.Size);
  } else if (fMemory) {
    release(fMemory, fReserved);
  }
  fRegions.clear();
  if (!ok)
    errno = error;
  return ok;
}

void* TqvMemoryStream::Realloc(int32_t& aNewCapacity)
{
  platform::Assert((fMemory != nullptr) == (fReserved != 0));
  platform::Assert(fMemory != nullptr || fCommitted == 0);
  platform::Assert(aNewCapacity >= 0);

  if (aNewCapacity == 0) {
    bool ok = ReleaseRegions();
    // The members are reset before a failure is raised, so that a later Clear or the destructor
    // does not unmap the same addresses again.
    fMemory = nullptr;
    fReserved = 0;
    fCommitted = 0;
    if (!ok)
      RaiseOSError();
    return nullptr;
  }

  // Rounds up to whole pages in 64 bits. Requests above 2147479552 round to 2^31 and are refused
  // below.
  int64_t capacity = (aNewCapacity + kPageSize - 1) / kPageSize * kPageSize;
  if (capacity > kMaxInt32)
    OutOfMemory();
  aNewCapacity = static_cast<int32_t>(capacity);
  if (capacity == fCommitted)
    return fMemory;

  if (fReserved < capacity) {
    int64_t reserve = fReserved != 0 ? fReserved : fInitialReserve;
    if (reserve >= kMaxReserveStart)
      OutOfMemory();
    // A request for 1200000 bytes takes the default reservation from 524288 over 1048576 to
    // 2097152. Starting from the default, 1 GB is the largest reservation reached.
    while (reserve < capacity) {
      reserve *= 2;
      if (reserve > kMaxInt32)
        OutOfMemory();
    }
    platform::Assert(reserve > fReserved && reserve >= capacity);

    if (!fMemory) {
      uint8_t* p = ReserveRegion(reserve);
      if (!p)
        RaiseOSError();
      if (!Commit(p, capacity)) {
        // Unmapping quietly keeps the errno of the failed commit for the error raised next. The
        // members have not been touched yet.
        UnmapQuietly(p, reserve);
        RaiseOSError();
      }
      fMemory = p;
      fReserved = static_cast<int32_t>(reserve);
    } else if (ExtendInPlace(reserve)) {
      // Set before the commit because the extension is already mapped and listed; if the commit
      // fails, the reservation is still recorded correctly.
      fReserved = static_cast<int32_t>(reserve);
      // The rest of the old region and the new region up to the capacity;
      // the data does not move.
      if (!Commit(fMemory + fCommitted, capacity - fCommitted))
        RaiseOSError();
    } else {
      uint8_t* p = ReserveRegion(reserve);
      if (!p)
        RaiseOSError();
      if (!Commit(p, capacity)) {
        UnmapQuietly(p, reserve);
        RaiseOSError();
      }
      // Only the stream's own bytes are copied, not the whole committed range. Old and new region
      // both exist at this point.
      std::memcpy(p, fMemory, static_cast<size_t>(fSize));
      // The result is checked only after the members point to the new region, since the data
      // already lives there even if the old one could not be unmapped.
      bool released = ReleaseRegions();
      fMemory = p;
      fReserved = static_cast<int32_t>(reserve);
      if (!released)
        RaiseOSError();
    }
  } else if (fCommitted >= capacity) {
    // Committed memory never shrinks, except to nothing.
    aNewCapacity = fCommitted;
  } else if (!Commit(fMemory + fCommitted, capacity - fCommitted)) {
    RaiseOSError();
  }
  return fMemory;
}

// ---------------------------------------------------------------------------
// TqvStaticMemoryStream

TqvStaticMemoryStream::TqvStaticMemoryStream(void* aMemory, int32_t aSize)
{
  platform::Assert(aSize >= 0);
  SetPointer(aMemory, aSize);
}

int32_t TqvStaticMemoryStream::Write(const void* aBuffer, int32_t aCount)
{
  if (fPosition < 0 || aCount < 0 || fPosition + aCount <= 0)
    return 0;
  // At or behind the end nothing is copied; the count is 0, never negative.
  if (fPosition >= fSize)
    return 0;
  // Cuts the write at the end of the buffer: size 10, position 8 and 5 bytes offered copy 2.
  int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, fSize - fPosition));
  std::memcpy(fMemory + fPosition, aBuffer, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

// ---------------------------------------------------------------------------
// TqvAnsiStringStream

TqvAnsiStringStream::TqvAnsiStringStream(std::string aString) : fData(std::move(aString)) {}

int32_t TqvAnsiStringStream::Read(void* aBuffer, int32_t aCount)
{
  // Needs no check for a negative position: Seek, SetSize, Read and Write keep it within
  // 0..length.
  int64_t available = Size() - fPosition;
  if (aCount <= 0 || available <= 0)
    return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, available));
  std::memcpy(aBuffer, fData.data() + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int32_t TqvAnsiStringStream::Write(const void* aBuffer, int32_t aCount)
{
  if (aCount < 0)
    return 0;
  // One resize both grows and cuts: writing one byte at position 2 of a six-byte string leaves
  // three bytes. A count of 0 cuts at the position.
  fData.resize(static_cast<size_t>(fPosition + aCount));
  std::memcpy(fData.data() + fPosition, aBuffer, static_cast<size_t>(aCount));
  fPosition += aCount;
  return aCount;
}

int64_t TqvAnsiStringStream::Seek(int64_t aOffset, platform::TSeekOrigin aOrigin)
{
  int64_t position = 0;
  switch (aOrigin) {
    case platform::TSeekOrigin::soBeginning: position = aOffset; break;
    case platform::TSeekOrigin::soCurrent: position = fPosition + aOffset; break;
    // With length 10, offset 3 gives 7; offset -3 gives 13, which the clamp below brings back to
    // 10.
    case platform::TSeekOrigin::soEnd: position = Size() - aOffset; break;
  }
  fPosition = std::clamp<int64_t>(position, 0, Size());
  return fPosition;
}

void TqvAnsiStringStream::SetSize(int64_t aSize)
{
  platform::Assert(aSize >= 0);
  // Bytes added by growing are zero.
  fData.resize(static_cast<size_t>(aSize));
  if (fPosition > aSize)
    fPosition = aSize;
}

// ---------------------------------------------------------------------------
// Wide strings

void qvWriteUnicodeString(platform::TWriter* aWriter, std::u16string_view aText)
{
  aWriter->WriteWideString(aText);
}

std::u16string qvReadUnicodeString(platform::TReader* aReader)
{
  return aReader->ReadString();
}

}  // namespace quill
