// The core's half of the bridge's call machinery: how a failure becomes a call status, the one
// registry of the handles the core issues (even, never 0, never reused), the futures through
// which asynchronous calls hand their results over, and the front end's callback tables with
// the proxies that call its listeners.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "bridge/wire/abi.h"

namespace vorel::bridge {

struct CoreError;
struct CoreEvent;

// A listener of core events; the front end's (odd handles) are reached through a proxy.
class CoreListener {
 public:
  virtual ~CoreListener();
  virtual void on_event(const CoreEvent& event) = 0;
};

// Writes the status of a failed call; the buffer they put in `error` is the caller's to give back.
void set_error(CallStatus* status, const CoreError& error);   // code 1, encoded
void set_failure(CallStatus* status, std::string_view text);  // code 2, bare UTF-8

// Runs f() and turns what escapes into the status: code 2 with the exception's text (a
// ReadError names the fault of an argument); returns R{} then.
template <class F>
auto guarded(CallStatus* status, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  try {
    return f();
  } catch (const std::exception& e) {
    set_failure(status, e.what());
  } catch (...) {
    set_failure(status, "unknown failure");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Stops the process with the message: for a broken promise of the other side, such as a call
// through a callback table that was never registered.
[[noreturn]] void fatal(std::string_view message);

// Object handles: one registry for every kind of object the core hands out. A handle stands for
// one reference; an unknown handle, or one of another kind, throws ReadError.
enum class ObjectKind { Core, SignIn, AiTask, CoreListener, AiListener };

uint64_t issue(ObjectKind kind, std::shared_ptr<void> object);
std::shared_ptr<void> get(ObjectKind kind, uint64_t handle);
std::shared_ptr<void> take(ObjectKind kind, uint64_t handle);  // releases one reference
uint64_t clone(ObjectKind kind, uint64_t handle);              // the same number, one more
void release(ObjectKind kind, uint64_t handle);

// The object must have been issued as a shared_ptr<T> (for listeners: of the interface type).
template <class T>
std::shared_ptr<T> get_as(ObjectKind kind, uint64_t handle) {
  return std::static_pointer_cast<T>(get(kind, handle));
}
template <class T>
std::shared_ptr<T> take_as(ObjectKind kind, uint64_t handle) {
  return std::static_pointer_cast<T>(take(kind, handle));
}

// How many object and future handles are live, for tests that check that every one went back.
std::size_t live_handles();

// Futures.
struct FutureResult {   // what the work of an asynchronous call yields
  int8_t code = 0;      // 0 value, 1 declared error, 2 failure
  ByteBuffer value{};   // kind Buffer
  uint64_t handle = 0;  // kind U64 (an object handle); the other number kinds: the value's bits
  ByteBuffer error{};   // code 1: encoded CoreError; code 2: UTF-8 text
};
enum class FutureKind { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Buffer, Void };

// Starts work() on ex and returns the future's handle (even, never 0). An exception escaping the
// work ends it with code 2 and the exception's text. `keep` (the consumed object clone) is held
// until the work has finished or the future is freed; freeing a running future also cancels
// the work at its next suspension and drops it. A result nobody takes is given back, a U64
// result's object handle with it.
uint64_t start_future(FutureKind kind, asio::any_io_executor ex,
                      std::function<asio::awaitable<FutureResult>()> work,
                      std::shared_ptr<void> keep);
// A future that has already ended with code 2 and `text`: what an asynchronous entry returns
// when it cannot start its work (an unknown handle, an argument that cannot be read).
uint64_t failed_future(FutureKind kind, std::string_view text);
// Tells a waiting poll that the future may have moved on (poll code 1); remembered for the next
// poll when none waits. An unknown or finished future is left alone.
void wake_future(uint64_t future);

// The front end's callback tables; calling a front-end listener before its table is registered
// stops the process.
const CoreListenerCallbacks& core_listener_callbacks();
const AiListenerCallbacks& ai_listener_callbacks();

// Calls a method slot of a front-end listener with the argument buffer, which the front end
// takes over. A failing status is logged, not raised: one event the front end cannot read must
// not stop the core task that sends it. `what` names the method in the log. False when the
// front end reported a failure, for callers whose work ends with it.
bool call_listener_slot(void (*slot)(uint64_t, ByteBuffer, void*, CallStatus*), uint64_t handle,
                        ByteBuffer argument, std::string_view what);

// Listeners: a handle with the low bit 1 is the front end's -> a proxy over the registered table,
// which gives the handle back when dropped; low bit 0 -> a listener registered in the core
// (that reference is consumed). 0 throws ReadError.
std::shared_ptr<CoreListener> lift_core_listener(uint64_t handle);
// The handle that hands a listener to the front end: a new front-end handle (slot 1) for a
// proxy, else a new core handle.
uint64_t lower_core_listener(const std::shared_ptr<CoreListener>& listener);

}  // namespace vorel::bridge
