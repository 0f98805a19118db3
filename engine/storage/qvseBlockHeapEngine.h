// The non-fragmenting block heap ("ft4jGfqqqii", the only block heap
// engine): segments of a heap data block live in one area growing upward
// from the block header, a directory from segment number to offset grows
// downward from the end of the usable area, and the space of deleted or
// shrunk segments is only counted until an allocation or a growth needs it;
// one compaction pass then packs the live segments. Segment numbers stay
// valid across compaction because only directory entries change.
//
// Block layout (U = usable block size, X = the owner's block header size,
// H = (X + 7) with the two lowest bits cleared: 20 for X = 16, 28 for
// X = 24; all values unsigned 16-bit little-endian):
//   0 .. X-1      the owner's block header
//   H-4           number of live segments        H-2  not used
//   H ..          segment area, growing upward
//   U-6-2k        directory entry of segment k (k = 1 .. D)
//   U-8-2D        free-area pointer: offset of the free area (0: none)
//   U-6           hole bytes (space of deleted segments not reclaimed)
//   U-4           first reusable directory entry (0: none)
//   U-2           D, the number of directory entries
// Segment: a 16-bit length L and L data bytes, (L + 2) rounded up to a
// multiple of 4 bytes, at an offset that is a multiple of 4. The free area is
// one region at the end of the segment area, directly below the directory,
// formatted like a segment whose length counts the bytes a segment's data
// may take there (its length is always pointer slot - offset - 4).
// Directory entry values by their two lowest bits: 00 a live segment (the
// value is its offset), 01 a deleted segment (offset + 1), 10 a reusable
// entry ((next reusable entry) x 4 + 2; 0 x 4 + 2 ends the list, which is
// in ascending order after a compaction).
// Free space reported to the owner: free-area length + hole bytes -
// min(8, hole bytes). The largest segment is U - H - 12 bytes.
// Every value read from a block is checked before it is used: a block
// whose counts or offsets do not fit raises 8962.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/qvsrBlockHeapEngineBase.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvNonfragmentingBlockHeapEngineException, EqvBaseBlockHeapEngineException)

class TqvNonfragmentingBlockHeapEngine : public TqvBaseBlockHeapEngine {
  QV_CLASS_META(TqvNonfragmentingBlockHeapEngine, TqvBlockHeapEngineClass)
 public:
  TqvNonfragmentingBlockHeapEngine(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aFileVersion,
                                   int32_t aOwnerHeaderSize, int32_t aUsableSize);
  static TqvBaseBlockHeapEngine* Create(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aFileVersion,
                                        int32_t aOwnerHeaderSize, int32_t aUsableSize);

  void InitBlock(uint8_t* aBlock) override;
  // Compacts the block first when only the reclaimed space makes room.
  uint8_t* AllocSegment(uint8_t* aBlock, uint16_t aLength, uint32_t& aSegment) override;
  // Grows in place, into the free area behind the segment, by a move into
  // the free area, or by a compaction, in that order.
  uint8_t* ResizeSegment(uint8_t* aBlock, uint16_t aLength, uint32_t aSegment) override;
  // 15492 "invalid segment number (%d)", 15493 "segment already deleted
  // (%d)".
  void FreeSegment(uint8_t* aBlock, uint32_t aSegment) override;
  // 15492 "invalid segment number (%d)" for a number outside the directory
  // or a reusable entry, 15493 "segment deleted (%d)".
  const uint8_t* GetSegment(const uint8_t* aBlock, uint32_t aSegment, uint16_t& aLength) override;
  using TqvBaseBlockHeapEngine::GetSegment;
  const uint8_t* NextSegment(const uint8_t* aBlock, uint32_t& aSegment, uint16_t& aLength) override;
  const uint8_t* PriorSegment(const uint8_t* aBlock, uint32_t& aSegment, uint16_t& aLength) override;
  uint16_t GetFreeSpace(const uint8_t* aBlock) override;
  uint16_t GetLargestSegmentSize() const override { return fLargestSegment; }

  int32_t GetHeaderSize() const noexcept { return fHeaderSize; }

 private:
  // The directory's fields after they were checked.
  struct TLayout {
    uint32_t Count = 0;       // D
    uint32_t Slot = 0;        // offset of the free-area pointer
    uint32_t FreeArea = 0;    // offset of the free area (0: none)
    uint32_t FreeLength = 0;  // its length (0 without one)
    uint32_t Holes = 0;
    uint32_t Reusable = 0;
    uint32_t Live = 0;
  };
  TLayout ReadLayout(const uint8_t* aBlock) const;
  uint32_t Entry(const uint8_t* aBlock, uint32_t aSegment) const;
  void SetEntry(uint8_t* aBlock, uint32_t aSegment, uint32_t aValue) const;
  // The offset of live segment aSegment, checked against the layout (15492,
  // 15493; 8962 for a damaged entry).
  uint32_t LiveOffset(const uint8_t* aBlock, const TLayout& aLayout, uint32_t aSegment, bool aFreeing) const;
  // The length of the segment at aOffset, checked to end below the slot.
  uint16_t SegmentLength(const uint8_t* aBlock, const TLayout& aLayout, uint32_t aOffset) const;
  // Whether no segment (live or deleted) lies above the one at aOffset.
  bool IsLastSegment(const uint8_t* aBlock, const TLayout& aLayout, uint32_t aOffset) const;
  // Packs the live segments from H upward, turning deleted entries into
  // reusable ones; with aSegment, that segment gets length aLength (false,
  // with nothing changed, when it does not fit).
  bool Compact(uint8_t* aBlock, uint32_t aSegment = 0, uint16_t aLength = 0);
  // NotifyChanged with hole bytes - min(8, hole bytes) as the hole part.
  void Notify(uint8_t* aBlock);
  // The same for the directory aLayout, which the block carries.
  void Notify(uint8_t* aBlock, const TLayout& aLayout);
  [[noreturn]] void RaiseDamaged(const uint8_t* aBlock) const;
  // 15492 for a segment number the directory does not have (or a
  // reusable one), 15493 for a deleted one.
  [[noreturn]] static void RaiseBadSegment(uint32_t aSegment);
  [[noreturn]] static void RaiseSegmentDeleted(uint32_t aSegment, bool aFreeing);

  int32_t fUsable;
  int32_t fOwnerHeaderSize;
  int32_t fHeaderSize;
  uint16_t fLargestSegment;
  std::vector<uint8_t> fScratch;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and removes it.
void qvseBlockHeapEngineInitialize();
void qvseBlockHeapEngineFinalize();

}  // namespace quill
