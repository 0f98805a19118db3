/*
 * Connects the ribbon's report and mail hooks, and a report menu of its own, to the functions that
 * preview, export and mail. A click runs a hook or a menu entry, which calls a method here, and
 * that method hands the data module's project, tables or settings file to a free function or a
 * dialog. Nothing is cached between calls: the data is fetched from the main window each time. The
 * hooks capture this object, so the destructor empties them again.
 */
#include "app/MainReports.h"

#include <QAction>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>

#include "app/MainRibbon.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mail/EmailOptions.h"
#include "app/mail/EmailSend.h"
#include "app/mainform.h"
#include "app/report/Preview.h"
#include "app/report/ReportProject.h"
#include "app/tasklist/TodoListModel.h"
#include "engine/dataset/qvdbTable.h"

namespace tasklore {

namespace {

constexpr char16_t kTaskListReport[] = u"Aufgabenliste";

}  // namespace

TMainReports::TMainReports(TfrmMain& aMain, TMainRibbon& aRibbon)
    : fMain(aMain), fRibbon(aRibbon), fMenu(std::make_unique<QMenu>())
{
  fMenu->setObjectName(QStringLiteral("ReportMenu"));
  // aCommand is a pointer to a member, so one lambda serves all three entries. The menu is the
  // context of the connection, which therefore ends when fMenu is destroyed.
  auto entry = [this](const char16_t* aCaption, void (TMainReports::*aCommand)()) {
    QAction* action = fMenu->addAction(QString::fromUtf16(aCaption));
    QObject::connect(action, &QAction::triggered, fMenu.get(),
                     [this, aCommand] { RunShowingErrors([this, aCommand] { (this->*aCommand)(); }); });
  };
  entry(kReportMenuPreview, &TMainReports::PreviewTaskList);
  entry(kReportMenuPdf, &TMainReports::ReportToPdf);
  entry(kReportMenuMail, &TMainReports::MailReportAsPdf);

  TRibbonHooks& hooks = fRibbon.Hooks;
  hooks.Report = [this] { Report(); };
  hooks.SendTask = [this] { SendTask(); };
  hooks.EmailSettings = [this] { EmailSettings(); };
  hooks.PrintNote = [this] { PreviewNote(); };
}

TMainReports::~TMainReports()
{
  // The hooks capture this, and the ribbon calls whatever it finds in them; an empty one makes its
  // button do nothing.
  TRibbonHooks& hooks = fRibbon.Hooks;
  hooks.Report = nullptr;
  hooks.SendTask = nullptr;
  hooks.EmailSettings = nullptr;
  hooks.PrintNote = nullptr;
}

void TMainReports::ShowTaskList()
{
  fRibbon.Ribbon().SetActivePage(0);
  fRibbon.WorkBench().setCurrentWidget(&fRibbon.TaskPage());
}

TReportMailContext TMainReports::MailContext() const
{
  return TReportMailContext{fMain.Data().IniFileName, &fMain.Data().tbtodo()};
}

void TMainReports::Report()
{
  ShowTaskList();
  fRibbon.PopupUnder(*fMenu, QStringLiteral("Report"));
}

void TMainReports::SendTask()
{
  ShowTaskList();
  SendTaskByEmail(fMain.Data().IniFileName, &fMain.Data().tbtodo(), &fMain);
}

void TMainReports::EmailSettings()
{
  TFrmEmail dialog(fMain.Data().IniFileName, &fMain);
  dialog.exec();
}

void TMainReports::PreviewTaskList()
{
  // The qualified name reaches the free function; a bare PreviewTaskList would find this method
  // first and fail on its arguments.
  tasklore::PreviewTaskList(fMain.Data().RvProject1(), fMain.Data().tbtodo(), MailContext(), &fMain);
}

// The two task-list entries select the task list themselves: after a note
// preview the project's current report is the note's, and the entries would
// otherwise write the notes of the group under the task list's name.
void TMainReports::ReportToPdf()
{
  fMain.Data().RvProject1().SelectReport(kTaskListReport);
  tasklore::ReportToPdf(fMain.Data().RvProject1());
}

void TMainReports::MailReportAsPdf()
{
  fMain.Data().RvProject1().SelectReport(kTaskListReport);
  tasklore::MailReportAsPdf(fMain.Data().RvProject1(), MailContext(), &fMain);
}

void TMainReports::PreviewNote()
{
  tasklore::PreviewNote(fMain.Data().RvProject1(), fMain.Data().TableNotes(), MailContext(), &fMain);
}

}  // namespace tasklore
