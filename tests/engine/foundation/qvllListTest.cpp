/*
 * Checks the plain and sorted pointer lists, the two guards that let several threads share one
 * list, and the ordinal string lists. List items are small numbers cast to pointers, and a helper
 * reads a list back as numbers so its order can be compared with a literal vector. Ownership is
 * tested with data objects that write their tag into a set when destroyed, so the set shows at
 * each step what the list has freed. The generation counter is read before a group of calls and
 * compared afterwards, which separates calls that changed the list from calls that did not.
 */
#include "engine/foundation/qvllList.h"

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quill {
namespace qvllList_test {
namespace {

using platform::EListError;
using platform::TObject;

// The result is a number in pointer form and must not be dereferenced. Item(0) is the null
// pointer, which the lists take as an ordinary item.
void* Item(intptr_t aValue)
{
  return reinterpret_cast<void*>(aValue);
}

intptr_t Value(void* aItem)
{
  return reinterpret_cast<intptr_t>(aItem);
}

// A data object that records its own destruction.
class TTagged : public TObject {
 public:
  // aFreed may be null, which turns recording off; otherwise the set must outlive the object,
  // because the destructor writes to it.
  TTagged(intptr_t aTag, std::set<intptr_t>* aFreed) : Tag(aTag), fFreed(aFreed) {}
  ~TTagged() override
  {
    if (fFreed)
      fFreed->insert(Tag);
  }
  intptr_t Tag;

 private:
  std::set<intptr_t>* fFreed;
};

// The cast is unchecked, so this may be used only on data known to be a TTagged. A null entry must
// be tested with GetData instead.
intptr_t TagOf(TObject* aData)
{
  return static_cast<TTagged*>(aData)->Tag;
}

// Items are small integers ordered by value (the base would order by
// address, which for these is the same; the override shows the hook).
class TDescendingList : public TqvSortedList {
 public:
  using TqvSortedList::TqvSortedList;
  // A negative result puts a before b, so reversing the usual signs gives descending order: 9
  // against 3 yields -1 and 9 comes first. Equal values must yield 0, since that is how Add and
  // Find recognise an item already present.
  int8_t Compare(void* a, void* b) const override
  {
    return Value(a) > Value(b) ? -1 : (Value(a) < Value(b) ? 1 : 0);
  }
};

std::vector<intptr_t> Items(const TqvBaseList& aList)
{
  std::vector<intptr_t> out;
  for (int32_t i = 0; i < aList.Count(); ++i)
    out.push_back(Value(aList.Get(i)));
  return out;
}

// Only EListError is turned into text; another exception type leaves the helper and fails the
// test. A call that raises nothing yields a text that matches no expected message, so a missing
// error cannot pass unnoticed.
template <class F>
std::u16string ListErrorOf(F aCall)
{
  try {
    aCall();
  } catch (const EListError& e) {
    return e.Message();
  }
  return u"(no error)";
}

TEST(ListTest, GrowsByTheGrowthRule)
{
  TqvList list;
  std::vector<int32_t> capacities;
  // 119 items are just enough to see the last step: the 119th no longer fits a capacity of 118 and
  // forces 147.
  for (int i = 0; i < 119; ++i) {
    list.Add(Item(i));
    if (capacities.empty() || capacities.back() != list.Capacity())
      capacities.push_back(list.Capacity());
  }
  // The steps are +4 up to 12, then +16 up to 76, then a quarter of the capacity rounded down: 76
  // + 19 = 95, 95 + 23 = 118, 118 + 29 = 147.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
}

TEST(ListTest, IndexAndCapacityErrorsUseThePlatformMessages)
{
  TqvList list(0);
  for (int i = 0; i < 5; ++i)
    list.Add(Item(i));
  EXPECT_EQ(ListErrorOf([&] { list.Get(-1); }), u"Listenindex überschreitet das Maximum (-1)");
  EXPECT_EQ(ListErrorOf([&] { list.Get(5); }), u"Listenindex überschreitet das Maximum (5)");
  EXPECT_EQ(ListErrorOf([&] { list.Delete(5); }), u"Listenindex überschreitet das Maximum (5)");
  // With five items, index 5 would still be accepted as an append, so 6 is the first index Insert
  // refuses.
  EXPECT_EQ(ListErrorOf([&] { list.Insert(6, nullptr); }), u"Listenindex überschreitet das Maximum (6)");
  // A capacity below Count is refused rather than cutting off items; 5, used further down, is the
  // smallest value this list accepts.
  EXPECT_EQ(ListErrorOf([&] { list.SetCapacity(4); }), u"Kapazität der Liste ist erschöpft (4)");
  EXPECT_EQ(ListErrorOf([&] { list.SetCapacity(0x8000000); }), u"Kapazität der Liste ist erschöpft (134217728)");
  // Taken here to show that changing the capacity alone does not count as a change of the
  // contents.
  uint32_t generation = list.Generation();
  list.SetCapacity(list.Capacity());
  list.SetCapacity(5);
  EXPECT_EQ(list.Capacity(), 5);
  EXPECT_EQ(list.Generation(), generation);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.Last(), Item(4));
  EXPECT_EQ(TqvList().Last(), nullptr);
}

TEST(ListTest, InsertDeleteRemoveAndTheGeneration)
{
  TqvList list(2);
  EXPECT_EQ(list.Capacity(), 2);
  uint32_t g = list.Generation();
  list.Clear();  // empty: no change
  EXPECT_EQ(list.Generation(), g);
  EXPECT_EQ(list.Add(Item(10)), 0);
  EXPECT_EQ(list.Add(Item(30)), 1);
  list.Insert(1, Item(20));
  list.Insert(0, Item(5));
  list.Insert(4, Item(40));  // at Count: appends
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{5, 10, 20, 30, 40}));
  // Two Add and three Insert calls count one step each.
  EXPECT_EQ(list.Generation(), g + 5);
  EXPECT_EQ(list.Remove(Item(20)), 2);
  EXPECT_EQ(list.Remove(Item(99)), -1);
  list.Delete(0);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{10, 30, 40}));
  // Remove(20) and Delete(0) add the two further steps; the failed Remove(99) adds none.
  EXPECT_EQ(list.Generation(), g + 7);
  list.Clear();
  // Clear counts as one step however many items it drops.
  EXPECT_EQ(list.Generation(), g + 8);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 2);  // back to the initial capacity
}

TEST(ListTest, OwnedDataObjectsAreFreedOnDeleteClearAndDestruction)
{
  std::set<intptr_t> freed;
  {
    // The second argument makes the list own its data objects, the third makes it store data at
    // all.
    TqvList list(0, true, true);
    for (intptr_t i = 1; i <= 4; ++i)
      list.AddWithData(Item(i), new TTagged(i, &freed));
    list.Insert(0, Item(0));  // no data
    EXPECT_EQ(list.GetData(0), nullptr);
    EXPECT_EQ(TagOf(list.GetData(2)), 2);
    // After the insert at the front the items are 0, 1, 2, 3, 4, so index 2 holds item 2 with tag
    // 2.
    list.Delete(2);
    EXPECT_EQ(freed, (std::set<intptr_t>{2}));
    EXPECT_EQ(TagOf(list.GetData(2)), 3);  // data moved down with its item
    list.Clear();
    EXPECT_EQ(freed, (std::set<intptr_t>{1, 2, 3, 4}));
    // This object is left in the list on purpose, so that only the list's destructor can free it.
    list.AddWithData(Item(5), new TTagged(5, &freed));
  }
  EXPECT_EQ(freed.count(5), 1u);

  // Without the flag the data objects stay the caller's.
  TTagged kept(7, &freed);
  {
    // The data object is a local variable, so the list must never delete it. It is handed over
    // twice to cover both Delete and the list's destructor.
    TqvList list(0, false, true);
    list.AddWithData(Item(7), &kept);
    list.Delete(0);
    list.AddWithData(Item(7), &kept);
  }
  // Checked while the local object is still alive; its own destructor adds the 7 only when the
  // test ends.
  EXPECT_EQ(freed.count(7), 0u);
  // Owning data needs the use-data flag.
  EXPECT_FALSE(TqvList(0, true, false).FreeDataObjects());
}

TEST(ListTest, SortPermutesTheDataWithTheItems)
{
  // The fixed seed gives the same 300 values on each run.
  std::mt19937 rng(42);
  std::vector<intptr_t> values;
  for (int i = 0; i < 300; ++i)
    values.push_back(static_cast<intptr_t>(rng() % 50));  // many duplicates
  TqvList list(0, true, true);
  // Each data object carries the value of its item as its tag, so a pair torn apart by the sort
  // shows up as a mismatch in the last loop.
  for (intptr_t v : values)
    list.AddWithData(Item(v), new TTagged(v, nullptr));
  uint32_t g = list.Generation();
  // The difference is safe as a result because the values lie between 0 and 49 and cannot overflow
  // 32 bits.
  list.Sort([](void* a, void* b) -> int32_t { return static_cast<int32_t>(Value(a) - Value(b)); });
  EXPECT_EQ(list.Generation(), g + 1);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(Items(list), values);
  for (int32_t i = 0; i < list.Count(); ++i)
    ASSERT_EQ(TagOf(list.GetData(i)), Value(list.Get(i)));
}

TEST(SortedListTest, KeepsOrderAndNeverAddsAnEqualItem)
{
  TDescendingList list;
  for (intptr_t v : {5, 1, 9, 3, 7})
    list.Add(Item(v));
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{9, 7, 5, 3, 1}));
  uint32_t g = list.Generation();
  // Adding an equal item returns the index of the one already there, here 1 for the 7 in 9, 7, 5,
  // 3, 1.
  EXPECT_EQ(list.Add(Item(7)), 1);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Generation(), g);
  int32_t index = -1;
  EXPECT_TRUE(list.Find(Item(3), index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.Find(Item(6), index));
  // 6 belongs between 7 and 5, which makes its insert position 2. For 0, smaller than the rest,
  // the position is Count, which is 5.
  EXPECT_EQ(index, 2);  // insert position
  EXPECT_FALSE(list.Find(Item(0), index));
  EXPECT_EQ(index, 5);
  EXPECT_EQ(list.IndexOf(Item(9)), 0);
  EXPECT_EQ(list.IndexOf(Item(4)), -1);
  EXPECT_EQ(list.Remove(Item(5)), 2);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{9, 7, 3, 1}));
}

TEST(SortedListTest, BaseComparesPointersAsUnsignedNumbers)
{
  TqvSortedList list;
  // Read as a signed number this address would be -1 and sort first; as an unsigned one it is the
  // largest and has to come last.
  void* high = reinterpret_cast<void*>(~uintptr_t{0});
  list.Add(high);
  list.Add(Item(2));
  list.Add(Item(1));
  EXPECT_EQ(list.Get(0), Item(1));
  EXPECT_EQ(list.Get(1), Item(2));
  EXPECT_EQ(list.Get(2), high);
}

TEST(SortedListTest, SuspendedSortingAppendsAndResumingSortsOnce)
{
  TDescendingList list;
  list.Add(Item(4));
  list.SuspendSorting();
  // Suspensions nest: two calls here need two calls of ResumeSorting before the list sorts again.
  list.SuspendSorting();
  // While suspended, Add returns the index at the end instead of the sorted position.
  EXPECT_EQ(list.Add(Item(8)), 1);
  EXPECT_EQ(list.Add(Item(2)), 2);
  EXPECT_EQ(list.Add(Item(6)), 3);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{4, 8, 2, 6}));
  int32_t index;
  try {
    list.Find(Item(4), index);
    // Reached only if Find raises nothing.
    FAIL() << "Find while suspended";
  } catch (const EqvSortedListException& e) {
    EXPECT_EQ(e.GetErrorCode(), 0);
    EXPECT_EQ(e.Message(), u"QuillDB: Find is not supported while sorting is suspended. [no error code]");
  }
  EXPECT_THROW(list.IndexOf(Item(4)), EqvSortedListException);
  EXPECT_THROW(list.Remove(Item(4)), EqvSortedListException);
  uint32_t g = list.Generation();
  list.ResumeSorting();  // inner pair: no sort
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{4, 8, 2, 6}));
  EXPECT_EQ(list.Generation(), g);
  list.ResumeSorting();
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{8, 6, 4, 2}));
  // One sort covers the three appended items, so the counter moves by a single step.
  EXPECT_EQ(list.Generation(), g + 1);
  // A suspension without appends does not sort.
  list.SuspendSorting();
  list.ResumeSorting();
  EXPECT_EQ(list.Generation(), g + 1);
  // The binding order is back, so the equal 6 is found at index 1 of 8, 6, 4, 2 and not added
  // again.
  EXPECT_EQ(list.Add(Item(6)), 1);
  EXPECT_EQ(list.Count(), 4);
}

// An equal item is not added; the data object handed over with it is freed
// when the list owns data, and never when it is the one already stored.
TEST(SortedListTest, RefusedAddDoesNotLeakTheOwnedDataObject)
{
  std::set<intptr_t> freed;
  {
    TqvSortedList list(0, true, true);
    auto* stored = new TTagged(1, &freed);
    EXPECT_EQ(list.AddWithData(Item(10), stored), 0);
    // The item is already present, so the new object with tag 2 has no place in the list and is
    // freed at once, while the stored one stays.
    EXPECT_EQ(list.AddWithData(Item(10), new TTagged(2, &freed)), 0);
    EXPECT_EQ(freed, (std::set<intptr_t>{2}));
    // Freeing a refused object blindly would here destroy the data the list still holds, leaving a
    // dangling pointer at index 0.
    EXPECT_EQ(list.AddWithData(Item(10), stored), 0);
    EXPECT_EQ(freed, (std::set<intptr_t>{2}));
    EXPECT_EQ(list.GetData(0), stored);
    EXPECT_EQ(list.Count(), 1);
  }
  EXPECT_EQ(freed, (std::set<intptr_t>{1, 2}));

  TTagged callers(3, &freed);
  {
    TqvSortedList list(0, false, true);
    // The stored data is null, so the object offered next differs from it and would be freed if
    // ownership were not checked.
    list.AddWithData(Item(10), nullptr);
    list.AddWithData(Item(10), &callers);  // not owned: left alone
  }
  EXPECT_EQ(freed.count(3), 0u);
}

TEST(ListGuardTest, GuardsOwnTheirListAndSerialiseChanges)
{
  const TqvListSyncAccessClass* classes[] = {&TqvListPortal::ClassInfo, &TqvListPadlock::ClassInfo};
  for (const TqvListSyncAccessClass* cls : classes) {
    std::set<intptr_t> freed;
    auto* list = new TqvList(0, true, true);
    list->AddWithData(Item(1), new TTagged(1, &freed));
    // The guard takes over the list: freeing the guard at the end of the loop body also destroys
    // the list and its data.
    TqvListSyncAccess* guard = cls->Create(list);
    EXPECT_EQ(guard->ClassType().Name, cls->Name);
    EXPECT_EQ(guard->BeginRead(), list);
    guard->EndRead();
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([guard, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread has its own range, 1000 to 1499 for the first and 1500 to 1999 for the
          // second, so no other thread can remove its items.
          intptr_t v = 1000 + t * kPerThread + i;
          guard->Add(Item(v));
          if (i % 2 == 0) {
            EXPECT_TRUE(guard->Remove(Item(v)));
          }
          TqvWriteableList* l = guard->BeginRead();
          // Item 1 is never removed, so the count cannot drop below 1 whatever the other threads
          // do.
          EXPECT_GE(l->Count(), 1);
          guard->EndRead();
        }
      });
    }
    for (std::thread& th : threads)
      th.join();
    // The list is read without the guard, which is allowed only because the threads have been
    // joined. Each thread keeps its 250 odd-numbered items: 1 + 4 * 250 = 1001.
    EXPECT_EQ(list->Count(), 1 + kThreads * kPerThread / 2);
    EXPECT_FALSE(guard->Remove(Item(5)));
    guard->Free();
    EXPECT_EQ(freed, (std::set<intptr_t>{1}));
  }
}

TEST(FastStringListTest, OrdinalComparisonWithAndWithoutCase)
{
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int plain;      // TqvFastStringList, not case-sensitive
    int sensitive;  // CaseSensitive set, and TqvFastStringListCS
  };
  const Case cases[] = {
      {u"abc", u"ABC", 0, 1},   {u"Z", u"a", 1, -1},  {u"b", u"\u00e4", -1, -1},
      {u"\u00e4", u"\u00c4", 1, 1},  // no case mapping outside ASCII
      {u"ab", u"abc", -1, -1},
  };
  // Reduces a comparison result to -1, 0 or 1, since only its sign is tested here.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  TqvFastStringList plain;
  TqvFastStringList sensitive;
  sensitive.SetCaseSensitive(true);
  TqvFastStringListCS cs(platform::TDuplicates::dupAccept);
  TqvFastStringListIC ic;
  ic.SetCaseSensitive(true);  // ignored by the comparison
  // Ordinal order goes by code unit: "Z" (0x5A) precedes "a" (0x61) when case counts but follows
  // it when case is ignored. U+00E4 stays above U+00C4 in both modes.
  for (const Case& c : cases) {
    EXPECT_EQ(sign(plain.CompareStrings(c.a, c.b)), c.plain);
    EXPECT_EQ(sign(ic.CompareStrings(c.a, c.b)), c.plain);
    EXPECT_EQ(sign(sensitive.CompareStrings(c.a, c.b)), c.sensitive);
    EXPECT_EQ(sign(cs.CompareStrings(c.a, c.b)), c.sensitive);
  }
  EXPECT_TRUE(cs.Sorted());
  EXPECT_TRUE(cs.CaseSensitive());
  cs.Add(u"b");
  cs.Add(u"B");
  cs.Add(u"a");
  // "B" is 0x42 and sorts before "a" at 0x61, which shows that insertion uses the case-sensitive
  // order too.
  EXPECT_EQ(cs.CommaText(), u"B,a,b");
  TqvFastStringListCS unique(platform::TDuplicates::dupError);
  unique.Add(u"x");
  EXPECT_THROW(unique.Add(u"x"), platform::EStringListError);
  // Differs from "x" in case, so it is no duplicate and is accepted.
  unique.Add(u"X");
  EXPECT_EQ(unique.Count(), 2);
}

}  // namespace
}  // namespace qvllList_test
}  // namespace quill
