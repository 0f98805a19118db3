// Sessions sharing one table on real files, each on its own thread: shared
// links granted together, a writer waiting for the readers, its commit seen
// whole by a reader outside any transaction, and a request without deadline
// answered at once; an operation's deadline ends with the operation.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/server/TableTestCursor.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvsrServerTwoSessions_test {
namespace {

class TwoSessionsTest : public ServerFolderTest {
 protected:
  struct TClient {
    TqvAbstractSession* Session = nullptr;
    TqvAbstractDatabase* Database = nullptr;
    TTableTestCursor* Cursor = nullptr;
    TqvServerTransaction* Transaction() const
    {
      return static_cast<TqvServerTransContext*>(Database->GetTransContext())->GetTransaction();
    }
  };

  void SetUp() override
  {
    ServerFolderTest::SetUp();
    TimeoutStart(0, true);
    ASSERT_EQ(Folder().TableCreate(false, u"Aufgaben", qvTableKindFiles, TestDictionary().get(), 0, u""), 0);
    fTable = OpenTestTable(Folder(), u"Aufgaben");
    ASSERT_TRUE(fTable);
    auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
    InsertRecords(*transaction, *fTable, {1, 2, 3, 4, 5});
    transaction->Commit();
  }
  void TearDown() override
  {
    for (TClient& client : fClients)
      client.Session->Free();
    fClients.clear();
    fTable.reset();
    fSecondTable.reset();
    ServerFolderTest::TearDown();
  }

  TClient& Client(std::u16string_view aUser)
  {
    TClient client;
    EXPECT_EQ(fEngine->SessionOpen(client.Session, aUser, u"", u"127.0.0.1", 0), 0);
    EXPECT_EQ(client.Session->DatabaseOpen(client.Database, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    client.Cursor = platform::Create<TTableTestCursor>(client.Database, fTable.get());
    fClients.push_back(client);
    return fClients.back();
  }

  int32_t GrantedCount()
  {
    TqvPadlockGuard guard(fTable->GetLockQueuePadlock());
    return fTable->GrantedCount();
  }
  bool Waiting()
  {
    TqvPadlockGuard guard(fTable->GetLockQueuePadlock());
    return fTable->FirstWaiting() != nullptr;
  }

  TRootTablePtr fTable;
  // A second table of a test, freed with the first after the sessions.
  TRootTablePtr fSecondTable;
  std::vector<TClient> fClients;
};

TEST_F(TwoSessionsTest, ReadersShareAWriterWaitsAndItsCommitIsSeenWhole)
{
  fClients.reserve(5);
  TClient& anna = Client(u"Anna");
  TClient& bernd = Client(u"Bernd");
  TClient& carla = Client(u"Carla");
  TClient& dora = Client(u"Dora");
  TClient& eva = Client(u"Eva");

  // Two readers on two threads are granted together.
  auto read = [&](TClient& aClient) {
    std::thread worker([&] {
      ASSERT_EQ(aClient.Database->StartTransaction(false, false), 0);
      ASSERT_EQ(aClient.Cursor->AcquireTableAccess(false, false), qvErrNone);
      aClient.Cursor->ReleaseTableAccess();
    });
    worker.join();
  };
  read(anna);
  read(bernd);
  EXPECT_EQ(GrantedCount(), 2);

  // Carla's write waits for them on her thread.
  std::atomic<bool> carlaGranted{false}, carlaDone{false};
  TqvErrorCode carlaCode = -1;
  std::thread writer([&] {
    ASSERT_EQ(carla.Database->StartTransaction(false, false), 0);
    // The start's own frame set no deadline: the wait gets one.
    TimeoutStart(20000, true);
    carlaCode = carla.Cursor->AcquireTableAccess(true, false);
    carlaGranted = true;
    if (carlaCode == qvErrNone) {
      InsertRecords(*carla.Transaction(), *fTable, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
      EXPECT_EQ(carla.Database->Commit(), 0);
    }
    carlaDone = true;
  });
  while (!Waiting() && !carlaGranted)
    platform::YieldThread();
  EXPECT_FALSE(carlaGranted);

  // Dora's write without deadline is answered at once.
  ASSERT_EQ(dora.Database->StartTransaction(false, false), 0);
  EXPECT_EQ(dora.Cursor->AcquireTableAccess(true, false), qvErrLockTimeout);
  ASSERT_EQ(dora.Database->Rollback(), 0);

  // Eva reads outside any transaction, under the portal, while Carla works:
  // always the whole table before or after her commit.
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!carlaDone || reads == 0) {
      if (eva.Cursor->AcquireTableAccess(false, false) != qvErrNone) {
        ++partial;
        break;
      }
      const size_t count = ReadNrs(*fTable).size();
      eva.Cursor->ReleaseTableAccess();
      if (count != 5 && count != 15)
        ++partial;
      ++reads;
    }
  });

  // The readers commit on their threads: Carla is granted.
  for (TClient* client : {&anna, &bernd}) {
    std::thread worker([&] { EXPECT_EQ(client->Database->Commit(), 0); });
    worker.join();
  }
  writer.join();
  reader.join();
  EXPECT_EQ(carlaCode, qvErrNone);
  EXPECT_EQ(partial, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(ReadNrs(*fTable).size(), 15u);
  EXPECT_EQ(GrantedCount(), 0);
}

// Sessions with a deadline, opened, used and closed one after the other on
// one thread, leave that thread without a deadline: work the thread does
// afterwards outside any session (here a read of the table through its own
// engines) is not stopped by a time-out counted from a finished operation.
TEST_F(TwoSessionsTest, AFinishedOperationLeavesItsThreadWithoutDeadline)
{
  std::thread worker([&] {
    for (const char16_t* user : {u"Anna", u"Bernd"}) {
      TqvAbstractSession* session = nullptr;
      ASSERT_EQ(fEngine->SessionOpen(session, user, u"", u"127.0.0.1", 60000), 0);
      TqvAbstractDatabase* database = nullptr;
      ASSERT_EQ(session->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 60000), 0);
      EXPECT_EQ(database->StartTransaction(false, false), 0);
      EXPECT_EQ(database->Commit(), 0);
      session->Free();
      EXPECT_EQ(TimeoutRemaining(), 0u) << "after the session of " << platform::Utf16ToUtf8(user);
    }
    EXPECT_EQ(qvGetThreadTimeout(), nullptr);
    EXPECT_NO_THROW(TimeoutCheck());
    EXPECT_EQ(ReadNrs(*fTable).size(), 5u);
  });
  worker.join();
}

// Each allocation of a COMMIT over two tables fails in turn. The COMMIT
// answers success or 9473; a ROLLBACK after it ends what is left of the
// transaction (a commit that failed in the engine ended it already). Both
// tables show the new records or neither does, and the other session then
// locks both, changes and commits them on its thread. A commit whose files
// could not be written after its journal was complete leaves them to the
// recovery of the next start (changes answer 9218 until then), which
// brings both tables to the same state.
TEST_F(TwoSessionsTest, ACommitWithoutMemoryLeavesBothTablesToTheOtherSession)
{
  ASSERT_EQ(Folder().TableCreate(false, u"Termine", qvTableKindFiles, TestDictionary().get(), 0, u""), 0);
  TRootTablePtr& termine = fSecondTable;
  TClient* anna = nullptr;
  TClient* bernd = nullptr;
  TTableTestCursor* annaTermine = nullptr;
  TTableTestCursor* berndTermine = nullptr;
  auto open = [&] {
    if (!fTable)
      fTable = OpenTestTable(Folder(), u"Aufgaben");
    termine = OpenTestTable(Folder(), u"Termine");
    ASSERT_TRUE(fTable && termine);
    fClients.reserve(2);
    anna = &Client(u"Anna");
    bernd = &Client(u"Bernd");
    annaTermine = platform::Create<TTableTestCursor>(anna->Database, termine.get());
    berndTermine = platform::Create<TTableTestCursor>(bernd->Database, termine.get());
  };
  auto restart = [&] {
    for (TClient& client : fClients)
      client.Session->Free();
    fClients.clear();
    fTable.reset();
    termine.reset();
    RestartEngine();
    // The first database on the folder replays the journal left behind.
    TqvAbstractSession* session = nullptr;
    ASSERT_EQ(fEngine->SessionOpen(session, u"Start", u"", u"127.0.0.1", 0), 0);
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(session->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    session->Free();
    open();
  };
  auto contains = [](TqvServerRootTable& aTable, int32_t aNr) {
    const std::vector<int32_t> nrs = ReadNrs(aTable);
    return std::find(nrs.begin(), nrs.end(), aNr) != nrs.end();
  };
  // Bernd adds aNr to both tables on his thread; the COMMIT's answer.
  auto berndAdds = [&](int32_t aNr) {
    TqvErrorCode code = -1;
    std::thread worker([&] {
      ASSERT_EQ(bernd->Database->StartTransaction(false, false), 0);
      TimeoutStart(20000, true);
      ASSERT_EQ(bernd->Cursor->AcquireTableAccess(true, false), qvErrNone);
      ASSERT_EQ(berndTermine->AcquireTableAccess(true, false), qvErrNone);
      InsertRecords(*bernd->Transaction(), *fTable, {aNr});
      InsertRecords(*bernd->Transaction(), *termine, {aNr});
      bernd->Cursor->ReleaseTableAccess();
      berndTermine->ReleaseTableAccess();
      code = bernd->Database->Commit();
      if (code != qvErrNone)
        bernd->Database->Rollback();
    });
    worker.join();
    return code;
  };
  open();
  int32_t nth = 1;
  int32_t recovered = 0;
  for (;; ++nth) {
    const int32_t nr = 100 + nth * 2;
    ASSERT_EQ(anna->Database->StartTransaction(false, false), 0);
    ASSERT_EQ(anna->Cursor->AcquireTableAccess(true, false), qvErrNone);
    ASSERT_EQ(annaTermine->AcquireTableAccess(true, false), qvErrNone);
    InsertRecords(*anna->Transaction(), *fTable, {nr});
    InsertRecords(*anna->Transaction(), *termine, {nr});
    anna->Cursor->ReleaseTableAccess();
    annaTermine->ReleaseTableAccess();
    FailAllocations(nth, false);
    const TqvErrorCode code = anna->Database->Commit();
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    EXPECT_TRUE(code == qvErrNone || code == qvErrNoMemory) << "allocation " << nth << ": " << code;
    const TqvErrorCode rollback = anna->Database->Rollback();
    EXPECT_TRUE(rollback == qvErrNone || rollback == qvErrNoActiveTran) << "allocation " << nth << ": " << rollback;
    EXPECT_EQ(anna->Transaction(), nullptr) << "allocation " << nth;
    for (TqvServerRootTable* table : {fTable.get(), termine.get()})
      ASSERT_EQ(table->GetPortal().WriterThread(), 0u) << "allocation " << nth << ": the commit still writes";
    const bool seen = contains(*fTable, nr);
    EXPECT_EQ(contains(*termine, nr), seen) << "allocation " << nth;
    EXPECT_TRUE(seen || code != qvErrNone) << "allocation " << nth;

    TqvErrorCode added = berndAdds(nr + 1);
    if (added == qvErrWriteErr && code != qvErrNone) {
      // The failed COMMIT left the files to a recovery, which shows what
      // the other session saw in the meantime.
      restart();
      ++recovered;
      EXPECT_EQ(contains(*fTable, nr), seen) << "allocation " << nth;
      EXPECT_EQ(contains(*termine, nr), seen) << "allocation " << nth;
      added = berndAdds(nr + 1);
    }
    EXPECT_EQ(added, qvErrNone) << "allocation " << nth;
    EXPECT_TRUE(contains(*fTable, nr + 1) && contains(*termine, nr + 1)) << "allocation " << nth;
    if (!failed || HasFailure())
      break;
  }
  EXPECT_GT(nth, 3);
  std::cout << "a COMMIT over two tables: " << nth - 1 << " failing allocations, " << recovered
            << " left the files to a recovery\n";

  const std::vector<int32_t> aufgaben = ReadNrs(*fTable);
  const std::vector<int32_t> termineNrs = ReadNrs(*termine);
  restart();
  EXPECT_EQ(ReadNrs(*fTable), aufgaben);
  EXPECT_EQ(ReadNrs(*termine), termineNrs);
}

}  // namespace
}  // namespace qvsrServerTwoSessions_test
}  // namespace quill::test
