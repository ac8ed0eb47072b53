// Measures the calendar's background work on a store of its own: generating the five synthetic
// calendars (20,000 items) with their occurrences built; one scheduler round over 50 calendars
// whose providers answer at once with nothing changed (the time is Vorel's own: store reads,
// the bookkeeping and the empty writes); a week of occurrences read from the store; and the
// reminders of the next 7 days over the 20,000 items, three in four of which carry an alarm.
// Each figure is the median of the runs.
//
//   bench_calendar_sync [--runs N] [--week-runs N]
//   bench_calendar_sync --data FOLDER    (only fills FOLDER, a data folder, with the calendars
//                                         around the present moment, for bench_ui's calendar run)
#include <stdlib.h>
#include <sys/resource.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/support/usage.h"
#include "core/content/calendar/remind/remind.h"
#include "core/content/calendar/synth/synth.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "tests/support/fakes/fake_calendar_source.h"

namespace {

namespace engine = vorel::engine;

namespace runtime = vorel::runtime;
namespace store = vorel::store;
namespace testing = vorel::testing;
using vorel::Result;
namespace model = vorel::calendar::model;
namespace remind = vorel::calendar::remind;
namespace scheduler = vorel::calendar::scheduler;
namespace synth = vorel::calendar::synth;
namespace tz = vorel::calendar::tz;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 2026-12-01T10:00:00Z.
constexpr model::Instant kNow{1796119200, 0};

}  // namespace

// Fills a data folder with the synthetic calendars around now.
int fill(const char* data) {
  auto root = vorel::root::Vorel::open(data);
  if (!root) {
    std::fprintf(stderr, "%s: %s\n", data, root.error().text().c_str());
    return 1;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto made = synth::generate(root->store(), model::Instant{now, 0});
  if (!made) {
    std::fprintf(stderr, "generating failed: %s\n", made.error().text().c_str());
    return 1;
  }
  std::printf("synthetic calendars: %llu items in %s\n",
              static_cast<unsigned long long>(made->items), data);
  return 0;
}

constexpr char kUsage[] =
    "usage: bench_calendar_sync [--runs N] [--week-runs N]\n"
    "       bench_calendar_sync --data FOLDER\n"
    "  --runs N       runs of each figure; medians are printed (3)\n"
    "  --week-runs N  reads of a week (20)\n"
    "  --data FOLDER  only fill FOLDER, a data folder, with the synthetic calendars\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  int runs = 3;
  int week_runs = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--week-runs") == 0) week_runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--data") == 0) return fill(argv[i + 1]);
  }

  char folder[] = "/tmp/vorel-bench-calendar-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::filesystem::path dir = folder;
  auto root = vorel::root::Vorel::open(dir / "data").value();

  std::vector<double> generating, generating_cpu;
  synth::Built built;
  for (int r = 0; r < runs; ++r) {
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    auto made = synth::generate(root.store(), kNow);
    generating.push_back(ms_since(start));
    generating_cpu.push_back(cpu_ms() - cpu_start);
    if (!made) {
      std::fprintf(stderr, "generating failed: %s\n", made.error().text().c_str());
      return 1;
    }
    built = *made;
  }
  std::printf("synthetic calendars: %llu items, %llu moved occurrences, %lld occurrences\n",
              static_cast<unsigned long long>(built.items),
              static_cast<unsigned long long>(built.overrides),
              static_cast<long long>(built.occurrences));
  // The processor time beside it tells a busy machine's waits from the work.
  std::printf(
      "  generated with occurrences: %.0f ms, %.0f ms CPU (median of %d; target <= 2000 ms)\n",
      median(generating), median(generating_cpu), runs);

  // A week of occurrences as the week view reads it, from the store alone (bench/bridge sets it
  // against the same call through the bridge).
  const auto week_zone = tz::named("Europe/Brussels").value();
  const model::Date monday = model::Date::from_ymd(2026, 11, 30).value();
  const model::Date next_monday = model::Date::from_ymd(2026, 12, 7).value();
  std::vector<double> week;
  std::size_t week_rows = 0;
  for (int r = 0; r < week_runs; ++r) {
    const auto start = Clock::now();
    auto rows = root.store().read([&](store::Connection& c) {
      return store::calendar::occurrences(c, monday, next_monday, week_zone);
    });
    week.push_back(ms_since(start));
    if (!rows) return 1;
    week_rows = rows->size();
  }
  std::printf("a week of occurrences: %zu\n", week_rows);
  std::printf("  read in %.2f ms (median of %d; bench/bridge's target for the call <= 2 ms)\n",
              median(week), week_runs);

  // Reminders: three alarms in four, before, well before and after the start.
  auto alarmed = root.store().write([](store::Connection& c) -> Result<void> {
    VOREL_TRY(
        c.execute("UPDATE event SET data = json_set(data, '$.alarms', json(CASE id % 4 "
                  "WHEN 0 THEN '[{\"trigger\":{\"MinutesBefore\":15},\"email\":false}]' "
                  "WHEN 1 THEN '[{\"trigger\":{\"MinutesBefore\":1440},\"email\":false}]' "
                  "WHEN 2 THEN '[{\"trigger\":{\"MinutesBefore\":-10},\"email\":false}]' "
                  "ELSE '[]' END))"));
    // And beside the JSON, where the reminders are read from, with their leads.
    VOREL_TRY(
        c.execute("UPDATE event SET alarms = CASE WHEN json_array_length(data, '$.alarms') "
                  "> 0 THEN json_extract(data, '$.alarms') END, alarm_lead = CASE id % 4 "
                  "WHEN 0 THEN 900 WHEN 1 THEN 86400 WHEN 2 THEN 0 END"));
    return {};
  });
  if (!alarmed) return 1;
  const auto zone = tz::named("Europe/Brussels").value();
  std::vector<double> reminding;
  std::size_t found = 0;
  for (int r = 0; r < std::max(runs, 5); ++r) {
    const auto start = Clock::now();
    auto listed = root.store().read([&](store::Connection& c) {
      return remind::between(c, kNow, model::Instant{kNow.seconds + 7 * 86400, 0}, zone);
    });
    reminding.push_back(ms_since(start));
    if (!listed) return 1;
    found = listed->size();
  }
  std::printf("reminders of the next 7 days: %zu\n", found);
  std::printf("  listed in %.2f ms (median of %d; target <= 10 ms)\n", median(reminding),
              std::max(runs, 5));

  // A round over 50 calendars with nothing changed.
  auto account = root.store().write([](store::Connection& c) {
    store::accounts::NewAccount n;
    n.address = "bench@example.com";
    n.username = "bench";
    return store::accounts::insert_account(c, n);
  });
  if (!account) return 1;
  for (int i = 0; i < 50; ++i) {
    auto id = root.store().write([&](store::Connection& c) {
      store::calendar::RemoteCalendar remote;
      remote.remote_id = "bench-" + std::to_string(i);
      remote.name = remote.remote_id;
      remote.shown = true;
      return store::calendar::upsert_calendar(c, account->id, model::CalendarSource::CalDav,
                                              remote);
    });
    if (!id) return 1;
  }
  auto clock = std::make_shared<runtime::VirtualClock>(std::time(nullptr));
  auto fake = std::make_shared<testing::FakeCalendars>();
  fake->clock = clock;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  std::thread runner([&] { io.run(); });
  auto running = scheduler::Scheduler::start(
      vorel::calendar::sync::Env{root, &pool, std::make_shared<testing::FakeSources>(fake),
                                 nullptr},
      [](const engine::Event&) {}, clock, io.get_executor());
  const auto wait_loops = [&](uint64_t n) {
    while (!(running->rounds() >= n && running->parked()))
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  wait_loops(1);  // the first round syncs all 50 once
  std::vector<double> wall, cpu;
  for (int r = 0; r < std::max(runs, 5); ++r) {
    const uint64_t done = running->rounds();
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    running->sync_now();
    wait_loops(done + 1);
    wall.push_back(ms_since(start));
    cpu.push_back(cpu_ms() - cpu_start);
  }
  std::printf("scheduler round over 50 calendars, nothing changed: %zu syncs\n",
              fake->calls.size());
  std::printf("  %.1f ms wall, %.1f ms CPU (median of %d; target <= 100 ms)\n", median(wall),
              median(cpu), std::max(runs, 5));
  guard.reset();
  io.stop();
  runner.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
