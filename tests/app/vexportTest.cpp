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
#include "platform/DateTime.h"
#include "platform/Dbf.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace vexport_test {
namespace {

namespace pl = quill::platform;
using test::TDialogCallKind;
using test::TScriptedDialogs;

// Checks the export dialog and its helpers against real files in a temporary folder. Save dialogs
// and messages are answered from a scripted queue, so an answer has to be queued before the code
// that asks for it runs. CSV and exchange files are compared with what the list's own save methods
// write, while the dBase export goes to a callback that records its arguments. The dBase layout is
// tested apart from the dialog: tables are built from the shared field definitions and then judged
// by an outside reader and by the import's own layout check.
std::string ReadFile(const std::filesystem::path& aPath)
{
  // Binary mode reads the bytes as they are, so a comparison also covers line ends. A file that
  // cannot be opened gives an empty string, not an error.
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What the independent reader (python3-dbfread) finds in a dBase table.
std::string ReadWithDbfread(const std::filesystem::path& aFile)
{
  // PYTHONIOENCODING makes Python print UTF-8 whatever the locale is, which the umlaut in the
  // expected record needs. With 2>&1 a Python error lands in the returned text and so shows up in
  // the failed comparison.
  std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " TASKLORE_TEST_SOURCE_DIR
                        "/../platform/dbf/read_dbf.py '" + aFile.string() + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "popen failed";
  char buffer[4096];
  size_t n;
  // The buffer is not null-terminated, so exactly the n bytes read are appended; fread returns 0
  // once the child has closed its output.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Gives each test its own folder and a list of two tasks, enough for the written files to have
// content worth comparing.
class ExportTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    // This override hides the base set-up, which therefore has to be called by hand.
    TempDirTest::SetUp();
    fList.Items().Add().SetSubject(u"Einkaufen");
    fList.Items().Add().SetSubject(u"Steuer");
  }
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }
  // Takes the save method as a pointer to member, so the reference bytes come from the list itself
  // and follow its contents. Each call uses the same file name, which is why the content is
  // returned at once and not the path.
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
  // An extension that is there stays, even a foreign one such as .txt or one in capitals. In the
  // last case the only dot is in the folder name, so "/daten.alt/liste" still counts as having
  // none and becomes "/daten.alt/liste.csv".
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
  // Records the name and level and writes nothing, so the dBase runs are judged by these arguments
  // alone.
  auto exportToDbf = [&](const std::u16string& aName, int32_t aLevel) { dbf.emplace_back(aName, aLevel); };

  TScriptedDialogs dialogs;
  // The answers are used up in this order, one for each RunExport below. "liste" can be given
  // twice because the first run makes liste.csv of it and the exchange run liste.qax.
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
  // The two dBase formats differ for the callback only in the level, 4 or 25. "dbase" has gained
  // its extension before the callback sees it, while "fox.DBF" keeps its own spelling.
  EXPECT_EQ(dbf[0], std::make_pair(Name("dbase.dbf"), 4));
  EXPECT_EQ(dbf[1], std::make_pair(Name("fox.DBF"), 25));

  // One filter for each run in call order. The cancelled run has an entry too, since its dialog
  // was shown before it was cancelled.
  const char16_t* filters[] = {u"CSV Dateien (*.csv)|*.CSV", u"CSV Dateien (*.csv)|*.CSV",
                               u"TodoList Dateien (*.QAX)|*.QAX", u"DBF Dateien (*.DBF)|*.DBF",
                               u"DBF (VFP) Dateien (*.DBF)|*.DBF", u"CSV Dateien (*.csv)|*.CSV"};
  // Stops the test on a wrong count, because the loop indexes the calls up to 5.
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
  // Index 1 is the exchange format, so the bare name answered below ends up as aufgaben.qax.
  form.SetItemIndex(1);
  dialogs.AnswerSaveFile(Name("aufgaben"));
  form.ExportButton()->click();
  // A QDialog starts with result 0, which is Rejected, so Accepted can only come from the click.
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_TRUE(std::filesystem::exists(TempDir() / "aufgaben.qax"));

  // A cancelled save dialog closes the dialog too, writing nothing.
  TfrmExport second(fList, nullptr);
  dialogs.AnswerSaveFile(std::nullopt);
  second.ExportButton()->click();
  EXPECT_EQ(second.result(), QDialog::Accepted);
  EXPECT_FALSE(std::filesystem::exists(TempDir() / "aufgaben.csv"));

  TfrmExport third(fList, nullptr);
  // Rejected is also the value a new dialog starts with. Setting -1 first makes the check below
  // prove that the click set the result.
  third.setResult(-1);
  third.CancelButton()->click();
  EXPECT_EQ(third.result(), QDialog::Rejected);
}

TEST_F(ExportTest, AWriterErrorIsShownAndTheDialogCloses)
{
  TfrmExport form(fList, nullptr);
  TScriptedDialogs dialogs;
  // The folder "fehlt" is not created, so the file cannot be created either.
  const std::u16string name = Name("fehlt/aufgaben.csv");
  dialogs.AnswerSaveFile(name);
  dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
  form.ExportButton()->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_EQ(dialogs.Messages()[0], u"Cannot Create file " + name);
}

// The dBase layout at both levels, as the independent reader sees it: 14
// fields with their names, types and sizes; a key cut to 30 characters, a
// blank date read as None, the memo's text.
TEST_F(ExportTest, DBaseLayoutAtBothLevels)
{
  const char* fields4 = "field Key C 30 0\nfield Subject C 80 0\nfield Notes C 254 0\nfield CreationDa D 8 0\n"
                        "field DueDate D 8 0\nfield CompDate D 8 0\nfield Resource C 60 0\nfield Status N 11 0\n"
                        "field Priority N 11 0\nfield Progress N 11 0\nfield Complete L 1 0\n"
                        "field Kategorie C 80 0\nfield Projekt C 80 0\nfield Details M 10 0\n";
  const char* fields25 = "field Key C 30 0\nfield Subject C 80 0\nfield Notes C 254 0\nfield CreationDa T 8 0\n"
                         "field DueDate T 8 0\nfield CompDate T 8 0\nfield Resource C 60 0\nfield Status I 4 0\n"
                         "field Priority I 4 0\nfield Progress I 4 0\nfield Complete L 1 0\n"
                         "field Kategorie C 80 0\nfield Projekt C 80 0\nfield Details M 4 0\n";
  struct Case {
    int32_t Level;
    const char *Version, *Fields, *Record;
  };
  // The records differ only in CreationDa, read as a plain date at level 4 and as a date with time
  // at level 25. Fields the test never sets come back as '' for text and None for dates.
  const Case cases[] = {
      {4, "version 0x8b\n", fields4,
       "record '{0F1E2D3C-4B5A-6978-8796-A5B4C' | 'Steuer' | '' | datetime.date(2026, 12, 12) | None | None | '' "
       "| 2 | 4 | 50 | False | 'B\u00FCro' | 'Haus' | 'Belege\\r\\nsammeln'\n"},
      {25, "version 0x30\n", fields25,
       "record '{0F1E2D3C-4B5A-6978-8796-A5B4C' | 'Steuer' | '' | datetime.datetime(2026, 12, 12, 0, 0) | None "
       "| None | '' | 2 | 4 | 50 | False | 'B\u00FCro' | 'Haus' | 'Belege\\r\\nsammeln'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Level);
    // A new table for each level, so nothing set for level 4 carries over to level 25.
    pl::TDbfTable table;
    table.SetTableName(Name(c.Level == 4 ? "export4.dbf" : "export25.dbf"));
    table.SetTableLevel(c.Level);
    AddTaskExportFieldDefs(table);
    table.CreateTable();
    table.Open();
    EXPECT_EQ(ImportTableRefusal(table), u"");
    table.Append();
    table.FieldByName(u"Key").SetAsString(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    table.FieldByName(u"Subject").SetAsString(u"Steuer");
    table.FieldByName(u"CreationDa").SetAsDateTime(pl::EncodeDate(2026, 12, 12));
    table.FieldByName(u"Status").SetAsInteger(2);
    table.FieldByName(u"Priority").SetAsInteger(4);
    table.FieldByName(u"Progress").SetAsInteger(50);
    table.FieldByName(u"Complete").SetAsBoolean(false);
    table.FieldByName(u"Kategorie").SetAsString(u"B\u00FCro");
    table.FieldByName(u"Projekt").SetAsString(u"Haus");
    table.FieldByName(u"Details").SetAsString(u"Belege\r\nsammeln");
    table.Post();
    // The reader is another process, so the table is closed before it opens the file.
    table.Close();
    EXPECT_EQ(ReadWithDbfread(pl::Utf16ToUtf8(table.FileName())), std::string(c.Version) + c.Fields + c.Record);
  }
}

TEST_F(ExportTest, ImportRefusesTablesOfAnotherLayout)
{
  pl::TDbfTable table;
  table.SetTableName(Name("fremd.dbf"));
  AddTaskExportFieldDefs(table);
  // Takes away the last definition, the memo Details, which leaves 13 of the 14 fields.
  table.FieldDefs().pop_back();
  table.CreateTable();
  table.Open();
  EXPECT_EQ(ImportTableRefusal(table), u"Ung\u00FCltige DBF-Datei. Fehlercode: 13");
  table.Close();

  AddTaskExportFieldDefs(table);
  // Index 3 is CreationDa, after Key, Subject and Notes. All 14 fields are there this time, so the
  // refusal comes from the name and has another text than the one above.
  table.FieldDefs()[3].Name = u"Erstellt";
  table.SetTableLevel(4);  // the table without memo was found to be of level 3
  table.CreateTable();
  table.Open();
  EXPECT_EQ(ImportTableRefusal(table), u"Ung\u00FCltige DBF-Datei.  Fehler 2");
  table.Close();

  table.FieldDefs()[3].Name = u"creationda";  // the name is compared upper-cased
  table.CreateTable();
  table.Open();
  EXPECT_EQ(ImportTableRefusal(table), u"");
}

}  // namespace
}  // namespace vexport_test
}  // namespace tasklore
