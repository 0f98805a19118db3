// Index rebuild through the server database: the rebuilt tree against the
// tree of single inserts (every B*-tree invariant checked), the refusals,
// and the rebuild mark a duplicate, a cancel or a crash leaves until a
// second rebuild completes.
#include <gtest/gtest.h>

#include <iostream>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerRebuildIndex.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/FileFaults.h"
#include "platform/SysUtils.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "tests/engine/server/RestructureTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test {
namespace qvsrServerRebuildIndex_test {
namespace {

using platform::TFileFaults;

#ifndef QUILL_RESTRUCTURE_FULL_CAMPAIGN
#define QUILL_RESTRUCTURE_FULL_CAMPAIGN 0
#endif
// The macro becomes a typed constant, so the code for both campaign sizes compiles in every build;
// a build that defines the macro as nonzero gets the full one.
constexpr bool kFull = QUILL_RESTRUCTURE_FULL_CAMPAIGN != 0;

// The index "ByNr" (index 1; index 0 is the table's sequential access
// index).
TBstarTreeReport CheckIndex(TqvServerRootTable& aTable, bool aRelaxed)
{
  TqvBaseIndicesEngine* indices = aTable.GetIndicesEngine();
  const int32_t number = indices->GetIndicesDescriptor()->IndexOfIndex(u"ByNr");
  // ARebuildEqualsTheTreeOfSingleInserts passes the literal 1 as the index number, so a moved
  // index must show up here.
  EXPECT_EQ(number, 1);
  auto* engine = dynamic_cast<TqvStaticKeyBstarTreeIndexEngine*>(indices->GetIndexEngine(number));
  EXPECT_TRUE(engine);
  // EXPECT_TRUE only records the failure and goes on, so the null engine has to be caught before
  // it is dereferenced. The report carries an error text so that callers comparing Error with ""
  // do not take it for an empty tree.
  if (!engine) {
    TBstarTreeReport none;
    none.Error = "no B*-tree";
    return none;
  }
  return CheckBstarTree(*engine, nullptr, aRelaxed);
}

// Keeps the order of the entries, so comparing two results finds a key in the wrong place as well
// as a missing one.
std::vector<TqvRefNr> RefNrsOf(const TBstarTreeReport& aReport)
{
  std::vector<TqvRefNr> refNrs;
  for (const TBstarEntry& entry : aReport.Entries)
    refNrs.push_back(entry.RefNr);
  return refNrs;
}

// The helpers open table T themselves and let it go before they return, so a test can call them in
// turn with Rebuild and Restart without holding the table in between.
class ServerRebuildIndexTest : public RestructureTest {
 protected:
  // Whether index 0 takes a new key: 0, or 8965 while it is marked.
  TqvErrorCode Probe()
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    if (!table)
      return -1;
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    EXPECT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t nr[4];
    // Far away from 5000, the number AddDuplicates stores, so a refusal is not a key violation
    // with those records.
    qvStoreInt32(nr, 1000000);
    fields->SetRecordFieldData(0, record.data(), nr);
    TqvErrorCode code = 0;
    try {
      // No record is stored under this reference number; only the key side is tried.
      const TqvRefNr refNr = qvMakeRefNr(0x7FFFFFF0u, 1);
      code = table->GetIndicesEngine()->InsertRecordKeys(transaction, record.data(), nullptr, refNr);
    } catch (const EqvBaseException& e) {
      // A refusal may come as a return value or as an exception; both end up in the same code.
      code = e.GetErrorCode();
    }
    // Runs after a success and after a caught refusal alike, so the trial key never stays and a
    // test can probe repeatedly.
    transaction->Rollback();
    return code;
  }

  // Prepares the task itself instead of calling TableRebuildIndex, which hands back a task already
  // running. It returns the refusal of the preparation or the result of the finished run.
  TqvErrorCode Rebuild(const std::function<void(TqvServerTaskInfo&, uint32_t)>& aObserver = {})
  {
    TqvServerRebuildIndexTaskInfo* task = nullptr;
    TqvErrorCode code = qvPrepareTableRebuildIndex(fSession, &Folder(), u"T", Passwords(u""), u"ByNr", -1, task);
    if (code != 0)
      return code;
    // Has to come between preparation and start, otherwise early reports could pass before the
    // observer is there.
    task->SetProgressObserver(aObserver);
    EXPECT_EQ(qvStartServerTask(task), 0);
    code = WaitResult(task);
    task->Free();
    return code;
  }

  // Adds two records of number aNr through the record engine only (their
  // keys are not entered).
  void AddDuplicates(int32_t aNr, std::vector<TqvRefNr>& aRefNrs)
  {
    // ASSERT macros return without a value, so this helper must be void and gives the reference
    // numbers back through the parameter.
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      fields->InitRecord(record.data());
      uint8_t nr[4];
      qvStoreInt32(nr, aNr);
      fields->SetRecordFieldData(0, record.data(), nr);
      TqvRefNr refNr = 0;
      // Going past the indices engine is what lets two equal numbers in; the conflict first comes
      // up when a rebuild reads the records.
      table->GetRecordEngine()->AddRecord(transaction, refNr, record.data());
      aRefNrs.push_back(refNr);
    }
    transaction->Commit();
  }
  void DeleteRecord(TqvRefNr aRefNr)
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    ASSERT_TRUE(table);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
    // Removes the record only. The index is still marked at this point, and the next rebuild makes
    // its keys from the records that are left.
    table->GetRecordEngine()->DeleteRecord(transaction, aRefNr);
    transaction->Commit();
  }
};

TEST_F(ServerRebuildIndexTest, ARebuildEqualsTheTreeOfSingleInserts)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(2500), 7);
  TBstarTreeReport inserted;
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    ASSERT_TRUE(table);
    inserted = CheckIndex(*table, false);
    ASSERT_EQ(inserted.Error, "");
    ASSERT_EQ(inserted.Entries.size(), model.size());
  }
  TqvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(fDatabase->TableRebuildIndex(u"T", u"", u"", 1, task), 0);
  EXPECT_EQ(WaitResult(task), 0);
  bool finished = false;
  TqvTaskStatus status;
  task->GetStatus(finished, status);
  // Read before Free, as the status belongs to the task. Both counters must equal the number of
  // records.
  EXPECT_EQ(status.Done, model.size());
  EXPECT_EQ(status.SecondCount, int32_t(model.size()));
  task->Free();
  TRootTablePtr table = OpenTestTable(Folder(), u"T");
  ASSERT_TRUE(table);
  const TBstarTreeReport rebuilt = CheckIndex(*table, true);
  EXPECT_EQ(rebuilt.Error, "");
  EXPECT_EQ(RefNrsOf(rebuilt), RefNrsOf(inserted));
  // Without this check a rebuild that did nothing would pass, since the old tree holds the same
  // entries.
  EXPECT_NE(rebuilt.Blocks, inserted.Blocks) << "a new tree";
  // Probe opens the table again and takes its own hold, so this reference goes first.
  table.reset();
  EXPECT_EQ(Probe(), 0);
}

TEST_F(ServerRebuildIndexTest, TheRefusals)
{
  WriteTable(*fEngine, Folder(), u"T", TaskDictionary(true).get(), MakeRows(5), 0);
  TqvAbstractTaskInfo* task = nullptr;
  struct TCase {
    std::u16string_view Table, Index;
    int32_t Number;
    TqvErrorCode Code;
  };
  // Number 2 is one past the last index of T (0 and 1 exist). "Fehlt" comes with the valid number
  // 0 and is still refused, so a given name is not replaced by the number.
  const TCase cases[] = {
      {u"T", u"", 2, qvErrNoSuchIndex},          {u"T", u"", -1, qvErrNoSuchIndex},
      {u"T", u"Fehlt", 0, qvErrNoSuchIndex},     {u"T:Positionen", u"", 0, qvErrNoSuchIndex},
      {u"", u"", 0, qvErrNoSuchTable},           {u"Fehlt", u"", 0, qvErrNoSuchTable},
      {u"T", u" ByNr", 0, qvErrInvalidIndexName}, {u"T:Fehlt", u"", 0, qvErrNoSuchTable},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(fDatabase->TableRebuildIndex(c.Table, u"", c.Index, c.Number, task), c.Code)
        << platform::Utf16ToUtf8(c.Table) << " " << platform::Utf16ToUtf8(c.Index) << " " << c.Number;
    EXPECT_EQ(task, nullptr);
  }
  TRootTablePtr open = OpenTestTable(Folder(), u"T");
  ASSERT_TRUE(open);
  open->AddUser();
  EXPECT_EQ(fDatabase->TableRebuildIndex(u"T", u"", u"ByNr", 0, task), qvErrNeedExclAccess);
  open->RemoveUser();
}

TEST_F(ServerRebuildIndexTest, ADuplicateLeavesTheIndexMarkedUntilASecondRebuildCompletes)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(300), 0);
  std::vector<TqvRefNr> duplicates;
  AddDuplicates(5000, duplicates);
  EXPECT_EQ(Rebuild(), qvErrKeyViol);
  EXPECT_EQ(Probe(), qvErrIndexCorrupt);
  // The restart keeps the mark: it was committed.
  Restart();
  EXPECT_EQ(Probe(), qvErrIndexCorrupt);
  // One of the two records stays, which ends the conflict and accounts for the one entry beyond
  // the model below.
  DeleteRecord(duplicates[1]);
  EXPECT_EQ(Rebuild(), 0);
  EXPECT_EQ(Probe(), 0);
  TRootTablePtr table = OpenTestTable(Folder(), u"T");
  ASSERT_TRUE(table);
  const TBstarTreeReport report = CheckIndex(*table, true);
  EXPECT_EQ(report.Error, "");
  EXPECT_EQ(report.Entries.size(), model.size() + 1);
}

TEST_F(ServerRebuildIndexTest, ACancelAtAnyReportLeavesTheIndexMarked)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(60), 0);
  int reports = 0;
  // An undisturbed run counts the reports, which gives the loop its range. Capturing locals by
  // reference works because Rebuild waits for the task before it returns.
  ASSERT_EQ(Rebuild([&reports](TqvServerTaskInfo&, uint32_t) { ++reports; }), 0);
  ASSERT_GT(reports, 3);
  for (int cancelAt = 1; cancelAt <= reports; ++cancelAt) {
    int seen = 0;
    EXPECT_EQ(Rebuild([&seen, cancelAt](TqvServerTaskInfo& aTask, uint32_t) {
                if (++seen == cancelAt)
                  aTask.Cancel();
              }),
              qvErrUpdateAborted)
        << cancelAt;
    // Holds for the last report too: a cancel there still prevents completion. From the second
    // round on, the rebuild starts with an index that is already marked.
    EXPECT_EQ(Probe(), qvErrIndexCorrupt) << cancelAt;
  }
  EXPECT_EQ(Rebuild(), 0);
  EXPECT_EQ(Probe(), 0);
  EXPECT_EQ(Rows(u"T"), model);
}

// A crash at an I/O operation of a rebuild (a power loss): after the
// restart the index is either whole (old or rebuilt) or marked, never
// silently incomplete; a second rebuild completes it. The default run takes
// every fifth operation, the "slow" program every one.
TEST_F(ServerRebuildIndexTest, ACrashMidRebuildLeavesTheIndexWholeOrMarked)
{
  PreferMemoryFolder();
  // Gives each crash point the same starting state, so that operation n falls on the same step in
  // every run. The engine is closed before its files are deleted.
  auto fresh = [&] {
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
      std::filesystem::remove_all(entry.path());
    Restart();
    return WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(40), 3);
  };
  const std::vector<TRow> model = fresh();
  // A run without a crash counts the I/O operations, the upper bound for the crash points.
  TFileFaults::Arm();
  ASSERT_EQ(Rebuild(), 0);
  const int64_t operations = TFileFaults::OperationCount();
  TFileFaults::Disarm();
  ASSERT_GT(operations, 5);
  int marked = 0;
  // With 23 operations the default run crashes at 1, 6, 11, 16 and 21, five states; the full run
  // takes all 23.
  for (int64_t at = 1; at <= operations; at += kFull ? 1 : 5) {
    fresh();
    // Set after fresh, so the crash hits the rebuild and not the writing of the table.
    TFileFaults::CrashAtOperation(at);
    // The result is ignored because it depends on where the crash fell; what counts is the state
    // after the restart.
    Rebuild();
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    // The engine is already gone here, so nothing more is written before the files are cut back to
    // what was synced.
    EndCrash(TCrashKeeps::ckSynced);
    Restart();
    const TqvErrorCode probe = Probe();
    EXPECT_TRUE(probe == 0 || probe == qvErrIndexCorrupt) << at << ": " << probe;
    // An index that takes keys must be complete, whether it is the old tree or the new one, hence
    // the relaxed check and the full entry count.
    if (probe == 0) {
      TRootTablePtr table = OpenTestTable(Folder(), u"T");
      ASSERT_TRUE(table);
      const TBstarTreeReport report = CheckIndex(*table, true);
      EXPECT_EQ(report.Error, "") << at;
      EXPECT_EQ(report.Entries.size(), model.size()) << at;
    } else {
      ++marked;
      EXPECT_EQ(Rebuild(), 0) << at;
      EXPECT_EQ(Probe(), 0) << at;
    }
    EXPECT_EQ(Rows(u"T"), model) << at;
    // Stops at the first bad crash point, so its number is not buried under the failures of later
    // ones.
    if (HasFailure())
      return;
  }
  // If no point fell there, the branch that repairs a marked index would never have been tested.
  EXPECT_GT(marked, 0) << "some crash points lie between the mark and the final commit";
  if (kFull)
    std::cout << "rebuild: " << (operations + (kFull ? 0 : 4)) / (kFull ? 1 : 5) << " crash states, " << marked
              << " marked\n";
}

}  // namespace
}  // namespace qvsrServerRebuildIndex_test
}  // namespace quill::test
