// The dialogs seam: the scripted fake as later tests use it, the real Qt
// message box's button numbers, and the filter translation.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"

namespace tasklore {
namespace Dialogs_test {
namespace {

using test::TDialogCallKind;
using test::TScriptedDialogs;

// The answers are queued in the order of the calls further down, because the fake hands them out
// as a script. The free functions reach it without being passed it, since constructing the fake
// installs it as Dialogs().
TEST(Dialogs, ScriptedAnswersAndRecordedTexts)
{
  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  dialogs.AnswerMessage(TMessageKind::mkQuestion, idYes);
  dialogs.AnswerMessage(TMessageKind::mkQuestion, idNo);
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  dialogs.CancelInput();
  dialogs.AnswerInput(u"Neu");
  dialogs.AnswerSaveFile(u"/tmp/x.qax");
  dialogs.AnswerOpenFile(std::nullopt);
  dialogs.AnswerOpenWith(true);

  EXPECT_EQ(ShowInfo(u"Gespeichert."), idOK);
  // The plain numbers 6 and 7 pin the values behind idYes and idNo, which a comparison with the
  // constants would not do.
  EXPECT_EQ(AskYesNo(u"L\u00F6schen?"), 6);
  EXPECT_EQ(AskYesNo(u"Wirklich?"), 7);
  ShowMessage(u"Hallo");
  // A cancelled input box answers its default, which callers rely on.
  EXPECT_EQ(InputBox(u"Titel", u"Name:", u"Alt"), u"Alt");
  EXPECT_EQ(InputBox(u"Titel", u"Name:", u"Alt"), u"Neu");
  // The start value shows whether a dialog wrote to its output. The save dialog replaces it with
  // the scripted path, and the cancelled open dialog must then leave that path as it is.
  std::u16string name = u"unchanged";
  TFileDialogSpec spec{u"Export", u"TodoList Dateien (*.QAX)|*.QAX", u"qax", {}, {}, true};
  EXPECT_TRUE(Dialogs().SaveFileDialog(spec, name));
  EXPECT_EQ(name, u"/tmp/x.qax");
  EXPECT_FALSE(Dialogs().OpenFileDialog(spec, name));
  EXPECT_EQ(name, u"/tmp/x.qax");
  EXPECT_TRUE(Dialogs().OpenWithAssociatedProgram(u"/tmp/x.pdf"));

  // Nine answers were scripted and nine calls made, so nothing may be left. The records are in
  // call order: 0 to 3 are the messages, 4 and 5 the input boxes, 6 the save dialog, 7 the open
  // dialog and 8 the associated program.
  EXPECT_EQ(dialogs.PendingAnswers(), 0u);
  ASSERT_EQ(dialogs.Calls().size(), 9u);
  EXPECT_EQ(dialogs.Messages(),
            (std::vector<std::u16string>{u"Gespeichert.", u"L\u00F6schen?", u"Wirklich?", u"Hallo"}));
  EXPECT_EQ(dialogs.Calls()[0].Message, TMessageKind::mkInformation);
  EXPECT_EQ(dialogs.Calls()[3].Message, TMessageKind::mkPlain);
  EXPECT_EQ(dialogs.Calls()[4].Prompt, u"Name:");
  EXPECT_EQ(dialogs.Calls()[6].Kind, TDialogCallKind::dcSaveFile);
  EXPECT_TRUE(dialogs.Calls()[6].File.OverwritePrompt);
  EXPECT_EQ(dialogs.Calls()[8].Text, u"/tmp/x.pdf");
}

// The fake reports misuse as test failures, so this test has to collect them instead of failing
// itself.
TEST(Dialogs, ScriptedDialogsFailOnUnexpectedCalls)
{
  // The failures are expected here: each is caught by the spy.
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter spy(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Declared after the spy and so destroyed before it: the failures for unused answers come from
    // the fake's destructor and must still be intercepted.
    TScriptedDialogs dialogs;
    EXPECT_EQ(AskYesNo(u"Ohne Antwort?"), idNo);  // nothing scripted: fails, answers No
    dialogs.AnswerMessage(TMessageKind::mkQuestion, idYes);
    EXPECT_EQ(ShowInfo(u"Falsches Symbol"), idOK);  // wrong icon: fails, answer stays queued
    dialogs.AnswerOpenWith(true);
  }  // two answers left unused: two more failures
  // One failure for the unscripted question, one for the wrong icon, and one each for the leftover
  // question and open-with answers. The check stands outside the block, where the spy is gone and
  // a wrong count is reported normally.
  EXPECT_EQ(failures.size(), 4);
}

// Installing is scoped: the destructor puts back what was there before. The last check also shows
// that the Qt dialogs are the ones in place when no fake is alive.
TEST(Dialogs, InstalledDialogsAreRestored)
{
  IDialogs* before = &Dialogs();
  {
    TScriptedDialogs dialogs;
    EXPECT_EQ(&Dialogs(), &dialogs);
  }
  EXPECT_EQ(&Dialogs(), before);
  EXPECT_EQ(&Dialogs(), &QtDialogs());
}

// The real question box: clicking Yes answers 6, No answers 7.
TEST(Dialogs, QtQuestionBoxAnswersButtonNumbers)
{
  for (auto [button, expected] : {std::pair{QMessageBox::Yes, idYes}, std::pair{QMessageBox::No, idNo}}) {
    QString shown;
    // The box blocks in its own event loop, so the click must be queued before it opens; the timer
    // fires once that loop runs. The button is captured by an initializer because C++17 lambdas
    // cannot capture a structured binding directly.
    QTimer::singleShot(0, [&shown, button = button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown = box->text();
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      box->button(button)->click();
    });
    EXPECT_EQ(QtDialogs().MessageBox(TMessageKind::mkQuestion, u"Aufgabe l\u00F6schen?"), expected);
    EXPECT_EQ(shown, QString::fromUtf8("Aufgabe löschen?"));
  }
}

// The real input box: a cancel answers the default, OK the edited text.
TEST(Dialogs, QtInputBoxCancelAnswersTheDefault)
{
  for (bool accept : {false, true}) {
    QTimer::singleShot(0, [accept] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("Neue Gruppe"));
      EXPECT_EQ(dialog->labelText(), QString::fromUtf8("Name der Gruppe:"));
      EXPECT_EQ(dialog->textValue(), QString::fromUtf8("Allgemein"));
      // The text is edited before both endings, so the cancelled round proves that the edit is
      // dropped and "Allgemein" comes back, not merely that an untouched text is returned.
      dialog->setTextValue(QString::fromUtf8("Büro"));
      if (accept)
        dialog->accept();
      else
        dialog->reject();
    });
    EXPECT_EQ(QtDialogs().InputBox(u"Neue Gruppe", u"Name der Gruppe:", u"Allgemein"),
              accept ? u"B\u00FCro" : u"Allgemein");
  }
}

// The real save dialog gets the translated filter, the default extension
// and the overwrite question the caller asks for.
TEST(Dialogs, QtSaveDialogTakesTheCallersSettings)
{
  // The name has no extension on purpose: the dialog must add ".qax" from its default suffix,
  // which the final comparison expects.
  const QString target = QDir::temp().filePath(QString::fromUtf8("tasklore-dialogs-test-export"));
  // A file left at the target would bring up the overwrite question in the confirming round, a
  // second modal box that nothing here answers.
  QFile::remove(target + ".qax");
  for (bool confirm : {false, true}) {
    QTimer::singleShot(0, [&target, confirm] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("Aufgaben exportieren"));
      EXPECT_EQ(dialog->nameFilters(), QStringList{QString::fromUtf8("TodoList Dateien (*.QAX)")});
      EXPECT_EQ(dialog->defaultSuffix(), QString::fromUtf8("qax"));
      EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
      // Qt's option is the negative of the spec's flag: confirm = true must leave
      // DontConfirmOverwrite off.
      EXPECT_EQ(dialog->testOption(QFileDialog::DontConfirmOverwrite), !confirm);
      dialog->selectFile(target);
      static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept is protected
    });
    TFileDialogSpec spec{u"Aufgaben exportieren", u"TodoList Dateien (*.QAX)|*.QAX", u"qax", {}, {}, confirm};
    std::u16string name;
    ASSERT_TRUE(QtDialogs().SaveFileDialog(spec, name));
    EXPECT_EQ(name, (target + ".qax").toStdU16String());
  }
}

TEST(Dialogs, FilterTranslation)
{
  // The source form alternates label and pattern between bars; Qt wants "label (patterns)" entries
  // joined by ";;". Several patterns change their semicolon to a space, so "*.png;*.jpg" becomes
  // "(*.png *.jpg)", and a label that already ends in its pattern does not get it twice.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Textdatei|*.txt|Ini-Datei|*.INI", u"Textdatei (*.txt);;Ini-Datei (*.INI)"},
      {u"TodoList Dateien (*.QAX)|*.QAX", u"TodoList Dateien (*.QAX)"},
      {u"PDF|*.PDF", u"PDF (*.PDF)"},
      {u"Bilder|*.png;*.jpg|Alle Dateien|*.*", u"Bilder (*.png *.jpg);;Alle Dateien (*.*)"},
      {u"", u""},
  };
  for (const auto& [filter, expected] : cases)
    EXPECT_EQ(QtFileFilter(filter), expected) << quill::platform::Utf16ToUtf8(filter);
}

}  // namespace
}  // namespace Dialogs_test
}  // namespace tasklore
