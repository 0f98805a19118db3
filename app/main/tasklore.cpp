// The program tasklore: the application object titled "Pelk.Tasklore" with
// the program's icon, the engine started with the application's system
// settings (German, code page 1252), Qt's German translations, the data
// module, then the main window, whose start-up opens the database; then the
// message loop. When the loop ends the window and the data module are freed
// (the engine with them) and the engine is finalized.
// Without a display (and no Qt platform chosen) it says so and ends with 1
// instead of letting the platform plugin abort.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QLocale>

#include "app/AppIcons.h"
#include "app/CaptionBar.h"
#include "app/Dialogs.h"
#include "app/MainExchange.h"
#include "app/MainNotes.h"
#include "app/MainPortable.h"
#include "app/MainReports.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/FormatSettings.h"
#include "app/Termination.h"
#include "app/Translations.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "engine/qvEngine.h"
#include "platform/CodePages.h"
#include "platform/Locales.h"
#include "platform/SysUtils.h"

namespace {

bool HasDisplay()
{
  auto set = [](const char* aName) {
    const char* value = std::getenv(aName);
    return value && *value;
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv)
{
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "tasklore: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Start it in a desktop session, or under a virtual X server: xvfb-run -a build/app/tasklore\n");
    return 1;
  }
  tasklore::TApplication application(argc, argv);
  // Qt takes the C library's locale from the environment; numbers written
  // with the C library (file formats, the engine's texts) keep the point
  // whatever the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("tasklore"));
  QApplication::setApplicationDisplayName(QString::fromUtf16(tasklore::kApplicationTitle));
  QApplication::setWindowIcon(tasklore::ProgramIcon());
  quill::platform::SetSystemCodePage(1252);
  quill::platform::SetSystemDefaultLCID(1031);
  quill::InitializeEngine();
  tasklore::LoadSystemFormatSettings();
  tasklore::InstallOwnCaptions();
  tasklore::InstallQtGermanTranslations();
  int result = 0;
  {
    tasklore::TdmMain dmMain;
    tasklore::TfrmMain frmMain(dmMain);
    tasklore::TTaskCommands taskCommands(frmMain);
    tasklore::TTaskFilterPage selection(frmMain);
    tasklore::TMainRibbon ribbon(frmMain, taskCommands, selection);
    tasklore::TMainNotes notes(frmMain, ribbon);
    tasklore::TMainReports reports(frmMain, ribbon);
    tasklore::TMainExchange exchange(frmMain, ribbon);
    tasklore::TMainPortable portable(frmMain, ribbon);
    try {
      frmMain.FormCreate();
    } catch (const std::exception& e) {
      // A failing start-up step ends that step, as the platform's default
      // exception display does; the window still comes up.
      tasklore::ShowException(e);
    }
    if (!frmMain.TerminateRequested()) {
      tasklore::CloseOnTermination(frmMain);
      frmMain.show();
      // The window comes up active, as a window manager makes a new main
      // window (without one, X gives it no focus): its activation loads
      // the view options and the column widths.
      frmMain.activateWindow();
      result = application.exec();
      tasklore::EndCloseOnTermination();
    }
  }
  quill::FinalizeEngine();
  return result;
}
