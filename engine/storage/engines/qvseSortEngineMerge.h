// The merge sort engine: records are gathered in a buffer of 1 MiB at steps
// of the slot length; a full buffer is sorted (an in-place quicksort of the
// slot numbers; the records do not move) and written to a temporary table
// as a sorted run. Reading merges the runs five at a time: while more than
// five exist, the oldest five are merged into a new run at the end of the
// list; the last five or fewer are merged while the records are read. When
// everything fits in the buffer, no temporary table is made and the records
// are read from memory. Records with equal keys come out in no particular
// order.
//
// States: 0 new, 1 putting, 2 reading (from the first GetNext, Iterate or
// IterateGroup on; Put is then an assertion failure). Errors of the
// temporary tables are answered by Put and by the first read (when it
// writes the last run); while runs are merged they raise
// EqvMergeSortEngineException with their code. Once reading has failed,
// every later read fails with the same code (GetNext answers it, Iterate
// and IterateGroup raise it), so that no caller takes the records read so
// far for all of them. The sort checks the calling thread's time-out
// (15461) after every 100 exchanges of one partition, and an intermediate
// merge after every 1000 records.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/engines/qvsrSortEngineBase.h"
#include "engine/storage/engines/qvsrTemporaryTable.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvMergeSortEngineException, EqvBaseSortEngineException)

// The bytes of the record buffer, and the number of runs merged at once.
inline constexpr int32_t qvSortBufferSize = 1048576;
inline constexpr int32_t qvSortMergeWidth = 5;

class TqvMergeSortEngine : public TqvBaseSortEngine {
  QV_CLASS_META(TqvMergeSortEngine, TqvSortEngineClass)
 public:
  TqvMergeSortEngine(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex, TqvDataDictionary* aDictionary);
  ~TqvMergeSortEngine() override;
  static TqvBaseSortEngine* Create(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                                   TqvDataDictionary* aDictionary);

  TqvErrorCode GetNext(uint8_t* aRecord) override;
  TqvErrorCode Put(const uint8_t* aRecord) override;
  int32_t Iterate(uint8_t** aRecordPtr, uint8_t* aNewKey, const TqvSortCallback& aCallback, void* aValue) override;
  int32_t IterateGroup(uint8_t** aRecordPtr, const TqvSortCallback& aCallback, void* aValue) override;

  // Records the buffer holds: 1,048,576 div the slot length (at least 1).
  int32_t GetSlotCapacity() const noexcept { return fSlotCapacity; }
  int32_t GetState() const noexcept { return fState; }
  // Records put since creation.
  int64_t GetTotalCount() const noexcept { return fTotalCount; }

 private:
  // A run being merged, with its current record.
  struct TMergeCursor {
    TqvTemporaryCursorPtr Run;
    std::vector<uint8_t> Record;
  };

  uint8_t* Slot(int32_t aSlot) const noexcept { return fBuffer.get() + size_t(aSlot) * size_t(fSlotLength); }
  bool Less(const uint8_t* aRecord1, const uint8_t* aRecord2) const;
  void SortBuffer();
  TqvErrorCode WriteRun();
  // Reading starts: the last run is written and the runs are merged down to
  // at most five merge cursors. 0, 8706 when nothing was put, or the code
  // of a failure (which is kept).
  TqvErrorCode Finish();
  TqvErrorCode DoFinish();
  void OpenMergeCursors();
  // The merge cursor with the smallest current record (the earlier one on
  // ties); -1 when none is left.
  int32_t Smallest() const;
  // Copies the current record of merge cursor aIndex into aTarget and moves
  // the cursor on; a cursor at its end is freed with its run and the last
  // merge cursor takes its place.
  void TakeFrom(int32_t aIndex, uint8_t* aTarget);
  // The next record in order, or nullptr at the end. From memory, the
  // record's slot; while merging, the record taken into the work buffer
  // that does not hold the record before it.
  uint8_t* NextRecord();
  // The record read before the next one, nullptr when there is none.
  const uint8_t* PreviousRecord() const;
  int32_t DoIterate(uint8_t** aRecordPtr, uint8_t* aNewKey, bool aGroup, const TqvSortCallback& aCallback,
                    void* aValue);

  int32_t fSlotCapacity = 0;
  std::unique_ptr<uint8_t[]> fBuffer;
  std::vector<int32_t> fOrder;
  int32_t fWriteOffset = 0;
  int32_t fRecordCount = 0;
  int32_t fReadPosition = 0;
  int64_t fTotalCount = 0;
  int32_t fState = 0;
  TqvErrorCode fFailure = 0;
  // Runs not being merged, oldest first.
  std::vector<TqvTemporaryCursorPtr> fRuns;
  std::vector<TMergeCursor> fMergeCursors;
  // While merging: two work buffers, the one at fPrevious holding the
  // record read last when fHasPrevious.
  std::vector<uint8_t> fWork[2];
  int32_t fPrevious = 0;
  bool fHasPrevious = false;
};

// Unit start and end: sets qvSortEngineClass to TqvMergeSortEngine when it
// is unset; clears it when it still names that class.
void qvseSortEngineMergeInitialize();
void qvseSortEngineMergeFinalize();

}  // namespace quill
