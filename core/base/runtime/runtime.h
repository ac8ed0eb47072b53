// The core's task runtime: an Asio io_context run by two threads named "vorel-core" for
// coroutines, timers and sockets, and a pool of blocking threads for store access and
// blocking libraries. Dropping the runtime stops both without waiting for network work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/error/error.h"

namespace vorel::runtime {

class Runtime {
 public:
  explicit Runtime(int io_threads = 2, int blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Runs on threads of our own, attached to it, so that each is named before it takes work.
  asio::thread_pool blocking_{0};
  std::vector<std::thread> threads_;
};

// Runs work(0) .. work(count - 1) on up to `threads` threads (the caller's and the helper pool's)
// and returns the first failure; after one, items not yet started are skipped. For short bursts of
// blocking work that must finish before the caller goes on. The caller takes items too and waits
// only for helpers already at work, so a call made on a busy pool, or from one of its threads,
// still finishes.
Result<void> for_each_on(std::size_t threads, std::size_t count,
                         const std::function<Result<void>(std::size_t)>& work);

// How many threads the runtimes and the helper pool have started in this process. Each is started
// once and kept, so the figure stays put while the core works, however many batches it handles.
std::size_t threads_started();

namespace detail {
// Queues job on the helper pool: threads made once, on first use, and kept for the process.
void post_helper(std::function<void()> job);
}  // namespace detail

// A job handed to the helper pool, whose result get() waits for. A job no helper has taken by
// then runs on the caller's thread instead, so waiting never depends on a free helper. Dropping
// it waits for the job, which may use the caller's locals.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> job) : state_(std::make_shared<State>(std::move(job))) {
    detail::post_helper([state = state_] { state->run_if_waiting(); });
  }
  Background(Background&&) noexcept = default;
  Background& operator=(Background&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Background() { finish(); }

  T get() {
    finish();
    T out = std::move(*state_->result);
    state_.reset();
    return out;
  }

 private:
  struct State {
    explicit State(std::function<T()> j) : job(std::move(j)) {}
    void run_if_waiting() {
      {
        std::lock_guard guard(lock);
        if (started) return;
        started = true;
      }
      std::optional<T> out(job());
      std::lock_guard guard(lock);
      result = std::move(out);
      done.notify_all();
    }
    std::function<T()> job;
    std::mutex lock;
    std::condition_variable done;
    bool started = false;
    std::optional<T> result;
  };

  void finish() {
    if (!state_) return;
    state_->run_if_waiting();
    std::unique_lock guard(state_->lock);
    state_->done.wait(guard, [&] { return state_->result.has_value(); });
  }

  std::shared_ptr<State> state_;
};

// Starts f on the helper pool; see Background.
template <class F>
Background<std::invoke_result_t<F&>> in_background(F f) {
  return Background<std::invoke_result_t<F&>>(std::move(f));
}

// Runs f (returning Result<T>) on the blocking pool and resumes the caller on its own executor
// with f's result. A job that throws yields "background task failed: {}".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  try {
    auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    R result = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    co_return result;
  } catch (const std::exception& e) {
    co_return R(std::unexpected(Error::background_task(e.what())));
  } catch (...) {
    co_return R(std::unexpected(Error::background_task("unknown failure")));
  }
}

}  // namespace vorel::runtime
