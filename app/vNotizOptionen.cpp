/*
 * Edits the note options against a live memo. The constructor loads the stored options into the
 * controls and only then connects them; from there a change runs Preview, which puts the values on
 * the memo through a temporary options object. The shared options object takes the controls'
 * values only in Save, which also writes them out. RunNoteOptionsDialog applies that object once
 * the dialog has ended, which replaces whatever the preview left on the memo.
 */
#include "app/vNotizOptionen.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/NotizOptionen.h"
#include "app/controls/ColorPicker.h"
#include "app/controls/SyntaxMemo.h"

namespace tasklore {

TfrmNotizOptionen::TfrmNotizOptionen(TNotizOptionen& aOptions, TSyntaxMemo& aMemo, QWidget* aParent)
    : QDialog(aParent), fOptions(aOptions), fMemo(aMemo)
{
  setWindowTitle(QStringLiteral("Optionen"));
  fRandCol = new QSpinBox(this);
  // Set before the value is loaded, because the spin box clamps to its range: a stored column of
  // 2000 appears as 1000, and Save would then store 1000.
  fRandCol->setRange(1, 1000);
  fRand = new QCheckBox(QStringLiteral("Rechter Rand anzeigen"), this);
  fActiveLine = new QCheckBox(QStringLiteral("Aktive Zeile hervorheben"), this);
  fLineMarker = new QCheckBox(QStringLiteral("Zeilenmarkierung"), this);
  fRandFarbe = new TColorPicker(this);
  fHintergrund = new TColorPicker(this);
  fSchriftfarbe = new TColorPicker(this);
  fSave = new QPushButton(QStringLiteral("Speichern"), this);
  fCancel = new QPushButton(QStringLiteral("&Abbrechen"), this);

  auto* margin = new QGroupBox(QStringLiteral("Rechter Rand"), this);
  auto* marginLayout = new QGridLayout(margin);
  marginLayout->addWidget(new QLabel(QStringLiteral("Spalte"), margin), 0, 0);
  marginLayout->addWidget(fRandCol, 0, 1);
  marginLayout->addWidget(fRand, 1, 0, 1, 2);
  marginLayout->addWidget(new QLabel(QStringLiteral("Farbe"), margin), 2, 0, 1, 2);
  marginLayout->addWidget(fRandFarbe, 3, 0, 1, 2);

  auto* active = new QGroupBox(QStringLiteral("Aktive Zeile"), this);
  auto* activeLayout = new QGridLayout(active);
  activeLayout->addWidget(fActiveLine, 0, 0);
  activeLayout->addWidget(fLineMarker, 0, 1);
  activeLayout->addWidget(new QLabel(QStringLiteral("Hintergrund"), active), 1, 0);
  activeLayout->addWidget(new QLabel(QStringLiteral("Schriftfarbe"), active), 1, 1);
  activeLayout->addWidget(fHintergrund, 2, 0);
  activeLayout->addWidget(fSchriftfarbe, 2, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(fSave);
  buttons->addWidget(fCancel);
  auto* groups = new QHBoxLayout;
  groups->addWidget(margin);
  // The stretch factor gives the spare width to this group; the margin group has none.
  groups->addWidget(active, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(groups);
  layout->addLayout(buttons);

  // Reads the file again on each opening, so unsaved values in the caller's object are replaced
  // before the controls show them.
  fOptions.LoadNoteOptions();
  fRandCol->setValue(fOptions.RandCol);
  fRand->setChecked(fOptions.Rand);
  fRandFarbe->SetSelectedColor(ToQColor(fOptions.RandFarbe));
  fActiveLine->setChecked(fOptions.ActiveLine);
  fHintergrund->SetSelectedColor(ToQColor(fOptions.ActiveLineHGFarbe));
  fSchriftfarbe->SetSelectedColor(ToQColor(fOptions.ActiveLineVGFarbe));
  fLineMarker->setChecked(fOptions.ShowLineMarker);

  // Connected after the values are shown, so opening changes nothing.
  connect(fRandCol, &QSpinBox::valueChanged, this, [this] { Preview(); });
  for (QCheckBox* box : {fRand, fActiveLine, fLineMarker})
    connect(box, &QCheckBox::toggled, this, [this] { Preview(); });
  for (TColorPicker* picker : {fRandFarbe, fHintergrund, fSchriftfarbe}) {
    // The pickers share one style, so a click on one is routed through the dialog to all three.
    picker->OnStyleClick = [this](TColorSelectionStyle aStyle) { SetSelectionStyle(aStyle); };
    picker->OnSelect = [this](const QColor&) { Preview(); };
  }
  connect(fSave, &QPushButton::clicked, this, [this] { Save(); });
  connect(fCancel, &QPushButton::clicked, this, [this] { Cancel(); });
}

void TfrmNotizOptionen::SetSelectionStyle(TColorSelectionStyle aStyle)
{
  for (TColorPicker* picker : {fRandFarbe, fHintergrund, fSchriftfarbe})
    picker->SetSelectionStyle(aStyle);
  // One preview after the loop, when all three pickers have the new style and their selected
  // colours can be read together.
  Preview();
}

// Shared by Preview and Save, so what is shown and what is stored come from the same mapping. A
// new control must be added here and to the loading part of the constructor.
void TfrmNotizOptionen::CopyToOptions(TNotizOptionen& aOptions) const
{
  aOptions.RandCol = fRandCol->value();
  aOptions.Rand = fRand->isChecked();
  aOptions.RandFarbe = ToTColor(fRandFarbe->SelectedColor());
  aOptions.ActiveLine = fActiveLine->isChecked();
  aOptions.ActiveLineHGFarbe = ToTColor(fHintergrund->SelectedColor());
  aOptions.ActiveLineVGFarbe = ToTColor(fSchriftfarbe->SelectedColor());
  aOptions.ShowLineMarker = fLineMarker->isChecked();
}

void TfrmNotizOptionen::Preview()
{
  // A separate object for the same settings file keeps the unsaved values out of fOptions; the
  // caller still holds the stored state if the dialog is dismissed.
  TNotizOptionen shown(fOptions.IniFileName());
  CopyToOptions(shown);
  shown.ShowOn(fMemo);
}

void TfrmNotizOptionen::Save()
{
  // The options must hold the new values before they are written, and the dialog closes only after
  // that.
  CopyToOptions(fOptions);
  fOptions.SaveNoteOptions();
  accept();
}

void TfrmNotizOptionen::Cancel()
{
  // Only the button comes through here. Escape or closing the window goes straight to QDialog's
  // reject, which leaves the same result, since fOptions has not changed since the constructor
  // loaded it.
  fOptions.LoadNoteOptions();
  reject();
}

void RunNoteOptionsDialog(TNotizOptionen& aOptions, TSyntaxMemo& aMemo, QWidget* aParent)
{
  {
    // The result of exec is not needed: after Save the options hold the new values, otherwise the
    // loaded ones. The inner block destroys the dialog before the options are applied to the memo.
    TfrmNotizOptionen dialog(aOptions, aMemo, aParent);
    dialog.exec();
  }
  aOptions.ApplyNoteOptions(aMemo);
}

}  // namespace tasklore
