// A generated set of single-table queries run on the engine and on SQLite
// (in process, the same rows): equal rows, in order where the query orders
// them totally, without and with fitting indices and with index use off.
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
#include "platform/DbFields.h"
#include "tests/engine/sql/engine/SqlEngineTestSupport.h"

namespace quill::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct TSqliteClose {
  void operator()(sqlite3* aDb) const { sqlite3_close(aDb); }
};

class SqlSelectSqliteTest : public SqlEngineTest {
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

    CreateTable(u"t", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtNullString, 20}, {u"c", qvtInt32}});
    Both("CREATE TABLE t (id INTEGER, a INTEGER, b TEXT, c INTEGER)", true);
    const char* words[] = {"apfel", "birne", "kiwi", "Kiwi", "feige", "APFEL", "dattel"};
    for (int i = 1; i <= 60; ++i) {
      const std::string a = i % 5 == 0 ? "NULL" : std::to_string(i % 7);
      const std::string b = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 3) % 7]) + "'";
      const std::string c = std::to_string((i * 37) % 11);
      Both("INSERT INTO t (id, a, b, c) VALUES (" + std::to_string(i) + ", " + a + ", " + b + ", " + c + ")", false);
    }
  }
  void TearDown() override
  {
    fQuery.reset();
    fDatabaseComponent.reset();
    fSessionComponent.reset();
    fLite.reset();
    SqlEngineTest::TearDown();
  }

  // Runs a statement without rows on both engines (SQLite only with
  // aLiteOnly).
  void Both(const std::string& aSql, bool aLiteOnly)
  {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(fLite.get(), aSql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    if (aLiteOnly)
      return;
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    fQuery->ExecSQL();
  }

  Rows Lite(const std::string& aSql)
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
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  Rows Engine(const std::string& aSql)
  {
    Rows rows;
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    fQuery->Open();
    for (fQuery->First(); !fQuery->Eof(); fQuery->Next()) {
      std::vector<std::string> row;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f) {
        platform::TField* field = fQuery->Fields()[f];
        // Hidden result columns (ORDER BY columns not selected) stay out.
        if (field->Visible())
          row.push_back(field->IsNull() ? "<null>" : platform::Utf16ToUtf8(field->GetAsString()));
      }
      rows.push_back(row);
    }
    fQuery->Close();
    return rows;
  }

  // One query in both dialects; aOrdered when its ORDER BY is total.
  struct TQuery {
    std::string Engine;
    std::string Lite;
    bool Ordered;
  };
  static std::vector<TQuery> Generate()
  {
    struct TPart {
      const char* Engine;
      const char* Lite;
    };
    const TPart wheres[] = {
        {"", ""},
        {" WHERE a > 3", " WHERE a > 3"},
        {" WHERE a = 2 OR b = 'kiwi'", " WHERE a = 2 OR b = 'kiwi'"},
        {" WHERE a IS NULL", " WHERE a IS NULL"},
        {" WHERE b >= 'b' AND c < 6", " WHERE b >= 'b' AND c < 6"},
        {" WHERE a BETWEEN 1 AND 3 AND b IS NOT NULL", " WHERE a BETWEEN 1 AND 3 AND b IS NOT NULL"},
    };
    const TPart orders[] = {
        {"", ""},
        {" ORDER BY a NULLS FIRST, id", " ORDER BY a NULLS FIRST, id"},
        {" ORDER BY a DESC NULLS LAST, id DESC", " ORDER BY a DESC NULLS LAST, id DESC"},
        {" ORDER BY c, a DESC NULLS FIRST, id", " ORDER BY c, a DESC NULLS FIRST, id"},
        {" ORDER BY b IGNORE CASE NULLS LAST, id", " ORDER BY b COLLATE NOCASE NULLS LAST, id"},
    };
    struct TTop {
      const char* Engine;
      const char* Lite;
    };
    const TTop tops[] = {{"", ""}, {"TOP 5 ", " LIMIT 5"}, {"TOP 4, 3 ", " LIMIT 4 OFFSET 2"}};
    std::vector<TQuery> queries;
    for (const TPart& where : wheres)
      for (const TPart& order : orders)
        for (const TTop& top : tops) {
          const bool ordered = order.Engine[0] != 0;
          // TOP without a total order picks rows the dialects need not agree on.
          if (top.Engine[0] && !ordered)
            continue;
          for (const char* columns : {"id, a, b", "id, a * 2 + c AS x, c"}) {
            queries.push_back({std::string("SELECT ") + top.Engine + columns + " FROM t" + where.Engine + order.Engine,
                               std::string("SELECT ") + columns + " FROM t" + where.Lite + order.Lite + top.Lite,
                               ordered});
          }
        }
    // DISTINCT, ordered by every selected column.
    for (const TPart& where : wheres) {
      queries.push_back({std::string("SELECT DISTINCT a, c FROM t") + where.Engine + " ORDER BY a NULLS FIRST, c",
                         std::string("SELECT DISTINCT a, c FROM t") + where.Lite + " ORDER BY a NULLS FIRST, c", true});
      queries.push_back({std::string("SELECT DISTINCT c FROM t") + where.Engine,
                         std::string("SELECT DISTINCT c FROM t") + where.Lite, false});
      queries.push_back({std::string("SELECT DISTINCT TOP 3 a FROM t") + where.Engine + " ORDER BY a DESC NULLS LAST",
                         std::string("SELECT DISTINCT a FROM t") + where.Lite + " ORDER BY a DESC NULLS LAST LIMIT 3",
                         true});
    }
    return queries;
  }

  void CompareAll(const std::string& aPrefix)
  {
    for (const TQuery& query : Generate()) {
      SCOPED_TRACE(aPrefix + query.Engine);
      Rows mine;
      try {
        mine = Engine(aPrefix + query.Engine);
      } catch (const platform::Exception& e) {
        ADD_FAILURE() << platform::Utf16ToUtf8(e.Message());
        continue;
      }
      Rows theirs = Lite(query.Lite);
      if (!query.Ordered) {
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
      }
      EXPECT_EQ(mine, theirs);
    }
  }

  std::unique_ptr<TqvSession, platform::TFreeObject> fSessionComponent;
  std::unique_ptr<TqvDatabase, platform::TFreeObject> fDatabaseComponent;
  std::unique_ptr<TqvQuery, platform::TFreeObject> fQuery;
  std::unique_ptr<sqlite3, TSqliteClose> fLite;
};

TEST_F(SqlSelectSqliteTest, GeneratedQueriesGiveSqlitesRows)
{
  CompareAll("");
  Both("CREATE INDEX ByA ON t (a)", false);
  Both("CREATE INDEX ByBC ON t (b, c)", false);
  Both("CREATE UNIQUE INDEX ById ON t (id)", false);
  CompareAll("");
  CompareAll("#I- ");
}

}  // namespace
}  // namespace quill::test
