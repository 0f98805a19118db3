// Export and import of tasks on the real engine, through the main window's
// ribbon and import menu: the dBase export of filtered tasks read by an
// independent reader (python3-dbfread), a dBase file imported into the same
// database (nothing added, whatever the filter) and into an empty one
// (every field back, categories merged), the refusals and failing rows, a
// dBase 7 file made by hand, and the exchange file of a filtered list
// imported into an empty database. Label "real_engine".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/MainExchange.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "app/vexport.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/Dbf.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/support/OnModal.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace Exchange_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

// A task row as the task table holds it; a date 0 stays NULL, an empty
// Details too.
struct TTask {
  std::u16string Key, Subject, Notes;
  pl::TDateTime Created = 0, Due = 0, Done = 0;
  std::u16string Resource;
  int32_t Status = 0, Priority = 0, Progress = 0;
  bool Complete = false;
  std::u16string Category, Project, Details;
};

std::u16string Key(char16_t aFirst)
{
  return std::u16string(u"{") + aFirst + u"F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
}

// Five tasks; the filter "Priority=3" shows the first, third and fifth.
// Notes are stored as the task list writes them (each line ends with CR LF).
std::vector<TTask> FiveTasks()
{
  return {
      {Key(u'1'), u"Steuer", u"", pl::EncodeDate(2026, 12, 12), 0, 0, u"", 2, 3, 50, false, u"B\u00FCro", u"Haus",
       u"Belege\r\nsammeln"},
      {Key(u'2'), u"Einkaufen", u"Milch\r\n", pl::EncodeDate(2026, 3, 1), pl::EncodeDate(2026, 3, 2), 0, u"Anna", 0,
       1, 0, false, u"rot", u"Haus", u""},
      {Key(u'3'), u"Z\u00E4une streichen", u"Farbe\r\n", pl::EncodeDate(2026, 5, 1), pl::EncodeDate(2026, 6, 30),
       pl::EncodeDate(2026, 6, 15), u"J\u00FCrgen", 3, 3, 100, true, u"gr\u00FCn", u"Garten", u"Wei\u00DF"},
      {Key(u'4'), u"Rasen", u"", pl::EncodeDate(2026, 4, 4), 0, 0, u"", 0, 0, 0, false, u"", u"Garten", u""},
      {Key(u'5'), u"Angebot", u"", pl::EncodeDate(2026, 1, 2), pl::EncodeDate(2026, 2, 3), 0, u"Bernd", 1, 3, 10,
       false, u"rot", u"", u""},
  };
}

// The fields compared between databases (all but ID, key and Kunden).
const char16_t* const kFields[] = {u"subject", u"notes",    u"creationDa", u"dueDate",   u"CompDate",
                                   u"Resource", u"Status",  u"Priority",   u"Progress",  u"Complete",
                                   u"Kategorie", u"Projekt", u"Details"};
// The fields the task list binds (the exchange file holds these).
const char16_t* const kBoundFields[] = {u"subject",  u"notes",    u"creationDa", u"dueDate",  u"CompDate",
                                        u"Resource", u"Status",   u"Priority",   u"Progress", u"Complete",
                                        u"Kategorie", u"Projekt"};

std::string ReadFile(const fs::path& aPath)
{
  std::ifstream file(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What the independent reader (python3-dbfread) finds in a dBase table.
std::string ReadWithDbfread(const fs::path& aFile)
{
  std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 " TASKLORE_TEST_SOURCE_DIR
                        "/../platform/dbf/read_dbf.py '" + aFile.string() + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "popen failed";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

class ExchangeTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    UseDataHome("xdg");
    fs::create_directories(TempDir() / "programm");
    SetProgramFolder(pl::Utf8ToUtf16((TempDir() / "programm").string()));
    fDialogs = std::make_unique<test::TScriptedDialogs>();
  }
  void TearDown() override
  {
    Stop();
    fDialogs.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  // Another data home: the next Start finds an empty database there.
  void UseDataHome(const char* aName)
  {
    fXdg = TempDir() / aName;
    ::setenv("XDG_DATA_HOME", fXdg.c_str(), 1);
  }
  fs::path Data() const { return fXdg / "pelk" / "pelk.tasklore"; }
  std::u16string Name(const char* aFile) const { return pl::Utf8ToUtf16((TempDir() / aFile).string()); }

  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    auto* page = new TTaskFilterPage(*fWindow, fWindow.get());
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *page);
    fExchange = std::make_unique<TMainExchange>(*fWindow, *fRibbon);
    fWindow->FormCreate();
    ASSERT_TRUE(fWindow->DatabaseOpen());
  }
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fExchange.reset();
    fRibbon.reset();
    fCommands.reset();
    fWindow.reset();
    fData.reset();
  }
  quill::TqvTable& Tasks() const { return fData->tbtodo(); }
  TDBTodoList& List() const { return fWindow->todolist(); }

  void AddTasks(const std::vector<TTask>& aTasks)
  {
    auto date = [this](const char16_t* aField, pl::TDateTime aValue) {
      if (aValue != 0)
        Tasks().FieldByName(aField)->SetAsDateTime(aValue);
    };
    for (const TTask& t : aTasks) {
      Tasks().Append();
      Tasks().FieldByName(u"key")->SetAsString(t.Key);
      Tasks().FieldByName(u"subject")->SetAsString(t.Subject);
      Tasks().FieldByName(u"notes")->SetAsString(t.Notes);
      date(u"creationDa", t.Created);
      date(u"dueDate", t.Due);
      date(u"CompDate", t.Done);
      Tasks().FieldByName(u"Resource")->SetAsString(t.Resource);
      Tasks().FieldByName(u"Status")->SetAsInteger(t.Status);
      Tasks().FieldByName(u"Priority")->SetAsInteger(t.Priority);
      Tasks().FieldByName(u"Progress")->SetAsInteger(t.Progress);
      Tasks().FieldByName(u"Complete")->SetAsBoolean(t.Complete);
      Tasks().FieldByName(u"Kategorie")->SetAsString(t.Category);
      Tasks().FieldByName(u"Projekt")->SetAsString(t.Project);
      if (!t.Details.empty())
        Tasks().FieldByName(u"Details")->SetAsString(t.Details);
      Tasks().Post();
    }
    List().Reload();
  }
  void ShowPriority3()
  {
    Tasks().SetFilterText(u"priority=3");
    Tasks().SetFiltered(true);
    List().Reload();
    ASSERT_EQ(List().Items().Count(), 3);
  }

  // Every task row, read through a table component of its own (so no
  // filter applies), as key -> the values of aFields ("<NULL>" for NULL).
  std::map<std::u16string, std::vector<std::u16string>> AllRows(
      const std::vector<const char16_t*>& aFields = {std::begin(kFields), std::end(kFields)})
  {
    auto table = std::unique_ptr<quill::TqvTable, pl::TFreeObject>(pl::Create<quill::TqvTable>(nullptr));
    table->SetDatabase(&fData->qvDatabase());
    table->SetTableName(Tasks().TableName());
    table->Open();
    std::map<std::u16string, std::vector<std::u16string>> rows;
    for (; !table->Eof(); table->Next()) {
      std::vector<std::u16string>& row = rows[table->FieldByName(u"key")->GetAsString()];
      EXPECT_TRUE(row.empty()) << "a key twice";
      for (const char16_t* name : aFields) {
        pl::TField* field = table->FieldByName(name);
        row.push_back(field->IsNull() ? u"<NULL>" : field->GetAsString());
      }
    }
    return rows;
  }
  std::u16string CurrentKey() const { return Tasks().FieldByName(u"key")->GetAsString(); }

  // Runs the ribbon's "Export" with the dialog's entry aEntry and the save
  // dialog answering aFile; aMessages message boxes are expected.
  void ExportThroughRibbon(int aEntry, const char* aFile, int aMessages)
  {
    fDialogs->AnswerSaveFile(Name(aFile));
    ExpectMessages(aMessages);
    test::OnModal<TfrmExport>([aEntry](TfrmExport& aDialog) {
      aDialog.SetItemIndex(aEntry);
      aDialog.ExportButton()->click();
    });
    fRibbon->Button(QStringLiteral("Export"))->click();
  }
  // The import menu's entry aIndex, its open dialog answering aFile;
  // aMessages message boxes are expected.
  void ImportThroughMenu(int aIndex, const std::u16string& aFile, int aMessages = 1)
  {
    fDialogs->AnswerOpenFile(aFile);
    ExpectMessages(aMessages);
    fExchange->ImportMenu().actions().at(aIndex)->trigger();
  }
  // The message boxes shown since the last call.
  std::vector<std::u16string> NewMessages()
  {
    std::vector<std::u16string> all = fDialogs->Messages();
    std::vector<std::u16string> fresh(all.begin() + static_cast<std::ptrdiff_t>(fSeenMessages), all.end());
    fSeenMessages = all.size();
    return fresh;
  }
  // Plain message boxes are expected (their texts are checked by the caller).
  void ExpectMessages(int aCount)
  {
    for (int i = 0; i < aCount; ++i)
      fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  }

  fs::path fXdg;
  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  size_t fSeenMessages = 0;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainExchange> fExchange;
};

// The three filtered tasks at both levels, as the independent reader sees
// them: the 14 fields, keys cut to 30 characters, blank dates and an empty
// memo as None, the memo's text; the export reports success and the table
// is back on its row.
TEST_F(ExchangeTest, DBaseExportOfTheFilteredTasksIsReadByAnotherReader)
{
  const std::string fields4 = "field Key C 30 0\nfield Subject C 80 0\nfield Notes C 254 0\nfield CreationDa D 8 0\n"
                              "field DueDate D 8 0\nfield CompDate D 8 0\nfield Resource C 60 0\nfield Status N 11 0\n"
                              "field Priority N 11 0\nfield Progress N 11 0\nfield Complete L 1 0\n"
                              "field Kategorie C 80 0\nfield Projekt C 80 0\nfield Details M 10 0\n";
  const std::string fields25 = "field Key C 30 0\nfield Subject C 80 0\nfield Notes C 254 0\nfield CreationDa T 8 0\n"
                               "field DueDate T 8 0\nfield CompDate T 8 0\nfield Resource C 60 0\nfield Status I 4 0\n"
                               "field Priority I 4 0\nfield Progress I 4 0\nfield Complete L 1 0\n"
                               "field Kategorie C 80 0\nfield Projekt C 80 0\nfield Details M 4 0\n";
  auto date4 = [](const char* aDate) { return std::string("datetime.date(") + aDate + ")"; };
  auto date25 = [](const char* aDate) { return std::string("datetime.datetime(") + aDate + ", 0, 0)"; };
  auto records = [](const std::function<std::string(const char*)>& aDate) {
    return "record '{1F1E2D3C-4B5A-6978-8796-A5B4C' | 'Steuer' | '' | " + aDate("2026, 12, 12") +
           " | None | None | '' | 2 | 3 | 50 | False | 'B\u00FCro' | 'Haus' | 'Belege\\r\\nsammeln'\n"
           "record '{3F1E2D3C-4B5A-6978-8796-A5B4C' | 'Z\u00E4une streichen' | 'Farbe\\r\\n' | " +
           aDate("2026, 5, 1") + " | " + aDate("2026, 6, 30") + " | " + aDate("2026, 6, 15") +
           " | 'J\u00FCrgen' | 3 | 3 | 100 | True | 'gr\u00FCn' | 'Garten' | 'Wei\u00DF'\n"
           "record '{5F1E2D3C-4B5A-6978-8796-A5B4C' | 'Angebot' | '' | " +
           aDate("2026, 1, 2") + " | " + aDate("2026, 2, 3") +
           " | None | 'Bernd' | 1 | 3 | 10 | False | 'rot' | '' | None\n";
  };
  struct Case {
    int Entry;
    const char* File;
    std::string Expected;
  };
  const Case cases[] = {
      {2, "dbase", "version 0x8b\n" + fields4 + records(date4)},
      {3, "fox", "version 0x30\n" + fields25 + records(date25)},
  };
  Start();
  AddTasks(FiveTasks());
  ShowPriority3();
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(Key(u'3')), pl::loNone));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    ExportThroughRibbon(c.Entry, c.File, 1);
    EXPECT_EQ(NewMessages(), std::vector<std::u16string>{kExportDone});
    EXPECT_EQ(CurrentKey(), Key(u'3')) << "the table is back on its row";
    EXPECT_EQ(ReadWithDbfread(TempDir() / (std::string(c.File) + ".dbf")), c.Expected);
  }

  // A task still being written (as "Neue Aufgabe" leaves it) is posted and
  // exported, and the table stays on it.
  Tasks().Append();
  Tasks().FieldByName(u"key")->SetAsString(Key(u'6'));
  Tasks().FieldByName(u"subject")->SetAsString(u"Neu");
  Tasks().FieldByName(u"Priority")->SetAsInteger(3);
  ExportThroughRibbon(2, "neu", 1);
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{kExportDone});
  EXPECT_EQ(CurrentKey(), Key(u'6'));
  EXPECT_NE(ReadWithDbfread(TempDir() / "neu.dbf").find("record '{6F1E2D3C-4B5A-6978-8796-A5B4C' | 'Neu'"),
            std::string::npos);

  // A table that cannot be created is reported, and nothing more happens.
  const std::u16string missing = Name("fehlt/aufgaben.dbf");
  ExpectMessages(1);
  fExchange->ExportToDbf(missing, 4);
  std::vector<std::u16string> messages = NewMessages();
  ASSERT_EQ(messages.size(), 1u);
  const std::u16string start = u"Es ist ein Fehler beim Erstellen der Tabelle :" + missing + u" aufgetreten. Fehler:";
  EXPECT_EQ(messages[0].substr(0, start.size()), start);
  EXPECT_GT(messages[0].size(), start.size()) << "the error's message follows";
  EXPECT_EQ(fDialogs->PendingAnswers(), 0u);
}

// An export imported into the same database adds nothing, also when the
// filter hides tasks; into an empty database it restores every field
// (Details and Projekt included), merges the categories into
// "kategorie.txt", and a second import there adds nothing either.
TEST_F(ExchangeTest, ReimportingADBaseExportNeverDuplicatesAndRestoresEveryField)
{
  Start();
  AddTasks(FiveTasks());
  const std::map<std::u16string, std::vector<std::u16string>> original = AllRows();
  const std::u16string file = Name("alle.dbf");
  ExpectMessages(1);
  fExchange->ExportToDbf(file, 4);
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{kExportDone});

  ShowPriority3();
  ImportThroughMenu(1, file);
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{u"Es sind keine Fehler beim Import aufgetreten.0 Eintr\u00E4ge "
                                                       u"wurden importiert"});
  EXPECT_EQ(AllRows(), original);
  EXPECT_TRUE(Tasks().Filtered()) << "the filter is on again";
  EXPECT_EQ(List().Items().Count(), 3);
  Stop();

  UseDataHome("leer");
  fs::create_directories(Data());
  std::ofstream(Data() / "kategorie.txt", std::ios::binary) << "rot\r\nB\xFCro\r\n";
  Start();
  ASSERT_TRUE(AllRows().empty());
  ImportThroughMenu(1, file);
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{u"Es sind keine Fehler beim Import aufgetreten.5 Eintr\u00E4ge "
                                                       u"wurden importiert"});
  std::map<std::u16string, std::vector<std::u16string>> cut;
  for (const auto& [key, row] : original)
    cut[key.substr(0, 30)] = row;
  EXPECT_EQ(AllRows(), cut);
  EXPECT_EQ(ReadFile(Data() / "kategorie.txt"), "rot\r\nB\xFCro\r\ngr\xFCn\r\n");
  EXPECT_EQ(fWindow->todolist1().Categories(),
            QStringList({QStringLiteral("rot"), QString::fromUtf8("B\u00FCro"), QString::fromUtf8("gr\u00FCn")}));
  EXPECT_EQ(List().Items().Count(), 5) << "the list shows the imported tasks";

  ImportThroughMenu(1, file);
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{u"Es sind keine Fehler beim Import aufgetreten.0 Eintr\u00E4ge "
                                                       u"wurden importiert"});
  EXPECT_EQ(AllRows().size(), 5u);
}

// Files of another layout are refused with their texts; a damaged file is
// reported and adds nothing; rows outside the ranges are counted as failed
// and not written, a row without a key gets a new one; with failures the
// categories are left alone.
TEST_F(ExchangeTest, RefusalsDamageAndFailingRows)
{
  Start();
  AddTasks({FiveTasks()[0]});
  auto create = [&](const char* aFile, const std::function<void(pl::TDbfTable&)>& aLayout) {
    pl::TDbfTable table;
    table.SetTableName(Name(aFile));
    AddTaskExportFieldDefs(table);
    aLayout(table);
    table.CreateTable();
    return Name(aFile);
  };
  const std::u16string thirteen = create("dreizehn.dbf", [](pl::TDbfTable& t) { t.FieldDefs().pop_back(); });
  const std::u16string renamed =
      create("umbenannt.dbf", [](pl::TDbfTable& t) { t.FieldDefs()[3].Name = u"Erstellt"; });
  std::ofstream(TempDir() / "kaputt.dbf", std::ios::binary) << std::string("\x03\x7E\x0C\x0C\xFF\xFF\xFF\x7F", 8);
  ImportThroughMenu(1, thirteen);
  ImportThroughMenu(1, renamed);
  ImportThroughMenu(1, Name("kaputt.dbf"));
  std::vector<std::u16string> messages = NewMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], u"Ung\u00FCltige DBF-Datei. Fehlercode: 13");
  EXPECT_EQ(messages[1], u"Ung\u00FCltige DBF-Datei.  Fehler 2");
  EXPECT_FALSE(messages[2].empty());
  fDialogs->AnswerOpenFile(std::nullopt);  // cancelled: nothing happens
  fExchange->ImportDBase();
  EXPECT_EQ(AllRows().size(), 1u);

  // Rows: one in range, three out of range, one without a key.
  struct Row {
    const char16_t* Key;
    int32_t Status, Priority, Progress;
  };
  const Row rows[] = {{u"{NEU-1}", 3, 4, 100}, {u"{NEU-2}", 4, 0, 0}, {u"{NEU-3}", 0, -1, 0},
                      {u"{NEU-4}", 0, 0, 101}, {u"", 1, 2, 30}};
  {
    pl::TDbfTable table;
    table.SetTableName(Name("zeilen.dbf"));
    AddTaskExportFieldDefs(table);
    table.CreateTable();
    table.Open();
    for (const Row& r : rows) {
      table.Append();
      table.FieldByName(u"Key").SetAsString(r.Key);
      table.FieldByName(u"Subject").SetAsString(u"Zeile " + std::u16string(r.Key));
      table.FieldByName(u"Kategorie").SetAsString(u"neu");
      table.FieldByName(u"Status").SetAsInteger(r.Status);
      table.FieldByName(u"Priority").SetAsInteger(r.Priority);
      table.FieldByName(u"Progress").SetAsInteger(r.Progress);
      table.Post();
    }
  }
  ImportThroughMenu(1, Name("zeilen.dbf"));
  EXPECT_EQ(NewMessages(),
            std::vector<std::u16string>{u"3 Eintr\u00E4ge konnten nicht erfolgreich importiert werden."});
  std::map<std::u16string, std::vector<std::u16string>> stored = AllRows({u"subject", u"Status", u"Progress"});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[u"{NEU-1}"], (std::vector<std::u16string>{u"Zeile {NEU-1}", u"3", u"100"}));
  stored.erase(u"{NEU-1}");
  stored.erase(Key(u'1'));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first.size(), 38u) << "a row without a key gets a new one";
  EXPECT_EQ(stored.begin()->second, (std::vector<std::u16string>{u"Zeile", u"1", u"30"}));
  EXPECT_FALSE(fs::exists(Data() / "kategorie.txt"));
  EXPECT_EQ(List().Items().Count(), 3);
}

// A dBase 7 table of the export's fields, made byte by byte (68 bytes of
// header, 48-byte field descriptors, big-endian integers with the sign bit
// flipped), imports.
TEST_F(ExchangeTest, AHandMadeDBase7FileImports)
{
  std::string dbf;
  auto bytes = [&](std::initializer_list<int> aBytes) {
    for (int b : aBytes)
      dbf.push_back(static_cast<char>(b));
  };
  auto text = [&](std::string_view aText, size_t aWidth, char aFill) {
    std::string field(aText);
    field.resize(aWidth, aFill);
    dbf += field;
  };
  struct Field {
    const char* Name;
    char Type;
    int Length;
  };
  const Field fields[] = {{"KEY", 'C', 38},      {"SUBJECT", 'C', 20},  {"NOTES", 'C', 10},   {"CREATIONDA", 'D', 8},
                          {"DUEDATE", 'D', 8},   {"COMPDATE", 'D', 8},  {"RESOURCE", 'C', 10}, {"STATUS", 'I', 4},
                          {"PRIORITY", 'I', 4},  {"PROGRESS", 'I', 4},  {"COMPLETE", 'L', 1}, {"KATEGORIE", 'C', 10},
                          {"PROJEKT", 'C', 10},  {"DETAILS", 'C', 20}};
  int record = 1;
  for (const Field& f : fields)
    record += f.Length;
  const int header = 68 + 14 * 48 + 1;
  bytes({0x04, 126, 12, 12, 2, 0, 0, 0, header & 0xFF, header >> 8, record & 0xFF, record >> 8});
  bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0});  // 29: language driver
  text("DBWINWE0", 32, '\0');
  bytes({0, 0, 0, 0});
  for (const Field& f : fields) {
    text(f.Name, 32, '\0');
    bytes({f.Type, f.Length, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  bytes({0x0D});
  ASSERT_EQ(dbf.size(), static_cast<size_t>(header));
  auto integer = [&](int32_t aValue) {
    const uint32_t v = static_cast<uint32_t>(aValue) ^ 0x80000000u;
    bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
           static_cast<int>(v & 0xFF)});
  };
  // Two rows: text in code page 1252 ("Straße", "Grüße"), a blank date.
  bytes({' '});
  text("{D7-EINS}", 38, ' ');
  text("Stra\xDF" "e fegen", 20, ' ');
  text("", 10, ' ');
  dbf += "20261212";
  dbf += "20261224";
  text("", 8, ' ');
  text("Anna", 10, ' ');
  integer(1);
  integer(4);
  integer(25);
  dbf += "F";
  text("blau", 10, ' ');
  text("Haus", 10, ' ');
  text("Besen holen", 20, ' ');
  bytes({' '});
  text("{D7-ZWEI}", 38, ' ');
  text("Gr\xFC\xDF" "e", 20, ' ');
  text("", 10, ' ');
  dbf += "20260101";
  text("", 8, ' ');
  dbf += "20260105";
  text("", 10, ' ');
  integer(3);
  integer(0);
  integer(100);
  dbf += "T";
  text("", 10, ' ');
  text("", 10, ' ');
  text("", 20, ' ');
  bytes({0x1A});
  std::ofstream(TempDir() / "d7.dbf", std::ios::binary) << dbf;

  Start();
  ImportThroughMenu(1, Name("d7.dbf"));
  EXPECT_EQ(NewMessages(), std::vector<std::u16string>{u"Es sind keine Fehler beim Import aufgetreten.2 Eintr\u00E4ge "
                                                       u"wurden importiert"});
  const auto rows = AllRows({u"subject", u"creationDa", u"dueDate", u"CompDate", u"Resource", u"Status", u"Priority",
                             u"Progress", u"Complete", u"Kategorie", u"Projekt", u"Details"});
  const std::map<std::u16string, std::vector<std::u16string>> expected = {
      {u"{D7-EINS}",
       {u"Stra\u00DFe fegen", u"12.12.2026", u"24.12.2026", u"<NULL>", u"Anna", u"1", u"4", u"25", u"False", u"blau",
        u"Haus", u"Besen holen"}},
      {u"{D7-ZWEI}",
       {u"Gr\u00FC\u00DFe", u"01.01.2026", u"<NULL>", u"05.01.2026", u"", u"3", u"0", u"100", u"True", u"", u"",
        u"<NULL>"}},
  };
  EXPECT_EQ(rows, expected);
}

// The exchange file of a filtered list, imported into an empty database
// through the import menu, gives every task back with every bound field;
// a truncated file writes no row and its reading error is shown.
TEST_F(ExchangeTest, TheExchangeFileOfAFilteredListRestoresEveryBoundField)
{
  Start();
  EXPECT_TRUE(fRibbon->Hooks.Export && fRibbon->Hooks.Import);
  QList<QAction*> entries = fExchange->ImportMenu().actions();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0]->text(), QString::fromUtf16(kImportExchangeCaption));
  EXPECT_EQ(entries[1]->text(), QString::fromUtf16(kImportDBaseCaption));
  fRibbon->Button(QStringLiteral("Import"))->click();
  EXPECT_TRUE(fExchange->ImportMenu().isVisible());
  fExchange->ImportMenu().hide();

  AddTasks(FiveTasks());
  ShowPriority3();
  const std::vector<const char16_t*> bound(std::begin(kBoundFields), std::end(kBoundFields));
  std::multiset<std::vector<std::u16string>> shown;
  for (const auto& [key, row] : AllRows(bound))
    if (key == Key(u'1') || key == Key(u'3') || key == Key(u'5'))
      shown.insert(row);
  ExportThroughRibbon(1, "austausch", 0);
  EXPECT_TRUE(NewMessages().empty());
  const std::string bytes = ReadFile(TempDir() / "austausch.qax");
  ASSERT_FALSE(bytes.empty());
  Stop();

  UseDataHome("leer");
  Start();
  ImportThroughMenu(0, Name("austausch.qax"), 0);
  EXPECT_TRUE(NewMessages().empty());
  std::multiset<std::vector<std::u16string>> imported;
  for (const auto& [key, row] : AllRows(bound)) {
    EXPECT_EQ(key.size(), 38u) << "a new key";
    imported.insert(row);
  }
  EXPECT_EQ(imported, shown);
  EXPECT_EQ(List().Items().Count(), 3);
  EXPECT_EQ(fExchange->TodoList2().Items().Count(), 3);

  std::ofstream(TempDir() / "kurz.qax", std::ios::binary) << bytes.substr(0, bytes.size() - 7);
  ImportThroughMenu(0, Name("kurz.qax"));
  ASSERT_EQ(NewMessages().size(), 1u) << "the reading error";
  EXPECT_EQ(AllRows().size(), 3u) << "a truncated file writes no row";
  EXPECT_EQ(fExchange->TodoList2().Items().Count(), 0);
}

// Helpers of the export smoke test (tasklore_export_smoke.sh), run as child
// tests only when TASKLORE_EXPORT_SMOKE is set:
//   =layout  the main window as the program builds it, on the settings of
//            XDG_DATA_HOME (a copy), shown; prints "SMOKE export <x> <y>",
//            the centre of the ribbon's "Export" relative to the window;
//   =task    writes the task "Zaun streichen" into the task table of
//            XDG_DATA_HOME (created when missing).
TEST(ExchangeSmokeChild, PrintsTheExportButton)
{
  const char* mode = std::getenv("TASKLORE_EXPORT_SMOKE");
  if (!mode || std::string(mode) != "layout")
    GTEST_SKIP() << "run by tasklore_export_smoke.sh";
  TdmMain data;
  TfrmMain window(data);
  TTaskCommands commands(window);
  auto* selection = new TTaskFilterPage(window, &window);
  TMainRibbon ribbon(window, commands, *selection);
  TMainExchange exchange(window, ribbon);
  window.FormCreate();
  window.show();
  for (int i = 0; i < 50; ++i)
    QApplication::processEvents();
  QToolButton* button = ribbon.Button(QStringLiteral("Export"));
  ASSERT_NE(button, nullptr);
  const QPoint centre = button->mapTo(&window, button->rect().center());
  std::printf("SMOKE export %d %d\n", centre.x(), centre.y());
  std::fflush(stdout);
}

TEST(ExchangeSmokeChild, WritesATask)
{
  const char* mode = std::getenv("TASKLORE_EXPORT_SMOKE");
  if (!mode || std::string(mode) != "task")
    GTEST_SKIP() << "run by tasklore_export_smoke.sh";
  TdmMain data;
  TfrmMain window(data);
  window.FormCreate();
  ASSERT_TRUE(window.DatabaseOpen());
  quill::TqvTable& tasks = data.tbtodo();
  tasks.Append();
  tasks.FieldByName(u"key")->SetAsString(Key(u'7'));
  tasks.FieldByName(u"subject")->SetAsString(u"Zaun streichen");
  tasks.FieldByName(u"Priority")->SetAsInteger(4);
  tasks.FieldByName(u"Complete")->SetAsBoolean(false);
  tasks.Post();
}

}  // namespace
}  // namespace Exchange_test
}  // namespace tasklore
