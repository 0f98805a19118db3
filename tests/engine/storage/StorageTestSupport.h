// Test doubles of the storage tests: a small header format registered under
// the signature "TST!" (the real table formats come later), a transaction
// that commits and rolls back the way the server engine does, a journal
// engine that records what a commit hands it, and a fixture with a buffer
// manager, fixed memory figures and files in a temporary folder.
//
// Header block of the "TST!" format (little-endian):
//   0  4  "TST!"            16  1  block size index
//   4  4  0 (block number)  17  1  1: encrypted by the engine "ft4jGfqqqii"
//   8  8  LSN               32  4  block count (block 0 included)
//                           36  4  file version (ten-thousandths)
//                           64 48  the encryption engine's section
// Blocks of test files carry their own number at 4 and a payload byte at
// 100 that the tests set and check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "engine/storage/qvsrTransaction.h"
#include "tests/support/TestSupport.h"

namespace quill::test {

inline constexpr uint32_t kTestSignature = qvSignature("TST!");
inline constexpr int32_t kPayloadOffset = 100;
inline constexpr int32_t kEncryptedFlagOffset = 17;
inline constexpr int32_t kEncryptionSectionOffset = 64;

class TTestHeaderFactory : public TqvBaseFileHeaderAccessFactory {
  QV_CLASS_META(TTestHeaderFactory, TqvFileHeaderAccessFactoryClass)
 public:
  TTestHeaderFactory(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader);
  static TqvBaseFileHeaderAccessFactory* Create(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader)
  {
    return new TTestHeaderFactory(aSignature, aFile, aHeader);
  }
  uint32_t GetBlockCount(const uint8_t* aHeaderData) override;
  std::span<uint8_t> GetEncryptionSection(uint8_t* aHeaderData) override;
  const TqvFileHeaderAccessClass* GetHeaderAccessClass() const override;
};

// Appends blocks at the end and frees them by discarding them.
class TTestHeaderAccess : public TqvBaseFileHeaderAccess {
  QV_CLASS_META(TTestHeaderAccess, TqvFileHeaderAccessClass)
 public:
  using TqvBaseFileHeaderAccess::TqvBaseFileHeaderAccess;
  static TqvBaseFileHeaderAccess* Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                         TqvBlockAccess* aBlockAccess);
  uint32_t GetBlockCount() override;
  TqvPinnedBlock AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId) override;
  void FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock) override;
  int32_t FindSection(std::u16string_view aName, int32_t aSize, bool aOpenExisting, bool aCreate) override;
};

// Registers the "TST!" format for the lifetime of the object.
struct TTestFormatRegistration {
  TTestFormatRegistration();
  ~TTestFormatRegistration();
};

// Commit and rollback as the server engine does them: a nested level ends
// with CommitTransaction; the outermost commit writes through a flush list.
class TTestTransaction : public TqvBaseTransaction {
  QV_CLASS(TTestTransaction)
 public:
  using TqvBaseTransaction::TqvBaseTransaction;
  void Commit() override;
  void Rollback() override;
};
using TTransactionPtr = std::unique_ptr<TTestTransaction, TqvFreeObject>;
TTransactionPtr NewTransaction(TqvBufferManager& aManager, bool aSnapshot = false);

// What a commit handed the journal.
struct TJournalCall {
  explicit TJournalCall(std::string aKind) : Kind(std::move(aKind)) {}
  std::string Kind;  // "Begin", "Block", "Completed", "Finished", "Freed"
  std::u16string File;
  uint32_t Block = 0;
  bool HasBefore = false;
  std::vector<uint8_t> Before;
  std::vector<uint8_t> After;
  bool KeptFile = false;  // freed without Finish: a journal that may be complete stays
};

class TRecordingJournal : public TqvBaseJournalEngine {
  QV_CLASS_META(TRecordingJournal, TqvJournalEngineClass)
 public:
  explicit TRecordingJournal(std::vector<TJournalCall>* aLog) : TqvBaseJournalEngine(u"test.q$2"), fLog(aLog) {}
  ~TRecordingJournal() override;
  void BeginJournal() override { fLog->emplace_back("Begin"); }
  void JournalBlock(IqvJournalBlock& aBlock) override;
  void MarkCompleted() override
  {
    fLog->emplace_back("Completed");
    if (OnCompleted)
      OnCompleted();
  }
  void Finish() override
  {
    fFinished = true;
    fLog->emplace_back("Finished");
  }

  // Called when the journal is complete, and when the engine is freed
  // (after the files were written).
  std::function<void()> OnCompleted;
  std::function<void()> OnFreed;

 private:
  std::vector<TJournalCall>* fLog;
  bool fFinished = false;
};

// Stores blocks XOR-ed with a byte of their position: enough to tell the
// stored form from the image.
class TXorEncryptionEngine : public TqvBaseEncryptionEngine {
  QV_CLASS_META(TXorEncryptionEngine, TqvEncryptionEngineClass)
 public:
  static uint8_t Key(uint32_t aPosition) { return uint8_t(0xA5 ^ (aPosition >> 12)); }
  void EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t aPosition) override;
  void DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t aPosition) override;
};

struct TFileFree {
  void operator()(TqvBaseFile* aFile) const { aFile->Free(); }
};
using TFilePtr = std::unique_ptr<TqvBaseFile, TFileFree>;

// Fills a new block aNumber (usable size aUsable) of a test file.
using TBlockFill = std::function<void(uint32_t aNumber, uint8_t* aData, int32_t aUsable)>;

// A new table file aPath of the "TST!" format with aBlocks blocks (block 0
// included), created through a committed transaction of aManager and left
// open. Blocks carry "DATA", their number and payload byte = block number,
// unless aFill fills them. With aEngine, every block but block 0 is stored
// encrypted by it (a file that cannot be opened again with it); with
// aEngineName (qvBlowfishRC4EngineName) the file names its engine in the
// header and opens again encrypted.
TFilePtr CreateTestTable(TqvBufferManager& aManager, std::u16string_view aPath, uint32_t aBlocks,
                         int32_t aBlockSizeIndex = 0, std::unique_ptr<TqvBaseEncryptionEngine> aEngine = nullptr,
                         std::u16string_view aEngineName = {}, const TBlockFill& aFill = {});

// Fixed memory figures: 16 GB of physical memory, 128 TB of address space.
platform::TMemoryStatusEx FixedMemoryStatus();

class StorageTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::u16string Path(const std::string& aName) const;
  // A new table file of the "TST!" format with aBlocks blocks (block 0
  // included), each carrying its number and payload byte = block number,
  // created through a committed transaction.
  // With aEngine, every block but block 0 is stored encrypted by it.
  TFilePtr CreateTestFile(const std::string& aName, uint32_t aBlocks, int32_t aBlockSizeIndex = 0,
                          std::unique_ptr<TqvBaseEncryptionEngine> aEngine = nullptr);
  // Opens an existing file of the folder.
  TFilePtr OpenFile(const std::string& aName);
  // A file of raw blocks without any header format.
  TFilePtr CreateRawFile(const std::string& aName, uint32_t aBlocks);
  // Reads one block of a file from the disk.
  std::vector<uint8_t> ReadDiskBlock(const std::string& aName, uint32_t aBlock, int32_t aBlockSizeIndex = 0) const;
  uint8_t Payload(TqvBufferManager& aManager, TqvBaseFile* aFile, uint32_t aBlock,
                  TqvBaseTransaction* aTransaction = nullptr);
  void SetPayload(TqvBaseFile* aFile, uint32_t aBlock, TqvBaseTransaction* aTransaction, uint8_t aValue);

  std::unique_ptr<TqvBufferManager, TqvFreeObject> fManager;
  std::unique_ptr<TTestFormatRegistration> fFormat;
  TqvMemoryStatusProc fPreviousMemoryProc = nullptr;
};

uint32_t ReadU32(const uint8_t* aData);
int64_t ReadI64(const uint8_t* aData);

// What a crash of the crash campaigns keeps on the disk (platform::
// TFileFaults): what was synced (power loss), that and the first 512 bytes
// of the latest unsynced write (a torn write), or everything written (the
// process died, the machine did not). ckReordered: what was synced, the
// latest unsynced write whole and the first 512 bytes of the one before it
// (a disk that wrote out of order); the campaigns of the commit protocol
// meet it too (kCommitCrashKinds), since only it shows a sync left out
// between two writes whose order the recovery relies on.
enum class TCrashKeeps : uint8_t { ckSynced, ckTorn, ckWritten, ckReordered };
inline constexpr TCrashKeeps kCrashKinds[] = {TCrashKeeps::ckSynced, TCrashKeeps::ckTorn, TCrashKeeps::ckWritten};
inline constexpr TCrashKeeps kCommitCrashKinds[] = {TCrashKeeps::ckSynced, TCrashKeeps::ckTorn,
                                                    TCrashKeeps::ckWritten, TCrashKeeps::ckReordered};
inline constexpr int64_t kTornBytes = 512;
// Ends the crash as aKeeps says: a power loss, or the hook disarmed.
void EndCrash(TCrashKeeps aKeeps);
const char* CrashKindText(TCrashKeeps aKeeps);

// The journal files of aDir ("*.q$2", and "*.q$2~" for one still under its
// working name) that hold anything, sorted. A process killed right after it
// created its journal leaves an empty one.
std::vector<std::string> JournalsLeft(const std::filesystem::path& aDir);

}  // namespace quill::test
