/*
 * Turns stored Boolean and integer values into the storage of other field types. A GetConverter
 * checks the field pair and hands back a routine, so the choice between best fit and check is made
 * once and not again for each value. Targets that need only the two types get a plain function.
 * Character, string and BCD targets get a mapper instance, whose Text and Bcd members hold the
 * target's attributes and which reaches the routine as its data pointer. Routines that test a
 * range themselves do so before writing, so a value they refuse leaves the target as it was.
 */
#include "engine/mappers/qvsdFieldMapperInteger.h"

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_CLASS_META(TqvBooleanMapper, TqvBaseFieldMapper, TqvFieldMapperClass, &TqvBooleanMapper::GetConverter)

QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtInt8, "TqvInt8Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtInt16, "TqvInt16Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtInt32, "TqvInt32Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtInt64, "TqvInt64Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtByte, "TqvByte8Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtWord16, "TqvWord16Mapper")
QV_IMPLEMENT_MAPPER_OF(TqvIntegerMapper, qvtWord32, "TqvWord32Mapper")

namespace {

// ---------------------------------------------------------------------------
// Boolean source: 0 or 1 (any non-zero byte) in every numeric target

template <TqvFieldType T>
TqvErrorCode BooleanToNumber(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The byte is tested rather than copied because true has more than one stored form: the integer
  // mappers below write it as 255, and both 255 and 1 must give 1.
  Store<T>(aTarget, static_cast<TStoredType<T>>(aSource[0] != 0 ? 1 : 0));
  return kFits;
}

TqvErrorCode BooleanToCurrency(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // Currency storage counts ten-thousandths, so true is 10000, that is 1.0000. BooleanRoutine uses
  // the same routine for qvtBCD.
  Store<qvtCurrency>(aTarget, aSource[0] != 0 ? 10000 : 0);
  return kFits;
}

TqvErrorCode BooleanToByteArray(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // Only the first byte is written; a longer array keeps what its other bytes held.
  aTarget[0] = aSource[0] != 0 ? 255 : 0;
  return kFits;
}

// The character "1" or "0", in T's stored form.
template <TqvFieldType T>
TqvErrorCode BooleanToText(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const uint8_t digit = aSource[0] != 0 ? '1' : '0';
  // T is fixed at compile time, so one case applies per instantiation. True becomes the bytes 1,
  // '1' in a ShortString, '1', 0 in a NullString, and the units '1', 0 in a WideString.
  switch (T) {
    case qvtChar: aTarget[0] = digit; break;
    case qvtWideChar: Store<qvtWord16>(aTarget, digit); break;
    case qvtShortString: aTarget[0] = 1, aTarget[1] = digit; break;
    case qvtNullString: aTarget[0] = digit, aTarget[1] = 0; break;
    default: Store<qvtWord16>(aTarget, digit), Store<qvtWord16>(aTarget + 2, 0); break;
  }
  return kFits;
}

TqvFieldMapperRoutine BooleanRoutine(TqvFieldType aTarget)
{
  // ForType yields a routine only when the target is one of the listed types; otherwise the switch
  // decides, and a type missing from both gives nullptr.
  if (TqvFieldMapperRoutine routine =
          ForType<qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtByte, qvtWord16, qvtWord32, qvtAutoInc, qvtRecRev,
                  qvtSingle, qvtDouble, qvtExtended>(aTarget, [](auto t) -> TqvFieldMapperRoutine {
            return &BooleanToNumber<decltype(t)::value>;
          }))
    return routine;
  switch (aTarget) {
    case qvtBoolean: return &CopyBytes<1>;
    case qvtCurrency:
    case qvtBCD: return &BooleanToCurrency;
    case qvtByteArray: return &BooleanToByteArray;
    case qvtChar: return &BooleanToText<qvtChar>;
    case qvtWideChar: return &BooleanToText<qvtWideChar>;
    case qvtShortString: return &BooleanToText<qvtShortString>;
    case qvtNullString: return &BooleanToText<qvtNullString>;
    case qvtWideString: return &BooleanToText<qvtWideString>;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Integer source S: the value read as a 64-bit signed integer

template <TqvFieldType S>
int64_t Value(const uint8_t* aSource) noexcept
{
  // The instantiated sources all fit 64 signed bits. A qvtWord32 of 4294967295 stays positive, so
  // the range tests need no separate unsigned form.
  return static_cast<int64_t>(Load<S>(aSource));
}

// Both ends count: qvtInt8 into qvtInt16 fits, qvtByte into qvtInt8 fails at the top (255 > 127),
// and qvtInt8 into qvtWord32 fails at the bottom (-128 < 0).
template <TqvFieldType S, TqvFieldType T>
constexpr bool kRangeFits = kMin<S> >= kMin<T> && kMax<S> <= kMax<T>;

// Stored unchanged, or clamped to T's bounds.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToInteger(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  int64_t v = Value<S>(aSource);
  // Compiled only for pairs that can overflow. A qvtInt16 of 300 into qvtByte gives 255 and -5
  // gives 0; without the clamp the cast below would wrap 300 to 44.
  if constexpr (!kRangeFits<S, T>)
    v = v < kMin<T> ? kMin<T> : (v > kMax<T> ? kMax<T> : v);
  Store<T>(aTarget, static_cast<TStoredType<T>>(v));
  return kFits;
}

// ClassRoutine picks this only when checking and only for pairs where kRangeFits is false.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToIntegerCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t v = Value<S>(aSource);
  if (v < kMin<T> || v > kMax<T>)
    return kRefused;
  Store<T>(aTarget, static_cast<TStoredType<T>>(v));
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToBoolean(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  aTarget[0] = Value<S>(aSource) != 0 ? 255 : 0;
  return kFits;
}

// Accepts just the two numbers a Boolean source produces, so -1 or 255 is refused although
// ToBoolean would take either as true.
template <TqvFieldType S>
TqvErrorCode ToBooleanCheck(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t v = Value<S>(aSource);
  if (v != 0 && v != 1)
    return kRefused;
  aTarget[0] = v != 0 ? 255 : 0;
  return kFits;
}

// Serves both modes, as rounding is not treated as a refusal. A large qvtInt64 can lose low
// digits: 9007199254740993 becomes 9007199254740992 in a qvtDouble.
template <TqvFieldType S, TqvFieldType T>
TqvErrorCode ToFloat(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  Store<T>(aTarget, static_cast<TStoredType<T>>(Value<S>(aSource)));
  return kFits;
}

// The integers the currency range holds whole.
constexpr int64_t kCurrencyIntegerMax = 922337203685477;

template <TqvFieldType S>
TqvErrorCode ToCurrency(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  int64_t v = Value<S>(aSource);
  // The clamp must come before the multiplication, which would otherwise overflow 64 bits.
  // Narrower sources need none: even 4294967295 x 10000 is far inside the range.
  if constexpr (S == qvtInt64)
    v = v < -kCurrencyIntegerMax ? -kCurrencyIntegerMax : (v > kCurrencyIntegerMax ? kCurrencyIntegerMax : v);
  Store<qvtCurrency>(aTarget, v * 10000);
  return kFits;
}

template <TqvFieldType S>
TqvErrorCode ToCurrencyCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t v = Value<S>(aSource);
  if (v < -kCurrencyIntegerMax || v > kCurrencyIntegerMax)
    return kRefused;
  return ToCurrency<S>(aData, aSource, aTarget);
}

// aData must be the TqvIntegerMapper<S> whose constructor chose this routine. The false passed to
// Fit selects best fit; ToBcdCheck passes true.
template <TqvFieldType S>
TqvErrorCode ToBcd(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  return static_cast<TqvIntegerMapper<S>*>(aData)->Bcd.Fit(TqvDecimalValue::FromInteger(Value<S>(aSource)), false,
                                                            aTarget);
}

template <TqvFieldType S>
TqvErrorCode ToBcdCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  return static_cast<TqvIntegerMapper<S>*>(aData)->Bcd.Fit(TqvDecimalValue::FromInteger(Value<S>(aSource)), true,
                                                            aTarget);
}

template <TqvFieldType S>
TqvErrorCode ToChar(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // Twenty units are exactly the longest text, "-9223372036854775808". There is no room for a
  // terminator, so the text is used by its length or, as here, by its first unit.
  char16_t text[20];
  qvIntegerText(Value<S>(aSource), text);
  static_cast<TqvIntegerMapper<S>*>(aData)->Text.WriteChar(text[0], aTarget);
  return kFits;
}

// Only 0 to 9 have a text of one character, so anything else would lose digits or its sign.
template <TqvFieldType S>
TqvErrorCode ToCharCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  const int64_t v = Value<S>(aSource);
  if (v < 0 || v > 9)
    return kRefused;
  static_cast<TqvIntegerMapper<S>*>(aData)->Text.WriteChar(static_cast<char16_t>(u'0' + v), aTarget);
  return kFits;
}

template <TqvFieldType S, bool Shorten>
TqvErrorCode ToText(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  char16_t text[20];
  const size_t n = qvIntegerText(Value<S>(aSource), text);
  return static_cast<TqvIntegerMapper<S>*>(aData)->Text.Write({text, n}, Shorten, aTarget);
}

// The decimal digits of the widest value of S, and that value's text.
template <TqvFieldType S>
constexpr int32_t kDigits = kMax<S> < 1000 ? 3 : (kMax<S> < 100000 ? 5 : (kMax<S> < 10000000000 ? 10 : 19));

// For signed types the minimum has the longer text, because of its minus sign: "-128" against
// "127". Unsigned types have 0 as minimum, so their maximum is taken.
template <TqvFieldType S>
size_t WidestText(char16_t* aText) noexcept
{
  return qvIntegerText(kMin<S> < 0 ? kMin<S> : kMax<S>, aText);
}

// The routine that needs no instance, or nullptr when the class declines.
template <TqvFieldType S>
TqvFieldMapperRoutine ClassRoutine(TqvFieldDescriptor* aTargetField, bool aCheck)
{
  const TqvFieldType target = aTargetField->GetType();
  if (TqvFieldMapperRoutine routine = ForIntegerType(target, [aCheck](auto t) -> TqvFieldMapperRoutine {
        constexpr TqvFieldType T = decltype(t)::value;
        // When the target holds every source value, check mode has nothing to refuse and gets the
        // plain routine.
        if constexpr (kRangeFits<S, T>)
          return &ToInteger<S, T>;
        else
          return aCheck ? &ToIntegerCheck<S, T> : &ToInteger<S, T>;
      }))
    return routine;
  if (TqvFieldMapperRoutine routine =
          ForFloatType(target, [](auto t) -> TqvFieldMapperRoutine { return &ToFloat<S, decltype(t)::value>; }))
    return routine;
  switch (target) {
    case qvtBoolean: return aCheck ? &ToBooleanCheck<S> : &ToBoolean<S>;
    // Of the source types only qvtInt64 can exceed the currency range, so the others use
    // ToCurrency in both modes.
    case qvtCurrency: return S == qvtInt64 && aCheck ? &ToCurrencyCheck<S> : &ToCurrency<S>;
    // Both modes copy the stored bytes; an array of 4 units under an 8-byte qvtInt64 gets nullptr
    // rather than a part of the value.
    case qvtByteArray: return aTargetField->GetUnits() < kStoredSize<S> ? nullptr : &CopyBytes<kStoredSize<S>>;
    default: return nullptr;
  }
}

template <TqvFieldType S>
bool ServesSource(TqvFieldType aType)
{
  if constexpr (S == qvtWord32)
    return aType == qvtWord32 || aType == qvtAutoInc || aType == qvtRecRev;
  else
    return aType == S;
}

}  // namespace

// ---------------------------------------------------------------------------
// TqvBooleanMapper

TqvFieldMapperPtr TqvBooleanMapper::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                 TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                 TqvFieldMapperDescriptor*, TqvFieldMapperConverter& aConverter)
{
  // Cleared first, so a declined pair leaves an empty converter. The returned pointer is null on
  // success too, as no instance is made: callers must look at aConverter for the outcome.
  aConverter = {};
  if (aSourceField->GetType() == qvtBoolean && aTargetField->GetLength() >= 1)
    aConverter = ClassConverter(ClassInfo, BooleanRoutine(aTargetField->GetType()));
  return nullptr;
}

// ---------------------------------------------------------------------------
// TqvIntegerMapper

template <TqvFieldType S>
TqvIntegerMapper<S>::TqvIntegerMapper(TqvFieldDescriptor*, TqvFieldDescriptor* aTargetField,
                                      TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter)
{
  // Both must be set up before the routine is chosen, since the choice asks Bcd.IntegerDigits()
  // and Text.Measure().
  Text.Init(aTargetField);
  Bcd.Init(aTargetField);
  const bool check = !qvMapperBestFit(aDescriptor);
  TqvFieldMapperRoutine routine = nullptr;
  switch (aTargetField->GetType()) {
    case qvtChar:
    case qvtWideChar: routine = check ? &ToCharCheck<S> : &ToChar<S>; break;
    case qvtBCD:
      // If the target has integer digits for the widest source value, no value needs fitting and
      // scaling by 10000 is enough: a qvtInt16 needs 5. qvtInt64 is kept out because its 19 digits
      // exceed what ToCurrency stores without clamping.
      if (S != qvtInt64 && Bcd.IntegerDigits() >= kDigits<S>)
        routine = &ToCurrency<S>;
      else
        routine = check ? &ToBcdCheck<S> : &ToBcd<S>;
      break;
    default: {
      char16_t widest[20];
      const size_t n = WidestText<S>(widest);
      // If even the widest text fits, shortening cannot occur, so check mode can use the
      // shortening routine with the same result.
      routine = !check || Text.AlwaysFits(Text.Measure({widest, n})) ? &ToText<S, true> : &ToText<S, false>;
      break;
    }
  }
  // The converter keeps a bare pointer to this instance, which must therefore live as long as the
  // converter is used.
  aConverter = {routine, this};
}

template <TqvFieldType S>
TqvFieldMapperPtr TqvIntegerMapper<S>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                    TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                    TqvFieldMapperDescriptor* aDescriptor,
                                                    TqvFieldMapperConverter& aConverter)
{
  return ChooseConverter<TqvIntegerMapper<S>>(ServesSource<S>(aSourceField->GetType()),
                                              NeedsTargetInstance(aTargetField->GetType()), aSourceField,
                                              aTargetField, aDescriptor, aConverter, &ClassRoutine<S>);
}

// The member templates are defined in this source, so each S needs its instantiation here,
// matching the extern declarations in the header and the class metadata above.
template class TqvIntegerMapper<qvtInt8>;
template class TqvIntegerMapper<qvtInt16>;
template class TqvIntegerMapper<qvtInt32>;
template class TqvIntegerMapper<qvtInt64>;
template class TqvIntegerMapper<qvtByte>;
template class TqvIntegerMapper<qvtWord16>;
template class TqvIntegerMapper<qvtWord32>;

}  // namespace quill
