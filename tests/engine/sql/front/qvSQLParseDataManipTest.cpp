// The builders of INSERT, the transaction statements, SET PASSWORDS and
// ASSERT TABLE through the real grammar, parser and builders, and the
// merging of consecutive constant INSERT ... VALUES statements of a batch.
// Each table row gives the text and the batch as a structural walk of its
// statements describes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/front/qvSQLParse.h"
#include "engine/sql/front/qvSQLParseBuildSupport.h"
#include "engine/sql/front/qvSQLParseBuilders.h"
#include "engine/sql/front/qvSQLTok.h"
#include "engine/sql/qvsqlException.h"
#include "engine/sql/query/qvsqlTableExpValues.h"
#include "engine/sql/statements/qvsqlBaseColumns.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBasePasswords.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "engine/sql/statements/qvsqlDataManipTransaction.h"
#include "engine/sql/statements/qvsqlPSMFlow.h"
#include "tests/engine/sql/fakes/SqlFakes.h"

namespace quill {
namespace qvSQLParseDataManip_test {
namespace {

using namespace sqlbuild;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// ---------------------------------------------------------------------------
// The structural walk of a statement.

// An expression's text form without the blanks around it.
std::string Trimmed(std::u16string_view aText)
{
  std::string text = Utf8(aText);
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string WalkRows(const TqvSqlValueListList& aRows)
{
  std::string text = aRows.IsConstant() ? " const" : " var";
  for (int32_t r = 0; r < aRows.GetCount(); ++r) {
    text += aRows.StartsStatement(r) ? " | (" : " (";
    const TqvSqlValueList* row = aRows.GetValueRow(r);
    for (int32_t i = 0; i < row->GetCount(); ++i) {
      const TqvSqlValueItem* item = row->GetValueItem(i);
      text += i ? "," : "";
      text += item->GetDefault() ? "DEFAULT" : item->IsNull() ? "NULL" : Trimmed(item->ToString());
    }
    text += ")";
  }
  return text;
}

std::string Walk(const TqvSqlRootNode* aStatement)
{
  if (auto* insert = dynamic_cast<const TqvSqlINSERT*>(aStatement)) {
    std::string text = "INSERT ";
    if (insert->GetDatabaseToken())
      text += Utf8(insert->GetDatabaseName()) + ".";
    text += Utf8(insert->GetTableName());
    if (insert->GetDefaultValues())
      text += " DEFAULT";
    if (const TqvSqlNodeList* columns = insert->GetColumns()) {
      text += " [";
      for (int32_t i = 0; i < columns->GetCount(); ++i) {
        auto* item = dynamic_cast<const TqvSqlInsertItem*>(columns->GetItem(i));
        EXPECT_TRUE(item && item->GetColumnToken());
        text += (i ? "," : "") + (item ? Utf8(item->GetColumnName()) : "?");
      }
      text += "]";
    }
    if (insert->GetQuery())
      text += " query";
    if (insert->GetValues())
      text += WalkRows(*dynamic_cast<const TqvSqlValueListList*>(insert->GetValues()));
    return text;
  }
  if (auto* begin = dynamic_cast<const TqvSqlBeginTransaction*>(aStatement))
    return begin->GetSnapshot() ? "BEGIN SNAPSHOT" : "BEGIN";
  if (aStatement->Is<TqvSqlCommitTransaction>())
    return "COMMIT";
  if (aStatement->Is<TqvSqlRollbackTransaction>())
    return "ROLLBACK";
  if (auto* set = dynamic_cast<const TqvSqlSetPasswords*>(aStatement)) {
    std::string text = "PASSWORDS " + std::to_string(set->GetMode());
    if (set->GetPasswords())
      for (const std::u16string& password : *set->GetPasswords())
        text += " '" + Utf8(password) + "'";
    return text;
  }
  if (auto* assertion = dynamic_cast<const TqvSqlAssertion*>(aStatement))
    return "ASSERT " + Utf8(assertion->GetFirstTable()) + " = " + Utf8(assertion->GetSecondTable()) +
           (assertion->GetIgnoreOrder() ? " IGNORE ORDER" : "");
  if (auto* block = dynamic_cast<const TqvSqlStatementBlock*>(aStatement)) {
    std::string text = "BLOCK {";
    for (int32_t i = 0; i < block->GetStatementCount(); ++i)
      text += (i ? "; " : "") + Walk(block->GetStatement(i));
    return text + "}";
  }
  return "?" + Utf8(aStatement->ClassName());
}

// ---------------------------------------------------------------------------
// The fixture: the real builders, with a BEGIN ... END builder that builds
// its statements through them, and a TableExp builder making the fake
// SELECT.

// BlockStatement = "BEGIN" [ [ "NOT" ] "ATOMIC" ] Statement { ";" Statement } ";" "END"
TqvSqlRootNode* BuildBlock(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<TqvSqlStatementBlock> block(platform::Create<TqvSqlStatementBlock>(aParent));
  aParser.SkipTokens(1);
  if (Present(aParser)) {
    if (Present(aParser))
      aParser.SkipTokens(1);
    aParser.SkipTokens(1);
  }
  while (Present(aParser)) {
    auto kind = static_cast<TqvSqlStatementKind>(Alternative(aParser, qvSqlStatementKindCount));
    block->AddStatement(GetSqlStatementBuilder(kind)(aParser, block.get()));
    if (SeparatorFollows(aParser))
      aParser.SkipTokens(1);
  }
  aParser.SkipTokens(2);
  return block.release();
}

TqvSqlNode* BuildFakeTableExp(TqvSQLParser& aParser, TqvSqlNode* aParent)
{
  TqvSqlOwned<sqltest::TqvSqlSELECT> select(platform::Create<sqltest::TqvSqlSELECT>(aParent));
  aParser.SkipProduction(u"TableExp");
  return select.release();
}

class SqlDataManipBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fSavedBlock = GetSqlStatementBuilder(TqvSqlStatementKind::Block);
    fSavedQuery = GetSqlQueryBuilder(TqvSqlQueryProduction::TableExp);
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Block, &BuildBlock);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, &BuildFakeTableExp);
  }
  void TearDown() override
  {
    RegisterSqlStatementBuilder(TqvSqlStatementKind::Block, fSavedBlock);
    RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, fSavedQuery);
    fBatch.reset();
  }

  // Parses and builds aText; the builders must step over exactly the items
  // and tokens recognition recorded. The walk of every statement, "; "
  // between them (none without aWalk: the walk makes the nodes of compact
  // rows).
  std::string Build(std::u16string_view aText, bool aWalk = true)
  {
    fBatch.reset();
    fText = std::u16string(aText);
    TqvSQLTokenizer tokenizer;
    EXPECT_TRUE(tokenizer.Tokenize(fText.data(), static_cast<int32_t>(fText.size()), fTokens, false));
    TqvSQLParser parser(fTokens.get());
    if (!parser.Parse())
      return "syntax error";
    const int32_t items = parser.GetOutputPosition();
    parser.Build();
    fBatch = parser.TakeResult();
    EXPECT_EQ(parser.GetOutputPosition(), items);
    EXPECT_EQ(parser.GetTokenIndex(), fTokens->GetCount());
    std::string text;
    for (int32_t i = 0; aWalk && i < fBatch->GetStatementCount(); ++i)
      text += (i ? "; " : "") + Walk(fBatch->GetStatement(i));
    return text;
  }

  sqltest::TFakeNodeRegistration fRegistration;
  std::u16string fText;
  std::unique_ptr<TTokenList> fTokens;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> fBatch;
  TqvSqlStatementBuilder fSavedBlock = nullptr;
  TqvSqlQueryBuilder fSavedQuery = nullptr;
};

struct TCase {
  std::u16string_view Text;
  std::string Walk;
};

TEST_F(SqlDataManipBuildersTest, InsertForms)
{
  const TCase cases[] = {
      {u"INSERT INTO t DEFAULT VALUES", "INSERT t DEFAULT"},
      {u"INSERT INTO db.t VALUES (1)", "INSERT db.t const (1)"},
      {u"INSERT INTO t (a, \"b c\") VALUES (1, DEFAULT), (NULL, 2+3)",
       "INSERT t [a,b c] const (1,DEFAULT) (NULL,2 +  3)"},
      {u"INSERT INTO t VALUES (a + 1)", "INSERT t var (a +  1)"},
      {u"INSERT INTO t VALUES (?, 'x')", "INSERT t const (? /* 0 */,'x')"},
      {u"INSERT INTO t (a) SELECT b FROM u", "INSERT t [a] query"},
      {u"INSERT INTO t SELECT * FROM u UNION SELECT * FROM v", "INSERT t query"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    EXPECT_EQ(Build(c.Text), c.Walk);
  }
  // Every node of the rows belongs to the INSERT.
  Build(u"INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  TqvSqlRootNode* insert = fBatch->GetStatement(0);
  insert->ForEachNode(
      [](void* aInsert, TqvSqlNode* aNode, void*) {
        if (aNode != aInsert)
          EXPECT_EQ(aNode->GetOwnerStatement(), aInsert) << Utf8(aNode->ClassName());
      },
      insert, nullptr, false);
  EXPECT_EQ(Utf8(insert->ToString()), "INSERT INTO t VALUES ( 1, 'a'),\r\n( 2, 'b')");
}

TEST_F(SqlDataManipBuildersTest, InsertFromAQueryWaitsForTheQueryBuilder)
{
  RegisterSqlQueryBuilder(TqvSqlQueryProduction::TableExp, nullptr);
  try {
    Build(u"INSERT INTO t SELECT * FROM u");
    FAIL() << "built without a TableExp builder";
  } catch (const EqvSqlException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
  }
}

// The merging table: which consecutive INSERTs become one statement, and
// where the statement boundaries of the merged rows lie ("|").
TEST_F(SqlDataManipBuildersTest, ConsecutiveConstantInsertsAreMerged)
{
  const TCase cases[] = {
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)",
       "INSERT t const (1) | (2) | (3)"},
      {u"INSERT INTO t VALUES (1), (2); INSERT INTO t VALUES (3); INSERT INTO t VALUES (4), (5);",
       "INSERT t const (1) (2) | (3) | (4) (5)"},
      {u"INSERT INTO t (a, b) VALUES (1, 2); INSERT INTO t (A, B) VALUES (3, DEFAULT)",
       "INSERT t [a,b] const (1,2) | (3,DEFAULT)"},
      {u"INSERT INTO db.t VALUES (NULL); INSERT INTO db.t VALUES (-1)", "INSERT db.t const (NULL) | (-  1)"},
      // Rows of literals of every kind, signs and parentheses.
      {u"INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES ((2), -3.5), (4, NULL); INSERT INTO t VALUES (5 - 6, "
       u"DEFAULT)",
       "INSERT t const (1,'a') | (( 2),- 3.5) (4,NULL) | (5 -  6,DEFAULT)"},
      // A later row that names something keeps the statement apart.
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (a)", "INSERT t const (1); INSERT t var (2) (a)"},
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), ((SELECT 1 FROM u))",
       "INSERT t const (1); INSERT t var (2) ((SELECT ( 1) FROM u))"},
      // Different targets or column lists.
      {u"INSERT INTO t VALUES (1); INSERT INTO u VALUES (2)", "INSERT t const (1); INSERT u const (2)"},
      {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)",
       "INSERT t [a] const (1); INSERT t [b] const (2)"},
      {u"INSERT INTO t (a) VALUES (1); INSERT INTO t VALUES (2)", "INSERT t [a] const (1); INSERT t const (2)"},
      {u"INSERT INTO t (a) VALUES (1); INSERT INTO t (a, b) VALUES (2, 3)",
       "INSERT t [a] const (1); INSERT t [a,b] const (2,3)"},
      {u"INSERT INTO a.t VALUES (1); INSERT INTO b.t VALUES (2)", "INSERT a.t const (1); INSERT b.t const (2)"},
      {u"INSERT INTO a.t VALUES (1); INSERT INTO t VALUES (2)", "INSERT a.t const (1); INSERT t const (2)"},
      {u"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)", "INSERT t const (1); INSERT T const (2)"},
      // Parameters (constant rows all the same): none merged, and none after
      // the first of the batch.
      {u"INSERT INTO t VALUES (?); INSERT INTO t VALUES (?)", "INSERT t const (? /* 0 */); INSERT t const (? /* 1 */)"},
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (?)", "INSERT t const (1); INSERT t const (? /* 0 */)"},
      {u"INSERT INTO u VALUES (?); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)",
       "INSERT u const (? /* 0 */); INSERT t const (1); INSERT t const (2)"},
      // Rows that are not constant, DEFAULT VALUES, a query source.
      {u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (a)", "INSERT t const (1); INSERT t var (a)"},
      {u"INSERT INTO t VALUES (a); INSERT INTO t VALUES (1)", "INSERT t var (a); INSERT t const (1)"},
      {u"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (1)", "INSERT t DEFAULT; INSERT t const (1)"},
      {u"INSERT INTO t VALUES (1); INSERT INTO t DEFAULT VALUES", "INSERT t const (1); INSERT t DEFAULT"},
      {u"INSERT INTO t SELECT * FROM u; INSERT INTO t VALUES (1)", "INSERT t query; INSERT t const (1)"},
      // Another statement in between ends the chain.
      {u"INSERT INTO t VALUES (1); COMMIT; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)",
       "INSERT t const (1); COMMIT; INSERT t const (2) | (3)"},
      // Inside BEGIN ... END nothing is merged.
      {u"BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END",
       "BLOCK {INSERT t const (1); INSERT t const (2)}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    EXPECT_EQ(Build(c.Text), c.Walk);
  }
  // Every node of the merged rows belongs to the INSERT that took them.
  Build(u"INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, -3.5), ((4), NULL)");
  TqvSqlRootNode* insert = fBatch->GetStatement(0);
  insert->ForEachNode(
      [](void* aInsert, TqvSqlNode* aNode, void*) {
        if (aNode != aInsert)
          EXPECT_EQ(aNode->GetOwnerStatement(), aInsert) << Utf8(aNode->ClassName());
      },
      insert, nullptr, false);
}

// Literal rows that merge into the INSERT before are kept compact; each
// answers as the same row built whole (here the first INSERT's rows): its
// items' kinds, values and types without making nodes, then its text and
// nodes. A row with a sign or an operator is built whole.
TEST_F(SqlDataManipBuildersTest, MergedLiteralRowsAreKeptCompactAndAnswerAsBuiltRows)
{
  const std::u16string rows = u"(7, 'it''s', 2.5), (DEFAULT, NULL, 3000000000), (0, '', 1e3)";
  EXPECT_EQ(Build(u"INSERT INTO t VALUES " + rows + u"; INSERT INTO t VALUES " + rows +
                  u"; INSERT INTO t VALUES (-1, 'x', 2 * 3)"),
            "INSERT t const (7,'it''s',2.5) (DEFAULT,NULL,3000000000) (0,'',1e3) | (7,'it''s',2.5) "
            "(DEFAULT,NULL,3000000000) (0,'',1e3) | (-  1,'x',2 *  3)");
  Build(u"INSERT INTO t VALUES " + rows + u"; INSERT INTO t VALUES " + rows +
            u"; INSERT INTO t VALUES (-1, 'x', 2 * 3)",
        false);
  auto* insert = dynamic_cast<TqvSqlINSERT*>(fBatch->GetStatement(0));
  ASSERT_TRUE(insert);
  auto* list = dynamic_cast<TqvSqlValueListList*>(insert->GetValues());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->GetRowCount(), 7);
  TqvSqlContext context(nullptr, 0);
  for (int32_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    TqvSqlValueList* built = list->GetValueRow(r);
    TqvSqlValueList* compact = list->GetValueRow(r + 3);
    EXPECT_FALSE(built->IsCompact());
    ASSERT_TRUE(compact->IsCompact());
    ASSERT_EQ(compact->GetItemCount(), built->GetItemCount());
    for (int32_t i = 0; i < built->GetItemCount(); ++i) {
      EXPECT_EQ(compact->GetItemKind(i), built->GetItemKind(i));
      auto* expression = dynamic_cast<TqvSqlSimpleExpression*>(built->GetItemExpression(i));
      platform::Variant value;
      TqvFieldType type = qvtBoolean;
      ASSERT_EQ(compact->GetItemConstant(i, value, type), expression != nullptr);
      if (!expression)
        continue;
      platform::Variant expected;
      expression->GetValue(context, expected);
      EXPECT_EQ(type, expression->GetDataType(&context));
      EXPECT_EQ(value.Type(), expected.Type());
      EXPECT_EQ(Utf8(value.AsString()), Utf8(expected.AsString()));
    }
    EXPECT_TRUE(compact->IsCompact());
    EXPECT_EQ(Utf8(compact->ToString()), Utf8(built->ToString()));
    EXPECT_FALSE(compact->IsCompact());
    EXPECT_TRUE(compact->IsEqual(*built));
    EXPECT_EQ(compact->GetValueItem(0)->GetOwnerStatement(), insert);
  }
  EXPECT_FALSE(list->GetValueRow(6)->IsCompact());
}

// The hints before a merged INSERT are not applied: the statement that
// takes the rows keeps its own.
TEST_F(SqlDataManipBuildersTest, HintsOfAMergedInsertAreDropped)
{
  ASSERT_EQ(Build(u"INSERT INTO t VALUES (1); #B+ #I- INSERT INTO t VALUES (2)"), "INSERT t const (1) | (2)");
  TqvSqlRootNode* insert = fBatch->GetStatement(0);
  EXPECT_FALSE(insert->GetCopyBlobs());
  EXPECT_TRUE(insert->GetOptimize());
  // A copy keeps the boundaries; a copy without them differs.
  TqvSqlNodePtr copy = insert->Clone(nullptr);
  EXPECT_EQ(Walk(static_cast<TqvSqlRootNode*>(copy.get())), "INSERT t const (1) | (2)");
  EXPECT_TRUE(copy->IsEqual(*insert));
  Build(u"INSERT INTO t VALUES (1), (2)");
  EXPECT_FALSE(copy->IsEqual(*fBatch->GetStatement(0)));
}

TEST_F(SqlDataManipBuildersTest, TransactionPasswordAndAssertStatements)
{
  const TCase cases[] = {
      {u"START TRANSACTION", "BEGIN"},
      {u"START TRANSACTION SNAPSHOT", "BEGIN SNAPSHOT"},
      {u"START TRANSACTION SERIALIZABLE", "BEGIN"},
      {u"COMMIT; COMMIT WORK; ROLLBACK; ROLLBACK WORK", "COMMIT; COMMIT; ROLLBACK; ROLLBACK"},
      {u"SET PASSWORDS", "PASSWORDS 0"},
      {u"SET PASSWORDS 'eins', 'zwei'", "PASSWORDS 3 'eins' 'zwei'"},
      {u"SET PASSWORDS ADD 'drei'", "PASSWORDS 1 'drei'"},
      {u"SET PASSWORDS REMOVE 'eins'", "PASSWORDS 2 'eins'"},
      {u"ASSERT TABLE a = TABLE \"b c\"", "ASSERT a = b c"},
      {u"ASSERT TABLE a = TABLE b IGNORE ORDER", "ASSERT a = b IGNORE ORDER"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    EXPECT_EQ(Build(c.Text), c.Walk);
  }
}

}  // namespace
}  // namespace qvSQLParseDataManip_test
}  // namespace quill
