// The reports and the mail of the main window. TMainReports attaches itself
// to the window's ribbon and fills three of its hooks:
//   - Report ("Report", "Report drucken"): the first ribbon page and the
//     task list are shown and the report menu opens under the "Report"
//     button, with "Aufgabenliste - Vorschau / Drucker" (the preview of the
//     task list), "Aufgabenliste - PDF" (the task list straight into a PDF
//     file, opened when written) and "Aufgabenliste als PDF per E-Mail
//     versenden" (that PDF as the attachment of a mail);
//   - SendTask ("Aufgabe senden", "Aufgabe als E-Mail versenden"): the first
//     page and the task list, then the selected task as a mail;
//   - EmailSettings ("E-Mail Einstellungen"): the settings dialog.
// Every command works on the data module's report project and tables as
// they are filtered now, and on its settings file. PreviewNote fills the
// hook PrintNote, the notes page's "Drucken". Detaching (the destructor)
// clears the hooks.
#pragma once

#include <memory>

class QMenu;

namespace tasklore {

class TMainRibbon;
class TfrmMain;
struct TReportMailContext;

inline constexpr char16_t kReportMenuPreview[] = u"Aufgabenliste - Vorschau / Drucker";
inline constexpr char16_t kReportMenuPdf[] = u"Aufgabenliste - PDF";
inline constexpr char16_t kReportMenuMail[] = u"Aufgabenliste als PDF per E-Mail versenden";

class TMainReports {
 public:
  TMainReports(TfrmMain& aMain, TMainRibbon& aRibbon);
  ~TMainReports();
  TMainReports(const TMainReports&) = delete;
  TMainReports& operator=(const TMainReports&) = delete;

  // The menu of the "Report" button.
  QMenu& ReportMenu() const { return *fMenu; }

  // The hooks' commands.
  void Report();
  void SendTask();
  void EmailSettings();
  // The report menu's entries.
  void PreviewTaskList();
  void ReportToPdf();
  void MailReportAsPdf();
  // The preview of the notes table's current note.
  void PreviewNote();

 private:
  // The first ribbon page with the task list.
  void ShowTaskList();
  TReportMailContext MailContext() const;

  TfrmMain& fMain;
  TMainRibbon& fRibbon;
  std::unique_ptr<QMenu> fMenu;
};

}  // namespace tasklore
