// Dates and instants by day counting (the civil-from-days algorithm: exact over the whole range,
// no zone library needed); conversions in zones go through calendar::tz.
#include "core/data/calendar/model/time.h"

#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::model {
namespace {

// Builds the calendar's time values from loose numbers and places them on the time line. The
// factories check 64-bit input before narrowing it to the small field types, so a huge value gives
// none and cannot wrap into a valid one. `utc` goes the other way, splitting a clamped instant
// into a day and the time within it. Where a zone matters, `names` compares two keys, and both
// `key` and `bounds` get their instants from `Local::instant`, which puts `here` in place of a
// floating zone.
bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int64_t month_length(int64_t y, int64_t m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Rounds down where `/` rounds toward zero: -1 over 86400 gives -1, not 0. Without this, times
// before 1970 would leave a negative rest in `utc`.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::optional<Date> Date::from_ymd(int64_t year, int64_t month, int64_t day) {
  // The month is tested before the call to month_length, which uses it as a table index.
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1 ||
      day > month_length(year, month)) {
    return std::nullopt;
  }
  return Date{static_cast<int32_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
}

std::optional<WallTime> WallTime::from_fields(Date date, int64_t hour, int64_t minute,
                                              int64_t second, int64_t nanosecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      nanosecond < 0 || nanosecond > 999'999'999) {
    return std::nullopt;
  }
  return WallTime{date, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                  static_cast<uint8_t>(second), static_cast<uint32_t>(nanosecond)};
}

int64_t WallTime::nanos_of_day() const {
  // The bracketed seconds reach 86399 at most in a valid time; the 64-bit factor keeps the product
  // from overflowing int.
  return (hour * 3600 + minute * 60 + second) * int64_t{1'000'000'000} + nanosecond;
}

std::optional<Instant> Instant::from_unix(int64_t seconds, int64_t nanos) {
  if (nanos < 0 || nanos > 999'999'999 || seconds < kEarliestInstant.seconds ||
      seconds > kLatestInstant.seconds) {
    return std::nullopt;
  }
  return Instant{seconds, static_cast<uint32_t>(nanos)};
}

Instant Instant::clamped() const {
  // Outside the range the whole value is replaced, nanoseconds included.
  if (seconds < kEarliestInstant.seconds) return kEarliestInstant;
  if (seconds > kLatestInstant.seconds) return kLatestInstant;
  return Instant{seconds, nanos > 999'999'999 ? 999'999'999 : nanos};
}

WallTime Instant::utc() const {
  const Instant in = clamped();
  const int64_t day = floor_div(in.seconds, 86400);
  // Second -1 lies in day -1 with 86399 left over, which is 1969-12-31T23:59:59.
  const int64_t rest = in.seconds - day * 86400;
  // Instants exist only within the dates' range, so the day always converts.
  const Date date = Date::from_days(day).value_or(Date{});
  return WallTime{date, static_cast<uint8_t>(rest / 3600), static_cast<uint8_t>(rest / 60 % 60),
                  static_cast<uint8_t>(rest % 60), in.nanos};
}

Instant Local::instant(Zone here) const {
  return tz::instant(wall, zone.is_floating() ? here : zone);
}

Date Moment::date() const {
  if (const auto* d = std::get_if<Date>(&value)) return *d;
  return std::get<Local>(value).wall.date;
}

tz::MomentKey Moment::key(Zone here) const {
  // A whole day has no instant, so `here` plays no part in its key.
  if (const auto* d = std::get_if<Date>(&value)) return tz::MomentKey{*d, std::nullopt};
  const auto& local = std::get<Local>(value);
  return tz::MomentKey{local.wall.date, local.instant(here)};
}

bool Moment::names(const Moment& other, Zone here) const {
  return key(here).names(other.key(here));
}

Bounds Span::bounds(Zone here) const {
  if (const auto* a = std::get_if<AllDay>(&value)) {
    return Bounds{Bounds::Days{tz::day_number(a->start), tz::day_number(a->end)}};
  }
  const auto& t = std::get<Timed>(value);
  return Bounds{Bounds::Instants{t.start.instant(here), t.end.instant(here)}};
}

}  // namespace vorel::calendar::model
