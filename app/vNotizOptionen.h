// The note-options dialog: right-margin column, "Rechter Rand anzeigen" and
// the margin colour; "Aktive Zeile hervorheben" with its background
// ("Hintergrund") and text ("Schriftfarbe") colours; "Zeilenmarkierung".
// Every change shows the dialog's values on the note editor at once; the
// header buttons of any of the three colour pickers switch all three to
// that selection style. "Speichern" stores the values in the options and
// the settings file; "&Abbrechen" reads the options back from the file.
// Either way the caller applies the stored options afterwards
// (RunNoteOptionsDialog), so a cancelled preview is undone.
#pragma once

#include <cstdint>

#include <QDialog>

class QCheckBox;
class QPushButton;
class QSpinBox;

namespace tasklore {

class TColorPicker;
class TNotizOptionen;
class TSyntaxMemo;
enum class TColorSelectionStyle : uint8_t;

class TfrmNotizOptionen : public QDialog {
 public:
  // Loads aOptions from the settings file and shows them.
  TfrmNotizOptionen(TNotizOptionen& aOptions, TSyntaxMemo& aMemo, QWidget* aParent = nullptr);

  QSpinBox& RandCol() const { return *fRandCol; }
  QCheckBox& RandAnzeigen() const { return *fRand; }
  QCheckBox& AktiveZeile() const { return *fActiveLine; }
  QCheckBox& Zeilenmarkierung() const { return *fLineMarker; }
  TColorPicker& RandFarbe() const { return *fRandFarbe; }
  TColorPicker& Hintergrund() const { return *fHintergrund; }
  TColorPicker& Schriftfarbe() const { return *fSchriftfarbe; }
  QPushButton& Speichern() const { return *fSave; }
  QPushButton& Abbrechen() const { return *fCancel; }

  // Switches the three pickers to aStyle and shows the values.
  void SetSelectionStyle(TColorSelectionStyle aStyle);

 private:
  // The controls' values onto the memo.
  void Preview();
  // The controls' values into the options.
  void CopyToOptions(TNotizOptionen& aOptions) const;
  void Save();
  void Cancel();

  TNotizOptionen& fOptions;
  TSyntaxMemo& fMemo;
  QSpinBox* fRandCol;
  QCheckBox* fRand;
  QCheckBox* fActiveLine;
  QCheckBox* fLineMarker;
  TColorPicker* fRandFarbe;
  TColorPicker* fHintergrund;
  TColorPicker* fSchriftfarbe;
  QPushButton* fSave;
  QPushButton* fCancel;
};

// The options command: the dialog, modal; then the stored options applied
// to the memo.
void RunNoteOptionsDialog(TNotizOptionen& aOptions, TSyntaxMemo& aMemo, QWidget* aParent = nullptr);

}  // namespace tasklore
