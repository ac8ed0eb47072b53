// The calendar scheduler: one background task on the core runtime that keeps every shown
// calendar of a syncing source in step with its provider (each due at its interval, failures
// retried after a growing delay, at most four at once) and rebuilds stored occurrences as the
// occurrence horizon moves on. Its state lives in memory behind one lock that is never held
// across a wait, a store call or a network call; after a restart due times come from each
// calendar's last sync time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/runtime/clock.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/series/series.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/engine/engine/engine.h"

namespace vorel::calendar::scheduler {

using CalendarId = model::CalendarId;
using std::chrono::seconds;

inline constexpr seconds kInterval{300};
inline constexpr seconds kFeedFloor{900};
inline constexpr seconds kFeedDefault{21600};
inline constexpr seconds kFirstRetry{60};
inline constexpr seconds kLongestWait{300};
inline constexpr std::size_t kAtOnce = 4;
// How long one sync may hold its round before the round goes on without it; it keeps its slot.
inline constexpr seconds kStall{120};
inline constexpr std::size_t kSeriesPerWrite = 500;
inline constexpr int64_t kHorizonLag = 2'592'000;

struct State {
  std::map<CalendarId, std::chrono::steady_clock::time_point> next_due;
  // Consecutive failed syncs and the last one's error text.
  std::map<CalendarId, std::pair<uint32_t, std::string>> failures;
  std::set<CalendarId> pending;
  bool all = false;
};

// 300 s for every source but feeds; a feed's own interval but at least 900 s, else 21,600 s.
seconds interval(const model::Calendar& calendar);
// 60 s doubled per further failure (at most 2^10 times), never past `interval`.
seconds backoff(uint32_t failures, seconds interval);

// Rebuilds, in writes of at most 500, the series placed for another zone or for a horizon that
// started more than 30 days before this one's; returns the calendars concerned, each once, in
// ascending order. Writes made before a failure stay.
Result<std::vector<CalendarId>> refresh_occurrences(const store::Store& store,
                                                    const series::Horizon& horizon);

class Scheduler final : public engine::CalendarScheduler,
                        public std::enable_shared_from_this<Scheduler> {
 public:
  // Starts the task on `io` (a strand of it is taken) and returns the handle. The task runs for
  // as long as `io` does. Moves feed passwords still stored in addresses into the keyring first.
  static std::shared_ptr<Scheduler> start(sync::Env env, engine::Listener events,
                                          std::shared_ptr<runtime::Clock> clock,
                                          asio::any_io_executor io);

  // Asks for the calendar's sync in the next round; never fails.
  void sync(CalendarId id);
  // Asks for every eligible calendar's sync in the next round.
  void sync_now();
  void sync_all() override { sync_now(); }
  // The last sync failure's text, until a sync succeeds.
  std::optional<std::string> error(CalendarId id) const;
  // The outcome of a sync run outside the rounds (a feed's first download, say): its failure
  // becomes the calendar's error, its success clears the one recorded. When it is due again
  // stays as it was.
  void record(CalendarId id, std::optional<std::string> failure);
  // Loops run to their end so far; each ends by waiting for the next.
  uint64_t rounds() const { return rounds_.load(); }
  // Whether the task waits between loops.
  bool parked() const { return parked_.load(); }

  Scheduler(sync::Env env, engine::Listener events, std::shared_ptr<runtime::Clock> clock);

 private:
  asio::awaitable<void> run();
  // One round; how long to wait before the next.
  asio::awaitable<Result<std::chrono::milliseconds>> round();
  asio::awaitable<void> sync_one(model::Calendar calendar);
  std::unique_lock<std::mutex> state() const;
  void emit(const engine::Event& event) const;

  sync::Env env_;
  engine::Listener events_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  State state_;
  runtime::Signal wake_;
  std::atomic<uint64_t> rounds_{0};
  std::atomic<bool> parked_{false};
  // Only on the task's strand: syncs in flight, those of them holding a slot, and the signal
  // their ends give.
  asio::any_io_executor executor_;
  std::set<CalendarId> running_;
  std::size_t slots_ = 0;
  runtime::Signal ended_;
};

}  // namespace vorel::calendar::scheduler
