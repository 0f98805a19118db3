/*
 * Builds the search dialog and passes its input to the memo, which does the searching and
 * replacing itself. Each button handler reads the line edits and check boxes afresh, so the dialog
 * keeps no search state besides its widgets. The result comes back as a bool or a count and ends
 * up in the status line.
 */
#include "app/controls/MemoFindDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controls/SyntaxMemo.h"

namespace tasklore {

// The memo is both the parent widget and the target of the searches; Qt::Dialog still makes this a
// window of its own.
TMemoFindDialog::TMemoFindDialog(TSyntaxMemo& aMemo)
    : QDialog(&aMemo, Qt::Dialog), fMemo(aMemo)
{
  fFind = new QLineEdit(this);
  fReplace = new QLineEdit(this);
  fReplaceLabel = new QLabel(QStringLiteral("Ersetzen durch:"), this);
  fMatchCase = new QCheckBox(QStringLiteral("Groß-/Kleinschreibung beachten"), this);
  fWholeWord = new QCheckBox(QStringLiteral("Nur ganze Wörter"), this);
  fBackward = new QCheckBox(QStringLiteral("Rückwärts suchen"), this);
  fFindNext = new QPushButton(QStringLiteral("Weitersuchen"), this);
  fReplaceOne = new QPushButton(QStringLiteral("Ersetzen"), this);
  fReplaceAll = new QPushButton(QStringLiteral("Alle ersetzen"), this);
  auto* close = new QPushButton(QStringLiteral("Schließen"), this);
  fStatus = new QLabel(this);

  auto* fields = new QGridLayout;
  fields->addWidget(new QLabel(QStringLiteral("Suchen nach:"), this), 0, 0);
  fields->addWidget(fFind, 0, 1);
  fields->addWidget(fReplaceLabel, 1, 0);
  fields->addWidget(fReplace, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(fFindNext);
  buttons->addWidget(fReplaceOne);
  buttons->addWidget(fReplaceAll);
  buttons->addStretch();
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addWidget(fMatchCase);
  layout->addWidget(fWholeWord);
  layout->addWidget(fBackward);
  layout->addWidget(fStatus);
  layout->addLayout(buttons);

  // Return in either line edit presses this button.
  fFindNext->setDefault(true);
  connect(fFindNext, &QPushButton::clicked, this, [this] { FindNext(); });
  connect(fReplaceOne, &QPushButton::clicked, this, [this] { ReplaceOne(); });
  connect(fReplaceAll, &QPushButton::clicked, this, [this] { ReplaceEvery(); });
  // Hiding keeps the dialog object, so the search text and the options are still there at the next
  // opening.
  connect(close, &QPushButton::clicked, this, &QDialog::hide);
  // Needs the widgets made above, since it shows and hides them.
  SetReplaceMode(false);
}

void TMemoFindDialog::SetReplaceMode(bool aReplace)
{
  fReplaceMode = aReplace;
  setWindowTitle(aReplace ? QStringLiteral("Suchen und Ersetzen") : QStringLiteral("Suchen"));
  fReplaceLabel->setVisible(aReplace);
  fReplace->setVisible(aReplace);
  fReplaceOne->setVisible(aReplace);
  fReplaceAll->setVisible(aReplace);
  // A message left from the other form would no longer fit.
  fStatus->clear();
}

QString TMemoFindDialog::StatusText() const
{
  return fStatus->text();
}

TMemoSearchOptions TMemoFindDialog::Options() const
{
  TMemoSearchOptions options;
  options.MatchCase = fMatchCase->isChecked();
  options.WholeWord = fWholeWord->isChecked();
  // The box and the option are opposites: ticked means Forward is false.
  options.Forward = !fBackward->isChecked();
  return options;
}

void TMemoFindDialog::NotFound()
{
  fStatus->setText(QStringLiteral("„%1“ wurde nicht gefunden.").arg(fFind->text()));
}

void TMemoFindDialog::FindNext()
{
  // A successful search writes no message, so an old one has to go first.
  fStatus->clear();
  if (!fMemo.FindText(fFind->text(), Options()))
    NotFound();
}

void TMemoFindDialog::ReplaceOne()
{
  fStatus->clear();
  if (!fMemo.ReplaceText(fFind->text(), fReplace->text(), Options()))
    NotFound();
}

void TMemoFindDialog::ReplaceEvery()
{
  // No clearing is needed here, because both outcomes set the line: 0 gives the not-found text, 3
  // gives "3 Stellen ersetzt."
  int count = fMemo.ReplaceAll(fFind->text(), fReplace->text(), Options());
  if (count == 0)
    NotFound();
  else
    fStatus->setText(QStringLiteral("%1 Stellen ersetzt.").arg(count));
}

}  // namespace tasklore
