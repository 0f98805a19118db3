// Temporary storage: where the buffer manager puts block images it has to
// push out of memory but cannot write to their own file (changed, new or
// in-memory blocks), and from where it reads them back.
//
// TqvBaseTempStorage is the interface; TqvNullTempStorage stores nothing (no
// temporary storage configured); TqvChunkedTempStorage keeps the images in
// one temporary file that nobody else can see and that goes away with its
// descriptor. qvTempStorageClass names the class the buffer manager makes;
// start-up sets it to TqvChunkedTempStorage when it is still empty.
//
// Size classes are the block-size indices of table files plus one class for
// a whole chunk:
//
//   class  slot bytes  pages per slot  slots per chunk
//     0        4096           1             1024
//     1        8192           2              512
//     2       16384           4              256
//     3       32768           8              128
//     4       65536          16               64
//     5     4194304        1024                1
//
// The file is a row of chunks of 4 MiB (1024 pages of 4096 bytes); each
// chunk serves one size class at a time. A stored image is known by its
// handle, chunk x 1024 + the page number of its slot's first page, and its
// bytes lie at file offset handle x 4096. The storage has no lock of its
// own: the buffer manager serialises the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseTempStorageException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvChunkedTempStorageException, EqvBaseTempStorageException)

// A stored image's handle; -1 stands for none.
using TqvTempStorageHandle = int32_t;
constexpr TqvTempStorageHandle qvNoTempStorageHandle = -1;

constexpr int32_t qvTempStorageSizeClasses = 6;
constexpr int32_t qvTempStoragePageSize = 4096;
constexpr int32_t qvTempStorageChunkPages = 1024;
constexpr int64_t qvTempStorageChunkSize = int64_t(qvTempStoragePageSize) * qvTempStorageChunkPages;

// Slot bytes, pages per slot and slots per chunk of a size class (0 to 5).
constexpr int32_t qvTempStorageSlotPages(int32_t aSizeClass)
{
  return aSizeClass == 5 ? qvTempStorageChunkPages : int32_t(1) << aSizeClass;
}
constexpr int32_t qvTempStorageSlotBytes(int32_t aSizeClass)
{
  return qvTempStorageSlotPages(aSizeClass) * qvTempStoragePageSize;
}
constexpr int32_t qvTempStorageSlotsPerChunk(int32_t aSizeClass)
{
  return qvTempStorageChunkPages / qvTempStorageSlotPages(aSizeClass);
}

class TqvBaseTempStorage;

// Class record of temporary storages: the virtual constructor (the folder
// that holds the storage's file); nullptr for abstract classes.
struct TqvTempStorageClass : platform::TClass {
  TqvBaseTempStorage* (*Create)(std::u16string_view aPath);
};

class TqvBaseTempStorage : public TqvObject {
  QV_CLASS_META(TqvBaseTempStorage, TqvTempStorageClass)
 public:
  TqvBaseTempStorage() = default;

  // Bytes of the storage (64-bit).
  virtual int64_t GetSize() const = 0;
  // Bytes of the stored images.
  virtual int64_t GetInUse() const = 0;
  // Whether the storage can store anything at all.
  virtual bool IsAvailable() const = 0;
  // Reads the image back into aBuffer (at least the slot bytes of the
  // class) and frees its slot.
  virtual void ReadAndRelease(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) = 0;
  // Reads the image into aBuffer and keeps it stored.
  virtual void Read(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) = 0;
  // Frees the image's slot.
  virtual void Release(TqvTempStorageHandle aHandle, int32_t aSizeClass) = 0;
  // Stores the first slot bytes of aBuffer and answers the handle.
  virtual TqvTempStorageHandle Write(std::span<const uint8_t> aBuffer, int32_t aSizeClass) = 0;

  // Whether one more image of the size class can be stored without taking
  // the storage past its size limit; Write refuses exactly when this is
  // false.
  virtual bool HasRoom(int32_t aSizeClass) const = 0;
  // The size limit in bytes; negative means none (the initial state). The
  // buffer manager sets it from its temporary store size.
  int64_t GetMaxSize() const { return fMaxSize; }
  void SetMaxSize(int64_t aMaxSize) { fMaxSize = aMaxSize; }

 private:
  int64_t fMaxSize = -1;
};

// Stores nothing: never has room, and the store operations raise
// EqvServerException 12289.
class TqvNullTempStorage : public TqvBaseTempStorage {
  QV_CLASS_META(TqvNullTempStorage, TqvTempStorageClass)
 public:
  TqvNullTempStorage() = default;
  static TqvBaseTempStorage* Create(std::u16string_view aPath);

  int64_t GetSize() const override { return 0; }
  int64_t GetInUse() const override { return 0; }
  bool IsAvailable() const override { return false; }
  void ReadAndRelease(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) override;
  void Read(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) override;
  void Release(TqvTempStorageHandle aHandle, int32_t aSizeClass) override;
  TqvTempStorageHandle Write(std::span<const uint8_t> aBuffer, int32_t aSizeClass) override;
  bool HasRoom(int32_t) const override { return false; }
};

// Keeps the images in chunks of one temporary file. Errors: a handle that
// does not name a stored image of the given class raises 15496; a write
// beyond the size limit (or beyond the handles' range) raises 15497; a
// failed system call raises the operating-system error with an action text
// "Temporary Storage Manager/<call>/<step>".
class TqvChunkedTempStorage : public TqvBaseTempStorage {
  QV_CLASS_META(TqvChunkedTempStorage, TqvTempStorageClass)
 public:
  // Creates the file in the folder aPath (empty: the current folder).
  explicit TqvChunkedTempStorage(std::u16string_view aPath);
  ~TqvChunkedTempStorage() override;
  static TqvBaseTempStorage* Create(std::u16string_view aPath);

  int64_t GetSize() const override;
  int64_t GetInUse() const override { return fInUse; }
  bool IsAvailable() const override { return true; }
  void ReadAndRelease(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) override;
  void Read(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer) override;
  void Release(TqvTempStorageHandle aHandle, int32_t aSizeClass) override;
  TqvTempStorageHandle Write(std::span<const uint8_t> aBuffer, int32_t aSizeClass) override;
  bool HasRoom(int32_t aSizeClass) const override;

  // Whether released chunks inside the file give their disk space back.
  bool GetSparse() const { return fSparse; }

 private:
  struct TChunkEntry;
  struct TInfoBlock;

  TChunkEntry& Chunk(int32_t aChunk) const;
  int32_t ChunkLimit() const;
  void Unlink(int32_t& aHead, int32_t aChunk);
  void Push(int32_t& aHead, int32_t aChunk);
  int32_t FindChunk(int32_t aSizeClass);
  int32_t AppendChunk();
  void DropLastChunk();
  void Prepare(int32_t aChunk, int32_t aSizeClass);
  void ReleaseChunk(int32_t aChunk);
  void Validate(TqvTempStorageHandle aHandle, int32_t aSizeClass) const;
  void ReadSlot(TqvTempStorageHandle aHandle, int32_t aSizeClass, std::span<uint8_t> aBuffer);
  void ReleaseSlot(TqvTempStorageHandle aHandle, int32_t aSizeClass);

  int fFile = -1;
  bool fSparse = false;
  int64_t fInUse = 0;
  // The chunk table: entry i is entry i mod 29 of info block i div 29.
  std::vector<std::unique_ptr<TInfoBlock>> fInfoBlocks;
  int32_t fChunkCount = 0;
  // Per size class, the chunks of that class with a free slot; the chunks
  // that hold nothing. -1 = none.
  int32_t fClassLists[qvTempStorageSizeClasses] = {-1, -1, -1, -1, -1, -1};
  int32_t fEmptyList = -1;
};

// The class the buffer manager makes its temporary storage of; nullptr for
// none. Set and cleared only by start-up and shut-down.
extern const TqvTempStorageClass* qvTempStorageClass;

void qvsrTempStorageInitialize();
void qvsrTempStorageFinalize();

}  // namespace quill
