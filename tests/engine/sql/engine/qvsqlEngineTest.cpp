/*
 * Exercises the SQL engine component from its settings down to single statements: how it links
 * statements and frees them on stopping, what a failed Prepare leaves behind, how extenders refuse
 * operations, and what the statement log records. Control runs from the engine to a statement,
 * then through Prepare, SetParams and Exec, with a recording extender attached where the
 * notifications matter. Tests that read the log set its folder and switch logging on before
 * executing, call ReleaseLogObjects afterwards, and then open the log folder as a database of its
 * own to read the table QueryLog.
 */
#include "engine/sql/engine/qvsqlEngine.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/server/qvsdServerEngineObjects.h"
#include "engine/sql/front/qvSQLParse.h"
#include "platform/StringList.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace qvsqlEngine_test {
namespace {

using platform::Variant;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// Records the statement events it hears and refuses the before-event
// aVeto with 4711.
class TStatementEvents : public TqvBaseEngineExtender {
 public:
  // An aVeto of 0 matches none of the statement events, which makes the object a pure recorder.
  // The base class receives aObject as the object to listen to, and the tests do not delete the
  // extender themselves.
  TStatementEvents(TqvExtendableServerObject* aObject, uint8_t aVeto)
      : TqvBaseEngineExtender(nullptr, aObject), fVeto(aVeto)
  {
  }
  TqvErrorCode Notify(uint8_t aEvent, bool aBefore, TqvNotifyArgs) override
  {
    // The four statement events have consecutive numbers, so a range test picks them out. The
    // entry is made before the answer, so a refused event is recorded too: 36b stands for the
    // before-event of Prepare.
    if (aEvent >= qvevStatementPrepare && aEvent <= qvevStatementGetParams)
      Events.push_back(std::to_string(aEvent) + (aBefore ? "b" : "a"));
    return aBefore && aEvent == fVeto ? 4711 : 0;
  }
  std::vector<std::string> Events;

 private:
  uint8_t fVeto;
};

class SqlEngineComponentTest : public SqlEngineTest {
 protected:
  // The rows of aTable in the folder aPath, one text per row: the fields
  // as text separated by "|", "<null>" for NULL.
  std::vector<std::u16string> Rows(const std::u16string& aPath, std::u16string_view aTable)
  {
    std::vector<std::u16string> rows;
    TqvAbstractDatabase* database = nullptr;
    // Opens the folder as a further database of fSession, so a log folder can be read just like
    // the folder of the test's own tables.
    EXPECT_EQ(fSession->DatabaseOpen(database, u"Path", aPath, nullptr, 0, 1, 0), 0);
    if (!database)
      return rows;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->CursorOpen(cursor, aTable, u"", 0, 1, 0, false), 0);
    // No early return here: the database must be freed even if the cursor could not be opened. The
    // cursor goes first, then its database.
    if (cursor) {
      TqvFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
      std::vector<uint8_t> buffer(static_cast<size_t>(fields->GetRecordLength()));
      EXPECT_EQ(cursor->SetToBegin(), 0);
      while (cursor->RecordGetNext(0, buffer.data()) == 0) {
        std::u16string row;
        for (int32_t i = 0; i < fields->GetFieldCount(); ++i) {
          Variant value;
          cursor->GetFieldValue(buffer.data(), i, value);
          // The bar goes before every field but the first, so n fields give n - 1 bars; NULL has
          // its own text, which keeps the field count when the row is split again.
          row += (i ? u"|" : u"") + (value.IsNull() ? std::u16string(u"<null>") : value.AsString());
        }
        rows.push_back(row);
      }
      cursor->Free();
    }
    database->Free();
    return rows;
  }
  std::u16string LogFolder()
  {
    std::filesystem::create_directories(TempDir() / "log");
    return platform::Utf8ToUtf16((TempDir() / "log").string()) + u"/";
  }
};

// ---------------------------------------------------------------------------
// Properties, settings, registration

TEST_F(SqlEngineComponentTest, PropertiesSettingsAndTheInactiveCheckOfTheDictionaryMode)
{
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> engine(platform::Create<TqvSqlEngine>());
  EXPECT_EQ(engine->GetStmtLogTableName(), u"QueryLog");
  EXPECT_EQ(engine->GetStmtLogPathName(), u"");
  EXPECT_FALSE(engine->GetStmtLogging());
  EXPECT_EQ(engine->GetLocaleId(), 2048);
  EXPECT_EQ(engine->GetDictionaryMode(), dmPersistant);

  // Inactive: the mode changes.
  engine->SetDictionaryMode(dmTemporaryGlobal);
  EXPECT_EQ(engine->GetDictionaryMode(), dmTemporaryGlobal);
  // Started at run time: refused, the mode stays.
  engine->Open();
  ASSERT_EQ(engine->State(), qvsStarted);
  std::u16string message;
  try {
    engine->SetDictionaryMode(dmDisabled);
  } catch (const EqvBaseException& e) {
    message = e.GetErrorMessage();
  }
  EXPECT_NE(message.find(u"This component must be inactive when performing this operation."), std::u16string::npos)
      << Utf8(message);
  EXPECT_EQ(engine->GetDictionaryMode(), dmTemporaryGlobal);

  // The three settings after the inherited ones, with empty defaults; saved
  // and applied by name.
  TqvSettingList list;
  engine->DefineSettings(list);
  // Guards the index below: with fewer than three entries list.size() - 3 would wrap round.
  // Counting from the end keeps the test independent of how many settings are inherited.
  ASSERT_GE(list.size(), 3u);
  const std::u16string names[] = {u"StmtLogTableName", u"StmtLogPathName", u"StmtLogging"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(list[list.size() - 3 + i]->Name, names[i]);
  EXPECT_EQ(list.back()->Kind, qvSettingKindBoolean);

  engine->SetStmtLogTableName(u"Protokoll");
  engine->SetStmtLogPathName(u"/tmp/protokoll/");
  engine->SetStmtLogging(true);
  TqvSettingValues values;
  engine->SaveSettings(values);
  EXPECT_EQ(values.Read(u"StmtLogTableName", Variant()).AsString(), u"Protokoll");
  EXPECT_TRUE(values.Read(u"StmtLogging", Variant()).AsBoolean());

  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> other(platform::Create<TqvSqlEngine>());
  other->ApplySettings(values);
  EXPECT_EQ(other->GetStmtLogTableName(), u"Protokoll");
  EXPECT_EQ(other->GetStmtLogPathName(), u"/tmp/protokoll/");
  EXPECT_TRUE(other->GetStmtLogging());
  // Missing settings keep the current values.
  other->ApplySettings(TqvSettingValues());
  EXPECT_EQ(other->GetStmtLogTableName(), u"Protokoll");

  // Start-up registered the class: a second registration is refused.
  std::u16string refusal;
  try {
    TqvRegisterableComponent::RegisterClass(TqvSqlEngine::ClassInfo);
  } catch (const std::exception& e) {
    refusal = platform::Utf8ToUtf16(e.what());
  }
  EXPECT_NE(refusal.find(u"The class \"TqvSqlEngine\" is already registered"), std::u16string::npos)
      << Utf8(refusal);
}

// ---------------------------------------------------------------------------
// The statement list

TEST_F(SqlEngineComponentTest, StatementsLinkThemselvesAndStoppingFreesThemAll)
{
  // The second session shows that the engine keeps one list over all sessions, in order of
  // creation: a, b, c with c the newest.
  TqvAbstractSession* second = OpenSession(u"Bert");
  TqvAbstractDatabase* secondDatabase = OpenDatabase(second);
  ASSERT_NE(secondDatabase, nullptr);

  TqvSqlStatement* a = NewStatement();
  TqvSqlStatement* b = NewStatement(secondDatabase);
  TqvSqlStatement* c = NewStatement();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(fSql->GetNewestStatement(), c);
  EXPECT_EQ(fSql->GetOldestStatement(), a);
  EXPECT_EQ(c->GetOlder(), b);
  EXPECT_EQ(b->GetOlder(), a);
  EXPECT_EQ(a->GetNewer(), b);

  // Freeing the middle one joins its neighbours.
  b->Free();
  EXPECT_EQ(c->GetOlder(), a);
  EXPECT_EQ(a->GetNewer(), c);
  EXPECT_EQ(fSql->GetStatementCount(), 2);
  // Freeing the newest and the oldest moves the ends.
  c->Free();
  EXPECT_EQ(fSql->GetNewestStatement(), a);
  EXPECT_EQ(fSql->GetOldestStatement(), a);
  a->Free();
  EXPECT_EQ(fSql->GetNewestStatement(), nullptr);
  EXPECT_EQ(fSql->GetOldestStatement(), nullptr);

  // Statements of two open sessions, one prepared, go when the engine stops.
  NewStatement();
  NewStatement(secondDatabase);
  TqvSqlStatement* prepared = NewStatement(secondDatabase);
  ASSERT_NE(prepared, nullptr);
  platform::TMemoryStream errors;
  // A failed Prepare leaves the statement in the list, so three are counted before Close.
  EXPECT_NE(prepared->Prepare(0, u"]", &errors), 0);
  EXPECT_EQ(fSql->GetStatementCount(), 3);
  fSql->Close();
  EXPECT_EQ(fSql->GetStatementCount(), 0);
  EXPECT_EQ(fSql->GetNewestStatement(), nullptr);
}

// An SQL engine that no server engine names frees its statements when it
// stops by itself; their sessions and databases stay open and usable.
TEST_F(SqlEngineComponentTest, StoppingFreesTheStatementsOfOpenSessions)
{
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> own(platform::Create<TqvSqlEngine>());
  own->Open();
  auto* database = dynamic_cast<TqvServerDatabase*>(fDatabase);
  ASSERT_NE(database, nullptr);
  for (int i = 0; i < 3; ++i) {
    platform::TObject* statement = nullptr;
    // The pointer is dropped at once: the engine keeps the statement in its list and frees it in
    // Close.
    ASSERT_EQ(own->CreateStatement(database, statement, 0), 0);
  }
  EXPECT_EQ(own->GetStatementCount(), 3);
  own->Close();
  EXPECT_EQ(own->GetStatementCount(), 0);
  // One that never started frees its statements when it goes.
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> idle(platform::Create<TqvSqlEngine>());
  platform::TObject* orphan = nullptr;
  ASSERT_EQ(idle->CreateStatement(database, orphan, 0), 0);
  // Destroying the engine has to free the orphan although the test called neither Open nor Close
  // on it.
  idle.reset();
  // The database lost them from its own list too: it still makes and
  // frees statements, and goes without freeing them twice.
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream result;
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(statement->Exec(cursor, 0, &result), qvErrNotApplicable);
  // The statement is still alive here and goes with its database, which the count of 0 in fSql
  // confirms. The pointer is cleared because the object is gone.
  fDatabase->Free();
  fDatabase = nullptr;
  EXPECT_EQ(fSql->GetStatementCount(), 0);
}

// ---------------------------------------------------------------------------
// Prepare and execute without a statement tree

TEST_F(SqlEngineComponentTest, APrepareErrorGoesToTheStreamAndLeavesNothingToExecute)
{
  struct TCase {
    const char* Name;
    std::u16string Text;
    std::u16string Message;
  };
  const TCase cases[] = {
      {"first character", u"]", u"Invalid token: error at line 1 pos 1"},
      {"after good tokens", u"SELECT a\nFROM t WHERE ]", u"Invalid token: error at line 2 pos 14"},
      {"missing words", u"SELECT *\nFROM",
       u"Syntax error at line 2 pos 5: '(', <identifier>, <quoted_name>, <quoted_temp_name> or TABLE expected"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    auto* events = new TStatementEvents(statement, 0);
    platform::TMemoryStream errors;
    // The text goes at the stream's position.
    const uint8_t before[3] = {7, 7, 7};
    // Three foreign bytes come first, so the message must begin at position 3; reading from there
    // to AtEnd proves that nothing follows it.
    errors.Write(before, 3);
    EXPECT_NE(statement->Prepare(0, c.Text, &errors), 0);
    errors.SetPosition(3);
    TStreamReader reader(errors);
    EXPECT_EQ(Utf8(reader.Text()), Utf8(c.Message));
    EXPECT_TRUE(reader.AtEnd());
    TqvErrorCode code = 0;
    std::u16string text;
    EqvBaseException::GetPendingError(code, text);
    EXPECT_NE(text.find(c.Message), std::u16string::npos);
    EXPECT_EQ(statement->GetBatch(), nullptr);

    // Execution after the failed prepare: 10756, nothing written, no
    // after-notification.
    platform::TMemoryStream result;
    TqvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, 0, &result), qvErrNotApplicable);
    EXPECT_EQ(result.Size(), 0);
    EXPECT_EQ(cursor, nullptr);
    // Prepare and Exec each announce themselves, 36b and 37b, but as both fail neither sends its
    // after-event.
    EXPECT_EQ(events->Events, (std::vector<std::string>{"36b", "37b"}));
    statement->Free();
  }
}

TEST_F(SqlEngineComponentTest, AStatementKindWithoutABuilderIsNotSupported)
{
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  // A form whose builder is not installed.
  const TqvSqlStatementBuilder saved = GetSqlDdlBuilder(TqvSqlDdlKind::CreateView);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateView, nullptr);
  const TqvErrorCode code = statement->Prepare(0, u"CREATE VIEW v AS SELECT * FROM t", &errors);
  RegisterSqlDdlBuilder(TqvSqlDdlKind::CreateView, saved);
  EXPECT_EQ(code, qvErrNotSupported);
  EXPECT_EQ(statement->GetBatch(), nullptr);
}

TEST_F(SqlEngineComponentTest, ExtendersRefuseEachOperationWithTheirCode)
{
  const uint8_t events[] = {qvevStatementPrepare, qvevStatementExecute, qvevStatementSetParams,
                            qvevStatementGetParams};
  for (uint8_t veto : events) {
    SCOPED_TRACE(int(veto));
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    auto* recorder = new TStatementEvents(statement, veto);
    platform::TMemoryStream stream;
    TqvAbstractCursor* cursor = nullptr;
    TqvSqlParamList params;
    // A braced list is evaluated from left to right, so the four operations run in the order of
    // their event numbers. Only the refused one is checked for its answer; the results of the
    // other three are left open.
    TqvErrorCode answers[4] = {
        statement->Prepare(2, u"", &stream),  // kind 2 prepares nothing and succeeds
        statement->Exec(cursor, 0, &stream),
        statement->SetParams(&params, &stream),
        statement->GetParams(&params, nullptr),
    };
    // The distance from the first event is the index: for Execute it is 37 - 36 = 1, the second
    // answer.
    EXPECT_EQ(answers[veto - qvevStatementPrepare], 4711);
    // Each refused operation hears only its before-event.
    const std::string refused = std::to_string(veto) + "b";
    // Finds the before-event and looks at the entry after it, which may be the next operation's or
    // none, but not the after-event of the refused one.
    const auto it = std::find(recorder->Events.begin(), recorder->Events.end(), refused);
    ASSERT_NE(it, recorder->Events.end());
    if (it + 1 != recorder->Events.end())
      EXPECT_NE(*(it + 1), std::to_string(veto) + "a");
    statement->Free();
  }
}

// ---------------------------------------------------------------------------
// The statement log

TEST_F(SqlEngineComponentTest, ARefusedExecutionLeavesAnUnfinishedRecordInANewLogTable)
{
  const std::u16string folder = LogFolder();
  fSql->SetStmtLogPathName(folder);
  fSql->SetStmtLogging(true);
  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  // Refuses Exec only; the log has already begun its record when the execution is turned down.
  new TStatementEvents(statement, qvevStatementExecute);
  TqvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(statement->Exec(cursor, 0, nullptr), 4711);
  // Lets go of the engine's log objects before the test opens the same folder itself.
  fSql->ReleaseLogObjects();

  // The table has the ten columns.
  TqvAbstractDatabase* database = nullptr;
  ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", folder, nullptr, 0, 1, 0), 0);
  TqvItemPtr<TqvServerDataDict> dictionary(qvNewItem<TqvServerDataDict>());
  // The definition is read into the test's own dictionary, so the database can be freed before the
  // fields are checked.
  ASSERT_EQ(database->TableGetDictionary(u"QueryLog", u"", dictionary.get()), 0);
  database->Free();
  struct TColumnCase {
    const char16_t* Name;
    TqvFieldType Type;
    bool Required;
  };
  // The engine fills LogID: an auto-increment field is never required.
  const TColumnCase columns[] = {
      {u"LogID", qvtAutoInc, false},
      {u"Finished", qvtBoolean, true},
      {u"StartTime", qvtDateTime, true},
      {u"EndTime", qvtDateTime, false},
      {u"AliasName", qvtWideString, true},
      {u"UserName", qvtWideString, false},
      {u"Timeout", qvtWord32, false},
      {u"ErrorCode", qvtInt32, false},
      {u"ErrorString", qvtBlobMemo, false},
      {u"Query", qvtBlobMemo, false},
  };

  TqvFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  ASSERT_EQ(fields->GetFieldCount(), 10);
  for (int32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields->GetField(i)->GetName(), columns[i].Name);
    EXPECT_EQ(fields->GetField(i)->GetFieldType(), columns[i].Type);
    EXPECT_EQ(fields->GetField(i)->GetRequired(), columns[i].Required);
  }
  EXPECT_EQ(fields->GetField(4)->GetUnits(), 100);

  // One record, not finished, without end, code or text.
  const std::vector<std::u16string> rows = Rows(folder, u"QueryLog");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Utf8(rows[0]).substr(0, 8), "1|False|");
  // The alias column holds the database's name cut to its 100 characters
  // (a database opened by a long path would otherwise lose its record).
  ASSERT_GT(FolderPath().size(), 100u);
  // The neighbouring fields here are EndTime, AliasName and UserName: NULL, the first 100
  // characters of the path, and the session's user. The path is known to be longer, so an uncut
  // name would not match.
  EXPECT_NE(rows[0].find(u"|<null>|" + FolderPath().substr(0, 100) + u"|Anna|"), std::u16string::npos)
      << Utf8(rows[0]);
  // "|<null>" has 7 characters, so the last 21 are the three final columns: ErrorCode, ErrorString
  // and Query.
  EXPECT_EQ(Utf8(rows[0]).substr(Utf8(rows[0]).size() - 21), "|<null>|<null>|<null>");
}

TEST_F(SqlEngineComponentTest, AnUnusableLogFolderNeverFailsAStatement)
{
  fSql->SetStmtLogging(true);
  const std::u16string paths[] = {FolderPath() + u"fehlt/", FolderPath() + u"\x01/"};
  for (const std::u16string& path : paths) {
    fSql->SetStmtLogPathName(path);
    TqvSqlStatement* statement = NewStatement();
    ASSERT_NE(statement, nullptr);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    // The unprepared statement answers as without a log, every time.
    EXPECT_EQ(statement->Exec(cursor, 0, &result), qvErrNotApplicable);
    // The second run shows that a log that could not be opened does not change later answers
    // either.
    EXPECT_EQ(statement->Exec(cursor, 0, &result), qvErrNotApplicable);
    EXPECT_EQ(result.Size(), 0);
    statement->Free();
  }
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "fehlt"));
}

// Four sessions on four threads execute INSERTs at once, each into a
// table of its own; the log holds one finished record per execution.
TEST_F(SqlEngineComponentTest, ConcurrentSessionsLogEveryExecutionExactlyOnce)
{
  constexpr int kThreads = 4;
  constexpr int kRuns = 25;
  const std::u16string folder = LogFolder();
  fSql->SetStmtLogPathName(folder);
  fSql->SetStmtLogging(true);
  std::vector<TqvSqlStatement*> statements;
  for (int t = 0; t < kThreads; ++t) {
    // A session of its own for each thread, with the user names S0 to S3, by which the log records
    // are told apart later.
    TqvAbstractSession* session = OpenSession(u"S" + platform::IntToStr(t));
    ASSERT_NE(session, nullptr);
    TqvAbstractDatabase* database = OpenDatabase(session);
    ASSERT_NE(database, nullptr);
    const std::u16string table = u"c" + platform::IntToStr(t);
    TqvItemPtr<TqvServerDataDict> dict(qvNewItem<TqvServerDataDict>());
    dict->GetFieldsDescriptor()->AddField(u"a", u"", qvtInt32, 0, 0, false);
    ASSERT_EQ(fDatabase->TableCreate(false, table, u"", dict.get(), 0, false), 0);
    statements.push_back(NewStatement(database));
    ASSERT_NE(statements.back(), nullptr);
    platform::TMemoryStream errors;
    ASSERT_EQ(statements.back()->Prepare(0, u"INSERT INTO " + table + u" VALUES (?)", &errors), 0);
  }
  // Threads count failures instead of asserting, and the count is checked once after the join.
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // t is captured by value, since the loop changes it while threads already run; the rest is
  // shared by reference and outlives them through the join.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      // Each thread waits until all four have arrived, so that the executions overlap rather than
      // run one after another.
      while (ready.load() < kThreads) {
      }
      TqvSqlStatement* statement = statements[static_cast<size_t>(t)];
      for (int i = 0; i < kRuns; ++i) {
        TqvSqlParamDesc param;
        param.Kind = 1;
        param.FieldType = qvtInt32;
        // The value is the raw four bytes of an Int32; i stays below 25 and fits the first.
        param.Value = {uint8_t(i), 0, 0, 0};
        TqvSqlParamList params{param};
        TqvAbstractCursor* cursor = nullptr;
        if (statement->SetParams(&params, nullptr) != 0 || statement->Exec(cursor, 0, nullptr) != 0)
          ++wrong;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  fSql->ReleaseLogObjects();

  const std::vector<std::u16string> rows = Rows(folder, u"QueryLog");
  ASSERT_EQ(rows.size(), size_t{kThreads * kRuns});
  std::map<std::u16string, int> perUser;
  std::set<std::u16string> ids;
  for (const std::u16string& row : rows) {
    platform::TStringList fields;
    size_t start = 0;
    // Splits at the bars: for "7|True|..." it takes "7", moves start to 2 and searches on. The
    // last field has no bar behind it, so find gives npos and the rest of the row is taken before
    // the loop ends.
    for (size_t bar = row.find(u'|'); ; bar = row.find(u'|', start)) {
      fields.Add(row.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start));
      if (bar == std::u16string::npos)
        break;
      start = bar + 1;
    }
    ASSERT_EQ(fields.Count(), 10);
    // A set drops repeated LogIDs, so its size equals the row count below only if no ID was given
    // twice.
    ids.insert(fields[0]);
    EXPECT_EQ(fields[1], u"True");
    // A finished execution has ErrorCode 0 and no ErrorString, unlike the refused one above, whose
    // ErrorCode stays NULL.
    EXPECT_EQ(fields[7], u"0");
    EXPECT_EQ(fields[8], u"<null>");
    ++perUser[fields[5]];
  }
  EXPECT_EQ(ids.size(), rows.size());
  for (int t = 0; t < kThreads; ++t) {
    // Each user must have 25 records and each table 25 rows, so a record lost for one session
    // cannot be hidden by an extra one for another.
    EXPECT_EQ(perUser[u"S" + platform::IntToStr(t)], kRuns);
    EXPECT_EQ(RecordCount(u"c" + platform::IntToStr(t)), kRuns);
  }
}

}  // namespace
}  // namespace qvsqlEngine_test
}  // namespace quill::test
