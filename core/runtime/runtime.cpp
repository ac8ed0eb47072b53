// Threads of the core runtime.
#include "core/runtime/runtime.h"

#include <pthread.h>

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

}  // namespace vorel::runtime
