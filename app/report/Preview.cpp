/*
 * Runs a report, shows its pages in a dialog and sends them to a printer, a PDF file, HTML files
 * or a mail. Activate executes the report and keeps the result in fPages; the page view and the
 * window's output commands read that one copy. GotoPage and SetZoom limit and store a value, then
 * UpdateControls carries page and zoom to the buttons, spin boxes and page view. The output
 * commands end with Activate, so the report runs again after them. The functions at the end open
 * the dialog for the tasks or for one note, or write the PDF without a preview.
 */
#include "app/report/Preview.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

#include "app/DataSetScope.h"
#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/mail/EmailSend.h"
#include "app/report/ReportProject.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/Files.h"
#include "platform/Streams.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// QChar and char16_t are both 16 bits wide, so the text is read in place and copied into the
// QString. The length is passed along, so the view needs no terminating zero.
QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

// In percent; it is the step of the zoom buttons and also the smallest zoom allowed.
constexpr int kZoomStep = 10;
constexpr std::u16string_view kPdfFilter = u"PDF|*.PDF";
constexpr std::u16string_view kPdfTitle = u"Aufgabenliste als PDF speichern";

}  // namespace

// The page on screen: white paper of the page's size at the zoom.
class TPreviewPage : public QWidget {
 public:
  explicit TPreviewPage(QWidget* aParent) : QWidget(aParent) {}

  // Keeps the pointer, not a copy: aPages must not be null and must stay alive while the widget
  // can paint.
  void Show(const TReportPages* aPages, int aPage, double aZoom)
  {
    fPages = aPages;
    fPage = aPage;
    fZoom = aZoom;
    // PixelsPerMm reads fZoom, so the zoom is stored first. A 210 x 297 mm page at 96 dpi and zoom
    // 100 has 3.78 pixels per mm and becomes 794 x 1123 pixels.
    setFixedSize(static_cast<int>(std::lround(aPages->PageWidth * PixelsPerMm())),
                 static_cast<int>(std::lround(aPages->PageHeight * PixelsPerMm())));
    // Turning to a page of the same size does not resize the widget, so the repaint has to be
    // requested.
    update();
  }
  // Screen pixels per millimetre at zoom 100.
  double BasePixelsPerMm() const { return logicalDpiX() / 25.4; }
  double PixelsPerMm() const { return BasePixelsPerMm() * fZoom / 100.0; }

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Pages count from 1 and the vector from 0. A report without pages fails this test and leaves
    // plain white paper.
    if (fPages && fPage >= 1 && fPage <= fPages->PageCount())
      PaintReportPage(painter, fPages->Pages[static_cast<size_t>(fPage - 1)], PixelsPerMm());
  }

 private:
  // Borrowed from the caller of Show; null until the first call, which paintEvent allows for.
  const TReportPages* fPages = nullptr;
  int fPage = 1;
  double fZoom = 100;
};

// ---- Printing

TQtReportPrinter::TQtReportPrinter() : fPrinter(std::make_unique<QPrinter>(QPrinter::HighResolution)) {}
TQtReportPrinter::~TQtReportPrinter() = default;

// The dialog works directly on fPrinter, so the choices made there reach Copies and Print. False
// means the user cancelled.
bool TQtReportPrinter::Setup(QWidget* aOwner)
{
  QPrintDialog dialog(fPrinter.get(), aOwner);
  dialog.setWindowTitle(QStringLiteral("Output Options"));
  return dialog.exec() == QDialog::Accepted;
}

int TQtReportPrinter::Copies() const
{
  return fPrinter->copyCount();
}

void TQtReportPrinter::SetCopies(int aCopies)
{
  fPrinter->setCopyCount(aCopies);
}

bool TQtReportPrinter::PrinterMakesCopies() const
{
  return fPrinter->supportsMultipleCopies();
}

// Paints the pages as one print job; the printer's settings are made before painter.begin, because
// the job starts there.
void TQtReportPrinter::Print(const TReportPages& aPages)
{
  // Puts the origin at the paper's corner instead of the printable area's, so page positions are
  // measured from the edge of the sheet.
  fPrinter->setFullPage(true);
  fPrinter->setPageSize(QPageSize(QSizeF(aPages.PageWidth, aPages.PageHeight), QPageSize::Millimeter));
  fPrinter->setDocName(ToQ(fDocName));
  QPainter painter;
  if (!painter.begin(fPrinter.get()))
    throw pl::EFCreateError(u"The printer cannot be opened");
  // Dots per millimetre: 600 dpi gives about 23.6.
  double pixelsPerMm = fPrinter->resolution() / 25.4;
  for (int i = 0; i < aPages.PageCount(); ++i) {
    // begin has already opened the first sheet; a break before it would put out an empty one.
    if (i > 0)
      fPrinter->newPage();
    PaintReportPage(painter, aPages.Pages[static_cast<size_t>(i)], pixelsPerMm);
  }
  painter.end();
}

// Prints nothing when Setup is cancelled. Otherwise the copies come either from the printer itself
// or from repeated runs here, not from both.
void PrintReport(const TReportPages& aPages, IReportPrinter& aPrinter, QWidget* aOwner)
{
  if (!aPrinter.Setup(aOwner))
    return;
  int copies = aPrinter.Copies();
  if (aPrinter.PrinterMakesCopies() || copies < 2) {
    aPrinter.Print(aPages);
    return;
  }
  // The count is read before this reset. With 3 copies the loop prints the whole report three
  // times, each run as a single copy.
  aPrinter.SetCopies(1);
  for (int i = 0; i < copies; ++i)
    aPrinter.Print(aPages);
}

// ---- The preview window

TfrmPreview::TfrmPreview(TReportProject& aProject, TReportMailContext aMail, QWidget* aParent)
    : QDialog(aParent), fProject(aProject), fMail(std::move(aMail))
{
  // Print calls this for each job, so the document name is the writer's title at that moment, not
  // the one at construction.
  PrinterFactory = [this] {
    auto printer = std::make_unique<TQtReportPrinter>();
    printer->SetDocName(fProject.Writer().Title);
    return printer;
  };
  fPager = new QWidget(this);
  fCaption = new QLabel(fPager);
  QFont captionFont = fCaption->font();
  captionFont.setBold(true);
  fCaption->setFont(captionFont);

  auto button = [this](std::u16string_view aText, std::u16string_view aHint = {}) {
    auto* b = new QPushButton(ToQ(aText), fPager);
    if (!aHint.empty())
      b->setToolTip(ToQ(aHint));
    // In a dialog push buttons are auto-default, and Enter in a spin box would press one of them.
    b->setAutoDefault(false);
    return b;
  };
  BtnFirst = button(u"|<", u"Erste Seite");
  BtnPrev = button(u"<", u"Vorherige Seite");
  BtnNext = button(u">", u"Nächste Seite");
  BtnLast = button(u">|", u"Letzte Seite");
  txtPage = new QSpinBox(fPager);
  txtPage->setMinimumWidth(70);
  // Holds a single page until Activate knows the page count.
  txtPage->setRange(1, 1);
  txtZoom = new QSpinBox(fPager);
  txtZoom->setMinimumWidth(80);
  txtZoom->setSuffix(QStringLiteral(" %"));
  txtZoom->setRange(kZoomStep, 1000);
  txtZoom->setSingleStep(kZoomStep);
  AdvGlowButton7 = button(u"-", u"Verkleinern");
  AdvGlowButton8 = button(u"+", u"Vergrößern");
  AdvGlowButton12 = button(u"100%");
  AdvGlowButton13 = button(u"Einpassen");
  AdvGlowButton14 = button(u"Abbrechen", u"Bericht abbrechen");
  AdvGlowButton6 = button(u"Drucken");
  AdvGlowButton10 = button(u"PDF");
  AdvGlowButton11 = button(u"HTML");
  AdvGlowButton9 = button(u"PDF per E-Mail");
  AdvGlowButton5 = button(u"Schließen");

  fScrollBox = new QScrollArea(fPager);
  fScrollBox->setBackgroundRole(QPalette::Dark);
  fScrollBox->setAlignment(Qt::AlignCenter);
  fPageView = new TPreviewPage(fScrollBox);
  fScrollBox->setWidget(fPageView);

  // Two rows: pages and zoom, then the outputs.
  auto* bar = new QHBoxLayout;
  auto* pageLabel = new QLabel(QStringLiteral("   Seite:"), fPager);
  auto* zoomLabel = new QLabel(QStringLiteral("   Zoom"), fPager);
  for (QWidget* w : std::initializer_list<QWidget*>{BtnFirst, BtnPrev, pageLabel, txtPage, BtnNext, BtnLast,
                                                   zoomLabel, AdvGlowButton7, txtZoom, AdvGlowButton8,
                                                   AdvGlowButton12, AdvGlowButton13})
    bar->addWidget(w);
  bar->addStretch();
  auto* commands = new QHBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{AdvGlowButton6, AdvGlowButton10, AdvGlowButton11, AdvGlowButton9,
                                                   AdvGlowButton14, AdvGlowButton5})
    commands->addWidget(w);
  commands->addStretch();
  auto* layout = new QVBoxLayout(fPager);
  layout->addWidget(fCaption);
  layout->addLayout(bar);
  layout->addLayout(commands);
  layout->addWidget(fScrollBox, 1);

  connect(BtnFirst, &QPushButton::clicked, this, [this] { GotoPage(1); });
  connect(BtnPrev, &QPushButton::clicked, this, [this] {
    if (fPage > 1)
      GotoPage(fPage - 1);
  });
  connect(BtnNext, &QPushButton::clicked, this, [this] {
    if (fPage < fPages.PageCount())
      GotoPage(fPage + 1);
  });
  connect(BtnLast, &QPushButton::clicked, this, [this] { GotoPage(fPages.PageCount()); });
  // valueChanged also fires when code sets the value, so UpdateControls and Activate block the
  // signals of the box while they write to it.
  connect(txtPage, &QSpinBox::valueChanged, this, [this](int aValue) { GotoPage(aValue); });
  connect(txtZoom, &QSpinBox::valueChanged, this, [this](int aValue) { SetZoom(aValue); });
  connect(AdvGlowButton7, &QPushButton::clicked, this, [this] { ZoomOut(); });
  connect(AdvGlowButton8, &QPushButton::clicked, this, [this] { ZoomIn(); });
  connect(AdvGlowButton12, &QPushButton::clicked, this, [this] { Zoom100(); });
  connect(AdvGlowButton13, &QPushButton::clicked, this, [this] { ZoomFit(); });
  connect(AdvGlowButton14, &QPushButton::clicked, this, [this] { fProject.Abort(); });
  connect(AdvGlowButton6, &QPushButton::clicked, this, [this] { Print(); });
  connect(AdvGlowButton10, &QPushButton::clicked, this, [this] { SaveAsPdf(); });
  connect(AdvGlowButton11, &QPushButton::clicked, this, [this] { SaveAsHtml(); });
  connect(AdvGlowButton9, &QPushButton::clicked, this, [this] { MailAsPdf(); });
  connect(AdvGlowButton5, &QPushButton::clicked, this, &QDialog::close);
  resize(1000, 760);
}

TfrmPreview::~TfrmPreview() = default;

void TfrmPreview::showEvent(QShowEvent* aEvent)
{
  QDialog::showEvent(aEvent);
  // Spontaneous events come from the window system, such as a restore after minimizing; those do
  // not run the report again.
  if (!aEvent->spontaneous())
    Activate();
}

// fPager belongs to no layout of the dialog, so its size is set here. A 1000 x 760 window gives it
// 984 x 744; the lower bound of 0 covers windows under 16 pixels.
void TfrmPreview::resizeEvent(QResizeEvent* aEvent)
{
  QDialog::resizeEvent(aEvent);
  // The pager keeps 16 pixels less than the window in both directions.
  fPager->setGeometry(0, 0, std::max(0, width() - 16), std::max(0, height() - 16));
}

// Runs the selected report anew and refreshes the window. The report is selected before its
// parameter is set and before Execute, and the current page is kept as far as the new run still
// has it.
void TfrmPreview::Activate()
{
  QString caption = ToQ(u"Druckvorschau [" + fTitle + u"]");
  fCaption->setText(caption);
  setWindowTitle(caption);
  fProject.SelectReport(fReportName);
  fProject.SetParam(u"Titel", u"");
  // A report that fails shows its error and no pages of an earlier run.
  fPages = TReportPages();
  try {
    fPages = fProject.Execute();
  } catch (const pl::Exception& e) {
    ShowInfo(e.Message());
  }
  // Page 5 becomes 3 when the new run has only three pages, and 1 when it has none. The inner max
  // keeps the upper bound from falling below the lower, which std::clamp does not permit.
  fPage = std::clamp(fPage, 1, std::max(1, fPages.PageCount()));
  {
    // setRange can change the value too; unblocked, it would call GotoPage in the middle of the
    // refresh.
    QSignalBlocker blockPage(txtPage);
    txtPage->setRange(1, std::max(1, fPages.PageCount()));
    txtPage->setValue(fPage);
  }
  UpdateControls();
}

// Brings the controls in line with fPage, fZoom and fPages; with fewer than two pages the four
// page buttons are disabled.
void TfrmPreview::UpdateControls()
{
  int count = fPages.PageCount();
  bool several = count >= 2;
  BtnFirst->setEnabled(several && fPage > 1);
  BtnPrev->setEnabled(several && fPage > 1);
  BtnNext->setEnabled(several && fPage < count);
  BtnLast->setEnabled(several && fPage < count);
  {
    QSignalBlocker blockPage(txtPage);
    txtPage->setValue(fPage);
  }
  {
    // The box holds whole percents while fZoom may be 53.4. Without the block the rounded 53 would
    // come back through SetZoom and replace the exact value.
    QSignalBlocker blockZoom(txtZoom);
    txtZoom->setValue(static_cast<int>(std::lround(fZoom)));
  }
  // fPages is a member that Activate assigns in place, so the address stays valid from one run to
  // the next.
  fPageView->Show(&fPages, fPage, fZoom);
}

void TfrmPreview::GotoPage(int aPage)
{
  fPage = std::clamp(aPage, 1, std::max(1, fPages.PageCount()));
  UpdateControls();
}

void TfrmPreview::SetZoom(double aZoom)
{
  fZoom = std::max<double>(aZoom, kZoomStep);
  UpdateControls();
}

void TfrmPreview::ZoomOut()
{
  // From 15 percent a step down would give 5; the result is held at 10.
  SetZoom(std::max<double>(fZoom - kZoomStep, kZoomStep));
}

void TfrmPreview::ZoomIn()
{
  SetZoom(fZoom + kZoomStep);
}

void TfrmPreview::Zoom100()
{
  SetZoom(100);
}

void TfrmPreview::ZoomFit()
{
  // The viewport without scroll bars: the fitted page needs none.
  QSize area = fScrollBox->maximumViewportSize();
  double base = fPageView->BasePixelsPerMm();
  double byWidth = area.width() / (fPages.PageWidth * base) * 100.0;
  double byHeight = area.height() / (fPages.PageHeight * base) * 100.0;
  // A landscape page is fitted by width alone and may still scroll vertically. For a 210 x 297 mm
  // portrait page at 96 dpi in a 900 x 600 viewport, the width allows 113 percent and the height
  // 53, so 53 is taken.
  SetZoom(fPages.Landscape() ? byWidth : std::min(byWidth, byHeight));
}

// Prints the pages already on screen; the report is run again only afterwards, even when the
// printer dialog was cancelled.
void TfrmPreview::Print()
{
  std::unique_ptr<IReportPrinter> printer = PrinterFactory();
  PrintReport(fPages, *printer, this);
  Activate();
}

// Writes the pages on screen to the chosen file and returns its name; an empty name means the
// dialog was cancelled and nothing was written.
std::u16string TfrmPreview::SavePdfFile()
{
  TFileDialogSpec spec;
  spec.Title = kPdfTitle;
  spec.DefaultExt = u"PDF";
  spec.Filter = kPdfFilter;
  std::u16string fileName;
  if (!Dialogs().SaveFileDialog(spec, fileName))
    return {};
  WriteReportPdf(fPages, fileName, fProject.Writer().Title);
  return fileName;
}

void TfrmPreview::SaveAsPdf()
{
  std::u16string fileName = SavePdfFile();
  if (!fileName.empty() && pl::FileExists(fileName))
    Dialogs().OpenWithAssociatedProgram(fileName);
  Activate();
}

void TfrmPreview::SaveAsHtml()
{
  TFileDialogSpec spec;
  spec.Title = u"Als HTML Seite speichern";
  spec.DefaultExt = u"html";
  spec.Filter = u"HTML Pages|*.html";
  std::u16string fileName;
  if (Dialogs().SaveFileDialog(spec, fileName)) {
    WriteReportHtml(fPages, fileName);
    // The page files' names are derived from the chosen one, so the file to open is the one for
    // page 1.
    std::u16string first = HtmlPageFileName(fileName, 1);
    if (pl::FileExists(first))
      Dialogs().OpenWithAssociatedProgram(first);
  }
  Activate();
}

void TfrmPreview::MailAsPdf()
{
  std::u16string fileName = SavePdfFile();
  if (!fileName.empty() && pl::FileExists(fileName))
    SendFileByEmail(fMail.IniFileName, fMail.TaskTable, fileName, this);
  Activate();
}

// ---- Commands

void PreviewTaskList(TReportProject& aProject, pl::TDataSet& aTaskTable, TReportMailContext aMail, QWidget* aParent)
{
  // Declared before the preview and so destroyed after it: the scope covers the dialog's whole
  // life, including each rerun of the report.
  TControlsDisabled controls(aTaskTable);
  TfrmPreview preview(aProject, std::move(aMail), aParent);
  preview.SetReportName(u"Aufgabenliste");
  preview.exec();
}

void PreviewNote(TReportProject& aProject, pl::TDataSet& aNotes, TReportMailContext aMail, QWidget* aParent)
{
  // Taken before the filter is replaced below, for TRestore to put back.
  std::u16string filter = aNotes.Filter();
  // Without a current note (none in the group) there is no ID to filter on:
  // the filter stays, and the report shows no note.
  const bool hasNote = !aNotes.IsEmpty();
  std::u16string id = hasNote ? aNotes.FieldByName(u"ID")->GetAsString() : std::u16string();
  // A destructor does the restoring, so it also happens when the preview raises. It is declared
  // before controls and preview and therefore runs after both are gone.
  struct TRestore {
    pl::TDataSet& Notes;
    std::u16string Filter;
    ~TRestore()
    {
      try {
        Notes.SetFilterText(Filter);
        Notes.SetFiltered(true);
      } catch (...) {
        // Restoring a filter the table held before cannot fail in a way
        // the caller could mend; the table stays as it is.
      }
    }
  } restore{aNotes, filter};
  if (hasNote) {
    // Narrows the table to the current note: ID 17 gives the filter "ID=17".
    aNotes.SetFilterText(u"ID=" + id);
    aNotes.SetFiltered(true);
  }
  TControlsDisabled controls(aNotes);
  TfrmPreview preview(aProject, std::move(aMail), aParent);
  preview.SetTitle(u"Notizen");
  preview.SetReportName(u"vNotizen");
  preview.exec();
}

// Asks for the file name first, so a cancelled dialog returns an empty name without running the
// report. It executes whatever report the project has selected; the caller selects it beforehand.
std::u16string ReportToPdf(TReportProject& aProject, bool aOpen)
{
  TFileDialogSpec spec;
  spec.Title = kPdfTitle;
  spec.DefaultExt = u"PDF";
  spec.Filter = kPdfFilter;
  std::u16string fileName;
  if (!Dialogs().SaveFileDialog(spec, fileName))
    return {};
  WriteReportPdf(aProject.Execute(), fileName, aProject.Writer().Title);
  if (aOpen && pl::FileExists(fileName))
    Dialogs().OpenWithAssociatedProgram(fileName);
  return fileName;
}

void MailReportAsPdf(TReportProject& aProject, const TReportMailContext& aMail, QWidget* aParent)
{
  // Passing false keeps the PDF from being opened in its viewer before it is mailed.
  std::u16string fileName = ReportToPdf(aProject, false);
  if (!fileName.empty() && pl::FileExists(fileName))
    SendFileByEmail(aMail.IniFileName, aMail.TaskTable, fileName, aParent);
}

}  // namespace tasklore
