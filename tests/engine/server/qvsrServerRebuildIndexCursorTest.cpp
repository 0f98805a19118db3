// The index rebuild the SQL engine runs through a table cursor: it works
// inside the session's own transaction on a table that transaction holds
// (where a rebuild in an engine transaction waits for the session until the
// lock times out), waits for another holder as any write does, and a
// cancelled rebuild undoes only its own level.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "engine/server/qvsrServerRebuildIndex.h"
#include "engine/storage/index/qvseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/server/TableChangeTestSupport.h"
#include "tests/engine/storage/index/BstarTreeChecker.h"

namespace quill::test {
namespace qvsrServerRebuildIndexCursor_test {
namespace {

class ServerRebuildIndexCursorTest : public TableChangeTest {
 protected:
  static int32_t ByNr(TqvServerBaseTable* aTable)
  {
    return aTable->GetDescriptor()->GetIndicesDescriptor()->IndexOfIndex(u"ByNr");
  }
  // Runs the task on this thread, as the SQL engine does: its result.
  static TqvErrorCode Run(TqvBaseServerRebuildIndexTaskInfo* aTask,
                          const TqvServerTaskInfo::TProgressObserver& aObserver = {})
  {
    std::unique_ptr<TqvBaseServerRebuildIndexTaskInfo, platform::TFreeObject> task(aTask);
    task->SetProgressObserver(aObserver);
    task->Execute();
    bool finished = false;
    TqvTaskStatus status;
    const TqvErrorCode code = task->GetStatus(finished, status);
    EXPECT_TRUE(finished);
    return code != qvErrNone ? code : status.ResultCode;
  }
  // The number of keys in index ByNr as the session's transaction (when
  // open) sees them; the test fails on a broken tree.
  size_t KeyCount(TqvServerBaseTable* aTable) const
  {
    auto* engine = dynamic_cast<TqvStaticKeyBstarTreeIndexEngine*>(
        aTable->GetIndicesEngine()->GetIndexEngine(ByNr(aTable)));
    EXPECT_NE(engine, nullptr);
    if (!engine)
      return 0;
    const TBstarTreeReport report = CheckBstarTree(*engine, Transaction(), true);
    EXPECT_EQ(report.Error, "");
    return report.Entries.size();
  }
  // Whether index ByNr takes a key in the session's transaction: 0, or 8965
  // while it is marked for rebuilding. Nothing of it stays.
  TqvErrorCode ProbeKey(TqvServerRootTable* aTable)
  {
    TqvFieldsDescriptor* fields = aTable->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    uint8_t nr[4];
    qvStoreInt32(nr, 1000000);
    fields->SetRecordFieldData(0, record.data(), nr);
    EXPECT_EQ(fDatabase->StartTransaction(false, false), 0);
    TqvErrorCode code = 0;
    try {
      code = aTable->GetIndicesEngine()->InsertRecordKeys(Transaction(), record.data(), nullptr,
                                                          qvMakeRefNr(0x7FFFFFF0u, 1));
    } catch (const EqvBaseException& e) {
      code = e.GetErrorCode();
    }
    EXPECT_EQ(fDatabase->Rollback(), 0);
    return code;
  }
  // Records with the Nr values added in the session's open transaction.
  void InsertUncommitted(TqvServerRootTable* aTable, int32_t aFirst, int32_t aCount)
  {
    std::vector<int32_t> nrs(static_cast<size_t>(aCount));
    std::iota(nrs.begin(), nrs.end(), aFirst);
    InsertRecords(*Transaction(), *aTable, nrs);
  }
};

TEST_F(ServerRebuildIndexCursorTest, ATemporaryTableTheSessionHoldsIsRebuiltInsideItsTransaction)
{
  auto dictionary = TestDictionary();
  TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  fCursors.push_back(cursor);
  TqvServerRootTable* table = cursor->GetRootTable();
  const int32_t index = ByNr(table);
  ASSERT_GE(index, 0);

  // A statement's transaction has filled the table and holds it.
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  InsertUncommitted(table, 1, 250);
  TqvServerTransaction* session = Transaction();
  TqvServerTransactionLevelTableLink* held = session->FindTableLink(table);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->IsExclusive());

  // A rebuild in a transaction of the engine waits for that hold and times
  // out: the fault the cursor's rebuild removes.
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(fSession, table, index)), qvErrLockTimeout);

  // Through the cursor it works under the session's hold, sees the rows the
  // session has not committed, and leaves the transaction open and holding.
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, index)), 0);
  EXPECT_EQ(KeyCount(table), 250u);
  ASSERT_EQ(Transaction(), session);
  EXPECT_EQ(session->FindTableLink(table), held);
  EXPECT_EQ(session->GetCurrentLevel()->GetDepth(), 0);
  // The index is usable (not left marked) and the session commits.
  InsertUncommitted(table, 251, 1);
  ASSERT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(KeyCount(table), 251u);
}

TEST_F(ServerRebuildIndexCursorTest, AStoredTableReadInAnExplicitTransactionIsRebuiltAndCommitted)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, std::vector<int32_t>{7, 3, 9, 1});
  TqvServerTableCursor* cursor = Open(table);
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  // The session has read the table: a shared hold, which the rebuild makes
  // exclusive for itself.
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), 0);
  cursor->ReleaseTableAccess();
  ASSERT_NE(Transaction()->FindTableLink(table), nullptr);
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, ByNr(table))), 0);
  ASSERT_EQ(fDatabase->Commit(), 0);
  EXPECT_EQ(Transaction(), nullptr);
  EXPECT_EQ(KeyCount(table), 4u);
}

TEST_F(ServerRebuildIndexCursorTest, AnotherHolderOfAStoredTableIsWaitedFor)
{
  TqvServerRootTable* table = NewTable(u"Aufgaben", TestDictionary().get());
  Insert(table, std::vector<int32_t>{1, 2, 3});
  TqvServerTableCursor* cursor = Open(table);
  // A reader outside the session.
  auto* other = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  TqvServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(other->AcquireTableLink(table, false, false, nullptr, link), 0);
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, ByNr(table))), qvErrLockTimeout);
  EXPECT_EQ(Transaction(), nullptr);
  other->Rollback();
  // The refused rebuild marked nothing: the index takes keys, and a second
  // rebuild completes.
  Insert(table, std::vector<int32_t>{4});
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, ByNr(table))), 0);
  EXPECT_EQ(KeyCount(table), 4u);
}

TEST_F(ServerRebuildIndexCursorTest, ACancelledRebuildUndoesOnlyItsOwnLevel)
{
  auto dictionary = TestDictionary();
  TqvServerTableCursor* cursor = TqvServerTableCursor::CreateTemporary(fDatabase, 0, dictionary.get());
  fCursors.push_back(cursor);
  TqvServerRootTable* table = cursor->GetRootTable();
  ASSERT_EQ(fDatabase->StartTransaction(false, false), 0);
  InsertUncommitted(table, 1, 40);
  TqvServerTransaction* session = Transaction();
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, ByNr(table)),
                [](TqvServerTaskInfo& aTask, uint32_t) { aTask.Cancel(); }),
            qvErrUpdateAborted);
  // The session's level and its rows stay; the index stays marked (keys
  // refused) until a rebuild completes.
  ASSERT_EQ(Transaction(), session);
  EXPECT_EQ(session->GetCurrentLevel()->GetDepth(), 0);
  EXPECT_EQ(session->GetStatusCode(), 0);
  int32_t count = 0;
  table->GetRecordEngine()->GetRecordCount(session, count);
  EXPECT_EQ(count, 40);
  EXPECT_EQ(ProbeKey(table), qvErrIndexCorrupt);
  EXPECT_EQ(Run(platform::Create<TqvBaseServerRebuildIndexTaskInfo>(cursor, ByNr(table))), 0);
  EXPECT_EQ(KeyCount(table), 40u);
  EXPECT_EQ(ProbeKey(table), 0);
  ASSERT_EQ(fDatabase->Commit(), 0);
}

}  // namespace
}  // namespace qvsrServerRebuildIndexCursor_test
}  // namespace quill::test
