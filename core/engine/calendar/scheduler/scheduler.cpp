// The scheduler's loop: refresh stale occurrences, sync the due calendars four at a time, wait.
#include "core/engine/calendar/scheduler/scheduler.h"

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"

namespace vorel::calendar::scheduler {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool eligible(const model::Calendar& c) {
  if (!c.shown) return false;
  switch (c.source) {
    case model::CalendarSource::Graph:
    case model::CalendarSource::Google:
    case model::CalendarSource::CalDav:
    case model::CalendarSource::Webcal:
      return true;
    case model::CalendarSource::Local:
    case model::CalendarSource::System:
      return false;
  }
  return false;
}

}  // namespace

seconds interval(const model::Calendar& calendar) {
  if (calendar.source != model::CalendarSource::Webcal) return kInterval;
  if (!calendar.refresh) return kFeedDefault;
  return seconds(std::max<int64_t>(*calendar.refresh, kFeedFloor.count()));
}

seconds backoff(uint32_t failures, seconds interval) {
  const uint32_t k = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  return std::min(interval, kFirstRetry * (int64_t{1} << k));
}

Result<std::vector<CalendarId>> refresh_occurrences(const store::Store& store,
                                                    const series::Horizon& horizon) {
  const int64_t cutoff = horizon.start.seconds - kHorizonLag;
  VOREL_ASSIGN(auto stale, store.read([&](store::Connection& c) {
    return store::calendar::stale_series(c, horizon.zone, cutoff);
  }));
  for (std::size_t first = 0; first < stale.size(); first += kSeriesPerWrite) {
    const std::size_t end = std::min(stale.size(), first + kSeriesPerWrite);
    auto written = store.write([&](store::Connection& c) -> Result<void> {
      for (std::size_t i = first; i < end; ++i)
        VOREL_TRY(store::calendar::rebuild_series(c, stale[i].first, stale[i].second, horizon));
      return {};
    });
    if (!written) return std::unexpected(written.error());
  }
  std::vector<CalendarId> ids;
  for (const auto& [id, uid] : stale)
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Scheduler::Scheduler(sync::Env env, engine::Listener events, std::shared_ptr<runtime::Clock> clock)
    : env_(std::move(env)), events_(std::move(events)), clock_(std::move(clock)) {}

std::shared_ptr<Scheduler> Scheduler::start(sync::Env env, engine::Listener events,
                                            std::shared_ptr<runtime::Clock> clock,
                                            asio::any_io_executor io) {
  auto self = std::make_shared<Scheduler>(std::move(env), std::move(events), std::move(clock));
  // The task and every sync it starts run on this one strand, so the rounds' bookkeeping of
  // syncs in flight needs no lock.
  self->executor_ = asio::make_strand(io);
  asio::co_spawn(
      self->executor_, [self]() { return self->run(); }, asio::detached);
  return self;
}

std::unique_lock<std::mutex> Scheduler::state() const { return std::unique_lock(mutex_); }

void Scheduler::emit(const engine::Event& event) const {
  if (events_) events_(event);
}

void Scheduler::sync(CalendarId id) {
  {
    auto lock = state();
    state_.pending.insert(id);
  }
  wake_.notify();
}

void Scheduler::sync_now() {
  {
    auto lock = state();
    state_.all = true;
  }
  wake_.notify();
}

std::optional<std::string> Scheduler::error(CalendarId id) const {
  auto lock = state();
  auto found = state_.failures.find(id);
  if (found == state_.failures.end()) return std::nullopt;
  return found->second.second;
}

void Scheduler::record(CalendarId id, std::optional<std::string> failure) {
  auto lock = state();
  if (!failure) {
    state_.failures.erase(id);
    return;
  }
  state_.failures[id].second = std::move(*failure);
}

asio::awaitable<void> Scheduler::run() {
  // The strand belongs to the io context, which ends this task when it stops. Whoever still
  // holds the scheduler after that must not free the strand into a context already gone.
  struct LetGo {
    Scheduler& scheduler;
    ~LetGo() { scheduler.executor_ = asio::any_io_executor(); }
  } let_go{*this};
  if (env_.keyring) {
    auto job = [store = env_.root.store(), keyring = env_.keyring]() {
      return sync::move_feed_secrets(store, *keyring);
    };
    if (auto moved = co_await runtime::run_blocking(*env_.pool, std::move(job)); !moved)
      spdlog::warn("moving feed passwords to the keyring stopped: {}", moved.error().text());
  }
  for (;;) {
    const auto at = model::Instant::from_unix(clock_->unix_now()).value_or(model::Instant{});
    const series::Horizon horizon = series::Horizon::around(at, tz::here_zone());
    auto job = [store = env_.root.store(), horizon]() {
      return refresh_occurrences(store, horizon);
    };
    auto rebuilt = co_await runtime::run_blocking(*env_.pool, std::move(job));
    if (!rebuilt) {
      spdlog::warn("rebuilding calendar occurrences stopped: {}", rebuilt.error().text());
    } else if (!rebuilt->empty()) {
      std::vector<int64_t> ids;
      for (CalendarId id : *rebuilt) ids.push_back(id.value);
      emit(engine::event::CalendarChanged{std::move(ids)});
    }
    milliseconds wait = kLongestWait;
    if (auto next = co_await round(); next) {
      wait = *next;
    } else {
      spdlog::warn("calendar sync round stopped: {}", next.error().text());
    }
    ++rounds_;
    parked_ = true;
    co_await clock_->wait(wait, &wake_);
    parked_ = false;
  }
}

asio::awaitable<Result<milliseconds>> Scheduler::round() {
  auto listed = co_await env_.root.store().read_async(
      *env_.pool, [](store::Connection& c) { return store::calendar::calendars(c); });
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<model::Calendar> calendars;
  for (auto& c : *listed)
    if (eligible(c)) calendars.push_back(std::move(c));
  const auto now = clock_->steady_now();
  const int64_t unix_now = clock_->unix_now();

  std::vector<model::Calendar> due;
  {
    auto lock = state();
    const bool all = std::exchange(state_.all, false);
    const std::set<CalendarId> pending = std::exchange(state_.pending, {});
    std::set<CalendarId> ids;
    for (const auto& c : calendars) ids.insert(c.id);
    std::erase_if(state_.next_due, [&](const auto& e) { return !ids.contains(e.first); });
    std::erase_if(state_.failures, [&](const auto& e) { return !ids.contains(e.first); });
    for (const auto& c : calendars) {
      auto [entry, fresh] = state_.next_due.try_emplace(c.id, now);
      if (fresh && c.synced) {
        const int64_t left = std::max<int64_t>(0, interval(c).count() + *c.synced - unix_now);
        entry->second = now + seconds(left);
      }
      if (all || pending.contains(c.id) || entry->second <= now) due.push_back(c);
    }
  }

  // Up to four syncs in flight, all on this strand; each one's end wakes the round to start the
  // next. A sync still running after kStall stops holding the round, so one stalled provider never
  // holds up the scheduler; it keeps its slot until it ends, so that never more than four run at
  // once, and its result is recorded whenever it comes.
  auto self = shared_from_this();
  struct Started {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<bool> waited;  // the round still waits for it
    model::Calendar calendar;
  };
  std::vector<Started> mine;
  std::size_t next = 0;
  for (;;) {
    const auto at = clock_->steady_now();
    for (auto& [started, waited, calendar] : mine) {
      if (!*waited || at < started + kStall) continue;
      *waited = false;
      {
        // Its own end sets its due time; until then it is not due again before an interval.
        auto lock = state();
        state_.next_due[calendar.id] = at + interval(calendar);
      }
      spdlog::warn("a calendar sync has run for {} s; the round goes on without it",
                   kStall.count());
    }
    while (slots_ < kAtOnce && next < due.size()) {
      model::Calendar calendar = std::move(due[next++]);
      if (!running_.insert(calendar.id).second) {
        // Still busy from an earlier round: due again an interval on, so that its past due time
        // does not make every following wait zero.
        auto lock = state();
        state_.next_due[calendar.id] = at + interval(calendar);
        continue;
      }
      auto waited = std::make_shared<bool>(true);
      ++slots_;
      mine.push_back({at, waited, calendar});
      const CalendarId id = calendar.id;
      asio::co_spawn(executor_, self->sync_one(std::move(calendar)),
                     [self, waited, id](std::exception_ptr failed) {
                       if (failed)
                         spdlog::error("calendar {}: its sync ended by an exception", id.value);
                       --self->slots_;
                       *waited = false;
                       self->running_.erase(id);
                       self->ended_.notify();
                     });
    }
    std::optional<std::chrono::steady_clock::time_point> first_stall;
    for (const auto& s : mine)
      if (*s.waited && (!first_stall || s.at + kStall < *first_stall)) first_stall = s.at + kStall;
    if (!first_stall) {
      if (next >= due.size()) break;
      // Every slot is taken by syncs this round no longer waits for, or by an earlier round's:
      // the calendars left are due again once those have had another while, and the round ends.
      auto lock = state();
      for (; next < due.size(); ++next) state_.next_due[due[next].id] = at + kStall;
      break;
    }
    co_await clock_->wait(duration_cast<milliseconds>(*first_stall - at), &ended_);
  }

  auto lock = state();
  if (state_.next_due.empty()) co_return milliseconds(kLongestWait);
  const auto earliest =
      std::min_element(state_.next_due.begin(), state_.next_due.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; })
          ->second;
  const auto at = clock_->steady_now();
  if (earliest <= at) co_return milliseconds(0);
  co_return std::min<milliseconds>(kLongestWait, duration_cast<milliseconds>(earliest - at));
}

asio::awaitable<void> Scheduler::sync_one(model::Calendar calendar) {
  auto result = co_await sync::sync_calendar(env_, calendar.id);
  const seconds every = interval(calendar);
  const auto now = clock_->steady_now();
  {
    auto lock = state();
    if (result) {
      state_.failures.erase(calendar.id);
      state_.next_due[calendar.id] = now + every;
    } else {
      auto& [count, text] = state_.failures[calendar.id];
      count = count + 1;
      text = result.error().text();
      state_.next_due[calendar.id] = now + backoff(count, every);
    }
  }
  if (result) {
    if (result->written + result->removed != 0)
      emit(engine::event::CalendarChanged{{calendar.id.value}});
    emit(engine::event::CalendarSynced{calendar.id.value, std::nullopt});
    co_return;
  }
  spdlog::info("calendar {} ({}) didn't sync: {}", calendar.id.value, calendar.name,
               result.error().text());
  emit(engine::event::CalendarSynced{calendar.id.value, result.error().text()});
}

}  // namespace vorel::calendar::scheduler
