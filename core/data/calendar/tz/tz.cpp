// Zones over the system's zone database (date/tz reading the TZif files), and the local zone
// from the environment or the system's /etc/localtime link.
#include "core/data/calendar/tz/tz.h"

#include "core/data/calendar/tz/abbreviation.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/data/when/zone.h"

namespace vorel::calendar::tz {
namespace {

using model::Date;
using model::Instant;
using model::WallTime;
using model::Zone;

// Windows zone names with the IANA zone CLDR gives for their whole territory ("001"), generated
// from CLDR's windowsZones.xml when the build is configured.
struct WindowsZone {
  std::string_view windows;
  std::string_view iana;
  std::string_view display;  // "(UTC-05:00) Eastern Time (US & Canada)"; may be empty
};
constexpr WindowsZone kWindowsZones[] = {
#include <windows_zones.inc>  // generated in the build folder
};

std::filesystem::path zoneinfo_root() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// One zone's rules, read from its TZif file when first asked for.
struct Rules {
  std::once_flag once;
  std::optional<when::Zone> zone;
};

struct Database {
  std::vector<std::string> names;
  // For each name, the index of the zone it is an alias of (its own index for a zone).
  std::vector<int32_t> canonical;
  std::unique_ptr<Rules[]> rules;
};

const Database& database() {
  static const Database db = [] {
    Database out;
    try {
      for (const auto& z : date::get_tzdb().zones) {
        // Debian's zoneinfo folder also holds a link to the system's own zone, which names none.
        if (z.name() == "localtime" || z.name() == "posixrules") continue;
        out.names.emplace_back(z.name());
      }
    } catch (const std::exception&) {
      // No zone database: every name is unknown.
    }
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    const auto root = zoneinfo_root();
    for (size_t i = 0; i < out.names.size(); ++i) {
      int32_t canonical = static_cast<int32_t>(i);
      std::error_code ec;
      const auto file = root / out.names[i];
      if (std::filesystem::is_symlink(file, ec)) {
        const auto target = std::filesystem::weakly_canonical(file, ec);
        const auto base = std::filesystem::weakly_canonical(root, ec);
        const std::string name = target.lexically_relative(base).string();
        const auto it = std::lower_bound(out.names.begin(), out.names.end(), name);
        if (!ec && it != out.names.end() && *it == name) {
          canonical = static_cast<int32_t>(it - out.names.begin());
        }
      }
      out.canonical.push_back(canonical);
    }
    out.rules = std::make_unique<Rules[]>(out.names.size());
    return out;
  }();
  return db;
}

// 400 Gregorian years: dates, weekdays and so the zones' yearly rules repeat after it.
constexpr int64_t kCycleSeconds = int64_t{146097} * 86400;
// The span in which zone rules are read (the TZif reader evaluates yearly rules within about
// 3,000 years of 1970); an instant outside it is moved into it by whole cycles to find its offset,
// so far dates keep their zone's yearly changes.
constexpr int64_t kRulesFirst = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kRulesLast = 89306150399;    // 4799-12-31T23:59:59Z

int64_t into_rules_range(int64_t seconds) {
  if (seconds < kRulesFirst) {
    seconds += ((kRulesFirst - seconds) / kCycleSeconds + 1) * kCycleSeconds;
  } else if (seconds > kRulesLast) {
    seconds -= ((seconds - kRulesLast) / kCycleSeconds + 1) * kCycleSeconds;
  }
  return seconds;
}

// Zones a calendar defines by its own rules, named by their POSIX TZ rule. Entries are added
// once and never move, so a Zone's index stays valid; the count bounds what hostile calendars
// can make the process keep.
constexpr std::size_t kDefinedChunk = 256;
constexpr std::size_t kMaxDefined = kDefinedChunk * 256;
struct Defined {
  std::string name;
  std::optional<when::Zone> zone;
};
struct DefinedZones {
  std::mutex mutex;  // for adding and finding by name
  std::array<std::unique_ptr<Defined[]>, kMaxDefined / kDefinedChunk> chunks;
  std::unordered_map<std::string, std::size_t> by_name;
  std::atomic<std::size_t> count{0};
};
DefinedZones& defined_zones() {
  static DefinedZones zones;
  return zones;
}

const Defined* defined_at(int32_t index) {
  const std::size_t base = database().names.size();
  if (index < 0 || static_cast<std::size_t>(index) < base) return nullptr;
  const std::size_t at = static_cast<std::size_t>(index) - base;
  DefinedZones& all = defined_zones();
  if (at >= all.count.load(std::memory_order_acquire)) return nullptr;
  return &all.chunks[at / kDefinedChunk][at % kDefinedChunk];
}

// The zone of a rule already defined, or with `create` one defined now.
std::optional<Zone> define(std::string_view rule, bool create) {
  DefinedZones& all = defined_zones();
  const auto base = static_cast<int32_t>(database().names.size());
  const std::lock_guard lock(all.mutex);
  if (const auto it = all.by_name.find(std::string(rule)); it != all.by_name.end())
    return Zone::from_index(base + static_cast<int32_t>(it->second));
  const std::size_t n = all.count.load(std::memory_order_relaxed);
  if (!create || n == kMaxDefined) return std::nullopt;
  auto zone = when::Zone::posix(rule);
  if (!zone) return std::nullopt;
  auto& chunk = all.chunks[n / kDefinedChunk];
  if (!chunk) chunk = std::make_unique<Defined[]>(kDefinedChunk);
  chunk[n % kDefinedChunk] = Defined{std::string(rule), std::move(zone)};
  all.by_name.emplace(std::string(rule), n);
  all.count.store(n + 1, std::memory_order_release);
  return Zone::from_index(base + static_cast<int32_t>(n));
}

// The offsets last looked up on this thread, each with the moments it holds for: consecutive
// times of a series mostly fall between the same two changes of their zone.
struct HeldSpan {
  int32_t zone = -1;
  when::Zone::OffsetSpan span;
};
thread_local std::array<HeldSpan, 4> held_spans;
thread_local std::size_t next_held = 0;

// The rules of a zone of the database or of one a calendar defined; null for none.
const when::Zone* rules_of(Zone zone) {
  if (zone.is_floating()) return nullptr;
  const auto& db = database();
  const auto at = static_cast<size_t>(zone.index());
  if (at < db.names.size()) {
    // The zone library's own reader stops at the file's last transition; this one also reads
    // the file's rule for the years after it.
    Rules& rules = db.rules[at];
    std::call_once(rules.once, [&] { rules.zone = when::Zone::named(db.names[at]); });
    return rules.zone ? &*rules.zone : nullptr;
  }
  if (const Defined* d = defined_at(zone.index())) return &*d->zone;
  return nullptr;
}

when::Zone::OffsetSpan offset_span(int64_t seconds, Zone zone) {
  constexpr when::Zone::OffsetSpan kNone{0, std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max()};
  if (zone.is_floating()) return kNone;
  for (const HeldSpan& h : held_spans) {
    if (h.zone == zone.index() && h.span.from <= seconds && seconds < h.span.until) return h.span;
  }
  const when::Zone* rules_zone = rules_of(zone);
  if (rules_zone == nullptr) return kNone;
  if (seconds < kRulesFirst || seconds > kRulesLast) {
    // Read a whole number of cycles away: true of this moment only.
    return {rules_zone->offset_at(into_rules_range(seconds)), seconds, seconds + 1};
  }
  auto span = rules_zone->offset_span(seconds);
  span.from = std::max(span.from, kRulesFirst);
  span.until = std::min(span.until, kRulesLast + 1);
  held_spans[next_held] = HeldSpan{zone.index(), span};
  next_held = (next_held + 1) % held_spans.size();
  return span;
}

int32_t offset_seconds(int64_t seconds, Zone zone) { return offset_span(seconds, zone).offset; }

Instant clamp(int64_t seconds, uint32_t nanos) {
  if (seconds < model::kEarliestInstant.seconds) return model::kEarliestInstant;
  if (seconds > model::kLatestInstant.seconds) return model::kLatestInstant;
  return Instant{static_cast<int64_t>(seconds), nanos};
}

// "+5", "-03", "+05:30", "+0530", "+01.00" after GMT/UTC: seconds east of UTC.
std::optional<int32_t> read_offset(std::string_view s) {
  s = text::trim_ascii(s);
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int hours = 0, minutes = 0;
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto sep = s.find_first_of(":.");
  std::string_view h = s, m;
  if (sep != std::string_view::npos) {
    h = s.substr(0, sep);
    m = s.substr(sep + 1);
  } else if (s.size() == 4) {
    h = s.substr(0, 2);
    m = s.substr(2);
  }
  if (!digits(h) || h.size() > 2 || (!m.empty() && (!digits(m) || m.size() != 2))) {
    return std::nullopt;
  }
  if (sep != std::string_view::npos && m.empty()) return std::nullopt;
  std::from_chars(h.data(), h.data() + h.size(), hours);
  if (!m.empty()) std::from_chars(m.data(), m.data() + m.size(), minutes);
  if (hours > 14 || minutes > 59) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60);
}

// A whole-hour offset is an Etc/GMT zone, whose sign is POSIX's: Etc/GMT-9 is nine hours east.
Resolved offset_zone(int32_t seconds) {
  if (seconds == 0) {
    if (auto z = named("Etc/UTC")) return *z;
  }
  if (seconds % 3600 == 0 && seconds >= -12 * 3600 && seconds <= 14 * 3600) {
    const int hours = seconds / 3600;
    std::string name = "Etc/GMT";
    if (hours != 0) name += (hours > 0 ? "-" : "+") + std::to_string(hours > 0 ? hours : -hours);
    if (auto z = named(name)) return *z;
  }
  return FixedOffset{seconds};
}

Zone canonical(Zone zone) {
  return Zone::from_index(database().canonical[static_cast<size_t>(zone.index())]);
}

// "(UTC+01:00) Amsterdam, Berlin, Bern" and "(GMT+01.00) Amsterdam / Berlin": the first city
// that is the last part of a zone's name, else the offset.
std::optional<Resolved> display_name(std::string_view s) {
  const auto close = s.find(')');
  if (s.empty() || s[0] != '(' || close == std::string_view::npos) return std::nullopt;
  std::string_view inside = s.substr(1, close - 1);
  std::optional<int32_t> offset;
  for (std::string_view prefix : {"UTC", "GMT"}) {
    if (inside.size() >= 3 && text::ascii_iequals(inside.substr(0, 3), prefix)) {
      inside.remove_prefix(3);
      offset = inside.empty() ? std::optional<int32_t>(0) : read_offset(inside);
      break;
    }
  }
  if (!offset) return std::nullopt;
  std::string_view cities = s.substr(close + 1);
  const auto& all = names();
  while (!cities.empty()) {
    const auto cut = cities.find_first_of(",/;");
    std::string city(text::trim_ascii(cities.substr(0, cut)));
    cities = cut == std::string_view::npos ? std::string_view() : cities.substr(cut + 1);
    if (city.empty()) continue;
    std::replace(city.begin(), city.end(), ' ', '_');
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& name = all[i];
      const auto slash = name.rfind('/');
      // Only region/city names: "Etc/..." and the old country aliases are not cities.
      if (slash == std::string::npos || name.starts_with("Etc/")) continue;
      if (std::string_view(name).substr(slash + 1) == city) {
        return Zone::from_index(static_cast<int32_t>(i));
      }
    }
  }
  // Else the display names Windows gives its zones, as Outlook writes them ("(UTC-05:00) Eastern
  // Time (US & Canada)", older ones with "GMT"): the zone of that Windows name.
  for (const auto& w : kWindowsZones) {
    const auto shut = w.display.find(')');
    if (shut == std::string_view::npos ||
        !text::ascii_iequals(text::trim_ascii(w.display.substr(shut + 1)),
                             text::trim_ascii(s.substr(close + 1))))
      continue;
    std::string_view own = w.display.substr(1, shut - 1);
    own.remove_prefix(std::min<std::size_t>(3, own.size()));  // "UTC"
    if ((own.empty() ? 0 : read_offset(own).value_or(-1)) != *offset) continue;
    if (auto z = named(w.iana)) return canonical(*z);
  }
  // Without a city only the standard offset is known, not the zone's changes.
  return FixedOffset{*offset};
}

}  // namespace

const std::vector<std::string>& names() { return database().names; }

std::optional<Zone> named(std::string_view name) {
  const auto& all = names();
  const auto it = std::lower_bound(all.begin(), all.end(), name,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it != all.end() && *it == name)
    return Zone::from_index(static_cast<int32_t>(it - all.begin()));
  // No database name opens with "<", which every rule written by `defined_name` does.
  if (name.starts_with('<')) return define(name, true);
  return std::nullopt;
}

bool in_database(Zone zone) {
  return !zone.is_floating() && static_cast<std::size_t>(zone.index()) < names().size();
}

std::optional<Resolved> resolve(std::string_view name) {
  name = text::trim_ascii(name);
  if (name.empty()) return std::nullopt;
  // A rule written as a TZID counts when this program has defined it (from a calendar's
  // VTIMEZONE or its own stored events); a calendar cannot define zones by naming them.
  if (name.starts_with('<')) {
    if (auto z = define(name, false)) return *z;
  } else if (auto z = named(name)) {
    return *z;
  }
  if (text::ascii_iequals(name, "floating")) return Floating{};
  // A path prefix: the longest tail after a '/' that is a zone name.
  for (size_t at = name.find('/'); at != std::string_view::npos; at = name.find('/', at + 1)) {
    if (auto z = named(name.substr(at + 1))) return *z;
  }
  for (const auto& w : kWindowsZones) {
    if (w.windows == name) {
      // CLDR keeps old names ("Asia/Calcutta"); answer the zone they are aliases of.
      if (auto z = named(w.iana)) return canonical(*z);
    }
  }
  if (name[0] == '(') return display_name(name);
  for (std::string_view prefix : {"UTC", "GMT"}) {
    if (name.size() > 3 && text::ascii_iequals(name.substr(0, 3), prefix)) {
      if (auto offset = read_offset(name.substr(3))) return offset_zone(*offset);
    }
  }
  if (auto offset = read_offset(name)) return FixedOffset{*offset};
  return std::nullopt;
}

std::optional<Zone> zone(std::string_view name) {
  name = text::trim_ascii(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  name = text::trim_ascii(name);
  if (name.empty()) return std::nullopt;
  if ((name.size() == 3 &&
       (text::ascii_iequals(name, "GMT") || text::ascii_iequals(name, "UTC"))) ||
      name == "Z" || name == "z") {
    return named("UTC");
  }
  auto resolved = resolve(name);
  if (!resolved) return std::nullopt;
  if (const auto* z = std::get_if<Zone>(&*resolved); z && in_database(*z)) return *z;
  return std::nullopt;
}

std::string zone_of_path(const std::string& path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + kMarker.size());
  // The "posix/" and "right/" trees hold the same zones under the same names.
  for (std::string_view tree : {"posix/", "right/"}) {
    if (name.starts_with(tree)) name.erase(0, tree.size());
  }
  return name;
}

model::Zone here_zone() { return here_zone(std::getenv("TZ"), "/etc/localtime"); }

model::Zone here_zone(const char* tz, const std::string& link) {
  if (tz && *tz) {
    std::string_view name(tz);
    while (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (auto z = zone(name)) return *z;
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec);
  if (!ec) {
    const std::string text = target.string();
    std::string name = zone_of_path(text);
    if (name.empty()) name = text;
    if (auto z = zone(name)) return *z;
  }
  if (auto utc = named("UTC")) return *utc;
  return Zone::floating();
}

std::string here() {
  const Zone z = here_zone();
  return z.is_floating() ? std::string("UTC") : std::string(z.name());
}

int32_t offset_at(Instant at, Zone zone) { return offset_seconds(at.clamped().seconds, zone); }

std::string abbreviation(Instant at, Zone zone) {
  const when::Zone* rules = rules_of(zone);
  if (rules == nullptr) return {};
  return rules->abbreviation_at(into_rules_range(at.clamped().seconds));
}

Instant instant(const WallTime& wall, Zone zone) {
  const int64_t local =
      wall.date.days() * 86400 + wall.hour * 3600 + wall.minute * 60 + wall.second;
  if (zone.is_floating()) return clamp(local, wall.nanosecond);
  // No change within a day either side: the one offset in force reads it.
  const auto span = offset_span(local, zone);
  if (span.from <= local - 86400 && local + 86400 < span.until &&
      span.from <= local - span.offset && local - span.offset < span.until) {
    return clamp(local - span.offset, wall.nanosecond);
  }
  // The offsets that may be in force near the wall time; each gives an instant that counts when
  // the zone's clock shows the wall time there.
  const int32_t before = offset_seconds(local - 86400, zone);
  const std::array<int32_t, 3> offsets = {before, offset_seconds(local, zone),
                                          offset_seconds(local + 86400, zone)};
  std::optional<int64_t> best;
  for (int32_t o : offsets) {
    const int64_t t = local - o;
    if (offset_seconds(t, zone) == o && (!best || t < *best)) best = t;
  }
  return clamp(best ? *best : local - before, wall.nanosecond);
}

WallTime wall(Instant at, Zone zone, Zone here) {
  const Zone z = zone.is_floating() ? here : zone;
  at = at.clamped();
  const int64_t local = at.seconds + offset_seconds(at.seconds, z);
  return clamp(local, at.nanos).utc();
}

model::Local local(Instant at, Zone zone, Zone here) {
  const Zone z = zone.is_floating() ? here : zone;
  at = at.clamped();
  const auto span = offset_span(at.seconds, z);
  const WallTime shown = clamp(at.seconds + span.offset, at.nanos).utc();
  // Only within a day of a change can the clock have shown this wall time before.
  if (span.from > at.seconds - 86400 && instant(shown, z) != at) {
    static const Zone utc = named("UTC").value_or(Zone::floating());
    return model::Local{at.utc(), utc};
  }
  return model::Local{shown, zone};
}

int32_t day_number(Date date) { return static_cast<int32_t>(date.days()); }

bool MomentKey::names(const MomentKey& other) const {
  if (instant && other.instant) return *instant == *other.instant;
  return date == other.date;
}

}  // namespace vorel::calendar::tz

namespace vorel::calendar::model {

std::string_view Zone::name() const {
  if (is_floating()) return {};
  const auto& all = tz::names();
  if (static_cast<size_t>(index_) < all.size()) return all[static_cast<size_t>(index_)];
  if (const tz::Defined* d = tz::defined_at(index_)) return d->name;
  return {};
}

}  // namespace vorel::calendar::model
