/*
 * Moves bytes between callers and either a memory vector or a POSIX file descriptor, behind one
 * base class. The base builds its exact-count transfers and stream-to-stream copying on the
 * virtual Read, Write and Seek. The memory stream keeps its own position beside the vector,
 * whereas the file stream leaves the position to the kernel. Failed file transfers come back as -1
 * and turn into exceptions in the exact-count methods; failed opens, size queries and resizes
 * raise directly.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace quill::platform {

QV_IMPLEMENT_CLASS(TStream, TObject)
QV_IMPLEMENT_CLASS(TMemoryStream, TStream)
QV_IMPLEMENT_CLASS(TFileStream, TStream)

namespace {

constexpr char16_t kStreamFCreateError[] = u"Datei \"%s\" kann nicht erstellt werden. %s";
constexpr char16_t kStreamFOpenError[] = u"Datei \"%s\" kann nicht ge\u00F6ffnet werden. %s";
constexpr char16_t kOSError[] = u"Systemfehler. Code: %d.\r\n%s";

// Size of the chunks CopyFrom moves at a time.
constexpr int32_t kCopyChunk = 0xF000;

[[noreturn]] void RaiseOSError(int32_t aError)
{
  EOSError e(Format(kOSError, {aError, SysErrorMessage(aError)}));
  e.ErrorCode = aError;
  throw e;
}

}  // namespace

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::Size()
{
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t result = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return result;
}

void TStream::SetSize(int64_t aSize)
{
}

void TStream::ReadBuffer(void* aBuffer, int32_t aCount)
{
  // A zero count never reaches Read. On a short count the bytes that did arrive stay consumed: the
  // position is not moved back.
  if (aCount != 0 && Read(aBuffer, aCount) != aCount)
    throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* aBuffer, int32_t aCount)
{
  if (aCount != 0 && Write(aBuffer, aCount) != aCount)
    throw EWriteError(SWriteError);
}

int64_t TStream::CopyFrom(TStream* aSource, int64_t aCount)
{
  if (aCount == 0) {
    aSource->SetPosition(0);
    aCount = aSource->Size();
  }
  if (aCount < 0)
    throw EReadError(SReadError);
  int64_t result = aCount;
  // 100000 bytes go as 61440 and then 38560; a small copy gets a buffer of just its own size. A
  // failure part way leaves the earlier chunks written.
  int32_t chunk = static_cast<int32_t>(std::min<int64_t>(aCount, kCopyChunk));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(std::max(chunk, 1))]);
  while (aCount > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, chunk));
    aSource->ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
    aCount -= n;
  }
  return result;
}

// ---------------------------------------------------------------------------
// TMemoryStream

int32_t TMemoryStream::Read(void* aBuffer, int32_t aCount)
{
  int64_t size = Size();
  if (fPosition < 0 || aCount <= 0 || fPosition >= size)
    return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, size - fPosition));
  std::memcpy(aBuffer, fData.data() + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* aBuffer, int32_t aCount)
{
  if (fPosition < 0 || aCount <= 0)
    return 0;
  const int64_t end = fPosition + aCount;
  const int64_t size = Size();
  const auto* bytes = static_cast<const uint8_t*>(aBuffer);
  if (end <= size) {
    std::memcpy(fData.data() + fPosition, bytes, static_cast<size_t>(aCount));
  } else {
    // Bytes past the end are appended, not zeroed first and then copied; a
    // gap before the position is zero.
    if (fPosition > size)
      fData.resize(static_cast<size_t>(fPosition));
    // With 10 bytes, position 8 and aCount 5, inside is 2: two bytes overwrite and three are
    // appended, giving size 13. After a gap was filled, size - fPosition is negative, so inside is
    // 0 and all bytes are appended.
    const int64_t inside = std::max<int64_t>(0, size - fPosition);
    if (inside > 0)
      std::memcpy(fData.data() + fPosition, bytes, static_cast<size_t>(inside));
    fData.insert(fData.end(), bytes + inside, bytes + aCount);
  }
  fPosition = end;
  return aCount;
}

int64_t TMemoryStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
  // A position past the end is accepted: Read answers 0 there, and Write fills the gap with zeros.
  // A negative one makes both answer 0.
  switch (aOrigin) {
    case TSeekOrigin::soBeginning: fPosition = aOffset; break;
    case TSeekOrigin::soCurrent: fPosition += aOffset; break;
    case TSeekOrigin::soEnd: fPosition = Size() + aOffset; break;
  }
  return fPosition;
}

void TMemoryStream::SetSize(int64_t aSize)
{
  if (aSize < 0)
    throw EStreamError(SWriteError);
  fData.resize(static_cast<size_t>(aSize));
  if (fPosition > aSize)
    fPosition = aSize;
}

void TMemoryStream::Reserve(int64_t aCapacity)
{
  if (aCapacity > 0 && size_t(aCapacity) > fData.capacity())
    fData.reserve(size_t(aCapacity));
}

void TMemoryStream::Clear()
{
  fData.clear();
  // clear() alone keeps the capacity; this asks for the memory to be given back as well, which
  // SetSize(0) does not.
  fData.shrink_to_fit();
  fPosition = 0;
}

// ---------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(std::u16string_view aFileName, uint16_t aMode) : fFileName(aFileName)
{
  std::string path = Utf16ToUtf8(aFileName);
  if (aMode == fmCreate) {
    fHandle = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fHandle < 0) {
      int32_t error = GetLastOSError();
      throw EFCreateError(Format(kStreamFCreateError, {fFileName, SysErrorMessage(error)}));
    }
    return;
  }
  int flags;
  // The low two bits choose the access and the share bits drop out: 0x0022 gives 2, so O_RDWR. The
  // value 3 opens for reading.
  switch (aMode & 0x0003) {
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
  }
  fHandle = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fHandle < 0) {
    int32_t error = GetLastOSError();
    throw EFOpenError(Format(kStreamFOpenError, {fFileName, SysErrorMessage(error)}));
  }
}

TFileStream::~TFileStream()
{
  if (fHandle >= 0)
    ::close(fHandle);
}

int32_t TFileStream::Read(void* aBuffer, int32_t aCount)
{
  if (aCount <= 0)
    return 0;
  auto* p = static_cast<uint8_t*>(aBuffer);
  int32_t done = 0;
  // read may deliver less than asked, so the loop goes on until the count is full or the file
  // ends. A signal (EINTR) only repeats the call; another error gives -1 even when earlier bytes
  // had moved the file position.
  while (done < aCount) {
    ssize_t n = ::read(fHandle, p + done, static_cast<size_t>(aCount - done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TFileStream::Write(const void* aBuffer, int32_t aCount)
{
  if (aCount <= 0)
    return 0;
  auto* p = static_cast<const uint8_t*>(aBuffer);
  int32_t done = 0;
  while (done < aCount) {
    ssize_t n = ::write(fHandle, p + done, static_cast<size_t>(aCount - done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t aOffset, TSeekOrigin aOrigin)
{
  int whence = aOrigin == TSeekOrigin::soBeginning ? SEEK_SET : aOrigin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return static_cast<int64_t>(::lseek(fHandle, static_cast<off_t>(aOffset), whence));
}

int64_t TFileStream::Size()
{
  // fstat answers without touching the file position, unlike the base's seek to the end and back.
  struct stat st;
  if (::fstat(fHandle, &st) != 0)
    RaiseOSError(GetLastOSError());
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t aSize)
{
  if (::ftruncate(fHandle, static_cast<off_t>(aSize)) != 0)
    RaiseOSError(GetLastOSError());
  // ftruncate does not move the file position, so one now past the end is pulled back; otherwise
  // the next write would leave a gap of zeros.
  if (Position() > aSize)
    SetPosition(aSize);
}

}  // namespace quill::platform
