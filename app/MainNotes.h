// The notes in the main window: the notes work page (TNotesPage) as the
// first page of the work area, shown when the ribbon changes to "Notizen";
// the ribbon page "Notizen" with its toolbars "Gruppen" ("Neue Gruppe",
// "Gruppe umbenennen", "Gruppe löschen"), "Notiz" ("Neu", "Löschen",
// "Speichern", "Verwerfen", "Von Datei laden", "Als Datei speichern",
// "Drucken") and "Editor" ("Optionen"), and an "Optionen" button on the
// ribbon's "Optionen" page too; the editor's own row above it (undo, redo and
// the clipboard, the word-wrap menu, the style box); the caret position in
// status-bar panel 4; and the note-editor options.
//
// TMainNotes attaches itself to the window and its ribbon: the note grid and
// editor take the places of the window's stand-ins in "Splitter2", which
// moves onto the notes page (the details editor takes its place below the
// task list in "Splitter"); it sets the window's hooks CreateNoteOptions,
// FreeNoteOptions, NotesGridState and ApplyNotesGridState, and follows the
// ribbon's page changes after the hook set before. "Drucken" runs the
// ribbon's PrintNote hook.
#pragma once

#include <functional>
#include <memory>

class QComboBox;
class QMenu;

namespace tasklore {

class TMainRibbon;
class TNotesPage;
class TNotizOptionen;
class TfrmMain;

class TMainNotes {
 public:
  // Made after the ribbon and before the window's FormCreate.
  TMainNotes(TfrmMain& aMain, TMainRibbon& aRibbon);
  ~TMainNotes();
  TMainNotes(const TMainNotes&) = delete;
  TMainNotes& operator=(const TMainNotes&) = delete;

  // The page belongs to the window's work area.
  TNotesPage& Page() const { return *fPage; }
  // The note-editor options (made by the window's start-up, or on first
  // use).
  TNotizOptionen& NoteOptions();
  QComboBox& StyleBox() const { return *fStyleBox; }
  QMenu& WrapMenu() const { return *fWrapMenu; }

  // "Optionen": the options dialog, then the stored options applied.
  void Options();

 private:
  TfrmMain& fMain;
  TMainRibbon& fRibbon;
  TNotesPage* fPage;
  QComboBox* fStyleBox = nullptr;
  QMenu* fWrapMenu = nullptr;
  std::unique_ptr<TNotizOptionen> fOptions;
  std::function<void(int)> fPreviousPageChanged;
};

}  // namespace tasklore
