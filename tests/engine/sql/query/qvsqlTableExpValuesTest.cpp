/*
 * Builds lists of VALUES rows by hand and checks their constant flags, item kinds, text, stream
 * copies, clones and the handing of rows from one list to another. The fixture works from the top
 * down: a list is created under a statement, a row under that list and an item under that row, so
 * parents and owner statements can be checked afterwards. The last two tests follow rows across
 * statements: TakeRows empties the source list, and the receiving list keeps the row numbers at
 * which a taken statement begins. The final test runs an INSERT over such a joined list and looks
 * at the stored rows.
 */
#include "engine/sql/query/qvsqlTableExpValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/statements/qvsqlDataManip.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlTableExpValues_test {
namespace {

// Narrow text lets the expectations compare with plain string literals.
std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

class SqlValuesTest : public SqlTreeTest {
 protected:
  // An item under aRow: nullptr maker for NULL, aDefault for DEFAULT.
  static TqvSqlValueItem* Item(TqvSqlNode* aRow, const TFactorMaker* aMaker, bool aDefault = false)
  {
    auto* item = platform::Create<TqvSqlValueItem>(aRow);
    item->SetDefault(aDefault);
    // Without a maker the item gets no expression. The default flag is then the one thing that
    // tells DEFAULT from NULL.
    if (aMaker)
      item->SetExpression(Expr(item, *aMaker));
    return item;
  }
  // A row of items; kDefault and kNull stand for the keywords.
  enum TKeyword { kValue, kDefault, kNull };
  // Maker is read for kValue alone, so the keyword cells in the tests pass an empty {} for it.
  struct TCell {
    TKeyword Keyword = kValue;
    TFactorMaker Maker;
  };
  // The items are in the row before the list receives it, so Add is handed a complete row. The
  // returned pointer is for looking at the row; it stays usable after the rows move to another
  // list.
  static TqvSqlValueList* Row(TqvSqlValueListList& aList, const std::vector<TCell>& aCells)
  {
    auto* row = platform::Create<TqvSqlValueList>(&aList);
    for (const TCell& cell : aCells)
      row->Add(Item(row, cell.Keyword == kValue ? &cell.Maker : nullptr, cell.Keyword == kDefault));
    aList.Add(row);
    return row;
  }
  // Without a parent the list belongs to the fixture's own statement. The TakeRows test passes
  // another one to get rows with a different owner.
  TqvSqlOwned<TqvSqlValueListList> NewList(TqvSqlNode* aParent = nullptr)
  {
    return TqvSqlOwned<TqvSqlValueListList>(platform::Create<TqvSqlValueListList>(aParent ? aParent : Statement));
  }
};

TEST_F(SqlValuesTest, ConstantFlagsFollowTheItems)
{
  auto list = NewList();
  TqvSqlValueList* first = Row(*list, {{kValue, Int(1)}, {kDefault, {}}});
  // A NULL and a parameter count as constant just like the literal and the DEFAULT above: none of
  // them depends on a current row.
  TqvSqlValueList* second = Row(*list, {{kNull, {}}, {kValue, Param()}});
  EXPECT_TRUE(first->IsConstant());
  EXPECT_TRUE(second->IsConstant());
  EXPECT_TRUE(list->IsConstant());

  // A column reference reads the current row; so does a sub-query.
  TqvSqlValueList* named = Row(*list, {{kValue, Int(2)}, {kValue, Column(u"", u"a")}});
  EXPECT_FALSE(named->IsConstant());
  EXPECT_FALSE(list->IsConstant());
  Row(*list, {{kValue, Int(3)}});
  EXPECT_FALSE(list->IsConstant());  // stays off

  auto other = NewList();
  // An empty SELECT is enough here, because the flag follows from the kind of factor and the
  // sub-query is never run.
  TqvSqlValueList* sub = Row(*other, {{kValue, [](TqvSqlTerm* aTerm) {
                                         auto* factor = platform::Create<TqvSqlFacSub>(aTerm);
                                         factor->SetOperand(platform::Create<TqvSqlSELECT>(factor));
                                         return factor;
                                       }}});
  EXPECT_FALSE(sub->IsConstant());
  EXPECT_FALSE(other->IsConstant());

  // With a context the expression's own test answers.
  EXPECT_TRUE(first->GetValueItem(0)->IsConstant(&Context));
  // This item is the NULL one: it has no expression to ask and is still constant.
  EXPECT_TRUE(second->GetValueItem(0)->IsConstant(&Context));
}

TEST_F(SqlValuesTest, ItemsAnswerAsTheirKeywordOrExpression)
{
  auto list = NewList();
  TqvSqlValueList* row = Row(*list, {{kDefault, {}}, {kNull, {}}, {kValue, Str(u"ab")}});
  // Reading through the interface checks the mapping from an item's state to its kind: the default
  // flag gives Default, a missing expression Null, anything else Expression.
  const IqvSqlValueListList& rows = *list;
  ASSERT_EQ(rows.GetRowCount(), 1);
  IqvSqlValueList* asRow = rows.GetRow(0);
  EXPECT_EQ(asRow->GetItemCount(), 3);
  EXPECT_EQ(asRow->GetItemKind(0), IqvSqlValueList::TItemKind::Default);
  EXPECT_EQ(asRow->GetItemKind(1), IqvSqlValueList::TItemKind::Null);
  EXPECT_EQ(asRow->GetItemKind(2), IqvSqlValueList::TItemKind::Expression);
  EXPECT_EQ(asRow->GetItemExpression(0), nullptr);
  EXPECT_EQ(asRow->GetItemExpression(2), row->GetValueItem(2)->GetExpression());

  for (int32_t i : {0, 1}) {
    TqvSqlValueItem* item = row->GetValueItem(i);
    // IsNull is true for DEFAULT as well as for NULL, so code that must tell them apart has to ask
    // GetDefault or the item kind.
    EXPECT_TRUE(item->IsNull());
    // With no expression there is no type to report, and asking for one throws. Size and decimals
    // still answer, with 1 and 0.
    EXPECT_EQ(Utf8(MessageOf<EqvInternalSQLException>([&] { item->GetDataType(&Context); })), "undefined");
    EXPECT_EQ(item->GetSize(&Context), 1);
    EXPECT_EQ(item->GetDecimals(&Context), 0);
  }
  TqvSqlValueItem* text = row->GetValueItem(2);
  EXPECT_FALSE(text->IsNull());
  EXPECT_EQ(text->GetDataType(&Context), qvtNullString);
  EXPECT_EQ(text->GetSize(&Context), 2);

  // Only Add's own classes are taken.
  EXPECT_THROW(row->Add(platform::Create<TqvSqlSimpleExpression>(row)), EqvInternalSQLException);
  EXPECT_THROW(list->Add(platform::Create<TqvSqlValueItem>(list.get())), EqvInternalSQLException);
  // The refused nodes left the row as it was, with its three items.
  EXPECT_EQ(row->GetCount(), 3);
}

TEST_F(SqlValuesTest, TextsStreamsAndCopies)
{
  auto list = NewList();
  Row(*list, {{kValue, Int(1)}, {kValue, Int(2)}});
  Row(*list, {{kValue, Int(3)}, {kNull, {}}});
  Row(*list, {{kDefault, {}}, {kValue, Column(u"t", u"c")}});
  // Items are joined by a comma and a space. An expression's text brings a leading space and a
  // keyword's a trailing one, hence two spaces in "( 1,  2)" and one before the bracket in "( 3,
  // NULL )".
  EXPECT_EQ(Utf8(list->ToString()), "VALUES ( 1,  2),\r\n( 3, NULL ),\r\n(DEFAULT ,  t.c)");
  // Table and column names match without regard to case: T finds t, and C finds c.
  EXPECT_TRUE(list->ReferencesTable(u"T"));
  EXPECT_FALSE(list->ReferencesTable(u"u"));
  EXPECT_TRUE(list->ReferencesColumn(u"t", u"C"));
  EXPECT_FALSE(list->ReferencesColumn(u"t", u"d"));

  TqvSqlNodePtr copy = RoundTrip(*list, Statement);
  auto* read = dynamic_cast<TqvSqlValueListList*>(copy.get());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->IsEqual(*list));
  EXPECT_EQ(Utf8(read->ToString()), Utf8(list->ToString()));
  EXPECT_FALSE(read->IsConstant());  // worked out again while reading
  EXPECT_TRUE(read->GetValueRow(0)->IsConstant());
  EXPECT_TRUE(read->GetValueRow(1)->GetValueItem(1)->IsNull());
  EXPECT_TRUE(read->GetValueRow(2)->GetValueItem(0)->GetDefault());

  TqvSqlNodePtr clone = list->Clone(Statement);
  auto* cloned = static_cast<TqvSqlValueListList*>(clone.get());
  EXPECT_TRUE(cloned->IsEqual(*list));
  // The clone's parent links must lead into the clone; a link back to the original list would
  // dangle once that list is gone.
  EXPECT_EQ(cloned->GetValueRow(1)->GetParent(), cloned);
  EXPECT_EQ(cloned->GetValueRow(1)->GetValueItem(0)->GetParent(), cloned->GetValueRow(1));

  // A default is not a NULL, a different value is not equal.
  auto changed = NewList();
  Row(*changed, {{kValue, Int(1)}, {kValue, Int(2)}});
  // The one difference from the first list: DEFAULT stands where that has NULL. Both answer true
  // to IsNull, so equality has to compare the default flag too.
  Row(*changed, {{kValue, Int(3)}, {kDefault, {}}});
  Row(*changed, {{kDefault, {}}, {kValue, Column(u"t", u"c")}});
  EXPECT_FALSE(changed->IsEqual(*list));
}

TEST_F(SqlValuesTest, TakeRowsMovesTheRowsToTheOtherStatement)
{
  TFakeStatement& second = AddStatement<TFakeStatement>(*Batch);
  auto target = NewList();
  Row(*target, {{kValue, Int(1)}});
  auto source = NewList(&second);
  Row(*source, {{kValue, Int(2)}});
  Row(*source, {{kNull, {}}});
  ASSERT_EQ(source->GetValueRow(0)->GetOwnerStatement(), &second);

  target->TakeRows(*source);
  EXPECT_EQ(source->GetCount(), 0);
  ASSERT_EQ(target->GetCount(), 3);
  EXPECT_EQ(Utf8(target->ToString()), "VALUES ( 1),\r\n( 2),\r\n(NULL )");
  // Rows 1 and 2 are the taken ones. Their parent and owner statement must now be the target's,
  // down to the items.
  for (int32_t r = 1; r < 3; ++r) {
    TqvSqlValueList* row = target->GetValueRow(r);
    EXPECT_EQ(row->GetParent(), target.get());
    EXPECT_EQ(row->GetOwnerStatement(), Statement);
    EXPECT_EQ(row->GetValueItem(0)->GetOwnerStatement(), Statement);
  }
  TqvSqlSimpleExpression* moved = target->GetValueRow(1)->GetValueItem(0)->GetExpression();
  EXPECT_EQ(moved->GetOwnerStatement(), Statement);
  // The new owner must also reach the nodes deep inside the expression, not just its root.
  EXPECT_EQ(moved->GetTerm(0)->GetFactor(0)->GetOwnerStatement(), Statement);

  // The source and its statement may go: the rows live on in the target.
  source.reset();
  EXPECT_EQ(Value(*moved).AsInt64(), 2);
  EXPECT_TRUE(target->IsConstant());

  // The source's first row begins a statement of the target; a list taken
  // with boundaries of its own brings them along; an empty one adds none.
  EXPECT_EQ(target->GetStatementStarts(), (std::vector<int32_t>{1}));
  auto chain = NewList();
  Row(*chain, {{kValue, Int(7)}});
  Row(*chain, {{kValue, Int(8)}});
  chain->TakeRows(*target);
  // Two rows were there before, so the taken rows begin at 2, and the target's own boundary 1
  // becomes 2 + 1 = 3.
  EXPECT_EQ(chain->GetStatementStarts(), (std::vector<int32_t>{2, 3}));
  // The boundaries leave together with the rows; the emptied list keeps none.
  EXPECT_TRUE(target->GetStatementStarts().empty());
  auto empty = NewList();
  chain->TakeRows(*empty);
  EXPECT_EQ(chain->GetStatementStarts(), (std::vector<int32_t>{2, 3}));
  // Asked in order, backwards, twice over and skipping rows: the same
  // answers whatever was asked before.
  const IqvSqlValueListList& rows = *chain;
  // The chain's five rows are 7, 8, 1, 2 and NULL; rows 2 and 3, the values 1 and 2, begin a
  // statement.
  const std::vector<int32_t> orders[] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 2, 3, 3, 0, 3}, {3, 0, 4, 2, 1, 4}};
  for (const std::vector<int32_t>& order : orders)
    for (int32_t r : order)
      EXPECT_EQ(rows.StartsStatement(r), r == 2 || r == 3) << r;
}

// INSERT reads the rows through the lists' interfaces, also rows another
// statement's list handed over.
TEST_F(SqlValuesTest, InsertInsertsTheRowsAlsoAfterTakeRows)
{
  TFakeTable& table = Database.AddTable(u"t");
  // The second argument pair matters below: v has the default 7, which a DEFAULT item has to
  // fetch, while s has none.
  table.Column(u"k", qvtInt32).Column(u"v", qvtInt32, platform::Variant(7)).Column(u"s", qvtWideString);
  auto newInsert = [&]() -> TqvSqlINSERT& {
    TqvSqlINSERT& insert = AddStatement<TqvSqlINSERT>(*Batch);
    insert.SetTableName(u"t");
    insert.SetDatabase(&Database);
    return insert;
  };
  TqvSqlINSERT& first = newInsert();
  auto* values = platform::Create<TqvSqlValueListList>(&first);
  first.SetValues(values);
  Row(*values, {{kValue, Int(1)}, {kDefault, {}}, {kValue, Str(u"a")}});
  TqvSqlINSERT& second = newInsert();
  auto* more = platform::Create<TqvSqlValueListList>(&second);
  second.SetValues(more);
  Row(*more, {{kValue, Int(2)}, {kValue, Int(5)}, {kNull, {}}});
  ASSERT_TRUE(values->IsConstant() && more->IsConstant());
  // The second INSERT is left with an empty list and is not run; its row is stored by the first.
  values->TakeRows(*more);

  TqvSqlExecResult result;
  EXPECT_EQ(first.Execute(Context, result), 0);
  EXPECT_EQ(result.RowsAffected, 2);
  ASSERT_EQ(table.Rows.size(), 2u);
  // The DEFAULT in the first row became 7, the default of v.
  EXPECT_EQ(Utf8(table.Rows[0].Values[0].AsString() + u"," + table.Rows[0].Values[1].AsString() + u"," +
                 table.Rows[0].Values[2].AsString()),
            "1,7,a");
  EXPECT_EQ(table.Rows[1].Values[1].AsInt64(), 5);
  EXPECT_TRUE(table.Rows[1].Values[2].IsNull());
  // Running the statement does not alter its tree: the text still says DEFAULT, not 7, and shows
  // the taken row after its own.
  EXPECT_EQ(Utf8(first.ToString()), "INSERT INTO t VALUES ( 1, DEFAULT , 'a'),\r\n( 2,  5, NULL )");
}

}  // namespace
}  // namespace qvsqlTableExpValues_test
}  // namespace quill::sqltest
