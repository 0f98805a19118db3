// SELECT results on the real engine, through TqvQuery: rows, WHERE,
// DISTINCT, ORDER BY, TOP, SYSTEM_ROW#, INTO, CREATE TABLE ... AS, the
// live start-up query, and the refusals with their texts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/foundation/qvllException.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "platform/DbFields.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"
#include "tests/engine/sql/fakes/SqlFakeQuery.h"

namespace quill::test {
namespace {

using Rows = std::vector<std::vector<std::u16string>>;

class SqlSelectExecTest : public SqlEngineTest {
 protected:
  void SetUp() override
  {
    SqlEngineTest::SetUp();
    // The nested-loop row builder stands in while no query engine is
    // installed by the engine's start-up.
    if (!GetSqlQueryEngine())
      fFakeEngine = std::make_unique<sqltest::TFakeQueryEngineInstall>();
    fSessionComponent.reset(platform::Create<TqvSession>(nullptr));
    fSessionComponent->SetName(u"Session1");
    fSessionComponent->SetServerEngine(fEngine.get());
    fDatabaseComponent.reset(platform::Create<TqvDatabase>(nullptr));
    fDatabaseComponent->SetName(u"Database1");
    fDatabaseComponent->SetSession(fSessionComponent.get());
    fDatabaseComponent->SetAliasPath(FolderPath());
    fQuery.reset(platform::Create<TqvQuery>(nullptr));
    fQuery->SetName(u"Query1");
    fQuery->SetDatabase(fDatabaseComponent.get());

    CreateTable(u"t", {{u"a", qvtInt32}, {u"b", qvtNullString, 20}, {u"c", qvtDouble}});
    const char16_t* inserts[] = {
        u"INSERT INTO t (a, b, c) VALUES (3, 'drei', 1.5)",  u"INSERT INTO t (a, b, c) VALUES (1, 'eins', 2.5)",
        u"INSERT INTO t (a, b, c) VALUES (2, 'zwei', NULL)", u"INSERT INTO t (a, b, c) VALUES (NULL, 'nix', 0.5)",
        u"INSERT INTO t (a, b, c) VALUES (2, 'zwei', 4.0)",
    };
    for (const char16_t* text : inserts)
      ASSERT_EQ(Exec(text), u"done");
  }
  void TearDown() override
  {
    fQuery.reset();
    fDatabaseComponent.reset();
    fSessionComponent.reset();
    fFakeEngine.reset();
    SqlEngineTest::TearDown();
  }

  std::u16string Exec(const std::u16string& aText)
  {
    fQuery->Close();
    fQuery->SetSQL(aText);
    try {
      fQuery->ExecSQL();
      return u"done";
    } catch (const EqvDatabaseError& e) {
      return platform::IntToStr(e.GetErrorCode()) + u": " + e.Message();
    }
  }

  // Opens the query and reads every row as texts ("<null>" for NULL).
  Rows Select(const std::u16string& aText, bool aLive = false)
  {
    fQuery->Close();
    fQuery->SetRequestLive(aLive);
    fQuery->SetSQL(aText);
    fQuery->Open();
    return ReadRows();
  }
  Rows ReadRows()
  {
    Rows rows;
    for (fQuery->First(); !fQuery->Eof(); fQuery->Next()) {
      std::vector<std::u16string> row;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f) {
        platform::TField* field = fQuery->Fields()[f];
        row.push_back(field->IsNull() ? std::u16string(u"<null>") : field->GetAsString());
      }
      rows.push_back(row);
    }
    return rows;
  }
  // The message of a refused SELECT.
  std::u16string Refusal(const std::u16string& aText)
  {
    try {
      Select(aText);
      return u"opened";
    } catch (const EqvDatabaseError& e) {
      return e.Message();
    }
  }

  std::unique_ptr<sqltest::TFakeQueryEngineInstall> fFakeEngine;
  std::unique_ptr<TqvSession, platform::TFreeObject> fSessionComponent;
  std::unique_ptr<TqvDatabase, platform::TFreeObject> fDatabaseComponent;
  std::unique_ptr<TqvQuery, platform::TFreeObject> fQuery;
};

TEST_F(SqlSelectExecTest, QueriesGiveTheirRows)
{
  struct TCase {
    const char16_t* Sql;
    Rows Expected;
  };
  const TCase cases[] = {
      {u"SELECT a, b FROM t WHERE a = 2", {{u"2", u"zwei"}, {u"2", u"zwei"}}},
      {u"SELECT b FROM t WHERE 1 = 0", {}},
      {u"SELECT a FROM t ORDER BY a", {{u"<null>"}, {u"1"}, {u"2"}, {u"2"}, {u"3"}}},
      {u"SELECT a FROM t ORDER BY a DESC NULLS LAST", {{u"3"}, {u"2"}, {u"2"}, {u"1"}, {u"<null>"}}},
      // NULLs come first unless the item says otherwise, whatever the direction.
      {u"SELECT b, a FROM t ORDER BY 2 DESC, 1", {{u"nix", u"<null>"}, {u"drei", u"3"}, {u"zwei", u"2"},
                                                   {u"zwei", u"2"}, {u"eins", u"1"}}},
      {u"SELECT DISTINCT a, b FROM t ORDER BY a", {{u"<null>", u"nix"}, {u"1", u"eins"}, {u"2", u"zwei"},
                                                    {u"3", u"drei"}}},
      {u"SELECT TOP 2 a FROM t ORDER BY a DESC", {{u"<null>"}, {u"3"}}},
      {u"SELECT TOP 2 a FROM t ORDER BY a DESC NULLS LAST", {{u"3"}, {u"2"}}},
      {u"SELECT TOP 2, 3 a FROM t ORDER BY a", {{u"2"}, {u"2"}}},
      {u"SELECT TOP 0 a FROM t", {}},
      {u"SELECT TOP 2, 9 a FROM t", {}},
      {u"SELECT TOP 50 PERCENT a FROM t ORDER BY a", {{u"<null>"}, {u"1"}}},
      {u"SELECT TOP 10 PERCENT a FROM t", {}},
      {u"SELECT a * 10 AS x FROM t WHERE a > 1 ORDER BY x", {{u"20"}, {u"20"}, {u"30"}}},
      {u"SELECT SYSTEM_ROW#, b FROM t ORDER BY b", {{u"1", u"drei"}, {u"2", u"eins"}, {u"3", u"nix"}, {u"4", u"zwei"},
                                                     {u"5", u"zwei"}}},
      {u"SELECT x.a, y.b FROM t x, t y WHERE x.a = 1 AND y.a = 3", {{u"1", u"drei"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    Rows rows;
    try {
      rows = Select(c.Sql);
    } catch (const platform::Exception& e) {
      ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
      continue;
    }
    EXPECT_EQ(rows, c.Expected);
  }
}

TEST_F(SqlSelectExecTest, AnOrderColumnNotSelectedIsCarriedHidden)
{
  Rows rows = Select(u"SELECT b FROM t ORDER BY c DESC NULLS LAST");
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::u16string> first;
  for (const auto& row : rows)
    first.push_back(row[0]);
  EXPECT_EQ(first, (std::vector<std::u16string>{u"zwei", u"eins", u"drei", u"nix", u"zwei"}));
}

TEST_F(SqlSelectExecTest, RefusalsGiveTheirTexts)
{
  struct TCase {
    const char16_t* Sql;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {u"SELECT DISTINCT b FROM t ORDER BY c",
       u"For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {u"SELECT a, b FROM t ORDER BY 3", u"Column index in ORDER BY out of range: 3"},
      {u"SELECT NULL FROM t", u"NULL must be cast to a specific type in this context"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    const std::u16string message = Refusal(c.Sql);
    EXPECT_NE(message.find(c.Message), std::u16string::npos) << platform::Utf16ToUtf8(message);
  }
}

TEST_F(SqlSelectExecTest, AConstantFalseWhereKeepsTheColumns)
{
  EXPECT_TRUE(Select(u"SELECT a, b AS name, c FROM t WHERE 1 = 2").empty());
  ASSERT_EQ(fQuery->Fields().Count(), 3);
  EXPECT_EQ(fQuery->Fields()[1]->FieldName(), u"name");
}

TEST_F(SqlSelectExecTest, IntoAndCreateTableAsMakeTables)
{
  ASSERT_EQ(Exec(u"SELECT a, b INTO kopie FROM t WHERE a >= 2"), u"done");
  EXPECT_EQ(Select(u"SELECT a, b FROM kopie ORDER BY b, a"),
            (Rows{{u"3", u"drei"}, {u"2", u"zwei"}, {u"2", u"zwei"}}));
  // An existing table of the name is replaced.
  ASSERT_EQ(Exec(u"SELECT b INTO kopie FROM t WHERE a = 1"), u"done");
  EXPECT_EQ(Select(u"SELECT * FROM kopie"), (Rows{{u"eins"}}));

  ASSERT_EQ(Exec(u"CREATE TABLE neu AS (SELECT b, c FROM t WHERE c > 1) WITH DATA"), u"done");
  EXPECT_EQ(Select(u"SELECT b, c FROM neu ORDER BY c"), (Rows{{u"drei", u"1.5"}, {u"eins", u"2.5"}, {u"zwei", u"4"}}));

  // A session table for the next query of the batch.
  EXPECT_EQ(Select(u"SELECT a INTO #tmp FROM t WHERE a < 3; SELECT a FROM #tmp ORDER BY a"),
            (Rows{{u"1"}, {u"2"}, {u"2"}}));
}

TEST_F(SqlSelectExecTest, DerivedTablesReadTheSubQueryResult)
{
  EXPECT_EQ(Select(u"SELECT d.b FROM (SELECT b, a FROM t WHERE a > 1) d ORDER BY d.b"),
            (Rows{{u"drei"}, {u"zwei"}, {u"zwei"}}));
}

TEST_F(SqlSelectExecTest, AMaterializedResultRefusesWrites)
{
  Select(u"SELECT a, b FROM t WHERE a = 1");
  EXPECT_FALSE(fQuery->GetCanModify());
}

TEST_F(SqlSelectExecTest, ALiveResultDeletesThroughTheCursor)
{
  const Rows all = Select(u"SELECT * FROM t", true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(fQuery->GetCanModify());
  fQuery->First();
  fQuery->Delete();
  fQuery->Close();
  EXPECT_EQ(RecordCount(u"t"), 4);
}

}  // namespace
}  // namespace quill::test
