// A record walk of the storage engine over a real table file, run as the
// inner part of a public server operation: it stops with 15461 when another
// thread marks the session failed, and runs to the end without a deadline.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/storage/qvsrBlockData.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "engine/storage/qvsrRecordEngineBase.h"
#include "tests/engine/server/ServerTestDoubles.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace quill::test {
namespace ServerStorageTimeout_test {
namespace {

// Has to stay well above 100: the second test holds the walk at record 100 and expects it to end
// before the last one.
constexpr int32_t kRecords = 3000;

// Joins two halves that do not know each other: a record engine on a table file, and a test server
// with a session and a database. The record engine is given neither of them; Walk brings the two
// together by running the engine inside an operation of fDatabase.
class StorageTimeoutTest : public TableFileTest {
 protected:
  void SetUp() override
  {
    TableFileTest::SetUp();
    fDict.reset(qvNewItem<TqvServerDataDict>());
    fDict->GetFieldsDescriptor()->AddField(u"Nr", u"", qvtInt32, 0, 0, false);
    fDict->GetFieldsDescriptor()->AddField(u"Daten", u"", qvtByteArray, 96, 0, false);
    // Comes before the block size and the current ID are taken from the dictionary for the new
    // file.
    fDict->ValidateAndUpgrade(true);
    fFile = CreateTableFile("walk.qv1", fDict->GetFilesDescriptor()->GetFile(0)->GetBlockSizeIndex());
    fFile->SetHighestOwnerId(fDict->GetCurrentID());
    fAccess = std::make_unique<TqvBlockAccess>(fFile.get(), 0, u"walk");
    TTransactionPtr transaction = NewTransaction(*fManager);
    fEngine = TqvBaseRecordEngine::CreateForDictionary(fDict.get(), {fAccess.get()}, transaction.get());
    std::vector<uint8_t> record(static_cast<size_t>(fEngine->GetRecordLength()), 0);
    for (int32_t nr = 1; nr <= kRecords; ++nr) {
      // The number sits at the start of the buffer, where Walk reads it back; the remaining bytes
      // stay zero.
      qvStoreInt32(record.data(), nr);
      TqvRefNr refNr = 0;
      fEngine->AddRecord(transaction.get(), refNr, record.data());
    }
    // Walk reads without a transaction, so the records are committed first.
    transaction->Commit();
    fServer = StartTestEngine();
    fSession = OpenTestSession(*fServer);
    fDatabase = OpenTestDatabase(*fSession);
  }
  void TearDown() override
  {
    // The server goes first, then the storage objects in the reverse of the order they were built
    // on each other.
    fServer.reset();
    fEngine.reset();
    fAccess.reset();
    fFile.reset();
    TableFileTest::TearDown();
  }

  // A public operation of the database that walks every record; aOnRecord
  // sees each record's number.
  TqvErrorCode Walk(const std::function<void(int32_t)>& aOnRecord)
  {
    return fDatabase->Probe([&] {
      TqvRefNr refNr = 0;
      // The callback answers 0 for each record, which keeps the search going, so one call covers
      // the whole table. The result is not needed; a timeout code comes from the operation around
      // the lambda, not from its return value.
      fEngine->FindNextRecord(nullptr, refNr, nullptr, nullptr,
                              [&](void*, const uint8_t* aRecord, TqvRefNr) -> uint8_t {
                                aOnRecord(qvLoadInt32(aRecord));
                                return 0;
                              },
                              nullptr);
      return qvErrNone;
    });
  }

  TqvItemPtr<TqvServerDataDict> fDict;
  TFilePtr fFile;
  std::unique_ptr<TqvBlockAccess> fAccess;
  TqvRecordEnginePtr fEngine;
  TEnginePtr fServer;
  TTestSession* fSession = nullptr;
  TTestDatabase* fDatabase = nullptr;
};

TEST_F(StorageTimeoutTest, AWalkWithoutDeadlineRunsToTheEnd)
{
  int32_t seen = 0, last = 0;
  EXPECT_EQ(Walk([&](int32_t aNr) {
              ++seen;
              last = aNr;
            }),
            qvErrNone);
  EXPECT_EQ(seen, kRecords);
  EXPECT_EQ(last, kRecords);
}

TEST_F(StorageTimeoutTest, AWalkStopsWhenAnotherThreadMarksTheSessionFailed)
{
  std::atomic<bool> reached{false};
  std::atomic<int32_t> seen{0};
  // Needs no atomic: it is read only after join, when the worker has ended.
  TqvErrorCode code = -1;
  std::thread worker([&] {
    code = Walk([&](int32_t aNr) {
      ++seen;
      if (aNr != 100)
        return;
      // Hold the walk here until the session has failed.
      reached = true;
      // The worker waits inside the callback, so the failure falls in the middle of the walk
      // however the threads are scheduled.
      while (!fSession->Lock().IsFailed())
        platform::YieldThread();
    });
  });
  while (!reached)
    platform::YieldThread();
  fSession->Fail(false, false);
  worker.join();
  EXPECT_EQ(code, qvErrTimeout);
  // The walk may see some more records before it notices the failure, so only bounds are checked.
  EXPECT_GE(seen, 100);
  EXPECT_LT(seen, kRecords);
}

}  // namespace
}  // namespace ServerStorageTimeout_test
}  // namespace quill::test
