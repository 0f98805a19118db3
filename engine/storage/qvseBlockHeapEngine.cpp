/*
 * Keeps numbered segments of varying length in a raw heap block and finds them again through a
 * directory at the block's end. Each operation but InitBlock first decodes the directory with
 * ReadLayout, which refuses counts and offsets that do not fit, and then works from that TLayout
 * copy. A successful allocation, resize or free ends in Notify, which tells the owner the live
 * count and the free space. The pointers handed out lead into the block itself, so an allocation
 * or resize that compacts the block makes earlier ones stale. Compact builds its result in
 * fScratch, a buffer shared by all blocks of one engine object, so two compactions on the same
 * object must not overlap.
 */
#include "engine/storage/qvseBlockHeapEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/qvsrBlockData.h"

namespace quill {

QV_IMPLEMENT_SUB_ENGINE_CLASS(TqvNonfragmentingBlockHeapEngine, TqvBaseBlockHeapEngine, TqvBlockHeapEngineClass,
                              &TqvNonfragmentingBlockHeapEngine::Create,
                              &TqvNonfragmentingBlockHeapEngine::AdjustDictionary,
                              &TqvNonfragmentingBlockHeapEngine::CheckDescriptor)

namespace {

// The three codes occupy the two lowest bits of a directory entry. Those bits are free because
// segment offsets are multiples of 4, so a live entry is its offset unchanged.
constexpr uint32_t kLive = 0;
constexpr uint32_t kDeleted = 1;
constexpr uint32_t kReusable = 2;

// Adding 3 and clearing two bits gives the next multiple of 4: 9 becomes 12, and 12 stays 12.
constexpr uint32_t RoundUp4(uint32_t aValue) noexcept
{
  return (aValue + 3) & ~uint32_t(3);
}

}  // namespace

TqvNonfragmentingBlockHeapEngine::TqvNonfragmentingBlockHeapEngine(TqvBaseBlockHeapDescriptor* aDescriptor,
                                                                   int32_t aFileVersion, int32_t aOwnerHeaderSize,
                                                                   int32_t aUsableSize)
    : TqvBaseBlockHeapEngine(aDescriptor, aFileVersion),
      fUsable(aUsableSize),
      fOwnerHeaderSize(aOwnerHeaderSize),
      fHeaderSize((aOwnerHeaderSize + 7) & ~3),
      fLargestSegment(0)
{
  // The directory's words must be 16-bit offsets and an empty block must
  // hold a segment.
  platform::Assert(aOwnerHeaderSize >= 16 && aUsableSize <= 0xFFFF && aUsableSize % 4 == 0 &&
                   aUsableSize - fHeaderSize - 12 > 0);
  // The 12 bytes are the four 16-bit words at the block's end, the segment's length word and the
  // directory entry the first segment will need. With a usable size of 4092 and an owner header of
  // 16, the header size is 20 and the largest segment 4060.
  fLargestSegment = uint16_t(fUsable - fHeaderSize - 12);
}

TqvBaseBlockHeapEngine* TqvNonfragmentingBlockHeapEngine::Create(TqvBaseBlockHeapDescriptor* aDescriptor,
                                                                 int32_t aFileVersion, int32_t aOwnerHeaderSize,
                                                                 int32_t aUsableSize)
{
  return new TqvNonfragmentingBlockHeapEngine(aDescriptor, aFileVersion, aOwnerHeaderSize, aUsableSize);
}

// ---------------------------------------------------------------------------
// Layout

void TqvNonfragmentingBlockHeapEngine::RaiseDamaged(const uint8_t* aBlock) const
{
  // The block number in the message is read from offset 4 of the owner's header, the one field
  // used here without a check, since it only serves the text.
  throw EqvNonfragmentingBlockHeapEngineException(qvErrFileCorrupt, u"Heap block %d is damaged",
                                                  {int64_t(qvLoadUInt32(aBlock + 4))});
}

TqvNonfragmentingBlockHeapEngine::TLayout TqvNonfragmentingBlockHeapEngine::ReadLayout(const uint8_t* aBlock) const
{
  TLayout layout;
  const uint32_t usable = uint32_t(fUsable);
  const uint32_t header = uint32_t(fHeaderSize);
  layout.Count = qvLoadUInt16(aBlock + usable - 2);
  // Compared as a sum because the values are unsigned: subtracting an oversized Count first would
  // wrap around and give a huge Slot that passes the later checks. The constructor's assertion
  // keeps usable - 8 above the header size.
  if (usable - 8 < header + 2 * layout.Count)
    RaiseDamaged(aBlock);
  layout.Slot = usable - 8 - 2 * layout.Count;
  layout.Holes = qvLoadUInt16(aBlock + usable - 6);
  layout.Reusable = qvLoadUInt16(aBlock + usable - 4);
  layout.Live = qvLoadUInt16(aBlock + header - 4);
  if (layout.Holes > layout.Slot - header || layout.Reusable > layout.Count || layout.Live > layout.Count)
    RaiseDamaged(aBlock);
  layout.FreeArea = qvLoadUInt16(aBlock + layout.Slot);
  if (layout.FreeArea != 0) {
    // The area's own 16-bit length word must also lie below the pointer slot, hence the 2 added
    // before that word is read.
    if (layout.FreeArea < header || layout.FreeArea % 4 != 0 || layout.FreeArea + 2 > layout.Slot)
      RaiseDamaged(aBlock);
    layout.FreeLength = qvLoadUInt16(aBlock + layout.FreeArea);
    if (layout.FreeArea + 2 + layout.FreeLength > layout.Slot)
      RaiseDamaged(aBlock);
  }
  return layout;
}

uint32_t TqvNonfragmentingBlockHeapEngine::Entry(const uint8_t* aBlock, uint32_t aSegment) const
{
  // Segment 1 sits at U-8, which is where the free-area pointer stands in an empty block. Each new
  // entry takes over the pointer's place and pushes the pointer down by 2. The number is not
  // checked here, so callers must stay within 1 to Count.
  return qvLoadUInt16(aBlock + fUsable - 6 - 2 * int32_t(aSegment));
}

void TqvNonfragmentingBlockHeapEngine::SetEntry(uint8_t* aBlock, uint32_t aSegment, uint32_t aValue) const
{
  qvStoreUInt16(aBlock + fUsable - 6 - 2 * int32_t(aSegment), uint16_t(aValue));
}

uint16_t TqvNonfragmentingBlockHeapEngine::SegmentLength(const uint8_t* aBlock, const TLayout& aLayout,
                                                         uint32_t aOffset) const
{
  // The caller must have checked that aOffset + 2 does not pass the slot, as LiveOffset does,
  // because the length word is read before the comparison.
  const uint16_t length = qvLoadUInt16(aBlock + aOffset);
  if (aOffset + 2 + length > aLayout.Slot)
    RaiseDamaged(aBlock);
  return length;
}

void TqvNonfragmentingBlockHeapEngine::RaiseBadSegment(uint32_t aSegment)
{
  throw EqvNonfragmentingBlockHeapEngineException(qvErrBadSegmentNumber, u"invalid segment number (%d)",
                                                  {int64_t(aSegment)});
}

void TqvNonfragmentingBlockHeapEngine::RaiseSegmentDeleted(uint32_t aSegment, bool aFreeing)
{
  throw EqvNonfragmentingBlockHeapEngineException(
      qvErrSegmentDeleted, aFreeing ? u"segment already deleted (%d)" : u"segment deleted (%d)", {int64_t(aSegment)});
}

uint32_t TqvNonfragmentingBlockHeapEngine::LiveOffset(const uint8_t* aBlock, const TLayout& aLayout,
                                                      uint32_t aSegment, bool aFreeing) const
{
  if (aSegment == 0 || aSegment > aLayout.Count)
    RaiseBadSegment(aSegment);
  const uint32_t value = Entry(aBlock, aSegment);
  switch (value & 3) {
    case kLive:
      // A zero entry also has the live code, and the lower bound refuses it because no segment
      // starts inside the header.
      if (value < uint32_t(fHeaderSize) || value + 2 > aLayout.Slot)
        RaiseDamaged(aBlock);
      return value;
    case kDeleted:
      RaiseSegmentDeleted(aSegment, aFreeing);
    case kReusable:
      RaiseBadSegment(aSegment);
    default:
      RaiseDamaged(aBlock);
  }
}

bool TqvNonfragmentingBlockHeapEngine::IsLastSegment(const uint8_t* aBlock, const TLayout& aLayout,
                                                     uint32_t aOffset) const
{
  if (aLayout.FreeArea != 0)
    return false;
  for (uint32_t k = 1; k <= aLayout.Count; ++k) {
    const uint32_t value = Entry(aBlock, k);
    // Deleted entries count as well, because they keep their offset and their bytes stay in place
    // until a compaction. Reusable entries are left out: their upper bits are a link to another
    // entry, not an offset.
    if ((value & 3) <= kDeleted && (value & ~uint32_t(3)) > aOffset)
      return false;
  }
  return true;
}

void TqvNonfragmentingBlockHeapEngine::Notify(uint8_t* aBlock)
{
  // Reading the layout again also checks the directory words that the caller has just written.
  Notify(aBlock, ReadLayout(aBlock));
}

void TqvNonfragmentingBlockHeapEngine::Notify(uint8_t* aBlock, const TLayout& aLayout)
{
  // Up to 8 hole bytes are held back from the reported figure: 20 hole bytes are told as 12, and 6
  // as 0. GetFreeSpace applies the same deduction, so both ways of asking agree.
  NotifyChanged(aBlock, uint16_t(aLayout.Live), uint16_t(aLayout.Holes - std::min<uint32_t>(8, aLayout.Holes)),
                uint16_t(aLayout.FreeLength));
}

// ---------------------------------------------------------------------------
// Operations

void TqvNonfragmentingBlockHeapEngine::InitBlock(uint8_t* aBlock)
{
  // Only the directory words, the live count and the length word of the free area are written. The
  // owner's header below H-4 stays as it is, and old bytes in the segment area are left in place.
  // Compact relies on this when it resets a block without live segments.
  const int32_t usable = fUsable;
  qvStoreUInt16(aBlock + usable - 2, 0);
  qvStoreUInt16(aBlock + usable - 4, 0);
  qvStoreUInt16(aBlock + usable - 6, 0);
  qvStoreUInt16(aBlock + usable - 8, uint16_t(fHeaderSize));
  qvStoreUInt16(aBlock + fHeaderSize, fLargestSegment);
  qvStoreUInt16(aBlock + fHeaderSize - 4, 0);
}

bool TqvNonfragmentingBlockHeapEngine::Compact(uint8_t* aBlock, uint32_t aSegment, uint16_t aLength)
{
  const TLayout layout = ReadLayout(aBlock);
  const uint32_t header = uint32_t(fHeaderSize);
  uint32_t count = layout.Count;
  // Entries at the end of the directory that are not live are dropped, which gives their words
  // back to the free area. Entries below the last live one must stay, since removing them would
  // renumber the segments above.
  while (count > 0 && (Entry(aBlock, count) & 3) != kLive)
    --count;
  if (count == 0) {
    InitBlock(aBlock);
    return true;
  }
  // The packed segments must fit below the directory: live segments that
  // do not is a damaged block; a segment that cannot grow as far (the hole
  // count is only an estimate) leaves the block as it is.
  const uint32_t slot = uint32_t(fUsable) - 8 - 2 * count;
  // The first pass only measures and writes nothing, so a resize that does not fit can return
  // false with the block untouched. It also checks every live offset before the second pass copies
  // from it.
  uint32_t needed = header;
  for (uint32_t k = 1; k <= count; ++k) {
    const uint32_t value = Entry(aBlock, k);
    if ((value & 3) == kReusable || (value & 3) == kDeleted)
      continue;
    const uint32_t offset = LiveOffset(aBlock, layout, k, false);
    const uint32_t length = k == aSegment ? aLength : SegmentLength(aBlock, layout, offset);
    needed += RoundUp4(length + 2);
  }
  if (needed > slot) {
    if (aSegment == 0)
      RaiseDamaged(aBlock);
    return false;
  }

  // The packed block is built aside because segments are copied in the order of their numbers, not
  // of their offsets, so packing in place could overwrite one not yet copied. Clearing the buffer
  // also leaves padding and the added bytes of a grown segment at zero.
  fScratch.assign(size_t(fUsable), 0);
  uint8_t* image = fScratch.data();
  std::memcpy(image, aBlock, header);
  uint32_t position = header;
  uint32_t live = 0;
  for (uint32_t k = 1; k <= count; ++k) {
    const uint32_t value = Entry(aBlock, k);
    if ((value & 3) != kLive) {
      SetEntry(image, k, kReusable);
      continue;
    }
    // The length is read without a check because the measuring pass has checked it. The segment
    // being resized is the exception, and ResizeSegment has checked that one before calling.
    const uint16_t oldLength = qvLoadUInt16(aBlock + value);
    const uint16_t length = k == aSegment ? aLength : oldLength;
    qvStoreUInt16(image + position, length);
    std::memcpy(image + position + 2, aBlock + value + 2, std::min(oldLength, length));
    SetEntry(image, k, position);
    position += RoundUp4(uint32_t(length) + 2);
    ++live;
  }
  // The free length leaves out 4 bytes: 2 for the area's length word and 2 for the directory entry
  // a new segment may need. With the slot at 200 and the position at 100 it is 96. A gap of 6
  // bytes or less is not recorded as a free area.
  if (slot - position > 6) {
    qvStoreUInt16(image + slot, uint16_t(position));
    qvStoreUInt16(image + position, uint16_t(slot - position - 4));
  } else {
    qvStoreUInt16(image + slot, 0);
  }
  // The reusable entries form an ascending list.
  uint32_t head = 0;
  uint32_t previous = 0;
  for (uint32_t k = 1; k <= count; ++k) {
    // The copying pass gave these entries a link of 0, so the plain code still identifies them
    // here; only entries already passed get a link. If 2 and 5 are reusable, the head becomes 2,
    // entry 2 becomes 5 x 4 + 2 = 22, and entry 5 stays 2 and ends the list.
    if (Entry(image, k) != kReusable)
      continue;
    if (previous == 0)
      head = k;
    else
      SetEntry(image, previous, k * 4 + kReusable);
    previous = k;
  }
  qvStoreUInt16(image + fUsable - 2, uint16_t(count));
  qvStoreUInt16(image + fUsable - 4, uint16_t(head));
  qvStoreUInt16(image + fUsable - 6, 0);
  qvStoreUInt16(image + header - 4, uint16_t(live));
  std::memcpy(aBlock, image, size_t(fUsable));
  return true;
}

uint8_t* TqvNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* aBlock, uint16_t aLength, uint32_t& aSegment)
{
  aSegment = 0;
  const uint32_t length = aLength;
  // The space a segment occupies includes its length word and padding, so 5 data bytes need 8.
  // Whether it fits is decided by the unrounded length against FreeLength, because the last
  // segment before the directory may go without its full padding.
  const uint32_t need = RoundUp4(length + 2);
  TLayout layout = ReadLayout(aBlock);
  bool compacted = false;
  if (layout.FreeArea == 0) {
    if (layout.Holes < need)
      return nullptr;
    Compact(aBlock);
    compacted = true;
    layout = ReadLayout(aBlock);
  }
  if (layout.FreeArea != 0 && layout.FreeLength < length) {
    if (layout.FreeLength + layout.Holes < length)
      return nullptr;
    Compact(aBlock);
    compacted = true;
    layout = ReadLayout(aBlock);
  }
  if (layout.FreeArea == 0 || layout.FreeLength < length) {
    // The hole count promised more than compaction found (a segment that
    // grew into space counted as a hole); the owner learns the block's true
    // free space.
    if (compacted)
      Notify(aBlock);
    return nullptr;
  }

  const uint32_t start = layout.FreeArea;
  // What is left starts need bytes further up and is shorter by the same amount. With the area at
  // 100, a free length of 96 and 10 data bytes, need is 12 and the rest is 84 bytes long at 112.
  const bool hasRest = need < layout.FreeLength;
  const uint32_t restStart = start + need;
  int32_t restLength = int32_t(layout.FreeLength) - int32_t(need);
  qvStoreUInt16(aBlock + start, uint16_t(length));
  // The directory as written below, told to the owner without reading it
  // back.
  TLayout after = layout;
  uint32_t segment;
  if (layout.Reusable != 0) {
    segment = layout.Reusable;
    const uint32_t value = Entry(aBlock, segment);
    // The entry holds the link to the next reusable one, so the link must be taken out before the
    // entry is overwritten with the segment's offset.
    const uint32_t next = value >> 2;
    if ((value & 3) != kReusable || next > layout.Count)
      RaiseDamaged(aBlock);
    qvStoreUInt16(aBlock + fUsable - 4, uint16_t(next));
    SetEntry(aBlock, segment, start);
    after.Reusable = next;
    if (hasRest) {
      qvStoreUInt16(aBlock + restStart, uint16_t(restLength));
      qvStoreUInt16(aBlock + layout.Slot, uint16_t(restStart));
      after.FreeArea = restStart;
      after.FreeLength = uint32_t(restLength);
    } else {
      qvStoreUInt16(aBlock + layout.Slot, 0);
      after.FreeArea = 0;
      after.FreeLength = 0;
    }
  } else {
    // The free-area pointer's slot becomes the new entry (it holds the
    // segment's offset already); the pointer moves to the slot below,
    // taken from the end of the rest.
    segment = layout.Count + 1;
    qvStoreUInt16(aBlock + fUsable - 2, uint16_t(segment));
    SetEntry(aBlock, segment, start);
    const uint32_t slot = layout.Slot - 2;
    after.Count = segment;
    after.Slot = slot;
    restLength -= 2;
    // The lowered pointer slot costs the rest 2 more bytes. From a free length of 16 and a need of
    // 12, 4 bytes remain and then 2, which is too few, so the block is marked as having no free
    // area.
    if (hasRest && restLength >= 3) {
      qvStoreUInt16(aBlock + restStart, uint16_t(restLength));
      qvStoreUInt16(aBlock + slot, uint16_t(restStart));
      after.FreeArea = restStart;
      after.FreeLength = uint32_t(restLength);
    } else {
      qvStoreUInt16(aBlock + slot, 0);
      after.FreeArea = 0;
      after.FreeLength = 0;
    }
  }
  qvStoreUInt16(aBlock + fHeaderSize - 4, uint16_t(layout.Live + 1));
  after.Live = layout.Live + 1;
  aSegment = segment;
  // The checks of a fresh read that the counts written could fail (the
  // free area was checked to lie below the slot already).
  if (after.Holes > after.Slot - uint32_t(fHeaderSize) || after.Live > after.Count)
    RaiseDamaged(aBlock);
  Notify(aBlock, after);
  return aBlock + start + 2;
}

uint8_t* TqvNonfragmentingBlockHeapEngine::ResizeSegment(uint8_t* aBlock, uint16_t aLength, uint32_t aSegment)
{
  const TLayout layout = ReadLayout(aBlock);
  const uint32_t offset = LiveOffset(aBlock, layout, aSegment, false);
  const uint32_t oldLength = SegmentLength(aBlock, layout, offset);
  const uint32_t length = aLength;
  const uint32_t rounded = RoundUp4(oldLength + 2);
  // A segment whose rounding reaches past the pointer slot is the last
  // before the directory; it counts up to the slot.
  const uint32_t current = offset + rounded > layout.Slot ? layout.Slot - offset : rounded;
  const uint32_t wanted = RoundUp4(length + 2);

  // A shrinking segment stays where it is and the bytes given up are only counted. Going from 30
  // to 10 data bytes reduces the space from 32 to 12 and adds 20 hole bytes; a change within the
  // same rounding adds none.
  if (length <= oldLength) {
    qvStoreUInt16(aBlock + offset, uint16_t(length));
    const uint32_t whole = current & ~uint32_t(3);
    if (wanted < whole)
      qvStoreUInt16(aBlock + fUsable - 6, uint16_t(layout.Holes + whole - wanted));
    Notify(aBlock);
    return aBlock + offset + 2;
  }
  if (current == wanted || (IsLastSegment(aBlock, layout, offset) && layout.Slot - offset >= length + 2)) {
    // A last segment grows into the space its shrinking counted as a hole:
    // the count follows, so that it does not promise that space again.
    const uint32_t grown = std::min(wanted, layout.Slot - offset) - std::min(current, wanted);
    qvStoreUInt16(aBlock + fUsable - 6, uint16_t(layout.Holes - std::min(layout.Holes, grown)));
    qvStoreUInt16(aBlock + offset, uint16_t(length));
    Notify(aBlock);
    return aBlock + offset + 2;
  }
  // This is an upper bound on what the segment could get, including the free area's own length
  // word. Falling short of it rules out every remaining way to grow; reaching it does not promise
  // success, because Compact measures again.
  const uint32_t available =
      layout.Holes + current + (layout.FreeArea != 0 ? layout.FreeLength + 2 : 0);
  if (available < wanted)
    return nullptr;
  if (layout.FreeArea != 0 && layout.FreeArea == offset + current &&
      layout.FreeLength + current + 2 >= wanted) {
    // Into the free area behind the segment. The directory as written,
    // told to the owner without reading it back (the rest of the free area
    // still ends where it ended, at a multiple of 4 from its start).
    const uint32_t start = layout.FreeArea + (wanted - current);
    const int32_t rest = int32_t(layout.FreeLength) - int32_t(wanted - current);
    qvStoreUInt16(aBlock + offset, uint16_t(length));
    TLayout after = layout;
    if (rest > 0) {
      qvStoreUInt16(aBlock + start, uint16_t(rest));
      qvStoreUInt16(aBlock + layout.Slot, uint16_t(start));
      after.FreeArea = start;
      after.FreeLength = uint32_t(rest);
    } else {
      qvStoreUInt16(aBlock + layout.Slot, 0);
      after.FreeArea = 0;
      after.FreeLength = 0;
    }
    Notify(aBlock, after);
    return aBlock + offset + 2;
  }
  if (layout.FreeArea != 0 && layout.FreeLength >= wanted) {
    // Moved to the start of the free area; the old place becomes a hole.
    const uint32_t target = layout.FreeArea;
    const uint32_t rest = layout.FreeLength - wanted;
    // The old length word is copied along with the data and then replaced by the new one. The copy
    // cannot run past the new place, because a growing segment never has current above wanted. A
    // rest of 0 is still written as a free area with length 0.
    std::memmove(aBlock + target, aBlock + offset, current);
    qvStoreUInt16(aBlock + target, uint16_t(length));
    qvStoreUInt16(aBlock + target + wanted, uint16_t(rest));
    qvStoreUInt16(aBlock + layout.Slot, uint16_t(target + wanted));
    qvStoreUInt16(aBlock + fUsable - 6, uint16_t(layout.Holes + current));
    SetEntry(aBlock, aSegment, target);
    Notify(aBlock);
    return aBlock + target + 2;
  }
  // The last resort packs the block with the segment already at its new length. On failure nothing
  // has been written, so the caller keeps the old segment.
  if (!Compact(aBlock, aSegment, aLength))
    return nullptr;
  Notify(aBlock);
  // Packing may have moved the segment, so its offset is looked up again instead of using the one
  // found at the start.
  const TLayout packed = ReadLayout(aBlock);
  return aBlock + LiveOffset(aBlock, packed, aSegment, false) + 2;
}

void TqvNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* aBlock, uint32_t aSegment)
{
  const TLayout layout = ReadLayout(aBlock);
  const uint32_t offset = LiveOffset(aBlock, layout, aSegment, true);
  uint32_t rounded = RoundUp4(uint32_t(SegmentLength(aBlock, layout, offset)) + 2);
  // A last segment whose padding reaches past the slot counts 4 bytes less, so 4064 becomes 4060.
  // ResizeSegment arrives at the same figure by rounding its cut-off size down.
  if (offset + rounded > layout.Slot)
    rounded -= 4;
  if (layout.Live == 0)
    RaiseDamaged(aBlock);
  // The sum is capped at the size of the segment area because ReadLayout refuses a larger hole
  // count as damage.
  qvStoreUInt16(aBlock + fUsable - 6, uint16_t(std::min(layout.Holes + rounded, layout.Slot - uint32_t(fHeaderSize))));
  // The entry keeps the offset beside the deleted code, so IsLastSegment still sees the space as
  // occupied. The number is not given out again until a compaction has turned the entry into a
  // reusable one or dropped it.
  SetEntry(aBlock, aSegment, offset + kDeleted);
  qvStoreUInt16(aBlock + fHeaderSize - 4, uint16_t(layout.Live - 1));
  Notify(aBlock);
}

const uint8_t* TqvNonfragmentingBlockHeapEngine::GetSegment(const uint8_t* aBlock, uint32_t aSegment,
                                                            uint16_t& aLength)
{
  const TLayout layout = ReadLayout(aBlock);
  const uint32_t offset = LiveOffset(aBlock, layout, aSegment, false);
  aLength = SegmentLength(aBlock, layout, offset);
  return aBlock + offset + 2;
}

const uint8_t* TqvNonfragmentingBlockHeapEngine::NextSegment(const uint8_t* aBlock, uint32_t& aSegment,
                                                             uint16_t& aLength)
{
  const TLayout layout = ReadLayout(aBlock);
  // Passing 0 starts at the first segment. When no live segment follows, aSegment and aLength keep
  // their values.
  for (uint32_t k = aSegment + 1; k <= layout.Count; ++k) {
    if ((Entry(aBlock, k) & 3) != kLive)
      continue;
    const uint32_t offset = LiveOffset(aBlock, layout, k, false);
    aLength = SegmentLength(aBlock, layout, offset);
    aSegment = k;
    return aBlock + offset + 2;
  }
  return nullptr;
}

const uint8_t* TqvNonfragmentingBlockHeapEngine::PriorSegment(const uint8_t* aBlock, uint32_t& aSegment,
                                                              uint16_t& aLength)
{
  const TLayout layout = ReadLayout(aBlock);
  // A number above the directory starts the walk at the last entry. For 0 the subtraction wraps to
  // the largest value, and the test on aSegment in the loop condition ends the walk before any
  // entry is read.
  for (uint32_t k = aSegment > layout.Count ? layout.Count : aSegment - 1; k >= 1 && aSegment > 0; --k) {
    if ((Entry(aBlock, k) & 3) != kLive)
      continue;
    const uint32_t offset = LiveOffset(aBlock, layout, k, false);
    aLength = SegmentLength(aBlock, layout, offset);
    aSegment = k;
    return aBlock + offset + 2;
  }
  return nullptr;
}

uint16_t TqvNonfragmentingBlockHeapEngine::GetFreeSpace(const uint8_t* aBlock)
{
  const TLayout layout = ReadLayout(aBlock);
  return uint16_t(layout.FreeLength + layout.Holes - std::min<uint32_t>(8, layout.Holes));
}

void qvseBlockHeapEngineInitialize()
{
  TqvBaseSubEngine::RegisterEngine(TqvNonfragmentingBlockHeapEngine::ClassInfo, u"ft4jGfqqqii");
}

void qvseBlockHeapEngineFinalize()
{
  TqvBaseSubEngine::UnregisterEngine(TqvNonfragmentingBlockHeapEngine::ClassInfo);
}

}  // namespace quill
