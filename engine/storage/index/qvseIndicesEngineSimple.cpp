/*
 * Keeps a small persistent entry for every index (key length, key count, root block, block count,
 * rebuild mark) in one block per file and lets operations read and change it. The block is reached
 * in two steps: a section in the file header holds its number, and the index number picks the slot
 * in each of its arrays. The engine creates, shifts and resets slots as indices come and go, and
 * caches section offsets and block numbers in two vectors parallel to the index numbers. The
 * header access takes its offset from the engine, pins the block on first use and works on one
 * slot. Slots are found by position, so slots, vectors and index numbers must shift together.
 */
#include "engine/storage/index/qvseIndicesEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/storage/qvseHeaderAccess.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrTransaction.h"
#include "platform/CodePages.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSimpleIndicesEngine, TqvBaseIndicesEngine, TqvIndicesEngineClass,
                              &TqvSimpleIndicesEngine::Create, &TqvSimpleIndicesEngine::AdjustDictionary)
QV_IMPLEMENT_CLASS_META(TqvSimpleIndicesHeaderAccess, TqvBaseIndexHeaderAccess, TqvIndexHeaderAccessClass,
                        &TqvSimpleIndicesHeaderAccess::Create)

namespace {

constexpr int32_t kIndicesSectionSize = 4;

// Raised when a section entry names no block, when the block named has a type byte other than 0,
// or when a stored key length disagrees with the key engine. Being noreturn, it needs no return
// after it.
[[noreturn]] void RaiseCorruptHeader()
{
  throw EqvSimpleIndicesEngineException(qvErrHeaderCorrupt);
}

// Index 3 gives 40 + 2 * 3 = 46. The number is not checked here: 256 would already give 552, the
// first key count.
int32_t KeyLengthAt(int32_t aIndex)
{
  return qvIndicesHeaderKeyLengthsAt + 2 * aIndex;
}

// Four bytes per index: index 3 gives 552 + 12 = 564.
int32_t KeyCountAt(int32_t aIndex)
{
  return qvIndicesHeaderKeyCountsAt + 4 * aIndex;
}

int32_t RootAt(int32_t aIndex)
{
  return qvIndicesHeaderRootsAt + 4 * aIndex;
}

int32_t BlockCountAt(int32_t aIndex)
{
  return qvIndicesHeaderBlockCountsAt + 4 * aIndex;
}

// Eight marks share a byte: for index 10 it is byte 3624 + 1, shifted right by 2.
bool RebuildMark(const uint8_t* aBlock, int32_t aIndex)
{
  return (aBlock[qvIndicesHeaderRebuildMarksAt + aIndex / 8] >> (aIndex % 8) & 1) != 0;
}

// Rewrites the whole byte but changes one bit, so the marks of the seven neighbouring indices
// survive. For index 10 the mask is 4.
void SetRebuildMark(uint8_t* aBlock, int32_t aIndex, bool aValue)
{
  uint8_t& byte = aBlock[qvIndicesHeaderRebuildMarksAt + aIndex / 8];
  const auto bit = uint8_t(1u << (aIndex % 8));
  byte = aValue ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
}

// Entry aIndex of the four arrays and the mark: an empty index without key
// length.
void ResetEntry(uint8_t* aBlock, int32_t aIndex)
{
  qvStoreUInt16(aBlock + KeyLengthAt(aIndex), 0);
  qvStoreInt32(aBlock + KeyCountAt(aIndex), 0);
  // Root -1 together with both counts 0 is the state TqvBaseIndexBulkBuilder demands before it
  // starts to fill an index.
  qvStoreInt32(aBlock + RootAt(aIndex), -1);
  qvStoreInt32(aBlock + BlockCountAt(aIndex), 0);
  SetRebuildMark(aBlock, aIndex, false);
}

// Limits the number to 0..255 before offsets are computed from it. The arrays lie back to back, so
// a larger number would land in the next array without any other sign of error.
void CheckIndexNumber(int32_t aIndex)
{
  if (aIndex < 0 || aIndex >= qvIndicesHeaderEntries)
    throw EqvSimpleIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                          {int64_t(aIndex)});
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvSimpleIndicesEngine

TqvSimpleIndicesEngine::TqvSimpleIndicesEngine(TqvBaseIndicesDescriptor* aIndicesDescriptor, bool aOpenExisting,
                                               TqvBaseTransaction* aTransaction, TqvBaseRecordEngine* aRecordEngine,
                                               const TqvBlockAccessList& aFileAccesses,
                                               TqvBaseStreamEngine* aStreamEngine)
    : TqvBaseIndicesEngine(aIndicesDescriptor, aTransaction, aRecordEngine, aFileAccesses, aStreamEngine),
      fOpenExisting(aOpenExisting)
{
  const std::u16string name = SectionName();
  if (aTransaction) {
    // Each file's header access and section stay at hand for the indices
    // added below.
    std::vector<std::unique_ptr<TqvBaseFileHeaderAccess>> headers;
    // Parallel to headers and to aFileAccesses, so a position found in one is valid in the others.
    // A missing file keeps its place with a null header and offset -1.
    std::vector<int32_t> offsets;
    headers.reserve(aFileAccesses.size());
    offsets.reserve(aFileAccesses.size());
    for (TqvBlockAccess* access : aFileAccesses) {
      if (!access) {
        headers.emplace_back();
        offsets.push_back(-1);
        continue;
      }
      auto header = access->GetHeaderAccess(aTransaction, true);
      // A new section comes zeroed and gets "no header block"; one an
      // earlier engine of the table left (its indices all dropped) keeps
      // its header block, whose entries the drops reset.
      const int32_t offset = header->FindSection(name, kIndicesSectionSize, aOpenExisting, true);
      // A new section is set in any case. In an existing one just the 0 is replaced, because 0
      // would read as a block number; a number already stored stays.
      if (!aOpenExisting || qvLoadInt32(header->GetHeaderData() + offset) == 0)
        qvStoreInt32(header->GetHeaderData() + offset, -1);
      headers.push_back(std::move(header));
      offsets.push_back(offset);
    }
    for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
      CheckIndexNumber(i);
      TqvBlockAccess* access = GetIndexEngine(i)->GetBlockAccess();
      // Found by pointer, so indices that share a file also share its header access and section
      // offset.
      const auto at = std::find(aFileAccesses.begin(), aFileAccesses.end(), access);
      if (access && at != aFileAccesses.end()) {
        const size_t file = size_t(at - aFileAccesses.begin());
        // The header is open already; IndexAdded would look it and the section up a second time
        // for each index.
        AddEntry(aTransaction, i, *headers[file], offsets[file]);
      } else {
        IndexAdded(aTransaction, i);
      }
    }
    // RecordCollation works through the stream engine and needs none of these header accesses, so
    // they end first.
    headers.clear();
    RecordCollation(aTransaction);
    return;
  }
  for (int32_t i = 0; i < GetIndexEngineCount(); ++i) {
    CheckIndexNumber(i);
    TqvBaseIndexEngine* engine = GetIndexEngine(i);
    TqvBlockAccess* access = engine->GetBlockAccess();
    auto header = access->GetHeaderAccess(nullptr, false);
    const int32_t offset = header->FindSection(name, kIndicesSectionSize, aOpenExisting, false);
    // Pushed in index order, which makes position i of both vectors belong to index i.
    fSectionOffsets.push_back(uint16_t(offset));
    const int32_t number = qvLoadInt32(header->GetHeaderData() + offset);
    fHeaderBlocks.push_back(number);
    // This file holds index i, so it must have a header block; -1 contradicts that.
    if (number == -1)
      RaiseCorruptHeader();
    // Read without update, so the change stamp stays put. qvReadIndexBlock checks the signature
    // and the block's own number; type byte and key length remain to be checked here.
    TqvPinnedBlock block = qvReadIndexBlock(access, nullptr, uint32_t(number), false, 0);
    const uint8_t* data = block.Data();
    // Tree nodes carry the same signature, and the type byte tells them apart. A different key
    // length means the stored keys were laid out for another key definition, for example 8 bytes
    // stored against 12 expected.
    if (data[qvIndicesHeaderTypeAt] != 0 ||
        qvLoadUInt16(data + KeyLengthAt(i)) != engine->GetKeyEngine()->GetKeyLength())
      RaiseCorruptHeader();
  }
  // A changed collation does not fail the opening: the indices concerned are marked stale, and
  // CheckUsable refuses them until they are rebuilt.
  CheckCollation();
}

// Entered in the class info, through which CreateForDescriptor builds the engine and takes
// ownership of the result.
TqvBaseIndicesEngine* TqvSimpleIndicesEngine::Create(TqvBaseIndicesDescriptor* aIndicesDescriptor,
                                                     bool aOpenExisting, TqvBaseTransaction* aTransaction,
                                                     TqvBaseRecordEngine* aRecordEngine,
                                                     const TqvBlockAccessList& aFileAccesses,
                                                     TqvBaseStreamEngine* aStreamEngine)
{
  return new TqvSimpleIndicesEngine(aIndicesDescriptor, aOpenExisting, aTransaction, aRecordEngine, aFileAccesses,
                                    aStreamEngine);
}

// The descriptor's 8-bit name is converted through CP_ACP on every call, so callers that search
// several files keep the result.
std::u16string TqvSimpleIndicesEngine::SectionName() const
{
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, GetIndicesDescriptor()->GetHeaderSection(), name);
  return name;
}

// Answers -2 for a number outside the vector as well as for a block not yet known. FetchBlock
// takes any negative answer as the sign to read the section entry.
int32_t TqvSimpleIndicesEngine::GetKnownHeaderBlock(int32_t aIndex) const noexcept
{
  return aIndex >= 0 && size_t(aIndex) < fHeaderBlocks.size() ? fHeaderBlocks[size_t(aIndex)] : -2;
}

// A number outside the vector is ignored; the cache is a shortcut, and the section entry still has
// the block number.
void TqvSimpleIndicesEngine::SetKnownHeaderBlock(int32_t aIndex, int32_t aBlock) noexcept
{
  if (aIndex >= 0 && size_t(aIndex) < fHeaderBlocks.size())
    fHeaderBlocks[size_t(aIndex)] = aBlock;
}

// There is no fallback for an unknown offset, so this throws where GetKnownHeaderBlock answers -2.
// The bound is the number of indices known: with three of them, 3 is refused.
uint16_t TqvSimpleIndicesEngine::GetSectionOffset(int32_t aIndex) const
{
  if (aIndex < 0 || size_t(aIndex) >= fSectionOffsets.size())
    throw EqvSimpleIndicesEngineException(qvErrBadIndexNumber, u"Index number passed to routine is out of range [%d]",
                                          {int64_t(aIndex)});
  return fSectionOffsets[size_t(aIndex)];
}

// Used when a header block is allocated; the reads in this unit pass owner 0 instead.
int32_t TqvSimpleIndicesEngine::GetHeaderOwnerId(TqvBlockAccess* aAccess) const
{
  return aAccess->GetFile()->GetHeaderSignature() == qv1xHeaderSignature ? 0 : GetEngineId();
}

// TqvBaseIndexEngine::GetHeaderAccess creates its accesses through this class. They cast the
// indices engine back to this type without a check, so the two classes must stay paired.
const TqvIndexHeaderAccessClass& TqvSimpleIndicesEngine::GetHeaderAccessClass() const
{
  return TqvSimpleIndicesHeaderAccess::ClassInfo;
}

// The file header is opened for writing because AddEntry may have to store the number of a new
// block in it.
void TqvSimpleIndicesEngine::IndexAdded(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  CheckIndexNumber(aIndex);
  auto header = GetIndexEngine(aIndex)->GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  AddEntry(aTransaction, aIndex, *header, header->FindSection(SectionName(), kIndicesSectionSize, false, false));
}

// Fills the caches, allocates the header block if the section still says -1, then resets the slot
// and stores the key length. Running it for an index that has keys would lose its root and counts.
void TqvSimpleIndicesEngine::AddEntry(TqvBaseTransaction* aTransaction, int32_t aIndex,
                                      TqvBaseFileHeaderAccess& aHeader, int32_t aOffset)
{
  TqvBaseIndexEngine* engine = GetIndexEngine(aIndex);
  TqvBlockAccess* access = engine->GetBlockAccess();
  // Grows as indices are added; new block numbers start as -2, not known.
  if (fSectionOffsets.size() <= size_t(aIndex)) {
    fSectionOffsets.resize(size_t(aIndex) + 1);
    fHeaderBlocks.resize(size_t(aIndex) + 1, -2);
  }
  fSectionOffsets[size_t(aIndex)] = uint16_t(aOffset);
  int32_t number = qvLoadInt32(aHeader.GetHeaderData() + aOffset);
  // The first index of a file brings the block into being; later ones find its number in the
  // section.
  if (number == -1) {
    // A block comes blank past byte 16 as allocated.
    TqvPinnedBlock block = aHeader.AllocateBlock(aTransaction, GetHeaderOwnerId(access));
    uint8_t* data = block.Data();
    qvSetSignature(data, "QVIH");
    // All 256 roots are set at once, since the zeros of a fresh block would pass for block number
    // 0.
    for (int32_t i = 0; i < qvIndicesHeaderEntries; ++i)
      qvStoreInt32(data + RootAt(i), -1);
    number = int32_t(block.BlockNumber());
    qvStoreInt32(aHeader.GetHeaderData() + aOffset, number);
  }
  fHeaderBlocks[size_t(aIndex)] = number;
  TqvPinnedBlock block = qvReadIndexBlock(access, aTransaction, uint32_t(number), true, 0);
  uint8_t* data = block.Data();
  if (data[qvIndicesHeaderTypeAt] != 0)
    RaiseCorruptHeader();
  // The reset comes before the key length, which it would otherwise wipe out again.
  ResetEntry(data, aIndex);
  qvStoreUInt16(data + KeyLengthAt(aIndex), engine->GetKeyEngine()->GetKeyLength());
}

// Closes the gap in every file's block, not just in that of the dropped index, because a slot is
// addressed by the index number in each of them. Dropping index 1 of four moves slots 2 and 3 to 1
// and 2; DropIndex then renumbers the engines to match.
void TqvSimpleIndicesEngine::IndexDropped(TqvBaseTransaction* aTransaction, int32_t aIndex)
{
  CheckIndexNumber(aIndex);
  const std::u16string name = SectionName();
  for (int32_t file = 0; file < GetFileAccessCount(); ++file) {
    TqvBlockAccess* access = GetFileAccess(file);
    int32_t number;
    {
      // The inner scope ends the header access before the block is read for update.
      auto header = access->GetHeaderAccess(aTransaction, false);
      const int32_t offset = header->FindSection(name, kIndicesSectionSize, false, false);
      number = qvLoadInt32(header->GetHeaderData() + offset);
    }
    if (number == -1)
      continue;
    TqvPinnedBlock block = qvReadIndexBlock(access, aTransaction, uint32_t(number), true, 0);
    uint8_t* data = block.Data();
    if (data[qvIndicesHeaderTypeAt] != 0)
      RaiseCorruptHeader();
    const int32_t last = qvIndicesHeaderEntries - 1;
    // Dropping number 255 has nothing to move and needs just the reset.
    if (aIndex < last) {
      const auto moved = size_t(last - aIndex);
      // Source and target overlap, hence memmove. For index 1 the lengths of indices 2..255, 254 *
      // 2 = 508 bytes, move from offset 44 to 42.
      std::memmove(data + KeyLengthAt(aIndex), data + KeyLengthAt(aIndex + 1), moved * 2);
      std::memmove(data + KeyCountAt(aIndex), data + KeyCountAt(aIndex + 1), moved * 4);
      std::memmove(data + RootAt(aIndex), data + RootAt(aIndex + 1), moved * 4);
      std::memmove(data + BlockCountAt(aIndex), data + BlockCountAt(aIndex + 1), moved * 4);
      // Marks are single bits and move one at a time in ascending order, so each is read before it
      // is overwritten.
      for (int32_t i = aIndex; i < last; ++i)
        SetRebuildMark(data, i, RebuildMark(data, i + 1));
    }
    // The last slot was copied down and would otherwise stand twice.
    ResetEntry(data, last);
  }
  // Both vectors must lose the same position, or offsets and block numbers would belong to
  // different indices.
  if (size_t(aIndex) < fSectionOffsets.size()) {
    fSectionOffsets.erase(fSectionOffsets.begin() + aIndex);
    fHeaderBlocks.erase(fHeaderBlocks.begin() + aIndex);
  }
}

// Mends the caches and writes no block. RestoreIndex calls it once the engine is back in its
// place, which the lookup by number here relies on.
void TqvSimpleIndicesEngine::IndexRestored(int32_t aIndex)
{
  CheckIndexNumber(aIndex);
  auto header = GetIndexEngine(aIndex)->GetBlockAccess()->GetHeaderAccess(nullptr, false);
  const int32_t offset = header->FindSection(SectionName(), kIndicesSectionSize, false, false);
  // A number equal to the size appends; a larger one would leave a gap.
  if (size_t(aIndex) > fSectionOffsets.size())
    return;
  fSectionOffsets.insert(fSectionOffsets.begin() + aIndex, uint16_t(offset));
  // Not known: the first operation reads the block number from the entry.
  fHeaderBlocks.insert(fHeaderBlocks.begin() + aIndex, -2);
}

// ---------------------------------------------------------------------------
// TqvSimpleIndicesHeaderAccess

TqvSimpleIndicesHeaderAccess::TqvSimpleIndicesHeaderAccess(TqvBaseTransaction* aTransaction, int32_t aFieldCount,
                                                           int32_t aPartialLength, bool aWriteIndexEntry,
                                                           bool aWriteFileHeader, TqvBaseIndexEngine* aIndexEngine)
    : TqvBaseIndexHeaderAccess(aTransaction, aFieldCount, aPartialLength, aWriteIndexEntry, aWriteFileHeader,
                               aIndexEngine),
      fSectionOffset(static_cast<TqvSimpleIndicesEngine*>(aIndexEngine->GetIndicesEngine())
                         ->GetSectionOffset(aIndexEngine->GetIndexNumber()))
{
  // Checked once here, so the getters and setters can compute offsets from the number without
  // checking again.
  CheckIndexNumber(GetIndexNumber());
}

TqvBaseIndexHeaderAccess* TqvSimpleIndicesHeaderAccess::Create(TqvBaseTransaction* aTransaction,
                                                               int32_t aFieldCount, int32_t aPartialLength,
                                                               bool aWriteIndexEntry, bool aWriteFileHeader,
                                                               TqvBaseIndexEngine* aIndexEngine)
{
  return new TqvSimpleIndicesHeaderAccess(aTransaction, aFieldCount, aPartialLength, aWriteIndexEntry,
                                          aWriteFileHeader, aIndexEngine);
}

// The offset was taken from the engine at construction, while the file header is opened on the
// first call that needs it.
int32_t TqvSimpleIndicesHeaderAccess::ReadHeaderBlockNumber()
{
  const int32_t number = qvLoadInt32(GetFileHeader()->GetHeaderData() + fSectionOffset);
  if (number == -1)
    RaiseCorruptHeader();
  return number;
}

// The short path for repeated calls within an operation: two comparisons and no pin. A block
// pinned by this operation has precedence, so fBlock must be empty.
inline uint8_t* TqvSimpleIndicesHeaderAccess::Block()
{
  // Again within an operation that moved the stamp, the hold unchanged:
  // the image it answered before.
  if (fHeldData && fStamped && !fBlock) {
    const TqvBaseTransaction* transaction = GetTransaction();
    if (transaction->GetHeldEpoch() == fHeldEpoch && transaction->GetLevelStamp() == fHeldLevelStamp)
      return fHeldData;
  }
  return OpenBlock();
}

// Tries the cheapest source first: the pin of this operation, then the image remembered from the
// transaction's hold, then a fetch. A fetch leaves a remembered image behind just in fKeepHeld
// mode.
uint8_t* TqvSimpleIndicesHeaderAccess::OpenBlock()
{
  if (fBlock)
    return fBlock.Data();
  if (fHeldData) {
    TqvBaseTransaction* transaction = GetTransaction();
    if (transaction->GetHeldEpoch() == fHeldEpoch && transaction->GetLevelStamp() != fHeldLevelStamp) {
      // A level started or ended: the hold is made the current level's
      // (an image saved for a nested level) and must answer the same image.
      const TqvPinnedBlock held = transaction->PinHeld(fHeldFile, fHeldNumber);
      // PinHeld may itself have moved the epoch, so it is compared once more. On a mismatch the
      // complemented epoch cannot equal the current one, and the image is forgotten below.
      if (held && held.Data() == fHeldData && transaction->GetHeldEpoch() == fHeldEpoch)
        fHeldLevelStamp = transaction->GetLevelStamp();
      else
        fHeldEpoch = ~transaction->GetHeldEpoch();
    }
    if (transaction->GetHeldEpoch() == fHeldEpoch) {
      // Does by hand what qvReadIndexBlock does on a read for update. A stamp of 7 becomes 8 at
      // the first use and stays 8 however many values the operation reads.
      if (!fStamped) {
        qvStoreInt64(fHeldData + 16, int64_t(uint64_t(qvLoadInt64(fHeldData + 16)) + 1));
        fStamped = true;
      }
      return fHeldData;
    }
    // The epoch has moved on, so the pointer may no longer name the current image.
    fHeldData = nullptr;
  }
  if (fKeepHeld) {
    // Fetched again within an operation that already moved the stamp (the
    // hold went meanwhile): the fetch's own move is taken back.
    const bool stamped = fStamped;
    uint8_t* data = FetchBlock();
    // FetchBlock raised the stamp from 8 to 9 although this operation had counted already; this
    // restores 8.
    if (stamped)
      qvStoreInt64(data + 16, int64_t(uint64_t(qvLoadInt64(data + 16)) - 1));
    fStamped = true;
    // Kept as the transaction's hold only while it is one.
    const TqvPinnedBlock held = GetTransaction()->PinHeld(fBlock.File(), fBlock.BlockNumber());
    // If the transaction does not hold this very image, nothing is remembered and the pin in
    // fBlock serves until EndOperation.
    if (held && held.Data() == data) {
      fHeldData = data;
      fHeldEpoch = GetTransaction()->GetHeldEpoch();
      fHeldLevelStamp = GetTransaction()->GetLevelStamp();
      fHeldFile = held.File();
      fHeldNumber = held.BlockNumber();
    }
    return data;
  }
  return FetchBlock();
}

// Gives up the file header, the pin and the stamp flag. The remembered image stays for the next
// operation, which moves the stamp anew.
void TqvSimpleIndicesHeaderAccess::EndOperation() noexcept
{
  TqvBaseIndexHeaderAccess::EndOperation();
  fBlock.Release();
  fStamped = false;
}

// Leaves the block pinned in fBlock, found by the engine's cached number or else by the section
// entry, whose number then goes into the cache.
uint8_t* TqvSimpleIndicesHeaderAccess::FetchBlock()
{
  auto* engine = static_cast<TqvSimpleIndicesEngine*>(GetIndexEngine()->GetIndicesEngine());
  TqvBlockAccess* access = GetIndexEngine()->GetBlockAccess();
  const int32_t known = engine->GetKnownHeaderBlock(GetIndexNumber());
  if (known >= 0) {
    // The number known is checked by the block it leads to. Only a number
    // that does not lead to the indices header block is read again from the
    // section entry; a failing read is the caller's error.
    try {
      fBlock = qvReadIndexBlock(access, GetTransaction(), uint32_t(known), GetWriteIndexEntry(), 0, true);
      if (fBlock.Data()[qvIndicesHeaderTypeAt] == 0)
        return fBlock.Data();
    } catch (const EqvBaseException& e) {
      const TqvErrorCode code = e.GetErrorCode();
      if (code != qvErrBadBlockNumber && code != qvErrNotIndexBlock && code != qvErrFileCorrupt)
        throw;
    }
    // The cached number led to the wrong block; its pin goes before the second read.
    fBlock.Release();
  }
  const int32_t number = ReadHeaderBlockNumber();
  fBlock = qvReadIndexBlock(access, GetTransaction(), uint32_t(number), GetWriteIndexEntry(), 0, true);
  if (fBlock.Data()[qvIndicesHeaderTypeAt] != 0)
    RaiseCorruptHeader();
  // Cached after the type check, so a number that failed it is not kept.
  engine->SetKnownHeaderBlock(GetIndexNumber(), number);
  return fBlock.Data();
}

// Catches a setter called on an access opened for reading, whose block was not fetched for update.
inline uint8_t* TqvSimpleIndicesHeaderAccess::WritableBlock()
{
  platform::Assert(GetWriteIndexEntry());
  return Block();
}

int32_t TqvSimpleIndicesHeaderAccess::GetRootBlock()
{
  return qvLoadInt32(Block() + RootAt(GetIndexNumber()));
}

void TqvSimpleIndicesHeaderAccess::SetRootBlock(int32_t aBlock)
{
  qvStoreInt32(WritableBlock() + RootAt(GetIndexNumber()), aBlock);
}

int32_t TqvSimpleIndicesHeaderAccess::GetBlockCount()
{
  return qvLoadInt32(Block() + BlockCountAt(GetIndexNumber()));
}

void TqvSimpleIndicesHeaderAccess::SetBlockCount(int32_t aCount)
{
  qvStoreInt32(WritableBlock() + BlockCountAt(GetIndexNumber()), aCount);
}

int32_t TqvSimpleIndicesHeaderAccess::GetKeyCount()
{
  return qvLoadInt32(Block() + KeyCountAt(GetIndexNumber()));
}

// One call of Block for three values, so they come from the same image.
void TqvSimpleIndicesHeaderAccess::GetEntry(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount)
{
  const uint8_t* data = Block();
  const int32_t index = GetIndexNumber();
  aRoot = qvLoadInt32(data + RootAt(index));
  aBlockCount = qvLoadInt32(data + BlockCountAt(index));
  aKeyCount = qvLoadInt32(data + KeyCountAt(index));
}

void TqvSimpleIndicesHeaderAccess::SetKeyCount(int32_t aCount)
{
  qvStoreInt32(WritableBlock() + KeyCountAt(GetIndexNumber()), aCount);
}

// The unsigned sum lets a negative delta wrap to the right result: 5 and -2 give 5 + 4294967294,
// which is 3 modulo 2^32.
void TqvSimpleIndicesHeaderAccess::AddKeyCount(int32_t aDelta)
{
  uint8_t* count = WritableBlock() + KeyCountAt(GetIndexNumber());
  qvStoreInt32(count, int32_t(uint32_t(qvLoadInt32(count)) + uint32_t(aDelta)));
}

// Belongs to the block as a whole, so the indices of one file share it.
int64_t TqvSimpleIndicesHeaderAccess::GetHeaderLSN()
{
  return qvLoadInt64(Block() + 8);
}

bool TqvSimpleIndicesHeaderAccess::GetRebuildNeeded()
{
  return RebuildMark(Block(), GetIndexNumber());
}

void TqvSimpleIndicesHeaderAccess::SetRebuildNeeded(bool aValue)
{
  SetRebuildMark(WritableBlock(), GetIndexNumber(), aValue);
}

// The mark comes from the same image as the root, so a caller cannot pair an old mark with a new
// root.
void TqvSimpleIndicesHeaderAccess::GetEntryAndMark(int32_t& aRoot, int32_t& aBlockCount, int32_t& aKeyCount,
                                                   bool& aRebuildNeeded)
{
  const uint8_t* data = Block();
  const int32_t index = GetIndexNumber();
  aRebuildNeeded = RebuildMark(data, index);
  aRoot = qvLoadInt32(data + RootAt(index));
  aBlockCount = qvLoadInt32(data + BlockCountAt(index));
  aKeyCount = qvLoadInt32(data + KeyCountAt(index));
}

// ---------------------------------------------------------------------------
// Unit

void qvseIndicesEngineSimpleInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvSimpleIndicesEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseIndicesEngineSimpleFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvSimpleIndicesEngine::ClassInfo);
}

}  // namespace quill
