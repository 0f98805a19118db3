/*
 * Builds the ribbon, its menus and the work area below it, and moves widgets of the main window
 * and the task commands into them. Clicks go either straight to the task commands or through a
 * hook that others may fill later. A page change arrives through OnPageChange, where
 * pageframe1Change picks the widget on fWorkBench before the PageChanged hook runs. Toolbars are
 * placed by page number, so the pages are added first. The destructor takes back the hooks given
 * to the window and the commands.
 */
#include "app/MainRibbon.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLayout>
#include <QMenu>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppIcons.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/Statistics.h"
#include "app/ViewOptions.h"
#include "app/datamod.h"
#include "app/controls/DBMemo.h"
#include "app/controls/Ribbon.h"
#include "app/mainform.h"
#include "app/tasklist/TodoListModel.h"

namespace tasklore {

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString::fromUtf16(aText.data(), static_cast<qsizetype>(aText.size()));
}

// Runs a hook when it is set; errors are shown.
std::function<void()> Run(const std::function<void()>& aHook)
{
  // The lambda refers to the hook member itself, not to a copy. The constructor connects the
  // buttons while the hooks are still empty, and TMainReports fills its own afterwards, so a copy
  // would stay empty for good. aHook must therefore outlive the returned function; a temporary
  // would not do.
  return [&aHook] {
    if (aHook)
      RunShowingErrors(aHook);
  };
}

}  // namespace

TMainRibbon::TMainRibbon(TfrmMain& aMain, TTaskCommands& aCommands, TTaskFilterPage& aSelection)
    : fMain(aMain), fCommands(aCommands), fRibbon(new TRibbon(&aMain)), fViewOptions(nullptr),
      fWorkBench(new QStackedWidget(&aMain)), fStatistics(new TStatisticsPage(aMain.Data(), fWorkBench))
{
  // Under the caption bar, above the command row.
  if (auto* column = qobject_cast<QVBoxLayout*>(fMain.layout()))
    column->insertWidget(1, fRibbon);
  // The work area takes the splitter's place. Its first page is the task
  // page: the splitter (task list above the notes) with the details editor
  // beside it.
  fWorkBench->setObjectName(QStringLiteral("WorkBench"));
  // replaceWidget returns the layout item that held the splitter and leaves its disposal to the
  // caller. Deleting it frees the item alone; the splitter lives on and moves into fTaskPage
  // below.
  delete fMain.layout()->replaceWidget(&fMain.Splitter(), fWorkBench);
  fTaskPage = new QSplitter(Qt::Horizontal, fWorkBench);
  fTaskPage->setObjectName(QStringLiteral("TaskPage"));
  fTaskPage->setChildrenCollapsible(false);
  fTaskPage->addWidget(&fMain.Splitter());
  fCommands.MemoDetails().setParent(fTaskPage);
  fTaskPage->addWidget(&fCommands.MemoDetails());
  fTaskPage->setStretchFactor(0, 4);
  fTaskPage->setStretchFactor(1, 1);
  fWorkBench->addWidget(fTaskPage);
  fWorkBench->addWidget(fStatistics);
  // The position in kRibbonPages becomes the page number used from here on: 0 is "Aufgaben", 2
  // "Optionen", 4 "Info". Reordering the array would move the toolbars and change what
  // pageframe1Change does.
  for (const char16_t* page : kRibbonPages)
    fRibbon->AddPage(ToQ(page));

  auto connect = [](QToolButton& aButton, std::function<void()> aAction) { OnClick(aButton, std::move(aAction)); };
  TTaskCommands& c = fCommands;
  QWidget& tasks = fRibbon->AddToolBar(0, QStringLiteral("Aufgaben"));
  connect(fRibbon->AddButton(tasks, QStringLiteral("Neue Aufgabe"), QStringLiteral("BtnNeu"), "document-new"),
          [&c] { c.BtnNeuClick(); });
  connect(fRibbon->AddButton(tasks, QStringLiteral("Erledigt umschalten"), QStringLiteral("BtnErledigt"),
                             "emblem-default"),
          [&c] { c.BtnErledigtClick(); });
  connect(fRibbon->AddButton(tasks, QStringLiteral("Aufgabe löschen"), QStringLiteral("BtnDelete"), "edit-delete"),
          [&c] { c.BtnDeleteClick(); });
  QToolButton& project =
      fRibbon->AddButton(tasks, QStringLiteral("Projekt zuweisen"), QStringLiteral("BtnProjekt"), "go-jump");
  connect(project, [&c, &project] { PopupUnder(c.ProjektMenue(), project); });
  QWidget& lists = fRibbon->AddToolBar(0, QStringLiteral("Export && Liste"));
  connect(fRibbon->AddButton(lists, QStringLiteral("Report"), QStringLiteral("BtnReport"), "document-print-preview"),
          Run(Hooks.Report));
  connect(fRibbon->AddButton(lists, QStringLiteral("Aufgabe senden"), QStringLiteral("BtnSend"), "mail-send"),
          Run(Hooks.SendTask));
  connect(fRibbon->AddButton(lists, QStringLiteral("Export"), QStringLiteral("BtnExport"), "document-save-as"),
          Run(Hooks.Export));
  connect(fRibbon->AddButton(lists, QStringLiteral("Import"), QStringLiteral("BtnImport"), "document-open"),
          Run(Hooks.Import));
  QWidget& program = fRibbon->AddToolBar(0, QStringLiteral("Tasklore"));
  connect(fRibbon->AddButton(program, QStringLiteral("Beenden"), QStringLiteral("BtnClose"), "application-exit"),
          [&c] { c.BtnCloseClick(); });

  fRibbon->AddWidget(1, &aSelection);
  fViewOptions = new TViewOptions(fMain, fRibbon->QuickAccessMenu(), fRibbon);
  fRibbon->AddWidget(2, fViewOptions);
  QWidget& mail = fRibbon->AddToolBar(2, QStringLiteral("E-Mail"));
  connect(fRibbon->AddButton(mail, QStringLiteral("E-Mail Einstellungen"), QStringLiteral("BtnEmailSettings"),
                             "emblem-mail"),
          Run(Hooks.EmailSettings));
  fCommands.ShowTaskListPage = [this] { fWorkBench->setCurrentWidget(fTaskPage); };
  // The check box is read on each call, so a change counts at once. The lambda goes through
  // fViewOptions, which is why the destructor empties this hook.
  fCommands.AskBeforeDelete = [this] { return fViewOptions->chkaskbeforedelete().isChecked(); };

  QWidget& info = fRibbon->AddToolBar(4, QStringLiteral("Info"));
  connect(fRibbon->AddButton(info, QStringLiteral("Webupdate"), QStringLiteral("BtnWebupdate"),
                             "system-software-update"),
          Run(Hooks.WebUpdate));
  connect(fRibbon->AddButton(info, QStringLiteral("Über..."), QStringLiteral("BtnAbout"), "help-about"),
          Run(Hooks.About));
  QPushButton& usb = fMain.btnUSB();
  usb.setIcon(ThemeIcon("drive-removable-media"));
  usb.setIconSize(QSize(TRibbon::kButtonIconSize, TRibbon::kButtonIconSize));
  info.layout()->addWidget(&usb);

  // The application menu.
  QMenu& menu = fRibbon->ApplicationMenu();
  auto action = [](QMenu& aMenu, const char* aCaption, std::function<void()> aRun) {
    QAction* item = aMenu.addAction(QString::fromUtf8(aCaption));
    QObject::connect(item, &QAction::triggered, item, [aRun] { RunShowingErrors(aRun); });
  };
  QMenu* taskMenu = menu.addMenu(QStringLiteral("Aufgabenverwaltung"));
  action(*taskMenu, "Neue Aufgabe erstellen", [&c] { c.BtnNeuClick(); });
  action(*taskMenu, "Aufgabe löschen", [&c] { c.BtnDeleteClick(); });
  action(*taskMenu, "Report drucken", Run(Hooks.Report));
  action(*taskMenu, "Aufgabe als E-Mail versenden", Run(Hooks.SendTask));
  QMenu* optionMenu = menu.addMenu(QStringLiteral("Optionen"));
  action(*optionMenu, "E-Mail Einstellungen", Run(Hooks.EmailSettings));
  action(*optionMenu, "Über das Programm", Run(Hooks.About));
  action(menu, "Zur ersten Aufgabe", [&c] { c.GotoFirstTask(); });
  action(menu, "Zur nächsten Aufgabe", [&c] { c.GotoNextTask(); });
  action(menu, "Zur vorherigen Aufgabe", [&c] { c.GotoPriorTask(); });
  action(menu, "Zur letzten Aufgabe", [&c] { c.GotoLastTask(); });
  menu.addSeparator();
  action(menu, "Pelk.Tasklore beenden", [&c] { c.BtnCloseClick(); });

  // The quick-access menu: previous and next page.
  QMenu& quick = fRibbon->QuickAccessMenu();
  quick.addSeparator();
  QAction* previous = quick.addAction(QStringLiteral("<"));
  previous->setObjectName(QStringLiteral("PreviousPage"));
  QObject::connect(previous, &QAction::triggered, fRibbon, [this] { fRibbon->PreviousPage(); });
  QAction* next = quick.addAction(QStringLiteral(">"));
  next->setObjectName(QStringLiteral("NextPage"));
  QObject::connect(next, &QAction::triggered, fRibbon, [this] { fRibbon->NextPage(); });

  // Two separate guards, so that an error shown from the page's own handling does not keep the
  // hook from running. The hook comes second and finds the work area already switched.
  fRibbon->OnPageChange = [this](int aPage) {
    RunShowingErrors([this, aPage] { pageframe1Change(aPage); });
    if (Hooks.PageChanged)
      RunShowingErrors([this, aPage] { Hooks.PageChanged(aPage); });
  };
  fMain.Hooks.ShowFirstPage = [this] { fRibbon->SetActivePage(0); };
}

TMainRibbon::~TMainRibbon()
{
  // The options page takes its hook back from the window when it goes: it
  // goes now, while the window is whole (as a child of the window's widgets
  // it would otherwise go only after the window's own members).
  delete fViewOptions;
  fViewOptions = nullptr;
  // These functions capture this, and the window and the commands could still call them later.
  fMain.Hooks.ShowFirstPage = nullptr;
  fCommands.AskBeforeDelete = nullptr;
  fCommands.ShowTaskListPage = nullptr;
  // The details editor belongs to the commands: it leaves the window.
  fCommands.MemoDetails().setParent(nullptr);
}

void TMainRibbon::pageframe1Change(int aPage)
{
  // The project bar: the project box with its caption in the command row.
  const bool projectBar = aPage <= 2;
  fMain.cboProjekte().setVisible(projectBar);
  // The label is found by its text among the window's direct children; with a changed caption it
  // would stay visible on pages 3 and 4.
  for (QLabel* label : fMain.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
    if (label->text() == QStringLiteral("Projekt:"))
      label->setVisible(projectBar);
  if (aPage == 4) {
    fStatistics->UpdateStatistics();
    fWorkBench->setCurrentWidget(fStatistics);
    return;
  }
  fWorkBench->setCurrentWidget(fTaskPage);
  // The 4 below is the number of a status panel and has nothing to do with page 4.
  if (aPage <= 2)
    fViewOptions->StatusPanel(4).clear();
}

// Captions serve as keys here: the comparison is exact, and the first match wins if two buttons
// share a text. PopupUnder relies on it, so renaming the "Report" button without the text in
// TMainReports would open the report menu at the window's corner.
QToolButton* TMainRibbon::Button(const QString& aCaption) const
{
  for (QToolButton* button : fRibbon->findChildren<QToolButton*>())
    if (button->text() == aCaption)
      return button;
  return nullptr;
}

// Qt drops the connection when either the button or the context object is destroyed, so an action
// that uses a shorter-lived object should name that object as aContext.
void TMainRibbon::OnClick(QToolButton& aButton, std::function<void()> aAction, QObject* aContext)
{
  QObject::connect(&aButton, &QToolButton::clicked, aContext != nullptr ? aContext : &aButton,
                   [aAction = std::move(aAction)] { RunShowingErrors(aAction); });
}

void TMainRibbon::PopupUnder(QMenu& aMenu, const QToolButton& aButton)
{
  // The button's lower left corner in screen coordinates: with the button at (100, 40) and 30
  // high, the menu opens at (100, 70). popup returns at once, unlike exec, so the menu has to stay
  // alive after this call.
  aMenu.popup(aButton.mapToGlobal(QPoint(0, aButton.height())));
}

void TMainRibbon::PopupUnder(QMenu& aMenu, const QString& aCaption) const
{
  if (QToolButton* button = Button(aCaption))
    PopupUnder(aMenu, *button);
  else
    aMenu.popup(fMain.mapToGlobal(QPoint(0, 0)));
}

// addMenu makes each sub-menu a child of its menu, so the recursive search of findChildren reaches
// their actions too. The text must match exactly.
QAction* TMainRibbon::MenuAction(const QString& aCaption) const
{
  for (QAction* item : fRibbon->ApplicationMenu().findChildren<QAction*>())
    if (item->text() == aCaption)
      return item;
  return nullptr;
}

}  // namespace tasklore
