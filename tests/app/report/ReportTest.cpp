// The report engine and the preview: reports hold exactly the rows their
// table shows, page breaks, the PDF and HTML writers, the preview's page
// and zoom commands, printing by the copies rule, and the note preview's
// filter.
#include <QApplication>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "app/report/Preview.h"
#include "app/report/ReportProject.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/report/ReportTestSupport.h"
#include "tests/app/support/OnModal.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace Report_test {
namespace {

namespace pl = quill::platform;
namespace fs = std::filesystem;

// Collects each "Aufgabe" followed by a blank and exactly three digits, in text order and with
// repeats kept, so a row printed twice shows up as one subject too many. The title "Aufgabenliste"
// does not match because no blank follows "Aufgabe".
QStringList TaskSubjects(const QString& aText)
{
  QStringList subjects;
  QRegularExpression subject(QStringLiteral("Aufgabe \\d{3}"));
  for (auto match = subject.globalMatch(aText); match.hasNext();)
    subjects << match.next().captured();
  return subjects;
}

// Every text of the pages, in order.
QStringList PageTexts(const TReportPages& aPages)
{
  QStringList texts;
  for (const TReportPage& page : aPages.Pages)
    for (const TReportOp& op : page.Ops)
      if (op.Kind == TReportOp::TKind::rkText)
        texts << QString::fromStdU16String(op.Text);
  return texts;
}

// GoogleTest builds a new fixture object for each test, so rows, filters and project settings in
// fData do not carry over from one test to the next.
class ReportTest : public quill::test::TempDirTest {
 protected:
  TReportFixture fData;
};

TEST_F(ReportTest, PdfOfAFilteredTaskListHoldsExactlyTheFilteredSubjects)
{
  fData.AddTasks(30);
  pl::TDataSet& tasks = fData.Tasks();
  // The test data repeats its priorities every five tasks, so priority 4 falls on tasks 5, 10, 15
  // and so on.
  tasks.SetFilterText(u"Priority=4");
  tasks.SetFiltered(true);
  // Moves to the second filtered row. On the first row the last check could not tell a kept
  // position from a table that was simply reset to its start.
  tasks.First();
  tasks.Next();
  std::u16string current = tasks.FieldByName(u"subject")->GetAsString();

  fs::path file = TempDir() / "liste.pdf";
  TScriptedDialogs dialogs;
  // The answers are queued before the call because ReportToPdf asks for them while it runs: first
  // the file name, then whether to open the result. Calls() records the dialogs in that same
  // order.
  dialogs.AnswerSaveFile(file.u16string());
  dialogs.AnswerOpenWith(true);
  fData.Project().SelectReport(u"Aufgabenliste");
  EXPECT_EQ(ReportToPdf(fData.Project()), file.u16string());
  EXPECT_EQ(dialogs.Calls()[0].File.Title, u"Aufgabenliste als PDF speichern");
  EXPECT_EQ(dialogs.Calls()[1].Text, file.u16string());

  QStringList expected;
  // Of 30 tasks this gives 005, 010, 015, 020, 025 and 030. Comparing whole lists checks the order
  // and the absence of other rows as well.
  for (int n = 5; n <= 30; n += 5)
    expected << QString::asprintf("Aufgabe %03d", n);
  QString text = PdfText(file);
  EXPECT_EQ(TaskSubjects(text), expected) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Aufgabenliste")));
  QProcess info;
  info.start(QStringLiteral("pdfinfo"), {QString::fromStdString(file)});
  // Waits up to two minutes for the external pdfinfo tool. If it cannot be started its output is
  // empty and the title check fails.
  info.waitForFinished(120000);
  EXPECT_TRUE(info.readAllStandardOutput().contains("Pelk Orbel Druckvorschau")) << "the writer's title";
  EXPECT_EQ(tasks.FieldByName(u"subject")->GetAsString(), current) << "the table keeps its row";
  SavePagePngs(file, QStringLiteral("report-filtered"));
}

TEST_F(ReportTest, NoRowsOnePageAndManyPages)
{
  struct TCase {
    int Rows;
    int Pages;
  };
  // A page holds 40 rows.
  int added = 0;
  // Rows are only ever added, so the cases must stay in ascending order. The steps add 0, 1, 39, 1
  // and 159 rows, and the 40 and 41 cases sit on either side of the page break. An empty table
  // still gives one page.
  for (TCase c : {TCase{0, 1}, TCase{1, 1}, TCase{40, 1}, TCase{41, 2}, TCase{200, 5}}) {
    fData.AddTasks(c.Rows - added);
    added = c.Rows;
    TReportPages pages = fData.Project().Execute();
    ASSERT_EQ(pages.PageCount(), c.Pages) << c.Rows;
    fs::path file = TempDir() / ("rows" + std::to_string(c.Rows) + ".pdf");
    WriteReportPdf(pages, file.u16string());
    QString text = PdfText(file);
    // The extracted text carries one form feed per page, so this counts the pages of the written
    // file and not those of the result in memory.
    EXPECT_EQ(text.count(QLatin1Char('\f')), c.Pages) << c.Rows;
    QStringList subjects = TaskSubjects(text);
    EXPECT_EQ(subjects.size(), c.Rows);
    // The list keeps repeats and the set drops them. Both having the expected size means no
    // subject was printed twice in place of another.
    EXPECT_EQ(QSet<QString>(subjects.begin(), subjects.end()).size(), c.Rows) << "each row once";
    // The last page's number equals the total, so "Seite 5 von 5" for 200 rows proves that the
    // total was known when the pages were numbered.
    EXPECT_TRUE(text.contains(QString::asprintf("Seite %d von %d", c.Pages, c.Pages))) << c.Rows;
    if (c.Rows == 200)
      SavePagePngs(file, QStringLiteral("report-200-rows"));
  }
}

TEST_F(ReportTest, ProjectErrorsAreReported)
{
  fData.Project().SelectReport(u"Gibtsnicht");
  EXPECT_THROW(fData.Project().Execute(), EReportError);
  fData.Project().SelectReport(u"Aufgabenliste");
  // The report name is valid again here, so what is left to refuse is the missing data set behind
  // the connection.
  fData.Project().SetConnection(u"Rvtbtodo", nullptr);
  EXPECT_THROW(fData.Project().Execute(), EReportError);
  fData.Project().SetProjectFile((TempDir() / "fehlt.rav").u16string());
  EXPECT_THROW(fData.Project().Execute(), EReportError);

  // The preview shows the error and goes on without pages, also when an
  // earlier run had some.
  fData.AddTasks(50);
  // Undoes the broken settings from above. With 50 rows at 40 to a page the next run must give two
  // pages.
  fData.Project().SetConnection(u"Rvtbtodo", &fData.Tasks());
  fData.Project().SetProjectFile(ReportProjectFileName());
  TScriptedDialogs dialogs;
  // Queued for the error message of the second Activate; the first run succeeds and shows no
  // message.
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  preview.Activate();
  ASSERT_EQ(preview.Pages().PageCount(), 2);
  // Stands on page 2 when the next run fails, so the preview has to cope with a current page that
  // no longer exists.
  preview.BtnLast->click();
  fData.Project().SetProjectFile((TempDir() / "fehlt.rav").u16string());
  preview.Activate();
  ASSERT_EQ(dialogs.Messages().size(), 1u);
  EXPECT_NE(dialogs.Messages()[0].find(u"fehlt.rav"), std::u16string::npos);
  EXPECT_EQ(preview.Pages().PageCount(), 0);
  EXPECT_FALSE(preview.BtnNext->isEnabled());
}

TEST_F(ReportTest, NavigationButtonsFollowThePage)
{
  // The defaulted comparison lets one EXPECT_EQ check all four buttons together.
  struct TState {
    bool First, Prev, Next, Last;
    bool operator==(const TState&) const = default;
  };
  auto state = [](TfrmPreview& aPreview) {
    return TState{aPreview.BtnFirst->isEnabled(), aPreview.BtnPrev->isEnabled(), aPreview.BtnNext->isEnabled(),
                  aPreview.BtnLast->isEnabled()};
  };
  const TState kNone{false, false, false, false}, kAtFirst{false, false, true, true},
      kBetween{true, true, true, true}, kAtLast{true, true, false, false};
  int added = 0;
  for (auto [rows, pages] : {std::pair{1, 1}, std::pair{41, 2}, std::pair{200, 5}}) {
    fData.AddTasks(rows - added);
    added = rows;
    TfrmPreview preview(fData.Project());
    preview.SetReportName(u"Aufgabenliste");
    // Showing the window is what runs the report here; the page count is read directly afterwards
    // without another call.
    preview.show();
    ASSERT_EQ(preview.Pages().PageCount(), pages);
    EXPECT_EQ(preview.txtPage->maximum(), pages);
    EXPECT_EQ(preview.CurrentPage(), 1);
    EXPECT_EQ(state(preview), pages < 2 ? kNone : kAtFirst) << pages;
    if (pages < 2)
      continue;
    preview.BtnLast->click();
    EXPECT_EQ(preview.CurrentPage(), pages);
    EXPECT_EQ(preview.txtPage->value(), pages);
    EXPECT_EQ(state(preview), kAtLast);
    preview.BtnPrev->click();
    EXPECT_EQ(preview.CurrentPage(), pages - 1);
    // Going back from the last of two pages lands on page 1, from the last of five on page 4,
    // which has neighbours on both sides.
    EXPECT_EQ(state(preview), pages > 2 ? kBetween : kAtFirst);
    // Entering a number in the page box must turn the page just as the buttons do.
    preview.txtPage->setValue(2);
    EXPECT_EQ(preview.CurrentPage(), 2);
    preview.BtnFirst->click();
    EXPECT_EQ(state(preview), kAtFirst);
    preview.BtnNext->click();
    EXPECT_EQ(preview.CurrentPage(), 2);
    // Page 3 exists only in the five-page case. With two pages the spin box would limit the value
    // to its maximum of 2.
    if (pages == 5) {
      preview.txtPage->setValue(3);
      EXPECT_EQ(state(preview), kBetween);
    }
  }
}

TEST_F(ReportTest, ZoomStepsHundredAndFit)
{
  fData.AddTasks(5);
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  preview.resize(900, 700);
  preview.show();
  EXPECT_EQ(preview.txtZoom->value(), 100);
  // Kept as the reference size for 100 percent; later sizes are compared with it.
  QSize at100 = preview.ScrollBox()->widget()->size();
  preview.AdvGlowButton8->click();
  EXPECT_EQ(preview.Zoom(), 110);
  EXPECT_EQ(preview.txtZoom->value(), 110);
  // Two pixels of tolerance leave room for rounding the scaled page to whole pixels.
  EXPECT_NEAR(preview.ScrollBox()->widget()->width(), at100.width() * 1.1, 2);
  // Ten clicks bring 110 down to 10. The other ten must change nothing, so the zoom never reaches
  // zero.
  for (int i = 0; i < 20; ++i)
    preview.AdvGlowButton7->click();
  EXPECT_EQ(preview.Zoom(), 10) << "not below one step";
  preview.txtZoom->setValue(250);
  EXPECT_EQ(preview.Zoom(), 250);
  preview.AdvGlowButton12->click();
  EXPECT_EQ(preview.Zoom(), 100);
  // Compared exactly, because returning to 100 must not leave rounding from earlier zoom steps
  // behind.
  EXPECT_EQ(preview.ScrollBox()->widget()->size(), at100);

  // Portrait: the whole page fits, one side filling the view.
  preview.AdvGlowButton13->click();
  // The size the viewport has when no scroll bars are shown, which is the space a fitted page can
  // use.
  QSize view = preview.ScrollBox()->maximumViewportSize();
  QSize page = preview.ScrollBox()->widget()->size();
  EXPECT_LE(page.width(), view.width());
  EXPECT_LE(page.height(), view.height());
  // Both differences are zero or negative at this point, and the larger one belongs to the side
  // that limits the fit. For example, a page 300 pixels narrower and 1 pixel lower than the view
  // gives -1, which passes; a page that is too small on both sides fails.
  EXPECT_GE(std::max(page.width() - view.width(), page.height() - view.height()), -2);
  // The fitted zoom may be a fraction while the spin box holds whole numbers, so it shows the
  // rounded value.
  EXPECT_EQ(preview.txtZoom->value(), static_cast<int>(std::lround(preview.Zoom())));

  // The caption and the pager's size.
  EXPECT_EQ(preview.windowTitle(), QStringLiteral("Druckvorschau []"));
  preview.resize(800, 600);
  // The pager is 16 pixels smaller than the window both ways: 800 - 16 = 784 and 600 - 16 = 584.
  EXPECT_EQ(preview.Pager()->size(), QSize(784, 584));
}

TEST_F(ReportTest, LandscapeFitFillsTheWidth)
{
  // A project whose task list is printed across the page.
  std::ifstream in(pl::Utf16ToUtf8(fData.Project().ProjectFile()));
  std::stringstream text;
  text << in.rdbuf();
  std::string project = text.str();
  // 12 is the length of "Querformat=0", and only the first occurrence is changed. If the entry is
  // absent, find gives npos and replace throws, so the test cannot go on with an unchanged
  // project.
  project.replace(project.find("Querformat=0"), 12, "Querformat=1");
  fs::path file = TempDir() / "quer.rav";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // project is pointed at the file.
  std::ofstream(file) << project;
  fData.Project().SetProjectFile(file.u16string());
  fData.AddTasks(3);
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  // A window taller than it is wide makes the width the limiting side for a landscape page, which
  // is why only the width is compared below.
  preview.resize(700, 900);
  preview.show();
  ASSERT_TRUE(preview.Pages().Landscape());
  preview.ZoomFit();
  QSize view = preview.ScrollBox()->maximumViewportSize();
  EXPECT_NEAR(preview.ScrollBox()->widget()->width(), view.width(), 2);
}

TEST_F(ReportTest, HtmlWritesOnePageFilePerPageAndOpensTheFirst)
{
  // The page number goes in front of the extension. In the second name the only dot belongs to the
  // directory, so the number is put at the end.
  EXPECT_EQ(HtmlPageFileName(u"/d/liste.html", 1), u"/d/liste1.html");
  EXPECT_EQ(HtmlPageFileName(u"/d.x/liste", 12), u"/d.x/liste12");
  fData.AddTasks(41);
  // Row 42 falls on the second page, so its subject is looked for in the second file. It holds the
  // characters that HTML needs escaped: angle brackets, ampersand and quotes.
  fData.Tasks().Append();
  fData.Tasks().FieldByName(u"subject")->SetAsString(u"<b>Tom & \"Jerry\"</b>");
  fData.Tasks().Post();
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  preview.show();
  ASSERT_EQ(preview.Pages().PageCount(), 2);

  fs::path name = TempDir() / "bericht.html";
  TScriptedDialogs dialogs;
  dialogs.AnswerSaveFile(name.u16string());
  dialogs.AnswerOpenWith(true);
  preview.AdvGlowButton11->click();
  EXPECT_EQ(dialogs.Calls()[0].File.Title, u"Als HTML Seite speichern");
  EXPECT_EQ(dialogs.Calls()[0].File.Filter, u"HTML Pages|*.html");
  // The file offered for opening is that of page 1 and not the name typed in the dialog, which is
  // never written itself.
  EXPECT_EQ(dialogs.Calls()[1].Text, (TempDir() / "bericht1.html").u16string());
  EXPECT_TRUE(fs::exists(TempDir() / "bericht1.html"));
  EXPECT_TRUE(fs::exists(TempDir() / "bericht2.html"));
  EXPECT_FALSE(fs::exists(TempDir() / "bericht3.html"));
  EXPECT_FALSE(fs::exists(name));
  std::ifstream in(TempDir() / "bericht2.html");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;"), std::string::npos);
  // Holds for the whole file, so the check also relies on the writer using no plain b tag for its
  // own layout.
  EXPECT_EQ(text.str().find("<b>"), std::string::npos);
}

TEST_F(ReportTest, CancelledSaveWritesAndOpensNothing)
{
  fData.AddTasks(3);
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  preview.show();
  TScriptedDialogs dialogs;
  for (QPushButton* button : {preview.AdvGlowButton10, preview.AdvGlowButton11, preview.AdvGlowButton9}) {
    // An empty optional stands for a dialog the user cancelled. One answer is queued for each
    // click.
    dialogs.AnswerSaveFile(std::nullopt);
    button->click();
  }
  dialogs.AnswerSaveFile(std::nullopt);
  EXPECT_EQ(ReportToPdf(fData.Project()), u"");
  // Three buttons and one direct call make four save dialogs. A fifth call would mean that
  // something was asked after a cancel.
  EXPECT_EQ(dialogs.Calls().size(), 4u);
  EXPECT_TRUE(fs::is_empty(TempDir()));

  // Back from a dialog the window runs its report again.
  fData.AddTasks(40);
  dialogs.AnswerSaveFile(std::nullopt);
  preview.AdvGlowButton10->click();
  EXPECT_EQ(preview.Pages().PageCount(), 2);
  EXPECT_EQ(preview.txtPage->maximum(), 2);
}

// Stands in for a real printer: its public fields set the answers given to the print code and
// record what that code did.
class TCountingPrinter : public IReportPrinter {
 public:
  bool Confirm = true;
  int Asked = 1;
  bool MakesCopies = false;
  int Printed = 0;
  // Every value passed to SetCopies, in order. An empty list means the printer's copies setting
  // was left alone.
  std::vector<int> CopiesSet;
  // Must point to a counter that outlives the printing. It is needed when the preview owns the
  // printer and Printed can no longer be read.
  int* PrintedSink = nullptr;  // counts on after the printer is freed

  bool Setup(QWidget*) override { return Confirm; }
  int Copies() const override { return Asked; }
  // Only records the value. Copies() goes on returning Asked, so a caller has to read the number
  // wanted before it sets another.
  void SetCopies(int aCopies) override { CopiesSet.push_back(aCopies); }
  bool PrinterMakesCopies() const override { return MakesCopies; }
  void Print(const TReportPages& aPages) override
  {
    EXPECT_GT(aPages.PageCount(), 0);
    ++Printed;
    if (PrintedSink)
      ++*PrintedSink;
  }
};

TEST_F(ReportTest, PrintingFollowsTheCopiesRule)
{
  struct TCase {
    int Copies;
    bool PrinterMakesCopies;
    int Printed;
    std::vector<int> CopiesSet;
  };
  fData.AddTasks(3);
  TReportPages pages = fData.Project().Execute();
  // Three copies on a printer that cannot repeat pages itself mean three print runs with its own
  // setting put to 1, so the copies do not multiply. A printer that makes copies gets one run and
  // keeps its setting, and a single copy needs no change either way.
  for (const TCase& c : {TCase{1, false, 1, {}}, TCase{3, false, 3, {1}}, TCase{1, true, 1, {}},
                         TCase{3, true, 1, {}}}) {
    TCountingPrinter printer;
    printer.Asked = c.Copies;
    printer.MakesCopies = c.PrinterMakesCopies;
    PrintReport(pages, printer, nullptr);
    EXPECT_EQ(printer.Printed, c.Printed) << c.Copies << c.PrinterMakesCopies;
    EXPECT_EQ(printer.CopiesSet, c.CopiesSet);
  }
  TCountingPrinter cancelled;
  // Setup returning false means the user cancelled the print dialog. Nothing may be printed then,
  // even though three copies were asked for.
  cancelled.Confirm = false;
  cancelled.Asked = 3;
  PrintReport(pages, cancelled, nullptr);
  EXPECT_EQ(cancelled.Printed, 0);

  // The preview's print button prints its pages through its printer.
  TfrmPreview preview(fData.Project());
  preview.SetReportName(u"Aufgabenliste");
  int printed = 0;
  // Replaces the preview's printer before the button is used, so no real print dialog or device is
  // involved.
  preview.PrinterFactory = [&printed] {
    auto counting = std::make_unique<TCountingPrinter>();
    counting->Asked = 2;
    counting->PrintedSink = &printed;
    return counting;
  };
  preview.show();
  preview.AdvGlowButton6->click();
  // Two copies were asked for and MakesCopies is false by default, so the same pages are printed
  // twice.
  EXPECT_EQ(printed, 2);
}

TEST_F(ReportTest, QPrinterIntoAPdfFile)
{
  fData.AddTasks(45);
  TReportPages pages = fData.Project().Execute();
  TQtReportPrinter printer;
  fs::path file = TempDir() / "gedruckt.pdf";
  // Sends the Qt printer's output to a file. Print is called directly, without Setup, so no dialog
  // comes up.
  printer.Printer().setOutputFormat(QPrinter::PdfFormat);
  printer.Printer().setOutputFileName(QString::fromStdString(file));
  printer.Print(pages);
  QString text = PdfText(file);
  EXPECT_EQ(TaskSubjects(text).size(), 45);
  EXPECT_EQ(text.count(QLatin1Char('\f')), 2);
}

// Runs aAction on the preview once it is up modally, then closes it.
void OnPreview(std::function<void(TfrmPreview&)> aAction)
{
  // The action is captured by copy because it runs only later, when the modal preview is up and
  // this function has already returned. Tests must therefore call OnPreview before the call that
  // opens the preview.
  OnModal<TfrmPreview>([aAction](TfrmPreview& aPreview) {
    aAction(aPreview);
    // Without this click the modal call in the test would not come back.
    aPreview.AdvGlowButton5->click();
  });
}

TEST_F(ReportTest, TaskListPreviewShowsTheFilteredRowsWithTheTableQuiet)
{
  fData.AddTasks(12);
  fData.Tasks().SetFilterText(u"Priority=1");
  fData.Tasks().SetFiltered(true);
  QStringList texts;
  QString caption;
  bool quiet = false;
  // Everything needed is copied out while the preview is open, since the window and its pages
  // belong to the call below. The state of the table's controls can also only be seen at this
  // moment.
  OnPreview([&](TfrmPreview& aPreview) {
    texts = PageTexts(aPreview.Pages());
    caption = aPreview.windowTitle();
    quiet = fData.Tasks().ControlsDisabled();
  });
  PreviewTaskList(fData.Project(), fData.Tasks(), {});
  EXPECT_EQ(caption, QStringLiteral("Druckvorschau []"));
  EXPECT_EQ(TaskSubjects(texts.join(QLatin1Char(' '))),
            (QStringList{QStringLiteral("Aufgabe 002"), QStringLiteral("Aufgabe 007"), QStringLiteral("Aufgabe 012")}));
  EXPECT_TRUE(quiet) << "the task table's controls are disabled during the preview";
  EXPECT_FALSE(fData.Tasks().ControlsDisabled());
}

TEST_F(ReportTest, NotePreviewShowsOnlyTheCurrentNoteAndRestoresTheFilter)
{
  fData.AddNote(u"Einkauf", u"Allgemein", u"Milch\r\nBrot");
  fData.AddNote(u"Urlaub", u"Allgemein", u"Koffer packen und die <Pässe> suchen");
  fData.AddNote(u"Arbeit", u"Beruf", u"nicht in der Gruppe");
  pl::TDataSet& notes = fData.Notes();
  // The filter is set beforehand so that the test can see both that the preview narrows it further
  // and that it is put back.
  notes.SetFilterText(u"Gruppe='Allgemein'");
  notes.SetFiltered(true);
  notes.First();
  // Makes the second note of the group the current one, so a preview that just took the first row
  // would fail.
  notes.Next();
  ASSERT_EQ(notes.FieldByName(u"Titel")->GetAsString(), u"Urlaub");

  QStringList texts;
  QString caption;
  fs::path pdf = TempDir() / "notiz.pdf";
  OnPreview([&](TfrmPreview& aPreview) {
    texts = PageTexts(aPreview.Pages());
    caption = aPreview.windowTitle();
    WriteReportPdf(aPreview.Pages(), pdf.u16string());
  });
  PreviewNote(fData.Project(), notes, {});
  SavePagePngs(pdf, QStringLiteral("report-note"));

  EXPECT_EQ(caption, QStringLiteral("Druckvorschau [Notizen]"));
  // The list is searched for whole texts, so the note's line must come out in one piece with its
  // angle brackets and umlaut unchanged.
  EXPECT_TRUE(texts.contains(QStringLiteral("Urlaub")));
  EXPECT_TRUE(texts.contains(QStringLiteral("Koffer packen und die <Pässe> suchen")));
  // "Einkauf" passes the group filter and is left out only because it is not the current note;
  // "Arbeit" is kept out by the group already.
  EXPECT_FALSE(texts.contains(QStringLiteral("Einkauf")));
  EXPECT_FALSE(texts.contains(QStringLiteral("Arbeit")));
  EXPECT_EQ(notes.Filter(), u"Gruppe='Allgemein'");
  EXPECT_TRUE(notes.Filtered());
  int count = 0;
  // Walking the table shows that the restored filter really takes effect and not just that its
  // text is back: two of the three notes are in the group.
  for (notes.First(); !notes.Eof(); notes.Next())
    ++count;
  EXPECT_EQ(count, 2);
}

TEST_F(ReportTest, LongNotesWrapAndContinueOnTheNextPage)
{
  std::u16string text;
  // Numbers from 1001 to 1060 give 60 different lines, so each can be counted on its own.
  for (int i = 1; i <= 60; ++i)
    text += u"Zeile " + pl::IntToStr(1000 + i) + u"\r\n";
  // Sixty words, about 410 characters without a line break, which is too long for one printed
  // line.
  std::u16string longLine;
  for (int i = 0; i < 60; ++i)
    longLine += u"Wort" + pl::IntToStr(i) + u" ";
  text += longLine;
  fData.AddNote(u"Lang", u"Allgemein", text);
  fData.Project().SelectReport(u"vNotizen");
  TReportPages pages = fData.Project().Execute();
  ASSERT_EQ(pages.PageCount(), 2);
  QStringList texts = PageTexts(pages);
  // A count of exactly one shows that no line was lost or repeated where the note moves to the
  // second page.
  for (int i = 1; i <= 60; ++i)
    EXPECT_EQ(texts.count(QStringLiteral("Zeile %1").arg(1000 + i)), 1) << i;
  // The long line is broken at blanks into pieces that fit the page width.
  QStringList pieces = texts.filter(QStringLiteral("Wort"));
  EXPECT_GE(pieces.size(), 2);
  // Joined with blanks they give the line again: no word was cut.
  EXPECT_EQ(pieces.join(QLatin1Char(' ')).simplified(), QString::fromStdU16String(longLine).simplified());
}

// The fill rectangles of a page (the green bars).
std::vector<const TReportOp*> Bars(const TReportPage& aPage)
{
  std::vector<const TReportOp*> bars;
  for (const TReportOp& op : aPage.Ops)
    if (op.Kind == TReportOp::TKind::rkRect && op.Fill.isValid())
      bars.push_back(&op);
  return bars;
}

TEST_F(ReportTest, ComponentsShadeEverySecondRowAndDrawThePicture)
{
  // The shipped task list: a bar under rows 2, 4, ... of each page, each
  // at its row's height and behind its texts.
  fData.AddTasks(45);
  fData.Project().SelectReport(u"Aufgabenliste");
  TReportPages pages = fData.Project().Execute();
  ASSERT_EQ(pages.PageCount(), 2);
  std::vector<const TReportOp*> bars = Bars(pages.Pages[0]);
  ASSERT_EQ(bars.size(), 20u) << "40 rows on page 1";
  EXPECT_EQ(Bars(pages.Pages[1]).size(), 2u) << "rows 41-45 are the data rows 40-44: bars under 41 and 43";
  for (const TReportOp* bar : bars) {
    EXPECT_EQ(bar->Fill, kGreenBarColour);
    EXPECT_FALSE(bar->Frame);
  }
  // Looks at page 1 only and gives null when the subject is not there, so the result must be
  // checked or known to exist.
  auto rowText = [&](const QString& aSubject) -> const TReportOp* {
    for (const TReportOp& op : pages.Pages[0].Ops)
      if (op.Kind == TReportOp::TKind::rkText && QString::fromStdU16String(op.Text) == aSubject)
        return &op;
    return nullptr;
  };
  const TReportOp* second = rowText(QStringLiteral("Aufgabe 002"));
  ASSERT_NE(second, nullptr);
  EXPECT_DOUBLE_EQ(bars[0]->Y, second->Y);
  // The pointer differences are positions in the page's list of operations. An earlier position is
  // drawn first, so the bar does not cover the text.
  EXPECT_LT(bars[0] - pages.Pages[0].Ops.data(), second - pages.Pages[0].Ops.data()) << "drawn first";
  EXPECT_DOUBLE_EQ(bars[1]->Y, rowText(QStringLiteral("Aufgabe 004"))->Y);

  // A project of its own: a JPEG picture beside it on every page.
  QImage logo(40, 20, QImage::Format_RGB32);
  logo.fill(QColor(200, 30, 30));
  ASSERT_TRUE(logo.save(QString::fromStdString(TempDir() / "logo.jpg"), "JPEG"));
  ASSERT_TRUE(logo.save(QString::fromStdString(TempDir() / "logo.png"), "PNG"));
  // Writes a small project whose [Liste] section ends with the given lines. The file is
  // overwritten on each call, and setting its name again follows once the stream has closed.
  auto project = [&](const std::string& aSection) {
    std::ofstream(TempDir() / "eigen.rav") << "[Projekt]\nBerichte=Liste\n\n[Liste]\nVerbindung=Rvtbtodo\n"
                                           << "Spalten=subject|Aufgabe|60\n" << aSection;
    fData.Project().SetProjectFile((TempDir() / "eigen.rav").u16string());
    fData.Project().SelectReport(u"Liste");
  };
  project("Bild=JPEG|logo.jpg|150|10|40|20\n");
  // Replaces the pages, so the bars and text pointers taken above must not be used from here on.
  pages = fData.Project().Execute();
  ASSERT_EQ(pages.PageCount(), 2);
  for (const TReportPage& page : pages.Pages) {
    EXPECT_TRUE(Bars(page).empty()) << "no row component named";
    int pictures = 0;
    for (const TReportOp& op : page.Ops)
      if (op.Kind == TReportOp::TKind::rkImage) {
        ++pictures;
        EXPECT_EQ(op.Image.size(), QSize(40, 20));
        // The last four numbers of the picture entry are its left, top, width and height, compared
        // here in one go.
        EXPECT_EQ(std::tie(op.X, op.Y, op.W, op.H), std::make_tuple(150.0, 10.0, 40.0, 20.0));
        // JPEG does not keep colours exactly, so the red of 200 is only required to stay above
        // 150.
        QColor centre = op.Image.pixelColor(20, 10);
        EXPECT_GT(centre.red(), 150) << "the file's picture";
      }
    EXPECT_EQ(pictures, 1);
  }

  // Refusals: a component nobody registered, a picture that is no JPEG,
  // a picture entry without its box.
  struct TCase {
    std::string Section;
    const char16_t* Named;
  };
  // logo.png exists and is a good picture, so its case is refused for the format and not for a
  // missing file. Each message must name the component or the file at fault.
  for (const TCase& c : {TCase{"Zeilenhintergrund=Marmor\n", u"Marmor"},
                         TCase{"Bild=Marmor|logo.jpg|0|0|1|1\n", u"Marmor"},
                         TCase{"Bild=JPEG|logo.png|0|0|10|10\n", u"logo.png"},
                         TCase{"Bild=JPEG|fehlt.jpg|0|0|10|10\n", u"fehlt.jpg"},
                         TCase{"Bild=JPEG|logo.jpg\n", u"logo.jpg"}}) {
    project(c.Section);
    try {
      fData.Project().Execute();
      // Reached only when Execute did not throw. The try block is used instead of EXPECT_THROW
      // because the message has to be read as well.
      ADD_FAILURE() << c.Section;
    } catch (const EReportError& e) {
      EXPECT_NE(e.Message().find(c.Named), std::u16string::npos) << c.Section;
    }
  }
}

}  // namespace
}  // namespace Report_test
}  // namespace tasklore::test
