// The main window's dialog buttons and its maximized size on a real X
// server: the "Optionen" page with "Kategorien", "Projekte" and "Proxy" and
// the help button beside the tabs (screenshot), and the maximize limits:
// without a window manager (Xvfb has none) nobody but the window itself
// puts a maximized window onto the screen's work area.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QScreen>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "app/CaptionBar.h"
#include "app/MainPortable.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace MainPortableScreenshot_test {
namespace {

namespace pl = quill::platform;

// Builds the main window from its separate parts for each test. Every part takes references to
// earlier ones, which fixes the order of construction in SetUp and the reverse order in TearDown.
// The tests open the database and show the window themselves, so they can set size or state before
// that.
class MainPortableScreenshots : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    // The data folder variable and the program folder both point into the temporary directory
    // before the first program object is constructed.
    std::filesystem::create_directories(TempDir() / "programm");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *new TTaskFilterPage(*fWindow, fWindow.get()));
    fPortable = std::make_unique<TMainPortable>(*fWindow, *fRibbon);
    // Runs last, when the ribbon and the portable part are already attached to the window.
    fWindow->FormCreate();
  }
  void TearDown() override
  {
    // The window is closed while all parts still exist; only then are they released, the last one
    // built first.
    fWindow->close();
    fPortable.reset();
    fRibbon.reset();
    fCommands.reset();
    fWindow.reset();
    fData.reset();
    // The style sheet and the program folder belong to the whole process, so they are reset to
    // keep them from reaching the next test.
    qApp->setStyleSheet(QString());
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  // Gives the widget's rectangle in the main window's coordinates, which are also those of a
  // screenshot of that window.
  QRect InWindow(QWidget& aWidget) const { return QRect(aWidget.mapTo(fWindow.get(), QPoint(0, 0)), aWidget.size()); }

  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainPortable> fPortable;
};

TEST_F(MainPortableScreenshots, TheOptionsPageButtonsAndTheHelpButton)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->resize(1200, 800);
  ShowAndWait(*fWindow);
  // The page has to be switched before the grab, and also before the background colour is read,
  // because that comes from the page currently shown.
  fRibbon->Ribbon().SetActivePage(2);
  QApplication::processEvents();
  QImage image = Screenshot(*fWindow, QStringLiteral("ribbon_options_dialog_buttons"));
  const QColor background = fRibbon->Ribbon().Pages().currentWidget()->palette().color(QPalette::Window);
  for (const char* caption : {"Kategorien", "Projekte", "Proxy"}) {
    QToolButton* button = fRibbon->Button(QString::fromUtf8(caption));
    ASSERT_NE(button, nullptr) << caption;
    // Checked ahead of the pixels, since a hidden button would leave its rectangle to whatever
    // else is drawn there.
    ASSERT_TRUE(button->isVisible()) << caption;
    EXPECT_GT(CountOtherPixels(image, InWindow(*button), background), 20) << caption;
  }
  QToolButton& help = fPortable->HelpButton();
  ASSERT_TRUE(help.isVisible());
  // Right of the last tab.
  QTabBar& tabs = fRibbon->Ribbon().Tabs();
  // tabRect is relative to the tab bar, so the bar's own left edge is added. With the bar at 10
  // and the last tab ending at 300, the help button has to start beyond 310.
  EXPECT_GT(InWindow(help).left(), InWindow(tabs).left() + tabs.tabRect(tabs.count() - 1).right());
  EXPECT_GT(CountOtherPixels(image, InWindow(help), fRibbon->Ribbon().palette().color(QPalette::Window)), 5);
}

TEST_F(MainPortableScreenshots, AMaximizedWindowFillsTheWorkAreaAndComesBackWhenRestored)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->setGeometry(40, 50, 900, 600);
  ShowAndWait(*fWindow);
  // Read back after showing, so that the later comparisons use the place the window really got.
  const QRect normal = fWindow->geometry();
  const QRect workArea = fWindow->screen()->availableGeometry();
  // If both were equal, the waits below would succeed without the window having moved at all.
  ASSERT_NE(normal, workArea);

  fWindow->CaptionBar().MaximizeButton().click();
  // The new geometry may arrive some events later, so the condition is tried again while events
  // are processed, for up to 2000 ms.
  EXPECT_TRUE(QTest::qWaitFor([&] { return fWindow->geometry() == workArea; }, 2000))
      << "maximized at " << fWindow->geometry().x() << "," << fWindow->geometry().y() << " "
      << fWindow->geometry().width() << "x" << fWindow->geometry().height();
  EXPECT_TRUE(fWindow->isMaximized());
  EXPECT_EQ(MaximizedGeometry(*fWindow->screen()), workArea);
  // What the window placement saves for a maximized window.
  EXPECT_EQ(fWindow->normalGeometry(), normal);

  // The same button restores the window when it is maximized.
  fWindow->CaptionBar().MaximizeButton().click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fWindow->geometry() == normal; }, 2000))
      << "restored at " << fWindow->geometry().x() << "," << fWindow->geometry().y() << " "
      << fWindow->geometry().width() << "x" << fWindow->geometry().height();
  EXPECT_FALSE(fWindow->isMaximized());
}

// The placement of a window closed maximized sets the state before the
// window is shown.
TEST_F(MainPortableScreenshots, AWindowShownMaximizedFillsTheWorkAreaAndKeepsItsNormalPlace)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->setGeometry(40, 50, 900, 600);
  // Adding the flag with OR leaves the other state flags as they are.
  fWindow->setWindowState(fWindow->windowState() | Qt::WindowMaximized);
  ShowAndWait(*fWindow);
  const QRect workArea = fWindow->screen()->availableGeometry();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fWindow->geometry() == workArea; }, 2000));
  EXPECT_TRUE(fWindow->isMaximized());
  // The window was never shown at its normal place, so this has to be the rectangle set before the
  // state changed, not the work area.
  EXPECT_EQ(fWindow->normalGeometry(), QRect(40, 50, 900, 600));
}

}  // namespace
}  // namespace MainPortableScreenshot_test
}  // namespace tasklore::test
