// The dialogs seam of the application: every message box, input box, file
// dialog and "open with the associated program" of Tasklore goes through the
// one IDialogs object installed for the process. The application runs on the
// Qt dialogs (QtDialogs()); tests install a scripted fake that answers from a
// queue and records every text, so no test ever opens a window.
//
// Message boxes answer the platform's button numbers: 1 OK, 2 Cancel, 6 Yes,
// 7 No. An information box has the information icon and one OK button, a
// question box the question icon and the buttons Yes and No, a plain box no
// icon and one OK button; all three carry the application's title.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tasklore {

enum class TMessageKind : uint8_t { mkInformation, mkQuestion, mkPlain };

inline constexpr int idOK = 1;
inline constexpr int idCancel = 2;
inline constexpr int idYes = 6;
inline constexpr int idNo = 7;

// An open or save file dialog. Filter is in the platform's form, pairs of a
// description and a mask separated by "|" ("Textdatei|*.txt|Ini-Datei|*.INI";
// one pair's masks separated by ";"). DefaultExt (without the dot) is
// appended to a chosen name without extension. OverwritePrompt makes a save
// dialog ask before it replaces an existing file.
struct TFileDialogSpec {
  std::u16string Title;
  std::u16string Filter;
  std::u16string DefaultExt;
  std::u16string FileName;    // proposed name
  std::u16string InitialDir;
  bool OverwritePrompt = false;
};

class IDialogs {
 public:
  IDialogs() = default;
  IDialogs(const IDialogs&) = delete;
  IDialogs& operator=(const IDialogs&) = delete;

  // A modal message box of the kind; answers the button number.
  virtual int MessageBox(TMessageKind aKind, std::u16string_view aText) = 0;
  // A modal input box with a title, a prompt and the default text in its
  // edit field; answers the edited text, or aDefault when it is cancelled.
  virtual std::u16string InputBox(std::u16string_view aTitle, std::u16string_view aPrompt,
                                  std::u16string_view aDefault) = 0;
  // Modal file dialogs: true and the chosen full name in aFileName when
  // confirmed; false (aFileName unchanged) when cancelled.
  virtual bool OpenFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) = 0;
  virtual bool SaveFileDialog(const TFileDialogSpec& aSpec, std::u16string& aFileName) = 0;
  // Opens a file with the program the desktop associates with it; false
  // when the desktop refuses.
  virtual bool OpenWithAssociatedProgram(std::u16string_view aFileName) = 0;

 protected:
  ~IDialogs() = default;
};

// The dialogs of the process: the installed ones, else the Qt dialogs.
IDialogs& Dialogs();
// Installs aDialogs (nullptr: the Qt dialogs again); answers the previous
// installation (nullptr for the Qt dialogs). The caller keeps ownership.
IDialogs* SetDialogs(IDialogs* aDialogs);
// The real dialogs on Qt Widgets; they need a QApplication.
IDialogs& QtDialogs();

// Installs dialogs for a scope and restores the previous ones after it.
class TDialogsScope {
 public:
  explicit TDialogsScope(IDialogs& aDialogs) : fPrevious(SetDialogs(&aDialogs)) {}
  ~TDialogsScope() { SetDialogs(fPrevious); }
  TDialogsScope(const TDialogsScope&) = delete;
  TDialogsScope& operator=(const TDialogsScope&) = delete;

 private:
  IDialogs* fPrevious;
};

// Shorthands of the common calls.
int ShowMessageBox(TMessageKind aKind, std::u16string_view aText);
// The plain message box.
void ShowMessage(std::u16string_view aText);
// The default exception display: an error no command caught, its message
// on the terminal and in a plain message box.
void ShowException(const std::exception& aError);
std::u16string InputBox(std::u16string_view aTitle, std::u16string_view aPrompt, std::u16string_view aDefault);

// The platform's filter text in Qt's form: each "description|masks" pair
// becomes "description (masks)", its masks separated by blanks, the pairs
// joined by ";;" ("Textdatei|*.txt|Ini-Datei|*.INI" becomes
// "Textdatei (*.txt);;Ini-Datei (*.INI)"). A description that already ends
// in exactly those masks in parentheses is kept as it is.
std::u16string QtFileFilter(std::u16string_view aFilter);

}  // namespace tasklore
