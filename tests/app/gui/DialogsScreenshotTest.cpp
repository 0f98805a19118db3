// The small dialogs on screen: the about box, the category editor, the
// proxy settings, the USB setup, the web-update wizard's page with a new
// version and the export dialog, and Qt's standard dialogs (message box,
// file and print dialog) in German. The screenshots are kept for review; the
// pixels show that every label and the memo carry text and that no text is
// cut at the window's edge.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTranslator>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>

#include "app/ProxySettings.h"
#include "app/Translations.h"
#include "app/UDF/tools.h"
#include "app/WebUpdate.h"
#include "app/tasklist/TodoList.h"
#include "app/vAbout.h"
#include "app/vProxy.h"
#include "app/vUSBSetup.h"
#include "app/vWebUpdate.h"
#include "app/vWordList.h"
#include "app/vexport.h"
#include "platform/SysUtils.h"
#include "tests/app/gui/GuiTest.h"
#include "tests/app/webupdate/LocalServers.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace DialogsScreenshot_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

// Stands in for the tables the USB setup dialog expects. Both calls do nothing, since the test
// only shows the dialog and has no tables to close or reopen.
class TNoTables final : public IUSBSetupTables {
 public:
  void CloseTables() override {}
  void OpenTables() override {}
};

class DialogsScreenshot : public quill::test::TempDirTest {
 protected:
  std::u16string Folder() const { return pl::Utf8ToUtf16(TempDir().string()); }

  // Every visible label of aDialog shows ink and lies inside the window
  // with its whole text.
  static void ExpectLabelsShown(QWidget& aDialog, const QImage& aImage)
  {
    // The labels are expected to lie on the dialog's own Window colour, so pixels that differ from
    // it count as text.
    QColor background = aDialog.palette().color(QPalette::Window);
    for (QLabel* label : aDialog.findChildren<QLabel*>()) {
      // isVisibleTo skips labels that would stay hidden when the dialog is shown, such as those on
      // a wizard page that is not current. Labels without text have no ink to look for.
      if (!label->isVisibleTo(&aDialog) || label->text().isEmpty())
        continue;
      // The image is a grab of the dialog, so a rectangle in the dialog's coordinates also
      // addresses the label's pixels in the image.
      QRect rect(label->mapTo(&aDialog, QPoint(0, 0)), label->size());
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_TRUE(aDialog.rect().contains(rect));
      EXPECT_GT(CountOtherPixels(aImage, rect, background), 10);
      // A wrapping label may be narrower than its size hint because its text goes on in the next
      // line. For the others a smaller width means that text is cut.
      if (!label->wordWrap())
        EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
};

TEST_F(DialogsScreenshot, AboutWordListProxyAndUSBSetup)
{
  TfrmAbout about(u"/home/anna/.local/share/pelk/pelk.tasklore/");
  ShowAndWait(about);
  ExpectLabelsShown(about, Screenshot(about, QStringLiteral("about")));

  // The file is written before the editor is constructed, because the constructor loads it. Byte
  // FC is the ü of code page 1252, and the escape ends before the r, which is no hex digit.
  std::ofstream(TempDir() / "kategorie.txt") << "B\xFCro\r\nPrivat\r\nKunden\r\n";
  TfrmKategorien categories(Folder());
  ShowAndWait(categories);
  QImage image = Screenshot(categories, QStringLiteral("kategorien"));
  ExpectLabelsShown(categories, image);
  // The memo is not a QLabel, so ExpectLabelsShown passes over it. Its text is painted on the
  // viewport over the Base colour, so both are used here instead of the dialog and its Window
  // colour.
  QWidget* memo = categories.Memo().viewport();
  QRect memoRect(memo->mapTo(&categories, QPoint(0, 0)), memo->size());
  EXPECT_GT(CountOtherPixels(image, memoRect, memo->palette().color(QPalette::Base)), 50);

  std::u16string ini = Folder() + u"/tasklore.ini";
  // The values are stored first, since the dialog is given only the path of this file.
  WriteProxySettings(ini, {u"proxy.example", u"3128", u"anna", u"Geheim"});
  TfrmProxy proxy(ini);
  ShowAndWait(proxy);
  ExpectLabelsShown(proxy, Screenshot(proxy, QStringLiteral("proxy")));

  // Declared before the dialog that refers to it, so it is destroyed after the dialog.
  TNoTables tables;
  TfrmCreateUSBSetup usb(tables, Folder(), {{u"/media/anna/STICK", u"STICK (/media/anna/STICK)"}});
  ShowAndWait(usb);
  ExpectLabelsShown(usb, Screenshot(usb, QStringLiteral("usb-setup")));
}

TEST_F(DialogsScreenshot, WebUpdateWizardWithANewVersion)
{
  // The server's root is the folder www, so the file below is served as
  // /download/tasklore/tasklore.INF.
  fs::path www = TempDir() / "www" / "download" / "tasklore";
  fs::create_directories(www);
  std::ofstream(www / "tasklore.INF") << "Version=3.13\nNew=Projekte lassen sich umbenennen.\n"
                                         "New=Schnellere Suche in Notizen\nFile=tasklore\nFile=tasklore.rav\n";
  auto server = StartHttpServer(QString::fromStdString((TempDir() / "www").string()));
  // Without a port no usable address can be put together below, so the test stops here.
  ASSERT_NE(server->Port(), 0);
  auto update = std::make_unique<TWebUpdate>();
  // The port is known only once the server runs, hence the address is built at this point. The
  // server object lives until the test ends, so it is still there when the wizard moves on.
  update->SetServer(pl::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(server->Port())));
  update->SetProgramFolder(Folder());
  // The wizard takes over the update object and the local pointer is null afterwards, so server
  // and program folder have to be set before this line.
  TWebUpdateWizard wizard(std::move(update));
  ShowAndWait(wizard);
  wizard.next();
  // The check page has to be current as soon as next() returns; otherwise the screenshot and the
  // pixel counts would describe another page.
  ASSERT_EQ(wizard.currentId(), TWebUpdateWizard::pCheck);
  QImage image = Screenshot(wizard, QStringLiteral("webupdate-new-version"));
  ExpectLabelsShown(wizard, image);
  QWidget* whatsNew = wizard.WhatsNew().viewport();
  QRect rect(whatsNew->mapTo(&wizard, QPoint(0, 0)), whatsNew->size());
  EXPECT_GT(CountOtherPixels(image, rect, whatsNew->palette().color(QPalette::Base)), 50);
}

// The export dialog: its label and each of the four formats shows its whole
// text inside the window.
TEST_F(DialogsScreenshot, ExportDialog)
{
  TTodoList list;
  TfrmExport dialog(list, nullptr);
  ShowAndWait(dialog);
  QImage image = Screenshot(dialog, QStringLiteral("export"));
  ExpectLabelsShown(dialog, image);
  const QList<QRadioButton*> entries = dialog.findChildren<QRadioButton*>();
  // The fixed count also keeps the loop below from passing without having checked a single button.
  ASSERT_EQ(entries.size(), 4);
  const QColor background = dialog.palette().color(QPalette::Window);
  for (QRadioButton* entry : entries) {
    SCOPED_TRACE(entry->text().toStdString());
    QRect rect(entry->mapTo(&dialog, QPoint(0, 0)), entry->size());
    EXPECT_TRUE(dialog.rect().contains(rect));
    // The size hint covers the indicator and the whole caption, so a narrower button would cut its
    // text.
    EXPECT_GE(entry->width(), entry->sizeHint().width());
    EXPECT_GT(CountOtherPixels(image, rect, background), 20);
  }
}

TEST_F(DialogsScreenshot, StandardDialogsInGerman)
{
  // Keeps the default locale as it is before the translations are installed, so that the end of
  // the test can put it back.
  const QLocale locale;
  // Installed before the dialogs are constructed, so that they get their button texts and titles
  // through it.
  QTranslator* translator = InstallQtGermanTranslations();
  ASSERT_NE(translator, nullptr);

  QMessageBox question(QMessageBox::Question, QStringLiteral("Pelk.Tasklore"),
                       QString::fromUtf8("Möchten Sie die Aufgabe Zaun wirklich löschen?"),
                       QMessageBox::Yes | QMessageBox::No);
  ShowAndWait(question);
  QImage image = Screenshot(question, QStringLiteral("messagebox_german"));
  // The ampersand marks the keyboard mnemonic. It is part of text() but is not drawn as a
  // character.
  for (auto [button, text] : {std::pair{QMessageBox::Yes, "&Ja"}, std::pair{QMessageBox::No, "&Nein"}}) {
    QAbstractButton* shown = question.button(button);
    EXPECT_EQ(shown->text(), QString::fromUtf8(text));
    // A button is filled with its own Button colour, so the caption is measured against that and
    // not against the dialog's background.
    EXPECT_GT(CountOtherPixels(image, QRect(shown->mapTo(&question, QPoint(0, 0)), shown->size()),
                               shown->palette().color(QPalette::Button)),
              10);
  }

  QFileDialog files(nullptr, QStringLiteral("Export"), QString::fromStdString(TempDir().string()));
  // Only Qt's own file dialog is made of widgets that can be searched; a native one would have no
  // lookInLabel to find below.
  files.setOption(QFileDialog::DontUseNativeDialog);
  files.setAcceptMode(QFileDialog::AcceptSave);
  files.resize(640, 420);
  ShowAndWait(files);
  image = Screenshot(files, QStringLiteral("filedialog_german"));
  ExpectLabelsShown(files, image);
  EXPECT_EQ(files.findChild<QLabel*>(QStringLiteral("lookInLabel"))->text(), QStringLiteral("Suchen in:"));

  QPrinter printer;
  QPrintDialog print(&printer);
  ShowAndWait(print);
  image = Screenshot(print, QStringLiteral("printdialog_german"));
  EXPECT_EQ(print.windowTitle(), QStringLiteral("Drucken"));
  ExpectLabelsShown(print, image);
  print.hide();

  // Deleting the translator also removes it from the application, so later tests in this process
  // do not see German texts.
  delete translator;
  QLocale::setDefault(locale);
}

}  // namespace
}  // namespace DialogsScreenshot_test
}  // namespace tasklore::test
