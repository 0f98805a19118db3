// Two-table equi-joins (INNER, LEFT, RIGHT, FULL; filters on either side;
// NULL and repeated keys on both sides; German text keys; TOP n and TOP n, s)
// forced through the hash join, and run as the plain nested loop (#I-):
// both give SQLite's rows on the same data.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataset/qvdb.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbQuery.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/foundation/qvllException.h"
#include "engine/sql/query/qvsqlRowBuilder.h"
#include "platform/DbFields.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct TSqliteClose {
  void operator()(sqlite3* aDb) const { sqlite3_close(aDb); }
};

class SqlHashJoinSqliteTest : public SqlEngineTest {
 protected:
  void SetUp() override
  {
    SqlEngineTest::SetUp();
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
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    fLite.reset(db);

    // Texts under the German locale; the join compares them as stored, as
    // SQLite does.
    Mine("CREATE TABLE l DEFAULT LOCALE 1031 (id INTEGER, k INTEGER, t VARCHAR(12), v INTEGER)");
    Mine("CREATE TABLE r DEFAULT LOCALE 1031 (id INTEGER, k INTEGER, t VARCHAR(12), w INTEGER)");
    Lite("CREATE TABLE l (id INTEGER, k INTEGER, t TEXT, v INTEGER)");
    Lite("CREATE TABLE r (id INTEGER, k INTEGER, t TEXT, w INTEGER)");
    const char* words[] = {"apfel", "Apfel", "\xC3\xA4pfel", "birne", "Birne", "kiwi", "feige", "\xC3\xA4hre"};
    const auto text = [&](int aIndex, bool aNull) {
      return aNull ? std::string("NULL") : "'" + std::string(words[aIndex % 8]) + "'";
    };
    // Keys repeat on both sides; some are NULL and some find no partner.
    for (int i = 1; i <= 40; ++i)
      Both("INSERT INTO l (id, k, t, v) VALUES (" + std::to_string(i) + ", " +
           (i % 6 == 0 ? "NULL" : std::to_string(i % 7)) + ", " + text(i * 3, i % 9 == 0) + ", " +
           std::to_string(i % 5) + ")");
    for (int i = 1; i <= 60; ++i)
      Both("INSERT INTO r (id, k, t, w) VALUES (" + std::to_string(i) + ", " +
           (i % 7 == 0 ? "NULL" : std::to_string(i % 9)) + ", " + text(i * 5, i % 8 == 0) + ", " +
           std::to_string(i % 4) + ")");
  }
  void TearDown() override
  {
    fQuery.reset();
    fDatabaseComponent.reset();
    fSessionComponent.reset();
    fLite.reset();
    SqlEngineTest::TearDown();
  }

  void Lite(const std::string& aSql)
  {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(fLite.get(), aSql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
  }
  void Mine(const std::string& aSql)
  {
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    fQuery->ExecSQL();
  }
  void Both(const std::string& aSql)
  {
    Lite(aSql);
    Mine(aSql);
  }

  Rows LiteRows(const std::string& aSql)
  {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(fLite.get(), aSql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(fLite.get()) << ": " << aSql;
    if (!statement)
      return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* value = sqlite3_column_text(statement, i);
        row.push_back(value ? reinterpret_cast<const char*>(value) : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  Rows MyRows(const std::string& aSql)
  {
    Rows rows;
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    fQuery->Open();
    for (fQuery->First(); !fQuery->Eof(); fQuery->Next()) {
      std::vector<std::string> row;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f) {
        platform::TField* field = fQuery->Fields()[f];
        if (field->Visible())
          row.push_back(field->IsNull() ? "<null>" : platform::Utf16ToUtf8(field->GetAsString()));
      }
      rows.push_back(row);
    }
    fQuery->Close();
    return rows;
  }

  struct TQuery {
    std::string Sql;      // both dialects but TOP
    std::string Top;      // the engine's TOP
    std::string Limit;    // SQLite's LIMIT
    bool Ordered = false; // a total ORDER BY
  };
  static std::vector<TQuery> Generate()
  {
    const char* keys[] = {"l.k = r.k", "l.t = r.t", "r.k = l.k AND l.t = r.t"};
    std::vector<TQuery> queries;
    for (const char* key : keys) {
      const std::string on(key);
      // Filters in ON restrict the joined rows (never the preserved side's);
      // a WHERE filters the joined result.
      const std::string froms[] = {
          "FROM l, r WHERE " + on,
          "FROM l, r WHERE " + on + " AND l.v > 1 AND r.w < 3",
          "FROM l INNER JOIN r ON " + on,
          "FROM l INNER JOIN r ON " + on + " AND r.w = 2",
          "FROM l INNER JOIN r ON " + on + " WHERE l.v >= 2",
          "FROM l LEFT JOIN r ON " + on,
          "FROM l LEFT JOIN r ON " + on + " AND r.w < 2",
          "FROM l LEFT JOIN r ON " + on + " WHERE r.w IS NULL",
          "FROM l RIGHT JOIN r ON " + on,
          "FROM l RIGHT JOIN r ON " + on + " AND l.v > 2",
          "FROM l FULL JOIN r ON " + on,
          "FROM l FULL JOIN r ON " + on + " WHERE l.v = 1 OR r.w = 1",
      };
      for (const std::string& from : froms) {
        const std::string select = "SELECT l.id, r.id, l.k, r.k, l.t, r.t ";
        queries.push_back({select + from, "", "", false});
        const std::string order = " ORDER BY l.id NULLS FIRST, r.id NULLS FIRST";
        queries.push_back({select + from + order, "TOP 5 ", " LIMIT 5", true});
        queries.push_back({select + from + order, "TOP 4, 3 ", " LIMIT 4 OFFSET 2", true});
      }
    }
    return queries;
  }

  // Every query on the engine with aPrefix, against SQLite; returns how many
  // of them the hash join produced.
  int64_t CompareAll(const std::string& aPrefix)
  {
    int64_t hashed = 0;
    for (const TQuery& query : Generate()) {
      std::string mine = query.Sql;
      mine.insert(std::string("SELECT ").size(), query.Top);
      SCOPED_TRACE(aPrefix + mine);
      Rows engineRows;
      const int64_t before = SqlHashJoinTestHooks().CompletedRuns;
      try {
        engineRows = MyRows(aPrefix + mine);
      } catch (const platform::Exception& e) {
        ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        continue;
      }
      if (SqlHashJoinTestHooks().CompletedRuns > before)
        ++hashed;
      Rows liteRows = LiteRows(query.Sql + query.Limit);
      if (!query.Ordered) {
        std::sort(engineRows.begin(), engineRows.end());
        std::sort(liteRows.begin(), liteRows.end());
      }
      EXPECT_EQ(engineRows, liteRows);
    }
    return hashed;
  }

  std::unique_ptr<TqvSession, platform::TFreeObject> fSessionComponent;
  std::unique_ptr<TqvDatabase, platform::TFreeObject> fDatabaseComponent;
  std::unique_ptr<TqvQuery, platform::TFreeObject> fQuery;
  std::unique_ptr<sqlite3, TSqliteClose> fLite;
};

TEST_F(SqlHashJoinSqliteTest, EquiJoinsGiveSqlitesRowsThroughTheHashJoinAndTheNestedLoop)
{
  const size_t queries = Generate().size();
  {
    TqvSqlJoinStrategyScope hash(TqvSqlJoinStrategy::Hash);
    EXPECT_EQ(CompareAll(""), int64_t(queries));
    // With an index on a join column the hash join still gives the rows.
    Both("CREATE INDEX ByK ON r (k)");
    EXPECT_EQ(CompareAll(""), int64_t(queries));
  }
  // Whatever the engine chooses by itself.
  CompareAll("");
  // The plain nested loop: no join strategy, no key access.
  EXPECT_EQ(CompareAll("#I- "), 0);
}

}  // namespace
}  // namespace quill::test
