// The engine's pointer lists: an optional parallel array of per-item data
// objects (owned by the list on request), a change generation that iterators
// and caches compare, a sorted list ordered by an overridable comparison whose
// sorting can be suspended during bulk loads, guards that pair a list with a
// padlock or a read/write portal, and string lists with ordinal comparison.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllMemMan.h"
#include "engine/foundation/qvllSync.h"
#include "engine/foundation/qvllSyncPortal.h"
#include "platform/StringList.h"

namespace quill {

QV_DECLARE_EXCEPTION(EqvBaseListException, EqvBaseException)
QV_DECLARE_EXCEPTION(EqvWriteableListException, EqvBaseListException)
QV_DECLARE_EXCEPTION(EqvSortedListException, EqvWriteableListException)

// The platform's list messages.
inline constexpr char16_t qvListIndexError[] = u"Listenindex überschreitet das Maximum (%d)";
inline constexpr char16_t qvListCapacityError[] = u"Kapazität der Liste ist erschöpft (%d)";

// Read access to a list of pointers with optional data objects.
class TqvBaseList : public TqvObject {
  QV_CLASS(TqvBaseList)
 public:
  static constexpr int32_t kMaxCapacity = 0x7FFFFFF;

  ~TqvBaseList() override;

  int32_t Count() const noexcept { return fCount; }
  int32_t Capacity() const noexcept { return fCapacity; }
  // Incremented by every change of content or order.
  uint32_t Generation() const noexcept { return fGeneration; }
  bool UseData() const noexcept { return fUseData; }
  bool FreeDataObjects() const noexcept { return fFreeDataObjects; }

  // The item at aIndex; outside 0..Count-1 raises the list-index error.
  void* Get(int32_t aIndex) const;
  void* operator[](int32_t aIndex) const { return Get(aIndex); }
  // The data object of item aIndex (nullptr when the list keeps no data).
  platform::TObject* GetData(int32_t aIndex) const;
  // The last item, nullptr when the list is empty.
  void* Last() const noexcept { return fCount > 0 ? fItems[static_cast<size_t>(fCount - 1)] : nullptr; }

  // Raises platform::EListError with aFormat formatted with aValue.
  [[noreturn]] virtual void RaiseListError(std::u16string_view aFormat, int32_t aValue) const;

  virtual int32_t IndexOf(void* aItem) const = 0;
  virtual int32_t Add(void* aItem) = 0;
  virtual int32_t AddWithData(void* aItem, platform::TObject* aData) = 0;

 protected:
  // The list owns its data objects only when it keeps data.
  TqvBaseList(bool aFreeDataObjects, bool aUseData) noexcept
      : fUseData(aUseData), fFreeDataObjects(aFreeDataObjects && aUseData)
  {
  }

  void CheckIndex(int32_t aIndex) const
  {
    if (aIndex < 0 || aIndex >= fCount)
      RaiseListError(qvListIndexError, aIndex);
  }

  int32_t fCount = 0;
  std::vector<void*> fItems;                // length = capacity
  std::vector<platform::TObject*> fData;    // length = capacity when data is kept
  int32_t fCapacity = 0;
  uint32_t fGeneration = 0;
  const bool fUseData;
  const bool fFreeDataObjects;
};

// A list that can be cleared, shrunk and grown, and whose items can be deleted.
class TqvWriteableList : public TqvBaseList {
  QV_CLASS(TqvWriteableList)
 public:
  ~TqvWriteableList() override;

  // Frees owned data objects; the capacity returns to the initial capacity.
  void Clear();
  // Deletes item aIndex (freeing its owned data object); later items move down.
  void Delete(int32_t aIndex);
  // Deletes the item; its former index, or -1 when it was not in the list.
  int32_t Remove(void* aItem);
  // A capacity below Count or above kMaxCapacity raises the capacity error.
  void SetCapacity(int32_t aCapacity);
  int32_t InitialCapacity() const noexcept { return fInitialCapacity; }
  // The capacity Clear returns to from now on; the list grows to it at once.
  void SetInitialCapacity(int32_t aCapacity);

 protected:
  TqvWriteableList(int32_t aInitialCapacity, bool aFreeDataObjects, bool aUseData);

  // Makes room for one more item: +4 below 9, +16 from 9 to 64, then +1/4.
  void Grow();
  // Inserts at aIndex (0..Count) without further checks.
  void InsertAt(int32_t aIndex, void* aItem, platform::TObject* aData);
  // Sorts items and data together; aCompare(a, b) answers <0, 0 or >0.
  template <class Compare>
  void QuickSort(int32_t aStart, int32_t aEnd, Compare& aCompare);
  void FreeData(platform::TObject* aData) const;

 private:
  void SwapEntries(int32_t aIndex1, int32_t aIndex2) noexcept;

  int32_t fInitialCapacity;
};

// Comparison for TqvList::Sort: <0, 0 or >0.
using TqvListSortCompare = int32_t (*)(void* aItem1, void* aItem2);

// An unsorted list: append, insert, linear search by identity, sort on demand.
class TqvList : public TqvWriteableList {
  QV_CLASS(TqvList)
 public:
  explicit TqvList(int32_t aInitialCapacity = 0, bool aFreeDataObjects = false, bool aUseData = false)
      : TqvWriteableList(aInitialCapacity, aFreeDataObjects, aUseData)
  {
  }

  int32_t Add(void* aItem) override { return AddWithData(aItem, nullptr); }
  // Appends; the new index.
  int32_t AddWithData(void* aItem, platform::TObject* aData) override;
  // First index of the pointer, -1 when absent.
  int32_t IndexOf(void* aItem) const override;
  // aIndex 0..Count (Count appends); the data of the new item is nullptr.
  void Insert(int32_t aIndex, void* aItem);
  void Sort(TqvListSortCompare aCompare);
};

// A list kept in the order of the virtual Compare; never holds two equal
// items while sorting is active. Sorting can be suspended (counted) for bulk
// loads: items are then appended, and the list is sorted once when the last
// suspension ends.
class TqvSortedList : public TqvWriteableList {
  QV_CLASS(TqvSortedList)
 public:
  explicit TqvSortedList(int32_t aInitialCapacity = 0, bool aFreeDataObjects = false, bool aUseData = false)
      : TqvWriteableList(aInitialCapacity, aFreeDataObjects, aUseData)
  {
  }

  // Binary search: True and the index when an equal item is found, else
  // False and the insert position. Raises EqvSortedListException while
  // sorting is suspended.
  bool Find(void* aItem, int32_t& aIndex) const;
  int32_t Add(void* aItem) override { return AddWithData(aItem, nullptr); }
  // Inserts at the sorted position and returns the index. An item equal to
  // one in the list is not added: the existing index is returned and the
  // list is unchanged; an owned data object passed with it is freed (unless
  // it is the one the existing item already has). While sorting is
  // suspended, the item is appended.
  int32_t AddWithData(void* aItem, platform::TObject* aData) override;
  int32_t IndexOf(void* aItem) const override;

  void SuspendSorting() noexcept { ++fSuspendCount; }
  void ResumeSorting();
  bool SortingSuspended() const noexcept { return fSuspendCount > 0; }
  void Sort();

  // Order of two items: -1, 0 or 1. The base compares the pointers as
  // unsigned numbers.
  virtual int8_t Compare(void* aItem1, void* aItem2) const;

 private:
  int32_t fSuspendCount = 0;
  bool fModified = false;
};

class TqvListSyncAccess;

// Class record of the list guards: their virtual constructor.
struct TqvListSyncAccessClass : platform::TClass {
  TqvListSyncAccess* (*Create)(TqvWriteableList* aList);
};

// A guard that owns a list and lends it out under a lock.
class TqvListSyncAccess : public TqvObject {
  QV_CLASS_META(TqvListSyncAccess, TqvListSyncAccessClass)
 public:
  // Takes ownership of aList.
  explicit TqvListSyncAccess(TqvWriteableList* aList) noexcept : fList(aList) {}
  ~TqvListSyncAccess() override;

  // The base reads under the write lock.
  virtual TqvWriteableList* BeginRead() { return BeginWrite(); }
  virtual void EndRead() { EndWrite(); }
  virtual TqvWriteableList* BeginWrite() = 0;
  virtual void EndWrite() = 0;

  // Adds under the write lock; the new index.
  int32_t Add(void* aItem);
  // Removes under the write lock; True when the item was in the list.
  bool Remove(void* aItem);

 protected:
  TqvWriteableList* fList;
};

// Reads share the portal's read lock; writes take its write lock.
class TqvListPortal : public TqvListSyncAccess {
  QV_CLASS_META(TqvListPortal, TqvListSyncAccessClass)
 public:
  explicit TqvListPortal(TqvWriteableList* aList) noexcept : TqvListSyncAccess(aList) {}
  static TqvListSyncAccess* Create(TqvWriteableList* aList) { return new TqvListPortal(aList); }

  TqvWriteableList* BeginRead() override;
  void EndRead() override;
  TqvWriteableList* BeginWrite() override;
  void EndWrite() override;

 private:
  TqvInternalReadWritePortal fPortal;
};

// Reads and writes both take the padlock.
class TqvListPadlock : public TqvListSyncAccess {
  QV_CLASS_META(TqvListPadlock, TqvListSyncAccessClass)
 public:
  explicit TqvListPadlock(TqvWriteableList* aList) noexcept : TqvListSyncAccess(aList), fPadlock(false) {}
  static TqvListSyncAccess* Create(TqvWriteableList* aList) { return new TqvListPadlock(aList); }

  TqvWriteableList* BeginWrite() override;
  void EndWrite() override;

 private:
  TqvPadlock fPadlock;
};

// A string list with ordinal comparison: code-unit order when CaseSensitive
// is set, else ASCII letters compared without case; no locale is consulted.
class TqvFastStringList : public platform::TStringList {
  QV_CLASS(TqvFastStringList)
 public:
  TqvFastStringList() = default;
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

// Always sorted and case-sensitive.
class TqvFastStringListCS : public TqvFastStringList {
  QV_CLASS(TqvFastStringListCS)
 public:
  explicit TqvFastStringListCS(platform::TDuplicates aDuplicates);
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

// Always compares without case.
class TqvFastStringListIC : public TqvFastStringList {
  QV_CLASS(TqvFastStringListIC)
 public:
  TqvFastStringListIC() = default;
  int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

}  // namespace quill
