// Pack, restructure and table copy through the server database: the rows,
// BLOBs, keys and child records that come out, the refusals, cancellation at
// every progress report, an engine stop during a pack, and the table swap in
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/foundation/schema/qvsdValidationDescriptors.h"
#include "engine/foundation/schema/qvsdTableDescriptor.h"
#include "engine/mappers/qvsdRecordMapperDescriptor.h"
#include "engine/mappers/qvsdTableMapperDescriptor.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTasks.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/RestructureTestSupport.h"

namespace quill::test {
namespace qvsrServerRestructure_test {
namespace {

using namespace std::chrono_literals;

// The file_size overload without an error code throws when the file is missing, so a lost table
// file fails the test instead of yielding a size that a comparison could accept.
int64_t SizeOf(const std::filesystem::path& aPath)
{
  return int64_t(std::filesystem::file_size(aPath));
}

class ServerRestructureTest : public RestructureTest {
 protected:
  std::filesystem::path MainFile(const std::string& aName) const { return TempDir() / (aName + ".qv1"); }
  // Looks for the marks of a working table, a backup and a swap intent in the file names. It holds
  // after success, failure and cancellation alike, so the tests call it whatever the task's result
  // was.
  void ExpectNoLeftovers()
  {
    EXPECT_TRUE(FilesWith("_pack").empty());
    EXPECT_TRUE(FilesWith("_rest").empty());
    EXPECT_TRUE(FilesWith("_backup").empty());
    EXPECT_TRUE(FilesWith(".qvswap").empty());
  }
};

TEST_F(ServerRestructureTest, APackDropsDeletedSpaceAndKeepsRowsBlobsAndKeys)
{
  // The later checks compare with the model that WriteTable returns, not with the rows handed in.
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Aufgaben", TaskDictionary().get(), MakeRows(400), 3);
  // Taken before the pack, because the strict comparison further down is what proves that space
  // was given back; equal rows alone would also pass for a pack that did nothing.
  const int64_t before = SizeOf(MainFile("Aufgaben"));
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDatabase->TablePack(u"Aufgaben", u"", task), 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(WaitResult(task), 0);
  bool finished = false;
  TqvTaskStatus status;
  // The status has to be read before Free. Done counts the records the task carried over, so it
  // must match the rows of the model.
  task->GetStatus(finished, status);
  EXPECT_EQ(status.Done, model.size());
  task->Free();
  ExpectNoLeftovers();
  EXPECT_LT(SizeOf(MainFile("Aufgaben")), before);
  TRootTablePtr table = OpenTestTable(Folder(), u"Aufgaben");
  ASSERT_TRUE(table);
  EXPECT_EQ(ReadRows(*table), model);
  EXPECT_TRUE(IndexMatches(*fEngine, *table, model));
}

// Each refusal must come from the call itself: no task is handed out, no working table is created
// and the rows stay as they were.
TEST_F(ServerRestructureTest, TheRefusalsOfAPack)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(20), 0);
  TqvAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(fDatabase->TablePack(u"", u"", task), qvErrNoSuchTable);
  EXPECT_EQ(fDatabase->TablePack(u"Fehlt", u"", task), qvErrNoSuchTable);
  EXPECT_EQ(task, nullptr);
  {
    // Another user holds the table open.
    TRootTablePtr open = OpenTestTable(Folder(), u"T");
    ASSERT_TRUE(open);
    // AddUser counts a user on the table, and the pack is refused while that count stands.
    // RemoveUser takes it back before the handle goes out of scope, so the later checks meet a
    // table without users.
    open->AddUser();
    EXPECT_EQ(fDatabase->TablePack(u"T", u"", task), qvErrNeedExclAccess);
    open->RemoveUser();
  }
  EXPECT_TRUE(FilesWith("_pack").empty()) << "nothing created";
  // A read-only database.
  TqvAbstractDatabase* readOnly = nullptr;
  // This database lies on the same folder as fDatabase and T has no user any more, so only the way
  // it was opened can account for the refusal.
  ASSERT_EQ(fSession->DatabaseOpen(readOnly, u"Path", FolderPath(), nullptr, 0, 1, 0), 0);
  EXPECT_EQ(readOnly->TablePack(u"T", u"", task), qvErrReadOnlyDb);
  EXPECT_EQ(Rows(u"T"), model);
}

// From its preparation to its end a pack or restructure holds its source
// alone: another session's cursor is refused with 10253, read-write or
// read-only, and the task then swaps the table in; afterwards the table
// opens as before.
TEST_F(ServerRestructureTest, ATaskHoldsItsSourceExclusivelyUntilItEnds)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(20), 0);
  TqvServerSession* other = nullptr;
  {
    TqvAbstractSession* session = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"Bernd", u"", u"127.0.0.1", 0), 0);
    other = static_cast<TqvServerSession*>(session);
  }
  TqvServerDatabase* database = OpenDatabase(FolderPath(), other);
  ASSERT_NE(database, nullptr);
  // The pack goes first because it keeps the layout. The restructure then starts from the table
  // the pack swapped in, which also shows that the first task let go of its hold.
  for (bool restructure : {false, true}) {
    SCOPED_TRACE(restructure ? "restructure" : "pack");
    TqvServerRestructureTaskInfo* task = nullptr;
    // The prepare functions are called directly because they return a task that has not started.
    // That gives a quiet moment in which the source must already be held, before any record is
    // copied.
    ASSERT_EQ(restructure ? qvPrepareTableRestructure(fSession, &Folder(), u"T", Passwords(u""),
                                                      WiderDictionary().get(), nullptr, task)
                          : qvPrepareTablePack(fSession, &Folder(), u"T", Passwords(u""), task),
              0);
    struct TOpenCase {
      uint8_t OpenMode;
      uint8_t ShareMode;
    };
    for (const TOpenCase& c : {TOpenCase{2, 1}, TOpenCase{0, 1}, TOpenCase{0, 0}, TOpenCase{2, 0}}) {
      TqvAbstractCursor* cursor = nullptr;
      EXPECT_EQ(database->CursorOpen(cursor, u"T", u"", c.OpenMode, c.ShareMode, 0, false), qvErrNeedExclAccess)
          << int(c.OpenMode) << "/" << int(c.ShareMode);
      // There is a cursor here only if the expectation above failed. Freeing it keeps that one
      // failure from holding T open for the rest of the round.
      if (cursor)
        cursor->Free();
    }
    ASSERT_EQ(qvStartServerTask(task), 0);
    EXPECT_EQ(WaitResult(task), 0);
    task->Free();
    ExpectNoLeftovers();
    // The same open that was refused before must now succeed. The cursor is freed at the end of
    // the round, since the next preparation needs T without a user.
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(database->CursorOpen(cursor, u"T", u"", 2, 1, 0, false), 0);
    int32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(size_t(count), model.size());
    cursor->Free();
  }
  other->Free();
}

TEST_F(ServerRestructureTest, APackBesideAnEarlierPackTableUsesTheNextName)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(30), 4);
  // Occupies the name a pack would take first, so the preparation has to move on to _PACK1.
  WriteTable(*fEngine, Folder(), u"_PACK", TaskDictionary().get(), MakeRows(2), 0);
  TqvServerRestructureTaskInfo* task = nullptr;
  ASSERT_EQ(qvPrepareTablePack(fSession, &Folder(), u"T", Passwords(u""), task), 0);
  // TableExists answers an error code, so 0 means the table is there. The check sits between
  // preparation and start because _PACK1 exists under that name only until the task has ended;
  // afterwards the answer must not be 0.
  EXPECT_EQ(Folder().TableExists(u"_PACK1"), 0);
  ASSERT_EQ(qvStartServerTask(task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  task->Free();
  EXPECT_NE(Folder().TableExists(u"_PACK1"), 0);
  EXPECT_EQ(Rows(u"_PACK"), MakeRows(2)) << "the earlier table is left alone";
  EXPECT_EQ(Rows(u"T"), model);
}

TEST_F(ServerRestructureTest, ARestructureConvertsEveryRecordAndChildRecord)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true).get(),
                                             MakeRows(120, 100), 5);
  TqvAbstractTaskInfo* task = nullptr;
  // With nullptr as the mapping the engine pairs the old and new fields itself. The largest Prio
  // is 120 * 100 = 12000, which fits both widths, so no record can fail here.
  ASSERT_EQ(fDatabase->TableRestructure(u"Auftrag", u"", WiderDictionary().get(), nullptr, false, task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  task->Free();
  ExpectNoLeftovers();
  TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
  ASSERT_TRUE(table);
  TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
  ASSERT_EQ(fields->GetFieldCount(), 5);
  EXPECT_EQ(fields->GetField(fields->IndexOfField(u"Prio"))->GetType(), qvtInt32);
  EXPECT_EQ(ReadRows(*table), model) << "Prio converted from 16 to 32 bits";
  EXPECT_TRUE(IndexMatches(*fEngine, *table, model));
  // The expected child values come from the full range of row numbers and not from the model,
  // because the model lacks the deleted parents whose child records are still carried over.
  std::vector<int32_t> menge;
  for (int32_t nr = 1; nr <= 120; ++nr)
    menge.push_back(nr);
  EXPECT_EQ(ReadChildValues(*table), menge) << "every child record, deleted parents or not";
  ASSERT_EQ(table->GetChildCount(), 1);
  EXPECT_EQ(table->GetChild(0)->GetDescriptor()->GetFieldsDescriptor()->GetFieldCount(), 2);
}

TEST_F(ServerRestructureTest, ARestructureWhoseMappingFailsLeavesTheSourceIntact)
{
  // From record 33 on, the Prio values do not fit the new 16-bit field.
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true, qvtInt32).get(), MakeRows(60, 1000), 0);
  TqvAbstractTaskInfo* task = nullptr;
  // The call succeeds although the data cannot be converted: the values are only met while the
  // task maps records. Row 32 still fits with 32 * 1000 = 32000, row 33 gives 33000 and exceeds
  // 32767, so the error arrives as the task's result.
  ASSERT_EQ(fDatabase->TableRestructure(u"Auftrag", u"", WiderDictionary(qvtInt16).get(), nullptr, false, task), 0);
  // The checking mapper refuses the value (10002).
  EXPECT_EQ(WaitResult(task), qvErrInvalidFieldXForm);
  task->Free();
  ExpectNoLeftovers();
  TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetDictionary()->GetFieldsDescriptor()->GetFieldCount(), 4) << "the old dictionary";
  EXPECT_EQ(ReadRows(*table), model);
}

// The SQL engine's way: the inner operation with its own mapping (a column
// renamed), and the task's Execute run by the caller itself.
TEST_F(ServerRestructureTest, ARestructureWithARenamedColumnRunBySqlItself)
{
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true).get(), MakeRows(40), 6);
  TqvItemPtr<TqvServerDataDict> dict = WiderDictionary();
  TqvFieldsDescriptor* fields = dict->GetFieldsDescriptor();
  // The rename has to come before MapByName. With Name gone from the target, matching by name
  // cannot pair this column, and the explicit field mapper below supplies the pair Name to Titel.
  fields->GetField(fields->IndexOfField(u"Name"))->SetName(u"Titel");
  // A second dictionary built like the stored one stands in for the source side, so the mapping
  // can be made without opening the table.
  TqvItemPtr<TqvServerDataDict> source = TaskDictionary(true);
  // The test keeps ownership of the mapping and the dictionary. Both live to the end of the test
  // and so outlast Execute, which runs with the raw pointers given to InternalTableRestructure.
  std::unique_ptr<TqvTableMapperDescriptor> mapping(platform::Create<TqvTableMapperDescriptor>());
  mapping->MapByName(source.get(), dict.get(), dlaFail);
  mapping->GetFieldsMapper()->AddFieldMapper(u"Name", u"Titel", dlaFail);
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDatabase->InternalTableRestructure(u"Auftrag", dict.get(), mapping.get(), task), 0);
  auto* restructure = static_cast<TqvServerTaskInfo*>(task);
  // Execute does the whole work on the calling thread. The task is finished when it returns, so
  // the status is read at once and there is no wait.
  restructure->Execute();
  bool finished = false;
  TqvTaskStatus status;
  restructure->GetStatus(finished, status);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ResultCode, 0);
  restructure->Free();
  ExpectNoLeftovers();
  TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
  ASSERT_TRUE(table);
  TqvFieldsDescriptor* stored = table->GetDictionary()->GetFieldsDescriptor();
  ASSERT_GE(stored->IndexOfField(u"Titel"), 0);
  EXPECT_LT(stored->IndexOfField(u"Name"), 0);
  std::vector<uint8_t> record(size_t(stored->GetRecordLength()));
  std::vector<std::string> titles;
  // The same variable goes in as the last record read and comes out as the next one. 0 serves both
  // as the start of the walk and as the sign that no record is left.
  for (TqvRefNr refNr = 0;;) {
    table->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
    if (refNr == 0)
      break;
    // A new zero-filled buffer for each record makes the text end at a zero byte, without remains
    // of a longer title read before it.
    std::vector<char> text(64, 0);
    bool isNull = false;
    stored->GetRecordFieldData(stored->IndexOfField(u"Titel"), record.data(), text.data(), isNull);
    titles.push_back(text.data());
  }
  // Both lists are sorted because the walk follows the record numbers, and their order need not be
  // the order of the model.
  std::sort(titles.begin(), titles.end());
  std::vector<std::string> expected;
  for (const TRow& row : model)
    expected.push_back(row.Name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(titles, expected);
}

// A validation rule in the new dictionary is applied to the records being copied, and one
// violation ends the task with the source unchanged.
TEST_F(ServerRestructureTest, TheTargetsValidationsRunOnEveryRecord)
{
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true).get(), MakeRows(80, 100), 0);
  TqvItemPtr<TqvServerDataDict> dict = WiderDictionary();
  // Prio at most 5000: rows above 50 break the rule.
  TqvFieldDescriptor* prio = dict->GetFieldsDescriptor()->GetField(dict->GetFieldsDescriptor()->IndexOfField(u"Prio"));
  auto* rule = static_cast<TqvMinMaxValidationDescriptor*>(
      prio->AddValidations()->AddValidation(u"Grenze", &TqvMinMaxValidationDescriptor::ClassInfo));
  const int32_t limit = 5000;
  // The limit is passed as the raw bytes of a 32-bit integer, matching the type Prio has in the
  // new dictionary. The explicit length matters: 5000 is 0x1388, so two of the four bytes are
  // zero, and a string built without a length would stop at the first of them.
  rule->SetMaximum(std::string(reinterpret_cast<const char*>(&limit), 4));
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDatabase->TableRestructure(u"Auftrag", u"", dict.get(), nullptr, false, task), 0);
  EXPECT_EQ(WaitResult(task), qvErrMaxValErr);
  task->Free();
  ExpectNoLeftovers();
  EXPECT_EQ(Rows(u"Auftrag"), model);
}

TEST_F(ServerRestructureTest, TheRefusalsOfARestructureAndACopy)
{
  WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(5), 0);
  TqvAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(fDatabase->TableRestructure(u"T:Positionen", u"", WiderDictionary().get(), nullptr, false, task),
            qvErrInvalidTableName);
  // Any object can be passed as the mapping, so one of an unrelated class must be answered with an
  // error code.
  platform::TStringList notAMapping;
  EXPECT_EQ(fDatabase->TableRestructure(u"T", u"", WiderDictionary().get(), &notAMapping, false, task),
            qvErrInvalidParam);
  // A copy into a database on the same folder, and into one of another
  // session.
  TqvServerDatabase* sameFolder = OpenDatabase(FolderPath());
  EXPECT_EQ(fDatabase->TableCopy(u"T", u"", sameFolder, task), qvErrSameTable);
  TqvAbstractSession* other = nullptr;
  ASSERT_EQ(fEngine->SessionOpen(other, u"Bert", u"", u"", 0), 0);
  TqvServerDatabase* foreign = OpenDatabase(u"#anderswo", static_cast<TqvServerSession*>(other));
  EXPECT_EQ(fDatabase->TableCopy(u"T", u"", foreign, task), qvErrDifferentSessions);
  other->Free();
  // None of the four refused calls handed out a task, so there is nothing to free.
  EXPECT_EQ(task, nullptr);
}

TEST_F(ServerRestructureTest, ACopyGoesToAnotherFolderWithTheFieldsButNoIndices)
{
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Aufgaben", TaskDictionary(true).get(), MakeRows(50), 7);
  const std::filesystem::path otherDir = TempDir() / "kopie";
  std::filesystem::create_directory(otherDir);
  // OpenDatabase and the later OpenFolder get this same string, so the check reads the folder the
  // copy was written to.
  const std::u16string otherPath = platform::Utf8ToUtf16(otherDir.string()) + u"/";
  TqvServerDatabase* target = OpenDatabase(otherPath);
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDatabase->TableCopy(u"Aufgaben", u"", target, task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  task->Free();
  EXPECT_EQ(Rows(u"Aufgaben"), model) << "the source stays";
  TRootTablePtr copy = OpenTestTable(*fEngine->OpenFolder(otherPath), u"Aufgaben");
  ASSERT_TRUE(copy);
  EXPECT_EQ(ReadRows(*copy), model);
  EXPECT_EQ(ReadChildValues(*copy).size(), 50u);
  // A missing descriptor and an empty one both count as having no indices.
  auto* indices = copy->GetDictionary()->GetIndicesDescriptor();
  EXPECT_TRUE(!indices || indices->GetIndexCount() == 0);
  // A second copy meets the table it made.
  ASSERT_EQ(fDatabase->TableCopy(u"Aufgaben", u"", target, task), qvErrTableExists);
}

// Cancelling at each progress report, or before the first: 13062, the
// source as it was, no temporary table.
TEST_F(ServerRestructureTest, CancelAtEachProgressReportLeavesTheSourceIntact)
{
  const std::vector<TRow> model =
      WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true).get(), MakeRows(45), 4);
  // Runs one task and answers its result. aCancelAt picks the moment: 0 cancels before the start,
  // n cancels inside the nth report, and -1 never cancels because the counter only climbs from 1.
  auto run = [&](bool aRestructure, int aCancelAt, int& aReports) {
    TqvServerRestructureTaskInfo* task = nullptr;
    const TqvErrorCode prepared =
        aRestructure ? qvPrepareTableRestructure(fSession, &Folder(), u"Auftrag", Passwords(u""),
                                                 WiderDictionary().get(), nullptr, task)
                     : qvPrepareTablePack(fSession, &Folder(), u"Auftrag", Passwords(u""), task);
    EXPECT_EQ(prepared, 0);
    // A gtest ASSERT cannot be used in a lambda that returns a value, so a failed preparation
    // leaves with -1, which none of the callers expects.
    if (!task)
      return TqvErrorCode(-1);
    aReports = 0;
    // Set before the start so that no report is missed. The observer writes to the caller's
    // counter by reference, which holds because run waits for the result before it returns.
    task->SetProgressObserver([&aReports, aCancelAt](TqvServerTaskInfo& aTask, uint32_t) {
      if (++aReports == aCancelAt)
        aTask.Cancel();
    });
    if (aCancelAt == 0)
      task->Cancel();
    EXPECT_EQ(qvStartServerTask(task), 0);
    const TqvErrorCode result = WaitResult(task);
    task->Free();
    return result;
  };
  for (bool restructure : {false, true}) {
    int reports = 0;
    // Count the reports of a run that is cancelled after its last one.
    ASSERT_EQ(run(restructure, -1, reports), 0) << restructure;
    // Back to the old layout for the next round.
    const int total = reports;
    ASSERT_GT(total, 3);
    // The counting run was not cancelled, so a restructure really changed the layout and the table
    // is written anew with the same arguments, keeping the model valid. A pack leaves the layout
    // alone and needs no reset.
    if (restructure) {
      Folder().TableDelete(u"Auftrag", Passwords(u""), 0);
      WriteTable(*fEngine, Folder(), u"Auftrag", TaskDictionary(true).get(), MakeRows(45), 4);
    }
    // The upper bound is included, so a cancel in the very last report must still abort; that
    // report therefore has to come before the swap. Each aborted run leaves the table as it was,
    // and the next one starts from it unprepared.
    for (int cancelAt = 0; cancelAt <= total; ++cancelAt) {
      int seen = 0;
      EXPECT_EQ(run(restructure, cancelAt, seen), qvErrUpdateAborted) << restructure << " at " << cancelAt;
      ExpectNoLeftovers();
      // The handle lives only for this round of the loop; kept open, it could stand in the way of
      // the next task, which needs the table alone.
      TRootTablePtr table = OpenTestTable(Folder(), u"Auftrag");
      ASSERT_TRUE(table);
      EXPECT_EQ(table->GetDictionary()->GetFieldsDescriptor()->GetFieldCount(), 4);
      EXPECT_EQ(ReadRows(*table), model);
      EXPECT_EQ(ReadChildValues(*table).size(), 45u);
    }
  }
}

// The engine stops while a pack runs: the stop waits, and the table is
// packed.
TEST_F(ServerRestructureTest, AnEngineStopDuringAPackWaitsForIt)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(3000), 2);
  const int64_t before = SizeOf(MainFile("T"));
  TqvServerRestructureTaskInfo* task = nullptr;
  ASSERT_EQ(qvPrepareTablePack(fSession, &Folder(), u"T", Passwords(u""), task), 0);
  std::atomic<bool> running{false};
  // Only the first report sleeps, since exchange returns false just once. The 50 ms keep the pack
  // unfinished while the test's thread sees the flag and begins the restart.
  task->SetProgressObserver([&running](TqvServerTaskInfo&, uint32_t) {
    if (!running.exchange(true))
      std::this_thread::sleep_for(50ms);
  });
  ASSERT_EQ(qvStartServerTask(task), 0);
  while (!running.load())
    std::this_thread::sleep_for(1ms);
  Restart();
  ExpectNoLeftovers();
  // The smaller file tells a finished pack from an aborted one, which would also leave the rows
  // intact and no extra files.
  EXPECT_LT(SizeOf(MainFile("T")), before);
  EXPECT_EQ(Rows(u"T"), model);
}

// In-memory folders swap by renaming too, and never lose the table.
TEST_F(ServerRestructureTest, PackAndRestructureInAnInMemoryFolder)
{
  TqvServerDatabase* memory = OpenDatabase(u"#speicher");
  TqvServerFolder* folder = memory->GetFolder();
  ASSERT_EQ(folder->TableCreate(false, u"T", qvTableKindFolderMemory, TaskDictionary(true).get(), 0, u""), 0);
  std::vector<TRow> model;
  {
    TqvServerRootTable* table = nullptr;
    {
      // FindTable is called under the table padlock. The inner block releases it before the
      // records are inserted and, above all, before the tasks run.
      TqvPadlockGuard guard(folder->TablePadlock());
      table = folder->FindTable(u"T");
    }
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *table, {1, 2, 3, 4, 5});
    transaction->Commit();
  }
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(memory->TablePack(u"T", u"", task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  task->Free();
  // Works on the table that the pack has just swapped in, so two swaps in a row are covered.
  ASSERT_EQ(memory->TableRestructure(u"T", u"", WiderDictionary().get(), nullptr, false, task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  task->Free();
  TqvPadlockGuard guard(folder->TablePadlock());
  // The table is looked up again because the swaps put another one under this name; a pointer from
  // before the tasks must not be used. The padlock can now stay held to the end, as no task is
  // running.
  TqvServerRootTable* table = folder->FindTable(u"T");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetDictionary()->GetFieldsDescriptor()->GetFieldCount(), 5);
  EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // An in-memory folder has no files to search, so leftovers are looked for by table name and by
  // the total of one table.
  EXPECT_EQ(folder->FindTable(u"_PACK"), nullptr);
  EXPECT_EQ(folder->FindTable(u"T_Backup"), nullptr);
  EXPECT_EQ(folder->TableCount(), 1);
}

// The session's own thread works in the session without a pause while a
// pack and a record count run as its tasks: nobody is refused (8455) and
// both tasks finish.
TEST_F(ServerRestructureTest, TheSessionsThreadKeepsWorkingWhileAPackAndACountRun)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(1500), 3);
  // A count source without a table: CountNext succeeds 8000 times and reports the end on call
  // 8001. With at least 5 microseconds per call the count lasts 40 ms or more, which gives the
  // session's thread time to work beside it.
  struct TSlowCount : IqvRecordCountSource {
    TqvErrorCode CountBegin(int32_t) override { return 0; }
    TqvErrorCode CountNext() override
    {
      std::this_thread::sleep_for(5us);
      return ++Position > 8000 ? qvErrEOF : 0;
    }
    void CountEnd() noexcept override {}
    TqvServerGetRecCountTaskInfo* GetCountTask() const override { return Task; }
    void SetCountTask(TqvServerGetRecCountTaskInfo* aTask) override { Task = aTask; }
    uint32_t Position = 0;
    TqvServerGetRecCountTaskInfo* Task = nullptr;
  } source;
  auto* count = platform::Create<TqvServerGetRecCountTaskInfo>(fSession, 0, &source, 8000u);
  ASSERT_EQ(qvStartServerTask(count), 0);
  TqvAbstractTaskInfo* pack = nullptr;
  ASSERT_EQ(fDatabase->TablePack(u"T", u"", pack), 0);
  int entries = 0;
  TqvErrorCode refused = 0;
  // Ends when both tasks are done, or at the first refusal, whose code is then reported below.
  for (bool finished = false; !finished && refused == 0;) {
    // A public operation of the session: the frame takes the lock.
    std::u16string value;
    // The option is not set, so qvErrObjNotFound is the normal answer and shows that the call got
    // into the session. It is turned into 0, and any other code counts as a refusal.
    refused = fSession->GetOption(u"NICHT_GESETZT", value);
    if (refused == qvErrObjNotFound)
      refused = 0;
    ++entries;
    bool packDone = false, countDone = false;
    TqvTaskStatus status;
    pack->GetStatus(packDone, status);
    count->GetStatus(countDone, status);
    finished = packDone && countDone;
  }
  EXPECT_EQ(refused, 0);
  // More than ten passes show that the thread kept getting in during the tasks; had one call
  // blocked until they ended, the loop would stop after very few.
  EXPECT_GT(entries, 10);
  EXPECT_EQ(WaitResult(pack), 0);
  EXPECT_EQ(WaitResult(count), 0);
  bool finished = false;
  TqvTaskStatus status;
  count->GetStatus(finished, status);
  // The call that reports the end is not counted, so Done stays at 8000.
  EXPECT_EQ(status.Done, 8000u);
  pack->Free();
  count->Free();
  EXPECT_EQ(Rows(u"T"), model);
}

}  // namespace
}  // namespace qvsrServerRestructure_test
}  // namespace quill::test
