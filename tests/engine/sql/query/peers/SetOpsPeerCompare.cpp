// Set operations against two peers on random small operands (one and two
// columns, repeated rows, NULL rows): UNION, UNION ALL, EXCEPT and
// INTERSECT against SQLite, every operator including EXCEPT ALL and
// INTERSECT ALL against PostgreSQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/ddl/qvsqlProxiesDatabase.h"
#include "engine/sql/ddl/qvsqlProxiesTable.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpSetOps.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/support/PgCluster.h"

namespace quill::test {
namespace SetOpsPeerCompare_test {
namespace {

using platform::Variant;
using TValues = std::vector<std::optional<std::string>>;
using TTable = std::vector<TValues>;

// One row of the operator list. Intersect picks the engine function to call, since the INTERSECT
// rows carry qvSqlSetUnion as their Operator, and InSqlite is false for EXCEPT ALL and INTERSECT
// ALL, which SQLite's grammar does not have.
struct TCase {
  const char* Keyword;  // "UNION", "EXCEPT ALL", ...
  uint8_t Operator;
  bool All;
  bool Intersect;
  bool InSqlite;
};
// The test picks a row with round % 6 and the column count with round / 6, so adding or removing a
// row means changing both sixes.
const TCase kCases[] = {
    {"UNION", qvSqlSetUnion, false, false, true},        {"UNION ALL", qvSqlSetUnion, true, false, true},
    {"EXCEPT", qvSqlSetExcept, false, false, true},      {"EXCEPT ALL", qvSqlSetExcept, true, false, false},
    {"INTERSECT", qvSqlSetUnion, false, true, true},     {"INTERSECT ALL", qvSqlSetUnion, true, true, false},
};

// The value goes between the quotes unescaped, which suits the only words RandomTable makes, x and
// X.
std::string Literal(const std::optional<std::string>& aValue, bool aText)
{
  if (!aValue)
    return "NULL";
  return aText ? "'" + *aValue + "'" : *aValue;
}

class SetOpsPeerTest : public SqlProxyTest {
 protected:
  TqvSqlDatabaseProxy* Proxy() { return GetSqlDatabaseProxy(static_cast<TqvServerDatabase*>(fDatabase), 2048, 0); }

  static TTable RandomTable(std::mt19937& aRandom, int aColumns)
  {
    // Zero to six rows, so empty operands occur too.
    TTable rows(aRandom() % 7);
    for (TValues& row : rows) {
      row.resize(size_t(aColumns));
      // One value in four stays NULL and the rest are 0, 1 or 2. So narrow a range makes repeats
      // within an operand and matches between operands frequent.
      if (aRandom() % 4)
        row[0] = std::to_string(aRandom() % 3);
      // The two words differ only in case, so an engine that folded case while matching rows would
      // disagree with the peers.
      if (aColumns > 1 && aRandom() % 4)
        row[1] = (aRandom() % 2) ? "x" : "X";
    }
    return rows;
  }

  TProxyPtr Ours(const TTable& aRows, int aColumns)
  {
    auto defs = std::make_unique<TqvSqlFieldDefList>();
    TqvSqlFieldDef a;
    a.Name = u"a";
    a.Type = qvtInt32;
    defs->AddField(std::move(a));
    if (aColumns > 1) {
      TqvSqlFieldDef b;
      b.Name = u"b";
      b.Type = qvtNullString;
      b.Units = 4;
      defs->AddField(std::move(b));
    }
    TProxyPtr table = Proxy()->CreateTempTable(nullptr, *defs);
    for (const TValues& row : aRows) {
      table->InitRecord();
      table->GetField(0)->SetValue(row[0] ? Variant(int32_t(std::stoi(*row[0]))) : Variant::Null(), false, true);
      if (aColumns > 1)
        table->GetField(1)->SetValue(row[1] ? Variant(platform::Utf8ToUtf16(*row[1])) : Variant::Null(), false,
                                     true);
      EXPECT_EQ(table->InsertRecord(false), 0);
    }
    return table;
  }

  static TTable Read(TqvSqlTableProxy& aTable)
  {
    TTable rows;
    aTable.FindMatching(false, true, [&] {
      TValues row;
      for (int32_t i = 0; i < aTable.GetFieldCount(); ++i) {
        Variant value;
        aTable.GetField(i)->GetValue(value);
        row.push_back(value.IsNull() ? std::nullopt
                                     : std::optional<std::string>(platform::Utf16ToUtf8(value.AsString())));
      }
      rows.push_back(row);
      return true;
    });
    // Set operations promise no row order, so every result is sorted before comparing, NULL first
    // as an empty optional. Repeated rows stay in, which is what tells the ALL forms from the
    // others.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  static std::string ValuesQuery(const TTable& aRows, int aColumns)
  {
    // A first row of NULLs typed by CAST keeps the column types when the
    // operand is empty; it is filtered out again.
    std::string text = "SELECT * FROM (SELECT CAST(NULL AS INTEGER) AS a";
    if (aColumns > 1)
      text += ", CAST(NULL AS TEXT) AS b";
    // k is 0 for the typing row and 1 for real rows. A one-column operand holding just 2 becomes
    // SELECT CAST(NULL AS INTEGER) AS a, 0 AS k UNION ALL SELECT 2, 1, and the filter k = 1 leaves
    // only the 2.
    text += ", 0 AS k";
    for (const TValues& row : aRows) {
      text += " UNION ALL SELECT " + Literal(row[0], false);
      if (aColumns > 1)
        text += ", " + Literal(row[1], true);
      text += ", 1";
    }
    text += ") AS s WHERE k = 1";
    return text;
  }
  // Selects a and b by name to drop k, so that the set operation compares just the operand's own
  // columns.
  static std::string Operand(const TTable& aRows, int aColumns)
  {
    return std::string("SELECT a") + (aColumns > 1 ? ", b" : "") + " FROM (" + ValuesQuery(aRows, aColumns) +
           ") AS o";
  }

  static TTable Sqlite(sqlite3* aDb, const std::string& aSql)
  {
    TTable rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(aDb, aSql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(aDb);
    // If preparing failed, statement is still null: the step then returns an error code instead of
    // a row, and the result is empty.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      TValues row;
      // Integers are read as text to match the strings of the other results. The text is copied at
      // once because SQLite's pointer lasts only until the next step.
      for (int i = 0; i < sqlite3_column_count(statement); ++i)
        row.push_back(sqlite3_column_type(statement, i) == SQLITE_NULL
                          ? std::nullopt
                          : std::optional<std::string>(
                                reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SetOpsPeerTest, EveryOperatorAgreesWithThePeers)
{
  // Without PostgreSQL the SQLite comparisons still run; the test reports itself skipped only at
  // the end.
  const bool withPg = TPgCluster::Available();
  std::optional<TPgCluster> pg;
  if (withPg)
    pg.emplace();
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  // A fixed seed gives the same operands on each run, so a failing round can be repeated.
  std::mt19937 random(2024);
  int sqliteChecks = 0, pgChecks = 0;
  // 48 rounds are six operators with one and two columns, four random pairs each. Round 7, for
  // example, is UNION ALL with 1 + 1 % 2 = 2 columns.
  for (int round = 0; round < 48; ++round) {
    const TCase& c = kCases[round % 6];
    const int columns = 1 + (round / 6) % 2;
    const TTable left = RandomTable(random, columns);
    const TTable right = RandomTable(random, columns);
    TProxyPtr first = Ours(left, columns);
    TProxyPtr second = Ours(right, columns);
    // The operand holds a bare pointer, so second must stay alive until the operation has run.
    const std::vector<TqvSqlSetOperand> operands{{c.Operator, c.All, second.get()}};
    TProxyPtr result = c.Intersect ? SqlRunIntersect(nullptr, *Proxy(), nullptr, *first, operands, u"")
                                   : SqlRunSetOperations(nullptr, *Proxy(), nullptr, *first, operands, u"");
    const TTable ours = Read(*result);
    const std::string sql = Operand(left, columns) + " " + c.Keyword + " " + Operand(right, columns);
    if (c.InSqlite) {
      EXPECT_EQ(ours, Sqlite(lite, sql)) << sql;
      ++sqliteChecks;
    }
    if (pg) {
      TTable peer;
      for (const auto& row : pg->Query(sql))
        peer.push_back(row);
      std::sort(peer.begin(), peer.end());
      EXPECT_EQ(ours, peer) << sql;
      ++pgChecks;
    }
  }
  sqlite3_close(lite);
  std::printf("set operations: %d rounds against SQLite, %d against PostgreSQL\n", sqliteChecks, pgChecks);
  if (!withPg)
    GTEST_SKIP() << TPgCluster::MissingMessage();
}

}  // namespace
}  // namespace SetOpsPeerCompare_test
}  // namespace quill::test
