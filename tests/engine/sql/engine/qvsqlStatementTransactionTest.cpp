// Explicit transactions across statements of the dataset layer's TqvQuery:
// START TRANSACTION, the changes and COMMIT or ROLLBACK each run as their
// own statement, and freeing one statement takes neither its own session's
// transaction nor another statement's "#" tables with it. A session that
// ends inside a transaction leaves no rows and no lock behind.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "platform/Variants.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"

namespace quill::test {
namespace qvsqlStatementTransaction_test {
namespace {

using QueryPtr = std::unique_ptr<TqvQuery, platform::TFreeObject>;

// A second dataset-layer session with its own database component.
struct TOtherSession {
  std::unique_ptr<TqvSession, platform::TFreeObject> Session;
  std::unique_ptr<TqvDatabase, platform::TFreeObject> Database;
};

class SqlStatementTransactionTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    CreateTable(u"t", {{u"k", qvtInt32}});
    CreateTable(u"u", {{u"z", qvtInt32}});
  }

  TOtherSession OtherSession(const std::u16string& aName)
  {
    TOtherSession other;
    other.Session.reset(platform::Create<TqvSession>(nullptr));
    other.Session->SetName(aName);
    other.Session->SetServerEngine(fEngine.get());
    other.Database.reset(platform::Create<TqvDatabase>(nullptr));
    other.Database->SetName(aName + u"Database");
    other.Database->SetSession(other.Session.get());
    other.Database->SetAliasPath(FolderPath());
    return other;
  }
  static QueryPtr NewQuery(TqvDatabase& aDatabase)
  {
    QueryPtr query(platform::Create<TqvQuery>(nullptr));
    query->SetDatabase(&aDatabase);
    return query;
  }
  // Runs aText on aQuery: "done" or the engine's message.
  static std::u16string ExecOn(TqvQuery& aQuery, const std::u16string& aText)
  {
    aQuery.Close();
    aQuery.SetSQL(aText);
    try {
      aQuery.ExecSQL();
      return u"done";
    } catch (const EqvDatabaseError& e) {
      return e.Message();
    }
  }
  // Whether aResult is a refusal whose message holds aText.
  static testing::AssertionResult Refused(const std::u16string& aResult, std::u16string_view aText)
  {
    if (aResult.find(aText) != std::u16string::npos)
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "answer: " << platform::Utf16ToUtf8(aResult);
  }
  // Runs aText on a query object of its own, freed afterwards.
  std::u16string ExecOnce(TqvDatabase& aDatabase, const std::u16string& aText)
  {
    QueryPtr query = NewQuery(aDatabase);
    return ExecOn(*query, aText);
  }

  using StatementPtr = std::unique_ptr<TqvSqlStatement, platform::TFreeObject>;
  // A statement of the fixture's server session prepared with aText.
  StatementPtr Prepared(const std::u16string& aText)
  {
    StatementPtr statement(NewStatement());
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, aText, &errors), 0)
        << platform::Utf16ToUtf8(aText) << ": " << platform::Utf16ToUtf8(ErrorTextOf(errors));
    return statement;
  }
  // One run of aStatement with its one INTEGER parameter set to aValue.
  static TqvErrorCode RunWith(TqvSqlStatement& aStatement, int32_t aValue, std::u16string& aText)
  {
    TqvSqlParamDesc param;
    param.Kind = 1;
    param.FieldType = qvtInt32;
    VariantToNativeBytes(qvtInt32, 65001, 0, param.Value, platform::Variant(aValue), 0);
    TqvSqlParamList params{param};
    EXPECT_EQ(aStatement.SetParams(&params, nullptr), 0);
    return RunStatement(aStatement, aText);
  }
};

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// START TRANSACTION, INSERT and the end as three statements, through one
// query object (each new text frees the statement before it) or through a
// query object per text. The fixture's own server session reads the table
// as a second session would.
TEST_F(SqlStatementTransactionTest, AnExplicitTransactionSpansStatements)
{
  struct TCase {
    const char16_t* End;
    bool Reuse;
    int32_t Rows;
  };
  const TCase cases[] = {
      {u"COMMIT", true, 2},
      {u"COMMIT", false, 2},
      {u"ROLLBACK", true, 0},
      {u"ROLLBACK", false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.End) + (c.Reuse ? " on one query" : " on three queries"));
    ASSERT_EQ(Exec(u"DELETE FROM t"), u"done");
    auto run = [&](const std::u16string& aText) {
      return c.Reuse ? ExecOn(*fQuery, aText) : ExecOnce(*fDatabaseComponent, aText);
    };
    ASSERT_EQ(run(u"START TRANSACTION"), u"done");
    ASSERT_EQ(run(u"INSERT INTO t VALUES (1), (2)"), u"done");
    EXPECT_TRUE(fDatabaseComponent->InTransaction());
    EXPECT_EQ(RecordCount(u"t"), 0) << "uncommitted rows seen by another session";
    ASSERT_EQ(run(c.End), u"done");
    EXPECT_FALSE(fDatabaseComponent->InTransaction());
    EXPECT_EQ(RecordCount(u"t"), c.Rows);
    EXPECT_EQ(Select(u"SELECT k FROM t").size(), static_cast<size_t>(c.Rows));
    // The transaction is over for the SQL engine as well.
    EXPECT_TRUE(Refused(run(c.End), u"No explicit transaction is currently in progress"));
  }
}

// One session keeps "#" tables and an open transaction while statements of
// its own and of a second session are created and freed; its later
// statements still find both.
TEST_F(SqlStatementTransactionTest, FreedStatementsLeaveOthersTransactionAndTempTables)
{
  TOtherSession other = OtherSession(u"Session2");
  // A statement of the first session that stays prepared throughout.
  QueryPtr holder = NewQuery(*fDatabaseComponent);
  holder->SetSQL(u"SELECT k FROM t");
  holder->Prepare();

  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"CREATE TABLE \"#keep\" (x INTEGER)"), u"done");
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"INSERT INTO \"#keep\" VALUES (7)"), u"done");
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"START TRANSACTION"), u"done");
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"INSERT INTO t VALUES (5)"), u"done");

  // The second session's statements come and go, one of them with a
  // transaction of its own.
  ASSERT_EQ(ExecOnce(*other.Database, u"INSERT INTO u VALUES (1)"), u"done");
  ASSERT_EQ(ExecOnce(*other.Database, u"START TRANSACTION"), u"done");
  ASSERT_EQ(ExecOnce(*other.Database, u"INSERT INTO u VALUES (2)"), u"done");
  ASSERT_EQ(ExecOnce(*other.Database, u"COMMIT"), u"done");
  EXPECT_TRUE(Refused(ExecOnce(*other.Database, u"COMMIT"), u"No explicit transaction is currently in progress"));

  Select(u"SELECT x FROM \"#keep\"");
  EXPECT_EQ(ReadRows(), (Rows{{u"7"}}));
  fQuery->Close();
  EXPECT_EQ(RecordCount(u"t"), 0);
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"COMMIT"), u"done");
  EXPECT_EQ(RecordCount(u"t"), 1);
  EXPECT_EQ(RecordCount(u"u"), 2);

  // With the transaction over, the last statement of the session takes the
  // "#" tables with it.
  holder.reset();
  fQuery.reset();
  EXPECT_TRUE(Refused(ExecOnce(*fDatabaseComponent, u"INSERT INTO \"#keep\" VALUES (8)"),
                      u"Unable to open table \"#keep\""));
}

// A session freed inside its explicit transaction rolls it back: no rows
// and no lock stay behind for the others.
TEST_F(SqlStatementTransactionTest, AFreedSessionRollsBackItsTransaction)
{
  {
    TOtherSession other = OtherSession(u"Session2");
    ASSERT_EQ(ExecOnce(*other.Database, u"START TRANSACTION"), u"done");
    ASSERT_EQ(ExecOnce(*other.Database, u"INSERT INTO t VALUES (3)"), u"done");
    QueryPtr reader = NewQuery(*other.Database);
    reader->SetSQL(u"SELECT k FROM t");
    reader->Open();
    int32_t rows = 0;
    for (reader->First(); !reader->Eof(); reader->Next())
      ++rows;
    EXPECT_EQ(rows, 1) << "the session sees its own row";
    // The query and the components go with the session still in its
    // transaction.
  }
  EXPECT_EQ(RecordCount(u"t"), 0);
  EXPECT_EQ(Select(u"SELECT k FROM t").size(), 0u);
  // Nothing holds the table: another session writes and ends its own
  // transaction.
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"START TRANSACTION"), u"done");
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"INSERT INTO t VALUES (4)"), u"done");
  ASSERT_EQ(ExecOnce(*fDatabaseComponent, u"COMMIT"), u"done");
  EXPECT_EQ(RecordCount(u"t"), 1);
}

// Inside an explicit transaction each run of a prepared INSERT is undone
// alone when it fails: a duplicate key found after the record was written,
// or a second row of one statement failing after the first was stored,
// leaves the earlier rows of the transaction and none of the failing
// statement's own; the transaction stays open and commits what succeeded.
TEST_F(SqlStatementTransactionTest, AFailingInsertUndoesOnlyItselfInsideATransaction)
{
  ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX byk ON t (k)"), u"done");
  auto prepare = [&](const std::u16string& aText) { return Prepared(aText); };
  auto run = [](TqvSqlStatement& aStatement, std::u16string& aText) { return RunStatement(aStatement, aText); };
  auto insert = prepare(u"INSERT INTO t VALUES (?)");
  auto runWith = [&](int32_t aValue, std::u16string& aText) { return RunWith(*insert, aValue, aText); };
  std::u16string text;
  auto control = prepare(u"START TRANSACTION");
  ASSERT_EQ(run(*control, text), 0) << Utf8(text);
  for (int32_t value : {1, 2, 3})
    ASSERT_EQ(runWith(value, text), 0) << Utf8(text);
  EXPECT_EQ(runWith(2, text), qvErrKeyViol) << "a duplicate key is refused: " << Utf8(text);
  ASSERT_EQ(runWith(4, text), 0) << "the transaction goes on after a failed run: " << Utf8(text);
  auto merged = prepare(u"INSERT INTO t VALUES (5), (6), (1)");
  EXPECT_EQ(run(*merged, text), qvErrKeyViol) << "the third row repeats a key: " << Utf8(text);
  EXPECT_EQ(RecordCount(u"t"), 4) << "the transaction's rows: the failed statements left none of theirs";

  auto commit = prepare(u"COMMIT");
  ASSERT_EQ(run(*commit, text), 0) << Utf8(text);
  EXPECT_EQ(Select(u"SELECT k FROM t ORDER BY k"), (Rows{{u"1"}, {u"2"}, {u"3"}, {u"4"}}));
}

// A single-row INSERT that fails inside an explicit transaction leaves the
// transaction as it was before the statement, whichever step of the record
// insert refused the row: the unique key (the record was written first),
// the CHECK (refused before the record), the table lock another session
// holds. Each case runs as the transaction's first
// write of the table and after a row of it; the auto-increment value the
// failing row drew is drawn again by the next row, no table lock stays
// from a failing first write (another session writes the table
// meanwhile), and the commit keeps exactly the rows that succeeded. A
// table with a BLOB column, whose values are written before the record,
// runs the same cases.
TEST_F(SqlStatementTransactionTest, AFailingSingleRowInsertLeavesItsTransactionAsBefore)
{
  struct TCase {
    const char* What;
    int32_t Value;      // the failing row's key, < 0: refused by the CHECK
    bool OtherHolds;    // another session holds the table while it runs
    TqvErrorCode Code;  // 0: any failure
  };
  const TCase cases[] = {
      {"a repeated unique key", 10, false, qvErrKeyViol},
      {"a value the CHECK refuses", -1, false, 0},
      {"a table another session holds", 30, true, 0},
  };
  TOtherSession other = OtherSession(u"Session2");
  int32_t made = 0;
  for (bool memo : {false, true})
    for (const TCase& c : cases)
      for (bool first : {true, false}) {
        // While our transaction holds the table, the other session is the
        // one refused.
        if (c.OtherHolds && !first)
          continue;
        SCOPED_TRACE(std::string(c.What) + (first ? ", as the first write" : ", after a row") +
                     (memo ? ", with a memo column" : ""));
        const std::u16string table = u"w" + platform::IntToStr(made++);
        std::vector<TColumn> columns{{u"id", qvtAutoInc}, {u"k", qvtInt32}};
        if (memo)
          columns.push_back({u"m", qvtBlobMemo});
        CreateTable(table, columns);
        ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX byk ON " + table + u" (k)"), u"done");
        ASSERT_EQ(Exec(u"ALTER TABLE " + table + u" ADD CONSTRAINT positive CHECK (k > 0)"), u"done");
        const std::u16string values = memo ? u"(k, m) VALUES (?, 'Notiz')" : u"(k) VALUES (?)";
        auto insert = Prepared(u"INSERT INTO " + table + u" " + values);
        std::u16string text;
        // The other session's row goes in before the transaction starts.
        ASSERT_EQ(ExecOnce(*other.Database, u"INSERT INTO " + table + u" (k) VALUES (5)"), u"done");
        std::vector<std::u16string> keys{u"5"};
        auto control = Prepared(u"START TRANSACTION");
        ASSERT_EQ(RunStatement(*control, text), 0) << Utf8(text);
        if (!first) {
          ASSERT_EQ(RunWith(*insert, 10, text), 0) << Utf8(text);
          keys.push_back(u"10");
        }
        {
          QueryPtr holder = NewQuery(*other.Database);
          if (c.OtherHolds) {
            ASSERT_EQ(ExecOn(*holder, u"START TRANSACTION"), u"done");
            ASSERT_EQ(ExecOn(*holder, u"INSERT INTO " + table + u" (k) VALUES (6)"), u"done");
          }
          const TqvErrorCode code = RunWith(*insert, c.Value == 10 && first ? 5 : c.Value, text);
          if (c.Code != 0)
            EXPECT_EQ(code, c.Code) << Utf8(text);
          else
            EXPECT_NE(code, 0) << "the row is refused";
          if (c.OtherHolds) {
            ASSERT_EQ(ExecOn(*holder, u"COMMIT"), u"done");
            keys.push_back(u"6");
          }
        }
        if (first && !c.OtherHolds) {
          // No lock of the table stays with our transaction.
          ASSERT_EQ(ExecOnce(*other.Database, u"INSERT INTO " + table + u" (k) VALUES (7)"), u"done");
          keys.push_back(u"7");
        }
        ASSERT_EQ(RunWith(*insert, 20, text), 0) << "the transaction goes on: " << Utf8(text);
        keys.push_back(u"20");
        auto commit = Prepared(u"COMMIT");
        ASSERT_EQ(RunStatement(*commit, text), 0) << "the transaction commits: " << Utf8(text);
        Rows expected;
        for (size_t i = 0; i < keys.size(); ++i)
          expected.push_back({platform::IntToStr(int32_t(i + 1)), keys[i]});
        EXPECT_EQ(Select(u"SELECT id, k FROM " + table + u" ORDER BY id"), expected)
            << "consecutive ids: the failing row gave its value back";
        fQuery->Close();
      }
}

}  // namespace
}  // namespace qvsqlStatementTransaction_test
}  // namespace quill::test
