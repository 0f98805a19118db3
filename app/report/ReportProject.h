// The report project: the report layouts of "tasklore.rav" (a settings-file
// text, described at its top), the dataset connections the reports read
// (by connection name: "Rvtbtodo" on the task table, "RvtbNotes" on the
// notes table), the report parameters, and the execution that turns the
// selected report and the rows its dataset currently shows (its filter
// applies) into pages.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/report/ReportPages.h"
#include "platform/SysUtils.h"

namespace quill::platform {
class TDataSet;
}

namespace tasklore {

using TReportErrorBase = quill::platform::Exception;
// A report that cannot run: no project file, an unknown report, a
// connection without an open dataset, an unknown field.
QV_DECLARE_EXCEPTION(EReportError, TReportErrorBase)

// The report writer's settings of the data module.
struct TReportWriterSettings {
  std::u16string StatusText = u"Drucke Seite %p";
  std::u16string Title = u"Pelk Orbel Druckvorschau";
  double UnitsFactor = 1;  // millimetres
  double ScaleX = 100.0;
  double ScaleY = 100.0;
};

// The project file of the running program: its folder + "tasklore.rav".
std::u16string ReportProjectFileName();

// Report components: drawings beyond text and lines that a layout names and
// that must be registered before a project using them runs (a layout naming
// an unregistered one fails with EReportError). A component adds its
// operations for one box of a page (millimetres); aIndex is the data row's
// number from 0 for a row background and the page's number from 0 for a
// page picture; aArgument is the text the layout gives it (a picture's file,
// found beside the project file when it is relative).
struct TReportBox {
  double X = 0, Y = 0, W = 0, H = 0;
  int Index = 0;
};
using TReportComponent =
    std::function<void(TReportPage& aPage, const TReportBox& aBox, std::u16string_view aArgument)>;
// Registers (or replaces) the component aName (case ignored).
void RegisterReportComponent(std::u16string_view aName, TReportComponent aComponent);
// The components the data module registers: "GreenBar" shades every second
// row (index 1, 3, ...) in kGreenBarColour; "JPEG" draws a JPEG picture file
// into its box (EReportError when the file is no readable JPEG picture).
void RegisterStandardReportComponents();
inline const QColor kGreenBarColour{0xE4, 0xF2, 0xE4};

class TReportProject {
 public:
  const std::u16string& ProjectFile() const { return fProjectFile; }
  void SetProjectFile(std::u16string_view aFileName) { fProjectFile = aFileName; }
  TReportWriterSettings& Writer() { return fWriter; }

  // The dataset a connection name stands for (nullptr: none).
  void SetConnection(std::u16string_view aName, quill::platform::TDataSet* aDataSet);
  // The report the next execution runs, by its short name.
  void SelectReport(std::u16string_view aName) { fCurrentReport = aName; }
  const std::u16string& CurrentReport() const { return fCurrentReport; }
  void SetParam(std::u16string_view aName, std::u16string_view aValue);
  // The report names of the project file, in file order.
  std::vector<std::u16string> ReportNames() const;

  // Runs the current report (the project's first when none is selected)
  // over the rows its dataset shows now; the dataset's position is kept.
  // Raises EReportError. An abort asked for during the run ends it after
  // the current row with the pages made so far.
  TReportPages Execute();
  void Abort() { fAbortRequested = true; }

 private:
  std::u16string fProjectFile;
  std::u16string fCurrentReport;
  TReportWriterSettings fWriter;
  std::map<std::u16string, quill::platform::TDataSet*> fConnections;
  std::map<std::u16string, std::u16string> fParams;
  bool fAbortRequested = false;
};

}  // namespace tasklore
