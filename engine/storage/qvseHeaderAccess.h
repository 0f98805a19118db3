// The header formats of table files: "QV!2" (2x, the format of every new
// file) and "QV!1" (1x, older files, still opened and changed but never
// created). Their factories are registered by signature at start-up; their
// header accesses allocate and free blocks and find the header sections
// through which every storage sub-engine finds its state.
//
// Every block (1x and 2x; integers little-endian):
//   0   4  signature (4 ASCII characters: "QV!2", "QV!1", "DEAD", "FBMH",
//          "CHOF", or the kind of the engine that owns the block)
//   4   4  the block's own number
//   8   8  LSN of the last write
//   16  .. body of the block's kind
// Engines use bytes 0 .. usable-1 only. usable = block size - the encryption
// engine's trailer (0 without encryption) - 4 in 2x; a 2x block carries its
// owner id (signed 32-bit) at usable: 0 for block 0 and freed blocks, the id
// of the dictionary item whose engine allocated it (a sub-header block: its
// nested table's id), $7FFFFFFE for "CHOF" and $7FFFFFFF for "FBMH" blocks.
//
// Header block 0, 2x:
//   0   4  "QV!2"               36  4  file version (engine version x 10000)
//   4   4  0                    40 32  encryption engine name: a length byte
//   8   8  LSN of the file             and up to 31 ANSI characters
//   16  1  block-size index     72 32  stream engine name, same form
//   17  2  size of the encryption section (0 without encryption)
//   20  4  usable block size    104 80 free-block array: 20 block numbers,
//   24  4  first "FBMH" block          the first (count at 28) valid
//          (-1: none)           256 2  section top: lowest byte given to a
//   28  4  free numbers in the         section so far
//          array (0..20)        258 .. section directory, ended by a zero
//   32  4  block count (block 0        length byte
//          included)
//   usable-size-1 .. usable-2: the encryption section; usable-1: reserved.
// A new header has everything else zero and its section top at
// usable - encryption section size - 1.
// Section directory: entries from 258 upward, each the section name (length
// byte, ANSI characters) and the section's 16-bit offset. Sections are
// carved downward from the section top; a section's size is the previous
// entry's offset (the top for the first) less its own. Names compare without
// letter case.
//
// Header block 0, 1x: bytes 0..103 as in 2x, except 17-18 unused and 24/28
// the head and length of the chain of freed blocks. No free-block array, no
// directory, no owner ids; the sections "Encryption", "Stream", "AutoInc",
// "Record", "Blob" and "Indices" lie at 256, 512, 768, 1024, 1280 and 1536.
//
// Freed block "DEAD": in 1x bytes 16..19 link the next block of the free
// chain; in 2x the body is unused and the owner id 0.
// Free-block map block "FBMH" (2x): 16 next map block (-1: end), 20
// capacity (usable - 28) div 4, 24 numbers stored, 28.. the free block
// numbers.
// "SubHeaders" section (2x, 253 bytes): 31 pairs (signed id, block number)
// sorted by id, at 248 the first "CHOF" block (0: none), at 252 the pairs in
// use. Sub-header overflow block "CHOF": 16 next (0: end), 20 capacity
// (usable - 24) div 8 (16-bit), 22 pairs in use (16-bit), 24.. the pairs.
// Section and chain form one sorted sequence. A sub-header block is a
// "QV!2" block with zeros from 16, its own section top (usable - 1) at 256
// and directory at 258.
//
// Freeing keeps at most 20 numbers in the header: the 21st free moves all
// but 5 into the first map block (the freed block itself becomes a new map
// block when there is none or it is full). Allocating takes the last
// number; an empty array is refilled with up to 15 numbers from the first
// map block, and a map block emptied that way is itself the new block.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/qvsrBlockAccess.h"

namespace quill {

QV_DECLARE_EXCEPTION(Eqv1xFileHeaderAccessException, EqvFileHeaderAccessException)
QV_DECLARE_EXCEPTION(Eqv2xFileHeaderAccessException, EqvFileHeaderAccessException)

inline constexpr uint32_t qv1xHeaderSignature = qvSignature("QV!1");
inline constexpr uint32_t qv2xHeaderSignature = qvSignature("QV!2");
// Owner ids of the format's own blocks (2x).
inline constexpr int32_t qvSubHeaderOverflowOwnerId = 0x7FFFFFFE;
inline constexpr int32_t qvFreeBlockMapOwnerId = 0x7FFFFFFF;
// The size of the "SubHeaders" section.
inline constexpr int32_t qvSubHeadersSectionSize = 253;

// What both formats share: the block count of the main header, and the
// append of a block at the end of the file.
class TqvCommonFileHeaderAccess : public TqvBaseFileHeaderAccess {
  QV_CLASS_META(TqvCommonFileHeaderAccess, TqvFileHeaderAccessClass)
 public:
  using TqvBaseFileHeaderAccess::TqvBaseFileHeaderAccess;

  // The count at 32 of the main header.
  uint32_t GetBlockCount() override;

 protected:
  // The main header's access for a sub-header access, else this one.
  TqvCommonFileHeaderAccess* MainAccess() noexcept;
  // 9218 unless the access is for update.
  void RequireUpdate() const;
  // A new block at the end of the file, writable in aTransaction, with its
  // number at 4 (9479 when the file has its maximum block count).
  TqvPinnedBlock AppendBlock(TqvBaseTransaction* aTransaction);
  // aNumber when it names a block of the file other than block 0; else the
  // header is corrupt (8961).
  uint32_t CheckedBlockNumber(uint32_t aNumber);
  // Raises the format's exception (the code's standard text when aText is
  // empty).
  [[noreturn]] virtual void RaiseError(TqvErrorCode aCode, std::u16string_view aText = {}) const = 0;
};

class Tqv1xFileHeaderAccess : public TqvCommonFileHeaderAccess {
  QV_CLASS_META(Tqv1xFileHeaderAccess, TqvFileHeaderAccessClass)
 public:
  using TqvCommonFileHeaderAccess::TqvCommonFileHeaderAccess;
  static TqvBaseFileHeaderAccess* Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                         TqvBlockAccess* aBlockAccess);

  // The head of the free chain, else a new block at the end. Owner ids do
  // not exist in 1x.
  TqvPinnedBlock AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId) override;
  // Stamps "DEAD" and makes the block the head of the free chain; releases
  // the pin.
  void FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock) override;
  // The fixed offset of one of the six sections; any other name is refused
  // with 12289.
  int32_t FindSection(std::u16string_view aName, int32_t aSize, bool aOpenExisting, bool aCreate) override;

 protected:
  [[noreturn]] void RaiseError(TqvErrorCode aCode, std::u16string_view aText = {}) const override;
};

class Tqv2xFileHeaderAccess : public TqvCommonFileHeaderAccess {
  QV_CLASS_META(Tqv2xFileHeaderAccess, TqvFileHeaderAccessClass)
 public:
  using TqvCommonFileHeaderAccess::TqvCommonFileHeaderAccess;
  static TqvBaseFileHeaderAccess* Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                         TqvBlockAccess* aBlockAccess);

  // For a nested table's access whose sub-header block is not known yet,
  // finds it through the main header first (creating it when the access is
  // for update in a transaction).
  void AcquireHeader(TqvBaseTransaction* aTransaction) override;
  TqvPinnedBlock AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId) override;
  // Releases the pin.
  void FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock) override;
  int32_t FindSection(std::u16string_view aName, int32_t aSize, bool aOpenExisting, bool aCreate) override;
  // The file's encryption engine re-keys the header's encryption section.
  void ChangePassword(std::u16string_view aNewPassword) override;

  // The sub-header block of nested table aId; with a transaction a missing
  // one is created (the header made writable first), without one it is
  // 8961.
  uint32_t FindSubHeader(TqvBaseTransaction* aTransaction, int32_t aId);

 protected:
  [[noreturn]] void RaiseError(TqvErrorCode aCode, std::u16string_view aText = {}) const override;

 private:
  // The first map block of the header, checked, for update.
  TqvPinnedBlock GetMapBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber);
  // A "CHOF" block, checked.
  TqvPinnedBlock GetOverflowBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate);
  void InsertSubHeader(TqvBaseTransaction* aTransaction, uint8_t* aSection, int32_t aId, uint32_t aBlock);
};

// The header values of an existing file are copied into the file object;
// a new file's header is initialised.
class TqvCommonFileHeaderAccessFactory : public TqvBaseFileHeaderAccessFactory {
  QV_CLASS_META(TqvCommonFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass)
 public:
  // aOverhead: the bytes the format reserves in every block.
  TqvCommonFileHeaderAccessFactory(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader, int32_t aOverhead);

  uint32_t GetBlockCount(const uint8_t* aHeaderData) override;
};

class Tqv1xFileHeaderAccessFactory : public TqvCommonFileHeaderAccessFactory {
  QV_CLASS_META(Tqv1xFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass)
 public:
  Tqv1xFileHeaderAccessFactory(TqvBaseFile* aFile, uint8_t* aHeader);
  // Refuses a new file (12289 "Can't create new files with v1 header").
  static TqvBaseFileHeaderAccessFactory* Create(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader);
  // Refuses a dictionary for a new file with the same error.
  static void CheckDictionary(TqvDataDictionary* aDictionary, bool aCreating);

  const TqvFileHeaderAccessClass* GetHeaderAccessClass() const override;
};

class Tqv2xFileHeaderAccessFactory : public TqvCommonFileHeaderAccessFactory {
  QV_CLASS_META(Tqv2xFileHeaderAccessFactory, TqvFileHeaderAccessFactoryClass)
 public:
  Tqv2xFileHeaderAccessFactory(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader);
  static TqvBaseFileHeaderAccessFactory* Create(uint32_t aSignature, TqvBaseFile* aFile, uint8_t* aHeader);
  // The owner id (4 bytes).
  static int32_t GetBlockOverhead();

  const TqvFileHeaderAccessClass* GetHeaderAccessClass() const override;
  // Also the owner id, when aExpectedOwnerId is not 0 (8962).
  void CheckBlockHeader(const uint8_t* aData, uint32_t aBlockNumber, int32_t aExpectedOwnerId) override;
  // Before a block is written: its number; block 0 must be "QV!2"; a
  // "CHOF" or "FBMH" owner needs that signature; any other owner id must
  // lie in 0 .. the file's highest owner id (8962).
  void CheckBlockNumber(const uint8_t* aData, uint32_t aBlockNumber) override;
  int32_t GetBlockOwnerId(const uint8_t* aData) override;
  std::span<uint8_t> GetEncryptionSection(uint8_t* aHeaderData) override;
};

// Unit start and end: registers the 1x factory under "QV!1" and the 2x
// factory under "QV!2", and unregisters them.
void qvseHeaderAccessInitialize();
void qvseHeaderAccessFinalize();

}  // namespace quill
