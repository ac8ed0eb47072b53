// The core's one sense of time: the wall clock, a monotonic clock and a wait that a wake-up signal
// can end early. Everything that decides by the time reads it from a Clock; tests swap in
// VirtualClock and move time by hand, so back-offs of minutes and snoozes due in hours run in
// milliseconds.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorel::runtime {

// A waiting task's timer and executor. The task owns it; clocks and signals only point at it, so
// one that outlives the task (or its I/O context) never holds on to its executor or timer.
struct Parked {
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

// A wake-up with one stored permit: a notify while nobody waits is kept and ends the next wait
// at once. Any thread may notify; one task waits.
class Signal {
 public:
  void notify();
  // Takes the stored permit; false when there was none.
  bool take();

 private:
  friend class Clock;
  void arm(std::weak_ptr<struct Parked> parked);
  void disarm();

  std::mutex mutex_;
  bool permit_ = false;
  std::weak_ptr<struct Parked> waiter_;
};

// A wait's duration that only the signal ends: no timer is set, so a virtual clock does not
// count it among its waits.
inline constexpr std::chrono::milliseconds kUntilSignalled = std::chrono::milliseconds::max();

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970; 0 for a clock set before it.
  virtual int64_t unix_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Waits `duration`, or less when `signal` (may be null) gives a permit; true when the signal
  // ended the wait (its permit is then taken). Runs on the caller's executor.
  asio::awaitable<bool> wait(std::chrono::milliseconds duration, Signal* signal);

 protected:
  // Arranges for the parked timer to be cancelled once `duration` has passed on this clock; the
  // timer itself is set never to expire.
  virtual void schedule(std::chrono::milliseconds duration,
                        const std::shared_ptr<Parked>& parked) = 0;
  virtual void unschedule(const std::shared_ptr<Parked>& parked) = 0;
};

// The system's clocks.
std::shared_ptr<Clock> system_clock();

// Time that moves only when a test says so.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t unix_start = 1'800'000'000) : unix_start_(unix_start) {}
  int64_t unix_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves time forward and ends the waits that are due.
  void advance(std::chrono::milliseconds by);
  // How long until the earliest pending wait is due; none when nobody waits.
  std::optional<std::chrono::milliseconds> next_due() const;
  size_t waiting() const;

 protected:
  void schedule(std::chrono::milliseconds duration, const std::shared_ptr<Parked>& parked) override;
  void unschedule(const std::shared_ptr<Parked>& parked) override;

 private:
  struct Pending {
    std::chrono::milliseconds due;
    std::weak_ptr<Parked> parked;
  };
  mutable std::mutex mutex_;
  int64_t unix_start_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<Pending> pending_;
};

}  // namespace vorel::runtime
