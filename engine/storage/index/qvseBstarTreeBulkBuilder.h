// The bulk builder of the B*-tree index: fills an empty index from every
// record of its table at once. The (key, RefNr) entries are gathered in key
// containers, scratch areas of 4 MiB of the buffer manager that it may keep
// out of memory while they are not in use; Finish sorts each container,
// chains containers whose key ranges follow each other into runs, merges
// the shortest runs two at a time until at most two are left, and merges
// those straight into the tree builder, which writes the tree bottom-up,
// every node once, about 80 per cent full.
//
// Container entry (in memory, or the temporary storage while the buffer
// manager keeps the area out of memory): the key (key length bytes) at the
// start, the RefNr (signed 64-bit, little-endian) in the last 8 bytes; the
// entry size is key length + 8 rounded up to a multiple of 16.
//
// Entry order: the key engine's CompareKeysFull, equal keys by RefNr where
// the index allows duplicates. Two entries that the index cannot hold both
// (equal keys in a unique index or, in a unique-except-NULL index, equal
// keys without a NULL; or one record twice) raise EqvBaseBulkBuilder 9729
// with the key violation's text, from AddRecord (when a full container is
// sorted) or from Finish.
//
// The merges check the calling thread's time-out (15461) every 1000
// entries.
//
// Keys that are the records' RefNrs (the sequential access index) arriving
// in rising order, as a table's records are added, are in entry order
// already: the first of them (up to kDirectEntries) are kept in memory
// as their RefNrs alone and go straight into the leaves of the tree
// builder, with no container, sort or merge. An entry out of that order, or one past
// the limit, moves them into a container and the build goes on as above.
//
// An index is never left half-built: from the builder's creation until its
// Finish succeeds the index is marked for rebuilding in the transaction,
// so a build that fails or is abandoned (a failed read of the sorted
// records stops it before Finish) leaves an index that is refused (8965)
// until it is rebuilt, unless the transaction is rolled back. A Finish that
// fails after writing nodes frees them again and leaves the index empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

class TqvBufferManager;
class TqvStaticKeyBstarTreeIndexEngine;
class TqvKeyContainer;

class TqvStaticKeyBstarTreeIndexBulkBuilder : public TqvBaseIndexBulkBuilder {
  QV_CLASS_META(TqvStaticKeyBstarTreeIndexBulkBuilder, TqvIndexBulkBuilderClass)
 public:
  // The most RefNr entries kept in rising order outside the containers
  // (1 MiB of entries).
  static constexpr int32_t kDirectEntries = 65536;

  // The index must be empty (15511); it is marked for rebuilding.
  TqvStaticKeyBstarTreeIndexBulkBuilder(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);
  ~TqvStaticKeyBstarTreeIndexBulkBuilder() override;
  static TqvBaseIndexBulkBuilder* Create(TqvBaseTransaction* aTransaction, TqvBaseIndexEngine* aIndexEngine);

  // Builds the record's key (filters apply) into the next entry: 0 also for
  // a record outside the index; another BuildKey answer is answered.
  TqvErrorCode AddRecord(TqvRefNr aRefNr, const uint8_t* aRecord, TqvBaseTransaction* aTransaction) override;
  TqvErrorCode AddRecords(const TqvRefNr* aRefNrs, const uint8_t* const* aRecords, size_t aCount,
                          TqvBaseTransaction* aTransaction) override;
  // Sorts, merges and writes the tree; 0 (without keys the index stays
  // empty). Raises on a key violation or any failure.
  TqvErrorCode Finish(TqvBaseTransaction* aTransaction) override;

  // ---- For the containers and the tree builder
  TqvBufferManager* GetBufferManager() const noexcept { return fBufferManager; }
  TqvStaticKeyBstarTreeIndexEngine* GetTreeEngine() const noexcept { return fTreeEngine; }
  int32_t GetEntrySize() const noexcept { return fEntrySize; }
  int32_t GetEntriesPerContainer() const noexcept { return fEntriesPerContainer; }
  // Entry order; raises 9729 for two entries the index cannot hold both.
  // The same address compares equal.
  int32_t CompareEntries(const uint8_t* aEntry1, const uint8_t* aEntry2) const;
  // The key order alone.
  int32_t CompareKeys(const uint8_t* aEntry1, const uint8_t* aEntry2) const
  {
    return fKeys->CompareKeysFull(aEntry1, aEntry2);
  }
  // Whether two entries of equal keys are ordered by RefNr and never
  // refused (duplicates allowed, NULL or not), RefNrs apart.
  bool TiesGoByRefNr() const noexcept { return fAllowDuplicates && !fUniqueExceptNull; }
  static TqvRefNr EntryRefNr(const uint8_t* aEntry, int32_t aEntrySize) noexcept;

  // ---- Statistics of the last Finish, for tests
  int32_t GetContainerCount() const noexcept { return fContainerCount; }
  int32_t GetRunCount() const noexcept { return fRunCount; }
  int32_t GetMergeCount() const noexcept { return fMergeCount; }

 private:
  using TContainerPtr = std::unique_ptr<TqvKeyContainer>;
  using TRun = std::vector<TContainerPtr>;

  [[noreturn]] void Violation(const uint8_t* aEntry) const;
  TqvKeyContainer& Current();
  std::vector<TRun> FormRuns();
  void InsertRun(std::vector<TRun>& aRuns, TRun aRun) const;
  bool RunBefore(const TRun& aRun1, const TRun& aRun2) const;
  TRun MergeRuns(TRun aRun1, TRun aRun2);
  void WriteTree(TqvBaseTransaction* aTransaction, std::vector<TRun> aRuns, int64_t aTotal);
  // Writes the tree from the entries kept in rising RefNr order.
  void WriteDirect(TqvBaseTransaction* aTransaction);
  // Moves the entries kept in rising RefNr order into a container; the
  // build goes on through the containers.
  void SpillDirect();
  // The entry of aRecord as a container holds it: the key, blank up to the
  // entry's RefNr, then aRefNr; the key engine's code when it built none
  // (qvKeyNotInIndex: the record has no entry in the index).
  TqvErrorCode MakeEntry(uint8_t* aEntry, const uint8_t* aRecord, TqvRefNr aRefNr) const;
  // AddRecord's work, called without the virtual call by both.
  TqvErrorCode Add(TqvRefNr aRefNr, const uint8_t* aRecord);

  TqvBufferManager* fBufferManager;
  TqvStaticKeyBstarTreeIndexEngine* fTreeEngine;
  TqvBaseKeyEngine* fKeys;
  int32_t fEntrySize;
  int32_t fEntriesPerContainer;
  bool fAllowDuplicates;
  bool fUniqueExceptNull;
  // The containers filled so far, oldest first; the last one is filled.
  std::vector<TContainerPtr> fContainers;
  // RefNr keys kept while they arrive in rising order (see above): fDirect
  // until the first one out of order or past the limit. Only with a key
  // filter does a record's key have to be built to learn whether it is in
  // the index.
  bool fDirect = false;
  bool fKeysFiltered = false;
  std::vector<TqvRefNr> fDirectRefNrs;
  int64_t fTotal = 0;
  bool fMarked = false;
  int32_t fContainerCount = 0;
  int32_t fRunCount = 0;
  int32_t fMergeCount = 0;
};

// Unit start and end: names the builder as the B*-tree engine's bulk
// builder (TqvStaticKeyBstarTreeIndexEngine::SetBulkBuilderClass) and takes
// it back.
void qvseBstarTreeBulkBuilderInitialize();
void qvseBstarTreeBulkBuilderFinalize();

}  // namespace quill
