// SELECT results on the real engine, through TqvQuery: rows, WHERE,
// DISTINCT, ORDER BY, TOP, SYSTEM_ROW#, INTO, CREATE TABLE ... AS, the
// live start-up query, and the refusals with their texts.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/sql/contracts/qvsqlQueryContract.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlSelectExec_test {
namespace {

class SqlSelectExecTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    CreateTable(u"t", {{u"a", qvtInt32}, {u"b", qvtNullString, 20}, {u"c", qvtDouble}});
    const char16_t* inserts[] = {
        u"INSERT INTO t (a, b, c) VALUES (3, 'drei', 1.5)",  u"INSERT INTO t (a, b, c) VALUES (1, 'eins', 2.5)",
        u"INSERT INTO t (a, b, c) VALUES (2, 'zwei', NULL)", u"INSERT INTO t (a, b, c) VALUES (NULL, 'nix', 0.5)",
        u"INSERT INTO t (a, b, c) VALUES (2, 'zwei', 4.0)",
    };
    for (const char16_t* text : inserts)
      ASSERT_EQ(Exec(text), u"done");
  }
  // Runs aText as a statement asking for a live result; the live byte, the
  // index number and the log lines of the result stream (after the
  // dictionary), and the cursor (freed).
  struct TStreamResult {
    TqvErrorCode Code = 0;
    // The error form's text when the run failed (it carries the log).
    std::u16string Error;
    bool HasCursor = false;
    uint8_t Live = 0xFF;
    int32_t Index = -2;
    int32_t RecordsRead = -1;
    std::vector<std::u16string> Lines;
  };
  TStreamResult RunLive(const std::u16string& aText)
  {
    TStreamResult out;
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, aText, &errors), 0) << platform::Utf16ToUtf8(ErrorTextOf(errors));
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    out.Code = statement->Exec(cursor, 2, &result);
    if (out.Code != 0) {
      out.Error = ErrorTextOf(result);
      statement->Free();
      return out;
    }
    out.HasCursor = cursor != nullptr;
    TStreamReader reader(result);
    if (cursor) {
      out.Live = reader.Byte();
      out.Index = reader.Int32();
    } else {
      reader.Int32();
    }
    out.RecordsRead = reader.Int32();
    const int32_t lines = reader.Int32();
    for (int32_t i = 0; i < lines; ++i)
      out.Lines.push_back(reader.Text());
    if (cursor)
      cursor->Free();
    statement->Free();
    return out;
  }
  // The application's task table: rows 1..6, every other without a key.
  void MakeTaskTable()
  {
    CreateTable(u"tasklore", {{u"ID", qvtInt32}, {u"key", qvtNullString, 38}, {u"Betreff", qvtNullString, 40}});
    ASSERT_EQ(Exec(u"CREATE INDEX ByKey ON tasklore (key)"), u"done");
    ASSERT_EQ(Exec(u"CREATE INDEX ByID ON tasklore (ID)"), u"done");
    for (int32_t i = 1; i <= 6; ++i)
      ASSERT_EQ(Exec(u"INSERT INTO tasklore (ID, key, Betreff) VALUES (" + platform::IntToStr(i) + u", " +
                     (i % 2 ? u"NULL" : u"'K" + platform::IntToStr(i) + u"'") + u", 'Aufgabe " +
                     platform::IntToStr(i) + u"')"),
                u"done");
  }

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

// Bare integer columns of every stored width are copied into the result as
// bytes, and a result of more rows than a batch is written in several: each
// row comes back with the values it was inserted with, the extremes of each
// width and NULLs among them, read in storage order and sorted.
TEST_F(SqlSelectExecTest, BareIntegerColumnsOfEveryWidthComeBackAsWritten)
{
  CreateTable(u"w", {{u"n", qvtInt32}, {u"i8", qvtInt8}, {u"i16", qvtInt16}, {u"i64", qvtInt64}, {u"u8", qvtByte}});
  const auto text = [](int64_t aValue) { return platform::IntToStr(aValue); };
  Rows expected;
  for (int32_t n = 0; n < 700; ++n) {
    const int64_t i8 = n % 256 - 128;
    const int64_t i16 = int64_t(n) * 97 % 65536 - 32768;
    const int64_t i64 = (int64_t(n) - 350) * 26353589111LL;
    const int64_t u8 = n * 7 % 256;
    // Every fifth row has one of the other columns NULL.
    const int32_t nullAt = n % 5 == 0 ? n / 5 % 4 : -1;
    const std::u16string values[] = {text(i8), text(i16), text(i64), text(u8)};
    std::u16string insert = u"INSERT INTO w (n, i8, i16, i64, u8) VALUES (" + text(n);
    std::vector<std::u16string> row{text(n)};
    for (int32_t c = 0; c < 4; ++c) {
      insert += u", " + (c == nullAt ? std::u16string(u"NULL") : values[c]);
      row.push_back(c == nullAt ? std::u16string(u"<null>") : values[c]);
    }
    ASSERT_EQ(Exec(insert + u")"), u"done");
    expected.push_back(row);
  }
  Rows ordered = Select(u"SELECT n, i8, i16, i64, u8 FROM w ORDER BY n");
  EXPECT_EQ(ordered, expected);
  Rows plain = Select(u"SELECT n, i8, i16, i64, u8 FROM w");
  std::sort(plain.begin(), plain.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(plain, expected);
}

// A comparison whose other side reads the indexed column itself is no key
// range on that column: every row is tested as written (materialized and
// live, qualified or not).
TEST_F(SqlSelectExecTest, AComparisonReadingTheIndexedColumnOnBothSidesTestsEveryRow)
{
  ASSERT_EQ(Exec(u"CREATE INDEX ByA ON t (a)"), u"done");
  const Rows nonNull = {{u"1"}, {u"2"}, {u"2"}, {u"3"}};
  const char16_t* texts[] = {
      u"SELECT a FROM t WHERE - a <= a ORDER BY a",
      u"SELECT a FROM t WHERE NOT - a > a ORDER BY a",
      u"SELECT a FROM t WHERE NOT a + 0 < a ORDER BY a",
      u"SELECT x.a FROM t x WHERE a >= 0 - x.a ORDER BY a",
  };
  for (const char16_t* text : texts) {
    SCOPED_TRACE(platform::Utf16ToUtf8(text));
    EXPECT_EQ(Select(text), nonNull);
    EXPECT_EQ(Select(text, true), nonNull);
  }
  EXPECT_EQ(Select(u"SELECT a FROM t WHERE a * 2 = a + 2"), (Rows{{u"2"}, {u"2"}}));
}

// IN (sub-query) on an indexed column reads the index once per value of the
// sub-query: every value, although each row found checks the IN again over
// the same result table.
TEST_F(SqlSelectExecTest, AnInSubQueryOnAnIndexedColumnReadsEveryValue)
{
  ASSERT_EQ(Exec(u"CREATE INDEX ByA ON t (a)"), u"done");
  CreateTable(u"u", {{u"x", qvtInt32}});
  for (const char16_t* text : {u"INSERT INTO u (x) VALUES (3)", u"INSERT INTO u (x) VALUES (1)",
                               u"INSERT INTO u (x) VALUES (7)", u"INSERT INTO u (x) VALUES (2)",
                               u"INSERT INTO u (x) VALUES (NULL)"})
    ASSERT_EQ(Exec(text), u"done");
  const Rows found = {{u"1"}, {u"2"}, {u"2"}, {u"3"}};
  EXPECT_EQ(Select(u"SELECT a FROM t WHERE a IN (SELECT x FROM u) ORDER BY a"), found);
  EXPECT_EQ(Select(u"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.a) ORDER BY a"), found);
  EXPECT_EQ(Select(u"SELECT a FROM t WHERE a IN (SELECT x FROM u) OR a > 2 ORDER BY a"), found);
}

TEST_F(SqlSelectExecTest, AnOrderColumnNotSelectedIsCarriedHidden)
{
  EXPECT_EQ(Select(u"SELECT b FROM t ORDER BY c DESC NULLS LAST"),
            (Rows{{u"zwei"}, {u"eins"}, {u"drei"}, {u"nix"}, {u"zwei"}}));
  ASSERT_EQ(fQuery->Fields().Count(), 2);
  EXPECT_FALSE(fQuery->Fields()[1]->Visible());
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
      // A derived table outside a routine needs its correlation name.
      {u"SELECT * FROM (SELECT a FROM t)", u"Correlation name for subquery expected:\r"},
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

// A FROM name that is no table reads the stored view of that name, with
// the base table's rows as they are when the query runs.
TEST_F(SqlSelectExecTest, StoredViewsAreReadAsTables)
{
  ASSERT_EQ(Exec(u"CREATE VIEW grosse (zahl, name) AS SELECT a, b FROM t WHERE a >= 2"), u"done");
  EXPECT_EQ(Select(u"SELECT name FROM grosse WHERE zahl = 2 ORDER BY name"), (Rows{{u"zwei"}, {u"zwei"}}));
  EXPECT_EQ(Select(u"SELECT g.zahl, t.b FROM grosse g, t WHERE g.zahl = t.a AND t.c = 1.5"), (Rows{{u"3", u"drei"}}));
  ASSERT_EQ(Exec(u"INSERT INTO t (a, b, c) VALUES (7, 'sieben', 0)"), u"done");
  EXPECT_EQ(Select(u"SELECT zahl FROM grosse ORDER BY zahl DESC"), (Rows{{u"7"}, {u"3"}, {u"2"}, {u"2"}}));
  EXPECT_NE(Refusal(u"SELECT * FROM keine"), u"opened");
}

// A procedure written as SQL text is listed by the catalogue tables, is
// prepared by name through the server statement and runs with its
// parameters; inside it a derived table needs no correlation name.
TEST_F(SqlSelectExecTest, AProcedureFromTextIsListedPreparedByNameAndRun)
{
  CreateTable(u"log", {{u"x", qvtInt32}});
  ASSERT_EQ(Exec(u"CREATE PROCEDURE twice(IN a INTEGER, OUT b INTEGER) MODIFIES SQL DATA BEGIN\n"
                 u"  SET b = a + a;\n"
                 u"  INSERT INTO log (x) SELECT a FROM (SELECT a FROM t WHERE a >= 2);\n"
                 u"END"),
            u"done");
  EXPECT_EQ(Select(u"SELECT PROCEDURE_NAME FROM #PROCEDURES"), (Rows{{u"twice"}}));
  const Rows arguments = Select(u"SELECT * FROM #PROCEDURE_ARGUMENTS");
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_NE(std::find(arguments[0].begin(), arguments[0].end(), u"a"), arguments[0].end());
  EXPECT_NE(std::find(arguments[1].begin(), arguments[1].end(), u"b"), arguments[1].end());

  TqvSqlStatement* statement = NewStatement();
  ASSERT_NE(statement, nullptr);
  platform::TMemoryStream errors;
  ASSERT_EQ(statement->Prepare(qvSqlPrepareStoredProcedure, u"twice", &errors), 0)
      << platform::Utf16ToUtf8(ErrorTextOf(errors));
  TqvSqlParamList params(2);
  params[0].Name = u"a";
  params[0].Kind = 1;
  params[0].FieldType = qvtInt32;
  params[0].Value = {21, 0, 0, 0};
  params[1].Name = u"b";
  params[1].Kind = 2;
  params[1].FieldType = qvtInt32;
  ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
  TqvAbstractCursor* cursor = nullptr;
  platform::TMemoryStream result;
  ASSERT_EQ(statement->Exec(cursor, 0, &result), 0) << platform::Utf16ToUtf8(ErrorTextOf(result));
  ASSERT_EQ(statement->GetParams(&params, nullptr), 0);
  EXPECT_EQ(params[1].Value, (TqvDynByteArray{42, 0, 0, 0}));
  statement->Free();
  EXPECT_EQ(Select(u"SELECT x FROM log ORDER BY x"), (Rows{{u"2"}, {u"2"}, {u"3"}}));
}

TEST_F(SqlSelectExecTest, AMaterializedResultRefusesWrites)
{
  Select(u"SELECT a, b FROM t WHERE a = 1");
  EXPECT_FALSE(fQuery->GetCanModify());
}

// The application's start-up query: a live result holding the keyless
// tasks, through which they are deleted one by one.
TEST_F(SqlSelectExecTest, TheStartUpQueryDeletesTheKeylessTasksThroughALiveResult)
{
  MakeTaskTable();
  Rows rows = Select(u"SELECT * FROM tasklore where key is Null", true);
  EXPECT_TRUE(fQuery->GetCanModify());
  EXPECT_EQ(rows, (Rows{{u"1", u"<null>", u"Aufgabe 1"}, {u"3", u"<null>", u"Aufgabe 3"},
                        {u"5", u"<null>", u"Aufgabe 5"}}));
  fQuery->First();
  int32_t deleted = 0;
  while (!fQuery->IsEmpty() && deleted < 10) {
    const std::u16string id = fQuery->FieldByName(u"ID")->GetAsString();
    fQuery->Delete();
    ++deleted;
    // The result stays on the next keyless row.
    if (!fQuery->IsEmpty())
      EXPECT_NE(fQuery->FieldByName(u"ID")->GetAsString(), id);
  }
  EXPECT_EQ(deleted, 3);
  fQuery->Close();
  EXPECT_EQ(Select(u"SELECT ID, key FROM tasklore ORDER BY ID"),
            (Rows{{u"2", u"K2"}, {u"4", u"K4"}, {u"6", u"K6"}}));
}

// The same statement run for reading first and then live opens its table
// again, writable.
TEST_F(SqlSelectExecTest, ALiveRunAfterAReadOnlyRunCanWrite)
{
  MakeTaskTable();
  const std::u16string text = u"SELECT * FROM tasklore where key is Null";
  fQuery->SetSQL(text);
  fQuery->Prepare();
  fQuery->SetRequestLive(false);
  fQuery->Open();
  EXPECT_FALSE(fQuery->GetCanModify());
  EXPECT_EQ(ReadRows().size(), 3u);
  fQuery->Close();
  fQuery->SetRequestLive(true);
  fQuery->Open();
  EXPECT_TRUE(fQuery->GetCanModify());
  fQuery->First();
  fQuery->Delete();
  fQuery->Close();
  EXPECT_EQ(RecordCount(u"tasklore"), 5);
}

TEST_F(SqlSelectExecTest, TheLiveRequestLogsItsRoad)
{
  MakeTaskTable();
  const TStreamResult live = RunLive(u"#L+ SELECT * FROM tasklore where key is Null");
  ASSERT_TRUE(live.HasCursor);
  EXPECT_EQ(live.Live, 1);
  const std::vector<std::u16string> expected = {
      u"Live result requested",
      u"No index previously selected. Looking for possible ranges on any index",
      u"Trying to build range using index ByKey",
  };
  auto position = [&](const std::u16string& aLine) {
    return std::find(live.Lines.begin(), live.Lines.end(), aLine) - live.Lines.begin();
  };
  for (const std::u16string& line : expected)
    EXPECT_LT(position(line), std::ptrdiff_t(live.Lines.size())) << platform::Utf16ToUtf8(line);
  EXPECT_LT(position(u"Live result requested"), position(u"Result is live"));
  EXPECT_LT(position(u"Result is live"), std::ptrdiff_t(live.Lines.size()));
}

// Among indices giving ranges of the same depth the later one is used; two
// OR terms get no range, the filter alone picks the rows.
TEST_F(SqlSelectExecTest, TheLiveRangeTakesTheLaterIndexOfEqualDepth)
{
  MakeTaskTable();
  ASSERT_EQ(Exec(u"CREATE INDEX ByID2 ON tasklore (ID, Betreff)"), u"done");
  const TStreamResult one = RunLive(u"#L+ SELECT * FROM tasklore WHERE ID = 4");
  ASSERT_TRUE(one.HasCursor);
  EXPECT_EQ(one.Live, 1);
  std::vector<std::u16string> road;
  for (const std::u16string& line : one.Lines)
    if (line.rfind(u"Trying", 0) == 0 || line.rfind(u"Found range", 0) == 0 || line == u"Best so far")
      road.push_back(line);
  EXPECT_EQ(road, (std::vector<std::u16string>{u"Trying to build range using index Sequential Access Index",
                                               u"Trying to build range using index ByKey",
                                               u"Trying to build range using index ByID", u"Found range. Depth:1",
                                               u"Best so far", u"Trying to build range using index ByID2",
                                               u"Found range. Depth:1", u"Best so far"}));
  EXPECT_EQ(Select(u"SELECT * FROM tasklore WHERE ID = 4", true), (Rows{{u"4", u"K4", u"Aufgabe 4"}}));
  EXPECT_TRUE(fQuery->GetCanModify());

  const TStreamResult two = RunLive(u"#L+ SELECT * FROM tasklore WHERE ID = 4 OR ID = 5");
  EXPECT_EQ(two.Live, 1);
  EXPECT_EQ(std::find(two.Lines.begin(), two.Lines.end(), u"Best so far"), two.Lines.end());
  EXPECT_EQ(Select(u"SELECT ID FROM tasklore WHERE ID = 4 OR ID = 5", true), (Rows{{u"4"}, {u"5"}}));
  // A range with both ends, re-checked by the filter.
  EXPECT_EQ(Select(u"SELECT ID FROM tasklore WHERE ID > 2 AND ID <= 4", true), (Rows{{u"3"}, {u"4"}}));
  EXPECT_TRUE(fQuery->GetCanModify());
}

// LIKE 'K%' is a partial-key range on the segment it names, after the
// equal segments before it; the rows are exactly those of the filter.
TEST_F(SqlSelectExecTest, ALikePrefixGivesTheLiveResultAPartialKeyRange)
{
  MakeTaskTable();
  ASSERT_EQ(Exec(u"CREATE INDEX ByID2 ON tasklore (ID, Betreff)"), u"done");
  ASSERT_EQ(Exec(u"INSERT INTO tasklore (ID, key, Betreff) VALUES (4, 'L4', 'Notiz 4')"), u"done");
  auto rangeLines = [](const TStreamResult& aResult) {
    std::vector<std::u16string> lines;
    for (const std::u16string& line : aResult.Lines)
      if (line.rfind(u"Found range", 0) == 0 || line == u"  partial key equal range found" ||
          line.rfind(u"Trying to build range using index By", 0) == 0)
        lines.push_back(line);
    return lines;
  };
  struct TCase {
    const char16_t* Where;
    std::vector<std::u16string> Road;
    Rows Expected;
  };
  const TCase cases[] = {
      {u"key LIKE 'K%'",
       {u"Trying to build range using index ByKey", u"  partial key equal range found", u"Found range. Depth:1",
        u"Trying to build range using index ByID", u"Trying to build range using index ByID2"},
       {{u"2", u"K2", u"Aufgabe 2"}, {u"4", u"K4", u"Aufgabe 4"}, {u"6", u"K6", u"Aufgabe 6"}}},
      {u"ID = 4 AND Betreff LIKE 'Auf%'",
       {u"Trying to build range using index ByKey", u"Trying to build range using index ByID", u"Found range. Depth:1",
        u"Trying to build range using index ByID2", u"  partial key equal range found", u"Found range. Depth:2"},
       {{u"4", u"K4", u"Aufgabe 4"}}},
      {u"ID = 4 AND Betreff LIKE 'No%'",
       {u"Trying to build range using index ByKey", u"Trying to build range using index ByID", u"Found range. Depth:1",
        u"Trying to build range using index ByID2", u"  partial key equal range found", u"Found range. Depth:2"},
       {{u"4", u"L4", u"Notiz 4"}}},
  };
  for (const TCase& c : cases) {
    const std::u16string query = u"SELECT * FROM tasklore WHERE " + std::u16string(c.Where);
    SCOPED_TRACE(platform::Utf16ToUtf8(query));
    const TStreamResult live = RunLive(u"#L+ " + query);
    ASSERT_TRUE(live.HasCursor);
    EXPECT_EQ(live.Live, 1);
    EXPECT_EQ(rangeLines(live), c.Road);
    Rows rows = Select(query, true);
    EXPECT_TRUE(fQuery->GetCanModify());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Expected);
  }
}

// The order of text: the item's LOCALE, else the column's locale, else
// the table's, else the database's default (Swedish puts Ä after Z).
TEST_F(SqlSelectExecTest, TextIsOrderedInTheLocaleOfItemColumnTableOrDatabase)
{
  ASSERT_EQ(Exec(u"CREATE TABLE w (x VARCHAR(20), y VARCHAR(20) LOCALE 1053)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE sv DEFAULT LOCALE 1053 (x VARCHAR(20))"), u"done");
  for (const char16_t* word : {u"Zebra", u"apfel", u"\u00C4pfel", u"Birne"}) {
    ASSERT_EQ(Exec(u"INSERT INTO w (x, y) VALUES ('" + std::u16string(word) + u"', '" + word + u"')"), u"done");
    ASSERT_EQ(Exec(u"INSERT INTO sv (x) VALUES ('" + std::u16string(word) + u"')"), u"done");
  }
  const Rows linguistic = {{u"apfel"}, {u"\u00C4pfel"}, {u"Birne"}, {u"Zebra"}};
  const Rows swedish = {{u"apfel"}, {u"Birne"}, {u"Zebra"}, {u"\u00C4pfel"}};
  struct TCase {
    const char16_t* Sql;
    Rows Expected;
  };
  const TCase cases[] = {
      {u"SELECT x FROM w ORDER BY x", linguistic},
      {u"SELECT x FROM w ORDER BY x DESC", {linguistic.rbegin(), linguistic.rend()}},
      {u"SELECT x FROM w ORDER BY x LOCALE 1053", swedish},
      {u"SELECT y FROM w ORDER BY y", swedish},
      {u"SELECT y FROM w ORDER BY y LOCALE 1033", linguistic},
      {u"SELECT x FROM sv ORDER BY x", swedish},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    EXPECT_EQ(Select(c.Sql), c.Expected);
  }
}

// MIN and MAX of a text column with a locale (its own or its table's)
// compare in that locale, whether they scan the rows, read one key along an
// index or aggregate per group; a column without one compares ordinally.
TEST_F(SqlSelectExecTest, MinAndMaxOfTextFollowTheLocaleOfTheirColumn)
{
  ASSERT_EQ(Exec(u"CREATE TABLE m (g INTEGER, x VARCHAR(20), y VARCHAR(20) LOCALE 1053)"), u"done");
  ASSERT_EQ(Exec(u"CREATE TABLE sv DEFAULT LOCALE 1053 (g INTEGER, y VARCHAR(20))"), u"done");
  for (const char16_t* word : {u"Zebra", u"apfel", u"\u00C4pfel", u"Birne"}) {
    const std::u16string w(word);
    ASSERT_EQ(Exec(u"INSERT INTO m (g, x, y) VALUES (1, '" + w + u"', '" + w + u"')"), u"done");
    ASSERT_EQ(Exec(u"INSERT INTO sv (g, y) VALUES (1, '" + w + u"')"), u"done");
  }
  // Ordinal: Birne < Zebra < apfel < \u00C4pfel; Swedish: apfel < Birne < Zebra < \u00C4pfel.
  for (const char16_t* index : {u"", u"CREATE INDEX mx ON m (x)", u"CREATE INDEX my ON m (y)",
                                u"CREATE INDEX svy ON sv (y)"}) {
    if (*index)
      ASSERT_EQ(Exec(index), u"done");
    SCOPED_TRACE(platform::Utf16ToUtf8(*index ? index : u"without an index"));
    EXPECT_EQ(Select(u"SELECT MIN(x), MAX(x), MIN(y), MAX(y) FROM m"),
              (Rows{{u"Birne", u"\u00C4pfel", u"apfel", u"\u00C4pfel"}}));
    EXPECT_EQ(Select(u"SELECT g, MIN(x), MAX(x), MIN(y), MAX(y) FROM m GROUP BY g"),
              (Rows{{u"1", u"Birne", u"\u00C4pfel", u"apfel", u"\u00C4pfel"}}));
    EXPECT_EQ(Select(u"SELECT MIN(x) FROM m"), Rows{{u"Birne"}});
    EXPECT_EQ(Select(u"SELECT MIN(y) FROM m"), Rows{{u"apfel"}});
    EXPECT_EQ(Select(u"SELECT MAX(y) FROM m WHERE y < 'Zz'"), Rows{{u"Zebra"}});
    EXPECT_EQ(Select(u"SELECT MIN(y), MAX(y) FROM sv"), (Rows{{u"apfel", u"\u00C4pfel"}}));
    EXPECT_EQ(Select(u"SELECT MIN(y) FROM sv"), Rows{{u"apfel"}});
  }
}

TEST_F(SqlSelectExecTest, RefusedLiveRequestsAreMaterializedWithTheirReason)
{
  MakeTaskTable();
  CreateTable(u"other", {{u"x", qvtInt32}});
  CreateTable(u"memos", {{u"ID", qvtInt32}, {u"m", qvtBlobMemo}});
  struct TCase {
    const char16_t* Sql;
    const char16_t* Reason;
  };
  const TCase cases[] = {
      {u"SELECT DISTINCT * FROM tasklore where key is Null",
       u"Request is for distinct values, live request cannot be satisfied"},
      {u"SELECT TOP 2 * FROM tasklore where key is Null", u"Request is limited, live request cannot be satisfied"},
      {u"SELECT * FROM tasklore, other where key is Null",
       u"Request is for multi-table query, live request cannot be satisfied"},
      {u"SELECT * FROM tasklore where ID IN (SELECT x FROM other)",
       u"Query has sub query, live request cannot be satisfied"},
      {u"SELECT UPPER(Betreff) FROM tasklore", u"Column expression \"UPPER(Betreff)\" is a function expression, "
                                              u"live request cannot be satisfied"},
      {u"SELECT * FROM tasklore ORDER BY Betreff",
       u"Query is ordered in a way that does not match an existing index, live request cannot be satisfied"},
      {u"SELECT * FROM (SELECT * FROM tasklore) d",
       u"Outermost table is an intermediate result, live request cannot be satisfied"},
      {u"SELECT * INTO copied FROM tasklore where key is Null",
       u"Query has INTO clause, live request cannot be satisfied"},
      {u"SELECT (SELECT x FROM other WHERE x = 1), ID FROM tasklore",
       u"Query has sub query, live request cannot be satisfied"},
      {u"SELECT * FROM #TABLES", u"Request is for a system table, live request cannot be satisfied"},
      {u"SELECT ID, m || 'x' FROM memos",
       u"Column expression \"( m || 'x')\" is a BLOB expression, live request cannot be satisfied"},
      {u"SELECT ID + (SELECT x FROM other WHERE x = tasklore.ID) FROM tasklore",
       u"Column expression \"( ID +  (SELECT x FROM other WHERE x = tasklore.ID))\" contains a correlated subquery, "
       u"live request cannot be satisfied"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    const TStreamResult result = RunLive(u"#L+ " + std::u16string(c.Sql));
    ASSERT_EQ(result.Code, 0) << platform::Utf16ToUtf8(result.Error);
    EXPECT_EQ(result.Live, 0);
    EXPECT_NE(std::find(result.Lines.begin(), result.Lines.end(), std::u16string(c.Reason)), result.Lines.end());
  }
  // A grouped query is materialized.
  const TStreamResult grouped = RunLive(u"SELECT key FROM tasklore GROUP BY key");
  EXPECT_EQ(grouped.Code, 0);
  EXPECT_TRUE(grouped.HasCursor);
  EXPECT_EQ(grouped.Live, 0);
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
}  // namespace qvsqlSelectExec_test
}  // namespace quill::test
