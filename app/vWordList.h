// The word-list editors "Kategorieliste bearbeiten" (TfrmKategorien,
// "kategorie.txt") and "Projektliste bearbeiten" (TfrmProjekte,
// "projekte.txt"): a plain-text memo with one entry per line, "&Speichern"
// and "&Abbrechen". The dialog only edits the file; what the main window
// shows from it is reloaded afterwards by ReloadCategories and
// ReloadProjectBox, and the project menu by the caller's hook
// (RunProjectsCommand).
//
// Word-list file: UTF-8 text, one entry per line, each line ended by CR LF;
// LF or CR alone are read as line ends too. Empty lines are kept as empty
// entries. A missing file is an empty list and is not created until the
// dialog saves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QDialog>
#include <QStringList>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

namespace tasklore {

class TTodoListView;

inline constexpr char16_t kCategoryFile[] = u"kategorie.txt";
inline constexpr char16_t kProjectFile[] = u"projekte.txt";
// The project box's last entry, choosing every project.
inline constexpr char16_t kAllProjects[] = u"Alle";

// aFolder + "/" + aName.
std::u16string WordListFileName(std::u16string_view aFolder, std::u16string_view aName);
// The entries of a word list; false (and aEntries emptied) when the file
// does not exist. A file that exists and cannot be read raises EFOpenError.
bool LoadWordList(std::u16string_view aFileName, QStringList& aEntries);
// Writes the entries, replacing the file; raises EFCreateError (a file
// that cannot be created, a folder in its place) or EWriteError.
void SaveWordList(std::u16string_view aFileName, const QStringList& aEntries);

class TfrmWordList : public QDialog {
 public:
  QPlainTextEdit& Memo() const { return *fMemo; }
  QPushButton& SaveButton() const { return *fSave; }
  QPushButton& CancelButton() const { return *fCancel; }
  const std::u16string& FileName() const { return fFileName; }

  // "&Speichern": writes the memo's lines and closes with Accepted. A file
  // error is shown as a message box through the dialogs seam and the dialog
  // stays open; answers whether the list was written.
  bool Save();

 protected:
  TfrmWordList(const QString& aCaption, const QString& aGroup, std::u16string aFileName, QWidget* aParent);

 private:
  std::u16string fFileName;
  QPlainTextEdit* fMemo;
  QPushButton* fSave;
  QPushButton* fCancel;
};

// The memo holds SettingsFolder/"kategorie.txt" when it exists.
class TfrmKategorien final : public TfrmWordList {
 public:
  explicit TfrmKategorien(std::u16string_view aSettingsFolder, QWidget* aParent = nullptr);
};

// The memo holds SettingsFolder/"projekte.txt" when it exists.
class TfrmProjekte final : public TfrmWordList {
 public:
  explicit TfrmProjekte(std::u16string_view aSettingsFolder, QWidget* aParent = nullptr);
};

// The main window's part after the category dialog (saved or cancelled):
// the task list's categories become the file's entries, or none when there
// is no file.
void ReloadCategories(TTodoListView& aTaskList, std::u16string_view aSettingsFolder);
// The main window's part after the project dialog: the box is emptied,
// filled from the file when it exists, "Alle" appended, and the first entry
// equal to aRemembered chosen (no entry chosen when there is none).
void ReloadProjectBox(QComboBox& aProjectBox, std::u16string_view aSettingsFolder, const QString& aRemembered);

// The two commands of the options page: the dialog shown modally, then the
// reload above. The project command remembers the box's chosen entry before
// the dialog and calls aRebuildProjectMenu last (the main window's project
// menu is rebuilt from the file there).
void RunCategoriesCommand(TTodoListView& aTaskList, std::u16string_view aSettingsFolder, QWidget* aParent);
void RunProjectsCommand(QComboBox& aProjectBox, std::u16string_view aSettingsFolder, QWidget* aParent,
                        const std::function<void()>& aRebuildProjectMenu);

}  // namespace tasklore
