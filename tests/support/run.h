// Runs a coroutine to its end on a fresh single-threaded io_context, for tests that call the
// core's asynchronous functions from plain test code.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <utility>

namespace vorel::testing {

// The coroutine's result; an exception it throws is thrown again here.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

// The same on a context the caller keeps, for objects that outlive one call and are bound to
// their context (an IMAP session's socket).
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

}  // namespace vorel::testing
