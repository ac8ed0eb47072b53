// The calendar's time values: dates, wall times, zones, the moments and spans an event names,
// and the instants they are placed at. Plain values, compared and hashed by all their fields;
// module calendar::tz turns them into instants.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

namespace vorel::calendar::tz {
struct MomentKey;
}

namespace vorel::calendar::model {

// A day of the proleptic Gregorian calendar, from -262143-01-01 to 262142-12-31; values made by
// the factories are always real dates within that range.
struct Date {
  int32_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;

  // None for a day that does not exist or lies outside the range.
  static std::optional<Date> from_ymd(int64_t year, int64_t month, int64_t day);
  // The date `days` after 1970-01-01; none outside the range.
  static std::optional<Date> from_days(int64_t days);
  // Days since 1970-01-01 (negative before).
  int64_t days() const;

  auto operator<=>(const Date&) const = default;
};

inline constexpr int32_t kFirstYear = -262143;
inline constexpr int32_t kLastYear = 262142;

// A date and a time of day without a zone.
struct WallTime {
  Date date;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;

  // None unless every field is in its range (no leap second).
  static std::optional<WallTime> from_fields(Date date, int64_t hour, int64_t minute,
                                             int64_t second, int64_t nanosecond = 0);
  // Nanoseconds since midnight.
  int64_t nanos_of_day() const;

  auto operator<=>(const WallTime&) const = default;
};

// A point on the UTC time line: unix seconds and the nanoseconds within that second. Only
// instants whose UTC date is a `Date` exist: `from_unix` refuses the others, and a value put
// together outside the range is read as the nearest end of it, never wrapped.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static std::optional<Instant> from_unix(int64_t seconds, int64_t nanos = 0);
  // This instant held to the range (and the nanoseconds below a second).
  Instant clamped() const;
  // The UTC date and time of day.
  WallTime utc() const;
  // The instant whose UTC date and time is `wall` (always representable).
  static Instant at_utc(const WallTime& wall);

  auto operator<=>(const Instant&) const = default;
};

// The first and last nanosecond of the dates' range, which is the range stored calendar data
// already uses. The latest instant stands for "never ends" (a series without a last occurrence,
// an invitation that never ends) and is stored in rows as such, so it is one fixed value: the
// last nanosecond of the last date.
inline constexpr Instant kEarliestInstant{-8334601228800, 0};  // -262143-01-01T00:00:00Z
// 262142-12-31T23:59:59.999999999Z
inline constexpr Instant kLatestInstant{8210266876799, 999999999};

// A zone of the zone database, or floating (no zone: read in the local zone when needed).
// Holds an index into the database's name list, so it is as cheap to copy as an integer.
class Zone {
 public:
  Zone() = default;  // floating
  static Zone floating() { return Zone(); }
  // The zone at `index` in tz::names(), or past its end one defined by a rule; built by
  // calendar::tz only.
  static Zone from_index(int32_t index) { return Zone(index); }

  bool is_floating() const { return index_ < 0; }
  int32_t index() const { return index_; }
  // The IANA name ("Europe/Amsterdam"); empty for floating.
  std::string_view name() const;

  auto operator<=>(const Zone&) const = default;

 private:
  explicit Zone(int32_t index) : index_(index) {}
  int32_t index_ = -1;
};

// A wall time with the zone it is read in.
struct Local {
  WallTime wall;
  Zone zone;

  // The instant of `wall` in `zone`, or in `here` when floating (tz::instant's rules).
  Instant instant(Zone here) const;

  auto operator<=>(const Local&) const = default;
};

// One point a calendar names: a whole day, or a wall time.
struct Moment {
  std::variant<Date, Local> value;

  bool is_date() const { return value.index() == 0; }
  // The date, or the date of the wall time (not of its instant).
  Date date() const;
  tz::MomentKey key(Zone here) const;
  // Both times: equal instants; else equal dates.
  bool names(const Moment& other, Zone here) const;

  bool operator==(const Moment&) const = default;
};

// When an event takes place.
struct Span {
  // From the day `start` up to, not including, `end`.
  struct AllDay {
    Date start;
    Date end;
    bool operator==(const AllDay&) const = default;
  };
  struct Timed {
    Local start;
    Local end;
    bool operator==(const Timed&) const = default;
  };
  std::variant<AllDay, Timed> value;

  bool is_all_day() const { return value.index() == 0; }
  struct Bounds bounds(Zone here) const;

  bool operator==(const Span&) const = default;
};

// A span placed on the time line.
struct Bounds {
  struct Days {
    int32_t start;  // day numbers, end exclusive
    int32_t end;
    bool operator==(const Days&) const = default;
  };
  struct Instants {
    Instant start;
    Instant end;
    bool operator==(const Instants&) const = default;
  };
  std::variant<Days, Instants> value;

  bool operator==(const Bounds&) const = default;
};

// When an alarm fires.
struct AlarmTrigger {
  struct MinutesBefore {
    int64_t minutes;  // negative: after the start
    bool operator==(const MinutesBefore&) const = default;
  };
  struct At {
    Instant instant;
    bool operator==(const At&) const = default;
  };
  std::variant<MinutesBefore, At> value;

  bool operator==(const AlarmTrigger&) const = default;
};

inline std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// Day counting, inline because recurrence expansion converts dates for every occurrence.
namespace civil {

constexpr int64_t days_from(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline constexpr int64_t kFirstDay = days_from(kFirstYear, 1, 1);
inline constexpr int64_t kLastDay = days_from(kLastYear, 12, 31);

}  // namespace civil

inline std::optional<Date> Date::from_days(int64_t days) {
  if (days < civil::kFirstDay || days > civil::kLastDay) return std::nullopt;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return Date{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

inline int64_t Date::days() const { return civil::days_from(year, month, day); }

inline Instant Instant::at_utc(const WallTime& wall) {
  return Instant{wall.date.days() * 86400 + wall.hour * 3600 + wall.minute * 60 + wall.second,
                 wall.nanosecond};
}

}  // namespace vorel::calendar::model

template <>
struct std::hash<vorel::calendar::model::Date> {
  std::size_t operator()(const vorel::calendar::model::Date& d) const noexcept {
    return std::hash<int64_t>{}(d.days());
  }
};
template <>
struct std::hash<vorel::calendar::model::Zone> {
  std::size_t operator()(const vorel::calendar::model::Zone& z) const noexcept {
    return std::hash<int32_t>{}(z.index());
  }
};
template <>
struct std::hash<vorel::calendar::model::Instant> {
  std::size_t operator()(const vorel::calendar::model::Instant& i) const noexcept {
    return vorel::calendar::model::hash_mix(std::hash<int64_t>{}(i.seconds), i.nanos);
  }
};
template <>
struct std::hash<vorel::calendar::model::Local> {
  std::size_t operator()(const vorel::calendar::model::Local& l) const noexcept {
    using vorel::calendar::model::hash_mix;
    std::size_t h = std::hash<vorel::calendar::model::Date>{}(l.wall.date);
    h = hash_mix(h, std::hash<int64_t>{}(l.wall.nanos_of_day()));
    return hash_mix(h, std::hash<vorel::calendar::model::Zone>{}(l.zone));
  }
};
template <>
struct std::hash<vorel::calendar::model::Moment> {
  std::size_t operator()(const vorel::calendar::model::Moment& m) const noexcept {
    using namespace vorel::calendar::model;
    if (const auto* d = std::get_if<Date>(&m.value)) return hash_mix(1, std::hash<Date>{}(*d));
    return hash_mix(2, std::hash<Local>{}(std::get<Local>(m.value)));
  }
};
template <>
struct std::hash<vorel::calendar::model::Bounds> {
  std::size_t operator()(const vorel::calendar::model::Bounds& b) const noexcept {
    using namespace vorel::calendar::model;
    if (const auto* d = std::get_if<Bounds::Days>(&b.value)) {
      return hash_mix(hash_mix(1, std::hash<int32_t>{}(d->start)), std::hash<int32_t>{}(d->end));
    }
    const auto& i = std::get<Bounds::Instants>(b.value);
    return hash_mix(hash_mix(2, std::hash<Instant>{}(i.start)), std::hash<Instant>{}(i.end));
  }
};
