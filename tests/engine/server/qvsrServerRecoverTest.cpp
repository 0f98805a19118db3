// Table recovery through the server database: every record of a table with
// overwritten blocks lands once in "<name>_Recovered" or "<name>_Failed"
// (a BLOB that cannot be read: the failed table, that field NULL), a
// cancelled scan never reports 0 though its salvage is kept, the owner-ID
// map refuses IDs from damaged blocks, and teardown cancels a recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/qvsrNameChecks.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdStorageDescriptors.h"
#include "platform/SysUtils.h"
#include "engine/server/qvsrServerRecover.h"
#include "engine/server/qvsrServerRestructure.h"
#include "engine/server/qvsrServerTasks.h"
#include "engine/server/qvsrServerTransaction.h"
#include "engine/storage/qvsrBaseFile.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/engines/qvsrAutoIncEngineBase.h"
#include "engine/storage/qvsrBufferManager.h"
#include "platform/FileFaults.h"
#include "tests/engine/server/RestructureTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvsrServerRecover_test {
namespace {

using namespace std::chrono_literals;

class ServerRecoverTest : public RestructureTest {
 protected:
  std::filesystem::path MainFile(const std::string& aName) const { return TempDir() / (aName + ".qv1"); }

  TqvErrorCode Recover(std::u16string_view aName, TqvTaskStatus* aStatus = nullptr)
  {
    TqvAbstractTaskInfo* task = nullptr;
    TqvErrorCode code = fDatabase->TableRecover(aName, u"", task);
    if (code != 0) {
      EXPECT_EQ(task, nullptr);
      return code;
    }
    code = WaitResult(task);
    if (aStatus) {
      bool finished = false;
      task->GetStatus(finished, *aStatus);
    }
    task->Free();
    return code;
  }

  // The block of each row's record (by Nr) and the file's block size.
  std::map<int32_t, uint32_t> BlocksOfRows(std::u16string_view aName, int64_t& aBlockSize)
  {
    std::map<int32_t, uint32_t> blocks;
    TRootTablePtr table = OpenTestTable(Folder(), aName);
    if (!table)
      return blocks;
    aBlockSize = int64_t(1) << table->GetFile(0)->GetBlockShift();
    TqvFieldsDescriptor* fields = table->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    for (TqvRefNr refNr = 0;;) {
      table->GetRecordEngine()->GetNextRecord(nullptr, refNr, record.data(), refNr);
      if (refNr == 0)
        break;
      blocks[qvLoadInt32(record.data())] = qvRefNrBlock(refNr);
    }
    return blocks;
  }

  void Overwrite(const std::filesystem::path& aFile, int64_t aBlock, int64_t aBlockSize)
  {
    std::fstream file(aFile, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    std::string garbage(size_t(aBlockSize), '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
      garbage[i] = char(0xA5 ^ (i * 31));
    file.seekp(aBlock * aBlockSize);
    file.write(garbage.data(), std::streamsize(garbage.size()));
    ASSERT_TRUE(file);
  }

  void CheckOverwrittenBlocks(const std::string& aName, TqvDataDictionary* aDictionary);

  // The block of the file that holds aText (the first one), -1 when none.
  int64_t BlockHolding(const std::filesystem::path& aFile, const std::string& aText, int64_t aBlockSize)
  {
    std::ifstream file(aFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(aText);
    return at == std::string::npos ? -1 : int64_t(at) / aBlockSize;
  }
};

TEST_F(ServerRecoverTest, AnUndamagedTableIsRecoveredWholeAndARepeatReplacesTheTables)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary(true).get(), MakeRows(400), 5);
  std::vector<int32_t> childModel;
  for (int32_t nr = 1; nr <= 400; ++nr)
    childModel.push_back(nr);
  const int64_t fileSize = int64_t(std::filesystem::file_size(MainFile("T")));
  for (int run = 0; run < 2; ++run) {
    TqvTaskStatus status;
    ASSERT_EQ(Recover(u"T", &status), 0) << "run " << run;
    EXPECT_GT(status.Done, 0u);
    EXPECT_EQ(status.Done, status.Total);
    EXPECT_EQ(int32_t(status.Done), status.SecondCount) << "every block was readable";
    TRootTablePtr recovered = OpenTestTable(Folder(), u"T_Recovered");
    ASSERT_TRUE(recovered);
    EXPECT_EQ(int64_t(status.Done) << recovered->GetFile(0)->GetBlockShift(), fileSize);
    // Deleted records stay deleted; the second run replaced the tables.
    EXPECT_EQ(ReadRows(*recovered), model) << "run " << run;
    EXPECT_EQ(ReadChildValues(*recovered), childModel);
    EXPECT_TRUE(IndexMatches(*fEngine, *recovered, model));
    recovered.reset();
    TRootTablePtr failed = OpenTestTable(Folder(), u"T_Failed");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(ReadRows(*failed).empty());
    EXPECT_TRUE(ReadChildValues(*failed).empty());
    EXPECT_EQ(failed->GetIndicesEngine() ? failed->GetIndicesEngine()->GetIndexEngineCount() : 0, 0)
        << "the failed table has no indices";
  }
  EXPECT_EQ(Rows(u"T"), model) << "the source is only read";
}

// Table aName with aDictionary: two of its record blocks and the BLOB
// block of row 40's memo are overwritten, then the table is recovered.
void ServerRecoverTest::CheckOverwrittenBlocks(const std::string& aName, TqvDataDictionary* aDictionary)
{
  SCOPED_TRACE(aName);
  const std::u16string name = platform::Utf8ToUtf16(aName);
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), name, aDictionary, MakeRows(600), 0);
  int64_t blockSize = 0;
  const std::map<int32_t, uint32_t> blocks = BlocksOfRows(name, blockSize);
  ASSERT_EQ(blocks.size(), model.size());
  std::set<uint32_t> dataBlocks;
  for (const auto& [nr, block] : blocks)
    dataBlocks.insert(block);
  ASSERT_GE(dataBlocks.size(), 4u);
  // Two data blocks and the BLOB block of row 40's memo are overwritten.
  const std::set<uint32_t> damaged = {*std::next(dataBlocks.begin()), *std::prev(dataBlocks.end(), 2)};
  const int64_t memoBlock = BlockHolding(MainFile(aName), "Notiz zu 40x", blockSize);
  ASSERT_GT(memoBlock, 0);
  ASSERT_FALSE(dataBlocks.count(uint32_t(memoBlock)));
  ASSERT_FALSE(damaged.count(blocks.at(40)));
  for (uint32_t block : damaged)
    Overwrite(MainFile(aName), block, blockSize);
  Overwrite(MainFile(aName), memoBlock, blockSize);

  TqvTaskStatus status;
  ASSERT_EQ(Recover(name, &status), 0);
  EXPECT_EQ(status.SecondCount, int32_t(status.Done)) << "overwritten blocks are still readable";
  const std::vector<TRow> recovered = Rows(name + u"_Recovered");
  const std::vector<TRow> failed = Rows(name + u"_Failed");
  std::map<int32_t, TRow> byNr;
  for (const TRow& row : model)
    byNr[row.Nr] = row;
  std::set<int32_t> seen;
  for (const TRow& row : recovered) {
    EXPECT_TRUE(seen.insert(row.Nr).second) << "row " << row.Nr << " twice";
    ASSERT_TRUE(byNr.count(row.Nr));
    EXPECT_EQ(row, byNr.at(row.Nr));
  }
  for (const TRow& row : failed) {
    EXPECT_TRUE(seen.insert(row.Nr).second) << "row " << row.Nr << " twice";
    ASSERT_TRUE(byNr.count(row.Nr));
    TRow expected = byNr.at(row.Nr);
    EXPECT_FALSE(expected.Memo.empty()) << "only a BLOB failure sends row " << row.Nr << " to the failed table";
    expected.Memo.clear();
    EXPECT_EQ(row, expected) << "the failed row's BLOB is NULL";
  }
  std::set<int32_t> intact;
  for (const auto& [nr, block] : blocks)
    if (!damaged.count(block))
      intact.insert(nr);
  EXPECT_EQ(seen, intact) << "every record of an intact block, none of an overwritten one";
  EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [](const TRow& r) { return r.Nr == 40; }));
  TRootTablePtr table = OpenTestTable(Folder(), name + u"_Recovered");
  ASSERT_TRUE(table);
  EXPECT_TRUE(IndexMatches(*fEngine, *table, recovered));
}

TEST_F(ServerRecoverTest, OverwrittenBlocksLoseOnlyTheirRecordsAndAnUnreadableBlobSendsItsRecordToFailed)
{
  CheckOverwrittenBlocks("Fest", TaskDictionary().get());
  // Variable-length records in a compressed heap.
  TqvItemPtr<TqvServerDataDict> variable = TaskDictionary();
  auto* record =
      static_cast<TqvHeapRecordDescriptor*>(variable->AddRecordDescriptor(&TqvHeapRecordDescriptor::ClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor()->SetCompressionEngine(u"Smart");
  CheckOverwrittenBlocks("Variabel", variable.get());
}

TEST_F(ServerRecoverTest, ACancelledScanReportsItsCodeButKeepsTheSalvage)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(800), 0);
  TqvServerRecoverTaskInfo* task = nullptr;
  ASSERT_EQ(qvPrepareTableRecover(fSession, &Folder(), u"T", Passwords(u""), task), 0);
  const uint32_t total = [&] {
    bool finished = false;
    TqvTaskStatus status;
    task->GetStatus(finished, status);
    return status.Total;
  }();
  ASSERT_GT(total, 10u);
  const uint32_t cancelAt = total - 3;
  task->SetProgressObserver([cancelAt](TqvServerTaskInfo& aTask, uint32_t aDone) {
    if (aDone == cancelAt)
      aTask.Cancel();
  });
  ASSERT_EQ(qvStartServerTask(task), 0);
  EXPECT_EQ(WaitResult(task), qvErrUpdateAborted) << "the salvage commit does not hide the cancel";
  bool finished = false;
  TqvTaskStatus status;
  task->GetStatus(finished, status);
  EXPECT_EQ(status.Done, cancelAt) << "the scan stopped at the next block";
  task->Free();
  const std::vector<TRow> salvaged = Rows(u"T_Recovered");
  EXPECT_FALSE(salvaged.empty()) << "what was found before the cancel stays";
  for (const TRow& row : salvaged)
    EXPECT_TRUE(std::binary_search(model.begin(), model.end(), row));
  EXPECT_EQ(Rows(u"T"), model);
}

// The recovered and the failed table count on from the source's
// auto-increment value, not from the rows they received.
TEST_F(ServerRecoverTest, TheNewTablesContinueTheSourcesAutoIncrementValue)
{
  TqvItemPtr<TqvServerDataDict> dictionary = TaskDictionary();
  dictionary->GetFieldsDescriptor()->AddField(u"Lfd", u"", qvtAutoInc, 0, 0, false);
  dictionary->AddAutoIncDescriptor();
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", dictionary.get(), MakeRows(50), 0);
  {
    TRootTablePtr table = OpenTestTable(Folder(), u"T");
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->GetAutoIncEngine());
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    TqvServerTransactionLevelTableLink* link = nullptr;
    ASSERT_EQ(transaction->AcquireTableLink(table.get(), true, false, nullptr, link), 0);
    table->GetAutoIncEngine()->SetValue(transaction, 4711);
    transaction->Commit();
  }
  ASSERT_EQ(Recover(u"T"), 0);
  EXPECT_EQ(Rows(u"T_Recovered"), model);
  for (std::u16string_view name : {u"T", u"T_Recovered", u"T_Failed"}) {
    int64_t value = 0;
    EXPECT_EQ(fDatabase->TableGetAutoIncValue(name, u"", value), 0);
    EXPECT_EQ(value, 4711) << platform::Utf16ToUtf8(name);
  }
}

// The disk is full for a moment in the middle of the scan: with a cache of
// 1 MB the new tables are written while the scan goes on (early commits), so
// a failing write or file growth meets a record step, whose record can go
// to neither table. The scan stops with that record's code: the write error
// itself, or 15443 once a failed early commit has cost the transaction
// changes it had made (it may not commit any more, lest rows go missing
// unreported). What earlier commits wrote stays; the source is only read.
TEST_F(ServerRecoverTest, AFailedScanReportsTheRecordsCodeAndKeepsWhatWasCommitted)
{
  struct TCase {
    const char* Name;
    platform::TFileOpKind Kind;
    TqvErrorCode Code;
  } const cases[] = {
      {"Schreiben", platform::TFileOpKind::fokWrite, qvErrWriteErr},
      {"Wachsen", platform::TFileOpKind::fokResize, qvErrTransCorrupt},
  };
  fEngine->GetBufferManager()->SetMaxRam(1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string name = platform::Utf8ToUtf16(c.Name);
    const std::vector<TRow> model = WriteTable(*fEngine, Folder(), name, TaskDictionary().get(), MakeRows(12000), 0);
    platform::TFileFaults::Arm();
    TqvServerRecoverTaskInfo* task = nullptr;
    ASSERT_EQ(qvPrepareTableRecover(fSession, &Folder(), name, Passwords(u""), task), 0);
    bool finished = false;
    TqvTaskStatus status;
    task->GetStatus(finished, status);
    const uint32_t total = status.Total;
    const uint32_t faultAt = total / 2;
    std::atomic<int64_t> opsBeforeFault{-1};
    std::atomic<int64_t> failingOp{0};
    std::atomic<bool> faultMet{false};
    task->SetProgressObserver([&](TqvServerTaskInfo&, uint32_t aDone) {
      using platform::TFileFaults;
      const int64_t ops = TFileFaults::OperationCount(c.Kind);
      if (aDone == faultAt) {
        opsBeforeFault = ops;
        failingOp = ops + 1;
        TFileFaults::FailOperation(c.Kind, ops + 1, ENOSPC, true);
      } else if (failingOp > 0 && ops >= failingOp) {
        // The disk has room again.
        faultMet = true;
        failingOp = 0;
        TFileFaults::Disarm();
      }
    });
    ASSERT_EQ(qvStartServerTask(task), 0);
    const TqvErrorCode result = WaitResult(task);
    platform::TFileFaults::Disarm();
    task->GetStatus(finished, status);
    task->Free();
    ASSERT_GT(opsBeforeFault.load(), 0) << "the new tables are written during the scan";
    ASSERT_TRUE(faultMet.load());
    EXPECT_EQ(result, c.Code);
    EXPECT_EQ(status.ResultCode, c.Code);
    EXPECT_GT(status.Done, faultAt);
    EXPECT_LT(status.Done, total) << "the scan stopped";

    Restart();
    const std::vector<TRow> recovered = Rows(name + u"_Recovered");
    EXPECT_FALSE(recovered.empty()) << "what earlier commits wrote stays";
    std::set<int32_t> seen;
    for (const TRow& row : recovered) {
      EXPECT_TRUE(seen.insert(row.Nr).second) << "row " << row.Nr << " twice";
      EXPECT_TRUE(std::binary_search(model.begin(), model.end(), row)) << "row " << row.Nr;
    }
    EXPECT_LT(recovered.size(), model.size());
    TRootTablePtr table = OpenTestTable(Folder(), name + u"_Recovered");
    ASSERT_TRUE(table);
    EXPECT_TRUE(IndexMatches(*fEngine, *table, recovered));
    table.reset();
    EXPECT_EQ(Rows(name), model);
    fEngine->GetBufferManager()->SetMaxRam(1);
  }
}

// A recovery cut short at any I/O operation (the process killed, the power
// lost, a write failing) leaves a folder that opens, the source unchanged,
// and a recovery run again makes both tables whole: a target table whose
// creation a crash cut short is replaced, and a journal a failed commit
// kept still finds the files it names.
class ServerRecoverFaultTest : public ServerRecoverTest {
 protected:
  ServerRecoverFaultTest() { PreferMemoryFolder(); }
};

TEST_F(ServerRecoverFaultTest, ARecoveryCutShortAtAnyOperationCanBeRunAgain)
{
  using platform::TFileFaults;
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(60), 0);
  auto dropTargets = [&] {
    for (std::u16string_view name : {u"T_Recovered", u"T_Failed"})
      if (Folder().TableExists(name) == 0)
        ASSERT_EQ(Folder().TableDelete(name, Passwords(u""), 0), 0);
  };
  TFileFaults::Arm();
  ASSERT_EQ(Recover(u"T"), 0);
  const int64_t operations = TFileFaults::OperationCount();
  const int64_t writes = TFileFaults::OperationCount(platform::TFileOpKind::fokWrite);
  TFileFaults::Disarm();
  ASSERT_GT(writes, 0);
  const struct {
    const char* Name;
    int64_t Points;
    std::optional<TCrashKeeps> Crash;
  } cases[] = {{"killed", operations, TCrashKeeps::ckWritten},
               {"power loss", operations, TCrashKeeps::ckSynced},
               {"write failing", writes, std::nullopt}};
  for (const auto& c : cases)
    for (int64_t at = 1; at <= c.Points; ++at) {
      SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(at));
      dropTargets();
      if (c.Crash)
        TFileFaults::CrashAtOperation(at);
      else
        TFileFaults::FailOperation(platform::TFileOpKind::fokWrite, at, EIO);
      Recover(u"T");
      fSession = nullptr;
      fDatabase = nullptr;
      fEngine.reset();
      if (c.Crash)
        EndCrash(*c.Crash);
      TFileFaults::Disarm();
      Restart();
      ASSERT_NE(fDatabase, nullptr);
      EXPECT_EQ(Rows(u"T"), model);
      ASSERT_EQ(Recover(u"T"), 0);
      EXPECT_EQ(Rows(u"T_Recovered"), model);
      EXPECT_EQ(Rows(u"T_Failed"), std::vector<TRow>{});
      if (::testing::Test::HasFailure())
        return;
    }
}

// Each allocation of TableRecover (the preparation on the caller's thread)
// failing in turn: an engine error or a started task, and the source is let
// go either way (a later recovery is not refused with 10253).
TEST_F(ServerRecoverFaultTest, AFailingAllocationWhileARecoveryIsPreparedLetsTheSourceGo)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(5), 0);
  long nth = 1;
  // Every seventh allocation: the preparation makes a few thousand.
  for (;; nth += 7) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    TqvAbstractTaskInfo* task = nullptr;
    FailAllocations(nth, false);
    TqvErrorCode code = -1;
    EXPECT_NO_THROW(code = fDatabase->TableRecover(u"T", u"", task));
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    if (code == 0) {
      EXPECT_EQ(WaitResult(task), 0);
      task->Free();
    } else {
      EXPECT_EQ(task, nullptr);
      EXPECT_NE(code, qvErrUnknownException);
    }
    EXPECT_EQ(Recover(u"T"), 0);
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  EXPECT_GT(nth, 10);
  EXPECT_EQ(Rows(u"T_Recovered"), model);
}

TEST_F(ServerRecoverTest, TheRefusals)
{
  WriteTable(*fEngine, Folder(), u"T", TaskDictionary(true).get(), MakeRows(5), 0);
  struct TCase {
    std::u16string_view Name;
    TqvErrorCode Code;
  };
  const TCase cases[] = {{u"", qvErrNoSuchTable}, {u"Fehlt", qvErrNoSuchTable}, {u"T:Positionen", qvErrInvalidTableName}};
  for (const TCase& c : cases)
    EXPECT_EQ(Recover(c.Name), c.Code) << platform::Utf16ToUtf8(c.Name);
  // Past the name check a child part is refused as such.
  TqvServerRecoverTaskInfo* task = nullptr;
  EXPECT_EQ(qvPrepareTableRecover(fSession, &Folder(), u"T:Positionen", Passwords(u""), task), qvErrInvalidParam);
  EXPECT_EQ(task, nullptr);
  TRootTablePtr open = OpenTestTable(Folder(), u"T");
  ASSERT_TRUE(open);
  open->AddUser();
  EXPECT_EQ(Recover(u"T"), qvErrNeedExclAccess);
  open->RemoveUser();
  open.reset();
  EXPECT_FALSE(HasFile("T_Recovered.qv1"));
  EXPECT_FALSE(HasFile("T_Failed.qv1"));
}

// Public operations such as TableRecover check the table name before their
// frame: a failing allocation in the check is still its answer (a valid
// name costs none; a refusal whose text cannot be made keeps its code),
// never an exception out of the public operation.
TEST_F(ServerRecoverTest, TheNameCheckBeforeTheFrameRaisesNothingWhenAllocationsFail)
{
  const struct {
    std::u16string_view Name;
    TqvErrorCode Code;
  } cases[] = {{u"T", 0}, {u"T:Positionen", qvErrInvalidTableName}, {u" T", qvErrInvalidTableName},
               {u"T\u00e4", qvErrInvalidTableName}, {u"", qvErrNoSuchTable}};
  for (const auto& c : cases) {
    for (long nth = 1;; ++nth) {
      SCOPED_TRACE(platform::Utf16ToUtf8(c.Name) + ", allocation " + std::to_string(nth));
      FailAllocations(nth, true);
      TqvErrorCode code = -1;
      EXPECT_NO_THROW(code = CheckTableName(c.Name, true, false));
      const bool failed = AllocationFailed();
      StopFailingAllocations();
      EXPECT_EQ(code, c.Code);
      if (!failed)
        break;
    }
  }
  FailAllocations(1, true);
  TqvAbstractTaskInfo* task = nullptr;
  TqvErrorCode code = -1;
  EXPECT_NO_THROW(code = fDatabase->TableRecover(u"T", u"", task));
  StopFailingAllocations();
  EXPECT_EQ(code, qvErrNoMemory);
  EXPECT_EQ(task, nullptr);
}

TEST_F(ServerRecoverTest, OwnerIdsFromDamagedBlocksAreRangeChecked)
{
  WriteTable(*fEngine, Folder(), u"T", TaskDictionary(true).get(), MakeRows(5), 0);
  TqvServerRecoverTaskInfo* task = nullptr;
  ASSERT_EQ(qvPrepareTableRecover(fSession, &Folder(), u"T", Passwords(u""), task), 0);
  TqvServerRecoverContainer* container = task->GetContainer();
  ASSERT_EQ(container->GetNodeCount(), 2);
  for (int32_t i = 0; i < container->GetNodeCount(); ++i) {
    TqvServerRecoverNode* node = container->GetNode(i);
    EXPECT_EQ(container->FindNode(node->GetFileNumber(), node->GetOwnerId()), node);
  }
  const int64_t ids[] = {-1, INT32_MIN, INT32_MAX, int64_t(UINT32_MAX), 1 << 20};
  for (int64_t id : ids)
    EXPECT_EQ(container->FindNode(0, id), nullptr) << id;
  EXPECT_EQ(container->FindNode(-1, container->GetNode(0)->GetOwnerId()), nullptr);
  EXPECT_EQ(container->FindNode(7, container->GetNode(0)->GetOwnerId()), nullptr);
  task->Free();
}

TEST_F(ServerRecoverTest, SessionTeardownCancelsARunningRecovery)
{
  const std::vector<TRow> model = WriteTable(*fEngine, Folder(), u"T", TaskDictionary().get(), MakeRows(1500), 0);
  std::atomic<uint32_t> reports{0};
  TqvServerRecoverTaskInfo* recovery = nullptr;
  ASSERT_EQ(qvPrepareTableRecover(fSession, &Folder(), u"T", Passwords(u""), recovery), 0);
  // Reports are slowed down so that the run is certainly going on.
  recovery->SetProgressObserver([&reports](TqvServerTaskInfo&, uint32_t) {
    ++reports;
    std::this_thread::sleep_for(20ms);
  });
  ASSERT_EQ(qvStartServerTask(recovery), 0);
  while (reports.load() == 0 && !recovery->IsCancelRequested()) {
    bool finished = false;
    TqvTaskStatus status;
    recovery->GetStatus(finished, status);
    if (finished)
      break;
    std::this_thread::sleep_for(1ms);
  }
  bool finished = false;
  TqvTaskStatus status;
  recovery->GetStatus(finished, status);
  ASSERT_FALSE(finished);
  const uint32_t total = status.Total;
  recovery->EndForTeardown();
  recovery->GetStatus(finished, status);
  EXPECT_TRUE(finished);
  EXPECT_EQ(status.ResultCode, qvErrUpdateAborted);
  EXPECT_LT(status.Done, total);
  // The session's own teardown after it finds nothing running.
  fSession->Free();
  fSession = nullptr;
  Restart();
  EXPECT_EQ(Rows(u"T"), model);
  const std::vector<TRow> salvaged = Rows(u"T_Recovered");
  for (const TRow& row : salvaged)
    EXPECT_TRUE(std::binary_search(model.begin(), model.end(), row));
}

}  // namespace
}  // namespace qvsrServerRecover_test
}  // namespace quill::test
