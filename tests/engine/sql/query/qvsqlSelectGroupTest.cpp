// Grouped and aggregate results on the real engine: a generated set of
// GROUP BY, HAVING and aggregate queries against SQLite in process (NULLs,
// repeated values, empty groups; without and with fitting indices), the
// index strategy, the COUNT(*) and MIN/MAX shortcuts (records counted
// through the table proxies' read hook), and the refusals with their texts.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/qvllException.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFileDescriptors.h"
#include "engine/server/qvsrServerTableCursor.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/engine/qvsqlStatement.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlSelectGroup_test {
namespace {

using LiteRows = Utf8Rows;

// Records read through the proxies of the stored table "t", and the
// description texts of the unnamed temporary tables read.
int64_t gReads = 0;
std::set<std::u16string> gTempDescriptions;
// The hook is installed as a plain function without a fixture pointer, so its results go into the
// two file-level variables. Reads of other stored tables such as "one" or "leer" are not counted,
// which keeps the expected figures about "t" alone.
void CountRead(const TqvSqlTableProxy& aProxy)
{
  if (aProxy.GetTableName() == u"t")
    ++gReads;
  // An unnamed table is identified by the description of the first file in its dictionary. Empty
  // descriptions are skipped, and since the target is a set, reading five records of the same
  // grouping table leaves one entry.
  if (aProxy.GetTableName().empty() && aProxy.GetTableCursor())
    if (TqvDataDictionary* dictionary = aProxy.GetTableCursor()->GetDictionary())
      if (const std::u16string& text = dictionary->GetFilesDescriptor()->GetFile(0)->GetDescription(); !text.empty())
        gTempDescriptions.insert(text);
}

// Holds the same data twice, in the engine's database and in a SQLite peer, so that expected rows
// come from SQLite instead of being written out by hand. A statement that changes data or schema
// has to go through Both, or be paired with CreateTable, to keep the two sides equal.
class SqlSelectGroupTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();
    // The engine's tables are created through CreateTable with its own column types, so the
    // matching CREATE TABLE text below goes to SQLite only (second argument true).
    CreateTable(u"t", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtNullString, 20}, {u"c", qvtInt32},
                       {u"d", qvtDouble}});
    Both("CREATE TABLE t (id INTEGER, a INTEGER, b TEXT, c INTEGER, d REAL)", true);
    const char* words[] = {"apfel", "birne", "kiwi", "Kiwi", "feige"};
    // The moduli 5, 7 and 9 put NULLs in different rows per column: a has 9 NULLs, b has 6 and c
    // has 5 among the 48 rows. Several tests use these totals, so changing the loop means
    // recomputing their expected numbers.
    for (int i = 1; i <= 48; ++i) {
      // Gives five groups. NULL (multiples of 5) and 1 have 9 rows each, while 0, 2 and 3 have 10
      // each.
      const std::string a = i % 5 == 0 ? "NULL" : std::to_string(i % 4);
      // "kiwi" and "Kiwi" differ only in case. SQLite's default comparison keeps them as two
      // groups, so the engine has to do so as well for the rows to agree.
      const std::string b = i % 7 == 0 ? "NULL" : "'" + std::string(words[(i * 3) % 5]) + "'";
      // Values run from -3 to 7. For i = 11, 407 % 11 is 0, which gives -3; for i = 8, 296 % 11 is
      // 10, which gives 7. Negative values make sums and minima differ from what zero-initialised
      // accumulators would give.
      const std::string c = i % 9 == 0 ? "NULL" : std::to_string((i * 37) % 11 - 3);
      // A quarter is exact in binary, so SUM(d) does not depend on the order in which the rows are
      // added, and the texts of both sides can be compared.
      const std::string d = std::to_string(i % 6) + ".25";
      Both("INSERT INTO t (id, a, b, c, d) VALUES (" + std::to_string(i) + ", " + a + ", " + b + ", " + c + ", " +
               d + ")",
           false);
    }
    // Has a single row with k = 5, so a sub-query over it without a WHERE yields exactly one row
    // and can serve as a scalar.
    CreateTable(u"one", {{u"k", qvtInt32}});
    Both("CREATE TABLE one (k INTEGER)", true);
    Both("INSERT INTO one (k) VALUES (5)", false);
    // Stays without rows, for aggregates over nothing and for joins that find no partner.
    CreateTable(u"leer", {{u"a", qvtInt32}, {u"c", qvtInt32}});
    Both("CREATE TABLE leer (a INTEGER, c INTEGER)", true);
  }
  // Runs SQLite first and stops there if it fails. The ASSERT macros leave only this helper, not
  // the calling test, so a caller goes on after a failure that has been recorded.
  void Both(const std::string& aSql, bool aLiteOnly)
  {
    ASSERT_NO_FATAL_FAILURE(fLite.Exec(aSql));
    if (!aLiteOnly)
      ASSERT_EQ(Exec(platform::Utf8ToUtf16(aSql)), u"done") << aSql;
  }

  // Doubles as our fields print them.
  LiteRows Lite(const std::string& aSql) { return fLite.SelectUtf8(aSql, TSqlitePeer::roOurDoubles); }

  // Converts the rows to UTF-8 before closing the query, so it is not left open when the caller
  // goes on to create or drop an index.
  LiteRows Mine(const std::string& aSql)
  {
    LiteRows rows = ToUtf8(Select(platform::Utf8ToUtf16(aSql)));
    fQuery->Close();
    return rows;
  }

  // One query in both dialects; our AVG over integers keeps the integer
  // type, so SQLite's side casts it.
  struct TQuery {
    std::string Engine;
    std::string Lite;
    // True when the ORDER BY fixes the complete row order. CompareAll then compares positions;
    // otherwise it sorts both sides first.
    bool Ordered = false;
  };
  // Crosses five WHERE clauses with four grouping lists and a set of ungrouped queries, then adds
  // single queries for sub-queries, joins and empty input. Being static and free of state, it
  // returns the same list for every call, which lets one list be replayed under different index
  // setups.
  static std::vector<TQuery> Generate()
  {
    // AVG(d) can stay in the shared list because d is a double. AVG(c) works on integers and is
    // therefore added separately, with a cast on SQLite's side that cuts the fraction: 2.9 becomes
    // 2 and -0.5 becomes 0.
    const std::string aggregates =
        "COUNT(*), COUNT(c), COUNT(DISTINCT c), SUM(c), MIN(c), MAX(b), SUM(d), MIN(d), AVG(d)";
    const std::string liteAggregates = aggregates;
    std::vector<TQuery> queries;
    // The last two accept no row, one through a comparison with the records and one through a
    // constant condition. Grouped queries must then return nothing, while ungrouped aggregates
    // still return one row.
    const char* wheres[] = {"", " WHERE c > 0", " WHERE a IS NULL OR b = 'kiwi'", " WHERE id > 1000", " WHERE 1 = 0"};
    for (const char* where : wheres) {
      const std::string w = where;
      for (const char* group : {"a", "b", "a, b", "c"}) {
        const std::string g = group;
        queries.push_back({"SELECT " + g + ", " + aggregates + ", AVG(c) FROM t" + w + " GROUP BY " + g,
                           "SELECT " + g + ", " + liteAggregates + ", CAST(AVG(c) AS INTEGER) FROM t" + w +
                               " GROUP BY " + g});
        queries.push_back({"SELECT " + g + ", COUNT(*) FROM t" + w + " GROUP BY " + g,
                           "SELECT " + g + ", COUNT(*) FROM t" + w + " GROUP BY " + g});
        queries.push_back({"SELECT " + g + ", COUNT(a) FROM t" + w + " GROUP BY " + g,
                           "SELECT " + g + ", COUNT(a) FROM t" + w + " GROUP BY " + g});
        // HAVING tests an aggregate that is not in the select list, so it has to be computed for
        // the group all the same.
        queries.push_back({"SELECT " + g + ", SUM(c) FROM t" + w + " GROUP BY " + g + " HAVING COUNT(*) > 2",
                           "SELECT " + g + ", SUM(c) FROM t" + w + " GROUP BY " + g + " HAVING COUNT(*) > 2"});
      }
      // Each value of a occurs once after grouping, so sorting by a alone fixes the order. The
      // NULL placement is spelled out so that it does not depend on either side's default.
      queries.push_back({"SELECT a, COUNT(*) FROM t" + w + " GROUP BY a ORDER BY a DESC NULLS LAST",
                         "SELECT a, COUNT(*) FROM t" + w + " GROUP BY a ORDER BY a DESC NULLS LAST", true});
      queries.push_back({"SELECT a, SUM(c) FROM t" + w + " GROUP BY a HAVING SUM(c) > 3 ORDER BY a NULLS FIRST",
                         "SELECT a, SUM(c) FROM t" + w + " GROUP BY a HAVING SUM(c) > 3 ORDER BY a NULLS FIRST",
                         true});
      queries.push_back({"SELECT " + aggregates + ", AVG(c), AVG(a) FROM t" + w,
                         "SELECT " + liteAggregates + ", CAST(AVG(c) AS INTEGER), CAST(AVG(a) AS INTEGER) FROM t" + w});
      // Expressions over aggregates are evaluated after aggregation: with no accepted rows this
      // gives 1 and NULL, and without a WHERE it gives 49 and 10.
      queries.push_back({"SELECT COUNT(*) + 1, MAX(c) - MIN(c) FROM t" + w,
                         "SELECT COUNT(*) + 1, MAX(c) - MIN(c) FROM t" + w});
      queries.push_back({"SELECT 7, COUNT(*), SUM(c) FROM t" + w, "SELECT 7, COUNT(*), SUM(c) FROM t" + w});
      queries.push_back({"SELECT MIN(a), MAX(a), MIN(id), MAX(id) FROM t" + w,
                         "SELECT MIN(a), MAX(a), MIN(id), MAX(id) FROM t" + w});
      queries.push_back({"SELECT MIN(c) FROM t" + w, "SELECT MIN(c) FROM t" + w});
      queries.push_back({"SELECT MAX(c) FROM t" + w, "SELECT MAX(c) FROM t" + w});
      // HAVING without GROUP BY treats the whole input as one group. Under the two WHERE clauses
      // that accept nothing the count is 0, so even the single aggregate row disappears.
      queries.push_back({"SELECT COUNT(*) FROM t" + w + " HAVING COUNT(*) > 5",
                         "SELECT COUNT(*) FROM t" + w + " HAVING COUNT(*) > 5"});
      queries.push_back({"SELECT DISTINCT a, b FROM t" + w, "SELECT DISTINCT a, b FROM t" + w});
      queries.push_back({"SELECT DISTINCT a FROM t" + w + " ORDER BY a NULLS FIRST",
                         "SELECT DISTINCT a FROM t" + w + " ORDER BY a NULLS FIRST", true});
    }
    queries.push_back({"SELECT COUNT(*) FROM t", "SELECT COUNT(*) FROM t"});
    queries.push_back({"SELECT b FROM t GROUP BY b", "SELECT b FROM t GROUP BY b"});
    // Grouped and aggregate sub-queries built again for every outer row.
    queries.push_back({"SELECT id, (SELECT COUNT(*) FROM t y WHERE y.a = t.a) FROM t",
                       "SELECT id, (SELECT COUNT(*) FROM t y WHERE y.a = t.a) FROM t"});
    queries.push_back({"SELECT id, (SELECT SUM(y.c) FROM t y WHERE y.a = t.a GROUP BY y.a) FROM t",
                       "SELECT id, (SELECT SUM(y.c) FROM t y WHERE y.a = t.a GROUP BY y.a) FROM t"});
    queries.push_back({"SELECT id FROM t WHERE c IN (SELECT a FROM t GROUP BY a)",
                       "SELECT id FROM t WHERE c IN (SELECT a FROM t GROUP BY a)"});
    // The inner WHERE removes the NULL group on purpose. With a NULL in the list, NOT IN is never
    // true and the query would return no rows, which would test very little.
    queries.push_back({"SELECT id FROM t WHERE c NOT IN (SELECT a FROM t WHERE a IS NOT NULL GROUP BY a)",
                       "SELECT id FROM t WHERE c NOT IN (SELECT a FROM t WHERE a IS NOT NULL GROUP BY a)"});
    // The grouped sub-query yields several rows of two columns, but EXISTS asks only whether there
    // is one, so the outer count is 1.
    queries.push_back({"SELECT COUNT(*) FROM one WHERE EXISTS (SELECT a, COUNT(*) FROM t GROUP BY a)",
                       "SELECT COUNT(*) FROM one WHERE EXISTS (SELECT a, COUNT(*) FROM t GROUP BY a)"});
    queries.push_back({"SELECT id FROM t WHERE c IN (SELECT y.c FROM t y WHERE y.b = 'kiwi' GROUP BY y.c)",
                       "SELECT id FROM t WHERE c IN (SELECT y.c FROM t y WHERE y.b = 'kiwi' GROUP BY y.c)"});
    queries.push_back({"SELECT id FROM t WHERE c IN (SELECT y.c FROM t y WHERE y.b = t.b GROUP BY y.c HAVING COUNT(*) > 1)",
                       "SELECT id FROM t WHERE c IN (SELECT y.c FROM t y WHERE y.b = t.b GROUP BY y.c HAVING COUNT(*) > 1)"});
    // An aggregate over the outer query's columns inside a sub-query
    // belongs to the outer query.
    queries.push_back({"SELECT a, (SELECT SUM(t.c) FROM one) FROM t GROUP BY a",
                       "SELECT a, (SELECT SUM(t.c) FROM one) FROM t GROUP BY a"});
    // With k = 5, the count is 1 for groups whose largest c is 6 or 7 and 0 for the others.
    // MAX(t.c) has to be finished for the group before the sub-query runs.
    queries.push_back({"SELECT a, (SELECT COUNT(*) FROM one WHERE k < MAX(t.c)) FROM t GROUP BY a",
                       "SELECT a, (SELECT COUNT(*) FROM one WHERE k < MAX(t.c)) FROM t GROUP BY a"});
    queries.push_back({"SELECT a FROM t GROUP BY a HAVING (SELECT MAX(t.c) - k FROM one) > 0",
                       "SELECT a FROM t GROUP BY a HAVING (SELECT MAX(t.c) - k FROM one) > 0"});
    queries.push_back({"SELECT COUNT(*) FROM t GROUP BY a", "SELECT COUNT(*) FROM t GROUP BY a"});
    queries.push_back({"SELECT a + 1, COUNT(*), MAX(c) FROM t GROUP BY a", "SELECT a + 1, COUNT(*), MAX(c) FROM t GROUP BY a"});
    // The counts alone leave ties, since three groups have 10 rows and two have 9. The second key
    // settles them, giving 0, 2, 3, NULL, 1, so the result can be compared in order.
    queries.push_back({"SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY n DESC, a NULLS FIRST",
                       "SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY n DESC, a NULLS FIRST", true});
    // The dialects limit rows differently, TOP against LIMIT. The limit must apply to sorted
    // groups, not to input rows, which leaves the groups NULL and 0.
    queries.push_back({"SELECT TOP 2 a, SUM(c) FROM t GROUP BY a ORDER BY a NULLS FIRST",
                       "SELECT a, SUM(c) FROM t GROUP BY a ORDER BY a NULLS FIRST LIMIT 2", true});
    queries.push_back({"SELECT DISTINCT x.a, x.b FROM (SELECT a, b FROM t WHERE c > 0) x",
                       "SELECT DISTINCT x.a, x.b FROM (SELECT a, b FROM t WHERE c > 0) x"});
    queries.push_back({"SELECT x.b, COUNT(*) FROM (SELECT b FROM t WHERE id < 30) x GROUP BY x.b",
                       "SELECT x.b, COUNT(*) FROM (SELECT b FROM t WHERE id < 30) x GROUP BY x.b"});
    queries.push_back({"SELECT COUNT(*), SUM(c), MAX(c) FROM leer", "SELECT COUNT(*), SUM(c), MAX(c) FROM leer"});
    queries.push_back({"SELECT a, COUNT(*) FROM leer GROUP BY a", "SELECT a, COUNT(*) FROM leer GROUP BY a"});
    queries.push_back({"SELECT a, SUM(c) FROM leer GROUP BY a", "SELECT a, SUM(c) FROM leer GROUP BY a"});
    // Pairs rows within each value of a, so the group 0 with its 10 rows counts 100. NULL equals
    // nothing, so that group is missing from the result.
    queries.push_back({"SELECT x.a, COUNT(*), SUM(y.c) FROM t x, t y WHERE x.a = y.a GROUP BY x.a",
                       "SELECT x.a, COUNT(*), SUM(y.c) FROM t x, t y WHERE x.a = y.a GROUP BY x.a"});
    return queries;
  }

  // Runs the whole generated list with aPrefix in front of the engine's text only; SQLite gets its
  // own text unchanged.
  void CompareAll(const std::string& aPrefix)
  {
    for (const TQuery& query : Generate()) {
      SCOPED_TRACE(aPrefix + query.Engine);
      LiteRows mine;
      // An exception is recorded as a failure of this one query and the loop goes on, so a single
      // refusal does not hide the results of the remaining queries.
      try {
        mine = Mine(aPrefix + query.Engine);
      } catch (const platform::Exception& e) {
        ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        continue;
      }
      LiteRows theirs = Lite(query.Lite);
      if (!query.Ordered) {
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
      }
      EXPECT_EQ(mine, theirs);
    }
  }

  // Runs aText through a statement of the test's database: the records the
  // database's cursors read meanwhile, the statement's records-read count
  // and whether its SELECT ends up DISTINCT.
  struct TCounted {
    int64_t Reads = 0;
    bool Distinct = false;
    // The SELECT written back as text after execution, so it shows changes the engine made to the
    // node, such as an added DISTINCT.
    std::u16string Text;
    std::vector<std::u16string> Lines;
    // Matches a complete log line, not a part of one.
    bool Logged(std::u16string_view aLine) const
    {
      return std::find(Lines.begin(), Lines.end(), aLine) != Lines.end();
    }
  };
  // Uses a statement of its own instead of fQuery because it needs the parsed tree and the log as
  // well as the rows. Queries whose log lines are checked carry the #V+ prefix.
  TCounted Counted(const std::u16string& aText)
  {
    TCounted out;
    TqvSqlStatement* statement = NewStatement();
    platform::TMemoryStream errors;
    EXPECT_EQ(statement->Prepare(0, aText, &errors), 0) << platform::Utf16ToUtf8(ErrorTextOf(errors));
    TqvAbstractCursor* cursor = nullptr;
    platform::TMemoryStream result;
    // Both records are cleared after Prepare, and the hook is set around Exec alone, so neither
    // preparing nor later use of the cursor adds to the figures. gTempDescriptions keeps its
    // content after the return and describes the latest call.
    gReads = 0;
    gTempDescriptions.clear();
    TqvSqlTableProxy::SetRecordReadHook(&CountRead);
    EXPECT_EQ(statement->Exec(cursor, 0, &result), 0) << platform::Utf16ToUtf8(ErrorTextOf(result));
    TqvSqlTableProxy::SetRecordReadHook(nullptr);
    out.Reads = gReads;
    out.Lines = LogLinesOf(result, cursor != nullptr);
    // The tree is reached through the statement's batch, so its values are copied out before the
    // statement is freed. If the first statement is not a table expression with a single SELECT,
    // Distinct stays false and Text empty.
    if (TqvSqlBlock* batch = statement->GetBatch(); batch && batch->GetStatementCount() > 0)
      if (auto* expression = dynamic_cast<TqvSqlTableExp*>(batch->GetStatement(0)))
        if (auto* select = dynamic_cast<TqvSqlSELECT*>(expression->GetSingleSelect())) {
          out.Distinct = select->GetDistinct();
          out.Text = select->ToString();
        }
    if (cursor)
      cursor->Free();
    statement->Free();
    return out;
  }

  TSqlitePeer fLite;
};

// The same list runs three times: without indices, with four that fit the grouping lists, and with
// those four present but index use switched off. All three passes have to give SQLite's rows.
TEST_F(SqlSelectGroupTest, GroupsAndAggregatesGiveSqlitesRows)
{
  CompareAll("");
  Both("CREATE INDEX ByA ON t (a)", false);
  Both("CREATE INDEX ByB ON t (b)", false);
  Both("CREATE INDEX ByAB ON t (a, b)", false);
  Both("CREATE INDEX ByC ON t (c)", false);
  CompareAll("");
  CompareAll("#I- ");
}

// Aggregates over joined tables, grouped and not: every join kind, with
// unmatched rows on either side, without and with indices on the join
// columns and with index use off.
TEST_F(SqlSelectGroupTest, AggregatesOverJoinsGiveSqlitesRows)
{
  CreateTable(u"j", {{u"a", qvtInt32}, {u"w", qvtInt32}});
  Both("CREATE TABLE j (a INTEGER, w INTEGER)", true);
  // The rows 3 and 7 get a NULL, the others i % 5, so j.a holds 0, 1, 2, NULL, 4, 0, 1, NULL, 3.
  // The value 4 has no partner in t, and the 9 NULLs of t.a have none in j. The inner join thus
  // has 20 + 18 + 10 + 10 = 58 rows, the left join from t 67 and the right join 61.
  for (int i = 0; i < 9; ++i)
    Both("INSERT INTO j (a, w) VALUES (" + (i % 4 == 3 ? std::string("NULL") : std::to_string(i % 5)) + ", " +
             std::to_string(i * 10) + ")",
         false);
  // Results are compared without sorting, so each query returns either one row or groups ordered
  // by their key. No NULL placement is given here, so the engine's default must match SQLite's,
  // which puts NULLs first when ascending.
  const char* queries[] = {
      "SELECT COUNT(*) FROM t LEFT JOIN j ON t.a = j.a",
      "SELECT COUNT(*), COUNT(j.w), SUM(j.w), MIN(t.c), MAX(j.w) FROM t LEFT JOIN j ON t.a = j.a",
      "SELECT COUNT(*) FROM j LEFT JOIN t ON t.a = j.a",
      "SELECT COUNT(*), SUM(t.c) FROM t INNER JOIN j ON t.a = j.a",
      "SELECT COUNT(*), COUNT(t.id) FROM t RIGHT JOIN j ON t.a = j.a",
      "SELECT COUNT(*) FROM t CROSS JOIN j",
      "SELECT COUNT(*), SUM(w) FROM t JOIN j USING (a)",
      "SELECT COUNT(*) FROM t LEFT JOIN j ON t.a = j.a AND j.w > 40",
      "SELECT COUNT(*) FROM t LEFT JOIN j ON t.a = j.a WHERE j.w IS NULL",
      "SELECT COUNT(*) FROM t LEFT JOIN leer ON t.a = leer.a",
      "SELECT COUNT(*) FROM leer LEFT JOIN t ON t.a = leer.a",
      "SELECT t.a, COUNT(*), COUNT(j.w), SUM(j.w) FROM t LEFT JOIN j ON t.a = j.a GROUP BY t.a ORDER BY t.a",
      "SELECT j.a, COUNT(t.id), MAX(t.b) FROM t RIGHT JOIN j ON t.a = j.a GROUP BY j.a ORDER BY j.a",
      "SELECT t.a, COUNT(*) FROM t JOIN j ON t.a = j.a GROUP BY t.a HAVING COUNT(*) > 12 ORDER BY t.a",
  };
  for (const char* prefix : {"", "#I- "}) {
    for (const char* query : queries)
      EXPECT_EQ(Mine(std::string(prefix) + query), Lite(query)) << prefix << query;
    // The indices are created within the first pass, after its unindexed run. The order of the
    // prefixes matters: the #I- pass that follows finds the indices in place and must still give
    // the same rows.
    if (*prefix == 0) {
      Both("CREATE INDEX JByA ON j (a)", false);
      Both("CREATE INDEX TByA ON t (a)", false);
      for (const char* query : queries)
        EXPECT_EQ(Mine(query), Lite(query)) << "indexed: " << query;
    }
  }
  // A grouping column of a table outside the join, or of the enclosing
  // query's table, is still refused.
  const std::pair<const char16_t*, const char16_t*> refused[] = {
      {u"SELECT COUNT(*) FROM t LEFT JOIN j ON t.a = j.a GROUP BY x.a",
       u"Grouping field \"x.a\" references a table that is not valid in this context."},
      {u"SELECT k FROM one WHERE k IN (SELECT COUNT(*) FROM t JOIN j ON t.a = j.a GROUP BY one.k)",
       u"Grouping field \"one.k\" references a table that is not valid in this context."},
  };
  for (const auto& [sql, message] : refused) {
    const std::u16string refusal = Refusal(sql);
    EXPECT_NE(refusal.find(message), std::u16string::npos) << platform::Utf16ToUtf8(refusal);
  }
}

// COUNT-only grouping along a fitting index takes the key iteration, which
// leaves DISTINCT on the node and reads no record; without the index the
// same rows come from the grouping table.
TEST_F(SqlSelectGroupTest, CountOnlyGroupingIteratesTheIndexKeys)
{
  const Rows expected = Select(u"SELECT a, COUNT(*), COUNT(a) FROM t GROUP BY a ORDER BY a NULLS FIRST");
  // The five groups are NULL, 0, 1, 2 and 3. In the NULL group COUNT(*) counts its 9 rows, while
  // COUNT(a) skips NULLs and gives 0.
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(expected[0], (std::vector<std::u16string>{u"<null>", u"9", u"0"}));
  const TCounted scanned = Counted(u"#V+ SELECT a, COUNT(*) FROM t GROUP BY a");
  EXPECT_FALSE(scanned.Distinct);
  // One read for each of the 48 rows of t; reads of the grouping table do not count here because
  // it has no name.
  EXPECT_EQ(scanned.Reads, 48);
  EXPECT_TRUE(scanned.Logged(u"Building sorted intermediate result"));
  EXPECT_TRUE(scanned.Logged(u"Groups written:5"));
  // The grouping table walked for the groups names the query.
  EXPECT_EQ(gTempDescriptions, (std::set<std::u16string>{u"grouping table for \"" + scanned.Text + u"\""}));

  ASSERT_EQ(Exec(u"CREATE INDEX ByA ON t (a)"), u"done");
  EXPECT_EQ(Select(u"SELECT a, COUNT(*), COUNT(a) FROM t GROUP BY a ORDER BY a NULLS FIRST"), expected);
  const TCounted iterated = Counted(u"#V+ SELECT a, COUNT(*) FROM t GROUP BY a");
  EXPECT_TRUE(iterated.Logged(u"Grouped query"));
  EXPECT_TRUE(iterated.Logged(u"Aggregates can be built on the fly using an index."));
  EXPECT_TRUE(iterated.Logged(u"Using index \"ByA\" to iterate."));
  // The source text has no DISTINCT, so a true value shows that the engine set it on the node for
  // the key iteration.
  EXPECT_TRUE(iterated.Distinct);
  EXPECT_NE(iterated.Text.find(u"DISTINCT"), std::u16string::npos);
  EXPECT_EQ(iterated.Reads, 0);
  // A scalar sub-query iterating the keys still sees its second row.
  EXPECT_NE(Refusal(u"SELECT (SELECT DISTINCT a FROM t) FROM one").find(u"Scalar sub-query expected"),
            std::u16string::npos);
  // A derived table gets an index for the iteration.
  const TCounted derived = Counted(u"#V+ SELECT DISTINCT x.b FROM (SELECT b FROM t WHERE c > 0) x");
  // The rows of x are a temporary result without an index of its own, so the walk over distinct
  // keys needs one built first, and the log names it.
  EXPECT_TRUE(derived.Logged(u"Table is temp result - creating index for grouping!"));
  EXPECT_TRUE(derived.Logged(u"Using index \"tempdistinctindex\" to iterate."));
  // COUNT(DISTINCT ...) and other aggregates need the rows.
  EXPECT_FALSE(Counted(u"SELECT a, COUNT(DISTINCT c) FROM t GROUP BY a").Distinct);
  EXPECT_FALSE(Counted(u"SELECT a, SUM(c) FROM t GROUP BY a").Distinct);
}

// COUNT(*) of a whole table reads its record count; MIN and MAX over an
// indexed column read one record, NULLs passed over.
TEST_F(SqlSelectGroupTest, CountAndMinMaxShortcutsReadNoOrOneRecord)
{
  EXPECT_EQ(Counted(u"SELECT COUNT(*) FROM t").Reads, 0);
  // The condition accepts all 48 rows, yet each record has to be read to find that out, so the
  // stored record count cannot be used.
  EXPECT_EQ(Counted(u"SELECT COUNT(*) FROM t WHERE id > 0").Reads, 48);
  EXPECT_EQ(Select(u"SELECT COUNT(*) FROM t"), (Rows{{u"48"}}));
  // fQuery still describes the latest Select, so the field checks must directly follow the query
  // they belong to. Without an alias the column is named after the function, and with AS it takes
  // the alias.
  EXPECT_EQ(fQuery->Fields()[0]->FieldName(), u"COUNT()");
  EXPECT_EQ(fQuery->Fields()[0]->DataType(), platform::ftLargeint);
  EXPECT_EQ(Select(u"SELECT COUNT(*) AS n FROM t"), (Rows{{u"48"}}));
  EXPECT_EQ(fQuery->Fields()[0]->FieldName(), u"n");

  // Both values are taken while no index on c exists, so they come from the full scan and serve as
  // the reference for the indexed runs.
  const Rows minimum = Select(u"SELECT MIN(c) FROM t");
  const Rows maximum = Select(u"SELECT MAX(c) FROM t");
  EXPECT_EQ(Counted(u"SELECT MIN(c) FROM t").Reads, 48);
  ASSERT_EQ(Exec(u"CREATE INDEX ByC ON t (c)"), u"done");
  // Five rows have a NULL in c, so a single read shows that these entries are passed without
  // fetching their records.
  EXPECT_EQ(Counted(u"SELECT MIN(c) FROM t").Reads, 1);
  EXPECT_EQ(Counted(u"SELECT MAX(c) FROM t").Reads, 1);
  EXPECT_EQ(Select(u"SELECT MIN(c) FROM t"), minimum);
  EXPECT_EQ(Select(u"SELECT MAX(c) FROM t"), maximum);
  EXPECT_EQ(minimum, (Rows{{u"-3"}}));
  // After ByC is dropped, the descending index is the one left on c. MIN and MAX then lie at
  // opposite ends from before, and the answers must not change.
  ASSERT_EQ(Exec(u"CREATE INDEX ByCDesc ON t (c DESC)"), u"done");
  ASSERT_EQ(Exec(u"DROP INDEX t.ByC"), u"done");
  EXPECT_EQ(Select(u"SELECT MIN(c) FROM t"), minimum);
  EXPECT_EQ(Select(u"SELECT MAX(c) FROM t"), maximum);
}

// MIN or MAX of an indexed column under a WHERE clause reads the records in
// index order up to the first accepted one with a value; texts, whose index
// order is a collation and not the order MIN and MAX compare in, and a
// CONTAINS search keep the full scan. Every case agrees with SQLite.
TEST_F(SqlSelectGroupTest, MinMaxUnderAWhereAgreeWithSqlite)
{
  Both("CREATE INDEX ByC ON t (c)", false);
  Both("CREATE INDEX ByB ON t (b)", false);
  struct TCase {
    const char* Sql;
    // States the expected read count: true means fewer than 48 records, false means all 48. It
    // does not say whether an index was used, because a walk that finds no accepted record also
    // reads everything, as with id > 1000.
    bool Shortcut;
  };
  // For a IS NULL the walk starts at the lowest c. The four records with -3 (ids 11, 22, 33 and
  // 44) have a value in a and are rejected, so the answer is -2, from id 25.
  const TCase cases[] = {
      {"SELECT MIN(c) FROM t WHERE id > 20", true},
      {"SELECT MAX(c) FROM t WHERE id > 20", true},
      {"SELECT MIN(c) FROM t WHERE a IS NULL", true},
      {"SELECT MAX(c) FROM t WHERE b = 'kiwi' AND id < 40", true},
      {"SELECT MAX(c) FROM t WHERE c < 5", true},
      {"SELECT MIN(c) FROM t WHERE id > 1000", false},
      {"SELECT MIN(b) FROM t WHERE id > 3", false},
      {"SELECT MAX(b) FROM t", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    const LiteRows expected = Lite(c.Sql);
    EXPECT_EQ(Mine(c.Sql), expected);
    // The query runs a second time here, since Mine returns rows without a read count.
    const int64_t reads = Counted(platform::Utf8ToUtf16(c.Sql)).Reads;
    if (c.Shortcut)
      EXPECT_LT(reads, 48);
    else
      EXPECT_EQ(reads, 48);
  }
  EXPECT_TRUE(Counted(u"#V+ SELECT MAX(c) FROM t WHERE id > 20").Logged(u"Using index \"ByC\" for MAX"));
  // A descending index turns the walk round.
  ASSERT_EQ(Exec(u"CREATE INDEX ByCDesc ON t (c DESC)"), u"done");
  ASSERT_EQ(Exec(u"DROP INDEX t.ByC"), u"done");
  // With the descending index, MIN has to start from the end of the index and MAX from its
  // beginning. Either must still stop before reading all 48 records.
  for (const char* sql : {"SELECT MIN(c) FROM t WHERE id > 20", "SELECT MAX(c) FROM t WHERE a IS NULL"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Mine(sql), Lite(sql));
    EXPECT_LT(Counted(platform::Utf8ToUtf16(sql)).Reads, 48);
  }
}

// A correlated sub-query, plain or aggregating, is built once per outer row
// but writes its plan during its first build only.
TEST_F(SqlSelectGroupTest, ACorrelatedSubQueryLogsItsFirstBuildOnly)
{
  for (const char16_t* sql : {u"#V+ SELECT id, (SELECT k FROM one WHERE k = t.a + 4) FROM t",
                              u"#V+ SELECT id, (SELECT MAX(k) FROM one WHERE k > t.id) FROM t"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(sql));
    const TCounted run = Counted(sql);
    // Expects one line for the outer query and one for the sub-query's first build. With 48 outer
    // rows, logging every build would give 49.
    EXPECT_EQ(std::count(run.Lines.begin(), run.Lines.end(), u"Processing row build on behalf of"), 2);
    EXPECT_EQ(std::count(run.Lines.begin(), run.Lines.end(),
                         u"Rowset used as column sub-query - only this first pass is logged"),
              1);
  }
}

// Each case must fail, and its error text must contain the given message. Only that part is
// compared, so text around it may differ between cases.
TEST_F(SqlSelectGroupTest, RefusalsGiveTheirTexts)
{
  // Created in the engine alone, because refusals are not compared with SQLite. The memo column
  // supplies a type that cannot be sorted and so cannot be grouped on.
  CreateTable(u"blobs", {{u"a", qvtInt32}, {u"m", qvtBlobMemo}});
  struct TCase {
    const char16_t* Sql;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {u"SELECT b, COUNT(*) FROM t", u"Error in statement: Column references must either be in aggregate functions "
                                     u"or grouped on: \"b\""},
      {u"SELECT a, b, SUM(c) FROM t GROUP BY a",
       u"The column reference \"b\" must either appear in the grouping list or in an aggregate expression"},
      {u"SELECT COUNT(*) FROM t HAVING b = 'x'",
       u"The column reference \"b\" must either appear in the grouping list or in an aggregate expression"},
      {u"SELECT a, SUM(b) FROM t GROUP BY a", u"The SUM aggregate function requires a numeric expression as its "
                                              u"argument."},
      {u"SELECT AVG(b) FROM t", u"The AVG aggregate function requires a numeric expression as its argument."},
      {u"SELECT a, COUNT(*) FROM t GROUP BY a, a", u"Duplicate Group by item: a"},
      {u"SELECT a, COUNT(*) FROM t GROUP BY x.a",
       u"Grouping field \"x.a\" references a table that is not valid in this context."},
      {u"SELECT a, COUNT(*) FROM t GROUP BY nope", u"Error in statement: Invalid column reference:.nope"},
      {u"SELECT m, COUNT(*) FROM blobs GROUP BY m", u"Not all columns specified in GROUP BY clause are sortable"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Sql));
    const std::u16string refusal = Refusal(c.Sql);
    EXPECT_NE(refusal.find(c.Message), std::u16string::npos) << platform::Utf16ToUtf8(refusal);
  }
}

}  // namespace
}  // namespace qvsqlSelectGroup_test
}  // namespace quill::test
