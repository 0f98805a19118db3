// CREATE TABLE ... AS (query) WITH [NO] DATA through a TqvQuery, against
// SQLite's CREATE TABLE ... AS on the same rows (in process): the new
// table has the query's columns in order, under the given names when
// there are any, and the query's rows (none with NO DATA); a second run is
// refused and changes nothing.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlQueryTestSupport.h"
#include "tests/engine/sql/engine/SqlitePeer.h"

namespace quill::test {
namespace qvsqlDataDefTableAs_test {
namespace {

class SqlCreateTableAsTest : public SqlQueryTest {
 protected:
  void SetUp() override
  {
    SqlQueryTest::SetUp();

    CreateTable(u"t", {{u"id", qvtInt32}, {u"a", qvtInt32}, {u"b", qvtNullString, 20}});
    Lite("CREATE TABLE t (id INTEGER, a INTEGER, b TEXT)");
    const char* words[] = {"apfel", "birne", "kiwi", "feige", "dattel"};
    for (int i = 1; i <= 30; ++i) {
      const std::string a = i % 4 == 0 ? "NULL" : std::to_string(i % 7);
      const std::string sql = "INSERT INTO t (id, a, b) VALUES (" + std::to_string(i) + ", " + a + ", '" +
                              words[i % 5] + "')";
      Lite(sql);
      Engine(sql);
    }
  }
  void Lite(const std::string& aSql) { fLite.Exec(aSql); }
  // Runs a statement without rows: "" or the message it raised.
  std::string Engine(const std::string& aSql)
  {
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    try {
      fQuery->ExecSQL();
    } catch (const platform::Exception& e) {
      return platform::Utf16ToUtf8(e.Message());
    }
    return "";
  }

  // The column names, then the rows of a query, on each side.
  Utf8Rows LiteRows(const std::string& aSql) { return fLite.SelectUtf8(aSql, TSqlitePeer::roNames); }
  Utf8Rows EngineRows(const std::string& aSql)
  {
    Utf8Rows rows;
    fQuery->Close();
    fQuery->SetSQL(platform::Utf8ToUtf16(aSql));
    fQuery->Open();
    std::vector<std::string> names;
    for (int32_t f = 0; f < fQuery->Fields().Count(); ++f)
      names.push_back(platform::Utf16ToUtf8(fQuery->Fields()[f]->FieldName()));
    rows.push_back(names);
    for (fQuery->First(); !fQuery->Eof(); fQuery->Next()) {
      std::vector<std::string> row;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f) {
        platform::TField* field = fQuery->Fields()[f];
        row.push_back(field->IsNull() ? "<null>" : platform::Utf16ToUtf8(field->GetAsString()));
      }
      rows.push_back(row);
    }
    fQuery->Close();
    return rows;
  }

  TSqlitePeer fLite;
};

TEST_F(SqlCreateTableAsTest, TheNewTableHoldsWhatSqlitesHolds)
{
  struct TCase {
    std::string Engine;
    std::string Lite;
    std::string Table;
    std::string OrderBy;
  };
  const TCase cases[] = {
      {"CREATE TABLE voll AS (SELECT id, b FROM t WHERE a > 3) WITH DATA",
       "CREATE TABLE voll AS SELECT id, b FROM t WHERE a > 3", "voll", "id"},
      {"CREATE TABLE leer AS (SELECT id, a, b FROM t) WITH NO DATA", "CREATE TABLE leer AS SELECT id, a, b FROM t WHERE 0",
       "leer", "id"},
      {"CREATE TABLE benannt (nr, wort) AS (SELECT id, b FROM t WHERE a IS NULL OR b = 'kiwi') WITH DATA",
       "CREATE TABLE benannt AS SELECT id AS nr, b AS wort FROM t WHERE a IS NULL OR b = 'kiwi'", "benannt", "nr"},
      {"CREATE TABLE rechnung AS (SELECT id, a * 2 AS doppelt FROM t WHERE id <= 10) WITH DATA",
       "CREATE TABLE rechnung AS SELECT id, a * 2 AS doppelt FROM t WHERE id <= 10", "rechnung", "id"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Engine);
    Lite(c.Lite);
    ASSERT_EQ(Engine(c.Engine), "");
    const std::string select = "SELECT * FROM " + c.Table + " ORDER BY " + c.OrderBy;
    const Utf8Rows expected = LiteRows(select);
    EXPECT_EQ(EngineRows(select), expected);
    // Again: the table exists; nothing changes.
    const std::string refusal = Engine(c.Engine);
    EXPECT_NE(refusal.find("\r\nError  at line 1, pos 14: A table named \"" + c.Table +
                           "\" already exists in the target database [$3CA0/15520]"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(EngineRows(select), expected);
  }
}

}  // namespace
}  // namespace qvsqlDataDefTableAs_test
}  // namespace quill::test
