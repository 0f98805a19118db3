// TqvQuery on the double database: the SQL text and its parameters, and a
// fake statement that writes the documented streams in place of the SQL
// engine (which does not exist yet: the one-call execution answers 12289).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdbQuery.h"
#include "engine/foundation/qvllBde.h"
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

class QueryFixture : public test::SessionFixture {
 protected:
  void SetUp() override
  {
    SessionFixture::SetUp();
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
    fDatabase->SetAliasPath(u"/srv/daten");
    fQuery = MakeComponent<TqvQuery>(nullptr);
    fQuery->SetName(u"Query1");
    fQuery->SetDatabase(fDatabase.get());
  }
  void TearDown() override
  {
    fQuery.reset();
    fDatabase.reset();
    SessionFixture::TearDown();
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
  TComponentPtr<TqvDatabase> fDatabase;
  TComponentPtr<TqvQuery> fQuery;
};

TEST_F(QueryFixture, SqlTextAndParameters)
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

TEST_F(QueryFixture, WithoutTheSqlEngineExecutionAnswers12289)
{
  fEngine->NewStatement = nullptr;
  fQuery->SetSQL(u"UPDATE tasklore SET Kunden = 0");
  EXPECT_EQ(CatchDatabaseError([&] { fQuery->ExecSQL(); }).Code, qvErrNotSupported);
  EXPECT_FALSE(fQuery->Active());
  fQuery->SetSQL(u"");
  EXPECT_THROW(fQuery->ExecSQL(), platform::EDatabaseError);
}

// The one-call execution reports the stage it reached; the stage picks the
// message and the stream its text comes from.
TEST_F(QueryFixture, OneCallExecutionStages)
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

TEST_F(QueryFixture, PreparedStatementRunsWithParametersAndLog)
{
  Log = {u"3 Zeilen geändert", u""};
  fQuery->SetSQL(u"UPDATE tasklore SET Kunden = :k WHERE Priority = :p");
  fQuery->Params()[0]->SetValue(platform::Variant(int32_t(0)));
  fQuery->Params()[1]->SetValue(platform::Variant(int32_t(4)));
  fQuery->Prepare();
  ASSERT_NE(fStatement, nullptr);
  fQuery->ExecSQL();
  EXPECT_EQ(fStatement->Calls,
            (std::vector<std::u16string>{u"Prepare UPDATE tasklore SET Kunden = ? WHERE Priority = ?" +
                                             std::u16string(kCrLf),
                                         u"SetParams", u"Exec"}));
  ASSERT_EQ(fStatement->Params.size(), 2u);
  EXPECT_EQ(fStatement->Params[1].Name, u"p");
  EXPECT_EQ(fStatement->Params[1].FieldType, qvtInt32);
  EXPECT_EQ(fStatement->Params[1].Value, (TqvDynByteArray{4, 0, 0, 0}));
  EXPECT_EQ(fQuery->RowsAffected(), 3);
  EXPECT_EQ(fQuery->RecordsRead(), 7);
  EXPECT_EQ(fQuery->Log(), std::vector<std::u16string>{u"3 Zeilen geändert"});
  EXPECT_FALSE(fQuery->Active());
  EXPECT_TRUE(fQuery->Prepared());
}

TEST_F(QueryFixture, AResultCursorOpensTheQuery)
{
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
  // The prepared statement stays over the opens.
  EXPECT_EQ(fStatement->Calls, (std::vector<std::u16string>{u"Prepare SELECT ID, subject FROM tasklore\r\n",
                                                            u"Exec", u"Exec"}));
}

// Unbound parameters take the master's values; moving the master runs the
// query again.
TEST_F(QueryFixture, ParametersFromAMasterDataSource)
{
  test::TMemServerTable groups;
  groups.AddField(u"Gruppe", qvtNullString, 40);
  auto master = MakeComponent<test::TTableDataSet>(nullptr);
  master->SetDatabase(fDatabase.get());
  master->Factory = [&](TqvAbstractDatabase* aDatabase, uint32_t aTimeout) {
    return platform::Create<test::TMemServerCursor>(static_cast<test::TTestDatabase*>(aDatabase), groups, aTimeout);
  };
  master->Open();
  for (const char16_t* name : {u"Arbeit", u"Privat"}) {
    master->Append();
    master->FieldByName(u"Gruppe")->SetAsString(name);
    master->Post();
  }
  master->First();
  auto source = MakeComponent<platform::TDataSource>(nullptr);
  source->SetName(u"dsGruppe");
  source->SetDataSet(master.get());

  fResult.AddField(u"Titel", qvtNullString, 40);
  WithCursor = true;
  fQuery->SetSQL(u"SELECT Titel FROM Notizen WHERE Gruppe = :Gruppe");
  fQuery->SetDataSource(source.get());
  fQuery->Prepare();
  fQuery->Open();
  // The text as the last SetParams got it (a wide string parameter: UTF-16).
  auto sent = [&] {
    const TqvSqlParamDesc& desc = fStatement->Params.at(0);
    EXPECT_EQ(desc.FieldType, qvtWideString);
    return std::u16string(reinterpret_cast<const char16_t*>(desc.Value.data()), desc.Value.size() / 2);
  };
  EXPECT_EQ(sent().substr(0, 6), u"Arbeit");
  EXPECT_FALSE(fQuery->Params()[0]->Bound());
  master->Next();
  EXPECT_TRUE(fQuery->Active());
  EXPECT_EQ(sent().substr(0, 6), u"Privat");
  EXPECT_EQ(std::count(fStatement->Calls.begin(), fStatement->Calls.end(), u"Exec"), 2);

  // A bound parameter keeps its value.
  fQuery->Params()[0]->SetValue(platform::Variant(u"Sport"));
  master->Prior();
  EXPECT_EQ(sent().substr(0, 5), u"Sport");

  auto notes = MakeComponent<platform::TDataSource>(nullptr);
  notes->SetName(u"dsQuery");
  notes->SetDataSet(fQuery.get());
  EXPECT_THROW(fQuery->SetDataSource(notes.get()), platform::EDatabaseError);
  fQuery->Close();
  fQuery->SetDataSource(nullptr);
}

TEST_F(QueryFixture, FailuresCarryTheServersTextAndLog)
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

TEST_F(QueryFixture, OutputParametersComeBackFromTheList)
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

TEST_F(QueryFixture, ProviderSupport)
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
  EXPECT_EQ(fEngine->ExecDirectText, text);
  ASSERT_EQ(fEngine->ExecDirectParams.size(), 2u);
  EXPECT_EQ(fEngine->ExecDirectParams[0].Name, u"P1");
  EXPECT_EQ(fEngine->ExecDirectParams[0].Value, (TqvDynByteArray{4, 0, 0, 0}));
  EXPECT_EQ(fEngine->ExecDirectParams[1].Name, u"P2");
  // Without a result set asked for, the query goes with the call.
  EXPECT_EQ(fQuery->PSExecuteStatement(u"DELETE FROM t", platform::TParams()), 2);
}

// The parameters go with the query as "ParamData"; a query being loaded
// takes them from there and not from its text.
TEST_F(QueryFixture, ParametersAreStreamedAsParamData)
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

}  // namespace
}  // namespace qvdbQuery_test
}  // namespace quill
