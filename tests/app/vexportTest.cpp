// The export dialog: its entries and texts, the save dialog of each format,
// the extension rule, the files written, and the dialog closing in every
// case. dBase exports are handed to the caller's ExportToDbf.
#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/tasklist/TodoList.h"
#include "app/vexport.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace {

namespace pl = quill::platform;
using test::TDialogCallKind;
using test::TScriptedDialogs;

std::string ReadFile(const std::filesystem::path& aPath)
{
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ExportTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fList.Items().Add().SetSubject(u"Einkaufen");
    fList.Items().Add().SetSubject(u"Steuer");
  }
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }
  std::string Expected(void (TCustomTodoList::*aSave)(std::u16string_view) const)
  {
    (fList.*aSave)(Name("expected"));
    return ReadFile(TempDir() / "expected");
  }

  TTodoList fList;
};

TEST(ExportExtension, AppendedOnlyWhenTheNameHasNone)
{
  struct Case {
    std::u16string_view Name, Result;
  };
  const Case cases[] = {
      {u"/daten/liste", u"/daten/liste.csv"},
      {u"/daten/liste.csv", u"/daten/liste.csv"},
      {u"/daten/liste.CSV", u"/daten/liste.CSV"},
      {u"/daten/liste.txt", u"/daten/liste.txt"},
      {u"/daten.alt/liste", u"/daten.alt/liste.csv"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AddExtensionWhenMissing(c.Name, u"csv"), c.Result) << pl::Utf16ToUtf8(c.Name);
}

TEST_F(ExportTest, EachFormatAsksForItsFileAndWritesIt)
{
  const std::string csv = Expected(&TCustomTodoList::SaveToCSV);
  const std::string qax = Expected(&TCustomTodoList::SaveToFile);
  std::vector<std::pair<std::u16string, int32_t>> dbf;
  auto exportToDbf = [&](const std::u16string& aName, int32_t aLevel) { dbf.emplace_back(aName, aLevel); };

  TScriptedDialogs dialogs;
  dialogs.AnswerSaveFile(Name("liste"));
  dialogs.AnswerSaveFile(Name("genau.csv"));
  dialogs.AnswerSaveFile(Name("liste"));
  dialogs.AnswerSaveFile(Name("dbase"));
  dialogs.AnswerSaveFile(Name("fox.DBF"));
  dialogs.AnswerSaveFile(std::nullopt);
  EXPECT_TRUE(RunExport(TExportFormat::efCSV, fList, exportToDbf));
  EXPECT_TRUE(RunExport(TExportFormat::efCSV, fList, exportToDbf));
  EXPECT_TRUE(RunExport(TExportFormat::efExchangeFile, fList, exportToDbf));
  EXPECT_TRUE(RunExport(TExportFormat::efDBase, fList, exportToDbf));
  EXPECT_TRUE(RunExport(TExportFormat::efVisualFoxPro, fList, exportToDbf));
  EXPECT_FALSE(RunExport(TExportFormat::efCSV, fList, exportToDbf));  // cancelled: nothing written

  EXPECT_EQ(ReadFile(TempDir() / "liste.csv"), csv);
  EXPECT_EQ(ReadFile(TempDir() / "genau.csv"), csv);
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "genau.csv.csv"));
  EXPECT_EQ(ReadFile(TempDir() / "liste.qax"), qax);
  ASSERT_EQ(dbf.size(), 2u);
  EXPECT_EQ(dbf[0], std::make_pair(Name("dbase.dbf"), 4));
  EXPECT_EQ(dbf[1], std::make_pair(Name("fox.DBF"), 25));

  const char16_t* filters[] = {u"CSV Dateien (*.csv)|*.CSV", u"CSV Dateien (*.csv)|*.CSV",
                               u"TodoList Dateien (*.QAX)|*.QAX", u"DBF Dateien (*.DBF)|*.DBF",
                               u"DBF (VFP) Dateien (*.DBF)|*.DBF", u"CSV Dateien (*.csv)|*.CSV"};
  ASSERT_EQ(dialogs.Calls().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(dialogs.Calls()[i].Kind, TDialogCallKind::dcSaveFile);
    EXPECT_EQ(dialogs.Calls()[i].File.Filter, filters[i]);
    EXPECT_TRUE(dialogs.Calls()[i].File.OverwritePrompt);
  }
}

TEST_F(ExportTest, DialogOffersFourFormatsAndClosesAfterExport)
{
  TfrmExport form(fList, nullptr);
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("Aufgabenliste exportieren"));
  QList<QRadioButton*> entries = form.findChildren<QRadioButton*>();
  ASSERT_EQ(entries.size(), 4);
  const char* texts[] = {"CSV", "Pelk TaskLore ", "DBF (dBase)", "DBF (VFP)"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(entries[i]->text(), QString::fromUtf8(texts[i]));
  EXPECT_EQ(form.ItemIndex(), 0);
  bool labelFound = false;
  for (QLabel* label : form.findChildren<QLabel*>())
    labelFound |= label->text() == QString::fromUtf8("Exportieren Sie Ihre Daten (jeweils die angezeigte Auswahl):");
  EXPECT_TRUE(labelFound);
  EXPECT_EQ(form.ExportButton()->text(), QString::fromUtf8("Export"));
  EXPECT_EQ(form.CancelButton()->text(), QString::fromUtf8("Abbrechen"));

  TScriptedDialogs dialogs;
  form.SetItemIndex(1);
  dialogs.AnswerSaveFile(Name("aufgaben"));
  form.ExportButton()->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_TRUE(std::filesystem::exists(TempDir() / "aufgaben.qax"));

  // A cancelled save dialog closes the dialog too, writing nothing.
  TfrmExport second(fList, nullptr);
  dialogs.AnswerSaveFile(std::nullopt);
  second.ExportButton()->click();
  EXPECT_EQ(second.result(), QDialog::Accepted);
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "aufgaben.csv"));

  TfrmExport third(fList, nullptr);
  third.setResult(-1);
  third.CancelButton()->click();
  EXPECT_EQ(third.result(), QDialog::Rejected);
}

TEST_F(ExportTest, AWriterErrorIsShownAndTheDialogCloses)
{
  TfrmExport form(fList, nullptr);
  TScriptedDialogs dialogs;
  const std::u16string name = Name("fehlt/aufgaben.csv");
  dialogs.AnswerSaveFile(name);
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  form.ExportButton()->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0], u"Cannot Create file " + name);
}

}  // namespace
}  // namespace tasklore
