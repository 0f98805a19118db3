// The storage engine's object for one file (TqvBaseFile): its name and
// folder, block size, encryption engine and header format, the abstract file
// operations that the file layer (qvsrFileImplWin32) implements on the
// operating system, and the places where the buffer manager and the
// transactions keep their bookkeeping for the file. Also the header-access
// factories, one class per header signature (the first 4 bytes of block 0),
// registered by signature; the interface through which the file layer
// reaches the buffer manager's cached blocks; and the pooled block-sized
// buffers that reads and writes borrow.
//
// Blocks. A file is a sequence of blocks of 4096 << index bytes (index 0 to
// 4); block N lies at byte offset N << (12 + index). Every block of a table
// file carries its own block number in bytes 4 to 7 (little-endian). Block 0
// is the header block and is never encrypted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"

namespace quill::platform {
class TStringList;
}

namespace quill {

class TqvBaseFile;
class TqvBaseEncryptionEngine;
class TqvBaseFileHeaderAccessFactory;
class TqvBaseFileHeaderAccess;
struct TqvFileHeaderAccessClass;
class TqvBlockAccess;
class TqvDataDictionary;
// Of the buffer manager (qvsrBufferManager): the cache entry of one block of
// one file, and the cache's lookup nodes.
class TqvReadOnlyBlock;
class TqvBufferManager;
struct TqvBlockLookupNode;
// Of the transactions (qvsrBufferManager).
class TqvBaseTransaction;
class TqvBaseTransactionLevel;
class TqvFileSnapShotLink;
// Of the temporary storage (engines/qvsrTempStorage).
class TqvBaseTempStorage;

QV_DECLARE_EXCEPTION(EqvBaseFileException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvFileHeaderAccessException, EqvBaseException)

// The engine version that writes files, in ten-thousandths (3.0400).
inline constexpr int32_t qvEngineFileVersion = 30400;

inline constexpr int32_t qvMaxBlockSizeIndex = 4;
inline constexpr int32_t BlockShift(int32_t aBlockSizeIndex) noexcept
{
  return 12 + aBlockSizeIndex;
}
inline constexpr int32_t BlockSize(int32_t aBlockSizeIndex) noexcept
{
  return 4096 << aBlockSizeIndex;
}

// A header signature as the 32-bit value of its 4 bytes (little-endian):
// qvSignature("QV!2").
constexpr uint32_t qvSignature(const char (&aText)[5]) noexcept
{
  return uint32_t(uint8_t(aText[0])) | uint32_t(uint8_t(aText[1])) << 8 | uint32_t(uint8_t(aText[2])) << 16 |
         uint32_t(uint8_t(aText[3])) << 24;
}

// The file's options.
enum class TqvFileOptions : uint8_t {
  foNone = 0,
  // No operating-system file: nothing is read, written, flushed or closed.
  foInMemory = 0x01,
  // Set by the server engine: an in-memory file keeps block snapshot images.
  foKeepSnapshotImages = 0x02,
  // Bulk work (restructure, recovery): a flush without write-through does not
  // hand the file to the flush thread.
  foNoDeferredFlush = 0x04,
};
using enum TqvFileOptions;
constexpr TqvFileOptions operator|(TqvFileOptions a, TqvFileOptions b) noexcept
{
  return static_cast<TqvFileOptions>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr TqvFileOptions operator&(TqvFileOptions a, TqvFileOptions b) noexcept
{
  return static_cast<TqvFileOptions>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
constexpr bool Includes(TqvFileOptions aSet, TqvFileOptions aFlags) noexcept
{
  return (aSet & aFlags) == aFlags;
}

// How a file is opened, and what other opens of it may do meanwhile.
enum class TqvFileMode : uint8_t { fmRead = 0, fmWrite = 1, fmReadWrite = 2 };
enum class TqvFileShare : uint8_t { fsNone = 0, fsReadWrite = 1, fsRead = 2 };

// What the file layer needs of the buffer manager for the blocks it reads
// and writes. The buffer manager implements it; a block object (the cache
// entry of one block of one file) is opaque to the file layer.
class IqvFileBlockCache {
 public:
  // The block's number in its file.
  virtual uint32_t GetBlockNumber(const TqvReadOnlyBlock* aBlock) const = 0;
  // The block's mapped cache memory (one block of the file's block size)
  // into which ReadCacheBlock reads its image.
  virtual uint8_t* GetBlockMemory(TqvReadOnlyBlock* aBlock) = 0;
  // The block's image for writing. When it is not mapped, it is mapped under
  // the buffer manager's padlock, relinked without counting an access, and
  // the cache is trimmed (unforced).
  virtual const uint8_t* MapBlockForWrite(TqvReadOnlyBlock* aBlock) = 0;
  // Sets or clears the block's write-pending mark.
  virtual void SetWritePending(TqvReadOnlyBlock* aBlock, bool aPending) = 0;
  // Gives up a pending write: the block's newest snapshot image becomes its
  // committed image again, or, without snapshots, its entry leaves the cache
  // so that the file's version is read again.
  virtual void DropPendingWrite(TqvReadOnlyBlock* aBlock) = 0;
  // The "Blocks Read" and "Blocks Written" counters (interlocked; called
  // outside the buffer manager's padlock).
  virtual void CountBlocksRead(int64_t aCount) = 0;
  virtual void CountBlocksWritten(int64_t aCount) = 0;
  // The file object is about to be freed: everything the cache keeps for it
  // (cached blocks, pending writes, snapshot links) goes.
  virtual void ReleaseFile(TqvBaseFile* aFile) noexcept { (void)aFile; }

 protected:
  ~IqvFileBlockCache() = default;
};

// A block-sized buffer lent for the lifetime of the object from the pool of
// its block size (one lock-free pool per size; buffers are kept for reuse
// until the storage engine shuts down).
class TqvPooledBlockBuffer {
 public:
  explicit TqvPooledBlockBuffer(int32_t aBlockSizeIndex);
  ~TqvPooledBlockBuffer();
  TqvPooledBlockBuffer(const TqvPooledBlockBuffer&) = delete;
  TqvPooledBlockBuffer& operator=(const TqvPooledBlockBuffer&) = delete;

  uint8_t* Data() const noexcept { return fData; }
  int32_t Size() const noexcept { return BlockSize(fBlockSizeIndex); }

 private:
  int32_t fBlockSizeIndex;
  uint8_t* fData;
};

// Class record of file objects: the virtual constructor.
struct TqvFileInfoClass : platform::TClass {
  TqvBaseFile* (*Create)();
};

// The classes of which CreateFileInfo makes file objects; the file layer's
// start-up sets them when they are unset.
extern const TqvFileInfoClass* DefaultFileInfoClass;
extern const TqvFileInfoClass* TableFileInfoClass;

// Called by ScanBlocks for each block: the block number and the block's
// data, nullptr when the block could not be read. Answers 1 to stop.
using TqvScanBlocksCallback = std::function<int32_t(uint32_t aBlockNumber, const uint8_t* aData)>;

class TqvBaseFile : public TqvObject {
  QV_CLASS_META(TqvBaseFile, TqvFileInfoClass)
 public:
  TqvBaseFile() = default;
  ~TqvBaseFile() override;
  // Lets the buffer manager forget the file (its cached blocks and snapshot
  // links). Subclasses that override it call it first.
  void BeforeDestruction() override;

  // A file object of TableFileInfoClass (aTableFile) or DefaultFileInfoClass
  // for aFileName, its directory the expanded folder of the name with a
  // trailing delimiter, with the buffer manager (nullptr for journal and
  // recovery files). Free it with Free().
  static TqvBaseFile* CreateFileInfo(bool aTableFile, std::u16string_view aFileName,
                                     IqvFileBlockCache* aBufferManager);

  // aName trimmed; a name that starts with the path delimiter is absolute
  // and stays as it is (there are no drive letters or network names here);
  // any other name is taken relative to the file's directory.
  virtual std::u16string ExpandRelativeName(std::u16string_view aName) const;

  // The file operations, implemented by the file layer.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Grows the file for the blocks waiting to be written (before a commit
  // writes them).
  virtual void ExtendFile() = 0;
  // Writes the blocks waiting to be written; with aWriteThrough the file's
  // data is on the disk when it returns, else the flush thread flushes it
  // soon.
  virtual void FlushBlocks(bool aWriteThrough) = 0;
  virtual void Open(TqvFileMode aMode, TqvFileShare aShare, bool aCreate, bool aWriteThrough) = 0;
  virtual int64_t SeekToEnd() = 0;
  virtual int64_t GetSize() = 0;
  virtual int32_t Read(int32_t aCount, void* aBuffer) = 0;
  virtual void ReadExact(int32_t aCount, void* aBuffer) = 0;
  virtual int32_t ReadAt(int32_t aCount, void* aBuffer, int64_t aPosition) = 0;
  virtual void ReadExactAt(int32_t aCount, void* aBuffer, int64_t aPosition) = 0;
  virtual void WriteExact(int32_t aCount, const void* aBuffer) = 0;
  virtual void WriteExactAt(int32_t aCount, const void* aBuffer, int64_t aPosition) = 0;
  // The largest size a file can have on the file's volume; 0 when unknown.
  virtual int64_t GetMaxFileSize() = 0;
  // ReadExactAt; then, for a position other than 0 of an encrypted file,
  // the data decrypted in place.
  virtual void ReadDecrypted(int32_t aCount, void* aBuffer, int64_t aPosition) = 0;
  // For a position other than 0 of an encrypted file, the data encrypted
  // into a pooled buffer; then WriteExactAt.
  virtual void WriteEncrypted(int32_t aCount, const void* aBuffer, int64_t aPosition) = 0;
  // Reads the block's image into its cache memory.
  virtual void ReadCacheBlock(TqvReadOnlyBlock* aBlock) = 0;
  // Marks the block write-pending and queues it for FlushBlocks.
  virtual void QueueBlockWrite(TqvReadOnlyBlock* aBlock) = 0;
  // Gives up every queued block (the cache drops it) and empties the queue.
  virtual void ClearPendingWrites() = 0;
  // Stops reading blocks ahead: waits for a block being read and drops the
  // blocks read ahead. Called before the blocks the file answers could
  // change otherwise than by its writes.
  virtual void EndReadAhead() noexcept {}

  // Opens the header of an existing file (the buffer manager runs it when
  // block 0 is first needed): reads the first 4096 bytes, makes the factory
  // of their signature (which copies the header's values into the file),
  // reads block 0 again at its real size, refuses a header that counts more
  // blocks than the file holds (9992), refuses a file of a newer engine
  // version (15415), sets the maximum block count and creates the file's
  // encryption engine with aPasswords. The factory is freed again when a
  // later step fails.
  void ReadHeader(const platform::TStringList& aPasswords);
  // Makes the header of a new file: a fresh block 0 in aTransaction (not
  // read from disk), the factory of aSignature (which initialises it) and,
  // when the file names one, the encryption engine for a new file.
  void InitHeaderAccess(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                        uint32_t aSignature);

  // The file size in blocks (whole blocks only).
  int64_t GetBlockCount();
  // Reads block 0, 1, 2, ... with ReadDecrypted into one pooled buffer and
  // calls aCallback for each, until it answers 1 or the blocks are
  // exhausted; answers its last answer (0 when there was no block).
  int32_t ScanBlocks(const TqvScanBlocksCallback& aCallback);

  // Properties.
  const std::u16string& GetName() const noexcept { return fName; }
  void SetName(std::u16string_view aName) { fName = aName; }
  const std::u16string& GetDirectory() const noexcept { return fDirectory; }
  IqvFileBlockCache* GetBufferManager() const noexcept { return fBufferManager; }
  TqvFileOptions GetOptions() const noexcept { return fOptions; }
  void SetOptions(TqvFileOptions aOptions) noexcept { fOptions = aOptions; }
  bool InMemory() const noexcept { return Includes(fOptions, foInMemory); }

  uint32_t GetHeaderSignature() const noexcept { return fHeaderSignature; }
  void SetHeaderSignature(uint32_t aSignature) noexcept { fHeaderSignature = aSignature; }
  const std::u16string& GetEncryptionEngineName() const noexcept { return fEncryptionEngineName; }
  void SetEncryptionEngineName(std::u16string_view aName) { fEncryptionEngineName = aName; }
  const std::u16string& GetSecondEngineName() const noexcept { return fSecondEngineName; }
  void SetSecondEngineName(std::u16string_view aName) { fSecondEngineName = aName; }
  // 0 user side, 1 server side.
  int32_t GetEngineRegistryIndex() const noexcept { return fEngineRegistryIndex; }
  void SetEngineRegistryIndex(int32_t aIndex) noexcept { fEngineRegistryIndex = aIndex; }
  int32_t GetFileVersion() const noexcept { return fFileVersion; }
  void SetFileVersion(int32_t aVersion) noexcept { fFileVersion = aVersion; }

  TqvBaseEncryptionEngine* GetEncryptionEngine() const noexcept { return fEncryptionEngine.get(); }
  void SetEncryptionEngine(std::unique_ptr<TqvBaseEncryptionEngine> aEngine);
  TqvBaseFileHeaderAccessFactory* GetHeaderAccessFactory() const noexcept { return fHeaderAccessFactory.get(); }
  void SetHeaderAccessFactory(std::unique_ptr<TqvBaseFileHeaderAccessFactory> aFactory);

  int32_t GetBlockSizeIndex() const noexcept { return fBlockSizeIndex; }
  // 0 to 4; anything else is an assertion failure.
  void SetBlockSizeIndex(int32_t aIndex);
  int32_t GetBlockSize() const noexcept { return BlockSize(fBlockSizeIndex); }
  int32_t GetBlockShift() const noexcept { return BlockShift(fBlockSizeIndex); }
  int32_t GetUsableBlockSize() const noexcept { return fUsableBlockSize; }
  void SetUsableBlockSize(int32_t aSize) noexcept { fUsableBlockSize = aSize; }
  uint32_t GetMaxBlockCount() const noexcept { return fMaxBlockCount; }
  void SetMaxBlockCount(uint32_t aCount) noexcept { fMaxBlockCount = aCount; }
  uint32_t GetCommittedBlockCount() const noexcept { return fCommittedBlockCount; }
  void SetCommittedBlockCount(uint32_t aCount) noexcept { fCommittedBlockCount = aCount; }
  // The block count as the transaction that is changing the file sees it
  // (the header format raises it when it appends a block).
  uint32_t GetTransactionBlockCount() const noexcept { return fTransactionBlockCount; }
  void SetTransactionBlockCount(uint32_t aCount) noexcept { fTransactionBlockCount = aCount; }
  // The highest owner id a block of the file may carry: the data
  // dictionary's current id, set when the table is created or opened.
  int32_t GetHighestOwnerId() const noexcept { return fHighestOwnerId; }
  void SetHighestOwnerId(int32_t aId) noexcept { fHighestOwnerId = aId; }
  // The transaction that is changing the file; nullptr when none.
  TqvBaseTransaction* GetTransaction() const noexcept { return fTransaction; }
  // Set when writing a journalled commit to the file failed: the file's
  // journal stays for recovery, and the file takes no further commits until
  // it has been closed and its folder recovered.
  bool GetNeedsRecovery() const noexcept { return fNeedsRecovery.load(std::memory_order_acquire); }
  // Set when such a failed commit could not be undone in the file either:
  // the file's blocks are read no more (9218) until the file is opened
  // again after its folder's recovery.
  bool GetRefusesReads() const noexcept { return fRefusesReads.load(std::memory_order_acquire); }
  // The server's counter of the file's block snapshots (nullptr: none).
  void SetBlockSnapshotCounter(int32_t* aCounter) noexcept { fBlockSnapshotCount = aCounter; }
  // Initial size and grow size in blocks (both at least 1).
  uint32_t GetInitialSize() const noexcept { return fInitialSize; }
  void SetInitialSize(uint32_t aBlocks) noexcept { fInitialSize = aBlocks > 0 ? aBlocks : 1; }
  uint32_t GetGrowSize() const noexcept { return fGrowSize; }
  void SetGrowSize(uint32_t aBlocks) noexcept { fGrowSize = aBlocks > 0 ? aBlocks : 1; }

 protected:
  std::u16string fName;
  std::u16string fDirectory;
  IqvFileBlockCache* fBufferManager = nullptr;
  TqvFileOptions fOptions = foNone;

 private:
  uint32_t fHeaderSignature = 0;
  std::u16string fEncryptionEngineName;
  std::u16string fSecondEngineName;
  int32_t fEngineRegistryIndex = 0;
  int32_t fFileVersion = 0;
  std::unique_ptr<TqvBaseEncryptionEngine> fEncryptionEngine;
  std::unique_ptr<TqvBaseFileHeaderAccessFactory> fHeaderAccessFactory;
  int32_t fBlockSizeIndex = 0;
  int32_t fUsableBlockSize = 0;
  uint32_t fMaxBlockCount = 0;
  uint32_t fCommittedBlockCount = 0;
  uint32_t fInitialSize = 1;
  uint32_t fGrowSize = 1;
  int32_t fHighestOwnerId = 0;

  // Bookkeeping of the buffer manager and of the transactions, kept by them
  // (qvsrBufferManager).
  friend class TqvBufferManager;
  friend class TqvBaseTransaction;
  friend class TqvFlushList;
  friend class TqvBlockAccess;
  TqvBaseTempStorage* fTempStorage = nullptr;
  std::atomic<bool> fNeedsRecovery{false};
  std::atomic<bool> fRefusesReads{false};
  // Transaction membership: the changing transaction, the level of its last
  // joining change, the neighbours in its file list, and the block count as
  // that transaction sees it.
  TqvBaseTransaction* fTransaction = nullptr;
  TqvBaseTransactionLevel* fTransactionLevel = nullptr;
  TqvBaseFile* fTransactionPrev = nullptr;
  TqvBaseFile* fTransactionNext = nullptr;
  uint32_t fTransactionBlockCount = 0;
  // Cached blocks: the list of the file's entries, the entry of block 0, the
  // root of the lookup table for all other blocks (indexed by the top byte
  // of the block number) and the list of the file's lookup nodes.
  TqvReadOnlyBlock* fFirstBlock = nullptr;
  TqvReadOnlyBlock* fLastBlock = nullptr;
  TqvReadOnlyBlock* fBlock0 = nullptr;
  std::array<TqvBlockLookupNode*, 256> fLookupRoot{};
  TqvBlockLookupNode* fFirstNode = nullptr;
  TqvBlockLookupNode* fLastNode = nullptr;
  // Snapshots: the counter, the file snapshot links (oldest to newest), the
  // links by snapshot identifier, the bit set of identifiers that have a
  // link, and the server's counter of the file's block snapshots.
  uint32_t fSnapshotCounter = 0;
  TqvFileSnapShotLink* fFirstSnapshotLink = nullptr;
  TqvFileSnapShotLink* fLastSnapshotLink = nullptr;
  std::vector<TqvFileSnapShotLink*> fSnapshotLinks;
  std::vector<uint8_t> fSnapshotBits;
  int32_t* fBlockSnapshotCount = nullptr;
};

// Class record of header-access factories: the virtual constructor and the
// class functions.
struct TqvFileHeaderAccessFactoryClass : platform::TClass {
  // Makes the factory of a file: aSignature is the header signature,
  // aHeaderData block 0 (at least 4096 bytes; the format's factory reads or
  // initialises it). nullptr for abstract classes.
  TqvBaseFileHeaderAccessFactory* (*Create)(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeaderData);
  // Checks a data dictionary for a table of this format; aCreating when a
  // new file is to be made.
  void (*CheckDictionary)(TqvDataDictionary* aDictionary, bool aCreating);
  // Bytes the format reserves in every block.
  int32_t (*GetBlockOverhead)();
};

// One object per open file, of the class registered for its header
// signature. The header-access objects through which sub-engines read and
// change the header are created by the header format (qvseHeaderAccess).
class TqvBaseFileHeaderAccessFactory : public TqvObject {
  QV_CLASS_META(TqvBaseFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass)
 public:
  explicit TqvBaseFileHeaderAccessFactory(TqvBaseFile* aFile) : fFile(aFile) {}

  TqvBaseFile* GetFile() const noexcept { return fFile; }

  // Class functions of the base: nothing to check; no overhead.
  static void CheckDictionary(TqvDataDictionary* aDictionary, bool aCreating);
  static int32_t GetBlockOverhead();

  // The block number stored in the block's header must be aBlockNumber; with
  // aExpectedOwnerId 0 a stored 0 (a block never written) passes too. Else
  // 8962. Formats with block owners also check the owner when
  // aExpectedOwnerId is not 0.
  virtual void CheckBlockHeader(const uint8_t* aData, uint32_t aBlockNumber, int32_t aExpectedOwnerId);
  // The stored block number must be aBlockNumber, else 8962.
  virtual void CheckBlockNumber(const uint8_t* aData, uint32_t aBlockNumber);
  // The owner identifier of a block; 0 in the base.
  virtual int32_t GetBlockOwnerId(const uint8_t* aData);
  // The file's block count as its header block records it.
  virtual uint32_t GetBlockCount(const uint8_t* aHeaderData) = 0;
  // The encryption engine's section of the header block; empty in the base.
  virtual std::span<uint8_t> GetEncryptionSection(uint8_t* aHeaderData);
  // The class of the format's header accesses; every format answers its
  // own (the base has none).
  virtual const TqvFileHeaderAccessClass* GetHeaderAccessClass() const;
  // A header access of GetHeaderAccessClass on aBlockAccess, which must
  // belong to the factory's file (qvsrBlockAccess).
  virtual std::unique_ptr<TqvBaseFileHeaderAccess> CreateHeaderAccess(TqvBaseTransaction* aTransaction,
                                                                      bool aForUpdate, TqvBlockAccess* aBlockAccess);

  // The registry. aSignature is the value of the 4 signature bytes
  // (qvSignature); signatures are compared byte for byte.
  // Adds aClass under the signature; a registered signature raises the
  // string list's duplicate error.
  static void RegisterFactory(const TqvFileHeaderAccessFactoryClass& aClass, uint32_t aSignature);
  // Removes every entry of aClass; the last one frees the registry.
  static void UnregisterFactory(const TqvFileHeaderAccessFactoryClass& aClass);
  // The factory of the class registered for aSignature, or, when aSignature
  // is 0, for the first 4 bytes of aHeaderData, made with aSignature (0 for
  // an existing file, whose header the factory reads; a signature for a new
  // one, whose header it initialises in a block as the buffer manager's
  // GetNewBlock hands it out). 15414 when no factory is registered
  // at all, 9992 naming the file when the signature is unknown.
  static std::unique_ptr<TqvBaseFileHeaderAccessFactory> CreateForSignature(uint32_t aSignature,
                                                                            uint8_t* aHeaderData,
                                                                            TqvBaseFile* aFile);
  // The class registered for the dictionary's header signature aSignature
  // (15414 when no factory is registered at all, 15504 when the signature
  // has none) checks the dictionary. The file layer does not look
  // into dictionaries, so the caller passes the dictionary's signature.
  static void CheckDictionary(uint32_t aSignature, TqvDataDictionary* aDictionary, bool aCreating);
  // The block overhead of the class registered for aSignature (15414,
  // 15504 as above).
  static int32_t GetBlockOverhead(uint32_t aSignature);

 protected:
  // Raises 8962 for a block whose header names another block.
  [[noreturn]] void RaiseBlockNumberMismatch(uint32_t aExpected, uint32_t aStored) const;

 private:
  TqvBaseFile* fFile;
};

// A new name for a private working file of this process in aFolder (which
// ends with a path delimiter): aPrefix, the process id, "_", a number of the
// process and ".tmp", that no file has in any letter case. The name is
// taken by creating the empty file exclusively; failures raise the OS error
// with aAction. aNativeName receives the file's path for
// platform::DeleteNativeFile (set when the file is made: the owner can always
// delete it without allocating).
std::u16string qvReservePrivateFileName(const std::u16string& aFolder, std::u16string_view aPrefix,
                                        std::u16string_view aAction, std::string& aNativeName);

// Unit start and end: the pools of block buffers, and the factory registry
// (freed at the end if factories are still registered).
void qvsrBaseFileInitialize();
void qvsrBaseFileFinalize();

}  // namespace quill
