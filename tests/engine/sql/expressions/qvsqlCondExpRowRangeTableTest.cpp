// Row ranges over a real table: LIKE prefix and "=" text key conditions
// become key ranges (a prefix one with a partial length) on the table's
// indices, and each must yield exactly the rows a full scan with the
// condition yields (texts that share the prefix or not, trailing blanks,
// upper case, NULLs), on an 8-bit index with duplicates, a composite index
// behind an "=" segment and a unique collated index of wide strings.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <type_traits>

#include "engine/sql/expressions/qvsqlCondExpLike.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "tests/engine/sql/ddl/SqlProxyTestSupport.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::test {
namespace qvsqlCondExpRowRangeTable_test {
namespace {

using platform::Variant;
using sqltest::TFakeStatement;

// Fixture that fills one table with 30 rows, 24 from the text list and six with a bare W text, and
// keeps a statement batch as the root for condition nodes. Its helpers build LIKE and "=" factors,
// turn a factor into a key segment and collect the rows a plain scan accepts, so both paths can be
// compared over the same data.
class RowRangeOnTableTest : public SqlProxyTest {
 protected:
  RowRangeOnTableTest() : Executing(nullptr, &FakeDatabase), Context(nullptr, 45000.5) {}

  void SetUp() override
  {
    SqlProxyTest::SetUp();
    auto dict = Dictionary({{u"K", qvtInt32}, {u"S", qvtNullString, 12}, {u"W", qvtWideString, 12}});
    AddIndex(dict.get(), u"ByS", {1});
    AddIndex(dict.get(), u"ByKS", {0, 1});
    AddIndex(dict.get(), u"ByW", {2}, true);
    CreateTable(u"Texte", dict.get());
    fTable = Open(u"Texte");
    ASSERT_NE(fTable, nullptr);
    // S repeats texts and holds NULLs; W is unique.
    const Variant texts[] = {Variant(u"ab"),    Variant(u"ab "),  Variant(u"ab  x"), Variant(u"abc"),
                             Variant(u"abcd"),  Variant(u"abd"),  Variant(u"a"),     Variant(u""),
                             Variant(u"aB"),    Variant(u"AB"),   Variant(u"Abc"),   Variant(u"ac"),
                             Variant(u"aa"),    Variant(u"a b"),  Variant(u"abä"),   Variant(u" ab"),
                             Variant(u"b"),     Variant::Null(),  Variant(u"ab"),    Variant(u"abc"),
                             Variant::Null(),   Variant(u"abz"),  Variant(u"ab c"),  Variant(u"äb")};
    int32_t row = 0;
    for (const Variant& text : texts) {
      fTable->InitRecord();
      // K cycles through 0, 1 and 2, which gives eight of the 24 rows to each value.
      fTable->GetField(0)->SetValue(Variant(row % 3), false, true);
      fTable->GetField(1)->SetValue(text, false, true);
      // The row number keeps W unique where S repeats: "ab" in rows 0 and 18 becomes "ab#0" and
      // "ab#18", and the two NULLs become "~#17" and "~#20".
      fTable->GetField(2)->SetValue(Variant((text.IsNull() ? u"~" : text.AsString()) + u"#" +
                                            platform::IntToStr(row)),
                                    false, true);
      ASSERT_EQ(fTable->InsertRecord(false), 0);
      ++row;
    }
    // Unique texts of W without the row suffix, for the unique index.
    for (const char16_t* text : {u"ab", u"ab ", u"abc", u"AB", u"a", u"abx y"}) {
      fTable->InitRecord();
      // K 9 keeps these six rows out of the composite ranges, which ask for K 0, 1 or 2. S is not
      // assigned here.
      fTable->GetField(0)->SetValue(Variant(9), false, true);
      fTable->GetField(2)->SetValue(Variant(text), false, true);
      ASSERT_EQ(fTable->InsertRecord(false), 0);
    }
    Batch.reset(platform::Create<TqvSqlBlock>(nullptr));
    Statement = &sqltest::AddStatement<TFakeStatement>(*Batch);
    Statement->ColumnTables.push_back(fTable.get());
    Batch->SetExecutingStatement(&Executing);
  }
  void TearDown() override
  {
    // The batch goes before the table, because its statement holds a raw pointer to the table in
    // ColumnTables.
    Batch.reset();
    fTable.reset();
    SqlProxyTest::TearDown();
  }

  // Wraps one factor in a term and an expression. The maker receives the term so that it can
  // create the factor under its parent.
  TqvSqlSimpleExpression* Expr(TqvSqlNode* aParent, const std::function<TqvSqlFac*(TqvSqlTerm*)>& aMaker)
  {
    auto* expression = platform::Create<TqvSqlSimpleExpression>(aParent);
    TqvSqlTerm* term = expression->AddNewTerm();
    term->AddFactor(aMaker(term));
    return expression;
  }
  TqvSqlSimpleExpression* Column(TqvSqlNode* aParent, std::u16string aName)
  {
    return Expr(aParent, [&](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacColumn>(aTerm);
      auto* ref = platform::Create<TqvSqlFieldRef>(factor);
      ref->SetTableName(u"Texte");
      ref->SetFieldName(aName);
      factor->SetFieldRef(ref);
      return factor;
    });
  }
  template <class L, class V>
  TqvSqlSimpleExpression* Literal(TqvSqlNode* aParent, V aValue)
  {
    return Expr(aParent, [&](TqvSqlTerm* aTerm) {
      auto* factor = platform::Create<TqvSqlFacLit>(aTerm);
      auto* literal = platform::Create<L>(factor);
      // The choice is made at compile time and the other branch is discarded, so a literal class
      // needs just one of the two setters.
      if constexpr (std::is_same_v<L, TqvSQLStringLiteral>)
        literal->SetText(aValue);
      else
        literal->SetValue(aValue);
      factor->SetOperand(literal);
      return factor;
    });
  }
  TqvSqlCondFactor* AddLike(TqvSqlCondTerm* aTerm, std::u16string aColumn, std::u16string aPattern)
  {
    TqvSqlCondFactor* factor = aTerm->AddNewFactor();
    auto* like = platform::Create<TqvSqlCPLike>(factor);
    factor->SetPredicate(like);
    like->SetValue(Column(like, std::move(aColumn)));
    like->SetPattern(Literal<TqvSQLStringLiteral>(like, std::move(aPattern)));
    return factor;
  }
  template <class L, class V>
  TqvSqlCondFactor* AddEqual(TqvSqlCondTerm* aTerm, std::u16string aColumn, V aValue)
  {
    TqvSqlCondFactor* factor = aTerm->AddNewFactor();
    auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(predicate);
    predicate->SetLeft(Column(predicate, std::move(aColumn)));
    predicate->SetOperator(qvRelOpEqual);
    predicate->SetRight(Literal<L>(predicate, aValue));
    return factor;
  }
  // A segment from the factor's key condition, as the planner fills it from
  // the index's segment.
  void FillSegment(TqvSqlKeySegment& aSegment, TqvSqlCondFactor* aFactor, const TqvSqlIndexSegmentInfo& aInfo)
  {
    bool direct = true, sameCase = false, nullMatch = false;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    // The factor itself reports the field, operator and value that can serve as a key on fTable.
    // The helper returns void because ASSERT_TRUE can only stand in a void function.
    ASSERT_TRUE(aFactor->GetKeyCondition(&Context, fTable.get(), direct, field, op, value, sameCase, nullMatch));
    aSegment.Operator = op;
    aSegment.Value = value;
    aSegment.Field = field;
    aSegment.Direct = direct;
    aSegment.NullKey = nullMatch;
    aSegment.TextAttribute = aInfo.TextAttribute;
    aSegment.StringField = aInfo.TextAttribute != 0;
    aSegment.Ascending = aInfo.Ascending;
  }
  std::multiset<TqvSqlRefNr> FullScan(TqvSqlCondTerm* aTerm)
  {
    std::multiset<TqvSqlRefNr> rows;
    fTable->SetActiveIndex(u"");
    // Only qvSqlTrue counts, so a row whose condition is unknown, such as LIKE on a NULL S, is
    // left out as a WHERE clause would do.
    for (bool ok = fTable->First(); ok; ok = fTable->Next())
      if (aTerm->GetTruthValue(Context) == qvSqlTrue)
        rows.insert(fTable->GetRefNr());
    return rows;
  }

  sqltest::TFakeNodeRegistration Registration;
  sqltest::TFakeDatabase FakeDatabase;
  sqltest::TFakeExecutingStatement Executing;
  TqvSqlContext Context;
  std::unique_ptr<TqvSqlBlock, platform::TFreeObject> Batch;
  TFakeStatement* Statement = nullptr;
  TProxyPtr fTable;
};

// Takes the expected rows from a scan with the condition, then hands the same factors to a key
// relation and runs that. Multisets ignore the order in which an index delivers rows but still
// show a row delivered twice.
TEST_F(RowRangeOnTableTest, LikePrefixAndEqualTextRangesYieldTheRowsOfAFullScan)
{
  struct TCase {
    const char16_t* Index;
    const char16_t* Column;
    const char16_t* Text;
    bool Like;    // LIKE the text, else "=" the text
    int32_t Key;  // -1: no "K =" segment before the text
    bool Narrowed;  // the range visits fewer rows than the table has
  };
  // The wide-string key is collated: a prefix range there covers the whole
  // index and the term picks the rows.
  const TCase cases[] = {
      {u"ByS", u"S", u"ab%", true, -1, true},   {u"ByS", u"S", u"ab %", true, -1, true},
      {u"ByS", u"S", u"a%", true, -1, true},    {u"ByS", u"S", u"abc%", true, -1, true},
      {u"ByS", u"S", u"ab%c", true, -1, true},  {u"ByS", u"S", u"ä%", true, -1, true},
      {u"ByS", u"S", u"ab", true, -1, true},    {u"ByS", u"S", u"ab", false, -1, true},
      {u"ByS", u"S", u"ab ", false, -1, true},  {u"ByKS", u"S", u"ab%", true, 1, true},
      {u"ByKS", u"S", u"ab%", true, 0, true},   {u"ByKS", u"S", u"a%", true, 2, true},
      {u"ByW", u"W", u"ab%", true, -1, false},  {u"ByW", u"W", u"ab %", true, -1, false},
      {u"ByW", u"W", u"abc%", true, -1, false}, {u"ByW", u"W", u"ab", true, -1, true},
      {u"ByW", u"W", u"ab", false, -1, true},   {u"ByW", u"W", u"ab ", false, -1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << platform::Utf16ToUtf8(c.Index) << (c.Like ? " LIKE '" : " = '")
                                    << platform::Utf16ToUtf8(c.Text) << "' K " << c.Key);
    int32_t duplicates = 0;
    std::u16string description;
    std::vector<TqvSqlIndexSegmentInfo> segments;
    bool filtered = false;
    ASSERT_TRUE(fTable->GetIndexInfo(c.Index, duplicates, description, segments, filtered));

    TqvSqlOwned<TqvSqlCondExp> condition(platform::Create<TqvSqlCondExp>(Statement));
    TqvSqlCondTerm* term = condition->AddNewTerm();
    // Both factors share one term, so the scan applies K too. With K = 1 the rows 1, 4, 7 and so
    // on up to 22 remain, of which 1, 4, 19 and 22 begin with a lower-case "ab".
    TqvSqlCondFactor* equal = c.Key >= 0 ? AddEqual<TqvSqlIntegerLiteral>(term, u"K", int64_t(c.Key)) : nullptr;
    TqvSqlCondFactor* text = c.Like ? AddLike(term, c.Column, c.Text)
                                    : AddEqual<TqvSQLStringLiteral>(term, c.Column, std::u16string(c.Text));
    std::multiset<TqvSqlRefNr> expected = FullScan(term);

    auto relation = std::make_unique<TqvSqlKeyRelation>();
    // The relation names the factor of its first segment: K for the composite index, the text
    // otherwise.
    relation->Factor = equal ? equal : text;
    relation->IndexName = c.Index;
    // Keeps key and index segments in step: with K, the text takes segment 1, without it segment
    // 0.
    size_t info = 0;
    if (equal)
      FillSegment(relation->AddSegment(), equal, segments[info++]);
    FillSegment(relation->AddSegment(), text, segments[info]);
    // Declared after the condition and so destroyed before it, since the relation inside keeps a
    // raw pointer to one of the condition's factors.
    TqvSqlRowRangeList list;
    list.Add(std::make_unique<TqvSqlRowRange>(fTable.get()))->SetKeyRelation(std::move(relation));
    std::multiset<TqvSqlRefNr> rows;
    // The term goes along because a range can admit too much: for "ab%c" the prefix is "ab", which
    // "abcd" shares although it fails the pattern.
    list.Execute(Context, term, false, nullptr,
                 [&](void*, void*) {
                   rows.insert(fTable->GetRefNr());
                   return true;
                 },
                 nullptr);
    EXPECT_EQ(rows, expected);
    // Without this, two empty sets would pass as equal.
    EXPECT_FALSE(expected.empty());
    // The table has 24 + 6 = 30 rows. A range over the whole index visits all of them, so a
    // smaller count shows that the key did narrow the scan.
    EXPECT_EQ(list.GetRowsVisited() < 30, c.Narrowed) << list.GetRowsVisited();
  }
}

}  // namespace
}  // namespace qvsqlCondExpRowRangeTable_test
}  // namespace quill::test
