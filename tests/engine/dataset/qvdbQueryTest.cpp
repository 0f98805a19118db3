// TqvQuery: the SQL text and its parameters, prepared and one-call
// execution, result cursors, master parameters, output parameters and
// provider support. Each runs on the double database (a fake statement that
// writes the documented streams, whose calls the tests read) and on a
// started server engine with its SQL engine over a real folder; the tests
// that make the server answer as they need (execution stages, server texts,
// tampered lists) run on the doubles only.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbTable.h"
#include "engine/foundation/qvllBde.h"
#include "engine/server/qvsrServerEngine.h"
#include "engine/sql/engine/qvsqlEngine.h"
#include "platform/DbErrors.h"
#include "platform/Filer.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/engine/dataset/DatasetTableDoubles.h"
#include "tests/engine/dataset/DatasetTestSupport.h"
#include "platform/DbFields.h"
#include "tests/engine/dataset/FakeStatement.h"

namespace quill {
namespace qvdbQuery_test {
namespace {

using test::CatchDatabaseError;
using test::MakeComponent;
using test::TComponentPtr;
using test::TFakeStatement;

// The SQL lines each end with a line break.
constexpr char16_t kCrLf[] = u"\r\n";

using Rows = std::vector<std::vector<std::u16string>>;

enum class TQueryServer { Doubles, RealEngine };

void PrintTo(TQueryServer aServer, std::ostream* aStream)
{
  *aStream << (aServer == TQueryServer::Doubles ? "Doubles" : "RealEngine");
}

class QueryFixture : public test::SessionFixture, public ::testing::WithParamInterface<TQueryServer> {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
    if (Real()) {
      fSql.reset(platform::Create<TqvSqlEngine>());
      auto* engine = platform::Create<TqvServerEngine>();
      engine->SetOptions(0);
      engine->SetSqlEngine(fSql.get());
      UseRealEngine(engine);
    }
    fEngine->NewStatement = [this](TqvAbstractDatabase* aDatabase, uint32_t aTimeout) {
      auto* statement = platform::Create<TFakeStatement>(aDatabase, aTimeout);
      statement->Log = Log;
      statement->FailCode = FailCode;
      statement->PrepareCode = PrepareCode;
      statement->ErrorText = ErrorText;
      statement->OutputValue = OutputValue;
      statement->Tamper = Tamper;
      if (WithCursor)
        statement->NewCursor = [this, aDatabase] {
          return platform::Create<test::TMemServerCursor>(static_cast<test::TTestDatabase*>(aDatabase), fResult, 0);
        };
      fStatement = statement;
      return statement;
    };
    fDatabase = MakeComponent<TqvDatabase>(nullptr);
    fDatabase->SetName(u"Database1");
    fDatabase->SetSession(fSession.get());
    fDatabase->SetAliasPath(Real() ? fReal->Path() : u"/srv/daten");
    fQuery = MakeComponent<TqvQuery>(nullptr);
    fQuery->SetName(u"Query1");
    fQuery->SetDatabase(fDatabase.get());
  }
  void TearDown() override
  {
    fQuery.reset();
    fDatabase.reset();
    SessionFixture::TearDown();
    fSql.reset();
  }

  bool Real() const { return GetParam() == TQueryServer::RealEngine; }
  // Whether the server's calls are recorded (the fake statement's calls and
  // parameters, the double engine's one-call execution): on the doubles.
  bool Counted() const { return !Real(); }

  // Runs aText on the real engine through a query of its own: the tables
  // and routines a test reads there.
  void Exec(const std::u16string& aText)
  {
    auto query = MakeComponent<TqvQuery>(nullptr);
    query->SetDatabase(fDatabase.get());
    query->SetSQL(aText);
    query->ExecSQL();
  }
  // The fields of every row from the first, as texts.
  static Rows Walk(platform::TDataSet& aData)
  {
    Rows rows;
    for (aData.First(); !aData.Eof(); aData.Next()) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < aData.Fields().Count(); ++f)
        row.push_back(aData.Fields()[f]->GetAsString());
      rows.push_back(row);
    }
    return rows;
  }
  Rows Select(const std::u16string& aText)
  {
    auto query = MakeComponent<TqvQuery>(nullptr);
    query->SetDatabase(fDatabase.get());
    query->SetSQL(aText);
    query->Open();
    return Walk(*query);
  }

  std::vector<std::u16string> Log;
  TqvErrorCode FailCode = 0;
  TqvErrorCode PrepareCode = 0;
  std::u16string ErrorText;
  TqvDynByteArray OutputValue;
  std::function<void(TqvSqlParamList&)> Tamper;
  bool WithCursor = false;
  test::TMemServerTable fResult;
  TFakeStatement* fStatement = nullptr;
  std::unique_ptr<TqvSqlEngine, platform::TFreeObject> fSql;
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TqvQuery> fQuery;
};

// The tests that make the double engine answer as they need.
class QueryOnDoubles : public QueryFixture {};

TEST_P(QueryFixture, SqlTextAndParameters)
{
  fQuery->SetSQL(u"SELECT * FROM tasklore\nWHERE Kategorie = :kat OR Projekt = :kat AND Kunden = :\"Kunde Nr\"");
  EXPECT_EQ(fQuery->Text(), u"SELECT * FROM tasklore" + std::u16string(kCrLf) +
                                u"WHERE Kategorie = ? OR Projekt = ? AND Kunden = ?" + std::u16string(kCrLf));
  // One parameter per reference, as the markers count.
  ASSERT_EQ(fQuery->Params().Count(), 3);
  EXPECT_EQ(fQuery->Params()[0]->Name(), u"kat");
  EXPECT_EQ(fQuery->Params()[1]->Name(), u"kat");
  EXPECT_EQ(fQuery->Params()[2]->Name(), u"Kunde Nr");
  // A new text keeps the values of parameters of the same name, for each
  // of its references.
  fQuery->Params().ParamByName(u"kat")->SetValue(platform::Variant(u"rot"));
  fQuery->SetSQL(u"DELETE FROM tasklore WHERE Kategorie = :kat OR Projekt = :KAT");
  ASSERT_EQ(fQuery->Params().Count(), 2);
  EXPECT_EQ(fQuery->Params()[0]->Value().AsString(), u"rot");
  EXPECT_EQ(fQuery->Params()[1]->Value().AsString(), u"rot");
  EXPECT_EQ(fQuery->Params()[1]->Name(), u"KAT");
  // Without ParamCheck the text goes as it is and the parameters stay.
  fQuery->SetParamCheck(false);
  fQuery->SetSQL(u"SELECT a::int FROM t WHERE b = :b");
  EXPECT_EQ(fQuery->Text(), u"SELECT a::int FROM t WHERE b = :b" + std::u16string(kCrLf));
  EXPECT_EQ(fQuery->Params().Count(), 2);
}

TEST_P(QueryFixture, WithoutTheSqlEngineExecutionAnswers12289)
{
  if (Real()) {
    UseRealEngine();
    fDatabase->SetAliasPath(fReal->Path());
  } else {
    fEngine->NewStatement = nullptr;
  }
  fQuery->SetSQL(u"UPDATE tasklore SET Kunden = 0");
  EXPECT_EQ(CatchDatabaseError([&] { fQuery->ExecSQL(); }).Code, qvErrNotSupported);
  EXPECT_FALSE(fQuery->Active());
  fQuery->SetSQL(u"");
  EXPECT_THROW(fQuery->ExecSQL(), platform::EDatabaseError);
}

// The one-call execution reports the stage it reached; the stage picks the
// message and the stream its text comes from.
TEST_P(QueryOnDoubles, OneCallExecutionStages)
{
  struct TCase {
    int32_t Stage;
    const char16_t* Message;  // nullptr: the plain error of the code
  };
  const TCase cases[] = {{1, u"Query preparation failed: \r\nFehler 1"},
                         {2, u"Query set parameters failed: \r\nFehler 2"},
                         {3, u"Query execution failed: \r\nFehler 3"},
                         {4, u"Query get parameters failed: \r\nFehler 4"},
                         {0, nullptr}};
  fQuery->SetSQL(u"CALL Zaehle(:anzahl)");
  fQuery->Params()[0]->SetDataType(platform::ftInteger);
  fQuery->Params()[0]->SetParamType(platform::ptOutput);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stage);
    fEngine->ExecDirect = [&](platform::TStream* aPrepare, platform::TStream* aSet, platform::TStream* aResult,
                              platform::TStream* aOutput, int32_t& aStage) -> TqvErrorCode {
      aStage = c.Stage;
      platform::TStream* streams[] = {nullptr, aPrepare, aSet, aResult, aOutput};
      if (c.Stage > 0 && streams[c.Stage])
        test::WriteText(*streams[c.Stage], u"Fehler " + platform::IntToStr(c.Stage));
      return 11012;
    };
    auto raised = CatchDatabaseError([&] { fQuery->ExecSQL(); });
    EXPECT_EQ(raised.Code, 11012);
    if (c.Message)
      EXPECT_NE(raised.Message.find(c.Message), std::u16string::npos) << platform::Utf16ToUtf8(raised.Message);
    else
      EXPECT_EQ(raised.Message.find(u"failed"), std::u16string::npos);
  }
  // Done: the result stream is read as after Exec.
  fEngine->ExecDirect = [](platform::TStream*, platform::TStream*, platform::TStream* aResult, platform::TStream*,
                           int32_t& aStage) -> TqvErrorCode {
    aStage = 5;
    for (int32_t value : {9, 0, 1})
      test::WriteInt32(*aResult, value);
    test::WriteText(*aResult, u"fertig");
    aResult->SetPosition(0);
    return 0;
  };
  fQuery->ExecSQL();
  EXPECT_EQ(fQuery->RowsAffected(), 9);
  EXPECT_EQ(fQuery->Log(), std::vector<std::u16string>{u"fertig"});
}

TEST_P(QueryFixture, PreparedStatementRunsWithParametersAndLog)
{
  Log = {u"3 Zeilen geändert", u""};
  if (Real()) {
    Exec(u"CREATE TABLE tasklore (Kunden INTEGER, Priority INTEGER)");
    Exec(u"INSERT INTO tasklore VALUES (1, 4), (2, 4), (3, 1), (4, 4), (5, 2), (6, 3), (7, 0)");
  }
  fQuery->SetSQL(u"#L+ UPDATE tasklore SET Kunden = :k WHERE Priority = :p");
  fQuery->Params()[0]->SetValue(platform::Variant(int32_t(0)));
  fQuery->Params()[1]->SetValue(platform::Variant(int32_t(4)));
  fQuery->Prepare();
  fQuery->ExecSQL();
  if (Counted()) {
    ASSERT_NE(fStatement, nullptr);
    EXPECT_EQ(fStatement->Calls,
              (std::vector<std::u16string>{u"Prepare #L+ UPDATE tasklore SET Kunden = ? WHERE Priority = ?" +
                                               std::u16string(kCrLf),
                                           u"SetParams", u"Exec"}));
    ASSERT_EQ(fStatement->Params.size(), 2u);
    EXPECT_EQ(fStatement->Params[1].Name, u"p");
    EXPECT_EQ(fStatement->Params[1].FieldType, qvtInt32);
    EXPECT_EQ(fStatement->Params[1].Value, (TqvDynByteArray{4, 0, 0, 0}));
    EXPECT_EQ(fQuery->Log(), std::vector<std::u16string>{u"3 Zeilen geändert"});
  } else {
    EXPECT_EQ(Select(u"SELECT Kunden FROM tasklore WHERE Priority = 4"), (Rows{{u"0"}, {u"0"}, {u"0"}}));
    EXPECT_FALSE(fQuery->Log().empty());
  }
  EXPECT_EQ(fQuery->RowsAffected(), 3);
  EXPECT_EQ(fQuery->RecordsRead(), 7);
  EXPECT_FALSE(fQuery->Active());
  EXPECT_TRUE(fQuery->Prepared());
}

TEST_P(QueryFixture, AResultCursorOpensTheQuery)
{
  if (Real())
    Exec(u"CREATE TABLE tasklore (ID INTEGER, subject VARCHAR(80))");
  fResult.AddField(u"ID", qvtInt32);
  fResult.AddField(u"subject", qvtNullString, 80);
  WithCursor = true;
  fQuery->SetSQL(u"SELECT ID, subject FROM tasklore");
  fQuery->SetRequestLive(true);
  fQuery->Prepare();
  fQuery->Open();
  ASSERT_TRUE(fQuery->Active());
  EXPECT_TRUE(fQuery->GetCanModify());
  EXPECT_EQ(fQuery->RowsAffected(), -1);
  if (Counted())
    EXPECT_EQ(fQuery->RecordsRead(), 7);
  fQuery->Append();
  fQuery->FieldByName(u"ID")->SetAsInteger(5);
  fQuery->FieldByName(u"subject")->SetAsString(u"Einkauf");
  fQuery->Post();
  fQuery->Close();
  fQuery->SetRequestLive(false);
  fQuery->Open();
  EXPECT_FALSE(fQuery->GetCanModify());
  EXPECT_EQ(fQuery->FieldByName(u"subject")->GetAsString(), u"Einkauf");
  EXPECT_EQ(fQuery->FieldByName(u"ID")->GetAsInteger(), 5);
  // The prepared statement stays over the opens.
  if (Counted())
    EXPECT_EQ(fStatement->Calls, (std::vector<std::u16string>{u"Prepare SELECT ID, subject FROM tasklore\r\n",
                                                              u"Exec", u"Exec"}));
}

// Unbound parameters take the master's values; moving the master runs the
// query again.
TEST_P(QueryFixture, ParametersFromAMasterDataSource)
{
  // The master: a table of groups (in memory on the doubles).
  test::TMemServerTable groups;
  groups.AddField(u"Gruppe", qvtNullString, 40);
  TComponentPtr<test::TTableDataSet> memoryMaster;
  TComponentPtr<TqvTable> tableMaster;
  platform::TDataSet* master = nullptr;
  if (Real()) {
    Exec(u"CREATE TABLE Gruppe (Gruppe VARCHAR(40))");
    Exec(u"CREATE TABLE Notizen (Titel VARCHAR(40), Gruppe VARCHAR(40))");
    Exec(u"INSERT INTO Notizen VALUES ('Bericht', 'Arbeit'), ('Urlaub', 'Privat'), ('Lauf', 'Sport')");
    tableMaster = MakeComponent<TqvTable>(nullptr);
    tableMaster->SetDatabase(fDatabase.get());
    tableMaster->SetTableName(u"Gruppe");
    master = tableMaster.get();
  } else {
    memoryMaster = MakeComponent<test::TTableDataSet>(nullptr);
    memoryMaster->SetDatabase(fDatabase.get());
    memoryMaster->Factory = [&](TqvAbstractDatabase* aDatabase, uint32_t aTimeout) {
      return platform::Create<test::TMemServerCursor>(static_cast<test::TTestDatabase*>(aDatabase), groups, aTimeout);
    };
    master = memoryMaster.get();
  }
  master->Open();
  for (const char16_t* name : {u"Arbeit", u"Privat"}) {
    master->Append();
    master->FieldByName(u"Gruppe")->SetAsString(name);
    master->Post();
  }
  master->First();
  auto source = MakeComponent<platform::TDataSource>(nullptr);
  source->SetName(u"dsGruppe");
  source->SetDataSet(master);

  fResult.AddField(u"Titel", qvtNullString, 40);
  WithCursor = true;
  fQuery->SetSQL(u"SELECT Titel FROM Notizen WHERE Gruppe = :Gruppe");
  fQuery->SetDataSource(source.get());
  fQuery->Prepare();
  fQuery->Open();
  // What the query ran with: on the doubles the text as the last SetParams
  // got it (a wide string parameter: UTF-16), on the real engine the rows.
  auto ranWith = [&](std::u16string_view aGroup, const char16_t* aTitle) {
    if (Counted()) {
      const TqvSqlParamDesc& desc = fStatement->Params.at(0);
      EXPECT_EQ(desc.FieldType, qvtWideString);
      const std::u16string sent(reinterpret_cast<const char16_t*>(desc.Value.data()), desc.Value.size() / 2);
      EXPECT_EQ(sent.substr(0, aGroup.size()), aGroup);
    } else {
      EXPECT_EQ(Walk(*fQuery), (Rows{{aTitle}}));
    }
  };
  ranWith(u"Arbeit", u"Bericht");
  EXPECT_FALSE(fQuery->Params()[0]->Bound());
  master->Next();
  EXPECT_TRUE(fQuery->Active());
  ranWith(u"Privat", u"Urlaub");
  if (Counted())
    EXPECT_EQ(std::count(fStatement->Calls.begin(), fStatement->Calls.end(), u"Exec"), 2);

  // A bound parameter keeps its value.
  fQuery->Params()[0]->SetValue(platform::Variant(u"Sport"));
  master->Prior();
  ranWith(u"Sport", u"Lauf");

  auto notes = MakeComponent<platform::TDataSource>(nullptr);
  notes->SetName(u"dsQuery");
  notes->SetDataSet(fQuery.get());
  EXPECT_THROW(fQuery->SetDataSource(notes.get()), platform::EDatabaseError);
  fQuery->Close();
  fQuery->SetDataSource(nullptr);
}

TEST_P(QueryOnDoubles, FailuresCarryTheServersTextAndLog)
{
  PrepareCode = 11010;
  ErrorText = u"Unbekannte Spalte \"Kategori\"";
  fQuery->SetSQL(u"SELECT Kategori FROM tasklore");
  auto raised = CatchDatabaseError([&] { fQuery->Prepare(); });
  EXPECT_EQ(raised.Code, 11010);
  EXPECT_NE(raised.Message.find(u"Query preparation failed: \r\nUnbekannte Spalte \"Kategori\""),
            std::u16string::npos);
  EXPECT_FALSE(fQuery->Prepared());

  PrepareCode = 0;
  FailCode = 11011;
  ErrorText = u"Tabelle gesperrt<[--!\u00FESqlLog=\"Schritt 1\",\"Schritt 2\"\u00FE!--]>";
  fQuery->Prepare();
  raised = CatchDatabaseError([&] { fQuery->Open(); });
  EXPECT_EQ(raised.Code, 11011);
  EXPECT_NE(raised.Message.find(u"Query execution failed: \r\nTabelle gesperrt"), std::u16string::npos);
  EXPECT_EQ(fQuery->Log(), (std::vector<std::u16string>{u"Schritt 1", u"Schritt 2"}));
  EXPECT_FALSE(fQuery->Active());
}

// The values of output parameters are what the statement's list gives back
// (a SQL batch gives back what it holds: a CALL writes its OUT arguments
// into variables and columns only).
TEST_P(QueryOnDoubles, OutputParametersComeBackFromTheList)
{
  fQuery->SetSQL(u"CALL Zaehle(:von, :anzahl)");
  fQuery->Params()[0]->SetValue(platform::Variant(int32_t(1)));
  fQuery->Params()[1]->SetDataType(platform::ftInteger);
  fQuery->Params()[1]->SetParamType(platform::ptOutput);
  OutputValue = {42, 0, 0, 0};
  fQuery->Prepare();
  fQuery->ExecSQL();
  EXPECT_EQ(fQuery->Params()[1]->Value().AsInteger(), 42);
  EXPECT_EQ(fQuery->Params()[0]->Value().AsInteger(), 1);

  // A list coming back with another count or other kinds: 9986.
  const std::function<void(TqvSqlParamList&)> tampers[] = {
      [](TqvSqlParamList& aList) { aList.pop_back(); },
      [](TqvSqlParamList& aList) { aList[0].Kind = 3; },
  };
  for (const auto& tamper : tampers) {
    fStatement->Tamper = tamper;
    EXPECT_EQ(CatchDatabaseError([&] { fQuery->ExecSQL(); }).Code, qvErrInvalidParam);
  }
}

TEST_P(QueryFixture, ProviderSupport)
{
  fQuery->SetSQL(u"SELECT Titel, Faellig FROM tasklore WHERE Kategorie = :k ORDER BY Faellig DESC, Titel");
  EXPECT_EQ(fQuery->PSGetTableName(), u"tasklore");
  auto order = fQuery->PSGetDefaultOrder();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Fields(), u"Faellig;Titel");
  EXPECT_EQ(order->DescFields(), u"Faellig");
  fQuery->PSSetCommandText(u"");
  EXPECT_EQ(fQuery->PSGetTableName(), u"tasklore");
  fQuery->PSSetCommandText(u"SELECT * FROM Notizen");
  EXPECT_EQ(fQuery->PSGetTableName(), u"Notizen");
  EXPECT_EQ(fQuery->PSGetDefaultOrder(), nullptr);

  // Parameters for a statement: values by name; empty ones change nothing.
  fQuery->SetSQL(u"DELETE FROM tasklore WHERE Kategorie = :k");
  platform::TParams params;
  params.CreateParam(platform::ftString, u"k", platform::ptInput)->SetAsString(u"rot");
  fQuery->PSSetParams(params);
  EXPECT_EQ(fQuery->PSGetParams().ParamByName(u"k")->AsString(), u"rot");
  fQuery->PSSetParams(platform::TParams());
  EXPECT_EQ(fQuery->PSGetParams().ParamByName(u"k")->AsString(), u"rot");

  // A statement run for a provider: each "?" outside texts becomes a
  // numbered parameter taking the value of its position.
  if (Real()) {
    Exec(u"CREATE TABLE t (a INTEGER, b VARCHAR(10), c VARCHAR(10))");
    Exec(u"INSERT INTO t VALUES (1, 'x', 'y'), (2, 'x', 'z'), (3, 'y', 'y'), (5, 'x', '?')");
  }
  fEngine->ExecDirect = [](platform::TStream*, platform::TStream*, platform::TStream* aResult, platform::TStream*,
                           int32_t& aStage) -> TqvErrorCode {
    aStage = 5;
    for (int32_t value : {2, 0, 0})
      test::WriteInt32(*aResult, value);
    aResult->SetPosition(0);
    return 0;
  };
  platform::TParams values;
  values.CreateParam(platform::ftInteger, u"a", platform::ptInput)->SetAsInteger(4);
  values.CreateParam(platform::ftString, u"b", platform::ptInput)->SetAsString(u"x");
  platform::TDataSet* resultSet = reinterpret_cast<platform::TDataSet*>(1);
  EXPECT_EQ(fQuery->PSExecuteStatement(u"UPDATE t SET a = ? WHERE b = ? AND c <> '?' -- ?\n", values, &resultSet),
            2);
  ASSERT_NE(resultSet, nullptr);
  auto* query = dynamic_cast<TqvQuery*>(resultSet);
  ASSERT_NE(query, nullptr);
  EXPECT_FALSE(query->Active());
  // The lines of the SQL text each end with a line break.
  const std::u16string text = u"UPDATE t SET a = ? WHERE b = ? AND c <> '?' -- ?" + std::u16string(kCrLf);
  EXPECT_EQ(query->Text(), text);
  resultSet->Free();
  if (Counted()) {
    EXPECT_EQ(fEngine->ExecDirectText, text);
    ASSERT_EQ(fEngine->ExecDirectParams.size(), 2u);
    EXPECT_EQ(fEngine->ExecDirectParams[0].Name, u"P1");
    EXPECT_EQ(fEngine->ExecDirectParams[0].Value, (TqvDynByteArray{4, 0, 0, 0}));
    EXPECT_EQ(fEngine->ExecDirectParams[1].Name, u"P2");
  } else {
    EXPECT_EQ(Select(u"SELECT a FROM t ORDER BY a"), (Rows{{u"3"}, {u"4"}, {u"4"}, {u"5"}}));
  }
  // Without a result set asked for, the query goes with the call.
  EXPECT_EQ(fQuery->PSExecuteStatement(u"DELETE FROM t", platform::TParams()), Real() ? 4 : 2);
}

// The parameters go with the query as "ParamData"; a query being loaded
// takes them from there and not from its text.
TEST_P(QueryFixture, ParametersAreStreamedAsParamData)
{
  fQuery->SetSQL(u"SELECT * FROM tasklore WHERE Kategorie = :kat AND Kunden = :kunde");
  fQuery->Params()[0]->SetAsString(u"rot");
  fQuery->Params()[1]->SetDataType(platform::ftInteger);
  platform::TMemoryStream stream;
  {
    platform::TWriter writer(&stream, 4096);
    writer.WriteProperties(*fQuery);
    writer.FlushBuffer();
  }
  auto loaded = MakeComponent<TqvQuery>(nullptr);
  loaded->Loading();
  loaded->SetSQL(u"SELECT * FROM tasklore WHERE Kategorie = :kat AND Kunden = :kunde");
  EXPECT_EQ(loaded->Params().Count(), 0);
  stream.SetPosition(0);
  {
    platform::TReader reader(&stream, 4096);
    reader.ReadProperties(*loaded);
  }
  loaded->Loaded();
  EXPECT_EQ(loaded->Text(), fQuery->Text());
  ASSERT_EQ(loaded->Params().Count(), 2);
  EXPECT_TRUE(loaded->Params().IsEqual(fQuery->Params()));
  EXPECT_EQ(loaded->Params()[0]->AsString(), u"rot");
  EXPECT_EQ(loaded->Params()[1]->DataType(), platform::ftInteger);

  // Parameters equal to the ancestor's are left out; without parameters
  // nothing is written either.
  platform::TMemoryStream same;
  {
    platform::TWriter writer(&same, 4096);
    writer.SetAncestor(loaded.get());
    writer.WriteProperties(*fQuery);
    writer.FlushBuffer();
  }
  auto empty = MakeComponent<TqvQuery>(nullptr);
  platform::TMemoryStream none;
  {
    platform::TWriter writer(&none, 4096);
    writer.WriteProperties(*empty);
    writer.FlushBuffer();
  }
  EXPECT_EQ(same.Size(), none.Size());
  EXPECT_LT(none.Size(), stream.Size());
}

INSTANTIATE_TEST_SUITE_P(Servers, QueryFixture, ::testing::Values(TQueryServer::Doubles, TQueryServer::RealEngine),
                         ::testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Servers, QueryOnDoubles, ::testing::Values(TQueryServer::Doubles),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace qvdbQuery_test
}  // namespace quill
