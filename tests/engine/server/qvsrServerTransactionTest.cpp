// Server transactions and their table links through the root tables' real
// lock queues (in-memory tables of an in-memory folder).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "tests/engine/server/ServerFolderTestSupport.h"
#include "tests/engine/server/ServerTestSupport.h"
#include "tests/engine/storage/StorageTestSupport.h"
#include "tests/engine/storage/index/AllocationCount.h"

namespace quill::test {
namespace qvsrServerTransaction_test {
namespace {

// A commit run on a thread of its own that stops inside the journal step
// aStop (a hook of the recording journal) until Finish lets it go on;
// Finish answers what the commit threw, if anything.
class TStoppedCommit {
 public:
  TStoppedCommit(TqvServerTransaction& aTransaction, std::function<void()> TRecordingJournal::*aStop)
  {
    auto* journal = new TRecordingJournal(&fLog);
    journal->*aStop = [this] {
      fStopped.set_value();
      fResumed.wait();
    };
    aTransaction.SetJournalEngine(TqvJournalEnginePtr(journal));
    fThread = std::thread([this, &aTransaction] {
      try {
        aTransaction.Commit();
      } catch (...) {
        fFailure = std::current_exception();
      }
    });
    fStopped.get_future().wait();
  }
  ~TStoppedCommit() { Finish(); }

  std::exception_ptr Finish()
  {
    if (fThread.joinable()) {
      fResume.set_value();
      fThread.join();
    }
    return fFailure;
  }

 private:
  std::vector<TJournalCall> fLog;
  std::promise<void> fStopped;
  std::promise<void> fResume;
  std::shared_future<void> fResumed = fResume.get_future().share();
  std::thread fThread;
  std::exception_ptr fFailure;
};

class TUser : public TqvTableLinkUser {};

class ServerTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fEngine = StartServerEngine();
    fFolder = fEngine->OpenFolder(u"#links");
    for (const char16_t* name : {u"A", u"B"}) {
      TqvServerRootTable* table = nullptr;
      auto dict = TestDictionary();
      ASSERT_EQ(fFolder->CreateRootTable(name, u"", table, qvTableKindFolderMemory, dict.get(), 0), 0);
      fTables.push_back(table);
    }
    TimeoutStart(0);
  }
  void TearDown() override { fEngine.reset(); }

  TqvServerTransaction* Begin(bool aSnapshot = false)
  {
    return platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, aSnapshot);
  }
  TqvServerTransactionLevelTableLink* Link(TqvServerTransaction* aTransaction, TqvServerRootTable* aTable,
                                           bool aExclusive)
  {
    TqvServerTransactionLevelTableLink* link = nullptr;
    EXPECT_EQ(aTransaction->AcquireTableLink(aTable, aExclusive, false, nullptr, link), 0);
    return link;
  }
  static std::vector<TqvServerTransactionLevelTableLink*> Granted(TqvServerRootTable* aTable)
  {
    TqvPadlockGuard guard(aTable->GetLockQueuePadlock());
    std::vector<TqvServerTransactionLevelTableLink*> links;
    for (auto* link = aTable->FirstGranted(); link; link = link->NextInTable())
      links.push_back(link);
    return links;
  }

  TServerEnginePtr fEngine;
  TqvServerFolder* fFolder = nullptr;
  std::vector<TqvServerRootTable*> fTables;
};

TEST_F(ServerTransactionTest, ANestedCommitHandsItsLinksToTheOuterLevel)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerRootTable* b = fTables[1];
  TqvServerTransaction* transaction = Begin();
  TqvServerTransactionLevelTableLink* shared = Link(transaction, a, false);
  TUser outer;
  outer.LinkToTableLock(shared);
  transaction->StartLevel();
  TqvServerTransactionLevelTableLink* exclusive = Link(transaction, a, true);
  ASSERT_NE(exclusive, shared) << "a shared link of an outer level is converted, not changed";
  EXPECT_EQ(exclusive->GetConvertsFrom(), shared);
  EXPECT_EQ(Granted(a), std::vector{exclusive});
  TUser inner;
  inner.LinkToTableLock(exclusive);
  TqvServerTransactionLevelTableLink* onB = Link(transaction, b, false);
  EXPECT_EQ(Link(transaction, b, false), onB) << "the link held is used again";

  transaction->Commit();
  TqvServerTransactionLevel* level = transaction->GetCurrentServerLevel();
  EXPECT_EQ(level->GetNumber(), 0);
  EXPECT_EQ(level->LinkCount(), 2) << "the converted link replaced the shared one";
  EXPECT_EQ(transaction->FindTableLink(a), exclusive);
  EXPECT_EQ(exclusive->GetLevel(), level);
  EXPECT_EQ(exclusive->GetConvertsFrom(), nullptr);
  EXPECT_EQ(exclusive->UserCount(), 2);
  EXPECT_EQ(outer.GetTableLink(), exclusive);
  EXPECT_EQ(onB->GetLevel(), level);
  transaction->Commit();
  EXPECT_TRUE(Granted(a).empty());
  EXPECT_TRUE(Granted(b).empty());
  EXPECT_EQ(outer.GetTableLink(), nullptr);
  EXPECT_TRUE(a->CanClose(true, false, 0));
}

// Names that share beginnings, differ in letter case, and sort around the
// folded letters, in two folders whose paths share a beginning: each
// table finds its own link whatever the others hold.
TEST_F(ServerTransactionTest, EachTableFindsItsOwnLink)
{
  std::vector<TqvServerRootTable*> tables = fTables;
  auto create = [&](TqvServerFolder* aFolder, const char16_t* aName) {
    TqvServerRootTable* table = nullptr;
    auto dict = TestDictionary();
    ASSERT_EQ(aFolder->CreateRootTable(aName, u"", table, qvTableKindFolderMemory, dict.get(), 0), 0);
    tables.push_back(table);
  };
  for (const char16_t* name : {u"Ab", u"ab1", u"_", u"Z", u"a_z"})
    create(fFolder, name);
  TqvServerFolder* other = fEngine->OpenFolder(u"#links2");
  for (const char16_t* name : {u"A", u"b"})
    create(other, name);
  ASSERT_EQ(tables.size(), 9u);

  TqvServerTransaction* transaction = Begin();
  std::vector<TqvServerTransactionLevelTableLink*> links(tables.size(), nullptr);
  for (size_t i = 0; i < tables.size(); i += 2)
    links[i] = Link(transaction, tables[i], false);
  for (size_t i = 0; i < tables.size(); ++i)
    EXPECT_EQ(transaction->FindTableLink(tables[i]), links[i]) << "table " << i;
  for (size_t i = 1; i < tables.size(); i += 2)
    links[i] = Link(transaction, tables[i], true);
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_NE(links[i], nullptr);
    EXPECT_EQ(transaction->FindTableLink(tables[i]), links[i]) << "table " << i;
  }
  transaction->Rollback();
}

TEST_F(ServerTransactionTest, RollingBackANestedConversionRestoresTheSharedLink)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerRootTable* b = fTables[1];
  TqvServerTransaction* transaction = Begin();
  TqvServerTransactionLevelTableLink* shared = Link(transaction, a, false);
  transaction->StartLevel();
  TqvServerTransactionLevelTableLink* exclusive = Link(transaction, a, true);
  TUser user;
  user.LinkToTableLock(exclusive);
  Link(transaction, b, true);
  transaction->Rollback();
  EXPECT_EQ(transaction->FindTableLink(a), shared);
  EXPECT_FALSE(shared->IsExclusive());
  EXPECT_EQ(shared->GetConvertedTo(), nullptr);
  EXPECT_EQ(Granted(a), std::vector{shared});
  EXPECT_EQ(user.GetTableLink(), shared) << "the cursor went back to the shared link";
  EXPECT_TRUE(Granted(b).empty()) << "the inner level's link on B is released";
  EXPECT_EQ(transaction->FindTableLink(b), nullptr);
  // The shared link works as before: a second transaction may share.
  TqvServerTransaction* other = Begin();
  EXPECT_TRUE(Link(other, a, false));
  other->Rollback();
  transaction->Rollback();
  EXPECT_TRUE(Granted(a).empty());
}

TEST_F(ServerTransactionTest, TwoSharedHoldersConvertingDeadlockTheSecond)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerTransaction* first = Begin();
  TqvServerTransaction* second = Begin();
  Link(first, a, false);
  TqvServerTransactionLevelTableLink* secondShared = Link(second, a, false);
  second->StartLevel();
  Link(second, fTables[1], true);

  std::promise<TqvErrorCode> converted;
  std::thread converter([&] {
    TimeoutStart(20000);
    TqvServerTransactionLevelTableLink* link = nullptr;
    converted.set_value(first->AcquireTableLink(a, true, true, nullptr, link));
  });
  for (;;) {
    {
      TqvPadlockGuard guard(a->GetLockQueuePadlock());
      if (a->GetConverting())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TqvServerTransactionLevelTableLink* link = nullptr;
  EXPECT_EQ(second->AcquireTableLink(a, true, true, nullptr, link), qvErrDeadlock);
  EXPECT_EQ(link, nullptr);
  EXPECT_TRUE(second->GetCurrentLevel()->IsDeadlocked());
  EXPECT_TRUE(second->GetCurrentLevel()->GetBelow()->IsDeadlocked());
  EXPECT_EQ(second->GetStatusCode(), qvErrDeadlock);
  EXPECT_EQ(second->FindTableLink(a), nullptr) << "its levels' links are released";
  EXPECT_TRUE(Granted(fTables[1]).empty());
  (void)secondShared;
  // The first is granted once the second let go.
  EXPECT_EQ(converted.get_future().get(), 0);
  converter.join();
  ASSERT_EQ(Granted(a).size(), 1u);
  EXPECT_TRUE(Granted(a)[0]->IsExclusive());
  EXPECT_EQ(Granted(a)[0]->GetTransaction(), first);
  EXPECT_THROW(second->Commit(), EqvBaseException);
  second->Rollback();
  second->Rollback();
  first->Commit();
  EXPECT_TRUE(Granted(a).empty());
}

// A rollback while no memory is left (the undoing of a statement that found
// none): the links leave the transaction's list by the key they entered it
// with (making the key again from the table's folder and name needs memory,
// and leaving happens in the links' destructors), and the tables are free
// for the next transaction.
TEST_F(ServerTransactionTest, ARollbackWithoutMemoryLetsItsTablesGo)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerRootTable* b = fTables[1];
  TqvServerTransaction* transaction = Begin();
  ASSERT_TRUE(Link(transaction, a, false));
  ASSERT_TRUE(Link(transaction, b, true));
  FailAllocations(1, true);
  EXPECT_NO_THROW(transaction->Rollback());
  StopFailingAllocations();
  EXPECT_TRUE(Granted(a).empty());
  EXPECT_TRUE(Granted(b).empty());
  TqvServerTransaction* next = Begin();
  EXPECT_TRUE(Link(next, a, true));
  EXPECT_TRUE(Link(next, b, true));
  EXPECT_EQ(Granted(a).size(), 1u);
  next->Rollback();
  EXPECT_TRUE(a->CanClose(true, false, 0));
  EXPECT_TRUE(b->CanClose(true, false, 0));
}

TEST_F(ServerTransactionTest, WithoutADeadlineAConflictIsAnsweredAtOnce)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerTransaction* holder = Begin();
  Link(holder, a, true);
  TqvServerTransaction* other = Begin();
  TqvServerTransactionLevelTableLink* link = nullptr;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other->AcquireTableLink(a, false, true, nullptr, link), qvErrLockTimeout);
  EXPECT_EQ(other->AcquireTableLink(a, true, true, nullptr, link), qvErrLockTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(link, nullptr);
  {
    TqvPadlockGuard guard(a->GetLockQueuePadlock());
    EXPECT_EQ(a->FirstWaiting(), nullptr) << "the refused requests left the queue";
  }
  // A snapshot transaction reads past the exclusive link.
  TqvServerTransaction* snapshot = Begin(true);
  TqvServerTransactionLevelTableLink* snapshotLink = Link(snapshot, a, false);
  ASSERT_TRUE(snapshotLink);
  EXPECT_TRUE(snapshotLink->IsSnapshot());
  EXPECT_FALSE(a->CanClose(true, false, 0));
  snapshot->Commit();
  other->Rollback();
  holder->Commit();
  EXPECT_TRUE(a->CanClose(true, false, 0));
}

TEST_F(ServerTransactionTest, AWaitingRequestIsGrantedWhenTheHolderCommits)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerTransaction* holder = Begin();
  Link(holder, a, true);
  TqvServerTransaction* waiter = Begin();
  std::promise<TqvErrorCode> granted;
  std::thread thread([&] {
    TimeoutStart(20000);
    TqvServerTransactionLevelTableLink* link = nullptr;
    granted.set_value(waiter->AcquireTableLink(a, false, true, nullptr, link));
  });
  for (;;) {
    {
      TqvPadlockGuard guard(a->GetLockQueuePadlock());
      if (a->FirstWaiting())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  holder->Commit();
  EXPECT_EQ(granted.get_future().get(), 0);
  thread.join();
  EXPECT_EQ(Granted(a).size(), 1u);
  waiter->Commit();
}

// Transactions of several threads take shared and exclusive links on one
// table, wait for each other, and commit or roll back.
TEST_F(ServerTransactionTest, ThreadsSharingAndExcludingOneTable)
{
  TqvServerRootTable* a = fTables[0];
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TimeoutStart(30000);
      for (int i = 0; i < StressScale(50); ++i) {
        auto* transaction = Begin();
        TqvServerTransactionLevelTableLink* link = nullptr;
        const bool exclusive = (i + t) % 3 == 0;
        TqvErrorCode code = transaction->AcquireTableLink(a, exclusive, true, nullptr, link);
        if (code == 0) {
          ++granted;
          if (!exclusive && i % 2 == 0) {
            transaction->StartLevel();
            code = transaction->AcquireTableLink(a, true, true, nullptr, link);
            if (code == qvErrDeadlock) {
              transaction->Rollback();
              transaction->Rollback();
              continue;
            }
            transaction->Commit();
          }
        }
        if (i % 4 == 0)
          transaction->Rollback();
        else
          transaction->Commit();
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_TRUE(Granted(a).empty());
  EXPECT_TRUE(a->CanClose(true, false, 0));
}

// A transaction that tells when it is freed.
class TWatchedTransaction : public TqvServerTransaction {
 public:
  TWatchedTransaction(TqvBufferManager* aManager, bool* aFreed)
      : TqvServerTransaction(aManager, nullptr, false, false), fFreed(aFreed)
  {
  }
  void BeforeDestruction() override
  {
    *fFreed = true;
    TqvServerTransaction::BeforeDestruction();
  }

 private:
  bool* fFreed;
};

// Each allocation of an outermost commit over two exclusive tables and a
// shared one fails in turn; another transaction's conversion on the shared
// table waits for the commit's link to go. The commit either succeeds or
// ends the transaction (rolled back when nothing was written); either way
// no table stays held (granted link, user, write side of its portal,
// commit padlock) and the conversion is granted: both tables hold the new
// records or neither does, and another thread's transaction locks, changes
// and commits them.
TEST_F(ServerTransactionTest, ACommitWithoutMemoryLetsItsTablesGo)
{
  TqvServerRootTable* a = fTables[0];
  TqvServerRootTable* b = fTables[1];
  TqvServerRootTable* c = nullptr;
  auto dict = TestDictionary();
  ASSERT_EQ(fFolder->CreateRootTable(u"C", u"", c, qvTableKindFolderMemory, dict.get(), 0), 0);
  TqvBufferManager* manager = fEngine->GetBufferManager();
  auto contains = [](TqvServerRootTable* aTable, int32_t aNr) {
    const std::vector<int32_t> nrs = ReadNrs(*aTable);
    return std::find(nrs.begin(), nrs.end(), aNr) != nrs.end();
  };
  int32_t nth = 1;
  for (;; ++nth) {
    const int32_t nr = nth * 2;
    bool freed = false;
    auto* transaction = platform::Create<TWatchedTransaction>(manager, &freed);
    InsertRecords(*transaction, *a, {nr});
    InsertRecords(*transaction, *b, {nr});
    TqvServerTransactionLevelTableLink* shared = nullptr;
    ASSERT_EQ(transaction->AcquireTableLink(c, false, false, nullptr, shared), 0);
    auto* converter = platform::Create<TqvServerTransaction>(manager, nullptr, false, false);
    TqvServerTransactionLevelTableLink* converted = nullptr;
    ASSERT_EQ(converter->AcquireTableLink(c, false, false, nullptr, converted), 0);
    auto* conversion = new TqvServerTransactionLevelTableLink(converter->GetCurrentServerLevel(), nullptr,
                                                              converted, true, c);
    ASSERT_EQ(conversion->GetState(), TqvTableLinkState::lsConverting);
    FailAllocations(nth, false);
    bool threw = false;
    try {
      transaction->Commit();
    } catch (...) {
      threw = true;
    }
    const bool failed = AllocationFailed();
    StopFailingAllocations();
    EXPECT_TRUE(freed) << "allocation " << nth << ": a failed commit ends its transaction";
    if (!freed)
      transaction->Rollback();
    EXPECT_TRUE(conversion->IsGranted()) << "allocation " << nth;
    EXPECT_EQ(converter->FindTableLink(c), conversion) << "allocation " << nth;
    converter->Rollback();
    for (TqvServerRootTable* table : {a, b, c}) {
      EXPECT_EQ(table->GetPortal().WriterThread(), 0u) << "allocation " << nth;
      EXPECT_EQ(table->GetUsers(), 0) << "allocation " << nth;
      TqvPadlockGuard guard(table->GetLockQueuePadlock());
      EXPECT_EQ(table->FirstGranted(), nullptr) << "allocation " << nth;
    }
    const bool inA = contains(a, nr);
    EXPECT_EQ(contains(b, nr), inA) << "allocation " << nth;
    EXPECT_TRUE(inA || threw) << "allocation " << nth;
    if (HasFailure())
      break;
    // The tables are free for the next transaction, on another thread.
    std::thread other([&] {
      auto* next = platform::Create<TqvServerTransaction>(manager, nullptr, false, false);
      InsertRecords(*next, *a, {nr + 1});
      InsertRecords(*next, *b, {nr + 1});
      next->Commit();
    });
    other.join();
    EXPECT_TRUE(contains(a, nr + 1) && contains(b, nr + 1)) << "allocation " << nth;
    if (!failed || HasFailure())
      break;
  }
  EXPECT_GT(nth, 3);
}

// A table a cursor owned lets go of the links of open transactions once its
// last cursor is gone; the link of a transaction that commits is not one of
// them: the commit uses the table until it freed the link itself. The
// commit waits in its journal (its links still granted) while the test
// asks the table whether it can close.
TEST_F(ServerTransactionTest, ACursorOwnedTableKeepsTheLinkOfACommitUnderWay)
{
  TqvServerRootTable* owned = nullptr;
  auto dict = TestDictionary();
  ASSERT_EQ(fFolder->CreateRootTable(u"", u"", owned, qvTableKindCursor, dict.get(), 0), 0);
  TqvServerTransaction* transaction = Begin();
  InsertRecords(*transaction, *owned, {7, 8});
  TqvServerTransactionLevelTableLink* link = transaction->FindTableLink(owned);
  ASSERT_TRUE(link);

  TStoppedCommit commit(*transaction, &TRecordingJournal::OnCompleted);
  EXPECT_FALSE(owned->CanClose(false, false, 0));
  EXPECT_EQ(Granted(owned), std::vector{link}) << "the committing transaction's link stays";
  EXPECT_FALSE(commit.Finish());

  EXPECT_EQ(ReadNrs(*owned), (std::vector<int32_t>{7, 8}));
  EXPECT_TRUE(Granted(owned).empty());
  EXPECT_TRUE(owned->CanClose(false, false, 0));
}

// A table that lets go of the links of open transactions (a database's own
// table going with its database, a cursor-owned table its last cursor left)
// leaves the links of a transaction whose commit runs on another thread
// meanwhile: the commit still works on them and frees them itself. The
// links of idle transactions go as ever.
TEST_F(ServerTransactionTest, LettingGoOfLinksLeavesThoseOfACommitUnderWay)
{
  TqvServerRootTable* table = fTables[0];
  TqvServerTransaction* idle = Begin(true);
  ASSERT_TRUE(Link(idle, table, false));
  TqvServerTransaction* committing = Begin();
  InsertRecords(*committing, *table, {7, 8});
  TqvServerTransactionLevelTableLink* link = committing->FindTableLink(table);
  ASSERT_TRUE(link);

  TStoppedCommit commit(*committing, &TRecordingJournal::OnCompleted);
  table->ReleaseHeldLinks();
  EXPECT_EQ(Granted(table), std::vector{link}) << "the committing transaction's link stays";
  EXPECT_EQ(idle->FindTableLink(table), nullptr) << "the idle transaction's snapshot link goes";
  EXPECT_FALSE(commit.Finish());

  EXPECT_EQ(ReadNrs(*table), (std::vector<int32_t>{7, 8}));
  EXPECT_TRUE(Granted(table).empty());
  idle->Rollback();
}

// Tables with files in a folder on the disk: closing inactive tables frees
// them once nothing uses them.
class ServerTransactionFilesTest : public ServerFolderTest {
 protected:
  ServerTransactionFilesTest() { PreferMemoryFolder(); }
  void SetUp() override
  {
    ServerFolderTest::SetUp();
    TimeoutStart(0);
  }
  TqvServerRootTable* Create(std::u16string_view aName)
  {
    TqvServerRootTable* table = nullptr;
    auto dict = TestDictionary();
    EXPECT_EQ(Folder().CreateRootTable(aName, u"", table, qvTableKindFiles, dict.get(), 0), 0);
    return table;
  }
};

// The outermost commit lets its exclusive tables go to waiting requests
// before it writes their files. A table no cursor uses any more is not
// closed meanwhile: the commit still unlocks it and frees its link when
// the files are written.
TEST_F(ServerTransactionFilesTest, ATableStaysOpenUntilTheCommitWritingItIsDone)
{
  TqvServerRootTable* table = Create(u"Posten");
  ASSERT_TRUE(table);
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  InsertRecords(*transaction, *table, {4, 5, 6});

  // The commit's journal goes once the files are written: there the
  // committing thread waits until the test lets it go on.
  TStoppedCommit commit(*transaction, &TRecordingJournal::OnFreed);
  EXPECT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().FindTable(u"Posten"), table) << "the committing transaction still uses the table";
  EXPECT_FALSE(commit.Finish());

  EXPECT_EQ(Folder().CloseInactiveTables(), 0);
  EXPECT_EQ(Folder().FindTable(u"Posten"), nullptr) << "unused once the commit is done";
  TRootTablePtr reopened = OpenTestTable(Folder(), u"Posten");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReadNrs(*reopened), (std::vector<int32_t>{4, 5, 6}));
}


}  // namespace
}  // namespace qvsrServerTransaction_test
}  // namespace quill::test
