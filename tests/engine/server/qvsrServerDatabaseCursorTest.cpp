// Table cursors opened through the server database: the share rules
// between the cursors of several sessions (also on several threads),
// read-only databases and tables, the changed-tables report, and link BLOBs
// read through the database's BLOB link handler.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrBlobHandlerCaching.h"
#include "engine/server/qvsrBlobHandlerPassthrough.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransaction.h"
#include "platform/Files.h"
#include "platform/Streams.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerDatabaseTestSupport.h"

namespace quill::test {
namespace qvsrServerDatabaseCursor_test {
namespace {

namespace fs = std::filesystem;

class DatabaseCursorTest : public ServerDatabaseTest {
 protected:
  void TearDown() override
  {
    for (TqvAbstractCursor* cursor : fCursors)
      cursor->Free();
    fCursors.clear();
    ServerDatabaseTest::TearDown();
  }
  // Opens a cursor and keeps it for the tear-down when it opened.
  TqvErrorCode Open(TqvServerDatabase* aDatabase, std::u16string_view aName, uint8_t aOpenMode, uint8_t aShareMode,
                    TqvAbstractCursor** aCursor = nullptr)
  {
    TqvAbstractCursor* cursor = nullptr;
    TqvErrorCode code = aDatabase->CursorOpen(cursor, aName, u"", aOpenMode, aShareMode, 0, false);
    if (cursor)
      fCursors.push_back(cursor);
    if (aCursor)
      *aCursor = cursor;
    return code;
  }
  void Close(TqvAbstractCursor* aCursor)
  {
    std::erase(fCursors, aCursor);
    aCursor->Free();
  }
  // Commits records into an open table through its own engines, as another
  // session's transaction does.
  void CommitInto(std::u16string_view aName, const std::vector<int32_t>& aNrs)
  {
    TqvServerRootTable* table = Folder().FindTable(aName);
    ASSERT_NE(table, nullptr);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *table, aNrs);
    transaction->Commit();
  }

  std::vector<TqvAbstractCursor*> fCursors;
};

struct TMode {
  uint8_t Open;
  uint8_t Share;
};

TEST_F(DatabaseCursorTest, ShareRulesBetweenSessionsOnTwoThreads)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  struct TCase {
    std::vector<TMode> Open;  // in order of opening
    TMode Request;
    TqvErrorCode Code;
  };
  const TCase cases[] = {
      {{}, {2, 0}, 0},
      {{{0, 1}}, {0, 0}, qvErrNeedExclAccess},  // an exclusive request
      {{{2, 0}}, {0, 1}, qvErrNeedExclAccess},  // beside an exclusive cursor
      {{{0, 0}}, {0, 1}, qvErrNeedExclAccess},
      {{{2, 1}}, {0, 1}, 0},
      {{{2, 1}}, {2, 1}, 0},
      {{{0, 1}, {0, 1}}, {2, 1}, 0},
      {{{0, 2}}, {0, 1}, 0},
      {{{0, 2}}, {2, 1}, qvErrNeedExclAccess},  // a share-2 cursor refuses writers
      {{{2, 1}}, {0, 2}, qvErrNeedExclAccess},  // share 2 beside a writer
      {{{0, 1}}, {0, 2}, 0},
      {{{0, 1}}, {2, 2}, 0},
      {{{0, 2}}, {0, 2}, 0},
      {{{0, 2}}, {2, 2}, qvErrNeedExclAccess},
      {{{0, 1}, {2, 1}}, {0, 2}, qvErrNeedExclAccess},
      {{{0, 1}}, {1, 1}, 0},  // open mode 1 is 2
  };
  TqvServerDatabase* first = OpenDatabase();
  TqvServerDatabase* second = OpenDatabase();
  int index = 0;
  for (const TCase& c : cases) {
    std::vector<TqvAbstractCursor*> open;
    for (const TMode& mode : c.Open) {
      TqvAbstractCursor* cursor = nullptr;
      ASSERT_EQ(Open(first, u"Aufgaben", mode.Open, mode.Share, &cursor), 0) << "case " << index;
      open.push_back(cursor);
    }
    // The other session asks on a thread of its own.
    TqvErrorCode code = -1;
    TqvAbstractCursor* requested = nullptr;
    std::thread other([&] {
      code = second->CursorOpen(requested, u"Aufgaben", u"", c.Request.Open, c.Request.Share, 0, false);
    });
    other.join();
    EXPECT_EQ(code, c.Code) << "case " << index;
    EXPECT_EQ(requested != nullptr, c.Code == 0) << "case " << index;
    if (requested) {
      auto* cursor = static_cast<TqvServerTableCursor*>(requested);
      EXPECT_EQ(cursor->GetShareMode(), c.Request.Share) << "case " << index;
      EXPECT_EQ(cursor->IsWritable(), c.Request.Open != 0) << "case " << index;
      requested->Free();
    }
    for (TqvAbstractCursor* cursor : open)
      Close(cursor);
    ++index;
  }
}

TEST_F(DatabaseCursorTest, ReadOnlyDatabasesAndTablesRefuseWritingCursors)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  ASSERT_EQ(CreateTable(u"Archiv"), 0);
  TqvServerDatabase* reader = OpenDatabase(0);
  EXPECT_EQ(Open(reader, u"Aufgaben", 2, 1), qvErrReadOnlyDb);
  EXPECT_EQ(Open(reader, u"Aufgaben", 0, 1), 0);

  fs::permissions(TempDir() / "Archiv.qv1", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TqvServerDatabase* writer = OpenDatabase();
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(Open(writer, u"Archiv", 2, 1, &cursor), qvErrTableReadOnly);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Open(writer, u"Archiv", 0, 1), 0);
  EXPECT_EQ(Open(writer, u"Fehlt", 0, 1), qvErrNoSuchTable);
  EXPECT_EQ(Open(writer, u"", 0, 1), qvErrNoSuchTable);
  EXPECT_EQ(Open(writer, u"$Sys", 0, 1), qvErrInvalidTableName);
  ASSERT_EQ(CreateTable(u"$Sys"), 0);
  TqvAbstractCursor* system = nullptr;
  EXPECT_EQ(writer->CursorOpen(system, u"$Sys", u"", 0, 1, 0, true), 0);
  ASSERT_NE(system, nullptr);
  system->Free();
}

TEST_F(DatabaseCursorTest, ATableHeldByAnotherProcessOpensOnlyForReading)
{
  ASSERT_EQ(CreateTable(u"Geteilt"), 0);
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const std::u16string path = FilePath("Geteilt.qv1");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int handle = platform::FileOpen(path, platform::TFileAccess::faRead, platform::TFileShare::fsRead, false);
    char c = handle >= 0 ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(toParent[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  TqvServerDatabase* database = OpenDatabase();
  EXPECT_EQ(Open(database, u"Geteilt", 2, 1), qvErrTableReadOnly);
  EXPECT_EQ(Open(database, u"Geteilt", 0, 1), 0);
  char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
    ::close(fd);
}

TEST_F(DatabaseCursorTest, ChangedTablesAreTheOpenTablesCommittedIntoSinceTheLastCall)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  ASSERT_EQ(CreateTable(u"Notizen"), 0);
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Open(database, u"Aufgaben", 0, 1), 0);
  ASSERT_EQ(Open(database, u"aufgaben", 0, 1), 0);
  ASSERT_EQ(Open(database, u"Notizen", 0, 1), 0);
  platform::TStringList changed;
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_TRUE(Names(changed).empty());
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_TRUE(Names(changed).empty());

  CommitInto(u"Aufgaben", {1, 2});
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_EQ(Names(changed), std::vector<std::u16string>{u"Aufgaben"});
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_TRUE(Names(changed).empty());

  CommitInto(u"Notizen", {1});
  CommitInto(u"Aufgaben", {3});
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_EQ(Names(changed).size(), 2u);

  // Another session's transaction that writes a BLOB into the table.
  TqvServerDatabase* other = OpenDatabase();
  TqvAbstractCursor* writer = nullptr;
  ASSERT_EQ(Open(other, u"Notizen", 2, 1, &writer), 0);
  ASSERT_EQ(other->StartTransaction(false, false), 0);
  TqvBlobNr blob = 0;
  ASSERT_EQ(writer->BlobCreate(2, blob), 0);
  ASSERT_EQ(writer->BlobWrite(2, 0, 5, "Notiz", blob), 0);
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_TRUE(Names(changed).empty()) << "not before the commit";
  ASSERT_EQ(other->Commit(), 0);
  ASSERT_EQ(database->GetChangedTables(changed), 0);
  EXPECT_EQ(Names(changed), std::vector<std::u16string>{u"Notizen"});
}

TEST_F(DatabaseCursorTest, AnOwnTableWithAnOpenCursorIsNeitherReplacedNorEmptiedNorDeleted)
{
  TqvServerDatabase* database = OpenDatabase();
  TqvItemPtr<TqvServerDataDict> dict = TestDictionary();
  ASSERT_EQ(database->TableCreate(false, u"##Privat", u"", dict.get(), 0, false), 0);
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(Open(database, u"##Privat", 2, 1, &cursor), 0);
  EXPECT_EQ(database->TableEmpty(u"##Privat", u""), qvErrTableOpen);
  EXPECT_EQ(database->TableDelete(u"##Privat", u""), qvErrTableOpen);
  EXPECT_EQ(database->TableCreate(true, u"##Privat", u"", dict.get(), 0, false), qvErrTableOpen);
  // Another database does not see it.
  TqvServerDatabase* other = OpenDatabase();
  EXPECT_EQ(Open(other, u"##Privat", 0, 1), qvErrNoSuchTable);
  Close(cursor);
  EXPECT_EQ(database->TableEmpty(u"##Privat", u""), 0);
  EXPECT_EQ(database->TableDelete(u"##Privat", u""), 0);
}

TEST_F(DatabaseCursorTest, ClientsFromVersion20000CacheBlobsPerTransaction)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  struct TCase {
    int32_t ClientVersion;
    bool Caching;
  };
  for (const TCase c : {TCase{0, false}, TCase{19999, false}, TCase{20000, true}, TCase{30000, true}}) {
    TqvServerDatabase* database = OpenDatabase(2, 1, c.ClientVersion);
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Open(database, u"Aufgaben", 0, 1, &cursor), 0);
    TqvBaseBlobHandler* handler = static_cast<TqvServerTableCursor*>(cursor)->GetBlobHandler();
    EXPECT_EQ(handler->Is<TqvCachingBlobHandler>(), c.Caching) << c.ClientVersion;
    EXPECT_EQ(handler->Is<TqvPassthroughBlobHandler>(), !c.Caching) << c.ClientVersion;
  }
}

TEST_F(DatabaseCursorTest, AutoIncrementValueAndPasswordThroughTheDatabase)
{
  TqvServerDatabase* database = OpenDatabase();
  TqvItemPtr<TqvServerDataDict> dict = TestDictionary();
  dict->GetFieldsDescriptor()->AddField(u"Lfd", u"", qvtAutoInc, 0, 0, false);
  dict->AddAutoIncDescriptor();
  ASSERT_EQ(database->TableCreate(false, u"Zaehler", u"", dict.get(), 0, false), 0);
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(Open(database, u"Zaehler", 2, 1, &cursor), 0);
  ASSERT_EQ(cursor->SetAutoIncValue(41), 0);
  int64_t value = 0;
  EXPECT_EQ(database->TableGetAutoIncValue(u"Zaehler", u"", value), 0);
  EXPECT_EQ(value, 41);
  Close(cursor);
  ASSERT_EQ(CreateTable(u"Ohne"), 0);
  EXPECT_EQ(database->TableGetAutoIncValue(u"Ohne", u"", value), 0);
  EXPECT_EQ(value, 0);
  value = 5;
  EXPECT_EQ(database->TableGetAutoIncValue(u"Fehlt", u"", value), qvErrNoSuchTable);
  EXPECT_EQ(value, 0);

  ASSERT_EQ(CreateTable(u"Geheim", u"Alt"), 0);
  Fill(u"Geheim", {1, 2, 3}, u"Alt");
  EXPECT_NE(database->TableChangePassword(u"Geheim", u"Falsch", u"Neu"), 0);
  ASSERT_EQ(database->TableChangePassword(u"Geheim", u"Alt", u"Neu"), 0);
  ASSERT_EQ(Folder().CloseInactiveTables(), 0);
  TqvItemPtr<TqvServerDataDict> read(qvNewItem<TqvServerDataDict>());
  EXPECT_NE(database->TableGetDictionary(u"Geheim", u"Alt", read.get()), 0);
  EXPECT_EQ(database->TableGetDictionary(u"Geheim", u"Neu", read.get()), 0);
  TRootTablePtr table = OpenTestTable(Folder(), u"Geheim", u"Neu");
  ASSERT_TRUE(table);
  EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{1, 2, 3}));
}

// An opener holds the folder's table padlock while it puts its cursor on the
// database's cursor list; a temporary table's last cursor takes the folder's
// padlock when it goes. So a database that goes frees its cursors outside
// its cursor list. Here the folder's padlock is held, as an opener holds it,
// while the database frees its cursors: the cursor list must stay free
// while the temporary table's cursor waits for the folder, else the two
// would wait for each other.
TEST_F(DatabaseCursorTest, ADatabaseFreesItsCursorsOutsideItsCursorList)
{
  using namespace std::chrono_literals;
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  TqvServerDatabase* database = OpenDatabase();
  // The folder-then-list order every open takes.
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database->CursorOpen(cursor, u"Aufgaben", u"", 0, 1, 0, false), 0);
  TqvItemPtr<TqvServerDataDict> dictionary = TestDictionary();
  TqvServerTableCursor* temporary = TqvServerTableCursor::CreateTemporary(database, 0, dictionary.get());
  const std::u16string temporaryName = temporary->GetRootTable()->GetName();
  TqvServerFolder& folder = Folder();
  std::thread closer;
  {
    // The database unlinks from the folder after its cursors are gone: so
    // its cursor list is still there when the check below gets it late.
    TqvPadlockGuard databasesGuard(folder.DatabasePadlock());
    std::future<void> listTaken;
    {
      TqvPadlockGuard folderGuard(folder.TablePadlock());
      closer = std::thread([database] { database->Free(); });
      // The temporary cursor cannot be gone: it waits for the folder.
      const auto giveUp = std::chrono::steady_clock::now() + 10s;
      while (!temporary->IsDestroying() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(temporary->IsDestroying());
      listTaken =
          std::async(std::launch::async, [database] { TqvPadlockGuard guard(database->Cursors().Padlock()); });
      EXPECT_EQ(listTaken.wait_for(3s), std::future_status::ready)
          << "the database holds its cursor list while a cursor waits for the folder";
    }
    listTaken.get();
  }
  closer.join();
  TqvPadlockGuard folderGuard(folder.TablePadlock());
  EXPECT_EQ(folder.FindTable(temporaryName), nullptr);
}

// Closing inactive tables asks the cursors of a table to go; the owner
// that answers may free other cursors too, and with the last cursor of a
// temporary table that table. A table freed so is not looked at again.
TEST_F(DatabaseCursorTest, ATableFreedWhileInactiveTablesCloseIsNotVisitedAgain)
{
  ASSERT_EQ(CreateTable(u"Posten"), 0);
  TqvServerDatabase* database = OpenDatabase();
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database->CursorOpen(cursor, u"Posten", u"", 0, 1, 0, false), 0);
  TqvItemPtr<TqvServerDataDict> dictionary = TestDictionary();
  TqvServerTableCursor* temporary = TqvServerTableCursor::CreateTemporary(database, 0, dictionary.get());
  ASSERT_TRUE(temporary);
  const std::u16string temporaryName = temporary->GetRootTable()->GetName();
  // The temporary table's name sorts before the named table's.
  ASSERT_LT(platform::CompareText(temporaryName, u"Posten"), 0);

  struct TOwner {
    TqvAbstractCursor* Cursor;
    TqvServerTableCursor* Temporary;
    int Asked = 0;
  } owner{cursor, temporary};
  static_cast<TqvServerBaseCursor*>(cursor)->SetTableNotifyEvent(
      [](void* aData, TqvServerBaseCursor*) {
        auto* owner = static_cast<TOwner*>(aData);
        ++owner->Asked;
        owner->Temporary->Free();
        owner->Cursor->Free();
      },
      &owner);
  TqvServerFolder& folder = Folder();
  EXPECT_EQ(folder.CloseInactiveTables(), 0);
  EXPECT_EQ(owner.Asked, 1);
  EXPECT_EQ(folder.FindTable(temporaryName), nullptr);
  EXPECT_EQ(folder.FindTable(u"Posten"), nullptr);
}

// A table "Anhang" with one data BLOB and a table "Haupt" whose BLOB links
// to it.
class LinkBlobTest : public DatabaseCursorTest {
 protected:
  void SetUp() override
  {
    DatabaseCursorTest::SetUp();
    ASSERT_EQ(CreateTable(u"Anhang"), 0);
    ASSERT_EQ(CreateTable(u"Haupt"), 0);
    TRootTablePtr target = OpenTestTable(Folder(), u"Anhang");
    ASSERT_TRUE(target);
    TRootTablePtr source = OpenTestTable(Folder(), u"Haupt");
    ASSERT_TRUE(source);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    for (TqvServerRootTable* table : {target.get(), source.get()}) {
      TqvServerTransactionLevelTableLink* link = nullptr;
      ASSERT_EQ(transaction->AcquireTableLink(table, true, false, nullptr, link), 0);
    }
    target->GetBlobEngine()->CreateBlob(transaction, fTargetBlob);
    target->GetBlobEngine()->WriteBlob(transaction, 0, kText.data(), uint32_t(kText.size()), fTargetBlob);
    source->GetBlobEngine()->CreateLinkBlob(transaction, u"Anhang", fLinkBlob, fTargetBlob);
    transaction->Commit();
  }

  static constexpr std::string_view kText = "Verknuepfter Inhalt";
  TqvBlobNr fTargetBlob = 0;
  TqvBlobNr fLinkBlob = 0;
};

TEST_F(LinkBlobTest, TheHandlerReadsTheLinkedBlobThroughOneCursorPerTable)
{
  TqvServerDatabase* database = OpenDatabase();
  TqvBlobLinkHandler* handler = database->GetBlobLinkHandler();
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->CursorCount(), 0);
  uint32_t length = 0;
  ASSERT_EQ(handler->GetLinkBlobLength(u"Anhang", length, fTargetBlob), 0);
  EXPECT_EQ(length, kText.size());
  platform::TMemoryStream stream;
  ASSERT_EQ(handler->ReadLinkBlob(u"anhang", 4, fTargetBlob, 100, &stream), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())), kText.substr(4));
  EXPECT_EQ(handler->CursorCount(), 1);
  EXPECT_EQ(handler->ReadLinkBlob(u"Fehlt", 0, fTargetBlob, 100, &stream), qvErrNoSuchTable);
  EXPECT_EQ(handler->CursorCount(), 1);

  // The same database's exclusive open closes the handler's idle cursor.
  TqvAbstractCursor* exclusive = nullptr;
  ASSERT_EQ(Open(database, u"Anhang", 2, 0, &exclusive), 0);
  EXPECT_EQ(handler->CursorCount(), 0);
  // While it is open the link cannot be followed.
  EXPECT_EQ(handler->GetLinkBlobLength(u"Anhang", length, fTargetBlob), qvErrNeedExclAccess);
  Close(exclusive);
  EXPECT_EQ(handler->GetLinkBlobLength(u"Anhang", length, fTargetBlob), 0);
}

TEST_F(LinkBlobTest, ACursorReadsALinkBlobThroughItsDatabasesHandler)
{
  for (int32_t clientVersion : {0, 20000}) {
    TqvServerDatabase* database = OpenDatabase(2, 1, clientVersion);
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Open(database, u"Haupt", 0, 1, &cursor), 0);
    uint32_t length = 0;
    ASSERT_EQ(cursor->BlobGetLength(2, length, false, fLinkBlob), 0) << clientVersion;
    EXPECT_EQ(length, kText.size());
    platform::TMemoryStream stream;
    ASSERT_EQ(cursor->BlobRead(2, 0, false, &stream, 100, fLinkBlob), 0) << clientVersion;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())), kText);
    EXPECT_EQ(database->GetBlobLinkHandler()->CursorCount(), 1);
    // Its cursor goes with the database.
    Close(cursor);
  }
}

// A table closing its cursors on request holds its cursor padlock while it
// asks the handler to free its cursor (which takes the handler's portal);
// so a handler that goes frees its cursors outside the portal. Here the
// linked table's cursor padlock is held while the reader's database goes:
// the portal must stay free while the link cursor waits for the table.
TEST_F(LinkBlobTest, AHandlerThatGoesFreesItsCursorsOutsideItsPortal)
{
  using namespace std::chrono_literals;
  TqvServerDatabase* reader = OpenDatabase();
  TqvBlobLinkHandler* handler = reader->GetBlobLinkHandler();
  uint32_t length = 0;
  ASSERT_EQ(reader->RunOperation([&] { return handler->GetLinkBlobLength(u"Anhang", length, fTargetBlob); }), 0);
  ASSERT_EQ(handler->CursorCount(), 1);
  TqvServerFolder& folder = Folder();
  TqvServerRootTable* target = nullptr;
  {
    TqvPadlockGuard folderGuard(folder.TablePadlock());
    target = folder.FindTable(u"Anhang");
  }
  ASSERT_NE(target, nullptr);
  target->AddUser();
  std::thread closer;
  std::future<int32_t> count;
  {
    TqvPadlockGuard tableGuard(target->GetCursorPadlock());
    closer = std::thread([reader] { reader->Free(); });
    // Time for the closer to reach the link cursor, which waits for the
    // table.
    std::this_thread::sleep_for(200ms);
    count = std::async(std::launch::async, [handler] { return handler->CursorCount(); });
    if (count.wait_for(3s) != std::future_status::ready) {
      // The three threads wait for each other; once the table is let go,
      // the handler would go under the waiting reader. Nothing to unwind.
      ADD_FAILURE() << "the handler holds its portal while its cursor waits for the table";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  EXPECT_EQ(count.get(), 0);
  closer.join();
  EXPECT_EQ(target->FirstCursor(), nullptr);
  target->RemoveUser();
}

TEST_F(LinkBlobTest, AnotherSessionsExclusiveOpenClosesAnIdleLinkCursor)
{
  TqvServerDatabase* reader = OpenDatabase();
  TqvServerDatabase* owner = OpenDatabase();
  // Once: the reader's session is idle with its link cursor open.
  std::thread([&] {
    uint32_t length = 0;
    EXPECT_EQ(reader->RunOperation([&] {
      return reader->GetBlobLinkHandler()->GetLinkBlobLength(u"Anhang", length, fTargetBlob);
    }),
              0);
  }).join();
  ASSERT_EQ(reader->GetBlobLinkHandler()->CursorCount(), 1);
  TqvAbstractCursor* first = nullptr;
  std::thread([&] { EXPECT_EQ(owner->CursorOpen(first, u"Anhang", u"", 2, 0, 0, false), 0); }).join();
  EXPECT_EQ(reader->GetBlobLinkHandler()->CursorCount(), 0);
  ASSERT_NE(first, nullptr);
  first->Free();

  // Then again and again while the reader is at work.
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  // The reader follows the link again and again; the other session takes
  // the table exclusively whenever the reader's session is idle.
  std::thread readerThread([&] {
    while (!stop.load()) {
      uint32_t length = 0;
      const TqvErrorCode code = reader->RunOperation([&] {
        return reader->GetBlobLinkHandler()->GetLinkBlobLength(u"Anhang", length, fTargetBlob);
      });
      if (code == 0) {
        EXPECT_EQ(length, kText.size());
        ++rounds;
      } else {
        EXPECT_TRUE(code == qvErrNeedExclAccess || code == qvErrReEntered) << code;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Until both sides have got through 20 times each: the reader thread may
  // not even have started before the other session's first 20 opens on a
  // loaded machine. The limit only ends a run that would never get there.
  constexpr int kEach = 20;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int exclusiveOpens = 0;
  while ((exclusiveOpens < kEach || rounds.load() < kEach) && std::chrono::steady_clock::now() < giveUp) {
    TqvAbstractCursor* cursor = nullptr;
    std::thread ownerThread([&] { owner->CursorOpen(cursor, u"Anhang", u"", 2, 0, 0, false); });
    ownerThread.join();
    if (cursor) {
      ++exclusiveOpens;
      cursor->Free();
    }
    std::this_thread::yield();
  }
  stop = true;
  readerThread.join();
  EXPECT_GE(exclusiveOpens, kEach);
  EXPECT_GE(rounds.load(), kEach);
}

}  // namespace
}  // namespace qvsrServerDatabaseCursor_test
}  // namespace quill::test
