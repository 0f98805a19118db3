// The "&Speichern" / "&Abbrechen" button row of the settings dialogs
// (TfrmProxy, TfrmWordList).
#pragma once

#include <functional>

class QDialog;
class QDialogButtonBox;
class QPushButton;

namespace tasklore {

// A button box on aDialog with "&Speichern" (runs aSave, which closes the
// dialog itself when it has saved) and "&Abbrechen" (rejects), both with
// their tool tips; the two buttons are answered in aSaveButton and
// aCancelButton.
QDialogButtonBox* AddSaveCancelButtons(QDialog& aDialog, QPushButton*& aSaveButton, QPushButton*& aCancelButton,
                                       std::function<void()> aSave);

}  // namespace tasklore
