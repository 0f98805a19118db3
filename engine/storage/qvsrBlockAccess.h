// Block accesses and header accesses: a sub-engine's only way to its file.
// A block access (TqvBlockAccess) is one sub-engine's handle on a file, on
// the file's main header or on one sub-header block (a nested table stored
// in the file of its owning table). It fetches blocks through the buffer
// manager and checks that each carries its own block number, answers which
// block numbers the calling transaction may see, and makes header accesses.
// A header access (TqvBaseFileHeaderAccess, one class per header format)
// holds the header block pinned while it is used and allocates and frees
// blocks and finds the header's sections; it is made per operation and freed
// at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/SysUtils.h"

namespace quill {

class TqvBaseTransaction;
class TqvBlockAccess;
class TqvBaseFileHeaderAccess;

// Class record of header accesses: the virtual constructor.
struct TqvFileHeaderAccessClass : platform::TClass {
  TqvBaseFileHeaderAccess* (*Create)(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                     TqvBlockAccess* aBlockAccess);
};

class TqvBaseFileHeaderAccess : public TqvObject {
  QV_CLASS_META(TqvBaseFileHeaderAccess, TqvFileHeaderAccessClass)
 public:
  // Make it with platform::Create (the format's class record does): a
  // sub-header access first opens an access of the same class on the main
  // header; then the header block is acquired.
  TqvBaseFileHeaderAccess(TqvBaseTransaction* aTransaction, bool aForUpdate, TqvBlockAccess* aBlockAccess);
  ~TqvBaseFileHeaderAccess() override;
  void AfterConstruction() override;

  // The file's block count as the header records it.
  virtual uint32_t GetBlockCount() = 0;
  // Fetches the block access's header block into the header data (for
  // update when the access is).
  virtual void AcquireHeader(TqvBaseTransaction* aTransaction);
  // A new block owned by aOwnerId, writable in aTransaction. It comes
  // blank: every byte from 16 up to the usable size is 0 (a freed block
  // is cleared, an appended one gets a zeroed image), so its new owner
  // writes only what it puts there.
  virtual TqvPinnedBlock AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId) = 0;
  // Frees a block that is writable in aTransaction.
  virtual void FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock) = 0;
  // The offset of a section of the header block.
  virtual int32_t FindSection(std::u16string_view aName, int32_t aSize, bool aOpenExisting, bool aCreate) = 0;
  // Re-keys the file's encryption for a new password; 12289 in the base.
  virtual void ChangePassword(std::u16string_view aNewPassword);

  // Makes a read-only access writable in aTransaction (the header block is
  // acquired again for update).
  void MakeDirty(TqvBaseTransaction* aTransaction);
  // The LSN in the header block (bytes 8 to 15).
  int64_t GetLSN() const;

  uint8_t* GetHeaderData() const noexcept { return fHeader.Data(); }
  bool GetForUpdate() const noexcept { return fForUpdate; }
  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }
  TqvBaseFile* GetFile() const noexcept { return fFile; }
  TqvBaseTransaction* GetTransaction() const noexcept { return fTransaction; }
  // The main header's access of a sub-header access; nullptr otherwise.
  TqvBaseFileHeaderAccess* GetMainHeader() const noexcept { return fMainHeader.get(); }

 protected:
  TqvPinnedBlock fHeader;
  bool fForUpdate;
  TqvBlockAccess* fBlockAccess;
  TqvBaseFile* fFile;
  TqvBaseTransaction* fTransaction;
  std::unique_ptr<TqvBaseFileHeaderAccess> fMainHeader;
};

class TqvBlockAccess : public TqvObject {
  QV_CLASS(TqvBlockAccess)
 public:
  // aSubHeaderId 0 for the main header; otherwise aMainBlockAccess is the
  // main header's block access.
  TqvBlockAccess(TqvBaseFile* aFile, int32_t aSubHeaderId, std::u16string_view aBaseName,
                 TqvBlockAccess* aMainBlockAccess = nullptr);

  // A header access of the file's format.
  std::unique_ptr<TqvBaseFileHeaderAccess> GetHeaderAccess(TqvBaseTransaction* aTransaction, bool aForUpdate);
  // A block through the buffer manager, checked by the file's format
  // (CheckBlockHeader): it must carry its own block number (8962; with
  // aExpectedOwnerId 0 a stored 0, a block never written, passes too) and,
  // in a format with block owners, the owner aExpectedOwnerId when that is
  // not 0. The pin is released when the check fails. aKind: what the block
  // holds, for the cache's replacement (TqvBlockKind).
  TqvPinnedBlock GetBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber, bool aForUpdate,
                          int32_t aExpectedOwnerId, TqvBlockKind aKind = TqvBlockKind::bkData);
  // GetBlock for a block number that IsValidBlockNumber passes, with one
  // padlock acquire for both; empty for any other number.
  TqvPinnedBlock GetValidBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber, bool aForUpdate,
                               int32_t aExpectedOwnerId, TqvBlockKind aKind = TqvBlockKind::bkData);
  // The images of aCount blocks from aFirst for reading, copied into
  // aBuffer (TqvBufferManager::ReadCommittedBlocks: false when some block
  // is not answered by its committed image). The blocks are not checked:
  // the reader checks each with CheckBlock before it uses it.
  bool ReadCommittedBlocks(TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount, uint8_t* aBuffer);
  // The check of GetBlock for a block image got otherwise.
  void CheckBlock(const uint8_t* aData, uint32_t aBlockNumber, int32_t aExpectedOwnerId);
  // GetValidBlock for update of a block that every change writes (a
  // header): aTransaction keeps it pinned until its current level ends
  // (TqvBaseTransaction::Hold), and the next fetch of it in that level is
  // served from the hold, with no padlock and no check (the block was
  // checked when it was fetched, and only the transaction changed it since).
  // Without aHold a block the transaction does not hold yet is fetched and
  // not held.
  TqvPinnedBlock GetHeldBlock(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber, int32_t aExpectedOwnerId,
                              bool aHold = true, TqvBlockKind aKind = TqvBlockKind::bkData);
  // GetHeldBlock for the header block of a header access (block 0 for the
  // main header), fetched as GetBlock does.
  TqvPinnedBlock GetHeldHeaderBlock(TqvBaseTransaction* aTransaction);
  // The main header block, writable in aTransaction, when the transaction
  // holds it (TqvBaseTransaction::PinHeld); empty otherwise, and always for
  // a sub-header, whose access changes the main header too.
  TqvPinnedBlock PinHeldHeaderBlock(TqvBaseTransaction* aTransaction);
  // For a cached block: part of aTransaction's changes, its data pinned;
  // empty otherwise.
  TqvPinnedBlock TouchBlock(uint32_t aBlockNumber, TqvBaseTransaction* aTransaction);
  // False for block 0; else whether the block lies below the block count
  // that aTransaction sees: its own while it changes the file, the one its
  // snapshot link recorded for a snapshot transaction, else the committed
  // one.
  bool IsValidBlockNumber(uint32_t aBlockNumber, TqvBaseTransaction* aTransaction);
  int32_t GetUsableBlockSize() const;
  const std::u16string& GetFileName() const;
  // The LSN in the file's header block.
  int64_t GetFileLSN();
  // Only for the main header of an encrypted file (else 12289).
  void ChangePassword(TqvBaseTransaction* aTransaction, std::u16string_view aNewPassword);

  TqvBaseFile* GetFile() const noexcept { return fFile; }
  // In line: every block fetch and stamp read asks for it.
  TqvBufferManager* GetBufferManager() const
  {
    platform::Assert(fManager != nullptr);
    return fManager;
  }
  int32_t GetSubHeaderId() const noexcept { return fSubHeaderId; }
  TqvBlockAccess* GetMainBlockAccess() const noexcept { return fMainBlockAccess; }
  const std::u16string& GetBaseName() const noexcept { return fBaseName; }
  // The number of the header block (0 for the main header; a sub-header's
  // once its format found it).
  uint32_t GetHeaderBlock() const noexcept { return fHeaderBlock; }
  void SetHeaderBlock(uint32_t aBlockNumber) noexcept { fHeaderBlock = aBlockNumber; }

 private:
  // A block asked for without an owner that carries its own number passes
  // every format's check (CheckBlockHeader): the virtual check is made only
  // where it may fail.
  static bool PassesWithoutOwner(const uint8_t* aData, uint32_t aBlockNumber, int32_t aExpectedOwnerId) noexcept
  {
    return aExpectedOwnerId == 0 && qvLoadUInt32(aData + 4) == aBlockNumber;
  }

  TqvPinnedBlock GetHeld(TqvBaseTransaction* aTransaction, uint32_t aBlockNumber, int32_t aExpectedOwnerId,
                         bool aHold, bool aHeader, TqvBlockKind aKind);

  TqvBaseFile* fFile;
  int32_t fSubHeaderId;
  TqvBlockAccess* fMainBlockAccess;
  std::u16string fBaseName;
  uint32_t fHeaderBlock = 0;
  TqvBufferManager* fManager;
};

}  // namespace quill
