#include "engine/sql/engine/qvsqlStatement.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllException.h"
#include "engine/foundation/qvllStreams.h"
#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsrServerSession.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/server/qvsrTimeoutHandling.h"
#include "tests/engine/sql/fakes/SqlFakeNodes.h"
#include "platform/DbFields.h"
#include "platform/DateTime.h"
#include "platform/DbDefs.h"
#include "platform/Filer.h"
#include "platform/Locales.h"
#include "platform/StringList.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace qvsqlStatement_test {
namespace {

using platform::Variant;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// An event log that keeps its entries.
class TEntryLog : public TqvBaseLog {
 public:
  TEntryLog() : TqvBaseLog(nullptr) {}
  void LogEvent(std::u16string_view aText, TqvErrorCode aErrorCode, int32_t aLevel, std::u16string_view aCategory,
                int32_t, int32_t, uint32_t aMask) override
  {
    Entries.push_back(std::u16string(aText) + u" [" + platform::IntToStr(aErrorCode) + u" " +
                      platform::IntToStr(aLevel) + u" " + std::u16string(aCategory) + u" " +
                      platform::IntToHex(uint64_t{aMask}, 8) + u"]");
  }
  void LogEventFmt(std::u16string_view aFormat, std::initializer_list<platform::TVarRec> aArgs, TqvErrorCode aCode,
                   int32_t aLevel, std::u16string_view aCategory, int32_t aArg1, int32_t aArg2,
                   uint32_t aMask) override
  {
    LogEvent(platform::Format(aFormat, aArgs), aCode, aLevel, aCategory, aArg1, aArg2, aMask);
  }
  std::vector<std::u16string> Entries;
};

class SqlStatementTest : public SqlEngineTest {
 protected:
  void TearDown() override
  {
    if (fLog) {
      fSql->SetEventLog(nullptr);
      fLog.reset();
    }
    SqlEngineTest::TearDown();
  }

  // Prepares (expecting success) a new statement with aText.
  TqvSqlStatement* Prepared(const std::u16string& aText, TqvAbstractDatabase* aDatabase = nullptr)
  {
    TqvSqlStatement* statement = NewStatement(aDatabase);
    if (!statement)
      return nullptr;
    platform::TMemoryStream errors;
    const TqvErrorCode code = statement->Prepare(0, aText, &errors);
    EXPECT_EQ(code, 0) << Utf8(aText) << ": " << Utf8(ErrorTextOf(errors));
    return statement;
  }
  // Prepares and executes aText in fReused when set, else in a statement
  // of its own; the code of the failing step.
  TqvErrorCode Run(const std::u16string& aText)
  {
    TqvSqlStatement* statement = fReused ? fReused : NewStatement();
    if (!statement)
      return -1;
    platform::TMemoryStream errors;
    TqvErrorCode code = statement->Prepare(0, aText, &errors);
    if (code == 0) {
      TqvAbstractCursor* cursor = nullptr;
      platform::TMemoryStream result;
      code = statement->Exec(cursor, 0, &result);
    }
    if (statement != fReused)
      statement->Free();
    return code;
  }
  // A parameter of the type aType holding aValue (NULL when null).
  static TqvSqlParamDesc Param(std::u16string aName, TqvFieldType aType, const Variant& aValue, uint8_t aKind = 1,
                               int32_t aUnits = 0)
  {
    TqvSqlParamDesc param;
    param.Name = std::move(aName);
    param.Kind = aKind;
    param.FieldType = aType;
    if (!aValue.IsNull()) {
      if ((aType == qvtBlob || aType == qvtBlobGraphic || aType == qvtByteArray) && aValue.Type() == platform::varByteArray)
        param.Value = aValue.AsBytes();
      else
        VariantToNativeBytes(aType, 65001, aUnits, param.Value, aValue, aType == qvtBCD ? 4 : 0);
    }
    return param;
  }
  // The first field of every row of aTable as text ("<null>" for NULL).
  std::vector<std::u16string> Values(std::u16string_view aTable, int32_t aField = 0)
  {
    std::vector<std::u16string> values;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    if (!cursor)
      return values;
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(0, buffer.data()) == 0) {
      Variant value;
      cursor->GetFieldValue(buffer.data(), aField, value);
      if (value.IsNull()) {
        values.push_back(u"<null>");
      } else if (value.Type() == platform::varByteArray) {
        std::u16string bytes;
        for (uint8_t byte : value.AsBytes())
          bytes += static_cast<char16_t>(byte);
        values.push_back(bytes);
      } else {
        values.push_back(value.AsString());
      }
    }
    cursor->Free();
    return values;
  }
  TqvServerSession& ServerSession() { return *dynamic_cast<TqvServerSession*>(fSession); }
  TEntryLog& AttachEventLog()
  {
    fLog.reset(platform::Create<TEntryLog>());
    fSql->SetEventLog(fLog.get());
    fSql->SetEventLogEnabled(true);
    return *fLog;
  }

  std::unique_ptr<TEntryLog, platform::TFreeObject> fLog;
  TqvSqlStatement* fReused = nullptr;  // the database's
};

// ---------------------------------------------------------------------------
// Parameters

// One "?" parameter of each field type into a column of that type; the
// value read back from the table.
TEST_F(SqlStatementTest, InsertTakesAParameterOfEveryFieldType)
{
  platform::TFormatSettings settings = platform::DefaultFormatSettings();
  struct TCase {
    TqvFieldType Type;
    int32_t Units;
    int32_t Decimals;
    Variant Value;
    std::u16string Stored;
  };
  const TCase cases[] = {
      {qvtBoolean, 0, 0, Variant(true), u"True"},
      {qvtChar, 1, 0, Variant(u"x"), u"x"},
      {qvtWideChar, 1, 0, Variant(u"\u00e4"), u"\u00e4"},
      {qvtByte, 0, 0, Variant(int32_t{200}), u"200"},
      {qvtWord16, 0, 0, Variant(int32_t{60000}), u"60000"},
      {qvtWord32, 0, 0, Variant(int64_t{4000000000}), u"4000000000"},
      {qvtInt8, 0, 0, Variant(int32_t{-100}), u"-100"},
      {qvtInt16, 0, 0, Variant(int32_t{-30000}), u"-30000"},
      {qvtInt32, 0, 0, Variant(int32_t{-2000000000}), u"-2000000000"},
      {qvtInt64, 0, 0, Variant(int64_t{-9000000000000}), u"-9000000000000"},
      {qvtSingle, 0, 0, Variant(1.5), u"1.5"},
      {qvtDouble, 0, 0, Variant(-2.25), u"-2.25"},
      {qvtExtended, 0, 0, Variant(3.125), u"3.125"},
      {qvtCurrency, 0, 0, Variant(12.5), u"12.5"},
      {qvtDate, 0, 0, Variant::FromDate(45000), platform::DateTimeToStr(45000, settings)},
      {qvtTime, 0, 0, Variant::FromDate(0.5), platform::DateTimeToStr(0.5, settings)},
      {qvtDateTime, 0, 0, Variant::FromDate(45000.25), platform::DateTimeToStr(45000.25, settings)},
      {qvtBlob, 0, 0, Variant::FromBytes({1, 2, 3}, 0), u"\x01\x02\x03"},
      {qvtBlobMemo, 0, 0, Variant(u"Notiz"), u"Notiz"},
      {qvtByteArray, 4, 0, Variant::FromBytes({9, 8, 7, 6}, 0), u"\x09\x08\x07\x06"},
      {qvtShortString, 10, 0, Variant(u"kurz"), u"kurz"},
      {qvtNullString, 10, 0, Variant(u"null"), u"null"},
      {qvtWideString, 10, 0, Variant(u"Stra\u00dfe"), u"Stra\u00dfe"},
      {qvtGuid, 0, 0, Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"), u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {qvtBCD, 20, 4, Variant(u"123.4500"), u"123.45"},
      {qvtBlobWideMemo, 0, 0, Variant(u"\u20ac Notiz"), u"\u20ac Notiz"},
  };
  int32_t number = 0;
  for (const TCase& c : cases) {
    const std::u16string table = u"t" + platform::IntToStr(number++);
    SCOPED_TRACE(Utf8(table) + " type " + std::to_string(int(c.Type)));
    CreateTable(table, {{u"v", c.Type, c.Units, c.Decimals}});
    TqvSqlStatement* statement = Prepared(u"INSERT INTO " + table + u" VALUES (?)");
    ASSERT_NE(statement, nullptr);
    TqvSqlParamList params{Param(u"", c.Type, c.Value, 1, c.Units)};
    platform::TMemoryStream stream;
    ASSERT_EQ(statement->SetParams(&params, &stream), 0) << Utf8(ErrorTextOf(stream));
    EXPECT_EQ(stream.Size(), 0);  // not written
    EXPECT_EQ(params[0].Name, u":1");
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    TqvErrorCode code = statement->Exec(cursor, 0, &result);
    EXPECT_EQ(code, 0) << Utf8(ErrorTextOf(result));
    statement->Free();
    if (code != 0)
      continue;
    const std::vector<std::u16string> values = Values(table);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(Utf8(values[0]), Utf8(c.Stored));
  }
}

TEST_F(SqlStatementTest, UnnamedParametersAreNamedByPositionAndTakeNewValuesForEachRun)
{
  CreateTable(u"p", {{u"a", qvtInt32}, {u"b", qvtWideString, 10}});
  TqvSqlStatement* statement = Prepared(u"INSERT INTO p (a, b) VALUES (?, ?)");
  ASSERT_NE(statement, nullptr);
  const char16_t* texts[] = {u"eins", u"zwei", nullptr};
  for (int32_t run = 0; run < 3; ++run) {
    TqvSqlParamList params{Param(u"", qvtInt32, Variant(run + 1)),
                           Param(u"", qvtWideString, texts[run] ? Variant(texts[run]) : Variant::Null())};
    ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
    EXPECT_EQ(params[0].Name, u":1");
    EXPECT_EQ(params[1].Name, u":2");
    TqvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, 0, nullptr), 0);
  }
  EXPECT_EQ(Values(u"p", 0), (std::vector<std::u16string>{u"1", u"2", u"3"}));
  EXPECT_EQ(Values(u"p", 1), (std::vector<std::u16string>{u"eins", u"zwei", u"<null>"}));

  // A name given stays; a batch without '?' refuses parameters.
  TqvSqlParamList named{Param(u"x", qvtInt32, Variant(4)), Param(u"", qvtWideString, Variant(u"vier"))};
  EXPECT_EQ(statement->SetParams(&named, nullptr), 0);
  EXPECT_EQ(named[0].Name, u"x");
  EXPECT_EQ(named[1].Name, u":2");
  statement->Free();
  TqvSqlStatement* plain = Prepared(u"INSERT INTO p VALUES (9, 'neun')");
  ASSERT_NE(plain, nullptr);
  TqvSqlParamList one{Param(u"", qvtInt32, Variant(1))};
  EXPECT_NE(plain->SetParams(&one, nullptr), 0);
  TqvErrorCode code = 0;
  std::u16string text;
  EqvBaseException::GetPendingError(code, text);
  EXPECT_NE(text.find(u"Error: Attempt to set parameter on non-parameterized query"), std::u16string::npos)
      << Utf8(text);
  plain->Free();
}

// GetParams converts the values of the output kinds (2, 3, 4) into their
// entries and writes the parameter stream; the other kinds keep theirs.
TEST_F(SqlStatementTest, GetParamsWritesTheParameterStream)
{
  CreateTable(u"p", {{u"a", qvtInt32}, {u"b", qvtWideString, 10}});
  TqvSqlStatement* statement = Prepared(u"INSERT INTO p (a, b) VALUES (?, ?)");
  ASSERT_NE(statement, nullptr);
  TqvSqlParamList params{Param(u"", qvtInt32, Variant(7), 1), Param(u"", qvtInt32, Variant(8), 3)};
  ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
  params[1].Value.clear();
  params[0].Value = {0xEE};
  // Without a stream the values are converted and nothing is written.
  ASSERT_EQ(statement->GetParams(&params, nullptr), 0);
  EXPECT_EQ(params[0].Value, (TqvDynByteArray{0xEE}));
  EXPECT_EQ(params[1].Value, (TqvDynByteArray{8, 0, 0, 0}));

  platform::TMemoryStream stream;
  ASSERT_EQ(statement->GetParams(&params, &stream), 0);
  stream.SetPosition(0);
  TqvReader reader(&stream);
  EXPECT_EQ(reader.ReadInteger(), 2);
  EXPECT_EQ(reader.ReadInteger(), int32_t{qvtInt32});
  EXPECT_EQ(reader.ReadInteger(), 0);  // an input parameter
  EXPECT_EQ(reader.ReadInteger(), int32_t{qvtInt32});
  EXPECT_EQ(reader.ReadInteger(), 4);
  reader.ReadListBegin();
  uint8_t bytes[4] = {};
  reader.Read(bytes, 4);
  EXPECT_EQ(bytes[0], 8);
  reader.ReadListEnd();
  statement->Free();
}

// ---------------------------------------------------------------------------
// The result stream

// INSERT with the log switched on: handle 0, then (the read position) rows
// affected, records read and the log lines, byte for byte.
TEST_F(SqlStatementTest, TheResultStreamWithoutACursorByteForByte)
{
  CreateTable(u"t", {{u"a", qvtInt32}, {u"b", qvtWideString, 10}});
  TqvSqlStatement* statement = Prepared(u"#L+ INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  ASSERT_NE(statement, nullptr);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  ASSERT_EQ(statement->Exec(cursor, 2, &result), 0) << Utf8(ErrorTextOf(result));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(result.Position(), 4);

  // The lines as the batch logged them; the elapsed time is the run's own.
  std::vector<std::u16string> lines = {
      u"Engine version: 3.0400 Linux",
      u"==============================================================",
      u"Executing INSERT INTO t VALUES ( 1, 'a'),\r\n( 2, 'b');",
      u"Rows read:0 Affected:2",
      u"Elapsed time (ms):",
  };
  {
    result.SetPosition(16);
    TStreamReader reader(result);
    for (int32_t i = 0; i < 4; ++i)
      reader.Text();
    const std::u16string elapsed = reader.Text();
    ASSERT_EQ(elapsed.substr(0, lines[4].size()), lines[4]);
    lines[4] = elapsed;
  }
  // Handle 0, rows affected 2, records read 0, then the lines.
  std::vector<uint8_t> expected = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  auto int32 = [&](int32_t aValue) {
    for (int i = 0; i < 4; ++i)
      expected.push_back(uint8_t(uint32_t(aValue) >> (8 * i)));
  };
  int32(static_cast<int32_t>(lines.size()));
  for (const std::u16string& line : lines) {
    std::string ansi;
    platform::WideToMultiByte(1252, line, ansi);
    int32(static_cast<int32_t>(ansi.size()));
    expected.insert(expected.end(), ansi.begin(), ansi.end());
  }
  std::vector<uint8_t> actual(static_cast<size_t>(result.Size()));
  result.SetPosition(0);
  result.Read(actual.data(), static_cast<int32_t>(actual.size()));
  EXPECT_EQ(actual, expected);

  // The batch's lines were handed over: a second run starts a new log.
  statement->Free();
}

// A failing execution empties the stream and leaves the error text with
// the batch's log lines in its "SqlLog" item; the engine's event log hears
// "Query that failed:" with the statement text.
TEST_F(SqlStatementTest, TheErrorFormCarriesTheLogAndTheEventLogNamesTheQuery)
{
  TEntryLog& log = AttachEventLog();
  CreateTable(u"t", {{u"a", qvtInt32}});
  const std::u16string text = u"#L+ INSERT INTO t VALUES ('kein Wert')";
  TqvSqlStatement* statement = Prepared(text);
  ASSERT_NE(statement, nullptr);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  const uint8_t junk[6] = {1, 2, 3, 4, 5, 6};
  result.Write(junk, 6);
  const TqvErrorCode code = statement->Exec(cursor, 0, &result);
  ASSERT_NE(code, 0);
  TqvErrorCode pendingCode = 0;
  std::u16string pendingText;
  EqvBaseException::GetPendingError(pendingCode, pendingText);
  EXPECT_EQ(pendingCode, code);

  // Error form: one text from offset 0, the position after it.
  const int64_t end = result.Position();
  EXPECT_EQ(end, result.Size());
  const std::u16string error = ErrorTextOf(result);
  EXPECT_EQ(int64_t(4 + error.size()), end);
  platform::TStringList lines;
  lines.Add(u"Engine version: 3.0400 Linux");
  lines.Add(u"==============================================================");
  lines.Add(u"Executing INSERT INTO t VALUES ('kein Wert');");
  const std::u16string tag = qvCustomInfoTag(u"SqlLog", lines.CommaText());
  ASSERT_GT(error.size(), tag.size());
  EXPECT_EQ(Utf8(error.substr(error.size() - tag.size())), Utf8(tag));
  // The message before the tag is the pending error's.
  EXPECT_EQ(Utf8(error.substr(0, error.size() - tag.size())), Utf8(pendingText));

  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(Utf8(log.Entries[0]), Utf8(u"Query that failed:\r\n" + text + u" [" + platform::IntToStr(code) +
                                        u" 3 default 0FFFFFFF]"));
  statement->Free();
}

// ---------------------------------------------------------------------------
// Transactions and passwords

// The explicit transaction lives in the database proxy, which a statement
// resets when it goes: one statement prepares the texts in turn.
TEST_F(SqlStatementTest, TransactionStatementsAndPasswordsThroughTheServerStatement)
{
  CreateTable(u"t", {{u"a", qvtInt32}});
  fReused = NewStatement();
  ASSERT_NE(fReused, nullptr);
  int32_t level = -1;
  ASSERT_EQ(Run(u"START TRANSACTION"), 0);
  EXPECT_EQ(fDatabase->TransactionGetLevel(level), 0);
  ASSERT_EQ(Run(u"INSERT INTO t VALUES (1)"), 0);
  ASSERT_EQ(Run(u"ROLLBACK"), 0);
  EXPECT_EQ(fDatabase->TransactionGetLevel(level), qvErrNoActiveTran);
  EXPECT_EQ(RecordCount(u"t"), 0);

  ASSERT_EQ(Run(u"START TRANSACTION SNAPSHOT"), 0);
  EXPECT_EQ(fDatabase->TransactionGetLevel(level), 0);
  // A snapshot transaction reads only: the INSERT is refused.
  EXPECT_NE(Run(u"INSERT INTO t VALUES (2)"), 0);
  ASSERT_EQ(Run(u"COMMIT"), 0);

  ASSERT_EQ(Run(u"START TRANSACTION; INSERT INTO t VALUES (3); COMMIT"), 0);
  EXPECT_EQ(fDatabase->TransactionGetLevel(level), qvErrNoActiveTran);
  EXPECT_EQ(Values(u"t"), (std::vector<std::u16string>{u"3"}));

  struct TCase {
    const char16_t* Text;
    const char16_t* Passwords;
  };
  const TCase cases[] = {
      {u"SET PASSWORDS 'eins', 'zwei'", u"eins,zwei"},
      {u"SET PASSWORDS ADD 'drei'", u"eins,zwei,drei"},
      {u"SET PASSWORDS REMOVE 'eins'", u"zwei,drei"},
      {u"SET PASSWORDS", u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    EXPECT_EQ(Run(c.Text), 0);
    EXPECT_EQ(Utf8(ServerSession().PasswordList(u"").CommaText()), Utf8(c.Passwords));
  }
}

// ---------------------------------------------------------------------------
// The statement log

TEST_F(SqlStatementTest, TheLogCompletesSuccessAndFailureRecords)
{
  std::filesystem::create_directories(TempDir() / "log");
  const std::u16string folder = platform::Utf8ToUtf16((TempDir() / "log").string()) + u"/";
  fSql->SetStmtLogPathName(folder);
  fSql->SetStmtLogging(true);
  CreateTable(u"t", {{u"a", qvtInt32}});
  ASSERT_EQ(Run(u"INSERT INTO t VALUES (1)"), 0);
  const TqvErrorCode code = Run(u"#L+ INSERT INTO t VALUES ('x')");
  ASSERT_NE(code, 0);
  // Logging off: not recorded.
  fSql->SetStmtLogging(false);
  ASSERT_EQ(Run(u"INSERT INTO t VALUES (2)"), 0);
  fSql->ReleaseLogObjects();

  TqvAbstractDatabase* database = nullptr;
  ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", folder, nullptr, 0, 1, 0), 0);
  TqvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database->CursorOpen(cursor, u"QueryLog", u"", 0, 1, 0, false), 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  std::vector<std::vector<Variant>> rows;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(0, buffer.data()) == 0) {
    rows.emplace_back(10);
    for (int32_t i = 0; i < 10; ++i)
      cursor->GetFieldValue(buffer.data(), i, rows.back()[static_cast<size_t>(i)]);
  }
  cursor->Free();
  database->Free();
  ASSERT_EQ(rows.size(), 2u);
  // Finished, StartTime <= EndTime, ErrorCode, ErrorString, Query.
  EXPECT_TRUE(rows[0][1].AsBoolean());
  EXPECT_LE(rows[0][2].AsDateTime(), rows[0][3].AsDateTime());
  EXPECT_EQ(rows[0][7].AsInteger(), 0);
  EXPECT_TRUE(rows[0][8].IsNull());
  EXPECT_EQ(rows[0][9].AsString(), u"INSERT INTO t VALUES (1)");
  EXPECT_TRUE(rows[1][1].AsBoolean());
  EXPECT_EQ(rows[1][7].AsInteger(), code);
  EXPECT_NE(rows[1][8].AsString().find(u"SqlLog="), std::u16string::npos) << Utf8(rows[1][8].AsString());
  EXPECT_EQ(rows[1][9].AsString(), u"#L+ INSERT INTO t VALUES ('x')");
}

// Passwords in a statement's text reach neither the statement log, nor the
// plan log, the error text or the event log: each password literal stands
// there as '***', the rest of the text as written.
TEST_F(SqlStatementTest, PasswordsNeverReachALogOrAnErrorText)
{
  TEntryLog& events = AttachEventLog();
  std::filesystem::create_directories(TempDir() / "log");
  const std::u16string folder = platform::Utf8ToUtf16((TempDir() / "log").string()) + u"/";
  fSql->SetStmtLogPathName(folder);
  fSql->SetStmtLogging(true);
  CreateTable(u"t", {{u"a", qvtInt32}});
  struct TCase {
    const char16_t* Text;
    bool Fails;
    const char16_t* Logged;
  };
  const TCase cases[] = {
      {u"#L+ SET PASSWORDS ADD 'Geheim1', /* zwei */ 'Geh''eim2'", false,
       u"#L+ SET PASSWORDS ADD '***', /* zwei */ '***'"},
      {u"#L+ set passwords 'Geheim3'; INSERT INTO t VALUES ('x')", true,
       u"#L+ set passwords '***'; INSERT INTO t VALUES ('x')"},
      {u"SET PASSWORDS REMOVE 'Geheim4'", false, u"SET PASSWORDS REMOVE '***'"},
      {u"CREATE TABLE g ENCRYPTION 'ft4jGfqqqii' ENCRYPT WITH 'Geheim5' (a INTEGER)", false,
       u"CREATE TABLE g ENCRYPTION 'ft4jGfqqqii' ENCRYPT WITH '***' (a INTEGER)"},
      // The text of EXECUTE IMMEDIATE: one literal keeps its text, pieces
      // that make a password statement are hidden each.
      {u"#L+ EXECUTE IMMEDIATE 'SET PASSWORDS ADD ''Geheim7'', ''Geheim8'''", false,
       u"#L+ EXECUTE IMMEDIATE 'SET PASSWORDS ADD ''***'', ''***'''"},
      {u"EXECUTE IMMEDIATE 'CREATE TABLE h ENCRYPTION ''ft4jGfqqqii'' ENCRYPT WITH ''Geheim9'' (a INTEGER)'", false,
       u"EXECUTE IMMEDIATE 'CREATE TABLE h ENCRYPTION ''ft4jGfqqqii'' ENCRYPT WITH ''***'' (a INTEGER)'"},
      {u"#L+ EXECUTE IMMEDIATE 'SET PASSWORDS ''Geh' || 'eim10'''; INSERT INTO t VALUES ('x')", true,
       u"#L+ EXECUTE IMMEDIATE '***' || '***'; INSERT INTO t VALUES ('x')"},
      {u"EXECUTE IMMEDIATE 'EXECUTE IMMEDIATE ''SET PASSWORDS ''''Geheim11'''''''", false,
       u"EXECUTE IMMEDIATE 'EXECUTE IMMEDIATE ''SET PASSWORDS ''''***'''''''"},
  };
  std::vector<std::u16string> texts;
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, c.Text, &errors), 0) << Utf8(ErrorTextOf(errors));
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    const TqvErrorCode code = statement->Exec(cursor, 0, &result);
    EXPECT_EQ(code != 0, c.Fails);
    if (code != 0) {
      texts.push_back(ErrorTextOf(result));
    } else {
      for (const std::u16string& line : LogLinesOf(result, false))
        texts.push_back(line);
    }
    statement->Free();
  }
  // A text the tokenizer cannot finish keeps nothing after the password.
  TqvSqlStatement* broken = NewStatement();
  platform::TMemoryStream errors;
  EXPECT_NE(broken->Prepare(0, u"SET PASSWORDS 'Geheim6", &errors), 0);
  texts.push_back(ErrorTextOf(errors));
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  broken->Exec(cursor, 0, &result);
  broken->Free();
  fSql->ReleaseLogObjects();

  TqvAbstractDatabase* database = nullptr;
  ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", folder, nullptr, 0, 1, 0), 0);
  ASSERT_EQ(database->CursorOpen(cursor, u"QueryLog", u"", 0, 1, 0, false), 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  std::vector<std::u16string> logged;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(0, buffer.data()) == 0) {
    Variant error, query;
    cursor->GetFieldValue(buffer.data(), 8, error);
    cursor->GetFieldValue(buffer.data(), 9, query);
    logged.push_back(query.IsNull() ? u"" : query.AsString());
    if (!error.IsNull())
      texts.push_back(error.AsString());
  }
  cursor->Free();
  database->Free();
  ASSERT_GE(logged.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Utf8(logged[i]), Utf8(cases[i].Logged));
  texts.insert(texts.end(), logged.begin(), logged.end());
  texts.insert(texts.end(), events.Entries.begin(), events.Entries.end());
  EXPECT_FALSE(events.Entries.empty());
  for (const std::u16string& text : texts)
    EXPECT_EQ(text.find(u"Geh"), std::u16string::npos) << Utf8(text);
}

// ---------------------------------------------------------------------------
// Through the dataset layer

TEST_F(SqlStatementTest, TqvQueryRunsInsertsWithParametersAndReportsFailures)
{
  CreateTable(u"q", {{u"a", qvtInt32}, {u"b", qvtWideString, 10}, {u"c", qvtDateTime}});
  std::unique_ptr<TqvSession, platform::TFreeObject> session(platform::Create<TqvSession>(nullptr));
  session->SetName(u"Session1");
  session->SetServerEngine(fEngine.get());
  std::unique_ptr<TqvDatabase, platform::TFreeObject> database(platform::Create<TqvDatabase>(nullptr));
  database->SetName(u"Database1");
  database->SetSession(session.get());
  database->SetAliasPath(FolderPath());
  {
    std::unique_ptr<TqvQuery, platform::TFreeObject> query(platform::Create<TqvQuery>(nullptr));
    query->SetName(u"Query1");
    query->SetDatabase(database.get());
    query->SetSQL(u"#L+ INSERT INTO q (a, b, c) VALUES (:a, :b, :c)");
    query->Params().ParamByName(u"a")->SetAsInteger(5);
    query->Params().ParamByName(u"b")->SetAsWideString(u"f\u00fcnf");
    query->Params().ParamByName(u"c")->SetAsDateTime(45000.5);
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 1);
    ASSERT_FALSE(query->Log().empty());
    EXPECT_EQ(Utf8(query->Log()[0]), "Engine version: 3.0400 Linux");
    // Prepared once, run again with a new value.
    query->Prepare();
    query->Params().ParamByName(u"a")->SetAsInteger(6);
    query->ExecSQL();
    EXPECT_EQ(query->RowsAffected(), 1);

    // A failing statement raises with the statement's code and text.
    query->SetSQL(u"INSERT INTO q (a) VALUES ('sechs')");
    bool raised = false;
    try {
      query->ExecSQL();
    } catch (const EqvDatabaseError& e) {
      raised = true;
      EXPECT_NE(e.GetErrorCode(), 0);
      EXPECT_NE(e.Message().find(u"Query execution failed"), std::u16string::npos) << Utf8(e.Message());
    }
    EXPECT_TRUE(raised);
    // A text that does not parse fails in the prepare.
    query->SetSQL(u"INSERT INTO");
    raised = false;
    try {
      query->ExecSQL();
    } catch (const EqvDatabaseError& e) {
      raised = true;
      EXPECT_NE(e.Message().find(u"Query preparation failed"), std::u16string::npos) << Utf8(e.Message());
      EXPECT_NE(e.Message().find(u"Syntax error at line "), std::u16string::npos) << Utf8(e.Message());
    }
    EXPECT_TRUE(raised);
  }
  database.reset();
  session.reset();
  EXPECT_EQ(Values(u"q", 0), (std::vector<std::u16string>{u"5", u"6"}));
  EXPECT_EQ(Utf8(Values(u"q", 1)[0]), Utf8(u"f\u00fcnf"));
}

// ---------------------------------------------------------------------------
// Stored procedures (prepare kind 1)

// A procedure keep(IN a INTEGER, INOUT c INTEGER) with an empty body and a
// function fn(x INTEGER) RETURNS INTEGER are stored; the statement prepares
// the procedure by name, passes the arguments and reads c back. A name that
// only a function has is no procedure.
TEST_F(SqlStatementTest, AStoredProcedureIsPreparedByNameAndReturnsItsArguments)
{
  TqvSqlDatabaseProxy& proxy = *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant);
  TqvSqlContext context(nullptr, 45000.5);
  auto create = [&](TqvSqlRootNode* aDefinition) {
    TqvSqlOwned<TqvSqlRootNode> definition(aDefinition);
    definition->SetDatabase(&proxy);
    TqvSqlExecResult result;
    ASSERT_EQ(definition->Execute(context, result), 0);
  };
  auto* procedure = platform::Create<TqvSqlCREATEPROC>(nullptr);
  procedure->SetProcName(u"keep");
  procedure->AddParam(u"a", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  procedure->AddParam(u"c", qvParamInOut, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  procedure->SetBlock(platform::Create<TqvSqlStatementBlock>(procedure));
  create(procedure);
  auto* function = platform::Create<TqvSqlCREATEFUNC>(nullptr);
  function->SetName(u"fn");
  function->AddParam(u"x", qvParamIn, nullptr, qvDefaultNone, qvtInt32, 4, 0, u"", 0, u"", 0);
  function->SetReturnType(qvtInt32, 0, 0, u"", 0, u"", 4);
  // RETURN 1
  auto* returned = platform::Create<TqvSqlCondExp>(function);
  TqvSqlCondFactor* factor = returned->AddNewTerm()->AddNewFactor();
  auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
  factor->SetPredicate(predicate);
  auto* expression = platform::Create<TqvSqlSimpleExpression>(predicate);
  TqvSqlTerm* term = expression->AddNewTerm(qvAddOpPlus);
  auto* literalFactor = platform::Create<TqvSqlFacLit>(term);
  auto* literal = platform::Create<TqvSqlIntegerLiteral>(literalFactor);
  literal->SetValue(1);
  literalFactor->SetOperand(literal);
  term->AddFactor(literalFactor);
  predicate->SetLeft(expression);
  function->SetReturnExpression(returned);
  create(function);

  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(qvSqlPrepareStoredProcedure, u"keep", &errors), 0) << Utf8(ErrorTextOf(errors));
  ASSERT_NE(statement->GetProcedure(), nullptr);
  EXPECT_EQ(statement->GetStatementText(), u"");
  TqvSqlParamList params{Param(u"a", qvtInt32, Variant(1)), Param(u"c", qvtInt32, Variant(5), 3)};
  ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
  // Handle 0, rows affected, records read, no log lines.
  result.SetPosition(0);
  TStreamReader reader(result);
  EXPECT_EQ(reader.Int32(), 0);
  reader.Int32();
  reader.Int32();
  EXPECT_EQ(reader.Int32(), 0);
  EXPECT_TRUE(reader.AtEnd());
  params[1].Value.clear();
  ASSERT_EQ(statement->GetParams(&params, nullptr), 0);
  EXPECT_EQ(params[1].Value, (TqvDynByteArray{5, 0, 0, 0}));

  // A missing name does not exist; a function's name is found, but as the
  // wrong class of routine.
  const std::pair<const char16_t*, std::u16string> refusals[] = {
      {u"fehlt", u"A stored procedure with the name fehlt does not exist"},
      {u"fn", u"Invalid class typecast"},
  };
  for (const auto& [name, text] : refusals) {
    SCOPED_TRACE(Utf8(name));
    platform::TMemoryStream refused;
    EXPECT_NE(statement->Prepare(qvSqlPrepareStoredProcedure, name, &refused), 0);
    EXPECT_EQ(Utf8(ErrorTextOf(refused)), Utf8(text));
    EXPECT_EQ(statement->GetProcedure(), nullptr);
    EXPECT_EQ(statement->Exec(cursor, 0, nullptr), qvErrNotApplicable);
  }
  statement->Free();
}

// Output values are converted with the database's number formats (a "."
// before the decimals), whatever the locale of the calling thread.
TEST_F(SqlStatementTest, GetParamsConvertsWithTheDatabaseFormats)
{
  ASSERT_EQ(Run(u"CREATE PROCEDURE half(OUT r VARCHAR(10), OUT d VARCHAR(20)) "
                u"BEGIN SET r = '2.5'; SET d = '2026-12-13'; END"),
            0);
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(qvSqlPrepareStoredProcedure, u"half", &errors), 0) << Utf8(ErrorTextOf(errors));
  TqvSqlParamList params{Param(u"r", qvtDouble, Variant::Null(), 2), Param(u"d", qvtDate, Variant::Null(), 2)};
  ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
  // German: "," before the decimals, "." between the parts of a date.
  const platform::LCID locale = platform::GetThreadLocale();
  ASSERT_TRUE(platform::SetThreadLocale(1031));
  const TqvErrorCode code = statement->GetParams(&params, nullptr);
  platform::SetThreadLocale(locale);
  ASSERT_EQ(code, 0);
  Variant value;
  VariantFromNative(qvtDouble, 0, 0, value, static_cast<int32_t>(params[0].Value.size()), params[0].Value.data(), 0);
  EXPECT_EQ(value.AsDouble(), 2.5);
  VariantFromNative(qvtDate, 0, 0, value, static_cast<int32_t>(params[1].Value.size()), params[1].Value.data(), 0);
  EXPECT_EQ(value.AsDateTime(), platform::EncodeDate(2026, 12, 13));
  statement->Free();
}

// ---------------------------------------------------------------------------
// A result cursor

// A statement that hands back a cursor on the table "t" and reads 3
// records; a read-only result when Live is off. Built for "LEAVE" while a
// TCursorStatementBuilder lives.
class TCursorStatement : public sqltest::TFakeStatement {
  QV_SQL_NODE(TCursorStatement)

 public:
  explicit TCursorStatement(TqvSqlNode* aParent) : sqltest::TFakeStatement(aParent) {}
  static inline bool Live = true;
  TqvErrorCode Execute(TqvSqlContext&, TqvSqlExecResult& aResult) override
  {
    auto* proxy = dynamic_cast<TqvSqlDatabaseProxy*>(GetDatabase());
    TqvAbstractCursor* cursor = nullptr;
    TqvTimeoutNesting nesting;
    const TqvErrorCode code = proxy->GetServerDatabase()->CursorOpen(cursor, u"t", u"", 2, 1, 0, false);
    aResult.Cursor = cursor;
    aResult.Live = aResult.Live && Live;
    aResult.RowsRead = 3;
    return code;
  }
};
QV_IMPLEMENT_SQL_NODE(TCursorStatement, sqltest::TFakeStatement)

class TCursorStatementBuilder {
 public:
  TCursorStatementBuilder() : fSaved(GetSqlStatementBuilder(TqvSqlStatementKind::Leave))
  {
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Leave, [](TqvSQLParser& aParser, TqvSqlNode* aParent) {
      TqvSqlRootNode* statement = platform::Create<TCursorStatement>(aParent);
      aParser.SkipTokens(1);
      return statement;
    });
  }
  ~TCursorStatementBuilder()
  {
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Leave, fSaved);
    TCursorStatement::Live = true;
  }

 private:
  TqvSqlStatementBuilder fSaved;
};

// With a cursor: handle, the dictionary at the client version, then (the
// read position) the live byte and, from client version 20000 on, the
// index number; records read and the log lines.
TEST_F(SqlStatementTest, TheResultStreamOfACursor)
{
  TCursorStatementBuilder builder;
  CreateTable(u"t", {{u"a", qvtInt32}});
  ASSERT_EQ(Run(u"INSERT INTO t VALUES (1), (2), (3)"), 0);
  TqvAbstractSession* oldClient = nullptr;
  ASSERT_EQ(fEngine->SessionOpenEx(oldClient, u"Alt", u"", u"", 0, 206), 0);
  TqvAbstractDatabase* oldDatabase = OpenDatabase(oldClient);
  struct TCase {
    const char* Name;
    uint8_t Mode;
    bool Live;
    TqvAbstractDatabase* Database;
  };
  const TCase cases[] = {
      {"live", 2, true, fDatabase},
      {"read-only asked", 0, true, fDatabase},
      {"read-only by the statement", 2, false, fDatabase},
      {"client version 206", 2, true, oldDatabase},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCursorStatement::Live = c.Live;
    TqvSqlStatement* statement = Prepared(u"LEAVE", c.Database);
    ASSERT_NE(statement, nullptr);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    ASSERT_EQ(statement->Exec(cursor, c.Mode, &result), 0) << Utf8(ErrorTextOf(result));
    ASSERT_NE(cursor, nullptr);
    auto* server = dynamic_cast<TqvServerBaseCursor*>(cursor);
    ASSERT_NE(server, nullptr);
    const bool live = c.Mode == 2 && c.Live;
    const bool indexNumber = c.Database == fDatabase;

    platform::TMemoryStream dictionary;
    cursor->GetDictionary()->SaveToStream(&dictionary, indexNumber ? qvEngineVersion : 206);
    std::vector<uint8_t> expected(4);
    const uint32_t handle = server->GetHandle();
    for (int i = 0; i < 4; ++i)
      expected[static_cast<size_t>(i)] = uint8_t(handle >> (8 * i));
    std::vector<uint8_t> bytes(static_cast<size_t>(dictionary.Size()));
    dictionary.SetPosition(0);
    dictionary.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(result.Position(), int64_t(expected.size()));
    expected.push_back(live ? 1 : 0);
    int32_t index = 0;
    ASSERT_EQ(cursor->GetIndexID(index), 0);
    auto int32 = [&](int32_t aValue) {
      for (int i = 0; i < 4; ++i)
        expected.push_back(uint8_t(uint32_t(aValue) >> (8 * i)));
    };
    if (indexNumber)
      int32(index);
    int32(3);  // records read
    int32(0);  // no log lines
    std::vector<uint8_t> actual(static_cast<size_t>(result.Size()));
    result.SetPosition(0);
    result.Read(actual.data(), static_cast<int32_t>(actual.size()));
    EXPECT_EQ(actual, expected);

    // A read-only result refuses writes.
    EXPECT_EQ(server->IsReadOnly(), !live);
    cursor->Free();
    statement->Free();
  }
}

// The dataset layer opens the cursor result and reads it.
TEST_F(SqlStatementTest, TqvQueryOpensACursorResult)
{
  TCursorStatementBuilder builder;
  CreateTable(u"t", {{u"a", qvtInt32}});
  ASSERT_EQ(Run(u"INSERT INTO t VALUES (1), (2), (3)"), 0);
  std::unique_ptr<TqvSession, platform::TFreeObject> session(platform::Create<TqvSession>(nullptr));
  session->SetName(u"Session1");
  session->SetServerEngine(fEngine.get());
  std::unique_ptr<TqvDatabase, platform::TFreeObject> database(platform::Create<TqvDatabase>(nullptr));
  database->SetName(u"Database1");
  database->SetSession(session.get());
  database->SetAliasPath(FolderPath());
  {
    std::unique_ptr<TqvQuery, platform::TFreeObject> query(platform::Create<TqvQuery>(nullptr));
    query->SetName(u"Query1");
    query->SetDatabase(database.get());
    query->SetRequestLive(true);
    query->SetSQL(u"LEAVE");
    query->Open();
    EXPECT_TRUE(query->Active());
    EXPECT_EQ(query->RecordsRead(), 3);
    EXPECT_TRUE(query->GetCanModify());
    int32_t sum = 0;
    for (query->First(); !query->Eof(); query->Next())
      sum += query->FieldByName(u"a")->GetAsInteger();
    EXPECT_EQ(sum, 6);
    query->Close();
    TCursorStatement::Live = false;
    query->Open();
    EXPECT_FALSE(query->GetCanModify());
    query->Close();
  }
  database.reset();
  session.reset();
}

}  // namespace
}  // namespace qvsqlStatement_test
}  // namespace quill::test
