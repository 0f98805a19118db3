/*
 * Stores pointers in an array as long as the capacity, with fCount marking the used part, and
 * moves an optional second array of data objects in step with it. Inserting, deleting and sorting
 * go through shared methods that keep both arrays aligned. The sorted list finds positions by
 * binary search, which needs ordered entries, so searching is refused while sorting is suspended.
 * The guards lend out the plain list pointer, which is protected just between a Begin call and its
 * matching End call.
 */
#include "engine/foundation/qvllList.h"

#include <algorithm>
#include <utility>

#include "platform/SysUtils.h"

namespace quill {

// The guard base passes nullptr as its Create function because it has pure virtual methods and
// cannot be instantiated; the two concrete guards pass their own factory.
QV_IMPLEMENT_CLASS(TqvBaseList, TqvObject)
QV_IMPLEMENT_CLASS(TqvWriteableList, TqvBaseList)
QV_IMPLEMENT_CLASS(TqvList, TqvWriteableList)
QV_IMPLEMENT_CLASS(TqvSortedList, TqvWriteableList)
QV_IMPLEMENT_CLASS_META(TqvListSyncAccess, TqvObject, TqvListSyncAccessClass, nullptr)
QV_IMPLEMENT_CLASS_META(TqvListPortal, TqvListSyncAccess, TqvListSyncAccessClass, &TqvListPortal::Create)
QV_IMPLEMENT_CLASS_META(TqvListPadlock, TqvListSyncAccess, TqvListSyncAccessClass, &TqvListPadlock::Create)
QV_IMPLEMENT_CLASS(TqvFastStringList, platform::TStringList)
QV_IMPLEMENT_CLASS(TqvFastStringListCS, TqvFastStringList)
QV_IMPLEMENT_CLASS(TqvFastStringListIC, TqvFastStringList)

// ---------------------------------------------------------------------------
// TqvBaseList

TqvBaseList::~TqvBaseList() = default;

void* TqvBaseList::Get(int32_t aIndex) const
{
  CheckIndex(aIndex);
  return fItems[static_cast<size_t>(aIndex)];
}

platform::TObject* TqvBaseList::GetData(int32_t aIndex) const
{
  // The index is checked even when no data is kept, so a bad index raises an error and is not
  // mistaken for missing data.
  CheckIndex(aIndex);
  return fUseData ? fData[static_cast<size_t>(aIndex)] : nullptr;
}

void TqvBaseList::RaiseListError(std::u16string_view aFormat, int32_t aValue) const
{
  throw platform::EListError(platform::Format(aFormat, {aValue}));
}

// ---------------------------------------------------------------------------
// TqvWriteableList

TqvWriteableList::TqvWriteableList(int32_t aInitialCapacity, bool aFreeDataObjects, bool aUseData)
    : TqvBaseList(aFreeDataObjects, aUseData), fInitialCapacity(std::max(aInitialCapacity, 0))
{
  if (fInitialCapacity > 0)
    SetCapacity(fInitialCapacity);
}

TqvWriteableList::~TqvWriteableList()
{
  // With the initial capacity at 0, Clear ends in SetCapacity(0) and gives up the arrays instead
  // of sizing them for reuse.
  fInitialCapacity = 0;
  Clear();
}

void TqvWriteableList::FreeData(platform::TObject* aData) const
{
  if (fFreeDataObjects)
    platform::FreeObject(aData);
}

void TqvWriteableList::Clear()
{
  if (fCount > 0) {
    // Count first, so that a data object whose destructor looks at the list
    // never sees freed entries.
    int32_t count = std::exchange(fCount, 0);
    ++fGeneration;
    if (fUseData) {
      for (int32_t i = 0; i < count; ++i)
        FreeData(std::exchange(fData[static_cast<size_t>(i)], nullptr));
    }
  }
  SetCapacity(fInitialCapacity);
}

void TqvWriteableList::Delete(int32_t aIndex)
{
  CheckIndex(aIndex);
  --fCount;
  ++fGeneration;
  auto at = static_cast<size_t>(aIndex);
  platform::TObject* data = fUseData ? fData[at] : nullptr;
  // fCount is already lowered here, so it equals the old last index. With 5 items and aIndex 1,
  // entries 2 to 4 move to 1 to 3 and slot 4 is cleared.
  std::move(fItems.begin() + static_cast<ptrdiff_t>(at) + 1, fItems.begin() + fCount + 1,
            fItems.begin() + static_cast<ptrdiff_t>(at));
  fItems[static_cast<size_t>(fCount)] = nullptr;
  if (fUseData) {
    std::move(fData.begin() + static_cast<ptrdiff_t>(at) + 1, fData.begin() + fCount + 1,
              fData.begin() + static_cast<ptrdiff_t>(at));
    fData[static_cast<size_t>(fCount)] = nullptr;
  }
  // The data object goes last, when both arrays are closed up, so a destructor that reads the list
  // no longer finds the deleted entry.
  FreeData(data);
}

int32_t TqvWriteableList::Remove(void* aItem)
{
  // The search is virtual: TqvList matches the pointer itself, while TqvSortedList accepts an item
  // that Compare calls equal, and raises while sorting is suspended.
  int32_t index = IndexOf(aItem);
  if (index >= 0)
    Delete(index);
  return index;
}

void TqvWriteableList::SetCapacity(int32_t aCapacity)
{
  // A negative capacity fails here too, since it is below any possible count.
  if (aCapacity < fCount || aCapacity > kMaxCapacity)
    RaiseListError(qvListCapacityError, aCapacity);
  if (aCapacity == fCapacity)
    return;
  fItems.resize(static_cast<size_t>(aCapacity), nullptr);
  fItems.shrink_to_fit();
  if (fUseData) {
    fData.resize(static_cast<size_t>(aCapacity), nullptr);
    fData.shrink_to_fit();
  }
  fCapacity = aCapacity;
}

void TqvWriteableList::SetInitialCapacity(int32_t aCapacity)
{
  fInitialCapacity = std::max(aCapacity, 0);
  if (fCapacity < fInitialCapacity)
    SetCapacity(fInitialCapacity);
}

// From empty, the capacity runs 4, 8, 12, 28, 44, 60, 76, 95. Close to kMaxCapacity a step can
// overshoot the limit, and SetCapacity then raises the capacity error.
void TqvWriteableList::Grow()
{
  int32_t delta;
  if (fCapacity > 64)
    delta = fCapacity / 4;
  else if (fCapacity > 8)
    delta = 16;
  else
    delta = 4;
  SetCapacity(fCapacity + delta);
}

void TqvWriteableList::InsertAt(int32_t aIndex, void* aItem, platform::TObject* aData)
{
  if (fCount == fCapacity)
    Grow();
  auto at = static_cast<ptrdiff_t>(aIndex);
  // Moving from the back keeps overlapping entries from being overwritten before they are read.
  // With 3 items and aIndex 1, entry 2 goes to slot 3, then entry 1 to slot 2. The last write
  // lands one past the old count, hence the growth check first.
  std::move_backward(fItems.begin() + at, fItems.begin() + fCount, fItems.begin() + fCount + 1);
  fItems[static_cast<size_t>(aIndex)] = aItem;
  if (fUseData) {
    std::move_backward(fData.begin() + at, fData.begin() + fCount, fData.begin() + fCount + 1);
    fData[static_cast<size_t>(aIndex)] = aData;
  }
  ++fCount;
  ++fGeneration;
}

void TqvWriteableList::SwapEntries(int32_t aIndex1, int32_t aIndex2) noexcept
{
  std::swap(fItems[static_cast<size_t>(aIndex1)], fItems[static_cast<size_t>(aIndex2)]);
  if (fUseData)
    std::swap(fData[static_cast<size_t>(aIndex1)], fData[static_cast<size_t>(aIndex2)]);
}

// Quicksort with the middle element as pivot. The pivot is compared where it
// stands; when a swap moves it, its new position is followed.
template <class Compare>
void TqvWriteableList::QuickSort(int32_t aStart, int32_t aEnd, Compare& aCompare)
{
  int32_t i, j;
  do {
    i = aStart;
    j = aEnd;
    // The sum cannot overflow, because indexes stay below kMaxCapacity and twice that value still
    // fits in int32_t.
    int32_t p = (aStart + aEnd) / 2;
    do {
      // The scans have no bounds check. They stop at the pivot, which must compare as 0 with
      // itself, or at entries already swapped, so aCompare has to be a consistent order.
      while (aCompare(fItems[static_cast<size_t>(i)], fItems[static_cast<size_t>(p)]) < 0)
        ++i;
      while (aCompare(fItems[static_cast<size_t>(j)], fItems[static_cast<size_t>(p)]) > 0)
        --j;
      if (i <= j) {
        if (i != j) {
          SwapEntries(i, j);
          // For 3, 1, 2 the pivot is the 1 at index 1. Swapping indexes 0 and 1 moves it to 0, and
          // p must follow, or later scans of this pass would compare with another item.
          if (p == i)
            p = j;
          else if (p == j)
            p = i;
        }
        ++i;
        --j;
      }
    } while (i <= j);
    // Only the left part recurses; the right part is handled by the outer loop with a new aStart.
    if (aStart < j)
      QuickSort(aStart, j, aCompare);
    aStart = i;
  } while (i < aEnd);
}

// ---------------------------------------------------------------------------
// TqvList

int32_t TqvList::AddWithData(void* aItem, platform::TObject* aData)
{
  int32_t index = fCount;
  InsertAt(index, aItem, aData);
  return index;
}

int32_t TqvList::IndexOf(void* aItem) const
{
  for (int32_t i = 0; i < fCount; ++i)
    if (fItems[static_cast<size_t>(i)] == aItem)
      return i;
  return -1;
}

void TqvList::Insert(int32_t aIndex, void* aItem)
{
  if (aIndex < 0 || aIndex > fCount)
    RaiseListError(qvListIndexError, aIndex);
  InsertAt(aIndex, aItem, nullptr);
}

void TqvList::Sort(TqvListSortCompare aCompare)
{
  if (fCount > 1)
    QuickSort(0, fCount - 1, aCompare);
  // The generation moves even when there were too few items to sort.
  ++fGeneration;
}

// ---------------------------------------------------------------------------
// TqvSortedList

int8_t TqvSortedList::Compare(void* aItem1, void* aItem2) const
{
  // The pointers are compared as integers because < on pointers to unrelated objects gives no
  // specified order.
  auto a = reinterpret_cast<uintptr_t>(aItem1);
  auto b = reinterpret_cast<uintptr_t>(aItem2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool TqvSortedList::Find(void* aItem, int32_t& aIndex) const
{
  if (fSuspendCount > 0)
    throw EqvSortedListException(qvNoCode, u"Find is not supported while sorting is suspended.");
  int32_t lo = 0, hi = fCount - 1;
  // When the item is absent, lo ends at the first greater entry. Looking for 25 in 10, 20, 30: mid
  // 1 holds 20, so lo becomes 2; mid 2 holds 30, so hi becomes 1, and 2 is the insert position.
  while (lo <= hi) {
    int32_t mid = static_cast<int32_t>(static_cast<uint32_t>(lo + hi) >> 1);
    int8_t c = Compare(fItems[static_cast<size_t>(mid)], aItem);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid - 1;
    } else {
      aIndex = mid;
      return true;
    }
  }
  aIndex = lo;
  return false;
}

int32_t TqvSortedList::AddWithData(void* aItem, platform::TObject* aData)
{
  if (fSuspendCount > 0) {
    int32_t index = fCount;
    InsertAt(index, aItem, aData);
    // Tells ResumeSorting that appended items may be out of order.
    fModified = true;
    return index;
  }
  int32_t index;
  if (Find(aItem, index)) {
    // Not added. The list was handed the data object to own; keeping it
    // nowhere would leak it.
    if (fUseData && aData != fData[static_cast<size_t>(index)])
      FreeData(aData);
    return index;
  }
  platform::Assert(index <= fCount);
  InsertAt(index, aItem, aData);
  return index;
}

int32_t TqvSortedList::IndexOf(void* aItem) const
{
  int32_t index;
  return Find(aItem, index) ? index : -1;
}

void TqvSortedList::ResumeSorting()
{
  // Nested suspensions count down and the last one sorts, provided something was appended. A
  // surplus call at count 0 does nothing.
  if (fSuspendCount > 0 && --fSuspendCount == 0 && fModified) {
    fModified = false;
    Sort();
  }
}

void TqvSortedList::Sort()
{
  if (fCount > 1) {
    // Going through the virtual Compare gives sorting the same order that Find searches by.
    auto compare = [this](void* a, void* b) { return Compare(a, b); };
    QuickSort(0, fCount - 1, compare);
  }
  ++fGeneration;
}

// ---------------------------------------------------------------------------
// Guards

TqvListSyncAccess::~TqvListSyncAccess()
{
  platform::FreeObject(fList);
}

int32_t TqvListSyncAccess::Add(void* aItem)
{
  // The lock is taken before the try block, so a failing BeginWrite is not followed by EndWrite. A
  // list error after that releases the lock before it is passed on; otherwise other threads would
  // stay blocked.
  TqvWriteableList* list = BeginWrite();
  try {
    int32_t index = list->Add(aItem);
    EndWrite();
    return index;
  } catch (...) {
    EndWrite();
    throw;
  }
}

bool TqvListSyncAccess::Remove(void* aItem)
{
  TqvWriteableList* list = BeginWrite();
  try {
    bool removed = list->Remove(aItem) >= 0;
    EndWrite();
    return removed;
  } catch (...) {
    EndWrite();
    throw;
  }
}

TqvWriteableList* TqvListPortal::BeginRead()
{
  // Other readers may hold the list at the same time, so callers must not change it, although the
  // returned type would let them.
  fPortal.BeginRead();
  return fList;
}

void TqvListPortal::EndRead()
{
  fPortal.EndRead();
}

TqvWriteableList* TqvListPortal::BeginWrite()
{
  fPortal.BeginWrite();
  return fList;
}

void TqvListPortal::EndWrite()
{
  fPortal.EndWrite();
}

TqvWriteableList* TqvListPadlock::BeginWrite()
{
  // BeginRead is not overridden and ends up here, so readers exclude each other as well.
  fPadlock.Lock();
  return fList;
}

void TqvListPadlock::EndWrite()
{
  fPadlock.Unlock();
}

// ---------------------------------------------------------------------------
// String lists

int TqvFastStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
  return CaseSensitive() ? platform::CompareStr(a, b) : platform::CompareText(a, b);
}

TqvFastStringListCS::TqvFastStringListCS(platform::TDuplicates aDuplicates)
{
  // The settings are made while the list is still empty, so no existing strings need reordering.
  SetDuplicates(aDuplicates);
  SetSorted(true);
  SetCaseSensitive(true);
}

int TqvFastStringListCS::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
  return platform::CompareStr(a, b);
}

int TqvFastStringListIC::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
  // The CaseSensitive setting is not consulted, so changing it does not alter this comparison.
  return platform::CompareText(a, b);
}

}  // namespace quill
