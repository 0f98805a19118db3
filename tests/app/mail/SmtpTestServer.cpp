/*
 * Runs a Python SMTP server as a child process for the lifetime of one object and reads back what
 * it recorded. The constructor passes the script an events file path and takes the port from the
 * child's standard output. Events travel through that file alone, so each query parses it afresh.
 * A separate helper finds a loopback port with no listener.
 */
#include "tests/app/mail/SmtpTestServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tasklore::test {

TSmtpTestServer::TSmtpTestServer(const std::filesystem::path& aFolder) : fEvents(aFolder / "smtp-events.jsonl")
{
  // Only standard output is read here, so the child's error output goes straight to the test's
  // own.
  fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  fProcess.start(QStringLiteral(TASKLORE_PYTHON),
                 {QStringLiteral(TASKLORE_TEST_SOURCE_DIR "/mail/smtp_server.py"), QString::fromStdString(fEvents)});
  // A loaded machine may start Python slowly: the port is waited for up to
  // two minutes, however long each read takes.
  const QDeadlineTimer deadline(120000);
  if (!fProcess.waitForStarted(static_cast<int>(deadline.remainingTime()))) {
    ADD_FAILURE() << "the SMTP test server did not start";
    return;
  }
  QByteArray line;
  // A read may deliver part of the line, so pieces are joined until the newline; a child that
  // exits ends the wait early.
  while (!line.contains('\n') && fProcess.state() == QProcess::Running && !deadline.hasExpired()) {
    fProcess.waitForReadyRead(1000);
    line += fProcess.readAllStandardOutput();
  }
  if (!line.startsWith("PORT ")) {
    ADD_FAILURE() << "the SMTP test server gave no port: " << line.toStdString();
    return;
  }
  // "PORT 40123\n" gives 40123; on the failure returns above fPort stays 0.
  fPort = line.mid(5).trimmed().toInt();
}

TSmtpTestServer::~TSmtpTestServer()
{
  if (fProcess.state() == QProcess::NotRunning)
    return;
  fProcess.terminate();
  // Stopping takes at most about 15 seconds: ten after the polite request, five after the kill.
  if (!fProcess.waitForFinished(10000)) {
    fProcess.kill();
    fProcess.waitForFinished(5000);
  }
}

std::vector<QJsonObject> TSmtpTestServer::Events(const QString& aKind) const
{
  std::vector<QJsonObject> result;
  QFile file(QString::fromStdString(fEvents));
  // A file that cannot be opened, such as one not yet written, counts as no events.
  if (!file.open(QIODevice::ReadOnly))
    return result;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty())
      continue;
    QJsonObject event = QJsonDocument::fromJson(line).object();
    if (event.value(QStringLiteral("event")).toString() == aKind)
      result.push_back(event);
  }
  return result;
}

int ClosedPort()
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // sin_port was left 0, so bind let the kernel choose a free port; this call fetches its number.
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

}  // namespace tasklore::test
