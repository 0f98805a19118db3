/*
 * Builds the selection page and turns user input on it into the task table's filter. Choosing a
 * list entry or changing a date reads the widgets through Selection, has the texts built and
 * passes the result to SetFilter, which stores BaseFilter in the main window, sets the table and
 * reloads the list. The project box starts from that stored BaseFilter instead of reading the
 * other widgets again. The button and box connections use Qt signals that fire for user actions
 * only, so code can set these widgets without starting a filter run.
 */
#include "app/TaskFilterPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/controls/DateField.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListModel.h"
#include "app/vWordList.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

pl::TDateTime ToDateTime(const QDate& aDate)
{
  return pl::EncodeDate(aDate.year(), aDate.month(), aDate.day());
}

}  // namespace

// Translates letter by letter, since Qt reads a small m as minutes and expects small d and y.
// DD/MM/YYYY with the separator '.' becomes dd.MM.yyyy; other characters pass unchanged.
QString QtShortDateFormat()
{
  const pl::TFormatSettings& settings = pl::DefaultFormatSettings();
  QString format;
  for (char16_t c : settings.ShortDateFormat) {
    if (c == u'm' || c == u'M')
      format += QLatin1Char('M');
    else if (c == u'D')
      format += QLatin1Char('d');
    else if (c == u'Y')
      format += QLatin1Char('y');
    else if (c == u'/')
      format += QChar(settings.DateSeparator);
    else
      format += QChar(c);
  }
  return format;
}

TDateEditX::TDateEditX(QWidget* aParent) : QWidget(aParent)
{
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  fEdit = new TDateField(this, QtShortDateFormat());
  row->addWidget(fEdit, 1);
  fClear = new QToolButton(this);
  fClear->setText(QStringLiteral("X"));
  row->addWidget(fClear);
  fEdit->OnChange = [this] {
    if (OnChange)
      RunShowingErrors(OnChange);
  };
  connect(fClear, &QToolButton::clicked, this, [this] {
    // SetDate does not report the change, so the click calls OnChange itself, once the field is
    // already empty.
    SetDate(std::nullopt);
    if (OnChange)
      RunShowingErrors(OnChange);
  });
}

std::optional<QDate> TDateEditX::Date() const
{
  return fEdit->Date();
}

void TDateEditX::SetDate(std::optional<QDate> aDate)
{
  fEdit->SetDate(aDate);
}

TTaskFilterPage::TTaskFilterPage(TfrmMain& aMain, QWidget* aParent) : QWidget(aParent), fMain(aMain)
{
  setObjectName(QStringLiteral("Selektion"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);

  auto* choiceBox = new QGroupBox(QStringLiteral("Auswahl"), this);
  choiceBox->setObjectName(QStringLiteral("SelektionsGruppe"));
  auto* choiceColumn = new QVBoxLayout(choiceBox);
  fChoice = new QButtonGroup(this);
  for (int i = 0; i < 4; ++i) {
    auto* button = new QRadioButton(ToQ(kSelektionTexts[i]), choiceBox);
    // The button ids are the TSelektion values, so checkedId can serve directly as Auswahl.
    fChoice->addButton(button, i);
    choiceColumn->addWidget(button);
  }
  fChoice->button(selAlle)->setChecked(true);
  row->addWidget(choiceBox);

  fOnlyOpen = new QCheckBox(QStringLiteral("Nur offene Aufgaben"), this);
  fOnlyOpen->setObjectName(QStringLiteral("ChkOnlyOpenOnes"));
  row->addWidget(fOnlyOpen, 0, Qt::AlignTop);

  fDateGroup = new QGroupBox(this);
  fDateGroup->setObjectName(QStringLiteral("GroupBox1"));
  auto* dateGrid = new QHBoxLayout(fDateGroup);
  auto* whichColumn = new QVBoxLayout();
  fWhichDate = new QButtonGroup(this);
  for (int i = 0; i < 3; ++i) {
    auto* button = new QRadioButton(ToQ(kWelchesDatumTexts[i]), fDateGroup);
    fWhichDate->addButton(button, i);
    whichColumn->addWidget(button);
  }
  fWhichDate->button(0)->setChecked(true);
  dateGrid->addLayout(whichColumn);
  // "von" above "bis", their fields in one column.
  auto* bounds = new QGridLayout();
  auto bound = [&](const char* aCaption, const char* aName) {
    const int row = bounds->rowCount();
    bounds->addWidget(new QLabel(QString::fromUtf8(aCaption), fDateGroup), row, 0);
    auto* edit = new TDateEditX(fDateGroup);
    edit->setObjectName(QString::fromLatin1(aName));
    bounds->addWidget(edit, row, 1);
    return edit;
  };
  fVon = bound("von", "vonDatum");
  fBis = bound("bis", "bisDatum");
  dateGrid->addLayout(bounds);
  row->addWidget(fDateGroup);

  fListGroup = new QGroupBox(this);
  fListGroup->setObjectName(QStringLiteral("GroupBox2"));
  auto* listColumn = new QVBoxLayout(fListGroup);
  listColumn->addWidget(&ComboBox1());
  // The box's caption in the main window's command row goes with it.
  for (QLabel* label : fMain.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
    if (label->text() == QStringLiteral("Priorität:"))
      label->hide();
  row->addWidget(fListGroup);
  row->addStretch(1);

  ShowGroups(false, false);
  fDateGroup->setEnabled(false);

  connect(fChoice, &QButtonGroup::idClicked, this,
          [this](int aId) { RunShowingErrors([this, aId] { SelektionsGruppeClick(aId); }); });
  connect(fOnlyOpen, &QCheckBox::clicked, this, [this] { RunShowingErrors([this] { ApplyTaskFilter(); }); });
  connect(fWhichDate, &QButtonGroup::idClicked, this, [this] { RunShowingErrors([this] { ApplyTaskFilter(); }); });
  // No RunShowingErrors here: TDateEditX already wraps its OnChange call in it.
  fVon->OnChange = [this] { ApplyTaskFilter(); };
  fBis->OnChange = [this] { ApplyTaskFilter(); };
  connect(&ComboBox1(), &QComboBox::activated, this, [this] { RunShowingErrors([this] { ApplyTaskFilter(); }); });
  connect(&fMain.cboProjekte(), &QComboBox::activated, this,
          [this] { RunShowingErrors([this] { cboProjekteChange(); }); });
}

QComboBox& TTaskFilterPage::ComboBox1() const
{
  return fMain.ComboBox1();
}

void TTaskFilterPage::ShowGroups(bool aDates, bool aList)
{
  fDateGroup->setVisible(aDates);
  fListGroup->setVisible(aList);
}

// Reads the widgets afresh on each call. checkedId is -1 when no button is checked, and max turns
// that into 0, the first choice. A list box without a selected entry leaves Priority and Category
// empty, so they add no condition.
TTaskSelection TTaskFilterPage::Selection() const
{
  TTaskSelection selection;
  selection.Auswahl = std::max(fChoice->checkedId(), 0);
  selection.OnlyOpen = fOnlyOpen->isChecked();
  selection.WhichDate = std::max(fWhichDate->checkedId(), 0);
  if (auto von = fVon->Date())
    selection.Von = ToDateTime(*von);
  if (auto bis = fBis->Date())
    selection.Bis = ToDateTime(*bis);
  const QComboBox& box = ComboBox1();
  if (box.currentIndex() >= 0) {
    // The priority comes from the item's data, not its text, so the shown names do not affect the
    // filter.
    if (selection.Auswahl == selPrioritaet && box.currentData().isValid())
      selection.Priority = box.currentData().toInt();
    else if (selection.Auswahl == selKategorie)
      selection.Category = box.currentText().toStdU16String();
  }
  selection.Project = fMain.cboProjekte().currentText().toStdU16String();
  return selection;
}

// The text is set before Filtered, so switching the filter on does not start with the previous
// text. BaseFilter and the table's filter are set even while the table is closed; moving and
// reloading are skipped then.
void TTaskFilterPage::SetFilter(const TTaskFilter& aFilter, bool aFirst)
{
  quill::TqvTable& tasks = fMain.Data().tbtodo();
  fMain.BaseFilter = aFilter.BaseFilter;
  tasks.SetFilterText(aFilter.Filter);
  tasks.SetFiltered(aFilter.Filtered);
  if (!tasks.Active())
    return;
  if (aFirst)
    tasks.First();
  // Paired with EnableControls on both paths; a Reload that throws would otherwise leave the
  // table's controls disabled.
  tasks.DisableControls();
  try {
    fMain.todolist().Reload();
  } catch (...) {
    tasks.EnableControls();
    throw;
  }
  tasks.EnableControls();
}

void TTaskFilterPage::SelektionsGruppeClick(int aIndex)
{
  // Keeps the button in step when code calls this method; setChecked emits no idClicked, so the
  // handler is not entered again.
  if (fChoice->button(aIndex))
    fChoice->button(aIndex)->setChecked(true);
  QComboBox& box = ComboBox1();
  switch (aIndex) {
    case selZeitraum:
      fDateGroup->setEnabled(true);
      ShowGroups(true, false);
      ApplyTaskFilter();
      break;
    case selPrioritaet: {
      // Refilling changes the current index; the box's signals stay blocked to the end of this
      // case, including the filter run.
      QSignalBlocker blocker(&box);
      box.clear();
      // The priorities as the task list shows them.
      const auto& priorities = fMain.todolist().PriorityStrings();
      for (int priority = 0; priority < kPriorityCount; ++priority)
        box.addItem(ToQ(priorities[priority]), priority);
      // Qt selects the first entry added to an empty box. Without this reset, Selection would
      // return priority 0 and the list would shrink to priority=0 before the user picked anything.
      box.setCurrentIndex(-1);
      ShowGroups(false, true);
      // Nothing is chosen yet: the filter of the choice left (a category,
      // a priority or a period) no longer applies.
      ApplyTaskFilter();
      break;
    }
    case selKategorie: {
      QSignalBlocker blocker(&box);
      box.clear();
      QStringList categories;
      // If the list cannot be loaded, the box stays empty. With no category chosen, the project
      // box takes effect only together with the open-only part.
      if (LoadWordList(WordListFileName(fMain.Data().SettingsFolder, kCategoryFile), categories))
        box.addItems(categories);
      box.setCurrentIndex(-1);
      ShowGroups(false, true);
      ApplyTaskFilter();
      break;
    }
    default: {
      ShowGroups(false, false);
      fDateGroup->setEnabled(false);
      const std::u16string project = fMain.cboProjekte().currentText().toStdU16String();
      // Unlike ApplyTaskFilterResult, SelectAllResult leaves Filtered false when open tasks are
      // not asked for, whatever the project box shows.
      SetFilter(SelectAllResult(fOnlyOpen->isChecked(), project), false);
      break;
    }
  }
}

void TTaskFilterPage::ApplyTaskFilter()
{
  SetFilter(ApplyTaskFilterResult(Selection(), pl::DefaultFormatSettings()), false);
}

void TTaskFilterPage::cboProjekteChange()
{
  // BaseFilter holds no project, so going from Haus to Garten turns priority=2 AND Projekt='Haus'
  // into priority=2 AND Projekt='Garten'. The true moves the table to the first row that matches,
  // as the previous row may be filtered out.
  SetFilter(ProjectChangeResult(fMain.BaseFilter, fMain.cboProjekte().currentText().toStdU16String()), true);
}

void TTaskFilterPage::ShowAllTasks()
{
  // setChecked emits no idClicked, so SelektionsGruppeClick does not run and BaseFilter stays as
  // it was.
  fChoice->button(selAlle)->setChecked(true);
  ShowGroups(false, false);
  fDateGroup->setEnabled(false);
}

}  // namespace tasklore
