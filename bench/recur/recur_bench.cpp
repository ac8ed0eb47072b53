// Measures recurrence expansion: occurrences per second for fifty typical series (meetings,
// stand-ups, birthdays, pay days, school terms) over three years, in zones with and without
// daylight saving, each expanded whole as the occurrence index places it.
//
//   bench_recur [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/calendar/recur/expand.h"
#include "core/calendar/tz/tz.h"

namespace {

using namespace vorel::calendar;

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

model::WallTime parse_wall(const char* text) {
  const auto num = [&](int at, int n) { return std::stoll(std::string(text + at, n)); };
  const auto date = *model::Date::from_ymd(num(0, 4), num(4, 2), num(6, 2));
  if (std::strlen(text) == 8) return model::WallTime{date};
  return *model::WallTime::from_fields(date, num(9, 2), num(11, 2), num(13, 2));
}

model::EventData series_of(const Typical& t) {
  model::EventData e;
  e.uid = t.rule;
  const auto zone = *tz::named(t.zone);
  const auto start = parse_wall(t.start);
  if (std::strlen(t.start) == 8) {
    e.span = model::Span{
        model::Span::AllDay{start.date, *model::Date::from_days(start.date.days() + t.minutes)}};
  } else {
    const auto end_at = model::Instant::at_utc(start).seconds + t.minutes * 60;
    const auto end = model::Instant::from_unix(end_at)->utc();
    e.span = model::Span{model::Span::Timed{{start, zone}, {end, zone}}};
  }
  e.recurrence = model::Recurrence{{t.rule}, {}, {}};
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
  }
  std::vector<model::EventData> series;
  for (const auto& t : kTypical) series.push_back(series_of(t));
  const auto here = *tz::named("Europe/Amsterdam");
  const recur::Window window{model::Instant::at_utc(parse_wall("20240101")),
                             model::Instant::at_utc(parse_wall("20270101"))};
  using Clock = std::chrono::steady_clock;
  std::size_t occurrences = 0, rounds = 0;
  const auto begin = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& s : series) occurrences += recur::expand(s, {}, window, here).size();
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  } while (elapsed < seconds);
  std::printf("recurrence expansion: %zu series x 3 years, %zu occurrences per round\n",
              series.size(), occurrences / rounds);
  std::printf("  %.0f occurrences/s (%zu rounds in %.2f s; target >= 3,000,000/s)\n",
              static_cast<double>(occurrences) / elapsed, rounds, elapsed);
  return 0;
}
