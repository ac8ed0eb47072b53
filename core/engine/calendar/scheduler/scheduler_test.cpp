// The calendar scheduler on virtual time, over a real store, with stand-in providers whose
// syncs fail, take time or stall as each test scripts them.
#include "core/engine/calendar/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <ctime>
#include <thread>

#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"
#include "tests/support/fakes/fake_calendar_source.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::scheduler {
namespace {

using namespace std::chrono_literals;
using model::CalendarSource;

// Covers each branch of interval() apart from the model's types, with no store, clock or thread.
TEST(CalendarSchedulerTimes, IntervalsFollowTheSourceAndTheFeedsOwnRefresh) {
  struct Case {
    CalendarSource source;
    std::optional<int64_t> refresh;
    seconds want;
  };
  // A refresh counts for Webcal alone: Google's 3600 still gives 300 s. For a feed, 600 is raised
  // to the 900 s floor, 3600 passes unchanged, and a missing value falls back to 21600 s.
  const Case cases[] = {
      {CalendarSource::CalDav, std::nullopt, 300s},
      {CalendarSource::Google, 3600, 300s},
      {CalendarSource::Webcal, 600, 900s},
      {CalendarSource::Webcal, 3600, 3600s},
      {CalendarSource::Webcal, std::nullopt, 21600s},
  };
  for (const auto& c : cases) {
    model::Calendar calendar;
    calendar.source = c.source;
    calendar.refresh = c.refresh;
    EXPECT_EQ(interval(calendar), c.want) << model::text(c.source);
  }
}

// Twelve failures go one past the point where the shift stops growing: backoff() holds its
// exponent at 10 from the eleventh failure on.
TEST(CalendarSchedulerTimes, RetriesDoubleFromAMinuteUpToTheInterval) {
  std::vector<int64_t> ordinary, feed;
  for (uint32_t n = 0; n <= 12; ++n) {
    ordinary.push_back(backoff(n, 300s).count());
    feed.push_back(backoff(n, 21600s).count());
  }
  // Zero failures and one failure both shift by 0, hence 60 twice. Four failures would give 60 * 8
  // = 480, which the 300 s interval cuts off.
  EXPECT_EQ(ordinary,
            (std::vector<int64_t>{60, 60, 120, 240, 300, 300, 300, 300, 300, 300, 300, 300, 300}));
  // The longer cap shows more doublings: nine failures give 60 * 256 = 15360, and ten would give
  // 30720, cut to 21600.
  EXPECT_EQ(feed, (std::vector<int64_t>{60, 60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600,
                                        21600, 21600}));
}

// Three sides run at once: the test's thread, runner_ driving the io context, and the pool for
// blocking store work. Virtual time moves when a test advances clock_, so a test first waits in
// real time until the scheduler has settled, then advances.
class CalendarSchedulerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace(root::Vorel::open(dir_ / "data").value());
    // The fake shares the scheduler's clock, so scripted durations end when a test advances it and
    // recorded sync times compare directly with unix_now().
    fake_->clock = clock_;
    // guard_ keeps run() from returning while no task has been started yet.
    runner_ = std::thread([this] { io_.run(); });
    account_ = root_->store()
                   .write([](store::Connection& c) {
                     store::accounts::NewAccount n;
                     n.address = "ann@example.com";
                     n.username = "ann";
                     return store::accounts::insert_account(c, n);
                   })
                   .value()
                   .id;
  }
  // The scheduler's loop has no end of its own, so stop() must come before join() or the join
  // would hang. After the join no listener call can reach the fixture's members, which makes their
  // destruction possible.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  sync::Env env() {
    return sync::Env{*root_, &pool_, std::make_shared<testing::FakeSources>(fake_), keyring_};
  }

  // A CalDAV calendar of the account (synced every 300 s).
  CalendarId calendar(const std::string& remote_id, bool shown = true) {
    return root_->store()
        .write([&](store::Connection& c) {
          store::calendar::RemoteCalendar remote;
          remote.remote_id = remote_id;
          // One string serves as remote id and name, so tests can script and query the fake by the
          // same name that decides the order of the calendars.
          remote.name = remote_id;
          remote.shown = shown;
          return store::calendar::upsert_calendar(c, account_, CalendarSource::CalDav, remote);
        })
        .value();
  }
  // Call it before start(): a round reads the last sync time when it first sees a calendar and
  // works from its own due time afterwards. A failed ASSERT leaves this helper, not the calling
  // test.
  void set_synced(CalendarId id, int64_t at) {
    ASSERT_TRUE(root_->store()
                    .write([&](store::Connection& c) -> Result<void> {
                      VOREL_TRY(c.execute("UPDATE calendar SET synced = ?2 WHERE id = ?1", id, at));
                      return {};
                    })
                    .has_value());
  }
  // Changes the store and wakes nobody; the scheduler notices at its next round.
  void hide(CalendarId id) {
    ASSERT_TRUE(root_->store()
                    .write([&](store::Connection& c) {
                      return store::calendar::set_calendar_shown(c, id, false);
                    })
                    .has_value());
  }

  void start() {
    scheduler_ = Scheduler::start(
        env(),
        [this](const engine::Event& e) {
          // The listener is called from the scheduler's task while the test's thread reads the
          // events, so both sides take the lock.
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        },
        clock_, io_.get_executor());
  }

  // Waits (in real time, at most a minute) until `done` holds.
  template <class F>
  ::testing::AssertionResult soon(F done, std::string_view what) {
    // Virtual time stands still during this polling. A condition that needs the clock to move has
    // to be preceded by an advance, or all 60000 tries pass in vain.
    for (int i = 0; i < 60000; ++i) {
      if (done()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionFailure() << "no " << what << " within a minute";
  }
  // Until the scheduler has ended `n` loops and waits for the next, with `waits` waits on the
  // clock in all (its own and those of syncs still running).
  ::testing::AssertionResult loops(uint64_t n, std::size_t waits = 1) {
    return soon(
        [&] {
          // The count and the parked flag are set just before the wait begins, so they alone don't
          // prove that the clock knows of it. Checking waiting() too keeps a test from advancing
          // the clock too early for that wait.
          return scheduler_->rounds() >= n && scheduler_->parked() && clock_->waiting() >= waits;
        },
        "round end");
  }
  // Moves the clock to the next wake-up and waits for the scheduler's next loop to end.
  ::testing::AssertionResult next_loop(std::size_t waits = 1) {
    // The count is taken before the clock moves; read afterwards, it might already include the
    // loop being waited for.
    const uint64_t done = scheduler_->rounds();
    clock_->advance(clock_->next_due().value_or(0ms));
    return loops(done + 1, waits);
  }

  // Copies the events of one type, in the order they were emitted, so the caller can inspect them
  // without holding the lock.
  template <class T>
  std::vector<T> events() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the store opened inside it.
  testing::TempDir dir_;
  std::optional<root::Vorel> root_;
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(std::time(nullptr));
  std::shared_ptr<testing::FakeCalendars> fake_ = std::make_shared<testing::FakeCalendars>();
  std::shared_ptr<secrets::Store> keyring_ = platform::secrets::memory_store();
  // Declared before the guard and the scheduler, so both are released while the context still
  // exists.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::thread runner_;
  vorel::model::AccountId account_;
  std::shared_ptr<Scheduler> scheduler_;
  std::mutex mutex_;
  std::vector<engine::Event> events_;
};

TEST_F(CalendarSchedulerLoop, DueTimesAfterARestartComeFromTheLastSync) {
  const int64_t t0 = clock_->unix_now();
  const CalendarId never = calendar("never");
  const CalendarId recent = calendar("recent");
  const CalendarId old = calendar("old");
  set_synced(recent, t0 - 100);
  // 400 s is past the 300 s interval; the time left would be -100 and is raised to 0, so this
  // calendar is due at once, like the one never synced.
  set_synced(old, t0 - 400);
  start();
  ASSERT_TRUE(loops(1));
  EXPECT_EQ(fake_->times_of("never"), std::vector<int64_t>{t0});
  EXPECT_EQ(fake_->times_of("old"), std::vector<int64_t>{t0});
  EXPECT_TRUE(fake_->times_of("recent").empty());
  // The recent calendar has 300 - 100 = 200 s left, while the two just synced have 300, so the
  // next wake-up is 200 s on.
  ASSERT_TRUE(next_loop());
  EXPECT_EQ(fake_->times_of("recent"), std::vector<int64_t>{t0 + 200});
  (void)never;
  (void)old;
}

TEST_F(CalendarSchedulerLoop, FourSyncAtOnceAndTheFifthWaits) {
  for (int i = 0; i < 6; ++i) fake_->script("c" + std::to_string(i), {.takes = 10s});
  for (int i = 0; i < 6; ++i) calendar("c" + std::to_string(i));
  const int64_t t0 = clock_->unix_now();
  start();
  // Five waits: one for each of the four running syncs, and the round's own wait for a sync to end
  // or stall.
  ASSERT_TRUE(
      soon([&] { return fake_->parked() == 4 && clock_->waiting() == 5; }, "four syncs in flight"));
  clock_->advance(10s);
  // The four ends free their slots and the same round starts the remaining two, which leaves two
  // syncs and the round waiting.
  ASSERT_TRUE(
      soon([&] { return fake_->parked() == 2 && clock_->waiting() == 3; }, "the last two syncs"));
  clock_->advance(10s);
  ASSERT_TRUE(loops(1));
  EXPECT_EQ(fake_->most(), 4);
  // The first four start at t0, the other two when slots come free 10 s later, well before any
  // calendar's interval is over.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(fake_->times_of("c" + std::to_string(i)), std::vector<int64_t>{i < 4 ? t0 : t0 + 10});
  EXPECT_EQ(events<engine::event::CalendarSynced>().size(), 6u);
}

TEST_F(CalendarSchedulerLoop, FailuresAreRetriedAfterGrowingDelaysAndShowTheirText) {
  fake_->script("flaky", {.failures = 4, .error = "the server answered 500"});
  const CalendarId id = calendar("flaky");
  start();
  ASSERT_TRUE(loops(1));
  EXPECT_EQ(scheduler_->error(id), "the server answered 500");
  // Three more failures, then the success: with the first loop's failure that makes the four
  // scripted ones and five syncs in all.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_loop());
  const auto times = fake_->times_of("flaky");
  ASSERT_EQ(times.size(), 5u);
  std::vector<int64_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  // The fourth failure would wait 60 * 8 = 480 s but is held to the 300 s interval.
  EXPECT_EQ(gaps, (std::vector<int64_t>{60, 120, 240, 300}));
  EXPECT_EQ(scheduler_->error(id), std::nullopt);
  const auto synced = events<engine::event::CalendarSynced>();
  ASSERT_EQ(synced.size(), 5u);
  EXPECT_EQ(synced[0].error, "the server answered 500");
  EXPECT_EQ(synced[4].error, std::nullopt);
  // Back in step, the calendar waits its whole interval again.
  ASSERT_TRUE(next_loop());
  // The success erased the failure count along with the text, so the delay is the interval again,
  // not a backoff.
  EXPECT_EQ(fake_->times_of("flaky").back() - times.back(), 300);
}

TEST_F(CalendarSchedulerLoop, AStalledCalendarNeverHoldsUpTheOthers) {
  fake_->script("stalled", {.takes = 100000s});
  fake_->script("refused", {.failures = 1000, .error = "CalDAV refused the password"});
  const CalendarId stalled = calendar("stalled");
  calendar("refused");
  calendar("fine");
  const int64_t t0 = clock_->unix_now();
  start();
  // The other two have synced and the stalled one waits before time moves.
  ASSERT_TRUE(soon(
      [&] {
        // The two waits are the stalled sync's own and the round's, which ends at kStall.
        return fake_->parked() == 1 && events<engine::event::CalendarSynced>().size() == 2 &&
               clock_->waiting() == 2;
      },
      "the stalled sync and the round waiting for it"));
  // The round lets go of the stalled sync after two minutes and the scheduler goes on. Time
  // moves in steps of two minutes until it has, as the round may take up its wait again just
  // after a step.
  for (int step = 0; step < 5 && scheduler_->rounds() == 0; ++step) {
    clock_->advance(kStall);
    for (int i = 0; i < 2000 && scheduler_->rounds() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  // Two waits from here on: the loop's own and that of the stalled sync, still running in the
  // background.
  ASSERT_TRUE(loops(1, 2));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(next_loop(2));
  const auto fine = fake_->times_of("fine");
  ASSERT_GE(fine.size(), 3u);
  EXPECT_EQ(fine[0], t0);
  // The allowance is one interval plus the longest time a single stalled sync may hold a round.
  for (std::size_t i = 1; i < fine.size(); ++i) EXPECT_LE(fine[i] - fine[i - 1], 300 + 120);
  // Never a second sync of the stalled calendar while its first one runs.
  EXPECT_EQ(fake_->times_of("stalled").size(), 1u);
  // Being let go by the round is not a failure: an error is recorded when a sync ends, and this
  // one hasn't.
  EXPECT_EQ(scheduler_->error(stalled), std::nullopt);
}

// A round lets go of stalled syncs, but they keep their slots: never more than four run at once.
TEST_F(CalendarSchedulerLoop, StalledSyncsKeepTheirSlots) {
  // 600 s is five times kStall, so the round gives up on these syncs long before they end.
  for (int i = 0; i < 4; ++i) fake_->script("s" + std::to_string(i), {.takes = 600s});
  for (int i = 0; i < 4; ++i) calendar("s" + std::to_string(i));
  calendar("z-late");
  start();
  // Calendars are taken by name: the four stalled ones first.
  ASSERT_TRUE(soon([&] { return fake_->parked() == 4; }, "four stalled syncs"));
  for (int step = 0; step < 5 && scheduler_->rounds() == 0; ++step) {
    clock_->advance(kStall);
    for (int i = 0; i < 2000 && scheduler_->rounds() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(scheduler_->rounds(), 1u);
  // With all four slots taken and nothing left to wait for, the round ended without starting the
  // fifth calendar and made it due again kStall later.
  EXPECT_TRUE(fake_->times_of("z-late").empty());
  // Once the stalled ones end, the fifth gets a slot.
  for (int step = 0; step < 20 && fake_->times_of("z-late").empty(); ++step) {
    clock_->advance(kStall);
    for (int i = 0; i < 2000 && fake_->times_of("z-late").empty(); ++i)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fake_->times_of("z-late").size(), 1u);
  // Had letting go of a stalled sync freed its slot, the fifth would have run beside the four and
  // this would be 5.
  EXPECT_EQ(fake_->most(), 4);
}

TEST_F(CalendarSchedulerLoop, OnlyASyncThatChangedSomethingReportsACalendarChange) {
  sources::Upsert item{"one", {}, "v1", std::nullopt};
  item.events.resize(1);
  item.events[0].uid = "one@example.com";
  item.events[0].title = "Planning";
  item.events[0].span =
      model::Span{model::Span::AllDay{model::Date{2026, 12, 1}, model::Date{2026, 12, 2}}};
  // The scripted item gives this sync something to write, which makes sync_one() emit
  // CalendarChanged before CalendarSynced. The quiet calendar has nothing written or removed and
  // emits CalendarSynced alone.
  fake_->script("changing", {.changes = {item}});
  const CalendarId changing = calendar("changing");
  const CalendarId quiet = calendar("quiet");
  start();
  ASSERT_TRUE(loops(1));
  const auto changed = events<engine::event::CalendarChanged>();
  // The store held no series when the loop began, so the occurrence rebuild adds no change event
  // of its own.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].calendar_ids, std::vector<int64_t>{changing.value});
  auto synced = events<engine::event::CalendarSynced>();
  // The two syncs are in flight together, so the order in which they end isn't something to rely
  // on.
  std::sort(synced.begin(), synced.end(),
            [](const auto& a, const auto& b) { return a.calendar_id < b.calendar_id; });
  EXPECT_EQ(synced, (std::vector<engine::event::CalendarSynced>{{changing.value, std::nullopt},
                                                                {quiet.value, std::nullopt}}));
}

TEST_F(CalendarSchedulerLoop, AskingForOneCalendarOrForAllRunsThemInTheNextRound) {
  const CalendarId a = calendar("a");
  calendar("b");
  const CalendarId hidden = calendar("hidden", false);
  const int64_t t0 = clock_->unix_now();
  start();
  ASSERT_TRUE(loops(1));
  clock_->advance(10s);
  // Only 10 s of the 300 s interval have passed, so nothing is due by time and the request alone
  // brings the second round.
  scheduler_->sync(a);
  ASSERT_TRUE(loops(2));
  EXPECT_EQ(fake_->times_of("a"), (std::vector<int64_t>{t0, t0 + 10}));
  EXPECT_EQ(fake_->times_of("b"), std::vector<int64_t>{t0});
  // A hidden calendar only wakes the task.
  scheduler_->sync(hidden);
  // The round takes the whole pending set and matches it against eligible calendars, so the hidden
  // one's request is dropped rather than kept for later.
  ASSERT_TRUE(loops(3));
  EXPECT_TRUE(fake_->times_of("hidden").empty());
  clock_->advance(10s);
  scheduler_->sync_now();
  ASSERT_TRUE(loops(4));
  EXPECT_EQ(fake_->times_of("a").size(), 3u);
  // The second calendar's due time was still t0 + 300; the request for all overrides it at t0 +
  // 20, after two advances of 10 s.
  EXPECT_EQ(fake_->times_of("b"), (std::vector<int64_t>{t0, t0 + 20}));
  EXPECT_TRUE(fake_->times_of("hidden").empty());
}

TEST_F(CalendarSchedulerLoop, AHiddenCalendarLosesItsFailure) {
  fake_->script("failing", {.failures = 1000});
  const CalendarId id = calendar("failing");
  start();
  ASSERT_TRUE(loops(1));
  EXPECT_TRUE(scheduler_->error(id).has_value());
  hide(id);
  // Serves to wake the task. The round it brings drops the failure and the due time of every
  // calendar no longer eligible.
  scheduler_->sync(id);
  ASSERT_TRUE(loops(2));
  EXPECT_EQ(scheduler_->error(id), std::nullopt);
  // With nothing eligible the scheduler waits the longest wait.
  EXPECT_EQ(clock_->next_due(), std::chrono::milliseconds(kLongestWait));
}

TEST_F(CalendarSchedulerLoop, SeriesPlacedForAnOldHorizonAreRebuiltAndReported) {
  // Hidden, so no sync can emit a change event; what the test sees comes from the rebuild, which
  // doesn't look at whether a calendar is shown.
  const CalendarId id = calendar("series", false);
  model::EventData weekly;
  weekly.uid = "weekly@example.com";
  weekly.title = "Weekly";
  weekly.span = model::Span{model::Span::AllDay{model::Date{2026, 1, 5}, model::Date{2026, 1, 6}}};
  weekly.recurrence = model::Recurrence{{"FREQ=WEEKLY"}, {}, {}, {}};
  // Placed as if the last rebuild was 40 days ago.
  const auto then = model::Instant{clock_->unix_now() - 40 * 86400, 0};
  // 40 days is beyond the 30 days (2,592,000 s) a series' horizon may lag behind, so the first
  // loop finds this one stale.
  ASSERT_TRUE(root_->store()
                  .write([&](store::Connection& c) {
                    return store::calendar::apply_item(
                        c, id, "weekly", std::string("1"), std::span(&weekly, 1), std::nullopt,
                        series::Horizon::around(then, tz::here_zone()));
                  })
                  .has_value());
  start();
  ASSERT_TRUE(loops(1));
  const auto changed = events<engine::event::CalendarChanged>();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].calendar_ids, std::vector<int64_t>{id.value});
  // Placed anew, the series is not stale at the next loop.
  scheduler_->sync_now();
  ASSERT_TRUE(loops(2));
  // The list of events is cumulative: still one means the second loop rebuilt nothing.
  EXPECT_EQ(events<engine::event::CalendarChanged>().size(), 1u);
}

TEST_F(CalendarSchedulerLoop, RefreshRebuildsManySeriesInSlicesAndNamesEachCalendarOnce) {
  const CalendarId first = calendar("first", false);
  const CalendarId second = calendar("second", false);
  const auto then = model::Instant{clock_->unix_now() - 40 * 86400, 0};
  ASSERT_TRUE(root_->store()
                  .write([&](store::Connection& c) -> Result<void> {
                    // 1200 series at 500 per write take three writes, of 500, 500 and 200, so the
                    // last, partly filled slice is covered too.
                    for (int i = 0; i < 1200; ++i) {
                      model::EventData e;
                      e.uid = "u" + std::to_string(i);
                      e.title = "Item";
                      e.span = model::Span{
                          model::Span::AllDay{model::Date{2026, 1, 5}, model::Date{2026, 1, 6}}};
                      // Even numbers go to the first calendar and odd ones to the second, so each
                      // has 600 stale series but may be named once. The items carry no recurrence
                      // and are rebuilt all the same.
                      VOREL_TRY(store::calendar::apply_item(
                          c, i % 2 ? second : first, e.uid, std::string("1"), std::span(&e, 1),
                          std::nullopt, series::Horizon::around(then, tz::here_zone())));
                    }
                    return {};
                  })
                  .has_value());
  const auto horizon =
      series::Horizon::around(model::Instant{clock_->unix_now(), 0}, tz::here_zone());
  // Called directly, with no scheduler started, so nothing else touches the store meanwhile.
  auto ids = refresh_occurrences(root_->store(), horizon);
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<CalendarId>{first, second}));
  // A second run with the same horizon finds nothing stale, which shows that every slice was
  // written.
  EXPECT_EQ(refresh_occurrences(root_->store(), horizon).value(), std::vector<CalendarId>{});
}

}  // namespace
}  // namespace vorel::calendar::scheduler
