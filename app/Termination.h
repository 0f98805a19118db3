// SIGTERM (the session ending, a service manager stopping the program)
// closes the main window through its normal close path, exactly as when the
// user closes it: the layout is stored and the task table packed before the
// process ends. The signal handler only writes a byte into a socket pair;
// the user-interface thread reads it (QSocketNotifier) and closes the
// window.
#pragma once

class QWidget;

namespace tasklore {

// Installs the handler for aWindow (one window per process; a second call
// moves it to the new window). Answers false when the handler could not be
// installed.
bool CloseOnTermination(QWidget& aWindow);
// Restores the default action of SIGTERM.
void EndCloseOnTermination();

}  // namespace tasklore
