// Small containers of the query engine: a hash set of record reference
// numbers with union, intersection and difference (the row builder combines
// the rows found for the words of a full-text CONTAINS predicate with it),
// the block pool its entries come from, and the pool manager, a fixed-size
// arena of equally sized items in reserved address space that is made
// usable page by page (the hash join keeps its per-row entries there).
//
// None of them takes a lock: a query runs on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/foundation/qvllMemMan.h"

namespace quill {

using TqvSqlSetRefNr = int64_t;

// One entry of a set: the reference number and the next entry of its
// bucket's chain.
struct TqvSqlRefNrEntry {
  TqvSqlSetRefNr RefNr;
  TqvSqlRefNrEntry* Next;
};

// Hands out entry slots from blocks of 1024; slots are never given back one
// by one, the blocks all go together when the pool is freed.
class TqvSqlRefNrPool : public platform::TObject {
  QV_CLASS(TqvSqlRefNrPool)
 public:
  static constexpr int32_t kBlockSlots = 1024;

  TqvSqlRefNrPool() = default;
  TqvSqlRefNrPool(const TqvSqlRefNrPool&) = delete;
  TqvSqlRefNrPool& operator=(const TqvSqlRefNrPool&) = delete;
  ~TqvSqlRefNrPool() override;

  // The next free slot (uninitialised); a full newest block gets a new
  // block linked before it.
  TqvSqlRefNrEntry* GetEntry();
  // Blocks allocated so far.
  int32_t GetBlockCount() const noexcept { return fBlockCount; }

 private:
  // A block starts with the link to the block allocated before it.
  struct TBlock {
    TBlock* Previous;
    TqvSqlRefNrEntry Slots[kBlockSlots];
  };
  TBlock* fNewest = nullptr;
  // Starts full, so that the first request allocates a block.
  int32_t fUsed = kBlockSlots;
  int32_t fBlockCount = 0;
};

// A set of reference numbers in 16381 buckets (a prime), each a chain with
// the most recently added entry at its head. The bucket of a number is the
// number, taken as unsigned 64 bits, modulo 16381.
class TqvSqlRefNrSet : public platform::TObject {
  QV_CLASS(TqvSqlRefNrSet)
 public:
  static constexpr uint32_t kBucketCount = 16381;
  using TqvSqlRefNrCallback = std::function<void(TqvSqlSetRefNr aRefNr)>;

  TqvSqlRefNrSet();
  TqvSqlRefNrSet(const TqvSqlRefNrSet&) = delete;
  TqvSqlRefNrSet& operator=(const TqvSqlRefNrSet&) = delete;
  ~TqvSqlRefNrSet() override;

  bool Contains(TqvSqlSetRefNr aRefNr) const noexcept;
  // A number already contained is not added again.
  void Add(TqvSqlSetRefNr aRefNr);
  // Union: adds every number of aOther.
  void AddAll(const TqvSqlRefNrSet& aOther);
  // Every entry, buckets in ascending order, each chain from its head.
  void ForEach(const TqvSqlRefNrCallback& aCallback) const;
  // With aRemovePresent, unlinks every entry aOther contains (difference);
  // without, every entry aOther does not contain (intersection). Unlinked
  // entries stay in the pool until Clear.
  void Filter(const TqvSqlRefNrSet& aOther, bool aRemovePresent);
  // Frees the pool with all its blocks and empties every bucket.
  void Clear();
  // Entries now linked.
  int64_t GetCount() const noexcept { return fCount; }

 private:
  static uint32_t BucketOf(TqvSqlSetRefNr aRefNr) noexcept
  {
    return uint32_t(uint64_t(aRefNr) % kBucketCount);
  }

  std::array<TqvSqlRefNrEntry*, kBucketCount> fBuckets;
  std::unique_ptr<TqvSqlRefNrPool> fPool;
  int64_t fCount = 0;
};

// An arena of items of one size in a reserved address range, made usable
// one page at a time as items are handed out. Items are never freed singly;
// the whole range is released when the manager goes.
//
// The page size is the first multiple of 4096 not below the item size, and
// the item size is raised until it divides the page size, so no item
// crosses a page (12 becomes 16, 100 becomes 128, 5000 takes pages of 8192
// and becomes 8192). The range holds item count x item size bytes, computed
// in 64 bits and rounded up to whole pages; a range the address space
// cannot hold leaves the manager empty, and Alloc then answers nullptr, as
// it does once the last page is used up (callers take nullptr for "no more
// room").
class TqvSqlPoolManager : public TqvObject {
  QV_CLASS(TqvSqlPoolManager)
 public:
  TqvSqlPoolManager(uint32_t aItemSize, uint32_t aItemCount);
  TqvSqlPoolManager(const TqvSqlPoolManager&) = delete;
  TqvSqlPoolManager& operator=(const TqvSqlPoolManager&) = delete;
  ~TqvSqlPoolManager() override;

  // The next item, or nullptr when nothing is reserved or the range is
  // used up (or a page cannot be made usable).
  void* Alloc() noexcept;

  uint32_t GetItemSize() const noexcept { return fItemSize; }
  uint32_t GetPageSize() const noexcept { return fPageSize; }
  bool IsReserved() const noexcept { return fBase != nullptr; }
  // Bytes reserved (whole pages), 0 when nothing is.
  uint64_t GetReservedSize() const noexcept { return fReservedSize; }

 private:
  uint32_t fItemSize;
  uint32_t fPageSize;
  uint8_t* fBase = nullptr;
  uint8_t* fCommittedEnd = nullptr;
  uint8_t* fNext = nullptr;
  uint8_t* fEnd = nullptr;
  uint64_t fReservedSize = 0;
};

}  // namespace quill
