/*
 * Exercises the server engine through test doubles: the child lists that link objects to their
 * owner, the order in which sessions, databases, contexts, cursors and statements are freed, the
 * frame around public operations, and the cursor as a source of field values. The fixture starts
 * an engine with one session; tests open databases and cursors below it, then compare the free
 * log, the object counters and the returned codes. Probe runs a lambda inside a public operation,
 * so a test can raise errors, hold the session lock or re-enter at a chosen moment. Threads signal
 * through atomic flags and are joined before their plain results are read.
 */
#include "engine/server/qvsdServerEngine.h"
#include "engine/server/qvsdServerEngineFrame.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "platform/StringList.h"
#include "platform/Variants.h"
#include "tests/engine/server/ServerTestDoubles.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace qvsdServerEngine_test {
namespace {

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fEngine = StartTestEngine(&fLog);
    fSession = OpenTestSession(*fEngine);
  }

  int32_t Count(TqvServerObjectKind aKind) const { return fEngine->ObjectCount(aKind); }

  TFreeLog fLog;
  // Declared after fLog, so it is destroyed first: the log whose address SetUp handed to the
  // engine still exists while the engine goes down.
  TEnginePtr fEngine;
  // Not owned by the fixture. A test that frees the session or closes the engine must not use this
  // pointer afterwards.
  TTestSession* fSession = nullptr;
};

// The links sit inside the child and the list finds them through the member pointer, so one Links
// member serves one list at a time.
struct TListChild {
  int Number = 0;
  TqvChildLinks<TListChild> Links;
};
using TTestChildList = TqvChildList<TListChild, &TListChild::Links>;

// A walk over an owner's children may take other children out of the list
// (a cursor releasing its resources frees the cursors it opened): the walk
// goes on with the child after a removed one and never visits a removed one,
// also when an inner walk of the same thread removes it.
TEST(ChildListTest, AWalkStepsOverChildrenRemovedWhileItRuns)
{
  // Sized once and never grown: the list is given the addresses of the elements, which a
  // reallocation would invalidate.
  std::vector<TListChild> children(8);
  TTestChildList list;
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].Number = static_cast<int>(i);
    list.Append(&children[i]);
  }
  // The outer walk sees 0, then 1, which removes 1 and 2, so 3 follows. The inner walk started
  // there removes 4 while standing on 0 and still sees 7, because 7 goes only when the outer walk
  // reaches 5. After 5 the outer walk ends with 6.
  std::vector<int> visited;
  std::vector<int> inner;
  list.ForEach([&](TListChild* aChild) {
    visited.push_back(aChild->Number);
    if (aChild->Number == 1) {
      list.Remove(aChild);            // itself
      list.Remove(&children[2]);      // the next one
    }
    if (aChild->Number == 3) {
      list.ForEach([&](TListChild* aInner) {
        inner.push_back(aInner->Number);
        if (aInner->Number == 0)
          list.Remove(&children[4]);  // the outer walk's next one
      });
    }
    if (aChild->Number == 5)
      list.Remove(&children[7]);      // a later one
  });
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 3, 5, 6}));
  EXPECT_EQ(inner, (std::vector<int>{0, 3, 5, 6, 7}));
  std::vector<int> left;
  list.ForEach([&](TListChild* aChild) { left.push_back(aChild->Number); });
  EXPECT_EQ(left, (std::vector<int>{0, 3, 5, 6}));
}

// An unlocked walk calls out without the list's padlock: another thread
// changes the list meanwhile, and the walk still steps over what it took
// out. Walks of two threads end in either order and each keeps its place.
TEST(ChildListTest, AnUnlockedWalkLetsOtherThreadsChangeTheListMeanwhile)
{
  std::vector<TListChild> children(6);
  TTestChildList list;
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].Number = static_cast<int>(i);
    list.Append(&children[i]);
  }
  std::vector<int> visited;
  std::vector<int> other;
  // Two flags fix the interleaving: otherStarted shows that the second walk stands on child 0, and
  // otherMayGoOn keeps it there until the first walk has ended.
  std::atomic<bool> otherStarted{false};
  std::atomic<bool> otherMayGoOn{false};
  std::thread otherWalk;
  list.ForEachUnlocked([&](TListChild* aChild) {
    visited.push_back(aChild->Number);
    if (aChild->Number == 0) {
      // A second walk starts on another thread and waits in its first step.
      otherWalk = std::thread([&] {
        list.ForEachUnlocked([&](TListChild* aOther) {
          other.push_back(aOther->Number);
          otherStarted = true;
          while (!otherMayGoOn)
            std::this_thread::yield();
        });
      });
      // Both walks must be under way before anything is removed; otherwise the second could start
      // on an already shortened list and prove nothing about keeping its place.
      while (!otherStarted)
        std::this_thread::yield();
    }
    // Joining inside the callback completes the removals before the walk looks for its next child,
    // so it goes from 1 to 3 and then 5. If the walk held the padlock during the callback, Remove
    // would wait for it while join waits for Remove, and the test would hang instead of failing.
    if (aChild->Number == 1)
      std::thread([&] {
        list.Remove(&children[2]);
        list.Remove(&children[4]);
      }).join();
  });
  // This walk ended first; the other one still moves past removed children.
  list.Remove(&children[1]);
  otherMayGoOn = true;
  // The second walk resumes from child 0 with 1, 2 and 4 gone, hence 0, 3, 5. The join must come
  // before its vector is read.
  otherWalk.join();
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 3, 5}));
  EXPECT_EQ(other, (std::vector<int>{0, 3, 5}));
}

TEST_F(ServerEngineTest, ADatabaseFreesItsStatementsThenItsCursorsThenItsOwnContext)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  OpenTestCursor(*database);
  TqvAbstractStatement* statement = nullptr;
  ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
  EXPECT_EQ(Count(TqvServerObjectKind::Database), 1);
  EXPECT_EQ(Count(TqvServerObjectKind::TransContext), 1);
  EXPECT_EQ(Count(TqvServerObjectKind::Cursor), 1);
  EXPECT_EQ(Count(TqvServerObjectKind::Statement), 1);
  // One call on the database has to take down what hangs below it; the log shows that dependants
  // go before what they depend on, with the database last.
  database->Free();
  EXPECT_EQ(fLog, std::vector<std::string>({"statement", "cursor", "context", "database"}));
  for (auto kind : {TqvServerObjectKind::Database, TqvServerObjectKind::TransContext, TqvServerObjectKind::Cursor,
                    TqvServerObjectKind::Statement})
    EXPECT_EQ(Count(kind), 0);
  EXPECT_EQ(Count(TqvServerObjectKind::Session), 1);
}

TEST_F(ServerEngineTest, DatabasesOfAFreedSharedContextGetOwnContexts)
{
  TqvAbstractTransContext* shared = nullptr;
  ASSERT_EQ(fSession->TransContextCreate(shared, 0), 0);
  // A recognisable value: reading 7 back through a database below proves that the call reached
  // this context and not another one.
  static_cast<TTestTransContext*>(shared)->Level = 7;
  TTestDatabase* first = OpenTestDatabase(*fSession, nullptr, shared);
  TTestDatabase* second = OpenTestDatabase(*fSession, nullptr, shared);
  // While a database uses a shared context it has no context of its own, and the shared context is
  // also its parent.
  EXPECT_EQ(first->GetOwnTransContext(), nullptr);
  int32_t level = 0;
  EXPECT_EQ(second->TransactionGetLevel(level), 0);  // forwarded to the context in use
  EXPECT_EQ(level, 7);
  EXPECT_EQ(first->GetParent(), shared);
  shared->Free();
  for (TTestDatabase* database : {first, second}) {
    ASSERT_NE(database->GetTransContext(), nullptr);
    EXPECT_NE(database->GetTransContext(), shared);
    EXPECT_EQ(database->GetTransContext(), database->GetOwnTransContext());
  }
  // The shared context is gone and two took its place, one for each database; a single common
  // replacement would give 1 here.
  EXPECT_EQ(Count(TqvServerObjectKind::TransContext), 2);
  // A database given back an own context leaves a shared one for it.
  TqvAbstractTransContext* again = nullptr;
  ASSERT_EQ(fSession->TransContextCreate(again, 0), 0);
  TTestDatabase* third = OpenTestDatabase(*fSession, nullptr, again);
  third->UseOwnTransContext();
  EXPECT_NE(third->GetTransContext(), again);
  EXPECT_TRUE(again->Databases().IsEmpty());
}

TEST_F(ServerEngineTest, TheEngineCountsItsObjectsInItsStatistics)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  OpenTestCursor(*database);
  OpenTestCursor(*database);
  platform::TStringList names, values;
  fEngine->GetStatisticNames(names);
  fEngine->GetStatisticValues(values);
  ASSERT_EQ(names.Count(), values.Count());
  ASSERT_GE(names.Count(), 5);
  // The object counters are the last five entries, so they are addressed from the end, and general
  // statistics such as the uptime may precede them in any number. The assertion above keeps this
  // index from going negative.
  const int first = names.Count() - 5;
  const char16_t* expectedNames[] = {u"Sessions", u"Databases", u"Transaction Contexts", u"Cursors", u"Statements"};
  // One session from SetUp, one database with its own context, two cursors and no statement.
  const char16_t* expectedValues[] = {u"1", u"1", u"1", u"2", u"0"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(names[first + i], expectedNames[i]);
    EXPECT_EQ(values[first + i], expectedValues[i]);
  }
  EXPECT_EQ(names[0], u"Uptime");
}

TEST_F(ServerEngineTest, SessionOpenPassesTheEngineVersionAndStoppingFreesEverySession)
{
  EXPECT_EQ(fEngine->LastClientVersion, 30400);
  EXPECT_EQ(fSession->GetClientVersion(), 30400);
  EXPECT_EQ(fSession->GetServerVersion(), 30400);
  TTestSession* second = OpenTestSession(*fEngine);
  OpenTestCursor(*OpenTestDatabase(*second));
  EXPECT_EQ(Count(TqvServerObjectKind::Session), 2);
  // Closing the engine frees both sessions, the one from SetUp and the second with its database
  // and cursor; neither is freed by the test itself.
  fEngine->Close();
  EXPECT_TRUE(fEngine->Sessions().IsEmpty());
  for (auto kind : {TqvServerObjectKind::Session, TqvServerObjectKind::Database, TqvServerObjectKind::Cursor})
    EXPECT_EQ(Count(kind), 0);
  // Counts log entries, because the object counter alone would not show how often a session was
  // logged as freed.
  EXPECT_EQ(std::count(fLog.begin(), fLog.end(), "session"), 2);
}

TEST_F(ServerEngineTest, GetInfoDescribesTheSessionInTwoOrThreeLines)
{
  // Built from the session's own connect time with the same format settings, so the expected text
  // does not depend on when or where the test runs.
  const std::u16string since = qvDateTimeToStr(fSession->GetConnectTime(), platform::DefaultFormatSettings());
  const std::u16string first = qvCustomInfoTag(u"Session.ID", platform::UIntToStr(fSession->GetHandle())) +
                               u"Connected since: " + since + qvCustomInfoTag(u"Session.ConnectedSince", since);
  platform::TStringList lines;
  fSession->GetInfo(lines);
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1], u"anonymous User" + qvCustomInfoTag(u"Session.UserName", u""));

  TTestSession* named = OpenTestSession(*fEngine, u"alice", u"10.0.0.7");
  named->SetAuthenticated(true);
  lines.Clear();
  named->GetInfo(lines);
  // The third line carries the address this session was opened with; the anonymous session above
  // gets two lines.
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[1], u"Username: alice [authenticated]" + qvCustomInfoTag(u"Session.UserName", u"alice") +
                          qvCustomInfoTag(u"Session.Authenticated", u"1"));
  EXPECT_EQ(lines[2], u"Connected from: 10.0.0.7");
  named->SetAuthenticated(false);
  lines.Clear();
  named->GetInfo(lines);
  EXPECT_EQ(lines[1], u"Username: alice [not authenticated]" + qvCustomInfoTag(u"Session.UserName", u"alice") +
                          qvCustomInfoTag(u"Session.Authenticated", u"0"));
}

// ---------------------------------------------------------------------------
// The public-operation frame

TEST_F(ServerEngineTest, APublicOperationAnswersACodeForWhateverItsInnerPartRaises)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  // One way for the inner part to end, by returning or by throwing, and the code the caller must
  // see. Exceptions must not leave the public operation.
  struct TCase {
    const char* What;
    std::function<TqvErrorCode()> Inner;
    TqvErrorCode Expected;
  };
  const TCase cases[] = {
      {"code", [] { return qvErrEOF; }, qvErrEOF},
      {"engine exception", []() -> TqvErrorCode { throw EqvServerException(qvErrLocked, u"held"); }, qvErrLocked},
      {"other exception", []() -> TqvErrorCode { throw std::runtime_error("boom"); }, qvErrUnknownException},
      {"out of memory", []() -> TqvErrorCode { throw std::bad_alloc(); }, qvErrNoMemory},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(database->Probe(c.Inner), c.Expected) << c.What;
    // The lock was left: another thread gets in.
    TqvErrorCode other = -1;
    // The attempt needs another thread, because the same thread may re-enter and would get in even
    // if the lock were still held. A lock left behind would answer qvErrReEntered; the initial -1
    // cannot be mistaken for success.
    std::thread([&] { other = database->Probe([] { return qvErrNone; }); }).join();
    EXPECT_EQ(other, 0) << c.What;
  }
  TqvErrorCode pending = 0;
  std::u16string text;
  // The returned code cannot carry the message, so the text of the exception is fetched afterwards
  // from the pending error, on the thread that made the call.
  database->Probe([]() -> TqvErrorCode { throw EqvServerException(qvErrLocked, u"held by B"); });
  EqvBaseException::GetPendingError(pending, text);
  EXPECT_EQ(pending, qvErrLocked);
  EXPECT_EQ(text, u"held by B");
}

TEST_F(ServerEngineTest, APublicOperationAnswersWhenTheSessionLockRefusesIt)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  TTestCursor* cursor = OpenTestCursor(*database);
  std::atomic<bool> inside{false}, release{false};
  std::thread worker([&] {
    database->Probe([&] {
      inside = true;
      while (!release)
        platform::YieldThread();
      return qvErrNone;
    });
  });
  // Without this wait the calls below could run before the worker holds the lock, and would then
  // succeed.
  while (!inside)
    platform::YieldThread();
  // Another thread is inside: every public operation answers 8455 at once,
  // the option operations too.
  bool called = false;
  // EXPECT, not ASSERT: an early return would destroy the still joinable worker, which terminates
  // the process. The flag shows that the refused operation never ran its inner part.
  EXPECT_EQ(cursor->Probe([&] { called = true; return qvErrNone; }), qvErrReEntered);
  EXPECT_FALSE(called);
  EXPECT_EQ(fSession->SetOption(u"A", u"1"), qvErrReEntered);
  std::u16string value;
  EXPECT_EQ(cursor->GetOption(u"A", value), qvErrReEntered);
  release = true;
  // The worker must have left before the re-entry check, or that check could still meet its lock.
  worker.join();
  // A re-entry from inside an operation is fine.
  EXPECT_EQ(database->Probe([&] { return cursor->Probe([] { return qvErrBOF; }); }), qvErrBOF);
  // A failed session answers 9990 to everything.
  fSession->Fail(false, false);
  EXPECT_EQ(cursor->Probe([] { return qvErrNone; }), qvErrInvalidHandle);
  platform::TStringList options;
  EXPECT_EQ(fSession->GetOwnOptions(options), qvErrInvalidHandle);
}

TEST_F(ServerEngineTest, AnObjectBeingDestroyedAnswers9990)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  TTestCursor* cursor = OpenTestCursor(*database);
  // Keeps -1 unless the extender is really notified, so a missing notification fails the test too.
  TqvErrorCode during = -1;
  // The cursor's statement-like neighbour asks it during its destruction.
  struct TAsking : TqvBaseEngineExtender {
    using TqvBaseEngineExtender::TqvBaseEngineExtender;
    TqvErrorCode Notify(uint8_t aEvent, bool, TqvNotifyArgs) override
    {
      // Calls back into the cursor while it is being destroyed, the moment at which a public
      // operation must already refuse.
      if (aEvent == qvevObjectDestroying)
        *Answer = static_cast<TTestCursor*>(GetExtendedObject())->Probe([] { return qvErrNone; });
      return qvErrNone;
    }
    // Set right after construction and before the cursor is freed; Notify uses it for the
    // destroying event alone.
    TqvErrorCode* Answer = nullptr;
  };
  (new TAsking(nullptr, cursor))->Answer = &during;
  cursor->Free();
  EXPECT_EQ(during, qvErrInvalidHandle);
}

// ---------------------------------------------------------------------------
// Failure and clean-up of a session

TEST_F(ServerEngineTest, AFailedSessionFreesItsTasksDatabasesAndContextsOnce)
{
  OpenTestCursor(*OpenTestDatabase(*fSession));
  auto* task = platform::Create<TTestTaskInfo>(fSession);
  task->Log = &fLog;
  task->Name = "task";
  // Drops whatever opening the objects may have logged, so that the comparison below covers the
  // failure alone.
  fLog.clear();
  fSession->Fail(true, true);
  EXPECT_TRUE(fSession->IsCleanedUp());
  // No "session" entry: a failed session gives up what it holds, but the object itself stays and
  // keeps answering qvErrInvalidHandle until Free is called.
  EXPECT_EQ(fLog, std::vector<std::string>({"task", "cursor", "context", "database"}));
  EXPECT_TRUE(fSession->Databases().IsEmpty());
  EXPECT_TRUE(fSession->TransContexts().IsEmpty());
  EXPECT_TRUE(fSession->Tasks().IsEmpty());
  EXPECT_EQ(fSession->SetOption(u"A", u"1"), qvErrInvalidHandle);
  fSession->Free();
  EXPECT_EQ(fLog.back(), "session");
  EXPECT_EQ(Count(TqvServerObjectKind::Session), 0);
}

TEST_F(ServerEngineTest, ASessionIsFreedOnlyAfterTheThreadInsideHasLeft)
{
  TTestDatabase* database = OpenTestDatabase(*fSession);
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  TqvErrorCode workerCode = -1;
  std::thread worker([&] {
    // The inner part spins on TimeoutCheck, which throws once the session is being freed. The
    // rethrow below lets the frame turn that exception into qvErrTimeout, the code checked after
    // the join.
    workerCode = database->Probe([&]() -> TqvErrorCode {
      inside = true;
      try {
        for (;;)
          TimeoutCheck();
      } catch (...) {
        // Cancelled: finish slowly, as a long step would.
        platform::SleepMs(100);
        left = true;
        throw;
      }
    });
  });
  while (!inside)
    platform::YieldThread();
  // Has to block until the worker is out of the database's operation, since the database is
  // destroyed in this call.
  fSession->Free();
  // Checked before the join, which would make the flag true in any case. The pause of 100 ms in
  // the worker gives a Free that does not wait the time to return too early.
  EXPECT_TRUE(left);
  worker.join();
  EXPECT_EQ(workerCode, qvErrTimeout);
  EXPECT_EQ(fLog, std::vector<std::string>({"context", "database", "session"}));
}

// ---------------------------------------------------------------------------
// The cursor as a fields source

class CursorFieldsTest : public ServerEngineTest {
 protected:
  void SetUp() override
  {
    ServerEngineTest::SetUp();
    fDictionary.reset(qvNewItem<TqvDataDictionary>());
    TqvFieldsDescriptor* fields = fDictionary->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    fields->AddField(u"Bild", u"", qvtBlobGraphic, 0, 0, false);
    fields->AddField(u"Memo", u"", qvtBlobMemo, 0, 0, false);
    fields->AddField(u"Breit", u"", qvtBlobWideMemo, 0, 0, false);
    fields->AddField(u"Leer", u"", qvtBlob, 0, 0, false);
    fields->AddField(u"Null", u"", qvtBlob, 0, 0, false);
    // Comes after the last AddField and before the record length is asked for, because the buffer
    // below is sized from the finished descriptor.
    fDictionary->ValidateAndUpgrade(true);
    fCursor = OpenTestCursor(*OpenTestDatabase(*fSession, fDictionary.get()));
    fRecord.assign(size_t(fields->GetRecordLength()), 0);
    fields->InitRecord(fRecord.data());
    fields->SetRecordFieldValue(fRecord.data(), 0, platform::Variant(int32_t(42)));
    SetBlob(1, 11, {1, 2, 3});
    // Single-byte text: 0xE4 is the a-umlaut in code page 1252.
    SetBlob(2, 12, {'G', 0xE4, 'r', 't', 'e', 'n'});
    // UTF-16 with the low byte first: 4F 00 is the letter O, and 60 22 is U+2260, the not-equal
    // sign.
    SetBlob(3, 13, {'O', 0, 0x60, 0x22});
    // Field 4 refers to a BLOB of length zero, whereas field 5 gets no BLOB number and stays as
    // InitRecord left it. Both must read as null.
    SetBlob(4, 14, {});
  }
  // Links a record field to BLOB contents: the number goes into the record, the bytes into the
  // test cursor under the same number. Needs fCursor and an initialised fRecord.
  void SetBlob(int32_t aField, TqvBlobNr aNr, std::vector<uint8_t> aBytes)
  {
    uint8_t number[8];
    // The record holds the number as eight bytes, lowest first: 11 becomes 0B followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i)
      number[i] = static_cast<uint8_t>(aNr >> (8 * i));
    fDictionary->GetFieldsDescriptor()->SetRecordFieldData(aField, fRecord.data(), number);
    fCursor->Blobs[aNr] = std::move(aBytes);
  }

  TqvItemPtr<TqvDataDictionary> fDictionary;
  TTestCursor* fCursor = nullptr;
  std::vector<uint8_t> fRecord;
};

TEST_F(CursorFieldsTest, FieldValuesComeFromTheRecordAndBlobsThroughTheCursor)
{
  platform::Variant value;
  fCursor->GetFieldValue(fRecord.data(), 0, value);
  EXPECT_EQ(value.AsInteger(), 42);
  fCursor->GetFieldValue(fRecord.data(), 1, value);
  ASSERT_EQ(value.Type(), platform::varByteArray);
  EXPECT_EQ(value.AsBytes(), (std::vector<uint8_t>{1, 2, 3}));
  // The byte array counts from 1, so three bytes have the bounds 1 and 3.
  EXPECT_EQ(value.LowBound(), 1);
  EXPECT_EQ(value.HighBound(), 3);
  fCursor->GetFieldValue(fRecord.data(), 2, value);
  EXPECT_EQ(value.AsString(), u"G\u00E4rten");  // code page 1252
  fCursor->GetFieldValue(fRecord.data(), 3, value);
  EXPECT_EQ(value.AsString(), u"O\u2260");
  for (int32_t nullField : {4, 5}) {
    fCursor->GetFieldValue(fRecord.data(), nullField, value);
    EXPECT_TRUE(value.IsNull()) << nullField;
  }
  // Through the fields-source interface.
  IqvFieldsSource* source = fCursor;
  source->GetRecordFieldValue(fRecord.data(), 2, value);
  EXPECT_EQ(value.AsString(), u"G\u00E4rten");
  // Field names are found regardless of case: the field was added as "Memo".
  EXPECT_EQ(source->IndexOfField(u"memo"), 2);
  EXPECT_EQ(source->IndexOfField(u"Fehlt"), -1);
  EXPECT_EQ(source->GetFieldCount(), 6);
  EXPECT_EQ(source->HasCursor(), 1);
  EXPECT_EQ(source->GetCursor(), fCursor);
  EXPECT_EQ(source->GetKeyDataOffset(), 0);
  EXPECT_EQ(source->GetFieldInfo(1)->GetFieldType(), qvtBlobGraphic);
  // A BLOB that cannot be read raises its code.
  fCursor->Blobs.erase(11);
  // The record still holds number 11 although its bytes are gone. Unlike the operations that
  // answer a code, GetFieldValue raises, so ErrorOf extracts the code from the exception.
  EXPECT_EQ(ErrorOf([&] { fCursor->GetFieldValue(fRecord.data(), 1, value); }), qvErrBlobError);
}

TEST_F(CursorFieldsTest, FilterWrappersHandTheirDescriptorsToAddFilter)
{
  TqvBaseFilterEngine* handle = nullptr;
  auto accept = [](uint32_t, const uint8_t*) { return true; };
  EXPECT_EQ(fCursor->AddCallbackFilter(7, accept, handle), 0);
  EXPECT_EQ(fCursor->AddCallbackKeyFilter(7, accept, handle), 0);
  // Both wrappers build the same descriptor class; the prefix the test cursor records shows
  // whether it arrived as a record filter or as a key filter.
  EXPECT_EQ(fCursor->AddedFilters,
            (std::vector<std::u16string>{u"record TqvCallbackFilterDescriptor", u"key TqvCallbackFilterDescriptor"}));
  EXPECT_EQ(ErrorOf<EqvServerException>([&] { fCursor->ForceNestedTransactions(); }), qvErrNotSupported);
}

}  // namespace
}  // namespace qvsdServerEngine_test
}  // namespace quill::test
