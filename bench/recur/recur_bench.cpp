// Measures recurrence expansion: occurrences per second for fifty typical series (meetings,
// stand-ups, birthdays, pay days, school terms) over three years, in zones with and without
// daylight saving, each expanded whole as the occurrence index places it. Then the time to
// rebuild the occurrence index of a store holding 20,000 events (singles, all-day days, weekly
// and daily series with moved occurrences, yearly and monthly series, in several zones) in one
// write transaction, as the scheduler does after a zone change.
//
// When Python's dateutil is installed, it expands the same fifty series over the same window in
// the same run, and the two rates are set side by side. The two count a little differently:
// dateutil leaves out a DTSTART that its rule does not give (four of the fifty start off their
// rule; the calendar keeps that start as the first occurrence and counts COUNT from the rule's
// own instances) and takes a start at the window's end as inside it. So the script also counts
// dateutil's starts as the calendar does, and the bench says whether the two sides then agree.
//
//   bench_recur [--seconds S] [--events N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/usage.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/store.h"

namespace {

using namespace vorel::calendar;

// The length of start decides how the rest is read: eight characters mean an all-day series and
// make minutes a number of days. The fields are also written to a text file that the Python script
// splits at white space, so none of them may contain a space.
struct Typical {
  const char* zone;
  const char* start;  // YYYYMMDDTHHMMSS, or YYYYMMDD for all-day
  int minutes;        // length; days for all-day
  const char* rule;
};

// Fifty series as calendars hold them.
const Typical kTypical[] = {
    {"America/New_York", "20240102T090000", 30, "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"},
    {"America/New_York", "20240108T100000", 60, "FREQ=WEEKLY;BYDAY=MO"},
    {"America/New_York", "20240110T140000", 45, "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE"},
    {"America/New_York", "20240105T160000", 30, "FREQ=WEEKLY;BYDAY=FR;UNTIL=20261231T000000Z"},
    {"America/New_York", "20240101T083000", 15, "FREQ=DAILY"},
    {"America/New_York", "20240115T120000", 60, "FREQ=MONTHLY;BYDAY=3MO"},
    {"America/New_York", "20240131T170000", 30, "FREQ=MONTHLY;BYMONTHDAY=-1"},
    {"America/New_York", "20240201T090000", 60, "FREQ=MONTHLY;BYDAY=1TH;COUNT=24"},
    {"America/New_York", "20240301", 1, "FREQ=YEARLY"},
    {"America/New_York", "20240704", 1, "FREQ=YEARLY;BYMONTH=7;BYMONTHDAY=4"},
    {"America/Los_Angeles", "20240102T093000", 15, "FREQ=WEEKLY;BYDAY=TU,TH"},
    {"America/Los_Angeles", "20240103T110000", 50, "FREQ=WEEKLY;BYDAY=MO,WE,FR"},
    {"America/Los_Angeles", "20240112T150000", 60, "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1"},
    {"America/Los_Angeles", "20240101T070000", 30, "FREQ=DAILY;INTERVAL=2"},
    {"America/Los_Angeles", "20240315T090000", 120, "FREQ=MONTHLY;BYMONTHDAY=15"},
    {"America/Chicago", "20240102T080000", 30, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
    {"America/Chicago", "20240109T130000", 60, "FREQ=WEEKLY;INTERVAL=3;BYDAY=TU"},
    {"America/Chicago", "20240125", 1, "FREQ=MONTHLY;BYDAY=-1TH"},
    {"America/Sao_Paulo", "20240102T100000", 60, "FREQ=WEEKLY;BYDAY=TU"},
    {"America/Sao_Paulo", "20240201T090000", 30, "FREQ=MONTHLY;BYMONTHDAY=1,15"},
    {"Europe/London", "20240102T091500", 15, "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"},
    {"Europe/London", "20240104T140000", 60, "FREQ=WEEKLY;BYDAY=TH"},
    {"Europe/London", "20240110T100000", 90, "FREQ=MONTHLY;BYDAY=2WE"},
    {"Europe/London", "20240225", 1, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=25"},
    {"Europe/London", "20240101T060000", 45, "FREQ=WEEKLY;BYDAY=SA,SU"},
    {"Europe/Amsterdam", "20240102T093000", 15, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
    {"Europe/Amsterdam", "20240108T110000", 60, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO"},
    {"Europe/Amsterdam", "20240125T160000", 60, "FREQ=MONTHLY;BYDAY=-1TH"},
    {"Europe/Amsterdam", "20240101T200000", 120, "FREQ=WEEKLY;BYDAY=WE;COUNT=100"},
    {"Europe/Amsterdam", "20240415", 1, "FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=15"},
    {"Europe/Berlin", "20240102T080000", 480, "FREQ=WEEKLY;BYDAY=TU,WE,TH"},
    {"Europe/Berlin", "20240103T120000", 30, "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;UNTIL=20250630"},
    {"Europe/Berlin", "20240201T100000", 60, "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1"},
    {"Europe/Paris", "20240104T183000", 90, "FREQ=WEEKLY;BYDAY=TH"},
    {"Europe/Paris", "20240106", 2, "FREQ=WEEKLY;BYDAY=SA"},
    {"Europe/Madrid", "20240102T100000", 30, "FREQ=WEEKLY;BYDAY=MO,WE"},
    {"Asia/Kolkata", "20240102T103000", 30, "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"},
    {"Asia/Kolkata", "20240106T090000", 60, "FREQ=WEEKLY;BYDAY=SA"},
    {"Asia/Tokyo", "20240105T180000", 60, "FREQ=WEEKLY;BYDAY=FR"},
    {"Asia/Tokyo", "20240110T090000", 30, "FREQ=MONTHLY;BYMONTHDAY=10"},
    {"Asia/Singapore", "20240102T083000", 15, "FREQ=DAILY"},
    {"Australia/Sydney", "20240102T090000", 30, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
    {"Australia/Sydney", "20240108T150000", 60, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO"},
    {"Australia/Sydney", "20240120", 1, "FREQ=YEARLY"},
    {"Pacific/Auckland", "20240103T100000", 45, "FREQ=WEEKLY;BYDAY=WE"},
    {"UTC", "20240101T000000", 60, "FREQ=DAILY"},
    {"UTC", "20240101T120000", 30, "FREQ=WEEKLY;BYDAY=MO,TH"},
    {"UTC", "20240301T090000", 60, "FREQ=YEARLY;BYMONTH=3,6,9,12;BYMONTHDAY=1"},
    {"Africa/Johannesburg", "20240102T080000", 30, "FREQ=WEEKLY;BYDAY=TU,TH"},
    {"America/Toronto", "20240103T090000", 60, "FREQ=MONTHLY;BYDAY=1WE,3WE"},
};

// Reads digits at fixed positions and steps over the T at index 8: "20240102T093000" becomes 2
// January 2024, 09:30:00. The results are dereferenced unchecked, so the text must be a valid date
// in one of the two forms; it is meant for the constants in this bench.
model::WallTime parse_wall(const char* text) {
  const auto num = [&](int at, int n) { return std::stoll(std::string(text + at, n)); };
  const auto date = *model::Date::from_ymd(num(0, 4), num(4, 2), num(6, 2));
  if (std::strlen(text) == 8) return model::WallTime{date};
  return *model::WallTime::from_fields(date, num(9, 2), num(11, 2), num(13, 2));
}

// The rule doubles as the UID. Several series share a rule and so a UID, which does not matter
// here because each one is expanded on its own and none is stored.
model::EventData series_of(const Typical& t) {
  model::EventData e;
  e.uid = t.rule;
  const auto zone = *tz::named(t.zone);
  const auto start = parse_wall(t.start);
  if (std::strlen(t.start) == 8) {
    // The end date is exclusive: a start of 20240106 with 2 days ends on 20240108 and covers the
    // 6th and 7th.
    e.span = model::Span{
        model::Span::AllDay{start.date, *model::Date::from_days(start.date.days() + t.minutes)}};
  } else {
    // The wall time is treated as if it were UTC, lengthened and read back, which carries over
    // hours and dates without any zone offset coming in: 20:00 plus 120 minutes is 22:00. The real
    // zone is attached only afterwards, to both ends.
    const auto end_at = model::Instant::at_utc(start).seconds + t.minutes * 60;
    const auto end = model::Instant::from_unix(end_at)->utc();
    e.span = model::Span{model::Span::Timed{{start, zone}, {end, zone}}};
  }
  e.recurrence = model::Recurrence{{t.rule}, {}, {}};
  return e;
}

// A store's worth of events, `total` of them, about 70% single meetings. Deterministic.
std::vector<model::EventData> calendar_mix(int total) {
  const char* zones[] = {"Europe/Amsterdam", "America/New_York", "Europe/London", "Asia/Tokyo",
                         "America/Los_Angeles"};
  // Midnight of 1 January 2026, taken as if in UTC, so dividing it by 86400 gives an exact day
  // number. Starts are computed as seconds around this point and turned into wall times by
  // wall_at; the zone is added last.
  const auto base = model::Instant::at_utc(parse_wall("20260101")).seconds;
  std::vector<model::EventData> out;
  unsigned seed = 12345;
  // A linear congruential generator; unsigned overflow wraps by definition. The low bits of such a
  // generator repeat after short periods, so the lowest eight are dropped before the remainder is
  // taken. Each draw advances the shared seed, so adding or removing one changes the events that
  // follow. n must not be zero.
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  auto wall_at = [&](int64_t unix) { return model::Instant::from_unix(unix)->utc(); };
  // Everything but start, length and floating follows from the event number: the zone changes with
  // each number in a cycle of five, every third event has a room, and every fourth has an
  // organizer and two attendees. This gives rows of differing size without further draws.
  auto timed = [&](int i, int64_t start, int minutes, bool floating) {
    model::EventData e;
    e.uid = "event-" + std::to_string(i) + "@bench.example";
    e.title = "Meeting " + std::to_string(i);
    e.location = i % 3 == 0 ? "Room " + std::to_string(i % 40) : "";
    const auto zone = floating ? model::Zone::floating() : *tz::named(zones[i % 5]);
    e.span = model::Span{
        model::Span::Timed{{wall_at(start), zone}, {wall_at(start + minutes * 60), zone}}};
    if (i % 4 == 0) {
      e.organizer = model::Person{"boss@bench.example", "Boss"};
      e.attendees = {model::Attendee{{"me@bench.example", "Me"},
                                     model::Role::Required,
                                     model::Response::Accepted,
                                     "",
                                     true},
                     model::Attendee{{"you@bench.example", ""},
                                     model::Role::Optional,
                                     model::Response::NeedsAction,
                                     "",
                                     false}};
    }
    return e;
  };
  // An all-day event whose end is exclusive, so days = 1 covers just the start day.
  auto day_of = [&](int i, int64_t day, int days) {
    model::EventData e;
    e.uid = "day-" + std::to_string(i) + "@bench.example";
    e.title = "Day " + std::to_string(i);
    const auto start = *model::Date::from_days(day);
    e.span = model::Span{model::Span::AllDay{start, *model::Date::from_days(day + days)}};
    return e;
  };
  // Series with moved occurrences: `overrides` of the first weeks are moved by an hour.
  auto series = [&](int i, const std::string& rule, int64_t step, int overrides) {
    // Starts fall between 15 June 2025 and 10 April 2026, on a full hour from 08:00 to 16:00, so
    // some series are well under way at the base date and others have yet to begin.
    const int64_t start = base - 200 * 86400 + next(300) * 86400 + (8 + next(9)) * 3600;
    auto master = timed(i, start, 30 + 30 * static_cast<int>(next(3)), false);
    master.recurrence = model::Recurrence{{rule}, {}, {}};
    out.push_back(master);
    // Refers into the local master, not into out, so the push_back calls below cannot leave it
    // dangling when the vector grows.
    const auto& span = std::get<model::Span::Timed>(master.span.value);
    // Counts from 1, so the first occurrence is never moved. The size test stops the overrides
    // once the requested number of events is reached.
    for (int k = 1; k <= overrides && static_cast<int>(out.size()) < total; ++k) {
      // The copy keeps the master's UID, which ties the override to its series. Its rule is
      // removed, since it stands for one occurrence only, and recurrence_id names the place that
      // occurrence had before the move.
      auto o = master;
      o.recurrence.reset();
      auto original = span.start;
      // The step is added to the wall time, so the original keeps the same hour of the day when
      // daylight saving changes in between. For a weekly series at 10:00, k = 2 names 10:00 two
      // weeks after the start, and the override is then placed at 11:00.
      original.wall = wall_at(model::Instant::at_utc(span.start.wall).seconds + k * step);
      o.recurrence_id = model::Moment{original};
      const int64_t moved = model::Instant::at_utc(original.wall).seconds + 3600;
      // The length is the master's, so the move shifts both ends by the same hour.
      const int64_t length = model::Instant::at_utc(span.end.wall).seconds -
                             model::Instant::at_utc(span.start.wall).seconds;
      o.span = model::Span{model::Span::Timed{{wall_at(moved), original.zone},
                                              {wall_at(moved + length), original.zone}}};
      o.title = master.title + " (moved)";
      out.push_back(std::move(o));
    }
  };
  // Repeats first, in the proportions of a busy work calendar: about 300 weekly meetings with
  // moved occurrences, 40 stand-ups, fortnightly and monthly meetings and birthdays; half of the
  // weekly and daily ones have ended or end within the window. The rest are single events.
  int i = 0;
  // The repeat counts below are per thousand events. For 20,000 the scale is 20: 300 weekly, 40
  // daily, 100 fortnightly and 50 monthly series and 200 birthdays. Below 1,000 the scale stays at
  // 1, so each kind still occurs.
  const int scale = std::max(1, total / 1000);
  // About half the calls add a COUNT from 10 to 10 + most - 1; with most = 60 that is 10 to 69
  // occurrences. The others leave the rule open-ended.
  auto ends = [&](const char* rule, unsigned most) {
    return next(2) == 0 ? std::string(rule) + ";COUNT=" + std::to_string(10 + next(most))
                        : std::string(rule);
  };
  // Each weekly series gets 2 to 20 moved occurrences, so these series and their overrides make up
  // most of the repeating events. The number is raised before each call, which keeps the UIDs
  // distinct between series.
  for (int k = 0; k < 15 * scale; ++k)
    series(++i, ends("FREQ=WEEKLY;BYDAY=MO", 60), 7 * 86400, 2 + static_cast<int>(next(19)));
  for (int k = 0; k < 2 * scale; ++k)
    series(++i, ends("FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", 250), 86400, 10);
  for (int k = 0; k < 5 * scale; ++k)
    series(++i, "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH;COUNT=40", 14 * 86400, 2);
  // Multiplies before halving, so a scale of 1 gives two monthly series.
  for (int k = 0; k < 5 * scale / 2; ++k) series(++i, "FREQ=MONTHLY;BYDAY=1TU", 28 * 86400, 1);
  for (int k = 0; k < 10 * scale && static_cast<int>(out.size()) < total; ++k) {
    // Birthdays begin up to 2,999 days, about eight years, before the base date, so their yearly
    // rules usually have several past occurrences.
    auto birthday = day_of(++i, base / 86400 - next(3000), 1);
    birthday.recurrence = model::Recurrence{{"FREQ=YEARLY"}, {}, {}};
    out.push_back(std::move(birthday));
  }
  while (static_cast<int>(out.size()) < total) {
    // One draw from 0 to 99 settles the kind: below 5 a timed event without a zone, 5 to 87 a
    // timed event with one, and 88 upwards an all-day event.
    const unsigned kind = next(100);
    ++i;
    if (kind < 88) {
      out.push_back(
          timed(i, base - 365 * 86400 + next(1000) * 86400 + (7 + next(12)) * 3600 + next(4) * 900,
                15 * (1 + static_cast<int>(next(8))), kind < 5));
    } else {
      out.push_back(day_of(i, base / 86400 - 365 + next(1000), 1 + static_cast<int>(next(3))));
    }
  }
  // The series loops add their masters without looking at the total, so a small total can be
  // overshot: for 5 events at least 15 weekly masters are already there. The loop above has filled
  // any shortfall, so this only cuts and never adds empty events.
  out.resize(static_cast<std::size_t>(total));
  return out;
}

// Stores `events` in three calendars and times one write that rebuilds every stale series.
int index_rebuild(int total) {
  namespace fs = std::filesystem;
  namespace sc = vorel::store::calendar;
  using vorel::store::Connection;
  const fs::path dir =
      fs::temp_directory_path() / ("vorel-bench-recur-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = vorel::store::Store::open(dir / "vorel.sqlite");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().text().c_str());
    return 1;
  }
  const auto events = calendar_mix(total);
  auto stored = store->write([&](Connection& c) -> vorel::Result<void> {
    // The ids must be 1 to 3, because the events below are assigned to calendars by a hash modulo
    // 3 plus 1.
    VOREL_TRY(c.execute_batch(
        "INSERT INTO calendar (id, source, remote_id, name, shown) VALUES "
        "(1, 'google', 'a', 'Work', 1), (2, 'caldav', 'b', 'Home', 1), (3, 'graph', 'c', 'M', 1)"));
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      // Overrides stay in their master's item; items spread over the calendars by UID.
      const model::CalendarId cal{static_cast<int64_t>(1 + std::hash<std::string>{}(e.uid) % 3)};
      // The UID is also passed as the item's name, so a master and its overrides get the same one.
      // calendar_mix lists a master before its overrides, and they are stored in that order.
      VOREL_TRY(sc::insert_event(c, cal, e.uid, std::string("\"etag\""), e, std::nullopt));
    }
    return {};
  });
  if (!stored) {
    std::fprintf(stderr, "storing events: %s\n", stored.error().text().c_str());
    return 1;
  }
  // The horizon is centred on 1 June 2026, five months after the base date of the events, so both
  // past and coming events lie around it.
  const auto horizon = series::Horizon::around(model::Instant::at_utc(parse_wall("20260601")),
                                               *tz::named("Europe/Amsterdam"));
  std::size_t rebuilt = 0;
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  // CPU time of the whole process, read beside the steady clock. Where elapsed time is clearly
  // larger, the process was waiting, for example for the disk, rather than computing.
  const std::clock_t cpu_begin = std::clock();
  auto done = store->write([&](Connection& c) -> vorel::Result<void> {
    // The amount taken off the horizon's start is 30 days in seconds. The full list of stale
    // series is fetched before the first rebuild, so the loop does not walk rows that it is
    // changing itself.
    VOREL_ASSIGN(auto stale, sc::stale_series(c, horizon.zone, horizon.start.seconds - 2592000));
    for (const auto& [cal, uid] : stale) VOREL_TRY(sc::rebuild_series(c, cal, uid, horizon));
    rebuilt = stale.size();
    return {};
  });
  // Read after write has returned, so the lookup of stale series and the end of the transaction
  // are part of the time, while storing the events is not.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
  if (!done) {
    std::fprintf(stderr, "rebuilding: %s\n", done.error().text().c_str());
    return 1;
  }
  // The count is read after the timing, and -1 is printed if the read fails.
  auto rows = store->read(
      [](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM occurrence"); });
  std::printf("occurrence index: %zu events in %zu series, %lld occurrence rows\n", events.size(),
              rebuilt, static_cast<long long>(rows.value_or(-1)));
  std::printf("  rebuilt in %.2f s (%.2f s of CPU) in one write transaction (target <= 2 s)\n",
              elapsed, cpu);
  // With an error code the call does not throw, so a directory that cannot be removed does not
  // fail a finished measurement.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

// dateutil's rrule over the same series and window, for as long: occurrences per second, or none
// when python3 or dateutil is missing. The series go over as lines of zone, start, length, rule.
std::optional<double> dateutil_rate(double seconds, const std::string& window_start,
                                    const std::string& window_end, std::size_t ours) {
  namespace fs = std::filesystem;
  // The shell returns a non-zero status both when python3 is missing and when the import fails;
  // its output is discarded so that neither shows up in the results.
  if (std::system("python3 -c 'import dateutil' >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path dir =
      fs::temp_directory_path() / ("vorel-bench-recur-py-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block matters: both streams close at its end, which writes their contents out
    // before Python opens the files.
    std::ofstream series(dir / "series.txt");
    for (const auto& t : kTypical)
      series << t.zone << ' ' << t.start << ' ' << t.minutes << ' ' << t.rule << '\n';
    std::ofstream script(dir / "expand.py");
    // Prints three numbers in the order fscanf reads them below: rate, occurrences per round, and
    // the count by the calendar's rules, made before its clock starts. That count adds an off-rule
    // start, such as Monday 1 January 2024 for BYDAY=WE, and drops one on the window's end, such
    // as the daily UTC series at midnight on 1 January 2027. The UNTIL pattern turns 20250630 into
    // 20250630T235959Z but leaves values that already have a time alone.
    script << R"py(import re, sys, time
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
from dateutil.rrule import rrulestr
seconds, start, end = float(sys.argv[2]), sys.argv[3], sys.argv[4]
def wall(text):
    return datetime.strptime(text, "%Y%m%dT%H%M%S" if "T" in text else "%Y%m%d")
series = []
for line in open(sys.argv[1]):
    zone, first, minutes, rule = line.split()
    if "T" in first:
        # dateutil wants a timed start's UNTIL in UTC; a bare date there means its whole day.
        rule = re.sub(r"UNTIL=(\d{8})(;|$)", r"UNTIL=\1T235959Z\2", rule)
        series.append((rrulestr(rule, dtstart=wall(first).replace(tzinfo=ZoneInfo(zone))), True))
    else:
        series.append((rrulestr(rule, dtstart=wall(first)), False))
lo, hi = wall(start), wall(end)
lo_utc, hi_utc = lo.replace(tzinfo=timezone.utc), hi.replace(tzinfo=timezone.utc)
# As the calendar counts: DTSTART always, and only starts before the window's end.
alike = 0
for rule, timed in series:
    first, last = (lo_utc, hi_utc) if timed else (lo, hi)
    starts = set(rule.between(first, last, inc=True))
    if first <= rule._dtstart <= last:
        starts.add(rule._dtstart)
    alike += sum(1 for s in starts if s < last)
count = rounds = 0
began = time.perf_counter()
while True:
    for rule, timed in series:
        count += len(rule.between(lo_utc, hi_utc, inc=True) if timed else rule.between(lo, hi, inc=True))
    rounds += 1
    elapsed = time.perf_counter() - began
    if elapsed >= seconds:
        break
print(count / elapsed, count // rounds, alike)
)py";
  }
  // The order matches sys.argv in the script: series file, seconds, window start, window end.
  const std::string cmd = "python3 " + (dir / "expand.py").string() + " " +
                          (dir / "series.txt").string() + " " + std::to_string(seconds) + " " +
                          window_start + " " + window_end;
  std::optional<double> rate;
  if (FILE* out = ::popen(cmd.c_str(), "r")) {
    double r = 0;
    long per_round = 0, alike = 0;
    // A script that breaks off prints fewer than three numbers; the rate then stays empty and the
    // caller makes no comparison.
    if (std::fscanf(out, "%lf %ld %ld", &r, &per_round, &alike) == 3) {
      rate = r;
      std::printf("  dateutil: %.0f occurrences/s (%ld occurrences per round)\n", r, per_round);
      std::printf(
          "  counted as the calendar counts (a DTSTART off its rule kept, a start at the window's "
          "end left out): %ld, %s\n",
          alike,
          alike == static_cast<long>(ours) ? "the same as Vorel's" : "NOT the same as Vorel's");
      // The explanation appears only when both sides agree by the calendar's way of counting but
      // dateutil's plain count differs. If they disagree even then, the line above says so and no
      // count is called right.
      if (alike == static_cast<long>(ours) && per_round != alike) {
        std::printf(
            "  the right count is Vorel's %zu: RFC 5545 makes DTSTART the first instance whether "
            "or "
            "not the rule gives it (dateutil's documentation says it leaves such a start out), and "
            "a start at the window's end lies after a window that ends there; where an off-rule "
            "start meets COUNT, which RFC 5545 leaves undefined, both take the rule's COUNT "
            "instances besides DTSTART\n",
            ours);
      }
    }
    ::pclose(out);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rate;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_recur [--seconds S] [--events N]\n"
    "  --seconds S  how long the expansion runs (2)\n"
    "  --events N   events in the store whose occurrences are rebuilt (20000)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  double seconds = 2.0;
  int events = 20000;
  // Stops one short of the end, so a flag in last place without a value is ignored, and the extra
  // increment steps over a value that was taken. Unknown arguments are passed over.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--events") == 0)
      events = std::atoi(argv[++i]);
  }
  // The series are built before the clock starts, so parsing the table and looking up zones do not
  // count as expansion.
  std::vector<model::EventData> series;
  for (const auto& t : kTypical) series.push_back(series_of(t));
  const auto here = *tz::named("Europe/Amsterdam");
  // These bounds must stay the same as the two dates handed to dateutil_rate below, or the two
  // sides would count different windows.
  const recur::Window window{model::Instant::at_utc(parse_wall("20240101")),
                             model::Instant::at_utc(parse_wall("20270101"))};
  using Clock = std::chrono::steady_clock;
  std::size_t occurrences = 0, rounds = 0;
  const auto begin = Clock::now();
  double elapsed = 0;
  // The body runs at least once, even with --seconds 0, so rounds is never zero in the division
  // below. The clock is read only between rounds, which keeps its cost out of the single
  // expansions and makes the run slightly longer than asked.
  do {
    // Each round expands the same series over the same window, so occurrences divided by rounds is
    // exact and can be compared with dateutil's count.
    for (const auto& s : series) occurrences += recur::expand(s, {}, window, here).size();
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  } while (elapsed < seconds);
  std::printf("recurrence expansion: %zu series x 3 years, %zu occurrences per round\n",
              series.size(), occurrences / rounds);
  // Divides by the time measured, not the time asked for, so the last round running over does not
  // distort the rate.
  const double rate = static_cast<double>(occurrences) / elapsed;
  std::printf("  %.0f occurrences/s (%zu rounds in %.2f s; target >= 3,000,000/s)\n", rate, rounds,
              elapsed);
  if (auto theirs = dateutil_rate(seconds, "20240101", "20270101", occurrences / rounds))
    std::printf("  Vorel/dateutil: %.1fx\n", rate / *theirs);
  else
    std::printf("  dateutil is not installed: no comparison\n");
  // The exit status comes from the index rebuild: 1 if the store cannot be opened, filled or
  // rebuilt. A missed target or a different count from dateutil is only printed.
  return index_rebuild(events);
}
