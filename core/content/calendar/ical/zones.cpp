// Zones of iCalendar times. A TZID is read by name when the zone library knows it; a zone that a
// calendar defines only by its VTIMEZONE is matched to the IANA zone whose offsets agree with the
// block's rules around the year asked, the most used zones first; when no zone agrees, the times
// follow the block's own rules, kept as a zone named by its POSIX rule.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/lines.h"

namespace vorel::calendar::ical {

namespace {

using model::Zone;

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

constexpr std::array<std::string_view, 9> kFamilies = {"Africa/", "America/",  "Antarctica/",
                                                       "Asia/",   "Atlantic/", "Australia/",
                                                       "Europe/", "Indian/",   "Pacific/"};

// A guess tries hundreds of zones; a hostile calendar could ask for one per TZID and year many
// thousands of times. Past this many in one calendar, a TZID reuses an answer found for another
// year, else takes the fixed-offset zone.
constexpr std::size_t kMaxGuesses = 512;

const std::vector<Zone>& preferred() {
  static const std::vector<Zone> zones = [] {
    std::vector<Zone> out;
    for (std::string_view name : kPreferred)
      if (auto z = tz::named(name)) out.push_back(*z);
    return out;
  }();
  return zones;
}

// 12:00 UTC on the 15th of each month of the year.
std::vector<int64_t> monthly(int64_t year) {
  std::vector<int64_t> out;
  for (int m = 1; m <= 12; ++m)
    if (auto d = model::Date::from_ymd(year, m, 15)) out.push_back(d->days() * 86400 + 43200);
  return out;
}

// The database zones' offsets at the middles of a year's months, each looked up when first asked
// for: a guess tries hundreds of zones, nearly all of which differ from the calendar's rules in
// the first month read, and every calendar read (a file imported, each resource of a sync) guesses
// again, mostly for the same few years.
class MonthlyOffsets {
 public:
  explicit MonthlyOffsets(int64_t year)
      : months_(monthly(year)), cells_(tz::names().size() * months_.size()) {
    for (auto& c : cells_) c.store(kUnknown, std::memory_order_relaxed);
  }

  // The offset of a database zone at the middle of the month at `month` of the year's list.
  int32_t at(model::Zone zone, std::size_t month) const {
    const auto index = static_cast<std::size_t>(zone.index());
    if (zone.is_floating() || index * months_.size() >= cells_.size())
      return tz::offset_at(model::Instant{months_[month], 0}, zone);
    std::atomic<int32_t>& cell = cells_[index * months_.size() + month];
    int32_t offset = cell.load(std::memory_order_relaxed);
    if (offset == kUnknown) {
      // Threads that race here store the same value.
      offset = tz::offset_at(model::Instant{months_[month], 0}, zone);
      cell.store(offset, std::memory_order_relaxed);
    }
    return offset;
  }

  // The year's table, shared by every reader of the process. Tables stay alive while used; past
  // a few dozen years the set is started again, so a hostile calendar's years cannot pile up.
  static std::shared_ptr<const MonthlyOffsets> of(int64_t year) {
    static std::mutex mutex;
    static std::unordered_map<int64_t, std::shared_ptr<const MonthlyOffsets>> years;
    constexpr std::size_t kYears = 64;
    const std::lock_guard lock(mutex);
    if (const auto it = years.find(year); it != years.end()) return it->second;
    if (years.size() == kYears) years.clear();
    auto made = std::make_shared<const MonthlyOffsets>(year);
    years.emplace(year, made);
    return made;
  }

 private:
  static constexpr int32_t kUnknown = std::numeric_limits<int32_t>::min();
  std::vector<int64_t> months_;
  mutable std::vector<std::atomic<int32_t>> cells_;
};

struct Sample {
  int64_t at;
  int32_t offset;
  int32_t month = -1;  // the index of `at` in the year's monthly list, or -1 for another instant
};

std::optional<Zone> first_fitting(const std::vector<Sample>& samples, const MonthlyOffsets& table) {
  const auto fits = [&](Zone z) {
    // The months first: they are looked up once per process and year.
    for (const Sample& s : samples)
      if (s.month >= 0 && table.at(z, static_cast<std::size_t>(s.month)) != s.offset) return false;
    for (const Sample& s : samples)
      if (s.month < 0 && tz::offset_at(model::Instant{s.at, 0}, z) != s.offset) return false;
    return true;
  };
  for (Zone z : preferred())
    if (fits(z)) return z;
  for (Zone z : candidates())
    if (fits(z)) return z;
  return std::nullopt;
}

int32_t weekday_of(const model::Date& d) {
  const int64_t w = (d.days() + 3) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A change of offset: from `at` (UTC seconds) on, `offset`; the clock showed `offset_from`
// before it.
struct Transition {
  int64_t at;
  int32_t offset;
  int32_t offset_from;
  bool fixed_date;  // from a rule that names no weekday: the same date every year
  auto operator<=>(const Transition&) const = default;
};

// A rule's onsets are counted at most this many times per observance, whatever it repeats.
constexpr std::size_t kMaxOnsets = 4096;

// The observances' changes that decide the offsets from the start of year - 1 to the end of
// year + 1: every one in that time and the last one before it, in time order.
std::vector<Transition> transitions(const std::vector<Observance>& obs, int64_t year) {
  const auto first_day = model::Date::from_ymd(year - 1, 1, 1);
  const auto stop_day = model::Date::from_ymd(year + 2, 1, 1);
  if (!first_day || !stop_day) return {};
  const int64_t from = first_day->days() * 86400;
  const model::WallTime stop{*stop_day};
  std::vector<Transition> out;
  for (const Observance& o : obs) {
    const auto onset = [&](const model::WallTime& w, bool fixed) {
      out.push_back(
          {model::Instant::at_utc(w).seconds - o.offset_from, o.offset_to, o.offset_from, fixed});
    };
    if (o.start < stop) onset(o.start, false);
    for (const model::WallTime& w : o.rdates)
      if (w < stop) onset(w, false);
    if (!o.rule) continue;
    std::optional<model::WallTime> until;
    if (o.rule->until) {
      if (const auto* d = std::get_if<recur::Until::Date>(&o.rule->until->value)) {
        until = model::WallTime{d->date, 23, 59, 59, 0};
      } else if (const auto* f = std::get_if<recur::Until::Floating>(&o.rule->until->value)) {
        until = f->wall;
      } else {
        const auto& u = std::get<recur::Until::Utc>(o.rule->until->value);
        const int64_t at = model::Instant::at_utc(u.wall).seconds + o.offset_from;
        until = model::Instant{at, 0}.clamped().utc();
      }
    }
    // A yearly rule of interval 1 without a count gives the same dates whatever year it starts
    // in, so one that began centuries ago is run from two years before.
    model::WallTime start = o.start;
    if (!o.rule->rule.count && o.rule->rule.interval <= 1 && start.date.year < year - 2) {
      const auto moved = model::Date::from_ymd(year - 2, start.date.month, start.date.day);
      model::WallTime at = start;
      if (moved) at.date = *moved;
      if (moved && (!until || at <= *until)) start = at;
    }
    auto instances = recur::Instances::build(o.rule->rule, start, until, stop);
    if (!instances) continue;
    const bool fixed = o.rule->rule.by_day.empty();
    std::size_t n = 0;
    while (const auto w = instances->next()) {
      if (*w >= stop || ++n > kMaxOnsets) break;
      onset(*w, fixed);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Transition& a, const Transition& b) {
                          return a.at == b.at && a.offset == b.offset;
                        }),
            out.end());
  const auto first_in = std::lower_bound(out.begin(), out.end(), from,
                                         [](const Transition& t, int64_t at) { return t.at < at; });
  if (first_in - out.begin() > 1) out.erase(out.begin(), first_in - 1);
  return out;
}

// The offsets the transitions give at `instants`, whose first `months` are the year's monthly
// ones; none before the first transition.
std::vector<Sample> samples(const std::vector<int64_t>& instants, std::size_t months,
                            const std::vector<Transition>& ts) {
  std::vector<Sample> out;
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const int64_t t = instants[i];
    auto it = std::upper_bound(ts.begin(), ts.end(), t,
                               [](int64_t at, const Transition& x) { return at < x.at; });
    if (it == ts.begin()) continue;
    out.push_back({t, std::prev(it)->offset, i < months ? static_cast<int32_t>(i) : -1});
  }
  return out;
}

bool in_year(const Transition& t, int64_t year) {
  return model::Instant{t.at, 0}.clamped().utc().date.year == year;
}

// A POSIX TZ offset: hours west of UTC, with minutes and seconds when it has them.
std::string posix_offset(int32_t east) {
  const int32_t west = -east;
  const int32_t a = west < 0 ? -west : west;
  std::string out = fmt::format("{}{}", west < 0 ? "-" : "", a / 3600);
  if (a % 3600 != 0) out += fmt::format(":{:02}", a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

// An abbreviation that names the offset: "<+0530>", "<-05>" is not used so that every one reads
// the same way.
std::string posix_name(int32_t east) {
  const int32_t a = east < 0 ? -east : east;
  std::string out = fmt::format("<{}{:02}{:02}", east < 0 ? "-" : "+", a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format("{:02}", a % 60);
  return out + ">";
}

// The day and time of a change as a POSIX TZ rule reads it: the wall time the clock shows just
// before it, at `offset`.
std::string posix_change(const Transition& t, int32_t offset) {
  const int64_t local = t.at + offset;
  const int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t seconds = local - day * 86400;
  const auto date = model::Date::from_days(day).value_or(model::Date{});
  std::string out;
  if (t.fixed_date && !(date.month == 2 && date.day == 29)) {
    // Jn counts 1 to 365 and never counts 29 February: the same date in every year.
    const int64_t jan1 = model::Date{date.year, 1, 1}.days();
    const bool leap = days_in_month(date.year, 2) == 29;
    out = fmt::format("J{}", day - jan1 + 1 - (leap && date.month > 2 ? 1 : 0));
  } else {
    const int64_t week =
        date.day + 7 > days_in_month(date.year, date.month) ? 5 : (date.day - 1) / 7 + 1;
    out = fmt::format("M{}.{}.{}", date.month, week, (weekday_of(date) + 1) % 7);
  }
  out += fmt::format("/{}", seconds / 3600);
  if (seconds % 3600 != 0) out += fmt::format(":{:02}", seconds / 60 % 60);
  if (seconds % 60 != 0) out += fmt::format(":{:02}", seconds % 60);
  return out;
}

std::optional<int32_t> first_offset(CompRef c, std::string_view name) {
  const PropView* p = c.prop(name);
  if (!p) return std::nullopt;
  const Value v = first_value(*p);
  if (const auto* o = std::get_if<UtcOffset>(&v)) return o->seconds;
  return std::nullopt;
}

// An onset as written: a wall time in the offset before it; one given in UTC is moved there.
std::optional<model::WallTime> onset_wall(const DateTime& dt, int32_t offset_from) {
  if (!dt.hour || !dt.minute || *dt.hour > 23 || *dt.minute > 59) return std::nullopt;
  const auto date = model::Date::from_ymd(dt.year, dt.month, dt.day);
  if (!date) return std::nullopt;
  const int64_t second = std::min<int64_t>(dt.second.value_or(0), 59);
  const auto wall = model::WallTime::from_fields(*date, *dt.hour, *dt.minute, second);
  if (!wall || !dt.offset) return wall;
  const int64_t at = model::Instant::at_utc(*wall).seconds - *dt.offset + offset_from;
  return model::Instant{at, 0}.clamped().utc();
}

std::optional<Observance> observance(CompRef c) {
  const PropView* start = c.prop("DTSTART");
  if (!start) return std::nullopt;
  const Value start_value = first_value(*start);
  const auto* dt = std::get_if<DateTime>(&start_value);
  if (!dt) return std::nullopt;
  const auto to = first_offset(c, "TZOFFSETTO");
  if (!to) return std::nullopt;
  Observance o;
  o.offset_to = *to;
  o.offset_from = first_offset(c, "TZOFFSETFROM").value_or(*to);
  const auto wall = onset_wall(*dt, o.offset_from);
  if (!wall) return std::nullopt;
  o.start = *wall;
  if (const PropView* rule = c.prop("RRULE")) {
    // Offsets change at most a few times a year; a rule that repeats more often is no zone's,
    // unless it names a month and a weekday, which producers mean as a yearly change
    // ("FREQ=MONTHLY;BYMONTH=3;BYDAY=-1SU"): that month's weekday, once a year.
    auto r = recur::Rule::parse(rule->value);
    if (r && r->rule.freq == recur::Freq::Yearly) {
      o.rule = std::move(*r);
    } else if (r && !r->rule.by_month.empty() && !r->rule.by_day.empty()) {
      recur::WeekdayNum day = r->rule.by_day.front();
      if (day.ordinal == 0) day.ordinal = 1;
      recur::Rule yearly;
      yearly.rule.freq = recur::Freq::Yearly;
      yearly.rule.count = r->rule.count;
      yearly.rule.by_month = {r->rule.by_month.front()};
      yearly.rule.by_day = {day};
      yearly.until = r->until;
      o.rule = std::move(yearly);
    }
  }
  c.each_prop([&](const PropView& p) {
    if (!p.is("RDATE")) return;
    each_value(p, [&](Value&& v) {
      const DateTime* at = std::get_if<DateTime>(&v);
      if (const auto* period = std::get_if<Period>(&v)) at = &period->start;
      if (!at) return;
      if (auto w = onset_wall(*at, o.offset_from)) o.rdates.push_back(*w);
    });
  });
  return o;
}

// The zone of the database whose offsets agree with the rules, else a zone of their own; none
// when neither. Producers write the same blocks into every calendar they send, so the last few
// answers are kept for the whole process.
constexpr std::size_t kKeptObservances = 512;

std::optional<Zone> guessed(const std::vector<Observance>& obs, int64_t year) {
  struct Guess {
    std::vector<Observance> obs;
    int64_t year;
    std::optional<Zone> zone;
  };
  static std::mutex mutex;
  static std::array<std::optional<Guess>, 16> kept;
  static std::size_t next = 0;
  {
    const std::lock_guard lock(mutex);
    for (const auto& g : kept)
      if (g && g->year == year && g->obs == obs) return g->zone;
  }
  std::optional<Zone> zone = matching_zone(obs, year);
  // No zone of the database changes as these rules do: a zone of their own.
  if (!zone) zone = defined_zone(obs, year);
  // A zone's history takes a few hundred blocks at most; a longer list is guessed afresh each
  // time rather than kept for the whole process.
  if (obs.size() > kKeptObservances) return zone;
  const std::lock_guard lock(mutex);
  kept[next] = Guess{obs, year, zone};
  next = (next + 1) % kept.size();
  return zone;
}

}  // namespace

std::vector<Observance> observances(CompRef vtimezone) {
  std::vector<Observance> out;
  // Room for all at once: an observance takes a few hundred bytes, and a list grown by doubling
  // holds up to three times its size while it moves.
  std::size_t count = 0;
  vtimezone.each_child([&](CompRef c) { count += c.is("STANDARD") || c.is("DAYLIGHT") ? 1 : 0; });
  out.reserve(count);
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

std::optional<Zone> matching_zone(const std::vector<Observance>& obs, int64_t year) {
  const std::vector<Transition> ts = transitions(obs, year);
  const std::vector<int64_t> months = monthly(year);
  std::vector<int64_t> strict = months;
  for (const Transition& t : ts) {
    if (!in_year(t, year)) continue;
    strict.push_back(t.at - 3600);
    strict.push_back(t.at + 3600);
  }
  const auto table = MonthlyOffsets::of(year);
  for (const std::vector<int64_t>* list :
       std::array<const std::vector<int64_t>*, 2>{&strict, &months}) {
    const std::vector<Sample> s = samples(*list, months.size(), ts);
    if (s.empty()) continue;
    if (auto z = first_fitting(s, *table)) return z;
  }
  return std::nullopt;
}

std::optional<Zone> defined_zone(const std::vector<Observance>& obs, int64_t year) {
  const std::vector<Transition> ts = transitions(obs, year);
  if (ts.empty()) return std::nullopt;
  std::vector<Transition> changes;
  const Transition* before = nullptr;
  for (const Transition& t : ts) {
    if (in_year(t, year)) {
      if (t.offset !=
          (changes.empty() ? (before ? before->offset : t.offset_from) : changes.back().offset))
        changes.push_back(t);
    } else if (changes.empty() && model::Instant{t.at, 0}.clamped().utc().date.year < year) {
      before = &t;
    }
  }
  const int32_t at_new_year = before ? before->offset : ts.front().offset_from;
  std::string rule;
  if (changes.empty()) {
    rule = posix_name(at_new_year) + posix_offset(at_new_year);
  } else if (changes.size() == 2 && changes[1].offset == at_new_year) {
    // The offset of the new year is the rule's standard time, the other its daylight time.
    const int32_t standard = at_new_year;
    const int32_t daylight = changes[0].offset;
    rule = posix_name(standard) + posix_offset(standard) + posix_name(daylight) +
           posix_offset(daylight) + "," + posix_change(changes[0], standard) + "," +
           posix_change(changes[1], daylight);
  } else {
    return std::nullopt;
  }
  return tz::named(rule);
}

std::optional<Zone> offset_zone(int32_t seconds, int64_t year) {
  std::vector<Sample> s;
  const std::vector<int64_t> months = monthly(year);
  for (std::size_t i = 0; i < months.size(); ++i)
    s.push_back({months[i], seconds, static_cast<int32_t>(i)});
  if (s.empty()) return std::nullopt;
  return first_fitting(s, *MonthlyOffsets::of(year));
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

ZoneContext::ZoneContext(const Component& calendar, Resolver resolver)
    : resolver_(resolver ? std::move(resolver) : Resolver(tz::resolve)),
      owned_(std::make_unique<Lines>(lower(std::span<const Component>(&calendar, 1)))),
      lines_(owned_.get()) {
  learn(0);
}

ZoneContext::ZoneContext(const Lines& lines, uint32_t calendar, Resolver resolver)
    : resolver_(resolver ? std::move(resolver) : Resolver(tz::resolve)), lines_(&lines) {
  learn(calendar);
}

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

Zone ZoneContext::zone(std::string_view tzid, int64_t year) {
  for (const Recent& r : recent_)
    if (r.year == year && r.tzid == tzid) return r.zone;
  Key key{std::string(tzid), year};
  Zone found;
  if (auto it = cache_.find(key); it != cache_.end()) {
    found = it->second;
  } else {
    found = find(key.tzid, year);
    cache_.emplace(key, found);
  }
  constexpr std::size_t kRecent = 8;
  if (recent_.size() < kRecent) {
    recent_.push_back({std::move(key.tzid), year, found});
  } else {
    recent_[recent_next_] = {std::move(key.tzid), year, found};
    recent_next_ = (recent_next_ + 1) % kRecent;
  }
  return found;
}

Zone ZoneContext::find(const std::string& tzid, int64_t year) {
  const std::optional<tz::Resolved> r = resolver_(tzid);
  if (r) {
    if (const auto* z = std::get_if<Zone>(&*r)) return *z;
    if (std::holds_alternative<tz::Floating>(*r)) return Zone::floating();
  }
  // A name read as a bare offset ("(UTC-05:00) Some Place") says nothing of the zone's changes;
  // the calendar's own VTIMEZONE for it does.
  const auto fixed = [&] {
    const int32_t offset = std::get<tz::FixedOffset>(*r).seconds;
    if (offset % 3600 == 0) return etc_zone(offset);
    if (guesses_ < kMaxGuesses) {
      ++guesses_;
      if (auto z = offset_zone(offset, year)) return *z;
    }
    return etc_zone(offset);
  };
  const auto it = timezones_.find(tzid);
  if (it == timezones_.end()) return r ? fixed() : Zone::floating();
  const CompRef vtimezone(*lines_, it->second);
  const std::vector<Observance> obs = observances(vtimezone);
  if (obs.empty()) return r ? fixed() : Zone::floating();
  if (guesses_ < kMaxGuesses) {
    ++guesses_;
    if (auto z = guessed(obs, year)) return *z;
  } else {
    for (const auto& [key, zone] : cache_)
      if (key.tzid == tzid) return zone;
  }
  const auto lowest = std::min_element(
      obs.begin(), obs.end(),
      [](const Observance& a, const Observance& b) { return a.offset_to < b.offset_to; });
  return etc_zone(lowest->offset_to);
}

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

std::optional<model::Moment> moment(const Prop& prop, const Value& value, ZoneContext& zones) {
  return moment(lower(prop).view, value, zones);
}

model::Local after(const model::Local& start, const Duration& duration) {
  constexpr int64_t kLimit = model::kLatestInstant.seconds;
  const int64_t days = std::min(duration.nominal_days(), kLimit / 86400);
  const auto date = model::Date::from_days(start.wall.date.days() + days);
  if (!date) return model::Local{model::kLatestInstant.utc(), start.zone};
  model::WallTime wall = start.wall;
  wall.date = *date;
  const int64_t exact = std::min(duration.exact_seconds(), kLimit);
  // A floating time is read in UTC: the same wall-clock arithmetic wherever it is shown.
  const model::Instant from = tz::instant(wall, start.zone);
  const model::Instant to = model::Instant{from.seconds + exact, from.nanos}.clamped();
  // Named so that it reads back as `to`, also in the hour a change of the clocks repeats.
  return tz::local(to, start.zone, start.zone);
}

}  // namespace vorel::calendar::ical
