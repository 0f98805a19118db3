// Query trees come back from their stored form and from their copies: every
// query statement of the conformance files select1 to select3 (read in
// place) that the grammar accepts, and a generated set of FROM items, joins
// and set operations. Each tree read back from its stream and each clone is
// IsEqual to the original and prints the same text; a printed text that
// the grammar reads parses to an equal tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlPSM.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"

namespace quill {
namespace qvsqlTableExpRoundTrip_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The query texts of one conformance file: a record's SQL runs from the
// line after "query ..." to a blank line or "----".
std::vector<std::u16string> QueryTexts(const std::filesystem::path& aFile)
{
  std::vector<std::u16string> texts;
  std::ifstream in(aFile);
  std::string line;
  std::string sql;
  bool inSql = false;
  auto flush = [&] {
    if (inSql && !sql.empty())
      texts.push_back(platform::Utf8ToUtf16(sql));
    inSql = false;
    sql.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (inSql) {
      if (line.empty() || line == "----")
        flush();
      else
        sql += (sql.empty() ? "" : "\n") + line;
      continue;
    }
    if (line.starts_with("query "))
      inSql = true;
  }
  flush();
  return texts;
}

// A parsed batch with the token list and text it refers into.
struct TParsed {
  std::u16string Text;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;

  // The single query statement of the batch; nullptr when the text does
  // not parse or build to one.
  TqvSqlTableExp* Query() const
  {
    if (!Batch || Batch->GetStatementCount() != 1)
      return nullptr;
    return dynamic_cast<TqvSqlTableExp*>(Batch->GetStatement(0));
  }
};

std::unique_ptr<TParsed> Parse(std::u16string aText)
{
  auto parsed = std::make_unique<TParsed>();
  parsed->Text = std::move(aText);
  TqvSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(parsed->Text.data(), static_cast<int32_t>(parsed->Text.size()), parsed->Tokens, false))
    return parsed;
  TqvSQLParser parser(parsed->Tokens.get());
  if (!parser.Parse())
    return parsed;
  try {
    parser.Build();
  } catch (const EqvBaseException&) {
    return parsed;
  }
  parsed->Batch = parser.TakeResult();
  return parsed;
}

TqvSqlNodePtr ThroughStream(const TqvSqlNode& aNode)
{
  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
  }
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  TqvSqlNodePtr copy = reader.ReadNode(nullptr);
  EXPECT_EQ(stream.Position(), stream.Size());
  return copy;
}

// What the printed text of a query must give when parsed again.
enum class TReparse {
  // Nothing: the text form leaves out a table function (it prints as
  // nothing) or the column list of a named table.
  None,
  // A query statement.
  Parses,
  // A query statement of the same text and, without joins, an equal tree (a
  // joined FROM item prints in parentheses, which read back as a nested
  // table expression around the join; a select-list item prints in
  // parentheses, which a second parse keeps as one more level, so only
  // queries of "*" lists print to an equal tree).
  SameText,
};

// Checks one query; false when the text is no query statement.
bool CheckRoundTrips(const std::u16string& aText, TReparse aReparse)
{
  std::unique_ptr<TParsed> parsed = Parse(aText);
  TqvSqlTableExp* query = parsed->Query();
  if (!query)
    return false;
  SCOPED_TRACE(Utf8(aText));
  const std::u16string text = query->ToString();

  TqvSqlNodePtr streamed = ThroughStream(*query);
  EXPECT_TRUE(streamed->IsEqual(*query));
  EXPECT_TRUE(query->IsEqual(*streamed));
  EXPECT_EQ(Utf8(streamed->ToString()), Utf8(text));

  TqvSqlNodePtr clone = query->Clone(nullptr);
  EXPECT_TRUE(clone->IsEqual(*query));
  EXPECT_EQ(Utf8(clone->ToString()), Utf8(text));

  if (aReparse == TReparse::None)
    return true;
  std::unique_ptr<TParsed> reparsed = Parse(text);
  TqvSqlTableExp* again = reparsed->Query();
  EXPECT_TRUE(again) << Utf8(text);
  if (again && aReparse == TReparse::SameText) {
    EXPECT_EQ(Utf8(again->ToString()), Utf8(text));
    if (text.find(u" JOIN ") == std::u16string::npos)
      EXPECT_TRUE(again->IsEqual(*query)) << Utf8(text);
  }
  return true;
}

TEST(SqlTableExpRoundTrip, ConformanceQueriesComeBackEqual)
{
  const std::filesystem::path folder = test::SqlCorpusFolder(QUILL_SQL_TEST_SOURCE_DIR);
  if (folder.empty())
    GTEST_SKIP() << "conformance files not found";
  int32_t checked = 0;
  int32_t texts = 0;
  for (const char* name : {"select1.test", "select2.test", "select3.test"}) {
    for (const std::u16string& text : QueryTexts(folder / name)) {
      ++texts;
      if (CheckRoundTrips(text, TReparse::Parses))
        ++checked;
    }
  }
  // Nearly every query of these files is one our grammar reads.
  EXPECT_GT(texts, 3000);
  EXPECT_GT(checked, texts * 9 / 10) << checked << " of " << texts;
}

TEST(SqlTableExpRoundTrip, GeneratedFromItemsJoinsAndSetOperationsComeBackEqual)
{
  // Join operands; column-name lists stand only on whole FROM items.
  const std::u16string items[] = {
      u"t",
      u"db.t AS x",
      u"(SELECT * FROM u) AS d",
      u"(SELECT * FROM u UNION SELECT * FROM v) e",
      u"TABLE(f(1, 'a')) AS r",
  };
  const std::u16string fromItems[] = {u"z", u"t y (p, q)", u"(SELECT * FROM u) d2 (c)"};
  const std::u16string joins[] = {
      u"{L} CROSS JOIN {R}",          u"{L} JOIN {R} ON {L1}.a = {R1}.a", u"{L} NATURAL LEFT JOIN {R}",
      u"{L} RIGHT OUTER JOIN {R} USING (a, b)", u"{L} FULL JOIN {R} ON 1 = 1 JOIN w USING (c)",
  };
  const std::u16string tails[] = {
      u"", u" UNION ALL SELECT * FROM w", u" EXCEPT SELECT * FROM w INTERSECT ALL SELECT * FROM v",
  };
  auto replace = [](std::u16string aText, std::u16string_view aKey, std::u16string_view aValue) {
    for (size_t at = aText.find(aKey); at != std::u16string::npos; at = aText.find(aKey, at + aValue.size()))
      aText.replace(at, aKey.size(), aValue);
    return aText;
  };
  int32_t checked = 0;
  size_t next = 0;
  for (const std::u16string& left : items)
    for (const std::u16string& right : items)
      for (const std::u16string& join : joins)
        for (const std::u16string& tail : tails) {
          if (left == right)
            continue;
          std::u16string from = replace(replace(join, u"{L}", left), u"{R}", right);
          from = replace(replace(from, u"{L1}", u"l"), u"{R1}", u"r");
          const std::u16string text = u"SELECT * FROM " + from + u", " + fromItems[next++ % 3] + tail;
          const bool printable = text.find(u"TABLE(") == std::u16string::npos &&
                                 text.find(u"(p, q)") == std::u16string::npos;
          EXPECT_TRUE(CheckRoundTrips(text, printable ? TReparse::SameText : TReparse::None)) << Utf8(text);
          ++checked;
        }
  EXPECT_EQ(checked, 5 * 4 * 5 * 3);
}

// The printed forms of joins and set operations: a joined FROM item in
// parentheses, the kind words with OUTER (INNER for a plain JOIN), NATURAL
// before the kind, ON and USING after the right operand, each set operator
// between blanks with " ALL " behind it; the node stream keeps the text.
TEST(SqlTableExpRoundTrip, JoinsAndSetOperationsPrintTheirTextForms)
{
  const std::pair<std::u16string_view, std::string_view> cases[] = {
      {u"SELECT * FROM t CROSS JOIN u", "SELECT * FROM (  t CROSS JOIN  u)"},
      {u"SELECT * FROM t JOIN u ON t.a = u.a", "SELECT * FROM (  t INNER JOIN u ON t.a = u.a)"},
      {u"SELECT * FROM t INNER JOIN u USING (a, b)", "SELECT * FROM (  t INNER JOIN u USING ( a,  b))"},
      {u"SELECT * FROM t LEFT JOIN u ON t.a = u.a", "SELECT * FROM (  t LEFT OUTER JOIN u ON t.a = u.a)"},
      {u"SELECT * FROM t RIGHT OUTER JOIN u USING (a)", "SELECT * FROM (  t RIGHT OUTER JOIN u USING ( a))"},
      {u"SELECT * FROM t FULL JOIN u ON t.a = u.a", "SELECT * FROM (  t FULL OUTER JOIN u ON t.a = u.a)"},
      {u"SELECT * FROM t NATURAL JOIN u", "SELECT * FROM (  t NATURAL INNER JOIN u)"},
      {u"SELECT * FROM t NATURAL FULL JOIN u", "SELECT * FROM (  t NATURAL FULL OUTER JOIN u)"},
      {u"SELECT a FROM t UNION SELECT a FROM u", "SELECT ( a) FROM t UNION SELECT ( a) FROM u"},
      {u"SELECT a FROM t UNION ALL SELECT a FROM u", "SELECT ( a) FROM t UNION  ALL SELECT ( a) FROM u"},
      {u"SELECT a FROM t EXCEPT SELECT a FROM u", "SELECT ( a) FROM t EXCEPT SELECT ( a) FROM u"},
      {u"SELECT a FROM t EXCEPT ALL SELECT a FROM u", "SELECT ( a) FROM t EXCEPT  ALL SELECT ( a) FROM u"},
      {u"SELECT a FROM t INTERSECT SELECT a FROM u", "SELECT ( a) FROM t INTERSECT SELECT ( a) FROM u"},
      {u"SELECT a FROM t INTERSECT ALL SELECT a FROM u UNION SELECT a FROM v", "SELECT ( a) FROM t INTERSECT  ALL SELECT ( a) FROM u UNION SELECT ( a) FROM v"},
  };
  for (const auto& [text, printed] : cases) {
    SCOPED_TRACE(Utf8(text));
    std::unique_ptr<TParsed> parsed = Parse(std::u16string(text));
    ASSERT_TRUE(parsed->Query());
    EXPECT_EQ(Utf8(parsed->Query()->ToString()), printed);
    EXPECT_EQ(Utf8(ThroughStream(*parsed->Query())->ToString()), printed);
  }
}

TEST(SqlTableExpRoundTrip, DifferencesAreSeen)
{
  const std::pair<std::u16string_view, std::u16string_view> pairs[] = {
      {u"SELECT * FROM t x", u"SELECT * FROM t y"},
      {u"SELECT * FROM d.t", u"SELECT * FROM e.t"},
      {u"SELECT * FROM a JOIN b ON a.i = b.i", u"SELECT * FROM a LEFT JOIN b ON a.i = b.i"},
      {u"SELECT * FROM a NATURAL JOIN b", u"SELECT * FROM a JOIN b USING (i)"},
      {u"SELECT * FROM a JOIN b USING (i)", u"SELECT * FROM a JOIN b USING (j)"},
      {u"SELECT * FROM t (p)", u"SELECT * FROM t (q)"},
      {u"SELECT a FROM t UNION SELECT a FROM u", u"SELECT a FROM t UNION ALL SELECT a FROM u"},
      {u"SELECT a FROM t UNION SELECT a FROM u", u"SELECT a FROM t EXCEPT SELECT a FROM u"},
      {u"SELECT a FROM t INTERSECT SELECT a FROM u", u"SELECT a FROM t INTERSECT ALL SELECT a FROM u"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(Utf8(first));
    std::unique_ptr<TParsed> a = Parse(std::u16string(first));
    std::unique_ptr<TParsed> b = Parse(std::u16string(second));
    ASSERT_TRUE(a->Query() && b->Query());
    EXPECT_FALSE(a->Query()->IsEqual(*b->Query()));
    EXPECT_TRUE(a->Query()->IsEqual(*Parse(std::u16string(first))->Query()));
  }
  // Names compare ignoring case.
  EXPECT_TRUE(Parse(u"SELECT * FROM T X JOIN u USING (I)")->Query()->IsEqual(
      *Parse(u"SELECT * FROM t x JOIN U USING (i)")->Query()));
}

// A routine call as a set operand (TABLE(f(...))) is copied and compared
// with its qualifier, name and arguments.
TEST(SqlTableExpRoundTrip, RoutineCallOperandsComeBackEqualAndDifferencesAreSeen)
{
  const std::u16string texts[] = {
      u"SELECT a FROM t UNION TABLE(f(1, 'a'))",
      u"SELECT * FROM (TABLE(f(2 + 3)) UNION ALL SELECT * FROM v) e",
      u"SELECT * FROM (SELECT * FROM u INTERSECT TABLE(g())) d WHERE d.a > 1",
  };
  for (const std::u16string& text : texts)
    EXPECT_TRUE(CheckRoundTrips(text, TReparse::None)) << Utf8(text);

  const std::pair<std::u16string_view, std::u16string_view> pairs[] = {
      {u"SELECT a FROM t UNION TABLE(f(1))", u"SELECT a FROM t UNION TABLE(f(2))"},
      {u"SELECT a FROM t UNION TABLE(f(1))", u"SELECT a FROM t UNION TABLE(g(1))"},
      {u"SELECT a FROM t UNION TABLE(f(1))", u"SELECT a FROM t UNION TABLE(f(1, 2))"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(Utf8(second));
    std::unique_ptr<TParsed> a = Parse(std::u16string(first));
    std::unique_ptr<TParsed> b = Parse(std::u16string(second));
    ASSERT_TRUE(a->Query() && b->Query());
    EXPECT_FALSE(a->Query()->IsEqual(*b->Query()));
    EXPECT_FALSE(b->Query()->IsEqual(*a->Query()));
    EXPECT_FALSE(b->Query()->Clone(nullptr)->IsEqual(*a->Query()));
  }
  EXPECT_TRUE(Parse(u"SELECT a FROM t UNION TABLE(F(1))")->Query()->IsEqual(
      *Parse(u"SELECT a FROM t UNION TABLE(f(1))")->Query()));

  // The qualifier counts too, and the copy keeps it.
  std::unique_ptr<TParsed> parsed = Parse(u"SELECT a FROM t UNION TABLE(f(1))");
  ASSERT_TRUE(parsed->Query());
  TqvSqlNodePtr qualified = parsed->Query()->Clone(nullptr);
  TqvSqlExecStatement* call = nullptr;
  qualified->ForEachNode(
      [](void* aFound, TqvSqlNode* aNode, void*) {
        if (auto* exec = dynamic_cast<TqvSqlExecStatement*>(aNode))
          *static_cast<TqvSqlExecStatement**>(aFound) = exec;
      },
      &call, nullptr, true);
  ASSERT_NE(call, nullptr);
  call->SetQualifier(u"db");
  EXPECT_FALSE(qualified->IsEqual(*parsed->Query()));
  TqvSqlNodePtr copy = qualified->Clone(nullptr);
  EXPECT_TRUE(copy->IsEqual(*qualified));
  EXPECT_TRUE(ThroughStream(*qualified)->IsEqual(*qualified));
}

TEST(SqlTableExpShape, SelectIntoIsSeenInTheFirstTermWithoutIntersect)
{
  const std::pair<std::u16string_view, bool> cases[] = {
      {u"SELECT a INTO r FROM t", true},
      {u"SELECT a INTO db.r FROM t WHERE a = 1", true},
      {u"SELECT a FROM t", false},
      {u"SELECT a INTO r FROM t UNION SELECT b FROM u", true},
      {u"SELECT a FROM t UNION SELECT b INTO r FROM u", false},
      {u"SELECT a INTO r FROM t INTERSECT SELECT b FROM u", false},
      {u"a JOIN b ON a.i = b.i", false},
  };
  for (const auto& [text, into] : cases) {
    SCOPED_TRACE(Utf8(text));
    std::unique_ptr<TParsed> parsed = Parse(std::u16string(text));
    ASSERT_TRUE(parsed->Query());
    EXPECT_EQ(parsed->Query()->IsSelectInto(), into);
  }
}

}  // namespace
}  // namespace qvsqlTableExpRoundTrip_test
}  // namespace quill
