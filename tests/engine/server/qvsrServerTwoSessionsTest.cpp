// Sessions sharing one table on real files, each on its own thread: shared
// links granted together, a writer waiting for the readers, its commit seen
// whole by a reader outside any transaction, and a request without deadline
// answered at once; an operation's deadline ends with the operation.
#include <atomic>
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

}  // namespace
}  // namespace qvsrServerTwoSessions_test
}  // namespace quill::test
