/*
 * Checks the frame that the server cursor's public operations put around their inner parts: the
 * session lock, the read-only and failed-session checks, the read access, and the turning of
 * raised errors into codes. A test cursor records which inner part ran and lets a test choose what
 * it raises or answers. One table pairs each operation with its inner part, and three tests run
 * through all of it under different conditions. The remaining tests cover fixed arguments, ranges,
 * filters, insert options, time-outs and lock errors, and the last one checks the same frame for
 * statements.
 */
#include "engine/server/qvsrServerBaseCursor.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/engines/qvsrFilterEngineHub.h"
#include "platform/Clock.h"
#include "platform/StringList.h"
#include "platform/Variants.h"
#include "tests/engine/server/FrameTestCursor.h"
#include "tests/engine/server/ServerTestDoubles.h"

namespace quill::test {

QV_IMPLEMENT_CLASS(TFrameTestCursor, TqvServerBaseCursor)

namespace qvsrServerBaseCursor_test {
namespace {

// Write rows are refused on a read-only cursor before the lock is entered, and ReadAccess rows
// acquire and release a read access around the inner part. Plain rows do neither. RecordInsert,
// RecordModify and RecordDelete count as Plain, because the frame lets them go as far as the lock
// even on a read-only cursor.
enum class TRowKind { Plain, Write, ReadAccess };

struct TFrameRow {
  // Shown in the trace when a check fails. It need not match Inner: CopyRecords and CopyRecordsEx
  // share DoCopyRecords, and the two record counts share DoGetRecordCount.
  const char* Name;
  TRowKind Kind;
  // The inner part the row calls.
  const char* Inner;
  // Makes the public call with ready arguments and hands back its code.
  std::function<TqvErrorCode(TFrameTestCursor&)> Call;
};

// Every public operation with an inner part.
std::vector<TFrameRow> FrameRows()
{
  // Static because the lambdas use these after FrameRows has returned, and can name them without a
  // capture. All rows share them as buffers and results, so a value found in one says nothing
  // about a particular row.
  static uint8_t buffer[64];
  static platform::Variant value;
  static platform::TStringList list;
  static int32_t number;
  static int64_t auto_inc;
  static uint8_t state;
  static TqvBlobNr blob;
  static uint32_t length;
  static bool cached;
  static TqvAbstractCursor* other;
  using K = TRowKind;
  using C = TFrameTestCursor&;
  // Many arguments are null or zero: the three tests that use the table look at codes, the lock
  // and the recorded calls. What gets passed on to the inner parts is checked in
  // RowsPassTheirFixedArgumentsAndResults.
  return {
      {"SetToBegin", K::Plain, "DoSetToBegin", [](C c) { return c.SetToBegin(); }},
      {"SetToCursor", K::Plain, "DoSetToCursor", [](C c) { return c.SetToCursor(nullptr); }},
      {"SetToEnd", K::Plain, "DoSetToEnd", [](C c) { return c.SetToEnd(); }},
      {"LocateRecord", K::Plain, "DoLocateRecord", [](C c) { return c.LocateRecord(nullptr, nullptr, true); }},
      {"GetBookmark", K::Plain, "DoGetBookmark", [](C c) { return c.GetBookmark(buffer, 64); }},
      {"CompareBookmarks", K::Plain, "DoCompareBookmarks",
       [](C c) { return c.CompareBookmarks(buffer, buffer, number); }},
      {"SetToBookmark", K::Plain, "DoSetToBookmark", [](C c) { return c.SetToBookmark(buffer, 64); }},
      {"BookmarkToVariant", K::Plain, "DoBookmarkToVariant",
       [](C c) { return c.BookmarkToVariant(buffer, 64, value); }},
      {"GetRecNo", K::ReadAccess, "DoGetRecNo", [](C c) { return c.GetRecNo(number, false); }},
      {"SetRecNo", K::ReadAccess, "DoSetRecNo", [](C c) { return c.SetRecNo(1, false); }},
      {"RecordGet", K::Plain, "DoRecordGet", [](C c) { return c.RecordGet(0, buffer); }},
      {"RecordGetNext", K::Plain, "DoRecordGetNext", [](C c) { return c.RecordGetNext(0, buffer); }},
      {"RecordGetPrior", K::Plain, "DoRecordGetPrior", [](C c) { return c.RecordGetPrior(0, buffer); }},
      {"RecordInsert", K::Plain, "DoRecordInsert", [](C c) { return c.RecordInsert(0, buffer); }},
      {"RecordModify", K::Plain, "DoRecordModify", [](C c) { return c.RecordModify(buffer, true); }},
      {"RecordDelete", K::Plain, "DoRecordDelete", [](C c) { return c.RecordDelete(); }},
      {"RecordIsLocked", K::Plain, "DoRecordIsLocked", [](C c) { return c.RecordIsLocked(0, state); }},
      {"RecordRelLock", K::Plain, "DoRecordRelLock", [](C c) { return c.RecordRelLock(true); }},
      {"GetAutoIncValue", K::ReadAccess, "DoGetAutoIncValue", [](C c) { return c.GetAutoIncValue(auto_inc); }},
      {"SetAutoIncValue", K::Write, "DoSetAutoIncValue", [](C c) { return c.SetAutoIncValue(5); }},
      {"SwitchToIndex", K::Plain, "DoSwitchToIndex", [](C c) { return c.SwitchToIndex(u"", 0, false); }},
      {"GetIndexID", K::Plain, "DoGetIndexID", [](C c) { return c.GetIndexID(number); }},
      {"SetToKey", K::Plain, "DoSetToKey", [](C c) { return c.SetToKey(0, 1, buffer, true, 0); }},
      {"RecordGetForKey", K::Plain, "DoRecordGetForKey",
       [](C c) { return c.RecordGetForKey(1, 0, true, true, buffer, buffer, true); }},
      {"SetRange", K::Plain, "DoSetRange",
       [](C c) { return c.SetRange(1, 0, true, buffer, true, 0, 1, true, buffer, true); }},
      {"CompareKeys", K::Plain, "DoCompareKeys",
       [](C c) { return c.CompareKeys(1, 0, number, buffer, true, buffer, true); }},
      {"RecordGetBatchEx", K::ReadAccess, "DoRecordGetBatchEx",
       [](C c) { return c.RecordGetBatchEx(100, {}, true, 1, nullptr); }},
      {"RecordInsertBatch", K::Write, "DoRecordInsertBatch", [](C c) { return c.RecordInsertBatch(nullptr); }},
      {"CopyRecords", K::Plain, "DoCopyRecords", [](C c) { return c.CopyRecords(nullptr, 0, 0); }},
      {"CopyRecordsEx", K::Plain, "DoCopyRecords", [](C c) { return c.CopyRecordsEx(nullptr, 0, false, 0); }},
      {"DeleteRecords", K::Plain, "DoDeleteRecords", [](C c) { return c.DeleteRecords(); }},
      {"BlobCreate", K::Write, "DoBlobCreate", [](C c) { return c.BlobCreate(0, blob); }},
      {"BlobCreateFile", K::Write, "DoBlobCreateFile", [](C c) { return c.BlobCreateFile(0, blob, u"x"); }},
      {"BlobFree", K::Write, "DoBlobFree", [](C c) { return c.BlobFree(0, blob); }},
      {"BlobFreeIfEmpty", K::Write, "DoBlobFreeIfEmpty", [](C c) { return c.BlobFreeIfEmpty(0, blob); }},
      {"BlobRead", K::Plain, "DoBlobRead", [](C c) { return c.BlobRead(0, 0, false, nullptr, 0, blob); }},
      {"BlobWrite", K::Write, "DoBlobWrite", [](C c) { return c.BlobWrite(0, 0, 1, buffer, blob); }},
      {"BlobTruncate", K::Write, "DoBlobTruncate", [](C c) { return c.BlobTruncate(0, 0, blob); }},
      {"BlobGetLength", K::Plain, "DoBlobGetLength", [](C c) { return c.BlobGetLength(0, length, false, blob); }},
      {"BlobIsCached", K::Plain, "DoBlobIsCached", [](C c) { return c.BlobIsCached(0, cached, blob); }},
      {"GetStreamNames", K::Plain, "DoGetStreamNames", [](C c) { return c.GetStreamNames(list); }},
      {"WriteStream", K::Write, "DoWriteStream", [](C c) { return c.WriteStream(u"s", nullptr); }},
      {"ReadStream", K::Plain, "DoReadStream", [](C c) { return c.ReadStream(u"s", nullptr); }},
      {"DeleteStream", K::Write, "DoDeleteStream", [](C c) { return c.DeleteStream(u"s"); }},
      {"IsTableLocked", K::Plain, "DoIsTableLocked", [](C c) { return c.IsTableLocked(1, state); }},
      {"LockTable", K::Plain, "DoLockTable", [](C c) { return c.LockTable(1); }},
      {"UnlockTable", K::Plain, "DoUnlockTable", [](C c) { return c.UnlockTable(1, false); }},
      {"Clone", K::Plain, "DoClone", [](C c) { return c.Clone(0, other); }},
      {"ChangePassword", K::Write, "DoChangePassword", [](C c) { return c.ChangePassword(u"pw"); }},
      {"GetRecordCount", K::Plain, "DoGetRecordCount", [](C c) { return c.GetRecordCount(number); }},
      {"GetRecordCountEx", K::Plain, "DoGetRecordCount", [](C c) { return c.GetRecordCountEx(1, number, false); }},
  };
}

class ServerBaseCursorTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Each level is opened from the one before, so the order is fixed.
    fEngine = StartTestEngine();
    fSession = OpenTestSession(*fEngine);
    fDatabase = OpenTestDatabase(*fSession);
  }

  // By default the cursor is writable. Passing false, or level 1, gives a read-only one, each with
  // an error code of its own.
  TFrameTestCursor* MakeCursor(bool aWritable = true, int32_t aLevel = 3)
  {
    auto* cursor = platform::Create<TFrameTestCursor>(fDatabase, aWritable, aLevel);
    // Drops whatever was recorded while the cursor was being created, so that tests see only their
    // own calls.
    cursor->Called.clear();
    return cursor;
  }

  // The engine is held by an owning pointer; the session and database below are plain pointers
  // that the fixture does not free.
  TEnginePtr fEngine;
  TTestSession* fSession = nullptr;
  TTestDatabase* fDatabase = nullptr;
};

TEST_F(ServerBaseCursorTest, EveryRowRunsItsInnerPartInTheLockAndAnswersWhatItRaises)
{
  TFrameTestCursor* cursor = MakeCursor();
  for (const TFrameRow& row : FrameRows()) {
    SCOPED_TRACE(row.Name);
    // Each row runs twice, once with an inner part that succeeds and once with one that raises.
    // The answer must be the same code in both cases, and nothing may be thrown out of the public
    // call.
    for (TqvErrorCode raise : {qvErrNone, qvErrLockTimeout}) {
      // The records of the former run are cleared, or a row that never reached its inner part
      // could pass on old values.
      cursor->Called.clear();
      cursor->InsideLock = false;
      cursor->Acquired = cursor->Released = 0;
      cursor->Raise = raise;
      cursor->Answer = qvErrNone;
      EXPECT_EQ(row.Call(*cursor), raise);
      ASSERT_FALSE(cursor->Called.empty());
      // Only the first recorded call is compared, so an inner part may lead to others.
      EXPECT_EQ(cursor->Called.front(), row.Inner);
      EXPECT_TRUE(cursor->InsideLock);
      // Exactly one acquire and one release for ReadAccess rows, none for the rest. As this also
      // holds in the raising run, the release must happen on the error path too.
      int access = row.Kind == TRowKind::ReadAccess ? 1 : 0;
      EXPECT_EQ(cursor->Acquired, access);
      EXPECT_EQ(cursor->Released, access);
      // The lock is left again after every call, including those whose inner part raised.
      EXPECT_EQ(fSession->Lock().EntryCount(), 0);
    }
  }
}

TEST_F(ServerBaseCursorTest, ReadOnlyRowsAnswerTheStoredCodeWithoutEnteringTheLock)
{
  // Two reasons for being read-only, each with its own stored code: a cursor opened without write
  // access, and a table of level 1.
  for (auto [writable, level, expected] :
       {std::tuple{false, 3, qvErrTableReadOnly}, std::tuple{true, 1, qvErrHigherTableLevel}}) {
    TFrameTestCursor* cursor = MakeCursor(writable, level);
    EXPECT_TRUE(cursor->IsReadOnly());
    // A second thread inside the session would give 8455 to anything that
    // enters the lock.
    std::atomic<bool> inside{false}, release{false};
    // The worker stays inside the session until release is set, so that the lock is taken for the
    // whole loop over the rows.
    std::thread worker([&] {
      fDatabase->Probe([&] {
        inside = true;
        while (!release)
          platform::YieldThread();
        return qvErrNone;
      });
    });
    // Without this wait the first rows could run before the worker is inside, and would enter the
    // lock instead of being turned away.
    while (!inside)
      platform::YieldThread();
    // Only EXPECT checks inside the loop: an ASSERT would leave the function with the worker still
    // running, and destroying a std::thread that has not been joined ends the program.
    for (const TFrameRow& row : FrameRows()) {
      SCOPED_TRACE(row.Name);
      cursor->Called.clear();
      TqvErrorCode code = row.Call(*cursor);
      if (row.Kind == TRowKind::Write) {
        // Getting the stored code and not qvErrReEntered proves that the check comes before the
        // lock.
        EXPECT_EQ(code, expected);
      } else {
        EXPECT_EQ(code, qvErrReEntered);
      }
      // Neither way gets as far as an inner part.
      EXPECT_TRUE(cursor->Called.empty());
    }
    // Must come before the join, as the worker spins until it sees this.
    release = true;
    worker.join();
    cursor->Free();
  }
}

TEST_F(ServerBaseCursorTest, AFailedSessionAnswers9990AndAFailedReadAccessSkipsTheInnerPart)
{
  TFrameTestCursor* cursor = MakeCursor();
  // Makes acquiring the read access fail, which GetRecNo has to pass on as its answer.
  cursor->AccessCode = qvErrNoActiveTran;
  int32_t recNo = 0;
  EXPECT_EQ(cursor->GetRecNo(recNo, false), qvErrNoActiveTran);
  EXPECT_TRUE(cursor->Called.empty());
  // An access that was never obtained must not be released.
  EXPECT_EQ(cursor->Released, 0);
  cursor->AccessCode = qvErrNone;
  // From here on every row is refused, whatever its kind, although the cursor itself is writable.
  fSession->Fail(false, false);
  for (const TFrameRow& row : FrameRows()) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Call(*cursor), qvErrInvalidHandle);
  }
  // Called is not cleared inside the loop, so this one check covers all rows.
  EXPECT_TRUE(cursor->Called.empty());
}

TEST_F(ServerBaseCursorTest, RowsPassTheirFixedArgumentsAndResults)
{
  TFrameTestCursor* cursor = MakeCursor();
  // Rows whose result is 0 whatever the inner part answers.
  cursor->Answer = qvErrBOF;
  EXPECT_EQ(cursor->SetToBegin(), qvErrNone);
  EXPECT_EQ(cursor->SetToEnd(), qvErrNone);
  EXPECT_EQ(cursor->ResetRange(), qvErrNone);
  // Starts at 9, so that the 0 below must have been written by the call.
  uint8_t state = 9;
  EXPECT_EQ(cursor->IsTableLocked(1, state), qvErrNone);
  EXPECT_EQ(state, 0);
  // Unlike IsTableLocked just above, this row hands the inner part's answer through.
  EXPECT_EQ(cursor->RecordIsLocked(0, state), qvErrBOF);
  cursor->Answer = qvErrNone;
  // The cursor itself: nothing runs.
  cursor->Called.clear();
  // Setting a cursor to its own position is answered early. The table's row passes null instead,
  // and that one does reach DoSetToCursor.
  EXPECT_EQ(cursor->SetToCursor(cursor), qvErrNone);
  EXPECT_TRUE(cursor->Called.empty());
  TqvAbstractCursor* clone = nullptr;
  cursor->Clone(0, clone);
  EXPECT_FALSE(cursor->CloneAnyMode);
  int32_t count = 0;
  cursor->GetRecordCount(count);
  // GetRecordCount always asks with mode 4, while the Ex form hands on the caller's mode, here 2.
  // Both end in the same inner part.
  EXPECT_EQ(cursor->CountMode, 4);
  cursor->GetRecordCountEx(2, count, false);
  EXPECT_EQ(cursor->CountMode, 2);
  cursor->CopyRecords(nullptr, 0, 0);
  // The short form always asks for validation; in the Ex form the third argument decides.
  EXPECT_TRUE(cursor->CopyValidate);
  cursor->CopyRecordsEx(nullptr, 0, false, 0);
  EXPECT_FALSE(cursor->CopyValidate);
  // Null and empty are different states of a variant, so starting with Null shows that the call
  // reset the value to empty.
  platform::Variant value = platform::Variant::Null();
  uint8_t bookmark[4] = {};
  cursor->BookmarkToVariant(bookmark, 4, value);
  EXPECT_TRUE(value.IsEmpty());
}

TEST_F(ServerBaseCursorTest, AFailingSetRangeLeavesNoRange)
{
  TFrameTestCursor* cursor = MakeCursor();
  uint8_t key[8] = {};
  // A range can fail in two ways: the inner part raises, or it returns an error code. Both have to
  // leave the cursor without a range.
  for (auto [raise, answer] : {std::pair{qvErrLockTimeout, qvErrNone}, std::pair{qvErrNone, qvErrNoSuchIndex}}) {
    cursor->Raise = raise;
    cursor->Answer = answer;
    // qvErrNone is 0 and so counts as false: the first pair expects the raised code, the second
    // the returned one.
    EXPECT_EQ(cursor->SetRange(1, 0, true, key, true, 0, 1, true, key, true), raise ? raise : answer);
    EXPECT_FALSE(cursor->RangeSet);
  }
  cursor->Raise = cursor->Answer = qvErrNone;
  EXPECT_EQ(cursor->SetRange(1, 0, true, key, true, 0, 1, true, key, true), qvErrNone);
  EXPECT_TRUE(cursor->RangeSet);
}

TEST_F(ServerBaseCursorTest, FilterOperationsWithoutFilters)
{
  TFrameTestCursor* cursor = MakeCursor();
  // An address that is not null and belongs to no filter. It does not point to a filter engine, so
  // this works only as long as the operations compare handles and do not follow them.
  auto* someHandle = reinterpret_cast<TqvBaseFilterEngine*>(cursor);
  // Null stands for all filters, so it succeeds even when there are none; a particular handle that
  // is not found gives qvErrNoSuchFilter.
  EXPECT_EQ(cursor->RemoveFilter(nullptr), qvErrNone);
  EXPECT_EQ(cursor->RemoveKeyFilter(nullptr), qvErrNone);
  EXPECT_EQ(cursor->ActivateFilter(someHandle), qvErrNoSuchFilter);
  EXPECT_EQ(cursor->DeactivateFilter(someHandle), qvErrNoSuchFilter);
  EXPECT_EQ(cursor->ActivateKeyFilter(someHandle), qvErrNoSuchFilter);
  EXPECT_EQ(cursor->DeactivateKeyFilter(someHandle), qvErrNoSuchFilter);
  EXPECT_EQ(cursor->RemoveFilter(someHandle), qvErrNoSuchFilter);
  EXPECT_EQ(cursor->SetFilterTimeout(0), qvErrNone);
  EXPECT_EQ(cursor->GetFilterTimeout(), 0u);
}

TEST_F(ServerBaseCursorTest, FiltersJoinAHubAndLeaveItByHandle)
{
  TFrameTestCursor* cursor = MakeCursor();
  auto accept = [](uint32_t, const uint8_t*) { return true; };
  TqvBaseFilterEngine* first = nullptr;
  TqvBaseFilterEngine* second = nullptr;
  ASSERT_EQ(cursor->AddCallbackFilter(1, accept, first), qvErrNone);
  // A single filter is used directly. The hub comes in only when a second one is added, and then
  // holds both.
  EXPECT_EQ(cursor->GetRecordFilter(), first);
  ASSERT_EQ(cursor->AddCallbackFilter(2, accept, second), qvErrNone);
  auto* hub = dynamic_cast<TqvFilterEngineHub*>(cursor->GetRecordFilter());
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->GetCount(), 2);
  EXPECT_EQ(cursor->ActivateFilter(second), qvErrNone);
  EXPECT_TRUE(second->GetActive());
  // Adding a filter does not activate it, and activating one inside the hub leaves its neighbour
  // alone.
  EXPECT_FALSE(first->GetActive());
  EXPECT_EQ(cursor->RemoveFilter(first), qvErrNone);
  // With one filter left the hub is dropped again, and that filter stands by itself.
  EXPECT_EQ(cursor->GetRecordFilter(), second);
  EXPECT_EQ(cursor->RemoveFilter(first), qvErrNoSuchFilter);
  TqvBaseFilterEngine* key = nullptr;
  ASSERT_EQ(cursor->AddCallbackKeyFilter(3, accept, key), qvErrNone);
  EXPECT_EQ(cursor->GetKeyFilter(), key);
  // Record filters and key filters are kept apart: removing all of the former leaves the key
  // filter in place.
  EXPECT_EQ(cursor->RemoveFilter(nullptr), qvErrNone);
  EXPECT_EQ(cursor->GetRecordFilter(), nullptr);
  EXPECT_EQ(cursor->GetKeyFilter(), key);
  cursor->Free();
}

TEST_F(ServerBaseCursorTest, InsertOptionsFollowTheThreeOptions)
{
  TFrameTestCursor* cursor = MakeCursor();
  uint8_t record[8] = {};
  cursor->RecordInsert(0, record);
  // 7 is 4 + 2 + 1, all three options switched on by default.
  EXPECT_EQ(cursor->InsertOptions, 7);
  EXPECT_EQ(cursor->SetOption(u"insert_options_validate", u"yes"), qvErrNone);
  // "yes" does not count as true, so it switches validation off: 7 - 4 = 3. The next call takes
  // away the 1 for the defaults, leaving 2.
  EXPECT_EQ(cursor->GetInsertOptions(), 3);
  EXPECT_EQ(cursor->SetOption(u"INSERT_OPTIONS_SETDEFAULT", u"false"), qvErrNone);
  EXPECT_EQ(cursor->GetInsertOptions(), 2);
  // Names and values are matched without regard to case. This brings the 4 back, giving 2 + 4 = 6,
  // and the unknown name that follows is accepted without changing anything.
  EXPECT_EQ(cursor->SetOption(u"INSERT_OPTIONS_VALIDATE", u"TRUE"), qvErrNone);
  EXPECT_EQ(cursor->SetOption(u"OTHER", u"False"), qvErrNone);
  cursor->RecordInsert(0, record);
  // The insert passes on the options as they stand now, not those from the time the cursor was
  // made.
  EXPECT_EQ(cursor->InsertOptions, 6);
}

// A clock the test moves by hand, in milliseconds. It only ever goes forward, and the checks
// depend on differences, not on the starting value.
uint64_t gFakeTick = 1000;
uint64_t FakeTick() { return gFakeTick; }

TEST_F(ServerBaseCursorTest, FilterTimeOutAgainstTheOperationDeadline)
{
  TFrameTestCursor* cursor = MakeCursor();
  // The tick source is shared beyond this test, so the former one is kept and put back at the end.
  auto previous = platform::SetTickSource(&FakeTick);
  TqvErrorCode code = qvErrNone;
  // 500 ms by default, without an operation deadline.
  TimeoutStart(0, true);
  cursor->StartFilterTimeout();
  // Started at 1000, the deadline is 1500. At 1499 there is still time, at 1500 it has run out:
  // reaching the deadline counts as passing it.
  gFakeTick += 499;
  EXPECT_FALSE(cursor->FilterTimedOut(code));
  gFakeTick += 1;
  EXPECT_TRUE(cursor->FilterTimedOut(code));
  EXPECT_EQ(code, qvErrFilterTimeout);
  // Between Begin and End the filter deadline is ignored, although it has already passed.
  cursor->BeginNoFilterTimeout();
  EXPECT_FALSE(cursor->FilterTimedOut(code));
  cursor->EndNoFilterTimeout();
  // 0: never 15444; the operation deadline still gives 15461.
  cursor->SetFilterTimeout(0);
  TimeoutStart(100, true);
  cursor->StartFilterTimeout();
  gFakeTick += 1000000;
  EXPECT_TRUE(cursor->FilterTimedOut(code));
  EXPECT_EQ(code, qvErrTimeout);
  // An earlier operation deadline cuts the filter deadline short.
  cursor->SetFilterTimeout(500);
  TimeoutStart(100, true);
  cursor->StartFilterTimeout();
  gFakeTick += 100;
  // The operation ends after 100 ms, long before the filter's own 500. The code is still the one
  // for filters, because here the earlier deadline only shortened the filter's.
  EXPECT_TRUE(cursor->FilterTimedOut(code));
  EXPECT_EQ(code, qvErrFilterTimeout);
  // Clears the operation deadline so that it does not reach into later tests.
  TimeoutStart(0, true);
  platform::SetTickSource(previous);
}

TEST_F(ServerBaseCursorTest, LockErrorCarriesTheReasonsAndTheSameSessionCode)
{
  TFrameTestCursor* cursor = MakeCursor();
  // Without reasons the code simply comes back.
  EXPECT_EQ(cursor->LockError(qvErrFileLocked), qvErrFileLocked);
  cursor->GetReasons().Add(u"first");
  cursor->GetReasons().Add(u"second");
  EXPECT_EQ(cursor->LockError(qvErrFileLocked), qvErrFileLocked);
  // The reasons are used up by the call, so they cannot turn up again in a later lock error.
  EXPECT_EQ(cursor->GetReasons().Count(), 0);
  TqvErrorCode pending = 0;
  std::u16string text;
  // The returned code has no room for the text, so the reasons travel with the pending error,
  // which is fetched here.
  EqvBaseException::GetPendingError(pending, text);
  EXPECT_EQ(pending, qvErrFileLocked);
  // Marker, two carriage returns, then the reasons. The expected lines are joined by the same
  // string list class, so the test does not depend on its line ending.
  EXPECT_EQ(text, std::u16string(qvStandardTextMarker) + u"\r\r" + [] {
    platform::TStringList lines;
    lines.Add(u"first");
    lines.Add(u"second");
    return lines.Text();
  }());
  cursor->GetReasons().Add(u"x");
  // The flag turns the code into the one for a conflict within the same session. It is cleared
  // along with the reasons, or the next lock error would get that code as well.
  cursor->GetReasons().SetFlag(true);
  EXPECT_EQ(cursor->LockError(qvErrFileLocked), qvErrSessionLockConflict);
  EXPECT_FALSE(cursor->GetReasons().Flag());
}

}  // namespace
}  // namespace qvsrServerBaseCursor_test
}  // namespace quill::test

namespace quill::test {
namespace qvsrServerBaseCursor_test {
namespace {

// A statement whose four inner parts all end in Inner, which counts the call and then raises the
// chosen code, if there is one.
class TFrameTestStatement : public TqvServerStatement {
  QV_CLASS(TFrameTestStatement)
 public:
  using TqvServerStatement::TqvServerStatement;
  TqvErrorCode DoPrepare(uint8_t, const TqvWideString&, platform::TStream*) override { return Inner(); }
  TqvErrorCode DoExec(TqvAbstractCursor*&, uint8_t, platform::TStream*) override
  {
    // Recorded while the inner part runs, because the point is what the flag was at that moment.
    DirectSeen = GetDirectExecution();
    return Inner();
  }
  TqvErrorCode DoSetParams(TqvSqlParamList*, platform::TStream*) override { return Inner(); }
  TqvErrorCode DoGetParams(TqvSqlParamList*, platform::TStream*) override { return Inner(); }
  TqvErrorCode Inner()
  {
    // Counted before the throw, so that calls which raise are included.
    ++Calls;
    if (Raise)
      throw EqvServerException(Raise);
    return qvErrNone;
  }
  int Calls = 0;
  TqvErrorCode Raise = qvErrNone;
  // Starts as true, so a false can only come from a DoExec that ran and found the flag cleared.
  bool DirectSeen = true;
};

}  // namespace

QV_IMPLEMENT_CLASS(TFrameTestStatement, TqvServerStatement)

namespace {

TEST_F(ServerBaseCursorTest, StatementRowsAnswerWhatTheirInnerPartRaisesAndExecClearsDirectExecution)
{
  auto* statement = platform::Create<TFrameTestStatement>(fDatabase, 0u);
  TqvAbstractCursor* cursor = nullptr;
  // Set beforehand, so that Exec has something to clear before it calls its inner part.
  statement->SetDirectExecution(true);
  EXPECT_EQ(statement->Exec(cursor, 0, nullptr), qvErrNone);
  EXPECT_FALSE(statement->DirectSeen);
  statement->Raise = qvErrLockTimeout;
  EXPECT_EQ(statement->Prepare(0, TqvWideString(), nullptr), qvErrLockTimeout);
  EXPECT_EQ(statement->Exec(cursor, 0, nullptr), qvErrLockTimeout);
  EXPECT_EQ(statement->SetParams(nullptr, nullptr), qvErrLockTimeout);
  EXPECT_EQ(statement->GetParams(nullptr, nullptr), qvErrLockTimeout);
  // One Exec that succeeded plus the four calls that raised.
  EXPECT_EQ(statement->Calls, 5);
  EXPECT_EQ(fSession->Lock().EntryCount(), 0);
  fSession->Fail(false, false);
  // On a failed session the call is refused before the inner part, which is why the count below is
  // still 5.
  EXPECT_EQ(statement->Prepare(0, TqvWideString(), nullptr), qvErrInvalidHandle);
  EXPECT_EQ(statement->Calls, 5);
}

}  // namespace
}  // namespace qvsrServerBaseCursor_test
}  // namespace quill::test
