/*
 * Turns SIGTERM into an ordinary window close and stops exceptions at the event loop. The handler
 * writes one byte into a non-blocking socket pair; the notifier at the other end wakes the event
 * loop, which drains the pair and closes the remembered window. Handler, notifier and teardown
 * share the sockets, so the pair must exist before the handler is installed.
 */
#include "app/Termination.h"

#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include "app/Dialogs.h"

namespace tasklore {

namespace {

int sSockets[2] = {-1, -1};
QSocketNotifier* sNotifier = nullptr;
QPointer<QWidget> sWindow;

void OnTerminate(int)
{
  char byte = 1;
  // Nothing else is safe in a signal handler; a full socket means a close
  // is already pending.
  [[maybe_unused]] ssize_t written = ::write(sSockets[1], &byte, 1);
}

}  // namespace

bool TApplication::notify(QObject* aReceiver, QEvent* aEvent)
{
  try {
    return QApplication::notify(aReceiver, aEvent);
  } catch (const std::exception& e) {
    ShowException(e);
  }
  return false;
}

bool CloseOnTermination(QWidget& aWindow)
{
  sWindow = &aWindow;
  if (sNotifier)
    return true;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sSockets) != 0)
    return false;
  sNotifier = new QSocketNotifier(sSockets[0], QSocketNotifier::Read);
  QObject::connect(sNotifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    // Several signals may have left several bytes; the read fails once the socket is empty, which
    // ends the loop.
    while (::read(sSockets[0], buffer, sizeof buffer) > 0) {
    }
    if (sWindow)
      sWindow->close();
  });
  struct sigaction action = {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void EndCloseOnTermination()
{
  // The handler goes first, so that no signal writes to a socket closed below.
  std::signal(SIGTERM, SIG_DFL);
  delete sNotifier;
  sNotifier = nullptr;
  for (int& socket : sSockets) {
    if (socket >= 0)
      ::close(socket);
    socket = -1;
  }
  sWindow = nullptr;
}

}  // namespace tasklore
