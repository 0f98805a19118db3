/*
 * Builds the about box once, in the constructor: the labels are filled from the version constant,
 * GetProgramFolder and the caller's folder, then arranged in nested layouts. Nothing is refreshed
 * later, and OK closes the dialog with Accepted. Labels and button are children of the dialog,
 * which deletes them.
 */
#include "app/vAbout.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/UDF/tools.h"
#include "app/Version.h"

namespace tasklore {

namespace {

// The length is passed explicitly because a string view need not end in a null character. The cast
// works because QChar holds one UTF-16 code unit, just as char16_t does.
QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

}  // namespace

TfrmAbout::TfrmAbout(std::u16string_view aDatabaseFolder, QWidget* aParent)
    : QDialog(aParent), fCaption(new QLabel(QStringLiteral("\u00DCber Pelk.Tasklore"), this)),
      fVersion(new QLabel(QStringLiteral("Version ") + ToQ(kProgramVersion), this)),
      fProgramFolder(new QLabel(ToQ(GetProgramFolder()), this)), fDatabaseFolder(new QLabel(ToQ(aDatabaseFolder), this)),
      fOK(new QPushButton(QStringLiteral("OK"), this))
{
  setWindowTitle(QStringLiteral("\u00DCber...."));
  QFont captionFont = fCaption->font();
  captionFont.setBold(true);
  // Scales the inherited size, so a 10 point font becomes 14 points.
  captionFont.setPointSizeF(captionFont.pointSizeF() * 1.4);
  fCaption->setFont(captionFont);
  // Lets the user mark the path and copy it.
  fProgramFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fDatabaseFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* folders = new QGridLayout;
  folders->addWidget(new QLabel(QStringLiteral("Programmpfad:"), this), 0, 0);
  folders->addWidget(fProgramFolder, 0, 1);
  folders->addWidget(new QLabel(QStringLiteral("Datenbankpfad:"), this), 1, 0);
  folders->addWidget(fDatabaseFolder, 1, 1);
  folders->setColumnStretch(1, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(fOK);
  fOK->setDefault(true);
  connect(fOK, &QPushButton::clicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fCaption);
  layout->addWidget(fVersion);
  layout->addSpacing(12);
  layout->addLayout(folders);
  layout->addStretch();
  layout->addLayout(buttons);
}

}  // namespace tasklore
