/*
 * Runs the main-thread executor against a real event loop: a second thread posts work, timers are
 * set and one is cancelled, and one job goes to the background. The loop turns only inside
 * spinUntil, so nothing posted to the main thread runs before the test waits for it.
 */
#include "app/views/qt_main_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

namespace vorel::views {
namespace {

// Runs the event loop until `done` or a generous deadline, so a fault fails instead of hanging.
template <class F>
bool spinUntil(F done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 10'000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

TEST(ViewsMainThread, WorkFromAnyThreadRunsOnTheMainThreadInOrderAndCancelledWorkNever) {
  QtMainThread main;
  std::vector<int> order;
  std::atomic<bool> wrongThread = false;
  auto* mainThread = QThread::currentThread();
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      main.post([&, i] {
        wrongThread = wrongThread || QThread::currentThread() != mainThread;
        order.push_back(i);
      });
    }
  });
  other.join();
  auto cancelled = main.after(std::chrono::milliseconds(1), [&] { order.push_back(-1); });
  cancelled.cancel();
  // The returned task is dropped at once and the 9 is still expected: letting go of a task must
  // not cancel it.
  main.after(std::chrono::milliseconds(20), [&] { order.push_back(9); });
  std::atomic<bool> background = false;
  main.background([&] { background = QThread::currentThread() != mainThread; });
  // Had the cancelled 1 ms timer fired, its -1 would stand before the 9 due at 20 ms.
  ASSERT_TRUE(spinUntil([&] { return order.size() == 4 && background; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
  EXPECT_FALSE(wrongThread);
}

}  // namespace
}  // namespace vorel::views
