// JSON of the working hours, written by hand so the key order and the time texts are fixed.
#include "core/data/calendar/availability/working_hours.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include "core/data/calendar/model/json_keys.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::availability {
namespace {

// Turns a working-hours record into JSON text and back. Writing passes both times through
// clock_text and joins the keys by hand; reading parses the document, then checks keys, types,
// clock texts and zone in turn, and fills a record only once all of them have passed. The writer
// checks only the times, while the reader also needs a zone that the database knows, so a written
// text need not read back. Errors from both directions get their common prefix from bad.
constexpr std::chrono::nanoseconds kDay = std::chrono::hours(24);

std::optional<std::string> clock_text(std::chrono::nanoseconds t) {
  if (t < std::chrono::nanoseconds::zero() || t >= kDay) return std::nullopt;
  // Whole seconds give the clock digits and the remainder gives the fraction; the range check
  // above keeps the hour within two digits.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  const int64_t ns = (t - std::chrono::seconds(s)).count();
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                        static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  // The fraction is printed with nine digits, then loses its trailing zeros: 500000000 ns prints
  // as .500000000 and ends as .5. As ns is not zero here, the loop stops at a digit before it can
  // reach the dot.
  if (ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", static_cast<long long>(ns));
    while (buf[n - 1] == '0') --n;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// "hh:mm:ss", two digits each, within one day, then optionally '.' and one to nine digits.
std::optional<std::chrono::nanoseconds> parse_clock(std::string_view text) {
  // The length is tested first, because the fixed positions up to index 7 are read without further
  // checks.
  if (text.size() < 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto two = [&](std::size_t at) -> int {
    char a = text[at], b = text[at + 1];
    if (!digit(a) || !digit(b)) return -1;
    return (a - '0') * 10 + (b - '0');
  };
  int h = two(0), m = two(3), s = two(6);
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  std::chrono::nanoseconds out = std::chrono::seconds(h * 3600 + m * 60 + s);
  if (text.size() == 8) return out;
  // The text has at least nine characters here, so substr cannot throw; a lone dot leaves an empty
  // fraction, which is refused.
  const std::string_view fraction = text.substr(9);
  if (text[8] != '.' || fraction.empty() || fraction.size() > 9) return std::nullopt;
  int64_t ns = 0;
  for (const char c : fraction) {
    if (!digit(c)) return std::nullopt;
    ns = ns * 10 + (c - '0');
  }
  // Scales the digits to nanoseconds: "5" is multiplied by ten eight times and gives 500000000,
  // while nine digits need no step.
  for (std::size_t i = fraction.size(); i < 9; ++i) ns *= 10;
  return out + std::chrono::nanoseconds(ns);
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
  std::optional<std::string> repeated;
  auto doc = model::parse_noting_repeats(text, repeated);
  if (doc.is_discarded()) return std::unexpected(bad("not JSON"));
  if (!doc.is_object()) return std::unexpected(bad("not an object"));
  if (repeated) return std::unexpected(bad("duplicate field `" + *repeated + "`"));
  // Presence is checked before the lookups below, since operator[] on a mutable object would
  // insert a null for a missing key.
  for (const char* key : {"days", "start", "end", "zone"})
    if (!doc.contains(key)) return std::unexpected(bad(std::string("missing field `") + key + "`"));
  const auto& days = doc["days"];
  // Any byte: bit 7 stands for no day and is ignored where the days are read.
  if (!days.is_number_unsigned() || days.get<uint64_t>() > 0xff)
    return std::unexpected(bad("days is not a day mask"));
  const auto& start = doc["start"];
  const auto& end = doc["end"];
  const auto& zone = doc["zone"];
  if (!start.is_string() || !end.is_string() || !zone.is_string())
    return std::unexpected(bad("start, end and zone must be texts"));
  auto s = parse_clock(start.get_ref<const std::string&>());
  auto e = parse_clock(end.get_ref<const std::string&>());
  if (!s || !e) return std::unexpected(bad("a time is not hh:mm:ss"));
  const auto& name = zone.get_ref<const std::string&>();
  if (const auto known = tz::named(name); !known || !tz::in_database(*known))
    return std::unexpected(bad("unknown zone " + name));
  WorkingHours hours;
  hours.days = static_cast<uint8_t>(days.get<uint64_t>());
  hours.start = *s;
  hours.end = *e;
  hours.zone = zone.get<std::string>();
  return hours;
}

}  // namespace vorel::calendar::availability
