// Binding of joined tables through the real grammar over fake tables: the
// output columns of NATURAL, USING, ON and CROSS joins (merged columns,
// "_2" suffixes, table-qualified names), the join-column marks and USING
// partners, the generated equality condition, the refusals with their
// exact texts, and how column names resolve through a join.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"
#include "tests/engine/sql/fakes/SqlFakeServer.h"

namespace quill::jointest {
namespace qvsqlJoinTableExpBind_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

template <class F>
std::string ErrorOf(F aAction)
{
  try {
    aAction();
  } catch (const EqvBaseException& e) {
    return Utf8(e.Message());
  }
  return "";
}

void CollectJoins(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* join = dynamic_cast<TqvSqlJoinTableExp*>(aNode))
    static_cast<std::vector<TqvSqlJoinTableExp*>*>(aUserData)->push_back(join);
}

void CollectSelects(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode))
    static_cast<std::vector<TqvSqlSELECT*>*>(aUserData)->push_back(select);
}

class JoinBindTest : public ::testing::Test {
 protected:
  JoinBindTest() : Executing(nullptr, &Database), Context(nullptr, 45000.5)
  {
    Database.AddTable(u"t").Column(u"id", qvtInt32).Column(u"name", qvtWideString).Column(u"c", qvtInt32);
    Database.AddTable(u"u").Column(u"id", qvtDouble).Column(u"name", qvtWideString).Column(u"c", qvtInt32);
    Database.AddTable(u"v").Column(u"d", qvtInt32).Column(u"e", qvtInt32);
    Database.AddTable(u"w").Column(u"c", qvtInt32).Column(u"u.c", qvtInt32);
  }

  // The outermost join of aText's first statement (the batch stays alive
  // with the fixture); the select lists are lifted as binding lifts them.
  TqvSqlJoinTableExp& Join(const std::u16string& aText)
  {
    const std::u16string& text = fTexts.emplace_back(aText);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure))
      throw std::runtime_error("no parse: " + Utf8(aText));
    batch->SetExecutingStatement(&Executing);
    for (int32_t i = 0; i < batch->GetStatementCount(); ++i)
      batch->GetStatement(i)->SetDatabase(&Database);
    TqvSqlBlock& block = *batch;
    fTokens.push_back(std::move(tokens));
    fBatches.push_back(std::move(batch));
    for (bool changed = true; changed;) {
      changed = false;
      std::vector<TqvSqlSELECT*> selects;
      block.GetStatement(0)->ForEachNode(&CollectSelects, &selects, nullptr, true);
      for (TqvSqlSELECT* select : selects)
        if (select->GetSelectionList() && select->GetSelectionList()->Rewrite()) {
          changed = true;
          break;
        }
    }
    std::vector<TqvSqlJoinTableExp*> joins;
    block.GetStatement(0)->ForEachNode(&CollectJoins, &joins, nullptr, true);
    if (joins.empty())
      throw std::runtime_error("no join: " + Utf8(aText));
    return *joins.front();
  }

  // "name" for an operand column, "name=COALESCE(...)" for a merged one;
  // "*" marks an operand column that carries the join-column mark.
  static std::string Columns(const TqvSqlJoinTableExp& aJoin)
  {
    std::string text;
    for (const auto& column : aJoin.GetOutputColumns()) {
      if (!text.empty())
        text += " ";
      text += Utf8(column.Name);
      if (column.Expression)
        text += "=" + Utf8(platform::Trim(column.Expression->ToString()));
      else if (column.Field->GetJoinColumnMark())
        text += "*";
    }
    return text;
  }

  sqltest::TFakeDatabase Database;
  sqltest::TFakeExecutingStatement Executing;
  TqvSqlContext Context;

 private:
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
  std::deque<std::unique_ptr<TqvSqlBlock, platform::TFreeObject>> fBatches;
};

TEST_F(JoinBindTest, OutputColumnsByForm)
{
  const struct {
    const char16_t* Text;
    const char* Columns;
    const char* Condition;  // the generated condition, "" for none
  } cases[] = {
      // USING: the merged column (the wider field first), the left's other
      // columns, the right's under "_2".
      {u"SELECT * FROM t JOIN u USING (id)", "id=COALESCE( u.id,  t.id) name c name_2 c_2", "t.id = u.id"},
      {u"SELECT * FROM t LEFT JOIN u USING (id, name)",
       "id=COALESCE( u.id,  t.id) name=COALESCE( t.name,  u.name) c c_2", "t.id = u.id AND t.name = u.name"},
      // ON and CROSS keep both sides; a taken name is table-qualified.
      {u"SELECT * FROM t JOIN u ON t.c = u.c", "id name c u.id u.name u.c", ""},
      {u"SELECT * FROM t CROSS JOIN v", "id name c d e", ""},
      {u"SELECT * FROM w LEFT JOIN u ON w.c = u.c", "c u.c id name u.c_2", ""},
      // NATURAL: INNER and LEFT take the wider field under its name, RIGHT
      // the right field, FULL a COALESCE; no common column: a cross product.
      {u"SELECT * FROM t NATURAL JOIN u", "id* name* c* ", "t.id = u.id AND t.name = u.name AND t.c = u.c"},
      {u"SELECT * FROM t NATURAL LEFT JOIN v", "id name c d e", ""},
      {u"SELECT * FROM t NATURAL JOIN w", "c* id name u.c", "t.c = w.c"},
      {u"SELECT * FROM v NATURAL FULL JOIN w", "d e c u.c", ""},
      {u"SELECT * FROM t NATURAL RIGHT JOIN w", "c* id name u.c", "t.c = w.c"},
      {u"SELECT * FROM t NATURAL FULL JOIN w", "c=COALESCE( t.c,  w.c) id name u.c", "t.c = w.c"},
  };
  for (const auto& c : cases) {
    TqvSqlJoinTableExp& join = Join(c.Text);
    ASSERT_EQ(ErrorOf([&] { join.Bind(Context); }), "") << Utf8(c.Text);
    EXPECT_TRUE(join.IsBound());
    std::string columns = Columns(join);
    while (!columns.empty() && columns.back() == ' ')
      columns.pop_back();
    std::string expected = c.Columns;
    while (!expected.empty() && expected.back() == ' ')
      expected.pop_back();
    EXPECT_EQ(columns, expected) << Utf8(c.Text);
    TqvSqlCondExp* generated = join.GetGeneratedCondition();
    EXPECT_EQ(generated ? Utf8(platform::Trim(generated->ToString())) : "", c.Condition) << Utf8(c.Text);
  }
}

TEST_F(JoinBindTest, NaturalMergedColumnIsTheWiderOrTheRightField)
{
  // id is Int32 in t and Double in u: INNER and LEFT keep u's Double
  // column, RIGHT keeps the right one whatever its type.
  for (const char16_t* text : {u"SELECT * FROM t NATURAL JOIN u", u"SELECT * FROM t NATURAL LEFT JOIN u"}) {
    TqvSqlJoinTableExp& join = Join(text);
    join.Bind(Context);
    const auto& id = join.GetOutputColumns().at(0);
    EXPECT_EQ(id.Field, join.GetRightTable()->FieldByName(u"id")) << Utf8(text);
    EXPECT_EQ(id.Field->GetDataType(), qvtDouble);
    // Equal types: the left field.
    EXPECT_EQ(join.GetOutputColumns().at(2).Field, join.GetLeftTable()->FieldByName(u"c"));
  }
  TqvSqlJoinTableExp& right = Join(u"SELECT * FROM u NATURAL RIGHT JOIN t");
  right.Bind(Context);
  EXPECT_EQ(right.GetOutputColumns().at(0).Field, right.GetRightTable()->FieldByName(u"id"));
  EXPECT_EQ(right.GetOutputColumns().at(0).Field->GetDataType(), qvtInt32);

  // A FULL COALESCE records no field; a USING one records both and pairs
  // them as partners.
  TqvSqlJoinTableExp& full = Join(u"SELECT * FROM t NATURAL FULL JOIN u");
  full.Bind(Context);
  EXPECT_EQ(full.GetOutputColumns().at(0).LeftField, nullptr);
  EXPECT_EQ(full.GetPartnerField(full.GetLeftTable()->FieldByName(u"id")), nullptr);
  TqvSqlJoinTableExp& left = Join(u"SELECT * FROM t LEFT JOIN u USING (id)");
  left.Bind(Context);
  IqvSqlFieldProxy* leftId = left.GetLeftTable()->FieldByName(u"id");
  IqvSqlFieldProxy* rightId = left.GetRightTable()->FieldByName(u"id");
  EXPECT_EQ(left.GetOutputColumns().at(0).LeftField, leftId);
  EXPECT_EQ(left.GetOutputColumns().at(0).RightField, rightId);
  EXPECT_EQ(left.GetPartnerField(leftId), rightId);
  EXPECT_EQ(left.GetPartnerField(rightId), leftId);
  EXPECT_TRUE(leftId->GetJoinColumnMark());
  EXPECT_TRUE(rightId->GetJoinColumnMark());
  EXPECT_FALSE(left.GetLeftTable()->FieldByName(u"name")->GetJoinColumnMark());
  // The merged column's type: the wider of Int32 and Double.
  EXPECT_EQ(left.GetOutputColumns().at(0).Expression->GetDataType(&Context), qvtDouble);

  // Unbind forgets everything derived; binding again gives the same.
  left.Unbind();
  EXPECT_FALSE(left.IsBound());
  EXPECT_TRUE(left.GetOutputColumns().empty());
  EXPECT_EQ(left.GetGeneratedCondition(), nullptr);
  left.Bind(Context);
  EXPECT_EQ(Columns(left), "id=COALESCE( u.id,  t.id) name c name_2 c_2");
}

TEST_F(JoinBindTest, RefusalsWithTheirExactTexts)
{
  const struct {
    const char16_t* Text;
    const char* Message;
  } cases[] = {
      {u"SELECT * FROM t NATURAL JOIN u ON t.id = u.id", "Error in statement: ON clause on natural joins not allowed"},
      {u"SELECT * FROM t NATURAL JOIN u USING (id)", "Error in statement: USING clause on natural joins not allowed"},
      {u"SELECT * FROM t x JOIN u x ON x.id = 1",
       "Error in statement: Ambiguous table reference:x at line 1, pos 24"},
      {u"SELECT * FROM t JOIN T ON 1 = 1", "Error in statement: Ambiguous table reference:T at line 1, pos 22"},
      {u"SELECT * FROM t JOIN nosuch ON 1 = 1", "Error in statement: Unable to open table: \"nosuch\""},
      {u"SELECT * FROM t JOIN u USING (zz)", "Error in statement: Unknown column: t.zz"},
      {u"SELECT * FROM t JOIN v USING (id)", "Error in statement: Unknown column: v.id"},
      {u"SELECT t.id FROM t JOIN u USING (id)",
       "Qualified selection reference of field used in using clause is not allowed (t.id)!"},
      {u"SELECT name FROM t x JOIN u USING (id) WHERE u.id + 1 = 2 AND x.id = 1",
       ""},
      {u"SELECT u.id + 1 FROM t x JOIN u USING (id)",
       "Qualified selection reference of field used in using clause is not allowed (u.id)!"},
      {u"SELECT COUNT(*) FROM t JOIN u USING (id) GROUP BY u.id",
       "Qualified grouping reference of field used in using clause is not allowed (u.id)!"},
      {u"SELECT * FROM t JOIN u ON t.c + 1", "An ON condition of a JOIN must be an expression of Boolean type: \"t.c +  1\""},
      {u"SELECT * FROM t JOIN u ON c = 1",
       "Ambiguous column reference: Field \"c\" - member of (t() / u())"},
      {u"SELECT * FROM t a JOIN u b ON c = 1",
       "Ambiguous column reference: Field \"c\" - member of (t(a) / u(b))"},
      {u"SELECT * FROM t JOIN v ON zz = 1", "Error in statement: Unknown column: zz at line 1, pos 27"},
      {u"SELECT * FROM t JOIN v ON d = 1 AND id = 2", ""},
  };
  for (const auto& c : cases) {
    TqvSqlJoinTableExp& join = Join(c.Text);
    EXPECT_EQ(ErrorOf([&] { join.Bind(Context); }), c.Message) << Utf8(c.Text);
    if (*c.Message)
      EXPECT_FALSE(join.IsBound()) << Utf8(c.Text);
  }
  // ON or USING is required for every kind but CROSS (the grammar asks for
  // it; a stored or rewritten tree can lack it).
  TqvSqlJoinTableExp& bare = Join(u"SELECT * FROM t JOIN u ON t.id = u.id");
  bare.SetOnCondition(nullptr);
  EXPECT_EQ(ErrorOf([&] { bare.Bind(Context); }), "Error in statement: ON or USING clause expected");
  bare.SetKind(qvSqlJoinCross);
  EXPECT_EQ(ErrorOf([&] { bare.Bind(Context); }), "");

  // An unqualified column of both operands in the selection list is
  // refused when the join is opened (not for USING or NATURAL joins).
  TqvSqlJoinTableExp& listed = Join(u"SELECT c FROM t JOIN u ON t.id = u.id");
  EXPECT_EQ(ErrorOf([&] { listed.OpenResult(Context); }),
            "Ambiguous column reference in selection list: Field \"c\" in ( c)");
}

// One Simplify pass changes one thing: the ON condition's rewrite (nested
// parentheses, a repeated term), else the left operand's, else the
// right's; passes repeat until none changes anything.
TEST_F(JoinBindTest, SimplifyRewritesTheOnConditionThenTheOperands)
{
  const struct {
    const char16_t* Text;
    int32_t Passes;
    const char* Simplified;
  } cases[] = {
      {u"SELECT * FROM t LEFT JOIN u ON ((t.id = u.id))", 2, "t LEFT OUTER JOIN u ON t.id = u.id"},
      {u"SELECT * FROM t LEFT JOIN u ON t.id = u.id OR t.id = u.id", 1, "t LEFT OUTER JOIN u ON t.id = u.id"},
      {u"SELECT * FROM (SELECT id FROM t WHERE ((c = 1))) x LEFT JOIN u ON x.id = u.id", 2,
       "(SELECT id FROM t WHERE c = 1) AS x LEFT OUTER JOIN u ON x.id = u.id"},
      {u"SELECT * FROM t LEFT JOIN (SELECT id FROM u WHERE c = 1 OR c = 1) y ON t.id = y.id", 1,
       "t LEFT OUTER JOIN (SELECT id FROM u WHERE c = 1) AS y ON t.id = y.id"},
      {u"SELECT * FROM t NATURAL LEFT JOIN u", 0, "t NATURAL LEFT OUTER JOIN u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    TqvSqlJoinTableExp& join = Join(c.Text);
    int32_t passes = 0;
    while (passes < 10 && join.Simplify())
      ++passes;
    EXPECT_EQ(passes, c.Passes);
    EXPECT_EQ(Utf8(platform::Trim(join.ToString())), c.Simplified);
  }
}

TEST_F(JoinBindTest, ColumnLookupsThroughTheJoin)
{
  TqvSqlJoinTableExp& join = Join(u"SELECT * FROM t x LEFT JOIN u ON x.id = u.id");
  join.Bind(Context);
  IqvSqlTableProxy* t = join.GetLeftTable();
  IqvSqlTableProxy* u = join.GetRightTable();
  // Qualified by an operand: that table's column; unknown column: nil or
  // the unknown-column error.
  EXPECT_EQ(join.ResolveColumn(&Context, false, u"x", u"name", u"", nullptr, 0, nullptr, true), t->FieldByName(u"name"));
  EXPECT_EQ(join.ResolveColumn(&Context, false, u"u", u"c", u"", nullptr, 0, nullptr, true), u->FieldByName(u"c"));
  EXPECT_EQ(join.ResolveColumn(&Context, false, u"x", u"zz", u"", nullptr, 0, nullptr, false), nullptr);
  // A column of one side only, unqualified.
  TqvSqlJoinTableExp& other = Join(u"SELECT * FROM t CROSS JOIN v");
  other.Bind(Context);
  EXPECT_EQ(other.ResolveColumn(&Context, false, u"", u"e", u"", nullptr, 0, nullptr, true),
            other.GetRightTable()->FieldByName(u"e"));
  EXPECT_EQ(other.ResolveColumn(&Context, false, u"", u"name", u"", nullptr, 0, nullptr, true),
            other.GetLeftTable()->FieldByName(u"name"));
  // A nested query may not name an operand by its alias.
  EXPECT_EQ(ErrorOf([&] { join.ResolveColumn(&Context, false, u"x", u"id", u"", nullptr, 1, nullptr, true); }),
            "Invalid reference to table alias: x.id");

  // USING: unqualified means the right column (both are marked), a
  // qualified USING column is unknown.
  TqvSqlJoinTableExp& using_ = Join(u"SELECT * FROM t JOIN u USING (id)");
  using_.Bind(Context);
  EXPECT_EQ(using_.ResolveColumn(&Context, false, u"", u"id", u"", nullptr, 0, nullptr, true),
            using_.GetRightTable()->FieldByName(u"id"));
  EXPECT_EQ(ErrorOf([&] { using_.ResolveColumn(&Context, false, u"t", u"id", u" at 9", nullptr, 0, nullptr, true); }),
            "Error in statement: Unknown column: t.id at 9");
  EXPECT_EQ(using_.ResolveColumn(&Context, false, u"t", u"id", u"", nullptr, 0, nullptr, false), nullptr);
  EXPECT_EQ(using_.FindColumn(Context, u"t", u"", u"id"), nullptr);
  // NATURAL: every qualified name is refused.
  TqvSqlJoinTableExp& natural = Join(u"SELECT * FROM t NATURAL JOIN v");
  natural.Bind(Context);
  EXPECT_EQ(natural.ResolveColumn(&Context, false, u"v", u"d", u"", nullptr, 0, nullptr, false), nullptr);
  // FindColumn without qualifier gives the operand's field; none raises.
  EXPECT_EQ(natural.FindColumn(Context, u"", u"", u"e"), natural.GetRightTable()->FieldByName(u"e"));
  EXPECT_EQ(ErrorOf([&] { natural.FindColumn(Context, u"", u"", u"zz"); }), "Error in statement: Unknown column: zz");

  // The ON condition's references resolve through the join when it binds,
  // and the conditions tell which operand they read.
  EXPECT_TRUE(join.DependsOnTable(Context, join.GetRightTableRef()));
  TqvSqlJoinTableExp& cross = Join(u"SELECT * FROM t CROSS JOIN v");
  EXPECT_FALSE(cross.DependsOnTable(Context, cross.GetRightTableRef()));
  EXPECT_TRUE(using_.DependsOnTable(Context, using_.GetLeftTableRef()));
  EXPECT_TRUE(join.IsAmbiguousJoinColumn(u"c"));
  EXPECT_FALSE(natural.IsAmbiguousJoinColumn(u"c"));
}

}  // namespace
}  // namespace qvsqlJoinTableExpBind_test
}  // namespace quill::jointest
