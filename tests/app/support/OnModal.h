// Driving a modal dialog that the code under test opens itself: OnModal<T>
// waits (polling every 10 ms, up to 5 s) for the active modal widget to be
// a T and then runs the action on it, which usually ends with a button
// click that closes the dialog. Call it before the code that enters the
// modal loop. Message boxes still go through the scripted dialogs.
#pragma once

#include <QApplication>
#include <QTimer>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace tasklore::test {

template <class T>
void OnModal(std::function<void(T&)> aAction)
{
  auto* timer = new QTimer;
  auto waited = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, waited, aAction] {
    if (auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      aAction(*dialog);
    } else if (++*waited > 500) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal dialog came";
    }
  });
  timer->start(10);
}

}  // namespace tasklore::test
