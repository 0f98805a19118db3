// The note editor's find dialog ("Suchen") and find-and-replace dialog
// ("Suchen und Ersetzen"): one non-modal dialog over its memo, the replace
// row shown only in the second form. Searches run through the memo's
// FindText, ReplaceText and ReplaceAll; the dialog's last line tells when
// nothing was found or how many matches were replaced.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tasklore {

class TSyntaxMemo;
struct TMemoSearchOptions;

class TMemoFindDialog : public QDialog {
 public:
  explicit TMemoFindDialog(TSyntaxMemo& aMemo);

  // Switches between the two forms (title, replace row and buttons).
  void SetReplaceMode(bool aReplace);
  bool ReplaceMode() const { return fReplaceMode; }

  QLineEdit& FindEdit() const { return *fFind; }
  QLineEdit& ReplaceEdit() const { return *fReplace; }
  QCheckBox& MatchCaseBox() const { return *fMatchCase; }
  QCheckBox& WholeWordBox() const { return *fWholeWord; }
  QCheckBox& BackwardBox() const { return *fBackward; }
  QPushButton& FindNextButton() const { return *fFindNext; }
  QPushButton& ReplaceButton() const { return *fReplaceOne; }
  QPushButton& ReplaceAllButton() const { return *fReplaceAll; }
  QString StatusText() const;

 private:
  TMemoSearchOptions Options() const;
  void FindNext();
  void ReplaceOne();
  void ReplaceEvery();
  void NotFound();

  TSyntaxMemo& fMemo;
  bool fReplaceMode = false;
  QLineEdit* fFind;
  QLineEdit* fReplace;
  QLabel* fReplaceLabel;
  QCheckBox* fMatchCase;
  QCheckBox* fWholeWord;
  QCheckBox* fBackward;
  QPushButton* fFindNext;
  QPushButton* fReplaceOne;
  QPushButton* fReplaceAll;
  QLabel* fStatus;
};

}  // namespace tasklore
