// The main window TfrmMain: its start-up (OpenDatabase, FormCreate), its
// shutdown (FormCloseQuery, FormClose, FormDestroy) and the frame later
// parts fill: a frameless window with its own caption "Pelk TaskLore"
// (close, minimize, maximize), the "USB Setup zusammenstellen" button, the
// project and priority boxes, the task list above the note grid and note
// editor (splitters "Splitter" and "Splitter2"), and the status bar with
// the version line. Steps that belong to the ribbon, the notes, the note
// options and the project menu run through TMainFormHooks.
//
// Start-up (FormCreate, called once after construction):
//   1. OpenDatabase: the data folders (portable "Data" beside the program,
//      else the user's data folder + "pelk/pelk.tasklore", created with its
//      parents; when that fails the fatal information box is shown and the
//      process ends with exit code 1), the paths, then the database and the
//      tables: an existing installation (the task table's file exists)
//      opens or creates "Gruppe", "Adressen", "Notizen" and opens the task
//      table, adding "Kunden" to a 15-field task table; a new one creates
//      the task table and the other three, and the project box holds only
//      "Alle". A database or a table that cannot be opened shows its
//      message, skips every further table step and asks the program to end
//      (TerminateRequested).
//   2. The rest: the help file, the note options, the first page, task
//      rows without a key removed, the priority box, the window placement
//      (section "Form1"), the layout values, the version line, the project
//      menu, the categories and the project box.
// Column widths (section "Spalten"): every activation applies the stored
// widths (the view options), so a width the user set is stored whenever
// the window loses the focus (a dialog opens, another program is chosen)
// and comes back at the next activation.
// Shutdown: closing writes the column widths (section "Spalten"), writes
// the current task back, closes the task table and packs it (the pack is
// awaited) and saves the placement; destruction writes the layout values and
// closes the tables. After a failed open neither touches tables or the
// settings file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QWidget>

#include "app/FormPlacement.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;
class QStatusBar;

namespace tasklore {

class TCaptionBar;
class TDBTodoList;
class TTodoListView;
class TdmMain;

inline constexpr char16_t kApplicationTitle[] = u"Pelk.Tasklore";
inline constexpr char16_t kMainCaption[] = u"Pelk TaskLore";
inline constexpr char16_t kUsbButtonCaption[] = u"USB Setup zusammenstellen";
inline constexpr char16_t kHelpFileName[] = u"tlh.chm";
inline constexpr char16_t kFatalFolderText1[] = u"Fataler Fehler! Das Verzeichnis ";
inline constexpr char16_t kFatalFolderText2[] =
    u" konnte nicht erstellt werden. Legen Sie das Verzeichnis manuell an und starten Sie TaskLore neu";
inline constexpr int kFatalExitCode = 1;
// The upgrade failure: first part, the error's message, then the rest.
inline constexpr char16_t kUpgradeErrorText1[] = u"Es ist ein Fehler aufgetreten: ";
inline constexpr char16_t kUpgradeErrorText2[] =
    u"Beenden Sie das Programm und starten Sie das Programm unter Vista/7"
    u"über das Kontextmenü, via Rechtsklick, und hier dann \"Als Administrator ausführen\"";

// Steps of start-up and shutdown that other parts of the window provide.
// Each is optional.
struct TMainFormHooks {
  // FormCreate: the note-editor options are made, read and applied.
  std::function<void()> CreateNoteOptions;
  // FormDestroy, last: the note-editor options are freed.
  std::function<void()> FreeNoteOptions;
  // FormCreate: the ribbon shows its first page ("Aufgaben").
  std::function<void()> ShowFirstPage;
  // FormCreate: the project menu is built from "projekte.txt".
  std::function<void()> BuildProjectMenu;
  // Every activation of the window: the view options are read.
  std::function<void()> Activated;
  // "NotesGrid"/"Spalten": the note grid's column layout as text, and
  // applying a stored one (never called with an empty text).
  std::function<std::u16string()> NotesGridState;
  std::function<void(std::u16string_view)> ApplyNotesGridState;
};

// Ends the process at once with aCode (the fatal start-up path).
[[noreturn]] void EndProcess(int aCode);

class TfrmMain final : public QWidget {
 public:
  // The window of aData, which must outlive it. Builds the widgets only;
  // FormCreate runs the start-up.
  explicit TfrmMain(TdmMain& aData, QWidget* aParent = nullptr);
  // FormDestroy.
  ~TfrmMain() override;

  TMainFormHooks Hooks;
  // The chosen visual style, the task filter without its project part, and
  // whether a task is being deleted (kept here for the parts that use them).
  int ThemeIndex = 1;
  std::u16string BaseFilter;
  bool Deleting = false;
  // The program folder's help file when it has one ("tlh.chm"), else empty.
  std::u16string HelpFile;

  void FormCreate();
  bool OpenDatabase();
  // Deletes the task rows without a key through the live result qvQuery2
  // (left open); a row whose deletion raises is skipped, and so is the
  // whole step when the live result cannot be opened.
  void DeleteKeylessTasks();
  // Whether start-up asked the program to end (the database or a table did
  // not open).
  bool TerminateRequested() const { return fTerminate; }
  bool DatabaseOpen() const { return fDatabaseOk; }
  // Whether the task list shows the stored column widths: the view options
  // clear it when they take over the widths and set it once they applied them.
  void SetColumnWidthsApplied(bool aApplied) { fColumnWidthsApplied = aApplied; }

  // Closing is always allowed; writes the column widths.
  bool FormCloseQuery();
  void FormClose();
  void FormDestroy();

  TdmMain& Data() const { return fData; }
  TCaptionBar& CaptionBar() const { return *fCaption; }
  QPushButton& btnUSB() const { return *fUsbButton; }
  QComboBox& cboProjekte() const { return *fProjects; }
  QComboBox& ComboBox1() const { return *fPriorities; }
  TDBTodoList& todolist() const { return *fTodoList; }
  TTodoListView& todolist1() const { return *fTodoView; }
  QSplitter& Splitter() const { return *fSplitter; }
  QSplitter& Splitter2() const { return *fSplitter2; }
  QWidget& NotesGrid() const { return *fNotesGrid; }
  QWidget& MemoNotiz() const { return *fNoteEditor; }
  QStatusBar& StatusBar() const { return *fStatusBar; }
  QLabel& VersionPanel() const { return *fVersionPanel; }
  const TFormPlacement& FormSize1() const { return fPlacement; }
  // The notes part's grid and editor take the places of the frame's
  // stand-ins in "Splitter2" (which go), so the layout values measure them.
  void SetNotesWidgets(QWidget& aGrid, QWidget& aEditor);

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  bool event(QEvent* aEvent) override;
  // The window's own one-pixel border (it has no frame of the window
  // system).
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  void WriteColumnWidths();
  // The database open and the table steps of OpenDatabase; raises on the
  // first failure.
  void OpenTables(bool aExisting);
  void WriteBackCurrentItem();
  void ReadLayout(std::u16string_view aSection, std::u16string_view aKey);
  void WriteLayout(std::u16string_view aSection, std::u16string_view aKey);
  int LayoutValue(std::u16string_view aSection, std::u16string_view aKey) const;
  void SetLayoutValue(std::u16string_view aSection, std::u16string_view aKey, int aValue);
  void FillProjectBox();

  TdmMain& fData;
  std::unique_ptr<TDBTodoList> fTodoList;
  TCaptionBar* fCaption;
  QPushButton* fUsbButton;
  QComboBox* fProjects;
  QComboBox* fPriorities;
  TTodoListView* fTodoView;
  QSplitter* fSplitter;
  QSplitter* fSplitter2;
  QWidget* fNotesGrid;
  QWidget* fNoteEditor;
  QStatusBar* fStatusBar;
  QLabel* fVersionPanel;
  TFormPlacement fPlacement;
  // The task list's height ("Splitter", "Todolist1") and the note grid's
  // width ("Splitter2", "Notizen"), held as stored.
  TSplitterPosition* fListPosition;
  TSplitterPosition* fNotesPosition;
  // A column was resized since the widths were last stored.
  bool fColumnsChanged = false;
  // Where the view options apply the stored widths, the columns hold their
  // defaults until the first activation: a window closed before it (a
  // logout right after the start) must not store them.
  bool fColumnWidthsApplied = true;
  bool fDatabaseOk = false;
  bool fTerminate = false;
  bool fClosed = false;
  bool fDestroyed = false;
};

}  // namespace tasklore
