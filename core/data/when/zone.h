// Time zones for reading local wall times: a fixed offset, or an IANA zone read from the
// system's zone database (the TZif files under TZDIR, else /usr/share/zoneinfo), which the
// system keeps up to date. Values are immutable and cheap to copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorel::when {

// When a POSIX TZ rule's yearly change happens: a day of the year and a local time on it.
struct PosixChange {
  enum class Day { Julian1, Julian0, MonthWeek } kind = Day::MonthWeek;
  int month = 0;  // MonthWeek: 1-12
  int week = 0;   // MonthWeek: 1-5, 5 meaning the last
  int day = 0;    // Julian1: 1-365, never counting 29 February; Julian0: 0-365; MonthWeek:
                  // weekday, Sunday 0
  int64_t time = 2 * 3600;  // seconds after the day's midnight; may be negative or past a day
};

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3") in parts.
struct PosixRule {
  int64_t std_offset = 0;  // seconds east
  bool has_dst = false;
  int64_t dst_offset = 0;
  PosixChange start;     // into daylight time, read in standard time
  PosixChange end;       // back, read in daylight time
  std::string std_name;  // the abbreviations, "<>" dropped: "CET", "-03"
  std::string dst_name;
};

// None when the text is not a rule.
std::optional<PosixRule> parse_posix(std::string_view text);
// The day (days since 1970-01-01) on which the change falls in `year`.
int64_t change_day(const PosixChange& change, int64_t year);

class Zone {
 public:
  // One offset (seconds east of UTC) for every moment.
  static Zone fixed(int32_t utc_offset);
  // An IANA zone ("Europe/Berlin") with its daylight-saving rules; none for a name the zone
  // database does not hold, or whose file cannot be read.
  static std::optional<Zone> named(std::string_view name);
  // A zone from a POSIX TZ rule alone ("<-05>5<-04>,M3.2.0,M11.1.0"), as a TZif footer gives
  // it; none when it does not read as one.
  static std::optional<Zone> posix(std::string_view rule);
  // A zone from the bytes of a TZif file (version 1 to 4); none when they are not a sound one.
  static std::optional<Zone> from_tzif(std::string_view data);

  // The offset in force at `moment` (unix seconds), in seconds east of UTC.
  int32_t offset_at(int64_t moment) const;
  // The offset in force at `moment` with the moments around it that share it: `offset_at` gives
  // `offset` for every moment from `from` up to but not including `until`.
  struct OffsetSpan {
    int32_t offset = 0;
    int64_t from = 0;
    int64_t until = 0;
  };
  OffsetSpan offset_span(int64_t moment) const;
  // The abbreviation in force at `moment` ("CET", "CEST", "-03"), as the zone file names it; a
  // fixed offset gives its offset in the same form ("+01", "+0530").
  std::string abbreviation_at(int64_t moment) const;
  // The moment at which clocks in the zone show `wall` (seconds since 1970-01-01 00:00 local).
  // A wall time that a forward change skips reads with the offset before the change (02:30 on
  // the night clocks jump from 02:00 to 03:00 is 03:30); one that a backward change repeats is
  // its first occurrence. None when the moment would not fit in 64 bits.
  std::optional<int64_t> moment_of(int64_t wall) const;

  struct Rules;

 private:
  explicit Zone(int32_t offset) : offset_(offset) {}
  explicit Zone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

  int32_t offset_ = 0;
  std::shared_ptr<const Rules> rules_;  // absent for a fixed offset
};

}  // namespace vorel::when
