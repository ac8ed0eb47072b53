// Runs a coroutine on its own thread while the test passes every wait it starts on a virtual
// clock at once, noting how long each one was.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/runtime/clock.h"

namespace vorel::testing {

template <class T>
T on_virtual_time(runtime::VirtualClock& clock, asio::awaitable<T> task,
                  std::vector<std::chrono::seconds>& waits) {
  using namespace std::chrono_literals;
  asio::io_context io;
  std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
  std::thread runner([&] { io.run(); });
  while (done.wait_for(0s) != std::future_status::ready) {
    if (auto due = clock.next_due()) {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due));
      clock.advance(*due);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  runner.join();
  return done.get();
}

}  // namespace vorel::testing
