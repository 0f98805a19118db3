/*
 * Builds the page of view options, the entries of the style menu and the status bar's panels, and
 * keeps them, the task list and the settings file in step. The main window's Activated hook runs
 * LoadViewOptions, which fills the controls from the file and then sets up style, list and column
 * widths. From then on a user's change acts on the list or the style where needed and saves all
 * options together through SaveViewOptions. The style number is held in the main window's
 * ThemeIndex, not in a control.
 */
#include "app/ViewOptions.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>

#include "app/Settings.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/TodoListModel.h"
#include "app/tasklist/TodoListView.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// The length is passed along because a string view need not end in a null character.
QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

int ReadInt(std::u16string_view aKey, std::u16string_view aIni)
{
  return pl::StrToInt(ReadSetting(kOptionsSection, aKey, aIni));
}

}  // namespace

// A style's position here is the number stored under "Thema" and the index of its menu action.
// Reordering the table would give users a different style from the one they saved.
const std::array<TVisualStyle, kStyleCount>& VisualStyles()
{
  static const std::array<TVisualStyle, kStyleCount> styles = {{
      {u"Office 2007 Luna", u"Office 2007 Luna", "#dfe9f5", "#c4d8f0", "#3b73b9", "#15428b", "#ffffff"},
      {u"Office 2007 Obsidian", u"Office 2007 Obsidian", "#4c535c", "#353a41", "#e0a43a", "#f0f0f0", "#1a1a1a"},
      {u"Office 2003 Blue", u"Office 2003 Blue", "#e3efff", "#9ebef5", "#002d96", "#000000", "#ffffff"},
      {u"Office 2003 Olive", u"Office 2003 Olive", "#f3f2e7", "#d9d9a7", "#758d5e", "#000000", "#ffffff"},
      {u"Office 2003 Silver", u"Office 2003 Silver", "#eeeef4", "#c3c3d6", "#6e6d8f", "#000000", "#ffffff"},
      {u"Office XP", u"Office XP", "#f5f4f2", "#dbd8d1", "#316ac5", "#000000", "#ffffff"},
      {u"Office 2007 Silver", u"Office 2007 Silver", "#eef0f3", "#d4d8e0", "#5c6a7d", "#2b3340", "#ffffff"},
      {u"Windows Vista", u"Windows Vista", "#eaf2f8", "#bcd3e5", "#1e5799", "#000000", "#ffffff"},
      {u"Windows 7", u"Windows 7", "#f0f4f9", "#d6e4f3", "#2a6ebb", "#1e395b", "#ffffff"},
      {u"Office 2003 Klassisch", u"Office 2003 Klassisch", "#ece9d8", "#d4d0c8", "#0a246a", "#000000", "#ffffff"},
      {u"Whidbey", u"Whidbey", "#f7f7f3", "#e4e2d5", "#c1d2ee", "#000000", "#000000"},
      {u"Office 2010 Blue", u"Office 2010 Blue", "#e9eef6", "#cfdced", "#2b579a", "#1e3a5f", "#ffffff"},
      {u"Office 2010 Silber", u"Office 2010 Silver", "#f4f5f7", "#e1e4e8", "#6d7b8d", "#2f3237", "#ffffff"},
      {u"Office 2010 Schwarz", u"Office 2010 Black", "#5a5a5a", "#3c3c3c", "#f5c542", "#f2f2f2", "#1a1a1a"},
  }};
  return styles;
}

// The placeholders are %1 window, %2 ribbon, %3 accent, %4 text and %5 text on the accent, all
// filled in one pass. The first rule colours every widget; the later, more specific ones override
// it, so entry fields stay black on white even in the dark styles.
QString StyleSheet(const TVisualStyle& aStyle)
{
  return QStringLiteral(
             "QWidget { background-color: %1; color: %4; }"
             "#pageframe1, #pageframe1 QStackedWidget, #pageframe1 QFrame { background-color: %2; }"
             "QTabBar::tab { background: %2; color: %4; padding: 4px 12px; }"
             "QTabBar::tab:selected { background: %3; color: %5; }"
             "QStatusBar { background-color: %2; }"
             "QToolButton:hover, QPushButton:hover { background-color: %3; color: %5; }"
             "QTreeView, QPlainTextEdit, QLineEdit, QComboBox, QSpinBox { background-color: #ffffff;"
             " color: #000000; selection-background-color: %3; selection-color: %5; }"
             // Labels on the ribbon's pages sit on the background of what holds them.
             "#pageframe1 QLabel { background-color: transparent; }"
             // The calendar of a date field: black days on white under a grey
             // row of weekday names.
             "QCalendarWidget QAbstractItemView { background-color: #ffffff; color: #000000;"
             " alternate-background-color: #e4e4e4; selection-background-color: %3; selection-color: %5; }"
             "QHeaderView::section { background-color: %2; color: %4; }"
             "QMenu { background-color: %1; color: %4; } QMenu::item:selected { background-color: %3; color: %5; }")
      .arg(QString::fromLatin1(aStyle.Window), QString::fromLatin1(aStyle.Ribbon), QString::fromLatin1(aStyle.Accent),
           QString::fromLatin1(aStyle.Text), QString::fromLatin1(aStyle.AccentText));
}

TViewOptions::TViewOptions(TfrmMain& aMain, QMenu& aStyleMenu, QWidget* aParent) : QWidget(aParent), fMain(aMain)
{
  setObjectName(QStringLiteral("Optionen"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  auto* form = new QFormLayout();
  fDays = new QSpinBox(this);
  fDays->setObjectName(QStringLiteral("AdvSpinEdit1"));
  // A spin box clamps what it is given: a stored 5000 shows as 3650, and the next save writes
  // 3650.
  fDays->setRange(0, 3650);
  form->addRow(QStringLiteral("Differenztage für 'Fertig bis' bei neuen Aufgaben"), fDays);
  fPreviewHeight = new QSpinBox(this);
  fPreviewHeight->setObjectName(QStringLiteral("AdvSpinEdit2"));
  fPreviewHeight->setRange(0, 400);
  // Set before valueChanged is connected below, so this default does not cause a save over the
  // stored options.
  fPreviewHeight->setValue(pl::StrToInt(SettingDefault(kOptionsSection, u"PreviewHeight")));
  form->addRow(QString(), fPreviewHeight);
  row->addLayout(form);
  auto* checks = new QVBoxLayout();
  fPreview = new QCheckBox(QStringLiteral("Vorschaumodus aktiv"), this);
  fPreview->setObjectName(QStringLiteral("chkPreview"));
  fHints = new QCheckBox(QStringLiteral("Hinweistexte aktiv"), this);
  fHints->setObjectName(QStringLiteral("ChkShowColHints"));
  fAskBeforeDelete = new QCheckBox(QStringLiteral("Fragen vor Löschen"), this);
  fAskBeforeDelete->setObjectName(QStringLiteral("chkaskbeforedelete"));
  for (QCheckBox* box : {fPreview, fHints, fAskBeforeDelete})
    checks->addWidget(box);
  row->addLayout(checks);
  row->addStretch(1);

  for (int i = 0; i < kStyleCount; ++i) {
    QAction* action = aStyleMenu.addAction(ToQ(VisualStyles()[i].MenuCaption));
    action->setCheckable(true);
    // The index is captured by value because the loop is long over when the click comes. Passing
    // this as the context ends the connection when the page is destroyed.
    connect(action, &QAction::triggered, this, [this, i] { RunShowingErrors([this, i] { StyleClick(i); }); });
    fStyleActions[i] = action;
  }
  for (int i = 0; i < 4; ++i) {
    // The labels are children of the main window's status bar, so they do not go away with this
    // page.
    fPanels[i] = new QLabel(&fMain.StatusBar());
    fPanels[i]->setObjectName(QStringLiteral("Panel%1").arg(i + 1));
    fMain.StatusBar().addWidget(fPanels[i]);
  }

  auto save = [this] { RunShowingErrors([this] { SaveViewOptions(); }); };
  // clicked comes only from a user's click, not from setChecked, so loading the check boxes does
  // not run these handlers. The spin boxes' valueChanged below also fires when code sets a new
  // value, which LoadViewOptions has to block.
  connect(fPreview, &QCheckBox::clicked, this, [this] { RunShowingErrors([this] { chkPreviewClick(); }); });
  connect(fHints, &QCheckBox::clicked, this, [this] { RunShowingErrors([this] { ChkShowColHintsClick(); }); });
  connect(fAskBeforeDelete, &QCheckBox::clicked, this, save);
  connect(fDays, &QSpinBox::valueChanged, this, save);
  connect(fPreviewHeight, &QSpinBox::valueChanged, this, [this](int aValue) {
    RunShowingErrors([this, aValue] {
      fMain.todolist1().SetPreviewHeight(aValue);
      SaveViewOptions();
    });
  });
  fMain.Hooks.Activated = [this] { RunShowingErrors([this] { LoadViewOptions(); }); };
  fMain.SetColumnWidthsApplied(false);
}

TViewOptions::~TViewOptions()
{
  // The hook holds a pointer to this page, and a later activation would call into a destroyed
  // object. The main window must therefore still exist when the page is destroyed.
  fMain.Hooks.Activated = nullptr;
}

std::u16string TViewOptions::Ini() const
{
  return fMain.Data().IniFileName;
}

// The order matters: controls and ThemeIndex take the stored values first, because the save in the
// middle writes back whatever they hold. The list's preview and columns follow, and the column
// widths come last.
void TViewOptions::LoadViewOptions()
{
  const std::u16string ini = Ini();
  TTodoListView& list = fMain.todolist1();
  if (pl::FileExists(ini)) {
    // The list lays itself out afresh.
    list.SetPreview(true);
    list.SetPreview(false);
  }
  // Keeps the stored number even if it lies outside the table; ApplyStyle substitutes a style for
  // display only.
  fMain.ThemeIndex = ReadInt(u"Thema", ini);
  {
    // Without the blockers, setting fDays would run the save while fPreviewHeight still held its
    // old value, and the stored height would be overwritten before it is read. Signals come back
    // at the end of this block.
    const QSignalBlocker b1(fPreview), b2(fHints), b3(fAskBeforeDelete), b4(fDays), b5(fPreviewHeight);
    fPreview->setChecked(ReadSettingFlag(kOptionsSection, u"ColPreview", ini));
    fHints->setChecked(ReadSettingFlag(kOptionsSection, u"ColHints", ini));
    fAskBeforeDelete->setChecked(ReadSettingFlag(kOptionsSection, u"AskBeforeDelete", ini));
    fDays->setValue(ReadInt(u"DaysUDue", ini));
    // The height is read with the others: the hints' click below saves
    // every view option, and it must save the stored height, not the one
    // the spin box held before.
    fPreviewHeight->setValue(ReadInt(u"PreviewHeight", ini));
  }
  ApplyStyle(fMain.ThemeIndex);
  // The hints' click: the list's hints, and every view option saved.
  list.SetShowHints(fHints->isChecked());
  StoreSettings(ini, [this] { SaveViewOptions(); });
  // The blocked spin box did not pass its new height to the list, so it is handed over here.
  list.SetPreviewHeight(fPreviewHeight->value());
  // setChecked emits no clicked signal, so the list is switched here with the same steps as in
  // chkPreviewClick.
  if (ReadSettingFlag(kOptionsSection, u"ColPreview", ini)) {
    list.RemoveNotesColumn();
    list.SetPreview(true);
    list.viewport()->update();
  }
  // The widths are stored by column number for the columns the list shows:
  // they apply once the notes column is in or out.
  QHeaderView* header = list.header();
  for (int column = 0; column < header->count(); ++column)
    header->resizeSection(column,
                          ReadLayoutValue(kColumnsSection, pl::IntToStr(column), header->sectionSize(column), ini));
  // Reached only when the whole load has succeeded; an exception before this point leaves the flag
  // false on the first load.
  fMain.SetColumnWidthsApplied(true);
}

// Writes every option, not just the changed one, from the controls and ThemeIndex. It must not run
// before these hold the stored values, or it replaces the user's settings with the controls'
// initial ones.
void TViewOptions::SaveViewOptions()
{
  const std::u16string ini = Ini();
  WriteIniString(kOptionsSection, u"DaysUDue", pl::IntToStr(fDays->value()), ini);
  WriteIniString(kOptionsSection, u"Thema", pl::IntToStr(fMain.ThemeIndex), ini);
  WriteSettingFlag(kOptionsSection, u"ColHints", fHints->isChecked(), ini);
  WriteSettingFlag(kOptionsSection, u"ColPreview", fPreview->isChecked(), ini);
  WriteSettingFlag(kOptionsSection, u"AskBeforeDelete", fAskBeforeDelete->isChecked(), ini);
  WriteIniString(kOptionsSection, u"PreviewHeight", pl::IntToStr(fPreviewHeight->value()), ini);
}

void TViewOptions::ApplyStyle(int aIndex)
{
  // A negative number, or one from kStyleCount on, falls back to index 1, Office 2007 Obsidian.
  if (aIndex < 0 || aIndex >= kStyleCount)
    aIndex = 1;
  // The actions are not put in an exclusive group, so the marks are set by hand. Clicking the
  // current style would otherwise toggle its mark off; this loop puts it back. setChecked does not
  // emit triggered, so StyleClick is not called again.
  for (int i = 0; i < kStyleCount; ++i)
    fStyleActions[i]->setChecked(i == aIndex);
  const TVisualStyle& style = VisualStyles()[aIndex];
  StatusPanel(3).setText(ToQ(style.StatusText));
  // Set on the application, the sheet reaches dialogs and other windows as well as the main one.
  if (qApp)
    qApp->setStyleSheet(StyleSheet(style));
  fMain.update();
}

void TViewOptions::StyleClick(int aIndex)
{
  // Stored first, because SaveViewOptions takes the style number from the main window.
  fMain.ThemeIndex = aIndex;
  ApplyStyle(aIndex);
  SaveViewOptions();
}

void TViewOptions::chkPreviewClick()
{
  TTodoListView& list = fMain.todolist1();
  // The box has already changed when clicked arrives, so this is the new state. Notes appear
  // either in the preview or in their own column: switching one on takes the other away.
  if (fPreview->isChecked()) {
    list.RemoveNotesColumn();
    list.SetPreview(true);
  } else {
    list.InsertNotesColumn();
    list.SetPreview(false);
  }
  SaveViewOptions();
}

void TViewOptions::ChkShowColHintsClick()
{
  fMain.todolist1().SetShowHints(fHints->isChecked());
  SaveViewOptions();
}

}  // namespace tasklore
