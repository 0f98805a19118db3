// The mappers of floating-point and currency fields (registered for every
// numeric, byte-array, character and string target). TqvSingleMapper,
// TqvDoubleMapper and TqvExtendedMapper read their source as its own
// format; TqvCurrencyMapper serves qvtCurrency and qvtBCD, which store the
// value x 10,000 as a 64-bit integer (s below).
//
// Floating-point sources (no value reaches a conversion it does not fit):
//   integer targets  best fit: below the minimum (and NaN) the minimum,
//                    above the maximum the maximum, else rounded to the
//                    nearest integer, halves to even; check: refused
//                    outside the range or when not integral
//   qvtBoolean       best fit 255 unless near 0; check near 0 -> 0, near 1
//                    -> 255, else refused (resolution 1e-4 single, 1e-12
//                    double, 1e-16 extended)
//   floating point   to a format as wide or wider: exact. Narrower: a
//                    magnitude above the target's largest finite value
//                    becomes that value with the source's sign (best fit)
//                    or is refused (check, which also refuses a non-zero
//                    magnitude below the smallest subnormal); NaN stays NaN
//   qvtCurrency      e = value x 10,000; best fit clamps e to
//                    +-9223372036854775807 (NaN to the minimum) and rounds
//                    it, halves to even; check refuses e outside that range
//                    and a value that is not the source format's nearest
//                    value to a number with at most four decimals
//   qvtBCD           the value's 15-significant-digit text read as a
//                    decimal, fitted to the target (qvsdFieldMapperDecimal.h);
//                    NaN and infinities are refused in both modes
//   qvtByteArray     the stored bytes (4, 8 or 10) into the first bytes
//   qvtChar,         best fit the first character of the text; check only
//   qvtWideChar      the values 0 to 9 exactly
//   string types     the text of FloatToText (15 significant digits, the
//                    target locale's decimal separator); checking mode
//                    shortens when the longest such text fits (22 units for
//                    single and double, 23 for extended, with the sign)
// Currency sources:
//   integer targets  s against the target's bounds x 10,000: best fit
//                    clamps, else s / 10,000 rounded halves to even; check
//                    refuses s outside them and s with a fraction (into
//                    qvtInt64 only the fraction is tested)
//   qvtBoolean       best fit 255 unless s = 0; check 0 -> 0, 10,000 -> 255
//   floating point   s / 10,000 in the target format
//   qvtCurrency      the 8 bytes; qvtBCD of 20 units too, else fitted
//   qvtByteArray     the 8 bytes
//   qvtChar,         as above, from the exact decimal text; check only s =
//   qvtWideChar      0, 10,000, ..., 90,000
//   string types     the exact decimal text (CurrToText: no rounding to 15
//                    digits); the longest is -922337203685477.5807
// An instance is made for the character, string and BCD targets.
#pragma once

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDecimal.h"
#include "engine/mappers/qvsdFieldMapperTextTarget.h"
#include "platform/SysUtils.h"

namespace quill {

// What the instance routines of the floating-point and currency mappers
// know of their target field.
struct TqvNumberTextTarget {
  // The format settings of the target field's locale (the system default
  // locale, 2048, without one): the decimal separator of its text.
  platform::TFormatSettings Settings;
  TqvTextTarget Text;
  TqvBcdTarget Bcd;

  void Init(TqvFieldDescriptor* aTargetField);
};

// The floating-point mapper of the stored type S; see the aliases below.
template <TqvFieldType S>
class TqvFloatMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvFloatMapper, TqvFieldMapperClass)
 public:
  TqvFloatMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                 TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  TqvNumberTextTarget Target;
};

using TqvSingleMapper = TqvFloatMapper<qvtSingle>;
using TqvDoubleMapper = TqvFloatMapper<qvtDouble>;
using TqvExtendedMapper = TqvFloatMapper<qvtExtended>;

template <>
const TqvFieldMapperClass TqvFloatMapper<qvtSingle>::ClassInfo;
template <>
const TqvFieldMapperClass TqvFloatMapper<qvtDouble>::ClassInfo;
template <>
const TqvFieldMapperClass TqvFloatMapper<qvtExtended>::ClassInfo;

extern template class TqvFloatMapper<qvtSingle>;
extern template class TqvFloatMapper<qvtDouble>;
extern template class TqvFloatMapper<qvtExtended>;

class TqvCurrencyMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvCurrencyMapper, TqvFieldMapperClass)
 public:
  TqvCurrencyMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                    TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  TqvNumberTextTarget Target;
};

}  // namespace quill
