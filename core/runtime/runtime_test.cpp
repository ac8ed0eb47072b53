// The helper pool behind for_each_on and in_background: every item runs once, the first failure
// comes back, and no call waits for a helper that is not free.
#include "core/runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorel::runtime {
namespace {

TEST(ConcurrentHelpers, EveryItemRunsOnceAndNoCallStartsAThread) {
  ASSERT_TRUE(for_each_on(2, 2, [](std::size_t) -> Result<void> { return {}; }));
  const std::size_t started = threads_started();
  struct Case {
    std::size_t threads, count;
  };
  const Case cases[] = {{1, 0}, {1, 5}, {4, 1}, {4, 100}, {64, 1000}, {3, 3}};
  // The threads items ran on, by kernel id, which a new thread never shares with an old one.
  std::mutex lock;
  std::set<pid_t> ran_on;
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> runs(c.count);
      auto done = for_each_on(c.threads, c.count, [&](std::size_t i) -> Result<void> {
        runs[i].fetch_add(1);
        std::lock_guard guard(lock);
        ran_on.insert(::gettid());
        return {};
      });
      ASSERT_TRUE(done) << done.error().text();
      for (std::size_t i = 0; i < c.count; ++i)
        ASSERT_EQ(runs[i].load(), 1) << c.threads << " threads, item " << i;
    }
  }
  EXPECT_EQ(threads_started(), started);
  // The caller and at most 16 helpers, however many calls asked for however many threads.
  EXPECT_LE(ran_on.size(), 17u);
}

TEST(ConcurrentHelpers, TheFirstFailureComesBackAndStopsTheRest) {
  std::atomic<int> ran = 0;
  auto done = for_each_on(1, 10, [&](std::size_t i) -> Result<void> {
    ran.fetch_add(1);
    if (i == 3) return std::unexpected(Error::background_task("item 3"));
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("item 3"), std::string::npos);
  EXPECT_EQ(ran.load(), 4);
}

TEST(ConcurrentHelpers, CallsFromTheHelpersThemselvesFinish) {
  // Every helper busy in an outer call, each making inner calls of its own.
  std::atomic<int> inner = 0;
  auto done = for_each_on(64, 64, [&](std::size_t) -> Result<void> {
    return for_each_on(8, 16, [&](std::size_t) -> Result<void> {
      inner.fetch_add(1);
      return {};
    });
  });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(inner.load(), 64 * 16);
}

TEST(ConcurrentHelpers, ABackgroundJobNoHelperTookRunsOnTheCaller) {
  // Holds every helper (there are at most 16) until released.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  for (int i = 0; i < 16; ++i) detail::post_helper([released] { released.wait(); });
  auto job = in_background([] { return std::this_thread::get_id(); });
  EXPECT_EQ(job.get(), std::this_thread::get_id());
  release->set_value();

  // Free helpers take jobs as they come.
  std::vector<Background<int>> jobs;
  for (int i = 0; i < 32; ++i) jobs.push_back(in_background([i] { return i * i; }));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(jobs[static_cast<std::size_t>(i)].get(), i * i);
}

}  // namespace
}  // namespace vorel::runtime
