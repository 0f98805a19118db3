// Qt's standard dialogs in German once the program's translations are
// installed: the message box buttons, the file dialog's labels and the print
// dialog's title, and the German month names of the default locale.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTranslator>

#include "app/Translations.h"

namespace tasklore {
namespace Translations_test {
namespace {

// Installs the German catalogue first, then builds each dialog and reads the texts Qt supplies by
// itself. Translator and default locale belong to the whole process, so the fixture notes the
// locale beforehand and puts it back afterwards, even when an assertion ends the test early.
class TranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override { fLocale = QLocale(); }
  void TearDown() override
  {
    // Destroying a QTranslator also removes it from the application; if the install returned null,
    // delete does nothing.
    delete fTranslator;
    QLocale::setDefault(fLocale);
  }
  QLocale fLocale;
  QTranslator* fTranslator = nullptr;
};

QString LabelText(QWidget& aDialog, const char* aName)
{
  auto* label = aDialog.findChild<QLabel*>(QString::fromLatin1(aName));
  // A missing label yields a text unlike the expected ones, so the check fails readably instead of
  // dereferencing null.
  return label ? label->text() : QStringLiteral("(none)");
}

TEST_F(TranslationsTest, StandardButtonsAndDialogsSpeakGerman)
{
  fTranslator = InstallQtGermanTranslations();
  ASSERT_NE(fTranslator, nullptr) << "Qt's German catalogue (qt6-translations-l10n) is missing";

  QMessageBox question(QMessageBox::Question, QStringLiteral("Pelk.Tasklore"), QStringLiteral("Wirklich?"),
                       QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(question.button(QMessageBox::Yes)->text().toStdString(), "&Ja");
  EXPECT_EQ(question.button(QMessageBox::No)->text().toStdString(), "&Nein");
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text().toStdString(), "OK");
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().toStdString(), "Abbrechen");

  QFileDialog files(nullptr, QStringLiteral("Export"));
  // The labels looked up below belong to Qt's own dialog; a native one would not have them.
  files.setOption(QFileDialog::DontUseNativeDialog);
  files.setAcceptMode(QFileDialog::AcceptSave);
  EXPECT_EQ(LabelText(files, "lookInLabel").toStdString(), "Suchen in:");
  EXPECT_EQ(LabelText(files, "fileNameLabel").toStdString(), "Datei&name:");
  EXPECT_EQ(LabelText(files, "fileTypeLabel").toStdString(), "Dateien des Typs:");

  QPrinter printer;
  QPrintDialog print(&printer);
  EXPECT_EQ(print.windowTitle().toStdString(), "Drucken");

  EXPECT_EQ(QLocale().monthName(1).toStdString(), "Januar");
  // Days count from 1 for Monday, months from 1 for January.
  EXPECT_EQ(QLocale().dayName(1, QLocale::ShortFormat).toStdString(), "Mo.");
}

}  // namespace
}  // namespace Translations_test
}  // namespace tasklore
