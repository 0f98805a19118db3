/*
 * Checks, loads, edits and saves the e-mail settings, which live in one section of the settings
 * file. EnsureEmailSettings is the way in for code about to send mail: it checks the file, shows
 * the dialog if something is missing, and checks the file again. The dialog fills its fields from
 * the file when it is made and writes them back only through Save. The file is therefore the only
 * link between dialog and check, and both must use the same key names.
 */
#include "app/mail/EmailOptions.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/UDF/tools.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

// Copies the text with its explicit length, so the view needs no terminating zero. The cast works
// because QChar and char16_t are both 16-bit UTF-16 units.
QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

std::u16string FromQ(const QString& aText)
{
  return aText.toStdU16String();
}

}  // namespace

// Collects one message per missing entry, each ended by a carriage return, so missing port and
// address give two lines in table order. An empty result means the settings are complete. "Kopie"
// and "Anmeldung" are not required, because Load has a default for them.
std::u16string CheckEmailSettings(std::u16string_view aIniFileName)
{
  struct TRequired {
    std::u16string_view Key;
    std::u16string_view Missing;
  };
  static constexpr TRequired kRequired[] = {
      {u"SMTP-Server", u"E-Mail - Server Angabe fehlt in den E-Mail Einstellungen"},
      {u"SMTP-Port", u"E-Mail - SMTP Port Angabe fehlt in den E-Mail Einstellungen"},
      {u"Benutzername", u"E-Mail - Benutzername fehlt in den E-Mail Einstellungen"},
      {u"passwort", u"E-Mail - Passwort fehlt in den E-Mail Einstellungen"},
      {u"email", u"E-Mail - Adresse fehlt in den E-Mail Einstellungen"},
  };
  std::u16string result;
  for (const TRequired& required : kRequired)
    if (ReadIniString(kEmailSection, required.Key, u"", aIniFileName).empty()) {
      result += required.Missing;
      result += u'\r';
    }
  return result;
}

// The file holds the password as ScrambleText wrote it in Save, and this is the matching way back.
// An empty entry is returned as empty without going through UnscrambleText.
std::u16string ReadEmailPassword(std::u16string_view aIniFileName)
{
  std::u16string stored = ReadIniString(kEmailSection, u"passwort", u"", aIniFileName);
  return stored.empty() ? std::u16string() : UnscrambleText(stored);
}

// Ignores case and surrounding blanks, and takes any nonzero number as true: " True " and "2" give
// true, "0" gives false, "ja" raises EConvertError. The message quotes the text as it was passed
// in.
bool StrToBool(std::u16string_view aText)
{
  std::u16string upper = UpperCaseAscii(pl::Trim(aText));
  if (upper == u"TRUE")
    return true;
  if (upper == u"FALSE")
    return false;
  int64_t number = 0;
  if (pl::TryStrToInt64(upper, number))
    return number != 0;
  throw pl::EConvertError(u"'" + std::u16string(aText) + u"' is not a valid boolean value");
}

// The widgets and layouts belong to the dialog through Qt's parent mechanism, so the plain
// pointers are never deleted by hand. Load comes last because it writes into the widgets made
// before it.
TFrmEmail::TFrmEmail(std::u16string aIniFileName, QWidget* aParent)
    : QDialog(aParent), fIniFileName(std::move(aIniFileName))
{
  setWindowTitle(ToQ(u"E-Mail Optionen"));
  txtSmtpserver = new QLineEdit(this);
  txtsmtpport = new QLineEdit(this);
  // Lets the user type digits only. The star also accepts an empty field, so the port can be
  // cleared.
  txtsmtpport->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
  txtbenutzername = new QLineEdit(this);
  txtPasswort = new QLineEdit(this);
  txtPasswort->setEchoMode(QLineEdit::Password);
  txtemail = new QLineEdit(this);
  chkKopie = new QCheckBox(ToQ(u"Kopie an Ihre E-Mail Adresse senden"), this);
  chkAnmeldung = new QCheckBox(ToQ(u"SMTP benötigt Authentifizierung"), this);
  btnSpeichern = new QPushButton(ToQ(u"&Speichern"), this);
  btnSpeichern->setToolTip(ToQ(u"Speichert die Einstellungen und beendet den Dialog"));
  btnSpeichern->setDefault(true);
  btnAbbrechen = new QPushButton(ToQ(u"&Abbrechen"), this);
  btnAbbrechen->setToolTip(ToQ(u"Beendet den Dialog ohne die Einstellungen zu speichern"));

  auto* form = new QFormLayout;
  form->addRow(ToQ(u"SMTP-Server"), txtSmtpserver);
  form->addRow(ToQ(u"SMTP-Port"), txtsmtpport);
  form->addRow(ToQ(u"Benutzername"), txtbenutzername);
  form->addRow(ToQ(u"Passwort"), txtPasswort);
  form->addRow(ToQ(u"Ihre E-Mail Adresse"), txtemail);
  form->addRow(chkKopie);
  form->addRow(chkAnmeldung);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSpeichern);
  buttons->addWidget(btnAbbrechen);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);

  // Save closes the dialog itself through accept; the cancel button goes straight to reject and
  // leaves the file as it was.
  connect(btnSpeichern, &QPushButton::clicked, this, [this] { Save(); });
  connect(btnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
  Load();
}

void TFrmEmail::Load()
{
  auto read = [this](std::u16string_view aKey, std::u16string_view aDefault) {
    return ReadIniString(kEmailSection, aKey, aDefault, fIniFileName);
  };
  txtSmtpserver->setText(ToQ(read(u"SMTP-Server", u"")));
  txtsmtpport->setText(ToQ(read(u"SMTP-Port", u"")));
  txtbenutzername->setText(ToQ(read(u"Benutzername", u"")));
  txtPasswort->setText(ToQ(ReadEmailPassword(fIniFileName)));
  txtemail->setText(ToQ(read(u"email", u"")));
  // Only the exact text "1" ticks this box, whereas the next one goes through StrToBool and also
  // accepts "true" or "2".
  chkKopie->setChecked(read(u"Kopie", u"0") == u"1");
  chkAnmeldung->setChecked(StrToBool(read(u"Anmeldung", u"0")));
}

// Writes all seven entries, changed or not, and does not ask whether they are complete;
// EnsureEmailSettings finds that out afterwards from the file.
void TFrmEmail::Save()
{
  auto write = [this](std::u16string_view aKey, std::u16string_view aValue) {
    WriteIniString(kEmailSection, aKey, aValue, fIniFileName);
  };
  write(u"SMTP-Server", FromQ(txtSmtpserver->text()));
  write(u"SMTP-Port", FromQ(txtsmtpport->text()));
  write(u"Benutzername", FromQ(txtbenutzername->text()));
  write(u"passwort", ScrambleText(FromQ(txtPasswort->text())));
  write(u"email", FromQ(txtemail->text()));
  write(u"Kopie", BoolToIniStr(chkKopie->isChecked()));
  write(u"Anmeldung", BoolToIniStr(chkAnmeldung->isChecked()));
  accept();
}

// Offers the dialog once at most. Its exec result is ignored on purpose of the second check: what
// the file holds decides, however the dialog was closed.
bool EnsureEmailSettings(std::u16string_view aIniFileName, QWidget* aParent)
{
  if (CheckEmailSettings(aIniFileName).empty())
    return true;
  {
    // The inner block destroys the dialog before the second check and the message.
    TFrmEmail dialog{std::u16string(aIniFileName), aParent};
    dialog.exec();
  }
  if (CheckEmailSettings(aIniFileName).empty())
    return true;
  ShowInfo(u"Die Angaben sind noch immer unvollständig");
  return false;
}

}  // namespace tasklore
