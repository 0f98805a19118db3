#include "engine/storage/qvsrFileImplWin32.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseWin32File, TqvBaseFile, TqvFileInfoClass, &TqvBaseWin32File::Create)
QV_IMPLEMENT_CLASS_META(TqvDualWin32File, TqvBaseWin32File, TqvFileInfoClass, &TqvDualWin32File::Create)
QV_IMPLEMENT_CLASS(TqvFlushThread, TqvObject)

namespace {

constexpr char16_t kOpenError[] = u"INTERNAL: File could not be opened [%s, error %d, %s]";
constexpr char16_t kCloseError[] = u"INTERNAL: File could not be closed [%s, error %d, %s]";
constexpr char16_t kSeekError[] = u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]";
constexpr char16_t kReadError[] = u"INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr char16_t kFileReadExactError[] = u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";
constexpr char16_t kWriteError[] = u"INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr char16_t kWriteExactError[] = u"INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]";
constexpr char16_t kFileFlushError[] = u"INTERNAL: Error when flushing file [%s, error %d, %s]";
constexpr char16_t kEndOfFileError[] = u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]";

// The system's "not supported", reported by the refusals of the dual file.
constexpr int32_t kNotSupported = EOPNOTSUPP;

std::atomic<TqvFlushThread*> gFlushThread{nullptr};

platform::TFileAccess FileAccessOf(TqvFileMode aMode)
{
  switch (aMode) {
    case TqvFileMode::fmRead:
      return platform::TFileAccess::faRead;
    case TqvFileMode::fmWrite:
      return platform::TFileAccess::faWrite;
    default:
      return platform::TFileAccess::faReadWrite;
  }
}

platform::TFileShare ShareOf(TqvFileShare aShare)
{
  switch (aShare) {
    case TqvFileShare::fsNone:
      return platform::TFileShare::fsNone;
    case TqvFileShare::fsRead:
      return platform::TFileShare::fsRead;
    default:
      return platform::TFileShare::fsReadWrite;
  }
}

// The aCount bytes at aPosition of descriptor aHandle into aBuffer,
// outside the file fault hook; false when they could not all be read.
bool ReadWhole(int aHandle, uint8_t* aBuffer, int32_t aCount, int64_t aPosition) noexcept
{
  int32_t done = 0;
  while (done < aCount) {
    const ssize_t n = ::pread(aHandle, aBuffer + done, size_t(aCount - done), aPosition + done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += int32_t(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// File-size limits

int64_t GetFileSystemMaxFileSize(std::u16string_view aFileSystemName)
{
  // There are no drive letters here, so "FAT" is never the floppy disk "A:\".
  if (aFileSystemName == u"FAT32")
    return 4294967294LL;
  if (aFileSystemName == u"NTFS")
    return std::numeric_limits<int64_t>::max();
  if (aFileSystemName == u"FAT16" || aFileSystemName == u"FAT")
    return 2147483647LL;
  return 0;
}

int64_t GetVolumeMaxFileSize(std::u16string_view aPath)
{
  std::u16string name = platform::GetFileSystemName(aPath);
  return name.empty() ? 0 : GetFileSystemMaxFileSize(name);
}

// ---------------------------------------------------------------------------
// TqvBaseWin32File

TqvBaseWin32File::TqvBaseWin32File() = default;

TqvBaseWin32File::TqvBaseWin32File(int32_t aQueueCapacity) : fQueueCapacity(aQueueCapacity) {}

TqvBaseWin32File::~TqvBaseWin32File()
{
  EndReadAhead();
  // A file freed while open gives its descriptors back.
  try {
    if (IsOpen())
      CloseHandles();
  } catch (...) {
    // A failed close cannot be reported from here; the descriptor is gone.
  }
  Unmap();
}

void TqvBaseWin32File::BeforeDestruction()
{
  EndReadAhead();
  TqvBaseFile::BeforeDestruction();
  UnregisterForFlush();
  TqvPadlockGuard guard(fPadlock);
  WaitForFlush();
}

void TqvBaseWin32File::RaiseOpenError(int32_t aError) const
{
  throw EqvBaseWin32FileException(qvErrFileBusy, kOpenError, {fName, aError, platform::SysErrorMessage(aError)});
}

void TqvBaseWin32File::RaiseFileError(TqvErrorCode aCode, std::u16string_view aFormat, int32_t aError) const
{
  throw EqvBaseWin32FileException(aCode, aFormat, {fName, aError, platform::SysErrorMessage(aError)});
}

void TqvBaseWin32File::RaiseDualRefusal(TqvErrorCode aCode, std::u16string_view aFormat) const
{
  throw EqvDualWin32FileException(aCode, aFormat, {fName, kNotSupported, platform::SysErrorMessage(kNotSupported)});
}

void TqvBaseWin32File::CheckOpen() const
{
  if (IsOpen())
    return;
  if (fLastOpenError != 0)
    RaiseOpenError(fLastOpenError);
  throw EqvBaseWin32FileException(qvErrInvalidFileData);
}

void TqvBaseWin32File::CheckSyncError() const
{
  int32_t error = fSyncError.load(std::memory_order_acquire);
  if (error != 0)
    RaiseFileError(qvErrWriteErr, kFileFlushError, error);
}

void TqvBaseWin32File::SyncHandle(int aHandle)
{
  if (aHandle == kInMemoryHandle)
    return;
  if (platform::FileSync(aHandle))
    return;
  int32_t error = errno;
  int32_t none = 0;
  // The first failure is the one to report.
  fSyncError.compare_exchange_strong(none, error, std::memory_order_acq_rel);
  RaiseFileError(qvErrWriteErr, kFileFlushError, error);
}

void TqvBaseWin32File::FlushOSBuffers()
{
  SyncHandle(WriteHandle());
}

void TqvBaseWin32File::WaitForFlush()
{
  fNoFlushRunning.WaitFor(platform::INFINITE);
}

std::u16string TqvBaseWin32File::ResolveName()
{
  std::u16string name = platform::ResolveFileNameCase(fName);
  return name.empty() ? fName : name;
}

int TqvBaseWin32File::CreateHandle(std::u16string_view aName, TqvFileMode aMode, bool aCreate, bool aWriteThrough,
                                   TqvFileShare aShare)
{
  // Write-through is carried out by the file object (a sync after each
  // write), so the descriptor itself needs no flag for it.
  (void)aWriteThrough;
  int handle = aCreate && fOwnName ? platform::FileCreateExact(aName, FileAccessOf(aMode), ShareOf(aShare))
                                    : platform::FileOpen(aName, FileAccessOf(aMode), ShareOf(aShare), aCreate);
  if (handle < 0) {
    fLastOpenError = errno;
    RaiseOpenError(fLastOpenError);
  }
  return handle;
}

void TqvBaseWin32File::CloseHandle(int aHandle)
{
  if (aHandle < 0)
    return;
  if (!platform::FileClose(aHandle))
    RaiseFileError(qvErrFileNotClosed, kCloseError, errno);
}

void TqvBaseWin32File::CloseHandles()
{
  EndReadAhead();
  Unmap();
  int handle = fHandle;
  fHandle = kInvalidHandle;
  CloseHandle(handle);
}

void TqvBaseWin32File::Open(TqvFileMode aMode, TqvFileShare aShare, bool aCreate, bool aWriteThrough)
{
  if (IsOpen() || fName.empty())
    throw EqvBaseWin32FileException(qvErrInvalidFileData);
  fLastOpenError = 0;
  TqvFileMode mode = aMode;
  if (InMemory()) {
    fHandle = kInMemoryHandle;
  } else {
    ReserveQueue();
    if (!aCreate) {
      fName = ResolveName();
      if (platform::FileIsReadOnly(fName))
        mode = TqvFileMode::fmRead;
    }
    fHandle = CreateHandle(fName, mode, aCreate, aWriteThrough, aShare);
  }
  fPosition = 0;
  fMode = mode;
  fShare = aShare;
  fWriteThrough = aWriteThrough;
}

void TqvBaseWin32File::Close()
{
  UnregisterForFlush();
  TqvPadlockGuard guard(fPadlock);
  WaitForFlush();
  if (fLastOpenError != 0) {
    fLastOpenError = 0;
    return;
  }
  CheckOpen();
  platform::Assert(fPendingWrites.Count() == 0);
  int32_t syncError = fSyncError.exchange(0, std::memory_order_acq_rel);
  // An in-memory file has no descriptor to close.
  CloseHandles();
  if (syncError != 0)
    RaiseFileError(qvErrWriteErr, kFileFlushError, syncError);
}

void TqvBaseWin32File::Reopen()
{
  if (fLastOpenError != 0)
    RaiseOpenError(fLastOpenError);
  if (InMemory())
    return;
  CloseHandles();
  try {
    fHandle = CreateHandle(fName, fMode, false, fWriteThrough, fShare);
  } catch (const EqvBaseWin32FileException&) {
    platform::SleepMs(25);
    fHandle = CreateHandle(fName, fMode, false, fWriteThrough, fShare);
    // The second attempt succeeded: the first one's error is void.
    fLastOpenError = 0;
  }
}

int32_t TqvBaseWin32File::ReadSome(int aHandle, int32_t aCount, void* aBuffer, int64_t aPosition)
{
  if (aHandle == kInMemoryHandle)
    return 0;
  int64_t done = platform::FileReadAt(aHandle, aBuffer, aCount, aPosition);
  if (done < 0)
    RaiseFileError(qvErrReadErr, kReadError, errno);
  return static_cast<int32_t>(done);
}

void TqvBaseWin32File::WriteAll(int aHandle, int32_t aCount, const void* aBuffer, int64_t aPosition)
{
  if (aHandle == kInMemoryHandle)
    return;
  // The write generation is odd while the write runs.
  fWrites.fetch_add(1);
  int64_t done = platform::FileWriteAt(aHandle, aBuffer, aCount, aPosition);
  fWrites.fetch_add(1);
  if (done < 0)
    RaiseFileError(qvErrWriteErr, kWriteError, errno);
  if (done != aCount)
    throw EqvBaseWin32FileException(qvErrWriteErr, kWriteExactError, {fName, aCount});
}

int32_t TqvBaseWin32File::WriteRun(const platform::TFileWritePiece* aPieces, int32_t aCount, int64_t aPosition)
{
  fWrites.fetch_add(1);
  int64_t done = platform::FileWriteGatherAt(WriteHandle(), aPieces, aCount, aPosition);
  fWrites.fetch_add(1);
  if (done < 0)
    RaiseFileError(qvErrWriteErr, kWriteError, errno);
  int32_t whole = 0;
  while (whole < aCount && done >= aPieces[whole].Count) {
    done -= aPieces[whole].Count;
    ++whole;
  }
  return whole;
}

int64_t TqvBaseWin32File::SeekToEnd()
{
  fPosition = GetSize();
  return fPosition;
}

int64_t TqvBaseWin32File::GetSize()
{
  CheckOpen();
  if (fHandle == kInMemoryHandle)
    return 0;
  int64_t size = platform::FileGetSize(fHandle);
  if (size < 0) {
    int32_t error = errno;
    throw EqvBaseWin32FileException(qvErrReadErr, kSeekError, {fName, 0, error, platform::SysErrorMessage(error)});
  }
  return size;
}

int32_t TqvBaseWin32File::Read(int32_t aCount, void* aBuffer)
{
  CheckOpen();
  return ReadAtPosition(aCount, aBuffer);
}

void TqvBaseWin32File::ReadExact(int32_t aCount, void* aBuffer)
{
  CheckOpen();
  if (ReadAtPosition(aCount, aBuffer) != aCount)
    throw EqvBaseWin32FileException(qvErrReadErr, kFileReadExactError, {fName, aCount});
}

int32_t TqvBaseWin32File::ReadAt(int32_t aCount, void* aBuffer, int64_t aPosition)
{
  CheckOpen();
  SetPosition(aPosition);
  return ReadAtPosition(aCount, aBuffer);
}

void TqvBaseWin32File::ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition)
{
  if (ReadAt(aCount, aBuffer, aPosition) != aCount)
    throw EqvBaseWin32FileException(qvErrReadErr, kFileReadExactError, {fName, aCount});
}

void TqvBaseWin32File::WriteExact(int32_t aCount, const void* aBuffer)
{
  CheckOpen();
  WriteAtPosition(aCount, aBuffer);
}

void TqvBaseWin32File::WriteExactAt(int32_t aCount, const void* aBuffer, int64_t aPosition)
{
  CheckOpen();
  SetPosition(aPosition);
  WriteAtPosition(aCount, aBuffer);
}

void TqvBaseWin32File::SetPosition(int64_t aPosition)
{
  if (aPosition < 0)
    throw EqvBaseWin32FileException(qvErrReadErr, kSeekError,
                                    {fName, aPosition, EINVAL, platform::SysErrorMessage(EINVAL)});
  fPosition = aPosition;
}

int32_t TqvBaseWin32File::ReadAtPosition(int32_t aCount, void* aBuffer)
{
  int32_t done = ReadSome(fHandle, aCount, aBuffer, fPosition);
  fPosition += done;
  return done;
}

void TqvBaseWin32File::WriteAtPosition(int32_t aCount, const void* aBuffer)
{
  WriteAll(fHandle, aCount, aBuffer, fPosition);
  fPosition += aCount;
  if (fWriteThrough)
    SyncHandle(fHandle);
}

int64_t TqvBaseWin32File::GetMaxFileSize()
{
  return GetVolumeMaxFileSize(fName);
}

void TqvBaseWin32File::ReadDecrypted(int32_t aCount, void* aBuffer, int64_t aPosition)
{
  ReadExactAt(aCount, aBuffer, aPosition);
  if (TqvBaseEncryptionEngine* engine = GetEncryptionEngine(); engine && aPosition != 0)
    engine->DecryptBlock(aBuffer, aCount, static_cast<uint32_t>(aPosition));
}

void TqvBaseWin32File::WriteEncrypted(int32_t aCount, const void* aBuffer, int64_t aPosition)
{
  CheckOpen();
  TqvBaseEncryptionEngine* engine = GetEncryptionEngine();
  if (!engine || aPosition == 0) {
    WriteExactAt(aCount, aBuffer, aPosition);
    return;
  }
  TqvPooledBlockBuffer buffer(GetBlockSizeIndex());
  platform::Assert(aCount >= 0 && aCount <= buffer.Size());
  engine->EncryptBlock(aBuffer, buffer.Data(), aCount, static_cast<uint32_t>(aPosition));
  WriteExactAt(aCount, buffer.Data(), aPosition);
}

void TqvBaseWin32File::ReadCacheBlock(TqvReadOnlyBlock* aBlock)
{
  IqvFileBlockCache* cache = GetBufferManager();
  platform::Assert(cache != nullptr);
  uint32_t number = cache->GetBlockNumber(aBlock);
  int64_t position = int64_t(number) << GetBlockShift();
  uint8_t* memory = cache->GetBlockMemory(aBlock);
  // Decryption is what makes a block read costly: only an encrypted file's
  // blocks are read ahead (block 0 is not encrypted).
  // While the fault hook is armed every disk operation counts in the order
  // of the calls: nothing is read ahead then.
  if (number != 0 && GetEncryptionEngine() && IsOpen() && !InMemory() && !platform::TFileFaults::Armed()) {
    if (!fReadAhead)
      MakeReadAhead();
    if (fReadAhead->Read(number, memory, GetBlockSize(), position, BlockReadHandle())) {
      cache->CountBlocksRead(1);
      return;
    }
    // Copied from the mapping (or read), the block is deciphered in place:
    // its head first, which tells the read-ahead whether to have the block
    // after it deciphered meanwhile, then the rest. A block that does not
    // decipher to what was encrypted is read again and deciphered as any
    // read deciphers it, which raises the error.
    if (!ReadMapped(memory, GetBlockSize(), position))
      ReadExactAt(GetBlockSize(), memory, position);
    if (DecryptTellingHead(number, memory, position) != 1) {
      if (ReadMapped(memory, GetBlockSize(), position))
        GetEncryptionEngine()->DecryptBlock(memory, GetBlockSize(), static_cast<uint32_t>(position));
      else
        ReadDecrypted(GetBlockSize(), memory, position);
    }
    cache->CountBlocksRead(1);
    fReadAhead->Learn(number, memory);
    return;
  }
  if (ReadMapped(memory, GetBlockSize(), position)) {
    cache->CountBlocksRead(1);
    return;
  }
  ReadDecrypted(GetBlockSize(), memory, position);
  cache->CountBlocksRead(1);
}

namespace {

// A page of a mapping that the file no longer holds (cut by another
// program) or that the disk cannot read raises SIGBUS where a read would
// answer an error. A copy from a mapping runs under this thread's jump
// target, and the handler goes back there; any other SIGBUS is handed to
// the handler that was there before.
thread_local sigjmp_buf* volatile tMappedCopy = nullptr;
struct sigaction gPreviousBusAction;

void OnBusError(int aSignal, siginfo_t* aInfo, void* aContext)
{
  if (sigjmp_buf* jump = tMappedCopy) {
    tMappedCopy = nullptr;
    siglongjmp(*jump, 1);
  }
  const struct sigaction& previous = gPreviousBusAction;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(aSignal, aInfo, aContext);
    return;
  }
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(aSignal);
    return;
  }
  // The fault comes again on return, with the action there was before.
  ::sigaction(SIGBUS, &previous, nullptr);
}

bool GuardBusErrors() noexcept
{
  static const bool installed = [] {
    struct sigaction action{};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
  }();
  return installed;
}

// False, with the destination partly written, when the mapping could not
// be read.
bool CopyMapped(uint8_t* aTo, const uint8_t* aFrom, size_t aSize) noexcept
{
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0)
    return false;
  // The copy stays between the stores, which the compiler would otherwise
  // see no reader of.
  tMappedCopy = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(aTo, aFrom, aSize);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tMappedCopy = nullptr;
  return true;
}

}  // namespace

bool TqvBaseWin32File::ReadMapped(uint8_t* aMemory, int32_t aSize, int64_t aPosition) noexcept
{
  if (fMapRefused || fShare == TqvFileShare::fsReadWrite || InMemory() || platform::TFileFaults::Armed())
    return false;
  if (fMapArms != platform::TFileFaults::ArmCount()) {
    fMapArms = platform::TFileFaults::ArmCount();
    fMapValid = 0;
    fSharedMapValid.store(0, std::memory_order_release);
  }
  const int64_t end = aPosition + aSize;
  if (aPosition < 0 || end > fMapValid) {
    const int handle = BlockReadHandle();
    struct stat status;
    if (aPosition < 0 || handle < 0 || ::fstat(handle, &status) != 0 || end > int64_t(status.st_size))
      return false;
    const int64_t size = status.st_size;
    if (size > fMapReserved) {
      // Twice the size, so that the file may double before the next one.
      constexpr int64_t kMinReserve = int64_t(1) << 20;
      const int64_t reserve = (std::max(size * 2, kMinReserve) + kMinReserve - 1) & ~(kMinReserve - 1);
      // The mapping keeps the description it was made from until the last
      // page goes, which after a process dies may be some time later (the
      // kernel may drop a dead process's memory from another thread). The
      // share locks live on the descriptor's description: mapped from that
      // one, a killed process would hold them past its end and refuse the
      // recovery its open. A description of its own, without locks, is
      // mapped instead.
      char path[40];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
      const int own = ::open(path, O_RDONLY | O_CLOEXEC);
      void* map = own < 0 ? MAP_FAILED : ::mmap(nullptr, size_t(reserve), PROT_READ, MAP_SHARED, own, 0);
      if (own >= 0)
        ::close(own);
      if (map == MAP_FAILED || !GuardBusErrors()) {
        if (map != MAP_FAILED)
          ::munmap(map, size_t(reserve));
        fMapRefused = true;
        return false;
      }
      if (fMap)
        fRetiredMaps.emplace_back(fMap, fMapReserved);
      fMap = static_cast<uint8_t*>(map);
      fMapReserved = reserve;
    }
    fMapValid = size;
    // The mapping first: a reader that sees the new size sees it.
    fSharedMap.store(fMap, std::memory_order_release);
    fSharedMapValid.store(size, std::memory_order_release);
  }
  if (!CopyMapped(aMemory, fMap + aPosition, size_t(aSize))) {
    // The file is shorter than it was, or its disk failed: the block is
    // read as ever and that read reports what happened.
    fMapValid = 0;
    fSharedMapValid.store(0, std::memory_order_release);
    return false;
  }
  return true;
}

bool TqvBaseWin32File::CopyShared(uint8_t* aBuffer, int32_t aSize, int64_t aPosition) noexcept
{
  const int64_t valid = fSharedMapValid.load(std::memory_order_acquire);
  const uint8_t* map = fSharedMap.load(std::memory_order_acquire);
  return map && aPosition >= 0 && aPosition + aSize <= valid && CopyMapped(aBuffer, map + aPosition, size_t(aSize));
}

void TqvBaseWin32File::Unmap() noexcept
{
  fSharedMapValid.store(0, std::memory_order_release);
  fSharedMap.store(nullptr, std::memory_order_release);
  if (fMap)
    ::munmap(fMap, size_t(fMapReserved));
  for (const auto& [map, length] : fRetiredMaps)
    ::munmap(map, size_t(length));
  fRetiredMaps.clear();
  fMap = nullptr;
  fMapReserved = 0;
  fMapValid = 0;
  fMapRefused = false;
}

namespace {

// A block the read-ahead wants whole: its kind is one of aKinds.
bool WantedKind(const uint8_t* aHead, unsigned aKinds) noexcept
{
  return (TqvBlockReadAhead::KindOf(aHead) & aKinds) != 0;
}

TqvWantedBlock WantedKinds(unsigned aKinds) noexcept
{
  TqvWantedBlock wanted;
  if (aKinds != TqvBlockReadAhead::kAllKinds) {
    wanted.Test = WantedKind;
    wanted.Arg = aKinds;
  }
  return wanted;
}

// The block a reader deciphers itself (DecryptTellingHead): its number
// and the read-ahead told its head. The engine's test of a head is a plain
// function, so it finds them here, on the reader's thread.
struct THeadListener {
  TqvBlockReadAhead* ReadAhead;
  uint32_t Number;
};
thread_local const THeadListener* tHeadListener = nullptr;

bool TellHead(const uint8_t* aHead, unsigned) noexcept
{
  if (const THeadListener* listener = tHeadListener)
    listener->ReadAhead->LearnHead(listener->Number, aHead);
  return true;
}

}  // namespace

unsigned TqvBaseWin32File::DecryptTellingHead(uint32_t aNumber, uint8_t* aBlock, int64_t aPosition) noexcept
{
  const THeadListener listener{fReadAhead.get(), aNumber};
  tHeadListener = &listener;
  TqvWantedBlock tell;
  tell.Test = TellHead;
  const unsigned answer = GetEncryptionEngine()->DecryptWantedBlocks(aBlock, static_cast<uint32_t>(aPosition), nullptr,
                                                                     0, GetBlockSize(), tell, {});
  tHeadListener = nullptr;
  return answer;
}

unsigned TqvBaseWin32File::ReadAhead(int aHandle, uint8_t* aBuffer, int32_t aSize, int64_t aPosition,
                                     unsigned aKinds) noexcept
{
  // The descriptor and the engine stay until the read-ahead ends. While
  // the fault hook is armed nothing is read ahead, and the worker's reads
  // bypass the hook: a block queued before it was armed is no operation of
  // the code under test (the reader takes no block read ahead then).
  try {
    if (platform::TFileFaults::Armed() ||
        !(CopyShared(aBuffer, aSize, aPosition) || ReadWhole(aHandle, aBuffer, aSize, aPosition)))
      return 0;
    if (aKinds != TqvBlockReadAhead::kAllKinds)
      return GetEncryptionEngine()->DecryptWantedBlocks(aBuffer, static_cast<uint32_t>(aPosition), nullptr, 0, aSize,
                                                        WantedKinds(aKinds), {});
    GetEncryptionEngine()->DecryptBlock(aBuffer, aSize, static_cast<uint32_t>(aPosition));
    return 1;
  } catch (...) {
    // The reader reads the block itself and meets the error there.
    return 0;
  }
}

unsigned TqvBaseWin32File::ReadAheadTwo(int aHandle, uint8_t* aFirst, int64_t aFirstPosition, uint8_t* aSecond,
                                        int64_t aSecondPosition, int32_t aSize, unsigned aFirstKinds,
                                        unsigned aSecondKinds) noexcept
{
  // As ReadAhead, for two blocks; neighbours on the disk come in one call.
  if (platform::TFileFaults::Armed())
    return 0;
  bool both = CopyShared(aFirst, aSize, aFirstPosition) && CopyShared(aSecond, aSize, aSecondPosition);
  if (!both && aSecondPosition == aFirstPosition + aSize) {
    iovec parts[2] = {{aFirst, size_t(aSize)}, {aSecond, size_t(aSize)}};
    ssize_t done;
    do
      done = ::preadv(aHandle, parts, 2, aFirstPosition);
    while (done < 0 && errno == EINTR);
    both = done == 2 * ssize_t(aSize);
  }
  if (!both) {
    const bool first = ReadWhole(aHandle, aFirst, aSize, aFirstPosition);
    const bool second = ReadWhole(aHandle, aSecond, aSize, aSecondPosition);
    if (!first || !second) {
      // The block that was read is decrypted alone.
      const auto decrypt = [&](uint8_t* aBlock, int64_t aPosition) noexcept {
        try {
          GetEncryptionEngine()->DecryptBlock(aBlock, aSize, static_cast<uint32_t>(aPosition));
          return true;
        } catch (...) {
          return false;
        }
      };
      return (first && decrypt(aFirst, aFirstPosition) ? 1u : 0u) |
             (second && decrypt(aSecond, aSecondPosition) ? 2u : 0u);
    }
  }
  if (aFirstKinds != TqvBlockReadAhead::kAllKinds || aSecondKinds != TqvBlockReadAhead::kAllKinds)
    return GetEncryptionEngine()->DecryptWantedBlocks(aFirst, static_cast<uint32_t>(aFirstPosition), aSecond,
                                                      static_cast<uint32_t>(aSecondPosition), aSize,
                                                      WantedKinds(aFirstKinds), WantedKinds(aSecondKinds));
  return GetEncryptionEngine()->DecryptTwoBlocks(aFirst, static_cast<uint32_t>(aFirstPosition), aSecond,
                                                 static_cast<uint32_t>(aSecondPosition), aSize);
}

void TqvBaseWin32File::PrepareWorker()
{
  // The worker and a reader that helps it each decrypt two blocks at once.
  GetEncryptionEngine()->PrepareThreads(4);
}

void TqvBaseWin32File::MakeReadAhead()
{
  TqvBlockReadAhead::ISource& source = *this;
  fReadAhead = std::make_unique<TqvBlockReadAhead>(source, fWrites);
}

void TqvBaseWin32File::HoldReadAhead()
{
  if (!fReadAhead)
    MakeReadAhead();
  fReadAhead->Hold();
}

void TqvBaseWin32File::EndReadAhead() noexcept
{
  if (fReadAhead)
    fReadAhead->End();
}

void TqvBaseWin32File::QueueBlockWrite(TqvReadOnlyBlock* aBlock)
{
  IqvFileBlockCache* cache = GetBufferManager();
  platform::Assert(cache != nullptr);
  cache->SetWritePending(aBlock, true);
  fPendingWrites.Add(aBlock);
}

void TqvBaseWin32File::ClearPendingWrites()
{
  IqvFileBlockCache* cache = GetBufferManager();
  for (int32_t i = 0; i < fPendingWrites.Count(); ++i)
    cache->DropPendingWrite(GetPendingWrite(i));
  fPendingWrites.Clear();
}

void TqvBaseWin32File::ExtendFile()
{
  CheckOpen();
  if (InMemory() || fPendingWrites.Count() == 0)
    return;
  IqvFileBlockCache* cache = GetBufferManager();
  platform::Assert(cache != nullptr);
  int64_t blockCount = GetSize() >> GetBlockShift();

  // New blocks first, ascending, then changed blocks from 3 upward, then
  // blocks 0 to 2. The header of a new file goes last of all: it names the
  // blocks after it, and until it is on the disk the file reads as one
  // whose creation never finished (a header of zeros), which deleting or
  // overwriting the table then removes.
  struct TEntry {
    int32_t Class;
    uint32_t Number;
    TqvReadOnlyBlock* Block;
  };
  std::vector<TEntry> entries;
  entries.reserve(size_t(fPendingWrites.Count()));
  int64_t highestNew = -1;
  for (int32_t i = 0; i < fPendingWrites.Count(); ++i) {
    TqvReadOnlyBlock* block = GetPendingWrite(i);
    uint32_t number = cache->GetBlockNumber(block);
    int32_t cls = number >= blockCount ? (number == 0 ? 3 : 0) : number >= 3 ? 1 : 2;
    if (cls == 0)
      highestNew = std::max<int64_t>(highestNew, number);
    entries.push_back({cls, number, block});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    return a.Class != b.Class ? a.Class < b.Class : a.Number < b.Number;
  });
  fPendingWrites.Clear();
  for (const TEntry& entry : entries)
    fPendingWrites.Add(entry.Block);

  int64_t highest = std::max<int64_t>({int64_t(GetInitialSize()), 3, highestNew});
  if (highest < blockCount)
    return;
  int64_t step = std::max<int64_t>(GetGrowSize(), highest / 10);
  int64_t newCount = (step > 1 && int64_t(GetInitialSize()) < highest) ? (highest / step + 1) * step : highest + 1;
  // The descriptor sees the new size at once; the size reaches the disk
  // with the data sync that follows the writes.
  fWrites.fetch_add(2);
  if (!platform::FileAllocate(WriteHandle(), newCount << GetBlockShift()))
    RaiseFileError(qvErrWriteErr, kEndOfFileError, errno);
}

void TqvBaseWin32File::WritePendingBlocks()
{
  int32_t count = fPendingWrites.Count();
  if (count == 0)
    return;
  IqvFileBlockCache* cache = GetBufferManager();
  platform::Assert(cache != nullptr);
  TqvBaseEncryptionEngine* engine = GetEncryptionEngine();
  TqvBaseFileHeaderAccessFactory* factory = GetHeaderAccessFactory();
  std::optional<TqvPooledBlockBuffer> encrypted;
  if (engine)
    encrypted.emplace(GetBlockSizeIndex());
  int32_t blockSize = GetBlockSize();
  // Blocks that follow each other on the disk in the queue's order go in
  // one write (plain images only: an encrypted image is made in the one
  // buffer just before its write).
  constexpr int32_t kRunLimit = 256;
  platform::TFileWritePiece run[kRunLimit];
  // Set after a run the disk took only in part.
  bool blockByBlock = false;
  bool written = false;
  uint32_t previous = 0;
  int32_t i = 0;
  try {
    while (i < count) {
      TqvReadOnlyBlock* block = GetPendingWrite(i);
      uint32_t number = cache->GetBlockNumber(block);
      if (written && number == previous) {
        // Queued twice in a row: written already.
        cache->SetWritePending(block, false);
        ++i;
        continue;
      }
      const uint8_t* data = cache->MapBlockForWrite(block);
      if (factory)
        factory->CheckBlockNumber(data, number);
      int64_t position = int64_t(number) << GetBlockShift();
      if (engine && number != 0) {
        cache->CountBlocksWritten(1);
        engine->EncryptBlock(data, encrypted->Data(), blockSize, static_cast<uint32_t>(position));
        WriteAll(WriteHandle(), blockSize, encrypted->Data(), position);
        cache->SetWritePending(block, false);
        written = true;
        previous = number;
        ++i;
        continue;
      }
      int32_t length = 1;
      run[0] = {data, blockSize};
      if (!engine && !blockByBlock) {
        while (length < kRunLimit && i + length < count) {
          TqvReadOnlyBlock* next = GetPendingWrite(i + length);
          uint32_t nextNumber = cache->GetBlockNumber(next);
          if (nextNumber != number + uint32_t(length))
            break;
          const uint8_t* nextData = cache->MapBlockForWrite(next);
          if (factory) {
            // A block that fails the check ends the run: it raises when
            // its own turn comes, after the blocks before it are written.
            try {
              factory->CheckBlockNumber(nextData, nextNumber);
            } catch (...) {
              break;
            }
          }
          run[length++] = {nextData, blockSize};
        }
      }
      cache->CountBlocksWritten(1);
      if (length == 1) {
        WriteAll(WriteHandle(), blockSize, data, position);
        cache->SetWritePending(block, false);
        written = true;
        previous = number;
        ++i;
        continue;
      }
      const int32_t whole = WriteRun(run, length, position);
      for (int32_t k = 0; k < whole; ++k)
        cache->SetWritePending(GetPendingWrite(i + k), false);
      i += whole;
      if (whole > 0) {
        cache->CountBlocksWritten(whole - 1);
        written = true;
        previous = number + uint32_t(whole - 1);
      } else {
        cache->CountBlocksWritten(-1);
      }
      // The disk took less than the run: the rest goes block by block, the
      // first of them reporting the short write.
      if (whole < length)
        blockByBlock = true;
    }
  } catch (...) {
    // The blocks written are no longer pinned for the queue, so the cache
    // may drop them: only the ones still waiting stay queued.
    std::vector<void*> waiting;
    for (int32_t k = i; k < count; ++k)
      waiting.push_back(fPendingWrites.Get(k));
    fPendingWrites.Clear();
    for (void* block : waiting)
      fPendingWrites.Add(block);
    throw;
  }
}

void TqvBaseWin32File::FlushBlocks(bool aWriteThrough)
{
  CheckOpen();
  if (InMemory())
    return;
  CheckSyncError();
  WritePendingBlocks();
  fPendingWrites.Clear();
  if (aWriteThrough || fWriteThrough) {
    // The sync covers every write made before it, so a flush the flush
    // thread still has to run for the file would only sync it once more
    // (a table's creation registers its files and then syncs them, and the
    // delayed sync would fall into the first transaction that outlasts the
    // delay). The file leaves the list before the sync: a registration made
    // meanwhile stays. A sync of the descriptor is all a write-through flush
    // needs here: the descriptor stays open (closing and opening it again
    // would only cost the name's resolution and the share locks once more).
    UnregisterForFlush();
    SyncHandle(WriteHandle());
  } else {
    RegisterForFlush();
  }
}

void TqvBaseWin32File::RegisterForFlush()
{
  if (Includes(GetOptions(), foNoDeferredFlush))
    return;
  if (TqvFlushThread* thread = gFlushThread.load(std::memory_order_acquire))
    thread->Register(this);
}

void TqvBaseWin32File::UnregisterForFlush()
{
  if (TqvFlushThread* thread = gFlushThread.load(std::memory_order_acquire))
    thread->Unregister(this);
}

bool TqvBaseWin32File::IsRegisteredForFlush() const
{
  TqvFlushThread* thread = gFlushThread.load(std::memory_order_acquire);
  return thread && thread->IsRegistered(this);
}

// ---------------------------------------------------------------------------
// TqvDualWin32File

void TqvDualWin32File::Open(TqvFileMode aMode, TqvFileShare aShare, bool aCreate, bool aWriteThrough)
{
  if (IsOpen() || fName.empty())
    throw EqvBaseWin32FileException(qvErrInvalidFileData);
  fLastOpenError = 0;
  TqvFileMode mode = aMode;
  TqvFileShare share = aShare == TqvFileShare::fsNone ? TqvFileShare::fsRead : aShare;
  TqvFileMode writeMode = mode;
  if (InMemory()) {
    fHandle = kInMemoryHandle;
    fReadHandle = kInMemoryHandle;
  } else {
    ReserveQueue();
    if (!aCreate) {
      fName = ResolveName();
      if (platform::FileIsReadOnly(fName))
        mode = TqvFileMode::fmRead;
    }
    writeMode = mode == TqvFileMode::fmRead ? TqvFileMode::fmRead : TqvFileMode::fmWrite;
    TqvFileMode readMode = mode == TqvFileMode::fmWrite ? TqvFileMode::fmWrite : TqvFileMode::fmRead;
    fHandle = CreateHandle(fName, writeMode, aCreate, aWriteThrough, share);
    try {
      fReadHandle = CreateHandle(fName, readMode, false, aWriteThrough, TqvFileShare::fsReadWrite);
    } catch (...) {
      platform::FileClose(fHandle);
      fHandle = kInvalidHandle;
      throw;
    }
  }
  fPosition = 0;
  fMode = writeMode;
  fShare = share;
  fWriteThrough = aWriteThrough;
}

TqvDualWin32File::~TqvDualWin32File()
{
  if (fReadHandle >= 0)
    platform::FileClose(fReadHandle);
  fReadHandle = kInvalidHandle;
}

void TqvDualWin32File::CloseHandles()
{
  EndReadAhead();
  int readHandle = fReadHandle;
  fReadHandle = kInvalidHandle;
  int32_t readError = 0;
  if (readHandle >= 0 && !platform::FileClose(readHandle))
    readError = errno;
  TqvBaseWin32File::CloseHandles();
  if (readError != 0)
    RaiseFileError(qvErrFileNotClosed, kCloseError, readError);
}

int64_t TqvDualWin32File::SeekToEnd()
{
  RaiseDualRefusal(qvErrWriteErr, kEndOfFileError);
}

int32_t TqvDualWin32File::Read(int32_t, void*)
{
  RaiseDualRefusal(qvErrReadErr, kReadError);
}

void TqvDualWin32File::ReadExact(int32_t, void*)
{
  RaiseDualRefusal(qvErrReadErr, kReadError);
}

void TqvDualWin32File::WriteExact(int32_t, const void*)
{
  RaiseDualRefusal(qvErrWriteErr, kWriteError);
}

int32_t TqvDualWin32File::ReadAt(int32_t aCount, void* aBuffer, int64_t aPosition)
{
  CheckOpen();
  if (aPosition < 0)
    throw EqvDualWin32FileException(qvErrWriteErr, kSeekError,
                                    {fName, aPosition, EINVAL, platform::SysErrorMessage(EINVAL)});
  return ReadSome(fReadHandle, aCount, aBuffer, aPosition);
}

void TqvDualWin32File::ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition)
{
  if (ReadAt(aCount, aBuffer, aPosition) != aCount)
    throw EqvDualWin32FileException(qvErrReadErr, kFileReadExactError, {fName, aCount});
}

void TqvDualWin32File::Reopen()
{
  if (InMemory())
    return;
  TqvBaseWin32File::CloseHandles();
  try {
    fHandle = CreateHandle(fName, fMode, false, fWriteThrough, fShare);
  } catch (const EqvBaseWin32FileException&) {
    platform::SleepMs(25);
    try {
      fHandle = CreateHandle(fName, fMode, false, fWriteThrough, fShare);
    } catch (...) {
      int readHandle = fReadHandle;
      fReadHandle = kInvalidHandle;
      if (readHandle >= 0)
        platform::FileClose(readHandle);
      throw;
    }
    fLastOpenError = 0;
  }
}

// ---------------------------------------------------------------------------
// TqvFlushThread

struct TqvFlushThread::TState {
  using TClock = std::chrono::steady_clock;

  std::mutex Mutex;
  std::condition_variable Wake;
  std::condition_variable Ended;
  bool Terminate = false;
  bool Terminated = false;
  // The registered files, oldest registration first.
  TqvBaseWin32File* First = nullptr;
  TqvBaseWin32File* Last = nullptr;
  TClock::time_point PeriodicDue{};
  std::optional<TClock::time_point> DelayedDue;
  std::thread Thread;

  void Unlink(TqvBaseWin32File* aFile)
  {
    (aFile->fFlushPrev ? aFile->fFlushPrev->fFlushNext : First) = aFile->fFlushNext;
    (aFile->fFlushNext ? aFile->fFlushNext->fFlushPrev : Last) = aFile->fFlushPrev;
    aFile->fFlushPrev = aFile->fFlushNext = nullptr;
    aFile->fFlushRegistered = false;
  }
};

TqvFlushThread::TqvFlushThread() : fState(new TState())
{
  try {
    fState->Thread = std::thread(&TqvFlushThread::Execute, fState);
  } catch (const std::system_error& e) {
    delete fState;
    platform::SetLastOSError(e.code().value());
    qvRaiseLastOSError(u"TqvFlushThread.Create/std::thread/1");
  }
}

TqvFlushThread::~TqvFlushThread()
{
  Stop();
}

bool TqvFlushThread::Stop()
{
  if (!fState)
    return true;
  bool ended;
  {
    std::unique_lock<std::mutex> lock(fState->Mutex);
    fState->Terminate = true;
    fState->Wake.notify_all();
    ended = fState->Ended.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                                   [this] { return fState->Terminated; });
    // Files still listed are no longer registered anywhere.
    while (fState->First)
      fState->Unlink(fState->First);
  }
  if (ended) {
    fState->Thread.join();
    delete fState;
  } else {
    // The thread hangs in a sync; it ends on its own and its state stays
    // alive for it.
    fState->Thread.detach();
  }
  fState = nullptr;
  return ended;
}

void TqvFlushThread::Register(TqvBaseWin32File* aFile)
{
  std::lock_guard<std::mutex> lock(fState->Mutex);
  if (!aFile->fFlushRegistered) {
    aFile->fFlushPrev = fState->Last;
    aFile->fFlushNext = nullptr;
    (fState->Last ? fState->Last->fFlushNext : fState->First) = aFile;
    fState->Last = aFile;
    aFile->fFlushRegistered = true;
  }
  fState->DelayedDue = TState::TClock::now() + std::chrono::milliseconds(kDelayMs);
  fState->Wake.notify_all();
}

void TqvFlushThread::Unregister(TqvBaseWin32File* aFile)
{
  std::lock_guard<std::mutex> lock(fState->Mutex);
  if (aFile->fFlushRegistered)
    fState->Unlink(aFile);
}

bool TqvFlushThread::IsRegistered(const TqvBaseWin32File* aFile) const
{
  std::lock_guard<std::mutex> lock(fState->Mutex);
  return aFile->fFlushRegistered;
}

void TqvFlushThread::Execute(TState* aState)
{
  using TClock = TState::TClock;
  std::unique_lock<std::mutex> lock(aState->Mutex);
  aState->PeriodicDue = TClock::now() + std::chrono::milliseconds(kPeriodMs);
  while (!aState->Terminate) {
    TClock::time_point due = aState->PeriodicDue;
    if (aState->DelayedDue && *aState->DelayedDue < due)
      due = *aState->DelayedDue;
    aState->Wake.wait_until(lock, due);
    if (aState->Terminate)
      break;
    TClock::time_point now = TClock::now();
    bool delayed = aState->DelayedDue && now >= *aState->DelayedDue;
    if (!delayed && now < aState->PeriodicDue)
      continue;  // woken early: a registration moved the delayed flush
    if (delayed)
      aState->DelayedDue.reset();
    while (TqvBaseWin32File* file = aState->First) {
      {
        TqvPadlockGuard fileGuard(file->fPadlock);
        aState->Unlink(file);
        file->fNoFlushRunning.ResetEvent();
      }
      lock.unlock();
      try {
        file->FlushOSBuffers();
      } catch (...) {
        // The file is marked failed; its next flush or close reports it.
      }
      file->fNoFlushRunning.SetEvent();
      lock.lock();
      if (aState->Terminate)
        break;
    }
    aState->PeriodicDue = TClock::now() + std::chrono::milliseconds(kPeriodMs);
  }
  aState->Terminated = true;
  aState->Ended.notify_all();
}

TqvFlushThread* qvFlushThread() noexcept
{
  return gFlushThread.load(std::memory_order_acquire);
}

void qvStartFlushThread()
{
  if (gFlushThread.load(std::memory_order_acquire))
    return;
  gFlushThread.store(new TqvFlushThread(), std::memory_order_release);
}

bool qvStopFlushThread()
{
  TqvFlushThread* thread = gFlushThread.exchange(nullptr, std::memory_order_acq_rel);
  if (!thread)
    return true;
  bool ended = thread->Stop();
  delete thread;
  return ended;
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvsrFileImplWin32Initialize()
{
  if (!DefaultFileInfoClass)
    DefaultFileInfoClass = &TqvBaseWin32File::ClassInfo;
  if (!TableFileInfoClass)
    TableFileInfoClass = &TqvDualWin32File::ClassInfo;
  qvStartFlushThread();
}

void qvsrFileImplWin32Finalize()
{
  qvStopFlushThread();
  if (DefaultFileInfoClass == &TqvBaseWin32File::ClassInfo)
    DefaultFileInfoClass = nullptr;
  if (TableFileInfoClass == &TqvDualWin32File::ClassInfo)
    TableFileInfoClass = nullptr;
}

}  // namespace quill
