/*
 * Turns typed text into a date by a display format and offers a calendar popup as a second way to
 * enter one. LayoutOf reads the order of the parts and the separator from the format, and both the
 * validator and ParseDateText rely on it. Typed and picked dates alike go through Commit, which
 * stores the date and runs OnChange if it differs. Unfinished text leaves the stored date alone,
 * and the event filter restores that date when the focus leaves.
 */
#include "app/controls/DateField.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QToolButton>

namespace tasklore {

namespace {

// The order of day ('d'), month ('M') and year ('y') in a display format
// and the character between them.
struct TDateLayout {
  char Parts[3] = {0, 0, 0};
  QChar Separator;
  bool Valid = false;
};

// Reduces a format to its groups of letters: "dd.MM.yyyy" gives the parts d, M and y and the
// separator ".", the first other character. A fourth group, a missing group or no separator leaves
// Valid false.
TDateLayout LayoutOf(const QString& aFormat)
{
  TDateLayout layout;
  int count = 0;
  char previous = 0;
  for (QChar c : aFormat) {
    const char kind = c == u'd' ? 'd' : c == u'M' ? 'M' : c == u'y' ? 'y' : 0;
    if (kind && kind != previous) {
      if (count == 3)
        return layout;
      layout.Parts[count++] = kind;
    } else if (!kind && layout.Separator.isNull()) {
      layout.Separator = c;
    }
    previous = kind;
  }
  layout.Valid = count == 3 && !layout.Separator.isNull();
  return layout;
}

int MaxDigits(char aKind)
{
  return aKind == 'y' ? 4 : 2;
}

// True for an empty text, which lets the validator pass "5." while the month is still missing.
bool AllDigits(const QString& aText)
{
  for (QChar c : aText)
    if (c < u'0' || c > u'9')
      return false;
  return true;
}

}  // namespace

// With "dd.MM.yyyy", "5.3.2024" gives 5 March 2024; "5.3.24" fails because a year needs four
// digits, and "31.2.2024" because QDate finds no such day.
std::optional<QDate> ParseDateText(const QString& aText, const QString& aFormat)
{
  const TDateLayout layout = LayoutOf(aFormat);
  if (!layout.Valid)
    return std::nullopt;
  const QStringList parts = aText.split(layout.Separator);
  if (parts.size() != 3)
    return std::nullopt;
  int day = 0, month = 0, year = 0;
  for (int i = 0; i < 3; ++i) {
    const QString& part = parts[i];
    const char kind = layout.Parts[i];
    const bool lengthOk = kind == 'y' ? part.size() == 4 : part.size() >= 1 && part.size() <= 2;
    if (!lengthOk || !AllDigits(part))
      return std::nullopt;
    (kind == 'd' ? day : kind == 'M' ? month : year) = part.toInt();
  }
  QDate date(year, month, day);
  if (!date.isValid())
    return std::nullopt;
  return date;
}

TDateValidator::TDateValidator(QString aFormat, QObject* aParent) : QValidator(aParent), fFormat(std::move(aFormat)) {}

// An empty text is acceptable and stands for no date. With "dd.MM.yyyy", "5." is intermediate, so
// typing can go on, while "123" is invalid because a day has at most two digits.
QValidator::State TDateValidator::validate(QString& aInput, int& /*aPos*/) const
{
  if (aInput.isEmpty())
    return Acceptable;
  const TDateLayout layout = LayoutOf(fFormat);
  if (!layout.Valid)
    return Invalid;
  const QStringList parts = aInput.split(layout.Separator);
  // A fourth part would index past layout.Parts below.
  if (parts.size() > 3)
    return Invalid;
  for (int i = 0; i < parts.size(); ++i)
    if (parts[i].size() > MaxDigits(layout.Parts[i]) || !AllDigits(parts[i]))
      return Invalid;
  return ParseDateText(aInput, fFormat) ? Acceptable : Intermediate;
}

TDateField::TDateField(QWidget* aParent, const QString& aFormat) : QWidget(aParent), fFormat(aFormat)
{
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  fEdit = new QLineEdit(this);
  fEdit->setValidator(new TDateValidator(fFormat, fEdit));
  // Room for a whole date.
  fEdit->setMinimumWidth(fEdit->fontMetrics().horizontalAdvance(QStringLiteral("00.00.00000")) + 8);
  row->addWidget(fEdit, 1);
  fButton = new QToolButton(this);
  fButton->setArrowType(Qt::DownArrow);
  fButton->setFocusPolicy(Qt::NoFocus);
  fButton->setToolTip(QStringLiteral("Kalender"));
  row->addWidget(fButton);
  setFocusProxy(fEdit);
  fEdit->installEventFilter(this);
  connect(fEdit, &QLineEdit::editingFinished, this, [this] { Commit(); });
  connect(fButton, &QToolButton::clicked, this, [this] { ShowCalendar(); });
}

// Reads the typed text without committing it; while that is unfinished, the last date shown or
// committed counts.
std::optional<QDate> TDateField::Date() const
{
  const QString text = fEdit->text();
  if (text.isEmpty())
    return std::nullopt;
  if (auto date = ParseDateText(text, fFormat))
    return date;
  return fDate;
}

void TDateField::Show(std::optional<QDate> aDate)
{
  // setText does not emit editingFinished, so showing a date neither commits nor runs OnChange.
  fDate = aDate;
  fEdit->setText(aDate ? aDate->toString(fFormat) : QString());
}

void TDateField::SetDate(std::optional<QDate> aDate)
{
  Show(aDate);
}

// Runs on editingFinished, on Tab and after a pick in the calendar, so it may run twice for one
// entry; the second call finds the date unchanged and leaves OnChange alone. An empty text commits
// as no date, an unfinished one changes nothing.
void TDateField::Commit()
{
  const QString text = fEdit->text();
  std::optional<QDate> date;
  if (!text.isEmpty()) {
    date = ParseDateText(text, fFormat);
    if (!date)
      return;
  }
  const bool changed = date != fDate;
  Show(date);
  if (changed && OnChange)
    OnChange();
}

void TDateField::ShowCalendar()
{
  if (!fCalendar) {
    fCalendar = new QCalendarWidget(this);
    fCalendar->setObjectName(QStringLiteral("DateFieldCalendar"));
    fCalendar->setWindowFlags(Qt::Popup);
    fCalendar->setGridVisible(true);
    fCalendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    auto pick = [this](QDate aDate) {
      fCalendar->hide();
      fEdit->setText(aDate.toString(fFormat));
      Commit();
    };
    connect(fCalendar, &QCalendarWidget::clicked, this, pick);
    connect(fCalendar, &QCalendarWidget::activated, this, pick);
  }
  const QDate date = Date().value_or(QDate::currentDate());
  fCalendar->setSelectedDate(date);
  fCalendar->setCurrentPage(date.year(), date.month());
  fCalendar->adjustSize();
  QPoint below = mapToGlobal(QPoint(0, height()));
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    // Shifted left where it would pass the screen's right edge, and placed above the field when
    // there is no room below.
    below.setX(std::min(below.x(), area.right() - fCalendar->width()));
    if (below.y() + fCalendar->height() > area.bottom())
      below.setY(mapToGlobal(QPoint(0, 0)).y() - fCalendar->height());
  }
  fCalendar->move(below);
  fCalendar->show();
  fCalendar->setFocus(Qt::PopupFocusReason);
}

bool TDateField::eventFilter(QObject* aObject, QEvent* aEvent)
{
  if (aObject != fEdit)
    return QWidget::eventFilter(aObject, aEvent);
  if (aEvent->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(aEvent);
    switch (key->key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
        // The field takes what is typed, then the key goes on as the field's.
        Commit();
        QCoreApplication::sendEvent(this, aEvent);
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // An unfinished date stays for the user to finish.
        if (!fEdit->hasAcceptableInput())
          return true;
        break;
      case Qt::Key_Down:
        if (key->modifiers() & Qt::AltModifier) {
          ShowCalendar();
          return true;
        }
        break;
      default: break;
    }
  } else if (aEvent->type() == QEvent::FocusOut) {
    auto* focus = static_cast<QFocusEvent*>(aEvent);
    // Losing the focus to a popup keeps the unfinished text; otherwise the last date comes back.
    // The filter does this before the line edit handles the event.
    if (focus->reason() != Qt::PopupFocusReason && !fEdit->hasAcceptableInput())
      Show(fDate);
  }
  return QWidget::eventFilter(aObject, aEvent);
}

}  // namespace tasklore
