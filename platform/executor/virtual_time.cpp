/*
 * Runs queued work on the calling thread against a clock that moves only by hand. Work waits as
 * posted, background or timed; runOne picks the next piece in that order, runUntilIdle repeats it,
 * and advance steps elapsed_ from one due time to the next, draining in between. One mutex guards
 * the queues and the time, and it is released before work runs.
 */
#include "platform/executor/virtual_time.h"

#include <utility>

namespace vorel::platform {

VirtualTime::VirtualTime(std::chrono::system_clock::time_point start) : start_(start) {}

void VirtualTime::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

Task VirtualTime::after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto task = Task::make();
  std::lock_guard lock(mutex_);
  // A negative delay counts as due now, so it cannot sort ahead of work already due at this
  // moment.
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  timers_.emplace(std::make_tuple(elapsed_ + delay, nextOrder_++),
                  std::make_pair(task, std::move(work)));
  return task;
}

void VirtualTime::background(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  background_.push_back(std::move(work));
}

std::chrono::system_clock::time_point VirtualTime::now() const {
  std::lock_guard lock(mutex_);
  return start_ + elapsed_;
}

std::chrono::steady_clock::time_point VirtualTime::uptime() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

void VirtualTime::jumpWallClock(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  // Only the start moves: timers and uptime go by elapsed_, so neither notices the jump.
  start_ += by;
}

size_t VirtualTime::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // A cancelled task stays in the map until its moment comes, so it has to be left out of the
  // count here.
  for (const auto& [key, timer] : timers_) n += timer.first.cancelled() ? 0 : 1;
  return n;
}

bool VirtualTime::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (!posted_.empty()) {
      work = std::move(posted_.front());
      posted_.pop_front();
    } else if (!background_.empty()) {
      work = std::move(background_.front());
      background_.pop_front();
    } else {
      while (!timers_.empty() && std::get<0>(timers_.begin()->first) <= elapsed_) {
        auto node = timers_.extract(timers_.begin());
        // A cancelled task is dropped without ending the search, so it neither counts as a run nor
        // hides a due one behind it.
        if (node.mapped().first.cancelled()) continue;
        work = std::move(node.mapped().second);
        break;
      }
    }
  }
  if (!work) return false;
  // Called without the lock, since the work may itself post, schedule or read the clocks, and the
  // mutex is not recursive.
  work();
  return true;
}

size_t VirtualTime::runUntilIdle() {
  size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

void VirtualTime::advance(std::chrono::milliseconds by) {
  std::chrono::milliseconds target;
  {
    std::lock_guard lock(mutex_);
    target = elapsed_ + by;
  }
  // What already waits runs at the old time, and the timers it makes are in the map before the
  // first stop is chosen.
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto next = timers_.begin();
      while (next != timers_.end() && next->second.first.cancelled()) next = timers_.erase(next);
      if (next == timers_.end() || std::get<0>(next->first) > target) {
        elapsed_ = target;
        break;
      }
      // From 999 ms with a target of 5999 and a timer due at 1000, time stops at 1000 first; a
      // timer made there for 1500 is then found on the next round.
      elapsed_ = std::max(elapsed_, std::get<0>(next->first));
    }
    runUntilIdle();
  }
  runUntilIdle();
}

}  // namespace vorel::platform
