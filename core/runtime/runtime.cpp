// Threads of the core runtime.
#include "core/runtime/runtime.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorel::runtime {

namespace {

// The sync's store steps and parsers run on many threads at once, and the allocator gives each
// thread that allocates while the others do an area of its own, which keeps what was freed in it:
// with one per thread, a first sync's memory grew by a quarter. A few areas are enough for the
// core's threads.
constexpr int kMallocArenas = 4;

}  // namespace

Runtime::Runtime(int io_threads, int blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(static_cast<std::size_t>(blocking_threads)) {
  static const bool arenas_capped = [] { return mallopt(M_ARENA_MAX, kMallocArenas) == 1; }();
  (void)arenas_capped;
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
