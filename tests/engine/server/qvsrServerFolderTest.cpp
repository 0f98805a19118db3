// The folder's table operations on real tables in a temporary folder.
#include <cerrno>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerTableSwap.h"
#include "platform/FileFaults.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace qvsrServerFolder_test {
namespace {

using namespace std::string_literals;

// The helpers go through the public operations of the folder and open a table just for the length
// of a call. Between calls the tables are closed, so a test sees what really reached the files.
class FolderTableTest : public ServerFolderTest {
 protected:
  // aExtraFiles is the number of files beside the main one: with 2 the table consists of .qv1, .x1
  // and .x2. The result is returned unchecked, because many tests expect a refusal.
  TqvErrorCode Create(std::u16string_view aName, bool aOverwrite = false, std::u16string_view aPassword = {},
                      int aExtraFiles = 0)
  {
    return Folder().TableCreate(aOverwrite, aName, qvTableKindFiles, TestDictionary(aExtraFiles).get(), 0,
                                aPassword);
  }

  // Commits records into a closed table of the folder.
  void Fill(std::u16string_view aName, const std::vector<int32_t>& aNrs, std::u16string_view aPassword = {})
  {
    TRootTablePtr table = OpenTestTable(Folder(), aName, aPassword);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
    // table that was never filled.
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *table, aNrs);
    transaction->Commit();
  }

  std::vector<int32_t> Nrs(std::u16string_view aName, std::u16string_view aPassword = {})
  {
    TRootTablePtr table = OpenTestTable(Folder(), aName, aPassword);
    // A table that cannot be opened yields {-1}, which keeps it apart from an empty table, whose
    // result is {}.
    return table ? ReadNrs(*table) : std::vector<int32_t>{-1};
  }

  std::vector<std::u16string> List()
  {
    platform::TStringList list;
    // ASSERT cannot be used in a function that returns a value, so a failure is noted here and the
    // list is still returned.
    EXPECT_EQ(Folder().TableList(list), 0);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < list.Count(); ++i)
      names.push_back(list[i]);
    return names;
  }
};

TEST_F(FolderTableTest, CreatesWithAndWithoutOverwriteAndFindsTablesInAnyLetterCase)
{
  ASSERT_EQ(Create(u"Kunden"), 0);
  EXPECT_TRUE(HasFile("Kunden.qv1"));
  EXPECT_EQ(Folder().TableCount(), 0) << "a table with files is closed after its creation";
  Fill(u"Kunden", {1, 2, 3});
  EXPECT_EQ(Create(u"Kunden"), qvErrTableExists);
  EXPECT_EQ(Create(u"KUNDEN"), qvErrTableExists);
  EXPECT_EQ(Nrs(u"Kunden"), (std::vector<int32_t>{1, 2, 3}));
  // Overwriting finds the existing table despite the different spelling. If it did not, a second
  // table would arise on a file system that distinguishes case, and Kunden would keep its three
  // rows.
  ASSERT_EQ(Create(u"kunden", true), 0);
  EXPECT_EQ(Nrs(u"Kunden"), std::vector<int32_t>{}) << "overwritten by an empty table";
  for (const char16_t* name : {u"Kunden", u"kunden", u"KUNDEN.QV1", u"Kunden.qv1"})
    EXPECT_EQ(Folder().TableExists(name), 0) << platform::Utf16ToUtf8(name);
  // The main file's extension may be part of a name, but a foreign one such as .qv2 is not cut
  // off. An empty name is simply not found here, whereas creating a table with it is an error of
  // its own.
  for (const char16_t* name : {u"Lieferanten", u"Kunden.qv2", u"", u"##Kunden"})
    EXPECT_EQ(Folder().TableExists(name), qvErrObjNotFound) << platform::Utf16ToUtf8(name);
  EXPECT_EQ(Create(u"Bad/Name"), qvErrInvalidTableName);
  EXPECT_EQ(Create(u""), qvErrInvalidTableName);
}

// Kept open after its creation, an encrypted table of two files is the
// table its files hold: rows written through it are read from the files,
// and its dictionary is the one read from them.
TEST_F(FolderTableTest, ATableKeptOpenAfterItsCreationIsTheTableItsFilesHold)
{
  // The dictionary is compared as its serialized bytes, so a difference in any part that is stored
  // counts, without naming the parts.
  const auto streamOf = [](TqvDataDictionary* aDictionary) {
    platform::TMemoryStream stream;
    aDictionary->SaveToStream(&stream, qvDictStreamVersion);
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
  };
  ASSERT_EQ(Folder().TableCreate(false, u"Kunden", qvTableKindFiles, TestDictionary(1).get(), 0, u"Kennwort", true),
            0);
  TqvServerRootTable* kept = Folder().FindTable(u"Kunden");
  ASSERT_NE(kept, nullptr);
  TqvServerDataDict* dictionary = kept->GetDictionary();
  const bool readOnly = dictionary->GetReadOnly();
  // These copies are taken while the table is open. CloseInactiveTables below removes it from the
  // folder, after which kept and dictionary must not be used any more.
  const std::vector<uint8_t> stream = streamOf(dictionary);
  const std::string signature = dictionary->GetHeaderSignature();
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  InsertRecords(*transaction, *kept, {1, 2});
  transaction->Commit();
  // The table has to leave memory first. Otherwise OpenTestTable could hand back the same object,
  // and the comparison would say nothing about the files.
  ASSERT_EQ(Folder().CloseInactiveTables(), 0);
  ASSERT_EQ(Folder().TableCount(), 0);
  TRootTablePtr reopened = OpenTestTable(Folder(), u"Kunden", u"Kennwort");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(streamOf(reopened->GetDictionary()), stream);
  EXPECT_EQ(reopened->GetDictionary()->GetHeaderSignature(), signature);
  EXPECT_EQ(reopened->GetDictionary()->GetReadOnly(), readOnly);
  EXPECT_EQ(ReadNrs(*reopened), (std::vector<int32_t>{1, 2}));
}

TEST_F(FolderTableTest, ListsEveryTableOnceOpenOrNot)
{
  ASSERT_EQ(Create(u"Kunden"), 0);
  ASSERT_EQ(Create(u"Artikel"), 0);
  std::ofstream(TempDir() / "notes.txt") << "not a table";
  // Opened in other letter case, the table takes the spelling on disk.
  TRootTablePtr open = OpenTestTable(Folder(), u"KUNDEN");
  ASSERT_TRUE(open);
  // An open table is known to the folder and also lies on disk, yet it may appear only once, and
  // as Kunden rather than as the KUNDEN it was opened with. The text file does not count as a
  // table.
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Artikel", u"Kunden"}));
  open.reset();
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Artikel", u"Kunden"}));
}

TEST_F(FolderTableTest, ReadOnlyAndInMemoryFolders)
{
  ASSERT_EQ(Create(u"Kunden"), 0);
  // The table is made before the restart, because a read-only engine would refuse to create it.
  RestartEngine(qvServerOption(TqvServerEngineOption::seoReadOnly));
  EXPECT_TRUE(Folder().IsReadOnly());
  EXPECT_EQ(Create(u"Neu"), qvErrReadOnlyDb);
  EXPECT_EQ(Folder().TableDelete(u"Kunden", Passwords({}), 0), qvErrReadOnlyDb);
  EXPECT_EQ(Folder().TableExists(u"Kunden"), 0);

  // The in-memory folder stays writable although the engine is read-only, since nothing in it
  // touches a file. It accepts only tables of the memory kind.
  TqvServerFolder* memory = fEngine->OpenFolder(u"#mem");
  ASSERT_TRUE(memory->IsInMemory());
  EXPECT_FALSE(memory->IsReadOnly());
  auto dict = TestDictionary();
  EXPECT_EQ(memory->TableCreate(false, u"Kunden", qvTableKindFiles, dict.get(), 0, u""), qvErrNotSupported);
  ASSERT_EQ(memory->TableCreate(false, u"Kunden", qvTableKindFolderMemory, dict.get(), 0, u""), 0);
  EXPECT_EQ(memory->TableCount(), 1) << "an in-memory table stays open";
  EXPECT_EQ(memory->TableExists(u"kunden"), 0);
  EXPECT_EQ(memory->TableCreate(false, u"Kunden", qvTableKindFolderMemory, dict.get(), 0, u""), qvErrTableExists);
  EXPECT_EQ(memory->CloseInactiveTables(), 0);
  EXPECT_EQ(memory->TableCount(), 1) << "inactivity does not close an in-memory table";
  // The memory is the only place where the table exists, so the folder does not agree to close by
  // itself. The first argument overrides that.
  EXPECT_FALSE(memory->CanClose(false, false));
  EXPECT_TRUE(memory->CanClose(true, false));
}

TEST_F(FolderTableTest, UniqueTableNames)
{
  std::u16string name;
  ASSERT_EQ(Folder().UniqueTableName(u"Temp", name), 0);
  EXPECT_EQ(name, u"Temp");
  ASSERT_EQ(Create(u"Temp"), 0);
  ASSERT_EQ(Create(u"temp1"), 0);
  // The plain name is tried first, then numbers from 1 on. Temp is taken, and so is Temp1, because
  // temp1 differs from it only in case; Temp2 is the first free name.
  ASSERT_EQ(Folder().UniqueTableName(u"Temp", name), 0);
  EXPECT_EQ(name, u"Temp2");
}

TEST_F(FolderTableTest, EmptyingKeepsDictionaryAndPassword)
{
  ASSERT_EQ(Create(u"Geheim", false, u"Kennwort"), 0);
  Fill(u"Geheim", {7, 8}, u"Kennwort");
  ASSERT_EQ(Nrs(u"Geheim", u"Kennwort"), (std::vector<int32_t>{7, 8}));
  TqvItemPtr<TqvServerDataDict> before(qvNewItem<TqvServerDataDict>());
  // The dictionary is read back from the file, as the password changes it on creation: it now
  // names the default encryption. Comparing with the dictionary passed to Create would miss that.
  ASSERT_EQ(Folder().ReadTableDictionary(u"Geheim", Passwords(u"Kennwort"), nullptr, before.get(), 0), 0);
  EXPECT_EQ(before->GetEncryptionEngine(), qvDefaultTableEncryption);

  ASSERT_EQ(Folder().TableEmpty(u"Geheim", Passwords(u"Kennwort"), 0), 0);
  EXPECT_EQ(Nrs(u"Geheim", u"Kennwort"), std::vector<int32_t>{});
  TqvItemPtr<TqvServerDataDict> after(qvNewItem<TqvServerDataDict>());
  std::u16string password;
  ASSERT_EQ(Folder().ReadTableDictionary(u"Geheim", Passwords(u"Kennwort"), &password, after.get(), 0), 0);
  EXPECT_TRUE(after->IsEqual(before.get()));
  EXPECT_EQ(password, u"Kennwort");
  TqvItemPtr<TqvServerDataDict> none(qvNewItem<TqvServerDataDict>());
  EXPECT_NE(Folder().ReadTableDictionary(u"Geheim", Passwords(u"Falsch"), nullptr, none.get(), 0), 0)
      << "still encrypted with the old password";
}

TEST_F(FolderTableTest, TablesInUseAreNeitherDeletedNorEmptiedNorRenamed)
{
  ASSERT_EQ(Create(u"Kunden", false, {}, 2), 0);
  TRootTablePtr open = OpenTestTable(Folder(), u"Kunden");
  ASSERT_TRUE(open);
  // Being open is not enough to block an operation; a registered user is. After RemoveUser the
  // table is still open, and the delete below goes through and closes it itself.
  open->AddUser();
  const std::vector<std::string> files = Files();
  EXPECT_EQ(Folder().TableDelete(u"Kunden", Passwords({}), 0), qvErrTableOpen);
  EXPECT_EQ(Folder().TableEmpty(u"Kunden", Passwords({}), 0), qvErrTableOpen);
  EXPECT_EQ(Folder().TableRename(u"Kunden", u"Neu", 0, Passwords({})), qvErrTableOpen);
  EXPECT_EQ(Create(u"Kunden", true), qvErrTableOpen);
  // The refusals must come before any file is touched, including the one for creating with
  // overwrite.
  EXPECT_EQ(Files(), files);
  open->RemoveUser();
  open.release();  // the folder frees it when it closes it
  ASSERT_EQ(Folder().TableDelete(u"KUNDEN.qv1", Passwords({}), 0), 0);
  // The main file and both extra files are gone. What remains belongs to the folder, not to a
  // table.
  EXPECT_EQ(Files(), (std::vector<std::string>{"qvTrans.cfg"}));
  EXPECT_EQ(Folder().TableCount(), 0);
}

TEST_F(FolderTableTest, ATableWhoseDictionaryCannotBeReadKeepsEveryFile)
{
  ASSERT_EQ(Create(u"Geheim", false, u"Kennwort", 1), 0);
  ASSERT_EQ(Create(u"Kaputt", false, {}, 1), 0);
  {
    // The header signature no longer names a format.
    std::fstream file(TempDir() / "Kaputt.qv1", std::ios::in | std::ios::out | std::ios::binary);
    file.write("XXXX", 4);
  }
  const std::vector<std::string> files = Files();
  // The dictionary says which extra files belong to the table. If it cannot be read, nothing may
  // be deleted, or .x1 would stay behind without its main file. The code must also differ from
  // qvErrNoSuchTable, so that a caller does not take the table for gone.
  TqvErrorCode wrongPassword = Folder().TableDelete(u"Geheim", Passwords(u"Falsch"), 0);
  EXPECT_NE(wrongPassword, 0);
  EXPECT_NE(wrongPassword, qvErrNoSuchTable);
  EXPECT_NE(Folder().TableDelete(u"Kaputt", Passwords({}), 0), 0);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Folder().TableDelete(u"Fehlt", Passwords({}), 0), qvErrNoSuchTable);
  EXPECT_EQ(Folder().TableDelete(u"Geheim", Passwords(u"Kennwort"), 0), 0);
  EXPECT_FALSE(HasFile("Geheim.qv1"));
  EXPECT_FALSE(HasFile("Geheim.x1"));
}

// A crash between making a new table's file and committing its blocks
// leaves a file of at most a header: it holds nothing, and deleting or
// overwriting the table removes it (a table recovery run again replaces its
// target tables that way).
TEST_F(FolderTableTest, AMainFileThatNeverHeldAHeaderIsDeleted)
{
  // The lengths run from an empty file over a torn header of 4 + 508 = 512 bytes and full blocks
  // of 4096 to 4 + 20476 = 20480 bytes, five times 4096. The zero bytes come from the counting
  // constructor, because a string literal would end at the first one.
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {{"Leer", ""},
               {"Angerissen", "QV!2" + std::string(508, 'x')},
               {"Genullt", std::string(4096, '\0')},
               {"NurKopf", "QV!2" + std::string(4092, '\0')},
               // The header, and the room of the first blocks still empty.
               {"KopfUndPlatz", "QV!2" + std::string(20476, '\0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string name = platform::Utf8ToUtf16(c.Name);
    std::ofstream(TempDir() / (std::string(c.Name) + ".qv1"), std::ios::binary) << c.Bytes;
    EXPECT_EQ(Folder().TableExists(name), 0);
    EXPECT_EQ(Folder().TableDelete(name, Passwords({}), 0), 0);
    EXPECT_FALSE(HasFile(std::string(c.Name) + ".qv1"));
    // The delete above removed the file, so it is written again to try the second way of getting
    // rid of it, creating with overwrite.
    std::ofstream(TempDir() / (std::string(c.Name) + ".qv1"), std::ios::binary) << c.Bytes;
    EXPECT_EQ(Create(name, true), 0);
    EXPECT_EQ(Nrs(name), std::vector<int32_t>{});
  }
}

TEST_F(FolderTableTest, RenamesEveryFileOrNone)
{
  ASSERT_EQ(Create(u"Drei", false, {}, 2), 0);
  Fill(u"Drei", {4, 5});
  ASSERT_EQ(Create(u"andere"), 0);
  EXPECT_EQ(Folder().TableRename(u"Drei", u"ANDERE", 0, Passwords({})), qvErrTableExists);
  EXPECT_EQ(Folder().TableRename(u"Fehlt", u"Neu", 0, Passwords({})), qvErrNoSuchTable);
  const std::vector<std::string> files = Files();
  // The table has three files, so a rename consists of three steps and the loop lets each one fail
  // once. With failing = 3, two files already carry the new name and have to be renamed back. The
  // fault strikes a single time, which lets those renames back succeed.
  for (int failing = 1; failing <= 3; ++failing) {
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, failing, EIO);
    EXPECT_EQ(Folder().TableRename(u"Drei", u"Neu", 0, Passwords({})), qvErrFileRename) << failing;
    // Disarmed before the directory is looked at, so that no leftover fault can hit a later step
    // or the next round.
    platform::TFileFaults::Disarm();
    EXPECT_EQ(Files(), files) << "rename " << failing << " failed";
  }
  ASSERT_EQ(Folder().TableRename(u"Drei.qv1", u"Neu", 0, Passwords({})), 0);
  for (const char* name : {"Neu.qv1", "Neu.x1", "Neu.x2"})
    EXPECT_TRUE(HasFile(name)) << name;
  EXPECT_EQ(Folder().TableExists(u"Drei"), qvErrObjNotFound);
  EXPECT_EQ(Nrs(u"Neu"), (std::vector<int32_t>{4, 5}));
}

TEST_F(FolderTableTest, AFailedRenameBackStillAnswersTheFailure)
{
  ASSERT_EQ(Create(u"Drei", false, {}, 2), 0);
  // The second rename fails, and so does every rename after it: the first
  // file cannot go back.
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, 2, EIO, true);
  EXPECT_EQ(Folder().TableRename(u"Drei", u"Neu", 0, Passwords({})), qvErrFileRename);
  platform::TFileFaults::Disarm();
  // The main file is renamed first, so it alone has the new name. The caller learns of the
  // original failure, and no file is lost even though the table is now split over two names.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Drei.x1", "Drei.x2", "Neu.qv1", "qvTrans.cfg"}));
}

// What a table swap leaves behind when its cleaning up, or its undo, could
// not finish: the table's old files under backup names and the intent file.
// Deleting, renaming or creating a table of that name first finishes it, so
// that the next open of the folder neither brings the old table back over
// the change nor deletes the only copy of a table still to be restored.
TEST_F(FolderTableTest, LeftoversOfATableSwapAreResolvedBeforeTheTableIsDeletedRenamedOrMade)
{
  // Builds the state on disk that an interrupted swap leaves: copies under the backup names and
  // the encoded intent file. With aKeepSource false the originals are removed as well, so the
  // backups are the only copy. T must be closed at this point, because the files are copied
  // directly.
  const auto backUp = [&](bool aKeepSource) {
    for (const char* extension : {".qv1", ".x1"}) {
      const std::filesystem::path from = TempDir() / ("T"s + extension);
      std::filesystem::copy_file(from, TempDir() / ("T_Backup"s + extension));
      if (!aKeepSource)
        std::filesystem::remove(from);
    }
    TqvTableSwap swap;
    swap.Folder = FolderPath();
    swap.SourceName = u"T";
    // The lists run in parallel: entry 0 is the main file and entry 1 the extra file in Source,
    // Backup, Target and Flags alike.
    swap.Source = {u"T.qv1", u"T.x1"};
    swap.Backup = {u"T_Backup.qv1", u"T_Backup.x1"};
    swap.Target = {u"_PACK.qv1", u"_PACK.x1"};
    swap.Flags = {qvSwapHasSource | qvSwapHasTarget, qvSwapHasSource | qvSwapHasTarget};
    const std::vector<uint8_t> bytes = qvEncodeTableSwap(swap);
    std::ofstream(TempDir() / "T.qvswap", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  // The swap completed: T holds the new rows {1, 2, 3}, the backup the old
  // ones {1, 2}.
  const auto completed = [&] {
    // The backup is taken between the two fills, so it holds {1, 2} while T goes on to {1, 2, 3}.
    // A wrong restore is therefore visible in the rows. An ASSERT failing in here leaves just the
    // lambda.
    ASSERT_EQ(Create(u"T", false, {}, 1), 0);
    Fill(u"T", {1, 2});
    backUp(true);
    Fill(u"T", {3});
  };
  // The swap was undone only half: T's files are under the backup names,
  // which are the only copy of {1, 2}.
  const auto pendingUndo = [&] {
    ASSERT_EQ(Create(u"T", false, {}, 1), 0);
    Fill(u"T", {1, 2});
    backUp(false);
  };
  const std::vector<std::string> noLeftovers{"qvTrans.cfg"};
  {
    SCOPED_TRACE("drop after a completed swap");
    completed();
    EXPECT_EQ(Folder().TableDelete(u"T", Passwords({}), 0), 0);
    // The restart opens the folder anew, which is when an intent file still lying there would be
    // acted upon. If the delete had left it, T would come back from its backup.
    RestartEngine();
    EXPECT_EQ(Folder().TableExists(u"T"), qvErrObjNotFound);
    EXPECT_EQ(Files(), noLeftovers);
  }
  {
    SCOPED_TRACE("rename after a completed swap");
    completed();
    EXPECT_EQ(Folder().TableRename(u"T", u"U", 0, Passwords({})), 0);
    RestartEngine();
    EXPECT_EQ(Folder().TableExists(u"T"), qvErrObjNotFound);
    EXPECT_EQ(Nrs(u"U"), (std::vector<int32_t>{1, 2, 3}));
    // Clears the folder for the next case and shows that neither backup nor intent file survived
    // the rename.
    EXPECT_EQ(Folder().TableDelete(u"U", Passwords({}), 0), 0);
    EXPECT_EQ(Files(), noLeftovers);
  }
  {
    SCOPED_TRACE("create over a pending undo");
    pendingUndo();
    // The undo is finished first, which brings T back, and only then is the name checked. In the
    // opposite order the name would look free and the new table would take the place of the rows
    // {1, 2}.
    EXPECT_EQ(Create(u"T"), qvErrTableExists);
    RestartEngine();
    EXPECT_EQ(Nrs(u"T"), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Folder().TableDelete(u"T", Passwords({}), 0), 0);
  }
  {
    SCOPED_TRACE("rename onto a pending undo");
    pendingUndo();
    ASSERT_EQ(Create(u"V"), 0);
    // The target name counts as taken although no file of T exists under its own name yet. V must
    // stay where it is, and T must return with its rows.
    EXPECT_EQ(Folder().TableRename(u"V", u"T", 0, Passwords({})), qvErrTableExists);
    RestartEngine();
    EXPECT_EQ(Nrs(u"T"), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Folder().TableExists(u"V"), 0);
  }
}

// Vetoes the before-event of one operation and records every event.
class TVetoExtender : public TqvBaseEngineExtender {
 public:
  // Attaching to the object happens in the base constructor. With aVeto 0 the tests use the
  // extender purely as a recorder.
  TVetoExtender(TqvExtendableServerObject* aObject, uint8_t aVeto)
      : TqvBaseEngineExtender(nullptr, aObject), fVeto(aVeto)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs) override
  {
    // Tables come and go as children of the folder (events 2 and 3).
    if (aEvent >= qvevTableCreate)
      Events.push_back(std::to_string(aEvent) + (aBefore ? "b" : "a"));
    // Only the before-event can stop an operation. The number is arbitrary but unlike the engine's
    // own codes used here, so the test can tell that it is passed through unchanged.
    return aBefore && aEvent == fVeto ? 4711 : 0;
  }
  std::vector<std::string> Events;

 private:
  uint8_t fVeto;
};

// Attaches a recorder to every root table the folder makes; the recorders
// write into one list, which outlives the tables.
class TTableEventsExtender : public TqvBaseEngineExtender {
 public:
  TTableEventsExtender(TqvExtendableServerObject* aFolder, std::vector<std::string>* aEvents)
      : TqvBaseEngineExtender(nullptr, aFolder), fEvents(aEvents)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs aArgs) override
  {
    // The argument count is checked before the first argument is read, and the cast skips children
    // that are not root tables. The new extender attaches itself to the table in its constructor,
    // so the pointer is not kept here.
    if (aEvent == qvevChildCreated && aArgs.size() == 1)
      if (auto* table = dynamic_cast<TqvServerRootTable*>(aArgs[0].AsObject()))
        new TTableEventsExtender(table, fEvents);
    if (aEvent == qvevTableFileOpened || aEvent == qvevTableOpened)
      fEvents->push_back(std::to_string(aEvent) + (aBefore ? "b" : "a"));
    return 0;
  }

 private:
  // Not owned. The list belongs to the test and must live until the last table and the folder's
  // extender are gone, since each of them may still write to it.
  std::vector<std::string>* fEvents;
};

TEST_F(FolderTableTest, ATableKeptOpenAfterItsCreationTellsOfItsOpeningAsItsFirstUseWould)
{
  std::vector<std::string> events;
  auto* extender = new TTableEventsExtender(&Folder(), &events);
  // First the reference: the table is created closed and then opened by its first use. The second
  // table is kept open at once and has to report the same events in the same order. The records
  // hold no table names, so the two lists can be compared directly.
  ASSERT_EQ(Folder().TableCreate(false, u"Kunden", qvTableKindFiles, TestDictionary(1).get(), 0, u"", false), 0);
  ASSERT_TRUE(OpenTestTable(Folder(), u"Kunden", u""));
  const std::vector<std::string> opened = events;
  EXPECT_FALSE(opened.empty());
  ASSERT_EQ(Folder().CloseInactiveTables(), 0);
  events.clear();
  ASSERT_EQ(Folder().TableCreate(false, u"Lieferanten", qvTableKindFiles, TestDictionary(1).get(), 0, u"", true), 0);
  EXPECT_EQ(events, opened);
  extender->Free();
}

TEST_F(FolderTableTest, AVetoStopsTheOperationAndAfterEventsComeOnlyOnSuccess)
{
  ASSERT_EQ(Create(u"Kunden"), 0);
  struct TCase {
    uint8_t Event;
    std::function<TqvErrorCode()> Operation;
  };
  // Without the veto each of these would succeed, as Kunden exists and Neu does not. The veto is
  // thus the sole reason for the failure, and Kunden is still there for the next case.
  const std::vector<TCase> cases{
      {qvevTableCreate, [&] { return Create(u"Neu"); }},
      {qvevTableRename, [&] { return Folder().TableRename(u"Kunden", u"Neu", 0, Passwords({})); }},
      {qvevTableDelete, [&] { return Folder().TableDelete(u"Kunden", Passwords({}), 0); }},
      {qvevTableEmpty, [&] { return Folder().TableEmpty(u"Kunden", Passwords({}), 0); }},
  };
  const std::vector<std::string> files = Files();
  for (const TCase& c : cases) {
    auto* extender = new TVetoExtender(&Folder(), c.Event);
    EXPECT_EQ(c.Operation(), 4711) << int(c.Event);
    EXPECT_EQ(extender->Events, std::vector<std::string>{std::to_string(c.Event) + "b"});
    EXPECT_EQ(Files(), files);
    // The extender must go before the next one is attached, or its veto would still be in force.
    extender->Free();
  }
  auto* extender = new TVetoExtender(&Folder(), 0);
  EXPECT_EQ(Folder().TableDelete(u"Fehlt", Passwords({}), 0), qvErrNoSuchTable);
  ASSERT_EQ(Folder().TableRename(u"Kunden", u"Neu", 0, Passwords({})), 0);
  // Event 24 is the delete, 22 the rename. The delete of a missing table announces itself but
  // fails, so there is a 24b without a 24a, while the rename that succeeds has both.
  EXPECT_EQ(extender->Events, (std::vector<std::string>{"24b", "22b", "22a"}));
  extender->Free();
}

TEST(TableMapperTest, OwnsItsObjectsAndRefusesDuplicates)
{
  struct TCounted : platform::TObject {
    explicit TCounted(int* aFreed) : Freed(aFreed) {}
    ~TCounted() override { ++*Freed; }
    int* Freed;
  };
  int freed = 0;
  {
    std::unique_ptr<TqvTableMapper, platform::TFreeObject> mapper(platform::Create<TqvTableMapper>());
    mapper->Add(u"Kunden", new TCounted(&freed));
    mapper->Add(u"Artikel", new TCounted(&freed));
    EXPECT_TRUE(mapper->Contains(u"KUNDEN"));
    EXPECT_FALSE(mapper->Contains(u"Lager"));
    // The mapper takes over the object with the call, even when it refuses it. A caller that freed
    // the object after the exception would free it twice.
    EXPECT_THROW(mapper->Add(u"kunden", new TCounted(&freed)), EqvBaseException);
    EXPECT_EQ(freed, 1) << "the refused object is freed";
    auto& list = mapper->Lock();
    // The entries are sorted by name, not by the order of adding: Artikel came second and stands
    // first. The list may be used only until Unlock.
    EXPECT_EQ(list.begin()->first, u"Artikel");
    mapper->Unlock();
  }
  // One object was freed on refusal and the other two go with the mapper, 1 + 2 = 3.
  EXPECT_EQ(freed, 3);
}

// Threads create, rename, list, read and close tables of one folder; every
// operation answers a code of its contract and the folder ends consistent.
TEST_F(FolderTableTest, ThreadsWorkingInOneFolder)
{
  TqvServerFolder& folder = Folder();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while the threads run. Everything
  // else is shared by reference and stays valid until the threads are joined.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::u16string own = u"T" + platform::IntToStr(t);
      const std::u16string moved = own + u"x";
      for (int i = 0; i < StressScale(8); ++i) {
        auto dict = TestDictionary();
        // The names T0 to T3 belong to one thread each, so creating, renaming and deleting them
        // must always succeed. Gemeinsam is fought over: there, finding it already made or just
        // open is a proper answer as well.
        const TqvErrorCode created = folder.TableCreate(true, own, qvTableKindFiles, dict.get(), 0, u"");
        const TqvErrorCode shared = folder.TableCreate(false, u"Gemeinsam", qvTableKindFiles, dict.get(), 0, u"");
        const TqvErrorCode renamed = folder.TableRename(own, moved, 0, Passwords({}));
        platform::TStringList list;
        const TqvErrorCode listed = folder.TableList(list);
        TqvItemPtr<TqvServerDataDict> read(qvNewItem<TqvServerDataDict>());
        const TqvErrorCode readCode = folder.ReadTableDictionary(u"Gemeinsam", Passwords({}), nullptr, read.get(), 0);
        const TqvErrorCode closed = folder.CloseInactiveTables();
        const TqvErrorCode deleted = folder.TableDelete(moved, Passwords({}), 0);
        if (created != 0 || (shared != 0 && shared != qvErrTableExists && shared != qvErrTableOpen) ||
            renamed != 0 || listed != 0 || (readCode != 0 && readCode != qvErrNoSuchTable) || closed != 0 ||
            deleted != 0)
          ++failures;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Each round deletes the renamed table it made, so just the shared one may remain, and no table
  // may be left open.
  EXPECT_EQ(List(), std::vector<std::u16string>{u"Gemeinsam"});
  EXPECT_EQ(folder.TableCount(), 0);
}

}  // namespace
}  // namespace qvsrServerFolder_test
}  // namespace quill::test
