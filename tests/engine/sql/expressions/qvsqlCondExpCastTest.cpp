/*
 * Checks CAST nodes that turn a fake value of a declared type into a target type. Make builds a
 * node in the fixture, and Outcome evaluates it and folds value, NULL or error into one text, so a
 * single table can list results and messages side by side. The other tests cover NULL, values
 * outside the integer range, error positions, assignment, the two stream forms and the locale
 * derived from names and options. Each Make replaces the node before it, so a reference must not
 * be used after the next call.
 */
#include "engine/sql/expressions/qvsqlCondExpCast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "engine/foundation/schema/qvsdLocaleDescriptor.h"
#include "engine/sql/expressions/qvsqlCondExpCompare.h"
#include "platform/DateTime.h"
#include "platform/Streams.h"
#include "tests/engine/sql/expressions/SqlTreeTestSupport.h"

namespace quill::sqltest {
namespace qvsqlCondExpCast_test {
namespace {

using platform::Variant;

// Holds one CAST node at a time. Most tests call Make inside the checking expression, because the
// node is needed only until the next Make.
class CastTest : public SqlTreeTest {
 protected:
  // CAST(f AS target) over a fake value of a declared type; aSource false
  // gives CAST(NULL AS ...).
  TqvSqlsfCast& Make(Variant aValue, TqvFieldType aDeclared, TqvFieldType aTarget, int32_t aDecimals = 0,
                     int32_t aSize = 0, bool aSource = true)
  {
    fCast.reset(platform::Create<TqvSqlsfCast>(Statement));
    if (aSource)
      fCast->SetSource(Expr(fCast.get(), Fake(aValue, aDeclared)));
    // For text targets the decimals argument carries the fixed-length mark: 1 with size 4 turns ab
    // into ab and two blanks, while 0 with size 4 leaves it as ab.
    fCast->SetTarget(aTarget, aDecimals, aSize);
    return *fCast;
  }
  // The value as text ("NULL" for NULL), or "!" and the error's message.
  std::u16string Outcome(TqvSqlsfCast& aCast)
  {
    try {
      Variant v;
      aCast.GetValue(Context, v);
      if (v.IsNull())
        return u"NULL";
      // Dates go through the floating-point branch as well, so the expected text of a date is its
      // day number, such as 45351 for 29 February 2024, and that of a time is a fraction, such as
      // 0.75.
      if (v.Type() == platform::varDouble || v.Type() == platform::varSingle || v.Type() == platform::varCurrency ||
          v.Type() == platform::varDate)
        return platform::FloatToStr(v.AsDouble(), platform::TFormatSettings{});
      return v.AsString(platform::TFormatSettings{});
    } catch (const std::exception& e) {
      // Only the platform's exceptions carry a UTF-16 message. Another standard exception becomes
      // !? and fails its own row without ending the table.
      const auto* base = dynamic_cast<const platform::Exception*>(&e);
      return u"!" + (base ? base->Message() : std::u16string(u"?"));
    }
  }

  TqvSqlOwned<TqvSqlsfCast> fCast;
};

TEST_F(CastTest, ConversionTable)
{
  // This day has the number 45352, which the integer and date rows below expect as their result.
  const platform::TDateTime day = platform::EncodeDate(2024, 3, 1);
  const platform::TDateTime morning = platform::EncodeTime(10, 30, 0, 0);
  const std::u16string invalid = u"!Error in statement: Invalid cast";
  const std::u16string truncation = u"!Error in statement: Invalid cast string data truncation";
  struct Case {
    Variant Value;
    TqvFieldType Declared, Target;
    int32_t Decimals, Size;
    std::u16string Expected;
  };
  // Each row gives value, declared type, target, decimals, size and outcome. Doubles lose their
  // fraction toward zero for integers, so -2.9 gives -2. A BCD with 2 decimals and size 5 leaves
  // three digits before the point, so 1234.5 overflows. Text of size 3 refuses the integer 12345
  // but shortens abcdef to abc. A fraction may be cut, 0.123456 to .12, whereas 1.5 does not fit
  // into size 2 and is refused.
  const Case cases[] = {
      // integer targets
      {Variant(300), qvtInt32, qvtByte, 0, 0, u"!Range error while casting: byte value out of range:300"},
      {Variant(-1), qvtInt32, qvtWord16, 0, 0, u"!Range error while casting: word value out of range:-1"},
      {Variant(65535), qvtInt32, qvtWord16, 0, 0, u"65535"},
      {Variant(int64_t(4294967295LL)), qvtInt64, qvtWord32, 0, 0, u"4294967295"},
      {Variant(int64_t(4294967296LL)), qvtInt64, qvtAutoInc, 0, 0,
       u"!Range error while casting: dword value out of range:4294967296"},
      {Variant(200), qvtInt32, qvtInt8, 0, 0, u"!Range error while casting: shortint value out of range:200"},
      {Variant(-40000), qvtInt32, qvtInt16, 0, 0, u"!Range error while casting: smallint value out of range:-40000"},
      {Variant(int64_t(2147483648LL)), qvtInt64, qvtInt32, 0, 0,
       u"!Range error while casting: integer value out of range:2147483648"},
      {Variant(2.9), qvtDouble, qvtInt32, 0, 0, u"2"},
      {Variant(-2.9), qvtDouble, qvtInt32, 0, 0, u"-2"},
      {Variant(platform::Currency::FromScaled(-29999)), qvtCurrency, qvtInt64, 0, 0, u"-2"},
      {Variant::FromDate(day + 0.75), qvtDateTime, qvtInt32, 0, 0, u"45352"},
      {Variant(u"12"), qvtNullString, qvtInt32, 0, 0, u"12"},
      {Variant(true), qvtBoolean, qvtInt32, 0, 0, u"1"},
      {Variant::FromBytes({1}, 1), qvtBlob, qvtInt32, 0, 0, invalid},
      // number targets
      {Variant(u"1.5"), qvtNullString, qvtDouble, 0, 0, u"1.5"},
      {Variant(false), qvtBoolean, qvtDouble, 0, 0, u"0"},
      {Variant(12.345), qvtDouble, qvtBCD, 2, 5, u"12.34"},
      {Variant(-12.345), qvtDouble, qvtFmtBCD, 2, 5, u"-12.34"},
      {Variant(1234.5), qvtDouble, qvtBCD, 2, 5, u"!QuillDB: BCD overflow [$2701/9985]"},
      {Variant(1), qvtInt32, qvtBCD, 2, 2, u"!DECIMAL precision must be greater than scale"},
      {Variant(7), qvtInt32, qvtCurrency, 4, 10, u"7"},
      {Variant(1e300), qvtDouble, qvtCurrency, 4, 20, u"!QuillDB: BCD overflow [$2701/9985]"},
      {Variant(1e300), qvtDouble, qvtSingle, 0, 0, invalid},
      // dates and times
      {Variant(u"2024-02-29"), qvtNullString, qvtDate, 0, 0, u"45351"},
      {Variant(u"2024-02-30"), qvtNullString, qvtDate, 0, 0,
       u"!Error in statement: Cast error: The string \"2024-02-30\" does not represent a valid SQL date"},
      {Variant(u"25:00:00"), qvtNullString, qvtTime, 0, 0, u"!Error in statement: \" does not represent a valid SQL time"},
      {Variant(u"2024-03-01 10:30"), qvtNullString, qvtDateTime, 0, 0,
       u"!Error in statement: Cast error: The string \"2024-03-01 10:30\" does not represent a valid SQL timestamp"},
      {Variant(45352.75), qvtDouble, qvtDate, 0, 0, u"45352"},
      {Variant(45352.75), qvtDouble, qvtTime, 0, 0, u"0.75"},
      {Variant(45352), qvtInt32, qvtTime, 0, 0, invalid},
      {Variant(platform::Currency::FromScaled(10000)), qvtCurrency, qvtDate, 0, 0, invalid},
      {Variant(true), qvtBoolean, qvtDateTime, 0, 0, invalid},
      // Boolean
      {Variant(1), qvtInt32, qvtBoolean, 0, 0, u"True"},
      {Variant(u"false"), qvtNullString, qvtBoolean, 0, 0, u"False"},
      {Variant(u" true"), qvtNullString, qvtBoolean, 0, 0, invalid},
      {Variant::FromDate(day), qvtDate, qvtBoolean, 0, 0, invalid},
      // BLOB and GUID
      {Variant(u"short"), qvtBlobMemo, qvtBlob, 0, 0, invalid},
      {Variant(u"{00000000-0000-0000-0000-000000000000}"), qvtWideString, qvtGuid, 0, 0,
       u"{00000000-0000-0000-0000-000000000000}"},
      {Variant(1), qvtInt32, qvtGuid, 0, 0, invalid},
      // text
      {Variant(12345), qvtInt32, qvtNullString, 0, 3, truncation},
      {Variant(true), qvtBoolean, qvtNullString, 1, 3, truncation},
      {Variant(u"abcdef"), qvtNullString, qvtNullString, 0, 3, u"abc"},
      {Variant(u"ab"), qvtNullString, qvtNullString, 1, 4, u"ab  "},
      {Variant(u"ab"), qvtNullString, qvtNullString, 0, 4, u"ab"},
      {Variant(u"ab"), qvtNullString, qvtWideString, 1, 4, u"ab"},  // the wide fixed form is not padded
      {Variant(0.25), qvtDouble, qvtNullString, 0, 20, u".25"},
      {Variant(-0.25), qvtDouble, qvtNullString, 0, 20, u"-.25"},
      {Variant(0.0), qvtDouble, qvtNullString, 0, 20, u"0"},
      {Variant(0.123456), qvtDouble, qvtNullString, 0, 3, u".12"},  // fractions are cut, not refused
      {Variant(1.5), qvtDouble, qvtNullString, 0, 2, truncation},
      {Variant(1e20), qvtDouble, qvtNullString, 0, 30, u"1E+20"},
      {Variant(-7), qvtInt32, qvtNullString, 0, 10, u"-7"},
      {Variant::FromDate(day), qvtDate, qvtNullString, 0, 20, u"DATE'2024-03-01'"},
      {Variant::FromDate(day + morning), qvtDateTime, qvtNullString, 0, 30, u"TIMESTAMP'2024-03-01 10:30:00'"},
      {Variant::FromDate(morning), qvtTime, qvtNullString, 0, 20, u"TIME'10:30:00'"},
      {Variant(1.5), qvtBCD, qvtNullString, 0, 10, u"1.5"},
      {Variant::FromBytes({1}, 1), qvtBlob, qvtWideString, 0, 10, invalid},
      // no target conversion
      {Variant(1), qvtInt32, qvtInterval, 0, 0, invalid},
      {Variant(1), qvtInt32, qvtByteArray, 0, 0, invalid},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TqvSqlsfCast& cast = Make(c.Value, c.Declared, c.Target, c.Decimals, c.Size);
    // The row number is part of the trace because rows with different values can have the same
    // CAST text.
    SCOPED_TRACE(std::to_string(i) + platform::Utf16ToUtf8(cast.ToString()));
    EXPECT_EQ(Outcome(cast), c.Expected);
  }
  // A BLOB source passes unchanged.
  Variant blob;
  // The table compares texts, so the bytes of a BLOB are checked on their own here.
  Make(Variant::FromBytes({1, 2}, 1), qvtBlobGraphic, qvtBlob).GetValue(Context, blob);
  EXPECT_EQ(blob.AsBytes(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(CastTest, NullAndConstancy)
{
  // NULL has to come out as NULL for each target number in this range, even with decimals and size
  // both 0. No range, precision or conversion error may come first.
  for (int t = 0; t <= qvtFmtBCD; ++t) {
    TqvSqlsfCast& cast = Make(Variant::Null(), qvtInt32, static_cast<TqvFieldType>(t));
    EXPECT_EQ(Outcome(cast), u"NULL") << t;
  }
  // With aSource false the value and its declared type are ignored and the node has no source at
  // all. Its type still comes from the target.
  TqvSqlsfCast& bare = Make(Variant(), qvtInt32, qvtInt32, 0, 0, false);
  EXPECT_EQ(Outcome(bare), u"NULL");
  EXPECT_EQ(bare.GetDataType(&Context), qvtInt32);
  EXPECT_TRUE(bare.IsConstant(Context));
  // Being constant does not make the node independent: the two questions get different answers for
  // the same CAST.
  EXPECT_FALSE(bare.IsIndependent(Context, true));
  EXPECT_EQ(bare.ToString(), u" CAST(NULL AS  INT )");
}

TEST_F(CastTest, NonFiniteAndHugeValuesIntoIntegerTargetsAreInvalidCasts)
{
  // The last value is 2 to the power 63, one more than the largest Int64. It catches a limit check
  // that compares against the maximum after rounding it to a double.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9223372036854775808.0};
  for (TqvFieldType target : {qvtByte, qvtWord16, qvtWord32, qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtAutoInc,
                              qvtRecRev})
    for (double v : values) {
      // Such values get the general message even for small targets. Compare 300 into Byte in the
      // table, which gets the range message with the number in it.
      EXPECT_EQ(Outcome(Make(Variant(v), qvtDouble, target)), u"!Error in statement: Invalid cast")
          << int(target) << " " << v;
      EXPECT_EQ(Outcome(Make(Variant::FromDate(v), qvtDateTime, target)), u"!Error in statement: Invalid cast");
    }
  // The same bound again, this time from an unsigned 64-bit integer whose declared type does not
  // reveal the excess.
  EXPECT_EQ(Outcome(Make(Variant::FromUInt64(uint64_t(1) << 63), qvtInt64, qvtInt64)),
            u"!Error in statement: Invalid cast");
  // The lower bound is allowed: minus 2 to the power 63 is exact as a double and is itself the
  // smallest Int64.
  EXPECT_EQ(Outcome(Make(Variant(-9223372036854775807.0 - 1.0), qvtDouble, qvtInt64)), u"-9223372036854775808");
}

TEST_F(CastTest, PositionTextAndPlatformErrors)
{
  std::vector<const TqvSqlToken*> tokens = Tokens(u"SELECT\n  CAST(1 AS GUID)");
  TqvSqlsfCast& cast = Make(Variant(1), qvtInt32, qvtGuid);
  cast.SetPositionToken(tokens[1]);
  EXPECT_EQ(Outcome(cast), u"!Error in statement: Invalid cast at line 2, pos 3");
  TqvSqlNodePtr copy = cast.Clone(Statement);  // a copy has no position
  EXPECT_EQ(Outcome(static_cast<TqvSqlsfCast&>(*copy)), u"!Error in statement: Invalid cast");

  // A text that is no number of the target's form fails the statement with
  // the conversion's message.
  EXPECT_EQ(Outcome(Make(Variant(u"1.5"), qvtNullString, qvtInt32)),
            u"!Error in statement: '1.5' ist kein gültiger Integerwert");
  EXPECT_EQ(Outcome(Make(Variant(u"1,5"), qvtNullString, qvtDouble)),
            u"!Error in statement: '1,5' ist kein gültiger Gleitkommawert");
}

TEST_F(CastTest, TimeWithoutDateTakesToday)
{
  Variant v;
  // Today is read before and after the cast because midnight may fall between. The day in the
  // result must equal one of the two.
  double before = std::trunc(platform::Now());
  Make(Variant::FromDate(platform::EncodeTime(10, 30, 0, 0)), qvtTime, qvtDateTime).GetValue(Context, v);
  double after = std::trunc(platform::Now());
  double day = std::trunc(v.AsDouble());
  EXPECT_TRUE(day == before || day == after);
  // Adding a day number of about 45000 costs the time some of its last bits, so it is compared
  // within 1e-9 of a day, roughly a tenth of a millisecond.
  EXPECT_NEAR(v.AsDouble() - day, platform::EncodeTime(10, 30, 0, 0), 1e-9);
  // A source that already has a date keeps both of its parts.
  Make(Variant::FromDate(45352.5), qvtDateTime, qvtDateTime).GetValue(Context, v);
  EXPECT_EQ(v.AsDouble(), 45352.5);
}

TEST_F(CastTest, AssignmentFamilies)
{
  // The source is an integer in all of these, so the answers come from the target of the CAST: a
  // text may go into a memo, a date into a time and an Int16 into a BCD.
  EXPECT_NO_THROW(Make(Variant(1), qvtInt32, qvtNullString, 0, 5).CheckAssignment(&Context, qvtBlobMemo));
  EXPECT_NO_THROW(Make(Variant(1), qvtInt32, qvtDate).CheckAssignment(&Context, qvtTime));
  EXPECT_NO_THROW(Make(Variant(1), qvtInt32, qvtInt16).CheckAssignment(&Context, qvtBCD));
  EXPECT_THROW(Make(Variant(1), qvtInt32, qvtInt16).CheckAssignment(&Context, qvtDate), EqvInternalSQLException);
  EXPECT_THROW(Make(Variant(1), qvtInt32, qvtGuid).CheckAssignment(&Context, qvtBoolean), EqvInternalSQLException);
}

TEST_F(CastTest, StreamWithAndWithoutTheMarker)
{
  TqvSqlsfCast& cast = Make(Variant(1), qvtInt32, qvtNullString, 1, 10);
  cast.SetCharacterSet(TqvSqlName::FromText(u"UTF8"));
  cast.SetCollation(TqvSqlName::FromText(u"UNICODE_CI"));
  // The options node is created with the CAST as its parent and then attached by SetCompareFlags.
  auto* flags = platform::Create<TqvSqlCompareFlags>(&cast);
  flags->fIgnoreWidth = true;
  cast.SetCompareFlags(flags);
  TqvSqlNodePtr copy = RoundTrip(cast, Statement);
  EXPECT_TRUE(copy->IsEqual(cast));
  EXPECT_EQ(copy->ToString(), cast.ToString());
  // Equality alone would not show that the options and names were read back, so they are also
  // looked at one by one.
  auto& read = static_cast<TqvSqlsfCast&>(*copy);
  ASSERT_NE(read.GetCompareFlags(), nullptr);
  EXPECT_TRUE(read.GetCompareFlags()->fIgnoreWidth);
  EXPECT_EQ(read.GetCodePage(), cast.GetCodePage());
  EXPECT_EQ(read.GetLocaleId(), cast.GetLocaleId());
  TqvSqlNodePtr other = cast.Clone(Statement);
  static_cast<TqvSqlsfCast&>(*other).SetCollation(TqvSqlName::FromText(u"unicode_ci"));
  EXPECT_TRUE(other->IsEqual(cast));  // names ignore case
  // Only the size changes, from 10 to 11, and that is enough to make the nodes unequal.
  static_cast<TqvSqlsfCast&>(*other).SetTarget(qvtNullString, 1, 11);
  EXPECT_FALSE(other->IsEqual(cast));

  // The older form: the target type first, no marker, nothing after the
  // size.
  platform::TMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream is rewound and read.
    TqvSqlPSMWriter writer(stream);
    writer.WriteInt32(qvtInt16);
    writer.WriteInt32(0);
    writer.WriteOptionalNode(nullptr);
    writer.WriteInt32(0);
  }
  stream.SetPosition(0);
  TqvSqlOwned<TqvSqlsfCast> old(platform::Create<TqvSqlsfCast>(Statement));
  TqvSqlPSMReader reader(stream);
  old->LoadFromPSM(reader);
  // The loader must stop exactly at the end. Reaching for the later fields would run past the
  // data, and stopping early would leave the next node of a longer stream misplaced.
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(old->GetDataType(&Context), qvtInt16);
  EXPECT_EQ(old->GetCompareFlags(), nullptr);
  EXPECT_EQ(old->GetLocale(&Context), nullptr);
}

TEST_F(CastTest, LocaleFromCharacterSetCollationAndOptions)
{
  TqvSqlsfCast& plain = Make(Variant(u"a"), qvtWideString, qvtWideString, 0, 5);
  EXPECT_EQ(plain.GetLocale(&Context), nullptr);  // the source's (none here)

  // The collation supplies the locale 0x0407, and the character set replaces its code page by
  // 1251. The two names are independent, so a German order can go with a Cyrillic code page.
  TqvSqlsfCast& cast = Make(Variant(u"a"), qvtWideString, qvtNullString, 0, 5);
  cast.SetCollation(TqvSqlName::FromText(u"German (Germany) Dictionary"));
  cast.SetCharacterSet(TqvSqlName::FromText(u"ANSI - Cyrillic"));
  auto* flags = platform::Create<TqvSqlCompareFlags>(&cast);
  flags->fIgnoreWidth = true;
  // Two options are set, and a third left unset is checked as well, so a descriptor that simply
  // turned everything on would fail.
  flags->fUseStringSort = true;
  cast.SetCompareFlags(flags);
  const TqvLocaleDescriptor* locale = cast.GetLocale(&Context);
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->GetLocale(), 0x0407u);
  EXPECT_EQ(locale->GetStorageCodePageOverride(), 1251);
  EXPECT_TRUE(locale->GetIgnoreWidth());
  EXPECT_TRUE(locale->GetUseStringSort());
  EXPECT_FALSE(locale->GetIgnoreSymbols());
  // Comparing the pointers shows that the second call returns the same descriptor. Names and
  // options are therefore all set before the first call.
  EXPECT_EQ(cast.GetLocale(&Context), locale);  // built once

  TqvSqlsfCast& unknown = Make(Variant(u"a"), qvtWideString, qvtNullString, 0, 5);
  unknown.SetCollation(TqvSqlName::FromText(u"Klingon"));
  // An unknown collation gives the id -1 but still a descriptor, unlike a CAST without any names,
  // whose locale is null here.
  EXPECT_EQ(unknown.GetLocaleId(), -1);
  ASSERT_NE(unknown.GetLocale(&Context), nullptr);
}

}  // namespace
}  // namespace qvsqlCondExpCast_test
}  // namespace quill::sqltest
