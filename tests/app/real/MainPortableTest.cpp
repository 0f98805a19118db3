// The main window's commands of the small dialogs, the web update, help and
// the USB setup, on the real engine: the word lists edited from the
// "Optionen" page (categories, project box and menu follow), the proxy, the
// about box, the web update against a local http.server, the help button,
// the USB button closing and opening the data module's tables in order, the
// F2 key and the window's deactivation. Label "real_engine".
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QWizard>

#include <gtest/gtest.h>

#include "app/MainPortable.h"
#include "app/MainRibbon.h"
#include "app/Settings.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/UDF/tools.h"
#include "app/Version.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mainform.h"
#include "app/tasklist/DBTodoList.h"
#include "app/tasklist/TodoListView.h"
#include "app/vAbout.h"
#include "app/vProxy.h"
#include "app/vUSBSetup.h"
#include "app/vWebUpdate.h"
#include "app/vWordList.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbSession.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "platform/Variants.h"
#include "tests/app/support/OnModal.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/app/webupdate/LocalServers.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace MainPortable_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;
using test::OnModal;

// Binary mode keeps "\r\n" as it is, so byte comparisons hold. A file that can't be opened gives
// an empty string, not an error.
std::string ReadFile(const fs::path& aName)
{
  std::ifstream in(aName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the mode is set. The mode replaces the one the umask left. The folder has to exist
// already: without the file, setting the permissions throws.
void WriteFile(const fs::path& aName, const std::string& aBytes, mode_t aMode = 0644)
{
  std::ofstream(aName, std::ios::binary) << aBytes;
  fs::permissions(aName, static_cast<fs::perms>(aMode));
}

std::u16string U(const fs::path& aPath)
{
  return pl::Utf8ToUtf16(aPath.string());
}

QStringList Texts(const QComboBox& aBox)
{
  QStringList texts;
  for (int i = 0; i < aBox.count(); ++i)
    texts << aBox.itemText(i);
  return texts;
}

QStringList Texts(const QMenu& aMenu)
{
  QStringList texts;
  for (const QAction* action : aMenu.actions())
    texts << action->text();
  return texts;
}

// Waits (up to 10 s) until aCondition holds, running the event loop.
bool WaitFor(const std::function<bool()>& aCondition)
{
  // The condition is tested before each 10 ms wait, so one that already holds costs no time. It is
  // evaluated once more for the result and therefore has to be repeatable.
  for (int i = 0; i < 1000 && !aCondition(); ++i)
    QTest::qWait(10);
  return aCondition();
}

// Runs the main window on a data folder and a program folder inside the test's temporary
// directory. A test puts its files there, calls Start and then works on the window; TearDown stops
// it, also after a failed assertion.
class MainPortableTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    // The base class comes first because TempDir() is used from the next line on. XDG_DATA_HOME
    // must be set before Start, as the data module finds its folder through it.
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(Program());
    fs::create_directories(Data());
    SetProgramFolder(U(Program()));
    // Installed before the window exists and removed after Stop, so a message shown while starting
    // or closing also reaches the script.
    fDialogs = std::make_unique<test::TScriptedDialogs>();
  }
  void TearDown() override
  {
    Stop();
    fDialogs.reset();
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  fs::path Program() const { return TempDir() / "programm"; }
  // Has to match the folder the program itself derives from XDG_DATA_HOME; otherwise files written
  // here would not be the ones the window reads.
  fs::path Data() const { return TempDir() / "xdg" / "pelk" / "pelk.tasklore"; }
  // Builds the objects in the order of their references, each constructor taking earlier ones. A
  // failed assertion in here leaves just this function; the calling test goes on.
  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    // No smart pointer holds the page: it is created with the window as its Qt parent, which
    // deletes it.
    auto* page = new TTaskFilterPage(*fWindow, fWindow.get());
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *page);
    fPortable = std::make_unique<TMainPortable>(*fWindow, *fRibbon);
    fWindow->FormCreate();
    ASSERT_TRUE(fWindow->DatabaseOpen());
  }
  // Closes the window while all its helpers are still attached, then frees them in the reverse
  // order of Start, so no object outlives one it refers to. Calling it without a Start, or twice,
  // does nothing more.
  void Stop()
  {
    if (fWindow)
      fWindow->close();
    fPortable.reset();
    fRibbon.reset();
    fCommands.reset();
    fWindow.reset();
    fData.reset();
  }
  quill::TqvTable& Tasks() const { return fData->tbtodo(); }
  // The key is the subject in braces, "eins" giving "{eins}", which is how the tests locate a row
  // later. Equal subjects would therefore get equal keys.
  void AddTasks(const std::vector<std::u16string>& aSubjects)
  {
    for (const std::u16string& subject : aSubjects) {
      Tasks().Append();
      Tasks().FieldByName(u"key")->SetAsString(u"{" + subject + u"}");
      Tasks().FieldByName(u"subject")->SetAsString(subject);
      Tasks().FieldByName(u"Complete")->SetAsBoolean(false);
      Tasks().Post();
    }
    // The rows went straight into the table, so the list is told to read them before
    // ListedSubjects looks at it.
    fWindow->todolist().Reload();
  }
  std::vector<std::u16string> ListedSubjects() const
  {
    std::vector<std::u16string> subjects;
    const TDBTodoList& list = fWindow->todolist();
    for (int i = 0; i < list.Items().Count(); ++i)
      subjects.push_back(list.Items()[i].Subject());
    // Sorted, so that the expectations don't depend on the order the list shows: tasks added as
    // "eins", "zwei", "drei" compare as "drei", "eins", "zwei".
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }
  // A click that opens a modal dialog returns after the dialog has closed, so the OnModal handler
  // that operates it must be registered before. The caption is UTF-8 because of names such as
  // "Über...".
  void Click(const char* aCaption)
  {
    QToolButton* button = fRibbon->Button(QString::fromUtf8(aCaption));
    ASSERT_NE(button, nullptr) << aCaption;
    button->click();
  }

  // Declared in the order of their dependencies; destruction runs backwards and so agrees with
  // Stop.
  std::unique_ptr<test::TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainPortable> fPortable;
};

TEST_F(MainPortableTest, TheWordListsOfTheOptionsPageAreReadAgainByTheMainWindow)
{
  // Written before Start, because the window reads both lists while starting. The line break at
  // the end adds no empty third category.
  WriteFile(Data() / "kategorie.txt", "rot\r\ngelb\r\n");
  WriteFile(Data() / "projekte.txt", "Haus\r\nGarten\r\n");
  Start();
  ASSERT_EQ(fWindow->todolist1().Categories(), QStringList({"rot", "gelb"}));
  QComboBox& projects = fWindow->cboProjekte();
  projects.setCurrentText(QStringLiteral("Garten"));

  // Cancelled: file and categories stay as they were.
  OnModal<TfrmKategorien>([](TfrmKategorien& aDialog) {
    aDialog.Memo().setPlainText(QStringLiteral("blau"));
    aDialog.CancelButton().click();
  });
  Click("Kategorien");
  EXPECT_EQ(ReadFile(Data() / "kategorie.txt"), "rot\r\ngelb\r\n");
  EXPECT_EQ(fWindow->todolist1().Categories(), QStringList({"rot", "gelb"}));
  // Saved: the task list takes the new categories.
  OnModal<TfrmKategorien>([](TfrmKategorien& aDialog) {
    aDialog.Memo().setPlainText(QStringLiteral("blau\nlila"));
    aDialog.SaveButton().click();
  });
  Click("Kategorien");
  EXPECT_EQ(fWindow->todolist1().Categories(), QStringList({"blau", "lila"}));

  // The chosen project is still listed: it stays chosen; the menu follows.
  OnModal<TfrmProjekte>([](TfrmProjekte& aDialog) {
    // The memo shows the file's "Haus\r\nGarten\r\n" with plain line breaks and without the last
    // one.
    EXPECT_EQ(aDialog.Memo().toPlainText(), QStringLiteral("Haus\nGarten"));
    aDialog.Memo().setPlainText(QStringLiteral("Auto\nGarten\nBoot"));
    aDialog.SaveButton().click();
  });
  Click("Projekte");
  // "Alle" is the box's own last entry and not a line of the file; the menu checked below doesn't
  // have it.
  EXPECT_EQ(Texts(projects), QStringList({"Auto", "Garten", "Boot", "Alle"}));
  EXPECT_EQ(projects.currentText(), QStringLiteral("Garten"));
  EXPECT_EQ(Texts(fCommands->ProjektMenue()), QStringList({"Auto", "Garten", "Boot"}));
  // It is gone: nothing is chosen.
  OnModal<TfrmProjekte>([](TfrmProjekte& aDialog) {
    aDialog.Memo().setPlainText(QStringLiteral("Auto"));
    aDialog.SaveButton().click();
  });
  Click("Projekte");
  EXPECT_EQ(Texts(projects), QStringList({"Auto", "Alle"}));
  // "Garten" was at index 1, where "Alle" now stands. The -1 shows that the choice is looked up by
  // name and does not slide to the entry that took its place.
  EXPECT_EQ(projects.currentIndex(), -1);
  EXPECT_EQ(Texts(fCommands->ProjektMenue()), QStringList({"Auto"}));
}

TEST_F(MainPortableTest, ProxyAboutAndHelpFromTheRibbon)
{
  Start();
  OnModal<TfrmProxy>([](TfrmProxy& aDialog) {
    aDialog.ServerEdit().setText(QStringLiteral("127.0.0.1"));
    aDialog.PortEdit().setText(QStringLiteral("3128"));
    aDialog.UserEdit().setText(QStringLiteral("anna"));
    aDialog.PasswordEdit().setText(QString());
    aDialog.SaveButton().click();
  });
  Click("Proxy");
  const std::u16string ini = fData->IniFileName;
  EXPECT_EQ(ReadIniString(u"Proxy", u"Proxy-Server", u"", ini), u"127.0.0.1");
  EXPECT_EQ(ReadIniString(u"Proxy", u"Proxy-Port", u"", ini), u"3128");
  // An empty password is stored as a single space. The default passed here is empty, so a missing
  // entry would fail the comparison.
  EXPECT_EQ(ReadIniString(u"Proxy", u"passwort", u"", ini), u" ");

  // "Über..." and the application menu's "Über das Programm".
  for (int run = 0; run < 2; ++run) {
    // Starts empty in both runs, so a dialog that doesn't open can't pass on the folder of the run
    // before.
    QString shownFolder;
    OnModal<TfrmAbout>([&shownFolder](TfrmAbout& aDialog) {
      shownFolder = aDialog.DatabaseFolderLabel().text();
      aDialog.OKButton().click();
    });
    if (run == 0)
      Click("Über...");
    else
      fRibbon->MenuAction(QStringLiteral("Über das Programm"))->trigger();
    EXPECT_EQ(shownFolder.toStdU16String(), fData->DatabaseFolder);
  }

  // Help: nothing without "tlh.chm" (the scripted dialogs refuse any call),
  // the desktop's program for it when it is there.
  fPortable->HelpButton().click();
  EXPECT_TRUE(fDialogs->Calls().empty());
  WriteFile(Program() / "tlh.chm", "Hilfe");
  fDialogs->AnswerOpenWith(true);
  fPortable->HelpButton().click();
  // A fatal check, since the next lines read the first call.
  ASSERT_EQ(fDialogs->Calls().size(), 1u);
  EXPECT_EQ(fDialogs->Calls()[0].Kind, test::TDialogCallKind::dcOpenWith);
  // Compared as paths, element by element, so a doubled separator in the text would make no
  // difference.
  EXPECT_EQ(fs::path(pl::Utf16ToUtf8(fDialogs->Calls()[0].Text)), Program() / "tlh.chm");
}

TEST_F(MainPortableTest, WebupdateAsksTheServerWithTheStoredProxy)
{
  // The folders below "www" mirror the path of the request, "/download/tasklore/tasklore.INF".
  fs::create_directories(TempDir() / "www" / "download" / "tasklore");
  // The offered version equals the running program's, which has to lead to the answer that there
  // is no newer one.
  WriteFile(TempDir() / "www" / "download" / "tasklore" / "tasklore.INF",
            "Version=" + pl::Utf16ToUtf8(kProgramVersion) + "\nNew=nichts\nFile=tasklore\n");
  auto server = test::StartHttpServer(QString::fromStdString((TempDir() / "www").string()));
  ASSERT_NE(server->Port(), 0);
  auto proxy = test::StartRecordingProxy(QString::fromStdString((TempDir() / "proxy.log").string()));
  ASSERT_NE(proxy->Port(), 0);
  Start();
  // The ini file's name is known after Start, and the settings have to be there before the click,
  // which makes the wizard use them. The ports are chosen at run time, so they can't be fixed in
  // the test.
  WriteIniString(u"Proxy", u"Proxy-Server", u"127.0.0.1", fData->IniFileName);
  WriteIniString(u"Proxy", u"Proxy-Port", pl::IntToStr(proxy->Port()), fData->IniFileName);
  fPortable->UpdateServer = server->Url().toStdU16String();

  QString status;
  OnModal<TWebUpdateWizard>([&status](TWebUpdateWizard& aWizard) {
    aWizard.next();
    // The answer arrives through the event loop, which WaitFor keeps running inside the modal
    // dialog. After a timeout the text is still empty, the wizard is closed all the same, and the
    // comparison after the click fails instead of the test hanging.
    WaitFor([&] { return !aWizard.CheckStatus().text().isEmpty(); });
    status = aWizard.CheckStatus().text();
    aWizard.reject();
  });
  Click("Webupdate");
  EXPECT_EQ(status.toStdU16String(), std::u16string(kWuNoNewVersion));
  // The request went through the stored proxy to the local server.
  const std::string records = ReadFile(TempDir() / "proxy.log");
  // Both ends are checked: the proxy's record shows that the request didn't go directly, the
  // server's output that the proxy passed it on.
  EXPECT_NE(records.find("/download/tasklore/tasklore.INF"), std::string::npos) << records;
  const QString request = QStringLiteral("GET /download/tasklore/tasklore.INF");
  EXPECT_NE(server->ErrorOutput({request}).indexOf(request), -1);
}

// The tables' open and close events, in order, while the object lives.
class TTableEvents {
 public:
  // Hooks both events of the four tables. The object keeps pointers to the event members, so the
  // data module has to outlive it.
  explicit TTableEvents(TdmMain& aData)
  {
    for (quill::TqvTable* table : {&aData.tbtodo(), &aData.TableNotes(), &aData.TableGruppe(), &aData.tableAdressen()}) {
      const std::u16string name = table->TableName();
      Chain(table->AfterClose, u"close " + name);
      Chain(table->AfterOpen, u"open " + name);
    }
  }
  // The installed handlers capture this object, so they have to be gone before it is. In the test
  // that happens before TearDown closes the tables.
  ~TTableEvents()
  {
    for (auto& [event, previous] : fPrevious)
      *event = previous;
  }
  std::vector<std::u16string> Events;

 private:
  // The handler found in the event keeps working and runs first, so an open or close it causes
  // itself is recorded before the outer one. If it throws, nothing is recorded for that event.
  void Chain(pl::TDataSetNotifyEvent& aEvent, std::u16string aText)
  {
    // Copied before the event is overwritten: one copy goes into the new handler, the other is
    // kept for the destructor.
    pl::TDataSetNotifyEvent previous = aEvent;
    fPrevious.emplace_back(&aEvent, previous);
    aEvent = [this, previous, aText](pl::TDataSet* aDataSet) {
      if (previous)
        previous(aDataSet);
      Events.push_back(aText);
    };
  }
  // Address of the hooked event and the handler it held before.
  std::vector<std::pair<pl::TDataSetNotifyEvent*, pl::TDataSetNotifyEvent>> fPrevious;
};

TEST_F(MainPortableTest, TheUSBButtonCopiesWithTheTablesClosedAndOpensThemAgainInOrder)
{
  // Executable, because the copy on the stick is later checked for the owner's execute bit.
  WriteFile(Program() / "tasklore", "Programm", 0755);
  WriteFile(Program() / "tasklore.rav", "Berichte");
  Start();
  AddTasks({u"eins", u"zwei"});
  // Written after Start, so the copy must come from the folder's current files and not from what
  // the window read earlier.
  WriteFile(Data() / "projekte.txt", "Haus\r\n");
  WriteIniString(u"Optionen", u"DaysUDue", u"3", fData->IniFileName);
  fs::create_directories(Data() / "Unterordner");
  const fs::path stick = TempDir() / "stick";
  const fs::path target = stick / "pelk.tasklore";
  fs::create_directories(target / "Data");
  // An older copy from an earlier setup, which has to be overwritten: "alt" becomes "Haus".
  WriteFile(target / "Data" / "projekte.txt", "alt");

  TTableEvents events(*fData);
  std::vector<std::string> statesAtStart;
  // Takes the states at the moment the start message appears, before any file is copied: four
  // tables, the database and the session, hence six entries.
  fDialogs->OnCall = [this, &statesAtStart](const test::TDialogCall& aCall) {
    if (aCall.Text.starts_with(kUsbStartText))
      for (bool active : {Tasks().Active(), fData->TableNotes().Active(), fData->TableGruppe().Active(),
                          fData->tableAdressen().Active(), fData->qvDatabase().GetActive(),
                          fData->qvSession1().GetActive()})
        statesAtStart.push_back(active ? "open" : "closed");
  };
  // Two answers in the order of the messages, the start and the success.
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);
  bool closed = false;
  OnModal<TfrmCreateUSBSetup>([&](TfrmCreateUSBSetup& aDialog) {
    // The temporary folder stands in for a drive, its path being the entry's data. Real drives may
    // be listed before it, so the last entry is chosen.
    aDialog.DriveBox().addItem(QStringLiteral("STICK"), QString::fromStdString(stick.string()));
    aDialog.DriveBox().setCurrentIndex(aDialog.DriveBox().count() - 1);
    // Enabled by hand, so the click works whatever drives the dialog found on this machine.
    aDialog.CreateButton().setEnabled(true);
    aDialog.CreateButton().click();
    // The copy runs inside the click and the script answers its messages, so the dialog has
    // already decided here whether to close.
    closed = !aDialog.isVisible();
  });
  fWindow->btnUSB().click();

  EXPECT_EQ(fDialogs->Messages(),
            std::vector<std::u16string>({kUsbStartText + U(target) + u"/" + kUsbStartTextEnd, kUsbSuccessText}));
  EXPECT_TRUE(closed);
  EXPECT_EQ(statesAtStart, std::vector<std::string>(6, "closed"));
  // Opening is not the mirror image of closing: "Adressen" closes last and opens first, but
  // "tasklore" closes third and opens last.
  EXPECT_EQ(events.Events,
            std::vector<std::u16string>({u"close Notizen", u"close Gruppe", u"close tasklore", u"close Adressen",
                                         u"open Adressen", u"open Notizen", u"open Gruppe", u"open tasklore"}));
  // Every file of the data folder, byte for byte; no subfolder.
  for (const fs::directory_entry& entry : fs::directory_iterator(Data())) {
    if (entry.is_directory())
      continue;
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(ReadFile(target / "Data" / entry.path().filename()), ReadFile(entry.path()));
  }
  // The loop compares what it finds in the data folder; these checks make sure that the table file
  // and the settings were among it.
  EXPECT_TRUE(fs::exists(target / "Data" / "tasklore.qv1"));
  EXPECT_TRUE(fs::exists(target / "Data" / "tasklore.ini"));
  EXPECT_FALSE(fs::exists(target / "Data" / "Unterordner"));
  EXPECT_EQ(ReadFile(target / "Data" / "projekte.txt"), "Haus\r\n");
  EXPECT_TRUE((fs::status(target / "tasklore").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The window works on the open tables again.
  EXPECT_EQ(ListedSubjects(), std::vector<std::u16string>({u"eins", u"zwei"}));
  // Adding a row and reading the list again shows that the tables can be written too, not just
  // read.
  AddTasks({u"drei"});
  EXPECT_EQ(ListedSubjects(), std::vector<std::u16string>({u"drei", u"eins", u"zwei"}));
}

TEST_F(MainPortableTest, AnEntryThatCannotBeCopiedMeansNoSuccessAndTheTablesOpenAgain)
{
  WriteFile(Program() / "tasklore", "Programm", 0755);
  WriteFile(Program() / "tasklore.rav", "Berichte");
  Start();
  AddTasks({u"eins"});
  // A link to a target that doesn't exist: the folder lists the entry, but there is nothing to
  // read, so copying it fails even when the test runs with full rights.
  fs::create_symlink(TempDir() / "nirgends", Data() / "verloren.txt");
  const fs::path stick = TempDir() / "stick";
  fs::create_directories(stick);
  fDialogs->AnswerMessage(TMessageKind::mkPlain, idOK);  // the start message
  bool open = false;
  OnModal<TfrmCreateUSBSetup>([&](TfrmCreateUSBSetup& aDialog) {
    aDialog.DriveBox().addItem(QStringLiteral("STICK"), QString::fromStdString(stick.string()));
    aDialog.DriveBox().setCurrentIndex(aDialog.DriveBox().count() - 1);
    aDialog.CreateButton().setEnabled(true);
    aDialog.CreateButton().click();
    open = aDialog.isVisible();
    // After a failure the dialog stays open, so the handler has to close it; otherwise the click
    // on the USB button would not return.
    aDialog.reject();
  });
  fWindow->btnUSB().click();
  // Only the start message: no success, and the dialog stayed open.
  EXPECT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_TRUE(open);
  for (quill::TqvTable* table : {&Tasks(), &fData->TableNotes(), &fData->TableGruppe(), &fData->tableAdressen()})
    EXPECT_TRUE(table->Active()) << pl::Utf16ToUtf8(table->TableName());
  EXPECT_EQ(ListedSubjects(), std::vector<std::u16string>({u"eins"}));
}

// The task table's BeforeClose posts what is pending, so copying the data
// onto a stick loses no edit.
TEST_F(MainPortableTest, APendingEditSurvivesTheUSBSetupsTableClose)
{
  Start();
  AddTasks({u"eins"});
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(std::u16string(u"{eins}")), pl::loNone));
  Tasks().Edit();
  Tasks().FieldByName(u"subject")->SetAsString(u"geändert");
  // No Post comes before this, so the new subject exists in the edit buffer alone when the tables
  // close.
  fData->CloseTables();
  fData->OpenTables();
  // The tables were opened anew, so the row is located again before its field is read.
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(std::u16string(u"{eins}")), pl::loNone));
  EXPECT_EQ(Tasks().FieldByName(u"subject")->GetAsString(), u"geändert");
}

TEST_F(MainPortableTest, F2EditsTheSelectedTaskInPlaceUnlessADeletionRuns)
{
  Start();
  AddTasks({u"eins", u"zwei"});
  fWindow->show();
  // The editor is recognised by the keyboard focus, which needs a window that is really on the
  // screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow.get()));
  TTodoListView& view = fWindow->todolist1();
  fWindow->todolist().SetItemIndex(1);

  // An editor open in the view is the focused line edit.
  auto editing = [] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; };
  // The same key goes to the same selected task twice, so the flag is the one difference between
  // the two results.
  fWindow->Deleting = true;
  QTest::keyClick(&view, Qt::Key_F2);
  EXPECT_FALSE(editing());
  fWindow->Deleting = false;
  QTest::keyClick(&view, Qt::Key_F2);
  ASSERT_TRUE(editing());
  // The editor is on the selected task's subject.
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  // Item 1, not the first, so an editor opened on the wrong row shows another subject.
  EXPECT_EQ(editor->text().toStdU16String(), fWindow->todolist().Items()[1].Subject());
}

TEST_F(MainPortableTest, DeactivatingTheWindowPostsThePendingEdit)
{
  Start();
  AddTasks({u"eins"});
  fWindow->show();
  fWindow->activateWindow();
  // The window has to be active first; without that, activating another one would not deactivate
  // it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(fWindow.get()));
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(std::u16string(u"{eins}")), pl::loNone));
  Tasks().Edit();
  Tasks().FieldByName(u"subject")->SetAsString(u"geändert");

  // A widget without a parent is a window of its own and can take the activation away.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  // The post may follow the activation change with a delay, so the table's return to browsing is
  // waited for.
  EXPECT_TRUE(WaitFor([this] { return Tasks().State() == pl::dsBrowse; }));
  // Stored: a fresh read of the row shows it.
  Tasks().Refresh();
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(std::u16string(u"{eins}")), pl::loNone));
  EXPECT_EQ(Tasks().FieldByName(u"subject")->GetAsString(), u"geändert");
}

// Helpers of the portable smoke test (tasklore_portable_smoke.sh), run as
// child tests of this program only when their environment variable is set:
//   TASKLORE_PORTABLE_LAYOUT=1     the main window as the program builds it,
//                                  on the settings of XDG_DATA_HOME (a
//                                  copy), shown; prints "PORTABLE <name>
//                                  <x> <y>" for the tabs "Aufgaben" and
//                                  "Info", the USB button and "Über..." on
//                                  the "Info" page and "Beenden", relative
//                                  to the window.
//   TASKLORE_PORTABLE_STICK=<dir>  the program folder is
//                                  TASKLORE_PORTABLE_PROGRAM; the window on
//                                  XDG_DATA_HOME gets a task "Portabel" and
//                                  its USB button copies everything onto
//                                  <dir>, which must succeed.
struct TPortableProgram {
  // The members are initialised in this order and each uses earlier ones, the same sequence as in
  // Start; moving one up would pass on a reference to an object not yet built. FormCreate is left
  // to the test.
  TdmMain Data;
  TfrmMain Window{Data};
  TTaskCommands Commands{Window};
  // Owned by its Qt parent, the window, and so not deleted here.
  TTaskFilterPage* Selection = new TTaskFilterPage(Window, &Window);
  TMainRibbon Ribbon{Window, Commands, *Selection};
  TMainPortable Portable{Window, Ribbon};
};

TEST(PortableChild, PrintsTheInfoPagePositions)
{
  if (!std::getenv("TASKLORE_PORTABLE_LAYOUT"))
    GTEST_SKIP() << "run by tasklore_portable_smoke.sh";
  TPortableProgram program;
  program.Window.FormCreate();
  program.Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&program.Window));
  auto print = [&program](const char* aName, QWidget& aWidget, QPoint aCentre) {
    // The centre is given in the widget's own coordinates and converted to the window's: (9, 9) in
    // a button placed at (100, 40) is printed as 109 49.
    const QPoint centre = aWidget.mapTo(&program.Window, aCentre);
    std::printf("PORTABLE %s %d %d\n", aName, centre.x(), centre.y());
  };
  QTabBar& tabs = program.Ribbon.Ribbon().Tabs();
  print("aufgaben", tabs, tabs.tabRect(0).center());
  print("info", tabs, tabs.tabRect(4).center());
  QToolButton* close = program.Ribbon.Button(QStringLiteral("Beenden"));
  ASSERT_NE(close, nullptr);
  print("beenden", *close, close->rect().center());
  // The USB and "Über..." buttons lie on this page, so it has to be shown before they are
  // measured.
  program.Ribbon.Ribbon().SetActivePage(4);
  // Gives the event loop time to lay out the new page; earlier the positions could still change.
  QTest::qWait(50);
  ASSERT_TRUE(program.Window.btnUSB().isVisible());
  print("usb", program.Window.btnUSB(), program.Window.btnUSB().rect().center());
  QToolButton* about = program.Ribbon.Button(QStringLiteral("Über..."));
  ASSERT_NE(about, nullptr);
  print("about", *about, about->rect().center());
  // Output into a pipe is buffered, so the lines are pushed out here for the script to read.
  std::fflush(stdout);
}

TEST(PortableChild, CopiesTheProgramOntoAStick)
{
  const char* stick = std::getenv("TASKLORE_PORTABLE_STICK");
  const char* folder = std::getenv("TASKLORE_PORTABLE_PROGRAM");
  if (!stick || !folder)
    GTEST_SKIP() << "run by tasklore_portable_smoke.sh";
  // Set before the window is built, and taken back after the inner block has destroyed it.
  SetProgramFolder(pl::Utf8ToUtf16(folder));
  test::TScriptedDialogs dialogs;
  {
    // Lives in an inner block, so the window is gone while the scripted dialogs still exist.
    TPortableProgram program;
    program.Window.FormCreate();
    ASSERT_TRUE(program.Window.DatabaseOpen());
    quill::TqvTable& tasks = program.Data.tbtodo();
    tasks.Append();
    tasks.FieldByName(u"key")->SetAsString(u"{Portabel}");
    tasks.FieldByName(u"subject")->SetAsString(u"Portabel");
    tasks.FieldByName(u"Complete")->SetAsBoolean(false);
    // No reload of the list is needed: the setup copies the stored tables, not what the window
    // shows.
    tasks.Post();
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    OnModal<TfrmCreateUSBSetup>([stick](TfrmCreateUSBSetup& aDialog) {
      aDialog.DriveBox().addItem(QStringLiteral("STICK"), QString::fromUtf8(stick));
      aDialog.DriveBox().setCurrentIndex(aDialog.DriveBox().count() - 1);
      aDialog.CreateButton().setEnabled(true);
      // The handler doesn't close the dialog, which closes by itself after a successful copy.
      aDialog.CreateButton().click();
    });
    program.Window.btnUSB().click();
    // A failed copy shows the start message alone, so the second message is the proof of success.
    ASSERT_EQ(dialogs.Messages().size(), 2u);
    EXPECT_EQ(dialogs.Messages()[1], kUsbSuccessText);
    program.Window.close();
  }
  SetProgramFolder(u"");
}

}  // namespace
}  // namespace MainPortable_test
}  // namespace tasklore
