// ORDER BY nodes: quoted and qualified column texts, item texts for every
// option, stored forms (with a column, and by position with the absent
// column marker), equality and copies, the locale from a collation name,
// the order-by scope's positions, and when grouping needs row values.
#include <gtest/gtest.h>

#include "engine/sql/expressions/qvsqlCondExpAggregate.h"
#include "engine/sql/query/qvsqlOrderItems.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlOrderItems_test {
namespace {

// Exercises the ORDER BY nodes by building small trees, changing one property at a time and
// comparing texts, stored bytes and copies with literal values. Item makes a parentless item held
// by TqvSqlOwned, while the column and compare flags inside it are created with that item as their
// parent and handed over as raw pointers. Bytes shows the exact stored form, and RoundTrip and
// Clone supply the second trees that IsEqual judges. The position scope has no tree behind it, so
// its test does without the fixture.
class OrderItemTest : public SqlTreeTest {
 protected:
  static TqvSqlOrderColumn* OrderColumn(TqvSqlNode* aParent, std::u16string aTable, std::u16string aColumn)
  {
    auto* column = platform::Create<TqvSqlOrderColumn>(aParent);
    column->SetTableName(aTable);
    column->SetColumnName(aColumn);
    return column;
  }
  // An item on aTable.aColumn (no column: by aPosition).
  static TqvSqlOwned<TqvSqlOrderItem> Item(std::u16string aTable, std::u16string aColumn, int32_t aPosition = 0)
  {
    TqvSqlOwned<TqvSqlOrderItem> item(platform::Create<TqvSqlOrderItem>(nullptr));
    // An empty column name leaves the item without a column, which is how the tests ask for an
    // item by position. The position is set in both cases and stays 0 unless given.
    if (!aColumn.empty())
      item->SetColumn(OrderColumn(item.get(), aTable, aColumn));
    item->SetPosition(aPosition);
    return item;
  }
  static std::vector<uint8_t> Bytes(const TqvSqlNode& aNode)
  {
    // The stream lives only as long as this call, so its contents are copied into the vector
    // before returning.
    platform::TMemoryStream stream;
    TqvSqlPSMWriter writer(stream);
    aNode.SaveToPSM(writer);
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
  }
};

TEST_F(OrderItemTest, ColumnTextsQuoteBlanksAndReservedWords)
{
  // The quoted and qualified texts put quotes around a column with a blank or a reserved word, in
  // either case of letters. ToString leaves the quotes out and starts with one blank, so column
  // "my col" of t gives t."my col" in one form and " t.my col" in the other.
  struct {
    const char16_t* Table;
    const char16_t* Column;
    const char16_t* Quoted;
    const char16_t* Qualified;
    const char16_t* Text;
  } const cases[] = {
      {u"", u"a", u"a", u"a", u" a"},
      {u"t", u"my col", u"\"my col\"", u"t.\"my col\"", u" t.my col"},
      {u"", u"SELECT", u"\"SELECT\"", u"\"SELECT\"", u" SELECT"},
      {u"t", u"order", u"\"order\"", u"t.\"order\"", u" t.order"},
  };
  for (const auto& c : cases) {
    TqvSqlOwned<TqvSqlOrderColumn> column(OrderColumn(nullptr, c.Table, c.Column));
    EXPECT_EQ(column->GetQuotedName(), c.Quoted);
    EXPECT_EQ(column->GetQualifiedText(), c.Qualified);
    EXPECT_EQ(column->ToString(), c.Text);
  }

  // Table and column names compare without regard to case, so t.A equals T.a. A missing table name
  // is not a wildcard: A alone differs from t.A.
  TqvSqlOwned<TqvSqlOrderColumn> first(OrderColumn(nullptr, u"t", u"A"));
  TqvSqlOwned<TqvSqlOrderColumn> same(OrderColumn(nullptr, u"T", u"a"));
  TqvSqlOwned<TqvSqlOrderColumn> bare(OrderColumn(nullptr, u"", u"A"));
  EXPECT_TRUE(first->IsEqual(*same));
  EXPECT_FALSE(first->IsEqual(*bare));
  TqvSqlNodePtr read = RoundTrip(*first, nullptr);
  EXPECT_TRUE(read->IsEqual(*first));
  // IsEqual would also accept T here, so the table name is compared by itself to show that its
  // spelling survives storage.
  EXPECT_EQ(static_cast<TqvSqlOrderColumn*>(read.get())->GetTableName(), u"t");
}

TEST_F(OrderItemTest, ItemTexts)
{
  // Without a column the position takes its place in the text. NULLS FIRST appears although no
  // placement was set, because that is the default and it is always spelled out here.
  auto byPosition = Item(u"", u"", 2);
  byPosition->SetDescending(true);
  EXPECT_EQ(byPosition->ToString(), u" 2 DESC NULLS FIRST");

  auto qualified = Item(u"t", u"a");
  // The options have a fixed order in the text: direction, locale, IGNORE CASE, then null
  // placement. ASC is written even though it is the default, whereas a locale of 0 leaves no trace
  // in the other texts.
  qualified->SetLocale(1031);
  qualified->SetIgnoreCase(true);
  EXPECT_EQ(qualified->ToString(), u" t.a ASC LOCALE 1031 IGNORE CASE NULLS FIRST");

  auto flagged = Item(u"", u"a");
  // The flags are a node of their own, so they are created with the item as parent before being
  // handed to it.
  auto* flags = platform::Create<TqvSqlCompareFlags>(flagged.get());
  flags->fIgnoreWidth = true;
  flagged->SetCompareFlags(flags);
  const std::pair<TqvNullBehaviour, const char16_t*> placements[] = {
      {nbTop, u" a ASC IGNORE WIDTH NULLS FIRST"},
      {nbBottom, u" a ASC IGNORE WIDTH NULLS LAST"},
      {nbAsAscend, u" a ASC IGNORE WIDTH NULLS AS ASCEND"},
      {nbFilterNull, u" a ASC IGNORE WIDTH NO NULLS"},
      {nbFilterNonNull, u" a ASC IGNORE WIDTH NULLS ONLY"},
  };
  // One item serves all placements, since each call replaces the placement set before it and
  // leaves the flags alone.
  for (const auto& [placement, text] : placements) {
    flagged->SetNullPlacement(placement);
    EXPECT_EQ(flagged->ToString(), text);
  }
}

TEST_F(OrderItemTest, StoredFormsWithColumnAndByPosition)
{
  auto item = Item(u"t", u"a");
  // Nearly every option gets a value other than its default, so that a field lost or swapped in
  // storage shows up in the comparison below. The position stays 0 and is covered by the second
  // item.
  item->SetDescending(true);
  item->SetIgnoreCase(true);
  auto* flags = platform::Create<TqvSqlCompareFlags>(item.get());
  flags->fIgnoreSymbols = true;
  item->SetCompareFlags(flags);
  item->SetLocale(1031);
  item->SetNullPlacement(nbBottom);
  item->SetCollationName(u"German");

  std::vector<uint8_t> bytes = Bytes(*item);
  ASSERT_FALSE(bytes.empty());
  // This first byte tells a reader whether a column follows: the node marker here, 0 for an item
  // by position.
  EXPECT_EQ(bytes[0], qvSqlNodeMarker);  // the column as a Node
  // ... Boolean descending, Int32 position, Boolean ignore case, ...
  const std::vector<uint8_t> tail = {6, 0, 0, 0, 'G', 'e', 'r', 'm', 'a', 'n'};
  // The collation name is stored last, as a four-byte length with the low byte first and then one
  // byte per letter here: 6, 0, 0, 0, then German. Just the end is compared because the nested
  // nodes before it have their own layout.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - tail.size()));

  TqvSqlNodePtr read = RoundTrip(*item, nullptr);
  auto* copy = static_cast<TqvSqlOrderItem*>(read.get());
  EXPECT_TRUE(copy->IsEqual(*item));
  // The column read back must belong to the new item, not to the one that was written.
  EXPECT_EQ(copy->GetColumn()->GetParent(), copy);
  // IsEqual ignores the collation name, so the check above would pass without it and the name
  // needs its own comparison.
  EXPECT_EQ(copy->GetCollationName(), u"German");
  EXPECT_EQ(copy->ToString(), item->ToString());

  // By position: one 0 byte where the column would stand, then the rest.
  auto byPosition = Item(u"", u"", 3);
  std::vector<uint8_t> positionBytes = Bytes(*byPosition);
  // Byte 0 stands for the absent column, byte 1 for descending, bytes 2 to 5 hold position 3 with
  // the low byte first, and byte 6 is ignore case. The null placement begins at byte 12, and the
  // last four bytes are the length of an empty collation name.
  const std::vector<uint8_t> expected = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(positionBytes, expected);
  TqvSqlNodePtr readPosition = RoundTrip(*byPosition, nullptr);
  auto* positionCopy = static_cast<TqvSqlOrderItem*>(readPosition.get());
  EXPECT_EQ(positionCopy->GetColumn(), nullptr);
  EXPECT_EQ(positionCopy->GetPosition(), 3);
  EXPECT_TRUE(positionCopy->IsEqual(*byPosition));

  // A null placement outside 0..4 is a broken stream.
  std::vector<uint8_t> broken = expected;
  // The value 5 is the first one past the accepted range, so this tests the boundary itself. All
  // other bytes stay valid, which leaves the placement as the sole cause of the failure.
  broken[12] = 5;
  platform::TMemoryStream stream;
  stream.Write(broken.data(), static_cast<int32_t>(broken.size()));
  // Writing leaves the stream at its end, so it must be rewound or the reader would find no data.
  stream.SetPosition(0);
  TqvSqlPSMReader reader(stream);
  auto target = Item(u"", u"", 0);
  // A try block is used rather than EXPECT_THROW because the error code inside the exception is
  // checked too. The line after the load is reached only if nothing was thrown.
  try {
    target->LoadFromPSM(reader);
    ADD_FAILURE() << "no exception";
  } catch (const EqvSqlPSMException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15498);
  }
}

TEST_F(OrderItemTest, EqualityAndCopies)
{
  auto base = Item(u"t", u"a");
  // Each entry changes exactly one thing that equality must notice. Compare flags left at their
  // defaults still differ from having no flags, and a removed column differs from a present one.
  std::function<void(TqvSqlOrderItem&)> changes[] = {
      [](TqvSqlOrderItem& i) { i.SetDescending(true); },
      [](TqvSqlOrderItem& i) { i.SetPosition(1); },
      [](TqvSqlOrderItem& i) { i.SetIgnoreCase(true); },
      [](TqvSqlOrderItem& i) { i.SetLocale(1031); },
      [](TqvSqlOrderItem& i) { i.SetNullPlacement(nbBottom); },
      [](TqvSqlOrderItem& i) { i.SetCompareFlags(platform::Create<TqvSqlCompareFlags>(&i)); },
      [](TqvSqlOrderItem& i) { i.GetColumn()->SetColumnName(u"b"); },
      [](TqvSqlOrderItem& i) { i.SetColumn(nullptr); },
  };
  for (size_t n = 0; n < std::size(changes); ++n) {
    // A fresh item for each change keeps the changes from piling up. It starts out equal to the
    // base despite the other letter case, so the inequality afterwards comes from that one change.
    auto other = Item(u"T", u"A");
    EXPECT_TRUE(other->IsEqual(*base)) << n;
    changes[n](*other);
    EXPECT_FALSE(other->IsEqual(*base)) << n;
    // Equality is asked from both sides because a column or flags node may be missing on just one
    // of them.
    EXPECT_FALSE(base->IsEqual(*other)) << n;
  }
  auto named = Item(u"t", u"a");
  named->SetCollationName(u"German");
  EXPECT_TRUE(named->IsEqual(*base));  // the collation name takes no part

  // Clones copy everything but the collation name.
  named->SetDescending(true);
  named->SetCompareFlags(platform::Create<TqvSqlCompareFlags>(named.get()));
  TqvSqlNodePtr clone = named->Clone(nullptr);
  auto* copy = static_cast<TqvSqlOrderItem*>(clone.get());
  EXPECT_TRUE(copy->IsEqual(*named));
  // The clone has its own column node, so changing or freeing one tree leaves the other alone.
  EXPECT_NE(copy->GetColumn(), named->GetColumn());
  EXPECT_EQ(copy->GetCompareFlags()->GetParent(), copy);
  EXPECT_EQ(copy->GetCollationName(), u"");

  // Assigning an item given by position leaves no column behind.
  auto byPosition = Item(u"", u"", 2);
  // At this point the target still holds a column, flags and a descending order. Assign must clear
  // what the source lacks and not merely copy what it has.
  named->Assign(*byPosition);
  EXPECT_EQ(named->GetColumn(), nullptr);
  EXPECT_EQ(named->GetCompareFlags(), nullptr);
  EXPECT_TRUE(named->IsEqual(*byPosition));
  // A column node is no order item, and Assign rejects such a source with an exception.
  TqvSqlOwned<TqvSqlOrderColumn> other(OrderColumn(named.get(), u"", u"x"));
  EXPECT_THROW(named->Assign(*other), EqvInternalSQLException);
}

TEST_F(OrderItemTest, LocaleFromTheCollationNameIsResolvedOnce)
{
  auto item = Item(u"", u"a");
  // With neither a locale nor a collation name the answer is 0, and no look-up error arises.
  EXPECT_EQ(item->GetLocale(), 0);

  item->SetCollationName(u"Klingon");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { item->GetLocale(); }), u"Unknown collation:Klingon");
  // A failed look-up is not remembered as a result, so asking again raises the same error.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { item->GetLocale(); }), u"Unknown collation:Klingon");

  item->SetCollationName(u"german (germany) phone book (din)");
  // 0x10407 is 65536 + 1031 = 66567, the number that the item's text shows below. The text thus
  // prints the resolved locale and not the collation name.
  EXPECT_EQ(item->GetLocale(), 0x10407);
  item->SetCollationName(u"Klingon");  // not asked again
  EXPECT_EQ(item->GetLocale(), 0x10407);
  EXPECT_EQ(item->ToString(), u" a ASC LOCALE 66567 NULLS FIRST");

  auto given = Item(u"", u"a");
  // The locale is already set when the unknown name arrives, so GetLocale returns 1033 without
  // looking the name up; a look-up would throw.
  given->SetLocale(1033);
  given->SetCollationName(u"Klingon");  // a given locale wins
  EXPECT_EQ(given->GetLocale(), 1033);
}

TEST_F(OrderItemTest, CollectColumnsOfTable)
{
  TqvSqlOwned<TqvSqlOrderList> list(platform::Create<TqvSqlOrderList>(nullptr));
  // The table name matches without regard to case, so T.a and t.c both count for t. The column of
  // u is skipped and does not turn the answer into false.
  for (auto [table, column] : {std::pair{u"T", u"a"}, std::pair{u"u", u"b"}, std::pair{u"t", u"c"}}) {
    auto* item = platform::Create<TqvSqlOrderItem>(list.get());
    item->SetColumn(OrderColumn(item, table, column));
    list->Add(item);
  }
  std::vector<std::u16string> columns;
  EXPECT_TRUE(list->CollectColumnsOfTable(u"t", columns));
  EXPECT_EQ(columns, (std::vector<std::u16string>{u"a", u"c"}));

  // An unqualified column, or an item by position, answers false and ends
  // the walk.
  auto* bare = platform::Create<TqvSqlOrderItem>(list.get());
  bare->SetColumn(OrderColumn(bare, u"", u"d"));
  // At index 1 the bare column stands between T.a and u.b. The walk has collected a by then and
  // stops before reaching t.c, so after a false answer the list may be partly filled.
  list->Insert(1, bare);
  columns.clear();
  EXPECT_FALSE(list->CollectColumnsOfTable(u"t", columns));
  EXPECT_EQ(columns, (std::vector<std::u16string>{u"a"}));
  std::vector<std::u16string> none;
  EXPECT_FALSE(Item(u"", u"", 1)->CollectColumnsOfTable(u"t", none));

  // The list now holds four items, the unqualified one among them, and both copies must keep their
  // order and contents.
  TqvSqlNodePtr read = RoundTrip(*list, nullptr);
  EXPECT_TRUE(read->IsEqual(*list));
  TqvSqlNodePtr clone = list->Clone(nullptr);
  ASSERT_NE(dynamic_cast<TqvSqlOrderList*>(clone.get()), nullptr);
  EXPECT_TRUE(clone->IsEqual(*list));
}

TEST(OrderByScopeTest, PositionsOfRepeatedAndMissingNames)
{
  TqvSqlOrderByScope scope;
  // Positions count every added name, repeats included: b is 0, a is 1, B takes up 2, the umlaut
  // is 3 and c is 4. The count is 4 because it covers distinct names, so it cannot serve as an
  // upper bound for positions.
  for (const char16_t* name : {u"b", u"a", u"B", u"\u00C4", u"c"})
    scope.Add(name);
  EXPECT_EQ(scope.GetCount(), 4);
  EXPECT_EQ(scope.IndexOf(u"B", false), 0);  // the first position stays
  EXPECT_EQ(scope.IndexOf(u"A", true), 1);
  // Ignoring case extends beyond ASCII: the small umlaut finds the capital one.
  EXPECT_EQ(scope.IndexOf(u"\u00E4", false), 3);
  EXPECT_EQ(scope.IndexOf(u"c", false), 4);  // its own column, after the repeated name
  EXPECT_EQ(scope.IndexOf(u"d", false), -1);
  // The second argument decides what a missing name does: false returns -1, true raises this error
  // with the name as it was asked for.
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { scope.IndexOf(u"d", true); }),
            u"Unknown column in ORDER BY clause:d");
  // Clear also restarts the numbering, so c moves from position 4 to 0.
  scope.Clear();
  scope.Add(u"c");
  EXPECT_EQ(scope.IndexOf(u"c", false), 0);
  // Names added after a look-up join the names looked up before.
  scope.Add(u"D");
  // This repeats c in another case. It adds nothing to the count and leaves c at 0, while D before
  // it took position 1.
  scope.Add(u"C");
  EXPECT_EQ(scope.IndexOf(u"d", false), 1);
  EXPECT_EQ(scope.IndexOf(u"C", false), 0);
  EXPECT_EQ(scope.GetCount(), 2);
  // SetNames replaces the earlier names rather than adding to them: c is gone afterwards, and the
  // repeated X stays at the position of x.
  scope.SetNames({u"x", u"a", u"X"});
  EXPECT_EQ(scope.GetCount(), 2);
  EXPECT_EQ(scope.IndexOf(u"X", false), 0);
  EXPECT_EQ(scope.IndexOf(u"c", false), -1);
}

TEST_F(OrderItemTest, GroupingNeedsRowValuesUnlessOnlyCounting)
{
  TqvSqlOwned<TqvSqlGroupColumnList> groupBy(platform::Create<TqvSqlGroupColumnList>(nullptr));
  auto* group = platform::Create<TqvSqlGroupColumn>(groupBy.get());
  group->SetTableName(u"t");
  group->SetColumnName(u"g");
  groupBy->Add(group);
  TqvSqlOwned<TqvSqlGroupColumnList> noGroups(platform::Create<TqvSqlGroupColumnList>(nullptr));

  // The vector owns the aggregates while the case table keeps plain pointers to them, so it must
  // be declared first and outlive the table.
  std::vector<TqvSqlOwned<TqvSqlAggregate>> made;
  auto aggregate = [&](TqvSqlAggregateKind aKind, TFactorMaker aArgument) {
    made.emplace_back(platform::Create<TqvSqlAggregate>(Statement));
    made.back()->SetKind(aKind);
    if (aArgument)
      made.back()->SetArgument(Expr(made.back().get(), aArgument));
    return made.back().get();
  };
  // Row values are unnecessary while each aggregate is a count without an argument or a count of a
  // grouping column. One aggregate outside that rule is enough to need them, as the last row
  // shows: MAX reads values even from a grouping column. A missing group list is allowed and goes
  // with the argument-less count here.
  struct {
    std::vector<TqvSqlAggregate*> Aggregates;
    const TqvSqlGroupColumnList* GroupBy;
    bool Needs;
  } const cases[] = {
      {{}, groupBy.get(), false},
      {{aggregate(qvAggCount, nullptr)}, groupBy.get(), false},
      {{aggregate(qvAggCount, nullptr)}, nullptr, false},
      {{aggregate(qvAggCount, Column(u"", u"g"))}, groupBy.get(), false},
      {{aggregate(qvAggCount, Column(u"t", u"g")), aggregate(qvAggCount, nullptr)}, groupBy.get(), false},
      {{aggregate(qvAggCount, Column(u"", u"G"))}, groupBy.get(), true},  // exact comparison
      {{aggregate(qvAggCount, Column(u"", u"g", true))}, groupBy.get(), true},
      {{aggregate(qvAggCount, Column(u"", u"h"))}, groupBy.get(), true},
      {{aggregate(qvAggCount, Column(u"", u"g"))}, noGroups.get(), true},
      {{aggregate(qvAggCount, Int(1))}, groupBy.get(), true},
      {{aggregate(qvAggCount, nullptr), aggregate(qvAggMax, Column(u"", u"g"))}, groupBy.get(), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TqvSqlAggregateList list;
    for (TqvSqlAggregate* a : cases[i].Aggregates)
      static_cast<IqvSqlAggregateList&>(list).AddAggregate(a);
    EXPECT_EQ(list.GetCount(), static_cast<int32_t>(cases[i].Aggregates.size()));
    EXPECT_EQ(list.NeedsRowValues(Context, cases[i].GroupBy), cases[i].Needs) << i;
  }

  TqvSqlAggregateList list;
  // The aggregate enters itself into the list, which must hand back the same node and not a copy.
  made.front()->AddToList(list);
  EXPECT_EQ(list.GetItem(0), made.front().get());
  EXPECT_THROW(list.GetItem(1), platform::ERangeError);
  // The statement node is not an aggregate, and the list refuses it with an assertion.
  EXPECT_THROW(list.AddAggregate(Statement), platform::EAssertionFailed);
}

}  // namespace
}  // namespace qvsqlOrderItems_test
}  // namespace quill::sqltest
