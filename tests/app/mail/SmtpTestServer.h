// A real SMTP server on 127.0.0.1 for the mail tests: tests/app/mail/
// smtp_server.py (aiosmtpd with an authenticator that accepts the login
// "anna"), started on a free port by the constructor and stopped by the
// destructor. Everything it hears is parsed with Python's email module and
// kept as JSON events, read back here.
#pragma once

#include <QJsonObject>
#include <QProcess>

#include <filesystem>
#include <vector>

namespace tasklore::test {

class TSmtpTestServer {
 public:
  // aFolder holds the events file.
  explicit TSmtpTestServer(const std::filesystem::path& aFolder);
  ~TSmtpTestServer();

  int Port() const { return fPort; }
  // The events of one kind ("connect", "auth", "mail"), in order.
  std::vector<QJsonObject> Events(const QString& aKind) const;

 private:
  QProcess fProcess;
  std::filesystem::path fEvents;
  int fPort = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int ClosedPort();

}  // namespace tasklore::test
