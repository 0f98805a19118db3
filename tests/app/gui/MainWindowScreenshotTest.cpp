// The main window's empty frame on screen (first start, no tasks): the own
// caption with its title and the three caption buttons, the command row, the
// task list above the note area, and the status bar with the version line.
// The window has no frame of the window system. The screenshots (normal and
// portable) are kept for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStatusBar>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "app/CaptionBar.h"
#include "app/vAbout.h"
#include "app/tasklist/TodoListView.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/app/support/AppStartFixture.h"

namespace tasklore::test {
namespace MainWindowScreenshot_test {
namespace {

class MainWindowScreenshot : public AppStartFixture {
 protected:
  // The widget's rectangle in the window's coordinates.
  static QRect RectIn(QWidget& aWindow, QWidget& aChild)
  {
    return QRect(aChild.mapTo(&aWindow, QPoint(0, 0)), aChild.size());
  }
};

TEST_F(MainWindowScreenshot, TheEmptyFrameAfterTheFirstStart)
{
  TfrmMain& window = Window();
  window.FormCreate();
  window.resize(1000, 700);
  ShowAndWait(window);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  QImage image = Screenshot(window, QStringLiteral("mainwindow_empty"));

  TCaptionBar& caption = window.CaptionBar();
  EXPECT_EQ(caption.Title().text(), QStringLiteral("Pelk TaskLore"));
  EXPECT_EQ(caption.mapTo(&window, QPoint(0, 0)).y(), 1);  // the caption is the window's top
  QColor background = caption.palette().color(QPalette::Window);
  EXPECT_GT(CountOtherPixels(image, RectIn(window, caption.Title()), background), 30);
  for (QToolButton* button : {&caption.MinimizeButton(), &caption.MaximizeButton(), &caption.CloseButton()}) {
    ASSERT_TRUE(button->isVisible());
    EXPECT_GT(CountOtherPixels(image, RectIn(window, *button), background), 5);
  }
  EXPECT_TRUE(window.btnUSB().isVisible());
  EXPECT_GT(CountOtherPixels(image, RectIn(window, window.VersionPanel()), background), 20);
  EXPECT_EQ(window.cboProjekte().currentText(), QStringLiteral("Alle"));
  window.close();
}

TEST_F(MainWindowScreenshot, APortableInstallationHasNoUsbButton)
{
  std::filesystem::create_directories(fProgram / "Data");
  TfrmMain& window = Window();
  window.FormCreate();
  window.resize(1000, 700);
  ShowAndWait(window);
  Screenshot(window, QStringLiteral("mainwindow_portable"));
  EXPECT_FALSE(window.btnUSB().isVisible());
  EXPECT_TRUE(window.cboProjekte().isVisible());
  window.close();
}

TEST_F(MainWindowScreenshot, TheMaximizeButtonMaximizesAndRestores)
{
  TfrmMain& window = Window();
  window.FormCreate();
  ShowAndWait(window);
  window.CaptionBar().MaximizeButton().click();
  QApplication::processEvents();
  EXPECT_TRUE(window.isMaximized());
  window.CaptionBar().MaximizeButton().click();
  QApplication::processEvents();
  EXPECT_FALSE(window.isMaximized());
  window.CaptionBar().CloseButton().click();
  QApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace MainWindowScreenshot_test
}  // namespace tasklore::test

namespace tasklore::test {
namespace MainWindowScreenshot_test {
namespace {

// A dialog of the application shown once the program's caption filter is
// installed: no frame of the window system, its own caption with the
// dialog's title and a close button, the contents below it.
TEST(OwnCaption, DialogsGetTheirOwnCaptionWhenShown)
{
  InstallOwnCaptions();
  struct TEnd {
    ~TEnd() { EndOwnCaptions(); }
  } end;
  TfrmAbout dialog(u"/daten/pelk");
  ShowAndWait(dialog);
  QImage image = Screenshot(dialog, QStringLiteral("dialog_own_caption"));
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
  ASSERT_NE(dialog.windowHandle(), nullptr);
  EXPECT_TRUE(dialog.windowHandle()->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(dialog.isVisible());
  TCaptionBar* caption = FindCaptionBar(dialog);
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->Title().text(), dialog.windowTitle());
  EXPECT_TRUE(caption->CloseButton().isVisible());
  EXPECT_FALSE(caption->MaximizeButton().isVisible());
  EXPECT_EQ(caption->mapTo(&dialog, QPoint(0, 0)).y(), 1);
  QRect title(caption->Title().mapTo(&dialog, QPoint(0, 0)), caption->Title().size());
  EXPECT_GT(CountOtherPixels(image, title, caption->palette().color(QPalette::Button)), 20);
  // The contents still show, below the caption.
  QLabel& folder = dialog.DatabaseFolderLabel();
  EXPECT_TRUE(folder.isVisible());
  EXPECT_GT(folder.mapTo(&dialog, QPoint(0, 0)).y(), caption->height());
  // A second show adds nothing.
  dialog.hide();
  ShowAndWait(dialog);
  int bars = 0;
  for (QObject* child : dialog.children())
    bars += dynamic_cast<TCaptionBar*>(child) != nullptr;
  EXPECT_EQ(bars, 1);
  caption->CloseButton().click();
  QApplication::processEvents();
  EXPECT_FALSE(dialog.isVisible());

  // A modal dialog keeps running after its caption was added.
  TfrmAbout modal(u"/daten/pelk");
  bool shownDuringExec = false;
  QTimer::singleShot(200, &modal, [&] {
    shownDuringExec = modal.isVisible() && FindCaptionBar(modal) != nullptr;
    modal.accept();
  });
  EXPECT_EQ(modal.exec(), QDialog::Accepted);
  EXPECT_TRUE(shownDuringExec);

  // Qt's own dialogs keep the window system's frame.
  QMessageBox box(QMessageBox::Information, QStringLiteral("Info"), QStringLiteral("Text"));
  ShowAndWait(box);
  EXPECT_EQ(FindCaptionBar(box), nullptr);
  EXPECT_FALSE(box.windowFlags().testFlag(Qt::FramelessWindowHint));
  box.close();
}

}  // namespace
}  // namespace MainWindowScreenshot_test
}  // namespace tasklore::test
