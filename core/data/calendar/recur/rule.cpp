/*
 * Parses recurrence rule text into parts and walks a rule through time, giving its wall times in
 * ascending order. Rule::parse takes UNTIL out and hands the other known parts to read_parts,
 * which checks each value's range; Instances::build checks how the parts combine. build turns the
 * BY lists into bit masks and puts a cursor (year, month, day, hour, minute, second) at the start.
 * next() drains ready_ and calls fill() when it runs out; fill() expands one period at a time and
 * then moves the cursor on by the interval. Days inside fill() are indexes from 1 January of the
 * cursor's year, so rebuild() has to run when a step changes the year or month.
 */
#include "core/data/calendar/recur/rule.h"
#include "core/base/text/unicode.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <numeric>

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::WallTime;

constexpr int64_t kDay = 86400;

// Blanks around a rule's parts; a vertical tab or form feed is not one.
constexpr std::string_view kBlanks = " \t\r\n";

std::optional<int64_t> integer(std::string_view s) {
  s = text::trim_ascii(s, kBlanks);
  // std::from_chars takes a minus sign but not a plus, so "+5" needs its sign removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing characters such as "12x"; a number too big for int64_t comes
  // back through ec. Both give nullopt, as does an empty item.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<uint8_t> weekday_of(std::string_view s) {
  // The position is the weekday number, 0 for Monday, and must agree with weekday_of_days, since
  // the two are compared.
  static constexpr std::array<std::string_view, 7> kNames{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  const std::string name = text::ascii_upper(text::trim_ascii(s, kBlanks));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

template <class T>
std::expected<std::vector<T>, std::string> number_list(std::string_view name, std::string_view text,
                                                       int64_t low, int64_t high, bool no_zero) {
  std::vector<T> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string_view item =
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    // An empty item, as in "1,,2" or "1,", fails in integer() and so refuses the whole list.
    const auto value = integer(item);
    if (!value || *value < low || *value > high || (no_zero && *value == 0)) {
      return std::unexpected(std::string(name) + " value out of range: " +
                             std::string(text::trim_ascii(item, kBlanks)));
    }
    // The cast to the narrower T loses nothing as long as low and high fit in T, which the
    // callers' ranges do.
    out.push_back(static_cast<T>(*value));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes exactly eight digits, an upper-case T and six digits, as in "20250131T093000". Only the
// shape is checked here; a month 13 passes the digit test and is left to Date::from_ymd.
std::optional<WallTime> date_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const auto date = Date::from_ymd(num(0, 4), num(4, 2), num(6, 2));
  if (!date) return std::nullopt;
  return WallTime::from_fields(*date, num(9, 2), num(11, 2), num(13, 2));
}

std::optional<Date> date_only(std::string_view s) {
  if (s.size() != 8 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  return Date::from_ymd(num(0, 4), num(4, 2), num(6, 2));
}

}  // namespace

std::optional<Until> read_until(std::string_view value) {
  // A trailing Z marks UTC and needs a full date and time in front of it: "20250301Z" leaves eight
  // characters, which date_time refuses.
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) {
    const auto wall = date_time(value.substr(0, value.size() - 1));
    if (!wall) return std::nullopt;
    return Until{Until::Utc{*wall}};
  }
  if (const auto wall = date_time(value)) return Until{Until::Floating{*wall}};
  if (const auto date = date_only(value)) return Until{Until::Date{*date}};
  return std::nullopt;
}

namespace {

// Civil dates on day numbers since 1970-01-01, for the iterator's inner loops.
using model::civil::days_from;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t month_length(int64_t y, int64_t m) {
  static constexpr std::array<int32_t, 12> kLen{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLen[static_cast<std::size_t>(m - 1)];
}

int32_t weekday_of_days(int64_t days) {  // 0 Monday; 1970-01-01 was a Thursday
  // The second "+ 7) % 7" is for days before 1970, where % gives a negative result: day 0 gives 3
  // (Thursday) and day -4 gives 6 (Sunday).
  return static_cast<int32_t>(((days + 3) % 7 + 7) % 7);
}

// Unlike % and /, these round down for a negative a, as long as b is positive: -1 and 24 give a
// remainder of 23 and a quotient of -1. Times before 1970 and negative BYSETPOS values rely on
// this.
int64_t floor_mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }
int64_t floor_div(int64_t a, int64_t b) { return (a - floor_mod(a, b)) / b; }

// Per-day masks of a year of 365 or 366 days, with the first week of the next January after it.
struct YearMasks {
  std::array<uint8_t, 380> month{};
  std::array<int8_t, 380> month_day{};
  // The day counted from the month's end, -1 for its last day, so that a negative BYMONTHDAY is a
  // plain lookup.
  std::array<int8_t, 380> nmonth_day{};
  // Index of each month's first day, plus one closing entry, so month m covers range[m - 1] up to
  // but not including range[m].
  std::array<int16_t, 13> range{};
};

YearMasks make_masks(bool is_leap) {
  YearMasks m;
  int32_t i = 0;
  for (int32_t month = 1; month <= 12; ++month) {
    m.range[static_cast<std::size_t>(month - 1)] = static_cast<int16_t>(i);
    const int32_t len = month == 2 ? (is_leap ? 29 : 28) : month_length(2001, month);
    for (int32_t d = 1; d <= len; ++d, ++i) {
      m.month[static_cast<std::size_t>(i)] = static_cast<uint8_t>(month);
      m.month_day[static_cast<std::size_t>(i)] = static_cast<int8_t>(d);
      // In a 31-day month the 1st gives 1 - 31 - 1 = -31 and the 31st gives -1.
      m.nmonth_day[static_cast<std::size_t>(i)] = static_cast<int8_t>(d - len - 1);
    }
  }
  m.range[12] = static_cast<int16_t>(i);
  // A weekly period may begin in the last days of December and run up to six days past the year's
  // end; these entries keep its lookups inside the arrays.
  for (int32_t d = 1; i < 380; ++i, ++d) {  // the next January
    m.month[static_cast<std::size_t>(i)] = 1;
    m.month_day[static_cast<std::size_t>(i)] = static_cast<int8_t>(d);
    m.nmonth_day[static_cast<std::size_t>(i)] = static_cast<int8_t>(d - 32);
  }
  return m;
}

// The tables are built once and live until the program ends, so the raw pointers rebuild() takes
// into them stay valid when an Instances is moved or copied.
const YearMasks& masks(bool is_leap) {
  static const YearMasks kCommon = make_masks(false);
  static const YearMasks kLeap = make_masks(true);
  return is_leap ? kLeap : kCommon;
}

// The values of a BY part that a sub-daily frequency can reach from `start` in steps of
// `interval`; empty when none can.
std::vector<uint8_t> reachable(const std::vector<uint8_t>& values, int32_t start, uint32_t interval,
                               int32_t base) {
  // Steps of interval around a cycle of base visit just the values that differ from start by a
  // multiple of their gcd. From hour 10 with interval 6, g is 6 and hours 4, 10, 16 and 22 can be
  // reached.
  const int64_t g = std::gcd(static_cast<int64_t>(interval), static_cast<int64_t>(base));
  std::vector<uint8_t> out;
  for (const uint8_t v : values) {
    if (g == 1 || floor_mod(v - start, g) == 0) out.push_back(v);
  }
  return out;
}

// A set of small values as a bit mask.
template <class Mask, class T>
Mask bits(const std::vector<T>& values) {
  Mask m = 0;
  // Each value must be below the width of Mask; the callers pick widths that fit months, weekdays,
  // hours, minutes and seconds. An empty list gives 0, which later tests read as "no limit".
  for (const T v : values) m |= Mask{1} << v;
  return m;
}

// The next value after `value` reached in steps of `interval` that is in `set`, and how many
// times the count wrapped past `base` on the way.
std::pair<int32_t, int32_t> next_in(int32_t value, uint64_t set, uint32_t interval, int32_t base) {
  int32_t carried = 0;
  // The positions repeat after at most base steps, so the loop needs no more than that. From hour
  // 22 with interval 5, the first step is 27: one wrap and hour 3.
  for (int32_t n = 0; n < base; ++n) {
    value += static_cast<int32_t>(interval);
    carried += value / base;
    value %= base;
    if ((set >> value) & 1u) return {carried, value};
  }
  return {carried, value};  // not reached: the set holds only reachable values
}

// Enough inner-loop work for any sensible rule; past it the rule ends, so none can hang.
constexpr int64_t kWorkLimit = 1 << 24;

}  // namespace

std::expected<RuleParts, std::string> read_parts(std::string_view text) {
  RuleParts out;
  bool has_freq = false;
  std::size_t from = 0;
  // from is set to size + 1 after the last part, which ends the loop; an empty text goes round
  // once and then fails for want of FREQ.
  while (from <= text.size()) {
    const std::size_t semi = text.find(';', from);
    const std::string_view part =
        text.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    from = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    const std::size_t eq = part.find('=');
    // A part with no '=' is skipped, so a trailing or doubled semicolon does no harm.
    if (eq == std::string_view::npos) continue;
    const std::string name = text::ascii_upper(text::trim_ascii(part.substr(0, eq), kBlanks));
    const std::string_view value = text::trim_ascii(part.substr(eq + 1), kBlanks);
    if (value.empty()) return std::unexpected("empty value of " + name);
    if (name == "FREQ") {
      // The index found here is cast straight to Freq, so this order must match the enum's, and
      // build() and fill() compare frequencies with < and >= on the same order from coarse to
      // fine.
      static constexpr std::array<std::string_view, 7> kFreqs{
          "YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"};
      const std::string v = text::ascii_upper(value);
      const auto it = std::find(kFreqs.begin(), kFreqs.end(), v);
      if (it == kFreqs.end()) return std::unexpected("unknown frequency " + std::string(value));
      out.freq = static_cast<Freq>(it - kFreqs.begin());
      has_freq = true;
    } else if (name == "INTERVAL") {
      const auto v = integer(value);
      if (!v || *v < 0 || *v > 65535) return std::unexpected("bad INTERVAL " + std::string(value));
      out.interval = static_cast<uint16_t>(*v);
    } else if (name == "COUNT") {
      const auto v = integer(value);
      if (!v || *v < 0 || *v > UINT32_MAX)
        return std::unexpected("bad COUNT " + std::string(value));
      // COUNT=0 is accepted and differs from no COUNT: emit in fill() then stops at the first
      // instance.
      out.count = static_cast<uint32_t>(*v);
    } else if (name == "WKST") {
      const auto v = weekday_of(value);
      if (!v) return std::unexpected("bad WKST " + std::string(value));
      out.week_start = *v;
    } else if (name == "BYDAY") {
      // A repeated BYDAY replaces the earlier one, as take does for the other lists.
      out.by_day.clear();
      std::size_t at = 0;
      while (true) {
        const std::size_t comma = value.find(',', at);
        std::string_view item = text::trim_ascii(
            value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at),
            kBlanks);
        if (item.size() < 2) return std::unexpected("bad BYDAY " + std::string(value));
        // The last two characters are the weekday and what stands before them is the ordinal:
        // "-1FR" gives -1 and Friday, while plain "FR" keeps ordinal 0.
        const auto day = weekday_of(item.substr(item.size() - 2));
        int64_t ordinal = 0;
        if (item.size() > 2) {
          const auto n = integer(item.substr(0, item.size() - 2));
          if (!n || *n == 0 || *n < -53 || *n > 53)
            ordinal = 100;
          else
            ordinal = *n;
        }
        if (!day || ordinal == 100) return std::unexpected("bad BYDAY " + std::string(value));
        out.by_day.push_back(WeekdayNum{*day, static_cast<int16_t>(ordinal)});
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    } else {
      std::expected<void, std::string> ok;
      const auto take = [&](auto& field, auto list) {
        if (!list) {
          ok = std::unexpected(list.error());
        } else {
          field = std::move(*list);
        }
      };
      if (name == "BYSETPOS") {
        take(out.by_set_pos, number_list<int16_t>(name, value, -366, 366, true));
      } else if (name == "BYMONTH") {
        take(out.by_month, number_list<uint8_t>(name, value, 1, 12, false));
      } else if (name == "BYMONTHDAY") {
        take(out.by_month_day, number_list<int8_t>(name, value, -31, 31, true));
      } else if (name == "BYYEARDAY") {
        take(out.by_year_day, number_list<int16_t>(name, value, -366, 366, true));
      } else if (name == "BYWEEKNO") {
        take(out.by_week_no, number_list<int8_t>(name, value, -53, 53, true));
      } else if (name == "BYHOUR") {
        take(out.by_hour, number_list<uint8_t>(name, value, 0, 23, false));
      } else if (name == "BYMINUTE") {
        take(out.by_minute, number_list<uint8_t>(name, value, 0, 59, false));
      } else if (name == "BYSECOND") {
        take(out.by_second, number_list<uint8_t>(name, value, 0, 59, false));
      } else {
        // UNTIL also ends up here, because RuleParts does not hold it; Rule::parse removes it
        // before calling.
        return std::unexpected("unknown part " + name);
      }
      if (!ok) return std::unexpected(ok.error());
    }
  }
  if (!has_freq) return std::unexpected(std::string("no FREQ"));
  return out;
}

std::optional<Rule> Rule::parse(std::string_view text) {
  text = text::trim_ascii(text, kBlanks);
  if (text.size() > 5 && text.starts_with("RRULE:")) text.remove_prefix(6);
  static constexpr std::array<std::string_view, 13> kKept{
      "FREQ",      "INTERVAL", "COUNT", "WKST",   "BYSETPOS", "BYMONTH", "BYMONTHDAY",
      "BYYEARDAY", "BYWEEKNO", "BYDAY", "BYHOUR", "BYMINUTE", "BYSECOND"};
  std::string joined;
  std::optional<Until> until;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t semi = text.find(';', from);
    const std::string_view part =
        text.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    from = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = text::ascii_upper(text::trim_ascii(part.substr(0, eq), kBlanks));
    const std::string_view value = text::trim_ascii(part.substr(eq + 1), kBlanks);
    if (name == "UNTIL") {
      until = read_until(value);
      if (!until) return std::nullopt;
    } else if (std::find(kKept.begin(), kKept.end(), name) != kKept.end()) {
      if (!joined.empty()) joined += ';';
      joined += name;
      joined += '=';
      joined += value;
    }
  }
  auto parts = read_parts(joined);
  if (!parts) return std::nullopt;
  return Rule{std::move(*parts), until};
}

// Checks the combinations read_parts cannot judge part by part, fills in what the rule leaves to
// the start, and readies the first period. No instance is worked out until next() is called.
std::expected<Instances, std::string> Instances::build(const RuleParts& rule, WallTime start,
                                                       std::optional<WallTime> until,
                                                       WallTime stop_after) {
  const Freq f = rule.freq;
  if (!rule.by_week_no.empty() && f != Freq::Yearly) {
    return std::unexpected(std::string("BYWEEKNO is only for YEARLY rules"));
  }
  if (!rule.by_year_day.empty() && (f == Freq::Monthly || f == Freq::Weekly || f == Freq::Daily)) {
    return std::unexpected(std::string("BYYEARDAY is not for MONTHLY, WEEKLY or DAILY rules"));
  }
  if (!rule.by_month_day.empty() && f == Freq::Weekly) {
    return std::unexpected(std::string("BYMONTHDAY is not for WEEKLY rules"));
  }
  for (const auto& d : rule.by_day) {
    if (d.ordinal == 0) continue;
    if (f != Freq::Monthly && f != Freq::Yearly) {
      return std::unexpected(std::string("numbered BYDAY is only for MONTHLY and YEARLY rules"));
    }
    if (f == Freq::Yearly && !rule.by_week_no.empty()) {
      return std::unexpected(std::string("numbered BYDAY does not go with BYWEEKNO"));
    }
    // A month holds at most five of any weekday, so a larger ordinal could not match.
    if (f == Freq::Monthly && (d.ordinal > 5 || d.ordinal < -5)) {
      return std::unexpected(std::string("BYDAY ordinal out of range for a MONTHLY rule"));
    }
  }

  Instances it;
  it.rule_ = rule;
  // INTERVAL=0 counts as 1; a step of 0 would leave the cursor on the same period and make fill()
  // divide by zero.
  it.interval_ = rule.interval == 0 ? 1 : rule.interval;
  const int64_t start_days = start.date.days();
  // start_, until_ and stop_after_ are whole seconds on the wall clock, counted from 1970-01-01
  // with no time zone applied. The start's nanoseconds are kept apart and put back by next().
  it.start_ = start_days * kDay + start.hour * 3600 + start.minute * 60 + start.second;
  it.nanos_ = start.nanosecond;
  if (until) {
    it.until_ = until->date.days() * kDay + until->hour * 3600 + until->minute * 60 + until->second;
  }
  it.stop_after_ = stop_after.date.days() * kDay + stop_after.nanos_of_day() / 1000000000;
  if (rule.count) it.count_left_ = *rule.count;
  it.year_ = start.date.year;
  it.month_ = start.date.month;
  it.day_ = start.date.day;
  it.hour_ = start.hour;
  it.minute_ = start.minute;
  it.second_ = start.second;
  it.weekday_ = weekday_of_days(start_days);

  // A rule that names no day repeats on the start's day.
  std::vector<uint8_t> by_month = rule.by_month;
  std::vector<int8_t> by_month_day = rule.by_month_day;
  std::vector<uint8_t> plain_days;
  // Plain weekdays go into a bit mask; numbered ones need a period to count in, so they are kept
  // as pairs that rebuild() turns into days.
  for (const auto& d : rule.by_day) {
    if (d.ordinal == 0) {
      plain_days.push_back(d.weekday);
    } else {
      it.nth_weekdays_.emplace_back(d.weekday, d.ordinal);
    }
  }
  if (rule.by_week_no.empty() && rule.by_year_day.empty() && rule.by_month_day.empty() &&
      rule.by_day.empty()) {
    // A yearly rule with no BY day part that starts on 10 March gets month 3 and day 10; with
    // BYMONTH=6 it gets 10 June. These go into the masks, not into rule_. A day the month lacks,
    // such as the 31st in April, matches nothing and that period stays empty.
    if (f == Freq::Yearly) {
      if (by_month.empty()) by_month.push_back(start.date.month);
      by_month_day.push_back(static_cast<int8_t>(start.date.day));
    } else if (f == Freq::Monthly) {
      by_month_day.push_back(static_cast<int8_t>(start.date.day));
    } else if (f == Freq::Weekly) {
      plain_days.push_back(static_cast<uint8_t>(it.weekday_));
    }
  }
  it.months_ = bits<uint16_t>(by_month);
  it.weekdays_ = bits<uint8_t>(plain_days);
  for (const int8_t d : by_month_day) {
    // Negative days are stored by their distance from the end, -1 as bit 1 and -31 as bit 31,
    // which is why the shifted one is unsigned.
    if (d > 0) {
      it.month_days_ |= 1u << d;
    } else {
      it.nmonth_days_ |= 1u << -d;
    }
  }
  it.year_days_ = rule.by_year_day;
  it.set_pos_.assign(rule.by_set_pos.begin(), rule.by_set_pos.end());

  std::vector<uint8_t> hours = rule.by_hour, minutes = rule.by_minute, seconds = rule.by_second;
  // Units finer than the frequency that the rule does not name come from the start. The
  // frequency's own unit and the coarser ones stay empty, which means no limit.
  if (hours.empty() && f < Freq::Hourly) hours.push_back(start.hour);
  if (minutes.empty() && f < Freq::Minutely) minutes.push_back(start.minute);
  if (seconds.empty() && f < Freq::Secondly) seconds.push_back(start.second);
  // Only the frequency's own unit is narrowed to what its steps can reach; next_in depends on this
  // to find a value.
  if (f == Freq::Hourly && !hours.empty()) hours = reachable(hours, start.hour, it.interval_, 24);
  if (f == Freq::Minutely && !minutes.empty()) {
    minutes = reachable(minutes, start.minute, it.interval_, 60);
  }
  if (f == Freq::Secondly && !seconds.empty()) {
    seconds = reachable(seconds, start.second, it.interval_, 60);
  }
  // A BY part that was given but has nothing left would turn into mask 0 and be read as "no
  // limit", so the rule is refused instead.
  if ((!rule.by_hour.empty() && hours.empty()) || (!rule.by_minute.empty() && minutes.empty()) ||
      (!rule.by_second.empty() && seconds.empty())) {
    return std::unexpected(std::string("the BY parts cannot be reached at this interval"));
  }
  it.hours_ = bits<uint32_t>(hours);
  it.minutes_ = bits<uint64_t>(minutes);
  it.seconds_ = bits<uint64_t>(seconds);

  // For daily and coarser rules the times are the same on each day, so the full product of hours,
  // minutes and seconds is built once here.
  if (f < Freq::Hourly) {
    it.has_time_set_ = true;
    for (const uint8_t h : hours) {
      for (const uint8_t m : minutes) {
        for (const uint8_t s : seconds) it.time_of_day_.push_back(h * 3600 + m * 60 + s);
      }
    }
    // fill() indexes this list for BYSETPOS and stops at the first time past UNTIL, so it has to
    // be ascending.
    std::sort(it.time_of_day_.begin(), it.time_of_day_.end());
  } else if ((it.hours_ != 0 && !((it.hours_ >> it.hour_) & 1u)) ||
             (f >= Freq::Minutely && it.minutes_ != 0 && !((it.minutes_ >> it.minute_) & 1u)) ||
             (f >= Freq::Secondly && it.seconds_ != 0 && !((it.seconds_ >> it.second_) & 1u))) {
    it.time_of_day_.clear();  // the start's own hour is not one of the rule's
  } else {
    it.time_set(it.hour_, it.minute_, it.second_);
  }
  // Must come after the masks and nth_weekdays_ are set, since rebuild() reads them to mark the
  // year's days.
  it.rebuild(it.year_, it.month_);
  return it;
}

void Instances::time_set(int32_t hour, int32_t minute, int32_t second) {
  time_of_day_.clear();
  const auto each = [](uint64_t mask, auto&& fn) {
    // Going through the bits from low to high gives the times in ascending order. Minutes and
    // seconds fit in the 64 bits.
    for (int32_t v = 0; v < 64; ++v) {
      if ((mask >> v) & 1u) fn(v);
    }
  };
  if (rule_.freq == Freq::Hourly) {
    each(minutes_, [&](int32_t m) {
      each(seconds_, [&](int32_t s) { time_of_day_.push_back(hour * 3600 + m * 60 + s); });
    });
  } else if (rule_.freq == Freq::Minutely) {
    each(seconds_, [&](int32_t s) { time_of_day_.push_back(hour * 3600 + minute * 60 + s); });
  } else {
    time_of_day_.push_back(hour * 3600 + minute * 60 + second);
  }
}

// Refreshes what depends on the cursor's year, then what depends on its month. Each half is
// skipped when its key has not changed, so calling it again for the same month costs little.
void Instances::rebuild(int32_t year, int32_t month) {
  const uint8_t wkst = rule_.week_start;
  if (year != last_year_) {
    const bool is_leap = leap(year);
    year_len_ = is_leap ? 366 : 365;
    next_year_len_ = leap(static_cast<int64_t>(year) + 1) ? 366 : 365;
    year_ordinal_ = days_from(year, 1, 1);
    year_weekday_ = weekday_of_days(year_ordinal_);
    const YearMasks& m = masks(is_leap);
    month_mask_ = m.month.data();
    month_day_mask_ = m.month_day.data();
    nmonth_day_mask_ = m.nmonth_day.data();
    month_range_ = m.range.data();
    if (!rule_.by_week_no.empty()) {
      // The 14 extra entries take the overrun of a week that begins in late December.
      week_no_mask_.assign(static_cast<std::size_t>(year_len_) + 14, 0);
      const auto wday = [&](int32_t i) { return (year_weekday_ + i) % 7; };
      // Index of the year's first week-start day. 2025 begins on a Wednesday (2), so with weeks
      // from Monday this is 7 - 2 + 0 = 5, which is 6 January.
      const int32_t first_wkst = static_cast<int32_t>(floor_mod(7 - year_weekday_ + wkst, 7));
      int32_t no1 = first_wkst;
      int32_t week_year_len = 0;
      // Week 1 is the first with at least four days in the year. With the first week start at
      // index 4 or later, the days before it are enough, so week 1 holds 1 January and is marked
      // from index 0; its days in the old year add to the length. For 2025 that is 365 + 2 = 367
      // days, or 52 weeks.
      if (no1 >= 4) {
        no1 = 0;
        week_year_len = year_len_ + static_cast<int32_t>(floor_mod(year_weekday_ - wkst, 7));
      } else {
        week_year_len = year_len_ - no1;
      }
      // A remainder of four or more days makes one more week.
      const int32_t weeks = week_year_len / 7 + (week_year_len % 7) / 4;
      const auto mark_week = [&](int32_t i) {
        for (int32_t j = 0; j < 7; ++j) {
          week_no_mask_[static_cast<std::size_t>(i)] = 1;
          ++i;
          // Stops at the next week start, so a week 1 cut short by the year's beginning marks just
          // its days in this year: in 2025, indexes 0 to 4.
          if (wday(i) == wkst) break;
        }
      };
      const auto& list = rule_.by_week_no;
      for (const int8_t week : list) {
        int32_t n = week;
        // -1 becomes the last week. Week 53 in a year of 52 weeks is skipped by the next test.
        if (n < 0) n += weeks + 1;
        if (!(n > 0 && n <= weeks)) continue;
        int32_t i = no1;
        if (n > 1) {
          i = no1 + (n - 1) * 7;
          // Week 1 was cut at index 0, so the later weeks begin earlier than whole sevens from
          // there. In 2025 week 2 is 7 - (7 - 5) = 5, again 6 January.
          if (no1 != first_wkst) i -= 7 - first_wkst;
        }
        mark_week(i);
      }
      if (std::find(list.begin(), list.end(), 1) != list.end()) {
        // Week 1 of the next year may begin in this one.
        int32_t i = no1 + weeks * 7;
        if (no1 != first_wkst) i -= 7 - first_wkst;
        if (i < year_len_) mark_week(i);
      }
      if (no1 != 0) {
        // The days before week 1 belong to the last week of the year before.
        int32_t last_weeks = -1;
        if (std::find(list.begin(), list.end(), -1) == list.end()) {
          const int32_t last_weekday = weekday_of_days(days_from(year - 1, 1, 1));
          int32_t last_no1 = static_cast<int32_t>(floor_mod(7 - last_weekday + wkst, 7));
          const int32_t last_len = leap(static_cast<int64_t>(year) - 1) ? 366 : 365;
          if (last_no1 >= 4) {
            last_no1 = 0;
            // For 2021 the year before begins on a Wednesday and has 366 days: (366 + 2) % 7 is 4,
            // which adds one week. BYWEEKNO=53 then also marks 1 to 3 January 2021.
            last_weeks = 52 + static_cast<int32_t>(
                                  floor_mod(last_len + floor_mod(last_weekday - wkst, 7), 7)) /
                                  4;
          } else {
            last_weeks = 52 + ((year_len_ - no1) % 7) / 4;
          }
        }
        if (std::find(list.begin(), list.end(), last_weeks) != list.end()) {
          for (int32_t i = 0; i < no1; ++i) week_no_mask_[static_cast<std::size_t>(i)] = 1;
        }
      }
    }
  }
  if (!nth_weekdays_.empty() && (month != last_month_ || year != last_year_)) {
    std::vector<std::pair<int32_t, int32_t>> ranges;
    // The range decides what an ordinal counts in: each named month for a yearly rule with
    // BYMONTH, the whole year without it, and the cursor's month for a monthly rule. So 20MO in a
    // yearly rule alone is the year's 20th Monday.
    if (rule_.freq == Freq::Yearly) {
      if (months_ != 0) {
        for (int32_t m = 1; m <= 12; ++m) {
          if ((months_ >> m) & 1u) ranges.emplace_back(month_range_[m - 1], month_range_[m]);
        }
      } else {
        ranges.emplace_back(0, year_len_);
      }
    } else if (rule_.freq == Freq::Monthly) {
      ranges.emplace_back(month_range_[month - 1], month_range_[month]);
    }
    nth_weekday_mask_.assign(static_cast<std::size_t>(year_len_), 0);
    for (auto [first, last] : ranges) {
      last -= 1;
      for (const auto& [wday, n] : nth_weekdays_) {
        int64_t i = 0;
        if (n < 0) {
          // Counts whole weeks back from the last day, then steps back to the weekday. -1MO in
          // January 2025 begins at index 30, a Friday, and goes back 4 to index 26, the 27th.
          // floor_mod is needed because a large negative ordinal can take i below 0.
          i = last + (n + 1) * 7;
          i -= floor_mod(floor_mod(year_weekday_ + i, 7) - wday, 7);
        } else {
          // The same going forward: 2MO in January 2025 begins at index 7, a Wednesday, and moves
          // on 5 to index 12, the 13th.
          i = first + (n - 1) * 7;
          i += floor_mod(7 - floor_mod(year_weekday_ + i, 7) + wday, 7);
        }
        // An ordinal the range does not have, such as a fifth Monday in a month with four, lands
        // outside it and marks nothing.
        if (first <= i && i <= last) nth_weekday_mask_[static_cast<std::size_t>(i)] = 1;
      }
    }
  }
  // Set only at the end, as both tests above compare with the old values. date_of in fill() also
  // reads last_year_ as the year the masks belong to.
  last_year_ = year;
  last_month_ = month;
}

// The kinds of BY part narrow each other, so a day must pass each one present, while the values
// inside one part are alternatives.
bool Instances::day_kept(int32_t i) const {
  const auto u = static_cast<std::size_t>(i);
  if (months_ != 0 && !((months_ >> month_mask_[u]) & 1u)) return false;
  if (!rule_.by_week_no.empty() && !week_no_mask_[u]) return false;
  if (!nth_weekdays_.empty() || weekdays_ != 0) {
    // BYDAY entries each add days: a plain weekday or a numbered one.
    const bool plain = ((weekdays_ >> ((year_weekday_ + i) % 7)) & 1u) != 0;
    // nth_weekday_mask_ is only year_len_ long, unlike the month masks, so the index is tested
    // first.
    const bool numbered = !nth_weekdays_.empty() && i < year_len_ && nth_weekday_mask_[u];
    if (!plain && !numbered) return false;
  }
  if (month_days_ != 0 || nmonth_days_ != 0) {
    if (!((month_days_ >> month_day_mask_[u]) & 1u) &&
        !((nmonth_days_ >> -nmonth_day_mask_[u]) & 1u)) {
      return false;
    }
  }
  if (!year_days_.empty()) {
    int32_t pos = 0, neg = 0;
    if (i < year_len_) {
      // The day is matched counted from both ends: in a 365-day year, 1 January is 1 and -365, and
      // 31 December is 365 and -1.
      pos = i + 1;
      neg = i - year_len_;
    } else {
      pos = i + 1 - year_len_;
      neg = i - year_len_ - next_year_len_;
    }
    const bool hit = std::any_of(year_days_.begin(), year_days_.end(),
                                 [&](int16_t d) { return d == pos || d == neg; });
    if (!hit) return false;
  }
  return true;
}

// One loop on purpose: each period goes through the rule's parts in the order RFC 5545 applies
// them, and the parts share the period's state.
// NOLINTNEXTLINE(readability-function-size)
bool Instances::fill() {
  ready_.clear();
  ready_next_ = 0;
  const Freq f = rule_.freq;
  while (!done_) {
    // The period's first day; nothing after `stop_after` is ever needed.
    int32_t first = 0, end = 0;
    // Index of the cursor's day in its year; right only while year_ordinal_ belongs to year_,
    // which the rebuild() calls below keep true.
    const int64_t today = days_from(year_, month_, day_) - year_ordinal_;
    if (f == Freq::Yearly) {
      first = 0;
      end = year_len_;
    } else if (f == Freq::Monthly) {
      first = month_range_[month_ - 1];
      end = month_range_[month_];
    } else if (f == Freq::Weekly) {
      first = static_cast<int32_t>(today);
      end = first;
      // The week ends before the next week start, so the first one may be short: a Wednesday start
      // with weeks from Monday covers five days.
      for (int32_t j = 0; j < 7; ++j) {
        ++end;
        if ((year_weekday_ + end) % 7 == rule_.week_start) break;
      }
    } else {
      first = static_cast<int32_t>(today);
      end = first + 1;
    }
    // No instance of the period comes before its first day (its hour, minute, second for the
    // frequencies below a day).
    int64_t period_start = (year_ordinal_ + first) * kDay;
    if (f >= Freq::Hourly) period_start += hour_ * 3600;
    if (f >= Freq::Minutely) period_start += minute_ * 60;
    if (f >= Freq::Secondly) period_start += second_;
    if (period_start > stop_after_ || (until_ && period_start > *until_)) {
      done_ = true;
      break;
    }
    if (++work_ > kWorkLimit) {
      // exhausted_ tells an end forced by the limit from an ordinary end of the rule.
      done_ = true;
      exhausted_ = true;
      break;
    }

    days_.clear();
    // Below a day the period has a single day, so for those frequencies this means the whole day
    // is out and its remaining steps can be jumped over.
    bool filtered = false;
    for (int32_t i = first; i < end; ++i) {
      if (day_kept(i)) {
        days_.push_back(i);
      } else {
        filtered = true;
      }
    }
    work_ += end - first;

    // The civil date of a day of the period, read from the year's masks while they are this
    // period's (the step to the next period may rebuild them).
    const auto date_of = [&](int32_t i) {
      const auto u = static_cast<std::size_t>(i);
      return model::Date{last_year_ + (i >= year_len_ ? 1 : 0), month_mask_[u],
                         static_cast<uint8_t>(month_day_mask_[u])};
    };
    const auto emit = [&](int64_t res, int32_t day) {
      // An instance exactly at UNTIL is kept. Instances arrive in ascending order, so the first
      // one past it ends the rule.
      if (until_ && res > *until_) {
        done_ = true;
        return false;
      }
      // Candidates before the start are passed over without using up COUNT. The start itself is
      // given only if it fits the rule.
      if (res >= start_) {
        if (count_left_) {
          if (*count_left_ == 0) {
            done_ = true;
            return false;
          }
          --*count_left_;
        }
        ready_.push_back(Ready{res, date_of(day)});
      }
      return true;
    };
    const int64_t n_times = static_cast<int64_t>(time_of_day_.size());
    if (!set_pos_.empty() && n_times > 0) {
      std::vector<std::pair<int64_t, int32_t>> picked;  // instant and day
      const int64_t n_days = static_cast<int64_t>(days_.size());
      for (const int32_t pos : set_pos_) {
        // Positions count through the period's days, and each day's times, from 0, or back from
        // -1. With two times a day, 3 becomes p = 2, the second day's first time; -1 gives day -1
        // and time 1, the last time of the last day. Candidates before the start are counted too.
        const int64_t p = pos < 0 ? pos : pos - 1;
        int64_t day_pos = floor_div(p, n_times);
        const int64_t time_pos = floor_mod(p, n_times);
        if (day_pos < 0) day_pos += n_days;
        if (day_pos < 0 || day_pos >= n_days) continue;
        const int32_t day = days_[static_cast<std::size_t>(day_pos)];
        const int64_t res =
            (year_ordinal_ + day) * kDay + time_of_day_[static_cast<std::size_t>(time_pos)];
        // Two positions can mean the same instant, as 1 and -1 do in a period with one candidate;
        // it must not be given twice or counted twice.
        if (std::find_if(picked.begin(), picked.end(),
                         [&](const auto& seen) { return seen.first == res; }) == picked.end()) {
          picked.emplace_back(res, day);
        }
      }
      // Negative positions do not come in time order, and emit needs that order for UNTIL and
      // COUNT.
      std::sort(picked.begin(), picked.end());
      for (const auto& [res, day] : picked) {
        if (!emit(res, day)) break;
      }
    } else {
      for (const int32_t i : days_) {
        const int64_t base = (year_ordinal_ + i) * kDay;
        bool go = true;
        for (const int32_t t : time_of_day_) {
          go = emit(base + t, i);
          if (!go) break;
        }
        if (!go) break;
      }
    }
    if (done_) break;

    // The next period.
    bool fix_day = false;
    const int32_t step = static_cast<int32_t>(interval_);
    switch (f) {
      case Freq::Yearly:
        year_ += step;
        rebuild(year_, month_);
        break;
      case Freq::Monthly: {
        int32_t m = month_ + step;
        if (m > 12) {
          // The "- 1" keeps December in its own year: 24 gives one year and month 12. November
          // plus 14 is 25, which gives two years and month 1.
          year_ += (m - 1) / 12;
          m = (m - 1) % 12 + 1;
        }
        month_ = m;
        rebuild(year_, month_);
        break;
      }
      case Freq::Weekly:
        // Goes back to the beginning of the current week, then forward by whole weeks. From a
        // Wednesday (2) with weeks from Sunday (6) that is -3 + 7 = 4 days. At most 6 days are
        // taken off and at least 7 added, so day_ stays above 0.
        if (rule_.week_start > weekday_) {
          day_ += -(weekday_ + 1 + (6 - rule_.week_start)) + step * 7;
        } else {
          day_ += -(weekday_ - rule_.week_start) + step * 7;
        }
        weekday_ = rule_.week_start;
        fix_day = true;
        break;
      case Freq::Daily:
        day_ += step;
        fix_day = true;
        break;
      case Freq::Hourly: {
        // Moves to the last step inside the day, so the next one crosses midnight without changing
        // the rhythm: from hour 10 with step 4 this goes to 22, and the next step is hour 2.
        if (filtered) hour_ += ((23 - hour_) / step) * step;
        int32_t days = 0;
        if (!rule_.by_hour.empty()) {
          std::tie(days, hour_) = next_in(hour_, hours_, interval_, 24);
        } else {
          days = (hour_ + step) / 24;
          hour_ = (hour_ + step) % 24;
        }
        if (days != 0) {
          day_ += days;
          fix_day = true;
        }
        time_set(hour_, minute_, second_);
        break;
      }
      case Freq::Minutely: {
        // 1439 is the last minute of the day. minute_ may pass 59 here until the loop carries it:
        // 22:30 with step 20 becomes minute 110, and the next step gives 00:10 on the following
        // day.
        if (filtered) minute_ += ((1439 - (hour_ * 60 + minute_)) / step) * step;
        bool valid = false;
        // After this many steps the times of day repeat, so if no hour has matched by then, none
        // will.
        const int32_t tries = 1440 / static_cast<int32_t>(std::gcd(step, 1440));
        for (int32_t j = 0; j < tries; ++j) {
          int32_t hours = 0;
          if (!rule_.by_minute.empty()) {
            std::tie(hours, minute_) = next_in(minute_, minutes_, interval_, 60);
          } else {
            hours = (minute_ + step) / 60;
            minute_ = (minute_ + step) % 60;
          }
          const int32_t carry = (hour_ + hours) / 24;
          hour_ = (hour_ + hours) % 24;
          if (carry != 0) {
            day_ += carry;
            fix_day = true;
            filtered = false;
          }
          if (hours_ == 0 || ((hours_ >> hour_) & 1u)) {
            valid = true;
            break;
          }
        }
        // These steps are charged to the work limit at one unit for 64.
        work_ += tries / 64;
        // Stops later periods only; instances already in ready_ from this period are still
        // returned.
        if (!valid) done_ = true;
        time_set(hour_, minute_, second_);
        break;
      }
      case Freq::Secondly: {
        if (filtered) {
          // The same jump in seconds, 86399 being the day's last; second_ may pass 59 until the
          // loop below carries it.
          second_ += ((86399 - (hour_ * 3600 + minute_ * 60 + second_)) / step) * step;
        }
        bool valid = false;
        const int32_t tries = 86400 / static_cast<int32_t>(std::gcd(step, 86400));
        int32_t j = 0;
        for (; j < tries; ++j) {
          int32_t minutes = 0;
          if (!rule_.by_second.empty()) {
            std::tie(minutes, second_) = next_in(second_, seconds_, interval_, 60);
          } else {
            minutes = (second_ + step) / 60;
            second_ = (second_ + step) % 60;
          }
          const int32_t carry_h = (minute_ + minutes) / 60;
          minute_ = (minute_ + minutes) % 60;
          if (carry_h != 0) {
            hour_ += carry_h;
            const int32_t carry_d = hour_ / 24;
            hour_ %= 24;
            if (carry_d != 0) {
              day_ += carry_d;
              fix_day = true;
            }
          }
          // Steps can land on an hour or minute the rule leaves out, so all three units are tested
          // before the cursor is accepted.
          if ((hours_ == 0 || ((hours_ >> hour_) & 1u)) &&
              (minutes_ == 0 || ((minutes_ >> minute_) & 1u)) &&
              (seconds_ == 0 || ((seconds_ >> second_) & 1u))) {
            valid = true;
            break;
          }
        }
        work_ += j / 64;
        if (!valid) done_ = true;
        time_set(hour_, minute_, second_);
        break;
      }
    }
    // Each month has at least 28 days, so a smaller day_ needs no check.
    if (fix_day && day_ > 28) {
      int32_t len = month_length(year_, month_);
      if (day_ > len) {
        // A long step can cross several months: 31 January 2025 plus 40 days is day 71, then 40 in
        // February, then 12 in March.
        while (day_ > len) {
          day_ -= len;
          if (++month_ == 13) {
            month_ = 1;
            ++year_;
          }
          len = month_length(year_, month_);
        }
        // Needed only when the month changed; within a month the year's masks still hold.
        rebuild(year_, month_);
      }
    }
    if (year_ > model::kLastYear - 1) done_ = true;
    if (!ready_.empty()) return true;
  }
  return !ready_.empty();
}

std::optional<WallTime> Instances::next() {
  if (ready_next_ >= ready_.size() && !fill()) return std::nullopt;
  const Ready ready = ready_[ready_next_++];
  // Rounds down, so an instant before 1970 gets the right day: -1 is day -1 at second 86399.
  const int64_t days = floor_div(ready.at, kDay);
  const int64_t sod = ready.at - days * kDay;
  if (days < model::kEarliestInstant.seconds / kDay ||
      days > model::kLatestInstant.seconds / kDay) {
    return std::nullopt;
  }
  WallTime wall;
  // The date was read from the masks in fill(), so it need not be worked out again from the day
  // number.
  wall.date = ready.date;
  wall.hour = static_cast<uint8_t>(sod / 3600);
  wall.minute = static_cast<uint8_t>(sod / 60 % 60);
  wall.second = static_cast<uint8_t>(sod % 60);
  wall.nanosecond = nanos_;
  return wall;
}

}  // namespace vorel::calendar::recur
