/*
 * Tests a date-time held as a double: whole days from 1899-12-30, with the time of day as the
 * fraction. Values are encoded, decoded, turned into time stamps and milliseconds, and written and
 * read as text under given format settings. Years 1 to 9999 are accepted; the Try functions return
 * false where their counterparts throw EConvertError. The clock test changes the TZ variable of
 * the process and goes through WithTimeZone to put it back.
 */
#include "platform/DateTime.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quill::platform {
namespace DateTime_test {
namespace {

TEST(DateTimeTest, EncodeAndDecodeDatesAcrossTheWholeRange)
{
  struct Case {
    int32_t Year, Month, Day;
    TDateTime Value;
  };
  // 1900 is no leap year: 1 January is day 2, and 31 + 28 days later 1 March is day 61.
  const Case cases[] = {
      {1, 1, 1, -693593},     {1899, 12, 29, -1}, {1899, 12, 30, 0},     {1900, 1, 1, 2},   {1900, 3, 1, 61},
      {1970, 1, 1, 25569},    {2000, 2, 29, 36585}, {2024, 12, 31, 45657}, {9999, 12, 31, 2958465},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Value) << c.Year << "-" << c.Month << "-" << c.Day;
    int32_t y, m, d;
    // The added time must not shift the date. Day -1 with 0.75 is stored as -1.75, so decoding has
    // to cut toward zero; rounding down would give -2, a day early.
    DecodeDate(ComposeDateTime(c.Value, 0.75), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.Year * 10000 + c.Month * 100 + c.Day) << c.Value;
  }
}

TEST(DateTimeTest, InvalidDatesAndTimesAreRefused)
{
  const int32_t badDates[][3] = {{0, 1, 1}, {10000, 1, 1}, {2001, 2, 29}, {1900, 2, 29}, {2000, 13, 1}, {2000, 4, 31},
                                 {2000, 1, 0}};
  TDateTime v;
  for (auto& d : badDates) {
    EXPECT_FALSE(TryEncodeDate(d[0], d[1], d[2], v)) << d[0] << "-" << d[1] << "-" << d[2];
  }
  EXPECT_THROW(EncodeDate(2001, 2, 29), EConvertError);
  const int32_t badTimes[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
  for (auto& t : badTimes)
    EXPECT_FALSE(TryEncodeTime(t[0], t[1], t[2], t[3], v)) << t[0] << ":" << t[1] << ":" << t[2] << "." << t[3];
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_EQ(EncodeTime(23, 59, 59, 999), 86399999.0 / MSecsPerDay);
}

TEST(DateTimeTest, TimeOfDayIsTheMagnitudeOfTheFraction)
{
  // Before 1899-12-30 the day counts down while the time still counts up.
  TDateTime v = ComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0));
  // The parts combine as -1 - 0.25. Plain addition would give -0.75 and lose the day.
  EXPECT_EQ(v, -1.25);
  int32_t y, m, d, h, n, s, ms;
  DecodeDate(v, y, m, d);
  DecodeTime(v, h, n, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  TTimeStamp ts = DateTimeToTimeStamp(v);
  // DateDelta is the stamp date of day 0, so the day before is one less.
  EXPECT_EQ(ts.Date, DateDelta - 1);
  EXPECT_EQ(ts.Time, 6 * 3600 * 1000);
  EXPECT_EQ(TimeStampToDateTime(ts), v);
}

TEST(DateTimeTest, TimeStampsOfTheEdgesAndRounding)
{
  struct Case {
    TDateTime Value;
    int32_t Date, Time;
  };
  // Stamp dates count from 1 for the first day of year 1. In the last case 0.9999999999 of a day
  // is 86399999.99 ms, which rounds to a full 86400000, so the time wraps to 0 and the date
  // carries on by one.
  const Case cases[] = {
      {0, DateDelta, 0},
      {MinDateTime, 1, 0},
      {2958465.5, 3652059, 43200000},
      {MaxDateTime, 3652059, 86399999},
      {1.9999999999, DateDelta + 2, 0},  // rounds up to the next midnight
  };
  for (const Case& c : cases) {
    TTimeStamp ts = DateTimeToTimeStamp(c.Value);
    EXPECT_EQ(ts.Date, c.Date) << c.Value;
    EXPECT_EQ(ts.Time, c.Time) << c.Value;
    TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(ts));
    EXPECT_EQ(back.Date, ts.Date);
    EXPECT_EQ(back.Time, ts.Time);
  }
  // Converting NaN or 1e300 to an integer is undefined in C++, so the range has to be settled
  // before any such conversion.
  for (TDateTime bad : {MinDateTime - 1, MaxDateTime + 1, double(NAN), 1e300})
    EXPECT_THROW(DateTimeToTimeStamp(bad), EConvertError) << bad;
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{MSecsPerDay, 5}), EConvertError);
  EXPECT_THROW(TimeStampToDateTime(TTimeStamp{0, 0}), EConvertError);
  EXPECT_THROW(MSecsToTimeStamp(-1.0), EConvertError);
  int32_t y, m, d;
  // Unlike the time stamp functions, DecodeDate answers NaN with zeros instead of throwing.
  DecodeDate(NAN, y, m, d);
  EXPECT_EQ(y + m + d, 0);
}

TFormatSettings GermanSettings()
{
  TFormatSettings s;
  s.DecimalSeparator = u',';
  s.DateSeparator = u'.';
  s.TimeSeparator = u':';
  // The slash stands for DateSeparator, so the text comes out as 02.12.2010.
  s.ShortDateFormat = u"dd/mm/yyyy";
  s.LongTimeFormat = u"hh:nn:ss";
  return s;
}

TEST(DateTimeTest, TextFollowsTheFormatSettings)
{
  TFormatSettings de = GermanSettings();
  TDateTime v = EncodeDate(2010, 12, 2) + EncodeTime(8, 5, 3, 250);
  EXPECT_EQ(DateTimeToStr(v, de), u"02.12.2010 08:05:03");
  // At midnight the time is left out altogether.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2010, 12, 2), de), u"02.12.2010");
  std::u16string appended = u"am ";
  AppendDateTimeStr(appended, v, de);
  AppendFormatDateTime(appended, u" (yy)", v, de);
  EXPECT_EQ(appended, u"am 02.12.2010 08:05:03 (10)");
  // Text in either kind of quotes is copied, so T and d are not taken for format letters.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd'T'hh:nn:ss.zzz \"d\"", v, de), u"2010-12-02T08:05:03.250 d");
  EXPECT_EQ(DateToStr(v, TFormatSettings{}), u"12/2/2010");

  struct Case {
    std::u16string Text;
    TDateTime Value;
  };
  // The two-digit years 10 and 99 land in 2010 and 1999. The fraction ,25 is a quarter second, 250
  // ms, and a time alone belongs to day 0.
  const Case cases[] = {
      {u"2.12.2010", EncodeDate(2010, 12, 2)},
      {u" 02.12.10 08:05 ", EncodeDate(2010, 12, 2) + EncodeTime(8, 5, 0, 0)},
      {u"2.12.99 8:05:03,25", EncodeDate(1999, 12, 2) + EncodeTime(8, 5, 3, 250)},
      {u"23:59:59", EncodeTime(23, 59, 59, 0)},
      {u"29.12.1899 06:00", -1.25},
  };
  for (const Case& c : cases) {
    // No case expects -99, so a result left untouched is noticed.
    TDateTime r = -99;
    EXPECT_TRUE(TryStrToDateTime(c.Text, r, de)) << platform::Utf16ToUtf8(c.Text);
    EXPECT_EQ(r, c.Value) << platform::Utf16ToUtf8(c.Text);
  }
  for (std::u16string bad : {u"", u"30.02.2010", u"2010-12-02", u"2.12.2010x", u"24:00", u"2.12.201008:00", u"12"}) {
    TDateTime r;
    EXPECT_FALSE(TryStrToDateTime(bad, r, de)) << platform::Utf16ToUtf8(bad);
  }
  // A time is no date and a date no time: neither function fills in a default for the part it
  // wants.
  EXPECT_THROW(StrToDate(u"08:00", de), EConvertError);
  EXPECT_THROW(StrToTime(u"2.12.2010", de), EConvertError);
  EXPECT_EQ(StrToDate(u"12/2/2010", TFormatSettings{}), EncodeDate(2010, 12, 2));
}

// Runs aBody with the time zone aZone and restores the zone afterwards.
template <class F>
void WithTimeZone(const char* aZone, F&& aBody)
{
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned; nullopt keeps an unset
  // TZ apart from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", aZone, 1);
  // Needed because functions such as localtime_r are not required to reread TZ themselves.
  tzset();
  aBody();
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DateTimeTest, NowIsTheLocalTimeOfTheClock)
{
  TDateTime utc = 0;
  TDateTime east = 0;
  WithTimeZone("UTC0", [&] { utc = Now(); });
  // POSIX zone strings count west as positive, so -5:30 lies east of UTC.
  WithTimeZone("XYZ-5:30", [&] { east = Now(); });
  // Five and a half hours ahead, give or take the time between the calls.
  EXPECT_NEAR((east - utc) * HoursPerDay, 5.5, 1.0 / 3600);
  // The clock is the system's: the UTC value agrees with time().
  const double unixDays = static_cast<double>(time(nullptr)) / 86400.0 + 25569.0;
  // 25569 is the day number of 1970-01-01. Two seconds allow for the fraction that time() cuts off
  // and for the delay since the call.
  EXPECT_NEAR(utc, unixDays, 2.0 / 86400);
  // Whole milliseconds.
  EXPECT_EQ(TimeStampToDateTime(DateTimeToTimeStamp(utc)), utc);
}

}  // namespace
}  // namespace DateTime_test
}  // namespace quill::platform
