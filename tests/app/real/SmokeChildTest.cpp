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
// and of the notes smoke test (tasklore_notes_smoke.sh):
//   TASKLORE_SMOKE_NOTES_LAYOUT=1  as above: the centres of the ribbon tabs
//                             "Notizen" and "Aufgaben", of "Neue Gruppe" and
//                             "Neu" on the "Notizen" page, and of "Beenden".
//   TASKLORE_SMOKE_NOTE=g|t|n starts the window on XDG_DATA_HOME and checks
//                             that group g exists and that "Allgemein" holds
//                             one note titled t with the text n.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <QApplication>
#include <QTabBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/MainNotes.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/Variants.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "platform/SysUtils.h"

namespace tasklore {
namespace SmokeChild_test {
namespace {

namespace pl = quill::platform;

struct TProgramWindow {
  TdmMain Data;
  TfrmMain Window{Data};
  TTaskCommands Commands{Window};
  TTaskFilterPage* Selection = new TTaskFilterPage(Window, &Window);
  TMainRibbon Ribbon{Window, Commands, *Selection};
  TMainNotes Notes{Window, Ribbon};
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

TEST(SmokeChild, PrintsTheNotesPositions)
{
  if (!std::getenv("TASKLORE_SMOKE_NOTES_LAYOUT"))
    GTEST_SKIP() << "run by tasklore_notes_smoke.sh";
  TProgramWindow program;
  program.Window.FormCreate();
  program.Window.show();
  TRibbon& ribbon = program.Ribbon.Ribbon();
  auto settle = [] {
    for (int i = 0; i < 50; ++i)
      QApplication::processEvents();
  };
  auto print = [&](const char* aName, QWidget& aWidget, QPoint aCentre) {
    const QPoint centre = aWidget.mapTo(&program.Window, aCentre);
    std::printf("SMOKE %s %d %d\n", aName, centre.x(), centre.y());
  };
  settle();
  print("notizen", ribbon.Tabs(), ribbon.Tabs().tabRect(3).center());
  print("aufgaben", ribbon.Tabs(), ribbon.Tabs().tabRect(0).center());
  ribbon.SetActivePage(3);
  settle();
  for (const auto& [name, caption] : {std::pair{"gruppe", "Neue Gruppe"}, std::pair{"neu", "Neu"}}) {
    QToolButton* button = program.Ribbon.Button(QString::fromUtf8(caption));
    ASSERT_NE(button, nullptr);
    print(name, *button, button->rect().center());
  }
  ribbon.SetActivePage(0);
  settle();
  QToolButton* close = program.Ribbon.Button(QStringLiteral("Beenden"));
  ASSERT_NE(close, nullptr);
  print("beenden", *close, close->rect().center());
  std::fflush(stdout);
}

TEST(SmokeChild, HasTheTypedGroupAndNote)
{
  const char* expected = std::getenv("TASKLORE_SMOKE_NOTE");
  if (!expected)
    GTEST_SKIP() << "run by tasklore_notes_smoke.sh";
  const QStringList parts = QString::fromUtf8(expected).split(QLatin1Char('|'));
  ASSERT_EQ(parts.size(), 3);
  TdmMain data;
  TfrmMain window(data);
  window.FormCreate();
  ASSERT_TRUE(window.DatabaseOpen());
  quill::TqvTable& groups = data.TableGruppe();
  EXPECT_TRUE(groups.Locate(u"Gruppe", pl::Variant(parts[0].toStdU16String()), pl::loNone));
  quill::TqvTable& notes = data.TableNotes();
  int found = 0;
  for (notes.First(); !notes.Eof(); notes.Next()) {
    const std::u16string title = notes.FieldByName(u"Titel")->GetAsString();
    const std::u16string text = notes.FieldByName(u"Notiz")->GetAsString();
    std::printf("note \"%s\": \"%s\"\n", pl::Utf16ToUtf8(title).c_str(), pl::Utf16ToUtf8(text).c_str());
    if (title == parts[1].toStdU16String()) {
      ++found;
      EXPECT_EQ(text, parts[2].toStdU16String());
    }
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace SmokeChild_test
}  // namespace tasklore
