// The query-plan log: golden dumps of indices, key relations and ordered
// lists over two tables with several indices (words, indentation, blank
// lines), the levels (verbose lines never without verbose logging),
// suppression after a column sub-query's first build, the reason lines of
// a new best key relation, and the word tables.
#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdKeyDescriptors.h"
#include "engine/sql/expressions/qvsqlCondExpRowRange.h"
#include "engine/sql/expressions/qvsqlCondExpSimple.h"
#include "engine/sql/query/qvsqlPlanLog.h"
#include "engine/sql/query/qvsqlTableExpHelpers.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlPlanLog_test {
namespace {

using Lines = std::vector<std::u16string>;

// A fake table whose index "byCustomer" is filtered, with a first segment
// that ignores case and puts NULLs at the bottom.
class TIndexOptionsProxy : public TFakeTableProxy {
 public:
  using TFakeTableProxy::TFakeTableProxy;
  // Lets the base class fill in the index data from the fake table and then changes a few answers
  // for one index. A false result from the base is passed on before any segment is touched.
  bool GetIndexInfo(std::u16string_view aName, int32_t& aDuplicatesMode, std::u16string& aDescription,
                    std::vector<TqvSqlIndexSegmentInfo>& aSegments, bool& aFiltered) const override
  {
    if (!TFakeTableProxy::GetIndexInfo(aName, aDuplicatesMode, aDescription, aSegments, aFiltered))
      return false;
    if (aName == u"byCustomer") {
      aFiltered = true;
      // Indexing the first segment relies on byCustomer having segments; MakeOrders gives it two.
      aSegments[0].IgnoreCase = true;
      aSegments[0].NullBehaviour = nbBottom;
    }
    return true;
  }
};

// Holds two named tables, an unnamed one, their proxies and a condition whose factors the key
// relations point into. The log under test writes to the batch of the base fixture, and Logged
// reads the lines back from there. Members are initialised in the order they are declared, so the
// tables must stay above the proxies built from them.
class PlanLogTest : public SqlTreeTest {
 protected:
  PlanLogTest()
  {
    // Verbose output is on from the start, and the lines so far are dropped, so each test sees
    // just what it logs itself. Tests of the plain level switch it off again.
    Batch->SetVerbose(true);
    Batch->ClearLogLines();
    Condition.reset(platform::Create<TqvSqlCondExp>(Statement));
    Term = Condition->AddNewTerm();
  }

  // The batch may have no line list at all, which counts as an empty log.
  Lines Logged() const { return Batch->GetLogLines() ? *Batch->GetLogLines() : Lines(); }

  // A factor "table.column op value" of the condition.
  TqvSqlCondFactor* Comparison(std::u16string aTable, std::u16string aColumn, TqvSqlRelOp aOp,
                               const TFactorMaker& aValue)
  {
    // The term makes the factor, the factor is the parent of the predicate, and the predicate is
    // the parent of both sides. The nodes are therefore built from the outside in.
    TqvSqlCondFactor* factor = Term->AddNewFactor();
    auto* predicate = platform::Create<TqvSqlCPSimple>(factor);
    factor->SetPredicate(predicate);
    predicate->SetLeft(Expr(predicate, Column(std::move(aTable), std::move(aColumn))));
    predicate->SetOperator(aOp);
    predicate->SetRight(Expr(predicate, aValue));
    return factor;
  }
  static TqvSqlNode* RightSide(TqvSqlCondFactor* aFactor)
  {
    // The cast holds because Comparison gives its factors a simple predicate; a factor with
    // another kind of predicate must not be passed here.
    return static_cast<TqvSqlCPSimple*>(aFactor->GetPredicate())->GetRight();
  }

  // o.id = 5 on the primary index.
  std::unique_ptr<TqvSqlKeyRelation> EqualityRelation()
  {
    // The relation points at a factor and a value that live in Condition, so it must not be used
    // after the fixture is gone.
    auto relation = std::make_unique<TqvSqlKeyRelation>();
    TqvSqlCondFactor* factor = Comparison(u"o", u"id", qvRelOpEqual, Int(5));
    relation->Factor = factor;
    relation->IndexName = u"pk";
    relation->KeyFieldCount = 1;
    relation->Unique = true;
    TqvSqlKeySegment& segment = relation->AddSegment();
    segment.Operator = qvRelOpEqual;
    segment.Field = OrdersProxy.GetField(0);
    segment.Value = RightSide(factor);
    return relation;
  }
  // o.customer >= Customers.id and o.customer < 'M' on byCustomer.
  std::unique_ptr<TqvSqlKeyRelation> RangeRelation()
  {
    auto relation = std::make_unique<TqvSqlKeyRelation>();
    // Both bounds end up in one segment: the lower one as the factor of the relation and first
    // operator, the upper one as second factor, operator and value.
    TqvSqlCondFactor* low = Comparison(u"o", u"customer", qvRelOpGreaterEqual, Column(u"Customers", u"id"));
    TqvSqlCondFactor* high = Comparison(u"o", u"customer", qvRelOpLess, Str(u"M"));
    relation->Factor = low;
    relation->IndexName = u"byCustomer";
    // The index has two columns, customer and date, but one segment is added below. The verbose
    // dump reports this as 2 columns in the key and 1 in the relation.
    relation->KeyFieldCount = 2;
    TqvSqlKeySegment& segment = relation->AddSegment();
    segment.Operator = qvRelOpGreaterEqual;
    segment.Field = OrdersProxy.GetField(1);
    segment.Value = RightSide(low);
    segment.SecondFactor = high;
    segment.SecondOperator = qvRelOpLess;
    segment.SecondValue = RightSide(high);
    return relation;
  }

  static TFakeTable MakeOrders()
  {
    TFakeTable table;
    table.Name = u"Orders";
    table.Column(u"id", qvtInt32).Column(u"customer", qvtWideString).Column(u"date", qvtDate);
    // An index takes its name, the column numbers of its segments, whether it is unique, and
    // optional descending flags. So byCustomer covers customer ascending and date descending, and
    // empty has no segments at all.
    table.Index(u"pk", {0}, true).Index(u"byCustomer", {1, 2}, false, {false, true}).Index(u"empty", {}, false);
    return table;
  }
  static TFakeTable MakeCustomers()
  {
    TFakeTable table;
    table.Name = u"Customers";
    table.Column(u"id", qvtWideString);
    return table;
  }

  TFakeTable Orders = MakeOrders();
  TFakeTable Customers = MakeCustomers();
  TFakeTable Unnamed;
  TIndexOptionsProxy OrdersProxy{Database, Orders, u"o", false};
  TFakeTableProxy CustomersProxy{Database, Customers, u"", false};
  TFakeTableProxy UnnamedProxy{Database, Unnamed, u"", false};
  TqvSqlOwned<TqvSqlCondExp> Condition;
  TqvSqlCondTerm* Term = nullptr;
  TqvSqlPlanLog Log{Batch.get()};
};

TEST_F(PlanLogTest, IndexDumpOfTwoTables)
{
  // One level of indentation is two blanks; starting at level 1 shows that the dump indents
  // relative to the current level.
  Log.IncLogIndent();
  Log.LogIndexDump({&OrdersProxy, &CustomersProxy});
  // Each nested part goes one level deeper, and an index or table with nothing inside says so in
  // words. The blank lines hold five characters: an empty text is logged as one blank, after the
  // four blanks of level 2. The name in brackets appears for Orders, which has an alias, and not
  // for Customers, which has none.
  const Lines expected = {
      u"  Indices",
      u"  -------",
      u"     ",
      u"    Table: Orders (o)",
      u"      Indices:",
      u"        ix#:0 (pk), Unique (ignore nulls), Unfiltered, segments:1",
      u"          seg#:0, id, ascending, case-sensitive, nulls at top",
      u"        ix#:1 (byCustomer), Allow Dups, Filtered, segments:2",
      u"          seg#:0, customer, ascending, case-insensitive, nulls at bottom",
      u"          seg#:1, date, descending, case-sensitive, nulls at top",
      u"        ix#:2 (empty), Allow Dups, Unfiltered, segments:0",
      u"          no segments",
      u"     ",
      u"    Table: Customers",
      u"      No indices",
      u"  =======",
  };
  EXPECT_EQ(Logged(), expected);

  // Verbose off: nothing of the dump; the indentation is back where it was.
  Batch->SetVerbose(false);
  Batch->ClearLogLines();
  Log.LogIndexDump({&OrdersProxy, &CustomersProxy});
  // This plain line still carries two blanks, which shows that both dumps put the level back to 1.
  Log.Log(u"after");
  EXPECT_EQ(Logged(), (Lines{u"  after"}));
}

TEST_F(PlanLogTest, KeyRelationDumps)
{
  auto equality = EqualityRelation();
  auto range = RangeRelation();
  // The same log writes the three dumps at levels 0, 1 and 0, so the expected lines also show
  // where each one begins.
  Log.LogKeyRelation(*equality);
  Log.IncLogIndent();
  Log.LogKeyRelation(*range);
  Log.DecLogIndent();
  Log.LogKeyRelationVerbose(*range);
  // Relation lines name the bare column, while the conditional factor line keeps the alias o. A
  // secondary line appears just for the range, since the equality has no second bound.
  const Lines expected = {
      u"Index name:pk",
      u"Primary relation:id = 5",
      u"  Index name:byCustomer",
      u"  Primary relation:customer >= Customers.id",
      u"  Secondary relation:customer < 'M'",
      u"---------------",
      u"Conditional factor:o.customer >= Customers.id",
      u"Index name:byCustomer",
      u"Columns in the key:2",
      u"Columns in the relation:1",
      u"Primary relation:customer >= Customers.id",
      u"Secondary relation:customer < 'M'",
      u"===============",
  };
  EXPECT_EQ(Logged(), expected);

  // Verbose off: the plain lines alone, with their indentation.
  Batch->SetVerbose(false);
  Batch->ClearLogLines();
  Log.IncLogIndent();
  // The verbose dump shares lines with the plain one, but with verbose off it writes none of them.
  // The two lines expected below come from the plain call that follows.
  Log.LogKeyRelationVerbose(*range);
  Log.LogKeyRelation(*equality);
  EXPECT_EQ(Logged(), (Lines{u"  Index name:pk", u"  Primary relation:id = 5"}));
}

TEST_F(PlanLogTest, OrderedListFromTheInnermostTable)
{
  TqvSqlRowRangeList list;
  // Add returns the new row range, which then takes ownership of its key relation. The list is
  // logged in the order of adding, so Orders stands for the innermost table.
  list.Add(std::make_unique<TqvSqlRowRange>(&OrdersProxy))->SetKeyRelation(RangeRelation());
  list.Add(std::make_unique<TqvSqlRowRange>(&CustomersProxy));
  // This relation has an index name but no factor, and the log treats it like a table without any
  // relation.
  auto withoutFactor = std::make_unique<TqvSqlKeyRelation>();
  withoutFactor->IndexName = u"pk";
  list.Add(std::make_unique<TqvSqlRowRange>(&UnnamedProxy))->SetKeyRelation(std::move(withoutFactor));
  Log.LogOrderedList(u"Ordered list so far(inner to outer):", list);
  // The column count is the number of segments in the relation, 1, not the 2 columns of the index.
  // The unnamed table's display name is taken from the function, since just its beginning is
  // checked literally.
  const Lines expected = {
      u" ",
      u"Ordered list so far(inner to outer):",
      u"  Orders (o)",
      u"  Number of columns in relation: 1",
      u"  ( Column name:customer Primary argument expression:Customers.id Operator:>= Secondary argument "
      u"expression:'M' Operator:<)",
      u"  Index name:byCustomer",
      u"  Customers",
      u"  No relation found",
      u"  " + TableDisplayName(&UnnamedProxy),
      u"  No relation found",
  };
  EXPECT_EQ(Logged(), expected);
  // Entry 8 is the line of the unnamed table. Twelve characters cover the two blanks of
  // indentation and the ten of the fixed prefix.
  EXPECT_EQ(expected[8].substr(0, 12), u"  #INTERNAL_");
  EXPECT_NE(TableDisplayName(&UnnamedProxy), TableDisplayName(&CustomersProxy));
}

TEST_F(PlanLogTest, ReasonsForANewBestKeyRelation)
{
  // A relation by its segment operators (a pair: the second bound), key
  // uniqueness.
  auto make = [](std::vector<std::pair<TqvSqlRelOp, TqvSqlRelOp>> aSegments, bool aUnique) {
    auto relation = std::make_unique<TqvSqlKeyRelation>();
    relation->Unique = aUnique;
    for (auto [op, second] : aSegments) {
      TqvSqlKeySegment& segment = relation->AddSegment();
      segment.Operator = op;
      segment.SecondOperator = second;
    }
    return relation;
  };
  const TqvSqlRelOp eq = qvRelOpEqual, ge = qvRelOpGreaterEqual, lt = qvRelOpLess;
  // Equal segments are compared first: two against one wins even over a unique old key. With the
  // same number of them the longer key wins, as with three segments against two that share two
  // equal ones. An interval closed on both sides beats an open one, and keys that are alike fall
  // back on uniqueness. An empty reason means there is nothing to report.
  struct {
    std::vector<std::pair<TqvSqlRelOp, TqvSqlRelOp>> New;
    bool NewUnique;
    std::vector<std::pair<TqvSqlRelOp, TqvSqlRelOp>> Old;
    bool OldUnique;
    const char16_t* Reason;
  } const cases[] = {
      {{{eq, 0}}, false, {{ge, lt}}, true, u"New key is unique"},                  // equality beats a range
      {{{ge, 0}}, true, {{ge, 0}}, false, u"New key is unique"},                   // open, unique gain
      {{{ge, 0}}, false, {{eq, 0}}, true, u""},                                    // open, nothing gained
      {{{eq, 0}, {eq, 0}}, false, {{eq, 0}}, true, u"New key has more equal segments"},
      {{{eq, 0}, {ge, lt}}, false, {{eq, 0}, {eq, 0}}, false, u""},                // fewer equal segments
      {{{eq, 0}, {ge, lt}}, false, {{eq, 0}, {ge, lt}}, false, u""},               // alike
      {{{eq, 0}, {ge, lt}}, true, {{eq, 0}, {ge, lt}}, false, u"New key is unique"},
      {{{eq, 0}, {eq, 0}, {ge, lt}}, false, {{eq, 0}, {eq, 0}}, false, u"New key has more segments"},
      {{{ge, lt}, {ge, lt}}, false, {{ge, lt}}, false, u"New key has more segments"},
      {{{ge, lt}}, false, {{ge, 0}}, true, u"New key is a closed interval"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto fresh = make(cases[i].New, cases[i].NewUnique);
    auto old = make(cases[i].Old, cases[i].OldUnique);
    // The reason is checked first as a plain return value and then through the log, so a failure
    // shows which of the two is off.
    EXPECT_EQ(TqvSqlPlanLog::NewBestKeyReason(*fresh, *old), cases[i].Reason) << i;
    // The log is shared by all rows, so it must be emptied before each one.
    Batch->ClearLogLines();
    Log.LogNewBestKeyReason(*fresh, *old);
    // An empty reason must leave no line at all; any other is logged like a flag, with TRUE after
    // it.
    Lines expected;
    if (*cases[i].Reason)
      expected.push_back(std::u16string(cases[i].Reason) + u" TRUE");
    EXPECT_EQ(Logged(), expected) << i;
  }
}

TEST_F(PlanLogTest, LevelsAndSuppression)
{
  // Runs the four writing calls, plus a plain one with an empty text. The count lies below the
  // 32-bit range, so it would come out changed if it were narrowed on the way.
  auto writeAll = [&] {
    Log.Log(u"plain");
    Log.Log(u"");
    Log.LogVerbose(u"verbose");
    Log.LogVerboseFlag(u"Flag", false);
    Log.LogVerboseInt(u"Count", -3000000000LL);
  };
  writeAll();
  EXPECT_EQ(Logged(), (Lines{u"plain", u" ", u"verbose", u"Flag FALSE", u"Count -3000000000"}));
  EXPECT_TRUE(Log.IsLogging());
  EXPECT_TRUE(Log.IsVerboseLogging());

  Batch->SetVerbose(false);
  Batch->ClearLogLines();
  writeAll();
  // The plain lines remain, the empty text among them as a single blank; the three verbose calls
  // add nothing.
  EXPECT_EQ(Logged(), (Lines{u"plain", u" "}));
  EXPECT_TRUE(Log.IsLogging());
  EXPECT_FALSE(Log.IsVerboseLogging());

  // A column sub-query after its first build: none of the four writes, and
  // no dump either; the indentation still moves.
  Batch->SetVerbose(true);
  Batch->ClearLogLines();
  // Suppression outranks the batch: verbose is on again here, yet both levels report that they are
  // off.
  Log.SetSuppressed(true);
  EXPECT_FALSE(Log.IsLogging());
  EXPECT_FALSE(Log.IsVerboseLogging());
  writeAll();
  Log.LogIndexDump({&OrdersProxy});
  Log.LogKeyRelation(*EqualityRelation());
  // The level is raised while nothing is written, so that pairs of raising and lowering calls stay
  // balanced across a suppressed stretch. The first line afterwards shows it with two blanks.
  Log.IncLogIndent();
  EXPECT_EQ(Logged(), Lines());
  Log.SetSuppressed(false);
  Log.Log(u"again");
  EXPECT_EQ(Logged(), (Lines{u"  again"}));

  // Without a batch nothing is logged.
  TqvSqlPlanLog detached;
  // These calls have no lines to compare; they must simply return without a batch to write to.
  EXPECT_FALSE(detached.IsLogging());
  detached.Log(u"x");
  detached.IncLogIndent();
  detached.LogIndexDump({&OrdersProxy});
  detached.LogKeyRelationVerbose(*RangeRelation());
}

TEST(PlanLogWordsTest, WordTablesAndCounts)
{
  const std::u16string_view nulls[] = {u"nulls at top", u"nulls at bottom", u"nulls as ascend", u"no nulls",
                                       u"nulls only", u""};
  // Values 0 to 4 have words. The round with 5 and the call with -1 show that values just outside
  // the table give an empty text.
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(SqlNullBehaviourWord(i), nulls[i]);
  EXPECT_EQ(SqlNullBehaviourWord(-1), u"");
  const std::u16string_view duplicates[] = {u"Unique", u"Unique (ignore nulls)", u"Allow Dups", u""};
  // The first three modes have words, and 3 is the first value past the table.
  for (int32_t i = 0; i < 4; ++i)
    EXPECT_EQ(SqlDuplicatesWord(i), duplicates[i]);
  EXPECT_EQ(SqlIndexFilterWord(false), u"Unfiltered");
  EXPECT_EQ(SqlIndexFilterWord(true), u"Filtered");
  // The argument means ascending, so false gives descending; in the next pair it means ignoring
  // case, so true gives case-insensitive.
  EXPECT_EQ(SqlSegmentDirectionWord(false), u"descending");
  EXPECT_EQ(SqlSegmentDirectionWord(true), u"ascending");
  EXPECT_EQ(SqlSegmentCaseWord(false), u"case-sensitive");
  EXPECT_EQ(SqlSegmentCaseWord(true), u"case-insensitive");
  EXPECT_EQ(SqlInclusiveWord(false), u"No");
  EXPECT_EQ(SqlInclusiveWord(true), u"Yes");
  EXPECT_EQ(SqlBooleanWord(false), u"FALSE");
  EXPECT_EQ(SqlBooleanWord(true), u"TRUE");

  EXPECT_EQ(SqlPlanCountText(0), u"0");
  EXPECT_EQ(SqlPlanCountText(999), u"999");
  // Commas part the digits in threes from the right, and none appears up to 999. The negative
  // count keeps its sign in front of the first group and needs more than 32 bits.
  EXPECT_EQ(SqlPlanCountText(1234567), u"1,234,567");
  EXPECT_EQ(SqlPlanCountText(-9876543210LL), u"-9,876,543,210");

  uint64_t before = SqlPlanTicks();
  // Two readings may fall on the same tick, so the later one must be at least as large, not
  // strictly larger.
  EXPECT_GE(SqlPlanTicks(), before);
}

}  // namespace
}  // namespace qvsqlPlanLog_test
}  // namespace quill::sqltest
