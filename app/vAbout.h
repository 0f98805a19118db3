// The about box "Über...." (TfrmAbout): the program's name and version, the
// program folder and the database folder. It takes the application's style
// and palette like every other window, so it follows the chosen visual
// style.
#pragma once

#include <string_view>

#include <QDialog>

class QLabel;
class QPushButton;

namespace tasklore {

class TfrmAbout final : public QDialog {
 public:
  // The program folder comes from GetProgramFolder, the database folder
  // from the caller (the data module's DatabaseFolder).
  explicit TfrmAbout(std::u16string_view aDatabaseFolder, QWidget* aParent = nullptr);

  QLabel& PagerCaption() const { return *fCaption; }
  QLabel& VersionLabel() const { return *fVersion; }
  QLabel& ProgramFolderLabel() const { return *fProgramFolder; }
  QLabel& DatabaseFolderLabel() const { return *fDatabaseFolder; }
  QPushButton& OKButton() const { return *fOK; }

 private:
  QLabel* fCaption;
  QLabel* fVersion;
  QLabel* fProgramFolder;
  QLabel* fDatabaseFolder;
  QPushButton* fOK;
};

}  // namespace tasklore
