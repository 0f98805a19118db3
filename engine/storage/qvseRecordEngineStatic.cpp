/*
 * Stores fixed-length records in equal slots of data blocks and finds them again by a reference
 * number made of block and slot. A section of the file header keeps the totals, both ends of the
 * block chain that the walks follow, and the head of the list of blocks with a free slot, where an
 * add takes its slot. Inside a block a bitmap marks the used slots, and free slots link to each
 * other through their own first bytes. Adds and deletes must change block and section together, or
 * lists and counts stop agreeing.
 */
#include "engine/storage/qvseRecordEngineStatic.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvStaticRecordEngine, TqvBaseRecordEngine, TqvRecordEngineClass,
                              &TqvStaticRecordEngine::Create, &TqvStaticRecordEngine::AdjustDictionary)

namespace {

// Header section.
constexpr int32_t kStaticSectionSize = 20;
// Used slots over the whole chain. PlaceRecord and DeleteFromBlock keep it in step with the
// per-block count, so GetRecordCount can answer without a walk.
constexpr int32_t kRecordCountAt = 0;
// Both ends of the chain are 0 while there is no data block. Block number 0 stands for "none" in
// all the links here, which is why the walks run while the number is not 0.
constexpr int32_t kFirstBlockAt = 4;
constexpr int32_t kLastBlockAt = 8;
constexpr int32_t kFreeSlotsAt = 12;
// Head of a singly linked list of the blocks with at least one free slot, linked through
// kNextFreeAt. A full block is not on it.
constexpr int32_t kFreeListAt = 16;

// Data block.
constexpr int32_t kNextAt = 16;
constexpr int32_t kPriorAt = 20;
// Next block on the free-slot list, 0 at its end. PlaceRecord also sets it to 0 when the block
// fills up and leaves the list.
constexpr int32_t kNextFreeAt = 24;
// Two bytes holding the first free slot, counted from 1; 0 means the block is full. The following
// free slots are found through the links inside the slots themselves.
constexpr int32_t kFirstFreeAt = 28;
constexpr int32_t kBlockRecordsAt = 30;
// The bitmap has one bit a slot, the lowest bit first: slot 1 is bit 0 of byte 32, slot 10 is bit
// 1 of byte 33. The slots do not follow it directly but are laid against the end of the block.
constexpr int32_t kBitmapAt = 32;

// Adds through unsigned numbers so that a sum past the range wraps instead of being undefined, as
// signed overflow would be. Negative deltas work the same way.
void AddInt32(uint8_t* aField, int32_t aDelta)
{
  qvStoreInt32(aField, int32_t(uint32_t(qvLoadInt32(aField)) + uint32_t(aDelta)));
}

}  // namespace

// Works out how many slots fit into a block and where they lie. The result must come out the same
// each time a file is opened, because slot size and offset are computed again here and not read
// from the file. A result left as constructed means that no record fits, which the constructor
// tests by RecordsPerBlock being 0.
TqvStaticRecordGeometry qvStaticRecordGeometry(int32_t aUsableBlockSize, int32_t aRecordLength)
{
  TqvStaticRecordGeometry geometry;
  // A free slot stores a four-byte link in its first bytes, so a slot is at least 4 bytes even for
  // shorter records.
  const int64_t length = std::max(aRecordLength, 4);
  const int64_t usable = aUsableBlockSize;
  if (usable <= 32)
    return geometry;
  // A record costs its bytes plus one bitmap bit, hence length * 8 + 1 bits. With 4096 usable
  // bytes and length 300 that is 4064 * 8 / 2401 = 13 slots. The cap keeps slot numbers and counts
  // within their two-byte fields.
  const int64_t count = std::min<int64_t>((usable - 32) * 8 / (length * 8 + 1), 0xFFFF);
  if (count <= 0)
    return geometry;
  const int64_t bitmap = (count + 7) / 8;
  // The bytes left over are shared out among the slots: (4096 - 2 - 32) / 13 = 312 for a record of
  // 300. The count above leaves room for the rounded-up bitmap, so a slot is not shorter than the
  // length.
  int64_t slot = (usable - bitmap - 32) / count;
  // Clears low bits of the slot size for as long as the record still fits, which makes the size a
  // multiple of a larger power of two. 312 loses bit 3 and becomes 304; losing bit 4 as well would
  // give 288, less than 300, so it stays 304.
  for (int bit = 0; bit < 16; ++bit) {
    int64_t cleared = slot & ~(int64_t(1) << bit);
    if (cleared == slot)
      continue;
    if (cleared < length)
      break;
    slot = cleared;
  }
  geometry.RecordsPerBlock = uint16_t(count);
  geometry.BitmapSize = uint16_t(bitmap);
  geometry.SlotSize = uint16_t(slot);
  // The slots end exactly at the end of the usable area, and the spare bytes lie between bitmap
  // and first slot. In the example the offset is 4096 - 13 * 304 = 144.
  geometry.SlotAreaOffset = uint16_t(usable - slot * count);
  return geometry;
}

// ---------------------------------------------------------------------------
// Construction

TqvStaticRecordEngine::TqvStaticRecordEngine(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                             const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseRecordEngine(aDescriptor, aTransaction, aBlockAccesses)
{
  TqvBlockAccess* access = GetBlockAccess();
  // The geometry must be known before any block is touched: CheckDataBlock, the slot checks and
  // the slot addresses all use it.
  fGeometry = qvStaticRecordGeometry(access->GetUsableBlockSize(), GetRecordLength());
  if (fGeometry.RecordsPerBlock == 0)
    throw EqvStaticRecordEngineException(qvErrRecordTooBig, u"Maximum record size has been exceeded");
  fVersion1File = access->GetFile()->GetHeaderSignature() == qv1xHeaderSignature;
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, aDescriptor->GetHeaderSection(), name);
  // A transaction here means that the record storage is being created: its section is zeroed,
  // which gives no records, no blocks and an empty free list. Constructing with a transaction over
  // a section in use would therefore drop its whole state. To open existing records, pass null,
  // which leaves the section as found.
  if (aTransaction) {
    auto header = access->GetHeaderAccess(aTransaction, true);
    fSectionOffset = header->FindSection(name, kStaticSectionSize, false, true);
    std::memset(header->GetHeaderData() + fSectionOffset, 0, kStaticSectionSize);
  } else {
    fSectionOffset = access->GetHeaderAccess(nullptr, false)->FindSection(name, kStaticSectionSize, false, false);
  }
}

TqvBaseRecordEngine* TqvStaticRecordEngine::Create(TqvBaseRecordDescriptor* aDescriptor,
                                                   TqvBaseTransaction* aTransaction,
                                                   const TqvBlockAccessList& aBlockAccesses)
{
  return new TqvStaticRecordEngine(aDescriptor, aTransaction, aBlockAccesses);
}

void TqvStaticRecordEngine::AdjustDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseRecordDescriptor* descriptor = aTable->GetRecordDescriptor();
  TqvDataDictionary* dictionary = aTable->FindDataDictionary();
  if (!descriptor || !dictionary)
    return;
  // The smallest block that takes one record needs 32 bytes of block fields, one byte of bitmap
  // and the record itself. A record of 100 bytes thus asks for 133.
  const int32_t needed = aTable->GetFieldsDescriptor()->GetRecordLength() + 33;
  // Takes the first index whose block size is large enough. The file's index is only raised to it
  // and not lowered, since the file may have been given larger blocks already.
  for (uint8_t index = 0; index <= qvMaxBlockSizeIndex; ++index) {
    if (dictionary->BlockSizeFromIndex(index) < needed)
      continue;
    TqvFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(descriptor->GetFileNumber());
    if (file->GetBlockSizeIndex() < index)
      file->SetBlockSizeIndex(index);
    return;
  }
  throw EqvStaticRecordEngineException(qvErrRecordTooBig, u"Maximum record size has been exceeded");
}

// The owner is passed with each allocation and fetch of a data block, so both must use the same
// value. Files with the version 1 header signature use 0 in place of the engine's id.
int32_t TqvStaticRecordEngine::GetBlockOwnerID()
{
  return fVersion1File ? 0 : GetEngineId();
}

// ---------------------------------------------------------------------------
// Blocks and slots

void TqvStaticRecordEngine::ValidateRefNr(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
{
  const uint32_t block = qvRefNrBlock(aRefNr);
  const uint32_t slot = qvRefNrSlot(aRefNr);
  if (!GetBlockAccess()->IsValidBlockNumber(block, aTransaction))
    throw EqvStaticRecordEngineException(
        qvErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {GetBlockAccess()->GetFileName(), int64_t(block)});
  // Slots count from 1, so 0 is as wrong as a number past the last slot. The block number is
  // tested first, so a reference number wrong in both parts reports its block.
  if (slot == 0 || slot > fGeometry.RecordsPerBlock)
    throw EqvStaticRecordEngineException(qvErrBadRefNr,
                                         u"Number is not a valid QuillDB record reference number [%s, ref %d]",
                                         {GetBlockAccess()->GetFileName(), int64_t(aRefNr)});
}

// The way by which the methods here reach a data block in the file: it pins the block and has
// CheckDataBlock test its fields, so callers can index by its counts. An update within a
// transaction asks for the transaction's held block; other calls, updates without a transaction
// included, go through GetValidBlock. The pointer from Data() is good for as long as the returned
// pin lives.
TqvPinnedBlock TqvStaticRecordEngine::FetchDataBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber,
                                                     bool aForUpdate, bool aHold)
{
  TqvBlockAccess* access = GetBlockAccess();
  TqvPinnedBlock block = aForUpdate && aTransaction
                             ? access->GetHeldBlock(aTransaction, aNumber, GetBlockOwnerID(), aHold)
                             : access->GetValidBlock(aTransaction, aNumber, aForUpdate, GetBlockOwnerID());
  if (!block)
    throw EqvStaticRecordEngineException(
        qvErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {access->GetFileName(), int64_t(aNumber)});
  CheckDataBlock(block.Data(), aNumber);
  return block;
}

void TqvStaticRecordEngine::CheckDataBlock(const uint8_t* aData, uint32_t aNumber) const
{
  // The block carries its own number at byte 4. Comparing it catches a data block that lies in the
  // wrong place, which the signature alone would let through.
  if (!qvHasSignature(aData, "QVDH") || qvLoadUInt32(aData + 4) != aNumber)
    throw EqvStaticRecordEngineException(qvErrNotDataBlock,
                                         u"Block just read from file is not a valid data block [%s, block %d]",
                                         {GetBlockAccess()->GetFileName(), int64_t(aNumber)});
  // Both fields may equal the number of slots: a full block has that many records, and the last
  // slot may be the first free one. Zero is valid in both too. A larger value would lead the slot
  // arithmetic out of the block.
  if (qvLoadUInt16(aData + kBlockRecordsAt) > fGeometry.RecordsPerBlock ||
      qvLoadUInt16(aData + kFirstFreeAt) > fGeometry.RecordsPerBlock)
    RaiseCorrupt(aNumber);
}

TqvPinnedBlock TqvStaticRecordEngine::FetchRecordBlock(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr,
                                                       bool aForUpdate)
{
  // The block number is checked by the fetch (under the padlock acquire
  // that fetches the block), the slot number then as ValidateRefNr does.
  TqvPinnedBlock block = FetchDataBlock(aTransaction, qvRefNrBlock(aRefNr), aForUpdate);
  CheckSlot(aRefNr);
  return block;
}

// Must come before SlotUsed or SlotData: they subtract 1 from the slot without a test, and slot 0
// would wrap to a huge bit number.
void TqvStaticRecordEngine::CheckSlot(TqvRefNr aRefNr) const
{
  const uint32_t slot = qvRefNrSlot(aRefNr);
  if (slot == 0 || slot > fGeometry.RecordsPerBlock)
    throw EqvStaticRecordEngineException(qvErrBadRefNr,
                                         u"Number is not a valid QuillDB record reference number [%s, ref %d]",
                                         {GetBlockAccess()->GetFileName(), int64_t(aRefNr)});
}

// Gives the block of a record from the hold when the hold has it, and otherwise fetches it and
// leaves it in the hold for the next call. The pointer lies in the held block, so it ends with the
// next Release or exchange of the hold. Whether the slot is used is not tested here; UsedSlot does
// that.
const uint8_t* TqvStaticRecordEngine::HeldRecordBlock(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction,
                                                      TqvRefNr aRefNr)
{
  if (const uint8_t* data = aHold.Find(aTransaction, qvRefNrBlock(aRefNr))) {
    CheckSlot(aRefNr);
    return data;
  }
  // The old pin is given up before the next block is fetched, so the hold does not pin two blocks
  // at once, and it is empty if the fetch raises.
  aHold.Release();
  // The stamp is read before the fetch: a change after it is seen.
  const uint64_t stamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
  TqvPinnedBlock block = FetchRecordBlock(aTransaction, aRefNr, false);
  const uint8_t* data = block.Data();
  aHold.Keep(std::move(block), aTransaction, stamp);
  return data;
}

// The slot number must have been checked already, as HeldRecordBlock does; this tests the bitmap
// only.
const uint8_t* TqvStaticRecordEngine::UsedSlot(const uint8_t* aBlock, TqvRefNr aRefNr) const
{
  if (!SlotUsed(aBlock, qvRefNrSlot(aRefNr)))
    RaiseDeleted(aRefNr);
  return SlotData(aBlock, qvRefNrSlot(aRefNr));
}

void TqvStaticRecordEngine::ReadRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t* aRecord,
                                       TqvRefNr aRefNr)
{
  // The qualified name calls this class's own HeldRecord without virtual dispatch. With a null
  // aRecord the call only checks that the record exists, since HeldRecord raises for a bad or free
  // slot.
  const uint8_t* slot = TqvStaticRecordEngine::HeldRecord(aHold, aTransaction, aRefNr);
  if (aRecord)
    std::memcpy(aRecord, slot, size_t(GetRecordLength()));
}

const uint8_t* TqvStaticRecordEngine::HeldRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction,
                                                 TqvRefNr aRefNr)
{
  // The held block serves most records of a walk. Another block is fetched
  // here as HeldRecordBlock fetches it (a walk in no block order, such as
  // one along an index, fetches for nearly every record), without looking
  // at the hold a second time; a bad or free slot raises what a read
  // raises.
  const uint32_t slot = qvRefNrSlot(aRefNr);
  const uint32_t number = qvRefNrBlock(aRefNr);
  const uint8_t* data = aHold.Find(aTransaction, number);
  if (!data) {
    aHold.Release();
    // The stamp is read before the fetch: a change after it is seen.
    const uint64_t stamp = GetBlockAccess()->GetBufferManager()->GetViewStamp();
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, false);
    // The range test is repeated here so that CheckSlot is called only when it is going to raise.
    // It runs before the block goes into the hold, so a bad slot leaves the hold empty.
    if (slot == 0 || slot > fGeometry.RecordsPerBlock)
      CheckSlot(aRefNr);
    data = block.Data();
    aHold.Keep(std::move(block), aTransaction, stamp);
  } else if (slot == 0 || slot > fGeometry.RecordsPerBlock) {
    CheckSlot(aRefNr);
  }
  // Same arithmetic as SlotUsed and SlotData, written out here on one shared bit number. A change
  // to the block layout has to be made in all three.
  const uint32_t bit = slot - 1;
  if ((data[kBitmapAt + bit / 8] >> (bit % 8) & 1) == 0)
    RaiseDeleted(aRefNr);
  return data + fGeometry.SlotAreaOffset + size_t(bit) * fGeometry.SlotSize;
}

// Filters on the stored bytes first, so a record that is refused costs no copy. It returns 0, the
// same value as for a call without a callback, so the caller cannot tell the two apart by the
// result.
uint8_t TqvStaticRecordEngine::ProcessRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction,
                                             uint8_t** aRecordPtr, TqvBaseFilterEngine* aFilter, void* aParameter,
                                             const TqvRecordCallback& aCallback, TqvRefNr aRefNr)
{
  platform::Assert(!aFilter || aFilter->AnyActive());
  const uint8_t* slot = UsedSlot(HeldRecordBlock(aHold, aTransaction, aRefNr), aRefNr);
  if (aFilter && !aFilter->MatchRecord(slot))
    return 0;
  // The callback gets a copy in the engine's work buffer, so what it writes does not reach the
  // block. The next record processed through that buffer overwrites the image, so a caller that
  // needs it longer must copy it.
  uint8_t* image = GetWorkBuffer();
  std::memcpy(image, slot, size_t(GetRecordLength()));
  if (aRecordPtr)
    *aRecordPtr = image;
  return aCallback ? aCallback(aParameter, image, aRefNr) : 0;
}

// The slot must be in the range 1 to RecordsPerBlock. For slot 10 the bit number is 9, which is
// bit 1 of the second bitmap byte.
bool TqvStaticRecordEngine::SlotUsed(const uint8_t* aBlock, uint32_t aSlot) const noexcept
{
  const uint32_t bit = aSlot - 1;
  return (aBlock[kBitmapAt + bit / 8] >> (bit % 8) & 1) != 0;
}

uint8_t* TqvStaticRecordEngine::SlotData(uint8_t* aBlock, uint32_t aSlot) const noexcept
{
  return aBlock + fGeometry.SlotAreaOffset + size_t(aSlot - 1) * fGeometry.SlotSize;
}

const uint8_t* TqvStaticRecordEngine::SlotData(const uint8_t* aBlock, uint32_t aSlot) const noexcept
{
  return aBlock + fGeometry.SlotAreaOffset + size_t(aSlot - 1) * fGeometry.SlotSize;
}

void TqvStaticRecordEngine::RaiseDeleted(TqvRefNr aRefNr) const
{
  throw EqvStaticRecordEngineException(qvErrRecDeleted,
                                       u"Record has been deleted, cannot read/delete/update it [%s, ref %d]",
                                       {GetBlockAccess()->GetFileName(), int64_t(aRefNr)});
}

void TqvStaticRecordEngine::RaiseCorrupt(uint32_t aBlock) const
{
  throw EqvStaticRecordEngineException(qvErrFileCorrupt, u"Data block %d in file \"%s\" is damaged",
                                       {int64_t(aBlock), GetBlockAccess()->GetFileName()});
}

// Follows the link for the direction of the walk and counts the steps; the caller starts aSteps at
// 0 and keeps it for the whole walk. With a limit of 5 blocks four links are followed, and a fifth
// raises. The end of the chain, 0, is returned before it is counted.
uint32_t TqvStaticRecordEngine::NextInWalk(const uint8_t* aBlock, bool aBackwards, uint32_t& aSteps,
                                           uint32_t aLimit) const
{
  uint32_t next = qvLoadUInt32(aBlock + (aBackwards ? kPriorAt : kNextAt));
  // A chain has fewer blocks than the file; a longer walk is a loop.
  if (next != 0 && ++aSteps >= aLimit)
    RaiseCorrupt(next);
  return next;
}

// Appends a block to the end of the chain and makes it the whole free-slot list. The list must be
// empty when this is called, because its old head is overwritten and not linked; AddRecords calls
// it only when the head is 0. The header access must be a writable one, as the section is changed
// through it.
TqvPinnedBlock TqvStaticRecordEngine::NewDataBlock(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction)
{
  uint8_t* section = aHeader.GetHeaderData() + fSectionOffset;
  TqvPinnedBlock block = aHeader.AllocateBlock(aTransaction, GetBlockOwnerID());
  uint8_t* data = block.Data();
  const uint32_t number = block.BlockNumber();
  const uint32_t prior = qvLoadUInt32(section + kLastBlockAt);
  // Blank past byte 16 as allocated.
  qvSetSignature(data, "QVDH");
  qvStoreUInt32(data + kNextAt, 0);
  qvStoreUInt32(data + kPriorAt, prior);
  // The links must be set in both directions, since StepRecord raises when a neighbour does not
  // point back. The first block has no predecessor and becomes the start of the chain instead.
  if (prior != 0) {
    TqvPinnedBlock previous = FetchDataBlock(aTransaction, prior, true);
    qvStoreUInt32(previous.Data() + kNextAt, number);
  } else {
    qvStoreUInt32(section + kFirstBlockAt, number);
  }
  qvStoreUInt32(section + kLastBlockAt, number);
  qvStoreUInt32(section + kFreeListAt, number);
  qvStoreUInt32(data + kNextFreeAt, 0);
  qvStoreUInt16(data + kFirstFreeAt, 1);
  qvStoreUInt16(data + kBlockRecordsAt, 0);
  // Every slot free, each naming the next (the last none): one running
  // pointer over the slots, the geometry read once.
  const uint32_t count = fGeometry.RecordsPerBlock;
  const size_t slotSize = fGeometry.SlotSize;
  uint8_t* slotAt = count > 0 ? SlotData(data, 1) : nullptr;
  // With three slots this writes 2 into slot 1 and 3 into slot 2, and the store after the loop
  // ends the list with 0 in slot 3. A new block therefore fills from slot 1 upwards, the order
  // IsEmptyInAddOrder looks for.
  for (uint32_t next = 2; next <= count; ++next, slotAt += slotSize)
    qvStoreUInt32(slotAt, next);
  if (count > 0)
    qvStoreUInt32(slotAt, 0);
  AddInt32(section + kFreeSlotsAt, int32_t(count));
  return block;
}

// Without a callback the result is 0, which no walk takes as a reason to stop; only 1 stops one.
// When aRecordPtr is given, the callback sees the image it points to after HandOver, otherwise the
// bytes in the block itself.
uint8_t TqvStaticRecordEngine::Visit(uint8_t** aRecordPtr, void* aParameter, const TqvRecordCallback& aCallback,
                                     const uint8_t* aSlot, TqvRefNr aRefNr)
{
  HandOver(aRecordPtr, aSlot);
  if (!aCallback)
    return 0;
  return aCallback(aParameter, aRecordPtr ? *aRecordPtr : aSlot, aRefNr);
}

// ---------------------------------------------------------------------------
// Single records

namespace {

// The images an add keeps for the next, taken by one caller at a time.
class TAddImagesUse {
 public:
  // A lock that is tried once and not waited for: the exchange returns the old value, so only the
  // caller that found false owns the images. Acquire here pairs with release in the destructor, so
  // the next owner sees the fields the last one wrote.
  explicit TAddImagesUse(std::atomic<bool>& aBusy) noexcept
      : fBusy(aBusy), fOwn(!aBusy.exchange(true, std::memory_order_acquire))
  {
  }
  ~TAddImagesUse()
  {
    // A use that did not get the images must not clear the flag, which belongs to another caller.
    if (fOwn)
      fBusy.store(false, std::memory_order_release);
  }
  TAddImagesUse(const TAddImagesUse&) = delete;
  TAddImagesUse& operator=(const TAddImagesUse&) = delete;
  bool Own() const noexcept { return fOwn; }

 private:
  std::atomic<bool>& fBusy;
  bool fOwn;
};

}  // namespace

void TqvStaticRecordEngine::AddRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord)
{
  // The short way for repeated single adds. When it declines, nothing has been changed and its use
  // of the images has ended, so AddRecords can take them itself and set them up for the next add.
  if (aTransaction && AddToKeptImages(aTransaction, aRefNr, aRecord))
    return;
  AddRecords(aTransaction, &aRecord, 1, &aRefNr);
}

// Adds without fetching a block, through pointers that an earlier AddRecords left behind. They
// hold no pin of their own, so the comparisons below must all agree before they are followed. The
// kept transaction pointer is only compared; the calls go through aTransaction, which must not be
// null.
bool TqvStaticRecordEngine::AddToKeptImages(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                            const uint8_t* aRecord)
{
  TAddImagesUse use(fAddImages.Busy);
  if (!use.Own())
    return false;
  TAddImages& kept = fAddImages;
  // The same hold epoch and level: the transaction still holds both
  // blocks, their images writable in its current level, as AddRecords
  // would find them.
  if (!kept.Block || kept.Transaction != aTransaction || kept.LSN != aTransaction->GetLSN() ||
      kept.HeldEpoch != aTransaction->GetHeldEpoch() || kept.LevelStamp != aTransaction->GetLevelStamp())
    return false;
  uint8_t* section = kept.Header + fSectionOffset;
  // A delete in another, full block puts that block at the head of the list. PlaceRecord works on
  // the head only, so the kept block no longer serves then.
  if (qvLoadUInt32(section + kFreeListAt) != kept.Number)
    return false;
  CheckDataBlock(kept.Block, kept.Number);
  bool full = false;
  aRefNr = PlaceRecord(section, kept.Block, kept.Number, aRecord, full);
  // Once full, the block is off the free-slot list. Clearing the pointer sends the next add
  // through AddRecords, which finds the new head.
  if (full)
    kept.Block = nullptr;
  return true;
}

// Puts a record into the first free slot of a block and brings block and section up to date. The
// block must be the head of the free-slot list, since a block that fills up is unlinked by moving
// that head. All checks come before the first store, so a raise leaves both as they were.
TqvRefNr TqvStaticRecordEngine::PlaceRecord(uint8_t* aSection, uint8_t* aData, uint32_t aNumber,
                                            const uint8_t* aRecord, bool& aFull)
{
  const uint32_t slot = qvLoadUInt16(aData + kFirstFreeAt);
  // The caller took the block from the free-slot list, so it must have a free slot, and the bitmap
  // must call that slot free. Otherwise a stored record would be overwritten.
  if (slot == 0 || SlotUsed(aData, slot))
    RaiseCorrupt(aNumber);
  uint8_t* slotData = SlotData(aData, slot);
  // The link lies in the bytes the record is about to cover, so it must be read before the copy.
  // Its low two bytes give the next free slot: if slot 3 is first and links to 5, the record goes
  // to 3 and 5 becomes the first free slot.
  const uint32_t link = qvLoadUInt32(slotData) & 0xFFFF;
  if (link > fGeometry.RecordsPerBlock)
    RaiseCorrupt(aNumber);
  qvStoreUInt16(aData + kFirstFreeAt, uint16_t(link));
  std::memcpy(slotData, aRecord, size_t(GetRecordLength()));
  aData[kBitmapAt + (slot - 1) / 8] |= uint8_t(1u << ((slot - 1) % 8));
  qvStoreUInt16(aData + kBlockRecordsAt, uint16_t(qvLoadUInt16(aData + kBlockRecordsAt) + 1));
  AddInt32(aSection + kRecordCountAt, 1);
  AddInt32(aSection + kFreeSlotsAt, -1);
  // A link of 0 means that this was the last free slot.
  aFull = link == 0;
  if (aFull) {
    // The block is full: it leaves the free-slot list.
    qvStoreUInt32(aSection + kFreeListAt, qvLoadUInt32(aData + kNextFreeAt));
    qvStoreUInt32(aData + kNextFreeAt, 0);
  }
  return qvMakeRefNr(aNumber, slot);
}

// Places the records in the order given and returns their numbers in the same order. If one
// raises, those before it stay placed as far as this method goes; undoing them is left to the
// caller's transaction.
void TqvStaticRecordEngine::AddRecords(TqvBaseTransaction* aTransaction, const uint8_t* const* aRecords,
                                       size_t aCount, TqvRefNr* aRefNrs)
{
  if (aCount == 0)
    return;
  TAddImagesUse use(fAddImages.Busy);
  // The kept images are given up at the start and set again only at the very end, so an exception
  // on the way leaves none behind.
  if (use.Own())
    fAddImages.Block = nullptr;
  // The head of the free-block list gives the slot, and it stays the head
  // until its last free slot is taken, so the block is fetched once for all
  // the records it takes. A record that goes into a block with a free slot
  // needs only the header block's data, which the transaction usually
  // holds: the header access is made only to take a new block.
  std::unique_ptr<TqvBaseFileHeaderAccess> header;
  TqvPinnedBlock held = aTransaction ? GetBlockAccess()->PinHeldHeaderBlock(aTransaction) : TqvPinnedBlock();
  if (!held)
    header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* section = (header ? header->GetHeaderData() : held.Data()) + fSectionOffset;
  TqvPinnedBlock block;
  for (size_t i = 0; i < aCount; ++i) {
    if (!block) {
      const uint32_t head = qvLoadUInt32(section + kFreeListAt);
      // Taking a new block needs the full header access. The section pointer is taken again from
      // it, because the earlier one came from the held header block.
      if (head == 0 && !header) {
        header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
        section = header->GetHeaderData() + fSectionOffset;
      }
      // Here header is set whenever head is 0, by the branch above or from the start, so it can be
      // dereferenced.
      block = head == 0 ? NewDataBlock(*header, aTransaction) : FetchDataBlock(aTransaction, head, true, true);
    }
    bool full = false;
    aRefNrs[i] = PlaceRecord(section, block.Data(), block.BlockNumber(), aRecords[i], full);
    // PlaceRecord has moved the head to the next block of the list, so dropping the pin makes the
    // next round fetch that one. Five records with two free slots in the head block thus put two
    // there and go on with the next block, or a new one.
    if (full)
      block.Release();
  }
  // The block left at the head of the list and the header block, when the
  // transaction holds both as written here (both made its current level's
  // by this call), serve its next single adds.
  if (!use.Own() || !aTransaction || !block || header)
    return;
  // Pins both blocks once more through the transaction and compares addresses. If either is held
  // as a different image from the one written above, the kept pointers would change the wrong
  // copy, so nothing is kept.
  const TqvPinnedBlock heldHeader = GetBlockAccess()->PinHeldHeaderBlock(aTransaction);
  const TqvPinnedBlock heldBlock = aTransaction->PinHeld(block.File(), block.BlockNumber());
  if (!heldHeader || heldHeader.Data() + fSectionOffset != section || !heldBlock || heldBlock.Data() != block.Data())
    return;
  TAddImages& kept = fAddImages;
  kept.Transaction = aTransaction;
  kept.LSN = aTransaction->GetLSN();
  kept.HeldEpoch = aTransaction->GetHeldEpoch();
  kept.LevelStamp = aTransaction->GetLevelStamp();
  kept.Header = heldHeader.Data();
  kept.Block = block.Data();
  kept.Number = block.BlockNumber();
}

void TqvStaticRecordEngine::DeleteRecord(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
{
  const uint32_t number = qvRefNrBlock(aRefNr);
  const uint32_t slot = qvRefNrSlot(aRefNr);
  // A valid slot leaves the block number to the data block's fetch, which
  // refuses a number outside the file with the same error before anything
  // is changed (a block the transaction holds is one of the file's).
  if (!aTransaction || slot == 0 || slot > fGeometry.RecordsPerBlock)
    ValidateRefNr(aTransaction, aRefNr);
  TqvPinnedBlock block = FetchDataBlock(aTransaction, number, true);
  DeleteFromBlock(aTransaction, block.Data(), aRefNr);
}

// Deletes a record that was just read through a hold, turning the held block into an updatable one
// where possible to save a fetch. The hold is empty afterwards in either case, so pointers got
// from it must not be used any more.
void TqvStaticRecordEngine::DeleteRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction,
                                         TqvRefNr aRefNr)
{
  const uint32_t number = qvRefNrBlock(aRefNr);
  const uint32_t slot = qvRefNrSlot(aRefNr);
  TqvPinnedBlock block;
  // The hold may belong to another file that has a block of the same number, hence the comparison
  // of the files. When any condition fails, the plain DeleteRecord does the work and raises for a
  // bad reference number.
  if (aTransaction && slot != 0 && slot <= fGeometry.RecordsPerBlock && aHold.Find(aTransaction, number) &&
      aHold.GetFile() == GetBlockAccess()->GetFile())
    block = aHold.TakeForUpdate(aTransaction);
  aHold.Release();
  if (!block) {
    DeleteRecord(aTransaction, aRefNr);
    return;
  }
  // The checks a fetch makes, on the image the transaction may have
  // changed since the record was read.
  GetBlockAccess()->CheckBlock(block.Data(), number, GetBlockOwnerID());
  CheckDataBlock(block.Data(), number);
  DeleteFromBlock(aTransaction, block.Data(), aRefNr);
}

// Frees the slot and brings counts, bitmap and free list up to date. Slot number and block must
// have been checked by the caller. A block whose last record goes stays in the chain with a count
// of 0, and the walks pass over it.
void TqvStaticRecordEngine::DeleteFromBlock(TqvBaseTransaction* aTransaction, uint8_t* aData, TqvRefNr aRefNr)
{
  const uint32_t number = qvRefNrBlock(aRefNr);
  const uint32_t slot = qvRefNrSlot(aRefNr);
  uint8_t* data = aData;
  // Only the header block's data is changed: the transaction's hold of it
  // serves when there is one, as for AddRecord.
  std::unique_ptr<TqvBaseFileHeaderAccess> header;
  TqvPinnedBlock held = aTransaction ? GetBlockAccess()->PinHeldHeaderBlock(aTransaction) : TqvPinnedBlock();
  if (!held)
    header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* section = (header ? header->GetHeaderData() : held.Data()) + fSectionOffset;
  // Both checks come before the first store. A used slot in a block that counts no records
  // contradicts itself, and lowering that count would wrap it to 65535.
  if (!SlotUsed(data, slot))
    RaiseDeleted(aRefNr);
  const uint16_t records = qvLoadUInt16(data + kBlockRecordsAt);
  if (records == 0)
    RaiseCorrupt(number);
  const uint16_t firstFree = qvLoadUInt16(data + kFirstFreeAt);
  // Only a full block is put on the list; one with a free slot is on it already, and adding it
  // again would make the list run in a circle.
  if (firstFree == 0) {
    // A full block gets a free slot: it goes to the head of the list.
    qvStoreUInt32(data + kNextFreeAt, qvLoadUInt32(section + kFreeListAt));
    qvStoreUInt32(section + kFreeListAt, number);
  }
  // The freed slot goes to the front of the block's list: with 5 as first free, deleting slot 3
  // writes 5 into it and makes 3 the first, so the next add into this block reuses slot 3. The
  // link overwrites the first four bytes of the old record, so a caller that needs the record must
  // read it before.
  qvStoreUInt32(SlotData(data, slot), firstFree);
  qvStoreUInt16(data + kFirstFreeAt, uint16_t(slot));
  qvStoreUInt16(data + kBlockRecordsAt, uint16_t(records - 1));
  data[kBitmapAt + (slot - 1) / 8] &= uint8_t(~(1u << ((slot - 1) % 8)));
  AddInt32(section + kFreeSlotsAt, 1);
  AddInt32(section + kRecordCountAt, -1);
}

void TqvStaticRecordEngine::ReadRecord(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr aRefNr)
{
  TqvPinnedBlock block = FetchRecordBlock(aTransaction, aRefNr, false);
  if (!SlotUsed(block.Data(), qvRefNrSlot(aRefNr)))
    RaiseDeleted(aRefNr);
  if (aRecord)
    std::memcpy(aRecord, SlotData(block.Data(), qvRefNrSlot(aRefNr)), size_t(GetRecordLength()));
}

// Writes a record in place, so its reference number stays the same and neither list nor count
// changes. aOldRecord, when given, receives the stored bytes on both paths. It must not be the
// same buffer as aNewRecord, since it is filled before the new record is copied.
void TqvStaticRecordEngine::ModifyRecord(TqvBaseTransaction* aTransaction, const uint8_t* aNewRecord,
                                         uint8_t* aOldRecord, TqvRefNr aRefNr)
{
  // A record written back unchanged leaves its block as it is: the block is
  // read first and made part of the transaction's changes (a new version,
  // journalled at the commit) only when some byte differs.
  const size_t length = size_t(GetRecordLength());
  {
    TqvPinnedBlock current = FetchRecordBlock(aTransaction, aRefNr, false);
    if (!SlotUsed(current.Data(), qvRefNrSlot(aRefNr)))
      RaiseDeleted(aRefNr);
    const uint8_t* stored = SlotData(current.Data(), qvRefNrSlot(aRefNr));
    if (std::memcmp(stored, aNewRecord, length) == 0) {
      if (aOldRecord)
        std::memcpy(aOldRecord, stored, length);
      return;
    }
  }
  // The pin from the comparison has ended, and the block fetched for update may be another image,
  // so the slot is checked again and the old record is taken from this one.
  TqvPinnedBlock block = FetchRecordBlock(aTransaction, aRefNr, true);
  if (!SlotUsed(block.Data(), qvRefNrSlot(aRefNr)))
    RaiseDeleted(aRefNr);
  uint8_t* slot = SlotData(block.Data(), qvRefNrSlot(aRefNr));
  if (aOldRecord)
    std::memcpy(aOldRecord, slot, length);
  // memmove allows aNewRecord to overlap the slot, which memcpy would not.
  std::memmove(slot, aNewRecord, length);
}

void TqvStaticRecordEngine::GetRecordCount(TqvBaseTransaction* aTransaction, int32_t& aCount)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  aCount = qvLoadInt32(header->GetHeaderData() + fSectionOffset + kRecordCountAt);
}

// Tells whether the next adds would number their records just as in a newly created table. An
// empty table is not enough: after two adds, deleting slot 2 and then slot 1 restores the list 1,
// 2, 3, but deleting 1 first and then 2 leaves it starting with 2, and the answer is false.
bool TqvStaticRecordEngine::IsEmptyInAddOrder(TqvBaseTransaction* aTransaction)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  const uint8_t* section = header->GetHeaderData() + fSectionOffset;
  if (qvLoadInt32(section + kRecordCountAt) != 0)
    return false;
  const uint32_t first = qvLoadUInt32(section + kFirstBlockAt);
  const uint32_t freeList = qvLoadUInt32(section + kFreeListAt);
  // With no block at all the first add makes one, whose slots are in order; the free list must
  // then be empty too.
  if (first == 0)
    return freeList == 0;
  // Records added go to the head of the free list: the one block's slots
  // from the first on, then new blocks chained after it.
  if (qvLoadUInt32(section + kLastBlockAt) != first || freeList != first)
    return false;
  TqvPinnedBlock block = FetchDataBlock(aTransaction, first, false);
  const uint8_t* data = block.Data();
  if (qvLoadUInt32(data + kNextFreeAt) != 0 || qvLoadUInt16(data + kFirstFreeAt) != 1)
    return false;
  return FreeSlotsChainedFrom(data, 1);
}

// Checks that slot aFirst links to the next slot and so on up to the last, which must hold 0. With
// 10 slots from 1, two steps of four cover slots 1 to 8, the single loop checks that 9 links to
// 10, and the return tests 10. Like PlaceRecord, it looks at the low two bytes of a link only.
bool TqvStaticRecordEngine::FreeSlotsChainedFrom(const uint8_t* aBlock, uint32_t aFirst) const noexcept
{
  // Walked with a pointer, four slots a step with one test for the four:
  // this runs over every slot of the block each time a kept result table
  // is taken over.
  const uint32_t count = fGeometry.RecordsPerBlock;
  const size_t size = fGeometry.SlotSize;
  const uint8_t* slotData = SlotData(aBlock, aFirst);
  uint32_t slot = aFirst;
  // Each XOR is 0 only when the link is the expected one, so the combined value is 0 only when all
  // four are. The last slot is left out of this loop, because its link must be 0 and not count +
  // 1.
  for (; slot + 4 <= count; slot += 4, slotData += 4 * size)
    if (((qvLoadUInt16(slotData) ^ (slot + 1)) | (qvLoadUInt16(slotData + size) ^ (slot + 2)) |
         (qvLoadUInt16(slotData + 2 * size) ^ (slot + 3)) | (qvLoadUInt16(slotData + 3 * size) ^ (slot + 4))) != 0)
      return false;
  for (; slot < count; ++slot, slotData += size)
    if (qvLoadUInt16(slotData) != slot + 1)
      return false;
  // When aFirst lies past the last slot there is nothing to check, and the first test keeps the
  // pointer from being read.
  return aFirst > count || qvLoadUInt16(slotData) == 0;
}

// Recognises the state that one single add leaves in a table that was empty in add order, so that
// deleting that record brings back the state IsEmptyInAddOrder accepts. aRecord and aRefNr may be
// null and are written only when the answer is true.
bool TqvStaticRecordEngine::HoldsFirstAddedOnly(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr* aRefNr)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  const uint8_t* section = header->GetHeaderData() + fSectionOffset;
  if (qvLoadInt32(section + kRecordCountAt) != 1)
    return false;
  const uint32_t first = qvLoadUInt32(section + kFirstBlockAt);
  if (first == 0 || qvLoadUInt32(section + kLastBlockAt) != first)
    return false;
  const uint32_t freeList = qvLoadUInt32(section + kFreeListAt);
  TqvPinnedBlock block = FetchDataBlock(aTransaction, first, false);
  const uint8_t* data = block.Data();
  if (!SlotUsed(data, 1))
    return false;
  const uint32_t count = fGeometry.RecordsPerBlock;
  // A block of one slot is full: it is on no free list until the delete
  // puts it at the head of the (empty) list.
  bool holds = false;
  if (count == 1)
    holds = freeList == 0 && qvLoadUInt16(data + kFirstFreeAt) == 0;
  else
    holds = freeList == first && qvLoadUInt32(data + kNextFreeAt) == 0 && qvLoadUInt16(data + kFirstFreeAt) == 2 &&
            FreeSlotsChainedFrom(data, 2);
  if (holds && aRecord)
    std::memcpy(aRecord, SlotData(data, 1), size_t(GetRecordLength()));
  if (holds && aRefNr)
    *aRefNr = qvMakeRefNr(first, 1);
  return holds;
}

// Does the same as the form with a hold, but pins the block for this call alone. The pin lasts
// until the callback has returned.
uint8_t TqvStaticRecordEngine::ProcessRecord(TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr,
                                             TqvBaseFilterEngine* aFilter, void* aParameter,
                                             const TqvRecordCallback& aCallback, TqvRefNr aRefNr)
{
  platform::Assert(!aFilter || aFilter->AnyActive());
  TqvPinnedBlock block = FetchRecordBlock(aTransaction, aRefNr, false);
  if (!SlotUsed(block.Data(), qvRefNrSlot(aRefNr)))
    RaiseDeleted(aRefNr);
  const uint8_t* slot = SlotData(block.Data(), qvRefNrSlot(aRefNr));
  if (aFilter && !aFilter->MatchRecord(slot))
    return 0;
  uint8_t* image = GetWorkBuffer();
  std::memcpy(image, slot, size_t(GetRecordLength()));
  if (aRecordPtr)
    *aRecordPtr = image;
  return aCallback ? aCallback(aParameter, image, aRefNr) : 0;
}

// ---------------------------------------------------------------------------
// Walks

void TqvStaticRecordEngine::StepRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                                       TqvRefNr aFrom, bool aBackwards)
{
  const uint32_t count = fGeometry.RecordsPerBlock;
  uint32_t number;
  int64_t start;
  aRefNr = 0;
  uint32_t limit;
  uint32_t chainStart;
  uint32_t first;
  {
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
    limit = header->GetBlockCount();
    const uint8_t* section = header->GetHeaderData() + fSectionOffset;
    first = qvLoadUInt32(section + kFirstBlockAt);
    chainStart = aBackwards ? qvLoadUInt32(section + kLastBlockAt) : first;
  }
  if (aFrom != 0) {
    ValidateRefNr(aTransaction, aFrom);
    number = qvRefNrBlock(aFrom);
    // May give 0 or count + 1 when aFrom is at the edge of its block. The slot loop then does not
    // run and the walk moves on to the neighbouring block.
    start = int64_t(qvRefNrSlot(aFrom)) + (aBackwards ? -1 : 1);
  } else {
    number = chainStart;
    start = aBackwards ? count : 1;
  }
  uint32_t steps = 0;
  uint32_t from = 0;
  uint32_t fromNext = 0;
  while (number != 0) {
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, false);
    const uint8_t* data = block.Data();
    // A walk of single steps (one call per record) cannot count its blocks:
    // each link must be answered by the block it leads to, and none leads
    // back to the start of the chain. So no damaged chain takes such a walk
    // round in circles that it starts at an end of.
    // And the step must fit the places of the chain's blocks (a ring that
    // the chain does not reach has no start, TqvChainPlaces).
    if (from != 0 && (number == chainStart || qvLoadUInt32(data + (aBackwards ? kNextAt : kPriorAt)) != from ||
                      !fChain.Check(from, number, aBackwards,
                                    (aBackwards ? fromNext : qvLoadUInt32(data + kNextAt)) == 0, first, limit,
                                    [&](uint32_t aBlock, uint32_t& aNext, uint32_t& aPrior) {
                                      // Hands the chain check the two links of any block it asks
                                      // for. The block is pinned only while they are read, under
                                      // the same transaction as the walk.
                                      TqvPinnedBlock links = FetchDataBlock(aTransaction, aBlock, false);
                                      aNext = qvLoadUInt32(links.Data() + kNextAt);
                                      aPrior = qvLoadUInt32(links.Data() + kPriorAt);
                                    })))
      RaiseCorrupt(number);
    // An empty block is passed over without looking at its bitmap.
    if (qvLoadUInt16(data + kBlockRecordsAt) > 0) {
      for (int64_t slot = start; slot >= 1 && slot <= count; slot += aBackwards ? -1 : 1) {
        if (!SlotUsed(data, uint32_t(slot)))
          continue;
        aRefNr = qvMakeRefNr(number, uint32_t(slot));
        if (aRecord)
          std::memcpy(aRecord, SlotData(data, uint32_t(slot)), size_t(GetRecordLength()));
        return;
      }
    }
    // The pin of this block ends with this round, so its number and forward link are saved for the
    // checks on the next one. Going backwards, it is this block that tells whether the pair lies
    // at the end of the chain.
    from = number;
    fromNext = qvLoadUInt32(data + kNextAt);
    number = NextInWalk(data, aBackwards, steps, limit);
    // The start derived from aFrom applies to its own block only; further blocks are searched from
    // their edge.
    start = aBackwards ? count : 1;
  }
}

void TqvStaticRecordEngine::GetNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                                          TqvRefNr aFrom)
{
  StepRecord(aTransaction, aRefNr, aRecord, aFrom, false);
}

void TqvStaticRecordEngine::GetPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                                           TqvRefNr aFrom)
{
  StepRecord(aTransaction, aRefNr, aRecord, aFrom, true);
}

// Walks the chain until the callback returns 1 for a record, and gives that record's number. If
// none does, aRefNr stays 0.
void TqvStaticRecordEngine::FindRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                       TqvBaseFilterEngine* aFilter, void* aParameter,
                                       const TqvRecordCallback& aCallback, uint8_t** aRecordPtr, bool aBackwards)
{
  aRefNr = 0;
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  const int32_t count = fGeometry.RecordsPerBlock;
  uint32_t number;
  uint32_t limit;
  {
    // Only the chain's start and the block count are read from the header; its access ends before
    // the walk, so it is not kept over the callbacks.
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
    number = qvLoadUInt32(header->GetHeaderData() + fSectionOffset + (aBackwards ? kLastBlockAt : kFirstBlockAt));
    limit = header->GetBlockCount();
  }
  TqvWalkTimeout timeout;
  uint32_t steps = 0;
  while (number != 0) {
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, false);
    const uint8_t* data = block.Data();
    const int32_t records = qvLoadUInt16(data + kBlockRecordsAt);
    int32_t seen = 0;
    // Stops as soon as as many used slots were met as the block counts records, so the free slots
    // behind the last one are not looked at. Backwards, with 40 slots, i runs over slots 40, 39
    // and so on.
    for (int32_t i = 0; i < count && seen < records; ++i) {
      const uint32_t slot = uint32_t(aBackwards ? count - i : i + 1);
      timeout.NextSlot();
      if (!SlotUsed(data, slot))
        continue;
      ++seen;
      const uint8_t* record = SlotData(data, slot);
      if (filter && !filter->MatchRecord(record))
        continue;
      const TqvRefNr refNr = qvMakeRefNr(number, slot);
      if (Visit(aRecordPtr, aParameter, aCallback, record, refNr) == 1) {
        aRefNr = refNr;
        return;
      }
    }
    timeout.NextBlock();
    number = NextInWalk(data, aBackwards, steps, limit);
  }
}

void TqvStaticRecordEngine::FindNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                           TqvBaseFilterEngine* aFilter, void* aParameter,
                                           const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  FindRecord(aTransaction, aRefNr, aFilter, aParameter, aCallback, aRecordPtr, false);
}

void TqvStaticRecordEngine::FindPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                            TqvBaseFilterEngine* aFilter, void* aParameter,
                                            const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  FindRecord(aTransaction, aRefNr, aFilter, aParameter, aCallback, aRecordPtr, true);
}

// Counts the records up to aRefNr, from 1, in the direction of the walk. With 40 records in the
// first block and the target the third record of the second, the position is 43. aPosition is set
// only when 0 is returned. A record the filter refuses has no position and gives qvErrNoCurrRec.
TqvErrorCode TqvStaticRecordEngine::GetRecordPosition(TqvBaseTransaction* aTransaction, TqvBaseFilterEngine* aFilter,
                                                      bool aFromEnd, int32_t& aPosition, TqvRefNr aRefNr)
{
  ValidateRefNr(aTransaction, aRefNr);
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  const uint32_t target = qvRefNrBlock(aRefNr);
  const uint32_t targetSlot = qvRefNrSlot(aRefNr);
  const int32_t count = fGeometry.RecordsPerBlock;
  uint32_t number;
  uint32_t limit;
  {
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
    number = qvLoadUInt32(header->GetHeaderData() + fSectionOffset + (aFromEnd ? kLastBlockAt : kFirstBlockAt));
    limit = header->GetBlockCount();
  }
  TqvWalkTimeout timeout;
  uint32_t steps = 0;
  int32_t position = 0;
  while (number != 0) {
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, false);
    const uint8_t* data = block.Data();
    const int32_t records = qvLoadUInt16(data + kBlockRecordsAt);
    if (number != target && !filter) {
      // Without a filter a block counts by its record count; under one,
      // only the records it lets through count.
      position += records;
    } else {
      int32_t seen = 0;
      // In the target's block the loop must not stop at the record count: the target's slot may be
      // a free one behind the last record, and it has to be reached to tell.
      for (int32_t i = 0; i < count && (seen < records || number == target); ++i) {
        const uint32_t slot = uint32_t(aFromEnd ? count - i : i + 1);
        timeout.NextSlot();
        const bool used = SlotUsed(data, slot);
        if (number == target && slot == targetSlot) {
          if (!used)
            break;
          if (filter && !filter->MatchRecord(SlotData(data, slot)))
            return qvErrNoCurrRec;
          aPosition = position + 1;
          return 0;
        }
        if (!used)
          continue;
        ++seen;
        if (!filter || filter->MatchRecord(SlotData(data, slot)))
          ++position;
      }
      // The target's slot holds no record: from the start that is the
      // answer; from the end the walk goes on to its end.
      if (number == target && !aFromEnd)
        return qvErrNoCurrRec;
    }
    timeout.NextBlock();
    number = NextInWalk(data, aFromEnd, steps, limit);
  }
  return qvErrEOF;
}

// The reverse of GetRecordPosition: gives the record at a position counted from 1 at either end. A
// position below 1 or past the last record returns qvErrEOF with aRefNr 0.
TqvErrorCode TqvStaticRecordEngine::GotoRecordPosition(TqvBaseTransaction* aTransaction, int32_t aPosition,
                                                       bool aFromEnd, TqvBaseFilterEngine* aFilter, TqvRefNr& aRefNr)
{
  aRefNr = 0;
  if (aPosition < 1)
    return qvErrEOF;
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  const int32_t count = fGeometry.RecordsPerBlock;
  uint32_t number;
  uint32_t limit;
  {
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
    number = qvLoadUInt32(header->GetHeaderData() + fSectionOffset + (aFromEnd ? kLastBlockAt : kFirstBlockAt));
    limit = header->GetBlockCount();
  }
  TqvWalkTimeout timeout;
  uint32_t steps = 0;
  int32_t remaining = aPosition;
  while (number != 0) {
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, false);
    const uint8_t* data = block.Data();
    const int32_t records = qvLoadUInt16(data + kBlockRecordsAt);
    // Without a filter a block holding too few records is passed over by its count. For position
    // 43 a first block of 40 leaves 3, and the third used slot of the next block is the answer.
    // With a filter the count says nothing about how many records match, so each block is gone
    // through.
    if (!filter && records < remaining) {
      remaining -= records;
    } else {
      int32_t seen = 0;
      for (int32_t i = 0; i < count && seen < records; ++i) {
        const uint32_t slot = uint32_t(aFromEnd ? count - i : i + 1);
        timeout.NextSlot();
        if (!SlotUsed(data, slot))
          continue;
        ++seen;
        if (filter && !filter->MatchRecord(SlotData(data, slot)))
          continue;
        if (--remaining == 0) {
          aRefNr = qvMakeRefNr(number, slot);
          return 0;
        }
      }
    }
    timeout.NextBlock();
    number = NextInWalk(data, aFromEnd, steps, limit);
  }
  return qvErrEOF;
}

// Visits the records of a block image handed in by the caller, without a fetch or a transaction.
// An image that is null, not a data block or of another number gives 0 and no exception. The
// callback gets 0 as reference number, and the result is that of the last record visited.
uint8_t TqvStaticRecordEngine::ScanBlockRecords(const uint8_t* aImage, uint32_t aBlockNumber, void* aParameter,
                                                const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  if (!aImage || !qvHasSignature(aImage, "QVDH") || qvLoadUInt32(aImage + 4) != aBlockNumber)
    return 0;
  const int32_t count = fGeometry.RecordsPerBlock;
  // The image has not been through CheckDataBlock, so its record count is capped here at the
  // number of slots.
  const int32_t records = std::min<int32_t>(qvLoadUInt16(aImage + kBlockRecordsAt), count);
  TqvWalkTimeout timeout;
  uint8_t result = 0;
  int32_t seen = 0;
  for (int32_t slot = 1; slot <= count && seen < records; ++slot) {
    timeout.NextSlot();
    if (!SlotUsed(aImage, uint32_t(slot)))
      continue;
    ++seen;
    result = Visit(aRecordPtr, aParameter, aCallback, SlotData(aImage, uint32_t(slot)), 0);
    if (result == 1)
      break;
  }
  return result;
}

// Hands out each record as a pointer into its block, fetched for update, and not as a copy. The
// writable header access stays open for the whole walk, unlike in the reading walks, which drop
// theirs first.
void TqvStaticRecordEngine::ForEachRecord(TqvBaseTransaction* aTransaction, const TqvRecordVisitor& aVisitor)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint32_t number = qvLoadUInt32(header->GetHeaderData() + fSectionOffset + kFirstBlockAt);
  const uint32_t limit = header->GetBlockCount();
  const int32_t count = fGeometry.RecordsPerBlock;
  TqvWalkTimeout timeout;
  uint32_t steps = 0;
  while (number != 0) {
    TqvPinnedBlock block = FetchDataBlock(aTransaction, number, true);
    uint8_t* data = block.Data();
    const int32_t records = qvLoadUInt16(data + kBlockRecordsAt);
    int32_t seen = 0;
    for (int32_t slot = 1; slot <= count && seen < records; ++slot) {
      timeout.NextSlot();
      if (!SlotUsed(data, uint32_t(slot)))
        continue;
      ++seen;
      // The first code other than 0 ends the walk as an exception carrying that code. Records
      // visited before it are not put back here.
      if (TqvErrorCode code = aVisitor(SlotData(data, uint32_t(slot))); code != 0)
        throw EqvStaticRecordEngineException(code);
    }
    timeout.NextBlock();
    number = NextInWalk(data, false, steps, limit);
  }
}

void qvseRecordEngineStaticInitialize()
{
  // Both names are registered for the same class info, so either one leads to this engine. The
  // finalizer unregisters by class info and needs no name.
  TqvBaseSubEngine::RegisterEngine(TqvStaticRecordEngine::ClassInfo, u"ft4jGfqqqii");
  TqvBaseSubEngine::RegisterEngine(TqvStaticRecordEngine::ClassInfo, u"Static");
}

void qvseRecordEngineStaticFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvStaticRecordEngine::ClassInfo);
}

}  // namespace quill
