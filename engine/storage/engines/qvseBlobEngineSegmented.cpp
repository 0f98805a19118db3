/*
 * Stores BLOBs in heap segments, where a BLOB's number is the heap address of its root segment and
 * stays the same while the root changes form. A root holds the bytes themselves, a file name, a
 * link to a BLOB of another table, or an index of child segments, which are data or further
 * indexes. Writes stay in the root while it can grow and then build a tree; truncating cuts the
 * tree from its end and tries to bring it back into the root. Tree methods copy the links out,
 * release the segment, work on the children and fetch the segment again to store changed links.
 */
#include "engine/storage/engines/qvseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "engine/storage/qvsrBlockAccess.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvSegmentedBlobHeapHeaderHandler, TqvHeapHeaderHandler, TqvHeapHeaderHandlerClass,
                        &TqvSegmentedBlobHeapHeaderHandler::Create)
QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvSegmentedBlobEngine, TqvBaseBlobEngine, TqvBlobEngineClass,
                              &TqvSegmentedBlobEngine::Create, &TqvSegmentedBlobEngine::AdjustDictionary)

namespace {

// Segment kinds.
constexpr uint8_t kEmpty = 0;
// Byte 0 of a segment is its kind. Here an 8-bit file name follows from byte 1, padded with zeros
// when short.
constexpr uint8_t kFile8 = 1;
// The linked BLOB number takes bytes 1 to 8 and the 8-bit table name starts at byte 9.
constexpr uint8_t kLink8 = 2;
// Up to 11 data bytes lie in bytes 1 to 11 and their count in byte 12, so the segment keeps its 13
// bytes whatever the length.
constexpr uint8_t kSmall = 3;
// Used by roots and children alike. No length is stored: it is the segment length less the kind
// byte.
constexpr uint8_t kData = 4;
// Used by roots and children alike: the kind byte is followed by 12-byte entries, so the segment
// length is 1 plus a multiple of 12.
constexpr uint8_t kIndex = 5;
constexpr uint8_t kFile16 = 6;
// The highest known kind; the tests for an unknown kind compare against it, so a kind added behind
// it means changing those tests too.
constexpr uint8_t kLink16 = 7;

// 13 bytes hold either a small BLOB (1 + 11 + 1) or an index with a single entry (1 + 12). A root
// kept at this size or above can therefore become either one without growing.
constexpr uint32_t kRootSize = 13;
constexpr uint32_t kSmallMax = 11;
constexpr uint32_t kSmallLengthAt = 12;
// An entry is the child's slot at 0, its block at 4 and, at 8, the BLOB offset just past the
// child's last byte.
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kSegmentedLinkNameAt = 9;
// The section holds one 32-bit number, the first map block of the heap.
constexpr int32_t kSegmentedSectionSize = 4;
// From this file version on, new file and link BLOBs keep UTF-16 names.
constexpr int32_t kUtf16NamesVersion = 30000;
// Index levels below a root; a tree that seems deeper is damaged (a loop).
constexpr int kMaxDepth = 32;

bool IsFileKind(uint8_t aKind) noexcept
{
  return aKind == kFile8 || aKind == kFile16;
}

bool IsLinkKind(uint8_t aKind) noexcept
{
  return aKind == kLink8 || aKind == kLink16;
}

uint32_t SlotOf(TqvRefNr aRefNr) noexcept
{
  return qvRefNrSlot(aRefNr);
}

uint32_t BlockOf(TqvRefNr aRefNr) noexcept
{
  return qvRefNrBlock(aRefNr);
}

// UTF-16 text of a name stored in units, up to its first zero.
std::u16string Utf16Name(const uint8_t* aData, size_t aUnits)
{
  std::u16string name;
  for (size_t i = 0; i < aUnits; ++i) {
    // Names start at offset 1 or 9 of a segment, both odd, so the units are loaded from bytes and
    // not through a char16_t pointer.
    const char16_t unit = char16_t(qvLoadUInt16(aData + 2 * i));
    if (unit == 0)
      break;
    name.push_back(unit);
  }
  return name;
}

// 8-bit text in the system code page, up to its first zero.
std::u16string AnsiName(const uint8_t* aData, size_t aBytes)
{
  const auto* text = reinterpret_cast<const char*>(aData);
  // Without a zero the search ends at the end of the range, so a name that fills its segment is
  // read whole.
  const size_t length = std::find(text, text + aBytes, '\0') - text;
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, std::string_view(text, length), name);
  return name;
}

// The name's stored bytes: UTF-16 little-endian or the system code page,
// cut at a zero character.
std::vector<uint8_t> NameBytes(std::u16string_view aName, bool aUtf16)
{
  // Without a zero, find answers npos and min turns that into the full size. Cutting here matches
  // the readers, which stop at the first zero.
  aName = aName.substr(0, std::min(aName.size(), aName.find(u'\0')));
  std::vector<uint8_t> bytes;
  if (aUtf16) {
    bytes.resize(2 * aName.size());
    for (size_t i = 0; i < aName.size(); ++i)
      qvStoreUInt16(bytes.data() + 2 * i, uint16_t(aName[i]));
  } else {
    std::string ansi;
    platform::WideToMultiByte(platform::CP_ACP, aName, ansi);
    bytes.assign(ansi.begin(), ansi.end());
  }
  return bytes;
}

}  // namespace

// The bytes a write stores: up to two spans taken one after the other.
struct TqvSegmentedBlobEngine::TSource {
  // The spans are borrowed, so their owner must outlive the write. WriteFlat puts the old bytes
  // before the offset in the first span and the caller's bytes in the second; WriteTree leaves the
  // first one empty.
  const uint8_t* First = nullptr;
  uint64_t FirstSize = 0;
  const uint8_t* Second = nullptr;
  uint64_t SecondSize = 0;

  uint64_t Remaining() const noexcept { return FirstSize + SecondSize; }
  // What is left as heap parts (at most two); answers their count.
  size_t Parts(TqvHeapPart* aParts) const noexcept
  {
    // Empty spans are skipped, so the count is 0, 1 or 2. Callers put their own leading part in
    // front and need an array of three.
    size_t count = 0;
    if (FirstSize > 0)
      aParts[count++] = {First, uint32_t(FirstSize)};
    if (SecondSize > 0)
      aParts[count++] = {Second, uint32_t(std::min<uint64_t>(SecondSize, UINT32_MAX))};
    return count;
  }
  void Advance(uint64_t aCount) noexcept
  {
    // With 5 and 20 bytes left, advancing by 8 empties the first span and moves the second by 3.
    // The count must not exceed Remaining(), or SecondSize would wrap round.
    const uint64_t first = std::min(aCount, FirstSize);
    First += first;
    FirstSize -= first;
    aCount -= first;
    Second += aCount;
    SecondSize -= aCount;
  }
  void CopyTo(uint8_t* aDest, uint64_t aCount) noexcept
  {
    const uint64_t first = std::min(aCount, FirstSize);
    // A span may be empty with no address at all.
    if (first > 0)
      std::memcpy(aDest, First, size_t(first));
    if (aCount > first)
      std::memcpy(aDest + first, Second, size_t(aCount - first));
    Advance(aCount);
  }
};

// ---------------------------------------------------------------------------
// Header handler

namespace {

// The handler copies the offset when it is built, so the engine must have set its section offset
// before it creates the handler.
int32_t SegmentedSectionOffsetOf(TqvBaseSubEngine* aOwner)
{
  auto* engine = platform::As<TqvSegmentedBlobEngine>(aOwner);
  platform::Assert(engine != nullptr);
  return engine->GetSectionOffset();
}

}  // namespace

TqvSegmentedBlobHeapHeaderHandler::TqvSegmentedBlobHeapHeaderHandler(TqvBaseSubEngine* aOwner)
    : TqvHeapHeaderHandler(aOwner), fSectionOffset(SegmentedSectionOffsetOf(aOwner))
{
}

TqvHeapHeaderHandler* TqvSegmentedBlobHeapHeaderHandler::Create(TqvBaseSubEngine* aOwner)
{
  return new TqvSegmentedBlobHeapHeaderHandler(aOwner);
}

// The heap reaches its map through this number in the header section that the engine owns; a new
// section holds 0.
uint32_t TqvSegmentedBlobHeapHeaderHandler::GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader)
{
  return qvLoadUInt32(aHeader.GetHeaderData() + fSectionOffset);
}

void TqvSegmentedBlobHeapHeaderHandler::SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock)
{
  qvStoreUInt32(aHeader.GetHeaderData() + fSectionOffset, aBlock);
}

// ---------------------------------------------------------------------------
// Engine set-up

TqvSegmentedBlobEngine::TqvSegmentedBlobEngine(TqvBaseBlobDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                               const TqvBlockAccessList& aBlockAccesses)
    : TqvBaseBlobEngine(aDescriptor, aTransaction, aBlockAccesses)
{
  // The descriptor is checked before the header is touched, so a wrong one leaves no new section
  // behind.
  auto* descriptor = platform::As<TqvHeapBlobDescriptor>(aDescriptor);
  if (!descriptor)
    throw EqvSegmentedBlobEngineException(qvErrInvalidDesc, u"TqvHeapBlobDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqvSegmentedBlobEngineException(qvErrInvalidDesc, u"A HeapDescriptor is required");
  TqvBlockAccess* access = GetBlockAccess();
  std::u16string name;
  platform::MultiByteToWide(platform::CP_ACP, aDescriptor->GetHeaderSection(), name);
  if (aTransaction) {
    auto header = access->GetHeaderAccess(aTransaction, true);
    fSectionOffset = header->FindSection(name, kSegmentedSectionSize, false, true);
    // A new section starts with first map block 0, the state of a heap with no map yet.
    std::memset(header->GetHeaderData() + fSectionOffset, 0, kSegmentedSectionSize);
  } else {
    fSectionOffset = access->GetHeaderAccess(nullptr, false)->FindSection(name, kSegmentedSectionSize, false, false);
  }
  // This must come after the section offset is set, since the header handler made here reads it
  // from the engine at once.
  fHeap = TqvBaseHeapEngine::CreateForDescriptor(descriptor->GetHeapDescriptor(), access, CreateHeapHeaderHandler());
  // A root must fit a segment.
  if (fHeap->GetLargestSegmentSize() < kRootSize + kEntrySize)
    throw EqvSegmentedBlobEngineException(qvErrInvalidDesc, u"The blocks are too small for BLOBs");
}

TqvSegmentedBlobEngine::~TqvSegmentedBlobEngine() = default;

TqvBaseBlobEngine* TqvSegmentedBlobEngine::Create(TqvBaseBlobDescriptor* aDescriptor,
                                                  TqvBaseTransaction* aTransaction,
                                                  const TqvBlockAccessList& aBlockAccesses)
{
  return new TqvSegmentedBlobEngine(aDescriptor, aTransaction, aBlockAccesses);
}

// Makes the constructor's descriptor checks without needing a block access, and adds the heap
// engine's own check of the nested descriptor.
void TqvSegmentedBlobEngine::AdjustDictionary(TqvBaseBlobDescriptor* aDescriptor)
{
  auto* descriptor = platform::As<TqvHeapBlobDescriptor>(aDescriptor);
  if (!descriptor)
    throw EqvSegmentedBlobEngineException(qvErrInvalidDesc,
                                          u"Blob descriptor must be a TqvHeapBlobDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqvSegmentedBlobEngineException(qvErrInvalidDesc, u"A HeapDescriptor is required");
  TqvBaseHeapEngine::CheckDescriptor(descriptor->GetHeapDescriptor());
}

const TqvHeapHeaderHandlerClass& TqvSegmentedBlobEngine::GetHeapHeaderHandlerClass()
{
  return TqvSegmentedBlobHeapHeaderHandler::ClassInfo;
}

TqvHeapHeaderHandlerPtr TqvSegmentedBlobEngine::CreateHeapHeaderHandler()
{
  return TqvHeapHeaderHandlerPtr(GetHeapHeaderHandlerClass().Create(this));
}

void TqvSegmentedBlobEngine::FlushHeap(TqvBaseTransaction* aTransaction)
{
  fHeap->FlushHeap(aTransaction);
  TqvBaseBlobEngine::FlushHeap(aTransaction);
}

// ---------------------------------------------------------------------------
// Segments

void TqvSegmentedBlobEngine::RaiseDamaged(uint32_t aBlock) const
{
  throw EqvSegmentedBlobEngineException(qvErrFileCorrupt, u"BLOB segment in block %d of file \"%s\" is damaged",
                                        {int64_t(aBlock), GetBlockAccess()->GetFileName()});
}

// Must always throw: RootLength ends its default branch with this call and has no value to return
// there.
void TqvSegmentedBlobEngine::RaiseUnknownKind() const
{
  throw EqvSegmentedBlobEngineException(qvErrBlobError);
}

// The BLOB number is split into the slot and block of the root. Heap errors for a bad number pass
// through unchanged, unlike in GetChild, because here the number comes from the caller and not
// from an index. The length check lets callers read the kind byte without testing for it.
TqvHeapSegment TqvSegmentedBlobEngine::GetRoot(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, bool aForUpdate)
{
  if (aBlobNr == 0)
    throw EqvSegmentedBlobEngineException(qvErrInvalidBlobHandle,
                                          u"Number is not a valid QuillDB BLOB number [%s, (%d)]",
                                          {GetBlockAccess()->GetFileName(), int64_t(aBlobNr)});
  TqvHeapSegment root = fHeap->GetSegment(aTransaction, aForUpdate, SlotOf(TqvRefNr(aBlobNr)),
                                          BlockOf(TqvRefNr(aBlobNr)));
  if (root.Length < 1)
    RaiseDamaged(root.Block.BlockNumber());
  return root;
}

namespace {

// Whether a failure to get a segment means that the address read from an
// index names no live heap segment.
bool IsBadAddress(const EqvBaseException& aError) noexcept
{
  switch (aError.GetErrorCode()) {
    case qvErrBadBlockNumber:
    case qvErrNotHeapBlock:
    case qvErrBadSegmentNumber:
    case qvErrSegmentDeleted:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Fetches a segment that an index entry names. An address that leads to no live segment means the
// index is damaged and is reported as such, while other errors go on as they are. A child needs
// the kind byte and at least one more, hence the minimum of 2, and may only be data or index.
TqvHeapSegment TqvSegmentedBlobEngine::GetChild(TqvBaseTransaction* aTransaction, const TLink& aLink, bool aForUpdate)
{
  TqvHeapSegment child;
  try {
    child = fHeap->GetSegment(aTransaction, aForUpdate, aLink.Segment, aLink.Block);
  } catch (const EqvBaseException& e) {
    if (IsBadAddress(e))
      RaiseDamaged(aLink.Block);
    throw;
  }
  if (child.Length < 2)
    RaiseDamaged(aLink.Block);
  if (child.Data[0] != kData && child.Data[0] != kIndex)
    RaiseUnknownKind();
  return child;
}

// The counterpart of GetChild for a block image that ReadRun has read into its buffer, with the
// same checks. aCheckBlock is set for the first child in each block of the run, so children
// sharing a block have it checked once.
const uint8_t* TqvSegmentedBlobEngine::ChildData(const uint8_t* aBlockData, const TLink& aLink, bool aCheckBlock,
                                                 uint16_t& aLength)
{
  const uint8_t* data = nullptr;
  try {
    if (aCheckBlock)
      fHeap->CheckDataBlock(aBlockData, aLink.Block);
    data = fHeap->GetBlockHeap()->GetSegment(aBlockData, aLink.Segment, aLength);
  } catch (const EqvBaseException& e) {
    if (IsBadAddress(e))
      RaiseDamaged(aLink.Block);
    throw;
  }
  if (aLength < 2)
    RaiseDamaged(aLink.Block);
  if (data[0] != kData && data[0] != kIndex)
    RaiseUnknownKind();
  return data;
}

// Turns an index segment into links and checks them against the range from aStart to aEnd. A
// length of 25 gives (25 - 1) / 12 = 2 entries, while 30 is refused as damaged. The result is
// never empty, so callers may use back() at once.
TqvSegmentedBlobEngine::TLinks TqvSegmentedBlobEngine::DecodeEntries(const uint8_t* aData, uint16_t aLength,
                                                                     uint32_t aStart, uint32_t aEnd, bool aCheckEnd,
                                                                     uint32_t aBlock) const
{
  if (aLength < 1 + kEntrySize || (aLength - 1u) % kEntrySize != 0)
    RaiseDamaged(aBlock);
  const size_t count = (aLength - 1u) / kEntrySize;
  TLinks links(count);
  // Ends are offsets in the whole BLOB, not lengths. With start 0 and ends 4000 and 8000 the
  // children cover 0 to 3999 and 4000 to 7999. The strict rise checked below is also what the
  // binary search in ChildSearch depends on.
  uint32_t previous = aStart;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = aData + 1 + kEntrySize * i;
    TLink& link = links[i];
    link.Segment = qvLoadUInt32(entry);
    link.Block = qvLoadUInt32(entry + 4);
    link.End = qvLoadUInt32(entry + 8);
    // Every child covers at least one byte, inside its parent's range.
    if (link.End <= previous || link.Block == 0)
      RaiseDamaged(aBlock);
    previous = link.End;
  }
  // A child's last end must equal the end its parent gives for it. A root has no parent, so its
  // callers pass false and take the last end as the BLOB's length.
  if (aCheckEnd && previous != aEnd)
    RaiseDamaged(aBlock);
  return links;
}

// Writes the entries alone, without a kind byte. The caller passes the address where the first
// entry goes and provides 12 bytes for each link.
void TqvSegmentedBlobEngine::EncodeEntries(uint8_t* aData, const TLinks& aLinks)
{
  for (const TLink& link : aLinks) {
    qvStoreUInt32(aData, link.Segment);
    qvStoreUInt32(aData + 4, link.Block);
    qvStoreUInt32(aData + 8, link.End);
    aData += kEntrySize;
  }
}

// Lets WriteTree and WriteChild leave an index alone when the children were merely overwritten in
// place and neither moved nor grew.
bool TqvSegmentedBlobEngine::SameLinks(const TLinks& aLeft, const TLinks& aRight) noexcept
{
  return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end(), [](const TLink& a, const TLink& b) {
    return a.Segment == b.Segment && a.Block == b.Block && a.End == b.End;
  });
}

// With ends 4000 and 8000, offset 3999 gives 0, 4000 gives 1 and 8000 gives 2, which is past the
// last link. Writers clamp that result to the last child, so that an append goes there.
size_t TqvSegmentedBlobEngine::ChildSearch(const TLinks& aLinks, uint64_t aOffset)
{
  // The first child whose end lies above the offset: an offset equal to an
  // end belongs to the next child.
  return size_t(std::upper_bound(aLinks.begin(), aLinks.end(), aOffset,
                                 [](uint64_t aValue, const TLink& aLink) { return aValue < aLink.End; }) -
                aLinks.begin());
}

// Gives the length of a BLOB whose bytes are kept here. File and link roots end in the default
// branch and raise an error, so callers must deal with those kinds first. An index costs a decode
// of its entries, since its length is the end of the last one.
uint32_t TqvSegmentedBlobEngine::RootLength(const TqvHeapSegment& aRoot) const
{
  const uint32_t block = aRoot.Block.BlockNumber();
  switch (aRoot.Data[0]) {
    case kEmpty:
      if (aRoot.Length < kRootSize)
        RaiseDamaged(block);
      return 0;
    case kSmall:
      if (aRoot.Length < kRootSize || aRoot.Data[kSmallLengthAt] > kSmallMax)
        RaiseDamaged(block);
      return aRoot.Data[kSmallLengthAt];
    case kData:
      if (aRoot.Length < kRootSize)
        RaiseDamaged(block);
      // A data root has at least 13 bytes and so at least 12 bytes of data; anything shorter is
      // kept as a small root.
      return aRoot.Length - 1u;
    case kIndex:
      return DecodeEntries(aRoot.Data, aRoot.Length, 0, 0, false, block).back().End;
    default:
      RaiseUnknownKind();
  }
}

std::u16string TqvSegmentedBlobEngine::RootFileName(const TqvHeapSegment& aRoot) const
{
  // A root of 13 bytes has 12 bytes of name, or 6 units; an odd byte at the end is ignored.
  if (aRoot.Data[0] == kFile16)
    return Utf16Name(aRoot.Data + 1, (aRoot.Length - 1u) / 2);
  return AnsiName(aRoot.Data + 1, aRoot.Length - 1u);
}

void TqvSegmentedBlobEngine::RootLinkInfo(const TqvHeapSegment& aRoot, std::u16string& aTableName,
                                          TqvBlobNr& aLinkedBlobNr) const
{
  // Exactly 9 bytes is still valid and gives an empty table name.
  if (aRoot.Length < kSegmentedLinkNameAt)
    RaiseDamaged(aRoot.Block.BlockNumber());
  aLinkedBlobNr = TqvBlobNr(qvLoadInt64(aRoot.Data + 1));
  const size_t bytes = aRoot.Length - kSegmentedLinkNameAt;
  aTableName = aRoot.Data[0] == kLink16 ? Utf16Name(aRoot.Data + kSegmentedLinkNameAt, bytes / 2)
                                        : AnsiName(aRoot.Data + kSegmentedLinkNameAt, bytes);
}

// Changes the size of the root under the same slot, so the BLOB number stays valid. The held
// segment takes over the new address and length, because the old data pointer must not be used
// after a resize. When shortening a data root, TruncateBlob relies on the leading bytes being
// kept.
uint8_t* TqvSegmentedBlobEngine::ResizeRoot(TqvBaseTransaction* aTransaction, TqvHeapSegment& aRoot,
                                            TqvBlobNr aBlobNr, uint32_t aSize)
{
  if (aRoot.Length == aSize)
    return aRoot.Data;
  uint8_t* data = fHeap->ResizeSegment(aTransaction, aRoot.Block, uint16_t(aSize), SlotOf(TqvRefNr(aBlobNr)));
  // Shrinking always succeeds; only a root stored shorter than 13 bytes by
  // an older writer can fail to grow to 13 when its block is full.
  if (!data)
    throw EqvSegmentedBlobEngineException(qvErrBlobError);
  aRoot.Data = data;
  aRoot.Length = uint16_t(aSize);
  return data;
}

// ---------------------------------------------------------------------------
// Creating and deleting

void TqvSegmentedBlobEngine::CreateBlob(TqvBaseTransaction* aTransaction, TqvBlobNr& aBlobNr)
{
  // The other 12 bytes are zero. Giving an empty BLOB the full 13 bytes lets its first small write
  // happen in place, and leaves room for one index entry.
  uint8_t root[kRootSize] = {kEmpty};
  const TqvHeapPart parts[] = {{root, kRootSize}};
  const TqvRefNr address = fHeap->AllocSegment(aTransaction, parts);
  if (address == 0)
    throw EqvSegmentedBlobEngineException(qvErrBlobError);
  aBlobNr = TqvBlobNr(address);
}

void TqvSegmentedBlobEngine::CreateFileBlob(TqvBaseTransaction* aTransaction, std::u16string_view aFileName,
                                            TqvBlobNr& aBlobNr)
{
  const bool utf16 = GetFileVersion() >= kUtf16NamesVersion;
  std::vector<uint8_t> root{utf16 ? kFile16 : kFile8};
  const std::vector<uint8_t> name = NameBytes(aFileName, utf16);
  root.insert(root.end(), name.begin(), name.end());
  // A name of 3 characters in UTF-16 gives 1 + 6 = 7 bytes and is padded to 13, so that
  // TruncateBlob can later turn the root into an empty BLOB. The zeros also end the name.
  root.resize(std::max<size_t>(root.size(), kRootSize), 0);
  // A name is not spread over several segments, so one that does not fit the largest segment is
  // refused before anything is allocated.
  if (root.size() > fHeap->GetLargestSegmentSize())
    throw EqvSegmentedBlobEngineException(qvErrBlobTooBig);
  const TqvHeapPart parts[] = {{root.data(), uint32_t(root.size())}};
  const TqvRefNr address = fHeap->AllocSegment(aTransaction, parts);
  if (address == 0)
    throw EqvSegmentedBlobEngineException(qvErrBlobError);
  aBlobNr = TqvBlobNr(address);
}

void TqvSegmentedBlobEngine::CreateLinkBlob(TqvBaseTransaction* aTransaction, std::u16string_view aTableName,
                                            TqvBlobNr& aBlobNr, TqvBlobNr aLinkedBlobNr)
{
  const bool utf16 = GetFileVersion() >= kUtf16NamesVersion;
  std::vector<uint8_t> root(kSegmentedLinkNameAt, 0);
  root[0] = utf16 ? kLink16 : kLink8;
  // The number fills bytes 1 to 8, which is why the name can only be appended from byte 9 on.
  qvStoreInt64(root.data() + 1, int64_t(aLinkedBlobNr));
  const std::vector<uint8_t> name = NameBytes(aTableName, utf16);
  root.insert(root.end(), name.begin(), name.end());
  // A short name is padded, so that the root can become an empty BLOB in
  // place; the name ends at its first zero.
  root.resize(std::max<size_t>(root.size(), kRootSize), 0);
  if (root.size() > fHeap->GetLargestSegmentSize())
    throw EqvSegmentedBlobEngineException(qvErrBlobTooBig);
  const TqvHeapPart parts[] = {{root.data(), uint32_t(root.size())}};
  const TqvRefNr address = fHeap->AllocSegment(aTransaction, parts);
  if (address == 0)
    throw EqvSegmentedBlobEngineException(qvErrBlobError);
  aBlobNr = TqvBlobNr(address);
}

void TqvSegmentedBlobEngine::DeleteBlob(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  const uint8_t kind = root.Data[0];
  // A root of an unknown kind is left in place and no error is raised.
  if (kind > kLink16)
    return;
  if (kind == kIndex) {
    const TLinks links = DecodeEntries(root.Data, root.Length, 0, 0, false, root.Block.BlockNumber());
    // The links are a copy, so the root can be released while its children are freed; it is
    // fetched again before it is freed itself.
    root = TqvHeapSegment();
    uint32_t start = 0;
    for (TLink link : links) {
      // TruncateChild clears the link when it frees the child, so the end is saved first as the
      // start of the next child.
      const uint32_t end = link.End;
      // Truncating a child to its own start frees it with all below it: for a child covering 4000
      // to 7999, start and length are both 4000 and all 4000 bytes go.
      TruncateChild(aTransaction, link, start, start, 1);
      start = end;
    }
    root = GetRoot(aTransaction, aBlobNr, true);
  }
  fHeap->FreeSegment(aTransaction, root.Block, SlotOf(TqvRefNr(aBlobNr)));
}

bool TqvSegmentedBlobEngine::DeleteBlobIfEmpty(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr)
{
  if (!aTransaction)
    return false;
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  // Testing the kind is enough, because truncating to length 0 sets the root to empty and a write
  // of 0 bytes leaves the kind as it was.
  if (root.Data[0] != kEmpty)
    return false;
  fHeap->FreeSegment(aTransaction, root.Block, SlotOf(TqvRefNr(aBlobNr)));
  return true;
}

// ---------------------------------------------------------------------------
// Reading

TqvErrorCode TqvSegmentedBlobEngine::GetBlobLength(TqvBaseTransaction* aTransaction, uint32_t& aLength,
                                                   const TqvGetLinkBlobLengthProc& aLinkCallback, TqvBlobNr aBlobNr)
{
  aLength = 0;
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
  const uint8_t kind = root.Data[0];
  if (IsFileKind(kind)) {
    const std::u16string name = RootFileName(root);
    // The name has been copied, so the root is released before the outside file is opened. The
    // link branch below does the same before it calls out.
    root = TqvHeapSegment();
    return GetFileBlobLength(name, aLength);
  }
  if (IsLinkKind(kind)) {
    std::u16string table;
    TqvBlobNr linked = 0;
    RootLinkInfo(root, table, linked);
    root = TqvHeapSegment();
    if (!aLinkCallback)
      return qvErrNotSupported;
    return aLinkCallback(table, linked, aLength);
  }
  // An unknown kind is answered as an error code here, before RootLength could raise it as an
  // exception. Damage found by RootLength still throws.
  if (kind > kLink16)
    return qvErrBlobError;
  aLength = RootLength(root);
  return 0;
}

bool TqvSegmentedBlobEngine::GetFileBlobName(TqvBaseTransaction* aTransaction, std::u16string& aFileName,
                                             TqvBlobNr aBlobNr)
{
  aFileName.clear();
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
  if (!IsFileKind(root.Data[0]))
    return false;
  aFileName = RootFileName(root);
  return true;
}

bool TqvSegmentedBlobEngine::GetLinkBlobInfo(TqvBaseTransaction* aTransaction, std::u16string& aTableName,
                                             TqvBlobNr& aLinkedBlobNr, TqvBlobNr aBlobNr)
{
  aTableName.clear();
  aLinkedBlobNr = 0;
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
  if (!IsLinkKind(root.Data[0]))
    return false;
  RootLinkInfo(root, aTableName, aLinkedBlobNr);
  return true;
}

TqvErrorCode TqvSegmentedBlobEngine::ReadBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, TqvBlobNr aBlobNr,
                                              uint32_t aCount, const TqvReadLinkBlobProc& aLinkCallback,
                                              platform::TStream* aStream)
{
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
  const uint8_t kind = root.Data[0];
  if (IsFileKind(kind)) {
    const std::u16string name = RootFileName(root);
    root = TqvHeapSegment();
    return ReadFileBlob(name, aOffset, aStream, aCount);
  }
  if (IsLinkKind(kind)) {
    std::u16string table;
    TqvBlobNr linked = 0;
    RootLinkInfo(root, table, linked);
    root = TqvHeapSegment();
    if (!aLinkCallback)
      return qvErrNotSupported;
    return aLinkCallback(table, aOffset, aStream, aCount, linked);
  }
  if (kind > kLink16)
    return qvErrBlobError;
  if (kind != kIndex) {
    const uint32_t length = RootLength(root);
    // With length 100, offset 90 and count 50, 10 bytes are written. An offset at or past the end
    // writes nothing and still answers 0.
    if (aOffset < length)
      WriteToStream(aStream, root.Data + 1 + aOffset, std::min(aCount, length - aOffset));
    return 0;
  }
  const TLinks links = DecodeEntries(root.Data, root.Length, 0, 0, false, root.Block.BlockNumber());
  root = TqvHeapSegment();
  uint64_t offset = aOffset;
  uint64_t count = aCount;
  // Announces the bytes that will really come, the smaller of those wanted and those left. For an
  // offset at or past the end, ChildSearch answers links.size() and ReadLinks has nothing to do.
  if (!links.empty() && links.back().End > offset)
    ExpectStreamBytes(aStream, std::min<uint64_t>(count, links.back().End - offset));
  ReadLinks(aTransaction, links, ChildSearch(links, offset), 0, offset, count, aStream, 1);
  return 0;
}

// Reads the part of one child that is wanted. aOffset and aCount are shared by all levels of the
// walk: each data segment moves them on, so the next child carries on where this one stopped.
void TqvSegmentedBlobEngine::ReadChild(TqvBaseTransaction* aTransaction, const TLink& aLink, uint32_t aStart,
                                       uint64_t& aOffset, uint64_t& aCount, platform::TStream* aStream, int aDepth)
{
  // Entries could lead back to a segment above them; the depth limit ends such a walk with an
  // error instead of an endless recursion.
  if (aDepth > kMaxDepth)
    RaiseDamaged(aLink.Block);
  TqvHeapSegment child = GetChild(aTransaction, aLink, false);
  if (child.Data[0] == kData) {
    // A child covering 4000 to 7999 must be a segment of 4001 bytes. The test of the offset also
    // keeps the subtraction below from reading outside the segment.
    if (child.Length - 1u != aLink.End - aStart || aOffset < aStart || aOffset >= aLink.End)
      RaiseDamaged(aLink.Block);
    const uint64_t count = std::min<uint64_t>(aCount, aLink.End - aOffset);
    WriteToStream(aStream, child.Data + 1 + (aOffset - aStart), count);
    aOffset += count;
    aCount -= count;
    return;
  }
  const TLinks links = DecodeEntries(child.Data, child.Length, aStart, aLink.End, true, aLink.Block);
  child = TqvHeapSegment();
  // The clamp keeps the index valid for an offset outside this child's range; the range test in
  // the data segment then reports the damage.
  ReadLinks(aTransaction, links, std::min(ChildSearch(links, aOffset), links.size() - 1), aStart, aOffset, aCount,
            aStream, aDepth + 1);
}

void TqvSegmentedBlobEngine::ReadLinks(TqvBaseTransaction* aTransaction, const TLinks& aLinks, size_t aFirst,
                                       uint32_t aStart, uint64_t& aOffset, uint64_t& aCount,
                                       platform::TStream* aStream, int aDepth)
{
  const uint32_t blockSize = uint32_t(GetBlockAccess()->GetFile()->GetBlockSize());
  // The number of file blocks that fit one buffer of the largest block size. If that size is 4
  // times the file's block size, a run spans at most 4 blocks.
  const uint32_t runBlocks = uint32_t(BlockSize(qvMaxBlockSizeIndex)) / blockSize;
  size_t i = aFirst;
  while (aCount > 0 && i < aLinks.size()) {
    // The run: the next children that lie in the same block as the one
    // before or in the next, as far as the bytes wanted and a buffer reach.
    const uint32_t first = aLinks[i].Block;
    // With offset 0, count 10000 and ends 4000, 8000 and 12000, the third child still joins
    // because 8000 is below 10000, but a fourth would not. Block numbers never fall within a run,
    // so the last child has the highest one, and ReadRun takes its block count from it.
    size_t end = i + 1;
    while (end < aLinks.size() && aLinks[end - 1].End - aOffset < aCount &&
           (aLinks[end].Block == aLinks[end - 1].Block || aLinks[end].Block == aLinks[end - 1].Block + 1) &&
           aLinks[end].Block - first < runBlocks)
      ++end;
    // A single block is fetched through the cache: a reader that reads a
    // BLOB in small pieces finds it there for the next piece.
    if (aLinks[end - 1].Block != first &&
        ReadRun(aTransaction, aLinks, i, end, aStart, aOffset, aCount, aStream, aDepth)) {
      i = end;
      continue;
    }
    // Also reached when ReadRun declines. Just one child is read this way, and the next pass tries
    // to form a run again. The child's start is the end of the one before it, as entries store no
    // starts.
    ReadChild(aTransaction, aLinks[i], i == 0 ? aStart : aLinks[i - 1].End, aOffset, aCount, aStream, aDepth);
    ++i;
  }
}

// Reads a run of neighbouring blocks in one call and takes the children from the buffer. The
// caller must keep the run within one buffer, since the block count is not checked here.
bool TqvSegmentedBlobEngine::ReadRun(TqvBaseTransaction* aTransaction, const TLinks& aLinks, size_t aFirst,
                                     size_t aEnd, uint32_t aStart, uint64_t& aOffset, uint64_t& aCount,
                                     platform::TStream* aStream, int aDepth)
{
  const uint32_t first = aLinks[aFirst].Block;
  const uint32_t blocks = aLinks[aEnd - 1].Block - first + 1;
  TqvPooledBlockBuffer buffer(qvMaxBlockSizeIndex);
  // Refusal comes before any byte has reached the stream or the offset has moved, so ReadLinks can
  // read the same child through ReadChild without repeating data.
  if (!fHeap->ReadDataBlocks(aTransaction, first, blocks, buffer.Data()))
    return false;
  const size_t blockSize = size_t(GetBlockAccess()->GetFile()->GetBlockSize());
  // Each child as ReadChild reads it, from its block's image.
  for (size_t i = aFirst; aCount > 0 && i < aEnd; ++i) {
    const TLink& link = aLinks[i];
    const uint32_t start = i == 0 ? aStart : aLinks[i - 1].End;
    if (aDepth > kMaxDepth)
      RaiseDamaged(link.Block);
    uint16_t length = 0;
    // A child's block image lies at its distance from the first block: in a run from block 50,
    // block 52 is the third image. The block check is skipped when the child before was in the
    // same block.
    const uint8_t* data = ChildData(buffer.Data() + size_t(link.Block - first) * blockSize, link,
                                    i == aFirst || link.Block != aLinks[i - 1].Block, length);
    if (data[0] == kData) {
      if (length - 1u != link.End - start || aOffset < start || aOffset >= link.End)
        RaiseDamaged(link.Block);
      const uint64_t count = std::min<uint64_t>(aCount, link.End - aOffset);
      WriteToStream(aStream, data + 1 + (aOffset - start), count);
      aOffset += count;
      aCount -= count;
      continue;
    }
    const TLinks links = DecodeEntries(data, length, start, link.End, true, link.Block);
    // The buffer stays in use during this nested read, so each level that reads by runs holds a
    // buffer of its own.
    ReadLinks(aTransaction, links, std::min(ChildSearch(links, aOffset), links.size() - 1), start, aOffset, aCount,
              aStream, aDepth + 1);
  }
  return true;
}

// Reads a whole subtree into memory. The start is taken as 0, so the link must cover the BLOB from
// its first byte, as the single link left in CollapseRoot does. Fewer bytes than the link promises
// mean damage.
std::vector<uint8_t> TqvSegmentedBlobEngine::ReadBytes(TqvBaseTransaction* aTransaction, const TLink& aLink,
                                                       uint32_t aCount)
{
  platform::TMemoryStream stream;
  uint64_t offset = 0;
  uint64_t count = aCount;
  ReadChild(aTransaction, aLink, 0, offset, count, &stream, 1);
  if (stream.Size() != aCount)
    RaiseDamaged(aLink.Block);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + aCount);
}

// ---------------------------------------------------------------------------
// Writing

void TqvSegmentedBlobEngine::WriteBlob(TqvBaseTransaction* aTransaction, uint32_t aOffset, const void* aBuffer,
                                       uint32_t aCount, TqvBlobNr aBlobNr)
{
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  const uint8_t kind = root.Data[0];
  if (IsFileKind(kind) || IsLinkKind(kind))
    throw EqvSegmentedBlobEngineException(qvErrReadOnlyField);
  if (kind > kLink16)
    RaiseUnknownKind();
  const uint32_t length = RootLength(root);
  // An offset equal to the length is an append and is allowed; a larger one would leave a gap with
  // no bytes.
  if (aOffset > length)
    throw EqvSegmentedBlobEngineException(
        qvErrBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {GetBlockAccess()->GetFileName(), int64_t(aBlobNr), int64_t(aOffset), int64_t(length)});
  if (aCount == 0)
    return;
  // Added in 64 bits, since 4294967290 + 10 would wrap to a small number in 32 bits and pass the
  // check.
  const uint64_t end = uint64_t(aOffset) + aCount;
  if (end > UINT32_MAX)
    throw EqvSegmentedBlobEngineException(qvErrBlobTooBig);
  // A write inside the BLOB never shortens it. At length 100, offset 10 with 20 bytes keeps 100,
  // while offset 95 with 20 bytes gives 115.
  const uint32_t newLength = std::max(uint32_t(end), length);
  const auto* buffer = static_cast<const uint8_t*>(aBuffer);
  if (kind == kIndex) {
    root = TqvHeapSegment();
    WriteTree(aTransaction, aBlobNr, aOffset, buffer, aCount);
  } else if (newLength <= kSmallMax) {
    // A new length of at most 11 means the old root was empty or small, as a data root has 12
    // bytes or more. RootLength has checked that its 13 bytes exist, so no resize is needed.
    std::memcpy(root.Data + 1 + aOffset, buffer, aCount);
    root.Data[kSmallLengthAt] = uint8_t(newLength);
    root.Data[0] = kSmall;
  } else {
    WriteFlat(aTransaction, aBlobNr, std::move(root), aOffset, buffer, aCount, length, newLength);
  }
}

// Writes to a BLOB whose bytes are all in the root and which is not small afterwards. It takes
// over the caller's root, so that the segment is released at the end of the inner block, before
// new segments are allocated.
void TqvSegmentedBlobEngine::WriteFlat(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TqvHeapSegment aRoot,
                                       uint32_t aOffset, const uint8_t* aBuffer, uint32_t aCount, uint32_t aLength,
                                       uint32_t aNewLength)
{
  std::vector<uint8_t> kept;
  {
    TqvHeapSegment root = std::move(aRoot);
    // In the root when it keeps its size or its block lets it grow.
    uint8_t* data = nullptr;
    // Without a change of length the root is already a data root of the right size. Otherwise its
    // present bytes count as room: with 300 bytes free and a root of 101, growing to 351 is tried
    // because 401 are available.
    if (aNewLength == aLength) {
      data = root.Data;
    } else if (uint64_t(aNewLength) + 1 <= fHeap->GetLargestSegmentSize() &&
               uint64_t(fHeap->GetBlockHeap()->GetFreeSpace(root.Block.Data())) + root.Length >=
                   uint64_t(aNewLength) + 1) {
      data = fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(aNewLength + 1), SlotOf(TqvRefNr(aBlobNr)));
    }
    if (data) {
      // A small root keeps its data from byte 1 too, so changing the kind converts it. Its old
      // length byte at 12 is overwritten by the copy below, which starts at or before the old end
      // and runs past byte 11.
      data[0] = kData;
      std::memcpy(data + 1 + aOffset, aBuffer, aCount);
      return;
    }
    // Else the BLOB becomes a tree: the bytes before the offset and the new
    // ones go into data segments (the write reaches the new end).
    kept.assign(root.Data + 1, root.Data + 1 + aOffset);
  }
  // The source points into kept and the caller's buffer, so kept must live until StoreData has
  // finished.
  TSource source{kept.data(), kept.size(), aBuffer, aCount};
  TLinks links;
  StoreData(aTransaction, source, 0, links);
  StoreRootIndex(aTransaction, aBlobNr, std::move(links));
}

// Stores all remaining bytes in new data segments and appends their links. aEnd is the BLOB offset
// at which the first of them begins; existing links in aLinks stay as they are.
void TqvSegmentedBlobEngine::StoreData(TqvBaseTransaction* aTransaction, TSource& aSource, uint32_t aEnd,
                                       TLinks& aLinks)
{
  while (aSource.Remaining() > 0) {
    const uint8_t kind = kData;
    TqvHeapPart parts[3] = {{&kind, 1}};
    const size_t count = 1 + aSource.Parts(parts + 1);
    uint32_t allocated = 0;
    // The heap may take fewer bytes than offered, but a segment needs the kind byte and one data
    // byte to be of use. If it takes 4001 of 10001, the source moves on by 4000, the end rises by
    // 4000 and the loop offers the rest.
    const TqvRefNr address =
        fHeap->AllocSegmentPartial(aTransaction, TqvHeapParts(parts, count), false, 1, 0, allocated, 2);
    if (address == 0 || allocated < 2 || allocated - 1u > aSource.Remaining())
      throw EqvSegmentedBlobEngineException(qvErrBlobError);
    aSource.Advance(allocated - 1u);
    aEnd += allocated - 1u;
    aLinks.push_back({SlotOf(address), BlockOf(address), aEnd});
  }
}

// Builds one index level over the given links and answers the links to its segments. If 5 links
// end at 10, 20, 30, 40 and 50 and the first segment takes 3 of them, the result is two links
// ending at 30 and 50, provided the second takes the rest.
TqvSegmentedBlobEngine::TLinks TqvSegmentedBlobEngine::PackLinks(TqvBaseTransaction* aTransaction,
                                                                 const TLinks& aLinks)
{
  std::vector<uint8_t> entries(kEntrySize * aLinks.size());
  EncodeEntries(entries.data(), aLinks);
  TLinks packed;
  size_t done = 0;
  while (done < aLinks.size()) {
    const uint8_t kind = kIndex;
    const TqvHeapPart parts[] = {{&kind, 1},
                                 {entries.data() + kEntrySize * done, uint32_t(kEntrySize * (aLinks.size() - done))}};
    uint32_t allocated = 0;
    const TqvRefNr address =
        fHeap->AllocSegmentPartial(aTransaction, parts, true, kEntrySize, 1, allocated, 1 + kEntrySize);
    // The kind byte is taken off before dividing, so an allocation of 37 bytes means 3 entries.
    // Each segment must take at least one entry, or the loop would not get on.
    const size_t taken = allocated > 0 ? (allocated - 1u) / kEntrySize : 0;
    if (address == 0 || taken == 0 || taken > aLinks.size() - done)
      throw EqvSegmentedBlobEngineException(qvErrBlobError);
    done += taken;
    packed.push_back({SlotOf(address), BlockOf(address), aLinks[done - 1].End});
  }
  return packed;
}

// Puts the links into the root if they fit. If not, it packs them into index segments and tries
// again with the links to those, so the tree gains a level at each pass. 300 links need 3601
// bytes; packed into 4 segments they need 49.
void TqvSegmentedBlobEngine::StoreRootIndex(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TLinks aLinks)
{
  for (;;) {
    TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
    const uint64_t needed = 1 + uint64_t(kEntrySize) * aLinks.size();
    if (needed <= fHeap->GetLargestSegmentSize() &&
        uint64_t(fHeap->GetBlockHeap()->GetFreeSpace(root.Block.Data())) + root.Length >= needed) {
      if (uint8_t* data =
              fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(needed), SlotOf(TqvRefNr(aBlobNr)))) {
        data[0] = kIndex;
        EncodeEntries(data + 1, aLinks);
        return;
      }
    }
    // One entry always fits the root's 13 bytes.
    if (aLinks.size() <= 1)
      RaiseDamaged(root.Block.BlockNumber());
    // The root is released before PackLinks allocates and fetched again at the top of the loop,
    // where the free space of its block is looked up anew.
    root = TqvHeapSegment();
    aLinks = PackLinks(aTransaction, aLinks);
  }
}

// Overwrites bytes in the tree and appends what goes past its end. The children are written first,
// and they report moves and growth by changing their links and new segments through added. The
// root is then changed only if one of these happened.
void TqvSegmentedBlobEngine::WriteTree(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aOffset,
                                       const uint8_t* aBuffer, uint32_t aCount)
{
  TLinks links;
  {
    TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
    links = DecodeEntries(root.Data, root.Length, 0, 0, false, root.Block.BlockNumber());
  }
  const TLinks original = links;
  const size_t count = links.size();
  TSource source{nullptr, 0, aBuffer, aCount};
  uint64_t offset = aOffset;
  TLinks added;
  // Appending gives an offset equal to the last end, for which ChildSearch answers count; the
  // clamp sends it to the last child. That child alone is marked as last and may grow or produce
  // new links.
  for (size_t i = std::min(ChildSearch(links, offset), count - 1); source.Remaining() > 0 && i < count; ++i)
    WriteChild(aTransaction, links[i], i == 0 ? 0 : links[i - 1].End, i + 1 == count, source, offset, added, 1);
  if (added.empty() && SameLinks(links, original))
    return;

  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  // The links were decoded before the children were written, so the root must still be an index
  // with the same number of entries.
  if (root.Data[0] != kIndex || root.Length != 1 + kEntrySize * count)
    RaiseDamaged(root.Block.BlockNumber());
  // No new links means that addresses or ends changed but not the number of entries, so they are
  // written over the old ones at the same size.
  if (added.empty()) {
    EncodeEntries(root.Data + 1, links);
    return;
  }
  // New links come from the last child alone, so adding them at the end keeps the ends rising.
  links.insert(links.end(), added.begin(), added.end());
  const uint64_t needed = 1 + uint64_t(kEntrySize) * links.size();
  if (needed <= fHeap->GetLargestSegmentSize() &&
      uint64_t(fHeap->GetBlockHeap()->GetFreeSpace(root.Block.Data())) + root.Length >= needed) {
    if (uint8_t* data = fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(needed), SlotOf(TqvRefNr(aBlobNr)))) {
      EncodeEntries(data + 1, links);
      return;
    }
  }
  // The root is released because StoreRootIndex fetches it again itself and may have to allocate.
  root = TqvHeapSegment();
  StoreRootIndex(aTransaction, aBlobNr, std::move(links));
}

// Writes the part of the source that falls into one child and moves aOffset on. aLink is updated
// when the child moves or grows. Segments that have to stand behind it at the same level are
// handed to the caller in aNewLinks, and aLast tells whether the child may grow at all.
void TqvSegmentedBlobEngine::WriteChild(TqvBaseTransaction* aTransaction, TLink& aLink, uint32_t aStart, bool aLast,
                                        TSource& aSource, uint64_t& aOffset, TLinks& aNewLinks, int aDepth)
{
  if (aDepth > kMaxDepth)
    RaiseDamaged(aLink.Block);
  TqvHeapSegment child = GetChild(aTransaction, aLink, false);
  // A data segment will be changed, so it is released and fetched again for update. An index is
  // fetched for update later, and only if its links have changed.
  if (child.Data[0] == kData) {
    child = TqvHeapSegment();
    child = GetChild(aTransaction, aLink, true);
  }
  const uint32_t size = child.Length;
  if (child.Data[0] == kData) {
    // Here the offset may equal the child's end, unlike in ReadChild, because an append starts
    // just behind the last byte.
    if (size - 1u != aLink.End - aStart || aOffset < aStart || aOffset > aLink.End)
      RaiseDamaged(aLink.Block);
    const uint32_t position = uint32_t(aOffset - aStart);
    const uint32_t room = size - 1u - position;
    // For a child covering 4000 to 7999, offset 7000 and 3000 bytes, the position is 3000 and the
    // room 1000. So 1000 bytes go here, the offset becomes 8000 and the next child takes the other
    // 2000.
    if (!aLast || aSource.Remaining() <= room) {
      const uint64_t count = std::min<uint64_t>(room, aSource.Remaining());
      aSource.CopyTo(child.Data + 1 + position, count);
      aOffset += count;
      return;
    }
    // The last data segment grows as far as the heap allows (it may move);
    // the rest goes into new segments behind it.
    TqvHeapPart parts[3] = {{nullptr, 1 + position}};
    const size_t count = 1 + aSource.Parts(parts + 1);
    uint32_t allocated = 0;
    const TqvRefNr address = fHeap->ReallocSegment(aTransaction, child.Block, false, 1, 0, allocated, size,
                                                   TqvHeapParts(parts, count), aLink.Segment);
    child = TqvHeapSegment();
    // The segment must not come back smaller than it was, and it cannot have taken more bytes than
    // the source had.
    if (address == 0 || allocated < size || allocated - 1u - position > aSource.Remaining())
      throw EqvSegmentedBlobEngineException(qvErrBlobError);
    const uint32_t written = allocated - 1u - position;
    aSource.Advance(written);
    aOffset += written;
    // The segment may have a new address, which the parent's entry must follow. With start 8000
    // and 3001 bytes allocated, the new end is 11000.
    aLink = {SlotOf(address), BlockOf(address), aStart + (allocated - 1u)};
    if (aSource.Remaining() > 0) {
      StoreData(aTransaction, aSource, aLink.End, aNewLinks);
      aOffset = aNewLinks.back().End;
    }
    return;
  }

  TLinks links = DecodeEntries(child.Data, child.Length, aStart, aLink.End, true, aLink.Block);
  child = TqvHeapSegment();
  const TLinks original = links;
  const size_t count = links.size();
  TLinks added;
  for (size_t i = std::min(ChildSearch(links, aOffset), count - 1); aSource.Remaining() > 0 && i < count; ++i)
    WriteChild(aTransaction, links[i], i == 0 ? aStart : links[i - 1].End, aLast && i + 1 == count, aSource,
               aOffset, added, aDepth + 1);
  if (added.empty() && SameLinks(links, original))
    return;
  // The index was released while its children were written, so it is fetched again, and its kind
  // and size must still match the links decoded from it.
  child = GetChild(aTransaction, aLink, true);
  if (child.Data[0] != kIndex || child.Length != 1 + kEntrySize * count)
    RaiseDamaged(aLink.Block);
  if (added.empty()) {
    EncodeEntries(child.Data + 1, links);
    // The last child may have grown in place, so this index's own end has to rise with it for the
    // parent's entry to agree.
    aLink.End = links.back().End;
    return;
  }
  // New links from the last child: as many as fit are appended by growing
  // this index segment (it may move); the rest go a level up.
  links.insert(links.end(), added.begin(), added.end());
  std::vector<uint8_t> bytes(1 + kEntrySize * links.size());
  bytes[0] = kIndex;
  EncodeEntries(bytes.data() + 1, links);
  const TqvHeapPart parts[] = {{bytes.data(), uint32_t(bytes.size())}};
  uint32_t allocated = 0;
  const TqvRefNr address = fHeap->ReallocSegment(aTransaction, child.Block, true, kEntrySize, 1, allocated,
                                                 child.Length, parts, aLink.Segment);
  child = TqvHeapSegment();
  const size_t fitted = allocated > 0 ? (allocated - 1u) / kEntrySize : 0;
  // All the old entries must still fit, as the segment is not meant to shrink; new ones may be
  // left over.
  if (address == 0 || fitted < count || fitted > links.size())
    throw EqvSegmentedBlobEngineException(qvErrBlobError);
  // With 8 old and 4 new links of which 10 fit, this child ends at the tenth link. The other 2 go
  // into new index segments at the same level, whose links the parent adds behind this one.
  aLink = {SlotOf(address), BlockOf(address), links[fitted - 1].End};
  if (fitted < links.size()) {
    const TLinks packed = PackLinks(aTransaction, TLinks(links.begin() + std::ptrdiff_t(fitted), links.end()));
    aNewLinks.insert(aNewLinks.end(), packed.begin(), packed.end());
  }
}

// ---------------------------------------------------------------------------
// Truncating

void TqvSegmentedBlobEngine::TruncateBlob(TqvBaseTransaction* aTransaction, uint32_t aLength, TqvBlobNr aBlobNr)
{
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  const uint8_t kind = root.Data[0];
  if (kind > kLink16)
    RaiseUnknownKind();
  if (IsFileKind(kind) || IsLinkKind(kind)) {
    // File and link BLOBs cannot be shortened, but truncating them to 0 turns them into an empty
    // BLOB under the same number.
    if (aLength != 0)
      throw EqvSegmentedBlobEngineException(qvErrReadOnlyField);
    uint8_t* data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
    std::memset(data, 0, kRootSize);
    data[0] = kEmpty;
    return;
  }
  const uint32_t length = RootLength(root);
  if (length < aLength)
    throw EqvSegmentedBlobEngineException(
        qvErrInvalidBlobLen, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {GetBlockAccess()->GetFileName(), int64_t(aBlobNr), int64_t(aLength), int64_t(length)});
  if (length == aLength)
    return;
  if (kind == kIndex) {
    root = TqvHeapSegment();
    TruncateTree(aTransaction, aBlobNr, aLength);
    return;
  }
  // The old length is above 11 here, so the root is already a data root. Cutting it to 50 bytes
  // means resizing it to 51, and the kind stays.
  if (aLength > kSmallMax) {
    ResizeRoot(aTransaction, root, aBlobNr, aLength + 1);
    return;
  }
  uint8_t* data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
  // The length is set after the resize, because byte 12 was data in a data root. Truncating to 5
  // gives a root of 13 bytes with 5 in byte 12.
  data[kSmallLengthAt] = uint8_t(aLength);
  data[0] = aLength == 0 ? kEmpty : kSmall;
}

void TqvSegmentedBlobEngine::TruncateTree(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, uint32_t aLength)
{
  TLinks links;
  {
    TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, false);
    links = DecodeEntries(root.Data, root.Length, 0, 0, false, root.Block.BlockNumber());
  }
  // With ends 4000, 8000 and 12000 and a new length of 5000, the third child is freed, the second
  // is cut to end at 5000 and the loop stops. Going from the back means that the starts of the
  // remaining children never change.
  while (!links.empty() && aLength < links.back().End) {
    TLink link = links.back();
    TruncateChild(aTransaction, link, links.size() > 1 ? links[links.size() - 2].End : 0, aLength, 1);
    // Block 0 is how TruncateChild reports that it freed the child; DecodeEntries refuses entries
    // with block 0, so a live link cannot look like this.
    if (link.Block == 0)
      links.pop_back();
    else
      links.back() = link;
  }
  // With one child left the tree may be needless, so CollapseRoot tries to bring the data or the
  // level below into the root.
  if (links.size() == 1) {
    CollapseRoot(aTransaction, aBlobNr, links[0]);
    return;
  }
  TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
  if (links.empty()) {
    uint8_t* data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
    data[0] = kEmpty;
    return;
  }
  // The number of entries did not rise, so the root shrinks or keeps its size, and its kind byte
  // is still that of an index.
  uint8_t* data = ResizeRoot(aTransaction, root, aBlobNr, uint32_t(1 + kEntrySize * links.size()));
  EncodeEntries(data + 1, links);
}

// Cuts a child covering aStart up to its link's end. aLength is an offset in the whole BLOB, not
// in the child, so a value at or before aStart frees everything below the link. A freed child is
// reported by a cleared link, a shortened one by a smaller end.
void TqvSegmentedBlobEngine::TruncateChild(TqvBaseTransaction* aTransaction, TLink& aLink, uint32_t aStart,
                                           uint32_t aLength, int aDepth)
{
  if (aDepth > kMaxDepth)
    RaiseDamaged(aLink.Block);
  TqvHeapSegment child = GetChild(aTransaction, aLink, true);
  if (child.Data[0] == kData) {
    const uint32_t size = child.Length;
    if (size - 1u != aLink.End - aStart)
      RaiseDamaged(aLink.Block);
    // For a child covering 4000 to 7999, length 5000 loses 3000 bytes and the segment goes from
    // 4001 to 1001. Length 3000 is raised to the start, so all 4000 are lost and the segment is
    // freed.
    const uint32_t lose = aLink.End - std::max(aLength, aStart);
    if (lose >= size - 1u) {
      fHeap->FreeSegment(aTransaction, child.Block, aLink.Segment);
      aLink = TLink();
      return;
    }
    if (!fHeap->ResizeSegment(aTransaction, child.Block, uint16_t(size - lose), aLink.Segment))
      RaiseDamaged(aLink.Block);
    aLink.End = aLength;
    return;
  }
  TLinks links = DecodeEntries(child.Data, child.Length, aStart, aLink.End, true, aLink.Block);
  // The index is released while its children are cut, since they may share its block, and fetched
  // again below to store what is left.
  child = TqvHeapSegment();
  while (!links.empty() && aLength < links.back().End) {
    TLink link = links.back();
    TruncateChild(aTransaction, link, links.size() > 1 ? links[links.size() - 2].End : aStart, aLength, aDepth + 1);
    if (link.Block == 0)
      links.pop_back();
    else
      links.back() = link;
  }
  child = GetChild(aTransaction, aLink, true);
  if (links.empty()) {
    fHeap->FreeSegment(aTransaction, child.Block, aLink.Segment);
    aLink = TLink();
    return;
  }
  uint8_t* data = child.Data;
  const uint32_t size = uint32_t(1 + kEntrySize * links.size());
  // If only the last end changed, the size is the same and the resize is skipped.
  if (child.Length != size) {
    data = fHeap->ResizeSegment(aTransaction, child.Block, uint16_t(size), aLink.Segment);
    if (!data)
      RaiseDamaged(aLink.Block);
  }
  EncodeEntries(data + 1, links);
  aLink.End = links.back().End;
}

// Simplifies a tree whose root has a single link, which covers the whole BLOB from offset 0. Short
// data is copied back into the root; for longer data, index levels are pulled up one by one.
void TqvSegmentedBlobEngine::CollapseRoot(TqvBaseTransaction* aTransaction, TqvBlobNr aBlobNr, TLink aLink)
{
  const uint32_t length = aLink.End;
  const uint32_t slot = SlotOf(TqvRefNr(aBlobNr));
  // Data that fits one segment comes back into the root; when the root's
  // block has no room for it, it is stored as data segments again.
  const uint32_t size = length > kSmallMax ? length + 1 : kRootSize;
  if (size <= fHeap->GetLargestSegmentSize()) {
    // The bytes are copied out before the tree is freed. Freeing comes before the root is resized,
    // so that space given back in the root's block can serve its growth.
    const std::vector<uint8_t> bytes = ReadBytes(aTransaction, aLink, length);
    TruncateChild(aTransaction, aLink, 0, 0, 1);
    {
      TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
      uint8_t* data =
          root.Length == size ? root.Data : fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(size), slot);
      if (data) {
        std::memcpy(data + 1, bytes.data(), length);
        data[0] = length > kSmallMax ? kData : kSmall;
        if (length <= kSmallMax)
          data[kSmallLengthAt] = uint8_t(length);
        return;
      }
    }
    // The old segments are gone and the bytes exist only in memory, so they must be stored again.
    // The root still holds its old entries until StoreRootIndex replaces them.
    TSource source{bytes.data(), bytes.size()};
    TLinks links;
    StoreData(aTransaction, source, 0, links);
    StoreRootIndex(aTransaction, aBlobNr, std::move(links));
    return;
  }
  // Else index levels of a single entry are pulled up into the root while
  // it can grow; the root keeps at least its single entry.
  for (int depth = 1;; ++depth) {
    if (depth > kMaxDepth)
      RaiseDamaged(aLink.Block);
    TqvHeapSegment child = GetChild(aTransaction, aLink, true);
    // The level below is data, so there is nothing to pull up, and the root keeps one entry in its
    // smallest form.
    if (child.Data[0] != kIndex) {
      child = TqvHeapSegment();
      TqvHeapSegment root = GetRoot(aTransaction, aBlobNr, true);
      uint8_t* data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
      data[0] = kIndex;
      EncodeEntries(data + 1, {aLink});
      return;
    }
    // The start is 0 because the single link covers the BLOB from its beginning, and its end must
    // be that of the last entry.
    const TLinks links = DecodeEntries(child.Data, child.Length, 0, aLink.End, true, aLink.Block);
    const uint64_t needed = 1 + uint64_t(kEntrySize) * links.size();
    uint8_t* data = nullptr;
    TqvHeapSegment root;
    if (aLink.Block == BlockOf(TqvRefNr(aBlobNr))) {
      // Sharing the root's block, the child goes first to make room.
      fHeap->FreeSegment(aTransaction, child.Block, aLink.Segment);
      child = TqvHeapSegment();
      root = GetRoot(aTransaction, aBlobNr, true);
      if (needed <= fHeap->GetLargestSegmentSize())
        data = fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(needed), slot);
      if (!data) {
        // The entries go back into a segment of their own.
        root = TqvHeapSegment();
        // The child is already freed, but its entries are still in links, so they can be written
        // to a new segment, whose address then becomes the root's single entry.
        std::vector<uint8_t> bytes(needed);
        bytes[0] = kIndex;
        EncodeEntries(bytes.data() + 1, links);
        const TqvHeapPart parts[] = {{bytes.data(), uint32_t(bytes.size())}};
        const TqvRefNr address = fHeap->AllocSegment(aTransaction, parts);
        if (address == 0)
          throw EqvSegmentedBlobEngineException(qvErrBlobError);
        root = GetRoot(aTransaction, aBlobNr, true);
        data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
        data[0] = kIndex;
        EncodeEntries(data + 1, {{SlotOf(address), BlockOf(address), aLink.End}});
        return;
      }
    } else {
      root = GetRoot(aTransaction, aBlobNr, true);
      if (needed <= fHeap->GetLargestSegmentSize())
        data = fHeap->ResizeSegment(aTransaction, root.Block, uint16_t(needed), slot);
      if (!data) {
        // The child has not been touched yet, so the root can simply keep pointing to it, cut down
        // to one entry.
        data = ResizeRoot(aTransaction, root, aBlobNr, kRootSize);
        data[0] = kIndex;
        EncodeEntries(data + 1, {aLink});
        return;
      }
      // The root keeps its pin: the child lies in another block.
      fHeap->FreeSegment(aTransaction, child.Block, aLink.Segment);
      child = TqvHeapSegment();
    }
    data[0] = kIndex;
    EncodeEntries(data + 1, links);
    // With several entries the root is finished. With one, the root is already valid, and the next
    // pass tries to pull up the level below that entry as well.
    if (links.size() != 1)
      return;
    aLink = links[0];
  }
}

void qvseBlobEngineSegmentedInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvSegmentedBlobEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseBlobEngineSegmentedFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvSegmentedBlobEngine::ClassInfo);
}

}  // namespace quill
