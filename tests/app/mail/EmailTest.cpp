// The e-mail settings, the composing of a task mail and the send dialog,
// sending to a real SMTP server on 127.0.0.1 (tests/app/mail/smtp_server.py)
// whose events are the parsed mails, sign-ins and connections.
#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/UDF/tools.h"
#include "app/mail/EmailOptions.h"
#include "app/mail/EmailSend.h"
#include "app/mail/SmtpClient.h"
#include "app/report/Preview.h"
#include "platform/DateTime.h"
#include "platform/DbDataSet.h"
#include "platform/DbFields.h"
#include "platform/SysUtils.h"
#include "tests/app/mail/SmtpTestServer.h"
#include "tests/app/report/ReportTestSupport.h"
#include "tests/app/support/OnModal.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/app/tasklist/TaskTable.h"
#include "tests/support/TestSupport.h"

namespace tasklore::test {
namespace Email_test {
namespace {

namespace pl = quill::platform;

// Gives UTF-8 bytes, so that UTF-16 values can be streamed into failure messages and compared with
// std::string literals.
std::string Utf8(std::u16string_view aText)
{
  return pl::Utf16ToUtf8(aText);
}

// The view is copied into a std::u16string first because QString::fromStdU16String takes an owning
// string.
QString Q(std::u16string_view aText)
{
  return QString::fromStdU16String(std::u16string(aText));
}

// Binary mode keeps the bytes as stored, which the comparisons of the ini text and the PDF
// attachment rely on. A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::filesystem::path& aPath)
{
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts each test with an ini path in the temporary directory, to which no setting has been
// written yet, and with an open in-memory task table. Configure() and Write() put the settings in
// place, AddTask() sets the row to be mailed, and SendTask() then takes both through the send
// dialog.
class EmailTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    // Comes first because the next line asks the base fixture for TempDir().
    TempDirTest::SetUp();
    fIni = (TempDir() / "tasklore.ini").u16string();
    fTable = NewMemTaskTable();
    fTasks = fTable->NewDataSet();
    fTasks->Open();
  }

  // Sets one key of the mail section and leaves the others alone, so a test can call Configure()
  // and then spoil a single value. With an empty value CheckEmailSettings() reports the key as
  // missing.
  void Write(std::u16string_view aKey, std::u16string_view aValue)
  {
    WriteIniString(kEmailSection, aKey, aValue, fIni);
  }

  // Complete settings for the server on aPort.
  void Configure(int aPort, bool aCopy = false, bool aSignIn = false, std::u16string_view aPassword = u"geheim")
  {
    Write(u"SMTP-Server", u"127.0.0.1");
    Write(u"SMTP-Port", pl::IntToStr(aPort));
    // The test server accepts this name; the sign-in test overwrites it with another one to get a
    // refusal.
    Write(u"Benutzername", u"anna");
    // The stored form is the scrambled one, because the readers unscramble it. An empty password
    // ends up in the file as one blank.
    Write(u"passwort", ScrambleText(aPassword));
    Write(u"email", u"anna@example.org");
    Write(u"Kopie", aCopy ? u"1" : u"0");
    Write(u"Anmeldung", aSignIn ? u"1" : u"0");
  }

  // Appends a task and leaves it the current row.
  void AddTask(std::u16string_view aSubject, bool aComplete, int32_t aPriority, int32_t aProgress)
  {
    fTasks->Append();
    // The key follows from the subject, so "Bericht" gives {K-Bericht}, and tasks added with the
    // same subject share a key.
    fTasks->FieldByName(u"key")->SetAsString(u"{K-" + std::u16string(aSubject) + u"}");
    fTasks->FieldByName(u"subject")->SetAsString(aSubject);
    // The umlauts put non-ASCII text into the body of every task mail.
    fTasks->FieldByName(u"notes")->SetAsString(u"Zeile mit Umlauten: äöü");
    // Fixed dates, because the expected mail lines spell them out as 05.03.2026 and 24.12.2026.
    fTasks->FieldByName(u"creationDa")->SetAsDateTime(pl::EncodeDate(2026, 3, 5));
    fTasks->FieldByName(u"dueDate")->SetAsDateTime(pl::EncodeDate(2026, 12, 24));
    fTasks->FieldByName(u"Complete")->SetAsBoolean(aComplete);
    fTasks->FieldByName(u"Priority")->SetAsInteger(aPriority);
    fTasks->FieldByName(u"Progress")->SetAsInteger(aProgress);
    fTasks->Post();
  }

  // Sends the current task to aTo with the success box expected.
  void SendTask(std::u16string_view aTo, std::u16string_view aResultBox = u"Ihre Nachricht wurde erfolgreich versandt")
  {
    TScriptedDialogs dialogs;
    // One answer is enough for either outcome: the success text and a refused sign-in both come as
    // an information box.
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    Tfrmemailsend dialog(fIni, fTasks, true, u"");
    // This dialog is never shown, so the memo has to be filled by hand; showing a task mail's
    // dialog fills it as well.
    dialog.Compose();
    dialog.AdvEdit1->setText(Q(aTo));
    dialog.Send();
    ASSERT_EQ(dialogs.Messages(), std::vector<std::u16string>{std::u16string(aResultBox)});
    // Accepted says that the dialog has closed, not that the mail went out: a refused sign-in
    // passes this line too. The box text checked above tells the two apart.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }

  std::u16string fIni;
  std::unique_ptr<TTaskTable> fTable;
  // A plain pointer to the data set obtained from fTable; the fixture does not delete it. Its
  // current row is the task that gets composed and sent.
  pl::TDataSet* fTasks = nullptr;
};

// The headers arrive as [name, value] pairs. The first match wins and case is ignored, as mail
// header names are case-insensitive. A missing header gives an empty string, just as an empty one
// does, which the checks for absent headers use.
QString Header(const QJsonObject& aMail, const QString& aName)
{
  for (const QJsonValue& pair : aMail[QStringLiteral("headers")].toArray())
    if (pair.toArray()[0].toString().compare(aName, Qt::CaseInsensitive) == 0)
      return pair.toArray()[1].toString();
  return {};
}

// A value that is not an array gives an empty list, and an element that is not a string gives an
// empty string, so a malformed event fails the comparison instead of crashing.
QStringList Strings(const QJsonValue& aArray)
{
  QStringList result;
  for (const QJsonValue& value : aArray.toArray())
    result << value.toString();
  return result;
}

// ---- Settings

TEST_F(EmailTest, CheckListsEachMissingKeyInOrderWithOneCarriageReturn)
{
  // Every line ends in a bare carriage return without a line feed, and the expected texts are
  // plain concatenations of these lines.
  const std::u16string kLines[] = {u"E-Mail - Server Angabe fehlt in den E-Mail Einstellungen\r",
                                   u"E-Mail - SMTP Port Angabe fehlt in den E-Mail Einstellungen\r",
                                   u"E-Mail - Benutzername fehlt in den E-Mail Einstellungen\r",
                                   u"E-Mail - Passwort fehlt in den E-Mail Einstellungen\r",
                                   u"E-Mail - Adresse fehlt in den E-Mail Einstellungen\r"};
  // Must stay in the order of kLines: index k links a key to the line reported when it is missing.
  const std::u16string kKeys[] = {u"SMTP-Server", u"SMTP-Port", u"Benutzername", u"passwort", u"email"};
  // No ini file has been written yet, so all five lines are expected.
  EXPECT_EQ(CheckEmailSettings(fIni), kLines[0] + kLines[1] + kLines[2] + kLines[3] + kLines[4]);
  // Each key missing alone, and the second and fourth together.
  for (int missing = 0; missing < 5; ++missing) {
    // Starts each round without the values of the previous one, so exactly one key is missing.
    std::filesystem::remove(std::filesystem::path(fIni));
    // "x" will do even for the port, since the check asks whether a value is present and not
    // whether it is a number.
    for (int k = 0; k < 5; ++k)
      Write(kKeys[k], k == missing ? u"" : u"x");
    EXPECT_EQ(CheckEmailSettings(fIni), kLines[missing]) << missing;
  }
  // Fills in everything again, so that emptying keys 1 and 3 gives just these two lines, in key
  // order.
  Configure(25);
  Write(u"SMTP-Port", u"");
  Write(u"passwort", u"");
  EXPECT_EQ(CheckEmailSettings(fIni), kLines[1] + kLines[3]);
  // A password saved empty is stored as one blank: present. "Anmeldung" off
  // does not make the user name optional.
  Configure(25, false, false, u"");
  // The default "?" separates a stored blank from a key that is not there: a missing key would
  // give "?".
  EXPECT_EQ(ReadIniString(kEmailSection, u"passwort", u"?", fIni), u" ");
  EXPECT_EQ(CheckEmailSettings(fIni), u"");
  Write(u"Benutzername", u"");
  EXPECT_EQ(CheckEmailSettings(fIni), kLines[2]);
}

TEST_F(EmailTest, SettingsDialogSavesSevenKeysInOrderWithThePasswordScrambled)
{
  {
    TFrmEmail dialog(fIni);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("E-Mail Optionen"));
    // Without an ini file the dialog opens with an empty port, not a preset one, and with both
    // boxes off.
    EXPECT_TRUE(dialog.txtsmtpport->text().isEmpty());
    EXPECT_FALSE(dialog.chkKopie->isChecked());
    EXPECT_FALSE(dialog.chkAnmeldung->isChecked());
    dialog.txtSmtpserver->setText(QStringLiteral("mail.example.org"));
    dialog.txtsmtpport->setText(QStringLiteral("587"));
    dialog.txtbenutzername->setText(QStringLiteral("anna"));
    dialog.txtPasswort->setText(QStringLiteral("Sehr#Geheim9"));
    dialog.txtemail->setText(QStringLiteral("anna@example.org"));
    // The sign-in box stays off on purpose: the file must then hold Anmeldung=0, which shows that
    // a cleared box is written and not left out.
    dialog.chkKopie->setChecked(true);
    dialog.btnSpeichern->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  std::string text = ReadFile(std::filesystem::path(fIni));
  // The scrambled text is read back rather than spelled out here. The two checks below pin what
  // matters: the clear password is nowhere in the file, and unscrambling returns it.
  std::string stored = Utf8(ReadIniString(kEmailSection, u"passwort", u"", fIni));
  EXPECT_EQ(text.find("Sehr#Geheim9"), std::string::npos);
  EXPECT_EQ(Utf8(UnscrambleText(pl::Utf8ToUtf16(stored))), "Sehr#Geheim9");
  // Comparing the whole file fixes the section name, the order of the seven keys and the line
  // ends, and it rules out extra keys.
  EXPECT_EQ(text, "[E-Mail]\nSMTP-Server=mail.example.org\nSMTP-Port=587\nBenutzername=anna\npasswort=" + stored +
                      "\nemail=anna@example.org\nKopie=1\nAnmeldung=0\n")
      << text;

  // The dialog shows the stored values again; an emptied password is
  // stored as one blank; "Abbrechen" writes nothing.
  {
    TFrmEmail dialog(fIni);
    EXPECT_EQ(dialog.txtPasswort->text(), QStringLiteral("Sehr#Geheim9"));
    EXPECT_EQ(dialog.txtsmtpport->text(), QStringLiteral("587"));
    EXPECT_TRUE(dialog.chkKopie->isChecked());
    dialog.txtPasswort->clear();
    dialog.chkAnmeldung->setChecked(true);
    dialog.Save();
  }
  EXPECT_EQ(ReadIniString(kEmailSection, u"passwort", u"", fIni), u" ");
  EXPECT_EQ(ReadIniString(kEmailSection, u"Anmeldung", u"", fIni), u"1");
  // Taken after the second save, so the cancelled dialog below is measured against the complete
  // file and a rewrite with other content would show.
  std::string before = ReadFile(std::filesystem::path(fIni));
  {
    TFrmEmail dialog(fIni);
    EXPECT_TRUE(dialog.chkAnmeldung->isChecked());
    dialog.txtSmtpserver->setText(QStringLiteral("other"));
    dialog.btnAbbrechen->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
  }
  EXPECT_EQ(ReadFile(std::filesystem::path(fIni)), before);
}

TEST_F(EmailTest, SignInFlagIsReadAsTheRuntimesBoolean)
{
  struct TCase {
    std::u16string Stored;
    bool Checked;
  };
  // Numbers and the words True and False are both accepted; -1 counts as true just as 1 does.
  for (const TCase& c : {TCase{u"1", true}, TCase{u"-1", true}, TCase{u"True", true}, TCase{u"0", false},
                         TCase{u"False", false}}) {
    Write(u"Anmeldung", c.Stored);
    TFrmEmail dialog(fIni);
    EXPECT_EQ(dialog.chkAnmeldung->isChecked(), c.Checked) << Utf8(c.Stored);
  }
  Write(u"Anmeldung", u"ja");
  // The flag is converted while the dialog is being constructed, so a word such as "ja" raises
  // there and no dialog comes into being.
  EXPECT_THROW(TFrmEmail dialog(fIni), pl::EConvertError);
}

// ---- Composing

TEST_F(EmailTest, TaskMailLinesForEveryPriorityAndBothCompletions)
{
  const std::u16string kPriority[] = {u"Priorität: Sehr niedrig", u"Priorität: niedrig", u"Priorität: normal",
                                      u"Priorität: hoch", u"Priorität: Sehr hoch"};
  // Runs one past the last named priority. For 0 to 4 seven lines are expected; for 5 there is no
  // name, so the priority line is left out and six remain.
  for (int32_t priority = 0; priority <= 5; ++priority) {
    // Even priorities are complete and odd ones are not, so both answers occur without a second
    // loop.
    bool complete = priority % 2 == 0;
    AddTask(u"Bericht", complete, priority, 40);
    std::vector<std::u16string> expected = {u"Subjekt: Bericht",
                                            u"Datum: 05.03.2026",
                                            u"Fertigstellung bis: 24.12.2026",
                                            complete ? u"Fertig gestellt?: Ja" : u"Fertig gestellt?: Nein",
                                            u"Beschreibung: Zeile mit Umlauten: äöü",
                                            u"Fortschritt: 40%"};
    if (priority <= 4)
      expected.push_back(kPriority[priority]);
    EXPECT_EQ(ComposeTaskMailLines(*fTasks), expected) << priority;
  }
  // A task without dates gives the labels alone.
  fTasks->Edit();
  // The current row is still the last one added. Clearing its due date must leave the third line
  // in place with its label and trailing blank, so the lines after it keep their positions.
  fTasks->FieldByName(u"dueDate")->Clear();
  fTasks->Post();
  EXPECT_EQ(ComposeTaskMailLines(*fTasks)[2], u"Fertigstellung bis: ");
}

TEST_F(EmailTest, SendDialogComposesTheTaskAndShowsTheAttachmentLabel)
{
  AddTask(u"Bericht", true, 2, 40);
  Tfrmemailsend taskMail(fIni, fTasks, true, u"");
  // Needed for the label check as well: Qt reports a child of a hidden window as not visible, so
  // LblAnlage would pass for the wrong reason without it.
  taskMail.show();
  QStringList lines = taskMail.AdvMemo1->toPlainText().split(QLatin1Char('\n'));
  // Six fixed lines and one for the priority, as 2 has a name.
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[3], QStringLiteral("Fertig gestellt?: Ja"));
  EXPECT_EQ(lines[5], QStringLiteral("Fortschritt: 40%"));
  EXPECT_EQ(lines[6], QStringLiteral("Priorität: normal"));
  EXPECT_FALSE(taskMail.LblAnlage->isVisible());

  Tfrmemailsend fileMail(fIni, fTasks, false, u"/tmp/liste.pdf");
  // Set before show() to prove that opening a file mail does not put the task's lines over the
  // text.
  fileMail.AdvMemo1->setPlainText(QStringLiteral("Hallo"));
  fileMail.show();
  EXPECT_EQ(fileMail.AdvMemo1->toPlainText(), QStringLiteral("Hallo"));
  EXPECT_TRUE(fileMail.LblAnlage->isVisible());
  EXPECT_EQ(fileMail.LblAnlage->text(), QStringLiteral("Anlage: /tmp/liste.pdf"));
}

TEST(MailHeaders, AddressListsAndEncodedWords)
{
  // Semicolon and comma both separate, the comma inside the quotes does not, the line break before
  // the third address is dropped, and the empty entries after the last commas are skipped: three
  // addresses remain.
  std::vector<TMailAddress> list =
      ParseAddressList(u"Bob <bob@example.org>; \"Lee, Carol\" <carol@example.org>,\r\n dave@example.org,,");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Display, u"Bob");
  EXPECT_EQ(list[0].Address, u"bob@example.org");
  EXPECT_EQ(list[1].Display, u"Lee, Carol");
  EXPECT_EQ(list[2].Address, u"dave@example.org");
  EXPECT_EQ(EncodeHeaderText(u"plain text"), "plain text");
  // "Grüße" is 7 bytes in UTF-8, as ü and ß take two each, which makes 12 base64 characters
  // including the padding.
  EXPECT_EQ(EncodeHeaderText(u"Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  // Long text: several words, none longer than 75 characters, no character
  // split between two words.
  std::string words = EncodeHeaderText(std::u16string(40, u'ü'));
  // 40 times ü is 80 bytes or 108 base64 characters, and with the 12 characters of framing one
  // word would have 120, well over 75. So the text must be split, and reading by white space
  // yields the single words.
  std::istringstream in(words);
  std::string word;
  int count = 0;
  while (in >> word) {
    ++count;
    EXPECT_LE(word.size(), 75u);
    EXPECT_EQ(word.substr(0, 10), "=?UTF-8?B?");
  }
  EXPECT_GE(count, 2);
}

// ---- Sending to a real server

class EmailServerTest : public EmailTest {
 protected:
  // The server works in the temporary directory, so the base fixture is set up first. A port of 0
  // is a fatal failure here, and the test body is then not run.
  void SetUp() override
  {
    EmailTest::SetUp();
    fServer = std::make_unique<TSmtpTestServer>(TempDir());
    ASSERT_NE(fServer->Port(), 0);
  }
  void TearDown() override
  {
    // The server goes before the base fixture's TearDown(), because it was given the temporary
    // directory to work in.
    fServer.reset();
    EmailTest::TearDown();
  }

  std::unique_ptr<TSmtpTestServer> fServer;
};

TEST_F(EmailServerTest, TaskMailsArriveWithSubjectAndLines)
{
  Configure(fServer->Port());
  for (int32_t priority = 0; priority <= 4; ++priority) {
    bool complete = priority % 2 == 1;
    // The dash and the umlaut force an encoded subject header; the check below compares the
    // decoded text.
    std::u16string subject = u"Aufgabe Nr. " + pl::IntToStr(priority) + u" – Prüfung";
    AddTask(subject, complete, priority, 10 * priority);
    SendTask(u"bob@example.org");
    std::vector<QJsonObject> mails = fServer->Events(QStringLiteral("mail"));
    // The server's events add up over the loop, so after priority 2 there are three mails and the
    // newest is the last.
    ASSERT_EQ(mails.size(), static_cast<size_t>(priority + 1));
    const QJsonObject& mail = mails.back();
    EXPECT_EQ(Header(mail, QStringLiteral("Subject")), Q(u"Aufgabe: " + subject));
    EXPECT_EQ(mail[QStringLiteral("content_type")].toString(), QStringLiteral("multipart/mixed"));
    QJsonArray parts = mail[QStringLiteral("parts")].toArray();
    // The mail is multipart/mixed even without an attachment, so the text is found in part 0
    // either way.
    ASSERT_EQ(parts.size(), 1) << "a task mail carries no attachment";
    QStringList lines =
        parts[0].toObject()[QStringLiteral("text")].toString().split(QRegularExpression(QStringLiteral("\r?\n")));
    // The task just sent is still the current row, so composing it again gives the expected lines;
    // their wording is pinned in the composing tests.
    std::vector<std::u16string> expected = ComposeTaskMailLines(*fTasks);
    // Not an exact count, because the received text may end in a line break, which the split turns
    // into an extra empty line.
    ASSERT_GE(lines.size(), static_cast<qsizetype>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(lines[static_cast<qsizetype>(i)].toStdU16String(), expected[i]) << i;
  }
}

TEST_F(EmailServerTest, ToHeaderEnvelopeAndTheBlindCopy)
{
  AddTask(u"Adressen", false, 2, 0);
  for (bool copy : {false, true}) {
    Configure(fServer->Port(), copy);
    SendTask(u"Bob Meier <bob@example.org>, carol@example.org");
    QJsonObject mail = fServer->Events(QStringLiteral("mail")).back();
    EXPECT_EQ(mail[QStringLiteral("from")].toString(), QStringLiteral("anna@example.org"));
    // The envelope's recipients, taken apart from the headers. With the copy on, the own address
    // comes last, after those typed in.
    QStringList rcpt = Strings(mail[QStringLiteral("rcpt")]);
    QStringList expected = {QStringLiteral("bob@example.org"), QStringLiteral("carol@example.org")};
    if (copy)
      expected << QStringLiteral("anna@example.org");
    EXPECT_EQ(rcpt, expected);
    EXPECT_EQ(Header(mail, QStringLiteral("To")), QStringLiteral("Bob Meier <bob@example.org>, carol@example.org"));
    EXPECT_EQ(Header(mail, QStringLiteral("From")), QStringLiteral("anna@example.org"));
    // The own address is a recipient of the envelope only.
    for (const QJsonValue& pair : mail[QStringLiteral("headers")].toArray()) {
      QString name = pair.toArray()[0].toString();
      EXPECT_NE(name.toLower(), QStringLiteral("bcc"));
      // From is the one header that may name the own address; elsewhere it would give the blind
      // copy away to the recipients.
      if (name.toLower() != QStringLiteral("from"))
        EXPECT_FALSE(pair.toArray()[1].toString().contains(QStringLiteral("anna@"))) << name.toStdString();
    }
  }
  EXPECT_EQ(fServer->Events(QStringLiteral("connect")).size(), 2u) << "one connection per mail";
}

TEST_F(EmailServerTest, SignInOnlyWhenAskedWithTheUnscrambledPassword)
{
  AddTask(u"Anmeldung", false, 2, 0);
  Configure(fServer->Port(), false, false, u"geheim");
  SendTask(u"bob@example.org");
  // The password is in the settings here too, so the switch alone decides whether AUTH is sent.
  EXPECT_TRUE(fServer->Events(QStringLiteral("auth")).empty()) << "AUTH sent with sign-in off";

  Configure(fServer->Port(), false, true, u"geheim");
  SendTask(u"bob@example.org");
  std::vector<QJsonObject> auths = fServer->Events(QStringLiteral("auth"));
  // Two mails have gone out but there is one sign-in, which belongs to the second.
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0][QStringLiteral("login")].toString(), QStringLiteral("anna"));
  EXPECT_EQ(auths[0][QStringLiteral("password")].toString(), QStringLiteral("geheim"));

  // A password saved empty (stored as one blank) is sent as empty.
  Configure(fServer->Port(), false, true, u"");
  SendTask(u"bob@example.org");
  auths = fServer->Events(QStringLiteral("auth"));
  ASSERT_EQ(auths.size(), 2u);
  // The stored blank must not reach the server as a one-character password.
  EXPECT_EQ(auths[1][QStringLiteral("password")].toString(), QString());
  EXPECT_EQ(fServer->Events(QStringLiteral("mail")).size(), 3u);

  // A refused sign-in is shown, and no success box.
  Write(u"Benutzername", u"mallory");
  // The server's refusal takes the place of the success text, and the mail count below stays at 3
  // because nothing was delivered after it.
  SendTask(u"bob@example.org", u"Login denied");
  EXPECT_EQ(fServer->Events(QStringLiteral("mail")).size(), 3u);
}

TEST_F(EmailServerTest, AttachmentArrivesAsItsFilesExactBytes)
{
  Configure(fServer->Port());
  AddTask(u"Liste", false, 2, 0);
  std::string bytes;
  // 7 and 256 have no common factor, so every run of 256 steps goes through all byte values,
  // including zero, CR and LF. 3000 bytes hold eleven full runs, enough to expose text conversion
  // or a cut at a zero byte.
  for (int i = 0; i < 3000; ++i)
    bytes += static_cast<char>((i * 7) & 0xFF);
  std::filesystem::path file = TempDir() / "Aufgabenliste.pdf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the dialog reads it.
  std::ofstream(file, std::ios::binary) << bytes;

  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  Tfrmemailsend dialog(fIni, fTasks, false, file.u16string());
  dialog.Compose();
  dialog.AdvEdit1->setText(QStringLiteral("bob@example.org"));
  // The text is typed after Compose(), and the subject still comes from the current task, as the
  // check for "Aufgabe: Liste" shows.
  dialog.AdvMemo1->setPlainText(QStringLiteral("Die Liste"));
  dialog.Send();
  ASSERT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"Ihre Nachricht wurde erfolgreich versandt"});

  QJsonObject mail = fServer->Events(QStringLiteral("mail")).back();
  EXPECT_EQ(Header(mail, QStringLiteral("Subject")), QStringLiteral("Aufgabe: Liste"));
  QJsonArray parts = mail[QStringLiteral("parts")].toArray();
  ASSERT_EQ(parts.size(), 2);
  // Trimmed because a line break may follow the text in transit; the attachment below is compared
  // without such leeway.
  EXPECT_EQ(parts[0].toObject()[QStringLiteral("text")].toString().trimmed(), QStringLiteral("Die Liste"));
  QJsonObject attachment = parts[1].toObject();
  EXPECT_EQ(attachment[QStringLiteral("filename")].toString(), QStringLiteral("Aufgabenliste.pdf"));
  EXPECT_EQ(attachment[QStringLiteral("encoding")].toString().toLower(), QStringLiteral("base64"));
  // The server reports the decoded attachment as hex, since raw bytes do not fit into a JSON
  // string.
  EXPECT_EQ(QByteArray::fromHex(attachment[QStringLiteral("hex")].toString().toLatin1()).toStdString(), bytes);
}

TEST_F(EmailServerTest, LineBreaksInTheSubjectAndAddressesForgeNoHeaders)
{
  Configure(fServer->Port());
  Write(u"email", u"anna@example.org");
  // If the line breaks got through, the second and third lines would become headers of their own,
  // one of them naming a further recipient.
  AddTask(u"Erste\r\nBcc: eve@example.org\r\nX-Forged: 1", false, 2, 0);
  SendTask(u"Bob\r\nCc: eve@example.org <bob@example.org>");
  QJsonObject mail = fServer->Events(QStringLiteral("mail")).back();
  EXPECT_EQ(mail[QStringLiteral("subject_lines")].toInt(), 1);
  // The breaks are removed without a replacement, so "Erste" and "Bcc:" run together and the rest
  // stays as harmless subject text.
  EXPECT_EQ(Header(mail, QStringLiteral("Subject")),
            QStringLiteral("Aufgabe: ErsteBcc: eve@example.orgX-Forged: 1"));
  EXPECT_TRUE(Header(mail, QStringLiteral("X-Forged")).isEmpty());
  EXPECT_TRUE(Header(mail, QStringLiteral("Cc")).isEmpty());
  // Once joined, the display name contains a colon and an @ and is therefore quoted; "Bob Meier"
  // in the envelope test needs no quotes.
  EXPECT_EQ(Header(mail, QStringLiteral("To")), QStringLiteral("\"BobCc: eve@example.org\" <bob@example.org>"));
  EXPECT_FALSE(Strings(mail[QStringLiteral("rcpt")]).contains(QStringLiteral("eve@example.org")));
}

TEST_F(EmailServerTest, NonNumericPortRaisesBeforeAnyConnectionAndTheDialogStays)
{
  Configure(fServer->Port());
  Write(u"SMTP-Port", u"25a");
  AddTask(u"Port", false, 2, 0);
  Tfrmemailsend dialog(fIni, fTasks, true, u"");
  dialog.show();
  dialog.AdvEdit1->setText(QStringLiteral("bob@example.org"));
  {
    TScriptedDialogs dialogs;
    // Called directly, Send() lets the conversion error out to the caller and shows no box; the
    // button's handler below turns the same error into one.
    EXPECT_THROW(dialog.Send(), pl::EConvertError);
    EXPECT_TRUE(dialogs.Calls().empty());
  }
  {
    // The button shows the conversion error as the application shows
    // unexpected errors; the dialog stays open.
    TScriptedDialogs dialogs;
    // A plain message, unlike the information box that reports the result of a send.
    dialogs.AnswerMessage(TMessageKind::mkPlain, idOK);
    dialog.btnSenden->click();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_NE(dialogs.Messages()[0].find(u"25a"), std::u16string::npos);
  }
  // This is the check that the dialog stays open: result() is 0 before the dialog ends, but also
  // after a rejection.
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_TRUE(fServer->Events(QStringLiteral("connect")).empty());
}

TEST_F(EmailServerTest, ClosedPortShowsTheErrorAndNoSuccess)
{
  Configure(ClosedPort());
  AddTask(u"Zu", false, 2, 0);
  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  Tfrmemailsend dialog(fIni, fTasks, true, u"");
  dialog.Compose();
  dialog.AdvEdit1->setText(QStringLiteral("bob@example.org"));
  dialog.Send();
  std::vector<std::u16string> messages = dialogs.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0], u"Ihre Nachricht wurde erfolgreich versandt");
  // Without its first letter the word matches "Connect" as well as "connect".
  EXPECT_NE(messages[0].find(u"onnect"), std::u16string::npos) << Utf8(messages[0]);
  EXPECT_EQ(dialog.result(), QDialog::Accepted) << "the dialog closes after a failed send";
}

TEST_F(EmailServerTest, EmptyRecipientKeepsTheDialogOpen)
{
  Configure(fServer->Port());
  AddTask(u"Leer", false, 2, 0);
  TScriptedDialogs dialogs;
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  Tfrmemailsend dialog(fIni, fTasks, true, u"");
  dialog.show();
  // Blanks alone count as no address. The message appears before a connection is made, and the
  // dialog stays open for another try.
  dialog.AdvEdit1->setText(QStringLiteral("   "));
  dialog.Send();
  EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"E-Mail Ziel Adresse fehlt"});
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_TRUE(fServer->Events(QStringLiteral("connect")).empty());
}

// ---- The ways into the send dialog

TEST_F(EmailServerTest, IncompleteSettingsAskFirstAndThenOpenTheSendDialog)
{
  AddTask(u"Ablauf", false, 3, 0);
  {
    // Still incomplete after the settings dialog: the box, no send dialog.
    TScriptedDialogs dialogs;
    dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
    // Registered before the call below, since SendTaskByEmail() does not return until the modal
    // dialog is closed.
    OnModal<TFrmEmail>([](TFrmEmail& aDialog) { aDialog.btnAbbrechen->click(); });
    SendTaskByEmail(fIni, fTasks);
    EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"Die Angaben sind noch immer unvollständig"});
  }
  {
    // Completed in the settings dialog: the send dialog opens, composed.
    int port = fServer->Port();
    // Lives outside the handlers because the send dialog and its memo are gone by the time the
    // text is checked.
    QString composed;
    OnModal<TFrmEmail>([&](TFrmEmail& aDialog) {
      aDialog.txtSmtpserver->setText(QStringLiteral("127.0.0.1"));
      aDialog.txtsmtpport->setText(QString::number(port));
      aDialog.txtbenutzername->setText(QStringLiteral("anna"));
      aDialog.txtPasswort->setText(QStringLiteral("geheim"));
      aDialog.txtemail->setText(QStringLiteral("anna@example.org"));
      // Has to be registered before btnSpeichern is clicked: saving closes the settings dialog,
      // and the send dialog follows within the same SendTaskByEmail() call.
      OnModal<Tfrmemailsend>([&](Tfrmemailsend& aSend) {
        composed = aSend.AdvMemo1->toPlainText();
        aSend.btnAbbrechen->click();
      });
      aDialog.btnSpeichern->click();
    });
    SendTaskByEmail(fIni, fTasks);
    EXPECT_TRUE(composed.startsWith(QStringLiteral("Subjekt: Ablauf\n")));
    // Priority 3 is "hoch", and its line is the last one composed.
    EXPECT_TRUE(composed.endsWith(QStringLiteral("Priorität: hoch")));
  }
  EXPECT_TRUE(fServer->Events(QStringLiteral("connect")).empty()) << "cancelled: nothing sent";
}

TEST_F(EmailServerTest, PdfOfThePreviewByMail)
{
  Configure(fServer->Port());
  TReportFixture data;
  data.AddTasks(3);
  // The mail's subject comes from the data set's current row, so this makes it "Aufgabe 001".
  data.Tasks().First();
  TfrmPreview preview(data.Project(), {fIni, &data.Tasks()});
  preview.SetReportName(u"Aufgabenliste");
  preview.show();

  std::filesystem::path file = TempDir() / "Aufgabenliste.pdf";
  TScriptedDialogs dialogs;
  // The answers must be ready before the click: first the file name for the PDF, then the result
  // box once the mail is out.
  dialogs.AnswerSaveFile(file.u16string());
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  QString label;
  OnModal<Tfrmemailsend>([&](Tfrmemailsend& aSend) {
    label = aSend.LblAnlage->text();
    aSend.AdvEdit1->setText(QStringLiteral("bob@example.org"));
    aSend.btnSenden->click();
  });
  // Runs the whole path within one click: save dialog, PDF, send dialog, mail and result box.
  preview.AdvGlowButton9->click();
  EXPECT_EQ(dialogs.Calls()[0].File.Filter, u"PDF|*.PDF");
  EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"Ihre Nachricht wurde erfolgreich versandt"});
  EXPECT_EQ(label, Q(u"Anlage: " + file.u16string()));

  std::vector<QJsonObject> mails = fServer->Events(QStringLiteral("mail"));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Header(mails[0], QStringLiteral("Subject")), QStringLiteral("Aufgabe: Aufgabe 001"));
  QJsonArray parts = mails[0][QStringLiteral("parts")].toArray();
  ASSERT_EQ(parts.size(), 2);
  QJsonObject attachment = parts[1].toObject();
  EXPECT_EQ(attachment[QStringLiteral("filename")].toString(), QStringLiteral("Aufgabenliste.pdf"));
  EXPECT_EQ(attachment[QStringLiteral("type")].toString(), QStringLiteral("application/pdf"));
  // Compared with the file on disk, so the attachment must be the very PDF that was saved.
  EXPECT_EQ(QByteArray::fromHex(attachment[QStringLiteral("hex")].toString().toLatin1()).toStdString(),
            ReadFile(file));
}

TEST_F(EmailTest, PdfByMailWithIncompleteSettingsAsksAndGivesUp)
{
  TReportFixture data;
  data.AddTasks(2);
  std::filesystem::path file = TempDir() / "liste.pdf";
  TScriptedDialogs dialogs;
  dialogs.AnswerSaveFile(file.u16string());
  dialogs.AnswerMessage(TMessageKind::mkInformation, idOK);
  OnModal<TFrmEmail>([](TFrmEmail& aDialog) { aDialog.btnAbbrechen->click(); });
  // Needs no server: the cancelled settings dialog ends the path before a send dialog opens.
  MailReportAsPdf(data.Project(), {fIni, &data.Tasks()});
  EXPECT_EQ(dialogs.Messages(), std::vector<std::u16string>{u"Die Angaben sind noch immer unvollständig"});
  EXPECT_TRUE(PdfText(file).contains(QStringLiteral("Aufgabe 002"))) << "the PDF was made first";
}

TEST(SmtpClient, AServerThatNeverAnswersEndsInTheTimeOut)
{
  // A socket that takes connections into its backlog and never greets.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind() picks a free one, and getsockname() writes the chosen port back
  // into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog without accept(). The client therefore
  // connects and then waits for a greeting that never comes, which tests the time-out and not a
  // refused connection.
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  TSmtpMail mail;
  mail.Host = u"127.0.0.1";
  mail.Port = ntohs(address.sin_port);
  mail.From = u"anna@example.org";
  mail.To = u"bob@example.org";
  mail.TimeoutSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(SendSmtpMail(mail), ESmtpError);
  // Far more than the one second configured, so a busy machine does not fail the test, yet a
  // client that ignores the setting and waits for long does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(listener);
}

}  // namespace
}  // namespace Email_test
}  // namespace tasklore::test
