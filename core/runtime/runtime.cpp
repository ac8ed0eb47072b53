// Threads of the core runtime.
#include "core/runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorel::runtime {

Runtime::Runtime(int io_threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
  for (int i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vorel-core");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Result<void> for_each_on(std::size_t threads, std::size_t count,
                         const std::function<Result<void>(std::size_t)>& work) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  std::mutex first_lock;
  std::optional<Error> first;
  auto run = [&] {
    for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
      auto done = work(i);
      if (done) continue;
      std::lock_guard guard(first_lock);
      if (!first) first = std::move(done).error();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace vorel::runtime
