// The mappers of date, time, date-time and GUID fields.
//
// Stored values: qvtDate a day number d (1 = 0001-01-01, 693594 =
// 1899-12-30), qvtTime milliseconds t since midnight, qvtDateTime a double
// v = day number x 86,400,000 + milliseconds, qvtGuid 16 bytes.
//
// TqvDateMapper, TqvTimeMapper, TqvDateTimeMapper (registered for the
// date, time and date-time types, byte arrays and the string types):
//   the own type     the stored bytes
//   date -> time     best fit midnight (0); checking mode declines
//   date -> date-time  d x 86,400,000
//   time -> date     best fit 1899-12-30; checking mode declines
//   time -> date-time  best fit 1899-12-30 at the time t; checking mode
//                    declines
//   date-time -> date  the day; check refuses a value with a time of day
//   date-time -> time  the time of day; check refuses a value with a day
//   qvtByteArray     the stored bytes into the first bytes of a target of
//                    at least 8 units (else the class declines)
//   string types     short date format, long time format, or both with a
//                    blank between (the time left out at midnight), in the
//                    format settings of the target field's locale (the
//                    system default locale, 2048, without one); checking
//                    mode shortens when the longest text of the format
//                    fits (that of 9999-12-28 23:59:59.999)
// A value that is no date, time or date-time of the years 1 to 9999
// (negative, beyond the range, not finite) is refused with 10002 wherever a
// day or a time of day has to be read from it.
//
// TqvGuidMapper (qvtGuid; no instance, no best-fit variant): into qvtGuid
// and into a byte array of at least 16 units the 16 bytes; into the string
// types the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", for
// which a target that holds fewer than its 38 characters declines.
#pragma once

#include <string>

#include "engine/mappers/qvsdFieldMapper.h"
#include "engine/mappers/qvsdFieldMapperTextTarget.h"
#include "platform/SysUtils.h"

namespace quill {

// What the text routines of the date and time mappers know of their target.
struct TqvDateTextTarget {
  platform::TFormatSettings Settings;
  TqvTextTarget Text;
  // The text of the value being converted; made large enough for the
  // longest text of the format once, so that converting allocates nothing.
  std::u16string Buffer;

  void Init(TqvFieldDescriptor* aTargetField);
};

// The mapper of the stored type S (qvtDate, qvtTime or qvtDateTime).
template <TqvFieldType S>
class TqvDateTimeMapperOf : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvDateTimeMapperOf, TqvFieldMapperClass)
 public:
  TqvDateTimeMapperOf(TqvFieldDescriptor* aSourceField, TqvFieldDescriptor* aTargetField,
                      TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);

  TqvDateTextTarget Target;
};

using TqvDateMapper = TqvDateTimeMapperOf<qvtDate>;
using TqvTimeMapper = TqvDateTimeMapperOf<qvtTime>;
using TqvDateTimeMapper = TqvDateTimeMapperOf<qvtDateTime>;

template <>
const TqvFieldMapperClass TqvDateTimeMapperOf<qvtDate>::ClassInfo;
template <>
const TqvFieldMapperClass TqvDateTimeMapperOf<qvtTime>::ClassInfo;
template <>
const TqvFieldMapperClass TqvDateTimeMapperOf<qvtDateTime>::ClassInfo;

extern template class TqvDateTimeMapperOf<qvtDate>;
extern template class TqvDateTimeMapperOf<qvtTime>;
extern template class TqvDateTimeMapperOf<qvtDateTime>;

class TqvGuidMapper : public TqvBaseFieldMapper {
  QV_CLASS_META(TqvGuidMapper, TqvFieldMapperClass)
 public:
  static TqvFieldMapperPtr GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor* aSourceCursor,
                                        TqvFieldDescriptor* aTargetField, IqvMapperCursor* aTargetCursor,
                                        TqvFieldMapperDescriptor* aDescriptor, TqvFieldMapperConverter& aConverter);
};

}  // namespace quill
