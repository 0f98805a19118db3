// The variable record engine ("Variable"): every record is one segment of a
// heap, usually compressed by the table's record compression engine, so that
// a record takes only the space its values need. A record's RefNr is the
// address of its segment (segment number, heap data block). When a changed
// record no longer fits in its block, its data moves to another block and
// the record's own segment becomes a 9-byte forwarding record, so the RefNr
// never changes. The heap data blocks form a doubly linked chain that the
// walks follow; the engine's header handler keeps that chain and the heap
// map's first block in the engine's header section.
//
// Header section (the record descriptor's, "Record" by default; 24 bytes,
// signed 32-bit little-endian):
//   0  number of records           8  last heap data block (0: none)
//   4  first heap data block       12 first heap map block (0: none)
//      (0: none)                   16 not used (8 bytes)
// Heap data block "QVHD" (owner id = the heap descriptor's id):
//   16 4  next heap data block (0: last)   24 2  live segments
//   20 4  prior heap data block (0: first) 26 2  not used
//   28 .. segment area and directory of the block heap
// Stored record (one segment):
//   0  flags: 1 moved record body (the data of a record whose RefNr names a
//             forwarding segment; walks skip it), 2 uncompressed (the data
//             is the record buffer, L bytes), 4 forwarding segment (exactly
//             9 bytes: the flags, then the body's segment number and block
//             number, unsigned 32-bit), 8 padded (the data was raised to 9
//             bytes; for a compressed record its last byte holds the number
//             of pad bytes)
//   1  the data: the compression engine's output, or the record buffer
// Every record segment is at least 10 bytes, one more than a forwarding
// segment, so a record can always turn into one in place.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/qvsrHeapEngineBase.h"
#include "engine/storage/qvsrRecordCompressionEngineBase.h"
#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill {

class TqvBaseFileHeaderAccess;
class TqvVariableRecordEngine;

QV_DECLARE_EXCEPTION(EqvVariableRecordEngineException, EqvBaseRecordEngineException)

// Keeps the chain of heap data blocks and the first heap map block in the
// variable record engine's header section.
class TqvVariableRecordHeapHeaderHandler : public TqvHeapHeaderHandler {
  QV_CLASS_META(TqvVariableRecordHeapHeaderHandler, TqvHeapHeaderHandlerClass)
 public:
  // aOwner is the variable record engine (its section offset).
  explicit TqvVariableRecordHeapHeaderHandler(TqvBaseSubEngine* aOwner);
  static TqvHeapHeaderHandler* Create(TqvBaseSubEngine* aOwner);

  // Appends the block to the chain.
  void BlockAdded(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader, TqvPinnedBlock& aBlock) override;
  // Unlinks the block from the chain; links that disagree raise 8962.
  void BlockRemoved(TqvBaseTransaction* aTransaction, TqvBaseFileHeaderAccess& aHeader,
                    TqvPinnedBlock& aBlock) override;
  // 24: the common block header and the chain links.
  uint16_t GetBlockHeaderSize() override;
  uint32_t GetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader) override;
  void SetFirstMapBlock(TqvBaseFileHeaderAccess& aHeader, uint32_t aBlock) override;

 private:
  int32_t fSectionOffset;
};

class TqvVariableRecordEngine : public TqvBaseRecordEngine {
  QV_CLASS_META(TqvVariableRecordEngine, TqvRecordEngineClass)
 public:
  // The descriptor must be a heap record descriptor with a heap descriptor
  // (10004); with a transaction the 24-byte section is created, else found.
  TqvVariableRecordEngine(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                          const TqvBlockAccessList& aBlockAccesses);
  ~TqvVariableRecordEngine() override;
  static TqvBaseRecordEngine* Create(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                     const TqvBlockAccessList& aBlockAccesses);
  // A heap record descriptor with a heap descriptor (10004), both checked by
  // their families; the smallest block-size index whose usable size holds
  // L + 25 bytes becomes the least of the record file (15495 when none
  // does).
  static void AdjustDictionary(TqvBaseTableDescriptor* aTable);
  static const TqvHeapHeaderHandlerClass& GetHeapHeaderHandlerClass();

  // A record whose stored form does not fit a heap segment is refused with
  // 15495 before anything changes.
  void AddRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord) override;
  // Frees the record's segment and, for a moved record, its body.
  void DeleteRecord(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) override;
  void GetNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord, TqvRefNr aFrom) override;
  void GetPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord, TqvRefNr aFrom) override;
  void ReadRecord(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr aRefNr) override;
  // In place when the block has room, else the data moves to another block
  // and the record's segment forwards to it; the RefNr stays. 15412 for the
  // address of a moved body.
  void ModifyRecord(TqvBaseTransaction* aTransaction, const uint8_t* aNewRecord, uint8_t* aOldRecord,
                    TqvRefNr aRefNr) override;
  void GetRecordCount(TqvBaseTransaction* aTransaction, int32_t& aCount) override;
  // The record is handed to the callback only when a filter is active or a
  // record pointer is given (else nullptr).
  void FindNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                      void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  void FindPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                       void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  TqvErrorCode GetRecordPosition(TqvBaseTransaction* aTransaction, TqvBaseFilterEngine* aFilter, bool aFromEnd,
                                 int32_t& aPosition, TqvRefNr aRefNr) override;
  TqvErrorCode GotoRecordPosition(TqvBaseTransaction* aTransaction, int32_t aPosition, bool aFromEnd,
                                  TqvBaseFilterEngine* aFilter, TqvRefNr& aRefNr) override;
  // The heap descriptor's id.
  int32_t GetBlockOwnerID() override;
  // Forwarding segments are skipped and moved bodies included, so every
  // record of the block is visited once; a damaged directory ends the scan
  // and a record that cannot be decoded is skipped.
  uint8_t ScanBlockRecords(const uint8_t* aImage, uint32_t aBlockNumber, void* aParameter,
                           const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  uint8_t ProcessRecord(TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr, TqvBaseFilterEngine* aFilter,
                        void* aParameter, const TqvRecordCallback& aCallback, TqvRefNr aRefNr) override;
  // 12289 "Capability not supported."
  void ForEachRecord(TqvBaseTransaction* aTransaction, const TqvRecordVisitor& aVisitor) override;
  // Passes the end of a transaction level on to the heap.
  void FlushHeap(TqvBaseTransaction* aTransaction) override;

  // A header handler of GetHeapHeaderHandlerClass for this engine.
  TqvHeapHeaderHandlerPtr CreateHeapHeaderHandler();

  int32_t GetSectionOffset() const noexcept { return fSectionOffset; }
  TqvBaseHeapEngine* GetHeapEngine() const noexcept { return fHeap.get(); }
  TqvBaseRecordCompressionEngine* GetCompressionEngine() const noexcept { return fCompression.get(); }

 private:
  // The stored form of a record: flags, data and pad bytes.
  struct TStoredForm {
    uint8_t Flags = 0;
    const uint8_t* Data = nullptr;
    uint32_t Length = 0;
    uint32_t Pad = 0;
    uint32_t Total() const noexcept { return 1 + Length + Pad; }
  };
  TStoredForm BuildStoredForm(const uint8_t* aRecord);
  // Decodes a record segment (not a forwarding one) into aRecord (8962
  // for a segment that cannot hold it).
  void Decode(const uint8_t* aSegment, uint16_t aLength, uint8_t* aRecord, uint32_t aBlock);
  // Decodes the record at a segment, following a forwarding segment to its
  // body.
  void DecodeRecord(TqvBaseTransaction* aTransaction, const uint8_t* aSegment, uint16_t aLength, uint8_t* aRecord,
                    uint32_t aBlock);
  // The body a forwarding segment names (a moved body; 8962 otherwise).
  TqvHeapSegment FollowForward(TqvBaseTransaction* aTransaction, const uint8_t* aSegment, uint16_t aLength,
                               bool aForUpdate, uint32_t aBlock, uint32_t& aHops);
  // Frees the body a forwarding segment names, and any forwarding behind it.
  void DeleteBody(TqvBaseTransaction* aTransaction, const uint8_t* aSegment, uint16_t aLength, uint32_t aBlock,
                  uint32_t& aHops);
  // Walks the chain forwards or backwards over the records (moved bodies
  // skipped) after aFrom (from the chain's end for 0); aVisit answers true
  // to stop.
  template <class TVisit>
  void Walk(TqvBaseTransaction* aTransaction, bool aBackwards, TqvRefNr aFrom, bool aLong, TVisit&& aVisit);
  void FindRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter, void* aParameter,
                  const TqvRecordCallback& aCallback, uint8_t** aRecordPtr, bool aBackwards);
  // Where a walk hands a decoded record: the caller's buffer, or the
  // engine's image (given back through the record pointer).
  uint8_t* ImageFor(uint8_t** aRecordPtr);
  void AddToCount(TqvBaseTransaction* aTransaction, int32_t aDelta);
  [[noreturn]] void RaiseTooBig() const;
  [[noreturn]] void RaiseDamaged(uint32_t aBlock) const;

  int32_t fSectionOffset = 0;
  TqvHeapEnginePtr fHeap;
  TqvRecordCompressionEnginePtr fCompression;
  std::vector<uint8_t> fWorkBuffer;
  std::vector<uint8_t> fPadBuffer;
  std::vector<uint8_t> fImage;
  TqvChainPlaces fChain;
};

// Unit start and end: registers the engine as "Variable" and removes it.
void qvseRecordEngineVariableInitialize();
void qvseRecordEngineVariableFinalize();

}  // namespace quill
