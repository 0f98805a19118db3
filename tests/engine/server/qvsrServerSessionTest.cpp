// The in-process session, its databases and transaction contexts, and task
// records, on a started server engine.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransContext.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {
namespace qvsrServerSession_test {
namespace {

// Fixture that opens one session for user Anna on the started engine before each test. Databases
// are opened through that session, so a test frees its databases first and leaves the session to
// TearDown.
class ServerSessionTest : public ServerFolderTest {
 protected:
  void SetUp() override
  {
    ServerFolderTest::SetUp();
    // The base class must have set up fEngine before a session can be opened on it.
    fSession = Open();
  }
  void TearDown() override
  {
    // A test may free the session itself, but must then clear the pointer or it would be freed
    // twice. The session goes before the base class tears down the rest.
    if (fSession)
      fSession->Free();
    ServerFolderTest::TearDown();
  }
  TqvServerSession* Open()
  {
    TqvAbstractSession* session = nullptr;
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller still gets the pointer.
    EXPECT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"127.0.0.1", 0), 0);
    return static_cast<TqvServerSession*>(session);
  }
  TqvErrorCode OpenDatabase(TqvAbstractDatabase*& aDatabase, uint8_t aShare, uint8_t aOpen,
                            std::u16string_view aKind = u"Path", std::u16string_view aPath = {})
  {
    // An empty path stands for the test folder, so this helper cannot be used to try an empty
    // path.
    const std::u16string path = aPath.empty() ? FolderPath() : std::u16string(aPath);
    // The order changes here: this helper takes share before open, DatabaseOpen takes open before
    // share.
    return fSession->DatabaseOpen(aDatabase, aKind, path, nullptr, aOpen, aShare, 0);
  }

  TqvServerSession* fSession = nullptr;
};

TEST_F(ServerSessionTest, SessionsOfASecureEngineMustBeAuthenticated)
{
  EXPECT_EQ(fSession->GetClientVersion(), qvEngineVersion);
  EXPECT_EQ(fSession->GetClientAddress(), u"127.0.0.1");
  // The session belongs to the engine about to be restarted, so it is freed first and the pointer
  // cleared for TearDown.
  fSession->Free();
  fSession = nullptr;
  RestartEngine(qvServerOption(TqvServerEngineOption::seoIsSecure));
  TqvAbstractSession* session = nullptr;
  EXPECT_EQ(fEngine->SessionOpen(session, u"Anna", u"", u"", 0), qvErrInvalidUserPassword);
  EXPECT_EQ(session, nullptr);
  // The refused login must not leave a session object behind in the engine.
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Session), 0);
}

TEST_F(ServerSessionTest, ShareAndOpenModesAgainstTheFolderDatabases)
{
  struct TCase {
    uint8_t FirstShare, FirstOpen, Share, Open;
    TqvErrorCode Expected;
  };
  // Row {2, 2, 1, 2} opens the first database with share 2 and open 2, then a second with share 1
  // and open 2, which is refused. The next row differs only in asking for open 0 and succeeds.
  // Share 0 on either side shuts the other out.
  const TCase cases[] = {
      {1, 2, 1, 2, 0},                  {0, 2, 1, 0, qvErrNeedExclAccess}, {1, 2, 0, 2, qvErrNeedExclAccess},
      {2, 2, 1, 2, qvErrNeedExclAccess}, {2, 2, 1, 0, 0},                  {1, 0, 2, 0, qvErrNeedExclAccess},
      {1, 2, 2, 0, 0},                  {2, 0, 2, 2, qvErrNeedExclAccess}, {1, 1, 1, 1, 0},
  };
  for (const TCase& c : cases) {
    // The first row prints as "12 then 12"; to_string turns the uint8_t values into digits, where
    // streaming them would give characters.
    SCOPED_TRACE(std::to_string(c.FirstShare) + std::to_string(c.FirstOpen) + " then " + std::to_string(c.Share) +
                 std::to_string(c.Open));
    TqvAbstractDatabase* first = nullptr;
    ASSERT_EQ(OpenDatabase(first, c.FirstShare, c.FirstOpen), 0);
    TqvAbstractDatabase* second = nullptr;
    EXPECT_EQ(OpenDatabase(second, c.Share, c.Open), c.Expected);
    EXPECT_EQ(second == nullptr, c.Expected != 0);
    if (second) {
      auto* a = static_cast<TqvServerDatabase*>(first);
      auto* b = static_cast<TqvServerDatabase*>(second);
      EXPECT_EQ(a->GetFolder(), b->GetFolder()) << "one folder object per path";
      // Open mode 1 is settled while opening and reads back as 2; modes 0 and 2 read back as
      // requested.
      EXPECT_EQ(b->GetOpenMode(), c.Open == 1 ? 2 : c.Open);
      second->Free();
    }
    // Both databases are gone before the next row, so its modes are judged against its own first
    // database alone.
    first->Free();
  }
}

// The session's database list comes before the folder's database padlock.
// Here the list is held while another thread opens a database on the
// folder; the folder's database padlock must stay free for the holder (the
// opener waits for the list first), else a holder of the list that goes on
// to the folder and the opener would wait for each other.
TEST_F(ServerSessionTest, OpeningADatabaseTakesTheSessionListBeforeTheFolderPadlock)
{
  using namespace std::chrono_literals;
  TqvAbstractDatabase* first = nullptr;
  ASSERT_EQ(OpenDatabase(first, 1, 2), 0);
  TqvServerFolder* folder = static_cast<TqvServerDatabase*>(first)->GetFolder();
  // These variables outlive the block below because the opener writes to them after the list is
  // released.
  TqvAbstractDatabase* second = nullptr;
  TqvErrorCode code = -1;
  std::thread opener;
  // The destructor of a future from std::async waits for its task. Declared inside the block, it
  // would wait while the list is still held, and a stuck task would hang the test instead of
  // failing it.
  std::future<void> padlockTaken;
  {
    TqvPadlockGuard list(fSession->Databases().Padlock());
    opener = std::thread([&] { code = OpenDatabase(second, 1, 2); });
    // Gives the opener time to reach the list and wait there; only then does the order of the two
    // locks matter.
    std::this_thread::sleep_for(200ms);
    // The padlock is tried on a thread of its own, so that a taken one shows as a timeout and does
    // not block this thread.
    padlockTaken = std::async(std::launch::async, [folder] { TqvPadlockGuard guard(folder->DatabasePadlock()); });
    // EXPECT rather than ASSERT: leaving the test here would destroy a joinable std::thread, which
    // ends the whole program.
    EXPECT_EQ(padlockTaken.wait_for(3s), std::future_status::ready)
        << "the opener holds the folder's padlock while it waits for the session's list";
  }
  // The list is free again at this point, so both threads can finish even if the check above
  // failed.
  padlockTaken.get();
  // The join must come before code and second are read, since the opener writes both without a
  // lock.
  opener.join();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(static_cast<TqvServerDatabase*>(second)->GetFolder(), folder);
  second->Free();
  first->Free();
}

TEST_F(ServerSessionTest, DatabasesByPathAliasOrInMemory)
{
  TqvAbstractDatabase* database = nullptr;
  // The kind is matched without regard to letter case.
  ASSERT_EQ(OpenDatabase(database, 1, 2, u"pATH", platform::Utf8ToUtf16(TempDir().string())), 0);
  std::u16string path;
  EXPECT_EQ(database->GetPath(path), 0);
  EXPECT_EQ(path, FolderPath()) << "absolute, with a trailing delimiter";
  TqvServerFolder* folder = static_cast<TqvServerDatabase*>(database)->GetFolder();
  // An open database keeps its folder from being closed.
  EXPECT_FALSE(folder->CanClose(false, false));
  database->Free();
  // With its only database freed the folder is inactive, so this call removes it from the engine.
  EXPECT_EQ(fSession->CloseInactiveFolders(), 0);
  EXPECT_EQ(fEngine->GetFolderCount(), 0);

  EXPECT_EQ(OpenDatabase(database, 1, 2, u"Alias"), qvErrNotSupported);
  EXPECT_EQ(OpenDatabase(database, 1, 2, u"Path", FolderPath() + u"fehlt"), qvErrDirNotFound);
  // Kind "Name" looks the database up among the aliases, so the same name works once AliasAdd has
  // run.
  EXPECT_EQ(OpenDatabase(database, 1, 2, u"Name", u"Daten"), qvErrUnknownDb);
  ASSERT_EQ(fSession->AliasAdd(u"Daten", platform::Utf8ToUtf16(TempDir().string()), false), 0);
  // The lookup ignores letter case, but the database keeps the spelling it was opened with, not
  // that of the alias.
  ASSERT_EQ(OpenDatabase(database, 1, 2, u"name", u"DATEN"), 0);
  EXPECT_EQ(static_cast<TqvServerDatabase*>(database)->GetName(), u"DATEN");
  database->Free();

  // A database asks its folder for an option first.
  ASSERT_EQ(OpenDatabase(database, 1, 2), 0);
  TqvServerFolder* shared = static_cast<TqvServerDatabase*>(database)->GetFolder();
  // The folder has no such option yet, so the database falls back to the session's value. Once the
  // folder has its own, that one wins although the session's is still set.
  ASSERT_EQ(fSession->SetOption(u"Sprache", u"Sitzung"), 0);
  std::u16string value;
  ASSERT_EQ(database->GetOption(u"Sprache", value), 0);
  EXPECT_EQ(value, u"Sitzung");
  ASSERT_EQ(shared->InternalSetOption(u"Sprache", u"Ordner"), 0);
  ASSERT_EQ(database->GetOption(u"Sprache", value), 0);
  EXPECT_EQ(value, u"Ordner");
  ASSERT_EQ(database->SetOption(u"Eigene", u"1"), 0);
  platform::TStringList options;
  ASSERT_EQ(database->GetAllOptions(options), 0);
  EXPECT_EQ(options.Values(u"Sprache"), u"Ordner");
  EXPECT_EQ(options.Values(u"Eigene"), u"1");
  database->Free();

  // A path starting with # opens a folder in memory; the file list taken before and after shows
  // that nothing reached the test folder.
  const std::vector<std::string> before = Files();
  ASSERT_EQ(OpenDatabase(database, 1, 2, u"Path", u"#Speicher"), 0);
  EXPECT_TRUE(static_cast<TqvServerDatabase*>(database)->GetFolder()->IsInMemory());
  database->Free();
  EXPECT_EQ(Files(), before);
  // The name is relative, so this looks in the working directory, where a folder would appear if
  // the name were taken for a real path.
  EXPECT_FALSE(std::filesystem::exists("#Speicher"));
}

TEST_F(ServerSessionTest, AliasesAndPasswords)
{
  EXPECT_EQ(fSession->AliasAdd(u"", u"/x", false), qvErrInvalidAliasName);
  EXPECT_EQ(fSession->AliasDelete(u""), qvErrUnknownDb);
  ASSERT_EQ(fSession->AliasAdd(u"Daten", u"/srv/a", false), 0);
  ASSERT_EQ(fSession->AliasAdd(u"Archiv", u"/srv/b", false), 0);
  // Renaming Archiv to "daten" collides with Daten because alias names are compared without letter
  // case. The list below shows that the refused change left both entries alone.
  EXPECT_EQ(fSession->AliasModify(u"Archiv", u"daten", u"", false), qvErrNameNotUnique);
  platform::TStringList list;
  ASSERT_EQ(fSession->AliasGetList(list), 0);
  ASSERT_EQ(list.Count(), 2);
  // Archiv comes first although it was added second.
  EXPECT_EQ(list[0], u"Archiv=/srv/b");
  EXPECT_EQ(list[1], u"Daten=/srv/a");
  std::u16string path;
  EXPECT_EQ(fSession->AliasGetPath(u"daten", path), 0);
  EXPECT_EQ(path, u"/srv/a");
  EXPECT_EQ(fSession->AliasDelete(u"Daten"), 0);
  EXPECT_EQ(fSession->AliasGetPath(u"Daten", path), qvErrUnknownDb);

  EXPECT_EQ(fSession->PasswordAdd(u""), qvErrInvalidParam);
  EXPECT_EQ(fSession->PasswordAdd(u"eins"), 0);
  EXPECT_EQ(fSession->PasswordAdd(u"zwei"), 0);
  EXPECT_EQ(fSession->PasswordAdd(u"eins"), qvErrNameNotUnique);
  EXPECT_EQ(fSession->PasswordAdd(u"EINS"), 0) << "passwords are case-sensitive";
  // An empty argument lists the three stored passwords: eins, zwei and EINS. A given password
  // yields a list of one, even though "drei" was never added.
  EXPECT_EQ(fSession->PasswordList(u"").Count(), 3);
  EXPECT_EQ(fSession->PasswordList(u"drei").Count(), 1);
  EXPECT_EQ(fSession->PasswordRemove(u"vier"), qvErrObjNotFound);
  EXPECT_EQ(fSession->PasswordRemove(u""), qvErrInvalidParam);
  EXPECT_EQ(fSession->PasswordRemove(u"eins"), 0);
  // Removal matches the exact case, so EINS stays, and zwei moves up to the front.
  EXPECT_EQ(fSession->PasswordList(u"")[0], u"zwei");
  EXPECT_EQ(fSession->PasswordRemoveAll(), 0);
  EXPECT_EQ(fSession->PasswordList(u"").Count(), 0);
}

TEST_F(ServerSessionTest, RegisteredClassNamesAndTheDefaultLocale)
{
  platform::TStringList list;
  // Kind 2 is left out because it is refused, as is 8, the first number past the range.
  for (int32_t kind : {0, 1, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(fSession->GetRegisteredClassNames(kind, list), 0) << kind;
    EXPECT_GT(list.Count(), 0) << kind;
  }
  // The loop left the names of kind 7 in the list, so it is filled again for kind 6.
  ASSERT_EQ(fSession->GetRegisteredClassNames(6, list), 0);
  EXPECT_GE(list.IndexOf(u"Variable"), 0);
  EXPECT_EQ(fSession->GetRegisteredClassNames(2, list), qvErrObjNotFound);
  EXPECT_EQ(fSession->GetRegisteredClassNames(8, list), qvErrObjNotFound);

  ASSERT_EQ(fSession->SetOption(u"SQL_DEFAULT_LOCALE", u"1031"), 0);
  TqvLocaleDescriptor* locale = fSession->GetDefaultLocale();
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->GetLocale(), 1031u);
  EXPECT_TRUE(locale->GetStringLiteralDefault());
  // The session hands out the same descriptor each time, so callers must not free it.
  EXPECT_EQ(fSession->GetDefaultLocale(), locale);
  // A second session is needed because the first has already settled its locale. Here the unusable
  // text "abc" gives no locale, and that result sticks even after a valid number is set.
  TqvServerSession* other = Open();
  ASSERT_EQ(other->SetOption(u"SQL_DEFAULT_LOCALE", u"abc"), 0);
  EXPECT_EQ(other->GetDefaultLocale(), nullptr);
  ASSERT_EQ(other->SetOption(u"SQL_DEFAULT_LOCALE", u"1031"), 0);
  EXPECT_EQ(other->GetDefaultLocale(), nullptr) << "read once per session";
  other->Free();
}

TEST_F(ServerSessionTest, TaskRecords)
{
  struct TCase {
    uint32_t Total, Done;
    uint8_t Percent;
  };
  // Percent is Done * 100 / Total: 50 of 200 gives 25. In the last row the product is
  // 400000000000, too large for 32 bits, and a Total of 0 must give 0 instead of a division by
  // zero.
  const TCase cases[] = {{200, 50, 25}, {40000000, 20000000, 50}, {0, 10, 0}, {3, 3, 100}, {4000000000u, 4000000000u, 100}};
  for (const TCase& c : cases) {
    auto* task = platform::Create<TqvServerTaskInfo>(fSession, uint8_t(3), c.Total);
    EXPECT_FALSE(task->UpdateProgress(c.Done, 7, 0));
    // Starts as the opposite of the expected value, so the check proves that GetStatus wrote it.
    bool finished = true;
    TqvTaskStatus status;
    ASSERT_EQ(task->GetStatus(finished, status), 0);
    EXPECT_FALSE(finished);
    EXPECT_EQ(status.Percent, c.Percent) << c.Done << " of " << c.Total;
    EXPECT_EQ(status.Done, c.Done);
    task->Free();
  }
  auto* task = platform::Create<TqvServerTaskInfo>(fSession, uint8_t(3), 100u);
  task->UpdateProgress(10, 0, 0);
  EXPECT_EQ(task->Cancel(), 0);
  // Cancelling twice is allowed and reports no error.
  EXPECT_EQ(task->Cancel(), 0);
  // True tells the worker to stop. The 90 is dropped, so the status below still shows 10 of 100.
  EXPECT_TRUE(task->UpdateProgress(90, 0, 0)) << "stop";
  bool finished = false;
  TqvTaskStatus status;
  task->GetStatus(finished, status);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ResultCode, qvErrUpdateAborted);
  EXPECT_EQ(status.Done, 10u) << "nothing changed after the cancel";
  EXPECT_EQ(status.Percent, 10);
  task->Free();
}

// Records the transaction events and vetoes one before-event.
class TEventRecorder : public TqvBaseEngineExtender {
 public:
  // Attaches the recorder to the object whose events it should see; aVeto is the number of the
  // event to refuse.
  TEventRecorder(TqvExtendableServerObject* aObject, uint8_t aVeto)
      : TqvBaseEngineExtender(nullptr, aObject), fVeto(aVeto)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs) override
  {
    // The event is logged before the veto is decided, so a refused one appears in the list too.
    // Event 14 gives "14b" before and "14a" after.
    Events.push_back(std::to_string(aEvent) + (aBefore ? "b" : "a"));
    // 4711 is an arbitrary code that the test can recognise when it comes back from the context.
    return aBefore && aEvent == fVeto ? 4711 : 0;
  }
  std::vector<std::string> Events;

 private:
  // Applies to the before-event only; the after-event of the same number returns 0.
  uint8_t fVeto;
};

TEST_F(ServerSessionTest, TransactionContexts)
{
  TqvAbstractTransContext* abstract = nullptr;
  ASSERT_EQ(fSession->TransContextCreate(abstract, 0), 0);
  auto* context = static_cast<TqvServerTransContext*>(abstract);
  int32_t level = -1;
  EXPECT_EQ(context->Commit(), qvErrNoActiveTran);
  EXPECT_EQ(context->Rollback(), qvErrNoActiveTran);
  EXPECT_EQ(context->CorruptTransaction(), qvErrNoActiveTran);
  EXPECT_EQ(context->TransactionGetLevel(level), qvErrNoActiveTran);

  // Levels count from 0, so two starts reach level 1 and one commit returns to 0. This outermost
  // level stays open through the steps below until the last commit before the recorder is freed.
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(context->Commit(), 0);
  ASSERT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  // An implicit start that stops nesting: later starts only count.
  ASSERT_EQ(context->InternalStartTransaction(false, false, true, false), 0);
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  ASSERT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 2);
  // The context reports level 2, yet the transaction itself is still at 1, because the inner start
  // opened no real level.
  EXPECT_EQ(context->GetTransaction()->GetCurrentLevel()->GetNumber(), 1);
  // The first commit only takes back the counted start; the second one commits level 1.
  EXPECT_EQ(context->Commit(), 0);
  EXPECT_EQ(context->Commit(), 0);
  // A corrupt level refuses commit and stays open until rolled back.
  ASSERT_EQ(context->StartTransaction(false, false), 0);
  EXPECT_EQ(context->CorruptTransaction(), 0);
  EXPECT_EQ(context->Commit(), qvErrTransCorrupt);
  ASSERT_EQ(context->TransactionGetLevel(level), 0);
  // Level 1 is the corrupt one, on top of the outermost level 0.
  EXPECT_EQ(level, 1);
  // A failing rollback before-event does not stop the rollback.
  auto* recorder = new TEventRecorder(context, qvevRollback);
  // The recorder answers the before-event with 4711, yet the call returns 0 and the after-event
  // still follows.
  EXPECT_EQ(context->Rollback(), 0);
  EXPECT_EQ(recorder->Events, (std::vector<std::string>{"14b", "14a"}));
  // Closes the outermost level, and with it the transaction object goes away.
  EXPECT_EQ(context->Commit(), 0);
  EXPECT_EQ(context->GetTransaction(), nullptr);
  recorder->Free();

  // Only table cursors of the context's databases may be named.
  TqvAbstractCursor* const noCursor[] = {nullptr};
  // The null cursor is refused before any transaction is created.
  EXPECT_EQ(context->StartTransactionWith(false, false, noCursor), qvErrInvalidHandle);
  EXPECT_EQ(context->GetTransaction(), nullptr);

  auto* veto = new TEventRecorder(context, qvevTransactionStart);
  // Unlike at rollback, a refused before-event stops the start, and the extender's own code
  // reaches the caller.
  EXPECT_EQ(context->StartTransaction(false, false), 4711);
  EXPECT_EQ(context->GetTransaction(), nullptr);
  // Left attached, this extender would refuse the next start as well.
  veto->Free();

  ASSERT_EQ(context->StartTransaction(false, false), 0);
  context->Terminate();
  EXPECT_EQ(context->GetTransaction(), nullptr) << "terminating rolls everything back";
  // A terminated context accepts no new transaction, though it must still be freed.
  EXPECT_EQ(context->StartTransaction(false, false), qvErrTransCorrupt);
  EXPECT_EQ(context->Commit(), qvErrNoActiveTran);
  context->Free();
}

}  // namespace
}  // namespace qvsrServerSession_test
}  // namespace quill::test
