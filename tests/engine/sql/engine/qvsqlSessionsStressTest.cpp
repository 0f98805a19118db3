// Eight sessions on one database, each on a thread of its own, move amounts
// between the rows of one table in transactions: by SQL UPDATE or by cursor
// edits under a record lock, chosen at random, with random rollbacks and
// short lock time-outs. Whatever was refused or rolled back, the sum of the
// amounts never changes, every refusal is an engine error, and the run ends
// (no deadlock). Bounded in transfers, not in time; it prints its counts.
// QUILL_SQL_STRESS_SCALE sizes it (1 in the default set; the slow program
// runs ten times as many).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/storage/qvsrBlockData.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

#ifndef QUILL_SQL_STRESS_SCALE
#define QUILL_SQL_STRESS_SCALE 1
#endif

namespace quill::test {
namespace qvsqlSessionsStress_test {
namespace {

constexpr int32_t kThreads = 8;
constexpr int32_t kAccounts = 40;
constexpr int32_t kStart = 1000;
constexpr int32_t kTransfersPerThread = 40 * QUILL_SQL_STRESS_SCALE;
// Lock waits end after this long with the time-out error.
constexpr uint32_t kLockTimeoutMs = 50;

class SqlSessionsStressTest : public SqlEngineTest {
 protected:
  // Runs aText in aDatabase; the code of the failing step.
  static TqvErrorCode Run(TqvAbstractDatabase* aDatabase, const std::u16string& aText, std::u16string& aMessage)
  {
    TqvAbstractStatement* statement = nullptr;
    TqvErrorCode code = aDatabase->StatementAlloc(statement, kLockTimeoutMs);
    if (code != 0)
      return code;
    platform::TMemoryStream errors;
    code = statement->Prepare(0, aText, &errors);
    if (code != 0) {
      aMessage = StatementErrorText(errors);
    } else {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      code = statement->Exec(cursor, 0, &result);
      if (code != 0)
        aMessage = StatementErrorText(result);
      if (cursor)
        cursor->Free();
    }
    statement->Free();
    return code;
  }

  // The sum of the amounts, read through a cursor of the test's own
  // session; -1 when it cannot be read.
  int64_t Sum()
  {
    TqvAbstractCursor* cursor = nullptr;
    if (fDatabase->CursorOpen(cursor, u"Konten", u"", 0, 1, 0, false) != 0)
      return -1;
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    int64_t sum = 0;
    int32_t rows = 0;
    TqvErrorCode code = cursor->SetToBegin();
    while (code == 0) {
      code = cursor->RecordGetNext(0, record.data());
      if (code == 0) {
        uint8_t value[4] = {};
        bool isNull = false;
        fields->GetRecordFieldData(1, record.data(), value, isNull);
        sum += qvLoadInt32(value);
        ++rows;
      }
    }
    cursor->Free();
    return code == qvErrEOF && rows == kAccounts ? sum : -1;
  }

  struct TStats {
    int32_t Commits = 0;
    int32_t Rollbacks = 0;
    int32_t Refused = 0;
    int32_t SqlMoves = 0;
    int32_t CursorMoves = 0;
    std::map<TqvErrorCode, int32_t> Codes;
    std::vector<std::string> Failures;
  };

  // One thread's work: its own session, database and cursor.
  void Worker(int32_t aNumber, TStats& aStats)
  {
    TqvAbstractSession* session = nullptr;
    const std::u16string user = u"Nutzer" + platform::IntToStr(aNumber);
    if (fEngine->SessionOpen(session, user, u"", u"127.0.0.1", 0) != 0) {
      aStats.Failures.push_back("no session");
      return;
    }
    TqvAbstractDatabase* database = nullptr;
    TqvAbstractCursor* cursor = nullptr;
    if (session->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, kLockTimeoutMs) != 0 ||
        database->CursorOpen(cursor, u"Konten", u"", 2, 1, kLockTimeoutMs, false) != 0 ||
        cursor->SwitchToIndex(u"KontoNr", -1, false) != 0) {
      aStats.Failures.push_back("no cursor");
      session->Free();
      return;
    }
    TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    // Adds aAmount to account aNr by a cursor edit under a write lock.
    const auto edit = [&](int32_t aNr, int32_t aAmount) -> TqvErrorCode {
      fields->InitRecord(record.data());
      uint8_t value[4];
      qvStoreInt32(value, aNr);
      fields->SetRecordFieldData(0, record.data(), value);
      // The cursor stands before the record found.
      if (TqvErrorCode code = cursor->SetToKey(0, 1, record.data(), false, 0); code != 0)
        return code;
      if (TqvErrorCode code = cursor->RecordGetNext(2, record.data()); code != 0)
        return code;
      bool isNull = false;
      fields->GetRecordFieldData(1, record.data(), value, isNull);
      qvStoreInt32(value, qvLoadInt32(value) + aAmount);
      fields->SetRecordFieldData(1, record.data(), value);
      return cursor->RecordModify(record.data(), true);
    };
    std::mt19937 random(uint32_t(7919 * aNumber + 1));
    const auto pick = [&](int32_t aFrom, int32_t aTo) { return std::uniform_int_distribution<int32_t>(aFrom, aTo)(random); };
    const auto note = [&](TqvErrorCode aCode, const std::u16string& aMessage, const char* aStep) {
      ++aStats.Codes[aCode];
      if (!IsEngineAnswer(aCode, aMessage))
        aStats.Failures.push_back(std::string(aStep) + " " + std::to_string(aCode) + " " +
                                  platform::Utf16ToUtf8(aMessage));
    };
    for (int32_t i = 0; i < kTransfersPerThread; ++i) {
      const int32_t from = pick(1, kAccounts);
      const int32_t to = 1 + (from + pick(0, kAccounts - 2)) % kAccounts;
      const int32_t amount = pick(1, 100);
      TqvErrorCode code = database->StartTransaction(false, false);
      if (code != 0) {
        note(code, u"", "start");
        ++aStats.Refused;
        continue;
      }
      std::u16string message;
      for (const auto& [nr, delta] : {std::pair{from, -amount}, std::pair{to, amount}}) {
        if (pick(0, 1) == 0) {
          ++aStats.SqlMoves;
          code = Run(database,
                     u"UPDATE Konten SET Betrag = Betrag + " + platform::IntToStr(delta) + u" WHERE Nr = " +
                         platform::IntToStr(nr),
                     message);
        } else {
          ++aStats.CursorMoves;
          code = edit(nr, delta);
        }
        if (code != 0)
          break;
      }
      if (code != 0) {
        note(code, message, "move");
        ++aStats.Refused;
        database->Rollback();
        continue;
      }
      if (pick(0, 9) == 0) {
        code = database->Rollback();
        if (code != 0)
          note(code, u"", "rollback");
        ++aStats.Rollbacks;
        continue;
      }
      code = database->Commit();
      if (code != 0) {
        note(code, u"", "commit");
        ++aStats.Refused;
        database->Rollback();
        continue;
      }
      ++aStats.Commits;
    }
    cursor->Free();
    session->Free();
  }
};

TEST_F(SqlSessionsStressTest, TransfersBetweenRowsKeepTheSum)
{
  std::u16string message;
  ASSERT_EQ(Run(fDatabase, u"CREATE TABLE Konten (Nr INTEGER NOT NULL, Betrag INTEGER NOT NULL)", message), 0)
      << platform::Utf16ToUtf8(message);
  ASSERT_EQ(Run(fDatabase, u"CREATE UNIQUE INDEX KontoNr ON Konten (Nr)", message), 0)
      << platform::Utf16ToUtf8(message);
  for (int32_t nr = 1; nr <= kAccounts; ++nr)
    ASSERT_EQ(Run(fDatabase,
                  u"INSERT INTO Konten VALUES (" + platform::IntToStr(nr) + u", " + platform::IntToStr(kStart) + u")",
                  message),
              0)
        << platform::Utf16ToUtf8(message);
  ASSERT_EQ(Sum(), int64_t(kAccounts) * kStart);

  std::vector<TStats> stats(kThreads);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t, &stats] { Worker(t, stats[size_t(t)]); });
  for (std::thread& thread : threads)
    thread.join();

  TStats total;
  for (const TStats& s : stats) {
    total.Commits += s.Commits;
    total.Rollbacks += s.Rollbacks;
    total.Refused += s.Refused;
    total.SqlMoves += s.SqlMoves;
    total.CursorMoves += s.CursorMoves;
    for (const auto& [code, count] : s.Codes)
      total.Codes[code] += count;
    for (const std::string& failure : s.Failures)
      ADD_FAILURE() << failure;
  }
  std::cout << kThreads << " sessions, " << kThreads * kTransfersPerThread << " transfers: " << total.Commits
            << " committed, " << total.Rollbacks << " rolled back at random, " << total.Refused << " refused; "
            << total.SqlMoves << " moves by SQL, " << total.CursorMoves << " by cursor edits; codes:";
  for (const auto& [code, count] : total.Codes)
    std::cout << " " << code << " x" << count;
  std::cout << "\n";
  EXPECT_GT(total.Commits, 0);
  EXPECT_EQ(Sum(), int64_t(kAccounts) * kStart);
}

}  // namespace
}  // namespace qvsqlSessionsStress_test
}  // namespace quill::test
