// Where a core task takes its first step.
#pragma once

#include <asio/any_io_executor.hpp>

namespace vorel::runtime {

// An executor for a task that begins with blocking work (nearly every bridge call reads the
// store first): its first function runs on the blocking pool of the Runtime that owns `io`, every
// later one on `io` as before, so starting the task does not wake an I/O thread only to hand the
// work on to the pool. Wrap it in a strand, which keeps the task's steps in order. `io` itself
// when no Runtime owns it.
asio::any_io_executor first_on_blocking_pool(const asio::any_io_executor& io);

}  // namespace vorel::runtime
