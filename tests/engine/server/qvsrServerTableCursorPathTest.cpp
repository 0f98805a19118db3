// The table cursor on real tables: creation and destruction, and its
// position (index paths, keys, ranges, bookmarks, record numbers, clones).
#include <gtest/gtest.h>

#include <atomic>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "engine/foundation/schema/qvsdFilterEngineCallback.h"
#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/server/FrameTestCursor.h"
#include "tests/engine/server/TableTestCursor.h"
#include "platform/Clock.h"
#include "platform/Streams.h"
#include "platform/SyncObjs.h"
#include "platform/Variants.h"
#include "tests/engine/server/TableCursorFixture.h"

namespace quill::test {
namespace qvsrServerTableCursorPath_test {
namespace {

using CursorCreationTest = TableCursorTest;

// A cursor is first checked as it comes from its creation: its index, names, BLOB handler, options
// and its hold on the table. The tests after that move cursors over five fixed rows by searches,
// index switches, bookmarks, filters and clones, and read the place back through the path's RefNr.
// A settable clock, an event listener and a cursor with its own BLOB answers make time-outs,
// announcements and locking visible. Cursors that a test makes with Create instead of OpenCursor
// are freed by that test.
TEST_F(CursorCreationTest, ANewCursorStandsBeforeTheFirstRecordOfIndexZero)
{
  CreateTable();
  Fill({{1, u"a"}, {2, u"b"}});
  TqvServerTableCursor* cursor = OpenCursor();
  // Starts as -2, which is neither an index number nor storage order, so an untouched variable
  // would show.
  int32_t index = -2;
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
  TqvRefNr refNr = 0;
  // Without a current record the path gives a status code instead of success: qvErrBOF before the
  // first record.
  EXPECT_EQ(cursor->GetPathStatus(refNr), qvErrBOF);
  EXPECT_EQ(fTable->FirstCursor(), cursor);
  EXPECT_EQ(cursor->GetRootTableName(), u"Cursors");
  EXPECT_EQ(cursor->GetTableName(), u"Cursors");
  EXPECT_EQ(cursor->GetTablePassword(), u"");
  EXPECT_EQ(cursor->GetDictionary(), fTable->GetDictionary());
  EXPECT_NE(cursor->GetOwnRecordBuffer(), nullptr);
  EXPECT_FALSE(cursor->IsReadOnly());
}

TEST_F(CursorCreationTest, IndexMinusOneIsStorageOrderAndUnknownIndicesAre9997)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->SwitchToIndex(u"", -1, false), 0);
  int32_t index = -2;
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(cursor->GetIndexEngine(), nullptr);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeFirst);
  // The dictionary puts the sequential (reference-number) index first.
  ASSERT_EQ(fTable->GetIndicesEngine()->GetIndexEngineCount(), 3);
  EXPECT_TRUE(fTable->GetIndicesEngine()->GetIndexEngine(0)->GetRefKey());
  // The indexes are numbered 0 to 2, so 3 is the first number past them, and below 0 only -1 has a
  // meaning.
  EXPECT_EQ(cursor->SwitchToIndex(u"", 3, false), qvErrNoSuchIndex);
  EXPECT_EQ(cursor->SwitchToIndex(u"", -2, false), qvErrNoSuchIndex);
  // A name that is not empty decides, and the number beside it does not count: "Missing" fails
  // although index 0 exists, and "byname" finds number 2 without regard to case.
  EXPECT_EQ(cursor->SwitchToIndex(u"Missing", 0, false), qvErrNoSuchIndex);
  EXPECT_EQ(cursor->SwitchToIndex(u"byname", 0, false), 0);
  EXPECT_EQ(cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, 2);
}

// The handler's class shows the choice: with BLOB fields it depends on the caching argument, and a
// table without them gets the null handler.
TEST_F(CursorCreationTest, TheBlobHandlerFollowsBlobFieldsAndCaching)
{
  CreateTable();
  EXPECT_TRUE(OpenCursor(false)->GetBlobHandler()->Is<TqvPassthroughBlobHandler>());
  EXPECT_TRUE(OpenCursor(true)->GetBlobHandler()->Is<TqvCachingBlobHandler>());
  // A BLOB engine without BLOB fields.
  auto dict = CursorTableDictionary(false);
  // Field 2 is the one that holds the BLOB number, so without it the table has no BLOB field.
  dict->GetFieldsDescriptor()->RemoveField(2);
  ASSERT_EQ(fFolder->TableCreate(false, u"NoBlobs", qvTableKindFiles, dict.get(), 0, u""), 0);
  TRootTablePtr table = OpenTestTable(*fFolder, u"NoBlobs");
  ASSERT_NE(table, nullptr);
  TqvServerTableCursor* cursor = TqvServerTableCursor::Create(fDatabase, true, true, true, 0, table.get());
  EXPECT_TRUE(cursor->GetBlobHandler()->Is<TqvNullBlobHandler>());
  // This cursor is freed before table, the pointer to its root table, goes out of scope.
  cursor->Free();
}

// COLOUR is set in both places, so the table's "blue" must hide the database's "red". SHAPE is set
// only on the database and must show through, and SIZE is set in neither. The inherited list has
// to merge the two with the same precedence.
TEST_F(CursorCreationTest, OptionsComeFromTheTableFirstThenTheDatabase)
{
  CreateTable();
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(fTable->InternalSetOption(u"COLOUR", u"blue"), 0);
  ASSERT_EQ(fDatabase->InternalSetOption(u"COLOUR", u"red"), 0);
  ASSERT_EQ(fDatabase->InternalSetOption(u"SHAPE", u"round"), 0);
  std::u16string value;
  EXPECT_EQ(cursor->InternalGetOption(u"COLOUR", value), 0);
  EXPECT_EQ(value, u"blue");
  EXPECT_EQ(cursor->InternalGetOption(u"SHAPE", value), 0);
  EXPECT_EQ(value, u"round");
  EXPECT_EQ(cursor->InternalGetOption(u"SIZE", value), qvErrObjNotFound);
  platform::TStringList list;
  ASSERT_EQ(cursor->InternalGetInheritedOptions(list), 0);
  EXPECT_EQ(list.Values(u"COLOUR"), u"blue");
  EXPECT_EQ(list.Values(u"SHAPE"), u"round");
}

TEST_F(CursorCreationTest, TheTablePasswordIsTheOneTheTableWasOpenedWith)
{
  auto dict = CursorTableDictionary();
  ASSERT_EQ(fFolder->TableCreate(false, u"Secret", qvTableKindFiles, dict.get(), 0, u"Sesam"), 0);
  fTable = OpenTestTable(*fFolder, u"Secret", u"Sesam");
  ASSERT_NE(fTable, nullptr);
  EXPECT_EQ(OpenCursor()->GetTablePassword(), u"Sesam");
}

// A table of kind qvTableKindCursor lives as long as it has cursors. Freeing the first leaves it
// in the folder with second at the head of its list; freeing second removes it, and table must not
// be used from then on.
TEST_F(CursorCreationTest, TheLastCursorOfACursorOwnedTableFreesTheTable)
{
  auto dict = CursorTableDictionary();
  TqvServerRootTable* table = nullptr;
  ASSERT_EQ(fFolder->CreateRootTable(u"", u"", table, qvTableKindCursor, dict.get(), 0), 0);
  // Taken after the table was made, so the count includes it and has to drop by one at the end.
  const int32_t tables = fFolder->TableCount();
  TqvServerTableCursor* first = TqvServerTableCursor::Create(fDatabase, false, false, true, 0, table);
  TqvServerTableCursor* second = TqvServerTableCursor::Create(fDatabase, false, false, true, 0, table);
  first->Free();
  EXPECT_EQ(fFolder->TableCount(), tables);
  EXPECT_EQ(table->FirstCursor(), second);
  second->Free();
  EXPECT_EQ(fFolder->TableCount(), tables - 1);
}

// The rows are inserted so that the orders differ. Storage order is Nr 5, 1, 4, 2, 3; ByNr is 1 to
// 5; ByName is 3, 1, 4, 2, 5, where the two rows named "b" follow their RefNr. The numbers
// expected in the tests come from these three lists.
class CursorPositionTest : public TableCursorTest {
 protected:
  void SetUp() override
  {
    TableCursorTest::SetUp();
    CreateTable();
    Fill({{5, u"e"}, {1, u"b"}, {4, u"b"}, {2, u"d"}, {3, u"a"}});
  }
  // The Nr of the record the cursor's path stands at.
  int32_t NrAtPath(TqvServerTableCursor* aCursor)
  {
    // Reads the record afresh by RefNr into a buffer of its own, so the cursor's record buffer is
    // neither used nor changed.
    std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
    fTable->GetRecordEngine()->ReadRecord(nullptr, record.data(), aCursor->GetPath()->GetRefNr());
    return RowOf(record.data()).Nr;
  }
};

// Nr is the first field, so it is read from offset 0. Of the five rows this lets 2 and 4 through.
bool EvenNr(uint32_t, const uint8_t* aRecord)
{
  return (qvLoadInt32(aRecord) & 1) == 0;
}

// The calls are made first and their codes compared afterwards, so one wrong code does not keep
// the others from being checked.
TEST_F(CursorPositionTest, TheCodesOfThePositioningOperations)
{
  TqvServerTableCursor* cursor = OpenCursor();
  // Another class of cursor, another table, another session.
  TFrameTestCursor* frame = platform::Create<TFrameTestCursor>(fDatabase, true, 3);
  auto other = CursorTableDictionary();
  ASSERT_EQ(fFolder->TableCreate(false, u"Other", qvTableKindFiles, other.get(), 0, u""), 0);
  TRootTablePtr otherTable = OpenTestTable(*fFolder, u"Other");
  ASSERT_NE(otherTable, nullptr);
  TqvServerTableCursor* onOther = TqvServerTableCursor::Create(fDatabase, false, true, true, 0, otherTable.get());
  // A second session on the same folder: its cursor stands on the very table the first session
  // uses and must be refused for its session alone.
  TqvAbstractSession* bernd = nullptr;
  ASSERT_EQ(fEngine->SessionOpen(bernd, u"Bernd", u"", u"127.0.0.1", 0), 0);
  TqvAbstractDatabase* berndDb = nullptr;
  ASSERT_EQ(bernd->DatabaseOpen(berndDb, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
  TqvServerTableCursor* berndCursor = TqvServerTableCursor::Create(berndDb, false, true, true, 0, fTable.get());
  TqvServerTableCursor* storage = OpenCursor();
  // In storage order a cursor has no index, which the four "without index" cases need.
  ASSERT_EQ(storage->SwitchToIndex(u"", -1, false), 0);
  const std::vector<uint8_t> one = Record({1, u"b"});
  const std::vector<uint8_t> missing = Record({9, u"z"});
  int32_t compared = 0;

  struct TCase {
    const char* What;
    TqvErrorCode Code;
  };
  // Braced lists are evaluated in the order written, and the cases depend on it. The first
  // missing-key case uses the comma operator to switch cursor to ByNr before its search, and the
  // two cases after it work on that index. Moving a case can therefore change its code.
  const TCase cases[] = {
      {"SetToCursor, not a table cursor", cursor->SetToCursor(frame)},
      {"SetToCursor, other table", cursor->SetToCursor(onOther)},
      {"SetToCursor, other session", cursor->SetToCursor(berndCursor)},
      {"SwitchToIndex, number", cursor->SwitchToIndex(u"", 3, false)},
      {"SwitchToIndex, name", cursor->SwitchToIndex(u"Nowhere", 0, false)},
      {"SetToKey without index", storage->SetToKey(0, 0, one.data(), false, 0)},
      {"RecordGetForKey without index", storage->RecordGetForKey(0, 0, true, true, nullptr, one.data(), false)},
      {"SetRange without index", storage->SetRange(0, 0, true, one.data(), false, 0, 0, true, one.data(), false)},
      {"CompareKeys without index", storage->CompareKeys(0, 0, compared, one.data(), false, one.data(), false)},
      {"SetToKey, missing key forward",
       (cursor->SwitchToIndex(u"ByNr", 0, false), cursor->SetToKey(0, 0, missing.data(), false, 0))},
      {"SetToKey, missing key backward", cursor->SetToKey(3, 0, missing.data(), false, 0)},
      {"RecordGetForKey, missing key", cursor->RecordGetForKey(0, 0, true, true, nullptr, missing.data(), false)},
  };
  const TqvErrorCode expected[] = {qvErrInvalidHandle, qvErrDifferentTables, qvErrDifferentSessions,
                                   qvErrNoSuchIndex,   qvErrNoSuchIndex,     qvErrNoAssociatedIndex,
                                   qvErrNoAssociatedIndex, qvErrNoAssociatedIndex, qvErrNoAssociatedIndex,
                                   qvErrRecNotFound,   qvErrRecNotFound,     qvErrRecNotFound};
  // Catches a case added without its code, but not two entries in the wrong order: the lists are
  // matched by position.
  static_assert(std::size(cases) == std::size(expected));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].Code, expected[i]) << cases[i].What;
  // Setting a cursor to itself changes nothing.
  EXPECT_EQ(cursor->SetToCursor(cursor), 0);
  // Bookmarks: a buffer too small, and bytes that are no bookmark of the
  // index, which leave the position as it was.
  int32_t size = 0;
  ASSERT_EQ(cursor->DoGetBookmarkSize(size), 0);
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  EXPECT_EQ(cursor->GetBookmark(bookmark.data(), size - 1), qvErrInvalidParam);
  // ByNr is still the index from the cases above, so record number 2 is Nr 2. Standing on a record
  // first makes it visible that the refused bookmark moves nothing.
  ASSERT_EQ(cursor->SetRecNo(2, false), 0);
  EXPECT_EQ(cursor->SetToBookmark(bookmark.data(), size), qvErrBookmarkMismatch);
  EXPECT_EQ(cursor->GetPosition(), ppOnKey);
  EXPECT_EQ(NrAtPath(cursor), 2);

  // onOther has to go before otherTable, the pointer to its table, leaves scope.
  berndCursor->Free();
  onOther->Free();
  frame->Free();
}

// Keeping the position means standing on the same record in the new index, so there must be one.
// At either end the switch is refused, and index and position stay as they were.
TEST_F(CursorPositionTest, ASwitchKeepingPositionNeedsARecord)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  for (bool atEnd : {true, false}) {
    ASSERT_EQ(atEnd ? cursor->SetToEnd() : cursor->SetToBegin(), 0);
    EXPECT_EQ(cursor->SwitchToIndex(u"ByName", 0, true), qvErrNoCurrRec);
    int32_t index = -2;
    ASSERT_EQ(cursor->GetIndexID(index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(cursor->GetPosition(), atEnd ? ppAfterLast : ppBeforeFirst);
  }
  // On a crack there is no current record either: SetToKey leaves the
  // path just before the record found.
  const std::vector<uint8_t> four = Record({4, u"b"});
  ASSERT_EQ(cursor->SetToKey(0, 0, four.data(), false, 0), 0);
  EXPECT_EQ(cursor->GetPosition(), ppBeforeKey);
  EXPECT_EQ(cursor->SwitchToIndex(u"ByName", 0, true), qvErrNoCurrRec);
  // Unlike SetToKey, SetRecNo puts the cursor on the record itself, and so the same switch
  // succeeds. In ByNr, record number 4 is Nr 4.
  ASSERT_EQ(cursor->SetRecNo(4, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, true), 0);
  EXPECT_EQ(NrAtPath(cursor), 4);
  EXPECT_EQ(cursor->GetPosition(), ppOnKey);
  // Storage order keeps it as well.
  ASSERT_EQ(cursor->SwitchToIndex(u"", -1, true), 0);
  EXPECT_EQ(NrAtPath(cursor), 4);
}

// The position is carried over by record, not by place: Nr 2 is second in ByNr and fourth in
// ByName.
TEST_F(CursorPositionTest, SetToCursorTakesThePositionAcrossIndices)
{
  TqvServerTableCursor* byNr = OpenCursor();
  TqvServerTableCursor* byName = OpenCursor();
  TqvServerTableCursor* same = OpenCursor();
  ASSERT_EQ(byNr->SwitchToIndex(u"ByNr", 0, false), 0);
  ASSERT_EQ(byName->SwitchToIndex(u"ByName", 0, false), 0);
  ASSERT_EQ(same->SwitchToIndex(u"ByNr", 0, false), 0);
  ASSERT_EQ(byNr->SetRecNo(2, false), 0);
  ASSERT_EQ(NrAtPath(byNr), 2);
  ASSERT_EQ(byName->SetToCursor(byNr), 0);
  EXPECT_EQ(NrAtPath(byName), 2);
  int32_t recNo = 0;
  ASSERT_EQ(byName->GetRecNo(recNo, false), 0);
  EXPECT_EQ(recNo, 4);  // a, b, b, d, e
  ASSERT_EQ(same->SetToCursor(byNr), 0);
  EXPECT_EQ(same->GetPosition(), ppOnKey);
  EXPECT_EQ(NrAtPath(same), 2);
  // A cursor without a record gives its status.
  ASSERT_EQ(byNr->SetToEnd(), 0);
  EXPECT_EQ(byName->SetToCursor(byNr), qvErrEOF);
  // The range of the receiving cursor applies.
  const std::vector<uint8_t> a = Record({0, u"a"});
  // Both bounds are "a", so the range holds only Nr 3. Nr 5 is named "e" and lies behind it;
  // SetToCursor still returns 0 and leaves the cursor after last.
  ASSERT_EQ(byName->SetRange(0, 0, true, a.data(), false, 0, 0, true, a.data(), false), 0);
  ASSERT_EQ(byNr->SetRecNo(5, false), 0);
  ASSERT_EQ(byName->SetToCursor(byNr), 0);
  EXPECT_EQ(byName->GetPosition(), ppAfterLast);
}

TEST_F(CursorPositionTest, CompareKeysBuildsKeysOfRecords)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0);
  const std::vector<uint8_t> ab = Record({0, u"ab"});
  const std::vector<uint8_t> ac = Record({0, u"ac"});
  // Less is reported as 255, not as -1, as "ab" against "ac" shows. With Partial 1 only "a" is
  // compared, and the same two keys are equal.
  struct {
    const uint8_t* A;
    const uint8_t* B;
    int32_t Partial;
    int32_t Result;
  } const cases[] = {{ab.data(), ac.data(), 0, 255}, {ac.data(), ab.data(), 0, 1}, {ab.data(), ab.data(), 0, 0},
                     {ab.data(), ac.data(), 1, 0}};
  for (const auto& c : cases) {
    // -7 is none of the expected results, so a call that leaves the variable alone is noticed.
    int32_t result = -7;
    // B is passed before A: the result tells how the second key of the call stands to the first.
    ASSERT_EQ(cursor->CompareKeys(0, c.Partial, result, c.B, false, c.A, false), 0);
    EXPECT_EQ(result, c.Result);
  }
}

// Each search goes on from the record found last instead of starting over, so repeated calls step
// through the even numbers in the order of the index.
TEST_F(CursorPositionTest, LocateRecordSearchesOnFromThePosition)
{
  TqvServerTableCursor* cursor = OpenCursor();
  TqvCallbackFilterDescriptor even(0, &EvenNr);
  for (int32_t index : {1, 2, -1}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(cursor->SwitchToIndex(u"", index, false), 0);
    // ByNr: 2, 4; ByName: 4 (b), 2 (d); storage order: 4, 2.
    const std::vector<int32_t> order = index == 1 ? std::vector<int32_t>{2, 4} : std::vector<int32_t>{4, 2};
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->LocateRecord(&even, nullptr, true), 0);
    EXPECT_EQ(NrAtPath(cursor), order[0]);
    if (index != -1) {
      ASSERT_EQ(cursor->LocateRecord(&even, nullptr, true), 0);
      EXPECT_EQ(NrAtPath(cursor), order[1]);
      // With no further match the result is qvErrNoCurrRec. SetToEnd then gives the backward
      // search a start behind the last record, from where it meets the later of the two even rows
      // first.
      EXPECT_EQ(cursor->LocateRecord(&even, nullptr, true), qvErrNoCurrRec);
      ASSERT_EQ(cursor->SetToEnd(), 0);
      ASSERT_EQ(cursor->LocateRecord(&even, nullptr, false), 0);
      EXPECT_EQ(NrAtPath(cursor), order[1]);
    }
  }
}

// The engine's clock in the filter time-out test: it moves only when the
// filter refuses a record, so what times out follows from the records alone.
std::atomic<uint64_t> gTicks{1000};
// The counter is atomic, so it may be read from a thread other than the one that runs the filter.
uint64_t ReadTicks()
{
  return gTicks.load();
}

// Lets Nr 4 through at once; refusing any other record takes 5 ms.
bool SlowlyOnlyFour(uint32_t, const uint8_t* aRecord)
{
  if (qvLoadInt32(aRecord) == 4)
    return true;
  // One refusal moves the clock by 5, beyond the time-out of 1 that the test sets, so a single
  // refused record is enough to overrun it.
  gTicks += 5;
  return false;
}

TEST_F(CursorPositionTest, RecordGetForKeyGoesOnAfterAFilterTimeOut)
{
  // The destructor puts the earlier tick source back on each way out of the test, also after a
  // failing ASSERT; otherwise later tests would run on the stopped clock.
  struct TClock {
    platform::TTickSource Previous = platform::SetTickSource(&ReadTicks);
    ~TClock() { platform::SetTickSource(Previous); }
  } clock;
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0);
  TqvCallbackFilterDescriptor onlyFour(0, &SlowlyOnlyFour);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(cursor->AddFilter(&onlyFour, handle), 0);
  ASSERT_EQ(cursor->ActivateFilter(handle), 0);
  ASSERT_EQ(cursor->SetFilterTimeout(1), 0);
  // "b": Nr 1, then Nr 4 (equal keys in RefNr order).
  const std::vector<uint8_t> b = Record({0, u"b"});
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  // Nr 1 is refused, the clock jumps past the limit and the call gives up with the path on Nr 1.
  EXPECT_EQ(cursor->RecordGetForKey(0, 0, true, true, record.data(), b.data(), false), qvErrFilterTimeout);
  EXPECT_EQ(NrAtPath(cursor), 1);
  // Passing false for the first-call flag goes on behind Nr 1. Searching anew would meet Nr 1
  // again and time out again.
  ASSERT_EQ(cursor->RecordGetForKey(0, 0, false, true, record.data(), b.data(), false), 0);
  EXPECT_EQ(RowOf(record.data()).Nr, 4);
  EXPECT_EQ(cursor->RecordGetForKey(0, 0, false, true, record.data(), b.data(), false), qvErrRecNotFound);
  // Without a filter time-out the search does not stop on the way.
  ASSERT_EQ(cursor->SetFilterTimeout(0), 0);
  // A time-out of 0 means no limit: the refusal of Nr 1 still moves the clock, but the same first
  // call now gets through to Nr 4.
  ASSERT_EQ(cursor->RecordGetForKey(0, 0, true, true, record.data(), b.data(), false), 0);
  EXPECT_EQ(RowOf(record.data()).Nr, 4);
}

TEST_F(CursorPositionTest, KeyFieldsFollowTheIndexAndClonesTakeRecordFiltersOnly)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  // Fetched once and kept over the switches below: the same object has to answer for whatever
  // index the cursor has at the time, with no fields in storage order.
  platform::TIntfPtr<IqvFieldsSource> keyFields(cursor->GetKeyFieldsSource());
  EXPECT_EQ(keyFields->GetFieldCount(), 1);
  EXPECT_EQ(keyFields->IndexOfField(u"Nr"), 0);
  EXPECT_EQ(keyFields->IndexOfField(u"Name"), -1);
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0);
  EXPECT_EQ(keyFields->IndexOfField(u"Name"), 0);
  EXPECT_EQ(keyFields->IndexOfField(u"Nr"), -1);
  ASSERT_EQ(cursor->SwitchToIndex(u"", -1, false), 0);
  EXPECT_EQ(keyFields->GetFieldCount(), 0);

  // A record filter (even Nr) and a key filter go with the cursor; the
  // clone takes the record filter only.
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  TqvCallbackFilterDescriptor even(0, &EvenNr);
  TqvBaseFilterEngine* handle = nullptr;
  ASSERT_EQ(cursor->AddFilter(&even, handle), 0);
  ASSERT_EQ(cursor->ActivateFilter(handle), 0);
  ASSERT_EQ(cursor->AddKeyFilter(&even, handle), 0);
  ASSERT_EQ(cursor->ActivateKeyFilter(handle), 0);
  // A refused switch leaves the key filters as they are; a switch turns
  // them off (they were made for the old index's keys).
  EXPECT_EQ(cursor->SwitchToIndex(u"", 9, false), qvErrNoSuchIndex);
  EXPECT_TRUE(cursor->GetKeyFilter()->AnyActive());
  // The cursor is on ByNr already, so even a switch to the same index turns the key filters off.
  ASSERT_EQ(cursor->SwitchToIndex(u"ByNr", 0, false), 0);
  EXPECT_FALSE(cursor->GetKeyFilter()->AnyActive());
  TqvAbstractCursor* made = nullptr;
  ASSERT_EQ(cursor->Clone(2, made), 0);
  TqvServerTableCursor* clone = Adopt(made);
  ASSERT_NE(clone->GetRecordFilter(), nullptr);
  EXPECT_TRUE(clone->GetRecordFilter()->AnyActive());
  EXPECT_EQ(clone->GetKeyFilter(), nullptr);
  std::vector<int32_t> nrs;
  // No record buffer is passed here; the callback reads each record through the pointer it is
  // given.
  clone->ForEachRecord(nullptr, false, &nrs,
                       [](void* aContext, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
                         static_cast<std::vector<int32_t>*>(aContext)->push_back(qvLoadInt32(aRecord));
                         return 0;
                       },
                       nullptr);
  EXPECT_EQ(nrs, (std::vector<int32_t>{2, 4}));
  // A read-only cursor gives read-only clones unless any mode is asked for.
  TqvServerTableCursor* reader = OpenCursor(false, false);
  ASSERT_EQ(reader->Clone(2, made), 0);
  TqvServerTableCursor* readOnlyClone = Adopt(made);
  EXPECT_TRUE(readOnlyClone->IsReadOnly());

  // The clone of an exclusive cursor is opened through the database as a
  // shared one, on the same table, without the share rules refusing it.
  const std::u16string name = cursor->GetRootTableName();
  // The exclusive open below needs the table to itself, so the four cursors still open on it have
  // to go first.
  FreeCursor(readOnlyClone);
  FreeCursor(reader);
  FreeCursor(clone);
  FreeCursor(cursor);
  TqvAbstractCursor* opened = nullptr;
  ASSERT_EQ(fDatabase->CursorOpen(opened, name, u"", 2, 0, 0, false), 0);
  TqvServerTableCursor* exclusive = Adopt(opened);
  EXPECT_EQ(exclusive->GetShareMode(), 0);
  // Opening the table again with share mode 1 is refused while the exclusive cursor is open. The
  // clone made next gets that same share mode and must succeed.
  EXPECT_EQ(fDatabase->CursorOpen(opened, name, u"", 2, 1, 0, false), qvErrNeedExclAccess);
  ASSERT_EQ(exclusive->Clone(2, made), 0);
  TqvServerTableCursor* shared = Adopt(made);
  EXPECT_EQ(shared->GetShareMode(), 1);
  EXPECT_TRUE(shared->GetLocking());
  EXPECT_EQ(shared->GetTable(), exclusive->GetTable());
}

// Notes every record-read event with the RefNr it names.
class TReadEvents : public TqvBaseEngineExtender {
 public:
  using TqvBaseEngineExtender::TqvBaseEngineExtender;
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override
  {
    // Counts only the event after the read, so that one read is not noted twice. The third
    // argument is a pointer, and the RefNr behind it is copied at once.
    if (aEvent == qvevRecordRead && !aBefore && aArgs.size() == 3 && aArgs[0].AsInteger() == 0)
      RefNrs.push_back(*aArgs[2].AsInt64Ptr());
    return qvErrNone;
  }
  std::vector<TqvRefNr> RefNrs;
};

TEST_F(CursorPositionTest, EveryRecordRecordGetForKeyReadsIsAnnounced)
{
  TqvServerTableCursor* cursor = OpenCursor();
  ASSERT_EQ(cursor->SwitchToIndex(u"ByName", 0, false), 0);
  // Not deleted here, since the cursor owns it. The list must therefore be compared before
  // FreeCursor.
  auto* events = new TReadEvents(nullptr, cursor);
  const std::vector<uint8_t> b = Record({0, u"b"});
  std::vector<uint8_t> record(static_cast<size_t>(RecordLength()));
  // Two rows are named "b", so there are two calls and two RefNrs. Comparing whole lists also
  // fails if a read is announced twice or one too many is made.
  std::vector<TqvRefNr> read;
  ASSERT_EQ(cursor->RecordGetForKey(0, 0, true, true, record.data(), b.data(), false), 0);
  read.push_back(cursor->GetPath()->GetRefNr());
  ASSERT_EQ(cursor->RecordGetForKey(0, 0, false, true, record.data(), b.data(), false), 0);
  read.push_back(cursor->GetPath()->GetRefNr());
  EXPECT_EQ(events->RefNrs, read);
  // The cursor frees its extenders with itself.
  FreeCursor(cursor);
}

// A table cursor whose BLOB inner parts answer a 3-byte BLOB and note
// whether they ran inside the session lock.
class TBlobProbeCursor : public TTableTestCursor {
 public:
  using TTableTestCursor::TTableTestCursor;
  TqvBaseTableDescriptor* GetTableDescriptor() override { return GetTable()->GetDescriptor(); }
  TqvErrorCode DoBlobGetLength(int32_t, uint32_t& aLength, bool, TqvBlobNr aBlobNr) override
  {
    // BLOB number 7 is the one with content; other numbers count as empty.
    aLength = aBlobNr == 7 ? 3 : 0;
    return Inner("DoBlobGetLength");
  }
  TqvErrorCode DoBlobRead(int32_t, uint32_t, bool, platform::TStream* aStream, uint32_t, TqvBlobNr) override
  {
    // Writes the three bytes promised by the length above, whatever part is asked for.
    aStream->Write("abc", 3);
    return Inner("DoBlobRead");
  }
};

// The length has to be asked first and the content read once, both with InsideLock false.
TEST_F(CursorPositionTest, GetFieldValueReadsBlobsThroughTheInnerPartsOutsideTheLock)
{
  TBlobProbeCursor* cursor = platform::Create<TBlobProbeCursor>(fDatabase, fTable.get());
  std::vector<uint8_t> record = Record({1, u"x"});
  TqvFieldsDescriptor* fields = fTable->GetDictionary()->GetFieldsDescriptor();
  // The field takes the BLOB number as 8 bytes with the lowest first, so this is number 7.
  uint8_t blobNr[8] = {7};
  fields->SetRecordFieldData(2, record.data(), blobNr);
  platform::Variant value;
  // Drops calls noted while the cursor was created, so the list compared below holds those of
  // GetFieldValue alone.
  cursor->Called.clear();
  cursor->GetFieldValue(record.data(), 2, value);
  EXPECT_EQ(value.AsBytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(cursor->Called, (std::vector<std::string>{"DoBlobGetLength", "DoBlobRead"}));
  EXPECT_FALSE(cursor->InsideLock);
  // An empty BLOB is NULL and is not read.
  blobNr[0] = 8;
  fields->SetRecordFieldData(2, record.data(), blobNr);
  // The probe gives number 8 the length 0, so the value must come back as null and not as an empty
  // byte array.
  cursor->GetFieldValue(record.data(), 2, value);
  EXPECT_TRUE(value.IsNull());
  cursor->Free();
}

}  // namespace
}  // namespace qvsrServerTableCursorPath_test
}  // namespace quill::test
