// Record engines: the sub-engine family that stores the records of one table
// in the table's file and addresses each record by its record reference
// number (TqvRefNr). The table's record descriptor names the engine
// ("ft4jGfqqqii" and "Static": fixed slots in data blocks; "Variable":
// compressed records in a heap). Cursors insert, read, change, delete and
// walk records only through this interface; indices and bookmarks keep
// RefNrs.
//
// RefNr: 8 bytes, the low 32 bits the slot (or heap segment) in its block,
// counted from 1, the high 32 bits the block number; 0 means no record. A
// record keeps its RefNr for life. Compared as a whole, RefNrs are signed
// 64-bit numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrSubEngineBase.h"

namespace quill {

class TqvBaseRecordEngine;
class TqvBaseRecordDescriptor;
class TqvBaseFilterEngine;
class TqvBaseTransaction;
class TqvBlockAccess;

QV_DECLARE_EXCEPTION(EqvBaseRecordEngineException, EqvBaseSubEngineException)

using TqvRefNr = int64_t;

constexpr TqvRefNr qvMakeRefNr(uint32_t aBlock, uint32_t aSlot) noexcept
{
  return TqvRefNr(uint64_t(aBlock) << 32 | aSlot);
}
constexpr uint32_t qvRefNrSlot(TqvRefNr aRefNr) noexcept
{
  return uint32_t(uint64_t(aRefNr));
}
constexpr uint32_t qvRefNrBlock(TqvRefNr aRefNr) noexcept
{
  return uint32_t(uint64_t(aRefNr) >> 32);
}

// The block accesses of a table, one per file of its dictionary, by file
// number.
using TqvBlockAccessList = std::vector<TqvBlockAccess*>;

// Called for a record a walk hands over: the caller's parameter, the
// record and its RefNr (0 from ScanBlockRecords). 1 stops the walk.
using TqvRecordCallback = std::function<uint8_t(void* aParameter, const uint8_t* aRecord, TqvRefNr aRefNr)>;
// Called by ForEachRecord with each record, which it may change in place;
// a result other than 0 ends the walk and is raised as the engine's error.
using TqvRecordVisitor = std::function<TqvErrorCode(uint8_t* aRecord)>;

using TqvRecordEnginePtr = std::unique_ptr<TqvBaseRecordEngine>;

// Class record of record engines: the virtual constructor and the
// adjustment of a dictionary to the engine.
struct TqvRecordEngineClass : TqvSubEngineClass {
  TqvBaseRecordEngine* (*Create)(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                                 const TqvBlockAccessList& aBlockAccesses);
  // Raises the block size of the record descriptor's file until a record
  // fits (nothing in the base).
  void (*AdjustDictionary)(TqvBaseTableDescriptor* aTable);
};

// Argument conventions of the walks:
// - a filter that is not active counts as none; an active one decides per
//   record (MatchRecord);
// - a record pointer (aRecordPtr) that is given and points at a buffer
//   receives a copy of each record handed over; one that is given but
//   nullptr is set to an image of the engine's, valid while the callback
//   runs; nullptr returns nothing.
// Long walks call the thread's time-out check before each next block and
// every 1000 slots.
// The data block a walk over records in index order keeps pinned between
// records: the next record read through the hold comes from the same block
// without a fetch, as long as the buffer manager's view stamp shows that no
// image a reader may see has changed since (and the transaction is the
// same). Released with the hold.
class TqvRecordBlockHold {
 public:
  void Release() noexcept
  {
    fBlock.Release();
    fTransaction = nullptr;
  }
  // The pinned data of block aBlock when it is still what a fetch in
  // aTransaction would answer; nullptr otherwise. Asked once per step of a
  // walk: inline, with the block's number and manager kept beside it.
  uint8_t* Find(TqvBaseTransaction* aTransaction, uint32_t aBlock) const noexcept
  {
    if (!fBlock || fNumber != aBlock || fTransaction != aTransaction || fManager->GetViewStamp() != fStamp)
      return nullptr;
    return fBlock.Data();
  }
  // Keeps aBlock, fetched in aTransaction after the stamp aStamp was read.
  void Keep(TqvPinnedBlock&& aBlock, TqvBaseTransaction* aTransaction, uint64_t aStamp) noexcept
  {
    fBlock = std::move(aBlock);
    fTransaction = aTransaction;
    fStamp = aStamp;
    fNumber = fBlock.BlockNumber();
    fManager = fBlock.Manager();
  }
  // The view stamp read before the held block was fetched.
  uint64_t GetStamp() const noexcept { return fStamp; }
  // The held block's number and file (0 and nullptr when none is held).
  uint32_t GetNumber() const noexcept { return fBlock ? fNumber : 0; }
  TqvBaseFile* GetFile() const noexcept { return fBlock.File(); }
  // One more pin of the held block (empty when none is held).
  TqvPinnedBlock Share() const noexcept { return fBlock.Share(); }
  // The held block pinned for update in aTransaction without a lookup, when
  // its image already is the one a fetch for update would answer unchanged
  // (TqvBufferManager::PinForUpdate); empty otherwise.
  TqvPinnedBlock PinForUpdate(TqvBaseTransaction* aTransaction) const
  {
    return fBlock ? fManager->PinForUpdate(fBlock, aTransaction) : TqvPinnedBlock();
  }
  // PinForUpdate that hands the held pin itself over (the hold is empty
  // after); the hold stays as it is when the answer is empty.
  TqvPinnedBlock TakeForUpdate(TqvBaseTransaction* aTransaction)
  {
    if (!fBlock)
      return {};
    TqvPinnedBlock block = fManager->TakeForUpdate(fBlock, aTransaction);
    if (block)
      fTransaction = nullptr;
    return block;
  }
  // The pinned block taken out; the hold is empty after.
  TqvPinnedBlock Take() noexcept
  {
    fTransaction = nullptr;
    return std::move(fBlock);
  }

 private:
  TqvPinnedBlock fBlock;
  TqvBaseTransaction* fTransaction = nullptr;
  uint64_t fStamp = 0;
  uint32_t fNumber = 0;
  TqvBufferManager* fManager = nullptr;
};

class TqvBaseRecordEngine : public TqvBaseSubEngine {
  QV_CLASS_META(TqvBaseRecordEngine, TqvRecordEngineClass)
 public:
  // With a transaction the engine is creating a new table (and makes its
  // header section); without one it opens an existing table.
  TqvBaseRecordEngine(TqvBaseRecordDescriptor* aDescriptor, TqvBaseTransaction* aTransaction,
                      const TqvBlockAccessList& aBlockAccesses);

  // Class functions.
  static platform::TStringList** GetEngineList();
  // The class registered under the record descriptor's engine name (15503
  // "Unknown Record engine") adjusts the table; nothing without a record
  // descriptor.
  static void CheckDictionary(TqvBaseTableDescriptor* aTable);
  static void AdjustDictionary(TqvBaseTableDescriptor* aTable);
  static TqvRecordEnginePtr CreateForDictionary(TqvBaseTableDescriptor* aTable, const TqvBlockAccessList& aBlockAccesses,
                                                TqvBaseTransaction* aTransaction);
  // nullptr for no descriptor; 15503 for an unknown engine name.
  static TqvRecordEnginePtr CreateForDescriptor(TqvBaseRecordDescriptor* aDescriptor,
                                                const TqvBlockAccessList& aBlockAccesses,
                                                TqvBaseTransaction* aTransaction);

  virtual void AddRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, const uint8_t* aRecord) = 0;
  // Adds aCount records one after the other, as that many AddRecord calls
  // would (the same slots, in the same order); aRefNrs gets their numbers.
  // An engine may keep the block it fills from one record to the next. The
  // base calls AddRecord per record.
  virtual void AddRecords(TqvBaseTransaction* aTransaction, const uint8_t* const* aRecords, size_t aCount,
                          TqvRefNr* aRefNrs);
  virtual void DeleteRecord(TqvBaseTransaction* aTransaction, TqvRefNr aRefNr) = 0;
  // The record after aFrom (the first for 0), copied into aRecord when
  // given; aRefNr 0 when there is none.
  virtual void GetNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                             TqvRefNr aFrom) = 0;
  virtual void GetPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, uint8_t* aRecord,
                              TqvRefNr aFrom) = 0;
  virtual void ReadRecord(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr aRefNr) = 0;
  virtual void ModifyRecord(TqvBaseTransaction* aTransaction, const uint8_t* aNewRecord, uint8_t* aOldRecord,
                            TqvRefNr aRefNr) = 0;
  virtual void GetRecordCount(TqvBaseTransaction* aTransaction, int32_t& aCount) = 0;
  // True when the table holds no record and the records added from now on
  // are walked in the order they were added, as in a new table; false
  // where the engine cannot tell.
  virtual bool IsEmptyInAddOrder(TqvBaseTransaction* aTransaction);
  // True when the table holds one record, the first a new table takes, and
  // deleting it leaves the table as IsEmptyInAddOrder wants it; false
  // where the engine cannot tell. When true and aRecord is given, the
  // record's bytes (GetRecordLength of them) are copied there; when true
  // and aRefNr is given, the record's RefNr goes there.
  virtual bool HoldsFirstAddedOnly(TqvBaseTransaction* aTransaction, uint8_t* aRecord, TqvRefNr* aRefNr = nullptr);
  // Visits the records the filter accepts from the first (the last); stops
  // at the first callback answer 1 with that record's RefNr, else 0.
  virtual void FindNextRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                              void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) = 0;
  virtual void FindPriorRecord(TqvBaseTransaction* aTransaction, TqvRefNr& aRefNr, TqvBaseFilterEngine* aFilter,
                               void* aParameter, const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) = 0;
  // 0 with the 1-based position of the record among those the filter
  // accepts (counted from the end with aFromEnd); 8709 when the record is
  // missing or filtered out, 8706 when the walk ends before it.
  virtual TqvErrorCode GetRecordPosition(TqvBaseTransaction* aTransaction, TqvBaseFilterEngine* aFilter,
                                         bool aFromEnd, int32_t& aPosition, TqvRefNr aRefNr) = 0;
  // 0 and the record at the 1-based position, or 8706 beyond the records.
  virtual TqvErrorCode GotoRecordPosition(TqvBaseTransaction* aTransaction, int32_t aPosition, bool aFromEnd,
                                          TqvBaseFilterEngine* aFilter, TqvRefNr& aRefNr) = 0;
  // The owner id of the engine's blocks.
  virtual int32_t GetBlockOwnerID() = 0;
  // Hands over every record of one block image read straight from the
  // disk (table recovery); an image of another kind or block yields 0.
  // Answers the last callback result.
  virtual uint8_t ScanBlockRecords(const uint8_t* aImage, uint32_t aBlockNumber, void* aParameter,
                                   const TqvRecordCallback& aCallback, uint8_t** aRecordPtr) = 0;
  // Reads one record; when the filter (which must be active, if given)
  // accepts it, sets aRecordPtr to the engine's image and answers the
  // callback's result; else 0.
  virtual uint8_t ProcessRecord(TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr, TqvBaseFilterEngine* aFilter,
                                void* aParameter, const TqvRecordCallback& aCallback, TqvRefNr aRefNr) = 0;
  // ReadRecord and ProcessRecord for walks that read record after record:
  // an engine may keep the data block in aHold for the next record. The
  // base forwards (and keeps nothing).
  virtual void ReadRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t* aRecord,
                          TqvRefNr aRefNr);
  virtual uint8_t ProcessRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, uint8_t** aRecordPtr,
                                TqvBaseFilterEngine* aFilter, void* aParameter, const TqvRecordCallback& aCallback,
                                TqvRefNr aRefNr);
  // DeleteRecord of a record read with aHold: an engine may change the
  // block the hold keeps in place of fetching it again. The hold is empty
  // after. The base forwards.
  virtual void DeleteRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  // The bytes of record aRefNr where they are stored, valid while aHold
  // keeps their block (until the next call with the hold): a walk that
  // looks at most records without keeping them copies none. nullptr from
  // an engine that keeps no records in place (the base); the caller reads
  // the record then.
  virtual const uint8_t* HeldRecord(TqvRecordBlockHold& aHold, TqvBaseTransaction* aTransaction, TqvRefNr aRefNr);
  virtual void ForEachRecord(TqvBaseTransaction* aTransaction, const TqvRecordVisitor& aVisitor) = 0;
  // Drops cached heap state at the end of a transaction level; nothing in
  // the base.
  virtual void FlushHeap(TqvBaseTransaction* aTransaction);

  TqvBlockAccess* GetBlockAccess() const noexcept { return fBlockAccess; }
  int32_t GetRecordLength() const noexcept { return fRecordLength; }

 protected:
  // aFilter when it is active, else nullptr.
  static TqvBaseFilterEngine* ActiveFilter(TqvBaseFilterEngine* aFilter);
  // Hands a record over through a record pointer (see above).
  void HandOver(uint8_t** aRecordPtr, const uint8_t* aRecord);
  uint8_t* GetWorkBuffer() noexcept { return fWorkBuffer.data(); }

 private:
  TqvBlockAccess* fBlockAccess;
  int32_t fRecordLength;
  std::vector<uint8_t> fWorkBuffer;
};

// Counts the steps of a long walk and calls the time-out check before each
// next block and every 1000 slots.
class TqvWalkTimeout {
 public:
  void NextBlock();
  void NextSlot();

 private:
  uint32_t fSlots = 0;
};

// The places of the blocks of a record engine's chain of data blocks. A
// walk of single steps (one call per record) may start from any RefNr a
// caller holds, also one inside a ring of blocks whose links answer each
// other but which the chain's first block does not reach; no count of one
// call bounds such a walk. So each step along a link (whose two blocks
// answer each other) is checked against the places kept for its blocks:
// walking forwards the places must rise, backwards fall. A block without a
// place takes the one next to its known neighbour, and so does the last
// block of the chain (blocks are appended there, also blocks used before
// elsewhere). A step that fits nothing, or between two blocks without
// places, finds the places again: a walk of the chain from its first block
// (links answered both ways, at most the file's block count); then both
// blocks must have places, in the right order. Around a ring the places
// cannot keep rising (it has no last block), so a walk in a ring fails
// within two rounds; a walk along the chain finds the places about once.
class TqvChainPlaces {
 public:
  // A step from block aFrom to block aTo; aAtEnd: the later block of the
  // two in chain order is the chain's last (its next link is 0).
  // aLinks(block, next, prior) reads the links of a block (and may raise).
  template <class TLinks>
  bool Check(uint32_t aFrom, uint32_t aTo, bool aBackwards, bool aAtEnd, uint32_t aFirst, uint32_t aLimit,
             TLinks&& aLinks)
  {
    // In chain order: aEarlier before aLater.
    const uint32_t earlier = aBackwards ? aTo : aFrom;
    const uint32_t later = aBackwards ? aFrom : aTo;
    if (Fits(earlier, later, aAtEnd))
      return true;
    // Find the places again.
    std::fill(fPlace.begin(), fPlace.end(), kNone);
    uint32_t block = aFirst;
    uint32_t previous = 0;
    for (uint32_t place = 0; block != 0 && place < aLimit && Place(block) == kNone; ++place) {
      uint32_t next = 0;
      uint32_t prior = 0;
      aLinks(block, next, prior);
      if (prior != previous)
        break;
      Keep(block, place);
      previous = block;
      block = next;
    }
    const uint32_t a = Place(earlier);
    const uint32_t b = Place(later);
    return a != kNone && b != kNone && a < b;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t Place(uint32_t aBlock) const noexcept { return aBlock < fPlace.size() ? fPlace[aBlock] : kNone; }
  void Keep(uint32_t aBlock, uint32_t aPlace)
  {
    if (aBlock >= fPlace.size())
      fPlace.resize(size_t(aBlock) + 1024, kNone);
    fPlace[aBlock] = aPlace;
  }
  bool Fits(uint32_t aEarlier, uint32_t aLater, bool aAtEnd)
  {
    const uint32_t a = Place(aEarlier);
    const uint32_t b = Place(aLater);
    if (a != kNone && (b == kNone || aAtEnd)) {
      if (a + 1 >= kNone)
        return false;
      Keep(aLater, a + 1);
      return true;
    }
    if (a == kNone && b != kNone && b > 0) {
      Keep(aEarlier, b - 1);
      return true;
    }
    return a != kNone && b != kNone && a < b;
  }

  // Per block its place on the chain (0: the first block); kNone: none.
  std::vector<uint32_t> fPlace;
};

// Unit start and end: the family joins the families that check
// dictionaries, and leaves them.
void qvsrRecordEngineBaseInitialize();
void qvsrRecordEngineBaseFinalize();

}  // namespace quill
