#include "app/views/kit/qt_main_thread.h"
#include "app/views/testing/spin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vorel::views {
namespace {

using vorel::testing::spinUntil;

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
  main.after(std::chrono::milliseconds(20), [&] { order.push_back(9); });
  std::atomic<bool> background = false;
  // Background work gives way to the main thread: it runs at a lower priority, the main thread's
  // stays as it was.
  const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  std::atomic<int> backgroundNice = mainNice;
  main.background([&] {
    backgroundNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    background = QThread::currentThread() != mainThread;
  });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 4 && background; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
  EXPECT_FALSE(wrongThread);
  if (mainNice < 19) {
    EXPECT_GT(backgroundNice, mainNice);
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), mainNice);
}

// Work in the background posts its result to the main thread; the app going away while such work
// runs must neither let it post into a destroyed object nor run what it posted.
TEST(ViewsMainThread, GoingAwayWaitsForBackgroundWorkAndDropsWhatItPosted) {
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  bool ran = false;
  auto main = std::make_unique<QtMainThread>();
  main->background([&, posting = main.get()] {
    started = true;
    while (!release) std::this_thread::yield();
    posting->post([&] { ran = true; });
    finished = true;
  });
  while (!started) std::this_thread::yield();
  release = true;
  main.reset();
  EXPECT_TRUE(finished);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vorel::views
