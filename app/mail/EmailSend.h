// Composing and sending a mail: the dialog "Aufgabe per E-Mail versenden"
// (Tfrmemailsend) and the two ways into it, a task as text
// (SendTaskByEmail) and a file as attachment (SendFileByEmail, the PDF of
// the task list). Task values come from the task table's current row, as
// the row's fields give them as text (dates through the format settings).
#pragma once

#include <QDialog>

#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quill::platform {
class TDataSet;
}

namespace tasklore {

struct TSmtpMail;

// The lines of a task mail for the current row of the task table:
// "Subjekt: ", "Datum: ", "Fertigstellung bis: ", "Fertig gestellt?: Ja" or
// "Nein", "Beschreibung: ", "Fortschritt: " with "%", and the priority line
// (none for a priority outside 0..4).
std::vector<std::u16string> ComposeTaskMailLines(quill::platform::TDataSet& aTaskTable);

class Tfrmemailsend : public QDialog {
 public:
  // aTaskMail: the dialog composes the current task's text when it is shown;
  // aAttachment: the full path of a file to attach (empty for none).
  // aTaskTable (may be nullptr) gives the task and the mail's subject.
  Tfrmemailsend(std::u16string aIniFileName, quill::platform::TDataSet* aTaskTable, bool aTaskMail,
                std::u16string aAttachment, QWidget* aParent = nullptr);

  // The composition of an activation: the task's lines (task mails) and the
  // attachment label.
  void Compose();
  // "&E-Mail abschicken". An empty recipient shows "E-Mail Ziel Adresse
  // fehlt" and keeps the dialog open. A "SMTP-Port" that is no number
  // raises EConvertError before any connection, and the dialog stays open.
  // Otherwise the mail is sent, an error or the success shown in an
  // information box, and the dialog closed.
  void Send();
  // The mail Send would hand to the SMTP client (the settings read now).
  TSmtpMail BuildMail() const;

  QLineEdit* AdvEdit1;
  QPlainTextEdit* AdvMemo1;
  QLabel* LblAnlage;
  QPushButton* btnSenden;
  QPushButton* btnAbbrechen;

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  std::u16string fIniFileName;
  quill::platform::TDataSet* fTaskTable;
  bool fTaskMail;
  std::u16string fAttachment;
};

// A task as text: the settings are made complete (EnsureEmailSettings), then
// the send dialog is shown modally for the task table's current row.
void SendTaskByEmail(std::u16string_view aIniFileName, quill::platform::TDataSet* aTaskTable,
                     QWidget* aParent = nullptr);
// A file as the attachment of a mail, after the same settings step.
void SendFileByEmail(std::u16string_view aIniFileName, quill::platform::TDataSet* aTaskTable,
                     std::u16string_view aFileName, QWidget* aParent = nullptr);

}  // namespace tasklore
