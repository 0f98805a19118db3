// The numeric converters against references computed in wider arithmetic
// (__int128 and long double), over boundary and random values in both
// modes; the packed-decimal routines as the reference of BCD targets; and
// sweeps of special values and of the longest texts.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/schema/qvsdFmtBcd.h"
#include "tests/engine/foundation/schema/SchemaTestSupport.h"
#include "tests/engine/mappers/ConverterTestSupport.h"

namespace quill {
namespace qvsdFieldMapperModel_test {
namespace {

using test::TConversion;
using TWide = __int128;

constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;
// The types RangeOf has an answer for; the loops below take their bounds as test values for the
// other types as well.
constexpr TqvFieldType kIntegers[] = {qvtInt8, qvtInt16,   qvtInt32,   qvtInt64, qvtByte,
                                      qvtWord16, qvtWord32, qvtAutoInc, qvtRecRev};
constexpr TqvFieldType kFloats[] = {qvtSingle, qvtDouble, qvtExtended};
constexpr TqvDataLossAction kModes[] = {dlaFail, dlaBestFit};

test::TFieldDef Field(TqvFieldType aType, int32_t aUnits = 0, int32_t aDecimals = 0)
{
  return {u"T", aType, aUnits, aDecimals};
}

// Both bounds are inclusive. They are held in 128 bits so that a bound plus or minus one, or a
// 64-bit bound times 10000, does not overflow.
struct TRange {
  TWide Min, Max;
};

// Expects one of kIntegers: the default branch serves qvtWord32, qvtAutoInc and qvtRecRev, which
// share the unsigned 32-bit range, and would give that range to any other type too.
TRange RangeOf(TqvFieldType aType)
{
  switch (aType) {
    case qvtInt8: return {INT8_MIN, INT8_MAX};
    case qvtInt16: return {INT16_MIN, INT16_MAX};
    case qvtInt32: return {INT32_MIN, INT32_MAX};
    case qvtInt64: return {INT64_MIN, INT64_MAX};
    case qvtByte: return {0, UINT8_MAX};
    case qvtWord16: return {0, UINT16_MAX};
    default: return {0, UINT32_MAX};
  }
}

std::string PairName(TqvFieldType aSource, TqvFieldType aTarget, TqvDataLossAction aMode)
{
  return test::Utf8(qvFieldTypeToIdentifier(aSource)) + " -> " + test::Utf8(qvFieldTypeToIdentifier(aTarget)) + " " +
         test::Utf8(qvDataLossActionToName(aMode));
}

// Writes the decimal digits from the last to the first. The do loop runs once even for 0, which
// gives "0" instead of an empty text, and negating INT64_MIN is fine in 128 bits.
std::string Text(TWide aValue)
{
  if (aValue < 0)
    return "-" + Text(-aValue);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(aValue % 10)));
    aValue /= 10;
  } while (aValue != 0);
  return digits;
}

// The expectation of one conversion: a result and, for 0, the target value.
struct TExpected {
  TqvErrorCode Code;
  TWide Value;
};

// Compares the result code first and the value only for 0, since a refused conversion has no value
// to compare. The source travels as long double, so the integer and currency tests rely on that
// type holding 64-bit integers exactly. A failing ASSERT returns from this function alone; the
// caller's loop goes on with its next value.
void Expect(TConversion& aConversion, long double aSource, const TExpected& aExpected)
{
  ASSERT_TRUE(aConversion.HasConverter());
  const TqvErrorCode code = aConversion.FromNumber(aSource);
  ASSERT_EQ(code, aExpected.Code) << static_cast<double>(aSource);
  if (code == 0)
    ASSERT_EQ(aConversion.Show(), Text(aExpected.Value)) << static_cast<double>(aSource);
}

// Round to the nearest integer, halves to even, by comparing with the floor.
TWide RoundHalfEven(long double x)
{
  // Needs a finite x within the range of TWide. For 2.5 the floor is 2 and even, so 2 stays; for
  // -2.5 the floor is -3 and odd, so the result is -2.
  const long double f = std::floor(x);
  const long double d = x - f;
  const TWide r = static_cast<TWide>(f);
  if (d < 0.5L)
    return r;
  if (d > 0.5L)
    return r + 1;
  // The remainder of an odd negative number is -1, which is why the test is against 0 and not
  // against 1.
  return (r % 2 == 0) ? r : r + 1;
}

// Boundary values of every integer type, and random values of aType.
std::vector<TWide> IntegerValues(TqvFieldType aType)
{
  const TRange own = RangeOf(aType);
  std::vector<TWide> values = {0, 1, -1, 7, 10, 255, 256};
  // One step to either side of each bound covers the last value that fits and the first that does
  // not, for each target type.
  for (TqvFieldType t : kIntegers)
    for (TWide bound : {RangeOf(t).Min, RangeOf(t).Max})
      for (TWide delta : {-1, 0, 1})
        values.push_back(bound + delta);
  // The seed depends on the type alone, so each run sees the same values and a failure can be
  // repeated.
  std::mt19937_64 random(static_cast<uint64_t>(aType) * 7919);
  for (int i = 0; i < 200; ++i) {
    // Choosing the bit count first spreads the values over all magnitudes; plain 64-bit random
    // numbers would nearly always be too large for the narrow targets.
    const int bits = 1 + static_cast<int>(random() % 64);
    values.push_back(static_cast<TWide>(static_cast<int64_t>(random() >> (64 - bits))) * (i % 2 ? -1 : 1));
  }
  // A source field cannot hold values outside its own range, so they are dropped here: -1 stays
  // for qvtInt8 but goes for qvtByte.
  std::erase_if(values, [&](TWide v) { return v < own.Min || v > own.Max; });
  return values;
}

TEST(FieldMapperModel, IntegerIntoIntegerMatchesWideArithmetic)
{
  for (TqvFieldType s : kIntegers)
    for (TqvFieldType t : kIntegers)
      for (TqvDataLossAction mode : kModes) {
        SCOPED_TRACE(PairName(s, t, mode));
        TConversion conversion(s, Field(t), mode);
        const TRange range = RangeOf(t);
        for (TWide v : IntegerValues(s)) {
          // The value 300 into qvtByte does not fit: best fit expects the clamped 255, checking
          // expects the refusal.
          const bool fits = v >= range.Min && v <= range.Max;
          const TWide clamped = v < range.Min ? range.Min : (v > range.Max ? range.Max : v);
          Expect(conversion, static_cast<long double>(v),
                 mode == dlaBestFit || fits ? TExpected{0, clamped} : TExpected{kRefused, 0});
        }
      }
}

// Values around every integer bound and the rounding points, special values
// and random values of all magnitudes, as values of aType.
std::vector<long double> FloatValues(TqvFieldType aType)
{
  constexpr long double inf = std::numeric_limits<long double>::infinity();
  std::vector<long double> values = {0.0L,  -0.0L, 0.5L, -0.5L, 1.5L,  2.5L, -2.5L, 1e-300L, -1e-17L, 1e-17L,
                                     1e20L, inf,   -inf, 1e30L, -1e30L, 0x1p63L, -0x1p63L, 0x1p64L, 0x1p32L};
  // The quarter steps around each bound test whether range check and rounding agree there: 255.25
  // would round to 255 but already lies above the maximum of qvtByte.
  for (TqvFieldType t : kIntegers)
    for (TWide bound : {RangeOf(t).Min, RangeOf(t).Max})
      for (long double delta : {-1.0L, -0.75L, -0.5L, -0.25L, 0.0L, 0.25L, 0.5L, 0.75L, 1.0L})
        values.push_back(static_cast<long double>(bound) + delta);
  std::mt19937_64 random(static_cast<uint64_t>(aType));
  // The exponents run from -8 to 22, so the values reach from far below one half to beyond the
  // 64-bit range.
  std::uniform_real_distribution<double> exponent(-8, 22), mantissa(-1, 1);
  for (int i = 0; i < 400; ++i)
    values.push_back(std::pow(10.0L, static_cast<long double>(exponent(random))) * mantissa(random));
  // Rounding to the source type must come before the reference is computed, which then sees the
  // number the field really holds. As a float 2147483647 becomes 2147483648, which is outside
  // qvtInt32.
  for (long double& v : values) {
    if (aType == qvtSingle)
      v = static_cast<float>(v);
    else if (aType == qvtDouble)
      v = static_cast<double>(v);
  }
  values.push_back(std::numeric_limits<long double>::quiet_NaN());
  return values;
}

// Builds one converter per pair of types and mode and drives it with the values of FloatValues,
// NaN and infinities among them.
TEST(FieldMapperModel, FloatingPointIntoIntegerMatchesWideArithmetic)
{
  for (TqvFieldType s : kFloats)
    for (TqvFieldType t : kIntegers)
      for (TqvDataLossAction mode : kModes) {
        SCOPED_TRACE(PairName(s, t, mode));
        TConversion conversion(s, Field(t), mode);
        const TRange range = RangeOf(t);
        const long double lo = static_cast<long double>(range.Min), hi = static_cast<long double>(range.Max);
        for (long double x : FloatValues(s)) {
          if (mode == dlaBestFit) {
            // Not at least the minimum (NaN included) gives the minimum.
            const TWide value = !(x >= lo) ? range.Min : (x > hi ? range.Max : RoundHalfEven(x));
            // RoundHalfEven is reached just for x between the bounds; casting NaN or an infinity
            // to an integer would be undefined.
            Expect(conversion, x, {0, value});
          } else {
            // A distance of up to 1e-16 from a whole number counts as no loss: 1e-17 is accepted
            // as 0, 0.25 is refused. The range is tested on x itself, so -1e-17 is refused for
            // unsigned targets.
            const bool integral = std::isfinite(x) && std::fabs(x - std::trunc(x)) <= 1e-16L;
            Expect(conversion, x,
                   x >= lo && x <= hi && integral ? TExpected{0, RoundHalfEven(x)} : TExpected{kRefused, 0});
          }
        }
      }
}

TEST(FieldMapperModel, CurrencyIntoIntegerMatchesWideArithmetic)
{
  std::vector<TWide> values = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, 0};
  // Currency is stored in ten-thousandths, so 10000 is one whole unit and 5000 the rounding point.
  // The sums are formed in TWide and dropped if a currency cannot hold them, which removes those
  // at the bounds of qvtInt64.
  for (TqvFieldType t : kIntegers)
    for (TWide bound : {RangeOf(t).Min, RangeOf(t).Max})
      for (TWide delta : {-10001, -10000, -5001, -5000, -4999, -1, 0, 1, 4999, 5000, 5001, 10000})
        if (bound * 10000 + delta >= INT64_MIN && bound * 10000 + delta <= INT64_MAX)
          values.push_back(bound * 10000 + delta);
  std::mt19937_64 random(42);
  // Shifting the signed number right by 0 to 63 bits keeps its sign and varies its magnitude.
  for (int i = 0; i < 300; ++i)
    values.push_back(static_cast<int64_t>(random()) >> (random() % 64));
  for (TqvFieldType t : kIntegers)
    for (TqvDataLossAction mode : kModes) {
      SCOPED_TRACE(PairName(qvtCurrency, t, mode));
      TConversion conversion(qvtCurrency, Field(t), mode);
      const TRange range = RangeOf(t);
      for (TWide s : values) {
        const bool inRange = s >= range.Min * 10000 && s <= range.Max * 10000;
        // The quotient is cut toward zero, so the remainder taken from it has the sign of s.
        const TWide q = s >= 0 ? s / 10000 : -((-s) / 10000);
        const TWide r = s - q * 10000, half = r < 0 ? -r : r;
        // Halves go to the even neighbour: 25000 gives 2, and -15000 has q -1 and a half, so it
        // gives -2. The direction comes from s because q may be 0 and carry no sign, as for -7000,
        // which rounds to -1.
        const TWide rounded = half > 5000 || (half == 5000 && q % 2 != 0) ? q + (s < 0 ? -1 : 1) : q;
        // Best fit rounds within the range and takes the nearer bound outside it; checking accepts
        // whole units within the range and refuses the rest.
        if (mode == dlaBestFit)
          Expect(conversion, static_cast<long double>(s),
                 {0, s < range.Min * 10000 ? range.Min : (s > range.Max * 10000 ? range.Max : rounded)});
        else
          Expect(conversion, static_cast<long double>(s), inRange && r == 0 ? TExpected{0, q} : TExpected{kRefused, 0});
      }
    }
}

// The largest stored value a BCD target of precision P and scale S holds.
TWide LargestBcd(int32_t aPrecision, int32_t aScale)
{
  // The step is one unit of the last decimal in ten-thousandths and the limit is the first value
  // with too many integer digits. For BCD(4,2) they are 100 and 1000000, so the largest value is
  // 999900, that is 99.99. With 16 integer digits the limit is 10^20, beyond 64 bits, and the
  // largest multiple of the step that a currency can hold takes its place.
  TWide step = 1, limit = 1;
  for (int i = 0; i < 4 - aScale; ++i)
    step *= 10;
  for (int i = 0; i < aPrecision - aScale + 4; ++i)
    limit *= 10;
  const TWide inRange = TWide(INT64_MAX) / step * step;
  return limit - step < inRange ? limit - step : inRange;
}

TEST(FieldMapperModel, BcdTargetsMatchThePackedDecimalRoutines)
{
  std::mt19937_64 random(7);
  // Each scale is paired with 1 to 16 integer digits, so that the later precisions pass what a
  // 64-bit currency can hold and the smaller ones are limited by their digits.
  for (int32_t scale = 0; scale <= 4; ++scale)
    for (int32_t precision = scale + 1; precision <= scale + 16; ++precision) {
      SCOPED_TRACE(testing::Message() << "BCD(" << precision << "," << scale << ")");
      TConversion check(qvtCurrency, Field(qvtBCD, precision, scale), dlaFail);
      TConversion bestFit(qvtCurrency, Field(qvtBCD, precision, scale), dlaBestFit);
      TConversion fromDouble(qvtDouble, Field(qvtBCD, precision, scale), dlaFail);
      for (int i = 0; i < 200; ++i) {
        const int64_t s = static_cast<int64_t>(random()) >> (random() % 64);
        // The reference: the value aligned as a packed decimal of the
        // target's digits, the lost digits reported, then read back.
        platform::TBcd aligned;
        const int lost = CurrencyToScaledBcd(aligned, precision, scale, platform::Currency::FromScaled(s));
        platform::Currency back;
        const bool stored = BcdToCurrency(aligned, back);
        const TWide largest = LargestBcd(precision, scale);
        // Checking demands that no digit was lost, integer or decimal, and that the aligned value
        // can be read back as a currency.
        Expect(check, static_cast<long double>(s),
               lost == 0 && stored ? TExpected{0, back.Scaled} : TExpected{kRefused, 0});
        // Losing only decimals still yields the value the routines read back. Losing integer
        // digits, or failing to read back, yields the largest value with the sign of s: 123.4567
        // into BCD(4,2) becomes 99.99.
        Expect(bestFit, static_cast<long double>(s),
               {0, (lost & qvBcdIntegerLost) || !stored ? (s < 0 ? -largest : largest) : TWide(back.Scaled)});
        // A double whose text has no exponent: DoubleToBcd and ScaleBcd.
        const double x = static_cast<double>(s) / 10000.0;
        // Zero falls outside these limits too and is not tried from a double here.
        if (std::fabs(x) >= 1e-4 && std::fabs(x) < 1e14) {
          platform::TBcd fromText, scaled;
          DoubleToBcd(x, fromText);
          const int lostDigits = ScaleBcd(fromText, scaled, precision, scale);
          // This overwrites the currency read back above, so both expectations that use it have to
          // come first.
          const bool fits = BcdToCurrency(scaled, back);
          Expect(fromDouble, x, lostDigits == 0 && fits ? TExpected{0, back.Scaled} : TExpected{kRefused, 0});
        }
      }
    }
}

// Every floating-point and currency converter with NaN, infinities,
// subnormal and huge values: a result of 0 or 10002, nothing written past
// the target field (checked by TConversion), nothing undefined (run under
// UBSan).
TEST(FieldMapperModel, SpecialValuesPassEveryFloatingPointConverterCleanly)
{
  // Short and long targets of the same type stand side by side, such as strings of 1 and 40
  // characters, so that the same value meets both a target with little room and one with plenty.
  const std::vector<test::TFieldDef> targets = {
      Field(qvtBoolean),       Field(qvtInt8),         Field(qvtInt16),        Field(qvtInt32),
      Field(qvtInt64),         Field(qvtByte),         Field(qvtWord16),       Field(qvtWord32),
      Field(qvtAutoInc),       Field(qvtRecRev),       Field(qvtSingle),       Field(qvtDouble),
      Field(qvtExtended),      Field(qvtCurrency),     Field(qvtBCD, 10, 2),   Field(qvtBCD, 20, 4),
      Field(qvtBCD, 1, 0),     Field(qvtByteArray, 16), Field(qvtChar),        Field(qvtWideChar),
      Field(qvtNullString, 1), Field(qvtNullString, 40), Field(qvtShortString, 3), Field(qvtWideString, 2),
      Field(qvtWideString, 40)};
  for (TqvFieldType s : {qvtSingle, qvtDouble, qvtExtended}) {
    std::vector<long double> values;
    // Takes the limits of the source's own floating-point type, so that subnormals and maxima are
    // extreme for that type and are not rounded away on storing.
    auto add = [&](auto aLimits) {
      using L = decltype(aLimits);
      using T = decltype(L::max());
      for (T v : {L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), L::denorm_min(), -L::denorm_min(),
                  L::min(), -L::min(), L::max(), -L::max(), L::epsilon(), static_cast<T>(L::max() / 3)})
        values.push_back(v);
    };
    if (s == qvtSingle)
      add(std::numeric_limits<float>());
    else if (s == qvtDouble)
      add(std::numeric_limits<double>());
    else
      add(std::numeric_limits<long double>());
    for (const test::TFieldDef& target : targets)
      for (TqvDataLossAction mode : kModes) {
        TConversion conversion(s, target, mode);
        ASSERT_TRUE(conversion.HasConverter());
        for (long double v : values) {
          // The value written is not compared, just the result code; with kFail as with kFit both
          // codes are allowed.
          const TqvErrorCode code = conversion.FromNumber(v);
          EXPECT_TRUE(code == 0 || code == kRefused) << code;
        }
      }
  }
  for (const test::TFieldDef& target : targets)
    for (TqvDataLossAction mode : kModes) {
      TConversion conversion(qvtCurrency, target, mode);
      // These are stored currency integers: the two 64-bit bounds, the smallest negative step and
      // zero.
      for (long double s : {-9223372036854775807.0L - 1, 9223372036854775807.0L, -1.0L, 0.0L}) {
        const TqvErrorCode code = conversion.FromNumber(s);
        EXPECT_TRUE(code == 0 || code == kRefused) << code;
      }
    }
}

// In checking mode a text converter writes the whole text or refuses it
// with 10002, for values with the longest texts, at every target length.
TEST(FieldMapperModel, CheckingModeWritesWholeTextsOrRefuses)
{
  const long double day = 86400000.0L;
  // The values are in the form FromNumber expects: currency in ten-thousandths, times in
  // milliseconds, and date-times as the day number times the milliseconds of a day plus the time.
  struct TSource {
    TqvFieldType Type;
    std::vector<long double> Values;
  };
  const TSource sources[] = {
      {qvtInt8, {-128, 127, 5}},
      {qvtInt64, {-9223372036854775807.0L - 1, 9223372036854775807.0L}},
      {qvtWord32, {4294967295.0L}},
      {qvtSingle, {-1.2345678e-5f, -3.4028235e38f, -1.17549435e-38f, 1.4e-45f}},
      {qvtDouble, {-1.23456789012345e-5, -1.23456789012345e-300, -1.7976931348623157e308, 0.1}},
      {qvtExtended, {-1.23456789012345e-4000L, 1.1e4932L, -1.23456789012345e-5L}},
      {qvtCurrency, {-9223372036854775807.0L, 12345678901234.5678L * 10000, 1}},
      {qvtDate, {3652056, 1, 693594}},
      {qvtTime, {86399999, 0, 36000000}},
      {qvtDateTime, {3652056 * day + 86399999, 693594 * day, 1 * day + 1}},
  };
  for (const TSource& source : sources)
    for (TqvFieldType target : {qvtNullString, qvtShortString, qvtWideString}) {
      SCOPED_TRACE(test::Utf8(qvFieldTypeToIdentifier(source.Type)) + " -> " +
                   test::Utf8(qvFieldTypeToIdentifier(target)));
      // The whole texts, from a target that holds every one.
      TConversion whole(source.Type, Field(target, 60), dlaFail);
      // The texts keep the order of the source's values, so the index i below pairs each with its
      // number.
      std::vector<std::string> texts;
      for (long double v : source.Values) {
        ASSERT_EQ(whole.FromNumber(v), 0);
        texts.push_back(whole.Show());
      }
      for (int32_t units = 1; units <= 26; ++units) {
        TConversion conversion(source.Type, Field(target, units), dlaFail);
        for (size_t i = 0; i < texts.size(); ++i) {
          const TqvErrorCode code = conversion.FromNumber(source.Values[i]);
          // The size counts bytes and the field's length counts characters, which agree as long as
          // these texts are plain ASCII. The text "-128" is refused at lengths 1 to 3 and written
          // whole from 4 on.
          if (texts[i].size() <= static_cast<size_t>(units)) {
            ASSERT_EQ(code, 0) << units << " " << texts[i];
            ASSERT_EQ(conversion.Show(), texts[i]) << units;
          } else {
            ASSERT_EQ(code, kRefused) << units << " " << texts[i];
            // A refusal must not leave the beginning of a text behind, since a cut number can
            // still look like a valid one.
            ASSERT_TRUE(conversion.Untouched());
          }
        }
      }
    }
}

}  // namespace
}  // namespace qvsdFieldMapperModel_test
}  // namespace quill
