// The export dialog "Aufgabenliste exportieren": the user picks one of four
// formats and a file name, and the task list as shown (the filtered tasks)
// is written: CSV and the exchange file by the task list itself, the dBase
// tables (dBase IV and Visual FoxPro) by the caller's ExportToDbf, which
// reads the task table. The logic (RunExport) needs no display; TfrmExport
// is its thin Qt window.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QButtonGroup;
class QPushButton;

namespace quill::platform {
class TDbfTable;
}

namespace tasklore {

class TCustomTodoList;

// The entries of the choice "Exportformat", in their order.
enum class TExportFormat : int { efCSV = 0, efExchangeFile = 1, efDBase = 2, efVisualFoxPro = 3 };
inline constexpr int kExportFormatCount = 4;

struct TExportFormatInfo {
  std::u16string_view Entry;      // the entry's text
  std::u16string_view Filter;     // the save dialog's filter
  std::u16string_view Extension;  // appended to a name without extension
  int32_t TableLevel;             // the dBase table level; 0 for the others
};
const TExportFormatInfo& ExportFormatInfo(TExportFormat aFormat);

// aFileName, with "." and aExtension appended when its file name has no
// extension (no "." after the last "/").
std::u16string AddExtensionWhenMissing(std::u16string_view aFileName, std::u16string_view aExtension);

// The layout of the dBase export: 14 field definitions, each required, in
// this order: Key (text 30), Subject (80), Notes (254), CreationDa, DueDate,
// CompDate (date-times), Resource (60), Status, Priority, Progress
// (integers), Complete (Boolean), Kategorie (80), Projekt (80), Details
// (memo). Replaces the table's definitions.
void AddTaskExportFieldDefs(quill::platform::TDbfTable& aTable);
// Why an open dBase table cannot be imported, or an empty text when it can:
// "Ungültige DBF-Datei. Fehlercode: " and the field count for a count other
// than 14; "Ungültige DBF-Datei.  Fehler 2" when no field's trimmed,
// upper-cased name is "CREATIONDA".
std::u16string ImportTableRefusal(quill::platform::TDbfTable& aTable);

// Writes the dBase table aFileName at the table level (4 or 25).
using TExportToDbf = std::function<void(const std::u16string& aFileName, int32_t aTableLevel)>;

// What the button "Export" does: the save dialog (asking before it replaces
// a file) with the format's filter; on a chosen name, the extension rule,
// then the file is written. False when the save dialog was cancelled
// (nothing is written). Errors of the writers are raised.
bool RunExport(TExportFormat aFormat, const TCustomTodoList& aList, const TExportToDbf& aExportToDbf);

class TfrmExport : public QDialog {
 public:
  TfrmExport(const TCustomTodoList& aList, TExportToDbf aExportToDbf, QWidget* aParent = nullptr);

  // The chosen entry of "Exportformat" (0 when the dialog opens).
  int ItemIndex() const;
  void SetItemIndex(int aIndex);
  QPushButton* ExportButton() const { return fExport; }
  QPushButton* CancelButton() const { return fCancel; }

 private:
  // Runs the export and closes the dialog in every case; an error of the
  // writers is shown in a message box.
  void ExportClick();

  const TCustomTodoList& fList;
  TExportToDbf fExportToDbf;
  QButtonGroup* fFormats = nullptr;
  QPushButton* fExport = nullptr;
  QPushButton* fCancel = nullptr;
};

}  // namespace tasklore
