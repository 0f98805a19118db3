/*
 * Brings integers, currency amounts and floating-point values into one form, a sign and a
 * magnitude in 1/10,000 units, and fits that to the precision and scale of a qvtBCD field. A
 * source value goes through one of the From functions and the result into TqvBcdTarget::Fit. Init
 * must have run before, because Fit relies on Step and Largest.
 */
#include "engine/mappers/qvsdFieldMapperDecimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"

namespace quill {

namespace {

constexpr TqvDecimalMagnitude Pow10(int aExponent) noexcept
{
  TqvDecimalMagnitude result = 1;
  for (int i = 0; i < aExponent; ++i)
    result *= 10;
  return result;
}

// Magnitudes from here on are beyond every target (10^20 is the largest
// limit of a precision).
constexpr TqvDecimalMagnitude kBeyondAll = Pow10(30);

// Negates in unsigned arithmetic, since the lowest 64-bit integer has no positive signed
// counterpart.
uint64_t AbsoluteValue(int64_t aValue) noexcept
{
  return aValue < 0 ? 0 - static_cast<uint64_t>(aValue) : static_cast<uint64_t>(aValue);
}

}  // namespace

TqvDecimalValue TqvDecimalValue::FromInteger(int64_t aValue) noexcept
{
  return {aValue < 0, TqvDecimalMagnitude(AbsoluteValue(aValue)) * 10000u, false};
}

TqvDecimalValue TqvDecimalValue::FromCurrency(int64_t aScaled) noexcept
{
  return {aScaled < 0, AbsoluteValue(aScaled), false};
}

bool TqvDecimalValue::FromFloat(long double aValue, TqvDecimalValue& aResult) noexcept
{
  if (!std::isfinite(aValue))
    return false;
  aResult = {};
  if (aValue == 0)
    return true;
  // d.dddddddddddddde+x: 15 significant digits D with the value
  // D x 10^(x - 14), that is D x 10^(x - 10) in 1/10,000 units.
  char text[64];
  std::snprintf(text, sizeof text, "%.14Le", aValue);
  const char* p = text;
  aResult.Negative = *p == '-';
  if (aResult.Negative)
    ++p;
  uint64_t digits = 0;
  for (; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9')
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  // For 1.23456 the digits are 123456000000000 and the shift is -10, giving magnitude 12345 with a
  // remainder, so BeyondFourthDecimal is set.
  const int shift = std::atoi(p + 1) - 10;
  if (shift >= 0) {
    // Up to a shift of 15 the product stays below 10^30 and fits 128 bits.
    aResult.Magnitude = shift > 15 ? kBeyondAll : TqvDecimalMagnitude(digits) * Pow10(shift);
  } else if (shift >= -15) {
    const uint64_t divisor = static_cast<uint64_t>(Pow10(-shift));
    aResult.Magnitude = digits / divisor;
    aResult.BeyondFourthDecimal = digits % divisor != 0;
  } else {
    aResult.BeyondFourthDecimal = true;
  }
  return true;
}

void TqvBcdTarget::Init(TqvFieldDescriptor* aField) noexcept
{
  Precision = aField->GetUnits();
  Scale = aField->GetDecPl();
  Step = static_cast<uint64_t>(Pow10(4 - Scale));
  const TqvDecimalMagnitude limit = Pow10(IntegerDigits() + 4);
  // The currency limit is rounded down to a whole step, so Largest is itself a storable value. For
  // P = 4 and S = 2, Step is 100 and Largest 999,900, or 99.99.
  const uint64_t inRange = static_cast<uint64_t>(INT64_MAX) / Step * Step;
  Largest = limit - Step < inRange ? static_cast<uint64_t>(limit - Step) : inRange;
}

TqvErrorCode TqvBcdTarget::Fit(const TqvDecimalValue& aValue, bool aCheck, uint8_t* aStorage) const noexcept
{
  uint64_t magnitude;
  bool fractionLost = aValue.BeyondFourthDecimal;
  if (aValue.Magnitude > Largest) {
    // Beyond the largest value: refused, or that value.
    if (aCheck)
      return mappers::kRefused;
    magnitude = Largest;
  } else {
    const uint64_t whole = static_cast<uint64_t>(aValue.Magnitude);
    // Cutting the magnitude rounds toward zero for both signs: at S = 2, -1.239 becomes -1.23.
    magnitude = whole - whole % Step;
    fractionLost = fractionLost || magnitude != whole;
    if (aCheck && fractionLost)
      return mappers::kRefused;
  }
  const int64_t stored = static_cast<int64_t>(magnitude);
  mappers::Store<qvtBCD>(aStorage, aValue.Negative ? -stored : stored);
  return mappers::kFits;
}

}  // namespace quill
