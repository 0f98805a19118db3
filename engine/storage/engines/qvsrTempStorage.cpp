#include "engine/storage/engines/qvsrTempStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/foundation/qvsrTypes.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseTempStorage, TqvObject, TqvTempStorageClass, nullptr)
QV_IMPLEMENT_CLASS_META(TqvNullTempStorage, TqvBaseTempStorage, TqvTempStorageClass, &TqvNullTempStorage::Create)
QV_IMPLEMENT_CLASS_META(TqvChunkedTempStorage, TqvBaseTempStorage, TqvTempStorageClass,
                        &TqvChunkedTempStorage::Create)

const TqvTempStorageClass* qvTempStorageClass = nullptr;

// ---------------------------------------------------------------------------
// TqvNullTempStorage

TqvBaseTempStorage* TqvNullTempStorage::Create(std::u16string_view)
{
  return new TqvNullTempStorage();
}

void TqvNullTempStorage::ReadAndRelease(TqvTempStorageHandle, int32_t, std::span<uint8_t>)
{
  throw EqvServerException(qvErrNotSupported);
}

void TqvNullTempStorage::Read(TqvTempStorageHandle, int32_t, std::span<uint8_t>)
{
  throw EqvServerException(qvErrNotSupported);
}

void TqvNullTempStorage::Release(TqvTempStorageHandle, int32_t)
{
  throw EqvServerException(qvErrNotSupported);
}

TqvTempStorageHandle TqvNullTempStorage::Write(std::span<const uint8_t>, int32_t)
{
  throw EqvServerException(qvErrNotSupported);
}

// ---------------------------------------------------------------------------
// TqvChunkedTempStorage
//
// The chunk table lives in memory only. A chunk entry keeps the chunk's size
// class, the number of stored images (used), a stack of the first pages of
// its slots whose entries from position used onwards are the free slots, a
// bitmap with the first page of every stored image set, and the links of the
// list the chunk is on. Which list that is follows from used: a chunk with
// no image is on the empty list, a chunk with some but not all slots taken
// on its class list, a full chunk on none. (Inside Write a chunk just
// prepared for a class sits on the class list with used 0 until its first
// image is stored; a failed first write hands it back to the empty list.)
//
// Invariant: the file holds exactly chunk count x 4 MiB bytes, grown
// sparsely, so pages never written take no disk space.

namespace {

constexpr char16_t kTempAction[] = u"Temporary Storage Manager";
constexpr int32_t kEntriesPerInfoBlock = 29;
constexpr int32_t kNoChunk = -1;
// Handles are non-negative 32-bit values: chunk x 1024 + page.
constexpr int32_t kMaxChunks = int32_t((int64_t(std::numeric_limits<int32_t>::max()) + 1) / qvTempStorageChunkPages);

bool ValidSizeClass(int32_t aSizeClass)
{
  return aSizeClass >= 0 && aSizeClass < qvTempStorageSizeClasses;
}

[[noreturn]] void RaiseTempOS(std::u16string_view aCall, int32_t aStep)
{
  qvRaiseLastOSError(platform::Format(u"%s/%s/%d", {kTempAction, aCall, aStep}));
}

[[noreturn]] void RaiseInvalidHandle()
{
  throw EqvChunkedTempStorageException(qvErrTempStoreBadBlock);
}

[[noreturn]] void RaiseFull()
{
  throw EqvChunkedTempStorageException(qvErrTempStoreFull);
}

// Opens an unnamed file in aFolder: O_TMPFILE where the file system has it,
// else a fresh name that is unlinked at once. Answers -1 with errno set.
int OpenUnlinkedFile(const std::string& aFolder, std::u16string_view& aFailedCall)
{
  std::string folder = aFolder.empty() ? std::string(".") : aFolder;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
  std::string name = folder;
  if (name.back() != '/')
    name += '/';
  name += "QuillDB_TemporaryStorage_" + std::to_string(::getpid()) + "_XXXXXX.tmp";
  fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    aFailedCall = u"mkostemps";
    return -1;
  }
  if (::unlink(name.c_str()) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    aFailedCall = u"unlink";
    return -1;
  }
  return fd;
}

// Writes or reads all of aCount bytes at aOffset; false with errno set on
// failure (a transfer that stops short counts as EIO, a write that makes no
// progress as ENOSPC).
bool WriteAll(int aFile, const uint8_t* aData, size_t aCount, int64_t aOffset)
{
  while (aCount > 0) {
    ssize_t done = ::pwrite(aFile, aData, aCount, off_t(aOffset));
    if (done < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    aData += done;
    aCount -= size_t(done);
    aOffset += done;
  }
  return true;
}

bool ReadAll(int aFile, uint8_t* aData, size_t aCount, int64_t aOffset)
{
  while (aCount > 0) {
    ssize_t done = ::pread(aFile, aData, aCount, off_t(aOffset));
    if (done < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    aData += done;
    aCount -= size_t(done);
    aOffset += done;
  }
  return true;
}

bool SetFileSize(int aFile, int64_t aSize)
{
  int result;
  do
    result = ::ftruncate(aFile, off_t(aSize));
  while (result != 0 && errno == EINTR);
  return result == 0;
}

// Gives the disk space of a byte range back, keeping the file's size.
bool PunchHole(int aFile, int64_t aOffset, int64_t aLength)
{
  return ::fallocate(aFile, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(aOffset), off_t(aLength)) == 0;
}

}  // namespace

struct TqvChunkedTempStorage::TChunkEntry {
  uint8_t SizeClass = 0;
  uint16_t Used = 0;
  uint16_t FreeStack[qvTempStorageChunkPages] = {};
  uint64_t InUse[qvTempStorageChunkPages / 64] = {};
  int32_t Previous = kNoChunk;
  int32_t Next = kNoChunk;

  bool IsSet(int32_t aPage) const { return (InUse[aPage / 64] >> (aPage % 64)) & 1u; }
  void Set(int32_t aPage) { InUse[aPage / 64] |= uint64_t(1) << (aPage % 64); }
  void Clear(int32_t aPage) { InUse[aPage / 64] &= ~(uint64_t(1) << (aPage % 64)); }
};

struct TqvChunkedTempStorage::TInfoBlock {
  int32_t Count = 0;
  TChunkEntry Entries[kEntriesPerInfoBlock];
};

TqvChunkedTempStorage::TqvChunkedTempStorage(std::u16string_view aPath)
{
  std::u16string_view failedCall = u"open";
  fFile = OpenUnlinkedFile(platform::Utf16ToUtf8(aPath), failedCall);
  if (fFile < 0)
    RaiseTempOS(failedCall, 4);
  // Punching a hole into the empty file tells whether the file system can
  // give space back; where it cannot, released chunks keep their space
  // until the file is cut.
  fSparse = PunchHole(fFile, 0, qvTempStoragePageSize);
}

TqvChunkedTempStorage::~TqvChunkedTempStorage()
{
  if (fFile >= 0)
    ::close(fFile);
}

TqvBaseTempStorage* TqvChunkedTempStorage::Create(std::u16string_view aPath)
{
  return new TqvChunkedTempStorage(aPath);
}

int64_t TqvChunkedTempStorage::GetSize() const
{
  return int64_t(fChunkCount) * qvTempStorageChunkSize;
}

TqvChunkedTempStorage::TChunkEntry& TqvChunkedTempStorage::Chunk(int32_t aChunk) const
{
  return fInfoBlocks[size_t(aChunk / kEntriesPerInfoBlock)]->Entries[aChunk % kEntriesPerInfoBlock];
}

int32_t TqvChunkedTempStorage::ChunkLimit() const
{
  int64_t maxSize = GetMaxSize();
  if (maxSize < 0)
    return kMaxChunks;
  int64_t chunks = maxSize / qvTempStorageChunkSize;
  return chunks < kMaxChunks ? int32_t(chunks) : kMaxChunks;
}

bool TqvChunkedTempStorage::HasRoom(int32_t aSizeClass) const
{
  if (!ValidSizeClass(aSizeClass))
    return false;
  return fClassLists[aSizeClass] != kNoChunk || fEmptyList != kNoChunk || fChunkCount < ChunkLimit();
}

void TqvChunkedTempStorage::Unlink(int32_t& aHead, int32_t aChunk)
{
  TChunkEntry& entry = Chunk(aChunk);
  if (entry.Previous != kNoChunk)
    Chunk(entry.Previous).Next = entry.Next;
  else {
    platform::Assert(aHead == aChunk);
    aHead = entry.Next;
  }
  if (entry.Next != kNoChunk)
    Chunk(entry.Next).Previous = entry.Previous;
  entry.Previous = kNoChunk;
  entry.Next = kNoChunk;
}

void TqvChunkedTempStorage::Push(int32_t& aHead, int32_t aChunk)
{
  TChunkEntry& entry = Chunk(aChunk);
  entry.Previous = kNoChunk;
  entry.Next = aHead;
  if (aHead != kNoChunk)
    Chunk(aHead).Previous = aChunk;
  aHead = aChunk;
}

void TqvChunkedTempStorage::Prepare(int32_t aChunk, int32_t aSizeClass)
{
  TChunkEntry& entry = Chunk(aChunk);
  int32_t pages = qvTempStorageSlotPages(aSizeClass);
  entry.SizeClass = uint8_t(aSizeClass);
  entry.Used = 0;
  for (int32_t slot = 0; slot < qvTempStorageSlotsPerChunk(aSizeClass); ++slot)
    entry.FreeStack[slot] = uint16_t(slot * pages);
  std::memset(entry.InUse, 0, sizeof(entry.InUse));
  Push(fClassLists[aSizeClass], aChunk);
}

// Appends a chunk entry and grows the file by one chunk; a failed growth
// takes the entry away again. Answers the new chunk.
int32_t TqvChunkedTempStorage::AppendChunk()
{
  int32_t chunk = fChunkCount;
  bool newBlock = fInfoBlocks.empty() || fInfoBlocks.back()->Count == kEntriesPerInfoBlock;
  if (newBlock)
    fInfoBlocks.push_back(std::make_unique<TInfoBlock>());
  if (!SetFileSize(fFile, int64_t(chunk + 1) * qvTempStorageChunkSize)) {
    int error = errno;
    if (newBlock)
      fInfoBlocks.pop_back();
    errno = error;
    RaiseTempOS(u"ftruncate", 1);
  }
  ++fInfoBlocks.back()->Count;
  fChunkCount = chunk + 1;
  return chunk;
}

// Drops the entry of the last chunk (which holds nothing and is on no
// list); the caller cuts the file.
void TqvChunkedTempStorage::DropLastChunk()
{
  int32_t chunk = fChunkCount - 1;
  TInfoBlock& block = *fInfoBlocks.back();
  --fChunkCount;
  if (--block.Count == 0)
    fInfoBlocks.pop_back();
  else
    block.Entries[chunk % kEntriesPerInfoBlock] = TChunkEntry();
}

int32_t TqvChunkedTempStorage::FindChunk(int32_t aSizeClass)
{
  if (fClassLists[aSizeClass] != kNoChunk)
    return fClassLists[aSizeClass];
  int32_t chunk = fEmptyList;
  if (chunk != kNoChunk)
    Unlink(fEmptyList, chunk);
  else {
    if (fChunkCount >= ChunkLimit())
      RaiseFull();
    chunk = AppendChunk();
  }
  Prepare(chunk, aSizeClass);
  return chunk;
}

TqvTempStorageHandle TqvChunkedTempStorage::Write(std::span<const uint8_t> aBuffer, int32_t aSizeClass)
{
  platform::Assert(ValidSizeClass(aSizeClass));
  int32_t slotBytes = qvTempStorageSlotBytes(aSizeClass);
  platform::Assert(aBuffer.size() >= size_t(slotBytes));

  int32_t chunk = FindChunk(aSizeClass);
  TChunkEntry& entry = Chunk(chunk);
  int32_t page = entry.FreeStack[entry.Used];
  platform::Assert(!entry.IsSet(page));

  TqvTempStorageHandle handle = chunk * qvTempStorageChunkPages + page;
  if (!WriteAll(fFile, aBuffer.data(), size_t(slotBytes), int64_t(handle) * qvTempStoragePageSize)) {
    int error = errno;
    // A chunk prepared for this write goes back to the empty list (and is
    // cut off when it is the last one), so that no chunk without images
    // is left on a class list.
    if (entry.Used == 0) {
      Unlink(fClassLists[aSizeClass], chunk);
      ReleaseChunk(chunk);
    }
    errno = error;
    RaiseTempOS(u"pwrite", 2);
  }

  entry.Set(page);
  if (++entry.Used == qvTempStorageSlotsPerChunk(aSizeClass))
    Unlink(fClassLists[aSizeClass], chunk);
  fInUse += slotBytes;
  return handle;
}

void TqvChunkedTempStorage::Validate(TqvTempStorageHandle aHandle, int32_t aSizeClass) const
{
  // A negative handle names no slot (its page would be negative).
  if (aHandle < 0 || !ValidSizeClass(aSizeClass))
    RaiseInvalidHandle();
  int32_t chunk = aHandle / qvTempStorageChunkPages;
  if (chunk >= fChunkCount)
    RaiseInvalidHandle();
  const TChunkEntry& entry = Chunk(chunk);
  // A chunk without images keeps a stale class; its bitmap is clear.
  if (entry.SizeClass != aSizeClass || !entry.IsSet(aHandle % qvTempStorageChunkPages))
    RaiseInvalidHandle();
}

void TqvChunkedTempStorage::ReadSlot(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer)
{
  int32_t slotBytes = qvTempStorageSlotBytes(aSizeClass);
  platform::Assert(aBuffer.size() >= size_t(slotBytes));
  if (!ReadAll(fFile, aBuffer.data(), size_t(slotBytes), int64_t(aHandle) * qvTempStoragePageSize))
    RaiseTempOS(u"pread", 2);
}

void TqvChunkedTempStorage::ReleaseSlot(TqvTempStorageHandle aHandle, int32_t aSizeClass)
{
  int32_t chunk = aHandle / qvTempStorageChunkPages;
  int32_t page = aHandle % qvTempStorageChunkPages;
  TChunkEntry& entry = Chunk(chunk);
  int32_t slots = qvTempStorageSlotsPerChunk(aSizeClass);
  fInUse -= qvTempStorageSlotBytes(aSizeClass);
  entry.Clear(page);
  --entry.Used;
  if (entry.Used == 0) {
    // A chunk of one slot was full, so on no list; any other was on its
    // class list.
    if (slots > 1)
      Unlink(fClassLists[aSizeClass], chunk);
    ReleaseChunk(chunk);
    return;
  }
  entry.FreeStack[entry.Used] = uint16_t(page);
  if (entry.Used + 1 == slots)
    Push(fClassLists[aSizeClass], chunk);
}

// Puts a chunk that holds no image (and is on no list) on the empty list,
// then cuts every chunk without images off the end of the file; a chunk
// that stays gives its disk space back. Giving space back is best effort:
// the image bookkeeping is already done, and when the file cannot be cut
// the chunks stay in the table (on the empty list), so table and file still
// agree and a later release tries again.
void TqvChunkedTempStorage::ReleaseChunk(int32_t aChunk)
{
  Push(fEmptyList, aChunk);

  int32_t keep = fChunkCount;
  while (keep > 0 && Chunk(keep - 1).Used == 0)
    --keep;
  if (keep < fChunkCount && SetFileSize(fFile, int64_t(keep) * qvTempStorageChunkSize)) {
    while (fChunkCount > keep) {
      Unlink(fEmptyList, fChunkCount - 1);
      DropLastChunk();
    }
  }
  if (aChunk < fChunkCount && fSparse &&
      !PunchHole(fFile, int64_t(aChunk) * qvTempStorageChunkSize, qvTempStorageChunkSize) &&
      errno == EOPNOTSUPP)
    fSparse = false;
}

void TqvChunkedTempStorage::Read(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer)
{
  Validate(aHandle, aSizeClass);
  ReadSlot(aHandle, aSizeClass, aBuffer);
}

void TqvChunkedTempStorage::Release(TqvTempStorageHandle aHandle, int32_t aSizeClass)
{
  Validate(aHandle, aSizeClass);
  ReleaseSlot(aHandle, aSizeClass);
}

void TqvChunkedTempStorage::ReadAndRelease(TqvTempStorageHandle aHandle, int32_t aSizeClass,
                                           std::span<uint8_t> aBuffer)
{
  Validate(aHandle, aSizeClass);
  ReadSlot(aHandle, aSizeClass, aBuffer);
  ReleaseSlot(aHandle, aSizeClass);
}

// ---------------------------------------------------------------------------
// Start-up

void qvsrTempStorageInitialize()
{
  if (!qvTempStorageClass)
    qvTempStorageClass = &TqvChunkedTempStorage::ClassInfo;
}

void qvsrTempStorageFinalize()
{
  if (qvTempStorageClass == &TqvChunkedTempStorage::ClassInfo)
    qvTempStorageClass = nullptr;
}

}  // namespace quill
