// The main window with its ribbon on the real engine, as the program builds
// it: a screenshot of each of the five ribbon pages, and of the whole window
// in three styles. The active tab is drawn in the style's accent colour, and
// the status bar in its ribbon colour. Every ribbon button shows an image
// and the application button the program's icon; dates are typed on the
// selection page, whose labels sit on the page's own background, and the
// calendar shows its weekday names legibly.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QAbstractItemModel>
#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "app/AppIcons.h"
#include "app/MainNotes.h"
#include "app/MainPortable.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/ViewOptions.h"
#include "app/controls/DateField.h"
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
    fSelection = new TTaskFilterPage(*fWindow, fWindow.get());
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *fSelection);
    // The parts that put their own buttons on the ribbon.
    fNotes = std::make_unique<TMainNotes>(*fWindow, *fRibbon);
    fPortable = std::make_unique<TMainPortable>(*fWindow, *fRibbon);
    fWindow->FormCreate();
  }
  void TearDown() override
  {
    fWindow->close();
    fPortable.reset();
    fNotes.reset();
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
  TTaskFilterPage* fSelection = nullptr;  // owned by the window
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainNotes> fNotes;
  std::unique_ptr<TMainPortable> fPortable;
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

TEST_F(RibbonScreenshots, EveryButtonShowsAnImageAndTheMenuButtonTheProgramIcon)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->resize(1400, 800);
  ShowAndWait(*fWindow);
  fRibbon->ViewOptions().LoadViewOptions();
  TRibbon& ribbon = fRibbon->Ribbon();
  int buttons = 0;
  for (int page = 0; page < kRibbonPageCount; ++page) {
    ribbon.SetActivePage(page);
    QApplication::processEvents();
    QImage image = Screenshot(*fWindow, QStringLiteral("ribbon_images_%1").arg(page));
    QList<QAbstractButton*> pageButtons;
    for (QToolButton* button : ribbon.Pages().widget(page)->findChildren<QToolButton*>())
      if (button->toolButtonStyle() == Qt::ToolButtonTextUnderIcon)
        pageButtons << button;
    if (page == 4)
      pageButtons << &fWindow->btnUSB();
    for (QAbstractButton* button : pageButtons) {
      if (!button->isVisibleTo(fWindow.get()))
        continue;
      SCOPED_TRACE(button->text().toStdString());
      ++buttons;
      EXPECT_FALSE(button->icon().isNull());
      // The image is drawn: the button's upper part (or, beside the text,
      // its left part) carries ink of several colours besides the
      // background.
      const QRect rect = InWindow(*button, button->rect());
      const QRect imageArea = qobject_cast<QToolButton*>(button)
                                  ? QRect(rect.left(), rect.top(), rect.width(), TRibbon::kButtonIconSize + 6)
                                  : QRect(rect.left(), rect.top(), TRibbon::kButtonIconSize + 12, rect.height());
      const QColor background = image.pixelColor(rect.topLeft() + QPoint(1, 1));
      EXPECT_GT(CountOtherPixels(image, imageArea, background), TRibbon::kButtonIconSize * 4);
    }
  }
  EXPECT_GE(buttons, 20);

  // The application button shows the program's icon, not the toolkit's.
  QToolButton& menu = ribbon.ApplicationButton();
  const QImage shown = menu.icon().pixmap(24).toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(shown, ProgramIcon().pixmap(24).toImage().convertToFormat(QImage::Format_ARGB32));
  QImage image = Screenshot(*fWindow, QStringLiteral("ribbon_application_button"));
  const QRect menuRect = InWindow(menu, menu.rect());
  EXPECT_GT(CountPixels(image, menuRect, QColor(0x2a, 0x6e, 0xbb)), 24 * 24 / 6);
}

TEST_F(RibbonScreenshots, DatesTypedOnTheSelectionPageAndTheCalendar)
{
  ASSERT_TRUE(fWindow->DatabaseOpen());
  fWindow->resize(1200, 800);
  ShowAndWait(*fWindow);
  fRibbon->ViewOptions().LoadViewOptions();
  TRibbon& ribbon = fRibbon->Ribbon();
  ribbon.SetActivePage(1);
  TTaskFilterPage* page = fSelection;
  page->SelektionsGruppe().button(selZeitraum)->click();
  QApplication::processEvents();

  // Typed as a German user types them: with dots, with and without zeros.
  QLineEdit& von = page->vonDatum().Edit().LineEdit();
  QLineEdit& bis = page->bisDatum().Edit().LineEdit();
  QTest::keyClicks(&von, "15.12.2026");
  QTest::keyClick(&von, Qt::Key_Return);
  QTest::keyClicks(&bis, "5.1.2027");
  QTest::keyClick(&bis, Qt::Key_Return);
  EXPECT_EQ(von.text(), QStringLiteral("15.12.2026"));
  EXPECT_EQ(bis.text(), QStringLiteral("05.01.2027"));
  EXPECT_EQ(pl::Utf16ToUtf8(fWindow->BaseFilter), "CreationDa >= '15.12.2026' and CreationDa<='05.01.2027'");
  QImage image = Screenshot(*fWindow, QStringLiteral("selection_dates"));

  // "von" and "bis" sit on the background of their group, not in boxes of
  // their own: most of each label's pixels have the colour beside it.
  for (QLabel* label : page->GroupBox1().findChildren<QLabel*>()) {
    SCOPED_TRACE(label->text().toStdString());
    const QRect rect = InWindow(*label, label->rect());
    const QColor beside = image.pixelColor(rect.left() - 2, rect.center().y());
    EXPECT_GT(CountPixels(image, rect, beside), rect.width() * rect.height() / 2);
  }

  // The calendar opens at the field's date; its weekday row shows text.
  TDateField& field = page->bisDatum().Edit();
  field.ShowCalendar();
  QCalendarWidget* calendar = field.Calendar();
  ASSERT_NE(calendar, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(calendar));
  EXPECT_EQ(calendar->monthShown(), 1);
  EXPECT_EQ(calendar->yearShown(), 2027);
  QImage popup = Screenshot(*calendar, QStringLiteral("selection_calendar"));
  auto* view = calendar->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
  ASSERT_NE(view, nullptr);
  for (int column = 0; column < 7; ++column) {
    QRect cell = view->visualRect(view->model()->index(0, column)).adjusted(2, 2, -2, -2);
    cell = QRect(view->viewport()->mapTo(calendar, cell.topLeft()), cell.size());
    const QColor background = popup.pixelColor(cell.topLeft());
    EXPECT_GT(CountOtherPixels(popup, cell, background, 80), 8) << column;
  }
  calendar->hide();

  // Emptied with "X", the calendar opens at today.
  page->vonDatum().ClearButton().click();
  EXPECT_EQ(von.text(), QString());
  page->vonDatum().Edit().ShowCalendar();
  QCalendarWidget* today = page->vonDatum().Edit().Calendar();
  ASSERT_NE(today, nullptr);
  EXPECT_EQ(today->monthShown(), QDate::currentDate().month());
  EXPECT_EQ(today->yearShown(), QDate::currentDate().year());
  today->hide();
}

}  // namespace
}  // namespace RibbonScreenshot_test
}  // namespace tasklore::test
