// Value comparison: the order of two values kind by kind, the comparison
// predicate's test with its tolerances, trim flags and locales, the
// comparability matrix with its two options, the collation-clause node,
// the native comparers against the generic comparison on random records,
// and the string-search and sorting helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "engine/sql/expressions/qvsqlCondExpNode.h"
#include "engine/sql/statements/qvsqlBaseStream.h"
#include "platform/DateTime.h"
#include "platform/Locales.h"
#include "platform/Streams.h"
#include "tests/engine/sql/fakes/SqlFakeExpressions.h"
#include "tests/engine/sql/fakes/SqlFakes.h"
#include "tests/engine/sql/fakes/SqlTreeBuilder.h"

namespace quill::sqltest {
namespace qvsqlCondExpCompare_test {
namespace {

using platform::Variant;

// Serves only the trace texts. A character outside ASCII becomes a question mark, so two different
// texts can look the same there.
std::string Utf8(std::u16string_view aText)
{
  std::string out;
  for (char16_t c : aText)
    out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

Variant Bytes(std::vector<uint8_t> aBytes)
{
  return Variant::FromBytes(std::move(aBytes), 1);
}

TEST(SqlCompareVariants, KindByKind)
{
  // Order is the result expected for Left against Right. The loop also checks the swapped pair, so
  // no row has to be written twice.
  struct Case {
    Variant Left;
    Variant Right;
    uint32_t Locale;
    int Order;
  };
  // Some rows separate two readings of the same data. 0xFFFFFFFF and -1 share their 32 bits, but
  // the unsigned one must be greater. The text 10 against the number 9 is greater by value, though
  // as text it would be less. The letter a lies after B by code and before it in locale 1031.
  const Case cases[] = {
      {Variant::Null(), Variant(1), 0, qvSqlOrderNotComparable},
      {Variant(1), Variant::Null(), 0, qvSqlOrderNotComparable},
      {Variant::Null(), Variant::Null(), 0, qvSqlOrderNotComparable},
      {Variant(int32_t(-5)), Variant(int32_t(3)), 0, qvSqlOrderLess},
      {Variant::FromSmallInt(7), Variant::FromSmallInt(7), 0, qvSqlOrderEqual},
      // Mixed integer kinds by value: sign of the signed kinds kept, the
      // unsigned ones never negative.
      {Variant::FromByte(200), Variant::FromShortInt(-1), 0, qvSqlOrderGreater},
      {Variant::FromLongWord(0xFFFFFFFFu), Variant(int32_t(-1)), 0, qvSqlOrderGreater},
      {Variant(int64_t(-1)), Variant::FromWord(65535), 0, qvSqlOrderLess},
      {Variant(int64_t(4000000000)), Variant::FromLongWord(4000000000u), 0, qvSqlOrderEqual},
      {Variant::FromShortInt(-128), Variant::FromSmallInt(-128), 0, qvSqlOrderEqual},
      {Variant(false), Variant(true), 0, qvSqlOrderLess},
      {Variant(1.5), Variant(1.25), 0, qvSqlOrderGreater},
      {Variant::FromSingle(0.5f), Variant::FromSingle(0.5f), 0, qvSqlOrderEqual},
      {Variant::FromDate(45000.25), Variant::FromDate(45000.5), 0, qvSqlOrderLess},
      // Strings: ordinal without a locale, the locale's rules with one.
      {Variant(u"abc"), Variant(u"abd"), 0, qvSqlOrderLess},
      {Variant(u"ab"), Variant(u"abc"), 0, qvSqlOrderLess},
      {Variant(u"a"), Variant(u"B"), 0, qvSqlOrderGreater},
      {Variant(u"a"), Variant(u"B"), 1031, qvSqlOrderLess},
      {Variant(u"\u00e4"), Variant(u"b"), 0, qvSqlOrderGreater},
      {Variant(u"\u00e4"), Variant(u"b"), 1031, qvSqlOrderLess},
      {Variant(u""), Variant(u""), 1031, qvSqlOrderEqual},
      // Other kinds through the generic comparison.
      {Variant(platform::Currency::FromScaled(15000)), Variant(platform::Currency::FromScaled(15000)), 0,
       qvSqlOrderEqual},
      {Variant(platform::Currency::FromScaled(15000)), Variant(1.4), 0, qvSqlOrderGreater},
      {Variant(platform::Currency::FromScaled(10000)), Variant(int32_t(1)), 0, qvSqlOrderEqual},
      {Bytes({1, 2}), Bytes({1, 3}), 0, qvSqlOrderLess},
      {Bytes({1, 2}), Bytes({1, 2}), 0, qvSqlOrderEqual},
      {Bytes({1, 2, 0}), Bytes({1, 2}), 0, qvSqlOrderGreater},
      {Variant(u"10"), Variant(int32_t(9)), 0, qvSqlOrderGreater},
      {Variant(int32_t(9)), Variant(u"10"), 0, qvSqlOrderLess},
      {Variant(true), Variant(int32_t(1)), 0, qvSqlOrderEqual},
  };
  for (const Case& c : cases) {
    // NULL and byte arrays get a fixed word here, so AsString is called only for the other kinds.
    SCOPED_TRACE(Utf8(c.Left.IsNull() ? u"NULL" : c.Left.Type() == platform::varByteArray ? u"bytes"
                                                                                            : c.Left.AsString()) +
                 " vs " +
                 Utf8(c.Right.IsNull() ? u"NULL" : c.Right.Type() == platform::varByteArray ? u"bytes"
                                                                                             : c.Right.AsString()));
    EXPECT_EQ(SqlCompareVariants(c.Left, c.Right, c.Locale, 0), c.Order);
    // The mirrored pair gives the mirrored order.
    const int mirrored = c.Order == qvSqlOrderNotComparable ? c.Order : 2 - c.Order;
    // Taking the order from 2 swaps less and greater and keeps equal, which relies on the values
    // 0, 1 and 2 for them. Not comparable has no mirror image and stays as it is.
    EXPECT_EQ(SqlCompareVariants(c.Right, c.Left, c.Locale, 0), mirrored);
  }
  // In this variant two NULLs are equal, but a single NULL is still not comparable with a value.
  EXPECT_EQ(SqlCompareVariantsNullEqual(Variant::Null(), Variant::Null(), 0, 0), qvSqlOrderEqual);
  EXPECT_EQ(SqlCompareVariantsNullEqual(Variant::Null(), Variant(1), 0, 0), qvSqlOrderNotComparable);
  // Case ignored through the flags.
  EXPECT_EQ(SqlCompareVariants(Variant(u"abc"), Variant(u"ABC"), 1031, platform::NORM_IGNORECASE), qvSqlOrderEqual);
  // The same pair without the flag must differ, which shows that it was the flag and not the
  // locale that ignored case.
  EXPECT_NE(SqlCompareVariants(Variant(u"abc"), Variant(u"ABC"), 1031, 0), qvSqlOrderEqual);
}

TEST(SqlCompareValues, OperatorsAndTolerances)
{
  // As doubles the sum is 0.30000000000000004, a tiny step above 0.3. Equality overlooks that
  // step, but not a difference of 1e-9 as in the check further down.
  const Variant sum(0.1 + 0.2);
  const Variant third(0.3);
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, sum, third, nullptr, nullptr, false, false, false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpNotEqual, sum, third, nullptr, nullptr, false, false, false));
  // No tolerance for ordering: 0.1 + 0.2 lies above 0.3.
  EXPECT_TRUE(SqlCompareValues(qvRelOpGreater, sum, third, nullptr, nullptr, false, false, false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(1.0), Variant(1.0 + 1e-9), nullptr, nullptr, false, false,
                                false));

  const double base = platform::EncodeDate(2024, 1, 31) + platform::EncodeTime(10, 0, 0, 0);
  // A date value counts days, so a millisecond is one part in 86,400,000.
  const double ms = 1.0 / 86400000.0;
  // Half a millisecond apart still counts as equal, and two milliseconds do not.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Variant::FromDate(base), Variant::FromDate(base + 0.5 * ms), nullptr,
                               nullptr, false, false, false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant::FromDate(base), Variant::FromDate(base + 2 * ms), nullptr,
                                nullptr, false, false, false));
  EXPECT_TRUE(SqlCompareValues(qvRelOpNotEqual, Variant::FromDate(base), Variant::FromDate(base + 2 * ms), nullptr,
                               nullptr, false, false, false));
  // Ordering has no such tolerance, so this pair is both equal and less. Code that expects exactly
  // one of less, equal and greater to hold cannot rely on that for dates or doubles.
  EXPECT_TRUE(SqlCompareValues(qvRelOpLess, Variant::FromDate(base), Variant::FromDate(base + 0.5 * ms), nullptr,
                               nullptr, false, false, false));

  // Currency: equal only when equal; extreme values never overflow.
  const Variant cmin(platform::Currency::FromScaled(INT64_MIN));
  // Subtracting these two would leave the 64-bit range, so an equality test built on the
  // difference could take them for close neighbours.
  const Variant cmax(platform::Currency::FromScaled(INT64_MAX));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, cmin, cmax, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(SqlCompareValues(qvRelOpNotEqual, cmax, cmin, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, cmax, cmax, nullptr, nullptr, false, false, false));
  // The scaled values 1 and 2 stand for 0.0001 and 0.0002, the smallest possible step, and even
  // that makes them unequal.
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(platform::Currency::FromScaled(1)),
                                Variant(platform::Currency::FromScaled(2)), nullptr, nullptr, false, false, false));
  // Double extremes: an infinite difference is simply not equal.
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(1.7e308), Variant(-1.7e308), nullptr, nullptr, false, false,
                                false));

  // Every operator on integers, NULL always false.
  struct Op {
    TqvSqlRelOp Op;
    bool Less, Equal, Greater;
  };
  // The three flags are the answers for 1 against 2, 2 against 2 and 3 against 2.
  const Op ops[] = {{qvRelOpEqual, false, true, false},      {qvRelOpNotEqual, true, false, true},
                    {qvRelOpLess, true, false, false},       {qvRelOpLessEqual, true, true, false},
                    {qvRelOpGreater, false, false, true},    {qvRelOpGreaterEqual, false, true, true}};
  for (const Op& op : ops) {
    SCOPED_TRACE(op.Op);
    EXPECT_EQ(SqlCompareValues(op.Op, Variant(1), Variant(2), nullptr, nullptr, false, false, false), op.Less);
    EXPECT_EQ(SqlCompareValues(op.Op, Variant(2), Variant(2), nullptr, nullptr, false, false, false), op.Equal);
    EXPECT_EQ(SqlCompareValues(op.Op, Variant(3), Variant(2), nullptr, nullptr, false, false, false), op.Greater);
    // With a NULL on either side the answer is false for each operator, not equal included, so a
    // false result does not mean that the opposite holds.
    EXPECT_FALSE(SqlCompareValues(op.Op, Variant::Null(), Variant(2), nullptr, nullptr, false, false, false));
    EXPECT_FALSE(SqlCompareValues(op.Op, Variant(2), Variant::Null(), nullptr, nullptr, false, false, false));
  }
  // A missing operator raises an error and does not quietly return false.
  EXPECT_ANY_THROW(SqlCompareValues(qvRelOpNone, Variant(1), Variant(1), nullptr, nullptr, false, false, false));
}

TEST(SqlCompareValues, BooleanAgainstInt64IsZeroOrOne)
{
  struct Case {
    bool B;
    int64_t I;
    bool Equal;
  };
  // The Boolean counts as the number 0 or 1, not as a test for non-zero. True is therefore unequal
  // to 5 and also to -1.
  const Case cases[] = {{true, 1, true}, {true, 0, false}, {true, 5, false}, {true, -1, false},
                        {false, 0, true}, {false, 1, false}, {false, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.B) + " " + std::to_string(c.I));
    EXPECT_EQ(SqlCompareValues(qvRelOpEqual, Variant(c.B), Variant(c.I), nullptr, nullptr, false, false, false),
              c.Equal);
    // The swapped operands must give the same answer, since either side may be the Boolean.
    EXPECT_EQ(SqlCompareValues(qvRelOpEqual, Variant(c.I), Variant(c.B), nullptr, nullptr, false, false, false),
              c.Equal);
    EXPECT_EQ(SqlCompareValues(qvRelOpNotEqual, Variant(c.B), Variant(c.I), nullptr, nullptr, false, false, false),
              !c.Equal);
  }
}

TEST(SqlCompareValues, StringsTrimLocalesAndBytes)
{
  TqvLocaleDescriptor german(nullptr);
  german.SetLocale(1031);
  german.SetCompareFlags(platform::NORM_IGNORENONSPACE);
  TqvLocaleDescriptor english(nullptr);
  english.SetLocale(1033);
  TqvLocaleDescriptor literal(nullptr);
  literal.SetLocale(1033);
  literal.SetStringLiteralDefault(true);

  // Trim flags drop trailing blanks of the trimmed side only.
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(u"ab  "), Variant(u"ab"), nullptr, nullptr, false, false,
                                false));
  // The first flag trims the left text and the second the right one. The next check sets only the
  // second while the blanks are on the left, so the texts stay unequal.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Variant(u"ab  "), Variant(u"ab"), nullptr, nullptr, true, false, false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(u"ab  "), Variant(u"ab"), nullptr, nullptr, false, true,
                                false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(u"ab"), Variant(u"ab \t"), nullptr, nullptr, false, true,
                                false));  // only blanks are trimmed

  // The column's locale decides, also when the literal default stands first.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Variant(u"\u00e4b"), Variant(u"ab"), &literal, &german, false, false,
                               false));
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Variant(u"\u00e4b"), Variant(u"ab"), &german, nullptr, false, false,
                               false));
  // With no other side to give way to, the literal's own English locale applies, and there the
  // accent counts.
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(u"\u00e4b"), Variant(u"ab"), &literal, nullptr, false, false,
                                false));
  EXPECT_FALSE(SqlCompareValues(qvRelOpEqual, Variant(u"\u00e4b"), Variant(u"ab"), nullptr, nullptr, false, false,
                                false));

  // Two real locales that differ raise an error even though the texts are identical. FAIL returns
  // from the test when no error comes, so it does not end up in the handler.
  try {
    SqlCompareValues(qvRelOpEqual, Variant(u"a"), Variant(u"a"), &german, &english, false, false, false);
    FAIL() << "no error";
  } catch (const EqvInternalSQLException& e) {
    EXPECT_STREQ(e.what(), "Incompatible locales");
  }
  // The last argument lets the same clash pass.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Variant(u"a"), Variant(u"a"), &german, &english, false, false, true));

  // Byte arrays compare as 8-bit strings; another side by its text.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Bytes({'a', 'b'}), Bytes({'a', 'b'}), nullptr, nullptr, false, false,
                               false));
  EXPECT_TRUE(SqlCompareValues(qvRelOpLess, Bytes({'a', 'b'}), Bytes({'a', 'c'}), nullptr, nullptr, false, false,
                               false));
  // The bytes hold the characters 4 and 2, and the integer 42 is compared through its text, so
  // they are equal.
  EXPECT_TRUE(SqlCompareValues(qvRelOpEqual, Bytes({'4', '2'}), Variant(42), nullptr, nullptr, false, false, false));
  // The clashing locales raise no error here, although the last flag is false, because one side is
  // a byte array.
  EXPECT_TRUE(SqlCompareValues(qvRelOpGreaterEqual, Bytes({'b'}), Variant(u"a"), &german, &english, false, false,
                               false));
}

// --- CheckComparable ---

class CheckComparableTest : public ::testing::Test {
 protected:
  // The order matters: the statement must be in the batch before GetStatement(0) can return it.
  // The executing statement is attached to the batch, since that is where the options set by a
  // test are kept.
  CheckComparableTest()
  {
    Tree.Statement(u"s");
    Tree.Batch().SetExecutingStatement(&Executing);
    Owner = Tree.Batch().GetStatement(0);
  }

  // Returns an empty text when the types may be compared and the error's message otherwise. Each
  // call makes a new predicate under the same owner, so nothing carries over but the options.
  std::u16string Check(TqvFieldType aLeft, TqvFieldType aRight)
  {
    TqvSqlOwned<TFakePredicate> predicate(platform::Create<TFakePredicate>(Owner));
    try {
      TqvSqlCP::CheckComparable(*predicate, aLeft, aRight, u"a = b");
      return {};
    } catch (const EqvInternalSQLException& e) {
      return e.Message();
    }
  }
  void SetOption(std::u16string_view aName, std::u16string_view aValue)
  {
    // The value goes to the session level and stays until it is set again, also across later calls
    // of Check.
    Executing.Owner(TqvSqlOptionOwnerKind::Session).InternalSetOption(aName, aValue);
  }

  // Declared first, so it is constructed before the tree and destroyed after it. Owner at the end
  // points into the tree and is not freed here.
  TFakeExpressionRegistration Registration;
  TSqlTreeBuilder Tree;
  TFakeExecutingStatement Executing;
  TqvSqlNode* Owner = nullptr;
};

// The comparability rule written out independently: R decides.
bool Expected(TqvFieldType l, TqvFieldType r, bool aNonStrict, bool aExtendedDate)
{
  // The first test relies on the order of the enumeration from qvtByte to qvtCurrency. A type
  // inserted between those two would count as numeric here without further notice.
  auto numeric = [](TqvFieldType t) {
    return (t >= qvtByte && t <= qvtCurrency) || t == qvtRecRev || t == qvtBCD || t == qvtFmtBCD;
  };
  auto str = [](TqvFieldType t) {
    return t == qvtChar || t == qvtWideChar || t == qvtBlobMemo || t == qvtShortString || t == qvtNullString ||
           t == qvtWideString || t == qvtBlobWideMemo;
  };
  auto date = [](TqvFieldType t) { return t == qvtDate || t == qvtTime || t == qvtDateTime; };
  auto bin = [](TqvFieldType t) { return t == qvtBlob || t == qvtBlobGraphic || t == qvtByteArray; };
  // This has to come first. Interval and Guid are refused by a later rule, yet each may be
  // compared with itself.
  if (l == r)
    return true;
  // Only the types from qvtByte to qvtInt64 go with a Boolean on the right. AutoInc lies outside
  // that range and is refused, although it is numeric.
  if (r == qvtBoolean)
    return l == qvtBoolean || (l >= qvtByte && l <= qvtInt64);
  if (r == qvtInterval || r == qvtGuid)
    return false;
  if (numeric(r))
    return numeric(l) || (aNonStrict && l == qvtBoolean);
  // Different date types are comparable only with the extended option, and even then only among
  // themselves.
  if (date(r))
    return aExtendedDate && date(l);
  if (bin(r))
    return bin(l);
  if (str(r))
    return str(l);
  // A right type that no rule covers can be compared only with itself.
  return false;
}

TEST_F(CheckComparableTest, FullMatrixWithOptionsOffAndOn)
{
  // Bit 0 of the pass number is the non-strict option and bit 1 the extended one, so the passes 0
  // to 3 run through all four combinations.
  for (int pass = 0; pass < 4; ++pass) {
    const bool nonStrict = pass & 1;
    const bool extended = pass & 2;
    // "true", "01" and an empty value do not count.
    SetOption(u"NONSTRICTASSIGNMENT", nonStrict ? u"1" : (pass == 2 ? u"01" : u"true"));
    SetOption(u"EXTENDED_DATETIME_COMPATIBLE", extended ? u"1" : u"");
    for (int l = 0; l < qvFieldTypeCount; ++l)
      for (int r = 0; r < qvFieldTypeCount; ++r) {
        const auto lt = static_cast<TqvFieldType>(l);
        const auto rt = static_cast<TqvFieldType>(r);
        const std::u16string message = Check(lt, rt);
        SCOPED_TRACE(std::to_string(pass) + ": " + std::to_string(l) + " " + std::to_string(r));
        if (Expected(lt, rt, nonStrict, extended)) {
          EXPECT_TRUE(message.empty()) << Utf8(message);
        } else {
          // The message names both types in operand order and ends with a blank, which is part of
          // the expected text.
          EXPECT_EQ(message, u"Type mismatch (" + std::u16string(SqlCompareTypeName(lt)) + u" <> " +
                                 std::u16string(SqlCompareTypeName(rt)) + u") when comparing a = b ");
        }
      }
  }
}

TEST_F(CheckComparableTest, MessagesNameTheEngineTypes)
{
  // The expected names are spelled out here, because the matrix test takes them from
  // SqlCompareTypeName and would not notice a changed name. The spelling can differ from the
  // enumerator, as in qvtBLOBMemo.
  EXPECT_EQ(Check(qvtDate, qvtDateTime), u"Type mismatch (qvtDate <> qvtDateTime) when comparing a = b ");
  EXPECT_EQ(Check(qvtBlobMemo, qvtGuid), u"Type mismatch (qvtBLOBMemo <> qvtGUID) when comparing a = b ");
  EXPECT_EQ(Check(qvtInt32, qvtBlob), u"Type mismatch (qvtInt32 <> qvtBLOB) when comparing a = b ");
  EXPECT_EQ(Check(qvtAutoInc, qvtBoolean), u"Type mismatch (qvtAutoInc <> qvtBoolean) when comparing a = b ");
  // The pair refused at the top now passes, and the empty text stands for no error.
  SetOption(u"EXTENDED_DATETIME_COMPATIBLE", u"1");
  EXPECT_EQ(Check(qvtDate, qvtDateTime), u"");
}

TEST(CheckComparable, WithoutExecutingStatementNoOptionApplies)
{
  TFakeExpressionRegistration registration;
  // The predicate has no parent, so no executing statement can be found through it and both
  // options count as off. Int32 against Boolean still passes, since it needs no option.
  TqvSqlOwned<TFakePredicate> predicate(platform::Create<TFakePredicate>(nullptr));
  EXPECT_THROW(TqvSqlCP::CheckComparable(*predicate, qvtBoolean, qvtInt32, u"x"), EqvInternalSQLException);
  EXPECT_THROW(TqvSqlCP::CheckComparable(*predicate, qvtDate, qvtTime, u"x"), EqvInternalSQLException);
  EXPECT_NO_THROW(TqvSqlCP::CheckComparable(*predicate, qvtInt32, qvtBoolean, u"x"));
}

// --- TqvSqlCompareFlags ---

TEST(SqlCompareFlags, TextStreamCopyAndEquality)
{
  TqvSqlOwned<TqvSqlCompareFlags> flags(platform::Create<TqvSqlCompareFlags>(nullptr));
  EXPECT_EQ(flags->ToString(), u"");
  flags->fIgnoreSymbols = true;
  flags->fIgnoreKanaType = true;
  flags->fUseStringSort = true;
  // The text has an order of its own: symbols were set before the kana type but are written after
  // it.
  EXPECT_EQ(flags->ToString(), u" IGNORE KANA TYPE IGNORE SYMBOLS USE STRING SORT");

  platform::TMemoryStream stream;
  {
    TqvSqlPSMWriter writer(stream);
    flags->SaveToPSM(writer);
  }
  // The stream holds one byte for each of the five flags and nothing else. The exact bytes are
  // checked because a round trip alone would also pass if writer and reader changed together.
  ASSERT_EQ(stream.Size(), 5);
  const uint8_t* bytes = static_cast<const uint8_t*>(stream.Memory());
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
  stream.SetPosition(0);
  TqvSqlOwned<TqvSqlCompareFlags> loaded(platform::Create<TqvSqlCompareFlags>(nullptr));
  TqvSqlPSMReader reader(stream);
  loaded->LoadFromPSM(reader);
  EXPECT_TRUE(loaded->IsEqual(*flags));
  // One more flag makes the two unequal, so the equality above was not just a comparison of node
  // kinds.
  loaded->fIgnoreWidth = true;
  EXPECT_FALSE(loaded->IsEqual(*flags));
  TqvSqlNodePtr copy = flags->Clone(nullptr);
  EXPECT_TRUE(copy->IsEqual(*flags));

  int visits = 0;
  // The counter travels through the untyped first argument. The node has nothing below it and does
  // not report itself, so the count stays at 0.
  flags->ForEachNode([](void* aCount, TqvSqlNode*, void*) { ++*static_cast<int*>(aCount); }, &visits, nullptr, true);
  EXPECT_EQ(visits, 0);
}

// --- Native comparers ---

// A field over bytes of its own: the type, the locale id and the NULL flag
// are set by the test.
class TBytesField : public IqvSqlFieldProxy {
 public:
  // The buffer has 8 bytes more than the field. FillRandom fills them with noise, so a comparer
  // that reads past the field gives wrong answers. FillRandom takes the same 8 off to find the
  // field size, so both places must change together.
  TBytesField(TqvFieldType aType, int32_t aSize, int32_t aCodePage = 2048)
      : fType(aType), fCodePage(aCodePage), fData(static_cast<size_t>(aSize) + 8, 0)
  {
  }
  std::u16string GetName() const override { return u"f"; }
  TqvFieldType GetDataType() const override { return fType; }
  int32_t GetUnits() const override { return 0; }
  int32_t GetDecimals() const override { return 0; }
  const TqvLocaleDescriptor* GetLocale() const override { return nullptr; }
  int32_t GetCodePage() const override { return fCodePage; }
  bool IsHidden() const override { return false; }
  IqvSqlTableProxy* GetTableProxy() const override { return nullptr; }
  // Points into the vector, so the bytes may be changed in place, but resizing the vector would
  // leave the pointer dangling.
  uint8_t* GetDataPtr() override { return fData.data(); }
  bool IsNull() const override { return Null; }
  void GetValue(Variant& aValue) const override;
  void SetValue(const Variant&, uint32_t) override {}
  void SetNull() override { Null = true; }
  bool ApplyDefault() override { return false; }

  // The NULL state lies apart from the bytes. Setting it leaves the old value in the buffer, so a
  // comparer has to ask IsNull and cannot tell from the data.
  bool Null = false;
  std::vector<uint8_t>& Data() { return fData; }

 private:
  TqvFieldType fType;
  int32_t fCodePage;
  std::vector<uint8_t> fData;
};

// Copies the bytes because the address need not be aligned for T, and reading through a cast
// pointer would be undefined behaviour.
template <class T>
T Load(const uint8_t* p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Decodes the raw bytes by type. The results go to the generic comparison, against which the
// native comparers are checked, so a wrong decoding here would show up as a disagreement.
void TBytesField::GetValue(Variant& aValue) const
{
  const uint8_t* p = fData.data();
  if (Null) {
    aValue = Variant::Null();
    return;
  }
  switch (fType) {
    case qvtBoolean:
      // Any non-zero byte is true, so 1 and 2 give equal values.
      aValue = Variant(*p != 0);
      break;
    case qvtChar:
      aValue = Variant(std::u16string(1, static_cast<char16_t>(*p)));
      break;
    case qvtWideChar:
      aValue = Variant(std::u16string(1, Load<char16_t>(p)));
      break;
    case qvtByte:
      aValue = Variant::FromByte(*p);
      break;
    case qvtWord16:
      aValue = Variant::FromWord(Load<uint16_t>(p));
      break;
    // Both are unsigned, so a set top bit gives a large number and not a negative one.
    case qvtWord32:
    case qvtAutoInc:
      aValue = Variant::FromLongWord(Load<uint32_t>(p));
      break;
    case qvtInt8:
      aValue = Variant::FromShortInt(static_cast<int8_t>(*p));
      break;
    case qvtInt16:
      aValue = Variant::FromSmallInt(Load<int16_t>(p));
      break;
    case qvtInt32:
      aValue = Variant(Load<int32_t>(p));
      break;
    case qvtInt64:
      aValue = Variant(Load<int64_t>(p));
      break;
    // The first byte is the length and the characters follow it. Bytes after them do not belong to
    // the value.
    case qvtShortString: {
      std::u16string s;
      for (int i = 0; i < p[0]; ++i)
        s += static_cast<char16_t>(p[1 + i]);
      aValue = Variant(s);
      break;
    }
    // Runs to the first zero byte, so the buffer must contain one.
    case qvtNullString: {
      std::u16string s;
      for (; *p; ++p)
        s += static_cast<char16_t>(*p);
      aValue = Variant(s);
      break;
    }
    // Takes two bytes at a time and stops at a unit that is zero as a whole. A single zero byte,
    // as in the upper half of a plain letter, does not end the text.
    case qvtWideString: {
      std::u16string s;
      for (; Load<char16_t>(p); p += 2)
        s += Load<char16_t>(p);
      aValue = Variant(s);
      break;
    }
    // Types without a case read as NULL. The random test uses none of them.
    default:
      aValue = Variant::Null();
  }
}

// Fills a field of the type with a random value from a small range (so
// that equal values are frequent) and random bytes after the value.
void FillRandom(TBytesField& aField, std::mt19937& aRandom)
{
  std::vector<uint8_t>& d = aField.Data();
  // The noise is written first and the value over it, so whatever follows a short text or the
  // field itself stays random.
  for (uint8_t& b : d)
    b = static_cast<uint8_t>(aRandom());
  const int size = static_cast<int>(d.size()) - 8;
  auto small = [&] { return static_cast<uint8_t>(aRandom() % 3); };
  switch (aField.GetDataType()) {
    case qvtBoolean:
    case qvtChar:
    case qvtByte:
    case qvtInt8:
      // One time in four the byte is 0. Otherwise a Boolean gets 0 to 2, so true appears as two
      // different bytes. The other types get 0x7E to 0x80, which crosses from 127 to -128 when
      // read as signed.
      d[0] = aRandom() % 4 == 0 ? 0 : small() + (aField.GetDataType() == qvtBoolean ? 0 : 0x7E);
      break;
    case qvtShortString: {
      // At most two characters, so with the length byte three of the four bytes are used.
      const uint8_t n = static_cast<uint8_t>(aRandom() % 3);
      d[0] = n;
      for (int i = 0; i < n; ++i)
        d[1 + i] = 'a' + small();
      break;
    }
    case qvtNullString: {
      const int n = static_cast<int>(aRandom() % 3);
      for (int i = 0; i < n; ++i)
        d[i] = 'a' + small();
      d[n] = 0;
      break;
    }
    case qvtWideString: {
      const int n = static_cast<int>(aRandom() % 3);
      for (int i = 0; i < n; ++i) {
        d[2 * i] = 'a' + small();
        // In about one case of three the upper byte is 1, which gives pairs such as 0x0061 and
        // 0x0161. A comparer that looks only at the lower bytes would call them equal.
        d[2 * i + 1] = small() == 0 ? 0x01 : 0;
      }
      // Both bytes of the terminator must be cleared, since the noise lies underneath. Two units
      // and the terminator take 6 of the 8 bytes.
      d[2 * n] = 0;
      d[2 * n + 1] = 0;
      break;
    }
    default:
      // Values differ only in their low byte or their top byte; the rest is 0.
      std::fill(d.begin(), d.begin() + size, 0);
      d[0] = small();
      // On a little-endian machine this is the sign bit of a signed type, so a comparer that reads
      // too few bytes misses it.
      d[size - 1] = aRandom() % 4 == 0 ? 0x80 : 0;
      break;
  }
}

TEST(SqlNativeComparer, AgreesWithGenericComparisonOnRandomRecords)
{
  struct Kind {
    TqvFieldType Type;
    int32_t Size;
  };
  const Kind kinds[] = {{qvtBoolean, 1},     {qvtChar, 1},       {qvtWideChar, 2},   {qvtByte, 1},
                        {qvtWord16, 2},      {qvtWord32, 4},     {qvtAutoInc, 4},    {qvtInt8, 1},
                        {qvtInt16, 2},       {qvtInt32, 4},      {qvtInt64, 8},      {qvtShortString, 4},
                        {qvtNullString, 4},  {qvtWideString, 8}};
  // The fixed seed repeats the same records on each run, so a failing index can be looked at
  // again.
  std::mt19937 random(49);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(Utf8(SqlCompareTypeName(k.Type)));
    TBytesField a(k.Type, k.Size);
    TBytesField b(k.Type, k.Size);
    // The comparer is created once and used while the buffers are refilled. It must therefore read
    // bytes and NULL flags anew on each Compare.
    std::unique_ptr<TqvSqlNativeComparer> comparer = CreateNativeComparer(&a, &b);
    ASSERT_NE(comparer, nullptr);
    int equalSeen = 0;
    for (int i = 0; i < 400; ++i) {
      FillRandom(a, random);
      FillRandom(b, random);
      a.Null = random() % 10 == 0;
      b.Null = random() % 10 == 0;
      Variant va;
      Variant vb;
      a.GetValue(va);
      b.GetValue(vb);
      // Unknown stays the expected result when either side is NULL, whatever the bytes say. With
      // about one NULL in ten on each side, this happens in roughly a fifth of the rounds.
      TqvSqlTruthValue expected = qvSqlUnknown;
      if (!va.IsNull() && !vb.IsNull())
        expected = qvSqlTruth(SqlCompareVariants(va, vb, 0, 0) == qvSqlOrderEqual);
      ASSERT_EQ(comparer->Compare(), expected) << i;
      equalSeen += expected == qvSqlTrue;
    }
    // Guards the test itself: if the random values hardly ever met, a comparer that always
    // answered false could pass for nearly all rounds.
    EXPECT_GT(equalSeen, 10);
  }
}

TEST(SqlNativeComparer, EdgesAndChoice)
{
  // Two Char fields differing only after the field compare equal.
  TBytesField a(qvtChar, 1);
  TBytesField b(qvtChar, 1);
  a.Data()[0] = 'x';
  b.Data()[0] = 'x';
  // The bytes behind the one-byte field differ. A comparison of more than that byte would give
  // false.
  a.Data()[1] = 1;
  b.Data()[1] = 2;
  EXPECT_EQ(CreateNativeComparer(&a, &b)->Compare(), qvSqlTrue);
  // Two true Booleans stored as different non-zero bytes are equal.
  TBytesField t1(qvtBoolean, 1);
  TBytesField t2(qvtBoolean, 1);
  t1.Data()[0] = 1;
  // The bytes 1 and 0xFF differ but both mean true, so a plain byte comparison would be wrong for
  // Booleans.
  t2.Data()[0] = 0xFF;
  EXPECT_EQ(CreateNativeComparer(&t1, &t2)->Compare(), qvSqlTrue);
  t2.Data()[0] = 0;
  EXPECT_EQ(CreateNativeComparer(&t1, &t2)->Compare(), qvSqlFalse);
  // No comparer across two locales, nor for types without one.
  TBytesField n1(qvtNullString, 4, 1031);
  TBytesField n2(qvtNullString, 4, 1033);
  TBytesField s1(qvtShortString, 4, 1031);
  TBytesField s2(qvtShortString, 4, 2048);
  // The last constructor argument differs within each pair, and that alone prevents a comparer.
  // Two fields that both have 1031 get one below.
  EXPECT_EQ(CreateNativeComparer(&n1, &n2), nullptr);
  EXPECT_EQ(CreateNativeComparer(&s1, &s2), nullptr);
  TBytesField n3(qvtNullString, 4, 1031);
  EXPECT_NE(CreateNativeComparer(&n1, &n3), nullptr);
  // For these types the factory returns null even for two fields of the same type, so a caller has
  // to be ready for that.
  for (TqvFieldType t : {qvtDouble, qvtCurrency, qvtDate, qvtGuid, qvtBlob, qvtBCD, qvtByteArray}) {
    TBytesField x(t, 8);
    TBytesField y(t, 8);
    EXPECT_EQ(CreateNativeComparer(&x, &y), nullptr) << t;
  }
}

// --- Helpers ---

TEST(SqlStringSearch, PositionsAndMatches)
{
  // Positions count from 1 and 0 means not found. An empty search text is found at 1.
  EXPECT_EQ(SqlPosChar(u'c', u"abcabc"), 3);
  EXPECT_EQ(SqlPosChar(u'z', u"abc"), 0);
  EXPECT_EQ(SqlPosString(u"ca", u"abcabc"), 3);
  EXPECT_EQ(SqlPosString(u"", u"abc"), 1);
  EXPECT_EQ(SqlPosString(u"abcd", u"abc"), 0);

  const std::u16string text = u"hello world";
  const std::u16string pattern = u"wxr";
  // The underscore in the mask lets the middle character of the pattern match anything, so wxr
  // fits the wor that starts at offset 6.
  const std::u16string mask = u" _ ";
  const auto n = static_cast<int32_t>(text.size());
  EXPECT_TRUE(SqlMatchMaskedAt(pattern.data(), mask.data(), 3, 6, n, text.data()));
  // Without the mask the x must match the o and does not. The order of the arguments differs from
  // the masked function: here the text comes second, then offset, length and text length.
  EXPECT_FALSE(SqlMatchAt(pattern.data(), text.data(), 6, 3, n));
  // Offset 9 plus 3 characters is 12, beyond the text's 11, so the answer is false without a match
  // being possible.
  EXPECT_FALSE(SqlMatchMaskedAt(pattern.data(), mask.data(), 3, 9, n, text.data()));  // runs past the end
  // Offsets start at 0, but the result is the offset just after the match: found at 6 with length
  // 3, it returns 9. Failure is -1, not 0.
  EXPECT_EQ(SqlFindMasked(pattern.data(), mask.data(), 3, text.data(), n, 0), 9);
  EXPECT_EQ(SqlFindMasked(pattern.data(), mask.data(), 3, text.data(), n, 7), -1);
  const std::u16string o = u"o";
  EXPECT_EQ(SqlFindPlain(o.data(), 1, text.data(), n, 0), 5);
  // The result of one search is the start of the next. The letter o stands at 4 and 7, so the
  // calls return 5 and 8, and the search from 8 finds nothing.
  EXPECT_EQ(SqlFindPlain(o.data(), 1, text.data(), n, 5), 8);
  EXPECT_EQ(SqlFindPlain(o.data(), 1, text.data(), n, 8), -1);
}

TEST(SqlSortDoubles, SortsAnySliceAscending)
{
  std::mt19937 random(7);
  for (int size : {0, 1, 2, 3, 17, 1000}) {
    // Two extra elements stand around the slice, one on each side, to show whether the sort writes
    // beyond its bounds.
    std::vector<double> values(static_cast<size_t>(size) + 2);
    for (double& v : values)
      v = static_cast<double>(random() % 50) - 25.5;
    const double first = values.front();
    const double last = values.back();
    std::vector<double> expected(values.begin() + 1, values.end() - 1);
    std::sort(expected.begin(), expected.end());
    // Both bounds are inclusive, so the slice runs from 1 to size. With size 0 the upper bound
    // lies below the lower one, and nothing may be touched.
    SqlSortDoubles(values.data(), 1, size);
    EXPECT_EQ(std::vector<double>(values.begin() + 1, values.end() - 1), expected);
    EXPECT_EQ(values.front(), first);  // outside the slice: untouched
    EXPECT_EQ(values.back(), last);
  }
  // Already sorted and all-equal input (the quicksort's bad cases) stay fast.
  std::vector<double> sorted(100000);
  for (size_t i = 0; i < sorted.size(); ++i)
    sorted[i] = static_cast<double>(i);
  // The last index is the element count less one, since the upper bound belongs to the slice.
  SqlSortDoubles(sorted.data(), 0, static_cast<int32_t>(sorted.size()) - 1);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  std::vector<double> same(100000, 1.0);
  SqlSortDoubles(same.data(), 0, static_cast<int32_t>(same.size()) - 1);
  // With equal values any order is sorted, so the check is that no element was lost or
  // overwritten.
  EXPECT_TRUE(std::all_of(same.begin(), same.end(), [](double v) { return v == 1.0; }));
}

}  // namespace
}  // namespace qvsqlCondExpCompare_test
}  // namespace quill::sqltest
