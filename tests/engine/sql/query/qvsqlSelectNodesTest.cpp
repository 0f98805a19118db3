// The SELECT node without binding: result-column names of the select list
// (suffixes, the 128-character cut, EXPR, repeated aliases), the select
// list's helpers, the stored form (version 2, and the first version's TOP 0
// as no TOP), text, copies, equality without TOP, and the registration of
// the query engine's node classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sql/expressions/qvsqlCondExp.h"
#include "engine/sql/expressions/qvsqlCondExpFactor.h"
#include "engine/sql/expressions/qvsqlCondExpLiteral.h"
#include "engine/sql/expressions/qvsqlCondExpValue.h"
#include "engine/sql/query/qvsqlSelect.h"
#include "engine/sql/query/qvsqlSelectionList.h"
#include "engine/sql/query/qvsqlTableRef.h"
#include "engine/sql/statements/qvsqlBaseFieldRef.h"
#include "engine/sql/statements/qvsqlBaseRegistry.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/Streams.h"
#include "tests/engine/sql/statements/SqlTestHelpers.h"

namespace quill::selecttest {
namespace qvsqlSelectNodes_test {
namespace {

using sqltest::MessageOf;

std::string Utf8(std::u16string_view aText)
{
  return platform::Utf16ToUtf8(aText);
}

// table.column (unqualified for an empty table) as the parser makes it.
TqvSqlSimpleExpression* ColumnExpr(TqvSqlNode* aParent, std::u16string aTable, std::u16string aColumn)
{
  // Each node is created with the node that will hold it as its parent, and is then handed to that
  // holder: expression, term, column factor, field reference. An empty aTable still sets an empty
  // table name, which is how the tests get an unqualified column.
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  TqvSqlTerm* term = expression->AddNewTerm();
  auto* factor = platform::Create<TqvSqlFacColumn>(term);
  term->AddFactor(factor);
  auto* ref = platform::Create<TqvSqlFieldRef>(factor);
  ref->SetTableName(aTable);
  ref->SetFieldName(aColumn);
  factor->SetFieldRef(ref);
  return expression;
}

// a + b of two integer literals.
TqvSqlSimpleExpression* SumExpr(TqvSqlNode* aParent, int64_t a, int64_t b)
{
  auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
  // Both values get a term of their own with the plus operator, the first one included, so
  // SumExpr(p, 1, 2) is a simple expression of two terms with one literal factor each.
  for (int64_t value : {a, b}) {
    TqvSqlTerm* term = expression->AddNewTerm(qvAddOpPlus);
    auto* factor = platform::Create<TqvSqlFacLit>(term);
    term->AddFactor(factor);
    auto* literal = platform::Create<TqvSqlIntegerLiteral>(factor);
    literal->SetValue(value);
    factor->SetOperand(literal);
  }
  return expression;
}

// aMake is a plain function pointer, so only lambdas without captures can be passed. It is called
// with the new selection so that the expression has the right parent from the start. The returned
// pointer is only for access, as the list holds the selection.
TqvSqlSelection* AddSelection(TqvSqlSelectionList& aList, TqvSqlSimpleExpression* (*aMake)(TqvSqlNode*),
                              std::u16string aAlias = {})
{
  auto* selection = platform::Create<TqvSqlSelection>(&aList);
  aList.Add(selection);
  selection->SetExpression(aMake(selection));
  // An empty aAlias means that no alias node is made at all, which differs from an alias node with
  // an empty name.
  if (!aAlias.empty()) {
    auto* alias = platform::Create<TqvSqlColumn>(selection);
    alias->SetColumnName(aAlias);
    selection->SetAlias(alias);
  }
  return selection;
}

// A SELECT over FROM t (and u) with the given items, built as the parser
// builds it.
class SelectNodesTest : public ::testing::Test {
 protected:
  // Passing {} gives a SELECT that has a FROM list with no items, not one without a list. The
  // caller owns the result, and the select list starts empty.
  TqvSqlOwned<TqvSqlSELECT> NewSelect(std::vector<std::u16string> aFrom = {u"t"})
  {
    TqvSqlOwned<TqvSqlSELECT> select(platform::Create<TqvSqlSELECT>(nullptr));
    select->SetSelectionList(platform::Create<TqvSqlSelectionList>(select.get()));
    auto* from = platform::Create<TqvSqlTableRefList>(select.get());
    select->SetFromList(from);
    for (const auto& name : aFrom) {
      auto* item = platform::Create<TqvSqlTableRef>(select.get());
      from->Add(item);
      item->SetTableName(name);
    }
    return select;
  }

  // Selections are added in list order because a name depends on the columns already there: the
  // first "a" stays "a" and the next becomes "a_2". The column list is cleared first, or names
  // left from an earlier call would cause suffixes of their own.
  static std::vector<std::u16string> ColumnNames(TqvSqlSELECT& aSelect)
  {
    aSelect.GetColumnList().Clear();
    TqvSqlSelectionList& list = *aSelect.GetSelectionList();
    for (int32_t i = 0; i < list.GetCount(); ++i)
      list.GetSelection(i)->AddToColumnList(aSelect);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aSelect.GetColumnList().GetCount(); ++i)
      names.push_back(aSelect.GetColumnList().GetColumn(i).GetName());
    return names;
  }

  // Returns a copy of the written bytes that outlives the stream, so that a test can patch single
  // bytes before reading them back.
  static std::vector<uint8_t> Stream(const TqvSqlNode& aNode)
  {
    platform::TMemoryStream stream;
    TqvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
  }

  // Besides returning the node, this checks that the reader consumed exactly what was written.
  // When ReadNode throws, that check is not reached and the exception goes on to the caller.
  static TqvSqlNodePtr Read(const std::vector<uint8_t>& aBytes)
  {
    platform::TMemoryStream stream;
    stream.Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
    stream.SetPosition(0);
    TqvSqlPSMReader reader(stream);
    TqvSqlNodePtr node = reader.ReadNode(nullptr);
    EXPECT_EQ(stream.Position(), stream.Size());
    return node;
  }
};

TEST_F(SelectNodesTest, ResultColumnNamesAreMadeUnique)
{
  const std::u16string longName(128, u'n');
  struct TCase {
    const char* Name;
    std::vector<std::pair<TqvSqlSimpleExpression* (*)(TqvSqlNode*), std::u16string>> Items;
    std::vector<std::u16string> Expected;
  };
  // A lambda that captures does not convert to the function pointer in Items, so longCol reads the
  // name from a static. It is assigned in a separate statement because a static's initializer runs
  // only once per process.
  static std::u16string sLong;
  sLong = longName;
  auto col = [](TqvSqlNode* p) { return ColumnExpr(p, u"", u"a"); };
  auto qualified = [](TqvSqlNode* p) { return ColumnExpr(p, u"t", u"a"); };
  auto sum12 = [](TqvSqlNode* p) { return SumExpr(p, 1, 2); };
  auto sum34 = [](TqvSqlNode* p) { return SumExpr(p, 3, 4); };
  auto longCol = [](TqvSqlNode* p) { return ColumnExpr(p, u"", sLong); };
  // The table qualifier is no part of the name, so a, t.a and a collide. Names are compared
  // without case, yet the later one keeps its own spelling: y, then Y_2. For the long name, 128
  // characters plus "_2" would make 130, so the name is cut to 126 before the suffix and ends at
  // 128 again.
  const TCase cases[] = {
      {"a three times", {{col, u""}, {qualified, u""}, {col, u""}}, {u"a", u"a_2", u"a_3"}},
      {"expressions", {{sum12, u""}, {sum34, u""}}, {u"EXPR", u"EXPR_2"}},
      {"one alias twice", {{col, u"y"}, {sum12, u"Y"}}, {u"y", u"Y_2"}},
      {"128 characters", {{longCol, u""}, {longCol, u""}}, {longName, longName.substr(0, 126) + u"_2"}},
  };
  for (const TCase& c : cases) {
    auto select = NewSelect();
    for (const auto& [make, alias] : c.Items)
      AddSelection(*select->GetSelectionList(), make, alias);
    std::vector<std::u16string> names = ColumnNames(*select);
    EXPECT_EQ(names, c.Expected) << c.Name;
    for (const auto& name : names)
      EXPECT_LE(name.size(), 128u) << c.Name;
  }
}

TEST_F(SelectNodesTest, SelectionListQualifiesAndFreesSharedItemsOnce)
{
  auto select = NewSelect();
  TqvSqlSelectionList& list = *select->GetSelectionList();
  AddSelection(list, [](TqvSqlNode* p) { return ColumnExpr(p, u"t", u"a"); });
  AddSelection(list, [](TqvSqlNode* p) { return ColumnExpr(p, u"", u"b"); }, u"x");
  // Neither call can succeed while the list is mixed: b has no table, which fails "t", and a has
  // one, which fails the empty name.
  EXPECT_FALSE(list.AllQualifiedBy(u"t"));
  EXPECT_FALSE(list.AllQualifiedBy(u""));
  // Only columns without a table get the new one: t.a keeps its lower-case t while b becomes T.b.
  // The checks below then match both against "t", so table names compare without case.
  list.QualifyColumns(u"T");
  EXPECT_EQ(list.ToString(), u" t.a, T.b AS x");
  EXPECT_TRUE(list.AllQualifiedBy(u"t"));
  EXPECT_FALSE(list.AllQualifiedBy(u"u"));

  // The same selection twice: the list frees it once (ASan would tell).
  list.Add(list.GetSelection(0));
  EXPECT_EQ(list.GetSelectionCount(), 3);
  std::vector<std::u16string> columns;
  // Columns come in list order and repeats are kept, so the selection that is in the list twice
  // gives its column twice.
  EXPECT_TRUE(list.CollectColumnsOfTable(u"t", columns));
  EXPECT_EQ(columns, (std::vector<std::u16string>{u"a", u"b", u"a"}));

  // Only selections enter the list.
  EXPECT_EQ(Utf8(MessageOf<EqvInternalSQLException>([&] { list.Add(platform::Create<TqvSqlColumn>(&list)); })),
            "Error in statement: Select list item is no selection");
  // The refused item left the list as it was, with the three entries from before.
  EXPECT_EQ(list.GetSelectionCount(), 3);
}

TEST_F(SelectNodesTest, TextStreamAndCopies)
{
  auto select = NewSelect({u"t", u"u"});
  AddSelection(*select->GetSelectionList(), [](TqvSqlNode* p) { return ColumnExpr(p, u"t", u"a"); }, u"x");
  select->SetDistinct(true);
  // Zero is a real TOP count, and -1 stands for no TOP. It is also the value that the two stored
  // versions read differently, which the patched stream below relies on.
  select->SetTopCount(0);
  select->SetTopStart(3);
  select->SetIntoTable(u"target");
  select->SetIntoDatabase(u"db");
  const std::u16string text = select->ToString();
  EXPECT_EQ(text, u"SELECT DISTINCT TOP 0, 3 t.a AS x INTO db.target FROM t,  u");

  // Version 2 keeps TOP 0 and reads back equal, with the same text.
  std::vector<uint8_t> bytes = Stream(*select);
  TqvSqlNodePtr read = Read(bytes);
  auto* copy = dynamic_cast<TqvSqlSELECT*>(read.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsEqual(*select));
  EXPECT_EQ(copy->ToString(), text);
  EXPECT_EQ(copy->GetTopCount(), 0);
  EXPECT_EQ(copy->GetTopStart(), 3);

  // The first version stored "no TOP" as 0.
  ASSERT_EQ(bytes[0], qvSqlNodeMarker);
  ASSERT_EQ(bytes[1], 2);
  bytes[1] = 1;
  TqvSqlNodePtr old = Read(bytes);
  // The same stored 0 now reads as -1. The text then has no TOP clause at all, so the start value
  // 3 is not printed either.
  EXPECT_EQ(static_cast<TqvSqlSELECT*>(old.get())->GetTopCount(), -1);
  EXPECT_EQ(old->ToString(), u"SELECT DISTINCT t.a AS x INTO db.target FROM t,  u");

  // TOP, DISTINCT and the INTO names take part in equality (TOP picks rows:
  // a condition holding two queries that differ in it must keep both).
  TqvSqlNodePtr clone = select->Clone(nullptr);
  EXPECT_EQ(clone->ToString(), text);
  // From here one property is changed at a time and set back before the next, so each failed
  // comparison has a single cause. The comparison after TOP PERCENT is restored confirms that
  // nothing was left changed.
  auto& cloned = static_cast<TqvSqlSELECT&>(*clone);
  EXPECT_TRUE(cloned.IsEqual(*select));
  cloned.SetTopCount(10);
  EXPECT_FALSE(cloned.IsEqual(*select));
  cloned.SetTopCount(select->GetTopCount());
  cloned.SetTopStart(select->GetTopStart() + 1);
  EXPECT_FALSE(cloned.IsEqual(*select));
  cloned.SetTopStart(select->GetTopStart());
  cloned.SetTopPercent(!select->GetTopPercent());
  EXPECT_FALSE(cloned.IsEqual(*select));
  cloned.SetTopPercent(select->GetTopPercent());
  EXPECT_TRUE(cloned.IsEqual(*select));
  // INTO names compare without case, so TARGET still equals target, while a different name does
  // not.
  cloned.SetIntoTable(u"TARGET");
  EXPECT_TRUE(cloned.IsEqual(*select));
  cloned.SetIntoTable(u"other");
  EXPECT_FALSE(cloned.IsEqual(*select));
  cloned.SetIntoTable(u"target");
  cloned.SetDistinct(false);
  EXPECT_FALSE(cloned.IsEqual(*select));

  // The select list prints as nothing: "*".
  auto empty = NewSelect();
  EXPECT_EQ(empty->ToString(), u"SELECT * FROM t");

  // Assign takes only a node of a fitting class, and its message names the source class first and
  // the target second.
  TqvSqlOwned<TqvSqlSelection> other(platform::Create<TqvSqlSelection>(nullptr));
  EXPECT_EQ(Utf8(MessageOf<EqvInternalSQLException>([&] { select->Assign(*other); })),
            "TqvSqlSelection not compatible with TqvSqlSELECT");
}

TEST_F(SelectNodesTest, StreamRefusesAFromListOfAnotherClass)
{
  auto select = NewSelect({});
  std::vector<uint8_t> bytes = Stream(*select);
  // Replace the (empty) FROM list's class name by that of a selection list
  // (same node-list form).
  const std::string from = "TqvSqlTableRefList";
  // The class name is stored as plain characters with its length in the byte before it. Both must
  // be replaced together: the length goes from 18 to 19, or the reader would cut the new name
  // short and misread what follows.
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  const std::string other = "TqvSqlSelectionList";
  *(at - 1) = static_cast<uint8_t>(other.size());
  // erase invalidates the old iterator, so the position it returns is the one to insert at.
  at = bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(at, other.begin(), other.end());
  EXPECT_THROW(Read(bytes), platform::EInvalidCast);
}

TEST(QueryEngineRegistration, EveryClassOnceAndInOrder)
{
  const std::vector<std::u16string> expected = {
      u"TqvSqlGroupColumn",       u"TqvSqlGroupColumnList",   u"TqvSqlJoinTableExp",  u"TqvSqlNonJoinTableExp",
      u"TqvSqlNonJoinTablePrimary", u"TqvSqlNonJoinTableTerm", u"TqvSqlOrderColumn",   u"TqvSqlOrderItem",
      u"TqvSqlOrderList",         u"TqvSqlSELECT",            u"TqvSqlSelection",     u"TqvSqlSelectionList",
      u"TqvSqlTableExp",          u"TqvSqlTableRef",          u"TqvSqlTableRefList",  u"TqvSqlUsingItem",
      u"TqvSqlUsingList",         u"TqvSqlValueItem",         u"TqvSqlValueList",     u"TqvSqlValueListList"};
  // The registry also holds classes of other units, so it is filtered by the expected names.
  // Registry order and repeats survive the filter, which lets one comparison check presence, order
  // and single registration.
  std::vector<std::u16string> registered;
  for (const TqvSqlNodeClass* cls : GetRegisteredSqlNodeClasses())
    if (std::find(expected.begin(), expected.end(), cls->ClassName()) != expected.end())
      registered.push_back(cls->ClassName());
  EXPECT_EQ(registered, expected);
  EXPECT_EQ(FindSqlNodeClass(u"TqvSqlSELECT"), &TqvSqlSELECT::ClassInfo);

  // The unit registers once; a second registration of a class is refused.
  EXPECT_NO_THROW(qvsqlQueryEngineInitialize());
  // The classes are still registered after this call, since the direct registration below is
  // refused as a duplicate.
  qvsqlQueryEngineFinalize();
  EXPECT_EQ(Utf8(MessageOf<EqvInternalSQLException>([] { RegisterSqlNodeClass(TqvSqlSelection::ClassInfo); })),
            "Class already registered");
}

}  // namespace
}  // namespace qvsqlSelectNodes_test
}  // namespace quill::selecttest
