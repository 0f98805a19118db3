// Reports and mail through the main window on the real engine: the ribbon's
// "Report" menu (preview, PDF, PDF by mail), "Aufgabe senden" and "E-Mail
// Einstellungen" with their application-menu actions, over the real task
// and notes tables as the selection page filters them, the report project
// found beside the program, and mails to a real SMTP server on 127.0.0.1.
// Label "real_engine".
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/MainReports.h"
#include "app/MainRibbon.h"
#include "app/TaskCommands.h"
#include "app/TaskFilterPage.h"
#include "app/ViewOptions.h"
#include "app/UDF/tools.h"
#include "app/controls/Ribbon.h"
#include "app/datamod.h"
#include "app/mail/EmailOptions.h"
#include "app/mail/EmailSend.h"
#include "app/mainform.h"
#include "app/report/Preview.h"
#include "app/report/ReportProject.h"
#include "app/tasklist/DBTodoList.h"
#include "engine/dataset/qvdbDatabase.h"
#include "engine/dataset/qvdbTable.h"
#include "platform/DateTime.h"
#include "platform/DbFields.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"
#include "tests/app/mail/SmtpTestServer.h"
#include "tests/app/support/OnModal.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace ReportsMail_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;

// The box text expected after a mail has gone out. SendSelectedTask takes it as its default, and
// the closed-port case checks that the box says something else.
constexpr char16_t kSuccess[] = u"Ihre Nachricht wurde erfolgreich versandt";

// The view is copied into an owning string first, because fromStdU16String takes a std::u16string
// and not a view.
QString Q(std::u16string_view aText)
{
  return QString::fromStdU16String(std::u16string(aText));
}

// Opened in binary mode so that the bytes compare exactly with a received attachment. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the external pdftotext, which must be on the PATH; the last argument "-" sends its text to
// standard output. If it cannot start, runs longer than 120 seconds or exits with an error, the
// result is empty, so a caller's comparison fails instead of the run hanging.
QString PdfText(const fs::path& aFile)
{
  QProcess process;
  process.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QString::fromStdString(aFile), "-"});
  if (!process.waitForFinished(120000) || process.exitCode() != 0)
    return {};
  return QString::fromUtf8(process.readAllStandardOutput());
}

// Collects the subjects in the order they appear and keeps duplicates, so the size of the result
// also serves as a row count. The pattern takes exactly three digits, matching the "%03d" in
// AddTasks; from a thousand tasks on it would cut the number short.
QStringList TaskSubjects(const QString& aText)
{
  QStringList subjects;
  QRegularExpression subject(QStringLiteral("Aufgabe \\d{3}"));
  for (auto match = subject.globalMatch(aText); match.hasNext();)
    subjects << match.next().captured();
  return subjects;
}

// Flattens the text operations of the pages into one list, page by page, skipping the other kinds
// of operation. Each operation stays one element, so contains() on the result compares a whole
// printed text and not a part of it.
QStringList PageTexts(const TReportPages& aPages)
{
  QStringList texts;
  for (const TReportPage& page : aPages.Pages)
    for (const TReportOp& op : page.Ops)
      if (op.Kind == TReportOp::TKind::rkText)
        texts << QString::fromStdU16String(op.Text);
  return texts;
}

// The mail's headers are an array of [name, value] pairs. The first pair whose name matches
// without regard to case wins; an absent header and an empty one both give an empty string.
QString Header(const QJsonObject& aMail, const QString& aName)
{
  for (const QJsonValue& pair : aMail[QStringLiteral("headers")].toArray())
    if (pair.toArray()[0].toString().compare(aName, Qt::CaseInsensitive) == 0)
      return pair.toArray()[1].toString();
  return {};
}

// A missing key or a value that is no array gives an empty list, because toArray() then returns an
// empty array.
QStringList Strings(const QJsonValue& aArray)
{
  QStringList result;
  for (const QJsonValue& value : aArray.toArray())
    result << value.toString();
  return result;
}

// Runs aAction on the preview once it is up, then closes it.
void OnPreview(std::function<void(TfrmPreview&)> aAction)
{
  // Must be called before the action that opens the preview, since that action does not return
  // until the dialog is closed. aAction is captured by value because the registered callback runs
  // after this function has returned.
  OnModal<TfrmPreview>([aAction](TfrmPreview& aPreview) {
    aAction(aPreview);
    aPreview.AdvGlowButton5->click();
  });
}

// The send dialog once it is up: the recipient typed, then "&E-Mail
// abschicken"; the composed text and the attachment label are kept.
struct TSent {
  // Text and label are copies taken before the send button is clicked, so they stay readable once
  // the dialog is gone.
  QString Text;
  QString Label;
  // Stays false when the dialog never appeared, just as when it showed no attachment.
  bool LabelVisible = false;
};
// Registers the handler and returns at once; the result is filled only when the dialog comes up.
// The shared pointer keeps it alive for both the handler and the caller, and callers that do not
// need it may drop it.
std::shared_ptr<TSent> OnSendDialog(const QString& aTo)
{
  auto sent = std::make_shared<TSent>();
  OnModal<Tfrmemailsend>([sent, aTo](Tfrmemailsend& aDialog) {
    sent->Text = aDialog.AdvMemo1->toPlainText();
    sent->Label = aDialog.LblAnlage->text();
    // isVisibleTo asks whether the label was hidden within the dialog, whatever the state of the
    // dialog itself.
    sent->LabelVisible = aDialog.LblAnlage->isVisibleTo(&aDialog);
    aDialog.AdvEdit1->setText(aTo);
    aDialog.btnSenden->click();
  });
  return sent;
}

// A printer that prints into PDF files (one per print, numbered from 1) and
// counts: no dialog, its copies as set.
class TPdfCountingPrinter : public TQtReportPrinter {
 public:
  // aCopiesSet receives every copy count set by the print command.
  TPdfCountingPrinter(fs::path aFolder, int aCopies, bool aPrinterCopies, int* aPrinted, std::vector<int>* aCopiesSet)
      : fFolder(std::move(aFolder)), fPrinterCopies(aPrinterCopies), fPrinted(aPrinted)
  {
    // The qualified call goes past the override below. That keeps the starting copy count out of
    // the record, and the override would write through fCopiesSet, which is still null here.
    TQtReportPrinter::SetCopies(aCopies);
    fCopiesSet = aCopiesSet;
  }
  // Stands for a print dialog that was accepted, so the print command goes on with the copies
  // given to the constructor.
  bool Setup(QWidget*) override { return true; }
  // Decides who multiplies: with true the preview prints once and leaves the copies to the
  // printer, with false it calls Print once per copy.
  bool PrinterMakesCopies() const override { return fPrinterCopies; }
  void SetCopies(int aCopies) override
  {
    fCopiesSet->push_back(aCopies);
    TQtReportPrinter::SetCopies(aCopies);
  }
  void Print(const TReportPages& aPages) override
  {
    // Counted before the name is built, so the first file is druck1.pdf and a later copy does not
    // overwrite an earlier one.
    ++*fPrinted;
    Printer().setOutputFormat(QPrinter::PdfFormat);
    Printer().setOutputFileName(QString::fromStdString(fFolder / ("druck" + std::to_string(*fPrinted) + ".pdf")));
    TQtReportPrinter::Print(aPages);
  }
 private:
  fs::path fFolder;
  bool fPrinterCopies;
  // Both pointers refer to variables of the test. The factory makes a new printer for a print
  // command, so the counts have to live outside it.
  int* fPrinted;
  std::vector<int>* fCopiesSet = nullptr;
};

// Builds the program's main window with its data, ribbon and reports over a temporary folder for
// each test. Start creates the objects in order of dependence and Stop takes them down in reverse;
// the helpers between them need a started fixture, because they reach through fData, fWindow and
// the rest without checking for null.
class ReportsMailTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    // The base goes first because the paths below are made from TempDir().
    quill::test::TempDirTest::SetUp();
    ::setenv("XDG_DATA_HOME", (TempDir() / "xdg").c_str(), 1);
    fs::create_directories(Program());
    // The report project lies beside the program, as installed.
    fs::copy_file(TASKLORE_REPORT_DIR "/tasklore.rav", Program() / "tasklore.rav");
    // Set before Start, so that the data module is created with the folder already in place; the
    // first test checks that its report project points there.
    SetProgramFolder(pl::Utf8ToUtf16(Program().string()));
    // Created before the window, so that scripted dialogs are already there while the program
    // starts.
    fDialogs = std::make_unique<TScriptedDialogs>();
    Start();
  }
  void TearDown() override
  {
    // The window closes while the scripted dialogs and the program folder still exist; the
    // temporary directory goes last.
    Stop();
    fDialogs.reset();
    // The folder is set through a free function and would outlast the fixture, so it is set back
    // here.
    SetProgramFolder(u"");
    quill::test::TempDirTest::TearDown();
  }
  fs::path Program() const { return TempDir() / "programm"; }
  // Read from the data module, so the tests write to the very settings file the program uses.
  // Valid only between Start and Stop.
  std::u16string Ini() const { return fData->IniFileName; }
  // Each object takes references to those made before it, which fixes the order. The ribbon and
  // the reports exist before FormCreate runs, and the view options are loaded only after the
  // database has opened.
  void Start()
  {
    fData = std::make_unique<TdmMain>();
    fWindow = std::make_unique<TfrmMain>(*fData);
    fCommands = std::make_unique<TTaskCommands>(*fWindow);
    // A plain pointer that the fixture does not delete: the page is given the window as its
    // parent. It must not be used after Stop.
    fPage = new TTaskFilterPage(*fWindow, fWindow.get());
    fCommands->ShowAllTasksSelection = [this] { fPage->ShowAllTasks(); };
    fRibbon = std::make_unique<TMainRibbon>(*fWindow, *fCommands, *fPage);
    fReports = std::make_unique<TMainReports>(*fWindow, *fRibbon);
    fWindow->FormCreate();
    // Inside a helper a failed ASSERT leaves only this function. As it is called from SetUp, the
    // fatal failure still keeps the test body from running.
    ASSERT_TRUE(fWindow->DatabaseOpen());
    fRibbon->ViewOptions().LoadViewOptions();
  }
  void Stop()
  {
    // Closed while the ribbon, commands and reports still exist; they are then released before the
    // window and the data they refer to. The null check covers a start that ended early.
    if (fWindow)
      fWindow->close();
    fReports.reset();
    fRibbon.reset();
    fCommands.reset();
    // The style sheet belongs to the application and not to the window, so it is cleared to keep
    // it from reaching the next test.
    qApp->setStyleSheet(QString());
    fWindow.reset();
    fData.reset();
  }
  quill::TqvTable& Tasks() const { return fData->tbtodo(); }

  // Tasks "Aufgabe 001" ... in one transaction: priority (n - 1) % 5, every
  // third completed, progress 10 * (n % 10), created 5.3.2026, due
  // 24.12.2026; then the list is reloaded.
  void AddTasks(int aCount)
  {
    // With a count of 0 no row is added, but the list is still reloaded; the first case of the
    // paging test relies on that.
    fData->qvDatabase().StartTransaction();
    for (int i = 0; i < aCount; ++i) {
      // The number runs on over several calls, so keys and subjects stay unique: AddTasks(1)
      // followed by AddTasks(40) gives 001 to 041.
      int n = ++fTaskCount;
      char subject[32];
      std::snprintf(subject, sizeof subject, "Aufgabe %03d", n);
      Tasks().Append();
      // The seventh task gets the key "{K7}", the form that SelectTask is called with.
      Tasks().FieldByName(u"key")->SetAsString(u"{K" + pl::IntToStr(n) + u"}");
      Tasks().FieldByName(u"subject")->SetAsString(pl::Utf8ToUtf16(subject));
      // The umlauts make the mail test notice a wrong encoding anywhere between the table and the
      // received text.
      Tasks().FieldByName(u"notes")->SetAsString(u"Notiz zu " + pl::IntToStr(n) + u": äöü");
      Tasks().FieldByName(u"creationDa")->SetAsDateTime(pl::EncodeDate(2026, 3, 5));
      Tasks().FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 12, 24));
      // Gives 0 to 4 in turn: tasks 2, 7 and 12 have priority 1, tasks 4 and 9 have priority 3.
      Tasks().FieldByName(u"Priority")->SetAsInteger((n - 1) % 5);
      // Starts again at every tenth task: task 9 has 90 and task 10 has 0.
      Tasks().FieldByName(u"Progress")->SetAsInteger(10 * (n % 10));
      Tasks().FieldByName(u"Complete")->SetAsBoolean(n % 3 == 0);
      Tasks().FieldByName(u"Projekt")->SetAsString(u"");
      Tasks().Post();
    }
    // Committed before the list is reloaded, so the reload sees the finished rows.
    fData->qvDatabase().Commit();
    fWindow->todolist().Reload();
  }
  // Selects the task with aKey in the list (the table follows).
  void SelectTask(const std::u16string& aKey)
  {
    // Searches the list and not the table, so a task hidden by the current filter is not found.
    TDBTodoList& list = fWindow->todolist();
    for (int i = 0; i < list.Items().Count(); ++i)
      if (list.Items()[i].DBKey() == aKey) {
        list.SetItemIndex(i);
        list.DoItemSelect(&list.Items()[i]);
        return;
      }
    // Not fatal: the test goes on with whatever was selected before, so later failures may only
    // follow from this one.
    ADD_FAILURE() << "no task " << pl::Utf16ToUtf8(aKey);
  }
  // The selection page's "Nach Priorität" with aPriority chosen.
  void FilterByPriority(int aPriority)
  {
    // The selection kind is chosen first, as on the page, because the combo box gets its meaning
    // from it.
    fPage->SelektionsGruppe().button(selPrioritaet)->click();
    QComboBox& box = fWindow->ComboBox1();
    box.setCurrentIndex(aPriority);
    // setCurrentIndex does not emit activated, which Qt sends only for a choice by the user, so
    // the signal is emitted by hand.
    emit box.activated(aPriority);
    // Makes sure that the table itself is filtered, since the reports are expected to follow this
    // filter. The box index doubles as the priority value: index 3 gives "priority=3".
    ASSERT_EQ(Tasks().Filter(), u"priority=" + pl::IntToStr(aPriority));
  }
  // Clicks the ribbon's "Report" and triggers the menu entry aCaption.
  void ReportMenu(const char16_t* aCaption)
  {
    // The result of a menu entry can be checked right after this helper: trigger() returns once
    // the dialogs it opened are closed. Dialog answers and OnPreview or OnSendDialog handlers must
    // therefore be set up before the call.
    fRibbon->Button(QStringLiteral("Report"))->click();
    QMenu& menu = fReports->ReportMenu();
    EXPECT_TRUE(menu.isVisible());
    for (QAction* action : menu.actions())
      if (action->text() == QString::fromUtf16(aCaption)) {
        // trigger() does not close a menu the way a mouse click does, so it is hidden before the
        // action opens a dialog.
        menu.hide();
        action->trigger();
        return;
      }
    ADD_FAILURE() << "no menu entry " << pl::Utf16ToUtf8(aCaption);
  }
  void Write(std::u16string_view aKey, std::u16string_view aValue)
  {
    WriteIniString(kEmailSection, aKey, aValue, Ini());
  }
  // Complete mail settings for the server on aPort.
  void Configure(int aPort, bool aCopy = false, bool aSignIn = false, std::u16string_view aPassword = u"geheim")
  {
    // Writes all seven values each time, so nothing is left over from an earlier configuration.
    // They count from the next mail on, without a restart of the fixture.
    Write(u"SMTP-Server", u"127.0.0.1");
    Write(u"SMTP-Port", pl::IntToStr(aPort));
    Write(u"Benutzername", u"anna");
    // The password is stored scrambled, as the settings dialog does it; written in plain it would
    // not come back as the password given.
    Write(u"passwort", ScrambleText(aPassword));
    Write(u"email", u"anna@example.org");
    Write(u"Kopie", aCopy ? u"1" : u"0");
    Write(u"Anmeldung", aSignIn ? u"1" : u"0");
  }
  // "Aufgabe senden" for the selected task to aTo; the box aResult is
  // expected.
  void SendSelectedTask(const QString& aTo, std::u16string_view aResult = kSuccess)
  {
    // A script of its own for this one send: its messages start empty, and the calls recorded in
    // fDialogs are not mixed with them.
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    // Registered before the click, which does not return until the send dialog and the result box
    // are closed.
    OnSendDialog(aTo);
    fRibbon->Button(QStringLiteral("Aufgabe senden"))->click();
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{std::u16string(aResult)});
  }

  std::unique_ptr<TScriptedDialogs> fDialogs;
  std::unique_ptr<TdmMain> fData;
  std::unique_ptr<TfrmMain> fWindow;
  std::unique_ptr<TTaskCommands> fCommands;
  // Not owned by the fixture, see Start.
  TTaskFilterPage* fPage = nullptr;
  std::unique_ptr<TMainRibbon> fRibbon;
  std::unique_ptr<TMainReports> fReports;
  // Number of the last task added; AddTasks raises it before use, so numbering begins at 1.
  int fTaskCount = 0;
};

TEST_F(ReportsMailTest, ReportMenuPreviewsAndWritesExactlyTheFilteredTasks)
{
  EXPECT_EQ(fData->RvProject1().ProjectFile(), (Program() / "tasklore.rav").u16string());
  AddTasks(12);
  // Of twelve tasks, 2, 7 and 12 have (n - 1) % 5 equal to 1.
  FilterByPriority(1);
  const QStringList filtered = {QStringLiteral("Aufgabe 002"), QStringLiteral("Aufgabe 007"),
                                QStringLiteral("Aufgabe 012")};

  // "Report drucken" from another page: the first page with the task list,
  // and the report menu with its three entries.
  fRibbon->Ribbon().SetActivePage(4);
  // Fatal, because the next line uses the pointer.
  ASSERT_NE(fRibbon->MenuAction(QStringLiteral("Report drucken")), nullptr);
  fRibbon->MenuAction(QStringLiteral("Report drucken"))->trigger();
  EXPECT_EQ(fRibbon->Ribbon().ActivePage(), 0);
  EXPECT_EQ(fRibbon->WorkBench().currentWidget(), &fRibbon->TaskPage());
  QMenu& menu = fReports->ReportMenu();
  EXPECT_TRUE(menu.isVisible());
  QStringList entries;
  for (QAction* action : menu.actions())
    entries << action->text();
  EXPECT_EQ(entries, (QStringList{Q(kReportMenuPreview), Q(kReportMenuPdf), Q(kReportMenuMail)}));
  menu.hide();

  // The preview: the filtered rows, the task table quiet meanwhile.
  QStringList texts;
  QString caption;
  bool quiet = false;
  OnPreview([&](TfrmPreview& aPreview) {
    texts = PageTexts(aPreview.Pages());
    caption = aPreview.windowTitle();
    // Read while the preview is open: the table must be quiet during the preview and active again
    // after it, which is checked once the menu call has returned.
    quiet = Tasks().ControlsDisabled();
  });
  ReportMenu(kReportMenuPreview);
  EXPECT_EQ(caption, QStringLiteral("Druckvorschau []"));
  EXPECT_EQ(TaskSubjects(texts.join(QLatin1Char(' '))), filtered);
  EXPECT_TRUE(quiet);
  EXPECT_FALSE(Tasks().ControlsDisabled());
  EXPECT_EQ(fWindow->todolist().Items().Count(), 3) << "the list keeps its filter";

  // "Aufgabenliste - PDF": the report the preview selected, into the chosen
  // file, which is opened.
  fs::path file = TempDir() / "liste.pdf";
  // The answers are queued in the order the program asks: first the file name, then the opening of
  // the finished PDF.
  fDialogs->AnswerSaveFile(file.u16string());
  fDialogs->AnswerOpenWith(true);
  ReportMenu(kReportMenuPdf);
  // Counts from the start of the test, so it also shows that the preview above asked nothing.
  ASSERT_EQ(fDialogs->Calls().size(), 2u);
  EXPECT_EQ(fDialogs->Calls()[0].File.Title, u"Aufgabenliste als PDF speichern");
  EXPECT_EQ(fDialogs->Calls()[1].Text, file.u16string());
  QString text = PdfText(file);
  EXPECT_EQ(TaskSubjects(text), filtered) << text.toStdString();

  // Cancelled: nothing written, nothing opened (the scripted dialogs fail
  // on an opening they were not told of).
  fs::path cancelled = TempDir() / "nicht.pdf";
  fDialogs->AnswerSaveFile(std::nullopt);
  ReportMenu(kReportMenuPdf);
  EXPECT_FALSE(fs::exists(cancelled));
  // One more call than before: the cancelled save dialog, with no opening after it.
  EXPECT_EQ(fDialogs->Calls().size(), 3u);

  // Without the project beside the program the preview shows the error
  // naming that file, and no pages.
  fs::remove(Program() / "tasklore.rav");
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  // Starts at -1 so that the 0 expected below proves that the preview came up and was asked.
  int pages = -1;
  OnPreview([&](TfrmPreview& aPreview) { pages = aPreview.Pages().PageCount(); });
  ReportMenu(kReportMenuPreview);
  EXPECT_EQ(pages, 0);
  ASSERT_EQ(fDialogs->Messages().size(), 1u);
  EXPECT_NE(fDialogs->Messages()[0].find((Program() / "tasklore.rav").u16string()), std::u16string::npos);
}

TEST_F(ReportsMailTest, PreviewFromTheRibbonPagesZoomHtmlAndPrinting)
{
  // A page holds 40 rows: 0 and 1 rows make one page, 41 two, 200 five.
  struct TCase {
    int Rows;
    int Pages;
  };
  // The row counts must rise, since AddTasks is given only the difference to the tasks already
  // there: 0, 1, 40 and 159 new rows.
  for (TCase c : {TCase{0, 1}, TCase{1, 1}, TCase{41, 2}, TCase{200, 5}}) {
    AddTasks(c.Rows - fTaskCount);
    // Enabled: first, previous, next, last.
    std::vector<std::vector<bool>> states;
    int count = 0;
    int subjects = 0;
    OnPreview([&](TfrmPreview& aPreview) {
      count = aPreview.Pages().PageCount();
      subjects = TaskSubjects(PageTexts(aPreview.Pages()).join(QLatin1Char(' '))).size();
      auto state = [&] {
        states.push_back({aPreview.BtnFirst->isEnabled(), aPreview.BtnPrev->isEnabled(),
                          aPreview.BtnNext->isEnabled(), aPreview.BtnLast->isEnabled()});
      };
      state();
      // Page 3 is a middle page only in the five-page case, where all four buttons must be
      // enabled. The shorter reports therefore record two states and the long one three.
      if (count >= 3) {
        aPreview.txtPage->setValue(3);
        state();
      }
      // On a single page this button is disabled and the click does nothing, so both recorded
      // states are the same.
      aPreview.BtnLast->click();
      state();
      EXPECT_EQ(aPreview.txtPage->value(), count);
    });
    ReportMenu(kReportMenuPreview);
    ASSERT_EQ(count, c.Pages) << c.Rows;
    EXPECT_EQ(subjects, c.Rows);
    using S = std::vector<bool>;
    if (c.Pages == 1)
      EXPECT_EQ(states, (std::vector<S>{S{false, false, false, false}, S{false, false, false, false}}));
    else if (c.Pages == 2)
      EXPECT_EQ(states, (std::vector<S>{S{false, false, true, true}, S{true, true, false, false}}));
    else
      EXPECT_EQ(states, (std::vector<S>{S{false, false, true, true}, S{true, true, true, true},
                                        S{true, true, false, false}}));
  }

  // With five pages: zoom steps and fit, HTML, a cancelled save, printing.
  fs::path html = TempDir() / "html" / "liste.html";
  fs::create_directories(html.parent_path());
  // Three answers for two clicks: the HTML file name and its opening, then the cancelled PDF save.
  // They are used up in this order.
  fDialogs->AnswerSaveFile(html.u16string());
  fDialogs->AnswerOpenWith(true);
  fDialogs->AnswerSaveFile(std::nullopt);
  std::vector<int> zooms;
  int fitted = 0;
  std::vector<int> printed(3, 0);
  std::vector<std::vector<int>> copiesSet(3);
  OnPreview([&](TfrmPreview& aPreview) {
    // One step up gives 110, two steps down 90. Twenty more steps of 10 would go below zero, so
    // the zoom has to stop at its lower limit of 10; the next button brings back 100.
    aPreview.AdvGlowButton8->click();
    zooms.push_back(aPreview.txtZoom->value());
    aPreview.AdvGlowButton7->click();
    aPreview.AdvGlowButton7->click();
    zooms.push_back(aPreview.txtZoom->value());
    for (int i = 0; i < 20; ++i)
      aPreview.AdvGlowButton7->click();
    zooms.push_back(aPreview.txtZoom->value());
    aPreview.AdvGlowButton12->click();
    zooms.push_back(aPreview.txtZoom->value());
    aPreview.AdvGlowButton13->click();
    fitted = aPreview.txtZoom->value();
    QWidget* page = aPreview.ScrollBox()->widget();
    // boundedTo takes the smaller width and the smaller height. If the result equals the page's
    // own size, the fitted page is no larger than the view in either direction.
    EXPECT_EQ(page->size().boundedTo(aPreview.ScrollBox()->maximumViewportSize()), page->size());

    aPreview.AdvGlowButton11->click();  // HTML
    aPreview.AdvGlowButton10->click();  // PDF, cancelled

    // 1 copy; 3 copies made by the program; 3 copies made by the printer.
    struct TPrint {
      int Copies;
      bool PrinterCopies;
    };
    const TPrint prints[] = {{1, false}, {3, false}, {3, true}};
    for (size_t i = 0; i < 3; ++i) {
      fs::path folder = TempDir() / ("druck" + std::to_string(i));
      fs::create_directories(folder);
      // The index and the folder are captured by value because the factory is kept in the preview
      // beyond this loop step; the counters are captured by reference so that the test can read
      // them later.
      aPreview.PrinterFactory = [&, i, folder]() -> std::unique_ptr<IReportPrinter> {
        return std::make_unique<TPdfCountingPrinter>(folder, prints[i].Copies, prints[i].PrinterCopies, &printed[i],
                                                     &copiesSet[i]);
      };
      aPreview.AdvGlowButton6->click();
    }
  });
  ReportMenu(kReportMenuPreview);
  EXPECT_EQ(zooms, (std::vector<int>{110, 90, 10, 100}));
  // The fitted zoom depends on the size of the window, so only the range is checked: above the
  // lower limit and below full size.
  EXPECT_GT(fitted, 10);
  EXPECT_LT(fitted, 100);

  // One HTML file per page, named by the rule; page 1 opened.
  for (int page = 1; page <= 5; ++page)
    EXPECT_TRUE(fs::exists(TempDir() / "html" / ("liste" + std::to_string(page) + ".html"))) << page;
  // The chosen name is only the pattern for the page files; no file is written under it.
  EXPECT_FALSE(fs::exists(html));
  EXPECT_FALSE(fs::exists(TempDir() / "html" / "liste6.html"));
  const auto& calls = fDialogs->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Text, (TempDir() / "html" / "liste1.html").u16string());
  EXPECT_EQ(calls[2].Kind, TDialogCallKind::dcSaveFile) << "the cancelled PDF: nothing opened";
  // Exactly the five page files, nothing else beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(TempDir() / "html"), fs::directory_iterator()), 5);

  // The second case prints three times because the program makes the copies. In the third the
  // printer makes them, so one print is enough.
  EXPECT_EQ(printed, (std::vector<int>{1, 3, 1}));
  // Before printing three times itself the program sets the printer to 1, otherwise 3 times 3
  // copies would come out. In the other two cases the count is left as it is.
  EXPECT_EQ(copiesSet, (std::vector<std::vector<int>>{{}, {1}, {}})) << "the program's copies print one each";
  // Every print is the whole list: five pages, 200 subjects.
  QString text = PdfText(TempDir() / "druck1" / "druck3.pdf");
  EXPECT_EQ(text.count(QLatin1Char('\f')), 5);
  EXPECT_EQ(TaskSubjects(text).size(), 200);
}

TEST_F(ReportsMailTest, TaskMailsFromTheRibbonArriveAsWritten)
{
  TSmtpTestServer server(TempDir());
  // Without a port there is no server to send to, so the test ends here.
  ASSERT_NE(server.Port(), 0);
  Configure(server.Port());
  AddTasks(5);

  // Every priority, open and completed ones (task 3 is completed), each
  // selected in the list and sent with "Aufgabe senden".
  const char16_t* priorities[] = {u"Sehr niedrig", u"niedrig", u"normal", u"hoch", u"Sehr hoch"};
  for (int n = 1; n <= 5; ++n) {
    SelectTask(u"{K" + pl::IntToStr(n) + u"}");
    SendSelectedTask(QStringLiteral("bob@example.org"));
    std::vector<QJsonObject> mails = server.Events(QStringLiteral("mail"));
    // The server keeps all mails of the test, so after the n-th send there are n of them and the
    // newest is at the back.
    ASSERT_EQ(mails.size(), static_cast<size_t>(n));
    const QJsonObject& mail = mails.back();
    QString subject = QString::asprintf("Aufgabe %03d", n);
    EXPECT_EQ(Header(mail, QStringLiteral("Subject")), QStringLiteral("Aufgabe: ") + subject);
    QJsonArray parts = mail[QStringLiteral("parts")].toArray();
    ASSERT_EQ(parts.size(), 1) << "a task mail carries no attachment";
    // The trailing line break is trimmed away, since it would add an empty last line to the split.
    // Both CRLF and LF are accepted as line ends.
    QStringList lines = parts[0].toObject()[QStringLiteral("text")].toString().trimmed().split(
        QRegularExpression(QStringLiteral("\r?\n")));
    QStringList expected = {QStringLiteral("Subjekt: ") + subject,
                            QStringLiteral("Datum: 05.03.2026"),
                            QStringLiteral("Fertigstellung bis: 24.12.2026"),
                            n == 3 ? QStringLiteral("Fertig gestellt?: Ja") : QStringLiteral("Fertig gestellt?: Nein"),
                            QStringLiteral("Beschreibung: Notiz zu %1: äöü").arg(n),
                            QStringLiteral("Fortschritt: %1%").arg(10 * n),
                            QStringLiteral("Priorität: ") + QString::fromUtf16(priorities[n - 1])};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(mail[QStringLiteral("from")].toString(), QStringLiteral("anna@example.org"));
    EXPECT_EQ(Strings(mail[QStringLiteral("rcpt")]), QStringList{QStringLiteral("bob@example.org")});
    EXPECT_EQ(Header(mail, QStringLiteral("To")), QStringLiteral("bob@example.org"));
  }

  // "Aufgabe als E-Mail versenden" from another page: the first page, and
  // with "Kopie" the own address in the envelope only.
  Configure(server.Port(), true);
  fRibbon->Ribbon().SetActivePage(2);
  {
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    // One name with an address in angle brackets and one bare address, separated by a comma; the
    // envelope must hold both as bare addresses.
    OnSendDialog(QStringLiteral("Bob Meier <bob@example.org>, carol@example.org"));
    fRibbon->MenuAction(QStringLiteral("Aufgabe als E-Mail versenden"))->trigger();
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{kSuccess});
  }
  EXPECT_EQ(fRibbon->Ribbon().ActivePage(), 0);
  QJsonObject mail = server.Events(QStringLiteral("mail")).back();
  // Task 5 is still the selected one from the loop above.
  EXPECT_EQ(Header(mail, QStringLiteral("Subject")), QStringLiteral("Aufgabe: Aufgabe 005"));
  // The sender's own address comes last in the envelope and may appear in no header but From,
  // which the loop below checks; so the recipients do not learn of the copy.
  EXPECT_EQ(Strings(mail[QStringLiteral("rcpt")]),
            (QStringList{QStringLiteral("bob@example.org"), QStringLiteral("carol@example.org"),
                         QStringLiteral("anna@example.org")}));
  for (const QJsonValue& pair : mail[QStringLiteral("headers")].toArray()) {
    QString name = pair.toArray()[0].toString().toLower();
    EXPECT_NE(name, QStringLiteral("bcc"));
    if (name != QStringLiteral("from"))
      EXPECT_FALSE(pair.toArray()[1].toString().contains(QStringLiteral("anna@"))) << name.toStdString();
  }

  // Sign-in: none with "Anmeldung" 0 though name and password are set; with
  // 1 the unscrambled password; a stored blank is sent empty.
  Configure(server.Port(), false, false, u"geheim");
  SendSelectedTask(QStringLiteral("bob@example.org"));
  // Covers the earlier mails of this test as well, as none of them asked for a sign-in.
  EXPECT_TRUE(server.Events(QStringLiteral("auth")).empty());
  Configure(server.Port(), false, true, u"geheim");
  SendSelectedTask(QStringLiteral("bob@example.org"));
  Configure(server.Port(), false, true, u"");
  SendSelectedTask(QStringLiteral("bob@example.org"));
  std::vector<QJsonObject> auths = server.Events(QStringLiteral("auth"));
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0][QStringLiteral("login")].toString(), QStringLiteral("anna"));
  EXPECT_EQ(auths[0][QStringLiteral("password")].toString(), QStringLiteral("geheim"));
  EXPECT_EQ(auths[1][QStringLiteral("password")].toString(), QString());

  // A subject with line breaks, stored in the real row, arrives as one
  // header line and forges no header.
  ASSERT_TRUE(Tasks().Locate(u"key", pl::Variant(std::u16string(u"{K5}")), pl::loNone));
  Tasks().Edit();
  Tasks().FieldByName(u"subject")->SetAsString(u"Erste\r\nBcc: eve@example.org\r\nX-Forged: 1");
  Tasks().Post();
  // The list holds its own items, so it is reloaded and the task selected again before the changed
  // subject is sent.
  fWindow->todolist().Reload();
  SelectTask(u"{K5}");
  Configure(server.Port());
  SendSelectedTask(QStringLiteral("bob@example.org"));
  mail = server.Events(QStringLiteral("mail")).back();
  EXPECT_EQ(mail[QStringLiteral("subject_lines")].toInt(), 1);
  // The line breaks are dropped without a replacement, which is why "Erste" and "Bcc:" run
  // together.
  EXPECT_EQ(Header(mail, QStringLiteral("Subject")), QStringLiteral("Aufgabe: ErsteBcc: eve@example.orgX-Forged: 1"));
  EXPECT_TRUE(Header(mail, QStringLiteral("X-Forged")).isEmpty());
  EXPECT_FALSE(Strings(mail[QStringLiteral("rcpt")]).contains(QStringLiteral("eve@example.org")));
}

TEST_F(ReportsMailTest, PdfOfTheFilteredListByMailFromTheRibbon)
{
  TSmtpTestServer server(TempDir());
  ASSERT_NE(server.Port(), 0);
  Configure(server.Port());
  AddTasks(10);
  FilterByPriority(3);
  // Priority 3 leaves tasks 4 and 9. The selected task gives the mail its subject, while the PDF
  // contains both.
  SelectTask(u"{K4}");

  fs::path file = TempDir() / "Aufgabenliste.pdf";
  // The file name is asked for first; the information box comes only after the mail has been sent.
  fDialogs->AnswerSaveFile(file.u16string());
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  std::shared_ptr<TSent> sent = OnSendDialog(QStringLiteral("bob@example.org"));
  ReportMenu(kReportMenuMail);
  EXPECT_EQ(fDialogs->Calls()[0].File.Filter, u"PDF|*.PDF");
  EXPECT_EQ(fDialogs->Messages(), std::vector<std::u16string>{kSuccess});
  EXPECT_EQ(sent->Label, Q(u"Anlage: " + file.u16string()));
  EXPECT_TRUE(sent->LabelVisible);
  EXPECT_EQ(TaskSubjects(PdfText(file)), (QStringList{QStringLiteral("Aufgabe 004"), QStringLiteral("Aufgabe 009")}));

  std::vector<QJsonObject> mails = server.Events(QStringLiteral("mail"));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Header(mails[0], QStringLiteral("Subject")), QStringLiteral("Aufgabe: Aufgabe 004"));
  QJsonArray parts = mails[0][QStringLiteral("parts")].toArray();
  // The first part is the text, the second the attachment.
  ASSERT_EQ(parts.size(), 2);
  QJsonObject attachment = parts[1].toObject();
  EXPECT_EQ(attachment[QStringLiteral("filename")].toString(), QStringLiteral("Aufgabenliste.pdf"));
  EXPECT_EQ(attachment[QStringLiteral("encoding")].toString().toLower(), QStringLiteral("base64"));
  // The server reports the decoded attachment as hex digits, so it can be compared byte for byte
  // with the file on disk.
  EXPECT_EQ(QByteArray::fromHex(attachment[QStringLiteral("hex")].toString().toLatin1()).toStdString(),
            ReadFile(file));

  // The preview's own mail button, in the preview opened from the ribbon.
  fs::path fromPreview = TempDir() / "Vorschau.pdf";
  fDialogs->AnswerSaveFile(fromPreview.u16string());
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  OnPreview([&](TfrmPreview& aPreview) {
    // Registered inside the preview's handler, just before the click that opens the send dialog on
    // top of the preview. OnPreview closes the preview afterwards.
    sent = OnSendDialog(QStringLiteral("carol@example.org"));
    aPreview.AdvGlowButton9->click();
  });
  ReportMenu(kReportMenuPreview);
  mails = server.Events(QStringLiteral("mail"));
  // The mail from the menu is still the first entry, so this one is at index 1.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(sent->Label, Q(u"Anlage: " + fromPreview.u16string()));
  EXPECT_EQ(Strings(mails[1][QStringLiteral("rcpt")]), QStringList{QStringLiteral("carol@example.org")});
  parts = mails[1][QStringLiteral("parts")].toArray();
  ASSERT_EQ(parts.size(), 2);
  EXPECT_EQ(QByteArray::fromHex(parts[1].toObject()[QStringLiteral("hex")].toString().toLatin1()).toStdString(),
            ReadFile(fromPreview));
  EXPECT_EQ(TaskSubjects(PdfText(fromPreview)),
            (QStringList{QStringLiteral("Aufgabe 004"), QStringLiteral("Aufgabe 009")}));
}

TEST_F(ReportsMailTest, MailSettingsFromTheMenuAndTheErrorPaths)
{
  TSmtpTestServer server(TempDir());
  ASSERT_NE(server.Port(), 0);
  AddTasks(1);
  SelectTask(u"{K1}");

  // No settings: "Aufgabe senden" asks for them first; cancelled, the box.
  fDialogs->AnswerMessage(TMessageKind::mkInformation, idOK);
  // Cancelling leaves the settings incomplete, so the send ends with the box checked below and no
  // send dialog opens.
  OnModal<TFrmEmail>([](TFrmEmail& aDialog) { aDialog.btnAbbrechen->click(); });
  fRibbon->Button(QStringLiteral("Aufgabe senden"))->click();
  EXPECT_EQ(fDialogs->Messages(), std::vector<std::u16string>{u"Die Angaben sind noch immer unvollständig"});

  // "E-Mail Einstellungen": the dialog over the settings file.
  int port = server.Port();
  OnModal<TFrmEmail>([port](TFrmEmail& aDialog) {
    EXPECT_EQ(aDialog.txtSmtpserver->text(), QString());
    aDialog.txtSmtpserver->setText(QStringLiteral("127.0.0.1"));
    aDialog.txtsmtpport->setText(QString::number(port));
    aDialog.txtbenutzername->setText(QStringLiteral("anna"));
    aDialog.txtPasswort->setText(QStringLiteral("geheim"));
    aDialog.txtemail->setText(QStringLiteral("anna@example.org"));
    aDialog.btnSpeichern->click();
  });
  fRibbon->MenuAction(QStringLiteral("E-Mail Einstellungen"))->trigger();
  // An empty result means that nothing is missing in the settings.
  EXPECT_EQ(CheckEmailSettings(Ini()), u"");
  // Opened only after the dialog has saved, so it reads what is now in the file.
  pl::TIniFile ini(Ini());
  EXPECT_EQ(ini.ReadString(kEmailSection, u"passwort", u""), ScrambleText(u"geheim"));
  EXPECT_NE(ini.ReadString(kEmailSection, u"passwort", u""), u"geheim");
  EXPECT_EQ(ReadEmailPassword(Ini()), u"geheim");
  // The button of the "Optionen" page opens the same dialog.
  QToolButton* settingsButton = fRibbon->Button(QStringLiteral("E-Mail Einstellungen"));
  ASSERT_NE(settingsButton, nullptr);
  EXPECT_TRUE(fRibbon->Ribbon().Pages().widget(2)->isAncestorOf(settingsButton));
  // Proves that the button opened the dialog; without it the expectation inside the handler could
  // be skipped unnoticed.
  bool settingsShown = false;
  OnModal<TFrmEmail>([&settingsShown](TFrmEmail& aDialog) {
    settingsShown = true;
    EXPECT_EQ(aDialog.txtSmtpserver->text(), QStringLiteral("127.0.0.1"));
    aDialog.btnAbbrechen->click();
  });
  settingsButton->click();
  EXPECT_TRUE(settingsShown);

  // An empty recipient: the box, the dialog stays (then cancelled).
  {
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    bool stays = false;
    OnModal<Tfrmemailsend>([&](Tfrmemailsend& aDialog) {
      // Blanks alone count as no recipient.
      aDialog.AdvEdit1->setText(QStringLiteral("  "));
      aDialog.btnSenden->click();
      // Read between the failed send and the cancel. The cancel is needed because the click that
      // opened the modal dialog would otherwise not return.
      stays = aDialog.isVisible();
      aDialog.btnAbbrechen->click();
    });
    fRibbon->Button(QStringLiteral("Aufgabe senden"))->click();
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"E-Mail Ziel Adresse fehlt"});
    EXPECT_TRUE(stays);
  }
  // A port that is no number: the conversion error before any connection,
  // the dialog stays.
  Write(u"SMTP-Port", u"25a");
  {
    TScriptedDialogs dialogs;
    // The conversion error comes as a plain box, unlike the other messages of this test, which are
    // information boxes.
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    bool stays = false;
    OnModal<Tfrmemailsend>([&](Tfrmemailsend& aDialog) {
      aDialog.AdvEdit1->setText(QStringLiteral("bob@example.org"));
      aDialog.btnSenden->click();
      stays = aDialog.isVisible();
      aDialog.btnAbbrechen->click();
    });
    fRibbon->Button(QStringLiteral("Aufgabe senden"))->click();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_NE(dialogs.Messages()[0].find(u"25a"), std::u16string::npos);
    EXPECT_TRUE(stays);
  }
  // Holds for both refused sends above: the recipient and the port are checked before anything
  // reaches the server.
  EXPECT_TRUE(server.Events(QStringLiteral("connect")).empty()) << "the server saw no connection";
  // A closed port: the error, no success box; the dialog closes.
  Write(u"SMTP-Port", pl::IntToStr(ClosedPort()));
  {
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    OnSendDialog(QStringLiteral("bob@example.org"));
    fRibbon->Button(QStringLiteral("Aufgabe senden"))->click();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_NE(dialogs.Messages()[0], kSuccess);
    // The leading letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(dialogs.Messages()[0].find(u"onnect"), std::u16string::npos);
  }
  // OnSendDialog does not cancel, so an open dialog here would mean that the send dialog had
  // stayed after the error.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ReportsMailTest, NotePreviewShowsOnlyTheCurrentNoteAndRestoresTheGroupFilter)
{
  quill::TqvTable& notes = fData->TableNotes();
  struct TNote {
    const char16_t* Title;
    const char16_t* Group;
    const char16_t* Text;
  };
  // Two notes in the group shown and one outside it: the preview has to leave out the other note
  // of the same group as well as the one from the other group.
  for (TNote n : {TNote{u"Einkauf", u"Allgemein", u"Milch\r\nBrot"},
                  TNote{u"Urlaub", u"Allgemein", u"Koffer packen und die <Pässe> suchen"},
                  TNote{u"Arbeit", u"Beruf", u"nicht in der Gruppe"}}) {
    notes.Append();
    notes.FieldByName(u"Titel")->SetAsString(n.Title);
    notes.FieldByName(u"Datum")->SetAsDateTime(pl::EncodeDate(2026, 5, 17));
    notes.FieldByName(u"Gruppe")->SetAsString(n.Group);
    notes.FieldByName(u"Notiz")->SetAsString(n.Text);
    notes.Post();
  }
  // The window has set this filter at start, so the third note is not visible although it was
  // posted.
  ASSERT_EQ(notes.Filter(), u"Gruppe='Allgemein'");
  notes.First();
  ASSERT_TRUE(notes.Locate(u"Titel", pl::Variant(std::u16string(u"Urlaub")), pl::loNone));

  QStringList texts;
  QString caption;
  bool quiet = false;
  OnPreview([&](TfrmPreview& aPreview) {
    texts = PageTexts(aPreview.Pages());
    caption = aPreview.windowTitle();
    quiet = notes.ControlsDisabled();
  });
  // The notes page's "Drucken".
  ASSERT_TRUE(fRibbon->Hooks.PrintNote);
  fRibbon->Hooks.PrintNote();
  EXPECT_EQ(caption, QStringLiteral("Druckvorschau [Notizen]"));
  EXPECT_TRUE(texts.contains(QStringLiteral("Urlaub")));
  // The angle brackets must be printed as they are and not be taken for markup.
  EXPECT_TRUE(texts.contains(QStringLiteral("Koffer packen und die <Pässe> suchen")));
  EXPECT_FALSE(texts.contains(QStringLiteral("Einkauf")));
  EXPECT_FALSE(texts.contains(QStringLiteral("Arbeit")));
  EXPECT_TRUE(quiet);
  // The preview narrows the table to one note, so the group's filter has to be back afterwards.
  // Walking the rows below shows that it is in force and not just stored: two of the three notes
  // remain.
  EXPECT_EQ(notes.Filter(), u"Gruppe='Allgemein'");
  EXPECT_TRUE(notes.Filtered());
  int count = 0;
  for (notes.First(); !notes.Eof(); notes.Next())
    ++count;
  EXPECT_EQ(count, 2);

  // A group without notes: an empty report, no error about the filter "ID=",
  // and the group's filter kept.
  notes.SetFilterText(u"Gruppe='Leer'");
  notes.SetFiltered(true);
  int pages = 0;
  OnPreview([&](TfrmPreview& aPreview) {
    pages = aPreview.Pages().PageCount();
    texts = PageTexts(aPreview.Pages());
  });
  fRibbon->Hooks.PrintNote();
  EXPECT_EQ(pages, 1);
  EXPECT_FALSE(texts.contains(QStringLiteral("Urlaub")));
  EXPECT_TRUE(fDialogs->Calls().empty()) << "no message";
  EXPECT_EQ(notes.Filter(), u"Gruppe='Leer'");

  // After a note preview "Aufgabenliste - PDF" still writes the task list,
  // not the notes of the group.
  notes.SetFilterText(u"Gruppe='Allgemein'");
  notes.SetFiltered(true);
  notes.First();
  // Nothing to check here: the preview only has to run, so that the notes report was the last one
  // used before the PDF.
  OnPreview([](TfrmPreview&) {});
  fRibbon->Hooks.PrintNote();
  AddTasks(2);
  fs::path file = TempDir() / "nach-notiz.pdf";
  fDialogs->AnswerSaveFile(file.u16string());
  fDialogs->AnswerOpenWith(true);
  ReportMenu(kReportMenuPdf);
  QString text = PdfText(file);
  // No priority filter is set in this test, so both tasks are expected.
  EXPECT_EQ(TaskSubjects(text), (QStringList{QStringLiteral("Aufgabe 001"), QStringLiteral("Aufgabe 002")}));
  EXPECT_FALSE(text.contains(QStringLiteral("Einkauf")));
}

}  // namespace
}  // namespace ReportsMail_test
}  // namespace tasklore::test
