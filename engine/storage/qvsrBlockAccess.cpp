/*
 * Serves blocks of a table file through its buffer manager and keeps the header block pinned for
 * work on the header. A TqvBlockAccess fetches a block, passes it on a cheap compare of its stored
 * number or else has the format's factory check it, and hands the pin to the caller. Header
 * accesses come from that same factory, so a file needs one before GetHeaderAccess is called.
 * Header blocks fetched for update take the way through GetHeld, which asks the transaction's
 * holds first and goes to the cache when they have nothing. An access on a sub-header carries a
 * second one on the main header, and MakeDirty turns both writable.
 */
#include "engine/storage/qvsrBlockAccess.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrCacheObjects.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvBaseFileHeaderAccess, TqvObject, TqvFileHeaderAccessClass, nullptr)
QV_IMPLEMENT_CLASS(TqvBlockAccess, TqvObject)

namespace {

// Starts at the highest byte and shifts it up as lower ones follow, which gives the little-endian
// value on any machine: bytes 01 02 and six zeros give 0x0201, or 513. The value is built unsigned
// so that no shift touches a sign bit.
int64_t ReadInt64(const uint8_t* aData) noexcept
{
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = value << 8 | aData[i];
  return int64_t(value);
}

TqvBufferManager* BufferManagerOf(const TqvBaseFile* aFile)
{
  auto* manager = dynamic_cast<TqvBufferManager*>(aFile->GetBufferManager());
  platform::Assert(manager != nullptr);
  return manager;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creating a file's header (file objects)

void TqvBaseFile::InitHeaderAccess(TqvBaseTransaction* aTransaction, const platform::TStringList& aPasswords,
                                   uint32_t aSignature)
{
  // Block 0 arrives zeroed except for its number and LSN. GetNewBlock needs a transaction, and the
  // pin must last to the end of the method because the calls below work on its data.
  TqvPinnedBlock header = BufferManagerOf(this)->GetNewBlock(this, aTransaction, 0);
  SetHeaderSignature(aSignature);
  fHeaderAccessFactory = TqvBaseFileHeaderAccessFactory::CreateForSignature(aSignature, header.Data(), this);
  // The factory has to exist by now, as it locates the encryption section. With an empty engine
  // name no engine is made.
  if (!GetEncryptionEngineName().empty())
    fEncryptionEngine =
        TqvBaseEncryptionEngine::CreateByName(GetEncryptionEngineName(), aPasswords, GetEngineRegistryIndex(), true,
                                              fHeaderAccessFactory->GetEncryptionSection(header.Data()));
}

// ---------------------------------------------------------------------------
// TqvBaseFileHeaderAccess

TqvBaseFileHeaderAccess::TqvBaseFileHeaderAccess(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                                 TqvBlockAccess* aBlockAccess)
    : fForUpdate(aForUpdate), fBlockAccess(aBlockAccess), fFile(aBlockAccess->GetFile()), fTransaction(aTransaction)
{
}

TqvBaseFileHeaderAccess::~TqvBaseFileHeaderAccess() = default;

// This work cannot move into the constructor: AcquireHeader is virtual, and a call from there
// would not reach an override in the format's class.
void TqvBaseFileHeaderAccess::AfterConstruction()
{
  if (TqvBlockAccess* main = fBlockAccess->GetMainBlockAccess(); main && fBlockAccess->GetSubHeaderId() != 0) {
    // The record of the object's actual class makes the main header's access one of the same
    // format.
    const auto& cls = static_cast<const TqvFileHeaderAccessClass&>(ClassType());
    platform::Assert(cls.Create != nullptr);
    fMainHeader.reset(cls.Create(fTransaction, fForUpdate, main));
  }
  AcquireHeader(fTransaction);
}

// An update without a transaction falls through to GetBlock, where the buffer manager's Modify
// throws.
void TqvBaseFileHeaderAccess::AcquireHeader(TqvBaseTransaction* aTransaction)
{
  // A sub-header block is owned by its nested table. Every change of the
  // file writes its header: the transaction holds it for update.
  fHeader = fForUpdate && aTransaction ? fBlockAccess->GetHeldHeaderBlock(aTransaction)
                                       : fBlockAccess->GetBlock(aTransaction, fBlockAccess->GetHeaderBlock(),
                                                                fForUpdate, fBlockAccess->GetSubHeaderId());
}

void TqvBaseFileHeaderAccess::ChangePassword(std::u16string_view)
{
  throw EqvFileHeaderAccessException(qvErrNotSupported);
}

void TqvBaseFileHeaderAccess::MakeDirty(TqvBaseTransaction* aTransaction)
{
  // A repeated call changes nothing, not even the transaction the access was made writable in.
  if (fForUpdate)
    return;
  // A sub-header access changes the file through its main header.
  if (fMainHeader)
    fMainHeader->MakeDirty(aTransaction);
  // The read pin goes before the fetch for update: while a block is pinned, NewVersion has to copy
  // the committed image of a bulk file instead of taking it over. Pointers from GetHeaderData must
  // be fetched again after this call.
  fHeader.Release();
  // Set before AcquireHeader, which picks the held, writable block by this flag.
  fForUpdate = true;
  fTransaction = aTransaction;
  AcquireHeader(aTransaction);
}

int64_t TqvBaseFileHeaderAccess::GetLSN() const
{
  // Bytes 4 to 7 hold the block number; the LSN follows, where GetNewBlock and StampHeaders write
  // it.
  return ReadInt64(fHeader.Data() + 8);
}

// ---------------------------------------------------------------------------
// TqvBlockAccess

TqvBlockAccess::TqvBlockAccess(TqvBaseFile* aFile, int32_t aSubHeaderId, std::u16string_view aBaseName,
                               TqvBlockAccess* aMainBlockAccess)
    : fFile(aFile),
      fSubHeaderId(aSubHeaderId),
      fMainBlockAccess(aMainBlockAccess),
      fBaseName(aBaseName),
      // A file keeps the cache it was made with, so the cast is made once.
      fManager(dynamic_cast<TqvBufferManager*>(aFile->GetBufferManager()))
{
}

std::unique_ptr<TqvBaseFileHeaderAccess> TqvBlockAccess::GetHeaderAccess(TqvBaseTransaction* aTransaction,
                                                                         bool aForUpdate)
{
  TqvBaseFileHeaderAccessFactory* factory = fFile->GetHeaderAccessFactory();
  platform::Assert(factory != nullptr);
  return factory->CreateHeaderAccess(aTransaction, aForUpdate, this);
}

TqvPinnedBlock TqvBlockAccess::GetBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber, bool aForUpdate,
                                        int32_t aExpectedOwnerId, TqvBlockKind aKind)
{
  TqvBufferManager* manager = GetBufferManager();
  // OpenFileHeader also opens the file's header on first use and raises the manager's last LSN to
  // the one stored there. aKind plays no part for block 0.
  TqvPinnedBlock block = aBlockNumber == 0 ? manager->OpenFileHeader(fFile, aTransaction, aForUpdate)
                                           : manager->GetBlock(fFile, aTransaction, aForUpdate, aBlockNumber, aKind);
  // On a mismatch the pin goes with the block object.
  if (!PassesWithoutOwner(block.Data(), aBlockNumber, aExpectedOwnerId))
    CheckBlock(block.Data(), aBlockNumber, aExpectedOwnerId);
  return block;
}

TqvPinnedBlock TqvBlockAccess::GetValidBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber,
                                             bool aForUpdate, int32_t aExpectedOwnerId, TqvBlockKind aKind)
{
  TqvPinnedBlock block = GetBufferManager()->GetValidBlock(fFile, aTransaction, aForUpdate, aBlockNumber, aKind);
  if (!block)
    return block;
  // Block 7 asked for with owner 0 passes when bytes 4 to 7 hold 7. Asked for with owner 5, it
  // goes to the factory even if the number matches.
  if (PassesWithoutOwner(block.Data(), aBlockNumber, aExpectedOwnerId))
    return block;
  if (TqvBaseFileHeaderAccessFactory* factory = fFile->GetHeaderAccessFactory())
    factory->CheckBlockHeader(block.Data(), aBlockNumber, aExpectedOwnerId);
  return block;
}

bool TqvBlockAccess::ReadCommittedBlocks(TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount,
                                         uint8_t* aBuffer)
{
  // A false answer leaves aBuffer untouched. It comes for a count of 0, an in-memory or encrypted
  // file, a snapshot transaction, or a block that is invalid, new or changed by aTransaction. The
  // buffer needs room for whole blocks: 4 blocks of 4096 bytes take 16384.
  return GetBufferManager()->ReadCommittedBlocks(fFile, aTransaction, aFirst, aCount, aBuffer);
}

void TqvBlockAccess::CheckBlock(const uint8_t* aData, uint32_t aBlockNumber, int32_t aExpectedOwnerId)
{
  if (TqvBaseFileHeaderAccessFactory* factory = fFile->GetHeaderAccessFactory())
    factory->CheckBlockHeader(aData, aBlockNumber, aExpectedOwnerId);
}

TqvPinnedBlock TqvBlockAccess::GetHeldBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber,
                                            int32_t aExpectedOwnerId, bool aHold, TqvBlockKind aKind)
{
  return GetHeld(aTransaction, aBlockNumber, aExpectedOwnerId, aHold, false, aKind);
}

// For a sub-header, SetHeaderBlock must have run: until then fHeaderBlock is 0, the number of the
// main header.
TqvPinnedBlock TqvBlockAccess::GetHeldHeaderBlock(TqvBaseTransaction* aTransaction)
{
  // A sub-header block is owned by its nested table.
  return GetHeld(aTransaction, fHeaderBlock, fSubHeaderId, true, true, TqvBlockKind::bkData);
}

TqvPinnedBlock TqvBlockAccess::PinHeldHeaderBlock(TqvBaseTransaction* aTransaction)
{
  if (fSubHeaderId != 0 || fMainBlockAccess)
    return {};
  // Unlike GetHeld, this needs a transaction that is not null. PinHeld moves a hold of a lower
  // level up to the current one, so the block may be written at once.
  return aTransaction->PinHeld(fFile, fHeaderBlock);
}

TqvPinnedBlock TqvBlockAccess::GetHeld(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber,
                                       int32_t aExpectedOwnerId, bool aHold, bool aHeader, TqvBlockKind aKind)
{
  // Block 0 is a valid block for no one but its header access.
  if (aBlockNumber == 0 && !aHeader)
    return {};
  if (aTransaction)
    if (TqvPinnedBlock held = aTransaction->PinHeld(fFile, aBlockNumber))
      return held;
  // A header cannot come through GetValidBlock, which refuses block 0.
  TqvPinnedBlock block = aHeader ? GetBlock(aTransaction, aBlockNumber, true, aExpectedOwnerId, aKind)
                                 : GetValidBlock(aTransaction, aBlockNumber, true, aExpectedOwnerId, aKind);
  // Hold ignores an empty block, so an invalid number needs no test here. It shares the pin, and
  // the caller's own stays independent.
  if (aTransaction && aHold)
    aTransaction->Hold(block);
  return block;
}

TqvPinnedBlock TqvBlockAccess::TouchBlock(uint32_t aBlockNumber, TqvBaseTransaction* aTransaction)
{
  return GetBufferManager()->TouchBlock(fFile, aBlockNumber, aTransaction);
}

bool TqvBlockAccess::IsValidBlockNumber(uint32_t aBlockNumber, TqvBaseTransaction* aTransaction)
{
  if (aBlockNumber == 0)
    return false;
  TqvBufferManager* manager = GetBufferManager();
  // The manager's method reads block counts and snapshot links without locking. Its answer may be
  // outdated once the guard ends; GetValidBlock tests and fetches under one lock.
  TqvCacheLockGuard guard(manager->fPadlock);
  return manager->IsValidBlockNumber(fFile, aBlockNumber, aTransaction);
}

int32_t TqvBlockAccess::GetUsableBlockSize() const
{
  return fFile->GetUsableBlockSize();
}

const std::u16string& TqvBlockAccess::GetFileName() const
{
  return fFile->GetName();
}

int64_t TqvBlockAccess::GetFileLSN()
{
  // Without a transaction the committed header is read, so changes not yet committed do not show.
  // The temporary access drops its pin when the statement ends.
  return GetHeaderAccess(nullptr, false)->GetLSN();
}

void TqvBlockAccess::ChangePassword(TqvBaseTransaction* aTransaction, std::u16string_view aNewPassword)
{
  // The encryption engine belongs to the whole file, so a nested table cannot change the password
  // on its own.
  if (fSubHeaderId != 0 || !fFile->GetEncryptionEngine())
    throw EqvFileHeaderAccessException(qvErrNotSupported);
  GetHeaderAccess(aTransaction, true)->ChangePassword(aNewPassword);
}

}  // namespace quill
