// The main window with its ribbon on the real engine, as the program builds
// it: a screenshot of each of the five ribbon pages, and of the whole window
// in three styles. The active tab is drawn in the style's accent colour, and
// the status bar in its ribbon colour.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QStatusBar>
#include <QTabBar>

#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/ViewOptions.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace RibbonScreenshot_test {
namespace {

namespace pl = quill::platform;

class RibbonScreenshots : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    std::filesystem::create_directories(TempDir() / "programm");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *new TTaskFilterPage(*fWindow, fWindow.get()));
    fWindow->FormCreate();
  }
  void TearDown() override
  {
    fWindow->close();
    fRibbon.reset();
    fCommands.reset();
    fWindow.reset();
    fData.reset();
    qApp->setStyleSheet(QString());
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  // The rectangle of aWidget in the window's screenshot.
  QRect InWindow(QWidget& aWidget, const QRect& aRect) const
  {
    return QRect(aWidget.mapTo(fWindow.get(), aRect.topLeft()), aRect.size());
  }

  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
};

TEST_F(RibbonScreenshots, EachRibbonPageAndThreeStyles)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->resize(1200, 800);
  ShowAndWait(*fWindow);
  TViewOptions& options = fRibbon->ViewOptions();
  options.LoadViewOptions();
  TRibbon& ribbon = fRibbon->Ribbon();
  for (int page = 0; page < kRibbonPageCount; ++page) {
    ribbon.SetActivePage(page);
    QApplication::processEvents();
    QImage image = Screenshot(*fWindow, QStringLiteral("ribbon_page_%1").arg(page));
    const TVisualStyle& style = VisualStyles()[fWindow->ThemeIndex];
    QRect tab = InWindow(ribbon.Tabs(), ribbon.Tabs().tabRect(page));
    EXPECT_GT(CountPixels(image, tab, QColor(QString::fromLatin1(style.Accent))), tab.width() * tab.height() / 3)
        << page;
  }
  ribbon.SetActivePage(0);
  for (int index : {0, 8, 13}) {
    options.StyleClick(index);
    QApplication::processEvents();
    const TVisualStyle& style = VisualStyles()[index];
    QImage image = Screenshot(*fWindow, QStringLiteral("mainwindow_style_%1").arg(index));
    QStatusBar& status = fWindow->StatusBar();
    QRect bar = InWindow(status, status.rect());
    EXPECT_GT(CountPixels(image, bar, QColor(QString::fromLatin1(style.Ribbon))), bar.width() * bar.height() / 3)
        << index;
    EXPECT_EQ(options.StatusPanel(3).text(), QString::fromUtf16(style.StatusText));
  }
}

}  // namespace
}  // namespace RibbonScreenshot_test
}  // namespace tasklore::test
