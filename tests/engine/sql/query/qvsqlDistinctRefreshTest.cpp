// DISTINCT and COUNT-only GROUP BY that iterate the keys of an index over
// a derived table or a joined FROM item, inside scalar, IN and EXISTS
// sub-queries that read the outer row: the key iteration must see the rows
// of the current outer row, not those of the row before. Each query runs
// against SQLite in process, with and without indices, and twice as one
// prepared statement with the data changed in between.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"
#include "tests/engine/sql/query/OuterRowTablesTest.h"

namespace quill::test {
namespace qvsqlDistinctRefresh_test {
namespace {

class DistinctRefreshTest : public OuterRowTablesTest {
 protected:
  // The rows of the open query and whether its log shows the key
  // iteration along the index made for a temporary result.
  Rows ReadAndClose(bool& aIterated)
  {
    Rows rows = ReadRows();
    aIterated = std::any_of(fQuery->Log().begin(), fQuery->Log().end(), [](const std::u16string& aLine) {
      return aLine.find(u"Using index \"tempdistinctindex\" to iterate.") != std::u16string::npos;
    });
    fQuery->Close();
    return rows;
  }

  struct TCase {
    const char* Query;
    // SQLite's spelling where it differs.
    const char* Lite;
  };

  // Every query reads the outer row t inside the sub-query's FROM item, so
  // that item is refilled for each outer row; its DISTINCT or COUNT-only
  // grouping is what may iterate keys. Outer ORDER BY id fixes the order.
  static constexpr TCase kCases[] = {
      // Scalar: DISTINCT over a correlated derived table, counted outside.
      {"SELECT id, (SELECT COUNT(*) FROM (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d) e) "
       "FROM t ORDER BY id",
       nullptr},
      // Scalar: TOP over the distinct keys.
      {"SELECT id, (SELECT DISTINCT TOP 1 d.y FROM (SELECT y FROM s WHERE s.x = t.a AND y IS NOT NULL) d "
       "ORDER BY d.y) FROM t ORDER BY id",
       "SELECT id, (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a AND y IS NOT NULL) d "
       "ORDER BY d.y LIMIT 1) FROM t ORDER BY id"},
      // IN and EXISTS over the distinct words of the outer row.
      {"SELECT id FROM t WHERE b IN (SELECT e.y FROM (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d) "
       "e) ORDER BY id",
       nullptr},
      {"SELECT id FROM t WHERE EXISTS (SELECT * FROM (SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d) "
       "e WHERE e.y = 'birne') ORDER BY id",
       nullptr},
      // A joined FROM item whose ON reads the outer row.
      {"SELECT id, (SELECT DISTINCT TOP 1 s.y FROM s JOIN u ON u.id = s.id AND u.z = t.a ORDER BY s.y) "
       "FROM t ORDER BY id",
       "SELECT id, (SELECT DISTINCT s.y FROM s JOIN u ON u.id = s.id AND u.z = t.a ORDER BY s.y LIMIT 1) "
       "FROM t ORDER BY id"},
      {"SELECT id, (SELECT TOP 1 s.y FROM s JOIN u ON u.id = s.id AND u.z = t.a GROUP BY s.y ORDER BY s.y) "
       "FROM t ORDER BY id",
       "SELECT id, (SELECT s.y FROM s JOIN u ON u.id = s.id AND u.z = t.a GROUP BY s.y ORDER BY s.y LIMIT 1) "
       "FROM t ORDER BY id"},
  };

  // Each case against SQLite; returns how many of them iterated keys.
  int CompareAll(const char* aStage)
  {
    int iterated = 0;
    for (const TCase& c : kCases) {
      const std::string lite = c.Lite ? c.Lite : c.Query;
      const Rows expected = Lite(lite);
      EXPECT_FALSE(expected.empty()) << lite;
      fQuery->Close();
      fQuery->SetSQL(platform::Utf8ToUtf16(std::string("#V+ ") + c.Query));
      try {
        fQuery->Open();
      } catch (const std::exception& e) {
        ADD_FAILURE() << aStage << ": " << c.Query << ": " << e.what();
        continue;
      }
      bool keys = false;
      EXPECT_EQ(ReadAndClose(keys), expected) << aStage << ": " << c.Query;
      iterated += keys ? 1 : 0;
    }
    return iterated;
  }

};

TEST_F(DistinctRefreshTest, CorrelatedKeyIterationsSeeTheCurrentOuterRow)
{
  // The derived tables and joined items carry no index of their own: the
  // key iteration builds "tempdistinctindex" on them.
  EXPECT_GT(CompareAll("no indices"), 0);
  Both("CREATE INDEX sx ON s (x)");
  Both("CREATE INDEX sy ON s (y)");
  Both("CREATE INDEX uz ON u (z)");
  Both("CREATE INDEX uid ON u (id)");
  Both("CREATE INDEX ta ON t (a)");
  EXPECT_GT(CompareAll("indexed"), 0);
}

// One prepared statement per case, opened, the data changed, opened again:
// the second run sees the new rows.
TEST_F(DistinctRefreshTest, APreparedStatementRunAgainSeesChangedRows)
{
  std::vector<TCase> cases(std::begin(kCases), std::end(kCases));
  // Not correlated: the derived table is stale only between runs.
  cases.push_back({"SELECT DISTINCT d.y FROM (SELECT y FROM s WHERE x > 1) d ORDER BY d.y", nullptr});
  cases.push_back({"SELECT d.y, COUNT(*) FROM (SELECT y FROM s WHERE x > 1) d GROUP BY d.y ORDER BY d.y", nullptr});
  cases.push_back({"SELECT DISTINCT s.y FROM s JOIN u ON u.id = s.id AND u.z > 1 ORDER BY s.y", nullptr});
  const char* changes[] = {
      "UPDATE s SET y = 'zitrone' WHERE id IN (3, 6, 9, 12, 15)",
      "INSERT INTO s VALUES (31, 2, 'mango')",
      "INSERT INTO s VALUES (32, 4, 'mango')",
      "UPDATE u SET z = 3 WHERE id IN (2, 4, 6, 8, 10, 12, 14)",
      "DELETE FROM s WHERE id IN (1, 11, 21)",
  };
  int iterated = 0;
  for (const TCase& c : cases) {
    // Each case starts from the same rows.
    Both("DELETE FROM s");
    Both("DELETE FROM u");
    for (int i = 1; i <= 30; ++i) {
      const char* words[] = {"kiwi", "apfel", "birne", "feige", "kiwi", "dattel"};
      const std::string x = i % 8 == 0 ? "NULL" : std::to_string((i * 3) % 5);
      const std::string y = i % 6 == 0 ? "NULL" : "'" + std::string(words[(i * 5) % 6]) + "'";
      Both("INSERT INTO s VALUES (" + std::to_string(i) + ", " + x + ", " + y + ")");
      Both("INSERT INTO u VALUES (" + std::to_string(i) + ", " + (i % 9 == 0 ? "NULL" : std::to_string(i % 4)) +
           ")");
    }
    std::unique_ptr<TqvQuery, platform::TFreeObject> query(platform::Create<TqvQuery>(nullptr));
    query->SetName(u"Prepared");
    query->SetDatabase(fDatabaseComponent.get());
    query->SetSQL(platform::Utf8ToUtf16(std::string("#V+ ") + c.Query));
    query->Prepare();
    const std::string lite = c.Lite ? c.Lite : c.Query;
    for (int run = 0; run < 2; ++run) {
      if (run == 1)
        for (const char* change : changes)
          Both(change);
      const Rows expected = Lite(lite);
      try {
        query->Open();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "run " << run << ": " << c.Query << ": " << e.what();
        break;
      }
      Rows rows;
      for (query->First(); !query->Eof(); query->Next()) {
        std::vector<std::u16string> row;
        for (int32_t f = 0; f < query->Fields().Count(); ++f)
          if (platform::TField* field = query->Fields()[f]; field->Visible())
            row.push_back(field->IsNull() ? std::u16string(u"<null>") : field->GetAsString());
        rows.push_back(row);
      }
      if (run == 1 && std::any_of(query->Log().begin(), query->Log().end(), [](const std::u16string& aLine) {
            return aLine.find(u"Using index \"tempdistinctindex\" to iterate.") != std::u16string::npos;
          }))
        ++iterated;
      query->Close();
      EXPECT_EQ(rows, expected) << "run " << run << ": " << c.Query;
    }
  }
  EXPECT_GT(iterated, 0);
}

}  // namespace
}  // namespace qvsqlDistinctRefresh_test
}  // namespace quill::test
