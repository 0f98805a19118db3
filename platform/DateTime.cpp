/*
 * Converts between TDateTime values, calendar fields, time stamps and text. Decoding goes through
 * TryToTimeStamp, which splits a value into a day number and rounded milliseconds; CivilFromDays
 * then turns the day into year, month and day. Encoding runs the other way through DaysFromCivil,
 * and ComposeDateTime joins date and time under the sign rule for days before 1899-12-30. Text
 * output walks a format string, and text input moves a TScanner over the characters, with the scan
 * functions handing their numbers to the Try encoders for range checks. The Try functions write
 * their result only on success; the raising forms wrap them.
 */
#include "platform/DateTime.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace quill::platform {

namespace {

// TDateTime day of 1970-01-01.
constexpr int64_t kUnixDateDelta = 25569;
// Equals DateDelta + 2958465, the whole part of MaxDateTime.
constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31 in the time stamp form

constexpr char16_t kDateEncodeError[] = u"Ungültiges Argument für Datumscodierung";
constexpr char16_t kTimeEncodeError[] = u"Ungültiges Argument für Zeitcodierung";
// The placeholders here and below must match the argument lists passed to Format: the text that
// was read, the value, or the Date and Time of a stamp.
constexpr char16_t kInvalidDate[] = u"'%s' ist kein gültiges Datum";
constexpr char16_t kInvalidTime[] = u"'%s' ist keine gültige Zeit";
constexpr char16_t kInvalidDateTime[] = u"'%s' ist kein gültiges Datum und Uhrzeit";
constexpr char16_t kInvalidTimeStamp[] = u"'%d.%d' ist kein gültiger Zeitstempel";
constexpr char16_t kInvalidDateValue[] = u"'%s' liegt außerhalb des gültigen Datumsbereichs";

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t aYear, int32_t aMonth, int32_t aDay)
{
  // Years are counted from March, so that a leap day falls at the end of its year and the month
  // lengths follow one formula. January and February therefore belong to the year before.
  aYear -= aMonth <= 2;
  // An era is 400 years or 146097 days. The subtraction makes the division round down for negative
  // years, which keeps yoe within 0..399.
  const int64_t era = (aYear >= 0 ? aYear : aYear - 399) / 400;
  const int64_t yoe = aYear - era * 400;
  // Day of the March-based year. For 1 January the month index is 10, so (153 * 10 + 2) / 5 = 306
  // days come before it.
  const int64_t doy = (153 * (aMonth > 2 ? aMonth - 3 : aMonth + 9) + 2) / 5 + aDay - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t aDays, int32_t& aYear, int32_t& aMonth, int32_t& aDay)
{
  // Moves the zero point to the start of a March-based era, undoing the subtraction at the end of
  // DaysFromCivil.
  aDays += 719468;
  const int64_t era = (aDays >= 0 ? aDays : aDays - 146096) / 146097;
  const int64_t doe = aDays - era * 146097;
  // Takes the leap days out of doe before dividing by 365. For day 0, doe is 135080 and (135080 -
  // 92 + 3 - 0) / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  aDay = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March = 0, so 10 and 11 are January and February; these also add the
  // year back in the next statement.
  aMonth = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  aYear = static_cast<int32_t>(yoe + era * 400 + (aMonth <= 2));
}

// The time stamp of a value, false outside the valid range.
bool TryToTimeStamp(TDateTime aValue, TTimeStamp& aStamp) noexcept
{
  // Written as a negation so that NaN fails too. The limits are a day wider than the valid range
  // because a value such as -693593.5 is still noon of 0001-01-01; the exact check on the day
  // number follows below.
  if (!(aValue > MinDateTime - 1 && aValue < MaxDateTime + 1))
    return false;
  // Truncation, not floor, fits the sign rule: -1.25 gives day -1 and a fraction of magnitude
  // 0.25, hence 06:00 on 1899-12-29.
  double day = std::trunc(aValue);
  double ms = std::nearbyint(std::fabs(aValue - day) * MSecsPerDay);
  int64_t dayNumber = static_cast<int64_t>(day) + DateDelta;
  if (ms >= MSecsPerDay) {
    // Rounded up to the next midnight, which is one day later.
    ms = 0;
    ++dayNumber;
  }
  // Checked after the rounding, since a value just short of midnight at the end of 9999-12-31 has
  // by now moved to a day that is out of range.
  if (dayNumber < 1 || dayNumber > kMaxDayNumber)
    return false;
  aStamp.Date = static_cast<int32_t>(dayNumber);
  aStamp.Time = static_cast<int32_t>(ms);
  return true;
}

}  // namespace

bool IsLeapYear(int32_t aYear) noexcept
{
  // 1900 is no leap year, 2000 is one.
  return aYear % 4 == 0 && (aYear % 100 != 0 || aYear % 400 == 0);
}

int32_t DaysInAMonth(int32_t aYear, int32_t aMonth) noexcept
{
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (aMonth < 1 || aMonth > 12)
    return 0;
  return kDays[aMonth - 1] + (aMonth == 2 && IsLeapYear(aYear) ? 1 : 0);
}

bool TryEncodeDate(int32_t aYear, int32_t aMonth, int32_t aDay, TDateTime& aDate) noexcept
{
  // DaysInAMonth comes last, when year and month are known to be in range; it rejects 30 February
  // and, outside leap years, 29 February.
  if (aYear < 1 || aYear > 9999 || aMonth < 1 || aMonth > 12 || aDay < 1 || aDay > DaysInAMonth(aYear, aMonth))
    return false;
  aDate = static_cast<double>(DaysFromCivil(aYear, aMonth, aDay) + kUnixDateDelta);
  return true;
}

bool TryEncodeTime(int32_t aHour, int32_t aMin, int32_t aSec, int32_t aMSec, TDateTime& aTime) noexcept
{
  if (aHour < 0 || aHour >= HoursPerDay || aMin < 0 || aMin >= MinsPerHour || aSec < 0 || aSec >= SecsPerMin ||
      aMSec < 0 || aMSec >= MSecsPerSec)
    return false;
  // At most 86399999, so the sum fits 32 bits. 06:00 gives 21600000, which becomes 0.25.
  int32_t ms = ((aHour * MinsPerHour + aMin) * SecsPerMin + aSec) * MSecsPerSec + aMSec;
  aTime = static_cast<double>(ms) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int32_t aYear, int32_t aMonth, int32_t aDay)
{
  TDateTime r;
  if (!TryEncodeDate(aYear, aMonth, aDay, r))
    throw EConvertError(kDateEncodeError);
  return r;
}

TDateTime EncodeTime(int32_t aHour, int32_t aMin, int32_t aSec, int32_t aMSec)
{
  TDateTime r;
  if (!TryEncodeTime(aHour, aMin, aSec, aMSec, r))
    throw EConvertError(kTimeEncodeError);
  return r;
}

TDateTime ComposeDateTime(TDateTime aDate, TDateTime aTime) noexcept
{
  // aTime is a magnitude. For day -1 and 0.25 the result must be -1.25; adding would give -0.75,
  // which reads as 18:00 on 1899-12-30.
  return aDate < 0 ? aDate - aTime : aDate + aTime;
}

TDateTime IncMonth(TDateTime aValue, int64_t aMonths)
{
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  DecodeDate(aValue, year, month, day);
  // DecodeDate reports an invalid value as year 0. The limit on aMonths keeps the sum below from
  // overflowing.
  if (year == 0 || aMonths > 12 * 10000 || aMonths < -12 * 10000)
    throw EConvertError(u"Invalid argument to date encode");
  // Months counted from year 0. 2024-01-31 plus one month gives 24289, which is year 2024 with
  // remainder 1, so February, and the day is clipped from 31 to 29.
  const int64_t index = int64_t(year) * 12 + (month - 1) + aMonths;
  // Division would truncate a negative index towards year 0; -1 sends it straight to the range
  // check.
  const int64_t newYear = index >= 0 ? index / 12 : -1;
  const int32_t newMonth = static_cast<int32_t>(index - newYear * 12) + 1;
  if (newYear < 1 || newYear > 9999)
    throw EConvertError(u"Invalid argument to date encode");
  const int32_t y = static_cast<int32_t>(newYear);
  const TDateTime date = EncodeDate(y, newMonth, std::min(day, DaysInAMonth(y, newMonth)));
  // The fraction is passed on as a magnitude, because the target date may lie on the other side of
  // day 0 and then needs the other sign.
  return ComposeDateTime(date, std::fabs(aValue - std::trunc(aValue)));
}

void DecodeDate(TDateTime aValue, int32_t& aYear, int32_t& aMonth, int32_t& aDay) noexcept
{
  TTimeStamp stamp;
  if (!TryToTimeStamp(aValue, stamp)) {
    aYear = aMonth = aDay = 0;
    return;
  }
  // Takes off both offsets to reach days since 1970: day number 719163 becomes 0.
  CivilFromDays(static_cast<int64_t>(stamp.Date) - DateDelta - kUnixDateDelta, aYear, aMonth, aDay);
}

void DecodeTime(TDateTime aValue, int32_t& aHour, int32_t& aMin, int32_t& aSec, int32_t& aMSec) noexcept
{
  int32_t ms = 0;
  TTimeStamp stamp;
  if (TryToTimeStamp(aValue, stamp)) {
    ms = stamp.Time;
  } else if (std::isfinite(aValue)) {
    // A finite value outside the date range still has a time of day. With no date to carry into,
    // rounding up to midnight becomes 0; NaN and infinities also leave 0.
    double f = std::nearbyint(std::fabs(aValue - std::trunc(aValue)) * MSecsPerDay);
    ms = f >= MSecsPerDay ? 0 : static_cast<int32_t>(f);
  }
  // Peels the fields off from the smallest: 45296789 gives 789 ms, then 56 s, 34 min and 12 h.
  aMSec = ms % MSecsPerSec;
  ms /= MSecsPerSec;
  aSec = ms % SecsPerMin;
  ms /= SecsPerMin;
  aMin = ms % MinsPerHour;
  aHour = ms / MinsPerHour;
}

TDateTime Now()
{
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  // Milliseconds of the local day count, so that the time of day is exact.
  const int64_t localMs = (static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff) * 1000 + now.tv_nsec / 1000000;
  // Rounds down for times before 1970 too: -1 ms is day -1, which leaves 86399999 ms of that day
  // rather than a negative time.
  const int64_t day = localMs >= 0 ? localMs / MSecsPerDay : -((-localMs + MSecsPerDay - 1) / MSecsPerDay);
  const int64_t msOfDay = localMs - day * MSecsPerDay;
  return static_cast<TDateTime>(kUnixDateDelta + day) + static_cast<double>(msOfDay) / MSecsPerDay;
}

TTimeStamp DateTimeToTimeStamp(TDateTime aValue)
{
  TTimeStamp r;
  if (!TryToTimeStamp(aValue, r))
    throw EConvertError(Format(kInvalidDateValue, {FloatToStr(aValue)}));
  return r;
}

TDateTime TimeStampToDateTime(const TTimeStamp& aStamp)
{
  if (aStamp.Time < 0 || aStamp.Time >= MSecsPerDay || aStamp.Date < 1)
    throw EConvertError(Format(kInvalidTimeStamp, {aStamp.Date, aStamp.Time}));
  return ComposeDateTime(static_cast<double>(aStamp.Date - DateDelta),
                         static_cast<double>(aStamp.Time) / MSecsPerDay);
}

double TimeStampToMSecs(const TTimeStamp& aStamp)
{
  // The cast comes first because the product exceeds 32 bits. The largest valid stamp gives about
  // 3.2e14, which a double still holds exactly.
  return static_cast<double>(aStamp.Date) * MSecsPerDay + aStamp.Time;
}

TTimeStamp MSecsToTimeStamp(double aMSecs)
{
  double days = std::floor(aMSecs / MSecsPerDay);
  // The negated test also catches NaN. The message shows day 0 for NaN and infinities, since
  // casting those to an integer is undefined.
  if (!(days >= 1 && days <= kMaxDayNumber))
    throw EConvertError(Format(kInvalidTimeStamp, {static_cast<int64_t>(std::isfinite(days) ? days : 0), 0}));
  TTimeStamp r;
  r.Date = static_cast<int32_t>(days);
  // The remainder is below one day; a fraction of a millisecond is cut off, not rounded.
  r.Time = static_cast<int32_t>(aMSecs - days * MSecsPerDay);
  return r;
}

// ---------------------------------------------------------------------------
// Text

namespace {

// The fields of a date are never negative.
void AppendNumber(std::u16string& aOut, int64_t aValue, int aMinDigits)
{
  // Twenty digits hold the largest unsigned 64-bit value. They are collected from the last to the
  // first and appended in reverse.
  char16_t digits[20];
  int n = 0;
  uint64_t m = aValue < 0 ? 0 : static_cast<uint64_t>(aValue);
  // Runs at least once, so that 0 is written as "0".
  do {
    digits[n++] = static_cast<char16_t>(u'0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (n < aMinDigits)
    aOut.append(static_cast<size_t>(aMinDigits - n), u'0');
  while (n > 0)
    aOut += digits[--n];
}

char16_t Lower(char16_t c)
{
  // Folds ASCII letters only, which is enough for the format letters.
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

}  // namespace

std::u16string FormatDateTime(std::u16string_view aFormat, TDateTime aValue, const TFormatSettings& aSettings)
{
  std::u16string out;
  AppendFormatDateTime(out, aFormat, aValue, aSettings);
  return out;
}

void AppendFormatDateTime(std::u16string& out, std::u16string_view aFormat, TDateTime aValue,
                          const TFormatSettings& aSettings)
{
  int32_t year, month, day, hour, minute, second, msec;
  // An undecodable date leaves zeros, which are then written like other numbers.
  DecodeDate(aValue, year, month, day);
  DecodeTime(aValue, hour, minute, second, msec);
  size_t i = 0, n = aFormat.size();
  while (i < n) {
    char16_t c = aFormat[i];
    if (c == u'\'' || c == u'"') {
      size_t close = aFormat.find(c, i + 1);
      // A quote that is not closed copies the rest of the format.
      size_t end = close == std::u16string_view::npos ? n : close;
      out.append(aFormat.substr(i + 1, end - i - 1));
      i = close == std::u16string_view::npos ? n : close + 1;
      continue;
    }
    // A run of the same letter in either case is one field. Minutes have the letter n, so m can
    // stand for the month wherever it appears.
    char16_t l = Lower(c);
    size_t run = 1;
    while (i + run < n && Lower(aFormat[i + run]) == l)
      ++run;
    switch (l) {
      case u'd': AppendNumber(out, day, run >= 2 ? 2 : 1); break;
      case u'm': AppendNumber(out, month, run >= 2 ? 2 : 1); break;
      // For 2024, "yy" gives "24" and "yyy" already gives "2024".
      case u'y': AppendNumber(out, run <= 2 ? year % 100 : year, run <= 2 ? 2 : 4); break;
      case u'h': AppendNumber(out, hour, run >= 2 ? 2 : 1); break;
      case u'n': AppendNumber(out, minute, run >= 2 ? 2 : 1); break;
      case u's': AppendNumber(out, second, run >= 2 ? 2 : 1); break;
      case u'z': AppendNumber(out, msec, run >= 3 ? 3 : 1); break;
      case u'/': out.append(run, aSettings.DateSeparator); break;
      case u':': out.append(run, aSettings.TimeSeparator); break;
      default: out.append(run, c); break;
    }
    i += run;
  }
}

std::u16string DateToStr(TDateTime aValue, const TFormatSettings& aSettings)
{
  return FormatDateTime(aSettings.ShortDateFormat, aValue, aSettings);
}

std::u16string TimeToStr(TDateTime aValue, const TFormatSettings& aSettings)
{
  return FormatDateTime(aSettings.LongTimeFormat, aValue, aSettings);
}

std::u16string DateTimeToStr(TDateTime aValue, const TFormatSettings& aSettings)
{
  std::u16string r;
  AppendDateTimeStr(r, aValue, aSettings);
  return r;
}

void AppendDateTimeStr(std::u16string& aText, TDateTime aValue, const TFormatSettings& aSettings)
{
  AppendFormatDateTime(aText, aSettings.ShortDateFormat, aValue, aSettings);
  int32_t hour, minute, second, msec;
  DecodeTime(aValue, hour, minute, second, msec);
  // Tests the decoded time, not the raw fraction. 1.9999999999 rounds to the next midnight, so
  // just the date is written, and that date has moved on a day as well.
  if (hour != 0 || minute != 0 || second != 0 || msec != 0) {
    aText += u' ';
    AppendFormatDateTime(aText, aSettings.LongTimeFormat, aValue, aSettings);
  }
}

namespace {

// A cursor over the text being read.
struct TScanner {
  // A view, so the caller's text must outlive the scanner.
  std::u16string_view Text;
  size_t Pos = 0;

  void SkipBlanks()
  {
    while (Pos < Text.size() && Text[Pos] == u' ')
      ++Pos;
  }
  bool AtEnd() const { return Pos >= Text.size(); }
  // Consumes the character only when it matches, so a failed Take can be followed by another
  // attempt at the same place.
  bool Take(char16_t c)
  {
    if (Pos < Text.size() && Text[Pos] == c) {
      ++Pos;
      return true;
    }
    return false;
  }
  // Up to aMaxDigits digits; false when there is none.
  bool Number(int32_t& aValue, int32_t& aDigits, int aMaxDigits)
  {
    aValue = 0;
    aDigits = 0;
    // Digits beyond aMaxDigits stay unread and make the caller's next check fail. The callers'
    // limits of 2 to 4 digits also keep the value far from overflow.
    while (Pos < Text.size() && Text[Pos] >= u'0' && Text[Pos] <= u'9' && aDigits < aMaxDigits) {
      aValue = aValue * 10 + (Text[Pos] - u'0');
      ++aDigits;
      ++Pos;
    }
    return aDigits > 0;
  }
};

// The order of day (d), month (m) and year (y) in a date format.
std::u16string DateOrder(std::u16string_view aFormat)
{
  // "dd.mm.yyyy" gives "dmy". Repeated letters count once and quoted text is skipped; unless all
  // three letters turn up, the order is "mdy".
  std::u16string order;
  bool quoted = false;
  char16_t quote = 0;
  for (char16_t c : aFormat) {
    if (quoted) {
      quoted = c != quote;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      quoted = true;
      quote = c;
      continue;
    }
    char16_t l = Lower(c);
    if ((l == u'd' || l == u'm' || l == u'y') && order.find(l) == std::u16string::npos)
      order.push_back(l);
  }
  return order.size() == 3 ? order : u"mdy";
}

bool ScanDate(TScanner& s, TDateTime& aValue, const TFormatSettings& aSettings)
{
  int32_t values[3], digits[3];
  // The three numbers are read by position first and assigned to day, month and year afterwards.
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && !s.Take(aSettings.DateSeparator))
      return false;
    if (!s.Number(values[k], digits[k], 4))
      return false;
  }
  int32_t year = 0, month = 0, day = 0, yearDigits = 0;
  std::u16string order = DateOrder(aSettings.ShortDateFormat);
  for (int k = 0; k < 3; ++k) {
    switch (order[k]) {
      case u'd': day = values[k]; break;
      case u'm': month = values[k]; break;
      default:
        year = values[k];
        yearDigits = digits[k];
        break;
    }
  }
  // Depends on the digits typed, not on the value: "49" is 2049 and "50" is 1950, but "0049" stays
  // year 49.
  if (yearDigits <= 2)
    year += year < 50 ? 2000 : 1900;
  return TryEncodeDate(year, month, day, aValue);
}

bool ScanTime(TScanner& s, TDateTime& aValue, const TFormatSettings& aSettings)
{
  int32_t hour, minute, second = 0, msec = 0, digits;
  // Hour and minute are required; seconds, and a fraction after them, may follow.
  if (!s.Number(hour, digits, 2) || !s.Take(aSettings.TimeSeparator) || !s.Number(minute, digits, 2))
    return false;
  if (s.Take(aSettings.TimeSeparator)) {
    if (!s.Number(second, digits, 2))
      return false;
    if (s.Take(aSettings.DecimalSeparator)) {
      if (!s.Number(msec, digits, 3))
        return false;
      // Scales the fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50.
      for (; digits < 3; ++digits)
        msec *= 10;
    }
  }
  return TryEncodeTime(hour, minute, second, msec, aValue);
}

}  // namespace

bool TryStrToDate(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings)
{
  TScanner s{aText};
  s.SkipBlanks();
  TDateTime date;
  if (!ScanDate(s, date, aSettings))
    return false;
  s.SkipBlanks();
  // Trailing characters make the whole text invalid, and aValue keeps its former value.
  if (!s.AtEnd())
    return false;
  aValue = date;
  return true;
}

bool TryStrToTime(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings)
{
  TScanner s{aText};
  s.SkipBlanks();
  TDateTime time;
  if (!ScanTime(s, time, aSettings))
    return false;
  s.SkipBlanks();
  if (!s.AtEnd())
    return false;
  aValue = time;
  return true;
}

bool TryStrToDateTime(std::u16string_view aText, TDateTime& aValue, const TFormatSettings& aSettings)
{
  TScanner s{aText};
  s.SkipBlanks();
  TDateTime date = 0, time = 0;
  size_t start = s.Pos;
  if (ScanDate(s, date, aSettings)) {
    size_t afterDate = s.Pos;
    s.SkipBlanks();
    if (s.AtEnd()) {
      aValue = date;
      return true;
    }
    // Something follows the date with no blank in between.
    if (s.Pos == afterDate)
      return false;
  } else {
    // ScanDate may have consumed digits before failing, as with the hour of "12:30", so the time
    // is read from the start again. The date stays 0, which makes the result a bare time of day.
    s.Pos = start;
    date = 0;
  }
  if (!ScanTime(s, time, aSettings))
    return false;
  s.SkipBlanks();
  if (!s.AtEnd())
    return false;
  aValue = ComposeDateTime(date, time);
  return true;
}

TDateTime StrToDate(std::u16string_view aText, const TFormatSettings& aSettings)
{
  TDateTime r;
  if (!TryStrToDate(aText, r, aSettings))
    throw EConvertError(Format(kInvalidDate, {aText}));
  return r;
}

TDateTime StrToTime(std::u16string_view aText, const TFormatSettings& aSettings)
{
  TDateTime r;
  if (!TryStrToTime(aText, r, aSettings))
    throw EConvertError(Format(kInvalidTime, {aText}));
  return r;
}

TDateTime StrToDateTime(std::u16string_view aText, const TFormatSettings& aSettings)
{
  TDateTime r;
  if (!TryStrToDateTime(aText, r, aSettings))
    throw EConvertError(Format(kInvalidDateTime, {aText}));
  return r;
}

}  // namespace quill::platform
