// Row ranges on the fake tables: key ranges for every operator pair of an
// ascending and a descending key against a full scan, IN lists, integer key
// types, forcing, outer joins, the best index for filter factors and the
// periodic time-out check.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include "engine/foundation/qvsrTimeout.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/qvsqlException.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpRowRange_test {
namespace {

using platform::Variant;

// Fixture for row ranges on fake tables. A test builds a condition from comparisons, copies the
// key condition of a factor into a segment, puts the relation into a range list and runs it;
// FullScan gives the rows to compare with, by evaluating the same term on every row without a key.
class RowRangeTest : public SqlTreeTest {
 protected:
  // A factor "table.column op value" appended to aTerm.
  TqvSqlCondFactor* AddComparison(TqvSqlCondTerm* aTerm, std::u16string aTable, std::u16string aColumn,
                                  TqvSqlRelOp aOp, const TFactorMaker& aValue)
  {
    TqvSqlCondFactor* factor = aTerm->AddNewFactor();
    auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(predicate);
    predicate->SetLeft(Expr(predicate, Column(std::move(aTable), std::move(aColumn))));
    predicate->SetOperator(aOp);
    // The right side comes from a maker, so it can be a number, NULL or a column of another table,
    // which is what the join tests use.
    predicate->SetRight(Expr(predicate, aValue));
    return factor;
  }
  TqvSqlOwned<TqvSqlCondExp> NewCondition()
  {
    return TqvSqlOwned<TqvSqlCondExp>(platform::Create<TqvSqlCondExp>(Statement));
  }
  // Fills a segment from a factor's key condition as the planner does.
  void FillSegment(TqvSqlKeySegment& aSegment, TqvSqlCondFactor* aFactor, TFakeTableProxy& aTable)
  {
    // Ascending is not touched here. A test on a descending index has to set it on the segment
    // itself after this call.
    bool direct = true, sameCase = false, nullMatch = false;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    ASSERT_TRUE(aFactor->GetKeyCondition(&Context, &aTable, direct, field, op, value, sameCase, nullMatch));
    aSegment.Operator = op;
    aSegment.Value = value;
    aSegment.Field = field;
    aSegment.Direct = direct;
    aSegment.NullKey = nullMatch;
  }
  // Adds a range over index aIndex of aTable, keyed by the one comparison aFactor.
  void AddKeyRange(TqvSqlRowRangeList& aList, TqvSqlCondFactor* aFactor, const char16_t* aIndex,
                   TFakeTableProxy& aTable)
  {
    auto relation = std::make_unique<TqvSqlKeyRelation>();
    relation->Factor = aFactor;
    relation->IndexName = aIndex;
    FillSegment(relation->AddSegment(), aFactor, aTable);
    // The list takes over the range and the range the relation, while the factor stays with its
    // condition. The condition therefore has to live as long as the list is used.
    aList.Add(std::make_unique<TqvSqlRowRange>(&aTable))->SetKeyRelation(std::move(relation));
  }
  // Puts the other bound of a two-sided range, such as the "k <= 9" beside "k > 5", into a segment
  // that FillSegment has already filled. The field is not stored again, because both comparisons
  // are on the same column.
  void AddSecond(TqvSqlKeySegment& aSegment, TqvSqlCondFactor* aFactor, TFakeTableProxy& aTable)
  {
    bool direct = true, sameCase = false, nullMatch = false;
    IqvSqlFieldProxy* field = nullptr;
    TqvSqlRelOp op = 0;
    TqvSqlNode* value = nullptr;
    ASSERT_TRUE(aFactor->GetKeyCondition(&Context, &aTable, direct, field, op, value, sameCase, nullMatch));
    aSegment.SecondFactor = aFactor;
    aSegment.SecondOperator = op;
    aSegment.SecondValue = value;
    aSegment.SecondDirect = direct;
  }
  // The reference numbers of the rows for which aTerm is true, by a scan.
  std::multiset<TqvSqlRefNr> FullScan(TFakeTableProxy& aTable, TqvSqlCondTerm* aTerm)
  {
    // A multiset, because the scan and an index deliver the same rows in different orders, while a
    // row delivered twice must still show as a difference.
    std::multiset<TqvSqlRefNr> rows;
    aTable.SetActiveIndex(u"");
    for (bool ok = aTable.First(); ok; ok = aTable.Next())
      if (aTerm->GetTruthValue(Context) == qvSqlTrue)
        rows.insert(aTable.GetRefNr());
    return rows;
  }
  std::vector<TqvSqlRefNr> Execute(TqvSqlRowRangeList& aList, TqvSqlCondTerm* aTerm, TFakeTableProxy& aTable)
  {
    // A vector keeps the order of delivery and any repeats. The callback takes no data from its
    // arguments: the current row is read from the table proxy.
    std::vector<TqvSqlRefNr> rows;
    aList.Execute(Context, aTerm, false, nullptr,
                  [&](void*, void*) {
                    rows.push_back(aTable.GetRefNr());
                    return true;
                  },
                  nullptr);
    return rows;
  }
};

// Runs 13 operator pairs on two indices with six random pairs of bounds each, 156 cases in all.
// Each case checks the rows found against a scan, and the number of rows visited against what the
// bounds admit.
TEST_F(RowRangeTest, EveryOperatorPairOfTheBoundsTableMatchesAFullScanAscendingAndDescending)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Column(u"v", qvtInt32);
  t.Index(u"up", {0}, false).Index(u"down", {0}, false, {true});
  // The fixed seed makes rows and bounds the same in each run, so a failing case can be repeated.
  std::mt19937 random(104);
  for (int i = 0; i < 120; ++i) {
    // The key is drawn before the NULL decision, so each row uses two random numbers whether or
    // not it ends up NULL. Keys lie in 0 to 15, and about one row in seven is NULL.
    int k = static_cast<int>(random() % 16);
    t.Row({random() % 7 == 0 ? Variant::Null() : Variant(k), Variant(i)});
  }
  TFakeTableProxy& proxy = Open(u"t");

  struct TPair {
    TqvSqlRelOp First, Second;
  };
  // A second operator of 0 stands for a one-sided range. The two-sided pairs appear with the upper
  // bound first and with the lower bound first, because either comparison may be the one that
  // fills the segment.
  const TPair pairs[] = {{qvRelOpEqual, 0},
                         {qvRelOpLessEqual, qvRelOpGreater},
                         {qvRelOpLessEqual, qvRelOpGreaterEqual},
                         {qvRelOpLessEqual, 0},
                         {qvRelOpLess, qvRelOpGreater},
                         {qvRelOpLess, qvRelOpGreaterEqual},
                         {qvRelOpLess, 0},
                         {qvRelOpGreater, qvRelOpLessEqual},
                         {qvRelOpGreater, qvRelOpLess},
                         {qvRelOpGreater, 0},
                         {qvRelOpGreaterEqual, qvRelOpLessEqual},
                         {qvRelOpGreaterEqual, qvRelOpLess},
                         {qvRelOpGreaterEqual, 0}};
  int nonEmpty = 0;
  for (const TPair& pair : pairs) {
    for (const char16_t* index : {u"up", u"down"}) {
      for (int round = 0; round < 6; ++round) {
        // The bounds run from -1 to 16, one step beyond the keys 0 to 15 at both ends, so ranges
        // that lie outside the data or cover all of it occur too. Contradictory pairs such as k <=
        // 3 and k > 10 also come up and must give nothing.
        int x = static_cast<int>(random() % 18) - 1;
        int y = static_cast<int>(random() % 18) - 1;
        SCOPED_TRACE(testing::Message() << "ops " << int(pair.First) << "/" << int(pair.Second) << " x " << x
                                        << " y " << y << (index[0] == u'u' ? " asc" : " desc"));
        auto condition = NewCondition();
        TqvSqlCondTerm* term = condition->AddNewTerm();
        TqvSqlCondFactor* first = AddComparison(term, u"t", u"k", pair.First, Int(x));
        TqvSqlCondFactor* second = pair.Second ? AddComparison(term, u"t", u"k", pair.Second, Int(y)) : nullptr;

        auto relation = std::make_unique<TqvSqlKeyRelation>();
        relation->Factor = first;
        relation->IndexName = index;
        TqvSqlKeySegment& segment = relation->AddSegment();
        FillSegment(segment, first, proxy);
        // The segment has to agree with the sort direction of the index, and FillSegment does not
        // supply it.
        segment.Ascending = index[0] == u'u';
        if (second)
          AddSecond(segment, second, proxy);
        TqvSqlRowRangeList list;
        list.Add(std::make_unique<TqvSqlRowRange>(&proxy))->SetKeyRelation(std::move(relation));

        std::vector<TqvSqlRefNr> got = Execute(list, term, proxy);
        // The scan comes after the range run on the same proxy, so it would also be upset by a
        // range the run had left behind.
        std::multiset<TqvSqlRefNr> expected = FullScan(proxy, term);
        EXPECT_EQ(std::multiset<TqvSqlRefNr>(got.begin(), got.end()), expected);
        // The range alone reads no more rows than those its bounds admit.
        EXPECT_LE(list.GetRowsVisited(), static_cast<int64_t>(t.Rows.size()));
        // With one bound the other end of the index is open, and NULL keys may be read there
        // before the term drops them. The limit is therefore the matching rows plus the NULL rows;
        // with "=" or two bounds the count must be exact.
        if (pair.Second == 0 && pair.First != qvRelOpEqual)
          EXPECT_LE(list.GetRowsVisited(), static_cast<int64_t>(expected.size()) +
                                               std::count_if(t.Rows.begin(), t.Rows.end(),
                                                             [](const TFakeRow& r) { return r.Values[0].IsNull(); }));
        else
          EXPECT_EQ(list.GetRowsVisited(), static_cast<int64_t>(expected.size()));
        nonEmpty += expected.empty() ? 0 : 1;
      }
    }
  }
  // Guards against a set of random bounds that mostly match nothing, where comparing empty results
  // would prove little.
  EXPECT_GT(nonEmpty, 60);
}

// The range 5 < k <= 9 on a descending index starts at its upper bound, so the keys must arrive as
// 9, 8, 7, 6. The lower bound fills the segment first, which shows that the starting end follows
// from the direction and not from the order of the comparisons.
TEST_F(RowRangeTest, DescendingSegmentReadsFromTheUpperBoundDown)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Index(u"down", {0}, false, {true});
  for (int k = 0; k < 12; ++k)
    t.Row({Variant(k)});
  TFakeTableProxy& proxy = Open(u"t");
  auto condition = NewCondition();
  TqvSqlCondTerm* term = condition->AddNewTerm();
  TqvSqlCondFactor* gt = AddComparison(term, u"t", u"k", qvRelOpGreater, Int(5));
  TqvSqlCondFactor* le = AddComparison(term, u"t", u"k", qvRelOpLessEqual, Int(9));
  auto relation = std::make_unique<TqvSqlKeyRelation>();
  relation->Factor = gt;
  relation->IndexName = u"down";
  TqvSqlKeySegment& segment = relation->AddSegment();
  FillSegment(segment, gt, proxy);
  segment.Ascending = false;
  AddSecond(segment, le, proxy);
  TqvSqlRowRangeList list;
  list.Add(std::make_unique<TqvSqlRowRange>(&proxy))->SetKeyRelation(std::move(relation));
  std::vector<int> keys;
  list.Execute(Context, term, false, nullptr,
               [&](void*, void*) {
                 keys.push_back(proxy.Buffer()[0].AsInteger());
                 return true;
               },
               nullptr);
  EXPECT_EQ(keys, (std::vector<int>{9, 8, 7, 6}));
  // Four visits for four rows: neither 10 above nor 5 below the range is read and then dropped.
  EXPECT_EQ(list.GetRowsVisited(), 4);
}

// The keys 0 to 3 have three rows each, and the list is 3, 1, 3, NULL. The expected result is
// three rows of 3 followed by three of 1: list order instead of key order, no second lookup for
// the repeated 3, and no match between the NULL item and the row with a NULL key.
TEST_F(RowRangeTest, InListLooksUpEachDistinctNonNullValueOnceInListOrder)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Column(u"v", qvtInt32).Index(u"ik", {0}, false);
  for (int v = 0; v < 12; ++v)
    t.Row({Variant(v % 4), Variant(v)});
  t.Row({Variant::Null(), Variant(99)});
  TFakeTableProxy& proxy = Open(u"t");

  // The factor the relation comes from; the list is its value side.
  auto source = NewCondition();
  // The "= 0" only gives the relation a factor to come from. The segment is filled by hand below,
  // so no row with key 0 is expected.
  TqvSqlCondFactor* factor = AddComparison(source->AddNewTerm(), u"t", u"k", qvRelOpEqual, Int(0));
  TqvSqlOwned<TqvSqlSimpleExpressionList> values(platform::Create<TqvSqlSimpleExpressionList>(Statement));
  for (const TFactorMaker& item : {Int(3), Int(1), Int(3), Null()})
    values->Add(Expr(values.get(), item));

  auto relation = std::make_unique<TqvSqlKeyRelation>();
  relation->Factor = factor;
  relation->IndexName = u"ik";
  TqvSqlKeySegment& segment = relation->AddSegment();
  segment.Operator = qvRelOpIn;
  segment.Value = values.get();
  segment.Field = proxy.GetField(0);
  TqvSqlRowRangeList list;
  list.Add(std::make_unique<TqvSqlRowRange>(&proxy))->SetKeyRelation(std::move(relation));
  std::vector<int> keys;
  // No term is passed, so nothing filters the rows afterwards and the keys seen are those the
  // range itself delivers.
  list.Execute(Context, nullptr, false, nullptr,
               [&](void*, void*) {
                 keys.push_back(proxy.Buffer()[0].AsInteger());
                 return true;
               },
               nullptr);
  EXPECT_EQ(keys, (std::vector<int>{3, 3, 3, 1, 1, 1}));
}

// An 8-bit key holds -128 to 127. A bound outside that must not be cut to eight bits, where 200
// would become -56: "k < 200" admits every non-NULL row, while "k > 200" and "k = 200" admit none.
TEST_F(RowRangeTest, IntegerKeyTypesDropAdmittingBoundsAndGiveNothingForImpossibleOnes)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"b", qvtInt8).Index(u"ib", {0}, false);
  for (int b : {-128, -5, 0, 7, 127})
    t.Row({Variant(b)});
  // The NULL row must stay out even when a bound admits every value, which is why "< 200" expects
  // five rows and not six.
  t.Row({Variant::Null()});
  TFakeTableProxy& proxy = Open(u"t");
  struct TCase {
    TqvSqlRelOp Op;
    int Value;
    size_t Rows;
  };
  // The cases at 127 and -128 test the ends of the type. For "> 127" the next key would be 128,
  // which wraps to -128 in eight bits and would then admit the whole table instead of nothing.
  for (const TCase& c : {TCase{qvRelOpEqual, 200, 0}, TCase{qvRelOpLess, 200, 5}, TCase{qvRelOpGreater, 200, 0},
                         TCase{qvRelOpGreater, -200, 5}, TCase{qvRelOpLessEqual, -200, 0},
                         TCase{qvRelOpGreaterEqual, 127, 1}, TCase{qvRelOpGreater, 127, 0},
                         TCase{qvRelOpEqual, -128, 1}}) {
    SCOPED_TRACE(testing::Message() << "op " << int(c.Op) << " " << c.Value);
    auto condition = NewCondition();
    TqvSqlCondTerm* term = condition->AddNewTerm();
    TqvSqlCondFactor* factor = AddComparison(term, u"t", u"b", c.Op, Int(c.Value));
    TqvSqlRowRangeList list;
    AddKeyRange(list, factor, u"ib", proxy);
    std::vector<TqvSqlRefNr> rows = Execute(list, term, proxy);
    EXPECT_EQ(rows.size(), c.Rows);
    EXPECT_EQ(std::multiset<TqvSqlRefNr>(rows.begin(), rows.end()), FullScan(proxy, term));
  }
}

// Runs the same check for three field types whose keys are 32 bits wide. The value 2^32 + 1 has 1
// in its low 32 bits, so a key that was simply cut would find the row holding 1.
TEST_F(RowRangeTest, AutoIncAndRecRevKeysGiveNothingForAnEqualValueOutsideTheirRangeAsInt32Does)
{
  struct TTable {
    const char16_t* Name;
    TqvFieldType Type;
  };
  for (const TTable& table : {TTable{u"ti", qvtInt32}, TTable{u"ta", qvtAutoInc}, TTable{u"tr", qvtRecRev}}) {
    SCOPED_TRACE(testing::Message() << "type " << int(table.Type));
    TFakeTable& t = Database.AddTable(table.Name);
    t.Column(u"k", table.Type).Index(u"ik", {0}, false);
    // The fake table also keeps 2^32 + 1, a value no such field can hold:
    // only the key range check keeps the scan from finding it.
    t.Row({Variant(int64_t(1))}).Row({Variant(int64_t(4294967297LL))});
    TFakeTableProxy& proxy = Open(table.Name);
    for (int64_t value : {int64_t(4294967297LL), int64_t(1)}) {
      SCOPED_TRACE(testing::Message() << "value " << value);
      auto condition = NewCondition();
      TqvSqlCondTerm* term = condition->AddNewTerm();
      TqvSqlCondFactor* factor = AddComparison(term, table.Name, u"k", qvRelOpEqual, Int(value));
      TqvSqlRowRangeList list;
      AddKeyRange(list, factor, u"ik", proxy);
      std::vector<TqvSqlRefNr> rows = Execute(list, term, proxy);
      EXPECT_EQ(rows.size(), value == 1 ? 1u : 0u);
      // No visit at all for the large value: the range is recognised as empty before a row is
      // read, and is not left to the term to reject.
      EXPECT_EQ(list.GetRowsVisited(), value == 1 ? 1 : 0);
    }
  }
}

// While an exact key range runs, the index already guarantees k = 5, so the factor is forced to
// true for the term. That state sits in the shared condition tree and has to be gone after the
// run, also when the row callback throws.
TEST_F(RowRangeTest, ExactKeyIsForcedDuringTheRunAndClearedAfterAFailingScan)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Index(u"ik", {0}, true);
  for (int k = 0; k < 10; ++k)
    t.Row({Variant(k)});
  TFakeTableProxy& proxy = Open(u"t");
  auto condition = NewCondition();
  TqvSqlCondTerm* term = condition->AddNewTerm();
  TqvSqlCondFactor* factor = AddComparison(term, u"t", u"k", qvRelOpEqual, Int(5));
  TqvSqlRowRangeList list;
  AddKeyRange(list, factor, u"ik", proxy);

  // Starts as the unforced value, so the check below also fails if the callback is not reached.
  uint8_t seen = qvForcedNone;
  list.Execute(Context, term, false, nullptr,
               [&](void*, void*) {
                 seen = factor->GetForcedValue();
                 return true;
               },
               nullptr);
  EXPECT_EQ(seen, qvForcedTrue);
  EXPECT_EQ(factor->GetForcedValue(), qvForcedNone);

  // The exception comes out of the row callback, in the middle of the scan, and must reach the
  // caller with forced value, active index and range all reset.
  EXPECT_THROW(list.Execute(Context, term, false, nullptr,
                            [&](void*, void*) -> bool { throw EqvInternalSQLException(u"stop"); }, nullptr),
               EqvInternalSQLException);
  EXPECT_EQ(factor->GetForcedValue(), qvForcedNone);
  EXPECT_EQ(proxy.ActiveIndexName(), u"");
  // The table reads all rows again afterwards: no range was left behind.
  int count = 0;
  for (bool ok = proxy.First(); ok; ok = proxy.Next())
    ++count;
  EXPECT_EQ(count, 10);
}

// In SQL "k = NULL" is true for no row, not even one whose key is NULL. The table holds such a
// row, which a plain index lookup with a NULL key could find, and the visit count of 0 shows that
// no lookup takes place.
TEST_F(RowRangeTest, NullKeyValueGivesNoRows)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Index(u"ik", {0}, false);
  t.Row({Variant::Null()}).Row({Variant(1)});
  TFakeTableProxy& proxy = Open(u"t");
  auto condition = NewCondition();
  TqvSqlCondTerm* term = condition->AddNewTerm();
  TqvSqlCondFactor* factor = AddComparison(term, u"t", u"k", qvRelOpEqual, Null());
  TqvSqlRowRangeList list;
  AddKeyRange(list, factor, u"ik", proxy);
  EXPECT_TRUE(Execute(list, term, proxy).empty());
  EXPECT_EQ(list.GetRowsVisited(), 0);
}

// Joins o (1, 2, 3) with i on i.oid = o.id. The row o.id = 2 has no partner and must appear once,
// in its place between the others, with the fields of i set to NULL.
TEST_F(RowRangeTest, OuterJoinReportsUnmatchedRowWithInnerFieldsNull)
{
  TFakeTable& o = Database.AddTable(u"o");
  o.Column(u"id", qvtInt32);
  o.Row({Variant(1)}).Row({Variant(2)}).Row({Variant(3)});
  TFakeTable& i = Database.AddTable(u"i");
  i.Column(u"oid", qvtInt32).Column(u"x", qvtInt32);
  i.Row({Variant(1), Variant(10)}).Row({Variant(3), Variant(30)}).Row({Variant(3), Variant(31)});
  TFakeTableProxy& outer = Open(u"o");
  TFakeTableProxy& inner = Open(u"i");
  auto condition = NewCondition();
  TqvSqlCondTerm* term = condition->AddNewTerm();
  AddComparison(term, u"i", u"oid", qvRelOpEqual, Column(u"o", u"id"));

  TqvSqlRowRangeList list;
  // The inner table is added first. The results come in the order of o, so the range added last
  // drives the loop and i is run through for each of its rows.
  list.Add(std::make_unique<TqvSqlRowRange>(&inner));
  list.Add(std::make_unique<TqvSqlRowRange>(&outer));
  list.KeepUnmatched = true;
  std::vector<std::pair<int, std::optional<int>>> rows;
  list.Execute(Context, term, false, nullptr,
               [&](void*, void*) {
                 // For an unmatched outer row the inner buffer must read as NULL and not show the
                 // values of the row read last, hence the optional.
                 Variant x = inner.Buffer()[1];
                 rows.emplace_back(outer.Buffer()[0].AsInteger(),
                                   x.IsNull() ? std::nullopt : std::optional<int>(x.AsInteger()));
                 return true;
               },
               nullptr);
  using R = std::vector<std::pair<int, std::optional<int>>>;
  EXPECT_EQ(rows, (R{{1, 10}, {2, std::nullopt}, {3, 30}, {3, 31}}));

  // The same list runs again as an inner join. The row for 2 disappears and the other three stay,
  // which also shows that the first run leaves nothing behind in the list.
  list.KeepUnmatched = false;
  rows.clear();
  list.Execute(Context, term, false, nullptr,
               [&](void*, void*) {
                 rows.emplace_back(outer.Buffer()[0].AsInteger(), inner.Buffer()[1].AsInteger());
                 return true;
               },
               nullptr);
  EXPECT_EQ(rows, (R{{1, 10}, {3, 30}, {3, 31}}));
}

// Without a key relation the range picks an index itself from its filter factors. For "a =" alone,
// byA, byA2 and byAB can each use one segment and byA wins as the first; with a factor on b as
// well, byAB uses two. For b alone byAB is no help, as its leading column a has no factor.
TEST_F(RowRangeTest, BestIndexForFilterFactorsPrefersMoreSegmentsAndTheFirstOnTies)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"a", qvtInt32).Column(u"b", qvtInt32);
  t.Index(u"byB", {1}, false).Index(u"byA", {0}, false).Index(u"byA2", {0}, false).Index(u"byAB", {0, 1}, false);
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      t.Row({Variant(a), Variant(b)});
  TFakeTableProxy& proxy = Open(u"t");
  struct TCase {
    TqvSqlRelOp OpA;
    TqvSqlRelOp OpB;
    const char16_t* Index;
  };
  for (const TCase& c : {TCase{qvRelOpEqual, 0, u"byA"}, TCase{qvRelOpEqual, qvRelOpGreaterEqual, u"byAB"},
                         TCase{qvRelOpLess, 0, u"byA"}, TCase{0, qvRelOpEqual, u"byB"},
                         TCase{qvRelOpNotEqual, 0, u""}}) {
    SCOPED_TRACE(testing::Message() << "ops " << int(c.OpA) << "/" << int(c.OpB));
    auto condition = NewCondition();
    TqvSqlCondTerm* term = condition->AddNewTerm();
    TqvSqlOwned<TqvSqlNodeList> filters(platform::Create<TqvSqlNodeList>(nullptr));
    auto filterTerm = NewCondition();
    TqvSqlCondTerm* holder = filterTerm->AddNewTerm();
    // An operator of 0 leaves the column out of both the term and the filters.
    if (c.OpA) {
      AddComparison(term, u"t", u"a", c.OpA, Int(2));
      TqvSqlCondFactor* f = AddComparison(holder, u"t", u"a", c.OpA, Int(2));
      // The filter list becomes the owner, so the factor has to leave its holder term first. The
      // term that is evaluated keeps a separate factor of its own.
      holder->RemoveFactor(f);
      filters->Add(f);
    }
    if (c.OpB) {
      AddComparison(term, u"t", u"b", c.OpB, Int(3));
      TqvSqlCondFactor* f = AddComparison(holder, u"t", u"b", c.OpB, Int(3));
      holder->RemoveFactor(f);
      filters->Add(f);
    }
    TqvSqlRowRangeList list;
    TqvSqlRowRange* range = list.Add(std::make_unique<TqvSqlRowRange>(&proxy));
    range->SetFilterFactors(std::move(filters));
    // A start value that no case expects, so a callback that is not reached fails the test.
    std::u16string active = u"?";
    std::vector<TqvSqlRefNr> rows;
    list.Execute(Context, term, false, nullptr,
                 [&](void*, void*) {
                   // The index has to be noted during the run. This works because every case
                   // yields rows: 5, 2, 10, 5 and 20 in the order of the list.
                   active = proxy.ActiveIndexName();
                   rows.push_back(proxy.GetRefNr());
                   EXPECT_NE(Context.RangeFilter, nullptr);
                   return true;
                 },
                 nullptr);
    EXPECT_EQ(active, c.Index);
    EXPECT_EQ(range->IsUnranged(), std::u16string(c.Index).empty());
    EXPECT_EQ(std::multiset<TqvSqlRefNr>(rows.begin(), rows.end()), FullScan(proxy, term));
    // The filter is lent to the context for the length of the scan. A pointer left there would
    // apply to later scans and outlive the list.
    EXPECT_EQ(Context.RangeFilter, nullptr);
  }
}

// Stand-alone time-out source for the thread. A result of 0 from GetRemaining lets the run go on
// and Continue counts that check, while 1 makes the run end with an exception.
class CountingTimeout : public IqvOperationTimeout {
 public:
  uint32_t GetRemaining() override { return Expired ? 1 : 0; }
  void Continue() override { ++Checks; }
  int Checks = 0;
  bool Expired = false;
};

// The clock is asked only once in 1024 rows to keep the scan cheap. 2100 rows pass that mark
// twice, at 1024 and 2048, so two checks are expected.
TEST_F(RowRangeTest, TimeoutIsCheckedAfterEvery1024thRowAndEndsTheRun)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32);
  for (int k = 0; k < 2100; ++k)
    t.Row({Variant(k)});
  TFakeTableProxy& proxy = Open(u"t");
  CountingTimeout timeout;
  // The time-out is a local object registered for the whole thread, so the previous one is kept
  // here and must be put back before this function returns.
  IqvOperationTimeout* previous = qvSetThreadTimeout(&timeout);
  TqvSqlRowRangeList list;
  // A range without key relation or filters reads the whole table.
  list.Add(std::make_unique<TqvSqlRowRange>(&proxy));
  int64_t rows = 0;
  list.Execute(Context, nullptr, false, nullptr, [&](void*, void*) { return ++rows, true; }, nullptr);
  EXPECT_EQ(rows, 2100);
  EXPECT_EQ(timeout.Checks, 2);

  timeout.Expired = true;
  rows = 0;
  EXPECT_THROW(list.Execute(Context, nullptr, false, nullptr, [&](void*, void*) { return ++rows, true; }, nullptr),
               EqvBaseException);
  // The check comes before the callback of the row that triggers it: 1023 rows are reported, and
  // the 1024th ends the run.
  EXPECT_EQ(rows, 1023);
  qvSetThreadTimeout(previous);
}

// Walks one relation through its states. An empty relation has no equality at its end; "=" and IN
// both count towards the equal prefix, here 2; a single "<" leaves the last segment open, and a
// second operator closes it.
TEST_F(RowRangeTest, KeyRelationQuestions)
{
  TqvSqlKeyRelation relation;
  EXPECT_FALSE(relation.IsLastSegmentEquality());
  relation.AddSegment().Operator = qvRelOpEqual;
  relation.AddSegment().Operator = qvRelOpIn;
  EXPECT_TRUE(relation.IsLastSegmentClosed());
  relation.AddSegment().Operator = qvRelOpLess;
  EXPECT_EQ(relation.GetEqualPrefixCount(), 2);
  EXPECT_FALSE(relation.IsLastSegmentEquality());
  EXPECT_FALSE(relation.IsLastSegmentClosed());
  relation.GetCurrentSegment()->SecondOperator = qvRelOpGreater;
  EXPECT_TRUE(relation.IsLastSegmentClosed());
  // Three segments have the indices 0 to 2, so 3 is the first invalid one. The try block is used
  // instead of EXPECT_THROW because the message is checked as well.
  try {
    relation.GetSegment(3);
    FAIL();
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Index out of range");
  }
  TqvSqlRowRangeList list;
  EXPECT_THROW(list.GetRange(0), EqvInternalSQLException);
}

}  // namespace
}  // namespace qvsqlCondExpRowRange_test
}  // namespace quill::sqltest

namespace quill::sqltest {
namespace qvsqlCondExpRowRange_test {
namespace {

// A sub-query whose result is a fake table: only OpenAsTable is used.
class TTableSubquery : public TqvSqlNode, public IqvSqlSelect {
  QV_SQL_NODE(TTableSubquery)

 public:
  explicit TTableSubquery(TqvSqlNode* aParent) : TqvSqlNode(aParent) {}
  // Not owned. A test must set it before the run, since both open methods return it as it is.
  IqvSqlTableProxy* Result = nullptr;

  void Assign(const TqvSqlNode&) override {}
  // Equality is identity, as this node has no contents to compare.
  bool IsEqual(const TqvSqlNode& aOther) const override { return &aOther == this; }
  void LoadFromPSM(TqvSqlPSMReader&) override {}
  void SaveToPSM(TqvSqlPSMWriter&) const override {}
  std::u16string ToString() const override { return u"(SELECT x FROM sub)"; }
  // There are no child nodes, so the node reports just itself.
  void ForEachNode(TqvSqlNodeCallback aCallback, void* aUserData, void* aData, bool) override
  {
    aCallback(aUserData, this, aData);
  }
  void EnsureResult(TqvSqlContext&, bool) override {}
  // Never rerun, not correlated and independent of other tables: one opened result can serve the
  // whole scan.
  bool MustRerun(TqvSqlContext&) override { return false; }
  bool IsCorrelated(TqvSqlContext&) override { return false; }
  bool DependsOnTable(TqvSqlContext&, IqvSqlTableProxy*) override { return false; }
  TqvSqlTruthValue ContainsValue(TqvSqlContext&, const Variant&, bool) override { return qvSqlUnknown; }
  TqvSqlTruthValue CompareAll(TqvSqlContext&, TqvSqlRelOp, const Variant&) override { return qvSqlUnknown; }
  TqvSqlTruthValue CompareAny(TqvSqlContext&, TqvSqlRelOp, const Variant&) override { return qvSqlUnknown; }
  bool Exists(TqvSqlContext&) override { return false; }
  bool FindValue(TqvSqlContext&, const Variant&, bool) override { return false; }
  void GetScalarValue(TqvSqlContext&, Variant& aValue) override { aValue = Variant::Null(); }
  const TqvLocaleDescriptor* GetScalarLocale(TqvSqlContext&) override { return nullptr; }
  int32_t GetScalarCodePage(TqvSqlContext&) override { return 2048; }
  IqvSqlTableProxy* OpenSubquery(TqvSqlContext&, bool) override { return Result; }
  IqvSqlTableProxy* OpenAsTable(TqvSqlContext&) override { return Result; }
  bool CollectTableColumns(std::u16string_view, std::vector<std::u16string>&) override { return false; }
  bool GetCorrelatedFlag() const override { return false; }
  void SetHasAggregates() override {}
  int32_t GetColumnCount() const override { return 1; }
  bool GetSelectColumnRef(int32_t aIndex, std::u16string& aTable, std::u16string& aColumn) const override
  {
    return false;
  }
  TqvSqlNode* GetWhereCondition() const override { return nullptr; }
  int32_t GetFromItemCount() const override { return 0; }
  IqvSqlTableRef* GetFromItem(int32_t aIndex) const override { return nullptr; }
};

// A join that reports USING columns but is not natural, which is the one property the filter test
// needs.
class TUsingJoin : public IqvSqlJoinTableExp {
 public:
  bool IsNatural() const override { return false; }
  bool HasUsingColumns() const override { return true; }
  IqvSqlTableProxy* OpenStructure(TqvSqlContext&) override { return nullptr; }
};

// Each key has two rows and the sub-query returns 3, 3, 1, NULL, 1. The second 3 repeats the value
// before it and is skipped. The NULL gives nothing and does not count as a previous value, so the
// last 1 is still a repeat. The result is 3, 3, 1, 1.
TEST_F(RowRangeTest, InSubQueryScansEachValueUnlessItRepeatsThePreviousOne)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Column(u"v", qvtInt32).Index(u"ik", {0}, false);
  for (int v = 0; v < 8; ++v)
    t.Row({Variant(v % 4), Variant(v)});
  TFakeTable& sub = Database.AddTable(u"sub");
  sub.Column(u"x", qvtInt32);
  for (const Variant& x : {Variant(3), Variant(3), Variant(1), Variant::Null(), Variant(1)})
    sub.Row({x});
  TFakeTableProxy& proxy = Open(u"t");
  TFakeTableProxy& result = Open(u"sub");

  auto source = NewCondition();
  TqvSqlCondFactor* factor = AddComparison(source->AddNewTerm(), u"t", u"k", qvRelOpEqual, Int(0));
  TqvSqlOwned<TTableSubquery> query(platform::Create<TTableSubquery>(Statement));
  query->Result = &result;
  auto relation = std::make_unique<TqvSqlKeyRelation>();
  relation->Factor = factor;
  relation->IndexName = u"ik";
  TqvSqlKeySegment& segment = relation->AddSegment();
  // The segment is set up by hand: IN as operator and the sub-query node as value, where the list
  // test has an expression list.
  segment.Operator = qvRelOpIn;
  segment.Value = query.get();
  segment.Field = proxy.GetField(0);
  TqvSqlRowRangeList list;
  list.Add(std::make_unique<TqvSqlRowRange>(&proxy))->SetKeyRelation(std::move(relation));
  std::vector<int> keys;
  list.Execute(Context, nullptr, false, nullptr,
               [&](void*, void*) {
                 keys.push_back(proxy.Buffer()[0].AsInteger());
                 return true;
               },
               nullptr);
  EXPECT_EQ(keys, (std::vector<int>{3, 3, 1, 1}));
  EXPECT_TRUE(list.HasRelationFromFactor(factor));
  // Asking for a null factor must not match a range.
  EXPECT_FALSE(list.HasRelationFromFactor(nullptr));
}

// Runs the same filter k <> 1 over the keys 1 and 2 twice, once on its own and once under a join
// with USING. The result is one row both times, because the term holds the condition too; what
// differs is who drops the other row, and so the visit count.
TEST_F(RowRangeTest, FiltersAreNotHandedToAScanUnderAJoinWithUsing)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32);
  t.Row({Variant(1)}).Row({Variant(2)});
  TFakeTableProxy& proxy = Open(u"t");
  TUsingJoin join;
  for (bool underJoin : {false, true}) {
    auto condition = NewCondition();
    TqvSqlCondTerm* term = condition->AddNewTerm();
    AddComparison(term, u"t", u"k", qvRelOpNotEqual, Int(1));
    TqvSqlOwned<TqvSqlNodeList> filters(platform::Create<TqvSqlNodeList>(nullptr));
    auto holder = NewCondition();
    TqvSqlCondTerm* holderTerm = holder->AddNewTerm();
    TqvSqlCondFactor* f = AddComparison(holderTerm, u"t", u"k", qvRelOpNotEqual, Int(1));
    holderTerm->RemoveFactor(f);
    filters->Add(f);
    TqvSqlRowRangeList list;
    TqvSqlRowRange* range = list.Add(std::make_unique<TqvSqlRowRange>(&proxy));
    range->SetFilterFactors(std::move(filters));
    // Set anew for each list, since it is what decides whether the scan may take over the filter
    // factors.
    range->OwnerJoin = underJoin ? &join : nullptr;
    int visited = 0;
    bool handed = false;
    std::vector<TqvSqlRefNr> rows;
    list.Execute(Context, term, false, nullptr,
                 [&](void*, void*) {
                   // Read inside the callback, because the context holds the filter only while the
                   // scan runs.
                   handed = Context.RangeFilter != nullptr;
                   rows.push_back(proxy.GetRefNr());
                   return true;
                 },
                 nullptr);
    visited = static_cast<int>(list.GetRowsVisited());
    EXPECT_EQ(handed, !underJoin);
    EXPECT_EQ(rows.size(), 1u);
    // Handed over, the filter drops the row before it is counted.
    EXPECT_EQ(visited, underJoin ? 2 : 1);
  }
}

// Checks how the list orders, searches, copies and releases its ranges, without running a scan.
// The key is a.x = b.y, so the range on a depends on the current row of b.
TEST_F(RowRangeTest, ListBookkeeping)
{
  TFakeTable& a = Database.AddTable(u"a");
  a.Column(u"x", qvtInt32).Index(u"ix", {0}, false);
  TFakeTable& b = Database.AddTable(u"b");
  b.Column(u"y", qvtInt32);
  TFakeTableProxy& pa = Open(u"a");
  TFakeTableProxy& pb = Open(u"b");
  auto condition = NewCondition();
  TqvSqlCondFactor* factor = AddComparison(condition->AddNewTerm(), u"a", u"x", qvRelOpEqual, Column(u"b", u"y"));

  TqvSqlRowRangeList list;
  auto relation = std::make_unique<TqvSqlKeyRelation>();
  relation->Factor = factor;
  relation->IndexName = u"ix";
  FillSegment(relation->AddSegment(), factor, pa);
  list.Add(std::make_unique<TqvSqlRowRange>(&pa))->SetKeyRelation(std::move(relation));
  // Moves the range on a from position 0 to 1, which the level expected below relies on.
  list.InsertFirst(std::make_unique<TqvSqlRowRange>(&pb));
  EXPECT_EQ(list.GetRange(0)->GetTable(), &pb);
  EXPECT_TRUE(list.ContainsTable(&pa));
  TFakeTableRef refB(nullptr), refA(nullptr);
  refB.TableName = u"b";
  refA.TableName = u"a";
  // Level 1 is the range on a, whose key value is read from b. No key value is read from a, where
  // x is just the key field, so the second search finds nothing.
  EXPECT_EQ(list.FindLevelReferencingTable(Context, &refB), 1);
  EXPECT_EQ(list.FindLevelReferencingTable(Context, &refA), -1);
  // The key value b.y changes with each row of b, so it cannot be treated as constant.
  EXPECT_FALSE(list.GetRange(1)->GetKeyRelation()->HasConstantValues(Context));

  TqvSqlRowRangeList copy;
  copy.KeepUnmatched = true;
  list.KeepUnmatched = true;
  copy.Assign(list);
  EXPECT_EQ(copy.GetCount(), 2);
  // The copy points to the same relation object and does not duplicate it. Clearing the copy must
  // therefore leave the relation alone.
  EXPECT_EQ(copy.GetRange(1)->GetKeyRelation(), list.GetRange(1)->GetKeyRelation());
  EXPECT_TRUE(copy.KeepUnmatched);
  copy.Clear();
  // The relation still belongs to the source list.
  EXPECT_TRUE(list.HasRelationFromFactor(factor));
  // Delete takes the range out of the list and hands it to the caller, who has to free it.
  std::unique_ptr<TqvSqlRowRange> taken(list.Delete(0));
  EXPECT_EQ(taken->GetTable(), &pb);
  EXPECT_EQ(list.GetCount(), 1);
}

// The term owns its range list, and the list points back to factors and to the table. It must go
// as soon as either can change: on Unprepare, on ClearFactors, when a new list replaces it and
// with the condition itself. Two of the ten rows have k = 3.
TEST_F(RowRangeTest, TermKeepsItsRowRangeListUntilItsFactorsOrBindingGo)
{
  TFakeTable& t = Database.AddTable(u"t");
  t.Column(u"k", qvtInt32).Index(u"up", {0}, false);
  for (int k = 0; k < 10; ++k)
    t.Row({Variant(k % 5)});
  TFakeTableProxy& proxy = Open(u"t");
  auto condition = NewCondition();
  TqvSqlCondTerm* term = condition->AddNewTerm();
  // A list of one range on k = 3 for the term's only factor.
  auto attach = [&] {
    // After ClearFactors the term is empty, so a later call has to supply the factor again.
    if (term->GetFactorCount() == 0)
      AddComparison(term, u"t", u"k", qvRelOpEqual, Int(3));
    auto relation = std::make_unique<TqvSqlKeyRelation>();
    relation->Factor = term->GetFactor(0);
    relation->IndexName = u"up";
    FillSegment(relation->AddSegment(), term->GetFactor(0), proxy);
    auto list = std::make_unique<TqvSqlRowRangeList>();
    list->Add(std::make_unique<TqvSqlRowRange>(&proxy))->SetKeyRelation(std::move(relation));
    // The plain pointer is taken before the move and serves for comparing identity; the term is
    // the owner from then on.
    TqvSqlRowRangeList* raw = list.get();
    term->SetRowRangeList(std::move(list));
    return raw;
  };
  EXPECT_EQ(term->GetRowRangeList(), nullptr);
  TqvSqlRowRangeList* list = attach();
  EXPECT_EQ(term->GetRowRangeList(), list);
  EXPECT_EQ(Execute(*term->GetRowRangeList(), term, proxy).size(), 2u);
  EXPECT_EQ(list->GetRowsVisited(), 2);

  // A clone has factors of its own, so it must not carry over a list whose relation refers to the
  // factors of the source.
  TqvSqlNodePtr copy = condition->Clone(Statement);
  EXPECT_EQ(static_cast<TqvSqlCondExp&>(*copy).GetTerm(0)->GetRowRangeList(), nullptr);
  EXPECT_NE(attach(), list);  // the new list replaces (and frees) the old
  condition->Unprepare();
  EXPECT_EQ(term->GetRowRangeList(), nullptr);
  attach();
  // The relation keeps a raw pointer to the factor, so the list has to be dropped along with the
  // factors.
  term->ClearFactors();
  EXPECT_EQ(term->GetRowRangeList(), nullptr);
  attach();  // freed with the condition
}

}  // namespace

// Completes the QV_SQL_NODE declaration in the class. It stands after the unnamed namespace closes
// but inside the enclosing one, where the class name is still visible.
QV_IMPLEMENT_SQL_NODE(TTableSubquery, TqvSqlNode)

}  // namespace qvsqlCondExpRowRange_test
}  // namespace quill::sqltest
