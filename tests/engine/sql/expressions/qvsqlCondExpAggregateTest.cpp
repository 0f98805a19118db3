/*
 * Drives TqvSqlAggregate directly, without a query around it, through the kinds COUNT, SUM, AVG,
 * MIN, MAX, MED, STD and LIST. Each group takes the same path: the aggregate is started on an
 * expression or a column, its counter is reset, rows are added one at a time, and the result is
 * read. For expressions the data travels through a fake factor, whose value the fixture overwrites
 * before each AddRow. Other tests cover result types, type checks, the bare counters, the text and
 * stored forms, and the factor that puts an aggregate inside a larger expression.
 */
#include "engine/sql/expressions/qvsqlCondExpAggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "platform/VariantArith.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpAggregate_test {
namespace {

using platform::Variant;

// Parses the value from text so that the test input is an exact decimal; going through a double
// would round 0.1 before the sum even starts. EXPECT is used because the ASSERT macros need a
// function that returns void.
Variant Bcd(std::u16string_view aText)
{
  platform::TBcd bcd;
  EXPECT_TRUE(platform::TryStrToBcd(aText, bcd, platform::TFormatSettings{}));
  return Variant(bcd);
}

// Comparing text checks every digit. A comparison as doubles could not tell 100000000000000000000
// from a neighbour that is off by one.
std::u16string BcdText(const Variant& aValue)
{
  std::u16string text;
  EXPECT_TRUE(platform::TryBcdToStr(aValue.AsBcd(), text, platform::TFormatSettings{}));
  return text;
}

class AggregateTest : public SqlTreeTest {
 protected:
  // KIND([DISTINCT] f) over a fake factor f of aType; COUNT(*) with
  // aStar.
  TqvSqlAggregate& Make(TqvSqlAggregateKind aKind, bool aDistinct, TqvFieldType aType, bool aStar = false)
  {
    // The fixture holds one aggregate at a time, so a reference returned by an earlier Make must
    // not be used after the next one.
    fAggregate.reset(platform::Create<TqvSqlAggregate>(Statement));
    fAggregate->SetKind(aKind);
    fAggregate->SetDistinct(aDistinct);
    // Cleared first because the old factor belonged to the previous aggregate. It stays null for
    // COUNT(*), which tells Feed that there is nothing to write to.
    fFactor = nullptr;
    if (!aStar) {
      TqvSqlSimpleExpression* argument = Expr(fAggregate.get(), Fake(Variant::Null(), aType));
      fFactor = static_cast<TFakeFactor*>(argument->GetSingleFactor());
      // The leading blank is part of the text and shows up in the expected strings, as in
      // "SUM(DISTINCT  f)".
      fFactor->Text = u" f";
      fAggregate->SetArgument(argument);
    }
    return *fAggregate;
  }

  // Starts the aggregate on its argument and feeds one group.
  Variant Group(const std::vector<Variant>& aValues)
  {
    // Starting is done once per aggregate. A test that calls Feed after Group therefore runs a
    // second group on the same started aggregate, as a grouped query would.
    fAggregate->StartOnExpression(fAggregate->GetArgument(), Context);
    return Feed(aValues);
  }
  Variant Feed(const std::vector<Variant>& aValues)
  {
    // Opens a new group: sums, held values and seen distinct values of the previous Feed must not
    // leak into this one.
    fAggregate->ResetCounter();
    for (const Variant& v : aValues) {
      // Without a factor the values are ignored and only the number of rows matters, which is what
      // COUNT(*) needs.
      if (fFactor)
        fFactor->Value = v;
      fAggregate->AddRow(Context);
    }
    Variant result;
    fAggregate->GetValue(result);
    return result;
  }

  TqvSqlOwned<TqvSqlAggregate> fAggregate;
  TFakeFactor* fFactor = nullptr;
};

TEST_F(AggregateTest, ResultTypeSizeAndDecimalsByKindAndArgument)
{
  struct Case {
    TqvSqlAggregateKind Kind;
    TqvFieldType Argument;
    TqvFieldType Type;
  };
  // COUNT gives a 64-bit integer for either argument type. SUM widens integers to 64 bits and
  // Single to Double but keeps currency and FmtBCD. AVG keeps the argument's type except for
  // dates, which become Double, and MIN and MAX keep it even for dates and text.
  const Case cases[] = {
      {qvAggCount, qvtWideString, qvtInt64}, {qvAggCount, qvtDouble, qvtInt64},
      {qvAggSum, qvtInt16, qvtInt64},        {qvAggSum, qvtAutoInc, qvtInt64},
      {qvAggAvg, qvtInt32, qvtInt32},        {qvAggMin, qvtByte, qvtByte},
      {qvAggSum, qvtSingle, qvtDouble},      {qvAggAvg, qvtSingle, qvtSingle},
      {qvAggMed, qvtDouble, qvtDouble},      {qvAggSum, qvtCurrency, qvtCurrency},
      {qvAggAvg, qvtBCD, qvtBCD},            {qvAggStd, qvtExtended, qvtExtended},
      {qvAggSum, qvtFmtBCD, qvtFmtBCD},      {qvAggAvg, qvtDate, qvtDouble},
      {qvAggStd, qvtDateTime, qvtDouble},    {qvAggMax, qvtDate, qvtDate},
      {qvAggMin, qvtWideString, qvtWideString}, {qvAggList, qvtChar, qvtNullString},
      {qvAggList, qvtBlobWideMemo, qvtNullString}, {qvAggList, qvtWideString, qvtNullString},
  };
  for (const Case& c : cases) {
    // Kind and argument type are packed into one number so that a failure names its table row.
    SCOPED_TRACE(int(c.Kind) * 100 + int(c.Argument));
    TqvSqlAggregate& a = Make(c.Kind, false, c.Argument);
    // 12 and 3 are marks: a result that shows them was passed on from the argument, any other
    // number was set by the aggregate itself.
    fFactor->Size = 12;
    fFactor->Decimals = 3;
    EXPECT_EQ(a.GetDataType(&Context), c.Type);
    EXPECT_EQ(a.GetDecimals(&Context), c.Kind == qvAggCount ? 0 : 3);
    // LIST has its own size of 4096 and a BCD sum is wider than its argument, 17 against 12. An
    // average of BCD values stays at 12, and so does COUNT with an argument, although its decimals
    // are 0.
    int32_t size = c.Kind == qvAggList ? 4096 : (c.Kind == qvAggSum && (c.Type == qvtBCD || c.Type == qvtFmtBCD)) ? 17 : 12;
    EXPECT_EQ(a.GetSize(&Context), size);
  }
  // With no argument there is no size to pass on, so the 12 seen for COUNT(f) becomes 0 here.
  TqvSqlAggregate& star = Make(qvAggCount, false, qvtInt32, true);
  EXPECT_EQ(star.GetDataType(&Context), qvtInt64);
  EXPECT_EQ(star.GetSize(&Context), 0);
  EXPECT_EQ(star.GetDecimals(&Context), 0);

  // The argument type of LIST is checked as soon as the result type is asked for, before a row is
  // read.
  TqvSqlAggregate& list = Make(qvAggList, false, qvtInt32);
  EXPECT_EQ(MessageOf<EqvSqlException>([&] { list.GetDataType(&Context); }),
            u"QuillDB: The LIST aggregate function expects an argument of character type [no error code]");
}

TEST_F(AggregateTest, TypeChecksAndAssignment)
{
  // The four arithmetic kinds accept numeric types only. Dates are refused here even though
  // GetDataType has an answer for AVG and STD over them.
  for (TqvSqlAggregateKind kind : {qvAggSum, qvAggAvg, qvAggMed, qvAggStd}) {
    TqvSqlAggregate& a = Make(kind, false, qvtInt32);
    EXPECT_TRUE(a.IsTypeAllowed(qvtCurrency));
    EXPECT_TRUE(a.IsTypeAllowed(qvtFmtBCD));
    EXPECT_FALSE(a.IsTypeAllowed(qvtRecRev));
    EXPECT_FALSE(a.IsTypeAllowed(qvtWideString));
    EXPECT_FALSE(a.IsTypeAllowed(qvtDate));
  }
  EXPECT_TRUE(Make(qvAggMin, false, qvtInt32).IsTypeAllowed(qvtWideString));
  EXPECT_TRUE(Make(qvAggList, false, qvtInt32).IsTypeAllowed(qvtBlob));

  // CheckAssignment reports a mismatch by throwing, so the two calls without an EXPECT pass simply
  // by returning.
  TqvSqlAggregate& max = Make(qvAggMax, false, qvtDate);
  max.CheckAssignment(&Context, qvtInt32);     // numeric targets always pass
  max.CheckAssignment(&Context, qvtDateTime);  // date/time family
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { max.CheckAssignment(&Context, qvtWideString); }), u"Error in statement: Type mismatch");
}

TEST_F(AggregateTest, CountForms)
{
  // Five rows, of which two are NULL and one repeats the 1: COUNT(*) sees 5, COUNT(f) sees 3, and
  // COUNT(DISTINCT f) sees 2.
  const std::vector<Variant> rows = {Variant(1), Variant::Null(), Variant(2), Variant(1), Variant::Null()};
  Make(qvAggCount, false, qvtInt32, true);
  EXPECT_EQ(Group(rows).AsInt64(), 5);
  Make(qvAggCount, false, qvtInt32);
  EXPECT_EQ(Group(rows).AsInt64(), 3);
  Make(qvAggCount, true, qvtInt32);
  Variant distinct = Group(rows);
  EXPECT_EQ(distinct.Type(), platform::varInt64);
  EXPECT_EQ(distinct.AsInt64(), 2);
  // A new group forgets the values seen in the last one.
  EXPECT_EQ(Feed({Variant(1), Variant(3)}).AsInt64(), 2);
  // Takes COUNT(*) and COUNT(DISTINCT f) in turn. COUNT over no rows is 0, unlike the kinds in the
  // next test, which have no value to give.
  for (bool star : {true, false}) {
    Make(qvAggCount, !star, qvtInt32, star);
    EXPECT_EQ(Group({}).AsInt64(), 0);
  }
}

TEST_F(AggregateTest, EmptyAndAllNullGroups)
{
  struct Case {
    TqvSqlAggregateKind Kind;
    TqvFieldType Type;
  };
  const Case cases[] = {{qvAggMin, qvtInt32},  {qvAggMax, qvtInt32}, {qvAggSum, qvtInt32}, {qvAggAvg, qvtInt32},
                        {qvAggAvg, qvtDouble}, {qvAggMed, qvtInt32}, {qvAggStd, qvtInt32}, {qvAggList, qvtWideString}};
  // A group without rows and a group with nothing but NULLs must look the same, with and without
  // DISTINCT. For AVG, MED and STD this is also the case where no value is there to divide by or
  // to pick from.
  for (const Case& c : cases)
    for (bool distinct : {false, true})
      for (const std::vector<Variant>& rows : {std::vector<Variant>{}, std::vector<Variant>{Variant::Null(), Variant::Null()}}) {
        SCOPED_TRACE(int(c.Kind) * 10 + distinct);
        Make(c.Kind, distinct, c.Type);
        Variant v = Group(rows);
        if (c.Kind == qvAggList)
          EXPECT_EQ(v.AsString(), u"");
        else
          EXPECT_TRUE(v.IsNull());  // also AVG of an integer type
      }
}

TEST_F(AggregateTest, DistinctRefusesTypesWithoutEquality)
{
  // Building the aggregate succeeds; the refusal comes when it is started, since that is where
  // DISTINCT needs values it can compare. The message shows the argument's text without its
  // leading blank.
  TqvSqlAggregate& a = Make(qvAggCount, true, qvtBlob);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { a.StartOnExpression(a.GetArgument(), Context); }),
            u"Error in statement: The expression \"f\" has a data type (BINARY LARGE OBJECT), which is not supported "
            u"in DISTINCT operations");
  Make(qvAggCount, false, qvtBlob);
  EXPECT_EQ(Group({Variant::FromBytes({1}, 1)}).AsInt64(), 1);  // without DISTINCT it counts

  Database.AddTable(u"t").Column(u"b", qvtBlob).Column(u"i", qvtInt32);
  TFakeTableProxy& table = Open(u"t");
  // The aggregate's own argument is an integer, but the column handed to StartOnColumn is a blob.
  // The error shows that the column's type decides.
  TqvSqlAggregate& col = Make(qvAggSum, true, qvtInt32);
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { col.StartOnColumn(table.FieldByName(u"b")); }),
            u"Error in statement: The column b has a data type (BINARY LARGE OBJECT), which is not supported in "
            u"DISTINCT operations");
}

TEST_F(AggregateTest, StartOnColumnReadsTheCurrentRecord)
{
  Database.AddTable(u"t").Column(u"i", qvtInt32).Row({Variant(2)}).Row({Variant(5)}).Row({Variant(2)}).Row(
      {Variant::Null()});
  TFakeTableProxy& table = Open(u"t");
  for (bool distinct : {false, true}) {
    // The fake argument holds NULL and is not fed in this test, so a sum other than NULL can only
    // come from the table's field.
    TqvSqlAggregate& a = Make(qvAggSum, distinct, qvtInt32);
    a.StartOnColumn(table.FieldByName(u"i"));
    a.ResetCounter();
    // Moving the cursor is the only input: AddRow reads the field of the record the table stands
    // on. The rows 2, 5, 2 and NULL give 9, or 7 when the second 2 is dropped by DISTINCT.
    for (bool more = table.First(); more; more = table.Next())
      a.AddRow(Context);
    Variant sum;
    a.GetValue(sum);
    EXPECT_EQ(sum.AsInt64(), distinct ? 7 : 9);
    a.Finish();
    // The variable still holds 7 or 9 from the call above, so reading 0 shows that GetValue wrote
    // to it again.
    a.GetValue(sum);
    EXPECT_EQ(sum.AsInt64(), 0);  // no counter after Finish
  }
}

TEST_F(AggregateTest, CounterGettersOfOtherKindsAreNotImplemented)
{
  // Each counter class answers only the getter of its own kind. Asking for another result, or
  // adding a row without a value to a sum, must raise an error instead of returning something that
  // looks valid.
  TAggCounterCount count;
  Variant v;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { count.GetSum(v); }), u"Not implemented");
  TAggCounterSum sum;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { sum.GetMax(v); }), u"Not implemented");
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { sum.AddRow(); }), u"Not implemented");
  std::u16string text;
  EXPECT_EQ(MessageOf<EqvInternalSQLException>([&] { sum.GetList(text); }), u"Not implemented");
}

TEST_F(AggregateTest, ListFormatting)
{
  struct Case {
    bool Distinct;
    std::vector<Variant> Values;
    std::u16string Expected;
  };
  // Items are trimmed and joined with a comma and a blank. DISTINCT ignores case and returns the
  // items sorted, so b, a, B becomes "a, b". An empty item leaves its separator when it comes
  // first but nothing when it comes last. A CR LF pair is kept, even at the end, while a lone CR
  // turns into a comma and a lone LF into a blank.
  const Case cases[] = {
      {false, {Variant(u"b"), Variant(u"a"), Variant(u"b")}, u"b, a, b"},
      {true, {Variant(u"b"), Variant(u"a"), Variant(u"B")}, u"a, b"},
      {false, {Variant(u"x"), Variant(u"")}, u"x"},
      {false, {Variant(u""), Variant(u"x")}, u", x"},
      {false, {Variant(u"  x \t"), Variant(u"y")}, u"x, y"},
      {false, {Variant(u"a\r\nb"), Variant(u"c")}, u"a\r\nb, c"},
      {false, {Variant(u"a\rb"), Variant(u"c\nd")}, u"a,b, c d"},
      {false, {Variant(u"x\r\n")}, u"x\r\n"},
      {false, {Variant(int32_t(5)), Variant(u"y")}, u"y"},  // only strings are listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.Expected));
    Make(qvAggList, c.Distinct, qvtWideString);
    EXPECT_EQ(Group(c.Values).AsString(), c.Expected);
  }
}

TEST_F(AggregateTest, MinMaxMedStdOfSmallGroups)
{
  // The median needs sorted values: 3, 1, 2 gives the middle one, 2. An even count averages the
  // two in the middle, so 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5, not cut to an integer.
  Make(qvAggMed, false, qvtInt32);
  EXPECT_EQ(Group({Variant(3), Variant(1), Variant(2)}).AsDouble(), 2);
  EXPECT_EQ(Feed({Variant(4), Variant(1), Variant(3), Variant(2)}).AsDouble(), 2.5);
  // This is the sample deviation, dividing by n - 1: for 1, 2, 3 the squares add up to 2, and 2 /
  // 2 = 1. A single value would divide by zero and is defined as 0. For 1, NULL, 3 the divisor is
  // 1, giving the root of 2; counting the NULL row would give 1.
  Make(qvAggStd, false, qvtInt32);
  EXPECT_EQ(Group({Variant(1), Variant(2), Variant(3)}).AsDouble(), 1);
  EXPECT_EQ(Feed({Variant(7)}).AsDouble(), 0);
  // MED and STD count the values they hold, not the rows seen.
  EXPECT_DOUBLE_EQ(Feed({Variant(1), Variant::Null(), Variant(3)}).AsDouble(), std::sqrt(2.0));
  Make(qvAggMin, true, qvtWideString);
  EXPECT_EQ(Group({Variant(u"b"), Variant(u"a"), Variant(u"a")}).AsString(), u"a");
  Make(qvAggMax, false, qvtInt32);
  EXPECT_EQ(Group({Variant(2), Variant(9), Variant(-4)}).AsInt64(), 9);
}

TEST_F(AggregateTest, AveragesOfIntegersTruncateTheExactSum)
{
  Make(qvAggAvg, false, qvtInt32);
  Variant avg = Group({Variant(1), Variant(2)});
  // The value is 64 bits wide although GetDataType announces a 32-bit integer for this argument.
  EXPECT_EQ(avg.Type(), platform::varInt64);
  EXPECT_EQ(avg.AsInt64(), 1);
  // -3 / 2 is -1.5, which becomes -1; rounding down would give -2.
  EXPECT_EQ(Feed({Variant(-1), Variant(-2)}).AsInt64(), -1);  // toward zero
  // Exact where a double sum would round away the last unit.
  const int64_t big = int64_t(1) << 60;
  // The sum is 3 * 2^60 + 6, which still fits in 64 bits. Doubles of that size are 512 apart, so
  // the 6 would be lost and the average would miss the + 2.
  EXPECT_EQ(Feed({Variant(big + 1), Variant(big + 2), Variant(big + 3)}).AsInt64(), big + 2);
  Make(qvAggAvg, false, qvtDouble);
  EXPECT_EQ(Group({Variant(1.0), Variant(2.0)}).AsDouble(), 1.5);
}

TEST_F(AggregateTest, SumsAreExact)
{
  Make(qvAggSum, false, qvtInt64);
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Lands exactly on the largest value, which must not yet count as an overflow.
  EXPECT_EQ(Group({Variant(max - 1), Variant(int64_t(1))}).AsInt64(), max);
  // An overflow fails the statement (the SQL engine's error), as any other
  // failing expression does.
  EXPECT_THROW(Feed({Variant(max), Variant(int64_t(1))}), EqvInternalSQLException);
  EXPECT_THROW(Feed({Variant(std::numeric_limits<int64_t>::min()), Variant(int64_t(-1))}), EqvInternalSQLException);
  // Runs right after two groups that failed, so it also shows that ResetCounter recovers from an
  // overflow. No partial sum leaves the range here.
  EXPECT_EQ(Feed({Variant(max), Variant(int64_t(-5)), Variant(int64_t(3))}).AsInt64(), max - 2);

  Make(qvAggSum, false, qvtCurrency);
  Variant cents = Group({Variant(platform::Currency::FromScaled(1)), Variant(platform::Currency::FromScaled(2))});
  EXPECT_EQ(cents.Type(), platform::varCurrency);
  EXPECT_EQ(cents.AsCurrency().Scaled, 3);

  Make(qvAggSum, false, qvtFmtBCD);
  // 0.3 - 0.25 is exactly 0.05; binary fractions would leave a remainder in the text.
  Variant tenths = Group({Bcd(u"0.1"), Bcd(u"0.1"), Bcd(u"0.1"), Bcd(u"-0.25")});
  EXPECT_EQ(tenths.Type(), platform::varFMTBcd);
  EXPECT_EQ(BcdText(tenths), u"0.05");
  EXPECT_EQ(BcdText(Feed({Bcd(u"99999999999999999999.5"), Bcd(u"0.5")})), u"100000000000000000000");
  // Adding 1 to 64 nines needs a 65th digit. The exception is caught by hand because its error
  // code is checked as well as its type.
  std::u16string nines(64, u'9');
  try {
    Feed({Bcd(nines), Bcd(u"1")});
    ADD_FAILURE() << "no overflow";
  } catch (const EqvBcdOverflow& e) {
    EXPECT_EQ(e.GetErrorCode(), qvErrOutOfRange);
  }
  // Unlike the integer average, a BCD average keeps its fraction.
  Make(qvAggAvg, false, qvtFmtBCD);
  EXPECT_EQ(Group({Bcd(u"1"), Bcd(u"2")}).AsDouble(), 1.5);
}

TEST_F(AggregateTest, RandomGroupsAgainstAReference)
{
  // The seed is fixed and the numbers are cut down with the remainder operator, so each run sees
  // the same groups; the standard's distribution classes may differ between libraries.
  std::mt19937_64 random(53);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    size_t n = 1 + random() % 60;
    std::vector<Variant> ints;
    std::vector<Variant> doubles;
    std::vector<int64_t> intValues;
    std::vector<long double> doubleValues;
    for (size_t i = 0; i < n; ++i) {
      // About one row in seven is NULL, at the same place in both lists, so the integer and the
      // double groups hold the same number of values.
      if (random() % 7 == 0) {
        ints.push_back(Variant::Null());
        doubles.push_back(Variant::Null());
        continue;
      }
      // Values lie between -1000000 and 1000000. With at most 60 rows neither the reference sum
      // nor the tested one can overflow.
      int64_t v = static_cast<int64_t>(random() % 2000001) - 1000000;
      double d = static_cast<double>(v) / 7.0;
      ints.push_back(Variant(static_cast<int32_t>(v)));
      doubles.push_back(Variant(d));
      intValues.push_back(v);
      doubleValues.push_back(d);
    }
    int64_t sum = 0;
    for (int64_t v : intValues)
      sum += v;
    long double dsum = 0;
    for (long double d : doubleValues)
      dsum += d;
    // Counts the values that are not NULL, which can be 0 even though n is at least 1. The
    // reference divides by this count, not by n.
    size_t m = intValues.size();

    Make(qvAggSum, false, qvtInt32);
    Variant s = Group(ints);
    Make(qvAggAvg, false, qvtInt32);
    Variant avg = Group(ints);
    Make(qvAggMin, false, qvtInt32);
    Variant mn = Group(ints);
    Make(qvAggMax, false, qvtInt32);
    Variant mx = Group(ints);
    Make(qvAggSum, false, qvtDouble);
    Variant ds = Group(doubles);
    Make(qvAggMed, false, qvtDouble);
    Variant med = Group(doubles);
    Make(qvAggStd, false, qvtDouble);
    Variant std = Group(doubles);
    // Leaves before the reference divides by m or reads the minimum of an empty list.
    if (m == 0) {
      EXPECT_TRUE(s.IsNull() && avg.IsNull() && mn.IsNull() && med.IsNull() && std.IsNull());
      continue;
    }
    EXPECT_EQ(s.AsInt64(), sum);
    // C++ division also cuts toward zero, so it matches the rule for integer averages. Without the
    // cast a negative sum would be converted to unsigned and give a huge number.
    EXPECT_EQ(avg.AsInt64(), sum / static_cast<int64_t>(m));
    EXPECT_EQ(mn.AsInt64(), *std::min_element(intValues.begin(), intValues.end()));
    EXPECT_EQ(mx.AsInt64(), *std::max_element(intValues.begin(), intValues.end()));
    EXPECT_NEAR(ds.AsDouble(), static_cast<double>(dsum), 1e-6);
    std::vector<long double> sorted = doubleValues;
    std::sort(sorted.begin(), sorted.end());
    // For m = 4 this averages sorted[1] and sorted[2]; for m = 5 it takes sorted[2].
    long double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
    EXPECT_NEAR(med.AsDouble(), static_cast<double>(median), 1e-9);
    long double mean = dsum / m;
    long double squares = 0;
    for (long double d : doubleValues)
      squares += (d - mean) * (d - mean);
    // One value is handled apart because m - 1 would be zero.
    long double deviation = m == 1 ? 0 : std::sqrt(squares / (m - 1));
    EXPECT_NEAR(std.AsDouble(), static_cast<double>(deviation), 1e-6);
  }
}

TEST_F(AggregateTest, TextStreamEqualityAndFactor)
{
  TqvSqlAggregate& a = Make(qvAggSum, true, qvtInt32);
  EXPECT_EQ(a.ToString(), u" SUM( DISTINCT f)");
  std::u16string name;
  a.GetName(&Context, name);
  EXPECT_EQ(name, u"SUM(DISTINCT  f)");  // the fake's name is " f"
  TqvSqlNodePtr copy = RoundTrip(a, Statement);
  EXPECT_TRUE(copy->IsEqual(a));
  TqvSqlNodePtr clone = a.Clone(Statement);
  EXPECT_TRUE(clone->IsEqual(a));
  // Only the DISTINCT flag changes, so the inequality that follows shows that IsEqual compares it.
  // The text then spells out ALL.
  static_cast<TqvSqlAggregate&>(*clone).SetDistinct(false);
  EXPECT_FALSE(clone->IsEqual(a));
  EXPECT_EQ(clone->ToString(), u" SUM( ALL f)");

  TqvSqlAggregate& star = Make(qvAggCount, false, qvtInt32, true);
  EXPECT_EQ(star.ToString(), u" COUNT(*)");
  // The name is made from the argument, so COUNT(*) has nothing between its brackets, while
  // ToString prints the star.
  star.GetName(&Context, name);
  EXPECT_EQ(name, u"COUNT()");
  TqvSqlNodePtr starCopy = RoundTrip(star, Statement);
  EXPECT_TRUE(starCopy->IsEqual(star));
  EXPECT_FALSE(starCopy->IsEqual(*copy));

  // The factor answers the aggregate's result so far, with the unary minus.
  TqvSqlOwned<TqvSqlSimpleExpression> expression(Expr(Statement, [&](TqvSqlTerm* aTerm) {
    // Each node is created with its parent: the factor under the term, the aggregate under the
    // factor, the argument under the aggregate.
    auto* factor = platform::Create<TqvSqlFacAgg>(aTerm);
    auto* aggregate = platform::Create<TqvSqlAggregate>(factor);
    aggregate->SetKind(qvAggMax);
    aggregate->SetArgument(Expr(aggregate, Fake(Variant(int32_t(6)), qvtInt32)));
    factor->SetOperand(aggregate);
    factor->SetUnaryMinus(true);
    return factor;
  }));
  auto* factor = static_cast<TqvSqlFacAgg*>(expression->GetSingleFactor());
  EXPECT_TRUE(expression->IsAggregate(true));
  EXPECT_FALSE(expression->IsConstant(Context));
  TqvSqlAggregate& agg = factor->Aggregate();
  // Evaluating the expression only reads the result so far, so the test has to start, reset and
  // feed the aggregate itself. One row with 6 gives a MAX of 6, and the factor's minus turns it
  // into -6.
  agg.StartOnExpression(agg.GetArgument(), Context);
  agg.ResetCounter();
  agg.AddRow(Context);
  EXPECT_EQ(Value(*expression).AsInt64(), -6);
  EXPECT_EQ(expression->ToString(), u" -  MAX( ALL f)");
  // The name leaves out both the minus sign and the word ALL that ToString shows.
  factor->GetName(&Context, name);
  EXPECT_EQ(name, u"MAX( f)");
  TqvSqlNodePtr factorCopy = RoundTrip(*expression, Statement);
  EXPECT_TRUE(factorCopy->IsEqual(*expression));
}

}  // namespace
}  // namespace qvsqlCondExpAggregate_test
}  // namespace quill::sqltest
