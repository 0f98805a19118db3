// The web update against local peers: Python's http.server as the update
// server and a recording proxy, both on 127.0.0.1 and started by the test.
// A temporary folder stands in for the program folder.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>

#include "app/ProxySettings.h"
#include "app/WebUpdate.h"
#include "app/vWebUpdate.h"
#include "platform/SysUtils.h"
#include "tests/app/support/ScriptedDialogs.h"
#include "tests/app/webupdate/LocalServers.h"
#include "tests/support/TestSupport.h"

namespace tasklore {
namespace WebUpdate_test {
namespace {

namespace fs = std::filesystem;
namespace pl = quill::platform;
using test::TLocalServer;

// Sets or removes environment variables and restores them when it goes.
class TEnvironmentScope {
 public:
  // Has to be declared, because the deleted copy constructor below keeps the compiler from
  // supplying a default one.
  TEnvironmentScope() = default;
  // A copy would restore the same variables a second time, perhaps after they had been changed
  // again.
  TEnvironmentScope(const TEnvironmentScope&) = delete;
  TEnvironmentScope& operator=(const TEnvironmentScope&) = delete;
  ~TEnvironmentScope()
  {
    // Goes backwards so that a variable set twice ends with its first value: after Set(A, 1) and
    // Set(A, 2) the list holds the original and 1, and the original is applied last.
    for (auto it = fSaved.rbegin(); it != fSaved.rend(); ++it)
      Apply(it->first, it->second);
  }
  void Set(const char* aName, const std::optional<std::string>& aValue)
  {
    const char* old = std::getenv(aName);
    // The old value is copied before Apply runs, since setenv may invalidate the pointer from
    // getenv. An unset variable is kept as nullopt, which is not the same as one set to an empty
    // text.
    fSaved.emplace_back(aName, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(aName, aValue);
  }

 private:
  static void Apply(const std::string& aName, const std::optional<std::string>& aValue)
  {
    if (aValue)
      ::setenv(aName.c_str(), aValue->c_str(), 1);
    else
      ::unsetenv(aName.c_str());
  }
  // One entry for each Set call, in call order, with the value found before that call.
  std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};

// Keeps two folders under the temporary one: www, which the HTTP server serves, and programm,
// whose files the update replaces. Each test starts with the old program files in place and no
// description on the server, so it has to write one before a check can find an update.
class WebUpdateTest : public quill::test::TempDirTest {
 protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    fs::create_directories(Www());
    fs::create_directories(Program());
    // The program file is the only one made executable, so that a test can see whether its mode
    // survives the replacement.
    WriteFile(Program() / "tasklore", "altes Programm", 0755);
    WriteFile(Program() / "tasklore.rav", "alte Berichte", 0644);
  }

  // The server's root is the www folder two levels up, so these files are fetched under
  // /download/tasklore/.
  fs::path Www() const { return TempDir() / "www" / "download" / "tasklore"; }
  fs::path Program() const { return TempDir() / "programm"; }
  static std::u16string U(const fs::path& aPath) { return pl::Utf8ToUtf16(aPath.string()); }

  static void WriteFile(const fs::path& aName, const std::string& aBytes, mode_t aMode = 0644)
  {
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode is set and before the server can be asked for it.
    std::ofstream(aName, std::ios::binary) << aBytes;
    // Sets the mode outright, so the umask of the test run has no influence on it.
    fs::permissions(aName, static_cast<fs::perms>(aMode));
  }
  static std::string ReadFile(const fs::path& aName)
  {
    std::ifstream in(aName, std::ios::binary);
    std::ostringstream text;
    // A missing file and an empty one both come out as an empty string.
    text << in.rdbuf();
    return text.str();
  }
  static mode_t Mode(const fs::path& aName)
  {
    // Zeroed so that a file stat cannot find yields mode 0, which matches none of the expected
    // modes.
    struct stat info {};
    ::stat(aName.c_str(), &info);
    // Keeps the permission bits and drops the file type: 0100755 becomes 0755.
    return info.st_mode & 07777;
  }

  // Offers version 3.13 with three files, one of them new.
  void OfferNewVersion()
  {
    // Replaces a description written earlier, so a test may call this while its server is running;
    // http.server reads the file anew at each request.
    WriteFile(Www() / "tasklore.INF",
              "# Tasklore 3.13\nVersion=3.13\nNew=Projekte lassen sich umbenennen.\nNew=Schnellere Suche\n"
              "File=tasklore\nFile=tasklore.rav\nFile=liesmich.txt\n");
    WriteFile(Www() / "tasklore", "neues Programm");
    WriteFile(Www() / "tasklore.rav", "neue Berichte");
    WriteFile(Www() / "liesmich.txt", "Hallo");
  }

  std::unique_ptr<TLocalServer> StartServer()
  {
    auto server = test::StartHttpServer(QString::fromStdString((TempDir() / "www").string()));
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and this
    // method has to return the server.
    EXPECT_NE(server->Port(), 0) << "http.server did not start";
    return server;
  }

  // Points the update at a local port and at the temporary program folder, so the folder of the
  // running test stays out of it. The port may also be one where nothing listens.
  std::unique_ptr<TWebUpdate> MakeUpdate(int aPort) const
  {
    auto update = std::make_unique<TWebUpdate>();
    update->SetServer(pl::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(aPort)));
    update->SetProgramFolder(U(Program()));
    return update;
  }

  void ExpectProgramUnchanged() const
  {
    EXPECT_EQ(ReadFile(Program() / "tasklore"), "altes Programm");
    EXPECT_EQ(ReadFile(Program() / "tasklore.rav"), "alte Berichte");
  }

  // The program folder's entries other than the two program files.
  std::vector<std::string> OtherEntries() const
  {
    std::vector<std::string> names;
    // The iterator leaves out only "." and "..", so a hidden leftover of an update is found too.
    for (const fs::directory_entry& entry : fs::directory_iterator(Program()))
      if (entry.path().filename() != "tasklore" && entry.path().filename() != "tasklore.rav")
        names.push_back(entry.path().filename().string());
    return names;
  }

  // The proxy's records, one JSON object per request.
  static std::vector<QJsonObject> ProxyLog(const fs::path& aLog)
  {
    // The log is read anew at each call, and a log that does not exist gives no records.
    std::vector<QJsonObject> records;
    std::istringstream lines(ReadFile(aLog));
    for (std::string line; std::getline(lines, line);)
      records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return records;
  }

  // Keeps Qt's events running while waiting, which the wizard needs to move on by itself. It gives
  // up silently after two minutes, so a caller that depends on the condition has to check it
  // again.
  static void WaitUntil(const std::function<bool()>& aCondition)
  {
    QDeadlineTimer deadline(120000);
    while (!aCondition() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
};

TEST_F(WebUpdateTest, ANewerVersionReplacesTheFilesBesideTheProgram)
{
  OfferNewVersion();
  auto server = StartServer();
  auto update = MakeUpdate(server->Port());
  EXPECT_EQ(update->DescriptionUrl(),
            pl::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(server->Port()) + "/download/tasklore/tasklore.INF"));
  // Check fetches the description that DownloadAndInstall then works from, so it has to come
  // first.
  ASSERT_EQ(update->Check(), TUpdateCheck::ucNewVersion) << pl::Utf16ToUtf8(update->LastError());
  EXPECT_EQ(update->Description().Version, u"3.13");
  EXPECT_EQ(update->Description().WhatsNew, u"Projekte lassen sich umbenennen.\nSchnellere Suche");

  // Starts at -1 so that the first index, 0, passes the comparison in the callback.
  int lastFile = -1, files = 0;
  // Progress may be told several times for one file, so the index may stay the same but must not
  // fall. Returning true lets the download go on.
  update->OnProgress = [&](int aFile, int aFiles, int64_t, int64_t) {
    EXPECT_GE(aFile, lastFile);
    lastFile = aFile;
    files = aFiles;
    return true;
  };
  ASSERT_TRUE(update->DownloadAndInstall()) << pl::Utf16ToUtf8(update->LastError());
  // The index counts from 0, so the last of three files is 2.
  EXPECT_EQ(lastFile, 2);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(ReadFile(Program() / "tasklore"), "neues Programm");
  EXPECT_EQ(ReadFile(Program() / "tasklore.rav"), "neue Berichte");
  EXPECT_EQ(ReadFile(Program() / "liesmich.txt"), "Hallo");
  EXPECT_EQ(Mode(Program() / "tasklore"), 0755u);  // still executable
  EXPECT_EQ(Mode(Program() / "liesmich.txt"), 0644u);
  EXPECT_EQ(OtherEntries(), std::vector<std::string>{"liesmich.txt"});  // no temporary folder left

  QStringList requests;
  // The text built from each path goes on with " HTTP/1.1", so the entry for tasklore cannot be
  // met by the log line of tasklore.rav.
  for (const char* path : {"/download/tasklore/tasklore.INF", "/download/tasklore/tasklore",
                           "/download/tasklore/tasklore.rav", "/download/tasklore/liesmich.txt"})
    requests << QStringLiteral("\"GET %1 HTTP/1.1\" 200").arg(QLatin1String(path));
  QString log = server->ErrorOutput(requests);
  for (const QString& request : requests)
    EXPECT_TRUE(log.contains(request)) << request.toStdString();
}

TEST_F(WebUpdateTest, WhatTheCheckAnswersWithoutANewVersion)
{
  auto server = StartServer();
  struct TCase {
    const char* Description;  // nullptr: no description on the server
    TUpdateCheck Expected;
  };
  // The running program counts as 3.12, so 3.12.0 is the same version and 3.11 an older one. A
  // newer version without files has an answer of its own, while a missing description, one with a
  // refused file name and an HTML page all count as no update on the server.
  const TCase cases[] = {
      {"Version=3.12\nFile=tasklore\n", TUpdateCheck::ucNoNewVersion},
      {"Version=3.12.0\nFile=tasklore\n", TUpdateCheck::ucNoNewVersion},
      {"Version=3.11\nFile=tasklore\n", TUpdateCheck::ucNoNewVersion},
      {"Version=3.13\nNew=nichts\n", TUpdateCheck::ucNoFiles},
      {nullptr, TUpdateCheck::ucNoUpdateOnServer},
      {"Version=3.13\nFile=../tasklore\n", TUpdateCheck::ucNoUpdateOnServer},
      {"<html>Seite nicht gefunden</html>", TUpdateCheck::ucNoUpdateOnServer},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Description ? c.Description : "(none)");
    // Removing a file that is not there is no error, which the first round relies on.
    fs::remove(Www() / "tasklore.INF");
    if (c.Description)
      WriteFile(Www() / "tasklore.INF", c.Description);
    // Each case gets a new update object, so no description or error carries over from the one
    // before.
    EXPECT_EQ(MakeUpdate(server->Port())->Check(), c.Expected);
  }
  ExpectProgramUnchanged();
  EXPECT_TRUE(OtherEntries().empty());

  // A server that is not there.
  auto update = MakeUpdate(test::UnusedPort());
  EXPECT_EQ(update->Check(), TUpdateCheck::ucCannotConnect);
  EXPECT_FALSE(update->LastError().empty());
}

TEST_F(WebUpdateTest, AFailedDownloadReplacesNothing)
{
  // The first file can be fetched and the second is not on the server, so the update fails
  // halfway. The file already fetched must not be installed on its own.
  WriteFile(Www() / "tasklore.INF", "Version=3.13\nFile=tasklore\nFile=fehlt.dat\n");
  WriteFile(Www() / "tasklore", "neues Programm");
  auto server = StartServer();
  auto update = MakeUpdate(server->Port());
  ASSERT_EQ(update->Check(), TUpdateCheck::ucNewVersion);
  EXPECT_FALSE(update->DownloadAndInstall());
  EXPECT_EQ(update->LastError(), u"HTTP status 404");
  ExpectProgramUnchanged();
  EXPECT_TRUE(OtherEntries().empty());

  // A download stopped through the progress answer replaces nothing either.
  OfferNewVersion();
  update = MakeUpdate(server->Port());
  ASSERT_EQ(update->Check(), TUpdateCheck::ucNewVersion);
  int calls = 0;
  // The answer is true for file 0 and false from file 1 on, so the first file has been passed by
  // the time the download stops.
  update->OnProgress = [&](int aFile, int, int64_t, int64_t) {
    ++calls;
    return aFile < 1;  // stop in the second file
  };
  EXPECT_FALSE(update->DownloadAndInstall());
  // Shows that the callback was asked at all, without which the failure above would prove nothing
  // about stopping.
  EXPECT_GT(calls, 0);
  ExpectProgramUnchanged();
  EXPECT_TRUE(OtherEntries().empty());
}

TEST_F(WebUpdateTest, TheProxyGetsTheStoredPortAndTheUnscrambledPassword)
{
  OfferNewVersion();
  auto server = StartServer();
  fs::path log = TempDir() / "proxy.log";
  auto proxy = test::StartRecordingProxy(QString::fromStdString(log.string()));
  ASSERT_NE(proxy->Port(), 0) << "the recording proxy did not start";
  std::u16string ini = U(TempDir() / "tasklore.ini");

  struct TCase {
    const char16_t* Password;
    const char* Credentials;
  };
  // HTTP Basic joins name and password with a colon before the base64 step, so an empty password
  // still leaves "anna:".
  const TCase cases[] = {{u"Geheim!42", "anna:Geheim!42"}, {u"", "anna:"}};  // a stored blank is sent empty
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Credentials);
    // Clears the records of the case before, so that exactly one request is expected below.
    fs::remove(log);
    // The settings go through the ini file and back, so writing and reading the password are both
    // covered by the header the proxy receives.
    WriteProxySettings(ini, {u"127.0.0.1", pl::Utf8ToUtf16(std::to_string(proxy->Port())), u"anna", c.Password});
    auto update = MakeUpdate(server->Port());
    update->SetProxy(ReadProxySettings(ini));
    ASSERT_EQ(update->Check(), TUpdateCheck::ucNewVersion) << pl::Utf16ToUtf8(update->LastError());
    std::vector<QJsonObject> records = ProxyLog(log);
    ASSERT_EQ(records.size(), 1u);
    // A client that talks to a proxy sends the whole URL as its target, not just the path.
    EXPECT_EQ(records[0]["target"].toString(),
              QStringLiteral("http://127.0.0.1:%1/download/tasklore/tasklore.INF").arg(server->Port()));
    EXPECT_EQ(records[0]["proxy_authorization"].toString(),
              QStringLiteral("Basic ") + QString::fromLatin1(QByteArray(c.Credentials).toBase64()));
    EXPECT_EQ(records[0]["user_agent"].toString(), QStringLiteral("TWebUpdate"));
  }

  // The whole update through the proxy: every request for 127.0.0.1.
  fs::remove(log);
  // The ini file still holds the settings of the last case, the one with the empty password.
  auto update = MakeUpdate(server->Port());
  update->SetProxy(ReadProxySettings(ini));
  ASSERT_EQ(update->Check(), TUpdateCheck::ucNewVersion);
  ASSERT_TRUE(update->DownloadAndInstall()) << pl::Utf16ToUtf8(update->LastError());
  EXPECT_EQ(ReadFile(Program() / "tasklore"), "neues Programm");
  std::vector<QJsonObject> records = ProxyLog(log);
  // One request for the description and one for each of the three files, 1 + 3 = 4: the download
  // does not fetch the description again.
  EXPECT_EQ(records.size(), 4u);
  for (const QJsonObject& record : records) {
    EXPECT_EQ(record["host"].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(record["port"].toInt(), server->Port());
  }

  // Without the stored port the proxy is asked at curl's default port,
  // where it is not: the connection fails.
  WriteProxySettings(ini, {u"127.0.0.1", u"", u"anna", u"x"});
  fs::remove(log);
  update = MakeUpdate(server->Port());
  TProxySettings settings = ReadProxySettings(ini);
  // The server text carries a port of its own here, one where nothing listens, so the result does
  // not depend on what runs at the default port of this machine.
  settings.Server = pl::Utf8ToUtf16("127.0.0.1:" + std::to_string(test::UnusedPort()));
  update->SetProxy(settings);
  EXPECT_EQ(update->Check(), TUpdateCheck::ucCannotConnect);
  // The log was removed above, so its absence shows that the recording proxy was not asked.
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(WebUpdateTest, WithoutAStoredProxyNoProxyIsUsedNotEvenFromTheEnvironment)
{
  OfferNewVersion();
  auto server = StartServer();
  fs::path log = TempDir() / "proxy.log";
  auto proxy = test::StartRecordingProxy(QString::fromStdString(log.string()));
  ASSERT_NE(proxy->Port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(proxy->Port());
  // Declared outside the block so that it can be checked after the environment has been restored.
  TUpdateCheck result;
  {
    TEnvironmentScope environment;
    // curl can take its proxy from these variables, so each one is pointed at the recording proxy,
    // in both spellings.
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      environment.Set(variable, url);
    environment.Set("no_proxy", std::nullopt);
    environment.Set("NO_PROXY", std::nullopt);
    result = MakeUpdate(server->Port())->Check();
  }
  EXPECT_EQ(result, TUpdateCheck::ucNewVersion);
  EXPECT_FALSE(fs::exists(log));
  // The server's own log confirms that the request went to it directly.
  const QString request = QStringLiteral("\"GET /download/tasklore/tasklore.INF HTTP/1.1\" 200");
  EXPECT_TRUE(server->ErrorOutput({request}).contains(request));
}

TEST_F(WebUpdateTest, TheWizardShowsTheNewVersionDownloadsAndOffersTheRestart)
{
  OfferNewVersion();
  auto server = StartServer();
  TWebUpdateWizard wizard(MakeUpdate(server->Port()));
  int restarts = 0;
  // The handler only counts, so clicking the restart button starts no program.
  wizard.SetOnRestart([&] { ++restarts; });
  wizard.show();
  EXPECT_EQ(wizard.currentId(), TWebUpdateWizard::pWelcome);
  EXPECT_EQ(wizard.button(QWizard::NextButton)->text(), QStringLiteral("Start"));
  EXPECT_EQ(wizard.button(QWizard::CancelButton)->text(), QStringLiteral("Abbrechen"));
  QStringList welcome;
  for (QLabel* label : wizard.currentPage()->findChildren<QLabel*>())
    welcome << label->text();
  EXPECT_TRUE(welcome.contains(QString::fromStdU16String(kWuWelcome)));

  wizard.next();
  ASSERT_EQ(wizard.currentId(), TWebUpdateWizard::pCheck);
  // The status is read right after next(), with no events run in between, so the check has to be
  // complete when next() returns.
  EXPECT_EQ(wizard.CheckStatus().text(), QStringLiteral("Es wurde eine neue Version gefunden"));
  EXPECT_EQ(wizard.VersionInfo().text(),
            QStringLiteral("Es ist eine neue Version verf\u00FCgbar\nIhre Version: 3.12\nNeue Version: 3.13"));
  EXPECT_EQ(wizard.WhatsNew().toPlainText(), QStringLiteral("Projekte lassen sich umbenennen.\nSchnellere Suche"));
  EXPECT_EQ(wizard.Components().count(), 3);
  {
    // The text view's pop-up menu shows the text in the desktop's editor.
    ASSERT_EQ(wizard.WhatsNew().actions().size(), 1);
    QAction* view = wizard.WhatsNew().actions()[0];
    EXPECT_EQ(view->text(), QStringLiteral("View in Notepad"));
    test::TScriptedDialogs dialogs;
    // Answered in advance, so no editor is started; the recorded call tells which file would have
    // been opened.
    dialogs.AnswerOpenWith(true);
    view->trigger();
    ASSERT_EQ(dialogs.Calls().size(), 1u);
    fs::path shown = pl::Utf16ToUtf8(dialogs.Calls()[0].Text);
    EXPECT_EQ(ReadFile(shown), "Projekte lassen sich umbenennen.\nSchnellere Suche");
    // The file is still there after the action has returned, as an editor would need it, so the
    // test removes it itself.
    fs::remove(shown);
  }
  EXPECT_TRUE(wizard.button(QWizard::NextButton)->isVisible());
  EXPECT_TRUE(wizard.button(QWizard::NextButton)->isEnabled());
  EXPECT_EQ(wizard.button(QWizard::NextButton)->text(), QStringLiteral("Weiter"));
  // This is the restart button, which stays hidden until an update has been installed.
  EXPECT_FALSE(wizard.button(QWizard::CustomButton1)->isVisible());

  // This call opens the download page and returns before the download has ended. The wizard then
  // turns to the last page by itself, so the test has to wait with events running.
  wizard.next();
  EXPECT_EQ(wizard.DownloadStatus().text(), QStringLiteral("Lade Dateien"));
  WaitUntil([&] { return wizard.currentId() == TWebUpdateWizard::pComplete; });
  ASSERT_EQ(wizard.currentId(), TWebUpdateWizard::pComplete);
  EXPECT_EQ(wizard.TotalProgress().value(), wizard.TotalProgress().maximum());
  EXPECT_EQ(wizard.CompleteStatus().text(), QStringLiteral("Der Download des Updates ist komplett ..."));
  EXPECT_EQ(ReadFile(Program() / "tasklore"), "neues Programm");
  QAbstractButton* restart = wizard.button(QWizard::CustomButton1);
  ASSERT_TRUE(restart->isVisible());
  EXPECT_EQ(restart->text(), QStringLiteral("Neu starten"));
  EXPECT_EQ(wizard.button(QWizard::FinishButton)->text(), QStringLiteral("Schlie\u00DFen"));
  restart->click();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(wizard.result(), QDialog::Accepted);
}

TEST_F(WebUpdateTest, TheWizardTellsWhyThereIsNothingToInstall)
{
  auto server = StartServer();
  struct TCase {
    const char* Description;
    bool ServerUp;
    const char16_t* Status;
  };
  // The last two cases both lack a description and differ only in whether a server answers, which
  // must lead to different texts.
  const TCase cases[] = {
      {"Version=3.12\nFile=tasklore\n", true, kWuNoNewVersion},
      {"Version=3.13\n", true, kWuNoFilesFound},
      {nullptr, true, kWuNoUpdateOnServer},
      {nullptr, false, kWuCannotConnect},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(pl::Utf16ToUtf8(c.Status));
    fs::remove(Www() / "tasklore.INF");
    if (c.Description)
      WriteFile(Www() / "tasklore.INF", c.Description);
    // For the last case the port is one without a listener, while the server itself keeps running.
    TWebUpdateWizard wizard(MakeUpdate(c.ServerUp ? server->Port() : test::UnusedPort()));
    wizard.show();
    wizard.next();
    ASSERT_EQ(wizard.currentId(), TWebUpdateWizard::pCheck);
    EXPECT_EQ(wizard.CheckStatus().text(), QString::fromStdU16String(c.Status));
    // Without an update to install only the program's own version is shown, even where the server
    // names 3.13.
    EXPECT_EQ(wizard.VersionInfo().text(), QStringLiteral("Ihre Version: 3.12"));
    // The check page is the end of the way here, so the closing button takes the place of
    // "Weiter".
    EXPECT_FALSE(wizard.button(QWizard::NextButton)->isVisible());
    EXPECT_TRUE(wizard.button(QWizard::FinishButton)->isVisible());
    EXPECT_EQ(wizard.button(QWizard::FinishButton)->text(), QStringLiteral("Schlie\u00DFen"));
  }
  // The table compares the page with the constants themselves, so two of them are held to their
  // wording here.
  EXPECT_EQ(QString::fromStdU16String(kWuNoNewVersion), QStringLiteral("Keine neue Version verf\u00FCgbar."));
  EXPECT_EQ(QString::fromStdU16String(kWuCannotConnect),
            QStringLiteral("Die Verbindung zum Server konnte nicht hergestellt werden"));

  // A download that fails ends on the failure, without the restart.
  WriteFile(Www() / "tasklore.INF", "Version=3.13\nFile=fehlt.dat\n");
  TWebUpdateWizard wizard(MakeUpdate(server->Port()));
  wizard.show();
  wizard.next();
  // The description is valid and names a file, so the check passes and only this second step meets
  // the missing file.
  wizard.next();
  WaitUntil([&] { return wizard.currentId() == TWebUpdateWizard::pComplete; });
  ASSERT_EQ(wizard.currentId(), TWebUpdateWizard::pComplete);
  EXPECT_EQ(wizard.CompleteStatus().text(), QStringLiteral("Failed to download updates"));
  EXPECT_FALSE(wizard.button(QWizard::CustomButton1)->isVisible());
  EXPECT_TRUE(wizard.button(QWizard::FinishButton)->isVisible());
  ExpectProgramUnchanged();

  // "Abbrechen" on the download page replaces nothing.
  OfferNewVersion();
  TWebUpdateWizard cancelled(MakeUpdate(server->Port()));
  cancelled.show();
  cancelled.next();
  cancelled.next();
  // The click below has to come while the download page is still the current one; on the last page
  // there would be no download left to cancel.
  ASSERT_EQ(cancelled.currentId(), TWebUpdateWizard::pDownload);
  cancelled.button(QWizard::CancelButton)->click();
  // The wizard may be closed before its download has come to an end, so the program folder is
  // looked at only after this wait.
  WaitUntil([&] { return cancelled.DownloadFinished(); });
  EXPECT_EQ(cancelled.result(), QDialog::Rejected);
  ExpectProgramUnchanged();
  EXPECT_TRUE(OtherEntries().empty());
}

}  // namespace
}  // namespace WebUpdate_test
}  // namespace tasklore
