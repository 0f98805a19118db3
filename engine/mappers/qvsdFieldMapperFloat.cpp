/*
 * Converts single, double, extended and currency values, one field value per call, into the stored
 * form of the target field. GetConverter picks the routine once per field pair, so a run calls it
 * through a plain pointer. Integer, floating-point, boolean, currency and byte-array targets use
 * routines without state; character, BCD and text targets need a mapper instance, whose
 * constructor fills Target and passes its address as the routine's data. Best-fit routines clamp
 * or round, while their checking twins return kRefused for a value that does not fit. The second
 * half repeats this for currency in integer arithmetic on the value x 10,000.
 */
#include "engine/mappers/qvsdFieldMapperFloat.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/Currency.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_MAPPER_OF(TqvFloatMapper, qvtSingle, "TqvSingleMapper")
QV_IMPLEMENT_MAPPER_OF(TqvFloatMapper, qvtDouble, "TqvDoubleMapper")
QV_IMPLEMENT_MAPPER_OF(TqvFloatMapper, qvtExtended, "TqvExtendedMapper")
QV_IMPLEMENT_CLASS_META(TqvCurrencyMapper, TqvBaseFieldMapper, TqvFieldMapperClass, &TqvCurrencyMapper::GetConverter)

void TqvNumberTextTarget::Init(TqvFieldDescriptor* aTargetField)
{
  // All three parts are set up whatever the target type is. The constructors call this first,
  // because the choice of routine already reads the decimal separator and the text capacity.
  Settings = qvFieldFormatSettings(aTargetField);
  Text.Init(aTargetField);
  Bcd.Init(aTargetField);
}

namespace {

// The largest stored value of the currency types.
constexpr int64_t kCurrencyMax = INT64_MAX;

// aData is the &Target that a mapper constructor put into the converter. The cast holds just for
// routines chosen through TInstanceRoutines; the class routines ignore their data pointer.
TqvNumberTextTarget& TargetOf(void* aData)
{
  return *static_cast<TqvNumberTextTarget*>(aData);
}

// The routines of the targets an instance serves, and the choice among
// them: the character, BCD and text forms, checking or not; checking mode
// takes the shortening text routine where the longest text of the source
// fits.
struct TInstanceRoutines {
  // Both constructors fill these by position, and all six have the same type, so a changed order
  // here would swap routines without a compile error.
  TqvFieldMapperRoutine CharCheck, Char, BcdCheck, Bcd, TextCheck, Text;

  // The default branch takes each type that is not a character or BCD type as text. If the target
  // holds the longest text, nothing can be cut off, so the shortening routine gives the same
  // result as the checking one: a double needs 22 units, so a target with room for 22 gets Text
  // and one with room for 10 gets TextCheck.
  TqvFieldMapperRoutine Choose(const TqvNumberTextTarget& aTarget, TqvFieldType aTargetType, bool aCheck,
                               std::u16string_view aLongest) const
  {
    switch (aTargetType) {
      case qvtChar:
      case qvtWideChar: return aCheck ? CharCheck : Char;
      case qvtBCD: return aCheck ? BcdCheck : Bcd;
      default: return !aCheck || aTarget.Text.AlwaysFits(aTarget.Text.Measure(aLongest)) ? Text : TextCheck;
    }
  }
};

// ---------------------------------------------------------------------------
// Floating-point source S, read as long double (which holds every value of
// the three formats exactly)

template <TqvFieldType S>
long double Value(const uint8_t* aSource) noexcept
{
  return static_cast<long double>(Load<S>(aSource));
}

// The first test is written as a negated >= because NaN fails each comparison and so takes the
// minimum. Both bounds are tested before the cast, since converting an out-of-range value to
// int64_t is undefined. Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToInteger(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const long double x = Value<S>(aSource);
  int64_t v;
  if (!(x >= static_cast<long double>(kMin<T>)))
    v = kMin<T>;
  else if (x > static_cast<long double>(kMax<T>))
    v = kMax<T>;
  else
    v = static_cast<int64_t>(RoundHalfEven(x));
  Store<T>(aTarget, static_cast<TStoredType<T>>(v));
  return kFits;
}

template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToIntegerCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const long double x = Value<S>(aSource);
  // The negated range test also refuses NaN and the infinities, and it keeps the cast below within
  // int64_t. A value such as 3.5 is in range but refused as not integral.
  if (!(x >= static_cast<long double>(kMin<T>) && x <= static_cast<long double>(kMax<T>)) || !IsIntegral(x))
    return kRefused;
  Store<T>(aTarget, static_cast<TStoredType<T>>(static_cast<int64_t>(RoundHalfEven(x))));
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToBoolean(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The tolerance is that of the source format: a single of 0.00001 lies within 1e-4 of zero and
  // gives 0, while 0.5 and -1 give 255.
  aTarget[0] = IsNear(Value<S>(aSource), 0, kResolution<S>) ? 0 : 255;
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToBooleanCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // Stricter than ToBoolean: 0.5 and -1 are refused here, and the target byte is then left
  // unwritten.
  const long double x = Value<S>(aSource);
  if (IsNear(x, 0, kResolution<S>))
    aTarget[0] = 0;
  else if (IsNear(x, 1, kResolution<S>))
    aTarget[0] = 255;
  else
    return kRefused;
  return kFits;
}

// Into the same or a wider format: exact.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToFloat(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  Store<T>(aTarget, static_cast<TStoredType<T>>(Load<S>(aSource)));
  return kFits;
}

// Into a narrower format.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToNarrowerFloat(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The limit is applied before the cast, which could not represent a larger magnitude. A double
  // of -1e300 becomes the lowest finite single, about -3.4e38, and an infinity is limited
  // likewise. NaN is not greater than the limit and passes through.
  constexpr long double largest = std::numeric_limits<TStoredType<T>>::max();
  const long double x = Value<S>(aSource);
  Store<T>(aTarget, static_cast<TStoredType<T>>(std::fabs(x) > largest ? std::copysign(largest, x) : x));
  return kFits;
}

template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToNarrowerFloatCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  constexpr long double largest = std::numeric_limits<TStoredType<T>>::max();
  // Without the lower limit a tiny value could turn into zero unnoticed: 1e-50 is refused for a
  // single, while zero itself is let through. Lost digits alone are no reason to refuse, so a
  // double of 0.1 is stored as the nearest single.
  constexpr long double smallest = std::numeric_limits<TStoredType<T>>::denorm_min();
  const long double x = Value<S>(aSource);
  if (std::fabs(x) > largest || (x != 0 && std::fabs(x) < smallest))
    return kRefused;
  Store<T>(aTarget, static_cast<TStoredType<T>>(x));
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToCurrency(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // Scaling comes first, so the rounding falls on the fourth decimal: 1.23456 gives 12,345.6 and
  // is stored as 12,346, which is 1.2346. The lower bound is -kCurrencyMax, one above INT64_MIN,
  // so the range is symmetric; NaN ends there too.
  const long double e = Value<S>(aSource) * 10000.0L;
  int64_t v;
  if (!(e >= -static_cast<long double>(kCurrencyMax)))
    v = -kCurrencyMax;
  else if (e > static_cast<long double>(kCurrencyMax))
    v = kCurrencyMax;
  else
    v = static_cast<int64_t>(RoundHalfEven(e));
  Store<qvtCurrency>(aTarget, v);
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToCurrencyCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The value is kept in its own format because exactness is judged at that precision. A double
  // 0.1 is not exactly one tenth, yet it scales to 1,000, whose tenth-thousandth is the same
  // double, so it is accepted. 0.12345 scales to about 1,234.5, and no whole number near it gives
  // the value back, so it is refused.
  const TStoredType<S> value = Load<S>(aSource);
  const long double e = static_cast<long double>(value) * 10000.0L;
  if (!(e >= -static_cast<long double>(kCurrencyMax) && e <= static_cast<long double>(kCurrencyMax)))
    return kRefused;
  const long double rounded = RoundHalfEven(e);
  if (!ScaledIsExact<S>(value, rounded))
    return kRefused;
  Store<qvtCurrency>(aTarget, static_cast<int64_t>(rounded));
  return kFits;
}

template <TqvFieldType S, bool Check>
TqvErrorCode ToBcd(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // The conversion to a decimal can fail before the mode matters, so the best-fit form can return
  // kRefused as well.
  TqvDecimalValue value;
  if (!TqvDecimalValue::FromFloat(Value<S>(aSource), value))
    return kRefused;
  return TargetOf(aData).Bcd.Fit(value, Check, aTarget);
}

template <TqvFieldType S>
TqvErrorCode ToChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvNumberTextTarget& target = TargetOf(aData);
  char16_t text[platform::FloatTextCapacity];
  // The whole text is made although one character is kept, so the sign counts: -5 gives "-", 12.5
  // gives "1".
  platform::FloatToText(text, Value<S>(aSource), target.Settings);
  target.Text.WriteChar(text[0], aTarget);
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToCharCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // The comparison is exact, without the tolerance of the boolean routines: 7 gives "7", while
  // 7.5, 10 and -1 are refused. NaN fails the range test, which also keeps the cast to int in
  // bounds.
  const long double x = Value<S>(aSource);
  if (!(x >= 0 && x <= 9) || x != std::trunc(x))
    return kRefused;
  TargetOf(aData).Text.WriteChar(static_cast<char16_t>(u'0' + static_cast<int>(x)), aTarget);
  return kFits;
}

template <TqvFieldType S, bool Shorten>
TqvErrorCode ToText(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvNumberTextTarget& target = TargetOf(aData);
  char16_t text[platform::FloatTextCapacity];
  // The length goes on with the buffer, so Write does not depend on a terminator. Its result is
  // returned as it is, so a text too long for the target can fail the value when Shorten is false.
  const size_t n = platform::FloatToText(text, Value<S>(aSource), target.Settings);
  return target.Text.Write({text, n}, Shorten, aTarget);
}

// The longest text FloatToText gives for a value of S: a sign and 15
// significant digits either after "0" and four zeros in fixed notation or
// with an exponent of the format's most digits.
template <TqvFieldType S>
std::u16string LongestText(char16_t aSeparator)
{
  // Only the length matters, not the digits. The fixed form has 22 units; the scientific one has
  // 21 for single, 22 for double and 23 for extended, whose exponent has four digits.
  constexpr const char16_t* exponent = S == qvtSingle ? u"E-45" : (S == qvtDouble ? u"E-324" : u"E-4951");
  const std::u16string fixed = std::u16string(u"-0") + aSeparator + u"0000123456789012345";
  const std::u16string scientific = std::u16string(u"-1") + aSeparator + u"23456789012345" + exponent;
  return fixed.size() >= scientific.size() ? fixed : scientific;
}

// Returns nullptr for a target without a stateless routine, among them the character, BCD and text
// types, which the instance serves. Each helper gives nullptr for a type outside its family, and
// the search then goes on.
template <TqvFieldType S>
TqvFieldMapperRoutine FloatClassRoutine(TqvFieldDescriptor* aTargetField, bool aCheck)
{
  const TqvFieldType target = aTargetField->GetType();
  if (TqvFieldMapperRoutine routine = ForIntegerType(target, [aCheck](auto t) -> TqvFieldMapperRoutine {
        // The target type arrives as a compile-time constant in the type of t, so each pair of
        // formats gets its own routine and no type is tested per record.
        constexpr TqvFieldType T = decltype(t)::value;
        return aCheck ? &ToIntegerCheck<S, T> : &ToInteger<S, T>;
      }))
    return routine;
  if (TqvFieldMapperRoutine routine = ForFloatType(target, [aCheck](auto t) -> TqvFieldMapperRoutine {
        // The stored sizes 4, 8 and 10 order the formats by range and precision. Into an equal or
        // larger one nothing can be lost, so ToFloat serves both modes.
        constexpr TqvFieldType T = decltype(t)::value;
        if constexpr (kStoredSize<T> >= kStoredSize<S>)
          return &ToFloat<S, T>;
        else
          return aCheck ? &ToNarrowerFloatCheck<S, T> : &ToNarrowerFloat<S, T>;
      }))
    return routine;
  switch (target) {
    case qvtBoolean: return aCheck ? &ToBooleanCheck<S> : &ToBoolean<S>;
    case qvtCurrency: return aCheck ? &ToCurrencyCheck<S> : &ToCurrency<S>;
    // A byte array shorter than the source value gets no routine rather than a truncated copy.
    case qvtByteArray: return aTargetField->GetUnits() < kStoredSize<S> ? nullptr : &CopyBytes<kStoredSize<S>>;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Currency source: s, the value x 10,000

int64_t Scaled(const uint8_t* aSource) noexcept
{
  // Also reads qvtBCD sources, which hold the same scaled integer.
  return Load<qvtCurrency>(aSource);
}

// s / 10,000 rounded to the nearest integer, halves to even.
int64_t RoundScaled(int64_t s) noexcept
{
  // Division truncates toward zero and the remainder takes the sign of s, so rounding up in
  // magnitude means a step away from zero. 25,000 gives q = 2 with a remainder of 5,000 and stays
  // at 2, as 2 is even; 35,000 goes from 3 to 4, and -35,000 from -3 to -4. Working on integers
  // keeps digits that a double could lose.
  int64_t q = s / 10000;
  const int64_t r = s % 10000;
  const int64_t half = r < 0 ? -r : r;
  if (half > 5000 || (half == 5000 && (q & 1) != 0))
    q += s < 0 ? -1 : 1;
  return q;
}

// Scaling the bounds of qvtInt64 would overflow. They are not needed either, since s / 10,000 fits
// that type for each possible s.
template <TqvFieldType T>
constexpr int64_t kScaledMin = T == qvtInt64 ? INT64_MIN : kMin<T> * 10000;
template <TqvFieldType T>
constexpr int64_t kScaledMax = T == qvtInt64 ? INT64_MAX : kMax<T> * 10000;

template <TqvFieldType T>
TqvErrorCode CurrencyToInteger(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t s = Scaled(aSource);
  // The clamp is decided on the scaled value, so rounding cannot step over a bound afterwards.
  // With a maximum of 32,767 the limit is 327,670,000; an s of 327,676,000 (32,767.6) is above it
  // and gives 32,767, not 32,768.
  const int64_t v = s < kScaledMin<T> ? kMin<T> : (s > kScaledMax<T> ? kMax<T> : RoundScaled(s));
  Store<T>(aTarget, static_cast<TStoredType<T>>(v));
  return kFits;
}

template <TqvFieldType T>
TqvErrorCode CurrencyToIntegerCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t s = Scaled(aSource);
  // A remainder of either sign means a fraction, so 15,000 and -15,000 are refused. After this
  // test the division is exact and needs no rounding.
  if (s < kScaledMin<T> || s > kScaledMax<T> || s % 10000 != 0)
    return kRefused;
  Store<T>(aTarget, static_cast<TStoredType<T>>(s / 10000));
  return kFits;
}

TqvErrorCode CurrencyToBoolean(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  aTarget[0] = Scaled(aSource) != 0 ? 255 : 0;
  return kFits;
}

TqvErrorCode CurrencyToBooleanCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // No tolerance is needed on integers. -10,000 (-1) is refused, although CurrencyToBoolean turns
  // it into 255.
  const int64_t s = Scaled(aSource);
  if (s != 0 && s != 10000)
    return kRefused;
  aTarget[0] = s != 0 ? 255 : 0;
  return kFits;
}

template <TqvFieldType T>
TqvErrorCode CurrencyToFloat(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // Serves both modes: the largest magnitude is about 9.2e14, well within the range of a single,
  // so just low digits can be rounded away. The division is done in long double and narrowed once
  // at the end.
  Store<T>(aTarget, static_cast<TStoredType<T>>(static_cast<long double>(Scaled(aSource)) / 10000.0L));
  return kFits;
}

template <bool Check>
TqvErrorCode CurrencyToBcd(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // Unlike a floating-point source, a scaled integer is always a finite decimal, so a refusal can
  // come just from Fit.
  return TargetOf(aData).Bcd.Fit(TqvDecimalValue::FromCurrency(Scaled(aSource)), Check, aTarget);
}

// aText must have room for CurrTextCapacity characters. The scaled value is passed on as an
// integer, so no digit is lost on the way to the text.
size_t CurrencyText(const TqvNumberTextTarget& aTarget, const uint8_t* aSource, char16_t* aText)
{
  return platform::CurrToText(aText, platform::Currency::FromScaled(Scaled(aSource)), aTarget.Settings);
}

TqvErrorCode CurrencyToChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvNumberTextTarget& target = TargetOf(aData);
  char16_t text[platform::CurrTextCapacity];
  // The length is not needed, as just the first character is used: -5 gives "-".
  CurrencyText(target, aSource, text);
  target.Text.WriteChar(text[0], aTarget);
  return kFits;
}

TqvErrorCode CurrencyToCharCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t s = Scaled(aSource);
  // 90,000 stands for 9, the largest single digit: 70,000 gives "7", while 75,000 (7.5) and
  // 100,000 (10) are refused.
  if (s < 0 || s > 90000 || s % 10000 != 0)
    return kRefused;
  TargetOf(aData).Text.WriteChar(static_cast<char16_t>(u'0' + s / 10000), aTarget);
  return kFits;
}

template <bool Shorten>
TqvErrorCode CurrencyToText(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  TqvNumberTextTarget& target = TargetOf(aData);
  char16_t text[platform::CurrTextCapacity];
  const size_t n = CurrencyText(target, aSource, text);
  return target.Text.Write({text, n}, Shorten, aTarget);
}

// The mode matters just for integer and boolean targets. Floating-point targets have one routine
// for both modes, and currency and byte-array targets take the 8 bytes unchanged.
TqvFieldMapperRoutine CurrencyClassRoutine(TqvFieldDescriptor* aTargetField, bool aCheck)
{
  const TqvFieldType target = aTargetField->GetType();
  if (TqvFieldMapperRoutine routine = ForIntegerType(target, [aCheck](auto t) -> TqvFieldMapperRoutine {
        constexpr TqvFieldType T = decltype(t)::value;
        return aCheck ? &CurrencyToIntegerCheck<T> : &CurrencyToInteger<T>;
      }))
    return routine;
  if (TqvFieldMapperRoutine routine = ForFloatType(
          target, [](auto t) -> TqvFieldMapperRoutine { return &CurrencyToFloat<decltype(t)::value>; }))
    return routine;
  switch (target) {
    case qvtBoolean: return aCheck ? &CurrencyToBooleanCheck : &CurrencyToBoolean;
    case qvtCurrency: return &CopyBytes<8>;
    case qvtByteArray: return aTargetField->GetUnits() < 8 ? nullptr : &CopyBytes<8>;
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvFloatMapper

template <TqvFieldType S>
TqvFloatMapper<S>::TqvFloatMapper(TqvFieldDescriptor*, TqvFieldDescriptor* aTargetField,
                                  TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  // Has to precede the choice below, which reads Target.
  Target.Init(aTargetField);
  const TInstanceRoutines routines = {&ToCharCheck<S>,  &ToChar<S>,       &ToBcd<S, true>,
                                      &ToBcd<S, false>, &ToText<S, false>, &ToText<S, true>};
  // The converter keeps a pointer into this object, so the mapper must stay alive and in place as
  // long as the converter is used. Every action other than best fit selects the checking routines.
  aConverter = {routines.Choose(Target, aTargetField->GetType(), !qvMapperBestFit(aDescriptor),
                                LongestText<S>(Target.Settings.DecimalSeparator)),
                &Target};
}

template <TqvFieldType S>
TqvFieldMapperPtr TqvFloatMapper<S>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                  TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                  TqvFieldMapperDescriptor* aDescriptor,
                                                  TqvFieldMapperConverter& aConverter)
{
  // The source type must be S because the routines read the field's bytes in that format; another
  // type would be read with the wrong size or layout.
  return ChooseConverter<TqvFloatMapper<S>>(aSourceField->GetType() == S, NeedsTargetInstance(aTargetField->GetType()),
                                            aSourceField, aTargetField, aDescriptor, aConverter,
                                            &FloatClassRoutine<S>);
}

// The member templates are defined in this source file and declared extern in the header, so a
// further format needs an instantiation here too or it will not link.
template class TqvFloatMapper<qvtSingle>;
template class TqvFloatMapper<qvtDouble>;
template class TqvFloatMapper<qvtExtended>;

// ---------------------------------------------------------------------------
// TqvCurrencyMapper

TqvCurrencyMapper::TqvCurrencyMapper(TqvFieldDescriptor*, TqvFieldDescriptor* aTargetField,
                                     TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  Target.Init(aTargetField);
  // A BCD target of 20 units holds every currency value.
  const bool wholeBcd = aTargetField->GetUnits() == 20;
  // With wholeBcd both BCD entries are the same plain copy, as source and target then hold the
  // same scaled integer and nothing can be refused. A text field of 20 units sets the flag too,
  // without effect, because Choose reads the BCD entries just for qvtBCD.
  const TInstanceRoutines routines = {&CurrencyToCharCheck,
                                      &CurrencyToChar,
                                      wholeBcd ? &CopyBytes<8> : &CurrencyToBcd<true>,
                                      wholeBcd ? &CopyBytes<8> : &CurrencyToBcd<false>,
                                      &CurrencyToText<false>,
                                      &CurrencyToText<true>};
  // The sample is the longest currency text: a sign, 15 digits, the separator and 4 decimals, 21
  // characters in all.
  aConverter = {routines.Choose(Target, aTargetField->GetType(), !qvMapperBestFit(aDescriptor),
                                std::u16string(u"-922337203685477") + Target.Settings.DecimalSeparator + u"5807"),
                &Target};
}

TqvFieldMapperPtr TqvCurrencyMapper::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                  TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                  TqvFieldMapperDescriptor* aDescriptor,
                                                  TqvFieldMapperConverter& aConverter)
{
  // Both types are accepted because they are stored alike, so one set of routines reads either.
  const TqvFieldType source = aSourceField->GetType();
  return ChooseConverter<TqvCurrencyMapper>(source == qvtCurrency || source == qvtBCD,
                                            NeedsTargetInstance(aTargetField->GetType()), aSourceField, aTargetField,
                                            aDescriptor, aConverter, &CurrencyClassRoutine);
}

}  // namespace quill
