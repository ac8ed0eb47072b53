// For tests that hold a Core without the glue: its asynchronous methods run on the Core's own
// runtime, as the glue runs them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <utility>

#include "bridge/core.h"

namespace vorel::bridge::fixture {

template <class T>
std::future<T> spawn(Core& core, asio::awaitable<T> call) {
  return asio::co_spawn(core.executor(), std::move(call), asio::use_future);
}

template <class T>
T wait(Core& core, asio::awaitable<T> call) {
  return spawn(core, std::move(call)).get();
}

}  // namespace vorel::bridge::fixture
