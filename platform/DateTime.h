// Dates and times of the runtime library: TDateTime (days since 1899-12-30
// as a double; the fraction's magnitude is the time of day, also for days
// before 1899-12-30, so -1.25 is 1899-12-29 06:00), the time stamp form
// (day number from 0001-01-01 = 1, milliseconds of the day), encoding and
// decoding, and dates as text under TFormatSettings.
//
// Text formats (FormatDateTime, ShortDateFormat, LongTimeFormat), letters in
// either case: d / dd day, m / mm month, yy / yyyy year (a run of 1-2 "y"
// gives two digits, longer runs four), h / hh hour, n / nn minute, s / ss
// second, z / zzz milliseconds; "/" and ":" stand for the settings' date and
// time separators; text in single or double quotes is copied; any other
// character is copied as it is.
//
// Text is read in the order of day, month and year that ShortDateFormat
// gives, separated by DateSeparator; a time is h:n[:s[.fraction]] with the
// TimeSeparator and the DecimalSeparator before the fraction; a date and a
// time are separated by blanks. A year of one or two digits is taken as
// 2000-2049 (00-49) or 1950-1999 (50-99), whatever the current date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace quill::platform {

using TDateTime = double;

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerHour = 60;
constexpr int32_t SecsPerMin = 60;
constexpr int32_t MSecsPerSec = 1000;
constexpr int32_t MSecsPerDay = 86400000;
// Day number of 1899-12-30 in the time stamp form (0001-01-01 = 1).
constexpr int32_t DateDelta = 693594;
constexpr TDateTime MinDateTime = -693593.0;  // 0001-01-01
constexpr TDateTime MaxDateTime = 2958465.0 + 86399999.0 / 86400000.0;  // 9999-12-31 23:59:59.999

// Day number (0001-01-01 = 1) and milliseconds since midnight.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

// The current local date and time (the operating system's clock and time
// zone), to the millisecond.
TDateTime Now();

bool IsLeapYear(int32_t aYear) noexcept;
// 28..31; 0 for a month outside 1..12.
int32_t DaysInAMonth(int32_t aYear, int32_t aMonth) noexcept;

// Years 1..9999, months 1..12, days of the month; hours 0..23, minutes and
// seconds 0..59, milliseconds 0..999. The Try forms answer false, the others
// raise EConvertError.
bool TryEncodeDate(int32_t aYear, int32_t aMonth, int32_t aDay, TDateTime& aDate) noexcept;
bool TryEncodeTime(int32_t aHour, int32_t aMin, int32_t aSec, int32_t aMSec, TDateTime& aTime) noexcept;
TDateTime EncodeDate(int32_t aYear, int32_t aMonth, int32_t aDay);
TDateTime EncodeTime(int32_t aHour, int32_t aMin, int32_t aSec, int32_t aMSec);
// A date plus a time of day, with the sign rule of TDateTime.
TDateTime ComposeDateTime(TDateTime aDate, TDateTime aTime) noexcept;
// aValue moved by aMonths calendar months (either sign): the day of the
// month stays, clipped to the last day of the target month, and so does the
// time of day. A value or result outside the years 1..9999 raises
// EConvertError.
TDateTime IncMonth(TDateTime aValue, int64_t aMonths);

// Values outside MinDateTime..MaxDateTime (and NaN) decode as year, month
// and day 0; the time is that of the value's fraction, rounded to the
// millisecond.
void DecodeDate(TDateTime aValue, int32_t& aYear, int32_t& aMonth, int32_t& aDay) noexcept;
void DecodeTime(TDateTime aValue, int32_t& aHour, int32_t& aMin, int32_t& aSec, int32_t& aMSec) noexcept;

// aValue rounded to the millisecond. Values outside MinDateTime..MaxDateTime
// raise EConvertError, so the result always fits.
TTimeStamp DateTimeToTimeStamp(TDateTime aValue);
// A time stamp with Time outside 0..86399999 or Date below 1 raises
// EConvertError.
TDateTime TimeStampToDateTime(const TTimeStamp& aStamp);
// Date x 86,400,000 + Time, and back (the second raises EConvertError for
// values below one day or beyond the year 9999).
double TimeStampToMSecs(const TTimeStamp& aStamp);
TTimeStamp MSecsToTimeStamp(double aMSecs);

std::u16string FormatDateTime(std::u16string_view aFormat, TDateTime aValue, const TFormatSettings& aSettings);
std::u16string DateToStr(TDateTime aValue, const TFormatSettings& aSettings);
std::u16string TimeToStr(TDateTime aValue, const TFormatSettings& aSettings);
// The date, followed by a blank and the time unless the time is midnight.
std::u16string DateTimeToStr(TDateTime aValue, const TFormatSettings& aSettings);
// FormatDateTime's and DateTimeToStr's texts appended to aText, so that a
// caller can reuse one string: the fields' digits go straight into it,
// which then allocates only when it has to grow.
void AppendFormatDateTime(std::u16string& aText, std::u16string_view aFormat, TDateTime aValue,
                          const TFormatSettings& aSettings);
void AppendDateTimeStr(std::u16string& aText, TDateTime aValue, const TFormatSettings& aSettings);

bool TryStrToDate(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings);
bool TryStrToTime(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings);
// A date, a time, or a date followed by a time.
bool TryStrToDateTime(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings);
TDateTime StrToDate(std::u16string_view aText, const TFormatSettings& aSettings);
TDateTime StrToTime(std::u16string_view aText, const TFormatSettings& aSettings);
TDateTime StrToDateTime(std::u16string_view aText, const TFormatSettings& aSettings);

}  // namespace quill::platform
