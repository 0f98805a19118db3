// Export and import of tasks in the main window: the ribbon's "Export"
// opens the export dialog (TfrmExport, app/vexport.h) on the task list as it
// is shown, so every format writes the filtered tasks; its dBase entries
// write through ExportToDbf, which reads the task table's rows. The
// ribbon's "Import" opens the import menu with the exchange-file import and
// the dBase import.
//
// Imports never duplicate tasks:
//   - the exchange file is read whole into the hidden list TodoList2 before
//     the first row is written (a file that cannot be read writes none), and
//     every item gets a row with a new key;
//   - a dBase row counts as present when a stored task key starts with the
//     row's key (an export keeps 30 of the key's 38 characters); present rows
//     are skipped. The check sees every task, whatever filter the list
//     shows. A row without a key gets a new one, as a new task does.
// The dBase import takes over all 14 fields, "Projekt" included. A row whose
// Status, Priority or Progress lies outside its range is counted as failed
// and not written. The categories of the task table are merged into
// "kategorie.txt" (entries kept, none added twice, no empty entry).
//
// TMainExchange attaches itself to the window's ribbon (hooks "Export" and
// "Import") and detaches when it goes. Every message goes through the
// dialogs seam; errors it does not handle itself are raised to the caller
// (the ribbon shows them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QMenu;
class QAction;

namespace tasklore {

class TMainRibbon;
class TTodoList;
class TfrmMain;

inline constexpr char16_t kImportExchangeCaption[] = u"Pelk.Tasklore - Austauschdatei (*.QAX)";
inline constexpr char16_t kImportDBaseCaption[] = u"dBase (klassisch) ";
inline constexpr char16_t kExchangeFileFilter[] = u"TodoList Dateien (*.QAX)|*.QAX";
inline constexpr char16_t kDBaseImportFilter[] = u"dBase (klassisch) (*.DBF)|*.DBF";
// The table level the dBase import opens a file with (the level found in the
// file replaces it).
inline constexpr int32_t kDBaseImportLevel = 7;

inline constexpr char16_t kDbfCreateError1[] = u"Es ist ein Fehler beim Erstellen der Tabelle :";
inline constexpr char16_t kDbfCreateError2[] = u" aufgetreten. Fehler:";
inline constexpr char16_t kExportFailedRows[] = u" Einträge konnten nicht erfolgreich exportiert werden.";
inline constexpr char16_t kExportDone[] = u"Es sind keine Fehler beim Export aufgetreten";
inline constexpr char16_t kImportFailedRows[] = u" Einträge konnten nicht erfolgreich importiert werden.";
inline constexpr char16_t kImportDone1[] = u"Es sind keine Fehler beim Import aufgetreten.";
inline constexpr char16_t kImportDone2[] = u" Einträge wurden importiert";

class TMainExchange {
 public:
  TMainExchange(TfrmMain& aMain, TMainRibbon& aRibbon);
  ~TMainExchange();
  TMainExchange(const TMainExchange&) = delete;
  TMainExchange& operator=(const TMainExchange&) = delete;

  // The import menu: kImportExchangeCaption, kImportDBaseCaption.
  QMenu& ImportMenu() const { return *fImportMenu; }
  // The hidden plain list the exchange file is read into.
  TTodoList& TodoList2() const { return *fTodoList2; }

  // "Export": the export dialog, modal.
  void BtnExportClick();
  // "Import": the import menu, under the button.
  void BtnImportClick();

  // Writes the task table's rows (those the filter shows, from the first to
  // the last) to the dBase table aFileName at aTableLevel (4 or 25): a new
  // table of the 14 export fields, one row per task. A table that cannot be
  // created is reported and nothing more happens; a row that fails is
  // reported, counted and left out. The table returns to its row, and the
  // end is reported: the count of failed rows, or that there were none.
  void ExportToDbf(const std::u16string& aFileName, int32_t aTableLevel);
  // The open dialog for an exchange file; the file read whole into
  // TodoList2 (EReadError when it cannot be, and nothing is written), a row
  // inserted for every item in order, then the task table closed and opened
  // again (which reloads the list).
  void ImportExchangeFile();
  // The open dialog for a dBase file; the file opened (an error is shown and
  // ends the import), refused unless it has the export's 14 fields with
  // "CreationDa", then every row that is not present and in range inserted.
  // Failed rows are counted and reported; without failures the categories
  // are merged and the imported count is reported. The list is reloaded.
  void ImportDBase();

 private:
  TfrmMain& fMain;
  TMainRibbon& fRibbon;
  std::unique_ptr<TTodoList> fTodoList2;
  std::unique_ptr<QMenu> fImportMenu;
};

}  // namespace tasklore
