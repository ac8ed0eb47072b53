// Waits that a signal can end early, on the system's clocks or on virtual time. A wait parks on
// a timer that never expires by itself; the clock or the signal cancels it, always by posting to
// the timer's own executor, so the timer is only ever touched from the waiting task's side.
#include "core/base/runtime/clock.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace vorel::runtime {
namespace {

// Ends a parked wait from any thread: the cancel itself runs on the waiting task's executor.
void wake_parked(const std::weak_ptr<Parked>& parked) {
  auto alive = parked.lock();
  if (!alive) return;
  asio::post(alive->executor, [parked] {
    if (auto still = parked.lock()) still->timer.cancel();
  });
}

class SystemClock final : public Clock {
 public:
  int64_t unix_now() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : s;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }

 protected:
  void schedule(std::chrono::milliseconds duration,
                const std::shared_ptr<Parked>& parked) override {
    // The real clock lets the timer expire by itself.
    parked->timer.expires_after(duration);
  }
  void unschedule(const std::shared_ptr<Parked>&) override {}
};

}  // namespace

void Signal::notify() {
  std::lock_guard lock(mutex_);
  permit_ = true;
  wake_parked(waiter_);
}

bool Signal::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

void Signal::arm(std::weak_ptr<Parked> parked) {
  std::lock_guard lock(mutex_);
  // A permit given just before the wait began must end it at once.
  if (permit_) wake_parked(parked);
  waiter_ = std::move(parked);
}

void Signal::disarm() {
  std::lock_guard lock(mutex_);
  waiter_.reset();
}

asio::awaitable<bool> Clock::wait(std::chrono::milliseconds duration, Signal* signal) {
  if (signal && signal->take()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto parked = std::make_shared<Parked>(Parked{executor, asio::steady_timer(executor)});
  parked->timer.expires_at(asio::steady_timer::time_point::max());
  if (duration != kUntilSignalled) schedule(duration, parked);
  if (signal) signal->arm(parked);
  (void)co_await parked->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (signal) signal->disarm();
  unschedule(parked);
  co_return signal != nullptr && signal->take();
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

int64_t VirtualClock::unix_now() const {
  std::lock_guard lock(mutex_);
  return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
}

std::chrono::steady_clock::time_point VirtualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

void VirtualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  elapsed_ += by;
  auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                   [&](const Pending& p) { return p.due > elapsed_; });
  for (auto it = due; it != pending_.end(); ++it) wake_parked(it->parked);
  pending_.erase(due, pending_.end());
}

std::optional<std::chrono::milliseconds> VirtualClock::next_due() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::milliseconds> earliest;
  for (const auto& p : pending_)
    if (!p.parked.expired() && (!earliest || p.due < *earliest)) earliest = p.due;
  if (!earliest) return std::nullopt;
  return *earliest - elapsed_;
}

size_t VirtualClock::waiting() const {
  std::lock_guard lock(mutex_);
  return std::count_if(pending_.begin(), pending_.end(),
                       [](const Pending& p) { return !p.parked.expired(); });
}

void VirtualClock::schedule(std::chrono::milliseconds duration,
                            const std::shared_ptr<Parked>& parked) {
  std::lock_guard lock(mutex_);
  if (duration.count() <= 0) {
    wake_parked(parked);
    return;
  }
  pending_.push_back({elapsed_ + duration, parked});
}

void VirtualClock::unschedule(const std::shared_ptr<Parked>& parked) {
  std::lock_guard lock(mutex_);
  // Waits that ended are dropped too, so a long-lived clock does not collect them.
  std::erase_if(pending_, [&](const Pending& p) {
    auto alive = p.parked.lock();
    return !alive || alive == parked;
  });
}

}  // namespace vorel::runtime
