// The stored values the scalar mappers read and write, as C++ values: the
// storage type of each field type with its load and store, the ranges of
// the integer types, and the rounding and comparison rules that the
// converters share. Internal to the mapper units.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/foundation/schema/qvsdTypes.h"
#include "engine/mappers/qvsdFieldMapper.h"
#include "platform/Extended.h"

// The class record of the mapper class template Template for Arg, under
// the class name Name (the name the registry knows), with the template's
// GetConverter.
#define QV_IMPLEMENT_MAPPER_OF(Template, Arg, Name)                                                    \
  template <>                                                                                          \
  constinit const TqvFieldMapperClass Template<Arg>::ClassInfo{{Name, &TqvBaseFieldMapper::ClassInfo}, \
                                                               &Template<Arg>::GetConverter};

namespace quill::mappers {

static_assert(std::endian::native == std::endian::little, "stored values are little-endian");

// Result codes of converters.
constexpr TqvErrorCode kFits = 0;
constexpr TqvErrorCode kRefused = qvErrInvalidFieldXForm;

// The C++ type of a field type's stored value.
template <TqvFieldType T> struct TStored;
template <> struct TStored<qvtBoolean> { using Type = uint8_t; };
template <> struct TStored<qvtByte> { using Type = uint8_t; };
template <> struct TStored<qvtWord16> { using Type = uint16_t; };
template <> struct TStored<qvtWord32> { using Type = uint32_t; };
template <> struct TStored<qvtAutoInc> { using Type = uint32_t; };
template <> struct TStored<qvtRecRev> { using Type = uint32_t; };
template <> struct TStored<qvtInt8> { using Type = int8_t; };
template <> struct TStored<qvtInt16> { using Type = int16_t; };
template <> struct TStored<qvtInt32> { using Type = int32_t; };
template <> struct TStored<qvtInt64> { using Type = int64_t; };
template <> struct TStored<qvtSingle> { using Type = float; };
template <> struct TStored<qvtDouble> { using Type = double; };
template <> struct TStored<qvtExtended> { using Type = long double; };
template <> struct TStored<qvtCurrency> { using Type = int64_t; };
template <> struct TStored<qvtBCD> { using Type = int64_t; };
template <> struct TStored<qvtDate> { using Type = int32_t; };
template <> struct TStored<qvtTime> { using Type = int32_t; };
template <> struct TStored<qvtDateTime> { using Type = double; };

template <TqvFieldType T>
using TStoredType = typename TStored<T>::Type;

// Bytes of the stored value.
template <TqvFieldType T>
constexpr int32_t kStoredSize = T == qvtExtended ? platform::SizeOfExtended : int32_t(sizeof(TStoredType<T>));

template <TqvFieldType T>
TStoredType<T> Load(const uint8_t* aStorage) noexcept
{
  if constexpr (T == qvtExtended) {
    return platform::BytesToExtended(aStorage);
  } else {
    TStoredType<T> value;
    std::memcpy(&value, aStorage, sizeof value);
    return value;
  }
}

template <TqvFieldType T>
void Store(uint8_t* aStorage, TStoredType<T> aValue) noexcept
{
  if constexpr (T == qvtExtended)
    platform::ExtendedToBytes(aValue, aStorage);
  else
    std::memcpy(aStorage, &aValue, sizeof aValue);
}

template <TqvFieldType T>
constexpr bool kIsInteger = T == qvtInt8 || T == qvtInt16 || T == qvtInt32 || T == qvtInt64 || T == qvtByte ||
                            T == qvtWord16 || T == qvtWord32 || T == qvtAutoInc || T == qvtRecRev;
template <TqvFieldType T>
constexpr bool kIsFloat = T == qvtSingle || T == qvtDouble || T == qvtExtended;

// The range of an integer type; every one lies inside the 64-bit signed
// range.
template <TqvFieldType T>
constexpr int64_t kMin = int64_t(std::numeric_limits<TStoredType<T>>::min());
template <TqvFieldType T>
constexpr int64_t kMax = int64_t(std::numeric_limits<TStoredType<T>>::max());

// Calls aMake(std::integral_constant<TqvFieldType, T>{}) for aType when it
// is one of the listed types and answers its result; otherwise the
// result's default value.
template <TqvFieldType... Types, class F>
auto ForType(TqvFieldType aType, F&& aMake) -> decltype(aMake(std::integral_constant<TqvFieldType, qvtBoolean>{}))
{
  decltype(aMake(std::integral_constant<TqvFieldType, qvtBoolean>{})) result{};
  (void)((aType == Types ? (result = aMake(std::integral_constant<TqvFieldType, Types>{}), true) : false) || ...);
  return result;
}

// The integer target types, the floating-point types.
template <class F>
TqvFieldMapperRoutine ForIntegerType(TqvFieldType aType, F&& aMake)
{
  return ForType<qvtInt8, qvtInt16, qvtInt32, qvtInt64, qvtByte, qvtWord16, qvtWord32, qvtAutoInc, qvtRecRev>(
      aType, aMake);
}

template <class F>
TqvFieldMapperRoutine ForFloatType(TqvFieldType aType, F&& aMake)
{
  return ForType<qvtSingle, qvtDouble, qvtExtended>(aType, aMake);
}

// Copies the first N bytes of the source storage; the rest of the target
// is not written.
template <int32_t N>
TqvErrorCode CopyBytes(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  std::memcpy(aTarget, aSource, N);
  return kFits;
}

// A converter whose data is the class record of a mapper class (no
// instance).
inline TqvFieldMapperConverter ClassConverter(const TqvFieldMapperClass& aClass, TqvFieldMapperRoutine aRoutine)
{
  return {aRoutine, aRoutine ? const_cast<TqvFieldMapperClass*>(&aClass) : nullptr};
}

// The targets for which the numeric mappers make an instance: those whose
// conversion depends on the target field's attributes.
inline bool NeedsTargetInstance(TqvFieldType aTarget) noexcept
{
  switch (aTarget) {
    case qvtChar:
    case qvtWideChar:
    case qvtShortString:
    case qvtNullString:
    case qvtWideString:
    case qvtBCD: return true;
    default: return false;
  }
}

// The GetConverter of the scalar mapper classes M: declines unless the
// class serves the source (aServes); makes an instance of M for the targets
// whose conversion depends on the target field (aInstance; M's constructor
// chooses the routine); else the routine aRoutine (target field, checking
// mode) with the class as its data, nothing when it answers nullptr.
template <class M>
TqvFieldMapperPtr ChooseConverter(bool aServes, bool aInstance, TqvFieldDescriptor* aSourceField,
                                  TqvFieldDescriptor* aTargetField, TqvFieldMapperDescriptor* aDescriptor,
                                  TqvFieldMapperConverter& aConverter,
                                  TqvFieldMapperRoutine (*aRoutine)(TqvFieldDescriptor* aTargetField, bool aCheck))
{
  aConverter = {};
  if (!aServes)
    return nullptr;
  if (aInstance)
    return TqvFieldMapperPtr(new M(aSourceField, aTargetField, aDescriptor, aConverter));
  aConverter = ClassConverter(M::ClassInfo, aRoutine(aTargetField, !qvMapperBestFit(aDescriptor)));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Floating-point rules

// The nearest integer, halves to the even neighbour: the default rounding
// mode, which the engine never changes (rint leaves the floating-point
// environment alone, unlike nearbyint, which saves and restores it).
inline long double RoundHalfEven(long double aValue) noexcept
{
  return std::rint(aValue);
}

// x is near y with resolution R: |x - y| <= max(min(|x|, |y|) x R, R).
inline bool IsNear(long double x, long double y, long double aResolution) noexcept
{
  const long double scale = std::fmin(std::fabs(x), std::fabs(y)) * aResolution;
  return std::fabs(x - y) <= std::fmax(scale, aResolution);
}

// Resolution of the near-equality tests of a source type.
template <TqvFieldType T>
constexpr long double kResolution = T == qvtSingle ? 1e-4L : (T == qvtDouble ? 1e-12L : 1e-16L);

// A value is integral when its fraction (value minus its integer part) is
// near 0 with the resolution 1e-16; NaN and infinities are not.
inline bool IsIntegral(long double aValue) noexcept
{
  return std::isfinite(aValue) && std::fabs(aValue - std::trunc(aValue)) <= 1e-16L;
}

// The value x 10,000 rounded to the currency's last place, and whether the
// source value is exactly how its type holds that rounded value: a value
// with at most four decimals (1.2345 as a double) passes although binary
// cannot hold it exactly. x 10,000 is exact in long double for single and
// double values; an extended value is within half a unit of it.
template <TqvFieldType T>
bool ScaledIsExact(TStoredType<T> aValue, long double aRounded) noexcept
{
  const long double scaled = static_cast<long double>(aValue) * 10000.0L;
  const TStoredType<T> magnitude = std::fabs(aValue);
  const long double ulp =
      static_cast<long double>(std::nextafter(magnitude, std::numeric_limits<TStoredType<T>>::infinity()) - magnitude);
  return std::fabs(scaled - aRounded) <= ulp * 5000.0L;
}

}  // namespace quill::mappers
