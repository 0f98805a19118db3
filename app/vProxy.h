// "Proxy-Einstellungen" (TfrmProxy): the proxy of the web update, read from
// and written to section "Proxy" of the settings file (app/ProxySettings.h).
#pragma once

#include <string>
#include <string_view>

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace tasklore {

class TfrmProxy final : public QDialog {
 public:
  // The fields show the settings file's values, the password in clear.
  explicit TfrmProxy(std::u16string_view aIniFileName, QWidget* aParent = nullptr);

  QLineEdit& ServerEdit() const { return *fServer; }
  QLineEdit& PortEdit() const { return *fPort; }
  QLineEdit& UserEdit() const { return *fUser; }
  QLineEdit& PasswordEdit() const { return *fPassword; }
  QPushButton& SaveButton() const { return *fSave; }
  QPushButton& CancelButton() const { return *fCancel; }

  // "&Speichern": writes the four values and closes with Accepted; a
  // settings file that cannot be written is shown through the dialogs seam
  // and the dialog stays open. "&Abbrechen" closes without writing.
  bool Save();

 private:
  std::u16string fIniFileName;
  QLineEdit* fServer;
  QLineEdit* fPort;
  QLineEdit* fUser;
  QLineEdit* fPassword;
  QPushButton* fSave;
  QPushButton* fCancel;
};

}  // namespace tasklore
