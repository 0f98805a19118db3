// The fixture of the SQL engine tests: a started server engine whose
// SqlEngine is a TqvSqlEngine, one session with a database on the test's
// folder, and helpers that read what a statement writes into its streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/server/qvsrServerDatabase.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/storage/qvsrDataDictionary.h"
#include "platform/CodePages.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace quill::test {

// Reads the little-endian values a statement writes, failing the test on a
// short stream.
class TStreamReader {
 public:
  explicit TStreamReader(platform::TStream& aStream) : fStream(aStream) {}
  int32_t Int32()
  {
    uint8_t b[4] = {};
    EXPECT_EQ(fStream.Read(b, 4), 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  uint8_t Byte()
  {
    uint8_t b = 0xFF;
    EXPECT_EQ(fStream.Read(&b, 1), 1);
    return b;
  }
  // A 32-bit length and that many bytes of ANSI text.
  std::u16string Text()
  {
    const int32_t length = Int32();
    if (length <= 0 || length > fStream.Size() - fStream.Position())
      return u"";
    std::string bytes(static_cast<size_t>(length), '\0');
    fStream.Read(bytes.data(), length);
    std::u16string text;
    platform::MultiByteToWide(platform::GetACP(), bytes, text);
    return text;
  }
  bool AtEnd() const { return fStream.Position() == fStream.Size(); }

 private:
  platform::TStream& fStream;
};

// The text of a stream from its start: one error text (the error forms).
inline std::u16string ErrorTextOf(platform::TStream& aStream)
{
  aStream.SetPosition(0);
  TStreamReader reader(aStream);
  return reader.Text();
}

// One run of a prepared statement: its code, and in aText the error text
// it answered (empty when it succeeded or answered only the code). A
// cursor it returned is freed.
inline TqvErrorCode RunStatement(TqvSqlStatement& aStatement, std::u16string& aText)
{
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  const TqvErrorCode code = aStatement.Exec(cursor, 0, &result);
  aText = code != 0 && result.Size() > 0 ? ErrorTextOf(result) : u"";
  if (cursor)
    cursor->Free();
  return code;
}

// The plan-log lines of an executed statement's result stream, trimmed:
// past its head (a cursor's live flag and index, or else the rows
// affected) and the records read.
inline std::vector<std::u16string> LogLinesOf(platform::TStream& aResult, bool aCursor)
{
  std::vector<std::u16string> lines;
  TStreamReader reader(aResult);
  if (aCursor) {
    reader.Byte();
    reader.Int32();
  } else {
    reader.Int32();
  }
  reader.Int32();
  const int32_t count = reader.Int32();
  for (int32_t i = 0; i < count; ++i)
    lines.push_back(platform::Trim(reader.Text()));
  return lines;
}

class SqlEngineTest : public TempDirTest {
 protected:
  // Every logged execution writes through two implicit transactions: the
  // folder lives in memory where it can.
  SqlEngineTest() { PreferMemoryFolder(); }
  void SetUp() override
  {
    TempDirTest::SetUp();
    StartEngine();
  }
  void TearDown() override
  {
    StopEngine();
    TempDirTest::TearDown();
  }
  // A started engine with one session and the database on the folder.
  void StartEngine()
  {
    fSql.reset(platform::Create<TqvSqlEngine>());
    fEngine.reset(platform::Create<TqvServerEngine>());
    fEngine->SetMaxRAM(fMaxRamMB);
    fEngine->SetTempStoreSize(0);
    fEngine->SetOptions(0);
    fEngine->SetSqlEngine(fSql.get());
    fEngine->Open();
    fSession = OpenSession(u"Anna");
    ASSERT_NE(fSession, nullptr);
    fDatabase = OpenDatabase(fSession);
    ASSERT_NE(fDatabase, nullptr);
  }
  void StopEngine()
  {
    // The server engine first: its sessions free their statements, which
    // leave the SQL engine's list.
    fSession = nullptr;
    fDatabase = nullptr;
    fEngine.reset();
    fSql.reset();
  }

  std::u16string FolderPath() const { return platform::Utf8ToUtf16(TempDir().string()) + u"/"; }

  TqvAbstractSession* OpenSession(std::u16string_view aUser)
  {
    TqvAbstractSession* session = nullptr;
    EXPECT_EQ(fEngine->SessionOpen(session, aUser, u"", u"127.0.0.1", 0), 0);
    return session;
  }
  TqvAbstractDatabase* OpenDatabase(TqvAbstractSession* aSession)
  {
    TqvAbstractDatabase* database = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(database, u"Path", FolderPath(), nullptr, 2, 1, 0), 0);
    return database;
  }
  TqvSqlStatement* NewStatement(TqvAbstractDatabase* aDatabase = nullptr)
  {
    TqvAbstractStatement* statement = nullptr;
    EXPECT_EQ((aDatabase ? aDatabase : fDatabase)->StatementAlloc(statement, 0), 0);
    return dynamic_cast<TqvSqlStatement*>(statement);
  }

  // Runs aText once with plan logging, verbose too ("#L+ #V+"), executed
  // with aExecFlags (0: no live request), and answers the log lines of its
  // result stream, trimmed; a failure fails the test and answers none.
  std::vector<std::u16string> PlanLogLines(const std::u16string& aText, uint8_t aExecFlags)
  {
    std::vector<std::u16string> lines;
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, u"#L+ #V+ " + aText, &errors), 0) << platform::Utf16ToUtf8(ErrorTextOf(errors));
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    const TqvErrorCode code = statement->Exec(cursor, aExecFlags, &result);
    EXPECT_EQ(code, 0) << platform::Utf16ToUtf8(ErrorTextOf(result));
    if (code == 0)
      lines = LogLinesOf(result, cursor != nullptr);
    if (cursor)
      cursor->Free();
    statement->Free();
    return lines;
  }

  // Makes the table aName with the columns (name, type, units).
  struct TColumn {
    std::u16string Name;
    TqvFieldType Type;
    int32_t Units = 0;
    int32_t Decimals = 0;
  };
  void CreateTable(std::u16string_view aName, const std::vector<TColumn>& aColumns)
  {
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    bool blob = false;
    bool autoInc = false;
    for (const TColumn& column : aColumns) {
      dict->GetFieldsDescriptor()->AddField(column.Name, u"", column.Type, column.Units, column.Decimals, false);
      blob = blob || column.Type == qvtBlob || column.Type == qvtBlobMemo || column.Type == qvtBlobWideMemo ||
             column.Type == qvtBlobGraphic;
      autoInc = autoInc || column.Type == qvtAutoInc;
    }
    if (blob)
      dict->AddBlobDescriptor();
    if (autoInc)
      dict->AddAutoIncDescriptor();
    ASSERT_EQ(fDatabase->TableCreate(false, aName, u"", dict.get(), 0, false), 0);
  }
  int32_t RecordCount(std::u16string_view aTable, TqvAbstractDatabase* aDatabase = nullptr)
  {
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ((aDatabase ? aDatabase : fDatabase)->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return -1;
    int32_t count = -1;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    cursor->Free();
    return count;
  }

  // The engine's block cache in MB (a test's constructor may change it).
  int32_t fMaxRamMB = 32;
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  std::unique_ptr<TqvServerEngine, platform::TFreeObject> fEngine;
  TqvAbstractSession* fSession = nullptr;    // the engine's
  TqvAbstractDatabase* fDatabase = nullptr;  // the session's
};

}  // namespace quill::test
