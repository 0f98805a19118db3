// Numbers into qvtBCD fields. A qvtBCD field stores, as qvtCurrency does,
// a signed 64-bit integer of 1/10,000 units, but holds only the values of
// its precision P (units) and scale S (decimals, 0..4): at most P - S
// digits before the decimal point and S after it, and no value beyond the
// currency range +-922337203685477.5807.
//
// A value is fitted exactly, in integer arithmetic, as the engine's packed
// decimal routines would align it (CurrencyToScaledBcd / ScaleBcd, then
// BcdToCurrency): non-zero digits after the S-th decimal are lost fraction
// digits, dropped (never rounded) under best fit and refused (10002) under
// check; a value with more integer digits than P - S, or beyond the
// currency range, is refused under check and becomes the largest value of
// the target's sign under best fit (99.99 for P = 4, S = 2).
#pragma once

#include <cstdint>

#include "engine/foundation/qvllTypes.h"

namespace quill {

class TqvFieldDescriptor;

// A magnitude in 1/10,000 units wide enough for every source value: a
// value whose magnitude reaches 2^127 / 10 counts as beyond every target.
using TqvDecimalMagnitude = unsigned __int128;

// A decimal value: sign, magnitude in 1/10,000 units, and whether non-zero
// digits beyond the fourth decimal were cut off already.
struct TqvDecimalValue {
  bool Negative = false;
  TqvDecimalMagnitude Magnitude = 0;
  bool BeyondFourthDecimal = false;

  static TqvDecimalValue FromInteger(int64_t aValue) noexcept;
  static TqvDecimalValue FromCurrency(int64_t aScaled) noexcept;
  // The value as the platform writes it with 15 significant digits (the
  // digits a floating-point value shows as text), read like any decimal
  // text; false for NaN and infinities.
  static bool FromFloat(long double aValue, TqvDecimalValue& aResult) noexcept;
};

struct TqvBcdTarget {
  int32_t Precision = 0;
  int32_t Scale = 0;
  // The target's step in 1/10,000 units (10^(4 - S)) and the largest
  // magnitude it holds (below 10^(P - S) and within the currency range).
  uint64_t Step = 1;
  uint64_t Largest = 0;

  // Takes the units and decimals of aField.
  void Init(TqvFieldDescriptor* aField) noexcept;
  // The integer digits the target holds: P - S.
  int32_t IntegerDigits() const noexcept { return Precision - Scale; }
  // Writes aValue fitted to the target into aStorage (8 bytes); 10002 under
  // check for a value that loses digits, leaving the storage alone.
  TqvErrorCode Fit(const TqvDecimalValue& aValue, bool aCheck, uint8_t* aStorage) const noexcept;
};

}  // namespace quill
