// The main-thread executor and the clocks the front end's state runs on. State never sleeps or
// reads the time itself: it asks these, so the views run it on the toolkit's event loop and the
// tests on virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vorel::platform {

// Delayed work that can be called off. Copies name the same work and compare equal; a
// default-made Task names none.
class Task {
 public:
  Task() = default;
  static Task make() { return Task(std::make_shared<std::atomic<bool>>(false)); }

  // The work will not run (when it has not run yet). Safe from any thread.
  void cancel() const {
    if (state_) state_->store(true);
  }
  bool cancelled() const { return state_ && state_->load(); }
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Task&) const = default;

 private:
  explicit Task(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<bool>> state_;
};

// Lowers the calling thread's scheduling priority below the main thread's, once per thread: work
// in the background then gives way to the key the user is waiting on instead of sharing the
// cores with it. Its result still arrives, only later when the cores are busy.
void yield_to_main_thread();

class MainThread {
 public:
  MainThread();
  virtual ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Runs `work` on the main thread after what was posted before it. Callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed, unless the task is cancelled first.
  virtual Task after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Runs `work` away from the main thread: blocking work such as synchronous core calls. It
  // touches no main-thread state and posts its result back.
  virtual void background(std::function<void()> work) = 0;

  // A stand-in for this one that lives as long as the process: the core answers on its own
  // threads, also after the app has let go of it, so what it posts goes through this. It passes
  // work on while this lives and drops it afterwards (a dropped `after` never runs).
  MainThread* lasting();

 protected:
  // From here on the stand-in drops what it is given. A subclass calls this first in its
  // destructor, before its own parts go.
  void close();

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock, for dates shown and sent.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // A clock that never jumps, for durations.
  virtual std::chrono::steady_clock::time_point uptime() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point uptime() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace vorel::platform
