/*
 * Gives the storage tests a minimal table format, an XOR cipher, a transaction, a journal that
 * records its calls, and a fixture that builds and inspects tables. The header block holds all
 * state of the format: the factory writes or reads it, and the header access moves its block count
 * as blocks are allocated. CreateTestTable runs the whole path: open, header, allocation through
 * the header access, commit. The format has to be registered under kTestSignature before a table
 * is made, which SetUp does. The helpers at the end stage a crash and list the journals it left.
 */
#include "tests/engine/storage/StorageTestSupport.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvseEncryptionEngineBlowfishRC4.h"
#include "platform/FileFaults.h"
#include "platform/StringList.h"

namespace quill::test {

// The trailing arguments are the functions callable through the class without an object. The
// cipher and the journal pass nullptr where the header classes pass Create, so tests construct
// those two objects themselves.
QV_IMPLEMENT_CLASS_META(TTestHeaderFactory, TqvBaseFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass,
                        &TTestHeaderFactory::Create, &TqvBaseFileHeaderAccessFactory::CheckDictionary,
                        &TqvBaseFileHeaderAccessFactory::GetBlockOverhead)
QV_IMPLEMENT_CLASS_META(TTestHeaderAccess, TqvBaseFileHeaderAccess, TqvFileHeaderAccessClass,
                        &TTestHeaderAccess::Create)
QV_IMPLEMENT_CLASS(TTestTransaction, TqvBaseTransaction)
QV_IMPLEMENT_CLASS_META(TXorEncryptionEngine, TqvBaseEncryptionEngine, TqvEncryptionEngineClass, nullptr,
                        &TqvBaseEncryptionEngine::GetBlockTrailerSize, &TqvBaseEncryptionEngine::GetHeaderSectionSize)
QV_IMPLEMENT_CLASS_META(TRecordingJournal, TqvBaseJournalEngine, TqvJournalEngineClass, nullptr,
                        &TqvBaseJournalEngine::Recover)

uint32_t ReadU32(const uint8_t* aData)
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

// Little-endian, built from the top byte down in an unsigned value so that no shift touches a sign
// bit. Bytes 01 00 .. 00 give 1, and eight bytes FF give -1.
int64_t ReadI64(const uint8_t* aData)
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aData[i];
  return int64_t(value);
}

namespace {

void WriteU32(uint8_t* aData, uint32_t aValue)
{
  for (int i = 0; i < 4; ++i)
    aData[i] = uint8_t(aValue >> (8 * i));
}

bool FixedMemory(platform::TMemoryStatusEx& aStatus)
{
  aStatus = FixedMemoryStatus();
  return true;
}

}  // namespace

// Constant figures, 16 GiB physical with 8 free and 128 TiB virtual with 127 free, so that
// whatever is sized from memory comes out the same on every machine. The casts widen before the
// shift; 16 << 30 does not fit an int.
platform::TMemoryStatusEx FixedMemoryStatus()
{
  platform::TMemoryStatusEx status;
  status.ullTotalPhys = uint64_t(16) << 30;
  status.ullAvailPhys = uint64_t(8) << 30;
  status.ullTotalVirtual = uint64_t(128) << 40;
  status.ullAvailVirtual = uint64_t(127) << 40;
  return status;
}

// ---------------------------------------------------------------------------
// The "TST!" format

TTestHeaderFactory::TTestHeaderFactory(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader)
    : TqvBaseFileHeaderAccessFactory(aFile)
{
  // A signature other than 0 means a new table, whose header is laid out here from the file's
  // settings; 0 means an existing header, from which the settings are taken. For a new table the
  // block size and engine name must therefore already be set on the file.
  if (aSignature != 0) {
    std::memset(aHeader, 0, size_t(aFile->GetBlockSize()));
    WriteU32(aHeader, aSignature);
    aHeader[16] = uint8_t(aFile->GetBlockSizeIndex());
    // Only whether an engine name is set is stored, not which one. The other branch turns a 1 back
    // into the Blowfish RC4 name, whatever name the table was created with.
    aHeader[kEncryptedFlagOffset] = aFile->GetEncryptionEngineName().empty() ? 0 : 1;
    // The count includes the header itself, so a new table starts at 1 and its first allocated
    // block gets number 1.
    WriteU32(aHeader + 32, 1);
    WriteU32(aHeader + 36, uint32_t(qvEngineFileVersion));
    aFile->SetTransactionBlockCount(1);
  } else {
    aFile->SetBlockSizeIndex(aHeader[16]);
    if (aHeader[kEncryptedFlagOffset] == 1)
      aFile->SetEncryptionEngineName(qvBlowfishRC4EngineName);
    aFile->SetCommittedBlockCount(ReadU32(aHeader + 32));
    aFile->SetFileVersion(int32_t(ReadU32(aHeader + 36)));
  }
  // Comes after both branches because it needs the engine name and block size index they settle.
  // An encrypted block gives up its trailer, so callers may fill only the usable size, not the
  // whole block.
  int32_t trailer = 0;
  if (!aFile->GetEncryptionEngineName().empty())
    trailer = TqvBaseEncryptionEngine::GetBlockTrailerSize(aFile->GetEncryptionEngineName(),
                                                           aFile->GetEngineRegistryIndex(), aFile->GetBlockSizeIndex());
  aFile->SetUsableBlockSize(aFile->GetBlockSize() - trailer);
}

std::span<uint8_t> TTestHeaderFactory::GetEncryptionSection(uint8_t* aHeaderData)
{
  // An empty span tells the caller that the table has no encryption section.
  if (aHeaderData[kEncryptedFlagOffset] != 1)
    return {};
  return {aHeaderData + kEncryptionSectionOffset, size_t(TqvBlowfishRC4EncryptionEngine::kHeaderSectionSize)};
}

uint32_t TTestHeaderFactory::GetBlockCount(const uint8_t* aHeaderData)
{
  return ReadU32(aHeaderData + 32);
}

const TqvFileHeaderAccessClass* TTestHeaderFactory::GetHeaderAccessClass() const
{
  return &TTestHeaderAccess::ClassInfo;
}

TqvBaseFileHeaderAccess* TTestHeaderAccess::Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                                   TqvBlockAccess* aBlockAccess)
{
  return platform::Create<TTestHeaderAccess>(aTransaction, aForUpdate, aBlockAccess);
}

// Reads the header as this access sees it, so blocks already allocated through it are counted
// before the commit.
uint32_t TTestHeaderAccess::GetBlockCount()
{
  return ReadU32(GetHeaderData() + 32);
}

TqvPinnedBlock TTestHeaderAccess::AllocateBlock(TqvBaseTransaction* aTransaction, int32_t)
{
  // Checked before anything changes, so a read-only access leaves the header untouched.
  if (!GetForUpdate())
    throw EqvFileHeaderAccessException(qvErrWriteErr);
  // The old count is the new block's number: with a count of 3, block 3 is created and the count
  // becomes 4. The header and the file's transaction count have to move together.
  uint32_t number = GetBlockCount();
  WriteU32(GetHeaderData() + 32, number + 1);
  GetFile()->SetTransactionBlockCount(number + 1);
  TqvPinnedBlock block = GetBlockAccess()->GetBufferManager()->GetNewBlock(GetFile(), aTransaction, number);
  WriteU32(block.Data() + 4, number);
  return block;
}

void TTestHeaderAccess::FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock)
{
  // The number is taken while the block is still pinned, and the pin is given up before the
  // discard. The header's count stays as it is, so AllocateBlock does not hand the number out
  // again.
  uint32_t number = aBlock.BlockNumber();
  aBlock.Release();
  GetBlockAccess()->GetBufferManager()->DiscardBlock(GetFile(), number, aTransaction);
}

int32_t TTestHeaderAccess::FindSection(std::u16string_view, int32_t, bool, bool)
{
  throw EqvFileHeaderAccessException(qvErrNotSupported);
}

TTestFormatRegistration::TTestFormatRegistration()
{
  TqvBaseFileHeaderAccessFactory::RegisterFactory(TTestHeaderFactory::ClassInfo, kTestSignature);
}

TTestFormatRegistration::~TTestFormatRegistration()
{
  TqvBaseFileHeaderAccessFactory::UnregisterFactory(TTestHeaderFactory::ClassInfo);
}

void TXorEncryptionEngine::EncryptBlock(const void* aSource, void* aDest, int32_t aBlockSize, uint32_t aPosition)
{
  auto* source = static_cast<const uint8_t*>(aSource);
  auto* dest = static_cast<uint8_t*>(aDest);
  // Every byte of a block is combined with the same key, which depends on the position alone. Each
  // byte is read before it is written, so source and destination may be the same buffer.
  for (int32_t i = 0; i < aBlockSize; ++i)
    dest[i] = uint8_t(source[i] ^ Key(aPosition));
}

void TXorEncryptionEngine::DecryptBlock(void* aBlock, int32_t aBlockSize, uint32_t aPosition)
{
  // XOR undoes itself, so encrypting a second time with the same position restores the block, here
  // in place.
  EncryptBlock(aBlock, aBlock, aBlockSize, aPosition);
}

// ---------------------------------------------------------------------------
// Transactions and journal

void TTestTransaction::Commit()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  // When EndNested refuses, nothing is committed and the level is not freed.
  if (!EndNested(level))
    return;
  // A nested level passes no flush list and flushes nothing here. Only level 0 collects the blocks
  // of the commit and flushes them, and the level is freed after that.
  if (level->GetNumber() > 0) {
    GetBufferManager()->CommitTransaction(this, nullptr, false);
  } else {
    TqvFlushList flushList;
    GetBufferManager()->CommitTransaction(this, &flushList, false);
    flushList.Flush(false);
  }
  level->Free();
}

void TTestTransaction::Rollback()
{
  TqvBaseTransactionLevel* level = GetCurrentLevel();
  // A rollback that cannot end its level marks the transaction corrupted, where Commit merely
  // returns.
  if (!EndNested(level)) {
    MarkCorrupted();
    return;
  }
  GetBufferManager()->RollbackTransaction(this);
  level->Free();
}

TTransactionPtr NewTransaction(TqvBufferManager& aManager, bool aSnapshot)
{
  return TTransactionPtr(platform::Create<TTestTransaction>(&aManager, aSnapshot, nullptr));
}

TRecordingJournal::~TRecordingJournal()
{
  // The callback runs before the "Freed" entry is added, so it sees the log as it stood until
  // then. The log belongs to the test and must outlive the journal.
  if (OnFreed)
    OnFreed();
  TJournalCall call("Freed");
  call.KeptFile = !fFinished;
  fLog->push_back(std::move(call));
}

void TRecordingJournal::JournalBlock(IqvJournalBlock& aBlock)
{
  TJournalCall call("Block");
  call.File = aBlock.FileName();
  call.Block = aBlock.BlockNumber();
  call.HasBefore = aBlock.HasCommittedVersion();
  size_t size = size_t(BlockSize(aBlock.BlockSizeIndex()));
  // A block new in this commit has no committed version to read; its Before stays empty. Both
  // buffers are sized first, as ReadStoredImage fills a bare pointer.
  if (call.HasBefore) {
    call.Before.resize(size);
    aBlock.ReadStoredImage(true, call.Before.data());
  }
  call.After.resize(size);
  aBlock.ReadStoredImage(false, call.After.data());
  fLog->push_back(std::move(call));
}

// ---------------------------------------------------------------------------
// Fixture

void StorageTest::SetUp()
{
  TempDirTest::SetUp();
  // Replaced before the buffer manager is created, so that the manager never sees the real
  // machine's memory. The previous function is kept for TearDown.
  fPreviousMemoryProc = qvSetGlobalMemoryStatusProc(&FixedMemory);
  fFormat = std::make_unique<TTestFormatRegistration>();
  fManager.reset(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(TempDir().string())));
}

void StorageTest::TearDown()
{
  // Undoes SetUp in reverse: the manager goes while the format and the fixed memory figures are
  // still in place.
  fManager.reset();
  fFormat.reset();
  qvSetGlobalMemoryStatusProc(fPreviousMemoryProc);
  TempDirTest::TearDown();
}

std::u16string StorageTest::Path(const std::string& aName) const
{
  return platform::Utf8ToUtf16((TempDir() / aName).string());
}

TFilePtr CreateTestTable(TqvBufferManager& aManager, std::u16string_view aPath, uint32_t aBlocks,
                         int32_t aBlockSizeIndex, std::unique_ptr<TqvBaseEncryptionEngine> aEngine,
                         std::u16string_view aEngineName, const TBlockFill& aFill)
{
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, aPath, &aManager));
  file->SetBlockSizeIndex(aBlockSizeIndex);
  file->SetEncryptionEngine(std::move(aEngine));
  file->SetEncryptionEngineName(aEngineName);
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, true, false);
  TTransactionPtr transaction = NewTransaction(aManager);
  platform::TStringList passwords;
  file->InitHeaderAccess(transaction.get(), passwords, kTestSignature);
  TqvBlockAccess access(file.get(), 0, u"Test");
  {
    // The scope ends the header access before the commit; each data block's pin ends with its turn
    // of the loop.
    auto header = access.GetHeaderAccess(transaction.get(), true);
    // aBlocks counts the header, so 4 allocates blocks 1 to 3, and 0 or 1 leaves the header alone.
    for (uint32_t n = 1; n < aBlocks; ++n) {
      TqvPinnedBlock block = header->AllocateBlock(transaction.get(), 1);
      if (aFill) {
        aFill(n, block.Data(), file->GetUsableBlockSize());
      } else {
        std::memcpy(block.Data(), "DATA", 4);
        // Only the low byte of the number is kept: blocks 1 and 257 carry the same payload.
        block.Data()[kPayloadOffset] = uint8_t(n);
      }
    }
  }
  transaction->Commit();
  return file;
}

TFilePtr StorageTest::CreateTestFile(const std::string& aName, uint32_t aBlocks, int32_t aBlockSizeIndex,
                                     std::unique_ptr<TqvBaseEncryptionEngine> aEngine)
{
  return CreateTestTable(*fManager, Path(aName), aBlocks, aBlockSizeIndex, std::move(aEngine));
}

TFilePtr StorageTest::OpenFile(const std::string& aName)
{
  // The header is not read here; a test that needs it calls InitHeaderAccess itself.
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path(aName), fManager.get()));
  file->Open(TqvFileMode::fmReadWrite, TqvFileShare::fsNone, false, false);
  return file;
}

TFilePtr StorageTest::CreateRawFile(const std::string& aName, uint32_t aBlocks)
{
  {
    // The blocks are zero apart from number and payload, so block 0 is no valid header. The scope
    // closes the stream, which puts all bytes in the file before it is opened below.
    std::ofstream out(TempDir() / aName, std::ios::binary);
    std::vector<uint8_t> block(4096, 0);
    for (uint32_t n = 0; n < aBlocks; ++n) {
      WriteU32(block.data() + 4, n);
      block[kPayloadOffset] = uint8_t(n);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
  }
  TFilePtr file(TqvBaseFile::CreateFileInfo(true, Path(aName), fManager.get()));
  file->Open(TqvFileMode::fmRead, TqvFileShare::fsReadWrite, false, false);
  return file;
}

std::vector<uint8_t> StorageTest::ReadDiskBlock(const std::string& aName, uint32_t aBlock,
                                                int32_t aBlockSizeIndex) const
{
  std::ifstream in(TempDir() / aName, std::ios::binary);
  // Zeroed first, so whatever lies beyond the end of the file, or a file that cannot be opened,
  // reads as zeros. The read bypasses the buffer manager and shows what the file holds.
  std::vector<uint8_t> block(size_t(BlockSize(aBlockSizeIndex)), 0);
  // Widened before multiplying: block 1048576 of 4096 bytes starts at 4 GiB, beyond 32 bits.
  in.seekg(std::streamoff(int64_t(aBlock) * BlockSize(aBlockSizeIndex)));
  in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
  return block;
}

uint8_t StorageTest::Payload(TqvBufferManager& aManager, TqvBaseFile* aFile, uint32_t aBlock,
                             TqvBaseTransaction* aTransaction)
{
  // Takes the manager as a parameter, so a test can look through one other than the fixture's;
  // SetPayload uses the fixture's own.
  TqvPinnedBlock block = aManager.GetBlock(aFile, aTransaction, false, aBlock);
  return block.Data()[kPayloadOffset];
}

void StorageTest::SetPayload(TqvBaseFile* aFile, uint32_t aBlock, TqvBaseTransaction* aTransaction, uint8_t aValue)
{
  TqvPinnedBlock block = fManager->GetBlock(aFile, aTransaction, true, aBlock);
  block.Data()[kPayloadOffset] = aValue;
}

void EndCrash(TCrashKeeps aKeeps)
{
  // A killed process loses nothing it has written, so the faults are just disarmed. The other
  // kinds are power losses: ckSynced passes 0 torn bytes, ckTorn passes kTornBytes, and
  // ckReordered passes kTornBytes with the reordering flag.
  if (aKeeps == TCrashKeeps::ckWritten)
    platform::TFileFaults::Disarm();
  else
    platform::TFileFaults::PowerLoss(aKeeps == TCrashKeeps::ckSynced ? 0 : kTornBytes,
                                     aKeeps == TCrashKeeps::ckReordered);
}

const char* CrashKindText(TCrashKeeps aKeeps)
{
  switch (aKeeps) {
    case TCrashKeeps::ckSynced:
      return ", power loss";
    case TCrashKeeps::ckTorn:
      return ", power loss tearing the last write";
    case TCrashKeeps::ckWritten:
      return ", process killed";
    case TCrashKeeps::ckReordered:
      return ", power loss keeping the last write and tearing the one before";
  }
  return "";
}

std::vector<std::string> JournalsLeft(const std::filesystem::path& aDir)
{
  std::vector<std::string> names;
  // Counts journals under their final and their working name, but skips empty files. The names are
  // sorted below because directory order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(aDir))
    if ((entry.path().extension() == ".q$2" || entry.path().extension() == ".q$2~") && entry.file_size() > 0)
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quill::test
