/*
 * Checks how server objects inherit options, validate handles and notify the extenders attached to
 * them. The fixture opens a session, a database and a cursor, each from the one before, on a test
 * engine. TRecordingExtender writes down the events it hears and can veto one of them or run a
 * callback, while TAttachingObserver attaches such a vetoing extender to a cursor while it is
 * being created. The tests then compare the records, error codes and counters, often after the
 * object concerned has been freed.
 */
#include "engine/server/qvsdServerEngineObjects.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/StringList.h"
#include "tests/engine/server/ServerTestDoubles.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace qvsdServerEngineObjects_test {
namespace {

// An extender that records what it is told and answers with Answer for the
// events in VetoEvents.
class TRecordingExtender : public TqvBaseEngineExtender {
  QV_CLASS(TRecordingExtender)
 public:
  using TqvBaseEngineExtender::TqvBaseEngineExtender;
  ~TRecordingExtender() override
  {
    // The counter belongs to the test, so it can still be read once the extender is gone; null
    // means that nobody counts.
    if (Destroyed)
      ++*Destroyed;
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override
  {
    // A line is the event number, "b" for before or "a" for after, then the kind of each argument:
    // event 33 before, with kinds 0, 5 and 16, gives "33b:0:5:16".
    std::string line = std::to_string(aEvent) + (aBefore ? "b" : "a");
    for (const TqvNotifyArg& arg : aArgs)
      line += ":" + std::to_string(static_cast<int>(arg.Kind()));
    Told.push_back(line);
    if (Journal)
      Journal->push_back(line);
    if (aArgs.size() == 1 && aArgs[0].Kind() == TqvArgKind::Object)
      LastObject = aArgs[0].AsObject();
    // Runs after the recording, so an event is in Told even when the callback throws.
    if (OnNotify)
      OnNotify(aEvent);
    return aEvent == VetoEvent ? Answer : qvErrNone;
  }
  void ObjectReleasing() override { ++Releasing; }

  std::vector<std::string> Told;
  // Also told here, so that the lines outlive the extender.
  std::vector<std::string>* Journal = nullptr;
  // Kept for comparing addresses only; the object may have been freed since.
  platform::TObject* LastObject = nullptr;
  // -1 equals no uint8_t event, so by default nothing is vetoed.
  int VetoEvent = -1;
  TqvErrorCode Answer = 0;
  int Releasing = 0;
  int* Destroyed = nullptr;
  std::function<void(uint8_t)> OnNotify;
};
QV_IMPLEMENT_CLASS(TRecordingExtender, TqvBaseEngineExtender)

class TOtherExtender : public TRecordingExtender {
  // Adds no behaviour; it gives FindExtender a class of which no instance is attached.
  QV_CLASS(TOtherExtender)
 public:
  using TRecordingExtender::TRecordingExtender;
};
QV_IMPLEMENT_CLASS(TOtherExtender, TRecordingExtender)

// Attaches a vetoing extender to every new cursor (event 0) or to every
// new database (event 2 for its new cursors), as the SQL layer attaches
// its extenders to the objects it hears of.
class TAttachingObserver : public TqvStateComponent, public IqvServerObjectObserver {
  QV_COMPONENT(TAttachingObserver)
 public:
  using TqvStateComponent::TqvStateComponent;
  void ServerObjectCreated(TqvAbstractServerObject* aObject) override
  {
    ++Created;
    // The cast is unchecked and relies on the created object being an extendable one.
    auto* object = static_cast<TqvExtendableServerObject*>(aObject);
    if (VetoCursor && aObject->Is<TqvAbstractCursor>()) {
      // Attached while the cursor is still being created, so the extender is in place when the
      // cursor announces qvevObjectCreated and can fail the construction. It has no owner and goes
      // with the cursor.
      auto* extender = new TRecordingExtender(nullptr, object);
      extender->VetoEvent = qvevObjectCreated;
      extender->Answer = qvErrLocked;
    }
  }
  void ServerObjectDestroyed(TqvAbstractServerObject*) override { ++Destroyed; }
  bool VetoCursor = false;
  int Created = 0;
  int Destroyed = 0;
};
QV_IMPLEMENT_COMPONENT(TAttachingObserver, TqvStateComponent)

class ServerObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fEngine = StartTestEngine(&fLog);
    fSession = OpenTestSession(*fEngine);
    fDatabase = OpenTestDatabase(*fSession);
    fCursor = OpenTestCursor(*fDatabase);
  }

  // Declared before the engine and so destroyed after it, as StartTestEngine was given its
  // address.
  TFreeLog fLog;
  TEnginePtr fEngine;
  // Plain pointers that the fixture does not free; a test may free one itself, as the last one
  // does with fCursor.
  TTestSession* fSession = nullptr;
  TTestDatabase* fDatabase = nullptr;
  TTestCursor* fCursor = nullptr;
};

std::u16string Option(TqvExtendableServerObject& aObject, std::u16string_view aName, TqvErrorCode aExpected = 0)
{
  // The preset text shows whether GetOption writes the value: a failed lookup has to leave it
  // empty, not "unchanged".
  std::u16string value = u"unchanged";
  EXPECT_EQ(aObject.GetOption(aName, value), aExpected) << platform::Utf16ToUtf8(aName);
  return value;
}

TEST_F(ServerObjectsTest, OptionsAreInheritedAlongTheParentChain)
{
  TqvAbstractTransContext* context = fDatabase->GetTransContext();
  EXPECT_EQ(fSession->SetOption(u"Session.Only", u"s"), 0);
  EXPECT_EQ(context->SetOption(u"Context.Only", u"t"), 0);
  EXPECT_EQ(fDatabase->SetOption(u"Shared", u"database"), 0);
  EXPECT_EQ(fSession->SetOption(u"Shared", u"session"), 0);
  EXPECT_EQ(fCursor->SetOption(u"Cursor.Only", u"c"), 0);
  // cursor -> database -> its transaction context -> session.
  EXPECT_EQ(Option(*fCursor, u"SESSION.ONLY"), u"s");
  EXPECT_EQ(Option(*fCursor, u"context.only"), u"t");
  // The nearest object wins: the database's value hides the session's.
  EXPECT_EQ(Option(*fCursor, u"Shared"), u"database");
  // Lookups go up the chain only, so a parent does not see the options of its child.
  EXPECT_EQ(Option(*fDatabase, u"Cursor.Only", qvErrObjNotFound), u"");
  std::u16string value = u"x";
  EXPECT_EQ(fCursor->GetOwnOption(u"Shared", value), qvErrObjNotFound);
  EXPECT_EQ(value, u"");
  // All options: the own ones and the parent's own ones, not those further up.
  platform::TStringList all;
  EXPECT_EQ(fCursor->GetAllOptions(all), 0);
  EXPECT_EQ(all.Text(), u"Cursor.Only=c\r\nShared=database\r\n");
  // The list is replaced, not appended to: the cursor's option from the call before is gone. The
  // database's parent is its transaction context, which is why Context.Only appears.
  EXPECT_EQ(fDatabase->GetAllOptions(all), 0);
  EXPECT_EQ(all.Text(), u"Shared=database\r\nContext.Only=t\r\n");
  // An empty value removes an option; deleting an absent one answers 8712.
  EXPECT_EQ(fDatabase->SetOption(u"Shared", u""), 0);
  // With the database's own value removed, the session's shows through again.
  EXPECT_EQ(Option(*fCursor, u"Shared"), u"session");
  EXPECT_EQ(fCursor->DeleteOption(u"cursor.only"), 0);
  EXPECT_EQ(fCursor->DeleteOption(u"Cursor.Only"), qvErrObjNotFound);
  EXPECT_EQ(fCursor->GetOwnOptions(all), 0);
  EXPECT_EQ(all.Count(), 0);
  EXPECT_EQ(fDatabase->SetOption(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_TRUE(fDatabase->AllowSystemTableAccess());
  EXPECT_EQ(fDatabase->DeleteOption(u"ALLOWSYSTEMTABLEACCESS"), 0);
  EXPECT_EQ(fSession->SetOption(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_FALSE(fDatabase->AllowSystemTableAccess());  // an own option only
}

TEST_F(ServerObjectsTest, LockedOptionsServeSeveralThreads)
{
  // Has no parent, so only its own options take part.
  auto* shared = platform::Create<TqvLockedOptionsExtendableServerObject>(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([shared, t] {
      // Each thread writes its own name, so it must read back exactly what it wrote, although all
      // four change the same set of options.
      const std::u16string name = u"T" + platform::IntToStr(t);
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(shared->SetOption(name, platform::IntToStr(i)), 0);
        std::u16string value;
        EXPECT_EQ(shared->GetOwnOption(name, value), 0);
        EXPECT_EQ(value, platform::IntToStr(i));
      }
    });
  // All threads have to end before the options are counted and the object is freed.
  for (std::thread& thread : threads)
    thread.join();
  platform::TStringList all;
  EXPECT_EQ(shared->GetOwnOptions(all), 0);
  // Setting a name again overwrites it: 800 calls leave four options.
  EXPECT_EQ(all.Count(), 4);
  shared->Free();
}

TEST_F(ServerObjectsTest, CheckHandleAcceptsOnlyLiveObjectsOfTheClassAndSession)
{
  TTestSession* other = OpenTestSession(*fEngine);
  TTestDatabase* otherDatabase = OpenTestDatabase(*other);
  TTestCursor* freed = OpenTestCursor(*fDatabase);
  // Taken while the cursor is alive, since the object cannot be asked after Free.
  const TqvObjectHandle freedHandle = freed->GetHandle();
  freed->Free();
  // A cursor checking handles while it is being destroyed.
  TTestCursor* dying = OpenTestCursor(*fDatabase);
  // -1 is neither success nor the expected code, so it would reveal a callback that never ran.
  TqvErrorCode duringDestruction = -1;
  auto* extender = new TRecordingExtender(nullptr, dying);
  // Captures locals by reference, so dying has to be freed before this test returns.
  extender->OnNotify = [&](uint8_t aEvent) {
    TqvAbstractCursor* object = nullptr;
    if (aEvent == qvevObjectDestroying)
      duringDestruction = TqvAbstractServerObject::CheckHandle(fSession, dying->GetHandle(), object);
  };
  struct TCase {
    const char* What;
    TqvObjectHandle Handle;
    TqvAbstractSession* Session;
    TqvErrorCode Expected;
  };
  const TCase cases[] = {
      {"live cursor", fCursor->GetHandle(), fSession, 0},
      {"freed cursor", freedHandle, fSession, qvErrInvalidHandle},
      {"database as cursor", fDatabase->GetHandle(), fSession, qvErrInvalidHandle},
      {"another session's cursor", fCursor->GetHandle(), other, qvErrInvalidHandle},
      {"handle 0", 0, fSession, qvErrInvalidHandle},
  };
  for (const TCase& c : cases) {
    // A non-null preset proves that a failed check sets the pointer to null instead of leaving it
    // alone.
    TqvAbstractCursor* object = reinterpret_cast<TqvAbstractCursor*>(1);
    EXPECT_EQ(TqvAbstractServerObject::CheckHandle(c.Session, c.Handle, object), c.Expected) << c.What;
    EXPECT_EQ(object, c.Expected == 0 ? fCursor : nullptr) << c.What;
  }
  TqvAbstractDatabase* database = nullptr;
  // The other session's own database passes, so the refusal above comes from the session not
  // matching, not from that session itself.
  EXPECT_EQ(TqvAbstractServerObject::CheckHandle(other, otherDatabase->GetHandle(), database), 0);
  EXPECT_EQ(database, otherDatabase);
  dying->Free();
  EXPECT_EQ(duringDestruction, qvErrInvalidHandle);
}

TEST_F(ServerObjectsTest, ExtendersHearTheLifeOfObjectsAndTheirChildrenWithTypedArguments)
{
  int destroyed = 0;
  auto* onDatabase = new TRecordingExtender(nullptr, fDatabase);
  TTestCursor* cursor = OpenTestCursor(*fDatabase);
  auto* onCursor = new TRecordingExtender(nullptr, cursor);
  onCursor->Destroyed = &destroyed;
  std::vector<std::string> cursorJournal;
  onCursor->Journal = &cursorJournal;
  // The database's extender was told of the new cursor as a single object argument.
  EXPECT_EQ(onDatabase->LastObject, cursor);
  EXPECT_EQ(cursor->NotifyExtenders(qvevRecordInsert, true,
                                    {TqvNotifyArg::Integer(2), TqvNotifyArg::Pointer(nullptr),
                                     TqvNotifyArg::Int64Ptr(nullptr)}),
            0);
  EXPECT_EQ(fDatabase->NotifyExtenders(qvevTableRename, false,
                                       {TqvNotifyArg::String(u"Old"), TqvNotifyArg::WideString(u"New")}),
            0);
  cursor->Free();
  // Own extenders: the insert, then destruction (event 1) and releasing;
  // the parent's: the child's creation (2) and destruction (3).
  EXPECT_EQ(cursorJournal, std::vector<std::string>({"33b:0:5:16", "1b"}));
  EXPECT_EQ(destroyed, 1);
  // The cursor's insert is missing here: a parent hears of its child's creation and destruction,
  // not of the child's own events.
  EXPECT_EQ(onDatabase->Told, std::vector<std::string>({"2a:7", "22a:17:15", "3b:7"}));
  EXPECT_EQ(onDatabase->LastObject, cursor);
  EXPECT_EQ(fDatabase->FindExtender<TRecordingExtender>(), onDatabase);
  // The attached extender is of the base class, which does not count as the derived one.
  EXPECT_EQ(fDatabase->FindExtender<TOtherExtender>(), nullptr);
}

TEST_F(ServerObjectsTest, TheFirstNonZeroAnswerEndsANotificationAndExceptionsBecomeCodes)
{
  // Extenders are told in the order in which they were attached, so a veto by the second leaves
  // the third unaware.
  auto* first = new TRecordingExtender(nullptr, fDatabase);
  auto* second = new TRecordingExtender(nullptr, fDatabase);
  auto* third = new TRecordingExtender(nullptr, fDatabase);
  second->VetoEvent = qvevTableDelete;
  second->Answer = qvErrNeedExclAccess;
  EXPECT_EQ(fDatabase->NotifyExtenders(qvevTableDelete, true, {TqvNotifyArg::String(u"T")}), qvErrNeedExclAccess);
  EXPECT_EQ(first->Told.size(), 1u);
  EXPECT_TRUE(third->Told.empty());
  first->OnNotify = [](uint8_t aEvent) {
    if (aEvent == qvevTableEmpty)
      throw EqvServerException(qvErrTableReadOnly, u"no");
  };
  // The exception does not leave NotifyExtenders: its code is returned, and code and text stay
  // available as the pending error.
  EXPECT_EQ(fDatabase->NotifyExtenders(qvevTableEmpty, true), qvErrTableReadOnly);
  TqvErrorCode pending = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(pending, text);
  EXPECT_EQ(pending, qvErrTableReadOnly);
  EXPECT_EQ(text, u"no");
  EXPECT_TRUE(third->Told.empty());
}

TEST_F(ServerObjectsTest, AVetoOfTheConstructionFailsItWithTheCode)
{
  auto* observer = platform::Create<TAttachingObserver>(nullptr);
  observer->Open();
  // Linked after the fixture opened its objects, so the observer counts only what this test
  // creates.
  fEngine->AddMutualLink(observer);
  observer->VetoCursor = true;
  const int cursors = fEngine->ObjectCount(TqvServerObjectKind::Cursor);
  // Preset to non-null, to show that a failed CursorOpen clears it.
  TqvAbstractCursor* cursor = reinterpret_cast<TqvAbstractCursor*>(1);
  EXPECT_EQ(fDatabase->CursorOpen(cursor, u"T", u"", 2, 1, 0, false), qvErrLocked);
  EXPECT_EQ(cursor, nullptr);
  // The half-built cursor is gone: out of the database's list, not counted.
  EXPECT_EQ(fDatabase->Cursors().First(), fCursor);
  EXPECT_EQ(fDatabase->Cursors().Last(), fCursor);
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Cursor), cursors);
  EXPECT_EQ(observer->Created, 1);
  // Even a cursor whose construction failed is reported as destroyed, so the observer's two counts
  // stay paired.
  EXPECT_EQ(observer->Destroyed, 1);
  // A veto of the parent (event 2) fails it the same way.
  observer->VetoCursor = false;
  auto* onDatabase = new TRecordingExtender(nullptr, fDatabase);
  // This time the new cursor itself has no vetoing extender; the refusal comes from the
  // database's.
  onDatabase->VetoEvent = qvevChildCreated;
  onDatabase->Answer = qvErrNotSupported;
  EXPECT_EQ(fDatabase->CursorOpen(cursor, u"T", u"", 2, 1, 0, false), qvErrNotSupported);
  fEngine->RemoveMutualLink(observer);
  observer->Free();
}

TEST_F(ServerObjectsTest, AttachedExtendersGoWithTheirObjectOrTheirOwner)
{
  int destroyed = 0;
  {
    // Lives in an inner scope, so that its destruction is the step under test.
    TqvEngineExtenderOwner owner;
    auto* owned = new TRecordingExtender(&owner, fDatabase);
    owned->Destroyed = &destroyed;
    auto* onCursor = new TRecordingExtender(&owner, fCursor);
    onCursor->Destroyed = &destroyed;
    EXPECT_EQ(owner.First(), owned);
    EXPECT_EQ(owned->NextInOwner(), onCursor);
    fCursor->Free();  // takes its extender along, which leaves the owner's list
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(owned->NextInOwner(), nullptr);
  }
  // One extender went with the cursor and the other with the owner, although the database it was
  // attached to is still alive.
  EXPECT_EQ(destroyed, 2);
  // The destroyed extender has also left the database's list.
  EXPECT_EQ(fDatabase->FindExtender<TRecordingExtender>(), nullptr);
  auto* released = new TRecordingExtender(nullptr, fDatabase);
  fDatabase->ReleaseResources();
  // Releasing resources tells the extender once but does not destroy it, so it can still be read
  // here.
  EXPECT_EQ(released->Releasing, 1);
}

}  // namespace
}  // namespace qvsdServerEngineObjects_test
}  // namespace quill::test
