/*
 * Keeps records of varying stored length as heap segments, each a flag byte followed by compressed
 * or raw data. The header handler links the heap's data blocks into a doubly linked chain whose
 * ends lie in the engine's header section, and the walks follow that chain. Writes go through
 * BuildStoredForm to the heap, reads through DecodeRecord, which follows forwarding segments to
 * the data. A changed record that no longer fits its block moves its data elsewhere and leaves a
 * forwarding segment behind, so its reference number stays valid. The engine's work buffer and
 * record image are shared by its calls, so what they hold lasts only until the next use.
 */
#include "engine/storage/qvseRecordEngineVariable.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/foundation/schema/qvsdFilterEngineBase.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvVariableRecordHeapHeaderHandler, TqvHeapHeaderHandler, TqvHeapHeaderHandlerClass,
                        &TqvVariableRecordHeapHeaderHandler::Create)
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvVariableRecordEngine, TqvBaseRecordEngine, TqvRecordEngineClass,
                              &TqvVariableRecordEngine::Create, &TqvVariableRecordEngine::AdjustDictionary)

namespace {

// Header section.
constexpr int32_t kVarSectionSize = 24;
// Signed 32-bit count, changed by AddToCount alone, so that GetRecordCount needs no walk.
constexpr int32_t kVarRecordCountAt = 0;
// First and last block are both 0 while the chain is empty; BlockAdded and BlockRemoved keep the
// two in step.
constexpr int32_t kVarFirstBlockAt = 4;
constexpr int32_t kVarLastBlockAt = 8;
// Kept here on behalf of the heap, which reaches it through GetFirstMapBlock and SetFirstMapBlock.
constexpr int32_t kVarFirstMapAt = 12;

// Heap data block.
constexpr int32_t kVarNextAt = 16;
// The two links take bytes 16 to 23, which is why GetBlockHeaderSize answers 24.
constexpr int32_t kVarPriorAt = 20;

// Stored record flags.
constexpr uint8_t kMovedBody = 1;
// The flags are separate bits and combine: a moved, uncompressed and padded body has 1 + 2 + 8 =
// 11 in its first byte.
constexpr uint8_t kUncompressed = 2;
// The segment holds no record data, only the address of the segment that does.
constexpr uint8_t kForwarding = 4;
// In a compressed form the last data byte counts the pad bytes. An uncompressed form needs no
// count, as the record length is known.
constexpr uint8_t kPadded = 8;
// One flag byte, a 32-bit segment number and a 32-bit block number: 1 + 4 + 4.
constexpr uint16_t kForwardingSize = 9;
// With the flag byte, the shortest record segment has 10 bytes. A 9-byte forwarding segment can
// therefore replace any record in place, even in a block with no free room.
constexpr uint32_t kMinimumData = 9;
// Forwarding segments the engine follows before it calls a record damaged
// (it writes at most one).
constexpr uint32_t kMaxHops = 16;

[[noreturn]] void RaiseChainDamaged(TqvBlockAccess* aAccess, uint32_t aBlock)
{
  throw EqvVariableRecordEngineException(qvErrFileCorrupt, u"Heap block %d in file \"%s\" is damaged",
                                         {int64_t(aBlock), aAccess->GetFileName()});
}

}  // namespace

// ---------------------------------------------------------------------------
// Header handler

namespace {

// Runs in the handler's member initialiser, so the engine must already have found its section: the
// handler copies the offset and does not ask again.
int32_t SectionOffsetOf(TqvBaseSubEngine* aOwner)
{
  auto* engine = platform::As<TqvVariableRecordEngine>(aOwner);
  platform::Assert(engine != nullptr);
  return engine->GetSectionOffset();
}

}  // namespace

TqvVariableRecordHeapHeaderHandler::TqvVariableRecordHeapHeaderHandler(TqvBaseSubEngine* aOwner)
    : TqvHeapHeaderHandler(aOwner), fSectionOffset(SectionOffsetOf(aOwner))
{
}

TqvHeapHeaderHandler* TqvVariableRecordHeapHeaderHandler::Create(TqvBaseSubEngine* aOwner)
{
  return new TqvVariableRecordHeapHeaderHandler(aOwner);
}

// Appends the new block at the tail of the chain. With last block 8 and new block 11, block 11
// gets prior 8 and next 0, block 8 gets next 11, and the section's last block becomes 11. In an
// empty chain the new block also becomes the first.
void TqvVariableRecordHeapHeaderHandler::BlockAdded(TqvBaseTransaction* aTransaction,
                                                    TqvBaseFileHeaderAccess& aHeader, TqvPinnedBlock& aBlock)
{
  uint8_t* section = aHeader.GetHeaderData() + fSectionOffset;
  TqvBaseHeapEngine* heap = GetHeapEngine();
  const uint32_t number = aBlock.BlockNumber();
  const uint32_t last = qvLoadUInt32(section + kVarLastBlockAt);
  qvStoreUInt32(aBlock.Data() + kVarNextAt, 0);
  qvStoreUInt32(aBlock.Data() + kVarPriorAt, last);
  if (last != 0) {
    TqvPinnedBlock previous = heap->GetDataBlock(aTransaction, last, true);
    // The block recorded as last must end the chain. Overwriting a link that is not 0 would cut
    // off the blocks behind it.
    if (qvLoadUInt32(previous.Data() + kVarNextAt) != 0)
      RaiseChainDamaged(heap->GetBlockAccess(), last);
    qvStoreUInt32(previous.Data() + kVarNextAt, number);
  } else {
    // No last block but a first one means that the two ends of the chain contradict each other.
    if (qvLoadUInt32(section + kVarFirstBlockAt) != 0)
      RaiseChainDamaged(heap->GetBlockAccess(), number);
    qvStoreUInt32(section + kVarFirstBlockAt, number);
  }
  qvStoreUInt32(section + kVarLastBlockAt, number);
}

// Unlinks a block by joining its neighbours; a missing neighbour is replaced by the matching end
// in the section. Taking 8 out of 5, 8, 11 sets the next link of 5 to 11 and the prior link of 11
// to 5. Taking 5 out sets the first block to 8 and the prior link of 8 to 0.
void TqvVariableRecordHeapHeaderHandler::BlockRemoved(TqvBaseTransaction* aTransaction,
                                                      TqvBaseFileHeaderAccess& aHeader, TqvPinnedBlock& aBlock)
{
  uint8_t* section = aHeader.GetHeaderData() + fSectionOffset;
  TqvBaseHeapEngine* heap = GetHeapEngine();
  const uint32_t number = aBlock.BlockNumber();
  // Both links are read before anything is written, as they decide which neighbours or section
  // fields change.
  const uint32_t next = qvLoadUInt32(aBlock.Data() + kVarNextAt);
  const uint32_t prior = qvLoadUInt32(aBlock.Data() + kVarPriorAt);
  if (prior != 0) {
    TqvPinnedBlock block = heap->GetDataBlock(aTransaction, prior, true);
    // Each neighbour must point back at the block being removed, otherwise storing the new link
    // would join the wrong parts of a chain.
    if (qvLoadUInt32(block.Data() + kVarNextAt) != number)
      RaiseChainDamaged(heap->GetBlockAccess(), prior);
    qvStoreUInt32(block.Data() + kVarNextAt, next);
  } else {
    if (qvLoadUInt32(section + kVarFirstBlockAt) != number)
      RaiseChainDamaged(heap->GetBlockAccess(), number);
    qvStoreUInt32(section + kVarFirstBlockAt, next);
  }
  if (next != 0) {
    TqvPinnedBlock block = heap->GetDataBlock(aTransaction, next, true);
    if (qvLoadUInt32(block.Data() + kVarPriorAt) != number)
      RaiseChainDamaged(heap->GetBlockAccess(), next);
    qvStoreUInt32(block.Data() + kVarPriorAt, prior);
  } else {
    // A block without a next link has to be the one the section names as last.
    if (qvLoadUInt32(section + kVarLastBlockAt) != number)
      RaiseChainDamaged(heap->GetBlockAccess(), number);
    qvStoreUInt32(section + kVarLastBlockAt, prior);
  }
}

uint16_t TqvVariableRecordHeapHeaderHandler::GetBlockHeaderSize()
{
  return 24;
}

uint32_t TqvVariableRecordHeapHeaderHandler::GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader)
{
  return qvLoadUInt32(aHeader.GetHeaderData() + fSectionOffset + kVarFirstMapAt);
}

void TqvVariableRecordHeapHeaderHandler::SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock)
{
  qvStoreUInt32(aHeader.GetHeaderData() + fSectionOffset + kVarFirstMapAt, aBlock);
}

// ---------------------------------------------------------------------------
// Construction

TqvVariableRecordEngine::TqvVariableRecordEngine(TqvBaseRecordDescriptor* aDescriptor,
                                                 TqvBaseTransaction* aTransaction,
                                                 const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseRecordEngine(aDescriptor, aTransaction, aBlockAccesses)
{
  // Both descriptors are checked before the header is touched, so a wrong description raises
  // without changing the file.
  auto* descriptor = platform::As<TqvHeapRecordDescriptor>(aDescriptor);
  if (!descriptor)
    throw EqvVariableRecordEngineException(qvErrInvalidDesc, u"TqvHeapRecordDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqvVariableRecordEngineException(qvErrInvalidDesc, u"A HeapDescriptor is required");
  const size_t length = size_t(GetRecordLength());
  // Takes the compressed form, and has at least 9 bytes so that BuildStoredForm can pad a short
  // result inside it.
  fWorkBuffer.assign(std::max<size_t>(length, kMinimumData), 0);
  // Zero bytes that follow a short uncompressed record: 5 of them for a record length of 4, none
  // from a length of 9 on.
  fPadBuffer.assign(length < kMinimumData ? kMinimumData - length : 0, 0);
  fImage.assign(length, 0);

  TqvBlockAccess* access = GetBlockAccess();
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, aDescriptor->GetHeaderSection(), name);
  // A transaction means that the table is being created: the section is added and zeroed, which
  // gives no records, no blocks and no map block. Without one, an existing section is looked up
  // and left as it is.
  if (aTransaction) {
    auto header = access->GetHeaderAccess(aTransaction, true);
    fSectionOffset = header->FindSection(name, kVarSectionSize, false, true);
    std::memset(header->GetHeaderData() + fSectionOffset, 0, kVarSectionSize);
  } else {
    fSectionOffset = access->GetHeaderAccess(nullptr, false)->FindSection(name, kVarSectionSize, false, false);
  }
  // Must come after fSectionOffset is set, because the header handler created here copies that
  // offset in its constructor.
  fHeap = TqvBaseHeapEngine::CreateForDescriptor(descriptor->GetHeapDescriptor(), access, CreateHeapHeaderHandler());
  fCompression = TqvBaseRecordCompressionEngine::CreateForDescriptor(descriptor->GetRecordCompressionDescriptor(),
                                                                     GetFileVersion());
  // A record segment is never shorter than a forwarding segment plus one.
  if (fHeap->GetLargestSegmentSize() < kForwardingSize + 1)
    RaiseTooBig();
}

TqvVariableRecordEngine::~TqvVariableRecordEngine() = default;

TqvBaseRecordEngine* TqvVariableRecordEngine::Create(TqvBaseRecordDescriptor* aDescriptor,
                                                     TqvBaseTransaction* aTransaction,
                                                     const TqvBlockAccessList& aBlockAccesses)
{
  return new TqvVariableRecordEngine(aDescriptor, aTransaction, aBlockAccesses);
}

// Checks the descriptors, then raises the block size of the record file to the smallest one that
// can hold a record. A table without a record descriptor is left alone, and one outside a data
// dictionary is only checked.
void TqvVariableRecordEngine::AdjustDictionary(TqvBaseTableDescriptor* aTable)
{
  TqvBaseRecordDescriptor* record = aTable->GetRecordDescriptor();
  if (!record)
    return;
  auto* descriptor = platform::As<TqvHeapRecordDescriptor>(record);
  if (!descriptor)
    throw EqvVariableRecordEngineException(qvErrInvalidDesc,
                                           u"Record descriptor must be a TqvHeapRecordDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqvVariableRecordEngineException(qvErrInvalidDesc, u"A HeapDescriptor is required");
  TqvBaseHeapEngine::CheckDescriptor(descriptor->GetHeapDescriptor());
  TqvBaseRecordCompressionEngine::CheckDescriptor(descriptor->GetRecordCompressionDescriptor());
  TqvDataDictionary* dictionary = aTable->FindDataDictionary();
  if (!dictionary)
    return;
  // A record length of 100 asks for a block size of at least 125; the loop takes the first index
  // that reaches it.
  const int32_t needed = aTable->GetFieldsDescriptor()->GetRecordLength() + 25;
  for (uint8_t index = 0; index <= qvMaxBlockSizeIndex; ++index) {
    if (dictionary->BlockSizeFromIndex(index) < needed)
      continue;
    TqvFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(record->GetFileNumber());
    // The index is only ever raised, so a larger size chosen for the file, or needed by something
    // else stored in it, stays.
    if (file->GetBlockSizeIndex() < index)
      file->SetBlockSizeIndex(index);
    return;
  }
  throw EqvVariableRecordEngineException(qvErrRecordTooBig, u"Maximum record size has been exceeded");
}

const TqvHeapHeaderHandlerClass& TqvVariableRecordEngine::GetHeapHeaderHandlerClass()
{
  return TqvVariableRecordHeapHeaderHandler::ClassInfo;
}

TqvHeapHeaderHandlerPtr TqvVariableRecordEngine::CreateHeapHeaderHandler()
{
  return TqvHeapHeaderHandlerPtr(GetHeapHeaderHandlerClass().Create(this));
}

// Gives the heap's engine id, since the record data lies in blocks obtained from the heap.
int32_t TqvVariableRecordEngine::GetBlockOwnerID()
{
  return fHeap->GetEngineId();
}

void TqvVariableRecordEngine::FlushHeap(TqvBaseTransaction* aTransaction)
{
  fHeap->FlushHeap(aTransaction);
}

// Raises qvErrNotSupported without calling the visitor; FindNextRecord is the way to go through
// all records here.
void TqvVariableRecordEngine::ForEachRecord(TqvBaseTransaction*, const TqvRecordVisitor&)
{
  throw EqvVariableRecordEngineException(qvErrNotSupported);
}

// ---------------------------------------------------------------------------
// Stored forms

void TqvVariableRecordEngine::RaiseTooBig() const
{
  throw EqvVariableRecordEngineException(qvErrRecordTooBig, u"Maximum record size has been exceeded");
}

void TqvVariableRecordEngine::RaiseDamaged(uint32_t aBlock) const
{
  RaiseChainDamaged(GetBlockAccess(), aBlock);
}

// Chooses how a record is stored: compressed if Compress gives a length, raw if it returns 0. The
// result points into fWorkBuffer or at aRecord itself and owns nothing, so it must be used before
// the next call and while aRecord is still there.
TqvVariableRecordEngine::TStoredForm TqvVariableRecordEngine::BuildStoredForm(const uint8_t* aRecord)
{
  TStoredForm form;
  const uint32_t compressed = fCompression->Compress(aRecord, fWorkBuffer.data());
  platform::Assert(compressed <= fWorkBuffer.size());
  if (compressed != 0) {
    form.Data = fWorkBuffer.data();
    form.Length = compressed;
    if (compressed < kMinimumData) {
      // Raised to 9 bytes; the last one counts the pad bytes.
      form.Flags = kPadded;
      std::memset(fWorkBuffer.data() + compressed, 0, kMinimumData - 1 - compressed);
      // For 5 compressed bytes, bytes 5 to 7 become 0 and byte 8 becomes 4; Decode then gets back
      // 9 - 4 = 5.
      fWorkBuffer[kMinimumData - 1] = uint8_t(kMinimumData - compressed);
      form.Length = kMinimumData;
    }
    return form;
  }
  form.Flags = kUncompressed;
  form.Data = aRecord;
  form.Length = uint32_t(GetRecordLength());
  if (form.Length < kMinimumData) {
    form.Flags |= kPadded;
    // The caller's record cannot be extended in place, so the pad is only counted here and written
    // by whoever stores the form. A length of 4 gives a pad of 5.
    form.Pad = kMinimumData - form.Length;
  }
  return form;
}

// Turns one segment that holds data back into a record. Forwarding segments are refused, so
// callers follow them first. The moved flag is ignored, as a moved body is laid out like any other
// record.
void TqvVariableRecordEngine::Decode(const uint8_t* aSegment, uint16_t aLength, uint8_t* aRecord, uint32_t aBlock)
{
  if (aLength < 1 || (aSegment[0] & kForwarding) != 0)
    RaiseDamaged(aBlock);
  const uint8_t flags = aSegment[0];
  const uint8_t* data = aSegment + 1;
  const uint32_t length = aLength - 1u;
  if (flags & kUncompressed) {
    // A longer segment is accepted because of the pad bytes; only the record length is copied.
    if (length < uint32_t(GetRecordLength()))
      RaiseDamaged(aBlock);
    std::memcpy(aRecord, data, size_t(GetRecordLength()));
    return;
  }
  uint32_t compressed = length;
  if (flags & kPadded) {
    // The count byte is part of the data it describes, so a value above the length would make the
    // subtraction below wrap around.
    if (length == 0 || data[length - 1] > length)
      RaiseDamaged(aBlock);
    compressed = length - data[length - 1];
  }
  fCompression->Expand(data, compressed, aRecord);
}

// Follows a single forwarding segment. The caller keeps aHops across the steps, so addresses that
// lead in a circle raise at the 17th step instead of running forever. The target must carry the
// moved flag; without it the address leads to an ordinary record and not to this one's body.
TqvHeapSegment TqvVariableRecordEngine::FollowForward(TqvBaseTransaction* aTransaction, const uint8_t* aSegment,
                                                      uint16_t aLength, bool aForUpdate, uint32_t aBlock,
                                                      uint32_t& aHops)
{
  if (aLength != kForwardingSize || ++aHops > kMaxHops)
    RaiseDamaged(aBlock);
  const uint32_t segment = qvLoadUInt32(aSegment + 1);
  const uint32_t block = qvLoadUInt32(aSegment + 5);
  TqvHeapSegment body = fHeap->GetSegment(aTransaction, aForUpdate, segment, block);
  if (body.Length < 1 || (body.Data[0] & kMovedBody) == 0)
    RaiseDamaged(block);
  return body;
}

void TqvVariableRecordEngine::DecodeRecord(TqvBaseTransaction* aTransaction, const uint8_t* aSegment,
                                           uint16_t aLength, uint8_t* aRecord, uint32_t aBlock)
{
  if (aLength < 1)
    RaiseDamaged(aBlock);
  if ((aSegment[0] & kForwarding) == 0) {
    Decode(aSegment, aLength, aRecord, aBlock);
    return;
  }
  uint32_t hops = 0;
  TqvHeapSegment body = FollowForward(aTransaction, aSegment, aLength, false, aBlock, hops);
  while (body.Data[0] & kForwarding) {
    // The next segment is fetched while the current body is still held, because its address is
    // read from that body's data.
    TqvHeapSegment next = FollowForward(aTransaction, body.Data, body.Length, false, body.Block.BlockNumber(), hops);
    body = std::move(next);
  }
  Decode(body.Data, body.Length, aRecord, body.Block.BlockNumber());
}

// Frees the body a forwarding segment leads to, deepest first when bodies forward in turn, since
// each address is known only from the segment before it. The forwarding segment itself is left for
// the caller to free or reuse.
void TqvVariableRecordEngine::DeleteBody(TqvBaseTransaction* aTransaction, const uint8_t* aSegment, uint16_t aLength,
                                         uint32_t aBlock, uint32_t& aHops)
{
  // FollowForward does not hand back the segment number, and FreeSegment needs it.
  const uint32_t segment = qvLoadUInt32(aSegment + 1);
  TqvHeapSegment body = FollowForward(aTransaction, aSegment, aLength, true, aBlock, aHops);
  if (body.Data[0] & kForwarding)
    DeleteBody(aTransaction, body.Data, body.Length, body.Block.BlockNumber(), aHops);
  fHeap->FreeSegment(aTransaction, body.Block, segment);
}

void TqvVariableRecordEngine::AddToCount(TqvBaseTransaction* aTransaction, int32_t aDelta)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, true);
  uint8_t* count = header->GetHeaderData() + fSectionOffset + kVarRecordCountAt;
  // Added as unsigned values, so that a delta of -1 works by wrapping and no signed overflow can
  // occur: 5 + 4294967295 gives 4.
  qvStoreInt32(count, int32_t(uint32_t(qvLoadInt32(count)) + uint32_t(aDelta)));
}

// ---------------------------------------------------------------------------
// Single records

void TqvVariableRecordEngine::AddRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord)
{
  const TStoredForm form = BuildStoredForm(aRecord);
  if (form.Total() > fHeap->GetLargestSegmentSize())
    RaiseTooBig();
  // Flag byte, data and pad are handed over as separate parts, so the record need not first be
  // copied together. An empty pad is a part of length 0.
  const TqvHeapPart parts[] = {{&form.Flags, 1}, {form.Data, form.Length}, {fPadBuffer.data(), form.Pad}};
  const TqvRefNr refNr = fHeap->AllocSegment(aTransaction, parts);
  if (refNr == 0)
    RaiseTooBig();
  // Counted only once the segment exists; a refused record leaves the count and aRefNr untouched.
  AddToCount(aTransaction, 1);
  aRefNr = refNr;
}

void TqvVariableRecordEngine::DeleteRecord(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr)
{
  const uint32_t block = qvRefNrBlock(aRefNr);
  const uint32_t segment = qvRefNrSlot(aRefNr);
  {
    TqvHeapSegment own = fHeap->GetSegment(aTransaction, true, segment, block);
    if (own.Length < 1)
      RaiseDamaged(block);
    // Deleting a body through its own address would leave its record
    // forwarding to nothing.
    if (own.Data[0] & kMovedBody)
      throw EqvVariableRecordEngineException(qvErrBadRefNr, u"Record reference number is invalid");
    // The body goes first, while the record's own segment still holds its address. Freeing that
    // segment first would leave the body unreachable in the heap.
    if (own.Data[0] & kForwarding) {
      uint32_t hops = 0;
      DeleteBody(aTransaction, own.Data, own.Length, block, hops);
    }
    fHeap->FreeSegment(aTransaction, own.Block, segment);
  }
  AddToCount(aTransaction, -1);
}

// With a null aRecord the segment is still fetched, so errors from that fetch reach the caller,
// but nothing is decoded.
void TqvVariableRecordEngine::ReadRecord(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr aRefNr)
{
  const uint32_t block = qvRefNrBlock(aRefNr);
  TqvHeapSegment own = fHeap->GetSegment(aTransaction, false, qvRefNrSlot(aRefNr), block);
  if (aRecord)
    DecodeRecord(aTransaction, own.Data, own.Length, aRecord, block);
}

// Replaces a record without changing its reference number. The old body, if any, is freed, then
// the new form is put into the record's own segment if that can be resized to hold it. Otherwise
// the data goes to a new segment and the own one forwards to it. Each change starts again from the
// own segment, so no second forwarding step builds up and a moved record can return home.
void TqvVariableRecordEngine::ModifyRecord(TqvBaseTransaction* aTransaction, const uint8_t* aNewRecord,
                                           uint8_t* aOldRecord, TqvRefNr aRefNr)
{
  const uint32_t block = qvRefNrBlock(aRefNr);
  const uint32_t segment = qvRefNrSlot(aRefNr);
  TqvHeapSegment own = fHeap->GetSegment(aTransaction, true, segment, block);
  if (own.Length < 1)
    RaiseDamaged(block);
  if (own.Data[0] & kMovedBody)
    throw EqvVariableRecordEngineException(qvErrBadRefNr, u"Record reference number is invalid");
  // Refused before anything changes.
  TStoredForm form = BuildStoredForm(aNewRecord);
  if (form.Total() > fHeap->GetLargestSegmentSize())
    RaiseTooBig();
  if (own.Data[0] & kForwarding) {
    // The old record has to be copied out now: the next steps free its body and overwrite its
    // segment.
    if (aOldRecord)
      DecodeRecord(aTransaction, own.Data, own.Length, aOldRecord, block);
    uint32_t hops = 0;
    DeleteBody(aTransaction, own.Data, own.Length, block, hops);
  } else if (aOldRecord) {
    // The flags were checked above, so the data lies in this very segment and Decode suffices.
    Decode(own.Data, own.Length, aOldRecord, block);
  }
  // A null result means that the block has no room for the new size, which leads to the move
  // below.
  if (uint8_t* data = fHeap->ResizeSegment(aTransaction, own.Block, uint16_t(form.Total()), segment)) {
    data[0] = form.Flags;
    std::memcpy(data + 1, form.Data, form.Length);
    std::memset(data + 1 + form.Length, 0, form.Pad);
    return;
  }
  // The data moves to a block with room; the record's segment forwards to
  // it.
  form.Flags |= kMovedBody;
  const TqvHeapPart parts[] = {{&form.Flags, 1}, {form.Data, form.Length}, {fPadBuffer.data(), form.Pad}};
  const TqvRefNr body = fHeap->AllocSegment(aTransaction, parts);
  if (body == 0)
    RaiseTooBig();
  // The own segment has at least 9 bytes, either as a forwarding segment or as a record of 10 or
  // more, so this never asks for growth. A refusal therefore counts as damage.
  uint8_t* data = fHeap->ResizeSegment(aTransaction, own.Block, kForwardingSize, segment);
  if (!data)
    RaiseDamaged(block);
  // Laid out as FollowForward reads it: flag byte, segment number at 1, block number at 5.
  data[0] = kForwarding;
  qvStoreUInt32(data + 1, qvRefNrSlot(body));
  qvStoreUInt32(data + 5, qvRefNrBlock(body));
}

void TqvVariableRecordEngine::GetRecordCount(TqvBaseTransaction* aTransaction, int32_t& aCount)
{
  auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
  aCount = qvLoadInt32(header->GetHeaderData() + fSectionOffset + kVarRecordCountAt);
}

// Decodes the record into fImage and offers it to the filter and then the callback. The result is
// 0 when the filter rejects it or no callback is given. The image handed out through aRecordPtr is
// the engine's own and is overwritten by later calls.
uint8_t TqvVariableRecordEngine::ProcessRecord(TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr,
                                               TqvBaseFilterEngine* aFilter, void* aParameter,
                                               const TqvRecordCallback& aCallback, TqvRefNr aRefNr)
{
  platform::Assert(!aFilter || aFilter->AnyActive());
  const uint32_t block = qvRefNrBlock(aRefNr);
  uint8_t* image = fImage.data();
  {
    TqvHeapSegment own = fHeap->GetSegment(aTransaction, false, qvRefNrSlot(aRefNr), block);
    DecodeRecord(aTransaction, own.Data, own.Length, image, block);
  }
  if (aRecordPtr)
    *aRecordPtr = image;
  if (aFilter && !aFilter->MatchRecord(image))
    return 0;
  return aCallback ? aCallback(aParameter, image, aRefNr) : 0;
}

// ---------------------------------------------------------------------------
// Walks

template <class TVisit>
void TqvVariableRecordEngine::Walk(TqvBaseTransaction* aTransaction, bool aBackwards, TqvRefNr aFrom, bool aLong,
                                   TVisit&& aVisit)
{
  // Visits the records after aFrom, or before it when walking backwards, in chain order until
  // aVisit returns true. An aFrom of 0 starts at the matching end of the chain. The visitor gets
  // the raw segment, which may be a forwarding one, so it decodes with DecodeRecord.
  uint32_t number;
  uint32_t segment;
  uint32_t limit;
  uint32_t chainStart;
  uint32_t first;
  {
    auto header = GetBlockAccess()->GetHeaderAccess(aTransaction, false);
    limit = header->GetBlockCount();
    const uint8_t* section = header->GetHeaderData() + fSectionOffset;
    first = qvLoadUInt32(section + kVarFirstBlockAt);
    chainStart = aBackwards ? qvLoadUInt32(section + kVarLastBlockAt) : first;
    if (aFrom != 0) {
      number = qvRefNrBlock(aFrom);
      segment = qvRefNrSlot(aFrom);
    } else {
      number = chainStart;
      // Positions outside the directory, so that the first step lands on the first segment of a
      // block, or on the last one backwards.
      segment = aBackwards ? UINT32_MAX : 0;
    }
  }
  TqvBaseBlockHeapEngine* blockHeap = fHeap->GetBlockHeap();
  TqvWalkTimeout timeout;
  uint32_t steps = 0;
  // The block just left and its next link, kept because that block is no longer held when the one
  // after it is checked.
  uint32_t from = 0;
  uint32_t fromNext = 0;
  while (number != 0) {
    TqvPinnedBlock block = fHeap->GetDataBlock(aTransaction, number, false);
    const uint8_t* data = block.Data();
    // A walk of single steps (one call per record) cannot count its blocks:
    // each link must be answered by the block it leads to, and none leads
    // back to the start of the chain. So no damaged chain takes such a walk
    // round in circles that it starts at an end of.
    // And the step must fit the places of the chain's blocks (a ring that
    // the chain does not reach has no start, TqvChainPlaces).
    if (from != 0 && (number == chainStart || qvLoadUInt32(data + (aBackwards ? kVarNextAt : kVarPriorAt)) != from ||
                      !fChain.Check(from, number, aBackwards,
                                    (aBackwards ? fromNext : qvLoadUInt32(data + kVarNextAt)) == 0, first, limit,
                                    [&](uint32_t aBlock, uint32_t& aNext, uint32_t& aPrior) {
                                      TqvPinnedBlock links = fHeap->GetDataBlock(aTransaction, aBlock, false);
                                      aNext = qvLoadUInt32(links.Data() + kVarNextAt);
                                      aPrior = qvLoadUInt32(links.Data() + kVarPriorAt);
                                    })))
      RaiseDamaged(number);
    uint16_t length = 0;
    while (const uint8_t* item = aBackwards ? blockHeap->PriorSegment(data, segment, length)
                                            : blockHeap->NextSegment(data, segment, length)) {
      if (aLong)
        timeout.NextSlot();
      if (length < 1)
        RaiseDamaged(number);
      // A moved body is reached through the segment forwarding to it. Visiting it here too would
      // report its record twice, once under an address that is not its reference number.
      if (item[0] & kMovedBody)
        continue;
      if (aVisit(number, segment, item, length))
        return;
    }
    // A chain has fewer blocks than the file; a longer walk is a loop.
    const uint32_t next = qvLoadUInt32(data + (aBackwards ? kVarPriorAt : kVarNextAt));
    // With a block count of 5, four links are followed and a fifth raises. A block linking to
    // itself is caught at once.
    if (next != 0 && (next == number || ++steps >= limit))
      RaiseDamaged(next);
    if (aLong)
      timeout.NextBlock();
    from = number;
    fromNext = qvLoadUInt32(data + kVarNextAt);
    number = next;
    segment = aBackwards ? UINT32_MAX : 0;
  }
}

void TqvVariableRecordEngine::GetNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                                            TqvRefNr aFrom)
{
  // Clearing the result first makes 0 the answer when no record follows. The start was passed by
  // value, so the caller may use one variable for both.
  aRefNr = 0;
  Walk(aTransaction, false, aFrom, false, [&](uint32_t aBlock, uint32_t aSegment, const uint8_t* aData, uint16_t aLength) {
    if (aRecord)
      DecodeRecord(aTransaction, aData, aLength, aRecord, aBlock);
    aRefNr = qvMakeRefNr(aBlock, aSegment);
    return true;
  });
}

void TqvVariableRecordEngine::GetPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                                             TqvRefNr aFrom)
{
  // As in GetNextRecord, 0 remains when no record lies before aFrom.
  aRefNr = 0;
  Walk(aTransaction, true, aFrom, false, [&](uint32_t aBlock, uint32_t aSegment, const uint8_t* aData, uint16_t aLength) {
    if (aRecord)
      DecodeRecord(aTransaction, aData, aLength, aRecord, aBlock);
    aRefNr = qvMakeRefNr(aBlock, aSegment);
    return true;
  });
}

// Uses the caller's buffer when aRecordPtr leads to one, otherwise the engine's own image.
uint8_t* TqvVariableRecordEngine::ImageFor(uint8_t** aRecordPtr)
{
  return aRecordPtr && *aRecordPtr ? *aRecordPtr : fImage.data();
}

// Walks the whole chain until the callback returns 1 and gives that record's number, or 0 if that
// never happens. Without a callback no record can be chosen.
void TqvVariableRecordEngine::FindRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                         TqvBaseFilterEngine* aFilter, void* aParameter,
                                         const TqvRecordCallback& aCallback, uint8_t** aRecordPtr, bool aBackwards)
{
  aRefNr = 0;
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  // Decoding is skipped when neither a filter nor the caller wants the data; the callback then
  // gets a null record and only the reference number.
  const bool decode = filter || aRecordPtr;
  Walk(aTransaction, aBackwards, 0, true, [&](uint32_t aBlock, uint32_t aSegment, const uint8_t* aData, uint16_t aLength) {
    uint8_t* record = nullptr;
    if (decode) {
      record = ImageFor(aRecordPtr);
      DecodeRecord(aTransaction, aData, aLength, record, aBlock);
      if (filter && !filter->MatchRecord(record))
        return false;
      // Set at the first record that passes the filter; from then on the same buffer is reused for
      // each record visited.
      if (aRecordPtr && !*aRecordPtr)
        *aRecordPtr = record;
    }
    const TqvRefNr refNr = qvMakeRefNr(aBlock, aSegment);
    if (aCallback && aCallback(aParameter, record, refNr) == 1) {
      aRefNr = refNr;
      return true;
    }
    return false;
  });
}

void TqvVariableRecordEngine::FindNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                             TqvBaseFilterEngine* aFilter, void* aParameter,
                                             const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  FindRecord(aTransaction, aRefNr, aFilter, aParameter, aCallback, aRecordPtr, false);
}

void TqvVariableRecordEngine::FindPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr,
                                              TqvBaseFilterEngine* aFilter, void* aParameter,
                                              const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  FindRecord(aTransaction, aRefNr, aFilter, aParameter, aCallback, aRecordPtr, true);
}

// Counts the accepted records from the chosen end up to and including the target. If the target is
// third and the filter rejects the second, its position is 2. A target that the filter rejects
// gives qvErrNoCurrRec, one that the walk does not meet gives qvErrEOF, and aPosition is left
// unchanged in both cases.
TqvErrorCode TqvVariableRecordEngine::GetRecordPosition(TqvBaseTransaction* aTransaction,
                                                        TqvBaseFilterEngine* aFilter, bool aFromEnd,
                                                        int32_t& aPosition, TqvRefNr aRefNr)
{
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  int32_t count = 0;
  TqvErrorCode result = qvErrEOF;
  Walk(aTransaction, aFromEnd, 0, true, [&](uint32_t aBlock, uint32_t aSegment, const uint8_t* aData, uint16_t aLength) {
    bool accepted = true;
    if (filter) {
      DecodeRecord(aTransaction, aData, aLength, fImage.data(), aBlock);
      accepted = filter->MatchRecord(fImage.data());
    }
    if (accepted)
      ++count;
    if (qvMakeRefNr(aBlock, aSegment) != aRefNr)
      return false;
    if (accepted) {
      aPosition = count;
      result = 0;
    } else {
      result = qvErrNoCurrRec;
    }
    return true;
  });
  return result;
}

// The inverse of GetRecordPosition, with positions counted from 1. For position 3, remaining falls
// to 2, 1 and 0, and the third accepted record is taken. A position below 1 or beyond the last
// accepted record gives qvErrEOF and a reference number of 0.
TqvErrorCode TqvVariableRecordEngine::GotoRecordPosition(TqvBaseTransaction* aTransaction, int32_t aPosition,
                                                         bool aFromEnd, TqvBaseFilterEngine* aFilter,
                                                         TqvRefNr& aRefNr)
{
  aRefNr = 0;
  if (aPosition < 1)
    return qvErrEOF;
  TqvBaseFilterEngine* filter = ActiveFilter(aFilter);
  int32_t remaining = aPosition;
  Walk(aTransaction, aFromEnd, 0, true, [&](uint32_t aBlock, uint32_t aSegment, const uint8_t* aData, uint16_t aLength) {
    if (filter) {
      DecodeRecord(aTransaction, aData, aLength, fImage.data(), aBlock);
      if (!filter->MatchRecord(fImage.data()))
        return false;
    }
    if (--remaining > 0)
      return false;
    aRefNr = qvMakeRefNr(aBlock, aSegment);
    return true;
  });
  return aRefNr != 0 ? 0 : qvErrEOF;
}

// Goes through a single block image with no transaction and no chain. It takes moved bodies and
// skips forwarding segments, the reverse of Walk, because the data has to lie in this image.
// Damage ends the scan or skips a segment instead of raising, and the result is that of the last
// callback.
uint8_t TqvVariableRecordEngine::ScanBlockRecords(const uint8_t* aImage, uint32_t aBlockNumber, void* aParameter,
                                                  const TqvRecordCallback& aCallback, uint8_t** aRecordPtr)
{
  // The image must carry the heap data block signature and its own number, so other kinds of block
  // give 0 and no callback.
  if (!aImage || !qvHasSignature(aImage, "QVHD") || qvLoadUInt32(aImage + 4) != aBlockNumber)
    return 0;
  TqvBaseBlockHeapEngine* blockHeap = fHeap->GetBlockHeap();
  TqvWalkTimeout timeout;
  uint8_t result = 0;
  uint32_t segment = 0;
  for (;;) {
    uint16_t length = 0;
    const uint8_t* item = nullptr;
    try {
      item = blockHeap->NextSegment(aImage, segment, length);
    } catch (const EqvBaseException&) {
      // A damaged directory ends the scan of this block.
      break;
    }
    if (!item || length < 2)
      break;
    timeout.NextSlot();
    if (item[0] & kForwarding)
      continue;
    uint8_t* record = nullptr;
    if (aRecordPtr) {
      record = ImageFor(aRecordPtr);
      try {
        Decode(item, length, record, aBlockNumber);
      } catch (const EqvBaseException&) {
        // Only this segment cannot be decoded; the directory still leads on to the others.
        continue;
      }
      if (!*aRecordPtr)
        *aRecordPtr = record;
    }
    // The reference number is passed as 0, since a moved body's address is not its record's number
    // and the image does not tell which record forwards to it.
    result = aCallback ? aCallback(aParameter, record, 0) : 0;
    if (result == 1)
      break;
  }
  return result;
}

void qvseRecordEngineVariableInitialize()
{
  // Makes the engine available under the name "Variable"; qvseRecordEngineVariableFinalize takes
  // it out again.
  TqvBaseSubEngine::RegisterEngine(TqvVariableRecordEngine::ClassInfo, u"Variable");
}

void qvseRecordEngineVariableFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvVariableRecordEngine::ClassInfo);
}

}  // namespace quill
