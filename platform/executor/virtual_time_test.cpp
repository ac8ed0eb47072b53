/*
 * Checks the order and the moment at which VirtualTime runs work, by letting each piece write to a
 * log and comparing the whole log. The work runs on the test's own thread inside advance or
 * runUntilIdle, so locals captured by reference need no lock.
 */
#include "platform/executor/virtual_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(VirtualTime, DelayedWorkRunsAtItsMomentInOrderAndCancelledWorkNever) {
  VirtualTime time;
  const auto start = time.now();
  std::vector<std::string> log;
  auto stamp = [&](std::string what) {
    // `what` is copied because the parameter is gone once stamp returns; the other captures are
    // locals of the test.
    return [&, what] {
      log.push_back(
          what + "@" +
          std::to_string(std::chrono::duration_cast<milliseconds>(time.now() - start).count()));
    };
  };
  time.after(seconds(3), stamp("toast"));
  auto markRead = time.after(seconds(1), stamp("read-1"));
  time.after(seconds(1), stamp("same-moment"));
  time.post(stamp("posted"));
  time.after(milliseconds(1500), [&] {
    stamp("chained")();
    time.after(milliseconds(500), stamp("from-chained"));
  });
  markRead.cancel();
  // Four timers were made and one cancelled; "posted" is no timer, and "from-chained" is not
  // scheduled until "chained" runs.
  EXPECT_EQ(time.pendingTimers(), 3u);

  time.advance(milliseconds(999));
  EXPECT_EQ(log, (std::vector<std::string>{"posted@0"}));
  time.advance(seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"posted@0", "same-moment@1000", "chained@1500",
                                           "from-chained@2000", "toast@3000"}));
  // 999 + 5000: time goes on to the full target after the last timer at 3000.
  EXPECT_EQ(time.now() - start, milliseconds(5999));
  EXPECT_EQ(time.pendingTimers(), 0u);
}

TEST(VirtualTime, BackgroundWorkRunsWhenIdleAndPostsBack) {
  VirtualTime time;
  std::vector<int> order;
  time.background([&] {
    order.push_back(1);
    time.post([&] { order.push_back(3); });
  });
  time.post([&] { order.push_back(0); });
  EXPECT_TRUE(order.empty());
  time.runUntilIdle();
  // The posted 0 comes first although the background work was queued before it.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

}  // namespace
}  // namespace vorel::platform
