// Group columns (stored form, text, equality ignoring case, "*" and name
// lookups, clones without the collation clause), the record-position list's
// growth, the locale-compatibility rules, the name helpers and the column
// expressions of merged join columns.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlTableExpHelpers_test {
namespace {

// Calls group columns, the record-position list and the query helpers directly on nodes and
// objects built in code, with no SQL text to parse. Tests that need nodes, streams or fake tables
// run on this fixture, which takes Statement, Context, Database and the round-trip helper from its
// base; the list, locale and name-splitting tests are plain ones. A typical test fills a node,
// sends it through its stored form or a clone, and compares what comes back field by field.
// Expression tests open a fake table and move to its first row before they evaluate. The
// destruction counter near the end is shared state, so the test that reads it sets it to zero
// first.
class GroupColumnTest : public SqlTreeTest {
 protected:
  // Builds a column without a parent, so the returned owner alone holds it. Compare flags, locale
  // and collation name stay unset; a test that needs the collation clause adds it afterwards.
  TqvSqlOwned<TqvSqlGroupColumn> Group(std::u16string aTable, std::u16string aColumn)
  {
    TqvSqlOwned<TqvSqlGroupColumn> column(platform::Create<TqvSqlGroupColumn>(nullptr));
    column->SetTableName(aTable);
    column->SetColumnName(aColumn);
    return column;
  }
};

TEST_F(GroupColumnTest, StoredFormRoundTripsWithTheCollationClause)
{
  auto column = Group(u"t", u"Name");
  auto* flags = platform::Create<TqvSqlCompareFlags>(column.get());
  flags->fIgnoreWidth = true;
  column->SetCompareFlags(flags);
  column->SetLocale(1031);
  column->SetCollationName(u"German");

  TqvSqlNodePtr copy = RoundTrip(*column, nullptr);
  // The cast to the concrete class proves that the reader made a group column again, and the
  // assertion stops the test before a null pointer is used.
  auto* read = dynamic_cast<TqvSqlGroupColumn*>(copy.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetTableName(), u"t");
  EXPECT_EQ(read->GetColumnName(), u"Name");
  ASSERT_NE(read->GetCompareFlags(), nullptr);
  EXPECT_TRUE(read->GetCompareFlags()->fIgnoreWidth);
  EXPECT_EQ(read->GetLocale(), 1031);
  EXPECT_EQ(read->GetCollationName(), u"German");

  // Without a collation clause the flags are an absent optional node.
  auto plain = Group(u"", u"a");
  // An absent node has to come back as nullptr, not as a flags object with default values; the
  // locale returns as 0 and the name as empty text.
  TqvSqlNodePtr plainCopy = RoundTrip(*plain, nullptr);
  auto* plainRead = static_cast<TqvSqlGroupColumn*>(plainCopy.get());
  EXPECT_EQ(plainRead->GetCompareFlags(), nullptr);
  EXPECT_EQ(plainRead->GetLocale(), 0);
  EXPECT_EQ(plainRead->GetCollationName(), u"");
}

TEST_F(GroupColumnTest, StoredBytesFollowTheBaseColumn)
{
  auto column = Group(u"T", u"c");
  column->SetLocale(0x0407);
  column->SetCollationName(u"x");
  platform::TMemoryStream stream;
  TqvSqlPSMWriter writer(stream);
  // SaveToPSM is called on the column itself, so the stream starts straight with the table name,
  // with no class marker before it.
  column->SaveToPSM(writer);
  // Twenty bytes: length 1 as four bytes, low byte first, then 'T'; the same for 'c'; a single 0
  // for the absent compare flags; the locale 0x0407 as 07 04 00 00; then length 1 and 'x'.
  // Changing the order or width of a field makes streams that are already stored unreadable.
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 'T', 1, 0, 0, 0, 'c', 0, 0x07, 0x04, 0, 0, 1, 0, 0, 0, 'x'};
  // The size must match before memcmp runs, or a shorter stream would be read past its end.
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(0, std::memcmp(stream.Memory(), expected.data(), expected.size()));
}

TEST_F(GroupColumnTest, TextEqualityAndClones)
{
  // The text form begins with a blank, with or without a table name; the qualified name has none.
  EXPECT_EQ(Group(u"t", u"A")->ToString(), u" t.A");
  EXPECT_EQ(Group(u"", u"A")->ToString(), u" A");
  EXPECT_EQ(Group(u"t", u"A")->GetQualifiedName(), u"t.A");

  struct {
    const char16_t* Table1;
    const char16_t* Column1;
    const char16_t* Table2;
    const char16_t* Column2;
    bool Equal;
  } const cases[] = {
      {u"t", u"A", u"T", u"a", true},
      {u"t", u"A", u"", u"A", false},
      {u"t", u"\u00C4rger", u"T", u"\u00E4RGER", true},  // case folded beyond ASCII
      {u"t", u"A", u"t", u"B", false},
  };
  // The second row shows that a missing table name is no wildcard: t.A and a bare A differ.
  for (const auto& c : cases)
    EXPECT_EQ(Group(c.Table1, c.Column1)->IsEqual(*Group(c.Table2, c.Column2)), c.Equal)
        << std::string(c.Table1, c.Table1 + 1);

  // A different class is never equal, and Assign refuses it.
  TqvSqlOwned<TqvSqlColumn> other(platform::Create<TqvSqlColumn>(nullptr));
  // Same column name as the group column it meets, so the class is all that can make the two
  // unequal.
  other->SetColumnName(u"A");
  EXPECT_FALSE(Group(u"", u"A")->IsEqual(*other));
  EXPECT_THROW(Group(u"", u"A")->Assign(*other), EqvInternalSQLException);

  // A clone keeps the names, not the collation clause.
  auto column = Group(u"t", u"a");
  // All three parts of the clause are set here; otherwise the empty values checked on the clone
  // would prove nothing.
  column->SetCompareFlags(platform::Create<TqvSqlCompareFlags>(column.get()));
  column->SetLocale(1031);
  column->SetCollationName(u"German");
  TqvSqlNodePtr clone = column->Clone(nullptr);
  auto* copy = static_cast<TqvSqlGroupColumn*>(clone.get());
  EXPECT_EQ(copy->GetQualifiedName(), u"t.a");
  EXPECT_EQ(copy->GetCompareFlags(), nullptr);
  EXPECT_EQ(copy->GetLocale(), 0);
  EXPECT_EQ(copy->GetCollationName(), u"");
}

TEST_F(GroupColumnTest, ListFindsColumnNamesIgnoringCaseAndAlwaysStar)
{
  TqvSqlOwned<TqvSqlGroupColumnList> list(platform::Create<TqvSqlGroupColumnList>(nullptr));
  // "*" is found even while the list is empty, so a true answer for it does not mean that a column
  // exists.
  EXPECT_TRUE(list->ContainsColumnName(u"*"));
  EXPECT_FALSE(list->ContainsColumnName(u"a"));

  auto* column = platform::Create<TqvSqlGroupColumn>(list.get());
  column->SetTableName(u"t");
  column->SetColumnName(u"Betrag");
  list->Add(column);
  EXPECT_TRUE(list->ContainsColumnName(u"BETRAG"));
  // The lookup compares the bare column name. The qualified text finds nothing, although this
  // column's qualified name is t.Betrag.
  EXPECT_FALSE(list->ContainsColumnName(u"t.Betrag"));

  TqvSqlNodePtr clone = list->Clone(nullptr);
  auto* copy = dynamic_cast<TqvSqlGroupColumnList*>(clone.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->GetCount(), 1);
  EXPECT_EQ(copy->GetColumn(0)->GetQualifiedName(), u"t.Betrag");
  EXPECT_TRUE(copy->IsEqual(*list));

  TqvSqlNodePtr read = RoundTrip(*list, nullptr);
  EXPECT_TRUE(read->IsEqual(*list));
}

TEST(RecPosListTest, GrowsBy512AndKeepsEveryEntry)
{
  TqvSqlRecPosList list;
  EXPECT_EQ(list.GetCapacity(), 0);
  const int64_t high = int64_t(1) << 40;  // block numbers above 32 bits survive
  for (int32_t i = 0; i < 513; ++i) {
    // Growth happens on the Add that finds the list full: the 512th entry (i = 511) still fits in
    // 512, and the 513th (i = 512) takes the capacity to 1024.
    list.Add(high + i);
    EXPECT_EQ(list.GetCapacity(), i < 512 ? 512 : 1024) << i;
  }
  EXPECT_EQ(list.GetCount(), 513);
  EXPECT_EQ(list.GetItem(0), high);
  EXPECT_EQ(list.GetItem(512), high + 512);
  // The bound is the count, not the capacity: index 513 lies within the 1024 allocated slots but
  // holds no entry.
  EXPECT_THROW(list.GetItem(513), platform::ERangeError);

  // Clear resets the count and keeps the memory, so the next Add writes to index 0 without
  // growing.
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetCapacity(), 1024);
  list.Add(7);
  EXPECT_EQ(list.GetItem(0), 7);
}

TEST(QueryHelpersTest, LocalesCompatibleRules)
{
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  // A second object with the same locale: compatibility goes by the locale value, not by the
  // descriptor's address, and the first descriptor is the one reported.
  TqvLocaleDescriptor german2(nullptr);
  german2.SetLocale(1031);
  TqvLocaleDescriptor english(nullptr);
  english.SetLocale(1033);
  // Locale 0 acts like a missing descriptor: it fits any locale here and is not reported as the
  // effective one.
  TqvLocaleDescriptor none(nullptr);
  none.SetLocale(0);

  struct {
    const TqvLocaleDescriptor* First;
    const TqvLocaleDescriptor* Second;
    bool Compatible;
    const TqvLocaleDescriptor* Effective;
  } const cases[] = {
      {&german, nullptr, true, &german},  {&german, &none, true, &german},   {&german, &german2, true, &german},
      {&german, &english, false, nullptr}, {nullptr, &english, true, &english}, {&none, &english, true, &english},
      {&none, &none, true, nullptr},       {nullptr, nullptr, true, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Starts as a non-null pointer, so the rows that expect nullptr prove that the helper clears
    // the result, also when it answers false.
    const TqvLocaleDescriptor* effective = &german;
    EXPECT_EQ(SqlLocalesCompatible(cases[i].First, cases[i].Second, effective), cases[i].Compatible) << i;
    EXPECT_EQ(effective, cases[i].Effective) << i;
  }
}

TEST(QueryHelpersTest, NameHelpers)
{
  // The blank before the bracket belongs to the result, so it can be appended directly to a name;
  // an empty alias adds nothing.
  EXPECT_EQ(BracketedAlias(u"x"), u" (x)");
  EXPECT_EQ(BracketedAlias(u""), u"");

  std::u16string before;
  std::u16string after;
  SplitQualifiedNameUpper(u'.', u"stra\u00DFe.\u00E9t\u00E9", before, after);
  EXPECT_EQ(before, u"STRA\u00DFE");  // simple case mapping keeps the length
  EXPECT_EQ(after, u"\u00C9T\u00C9");
  // Without a separator the whole text goes into the first part, and the second, still filled by
  // the previous call, must be emptied.
  SplitQualifiedNameUpper(u'.', u"plain", before, after);
  EXPECT_EQ(before, u"PLAIN");
  EXPECT_EQ(after, u"");
  // The split is at the first separator; later ones stay in the second part.
  SplitQualifiedNameUpper(u'.', u"a.b.c", before, after);
  EXPECT_EQ(before, u"A");
  EXPECT_EQ(after, u"B.C");
}

TEST_F(GroupColumnTest, TableDisplayNames)
{
  TFakeTable named;
  named.Name = u"Orders";
  TFakeTable unnamed;
  TFakeTable unnamed2;
  TFakeTableProxy plain(Database, named, u"", false);
  TFakeTableProxy aliased(Database, named, u"o", false);
  EXPECT_EQ(TableDisplayName(&plain), u"Orders");
  EXPECT_EQ(TableDisplayName(&aliased), u"Orders (o)");

  // Held by pointers so that the first proxy can be freed in the middle of the test.
  auto first = std::make_unique<TFakeTableProxy>(Database, unnamed, u"", false);
  auto second = std::make_unique<TFakeTableProxy>(Database, unnamed2, u"", false);
  std::u16string firstName = TableDisplayName(first.get());
  std::u16string secondName = TableDisplayName(second.get());
  EXPECT_EQ(firstName.substr(0, 10), u"#INTERNAL_");
  EXPECT_EQ(firstName.size(), 18u);  // eight hexadecimal digits
  EXPECT_NE(firstName, secondName);
  EXPECT_EQ(TableDisplayName(first.get()), firstName);  // stable while the table lives

  // A proxy made where a freed one was gets an id of its own.
  first.reset();
  // It wraps the same unnamed table as the freed proxy, yet its name differs: the id belongs to
  // the proxy, not to the table.
  auto third = std::make_unique<TFakeTableProxy>(Database, unnamed, u"", false);
  EXPECT_NE(TableDisplayName(third.get()), firstName);
  EXPECT_NE(TableDisplayName(third.get()), secondName);
}

TEST_F(GroupColumnTest, ExpressionHelpersAndColumnExpressions)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"a", qvtInt32).Row({platform::Variant(42)});
  TFakeTable& u = Database.AddTable(u"u");
  u.Column(u"b", qvtInt32).Row({platform::Variant(1)});
  TFakeTableProxy& tp = Open(u"t");
  TFakeTableProxy& up = Open(u"u");
  // Both proxies must stand on a row before a column is evaluated; the 42 read below comes from
  // this row.
  ASSERT_TRUE(tp.First());
  ASSERT_TRUE(up.First());

  // A column expression made for a merged column reads the field it was
  // given, without resolving the names.
  TqvSqlOwned<TqvSqlSimpleExpression> merged(CreateColumnExpression(Statement, u"t", tp.GetField(0), u"a"));
  EXPECT_EQ(merged->GetParent(), Statement);
  EXPECT_EQ(merged->ToString(), u" t.a");
  EXPECT_EQ(Value(*merged).AsInteger(), 42);
  IqvSqlFieldProxy* field = nullptr;
  EXPECT_TRUE(merged->GetField(&Context, field));
  // Pointer identity shows that the expression hands back the very field it was given, not one
  // with an equal name.
  EXPECT_EQ(field, tp.GetField(0));

  TqvSqlOwned<TqvSqlSimpleExpression> constant(Expr(Statement, Int(5)));
  TqvSqlOwned<TqvSqlSimpleExpression> column(Expr(Statement, Column(u"u", u"b")));
  EXPECT_TRUE(ExpressionIsConstant(constant.get(), Context));
  EXPECT_FALSE(ExpressionIsConstant(column.get(), Context));

  TqvSqlOwned<TqvSqlSimpleExpressionList> list(platform::Create<TqvSqlSimpleExpressionList>(Statement));
  list->Add(Expr(list.get(), Int(1)));
  list->Add(Expr(list.get(), Int(2)));
  EXPECT_TRUE(ExpressionIsConstant(list.get(), Context));
  // One column among constants is enough to make the whole list non-constant.
  list->Add(Expr(list.get(), Column(u"u", u"b")));
  EXPECT_FALSE(ExpressionIsConstant(list.get(), Context));
  EXPECT_FALSE(ExpressionIsConstant(nullptr, Context));
  EXPECT_FALSE(ExpressionIsConstant(Statement, Context));  // no expression at all

  TqvSqlOwned<TFakeTableRef> tRef(platform::Create<TFakeTableRef>(nullptr));
  tRef->TableName = u"t";
  TqvSqlOwned<TFakeTableRef> uRef(platform::Create<TFakeTableRef>(nullptr));
  uRef->TableName = u"u";
  EXPECT_TRUE(ExpressionReferencesTable(merged.get(), Context, tRef.get()));
  EXPECT_FALSE(ExpressionReferencesTable(merged.get(), Context, uRef.get()));
  // The first two members are constants, so the search has to go through the whole list to find u.
  EXPECT_TRUE(ExpressionReferencesTable(list.get(), Context, uRef.get()));  // its last member
  EXPECT_FALSE(ExpressionReferencesTable(constant.get(), Context, uRef.get()));
  EXPECT_FALSE(ExpressionReferencesTable(nullptr, Context, uRef.get()));
}

// A value expression that counts its destructions.
int gExpressionsFreed = 0;
class TCountedExpression : public TqvSqlSimpleExpression {
 public:
  explicit TCountedExpression(TqvSqlNode* aParent) : TqvSqlSimpleExpression(aParent) {}
  // The destructor is virtual, so freeing through the base class pointer still counts.
  ~TCountedExpression() override { ++gExpressionsFreed; }
};

TEST_F(GroupColumnTest, ClearColumnExpressionsFreesEveryExpression)
{
  gExpressionsFreed = 0;
  platform::TStringList columns;
  columns.AddObject(u"a", static_cast<TqvSqlSimpleExpression*>(platform::Create<TCountedExpression>(Statement)));
  columns.Add(u"b");  // a name without expression
  columns.AddObject(u"c", static_cast<TqvSqlSimpleExpression*>(platform::Create<TCountedExpression>(Statement)));
  // Frees the expressions and empties the list in one call, so no name stays behind with a pointer
  // to a freed object. The entry without an expression is passed over, hence two destructions for
  // three names.
  ClearColumnExpressions(columns);
  EXPECT_EQ(gExpressionsFreed, 2);
  EXPECT_EQ(columns.Count(), 0);
}

}  // namespace
}  // namespace qvsqlTableExpHelpers_test
}  // namespace quill::sqltest
