// The byte stream under the IMAP client and the time limits on it: the connection over plain
// TCP or TLS (implicit or after STARTTLS), and the watch that closes the stream when a wait
// outlasts its limit, so that the pending operation ends with an error the client words as a
// time-out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "core/base/error/error.h"
#include "core/base/runtime/clock.h"
#include "core/protocols/imap/client.h"

namespace vorel::imap {

// The byte stream under a client: plain TCP or TLS over TCP.
class Io {
 public:
  virtual ~Io() = default;
  virtual asio::awaitable<std::tuple<std::error_code, size_t>> read_some(
      asio::mutable_buffer b) = 0;
  virtual asio::awaitable<std::tuple<std::error_code, size_t>> write(asio::const_buffer b) = 0;
  virtual void close() = 0;
  // Ends pending operations without closing, for IDLE's quiet end.
  virtual void cancel() = 0;
  // Whether bytes have arrived that no read has taken yet.
  virtual bool pending() = 0;
};

struct WatchState;

// A time limit on one wait. On expiry it runs `on_expiry` (which closes the stream) and remembers
// that it fired. The state is shared with the timer's handler, which may run after the wait and
// even after the owner is gone; it touches only that state, and `on_expiry` reaches the stream
// only through a weak reference (see expiring), so a limit never meets a stream already freed.
class Watch {
 public:
  Watch(asio::any_io_executor ex, std::chrono::steady_clock::duration limit,
        std::function<void()> on_expiry);
  // The limit counted on `clock` instead, so that a long quiet wait runs on the caller's time.
  // Such a watch cannot be moved with expire_at.
  Watch(asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> on_expiry,
        std::shared_ptr<runtime::Clock> clock);
  ~Watch();
  bool fired() const;
  // Moves the limit to `at`, unless it has passed already: then the expiry stands.
  void expire_at(std::chrono::steady_clock::time_point at);

 private:
  void arm();

  asio::steady_timer timer_;
  std::shared_ptr<WatchState> state_;
};

// A limit in whole seconds as the user reads it: the moments a transfer earns on top of a 60 s
// limit do not make it "61 s", and a limit under a second still reads "1 s".
// An expiry that closes (or, when `quiet`, only cancels) the stream if it still exists.
template <class T>
std::function<void()> expiring(const std::shared_ptr<T>& stream, bool quiet = false) {
  return [weak = std::weak_ptr<T>(stream), quiet] {
    auto held = weak.lock();
    if (!held) return;
    std::error_code ignored;
    if constexpr (std::is_base_of_v<Io, T>) {
      if (quiet)
        held->cancel();
      else
        held->close();
    } else if (quiet) {
      held->cancel(ignored);
    } else {
      held->close(ignored);
    }
  };
}

long seconds_of(std::chrono::steady_clock::duration d);

// The slowest transfer we wait for: a response or a write may take the response time-out plus
// the time its bytes need at this rate, so that a large message on a slow line still arrives
// while a server that trickles a few bytes cannot hold us past the time-out.
inline constexpr uint64_t kSlowestBytesPerSecond = 32u << 10;

std::chrono::nanoseconds time_for(uint64_t bytes);

// How long bytes the stream reports as arrived may take to be read before a command goes out
// (a TLS record may still be arriving in pieces).
inline constexpr std::chrono::milliseconds kDrainWait{50};

// An open stream to the server; `greeted` when the STARTTLS dialogue has read the greeting.
struct Opened {
  std::shared_ptr<Io> io;
  bool greeted = false;
};

// Checks the server's name, connects over TCP, then sets up TLS or STARTTLS as the endpoint says.
asio::awaitable<Result<Opened>> open_stream(const Endpoint& endpoint);

}  // namespace vorel::imap
