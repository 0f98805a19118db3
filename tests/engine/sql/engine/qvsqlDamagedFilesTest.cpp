// Damaged table files opened through a started server engine: a table of
// 300 rows with two indices, its file truncated at random offsets, single
// bytes changed at random offsets, emptied, or a folder in its place. Each
// damaged copy is read by a server cursor in storage order and along its
// unique index, and counted by SELECT COUNT(*). Every read must end with
// the right data or an engine error, never with a crash, a hang (a walk
// that does not end) or an exception that is not the engine's (code 15521
// other than a refused cast, 9473, or an exception out of a public call).
// What comes back silently wrong is counted, not failed, where the stored
// format allows it (data blocks carry no check value): a changed byte in a
// record reads back as a changed record; but a walk along an index that
// ends well returns the records of the walk in storage order, each once. A
// truncated file reads right (cut in space it does not use) or is refused,
// an empty or replaced one is refused. The run is seeded; it prints its counts.
// QUILL_DAMAGED_FILES_SCALE sizes it (1 in the default set; the slow
// program takes ten times as many damaged copies).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/qvllBde.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsdServerEngineCursor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/engine/sql/engine/SqlEngineAnswer.h"
#include "tests/support/TestSupport.h"

#ifndef QUILL_DAMAGED_FILES_SCALE
#define QUILL_DAMAGED_FILES_SCALE 1
#endif

namespace quill::test {
namespace qvsqlDamagedFiles_test {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kScale = QUILL_DAMAGED_FILES_SCALE;
constexpr int32_t kRows = 300;
// A walk that returns more records than this does not end.
constexpr int32_t kWalkLimit = 4 * kRows;

enum class TRead { rdRight, rdError, rdWrong, rdForeign };

// How the reads of one kind of damage ended.
struct TTally {
  int32_t Copies = 0;
  int32_t Counts[3][4] = {};  // per read (storage walk, index walk, COUNT(*)) and TRead
  std::vector<std::string> Foreign;
  // Index walks that ended well but did not return the records of the walk
  // in storage order, each once (the first few are named).
  int32_t IndexDisagrees = 0;
  std::vector<std::string> Disagreeing;

  void Add(int32_t aRead, TRead aResult) { ++Counts[aRead][int(aResult)]; }
  int32_t Wrong(int32_t aRead) const { return Counts[aRead][int(TRead::rdWrong)]; }
};

// What a read gave: the records (raw) or the Nr of each, or the count; the
// code that ended it (0 when it ended well).
struct TReadOutcome {
  std::vector<std::vector<uint8_t>> Records;
  int64_t Count = -1;
  TqvErrorCode Code = 0;
  std::string Foreign;
};

class SqlDamagedFilesTest : public TempDirTest {
 protected:
  SqlDamagedFilesTest() { PreferMemoryFolder(); }

  void TearDown() override
  {
    Stop();
    TempDirTest::TearDown();
  }

  fs::path Pristine() const { return TempDir() / "pristine"; }
  fs::path Copy() const { return TempDir() / "copy"; }

  // An engine with a session and a database on aFolder; the code of the
  // step that failed.
  TqvErrorCode Start(const fs::path& aFolder)
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(32);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    TqvAbstractSession* session = nullptr;
    if (TqvErrorCode code = fEngine->SessionOpen(session, u"Anna", u"", u"127.0.0.1", 0); code != 0)
      return code;
    TqvAbstractDatabase* database = nullptr;
    const std::u16string path = platform::Utf8ToUtf16(aFolder.string()) + u"/";
    if (TqvErrorCode code = session->DatabaseOpen(database, u"Path", path, nullptr, 2, 1, 0); code != 0)
      return code;
    fDatabase = database;
    return 0;
  }

  void Stop()
  {
    fDatabase = nullptr;
    fEngine.reset();
    fSql.reset();
  }

  // Runs aText; its cursor, when it returns one, in aCursor.
  TqvErrorCode Run(const std::u16string& aText, TqvAbstractCursor*& aCursor, std::u16string& aMessage)
  {
    aCursor = nullptr;
    TqvAbstractStatement* statement = nullptr;
    if (TqvErrorCode code = fDatabase->StatementAlloc(statement, 0); code != 0)
      return code;
    platform::TMemoryStream errors;
    TqvErrorCode code = statement->Prepare(0, aText, &errors);
    if (code != 0) {
      aMessage = StatementErrorText(errors);
    } else {
      platform::TMemoryStream result;
      code = statement->Exec(aCursor, 0, &result);
      if (code != 0)
        aMessage = StatementErrorText(result);
    }
    statement->Free();
    return code;
  }

  void Exec(const std::u16string& aText)
  {
    TqvAbstractCursor* cursor = nullptr;
    std::u16string message;
    ASSERT_EQ(Run(aText, cursor, message), 0) << platform::Utf16ToUtf8(aText) << ": " << platform::Utf16ToUtf8(message);
    if (cursor)
      cursor->Free();
  }

  // The table T in the pristine folder, and what its reads give there.
  void MakePristine()
  {
    fs::create_directories(Pristine());
    ASSERT_EQ(Start(Pristine()), 0);
    Exec(u"CREATE TABLE T (Nr INTEGER NOT NULL, Titel VARCHAR(40), Betrag INTEGER, Notiz VARCHAR(120))");
    Exec(u"CREATE UNIQUE INDEX ByNr ON T (Nr)");
    Exec(u"CREATE INDEX ByTitel ON T (Titel, Betrag)");
    std::u16string text = u"START TRANSACTION; ";
    for (int32_t nr = 1; nr <= kRows; ++nr) {
      // The rows go in out of Nr order, so that the index order is not the
      // storage order.
      const int32_t value = (nr * 7919) % kRows + 1;
      text += u"INSERT INTO T (Nr, Titel, Betrag, Notiz) VALUES (" + platform::IntToStr(value) + u", 'Titel " +
              platform::IntToStr(value % 37) + u"', " + platform::IntToStr(value * 3) + u", 'Notiz zu Nummer " +
              platform::IntToStr(value) + u" mit etwas mehr Text'); ";
    }
    Exec(text + u"COMMIT");
    fRight[0] = Walk(u"");
    fRight[1] = Walk(u"ByNr");
    fRight[2] = CountRows();
    Stop();
    ASSERT_EQ(fRight[0].Code, 0);
    ASSERT_EQ(fRight[0].Records.size(), size_t(kRows));
    ASSERT_EQ(fRight[1].Code, 0);
    ASSERT_EQ(fRight[2].Count, kRows);
    ASSERT_TRUE(fs::is_regular_file(Pristine() / "T.qv1"));
    std::ifstream in(Pristine() / "T.qv1", std::ios::binary);
    fBytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(fBytes.size(), 8192u);
  }

  // The records a cursor returns, along index aIndex ("" for storage order).
  TReadOutcome Walk(std::u16string_view aIndex)
  {
    TReadOutcome outcome;
    try {
      TqvAbstractCursor* cursor = nullptr;
      outcome.Code = fDatabase->CursorOpen(cursor, u"T", u"", 0, 1, 0, false);
      if (outcome.Code != 0)
        return outcome;
      if (!aIndex.empty())
        outcome.Code = cursor->SwitchToIndex(aIndex, 0, false);
      const size_t length = size_t(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength());
      if (outcome.Code == 0)
        outcome.Code = cursor->SetToBegin();
      std::vector<uint8_t> record(length);
      while (outcome.Code == 0) {
        std::fill(record.begin(), record.end(), uint8_t(0));
        outcome.Code = cursor->RecordGetNext(0, record.data());
        if (outcome.Code == 0)
          outcome.Records.push_back(record);
        if (outcome.Records.size() > size_t(kWalkLimit)) {
          outcome.Foreign = "the walk does not end";
          break;
        }
      }
      if (outcome.Code == qvErrEOF)
        outcome.Code = 0;
      cursor->Free();
    } catch (const std::exception& e) {
      outcome.Foreign = std::string("exception out of the cursor: ") + e.what();
    }
    if (outcome.Code == qvErrUnknownException || outcome.Code == qvErrNoMemory) {
      TqvErrorCode pending = 0;
      std::u16string text;
      EqvBaseException::GetPendingError(pending, text);
      if (!IsEngineAnswer(outcome.Code, text))
        outcome.Foreign = std::to_string(outcome.Code) + " " + platform::Utf16ToUtf8(text);
    }
    return outcome;
  }

  // SELECT COUNT(*) FROM T.
  TReadOutcome CountRows()
  {
    TReadOutcome outcome;
    try {
      TqvAbstractCursor* cursor = nullptr;
      std::u16string message;
      outcome.Code = Run(u"SELECT COUNT(*) FROM T", cursor, message);
      if (outcome.Code != 0 && !IsEngineAnswer(outcome.Code, message))
        outcome.Foreign = std::to_string(outcome.Code) + " " + platform::Utf16ToUtf8(message);
      if (cursor) {
        TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
        std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
        TqvErrorCode code = cursor->SetToBegin();
        if (code == 0)
          code = cursor->RecordGetNext(0, record.data());
        if (code == 0) {
          uint8_t value[8] = {};
          bool isNull = false;
          fields->GetRecordFieldData(0, record.data(), value, isNull);
          if (fields->GetField(0)->GetFieldType() == qvtInt64) {
            int64_t count = 0;
            std::memcpy(&count, value, 8);
            outcome.Count = count;
          } else {
            int32_t count = 0;
            std::memcpy(&count, value, 4);
            outcome.Count = count;
          }
        }
        if (outcome.Code == 0)
          outcome.Code = code;
        cursor->Free();
      }
    } catch (const std::exception& e) {
      outcome.Foreign = std::string("exception out of the statement: ") + e.what();
    }
    return outcome;
  }

  TRead Judge(int32_t aRead, const TReadOutcome& aOutcome) const
  {
    if (!aOutcome.Foreign.empty())
      return TRead::rdForeign;
    if (aOutcome.Code != 0)
      return TRead::rdError;
    const TReadOutcome& right = fRight[aRead];
    const bool same = aRead == 2 ? aOutcome.Count == right.Count : aOutcome.Records == right.Records;
    return same ? TRead::rdRight : TRead::rdWrong;
  }

  // Copies the pristine folder, lets aDamage change the copy of the table's
  // file, and reads the copy through a started engine.
  template <class F>
  void Read(TTally& aTally, const std::string& aWhat, F&& aDamage)
  {
    fs::remove_all(Copy());
    fs::copy(Pristine(), Copy());
    aDamage(Copy() / "T.qv1");
    ++aTally.Copies;
    const TqvErrorCode started = Start(Copy());
    if (started != 0) {
      // The database itself does not open: an engine error for every read.
      for (int32_t read = 0; read < 3; ++read)
        aTally.Add(read, started == qvErrUnknownException ? TRead::rdForeign : TRead::rdError);
      if (started == qvErrUnknownException)
        aTally.Foreign.push_back(aWhat + ": the database does not open: 15521");
      Stop();
      return;
    }
    const TReadOutcome outcomes[3] = {Walk(u""), Walk(u"ByNr"), CountRows()};
    for (int32_t read = 0; read < 3; ++read) {
      const TRead result = Judge(read, outcomes[read]);
      aTally.Add(read, result);
      if (result == TRead::rdForeign)
        aTally.Foreign.push_back(aWhat + ", read " + std::to_string(read) + ": " + outcomes[read].Foreign);
    }
    if (outcomes[0].Code == 0 && outcomes[1].Code == 0 && outcomes[0].Foreign.empty() &&
        outcomes[1].Foreign.empty()) {
      std::vector<std::vector<uint8_t>> stored = outcomes[0].Records;
      std::vector<std::vector<uint8_t>> indexed = outcomes[1].Records;
      std::sort(stored.begin(), stored.end());
      std::sort(indexed.begin(), indexed.end());
      if (stored != indexed) {
        ++aTally.IndexDisagrees;
        if (aTally.Disagreeing.size() < 5)
          aTally.Disagreeing.push_back(aWhat + " (" + std::to_string(indexed.size()) + " records along the index, " +
                                       std::to_string(stored.size()) + " in storage order)");
      }
    }
    Stop();
  }

  static void WriteFile(const fs::path& aFile, const std::string& aBytes)
  {
    std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), std::streamsize(aBytes.size()));
  }

  static void Print(const std::string& aKind, const TTally& aTally)
  {
    static const char* kReads[3] = {"cursor", "index cursor", "COUNT(*)"};
    std::cout << aKind << ": " << aTally.Copies << " damaged files";
    for (int32_t read = 0; read < 3; ++read)
      std::cout << "; " << kReads[read] << " " << aTally.Counts[read][int(TRead::rdRight)] << " right, "
                << aTally.Counts[read][int(TRead::rdError)] << " engine errors, "
                << aTally.Counts[read][int(TRead::rdWrong)] << " silently wrong, "
                << aTally.Counts[read][int(TRead::rdForeign)] << " other failures";
    std::cout << "; " << aTally.IndexDisagrees << " index walks not returning the stored records each once\n";
    for (const std::string& disagreeing : aTally.Disagreeing)
      std::cout << "  " << disagreeing << "\n";
    for (const std::string& foreign : aTally.Foreign)
      ADD_FAILURE() << aKind << ", " << foreign;
  }

  std::string fBytes;
  TReadOutcome fRight[3];
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractDatabase* fDatabase = nullptr;  // the engine's
};

// A file cut short anywhere loses blocks the header counts: refused.
TEST_F(SqlDamagedFilesTest, ATruncatedFileIsRefused)
{
  MakePristine();
  if (HasFatalFailure())
    return;
  std::mt19937 random(20261214);
  TTally tally;
  for (int32_t i = 0; i < 30 * kScale; ++i) {
    const size_t length = std::uniform_int_distribution<size_t>(0, fBytes.size() - 1)(random);
    Read(tally, "truncated to " + std::to_string(length) + " bytes",
         [&](const fs::path& aFile) { WriteFile(aFile, fBytes.substr(0, length)); });
  }
  Print("truncated", tally);
  for (int32_t read = 0; read < 3; ++read)
    EXPECT_EQ(tally.Wrong(read), 0) << "read " << read;
  EXPECT_EQ(tally.IndexDisagrees, 0);
}

// A single changed byte anywhere in the file: the right data, an engine
// error, or data read back changed (counted).
TEST_F(SqlDamagedFilesTest, AChangedByteGivesTheRightDataOrAnEngineError)
{
  MakePristine();
  if (HasFatalFailure())
    return;
  std::mt19937 random(20261215);
  TTally tally;
  for (int32_t i = 0; i < 200 * kScale; ++i) {
    const size_t at = std::uniform_int_distribution<size_t>(0, fBytes.size() - 1)(random);
    const auto change = uint8_t(std::uniform_int_distribution<int>(1, 255)(random));
    Read(tally, "byte " + std::to_string(at) + " changed by " + std::to_string(change), [&](const fs::path& aFile) {
      std::string bytes = fBytes;
      bytes[at] = char(uint8_t(bytes[at]) ^ change);
      WriteFile(aFile, bytes);
    });
  }
  Print("one byte changed", tally);
  // A damaged index fails its walk; it never skips one record and returns
  // another twice.
  EXPECT_EQ(tally.IndexDisagrees, 0);
}

// An empty file and a folder named like the table's file.
TEST_F(SqlDamagedFilesTest, AnEmptyFileAndAFolderInItsPlaceAreRefused)
{
  MakePristine();
  if (HasFatalFailure())
    return;
  TTally tally;
  Read(tally, "an empty file", [](const fs::path& aFile) { WriteFile(aFile, ""); });
  Read(tally, "a folder", [](const fs::path& aFile) {
    fs::remove(aFile);
    fs::create_directory(aFile);
  });
  Print("empty file or folder", tally);
  for (int32_t read = 0; read < 3; ++read)
    EXPECT_EQ(tally.Counts[read][int(TRead::rdError)], 2) << "read " << read;
}

}  // namespace
}  // namespace qvsqlDamagedFiles_test
}  // namespace quill::test
