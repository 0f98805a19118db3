/*
 * Shared ground for data files: pooled block buffers, a registry that maps a 4-byte header
 * signature to a factory class, and the steps that open a file's header. ReadHeader reads the
 * signature, has the registry make the matching factory, and then checks block count and version
 * before it sets up encryption. Factories must therefore be registered before a file is opened or
 * a dictionary checked. The pools are optional: without them, buffers come from and go to the
 * allocator directly.
 */
#include "engine/storage/qvsrBaseFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "engine/foundation/qvllSync.h"
#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "platform/Files.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseFile, TqvObject, TqvFileInfoClass, nullptr)
QV_IMPLEMENT_CLASS_META(TqvBaseFileHeaderAccessFactory, TqvObject, TqvFileHeaderAccessFactoryClass, nullptr,
                        &TqvBaseFileHeaderAccessFactory::CheckDictionary,
                        &TqvBaseFileHeaderAccessFactory::GetBlockOverhead)

const TqvFileInfoClass* DefaultFileInfoClass = nullptr;
// Both class records start out null; CreateFileInfo raises while the one it needs is not set.
const TqvFileInfoClass* TableFileInfoClass = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Pools of block buffers, one per block size index.

constexpr std::align_val_t kBufferAlignment{4096};
// Indexed by block size index. An entry is null before qvsrBaseFileInitialize and after
// qvsrBaseFileFinalize, and the buffer class copes with both.
TqvThreadSafeStack* gBufferPools[qvMaxBlockSizeIndex + 1] = {};

uint8_t* NewBlockBuffer(int32_t aBlockSizeIndex)
{
  return static_cast<uint8_t*>(::operator new(size_t(BlockSize(aBlockSizeIndex)), kBufferAlignment));
}

// The alignment must match the one in NewBlockBuffer: memory from the aligned operator new may
// only be released through the aligned operator delete.
void DeleteBlockBuffer(void* aBuffer)
{
  ::operator delete(aBuffer, kBufferAlignment);
}

// ---------------------------------------------------------------------------
// Factory registry: signature (4 characters, one per byte) -> class record.
// The string list keeps the registration rules (a signature once); lookups,
// one or more for every table made or opened, go through the plain copy of
// its entries beside it.

platform::TStringList* gFactories = nullptr;
// Holds pointers to class records it does not own, so a class must be unregistered before its
// record goes away. Rebuilt as a whole after each change of gFactories.
std::vector<std::pair<uint32_t, const TqvFileHeaderAccessFactoryClass*>> gFactoryLookup;

// The lowest byte becomes the first character, the order the bytes have in the file: 0x44434241
// gives "ABCD".
std::u16string SignatureKey(uint32_t aSignature)
{
  std::u16string key(4, u'\0');
  for (int i = 0; i < 4; ++i)
    key[size_t(i)] = char16_t((aSignature >> (8 * i)) & 0xFF);
  return key;
}

// Inverse of SignatureKey: "ABCD" gives 0x44434241 again. A shorter key would leave the upper
// bytes zero.
uint32_t SignatureOfKey(const std::u16string& aKey)
{
  uint32_t signature = 0;
  for (size_t i = 0; i < 4 && i < aKey.size(); ++i)
    signature |= uint32_t(aKey[i] & 0xFF) << (8 * i);
  return signature;
}

// Must follow every change of gFactories, or lookups see stale entries. Without a list the copy
// just ends up empty.
void RefreshFactoryLookup()
{
  gFactoryLookup.clear();
  if (!gFactories)
    return;
  for (int i = 0; i < gFactories->Count(); ++i)
    gFactoryLookup.emplace_back(SignatureOfKey(gFactories->Get(i)),
                                static_cast<const TqvFileHeaderAccessFactoryClass*>(gFactories->GetObject(i)));
}

const TqvFileHeaderAccessFactoryClass* FindFactory(uint32_t aSignature)
{
  for (const auto& [signature, cls] : gFactoryLookup)
    if (signature == aSignature)
      return cls;
  return nullptr;
}

// Raises one error when nothing at all is registered and another when only this signature is
// unknown, so callers never get null.
const TqvFileHeaderAccessFactoryClass& GetFactoryForDictionary(uint32_t aSignature)
{
  if (!gFactories)
    throw EqvFileHeaderAccessException(qvErrNoHeaderAccessFactories);
  const TqvFileHeaderAccessFactoryClass* cls = FindFactory(aSignature);
  if (!cls)
    throw EqvFileHeaderAccessException(qvErrUnknownHeaderAccess);
  return *cls;
}

// Built from single bytes, so the result depends neither on the host's byte order nor on the
// alignment of aData. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
uint32_t ReadFileUInt32(const uint8_t* aData)
{
  return uint32_t(aData[0]) | uint32_t(aData[1]) << 8 | uint32_t(aData[2]) << 16 | uint32_t(aData[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvPooledBlockBuffer

TqvPooledBlockBuffer::TqvPooledBlockBuffer(int32_t aBlockSizeIndex) : fBlockSizeIndex(aBlockSizeIndex)
{
  platform::Assert(aBlockSizeIndex >= 0 && aBlockSizeIndex <= qvMaxBlockSizeIndex);
  TqvThreadSafeStack* pool = gBufferPools[aBlockSizeIndex];
  // An empty pool answers null and a new buffer is made. Neither path clears the memory, so a
  // buffer may still hold an earlier block's bytes until it is filled.
  void* buffer = pool ? pool->Pop() : nullptr;
  fData = buffer ? static_cast<uint8_t*>(buffer) : NewBlockBuffer(aBlockSizeIndex);
}

TqvPooledBlockBuffer::~TqvPooledBlockBuffer()
{
  TqvThreadSafeStack* pool = gBufferPools[fBlockSizeIndex];
  if (pool) {
    // An exception must not leave a destructor, as that would end the process.
    try {
      pool->Push(fData);
      return;
    } catch (...) {
      // No room for the entry: the buffer goes back to the allocator.
    }
  }
  DeleteBlockBuffer(fData);
}

// ---------------------------------------------------------------------------
// TqvBaseFile

TqvBaseFile::~TqvBaseFile() = default;

// The defaulted destructor does not tell the buffer manager anything, so the file is released from
// it here. A file without a manager skips the step.
void TqvBaseFile::BeforeDestruction()
{
  if (fBufferManager)
    fBufferManager->ReleaseFile(this);
}

// The caller owns the returned file. If setting it up fails, the half-made object is freed here
// and the exception passed on.
TqvBaseFile* TqvBaseFile::CreateFileInfo(bool aTableFile, std::u16string_view aFileName,
                                         IqvFileBlockCache* aBufferManager)
{
  const TqvFileInfoClass* cls = aTableFile ? TableFileInfoClass : DefaultFileInfoClass;
  if (!cls || !cls->Create)
    throw platform::EAssertionFailed(aTableFile ? u"TableFileInfoClass not defined"
                                                : u"DefaultFileInfoClass not defined");
  TqvBaseFile* file = cls->Create();
  try {
    file->fName = aFileName;
    // Kept as a full path with a trailing delimiter, so later name expansion does not depend on
    // the current directory of that moment.
    file->fDirectory = platform::IncludeTrailingPathDelimiter(
        platform::ExtractFilePath(platform::ExpandFileName(aFileName)));
    file->fBufferManager = aBufferManager;
  } catch (...) {
    file->Free();
    throw;
  }
  return file;
}

// A name that starts with the path delimiter is returned as it is, only trimmed. Others are put
// behind the file's directory: "a.tmp" for a file in "/data/" gives "/data/a.tmp".
std::u16string TqvBaseFile::ExpandRelativeName(std::u16string_view aName) const
{
  std::u16string name = platform::Trim(aName);
  if (!name.empty() && name.front() == platform::PathDelim)
    return name;
  return platform::IncludeTrailingPathDelimiter(platform::ExpandFileName(fDirectory)) + name;
}

int64_t TqvBaseFile::GetBlockCount()
{
  // The shift rounds down, so an incomplete block at the end is not counted: 10000 bytes in
  // 4096-byte blocks give 2.
  return GetSize() >> GetBlockShift();
}

// Calls back for each block until the answer is 1, and returns the last answer, or 0 for a file
// without blocks. The count is taken once, so blocks added during the scan are not visited. All
// blocks share one buffer: a callback must copy what it wants to keep.
int32_t TqvBaseFile::ScanBlocks(const TqvScanBlocksCallback& aCallback)
{
  int64_t count = GetBlockCount();
  TqvPooledBlockBuffer buffer(fBlockSizeIndex);
  int32_t answer = 0;
  for (int64_t block = 0; block < count && answer != 1; ++block) {
    const uint8_t* data = buffer.Data();
    try {
      ReadDecrypted(buffer.Size(), buffer.Data(), block << GetBlockShift());
    } catch (const EqvBaseException&) {
      // A block that cannot be read is still reported, with null data, so the callback must test
      // for null. Exceptions of other families end the scan.
      data = nullptr;
    }
    answer = aCallback(uint32_t(block), data);
  }
  return answer;
}

void TqvBaseFile::SetEncryptionEngine(std::unique_ptr<TqvBaseEncryptionEngine> aEngine)
{
  // Read-ahead ends first because the assignment below destroys the engine in use until now.
  EndReadAhead();
  fEncryptionEngine = std::move(aEngine);
}

void TqvBaseFile::SetHeaderAccessFactory(std::unique_ptr<TqvBaseFileHeaderAccessFactory> aFactory)
{
  fHeaderAccessFactory = std::move(aFactory);
}

void TqvBaseFile::SetBlockSizeIndex(int32_t aIndex)
{
  platform::Assert(aIndex >= 0 && aIndex <= qvMaxBlockSizeIndex);
  fBlockSizeIndex = aIndex;
}

void TqvBaseFile::ReadHeader(const platform::TStringList& aPasswords)
{
  fHeaderAccessFactory.reset();
  // The block size is not known yet, so the buffer has the largest size index and the second read
  // below fits into it too.
  TqvPooledBlockBuffer buffer(qvMaxBlockSizeIndex);
  uint8_t* header = buffer.Data();
  // The block size is in the header: the first 4096 bytes are enough to
  // find the format and read it.
  ReadExactAt(4096, header, 0);
  // The factory is made with signature 0, which tells CreateForSignature to take the signature
  // from the header bytes.
  SetHeaderSignature(ReadFileUInt32(header));
  fHeaderAccessFactory = TqvBaseFileHeaderAccessFactory::CreateForSignature(0, header, this);
  try {
    // Index 0 needs no more than the 4096 bytes already read. A larger block is read again from
    // offset 0 into the same buffer, so header then covers all of it.
    if (GetBlockSizeIndex() > 0)
      ReadExactAt(GetBlockSize(), header, 0);
    // Every block the header counts lies in the file (a commit grows the
    // file before it writes): a larger count is a damaged header, and every
    // walk bounded by the count stays bounded by the file.
    if (int64_t(GetCommittedBlockCount()) > GetBlockCount())
      throw EqvFileHeaderAccessException(qvErrCannotOpenFile,
                                         u"\"%s\" is not a QuillDB formatted file, or its file header is corrupt",
                                         {GetName()});
    // Versions are stored times 10000: 42500 is shown as 4.2500.
    if (GetFileVersion() > qvEngineFileVersion)
      throw EqvBaseFileException(
          qvErrNewerFileVersion,
          u"Table \"%s\" was created with version %5.4f of QuillDB, which is newer than this server's version (%5.4f).",
          {GetName(), double(GetFileVersion()) / 10000.0, double(qvEngineFileVersion) / 10000.0});
    // Block numbers are unsigned 32-bit, so the limit is clamped to that range. A maximum of 2^40
    // bytes with 4096-byte blocks gives 2^28 blocks.
    int64_t maxBlocks = GetMaxFileSize() >> GetBlockShift();
    SetMaxBlockCount(uint32_t(std::clamp<int64_t>(maxBlocks, 0, 4294967295LL)));
    // An engine left from an earlier call is dropped first; a new one is made only when the header
    // names one. Its section is a span into the header buffer, so this has to happen while the
    // buffer is alive.
    fEncryptionEngine.reset();
    if (!GetEncryptionEngineName().empty())
      fEncryptionEngine =
          TqvBaseEncryptionEngine::CreateByName(GetEncryptionEngineName(), aPasswords, GetEngineRegistryIndex(), false,
                                                fHeaderAccessFactory->GetEncryptionSection(header));
  } catch (...) {
    // A file whose header was refused keeps no factory, the same state as when no factory was
    // found.
    fHeaderAccessFactory.reset();
    throw;
  }
}

// ---------------------------------------------------------------------------
// TqvBaseFileHeaderAccessFactory

void TqvBaseFileHeaderAccessFactory::CheckDictionary(TqvDataDictionary*, bool) {}

int32_t TqvBaseFileHeaderAccessFactory::GetBlockOverhead()
{
  return 0;
}

void TqvBaseFileHeaderAccessFactory::RaiseBlockNumberMismatch(uint32_t aExpected, uint32_t aStored) const
{
  throw EqvFileHeaderAccessException(qvErrFileCorrupt,
                                     u"Block %d is identified as block %d in the block header in file \"%s\"",
                                     {aExpected, aStored, fFile ? fFile->GetName() : std::u16string()});
}

// Compares the block number stored at offset 4 with the expected one. A stored 0 also passes when
// no owner is expected: block 7 holding 0 is accepted for owner id 0 but raises for owner id 12.
// The owner itself is not compared here.
void TqvBaseFileHeaderAccessFactory::CheckBlockHeader(const uint8_t* aData, uint32_t aBlockNumber,
                                                      int32_t aExpectedOwnerId)
{
  uint32_t stored = ReadFileUInt32(aData + 4);
  if (stored != aBlockNumber && (aExpectedOwnerId != 0 || stored != 0))
    RaiseBlockNumberMismatch(aBlockNumber, stored);
}

// Stricter than CheckBlockHeader: a stored 0 passes only for block 0.
void TqvBaseFileHeaderAccessFactory::CheckBlockNumber(const uint8_t* aData, uint32_t aBlockNumber)
{
  uint32_t stored = ReadFileUInt32(aData + 4);
  if (stored != aBlockNumber)
    RaiseBlockNumberMismatch(aBlockNumber, stored);
}

int32_t TqvBaseFileHeaderAccessFactory::GetBlockOwnerId(const uint8_t*)
{
  return 0;
}

std::span<uint8_t> TqvBaseFileHeaderAccessFactory::GetEncryptionSection(uint8_t*)
{
  return {};
}

// With this null answer the assertion in CreateHeaderAccess fails, so a factory that is to hand
// out header accesses must supply a class.
const TqvFileHeaderAccessClass* TqvBaseFileHeaderAccessFactory::GetHeaderAccessClass() const
{
  return nullptr;
}

void TqvBaseFileHeaderAccessFactory::RegisterFactory(const TqvFileHeaderAccessFactoryClass& aClass,
                                                     uint32_t aSignature)
{
  if (!gFactories) {
    gFactories = new platform::TStringList();
    // Signatures that differ only in letter case are different formats. The list must also be
    // sorted, since duplicates are checked only in a sorted list.
    gFactories->SetCaseSensitive(true);
    gFactories->SetSorted(true);
    gFactories->SetDuplicates(platform::TDuplicates::dupError);
  }
  try {
    // Room first: the copy is made again below without allocating.
    gFactoryLookup.reserve(size_t(gFactories->Count()) + 1);
    gFactories->AddObject(SignatureKey(aSignature), const_cast<TqvFileHeaderAccessFactoryClass*>(&aClass));
  } catch (...) {
    // A list made just for this failed call is removed again, because a null gFactories is what
    // stands for "no factories". The lookup copy still has its old entries, as only its capacity
    // may have changed.
    if (gFactories->Count() == 0)
      platform::FreeAndNil(gFactories);
    throw;
  }
  RefreshFactoryLookup();
}

void TqvBaseFileHeaderAccessFactory::UnregisterFactory(const TqvFileHeaderAccessFactoryClass& aClass)
{
  if (!gFactories)
    return;
  // Runs from the end because Delete moves later entries down. A class registered under several
  // signatures loses all of them.
  for (int i = gFactories->Count() - 1; i >= 0; --i)
    if (gFactories->GetObject(i) == &aClass)
      gFactories->Delete(i);
  if (gFactories->Count() == 0)
    platform::FreeAndNil(gFactories);
  RefreshFactoryLookup();
}

std::unique_ptr<TqvBaseFileHeaderAccessFactory> TqvBaseFileHeaderAccessFactory::CreateForSignature(
    uint32_t aSignature, uint8_t* aHeaderData, TqvBaseFile* aFile)
{
  if (!gFactories)
    throw EqvFileHeaderAccessException(qvErrNoHeaderAccessFactories);
  // A nonzero aSignature wins, and the header bytes are then not read here.
  uint32_t signature = aSignature != 0 ? aSignature : ReadFileUInt32(aHeaderData);
  const TqvFileHeaderAccessFactoryClass* cls = FindFactory(signature);
  if (!cls || !cls->Create)
    throw EqvFileHeaderAccessException(qvErrCannotOpenFile,
                                       u"\"%s\" is not a QuillDB formatted file, or its file header is corrupt",
                                       {aFile ? aFile->GetName() : std::u16string()});
  // The class receives aSignature as given, not the resolved value, so it sees 0 when the
  // signature came from the header.
  return std::unique_ptr<TqvBaseFileHeaderAccessFactory>(cls->Create(aSignature, aFile, aHeaderData));
}

std::unique_ptr<TqvBaseFileHeaderAccess> TqvBaseFileHeaderAccessFactory::CreateHeaderAccess(
    TqvBaseTransaction* aTransaction, bool aForUpdate, TqvBlockAccess* aBlockAccess)
{
  // The block access must belong to the file this factory serves.
  platform::Assert(aBlockAccess->GetFile() == fFile);
  const TqvFileHeaderAccessClass* cls = GetHeaderAccessClass();
  platform::Assert(cls != nullptr && cls->Create != nullptr);
  return std::unique_ptr<TqvBaseFileHeaderAccess>(cls->Create(aTransaction, aForUpdate, aBlockAccess));
}

void TqvBaseFileHeaderAccessFactory::CheckDictionary(uint32_t aSignature, TqvDataDictionary* aDictionary,
                                                     bool aCreating)
{
  // Goes through the class record, so a dictionary can be checked by signature before any file or
  // factory object exists.
  GetFactoryForDictionary(aSignature).CheckDictionary(aDictionary, aCreating);
}

int32_t TqvBaseFileHeaderAccessFactory::GetBlockOverhead(uint32_t aSignature)
{
  return GetFactoryForDictionary(aSignature).GetBlockOverhead();
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvsrBaseFileInitialize()
{
  // Only null entries are filled, so a repeated call keeps the existing pools and their buffers.
  for (TqvThreadSafeStack*& pool : gBufferPools)
    if (!pool)
      pool = new TqvThreadSafeStack();
}

void qvsrBaseFileFinalize()
{
  for (TqvThreadSafeStack*& pool : gBufferPools) {
    if (!pool)
      continue;
    while (void* buffer = pool->Pop())
      DeleteBlockBuffer(buffer);
    delete pool;
    // A buffer destroyed after this point finds no pool and goes straight to the allocator.
    pool = nullptr;
  }
  platform::FreeAndNil(gFactories);
  // Runs after the list is gone, which leaves the lookup copy empty instead of pointing at class
  // records.
  RefreshFactoryLookup();
}

// Creates an empty file under an unused name and returns that name; the file stays, and removing
// it is up to the caller. aFolder is joined as it is, so it needs its trailing delimiter. Prefix
// "sort" in process 4711 gives "sort4711_1.tmp" for the first number. aNativeName is set only on
// success.
std::u16string qvReservePrivateFileName(const std::u16string& aFolder, std::u16string_view aPrefix,
                                        std::u16string_view aAction, std::string& aNativeName)
{
  // Shared by all calls in the process, so two threads never try the same number until the counter
  // wraps.
  static std::atomic<uint32_t> sNumber{0};
  const std::u16string prefix = aFolder + std::u16string(aPrefix) + platform::IntToStr(::getpid()) + u"_";
  for (;;) {
    std::u16string name = prefix + platform::UIntToStr(sNumber.fetch_add(1) + 1) + u".tmp";
    if (platform::FileExists(name))
      continue;
    std::string native = platform::NativeFileName(name);
    // O_EXCL makes the creation itself the test: if another process takes the name after the
    // FileExists check, open fails instead of sharing the file. Mode 0600 limits access to the
    // file's owner.
    const int fd = ::open(native.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Nothing allocates from here on: the owner learns of the file.
      ::close(fd);
      aNativeName = std::move(native);
      return name;
    }
    // EEXIST means the name was taken in between, and the loop goes on with the next number. Other
    // errors would recur for each name, so they are raised.
    if (errno != EEXIST)
      qvRaiseLastOSError(platform::Format(u"%s/open/1", {aAction}));
  }
}

}  // namespace quill
