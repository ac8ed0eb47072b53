// Time phrases, snooze presets and the date text of messages. All arithmetic is checked: a count or
// a date far outside any sensible range reads as "no moment" rather than wrapping around.
#include "core/data/when/when.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <tuple>
#include <utility>

#include "core/base/text/unicode.h"

namespace vorel::when {
namespace {

// Turns a typed phrase into a future unix moment, builds the list of snooze presets, and writes a
// moment out as date text. A phrase is first tried as a span counted from now; otherwise its words
// are read one by one into a day number and a time of day, which are joined and converted through
// the zone. Days are counted from 1970-01-01 and weekdays from Monday as 0, and the helpers rely
// on both. Nothing is kept between calls; the caller supplies the current time and the zone or
// offset.
constexpr int64_t kDay = 86400;
constexpr int64_t kEightAm = 8 * 3600;
constexpr int64_t kSevenPm = 19 * 3600;

// Signed overflow is undefined in C++, so the builtin reports it instead and the caller gets
// nullopt; sub and mul work the same way.
std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// C++ division rounds toward zero, which would put moments before 1970 on the wrong day. For -1
// second, -1 / 86400 is 0 with a remainder, the signs differ, and the result is day -1. The
// divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The companion of floor_div: the result takes the sign of the divisor, so -1 modulo 86400 is
// 86399, the last second of the day before.
int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

// ASCII digits only, the whole text, within 64 bits.
std::optional<int64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars accepts a minus sign, so this loop is what refuses "-5".
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A word's three-letter prefix looked up in a table; the rest of the word is ignored.
template <size_t N>
std::optional<int> lookup_prefix(std::string_view word, const std::array<std::string_view, N>& t) {
  if (word.size() < 3) return std::nullopt;
  auto prefix = word.substr(0, 3);
  // The index is the result, so the order of a table carries meaning: Monday and January are both
  // 0.
  for (size_t i = 0; i < N; ++i) {
    if (t[i] == prefix) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Days from `weekday` to the weekday `w`, 1 to 7: a weekday never means today.
int64_t days_until(int w, int64_t weekday) {
  // From Wednesday (2) to Monday (0) the difference is -2, which floor_mod turns into 5 days. The
  // same weekday gives 0, which becomes 7.
  int64_t d = floor_mod(w - weekday, 7);
  return d == 0 ? 7 : d;
}

// A month and day in `today`'s year, or the next year when that date has already passed.
std::optional<int64_t> coming_date(int64_t month, int64_t day, int64_t today) {
  int64_t year = year_of_day(today);
  auto date = days_from_civil(year, month, day);
  // A date equal to today has not passed yet: on 30 October, 10/30 is today and 10/29 is next
  // year.
  if (date && *date >= today) return date;
  return days_from_civil(year + 1, month, day);
}

// "1st", "22nd", "12th", "25": the number with trailing ordinal letters removed.
std::optional<int64_t> ordinal(std::string_view word) {
  // Strips any run of these letters, not a fixed suffix. "22nd" leaves 22, while "third" stops at
  // "thi" and is then refused for its letters.
  while (!word.empty() && std::string_view("dhnrst").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  return parse_digits(word);
}

// Seconds after midnight for "9", "9pm", "12am", "9:30", "9h30", "9.", "noon", ...
std::optional<int64_t> time_of_day(std::string_view word) {
  if (word == "midnight") return 0;
  if (word == "midday" || word == "noon") return 12 * 3600;
  enum class Half { None, Am, Pm } half = Half::None;
  if (word.size() >= 2 && word.ends_with("pm")) {
    half = Half::Pm;
    word.remove_suffix(2);
  } else if (word.size() >= 2 && word.ends_with("am")) {
    half = Half::Am;
    word.remove_suffix(2);
  }
  std::string_view hour_text = word;
  std::string_view minute_text;
  // The am or pm is already gone, so "9:30pm" is cut into 9 and 30. With "9." the minute text is
  // empty and the minutes stay 0.
  if (auto cut = word.find_first_of(".:h"); cut != std::string_view::npos) {
    hour_text = word.substr(0, cut);
    minute_text = word.substr(cut + 1);
  }
  auto hour = parse_digits(hour_text);
  if (!hour || *hour > 23) return std::nullopt;
  int64_t minutes = 0;
  if (!minute_text.empty()) {
    auto m = parse_digits(minute_text);
    if (!m || *m > 59) return std::nullopt;
    minutes = *m;
  }
  if (half != Half::None) {
    // With am or pm the hour must lie from 1 to 12, so "13pm" is refused. 12am becomes hour 0,
    // 12pm stays 12 and 9pm becomes 21; "12:30am" is thus 1800 seconds.
    if (*hour < 1 || *hour > 12) return std::nullopt;
    if (half == Half::Am && *hour == 12) *hour = 0;
    if (half == Half::Pm && *hour != 12) *hour += 12;
  }
  return *hour * 3600 + minutes * 60;
}

// Local midnight of `day` plus `time`, as a unix moment: the zone's offset on that day, not
// today's.
std::optional<int64_t> moment(int64_t day, int64_t time, const Zone& zone) {
  auto midnight = mul(day, kDay);
  if (!midnight) return std::nullopt;
  auto local = add(*midnight, time);
  if (!local) return std::nullopt;
  return zone.moment_of(*local);
}

// The local calendar position of `now`.
struct Today {
  int64_t day;
  int64_t second_of_day;
  int64_t weekday;  // Monday 0
};

std::optional<Today> today_of(int64_t now, const Zone& zone) {
  auto local = add(now, zone.offset_at(now));
  if (!local) return std::nullopt;
  int64_t day = floor_div(*local, kDay);
  // Day 0 was a Thursday, which is 3 when Monday is 0, hence the shift by 3. Day -1 gives 2, a
  // Wednesday.
  return Today{day, floor_mod(*local, kDay), floor_mod(day + 3, 7)};
}

// "in 2 hours", "90min", "3d": now plus a count of units.
std::optional<int64_t> relative(const std::vector<std::string_view>& words, int64_t now,
                                bool& matched) {
  // Tells two kinds of nullopt apart: with matched true the phrase was a span whose moment
  // overflows, and with false it was no span and parse goes on to read it word by word.
  matched = false;
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i == 0 && words[i] == "in") continue;
    // Joining the words makes "2 hours" and "2hours" the same text.
    joined += words[i];
  }
  size_t digits = 0;
  while (digits < joined.size() && joined[digits] >= '0' && joined[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  auto count = parse_digits(std::string_view(joined).substr(0, digits));
  if (!count) return std::nullopt;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"m", 60},          {"min", 60},         {"mins", 60},   {"minute", 60},  {"minutes", 60},
      {"h", 3600},        {"hr", 3600},        {"hrs", 3600},  {"hour", 3600},  {"hours", 3600},
      {"d", kDay},        {"day", kDay},       {"days", kDay}, {"w", 7 * kDay}, {"wk", 7 * kDay},
      {"week", 7 * kDay}, {"weeks", 7 * kDay},
  };
  auto unit = std::string_view(joined).substr(digits);
  for (const auto& [name, seconds] : kUnits) {
    // The unit must be everything after the digits. "9h" is therefore nine hours from now, while
    // "9h30" and "9am" match no unit and are left for time_of_day.
    if (unit != name) continue;
    matched = true;
    auto span = mul(*count, seconds);
    if (!span) return std::nullopt;
    // Adds fixed seconds without asking the zone, so "1d" is 86400 seconds even across a clock
    // change.
    return add(now, *span);
  }
  return std::nullopt;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
std::tuple<int64_t, unsigned, unsigned> civil_from_days(int64_t z) {
  // Moves the count to start at 1 March of year 0, so that a leap day comes last in its year. The
  // addition is unchecked: the one caller passes days derived from 64-bit seconds, which are far
  // from the limit.
  z += 719468;
  int64_t era = floor_div(z, 146097);
  auto doe = static_cast<unsigned>(z - era * 146097);
  // An era is 400 years or 146097 days, and the divisions take out the leap days before dividing
  // by 365. Day 20756 becomes 740224, which is era 5, day 9739, year 26 of the era, day 243 of
  // that year and month 7 after March: 30 October 2026.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

}  // namespace

std::optional<int> weekday(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                            "fri", "sat", "sun"};
  return lookup_prefix(word, kDays);
}

// The inverse of civil_from_days with every risky step checked. For 2026-10-30 the era is 5, the
// year of the era 26 and the day of the year 243, giving 730485 + 9739 - 719468 = 20756. A day
// past the month's end simply adds on, so 30 February 2026 is 2 March.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day) {
  // The March-based era rule; each step checked because nothing here is range-checked.
  auto y = sub(year, month <= 2 ? 1 : 0);
  if (!y) return std::nullopt;
  int64_t era_base = *y;
  // Division rounds toward zero, so negative years are lowered by 399 first: year -1 gives era -1,
  // and the year of the era becomes 399 instead of a negative number.
  if (*y < 0) {
    auto shifted = sub(*y, 399);
    if (!shifted) return std::nullopt;
    era_base = *shifted;
  }
  int64_t era = era_base / 400;
  int64_t yoe = *y - era * 400;
  int64_t mp = month > 2 ? month - 3 : month + 9;
  auto m153 = mul(153, mp);
  if (!m153) return std::nullopt;
  auto m153p2 = add(*m153, 2);
  if (!m153p2) return std::nullopt;
  auto doy = add(*m153p2 / 5, day);
  if (!doy) return std::nullopt;
  doy = sub(*doy, 1);
  if (!doy) return std::nullopt;
  auto doe = add(yoe * 365 + yoe / 4 - yoe / 100, *doy);
  if (!doe) return std::nullopt;
  auto eras = mul(era, 146097);
  if (!eras) return std::nullopt;
  auto days = add(*eras, *doe);
  if (!days) return std::nullopt;
  return sub(*days, 719468);
}

int64_t year_of_day(int64_t day) {
  // Day numbers reachable from 64-bit seconds are far from the limits, but stay safe anyway.
  if (day > INT64_MAX - 719468) day = INT64_MAX - 719468;
  // The steps of civil_from_days, kept to the year; the month is needed only to move January and
  // February into the next year. Day 20454 is day 306 of the March year 2025, month 1, and so
  // gives 2026.
  int64_t z = day + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

std::string format_date(int64_t unix_seconds, int64_t utc_offset) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = 0;
  // A date at the very ends of the range stays there rather than wrapping around.
  if (__builtin_add_overflow(unix_seconds, utc_offset, &local))
    local =
        utc_offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  int64_t days = local / 86400, second = local % 86400;
  // The remainder is negative before 1970. For -1 it is -1 on day 0, which becomes second 86399 of
  // day -1 and prints as 31 Dec 1969, 23:59.
  if (second < 0) --days, second += 86400;
  auto [year, month, day] = civil_from_days(days);
  return fmt::format("{} {} {}, {:02}:{:02}", day, kMonths[month - 1], year, second / 3600,
                     second % 3600 / 60);
}

namespace date {

std::optional<int> month(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  auto index = lookup_prefix(word, kMonths);
  if (!index) return std::nullopt;
  return *index + 1;
}

std::optional<int64_t> year_month_day(std::string_view word) {
  auto first = word.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = word.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto day_text = word.substr(second + 1);
  if (day_text.find('-') != std::string_view::npos) return std::nullopt;
  auto year = text::parse_i64(word.substr(0, first));
  auto month_number = text::parse_i64(word.substr(first + 1, second - first - 1));
  auto day = text::parse_i64(day_text);
  if (!year || !month_number || !day) return std::nullopt;
  // A written year is taken as it stands and never moved forward; parse refuses the result if it
  // lies in the past.
  return days_from_civil(*year, *month_number, *day);
}

std::optional<int64_t> month_day(std::string_view word, int64_t today) {
  auto slash = word.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The month comes first, so "30/10" is refused by the range check below. A second slash stays in
  // the day text and fails as a non-digit.
  auto month_number = parse_digits(word.substr(0, slash));
  auto day = parse_digits(word.substr(slash + 1));
  if (!month_number || !day) return std::nullopt;
  if (*month_number < 1 || *month_number > 12 || *day < 1 || *day > 31) return std::nullopt;
  return coming_date(*month_number, *day, today);
}

std::optional<int64_t> day_of_month(std::string_view word, std::string_view next, int64_t today) {
  std::optional<int64_t> day;
  std::optional<int> month_number;
  if (ordinal(word) && month(next)) {
    day = ordinal(word);
    month_number = month(next);
  } else if (month(word) && ordinal(next)) {
    day = ordinal(next);
    month_number = month(word);
  }
  if (!day || !month_number || *day < 1 || *day > 31) return std::nullopt;
  return coming_date(*month_number, *day, today);
}

}  // namespace date

std::optional<int64_t> parse(std::string_view phrase, int64_t now, const Zone& zone) {
  // The words are views, so the lowered copy must stay alive for the whole call.
  std::string lowered = text::to_lower(text::trim(phrase));
  std::vector<std::string_view> words;
  for (auto w : text::split_space(lowered)) {
    if (w != "the" && w != "at" && w != "on") words.push_back(w);
  }
  if (words.empty()) return std::nullopt;

  bool relative_form = false;
  // Spans go first because time_of_day would read "9h" as nine o'clock.
  auto later = relative(words, now, relative_form);
  if (relative_form) return later;

  auto today = today_of(now, zone);
  if (!today) return std::nullopt;
  const int64_t t = today->day;
  const int64_t wd = today->weekday;

  std::optional<int64_t> day;
  std::optional<int64_t> time;
  for (size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    std::optional<std::string_view> next;
    if (i + 1 < words.size()) next = words[i + 1];
    if (w == "tomorrow" || w == "tmrw" || w == "tmr") {
      day = t + 1;
    } else if (w == "today") {
      day = t;
    } else if (w == "tonight") {
      day = t;
      // Keeps a time given earlier, as in "9pm tonight"; in "tonight 9pm" the later word
      // overwrites this default.
      if (!time) time = kSevenPm;
    } else if (w == "morning") {
      time = kEightAm;
    } else if (w == "evening") {
      time = kSevenPm;
    } else if (w == "weekend") {
      day = t + days_until(5, wd);
    } else if (w == "next" && next == "week") {
      day = t + days_until(0, wd);
      ++i;
    } else if (w == "next" && next && weekday(*next)) {
      int64_t d = days_until(*weekday(*next), wd);
      // Skips the coming one: on a Wednesday "friday" is 2 days ahead and "next friday" 9. On the
      // weekday itself the distance is already 7 and no further week is added.
      day = d < 7 ? t + d + 7 : t + 7;
      ++i;
    } else if (w == "this" && next == "weekend") {
      // Unlike plain "weekend", this may mean today: on a Saturday the distance is 0, not 7.
      day = t + floor_mod(5 - wd, 7);
      ++i;
    } else if (auto named = weekday(w)) {
      day = t + days_until(*named, wd);
    } else if (w.find('-') != std::string_view::npos) {
      day = date::year_month_day(w);
      if (!day) return std::nullopt;  // not a date, and a "-" never reads as a time
    } else if (w.find('/') != std::string_view::npos) {
      day = date::month_day(w, t);
      if (!day) return std::nullopt;  // likewise for "/"
    } else if (auto dm = next ? date::day_of_month(w, *next, t) : std::nullopt) {
      // Tried before time_of_day, which would take the 9 of "9 nov" for an hour and then fail on
      // the month. The step below skips the second word of the pair.
      day = dm;
      ++i;
    } else {
      time = time_of_day(w);
      // A word that fits nothing fails the whole phrase, so no half-understood phrase yields a
      // moment.
      if (!time) return std::nullopt;
    }
  }

  if (!day && !time) return std::nullopt;
  // A time alone means its next occurrence: "9" said at 08:00 is today, at 09:00 or later
  // tomorrow.
  if (!day) day = *time > today->second_of_day ? t : t + 1;
  if (!time) time = kEightAm;
  auto at = moment(*day, *time, zone);
  // Only moments after now count. "today" said at noon means 08:00, which is gone, so the result
  // is none.
  if (!at || *at <= now) return std::nullopt;
  return at;
}

std::vector<Preset> presets(int64_t now, const Zone& zone) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> built;
  built.emplace_back("Later today", add(now, 3 * 3600));
  if (auto today = today_of(now, zone)) {
    const int64_t t = today->day;
    if (today->second_of_day < 18 * 3600) {
      built.emplace_back("This evening", moment(t, kSevenPm, zone));
    }
    built.emplace_back("Tomorrow", moment(t + 1, kEightAm, zone));
    built.emplace_back("This weekend", moment(t + days_until(5, today->weekday), kEightAm, zone));
    built.emplace_back("Next week", moment(t + days_until(0, today->weekday), kEightAm, zone));
  }
  std::vector<Preset> out;
  std::optional<int64_t> previous;
  for (auto& [label, at] : built) {
    if (!at) continue;
    // The first label wins when the next preset falls on the same moment. At 16:00 "Later today"
    // is already 19:00, so "This evening" is left out; on a Friday "Tomorrow" stands for "This
    // weekend".
    if (previous && *previous == *at) continue;
    previous = at;
    out.push_back({std::move(label), *at});
  }
  return out;
}

}  // namespace vorel::when
