/*
 * Lets the user write a mail in a modal dialog and hands it to the SMTP client. Both entry
 * functions first have the settings completed, then run the dialog. Showing it fills the text
 * through Compose; the send button calls Send, which gathers settings, fields and attachment in
 * BuildMail and passes the result to SendSmtpMail. The task table is borrowed, and its current row
 * is read twice, for the text when the dialog is shown and for the subject when the mail is sent,
 * so the row must not change in between.
 */
#include "app/mail/EmailSend.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/Dialogs.h"
#include "app/UDF/tools.h"
#include "app/mail/EmailOptions.h"
#include "app/mail/SmtpClient.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

namespace {

QString ToQ(std::u16string_view aText)
{
  return QString(reinterpret_cast<const QChar*>(aText.data()), static_cast<qsizetype>(aText.size()));
}

constexpr std::u16string_view kAttachmentCaption = u"Anlage: ";

// A field of the current row as text; empty without the table or the field.
std::u16string FieldText(pl::TDataSet* aTable, std::u16string_view aName)
{
  if (!aTable || !aTable->Active())
    return {};
  pl::TField* field = aTable->FindField(aName);
  return field ? field->GetAsString() : std::u16string();
}

}  // namespace

std::vector<std::u16string> ComposeTaskMailLines(pl::TDataSet& aTaskTable)
{
  std::vector<std::u16string> lines;
  lines.push_back(u"Subjekt: " + FieldText(&aTaskTable, u"subject"));
  lines.push_back(u"Datum: " + FieldText(&aTaskTable, u"creationDa"));
  lines.push_back(u"Fertigstellung bis: " + FieldText(&aTaskTable, u"dueDate"));
  // Complete and Priority are used without the null test that FieldText makes, so the table must
  // have both fields; a missing text field only leaves its line without a value.
  bool complete = aTaskTable.FieldByName(u"Complete")->GetAsBoolean();
  lines.push_back(complete ? u"Fertig gestellt?: Ja" : u"Fertig gestellt?: Nein");
  lines.push_back(u"Beschreibung: " + FieldText(&aTaskTable, u"notes"));
  lines.push_back(u"Fortschritt: " + FieldText(&aTaskTable, u"Progress") + u"%");
  static constexpr std::u16string_view kPriorities[] = {u"Priorität: Sehr niedrig", u"Priorität: niedrig",
                                                        u"Priorität: normal", u"Priorität: hoch",
                                                        u"Priorität: Sehr hoch"};
  int32_t priority = aTaskTable.FieldByName(u"Priority")->GetAsInteger();
  // The range test also guards the array index: 2 picks "Priorität: normal", while 5 or -1 adds no
  // line.
  if (priority >= 0 && priority <= 4)
    lines.emplace_back(kPriorities[priority]);
  return lines;
}

Tfrmemailsend::Tfrmemailsend(std::u16string aIniFileName, pl::TDataSet* aTaskTable, bool aTaskMail,
                             std::u16string aAttachment, QWidget* aParent)
    : QDialog(aParent),
      fIniFileName(std::move(aIniFileName)),
      fTaskTable(aTaskTable),
      fTaskMail(aTaskMail),
      fAttachment(std::move(aAttachment))
{
  setWindowTitle(ToQ(u"Aufgabe per E-Mail versenden"));
  AdvEdit1 = new QLineEdit(this);
  AdvMemo1 = new QPlainTextEdit(this);
  LblAnlage = new QLabel(ToQ(kAttachmentCaption), this);
  LblAnlage->setVisible(false);
  btnSenden = new QPushButton(ToQ(u"&E-Mail abschicken"), this);
  btnAbbrechen = new QPushButton(ToQ(u"&Abbrechen"), this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(ToQ(u"E-Mail des Empfängers"), this));
  layout->addWidget(AdvEdit1);
  layout->addWidget(AdvMemo1);
  layout->addWidget(LblAnlage);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnSenden);
  buttons->addWidget(btnAbbrechen);
  layout->addLayout(buttons);
  resize(520, 400);

  // An error the send raises before any connection (the port) is shown the
  // way the application shows errors it did not expect; the dialog stays.
  connect(btnSenden, &QPushButton::clicked, this, [this] {
    // Qt does not support exceptions that leave a slot, so they have to end here.
    try {
      Send();
    } catch (const pl::Exception& e) {
      ShowMessage(e.Message());
    }
  });
  connect(btnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
}

void Tfrmemailsend::showEvent(QShowEvent* aEvent)
{
  QDialog::showEvent(aEvent);
  // Spontaneous show events come from the window system, for example when a minimized window is
  // restored; composing again then would overwrite what the user has typed.
  if (!aEvent->spontaneous())
    Compose();
}

void Tfrmemailsend::Compose()
{
  if (fTaskMail && fTaskTable) {
    QStringList lines;
    for (const std::u16string& line : ComposeTaskMailLines(*fTaskTable))
      lines << ToQ(line);
    AdvMemo1->setPlainText(lines.join(QLatin1Char('\n')));
  }
  LblAnlage->setText(ToQ(std::u16string(kAttachmentCaption) + fAttachment));
  LblAnlage->setVisible(!fAttachment.empty());
}

TSmtpMail Tfrmemailsend::BuildMail() const
{
  auto read = [this](std::u16string_view aKey, std::u16string_view aDefault) {
    return ReadIniString(kEmailSection, aKey, aDefault, fIniFileName);
  };
  TSmtpMail mail;
  mail.Host = read(u"SMTP-Server", u"");
  mail.Port = pl::StrToInt(read(u"SMTP-Port", u""));
  int64_t signIn = 0;
  // Anything but the number 1 means no sign-in, and text that is no number is tolerated here,
  // whereas the port above raises.
  mail.Authenticate = pl::TryStrToInt64(read(u"Anmeldung", u"0"), signIn) && signIn == 1;
  if (mail.Authenticate) {
    mail.UserName = read(u"Benutzername", u"");
    mail.Password = ReadEmailPassword(fIniFileName);
    // A password saved empty is stored as one blank; it is sent as empty.
    if (mail.Password == u" ")
      mail.Password.clear();
  }
  mail.AttachmentPath = fAttachment;
  mail.From = read(u"email", u"");
  mail.To = AdvEdit1->text().toStdU16String();
  // Needs From to be set already: the blind copy goes to the user's own address.
  if (read(u"Kopie", u"0") == u"1")
    mail.Bcc.push_back(mail.From);
  mail.Subject = u"Aufgabe: " + FieldText(fTaskTable, u"subject");
  QString body = AdvMemo1->toPlainText();
  // The editor separates lines with a bare LF, but TSmtpMail wants CR LF.
  body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  mail.Body = body.toStdU16String();
  return mail;
}

void Tfrmemailsend::Send()
{
  if (AdvEdit1->text().trimmed().isEmpty()) {
    ShowInfo(u"E-Mail Ziel Adresse fehlt");
    AdvEdit1->setFocus();
    return;
  }
  // Stays outside the try block: a port error must leave Send before accept, so that the dialog
  // stays open. Inside, it would be shown and the dialog closed as after a failed transfer.
  TSmtpMail mail = BuildMail();
  bool failed = false;
  try {
    SendSmtpMail(mail);
  } catch (const pl::Exception& e) {
    ShowInfo(e.Message());
    failed = true;
  }
  if (!failed)
    ShowInfo(u"Ihre Nachricht wurde erfolgreich versandt");
  accept();
}

void SendTaskByEmail(std::u16string_view aIniFileName, pl::TDataSet* aTaskTable, QWidget* aParent)
{
  if (!EnsureEmailSettings(aIniFileName, aParent))
    return;
  // exec returns only when the dialog is closed, so the borrowed table has to live no longer than
  // this call.
  Tfrmemailsend dialog(std::u16string(aIniFileName), aTaskTable, true, std::u16string(), aParent);
  dialog.exec();
}

void SendFileByEmail(std::u16string_view aIniFileName, pl::TDataSet* aTaskTable, std::u16string_view aFileName,
                     QWidget* aParent)
{
  if (!EnsureEmailSettings(aIniFileName, aParent))
    return;
  // With false the text starts out empty for the user to fill; the table still supplies the
  // subject.
  Tfrmemailsend dialog(std::u16string(aIniFileName), aTaskTable, false, std::u16string(aFileName), aParent);
  dialog.exec();
}

}  // namespace tasklore
