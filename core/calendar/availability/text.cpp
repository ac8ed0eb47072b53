// Free stretches and proposed slots in words.
#include "core/calendar/availability/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/calendar/tz/tz.h"

namespace vorel::calendar::availability {

namespace {

constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

int weekday(const model::Date& date) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((date.days() % 7) + 10) % 7);
}

std::string short_day(const model::Date& d) {
  return fmt::format("{} {} {}", kShortDays[weekday(d)], d.day, kShortMonths[d.month - 1]);
}

std::string long_day(const model::Date& d) {
  return fmt::format("{} {} {}", kLongDays[weekday(d)], d.day, kLongMonths[d.month - 1]);
}

std::string clock(const model::WallTime& w) { return fmt::format("{:02}:{:02}", w.hour, w.minute); }

model::WallTime wall(model::Instant at, model::Zone zone) { return tz::wall(at, zone, zone); }

// The standard and daylight names of a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3",
// "<+0530>-5:30"); the daylight name is empty when the rule has none.
std::pair<std::string, std::string> rule_names(std::string_view rule) {
  auto name = [&](std::size_t& i) {
    std::string out;
    if (i < rule.size() && rule[i] == '<') {
      const std::size_t close = rule.find('>', i);
      if (close == std::string_view::npos) return out;
      out = std::string(rule.substr(i + 1, close - i - 1));
      i = close + 1;
      return out;
    }
    while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) out += rule[i++];
    return out;
  };
  std::size_t i = 0;
  std::string standard = name(i);
  while (i < rule.size() && rule[i] != '<' && !std::isalpha(static_cast<unsigned char>(rule[i])) &&
         rule[i] != ',')
    ++i;
  std::string daylight = i < rule.size() && rule[i] != ',' ? name(i) : std::string();
  return {standard, daylight};
}

// The POSIX rule a TZif file ends with (version 2 and later); none for version 1 files.
std::optional<std::string> footer_rule(std::string_view name) {
  const char* dir = std::getenv("TZDIR");
  const std::string path = fmt::format("{}/{}", dir && *dir ? dir : "/usr/share/zoneinfo", name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  if (data.size() < 2 || data.back() != '\n') return std::nullopt;
  const std::size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return data.substr(open + 1, data.size() - open - 2);
}

std::string offset_text(int32_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  if (a % 3600 == 0) return fmt::format("{}{:02}", sign, a / 3600);
  return fmt::format("{}{:02}{:02}", sign, a / 3600, a % 3600 / 60);
}

}  // namespace

std::string zone_abbreviation(model::Instant at, model::Zone zone) {
  const int32_t offset = tz::offset_at(at, zone);
  if (zone.is_floating()) return "UTC";
  const std::string name(zone.name());
  if (name == "UTC" || name == "Etc/UTC") return "UTC";
  if (auto rule = footer_rule(name)) {
    auto [standard, daylight] = rule_names(*rule);
    // Daylight time is the higher offset of the year around `at` in every zone kept today.
    constexpr int64_t kHalfYear = 182 * 86400;
    const int32_t lowest = std::min({offset, tz::offset_at({at.seconds - kHalfYear, 0}, zone),
                                     tz::offset_at({at.seconds + kHalfYear, 0}, zone)});
    const bool summer = !daylight.empty() && offset > lowest;
    const std::string& picked = summer ? daylight : standard;
    if (!picked.empty()) return picked;
  }
  return offset_text(offset);
}

std::string availability_text(std::span<const Interval> free, model::Zone zone) {
  std::vector<std::string> lines;
  std::optional<model::Date> day;
  std::string line;
  for (const auto& [start, end] : free) {
    const model::WallTime from = wall(start, zone);
    const model::WallTime until = wall(end, zone);
    const std::string stretch = fmt::format("{} to {}", clock(from), clock(until));
    if (day && *day == from.date) {
      line += ", " + stretch;
      continue;
    }
    if (day) lines.push_back(line);
    day = from.date;
    line =
        fmt::format("{} ({}): {}", short_day(from.date), zone_abbreviation(start, zone), stretch);
  }
  if (day) lines.push_back(line);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string proposal_line(model::Instant start, model::Instant end, model::Zone zone) {
  const model::WallTime from = wall(start, zone);
  const model::WallTime until = wall(end, zone);
  const std::string end_text = until.date == from.date
                                   ? clock(until)
                                   : fmt::format("{}, {}", long_day(until.date), clock(until));
  return fmt::format("Would {}, {} to {} ({}) work for you?", long_day(from.date), clock(from),
                     end_text, zone_abbreviation(start, zone));
}

}  // namespace vorel::calendar::availability
