// Asynchronous bridge calls. The core runs the work as a future; the front end polls it with a
// continuation handle and is woken through continuationCallback. Every step on the front end's
// side runs on a small pool of bridge threads, and no thread waits while the core works.
#pragma once

#include <bridge/wire/abi.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "bridge-client/codec.h"
#include "bridge-client/records.h"

namespace vorel::client {

using Failure = std::variant<CoreError, BridgeInternalError>;
template <class T>
using Outcome = std::expected<T, Failure>;

enum class FutureKind { buffer, u64 };

// The core's future entries for the two kinds the front end uses. Calls take the table that is
// current when they start, so tests can drive callAsync with a fake future.
struct FutureEntries {
  void (*pollBuffer)(uint64_t future, BridgeContinuation continuation, uint64_t handle);
  ByteBuffer (*completeBuffer)(uint64_t future, CallStatus* status);
  void (*freeBuffer)(uint64_t future);
  void (*pollU64)(uint64_t future, BridgeContinuation continuation, uint64_t handle);
  uint64_t (*completeU64)(uint64_t future, CallStatus* status);
  void (*freeU64)(uint64_t future);
};
const FutureEntries& coreFutureEntries();
// Makes `entries` the table later calls use (nullptr: the core's); returns the one before.
const FutureEntries* setFutureEntries(const FutureEntries* entries);

// Runs `task` on the bridge pool (never on the caller's thread).
void postToBridgePool(std::function<void()> task);

// What the core calls with a continuation handle and a poll code; wakes that call.
void continuationCallback(uint64_t continuation, int8_t poll);

namespace detail {
// Drives one call: lift runs on a status-0 completion and may throw the bridge's errors; finish
// runs once, after the future has been freed, with the failure if there was one.
void runAsync(std::function<uint64_t()> start, FutureKind kind,
              std::function<void(ByteBuffer, uint64_t)> lift,
              std::function<void(std::optional<Failure>)> finish);
}  // namespace detail

// start: the clone, the lowered arguments and the method's entry, returning the future handle.
// liftResult: the result from the completed buffer (kind buffer) or handle (kind u64).
// done: called exactly once, on a bridge pool thread.
template <class R>
void callAsync(std::function<uint64_t()> start, FutureKind kind,
               std::function<R(ByteBuffer, uint64_t)> liftResult,
               std::function<void(Outcome<R>)> done) {
  if constexpr (std::is_void_v<R>) {
    detail::runAsync(
        std::move(start), kind,
        [liftResult = std::move(liftResult)](ByteBuffer b, uint64_t h) { liftResult(b, h); },
        [done = std::move(done)](std::optional<Failure> failure) {
          if (failure) return done(std::unexpected(std::move(*failure)));
          done({});
        });
  } else {
    auto value = std::make_shared<std::optional<R>>();
    detail::runAsync(
        std::move(start), kind,
        [liftResult = std::move(liftResult), value](ByteBuffer b, uint64_t h) {
          value->emplace(liftResult(b, h));
        },
        [done = std::move(done), value](std::optional<Failure> failure) {
          if (failure) return done(std::unexpected(std::move(*failure)));
          done(std::move(**value));
        });
  }
}

}  // namespace vorel::client
