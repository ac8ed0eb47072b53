// A main thread and clocks on virtual time, for tests: nothing runs until the test says so, and
// time moves only when the test advances it, firing each delayed task at its own moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/executor/executor.h"

namespace vorel::platform {

class VirtualTime final : public MainThread, public Clock {
 public:
  // Starts at `start` on the wall clock; the steady clock starts at its own epoch.
  explicit VirtualTime(
      std::chrono::system_clock::time_point start =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  ~VirtualTime() override { close(); }

  void post(std::function<void()> work) override;
  Task after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void background(std::function<void()> work) override;
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point uptime() const override;

  // Runs posted and background work, and tasks already due, until none is left; time stands.
  // Returns how many pieces of work ran.
  size_t runUntilIdle();
  // Moves time forward by `by`, stopping at each delayed task's moment to run it and what it
  // posts, so work sees the time it was due at.
  void advance(std::chrono::milliseconds by);
  // Moves the wall clock alone by `by`, as a sleep of the machine or a set clock does: delayed
  // tasks count time that did not pass for them, and none runs.
  void jumpWallClock(std::chrono::milliseconds by);
  // The delayed tasks not yet run or cancelled.
  size_t pendingTimers() const;

 private:
  bool runOne();

  mutable std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::system_clock::time_point start_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> background_;
  // Keyed by (due, order of scheduling), so tasks due at one moment run in the order made.
  std::map<std::tuple<std::chrono::milliseconds, uint64_t>, std::pair<Task, std::function<void()>>>
      timers_;
  uint64_t nextOrder_ = 0;
};

}  // namespace vorel::platform
