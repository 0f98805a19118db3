/*
 * Checks how cursors of two sessions share one in-memory table: reads under the table's portal,
 * links held by transactions, locks held by cursors, closing the table, and the texts that explain
 * a lock conflict. The fixture opens Anna's and Bernd's databases on the same path and creates
 * table T, so both sides can compete for it from one thread. Without a transaction a read holds
 * one unit of the portal; inside one it leaves a link on the table that outlives the read. Extra
 * threads appear where a call has to block or has to come from a thread other than the reader's. A
 * second fixture goes below the cursors and drives transactions and links directly.
 */
#include "engine/server/qvsrServerTableCursor.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/qvllSyncPortal.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerFolder.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrServerTransContext.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/StringList.h"
#include "platform/SyncObjs.h"
#include "tests/engine/server/FrameTestCursor.h"
#include "tests/engine/server/TableTestCursor.h"
#include "tests/engine/server/ServerFolderTestSupport.h"

namespace quill::test {

QV_IMPLEMENT_CLASS(TTableTestCursor, TqvServerTableCursor)

namespace qvsrServerTableCursor_test {
namespace {

// The tests hold raw pointers into one engine. Several of them leave cursors unfreed at their end,
// so nothing obtained here may be used once TearDown has reset fEngine.
class ServerTableCursorTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fEngine = StartServerEngine();
    // With a zero timeout a lock request that cannot be granted answers qvErrLockTimeout instead
    // of waiting. The deadlock test gives its worker thread a longer one, because that request has
    // to stay pending.
    TimeoutStart(0, true);
    fAnna = OpenSession(u"Anna");
    fBernd = OpenSession(u"Bernd");
    fAnnaDb = OpenDatabase(fAnna);
    fBerndDb = OpenDatabase(fBernd);
    fFolder = static_cast<TqvServerDatabase*>(fAnnaDb)->GetFolder();
    auto dict = TestDictionary();
    ASSERT_EQ(fFolder->CreateRootTable(u"T", u"", fTable, qvTableKindFolderMemory, dict.get(), 0), 0);
  }
  void TearDown() override { fEngine.reset(); }

  // Uses EXPECT rather than ASSERT because the fatal macros of gtest return without a value and so
  // need a void function. After a failed open the result is whatever SessionOpen left in the
  // pointer, null at the start.
  TqvServerSession* OpenSession(std::u16string_view aUser)
  {
    TqvAbstractSession* session = nullptr;
    EXPECT_EQ(fEngine->SessionOpen(session, aUser, u"", u"127.0.0.1", 0), 0);
    return static_cast<TqvServerSession*>(session);
  }
  TqvAbstractDatabase* OpenDatabase(TqvServerSession* aSession)
  {
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", u"#cursors", nullptr, 2, 1, 0), 0);
    return database;
  }
  // Puts a test cursor on the shared table T through the given database. Which database is passed
  // decides whose session and transaction the cursor's requests count for.
  TTableTestCursor* Cursor(TqvAbstractDatabase* aDatabase)
  {
    return platform::Create<TTableTestCursor>(aDatabase, fTable);
  }
  static TqvServerTransaction* TransactionOf(TqvAbstractDatabase* aDatabase)
  {
    return static_cast<TqvServerTransContext*>(aDatabase->GetTransContext())->GetTransaction();
  }
  // Fetches the text left behind by a failed call. The code is dropped because the tests compare
  // the return value instead; call this before the next cursor call that may fail.
  static std::u16string PendingText()
  {
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    return text;
  }

  // The only owning member; the pointers below are plain references to objects reached through the
  // engine.
  TServerEnginePtr fEngine;
  TqvServerSession* fAnna = nullptr;
  TqvServerSession* fBernd = nullptr;
  TqvAbstractDatabase* fAnnaDb = nullptr;
  TqvAbstractDatabase* fBerndDb = nullptr;
  TqvServerFolder* fFolder = nullptr;
  TqvServerRootTable* fTable = nullptr;
};

TEST_F(ServerTableCursorTest, CursorsJoinTheTableListNewestFirstAndLeaveIt)
{
  TTableTestCursor* first = Cursor(fAnnaDb);
  TTableTestCursor* second = Cursor(fAnnaDb);
  EXPECT_EQ(fTable->FirstCursor(), second);
  EXPECT_EQ(second->NextInTable(), first);
  // The pseudo record number carries qvPseudoRefNrBlock in its upper 32 bits and the cursor's
  // handle in the lower 32, so cursors with different handles get different numbers. The file lock
  // probe uses it as its lock key.
  EXPECT_EQ(uint64_t(first->GetPseudoRefNr()) >> 32, qvPseudoRefNrBlock);
  EXPECT_EQ(uint32_t(first->GetPseudoRefNr()), uint32_t(first->GetHandle()));
  second->Free();
  EXPECT_EQ(fTable->FirstCursor(), first);
  first->Free();
  EXPECT_EQ(fTable->FirstCursor(), nullptr);
}

TEST_F(ServerTableCursorTest, AccessWithoutTransactionReadsUnderThePortalAndRefusesWrites)
{
  TTableTestCursor* cursor = Cursor(fAnnaDb);
  // The write is refused before anything is held, so the read on the next line starts from a free
  // portal.
  EXPECT_EQ(cursor->AcquireTableAccess(true, false), qvErrNoActiveTran);
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  // The reader holds the portal: a committer waits for its write side.
  std::atomic<bool> written{false};
  // The write has to come from a second thread: on the reading thread BeginWrite succeeds even
  // while the cursor's read is under way, as shown further down.
  std::thread committer([&] {
    fTable->GetPortal().BeginWrite();
    written = true;
    fTable->GetPortal().EndWrite();
  });
  // Gives the committer time to arrive at BeginWrite while the read is still held.
  platform::SleepMs(50);
  EXPECT_FALSE(written);
  cursor->ReleaseTableAccess();
  // The join returns only after the writer got through. A unit that was not given up would show as
  // a hang here, not as a failed expectation.
  committer.join();
  EXPECT_TRUE(written);
  // A transaction started between taking and giving back keeps nothing.
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  // The access was taken without a transaction but is released with one active. The release must
  // go by how the access was taken; otherwise the portal unit would stay held and the writer
  // thread below would never finish.
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  cursor->ReleaseTableAccess();
  ASSERT_EQ(fAnnaDb->Rollback(), 0);
  std::thread after([&] {
    fTable->GetPortal().BeginWrite();
    fTable->GetPortal().EndWrite();
  });
  after.join();
  // The public read-access rows do the same around their inner part.
  int32_t recNo = 0;
  EXPECT_EQ(cursor->GetRecNo(recNo, false), qvErrNone);
  ASSERT_TRUE(fTable->GetPortal().BeginWrite());
  fTable->GetPortal().EndWrite();
  // A read inside one the cursor holds gives the portal back only with the
  // outer one; so does a batch read, whose steps read inside its own. The
  // outer end keeps its unit as a lease for the cursor's next read, which
  // a write of this thread takes back (a read still under way would keep
  // its unit through the write).
  constexpr int32_t kFree = TqvInternalReadWritePortal::kUnits;
  // Tells a lease from a running read, which look alike in the counter. A write on this thread
  // takes back a lease, so the counter returns to kUnits; a read still under way would leave it at
  // kUnits - 1.
  auto writeTakesAll = [&] {
    ASSERT_TRUE(fTable->GetPortal().BeginWrite());
    fTable->GetPortal().EndWrite();
    EXPECT_EQ(fTable->GetPortal().Counter(), kFree);
  };
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  cursor->ReleaseTableAccess();
  // Two nested reads cost one unit together: the counter stands at kFree - 1, not kFree - 2, and
  // the inner release does not change it.
  EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1);
  cursor->ReleaseTableAccess();
  // The number is the same as before the outer release, but the unit is now a lease; the write
  // that follows proves it by bringing the counter back to kFree.
  EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1);
  writeTakesAll();
  TqvMemoryStream stream;
  ASSERT_EQ(cursor->SetToBegin(), qvErrNone);
  // The table has no records yet, and the batch still answers qvErrNone. The portal check
  // afterwards covers the reads nested inside the batch.
  EXPECT_EQ(cursor->RecordGetBatchEx(INT32_MAX, qvBatchOption(gboBookmarks), true, 0, &stream), qvErrNone);
  writeTakesAll();

  // Record steps of a cursor read the same way, each one on the lease the
  // one before kept, up to the end; a step inside a read the cursor holds
  // leaves that read under way.
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  // The two records are committed before the reader is created, so its steps find exactly 1 and 2
  // and then the end.
  InsertRecords(*transaction, *fTable, {1, 2});
  transaction->Commit();
  TqvServerTableCursor* reader = TqvServerTableCursor::Create(fAnnaDb, false, true, false, 0, fTable);
  // Three steps, the last one answering qvErrEOF, leave the counter at kFree - 1 after each pass.
  // If a step took a new unit instead of using the lease, the counter would go on falling to kFree
  // - 3.
  for (TqvErrorCode expected : {qvErrNone, qvErrNone, qvErrEOF}) {
    EXPECT_EQ(reader->RecordGetNext(0, nullptr), expected);
    EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1);
  }
  writeTakesAll();
  ASSERT_EQ(reader->SetToBegin(), qvErrNone);
  ASSERT_EQ(reader->AcquireTableAccess(false, false), qvErrNone);
  EXPECT_EQ(reader->RecordGetNext(0, nullptr), qvErrNone);
  // This write runs on the thread that holds the read, so it does not block. The counter going
  // back to kFree - 1 rather than kFree shows that the step inside did not turn the outer read
  // into a lease.
  ASSERT_TRUE(fTable->GetPortal().BeginWrite());
  fTable->GetPortal().EndWrite();
  EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1);
  reader->ReleaseTableAccess();
  writeTakesAll();

  // Key lookups read the same way, found or not, and also leave a read the
  // cursor holds under way.
  ASSERT_EQ(reader->SwitchToIndex(u"ByNr", 0, false), qvErrNone);
  TqvFieldsDescriptor* fields = fTable->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  // One buffer serves as both record arguments, so a successful lookup may leave a found record in
  // it. InitRecord therefore clears it before field 0 gets the number to look for.
  const auto lookUp = [&](int32_t aNr) {
    fields->InitRecord(record.data());
    uint8_t data[4];
    qvStoreInt32(data, aNr);
    fields->SetRecordFieldData(0, record.data(), data);
    return reader->RecordGetForKey(1, 0, true, true, record.data(), record.data(), false);
  };
  // The numbers go 2, 1, 3, so the second lookup has to move backwards in the index and the third
  // asks for a number that was never inserted. The failed lookup must leave the same lease as the
  // found ones.
  for (auto [nr, expected] : {std::pair{2, qvErrNone}, {1, qvErrNone}, {3, qvErrRecNotFound}}) {
    EXPECT_EQ(lookUp(nr), expected) << nr;
    EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1) << nr;
  }
  writeTakesAll();
  ASSERT_EQ(reader->AcquireTableAccess(false, false), qvErrNone);
  EXPECT_EQ(lookUp(1), qvErrNone);
  ASSERT_TRUE(fTable->GetPortal().BeginWrite());
  fTable->GetPortal().EndWrite();
  EXPECT_EQ(fTable->GetPortal().Counter(), kFree - 1);
  reader->ReleaseTableAccess();
  writeTakesAll();
  reader->Free();
}

// The unit a cursor's read kept goes back with the cursor when the reading
// thread frees it; a cursor freed by another thread leaves it to the next
// writer, which takes it without waiting.
TEST_F(ServerTableCursorTest, AKeptReadUnitGoesBackWithTheCursorOrToTheNextWriter)
{
  constexpr int32_t kFree = TqvInternalReadWritePortal::kUnits;
  TqvInternalReadWritePortal& portal = fTable->GetPortal();
  int32_t recNo = 0;
  TTableTestCursor* cursor = Cursor(fAnnaDb);
  // GetRecNo takes and ends its own read, which is enough to leave one leased unit behind.
  ASSERT_EQ(cursor->GetRecNo(recNo, false), qvErrNone);
  EXPECT_EQ(portal.Counter(), kFree - 1);
  cursor->Free();
  EXPECT_EQ(portal.Counter(), kFree);

  cursor = Cursor(fAnnaDb);
  ASSERT_EQ(cursor->GetRecNo(recNo, false), qvErrNone);
  // The lease was taken by the test's thread, so a free on this other thread does not return it
  // and the counter stays at kFree - 1.
  std::thread freer([&] { cursor->Free(); });
  freer.join();
  EXPECT_EQ(portal.Counter(), kFree - 1);
  std::thread committer([&] {
    // The writer is neither the reading thread nor the freeing one, and the cursor is already
    // gone. It must still be able to collect the left-over unit, after which the counter is back
    // at kFree.
    EXPECT_TRUE(portal.BeginWrite());
    portal.EndWrite();
  });
  committer.join();
  EXPECT_EQ(portal.Counter(), kFree);
}

// Releasing the access ends the read but not the lock: the cursor and the table's granted list
// keep the same link until the commit removes it from both. The local pointer must not be used
// after that commit.
TEST_F(ServerTableCursorTest, AReadKeepsItsSharedLinkUntilTheTransactionEnds)
{
  TTableTestCursor* cursor = Cursor(fAnnaDb);
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  cursor->ReleaseTableAccess();
  TqvServerTransactionLevelTableLink* link = cursor->GetTableLink();
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->IsExclusive());
  EXPECT_TRUE(link->IsGranted());
  EXPECT_EQ(fTable->FirstGranted(), link);
  ASSERT_EQ(fAnnaDb->Commit(), 0);
  EXPECT_EQ(cursor->GetTableLink(), nullptr);
  EXPECT_EQ(fTable->FirstGranted(), nullptr);
}

TEST_F(ServerTableCursorTest, TheSecondWriterConvertsTheSharedLinkAndBothCursorsUseTheNewOne)
{
  TTableTestCursor* reader = Cursor(fAnnaDb);
  TTableTestCursor* writer = Cursor(fAnnaDb);
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  ASSERT_EQ(reader->AcquireTableAccess(false, false), qvErrNone);
  TqvServerTransactionLevelTableLink* shared = reader->GetTableLink();
  // A nested level: the shared link is on an outer level, so it converts.
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  // The writer has no link of its own yet, but its transaction already holds a shared one from the
  // reader. The request therefore becomes a conversion of that link and not a second independent
  // lock.
  ASSERT_EQ(writer->AcquireTableAccess(true, false), qvErrNone);
  TqvServerTransactionLevelTableLink* exclusive = writer->GetTableLink();
  ASSERT_NE(exclusive, shared);
  EXPECT_TRUE(exclusive->IsExclusive());
  // Conversion makes a new link that remembers the shared one instead of changing it in place.
  // That is what lets a rollback of the nested level bring the shared state back.
  EXPECT_EQ(exclusive->GetConvertsFrom(), shared);
  // A read keeps the reader where it is; its write moves it to the
  // converted link.
  EXPECT_EQ(reader->AcquireTableAccess(false, false), qvErrNone);
  // The exclusive link would cover the read too, but a cursor changes its link only when it needs
  // the stronger right.
  EXPECT_EQ(reader->GetTableLink(), shared);
  EXPECT_EQ(reader->AcquireTableAccess(true, false), qvErrNone);
  EXPECT_EQ(reader->GetTableLink(), exclusive);
  // The two users are the writer, which made the link, and the reader, which has just moved over
  // to it.
  EXPECT_EQ(exclusive->UserCount(), 2);
  // Ends only the nested level; the outer transaction goes on and is closed by the second rollback
  // below.
  ASSERT_EQ(fAnnaDb->Rollback(), 0);
  // The rollback restores the shared link with its cursors.
  ASSERT_NE(reader->GetTableLink(), nullptr);
  EXPECT_FALSE(reader->GetTableLink()->IsExclusive());
  EXPECT_EQ(writer->GetTableLink(), reader->GetTableLink());
  ASSERT_EQ(fAnnaDb->Rollback(), 0);
}

TEST_F(ServerTableCursorTest, AWriteThroughASnapshotLinkIsRefused)
{
  TTableTestCursor* cursor = Cursor(fAnnaDb);
  // The second argument asks for a snapshot transaction. Its links serve reads only, so the write
  // request below is refused with a code of its own instead of being treated as a conversion.
  ASSERT_EQ(fAnnaDb->StartTransaction(false, true), 0);
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  EXPECT_TRUE(cursor->GetTableLink()->IsSnapshot());
  EXPECT_EQ(cursor->AcquireTableAccess(true, false), qvErrTableReadOnly);
  ASSERT_EQ(fAnnaDb->Rollback(), 0);
}

// Both transactions hold a shared link and both ask for the exclusive one, so each would wait for
// the other to let go. Anna's request comes first and stays pending; Bernd's would close the
// circle and is the one refused.
TEST_F(ServerTableCursorTest, ASecondConversionOnTheTableIsADeadlock)
{
  TTableTestCursor* anna = Cursor(fAnnaDb);
  TTableTestCursor* bernd = Cursor(fBerndDb);
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  ASSERT_EQ(fBerndDb->StartTransaction(false, false), 0);
  ASSERT_EQ(anna->AcquireTableAccess(false, false), qvErrNone);
  ASSERT_EQ(bernd->AcquireTableAccess(false, false), qvErrNone);
  std::atomic<bool> done{false};
  TqvErrorCode annaCode = -1;
  std::thread worker([&] {
    // The worker needs a timeout of its own: with zero, Anna's conversion would give up before
    // Bernd's request could meet it.
    TimeoutStart(10000, true);
    annaCode = anna->AcquireTableAccess(true, false);
    done = true;
  });
  auto converting = [&] {
    // The converting link is set by the worker's request, so it is read under the padlock of the
    // lock queue.
    TqvPadlockGuard guard(fTable->GetLockQueuePadlock());
    return fTable->GetConverting() != nullptr;
  };
  // Bernd may ask only once Anna's conversion is registered, or his request would become the first
  // one. Testing done as well ends the loop if Anna's call returns early.
  while (!converting() && !done)
    platform::YieldThread();
  EXPECT_EQ(bernd->AcquireTableAccess(true, false), qvErrDeadlock);
  // The deadlock sticks to Bernd's transaction: later write checks repeat the code until he rolls
  // back.
  EXPECT_EQ(bernd->CheckWriteAccess(), qvErrDeadlock);
  // Bernd's links went with the deadlock: Anna's conversion is granted.
  worker.join();
  EXPECT_EQ(annaCode, qvErrNone);
  EXPECT_TRUE(anna->GetTableLink()->IsExclusive());
  EXPECT_EQ(fBerndDb->Rollback(), 0);
  EXPECT_EQ(fAnnaDb->Commit(), 0);
}

TEST_F(ServerTableCursorTest, AnExclusiveRequestWithoutDeadlineAnswersLockTimeOutNamingTheReader)
{
  TTableTestCursor* anna = Cursor(fAnnaDb);
  TTableTestCursor* bernd = Cursor(fBerndDb);
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  ASSERT_EQ(fBerndDb->StartTransaction(false, false), 0);
  ASSERT_EQ(anna->AcquireTableAccess(false, false), qvErrNone);
  EXPECT_EQ(bernd->AcquireTableAccess(true, false), qvErrLockTimeout);
  EXPECT_NE(PendingText().find(u"The conflict occured with the following session:"), std::u16string::npos);
  // The refused request leaves no link on the cursor, so Bernd's transaction can be rolled back
  // with nothing held on T.
  EXPECT_EQ(bernd->GetTableLink(), nullptr);
  EXPECT_EQ(fBerndDb->Rollback(), 0);
  EXPECT_EQ(fAnnaDb->Commit(), 0);
}

// Table locks belong to a cursor, not to a transaction, and none is started here. Kind 1 is the
// read lock and kind 2 the write lock.
TEST_F(ServerTableCursorTest, LockTableAgainstAnotherCursorsReadLock)
{
  TTableTestCursor* anna = Cursor(fAnnaDb);
  TTableTestCursor* annaToo = Cursor(fAnnaDb);
  TTableTestCursor* bernd = Cursor(fBerndDb);
  ASSERT_EQ(anna->LockTable(1), qvErrNone);
  uint8_t state = 0;
  // The reported state depends on who asks: 1 when the asking cursor holds the lock itself, 2 when
  // another cursor does, 0 when nobody does.
  EXPECT_EQ(anna->IsTableLocked(1, state), qvErrNone);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(bernd->IsTableLocked(1, state), qvErrNone);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(bernd->LockTable(2), qvErrFileLocked);
  platform::TStringList annaInfo;
  fAnna->GetInfo(annaInfo);
  std::u16string text = PendingText();
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the marker.
  EXPECT_EQ(text.rfind(qvStandardTextMarker, 0), 0u);
  EXPECT_NE(text.find(u"The conflict occured with the following session:"), std::u16string::npos);
  EXPECT_NE(text.find(annaInfo[0]), std::u16string::npos);
  // The same conflict gets a different code when the holder is another cursor of the requester's
  // own session, since waiting for oneself would not help.
  EXPECT_EQ(annaToo->LockTable(2), qvErrSessionLockConflict);
  // A kind other than 1 and 2 meets the same refusal while Anna's read lock stands.
  EXPECT_EQ(bernd->LockTable(7), qvErrFileLocked);
  EXPECT_EQ(anna->UnlockTable(1, false), qvErrNone);
  EXPECT_EQ(bernd->LockTable(2), qvErrNone);
  // Kind 0 with the flag set releases the write lock taken just before without naming its kind.
  EXPECT_EQ(bernd->UnlockTable(0, true), qvErrNone);
  EXPECT_EQ(bernd->IsTableLocked(2, state), qvErrNone);
  EXPECT_EQ(state, 0);
}

TEST_F(ServerTableCursorTest, RecordLocksAndTheFileLockProbe)
{
  TTableTestCursor* anna = Cursor(fAnnaDb);
  TTableTestCursor* bernd = Cursor(fBerndDb);
  TqvTableLockContainer& container = fTable->GetLockContainer();
  // The lock is put straight into the container, past the cursor's own calls, so the test knows
  // that it lies on record 1.
  ASSERT_EQ(container.AcquireRecordLock(nullptr, bernd, nullptr, true, 1), lrGrantedNew);
  // Starts at a value the checks never expect, so a call that forgets to write the state is
  // noticed.
  uint8_t state = 9;
  EXPECT_EQ(anna->RecordIsLocked(0, state), qvErrNone);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(bernd->RecordIsLocked(0, state), qvErrNone);
  EXPECT_EQ(state, 1);
  // Makes the test cursor fail to reach its record. The error must come through unchanged and the
  // state must be reset to 0, not left at the last answer.
  anna->PathStatus = qvErrBOF;
  EXPECT_EQ(anna->RecordIsLocked(0, state), qvErrBOF);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(bernd->RecordRelLock(false), qvErrNone);
  EXPECT_EQ(container.IsRecordLocked(anna, 1), 0);
  // The probe: a record lock no stored record has; another cursor's write
  // lock refuses it with 10245.
  bool fresh = false;
  ASSERT_EQ(anna->AcquireFileLockProbe(fresh), qvErrNone);
  EXPECT_TRUE(fresh);
  // The probe is an ordinary record lock in the container under the cursor's pseudo number, so the
  // usual query finds it and reports the asker as holder.
  EXPECT_EQ(container.IsRecordLocked(anna, anna->GetPseudoRefNr()), 1);
  anna->ReleaseFileLockProbe();
  ASSERT_EQ(bernd->LockTable(2), qvErrNone);
  EXPECT_EQ(anna->AcquireFileLockProbe(fresh), qvErrFileLocked);
  // The refused probe also resets the flag, which still held true from the first call, so a caller
  // does not release a lock it never got.
  EXPECT_FALSE(fresh);
  // Freeing a cursor drops its container locks.
  bernd->Free();
  EXPECT_EQ(container.IsWriteLocked(anna), 0);
}

// The first argument of CanClose ignores the table kind, the second allows it to ask cursors to
// go, and the third is the number of users that may remain.
TEST_F(ServerTableCursorTest, CanCloseHonoursTheKindAndClosesCursorsOnlyOfIdleSessions)
{
  // An in-memory table of the folder stays unless the kind is ignored.
  EXPECT_FALSE(fTable->CanClose(false, false, 0));
  EXPECT_TRUE(fTable->CanClose(true, false, 0));

  // A cursor without notify event keeps the table open.
  TTableTestCursor* plain = Cursor(fAnnaDb);
  EXPECT_FALSE(fTable->CanClose(true, true, 0));
  plain->Free();

  // A cursor whose owner frees it on request.
  std::atomic<int> fired{0};
  // The lambda captures nothing and gets its counter through the data pointer. It has to free the
  // cursor, because the table may close only once its cursor list is empty.
  auto freeIt = [](void* aData, TqvServerBaseCursor* aCursor) {
    ++*static_cast<std::atomic<int>*>(aData);
    aCursor->Free();
  };
  TTableTestCursor* linked = Cursor(fBerndDb);
  linked->SetTableNotifyEvent(freeIt, &fired);
  // Without permission to close cursors the table just answers no; the counter confirms that the
  // owner was not even asked.
  EXPECT_FALSE(fTable->CanClose(true, false, 0));
  EXPECT_EQ(fired, 0);

  // While Bernd's session works on another thread the cursor stays.
  std::atomic<bool> inside{false}, release{false};
  std::thread worker([&] {
    // The session's lock is held by a different thread, which marks the session as busy. The flag
    // set next makes sure that CanClose is not called before the lock is really taken.
    fBernd->Lock().Enter();
    inside = true;
    while (!release)
      platform::YieldThread();
    fBernd->Lock().Leave();
  });
  while (!inside)
    platform::YieldThread();
  EXPECT_FALSE(fTable->CanClose(true, true, 0));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(fTable->FirstCursor(), linked);
  // The worker must have left the lock before the idle case starts, hence the join right after the
  // signal.
  release = true;
  worker.join();

  // Idle: the cursor is freed and the table may close. From inside the own
  // session's lock as well.
  fBernd->Lock().Enter();
  // The caller holds the session's lock itself here. That does not count as busy, so the cursor
  // goes exactly once and the table may close.
  EXPECT_TRUE(fTable->CanClose(true, true, 0));
  fBernd->Lock().Leave();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(fTable->FirstCursor(), nullptr);
}

TEST_F(ServerTableCursorTest, ATableWithLinksOrUsersStaysOpen)
{
  TTableTestCursor* cursor = Cursor(fAnnaDb);
  ASSERT_EQ(fAnnaDb->StartTransaction(false, false), 0);
  ASSERT_EQ(cursor->AcquireTableAccess(false, false), qvErrNone);
  // The cursor is gone, but the link belongs to the transaction. The table therefore has no
  // cursors and is still in use until the commit.
  cursor->Free();
  EXPECT_FALSE(fTable->CanClose(true, true, 0));
  ASSERT_EQ(fAnnaDb->Commit(), 0);
  fTable->AddUser();
  EXPECT_FALSE(fTable->CanClose(true, true, 0));
  // One user is registered and one is allowed, so the table may close; with 0 allowed the same
  // user kept it open.
  EXPECT_TRUE(fTable->CanClose(true, true, 1));
  fTable->RemoveUser();
}

// A table of the cursor kind may close without the kind being ignored, and its remaining links do
// not hold it back: CanClose removes them.
TEST_F(ServerTableCursorTest, ACursorOwnedTableWithoutCursorsLetsGoOfItsLinks)
{
  TqvServerRootTable* owned = nullptr;
  auto dict = TestDictionary();
  ASSERT_EQ(fFolder->CreateRootTable(u"", u"", owned, qvTableKindCursor, dict.get(), 0), 0);
  auto* transaction = platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), nullptr, false, false);
  TqvServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(transaction->AcquireTableLink(owned, true, false, nullptr, link), 0);
  owned->AddUser();
  // The registered user is enough to refuse, and a refusal must leave the links alone; the
  // exclusive link is still granted afterwards.
  EXPECT_FALSE(owned->CanClose(false, false, 0));
  EXPECT_NE(owned->FirstGranted(), nullptr);
  owned->RemoveUser();
  EXPECT_TRUE(owned->CanClose(false, false, 0));
  EXPECT_EQ(owned->FirstGranted(), nullptr);
  // The link has to leave both sides, the table's queue and the transaction's list, or the
  // rollback below would still reach for a link to a closed table.
  EXPECT_EQ(transaction->TableLinkCount(), 0);
  transaction->Rollback();
}

TEST_F(ServerTableCursorTest, StartTransactionWithLocksTheCursorsTablesOrStartsNothing)
{
  TqvServerRootTable* second = nullptr;
  auto dict = TestDictionary();
  ASSERT_EQ(fFolder->CreateRootTable(u"U", u"", second, qvTableKindFolderMemory, dict.get(), 0), 0);
  TTableTestCursor* onT = Cursor(fAnnaDb);
  auto* onU = platform::Create<TTableTestCursor>(fAnnaDb, second);
  TTableTestCursor* bernds = Cursor(fBerndDb);
  auto* context = static_cast<TqvServerTransContext*>(fAnnaDb->GetTransContext());

  // The valid cursor comes first and the one from Bernd's database second. The whole call must
  // still fail and leave no transaction behind.
  TqvAbstractCursor* const foreign[] = {onT, bernds};
  EXPECT_EQ(context->StartTransactionWith(false, false, foreign), qvErrInvalidHandle);
  EXPECT_EQ(context->GetTransaction(), nullptr);

  // Bernd reads U in his transaction: the second lock is not granted and
  // the new transaction goes again.
  ASSERT_EQ(fBerndDb->StartTransaction(false, false), 0);
  auto* berndOnU = platform::Create<TTableTestCursor>(fBerndDb, second);
  ASSERT_EQ(berndOnU->AcquireTableAccess(false, false), qvErrNone);
  TqvAbstractCursor* const both[] = {onT, onU};
  EXPECT_EQ(context->StartTransactionWith(false, false, both), qvErrLockTimeout);
  EXPECT_EQ(context->GetTransaction(), nullptr);
  // T was free and could be locked, while U is blocked by Bernd's read. The lock on T must go
  // again together with the new transaction.
  EXPECT_EQ(fTable->FirstGranted(), nullptr);
  ASSERT_EQ(fBerndDb->Commit(), 0);

  // The same call succeeds once Bernd has committed, which shows that the failed attempt left
  // nothing in the way. Both tables are now locked exclusively without any cursor access.
  ASSERT_EQ(context->StartTransactionWith(false, false, both), qvErrNone);
  ASSERT_NE(onT->GetTableLink(), nullptr);
  EXPECT_TRUE(onT->GetTableLink()->IsExclusive());
  EXPECT_TRUE(onU->GetTableLink()->IsExclusive());
  EXPECT_EQ(context->Commit(), qvErrNone);
  EXPECT_EQ(onT->GetTableLink(), nullptr);
}

// ---------------------------------------------------------------------------
// Conflict texts of transaction locks

class TransactionLockConflictTest : public ServerTableCursorTest {
 protected:
  // Creates the transaction directly, not through a database, so one session can have several at a
  // time. A null session gives a lock holder that cannot be named.
  TqvServerTransaction* Begin(TqvAbstractSession* aSession)
  {
    return platform::Create<TqvServerTransaction>(fEngine->GetBufferManager(), aSession, false, false);
  }
  // A request of aTransaction without waiting; its code and the reasons.
  TqvErrorCode Request(TqvServerTransaction* aTransaction, bool aExclusive, TqvLockFailureReason& aReasons)
  {
    TqvServerTransactionLevelTableLink* link = nullptr;
    // Cleared first so that a reused object holds only the lines of this request.
    aReasons.Clear();
    return aTransaction->AcquireTableLink(fTable, aExclusive, false, &aReasons, link);
  }
  // Builds an expected line by appending the tags to the text in the order given, with nothing in
  // between; a different order would no longer match.
  static std::u16string Line(std::u16string aText,
                             std::initializer_list<std::pair<const char16_t*, const char16_t*>> aTags)
  {
    for (auto [key, value] : aTags)
      aText += qvCustomInfoTag(key, value);
    return aText;
  }
  std::vector<std::u16string> Lines(const TqvLockFailureReason& aReasons)
  {
    std::vector<std::u16string> lines;
    for (int32_t i = 0; i < aReasons.Count(); ++i)
      lines.push_back(aReasons[i]);
    return lines;
  }
  std::vector<std::u16string> InfoOf(TqvAbstractSession* aSession)
  {
    platform::TStringList info;
    aSession->GetInfo(info);
    std::vector<std::u16string> lines;
    for (int32_t i = 0; i < info.Count(); ++i)
      lines.push_back(info[i]);
    return lines;
  }
};

// The grant queue, case by case; each request is a link made on the
// transaction's newest level, as a cursor's request makes it.
TEST_F(TransactionLockConflictTest, TheGrantQueueDecidesInTheOrderOfItsRules)
{
  using S = TqvTableLinkState;
  TqvServerSession* carla = OpenSession(u"Carla");
  auto request = [&](TqvServerTransaction* aTransaction, bool aExclusive,
                     TqvServerTransactionLevelTableLink* aFrom = nullptr) {
    // Constructing the link already places the request in the table's queue, so its state can be
    // read straight away. A link given in aFrom makes the request an upgrade of that link.
    return new TqvServerTransactionLevelTableLink(aTransaction->GetCurrentServerLevel(), nullptr, aFrom, aExclusive,
                                                  fTable);
  };
  auto state = [&](TqvServerTransactionLevelTableLink* aLink) {
    // The state is read under the queue's padlock, the same one that guards the converting link.
    TqvPadlockGuard guard(fTable->GetLockQueuePadlock());
    return aLink->GetState();
  };

  // Two shared requests are granted at once; an exclusive one waits; a later
  // shared one is granted at once; the exclusive one on the last release.
  TqvServerTransaction* anna = Begin(fAnna);
  TqvServerTransaction* bernd = Begin(fBernd);
  TqvServerTransaction* carlaT = Begin(carla);
  auto* a = request(anna, false);
  auto* b = request(bernd, false);
  EXPECT_EQ(state(a), S::lsGranted);
  EXPECT_EQ(state(b), S::lsGranted);
  auto* c = request(carlaT, true);
  EXPECT_EQ(state(c), S::lsWaiting);
  TqvServerTransaction* dora = Begin(OpenSession(u"Dora"));
  auto* d = request(dora, false);
  // Carla's waiting exclusive request does not hold back later readers: Dora's shared one is
  // compatible with the granted links and passes it.
  EXPECT_EQ(state(d), S::lsGranted);
  // Another transaction of a session that holds a shared lock: refused.
  TqvServerTransaction* anna2 = Begin(fAnna);
  auto* refused = request(anna2, true);
  // Waiting would make the session wait for its own other transaction, so the request is refused
  // outright and never enters the waiting state.
  EXPECT_EQ(state(refused), S::lsRefused);
  refused->Free();
  anna2->Rollback();
  a->Free();
  b->Free();
  // Two of the three readers are gone, but Dora still holds her link, so Carla goes on waiting
  // until the next release.
  EXPECT_EQ(state(c), S::lsWaiting);
  d->Free();
  EXPECT_EQ(state(c), S::lsGranted);
  carlaT->Rollback();
  dora->Rollback();

  // The upgrade of the only shared link is granted at once.
  auto* shared = request(anna, false);
  // The upgrade is made on a newer level than the shared link. Rolling that level back removes
  // only the upgrade and leaves the shared link for the next part.
  anna->StartLevel();
  auto* upgrade = request(anna, true, shared);
  EXPECT_EQ(state(upgrade), S::lsGranted);
  anna->Rollback();

  // A pending upgrade goes before the queue.
  auto* other = request(bernd, false);
  anna->StartLevel();
  TqvServerTransaction* carla2 = Begin(carla);
  auto* queued = request(carla2, true);
  EXPECT_EQ(state(queued), S::lsWaiting);
  // The shared link is looked up again after the rollback, not taken from the earlier variable.
  // Bernd's link still stands, so this upgrade has to wait as converting.
  auto* pending = request(anna, true, anna->FindTableLink(fTable));
  EXPECT_EQ(state(pending), S::lsConverting);
  other->Free();
  // Bernd's release lets one request through. The upgrade gets it although Carla queued first; she
  // could not be granted anyway while Anna keeps her shared link.
  EXPECT_EQ(state(pending), S::lsGranted);
  EXPECT_EQ(state(queued), S::lsWaiting);
  anna->Rollback();
  // The first rollback ended the level with the upgrade, this one ends the level with the shared
  // link. Only then is the table free for Carla.
  anna->Rollback();
  EXPECT_EQ(state(queued), S::lsGranted);
  carla2->Rollback();
  bernd->Rollback();
}

TEST_F(TransactionLockConflictTest, TextsForEachConflictAndSession)
{
  TqvLockFailureReason reasons;
  TqvServerTransaction* annaT = Begin(fAnna);
  TqvServerTransactionLevelTableLink* link = nullptr;
  ASSERT_EQ(annaT->AcquireTableLink(fTable, false, false, nullptr, link), 0);

  // One conflicting shared lock of another session.
  TqvServerTransaction* berndT = Begin(fBernd);
  EXPECT_EQ(Request(berndT, true, reasons), qvErrLockTimeout);
  // The full text is the tagged reason, an empty line, a heading and then the info lines of the
  // holding session, compared line by line.
  std::vector<std::u16string> expected = {
      Line(u"The requested exclusive transaction lock for table \"T\" could not be granted due to a conflicting "
           u"shared transaction lock.",
           {{u"LockError.Type", u"transaction"},
            {u"LockError.RequestExclusive", u"1"},
            {u"LockError.ConflictExclusive", u"0"},
            {u"LockError.ConflictMultiple", u"0"}}),
      u"",
      u"The conflict occured with the following session:"};
  for (auto& line : InfoOf(fAnna))
    expected.push_back(line);
  EXPECT_EQ(Lines(reasons), expected);
  // The flag stays clear for a conflict with a foreign session; it is set further down, where the
  // requester's own session is the holder.
  EXPECT_FALSE(reasons.Flag());

  // Two of them: multiple.
  TqvServerSession* carla = OpenSession(u"Carla");
  TqvServerTransaction* carlaT = Begin(carla);
  ASSERT_EQ(carlaT->AcquireTableLink(fTable, false, false, nullptr, link), 0);
  EXPECT_EQ(Request(berndT, true, reasons), qvErrLockTimeout);
  // Two sessions hold shared locks now. Only the fixed lines are compared, so the test does not
  // depend on which of the two is named as the example.
  ASSERT_GE(reasons.Count(), 3);
  EXPECT_EQ(reasons[0], Line(u"The requested exclusive transaction lock for table \"T\" could not be granted due "
                             u"to multiple conflicting shared locks.",
                             {{u"LockError.Type", u"transaction"},
                              {u"LockError.RequestExclusive", u"1"},
                              {u"LockError.ConflictExclusive", u"0"},
                              {u"LockError.ConflictMultiple", u"1"}}));
  EXPECT_EQ(reasons[2], u"One of the conflicting Sessions is:");

  // Another transaction of the requester's own session: refused at once.
  TqvServerTransaction* annaT2 = Begin(fAnna);
  EXPECT_EQ(Request(annaT2, true, reasons), qvErrSessionLockConflict);
  // No session info follows here: the third line is just the tag saying that the conflict lies in
  // the requester's own session.
  ASSERT_EQ(reasons.Count(), 3);
  EXPECT_EQ(reasons[2], qvCustomInfoTag(u"LockError.SameSession", u"1"));
  EXPECT_TRUE(reasons.Flag());
  annaT2->Rollback();
  // Carla's lock has to go before the next case, so that Bernd is the only foreign reader and the
  // wording for a single conflict applies.
  carlaT->Rollback();

  // An upgrade of Anna's shared lock while Bernd reads too.
  ASSERT_EQ(berndT->AcquireTableLink(fTable, false, false, nullptr, link), 0);
  // Anna's transaction already holds the shared link, so the same request is now reported as a
  // lock upgrade. Only the beginning is compared below because tags follow the sentence.
  EXPECT_EQ(Request(annaT, true, reasons), qvErrLockTimeout);
  ASSERT_GE(reasons.Count(), 1);
  EXPECT_EQ(reasons[0].rfind(u"The requested exclusive transaction lock upgrade for table \"T\" could not be granted "
                             u"due to a conflicting shared transaction lock.",
                             0),
            0u);
  berndT->Rollback();
  annaT->Rollback();

  // A holder without session: unknown.
  TqvServerTransaction* engineT = Begin(nullptr);
  ASSERT_EQ(engineT->AcquireTableLink(fTable, true, false, nullptr, link), 0);
  TqvServerTransaction* berndT2 = Begin(fBernd);
  EXPECT_EQ(Request(berndT2, false, reasons), qvErrLockTimeout);
  // A holder without a session has no info lines, so a single tagged sentence takes the place of
  // the heading and the session's details.
  ASSERT_EQ(reasons.Count(), 3);
  EXPECT_EQ(reasons[0], Line(u"The requested shared transaction lock for table \"T\" could not be granted due to a "
                             u"conflicting exclusive transaction lock.",
                             {{u"LockError.Type", u"transaction"},
                              {u"LockError.RequestExclusive", u"0"},
                              {u"LockError.ConflictExclusive", u"1"},
                              {u"LockError.ConflictMultiple", u"0"}}));
  EXPECT_EQ(reasons[2], u"The conflict occured with an unknown session." +
                            qvCustomInfoTag(u"LockError.UnknownSession", u"1"));
  berndT2->Rollback();
  engineT->Rollback();
}

}  // namespace
}  // namespace qvsrServerTableCursor_test
}  // namespace quill::test
