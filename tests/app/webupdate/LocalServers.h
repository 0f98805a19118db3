// Network peers of the web-update tests, all on 127.0.0.1 and each started
// and stopped by the test: Python's http.server serving a folder, and the
// recording proxy of recording_proxy.py. Both pick a free port themselves
// and tell it on their standard output, so no port is guessed.
#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tasklore::test {

class TLocalServer {
 public:
  // Starts "python3 aArguments" and waits (up to two minutes, so that a
  // loaded machine's slow start does not fail the test) for the port it
  // prints; Port() is 0 when none came.
  explicit TLocalServer(const QStringList& aArguments);
  // Stops the process (terminate, then kill) and waits for it.
  ~TLocalServer();
  TLocalServer(const TLocalServer&) = delete;
  TLocalServer& operator=(const TLocalServer&) = delete;

  int Port() const { return fPort; }
  QString Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(fPort); }
  // What the process wrote to its error output (http.server logs each
  // request there: '"GET /path HTTP/1.1" 200'), read until it holds every
  // text of aExpected or for up to two minutes.
  QString ErrorOutput(const QStringList& aExpected);

 private:
  QProcess fProcess;
  int fPort;
  QString fErrors;
};

// http.server on 127.0.0.1 serving aFolder.
std::unique_ptr<TLocalServer> StartHttpServer(const QString& aFolder);
// The recording proxy on 127.0.0.1, writing its JSON lines to aLogFile.
std::unique_ptr<TLocalServer> StartRecordingProxy(const QString& aLogFile);
// A port on 127.0.0.1 where nothing listens (bound, then released).
int UnusedPort();

}  // namespace tasklore::test
