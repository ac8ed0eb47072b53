// A stand-in for the calendar providers: a `Sources` factory whose sources answer from a script
// kept per calendar (its remote id), in memory. A script can fail, take virtual time, stall, or
// run a step of the test's own while the provider "answers" (hiding or deleting the calendar).
// Each sync call is noted with the clock's unix time, and the syncs in flight are counted.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/runtime/clock.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::testing {

struct CalendarScript {
  // Failures before the first success; a very large number fails for good.
  int failures = 0;
  std::string error = "the server answered 500";
  // Virtual time one sync takes.
  std::chrono::milliseconds takes{0};
  std::vector<calendar::sources::Change> changes;
  std::optional<std::string> cursor;
  std::optional<int64_t> refresh;
  // Runs while the provider answers, before the batch comes back.
  std::function<void()> meanwhile;
};

struct FakeCalendars {
  std::shared_ptr<runtime::Clock> clock;
  mutable std::mutex mutex;
  std::map<std::string, CalendarScript> scripts;         // by calendar remote id
  std::vector<std::pair<std::string, int64_t>> calls;    // (remote id, unix time) of each sync
  std::vector<std::string> feeds_made;                   // addresses feed() was given
  std::vector<store::calendar::RemoteCalendar> listing;  // what list_calendars returns
  bool listed_in_full = true;                            // an empty listing says "none"
  int in_flight = 0;
  int most_in_flight = 0;
  int waiting = 0;  // syncs parked on the clock

  void script(const std::string& remote_id, CalendarScript s) {
    std::lock_guard lock(mutex);
    scripts[remote_id] = std::move(s);
  }
  std::vector<int64_t> times_of(const std::string& remote_id) const {
    std::lock_guard lock(mutex);
    std::vector<int64_t> out;
    for (const auto& [id, at] : calls)
      if (id == remote_id) out.push_back(at);
    return out;
  }
  int parked() const {
    std::lock_guard lock(mutex);
    return waiting;
  }
  int most() const {
    std::lock_guard lock(mutex);
    return most_in_flight;
  }
};

class FakeProvider final : public calendar::sources::Provider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeCalendars> fake) : fake_(std::move(fake)) {}

  asio::awaitable<Result<calendar::sources::SyncBatch>> sync(
      const calendar::model::Calendar& calendar, const calendar::sources::Known&) override {
    CalendarScript script;
    {
      std::lock_guard lock(fake_->mutex);
      fake_->calls.emplace_back(calendar.remote_id, fake_->clock->unix_now());
      script = fake_->scripts[calendar.remote_id];
      fake_->most_in_flight = std::max(fake_->most_in_flight, ++fake_->in_flight);
      if (script.failures > 0) --fake_->scripts[calendar.remote_id].failures;
      if (script.takes.count() > 0) ++fake_->waiting;
    }
    if (script.takes.count() > 0) co_await fake_->clock->wait(script.takes, nullptr);
    if (script.meanwhile) script.meanwhile();
    {
      std::lock_guard lock(fake_->mutex);
      --fake_->in_flight;
      if (script.takes.count() > 0) --fake_->waiting;
    }
    if (script.failures > 0) co_return std::unexpected(Error::other(script.error));
    co_return calendar::sources::SyncBatch{script.changes, script.cursor, script.refresh};
  }
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override {
    std::lock_guard lock(fake_->mutex);
    co_return store::calendar::Listing::answered(fake_->listing, fake_->listed_in_full);
  }
  asio::awaitable<Result<calendar::sources::Created>> create(
      const calendar::model::Calendar&, const calendar::sources::NewCopy&) override {
    co_return std::unexpected(Error::other("not scripted"));
  }
  asio::awaitable<Result<calendar::sources::RemoveOutcome>> remove(const calendar::model::Calendar&,
                                                                   std::string_view) override {
    co_return std::unexpected(Error::other("not scripted"));
  }

 private:
  std::shared_ptr<FakeCalendars> fake_;
};

class FakeSources final : public calendar::sync::Sources {
 public:
  explicit FakeSources(std::shared_ptr<FakeCalendars> fake) : fake_(std::move(fake)) {}
  Result<calendar::sources::Source> account(const model::Account&,
                                            std::optional<std::string>) override {
    return calendar::sources::Source(calendar::sources::Source::Kind::CalDav,
                                     std::make_unique<FakeProvider>(fake_));
  }
  Result<calendar::sources::Source> feed(std::string_view address) override {
    {
      std::lock_guard lock(fake_->mutex);
      fake_->feeds_made.emplace_back(address);
    }
    return calendar::sources::Source(calendar::sources::Source::Kind::Webcal,
                                     std::make_unique<FakeProvider>(fake_));
  }

 private:
  std::shared_ptr<FakeCalendars> fake_;
};

}  // namespace vorel::testing
