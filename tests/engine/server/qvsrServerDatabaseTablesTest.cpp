// The server database's table operations: kinds of new tables, names that
// are taken, the database's own tables (created, replaced, renamed, emptied
// and deleted only when they can close), events, and the checks made
// before any lock is taken.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerDatabaseTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test {
namespace qvsrServerDatabaseTables_test {
namespace {

// A dictionary of aFields Int32 fields without indices.
TqvItemPtr<TqvServerDataDict> PlainDictionary(int aFields)
{
  TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
  // Names run F0, F1 and so on. The tests use the number of fields as a marker: a table made from
  // this dictionary with aFields 1 is told apart from one made from TestDictionary, whose tables
  // report three fields.
  for (int i = 0; i < aFields; ++i)
    dict->GetFieldsDescriptor()->AddField(u"F" + platform::IntToStr(i), u"", qvtInt32, 0, 0, false);
  return dict;
}

// Fixture for table operations called straight on a server database. Create makes a table, and
// FieldCount, OwnTable and ReadNrs then show whether a later call replaced it, left it alone or
// removed it.
class DatabaseTablesTest : public ServerDatabaseTest {
 protected:
  TqvErrorCode Create(TqvServerDatabase* aDatabase, std::u16string_view aName, bool aOverwrite = false,
                      uint8_t aKind = 0, int aFields = 0, std::u16string_view aPassword = {})
  {
    // aFields 0 picks the three-field TestDictionary, anything else a plain one. So Create(db,
    // name) followed by Create(db, name, true, 0, 1) takes FieldCount from 3 to 1 if the overwrite
    // happened, and leaves it at 3 if it was refused.
    TqvItemPtr<TqvServerDataDict> dict = aFields ? PlainDictionary(aFields) : TestDictionary();
    return aDatabase->TableCreate(aOverwrite, aName, aPassword, dict.get(), aKind, false);
  }
  // The number of fields of the table's dictionary, -1 when it cannot be
  // read.
  static int FieldCount(TqvServerDatabase* aDatabase, std::u16string_view aName, std::u16string_view aPassword = {})
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    // Every error code ends in -1, so a missing table, a wrong password and a table of another
    // database look the same to the caller.
    if (aDatabase->TableGetDictionary(aName, aPassword, dict.get()) != 0)
      return -1;
    return dict->GetFieldsDescriptor()->GetFieldCount();
  }
  // Looks only in the database's own table list, so a table kept by the folder gives nullptr. The
  // pointer is borrowed from that list; look it up again after a call that may replace, empty or
  // delete the table.
  static TqvServerRootTable* OwnTable(TqvServerDatabase* aDatabase, std::u16string_view aName)
  {
    auto& entries = aDatabase->GetTableList().List();
    auto found = entries.find(std::u16string(aName));
    return found == entries.end() ? nullptr : static_cast<TqvServerRootTable*>(found->second);
  }
  // Takes the table itself instead of a name, so it can be given what OwnTable returns. The
  // records go in through a transaction of their own, without a cursor or the database's own
  // transaction, and are committed on return.
  void Insert(TqvServerRootTable& aTable, const std::vector<int32_t>& aNrs)
  {
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, aTable, aNrs);
    transaction->Commit();
  }
};

// Creates each table through one database and looks at it from a second one on the same folder:
// the kind decides whether there is a file, who can see the table and who can read its dictionary.
TEST_F(DatabaseTablesTest, TheNameChoosesTheKindAndDatabaseTablesStayWithTheirDatabase)
{
  TqvServerDatabase* mine = OpenDatabase();
  TqvServerDatabase* other = OpenDatabase();
  struct TCase {
    std::u16string Name;
    uint8_t Kind;  // asked for
    uint8_t Made;  // the kind the table has
  };
  // The number of leading # signs matters: three give folder memory, two give database memory and
  // one gives ordinary files. "Eigen" has a plain name and becomes a database table only because
  // its kind is asked for.
  const TCase cases[] = {
      {u"Aufgaben", 0, qvTableKindFiles},
      {u"<Speicher>", 0, qvTableKindFolderMemory},
      {u"###Global", 0, qvTableKindFolderMemory},
      {u"##Privat", 0, qvTableKindDatabaseMemory},
      {u"Eigen", qvTableKindDatabaseMemory, qvTableKindDatabaseMemory},
      {u"#Lokal", 0, qvTableKindFiles},
  };
  for (const TCase& c : cases) {
    const std::string name = platform::Utf16ToUtf8(c.Name);
    ASSERT_EQ(Create(mine, c.Name, false, c.Kind), 0) << name;
    EXPECT_EQ(HasFile(name + ".qv1"), c.Made == qvTableKindFiles) << name;
    EXPECT_TRUE(Exists(mine, c.Name)) << name;
    // Of the kinds made here, only database memory is private to the database that created the
    // table; the other database has to see the rest.
    const bool shared = c.Made != qvTableKindDatabaseMemory;
    EXPECT_EQ(Exists(other, c.Name), shared) << name;
    // The own list is searched first, then the folder's open tables. A table found in neither has
    // no open object to ask for its kind, which is right only for one that lives in files.
    if (TqvServerRootTable* own = OwnTable(mine, c.Name))
      EXPECT_EQ(own->GetKind(), c.Made) << name;
    else if (TqvServerRootTable* open = Folder().FindTable(c.Name))
      EXPECT_EQ(open->GetKind(), c.Made) << name;
    else
      EXPECT_EQ(c.Made, qvTableKindFiles) << name;
    // Three is the field count of TestDictionary; -1 means the other database could not read the
    // dictionary.
    EXPECT_EQ(FieldCount(other, c.Name), shared ? 3 : -1) << name;
  }
  // The names are expected in sorted order, with # before < before letters, so "###Global" comes
  // ahead of "##Privat" and "#Lokal". The second list lacks exactly the two database tables,
  // "##Privat" and "Eigen".
  EXPECT_EQ(TableList(mine), (std::vector<std::u16string>{u"###Global", u"##Privat", u"#Lokal", u"<Speicher>",
                                                          u"Aufgaben", u"Eigen"}));
  EXPECT_EQ(TableList(other), (std::vector<std::u16string>{u"###Global", u"#Lokal", u"<Speicher>", u"Aufgaben"}));

  // Every table of an in-memory folder lives in memory.
  TqvServerDatabase* memory = OpenDatabase(2, 1, 0, u"#Speicher");
  ASSERT_EQ(Create(memory, u"Alles"), 0);
  // The plain name "Alles" would give files in an ordinary folder, as "Aufgaben" did above; here
  // the folder decides the kind.
  EXPECT_EQ(fEngine->OpenFolder(u"#Speicher")->FindTable(u"Alles")->GetKind(), qvTableKindFolderMemory);
}

TEST_F(DatabaseTablesTest, ATakenNameAnswers13060WithoutOverwriteAndChangesNothing)
{
  TqvServerDatabase* database = OpenDatabase();
  // One name for each place a table can live: files, folder memory and database memory.
  for (const char16_t* name : {u"Aufgaben", u"<Speicher>", u"##Privat"}) {
    const std::string text = platform::Utf16ToUtf8(name);
    ASSERT_EQ(Create(database, name), 0) << text;
    // The refused call offers a one-field dictionary, so a count that is still 3 shows that the
    // old table stayed. The same call with overwrite then brings the count to 1.
    EXPECT_EQ(Create(database, name, false, 0, 1), qvErrTableExists) << text;
    EXPECT_EQ(FieldCount(database, name), 3) << text;
    EXPECT_EQ(Create(database, name, true, 0, 1), 0) << text;
    EXPECT_EQ(FieldCount(database, name), 1) << text;
  }
  // A database table may not take the name of an in-memory table of the
  // folder.
  EXPECT_EQ(Create(database, u"<Speicher>", false, qvTableKindDatabaseMemory), qvErrTableExists);
  // The count is still 1 from the overwrite in the loop. Had the refused call replaced the table,
  // TestDictionary would have made it 3.
  EXPECT_EQ(FieldCount(database, u"<Speicher>"), 1);
}

TEST_F(DatabaseTablesTest, AnOwnTableInUseStaysAsItIsWith10031)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Create(database, u"##Privat"), 0);
  TqvServerRootTable* table = OwnTable(database, u"##Privat");
  ASSERT_NE(table, nullptr);
  Insert(*table, {1, 2, 3});
  // A registered user keeps the table from closing, as an open cursor would. It must be given back
  // with RemoveUser before the delete further down can succeed.
  table->AddUser();
  EXPECT_EQ(Create(database, u"##Privat", true, 0, 1), qvErrTableOpen);
  EXPECT_EQ(database->TableEmpty(u"##Privat", u""), qvErrTableOpen);
  EXPECT_EQ(database->TableDelete(u"##Privat", u""), qvErrTableOpen);
  // Asking for a table in files under the same name is refused as well, because the own table
  // would have to give up its name first.
  EXPECT_EQ(Create(database, u"##Privat", true, qvTableKindFiles, 1), qvErrTableOpen);
  // The same object, the same records and the old field count together show that none of the four
  // refused calls rebuilt the table, not even with equal contents.
  EXPECT_EQ(OwnTable(database, u"##Privat"), table);
  EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(FieldCount(database, u"##Privat"), 3);
  table->RemoveUser();

  EXPECT_EQ(database->TableDelete(u"##Privat", u""), 0);
  EXPECT_EQ(OwnTable(database, u"##Privat"), nullptr);
  EXPECT_FALSE(Exists(database, u"##Privat"));
  // After the delete the name is unknown, so a second delete reports a missing table and no longer
  // an open one.
  EXPECT_EQ(database->TableDelete(u"##Privat", u""), qvErrNoSuchTable);
}

TEST_F(DatabaseTablesTest, EmptyingKeepsTheDictionaryAndThePassword)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Create(database, u"##Privat", false, 0, 0, u"Kennwort"), 0);
  ASSERT_EQ(Create(database, u"Aufgaben", false, 0, 0, u"Kennwort"), 0);
  // The own table is reached through its pointer, while the table in files is filled by name and
  // therefore needs the password.
  Insert(*OwnTable(database, u"##Privat"), {4, 5, 6});
  Fill(u"Aufgaben", {7, 8}, u"Kennwort");

  for (const char16_t* name : {u"##Privat", u"Aufgaben"}) {
    const std::string text = platform::Utf16ToUtf8(name);
    EXPECT_NE(database->TableEmpty(name, u"Falsch"), 0) << text;
    ASSERT_EQ(database->TableEmpty(name, u"Kennwort"), 0) << text;
    // The wrong password must still fail after the emptying; otherwise the emptied table would
    // have lost its protection. The right one must still give all three fields.
    EXPECT_EQ(FieldCount(database, name, u"Falsch"), -1) << text;
    EXPECT_EQ(FieldCount(database, name, u"Kennwort"), 3) << text;
  }
  // Fetched after the emptying and not before, so the checks below apply to the object that is in
  // the list now, whether or not it is the one that was filled.
  TqvServerRootTable* own = OwnTable(database, u"##Privat");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetName(), u"##Privat");
  EXPECT_EQ(own->GetDictionary()->GetBaseName(), u"##Privat");
  EXPECT_EQ(own->GetPassword(), u"Kennwort");
  EXPECT_TRUE(ReadNrs(*own).empty());
  // An emptied table has to stay usable: a new record goes in and is the only one read back.
  Insert(*own, {9});
  EXPECT_EQ(ReadNrs(*own), std::vector<int32_t>{9});
  // Opening with the old password shows that the table in files kept it too, and reading gives no
  // records.
  TRootTablePtr disk = OpenTestTable(Folder(), u"Aufgaben", u"Kennwort");
  ASSERT_TRUE(disk);
  EXPECT_TRUE(ReadNrs(*disk).empty());
}

TEST_F(DatabaseTablesTest, RenamingAnOwnTableNeedsAFreeNameAndSendsNoEvent)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Create(database, u"##Alt"), 0);
  ASSERT_EQ(Create(database, u"##Belegt"), 0);
  ASSERT_EQ(Create(database, u"Aufgaben"), 0);
  // The new name must be free among the folder's tables as well as the database's own: "Aufgaben"
  // lives in files and still blocks the rename.
  EXPECT_EQ(database->TableRename(u"##Alt", u"Aufgaben", u""), qvErrTableExists);
  // "##belegt" differs from the existing "##Belegt" in case only, so taken names are found without
  // regard to case.
  EXPECT_EQ(database->TableRename(u"##Alt", u"##belegt", u""), qvErrTableExists);
  ASSERT_EQ(database->TableRename(u"##Alt", u"##Neu", u""), 0);
  EXPECT_FALSE(Exists(database, u"##Alt"));
  ASSERT_NE(OwnTable(database, u"##Neu"), nullptr);
  // The name is also kept in the table's dictionary and has to change together with the list
  // entry.
  EXPECT_EQ(OwnTable(database, u"##Neu")->GetDictionary()->GetBaseName(), u"##Neu");
  ASSERT_EQ(database->TableRename(u"Aufgaben", u"Erledigt", u""), 0);
  EXPECT_TRUE(HasFile("Erledigt.qv1"));
  EXPECT_FALSE(HasFile("Aufgaben.qv1"));
  // An unknown or empty old name means there is no such table, whereas an empty new name is an
  // invalid name. The two cases keep different codes.
  EXPECT_EQ(database->TableRename(u"Fehlt", u"Neu", u""), qvErrNoSuchTable);
  EXPECT_EQ(database->TableRename(u"", u"Neu", u""), qvErrNoSuchTable);
  EXPECT_EQ(database->TableRename(u"Erledigt", u"", u""), qvErrInvalidTableName);
}

// Records the table events of its object; vetoes one before-event, or sets
// the kind of a new table through event 15.
class TTableEventExtender : public TqvBaseEngineExtender {
 public:
  // Passing aObject to the base class attaches the extender to that object until Free. A veto of 0
  // matches no recorded event, so such an extender just listens, and aKind -1 leaves the kind of
  // new tables alone.
  TTableEventExtender(TqvExtendableServerObject* aObject, uint8_t aVeto, int aKind = -1)
      : TqvBaseEngineExtender(nullptr, aObject), fVeto(aVeto), fKind(aKind)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override
  {
    // Events outside the range from create (15) to empty (25) are let through unrecorded, so the
    // expected lists hold table events alone. Rename is 22, delete 24; adding and dropping an
    // index are 20 and 21.
    if (aEvent < qvevTableCreate || aEvent > qvevTableEmpty)
      return 0;
    // An entry is the event number plus b for before or a for after: a successful delete leaves
    // "24b" and then "24a".
    Events.push_back(std::to_string(aEvent) + (aBefore ? "b" : "a"));
    // The fourth argument of the create event points to the kind byte of the table to be made. It
    // is written in the before-event, while the choice can still take effect.
    if (aEvent == qvevTableCreate && aBefore && fKind >= 0)
      *static_cast<uint8_t*>(aArgs[3].AsPointer()) = uint8_t(fKind);
    // A non-zero answer to a before-event stops the operation, and its caller gets this very code
    // back. After-events are answered with 0 because the work is done by then.
    return aBefore && aEvent == fVeto ? 4711 : 0;
  }
  std::vector<std::string> Events;

 private:
  uint8_t fVeto;
  int fKind;
};

TEST_F(DatabaseTablesTest, EventsComeBeforeAndOnSuccessAfterAndEvent15MayChangeTheKind)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Create(database, u"Aufgaben"), 0);
  struct TCase {
    uint8_t Event;
    std::function<TqvErrorCode()> Operation;
  };
  // Each of these would succeed without the veto, so 4711 can only come from the extender. All
  // four can share "Aufgaben" because no vetoed call may change it.
  const std::vector<TCase> cases{
      {qvevTableCreate, [&] { return Create(database, u"Neu"); }},
      {qvevTableRename, [&] { return database->TableRename(u"Aufgaben", u"Neu", u""); }},
      {qvevTableDelete, [&] { return database->TableDelete(u"Aufgaben", u""); }},
      {qvevTableEmpty, [&] { return database->TableEmpty(u"Aufgaben", u""); }},
  };
  const std::vector<std::string> files = Files();
  for (const TCase& c : cases) {
    auto* extender = new TTableEventExtender(database, c.Event);
    EXPECT_EQ(c.Operation(), 4711) << int(c.Event);
    // A vetoed operation leaves just its before-event: an after-event would claim a success that
    // did not happen. The unchanged file list shows that nothing reached the folder.
    EXPECT_EQ(extender->Events, std::vector<std::string>{std::to_string(c.Event) + "b"});
    EXPECT_EQ(Files(), files);
    extender->Free();
  }
  auto* recorder = new TTableEventExtender(database, 0);
  // The before-event is sent even though the table does not exist, but no after-event follows the
  // failure. This is the lone "24b" at the head of the expected list.
  EXPECT_EQ(database->TableDelete(u"Fehlt", u""), qvErrNoSuchTable);
  ASSERT_EQ(database->TableEmpty(u"Aufgaben", u""), 0);
  ASSERT_EQ(database->TableRename(u"Aufgaben", u"Neu", u""), 0);
  ASSERT_EQ(database->TableDelete(u"Neu", u""), 0);
  // After that "24b" come the pairs of the three successful calls in the order they were made:
  // empty (25), rename (22) and delete (24).
  EXPECT_EQ(recorder->Events, (std::vector<std::string>{"24b", "25b", "25a", "22b", "22a", "24b", "24a"}));
  recorder->Free();

  // An extender makes a plain name a table of the database.
  auto* changer = new TTableEventExtender(database, 0, qvTableKindDatabaseMemory);
  ASSERT_EQ(Create(database, u"Umgeleitet"), 0);
  EXPECT_EQ(changer->Events, (std::vector<std::string>{"15b", "15a"}));
  changer->Free();
  // Create asked for kind 0 with a plain name, which would have made a file; the kind set by the
  // extender wins.
  EXPECT_FALSE(HasFile("Umgeleitet.qv1"));
  ASSERT_NE(OwnTable(database, u"Umgeleitet"), nullptr);
  EXPECT_EQ(OwnTable(database, u"Umgeleitet")->GetKind(), qvTableKindDatabaseMemory);
}

// A database opened with mode 0 refuses each kind of table change and every writing cursor, and
// the folder must hold the same files afterwards.
TEST_F(DatabaseTablesTest, AReadOnlyDatabaseChangesNoTable)
{
  ASSERT_EQ(CreateTable(u"Aufgaben"), 0);
  TqvServerDatabase* database = OpenDatabase(0);
  EXPECT_EQ(Create(database, u"Neu"), qvErrReadOnlyDb);
  // Even a table in the database's own memory, which would touch no file, is refused.
  EXPECT_EQ(Create(database, u"##Neu"), qvErrReadOnlyDb);
  EXPECT_EQ(database->TableDelete(u"Aufgaben", u""), qvErrReadOnlyDb);
  EXPECT_EQ(database->TableEmpty(u"Aufgaben", u""), qvErrReadOnlyDb);
  EXPECT_EQ(database->TableRename(u"Aufgaben", u"Neu", u""), qvErrReadOnlyDb);
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database->CursorOpen(cursor, u"Aufgaben", u"", 2, 1, 0, false), qvErrReadOnlyDb);
  EXPECT_EQ(database->CursorOpen(cursor, u"Fehlt", u"", 1, 1, 0, false), qvErrReadOnlyDb)
      << "before any table is looked at";
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(Files(), (std::vector<std::string>{"Aufgaben.qv1", "qvTrans.cfg"}));
}

TEST_F(DatabaseTablesTest, NameChecksComeBeforeTheSessionLock)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(Create(database, u"Aufgaben"), 0);
  // Another thread holds the session: the frame answers 8455, a name check
  // answers before it.
  platform::TEventObject entered(true, false), release(true, false);
  // The holder keeps the session lock until release is set, but for ten seconds at most, so it
  // cannot hold the lock forever.
  std::thread holder([&] {
    database->GetSessionLock()->Enter();
    entered.SetEvent();
    release.WaitFor(10000);
    database->GetSessionLock()->Leave();
  });
  // Without this wait the first calls could run before the lock is taken and would do their work
  // instead of answering qvErrReEntered.
  ASSERT_EQ(entered.WaitFor(10000), platform::TWaitResult::wrSignaled);
  TqvItemPtr<TqvServerDataDict> dict = TestDictionary();
  // The leading blank makes the index name invalid, which is answered despite the held lock. The
  // next call differs only in having a proper name, gets past the check and fails at the lock.
  EXPECT_EQ(database->TableDropIndex(u"Aufgaben", u"", u" ByNr", -1), qvErrInvalidIndexName);
  EXPECT_EQ(database->TableDropIndex(u"Aufgaben", u"", u"ByNr", -1), qvErrReEntered);
  EXPECT_EQ(database->TableDropIndex(u"", u"", u"ByNr", -1), qvErrNoSuchTable);
  EXPECT_EQ(database->TableCreate(false, u"", u"", dict.get(), 0, false), qvErrInvalidTableName);
  EXPECT_EQ(database->TableCreate(false, u"$Sys", u"", dict.get(), 0, false), qvErrInvalidTableName);
  // With the last argument true the system name is allowed, so this call gets as far as the lock,
  // while the same call with false is stopped by its name.
  EXPECT_EQ(database->TableCreate(false, u"$Sys", u"", dict.get(), 0, true), qvErrReEntered);
  EXPECT_EQ(database->TableDelete(u"", u""), qvErrNoSuchTable);
  EXPECT_EQ(database->TableEmpty(u"$Sys", u""), qvErrInvalidTableName);
  // The empty table name is answered first, so the null index descriptor plays no part.
  EXPECT_EQ(database->TableAddIndex(u"", u"", nullptr, false), qvErrNoSuchTable);
  EXPECT_EQ(database->TableChangePassword(u"", u"", u"Neu"), qvErrNoSuchTable);
  // Must come before the join, which would otherwise last until the holder's wait runs out.
  release.SetEvent();
  holder.join();
}


// Tables of Nr (Int32), Name and Memo with or without the index "ByNr";
// records added through the tables' own engines in storage order.
class DatabaseIndexTest : public DatabaseTablesTest {
 protected:
  // aDuplicates matters only together with aIndexed; calls that ask for no index pass some value
  // that has no effect.
  static TqvItemPtr<TqvServerDataDict> Dictionary(bool aIndexed, TqvIndexDuplicates aDuplicates)
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
    fields->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    fields->AddField(u"Name", u"", qvtNullString, 30, 0, false);
    fields->AddField(u"Memo", u"", qvtBlob, 0, 0, false);
    dict->AddBlobDescriptor();
    if (aIndexed) {
      // AddNrIndex uses the dictionary's indices descriptor without checking it, so the descriptor
      // has to exist first.
      dict->EnsureIndicesDescriptor();
      AddNrIndex(dict.get(), aDuplicates);
    }
    return dict;
  }
  static TqvIndexDescriptor* AddNrIndex(TqvDataDictionary* aDictionary, TqvIndexDuplicates aDuplicates)
  {
    TqvIndexDescriptor* index = aDictionary->GetIndicesDescriptor()->AddIndex(u"ByNr", 0, aDuplicates, u"");
    // Field 0 is Nr, the first field added in Dictionary. NrIndex builds its key the same way, so
    // an index added later can be compared with one present from the start.
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    return index;
  }
  // A free index descriptor "ByNr" over Nr.
  static TqvItemPtr<TqvIndexDescriptor> NrIndex(TqvIndexDuplicates aDuplicates)
  {
    TqvItemPtr<TqvIndexDescriptor> index(TqvIndexDescriptor::CreateNumbered(0, u"ByNr", 0, nullptr));
    index->SetDuplicates(aDuplicates);
    static_cast<TqvCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    return index;
  }
  // The number of the index "ByNr" in the table's dictionary, -1 when it
  // has none.
  int32_t NrIndexNumber(TqvServerDatabase* aDatabase, std::u16string_view aName)
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    EXPECT_EQ(aDatabase->TableGetDictionary(aName, u"", dict.get()), 0);
    // A dictionary may have no indices descriptor at all; that counts as not having the index.
    // Entries accepts the resulting -1 and returns nothing for it.
    return dict->GetIndicesDescriptor() ? dict->GetIndicesDescriptor()->IndexOfIndex(u"ByNr") : -1;
  }

  // Adds the records one by one (record engine, then the keys of every
  // index) in one committed transaction.
  void Add(std::u16string_view aName, const std::vector<int32_t>& aNrs)
  {
    // A table the folder already has open is used as it is. Otherwise owner holds the freshly
    // opened one until the method returns, so the raw pointer stays valid throughout.
    TqvServerRootTable* table = Folder().FindTable(aName);
    TRootTablePtr owner;
    if (!table) {
      owner = OpenTestTable(Folder(), aName);
      table = owner.get();
    }
    ASSERT_NE(table, nullptr);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    // The transaction is linked to the table before anything is written through the table's
    // engines.
    ASSERT_EQ(transaction->AcquireTableLink(table, true, false, nullptr, link), 0);
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    for (int32_t nr : aNrs) {
      fields->InitRecord(record.data());
      uint8_t number[4];
      qvStoreInt32(number, nr);
      fields->SetRecordFieldData(0, record.data(), number);
      TqvRefNr refNr = 0;
      // The record goes first because this call yields the refNr that every index entry must
      // carry. A table without an indices engine gets the record alone.
      table->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
      if (TqvBaseIndicesEngine* indices = table->GetIndicesEngine())
        ASSERT_EQ(indices->InsertRecordKeys(transaction, record.data(), nullptr, refNr), 0);
    }
    transaction->Commit();
  }
  // The entries of an index of a table, checked against every invariant
  // of the tree.
  std::vector<TBstarEntry> Entries(std::u16string_view aName, int32_t aIndex)
  {
    TqvServerRootTable* table = Folder().FindTable(aName);
    TRootTablePtr owner;
    if (!table) {
      owner = OpenTestTable(Folder(), aName);
      table = owner.get();
    }
    // Also covers the -1 from NrIndexNumber. Callers therefore have to check the size, or a
    // missing index would pass for an empty one.
    if (!table || !table->GetIndicesEngine() || aIndex < 0)
      return {};
    // The checker works on this one tree type; an index of another type is reported as a failure
    // and yields no entries.
    auto* tree = dynamic_cast<TqvStaticKeyBstarTreeIndexEngine*>(table->GetIndicesEngine()->GetIndexEngine(aIndex));
    EXPECT_NE(tree, nullptr);
    if (!tree)
      return {};
    TBstarTreeReport report = CheckBstarTree(*tree, nullptr, true);
    EXPECT_EQ(report.Error, "");
    return report.Entries;
  }
  // The place of every record in storage order, by its reference.
  std::map<TqvRefNr, int32_t> Places(std::u16string_view aName)
  {
    std::map<TqvRefNr, int32_t> places;
    TqvServerRootTable* table = Folder().FindTable(aName);
    TRootTablePtr owner;
    if (!table) {
      owner = OpenTestTable(Folder(), aName);
      table = owner.get();
    }
    if (!table)
      return places;
    std::vector<uint8_t> record(size_t(table->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    TqvRefNr refNr = 0;
    // The walk starts from reference 0, which stands before the first record. Each call takes the
    // last reference and puts the next one in its place, until 0 comes back at the end. Four
    // records get the places 0 to 3.
    for (int32_t place = 0;; ++place) {
      table->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      places[refNr] = place;
    }
    return places;
  }
  std::vector<int32_t> StoredNrs(std::u16string_view aName)
  {
    TRootTablePtr table = OpenTestTable(Folder(), aName);
    // The single -1 keeps a table that cannot be opened apart from an empty one.
    return table ? ReadNrs(*table) : std::vector<int32_t>{-1};
  }
};

TEST_F(DatabaseIndexTest, AnIndexAddedOverExistingRecordsEqualsOneBuiltByInserts)
{
  constexpr int32_t kRecords = 100000;
  std::vector<int32_t> nrs(kRecords);
  uint32_t state = 12345;
  // A fixed seed gives the same numbers in each run. The unsigned arithmetic wraps at 32 bits, and
  // the shift leaves 24 bits, so the cast cannot go negative. The first state is 3554416254,
  // shifted 13884438, modulo 25000 gives Nr 9438. With 100000 records over 25000 possible values,
  // duplicates are certain.
  for (int32_t& nr : nrs) {
    state = state * 1103515245u + 12345u;
    nr = int32_t(state >> 8) % (kRecords / 4);  // duplicates
  }
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(database->TableCreate(false, u"Nachher", u"", Dictionary(false, idUnique).get(), 0, false), 0);
  ASSERT_EQ(database->TableCreate(false, u"Vorher", u"", Dictionary(true, idAllowDuplicates).get(), 0, false), 0);
  // Both tables get the same numbers in the same order; only then can places in storage order be
  // compared between them.
  Add(u"Nachher", nrs);
  Add(u"Vorher", nrs);
  ASSERT_EQ(database->TableAddIndex(u"Nachher", u"", NrIndex(idAllowDuplicates).get(), false), 0);
  const std::vector<TBstarEntry> added = Entries(u"Nachher", NrIndexNumber(database, u"Nachher"));
  const std::vector<TBstarEntry> inserted = Entries(u"Vorher", NrIndexNumber(database, u"Vorher"));
  // Both sizes are checked before the loop, which uses one index for both lists.
  ASSERT_EQ(added.size(), size_t(kRecords));
  ASSERT_EQ(inserted.size(), size_t(kRecords));
  // The tables keep their records in other blocks: equal entries point to
  // the record at the same place in storage order.
  std::map<TqvRefNr, int32_t> addedPlaces = Places(u"Nachher");
  std::map<TqvRefNr, int32_t> insertedPlaces = Places(u"Vorher");
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_EQ(added[i].Key, inserted[i].Key) << i;
    // Equal keys are not enough: among duplicates the entries must also come in the same order of
    // records. The lookup with at() throws if an entry names a reference that no stored record
    // has.
    ASSERT_EQ(addedPlaces.at(added[i].RefNr), insertedPlaces.at(inserted[i].RefNr)) << i;
  }
  // The files know the index.
  ASSERT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().FindTable(u"Nachher"), nullptr);
  EXPECT_GE(NrIndexNumber(database, u"Nachher"), 0);
}

TEST_F(DatabaseIndexTest, AUniqueIndexOverDuplicatesAnswers9729AndLeavesTheTableAsItWas)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(database->TableCreate(false, u"Doppelt", u"", Dictionary(false, idUnique).get(), 0, false), 0);
  // Nr 3 occurs twice, at the first and last place, so a unique index over Nr cannot be built.
  Add(u"Doppelt", {3, 1, 2, 3});
  TqvItemPtr<TqvServerDataDict> before(qvNewItem<TqvServerDataDict>());
  ASSERT_EQ(database->TableGetDictionary(u"Doppelt", u"", before.get()), 0);
  // Taken before the attempt, with a missing descriptor counting as 0, so the open table can be
  // held to the same number of index engines afterwards.
  const int32_t indexCount = before->GetIndicesDescriptor() ? before->GetIndicesDescriptor()->GetIndexCount() : 0;
  EXPECT_EQ(database->TableAddIndex(u"Doppelt", u"", NrIndex(idUnique).get(), false), qvErrKeyViol);
  EXPECT_EQ(NrIndexNumber(database, u"Doppelt"), -1);
  TqvServerRootTable* open = Folder().FindTable(u"Doppelt");
  ASSERT_NE(open, nullptr);
  // The dictionary and the engines are separate: an engine left over from the failed build would
  // not show in the dictionary check above.
  EXPECT_EQ(open->GetIndicesEngine() ? open->GetIndicesEngine()->GetIndexEngineCount() : 0, indexCount);
  // The files do not know it either.
  ASSERT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().FindTable(u"Doppelt"), nullptr);
  EXPECT_EQ(NrIndexNumber(database, u"Doppelt"), -1);
  EXPECT_EQ(StoredNrs(u"Doppelt"), (std::vector<int32_t>{3, 1, 2, 3}));

  // Without the duplicate the index goes in, and out again.
  ASSERT_EQ(database->TableCreate(false, u"Einzeln", u"", Dictionary(false, idUnique).get(), 0, false), 0);
  Add(u"Einzeln", {3, 1, 2});
  ASSERT_EQ(database->TableAddIndex(u"Einzeln", u"", NrIndex(idUnique).get(), true), 0);
  EXPECT_EQ(Entries(u"Einzeln", NrIndexNumber(database, u"Einzeln")).size(), 3u);
  // The index is already there under this name, and that is reported as such, not as a key
  // violation.
  EXPECT_EQ(database->TableAddIndex(u"Einzeln", u"", NrIndex(idUnique).get(), false), qvErrIndexExists);
  EXPECT_NE(database->TableDropIndex(u"Einzeln", u"", u"Fehlt", -1), 0);
  // Here the index is given by name with -1 as its number; the next test drops one by number with
  // an empty name.
  ASSERT_EQ(database->TableDropIndex(u"Einzeln", u"", u"ByNr", -1), 0);
  EXPECT_EQ(NrIndexNumber(database, u"Einzeln"), -1);
}

TEST_F(DatabaseIndexTest, IndexChangesNeedTheTableAlone)
{
  TqvServerDatabase* database = OpenDatabase();
  ASSERT_EQ(database->TableCreate(false, u"Geteilt", u"", Dictionary(false, idUnique).get(), 0, false), 0);
  TqvAbstractCursor* cursor = nullptr;
  // Even a reading cursor that shares the table is enough to refuse the index change, although it
  // belongs to the same database. Once it is freed, the same call succeeds.
  ASSERT_EQ(database->CursorOpen(cursor, u"Geteilt", u"", 0, 1, 0, false), 0);
  EXPECT_EQ(database->TableAddIndex(u"Geteilt", u"", NrIndex(idUnique).get(), false), qvErrNeedExclAccess);
  cursor->Free();
  // Folder events come first and go last.
  auto* folderEvents = new TTableEventExtender(&Folder(), 0);
  auto* databaseEvents = new TTableEventExtender(database, 0);
  ASSERT_EQ(database->TableAddIndex(u"Geteilt", u"", NrIndex(idUnique).get(), false), 0);
  ASSERT_EQ(database->TableDropIndex(u"Geteilt", u"", u"", NrIndexNumber(database, u"Geteilt")), 0);
  // Each recorder sees its own before and after pair for the add (20) and the drop (21).
  EXPECT_EQ(folderEvents->Events, (std::vector<std::string>{"20b", "20a", "21b", "21a"}));
  EXPECT_EQ(databaseEvents->Events, (std::vector<std::string>{"20b", "20a", "21b", "21a"}));
  databaseEvents->Free();
  folderEvents->Free();
  EXPECT_EQ(database->TableAddIndex(u"Fehlt", u"", NrIndex(idUnique).get(), false), qvErrNoSuchTable);
  TqvServerDatabase* reader = OpenDatabase(0);
  // The read-only answer comes for both changes. For the drop it also wins over the fact that
  // "ByNr" was already dropped above.
  EXPECT_EQ(reader->TableAddIndex(u"Geteilt", u"", NrIndex(idUnique).get(), false), qvErrReadOnlyDb);
  EXPECT_EQ(reader->TableDropIndex(u"Geteilt", u"", u"ByNr", -1), qvErrReadOnlyDb);
}

}  // namespace
}  // namespace qvsrServerDatabaseTables_test
}  // namespace quill::test
