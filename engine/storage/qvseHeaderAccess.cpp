/*
 * Reads and changes the header block of a database file in its 1x and 2x formats: the block count,
 * the record of freed blocks, the named sections and, in 2x, the directory of sub headers. A
 * factory checks an existing header or fills a new one and sets up the file object; the access
 * objects then work on the header's bytes. An access object for a sub header passes allocation and
 * freeing on to fMainHeader, so the bookkeeping stays in one block. Changes need an object opened
 * for update. In 2x, the sub header's block must be found through the main header before the base
 * class can acquire it.
 */
#include "engine/storage/qvseHeaderAccess.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "engine/storage/engines/qvsrEncryptionEngineBase.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/CodePages.h"
#include "platform/SysUtils.h"

namespace quill {

// The common classes carry a null create function, so only the 1x and 2x classes can be created
// through their metadata.
QV_IMPLEMENT_CLASS_META(TqvCommonFileHeaderAccess, TqvBaseFileHeaderAccess, TqvFileHeaderAccessClass, nullptr)
QV_IMPLEMENT_CLASS_META(Tqv1xFileHeaderAccess, TqvCommonFileHeaderAccess, TqvFileHeaderAccessClass,
                        &Tqv1xFileHeaderAccess::Create)
QV_IMPLEMENT_CLASS_META(Tqv2xFileHeaderAccess, TqvCommonFileHeaderAccess, TqvFileHeaderAccessClass,
                        &Tqv2xFileHeaderAccess::Create)
QV_IMPLEMENT_CLASS_META(TqvCommonFileHeaderAccessFactory, TqvBaseFileHeaderAccessFactory,
                        TqvFileHeaderAccessFactoryClass, nullptr, &TqvBaseFileHeaderAccessFactory::CheckDictionary,
                        &TqvBaseFileHeaderAccessFactory::GetBlockOverhead)
QV_IMPLEMENT_CLASS_META(Tqv1xFileHeaderAccessFactory, TqvCommonFileHeaderAccessFactory,
                        TqvFileHeaderAccessFactoryClass, &Tqv1xFileHeaderAccessFactory::Create,
                        &Tqv1xFileHeaderAccessFactory::CheckDictionary, &TqvBaseFileHeaderAccessFactory::GetBlockOverhead)
QV_IMPLEMENT_CLASS_META(Tqv2xFileHeaderAccessFactory, TqvCommonFileHeaderAccessFactory,
                        TqvFileHeaderAccessFactoryClass, &Tqv2xFileHeaderAccessFactory::Create,
                        &TqvBaseFileHeaderAccessFactory::CheckDictionary, &Tqv2xFileHeaderAccessFactory::GetBlockOverhead)

namespace {

// Header block fields.
constexpr int32_t kBlockSizeIndexAt = 16;
// A 16-bit value at an odd offset: it takes bytes 17 and 18, so it has to go through the load and
// store helpers.
constexpr int32_t kEncryptionSizeAt = 17;
constexpr int32_t kUsableAt = 20;
constexpr int32_t kFirstMapAt = 24;     // 1x: head of the free chain
constexpr int32_t kFreeCountAt = 28;    // 1x: length of the free chain
constexpr int32_t kBlockCountAt = 32;
constexpr int32_t kFileVersionAt = 36;
// Each name field is 32 bytes, a length byte and 31 for the name, so the second field starts at 72
// and the free array at 104.
constexpr int32_t kEncryptionNameAt = 40;
constexpr int32_t kStreamNameAt = 72;
constexpr int32_t kFreeArrayAt = 104;
constexpr int32_t kSectionTopAt = 256;
constexpr int32_t kDirectoryAt = 258;
constexpr int32_t kMaxNameLength = 31;
// The array's 20 numbers take bytes 104 to 183. A refill aims at 15 and a spill leaves 5, both
// away from the limits, so alternating allocations and frees do not touch a map block each time.
constexpr uint32_t kFreeArrayCapacity = 20;
constexpr uint32_t kFreeRefill = 15;
constexpr uint32_t kFreeKept = 5;
// The smallest usable block size a header may state: room for the fixed
// fields, the 1x sections and a directory.
constexpr uint32_t kMinUsable = 2048;

// Free-block map block.
constexpr int32_t kMapNextAt = 16;
constexpr int32_t kMapCapacityAt = 20;
constexpr int32_t kMapCountAt = 24;
// The numbers fill the rest of the usable area. With 4092 usable bytes a map block holds (4092 -
// 28) / 4 = 1016.
constexpr int32_t kMapNumbersAt = 28;

// "SubHeaders" section and "CHOF" block.
constexpr int32_t kSectionPairs = 31;
// The 31 pairs of 8 bytes end exactly at 248, where the number of the first overflow block stands.
// The pair count at 252 is a single byte.
constexpr int32_t kSectionOverflowAt = 248;
constexpr int32_t kSectionCountAt = 252;
constexpr int32_t kOverflowNextAt = 16;
constexpr int32_t kOverflowCapacityAt = 20;
constexpr int32_t kOverflowCountAt = 22;
constexpr int32_t kOverflowPairsAt = 24;

constexpr char16_t kCorruptHeaderText[] = u"\"%s\" is not a QuillDB formatted file, or its file header is corrupt";
constexpr char16_t kV1CreateText[] = u"Can't create new files with v1 header";

struct TFixedSection {
  const char16_t* Name;
  int32_t Offset;
};
// 1x sections have fixed places 256 bytes apart and no directory, so a name outside this table
// cannot be found in a 1x header.
constexpr TFixedSection kFixedSections[] = {
    {u"Encryption", 256}, {u"Stream", 512}, {u"AutoInc", 768}, {u"Record", 1024}, {u"Blob", 1280}, {u"Indices", 1536},
};

// An engine name as the header stores it: a length byte and at most 31
// characters of the system code page.
void StoreName(uint8_t* aField, std::u16string_view aName)
{
  std::string bytes;
  platform::WideToMultiByte(platform::CP_ACP, aName.substr(0, kMaxNameLength), bytes);
  // In a multibyte code page 31 characters can give more than 31 bytes, so the limit is applied
  // again to the bytes. A longer name would run into the field behind it.
  if (bytes.size() > size_t(kMaxNameLength))
    bytes.resize(size_t(kMaxNameLength));
  aField[0] = uint8_t(bytes.size());
  std::memcpy(aField + 1, bytes.data(), bytes.size());
}

bool LoadName(const uint8_t* aField, std::u16string& aName)
{
  // A larger length byte would make the conversion read into the next field, so it is reported as
  // a bad name; the factory then refuses the file.
  if (aField[0] > kMaxNameLength)
    return false;
  return platform::MultiByteToWide(platform::CP_ACP,
                                   std::string_view(reinterpret_cast<const char*>(aField + 1), aField[0]), aName);
}

// A section name in the system code page; false when it cannot be stored in
// a directory entry.
bool SectionNameBytes(std::u16string_view aName, std::string& aBytes)
{
  // A character the code page lacks would be replaced by a default one, and two different names
  // could then become equal. An empty name is refused because a zero length byte ends the
  // directory, and 255 is the most a length byte can state.
  bool usedDefault = false;
  if (!platform::WideToMultiByte(platform::CP_ACP, aName, aBytes, &usedDefault) || usedDefault)
    return false;
  return !aBytes.empty() && aBytes.size() <= 255;
}

bool SameSectionName(const uint8_t* aStored, int32_t aLength, const std::string& aName)
{
  if (size_t(aLength) != aName.size())
    return false;
  // Only the letters a to z are folded to upper case; other bytes, including those above 127, must
  // match exactly. The result therefore does not depend on the system's locale.
  for (int32_t i = 0; i < aLength; ++i) {
    uint8_t a = aStored[i];
    uint8_t b = uint8_t(aName[size_t(i)]);
    if (a >= 'a' && a <= 'z')
      a = uint8_t(a - 32);
    if (b >= 'a' && b <= 'z')
      b = uint8_t(b - 32);
    if (a != b)
      return false;
  }
  return true;
}

void StampBlock(uint8_t* aData, uint32_t aNumber, int64_t aLSN)
{
  // The number at offset 4 is the one CheckBlockHeader compares when the block is fetched again,
  // so a block that was cleared must get it back.
  qvStoreUInt32(aData + 4, aNumber);
  qvStoreInt64(aData + 8, aLSN);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvCommonFileHeaderAccess

TqvCommonFileHeaderAccess* TqvCommonFileHeaderAccess::MainAccess() noexcept
{
  return fMainHeader ? static_cast<TqvCommonFileHeaderAccess*>(fMainHeader.get()) : this;
}

uint32_t TqvCommonFileHeaderAccess::GetBlockCount()
{
  // Only the main header counts the file's blocks. In a sub header the same word is cleared when
  // FindSubHeader creates the block, so reading it there would give 0.
  if (fMainHeader)
    return fMainHeader->GetBlockCount();
  return qvLoadUInt32(GetHeaderData() + kBlockCountAt);
}

void TqvCommonFileHeaderAccess::RequireUpdate() const
{
  if (!fForUpdate)
    RaiseError(qvErrWriteErr);
}

uint32_t TqvCommonFileHeaderAccess::CheckedBlockNumber(uint32_t aNumber)
{
  // Block 0 is the file header and can never be a free block, a map block or a sub header. Numbers
  // start at 0, so the block count itself is already outside the file.
  if (aNumber == 0 || aNumber >= GetBlockCount())
    RaiseError(qvErrHeaderCorrupt,
               platform::Format(u"Block number %u of the free-block bookkeeping lies outside file \"%s\"",
                                {aNumber, fFile->GetName()}));
  return aNumber;
}

TqvPinnedBlock TqvCommonFileHeaderAccess::AppendBlock(TqvBaseTransaction* aTransaction)
{
  uint8_t* header = GetHeaderData();
  uint32_t number = qvLoadUInt32(header + kBlockCountAt);
  uint32_t maximum = fFile->GetMaxBlockCount();
  // A maximum of 0 means the file sets no limit. The largest 32-bit count is refused as well,
  // because adding 1 would wrap it to 0.
  if ((maximum != 0 && number >= maximum) || number == UINT32_MAX)
    RaiseError(qvErrTableFull);
  // Since numbering starts at 0, the current count is the new block's number: with 8 blocks the
  // new one is 8 and the count becomes 9. The block is obtained first, so the count stays
  // unchanged if that throws.
  TqvPinnedBlock block = fBlockAccess->GetBufferManager()->GetNewBlock(fFile, aTransaction, number);
  qvStoreUInt32(header + kBlockCountAt, number + 1);
  fFile->SetTransactionBlockCount(number + 1);
  qvStoreUInt32(block.Data() + 4, number);
  return block;
}

// ---------------------------------------------------------------------------
// Tqv1xFileHeaderAccess

TqvBaseFileHeaderAccess* Tqv1xFileHeaderAccess::Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                                       TqvBlockAccess* aBlockAccess)
{
  return platform::Create<Tqv1xFileHeaderAccess>(aTransaction, aForUpdate, aBlockAccess);
}

void Tqv1xFileHeaderAccess::RaiseError(TqvErrorCode aCode, std::u16string_view aText) const
{
  if (aText.empty())
    throw Eqv1xFileHeaderAccessException(aCode);
  throw Eqv1xFileHeaderAccessException(aCode, aText);
}

TqvPinnedBlock Tqv1xFileHeaderAccess::AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId)
{
  if (fMainHeader)
    return fMainHeader->AllocateBlock(aTransaction, aOwnerId);
  RequireUpdate();
  uint8_t* header = GetHeaderData();
  // Freed 1x blocks form a chain that begins in the header, each block naming the next at offset
  // 16. Taking from the chain 9, 4 returns block 9, makes 4 the head and lowers the length from 2
  // to 1. The owner id is not stored, as 1x blocks have no place for it.
  uint32_t chainLength = qvLoadUInt32(header + kFreeCountAt);
  if (chainLength == 0)
    return AppendBlock(aTransaction);
  uint32_t number = CheckedBlockNumber(qvLoadUInt32(header + kFirstMapAt));
  TqvPinnedBlock block = fBlockAccess->GetBlock(aTransaction, number, true, 0);
  uint8_t* data = block.Data();
  if (!qvHasSignature(data, "DEAD"))
    RaiseError(qvErrHeaderCorrupt, platform::Format(u"Block %u of the free chain of file \"%s\" is not a freed block",
                                                    {number, fFile->GetName()}));
  // The link must be read before the block is cleared below, or the rest of the chain would be
  // lost. It is checked when the next allocation takes it from the header.
  qvStoreUInt32(header + kFirstMapAt, qvLoadUInt32(data + 16));
  qvStoreUInt32(header + kFreeCountAt, chainLength - 1);
  // The block is handed out blank, as a block appended at the end is.
  std::memset(data, 0, size_t(fFile->GetUsableBlockSize()));
  StampBlock(data, number, aTransaction->GetLSN());
  return block;
}

void Tqv1xFileHeaderAccess::FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock)
{
  if (fMainHeader) {
    fMainHeader->FreeBlock(aTransaction, aBlock);
    return;
  }
  RequireUpdate();
  uint32_t number = aBlock.BlockNumber();
  platform::Assert(number != 0 && aBlock.Data() != nullptr);
  uint8_t* header = GetHeaderData();
  // The block goes to the front of the chain, so the block freed last is handed out first. The old
  // head is saved in the block before the header names the new one. Its previous content is lost
  // from here on, and the release at the end leaves the caller without a pin.
  uint8_t* data = aBlock.Data();
  qvSetSignature(data, "DEAD");
  qvStoreUInt32(data + 16, qvLoadUInt32(header + kFirstMapAt));
  qvStoreUInt32(header + kFirstMapAt, number);
  qvStoreUInt32(header + kFreeCountAt, qvLoadUInt32(header + kFreeCountAt) + 1);
  aBlock.Release();
}

int32_t Tqv1xFileHeaderAccess::FindSection(std::u16string_view aName, int32_t aSize, bool, bool aCreate)
{
  // Asking for creation only requires update access, since fixed sections exist in every 1x
  // header. For the same reason the open-existing argument is not named or used.
  if (aCreate)
    RequireUpdate();
  for (const TFixedSection& section : kFixedSections) {
    if (!platform::SameText(aName, section.Name))
      continue;
    // The requested size must fit between the section's start and the end of the usable area; the
    // distance to the next section is not tested.
    if (aSize < 0 || section.Offset + aSize > fFile->GetUsableBlockSize())
      RaiseError(qvErrHeaderCorrupt);
    return section.Offset;
  }
  RaiseError(qvErrNotSupported, u"Custom HeaderSections are not supported in a v1 header");
  // Not reached, since RaiseError throws on both of its paths; it only gives the function a return
  // value.
  return 0;
}

// ---------------------------------------------------------------------------
// Tqv2xFileHeaderAccess

TqvBaseFileHeaderAccess* Tqv2xFileHeaderAccess::Create(TqvBaseTransaction* aTransaction, bool aForUpdate,
                                                       TqvBlockAccess* aBlockAccess)
{
  return platform::Create<Tqv2xFileHeaderAccess>(aTransaction, aForUpdate, aBlockAccess);
}

void Tqv2xFileHeaderAccess::RaiseError(TqvErrorCode aCode, std::u16string_view aText) const
{
  if (aText.empty())
    throw Eqv2xFileHeaderAccessException(aCode);
  throw Eqv2xFileHeaderAccessException(aCode, aText);
}

void Tqv2xFileHeaderAccess::AcquireHeader(TqvBaseTransaction* aTransaction)
{
  // A sub header whose block is not yet known is looked up by its id in the main header. The
  // transaction is passed only for update access, because FindSubHeader creates an absent sub
  // header when it gets one and raises an error when it does not.
  int32_t id = fBlockAccess->GetSubHeaderId();
  if (id != 0 && fBlockAccess->GetHeaderBlock() == 0) {
    platform::Assert(fMainHeader != nullptr);
    auto* main = static_cast<Tqv2xFileHeaderAccess*>(fMainHeader.get());
    fBlockAccess->SetHeaderBlock(main->FindSubHeader(fForUpdate ? aTransaction : nullptr, id));
  }
  TqvBaseFileHeaderAccess::AcquireHeader(aTransaction);
}

TqvPinnedBlock Tqv2xFileHeaderAccess::GetMapBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber)
{
  // The number is checked before the fetch, and the expected owner id makes the fetch refuse a
  // block of another kind. The stored capacity must equal the one computed from the usable size,
  // as callers use it to place numbers in the block.
  TqvPinnedBlock map = fBlockAccess->GetBlock(aTransaction, CheckedBlockNumber(aNumber), true, qvFreeBlockMapOwnerId);
  const uint8_t* data = map.Data();
  uint32_t capacity = uint32_t(fFile->GetUsableBlockSize() - kMapNumbersAt) / 4;
  if (!qvHasSignature(data, "FBMH") || qvLoadUInt32(data + kMapCapacityAt) != capacity ||
      qvLoadUInt32(data + kMapCountAt) > capacity)
    RaiseError(qvErrFileCorrupt, platform::Format(u"Block %u in file \"%s\" is not a valid free block map block",
                                                  {aNumber, fFile->GetName()}));
  return map;
}

TqvPinnedBlock Tqv2xFileHeaderAccess::AllocateBlock(TqvBaseTransaction* aTransaction, int32_t aOwnerId)
{
  if (fMainHeader)
    return fMainHeader->AllocateBlock(aTransaction, aOwnerId);
  RequireUpdate();
  uint8_t* header = GetHeaderData();
  const int32_t usable = fFile->GetUsableBlockSize();
  uint32_t count = qvLoadUInt32(header + kFreeCountAt);
  if (count > kFreeArrayCapacity)
    RaiseError(qvErrHeaderCorrupt);
  if (count == 0) {
    // Refill the array from the first map block; a map block emptied here
    // is the block handed out.
    while (count < kFreeRefill && qvLoadInt32(header + kFirstMapAt) != -1) {
      uint32_t mapNumber = qvLoadUInt32(header + kFirstMapAt);
      TqvPinnedBlock map = GetMapBlock(aTransaction, mapNumber);
      uint8_t* data = map.Data();
      uint32_t stored = qvLoadUInt32(data + kMapCountAt);
      uint32_t moved = std::min(kFreeRefill - count, stored);
      // Numbers are taken from the end of the map's list, so those left stay contiguous. From 100
      // stored numbers, the 15 at indexes 85 to 99 move and 85 remain; from 10, all move and the
      // map block is handed out.
      std::memcpy(header + kFreeArrayAt + 4 * count, data + kMapNumbersAt + 4 * (stored - moved), 4 * moved);
      count += moved;
      stored -= moved;
      qvStoreUInt32(data + kMapCountAt, stored);
      qvStoreUInt32(header + kFreeCountAt, count);
      if (stored == 0) {
        // The next map's number must go into the header before the block is cleared. The block is
        // then given its number and LSN again and the new owner's id, since it is an ordinary data
        // block from now on.
        qvStoreUInt32(header + kFirstMapAt, qvLoadUInt32(data + kMapNextAt));
        std::memset(data, 0, size_t(usable));
        StampBlock(data, mapNumber, aTransaction->GetLSN());
        qvStoreInt32(data + usable, aOwnerId);
        return map;
      }
    }
  }
  TqvPinnedBlock block;
  if (count > 0) {
    --count;
    // The array is used from its end, so the number stored last comes out first. The count in the
    // header is lowered only after the block has proved to be a freed one.
    uint32_t number = CheckedBlockNumber(qvLoadUInt32(header + kFreeArrayAt + 4 * count));
    // Only a freed block is handed out: a damaged array that names a block
    // in use (or one number twice) would let the new owner overwrite it.
    block = fBlockAccess->GetBlock(aTransaction, number, true, 0);
    uint8_t* data = block.Data();
    if (!qvHasSignature(data, "DEAD") || qvLoadInt32(data + usable) != 0)
      RaiseError(qvErrHeaderCorrupt,
                 platform::Format(u"Block %u of the free-block bookkeeping of file \"%s\" is not a freed block",
                                  {number, fFile->GetName()}));
    qvStoreUInt32(header + kFreeCountAt, count);
    // The block is handed out blank, as a block appended at the end is.
    std::memset(data, 0, size_t(usable));
    qvStoreUInt32(data + 4, number);
  } else {
    block = AppendBlock(aTransaction);
  }
  // The owner id lies directly behind the usable area, so clearing the usable bytes does not touch
  // it and it has to be set separately.
  qvStoreInt32(block.Data() + usable, aOwnerId);
  return block;
}

void Tqv2xFileHeaderAccess::FreeBlock(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock)
{
  if (fMainHeader) {
    fMainHeader->FreeBlock(aTransaction, aBlock);
    return;
  }
  RequireUpdate();
  uint32_t number = aBlock.BlockNumber();
  platform::Assert(number != 0 && aBlock.Data() != nullptr);
  uint8_t* header = GetHeaderData();
  uint8_t* data = aBlock.Data();
  const int32_t usable = fFile->GetUsableBlockSize();
  const uint32_t capacity = uint32_t(usable - kMapNumbersAt) / 4;
  // Owner id 0 is half of the mark of a freed block and the DEAD signature the other half;
  // AllocateBlock demands both before it hands the block out.
  qvStoreInt32(data + usable, 0);
  uint32_t count = qvLoadUInt32(header + kFreeCountAt);
  if (count > kFreeArrayCapacity)
    RaiseError(qvErrHeaderCorrupt);
  if (count >= kFreeArrayCapacity) {
    // Spill all but 5 numbers into the first map block; the freed block
    // becomes a new first map block when there is none or it is full.
    bool becameMap = false;
    // With 20 numbers and a first map that has room for 4, the first round moves 4 and fills the
    // map. The second finds it full, turns the freed block into a new map and moves 11, which
    // leaves 5. With enough room in the first map, one round moves all 15.
    while (count > kFreeKept) {
      int32_t firstMap = qvLoadInt32(header + kFirstMapAt);
      TqvPinnedBlock mapPin;
      uint8_t* map = nullptr;
      if (firstMap != -1) {
        // The pin must last as long as map points into the block, so it is declared in the loop
        // body and released early only when the block is full.
        mapPin = GetMapBlock(aTransaction, uint32_t(firstMap));
        if (qvLoadUInt32(mapPin.Data() + kMapCountAt) < capacity)
          map = mapPin.Data();
        else
          mapPin.Release();
      }
      if (!map) {
        // The freed block can become a map only once. A new map has room for all the numbers to be
        // moved, so a second round asking for another would mean broken bookkeeping.
        platform::Assert(!becameMap);
        map = data;
        // Clearing starts at 16, so the block keeps its number and LSN. The former first map, or
        // -1, becomes the new block's successor.
        std::memset(map + 16, 0, size_t(usable - 16));
        qvSetSignature(map, "FBMH");
        qvStoreInt32(map + kMapNextAt, firstMap);
        qvStoreUInt32(map + kMapCapacityAt, capacity);
        qvStoreUInt32(map + kMapCountAt, 0);
        qvStoreUInt32(header + kFirstMapAt, number);
        becameMap = true;
      }
      qvStoreInt32(map + usable, qvFreeBlockMapOwnerId);
      uint32_t stored = qvLoadUInt32(map + kMapCountAt);
      uint32_t moved = std::min(count - kFreeKept, capacity - stored);
      // The numbers come from the end of the array, so the ones that stay still begin at index 0
      // and need no move.
      std::memcpy(map + kMapNumbersAt + 4 * stored, header + kFreeArrayAt + 4 * (count - moved), 4 * moved);
      qvStoreUInt32(map + kMapCountAt, stored + moved);
      count -= moved;
      qvStoreUInt32(header + kFreeCountAt, count);
    }
    // The block is in use as a map now. Entering it in the array as well would let it be handed
    // out while it still holds free numbers.
    if (becameMap) {
      aBlock.Release();
      return;
    }
  }
  qvSetSignature(data, "DEAD");
  // Here count is at most 19, because a full array was reduced to 5 above, so the new number fits
  // in the array.
  qvStoreUInt32(header + kFreeArrayAt + 4 * count, number);
  qvStoreUInt32(header + kFreeCountAt, count + 1);
  aBlock.Release();
}

int32_t Tqv2xFileHeaderAccess::FindSection(std::u16string_view aName, int32_t aSize, bool aOpenExisting,
                                           bool aCreate)
{
  if (aCreate)
    RequireUpdate();
  uint8_t* header = GetHeaderData();
  const int32_t usable = fFile->GetUsableBlockSize();
  // The directory and the sections must lie inside the header's area.
  const int32_t top = qvLoadUInt16(header + kSectionTopAt);
  const int32_t encryption = qvLoadUInt16(header + kEncryptionSizeAt);
  if (top <= kDirectoryAt || top > usable - encryption - 1)
    RaiseError(qvErrHeaderCorrupt);
  std::string name;
  const bool storable = SectionNameBytes(aName, name);
  int32_t position = kDirectoryAt;
  int32_t lowest = top;
  for (;;) {
    if (position >= lowest)
      RaiseError(qvErrHeaderCorrupt);
    int32_t length = header[position];
    if (length == 0)
      break;
    // An entry with a 6-byte name at 258 takes 1 + 6 + 2 bytes, so the next one starts at 267.
    int32_t next = position + 1 + length + 2;
    if (next > lowest)
      RaiseError(qvErrHeaderCorrupt);
    int32_t offset = qvLoadUInt16(header + position + 1 + length);
    // Each section must lie at or below the one before it and above its own entry. This keeps the
    // walk inside the header and makes the size computed from neighbouring offsets non-negative.
    if (offset > lowest || offset < next)
      RaiseError(qvErrHeaderCorrupt);
    if (storable && SameSectionName(header + position + 1, length, name)) {
      if (aCreate && !aOpenExisting)
        RaiseError(qvErrNameNotUnique);
      // No size is stored. A section reaches from its offset up to the start of the section
      // entered before it, so the caller's size must match that distance exactly.
      if (lowest - offset != aSize)
        RaiseError(qvErrHeaderCorrupt);
      return offset;
    }
    lowest = offset;
    position = next;
  }
  if (!aCreate)
    RaiseError(qvErrObjNotFound);
  // The new entry and its terminator go below the lowest section, which
  // moves down by the section's size.
  const int32_t length = int32_t(name.size());
  // The entry takes length + 3 bytes and the new terminator one more; together with the section
  // they must fit between position and lowest. With lowest at 4091 and a size of 256, the section
  // starts at 3835.
  if (!storable || aSize < 0 || lowest - position - 1 < aSize + length + 3)
    RaiseError(qvErrNoMemory, u"File header is full");
  const int32_t offset = lowest - aSize;
  // The length byte replaces the old terminator, so a new one is written right behind the entry.
  // The section is cleared, so a caller that creates one finds it all zero.
  header[position] = uint8_t(length);
  std::memcpy(header + position + 1, name.data(), size_t(length));
  qvStoreUInt16(header + position + 1 + length, uint16_t(offset));
  header[position + 1 + length + 2] = 0;
  std::memset(header + offset, 0, size_t(aSize));
  return offset;
}

void Tqv2xFileHeaderAccess::ChangePassword(std::u16string_view aNewPassword)
{
  RequireUpdate();
  TqvBaseEncryptionEngine* engine = fFile->GetEncryptionEngine();
  if (!engine)
    RaiseError(qvErrNotSupported);
  // The engine receives the encryption section inside the header's own bytes, so what it writes
  // there changes the header directly.
  engine->ChangePassword(fFile->GetHeaderAccessFactory()->GetEncryptionSection(GetHeaderData()), aNewPassword);
}

TqvPinnedBlock Tqv2xFileHeaderAccess::GetOverflowBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber,
                                                       bool aForUpdate)
{
  if (aNumber == 0 || aNumber >= GetBlockCount())
    RaiseError(qvErrHeaderCorrupt);
  TqvPinnedBlock block = fBlockAccess->GetBlock(aTransaction, aNumber, aForUpdate, qvSubHeaderOverflowOwnerId);
  const uint8_t* data = block.Data();
  // Each pair takes 8 bytes, so 4092 usable bytes give (4092 - 24) / 8 = 508 pairs, the remainder
  // being unused. A different stored capacity is treated as damage.
  uint16_t capacity = uint16_t((fFile->GetUsableBlockSize() - kOverflowPairsAt) / 8);
  if (!qvHasSignature(data, "CHOF") || qvLoadUInt16(data + kOverflowCapacityAt) != capacity ||
      qvLoadUInt16(data + kOverflowCountAt) > capacity)
    RaiseError(qvErrFileCorrupt,
               platform::Format(u"Block %u in file \"%s\" is not a valid child header overflow block",
                                {aNumber, fFile->GetName()}));
  return block;
}

namespace {

int32_t PairId(const uint8_t* aPairs, int32_t aIndex)
{
  // A pair is a signed 32-bit id followed by the 32-bit number of the sub header's block.
  return qvLoadInt32(aPairs + 8 * aIndex);
}

// The block of aId among aCount sorted pairs; 0 when absent.
uint32_t SearchPairs(const uint8_t* aPairs, int32_t aCount, int32_t aId)
{
  // An empty list makes high -1 and skips the loop. A result of 0 can stand for an absent id
  // because block 0 is the file header.
  int32_t low = 0;
  int32_t high = aCount - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int32_t id = PairId(aPairs, middle);
    if (id == aId)
      return qvLoadUInt32(aPairs + 8 * middle + 4);
    if (id < aId)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return 0;
}

// Inserts the pair into aCount sorted pairs (room for one more).
void InsertPair(uint8_t* aPairs, int32_t aCount, int32_t aId, uint32_t aBlock)
{
  // The search runs from the end to the first id that is not larger: with 3, 7 and 9 stored, 8
  // goes to index 2 and 9 moves up. The move must come before the new pair is written, as it frees
  // that place.
  int32_t at = aCount;
  while (at > 0 && PairId(aPairs, at - 1) > aId)
    --at;
  std::memmove(aPairs + 8 * (at + 1), aPairs + 8 * at, size_t(8 * (aCount - at)));
  qvStoreInt32(aPairs + 8 * at, aId);
  qvStoreUInt32(aPairs + 8 * at + 4, aBlock);
}

}  // namespace

uint32_t Tqv2xFileHeaderAccess::FindSubHeader(TqvBaseTransaction* aTransaction, int32_t aId)
{
  // The header is marked as changed before anything can write to it, including FindSection, which
  // may create the section. Without a transaction nothing is created.
  if (aTransaction)
    MakeDirty(aTransaction);
  uint8_t* section =
      GetHeaderData() + FindSection(u"SubHeaders", qvSubHeadersSectionSize, true, aTransaction != nullptr);
  const int32_t count = section[kSectionCountAt];
  if (count > kSectionPairs)
    RaiseError(qvErrHeaderCorrupt);
  uint32_t found = 0;
  // The ids are sorted through the section and then the overflow chain. If the section's last id
  // is not below aId, the id is in the section or nowhere, and the chain need not be read.
  if (count > 0 && PairId(section, count - 1) >= aId) {
    found = SearchPairs(section, count, aId);
  } else {
    // The chain holds the ids above the section's; each block's above the
    // blocks before it.
    int64_t last = count > 0 ? PairId(section, count - 1) : int64_t(INT32_MIN) - 1;
    uint32_t next = qvLoadUInt32(section + kSectionOverflowAt);
    for (uint32_t steps = 0; next != 0 && found == 0; ++steps) {
      // A chain cannot have more blocks than the file, so more steps mean that it runs in a
      // circle.
      if (steps >= GetBlockCount())
        RaiseError(qvErrHeaderCorrupt);
      TqvPinnedBlock block = GetOverflowBlock(aTransaction, next, false);
      const uint8_t* data = block.Data();
      const int32_t used = qvLoadUInt16(data + kOverflowCountAt);
      if (aId <= last || used == 0)
        break;
      // The first block whose last id reaches aId settles the search. If the section ends at 40
      // and this block holds 52 to 90, id 45 is searched here, not found, and known to be absent
      // without reading further.
      if (aId <= PairId(data + kOverflowPairsAt, used - 1)) {
        found = SearchPairs(data + kOverflowPairsAt, used, aId);
        break;
      }
      last = PairId(data + kOverflowPairsAt, used - 1);
      next = qvLoadUInt32(data + kOverflowNextAt);
    }
  }
  if (found != 0)
    return CheckedBlockNumber(found);
  if (!aTransaction)
    RaiseError(qvErrHeaderCorrupt);
  uint32_t number;
  {
    TqvPinnedBlock block = AllocateBlock(aTransaction, aId);
    uint8_t* data = block.Data();
    const int32_t usable = fFile->GetUsableBlockSize();
    number = block.BlockNumber();
    // A sub header has the same signature as block 0 and is read by the same FindSection. Clearing
    // starts at 16 to keep the number and LSN, and it leaves an empty directory and an encryption
    // size of 0, which is why the section top is simply usable - 1.
    qvSetSignature(data, "QV!2");
    std::memset(data + 16, 0, size_t(usable - 16));
    qvStoreUInt16(data + kSectionTopAt, uint16_t(usable - 1));
  }
  InsertSubHeader(aTransaction, section, aId, number);
  return number;
}

void Tqv2xFileHeaderAccess::InsertSubHeader(TqvBaseTransaction* aTransaction, uint8_t* aSection, int32_t aId,
                                            uint32_t aBlock)
{
  int32_t id = aId;
  uint32_t block = aBlock;
  int32_t count = aSection[kSectionCountAt];
  // The section takes the pair if it has room or if the id belongs among its own. Only an id above
  // the last one of a full section goes straight to the chain.
  if (count == 0 || id < PairId(aSection, count - 1) || count < kSectionPairs) {
    bool pushed = false;
    int32_t pushedId = 0;
    uint32_t pushedBlock = 0;
    if (count == kSectionPairs) {
      pushed = true;
      // The last pair is saved before InsertPair overwrites its place. When 50 is added to 31
      // pairs that end with 90, the pair of 90 moves on to the chain and the section keeps 31
      // pairs in order.
      pushedId = PairId(aSection, count - 1);
      pushedBlock = qvLoadUInt32(aSection + 8 * (count - 1) + 4);
      --count;
    }
    InsertPair(aSection, count, id, block);
    aSection[kSectionCountAt] = uint8_t(count + 1);
    if (!pushed)
      return;
    id = pushedId;
    block = pushedBlock;
  }
  // Into the first block of the chain whose range the pair falls in or that
  // has room; a full block passes its last pair on.
  const uint16_t capacity = uint16_t((fFile->GetUsableBlockSize() - kOverflowPairsAt) / 8);
  TqvPinnedBlock previous;
  uint32_t next = qvLoadUInt32(aSection + kSectionOverflowAt);
  for (uint32_t steps = 0; next != 0; ++steps) {
    if (steps >= GetBlockCount())
      RaiseError(qvErrHeaderCorrupt);
    TqvPinnedBlock current = GetOverflowBlock(aTransaction, next, true);
    uint8_t* data = current.Data();
    int32_t used = qvLoadUInt16(data + kOverflowCountAt);
    uint8_t* pairs = data + kOverflowPairsAt;
    // A full block is passed over when the id lies above its last one. Otherwise the pair goes in
    // here, and a full block gives up its largest pair, which then continues to the next block in
    // the place of the inserted one.
    if ((used > 0 && id < PairId(pairs, used - 1)) || used < capacity) {
      bool pushed = used == capacity;
      int32_t pushedId = pushed ? PairId(pairs, used - 1) : 0;
      uint32_t pushedBlock = pushed ? qvLoadUInt32(pairs + 8 * (used - 1) + 4) : 0;
      if (pushed)
        --used;
      InsertPair(pairs, used, id, block);
      qvStoreUInt16(data + kOverflowCountAt, uint16_t(used + 1));
      if (!pushed)
        return;
      id = pushedId;
      block = pushedBlock;
    }
    next = qvLoadUInt32(data + kOverflowNextAt);
    // The pin is kept beyond the round so that the last block of the chain can still be linked to
    // a new one after the loop.
    previous = std::move(current);
  }
  TqvPinnedBlock overflow = AllocateBlock(aTransaction, qvSubHeaderOverflowOwnerId);
  uint8_t* data = overflow.Data();
  qvSetSignature(data, "CHOF");
  // Clearing also sets the next-block field to 0, which marks the new block as the end of the
  // chain.
  std::memset(data + 16, 0, size_t(fFile->GetUsableBlockSize() - 16));
  qvStoreUInt16(data + kOverflowCapacityAt, capacity);
  qvStoreUInt16(data + kOverflowCountAt, 1);
  qvStoreInt32(data + kOverflowPairsAt, id);
  qvStoreUInt32(data + kOverflowPairsAt + 4, block);
  // The new block is linked only once it is filled. If the loop visited no block, the chain begins
  // here and the link goes into the section instead.
  if (previous)
    qvStoreUInt32(previous.Data() + kOverflowNextAt, overflow.BlockNumber());
  else
    qvStoreUInt32(aSection + kSectionOverflowAt, overflow.BlockNumber());
}

// ---------------------------------------------------------------------------
// Factories

TqvCommonFileHeaderAccessFactory::TqvCommonFileHeaderAccessFactory(uint32_t aSignature, TqvBaseFile* aFile,
                                                                   uint8_t* aHeader, int32_t aOverhead)
    : TqvBaseFileHeaderAccessFactory(aFile)
{
  if (aSignature != 0) {
    // A new file: block size index, engine names and registry index are the
    // file object's. The block comes zeroed from the buffer manager but for
    // its number and LSN, which a header leaves zero.
    const int32_t blockSize = aFile->GetBlockSize();
    std::memset(aHeader + 4, 0, 12);
    qvStoreUInt32(aHeader, aSignature);
    aHeader[kBlockSizeIndexAt] = uint8_t(aFile->GetBlockSizeIndex());
    // The usable size is what remains after the owner id and, in an encrypted file, the encryption
    // trailer. A block of 4096 bytes with an overhead of 4 and no encryption leaves 4092.
    int32_t usable = blockSize - aOverhead;
    if (!aFile->GetEncryptionEngineName().empty())
      usable -= TqvBaseEncryptionEngine::GetBlockTrailerSize(aFile->GetEncryptionEngineName(),
                                                             aFile->GetEngineRegistryIndex(),
                                                             aFile->GetBlockSizeIndex());
    qvStoreInt32(aHeader + kUsableAt, usable);
    aFile->SetUsableBlockSize(usable);
    StoreName(aHeader + kEncryptionNameAt, aFile->GetEncryptionEngineName());
    StoreName(aHeader + kStreamNameAt, aFile->GetSecondEngineName());
    // The header is itself block 0, so a new file already counts one block and the first appended
    // block gets number 1.
    qvStoreUInt32(aHeader + kBlockCountAt, 1);
    aFile->SetTransactionBlockCount(1);
    qvStoreUInt32(aHeader + kFreeCountAt, 0);
    qvStoreInt32(aHeader + kFirstMapAt, -1);
    qvStoreInt32(aHeader + kFileVersionAt, qvEngineFileVersion);
    aFile->SetFileVersion(qvEngineFileVersion);
    return;
  }
  // An existing file: every value is checked before the file object takes
  // it, so a damaged header is refused here and not used later.
  const uint8_t blockSizeIndex = aHeader[kBlockSizeIndexAt];
  const uint32_t usable = qvLoadUInt32(aHeader + kUsableAt);
  const uint32_t blockCount = qvLoadUInt32(aHeader + kBlockCountAt);
  std::u16string encryptionName;
  std::u16string streamName;
  if (blockSizeIndex > qvMaxBlockSizeIndex || usable < kMinUsable ||
      usable > uint32_t(BlockSize(blockSizeIndex) - aOverhead) || blockCount == 0 ||
      !LoadName(aHeader + kEncryptionNameAt, encryptionName) || !LoadName(aHeader + kStreamNameAt, streamName))
    throw EqvFileHeaderAccessException(qvErrCannotOpenFile, kCorruptHeaderText, {aFile->GetName()});
  aFile->SetBlockSizeIndex(blockSizeIndex);
  aFile->SetUsableBlockSize(int32_t(usable));
  aFile->SetCommittedBlockCount(blockCount);
  aFile->SetEncryptionEngineName(encryptionName);
  aFile->SetSecondEngineName(streamName);
  aFile->SetFileVersion(qvLoadInt32(aHeader + kFileVersionAt));
}

uint32_t TqvCommonFileHeaderAccessFactory::GetBlockCount(const uint8_t* aHeaderData)
{
  return qvLoadUInt32(aHeaderData + kBlockCountAt);
}

Tqv1xFileHeaderAccessFactory::Tqv1xFileHeaderAccessFactory(TqvBaseFile* aFile, uint8_t* aHeader)
    : TqvCommonFileHeaderAccessFactory(0, aFile, aHeader, 0)
{
}

TqvBaseFileHeaderAccessFactory* Tqv1xFileHeaderAccessFactory::Create(uint32_t aSignature, TqvBaseFile* aFile,
                                                                     uint8_t* aHeader)
{
  if (aSignature != 0)
    throw Eqv1xFileHeaderAccessException(qvErrNotSupported, kV1CreateText);
  return new Tqv1xFileHeaderAccessFactory(aFile, aHeader);
}

void Tqv1xFileHeaderAccessFactory::CheckDictionary(TqvDataDictionary*, bool aCreating)
{
  if (aCreating)
    throw Eqv1xFileHeaderAccessException(qvErrNotSupported, kV1CreateText);
}

const TqvFileHeaderAccessClass* Tqv1xFileHeaderAccessFactory::GetHeaderAccessClass() const
{
  return &Tqv1xFileHeaderAccess::ClassInfo;
}

Tqv2xFileHeaderAccessFactory::Tqv2xFileHeaderAccessFactory(uint32_t aSignature, TqvBaseFile* aFile,
                                                           uint8_t* aHeader)
    : TqvCommonFileHeaderAccessFactory(aSignature, aFile, aHeader, GetBlockOverhead())
{
  // The base constructor has already set the usable size on the file object, whether the header
  // was new or read from disk.
  const int32_t usable = aFile->GetUsableBlockSize();
  if (aSignature != 0) {
    int32_t size = TqvBaseEncryptionEngine::GetHeaderSectionSize(aFile->GetEncryptionEngineName(),
                                                                 aFile->GetEngineRegistryIndex());
    qvStoreUInt16(aHeader + kEncryptionSizeAt, uint16_t(size));
    // The encryption section lies at the upper end and the named sections begin below it. With
    // 4092 usable bytes and a size of 100, it takes bytes 3991 to 4090 and the section top is
    // 3991.
    qvStoreUInt16(aHeader + kSectionTopAt, uint16_t(usable - size - 1));
    aHeader[kDirectoryAt] = 0;
    return;
  }
  // The encryption section must lie above the directory's first byte.
  if (qvLoadUInt16(aHeader + kEncryptionSizeAt) > usable - kDirectoryAt - 2)
    throw EqvFileHeaderAccessException(qvErrCannotOpenFile, kCorruptHeaderText, {aFile->GetName()});
}

TqvBaseFileHeaderAccessFactory* Tqv2xFileHeaderAccessFactory::Create(uint32_t aSignature, TqvBaseFile* aFile,
                                                                     uint8_t* aHeader)
{
  return new Tqv2xFileHeaderAccessFactory(aSignature, aFile, aHeader);
}

int32_t Tqv2xFileHeaderAccessFactory::GetBlockOverhead()
{
  // These are the 4 bytes of the owner id behind the usable area of every 2x block;
  // GetBlockOwnerId reads them there.
  return 4;
}

const TqvFileHeaderAccessClass* Tqv2xFileHeaderAccessFactory::GetHeaderAccessClass() const
{
  return &Tqv2xFileHeaderAccess::ClassInfo;
}

int32_t Tqv2xFileHeaderAccessFactory::GetBlockOwnerId(const uint8_t* aData)
{
  return qvLoadInt32(aData + GetFile()->GetUsableBlockSize());
}

namespace {

// The attributes keep the building of the exception out of CheckBlockHeader, so the usual path of
// a block fetch stays short.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseOwnerMismatch(int32_t aExpected, int32_t aFound,
                                                             const TqvBaseFile* aFile, uint32_t aBlockNumber)
{
  throw Eqv2xFileHeaderAccessException(qvErrFileCorrupt,
                                       u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                                       {aExpected, aFound, aFile->GetName(), aBlockNumber});
}

}  // namespace

void Tqv2xFileHeaderAccessFactory::CheckBlockHeader(const uint8_t* aData, uint32_t aBlockNumber,
                                                    int32_t aExpectedOwnerId)
{
  // An expected owner of 0 means that the caller does not require a particular owner, so only the
  // base class's check applies. AllocateBlock fetches freed blocks this way and looks at the owner
  // itself.
  if (aExpectedOwnerId == 0) {
    TqvBaseFileHeaderAccessFactory::CheckBlockHeader(aData, aBlockNumber, 0);
    return;
  }
  // The owner sits at the block's end, another cache line than the number:
  // both are asked for before either is compared. Every data block fetch
  // comes here, so the owner is read in place rather than through
  // GetBlockOwnerId.
  const uint8_t* owner = aData + GetFile()->GetUsableBlockSize();
  __builtin_prefetch(owner);
  const uint32_t stored = qvLoadUInt32(aData + 4);
  if (stored != aBlockNumber)
    RaiseBlockNumberMismatch(aBlockNumber, stored);
  const int32_t found = qvLoadInt32(owner);
  if (found != aExpectedOwnerId)
    RaiseOwnerMismatch(aExpectedOwnerId, found, GetFile(), aBlockNumber);
}

void Tqv2xFileHeaderAccessFactory::CheckBlockNumber(const uint8_t* aData, uint32_t aBlockNumber)
{
  TqvBaseFileHeaderAccessFactory::CheckBlockNumber(aData, aBlockNumber);
  const std::u16string& fileName = GetFile()->GetName();
  // Block 0 is judged by its signature alone; its owner id is not looked at.
  if (aBlockNumber == 0) {
    if (!qvHasSignature(aData, "QV!2"))
      throw Eqv2xFileHeaderAccessException(qvErrFileCorrupt, u"Block 0 has not the correct signature");
    return;
  }
  std::u16string signature;
  // The four signature bytes are converted only for the error texts; the comparisons use the raw
  // bytes.
  platform::MultiByteToWide(platform::CP_ACP, std::string_view(reinterpret_cast<const char*>(aData), 4), signature);
  int32_t owner = GetBlockOwnerId(aData);
  if (owner == qvSubHeaderOverflowOwnerId) {
    if (!qvHasSignature(aData, "CHOF"))
      throw Eqv2xFileHeaderAccessException(qvErrFileCorrupt,
                                           u"Block %d in file \"%s\" has the BlockOwnerID of a child header overflow "
                                           u"block but has a signature of \"%s\"",
                                           {aBlockNumber, fileName, signature});
  } else if (owner == qvFreeBlockMapOwnerId) {
    if (!qvHasSignature(aData, "FBMH"))
      throw Eqv2xFileHeaderAccessException(
          qvErrFileCorrupt,
          u"Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
          {aBlockNumber, fileName, signature});
  } else if (owner < 0 || owner > GetFile()->GetHighestOwnerId()) {
    // The two special owner ids were handled above, so what remains must be an ordinary id up to
    // the highest in use. The 0 that FreeBlock writes passes as well.
    throw Eqv2xFileHeaderAccessException(qvErrFileCorrupt,
                                         u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" "
                                         u"for block %d. The header signature is \"%s\"",
                                         {GetFile()->GetHighestOwnerId(), owner, fileName, aBlockNumber, signature});
  }
}

std::span<uint8_t> Tqv2xFileHeaderAccessFactory::GetEncryptionSection(uint8_t* aHeaderData)
{
  const int32_t size = qvLoadUInt16(aHeaderData + kEncryptionSizeAt);
  if (size == 0)
    return {};
  const int32_t usable = GetFile()->GetUsableBlockSize();
  // The size is checked again although the constructor did so on opening, because the data passed
  // here may have been read later. The span points into that data and is valid only as long as it
  // is.
  if (size > usable - kDirectoryAt - 2)
    throw Eqv2xFileHeaderAccessException(qvErrHeaderCorrupt);
  return {aHeaderData + usable - size - 1, size_t(size)};
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvseHeaderAccessInitialize()
{
  // The signature connects a file with its format: the factory registered for the value found in
  // the header is the one that handles it.
  TqvBaseFileHeaderAccessFactory::RegisterFactory(Tqv1xFileHeaderAccessFactory::ClassInfo, qv1xHeaderSignature);
  TqvBaseFileHeaderAccessFactory::RegisterFactory(Tqv2xFileHeaderAccessFactory::ClassInfo, qv2xHeaderSignature);
}

void qvseHeaderAccessFinalize()
{
  TqvBaseFileHeaderAccessFactory::UnregisterFactory(Tqv2xFileHeaderAccessFactory::ClassInfo);
  TqvBaseFileHeaderAccessFactory::UnregisterFactory(Tqv1xFileHeaderAccessFactory::ClassInfo);
}

}  // namespace quill
