/*
 * Checks the client-side database component against a test engine that records what reaches it and
 * answers the codes a test sets. Session, transaction context, database and cursor form a chain:
 * opening one first opens what it depends on, and closing or freeing one stops those that depend
 * on it and clears their pointers to it. The fixture provides a session and a database with a
 * path, and the derived Cursor fixture adds a dataset that logs the calls its cursor makes.
 * Refusals appear in two ways, as a raised error or as an answered code, and the tests pin down
 * which operation uses which.
 */
#include "engine/dataset/qvdbDatabase.h"

#include <gtest/gtest.h>

#include "engine/dataset/qvdbCursor.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/server/qvsdServerEngine.h"
#include "tests/engine/dataset/DatasetTestSupport.h"

namespace quill {
namespace qvdbDatabase_test {
namespace {

using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;

// A database component named "Database1" on the fixture's session, with
// the alias path "/srv/daten".
class DatabaseFixture : public test::SessionFixture {
 protected:
  // The base comes first because it makes the session used here. The name matters to the tests:
  // error messages start with it.
  void SetUp() override
  {
    SessionFixture::SetUp();
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(u"/srv/daten");
  }
  // Runs in reverse order, so the database goes while its session's fixture is still standing.
  // Some tests have freed one of the two by then.
  void TearDown() override
  {
    fDatabase.reset();
    SessionFixture::TearDown();
  }

  // Only for an open database: the server object is dereferenced without a check. The cast relies
  // on the fixture's engine being the one that made it.
  test::TDsDatabase& Server() { return *static_cast<test::TDsDatabase*>(fDatabase->ServerDatabase()); }
  test::TDsTransContext& ServerContext()
  {
    return *static_cast<test::TDsTransContext*>(fDatabase->ServerDatabase()->GetTransContext());
  }

  TComponentPtr<TqvDatabase> fDatabase;
};

// ---------------------------------------------------------------------------
// Alias name and path

using Alias = DatabaseFixture;

TEST_F(Alias, PathLosesBlanksAndOneTrailingDelimiterButTheRootKeepsIt)
{
  // Blanks go first, then a single delimiter: "  /srv/daten/  " loses both, while "/srv/daten//"
  // keeps one of its two. A delimiter that is the whole path stays, since removing it would leave
  // an empty path; so "//" ends as "/" and goes no further.
  const struct {
    const char16_t* Input;
    const char16_t* Stored;
  } kCases[] = {
      {u"  /srv/daten/  ", u"/srv/daten"},
      {u"/srv/daten//", u"/srv/daten/"},
      {u"/", u"/"},
      {u" / ", u"/"},
      {u"//", u"/"},
      {u"Data/", u"Data"},
      {u"c:", u"c:"},  // no drive letters on Linux
      {u"   ", u""},
  };
  for (const auto& c : kCases) {
    fDatabase->SetAliasPath(c.Input);
    EXPECT_EQ(fDatabase->AliasPath(), c.Stored) << platform::Trim(c.Input).size();
  }
}

TEST_F(Alias, NameAndPathExcludeEachOther)
{
  // The name is trimmed like the path, and setting it drops the path that SetUp gave.
  fDatabase->SetAliasName(u"  Daten ");
  EXPECT_EQ(fDatabase->AliasName(), u"Daten");
  EXPECT_EQ(fDatabase->AliasPath(), u"");
  fDatabase->SetAliasPath(u"/srv");
  EXPECT_EQ(fDatabase->AliasName(), u"");
  fDatabase->SetAliasName(u"Daten");
  fDatabase->SetAliasName(u"");  // an empty name keeps the (empty) path
  EXPECT_EQ(fDatabase->AliasPath(), u"");
}

TEST_F(Alias, OnlyTheSpellingOfNameOrPathChangesWhileActive)
{
  fEngine->Aliases = {{u"Daten", u"/srv/daten"}};
  fDatabase->SetAliasName(u"Daten");
  fDatabase->Open();
  // Names are compared without regard to case, so this is the same alias and only the stored text
  // changes. "Andere" would point the open database elsewhere and is refused.
  fDatabase->SetAliasName(u"DATEN");
  EXPECT_EQ(fDatabase->AliasName(), u"DATEN");
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->SetAliasName(u"Andere"); }).Raised);
  // Paths compare the same way: only the spelling changes while active.
  fDatabase->Close();
  fDatabase->SetAliasPath(u"/srv/daten");
  fDatabase->Open();
  // The trailing delimiter is removed before the comparison, so this is no change at all.
  fDatabase->SetAliasPath(u"/srv/daten/");
  EXPECT_FALSE(CatchDatabaseError([&] { fDatabase->SetAliasPath(u"/SRV/daten"); }).Raised);
  EXPECT_EQ(fDatabase->AliasPath(), u"/SRV/daten");
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->SetAliasPath(u"/srv/andere"); }).Raised);
  // A refused path leaves the earlier spelling in place.
  EXPECT_EQ(fDatabase->AliasPath(), u"/SRV/daten");
}

// ---------------------------------------------------------------------------
// Opening

using DatabaseOpen = DatabaseFixture;

TEST_F(DatabaseOpen, ModesKindsAndTimeoutsReachTheServer)
{
  // OpenMode is 0 for read-only and 2 otherwise; ShareMode is 0 for exclusive and 1 otherwise. The
  // timeout is the database's own unless that is -1, then the session's unless that is -1 too,
  // then 10000. In the last row the database's 300 wins over the session's 5000.
  const struct {
    bool ReadOnly, Exclusive;
    int32_t SessionTimeout, DatabaseTimeout;
    uint8_t OpenMode, ShareMode;
    uint32_t Timeout;
  } kCases[] = {
      {false, false, -1, -1, 2, 1, 10000},
      {true, true, -1, -1, 0, 0, 10000},
      {true, false, 5000, -1, 0, 1, 5000},
      {false, true, 5000, 300, 2, 0, 300},
  };
  for (const auto& c : kCases) {
    fDatabase->SetReadOnly(c.ReadOnly);
    fDatabase->SetExclusive(c.Exclusive);
    fSession->SetTimeout(c.SessionTimeout);
    fDatabase->SetTimeout(c.DatabaseTimeout);
    fDatabase->Open();
    // The record grows over all rounds, so the last entry belongs to this one.
    const test::TDatabaseOpenCall& call = Record().DatabaseOpens.back();
    EXPECT_EQ(call.Kind, u"Path");
    EXPECT_EQ(call.NameOrPath, u"/srv/daten");
    EXPECT_EQ(call.OpenMode, c.OpenMode);
    EXPECT_EQ(call.ShareMode, c.ShareMode);
    EXPECT_EQ(call.Timeout, c.Timeout);
    EXPECT_EQ(call.Context, nullptr);
    // Modes change only while inactive.
    EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->SetReadOnly(!c.ReadOnly); }).Raised);
    // Needed for the next round, whose mode setters would be refused on an open database.
    fDatabase->Close();
  }
}

TEST_F(DatabaseOpen, RefusalsBeforeTheServerIsAsked)
{
  fDatabase->SetAliasPath(u"");
  EXPECT_EQ(CatchDatabaseError([&] { fDatabase->Open(); }).Message,
            u"QuillDB: Database1: AliasName or AliasPath must be specified [no error code]");
  fDatabase->SetSession(nullptr);
  // By now session and path are both missing, and the message names the session: that check comes
  // before the one for name or path.
  EXPECT_EQ(CatchDatabaseError([&] { fDatabase->Open(); }).Message,
            u"QuillDB: Database1: No owning session [no error code]");
  // Neither attempt got as far as the engine, so the state needed no undoing.
  EXPECT_TRUE(Record().DatabaseOpens.empty());
  EXPECT_EQ(fDatabase->State(), qvsInactive);
}

TEST_F(DatabaseOpen, ServerRefusalRaisesItsCodeAndLeavesTheDatabaseClosed)
{
  fEngine->DatabaseOpenCode = qvErrUnknownDb;
  test::TRaised raised = CatchDatabaseError([&] { fDatabase->Open(); });
  EXPECT_EQ(raised.Code, qvErrUnknownDb);
  EXPECT_EQ(fDatabase->State(), qvsInactive);
  // A refused open must not leave a half-made server object behind.
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Database), 0);
}

TEST_F(DatabaseOpen, FollowsItsSessionAndContext)
{
  fDatabase->Open();  // opens the session first
  EXPECT_EQ(fSession->State(), qvsStarted);
  // Closing the session stops the databases on it, down to their server objects.
  fSession->Close();
  EXPECT_EQ(fDatabase->State(), qvsInactive);
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::Database), 0);

  auto context = MakeComponent<TqvTransContext>(nullptr);
  context->SetSession(fSession.get());
  fDatabase->SetTransContext(context.get());
  EXPECT_TRUE(fDatabase->DependsOn(context.get()));
  fDatabase->Open();
  EXPECT_EQ(context->State(), qvsStarted);
  // The context has to be running before the database opens, because its server object is handed
  // over with the open call.
  EXPECT_EQ(Record().DatabaseOpens.back().Context, context->ServerTransContext());
  EXPECT_EQ(fDatabase->ServerDatabase()->GetTransContext(), context->ServerTransContext());
  EXPECT_EQ(context->DatabaseCount(), 1);
  // A context that goes away closes the database and is forgotten.
  context.reset();
  EXPECT_EQ(fDatabase->State(), qvsInactive);
  // The pointer is cleared as well, so the next Open works without a context and does not reach
  // for a freed one.
  EXPECT_EQ(fDatabase->TransContext(), nullptr);

  // A session that goes away is forgotten too.
  fDatabase->Open();
  fSession.reset();
  EXPECT_EQ(fDatabase->State(), qvsInactive);
  // Further use needs a new session; Open without one is refused.
  EXPECT_EQ(fDatabase->Session(), nullptr);
}

TEST_F(DatabaseOpen, IsValidDatabase)
{
  EXPECT_TRUE(fDatabase->IsValidDatabase());  // the path opens and closes again
  // The trial leaves the database as it found it, closed.
  EXPECT_EQ(fDatabase->State(), qvsInactive);
  fEngine->DatabaseOpenCode = qvErrUnknownDb;
  EXPECT_FALSE(fDatabase->IsValidDatabase());
  fEngine->DatabaseOpenCode = 0;
  fEngine->Aliases = {{u"Daten", u"/srv/daten"}};
  fSession->Open();
  // A name is judged by the engine's aliases: "Daten" is listed and passes, "Fehlt" is not and
  // fails.
  fDatabase->SetAliasName(u"Daten");
  EXPECT_TRUE(fDatabase->IsValidDatabase());
  fDatabase->SetAliasName(u"Fehlt");
  EXPECT_FALSE(fDatabase->IsValidDatabase());
  // Setting the name had already dropped the path, so nothing is left. That counts as valid here,
  // although Open refuses the same state.
  fDatabase->SetAliasName(u"");
  EXPECT_TRUE(fDatabase->IsValidDatabase());  // neither name nor path
  fDatabase->SetSession(nullptr);
  EXPECT_FALSE(fDatabase->IsValidDatabase());
}

// ---------------------------------------------------------------------------
// Defaults and contexts

using Defaults = DatabaseFixture;

TEST_F(Defaults, DefaultDatabaseAndContextOfTheSession)
{
  EXPECT_FALSE(fDatabase->GetDefault());
  fDatabase->SetDefault(true);
  EXPECT_EQ(fSession->GetDefaultDatabase(), fDatabase.get());
  fDatabase->SetDefault(false);
  EXPECT_EQ(fSession->GetDefaultDatabase(), nullptr);

  auto context = MakeComponent<TqvTransContext>(nullptr);
  context->SetSession(fSession.get());
  context->SetDefault(true);
  EXPECT_TRUE(context->GetDefault());
  // Moving to a session takes that session's default context.
  auto other = MakeComponent<TqvSession>(nullptr);
  // The new session has no default context, so the database is left without one; going back picks
  // up the default of the first session again.
  fDatabase->SetSession(other.get());
  EXPECT_EQ(fDatabase->TransContext(), nullptr);
  fDatabase->SetSession(fSession.get());
  EXPECT_EQ(fDatabase->TransContext(), context.get());
  // A context of another session brings its session along.
  auto otherContext = MakeComponent<TqvTransContext>(nullptr);
  otherContext->SetSession(other.get());
  // The database follows the context, not the other way round, which keeps the two on one session.
  fDatabase->SetTransContext(otherContext.get());
  EXPECT_EQ(fDatabase->Session(), other.get());

  // Freed defaults are cleared.
  fDatabase->SetDefault(true);
  fDatabase.reset();
  // Asked of the other session because the database moved there with its context.
  EXPECT_EQ(other->GetDefaultDatabase(), nullptr);
  context.reset();
  EXPECT_EQ(fSession->GetDefaultTransContext(), nullptr);
}

TEST_F(Defaults, DefaultWhileLoadingIsAppliedWhenLoaded)
{
  auto database = MakeComponent<TqvDatabase>(nullptr);
  // Between Loading and Loaded a component takes its properties without acting on them. The wish
  // to be the default is kept and carried out by Loaded, when the session is known.
  database->Loading();
  database->SetSession(fSession.get());
  database->SetDefault(true);
  EXPECT_EQ(fSession->GetDefaultDatabase(), nullptr);
  database->Loaded();
  EXPECT_EQ(fSession->GetDefaultDatabase(), database.get());
}

TEST_F(Defaults, TransContextOpensWithItsEffectiveTimeout)
{
  auto context = MakeComponent<TqvTransContext>(nullptr);
  // A component without a name appears in messages under its class.
  EXPECT_EQ(CatchDatabaseError([&] { context->Open(); }).Message,
            u"QuillDB: <unnamed TqvTransContext instance>: No owning session [no error code]");
  context->SetSession(fSession.get());
  context->SetTimeout(1500);
  context->Open();
  EXPECT_EQ(Record().ContextTimeouts.back(), 1500u);
  context->SetTimeout(-1);
  // Changing the timeout of an open context reaches the server at once. With -1 it falls back to
  // the session's value, which is 10000 here.
  EXPECT_EQ(context->ServerTransContext()->GetTimeout(), 10000u);
  context->Close();
  EXPECT_EQ(context->ServerTransContext(), nullptr);
  EXPECT_EQ(fEngine->ObjectCount(TqvServerObjectKind::TransContext), 0);
}

// ---------------------------------------------------------------------------
// Server operations

using DatabaseOperations = DatabaseFixture;

TEST_F(DatabaseOperations, Transactions)
{
  EXPECT_FALSE(fDatabase->InTransaction());  // not started
  // Asking about a transaction on a closed database is harmless and answers false; starting one
  // raises.
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->StartTransaction(); }).Raised);
  fDatabase->Open();
  EXPECT_FALSE(fDatabase->InTransaction());
  // Read when a transaction starts, so it may be set on an open database.
  fDatabase->SetFailSafe(true);
  fDatabase->StartTransaction();
  EXPECT_TRUE(ServerContext().LastFailSafe);
  EXPECT_TRUE(fDatabase->InTransaction());
  fDatabase->Commit();
  EXPECT_FALSE(fDatabase->InTransaction());
  fDatabase->StartTransaction();
  fDatabase->Rollback();
  EXPECT_FALSE(fDatabase->InTransaction());
  test::TRaised raised = CatchDatabaseError([&] { fDatabase->Commit(); });
  // Raised with the engine's code, which the message repeats in hexadecimal and decimal: $2811 is
  // 10257.
  EXPECT_EQ(raised.Code, qvErrNoActiveTran);
  EXPECT_EQ(raised.Message, u"QuillDB: Database1: No user transaction is currently in progress. [$2811/10257]");
}

TEST_F(DatabaseOperations, CreateAndPackAnswerCodes)
{
  TqvDataDictionary dictionary;
  // Any value: the pack clears it first.
  TqvAbstractTaskInfo* task = reinterpret_cast<TqvAbstractTaskInfo*>(&dictionary);
  // Argument checks come first and need no started database.
  EXPECT_EQ(fDatabase->CreateTable(false, u"", u"", nullptr, 0), qvErrInvalidParam);
  // The call before had neither dictionary nor name and answered for the dictionary, so that is
  // checked first. With a dictionary given, the empty name is what is left to refuse.
  EXPECT_EQ(fDatabase->CreateTable(false, u"", u"", &dictionary, 0), qvErrInvalidTableName);
  EXPECT_EQ(fDatabase->PackTable(u"", u"", task), qvErrInvalidTableName);
  // The task is cleared even though the call was refused, so a caller never sees the value it
  // passed in.
  EXPECT_EQ(task, nullptr);
  // With valid arguments a closed database raises; only failures of the operation itself come back
  // as codes.
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->CreateTable(false, u"t", u"", &dictionary, 0); }).Raised);

  fDatabase->Open();
  // Needs the open server object. The create call below must see the option, which
  // AllowSystemTables confirms.
  ASSERT_EQ(fDatabase->ServerDatabase()->SetOption(u"ALLOWSYSTEMTABLEACCESS", u"1"), qvErrNone);
  fEngine->TableCode = qvErrTableExists;
  EXPECT_EQ(fDatabase->CreateTable(true, u"tasklore", u"pw", &dictionary, 2), qvErrTableExists);
  // The call was recorded although the engine refused it, so its arguments can be checked along
  // with the answered code.
  ASSERT_EQ(Server().Creates.size(), 1u);
  const test::TTableCreateCall& call = Server().Creates[0];
  EXPECT_TRUE(call.Overwrite);
  EXPECT_EQ(call.Name, u"tasklore");
  EXPECT_EQ(call.Password, u"pw");
  EXPECT_EQ(call.Dictionary, &dictionary);
  EXPECT_EQ(call.Kind, 2);
  EXPECT_TRUE(call.AllowSystemTables);
  fEngine->TableCode = 0;
  EXPECT_EQ(fDatabase->PackTable(u"tasklore", u"", task), qvErrNone);
  EXPECT_EQ(Server().Packs, std::vector<std::u16string>{u"tasklore"});
}

TEST_F(DatabaseOperations, TableExists)
{
  fEngine->Tables = {u"tasklore"};
  EXPECT_FALSE(fDatabase->TableExists(u"", u""));  // the server is not asked, not even started
  EXPECT_EQ(Record().TableExistsCalls, 0);
  fDatabase->Open();
  EXPECT_TRUE(fDatabase->TableExists(u"tasklore", u""));
  EXPECT_FALSE(fDatabase->TableExists(u"Notizen", u""));
  // A malformed name raises, while an empty one merely answers false. Neither is sent to the
  // server: the count below stays at the two real lookups.
  EXPECT_EQ(CatchDatabaseError([&] { fDatabase->TableExists(u"a:b:?", u""); }).Code, qvErrInvalidTableName);
  EXPECT_EQ(Record().TableExistsCalls, 2);
  fEngine->TableExistsCode = qvErrReadErr;
  // A read error is raised and not reported as a missing table, which a caller might otherwise go
  // on to create.
  EXPECT_EQ(CatchDatabaseError([&] { fDatabase->TableExists(u"tasklore", u""); }).Code, qvErrReadErr);
}

// ---------------------------------------------------------------------------
// Client cursors

class Cursor : public DatabaseFixture {
 protected:
  void SetUp() override
  {
    // The dataset starts without a database; each test attaches one or leaves that to the cursor.
    DatabaseFixture::SetUp();
    fDataSet = MakeComponent<test::TCursorDataSet>(nullptr, TqvCursorDataSetKind::Table);
    fDataSet->SetName(u"tbTodo");
  }
  void TearDown() override
  {
    // Freed before the database, which its cursor may still be registered with.
    fDataSet.reset();
    DatabaseFixture::TearDown();
  }
  TqvCursor& ClientCursor() { return *fDataSet->Cursor(); }

  TComponentPtr<test::TCursorDataSet> fDataSet;
};

TEST_F(Cursor, WithoutDatabaseTheDataSetRaises)
{
  test::TRaised raised = CatchDatabaseError([&] { ClientCursor().Open(); });
  EXPECT_EQ(raised.Message, u"QuillDB: tbTodo: DataSet cannot open its database [no error code]");
  // With no database set, the cursor asks its dataset to find one and raises only after that
  // brought nothing.
  EXPECT_EQ(fDataSet->Log, std::vector<std::string>{"resolve"});
  EXPECT_EQ(ClientCursor().State(), qvsInactive);
}

TEST_F(Cursor, OpensItsDatabaseAndClosesTheDataSetWhenTheDatabaseStops)
{
  // Registers the cursor with the database, even before either is open. The dataset's kind decides
  // whether it is counted as a table or a statement cursor.
  ClientCursor().SetDatabase(fDatabase.get());
  EXPECT_EQ(fDatabase->CursorCount(), 1);
  EXPECT_EQ(fDatabase->TableCursorCount(), 1);
  EXPECT_EQ(fDatabase->StatementCursorCount(), 0);
  ClientCursor().Open();
  EXPECT_EQ(fDatabase->State(), qvsStarted);
  EXPECT_EQ(fSession->State(), qvsStarted);
  // Set by hand, since opening the cursor does not open this test dataset. Without it the close
  // further down would have nothing to show.
  fDataSet->Open = true;
  fDataSet->Log.clear();

  // The open dataset refuses a change of database before the cursor does.
  EXPECT_TRUE(CatchDatabaseError([&] { ClientCursor().SetDatabase(nullptr); }).Raised);
  // The dataset's own check raises first, so the cursor keeps its database.
  EXPECT_EQ(fDataSet->Log, std::vector<std::string>{"check"});
  fDataSet->Log.clear();

  fDatabase->SetTimeout(200);
  // A new timeout is passed on to the datasets of the database while it is open.
  EXPECT_EQ(fDataSet->Log, std::vector<std::string>{"timeout"});
  fDataSet->Log.clear();

  fSession->Close();  // session -> database -> cursor -> dataset
  EXPECT_EQ(ClientCursor().State(), qvsInactive);
  EXPECT_FALSE(fDataSet->Open);
  // A single entry: the dataset is closed once, though the stop passes through three levels to
  // reach it.
  EXPECT_EQ(fDataSet->Log, std::vector<std::string>{"close"});

  fDatabase.reset();
  EXPECT_EQ(ClientCursor().Database(), nullptr);
}

TEST_F(Cursor, ADataSetFreedWithAnActiveCursorLeavesItsDatabase)
{
  ClientCursor().SetDatabase(fDatabase.get());
  ClientCursor().Open();
  fDataSet.reset();
  // The cursor leaves both counts when it goes, open or not, or the database would keep a pointer
  // to it.
  EXPECT_EQ(fDatabase->CursorCount(), 0);
  EXPECT_EQ(fDatabase->TableCursorCount(), 0);
  EXPECT_EQ(fDatabase->State(), qvsStarted);
}

TEST_F(Cursor, StatementDataSetsReleaseTheirStatementsWhenTheDatabaseStops)
{
  auto statement = MakeComponent<test::TCursorDataSet>(nullptr, TqvCursorDataSetKind::Statement);
  statement->Cursor()->SetDatabase(fDatabase.get());
  ClientCursor().SetDatabase(fDatabase.get());
  EXPECT_EQ(fDatabase->StatementCursorCount(), 1);
  EXPECT_EQ(fDatabase->StatementCursors(0), statement->Cursor());
  // Attaching to the database may already have logged something; only what the stop causes is of
  // interest.
  statement->Log.clear();
  fDataSet->Log.clear();
  fDatabase->Open();
  fDatabase->Close();
  // Neither cursor was opened, yet the statement dataset is told: a prepared statement can depend
  // on the database without an open cursor. The table dataset has nothing to give up.
  EXPECT_EQ(statement->Log, std::vector<std::string>{"release"});
  EXPECT_EQ(fDataSet->Log, std::vector<std::string>{});
  statement.reset();
  EXPECT_EQ(fDatabase->StatementCursorCount(), 0);
  EXPECT_EQ(fDatabase->CursorCount(), 1);
}

TEST_F(Cursor, AnAliasNameBringsTheImplicitDatabase)
{
  fEngine->Aliases = {{u"Daten", u"/srv/daten"}};
  // No database is set. The alias name and session on the dataset are enough for the cursor to
  // obtain one when it opens.
  fDataSet->AliasName = u"Daten";
  fDataSet->Session = fSession.get();
  ClientCursor().Open();
  TqvDatabase* implicit = ClientCursor().Database();
  ASSERT_NE(implicit, nullptr);
  EXPECT_TRUE(implicit->IsImplicit());
  EXPECT_EQ(implicit->State(), qvsStarted);
  // Opened by alias name, unlike the fixture's own database, which opens by path.
  EXPECT_EQ(Record().DatabaseOpens.back().Kind, u"Name");
  // The implicit database goes with its session; the cursor forgets it.
  fSession.reset();
  // The local pointer is stale from here on, so the check goes through the cursor.
  EXPECT_EQ(ClientCursor().Database(), nullptr);
  EXPECT_EQ(ClientCursor().State(), qvsInactive);
}

}  // namespace
}  // namespace qvdbDatabase_test
}  // namespace quill
