// Batches of INSERT statements parsed by the real front end and run on the
// real server engine through the database proxy: a batch whose INSERTs the
// parser merged into one statement leaves the table exactly as the same
// INSERTs run one by one, also when a later statement holds a bad row, with
// and without an explicit transaction, and fails with that statement's
// error.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server/qvsrServerTables.h"
#include "engine/server/qvsrTableLockContainer.h"
#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/ddl/qvsqlPSMDictionary.h"
#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"

namespace quill::test {
namespace qvsqlDataManipBatch_test {
namespace {

using platform::Variant;

class SqlInsertBatchTest : public SqlProxyTest {
 protected:
  TqvSqlDatabaseProxy& Proxy()
  {
    return *GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, dmPersistant);
  }

  // A table (a INTEGER, b VARCHAR(10)) with a unique index on a.
  void CreateTarget(std::u16string_view aName)
  {
    auto dict = Dictionary({{u"a", qvtInt32}, {u"b", qvtWideString, 10}});
    AddIndex(dict.get(), u"ByA", {0}, true);
    CreateTable(aName, dict.get());
  }

  struct TRun {
    int32_t Statements = 0;  // in the parsed batch
    std::string Outcome;     // "ok", "code N" or the raised text
  };
  // Parses aText and runs it as one batch.
  TRun Run(const std::u16string& aText)
  {
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    TRun run;
    if (!GetSqlFrontEnd()->ParseBatch(aText, tokens, batch, failure)) {
      run.Outcome = "syntax error";
      return run;
    }
    run.Statements = batch->GetStatementCount();
    batch->Prepare(&Proxy(), nullptr);
    TqvSqlContext context(nullptr, 45000.5);
    TqvSqlExecResult result;
    try {
      TqvErrorCode code = batch->Execute(context, result);
      run.Outcome = code ? "code " + std::to_string(code) : "ok";
    } catch (const EqvBaseException& e) {
      run.Outcome = platform::Utf16ToUtf8(e.GetErrorMessage());
    }
    return run;
  }

  // The record locks held on the table: the probe a statement's run of
  // inserts holds must not outlive the statement, however it ends.
  std::vector<TqvRefNr> LockedRecords(std::u16string_view aName)
  {
    auto* cursor = dynamic_cast<TqvServerTableCursor*>(OpenCursor(aName));
    if (!cursor)
      return {-1};
    std::vector<TqvRefNr> locked = cursor->GetTable()->GetLockContainer().LockedRecords();
    cursor->Free();
    return locked;
  }

  // The rows of the table in natural order, "a:b" each.
  std::vector<std::string> Rows(std::u16string_view aName)
  {
    TProxyPtr table = Open(aName);
    std::vector<std::string> rows;
    if (!table)
      return {"<cannot open>"};
    for (table->First(); !table->IsEof(); table->Next()) {
      Variant a, b;
      table->GetField(0)->GetValue(a);
      table->GetField(1)->GetValue(b);
      rows.push_back(platform::Utf16ToUtf8(a.AsString() + u":" + (b.IsNull() ? u"NULL" : b.AsString())));
    }
    return rows;
  }
};

// Three INSERTs into one table, the third with a bad row, written so that
// the parser merges them (the same column list) or not (the second names
// its columns). The explicit transaction, when there is one, is committed
// after the batch if the batch left it open.
TEST_F(SqlInsertBatchTest, MergedInsertsLeaveWhatTheSeparateStatementsLeave)
{
  struct TCase {
    const char* Name;
    std::u16string BadRow;
    bool Explicit;
    std::vector<std::string> Expected;  // the table afterwards
  };
  const std::vector<std::string> firstTwo = {"1:a", "2:b", "3:c"};
  const TCase cases[] = {
      // A key violation answers a code: the earlier statements' rows stay.
      {"key violation", u"(1, 'z')", false, firstTwo},
      {"key violation in a transaction", u"(1, 'z')", true, firstTwo},
      // A raised error (type mismatch, too few values) stops the batch;
      // inside an explicit transaction the batch rolls that back whole.
      {"type mismatch", u"('x', 'y')", false, firstTwo},
      {"type mismatch in a transaction", u"('x', 'y')", true, {}},
      {"too few values", u"(5)", false, firstTwo},
      {"too few values in a transaction", u"(5)", true, {}},
  };
  int number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string outcomes[2];
    for (int merged = 0; merged < 2; ++merged) {
      std::u16string table = u"t" + platform::IntToStr(number++);
      CreateTarget(table);
      std::u16string text = c.Explicit ? u"START TRANSACTION; " : u"";
      text += u"INSERT INTO " + table + u" VALUES (1, 'a'); ";
      text += u"INSERT INTO " + table + (merged ? u"" : u" (a, b)") + u" VALUES (2, 'b'), (3, 'c'); ";
      text += u"INSERT INTO " + table + u" VALUES (4, 'd'), " + c.BadRow;
      TRun run = Run(text);
      EXPECT_EQ(run.Statements, (merged ? 1 : 3) + (c.Explicit ? 1 : 0));
      EXPECT_NE(run.Outcome, "ok");
      outcomes[merged] = run.Outcome;
      if (Proxy().InTransaction())
        EXPECT_EQ(Run(u"COMMIT").Outcome, "ok");
      EXPECT_EQ(Rows(table), c.Expected) << (merged ? "merged" : "separate");
      EXPECT_EQ(LockedRecords(table), std::vector<TqvRefNr>{}) << (merged ? "merged" : "separate");
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// Without a bad row, the merged statement inserts every row, in order; an
// explicit transaction's rollback takes them all back, its commit keeps
// them; a snapshot transaction refuses them.
TEST_F(SqlInsertBatchTest, MergedInsertsCommitAndRollBackWithTheTransaction)
{
  CreateTarget(u"t");
  TRun run = Run(u"INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'), (3, NULL); "
                 u"INSERT INTO t (b, a) VALUES ('d', 4)");
  EXPECT_EQ(run.Statements, 2);
  EXPECT_EQ(run.Outcome, "ok");
  EXPECT_EQ(Rows(u"t"), (std::vector<std::string>{"1:a", "2:b", "3:NULL", "4:d"}));

  run = Run(u"START TRANSACTION; INSERT INTO t VALUES (5, 'e'); INSERT INTO t VALUES (6, 'f'); ROLLBACK");
  EXPECT_EQ(run.Statements, 3);
  EXPECT_EQ(run.Outcome, "ok");
  EXPECT_FALSE(Proxy().InTransaction());
  EXPECT_EQ(Rows(u"t").size(), 4u);

  run = Run(u"START TRANSACTION; INSERT INTO t VALUES (5, 'e'); INSERT INTO t VALUES (6, 'f'); COMMIT WORK");
  EXPECT_EQ(run.Outcome, "ok");
  EXPECT_EQ(Rows(u"t").size(), 6u);

  // A snapshot transaction reads only.
  run = Run(u"START TRANSACTION SNAPSHOT; INSERT INTO t VALUES (7, 'g')");
  EXPECT_EQ(run.Outcome, "code 10763");
  EXPECT_TRUE(Proxy().InTransaction());
  EXPECT_EQ(Run(u"ROLLBACK WORK").Outcome, "ok");
  EXPECT_EQ(Rows(u"t").size(), 6u);
}

// Rows of literals alone that merge into the INSERT before are kept
// compact: they insert what the same rows built whole insert (the same
// statements with one column list, merged as built rows) and what the
// statements run one by one insert. A row with a sign is built whole among
// them.
TEST_F(SqlInsertBatchTest, CompactRowsInsertWhatRowsBuiltWholeInsert)
{
  const std::u16string rows[] = {u"(1, 'it''s', 2.5, 3000000000)", u"(2, NULL, 1e3, -4), (3, '', DEFAULT, 7)",
                                 u"(4, 'x', 7, NULL)"};
  std::vector<std::string> tables[3];
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    const std::u16string table = u"v" + platform::IntToStr(form);
    auto dict = Dictionary({{u"a", qvtInt32}, {u"b", qvtWideString, 10}, {u"c", qvtDouble}, {u"d", qvtInt64}});
    AddIndex(dict.get(), u"ByA", {0}, true);
    CreateTable(table, dict.get());
    std::u16string text;
    for (int statement = 0; statement < 3; ++statement) {
      // 0: no column list (compact rows); 1: one column list everywhere
      // (built rows, merged); 2: a column list on the second only (nothing
      // merged).
      const bool columns = form == 1 || (form == 2 && statement == 1);
      text += u"INSERT INTO " + table + (columns ? u" (a, b, c, d)" : u"") + u" VALUES " + rows[statement] + u"; ";
    }
    TRun run = Run(text);
    EXPECT_EQ(run.Outcome, "ok");
    EXPECT_EQ(run.Statements, form == 2 ? 3 : 1);
    TProxyPtr proxy = Open(table);
    ASSERT_TRUE(proxy);
    for (proxy->First(); !proxy->IsEof(); proxy->Next()) {
      std::u16string row;
      for (int32_t f = 0; f < 4; ++f) {
        Variant value;
        proxy->GetField(f)->GetValue(value);
        row += (f ? u"|" : u"") + (value.IsNull() ? u"NULL" : value.AsString());
      }
      tables[form].push_back(platform::Utf16ToUtf8(row));
    }
  }
  EXPECT_EQ(tables[0].size(), 4u);
  EXPECT_EQ(tables[1], tables[0]);
  EXPECT_EQ(tables[2], tables[0]);
}

// A compact row's literals, stored as their bytes where the column keeps
// them as they are, are refused and converted as the same row built whole:
// a text longer than its column, an integer past an INTEGER or a SMALLINT
// column, an integer into a float column, a text into a number column.
TEST_F(SqlInsertBatchTest, CompactRowsRefuseAndConvertAsBuiltRows)
{
  const char16_t* const rows[] = {u"(2, 'abcdefghij', 3, 4)",       u"(2, 'abcdefghijk', 3, 4)",
                                  u"(3000000000, 'x', 3, 4)",       u"(2, 'x', 40000, 4)",
                                  u"(2, 'x', 3, 9007199254740993)", u"(2, 'x', '12', 4)",
                                  u"(2, 'a\u00e9\u4e2d', 3, 4)",    u"(2, 'it''s', 3, 4)"};
  int32_t index = 0;
  for (const char16_t* row : rows) {
    SCOPED_TRACE(platform::Utf16ToUtf8(row));
    std::string outcome[2];
    std::vector<std::string> contents[2];
    for (int form = 0; form < 2; ++form) {
      // 0: the second row merges as a compact row; 1: with column lists, as
      // a row built whole.
      const std::u16string table = u"r" + platform::IntToStr(index++);
      auto dict = Dictionary({{u"a", qvtInt32}, {u"b", qvtWideString, 10}, {u"c", qvtInt16}, {u"d", qvtDouble}});
      CreateTable(table, dict.get());
      const std::u16string columns = form == 1 ? u" (a, b, c, d)" : u"";
      TRun run = Run(u"INSERT INTO " + table + columns + u" VALUES (1, 'first', 1, 1); INSERT INTO " + table +
                     columns + u" VALUES " + row + u";");
      EXPECT_EQ(run.Statements, 1);
      outcome[form] = run.Outcome;
      TProxyPtr proxy = Open(table);
      ASSERT_TRUE(proxy);
      for (proxy->First(); !proxy->IsEof(); proxy->Next()) {
        std::u16string text;
        for (int32_t f = 0; f < 4; ++f) {
          Variant value;
          proxy->GetField(f)->GetValue(value);
          text += (f ? u"|" : u"") + (value.IsNull() ? u"NULL" : value.AsString());
        }
        contents[form].push_back(platform::Utf16ToUtf8(text));
      }
    }
    EXPECT_EQ(outcome[0], outcome[1]);
    EXPECT_EQ(contents[0], contents[1]);
    EXPECT_FALSE(contents[0].empty());
  }
}

// ASSERT TABLE as the parser builds it, on tables the same rows reached in
// another order.
TEST_F(SqlInsertBatchTest, AssertTableComparesTheTablesBuiltByABatch)
{
  CreateTarget(u"a");
  CreateTarget(u"b");
  ASSERT_EQ(Run(u"INSERT INTO a VALUES (1, 'x'), (2, 'y'); INSERT INTO b VALUES (2, 'y'); "
                u"INSERT INTO b VALUES (1, 'x'); ASSERT TABLE a = TABLE b IGNORE ORDER")
                .Outcome,
            "ok");
  EXPECT_EQ(Run(u"ASSERT TABLE a = TABLE b").Outcome, "Value of field 0 (a) differs in row 1 (1 vs 2)");
  EXPECT_EQ(Run(u"ASSERT TABLE a = TABLE a").Outcome, "ok");
}

}  // namespace
}  // namespace qvsqlDataManipBatch_test
}  // namespace quill::test
