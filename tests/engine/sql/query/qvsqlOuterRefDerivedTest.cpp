// Outer references inside derived tables and joins that sit inside scalar,
// IN and EXISTS sub-queries: joins whose ON reads the outer row, grouping
// and DISTINCT over such items, nested one and two levels deep. Every query
// runs against SQLite in process, with and without indices, and must give
// its rows (and never take the process down).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SysUtils.h"
#include "tests/engine/sql/query/OuterRowTablesTest.h"

namespace quill::test {
namespace qvsqlOuterRefDerived_test {
namespace {

class OuterRefDerivedTest : public OuterRowTablesTest {
 protected:
  // Runs one query on both engines and compares the rows; `aLite` is
  // SQLite's spelling where it differs (TOP n against LIMIT n). Returns
  // whether SQLite found a row with a value other than NULL.
  bool Compare(const std::string& aQuery, const std::string& aLite, const char* aStage)
  {
    const Rows expected = Lite(aLite.empty() ? aQuery : aLite);
    bool found = false;
    for (const auto& row : expected)
      for (const auto& value : row)
        found = found || value != u"<null>";
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aQuery));
    try {
      fQuery->Open();
    } catch (const std::exception& e) {
      ADD_FAILURE() << aStage << ": " << aQuery << ": " << e.what();
      return found;
    }
    EXPECT_EQ(ReadRows(), expected) << aStage << ": " << aQuery;
    fQuery->Close();
    return found;
  }

  void Indices()
  {
    Both("CREATE INDEX sx ON s (x)");
    Both("CREATE INDEX sy ON s (y)");
    Both("CREATE INDEX uz ON u (z)");
    Both("CREATE INDEX uid ON u (id)");
    Both("CREATE INDEX ta ON t (a)");
  }

};

// The three shapes that failed: a correlated join inside a derived table
// inside IN (a crash), the same under COUNT(*) in a scalar sub-query (a
// refused open of an unnamed table), and a grouped correlated derived table
// (the outer column not found).
TEST_F(OuterRefDerivedTest, CorrelatedJoinAndGroupingInsideDerivedTables)
{
  struct TCase {
    const char* Query;
    const char* Lite;
  };
  const TCase cases[] = {
      {"SELECT id FROM t WHERE b IN (SELECT e.y FROM (SELECT DISTINCT s.y FROM s JOIN u ON u.id = s.id "
       "AND u.z = t.a) e) ORDER BY id",
       nullptr},
      {"SELECT id, (SELECT COUNT(*) FROM (SELECT DISTINCT s.y FROM s JOIN u ON u.id = s.id AND u.z = t.a) e) "
       "FROM t ORDER BY id",
       nullptr},
      {"SELECT id, (SELECT TOP 1 d.y FROM (SELECT y FROM s WHERE s.x = t.a) d GROUP BY d.y ORDER BY d.y) "
       "FROM t ORDER BY id",
       "SELECT id, (SELECT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d GROUP BY d.y ORDER BY d.y LIMIT 1) "
       "FROM t ORDER BY id"},
      {"SELECT id, (SELECT COUNT(*) FROM (SELECT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d GROUP BY d.y) e) "
       "FROM t ORDER BY id",
       nullptr},
      {"SELECT id FROM t WHERE b IN (SELECT e.y FROM (SELECT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d "
       "GROUP BY d.y) e) ORDER BY id",
       nullptr},
      {"SELECT id FROM t WHERE EXISTS (SELECT * FROM (SELECT d.y FROM (SELECT y FROM s WHERE s.x = t.a) d "
       "GROUP BY d.y) e WHERE e.y = 'birne') ORDER BY id",
       nullptr},
  };
  for (const char* stage : {"no indices", "indexed"}) {
    if (std::string(stage) == "indexed")
      Indices();
    for (const TCase& c : cases)
      EXPECT_TRUE(Compare(c.Query, c.Lite ? c.Lite : "", stage)) << "no rows to compare: " << c.Query;
  }
}

// Generated shapes: an inner FROM item (a correlated derived table, a join
// whose ON reads the outer row, their grouped and DISTINCT forms), wrapped
// once more in a derived table or not, under a scalar, IN or EXISTS
// sub-query, reading t at depth 1 or from a sub-query two levels down.
TEST_F(OuterRefDerivedTest, GeneratedNestingsMatchSqlite)
{
  // The inner items; "%O" stands for the outer column they read.
  const std::vector<std::string> items = {
      "(SELECT y FROM s WHERE s.x = %O) d",
      "(SELECT DISTINCT y FROM s WHERE s.x = %O) d",
      "(SELECT y FROM s WHERE s.x = %O GROUP BY y) d",
      "(SELECT s.y AS y FROM s JOIN u ON u.id = s.id AND u.z = %O) d",
      "(SELECT DISTINCT s.y AS y FROM s JOIN u ON u.id = s.id AND u.z = %O) d",
      "(SELECT s.y AS y FROM s JOIN u ON u.id = s.id AND u.z = %O GROUP BY s.y) d",
      "(SELECT y FROM (SELECT y FROM s WHERE s.x = %O) d0 GROUP BY y) d",
      "(SELECT DISTINCT y FROM (SELECT s.y AS y FROM s JOIN u ON u.id = s.id AND u.z = %O) d0) d",
      "(SELECT MAX(y) AS y FROM s WHERE s.x = %O) d",
      "(SELECT y, COUNT(*) AS c FROM s JOIN u ON u.id = s.id AND u.z = %O GROUP BY y) d",
  };
  auto fill = [](std::string aText, const std::string& aOuter) {
    for (size_t p; (p = aText.find("%O")) != std::string::npos;)
      aText.replace(p, 2, aOuter);
    return aText;
  };
  struct TQuery {
    std::string Ours;
    std::string Lite;
  };
  std::vector<TQuery> queries;
  for (const std::string& item : items) {
    for (bool wrap : {false, true}) {
      for (int depth : {1, 2}) {
        // At depth 2 the item sits in a sub-query of a sub-query of t and
        // still reads t.a.
        const std::string from = fill(wrap ? "(SELECT DISTINCT d.y AS y FROM " + item + ") d" : item, "t.a");
        const std::string inner = "SELECT d.y FROM " + from;
        auto nest = [&](const std::string& aSub) {
          return depth == 1 ? aSub : "SELECT v.id FROM s v WHERE v.id < 6 AND v.y IN (" + aSub + ")";
        };
        const std::string in = "SELECT id FROM t WHERE " + std::string(depth == 1 ? "b" : "id") + " IN (" +
                               nest(inner) + ") ORDER BY id";
        queries.push_back({in, in});
        const std::string exists = "SELECT id FROM t WHERE EXISTS (" + nest(inner + " WHERE d.y = 'kiwi'") +
                                   ") ORDER BY id";
        queries.push_back({exists, exists});
        if (depth == 1) {
          const std::string count = "SELECT id, (SELECT COUNT(*) FROM " + from + ") FROM t ORDER BY id";
          queries.push_back({count, count});
          queries.push_back({"SELECT id, (SELECT TOP 1 d.y FROM " + from + " ORDER BY d.y) FROM t ORDER BY id",
                             "SELECT id, (SELECT d.y FROM " + from + " ORDER BY d.y LIMIT 1) FROM t ORDER BY id"});
        } else {
          const std::string count = "SELECT id, (SELECT COUNT(*) FROM s v WHERE v.id < 6 AND v.y IN (" + inner +
                                    ")) FROM t ORDER BY id";
          queries.push_back({count, count});
        }
      }
    }
  }
  for (const char* stage : {"no indices", "indexed"}) {
    if (std::string(stage) == "indexed")
      Indices();
    size_t withRows = 0;
    for (const TQuery& q : queries)
      withRows += Compare(q.Ours, q.Lite, stage) ? 1 : 0;
    // Every shape finds rows on this data, so no comparison is of two
    // empty results.
    EXPECT_EQ(withRows, queries.size()) << stage;
  }
}

}  // namespace
}  // namespace qvsqlOuterRefDerived_test
}  // namespace quill::test
