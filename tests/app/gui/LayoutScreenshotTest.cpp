// The main window's layout as the program builds it (ribbon, task page,
// notes page) on a real X server: the task list's height and a widened
// column stored in the settings come back exactly at every start, also when
// the window changes its size after it was shown (as when a window manager
// maximizes it), a column the user widens keeps its width when a dialog
// comes and goes, and a stored height that would leave the task list less
// than one row is not applied. The screenshot is kept for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QSplitter>
#include <QTest>

#include "app/MainNotes.h"
#include "app/MainRibbon.h"
#include "app/Settings.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/TodoListView.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace LayoutScreenshot_test {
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

class LayoutScreenshot : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    std::filesystem::create_directories(TempDir() / "programm");
    std::filesystem::create_directories(Data());
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
  }
  void TearDown() override
  {
    fProgram.reset();
    qApp->setStyleSheet(QString());
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  std::filesystem::path Data() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  std::u16string Ini() const { return pl::Utf8ToUtf16((Data() / "tasklore.ini").string()); }
  std::u16string Stored(const char16_t* aSection, const char16_t* aKey) const
  {
    return ReadIniString(aSection, aKey, u"<fehlt>", Ini());
  }
  // Starts the program's window on the settings and shows it, as the
  // program does.
  TfrmMain& Start()
  {
    fProgram = std::make_unique<TProgramWindow>();
    fProgram->Window.FormCreate();
    EXPECT_TRUE(fProgram->Window.DatabaseOpen());
    ShowAndWait(fProgram->Window);
    fProgram->Window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&fProgram->Window));
    return fProgram->Window;
  }
  void Stop()
  {
    fProgram->Window.close();
    fProgram.reset();
  }

  std::unique_ptr<TProgramWindow> fProgram;
};

TEST_F(LayoutScreenshot, TheStoredLayoutComesBackExactlyAtEveryStart)
{
  for (auto [key, value] : {std::pair{u"Left", u"30"}, std::pair{u"Top", u"30"}, std::pair{u"Right", u"1130"},
                            std::pair{u"Bottom", u"830"}, std::pair{u"Maximized", u"0"}})
    WriteIniString(u"Form1", key, value, Ini());
  WriteIniString(u"Splitter", u"Position", u"367", Ini());
  WriteIniString(u"Todolist1", u"Position", u"367", Ini());
  WriteIniString(u"Spalten", u"1", u"250", Ini());
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    TfrmMain& window = Start();
    EXPECT_EQ(window.Splitter().sizes().value(0), 367);
    EXPECT_EQ(window.todolist1().height(), 367);
    EXPECT_EQ(window.todolist1().header()->sectionSize(1), 250);
    if (run == 1) {
      // A size change after the window was shown (a window manager's
      // maximize) keeps the task list's height.
      window.resize(1300, 950);
      QApplication::processEvents();
      EXPECT_EQ(window.Splitter().sizes().value(0), 367);
      window.resize(1100, 800);
      QApplication::processEvents();
    }
    // The last column reaches at least the list's right edge (it fills
    // what the other columns leave).
    QHeaderView* header = window.todolist1().header();
    const int last = header->count() - 1;
    EXPECT_GE(header->sectionViewportPosition(last) + header->sectionSize(last), header->viewport()->width());
    if (run == 5)
      Screenshot(window, QStringLiteral("main-window-layout-after-five-starts"));
    Stop();
    EXPECT_EQ(Stored(u"Splitter", u"Position"), u"367");
    EXPECT_EQ(Stored(u"Todolist1", u"Position"), u"367");
    EXPECT_EQ(Stored(u"Spalten", u"1"), u"250");
    EXPECT_EQ(Stored(u"Form1", u"Right"), u"1130");
    EXPECT_EQ(Stored(u"Form1", u"Bottom"), u"830");
  }
}

TEST_F(LayoutScreenshot, AColumnTheUserWidensKeepsItsWidthWhenADialogComesAndGoes)
{
  // A window wide enough for every column.
  for (auto [key, value] : {std::pair{u"Left", u"10"}, std::pair{u"Top", u"10"}, std::pair{u"Right", u"1510"},
                            std::pair{u"Bottom", u"810"}, std::pair{u"Maximized", u"0"}})
    WriteIniString(u"Form1", key, value, Ini());
  TfrmMain& window = Start();
  QHeaderView* header = window.todolist1().header();
  EXPECT_EQ(header->sectionSize(3), 100);
  header->resizeSection(3, 180);
  {
    QDialog dialog(&window);
    dialog.resize(300, 200);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  }
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QApplication::processEvents();
  EXPECT_EQ(header->sectionSize(3), 180);
  // Here the columns leave room: the last one fills it exactly.
  const int last = header->count() - 1;
  EXPECT_EQ(header->sectionViewportPosition(last) + header->sectionSize(last), header->viewport()->width());
  Screenshot(window, QStringLiteral("main-window-widened-column-after-dialog"));
  Stop();
  EXPECT_EQ(Stored(u"Spalten", u"3"), u"180");
  TfrmMain& again = Start();
  EXPECT_EQ(again.todolist1().header()->sectionSize(3), 180);
}

TEST_F(LayoutScreenshot, AStoredHeightThatLeavesLessThanOneRowIsNotApplied)
{
  for (const char16_t* value : {u"5", u"5000"}) {
    SCOPED_TRACE(pl::Utf16ToUtf8(value));
    WriteIniString(u"Splitter", u"Position", value, Ini());
    WriteIniString(u"Todolist1", u"Position", value, Ini());
    TfrmMain& window = Start();
    const QList<int> sizes = window.Splitter().sizes();
    ASSERT_EQ(sizes.size(), 2);
    // The list shows its header and at least one row; the details below
    // keep their own minimum.
    EXPECT_GE(sizes[0], 2 * TTodoListView::kRowHeight);
    EXPECT_GE(sizes[1], window.Splitter().widget(1)->minimumSizeHint().height());
    Stop();
  }
}

}  // namespace
}  // namespace LayoutScreenshot_test
}  // namespace tasklore::test
