// One RRULE as the program reads it, and the iterator that gives its instances as wall times.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/data/calendar/model/time.h"

namespace vorel::calendar::recur {

enum class Freq : uint8_t { Yearly, Monthly, Weekly, Daily, Hourly, Minutely, Secondly };

// A BYDAY entry: a weekday (0 Monday .. 6 Sunday) with an optional signed ordinal ("1MO", "-1FR").
struct WeekdayNum {
  uint8_t weekday = 0;
  int16_t ordinal = 0;  // 0: every such weekday
  bool operator==(const WeekdayNum&) const = default;
};

// The rule's parts other than UNTIL. Numeric lists are sorted without repeats; by_day keeps the
// rule's order.
struct RuleParts {
  Freq freq = Freq::Daily;
  uint16_t interval = 1;
  std::optional<uint32_t> count;
  uint8_t week_start = 0;  // Monday
  std::vector<int16_t> by_set_pos;
  std::vector<uint8_t> by_month;
  std::vector<int8_t> by_month_day;
  std::vector<int16_t> by_year_day;
  std::vector<int8_t> by_week_no;
  std::vector<WeekdayNum> by_day;
  std::vector<uint8_t> by_hour;
  std::vector<uint8_t> by_minute;
  std::vector<uint8_t> by_second;
  bool operator==(const RuleParts&) const = default;
};

// UNTIL as written: a date, a wall time read in the series' zone, or a UTC time.
struct Until {
  struct Date {
    model::Date date;
    bool operator==(const Date&) const = default;
  };
  struct Floating {
    model::WallTime wall;
    bool operator==(const Floating&) const = default;
  };
  struct Utc {
    model::WallTime wall;  // the UTC date and time
    bool operator==(const Utc&) const = default;
  };
  std::variant<Date, Floating, Utc> value;
  bool operator==(const Until&) const = default;
};

struct Rule {
  RuleParts rule;
  std::optional<Until> until;

  // None when the text does not read as a rule.
  static std::optional<Rule> parse(std::string_view text);
  bool operator==(const Rule&) const = default;
};

// An UNTIL value as a rule writes it: "%Y%m%d", "%Y%m%dT%H%M%S", or that followed by "Z" or "z".
std::optional<Until> read_until(std::string_view value);

// Reads the joined parts "FREQ=...;BYDAY=..." (names in upper case); the reason when refused.
std::expected<RuleParts, std::string> read_parts(std::string_view text);

// The instances of a rule from a start, as wall times in increasing order: none before the start,
// UNTIL inclusive, COUNT counted from the start. A start the rule does not produce is not an
// instance (the caller adds it). The work is bounded by `stop_after`: no period after it is
// generated, so a rule that never matches ends there.
class Instances {
 public:
  static std::expected<Instances, std::string> build(const RuleParts& rule, model::WallTime start,
                                                     std::optional<model::WallTime> until,
                                                     model::WallTime stop_after);
  // The next instance, or none at the end.
  std::optional<model::WallTime> next();
  // Whether the rule ended because it took too much work without reaching its end.
  bool exhausted() const { return exhausted_; }

 private:
  Instances() = default;
  bool fill();  // the next period's instances into ready_; false at the end
  void rebuild(int32_t year, int32_t month);
  bool day_kept(int32_t i) const;
  void time_set(int32_t hour, int32_t minute, int32_t second);

  RuleParts rule_;
  uint32_t interval_ = 1;
  int64_t start_ = 0;  // naive seconds (days * 86400 + second of day)
  uint32_t nanos_ = 0;
  std::optional<int64_t> until_;
  int64_t stop_after_ = 0;
  std::optional<int64_t> count_left_;
  bool done_ = false;
  bool exhausted_ = false;
  int64_t work_ = 0;

  // Sets of the BY parts, as bit masks.
  uint16_t months_ = 0;
  uint8_t weekdays_ = 0;
  std::vector<std::pair<uint8_t, int16_t>> nth_weekdays_;
  uint32_t month_days_ = 0;   // bit d for day d
  uint32_t nmonth_days_ = 0;  // bit d for day -d
  std::vector<int16_t> year_days_;
  uint32_t hours_ = 0;
  uint64_t minutes_ = 0;
  uint64_t seconds_ = 0;
  std::vector<int32_t> set_pos_;
  std::vector<int32_t> time_of_day_;  // seconds of day, sorted
  bool has_time_set_ = false;         // freq at or below daily: time_of_day_ is fixed

  // The position in the rule's own frame.
  int32_t year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, weekday_ = 0;

  // The year's masks, rebuilt when the year (and for nth weekdays the month) changes.
  int32_t last_year_ = INT32_MIN, last_month_ = 0;
  int32_t year_len_ = 0, next_year_len_ = 0, year_weekday_ = 0;
  int64_t year_ordinal_ = 0;  // days since 1970 of 1 January
  const uint8_t* month_mask_ = nullptr;
  const int8_t* month_day_mask_ = nullptr;
  const int8_t* nmonth_day_mask_ = nullptr;
  const int16_t* month_range_ = nullptr;
  std::vector<uint8_t> week_no_mask_;
  std::vector<uint8_t> nth_weekday_mask_;

  std::vector<int32_t> days_;  // kept day indexes of the period
  struct Ready {
    int64_t at;  // naive seconds
    model::Date date;
  };
  std::vector<Ready> ready_;  // the period's instances, in order
  std::size_t ready_next_ = 0;
};

}  // namespace vorel::calendar::recur
