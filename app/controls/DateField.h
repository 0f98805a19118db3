// A date field as a German user types dates: a line edit that takes the date
// with its separators ("15.12.2026", "5.1.2027": day and month with or
// without a leading zero, the year with four digits, in the order of the
// field's display format), and a button that opens a calendar at the field's
// date or, for an empty field, at today. An empty field means "no date".
//
// Keys: Return takes a whole date (shown again in the display format, so
// "5.1.2027" becomes "05.01.2027"); while the text is not yet a whole date
// (or no real day, "31.02.2026") Return is swallowed and the text stays for
// the user to finish. Leaving the field with such a text shows the last date
// again. Characters that cannot lead to a date are refused as typed. Tab,
// Return and Escape reach the field itself after the line edit, so an item
// delegate's event filter on the field sees them as from any editor.
#pragma once

#include <functional>
#include <optional>

#include <QDate>
#include <QString>
#include <QValidator>
#include <QWidget>

class QCalendarWidget;
class QLineEdit;
class QToolButton;

namespace tasklore {

// aText read as a date in the order and with the separator of aFormat (Qt's
// letters: "dd.MM.yyyy", "MM/dd/yyyy"): day and month one or two digits,
// the year four; nullopt for anything else or a day the calendar lacks.
std::optional<QDate> ParseDateText(const QString& aText, const QString& aFormat);

// Accepts an empty text and a whole date of its format, lets a beginning of
// one through as intermediate, and refuses everything else.
class TDateValidator : public QValidator {
 public:
  explicit TDateValidator(QString aFormat, QObject* aParent = nullptr);
  State validate(QString& aInput, int& aPos) const override;

 private:
  QString fFormat;
};

class TDateField : public QWidget {
 public:
  explicit TDateField(QWidget* aParent = nullptr, const QString& aFormat = QStringLiteral("dd.MM.yyyy"));

  QString Format() const { return fFormat; }
  QLineEdit& LineEdit() const { return *fEdit; }
  QToolButton& CalendarButton() const { return *fButton; }

  // The date the field holds: its text when that is a whole date (or empty),
  // else the last date it held.
  std::optional<QDate> Date() const;
  // Shows aDate (nullopt: an empty field) without telling OnChange.
  void SetDate(std::optional<QDate> aDate);

  // Opens the calendar below the field at the field's date, or at today.
  void ShowCalendar();
  // The calendar (made when first shown; nullptr before).
  QCalendarWidget* Calendar() const { return fCalendar; }

  // The user entered a date different from the one held (Return, leaving
  // the field, or a day picked in the calendar).
  std::function<void()> OnChange;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override;

 private:
  // Takes a whole date (or an empty text) and calls OnChange when it differs
  // from the date held; another text is left as it is.
  void Commit();
  void Show(std::optional<QDate> aDate);

  QString fFormat;
  QLineEdit* fEdit;
  QToolButton* fButton;
  QCalendarWidget* fCalendar = nullptr;
  std::optional<QDate> fDate;
};

}  // namespace tasklore
