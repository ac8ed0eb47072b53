// The core's task runtime: an Asio io_context run by two threads named "vorel-core" for
// coroutines, timers and sockets, and a pool of blocking threads for store access and
// blocking libraries. Dropping the runtime stops both without waiting for network work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error/error.h"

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
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs work(0) .. work(count - 1) on up to `threads` threads (the caller's among them) and
// returns the first failure; after one, items not yet started are skipped. For short bursts of
// blocking work that must finish before the caller goes on.
Result<void> for_each_on(std::size_t threads, std::size_t count,
                         const std::function<Result<void>(std::size_t)>& work);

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
