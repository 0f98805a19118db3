// The format settings the application takes from the locale: day, month and
// year in the locale's order with its separator, four-digit years, and the
// decimal separator, read back by the platform's date and number texts.
#include <gtest/gtest.h>

#include <QLocale>

#include "app/FormatSettings.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace tasklore {
namespace FormatSettings_test {
namespace {

namespace pl = quill::platform;

class FormatSettingsTest : public ::testing::Test {
 protected:
  // Every test leaves the pinned German settings behind.
  void TearDown() override { LoadFormatSettings(QLocale(QLocale::German, QLocale::Germany)); }
};

TEST_F(FormatSettingsTest, GermanIsPinned)
{
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  EXPECT_EQ(settings.ShortDateFormat, u"dd.MM.yyyy");
  EXPECT_EQ(settings.DateSeparator, u'.');
  EXPECT_EQ(settings.DecimalSeparator, u',');
  EXPECT_EQ(settings.ThousandSeparator, u'.');
  EXPECT_EQ(pl::DateToStr(pl::EncodeDate(2026, 3, 7), settings), u"07.03.2026");
  EXPECT_EQ(pl::StrToDate(u"1.2.2026", settings), pl::EncodeDate(2026, 2, 1));
  EXPECT_EQ(pl::StrToFloat(u"1,5"), 1.5);
  EXPECT_EQ(pl::FloatToStr(2.25), u"2,25");
}

TEST_F(FormatSettingsTest, OrderAndSeparatorFollowTheLocale)
{
  struct TCase {
    QLocale Locale;
    const char16_t* Format;
    char16_t DateSeparator;
    char16_t Decimal;
    const char16_t* Date;  // 2026-03-07
  };
  const TCase cases[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), u"M/d/yyyy", u'/', u'.', u"3/7/2026"},
      {QLocale(QLocale::French, QLocale::France), u"dd/MM/yyyy", u'/', u',', u"07/03/2026"},
      {QLocale(QLocale::Swedish, QLocale::Sweden), u"yyyy-MM-dd", u'-', u',', u"2026-03-07"},
      {QLocale(QLocale::German, QLocale::Switzerland), u"dd.MM.yyyy", u'.', u'.', u"07.03.2026"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Locale.name().toStdString());
    LoadFormatSettings(c.Locale);
    const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
    EXPECT_EQ(settings.ShortDateFormat, c.Format);
    EXPECT_EQ(settings.DateSeparator, c.DateSeparator);
    EXPECT_EQ(settings.DecimalSeparator, c.Decimal);
    EXPECT_EQ(pl::DateToStr(pl::EncodeDate(2026, 3, 7), settings), c.Date);
    EXPECT_EQ(pl::StrToDate(c.Date, settings), pl::EncodeDate(2026, 3, 7));
  }
}

}  // namespace
}  // namespace FormatSettings_test
}  // namespace tasklore
