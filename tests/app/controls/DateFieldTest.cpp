// The date field: the texts it reads as dates and the keys it refuses, in
// German and in a month-first format; a date typed with its dots and Return,
// an unfinished date that Return leaves alone, and the calendar opening at
// the field's date or at today.
#include <gtest/gtest.h>

#include <QCalendarWidget>
#include <QLineEdit>
#include <QTest>

#include "app/controls/DateField.h"

namespace tasklore {
namespace DateField_test {
namespace {

const QString kGerman = QStringLiteral("dd.MM.yyyy");

TEST(DateFieldTest, TextsReadAsDates)
{
  struct {
    const char* Text;
    const char* Format;
    QDate Expected;  // invalid: not a date
  } cases[] = {
      {"15.12.2026", "dd.MM.yyyy", QDate(2026, 12, 15)},
      {"05.01.2027", "dd.MM.yyyy", QDate(2027, 1, 5)},
      {"5.1.2027", "dd.MM.yyyy", QDate(2027, 1, 5)},
      {"05.1.2027", "dd.MM.yyyy", QDate(2027, 1, 5)},
      {"29.2.2028", "dd.MM.yyyy", QDate(2028, 2, 29)},
      {"29.2.2027", "dd.MM.yyyy", QDate()},
      {"31.04.2026", "dd.MM.yyyy", QDate()},
      {"15122026", "dd.MM.yyyy", QDate()},
      {"15.12.26", "dd.MM.yyyy", QDate()},
      {"15.12.", "dd.MM.yyyy", QDate()},
      {"123.1.2026", "dd.MM.yyyy", QDate()},
      {"1.13.2026", "dd.MM.yyyy", QDate()},
      {"0.1.2026", "dd.MM.yyyy", QDate()},
      {"1.1.2026.", "dd.MM.yyyy", QDate()},
      {"1. 1.2026", "dd.MM.yyyy", QDate()},
      {"12/15/2026", "MM/dd/yyyy", QDate(2026, 12, 15)},
      {"15/12/2026", "MM/dd/yyyy", QDate()},
      {"2026-1-5", "yyyy-MM-dd", QDate(2026, 1, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::optional<QDate> got = ParseDateText(QString::fromLatin1(c.Text), QString::fromLatin1(c.Format));
    EXPECT_EQ(got.has_value(), c.Expected.isValid());
    if (got && c.Expected.isValid())
      EXPECT_EQ(*got, c.Expected);
  }
}

TEST(DateFieldTest, TheValidatorLetsABeginningThroughAndRefusesTheRest)
{
  TDateValidator validator(kGerman);
  struct {
    const char* Text;
    QValidator::State Expected;
  } cases[] = {
      {"", QValidator::Acceptable},           {"1", QValidator::Intermediate},
      {"15", QValidator::Intermediate},       {"15.", QValidator::Intermediate},
      {"15.1", QValidator::Intermediate},     {"15.12.", QValidator::Intermediate},
      {"15.12.202", QValidator::Intermediate}, {"15.12.2026", QValidator::Acceptable},
      {"5.1.2027", QValidator::Acceptable},   {"31.02.2026", QValidator::Intermediate},
      {"151", QValidator::Invalid},           {"15.123", QValidator::Invalid},
      {"15.12.20261", QValidator::Invalid},   {"15.12.2026.", QValidator::Invalid},
      {"15,12", QValidator::Invalid},         {"a", QValidator::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    QString text = QString::fromLatin1(c.Text);
    int pos = static_cast<int>(text.size());
    EXPECT_EQ(validator.validate(text, pos), c.Expected);
  }
}

TEST(DateFieldTest, TypedWithDotsAndReturn)
{
  TDateField field(nullptr, kGerman);
  int changes = 0;
  field.OnChange = [&] { ++changes; };
  QLineEdit& line = field.LineEdit();

  QTest::keyClicks(&line, "15.12.2026");
  EXPECT_EQ(line.text(), "15.12.2026");
  QTest::keyClick(&line, Qt::Key_Return);
  EXPECT_EQ(field.Date(), QDate(2026, 12, 15));
  EXPECT_EQ(line.text(), "15.12.2026");
  EXPECT_EQ(changes, 1);

  // Without leading zeros; shown again with them.
  line.selectAll();
  QTest::keyClicks(&line, "5.1.2027");
  QTest::keyClick(&line, Qt::Key_Return);
  EXPECT_EQ(field.Date(), QDate(2027, 1, 5));
  EXPECT_EQ(line.text(), "05.01.2027");
  EXPECT_EQ(changes, 2);

  // Digits without dots stop where the day is full.
  line.clear();
  QTest::keyClicks(&line, "15122026");
  EXPECT_EQ(line.text(), "15");

  // A day the calendar lacks: Return keeps the text and the date held.
  line.clear();
  QTest::keyClicks(&line, "31.02.2026");
  QTest::keyClick(&line, Qt::Key_Return);
  EXPECT_EQ(line.text(), "31.02.2026");
  EXPECT_EQ(field.Date(), QDate(2027, 1, 5));
  EXPECT_EQ(changes, 2);

  // Emptied and Return: no date.
  line.clear();
  QTest::keyClick(&line, Qt::Key_Return);
  EXPECT_EQ(field.Date(), std::nullopt);
  EXPECT_EQ(changes, 3);

  // Set by code: shown, OnChange not called.
  field.SetDate(QDate(2026, 3, 1));
  EXPECT_EQ(line.text(), "01.03.2026");
  EXPECT_EQ(changes, 3);
}

TEST(DateFieldTest, TheCalendarOpensAtTheFieldsDateOrAtToday)
{
  TDateField field(nullptr, kGerman);
  int changes = 0;
  field.OnChange = [&] { ++changes; };
  field.show();
  field.ShowCalendar();
  QCalendarWidget* calendar = field.Calendar();
  ASSERT_NE(calendar, nullptr);
  EXPECT_TRUE(calendar->isVisible());
  const QDate today = QDate::currentDate();
  EXPECT_EQ(calendar->selectedDate(), today);
  EXPECT_EQ(calendar->yearShown(), today.year());
  EXPECT_EQ(calendar->monthShown(), today.month());
  calendar->hide();

  field.SetDate(QDate(2027, 1, 5));
  field.ShowCalendar();
  EXPECT_EQ(calendar->selectedDate(), QDate(2027, 1, 5));
  EXPECT_EQ(calendar->monthShown(), 1);
  EXPECT_EQ(calendar->yearShown(), 2027);
  // A day picked: the field shows it, and the calendar closes.
  emit calendar->clicked(QDate(2027, 1, 20));
  EXPECT_FALSE(calendar->isVisible());
  EXPECT_EQ(field.LineEdit().text(), "20.01.2027");
  EXPECT_EQ(field.Date(), QDate(2027, 1, 20));
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace DateField_test
}  // namespace tasklore
