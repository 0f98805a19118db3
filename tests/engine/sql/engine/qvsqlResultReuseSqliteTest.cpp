// A prepared SELECT run again takes over the result table of its last run
// (rows or one row of aggregates) once the reader has let go of that result: every run gives SQLite's rows,
// in the order a newly prepared statement gives them, whatever the earlier
// results held and whether they are still read.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdVariantConvert.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/server/qvsrServerTables.h"
#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlResultReuseSqlite_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The name of the table a result cursor reads ("" for none).
std::u16string ResultTableName(TqvAbstractCursor& aCursor)
{
  auto* cursor = dynamic_cast<TqvServerTableCursor*>(&aCursor);
  return cursor && cursor->GetRootTable() ? cursor->GetRootTable()->GetName() : std::u16string();
}

class SqlResultReuseTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    Both("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c VARCHAR(10))");
    // a is no key: a filter on it reads t in storage order.
    for (int id = 1; id <= 40; ++id)
      Both("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7 % 13) + ", 'x" +
           std::to_string(id) + "')");
  }

  // The two integer parameters of the range queries.
  static TqvSqlParamList RangeParams(int32_t aFrom, int32_t aTo)
  {
    TqvSqlParamList params;
    for (int32_t value : {aFrom, aTo}) {
      TqvSqlParamDesc param;
      param.Kind = 1;
      param.FieldType = qvtInt32;
      VariantToNativeBytes(qvtInt32, 65001, 0, param.Value, platform::Variant(value), 0);
      params.push_back(param);
    }
    return params;
  }

  // Runs aStatement with the two integer parameters; the result cursor
  // (nullptr when the run failed).
  TqvAbstractCursor* Run(TqvSqlStatement& aStatement, int32_t aFrom, int32_t aTo)
  {
    TqvSqlParamList params = RangeParams(aFrom, aTo);
    EXPECT_EQ(aStatement.SetParams(&params, nullptr), 0);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    EXPECT_EQ(aStatement.Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
    EXPECT_NE(cursor, nullptr);
    return cursor;
  }

  // The rows of one run, the cursor freed.
  Rows RunRows(TqvSqlStatement& aStatement, int32_t aFrom, int32_t aTo)
  {
    TqvAbstractCursor* cursor = Run(aStatement, aFrom, aTo);
    if (!cursor)
      return {};
    Rows rows = CursorRows(*cursor);
    cursor->Free();
    return rows;
  }

  // The rows of a newly prepared statement of aText with the parameters.
  Rows FreshRows(const std::u16string& aText, int32_t aFrom, int32_t aTo)
  {
    TqvSqlStatement* statement = Prepared(aText);
    Rows rows = statement ? RunRows(*statement, aFrom, aTo) : Rows();
    if (statement)
      statement->Free();
    return rows;
  }

  // SQLite's rows of aText (with "?" for the parameters), sorted.
  Rows SqliteRows(std::u16string aText, int32_t aFrom, int32_t aTo)
  {
    for (int32_t value : {aFrom, aTo})
      aText.replace(aText.find(u'?'), 1, platform::IntToStr(value));
    return SortedRows(fLite.Select(Utf8(aText)));
  }
};

const char16_t* const kQueries[] = {
    // Along the key, and in t's storage order.
    u"SELECT id, a, c FROM t WHERE id BETWEEN ? AND ?",
    u"SELECT id, a, c FROM t WHERE a BETWEEN ? AND ?",
    // One row or none by a condition on the first parameter alone, and
    // DISTINCT: the one row of the last run must not stay.
    u"SELECT id, c FROM t WHERE ? < 20 AND id = ?",
    u"SELECT DISTINCT a FROM t WHERE id BETWEEN ? AND ?",
    // DISTINCT over a text column: the rows go through a copy sorted on
    // all columns, which must hold only this run's rows.
    u"SELECT DISTINCT a, 'k' FROM t WHERE id BETWEEN ? AND ?",
    // One row of aggregates, none when HAVING refuses it.
    u"SELECT COUNT(*), SUM(a), MIN(c) FROM t WHERE id BETWEEN ? AND ?",
    u"SELECT COUNT(*) FROM t WHERE a BETWEEN ? AND ? HAVING COUNT(*) > 2",
    // Sorted by columns no index orders: the result is made with its sort
    // index, and taken over with it.
    u"SELECT id, a, c FROM t WHERE id BETWEEN ? AND ? ORDER BY a DESC, c",
    // Sorted by the key's column against the order the rows are read in:
    // the sort index goes on the result after it was made, before its
    // fill.
    u"SELECT id, a, c FROM t WHERE a BETWEEN ? AND ? ORDER BY 1 DESC",
};

// One row, the same row again, another row in its place, none, many
// (below and above the count from which a fill builds its keys at its
// end), one: each run as a newly prepared statement gives it (the order
// included) and as SQLite does.
TEST_F(SqlResultReuseTest, EveryRunGivesTheRowsOfANewStatementInItsOrder)
{
  const std::pair<int32_t, int32_t> ranges[] = {{5, 5}, {5, 5}, {17, 17}, {9, 8}, {12, 12}, {1, 40}, {7, 7},
                                                {3, 6}, {40, 40}, {0, 0}, {2, 11}, {6, 6}, {1, 12}, {20, 39}};
  for (const char16_t* query : kQueries) {
    SCOPED_TRACE(Utf8(query));
    TqvSqlStatement* statement = Prepared(query);
    ASSERT_NE(statement, nullptr);
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
      const Rows rows = RunRows(*statement, from, to);
      EXPECT_EQ(rows, FreshRows(query, from, to));
      EXPECT_EQ(SortedRows(rows), SqliteRows(query, from, to));
    }
    statement->Free();
  }
}

// Newly prepared statements, each freed before the next, take the result
// table the one before left with the folder; a table left holding one row
// keeps it until the next fill writes over it or deletes it. Runs of one
// row, the same row, another row, none and many in turn give the rows, in
// their order, of a result table surely new (its first column named as no
// other) and SQLite's rows.
TEST_F(SqlResultReuseTest, NewStatementsAfterAOneRowResultGiveTheRowsOfANewTable)
{
  const std::pair<int32_t, int32_t> ranges[] = {{5, 5}, {5, 5}, {17, 17}, {9, 8}, {12, 12}, {1, 40}, {7, 7},
                                                {3, 6}, {40, 40}, {0, 0}, {6, 6}, {2, 11}, {20, 39}, {8, 8}};
  int32_t fresh = 0;
  for (const char16_t* query : kQueries) {
    SCOPED_TRACE(Utf8(query));
    // The first column renamed: the definitions of no earlier table.
    const std::u16string text = query;
    const size_t from = text.find(u"SELECT ") + 7 + (text.find(u"SELECT DISTINCT ") == 0 ? 9 : 0);
    const size_t end = std::min(text.find(u',', from), text.find(u" FROM", from));
    ASSERT_NE(end, std::u16string::npos);
    for (const auto& [low, high] : ranges) {
      SCOPED_TRACE(std::to_string(low) + ".." + std::to_string(high));
      const Rows rows = FreshRows(text, low, high);
      std::u16string renamed = text;
      renamed.insert(end, u" AS fresh" + platform::IntToStr(++fresh));
      EXPECT_EQ(rows, FreshRows(renamed, low, high));
      EXPECT_EQ(SortedRows(rows), SqliteRows(text, low, high));
    }
  }
}

// A result still read when the statement runs again keeps its rows; the
// runs after it give theirs.
TEST_F(SqlResultReuseTest, AResultStillReadKeepsItsRows)
{
  const std::u16string query = kQueries[0];
  TqvSqlStatement* statement = Prepared(query);
  ASSERT_NE(statement, nullptr);
  TqvAbstractCursor* first = Run(*statement, 5, 5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CursorRows(*first), SqliteRows(query, 5, 5));
  TqvAbstractCursor* second = Run(*statement, 6, 6);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CursorRows(*second), SqliteRows(query, 6, 6));
  EXPECT_EQ(CursorRows(*first), SqliteRows(query, 5, 5));
  first->Free();
  EXPECT_EQ(RunRows(*statement, 7, 7), SqliteRows(query, 7, 7));
  EXPECT_EQ(CursorRows(*second), SqliteRows(query, 6, 6));
  second->Free();
  EXPECT_EQ(RunRows(*statement, 8, 8), SqliteRows(query, 8, 8));
  EXPECT_EQ(RunRows(*statement, 1, 12), FreshRows(query, 1, 12));
  statement->Free();
}

// A run that fails while it writes its rows (a division by zero at the
// first row with a = 3, id 6, after the rows before it; ids 19 and 32 have
// a = 3 too) leaves nothing behind:
// the runs after it, with more, fewer or no rows, give exactly theirs, as
// do the runs after a run of many rows.
TEST_F(SqlResultReuseTest, ARunAfterAFailedOrLargerRunSeesOnlyItsOwnRows)
{
  const std::u16string query = u"SELECT id, c, 60 / (a - 3) FROM t WHERE id BETWEEN ? AND ?";
  TqvSqlStatement* statement = Prepared(query);
  ASSERT_NE(statement, nullptr);
  auto fails = [&](int32_t aFrom, int32_t aTo) {
    SCOPED_TRACE(std::to_string(aFrom) + ".." + std::to_string(aTo) + " fails");
    TqvSqlParamList params = RangeParams(aFrom, aTo);
    ASSERT_EQ(statement->SetParams(&params, nullptr), 0);
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    EXPECT_NE(statement->Exec(cursor, 0, &result), 0);
    if (cursor)
      cursor->Free();
  };
  const std::pair<int32_t, int32_t> ranges[] = {{7, 18}, {1, 5}, {20, 31}, {8, 8}, {10, 9}, {33, 40}, {2, 4}};
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    ASSERT_NO_FATAL_FAILURE(fails(1, 12));
    EXPECT_EQ(RunRows(*statement, from, to), FreshRows(query, from, to));
    EXPECT_EQ(RunRows(*statement, 7, 7), FreshRows(query, 7, 7));
    EXPECT_EQ(SortedRows(RunRows(*statement, from, to)), SqliteRows(query, from, to));
  }
  statement->Free();
}

// Newly prepared statements of the same columns one after another, each
// freed before the next or its result still read beside the next, with
// one between them that fails after some of its rows: each gives
// SQLite's rows in key order, and a result still read keeps its rows.
TEST_F(SqlResultReuseTest, NewStatementsOfTheSameColumnsGiveOnlyTheirOwnRows)
{
  const std::u16string query = kQueries[0];
  const std::u16string failing = u"SELECT id, a, c FROM t WHERE id BETWEEN ? AND ? AND 60 / (a - 3) > 0";
  auto inKeyOrder = [&](int32_t aFrom, int32_t aTo) {
    std::u16string text = query + u" ORDER BY id";
    for (int32_t value : {aFrom, aTo})
      text.replace(text.find(u'?'), 1, platform::IntToStr(value));
    return fLite.Select(Utf8(text));
  };
  const std::pair<int32_t, int32_t> ranges[] = {{1, 40}, {5, 5}, {9, 8}, {1, 12}, {20, 39}, {7, 7}, {3, 30}};
  TqvSqlStatement* held = nullptr;
  TqvAbstractCursor* heldCursor = nullptr;
  Rows heldRows;
  for (size_t i = 0; i < std::size(ranges); ++i) {
    const auto [from, to] = ranges[i];
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    TqvSqlStatement* broken = Prepared(failing);
    ASSERT_NE(broken, nullptr);
    TqvSqlParamList params = RangeParams(1, 40);
    ASSERT_EQ(broken->SetParams(&params, nullptr), 0);
    TqvAbstractCursor* none = nullptr;
    platform::TMemoryStream result;
    EXPECT_NE(broken->Exec(none, 0, &result), 0);
    if (none)
      none->Free();
    broken->Free();

    TqvSqlStatement* statement = Prepared(query);
    ASSERT_NE(statement, nullptr);
    TqvAbstractCursor* cursor = Run(*statement, from, to);
    ASSERT_NE(cursor, nullptr);
    const Rows rows = CursorRows(*cursor);
    EXPECT_EQ(rows, inKeyOrder(from, to));
    if (heldCursor) {
      EXPECT_EQ(CursorRows(*heldCursor), heldRows);
      heldCursor->Free();
      held->Free();
      heldCursor = nullptr;
      held = nullptr;
    }
    if (i % 2 == 0) {
      held = statement;
      heldCursor = cursor;
      heldRows = rows;
    } else {
      cursor->Free();
      statement->Free();
    }
  }
  if (heldCursor) {
    EXPECT_EQ(CursorRows(*heldCursor), heldRows);
    heldCursor->Free();
    held->Free();
  }
}

// The result table of a statement's first run goes back to the folder with
// the reader's cursor, the statement still prepared, and serves the next
// statement whose result has the same columns (the first table of those
// columns included): that statement gives its own rows in key order, and
// the first statement's next runs give theirs.
TEST_F(SqlResultReuseTest, AFirstRunsResultTableServesTheNextStatementOfItsColumns)
{
  const std::u16string query = kQueries[0];
  TqvSqlStatement* first = Prepared(query);
  ASSERT_NE(first, nullptr);
  TqvAbstractCursor* cursor = Run(*first, 1, 30);
  ASSERT_NE(cursor, nullptr);
  const std::u16string name = ResultTableName(*cursor);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(SortedRows(CursorRows(*cursor)), SqliteRows(query, 1, 30));
  cursor->Free();

  TqvSqlStatement* second = Prepared(query);
  ASSERT_NE(second, nullptr);
  TqvAbstractCursor* again = Run(*second, 12, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ResultTableName(*again), name);
  EXPECT_TRUE(CursorRows(*again).empty());
  again->Free();
  TqvAbstractCursor* third = Run(*second, 5, 12);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(CursorRows(*third), FreshRows(query, 5, 12));
  EXPECT_EQ(SortedRows(CursorRows(*third)), SqliteRows(query, 5, 12));
  for (const auto& [from, to] : {std::pair{7, 7}, std::pair{2, 20}, std::pair{9, 8}})
    EXPECT_EQ(RunRows(*first, from, to), FreshRows(query, from, to)) << from << ".." << to;
  EXPECT_EQ(SortedRows(CursorRows(*third)), SqliteRows(query, 5, 12));
  third->Free();
  second->Free();
  first->Free();
}

// A result whose rows were sorted in memory after its table was made (the
// rows are read in storage order, against the key's index) gets its sort
// index in a table made with it: each newly prepared statement of that
// shape takes the table the one before gave back, and its rows come in
// SQLite's order.
TEST_F(SqlResultReuseTest, AResultSortedAfterItWasMadeServesTheNextStatementOfItsShape)
{
  const std::u16string query = kQueries[8];
  std::u16string name;
  for (const auto& [from, to] : {std::pair{2, 9}, std::pair{0, 12}, std::pair{5, 5}}) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
    std::u16string text = query;
    for (int32_t value : {from, to})
      text.replace(text.find(u'?'), 1, platform::IntToStr(value));
    const Rows expected = fLite.Select(Utf8(text));
    ASSERT_GT(expected.size(), 1u);
    TqvSqlStatement* statement = Prepared(query);
    ASSERT_NE(statement, nullptr);
    TqvAbstractCursor* cursor = Run(*statement, from, to);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(CursorRows(*cursor), expected);
    if (name.empty())
      name = ResultTableName(*cursor);
    else
      EXPECT_EQ(ResultTableName(*cursor), name);
    cursor->Free();
    statement->Free();
  }
  EXPECT_FALSE(name.empty());
}

// Inside an open transaction a result takes the table the folder holds for
// its columns, as outside: it gives only its own rows, in key order, also a
// correlated EXISTS whose sub-query result is made while the outer rows are
// written; after the rollback the next statements give the rows as they
// were.
TEST_F(SqlResultReuseTest, AResultInsideATransactionTakesAHeldTableAndGivesOnlyItsOwnRows)
{
  const std::u16string query = kQueries[0];
  const std::u16string exists =
      u"SELECT id, a FROM t AS o WHERE id BETWEEN ? AND ? AND EXISTS (SELECT x.id FROM t AS x WHERE x.a > o.a "
      u"AND x.id < o.id)";
  // The transaction lives with the statements' database; one statement
  // runs its commands.
  TqvSqlStatement* control = NewStatement();
  ASSERT_NE(control, nullptr);
  auto command = [&](const std::u16string& aText) {
    platform::TMemoryStream errors;
    EXPECT_EQ(control->Prepare(0, aText, &errors), 0) << Utf8(aText) << ": " << Utf8(ErrorTextOf(errors));
    TqvAbstractCursor* none = nullptr;
    platform::TMemoryStream result;
    EXPECT_EQ(control->Exec(none, 0, &result), 0) << Utf8(aText) << ": " << Utf8(ErrorTextOf(result));
    if (none)
      none->Free();
  };
  TqvSqlStatement* first = Prepared(query);
  ASSERT_NE(first, nullptr);
  TqvAbstractCursor* cursor = Run(*first, 1, 30);
  ASSERT_NE(cursor, nullptr);
  const std::u16string name = ResultTableName(*cursor);
  EXPECT_FALSE(name.empty());
  cursor->Free();
  first->Free();
  EXPECT_EQ(SortedRows(FreshRows(exists, 1, 40)), SqliteRows(exists, 1, 40));

  command(u"START TRANSACTION");
  int32_t level = -1;
  ASSERT_EQ(fDatabase->TransactionGetLevel(level), 0);
  command(u"INSERT INTO t VALUES (41, 12, 'x41')");
  ASSERT_NO_FATAL_FAILURE(fLite.Exec("BEGIN"));
  ASSERT_NO_FATAL_FAILURE(fLite.Exec("INSERT INTO t VALUES (41, 12, 'x41')"));
  TqvSqlStatement* inside = Prepared(query);
  ASSERT_NE(inside, nullptr);
  TqvAbstractCursor* taken = Run(*inside, 5, 41);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(ResultTableName(*taken), name);
  EXPECT_EQ(SortedRows(CursorRows(*taken)), SqliteRows(query, 5, 41));
  EXPECT_EQ(CursorRows(*taken), FreshRows(query, 5, 41));
  taken->Free();
  for (const auto& [from, to] : {std::pair{1, 41}, std::pair{3, 9}, std::pair{1, 41}})
    EXPECT_EQ(SortedRows(FreshRows(exists, from, to)), SqliteRows(exists, from, to)) << from << ".." << to;
  EXPECT_EQ(RunRows(*inside, 7, 7), FreshRows(query, 7, 7));
  command(u"ROLLBACK");
  ASSERT_NO_FATAL_FAILURE(fLite.Exec("ROLLBACK"));
  EXPECT_EQ(fDatabase->TransactionGetLevel(level), qvErrNoActiveTran);

  for (const auto& [from, to] : {std::pair{1, 41}, std::pair{12, 12}, std::pair{9, 8}})
    EXPECT_EQ(SortedRows(RunRows(*inside, from, to)), SqliteRows(query, from, to)) << from << ".." << to;
  EXPECT_EQ(SortedRows(FreshRows(exists, 1, 41)), SqliteRows(exists, 1, 41));
  inside->Free();
  control->Free();
}

// COUNT(*) of the whole table (read from the table's record count) follows
// the rows written between runs, or none; a count still read keeps its value.
TEST_F(SqlResultReuseTest, ACountOfTheWholeTableFollowsTheRowsBetweenRuns)
{
  const std::string query = "SELECT COUNT(*) FROM t";
  TqvSqlStatement* statement = Prepared(platform::Utf8ToUtf16(query));
  ASSERT_NE(statement, nullptr);
  auto run = [&]() -> TqvAbstractCursor* {
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    EXPECT_EQ(statement->Exec(cursor, 0, &result), 0) << Utf8(ErrorTextOf(result));
    return cursor;
  };
  TqvAbstractCursor* held = run();
  ASSERT_NE(held, nullptr);
  const Rows before = fLite.Select(query);
  EXPECT_EQ(CursorRows(*held), before);
  // The second change leaves the count as it was: the row of the run
  // before stays unwritten.
  const std::string changes[] = {"INSERT INTO t VALUES (41, 1, 'y')", "DELETE FROM t WHERE id < 0",
                                 "DELETE FROM t WHERE id <= 10", "DELETE FROM t", "INSERT INTO t VALUES (1, 2, 'z')"};
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    ASSERT_NO_FATAL_FAILURE(Both(change));
    TqvAbstractCursor* cursor = run();
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(CursorRows(*cursor), fLite.Select(query));
    cursor->Free();
  }
  EXPECT_EQ(CursorRows(*held), before);
  held->Free();
  statement->Free();
}

// A correlated sub-query builds its rows again for each outer row into the
// table of the row before: one row, the same row again, another one, none
// and many (up to 24, past the count from which a fill builds its keys at
// its end) in turn, as the outer row goes on (k: the width of its range,
// p: the row it names, the same for two rows in turn). Every query gives
// SQLite's rows, also when run a second time.
TEST_F(SqlResultReuseTest, ACorrelatedSubQueryGivesEachOuterRowItsOwnRows)
{
  Both("CREATE TABLE m (id INTEGER PRIMARY KEY, k INTEGER, p INTEGER, v INTEGER, w INTEGER)");
  for (int id = 1; id <= 40; ++id)
    Both("INSERT INTO m VALUES (" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " +
         std::to_string(id + 1 - id % 2) + ", " + std::to_string(id * 7 % 13) + ", " + std::to_string(id * 5 % 13) +
         ")");
  const char* const queries[] = {
      "SELECT id, v FROM m WHERE w IN (SELECT u.v FROM m u WHERE u.id BETWEEN m.id - m.k AND m.id - 1) ORDER BY id",
      "SELECT id FROM m WHERE w IN (SELECT u.v FROM m u WHERE u.id BETWEEN m.id - m.k * 6 AND m.id - 1) "
      "ORDER BY id",
      "SELECT id FROM m WHERE EXISTS "
      "(SELECT u.id FROM m u WHERE u.id BETWEEN m.id - m.k AND m.id - 1 AND u.v > m.v) ORDER BY id",
      "SELECT id, (SELECT u.v FROM m u WHERE u.id = m.p) FROM m ORDER BY id",
      "SELECT id, (SELECT u.w FROM m u WHERE u.id = m.id + 1 AND m.k <> 0) FROM m ORDER BY id",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    ASSERT_FALSE(Expect(query, query, InOrder).empty());
    Expect(query, query, InOrder);
  }
}

}  // namespace
}  // namespace qvsqlResultReuseSqlite_test
}  // namespace quill::test
