#include "tests/app/webupdate/LocalServers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace tasklore::test {

namespace {

// How long a server may take to start or to log a request.
constexpr int kServerDeadline = 120000;

}  // namespace

TLocalServer::TLocalServer(const QStringList& aArguments) : fPort(0)
{
  fProcess.start(QStringLiteral("python3"), QStringList{QStringLiteral("-u")} + aArguments);
  // A loaded machine may start Python slowly: the port is waited for up to
  // two minutes.
  const QDeadlineTimer deadline(kServerDeadline);
  if (!fProcess.waitForStarted(static_cast<int>(deadline.remainingTime())))
    return;
  // http.server: "Serving HTTP on 127.0.0.1 port 41234 (...)"; the proxy:
  // "PORT 41234".
  static const QRegularExpression portLine(QStringLiteral("\\b(?:port|PORT) (\\d+)"));
  QString output;
  while (fPort == 0 && !deadline.hasExpired() && fProcess.state() == QProcess::Running) {
    fProcess.waitForReadyRead(100);
    output += QString::fromUtf8(fProcess.readAllStandardOutput());
    QRegularExpressionMatch match = portLine.match(output);
    if (match.hasMatch())
      fPort = match.captured(1).toInt();
  }
}

TLocalServer::~TLocalServer()
{
  if (fProcess.state() == QProcess::NotRunning)
    return;
  fProcess.terminate();
  if (!fProcess.waitForFinished(3000)) {
    fProcess.kill();
    fProcess.waitForFinished(3000);
  }
}

QString TLocalServer::ErrorOutput(const QStringList& aExpected)
{
  // The process logs a request just after answering it: its output is read
  // until it holds every expected text, or for up to two minutes.
  auto complete = [&] {
    for (const QString& text : aExpected)
      if (!fErrors.contains(text))
        return false;
    return true;
  };
  fProcess.setReadChannel(QProcess::StandardError);
  const QDeadlineTimer deadline(kServerDeadline);
  fErrors += QString::fromUtf8(fProcess.readAllStandardError());
  while (!complete() && !deadline.hasExpired() && fProcess.state() == QProcess::Running) {
    fProcess.waitForReadyRead(1000);
    fErrors += QString::fromUtf8(fProcess.readAllStandardError());
  }
  fProcess.setReadChannel(QProcess::StandardOutput);
  return fErrors;
}

std::unique_ptr<TLocalServer> StartHttpServer(const QString& aFolder)
{
  return std::make_unique<TLocalServer>(QStringList{QStringLiteral("-m"), QStringLiteral("http.server"),
                                                    QStringLiteral("0"), QStringLiteral("--bind"),
                                                    QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
                                                    aFolder});
}

std::unique_ptr<TLocalServer> StartRecordingProxy(const QString& aLogFile)
{
  return std::make_unique<TLocalServer>(
      QStringList{QStringLiteral(TASKLORE_TEST_SOURCE_DIR "/webupdate/recording_proxy.py"), aLogFile});
}

int UnusedPort()
{
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

}  // namespace tasklore::test
