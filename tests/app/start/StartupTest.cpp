// Start-up of Tasklore on the dataset layer's server doubles: the data
// folder (user's data home or portable "Data"), the four tables with their
// layouts on a first start, the fatal path when the folder cannot be made,
// the project box and the word lists, and a database that does not open.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPushButton>

#include "app/Dialogs.h"
#include "app/report/ReportProject.h"
#include "engine/foundation/qvllBde.h"
#include "app/tasklist/TodoListView.h"
#include "engine/foundation/schema/qvsdDataDictionary.h"
#include "engine/foundation/schema/qvsdFieldsDescriptor.h"
#include "engine/foundation/schema/qvsdIndicesDescriptors.h"
#include "platform/DbFields.h"
#include "tests/app/support/AppStartFixture.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/engine/dataset/DatasetTestSupport.h"

namespace tasklore {
namespace Startup_test {
namespace {

namespace db = quill::platform;
using test::AppStartFixture;

// Runs the main window's FormCreate against an in-memory table server and checks what it leaves
// behind, from paths and tables to box entries, hook calls and the settings file. Every fixture
// test that starts in this process takes the window from Window(), which builds it on first use,
// and then calls FormCreate. A second start goes through Restart, which drops the window and
// replaces the data module while the memory tables in fFolder stay. The fatal path ends its
// process, so a child made from this same program runs it and the parent judges output and exit
// code.
struct TFieldExpect {
  const char16_t* Name;
  db::TFieldType Type;
  int32_t Size;
};

// The layouts as the application defines them.
const std::vector<TFieldExpect> kTaskFields = {
    {u"ID", db::ftAutoInc, 0},       {u"key", db::ftString, 40},      {u"subject", db::ftString, 80},
    {u"notes", db::ftString, 254},   {u"creationDa", db::ftDate, 0},  {u"dueDate", db::ftDate, 0},
    {u"CompDate", db::ftDate, 0},    {u"Resource", db::ftString, 60}, {u"Status", db::ftInteger, 0},
    {u"Priority", db::ftInteger, 0}, {u"Progress", db::ftInteger, 0}, {u"Complete", db::ftBoolean, 0},
    {u"Kategorie", db::ftString, 80}, {u"Projekt", db::ftString, 80}, {u"Details", db::ftMemo, 0},
    {u"Kunden", db::ftInteger, 0}};
const std::vector<TFieldExpect> kNoteFields = {{u"ID", db::ftAutoInc, 0},
                                               {u"Titel", db::ftString, 120},
                                               {u"Datum", db::ftDateTime, 0},
                                               {u"Gruppe", db::ftString, 40},
                                               {u"Notiz", db::ftMemo, 0}};
const std::vector<TFieldExpect> kGroupFields = {
    {u"ID", db::ftAutoInc, 0}, {u"Gruppe", db::ftString, 40}, {u"Datum", db::ftDateTime, 0}};

// Expected layout of the address table, 49 entries. ExpectFields compares by position, so the
// order of the add calls is the table's field order, and a new field belongs at its own place, not
// in an earlier call that happens to have the same type and size.
std::vector<TFieldExpect> AddressFields()
{
  std::vector<TFieldExpect> fields;
  // Appends one entry per name, all with the same type and size; the four telephone names give
  // four ftString entries of 40. Only the pointers are stored, which stay valid after the return
  // because the names are string literals.
  auto add = [&](std::initializer_list<const char16_t*> aNames, db::TFieldType aType, int32_t aSize) {
    for (const char16_t* name : aNames)
      fields.push_back({name, aType, aSize});
  };
  add({u"ID"}, db::ftAutoInc, 0);
  add({u"Kundennr"}, db::ftString, 25);
  add({u"Vorname", u"Nachname"}, db::ftString, 40);
  add({u"Strasse"}, db::ftString, 30);
  add({u"Plz"}, db::ftString, 10);
  add({u"Ort"}, db::ftString, 40);
  add({u"Bundesland", u"Land"}, db::ftString, 60);
  add({u"Telfirma", u"Telhome", u"Telefax", u"Mobil"}, db::ftString, 40);
  add({u"Email"}, db::ftString, 50);
  add({u"Geburtstag"}, db::ftDate, 0);
  add({u"Internet"}, db::ftString, 70);
  add({u"Gruppe"}, db::ftString, 60);
  add({u"Notiz"}, db::ftMemo, 0);
  add({u"Abteilung", u"Firma", u"Anrede", u"Briefanrede"}, db::ftString, 60);
  add({u"Markiert"}, db::ftInteger, 0);
  add({u"EDatum", u"ADatum"}, db::ftDate, 0);
  add({u"Freifeld1", u"Freifeld2", u"Freifeld3", u"Freifeld4", u"Freifeld5"}, db::ftString, 60);
  add({u"Numeric1", u"Numeric2", u"Numeric3"}, db::ftInteger, 0);
  add({u"Date1"}, db::ftDate, 0);
  add({u"Gruppe2"}, db::ftString, 80);
  add({u"Ctree_id", u"Sichtbar"}, db::ftInteger, 0);
  add({u"Gruppe3"}, db::ftString, 80);
  add({u"PTitel"}, db::ftString, 40);
  add({u"Letzter_kontakt"}, db::ftDate, 0);
  add({u"Praeferenz", u"Typ", u"Gebiet"}, db::ftString, 40);
  add({u"Branche1", u"Branche2", u"Branche3"}, db::ftString, 120);
  add({u"Kunde_seit"}, db::ftDate, 0);
  add({u"Wichtig"}, db::ftInteger, 0);
  add({u"Adresse2"}, db::ftString, 60);
  return fields;
}

// Checks an open table against an expected layout, position by position. A failed ASSERT leaves
// only this function, so the caller goes on to its next table, and the trace puts the table's name
// on each failure.
void ExpectFields(quill::TqvTable& aTable, const std::vector<TFieldExpect>& aExpected)
{
  SCOPED_TRACE(db::Utf16ToUtf8(aTable.TableName()));
  ASSERT_TRUE(aTable.Active());
  ASSERT_EQ(aTable.FieldCount(), static_cast<int32_t>(aExpected.size()));
  for (size_t i = 0; i < aExpected.size(); ++i) {
    db::TField* field = aTable.Fields()[static_cast<int32_t>(i)];
    EXPECT_EQ(field->FieldName(), aExpected[i].Name) << i;
    EXPECT_EQ(field->DataType(), aExpected[i].Type) << db::Utf16ToUtf8(aExpected[i].Name);
    EXPECT_EQ(field->Size(), aExpected[i].Size) << db::Utf16ToUtf8(aExpected[i].Name);
  }
}

struct TIndexExpect {
  const char16_t* Name;
  const char16_t* Fields;
  db::TIndexOptions Options;  // flags that must be set
};

// Checks the index set without regard to order: each expected index is looked up by name. Together
// with the equal count this also rules out an extra index, as long as the expected names are
// distinct.
void ExpectIndices(quill::TqvTable& aTable, const std::vector<TIndexExpect>& aExpected)
{
  SCOPED_TRACE(db::Utf16ToUtf8(aTable.TableName()));
  aTable.IndexDefs().SetUpdated(false);
  aTable.UpdateIndexDefs();
  ASSERT_EQ(aTable.IndexDefs().Count(), static_cast<int32_t>(aExpected.size()));
  for (const TIndexExpect& expected : aExpected) {
    db::TIndexDef* index = aTable.IndexDefs().Find(expected.Name);
    ASSERT_NE(index, nullptr) << db::Utf16ToUtf8(expected.Name);
    EXPECT_EQ(db::UpperCase(index->Fields()), db::UpperCase(expected.Fields));
    // Masks the options first, so further flags on the index do not matter: an index with
    // ixDescending and ixCaseInsensitive passes when only ixDescending is expected.
    EXPECT_EQ(index->Options() & expected.Options, expected.Options) << db::Utf16ToUtf8(expected.Name);
  }
}

QStringList BoxEntries(const QComboBox& aBox)
{
  QStringList entries;
  for (int i = 0; i < aBox.count(); ++i)
    entries.append(aBox.itemText(i));
  return entries;
}

// Reads the bytes unchanged, line ends included. A missing file gives an empty string, the same as
// an empty file, so a caller that has to tell them apart checks for existence itself.
std::string FileText(const std::filesystem::path& aFile)
{
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StartupTest : public AppStartFixture {};

TEST_F(StartupTest, FirstStartCreatesTheFolderChainAndTheFourTables)
{
  // SetUp only puts this path into XDG_DATA_HOME and does not create it, so both folder levels
  // below it found after FormCreate, pelk and pelk.tasklore, come from start-up.
  ASSERT_FALSE(std::filesystem::exists(fXdg));
  TfrmMain& window = Window();
  window.FormCreate();

  ASSERT_TRUE(std::filesystem::is_directory(DataHome()));
  EXPECT_EQ(fData->DatabaseFolder, Text(DataHome()));
  EXPECT_EQ(fData->SettingsFolder, Text(DataHome()));
  EXPECT_EQ(fData->IniFileName, Text(DataHome() / "tasklore.ini"));
  EXPECT_EQ(fData->TaskTableFile, Text(DataHome() / "tasklore.qv1"));
  EXPECT_EQ(fData->qvDatabase().AliasPath(), Text(DataHome()));
  EXPECT_FALSE(window.btnUSB().isHidden());
  EXPECT_TRUE(window.DatabaseOpen());
  EXPECT_FALSE(window.TerminateRequested());

  // Created in the Part's order, each once.
  std::vector<std::u16string> created;
  for (const auto& call : Server().Creates)
    created.push_back(call.Name);
  EXPECT_EQ(created, (std::vector<std::u16string>{u"tasklore", u"Gruppe", u"Adressen", u"Notizen"}));

  ExpectFields(fData->tbtodo(), kTaskFields);
  ExpectFields(fData->TableNotes(), kNoteFields);
  ExpectFields(fData->TableGruppe(), kGroupFields);
  ExpectFields(fData->tableAdressen(), AddressFields());
  // The task table has no index at all.
  // The task table has no index of its own: its rows are read in storage
  // order (the engine's sequential access path is all there is).
  fData->tbtodo().IndexDefs().SetUpdated(false);
  fData->tbtodo().UpdateIndexDefs();
  // Passes with no definitions at all as well as with the sequential path listed; any other name
  // is an index that the task table must not have.
  for (int32_t i = 0; i < fData->tbtodo().IndexDefs().Count(); ++i)
    EXPECT_EQ(fData->tbtodo().IndexDefs()[i]->Name(), u"Sequential Access Index");
  ExpectIndices(fData->TableNotes(), {{u"idxPrimary", u"ID", db::ixPrimary},
                                      {u"idxByTitel", u"Titel", db::ixCaseInsensitive},
                                      {u"idxByGruppe", u"Gruppe", db::ixCaseInsensitive},
                                      {u"idxByDatum", u"Datum", db::ixDescending}});
  ExpectIndices(fData->TableGruppe(), {{u"idxPrimary", u"ID", db::ixPrimary},
                                       {u"idxByGruppe", u"Gruppe", db::ixCaseInsensitive},
                                       {u"idxByDatum", u"Datum", db::ixDescending}});
  ExpectIndices(fData->tableAdressen(), {{u"idxPrimary", u"ID", db::ixPrimary},
                                         {u"idxByKundenNr", u"Kundennr", db::ixCaseInsensitive},
                                         {u"idxByNachname", u"Nachname", db::ixCaseInsensitive},
                                         {u"idxByOrt", u"Ort", db::ixCaseInsensitive},
                                         {u"idxByFirma", u"Firma", db::ixCaseInsensitive},
                                         {u"idxByGruppe", u"Gruppe", db::ixCaseInsensitive}});
  // The notes component reads newest first, filtered to "Allgemein".
  EXPECT_EQ(fData->TableNotes().CurrentIndexName(), u"idxByDatum");
  EXPECT_TRUE(fData->TableNotes().Filtered());

  EXPECT_EQ(BoxEntries(window.cboProjekte()), QStringList{QStringLiteral("Alle")});
  EXPECT_EQ(window.cboProjekte().currentText(), QStringLiteral("Alle"));
  EXPECT_EQ(window.ComboBox1().count(), 5);
  EXPECT_EQ(window.ComboBox1().itemText(4), QStringLiteral("Sehr hoch"));
  EXPECT_EQ(window.ComboBox1().itemData(4).toInt(), 4);
}

TEST_F(StartupTest, TheNextStartCreatesNothing)
{
  Window().FormCreate();
  // The doubles leave no task-table file behind, and start-up tells an old installation from a new
  // one by that file, so it is put there before the second FormCreate.
  MarkExistingInstallation(DataHome());
  Restart();
  Window().FormCreate();
  // Server() goes through the data module that Restart made, so the four creates of the first
  // start are not in this list.
  EXPECT_TRUE(Server().Creates.empty());
  EXPECT_TRUE(Server().Restructures.empty());
  EXPECT_EQ(fData->tbtodo().FieldCount(), 16);
  EXPECT_TRUE(fData->TableGruppe().Active());
  EXPECT_TRUE(fData->tableAdressen().Active());
  EXPECT_TRUE(fData->TableNotes().Active());
}

TEST_F(StartupTest, TheHelpFileAndTheReportProjectLieBesideTheProgram)
{
  // Before start-up the report project is looked for under "reports".
  EXPECT_EQ(fData->RvProject1().ProjectFile(), Text(fProgram / "reports" / "tasklore.rav"));
  // Written before FormCreate, which sets HelpFile only if the file is there; the second half
  // removes it and gets an empty name.
  WriteFile(fProgram / "tlh.chm", "Hilfe");
  Window().FormCreate();
  EXPECT_EQ(Window().HelpFile, Text(fProgram / "tlh.chm"));
  EXPECT_EQ(fData->RvProject1().ProjectFile(), Text(fProgram / "tasklore.rav"));

  std::filesystem::remove(fProgram / "tlh.chm");
  MarkExistingInstallation(DataHome());
  Restart();
  Window().FormCreate();
  EXPECT_EQ(Window().HelpFile, u"");
}

TEST_F(StartupTest, AMissingSideTableOfAnExistingInstallationIsCreated)
{
  Window().FormCreate();
  MarkExistingInstallation(DataHome());
  Restart();
  // The folder's keys are upper-case names, while the create recorded below keeps the
  // application's spelling. Erased after Restart, when the first data module with its open notes
  // table is gone.
  fFolder.Tables.erase(u"NOTIZEN");
  Window().FormCreate();
  ASSERT_EQ(Server().Creates.size(), 1u);
  EXPECT_EQ(Server().Creates[0].Name, u"Notizen");
  EXPECT_TRUE(fData->TableNotes().Active());
}

TEST_F(StartupTest, ATableThatCannotBeCheckedIsNeverReplaced)
{
  Window().FormCreate();
  MarkExistingInstallation(DataHome());
  Restart();
  // The group table answers a damaged header to everything.
  fFolder.Find(u"Gruppe")->Damage = quill::qvErrHeaderCorrupt;
  // Kept to compare addresses afterwards: a table created anew under this name would be another
  // object in the folder.
  quill::test::TMemServerTable* groups = &MemTable(u"Gruppe");
  std::string iniText = FileText(DataHome() / "tasklore.ini");
  {
    // The error is shown and the start-up ends as after a failed database
    // open: nothing is created, packed or written.
    test::TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkPlain, 1);
    TfrmMain& window = Window();
    window.FormCreate();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_NE(dialogs.Messages()[0].find(u"/8961]"), std::u16string::npos);
    EXPECT_TRUE(window.TerminateRequested());
    EXPECT_FALSE(window.DatabaseOpen());
    // Shutdown writes settings after a normal start, so the window is closed and destroyed before
    // the checks below, which thereby cover start-up and shutdown together.
    window.close();
    fWindow.reset();
  }
  EXPECT_TRUE(Server().Creates.empty());
  EXPECT_EQ(&MemTable(u"Gruppe"), groups);
  EXPECT_EQ(FileText(DataHome() / "tasklore.ini"), iniText);
}

TEST_F(StartupTest, APortableDataFolderHoldsTablesSettingsAndWordLists)
{
  // Writing the word lists also creates this folder, and its presence beside the program is what
  // makes start-up choose the portable layout.
  std::filesystem::path data = fProgram / "Data";
  // The hex escape ends before r, so the file holds the single byte FC, which the box must show as
  // ü.
  WriteFile(data / "projekte.txt", "Haus\r\nGarten\r\nB\xFCro\r\n");  // code page 1252
  // The blank line between the two words becomes an empty category, while the line break at the
  // end adds none.
  WriteFile(data / "kategorie.txt", "Arbeit\r\n\r\nFreizeit\r\n");
  TfrmMain& window = Window();
  window.FormCreate();

  EXPECT_EQ(fData->DatabaseFolder, Text(data));
  EXPECT_EQ(fData->SettingsFolder, Text(data));
  EXPECT_EQ(fData->IniFileName, Text(data / "tasklore.ini"));
  EXPECT_EQ(fData->TaskTableFile, Text(data / "tasklore.qv1"));
  EXPECT_EQ(fData->qvDatabase().AliasPath(), Text(data));
  EXPECT_EQ(fData->RvProject1().ProjectFile(), Text(fProgram / "tasklore.rav"));
  EXPECT_TRUE(window.btnUSB().isHidden());
  EXPECT_EQ(Server().Creates.size(), 4u);

  // The three projects and "Alle", chosen; the categories keep their empty
  // line.
  EXPECT_EQ(BoxEntries(window.cboProjekte()),
            (QStringList{QStringLiteral("Haus"), QStringLiteral("Garten"), QStringLiteral("Büro"),
                         QStringLiteral("Alle")}));
  EXPECT_EQ(window.cboProjekte().currentIndex(), 3);
  EXPECT_EQ(window.todolist1().Categories(),
            (QStringList{QStringLiteral("Arbeit"), QString(), QStringLiteral("Freizeit")}));

  window.close();
  fWindow.reset();
  EXPECT_TRUE(std::filesystem::exists(data / "tasklore.ini"));
  EXPECT_FALSE(std::filesystem::exists(fXdg));
}

TEST_F(StartupTest, LaterPartsHookIntoStartUpAndShutdownInOrder)
{
  std::vector<std::string> calls;
  TfrmMain& window = Window();
  TMainFormHooks& hooks = window.Hooks;
  hooks.CreateNoteOptions = [&] { calls.push_back("note options"); };
  // The text records whether the task table is already open at the moment of the call, which the
  // order of names alone would not show.
  hooks.ShowFirstPage = [&] {
    calls.push_back(fData->tbtodo().Active() ? "first page, table open" : "first page");
  };
  hooks.BuildProjectMenu = [&] { calls.push_back("project menu"); };
  // Asked for at shutdown; the string returned here is stored and reaches ApplyNotesGridState at
  // the next start.
  hooks.NotesGridState = [&] {
    calls.push_back("grid state");
    return std::u16string(u"Titel:120;Datum:80");
  };
  hooks.ApplyNotesGridState = [&](std::u16string_view aState) {
    calls.push_back("apply " + quill::platform::Utf16ToUtf8(aState));
  };
  hooks.FreeNoteOptions = [&] { calls.push_back("free note options"); };
  hooks.Activated = [&] { calls.push_back("activated"); };
  window.FormCreate();
  // ShowFirstPage runs twice, both times with the task table open. No apply entry appears because
  // a first start has no stored grid state.
  EXPECT_EQ(calls, (std::vector<std::string>{"note options", "first page, table open", "first page, table open",
                                             "project menu"}));
  calls.clear();
  // Every activation reads the view options.
  for (int i = 0; i < 2; ++i) {
    QEvent activate(QEvent::WindowActivate);
    // sendEvent delivers the event before it returns and does not take ownership, so an event on
    // the stack will do.
    QApplication::sendEvent(&window, &activate);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"activated", "activated"}));
  calls.clear();
  window.close();
  fWindow.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"grid state", "free note options"}));

  // The stored grid state is handed back at the next start.
  MarkExistingInstallation(DataHome());
  Restart();
  calls.clear();
  Window().Hooks.ApplyNotesGridState = [&](std::u16string_view aState) {
    calls.push_back("apply " + quill::platform::Utf16ToUtf8(aState));
  };
  Window().FormCreate();
  EXPECT_EQ(calls, std::vector<std::string>{"apply Titel:120;Datum:80"});
}

TEST_F(StartupTest, WithoutWordListsTheListsStayEmpty)
{
  TfrmMain& window = Window();
  // Filled beforehand so that a list left alone can be told from one that was emptied.
  window.todolist1().SetCategories({QStringLiteral("vorher")});
  window.FormCreate();
  // A missing category list leaves the list as it was; no file is made.
  EXPECT_EQ(window.todolist1().Categories(), QStringList{QStringLiteral("vorher")});
  EXPECT_EQ(BoxEntries(window.cboProjekte()), QStringList{QStringLiteral("Alle")});
  EXPECT_FALSE(std::filesystem::exists(DataHome() / "kategorie.txt"));
  EXPECT_FALSE(std::filesystem::exists(DataHome() / "projekte.txt"));
}

// Prints every message box to stderr, so a child process's death can be
// matched against the text, and answers OK.
class TPrintingDialogs final : public IDialogs {
 public:
  int MessageBox(TMessageKind, std::u16string_view aText) override
  {
    // The brackets mark where the text begins and ends, so the parent's search matches the whole
    // message. stderr is unbuffered, so the line is out even if the process ends straight after.
    std::fprintf(stderr, "MESSAGE[%s]\n", quill::platform::Utf16ToUtf8(aText).c_str());
    return 1;
  }
  std::u16string InputBox(std::u16string_view, std::u16string_view, std::u16string_view aDefault) override
  {
    return std::u16string(aDefault);
  }
  bool OpenFileDialog(const TFileDialogSpec&, std::u16string&) override { return false; }
  bool SaveFileDialog(const TFileDialogSpec&, std::u16string&) override { return false; }
  bool OpenWithAssociatedProgram(std::u16string_view) override { return false; }
};

// The child's side of the fatal path: runs only when the parent below
// starts this program with TASKLORE_FATAL_CHILD naming the XDG data home.
TEST(StartupChild, FatalFolder)
{
  // Unset in an ordinary run, where the test skips itself instead of ending the whole test
  // program.
  const char* xdg = std::getenv("TASKLORE_FATAL_CHILD");
  if (!xdg)
    GTEST_SKIP() << "run by AFolderThatCannotBeMadeEndsTheProcessWithExitCodeOne";
  ::setenv("XDG_DATA_HOME", xdg, 1);
  // This folder does not exist, so no portable Data folder is found beside the program and
  // start-up has to use the data home.
  SetProgramFolder(quill::platform::Utf8ToUtf16(std::string(xdg) + "/programm"));
  TPrintingDialogs dialogs;
  SetDialogs(&dialogs);
  // Declared before the engine, the data module and the window, each of which uses what comes
  // before it; destruction then runs in the reverse order.
  quill::test::TMemTableFolder folder;
  quill::test::TDsEnginePtr engine = quill::test::StartDsEngine();
  engine->Folder = &folder;
  TdmMain data(engine.get());
  TfrmMain window(data);
  window.FormCreate();
  std::fprintf(stderr, "start-up went on\n");
}

TEST_F(StartupTest, AFolderThatCannotBeMadeEndsTheProcessWithExitCodeOne)
{
  // A regular file where the parent folder "pelk" should be.
  WriteFile(fXdg / "pelk", "kein Ordner");
  // Starts this same test program again through the shell, limited to the child test. The
  // offscreen platform needs no display, the quotes keep paths with spaces together, and 2>&1 is
  // needed because popen reads only standard output while the messages go to stderr.
  std::string command = "TASKLORE_FATAL_CHILD='" + fXdg.string() + "' QT_QPA_PLATFORM=offscreen '" +
                        std::filesystem::read_symlink("/proc/self/exe").string() +
                        "' --gtest_filter=StartupChild.FatalFolder 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t read = std::fread(buffer, 1, sizeof buffer, child))
    output.append(buffer, read);
  int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // A failed test would end the child with 1 as well, so the checks on the output below are what
  // tie the code to the fatal path.
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  std::string expected = "MESSAGE[Fataler Fehler! Das Verzeichnis " + DataHome().string() +
                         " konnte nicht erstellt werden. Legen Sie das Verzeichnis manuell an und starten Sie "
                         "TaskLore neu]";
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_EQ(output.find("start-up went on"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_regular_file(fXdg / "pelk"));
}

// Snapshot of the memory tables: name, field count and the rows' bytes.
std::map<std::u16string, std::pair<int32_t, std::vector<std::vector<uint8_t>>>> Snapshot(
    quill::test::TMemTableFolder& aFolder)
{
  // Holds copies of the row bytes, so later work on the tables cannot change it. Two snapshots are
  // equal only if names, field counts, row order and every byte agree.
  std::map<std::u16string, std::pair<int32_t, std::vector<std::vector<uint8_t>>>> tables;
  for (auto& [name, entry] : aFolder.Tables) {
    auto& table = tables[name];
    table.first = entry.Table->Fields()->GetFieldCount();
    for (const auto& row : entry.Table->Rows)
      table.second.push_back(row.Data);
  }
  return tables;
}

TEST_F(StartupTest, ADatabaseThatDoesNotOpenSkipsEveryTableStep)
{
  // A new installation (no task-table file) and an existing one.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing" : "new");
    if (existing) {
      // A full run comes first, so that this pass has a settings file to compare.
      CreateTasks(15, {{u"", u"ohne Schlüssel"}, {u"{A}", u"Eins"}});
      Window().FormCreate();
      Window().close();
      // Puts back a 15-field table with a keyless row. Start-up would otherwise upgrade the layout
      // and delete that row, so the snapshot can show whether either step ran.
      CreateTasks(15, {{u"", u"ohne Schlüssel"}});
    }
    auto tables = Snapshot(fFolder);
    std::filesystem::path ini = DataHome() / "tasklore.ini";
    bool hadIni = std::filesystem::exists(ini);
    std::string iniText = hadIni ? FileText(ini) : std::string();
    if (!existing)
      ASSERT_FALSE(std::filesystem::exists(DataHome() / "tasklore.qv1"));

    fEngine->DatabaseOpenCode = quill::qvErrNoSuchTable;
    {
      test::TScriptedDialogs dialogs;
      dialogs.AnswerMessage(TMessageKind::mkPlain, 1);
      TfrmMain& window = Window();
      window.FormCreate();
      ASSERT_EQ(dialogs.Messages().size(), 1u);
      EXPECT_NE(dialogs.Messages()[0].find(u"qvDatabase"), std::u16string::npos);
      EXPECT_TRUE(window.TerminateRequested());
      EXPECT_FALSE(window.DatabaseOpen());
      EXPECT_FALSE(fData->tbtodo().Active());
      window.close();
      fWindow.reset();
    }
    // Cleared before the next pass, whose CreateTasks has to open the database normally.
    fEngine->DatabaseOpenCode = 0;
    // No table made, changed, upgraded or packed; the settings file as it was.
    EXPECT_EQ(Snapshot(fFolder), tables);
    EXPECT_EQ(std::filesystem::exists(ini), hadIni);
    if (hadIni)
      EXPECT_EQ(FileText(ini), iniText);
    Restart();
  }
}

}  // namespace
}  // namespace Startup_test
}  // namespace tasklore
