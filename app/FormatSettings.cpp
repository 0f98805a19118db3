#include "app/FormatSettings.h"

#include <QLocale>
#include <QString>

#include "platform/SysUtils.h"

namespace tasklore {

namespace {

// The short date format of a Qt date pattern ("dd.MM.yy", "M/d/yy",
// "yyyy-MM-dd"): its day and month fields as they are, the year as "yyyy",
// the first separator between two fields as the date separator, quoted text
// and anything else dropped.
void ShortDateFromPattern(const QString& aPattern, std::u16string& aFormat, char16_t& aSeparator)
{
  std::u16string fields[3];
  int count = 0;
  char16_t separator = 0;
  bool quoted = false;
  for (qsizetype i = 0; i < aPattern.size();) {
    char16_t c = aPattern[i].unicode();
    if (c == u'\'') {
      quoted = !quoted;
      ++i;
      continue;
    }
    if (!quoted && (c == u'd' || c == u'M' || c == u'y')) {
      qsizetype run = 1;
      while (i + run < aPattern.size() && aPattern[i + run].unicode() == c)
        ++run;
      // "ddd" and longer name the weekday, "MMM" and longer the month's name:
      // a short date uses numbers.
      if (count < 3) {
        if (c == u'y')
          fields[count++] = u"yyyy";
        else if (c == u'd' && run <= 2)
          fields[count++] = std::u16string(static_cast<size_t>(run), u'd');
        else if (c == u'M')
          fields[count++] = run == 1 ? u"M" : u"MM";
      }
      i += run;
      continue;
    }
    if (!quoted && separator == 0 && count > 0 && count < 3 && c != u' ')
      separator = c;
    ++i;
  }
  if (count != 3 || separator == 0) {
    aFormat = u"dd.MM.yyyy";
    aSeparator = u'.';
    return;
  }
  aSeparator = separator;
  aFormat = fields[0] + separator + fields[1] + separator + fields[2];
}

}  // namespace

void LoadFormatSettings(const QLocale& aLocale)
{
  quill::platform::TFormatSettings& settings = quill::platform::DefaultFormatSettings();
  QString decimal = aLocale.decimalPoint();
  QString group = aLocale.groupSeparator();
  if (decimal.size() == 1)
    settings.DecimalSeparator = decimal[0].unicode();
  if (group.size() == 1)
    settings.ThousandSeparator = group[0].unicode();
  ShortDateFromPattern(aLocale.dateFormat(QLocale::ShortFormat), settings.ShortDateFormat, settings.DateSeparator);
}

void LoadSystemFormatSettings()
{
  LoadFormatSettings(QLocale::system());
}

}  // namespace tasklore
