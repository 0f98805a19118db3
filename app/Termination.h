// SIGTERM (the session ending, a service manager stopping the program)
// closes the main window through its normal close path, exactly as when the
// user closes it: the layout is stored and the task table packed before the
// process ends. The signal handler only writes a byte into a socket pair;
// the user-interface thread reads it (QSocketNotifier) and closes the
// window.
//
// TApplication: the program's application object. An exception that a
// handler lets through to the event loop (a slot, an event handler, the
// close on SIGTERM) is shown as the platform's default exception display
// shows it (ShowException), and the loop goes on: no exception leaves the
// event loop, where Qt cannot carry it and the process would abort.
#pragma once

#include <QApplication>

class QWidget;

namespace tasklore {

class TApplication final : public QApplication {
 public:
  TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* aReceiver, QEvent* aEvent) override;
};

// Installs the handler for aWindow (one window per process; a second call
// moves it to the new window). Answers false when the handler could not be
// installed.
bool CloseOnTermination(QWidget& aWindow);
// Restores the default action of SIGTERM.
void EndCloseOnTermination();

}  // namespace tasklore
