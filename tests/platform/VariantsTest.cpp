/*
 * Checks what a Variant holds, what it converts to and who owns its memory. A table sends values
 * through VarAsType and expects either a text or one of two errors: a cast error where the kinds
 * or the text do not fit, an overflow where the value lies outside the target. The typed accessors
 * are tested against the same rules with default settings. Describe turns a value with its nested
 * content into text, and the copy, move and self-assignment tests compare those texts to find
 * shared or lost data.
 */
#include "platform/Variants.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quill::platform {
namespace Variants_test {
namespace {

// Used both to read text and to print results, so "12,5" is a number under these settings and
// "12.5" is not.
TFormatSettings German()
{
  TFormatSettings s;
  s.DecimalSeparator = u',';
  s.ThousandSeparator = u'.';
  s.DateSeparator = u'.';
  // The slash in the pattern stands for DateSeparator, which is why dates come out as 02.12.2010.
  s.ShortDateFormat = u"dd/mm/yyyy";
  s.LongTimeFormat = u"hh:nn:ss";
  return s;
}

Variant BcdVariant(std::u16string_view aText)
{
  TBcd b;
  // Parsed with default settings, so the rows write BCD values with a point even though their
  // results are printed with a comma.
  EXPECT_TRUE(TryStrToBcd(aText, b, TFormatSettings{}));
  return Variant(b);
}

// Cast means the value has no meaning in the target kind, Overflow that it has one but does not
// fit.
enum TOutcome { Ok, Cast, Overflow };

struct Case {
  Variant From;
  TVarType To;
  TOutcome Outcome;
  // Read for Ok rows only; the error rows leave it empty.
  std::u16string Text;  // the result as text under the German settings
};

TEST(VariantsTest, ConversionTable)
{
  TBcd invalid;
  // Makes a BCD that a variant can hold but that raises an overflow when it is turned into text.
  invalid.Precision = 0;
  const Variant bytes = Variant::FromBytes({1, 2, 3}, 1);
  // True is -1, so it overflows a Byte. Day 0 is 30.12.1899, which puts day 7 on 06.01.1900. Ties
  // round to even: 2.5 gives 2, 3.5 gives 4, and currency 12.5 and 13.5 give 12 and 14. Currency
  // is an Int64 of ten-thousandths and ends at 922337203685477.5807, so 922337203685478 overflows.
  // Text that is a number but too large, such as "1e400" for a Double, is an overflow and not a
  // cast error.
  const Case cases[] = {
      // Empty, Null
      {Variant(), varInteger, Ok, u"0"},
      {Variant(), varString, Ok, u""},
      {Variant(), varBoolean, Ok, u"False"},
      {Variant(), varDate, Ok, u"30.12.1899"},
      {Variant(), varByteArray, Cast, u""},
      {Variant(), varNull, Cast, u""},
      {Variant::Null(), varInteger, Cast, u""},
      {Variant::Null(), varString, Cast, u""},
      {Variant(int32_t{1}), varEmpty, Cast, u""},
      // Boolean
      {Variant(true), varInteger, Ok, u"-1"},
      {Variant(true), varByte, Overflow, u""},
      {Variant(true), varString, Ok, u"True"},
      {Variant(false), varDouble, Ok, u"0"},
      {Variant(true), varFMTBcd, Ok, u"-1"},
      {Variant(u" false "), varBoolean, Ok, u"False"},
      {Variant(u"TRUE"), varBoolean, Ok, u"True"},
      {Variant(u"0,5"), varBoolean, Ok, u"True"},
      {Variant(u"ja"), varBoolean, Cast, u""},
      {Variant(int64_t{0}), varBoolean, Ok, u"False"},
      // integers and their ranges
      {Variant(int32_t{255}), varByte, Ok, u"255"},
      {Variant(int32_t{256}), varByte, Overflow, u""},
      {Variant(int32_t{-1}), varWord, Overflow, u""},
      {Variant(int32_t{-128}), varShortInt, Ok, u"-128"},
      {Variant(int32_t{-129}), varShortInt, Overflow, u""},
      {Variant(int64_t{2147483648}), varInteger, Overflow, u""},
      {Variant(int64_t{4294967295}), varLongWord, Ok, u"4294967295"},
      {Variant(int64_t{-1}), varUInt64, Overflow, u""},
      {Variant::FromUInt64(UINT64_MAX), varInt64, Overflow, u""},
      {Variant::FromUInt64(UINT64_MAX), varString, Ok, u"18446744073709551615"},
      {Variant::FromUInt64(UINT64_MAX), varFMTBcd, Ok, u"18446744073709551615"},
      {Variant(int64_t{922337203685478}), varCurrency, Overflow, u""},
      {Variant(int32_t{7}), varDate, Ok, u"06.01.1900"},
      // floats: rounding to even, ranges, text
      {Variant(2.5), varInteger, Ok, u"2"},
      {Variant(3.5), varInteger, Ok, u"4"},
      {Variant(-2.5), varSmallInt, Ok, u"-2"},
      {Variant(1e10), varInteger, Overflow, u""},
      {Variant(double(NAN)), varInt64, Overflow, u""},
      {Variant(1e300), varSingle, Overflow, u""},
      {Variant(0.1), varString, Ok, u"0,1"},
      {Variant::FromSingle(0.1f), varString, Ok, u"0,1"},
      {Variant(1.23456), varCurrency, Ok, u"1,2346"},
      {Variant(1e15), varCurrency, Overflow, u""},
      {Variant(0.25), varFMTBcd, Ok, u"0,25"},
      {Variant(1e100), varFMTBcd, Overflow, u""},
      // text
      {Variant(u"12,5"), varDouble, Ok, u"12,5"},
      {Variant(u"12.5"), varDouble, Cast, u""},
      {Variant(u"1e400"), varDouble, Overflow, u""},
      {Variant(u"abc"), varInteger, Cast, u""},
      {Variant(u"$FF"), varInteger, Ok, u"255"},
      {Variant(u"2,5"), varInteger, Ok, u"2"},
      {Variant(u"300"), varByte, Overflow, u""},
      {Variant(u"99999999999999999999"), varInt64, Overflow, u""},
      {Variant(u"18446744073709551615"), varUInt64, Ok, u"18446744073709551615"},
      {Variant(u"1,23456"), varCurrency, Ok, u"1,2346"},
      {Variant(u"922337203685477,5808"), varCurrency, Overflow, u""},
      {Variant(u"x"), varCurrency, Cast, u""},
      {Variant(u"02.12.2010 08:15"), varDate, Ok, u"02.12.2010 08:15:00"},
      {Variant(u"2010-12-02"), varDate, Cast, u""},
      {Variant(u"1,50"), varFMTBcd, Ok, u"1,5"},
      {Variant(u"1" + std::u16string(65, u'0')), varFMTBcd, Overflow, u""},
      {Variant(u"x"), varFMTBcd, Cast, u""},
      {Variant(u"abc"), varByteArray, Cast, u""},
      // currency and dates
      {Variant(Currency::FromScaled(125000)), varInteger, Ok, u"12"},
      {Variant(Currency::FromScaled(135000)), varInteger, Ok, u"14"},
      {Variant(Currency::FromScaled(125000)), varDouble, Ok, u"12,5"},
      {Variant(Currency::FromScaled(125000)), varFMTBcd, Ok, u"12,5"},
      {Variant(MaxCurrency), varInteger, Overflow, u""},
      {Variant::FromDate(40514.5), varString, Ok, u"02.12.2010 12:00:00"},
      {Variant::FromDate(40514.5), varInteger, Ok, u"40514"},
      {Variant::FromDate(40514.5), varDouble, Ok, u"40514,5"},
      {Variant::FromDate(1e7), varString, Overflow, u""},
      // BCD
      {BcdVariant(u"123.456"), varInteger, Ok, u"123"},
      {BcdVariant(u"123.456"), varCurrency, Ok, u"123,456"},
      {BcdVariant(u"-123.456"), varDouble, Ok, u"-123,456"},
      {BcdVariant(u"1e30"), varInt64, Overflow, u""},
      {BcdVariant(u"1e30"), varCurrency, Overflow, u""},
      {Variant(invalid), varString, Overflow, u""},
      // byte arrays
      {bytes, varString, Cast, u""},
      {bytes, varInteger, Cast, u""},
      {Variant(int32_t{1}), varByteArray, Cast, u""},
  };
  const TFormatSettings de = German();
  // The loop variable must stay a reference, because the label below derives the row number from
  // its address.
  for (const Case& c : cases) {
    std::string label = std::string(Utf16ToUtf8(VarTypeAsText(c.From.Type()))) + " -> " + Utf16ToUtf8(VarTypeAsText(c.To)) +
                        " (" + std::to_string(&c - cases) + ")";
    switch (c.Outcome) {
      case Ok: {
        Variant r = VarAsType(c.From, c.To, de);
        // The kind is checked as well as the text, since different kinds can print alike: 255
        // reads the same as Byte and as Integer.
        EXPECT_EQ(r.Type(), c.To) << label;
        // Converts a second time, to text, with the same settings; for string targets this returns
        // the text as it is.
        EXPECT_EQ(r.AsString(de), c.Text) << label;
        break;
      }
      case Cast: EXPECT_THROW(VarAsType(c.From, c.To, de), EVariantTypeCastError) << label; break;
      case Overflow: EXPECT_THROW(VarAsType(c.From, c.To, de), EVariantOverflowError) << label; break;
    }
  }
}

TEST(VariantsTest, Int64AccessorReadsEveryKind)
{
  // The integer kinds give their value, the extremes of each included; the
  // other kinds are converted (True is -1, a currency is rounded, an
  // unsigned value beyond the range overflows).
  const struct {
    Variant Value;
    int64_t Expected;
  } cases[] = {
      {Variant::FromShortInt(-128), -128},
      {Variant::FromByte(255), 255},
      {Variant::FromSmallInt(-32768), -32768},
      {Variant::FromWord(65535), 65535},
      {Variant(int32_t{INT32_MIN}), INT32_MIN},
      {Variant::FromLongWord(UINT32_MAX), int64_t{UINT32_MAX}},
      {Variant(int64_t{INT64_MIN}), INT64_MIN},
      {Variant(int64_t{INT64_MAX}), INT64_MAX},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(Currency::FromScaled(36000)), 4},
      {Variant::FromUInt64(uint64_t{INT64_MAX}), INT64_MAX},
      {Variant(u"-12"), -12},
  };
  // The kind is printed as a number to identify the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(c.Value.AsInt64(), c.Expected) << int(c.Value.Type());
  // The table's largest unsigned value is INT64_MAX, which still fits; this one does not and must
  // not wrap to -1.
  EXPECT_THROW(Variant::FromUInt64(UINT64_MAX).AsInt64(), EVariantOverflowError);
}

TEST(VariantsTest, TypedAccessorsFollowTheSameRules)
{
  EXPECT_EQ(Variant(u"12.5").AsDouble(), 12.5);  // the default settings read "."
  EXPECT_EQ(Variant(2.5).AsInt64(), 2);
  EXPECT_EQ(Variant(u"-7").AsInteger(), -7);
  EXPECT_EQ(Variant::FromUInt64(UINT64_MAX).AsUInt64(), UINT64_MAX);
  // Three whole units are 30000 ten-thousandths.
  EXPECT_EQ(Variant(int32_t{3}).AsCurrency().Scaled, 30000);
  EXPECT_EQ(Variant(u"0.1").AsSingle(), 0.1f);
  // The default settings read month before day, so this is 2 December.
  EXPECT_EQ(Variant(u"12/2/2010").AsDateTime(), EncodeDate(2010, 12, 2));
  EXPECT_TRUE(Variant(u"True").AsBoolean());
  // 1.5 is exact in binary, so the text and the double lead to the same BCD.
  EXPECT_EQ(BcdCompare(Variant(u"1.5").AsBcd(), Variant(1.5).AsBcd()), 0);
  // 2^40 fits in Int64 but not in the 32-bit result.
  EXPECT_THROW(Variant(int64_t{1} << 40).AsInteger(), EVariantOverflowError);
  EXPECT_THROW(Variant::Null().AsBoolean(), EVariantTypeCastError);

  Variant bytes = Variant::FromBytes({7, 8, 9, 10}, 1);
  EXPECT_EQ(bytes.Type(), varByteArray);
  EXPECT_EQ(bytes.LowBound(), 1);
  // The upper bound is low bound plus size minus one: 1 + 4 - 1 = 4. An empty array with low bound
  // 0 therefore ends at -1.
  EXPECT_EQ(bytes.HighBound(), 4);
  EXPECT_EQ(bytes.AsBytes(), (std::vector<uint8_t>{7, 8, 9, 10}));
  // Conversion to the same kind is allowed for byte arrays, although conversion to other kinds is
  // refused.
  EXPECT_EQ(VarAsType(bytes, varByteArray).AsBytes().size(), 4u);
  EXPECT_THROW(Variant(u"ab").AsBytes(), EVariantTypeCastError);
  EXPECT_EQ(Variant::FromBytes({}, 0).HighBound(), -1);

  EXPECT_TRUE(VarIsNull(Variant::Null()));
  EXPECT_TRUE(VarIsEmpty(Variant()));
  // Null and Empty are distinct: Empty converts to 0 or to an empty text, Null raises a cast
  // error.
  EXPECT_FALSE(VarIsEmpty(Variant::Null()));
}

TEST(VariantsTest, ArrayHoldsItsElementsAndConvertsToNothingElse)
{
  // Elements keep their own kinds, so text, a number and Null can stand side by side.
  const Variant array = Variant::ArrayOf({Variant(u"Mai"), Variant(int32_t{7}), Variant::Null()});
  EXPECT_EQ(array.Type(), varArray);
  ASSERT_EQ(array.AsArray().size(), 3u);
  EXPECT_EQ(array.AsArray()[0].AsString(), u"Mai");
  EXPECT_EQ(array.AsArray()[1].AsInteger(), 7);
  EXPECT_TRUE(array.AsArray()[2].IsNull());
  EXPECT_EQ(VarAsType(array, varArray).AsArray().size(), 3u);
  // The refusal does not depend on the content: an array is never reduced to one of its elements.
  for (TVarType target : {varString, varInteger, varBoolean, varCurrency, varFMTBcd, varByteArray, varDouble})
    EXPECT_THROW(VarAsType(array, target), EVariantTypeCastError) << int(target);
  // The reverse is refused too; a single value is not treated as an array of one.
  EXPECT_THROW(Variant(int32_t{1}).AsArray(), EVariantTypeCastError);
  try {
    array.AsString();
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    // The message names the source kind first, then the target.
    EXPECT_EQ(e.Message(), u"Variante des Typs (Array Variant) konnte nicht in Typ (String) konvertiert werden");
  }
}

// Kind and whole content as text: the elements of arrays, the bytes and
// bounds of byte arrays.
std::u16string Describe(const Variant& aValue)
{
  // The kind comes first, so values that print alike but differ in kind give different
  // descriptions.
  std::u16string r = VarTypeAsText(aValue.Type());
  r += u":";
  switch (aValue.Type()) {
    // Null stops here because converting it to text would raise; Empty takes the default branch
    // and adds an empty text.
    case varNull: break;
    case varByteArray:
      // The low bound precedes the bytes, so a copy that loses it is noticed: bytes 9 and 8 from
      // bound 1 give "1[9 8 ]".
      r += IntToStr(aValue.LowBound()) + u"[";
      for (uint8_t b : aValue.AsBytes())
        r += IntToStr(b) + u" ";
      r += u"]";
      break;
    case varArray:
      r += u"(";
      // Recurses, so differences at any depth reach the text. The blank after each element, the
      // last included, belongs to the format that the tests expect.
      for (const Variant& e : aValue.AsArray())
        r += Describe(e) + u" ";
      r += u")";
      break;
    default: r += aValue.AsString(); break;
  }
  return r;
}

// One value of every kind that owns memory, beside scalars; the texts and
// byte arrays are longer than a short-string buffer so that a shallow copy
// or a lost owner shows as a double free or a wrong read.
std::vector<Variant> KindsSample()
{
  // Forty characters, so the text needs memory of its own and does not fit into the string object.
  const std::u16string longText(40, u'ä');
  return {
      Variant(),
      Variant::Null(),
      Variant(int64_t{-1234567890123}),
      Variant(2.5),
      Variant::FromUInt64(UINT64_MAX),
      Variant(u"kurz"),
      Variant(longText),
      Variant::FromBytes(std::vector<uint8_t>(50, 0xAB), 3),
      BcdVariant(u"-123456789012345678901234567890.125"),
      Variant::ArrayOf({Variant(longText), Variant::ArrayOf({Variant::FromBytes({1, 2, 3}, -1), Variant(int32_t{7})}),
                        Variant::Null()}),
  };
}

TEST(VariantsTest, CopiesAndMovesOfEveryKindPairAreDeepAndIndependent)
{
  // Ten values, each assigned over each: 100 pairs, among them a value over its own kind. The
  // target's old content has to be released by its old kind before the new one takes its place.
  const std::vector<Variant> sample = KindsSample();
  for (const Variant& from : sample) {
    // Taken before any assignment, so damage done later to the sample itself would show as well.
    const std::u16string expected = Describe(from);
    for (const Variant& to : sample) {
      // Adds the pair, target first, to failures inside this block, as the checks themselves do
      // not say which kinds were involved.
      SCOPED_TRACE(platform::Utf16ToUtf8(Describe(to) + u" <- " + expected));
      // Fresh copies for each pair leave the sample untouched for the next one.
      Variant source = from;
      Variant target = to;
      target = source;  // copy over every kind
      EXPECT_EQ(Describe(target), expected);
      // If the target shared memory with its source, replacing the source would change or free
      // what the target shows.
      source = Variant(int32_t{1});  // the copy outlives its source's value
      EXPECT_EQ(Describe(target), expected);

      // Both sides are new here, so the result of the copy above has no influence on the move.
      Variant moving = from;
      Variant moved = to;
      moved = std::move(moving);
      EXPECT_EQ(Describe(moved), expected);
      // The moved-from variant keeps its kind, emptied (a BCD keeps its value).
      EXPECT_EQ(moving.Type(), from.Type());
      (void)Describe(moving);
    }
    Variant temporary = from;
    // Move construction has no old value to release and is a separate path from move assignment.
    Variant constructed(std::move(temporary));
    EXPECT_EQ(Describe(constructed), expected);
    Variant self = from;
    // An assignment that frees its own content before copying would read freed memory here.
    self = *&self;
    EXPECT_EQ(Describe(self), expected);
  }
  std::vector<Variant> grown;
  // Inserting at the front also shifts the elements already there, so they are moved over values
  // of other kinds even when no reallocation takes place.
  for (int round = 0; round < 20; ++round)
    grown.insert(grown.begin(), sample.begin(), sample.end());  // moves on every reallocation
  for (size_t i = 0; i < grown.size(); ++i)
    EXPECT_EQ(Describe(grown[i]), Describe(sample[i % sample.size()]));
}

TEST(VariantsTest, AssignmentFromAnElementOfItself)
{
  const std::u16string longText(30, u'x');
  // Three levels: an array holding an array that holds a text and bytes. Each assignment below
  // peels off one level.
  Variant nested = Variant::ArrayOf({Variant::ArrayOf({Variant(longText), Variant::FromBytes({9, 8}, 1)})});
  // The new content must be secured before the old array is released, since releasing it also
  // destroys the element being read.
  nested = nested.AsArray()[0];  // the source lives inside the value being replaced
  EXPECT_EQ(Describe(nested), u"Array Variant:(String:" + longText + u" Array Byte:1[9 8 ] )");
  // The same again with a text as the element, so the kind changes from array to string while the
  // source sits inside the target.
  nested = nested.AsArray()[0];
  EXPECT_EQ(Describe(nested), u"String:" + longText);
}

TEST(VariantsTest, ErrorsNameBothKinds)
{
  try {
    // Without a settings argument the defaults apply; "abc" is no number under either.
    VarAsType(Variant(u"abc"), varInteger);
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), u"Variante des Typs (String) konnte nicht in Typ (Integer) konvertiert werden");
  }
  try {
    // 300 is above 255, the largest Byte.
    VarAsType(Variant(int32_t{300}), varByte);
    FAIL();
  } catch (const EVariantOverflowError& e) {
    EXPECT_EQ(e.Message(), u"Überlauf bei der Konvertierung einer Variante des Typs (Integer) in Typ (Byte)");
    // Callers that handle EVariantError also receive the overflow.
    EXPECT_TRUE(e.Is<EVariantError>());
  }
}

}  // namespace
}  // namespace Variants_test
}  // namespace quill::platform
