// The session and database components on the real server engine: login
// retries through the engine's own session open, transactions, table
// creation, existence and pack, alias paths of real folders, queries
// without the SQL engine, and cancelled memo changes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "platform/DbDefs.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/engine/dataset/DatasetRealEngine.h"
#include "tests/engine/dataset/DatasetTestSupport.h"

namespace quill {
namespace qvdbRealEngine_test {
namespace {

using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;

// A server session whose option store refuses the default locale.
class TLocaleRefusingSession : public TqvServerSession {
 public:
  using TqvServerSession::TqvServerSession;

 protected:
  TqvErrorCode InternalSetOption(std::u16string_view aName, std::u16string_view aValue) override
  {
    if (platform::SameText(aName, TqvBaseSession::kDefaultLocaleOption))
      return qvErrNotSupported;
    return TqvServerSession::InternalSetOption(aName, aValue);
  }
};

// A secure engine: it authenticates "anna"/"geheim" alone and counts the
// sessions it is asked to open; with RefuseLocale its sessions refuse the
// default locale.
class TLoginEngine : public TqvServerEngine {
 public:
  TqvServerSession* CreateSession(std::u16string_view aUserName, int32_t aClientVersion, uint32_t aTimeout,
                                  std::u16string_view aClientName, std::u16string_view aPassword) override
  {
    ++Opens;
    TqvServerSession* session =
        RefuseLocale ? platform::Create<TLocaleRefusingSession>(this, aTimeout, aUserName, aPassword, aClientName,
                                                                aClientVersion)
                     : TqvServerEngine::CreateSession(aUserName, aClientVersion, aTimeout, aClientName, aPassword);
    session->SetAuthenticated(aUserName == u"anna" && aPassword == u"geheim");
    return session;
  }
  int Opens = 0;
  bool RefuseLocale = false;
};

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override
  {
    auto* engine = platform::Create<TLoginEngine>();
    engine->SetOptions(qvServerOption(TqvServerEngineOption::seoIsSecure));
    fEngine = engine;
    fFolder = std::make_unique<test::TRealDatasetFolder>(engine);
    fSession = MakeComponent<TqvSession>(nullptr);
    fSession->SetName(u"Session1");
    fSession->SetServerEngine(engine);
    fSession->SetUserName(u"anna");
    fSession->SetPassword(u"geheim");
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(fFolder->Path());
  }
  void TearDown() override
  {
    fDatabase.reset();
    fSession.reset();
    fFolder.reset();
    EqvBaseException::StorePendingError(0, u"");
  }

  // A dictionary of one field.
  static std::unique_ptr<TqvDataDictionary, platform::TFreeObject> Dictionary()
  {
    std::unique_ptr<TqvDataDictionary, platform::TFreeObject> dictionary(qvNewItem<TqvDataDictionary>());
    dictionary->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    return dictionary;
  }
  static TqvErrorCode Await(TqvAbstractTaskInfo* aTask)
  {
    if (!aTask)
      return 0;
    std::unique_ptr<TqvAbstractTaskInfo, platform::TFreeObject> task(aTask);
    for (;;) {
      bool finished = false;
      TqvTaskStatus status;
      if (TqvErrorCode code = task->GetStatus(finished, status))
        return code;
      if (finished || status.Finished)
        return status.ResultCode;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  TLoginEngine* fEngine = nullptr;  // owned by fFolder
  std::unique_ptr<test::TRealDatasetFolder> fFolder;
  TComponentPtr<TqvSession> fSession;
  TComponentPtr<TqvDatabase> fDatabase;
};

// An always-accepting handler makes at most the retries' number of opens
// beyond the first; a password fixed by the handler logs in.
TEST_F(RealEngine, LoginRetriesReachTheEnginesSessionOpen)
{
  struct TCase {
    const char* Name;
    int32_t Retries;
    int FixOnCall;  // 0: never
    int Opens;
    bool Started;
  };
  const TCase kCases[] = {
      {"no retries", 0, 1, 1, false},
      {"always asks again", 3, 0, 4, false},
      {"fixed on the second call", 3, 2, 3, true},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    fEngine->Opens = 0;
    fSession->SetPassword(u"falsch");
    fSession->SetPasswordRetries(c.Retries);
    fSession->SetBeepOnLoginError(false);
    int calls = 0;
    fSession->SetOnLogin([&](platform::TObject*, std::u16string&, std::u16string& aPassword, bool& aResult) {
      if (++calls == c.FixOnCall)
        aPassword = u"geheim";
      aResult = true;
    });
    test::TRaised raised = CatchDatabaseError([&] { fSession->Open(); });
    EXPECT_EQ(fEngine->Opens, c.Opens);
    EXPECT_EQ(fSession->State() == qvsStarted, c.Started);
    if (c.Started) {
      EXPECT_FALSE(raised.Raised);
      EXPECT_NE(fSession->ServerSession(), nullptr);
    } else {
      EXPECT_EQ(raised.Code, qvErrInvalidUserPassword);
      EXPECT_EQ(raised.Message, u"QuillDB: Session1: Unknown user name or password. [$2734/10036]");
    }
    fSession->Close();
  }
}

// A start whose server session refuses the client's locale as its default
// fails with the refusal and keeps no server session: the next start opens
// a session anew.
TEST_F(RealEngine, ARefusedDefaultLocaleFailsTheStartWithoutKeepingTheSession)
{
  fSession->SetClientLocaleAsDefault(true);
  fEngine->RefuseLocale = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::TRaised raised = CatchDatabaseError([&] { fSession->Open(); });
    EXPECT_EQ(raised.Code, qvErrNotSupported) << attempt;
    EXPECT_NE(fSession->State(), qvsStarted);
    EXPECT_EQ(fSession->ServerSession(), nullptr);
  }
  fEngine->RefuseLocale = false;
  fSession->Open();
  EXPECT_EQ(fSession->State(), qvsStarted);
  std::u16string value;
  ASSERT_EQ(fSession->ServerSession()->GetOwnOption(TqvBaseSession::kDefaultLocaleOption, value), qvErrNone);
  EXPECT_EQ(value, platform::IntToStr(platform::GetThreadLocale()));
}

TEST_F(RealEngine, InTransactionFollowsTheServersTransactions)
{
  EXPECT_FALSE(fDatabase->InTransaction());  // not started
  fDatabase->Open();
  EXPECT_FALSE(fDatabase->InTransaction());
  fDatabase->StartTransaction();
  EXPECT_TRUE(fDatabase->InTransaction());
  fDatabase->Commit();
  EXPECT_FALSE(fDatabase->InTransaction());
  fDatabase->SetFailSafe(true);
  fDatabase->StartTransaction();
  EXPECT_TRUE(fDatabase->InTransaction());
  fDatabase->Rollback();
  EXPECT_FALSE(fDatabase->InTransaction());
  test::TRaised raised = CatchDatabaseError([&] { fDatabase->Commit(); });
  EXPECT_EQ(raised.Code, qvErrNoActiveTran);
  EXPECT_EQ(raised.Message, u"QuillDB: Database1: No user transaction is currently in progress. [$2811/10257]");
}

TEST_F(RealEngine, CreateTableExistsAndPackCodes)
{
  auto dictionary = Dictionary();
  TqvAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(fDatabase->CreateTable(false, u"", u"", nullptr, 0), qvErrInvalidParam);
  EXPECT_EQ(fDatabase->CreateTable(false, u"", u"", dictionary.get(), 0), qvErrInvalidTableName);
  EXPECT_EQ(fDatabase->PackTable(u"", u"", task), qvErrInvalidTableName);
  EXPECT_FALSE(fDatabase->TableExists(u"", u""));

  fDatabase->Open();
  EXPECT_FALSE(fDatabase->TableExists(u"tasklore", u""));
  EXPECT_EQ(fDatabase->CreateTable(false, u"tasklore", u"", dictionary.get(), 0), qvErrNone);
  EXPECT_TRUE(std::filesystem::exists(fFolder->Dir() / "tasklore.qv1"));
  EXPECT_TRUE(fDatabase->TableExists(u"tasklore", u""));
  EXPECT_TRUE(fDatabase->TableExists(u"TASKLORE.qv1", u""));
  EXPECT_FALSE(fDatabase->TableExists(u"Notizen", u""));
  EXPECT_EQ(CatchDatabaseError([&] { fDatabase->TableExists(u"a:b:?", u""); }).Code, qvErrInvalidTableName);
  // Without overwrite an existing table stays; with it, it is made anew.
  EXPECT_EQ(fDatabase->CreateTable(false, u"tasklore", u"", dictionary.get(), 0), qvErrTableExists);
  EXPECT_EQ(fDatabase->CreateTable(true, u"tasklore", u"", dictionary.get(), 0), qvErrNone);

  EXPECT_EQ(fDatabase->PackTable(u"tasklore", u"", task), qvErrNone);
  EXPECT_EQ(Await(task), 0);
  EXPECT_TRUE(fDatabase->TableExists(u"tasklore", u""));
  task = nullptr;
  EXPECT_EQ(fDatabase->PackTable(u"Notizen", u"", task), qvErrNoSuchTable);
  EXPECT_EQ(Await(task), 0);
}

// The stored path loses blanks and one trailing delimiter and opens the
// folder; a folder that is not there is no valid database.
TEST_F(RealEngine, AliasPathsOfRealFolders)
{
  fDatabase->SetAliasPath(u"  " + fFolder->Path() + u"/  ");
  EXPECT_EQ(fDatabase->AliasPath(), fFolder->Path());
  EXPECT_TRUE(fDatabase->IsValidDatabase());
  fDatabase->Open();
  auto dictionary = Dictionary();
  EXPECT_EQ(fDatabase->CreateTable(true, u"Gruppe", u"", dictionary.get(), 0), qvErrNone);
  EXPECT_TRUE(std::filesystem::exists(fFolder->Dir() / "Gruppe.qv1"));
  // Another spelling of the path (letter case ignored) is taken while open;
  // another path is refused.
  EXPECT_FALSE(CatchDatabaseError([&] { fDatabase->SetAliasPath(platform::UpperCase(fFolder->Path())); }).Raised);
  EXPECT_EQ(fDatabase->AliasPath(), platform::UpperCase(fFolder->Path()));
  EXPECT_EQ(fDatabase->State(), qvsStarted);
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->SetAliasPath(fFolder->Path() + u"/anders"); }).Raised);
  fDatabase->Close();
  fDatabase->SetAliasPath(fFolder->Path());

  fDatabase->SetAliasPath(fFolder->Path() + u"/fehlt");
  EXPECT_FALSE(fDatabase->IsValidDatabase());
  EXPECT_TRUE(CatchDatabaseError([&] { fDatabase->Open(); }).Raised);
  EXPECT_EQ(fDatabase->State(), qvsInactive);
}

// The engine without an SQL engine: a statement answers 12289 and the
// query stays closed.
TEST_F(RealEngine, QueriesAnswer12289WithoutTheSqlEngine)
{
  fDatabase->Open();
  auto dictionary = Dictionary();
  ASSERT_EQ(fDatabase->CreateTable(true, u"tasklore", u"", dictionary.get(), 0), qvErrNone);
  auto query = MakeComponent<TqvQuery>(nullptr);
  query->SetName(u"Query1");
  query->SetDatabase(fDatabase.get());
  query->SetSQL(u"UPDATE tasklore SET Nr = 0");
  EXPECT_EQ(CatchDatabaseError([&] { query->ExecSQL(); }).Code, qvErrNotSupported);
  EXPECT_FALSE(query->Active());
  query->SetSQL(u"SELECT * FROM tasklore");
  EXPECT_EQ(CatchDatabaseError([&] { query->Open(); }).Code, qvErrNotSupported);
  EXPECT_FALSE(query->Active());
}

// A memo changed or cleared in an edit that is cancelled keeps its stored
// text: the record shows it again at once, and a later post of another
// field stores it unchanged (the cursor's copy of the BLOB goes with the
// cancel, as does a deletion it had remembered).
TEST_F(RealEngine, ACancelledMemoChangeIsNeverStored)
{
  fDatabase->Open();
  auto table = MakeComponent<TqvTable>(nullptr);
  table->SetDatabase(fDatabase.get());
  table->SetTableName(u"Notizen");
  for (const auto& [name, type, size] : {std::tuple{u"Titel", platform::ftString, 40},
                                         std::tuple{u"Notiz", platform::ftMemo, 0}}) {
    platform::TFieldDef* def = table->FieldDefs().AddFieldDef();
    def->SetName(name);
    def->SetDataType(type);
    def->SetSize(size);
  }
  table->CreateTable();
  table->Open();
  table->Append();
  table->FieldByName(u"Titel")->SetAsString(u"A");
  table->FieldByName(u"Notiz")->SetAsString(u"gespeichert");
  table->Post();
  auto memo = [&] { return table->FieldByName(u"Notiz")->GetAsString(); };
  for (const char16_t* change : {u"verworfen", u"", u"wieder verworfen"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(change));
    table->Edit();
    table->FieldByName(u"Notiz")->SetAsString(change);
    EXPECT_EQ(memo(), change);
    table->Cancel();
    EXPECT_EQ(memo(), u"gespeichert");
    table->Edit();
    table->FieldByName(u"Titel")->SetAsString(u"B");
    table->Post();
    EXPECT_EQ(memo(), u"gespeichert");
    table->Close();
    table->Open();
    EXPECT_EQ(memo(), u"gespeichert");
  }
  // A change that is posted is stored.
  table->Edit();
  table->FieldByName(u"Notiz")->SetAsString(u"neu");
  table->Post();
  table->Close();
  table->Open();
  EXPECT_EQ(memo(), u"neu");
  // Written and then cleared in one edit: the post stores an empty memo.
  table->Edit();
  table->FieldByName(u"Notiz")->SetAsString(u"zwischen");
  table->FieldByName(u"Notiz")->SetAsString(u"");
  table->Post();
  table->Close();
  table->Open();
  EXPECT_EQ(memo(), u"");
  EXPECT_TRUE(table->FieldByName(u"Notiz")->IsNull());
}

}  // namespace
}  // namespace qvdbRealEngine_test
}  // namespace quill
