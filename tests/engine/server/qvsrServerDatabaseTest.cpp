// The server database's questions about tables, finding and opening root
// tables, the free disk space and statements, on real tables in a temporary
// folder.
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerBaseCursor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/storage/engines/qvsrSqlEngineBase.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerDatabaseTestSupport.h"

namespace quill::test {
namespace qvsrServerDatabase_test {
namespace {

namespace fs = std::filesystem;

// Takes the pending error and hands back its text alone, dropping the code. The tests call it
// straight after a failing call to check the wording as well as the returned code.
std::u16string PendingText()
{
  TqvErrorCode code = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(code, text);
  return text;
}

TEST_F(ServerDatabaseTest, TableExistsAnswersFalseOnlyForMissingTablesAndChildren)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  TqvServerDatabase* database = OpenDatabase();
  struct TCase {
    std::u16string Name;
    TqvErrorCode Code;
    bool Exists;
  };
  // The names are matched without regard to case and with or without the .qv1 extension. A
  // well-formed child name such as "Aufgaben:Kind" counts as absent with code 0, even though its
  // parent exists, while a malformed or reserved name is an error.
  const TCase cases[] = {
      {u"", 0, false},
      {u"Aufgaben", 0, true},
      {u"AUFGABEN", 0, true},
      {u"Aufgaben.qv1", 0, true},
      {u"Fehlt", 0, false},
      {u"Aufgaben:Kind", 0, false},
      {u"Fehlt:Kind", 0, false},
      {u"Auf:gaben::", qvErrInvalidTableName, false},
      {u"$System", qvErrInvalidTableName, false},
  };
  for (const TCase& c : cases) {
    // The flag starts as the opposite of the expected answer, so a call that never writes it fails
    // the check. For "$System" it starts true and must come back false although the call returns
    // an error.
    bool exists = !c.Exists;
    EXPECT_EQ(database->TableExists(c.Name, u"", exists, false), c.Code) << platform::Utf16ToUtf8(c.Name);
    EXPECT_EQ(exists, c.Exists) << platform::Utf16ToUtf8(c.Name);
  }
}

TEST_F(ServerDatabaseTest, TableListShowsReservedNamesOnlyWithSystemTableAccess)
{
  // Created out of alphabetical order, so the sorted lists expected below can't come from the
  // order of creation.
  for (const char16_t* name : {u"Notizen", u"$Routinen", u"Aufgaben"})
    ASSERT_EQ(CreateTable(name), 0);
  // This table lives in the folder's memory, yet the list must show it among the tables that have
  // files.
  ASSERT_EQ(Folder().TableCreate(false, u"<Speicher>", qvTableKindFolderMemory, TestDictionary().get(), 0, u""), 0);
  TqvServerDatabase* database = OpenDatabase();
  EXPECT_EQ(TableList(database), (std::vector<std::u16string>{u"<Speicher>", u"Aufgaben", u"Notizen"}));
  ASSERT_EQ(database->SetOption(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  // The order follows the character codes: "$" (0x24) sorts before "<" (0x3C), and both before the
  // letters.
  EXPECT_EQ(TableList(database),
            (std::vector<std::u16string>{u"$Routinen", u"<Speicher>", u"Aufgaben", u"Notizen"}));
  // "True" does not count as switched on: after "1" gave four names, the list falls back to three
  // and "$Routinen" is hidden again.
  ASSERT_EQ(database->SetOption(u"ALLOWSYSTEMTABLEACCESS", u"True"), 0);
  EXPECT_EQ(TableList(database).size(), 3u);
}

TEST_F(ServerDatabaseTest, DictionariesComeFromTheFolderWithTheSessionsPasswords)
{
  ASSERT_EQ(CreateTable(u"Offen"), 0);
  ASSERT_EQ(CreateTable(u"Geheim", u"Kennwort"), 0);
  TqvServerDatabase* database = OpenDatabase();
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  ASSERT_EQ(database->TableGetDictionary(u"Offen", u"", dictionary.get()), 0);
  EXPECT_EQ(dictionary->GetFieldsDescriptor()->GetFieldCount(), 3);
  // The refusals have to be checked before PasswordAdd below, because from then on the session can
  // open "Geheim" without a password being given.
  EXPECT_NE(database->TableGetDictionary(u"Geheim", u"", dictionary.get()), 0);
  EXPECT_NE(database->TableGetDictionary(u"Geheim", u"Falsch", dictionary.get()), 0);
  EXPECT_EQ(database->TableGetDictionary(u"Geheim", u"Kennwort", dictionary.get()), 0);
  // The session's passwords serve when none is given.
  ASSERT_EQ(database->GetSession()->PasswordAdd(u"Kennwort"), 0);
  EXPECT_EQ(database->TableGetDictionary(u"Geheim", u"", dictionary.get()), 0);
  // An open table asks for the password too.
  TRootTablePtr open = OpenTestTable(Folder(), u"Geheim", u"Kennwort");
  ASSERT_TRUE(open);
  // The session already holds the right password here, but a wrong one given explicitly is still
  // refused and not replaced by it.
  EXPECT_NE(database->TableGetDictionary(u"Geheim", u"Falsch", dictionary.get()), 0);
  EXPECT_EQ(database->TableGetDictionary(u"Geheim", u"Kennwort", dictionary.get()), 0);
  open.reset();
  EXPECT_EQ(database->TableGetDictionary(u"Fehlt", u"", dictionary.get()), qvErrNoSuchTable);
  EXPECT_EQ(database->TableGetDictionary(u"", u"", dictionary.get()), qvErrNoSuchTable);
  // A child name is an invalid name here, whereas TableExists answers the same kind of name with
  // code 0 and false.
  EXPECT_EQ(database->TableGetDictionary(u"Offen:Kind", u"", dictionary.get()), qvErrInvalidTableName);
}

// An encrypted table that another session has open, or that the folder
// still holds open after that session's cursor closed, keeps asking every
// reader for its password: its dictionary, emptying, renaming and deleting
// are refused without one and the table keeps its records.
TEST_F(ServerDatabaseTest, AnEncryptedTableTheFolderHoldsOpenAsksEveryReaderForItsPassword)
{
  ASSERT_EQ(CreateTable(u"Geheim", u"Kennwort"), 0);
  // The three records are the evidence at the end of the test: if a refused call had emptied the
  // table, the count would no longer be 3.
  Fill(u"Geheim", {1, 2, 3}, u"Kennwort");
  TqvServerDatabase* owner = OpenDatabase();
  TqvServerDatabase* stranger = OpenDatabase();
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(owner->CursorOpen(cursor, u"Geheim", u"Kennwort", 2, 1, 0, false), 0);
  // The checks below are meant for a table the folder already has open, so the test stops here if
  // it is not.
  ASSERT_NE(Folder().FindTable(u"Geheim"), nullptr);

  // A fresh dictionary has no fields, which lets the test see whether a refused read has filled in
  // anything.
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  EXPECT_EQ(Folder().ReadTableDictionary(u"Geheim", Passwords(u""), nullptr, dictionary.get(), 0),
            qvErrInvalidPassword);
  EXPECT_EQ(Folder().ReadTableDictionary(u"Geheim", Passwords(u"Falsch"), nullptr, dictionary.get(), 0),
            qvErrInvalidPassword);
  // Both refused reads must leave the dictionary untouched: 0 fields now, 3 once the right
  // password is given.
  EXPECT_EQ(dictionary->GetFieldsDescriptor()->GetFieldCount(), 0);
  EXPECT_EQ(stranger->TableGetDictionary(u"Geheim", u"", dictionary.get()), qvErrInvalidPassword);
  EXPECT_EQ(Folder().ReadTableDictionary(u"Geheim", Passwords(u"Kennwort"), nullptr, dictionary.get(), 0), 0);
  EXPECT_EQ(dictionary->GetFieldsDescriptor()->GetFieldCount(), 3);

  // The cursor goes; the folder keeps the table open for the next user.
  cursor->Free();
  ASSERT_NE(Folder().FindTable(u"Geheim"), nullptr);
  EXPECT_EQ(stranger->TableEmpty(u"Geheim", u""), qvErrInvalidPassword);
  EXPECT_EQ(stranger->TableRename(u"Geheim", u"Offen", u"Falsch"), qvErrInvalidPassword);
  EXPECT_EQ(stranger->TableDelete(u"Geheim", u""), qvErrInvalidPassword);
  // The files show that the refused rename and delete changed nothing on disk: the old name is
  // still there and the new one never appeared.
  EXPECT_TRUE(HasFile("Geheim.qv1"));
  EXPECT_FALSE(HasFile("Offen.qv1"));
  ASSERT_EQ(owner->CursorOpen(cursor, u"Geheim", u"Kennwort", 0, 1, 0, false), 0);
  int32_t count = 0;
  EXPECT_EQ(cursor->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3);
  cursor->Free();
}

// State handed to the callback through its untyped pointer. The default limit of 100 is far above
// the three tables used here, so such a walk runs to its end.
struct TWalk {
  std::vector<std::u16string> Seen;
  size_t StopAfter = 100;
};

int32_t CollectBaseNames(void* aProxy, TqvDataDictionary* aDictionary, void*)
{
  auto* walk = static_cast<TWalk*>(aProxy);
  // The field count is recorded next to the name, as in "A/3", to prove that the dictionary was
  // really loaded for each table and not just named.
  walk->Seen.push_back(std::u16string(aDictionary->GetBaseName()) + u"/" +
                       platform::IntToStr(aDictionary->GetFieldsDescriptor()->GetFieldCount()));
  // A nonzero result ends the walk. With StopAfter 2 the first table gives size 1 and returns 0,
  // the second gives size 2 and returns 1.
  return walk->Seen.size() >= walk->StopAfter ? 1 : 0;
}

TEST_F(ServerDatabaseTest, ForEachTableDictionaryWalksInNameOrderUntilTheCallbackStops)
{
  for (const char16_t* name : {u"B", u"C", u"A"})
    ASSERT_EQ(CreateTable(name), 0);
  TqvServerDatabase* database = OpenDatabase();
  TWalk walk;
  EXPECT_EQ(database->ForEachTableDictionary(nullptr, &CollectBaseNames, &walk), 0);
  EXPECT_EQ(walk.Seen, (std::vector<std::u16string>{u"A/3", u"B/3", u"C/3"}));
  TWalk stopping;
  stopping.StopAfter = 2;
  // The callback's own 1 comes back as the result of the walk, and the third table is never
  // visited.
  EXPECT_EQ(database->ForEachTableDictionary(nullptr, &CollectBaseNames, &stopping), 1);
  EXPECT_EQ(stopping.Seen.size(), 2u);
}

// The root table the database finds or opens for a name (as a cursor open
// does), and its open mode.
class OpenRootTableTest : public ServerDatabaseTest {
 protected:
  TqvErrorCode Open(TqvServerDatabase* aDatabase, std::u16string_view aName, TqvServerBaseTable*& aTable,
                    std::u16string_view aPassword = {})
  {
    // The folder's table padlock is held for the whole call and released when the helper returns.
    TqvPadlockGuard guard(Folder().TablePadlock());
    return aDatabase->InternalOpenRootTable(aTable, aName, 0, aPassword);
  }
};

TEST_F(OpenRootTableTest, OpensOnceReadWriteAndChecksPasswordsOfOpenTables)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  ASSERT_EQ(CreateTable(u"Geheim", u"Kennwort"), 0);
  TqvServerDatabase* database = OpenDatabase();
  TqvServerBaseTable* table = nullptr;
  ASSERT_EQ(Open(database, u"aufgaben", table), 0);
  // Open mode 2 is read/write; the two tests further down expect 0 for read-only.
  EXPECT_EQ(table->GetRoot()->GetOpenMode(), 2);
  TqvServerBaseTable* again = nullptr;
  ASSERT_EQ(Open(database, u"Aufgaben.qv1", again), 0);
  EXPECT_EQ(again, table) << "all sessions share one root table";

  // The variable still points to the open table from above, so the null check below proves that a
  // failed open clears it.
  EXPECT_EQ(Open(database, u"Fehlt", table), qvErrNoSuchTable);
  EXPECT_NE(PendingText().find(u"Root table \"Fehlt\" not found"), std::u16string::npos);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(Open(database, u"Aufgaben:Kind", table), qvErrNoSuchTable);

  // At this point "Geheim" is not open yet, so this checks the password on opening the file. The
  // same wrong password is tried again below once the table is open.
  EXPECT_NE(Open(database, u"Geheim", table, u"Falsch"), 0);
  ASSERT_EQ(Open(database, u"Geheim", table, u"Kennwort"), 0);
  TqvServerBaseTable* open = nullptr;
  EXPECT_NE(Open(database, u"Geheim", open, u"Falsch"), 0) << "an open table checks the password too";
  EXPECT_EQ(Open(database, u"Geheim", open, u"Kennwort"), 0);
}

TEST_F(OpenRootTableTest, FilesWithoutWritePermissionOpenReadOnly)
{
  ASSERT_EQ(CreateTable(u"Archiv"), 0);
  fs::permissions(TempDir() / "Archiv.qv1", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TqvServerDatabase* database = OpenDatabase();
  TqvServerBaseTable* table = nullptr;
  // Missing write permission must not make the open fail; it only lowers the mode.
  ASSERT_EQ(Open(database, u"Archiv", table), 0);
  EXPECT_EQ(table->GetRoot()->GetOpenMode(), 0);
}

TEST_F(OpenRootTableTest, FilesHeldByAnotherProcessOpenReadOnly)
{
  ASSERT_EQ(CreateTable(u"Geteilt"), 0);
  // Two one-way pipes keep the processes in step: toParent reports that the child has tried to
  // open the file, toChild makes it hold the file until the parent is done.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const std::u16string path = FilePath("Geteilt.qv1");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports 'y' or 'n' in either case, so the parent isn't left waiting for an answer.
  // It leaves through _exit, which skips the exit handlers and stream flushing it inherited from
  // the test process.
  if (child == 0) {
    // The child reads the file and lets others read it, but not write.
    int handle = platform::FileOpen(path, platform::TFileAccess::faRead, platform::TFileShare::fsRead, false);
    char c = handle >= 0 ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  // Blocks until the child has the file open. Without this wait the database might open the file
  // first and get it read/write.
  ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  TqvServerDatabase* database = OpenDatabase();
  TqvServerBaseTable* table = nullptr;
  // A failed ASSERT would return from the test at once, leaving the child waiting and unreaped, so
  // this check and the mode check only record a failure.
  EXPECT_EQ(Open(database, u"Geteilt", table), 0);
  if (table)
    EXPECT_EQ(table->GetRoot()->GetOpenMode(), 0);
  // Sent only after the mode was checked, since the child's exit closes its handle and ends its
  // hold on the file.
  char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
    ::close(fd);
}

TEST_F(ServerDatabaseTest, FreeDiskSpaceIsTheVolumesAvailableKibibytes)
{
  TqvServerDatabase* database = OpenDatabase();
  int64_t kbytes = -1;
  ASSERT_EQ(database->GetFreeDiskSpace(kbytes), 0);
  struct statvfs volume{};
  ASSERT_EQ(statvfs(TempDir().c_str(), &volume), 0);
  // The block count is widened to 64 bits before multiplying so that large volumes don't overflow.
  // For example, 1,000,000 free blocks of 4096 bytes make 4,000,000 KiB.
  const int64_t expected = int64_t(uint64_t(volume.f_bavail) * volume.f_frsize / 1024);
  // The two readings are taken at different moments and other processes may write in between, so a
  // difference of up to 64 MiB is accepted.
  EXPECT_NEAR(double(kbytes), double(expected), 64.0 * 1024);
  std::u16string path;
  EXPECT_EQ(database->GetPath(path), 0);
  EXPECT_EQ(path, FolderPath());

  // An in-memory folder has no volume.
  TqvServerDatabase* memory = OpenDatabase(2, 1, 0, u"#Speicher");
  // Reset to -1 so that the 0 expected below must have been written by the failing call.
  kbytes = -1;
  EXPECT_EQ(memory->GetFreeDiskSpace(kbytes), qvErrOSUnknown);
  EXPECT_EQ(kbytes, 0);
}

// A statement whose parts answer a code chosen by the test and record that
// they ran.
class TDirectStatement : public TqvServerStatement {
 public:
  // The call list is held by reference and belongs to the SQL engine, so the record outlives the
  // statement, which direct execution frees before the test looks at it.
  TDirectStatement(TqvAbstractDatabase* aDatabase, uint32_t aTimeout, int32_t aFailAt, std::vector<int>& aCalls)
      : TqvServerStatement(aDatabase, aTimeout), fFailAt(aFailAt), fCalls(aCalls)
  {
  }
  TqvErrorCode DoPrepare(uint8_t, const TqvWideString&, platform::TStream*) override { return Step(1); }
  TqvErrorCode DoSetParams(TqvSqlParamList*, platform::TStream*) override { return Step(2); }
  TqvErrorCode DoExec(TqvAbstractCursor*&, uint8_t, platform::TStream*) override
  {
    // Direct execution is recorded as 30 and an ordinary one as 3, so the expected lists also
    // prove that the flag was set before this ran. That is why Step isn't used here.
    fCalls.push_back(GetDirectExecution() ? 30 : 3);
    return fFailAt == 3 ? 4711 : 0;
  }
  TqvErrorCode DoGetParams(TqvSqlParamList*, platform::TStream*) override { return Step(4); }

 private:
  // Records the step before answering, so a failing step also appears in the list. With fFailAt 2,
  // step 1 records 1 and returns 0, then step 2 records 2 and returns 4711.
  TqvErrorCode Step(int aStep)
  {
    fCalls.push_back(aStep);
    return fFailAt == aStep ? 4711 : 0;
  }
  int32_t fFailAt;
  std::vector<int>& fCalls;
};

class TDirectSqlEngine : public TqvBaseSqlEngine {
 public:
  TDirectSqlEngine() : TqvBaseSqlEngine(nullptr) {}
  void ReleaseLogObjects() override {}
  TqvErrorCode CreateStatement(TqvServerDatabase* aDatabase, platform::TObject*& aStatement,
                               int32_t aTimeout) override
  {
    // Step 0 stands for a failure to create the statement at all: nothing is recorded and
    // aStatement is left as it was.
    if (FailAt == 0)
      return 4712;
    aStatement = platform::Create<TDirectStatement>(aDatabase, uint32_t(aTimeout), FailAt, Calls);
    return 0;
  }
  // -1 matches no step, so by default everything succeeds.
  int32_t FailAt = -1;
  std::vector<int> Calls;
};

TEST_F(ServerDatabaseTest, StatementsNeedAnSqlEngine)
{
  TqvServerDatabase* database = OpenDatabase();
  TqvAbstractStatement* statement = nullptr;
  EXPECT_EQ(database->StatementAlloc(statement, 0), qvErrNotSupported);
  EXPECT_EQ(statement, nullptr);
  EXPECT_NE(PendingText().find(u"An SQL Engine is required"), std::u16string::npos);
  TqvAbstractCursor* cursor = nullptr;
  // Starts at -1 so that the expected 0, no stage reached, has to be written by the call.
  int32_t stage = -1;
  EXPECT_EQ(database->StatementExecDirect(0, 0, u"SELECT 1", nullptr, nullptr, nullptr, cursor, 0, nullptr, nullptr,
                                          stage),
            qvErrNotSupported);
  EXPECT_EQ(stage, 0);
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(ServerDatabaseTest, DirectExecutionReportsTheStageReachedAndFreesTheStatement)
{
  // The SQL engine is set while the engine is inactive.
  fEngine.reset();
  // The test owns the SQL engine and the server engine only gets a pointer to it, so it must
  // outlive fEngine. That is why fEngine is reset explicitly at the end of the test.
  std::unique_ptr<TDirectSqlEngine, platform::TFreeObject> owner(platform::Create<TDirectSqlEngine>());
  TDirectSqlEngine& sql = *owner;
  fEngine.reset(platform::Create<TqvServerEngine>());
  fEngine->SetMaxRAM(32);
  fEngine->SetTempStoreSize(0);
  fEngine->SetSqlEngine(&sql);
  fEngine->Open();
  TqvServerDatabase* database = OpenDatabase();
  struct TCase {
    int32_t FailAt;
    bool OutputParams;
    TqvErrorCode Code;
    int32_t Stage;
    std::vector<int> Calls;
  };
  // On failure the stage equals the step that failed, and no later step runs; 5 means that all
  // went through. The last case passes no output stream, so step 4 is skipped and the stage is
  // still 5.
  const TCase cases[] = {
      {0, true, 4712, 0, {}},
      {1, true, 4711, 1, {1}},
      {2, true, 4711, 2, {1, 2}},
      {3, true, 4711, 3, {1, 2, 30}},
      {4, true, 4711, 4, {1, 2, 30, 4}},
      {-1, true, 0, 5, {1, 2, 30, 4}},
      {-1, false, 0, 5, {1, 2, 30}},
  };
  for (const TCase& c : cases) {
    sql.FailAt = c.FailAt;
    // The list lives in the engine and would otherwise carry over the steps of the previous case.
    sql.Calls.clear();
    TqvAbstractCursor* cursor = nullptr;
    int32_t stage = -1;
    platform::TMemoryStream output;
    EXPECT_EQ(database->StatementExecDirect(0, 0, u"SELECT 1", nullptr, nullptr, nullptr, cursor, 0, nullptr,
                                            c.OutputParams ? &output : nullptr, stage),
              c.Code)
        << c.FailAt;
    EXPECT_EQ(stage, c.Stage) << c.FailAt;
    EXPECT_EQ(sql.Calls, c.Calls) << c.FailAt;
    // The same database serves all the cases, so a statement left behind by a success or a failure
    // would show up here.
    EXPECT_TRUE(database->Statements().IsEmpty()) << c.FailAt;
  }
  TqvAbstractStatement* statement = nullptr;
  // Succeeds because the last case left FailAt at -1. The list is then not empty, which shows that
  // the emptiness checks in the loop can really fail.
  ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
  EXPECT_FALSE(database->Statements().IsEmpty());
  statement->Free();
  // The sessions go before the engine they belong to, and the list is cleared so that no pointers
  // to freed sessions stay behind in the fixture.
  for (TqvAbstractSession* session : fSessions)
    session->Free();
  fSessions.clear();
  fEngine.reset();
}

}  // namespace
}  // namespace qvsrServerDatabase_test
}  // namespace quill::test
