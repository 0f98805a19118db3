// The work of the session stress tests: sessions on one database, each on a
// thread of its own, move amounts between the rows of the table "Konten"
// (Nr, Betrag; unique index "KontoNr") in transactions: by SQL UPDATE or by
// cursor edits under a record lock, chosen at random, with random
// rollbacks and short lock time-outs. The sum of the amounts never
// changes. Used by the stress test in the test process and by the child of
// the kill test, which runs it until it is killed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/qvllUtils.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/storage/qvsrBlockData.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"

namespace quill::test::stress {

constexpr int32_t kAccounts = 40;
constexpr int32_t kStart = 1000;
// Lock waits end after this long with the time-out error.
constexpr uint32_t kLockTimeoutMs = 50;

// Runs aText in aDatabase; the code of the failing step and its text.
inline TqvErrorCode RunSql(TqvAbstractDatabase* aDatabase, const std::u16string& aText, std::u16string& aMessage,
                           uint32_t aTimeout = kLockTimeoutMs)
{
  TqvAbstractStatement* statement = nullptr;
  TqvErrorCode code = aDatabase->StatementAlloc(statement, aTimeout);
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

// Makes the table with kAccounts rows of kStart each; the code of the
// failing statement.
inline TqvErrorCode CreateAccounts(TqvAbstractDatabase* aDatabase, std::u16string& aMessage)
{
  TqvErrorCode code = RunSql(aDatabase, u"CREATE TABLE Konten (Nr INTEGER NOT NULL, Betrag INTEGER NOT NULL)",
                             aMessage, 0);
  if (code == 0)
    code = RunSql(aDatabase, u"CREATE UNIQUE INDEX KontoNr ON Konten (Nr)", aMessage, 0);
  for (int32_t nr = 1; nr <= kAccounts && code == 0; ++nr)
    code = RunSql(aDatabase,
                  u"INSERT INTO Konten VALUES (" + platform::IntToStr(nr) + u", " + platform::IntToStr(kStart) + u")",
                  aMessage, 0);
  return code;
}

// The sum of the amounts, read through a cursor of aDatabase; -1 when it
// cannot be read or the table does not hold kAccounts rows.
inline int64_t AccountsSum(TqvAbstractDatabase* aDatabase)
{
  TqvAbstractCursor* cursor = nullptr;
  if (aDatabase->CursorOpen(cursor, u"Konten", u"", 0, 1, 0, false) != 0)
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

// One thread's work: its own session, database and cursor on the folder
// aFolder of aEngine; aTransfers transfers (negative: until the process
// ends). aCommitted runs after each commit.
inline void TransferWorker(TqvServerEngine& aEngine, const std::u16string& aFolder, int32_t aNumber,
                           int32_t aTransfers, TStats& aStats, const std::function<void()>& aCommitted = {})
{
  TqvAbstractSession* session = nullptr;
  const std::u16string user = u"Nutzer" + platform::IntToStr(aNumber);
  if (aEngine.SessionOpen(session, user, u"", u"127.0.0.1", 0) != 0) {
    aStats.Failures.push_back("no session");
    return;
  }
  TqvAbstractDatabase* database = nullptr;
  TqvAbstractCursor* cursor = nullptr;
  if (session->DatabaseOpen(database, u"Path", aFolder, nullptr, 2, 1, kLockTimeoutMs) != 0 ||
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
  const auto pick = [&](int32_t aFrom, int32_t aTo) {
    return std::uniform_int_distribution<int32_t>(aFrom, aTo)(random);
  };
  const auto note = [&](TqvErrorCode aCode, const std::u16string& aMessage, const char* aStep) {
    ++aStats.Codes[aCode];
    if (!IsEngineAnswer(aCode, aMessage))
      aStats.Failures.push_back(std::string(aStep) + " " + std::to_string(aCode) + " " +
                                platform::Utf16ToUtf8(aMessage));
  };
  for (int32_t i = 0; aTransfers < 0 || i < aTransfers; ++i) {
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
        code = RunSql(database,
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
      // A record lock is the cursor's until it is released (as a dataset
      // cancelling its edit does): an edit that failed after it locked its
      // record would keep the others waiting.
      cursor->RecordRelLock(true);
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
    if (aCommitted)
      aCommitted();
  }
  cursor->Free();
  session->Free();
}

}  // namespace quill::test::stress
