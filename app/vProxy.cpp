/*
 * Moves four proxy values between the settings file and line edits. The constructor builds the
 * form and fills it from ReadProxySettings; Save collects the texts again and hands them to
 * WriteProxySettings. The dialog closes as accepted only after a write that did not throw.
 */
#include "app/vProxy.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/ProxySettings.h"
#include "app/SaveCancelButtons.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

}  // namespace

TfrmProxy::TfrmProxy(std::u16string_view aIniFileName, QWidget* aParent)
    : QDialog(aParent), fIniFileName(aIniFileName), fServer(new QLineEdit(this)), fPort(new QLineEdit(this)),
      fUser(new QLineEdit(this)), fPassword(new QLineEdit(this)), fSave(nullptr), fCancel(nullptr)
{
  setWindowTitle(QStringLiteral("Proxy-Einstellungen"));
  // Changes the display only: text() still returns the real characters, which Save needs.
  fPassword->setEchoMode(QLineEdit::Password);
  auto* group = new QGroupBox(QStringLiteral("Einstellungen"), this);
  auto* form = new QFormLayout(group);
  form->addRow(QStringLiteral("Proxy-Server"), fServer);
  form->addRow(QStringLiteral("Proxy-Port"), fPort);
  form->addRow(QStringLiteral("Benutzername"), fUser);
  form->addRow(QStringLiteral("Passwort"), fPassword);

  // Both button members are null until this call, and the header's accessors dereference them. The
  // lambda drops Save's result, which matters only to direct callers.
  QDialogButtonBox* buttons = AddSaveCancelButtons(*this, fSave, fCancel, [this] { Save(); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(buttons);

  TProxySettings settings = ReadProxySettings(fIniFileName);
  fServer->setText(ToQ(settings.Server));
  fPort->setText(ToQ(settings.Port));
  fUser->setText(ToQ(settings.User));
  fPassword->setText(ToQ(settings.Password));
}

bool TfrmProxy::Save()
{
  // The texts are taken as typed, the port included: "8080" stays a string, and an empty field is
  // passed on as an empty string.
  TProxySettings settings;
  settings.Server = fServer->text().toStdU16String();
  settings.Port = fPort->text().toStdU16String();
  settings.User = fUser->text().toStdU16String();
  settings.Password = fPassword->text().toStdU16String();
  try {
    WriteProxySettings(fIniFileName, settings);
  } catch (const pl::Exception& e) {
    // The fields keep their input, so the user can try again. Exceptions of other types are not
    // caught here and leave Save.
    ShowMessage(e.Message());
    return false;
  }
  accept();
  return true;
}

}  // namespace tasklore
