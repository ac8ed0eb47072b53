// Where a core task takes its first step.
#pragma once

#include <asio/any_io_executor.hpp>

namespace vorel::runtime {

// An executor for a task that begins with blocking work (nearly every bridge call reads the
// store first): its first function runs on the blocking pool of the Runtime that owns `io`, and
// so does what that step schedules for the task next, on the same thread once the step is done;
// anything else (a timer or socket that completes, a post from another thread) runs on `io` as
// before, unless it reaches the task's strand while a step still runs there on the pool: the
// strand then carries it on in that thread. So starting the task wakes no I/O thread only to hand
// the work on to the pool, and a blocking step started there needs no hand-off either way. Wrap it
// in a strand, which keeps the task's steps in order. `io` itself when no Runtime owns it.
asio::any_io_executor first_on_blocking_pool(const asio::any_io_executor& io);

}  // namespace vorel::runtime
