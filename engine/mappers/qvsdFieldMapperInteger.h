// The mappers of Boolean and integer fields (registered for every numeric,
// byte-array, character and string target).
//
// TqvBooleanMapper (qvtBoolean; no instance): false gives 0 in every
// numeric target, true (any non-zero byte) gives 1, and 10,000 in
// currency and BCD storage, so that a Boolean carried into a number and
// back keeps its value under check; into qvtBoolean the byte is copied;
// into a byte array its first byte is 255 or 0; into text "1" or "0".
//
// The integer mappers, one per source type (TqvWord32Mapper also serves
// qvtAutoInc and qvtRecRev), compare the whole source value:
//   integer targets  stored unchanged when the target's range holds every
//                    source value; else best fit clamps to the target's
//                    bounds and check refuses a value outside them
//   qvtBoolean       best fit 255 for any value but 0; check 0 -> 0,
//                    1 -> 255, anything else refused
//   floating point   the nearest value of the target format
//   qvtCurrency      value x 10,000; a qvtInt64 beyond +-922337203685477 is
//                    clamped to it (best fit) or refused (check)
//   qvtBCD           value x 10,000 fitted to the target's precision
//                    (qvsdFieldMapperDecimal.h)
//   qvtByteArray     the source's stored bytes into the first bytes of the
//                    target; a target shorter than the source declines
//   qvtChar,         best fit the first character of the decimal text (the
//   qvtWideChar      minus sign of a negative value); check 0..9 only
//   string types     the decimal text, shortened or checked against the
//                    capacity (qvsdFieldMapperTextTarget.h); checking mode
//                    shortens when the widest text of the source type (-128,
//                    -32768, ..., 255, 65535, 4294967295) fits
// An instance is made for the character, string and BCD targets.
#pragma once

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperDecimal.h"
#include "engine/mappers/qvsdFieldMapperTextTarget.h"

namespace quill {

class TqvBooleanMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvBooleanMapper, TqvFieldMapperClass)
 public:
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);
};

// The integer mapper of the stored type S; see the aliases below.
template <TqvFieldType S>
class TqvIntegerMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvIntegerMapper, TqvFieldMapperClass)
 public:
  // Keeps the target field's attributes and sets aConverter to the routine
  // for the target's type, with this instance as its data.
  TqvIntegerMapper(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                   TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  // What the routines know of the target field.
  TqvTextTarget Text;
  TqvBcdTarget Bcd;
};

using TqvInt8Mapper = TqvIntegerMapper<qvtInt8>;
using TqvInt16Mapper = TqvIntegerMapper<qvtInt16>;
using TqvInt32Mapper = TqvIntegerMapper<qvtInt32>;
using TqvInt64Mapper = TqvIntegerMapper<qvtInt64>;
using TqvByte8Mapper = TqvIntegerMapper<qvtByte>;
using TqvWord16Mapper = TqvIntegerMapper<qvtWord16>;
using TqvWord32Mapper = TqvIntegerMapper<qvtWord32>;

template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtInt8>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtInt16>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtInt32>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtInt64>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtByte>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtWord16>::ClassInfo;
template <>
const TqvFieldMapperClass TqvIntegerMapper<qvtWord32>::ClassInfo;

extern template class TqvIntegerMapper<qvtInt8>;
extern template class TqvIntegerMapper<qvtInt16>;
extern template class TqvIntegerMapper<qvtInt32>;
extern template class TqvIntegerMapper<qvtInt64>;
extern template class TqvIntegerMapper<qvtByte>;
extern template class TqvIntegerMapper<qvtWord16>;
extern template class TqvIntegerMapper<qvtWord32>;

}  // namespace quill
