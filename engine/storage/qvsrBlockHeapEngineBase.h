// Block heap engines: the sub-engine family that places variable-length
// segments inside one heap data block. A block heap works on the block
// images the heap engine hands it and never reads or writes the file
// itself; it numbers the segments of a block from 1, keeps those numbers
// stable while the segment lives, and reports the block's free space to its
// owner (the heap engine) after every change. The block heap descriptor of
// the dictionary names the engine ("ft4jGfqqqii").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

class TqvBaseBlockHeapEngine;
class TqvBaseBlockHeapDescriptor;

QV_DECLARE_EXCEPTION(EqvBaseBlockHeapEngineException, EqvBaseSubEngineException)

using TqvBlockHeapEnginePtr = std::unique_ptr<TqvBaseBlockHeapEngine>;

// Called after every change of a block: the block image, whether it still
// holds live segments, and its free space in two parts (their sum is the
// free space the block offers to a new segment).
using TqvBlockChangedEvent =
    std::function<void(uint8_t* aBlock, bool aInUse, uint16_t aFreePart1, uint16_t aFreePart2)>;

// Class record of block heap engines: the virtual constructor and the
// descriptor checks.
struct TqvBlockHeapEngineClass : TqvSubEngineClass {
  // aOwnerHeaderSize: the bytes at the start of every block that belong to
  // the block's owner (16 with the common block header only);
  // aUsableSize: the usable block size of the file.
  TqvBaseBlockHeapEngine* (*Create)(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aFileVersion,
                                    int32_t aOwnerHeaderSize, int32_t aUsableSize);
  void (*AdjustDictionary)(TqvBaseBlockHeapDescriptor* aDescriptor);
  void (*CheckDescriptor)(TqvBaseBlockHeapDescriptor* aDescriptor);
};

class TqvBaseBlockHeapEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseBlockHeapEngine, TqvBlockHeapEngineClass)
 public:
  TqvBaseBlockHeapEngine(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aFileVersion);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // Nothing in the base.
  static void AdjustDictionary(TqvBaseBlockHeapDescriptor* aDescriptor);
  // The class registered under the descriptor's engine name adjusts it;
  // 15503 "Unknown BlockHeap engine" when there is none.
  static void CheckDescriptor(TqvBaseBlockHeapDescriptor* aDescriptor);
  // nullptr without a descriptor; 15503 for an unknown engine name.
  static TqvBlockHeapEnginePtr CreateForDescriptor(TqvBaseBlockHeapDescriptor* aDescriptor, int32_t aUsableSize,
                                                   int32_t aFileVersion, int32_t aOwnerHeaderSize);

  // Passes a change on to the owner's event, when one is set.
  virtual void NotifyChanged(uint8_t* aBlock, uint16_t aLiveCount, uint16_t aHolePart, uint16_t aFreeAreaLength);
  // Formats an empty block (no notification).
  virtual void InitBlock(uint8_t* aBlock) = 0;
  // The data of a new segment of aLength bytes and its number; nullptr
  // when it does not fit in the block.
  virtual uint8_t* AllocSegment(uint8_t* aBlock, uint16_t aLength, uint32_t& aSegment) = 0;
  // The data of the segment after its length changed to aLength (the
  // leading bytes kept); nullptr, with nothing changed, when it does not
  // fit in this block.
  virtual uint8_t* ResizeSegment(uint8_t* aBlock, uint16_t aLength, uint32_t aSegment) = 0;
  virtual void FreeSegment(uint8_t* aBlock, uint32_t aSegment) = 0;
  // The data of a live segment and its length.
  virtual const uint8_t* GetSegment(const uint8_t* aBlock, uint32_t aSegment, uint16_t& aLength) = 0;
  // The live segment after aSegment (the first for 0), its number in
  // aSegment; nullptr at the end.
  virtual const uint8_t* NextSegment(const uint8_t* aBlock, uint32_t& aSegment, uint16_t& aLength) = 0;
  // The live segment before aSegment (a number above the block's last
  // starts at the last); nullptr at the start.
  virtual const uint8_t* PriorSegment(const uint8_t* aBlock, uint32_t& aSegment, uint16_t& aLength) = 0;
  // The free space the block offers a new segment.
  virtual uint16_t GetFreeSpace(const uint8_t* aBlock) = 0;
  // The largest segment an empty block holds.
  virtual uint16_t GetLargestSegmentSize() const = 0;

  uint8_t* GetSegment(uint8_t* aBlock, uint32_t aSegment, uint16_t& aLength)
  {
    return const_cast<uint8_t*>(GetSegment(static_cast<const uint8_t*>(aBlock), aSegment, aLength));
  }

  // The owner (the heap engine) and its change notification.
  TqvBaseSubEngine* GetOwner() const noexcept { return fOwner; }
  void SetOwner(TqvBaseSubEngine* aOwner, TqvBlockChangedEvent aOnChanged)
  {
    fOwner = aOwner;
    fOnChanged = std::move(aOnChanged);
  }

 private:
  TqvBaseSubEngine* fOwner = nullptr;
  TqvBlockChangedEvent fOnChanged;
};

// Unit start and end: the family is registered with the families of
// sub-engines, and removed.
void qvsrBlockHeapEngineBaseInitialize();
void qvsrBlockHeapEngineBaseFinalize();

}  // namespace quill
