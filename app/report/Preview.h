// The print preview TfrmPreview and the report commands: previews of the
// task list and of one note, PDF, HTML and printed output, PDF by mail.
//
// The window runs its report each time it is shown (and again after a
// dialog opened from it closes) and keeps the pages as its page stream; the
// preview, the printer and the PDF and HTML writers all render those pages.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "app/report/ReportPages.h"

class QLabel;
class QPrinter;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace quill::platform {
class TDataSet;
}

namespace tasklore {

class TReportProject;
class TPreviewPage;

// Where printed pages go. The preview asks for the output options, then
// prints by the copies rule of PrintReport.
class IReportPrinter {
 public:
  virtual ~IReportPrinter() = default;
  // The "Output Options" dialog; false when it is cancelled.
  virtual bool Setup(QWidget* aOwner) = 0;
  virtual int Copies() const = 0;
  virtual void SetCopies(int aCopies) = 0;
  // Whether the printer makes the copies itself.
  virtual bool PrinterMakesCopies() const = 0;
  virtual void Print(const TReportPages& aPages) = 0;
};

// The system's printer through QPrinter and QPrintDialog ("Output
// Options"). Printer() may be pointed at a PDF file.
class TQtReportPrinter : public IReportPrinter {
 public:
  TQtReportPrinter();
  ~TQtReportPrinter() override;
  bool Setup(QWidget* aOwner) override;
  int Copies() const override;
  void SetCopies(int aCopies) override;
  bool PrinterMakesCopies() const override;
  void Print(const TReportPages& aPages) override;
  QPrinter& Printer() { return *fPrinter; }
  // The print job's name.
  void SetDocName(std::u16string aName) { fDocName = std::move(aName); }

 private:
  std::unique_ptr<QPrinter> fPrinter;
  std::u16string fDocName;
};

// Confirms the output options, then prints the pages once when the printer
// makes the copies itself or fewer than 2 are asked for; otherwise sets the
// printer's copies to 1 and prints them that many times.
void PrintReport(const TReportPages& aPages, IReportPrinter& aPrinter, QWidget* aOwner);

// What the mail command needs: the settings file and the task table (the
// mail's subject).
struct TReportMailContext {
  std::u16string IniFileName;
  quill::platform::TDataSet* TaskTable = nullptr;
};

class TfrmPreview : public QDialog {
 public:
  TfrmPreview(TReportProject& aProject, TReportMailContext aMail = {}, QWidget* aParent = nullptr);
  ~TfrmPreview() override;

  void SetReportName(std::u16string aName) { fReportName = std::move(aName); }
  void SetTitle(std::u16string aTitle) { fTitle = std::move(aTitle); }
  // Makes the printers of the print command (tests count pages with it).
  std::function<std::unique_ptr<IReportPrinter>()> PrinterFactory;

  // The activation, when the window is shown and again when a dialog of
  // its commands has closed: caption, report run (an error shown in an
  // information box), page and zoom boxes, buttons. The current page is
  // kept within the new page count.
  void Activate();
  const TReportPages& Pages() const { return fPages; }
  int CurrentPage() const { return fPage; }
  double Zoom() const { return fZoom; }
  void GotoPage(int aPage);
  void SetZoom(double aZoom);
  void ZoomOut();
  void ZoomIn();
  void Zoom100();
  void ZoomFit();
  void Print();
  void SaveAsPdf();
  void SaveAsHtml();
  void MailAsPdf();

  QPushButton* BtnFirst;
  QPushButton* BtnPrev;
  QPushButton* BtnNext;
  QPushButton* BtnLast;
  QSpinBox* txtPage;
  QSpinBox* txtZoom;
  QPushButton* AdvGlowButton5;   // close
  QPushButton* AdvGlowButton6;   // print
  QPushButton* AdvGlowButton7;   // zoom out
  QPushButton* AdvGlowButton8;   // zoom in
  QPushButton* AdvGlowButton9;   // PDF by mail
  QPushButton* AdvGlowButton10;  // PDF
  QPushButton* AdvGlowButton11;  // HTML
  QPushButton* AdvGlowButton12;  // 100 %
  QPushButton* AdvGlowButton13;  // fit
  QPushButton* AdvGlowButton14;  // abort
  QWidget* Pager() const { return fPager; }
  QScrollArea* ScrollBox() const { return fScrollBox; }

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;

 private:
  void UpdateControls();
  // The PDF of the pages under a name from the save dialog; empty when
  // cancelled.
  std::u16string SavePdfFile();

  TReportProject& fProject;
  TReportMailContext fMail;
  std::u16string fReportName;
  std::u16string fTitle;
  TReportPages fPages;
  int fPage = 1;
  double fZoom = 100;
  QWidget* fPager;
  QLabel* fCaption;
  QScrollArea* fScrollBox;
  TPreviewPage* fPageView;
};

// The preview of the task list (report "Aufgabenliste", no title), modal,
// with the task table's controls disabled meanwhile.
void PreviewTaskList(TReportProject& aProject, quill::platform::TDataSet& aTaskTable, TReportMailContext aMail,
                     QWidget* aParent = nullptr);
// The preview of the notes table's current note (report "vNotizen", title
// "Notizen"): the table is filtered to "ID=" + the note's ID meanwhile, and
// its filter text restored (filtering on) afterwards.
void PreviewNote(TReportProject& aProject, quill::platform::TDataSet& aNotes, TReportMailContext aMail,
                 QWidget* aParent = nullptr);
// The current report straight into a PDF file chosen in the save dialog
// "Aufgabenliste als PDF speichern", opened when written; answers the file
// (empty when cancelled). With aOpen false the file is not opened.
std::u16string ReportToPdf(TReportProject& aProject, bool aOpen = true);
// The PDF of the current report mailed as an attachment (after the
// settings step of the mail).
void MailReportAsPdf(TReportProject& aProject, const TReportMailContext& aMail, QWidget* aParent = nullptr);

}  // namespace tasklore
