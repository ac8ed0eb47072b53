// A bridge Core opened on a test's own data folder, with a virtual clock, an in-memory secret
// store and a listener that records every event with the name of the thread it came on. A
// second store handle on the same database writes the test's rows.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core.h"
#include "bridge/wire/runtime.h"
#include "core/base/runtime/clock.h"
#include "core/data/store/db/store.h"
#include "tests/support/context.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {

// Polls until `done` holds, for at most a few seconds of real time.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class RecordingListener : public bridge::CoreListener {
 public:
  struct Heard {
    bridge::CoreEvent event;
    std::string thread;
  };

  void on_event(const bridge::CoreEvent& event) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (inside) inside(event);
    std::lock_guard lock(mutex_);
    heard_.push_back({event, name});
    arrived_.notify_all();
  }

  // What was heard since the last take.
  std::vector<Heard> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }
  // Waits, a few seconds at most, until `count` events are waiting to be taken.
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return heard_.size() >= count; });
  }

  // Runs inside on_event, before the event is recorded; set before events can arrive.
  std::function<void(const bridge::CoreEvent&)> inside;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Heard> heard_;
};

class BridgeCoreFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;

  void SetUp() override {
    auto opened = bridge::Core::open_in(data_.string(), listener_, context_);
    ASSERT_TRUE(opened) << opened.error().message();
    core_ = *opened;
    store_.emplace(store::Store::open(data_ / "vorel.sqlite").value());
  }

  void sql(std::string_view statements) {
    auto done = store_->write([&](store::Connection& c) { return c.execute_batch(statements); });
    ASSERT_TRUE(done) << done.error().text();
  }
  template <class T, class... Args>
  std::vector<T> all(std::string_view query, const Args&... args) {
    return store_->read([&](store::Connection& c) { return c.query_all<T>(query, args...); })
        .value();
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>(kNow);
  // The core's context: its secrets are the test's to fill.
  std::shared_ptr<context::Context> context_ = test_context(clock_, data_);
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::optional<store::Store> store_;
  std::shared_ptr<bridge::Core> core_;
};

}  // namespace vorel::testing
