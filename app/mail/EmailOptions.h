// The e-mail settings: the dialog "E-Mail Optionen" (TFrmEmail) over the
// section "E-Mail" of the settings file, the check that runs before every
// mail, and the step that asks for missing settings.
//
// Keys: "SMTP-Server", "SMTP-Port" (digits), "Benutzername", "passwort"
// (always scrambled; an empty password is stored as " "), "email" (the
// user's own address), "Kopie" and "Anmeldung" ("1" or "0").
#pragma once

#include <QDialog>

#include <string>
#include <string_view>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tasklore {

inline constexpr std::u16string_view kEmailSection = u"E-Mail";

// The lines of the missing settings, each followed by one CR (character
// 13), in key order; empty when every setting is there. The password is
// tested in its stored form, so a saved empty password (" ") is present.
std::u16string CheckEmailSettings(std::u16string_view aIniFileName);

// The stored password in clear: empty when the key is empty, else the
// unscrambled value (" " for a saved empty password).
std::u16string ReadEmailPassword(std::u16string_view aIniFileName);

// The platform's text-to-Boolean conversion: "0"/"False" false,
// "1"/"-1"/"True" and any other non-zero number true (case ignored); other
// text raises EConvertError.
bool StrToBool(std::u16string_view aText);

class TFrmEmail : public QDialog {
 public:
  // Reads the fields from the settings file.
  explicit TFrmEmail(std::u16string aIniFileName, QWidget* aParent = nullptr);

  // "&Speichern": writes the seven keys in field order and closes with the
  // OK result.
  void Save();

  QLineEdit* txtSmtpserver;
  QLineEdit* txtsmtpport;
  QLineEdit* txtbenutzername;
  QLineEdit* txtPasswort;
  QLineEdit* txtemail;
  QCheckBox* chkKopie;
  QCheckBox* chkAnmeldung;
  QPushButton* btnSpeichern;
  QPushButton* btnAbbrechen;

 private:
  void Load();

  std::u16string fIniFileName;
};

// Before a mail: true when the settings are complete; otherwise the
// settings dialog is shown modally and the settings checked again, and when
// they are still incomplete the information box "Die Angaben sind noch
// immer unvollständig" is shown and the answer is false.
bool EnsureEmailSettings(std::u16string_view aIniFileName, QWidget* aParent = nullptr);

}  // namespace tasklore
