// Working windows, merged busy times, free stretches and suggested slots.
#include "core/data/calendar/availability/free.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/data/calendar/tz/abbreviation.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::availability {

namespace {

using model::Instant;
using std::chrono::nanoseconds;

constexpr int64_t kNanos = 1'000'000'000;

// Division truncates toward zero, so a negative d leaves a negative remainder; one borrow or carry
// is enough because both parts are below a second. Adding -0.5 s to 5.2 s first gives 5 s and
// -300,000,000 ns, which becomes 4 s and 700,000,000 ns.
Instant plus(Instant t, nanoseconds d) {
  const int64_t ns = d.count();
  int64_t seconds = t.seconds + ns / kNanos;
  int64_t nanos = static_cast<int64_t>(t.nanos) + ns % kNanos;
  if (nanos < 0) {
    nanos += kNanos;
    --seconds;
  } else if (nanos >= kNanos) {
    nanos -= kNanos;
    ++seconds;
  }
  return Instant{seconds, static_cast<uint32_t>(nanos)}.clamped();
}

// The time from a to b, negative when b is earlier. The nanos are cast to signed first, as an
// unsigned difference would wrap. The span must fit in 64-bit nanoseconds, about 292 years.
nanoseconds between(Instant a, Instant b) {
  return nanoseconds((b.seconds - a.seconds) * kNanos +
                     (static_cast<int64_t>(b.nanos) - static_cast<int64_t>(a.nanos)));
}

std::optional<model::Zone> zone_of(const WorkingHours& hours) {
  if (auto z = tz::named(hours.zone)) return z;
  return tz::zone(hours.zone);
}

// Monday is 0; 1970-01-01 was a Thursday.
int weekday(model::Date date) { return static_cast<int>(((date.days() % 7) + 7 + 3) % 7); }

// Turns an offset from midnight into clock fields: 9.5 hours is 34,200 s, giving 9, 30 and 0. If
// the fields make no valid wall time, a value built from the day alone is used.
Instant at(model::Date day, std::chrono::nanoseconds time, model::Zone zone) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  const int64_t ns = (time - std::chrono::seconds(s)).count();
  const auto wall = model::WallTime::from_fields(day, s / 3600, s / 60 % 60, s % 60, ns);
  return tz::instant(wall.value_or(model::WallTime{day}), zone);
}

// Here count is a number of windows, not of days: days off and windows already over don't use it
// up.
std::vector<Window> windows_in(const WorkingHours& hours, Instant from, uint32_t count,
                               model::Zone zone) {
  std::vector<Window> out;
  // Bits 0 to 6 stand for Monday to Sunday. With none set, the loop below would walk day by day to
  // the end of the date range. Hours that are empty or run past midnight give no windows.
  if (hours.start >= hours.end || (hours.days & 0x7f) == 0) return out;
  const auto utc = *tz::zone("UTC");
  model::Date day = tz::wall(from, zone, utc).date;
  while (out.size() < count) {
    // With days 0x1f, Monday to Friday pass; Saturday is 5, and 0x1f >> 5 is 0.
    if ((hours.days >> weekday(day)) & 1) {
      Window w{day, at(day, hours.start, zone), at(day, hours.end, zone)};
      // A window under way at from still counts, with its start in the past; one ending exactly at
      // from does not.
      if (w.end > from) out.push_back(w);
    }
    auto next = model::Date::from_days(day.days() + 1);
    if (!next) break;
    day = *next;
  }
  return out;
}

}  // namespace

std::vector<Window> windows(const WorkingHours& hours, Instant from, uint32_t count) {
  const auto zone = zone_of(hours);
  if (!zone) return {};
  return windows_in(hours, from, count, *zone);
}

// Returns intervals sorted by start with no overlaps, which gaps depends on. Elsewhere entries
// don't block time, and empty or reversed ones are dropped.
std::vector<Interval> merged(std::span<const Busy> busy) {
  std::vector<Interval> pairs;
  for (const auto& b : busy)
    if (b.kind != BusyKind::Elsewhere && b.start < b.end) pairs.emplace_back(b.start, b.end);
  std::ranges::stable_sort(pairs);
  std::vector<Interval> out;
  for (const auto& p : pairs) {
    // Touching intervals join too: 9-10 and 10-11 become 9-11. Taking the later end keeps 9-12
    // whole when 10-11 lies inside it.
    if (!out.empty() && out.back().second >= p.first)
      out.back().second = std::max(out.back().second, p.second);
    else
      out.push_back(p);
  }
  return out;
}

// Walks a cursor through each window and emits the time before each busy interval, then the rest.
// Window 9-17 with busy 10-11 and 12-18 gives 9-10 and 11-12; the cursor ends at 18, so nothing
// follows. The intervals must be sorted, as merged returns them.
std::vector<Interval> gaps(std::span<const Interval> intervals, const WorkingHours& hours,
                           Instant from, uint32_t count) {
  std::vector<Interval> out;
  for (const Window& w : windows(hours, from, count)) {
    Instant cursor = std::max(w.start, from);
    for (const auto& [start, end] : intervals) {
      if (!(end > w.start && start < w.end)) continue;
      if (cursor < start) out.emplace_back(cursor, std::min(start, w.end));
      cursor = std::max(cursor, end);
    }
    if (cursor < w.end) out.emplace_back(cursor, w.end);
  }
  return out;
}

// Moves t up to the next multiple of step minutes within the hour, unless it is already on one.
// With step 15, 10:07:20 becomes 607 - 7 + 15 = 615 minutes, or 10:15. Seconds count as well: with
// step 30, 10:00:05 goes to 10:30.
Instant round_up(Instant t, uint32_t step, model::Zone zone) {
  const auto utc = *tz::zone("UTC");
  const model::WallTime wall = tz::wall(t, zone, utc);
  const uint32_t m = wall.minute % step;
  if (wall.second == 0 && wall.nanosecond == 0 && m == 0) return t;
  // On the wall clock: back to the step boundary, then one step on.
  const int64_t minutes = wall.hour * 60 + wall.minute - m + step;
  // Rounding can reach midnight: 23:50 with step 30 gives 1440 minutes, which is 00:00 on the next
  // day.
  const auto day = minutes >= 24 * 60 ? model::Date::from_days(wall.date.days() + 1)
                                      : std::optional<model::Date>(wall.date);
  if (!day) return t;
  const int64_t of_day = minutes % (24 * 60);
  const auto moved = model::WallTime::from_fields(*day, of_day / 60, of_day % 60, 0);
  if (!moved) return t;
  // Around a clock change a wall time can convert to an instant before t; the result must never
  // move backward.
  return std::max(tz::instant(*moved, zone), t);
}

std::vector<Interval> free_times(std::span<const Busy> busy, const WorkingHours& hours,
                                 Instant from, uint32_t count, nanoseconds shortest) {
  const auto zone = zone_of(hours);
  if (!zone) return {};
  const auto intervals = merged(busy);
  std::vector<Interval> out;
  for (auto [start, end] : gaps(intervals, hours, from, count)) {
    start = round_up(start, 30, *zone);
    // Rounding can carry the start past the end, as when a gap of 10:10 to 10:20 starts at 10:30,
    // so the order is checked before the length.
    if (start <= end && between(start, end) >= shortest) out.emplace_back(start, end);
  }
  return out;
}

// Offers slots free for everyone whose busy times are known. People without them don't block a
// slot; their addresses are attached to every slot instead. As in gaps, count limits the working
// windows searched, not the slots returned.
std::vector<Slot> suggest(std::span<const Busy> busy, std::span<const Schedule> schedules,
                          const WorkingHours& hours, nanoseconds length, Instant from,
                          uint32_t count) {
  std::vector<Slot> out;
  const auto zone = zone_of(hours);
  if (length.count() <= 0 || !zone) return out;
  std::vector<std::string> missing;
  std::vector<Busy> all(busy.begin(), busy.end());
  for (const auto& s : schedules) {
    if (const auto* known = std::get_if<std::vector<Busy>>(&s.availability))
      all.insert(all.end(), known->begin(), known->end());
    else
      missing.push_back(s.address);
  }
  const auto intervals = merged(all);
  const uint32_t step = length < std::chrono::minutes(30) ? 15 : 30;
  // Starts are at least an hour apart, so a gap of 9 to 12 offers a 30-minute meeting at 9, 10 and
  // 11, and a 90-minute one at 9:00 and 10:30.
  const nanoseconds stride = std::max<nanoseconds>(length, std::chrono::hours(1));
  for (const auto& [start, end] : gaps(intervals, hours, from, count)) {
    Instant t = round_up(start, step, *zone);
    while (plus(t, length) <= end) {
      out.push_back(Slot{t, plus(t, length), missing});
      const Instant next = round_up(plus(t, stride), step, *zone);
      // Ends the loop if time stops advancing, which can happen once plus clamps its result.
      if (next <= t) break;
      t = next;
    }
  }
  return out;
}

namespace {

// A date's names in English as the C locale writes them ("%A", "%a", "%B", "%b"). Names repeat
// every 400 years, so a date far out is named as its twin near now.
std::string names_of(model::Date date, const char* format) {
  // Maps the year into 2000 to 2399; the second modulo handles negative years, so -1 becomes 2399.
  // Weekdays match because 400 years are a whole number of weeks.
  const int year = 2000 + static_cast<int>(((date.year % 400) + 400) % 400);
  const date::year_month_day ymd{date::year{year}, date::month{date.month}, date::day{date.day}};
  return date::format(format, date::sys_days{ymd});
}

std::string clock(const model::WallTime& w) { return fmt::format("{:02}:{:02}", w.hour, w.minute); }

model::WallTime local(Instant t, model::Zone zone) { return tz::wall(t, zone, zone); }

}  // namespace

std::string proposal_line(Instant start, Instant end, model::Zone zone) {
  const auto from = local(start, zone);
  const auto until = local(end, zone);
  const auto day = [](const model::WallTime& w) {
    return fmt::format("{} {} {}", names_of(w.date, "%A"), w.date.day, names_of(w.date, "%B"));
  };
  // The end's date is spelled out only when it differs from the start's in this zone.
  const std::string until_text =
      until.date == from.date ? clock(until) : fmt::format("{}, {}", day(until), clock(until));
  return fmt::format("Would {}, {} to {} ({}) work for you?", day(from), clock(from), until_text,
                     tz::abbreviation(start, zone));
}

// Writes one line per local start date, such as "Mon 3 Mar (CET): 09:00 to 10:00, 11:00 to 12:00".
// Only neighbouring intervals share a line, so they should come in time order. No intervals give
// an empty string.
std::string availability_text(std::span<const Interval> intervals, model::Zone zone) {
  std::string out;
  std::optional<model::Date> open;  // the date of the line being written
  for (const auto& [start, end] : intervals) {
    const auto from = local(start, zone);
    const std::string range = fmt::format("{} to {}", clock(from), clock(local(end, zone)));
    if (open && *open == from.date) {
      out += ", " + range;
      continue;
    }
    if (open) out += '\n';
    open = from.date;
    out += fmt::format("{} {} {} ({}): {}", names_of(from.date, "%a"), from.date.day,
                       names_of(from.date, "%b"), tz::abbreviation(start, zone), range);
  }
  return out;
}

std::string reason(const Unknown& unknown) {
  switch (unknown.kind) {
    case Unknown::Kind::NotShared:
      return "Doesn't share free/busy with you";
    case Unknown::Kind::NotFound:
      return "Outside your organization, or doesn't share free/busy with you";
    case Unknown::Kind::NotSupported:
      return "This account's calendar can't look up other people yet";
    // Leaves the switch for the return below, which adds the failure's own text. Without a default
    // label, compilers can warn when a new kind is not handled.
    case Unknown::Kind::Failed:
      break;
  }
  return fmt::format("Couldn't be looked up: {}", unknown.failed);
}

}  // namespace vorel::calendar::availability
