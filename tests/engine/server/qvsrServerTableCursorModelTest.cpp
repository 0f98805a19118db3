// The table cursor's positioning against a model: a real table with an
// Int32 index ("ByNr", unique), a text index with duplicates ("ByName") and
// storage order, and the same rows in sorted vectors. Random sequences of
// key searches in every mode, ranges (inclusive, exclusive, partial),
// RecordGetForKey with and without a record filter, bookmarks, record
// numbers, index switches and clones are checked against the model.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/TableCursorFixture.h"

namespace quill::test {
namespace qvsrServerTableCursorModel_test {
namespace {

// The fixture fills a table with 300 shuffled rows, reads them back with their RefNrs and keeps
// them in three vectors, one for each order. The tests take keys and ranges from seeded generators
// or fixed lists, find the right answer by a plain scan of a vector and expect the cursor to give
// the same error code, position and RefNr. Compare is the one rule of key order behind the model's
// searches, ranges and equal-key lists, and KeyRecord turns a model key into the record buffer the
// cursor takes.
constexpr int32_t kByNr = 1;
// Both constants are index numbers as SwitchToIndex takes them; -1 stands for storage order.
constexpr int32_t kByName = 2;

// Names repeat, so cursor and model are mostly compared by RefNr, which is different for each row.
struct TModelRow {
  int32_t Nr = 0;
  std::u16string Name;
  TqvRefNr RefNr = 0;
};

// A search of the model: the key (Nr or Name) and how much of the name
// counts (0: all of it).
struct TModelKey {
  // Compare looks at Nr or at Name, depending on the index; the other one keeps its default and
  // has no say.
  int32_t Nr = 0;
  std::u16string Name;
  // Counts characters and goes to the cursor unchanged as its partial key length. A comparison by
  // Nr ignores it.
  int32_t Partial = 0;
};

// One end of a model range.
struct TModelBound {
  // When false, this end of the range is open: InRange skips the bound and SetRange passes a null
  // key for it, whatever Key holds.
  bool Active = false;
  TModelKey Key;
  bool Exclusive = false;
};

// Reads Nr from offset 0, so Nr has to stay the first field of the record.
bool OddNr(uint32_t, const uint8_t* aRecord)
{
  return (qvLoadInt32(aRecord) & 1) != 0;
}

class CursorModelTest : public TableCursorTest {
 protected:
  // Inserts in shuffled order, so that storage order differs from both indexes, and builds the
  // model from what the record engine returns. The seed is fixed, so each test works on the same
  // rows.
  void SetUp() override
  {
    TableCursorTest::SetUp();
    CreateTable();
    std::mt19937 random(20261212);
    std::vector<int32_t> numbers;
    // Takes one number from each block of three: 1 to 3, 4 to 6, up to 898 to 900. The numbers are
    // therefore unique, as ByNr needs, and leave gaps for searches to miss.
    for (int32_t nr = 1; nr <= 900; nr += 3)
      numbers.push_back(nr + int32_t(random() % 3));
    std::shuffle(numbers.begin(), numbers.end(), random);
    // With 12 names for 300 rows there are long runs of equal keys. Several names are prefixes of
    // others, which gives partial keys something to group.
    const char16_t* names[] = {u"a", u"aa", u"ab", u"abc", u"b", u"ba", u"bb", u"c", u"ca", u"cab", u"cc", u""};
    std::vector<TCursorRow> rows;
    for (int32_t nr : numbers)
      rows.push_back({nr, names[random() % 12]});
    Fill(rows);
    // The reference numbers, from storage order.
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    TqvRefNr refNr = 0;
    // refNr is both the record to go on from and the result: 0 starts the walk, and 0 coming back
    // ends it.
    for (;;) {
      fTable->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      const TCursorRow row = RowOf(record.data());
      fStorage.push_back({row.Nr, row.Name, refNr});
    }
    // A row lost while reading back would make the model wrong. A fatal failure in SetUp keeps
    // gtest from running the test body.
    ASSERT_EQ(fStorage.size(), rows.size());
    fByNr = fStorage;
    std::sort(fByNr.begin(), fByNr.end(), [](const TModelRow& a, const TModelRow& b) { return a.Nr < b.Nr; });
    fByName = fStorage;
    // Rows with equal names are ordered by RefNr. The index is expected to order duplicates the
    // same way, and the comparisons of RefNr lists depend on it.
    std::stable_sort(fByName.begin(), fByName.end(), [](const TModelRow& a, const TModelRow& b) {
      return a.Name != b.Name ? a.Name < b.Name : a.RefNr < b.RefNr;
    });
  }

  // Whatever is not kByNr gives the name order, so callers must not pass -1; for storage order
  // they use fStorage directly.
  const std::vector<TModelRow>& Order(int32_t aIndex) const { return aIndex == kByNr ? fByNr : fByName; }

  // The row compared with a model key as the index compares them.
  static int Compare(int32_t aIndex, const TModelRow& aRow, const TModelKey& aKey)
  {
    if (aIndex == kByNr)
      return aRow.Nr < aKey.Nr ? -1 : aRow.Nr > aKey.Nr ? 1 : 0;
    // Strings compare by code unit here. Stored names and searched keys are limited to lower-case
    // letters, "0" and the empty string, where the model counts on the index having the same
    // order.
    std::u16string name = aRow.Name;
    std::u16string key = aKey.Name;
    // Both sides are cut, so with Partial 1 the row "abc" equals the key "ab". A name shorter than
    // Partial is taken whole, since substr stops at its end.
    if (aKey.Partial > 0) {
      name = name.substr(0, size_t(aKey.Partial));
      key = key.substr(0, size_t(aKey.Partial));
    }
    return name < key ? -1 : name > key ? 1 : 0;
  }
  // A row equal to a bound is left out only if that bound is exclusive. With a partial key this
  // concerns the whole group: an exclusive start "b" with Partial 1 drops "ba" and "bb" as well.
  static bool InRange(int32_t aIndex, const TModelRow& aRow, const TModelBound& aStart, const TModelBound& aEnd)
  {
    if (aStart.Active) {
      const int c = Compare(aIndex, aRow, aStart.Key);
      if (c < 0 || (c == 0 && aStart.Exclusive))
        return false;
    }
    if (aEnd.Active) {
      const int c = Compare(aIndex, aRow, aEnd.Key);
      if (c > 0 || (c == 0 && aEnd.Exclusive))
        return false;
    }
    return true;
  }
  // Random bounds can lie the wrong way round; the list is then empty, and the cursor has to show
  // an empty range too.
  std::vector<TModelRow> RangeRows(int32_t aIndex, const TModelBound& aStart, const TModelBound& aEnd) const
  {
    std::vector<TModelRow> rows;
    for (const TModelRow& row : Order(aIndex))
      if (InRange(aIndex, row, aStart, aEnd))
        rows.push_back(row);
    return rows;
  }

  // A record buffer carrying the model key.
  std::vector<uint8_t> KeyRecord(const TModelKey& aKey) const { return Record({aKey.Nr, aKey.Name}); }

  TModelKey RandomKey(int32_t aIndex, std::mt19937& aRandom) const
  {
    TModelKey key;
    if (aIndex == kByNr) {
      // Gives -5 to 904, which covers numbers below, between and above the stored ones.
      key.Nr = int32_t(aRandom() % 910) - 5;
      return key;
    }
    // Of these names "bab", "d" and "0" are not stored: "bab" falls between two names, "d" after
    // the last, and "0" between the empty name and "a".
    const char16_t* names[] = {u"a", u"aa", u"ab", u"abc", u"b", u"bab", u"c", u"cab", u"cc", u"d", u"", u"0"};
    key.Name = names[aRandom() % 12];
    // An empty name has no first character to compare, so it gets no partial length.
    if (!key.Name.empty() && aRandom() % 3 == 0)
      key.Partial = 1;
    return key;
  }
  TModelBound RandomBound(int32_t aIndex, std::mt19937& aRandom) const
  {
    TModelBound bound;
    // Two bounds in three are active on average, so ranges open at one end or at both come up as
    // well.
    bound.Active = aRandom() % 3 != 0;
    bound.Key = RandomKey(aIndex, aRandom);
    bound.Exclusive = aRandom() % 2 == 0;
    return bound;
  }
  void SetRange(TqvServerTableCursor* aCursor, const TModelBound& aStart, const TModelBound& aEnd)
  {
    const std::vector<uint8_t> start = KeyRecord(aStart.Key);
    const std::vector<uint8_t> end = KeyRecord(aEnd.Key);
    // The end comes before the start in this argument list, and the cursor's flags mean inclusive,
    // hence the negated Exclusive. A failing ASSERT leaves only this helper; the calling test runs
    // on.
    ASSERT_EQ(aCursor->SetRange(0, aStart.Key.Partial, !aEnd.Exclusive, aEnd.Active ? end.data() : nullptr, false,
                                aEnd.Key.Partial, 0, !aStart.Exclusive, aStart.Active ? start.data() : nullptr, false),
              0);
  }

  // The RefNrs ForEachRecord hands over, in order.
  static std::vector<TqvRefNr> Walk(TqvServerTableCursor* aCursor, bool aBackward)
  {
    std::vector<TqvRefNr> refNrs;
    // The lambda captures nothing, so that it converts to a plain function pointer, and the list
    // travels through the context argument. Returning 0 lets the walk go on. Callers walk twice in
    // a row without repositioning and expect the complete list both times.
    aCursor->ForEachRecord(aCursor->GetOwnRecordBuffer(), aBackward, &refNrs,
                           [](void* aContext, const uint8_t*, TqvRefNr aRefNr) -> uint8_t {
                             static_cast<std::vector<TqvRefNr>*>(aContext)->push_back(aRefNr);
                             return 0;
                           },
                           nullptr);
    return refNrs;
  }
  static std::vector<TqvRefNr> RefNrs(const std::vector<TModelRow>& aRows)
  {
    std::vector<TqvRefNr> refNrs;
    for (const TModelRow& row : aRows)
      refNrs.push_back(row.RefNr);
    return refNrs;
  }
  // Reads through the record engine by RefNr, so the answer does not depend on the cursor's
  // buffers.
  TCursorRow RowAt(TqvRefNr aRefNr) const
  {
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    fTable->GetRecordEngine()->ReadRecord(nullptr, record.data(), aRefNr);
    return RowOf(record.data());
  }

  std::vector<TModelRow> fStorage;
  std::vector<TModelRow> fByNr;
  std::vector<TModelRow> fByName;
};

// Even rounds search ByNr, odd rounds ByName. Of each four rounds the first two set a range; the
// other two set none and rely on SwitchToIndex having dropped the earlier one.
TEST_F(CursorModelTest, SetToKeyInEveryModeAgainstTheModel)
{
  std::mt19937 random(1);
  TqvServerTableCursor* cursor = OpenCursor();
  for (int32_t round = 0; round < 60; ++round) {
    const int32_t index = round % 2 == 0 ? kByNr : kByName;
    ASSERT_EQ(cursor->SwitchToIndex(u"", index, false), 0);
    const TModelBound start = RandomBound(index, random);
    const TModelBound end = RandomBound(index, random);
    if (round % 4 < 2)
      SetRange(cursor, start, end);
    const TModelBound noStart, noEnd;
    const TModelBound& rangeStart = round % 4 < 2 ? start : noStart;
    const TModelBound& rangeEnd = round % 4 < 2 ? end : noEnd;
    const std::vector<TModelRow>& order = Order(index);
    for (int32_t step = 0; step < 30; ++step) {
      const TModelKey key = RandomKey(index, random);
      const uint8_t mode = uint8_t(random() % 6);
      SCOPED_TRACE(testing::Message() << "round " << round << " mode " << int(mode) << " key " << key.Nr << " '"
                                      << platform::Utf16ToUtf8(key.Name) << "'/" << key.Partial);
      // The model's answer, ignoring the range.
      int32_t found = -1;
      const int32_t count = int32_t(order.size());
      // Modes 0 to 2 take the first row that is equal, not less, or greater; modes 3 to 5 take the
      // last row that is equal, not greater, or less. Among duplicates, mode 0 thus gives the
      // first of the run and mode 3 the last.
      switch (mode) {
        case 0:
        case 1:
        case 2:
          for (int32_t i = 0; i < count && found < 0; ++i) {
            const int c = Compare(index, order[size_t(i)], key);
            if ((mode == 0 && c == 0) || (mode == 1 && c >= 0) || (mode == 2 && c > 0))
              found = i;
          }
          break;
        default:
          for (int32_t i = count - 1; i >= 0 && found < 0; --i) {
            const int c = Compare(index, order[size_t(i)], key);
            if ((mode == 3 && c == 0) || (mode == 4 && c <= 0) || (mode == 5 && c < 0))
              found = i;
          }
          break;
      }
      const bool forward = mode < 3;
      // A search that finds nothing has run off the table in its own direction: after last going
      // forward, before first going backward.
      uint8_t position = forward ? ppAfterLast : ppBeforeFirst;
      TqvRefNr refNr = 0;
      if (found >= 0) {
        const TModelRow& row = order[size_t(found)];
        // A hit outside the range is not replaced by a neighbour inside it. refNr stays 0 and the
        // position only tells on which side the hit lies.
        if (!InRange(index, row, rangeStart, rangeEnd)) {
          // Before the range: before first; after it: after last.
          bool before = false;
          // The row is known to be outside, so if it passes the start bound it must have failed
          // the end bound.
          if (rangeStart.Active) {
            const int c = Compare(index, row, rangeStart.Key);
            before = c < 0 || (c == 0 && rangeStart.Exclusive);
          }
          position = before ? ppBeforeFirst : ppAfterLast;
        } else {
          // The cursor stops beside the record found, before it going forward and after it going
          // backward, while the path already names its RefNr.
          position = forward ? ppBeforeKey : ppAfterKey;
          refNr = row.RefNr;
        }
      }
      // Only the two exact modes report a miss as an error, and a hit outside the range counts as
      // a miss for them. The other modes return success and show it by the position alone.
      const bool lookup = mode == 0 || mode == 3;
      const TqvErrorCode expected = lookup && refNr == 0 ? qvErrRecNotFound : qvErrNone;
      const std::vector<uint8_t> search = KeyRecord(key);
      ASSERT_EQ(cursor->SetToKey(mode, 0, search.data(), false, key.Partial), expected);
      ASSERT_EQ(cursor->GetPosition(), position);
      if (refNr != 0)
        ASSERT_EQ(cursor->GetPath()->GetRefNr(), refNr);
    }
  }
}

// One model list checks both directions: the backward walk has to be the exact reverse, including
// the order within runs of equal names.
TEST_F(CursorModelTest, RangesWalkAsTheModelAndClonesShowTheSameRecords)
{
  std::mt19937 random(2);
  TqvServerTableCursor* cursor = OpenCursor();
  for (int32_t round = 0; round < 40; ++round) {
    const int32_t index = round % 2 == 0 ? kByNr : kByName;
    ASSERT_EQ(cursor->SwitchToIndex(u"", index, false), 0);
    const TModelBound start = RandomBound(index, random);
    const TModelBound end = RandomBound(index, random);
    SCOPED_TRACE(testing::Message() << "round " << round);
    SetRange(cursor, start, end);
    EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
    const std::vector<TqvRefNr> expected = RefNrs(RangeRows(index, start, end));
    EXPECT_EQ(Walk(cursor, false), expected);
    std::vector<TqvRefNr> backward = expected;
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(Walk(cursor, true), backward);
    // Multiples of 5 are even and odd in turn, so clones are made on both indexes. A clone must
    // have the index and the range of its original.
    if (round % 5 == 0) {
      TqvAbstractCursor* made = nullptr;
      ASSERT_EQ(cursor->Clone(2, made), 0);
      TqvServerTableCursor* clone = Adopt(made);
      // -2 is neither an index number nor storage order, so a call that leaves the variable alone
      // can't pass.
      int32_t cloneIndex = -2;
      EXPECT_EQ(clone->GetIndexID(cloneIndex), 0);
      EXPECT_EQ(cloneIndex, index);
      EXPECT_EQ(Walk(clone, false), expected);
      FreeCursor(clone);
    }
  }
  // Storage order walks every record in storage order.
  ASSERT_EQ(cursor->SwitchToIndex(u"", -1, false), 0);
  EXPECT_EQ(Walk(cursor, false), RefNrs(fStorage));
}

// Collects the records of one key a call at a time: the first call searches, and the later ones go
// on from the record last returned. The run ends with qvErrRecNotFound and leaves the cursor
// beyond the range end in the direction of travel.
TEST_F(CursorModelTest, RecordGetForKeyStepsOverEqualKeysThroughTheRecordFilter)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0);
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  // The filter is added in the second pass and never removed, so the unfiltered pass has to come
  // first.
  for (bool filtered : {false, true}) {
    if (filtered) {
      TqvCallbackFilterDescriptor descriptor(0, &OddNr);
      TqvBaseFilterEngine* handle = nullptr;
      ASSERT_EQ(cursor->AddFilter(&descriptor, handle), 0);
      ASSERT_EQ(cursor->ActivateFilter(handle), 0);
    }
    for (const char16_t* name : {u"ab", u"b", u"cc", u"d"}) {
      for (bool forward : {true, false}) {
        for (int32_t partial : {0, 1}) {
          SCOPED_TRACE(testing::Message() << platform::Utf16ToUtf8(name) << " forward " << forward << " partial "
                                          << partial << " filtered " << filtered);
          std::vector<int32_t> expected;
          // With partial 1, "ab" stands for the rows named a, aa, ab and abc. "d" has no rows, so
          // its first call must already report the end.
          for (const TModelRow& row : fByName)
            if (Compare(kByName, row, {0, name, partial}) == 0 && (!filtered || (row.Nr & 1) != 0))
              expected.push_back(row.Nr);
          if (!forward)
            std::reverse(expected.begin(), expected.end());
          const std::vector<uint8_t> key = KeyRecord({0, name, partial});
          std::vector<int32_t> got;
          bool first = true;
          for (;;) {
            const TqvErrorCode code =
                cursor->RecordGetForKey(0, partial, first, forward, record.data(), key.data(), false);
            first = false;
            if (code == qvErrRecNotFound)
              break;
            ASSERT_EQ(code, 0);
            got.push_back(RowOf(record.data()).Nr);
            // More hits than there are rows means that the search repeats itself; this ends the
            // loop.
            ASSERT_LE(got.size(), fByName.size());
          }
          EXPECT_EQ(got, expected);
          EXPECT_EQ(cursor->GetPosition(), forward ? ppAfterLast : ppBeforeFirst);
        }
      }
    }
  }
}

TEST_F(CursorModelTest, RecordNumbersBookmarksAndIndexSwitchesKeepingPosition)
{
  std::mt19937 random(3);
  TqvServerTableCursor* cursor = OpenCursor();
  int32_t bookmarkSize = 0;
  for (int32_t round = 0; round < 30; ++round) {
    // Rounds take storage order, ByNr and ByName in turn. Ranges need an index, so storage order
    // is checked on the full list.
    const int32_t index = round % 3 == 0 ? -1 : round % 3 == 1 ? kByNr : kByName;
    ASSERT_EQ(cursor->SwitchToIndex(u"", index, false), 0);
    TModelBound start, end;
    std::vector<TModelRow> rows = fStorage;
    if (index != -1) {
      start = RandomBound(index, random);
      end = RandomBound(index, random);
      SetRange(cursor, start, end);
      rows = RangeRows(index, start, end);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " index " << index << " rows " << rows.size());
    const int32_t count = int32_t(rows.size());
    // Record numbers, 1-based, from the start and from the end.
    for (int32_t n : {1, count / 2 + 1, count}) {
      // For an empty range the candidates are 1, 1 and 0, and each is skipped.
      if (n < 1 || n > count)
        continue;
      // Record numbers count within the range, not within the table, so number n is rows[n - 1].
      ASSERT_EQ(cursor->SetRecNo(n, false), 0);
      ASSERT_EQ(cursor->GetPath()->GetRefNr(), rows[size_t(n - 1)].RefNr);
      int32_t recNo = 0;
      ASSERT_EQ(cursor->GetRecNo(recNo, false), 0);
      EXPECT_EQ(recNo, n);
    }
    // One past the last row gives qvErrEOF, also for an empty range, where that number is 1.
    EXPECT_EQ(cursor->SetRecNo(count + 1, false), qvErrEOF);
    EXPECT_EQ(cursor->GetPosition(), ppAfterLast);
    if (count == 0)
      continue;
    // A bookmark brings the cursor back.
    const int32_t n = int32_t(random() % uint32_t(count)) + 1;
    ASSERT_EQ(cursor->SetRecNo(n, false), 0);
    ASSERT_EQ(cursor->DoGetBookmarkSize(bookmarkSize), 0);
    std::vector<uint8_t> bookmark(static_cast<size_t>(bookmarkSize));
    ASSERT_EQ(cursor->GetBookmark(bookmark.data(), bookmarkSize), 0);
    // Moves the cursor away first, so that only the bookmark can bring it back to record n.
    ASSERT_EQ(cursor->SetToEnd(), 0);
    ASSERT_EQ(cursor->SetToBookmark(bookmark.data(), bookmarkSize), 0);
    EXPECT_EQ(cursor->GetPosition(), ppOnKey);
    EXPECT_EQ(cursor->GetPath()->GetRefNr(), rows[size_t(n - 1)].RefNr);
    // A switch keeping the position stays on the record.
    const int32_t other = index == kByNr ? kByName : kByNr;
    // Goes to ByName from ByNr, and to ByNr from the other two orders.
    ASSERT_EQ(cursor->SwitchToIndex(u"", other, true), 0);
    int32_t now = -2;
    ASSERT_EQ(cursor->GetIndexID(now), 0);
    EXPECT_EQ(now, other);
    EXPECT_EQ(cursor->GetPosition(), ppOnKey);
    EXPECT_EQ(cursor->GetPath()->GetRefNr(), rows[size_t(n - 1)].RefNr);
    EXPECT_EQ(RowAt(cursor->GetPath()->GetRefNr()).Nr, rows[size_t(n - 1)].Nr);
  }
}

// The bookmarks are taken while no range is set and used again under one, so they can name records
// the range leaves out.
TEST_F(CursorModelTest, ABookmarkOutsideTheRangeLandsBeforeFirstOrAfterLast)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  int32_t size = 0;
  ASSERT_EQ(cursor->DoGetBookmarkSize(size), 0);
  // high and middle copy low, which is already built because declarators are initialised from left
  // to right.
  std::vector<uint8_t> low(static_cast<size_t>(size)), high(low), middle(low);
  ASSERT_EQ(cursor->SetRecNo(1, false), 0);
  ASSERT_EQ(cursor->GetBookmark(low.data(), size), 0);
  ASSERT_EQ(cursor->SetRecNo(int32_t(fByNr.size()), false), 0);
  ASSERT_EQ(cursor->GetBookmark(high.data(), size), 0);
  ASSERT_EQ(cursor->SetRecNo(int32_t(fByNr.size() / 2), false), 0);
  ASSERT_EQ(cursor->GetBookmark(middle.data(), size), 0);
  int32_t order = 0;
  ASSERT_EQ(cursor->CompareBookmarks(low.data(), high.data(), order), 0);
  EXPECT_EQ(order, -1);
  // The range starts at row 11 and ends before row 291 (300 - 10 is index 290), so rows 11 to 290
  // remain. Rows 1 and 300 are outside and row 150 is inside.
  TModelBound start{true, {fByNr[10].Nr, u"", 0}, false};
  TModelBound end{true, {fByNr[fByNr.size() - 10].Nr, u"", 0}, true};
  SetRange(cursor, start, end);
  // A bookmark outside the range is not an error: the call returns 0 and the position tells the
  // side.
  ASSERT_EQ(cursor->SetToBookmark(low.data(), size), 0);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
  ASSERT_EQ(cursor->SetToBookmark(high.data(), size), 0);
  EXPECT_EQ(cursor->GetPosition(), ppAfterLast);
  ASSERT_EQ(cursor->SetToBookmark(middle.data(), size), 0);
  EXPECT_EQ(cursor->GetPosition(), ppOnKey);
  // Record number 150 is element 149 of the vector, hence the - 1.
  EXPECT_EQ(cursor->GetPath()->GetRefNr(), fByNr[fByNr.size() / 2 - 1].RefNr);
}

}  // namespace
}  // namespace qvsrServerTableCursorModel_test
}  // namespace quill::test
