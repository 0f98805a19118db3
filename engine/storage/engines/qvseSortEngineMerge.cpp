/*
 * Sorts records of equal length by moving slot numbers instead of records, first in memory and,
 * once the buffer overflows, through temporary tables. Put copies records into slots and calls
 * WriteRun when no slot is free. The first read calls Finish, which sorts the buffer or writes it
 * as the last run and then merges until few enough runs remain. From then on NextRecord takes
 * records from the merge cursors while there are any, else from the buffer through fOrder. The
 * read position is shared, so GetNext, Iterate and IterateGroup go on from where the last of them
 * stopped.
 */
#include "engine/storage/engines/qvseSortEngineMerge.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllConvertException.h"
#include "engine/foundation/qvsrTimeout.h"
#include "engine/storage/index/qvsrIndexEngineBase.h"

namespace quill {

QV_IMPLEMENT_CLASS_META(TqvMergeSortEngine, TqvBaseSortEngine, TqvSortEngineClass, &TqvMergeSortEngine::Create)

namespace {

constexpr int32_t kExchangesPerTimeoutCheck = 100;
constexpr int32_t kRecordsPerTimeoutCheck = 1000;
// The buffer has at most 1,048,576 slots, and the range sorted next is at most about half of the
// one before, so some 20 places are enough.
constexpr int32_t kSortStackSize = 32;
// Ranges of more than this many records take the median of three as pivot.
constexpr int32_t kMedianOfThreeAbove = 15;
constexpr uint8_t kNewKey = 0xFF;

}  // namespace

TqvMergeSortEngine::TqvMergeSortEngine(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                                       TqvDataDictionary* aDictionary)
    : TqvBaseSortEngine(aDatabase, aIndex, aDictionary)
{
  // A record longer than the buffer still gets a slot of its own.
  fSlotCapacity = std::max(1, qvSortBufferSize / fSlotLength);
  fBuffer = std::make_unique<uint8_t[]>(size_t(fSlotCapacity) * size_t(fSlotLength));
  fOrder.resize(size_t(fSlotCapacity));
  // Each work buffer is one slot long. Copies move fRecordLength bytes into places of fSlotLength
  // bytes, so the slot length must not be below the record length.
  for (std::vector<uint8_t>& work : fWork)
    work.resize(size_t(fSlotLength));
}

TqvMergeSortEngine::~TqvMergeSortEngine() = default;

TqvBaseSortEngine* TqvMergeSortEngine::Create(IqvTemporaryTableFactory* aDatabase, TqvIndexDescriptor* aIndex,
                                              TqvDataDictionary* aDictionary)
{
  return new TqvMergeSortEngine(aDatabase, aIndex, aDictionary);
}

bool TqvMergeSortEngine::Less(const uint8_t* aRecord1, const uint8_t* aRecord2) const
{
  // Strictly less: equal keys answer false, which makes both scans in SortBuffer stop at a record
  // equal to the pivot.
  return fKeyEngine->CompareRecordsSimple(aRecord1, aRecord2) < 0;
}

// ---------------------------------------------------------------------------
// Putting

TqvErrorCode TqvMergeSortEngine::Put(const uint8_t* aRecord)
{
  platform::Assert(fState != 2);
  fState = 1;
  // A full buffer is written only when one more record arrives, so exactly fSlotCapacity records
  // still sort without a temporary table. If WriteRun fails, the new record is neither stored nor
  // counted.
  if (fRecordCount == fSlotCapacity) {
    if (TqvErrorCode code = WriteRun())
      return code;
  }
  std::memcpy(fBuffer.get() + fWriteOffset, aRecord, size_t(fRecordLength));
  fWriteOffset += fSlotLength;
  ++fRecordCount;
  ++fTotalCount;
  return 0;
}

// Quicksort of the order array over the buffered records. Each range is
// partitioned around a pivot record (the middle one, or for larger ranges
// the median of the first, middle and last, which also guard both scans);
// the larger part waits on the stack, the smaller is sorted next, so the
// stack never holds more than log2(records) ranges.
void TqvMergeSortEngine::SortBuffer()
{
  int32_t* order = fOrder.data();
  // Each run starts from the identity order, because the slots are filled again from 0 after
  // WriteRun.
  for (int32_t i = 0; i < fRecordCount; ++i)
    order[i] = i;
  auto record = [&](int32_t aPosition) { return Slot(order[aPosition]); };
  auto exchange = [&](int32_t aA, int32_t aB) { std::swap(order[aA], order[aB]); };

  struct TRange {
    int32_t Low;
    int32_t High;
  };
  TRange stack[kSortStackSize];
  int32_t depth = 0;
  int32_t low = 0;
  int32_t high = fRecordCount - 1;
  for (;;) {
    // Ranges of one record or none are done. An empty buffer gives high = -1 and ends here at
    // once.
    if (low >= high) {
      if (depth == 0)
        return;
      --depth;
      low = stack[depth].Low;
      high = stack[depth].High;
      continue;
    }
    int32_t j = low;
    int32_t k = high;
    const int32_t m = j + (k - j + 1) / 2;
    // The pivot is held as the address of its slot, not as a position: exchanges move only numbers
    // in order, so it stays valid while the partition runs.
    const uint8_t* pivot;
    if (k - j + 1 > kMedianOfThreeAbove) {
      if (Less(record(m), record(j)))
        exchange(m, j);
      if (Less(record(k), record(j)))
        exchange(k, j);
      if (Less(record(k), record(m)))
        exchange(k, m);
      // The median is parked at high - 1. The scans then start at low + 1 and high - 2: the parked
      // pivot stops the upward one, and the record at low, which is not greater, stops the
      // downward one.
      exchange(m, k - 1);
      pivot = record(k - 1);
      j = low + 1;
      k = high - 2;
    } else {
      // Example with keys 5, 3, 4: the pivot is 3, the scans stop at positions 0 and 1, and the
      // exchange gives 3, 5, 4. That leaves j = 1 and k = 0, so the parts are 0..0 and 1..2.
      pivot = record(m);
    }
    int32_t exchanges = 0;
    for (;;) {
      while (Less(record(j), pivot))
        ++j;
      while (Less(pivot, record(k)))
        --k;
      if (j >= k)
        break;
      exchange(j, k);
      if (++exchanges % kExchangesPerTimeoutCheck == 0)
        TimeoutCheck();
      ++j;
      --k;
      // With j == k the loop goes round once more, since that record has not been compared with
      // the pivot yet.
      if (j > k)
        break;
    }
    int32_t leftHigh = k;
    int32_t rightLow = j;
    if (j == k) {
      // The record between the parts equals the pivot: it is in place.
      leftHigh = k - 1;
      rightLow = j + 1;
    }
    platform::Assert(depth < kSortStackSize);
    if (leftHigh - low > high - rightLow) {
      stack[depth++] = {low, leftHigh};
      low = rightLow;
    } else {
      stack[depth++] = {rightLow, high};
      high = leftHigh;
    }
  }
}

TqvErrorCode TqvMergeSortEngine::WriteRun()
{
  SortBuffer();
  TqvTemporaryCursorPtr run = fDatabase->CreateTemporary(TimeoutRemaining(), fRunDictionary.get());
  for (int32_t i = 0; i < fRecordCount; ++i)
    if (TqvErrorCode code = run->RecordInsert(Slot(fOrder[size_t(i)])))
      return code;
  // The run joins the list only when it is complete. Until then fRecordCount keeps its value, so
  // an insert that fails leaves the buffered records in place.
  fRuns.push_back(std::move(run));
  fRecordCount = 0;
  fWriteOffset = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Finishing and merging

TqvErrorCode TqvMergeSortEngine::Finish()
{
  if (fState == 2)
    return fFailure;
  // Until DoFinish succeeds, the buffer counts as read to its end, so a failed start can deliver
  // nothing from memory. The state changes before the work, so the work is not tried twice.
  fReadPosition = fRecordCount;
  fState = 2;
  TqvErrorCode code = 0;
  try {
    code = DoFinish();
  } catch (...) {
    fFailure = qvConvertException(std::current_exception());
    throw;
  }
  // The end of data is not kept as a failure: a later call answers 0, and NextRecord then finds no
  // record.
  if (code != 0 && code != qvErrEOF)
    fFailure = code;
  return code;
}

TqvErrorCode TqvMergeSortEngine::DoFinish()
{
  if (fRecordCount == 0 && fRuns.empty())
    return fTotalCount > 0 ? 0 : qvErrEOF;
  if (fRuns.empty()) {
    SortBuffer();
    fReadPosition = 0;
    return 0;
  }
  if (fRecordCount > 0) {
    if (TqvErrorCode code = WriteRun())
      return code;
  }
  fReadPosition = 0;
  // Each pass takes five runs and adds one, so the list shrinks by four: 13 runs become 9, then 5,
  // which are left for reading.
  while (fRuns.size() > size_t(qvSortMergeWidth)) {
    OpenMergeCursors();
    TqvTemporaryCursorPtr output = fDatabase->CreateTemporary(TimeoutRemaining(), fRunDictionary.get());
    // The first work buffer is free for this, as fHasPrevious is still false and no record has
    // been delivered.
    uint8_t* record = fWork[0].data();
    int64_t moved = 0;
    for (int32_t i = Smallest(); i >= 0; i = Smallest()) {
      TakeFrom(i, record);
      if (TqvErrorCode code = output->RecordInsert(record))
        throw EqvMergeSortEngineException(code);
      if (++moved % kRecordsPerTimeoutCheck == 0)
        TimeoutCheck();
    }
    fRuns.push_back(std::move(output));
  }
  OpenMergeCursors();
  return 0;
}

void TqvMergeSortEngine::OpenMergeCursors()
{
  const size_t count = std::min(fRuns.size(), size_t(qvSortMergeWidth));
  // The runs leave fRuns before they are opened, so if opening throws, those not yet given to a
  // cursor go with this local vector.
  std::vector<TqvTemporaryCursorPtr> runs(std::make_move_iterator(fRuns.begin()),
                                          std::make_move_iterator(fRuns.begin() + ptrdiff_t(count)));
  fRuns.erase(fRuns.begin(), fRuns.begin() + ptrdiff_t(count));
  fMergeCursors.clear();
  for (TqvTemporaryCursorPtr& run : runs) {
    TMergeCursor cursor{std::move(run), std::vector<uint8_t>(size_t(fSlotLength))};
    TqvErrorCode code = cursor.Run->SetToBegin();
    if (code == 0)
      code = cursor.Run->RecordGetNext(cursor.Record.data());
    // A run without records gets no cursor. Smallest can therefore rely on a current record in
    // each cursor.
    if (code == qvErrEOF)
      continue;
    if (code != 0)
      throw EqvMergeSortEngineException(code);
    fMergeCursors.push_back(std::move(cursor));
  }
}

int32_t TqvMergeSortEngine::Smallest() const
{
  const int32_t count = int32_t(fMergeCursors.size());
  if (count == 0)
    return -1;
  int32_t smallest = 0;
  for (int32_t i = 1; i < count; ++i)
    if (Less(fMergeCursors[size_t(i)].Record.data(), fMergeCursors[size_t(smallest)].Record.data()))
      smallest = i;
  return smallest;
}

void TqvMergeSortEngine::TakeFrom(int32_t aIndex, uint8_t* aTarget)
{
  TMergeCursor& cursor = fMergeCursors[size_t(aIndex)];
  // The copy must come first, because RecordGetNext overwrites the cursor's record.
  std::memcpy(aTarget, cursor.Record.data(), size_t(fRecordLength));
  TqvErrorCode code = cursor.Run->RecordGetNext(cursor.Record.data());
  if (code == qvErrEOF) {
    // The run is used up: it goes with its temporary table.
    if (size_t(aIndex) + 1 != fMergeCursors.size())
      cursor = std::move(fMergeCursors.back());
    // The exchange of places changes the numbering, so an index from Smallest holds only until the
    // next TakeFrom.
    fMergeCursors.pop_back();
  } else if (code != 0) {
    // The record taken cannot be followed by the rest of its run: reading
    // cannot go on.
    fFailure = code;
    throw EqvMergeSortEngineException(code);
  }
}

// ---------------------------------------------------------------------------
// Reading

const uint8_t* TqvMergeSortEngine::PreviousRecord() const
{
  // After the last merged record there is no cursor left, but fHasPrevious still points to the
  // work buffer, not to the slots.
  if (!fMergeCursors.empty() || fHasPrevious)
    return fHasPrevious ? fWork[size_t(fPrevious)].data() : nullptr;
  return fReadPosition > 0 ? Slot(fOrder[size_t(fReadPosition - 1)]) : nullptr;
}

uint8_t* TqvMergeSortEngine::NextRecord()
{
  if (!fMergeCursors.empty()) {
    // The buffers alternate, beginning with number 1, then 0, then 1. The record before the one
    // returned thus stays readable for the key comparison in DoIterate.
    const int32_t next = 1 - fPrevious;
    uint8_t* record = fWork[size_t(next)].data();
    TakeFrom(Smallest(), record);
    fPrevious = next;
    fHasPrevious = true;
    return record;
  }
  if (fReadPosition >= fRecordCount)
    return nullptr;
  return Slot(fOrder[size_t(fReadPosition++)]);
}

TqvErrorCode TqvMergeSortEngine::GetNext(uint8_t* aRecord)
{
  if (TqvErrorCode code = Finish())
    return code;
  const uint8_t* record = NextRecord();
  if (!record)
    return qvErrEOF;
  // With a null aRecord the record is skipped: the position has already moved on.
  if (aRecord)
    std::memcpy(aRecord, record, size_t(fRecordLength));
  return 0;
}

int32_t TqvMergeSortEngine::Iterate(uint8_t** aRecordPtr, uint8_t* aNewKey, const TqvSortCallback& aCallback,
                                    void* aValue)
{
  return DoIterate(aRecordPtr, aNewKey, false, aCallback, aValue);
}

int32_t TqvMergeSortEngine::IterateGroup(uint8_t** aRecordPtr, const TqvSortCallback& aCallback, void* aValue)
{
  return DoIterate(aRecordPtr, nullptr, true, aCallback, aValue);
}

int32_t TqvMergeSortEngine::DoIterate(uint8_t** aRecordPtr, uint8_t* aNewKey, bool aGroup,
                                      const TqvSortCallback& aCallback, void* aValue)
{
  // A failure is passed on: answering 0 would look like a callback that
  // asked to stop, and the caller would take the records delivered so far
  // for all of them.
  TqvErrorCode code = Finish();
  if (code == qvErrEOF)
    return 0;
  if (code != 0)
    throw EqvMergeSortEngineException(code);
  // Read once, before the loop: with a null *aRecordPtr the loop stores the engine's own record
  // address there, which must not be taken for the caller's buffer afterwards.
  uint8_t* buffer = aRecordPtr ? *aRecordPtr : nullptr;
  bool delivered = false;
  for (;;) {
    // Fetched before NextRecord moves the position, or it would name the record just read.
    const uint8_t* previous = PreviousRecord();
    // The next record is only looked at, not taken. With keys 7, 7, 9 the first call delivers both
    // 7s and answers 1, and the second call starts at 9.
    if (aGroup && delivered) {
      // The group ends before a record with another key, which stays.
      const uint8_t* next = nullptr;
      if (!fMergeCursors.empty())
        next = fMergeCursors[size_t(Smallest())].Record.data();
      else if (fReadPosition < fRecordCount)
        next = Slot(fOrder[size_t(fReadPosition)]);
      if (next && fKeyEngine->CompareRecordsSimple(next, previous) != 0)
        break;
    }
    uint8_t* record = NextRecord();
    if (!record)
      break;
    if (aNewKey)
      *aNewKey = !previous || fKeyEngine->CompareRecordsSimple(record, previous) != 0 ? kNewKey : 0;
    if (buffer) {
      std::memcpy(buffer, record, size_t(fRecordLength));
      record = buffer;
    } else if (aRecordPtr) {
      *aRecordPtr = record;
    }
    delivered = true;
    // A nonzero answer stops the reading. The record just delivered counts as read, so a later
    // call goes on after it.
    if (aCallback(aValue, record, 0, 0))
      return 0;
  }
  return delivered ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Unit start and end

void qvseSortEngineMergeInitialize()
{
  if (!qvSortEngineClass)
    qvSortEngineClass = &TqvMergeSortEngine::ClassInfo;
}

void qvseSortEngineMergeFinalize()
{
  if (qvSortEngineClass == &TqvMergeSortEngine::ClassInfo)
    qvSortEngineClass = nullptr;
}

}  // namespace quill
