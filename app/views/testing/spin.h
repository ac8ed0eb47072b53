// Runs Qt's event loop until a condition holds or a generous bound passes, so that a fault fails
// the test instead of hanging it. The bound is no measure of speed.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace vorel::testing {

template <class F>
bool spinUntil(F done, int ms = 60'000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace vorel::testing
