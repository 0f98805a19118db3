// A table made and opened the way the server engine does it (dictionary in
// the "DICT" stream, stream and record engines), filled with 100,000
// records in one transaction whose commit goes through the real journal
// engine: read back after a reopen, and after a crash with power loss at
// points of the commit followed by the folder's recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/storage/engines/qvsrStreamEngineBase.h"
#include "engine/storage/qvseJournalEngine1x.h"
#include "engine/storage/qvseRecordEngineStatic.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrFileImplWin32.h"
#include "platform/FileFaults.h"
#include "platform/Files.h"
#include "tests/engine/storage/TableTestSupport.h"

namespace quill::test {
namespace qvseRecordEngineStaticBulk_test {
namespace {

using platform::TFileFaults;

constexpr int32_t kBulk = 100000;
constexpr int32_t kInitial = 1000;

struct TTable {
  TFilePtr File;
  std::unique_ptr<TqvBlockAccess> Access;
  TqvItemPtr<TqvServerDataDict> Dict;
  TqvStreamEnginePtr Streams;
  TqvRecordEnginePtr Records;

  // Engines first, then the block access, then the file.
  void Close()
  {
    Records.reset();
    Streams.reset();
    Access.reset();
    File.reset();
  }
};

class BulkTest : public TableFileTest {
 protected:
  void TearDown() override
  {
    TFileFaults::Disarm();
    TableFileTest::TearDown();
  }

  std::u16string Folder() const { return platform::IncludeTrailingPathDelimiter(platform::Utf8ToUtf16(TempDir().string())); }

  static std::vector<uint8_t> Record(int32_t aLength, int32_t aNr)
  {
    std::vector<uint8_t> record(static_cast<size_t>(aLength), 0);
    qvStoreInt32(record.data(), aNr);
    for (int32_t i = 4; i < aLength; ++i)
      record[size_t(i)] = uint8_t(aNr * 31 + i);
    return record;
  }

  // A new table with records 0 .. aRecords-1, committed.
  TTable CreateTable(int32_t aRecords)
  {
    TTable table;
    table.Dict.reset(qvNewItem<TqvServerDataDict>());
    table.Dict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, true);
    table.Dict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, 12, 0, false);
    table.Dict->ValidateAndUpgrade(true);
    table.File = CreateTableFile("bulk.qv1");
    table.File->SetHighestOwnerId(table.Dict->GetCurrentID());
    table.Access = std::make_unique<TqvBlockAccess>(table.File.get(), 0, u"bulk");
    TTransactionPtr transaction = NewTransaction(*fManager);
    table.Streams = TqvBaseStreamEngine::CreateForDictionary(table.Dict.get(), table.Access.get(), transaction.get());
    table.Records = TqvBaseRecordEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, transaction.get());
    table.Dict->WriteToTable(table.Streams.get(), transaction.get(), qvDictStreamVersion);
    Insert(table, transaction.get(), 0, aRecords);
    transaction->Commit();
    return table;
  }

  // Opened through aManager: the dictionary comes from the file.
  TTable OpenTable(TqvBufferManager* aManager)
  {
    TTable table;
    table.File = OpenTableFile("bulk.qv1", aManager);
    table.Access = std::make_unique<TqvBlockAccess>(table.File.get(), 0, u"bulk");
    table.Streams = TqvBaseStreamEngine::CreateForDescriptor(nullptr, table.Access.get(), nullptr);
    table.Dict.reset(qvNewItem<TqvServerDataDict>());
    table.Dict->ReadFromTable(table.Streams.get(), nullptr);
    TqvBaseStreamEngine::ApplyDictionary(table.Streams.get(), table.Dict.get());
    table.File->SetHighestOwnerId(table.Dict->GetCurrentID());
    table.Records = TqvBaseRecordEngine::CreateForDictionary(table.Dict.get(), {table.Access.get()}, nullptr);
    return table;
  }

  static void Insert(TTable& aTable, TqvBaseTransaction* aTransaction, int32_t aFrom, int32_t aCount)
  {
    const int32_t length = aTable.Records->GetRecordLength();
    TqvRefNr refNr = 0;
    for (int32_t nr = aFrom; nr < aFrom + aCount; ++nr)
      aTable.Records->AddRecord(aTransaction, refNr, Record(length, nr).data());
  }

  // The table holds exactly records 0 .. aCount-1, in order.
  static void ExpectRecords(TTable& aTable, int32_t aCount)
  {
    int32_t count = -1;
    aTable.Records->GetRecordCount(nullptr, count);
    ASSERT_EQ(count, aCount);
    const int32_t length = aTable.Records->GetRecordLength();
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    TqvRefNr refNr = 0;
    for (int32_t nr = 0; nr < aCount; ++nr) {
      aTable.Records->GetNextRecord(nullptr, refNr, buffer.data(), refNr);
      ASSERT_NE(refNr, 0) << nr;
      ASSERT_EQ(buffer, Record(length, nr)) << nr;
    }
    aTable.Records->GetNextRecord(nullptr, refNr, nullptr, refNr);
    EXPECT_EQ(refNr, 0);
  }

  TqvJournalEnginePtr NewJournal(const Tqv1xJournalEngineClass& aClass, int32_t aNumber)
  {
    return TqvJournalEnginePtr(aClass.Create(Folder() + platform::IntToStr(aNumber) + qvJournalExtension));
  }
};

TEST_F(BulkTest, AHundredThousandRecordsInOneTransactionAreReadBackAfterAReopen)
{
  TTable table = CreateTable(0);
  TTransactionPtr transaction = NewTransaction(*fManager);
  Insert(table, transaction.get(), 0, kBulk);
  transaction->SetJournalEngine(NewJournal(Tqv1xRollbackJournalEngine::ClassInfo, 1));
  transaction->Commit();
  transaction.reset();
  ExpectRecords(table, kBulk);
  table.Close();
  EXPECT_TRUE(platform::FileExists(Folder() + u"bulk.qv1"));
  EXPECT_FALSE(platform::FileExists(Folder() + u"1.q$2"));

  TqvBufferManager* manager = platform::Create<TqvBufferManager>(u"");
  {
    TTable reopened = OpenTable(manager);
    ExpectRecords(reopened, kBulk);
    reopened.Close();
  }
  manager->Free();
}

// Crashes during the commit leave the table as it was before the
// transaction or as the transaction left it: the rollback journal undoes a
// commit whose journal survives; the journal with after images redoes one
// whose journal was complete.
TEST_F(BulkTest, ACrashDuringTheCommitLeavesTheBeforeOrTheAfterState)
{
  // The crash points are operation numbers of the commit, so no other
  // thread may do file work while the hook counts: the flush thread would
  // sync the table file (registered by an earlier commit) whenever the
  // machine lets it, once in the counting run and once in a crash run, and
  // the numbers would no longer name the same operations. The commit never
  // relies on that deferred sync; it runs without the thread here.
  struct TNoFlushThread {
    TNoFlushThread() { EXPECT_TRUE(qvStopFlushThread()); }
    ~TNoFlushThread() { qvStartFlushThread(); }
  } noFlushThread;
  const Tqv1xJournalEngineClass* classes[] = {&Tqv1xRollbackJournalEngine::ClassInfo, &Tqv1xJournalEngine::ClassInfo};
  for (const Tqv1xJournalEngineClass* journalClass : classes) {
    SCOPED_TRACE(journalClass->Name);
    // A clean commit counts its operations.
    int64_t operations = 0;
    {
      TTable table = CreateTable(kInitial);
      TTransactionPtr transaction = NewTransaction(*fManager);
      Insert(table, transaction.get(), kInitial, kBulk);
      transaction->SetJournalEngine(NewJournal(*journalClass, 1));
      TFileFaults::Arm();
      transaction->Commit();
      operations = TFileFaults::OperationCount();
      TFileFaults::Disarm();
      table.Close();
    }
    ASSERT_GT(operations, 10);

    // Points in the journal, in the table writes, around the journal's
    // removal, and none; the full campaign crashes at every operation.
    std::vector<int64_t> points;
#if QUILL_TABLE_FULL_CAMPAIGN
    for (int64_t k = 1; k <= operations + 1; ++k)
      points.push_back(k);
#else
    for (int64_t k : {int64_t(1), operations / 4, operations / 2, operations - 6, operations - 2, operations,
                      operations + 1})
      points.push_back(k);
#endif
    bool sawBefore = false;
    bool sawAfter = false;
    for (int64_t point : points) {
      SCOPED_TRACE(point);
      fManager.reset();
      std::filesystem::remove(TempDir() / "bulk.qv1");
      fManager.reset(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(TempDir().string())));
      {
        TTable table = CreateTable(kInitial);
        TTransactionPtr transaction = NewTransaction(*fManager);
        Insert(table, transaction.get(), kInitial, kBulk);
        transaction->SetJournalEngine(NewJournal(*journalClass, 2));
        TFileFaults::CrashAtOperation(point);
        try {
          transaction->Commit();
        } catch (const EqvBaseException&) {
          // The crash: nothing after it reached the disk.
        }
        TFileFaults::PowerLoss();
        transaction.reset();
        table.Close();
      }
      fManager.reset();
      fManager.reset(platform::Create<TqvBufferManager>(platform::Utf8ToUtf16(TempDir().string())));
      Tqv1xJournalEngine::RecoverFolder(*journalClass, Folder());
      EXPECT_FALSE(platform::FileExists(Folder() + u"2.q$2"));

      TTable table = OpenTable(fManager.get());
      int32_t count = -1;
      table.Records->GetRecordCount(nullptr, count);
      if (count == kInitial) {
        sawBefore = true;
        ExpectRecords(table, kInitial);
      } else {
        sawAfter = true;
        ExpectRecords(table, kInitial + kBulk);
      }
      table.Close();
    }
    EXPECT_TRUE(sawBefore);
    EXPECT_TRUE(sawAfter);
  }
}

}  // namespace
}  // namespace qvseRecordEngineStaticBulk_test
}  // namespace quill::test
