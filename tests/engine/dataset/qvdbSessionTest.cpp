/*
 * Tests a session component from login to shutdown: retries after a rejected password, the default
 * session of a thread, stop notifications, calls forwarded to the server session, and databases
 * made on demand. Most tests drive the fixture's fSession against doubles, then compare what the
 * engine recorded in Record() with the session's own state. Suites built on SessionOnEngines run
 * twice, on the doubles and on a real engine over a temporary folder. Login settings have to be
 * made while the session is inactive; Open() then creates the server session, and closing or
 * freeing the session or its engine has to take it away again.
 */
#include "engine/dataset/qvdbSession.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/server/qvsdServerEngine.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTestSupport.h"

namespace quill {
namespace qvdbSession_test {
namespace {

using test::CatchDatabaseError;
using test::MakeComponent;
using test::SessionFixture;

// ---------------------------------------------------------------------------
// Login

using Login = SessionFixture;

// The first login goes out without asking the handler, which is called only between a rejected
// login and the next try. With 3 retries all used up, that makes 4 opens and 3 handler calls.
TEST_F(Login, RetriesThroughOnLogin)
{
  // The handler's answer per call: fix the password on call N (0: never),
  // and whether it asks for another try.
  struct TCase {
    const char* Name;
    // Tries allowed after the first one. With 0 the handler is not consulted, even if it is set.
    int32_t Retries;
    bool HandlerSet;
    int FixOnCall;
    bool AskAgain;
    bool Beep;
    // Logins the engine sees. For "fixed on the second call": open 1 fails, call 1 changes
    // nothing, open 2 fails, call 2 sets the password, open 3 succeeds, so 3 opens and 2 calls.
    size_t Opens;
    int HandlerCalls;
    bool Started;
  };
  const TCase kCases[] = {
      {"no retries", 0, true, 1, true, true, 1, 0, false},
      {"always asks again", 3, true, 0, true, true, 4, 3, false},
      {"fixed on the second call", 3, true, 2, true, true, 3, 2, true},
      {"handler gives up", 3, true, 0, false, true, 1, 1, false},
      {"no handler, no callback", 3, false, 0, true, false, 1, 0, false},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    // All rows share one fixture, so the record and the beep counter start afresh here; otherwise
    // the counts would add up from row to row.
    Record().SessionOpens.clear();
    sBeeps = 0;
    // Accepted only because the row before ended with Close(); a started session refuses a changed
    // password.
    fSession->SetPassword(u"falsch");
    fSession->SetPasswordRetries(c.Retries);
    fSession->SetBeepOnLoginError(c.Beep);
    int calls = 0;
    // The handler refers to calls and c, which last for one round only. The next round replaces it
    // before opening again, and the last row sets none.
    if (c.HandlerSet)
      fSession->SetOnLogin([&](platform::TObject* aSender, std::u16string& aUser, std::u16string& aPassword,
                               bool& aResult) {
        EXPECT_EQ(aSender, fSession.get());
        // The answer arrives as false, so a handler that leaves it alone asks for no further try.
        EXPECT_FALSE(aResult);
        ++calls;
        // calls was raised just before, so FixOnCall counts from 1 and 0 never matches.
        if (calls == c.FixOnCall)
          aPassword = u"geheim";
        aResult = c.AskAgain;
      });
    else
      fSession->SetOnLogin(nullptr);
    test::TRaised raised = CatchDatabaseError([&] { fSession->Open(); });
    EXPECT_EQ(Record().SessionOpens.size(), c.Opens);
    EXPECT_EQ(calls, c.HandlerCalls);
    EXPECT_EQ(fSession->State() == qvsStarted, c.Started);
    if (c.Started) {
      EXPECT_FALSE(raised.Raised);
      EXPECT_EQ(Record().SessionOpens.back().Password, u"geheim");
    } else {
      EXPECT_EQ(raised.Code, qvErrInvalidUserPassword);
      // The bracket gives the same code in hex and decimal: 0x2734 is 10036.
      EXPECT_EQ(raised.Message, u"QuillDB: Session1: Unknown user name or password. [$2734/10036]");
      EXPECT_EQ(fSession->State(), qvsInactive);
    }
    // A beep before each handler call, only when asked for.
    EXPECT_EQ(sBeeps, c.Beep && c.Retries > 0 ? (c.HandlerSet ? c.HandlerCalls : 1) : 0);
    // Runs for failed rows too: Close() has to accept an inactive session, and none of the
    // rejected logins may leave a server session behind.
    fSession->Close();
    EXPECT_EQ(LiveServerSessions(), 0);
  }
}

// Takes two logins: empty settings are filled from the default login, gast is rejected, and the
// handler then supplies anna. The session has to report the user that got in, not the one it was
// set up with.
TEST_F(Login, OpensWithItsSettingsAndKeepsTheUserItLoggedInWith)
{
  fSession->SetUserName(u"");
  fSession->SetPassword(u"");
  fSession->SetOnLogin([](platform::TObject*, std::u16string& aUser, std::u16string& aPassword, bool& aResult) {
    EXPECT_EQ(aUser, u"gast");  // the layer's default login fills in the empty settings
    // User and password are passed by reference; what the handler writes here is used for the
    // second login.
    aUser = u"anna";
    aPassword = u"geheim";
    aResult = true;
  });
  qvdbSetDefaultLogin(u"gast", u"gast");
  fSession->Open();
  // The default login does not belong to fSession, so it is cleared before the ASSERT below can
  // leave the test early and pass it on to later tests.
  qvdbSetDefaultLogin(u"", u"");
  ASSERT_EQ(Record().SessionOpens.size(), 2u);
  EXPECT_EQ(Record().SessionOpens[0].UserName, u"gast");
  EXPECT_EQ(Record().SessionOpens[0].Password, u"gast");
  EXPECT_EQ(Record().SessionOpens[1].ClientName, u"direct");
  EXPECT_EQ(Record().SessionOpens[1].Timeout, 10000u);  // Timeout -1
  EXPECT_EQ(fSession->CurrentUserName(), u"anna");
  EXPECT_EQ(fSession->ServerSession()->GetUserName(), u"anna");
  fSession->Close();
  // The logged-in user lasts only as long as the server session and is empty after the close.
  EXPECT_EQ(fSession->CurrentUserName(), u"");
  EXPECT_EQ(fSession->ServerSession(), nullptr);

  // An explicit time-out reaches the login unchanged, in place of the 10000 used above.
  fSession->SetTimeout(2500);
  fSession->SetOnLogin(nullptr);
  fSession->SetUserName(u"anna");
  fSession->SetPassword(u"geheim");
  fSession->Open();
  EXPECT_EQ(Record().SessionOpens.back().Timeout, 2500u);
}

// Opens the same session twice with a wrong password. In the other thread the callback is skipped
// and the plain login error comes out; in this thread the callback corrects the password. The
// failed first try must leave the session fit to be opened again.
TEST_F(Login, LayerCallbackOnlyInTheThreadThatStartedTheEngine)
{
  int calls = 0;
  // The callback refers to locals and is not bound to the session, so it has to be removed before
  // the test returns.
  qvdbSetLoginCallback([&](std::u16string&, std::u16string& aPassword) {
    ++calls;
    aPassword = u"geheim";
    return true;
  });
  fSession->SetPassword(u"falsch");
  test::TRaised inOtherThread;
  std::thread other([&] { inOtherThread = CatchDatabaseError([&] { fSession->Open(); }); });
  // Only after the join may this thread read inOtherThread and calls, which are plain variables.
  other.join();
  EXPECT_EQ(inOtherThread.Code, qvErrInvalidUserPassword);
  EXPECT_EQ(calls, 0);
  fSession->Open();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fSession->State(), qvsStarted);
  qvdbSetLoginCallback(nullptr);
}

TEST_F(Login, SettingsChangeOnlyWhileInactive)
{
  fSession->Open();
  EXPECT_TRUE(CatchDatabaseError([&] { fSession->SetUserName(u"bert"); }).Raised);
  EXPECT_TRUE(CatchDatabaseError([&] { fSession->SetPassword(u"x"); }).Raised);
  EXPECT_TRUE(CatchDatabaseError([&] { fSession->SetClientLocaleAsDefault(false); }).Raised);
  EXPECT_TRUE(CatchDatabaseError([&] { fSession->SetServerEngine(nullptr); }).Raised);
  // Also shows that the refused change to bert was not stored: had it been, anna would now count
  // as a change and raise.
  fSession->SetUserName(u"anna");  // unchanged values pass
  EXPECT_EQ(fSession->State(), qvsStarted);
}

TEST_F(Login, WithoutEngineRaises15465)
{
  fSession->SetServerEngine(nullptr);
  test::TRaised raised = CatchDatabaseError([&] { fSession->Open(); });
  EXPECT_EQ(raised.Code, qvErrNotConnected);
  EXPECT_EQ(raised.Message,
            u"QuillDB: Session1: The session is not connected to a server engine. [$3C69/15465]");
  EXPECT_EQ(fSession->State(), qvsInactive);
}

// The option is absent unless the flag is set. The flag may change only while the session is
// inactive, hence the close and second open in between.
TEST_F(Login, ClientLocaleBecomesTheServerSessionsDefaultLocale)
{
  fSession->Open();
  std::u16string value;
  EXPECT_EQ(fSession->ServerSession()->GetOwnOption(TqvBaseSession::kDefaultLocaleOption, value), qvErrObjNotFound);
  fSession->Close();
  fSession->SetClientLocaleAsDefault(true);
  fSession->Open();
  ASSERT_EQ(fSession->ServerSession()->GetOwnOption(TqvBaseSession::kDefaultLocaleOption, value), qvErrNone);
  // The option holds the locale number as decimal text, taken from the thread that opened the
  // session.
  EXPECT_EQ(value, platform::IntToStr(platform::GetThreadLocale()));
}

// The session depends on its engine in both directions: stopping the engine closes the session,
// and opening the session starts a stopped engine.
TEST_F(Login, EngineStopAndDestructionCloseTheSession)
{
  fSession->Open();
  EXPECT_TRUE(fSession->DependsOn(fEngine.get()));
  fEngine->Close();
  EXPECT_EQ(fSession->State(), qvsInactive);
  EXPECT_EQ(LiveServerSessions(), 0);
  fSession->Open();  // brings the engine up again
  EXPECT_EQ(fEngine->State(), qvsStarted);
  // Freeing the engine must also clear the session's pointer to it, or ServerEngine() would
  // dangle.
  fEngine.reset();
  EXPECT_EQ(fSession->State(), qvsInactive);
  EXPECT_EQ(fSession->ServerEngine(), nullptr);
}

// ---------------------------------------------------------------------------
// Default session

enum class TSessionEngine { Doubles, RealEngine };

// The text becomes part of the test name, where GoogleTest accepts no blanks or punctuation.
std::string SessionEngineName(const ::testing::TestParamInfo<TSessionEngine>& aInfo)
{
  return aInfo.param == TSessionEngine::Doubles ? "Doubles" : "RealEngine";
}

// The session on the double engine, or on a real engine over a temporary
// folder.
class SessionOnEngines : public SessionFixture, public ::testing::WithParamInterface<TSessionEngine> {
 protected:
  // The doubles are set up in both cases. fReal is filled only for the real engine, and Folder()
  // and Engine() choose by it.
  void SetUp() override
  {
    SessionFixture::SetUp();
    if (GetParam() == TSessionEngine::RealEngine)
      UseRealEngine();
  }
  // A folder the session's engine opens databases in.
  std::u16string Folder() const { return fReal ? fReal->Path() : u"/srv/daten"; }
  // The cast gives both branches of the conditional a common pointer type.
  TqvBaseServerEngine* Engine() const
  {
    return fReal ? static_cast<TqvBaseServerEngine*>(fReal->Engine()) : fEngine.get();
  }
};

using DefaultSession = SessionOnEngines;

TEST_P(DefaultSession, IsPerThreadAndRefusedInAnotherThread)
{
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), nullptr);
  EXPECT_FALSE(fSession->GetDefault());
  // Must come before the database is made, which picks up its session on construction.
  fSession->SetDefault(true);
  EXPECT_TRUE(fSession->GetDefault());
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), fSession.get());
  // A database made in this thread works through the default session.
  auto here = MakeComponent<TqvDatabase>(nullptr);
  EXPECT_EQ(here->Session(), fSession.get());
  here->SetAliasPath(Folder());
  // Opening the database starts the inactive session as well.
  here->Open();
  EXPECT_EQ(fSession->State(), qvsStarted);

  // Both pointers start as fSession, so finding nullptr after the join proves that the other
  // thread really wrote its answer.
  TqvBaseSession* seenThere = fSession.get();
  TqvBaseSession* databaseSessionThere = fSession.get();
  test::TRaised raised, ownThere;
  std::thread other([&] {
    seenThere = TqvBaseSession::GetThreadDefaultSession();
    // Asking raises rather than answering false, because the session is the default of a
    // different, still living thread.
    raised = CatchDatabaseError([&] { fSession->GetDefault(); });
    // A database made there finds no default session; the thread's own
    // default session opens the same folder.
    auto database = MakeComponent<TqvDatabase>(nullptr);
    databaseSessionThere = database->Session();
    ownThere = CatchDatabaseError([&] {
      auto own = MakeComponent<TqvSession>(nullptr);
      own->SetName(u"Session2");
      own->SetServerEngine(Engine());
      own->SetUserName(u"anna");
      own->SetPassword(u"geheim");
      own->SetDefault(true);
      auto mine = MakeComponent<TqvDatabase>(nullptr);
      mine->SetAliasPath(Folder());
      mine->Open();
      if (mine->Session() != own.get() || own->State() != qvsStarted)
        throw std::runtime_error("not the thread's default session");
      mine.reset();
    });
  });
  other.join();
  EXPECT_EQ(seenThere, nullptr);
  EXPECT_EQ(databaseSessionThere, nullptr);
  EXPECT_FALSE(ownThere.Raised) << platform::Utf16ToUtf8(ownThere.Message);
  EXPECT_EQ(raised.Code, qvErrReEntered);
  // 0x2107 is 8455, the re-entered code in both notations.
  EXPECT_EQ(raised.Message, u"QuillDB: Session1: Default session has been used in another thread [$2107/8455]");
  // This thread's default is untouched.
  EXPECT_TRUE(fSession->GetDefault());
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), fSession.get());
  here.reset();

  // A second default replaces the first.
  auto second = MakeComponent<TqvSession>(nullptr);
  // A thread has one default slot. Taking it from the old session makes that session's
  // GetDefault() false, without an error.
  second->SetDefault(true);
  EXPECT_FALSE(fSession->GetDefault());
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), second.get());
  second.reset();  // freeing a default leaves none
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), nullptr);
}

// While the other thread lives, GetDefault() here would raise as in the test above. Once it has
// ended, the session is free to become this thread's default.
TEST_P(DefaultSession, AThreadThatEndsLeavesNoDefaultBehind)
{
  std::thread other([&] { fSession->SetDefault(true); });
  other.join();
  // Nothing names the ended thread's slot any more: no error, no default.
  EXPECT_FALSE(fSession->GetDefault());
  fSession->SetDefault(true);
  EXPECT_TRUE(fSession->GetDefault());
  fSession->SetDefault(false);
  EXPECT_EQ(TqvBaseSession::GetThreadDefaultSession(), nullptr);
}

// Order matters: the context takes the default session when it is made, and the database takes the
// default session and context when it is made. Made after the default is withdrawn, loose gets no
// session.
TEST_P(DefaultSession, NewDatabasesAndContextsTakeTheThreadsDefault)
{
  fSession->SetDefault(true);
  auto context = MakeComponent<TqvTransContext>(nullptr);
  EXPECT_EQ(context->Session(), fSession.get());
  context->SetDefault(true);
  auto database = MakeComponent<TqvDatabase>(nullptr);
  EXPECT_EQ(database->Session(), fSession.get());
  EXPECT_EQ(database->TransContext(), context.get());
  fSession->SetDefault(false);
  auto loose = MakeComponent<TqvDatabase>(nullptr);
  EXPECT_EQ(loose->Session(), nullptr);
}

// ---------------------------------------------------------------------------
// Notifications

// A counted notifier: its references are counted, its notices too.
class TCountingNotifier : public IqvSessionNotifier {
 public:
  // References start at 0 and releasing the last one frees nothing, so notifiers can live on the
  // stack and be inspected afterwards.
  int32_t _AddRef() noexcept override { return ++References; }
  int32_t _Release() noexcept override { return --References; }
  void Notify() override
  {
    // Counted before the throw, so a failing notice is counted too.
    ++Notices;
    if (Throws)
      throw std::runtime_error("notifier failed");
  }
  int32_t References = 0;
  int Notices = 0;
  bool Throws = false;
};

using Notifications = SessionOnEngines;
// The cases that need the double's server session with notifications of its
// own.
using NotificationsOnDoubles = SessionFixture;

// Registering takes one reference; the stop gives one notice and drops the reference. The
// notifications object itself outlives the stop, so its count can still be read.
TEST_P(Notifications, StopNotifiesEachNotifierOnceAndEmptiesTheList)
{
  TCountingNotifier first, second;
  first.Throws = true;  // a failing notifier does not stop the others
  fSession->Open();
  IqvSessionNotifications* notifications = fSession->GetSessionNotifications();
  notifications->RegisterNotifier(&first);
  notifications->RegisterNotifier(&second);
  EXPECT_EQ(first.References, 1);
  fSession->Close();
  EXPECT_EQ(first.Notices, 1);
  EXPECT_EQ(second.Notices, 1);
  EXPECT_EQ(first.References, 0);
  EXPECT_EQ(second.References, 0);
  EXPECT_EQ(static_cast<TqvSessionNotifications*>(notifications)->Count(), 0);
  // The list was emptied by the first stop, so a second start and stop must leave the notice count
  // at 1.
  fSession->Open();
  fSession->Close();
  EXPECT_EQ(first.Notices, 1);
}

// Removal has to verify a handle fully before acting on its item. Each forgery breaks a different
// part, and the untouched handle must still work after all of them.
TEST_P(Notifications, ForgedOrStaleHandlesAreIgnored)
{
  // Declared ahead of foreign, so they outlive it; foreign still holds a reference to other when
  // the test ends.
  TCountingNotifier notifier, other;
  fSession->Open();
  auto* notifications = static_cast<TqvSessionNotifications*>(fSession->GetSessionNotifications());
  // A null notifier is not registered and yields an empty handle.
  EXPECT_EQ(notifications->RegisterNotifier(nullptr), TqvSessionNotifierHandle{});
  const TqvSessionNotifierHandle handle = notifications->RegisterNotifier(&notifier);
  EXPECT_EQ(handle.Check, handle.Owner ^ handle.Item ^ handle.Tick);

  // A handle of another notifications object, with the owner forged.
  TqvSessionNotifications foreign;
  TqvSessionNotifierHandle alien = foreign.RegisterNotifier(&other);
  // Swaps the owner inside the checksum, so it must run while alien.Owner is still the old one.
  // With owner 5, item 3, tick 1 the check is 7; for owner 6 it becomes 7 ^ 5 ^ 6 = 4, which
  // equals 6 ^ 3 ^ 1.
  alien.Check ^= alien.Owner ^ handle.Owner;
  alien.Owner = handle.Owner;

  auto altered = [&](auto aChange) {
    TqvSessionNotifierHandle h = handle;
    aChange(h);
    return h;
  };
  // The first two entries fail the checksum. Those that recompute Check pass it, as does alien, so
  // they must be caught by comparing owner, item and tick with what is registered.
  const TqvSessionNotifierHandle kForged[] = {
      altered([](auto& h) { h.Tick += 1; }),
      altered([](auto& h) { h.Check += 1; }),
      altered([](auto& h) { ++h.Tick, h.Check = h.Owner ^ h.Item ^ h.Tick; }),  // consistent, wrong tick
      altered([](auto& h) { ++h.Owner, h.Check = h.Owner ^ h.Item ^ h.Tick; }),
      altered([](auto& h) { h.Item = h.Owner, h.Check = h.Owner ^ h.Item ^ h.Tick; }),  // not an item
      altered([](auto& h) { h.Item += 1, h.Check = h.Owner ^ h.Item ^ h.Tick; }),
      alien,
      TqvSessionNotifierHandle{},
  };
  // Both counts are checked because alien names an item that really exists in foreign; it must not
  // be removed there either.
  for (const TqvSessionNotifierHandle& forged : kForged) {
    notifications->UnregisterNotifier(forged);
    EXPECT_EQ(notifications->Count(), 1);
    EXPECT_EQ(foreign.Count(), 1);
  }
  fSession->UnregisterNotifier(handle);  // through the session's own interface
  EXPECT_EQ(notifications->Count(), 0);
  EXPECT_EQ(notifier.References, 0);
  // Stale: the same handle again, also after a new registration.
  notifications->RegisterNotifier(&notifier);
  // Even if the new registration were to reuse the old item's address, the tick tells the two
  // handles apart.
  notifications->UnregisterNotifier(handle);
  EXPECT_EQ(notifications->Count(), 1);
  // fSession belongs to the fixture and would outlive the local notifier, which is registered
  // again at this point.
  fSession.reset();  // releases the notifier while it lives
  EXPECT_EQ(notifier.References, 0);
}

// Follows a notice down the chain: the session's notifications object is itself registered with
// the server session and passes the server's notices on to the session's own notifiers.
TEST_F(NotificationsOnDoubles, ServerSessionNotificationsReachTheSessionsNotifiers)
{
  // Set before Open(), since the casts to TDsRichSession below rely on the engine handing out that
  // kind of session.
  fEngine->RichSessions = true;
  // Notifications made before the start: registered with the server at start.
  TCountingNotifier early;
  fSession->RegisterNotifier(&early);
  fSession->Open();
  auto* server = static_cast<test::TDsRichSession*>(fSession->ServerSession());
  EXPECT_EQ(server->Notifications.Count(), 1);
  server->Notifications.NotifyAll();
  EXPECT_EQ(early.Notices, 1);
  fSession->Close();

  // Notifications made after the start: registered when made.
  auto late = MakeComponent<TqvSession>(nullptr);
  late->SetServerEngine(fEngine.get());
  late->SetUserName(u"anna");
  late->SetPassword(u"geheim");
  late->Open();
  server = static_cast<test::TDsRichSession*>(late->ServerSession());
  // Nothing is registered with the server until the session's notifications are first used.
  EXPECT_EQ(server->Notifications.Count(), 0);
  TCountingNotifier notifier;
  late->RegisterNotifier(&notifier);
  EXPECT_EQ(server->Notifications.Count(), 1);
  late->Close();
  EXPECT_EQ(notifier.Notices, 1);
}

// Four threads race to create the notifications object on first use; all must end up with the same
// pointer.
TEST_P(Notifications, ConcurrentFirstUseInstallsOneObject)
{
  IqvSessionNotifications* seen[4] = {};
  std::thread threads[4];
  // i is captured by value because the loop moves on while the threads run. Each thread writes its
  // own slot, and the slots are read only after the joins.
  for (int i = 0; i < 4; ++i)
    threads[i] = std::thread([&, i] { seen[i] = fSession->GetSessionNotifications(); });
  for (std::thread& t : threads)
    t.join();
  for (IqvSessionNotifications* n : seen)
    EXPECT_EQ(n, seen[0]);
}

// Gives each test one run per engine, with names such as
// Engines/DefaultSession.AThreadThatEndsLeavesNoDefaultBehind/RealEngine.
INSTANTIATE_TEST_SUITE_P(Engines, DefaultSession,
                         ::testing::Values(TSessionEngine::Doubles, TSessionEngine::RealEngine), SessionEngineName);
INSTANTIATE_TEST_SUITE_P(Engines, Notifications,
                         ::testing::Values(TSessionEngine::Doubles, TSessionEngine::RealEngine), SessionEngineName);

// ---------------------------------------------------------------------------
// Forwarded interfaces

using Forwarding = SessionFixture;

// Without a server session that serves these calls, Execute() answers 0, requests and replies
// report an unreachable network and CancelRequest() does nothing, the same before and after the
// start.
TEST_F(Forwarding, AnswersWithoutAServerThatServesThem)
{
  int argument = 0;
  for (bool started : {false, true}) {
    if (started)
      fSession->Open();
    EXPECT_EQ(fSession->Execute(&argument), 0);
    EXPECT_EQ(fSession->SendRequest(&argument, 0), qvErrNetworkUnreachable);
    EXPECT_EQ(fSession->ReceiveReply(&argument, 5), qvErrNetworkUnreachable);
    fSession->CancelRequest(&argument);
  }
}

// A time-out of 0 stands for the session's own, here 1234, while 40 is passed on as given. The
// results 77, 5 and 6 are the double's and must come back unchanged.
TEST_F(Forwarding, PassesOnWithTheSessionsTimeoutForZero)
{
  fEngine->RichSessions = true;
  fSession->SetTimeout(1234);
  fSession->Open();
  auto* server = static_cast<test::TDsRichSession*>(fSession->ServerSession());
  int argument = 0;
  EXPECT_EQ(fSession->Execute(&argument), 77);
  EXPECT_EQ(server->LastArgument, &argument);
  EXPECT_EQ(fSession->SendRequest(&argument, 0), 5);
  EXPECT_EQ(server->LastTimeout, 1234u);
  EXPECT_EQ(fSession->ReceiveReply(&argument, 40), 6);
  EXPECT_EQ(server->LastTimeout, 40u);
  // Cleared because Execute() already stored this address; without it the last check would pass
  // even if the cancel were not forwarded.
  server->LastArgument = nullptr;
  fSession->CancelRequest(&argument);
  EXPECT_EQ(server->LastArgument, &argument);
}

// ---------------------------------------------------------------------------
// Implicit databases, aliases, time-outs

using SessionDatabases = SessionFixture;

TEST_F(SessionDatabases, ImplicitDatabasePerAliasName)
{
  // A leading blank makes the name invalid, while an empty name is reported as an unknown
  // database.
  EXPECT_EQ(CatchDatabaseError([&] { fSession->FindOrCreateDatabase(u" Daten", true); }).Code, qvErrInvalidAliasName);
  EXPECT_EQ(CatchDatabaseError([&] { fSession->FindOrCreateDatabase(u"", true); }).Code, qvErrUnknownDb);
  // Neither the failed calls above nor FindDatabase() itself may create a database.
  EXPECT_EQ(fSession->FindDatabase(u"Daten"), nullptr);
  TqvDatabase* database = fSession->FindOrCreateDatabase(u"Daten", true);
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->IsImplicit());
  EXPECT_EQ(database->Owner(), fSession.get());
  EXPECT_EQ(database->Session(), fSession.get());
  EXPECT_EQ(database->AliasName(), u"Daten");
  // Alias names are compared without regard to case.
  EXPECT_EQ(fSession->FindDatabase(u"DATEN"), database);
  EXPECT_EQ(fSession->DatabaseCount(), 1);

  // It keeps its session and alias.
  auto otherSession = MakeComponent<TqvSession>(nullptr);
  // A different session is ignored silently, whereas an alias path raises.
  database->SetSession(otherSession.get());
  EXPECT_EQ(database->Session(), fSession.get());
  EXPECT_EQ(CatchDatabaseError([&] { database->SetAliasPath(u"/tmp"); }).Message,
            u"QuillDB: <unnamed TqvDatabase instance>: AliasName can't be changed for an implicit database "
            u"[no error code]");
  database->SetAliasName(u"daten");  // only the spelling
  EXPECT_EQ(database->AliasName(), u"daten");

  // Finds the existing database by name instead of making a second one, and starts both it and the
  // session.
  EXPECT_EQ(fSession->OpenDatabase(u"daten"), database);
  EXPECT_EQ(database->State(), qvsStarted);
  EXPECT_EQ(fSession->State(), qvsStarted);
  ASSERT_EQ(Record().DatabaseOpens.size(), 1u);
  EXPECT_EQ(Record().DatabaseOpens[0].Kind, u"Name");
  EXPECT_EQ(Record().DatabaseOpens[0].NameOrPath, u"daten");

  // It goes with its session.
  test::TFreeWatcher watcher(database);
  // The session owns the implicit database, so freeing the session has to free it and end the
  // server session.
  fSession.reset();
  EXPECT_TRUE(watcher.Freed);
  EXPECT_EQ(LiveServerSessions(), 0);
}

TEST_F(SessionDatabases, AliasPathsAndExistence)
{
  fEngine->Aliases = {{u"Daten", u"/srv/daten"}, {u"Leer", u""}};
  // Starts non-empty to show that a refused name clears the output.
  std::u16string path = u"x";
  EXPECT_EQ(fSession->GetAliasPath(u" Daten", path), qvErrInvalidAliasName);
  EXPECT_EQ(path, u"");
  // The name is checked before the state: on the inactive session a bad name returns its code, a
  // good one raises.
  EXPECT_TRUE(CatchDatabaseError([&] { fSession->GetAliasPath(u"Daten", path); }).Raised);  // not started
  fSession->Open();
  EXPECT_EQ(fSession->GetAliasPath(u"daten", path), qvErrNone);
  EXPECT_EQ(path, u"/srv/daten");
  EXPECT_TRUE(fSession->AliasExists(u"Daten"));
  // An alias that is known but has an empty path counts as not existing.
  EXPECT_FALSE(fSession->AliasExists(u"Leer"));
  EXPECT_FALSE(fSession->AliasExists(u"Fehlt"));
  EXPECT_FALSE(fSession->AliasExists(u""));
}

TEST_F(SessionDatabases, TimeoutReachesServerSessionDatabasesAndContexts)
{
  auto context = MakeComponent<TqvTransContext>(nullptr);
  context->SetSession(fSession.get());
  auto database = MakeComponent<TqvDatabase>(nullptr);
  database->SetSession(fSession.get());
  database->SetTransContext(context.get());
  database->SetAliasPath(u"/srv/daten");
  database->Open();
  EXPECT_EQ(fSession->ServerSession()->GetTimeout(), 10000u);
  EXPECT_EQ(database->ServerDatabase()->GetTimeout(), 10000u);
  EXPECT_EQ(context->ServerTransContext()->GetTimeout(), 10000u);
  // Changed while everything is open, so the new value has to reach the live server objects at
  // once.
  fSession->SetTimeout(700);
  EXPECT_EQ(fSession->ServerSession()->GetTimeout(), 700u);
  EXPECT_EQ(database->ServerDatabase()->GetTimeout(), 700u);
  EXPECT_EQ(context->ServerTransContext()->GetTimeout(), 700u);
  // From here the database no longer follows the session: the change to 800 leaves it at 50, while
  // the context, with no value of its own, goes to 800.
  database->SetTimeout(50);  // its own wins
  fSession->SetTimeout(800);
  EXPECT_EQ(database->ServerDatabase()->GetTimeout(), 50u);
  EXPECT_EQ(context->ServerTransContext()->GetTimeout(), 800u);
}

}  // namespace
}  // namespace qvdbSession_test
}  // namespace quill
