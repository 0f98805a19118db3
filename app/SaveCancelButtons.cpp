#include "app/SaveCancelButtons.h"

#include <utility>

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

namespace tasklore {

QDialogButtonBox* AddSaveCancelButtons(QDialog& aDialog, QPushButton*& aSaveButton, QPushButton*& aCancelButton,
                                       std::function<void()> aSave)
{
  auto* buttons = new QDialogButtonBox(&aDialog);
  aSaveButton = buttons->addButton(QStringLiteral("&Speichern"), QDialogButtonBox::AcceptRole);
  aSaveButton->setToolTip(QStringLiteral("Speichert die Einstellungen und beendet den Dialog"));
  aCancelButton = buttons->addButton(QStringLiteral("&Abbrechen"), QDialogButtonBox::RejectRole);
  aCancelButton->setToolTip(QStringLiteral("Beendet den Dialog ohne die Einstellungen zu speichern"));
  // The buttons are wired one by one: accepted() would close the dialog
  // before Save could keep it open.
  QObject::connect(aSaveButton, &QPushButton::clicked, &aDialog, [save = std::move(aSave)] { save(); });
  QObject::connect(aCancelButton, &QPushButton::clicked, &aDialog, &QDialog::reject);
  return buttons;
}

}  // namespace tasklore
