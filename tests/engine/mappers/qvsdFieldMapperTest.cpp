/*
 * Checks the registry of field converters and the rules by which scalar values pass between field
 * types. Tables of rows go to one checking routine, which builds a conversion from a source type,
 * a target field and a data-loss action, feeds it a number and compares the result code and the
 * printed target. The registry tests compare the registrations with a list and briefly add a
 * mapper of their own, which they must remove again because the registry is shared. GUIDs have a
 * separate loop, as their source is 16 bytes and not a number.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperDateTime.h"
#include "engine/mappers/qvsdFieldMapperFloat.h"
#include "engine/mappers/qvsdFieldMapperInteger.h"
#include "platform/DateTime.h"
#include "platform/Locales.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/mappers/ConverterTestSupport.h"
#include "tests/engine/mappers/RegistrationRows.h"

namespace quill {
namespace qvsdFieldMapper_test {
namespace {

using test::TConversion;
using test::TFieldDef;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;
// A case that expects no converter for the pair.
constexpr TqvErrorCode kNoConverter = -1;
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// What aUnits and aDecimals mean follows from the type: the capacity for text and byte arrays, the
// precision and the decimals for a BCD. Field(qvtBCD, 6, 2) has four digits before the point and
// two after it.
TFieldDef Field(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0, uint32_t aLocale = 0)
{
  return {u"T", aType, aUnits, aDecimals, aLocale};
}

// One conversion: source type and value, target field, action, expected
// result and, for 0, the target value as TConversion::Show gives it.
struct TCase {
  TqvFieldType Source;
  // One long double carries the values of all source types. The 64-bit integer rows need a
  // mantissa of at least 64 bits: as a double, 9223372036854775807 would round up to
  // 9223372036854775808.
  long double Value;
  TFieldDef Target;
  TqvDataLossAction Action;
  TqvErrorCode Code;
  // Currency and BCD appear as whole numbers of ten-thousandths, so 12.5 is 125000. Byte arrays
  // appear in hex, where a trailing a5 is a byte the converter did not write.
  std::string Shown;
};

// Runs each row on a new conversion. A row that expects no converter also expects no instance and
// ends there, as there is no routine to call. Otherwise the value is converted once, and the
// target must show the expected text or, after a refusal, be unchanged.
void Check(const std::vector<TCase>& aCases)
{
  for (const TCase& c : aCases) {
    // The cast serves the message alone and may round a 64-bit value; the conversion gets the full
    // long double.
    SCOPED_TRACE(testing::Message() << "source " << test::Utf8(qvFieldTypeToIdentifier(c.Source)) << " "
                                    << static_cast<double>(c.Value) << " into "
                                    << test::Utf8(qvFieldTypeToIdentifier(c.Target.Type)) << "(" << c.Target.Units
                                    << "," << c.Target.Decimals << ") "
                                    << test::Utf8(qvDataLossActionToName(c.Action)));
    TConversion conversion(c.Source, c.Target, c.Action);
    if (c.Code == kNoConverter) {
      EXPECT_FALSE(conversion.HasConverter());
      EXPECT_EQ(conversion.Instance(), nullptr);
      continue;
    }
    ASSERT_TRUE(conversion.HasConverter());
    EXPECT_EQ(conversion.FromNumber(c.Value), c.Code);
    if (c.Code == 0)
      EXPECT_EQ(conversion.Show(), c.Shown);
    else
      EXPECT_TRUE(conversion.Untouched()) << "a refused value changed the target";
  }
}

// ---------------------------------------------------------------------------
// The registry

// A mapper class of the test's own that serves Int8 -> Int8 targets of two
// units only, writing 42.
class TTestMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TTestMapper, TqvFieldMapperClass)
 public:
  // Writes 42 whatever the source holds, which tells this class's work from that of the regular
  // Int8 mapper. It is static and uses no instance, so it can ignore its first argument.
  static TqvErrorCode Write42(void*, const uint8_t*, uint8_t* aTarget)
  {
    aTarget[0] = 42;
    return 0;
  }
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor*, IqvMapperCursor*, TqvFieldDescriptor* aTargetField,
                                        IqvMapperCursor*, TqvFieldMapperDescriptor*,
                                        TqvFieldMapperConverter& aConverter)
  {
    // Clearing the converter is how the class declines: unless the target has two units it stays
    // empty, and the registry goes on to an older class.
    aConverter = {};
    if (aTargetField->GetUnits() == 2)
      aConverter = {&Write42, const_cast<TqvFieldMapperClass*>(&ClassInfo)};
    // No instance is made, as Write42 needs none; the converter pairs the routine with the class
    // record.
    return nullptr;
  }
};
// Constant initialisation makes the record ready before any dynamic initialiser runs. It names the
// class, links it to its base and holds the lookup function through which the class is asked for a
// converter.
constinit const TqvFieldMapperClass TTestMapper::ClassInfo{{"TTestMapper", &TqvBaseFieldMapper::ClassInfo},
                                                           &TTestMapper::GetConverter};

// Each source row is held against all field types and not just its listed targets, so a
// registration too many is found as well as a missing one.
TEST(FieldMapperRegistry, HoldsTheScalarRowsOfTheRegistrationTable)
{
  const std::vector<test::TRegistrationRow> rows = test::ScalarRegistrationRows();
  int registered = 0;
  for (const test::TRegistrationRow& row : rows) {
    for (int t = 0; t < qvFieldTypeCount; ++t) {
      const auto target = static_cast<TqvFieldType>(t);
      const bool listed = std::find(row.Targets.begin(), row.Targets.end(), target) != row.Targets.end();
      SCOPED_TRACE(test::Utf8(qvFieldTypeToIdentifier(row.Source)) + " -> " +
                   test::Utf8(qvFieldTypeToIdentifier(target)));
      // A listed pair must have exactly one class, which also catches a double registration. The
      // assertion has to come before entry 0 is read, as there may be none.
      ASSERT_EQ(TqvBaseFieldMapper::GetMapperCount(row.Source, target), listed ? 1 : 0);
      if (listed) {
        EXPECT_STREQ(TqvBaseFieldMapper::GetMapper(row.Source, target, 0)->Name, row.Class);
        ++registered;
      }
    }
  }
  // The total guards the table itself: a row dropped from it would leave its pairs unchecked, and
  // the count would fall below 341.
  EXPECT_EQ(registered, 341);
  // Nothing converts from or into an interval or a formatted BCD.
  for (int t = 0; t < qvFieldTypeCount; ++t)
    for (TqvFieldType special : {qvtInterval, qvtFmtBCD}) {
      EXPECT_EQ(TqvBaseFieldMapper::GetMapperCount(special, static_cast<TqvFieldType>(t)), 0);
      EXPECT_EQ(TqvBaseFieldMapper::GetMapperCount(static_cast<TqvFieldType>(t), special), 0);
    }
}

TEST(FieldMapperRegistry, AsksTheNewestClassFirstAndTheOlderWhenItDeclines)
{
  // The mapper is chosen while a TConversion is built, so the extra class is registered just
  // around the two constructors. It is removed before the expectations, and a failure among them
  // cannot leave it behind for other tests in the process. The target of 2 units goes to the new
  // class; the one of 3 units is declined and falls to the older.
  TqvBaseFieldMapper::RegisterMapper(TTestMapper::ClassInfo, qvtInt8, qvtInt8);
  TConversion offered(qvtInt8, Field(qvtInt8, 2), dlaFail);
  TConversion declined(qvtInt8, Field(qvtInt8, 3), dlaFail);
  TqvBaseFieldMapper::UnregisterMapper(TTestMapper::ClassInfo, qvtInt8, qvtInt8);
  EXPECT_EQ(offered.FromNumber(-5), 0);
  EXPECT_EQ(offered.Show(), "42");
  EXPECT_EQ(declined.FromNumber(-5), 0);
  EXPECT_EQ(declined.Show(), "-5");
  // One class left shows that the removal took out a single registration and kept the regular
  // mapper.
  EXPECT_EQ(TqvBaseFieldMapper::GetMapperCount(qvtInt8, qvtInt8), 1);
}

TEST(FieldMapperRegistry, OnlyBestFitChoosesTheBestFitRoutine)
{
  // The first entry is an empty optional, a conversion without an action. An empty optional
  // compares unequal to dlaBestFit, so like dlaFail and dlaNull it must refuse 300 for an Int8,
  // while best fit returns 0.
  for (std::optional<TqvDataLossAction> action : {std::optional<TqvDataLossAction>(), std::optional(dlaFail),
                                                  std::optional(dlaNull), std::optional(dlaBestFit)}) {
    TConversion conversion(qvtInt16, Field(qvtInt8), action);
    EXPECT_EQ(conversion.FromNumber(300), action == dlaBestFit ? 0 : kRefused);
  }
  // Text targets get an instance of their own on every call; others none.
  TConversion a(qvtInt32, Field(qvtNullString, 20), dlaFail), b(qvtInt32, Field(qvtNullString, 20), dlaFail);
  ASSERT_NE(a.Instance(), nullptr);
  EXPECT_NE(a.Instance(), b.Instance());
  EXPECT_EQ(a.Instance()->ClassName(), u"TqvInt32Mapper");
  EXPECT_EQ(TConversion(qvtInt32, Field(qvtInt64), dlaFail).Instance(), nullptr);
  // A pair no class serves.
  EXPECT_FALSE(TConversion(qvtDate, Field(qvtInt32), dlaBestFit).HasConverter());
}

// ---------------------------------------------------------------------------
// Boolean and integers

TEST(FieldMappers, BooleanTrueIsOneInEveryNumericTarget)
{
  // The rows are built in loops because the result follows from truth and not from the stored
  // byte: 255 and 1 both count as true and give the number 1.
  std::vector<TCase> cases;
  for (long double value : {255.0L, 1.0L, 0.0L}) {
    const bool on = value != 0;
    const std::string one = on ? "1" : "0";
    for (TqvFieldType t : {qvtInt8, qvtInt16, qvtInt64, qvtByte, qvtWord16, qvtWord32, qvtAutoInc, qvtRecRev,
                           qvtSingle, qvtDouble, qvtExtended})
      cases.push_back({qvtBoolean, value, Field(t), dlaFail, 0, one});
    for (TqvFieldType t : {qvtChar, qvtWideChar})
      cases.push_back({qvtBoolean, value, Field(t), dlaFail, 0, one});
    for (TqvFieldType t : {qvtShortString, qvtNullString, qvtWideString})
      cases.push_back({qvtBoolean, value, Field(t, 5), dlaFail, 0, one});
    cases.push_back({qvtBoolean, value, Field(qvtCurrency), dlaFail, 0, on ? "10000" : "0"});
    cases.push_back({qvtBoolean, value, Field(qvtBCD, 3, 2), dlaFail, 0, on ? "10000" : "0"});
    // A byte array receives ff for either true value, so a stored 1 is not passed on as it is. The
    // second byte keeps its fill, since one byte is written.
    cases.push_back({qvtBoolean, value, Field(qvtByteArray, 2), dlaFail, 0, on ? "ffa5" : "00a5"});
    // Boolean to Boolean differs from the other targets: the stored byte is copied, and 1 stays 1
    // instead of becoming 255.
    cases.push_back({qvtBoolean, value, Field(qvtBoolean), dlaFail, 0, std::to_string(int(value))});
  }
  Check(cases);
}

// Values out of range clamp under best fit and are refused otherwise: 300 becomes 127 in an Int8.
// Under the check a Boolean takes 1 but not 4294967296. That number has 32 zero low bits, so the
// best-fit result 255 proves that the upper half is looked at; likewise 4294967303 is 7 in its low
// half and must still be refused as a single character.
TEST(FieldMappers, IntegersFollowTheirRules)
{
  // Currency ends at 922337203685477.5807, so best fit clamps the whole number to 922337203685477,
  // shown as 9223372036854770000. A BCD clamps to the largest value of its own shape: precision 4
  // with 2 decimals gives 99.99, shown as 999900. With precision 17 and 1 decimal the storage is
  // the tighter limit, and one decimal of it remains, -9223372036854775000. A byte array gets
  // 0x1234 with the low byte first, as 34 12.
  Check({
      {qvtInt16, 300, Field(qvtInt8), dlaBestFit, 0, "127"},
      {qvtInt16, 300, Field(qvtInt8), dlaFail, kRefused, ""},
      {qvtInt16, -300, Field(qvtInt8), dlaBestFit, 0, "-128"},
      {qvtWord16, 40000, Field(qvtInt16), dlaBestFit, 0, "32767"},
      {qvtWord32, 3000000000, Field(qvtInt32), dlaBestFit, 0, "2147483647"},
      {qvtRecRev, 4294967295, Field(qvtAutoInc), dlaFail, 0, "4294967295"},
      // Boolean targets.
      {qvtInt64, 4294967296, Field(qvtBoolean), dlaFail, kRefused, ""},
      {qvtInt64, 4294967296, Field(qvtBoolean), dlaBestFit, 0, "255"},
      {qvtInt64, 1, Field(qvtBoolean), dlaFail, 0, "255"},
      {qvtInt8, 0, Field(qvtBoolean), dlaFail, 0, "0"},
      // Floating point: the nearest value.
      {qvtInt32, 16777217, Field(qvtSingle), dlaFail, 0, "16777216"},
      {qvtInt64, 9007199254740993, Field(qvtDouble), dlaFail, 0, "9007199254740992"},
      {qvtInt64, -9223372036854775807, Field(qvtExtended), dlaFail, 0, "-9223372036854775807"},
      // Currency: an Int64 beyond the currency range is clamped or refused.
      {qvtInt64, 1000000000000000, Field(qvtCurrency), dlaBestFit, 0, "9223372036854770000"},
      {qvtInt64, -1000000000000000, Field(qvtCurrency), dlaBestFit, 0, "-9223372036854770000"},
      {qvtInt64, 1000000000000000, Field(qvtCurrency), dlaFail, kRefused, ""},
      {qvtInt64, 922337203685477, Field(qvtCurrency), dlaFail, 0, "9223372036854770000"},
      {qvtWord32, 4294967295, Field(qvtCurrency), dlaFail, 0, "42949672950000"},
      // BCD: the digits the precision allows; best fit clamps to the largest
      // value of the precision.
      {qvtInt16, 1234, Field(qvtBCD, 6, 2), dlaFail, 0, "12340000"},
      {qvtInt16, 1234, Field(qvtBCD, 4, 2), dlaFail, kRefused, ""},
      {qvtInt16, 1234, Field(qvtBCD, 4, 2), dlaBestFit, 0, "999900"},
      {qvtInt8, -127, Field(qvtBCD, 2, 0), dlaBestFit, 0, "-990000"},
      {qvtInt64, 1000000000000000, Field(qvtBCD, 20, 4), dlaFail, kRefused, ""},
      {qvtInt64, 1000000000000000, Field(qvtBCD, 20, 4), dlaBestFit, 0, "9223372036854775807"},
      {qvtInt64, -1000000000000000, Field(qvtBCD, 17, 1), dlaBestFit, 0, "-9223372036854775000"},
      {qvtInt64, 99999, Field(qvtBCD, 5, 0), dlaFail, 0, "999990000"},
      // Byte arrays take the stored bytes; a shorter target declines.
      {qvtInt16, 0x1234, Field(qvtByteArray, 3), dlaFail, 0, "3412a5"},
      {qvtInt16, 1, Field(qvtByteArray, 1), dlaFail, kNoConverter, ""},
      {qvtInt8, -1, Field(qvtByteArray, 1), dlaFail, 0, "ff"},
      // Characters: one digit, or best fit the first character.
      {qvtInt32, 7, Field(qvtChar), dlaFail, 0, "7"},
      {qvtInt32, 7, Field(qvtWideChar), dlaBestFit, 0, "7"},
      {qvtInt32, 42, Field(qvtChar), dlaBestFit, 0, "4"},
      {qvtInt32, 42, Field(qvtChar), dlaFail, kRefused, ""},
      {qvtInt32, -5, Field(qvtWideChar), dlaBestFit, 0, "-"},
      {qvtInt64, 4294967303, Field(qvtChar), dlaFail, kRefused, ""},
      // Text, shortened or checked against the capacity.
      {qvtInt8, -128, Field(qvtNullString, 4), dlaFail, 0, "-128"},
      {qvtInt8, -100, Field(qvtNullString, 3), dlaFail, kRefused, ""},
      {qvtInt8, -100, Field(qvtNullString, 3), dlaBestFit, 0, "-10"},
      {qvtInt32, 123, Field(qvtWideString, 2), dlaBestFit, 0, "12"},
      {qvtInt32, 123, Field(qvtWideString, 2), dlaNull, kRefused, ""},
      {qvtInt32, 123, Field(qvtWideString, 3), dlaFail, 0, "123"},
      {qvtInt16, -32768, Field(qvtShortString, 6), dlaFail, 0, "-32768"},
      {qvtInt64, -9223372036854775807 - 1, Field(qvtNullString, 20), dlaFail, 0, "-9223372036854775808"},
  });
}

// ---------------------------------------------------------------------------
// Floating point and currency

TEST(FieldMappers, FloatingPointValuesFollowTheirRules)
{
  // Integers round halves to even, so 2.5 gives 2 and 3.5 gives 4, while the check takes whole
  // numbers alone. 9223372036854775808 is one above the Int64 maximum and is refused. Currency
  // rounds, 1.23456 to 12346, but a BCD cuts, 1.239 to 1.23. How near a Boolean must be depends on
  // the source: 1.00005 is true as a Single and refused as a Double. The text in the last row has
  // exactly 22 characters and just fits.
  Check({
      // Integers: halves to even; bounds exact; NaN to the minimum.
      {qvtDouble, 2.5, Field(qvtInt32), dlaBestFit, 0, "2"},
      {qvtDouble, 3.5, Field(qvtInt32), dlaBestFit, 0, "4"},
      {qvtDouble, -2.5, Field(qvtInt32), dlaBestFit, 0, "-2"},
      {qvtDouble, 2.5, Field(qvtInt32), dlaFail, kRefused, ""},
      {qvtDouble, 3.0, Field(qvtInt32), dlaFail, 0, "3"},
      {qvtDouble, 1e10, Field(qvtInt32), dlaBestFit, 0, "2147483647"},
      {qvtDouble, kNaN, Field(qvtInt32), dlaBestFit, 0, "-2147483648"},
      {qvtDouble, kNaN, Field(qvtInt32), dlaFail, kRefused, ""},
      {qvtExtended, 9223372036854775808.0L, Field(qvtInt64), dlaFail, kRefused, ""},
      {qvtExtended, 9223372036854775807.0L, Field(qvtInt64), dlaFail, 0, "9223372036854775807"},
      {qvtDouble, -9223372036854775808.0, Field(qvtInt64), dlaFail, 0, "-9223372036854775808"},
      {qvtSingle, -kInf, Field(qvtWord16), dlaBestFit, 0, "0"},
      // Boolean: near 0 or near 1 at the source's resolution.
      {qvtSingle, 0.00005, Field(qvtBoolean), dlaFail, 0, "0"},
      {qvtSingle, 0.00005, Field(qvtBoolean), dlaBestFit, 0, "0"},
      {qvtSingle, 0.5, Field(qvtBoolean), dlaBestFit, 0, "255"},
      {qvtSingle, 0.5, Field(qvtBoolean), dlaFail, kRefused, ""},
      {qvtSingle, 1.00005, Field(qvtBoolean), dlaFail, 0, "255"},
      {qvtDouble, 1.00005, Field(qvtBoolean), dlaFail, kRefused, ""},
      // Narrower formats keep the sign when they clamp.
      {qvtDouble, -1e300, Field(qvtSingle), dlaBestFit, 0, "-3.40282347e+38"},
      {qvtDouble, -1e300, Field(qvtSingle), dlaFail, kRefused, ""},
      {qvtDouble, 1e-300, Field(qvtSingle), dlaFail, kRefused, ""},
      {qvtDouble, 1e-300, Field(qvtSingle), dlaBestFit, 0, "0"},
      {qvtDouble, 0.1, Field(qvtSingle), dlaFail, 0, "0.100000001"},
      {qvtExtended, 1e400L, Field(qvtDouble), dlaBestFit, 0, "1.7976931348623157e+308"},
      {qvtExtended, 1e400L, Field(qvtDouble), dlaFail, kRefused, ""},
      {qvtExtended, -kInf, Field(qvtDouble), dlaBestFit, 0, "-1.7976931348623157e+308"},
      {qvtSingle, 0.1f, Field(qvtExtended), dlaFail, 0, "0.100000001490116119385"},
      // Currency: four decimals in the source's own precision.
      {qvtDouble, 1.23456, Field(qvtCurrency), dlaFail, kRefused, ""},
      {qvtDouble, 1.23456, Field(qvtCurrency), dlaBestFit, 0, "12346"},
      {qvtDouble, 1.2345, Field(qvtCurrency), dlaFail, 0, "12345"},
      {qvtDouble, 0.1, Field(qvtCurrency), dlaFail, 0, "1000"},
      {qvtSingle, 0.1f, Field(qvtCurrency), dlaFail, 0, "1000"},
      {qvtSingle, 1.23456f, Field(qvtCurrency), dlaFail, kRefused, ""},
      {qvtDouble, 1e20, Field(qvtCurrency), dlaBestFit, 0, "9223372036854775807"},
      {qvtDouble, 1e20, Field(qvtCurrency), dlaFail, kRefused, ""},
      {qvtDouble, kNaN, Field(qvtCurrency), dlaBestFit, 0, "-9223372036854775807"},
      // BCD: the 15-digit text read as a decimal; exponents are fine.
      {qvtDouble, 1.5, Field(qvtBCD, 10, 2), dlaFail, 0, "15000"},
      {qvtDouble, 1.239, Field(qvtBCD, 10, 2), dlaBestFit, 0, "12300"},
      {qvtDouble, 1.239, Field(qvtBCD, 10, 2), dlaFail, kRefused, ""},
      {qvtDouble, 1e-300, Field(qvtBCD, 10, 2), dlaBestFit, 0, "0"},
      {qvtDouble, 1e-300, Field(qvtBCD, 10, 2), dlaFail, kRefused, ""},
      {qvtDouble, -1e300, Field(qvtBCD, 10, 2), dlaBestFit, 0, "-999999999900"},
      {qvtDouble, 1e15, Field(qvtBCD, 20, 4), dlaFail, kRefused, ""},
      {qvtDouble, 12e5, Field(qvtBCD, 7, 0), dlaFail, 0, "12000000000"},
      {qvtDouble, kNaN, Field(qvtBCD, 10, 2), dlaBestFit, kRefused, ""},
      {qvtExtended, kInf, Field(qvtBCD, 10, 2), dlaFail, kRefused, ""},
      // Byte arrays.
      {qvtDouble, 1, Field(qvtByteArray, 7), dlaFail, kNoConverter, ""},
      {qvtSingle, 1, Field(qvtByteArray, 4), dlaFail, 0, "0000803f"},
      // Characters and text.
      {qvtDouble, 7, Field(qvtChar), dlaFail, 0, "7"},
      {qvtDouble, 7.5, Field(qvtChar), dlaFail, kRefused, ""},
      {qvtDouble, 7.5, Field(qvtChar), dlaBestFit, 0, "7"},
      {qvtDouble, -1, Field(qvtWideChar), dlaBestFit, 0, "-"},
      {qvtDouble, 0.1, Field(qvtNullString, 30), dlaFail, 0, "0.1"},
      {qvtDouble, -1234.5, Field(qvtWideString, 30, 0, 1031), dlaFail, 0, "-1234,5"},
      {qvtExtended, 1e400L, Field(qvtShortString, 30), dlaFail, 0, "1E+400"},
      // Checking mode checks wherever the longest text does not fit.
      {qvtSingle, 1.2345678f, Field(qvtNullString, 7), dlaFail, kRefused, ""},
      {qvtSingle, 1.2345678f, Field(qvtNullString, 7), dlaBestFit, 0, "1.23456"},
      {qvtDouble, -1.23456789012345e-5, Field(qvtNullString, 22), dlaFail, 0, "-0.0000123456789012345"},
  });
}

// 125000 is 12.5 and rounds to the even 12, and 135000 is 13.5 and goes to 14. The largest
// currency, 922337203685477.5807, rounds up to 922337203685478. Its text takes 15 + 1 + 4 = 20
// characters, so a capacity of 20 accepts it and 19 refuses it.
TEST(FieldMappers, CurrencyValuesFollowTheirRules)
{
  // A BCD target drops the decimals it lacks and limits the digits: 1.2399 with 2 decimals becomes
  // 1.23, and 100 with precision 3 and 2 decimals becomes 9.99. The check refuses 1.2345 with 2
  // decimals, as digits would be lost. An 8-byte currency finds no converter for an array of 7.
  Check({
      {qvtCurrency, 125000, Field(qvtInt16), dlaBestFit, 0, "12"},
      {qvtCurrency, 135000, Field(qvtInt16), dlaBestFit, 0, "14"},
      {qvtCurrency, -125000, Field(qvtInt16), dlaBestFit, 0, "-12"},
      {qvtCurrency, 125000, Field(qvtInt16), dlaFail, kRefused, ""},
      {qvtBCD, 120000, Field(qvtInt16), dlaFail, 0, "12"},
      {qvtCurrency, 2555000, Field(qvtByte), dlaBestFit, 0, "255"},
      {qvtCurrency, 2555000, Field(qvtByte), dlaFail, kRefused, ""},
      {qvtCurrency, -1, Field(qvtWord32), dlaBestFit, 0, "0"},
      {qvtCurrency, 9223372036854775807, Field(qvtInt64), dlaBestFit, 0, "922337203685478"},
      {qvtCurrency, 9223372036854775807, Field(qvtInt64), dlaFail, kRefused, ""},
      {qvtCurrency, 10000, Field(qvtBoolean), dlaFail, 0, "255"},
      {qvtCurrency, 5000, Field(qvtBoolean), dlaFail, kRefused, ""},
      {qvtCurrency, 5000, Field(qvtBoolean), dlaBestFit, 0, "255"},
      {qvtCurrency, 125000, Field(qvtDouble), dlaFail, 0, "12.5"},
      {qvtBCD, -9223372036854775807, Field(qvtCurrency), dlaFail, 0, "-9223372036854775807"},
      // BCD: extra decimals cut off, never rounded.
      {qvtCurrency, 12345, Field(qvtBCD, 10, 2), dlaFail, kRefused, ""},
      {qvtCurrency, 12399, Field(qvtBCD, 10, 2), dlaBestFit, 0, "12300"},
      {qvtCurrency, -9223372036854775807, Field(qvtBCD, 20, 4), dlaFail, 0, "-9223372036854775807"},
      {qvtCurrency, 9223372036854775807, Field(qvtBCD, 19, 3), dlaBestFit, 0, "9223372036854775800"},
      {qvtCurrency, 1000000, Field(qvtBCD, 3, 2), dlaBestFit, 0, "99900"},
      {qvtCurrency, 1, Field(qvtByteArray, 7), dlaFail, kNoConverter, ""},
      // Characters and exact text.
      {qvtCurrency, 90000, Field(qvtChar), dlaFail, 0, "9"},
      {qvtCurrency, 100000, Field(qvtChar), dlaFail, kRefused, ""},
      {qvtCurrency, 100000, Field(qvtChar), dlaBestFit, 0, "1"},
      {qvtCurrency, -125000, Field(qvtNullString, 10, 0, 1031), dlaFail, 0, "-12,5"},
      {qvtCurrency, 9223372036854775807, Field(qvtWideString, 30), dlaFail, 0, "922337203685477.5807"},
      {qvtCurrency, 9223372036854775807, Field(qvtNullString, 20), dlaFail, 0, "922337203685477.5807"},
      {qvtCurrency, 9223372036854775807, Field(qvtNullString, 19), dlaFail, kRefused, ""},
  });
}

// ---------------------------------------------------------------------------
// Dates, times and GUIDs

constexpr long double kMSecsPerDay = 86400000;
// The same count gives 693594 for 1899-12-30, day zero of platform::TDateTime; 36526 days later is
// 730120.
constexpr int32_t kDay2000 = 730120;  // 2000-01-01

TEST(FieldMappers, DatesAndTimesFollowTheirRules)
{
  // A stored date and time is in milliseconds: the day number times 86400000 plus the time of day.
  // The long double factor keeps the product, about 6.3e13, out of 32-bit integer arithmetic.
  const long double noon2000 = kDay2000 * kMSecsPerDay + 43200000;
  // The check refuses to lose a part: noon on a day goes neither into a date nor into a time, but
  // midnight goes into a date and a value of day 0 into a time. Best fit keeps the part the target
  // has. A time put into a date and time lands on day 693594: 59926521600000 + 43200000 =
  // 59926564800000. Text needs a day from 1 to 3652059 and a time from 0 to below 86400000, so the
  // rows just outside are refused.
  Check({
      {qvtDate, 693594, Field(qvtDateTime), dlaFail, 0, "59926521600000"},
      {qvtDate, kDay2000, Field(qvtDate), dlaFail, 0, "730120"},
      {qvtDateTime, noon2000, Field(qvtDate), dlaBestFit, 0, "730120"},
      {qvtDateTime, noon2000, Field(qvtDate), dlaFail, kRefused, ""},
      {qvtDateTime, kDay2000 * kMSecsPerDay, Field(qvtDate), dlaFail, 0, "730120"},
      {qvtDateTime, noon2000, Field(qvtTime), dlaFail, kRefused, ""},
      {qvtDateTime, noon2000, Field(qvtTime), dlaBestFit, 0, "43200000"},
      {qvtDateTime, 43200000, Field(qvtTime), dlaFail, 0, "43200000"},
      {qvtDateTime, kNaN, Field(qvtDate), dlaBestFit, kRefused, ""},
      {qvtDateTime, -kMSecsPerDay, Field(qvtTime), dlaBestFit, kRefused, ""},
      // A time has no day: best fit gives 1899-12-30.
      {qvtTime, 43200000, Field(qvtDate), dlaFail, kNoConverter, ""},
      {qvtTime, 43200000, Field(qvtDate), dlaBestFit, 0, "693594"},
      {qvtTime, 43200000, Field(qvtDateTime), dlaBestFit, 0, "59926564800000"},
      {qvtTime, 43200000, Field(qvtDateTime), dlaNull, kNoConverter, ""},
      {qvtDate, kDay2000, Field(qvtTime), dlaFail, kNoConverter, ""},
      {qvtDate, kDay2000, Field(qvtTime), dlaBestFit, 0, "0"},
      // Byte arrays of at least 8 units.
      {qvtTime, 1, Field(qvtByteArray, 4), dlaBestFit, kNoConverter, ""},
      {qvtDate, 0x01020304, Field(qvtByteArray, 8), dlaFail, 0, "04030201a5a5a5a5"},
      // What is no date or time of the years 1 to 9999 has no text.
      {qvtDate, 0, Field(qvtNullString, 20), dlaBestFit, kRefused, ""},
      {qvtDate, 3652060, Field(qvtNullString, 20), dlaFail, kRefused, ""},
      {qvtTime, -1, Field(qvtWideString, 20), dlaBestFit, kRefused, ""},
      {qvtTime, kMSecsPerDay, Field(qvtWideString, 20), dlaBestFit, kRefused, ""},
      {qvtDateTime, 43200000, Field(qvtShortString, 30), dlaBestFit, kRefused, ""},
      {qvtDateTime, -kInf, Field(qvtShortString, 30), dlaFail, kRefused, ""},
  });
}

TEST(FieldMappers, DateAndTimeTextUsesTheTargetLocalesFormats)
{
  // Fields of locale 0 are expected to use these system default formats. The expected texts come
  // from the platform's own functions, so the rows test which locale is chosen and not how each
  // format looks.
  const platform::TFormatSettings us = platform::GetLocaleFormatSettings(platform::LOCALE_SYSTEM_DEFAULT);
  const platform::TFormatSettings de = platform::GetLocaleFormatSettings(1031);
  const platform::TDateTime date = platform::EncodeDate(2000, 1, 1);
  // One-digit parts in this time and in the date above bring in the formats' rules for leading
  // zeros. 9:05:03 is 32400 + 300 + 3 = 32703 seconds, stored as 32703000.
  const platform::TDateTime time = platform::EncodeTime(9, 5, 3, 0);
  const platform::TDateTime late = platform::EncodeDate(2012, 12, 28) + platform::EncodeTime(23, 59, 59, 0);
  // The moment of late in stored form: 41271 days after 1899-12-30 is 2012-12-28, and 86399000
  // milliseconds is 23:59:59.
  const long double lateStored = (platform::DateDelta + 41271) * kMSecsPerDay + 86399000;
  // A month and a day of two digits each give the longest text of this date format, 10 characters,
  // and that length sets the capacities in the last rows.
  const std::string longest = test::Utf8(platform::DateToStr(late, us));
  // At midnight the text leaves out the time, so that row expects the date alone. With 10 units
  // the date passes, but the date and time is refused because its text is longer; with 9 units the
  // date is refused too.
  Check({
      {qvtDate, kDay2000, Field(qvtNullString, 30), dlaFail, 0, test::Utf8(platform::DateToStr(date, us))},
      {qvtDate, kDay2000, Field(qvtWideString, 30, 0, 1031), dlaFail, 0, test::Utf8(platform::DateToStr(date, de))},
      {qvtTime, 32703000, Field(qvtShortString, 30), dlaFail, 0, test::Utf8(platform::TimeToStr(time, us))},
      {qvtDateTime, lateStored, Field(qvtNullString, 40, 0, 1031), dlaFail, 0,
       test::Utf8(platform::DateTimeToStr(late, de))},
      {qvtDateTime, kDay2000 * kMSecsPerDay, Field(qvtNullString, 40), dlaFail, 0,
       test::Utf8(platform::DateToStr(date, us))},
      // A target shorter than the longest date text checks; one as long
      // shortens, which never cuts.
      {qvtDateTime, lateStored, Field(qvtNullString, static_cast<int32_t>(longest.size())), dlaFail, kRefused, ""},
      {qvtDate, platform::DateDelta + 41271, Field(qvtNullString, static_cast<int32_t>(longest.size())), dlaFail, 0,
       longest},
      {qvtDate, platform::DateDelta + 41271, Field(qvtNullString, static_cast<int32_t>(longest.size() - 1)),
       dlaFail, kRefused, ""},
  });
  // The boundary rows rest on this text. Under another system date format, its length need not be
  // that of the longest date, and the rows would test some other limit.
  ASSERT_EQ(longest, "12/28/2012");
}

TEST(FieldMappers, GuidsCopyOrWriteTheirRegistryText)
{
  // The first three groups are stored with the low byte first and the last eight bytes in reading
  // order, so 67 45 23 01 is printed as 01234567.
  const uint8_t guid[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::string text = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  struct TGuidCase {
    TFieldDef Target;
    std::string Shown;  // empty: no converter
  };
  // The text has 32 digits, 4 hyphens and 2 braces, 38 characters in all, and the raw value has 16
  // bytes. A target one unit short of either gets no converter, and an array of 17 keeps its last
  // byte as it was.
  const TGuidCase cases[] = {
      {Field(qvtGuid), "67452301ab89efcd0123456789abcdef"},
      {Field(qvtByteArray, 17), "67452301ab89efcd0123456789abcdefa5"},
      {Field(qvtByteArray, 15), ""},
      {Field(qvtNullString, 38), text},
      {Field(qvtNullString, 37), ""},
      {Field(qvtShortString, 40), text},
      {Field(qvtWideString, 38), text},
      {Field(qvtWideString, 37), ""},
  };
  for (const TGuidCase& c : cases) {
    // Both actions must give the same outcome: a GUID is not shortened even under best fit.
    for (TqvDataLossAction action : {dlaFail, dlaBestFit}) {
      TConversion conversion(qvtGuid, c.Target, action);
      ASSERT_EQ(conversion.HasConverter(), !c.Shown.empty()) << c.Target.Units;
      // Without a converter there is no routine to call, so the case ends with the check above.
      if (c.Shown.empty())
        continue;
      EXPECT_EQ(conversion.FromBytes(guid), 0);
      EXPECT_EQ(conversion.Show(), c.Shown);
    }
  }
}

}  // namespace
}  // namespace qvsdFieldMapper_test
}  // namespace quill
