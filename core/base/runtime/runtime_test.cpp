// The helper pool behind for_each_on and in_background: every item runs once, the first failure
// comes back, and no call waits for a helper that is not free.
#include "core/base/runtime/runtime.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/runtime/first_step.h"

namespace vorel::runtime {
namespace {

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A runtime let go as soon as it is made stops: its blocking threads need not all have started
// first (a core opened and closed at once, say).
TEST(ConcurrentRuntime, ARuntimeReleasedAtOnceStops) {
  // On one processor, the runtime's threads it starts too, a thread just made seldom runs before
  // its maker goes on: the release comes before them nearly every time.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  for (int i = 0; i < 200; ++i) {
    // On a thread of its own, so that a runtime that never stops fails the test, not hangs it.
    auto stopped = std::make_shared<std::promise<void>>();
    auto released = stopped->get_future();
    std::thread([stopped, one] {
      sched_setaffinity(0, sizeof one, &one);
      { const Runtime runtime(1, 8); }
      stopped->set_value();
    }).detach();
    ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
  }
}

// Every thread of the runtime, each of the blocking pool's among them, is named "vorel-core".
TEST(ConcurrentRuntime, EveryThreadIsNamedVorelCore) {
  constexpr int kBlocking = 4;
  Runtime runtime(2, kBlocking);
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  // Each job waits for all the others, so each runs on a thread of its own.
  std::latch all(kBlocking + 1);
  for (int i = 0; i < kBlocking; ++i)
    asio::post(runtime.blocking(), [&] {
      {
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
        names.insert(thread_name());
      }
      all.arrive_and_wait();
    });
  all.arrive_and_wait();
  std::promise<std::string> io_name;
  asio::post(runtime.io(), [&] { io_name.set_value(thread_name()); });
  EXPECT_EQ(io_name.get_future().get(), "vorel-core");
  std::lock_guard guard(lock);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kBlocking));
  EXPECT_EQ(names, std::set<std::string>{"vorel-core"});
}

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

// Where each step of a task on a first_on_blocking_pool strand ran.
struct Steps {
  std::mutex lock;
  std::condition_variable done;
  struct Step {
    bool on_pool, on_io;
    std::thread::id thread;
  };
  std::vector<Step> steps;

  void record(Runtime& rt) {
    std::lock_guard guard(lock);
    steps.push_back({rt.blocking().get_executor().running_in_this_thread(),
                     rt.io().get_executor().running_in_this_thread(), std::this_thread::get_id()});
    done.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return steps.size() >= n; });
  }
};

TEST(ConcurrentFirstStep, ATaskStartsOnTheBlockingPoolAndItsOwnNextStepsFollowThere) {
  Runtime rt(2, 2);
  for (int task = 0; task < 3; ++task) {  // each executor made has a first step of its own
    Steps s;
    auto strand = asio::make_strand(first_on_blocking_pool(rt.io().get_executor()));
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          s.record(rt);
          // A blocking step from the pool runs where it is, and so does what follows it.
          auto job = co_await run_blocking(rt.blocking(), [&]() -> Result<std::thread::id> {
            return std::this_thread::get_id();
          });
          EXPECT_TRUE(job && *job == std::this_thread::get_id());
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          s.record(rt);
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          s.record(rt);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          s.record(rt);
        },
        asio::detached);
    s.wait_for(4);
    std::lock_guard guard(s.lock);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_TRUE(s.steps[i].on_pool && !s.steps[i].on_io) << "task " << task << " step " << i;
    EXPECT_EQ(s.steps[1].thread, s.steps[0].thread) << "task " << task;
    // After the timer the task is usually back on the I/O threads; a completion that arrives
    // while the step before it is still returning on the pool follows on there. Either way it
    // runs on the runtime.
    for (std::size_t i = 2; i < 4; ++i)
      EXPECT_TRUE(s.steps[i].on_io != s.steps[i].on_pool) << "task " << task << " step " << i;
  }
}

TEST(ConcurrentFirstStep, CopiesShareTheOneFirstStepAndAForeignContextIsLeftAlone) {
  Runtime rt(1, 1);
  auto ex = first_on_blocking_pool(rt.io().get_executor());
  auto copy = ex;
  EXPECT_TRUE(copy == ex);
  Steps s;
  asio::post(ex, [&] { s.record(rt); });
  s.wait_for(1);
  asio::post(copy, [&] { s.record(rt); });
  s.wait_for(2);
  {
    std::lock_guard guard(s.lock);
    EXPECT_TRUE(s.steps[0].on_pool);
    EXPECT_TRUE(s.steps[1].on_io);
  }
  // The I/O context knows its own executor: a timer on this one waits on the runtime's threads.
  asio::steady_timer timer(ex, std::chrono::milliseconds(1));
  std::promise<bool> fired;
  timer.async_wait([&](std::error_code ec) { fired.set_value(!ec); });
  EXPECT_TRUE(fired.get_future().get());

  asio::io_context foreign;
  EXPECT_TRUE(first_on_blocking_pool(foreign.get_executor()) ==
              asio::any_io_executor(foreign.get_executor()));
}

}  // namespace
}  // namespace vorel::runtime
