// The print preview opened from the main window's ribbon on the real
// engine: "Report", then "Aufgabenliste - Vorschau / Drucker". The
// screenshots of the report menu and of the preview are kept for review;
// the pixels show the menu's three entries, white paper with ink, and the
// green bars under every second row.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "app/MainReports.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/report/Preview.h"
#include "app/report/ReportProject.h"
#include "app/tasklist/DBTodoList.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/app/support/OnModal.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace ReportsScreenshot_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

// The fixture only prepares folders and tears down; the test builds the objects itself, in the
// order of the members below. Each later object takes references to earlier ones.
class ReportsScreenshot : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(TempDir() / "programm");
    // The report definition has to lie in the program folder; copy_file throws if the source is
    // missing, which stops the test here.
    fs::copy_file(TASKLORE_REPORT_DIR "/tasklore.rav", TempDir() / "programm" / "tasklore.rav");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
  }
  void TearDown() override
  {
    // The window is still null if the test failed before building it.
    if (fWindow)
      fWindow->close();
    // Reverse order of construction, so that no object outlives one it was given a reference to.
    fReports.reset();
    fRibbon.reset();
    fCommands.reset();
    fWindow.reset();
    fData.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }

  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainReports> fReports;
};

TEST_F(ReportsScreenshot, PreviewOpenedFromTheRibbon)
{
  fData = std::make_unique<TdmMain>();
  fWindow = std::make_unique<TfrmMain>(*fData);
  fCommands = std::make_unique<TTaskCommands>(*fWindow);
  // A plain pointer, because the window is passed as the parent and owns the page.
  auto* selection = new TTaskFilterPage(*fWindow, fWindow.get());
  fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *selection);
  fReports = std::make_unique<TMainReports>(*fWindow, *fRibbon);
  fWindow->FormCreate();
  ASSERT_TRUE(fWindow->DatabaseOpen());

  quill::TqvTable& tasks = fData->tbtodo();
  // One transaction spans all 30 rows, so they are committed together instead of one by one.
  fData->qvDatabase().StartTransaction();
  for (int n = 1; n <= 30; ++n) {
    tasks.Append();
    tasks.FieldByName(u"key")->SetAsString(u"{R" + pl::IntToStr(n) + u"}");
    tasks.FieldByName(u"subject")->SetAsString(u"Aufgabe " + pl::IntToStr(n) + u": Angebot prüfen");
    // n % 28 keeps the day between 1 and 28: n = 27 gives the 28th, n = 28 the 1st and n = 30 the
    // 3rd.
    tasks.FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 12, 1 + n % 28));
    tasks.FieldByName(u"Priority")->SetAsInteger(n % 5);
    // Runs from 0 to 90, so no task reaches 100: n = 9 gives 90 and n = 10 gives 0 again.
    tasks.FieldByName(u"Progress")->SetAsInteger(10 * (n % 10));
    tasks.FieldByName(u"Kategorie")->SetAsString(u"Büro");
    tasks.Post();
  }
  fData->qvDatabase().Commit();
  // The rows went straight into the table after the list was opened, so the list must read them
  // again.
  fWindow->todolist().Reload();
  fWindow->resize(1100, 750);
  ShowAndWait(*fWindow);

  // The report menu under the "Report" button.
  fRibbon->Button(QStringLiteral("Report"))->click();
  QMenu& menu = fReports->ReportMenu();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  QImage menuImage = Screenshot(menu, QStringLiteral("report-menu"));
  ASSERT_EQ(menu.actions().size(), 3);
  for (QAction* action : menu.actions()) {
    QRect entry = menu.actionGeometry(action);
    // The background is sampled two pixels inside the entry's right edge at half height, and
    // pixels of other colours count as the entry's text.
    EXPECT_GT(CountOtherPixels(menuImage, entry, menuImage.pixelColor(entry.right() - 2, entry.center().y())), 30)
        << action->text().toStdString();
  }

  QImage image;
  QRect paper;
  int pages = 0;
  // Set up before the action is triggered, since the preview is handled while it is open. The
  // results go into the outer variables, which are checked once it is gone.
  OnModal<TfrmPreview>([&](TfrmPreview& aPreview) {
    // An ASSERT would return from the handler at once and skip the button click at its end.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&aPreview));
    pages = aPreview.Pages().PageCount();
    QWidget* page = aPreview.ScrollBox()->widget();
    QRect visible = page->visibleRegion().boundingRect();
    // Only the part of the page in view is measured, moved into the coordinates of the preview's
    // screenshot.
    paper = QRect(page->mapTo(&aPreview, visible.topLeft()), visible.size());
    image = Screenshot(aPreview, QStringLiteral("preview-from-ribbon"));
    aPreview.AdvGlowButton5->click();
  });
  // The entry is found by its text, not its position. If none matches, pages stays 0 and the check
  // after the loop fails.
  for (QAction* action : menu.actions())
    if (action->text() == QString::fromUtf16(kReportMenuPreview)) {
      // trigger() does not close an open menu as a mouse click would, so it is hidden before the
      // preview appears.
      menu.hide();
      action->trigger();
    }
  ASSERT_EQ(pages, 1);
  ASSERT_FALSE(paper.isEmpty());
  EXPECT_GT(CountPixels(image, paper, Qt::white), paper.width() * paper.height() / 3) << "white paper";
  EXPECT_GT(CountOtherPixels(image, paper, Qt::white), 2000) << "the heading and 30 rows";
  // 15 bars of a row's height across the page's width.
  EXPECT_GT(CountPixels(image, paper, kGreenBarColour), 15 * 200) << "green bars under every second row";
}

}  // namespace
}  // namespace ReportsScreenshot_test
}  // namespace tasklore::test
