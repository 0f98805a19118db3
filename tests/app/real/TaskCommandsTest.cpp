// The task commands of the main window on the real engine: a new task under
// a filter (its dates in the row after the table is reopened and after a
// restart), toggle done and the complete check box, delete with and without
// the question, the project menu, the details editor and the automatic post
// that fails on a key violation. Label "real_engine".
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QHeaderView>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/Dialogs.h"
#include "app/Settings.h"
#include "app/MainRibbon.h"
#include "app/Statistics.h"
#include "app/TaskCommands.h"
#include "app/ViewOptions.h"
#include "app/controls/Ribbon.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/controls/DBMemo.h"
#include "app/controls/DateField.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace TaskCommands_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

class TaskCommandsTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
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
  fs::path Data() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  std::u16string Ini() const { return pl::Utf8ToUtf16((Data() / "tasklore.ini").string()); }
  // aActivated: the window's first activation has come (it applies the
  // view options).
  void Start(bool aActivated = true)
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    fPage = new TTaskFilterPage(*fWindow, fWindow.get());
    fCommands->ShowAllTasksSelection = [this] {
      ++fShowAllTasks;
      fPage->ShowAllTasks();
    };
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *fPage);
    fWindow->FormCreate();
    ASSERT_TRUE(fWindow->DatabaseOpen());
    // What the first activation of the window does.
    if (aActivated)
      fRibbon->ViewOptions().LoadViewOptions();
  }
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fRibbon.reset();
    fCommands.reset();
    qApp->setStyleSheet(QString());
    fWindow.reset();
    fData.reset();
  }
  quill::TqvTable& Tasks() const { return fData->tbtodo(); }
  TDBTodoList& List() const { return fWindow->todolist(); }
  // Rows of (key, subject, project), then the list reloaded.
  void AddTasks(const std::vector<std::vector<std::u16string>>& aRows)
  {
    for (const auto& row : aRows) {
      Tasks().Append();
      Tasks().FieldByName(u"key")->SetAsString(row[0]);
      Tasks().FieldByName(u"subject")->SetAsString(row[1]);
      Tasks().FieldByName(u"Projekt")->SetAsString(row.size() > 2 ? row[2] : u"");
      Tasks().FieldByName(u"Complete")->SetAsBoolean(false);
      Tasks().Post();
    }
    List().Reload();
  }
  bool LocateKey(const std::u16string& aKey) { return Tasks().Locate(u"key", pl::Variant(aKey), pl::loNone); }
  int ItemOf(const std::u16string& aKey) const
  {
    for (int i = 0; i < List().Items().Count(); ++i)
      if (List().Items()[i].DBKey() == aKey)
        return i;
    return -1;
  }
  void SelectItem(const std::u16string& aKey)
  {
    const int index = ItemOf(aKey);
    ASSERT_GE(index, 0);
    List().SetItemIndex(index);
    List().DoItemSelect(&List().Items()[index]);
  }
  int RowCount()
  {
    int count = 0;
    for (Tasks().First(); !Tasks().Eof(); Tasks().Next())
      ++count;
    return count;
  }

  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  // Its widgets belong to the window; the page too once the ribbon holds it.
  TTaskFilterPage* fPage = nullptr;
  std::unique_ptr<TMainRibbon> fRibbon;
  int fShowAllTasks = 0;
};

TEST_F(TaskCommandsTest, ANewTaskUnderAFilterIsShownSelectedAndKeepsItsDates)
{
  for (int days : {0, 3}) {
    SCOPED_TRACE(days);
    Start();
    WriteIniString(kOptionsSection, u"DaysUDue", pl::IntToStr(days), Ini());
    AddTasks({{u"a" + pl::IntToStr(days), u"Einkaufen", u"Haus"}, {u"b" + pl::IntToStr(days), u"Rasen", u"Garten"}});
    const int rowsBefore = RowCount();
    Tasks().SetFilterText(u"Projekt='Haus'");
    Tasks().SetFiltered(true);
    fWindow->cboProjekte().addItem(QStringLiteral("Haus"));
    fWindow->cboProjekte().setCurrentText(QStringLiteral("Haus"));
    List().Reload();
    ASSERT_LT(List().Items().Count(), rowsBefore);
    fShowAllTasks = 0;

    fCommands->BtnNeuClick();
    EXPECT_FALSE(Tasks().Filtered());
    EXPECT_EQ(fShowAllTasks, 1);
    EXPECT_EQ(fWindow->cboProjekte().currentText(), QStringLiteral("Alle"));
    ASSERT_EQ(List().Items().Count(), rowsBefore + 1);
    ASSERT_GE(List().ItemIndex(), 0);
    const TTodoItem& item = List().Items()[List().ItemIndex()];
    const std::u16string key = item.DBKey();
    EXPECT_FALSE(key.empty());
    const pl::TDateTime today = Today();
    EXPECT_EQ(item.CreationDate(), today);
    EXPECT_EQ(item.DueDate(), today + days);

    // Leaving the window posts the pending row with its dates.
    fCommands->FormDeactivate();
    EXPECT_EQ(Tasks().State(), pl::dsBrowse);
    Tasks().Close();
    Tasks().Open();
    ASSERT_TRUE(LocateKey(key));
    EXPECT_EQ(Tasks().FieldByName(u"creationDa")->GetAsDateTime(), today);
    EXPECT_EQ(Tasks().FieldByName(u"dueDate")->GetAsDateTime(), today + days);
    List().Reload();
    // A second new task, still pending when the program ends.
    fCommands->BtnNeuClick();
    const std::u16string second = List().Items()[List().ItemIndex()].DBKey();
    EXPECT_NE(Tasks().State(), pl::dsBrowse);
    Stop();
    Start();
    EXPECT_TRUE(fDialogs->Messages().empty());
    for (const std::u16string& k : {key, second}) {
      ASSERT_TRUE(LocateKey(k));
      EXPECT_EQ(Tasks().FieldByName(u"creationDa")->GetAsDateTime(), today);
      EXPECT_EQ(Tasks().FieldByName(u"dueDate")->GetAsDateTime(), today + days);
    }
    EXPECT_EQ(RowCount(), rowsBefore + 2);
    // The list's own insert dates its item (and so its row) the same way,
    // unless a deletion runs.
    List().Reload();
    TTodoItem& inserted = List().Items().Add();
    ASSERT_TRUE(List().DoItemInsert(inserted));
    EXPECT_EQ(inserted.CreationDate(), today);
    EXPECT_EQ(inserted.DueDate(), today + days);
    Tasks().Post();
    ASSERT_TRUE(LocateKey(inserted.DBKey()));
    EXPECT_EQ(Tasks().FieldByName(u"dueDate")->GetAsDateTime(), today + days);
    fWindow->Deleting = true;
    TTodoItem& quiet = List().Items().Add();
    ASSERT_TRUE(List().DoItemInsert(quiet));
    EXPECT_EQ(quiet.CreationDate(), 0);
    Tasks().Cancel();
    fWindow->Deleting = false;
    Stop();
  }
}

TEST_F(TaskCommandsTest, ToggleDoneAndTheCompleteCheckBoxSetTheCompletionDate)
{
  Start();
  AddTasks({{u"k1", u"Steuer"}, {u"k2", u"Reifen"}});
  const pl::TDateTime today = Today();
  ASSERT_TRUE(LocateKey(u"k1"));
  fCommands->BtnErledigtClick();
  EXPECT_TRUE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_EQ(Tasks().FieldByName(u"CompDate")->GetAsDateTime(), today);
  Stop();
  Start();
  ASSERT_TRUE(LocateKey(u"k1"));
  EXPECT_TRUE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_EQ(Tasks().FieldByName(u"CompDate")->GetAsDateTime(), today);
  // Back to open: the completion date stays.
  fCommands->BtnErledigtClick();
  EXPECT_FALSE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_EQ(Tasks().FieldByName(u"CompDate")->GetAsDateTime(), today);

  // A post that fails: the message, and the row as it was.
  ASSERT_TRUE(LocateKey(u"k2"));
  Tasks().BeforePost = [](pl::TDataSet*) { throw std::runtime_error("Platte voll"); };
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  fCommands->BtnErledigtClick();
  Tasks().BeforePost = nullptr;
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_EQ(fDialogs->Messages()[0], u"Es ist ein Fehler aufgetreten: Platte voll");
  EXPECT_EQ(Tasks().State(), pl::dsBrowse);
  Tasks().Refresh();
  ASSERT_TRUE(LocateKey(u"k2"));
  EXPECT_FALSE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_TRUE(Tasks().FieldByName(u"CompDate")->IsNull());

  // The complete check box: today when checked, no date when cleared.
  SelectItem(u"k2");
  TTodoItem& item = List().Items()[ItemOf(u"k2")];
  item.SetComplete(true);
  List().DoCompleteClick(item);
  ASSERT_TRUE(LocateKey(u"k2"));
  EXPECT_TRUE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_EQ(Tasks().FieldByName(u"CompDate")->GetAsDateTime(), today);
  item.SetComplete(false);
  List().DoCompleteClick(item);
  ASSERT_TRUE(LocateKey(u"k2"));
  EXPECT_FALSE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  EXPECT_TRUE(Tasks().FieldByName(u"CompDate")->IsNull());
}

TEST_F(TaskCommandsTest, DeleteAsksUnlessSwitchedOffAndTheLastDeleteEmptiesTheList)
{
  Start();
  AddTasks({{u"k1", u"Einkaufen"}, {u"k2", u"Rasen mähen"}});
  SelectItem(u"k2");
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idNo);
  fCommands->BtnDeleteClick();
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_EQ(fDialogs->Messages()[0], u"Möchten Sie die Aufgabe Rasen mähen wirklich löschen?");
  EXPECT_EQ(fDialogs->Calls()[0].Message, TMessageKind::mkQuestion);
  EXPECT_EQ(List().Items().Count(), 2);
  EXPECT_EQ(RowCount(), 2);

  SelectItem(u"k2");
  fDialogs->AnswerMessage(TMessageKind::mkQuestion, idYes);
  fCommands->BtnDeleteClick();
  EXPECT_EQ(List().Items().Count(), 1);
  EXPECT_EQ(List().ItemIndex(), 0);
  EXPECT_FALSE(fWindow->Deleting);
  EXPECT_EQ(RowCount(), 1);
  EXPECT_FALSE(LocateKey(u"k2"));

  // Without the question: nothing is asked (an unexpected box fails).
  ASSERT_TRUE(fRibbon->ViewOptions().chkaskbeforedelete().isChecked());
  fRibbon->ViewOptions().chkaskbeforedelete().click();
  EXPECT_EQ(ReadIniString(kOptionsSection, u"AskBeforeDelete", u"", Ini()), u"0");
  SelectItem(u"k1");
  fCommands->BtnDeleteClick();
  EXPECT_EQ(fDialogs->Messages().size(), 2u);
  EXPECT_EQ(List().Items().Count(), 0);
  EXPECT_EQ(List().ItemIndex(), -1);
  EXPECT_EQ(RowCount(), 0);
  // Nothing selected: nothing happens.
  fCommands->BtnDeleteClick();
  EXPECT_EQ(fDialogs->Messages().size(), 2u);
}

TEST_F(TaskCommandsTest, TheProjectMenuFollowsTheProjectListAndAssignsTheClickedEntry)
{
  Start();
  EXPECT_TRUE(fCommands->ProjektMenue().actions().isEmpty());
  AddTasks({{u"k1", u"Zaun"}, {u"k2", u"Dach"}});
  auto writeProjects = [&](const char* aLines) {
    std::ofstream(Data() / "projekte.txt") << aLines;
    fCommands->BuildProjectMenu();
  };
  writeProjects("Haus\nGarten\n");
  auto captions = [&] {
    QStringList texts;
    for (QAction* action : fCommands->ProjektMenue().actions())
      texts << action->text() + QLatin1Char('=') + action->data().toString();
    return texts;
  };
  EXPECT_EQ(captions(), (QStringList{"Haus=0", "Garten=1"}));
  writeProjects("B\xFCro & Co\nHaus\nGarten\n");  // code page 1252
  EXPECT_EQ(captions(), (QStringList{"Büro && Co=0", "Haus=1", "Garten=2"}));

  SelectItem(u"k2");
  fCommands->ProjektMenue().actions()[0]->trigger();
  EXPECT_EQ(List().Items()[ItemOf(u"k2")].Project(), u"Büro & Co");
  fCommands->ProjektMenue().actions()[2]->trigger();
  ASSERT_TRUE(LocateKey(u"k2"));
  EXPECT_EQ(Tasks().FieldByName(u"Projekt")->GetAsString(), u"Garten");
  ASSERT_TRUE(LocateKey(u"k1"));
  EXPECT_EQ(Tasks().FieldByName(u"Projekt")->GetAsString(), u"");

  // Without the file the menu is empty and a click does nothing.
  fs::remove(Data() / "projekte.txt");
  fCommands->BuildProjectMenu();
  EXPECT_TRUE(fCommands->ProjektMenue().actions().isEmpty());
  fCommands->ProjectMenuItemClick(0);
  ASSERT_TRUE(LocateKey(u"k2"));
  EXPECT_EQ(Tasks().FieldByName(u"Projekt")->GetAsString(), u"Garten");
}

TEST_F(TaskCommandsTest, TheDetailsEditorShowsAndStoresTheTasksDetails)
{
  Start();
  AddTasks({{u"k1", u"Zaun"}, {u"k2", u"Dach"}});
  ASSERT_TRUE(LocateKey(u"k1"));
  Tasks().Edit();
  Tasks().FieldByName(u"Details")->SetAsString(u"Latten kaufen");
  Tasks().Post();
  SelectItem(u"k1");
  TDBMemo& memo = fCommands->MemoDetails();
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("Latten kaufen"));
  fCommands->GotoLastTask();
  EXPECT_EQ(List().ItemIndex(), ItemOf(u"k2"));
  EXPECT_EQ(memo.toPlainText(), QString());
  fCommands->GotoFirstTask();
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("Latten kaufen"));
  // Typing puts the table into edit mode; leaving the editor posts.
  memo.setPlainText(QStringLiteral("Latten und Nägel kaufen"));
  EXPECT_EQ(Tasks().State(), pl::dsEdit);
  fCommands->MemoDetailsExit();
  EXPECT_EQ(Tasks().State(), pl::dsBrowse);
  Stop();
  Start();
  ASSERT_TRUE(LocateKey(u"k1"));
  EXPECT_EQ(Tasks().FieldByName(u"Details")->GetAsString(), u"Latten und Nägel kaufen");
}

TEST_F(TaskCommandsTest, AFailingAutomaticPostShowsTheErrorAndKeepsTheEdit)
{
  // A task table with a unique index on the key, so that a duplicate key
  // is a key violation of the engine.
  {
    fs::create_directories(Data());
    TdmMain data;
    data.SetFolders({pl::Utf8ToUtf16(Data().string()), pl::Utf8ToUtf16(Data().string()), false});
    data.qvDatabase().Open();
    data.DefineTaskFields();
    data.tbtodo().IndexDefs().Add(u"idxKey", u"key", pl::ixUnique);
    data.tbtodo().CreateTable();
  }
  Start();
  AddTasks({{u"k1", u"Zaun"}, {u"k2", u"Dach"}});
  ASSERT_TRUE(LocateKey(u"k2"));
  Tasks().Edit();
  Tasks().FieldByName(u"key")->SetAsString(u"k1");
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  fCommands->FormDeactivate();
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_EQ(fDialogs->Messages()[0].rfind(kErrorTextPrefix, 0), 0u) << pl::Utf16ToUtf8(fDialogs->Messages()[0]);
  EXPECT_GT(fDialogs->Messages()[0].size(), std::u16string(kErrorTextPrefix).size());
  // The change is still there to be mended; mended, the next automatic
  // post stores it without a message.
  EXPECT_EQ(Tasks().State(), pl::dsEdit);
  EXPECT_EQ(Tasks().FieldByName(u"key")->GetAsString(), u"k1");
  Tasks().FieldByName(u"key")->SetAsString(u"k3");
  fCommands->FormDeactivate();
  EXPECT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_EQ(Tasks().State(), pl::dsBrowse);
  EXPECT_TRUE(LocateKey(u"k3"));
  EXPECT_TRUE(LocateKey(u"k1"));
  EXPECT_EQ(RowCount(), 2);
  Stop();
  EXPECT_EQ(fDialogs->Messages().size(), 1u);
}

TEST_F(TaskCommandsTest, TheSelectionPageAndTheProjectBoxFilterTheList)
{
  fs::create_directories(Data());
  std::ofstream(Data() / "kategorie.txt") << "rot\nKunde O'Neil\n";
  Start();
  struct TRow {
    const char16_t* Key;
    int Priority;
    const char16_t* Category;
    const char16_t* Project;
    int DueDay;  // of March 2026; 0: none
    bool Complete;
  };
  for (const TRow& row : {TRow{u"k1", 3, u"rot", u"Haus", 1, false}, TRow{u"k2", 3, u"Kunde O'Neil", u"Garten", 31, true},
                          TRow{u"k3", 1, u"rot", u"Haus", 32, false}, TRow{u"k4", 0, u"", u"Haus", 0, false}}) {
    Tasks().Append();
    Tasks().FieldByName(u"key")->SetAsString(row.Key);
    Tasks().FieldByName(u"Priority")->SetAsInteger(row.Priority);
    Tasks().FieldByName(u"Kategorie")->SetAsString(row.Category);
    Tasks().FieldByName(u"Projekt")->SetAsString(row.Project);
    if (row.DueDay)
      Tasks().FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 3, 1) + row.DueDay - 1);
    Tasks().FieldByName(u"Complete")->SetAsBoolean(row.Complete);
    Tasks().Post();
  }
  List().Reload();
  TTaskFilterPage& page = *fPage;
  QComboBox& box = fWindow->ComboBox1();
  QComboBox& projects = fWindow->cboProjekte();
  auto expectFilter = [&](const char16_t* aFilter, int aItems) {
    EXPECT_EQ(pl::Utf16ToUtf8(Tasks().Filter()), pl::Utf16ToUtf8(aFilter));
    EXPECT_EQ(List().Items().Count(), aItems);
  };

  // "Nach Priorität": the five priorities, nothing chosen, no filter yet.
  page.SelektionsGruppe().button(selPrioritaet)->click();
  EXPECT_TRUE(page.GroupBox2().isVisibleTo(&page));
  EXPECT_FALSE(page.GroupBox1().isVisibleTo(&page));
  ASSERT_EQ(box.count(), 5);
  EXPECT_EQ(box.currentIndex(), -1);
  EXPECT_EQ(List().Items().Count(), 4);
  box.setCurrentIndex(3);
  emit box.activated(3);
  expectFilter(u"priority=3", 2);
  page.ChkOnlyOpenOnes().click();
  expectFilter(u"priority=3 AND complete=0", 1);

  // "Nach Kategorie": the categories of the file, quoted. Until one is
  // chosen, the priority filter is gone and only "Nur offene Aufgaben"
  // narrows the list.
  page.SelektionsGruppe().button(selKategorie)->click();
  expectFilter(u"Complete=0", 3);
  ASSERT_EQ(box.count(), 2);
  box.setCurrentIndex(1);
  emit box.activated(1);
  expectFilter(u"kategorie='Kunde O''Neil' AND complete=0", 0);
  page.ChkOnlyOpenOnes().click();
  expectFilter(u"kategorie='Kunde O''Neil'", 1);

  // "Nur für bestimmten Zeitraum" on "Fertig bis": inclusive bounds, a
  // task without a due date never matches, "X" empties a bound.
  page.SelektionsGruppe().button(selZeitraum)->click();
  EXPECT_TRUE(page.GroupBox1().isVisibleTo(&page));
  EXPECT_TRUE(page.GroupBox1().isEnabled());
  EXPECT_FALSE(page.GroupBox2().isVisibleTo(&page));
  expectFilter(u"", 4);
  page.ChkWelchesDatum().button(1)->click();
  // Dates typed as a German user types them, with and without zeros.
  auto type = [](TDateEditX& aField, const char* aText) {
    QTest::keyClicks(&aField.Edit().LineEdit(), aText);
    QTest::keyClick(&aField.Edit().LineEdit(), Qt::Key_Return);
  };
  type(page.vonDatum(), "1.3.2026");
  expectFilter(u"DueDate >= '01.03.2026'", 3);
  type(page.bisDatum(), "31.03.2026");
  expectFilter(u"DueDate >= '01.03.2026' and DueDate<='31.03.2026'", 2);
  page.vonDatum().ClearButton().click();
  EXPECT_FALSE(page.vonDatum().Date());
  expectFilter(u"DueDate <= '31.03.2026'", 2);

  // The project box on top of the date filter, and "Alle" again.
  projects.addItem(QStringLiteral("Haus"));
  projects.setCurrentText(QStringLiteral("Haus"));
  emit projects.activated(projects.currentIndex());
  expectFilter(u"DueDate <= '31.03.2026' AND Projekt='Haus'", 1);
  projects.setCurrentText(QStringLiteral("Alle"));
  emit projects.activated(projects.currentIndex());
  expectFilter(u"DueDate <= '31.03.2026'", 2);

  // "Alle Aufgaben anzeigen" with open tasks only, for a project.
  projects.setCurrentText(QStringLiteral("Haus"));
  page.ChkOnlyOpenOnes().setChecked(true);
  page.SelektionsGruppe().button(selAlle)->click();
  EXPECT_FALSE(page.GroupBox1().isVisibleTo(&page));
  EXPECT_FALSE(page.GroupBox1().isEnabled());
  expectFilter(u"complete=false and Projekt='Haus'", 3);
  EXPECT_EQ(fWindow->BaseFilter, u"complete=false");

  // A new task: the page goes back to "Alle Aufgaben anzeigen".
  page.SelektionsGruppe().button(selPrioritaet)->click();
  fCommands->BtnNeuClick();
  EXPECT_EQ(page.SelektionsGruppe().checkedId(), selAlle);
  EXPECT_FALSE(page.GroupBox2().isVisibleTo(&page));
  EXPECT_FALSE(Tasks().Filtered());
  EXPECT_EQ(projects.currentText(), QStringLiteral("Alle"));
  EXPECT_EQ(List().Items().Count(), 5);
}

TEST_F(TaskCommandsTest, TheRibbonRunsTheCommandsAndItsPagesWrapAround)
{
  Start();
  AddTasks({{u"k1", u"Zaun"}, {u"k2", u"Dach"}});
  TRibbon& ribbon = fRibbon->Ribbon();
  QStringList pages;
  for (int i = 0; i < ribbon.Tabs().count(); ++i)
    pages << ribbon.Tabs().tabText(i);
  EXPECT_EQ(pages, (QStringList{"Aufgaben", "Selektion", "Optionen", "Notizen", "Info"}));
  QStringList captions;
  for (QLabel* label : ribbon.Pages().widget(0)->findChildren<QLabel*>(QStringLiteral("caption")))
    captions << label->text();
  EXPECT_EQ(captions, (QStringList{"Aufgaben", "Export & Liste", "Tasklore"}));
  for (const char* caption : {"Neue Aufgabe", "Erledigt umschalten", "Aufgabe löschen", "Projekt zuweisen", "Report",
                              "Aufgabe senden", "Export", "Import", "Beenden", "Webupdate", "Über..."})
    EXPECT_NE(fRibbon->Button(QString::fromUtf8(caption)), nullptr) << caption;
  EXPECT_TRUE(ribbon.Pages().widget(1)->isAncestorOf(fPage));
  EXPECT_TRUE(ribbon.Pages().widget(4)->isAncestorOf(&fWindow->btnUSB()));
  for (const char* caption : {"Neue Aufgabe erstellen", "Aufgabe löschen", "Report drucken",
                              "Aufgabe als E-Mail versenden", "E-Mail Einstellungen", "Über das Programm",
                              "Zur ersten Aufgabe", "Zur nächsten Aufgabe", "Zur vorherigen Aufgabe",
                              "Zur letzten Aufgabe", "Pelk.Tasklore beenden"})
    EXPECT_NE(fRibbon->MenuAction(QString::fromUtf8(caption)), nullptr) << caption;

  // Previous and next page wrap around.
  std::vector<int> changes;
  fRibbon->Hooks.PageChanged = [&](int aPage) { changes.push_back(aPage); };
  QAction* previous = ribbon.QuickAccessMenu().findChild<QAction*>(QStringLiteral("PreviousPage"));
  QAction* next = ribbon.QuickAccessMenu().findChild<QAction*>(QStringLiteral("NextPage"));
  ASSERT_TRUE(previous && next);
  ribbon.SetActivePage(0);
  previous->trigger();
  EXPECT_EQ(ribbon.ActivePage(), 4);
  next->trigger();
  EXPECT_EQ(ribbon.ActivePage(), 0);
  next->trigger();
  EXPECT_EQ(ribbon.ActivePage(), 1);
  EXPECT_EQ(changes, (std::vector<int>{4, 0, 1}));

  // The buttons and menu actions run the commands.
  ribbon.SetActivePage(4);
  fRibbon->Button(QStringLiteral("Neue Aufgabe"))->click();
  EXPECT_EQ(ribbon.ActivePage(), 0);
  EXPECT_EQ(List().Items().Count(), 3);
  fCommands->FormDeactivate();
  fRibbon->MenuAction(QStringLiteral("Zur ersten Aufgabe"))->trigger();
  ASSERT_TRUE(List().ItemIndex() >= 0);
  const std::u16string first = List().Items()[List().ItemIndex()].DBKey();
  fRibbon->Button(QStringLiteral("Erledigt umschalten"))->click();
  ASSERT_TRUE(LocateKey(first));
  EXPECT_TRUE(Tasks().FieldByName(u"Complete")->GetAsBoolean());
  fRibbon->MenuAction(QStringLiteral("Zur letzten Aufgabe"))->trigger();
  EXPECT_EQ(List().ItemIndex(), List().Items().Count() - 1);
  fRibbon->Button(QStringLiteral("Beenden"))->click();
  EXPECT_FALSE(Tasks().Active());
}

TEST_F(TaskCommandsTest, ViewOptionsStylesPreviewAndColumnWidths)
{
  Start();
  TViewOptions& options = fRibbon->ViewOptions();
  auto activate = [&] {
    QEvent event(QEvent::WindowActivate);
    QApplication::sendEvent(fWindow.get(), &event);
  };
  auto checkedStyles = [&] {
    std::vector<int> checked;
    for (int i = 0; i < kStyleCount; ++i)
      if (options.StyleAction(i).isChecked())
        checked.push_back(i);
    return checked;
  };
  // The saved keys, in their order.
  std::ifstream in(Data() / "tasklore.ini");
  std::vector<std::string> keys;
  bool inOptions = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[')
      inOptions = line.rfind("[Optionen]", 0) == 0;
    else if (inOptions && line.find('=') != std::string::npos)
      keys.push_back(line.substr(0, line.find('=')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"DaysUDue", "Thema", "ColHints", "ColPreview", "AskBeforeDelete",
                                            "PreviewHeight"}));
  EXPECT_EQ(checkedStyles(), std::vector<int>{1});
  EXPECT_EQ(options.StatusPanel(3).text(), QStringLiteral("Office 2007 Obsidian"));

  // "Windows 7": its item alone, "Thema" 8, its status text, and again at
  // the next activation.
  EXPECT_EQ(options.StyleAction(8).text(), QStringLiteral("Windows 7"));
  options.StyleAction(8).trigger();
  EXPECT_EQ(checkedStyles(), std::vector<int>{8});
  EXPECT_EQ(ReadIniString(kOptionsSection, u"Thema", u"", Ini()), u"8");
  EXPECT_EQ(options.StatusPanel(3).text(), QStringLiteral("Windows 7"));
  EXPECT_EQ(qApp->styleSheet(), StyleSheet(VisualStyles()[8]));
  options.ApplyStyle(3);
  EXPECT_EQ(checkedStyles(), std::vector<int>{3});
  activate();
  EXPECT_EQ(checkedStyles(), std::vector<int>{8});
  EXPECT_EQ(options.StatusPanel(3).text(), QStringLiteral("Windows 7"));
  // The menu caption and the status text differ for three styles.
  options.StyleAction(12).trigger();
  EXPECT_EQ(options.StyleAction(12).text(), QStringLiteral("Office 2010 Silber"));
  EXPECT_EQ(options.StatusPanel(3).text(), QStringLiteral("Office 2010 Silver"));

  // Preview mode (on by default): no "Beschreibung"; off brings it back as
  // the third column (index 2).
  TTodoListView& view = fWindow->todolist1();
  auto headers = [&] {
    QStringList texts;
    for (int i = 0; i < view.model()->columnCount(); ++i)
      texts << view.model()->headerData(i, Qt::Horizontal).toString();
    return texts;
  };
  EXPECT_TRUE(options.chkPreview().isChecked());
  EXPECT_TRUE(view.Preview());
  EXPECT_FALSE(headers().contains(QStringLiteral("Beschreibung")));
  options.chkPreview().click();
  EXPECT_FALSE(view.Preview());
  EXPECT_EQ(headers().indexOf(QStringLiteral("Beschreibung")), 2);
  EXPECT_EQ(ReadIniString(kOptionsSection, u"ColPreview", u"", Ini()), u"0");
  activate();
  EXPECT_EQ(headers().indexOf(QStringLiteral("Beschreibung")), 2);
  options.chkPreview().click();
  EXPECT_TRUE(view.Preview());
  EXPECT_FALSE(headers().contains(QStringLiteral("Beschreibung")));
  options.AdvSpinEdit2().setValue(48);
  EXPECT_EQ(view.PreviewHeight(), 48);
  EXPECT_EQ(ReadIniString(kOptionsSection, u"PreviewHeight", u"", Ini()), u"48");

  // Column widths come from "Spalten" at every activation; a column the
  // user widened is stored when the window loses the focus (as when a
  // dialog opens), so the next activation keeps it.
  const int configured = view.header()->sectionSize(3);
  WriteIniString(kColumnsSection, u"1", u"250", Ini());
  activate();
  EXPECT_EQ(view.header()->sectionSize(1), 250);
  EXPECT_EQ(view.header()->sectionSize(3), configured);
  view.header()->resizeSection(1, 300);
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(fWindow.get(), &deactivate);
  activate();
  EXPECT_EQ(view.header()->sectionSize(1), 300);
  EXPECT_EQ(ReadIniString(kColumnsSection, u"1", u"", Ini()), u"300");
  EXPECT_TRUE(view.header()->stretchLastSection());
}

// A window closed before its first activation (a logout right after the
// start) has not got the stored column widths yet: the widths it closes
// with are its defaults and leave the stored ones alone.
TEST_F(TaskCommandsTest, AWindowClosedBeforeItsFirstActivationKeepsTheStoredColumnWidths)
{
  Start();
  fWindow->todolist1().header()->resizeSection(1, 250);
  Stop();
  ASSERT_EQ(ReadIniString(kColumnsSection, u"1", u"", Ini()), u"250");
  WriteIniString(kColumnsSection, u"2", u"140", Ini());
  Start(false);
  EXPECT_NE(fWindow->todolist1().header()->sectionSize(2), 140);
  Stop();
  EXPECT_EQ(ReadIniString(kColumnsSection, u"1", u"", Ini()), u"250");
  EXPECT_EQ(ReadIniString(kColumnsSection, u"2", u"", Ini()), u"140");
  Start();
  EXPECT_EQ(fWindow->todolist1().header()->sectionSize(1), 250);
  EXPECT_EQ(fWindow->todolist1().header()->sectionSize(2), 140);
}

// The preview height of a fresh installation is 32, and a stored height
// survives the start: the first activation saves every view option before
// the height is applied.
TEST_F(TaskCommandsTest, PreviewHeightIsThirtyTwoAtFirstAndKeptOverARestart)
{
  Start();
  EXPECT_EQ(ReadIniString(kOptionsSection, u"PreviewHeight", u"", Ini()), u"32");
  EXPECT_EQ(fRibbon->ViewOptions().AdvSpinEdit2().value(), 32);
  EXPECT_EQ(fWindow->todolist1().PreviewHeight(), 32);
  fRibbon->ViewOptions().AdvSpinEdit2().setValue(48);
  Stop();
  Start();
  EXPECT_EQ(ReadIniString(kOptionsSection, u"PreviewHeight", u"", Ini()), u"48");
  EXPECT_EQ(fRibbon->ViewOptions().AdvSpinEdit2().value(), 48);
  EXPECT_EQ(fWindow->todolist1().PreviewHeight(), 48);
}

// A settings file that cannot be written (a read-only data folder): the
// error of the settings the program stores by itself shows once, the
// program goes on without saving them, and the window still closes.
TEST_F(TaskCommandsTest, AnUnwritableSettingsFileShowsItsErrorOnce)
{
  Start();
  fData->IniFileName = u"/proc/tasklore-nur-lesbar/tasklore.ini";
  auto send = [&](QEvent::Type aType) {
    QEvent event(aType);
    QApplication::sendEvent(fWindow.get(), &event);
  };
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  send(QEvent::WindowActivate);
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_NE(fDialogs->Messages()[0].find(u"/proc/tasklore-nur-lesbar/tasklore.ini"), std::u16string::npos);
  // Every later activation and the column widths write nothing and show
  // nothing (an unexpected box fails the test).
  fWindow->todolist1().header()->resizeSection(1, 180);
  for (int i = 0; i < 3; ++i) {
    send(QEvent::WindowDeactivate);
    send(QEvent::WindowActivate);
  }
  EXPECT_NO_THROW(fWindow->close());
  EXPECT_EQ(fDialogs->Messages().size(), 1u);
}

TEST_F(TaskCommandsTest, TheInfoPageShowsTheStatisticsWithTheNotesOfAllGroups)
{
  Start();
  AddTasks({{u"k1", u"Zaun", u"Haus"}, {u"k2", u"Dach", u"Haus"}, {u"k3", u"Beet", u"Garten"}});
  for (const char16_t* group : {u"Privat", u"Arbeit"}) {
    fData->TableGruppe().Append();
    fData->TableGruppe().FieldByName(u"Gruppe")->SetAsString(group);
    fData->TableGruppe().Post();
  }
  quill::TqvTable& notes = fData->TableNotes();
  for (const char16_t* group : {u"Privat", u"Privat", u"Arbeit"}) {
    notes.Append();
    notes.FieldByName(u"Titel")->SetAsString(u"Notiz");
    notes.FieldByName(u"Gruppe")->SetAsString(group);
    notes.Post();
  }
  notes.SetFilterText(u"Gruppe='Privat'");
  notes.SetFiltered(true);
  Tasks().SetFilterText(u"Projekt='Haus'");
  Tasks().SetFiltered(true);

  TRibbon& ribbon = fRibbon->Ribbon();
  ribbon.SetActivePage(4);
  TStatisticsPage& statistics = fRibbon->Statistics();
  EXPECT_EQ(fRibbon->WorkBench().currentWidget(), &statistics);
  EXPECT_TRUE(fRibbon->TaskPage().isAncestorOf(&fWindow->todolist1()));
  EXPECT_TRUE(fRibbon->TaskPage().isAncestorOf(&fCommands->MemoDetails()));
  EXPECT_EQ(statistics.TaskCount().text(), QStringLiteral("2"));
  EXPECT_EQ(statistics.GroupCount().text(), QStringLiteral("2"));
  EXPECT_EQ(statistics.NoteCount().text(), QStringLiteral("3"));
  // The notes' group filter is on again.
  EXPECT_TRUE(notes.Filtered());
  int shown = 0;
  for (notes.First(); !notes.Eof(); notes.Next())
    ++shown;
  EXPECT_EQ(shown, 2);
  EXPECT_FALSE(fWindow->cboProjekte().isVisibleTo(fWindow.get()));
  fRibbon->ViewOptions().StatusPanel(4).setText(QStringLiteral("1:1"));
  ribbon.SetActivePage(3);
  EXPECT_FALSE(fWindow->cboProjekte().isVisibleTo(fWindow.get()));
  EXPECT_EQ(fRibbon->ViewOptions().StatusPanel(4).text(), QStringLiteral("1:1"));
  ribbon.SetActivePage(0);
  EXPECT_EQ(fRibbon->WorkBench().currentWidget(), &fRibbon->TaskPage());
  EXPECT_TRUE(fWindow->cboProjekte().isVisibleTo(fWindow.get()));
  EXPECT_EQ(fRibbon->ViewOptions().StatusPanel(4).text(), QString());
  ribbon.SetActivePage(4);
  fCommands->GotoFirstTask();
  EXPECT_EQ(fRibbon->WorkBench().currentWidget(), &fRibbon->TaskPage());
}

}  // namespace
}  // namespace TaskCommands_test
}  // namespace tasklore
