// Helpers of the task smoke test (tasklore_task_smoke.sh), run as child
// tests of this program only when their environment variable is set:
//   TASKLORE_SMOKE_LAYOUT=1   the main window as the program builds it, on
//                             the settings of XDG_DATA_HOME (a copy: the
//                             run writes its layout values), shown; prints
//                             "<name> <x> <y>" for the centres of the
//                             ribbon's "Neue Aufgabe", "Beenden" and
//                             "Report" buttons relative to the window, for
//                             xdotool.
//   TASKLORE_SMOKE_SUBJECT=s  starts the window on XDG_DATA_HOME and checks
//                             that the list holds a task with subject s,
//                             created today and due today + 1.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "platform/SysUtils.h"

namespace tasklore {
namespace {

namespace pl = quill::platform;

struct TProgramWindow {
  TdmMain Data;
  TfrmMain Window{Data};
  TTaskCommands Commands{Window};
  TTaskFilterPage* Selection = new TTaskFilterPage(Window, &Window);
  TMainRibbon Ribbon{Window, Commands, *Selection};
};

TEST(SmokeChild, PrintsTheButtonPositions)
{
  if (!std::getenv("TASKLORE_SMOKE_LAYOUT"))
    GTEST_SKIP() << "run by tasklore_task_smoke.sh";
  TProgramWindow program;
  program.Window.FormCreate();
  program.Window.show();
  for (int i = 0; i < 50; ++i)
    QApplication::processEvents();
  struct TButton {
    const char* Caption;
    const char* Name;
  };
  for (TButton b : {TButton{"Neue Aufgabe", "neu"}, TButton{"Beenden", "beenden"}, TButton{"Report", "report"}}) {
    QToolButton* button = program.Ribbon.Button(QString::fromUtf8(b.Caption));
    ASSERT_NE(button, nullptr);
    QPoint centre = button->mapTo(&program.Window, button->rect().center());
    std::printf("SMOKE %s %d %d\n", b.Name, centre.x(), centre.y());
  }
  std::fflush(stdout);
}

TEST(SmokeChild, ListsTheTypedTask)
{
  const char* subject = std::getenv("TASKLORE_SMOKE_SUBJECT");
  if (!subject)
    GTEST_SKIP() << "run by tasklore_task_smoke.sh";
  TdmMain data;
  TfrmMain window(data);
  window.FormCreate();
  ASSERT_TRUE(window.DatabaseOpen());
  const TDBTodoList& list = window.todolist();
  const pl::TDateTime today = Today();
  int found = 0;
  for (int i = 0; i < list.Items().Count(); ++i) {
    const TTodoItem& item = list.Items()[i];
    std::printf("task \"%s\" created %g due %g (today %g)\n", pl::Utf16ToUtf8(item.Subject()).c_str(),
                item.CreationDate(), item.DueDate(), today);
    if (item.Subject() == pl::Utf8ToUtf16(subject)) {
      ++found;
      EXPECT_EQ(item.CreationDate(), today);
      EXPECT_EQ(item.DueDate(), today + 1);
    }
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace tasklore
