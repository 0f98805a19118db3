// Heap engines: the sub-engine family that stores variable-length segments
// in heap data blocks ("QVHD") of a table file and addresses each by
// (segment number, block number), the 8-byte shape of a RefNr. The variable
// record engine and the segmented BLOB engine each own one heap. The heap
// decides which block receives a new segment; inside the block its block
// heap engine places it. The owner of a heap supplies a heap header handler
// that keeps the owner's bookkeeping: where the first heap map block is
// recorded, the owner's fields at the start of every heap data block, and
// what happens when a heap data block is added or removed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/storage/qvsrBlockHeapEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill {

class TqvBaseHeapEngine;
class TqvBaseHeapDescriptor;
class TqvBaseFileHeaderAccess;
class TqvHeapHeaderHandler;

QV_DECLARE_EXCEPTION(EqvBaseHeapEngineException, EqvBaseSubEngineException)

using TqvHeapEnginePtr = std::unique_ptr<TqvBaseHeapEngine>;
using TqvHeapHeaderHandlerPtr = std::unique_ptr<TqvHeapHeaderHandler>;

// One piece of a segment: the pieces of a list are stored one after another
// in one segment. A piece without data keeps the bytes that are there.
struct TqvHeapPart {
  const uint8_t* Data = nullptr;
  uint32_t Size = 0;
};
using TqvHeapParts = std::span<const TqvHeapPart>;

// A segment's data, valid while its block stays pinned.
struct TqvHeapSegment {
  TqvPinnedBlock Block;
  uint8_t* Data = nullptr;
  uint16_t Length = 0;
};

// Class record of heap header handlers: the virtual constructor.
struct TqvHeapHeaderHandlerClass : platform::TClass {
  TqvHeapHeaderHandler* (*Create)(TqvBaseSubEngine* aOwner);
};

// The owner's side of a heap. Every heap data block begins with
// GetBlockHeaderSize bytes that belong to the owner (the common block header
// and the owner's own fields).
class TqvHeapHeaderHandler : public TqvObject {
  QV_CLASS_META(TqvHeapHeaderHandler, TqvHeapHeaderHandlerClass)
 public:
  explicit TqvHeapHeaderHandler(TqvBaseSubEngine* aOwner) : fOwner(aOwner) {}

  // The owner links a new heap data block (writable) into its bookkeeping;
  // nothing in the base.
  virtual void BlockAdded(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader,
                          TqvPinnedBlock& aBlock);
  // The owner unlinks a heap data block that is about to be freed; nothing
  // in the base.
  virtual void BlockRemoved(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader,
                            TqvPinnedBlock& aBlock);
  // 16: the common block header.
  virtual uint16_t GetBlockHeaderSize();
  // The first heap map block as the owner's header section records it (0:
  // none).
  virtual uint32_t GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader) = 0;
  virtual void SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock) = 0;

  TqvBaseSubEngine* GetOwner() const noexcept { return fOwner; }
  TqvBaseHeapEngine* GetHeapEngine() const noexcept { return fHeapEngine; }
  void SetHeapEngine(TqvBaseHeapEngine* aEngine) noexcept { fHeapEngine = aEngine; }

 private:
  TqvBaseSubEngine* fOwner;
  TqvBaseHeapEngine* fHeapEngine = nullptr;
};

// Class record of heap engines: the virtual constructor and the check of a
// heap descriptor.
struct TqvHeapEngineClass : TqvSubEngineClass {
  TqvBaseHeapEngine* (*Create)(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                               TqvBlockAccess* aBlockAccess);
  void (*AdjustDictionary)(TqvBaseHeapDescriptor* aDescriptor);
};

class TqvBaseHeapEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseHeapEngine, TqvHeapEngineClass)
 public:
  // Takes the handler over (it must be given, as must the block access),
  // and makes the block heap of the descriptor's block heap descriptor, for
  // the file's usable block size and the handler's block header size, with
  // this heap as its owner.
  TqvBaseHeapEngine(TqvBaseHeapDescriptor* aDescriptor, TqvHeapHeaderHandlerPtr& aHandler,
                    TqvBlockAccess* aBlockAccess);
  ~TqvBaseHeapEngine() override;

  // Class functions.
  static platform::TStringList** GetEngineList();
  // 10004 "A block heap descriptor is required" without one; then the block
  // heap family checks it.
  static void AdjustDictionary(TqvBaseHeapDescriptor* aDescriptor);
  // The class registered under the descriptor's engine name adjusts it;
  // 15503 "Unknown Heap engine" when there is none.
  static void CheckDescriptor(TqvBaseHeapDescriptor* aDescriptor);
  // nullptr without a descriptor; 15503 for an unknown engine name.
  static TqvHeapEnginePtr CreateForDescriptor(TqvBaseHeapDescriptor* aDescriptor, TqvBlockAccess* aBlockAccess,
                                              TqvHeapHeaderHandlerPtr aHandler);

  // Called by the block heap after every change of a block.
  virtual void BlockChanged(uint8_t* aBlock, bool aInUse, uint16_t aFreePart1, uint16_t aFreePart2) = 0;
  void BlockAdded(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader, TqvPinnedBlock& aBlock);
  void BlockRemoved(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader, TqvPinnedBlock& aBlock);
  uint32_t GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader);
  void SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock);

  // A new segment holding the parts one after another: its address
  // (segment number low, block number high), or 0 when the parts total 0
  // bytes or more than the largest segment.
  virtual TqvRefNr AllocSegment(TqvBaseTransaction* aTransaction, TqvHeapParts aParts) = 0;
  // A new segment of aBase + aUnit x k bytes holding as much of the parts
  // as fits, at least aMinimum (at least aBase + aUnit) bytes and, unless
  // aExact, possibly fewer than the parts total; its size in aAllocated. 0
  // when no block can hold aMinimum.
  virtual TqvRefNr AllocSegmentPartial(TqvBaseTransaction* aTransaction, TqvHeapParts aParts, bool aExact,
                                       uint32_t aUnit, uint32_t aBase, uint32_t& aAllocated, uint32_t aMinimum) = 0;
  // Gives segment aSegment of aBlock (pinned for update) a new size as
  // AllocSegmentPartial does, in place when the block has room, else in
  // another block (the old segment is freed); parts without data keep the
  // bytes of the old segment at the same offsets. The segment's address.
  virtual TqvRefNr ReallocSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, bool aExact,
                                  uint32_t aUnit, uint32_t aBase, uint32_t& aAllocated, uint32_t aMinimum,
                                  TqvHeapParts aParts, uint32_t aSegment) = 0;
  // A segment's data in its block, pinned (for update when asked): 15409,
  // 15416 for a block that is none of the heap's, the block heap's 15492 and
  // 15493 for a segment that is not live.
  virtual TqvHeapSegment GetSegment(TqvBaseTransaction* aTransaction, bool aForUpdate, uint32_t aSegment,
                                    uint32_t aBlock) = 0;
  // A heap data block, checked (15409, 15416).
  virtual TqvPinnedBlock GetDataBlock(TqvBaseTransaction* aTransaction, uint32_t aBlock, bool aForUpdate) = 0;
  // The images of aCount heap data blocks from aFirst for reading, copied
  // into aBuffer, for a reader that copies their segments out at once
  // (TqvBlockAccess::ReadCommittedBlocks); false, with nothing read, when
  // they are to be fetched one by one. Unchecked: CheckDataBlock checks
  // each as GetDataBlock does.
  virtual bool ReadDataBlocks(TqvBaseTransaction* aTransaction, uint32_t aFirst, uint32_t aCount, uint8_t* aBuffer);
  virtual void CheckDataBlock(const uint8_t* aData, uint32_t aBlock);
  // Drops cached state when aTransaction changed it last.
  virtual void FlushHeap(TqvBaseTransaction* aTransaction) = 0;
  virtual const char* GetDataBlockSignature() const;

  // Changes of one segment inside a block pinned for update, made through
  // the block heap on behalf of aTransaction (the heap follows the block's
  // free space).
  uint8_t* ResizeSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, uint16_t aLength,
                         uint32_t aSegment);
  void FreeSegment(TqvBaseTransaction* aTransaction, TqvPinnedBlock& aBlock, uint32_t aSegment);

  TqvBaseBlockHeapEngine* GetBlockHeap() const noexcept { return fBlockHeap.get(); }
  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }
  TqvHeapHeaderHandler* GetHeaderHandler() const noexcept { return fHandler.get(); }
  uint16_t GetLargestSegmentSize() const { return fBlockHeap->GetLargestSegmentSize(); }

 protected:
  // The transaction on whose behalf the block heap changes blocks; set for
  // the length of an operation.
  TqvBaseTransaction* fCurrentTransaction = nullptr;
  class TCurrentTransaction {
   public:
    TCurrentTransaction(TqvBaseHeapEngine& aEngine, TqvBaseTransaction* aTransaction)
        : fEngine(aEngine), fPrevious(aEngine.fCurrentTransaction)
    {
      aEngine.BeginChange(aTransaction);
      aEngine.fCurrentTransaction = aTransaction;
    }
    ~TCurrentTransaction() { fEngine.fCurrentTransaction = fPrevious; }
    TCurrentTransaction(const TCurrentTransaction&) = delete;
    TCurrentTransaction& operator=(const TCurrentTransaction&) = delete;

   private:
    TqvBaseHeapEngine& fEngine;
    TqvBaseTransaction* fPrevious;
  };
  // Called when an operation of aTransaction is about to change blocks;
  // nothing in the base.
  virtual void BeginChange(TqvBaseTransaction* aTransaction);

 private:
  TqvBlockAccess* fBlockAccess;
  TqvHeapHeaderHandlerPtr fHandler;
  TqvBlockHeapEnginePtr fBlockHeap;
};

// Unit start and end: the family is registered with the families of
// sub-engines, and removed.
void qvsrHeapEngineBaseInitialize();
void qvsrHeapEngineBaseFinalize();

}  // namespace quill
