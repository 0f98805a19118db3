// The main window on the real engine (not the doubles), with tasks: a first
// start makes the tables, four rows are written into the task table through
// the data module's table, and the second start shows them in the task
// list. The screenshot is kept for review; the list holds the four subjects
// and their cells show text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include <QAbstractItemModel>
#include <QPalette>

#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoList.h"
#include "app/tasklist/TodoListView.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace RealEngineScreenshot_test {
namespace {

namespace pl = quill::platform;

// Start and Stop bracket one run of the program, and a test may call the pair several times. The
// runs share nothing in memory, only the temporary folders prepared by SetUp, so whatever a later
// run shows has been through the stored tables.
class RealEngineMainWindow : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    std::filesystem::create_directories(TempDir() / "programm");
    // The program folder is set outside the fixture's own objects and would outlive the test,
    // hence the reset to an empty name in TearDown.
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
  }
  void TearDown() override
  {
    // Closes a run that a failed ASSERT left open, before the base class's TearDown; after a
    // normal Stop it finds nothing to do.
    Stop();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fWindow->FormCreate();
  }
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    // The window was built with a reference to the data module, so it has to go first.
    fWindow.reset();
    fData.reset();
  }
  void AddTask(const char16_t* aKey, const char16_t* aSubject, int aPriority, int aProgress, const char16_t* aNotes)
  {
    quill::TqvTable& tasks = fData->tbtodo();
    tasks.Append();
    tasks.FieldByName(u"key")->SetAsString(aKey);
    tasks.FieldByName(u"subject")->SetAsString(aSubject);
    tasks.FieldByName(u"notes")->SetAsString(aNotes);
    tasks.FieldByName(u"creationDa")->SetAsDateTime(pl::EncodeDate(2026, 12, 1));
    tasks.FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 12, 18));
    // The status follows from the progress: 0 is not started, 100 is completed, and anything
    // between, such as the 40 and 70 used below, is in progress.
    TTodoStatus status = aProgress == 0    ? TTodoStatus::tsNotStarted
                         : aProgress == 100 ? TTodoStatus::tsCompleted
                                            : TTodoStatus::tsInProgress;
    tasks.FieldByName(u"Status")->SetAsInteger(static_cast<int>(status));
    tasks.FieldByName(u"Priority")->SetAsInteger(aPriority);
    tasks.FieldByName(u"Progress")->SetAsInteger(aProgress);
    // Derived from the same number as the status, so the two fields cannot disagree.
    tasks.FieldByName(u"Complete")->SetAsBoolean(aProgress == 100);
    tasks.FieldByName(u"Kategorie")->SetAsString(u"gr\u00FCn");
    tasks.FieldByName(u"Projekt")->SetAsString(u"");
    tasks.Post();
  }

  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
};

TEST_F(RealEngineMainWindow, TheSecondStartShowsTheTasksOfTheTable)
{
  Start();
  ASSERT_TRUE(fWindow->DatabaseOpen());
  AddTask(u"{A1}", u"Angebot schreiben", 3, 40, u"Preise mit dem Einkauf abstimmen");
  AddTask(u"{A2}", u"Rechnung pr\u00FCfen", 2, 70, u"Betrag und Skonto kontrollieren");
  AddTask(u"{A3}", u"Server umziehen", 4, 100, u"Wartungsfenster am Samstag");
  AddTask(u"{A4}", u"Ohne Notizen", 1, 0, u"");
  // Destroys the window and the data module that wrote the rows, so the second start has to read
  // them back.
  Stop();

  Start();
  ASSERT_TRUE(fWindow->DatabaseOpen());
  TfrmMain& window = *fWindow;
  window.resize(1000, 700);
  ShowAndWait(window);
  QImage image = Screenshot(window, QStringLiteral("mainwindow_real_engine_tasks"));

  TTodoListView& view = window.todolist1();
  ASSERT_EQ(window.todolist().Items().Count(), 4);
  // A set leaves the order of the rows open, yet a subject shown twice would still fail, because
  // fewer than four entries would remain.
  std::set<QString> subjects;
  for (int item = 0; item < 4; ++item) {
    QModelIndex index = view.ViewIndex(item, 1);
    subjects.insert(view.model()->data(index).toString());
    // The subject cell shows its text.
    QRect cell = view.visualRect(index);
    // Fixes the height to one row, whatever height the view reports for the item.
    cell.setHeight(TTodoListView::kRowHeight);
    // visualRect answers in viewport coordinates, while the screenshot covers the whole window.
    cell.translate(view.viewport()->mapTo(&window, QPoint(0, 0)));
    EXPECT_GT(CountOtherPixels(image, cell, view.palette().color(QPalette::Base)), 20) << item;
  }
  EXPECT_EQ(subjects, (std::set<QString>{QStringLiteral("Angebot schreiben"), QStringLiteral("Rechnung prüfen"),
                                         QStringLiteral("Server umziehen"), QStringLiteral("Ohne Notizen")}));
}

}  // namespace
}  // namespace RealEngineScreenshot_test
}  // namespace tasklore::test
