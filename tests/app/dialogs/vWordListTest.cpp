// The category and project editors: loading and saving the word lists,
// cancelling, a list that cannot be written, and the main window's reload
// of the task list's categories and the project box afterwards.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/tasklist/TodoListView.h"
#include "app/vWordList.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vWordList_test {
namespace {

namespace pl = quill::platform;
using test::TScriptedDialogs;

class WordListTest : public quill::test::TempDirTest {
 protected:
  std::u16string Folder() const { return pl::Utf8ToUtf16(TempDir().string()); }
  void Write(const char* aName, const std::string& aBytes) const
  {
    std::ofstream(TempDir() / aName, std::ios::binary) << aBytes;
  }
  std::string Read(const char* aName) const
  {
    std::ifstream in(TempDir() / aName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs aAction on the modal dialog a command opens, once its loop runs.
  static void OnModalDialog(std::function<void(QWidget&)> aAction)
  {
    QTimer::singleShot(0, [aAction] {
      QWidget* dialog = QApplication::activeModalWidget();
      ASSERT_NE(dialog, nullptr);
      aAction(*dialog);
    });
  }
};

TEST_F(WordListTest, LoadsAndSavesTheListLineByLine)
{
  // Word lists are in code page 1252.
  Write("kategorie.txt", "B\xFCro\r\n\r\nPrivat\nKunden\r\n");
  TfrmKategorien dialog(Folder());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Kategorieliste bearbeiten"));
  EXPECT_EQ(dialog.Memo().toPlainText(), QStringLiteral("B\u00FCro\n\nPrivat\nKunden"));

  dialog.Memo().setPlainText(QStringLiteral("Privat\n\nGro\u00DFkunden\n"));
  EXPECT_TRUE(dialog.Save());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The empty line is kept as an entry; the memo's last line break adds none.
  EXPECT_EQ(Read("kategorie.txt"), "Privat\r\n\r\nGro\xDF" "kunden\r\n");

  // Without a file the memo starts empty and saving creates the file.
  TfrmProjekte projects(Folder());
  EXPECT_EQ(projects.windowTitle(), QStringLiteral("Projektliste bearbeiten"));
  EXPECT_TRUE(projects.Memo().toPlainText().isEmpty());
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "projekte.txt"));
  projects.Memo().setPlainText(QStringLiteral("Umzug"));
  EXPECT_TRUE(projects.Save());
  EXPECT_EQ(Read("projekte.txt"), "Umzug\r\n");
}

TEST_F(WordListTest, CancelKeepsFileAndCategories)
{
  const std::string stored = "Rot\r\nGr\xFCn\r\n";
  Write("kategorie.txt", stored);
  TTodoList list;
  TTodoListView view(list);
  ReloadCategories(view, Folder());
  ASSERT_EQ(view.Categories(), QStringList({QStringLiteral("Rot"), QStringLiteral("Gr\u00FCn")}));

  OnModalDialog([](QWidget& dialog) {
    auto& editor = dynamic_cast<TfrmKategorien&>(dialog);
    editor.Memo().setPlainText(QStringLiteral("Blau"));
    editor.CancelButton().click();
  });
  RunCategoriesCommand(view, Folder(), nullptr);
  EXPECT_EQ(Read("kategorie.txt"), stored);
  EXPECT_EQ(view.Categories(), QStringList({QStringLiteral("Rot"), QStringLiteral("Gr\u00FCn")}));

  // Saving through the command reloads the categories from the file.
  OnModalDialog([](QWidget& dialog) {
    auto& editor = dynamic_cast<TfrmKategorien&>(dialog);
    editor.Memo().setPlainText(QStringLiteral("Blau\nGelb"));
    editor.SaveButton().click();
  });
  RunCategoriesCommand(view, Folder(), nullptr);
  EXPECT_EQ(view.Categories(), QStringList({QStringLiteral("Blau"), QStringLiteral("Gelb")}));
}

TEST_F(WordListTest, SavingProjectsKeepsTheChosenProjectAndRebuildsTheMenu)
{
  Write("projekte.txt", "Alpha\r\nBeta\r\nGamma\r\n");
  QComboBox box;
  ReloadProjectBox(box, Folder(), QString());
  ASSERT_EQ(box.count(), 4);
  EXPECT_EQ(box.itemText(3), QStringLiteral("Alle"));
  box.setCurrentIndex(1);  // "Beta"

  int rebuilds = 0;
  std::string menuSource;
  auto rebuild = [&] {
    ++rebuilds;
    menuSource = Read("projekte.txt");  // the menu is built from the saved file
  };
  OnModalDialog([](QWidget& dialog) {
    auto& editor = dynamic_cast<TfrmProjekte&>(dialog);
    editor.Memo().setPlainText(QStringLiteral("Neu\nBeta\nAlpha"));
    editor.SaveButton().click();
  });
  RunProjectsCommand(box, Folder(), nullptr, rebuild);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(menuSource, "Neu\r\nBeta\r\nAlpha\r\n");
  ASSERT_EQ(box.count(), 4);
  EXPECT_EQ(box.itemText(0), QStringLiteral("Neu"));
  EXPECT_EQ(box.itemText(3), QStringLiteral("Alle"));
  EXPECT_EQ(box.currentText(), QStringLiteral("Beta"));
  EXPECT_EQ(box.currentIndex(), 1);

  // A chosen project that is no longer listed leaves no entry chosen.
  box.setCurrentIndex(0);  // "Neu"
  OnModalDialog([](QWidget& dialog) {
    auto& editor = dynamic_cast<TfrmProjekte&>(dialog);
    editor.Memo().setPlainText(QStringLiteral("Beta"));
    editor.SaveButton().click();
  });
  RunProjectsCommand(box, Folder(), nullptr, rebuild);
  EXPECT_EQ(rebuilds, 2);
  EXPECT_EQ(box.count(), 2);
  EXPECT_EQ(box.currentIndex(), -1);

  // Without the file the box holds only "Alle", which stays chosen.
  std::filesystem::remove(TempDir() / "projekte.txt");
  box.setCurrentIndex(1);
  ReloadProjectBox(box, Folder(), box.currentText());
  ASSERT_EQ(box.count(), 1);
  EXPECT_EQ(box.currentText(), QStringLiteral("Alle"));
}

TEST_F(WordListTest, AListThatCannotBeWrittenShowsTheErrorAndStaysOpen)
{
  std::filesystem::create_directory(TempDir() / "projekte.txt");
  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  TfrmProjekte dialog(Folder());
  dialog.show();
  dialog.Memo().setPlainText(QStringLiteral("Alpha"));
  dialog.SaveButton().click();
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_NE(dialogs.Messages()[0].find(u"projekte.txt"), std::u16string::npos) << pl::Utf16ToUtf8(dialogs.Messages()[0]);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_EQ(dialog.Memo().toPlainText(), QStringLiteral("Alpha"));
  EXPECT_TRUE(std::filesystem::is_directory(TempDir() / "projekte.txt"));
}

}  // namespace
}  // namespace vWordList_test
}  // namespace tasklore
