// What the execution shortcuts must leave as it was: a stored function
// named like a column is found once it exists (the absent names a database
// remembers are forgotten), result tables built from the same definitions
// again and from other ones keep their own layouts, integer comparisons read
// from the record agree with SQLite (materialized and live), DISTINCT over
// integer columns keeps the order of the index over all columns, and a
// batch's variables are declared whatever the letter case of DECLARE.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/sql/engine/SqlBesideSqlite.h"

namespace quill::test {
namespace qvsqlExecShortcuts_test {
namespace {

class SqlExecShortcutsTest : public SqlBesideSqliteTest {
 protected:
  void SetUp() override
  {
    SqlBesideSqliteTest::SetUp();
    CreateTable(u"t", {{u"id", qvtInt32},
                       {u"s", qvtInt16},
                       {u"l", qvtInt64},
                       {u"b", qvtByte},
                       {u"w", qvtWord32},
                       {u"c", qvtNullString, 10}});
    ASSERT_NO_FATAL_FAILURE(
        Both("", "CREATE TABLE t (id INTEGER, s INTEGER, l INTEGER, b INTEGER, w INTEGER, c TEXT)"));
    for (int i = 1; i <= 40; ++i) {
      const std::string s = i % 6 == 0 ? "NULL" : std::to_string((i * 7) % 11 - 5);
      const std::string l = i % 9 == 0 ? "NULL" : std::to_string((int64_t(i) - 20) * 100000000000LL);
      const std::string b = std::to_string((i * 13) % 250);
      const std::string w = i % 4 == 0 ? "NULL" : std::to_string(2000000000 - i % 3);
      ASSERT_NO_FATAL_FAILURE(Both("INSERT INTO t (id, s, l, b, w, c) VALUES (" + std::to_string(i) + ", " + s + ", " +
                                   l + ", " + b + ", " + w + ", 'v" + std::to_string(i % 5) + "')"));
    }
  }
};

TEST_F(SqlExecShortcutsTest, StoredFunctionNamedLikeColumnIsFoundOnceCreated)
{
  EXPECT_EQ(Select(u"SELECT id FROM t WHERE id = 3"), (Rows{{u"3"}}));
  EXPECT_EQ(Select(u"SELECT id FROM t WHERE id = 3"), (Rows{{u"3"}}));
  ASSERT_EQ(Exec(u"CREATE FUNCTION id() RETURNS INTEGER RETURN 42"), u"done");
  EXPECT_EQ(Select(u"SELECT TOP 1 id FROM t"), (Rows{{u"42"}}));
  // A drop undone by a rolled-back block leaves the function, also after a
  // query inside the block found the name free.
  EXPECT_NE(Exec(u"BEGIN ATOMIC DROP FUNCTION id; SELECT id FROM t; SELECT * FROM nothere; END"), u"done");
  EXPECT_EQ(Select(u"SELECT TOP 1 id FROM t"), (Rows{{u"42"}}));
  ASSERT_EQ(Exec(u"DROP FUNCTION id"), u"done");
  EXPECT_EQ(Select(u"SELECT id FROM t WHERE id = 3"), (Rows{{u"3"}}));
}

// A batch declares its variables with DECLARE written in any letter case
// (a text without the word is not searched for declarations).
TEST_F(SqlExecShortcutsTest, VariablesAreDeclaredInAnyLetterCase)
{
  const struct {
    const char16_t* Text;
    const char16_t* Id;
  } cases[] = {
      {u"DECLARE v INTEGER; SET v = 2; SELECT id FROM t WHERE id = v", u"2"},
      {u"declare v integer; set v = 3; select id from t where id = v", u"3"},
      {u"DeClArE v INTEGER; SET v = 4; SELECT id FROM t WHERE id = v", u"4"},
      // The word at every offset within the eight units the search tests
      // at once.
      {u" declare v integer; set v = 2; select id from t where id = v", u"2"},
      {u"  DECLARE v INTEGER; SET v = 3; SELECT id FROM t WHERE id = v", u"3"},
      {u"   dEcLaRe v INTEGER; SET v = 4; SELECT id FROM t WHERE id = v", u"4"},
      {u"    Declare v INTEGER; SET v = 2; SELECT id FROM t WHERE id = v", u"2"},
      {u"     DECLARE v INTEGER; SET v = 3; SELECT id FROM t WHERE id = v", u"3"},
      {u"      declarE v INTEGER; SET v = 4; SELECT id FROM t WHERE id = v", u"4"},
      {u"       DECLARE v INTEGER; SET v = 2; SELECT id FROM t WHERE id = v", u"2"},
      {u"        declare v INTEGER; SET v = 3; SELECT id FROM t WHERE id = v", u"3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Select(c.Text), (Rows{{c.Id}})) << platform::Utf16ToUtf8(c.Text);
}

TEST_F(SqlExecShortcutsTest, ResultTablesKeepTheirLayoutsWhenBuiltAgain)
{
  struct TCase {
    const char16_t* Text;
    std::vector<std::u16string> Names;
    Rows Expected;
  };
  const TCase cases[] = {
      {u"SELECT id, c FROM t WHERE id = 2", {u"id", u"c"}, {{u"2", u"v2"}}},
      {u"SELECT id AS c, c AS id FROM t WHERE id = 2", {u"c", u"id"}, {{u"2", u"v2"}}},
      {u"SELECT l, s FROM t WHERE id = 2", {u"l", u"s"}, {{u"-1800000000000", u"-2"}}},
      {u"SELECT id, c FROM t WHERE id = 3", {u"id", u"c"}, {{u"3", u"v3"}}},
  };
  for (int round = 0; round < 2; ++round)
    for (const TCase& test : cases) {
      SCOPED_TRACE(platform::Utf16ToUtf8(test.Text));
      EXPECT_EQ(Select(test.Text), test.Expected);
      std::vector<std::u16string> names;
      for (int32_t f = 0; f < fQuery->Fields().Count(); ++f)
        names.push_back(fQuery->Fields()[f]->FieldName());
      EXPECT_EQ(names, test.Names);
    }
}

TEST_F(SqlExecShortcutsTest, IntegerComparisonsAgreeWithSqlite)
{
  const char* conditions[] = {
      "s < 0",        "s <= -2",      "s = 1",         "s <> 1",   "s > 2",           "s >= 5",
      "l < 0",        "l = 500000000000", "l >= -300000000000", "b > 100",  "b <= 13",   "w = 1999999999",
      "w > 1999999998", "w <> 2000000000", "s > 2.5",     "s < -1.5", "s BETWEEN -2 AND 2", "NOT (s > 0)",
      "l BETWEEN -200000000000 AND 200000000000",
      // Conjunctions whose later comparisons are first reached some rows
      // into the scan (the shortcut's ranges grow while it runs).
      "s > 2 AND b <= 100", "b > 100 AND s < 0 AND l < 0", "s >= 0 AND id > 30 AND c = 'v1'",
      "w <> 2000000000 AND s <= 0 AND b > 50",
  };
  for (const char* condition : conditions)
    for (bool live : {false, true}) {
      const std::string text = std::string("SELECT id FROM t WHERE ") + condition;
      Expect(text, text, AsSets, live);
    }
  // Parameters: new values in every run of the prepared statement.
  fQuery->Close();
  fQuery->SetRequestLive(false);
  fQuery->SetSQL(u"SELECT id FROM t WHERE s >= :low AND s < :high");
  fQuery->Prepare();
  for (int low = -6; low <= 6; low += 3) {
    SCOPED_TRACE(low);
    fQuery->Close();
    fQuery->Params().ParamByName(u"low")->SetAsInteger(low);
    fQuery->Params().ParamByName(u"high")->SetAsInteger(low + 4);
    fQuery->Open();
    const std::string lite = "SELECT id FROM t WHERE s >= " + std::to_string(low) + " AND s < " +
                             std::to_string(low + 4);
    EXPECT_EQ(SortedRows(ReadRows()), SortedRows(fLite.Select(lite)));
  }
}

TEST_F(SqlExecShortcutsTest, DistinctIntegersComeInIndexOrder)
{
  // The index over all columns orders NULL first, then ascending, as
  // SQLite's ORDER BY does.
  struct TCase {
    const char* Ours;
    const char* Theirs;
  };
  const TCase cases[] = {
      {"SELECT DISTINCT s FROM t", "SELECT DISTINCT s FROM t ORDER BY s"},
      {"SELECT DISTINCT w, s FROM t WHERE id > 10", "SELECT DISTINCT w, s FROM t WHERE id > 10 ORDER BY w, s"},
      {"SELECT DISTINCT l / 100000000000 FROM t", "SELECT DISTINCT l / 100000000000 FROM t ORDER BY 1"},
      {"SELECT DISTINCT s, b FROM t WHERE b < 90", "SELECT DISTINCT s, b FROM t WHERE b < 90 ORDER BY s, b"},
      {"SELECT DISTINCT c FROM t", "SELECT DISTINCT c FROM t ORDER BY c"},
  };
  for (const TCase& test : cases)
    Expect(test.Ours, test.Theirs, InOrder);
}

}  // namespace
}  // namespace qvsqlExecShortcuts_test
}  // namespace quill::test
