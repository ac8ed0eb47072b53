// JSON of the working hours, written by hand so the key order and the time texts are fixed.
#include "core/data/calendar/availability/working_hours.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

namespace vorel::calendar::availability {
namespace {

constexpr int64_t kDaySeconds = 24 * 3600;

std::optional<std::string> clock_text(std::chrono::seconds t) {
  int64_t s = t.count();
  if (s < 0 || s >= kDaySeconds) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return std::string(buf);
}

// Exactly "hh:mm:ss", two digits each, within one day.
std::optional<std::chrono::seconds> parse_clock(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto two = [&](std::size_t at) -> int {
    char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  int h = two(0), m = two(3), s = two(6);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return std::chrono::seconds(h * 3600 + m * 60 + s);
}

Error bad(std::string_view what) { return Error::other("working hours: " + std::string(what)); }

}  // namespace

Result<std::string> to_json(const WorkingHours& hours) {
  auto start = clock_text(hours.start);
  auto end = clock_text(hours.end);
  if (!start || !end) return std::unexpected(bad("a time lies outside one day"));
  // nlohmann's dump escapes the zone text; the object itself is laid out here for its order.
  return "{\"days\":" + std::to_string(hours.days) + ",\"start\":\"" + *start + "\",\"end\":\"" +
         *end + "\",\"zone\":" + nlohmann::json(hours.zone).dump() + "}";
}

Result<WorkingHours> working_hours_from_json(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(bad("not JSON"));
  if (!doc.is_object()) return std::unexpected(bad("not an object"));
  for (const char* key : {"days", "start", "end", "zone"})
    if (!doc.contains(key)) return std::unexpected(bad(std::string("missing field `") + key + "`"));
  const auto& days = doc["days"];
  if (!days.is_number_unsigned() || days.get<uint64_t>() > 0x7f)
    return std::unexpected(bad("days is not a day mask"));
  const auto& start = doc["start"];
  const auto& end = doc["end"];
  const auto& zone = doc["zone"];
  if (!start.is_string() || !end.is_string() || !zone.is_string())
    return std::unexpected(bad("start, end and zone must be texts"));
  auto s = parse_clock(start.get_ref<const std::string&>());
  auto e = parse_clock(end.get_ref<const std::string&>());
  if (!s || !e) return std::unexpected(bad("a time is not hh:mm:ss"));
  WorkingHours hours;
  hours.days = static_cast<uint8_t>(days.get<uint64_t>());
  hours.start = *s;
  hours.end = *e;
  hours.zone = zone.get<std::string>();
  return hours;
}

}  // namespace vorel::calendar::availability
