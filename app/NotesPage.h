// The notes work page: the group box `cboGruppe` ("Allgemein" first, then
// the groups of table "Gruppe" in table order) above the note grid
// `NotesGrid` (title and date of the chosen group's notes, newest first)
// beside the note editor `MemoNotiz` (bound to the note's "Notiz"); and the
// commands on them: the group commands, the note commands, and the hooks of
// the two tables.
//
// The notes table is always filtered to one group ("Gruppe=" + the name
// quoted). "Allgemein" has no row in "Gruppe" and is neither renamed nor
// deleted. Group names are unique ignoring case: a new or renamed group
// whose name equals another group's (ignoring case), "Allgemein" (in any
// case), is longer than the 40 characters of the "Gruppe" field or holds a
// character the field's code page cannot keep is refused with an
// information box, so no two groups share their notes and no name is
// stored changed (its notes would no longer match their filter).
//
// Renaming and deleting a group run in one transaction of the database:
// the group's row and its notes change together or not at all. A note
// inserted in any way (also by typing into an empty group) is filed in the
// chosen group with the current time.
//
// Every message goes through the dialogs seam; the texts are below.
#pragma once

#include <string>
#include <string_view>

#include <QWidget>

#include "platform/DbDataSet.h"

class QAbstractButton;
class QComboBox;
class QHBoxLayout;
class QVBoxLayout;

namespace tasklore {

class TDBGrid;
class TDBSyntaxMemo;
class TdmMain;

inline constexpr char16_t kGeneralGroup[] = u"Allgemein";
inline constexpr int kGroupNameLength = 40;
inline constexpr char16_t kGroupNameRefused[] = u"Diese Gruppe gibt es bereits oder der Name ist ungültig.";
inline constexpr char16_t kNewGroupError[] = u"Es ist ein Fehler aufgetreten. Die Gruppe konnte nicht angelegt werden.";
inline constexpr char16_t kRenameGroupError[] = u"Ein Umbennen der Gruppe war nicht möglich. Fehler: ";
inline constexpr char16_t kDeleteGroupQuestion1[] = u"Möchten Sie wirklich die Gruppe \"";
inline constexpr char16_t kDeleteGroupQuestion2[] = u"\" und die dazugehörigen Notizen löschen?";
inline constexpr char16_t kDeleteGroupError[] = u"Die Gruppe konnte nicht gelöscht werden. Fehler: ";
inline constexpr char16_t kDeleteNoteQuestion1[] = u"Möchten Sie wirklich die Notiz ";
inline constexpr char16_t kDeleteNoteQuestion2[] = u" löschen?";
inline constexpr char16_t kDeleteNoteError[] =
    u"Es ist ein Fehler aufgetreten. Die Notiz konnte nicht gelöscht werden. Fehler: ";
inline constexpr char16_t kPostNoteError[] = u"Es ist ein Fehler beim Speichern des Eintrags aufgetreten: ";

// The notes filter of a group: "Gruppe=" + the name quoted.
std::u16string NotesFilter(std::u16string_view aGroup);

class TNotesPage : public QWidget {
 public:
  // The page on aData's "Notizen" and "Gruppe" components, which must
  // outlive it. It sets their hooks (AfterOpen of "Gruppe"; BeforeScroll,
  // BeforeClose and OnNewRecord of "Notizen") after those set before, and
  // restores them when it goes.
  explicit TNotesPage(TdmMain& aData, QWidget* aParent = nullptr);
  ~TNotesPage() override;

  QComboBox& cboGruppe() const { return *fGroups; }
  TDBGrid& NotesGrid() const { return *fGrid; }
  TDBSyntaxMemo& MemoNotiz() const { return *fMemo; }
  // The area under the group box: at first a splitter of its own with the
  // grid and the editor; the main window puts its splitter there.
  void SetBody(QWidget& aBody);
  // aWidget at the end of the row of the group box.
  void AddToToolRow(QWidget* aWidget);
  // "Gruppe umbenennen", enabled only while a group other than "Allgemein"
  // is chosen.
  void SetRenameButton(QAbstractButton* aButton);

  // The chosen group ("Allgemein" when none is chosen).
  std::u16string ChosenGroup() const;

  void FillGroupCombo();
  void FilterNotesByGroup(std::u16string_view aGroup);
  // The user chose a group: its notes are shown; the rename button follows.
  void cboGruppeChange();

  void NewGroup();
  void RenameGroup();
  void DeleteGroup();
  // Whether aName may name a group: not "Allgemein" (any case), at most 40
  // characters, all of the system code page, and no group other than one
  // named exactly aRenamed has it ignoring case.
  bool GroupNameAllowed(std::u16string_view aName, std::u16string_view aRenamed = {}) const;

  // "Neu", "Löschen", "Speichern", "Verwerfen", "Von Datei laden", "Als
  // Datei speichern".
  void NewNote();
  void DeleteNote();
  void PostNote();
  void DiscardNote();
  void LoadFromFile();
  void SaveAsFile();

  // The hooks of the tables.
  void TableGruppeAfterOpen();
  void TableNotesBeforeScroll();
  void TableNotesBeforeClose();
  void TableNotesNewRecord();

 private:
  void UpdateRenameButton();
  void ChooseGroup(std::u16string_view aName);
  // After a failed transaction: pending edits cancelled, the work rolled
  // back and both tables read again.
  void Undo();

  TdmMain& fData;
  QComboBox* fGroups;
  TDBGrid* fGrid;
  TDBSyntaxMemo* fMemo;
  QWidget* fBody;
  QVBoxLayout* fLayout;
  QHBoxLayout* fToolRow;
  QAbstractButton* fRenameButton = nullptr;
  QObject* fFocusWatch = nullptr;
  quill::platform::TDataSetNotifyEvent fPreviousGroupAfterOpen;
  quill::platform::TDataSetNotifyEvent fPreviousBeforeScroll;
  quill::platform::TDataSetNotifyEvent fPreviousBeforeClose;
  quill::platform::TDataSetNotifyEvent fPreviousNewRecord;
};

}  // namespace tasklore
