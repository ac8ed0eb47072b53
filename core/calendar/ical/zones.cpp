// Zones of iCalendar times. A TZID is read by name when the zone library knows it; a zone that a
// calendar defines only by its VTIMEZONE is matched to the IANA zone whose offsets agree with the
// block's rules around the year asked, most used zones first, so times always carry a real zone.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>

#include "core/calendar/ical/ical.h"
#include "core/calendar/ical/lines.h"
#include "core/text/unicode.h"

namespace vorel::calendar::ical {

namespace {

using model::Zone;

// Turns TZID names, VTIMEZONE blocks and bare UTC offsets into zones, and property values into
// moments that carry them. moment asks ZoneContext::zone, which looks in a short recent list, then
// in a cache keyed by TZID and year, then runs find. find asks the resolver first; when that has
// no answer it reads the calendar's own block into observances, those into dated transitions, and
// those into samples that a zone must match. The constructors fill timezones_ before any lookup,
// and lookups change the caches and the guess count, so sharing one context between threads needs
// a lock.
constexpr std::array<std::string_view, 38> kPreferred = {
    "Europe/Brussels",     "Europe/London",     "Europe/Lisbon",       "Europe/Helsinki",
    "Europe/Istanbul",     "Europe/Moscow",     "America/New_York",    "America/Chicago",
    "America/Denver",      "America/Phoenix",   "America/Los_Angeles", "America/Anchorage",
    "Pacific/Honolulu",    "America/Halifax",   "America/St_Johns",    "America/Mexico_City",
    "America/Bogota",      "America/Sao_Paulo", "America/Santiago",    "Africa/Lagos",
    "Africa/Johannesburg", "Africa/Cairo",      "Africa/Nairobi",      "Asia/Jerusalem",
    "Asia/Dubai",          "Asia/Karachi",      "Asia/Kolkata",        "Asia/Dhaka",
    "Asia/Bangkok",        "Asia/Shanghai",     "Asia/Singapore",      "Asia/Tokyo",
    "Asia/Seoul",          "Australia/Perth",   "Australia/Adelaide",  "Australia/Brisbane",
    "Australia/Sydney",    "Pacific/Auckland"};

// Only region names may win a fit; Etc/ zones and bare names such as UTC are left to etc_zone.
constexpr std::array<std::string_view, 9> kFamilies = {"Africa/", "America/",  "Antarctica/",
                                                       "Asia/",   "Atlantic/", "Australia/",
                                                       "Europe/", "Indian/",   "Pacific/"};

// A guess tries hundreds of zones; a hostile calendar could ask for one per TZID and year many
// thousands of times. Past this many in one calendar, a TZID reuses an answer found for another
// year, else takes the fixed-offset zone.
constexpr std::size_t kMaxGuesses = 512;

// Built once, on first use. Names the zone library lacks are dropped, and the order is kept
// because first_fitting takes the first match.
const std::vector<Zone>& preferred() {
  static const std::vector<Zone> zones = [] {
    std::vector<Zone> out;
    for (std::string_view name : kPreferred)
      if (auto z = tz::named(name)) out.push_back(*z);
    return out;
  }();
  return zones;
}

// Gives at least one piece even for empty input, which lets observance call front() on the result.
// The pieces are views into s, so s must outlive them.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(at, start);
    out.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// One demand on a zone: at this UTC second its offset must be exactly this many seconds.
struct Sample {
  int64_t at;
  int32_t offset;
};

// An empty sample list would fit every zone and return the first preferred one, so both callers
// check for that beforehand.
std::optional<Zone> first_fitting(const std::vector<Sample>& samples) {
  const auto fits = [&](Zone z) {
    return std::all_of(samples.begin(), samples.end(), [&](const Sample& s) {
      return tz::offset_at(model::Instant{s.at, 0}, z) == s.offset;
    });
  };
  for (Zone z : preferred())
    if (fits(z)) return z;
  for (Zone z : candidates())
    if (fits(z)) return z;
  return std::nullopt;
}

// 12:00 UTC on the 15th of each month of the year.
std::vector<int64_t> monthly(int64_t year) {
  // A month whose date is rejected is left out, so the list can come back short or empty.
  std::vector<int64_t> out;
  for (int m = 1; m <= 12; ++m)
    if (auto d = model::Date::from_ymd(year, m, 15)) out.push_back(d->days() * 86400 + 43200);
  return out;
}

// Monday is 0 and Sunday 6, the same numbering as kDays in observance.
int32_t weekday_of(const model::Date& d) {
  const int64_t w = (d.days() + 3) % 7;  // 1970-01-01 was a Thursday
  // The remainder keeps the sign of the dividend, so dates before 1970 need the shift: day -4
  // gives -1, which becomes 6, a Sunday.
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

// The month must be 1 to 12, since it indexes the table unchecked; rule_day tests it first.
int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The day of the rule in that year: the week-th weekday of the month, or counted from its end.
std::optional<model::Date> rule_day(int64_t year, int32_t month, int16_t week, int32_t weekday) {
  if (month < 1 || month > 12 || week > 255) return std::nullopt;
  if (week >= 1) {
    const auto first = model::Date::from_ymd(year, month, 1);
    if (!first) return std::nullopt;
    // Adding 7 keeps the remainder from going negative. Second Sunday of March 2025: the 1st is a
    // Saturday (5), so 1 + (6 - 5 + 7) % 7 + 7 = 9.
    const int64_t day = 1 + (weekday - weekday_of(*first) + 7) % 7 + int64_t{week - 1} * 7;
    // A fifth weekday that the month lacks gives no day rather than one in the next month.
    if (day > days_in_month(year, month)) return std::nullopt;
    return model::Date::from_ymd(year, month, day);
  }
  const auto last = model::Date::from_ymd(year, month, days_in_month(year, month));
  if (!last) return std::nullopt;
  // Last Sunday of October 2025: the 31st is a Friday (4), so 31 - (4 - 6 + 7) % 7 = 26, and week
  // -1 takes off no further weeks.
  const int64_t day = last->day - (weekday_of(*last) - weekday + 7) % 7 - int64_t{-week - 1} * 7;
  if (day < 1) return std::nullopt;
  return model::Date::from_ymd(year, month, day);
}

// From this UTC second on the offset holds, until the next transition.
struct Transition {
  int64_t at;
  int32_t offset;
  // Compares the members in declared order, so at must stay first: samples searches the sorted
  // list by time.
  auto operator<=>(const Transition&) const = default;
};

// Lists the offset changes near the year in time order. The years on either side are included so
// that instants early in January have an earlier change to take their offset from.
std::vector<Transition> transitions(const std::vector<Observance>& obs, int64_t year) {
  std::vector<Transition> out;
  for (const Observance& o : obs) {
    if (!o.weekday) {
      // The start is wall time in the offset that held before the change, so that one is
      // subtracted: 02:00 with offset_from 3600 is 01:00 UTC.
      out.push_back({o.start_date.days() * 86400 + o.start_seconds - o.offset_from, o.offset_to});
      continue;
    }
    const int64_t first_year = o.start_date.year;
    if (first_year > year + 1) continue;
    // A yearly rule is worked out for three years at most, however long ago it began, and not
    // before its first year.
    for (int64_t k = std::max(year - 1, first_year); k <= year + 1; ++k) {
      if (auto day = rule_day(k, o.month, o.week, *o.weekday))
        out.push_back({day->days() * 86400 + o.start_seconds - o.offset_from, o.offset_to});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Pairs each instant with the offset of the latest change at or before it. Instants ahead of the
// first change have no known offset and are skipped, so the result may be empty.
std::vector<Sample> samples(const std::vector<int64_t>& instants,
                            const std::vector<Transition>& ts) {
  std::vector<Sample> out;
  for (int64_t t : instants) {
    auto it = std::upper_bound(ts.begin(), ts.end(), t,
                               [](int64_t at, const Transition& x) { return at < x.at; });
    if (it == ts.begin()) continue;
    out.push_back({t, std::prev(it)->offset});
  }
  return out;
}

// A missing property and one whose value is not a UTC offset both give nullopt.
std::optional<int32_t> first_offset(CompRef c, std::string_view name) {
  const PropView* p = c.prop(name);
  if (!p) return std::nullopt;
  const Value v = first_value(*p);
  if (const auto* o = std::get_if<UtcOffset>(&v)) return o->seconds;
  return std::nullopt;
}

// Reads one STANDARD or DAYLIGHT block. It needs a DTSTART with a valid date and time and a
// TZOFFSETTO; without them the block yields nothing.
std::optional<Observance> observance(CompRef c) {
  const PropView* start = c.prop("DTSTART");
  if (!start) return std::nullopt;
  const Value start_value = first_value(*start);
  const auto* dt = std::get_if<DateTime>(&start_value);
  if (!dt || !dt->hour || !dt->minute || *dt->hour > 23 || *dt->minute > 59) return std::nullopt;
  const auto date = model::Date::from_ymd(dt->year, dt->month, dt->day);
  if (!date) return std::nullopt;
  const auto to = first_offset(c, "TZOFFSETTO");
  if (!to) return std::nullopt;
  Observance o;
  o.offset_to = *to;
  // With no TZOFFSETFROM, the start is taken as wall time in the new offset.
  o.offset_from = first_offset(c, "TZOFFSETFROM").value_or(*to);
  o.start_date = *date;
  o.start_seconds = static_cast<int32_t>(*dt->hour * 3600 + *dt->minute * 60 +
                                         std::min<int64_t>(dt->second.value_or(0), 59));
  if (const PropView* rule = c.prop("RRULE")) {
    std::optional<int32_t> month;
    std::optional<std::pair<int16_t, int32_t>> byday;
    for (std::string_view part : split(rule->value, ';')) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = text::ascii_lower(text::trim(part.substr(0, eq)));
      // Only the first value of a list counts: BYMONTH=3,10 is read as 3.
      const std::string_view first = text::trim(split(part.substr(eq + 1), ',').front());
      if (key == "bymonth" && !month) {
        int64_t m = 0;
        std::size_t i = first.starts_with('-') || first.starts_with('+') ? 1 : 0;
        if (i == first.size() || first.size() - i > 2) continue;
        for (; i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i)
          m = m * 10 + (first[i] - '0');
        // Stopping short of the end means a character that is no digit. The month then stays
        // unset, and a later BYMONTH part may still supply it.
        if (i != first.size() || m < 1 || m > 12) continue;
        month = static_cast<int32_t>(m);
      } else if (key == "byday" && !byday && first.size() >= 2) {
        static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        // The last two letters are the weekday and what precedes them is the ordinal: -1SU splits
        // into -1 and Sunday.
        const std::string day = text::ascii_lower(first.substr(first.size() - 2));
        int32_t weekday = -1;
        for (int32_t i = 0; i < 7; ++i)
          if (text::ascii_iequals(kDays[i], day)) weekday = i;
        if (weekday < 0) continue;
        std::string_view ordinal = first.substr(0, first.size() - 2);
        bool negative = false;
        if (!ordinal.empty() && (ordinal[0] == '+' || ordinal[0] == '-')) {
          negative = ordinal[0] == '-';
          ordinal.remove_prefix(1);
        }
        // A weekday without a number means the first one in the month, so SU is read as 1SU.
        int64_t n = ordinal.empty() ? 1 : 0;
        bool ok = ordinal.size() <= 3;
        for (char ch : ordinal) {
          if (ch < '0' || ch > '9') ok = false;
          n = n * 10 + (ch - '0');
        }
        if (!ok) continue;
        // At most three digits get this far, so the value lies within 999 either way and fits
        // int16_t.
        byday = std::pair<int16_t, int32_t>{static_cast<int16_t>(negative ? -n : n), weekday};
      }
    }
    // The rule is used only when both parts were read. Otherwise weekday stays unset and
    // transitions treats the block as a single change at its DTSTART.
    if (month && byday) {
      o.month = *month;
      o.week = byday->first;
      o.weekday = byday->second;
    }
  }
  return o;
}

}  // namespace

// Blocks that observance cannot read are dropped, so an empty result means that nothing usable was
// found.
std::vector<Observance> observances(CompRef vtimezone) {
  std::vector<Observance> out;
  vtimezone.each_child([&](CompRef c) {
    if (!c.is("STANDARD") && !c.is("DAYLIGHT")) return;
    if (auto o = observance(c)) out.push_back(*o);
  });
  return out;
}

std::vector<Observance> observances(const Component& vtimezone) {
  const Lines lines = lower(std::span<const Component>(&vtimezone, 1));
  return observances(CompRef(lines, 0));
}

// The position in tz::names() becomes the zone's index, so it must be the position in the full
// list, not in the filtered one.
const std::vector<Zone>& candidates() {
  static const std::vector<Zone> zones = [] {
    std::vector<Zone> out;
    const auto& all = tz::names();
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::string_view family : kFamilies) {
        if (all[i].starts_with(family)) {
          out.push_back(Zone::from_index(static_cast<int32_t>(i)));
          break;
        }
      }
    }
    return out;
  }();
  return zones;
}

// Tries twice. The strict round also samples around each change, so a zone must switch at about
// the same hour; the second round asks only for the mid-month offsets, which lets through a zone
// whose changes fall some days apart.
std::optional<Zone> matching_zone(const std::vector<Observance>& obs, int64_t year) {
  const std::vector<Transition> ts = transitions(obs, year);
  const std::vector<int64_t> months = monthly(year);
  std::vector<int64_t> strict = months;
  for (const Transition& t : ts) {
    // Changes in the neighbouring years serve only to look up offsets and add no samples of their
    // own.
    if (model::Instant{t.at, 0}.clamped().utc().date.year != year) continue;
    // One hour either side pins the switch: a change at 01:00 UTC is sampled at 00:00 with the old
    // offset and at 02:00 with the new.
    strict.push_back(t.at - 3600);
    strict.push_back(t.at + 3600);
  }
  for (const std::vector<int64_t>* list :
       std::array<const std::vector<int64_t>*, 2>{&strict, &months}) {
    const std::vector<Sample> s = samples(*list, ts);
    if (s.empty()) continue;
    if (auto z = first_fitting(s)) return z;
  }
  return std::nullopt;
}

// The zone must hold this offset in the middle of every month, which rules out zones with summer
// time. For 2025, 19800 gives Asia/Kolkata.
std::optional<Zone> offset_zone(int32_t seconds, int64_t year) {
  std::vector<Sample> s;
  for (int64_t t : monthly(year)) s.push_back({t, seconds});
  if (s.empty()) return std::nullopt;
  return first_fitting(s);
}

Zone etc_zone(int32_t seconds) {
  const auto h = static_cast<int64_t>(std::round(seconds / 3600.0));
  if (h != 0) {
    const std::string name = h > 0 ? fmt::format("Etc/GMT-{}", h) : fmt::format("Etc/GMT+{}", -h);
    if (auto z = tz::named(name)) return *z;
  }
  if (auto z = tz::named("UTC")) return *z;
  return Zone::floating();
}

std::size_t ZoneContext::KeyHash::operator()(const Key& k) const noexcept {
  return model::hash_mix(std::hash<std::string>{}(k.tzid), std::hash<int64_t>{}(k.year));
}

// Keeps its own lowered copy of the calendar, at index 0. lines_ points into owned_, so owned_
// must be initialised first.
ZoneContext::ZoneContext(const Component& calendar, Resolver resolver)
    : resolver_(resolver ? std::move(resolver) : Resolver(tz::resolve)),
      owned_(std::make_unique<Lines>(lower(std::span<const Component>(&calendar, 1)))),
      lines_(owned_.get()) {
  learn(0);
}

// Borrows the lines, which must outlive this context.
ZoneContext::ZoneContext(const Lines& lines, uint32_t calendar, Resolver resolver)
    : resolver_(resolver ? std::move(resolver) : Resolver(tz::resolve)), lines_(&lines) {
  learn(calendar);
}

// Stores only the index of each block; find reads the block when it is needed. When two blocks
// share a TZID the first one stays.
void ZoneContext::learn(uint32_t calendar) {
  CompRef(*lines_, calendar).each_child([&](CompRef c) {
    if (!c.is("VTIMEZONE")) return;
    const PropView* tzid = c.prop("TZID");
    if (!tzid) return;
    std::optional<std::string> t = text(*tzid);
    if (t) timezones_.try_emplace(std::move(*t), c.index());
  });
}

ZoneContext::~ZoneContext() = default;

// The recent list is searched first because it needs no string built for a key. The year is part
// of the key since a block can match different zones in different years.
Zone ZoneContext::zone(std::string_view tzid, int64_t year) {
  for (const Recent& r : recent_)
    if (r.year == year && r.tzid == tzid) return r.zone;
  Key key{std::string(tzid), year};
  Zone found;
  if (auto it = cache_.find(key); it != cache_.end()) {
    found = it->second;
  } else {
    found = find(key.tzid, year);
    // The key is copied here because its string is moved into recent_ below.
    cache_.emplace(key, found);
  }
  constexpr std::size_t kRecent = 8;
  if (recent_.size() < kRecent) {
    recent_.push_back({std::move(key.tzid), year, found});
  } else {
    // Once eight entries are held, the slots are overwritten in turn.
    recent_[recent_next_] = {std::move(key.tzid), year, found};
    recent_next_ = (recent_next_ + 1) % kRecent;
  }
  return found;
}

Zone ZoneContext::find(const std::string& tzid, int64_t year) {
  if (std::optional<tz::Resolved> r = resolver_(tzid)) {
    if (const auto* z = std::get_if<Zone>(&*r)) return *z;
    if (std::holds_alternative<tz::Floating>(*r)) return Zone::floating();
    const int32_t offset = std::get<tz::FixedOffset>(*r).seconds;
    // Whole hours have an Etc zone of their own, so they spend no guess.
    if (offset % 3600 == 0) return etc_zone(offset);
    if (guesses_ < kMaxGuesses) {
      ++guesses_;
      if (auto z = offset_zone(offset, year)) return *z;
    }
    return etc_zone(offset);
  }
  const auto it = timezones_.find(tzid);
  // A TZID that neither the resolver nor the calendar knows leaves the time floating.
  if (it == timezones_.end()) return Zone::floating();
  const std::vector<Observance> obs = observances(CompRef(*lines_, it->second));
  if (obs.empty()) return Zone::floating();
  if (guesses_ < kMaxGuesses) {
    ++guesses_;
    if (auto z = matching_zone(obs, year)) return *z;
  } else {
    for (const auto& [key, zone] : cache_)
      if (key.tzid == tzid) return zone;
  }
  // The lowest offset is normally standard time: blocks of 3600 and 7200 give Etc/GMT-1.
  const auto lowest = std::min_element(
      obs.begin(), obs.end(),
      [](const Observance& a, const Observance& b) { return a.offset_to < b.offset_to; });
  return etc_zone(lowest->offset_to);
}

// A date without a time gives a plain date, a value with its own offset gives UTC, and other
// values are wall time in the TZID's zone, or floating without one. For a period, its start
// counts.
std::optional<model::Moment> moment(const PropView& prop, const Value& value, ZoneContext& zones) {
  const DateTime* dt = std::get_if<DateTime>(&value);
  if (const auto* period = std::get_if<Period>(&value)) dt = &period->start;
  if (!dt) return std::nullopt;
  const auto date = model::Date::from_ymd(dt->year, dt->month, dt->day);
  if (!dt->hour || !dt->minute) {
    if (!date) return std::nullopt;
    return model::Moment{*date};
  }
  if (!date || *dt->hour > 23 || *dt->minute > 59) return std::nullopt;
  const uint8_t second = static_cast<uint8_t>(std::min<int64_t>(dt->second.value_or(0), 59));
  // An offset in the value itself wins, and TZID is not looked at.
  if (dt->offset) {
    const std::optional<model::Instant> at = utc(*dt);
    const auto utc_zone = tz::named("UTC");
    if (!at || !utc_zone) return std::nullopt;
    return model::Moment{model::Local{at->utc(), *utc_zone}};
  }
  const auto wall = model::WallTime::from_fields(*date, *dt->hour, *dt->minute, second);
  if (!wall) return std::nullopt;
  for (const ParamView& p : prop.params) {
    if (!is_name(p.name, "TZID") || p.values.empty()) continue;
    std::string joined;
    std::string_view tzid = p.values.front();
    // A TZID containing a comma arrives as several values and is joined again. joined is declared
    // outside this block because tzid becomes a view of it.
    if (p.values.size() > 1) {
      joined = tzid;
      for (std::size_t i = 1; i < p.values.size(); ++i) {
        joined += ',';
        joined += p.values[i];
      }
      tzid = joined;
    }
    if (tzid.empty()) continue;
    return model::Moment{model::Local{*wall, zones.zone(tzid, date->year)}};
  }
  return model::Moment{model::Local{*wall, Zone::floating()}};
}

// The lowered property is a temporary that lives until the inner call returns, long enough for its
// view.
std::optional<model::Moment> moment(const Prop& prop, const Value& value, ZoneContext& zones) {
  return moment(lower(prop).view, value, zones);
}

}  // namespace vorel::calendar::ical
