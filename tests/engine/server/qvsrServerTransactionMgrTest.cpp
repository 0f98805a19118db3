// The folder's transaction counter file on real folders, and a transaction
// over two tables of a folder, reopened by a second engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/server/qvsrServerTransactionMgr.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvsrBufferManager.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "engine/storage/qvsrJournalEngineBase.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"

namespace quill::test {
namespace qvsrServerTransactionMgr_test {
namespace {

// Works on the counter file from outside the engine: its bytes and time stamp are written directly
// and table headers are read from disk, while the engine shows what it made of them. A test stops
// the engine, changes the files, starts a new engine and calls Folder(), and the folder is opened
// there, so the counter is loaded at that moment. Faults therefore have to be armed between
// StartServerEngine and that first Folder() call.
class CounterFileTest : public ServerFolderTest {
 protected:
  // Two tables with committed records.
  void MakeTables()
  {
    for (const char16_t* name : {u"Kunden", u"Artikel"}) {
      ASSERT_EQ(Folder().TableCreate(false, name, qvTableKindFiles, TestDictionary().get(), 0, u""), 0);
      TRootTablePtr table = OpenTestTable(Folder(), name);
      ASSERT_TRUE(table);
      // The outermost Commit or Rollback frees the transaction, so there is no delete here and the
      // pointer must not be used afterwards.
      auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
      InsertRecords(*transaction, *table, {1, 2});
      transaction->Commit();
    }
  }
  int64_t HeaderLSN(const std::string& aName) const
  {
    std::ifstream file(TempDir() / aName, std::ios::binary);
    // The buffer starts zeroed, so a missing file yields 0 instead of garbage. The LSN is taken
    // from bytes 8 to 15 of the table file.
    uint8_t data[16] = {};
    file.read(reinterpret_cast<char*>(data), 16);
    return ReadI64(data + 8);
  }
  int64_t HighestHeaderLSN() const { return std::max(HeaderLSN("Kunden.qv1"), HeaderLSN("Artikel.qv1")); }
  std::string Counter() const
  {
    // A missing file reads as an empty string, which lets callers compare the state before and
    // after without asking first whether the file exists.
    std::ifstream file(TempDir() / "qvTrans.cfg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  void WriteCounter(const std::string& aBytes) const
  {
    std::ofstream(TempDir() / "qvTrans.cfg", std::ios::binary | std::ios::trunc) << aBytes;
  }
  static std::string Bytes(int64_t aValue)
  {
    // Lowest byte first: 258 becomes 02 01 followed by six zero bytes. The shift works on the
    // unsigned value, so a negative number would not drag its sign along.
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
      bytes[size_t(i)] = char(uint64_t(aValue) >> (8 * i));
    return bytes;
  }
  // Sets the counter file's modification time aSeconds after the table
  // file's.
  void ShiftCounterTime(int64_t aSeconds) const
  {
    // Kunden.qv1 alone is the reference, although Artikel.qv1 is written after it; the shift has
    // to be large enough to cover the gap between the two.
    struct stat table{};
    ASSERT_EQ(::stat((TempDir() / "Kunden.qv1").c_str(), &table), 0);
    // Access and modification time get the same value. The nanoseconds are dropped, so a shift of
    // 0 could still leave the counter file up to a second older than the table.
    struct timespec times[2] = {{table.st_mtim.tv_sec + aSeconds, 0}, {table.st_mtim.tv_sec + aSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (TempDir() / "qvTrans.cfg").c_str(), times, 0), 0);
  }
};

TEST_F(CounterFileTest, TheCounterNeverFallsBelowTheTables)
{
  MakeTables();
  struct TCase {
    const char* Name;
    std::function<void(int64_t aHighest)> Prepare;
    // The counter the file gave; 0: recomputed from the tables.
    std::function<int64_t(int64_t aHighest)> Loaded;
  };
  // A null Loaded stands for a counter rebuilt from the table headers, which is the highest LSN
  // plus 1. The file counts when it has exactly 8 bytes and is not older than the table. In the
  // 9-byte case the first eight bytes would decode to h + 50, so a reader that ignored the size
  // would be noticed.
  const std::vector<TCase> cases{
      {"no file", [&](int64_t) { std::filesystem::remove(TempDir() / "qvTrans.cfg"); }, nullptr},
      {"7 bytes", [&](int64_t) { WriteCounter(std::string(7, '\x01')); }, nullptr},
      {"9 bytes", [&](int64_t h) { WriteCounter(Bytes(h + 50) + "x"); }, nullptr},
      {"older than a table",
       [&](int64_t h) {
         // The value itself is plausible, being 50 ahead of the tables, so the time stamp is the
         // one thing that can get the file turned down.
         WriteCounter(Bytes(h + 50));
         ShiftCounterTime(-2 * 3600);
       },
       nullptr},
      {"trusted and ahead",
       [&](int64_t h) {
         WriteCounter(Bytes(h + 50));
         ShiftCounterTime(60);
       },
       [](int64_t h) { return h + 50; }},
      {"trusted but stale",
       [&](int64_t) {
         // The loaded counter stays 2, yet the buffer manager's last LSN must still end up above
         // the table headers: loading a value and raising the LSN are checked separately below.
         WriteCounter(Bytes(2));
         ShiftCounterTime(60);
       },
       [](int64_t) { return int64_t(2); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The engine has to be gone before the headers are read and the counter file is replaced,
    // because a folder writes its counter when it is freed and would overwrite the prepared bytes.
    fEngine.reset();
    const int64_t highest = HighestHeaderLSN();
    // Guards the comparisons below: unreadable table files would give 0 and make them meaningless.
    ASSERT_GT(highest, 1);
    c.Prepare(highest);
    fEngine = StartServerEngine();
    TqvServerTransactionMgr* manager = Folder().GetTransactionMgr();
    EXPECT_FALSE(Folder().IsReadOnly());
    EXPECT_EQ(manager->GetLoadedCounter(), c.Loaded ? c.Loaded(highest) : highest + 1);
    EXPECT_GT(fEngine->GetBufferManager()->GetLastLSN(), highest);
    EXPECT_EQ(Counter().size(), 8u);
    // A new transaction's LSN is above every table's.
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    EXPECT_GT(transaction->GetLSN(), highest);
    transaction->Rollback();
  }
  // The file holds the next LSN when the folder goes.
  TqvBufferManager* manager = fEngine->GetBufferManager();
  // The buffer manager belongs to the engine and outlives the folder, so its pointer is fetched
  // first and can still be asked for the LSN afterwards.
  Folder().Free();
  EXPECT_EQ(Counter(), Bytes(manager->GetLastLSN()));
}

TEST_F(CounterFileTest, JournalsAreNamedInTheFolder)
{
  TqvServerTransactionMgr* manager = Folder().GetTransactionMgr();
  EXPECT_EQ(manager->JournalName(7), FolderPath() + u"7.q$2");
  // The number goes into the name as an unsigned 32-bit value, so -1 turns into 4294967295 and no
  // minus sign appears in a file name.
  EXPECT_EQ(manager->JournalName(-1), FolderPath() + u"4294967295.q$2");
  TqvJournalEnginePtr journal = manager->CreateJournal(12);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->FileName(), FolderPath() + u"12.q$2");
  // Both sides are converted to the common base TClass so that the same kind of pointer is
  // compared; the journal must be of exactly this class, not of one derived from it.
  EXPECT_EQ(static_cast<const platform::TClass*>(&journal->ClassType()), static_cast<const platform::TClass*>(qvGetJournalEngineClass()));
}

TEST_F(CounterFileTest, InMemoryFoldersHaveNoCounterAndNoJournals)
{
  TqvServerFolder* memory = fEngine->OpenFolder(u"#Speicher");
  EXPECT_TRUE(memory->IsInMemory());
  EXPECT_EQ(memory->GetTransactionMgr()->GetLoadedCounter(), 1);
  EXPECT_EQ(memory->GetTransactionMgr()->CreateJournal(1), nullptr);
  EXPECT_FALSE(platform::FileExists(u"#Speicher/qvTrans.cfg"));
  // Folder() must not be called before this restart: opening the folder on disk would create
  // qvTrans.cfg, and the empty listing below would fail.
  RestartEngine(qvServerOption(TqvServerEngineOption::seoInMemOnly));
  EXPECT_TRUE(Folder().IsInMemory());
  EXPECT_EQ(Files(), std::vector<std::string>{}) << "nothing written to the directory";
}

TEST_F(CounterFileTest, AWriteProtectedFolderOpensReadOnly)
{
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into write-protected folders";
  MakeTables();
  fEngine.reset();
  const int64_t highest = HighestHeaderLSN();
  // Removing a directory entry needs write permission on the directory, so this has to come before
  // the chmod. Mode 0555 still lets the table headers be read.
  std::filesystem::remove(TempDir() / "qvTrans.cfg");
  ASSERT_EQ(::chmod(TempDir().c_str(), 0555), 0);
  fEngine = StartServerEngine();
  EXPECT_TRUE(Folder().IsReadOnly());
  EXPECT_EQ(Folder().GetTransactionMgr()->GetLoadedCounter(), highest + 1);
  EXPECT_EQ(Folder().GetTransactionMgr()->CreateJournal(1), nullptr);
  EXPECT_EQ(Folder().TableCreate(false, u"Neu", qvTableKindFiles, TestDictionary().get(), 0, u""), qvErrReadOnlyDb);
  // The engine goes while the directory is still protected, so freeing the folder is covered as
  // well: it must not leave a counter file behind.
  fEngine.reset();
  ::chmod(TempDir().c_str(), 0755);
  EXPECT_FALSE(HasFile("qvTrans.cfg"));
}

// The same fallback wherever the process runs: the counter file cannot be
// created (the file system refuses the new entry).
TEST_F(CounterFileTest, AFolderWhoseCounterCannotBeCreatedOpensReadOnly)
{
  MakeTables();
  fEngine.reset();
  const int64_t highest = HighestHeaderLSN();
  std::filesystem::remove(TempDir() / "qvTrans.cfg");
  fEngine = StartServerEngine();
  // Armed after the engine has started and disarmed right after the folder is open, so the refusal
  // hits the opening and none of the later checks.
  platform::TFileFaults::FailOperation(platform::TFileOpKind::fokEntry, 1, EACCES, true);
  TqvServerFolder& folder = Folder();
  platform::TFileFaults::Disarm();
  EXPECT_TRUE(folder.IsReadOnly());
  EXPECT_EQ(folder.GetTransactionMgr()->GetLoadedCounter(), highest + 1);
  EXPECT_GT(fEngine->GetBufferManager()->GetLastLSN(), highest);
  EXPECT_EQ(folder.GetTransactionMgr()->CreateJournal(1), nullptr);
  EXPECT_EQ(folder.TableCreate(false, u"Neu", qvTableKindFiles, TestDictionary().get(), 0, u""), qvErrReadOnlyDb);
  fEngine.reset();
  EXPECT_FALSE(HasFile("qvTrans.cfg"));
}

// A read that fails while the counter is loaded (the counter file or a
// table header) could hide a higher LSN: the folder opens read-only and
// the counter file keeps its bytes.
TEST_F(CounterFileTest, AFolderWhoseCounterOrTablesCannotBeReadOpensReadOnly)
{
  MakeTables();
  for (bool keepCounter : {true, false}) {
    // With the counter file kept and newer than the table, loading has a file it would accept;
    // without it, loading depends on the table headers. Both ways must end read-only.
    SCOPED_TRACE(keepCounter ? "counter file kept" : "no counter file");
    fEngine.reset();
    if (keepCounter)
      ShiftCounterTime(60);
    else
      std::filesystem::remove(TempDir() / "qvTrans.cfg");
    // Empty when the file was removed, so the comparison after the engine is gone also proves that
    // no new counter file was made.
    const std::string counter = Counter();
    fEngine = StartServerEngine();
    platform::TFileFaults::FailOperation(platform::TFileOpKind::fokRead, 1, EIO, true);
    TqvServerFolder& folder = Folder();
    platform::TFileFaults::Disarm();
    EXPECT_TRUE(folder.IsReadOnly());
    EXPECT_EQ(folder.TableCreate(false, u"Neu", qvTableKindFiles, TestDictionary().get(), 0, u""), qvErrReadOnlyDb);
    fEngine.reset();
    EXPECT_EQ(Counter(), counter);
    // Readable again, the folder opens for writing.
    fEngine = StartServerEngine();
    // The read-only state belongs to that one opening and is not stored: a new engine without the
    // fault starts afresh.
    EXPECT_FALSE(Folder().IsReadOnly());
  }
}

// Two tables made by the folder, one encrypted by default through its
// password; one transaction writes both; a second engine reads them back.
class EndToEndTest : public ServerFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndTest, ATransactionOverTwoTablesOfAFolder)
{
  const bool commit = GetParam();
  ASSERT_EQ(Folder().TableCreate(false, u"Kunden", qvTableKindFiles, TestDictionary().get(), 0, u""), 0);
  ASSERT_EQ(Folder().TableCreate(false, u"Geheim", qvTableKindFiles, TestDictionary().get(), 0, u"Kennwort"), 0);
  int64_t lsns[2] = {};
  {
    TRootTablePtr kunden = OpenTestTable(Folder(), u"Kunden");
    TRootTablePtr geheim = OpenTestTable(Folder(), u"Geheim", u"Kennwort");
    ASSERT_TRUE(kunden && geheim);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *kunden, {1, 2, 3});
    InsertRecords(*transaction, *geheim, {10, 20});
    if (commit)
      transaction->Commit();
    else
      transaction->Rollback();
    // Read after the transaction has ended but while the tables are open. The check at the end
    // needs both values to show that LSNs keep rising across a restart.
    lsns[0] = kunden->GetTableLSN(nullptr);
    lsns[1] = geheim->GetTableLSN(nullptr);
  }
  const std::vector<std::string> files = Files();
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& aName) { return aName.ends_with(".q$2"); }),
            0)
      << "no journal left behind";
  RestartEngine();
  // The names are spelled in a different letter case than at creation, so this also checks that
  // table lookup ignores case; the password is given unchanged.
  TRootTablePtr kunden = OpenTestTable(Folder(), u"kunden");
  TRootTablePtr geheim = OpenTestTable(Folder(), u"GEHEIM", u"Kennwort");
  ASSERT_TRUE(kunden && geheim);
  EXPECT_EQ(geheim->GetFile(0)->GetEncryptionEngineName(), qvDefaultTableEncryption);
  EXPECT_EQ(geheim->GetPassword(), u"Kennwort");
  EXPECT_EQ(kunden->GetFile(0)->GetEncryptionEngineName(), u"");
  if (commit) {
    EXPECT_EQ(ReadNrs(*kunden), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(ReadNrs(*geheim), (std::vector<int32_t>{10, 20}));
  } else {
    EXPECT_EQ(ReadNrs(*kunden), std::vector<int32_t>{});
    EXPECT_EQ(ReadNrs(*geheim), std::vector<int32_t>{});
  }
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  EXPECT_GT(transaction->GetLSN(), std::max(lsns[0], lsns[1]));
  transaction->Rollback();
}

INSTANTIATE_TEST_SUITE_P(CommitOrRollback, EndToEndTest, ::testing::Bool());

// A commit whose table files fail to be written once its journal is
// complete is reported failed, and nobody sees its records: neither other
// readers of the open table nor the folder after its recovery. When the
// files cannot even be set back (their sync failed, which is never retried
// as a success), the table refuses to be read until then.
class FailedCommitTest : public ServerFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedCommitTest, ShowsNoneOfItsRecords)
{
  const bool syncFails = GetParam();
  ASSERT_EQ(Folder().TableCreate(false, u"Posten", qvTableKindFiles, TestDictionary().get(), 0, u""), 0);
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"Posten");
    ASSERT_TRUE(table);
    auto* first = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*first, *table, {1, 2});
    first->Commit();
    auto* failing = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*failing, *table, {3, 4});
    // No deferred sync falls into the commit. Its journal is written in one
    // piece and synced; then come the table's files.
    const bool flushThread = qvStopFlushThread();
    // The count of 2 skips the journal's own write or sync, which is the first of its kind, and
    // fails the first one on the table's files.
    platform::TFileFaults::FailOperation(syncFails ? platform::TFileOpKind::fokSync : platform::TFileOpKind::fokWrite,
                                         2, EIO);
    // Stays 0 if Commit does not throw, so a commit wrongly reported as successful fails the check
    // on the code below.
    TqvErrorCode code = 0;
    try {
      failing->Commit();
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
    }
    // Disarmed before the flush thread runs again and before the table is read, so neither can run
    // into the fault.
    platform::TFileFaults::Disarm();
    if (flushThread)
      qvStartFlushThread();
    EXPECT_EQ(code, qvErrWriteErr);
    if (syncFails) {
      try {
        ReadNrs(*table);
        ADD_FAILURE() << "the table was read";
      } catch (const EqvBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), qvErrWriteErr);
        EXPECT_NE(e.GetErrorMessage().find(u"must be recovered before it can be read again"), std::u16string::npos);
      }
    } else {
      EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{1, 2}));
    }
  }
  RestartEngine();
  // Recovery works on the folder path and has to run before the table is opened, so that the table
  // is read from files already set back.
  Tqv1xRollbackJournalEngine::ClassInfo.Recover(FolderPath());
  TRootTablePtr table = OpenTestTable(Folder(), u"Posten");
  ASSERT_TRUE(table);
  EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(WriteOrSyncFails, FailedCommitTest, ::testing::Bool());

// A table with a nested table: the child table lives in the root's files,
// with engines of its own on its sub-headers.
TEST_F(EndToEndTest, AChildTableKeepsItsRecordsInTheRootsFiles)
{
  // Registered with TEST_F on a parameterized fixture, so it runs once and must not call
  // GetParam().
  TqvItemPtr<TqvServerDataDict> dict = TestDictionary(1);
  TqvNestedTableDescriptor* nested = dict->GetTablesDescriptor()->AddTable(u"Positionen");
  nested->GetFieldsDescriptor()->AddField(u"Menge", u"", qvtInt32, 0, 0, true);
  nested->AddRecordDescriptor();
  TqvNestedTableDescriptor* notes = dict->GetTablesDescriptor()->AddTable(u"Notizen");
  notes->GetFieldsDescriptor()->AddField(u"Text", u"", qvtNullString, 20, 0, false);
  notes->AddRecordDescriptor();
  ASSERT_EQ(Folder().TableCreate(false, u"Auftrag", qvTableKindFiles, dict.get(), 0, u""), 0);
  auto childNumbers = [](TqvServerBaseTable& aChild) {
    std::vector<int32_t> numbers;
    TqvFieldsDescriptor* fields = aChild.GetDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    // The reference number is both input and output: 0 asks for the first record, each call moves
    // on to the next, and 0 coming back means there are no more.
    for (TqvRefNr refNr = 0;;) {
      aChild.GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      uint8_t data[4] = {};
      bool isNull = false;
      fields->GetRecordFieldData(0, record.data(), data, isNull);
      numbers.push_back(int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                uint32_t(data[3]) << 24));
    }
    return numbers;
  };
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->GetChildCount(), 2);
    TqvServerBaseTable& child = *table->GetChild(0);
    EXPECT_EQ(child.GetFullName(), u"Auftrag:Positionen");
    EXPECT_EQ(child.GetRoot(), table.get());
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *table, {1});
    TqvFieldsDescriptor* fields = child.GetDescriptor()->GetFieldsDescriptor();
    for (int32_t menge : {5, 7}) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      // Just the low byte is filled, so the values in the list must stay between 0 and 255.
      const uint8_t data[4] = {uint8_t(menge), 0, 0, 0};
      fields->SetRecordFieldData(0, record.data(), data);
      TqvRefNr refNr = 0;
      child.GetRecordEngine()->AddRecord(transaction, refNr, record.data());
    }
    transaction->Commit();
    // One root plus two children gives 3; checked inside the block because the table has to be
    // open to be counted.
    EXPECT_EQ(fEngine->GetTableCount(), 3) << "the children count as tables";
  }
  RestartEngine();
  TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->GetChildCount(), 2);
  EXPECT_EQ(childNumbers(*table->GetChild(0)), (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(ReadNrs(*table), std::vector<int32_t>{1});

  // Child paths.
  TqvServerBaseTable* found = nullptr;
  ASSERT_EQ(table->FindChild(u"positionen", found), 0);
  EXPECT_EQ(found, table->GetChild(0));
  // The path is walked step by step with a colon between steps: ".." leads from Positionen to
  // Auftrag, then Notizen is looked up there. The object is chosen before the call overwrites
  // found.
  ASSERT_EQ(found->FindChild(u"..:Notizen", found), 0);
  EXPECT_EQ(found, table->GetChild(1)) << "a sibling through the parent";
  ASSERT_EQ(table->FindChild(u".", found), 0);
  EXPECT_EQ(found, table.get());
  // FindChild answers with a code instead of throwing; the message text is fetched from the
  // pending error, so it must be read before another call replaces it.
  auto pending = [] {
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return text;
  };
  EXPECT_EQ(table->FindChild(u"..", found), qvErrNoSuchTable);
  // A failed search clears the result, so the pointer from the previous successful search does not
  // survive.
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(pending(), std::u16string(qvStandardTextMarker) + u" No parent for table \"Auftrag\"");
  // The first step succeeds and the second fails, so the message names the table reached by then,
  // Auftrag:Positionen, and not the one the search began at.
  EXPECT_EQ(table->FindChild(u"Positionen:Fehlt", found), qvErrNoSuchTable);
  EXPECT_EQ(pending(), std::u16string(qvStandardTextMarker) +
                           u" No child table called \"Fehlt\" in table \"Auftrag:Positionen\"");
}

}  // namespace
}  // namespace qvsrServerTransactionMgr_test
}  // namespace quill::test
