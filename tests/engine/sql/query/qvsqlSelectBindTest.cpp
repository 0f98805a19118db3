// SELECT through the real grammar and parser: the builders of the query
// specification (a table of texts and the trees they give), binding over
// fake tables (the refusals with their exact texts, which table a name
// means, correlation of sub-queries), FROM flattening, and round trips of
// the corpus queries through the node stream and the printed text.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/contracts/qvsqlFrontEndContract.h"
#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/expressions/qvsqlRewritePass.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableExp.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseContext.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRoot.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeDatabase.h"
#include "tests/engine/sql/fakes/SqlFakeServer.h"
#include "tests/engine/sql/front/SqlCorpusFiles.h"

namespace quill::selecttest {
namespace qvsqlSelectBind_test {
namespace {

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// The message of the engine error aAction raises ("" when none).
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

void CollectSelects(void* aUserData, TqvSqlNode* aNode, void*)
{
  if (auto* select = dynamic_cast<TqvSqlSELECT*>(aNode))
    static_cast<std::vector<TqvSqlSELECT*>*>(aUserData)->push_back(select);
}

class SelectParseTest : public ::testing::Test {
 protected:
  SelectParseTest() : Executing(nullptr, &Database), Context(nullptr, 45000.5)
  {
    Database.AddTable(u"t").Column(u"a", qvtInt32).Column(u"b", qvtInt32);
    Database.AddTable(u"u").Column(u"a", qvtInt32).Column(u"c", qvtInt32);
    Database.AddTable(u"v").Column(u"d", qvtInt32);
    Database.AddTable(u"bl")
        .Column(u"g", qvtBlob)
        .Column(u"ba", qvtByteArray)
        .Column(u"gu", qvtGuid)
        .Column(u"bc", qvtBCD);
  }

  // Parses aText (false when it does not parse); the batch stays alive
  // with the fixture.
  bool TryParse(const std::u16string& aText, TqvSqlBlock*& aBatch)
  {
    const std::u16string& text = fTexts.emplace_back(aText);
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TqvSqlBlock, platform::TFreeObject> batch;
    TqvSqlParseFailure failure;
    if (!GetSqlFrontEnd()->ParseBatch(text, tokens, batch, failure))
      return false;
    batch->SetExecutingStatement(&Executing);
    for (int32_t i = 0; i < batch->GetStatementCount(); ++i)
      batch->GetStatement(i)->SetDatabase(&Database);
    aBatch = batch.get();
    fTokens.push_back(std::move(tokens));
    fBatches.push_back(std::move(batch));
    return true;
  }

  // Every SELECT of the batch's first statement, outermost first.
  static std::vector<TqvSqlSELECT*> Selects(TqvSqlBlock& aBatch)
  {
    std::vector<TqvSqlSELECT*> selects;
    aBatch.GetStatement(0)->ForEachNode(&CollectSelects, &selects, nullptr, true);
    return selects;
  }

  // The outermost SELECT of aText (a test failure when it does not parse).
  TqvSqlSELECT& Parse(const std::u16string& aText)
  {
    TqvSqlBlock* batch = nullptr;
    bool parsed = TryParse(aText, batch);
    EXPECT_TRUE(parsed) << Utf8(aText);
    if (!parsed)
      throw std::runtime_error("no parse");
    std::vector<TqvSqlSELECT*> selects = Selects(*batch);
    if (selects.empty())
      throw std::runtime_error("no SELECT");
    return *selects.front();
  }

  // Lifts the parenthesised select-list items of every SELECT of the
  // batch's first statement (a lift replaces nodes: the SELECTs are found
  // again after each).
  static void LiftSelectLists(TqvSqlBlock& aBatch)
  {
    for (bool changed = true; changed;) {
      changed = false;
      for (TqvSqlSELECT* select : Selects(aBatch))
        if (select->GetSelectionList() && select->GetSelectionList()->Rewrite()) {
          changed = true;
          break;
        }
    }
  }

  // Binds and resolves every result column, as a run of the query does.
  void BindAndResolve(TqvSqlSELECT& aSelect)
  {
    aSelect.Bind(false, Context);
    for (int32_t i = 0; i < aSelect.GetColumnList().GetCount(); ++i)
      if (TqvSqlNode* node = aSelect.GetColumnList().GetColumn(i).GetNode())
        node->GetDataType(&Context);
  }

  std::vector<std::u16string> ColumnNames(TqvSqlSELECT& aSelect)
  {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aSelect.GetColumnList().GetCount(); ++i)
      names.push_back(aSelect.GetColumnList().GetColumn(i).GetName());
    return names;
  }

  sqltest::TFakeDatabase Database;
  sqltest::TFakeExecutingStatement Executing;
  TqvSqlContext Context;

 private:
  std::deque<std::u16string> fTexts;
  std::deque<std::unique_ptr<TTokenList>> fTokens;
  std::deque<std::unique_ptr<TqvSqlBlock, platform::TFreeObject>> fBatches;
};

// A description of what the builders put into the SELECT.
std::string Describe(TqvSqlSELECT& aSelect)
{
  std::u16string text;
  text += aSelect.GetDistinct() ? u"distinct " : u"";
  text += u"top " + platform::IntToStr(aSelect.GetTopCount()) + (aSelect.GetTopPercent() ? u"%" : u"") + u" start " +
          platform::IntToStr(aSelect.GetTopStart()) + u";";
  TqvSqlSelectionList* list = aSelect.GetSelectionList();
  for (int32_t i = 0; list && i < list->GetCount(); ++i) {
    TqvSqlSelection* item = list->GetSelection(i);
    TqvSqlFac* factor = item->GetExpression()->GetTerm(0)->GetFactor(0);
    if (i > 0)
      text += u";";
    if (auto* column = dynamic_cast<TqvSqlFacColumn*>(factor)) {
      TqvSqlFieldRef* ref = column->GetFieldRef();
      text += u" col[" + ref->GetTableName() + u"|" + ref->GetFieldName() + u"]";
    } else if (dynamic_cast<TqvSqlFacCond*>(factor)) {
      text += u" cond" + item->GetExpression()->ToString();
    }
    if (item->GetAlias())
      text += u" as " + item->GetAliasName();
  }
  if (!aSelect.GetIntoTable().empty())
    text += u"; into " + aSelect.GetIntoDatabase() + u"|" + aSelect.GetIntoTable();
  text += u"; from" + aSelect.GetFromList()->ToString();
  if (TqvSqlGroupColumnList* group = aSelect.GetGroupBy())
    for (int32_t i = 0; i < group->GetCount(); ++i) {
      TqvSqlGroupColumn* column = group->GetColumn(i);
      text += u"; group " + column->GetTableName() + u"|" + column->GetColumnName() + u" locale " +
              platform::IntToStr(column->GetLocale());
    }
  if (TqvSqlOrderList* order = aSelect.GetOrderBy())
    for (int32_t i = 0; i < order->GetCount(); ++i) {
      TqvSqlOrderItem* item = order->GetOrderItem(i);
      text += u"; order ";
      if (item->GetColumn())
        text += item->GetColumn()->GetTableName() + u"|" + item->GetColumn()->GetColumnName();
      else
        text += u"#" + platform::IntToStr(item->GetPosition());
      text += item->GetDescending() ? u" desc" : u" asc";
      text += u" nulls " + platform::IntToStr(static_cast<int32_t>(item->GetNullPlacement()));
      if (item->GetIgnoreCase())
        text += u" ignorecase";
    }
  if (aSelect.GetWhere())
    text += u"; where";
  if (aSelect.GetHaving())
    text += u"; having";
  return Utf8(text);
}

TEST_F(SelectParseTest, BuildersGiveTheTrees)
{
  static_assert(nbTop == 0 && nbBottom == 1);
  const struct {
    const char16_t* Text;
    const char* Tree;
  } cases[] = {
      {u"SELECT * FROM t", "top -1 start -1; col[|]; from t"},
      {u"SELECT ALL a FROM t", "top -1 start -1; cond ( a); from t"},
      {u"SELECT DISTINCT t.* FROM t", "distinct top -1 start -1; cond ( t.*); from t"},
      {u"SELECT TOP 10 PERCENT, 5 x FROM t", "top 10% start 5; cond ( x); from t"},
      {u"SELECT TOP 0 a FROM t", "top 0 start -1; cond ( a); from t"},
      {u"SELECT x AS y FROM t", "top -1 start -1; cond ( x) as y; from t"},
      {u"SELECT x y, a + 1 FROM t", "top -1 start -1; cond ( x) as y; cond ( a +  1); from t"},
      {u"SELECT a INTO db.r FROM t", "top -1 start -1; cond ( a); into db|r; from t"},
      {u"SELECT a INTO r FROM t WHERE a = 1", "top -1 start -1; cond ( a); into |r; from t; where"},
      {u"SELECT a FROM t GROUP BY t.a, b LOCALE 1031 HAVING COUNT(*) > 1",
       "top -1 start -1; cond ( a); from t; group t|a locale 0; group |b locale 1031; having"},
      {u"SELECT * FROM t ORDER BY 2 DESC NULLS LAST", "top -1 start -1; col[|]; from t; order #2 desc nulls 1"},
      {u"SELECT * FROM t ORDER BY x NO NULLS, t.y NULLS ONLY, z NULLS FIRST",
       "top -1 start -1; col[|]; from t; order |x asc nulls 3; order t|y asc nulls 4; order |z asc nulls 0"},
      {u"SELECT * FROM t ORDER BY x IGNORE CASE IGNORE CASE ASC",
       "top -1 start -1; col[|]; from t; order |x asc nulls 0 ignorecase"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(Parse(c.Text)), c.Tree) << Utf8(c.Text);
}

TEST_F(SelectParseTest, BindingRefusesWithTheExactText)
{
  const struct {
    const char16_t* Text;
    const char* Message;
  } cases[] = {
      {u"SELECT TOP 5, 0 a FROM t", "The optional start value on TOP must be 1 or greater"},
      {u"SELECT a FROM t, T", "Ambiguous table reference: T"},
      {u"SELECT * FROM t x, u x", "Error in statement: Ambiguous table reference:x at line 1, pos 22"},
      {u"SELECT a FROM t, u",
       "Ambiguous column reference:\"a\" - member of u and t  at line 1, pos 8"},
      {u"SELECT b FROM t x, u WHERE a = 1",
       "Ambiguous column reference:\"a\" - member of u and x  at line 1, pos 28"},
      {u"SELECT c FROM u, t y WHERE a = 1",
       "Ambiguous column reference:\"a\" - member of y and u  at line 1, pos 28"},
      {u"SELECT * FROM t WHERE q.a = 1", "Error in statement: Invalid column reference:q.a at line 1, pos 25"},
      {u"SELECT q.* FROM t", "Unable to resolve table or alias q."},
      {u"SELECT * FROM nosuch", "Error in statement: Unable to open table: \"nosuch\""},
      {u"SELECT DISTINCT g FROM bl",
       "Error in statement: The column g at line 1, pos 17 has a data type (BLOB), which is not supported in DISTINCT operations"},
      {u"SELECT DISTINCT gu, bc, ba FROM bl",
       "Error in statement: The column ba at line 1, pos 25 has a data type (Byte Array), which is not supported in DISTINCT operations"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf([&] { BindAndResolve(Parse(c.Text)); }), c.Message) << Utf8(c.Text);

  // Qualified names the query cannot answer: refused with the query's own
  // text when the caller asks for an error (a field reference asks without
  // and reports the unresolved identifier, as above).
  const struct {
    const char16_t* Text;
    const char16_t* Table;
    const char16_t* Column;
    const char* Message;
  } qualified[] = {
      {u"SELECT a FROM t", u"q", u"a", "Error in statement: Invalid column reference:q.a at 1"},
      {u"SELECT a FROM t x", u"t", u"a", "Error in statement: Invalid column reference:t.a at 1"},
      {u"SELECT a FROM t", u"t", u"zz", "Error in statement: Unknown column: t.zz at 1"},
      {u"SELECT a FROM t x", u"x", u"zz", "Error in statement: Unknown column: x.zz at 1"},
  };
  for (const auto& c : qualified) {
    TqvSqlSELECT& select = Parse(c.Text);
    select.Bind(false, Context);
    EXPECT_EQ(ErrorOf([&] {
                select.ResolveColumn(&Context, false, c.Table, c.Column, u" at 1", nullptr, 0, nullptr, true);
              }),
              c.Message)
        << Utf8(c.Text);
    EXPECT_EQ(select.ResolveColumn(&Context, false, c.Table, c.Column, u"", nullptr, 0, nullptr, false), nullptr);
  }

  // What binds.
  for (const char16_t* text :
       {u"SELECT TOP 0 a FROM t", u"SELECT TOP 5, 1 a FROM t", u"SELECT x.a, y.a FROM t x, t y",
        u"SELECT DISTINCT gu, bc FROM bl", u"SELECT a FROM t, v", u"SELECT t.a, b FROM t WHERE t.b = 1"})
    EXPECT_EQ(ErrorOf([&] { BindAndResolve(Parse(text)); }), "") << Utf8(text);

  // A stored TOP below 0 (the grammar cannot write one).
  TqvSqlSELECT& negative = Parse(u"SELECT a FROM t");
  negative.SetTopCount(-2);
  EXPECT_EQ(ErrorOf([&] { negative.Bind(false, Context); }), "TOP must specify a value >= 0");
}

TEST_F(SelectParseTest, WildcardsResultColumnsAndAggregates)
{
  TqvSqlSELECT& star = Parse(u"SELECT * FROM t");
  BindAndResolve(star);
  EXPECT_TRUE(star.GetSingleWildcard());
  EXPECT_EQ(star.ToString(), u"SELECT t.a, t.b FROM t");
  EXPECT_EQ(ColumnNames(star), (std::vector<std::u16string>{u"a", u"b"}));

  TqvSqlSELECT& two = Parse(u"SELECT u.*, x.* FROM t x, u");
  BindAndResolve(two);
  EXPECT_FALSE(two.GetSingleWildcard());
  EXPECT_EQ(two.ToString(), u"SELECT u.a, u.c, x.a, x.b FROM t AS x,  u");
  EXPECT_EQ(ColumnNames(two), (std::vector<std::u16string>{u"a", u"c", u"a_2", u"b"}));

  TqvSqlSELECT& mixed = Parse(u"SELECT t.*, b FROM t");
  BindAndResolve(mixed);
  EXPECT_FALSE(mixed.GetSingleWildcard());
  EXPECT_EQ(ColumnNames(mixed), (std::vector<std::u16string>{u"a", u"b", u"b_2"}));

  // A change of a table outside a use unbinds the query (its tables go
  // inside the table's event); during a use the change is ignored.
  auto* table = dynamic_cast<sqltest::TFakeTableProxy*>(mixed.GetInternalTables().GetItem(0)->GetTable());
  ASSERT_NE(table, nullptr);
  mixed.Lock();
  table->FireCursorEvent();
  mixed.Unlock();
  EXPECT_TRUE(mixed.IsBound());
  table->FireCursorEvent();
  EXPECT_FALSE(mixed.IsBound());
  BindAndResolve(mixed);
  EXPECT_TRUE(mixed.IsBound());
  EXPECT_NE(mixed.GetInternalTables().GetItem(0)->GetTable(), nullptr);

  // Rebinding keeps the expanded list.
  mixed.Unbind();
  EXPECT_FALSE(mixed.IsBound());
  BindAndResolve(mixed);
  EXPECT_EQ(ColumnNames(mixed), (std::vector<std::u16string>{u"a", u"b", u"b_2"}));

  // The check runs on resolved items, as execution has them.
  TqvSqlSELECT& aggregate = Parse(u"SELECT COUNT(*), a FROM t");
  BindAndResolve(aggregate);
  EXPECT_TRUE(aggregate.GetHasAggregates());
  EXPECT_EQ(ErrorOf([&] { aggregate.CheckGroupedItems(); }),
            "Error in statement: Column references must either be in aggregate functions or grouped on: \"a\"");
  TqvSqlSELECT& grouped = Parse(u"SELECT a, SUM(b) FROM t GROUP BY A");
  BindAndResolve(grouped);
  EXPECT_EQ(ErrorOf([&] { grouped.CheckGroupedItems(); }), "");
  TqvSqlSELECT& notGrouped = Parse(u"SELECT a + b FROM t GROUP BY a");
  BindAndResolve(notGrouped);
  EXPECT_FALSE(notGrouped.GetHasAggregates());
  EXPECT_EQ(ErrorOf([&] { notGrouped.CheckGroupedItems(); }),
            "Error in statement: Column references must either be in aggregate functions or grouped on: \"( a +  b)\"");
}

TEST_F(SelectParseTest, QualifiedNamesFollowTheCorrelationNames)
{
  TqvSqlSELECT& select = Parse(u"SELECT x.a FROM t x, u");
  select.Bind(false, Context);
  auto resolve = [&](std::u16string_view aTable, std::u16string_view aColumn) {
    return select.ResolveColumn(&Context, false, aTable, aColumn, u"", nullptr, 0, nullptr, false);
  };
  IqvSqlFieldProxy* viaAlias = resolve(u"x", u"a");
  ASSERT_NE(viaAlias, nullptr);
  EXPECT_EQ(viaAlias->GetTableProxy()->GetTableName(), u"t");
  EXPECT_EQ(resolve(u"t", u"a"), nullptr);
  IqvSqlFieldProxy* plain = resolve(u"U", u"A");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetTableProxy()->GetTableName(), u"u");
  EXPECT_EQ(resolve(u"", u"c"), plain->GetTableProxy()->FieldByName(u"c"));
  EXPECT_EQ(resolve(u"", u"b"), viaAlias->GetTableProxy()->FieldByName(u"b"));
  EXPECT_EQ(resolve(u"", u"zz"), nullptr);
  EXPECT_EQ(ErrorOf([&] { select.ResolveColumn(&Context, false, u"", u"zz", u" here", nullptr, 0, nullptr, true); }),
            "Error in statement: Unknown column: zz here");
  EXPECT_FALSE(select.GetCorrelatedFlag());
}

// The columns a NATURAL join or a USING list joins on carry the join-column
// mark: an unqualified name meeting a marked column is no ambiguity.
TEST_F(SelectParseTest, JoinColumnMarkDecidesAnUnqualifiedName)
{
  TqvSqlSELECT& select = Parse(u"SELECT * FROM t, u");
  select.Bind(false, Context);
  IqvSqlFieldProxy* left = select.GetInternalTables().GetItem(0)->GetTable()->FieldByName(u"a");
  IqvSqlFieldProxy* right = select.GetInternalTables().GetItem(1)->GetTable()->FieldByName(u"a");
  auto resolve = [&] {
    return select.ResolveColumn(&Context, false, u"", u"a", u"", nullptr, 0, nullptr, false);
  };
  EXPECT_EQ(ErrorOf(resolve), "Ambiguous column reference:\"a\" - member of u and t ");
  left->SetJoinColumnMark(true);
  EXPECT_EQ(resolve(), left);
  right->SetJoinColumnMark(true);
  EXPECT_EQ(resolve(), right);
  left->SetJoinColumnMark(false);
  EXPECT_EQ(resolve(), right);
  right->SetJoinColumnMark(false);
}

// An unqualified name is answered by the tables the query holds when it is
// asked: the same field in any letter case, and nothing once the table with
// the column has been replaced by one without it (and the first again when
// it is back).
TEST_F(SelectParseTest, UnqualifiedNamesFollowTheTablesOfTheQuery)
{
  TqvSqlSELECT& select = Parse(u"SELECT a FROM t");
  select.Bind(false, Context);
  TqvSqlSELECT& other = Parse(u"SELECT d FROM v");
  other.Bind(false, Context);
  auto resolve = [&](std::u16string_view aName) {
    return select.ResolveColumn(&Context, false, u"", aName, u"", nullptr, 0, nullptr, false);
  };
  TqvInternalTableRef* entry = select.GetInternalTables().GetItem(0);
  IqvSqlTableProxy* t = entry->GetTable();
  IqvSqlTableProxy* v = other.GetInternalTables().GetItem(0)->GetTable();
  IqvSqlFieldProxy* a = t->FieldByName(u"a");
  ASSERT_NE(a, nullptr);
  for (const char16_t* name : {u"a", u"A", u"a"})
    EXPECT_EQ(resolve(name), a) << Utf8(name);
  entry->SetTable(v);
  EXPECT_EQ(resolve(u"a"), nullptr);
  EXPECT_EQ(resolve(u"d"), v->FieldByName(u"d"));
  entry->SetTable(t);
  EXPECT_EQ(resolve(u"a"), a);
  EXPECT_EQ(resolve(u"d"), nullptr);
}

// Remembered names of one length answer only their own column, whichever
// was remembered first and in whatever letter case a name comes again.
TEST_F(SelectParseTest, RememberedNamesOfOneLengthKeepTheirColumns)
{
  TqvSqlSELECT& select = Parse(u"SELECT a, b FROM t");
  select.Bind(false, Context);
  IqvSqlTableProxy* t = select.GetInternalTables().GetItem(0)->GetTable();
  IqvSqlFieldProxy* a = t->FieldByName(u"a");
  IqvSqlFieldProxy* b = t->FieldByName(u"b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  const struct {
    const char16_t* Name;
    IqvSqlFieldProxy* Field;
  } cases[] = {{u"B", b}, {u"a", a}, {u"b", b}, {u"A", a}, {u"B", b}, {u"c", nullptr}, {u"a", a}};
  for (const auto& c : cases)
    EXPECT_EQ(select.ResolveColumn(&Context, false, u"", c.Name, u"", nullptr, 0, nullptr, false), c.Field)
        << Utf8(c.Name);
}

// The rewrite copies a reference once per term it distributes it into;
// the copies of one query's WHERE share a resolution, but a query nested
// there (its copies too) answers its own names: every reference ends on
// the column of the table its own query means, an outer one stays outer,
// and a name no table has is refused at its own position.
TEST_F(SelectParseTest, CopiedReferencesResolveInTheirOwnQuery)
{
  const struct {
    const char16_t* Text;
    const char16_t* InnerTable;  // the nested query's table, if any
    size_t WrittenA;             // the outer query's references to a as written
  } cases[] = {
      {u"SELECT b FROM t WHERE (a = 1 OR b = 2) AND (a = 3 OR b = 4) AND (a = 5 OR b = 6)", nullptr, 3},
      {u"SELECT b FROM t WHERE (a = 1 OR b = 2) AND (b IN (SELECT a FROM u WHERE a = 5 OR c = 6) OR a = 7)", u"u", 2},
      {u"SELECT b FROM t WHERE (a = 1 OR b = 2) AND (b IN (SELECT c FROM u WHERE (a = 5 OR c < t.b) AND "
       u"(a = 6 OR c = 7)) OR a = 8)",
       u"u", 2},
  };
  for (const auto& c : cases) {
    TqvSqlBlock* batch = nullptr;
    ASSERT_TRUE(TryParse(c.Text, batch));
    TqvSqlSELECT& outer = *Selects(*batch).front();
    ASSERT_EQ(ErrorOf([&] { outer.Bind(false, Context); }), "") << Utf8(c.Text);
    IqvSqlTableProxy* t = outer.GetInternalTables().GetItem(0)->GetTable();
    std::vector<TqvSqlFieldRef*> refs;
    outer.GetWhere()->ForEachNode(
        [](void* aRefs, TqvSqlNode* aNode, void*) {
          if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
            static_cast<std::vector<TqvSqlFieldRef*>*>(aRefs)->push_back(ref);
        },
        &refs, nullptr, true);
    size_t outerA = 0;
    for (TqvSqlFieldRef* ref : refs) {
      TqvSqlSELECT* owner = nullptr;
      for (TqvSqlNode* node = ref->GetParent(); node && !owner; node = node->GetParent())
        owner = dynamic_cast<TqvSqlSELECT*>(node);
      ASSERT_NE(owner, nullptr);
      // A copy of an uncorrelated IN sub-query that an equal copy stood for
      // in the outer bind binds when it is first asked.
      if (owner != &outer && !owner->IsBound())
        owner->IsCorrelated(Context);
      const bool qualifiedOuter = ref->GetTableName() == u"t";
      IqvSqlTableProxy* table = owner == &outer || qualifiedOuter ? t : owner->GetInternalTables().GetItem(0)->GetTable();
      if (owner != &outer) {
        ASSERT_NE(c.InnerTable, nullptr);
        EXPECT_EQ(Utf8(owner->GetInternalTables().GetItem(0)->GetName()), Utf8(c.InnerTable));
      } else if (ref->GetFieldName() == u"a") {
        ++outerA;
      }
      EXPECT_EQ(ref->GetFieldProxy(&Context, false), table->FieldByName(ref->GetFieldName()))
          << Utf8(c.Text) << ": " << Utf8(ref->GetQualifiedName(true, false));
      EXPECT_EQ(ref->WasOuterReference(), qualifiedOuter) << Utf8(c.Text);
      EXPECT_EQ(ref->GetDataType(&Context), qvtInt32) << Utf8(c.Text);
    }
    // The condition was distributed: more references than written.
    EXPECT_GT(outerA, c.WrittenA) << Utf8(c.Text);
  }

  EXPECT_EQ(ErrorOf([&] { BindAndResolve(Parse(u"SELECT b FROM t WHERE (a = 1 OR b = 2) AND (zz = 3 OR b = 4)")); }),
            "Error in statement: Unknown column: zz at line 1, pos 45");
}

// References written alike in different places of a WHERE resolve once;
// the qualifier is part of what is written: t.a and u.a each stay the
// column of their own table, with one term or several.
TEST_F(SelectParseTest, ReferencesWrittenAlikeKeepTheirOwnTables)
{
  for (const char16_t* text : {u"SELECT t.b FROM t, u WHERE t.a = 1 AND u.a = 2 AND t.a < 3 AND u.a > c AND c > 0",
                               u"SELECT t.b FROM t, u WHERE t.a = 1 AND u.a = 2 OR t.a < 3 AND u.a > c OR c > 0"}) {
    TqvSqlSELECT& select = Parse(text);
    ASSERT_EQ(ErrorOf([&] { select.Bind(false, Context); }), "") << Utf8(text);
    IqvSqlTableProxy* t = select.GetInternalTables().GetItem(0)->GetTable();
    IqvSqlTableProxy* u = select.GetInternalTables().GetItem(1)->GetTable();
    std::vector<TqvSqlFieldRef*> refs;
    select.GetWhere()->ForEachNode(
        [](void* aRefs, TqvSqlNode* aNode, void*) {
          if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode))
            static_cast<std::vector<TqvSqlFieldRef*>*>(aRefs)->push_back(ref);
        },
        &refs, nullptr, true);
    ASSERT_GE(refs.size(), 6u) << Utf8(text);
    for (TqvSqlFieldRef* ref : refs) {
      IqvSqlTableProxy* table = ref->GetTableName() == u"t" ? t : u;
      EXPECT_EQ(ref->GetFieldProxy(&Context, false), table->FieldByName(ref->GetFieldName()))
          << Utf8(text) << ": " << Utf8(ref->GetQualifiedName(true, false));
    }
  }
}

TEST_F(SelectParseTest, SubQueriesReadingOuterColumnsAreCorrelated)
{
  const struct {
    const char16_t* Text;
    bool Correlated;
  } cases[] = {
      // (An equality with an outer column would turn u into a derived
      // table, which the fake database cannot build.)
      {u"SELECT a, (SELECT c FROM u WHERE u.c < t.b) FROM t", true},
      {u"SELECT a, (SELECT c FROM u WHERE c = b) FROM t", true},
      {u"SELECT a, (SELECT c FROM u WHERE u.c = 1) FROM t", false},
      {u"SELECT a, (SELECT c FROM u WHERE c = a) FROM t", false},
      {u"SELECT a, (SELECT c FROM u x WHERE x.c < u.a) FROM u", true},
  };
  for (const auto& c : cases) {
    TqvSqlBlock* batch = nullptr;
    ASSERT_TRUE(TryParse(c.Text, batch));
    // Binding rewrites the select list (the parenthesised sub-query is
    // lifted into a new node): the sub-query is looked up afterwards.
    Selects(*batch).front()->Bind(false, Context);
    std::vector<TqvSqlSELECT*> selects = Selects(*batch);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(ErrorOf([&] { selects[1]->Bind(false, Context); }), "") << Utf8(c.Text);
    EXPECT_EQ(selects[1]->GetCorrelatedFlag(), c.Correlated) << Utf8(c.Text);
    EXPECT_FALSE(selects[0]->GetCorrelatedFlag());
  }

  // An outer column read by a sub-query of a grouped query must be grouped.
  // Binding the outer query binds the sub-query too, which finds no such
  // column. (An equality with the outer column would make u a derived
  // table here.)
  TqvSqlBlock* batch = nullptr;
  ASSERT_TRUE(TryParse(u"SELECT a, (SELECT c FROM u WHERE u.c < t.b) FROM t GROUP BY a", batch));
  EXPECT_EQ(ErrorOf([&] { Selects(*batch).front()->Bind(false, Context); }),
            "Error in statement: Invalid column reference:t.b at line 1, pos 42");
  ASSERT_TRUE(TryParse(u"SELECT a, (SELECT c FROM u WHERE u.c < t.a) FROM t GROUP BY a", batch));
  Selects(*batch).front()->Bind(false, Context);
  std::vector<TqvSqlSELECT*> selects = Selects(*batch);
  TqvSqlSELECT& inner = *selects[1];
  EXPECT_EQ(inner.ResolveColumn(&Context, false, u"t", u"b", u" p", nullptr, 0, nullptr, false), nullptr);
  EXPECT_EQ(ErrorOf([&] { selects[0]->ResolveColumn(&Context, false, u"t", u"b", u" p", &inner, 1, nullptr, false); }),
            "Correlated column referenced must appear in the grouping list:t.b  p");
  EXPECT_NE(selects[0]->ResolveColumn(&Context, false, u"t", u"a", u"", &inner, 1, nullptr, false), nullptr);

  // Inside an aggregate of the sub-query it is aggregated there: a column
  // reference asking answers itself whether it lies inside one.
  ASSERT_TRUE(TryParse(u"SELECT a, (SELECT SUM(t.b) FROM u WHERE u.c < t.b) FROM t GROUP BY a", batch));
  selects = Selects(*batch);
  ASSERT_EQ(selects.size(), 2u);
  std::vector<TqvSqlFieldRef*> refs;
  selects[1]->ForEachNode(
      [](void* aRefs, TqvSqlNode* aNode, void*) {
        auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode);
        if (ref && platform::SameText(ref->GetFieldName(), u"b"))
          static_cast<std::vector<TqvSqlFieldRef*>*>(aRefs)->push_back(ref);
      },
      &refs, nullptr, true);
  ASSERT_EQ(refs.size(), 2u);
  const bool firstInside = refs[0]->IsInsideAggregate();
  ASSERT_NE(firstInside, refs[1]->IsInsideAggregate());
  TqvSqlFieldRef* aggregated = firstInside ? refs[0] : refs[1];
  TqvSqlFieldRef* plain = firstInside ? refs[1] : refs[0];
  EXPECT_NE(selects[0]->ResolveColumn(&Context, false, u"t", u"b", u"", aggregated, 1, nullptr, false), nullptr);
  EXPECT_EQ(ErrorOf([&] { selects[0]->ResolveColumn(&Context, false, u"t", u"b", u" p", plain, 1, nullptr, false); }),
            "Correlated column referenced must appear in the grouping list:t.b  p");
}

// The row-number column is SYSTEM_ROW# alone, recognised as the builder
// keeps it (the only operand of a parenthesised condition) and lifted.
TEST_F(SelectParseTest, TheRowNumberColumnIsSystemRowAlone)
{
  const struct {
    const char16_t* Text;
    bool AsBuilt;
    bool Lifted;
  } cases[] = {
      {u"SELECT SYSTEM_ROW#, a FROM t", true, true},
      // Parentheses of its own are a condition inside the builder's one.
      {u"SELECT (SYSTEM_ROW#) AS n, a FROM t", false, true},
      {u"SELECT SYSTEM_ROW# + 1, a FROM t", false, false},
      {u"SELECT SYSTEM_ROW# > 1, a FROM t", false, false},
      {u"SELECT -SYSTEM_ROW#, a FROM t", false, false},
      {u"SELECT a, SYSTEM_ROW# FROM t", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.Text));
    TqvSqlBlock* batch = nullptr;
    ASSERT_TRUE(TryParse(c.Text, batch));
    auto first = [&] { return Selects(*batch).front()->GetSelectionList()->GetSelection(0)->GetExpression(); };
    EXPECT_EQ(TqvSqlSELECT::IsRowNumberColumn(&Context, first()), c.AsBuilt);
    LiftSelectLists(*batch);
    EXPECT_EQ(TqvSqlSELECT::IsRowNumberColumn(&Context, first()), c.Lifted);
  }
}

TEST_F(SelectParseTest, FilterUseOfTheWhereClause)
{
  TqvSqlSELECT& select = Parse(u"SELECT * FROM t WHERE 1 = 1 AND NULL IS NULL");
  EXPECT_TRUE(select.CanActAsFilter());
  select.Bind(false, Context);
  select.PrepareFilter(Context);
  EXPECT_EQ(select.EvaluateFilter(Context), qvSqlTrue);
  platform::Variant value;
  select.GetFilterValue(Context, value);
  EXPECT_TRUE(value.AsBoolean());

  TqvSqlSELECT& unknown = Parse(u"SELECT * FROM t WHERE 1 = 1 AND 2 > CAST(NULL AS INTEGER)");
  unknown.Bind(false, Context);
  unknown.PrepareFilter(Context);
  EXPECT_EQ(unknown.EvaluateFilter(Context), qvSqlUnknown);

  TqvSqlSELECT& none = Parse(u"SELECT * FROM t");
  EXPECT_FALSE(none.CanActAsFilter());
  EXPECT_EQ(ErrorOf([&] { none.EvaluateFilter(Context); }), "No WHERE clause in SQL expression");
  EXPECT_EQ(ErrorOf([&] { none.GetFilterValue(Context, value); }), "No WHERE clause in SQL expression");
}

TEST_F(SelectParseTest, CrossAndInnerJoinsFlattenIntoTheFromList)
{
  const struct {
    const char16_t* Text;
    const char16_t* Flattened;
  } cases[] = {
      {u"SELECT * FROM a CROSS JOIN b, c", u"SELECT * FROM a,  b,  c"},
      {u"SELECT * FROM c, a CROSS JOIN b", u"SELECT * FROM c,  a,  b"},
      {u"SELECT * FROM a INNER JOIN b ON a.x = b.x, c", u"SELECT * FROM a,  b,  c WHERE a.x = b.x"},
      {u"SELECT * FROM c, a INNER JOIN b ON a.x = b.x", u"SELECT * FROM c,  a,  b WHERE a.x = b.x"},
      {u"SELECT * FROM (a CROSS JOIN b), c", u"SELECT * FROM a,  b,  c"},
      {u"SELECT * FROM a JOIN b ON a.x = b.x AND a.y > 1, c WHERE c.z = 1 OR c.z = 2",
       u"SELECT * FROM a,  b,  c WHERE c.z = 1 AND a.x = b.x AND a.y > 1 OR c.z = 2 AND a.x = b.x AND a.y > 1"},
      {u"SELECT * FROM a JOIN b ON a.x = b.x JOIN c ON c.y = b.y", u"SELECT * FROM a,  b,  c WHERE c.y = b.y AND a.x = b.x"},
  };
  for (const auto& c : cases) {
    TqvSqlSELECT& select = Parse(c.Text);
    int32_t passes = 0;
    while (select.Simplify() && passes < 20)
      ++passes;
    EXPECT_EQ(select.ToString(), c.Flattened) << Utf8(c.Text);
  }
  for (const char16_t* text :
       {u"SELECT * FROM a JOIN b ON a.x = b.x OR a.y = b.y", u"SELECT * FROM a LEFT JOIN b ON a.x = b.x",
        u"SELECT * FROM a NATURAL JOIN b", u"SELECT * FROM a JOIN b USING (x)"}) {
    TqvSqlSELECT& select = Parse(text);
    const std::u16string before = select.ToString();
    while (select.Simplify()) {
    }
    EXPECT_EQ(select.ToString(), before) << Utf8(text);
    EXPECT_EQ(select.GetFromItemCount(), 1) << Utf8(text);
  }
}

// Every bind opens the tables again: the references of WHERE and HAVING
// take the columns as they are at this bind, not as the last bind found
// them, and the queries nested in the WHERE are bound with the query.
TEST_F(SelectParseTest, EachBindResolvesTheClausesAfresh)
{
  TqvSqlSELECT& select =
      Parse(u"SELECT a FROM t WHERE b = 1 AND (a = 2 OR b = 3) GROUP BY a HAVING MIN(b) > 0 OR MAX(b) < 9");
  std::vector<TqvSqlFieldRef*> refs;
  for (TqvSqlNode* clause : {static_cast<TqvSqlNode*>(select.GetWhere()), static_cast<TqvSqlNode*>(select.GetHaving())})
    clause->ForEachNode(
        [](void* aRefs, TqvSqlNode* aNode, void*) {
          if (auto* ref = dynamic_cast<TqvSqlFieldRef*>(aNode); ref && ref->GetFieldName() == u"b")
            static_cast<std::vector<TqvSqlFieldRef*>*>(aRefs)->push_back(ref);
        },
        &refs, nullptr, true);
  ASSERT_GE(refs.size(), 4u);
  for (TqvFieldType type : {qvtInt32, qvtDouble, qvtInt32}) {
    Database.FindTable(u"t")->Columns[1].Type = type;
    ASSERT_EQ(ErrorOf([&] { select.Bind(false, Context); }), "") << int(type);
    IqvSqlTableProxy* table = select.GetInternalTables().GetItem(0)->GetTable();
    for (TqvSqlFieldRef* ref : refs) {
      EXPECT_EQ(ref->GetDataType(&Context), type) << Utf8(ref->GetParent()->ToString());
      EXPECT_EQ(ref->GetFieldProxy(&Context, false), table->FieldByName(u"b"));
    }
  }

  EXPECT_EQ(
      ErrorOf([&] { Parse(u"SELECT a FROM t WHERE b = 1 OR b IN (SELECT a FROM u WHERE zz = 2)").Bind(false, Context); }),
      "Error in statement: Unknown column: zz at line 1, pos 60");
}

// Within a pass a query that found nothing to change answers at once; a
// change made while an inner pass runs lets the marks lapse, and the query
// is walked again.
TEST_F(SelectParseTest, SettledQueryIsWalkedAgainOnceItsMarkLapses)
{
  TqvSqlSELECT& select = Parse(u"SELECT * FROM a WHERE a.x = 1");
  const std::u16string expected = Parse(u"SELECT * FROM a WHERE a.x <> 1").ToString();
  TqvSqlRewritePass pass;
  for (int32_t steps = 0; steps < 20 && select.Simplify(); ++steps) {
  }
  EXPECT_FALSE(select.Simplify());
  {
    TqvSqlRewritePass inner;
    static_cast<TqvSqlCondExp*>(select.GetWhereCondition())->GetTerm(0)->GetFactor(0)->SetNot(true);
  }
  EXPECT_TRUE(select.Simplify());
  EXPECT_EQ(select.ToString(), expected);
}

// Queries made from every combination of the clauses' forms.
std::vector<std::u16string> GeneratedQueries()
{
  const char16_t* heads[] = {u"SELECT", u"SELECT DISTINCT", u"SELECT ALL", u"SELECT TOP 0", u"SELECT TOP 5 PERCENT, 2"};
  const char16_t* lists[] = {u" *", u" t.*, b", u" a AS x, b y, a + 1, COUNT(*)", u" (SELECT MAX(c) FROM u WHERE u.a = t.a) s"};
  const char16_t* intos[] = {u"", u" INTO r", u" INTO db.r"};
  const char16_t* froms[] = {u" FROM t", u" FROM t x, db.u", u" FROM t JOIN u ON t.a = u.a", u" FROM t NATURAL LEFT JOIN u",
                             u" FROM (SELECT a FROM t) d (p)", u" FROM t CROSS JOIN u JOIN v USING (d)"};
  const char16_t* tails[] = {u"",
                             u" WHERE a = 1 OR NOT b IS NULL",
                             u" GROUP BY t.a, b LOCALE 1031 HAVING COUNT(*) > 1",
                             u" ORDER BY 1 DESC NULLS LAST, a IGNORE CASE NO NULLS",
                             u" WHERE a IN (SELECT c FROM u) GROUP BY a ORDER BY a"};
  std::vector<std::u16string> texts;
  for (const char16_t* head : heads)
    for (const char16_t* list : lists)
      for (const char16_t* into : intos)
        for (const char16_t* from : froms)
          for (const char16_t* tail : tails)
            texts.push_back(std::u16string(head) + list + into + from + tail);
  return texts;
}

// Every query of the corpus files select1 to select3 the grammar reads,
// and the generated set: written and read back it is equal and prints the
// same text; a printed text the grammar reads parses to an equal tree.
TEST_F(SelectParseTest, QueriesRoundTrip)
{
  std::vector<std::u16string> texts;
  std::filesystem::path folder = test::SqlCorpusFolder(QUILL_SQL_TEST_SOURCE_DIR);
  if (!folder.empty())
    for (const char* name : {"select1.test", "select2.test", "select3.test"})
      test::LoadSqlCorpusFile(folder / name, texts);
  std::erase_if(texts, [](const std::u16string& aText) { return aText.rfind(u"SELECT", 0) != 0; });
  const size_t corpus = texts.size();
  if (!folder.empty())
    EXPECT_GT(corpus, 1000u);
  for (std::u16string& text : GeneratedQueries())
    texts.push_back(std::move(text));

  int32_t checked = 0;
  int32_t reparsed = 0;
  int32_t candidates = 0;
  int32_t failures = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::u16string& text = texts[i];
    TqvSqlBlock* batch = nullptr;
    if (!TryParse(text, batch)) {
      EXPECT_LT(i, corpus) << "a generated query does not parse: " << Utf8(text);
      continue;
    }
    std::vector<TqvSqlSELECT*> selects = Selects(*batch);
    ASSERT_FALSE(selects.empty()) << Utf8(text);
    TqvSqlSELECT& select = *selects.front();
    platform::TMemoryStream stream;
    {
      TqvSqlPSMWriter writer(stream);
      writer.WriteNode(select);
    }
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr copy = reader.ReadNode(nullptr);
    ASSERT_TRUE(copy->IsEqual(select)) << Utf8(text);
    ASSERT_EQ(copy->ToString(), select.ToString()) << Utf8(text);
    ++checked;

    // The builder keeps a selected expression in parentheses ("( a")
    // until the local rewrites lift it: both trees compare with their
    // select lists lifted, everything else as parsed.
    // A joined FROM item prints as a parenthesised table expression, which
    // reads back as a nested one: those trees differ by design.
    LiftSelectLists(*batch);
    TqvSqlSELECT& lifted = *Selects(*batch).front();
    bool joined = false;
    for (int32_t f = 0; f < lifted.GetFromItemCount(); ++f) {
      TqvSqlTableExp* expression = lifted.GetFromList()->GetTableRef(f)->GetTableExp();
      joined = joined || (expression && expression->GetJoinTableExp());
    }
    TqvSqlBlock* again = nullptr;
    candidates += joined ? 0 : 1;
    if (!joined && TryParse(lifted.ToString(), again)) {
      LiftSelectLists(*again);
      TqvSqlSELECT& printed = *Selects(*again).front();
      bool equal = printed.IsEqual(lifted) && printed.ToString() == lifted.ToString();
      EXPECT_TRUE(equal) << Utf8(text) << "\n" << Utf8(lifted.ToString()) << "\n" << Utf8(printed.ToString());
      failures += equal ? 0 : 1;
      ++reparsed;
    }
    if (failures > 3)
      break;
  }
  EXPECT_GT(checked, static_cast<int32_t>(corpus / 2) + 1000);
  // Most printed texts of trees without a joined FROM item read back.
  EXPECT_GT(reparsed, candidates / 2);
  std::printf("%zu corpus and %zu generated queries: %d round-tripped, %d of %d printed texts parsed again\n",
              corpus, texts.size() - corpus, checked, reparsed, candidates);
}

}  // namespace
}  // namespace qvsqlSelectBind_test
}  // namespace quill::selecttest
