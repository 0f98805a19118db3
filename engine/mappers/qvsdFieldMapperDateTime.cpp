/*
 * Converts stored dates, times, date-times and GUIDs with small routines that are picked once per
 * pair of fields and then run for each value. Targets that need no state get a plain routine from
 * ClassRoutine or from the GUID mapper's GetConverter. Date and time text needs the target's
 * format settings and a buffer, so a TqvDateTimeMapperOf instance holds them in Target and ToText
 * receives that address as its data pointer. Date-times pass through SplitDateTime wherever a day
 * or a time of day is read from them, which keeps negative and non-finite values out of the
 * integer arithmetic.
 */
#include "engine/mappers/qvsdFieldMapperDateTime.h"

#include <cmath>

#include "engine/foundation/schema/qvsdFieldDescriptor.h"
#include "engine/mappers/qvsdFieldMapperValues.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"

namespace quill {

using namespace mappers;

QV_IMPLEMENT_MAPPER_OF(TqvDateTimeMapperOf, qvtDate, "TqvDateMapper")
QV_IMPLEMENT_MAPPER_OF(TqvDateTimeMapperOf, qvtTime, "TqvTimeMapper")
QV_IMPLEMENT_MAPPER_OF(TqvDateTimeMapperOf, qvtDateTime, "TqvDateTimeMapper")
QV_IMPLEMENT_CLASS_META(TqvGuidMapper, TqvBaseFieldMapper, TqvFieldMapperClass, &TqvGuidMapper::GetConverter)

void TqvDateTextTarget::Init(TqvFieldDescriptor* aTargetField)
{
  Settings = qvFieldFormatSettings(aTargetField);
  Text.Init(aTargetField);
}

namespace {

constexpr int32_t kMSecsPerDay = platform::MSecsPerDay;
// The day number of 9999-12-31, the last day a date can have.
constexpr int32_t kLastDay = platform::DateDelta + 2958465;

TqvDateTextTarget& DateTargetOf(void* aData)
{
  return *static_cast<TqvDateTextTarget*>(aData);
}

// Day 1 is 0001-01-01, so 0 is refused. With DateDelta at 693594 the upper bound is 3652059.
bool IsDay(int32_t aDay) noexcept
{
  return aDay >= 1 && aDay <= kLastDay;
}

bool IsTimeOfDay(int32_t aTime) noexcept
{
  return aTime >= 0 && aTime < kMSecsPerDay;
}

// The day number and the milliseconds of the day of a stored date-time;
// false for a value that holds neither (negative, not finite, or a day
// beyond the 32-bit range). A fraction of a millisecond is dropped.
bool SplitDateTime(double aValue, int32_t& aDay, int32_t& aTime) noexcept
{
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // upper bound keeps the day below 2^31, and the milliseconds then fit 64 bits easily.
  if (!(aValue >= 0 && aValue < 2147483648.0 * kMSecsPerDay))
    return false;
  // The cast drops the fraction before the split: 172,801,500.7 becomes 172,801,500, which is day
  // 2 and 1,500 ms.
  const int64_t msecs = static_cast<int64_t>(aValue);
  aDay = static_cast<int32_t>(msecs / kMSecsPerDay);
  aTime = static_cast<int32_t>(msecs % kMSecsPerDay);
  return true;
}

// The text of a day and a time of day in the format that S's text uses.
template <TqvFieldType S>
void AppendText(TqvDateTextTarget& aTarget, int32_t aDay, int32_t aTime)
{
  // The time stamp takes the time first and the day second, the reverse of this function's
  // parameters.
  const platform::TDateTime value = platform::TimeStampToDateTime({aTime, aDay});
  if constexpr (S == qvtDate)
    platform::AppendFormatDateTime(aTarget.Buffer, aTarget.Settings.ShortDateFormat, value, aTarget.Settings);
  else if constexpr (S == qvtTime)
    platform::AppendFormatDateTime(aTarget.Buffer, aTarget.Settings.LongTimeFormat, value, aTarget.Settings);
  else
    platform::AppendDateTimeStr(aTarget.Buffer, value, aTarget.Settings);
}

// The day and time of day a stored value of S stands for; false when it
// is not one of the years 1 to 9999.
template <TqvFieldType S>
bool DayAndTime(const uint8_t* aSource, int32_t& aDay, int32_t& aTime) noexcept
{
  if constexpr (S == qvtDate) {
    aDay = Load<qvtDate>(aSource);
    aTime = 0;
  } else if constexpr (S == qvtTime) {
    // A time has no day of its own. 1899-12-30 is day zero of a TDateTime, so the value formatted
    // is the time alone, and the day passes IsDay below.
    aDay = platform::DateDelta;
    aTime = Load<qvtTime>(aSource);
  } else if (!SplitDateTime(Load<qvtDateTime>(aSource), aDay, aTime)) {
    return false;
  }
  // SplitDateTime lets through day 0 and days far past the year 9999, so the range still has to be
  // checked here before anything is formatted.
  return IsDay(aDay) && IsTimeOfDay(aTime);
}

// Works in the instance's own Buffer, which each call overwrites, so one instance cannot serve two
// conversions at the same time. A refused value returns before the target is touched.
template <TqvFieldType S, bool Shorten>
TqvErrorCode ToText(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  int32_t day, time;
  if (!DayAndTime<S>(aSource, day, time))
    return kRefused;
  TqvDateTextTarget& target = DateTargetOf(aData);
  target.Buffer.clear();
  AppendText<S>(target, day, time);
  return target.Text.Write(target.Buffer, Shorten, aTarget);
}

TqvErrorCode DateToDateTime(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The product is taken in double because it exceeds 32 bits for ordinary dates: day 693594 gives
  // 59,926,521,600,000.
  Store<qvtDateTime>(aTarget, static_cast<double>(Load<qvtDate>(aSource)) * kMSecsPerDay);
  return kFits;
}

TqvErrorCode DateToTime(void*, const uint8_t*, uint8_t* aTarget)
{
  Store<qvtTime>(aTarget, 0);
  return kFits;
}

TqvErrorCode TimeToDate(void*, const uint8_t*, uint8_t* aTarget)
{
  Store<qvtDate>(aTarget, platform::DateDelta);
  return kFits;
}

TqvErrorCode TimeToDateTime(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  // The day part is widened to double before the multiplication for the same reason as in
  // DateToDateTime; a time of 1,000 ms gives 59,926,521,601,000.
  Store<qvtDateTime>(aTarget, static_cast<double>(platform::DateDelta) * kMSecsPerDay + Load<qvtTime>(aSource));
  return kFits;
}

TqvErrorCode DateTimeToDate(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  int32_t day, time;
  if (!SplitDateTime(Load<qvtDateTime>(aSource), day, time))
    return kRefused;
  Store<qvtDate>(aTarget, day);
  return kFits;
}

TqvErrorCode DateTimeToDateCheck(void* aData, const uint8_t* aSource, uint8_t* aTarget)
{
  // Stricter than the split that follows: 86,400,000.5 leaves 0.5 and is refused, although
  // SplitDateTime would drop that half millisecond. Infinities and NaN give NaN here, which
  // differs from 0 and is refused as well. A negative whole number of days passes this test and is
  // refused by DateTimeToDate.
  if (std::fmod(Load<qvtDateTime>(aSource), kMSecsPerDay) != 0)
    return kRefused;
  return DateTimeToDate(aData, aSource, aTarget);
}

template <bool Check>
TqvErrorCode DateTimeToTime(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  int32_t day, time;
  // Under Check only values below 86,400,000 pass. A date-time on 1899-12-30 carries day 693594,
  // so the result of TimeToDateTime is refused here.
  if (!SplitDateTime(Load<qvtDateTime>(aSource), day, time) || (Check && day != 0))
    return kRefused;
  Store<qvtTime>(aTarget, time);
  return kFits;
}

// The routine that needs no instance, or nullptr when the class declines.
template <TqvFieldType S>
TqvFieldMapperRoutine ClassRoutine(TqvFieldDescriptor* aTargetField, bool aCheck)
{
  // When a conversion loses something for every value, as date to time does, check declines it
  // here by returning nullptr. When the loss depends on the value, as from a date-time, check gets
  // a routine that tests each value instead.
  const TqvFieldType target = aTargetField->GetType();
  if (target == S)
    return &CopyBytes<kStoredSize<S>>;
  // The floor of 8 units is the same for all three source types, whatever number of bytes the copy
  // then takes.
  if (target == qvtByteArray)
    return aTargetField->GetUnits() < 8 ? nullptr : &CopyBytes<kStoredSize<S>>;
  if constexpr (S == qvtDate) {
    if (target == qvtDateTime)
      return &DateToDateTime;
    if (target == qvtTime)
      return aCheck ? nullptr : &DateToTime;
  } else if constexpr (S == qvtTime) {
    if (target == qvtDate)
      return aCheck ? nullptr : &TimeToDate;
    if (target == qvtDateTime)
      return aCheck ? nullptr : &TimeToDateTime;
  } else {
    if (target == qvtDate)
      return aCheck ? &DateTimeToDateCheck : &DateTimeToDate;
    if (target == qvtTime)
      return aCheck ? &DateTimeToTime<true> : &DateTimeToTime<false>;
  }
  // String targets end here too; GetConverter reports them separately through IsDateTextType
  // because they need an instance.
  return nullptr;
}

bool IsDateTextType(TqvFieldType aType) noexcept
{
  return aType == qvtShortString || aType == qvtNullString || aType == qvtWideString;
}

// ---------------------------------------------------------------------------
// GUID

platform::TGUID LoadGuid(const uint8_t* aSource) noexcept
{
  platform::TGUID guid;
  guid.D1 = Load<qvtWord32>(aSource);
  guid.D2 = Load<qvtWord16>(aSource + 4);
  guid.D3 = Load<qvtWord16>(aSource + 6);
  std::memcpy(guid.D4, aSource + 8, sizeof guid.D4);
  return guid;
}

// Does not check the target's room: GetConverter picks this routine only when the capacity is at
// least GUIDTextLength.
template <TqvFieldType T>
TqvErrorCode GuidToText(void*, const uint8_t* aSource, uint8_t* aTarget)
{
  char16_t text[platform::GUIDTextLength];
  platform::GUIDToText(LoadGuid(aSource), text);
  constexpr size_t n = platform::GUIDTextLength;
  if constexpr (T == qvtWideString) {
    std::memcpy(aTarget, text, sizeof text);
    // The terminator is one UTF-16 unit, so two bytes are cleared, at offsets 76 and 77 for the 38
    // characters.
    aTarget[2 * n] = aTarget[2 * n + 1] = 0;
  } else {
    // A ShortString keeps its length in the first byte, so its characters start one byte later.
    // Narrowing each character loses nothing, as the text holds only hex digits, hyphens and
    // braces.
    uint8_t* chars = T == qvtShortString ? aTarget + 1 : aTarget;
    for (size_t i = 0; i < n; ++i)
      chars[i] = static_cast<uint8_t>(text[i]);
    if constexpr (T == qvtShortString)
      aTarget[0] = static_cast<uint8_t>(n);
    else
      chars[n] = 0;
  }
  return kFits;
}

}  // namespace

// ---------------------------------------------------------------------------
// The date and time mappers

template <TqvFieldType S>
TqvDateTimeMapperOf<S>::TqvDateTimeMapperOf(TqvFieldDescriptor*, TqvFieldDescriptor* aTargetField,
                                            TqvFieldMapperDescriptor* aDescriptor,
                                            TqvFieldMapperConverter& aConverter)
{
  // Init has to come first, since AppendText formats with the settings it loads.
  Target.Init(aTargetField);
  // 9999-12-28 23:59:59.999: every field of the format at its widest.
  AppendText<S>(Target, kLastDay - 3, kMSecsPerDay - 1);
  // Measured once here, so that check mode can use the shortening routine when even the longest
  // text fits. Otherwise ToText passes Shorten as false for each value.
  const bool fits = Target.Text.AlwaysFits(Target.Text.Measure(Target.Buffer));
  Target.Buffer.clear();
  // The converter keeps a pointer into this object, so the instance must stay alive and in place
  // for as long as the converter is used.
  aConverter = {qvMapperBestFit(aDescriptor) || fits ? &ToText<S, true> : &ToText<S, false>, &Target};
}

template <TqvFieldType S>
TqvFieldMapperPtr TqvDateTimeMapperOf<S>::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                                       TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                                       TqvFieldMapperDescriptor* aDescriptor,
                                                       TqvFieldMapperConverter& aConverter)
{
  return ChooseConverter<TqvDateTimeMapperOf<S>>(aSourceField->GetType() == S, IsDateTextType(aTargetField->GetType()),
                                                 aSourceField, aTargetField, aDescriptor, aConverter,
                                                 &ClassRoutine<S>);
}

// The member definitions are visible only in this source, and the header declares these
// instantiations extern. Another stored type needs a line in both places.
template class TqvDateTimeMapperOf<qvtDate>;
template class TqvDateTimeMapperOf<qvtTime>;
template class TqvDateTimeMapperOf<qvtDateTime>;

// ---------------------------------------------------------------------------
// TqvGuidMapper

TqvFieldMapperPtr TqvGuidMapper::GetConverter(TqvFieldDescriptor* aSourceField, IqvMapperCursor*,
                                              TqvFieldDescriptor* aTargetField, IqvMapperCursor*,
                                              TqvFieldMapperDescriptor*, TqvFieldMapperConverter& aConverter)
{
  // Cleared first, so a source that is no GUID leaves an empty converter behind.
  aConverter = {};
  if (aSourceField->GetType() != qvtGuid)
    return nullptr;
  // Only Capacity is needed, so the two fields it is asked about are filled in by hand and the
  // text target lives no longer than this call.
  TqvTextTarget text;
  text.Type = aTargetField->GetType();
  text.Length = aTargetField->GetLength();
  const bool holdsText = text.Capacity() >= platform::GUIDTextLength;
  TqvFieldMapperRoutine routine = nullptr;
  switch (text.Type) {
    case qvtGuid: routine = &CopyBytes<16>; break;
    case qvtByteArray: routine = aTargetField->GetUnits() < 16 ? nullptr : &CopyBytes<16>; break;
    case qvtShortString: routine = holdsText ? &GuidToText<qvtShortString> : nullptr; break;
    case qvtNullString: routine = holdsText ? &GuidToText<qvtNullString> : nullptr; break;
    case qvtWideString: routine = holdsText ? &GuidToText<qvtWideString> : nullptr; break;
    default: break;
  }
  aConverter = ClassConverter(ClassInfo, routine);
  // Null is returned on success as well, because no instance is needed; the outcome is in
  // aConverter.
  return nullptr;
}

}  // namespace quill
