// The static record engine ("ft4jGfqqqii" and "Static", the default): every
// record lies in a fixed-size slot of a data block, so a read or change
// touches one block. Data blocks form a doubly linked chain in creation
// order; the blocks with a free slot form a second, singly linked list, and
// each block chains its own free slots (freed slots are reused last in,
// first out). Data blocks are never given back to the file.
//
// Geometry, from the usable block size U and the record length L (a length
// below 4 counts as 4, so that a free slot can hold its link):
//   records per block n = ((U - 32) x 8) div (L x 8 + 1)
//   bitmap size         = (n + 7) div 8
//   slot size S         = (U - bitmap size - 32) div n, then bits 0, 1, 2...
//                         cleared in turn while S stays at least L
//   slot area offset    = U - S x n
//
// Header section (the record descriptor's, "Record" by default; 20 bytes of
// signed 32-bit values):
//   0 records in the table      12 free slots in all data blocks
//   4 first data block (0: none) 16 first block of the free-slot list
//   8 last data block (0: none)     (0: none)
// Data block "QVDH" (after the common block header):
//   16 4  next data block (0: last)      28 2  first free slot, from 1
//   20 4  prior data block (0: first)          (0: block full)
//   24 4  next block of the free-slot     30 2  records in the block
//         list (0: end)                   32 .. used-slot bitmap (bit i of
//   slot k at slot area offset + (k-1) x S;     byte i div 8, from the least
//   a free slot holds the number of the next    significant: slot i + 1)
//   free slot of its block in its first 4 bytes (0 ends; the low 16 bits
//   count).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/storage/qvsrRecordEngineBase.h"

namespace quill {

class TqvBaseFileHeaderAccess;
class TqvPinnedBlock;

QV_DECLARE_EXCEPTION(EqvStaticRecordEngineException, EqvBaseRecordEngineException)

// The slot layout of a data block for a usable block size and a record
// length.
struct TqvStaticRecordGeometry {
  uint16_t RecordsPerBlock = 0;
  uint16_t BitmapSize = 0;
  uint16_t SlotSize = 0;
  uint16_t SlotAreaOffset = 0;
};
// RecordsPerBlock 0 when no record fits.
TqvStaticRecordGeometry qvStaticRecordGeometry(int32_t aUsableBlockSize, int32_t aRecordLength);

class TqvStaticRecordEngine : public TqvBaseRecordEngine {
  QV_CLASS_META(TqvStaticRecordEngine, TqvRecordEngineClass)
 public:
  // A file whose blocks hold no record of the table's length raises 15495.
  TqvStaticRecordEngine(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                        const TqvBlockAccessList& aBlockAccesses);
  static TqvBaseRecordEngine* Create(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                     const TqvBlockAccessList& aBlockAccesses);
  // The smallest block-size index whose usable size holds L + 33 bytes
  // becomes the least of the record file (15495 when none does).
  static void AdjustDictionary(TqvBaseTableDescriptor* aTable);

  void AddRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord) override;
  // The header is pinned once for the run and the block being filled stays
  // pinned until it is full.
  void AddRecords(TqvBaseTransaction* aTransaction, const uint8_t* const* aRecords, size_t aCount,
                  TqvRefNr* aRefNrs) override;
  void DeleteRecord(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) override;
  // The kept block serves when the transaction already changed it at its
  // current level (a delete after the first in a block).
  void DeleteRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) override;
  void GetNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord, TqvRefNr aFrom) override;
  void GetPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord, TqvRefNr aFrom) override;
  void ReadRecord(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr aRefNr) override;
  void ModifyRecord(TqvBaseTransaction* aTransaction, const uint8_t* aNewRecord, uint8_t* aOldRecord,
                    TqvRefNr aRefNr) override;
  void GetRecordCount(TqvBaseTransaction* aTransaction, int32_t& aCount) override;
  // No record, and either no data block yet or one block whose free slots
  // are chained in slot order (a new block, or one whose records were all
  // deleted in slot order after being added in it).
  bool IsEmptyInAddOrder(TqvBaseTransaction* aTransaction) override;
  // One record in the first slot of the one data block, the other slots
  // free and chained in slot order: a deleted record goes to the head of
  // its block's chain, so deleting it leaves the chain IsEmptyInAddOrder
  // wants.
  bool HoldsFirstAddedOnly(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr* aRefNr = nullptr) override;
  void FindNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                      void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  void FindPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                       void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  // Blocks without the target are skipped by their record count only when
  // no filter is active; under a filter every record is looked at.
  TqvErrorCode GetRecordPosition(TqvBaseTransaction* aTransaction, TqvBaseFilterEngine* aFilter, bool aFromEnd,
                                 int32_t& aPosition, TqvRefNr aRefNr) override;
  // The same rule for skipping blocks.
  TqvErrorCode GotoRecordPosition(TqvBaseTransaction* aTransaction, int32_t aPosition, bool aFromEnd,
                                  TqvBaseFilterEngine* aFilter, TqvRefNr& aRefNr) override;
  // 0 in a "QV!1" file, else the record descriptor's id.
  int32_t GetBlockOwnerID() override;
  uint8_t ScanBlockRecords(const uint8_t* aImage, uint32_t aBlockNumber, void* aParameter,
                           const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) override;
  uint8_t ProcessRecord(TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr, TqvBaseFilterEngine* aFilter,
                        void* aParameter, const TqvRecordCallback& aCallback, TqvRefNr aRefNr) override;
  // The held data block serves the next record in it.
  void ReadRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t* aRecord,
                  TqvRefNr aRefNr) override;
  uint8_t ProcessRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr,
                        TqvBaseFilterEngine* aFilter, void* aParameter, const TqvRecordCallback& aCallback,
                        TqvRefNr aRefNr) override;
  const uint8_t* HeldRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) override;
  void ForEachRecord(TqvBaseTransaction* aTransaction, const TqvRecordVisitor& aVisitor) override;

  const TqvStaticRecordGeometry& GetGeometry() const noexcept { return fGeometry; }
  int32_t GetSectionOffset() const noexcept { return fSectionOffset; }

 private:
  // 15409 / 15412 unless the RefNr names a slot of a block of the file.
  void ValidateRefNr(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  // 15412 unless the RefNr's slot lies in a block.
  void CheckSlot(TqvRefNr aRefNr) const;
  // The data block of a record for reading: the held one when it is still
  // valid, else fetched and held.
  const uint8_t* HeldRecordBlock(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  // The record's data in a block read for it (15412 for a free slot).
  const uint8_t* UsedSlot(const uint8_t* aBlock, TqvRefNr aRefNr) const;
  // A data block, checked (15409, 15413, and its counters against the
  // geometry: 8962). A block for update comes from the transaction's holds
  // when it is held (TqvBlockAccess::GetHeldBlock); with aHold it is held
  // from now on (the block that adds fill).
  TqvPinnedBlock FetchDataBlock(TqvBaseTransaction* aTransaction, uint32_t aNumber, bool aForUpdate,
                                bool aHold = false);
  // FetchDataBlock's checks of a data block's image.
  void CheckDataBlock(const uint8_t* aData, uint32_t aNumber) const;
  // Frees the slot of record aRefNr in its data block, fetched for update.
  void DeleteFromBlock(TqvBaseTransaction* aTransaction, uint8_t* aData, TqvRefNr aRefNr);
  // The data block of a record, its RefNr checked as ValidateRefNr does.
  TqvPinnedBlock FetchRecordBlock(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr, bool aForUpdate);
  TqvPinnedBlock NewDataBlock(TqvBaseFileHeaderAccess& aHeader, TqvBaseTransaction* aTransaction);
  bool SlotUsed(const uint8_t* aBlock, uint32_t aSlot) const noexcept;
  uint8_t* SlotData(uint8_t* aBlock, uint32_t aSlot) const noexcept;
  const uint8_t* SlotData(const uint8_t* aBlock, uint32_t aSlot) const noexcept;
  // True when the slots of aBlock from aFirst on are free and chained in
  // slot order, the last ending the chain.
  bool FreeSlotsChainedFrom(const uint8_t* aBlock, uint32_t aFirst) const noexcept;
  [[noreturn]] void RaiseDeleted(TqvRefNr aRefNr) const;
  [[noreturn]] void RaiseCorrupt(uint32_t aBlock) const;
  // The next block of a walk (0 at the end); aSteps counts the blocks
  // visited and stops a chain that loops.
  uint32_t NextInWalk(const uint8_t* aBlock, bool aBackwards, uint32_t& aSteps, uint32_t aLimit) const;
  uint8_t Visit(uint8_t** aRecordPtr, void* aParameter, const TqvRecordCallback& aCallback, const uint8_t* aSlot,
                TqvRefNr aRefNr);
  void FindRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter, void* aParameter,
                  const TqvRecordCallback& aCallback, uint8_t** aRecordPtr, bool aBackwards);
  void StepRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord, TqvRefNr aFrom,
                  bool aBackwards);

  // One record into the data block the transaction's last add left at the
  // head of the free-slot list, through the images of that block and of
  // the header block it holds (fAddImages): false, having changed nothing,
  // when they are not known or no longer usable.
  bool AddToKeptImages(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord);
  // The record into the first free slot of a data block with one, the
  // header section counting it; aFull when that was the block's last free
  // slot (the block then leaves the free-slot list).
  TqvRefNr PlaceRecord(uint8_t* aSection, uint8_t* aData, uint32_t aNumber, const uint8_t* aRecord, bool& aFull);

  TqvStaticRecordGeometry fGeometry;
  int32_t fSectionOffset = 0;
  bool fVersion1File = false;
  TqvChainPlaces fChain;
  // The images an add of a transaction wrote, valid while the transaction
  // (its LSN), its hold epoch and its level stamp are these: the held header
  // block and the held data block Number, then the head of the free-slot
  // list. One caller at a time uses them (Busy); others add as ever.
  struct TAddImages {
    std::atomic<bool> Busy{false};
    const TqvBaseTransaction* Transaction = nullptr;
    int64_t LSN = 0;
    uint64_t HeldEpoch = 0;
    uint64_t LevelStamp = 0;
    uint8_t* Header = nullptr;
    uint8_t* Block = nullptr;
    uint32_t Number = 0;
  };
  TAddImages fAddImages;
};

// Unit start and end: registers the engine as "ft4jGfqqqii" and "Static"
// and removes it.
void qvseRecordEngineStaticInitialize();
void qvseRecordEngineStaticFinalize();

}  // namespace quill
