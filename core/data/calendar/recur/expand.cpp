#include "core/data/calendar/recur/expand.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "core/data/calendar/recur/rule.h"

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::EventData;
using model::Instant;
using model::Local;
using model::Moment;
using model::Span;
using model::WallTime;
using model::Zone;

constexpr int64_t kBillion = 1'000'000'000;
constexpr int64_t kDayNanos = 86400 * kBillion;

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// b - a in nanoseconds, held to about ±292 years.
int64_t nanos_between(Instant a, Instant b) {
  const int64_t seconds = b.seconds - a.seconds;
  constexpr int64_t kLimit = INT64_MAX / kBillion - 1;
  if (seconds > kLimit) return kLimit * kBillion;
  if (seconds < -kLimit) return -kLimit * kBillion;
  return seconds * kBillion + (static_cast<int64_t>(b.nanos) - static_cast<int64_t>(a.nanos));
}

std::optional<Instant> shifted(Instant at, int64_t nanos) {
  const int64_t total = static_cast<int64_t>(at.nanos) + nanos % kBillion;
  const int64_t carry = floor_div(total, kBillion);
  return Instant::from_unix(at.seconds + nanos / kBillion + carry, total - carry * kBillion);
}

Instant shifted_clamped(Instant at, int64_t nanos) {
  if (const auto i = shifted(at, nanos)) return *i;
  return nanos < 0 ? model::kEarliestInstant : model::kLatestInstant;
}

WallTime at_time_of_day(Date date, int64_t nanos_of_day) {
  WallTime w;
  w.date = date;
  w.hour = static_cast<uint8_t>(nanos_of_day / (3600 * kBillion));
  w.minute = static_cast<uint8_t>(nanos_of_day / (60 * kBillion) % 60);
  w.second = static_cast<uint8_t>(nanos_of_day / kBillion % 60);
  w.nanosecond = static_cast<uint32_t>(nanos_of_day % kBillion);
  return w;
}

// Naive wall-time arithmetic, through the UTC reading of a wall time.
std::optional<WallTime> wall_plus(const WallTime& wall, int64_t nanos) {
  // Within the day: no date arithmetic.
  if (nanos > -kDayNanos && nanos < kDayNanos) {
    const int64_t in_day = wall.nanos_of_day() + nanos;
    if (in_day >= 0 && in_day < kDayNanos) return at_time_of_day(wall.date, in_day);
  }
  const auto at = shifted(Instant::at_utc(wall), nanos);
  if (!at) return std::nullopt;
  return at->utc();
}

int64_t wall_minus(const WallTime& a, const WallTime& b) {
  return nanos_between(Instant::at_utc(b), Instant::at_utc(a));
}

Instant instant_in(const WallTime& wall, Zone zone, Zone here) {
  return tz::instant(wall, zone.is_floating() ? here : zone);
}

// Key order of this-and-future overrides: by instant when both keys have one, else by date.
bool key_before(const tz::MomentKey& a, const tz::MomentKey& b) {
  if (a.instant && b.instant) return *a.instant < *b.instant;
  return a.date < b.date;
}

// Keys to take out of the candidates, looked up without comparing every pair.
class KeySet {
 public:
  void add(const tz::MomentKey& key) {
    all_dates_.push_back(key.date);
    if (key.instant) {
      instants_.push_back(*key.instant);
    } else {
      bare_dates_.push_back(key.date);
    }
  }
  void seal() {
    for (auto* v : {&all_dates_, &bare_dates_}) std::sort(v->begin(), v->end());
    std::sort(instants_.begin(), instants_.end());
  }
  bool matches(const tz::MomentKey& key) const {
    if (!key.instant) return std::binary_search(all_dates_.begin(), all_dates_.end(), key.date);
    return std::binary_search(instants_.begin(), instants_.end(), *key.instant) ||
           std::binary_search(bare_dates_.begin(), bare_dates_.end(), key.date);
  }
  bool empty() const { return all_dates_.empty(); }

 private:
  std::vector<Date> all_dates_;
  std::vector<Date> bare_dates_;  // of keys without an instant
  std::vector<Instant> instants_;
};

// Buffers reused from one expansion to the next on a thread, so that placing thousands of series
// does not allocate and return large blocks each time.
struct Scratch {
  std::vector<WallTime> walls;
  std::vector<std::optional<Local>> ends;  // of the walls: an RDATE period's end
  std::vector<Candidate> candidates;
  std::vector<Instant> starts;
};
thread_local Scratch scratch;

bool overlaps_at(Instant start, Instant end, Window window) {
  return start < window.end && (end > window.start || start == window.start);
}

// A timed template moved to many starts in one zone, its length worked out once.
class Mover {
 public:
  Mover(const Span::Timed& templ, Zone start_zone, Zone here,
        std::optional<model::Length> lasting = std::nullopt)
      : end_zone_(templ.end.zone),
        start_zone_(start_zone),
        here_(here),
        lasting_(lasting),
        length_(std::max<int64_t>(
            0, nanos_between(templ.start.instant(here), templ.end.instant(here)))) {}

  // The template at `start`, whose instant is `start_at`; the end's instant into `end_at_out`.
  std::optional<Span::Timed> to(const WallTime& start, Instant start_at,
                                Instant* end_at_out = nullptr) const {
    std::optional<Instant> end_at;
    if (lasting_) {
      // A DURATION: its days on this occurrence's calendar, then its seconds in real time, so
      // neither the first start's clock nor a change of the clocks in between stretches it.
      Instant from = start_at;
      if (lasting_->days != 0) {
        int64_t days = 0;
        if (__builtin_add_overflow(start.date.days(), lasting_->days, &days)) return std::nullopt;
        const auto date = Date::from_days(days);
        if (!date) return std::nullopt;
        WallTime day = start;
        day.date = *date;
        from = instant_in(day, start_zone_, here_);
      }
      int64_t seconds = 0;
      if (__builtin_add_overflow(from.seconds, lasting_->seconds, &seconds)) return std::nullopt;
      end_at = Instant::from_unix(seconds, from.nanos);
    } else {
      // The template's real length, so a change of the clocks inside an occurrence neither
      // stretches nor shortens it.
      end_at = shifted(start_at, length_);
      // Mostly no change lies between a start shown as is and its end, and the end's wall time
      // is the start's plus the length, with no date arithmetic.
      if (end_at && end_zone_ == start_zone_ && length_ < kDayNanos) {
        const Zone clock = start_zone_.is_floating() ? here_ : start_zone_;
        const int64_t shown = Instant::at_utc(start).seconds - start_at.seconds;
        if (tz::offset_at(start_at, clock) == shown && tz::offset_at(*end_at, clock) == shown) {
          if (const auto wall = wall_plus(start, length_)) {
            if (end_at_out != nullptr) *end_at_out = *end_at;
            return Span::Timed{Local{start, start_zone_}, Local{*wall, end_zone_}};
          }
        }
      }
    }
    if (!end_at) return std::nullopt;
    const Instant end = std::max(*end_at, start_at);
    if (end_at_out != nullptr) *end_at_out = end;
    // Named so that it reads back as this instant, also in the repeated hour of a change.
    return Span::Timed{Local{start, start_zone_}, tz::local(end, end_zone_, here_)};
  }

 private:
  Zone end_zone_;
  Zone start_zone_;
  Zone here_;
  std::optional<model::Length> lasting_;  // the series' DURATION, when it gives the end
  int64_t length_;                        // nanoseconds of real time
};

}  // namespace

Instant midnight(Date date, Zone zone) { return tz::instant(WallTime{date}, zone); }

std::pair<Instant, Instant> placed(const Span& span, Zone here) {
  if (const auto* d = std::get_if<Span::AllDay>(&span.value)) {
    return {midnight(d->start, here), midnight(d->end, here)};
  }
  const auto& t = std::get<Span::Timed>(span.value);
  return {t.start.instant(here), t.end.instant(here)};
}

int64_t length(const Span& span, Zone here) {
  const auto [start, end] = placed(span, here);
  return std::max<int64_t>(0, nanos_between(start, end));
}

bool overlaps(const Span& span, Window window, Zone here) {
  const auto [start, end] = placed(span, here);
  return overlaps_at(start, end, window);
}

std::optional<Span::Timed> move_timed(const Span::Timed& templ, const WallTime& start,
                                      Zone start_zone, Zone here,
                                      std::optional<model::Length> lasting) {
  return Mover(templ, start_zone, here, lasting).to(start, instant_in(start, start_zone, here));
}

Clock Clock::of(const Span& master, Zone here) {
  Clock c;
  c.here = here;
  if (const auto* d = std::get_if<Span::AllDay>(&master.value)) {
    c.all_day = true;
    c.start = WallTime{d->start};
    return c;
  }
  const auto& t = std::get<Span::Timed>(master.value);
  c.start = t.start.wall;
  c.time = t.start.wall.nanos_of_day();
  c.zone = t.start.zone;
  return c;
}

WallTime Clock::clock_wall(const Moment& moment) const {
  if (const auto* d = std::get_if<Date>(&moment.value)) {
    return all_day ? WallTime{*d} : at_time_of_day(*d, time);
  }
  const auto& l = std::get<Local>(moment.value);
  if (all_day) return WallTime{l.wall.date};
  if (l.zone == zone) return l.wall;
  return tz::wall(l.instant(here), zone, here);
}

std::optional<Span> Clock::place(const Span& templ, const WallTime& start) const {
  if (const auto* d = std::get_if<Span::AllDay>(&templ.value)) {
    const Date from = start.date;
    const auto to = Date::from_days(from.days() + (d->end.days() - d->start.days()));
    return Span{Span::AllDay{from, to.value_or(from)}};
  }
  const auto& t = std::get<Span::Timed>(templ.value);
  const Zone start_zone = all_day ? t.start.zone : zone;
  auto moved = move_timed(t, start, start_zone, here);
  if (!moved) return std::nullopt;
  return Span{*moved};
}

std::vector<WallTime> Clock::starts(const std::vector<Moment>& rdates) const {
  std::vector<WallTime> out;
  out.reserve(rdates.size() + 1);
  out.push_back(start);
  for (const auto& r : rdates) out.push_back(clock_wall(r));
  return out;
}

// One function on purpose: its numbered steps hand each other a dozen locals in order.
// NOLINTNEXTLINE(readability-function-size)
std::vector<Occurrence> expand(const EventData& master, const std::vector<EventData>& events,
                               Window window, Zone here) {
  // 1. A single event.
  if (!master.recurrence) {
    if (overlaps(master.span, window, here)) return {Occurrence{std::nullopt, master.span}};
    return {};
  }
  const model::Recurrence& recurrence = *master.recurrence;

  // 2. The clock.
  const Clock clock = Clock::of(master.span, here);

  // 3. The overrides that take part: the highest sequence per occurrence, the last among equals.
  std::vector<std::size_t> taking;
  std::vector<tz::MomentKey> override_keys(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].recurrence_id) override_keys[i] = events[i].recurrence_id->key(here);
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].recurrence_id) continue;
    bool beaten = false;
    for (std::size_t j = 0; j < events.size() && !beaten; ++j) {
      if (j == i || !events[j].recurrence_id || !override_keys[j].names(override_keys[i])) continue;
      beaten = events[j].sequence > events[i].sequence ||
               (events[j].sequence == events[i].sequence && j > i);
    }
    if (!beaten) taking.push_back(i);
  }

  // 4. The this-and-future overrides, in key order.
  std::vector<Following> following;
  for (const std::size_t i : taking) {
    const EventData& e = events[i];
    if (!e.this_and_future) continue;
    WallTime own;
    if (const auto* d = std::get_if<Span::AllDay>(&e.span.value)) {
      own = at_time_of_day(d->start, clock.time);
    } else {
      const Local& s = std::get<Span::Timed>(e.span.value).start;
      own = (clock.all_day || s.zone == clock.zone) ? s.wall : clock.clock_wall(Moment{s});
    }
    const WallTime id = clock.clock_wall(*e.recurrence_id);
    following.push_back(Following{override_keys[i], i, wall_minus(own, id)});
  }
  std::stable_sort(following.begin(), following.end(),
                   [](const Following& a, const Following& b) { return key_before(a.key, b.key); });

  // 5. The window widened by the longest an occurrence can reach from its start.
  int64_t margin = length(master.span, here) + kDayNanos;
  if (!following.empty()) {
    int64_t widest = 0;
    for (const auto& f : following) {
      const int64_t shift = f.shift == INT64_MIN ? INT64_MAX : std::llabs(f.shift);
      widest = std::max(widest, std::min(shift, INT64_MAX / 4) +
                                    std::min(length(events[f.event].span, here), INT64_MAX / 4));
    }
    margin = std::min(margin, INT64_MAX / 4) + widest;
  }
  const Instant wide_start = shifted_clamped(window.start, -margin);
  const Instant wide_end = shifted_clamped(window.end, margin);
  // Rule instances are wall times and meet the widened window as they are.
  const WallTime wide_start_wall = wide_start.utc();
  const WallTime wide_end_wall = wide_end.utc();
  const WallTime window_day_wall = shifted_clamped(window.start, kDayNanos).utc();

  // 6. DTSTART and the RDATEs.
  std::vector<WallTime>& walls = scratch.walls;
  walls.clear();
  walls.push_back(clock.start);
  for (const auto& r : recurrence.rdates) walls.push_back(clock.clock_wall(r));
  const std::size_t first_rule_wall = walls.size();
  std::vector<std::optional<Local>>& ends = scratch.ends;
  ends.assign(first_rule_wall, std::nullopt);
  if (!recurrence.periods.empty() && !clock.all_day) {
    std::vector<std::pair<Local, std::size_t>> by_start;
    for (std::size_t i = 0; i < recurrence.periods.size(); ++i)
      by_start.emplace_back(recurrence.periods[i].start, i);
    std::sort(by_start.begin(), by_start.end());
    for (std::size_t i = 0; i < recurrence.rdates.size(); ++i) {
      const auto* local = std::get_if<Local>(&recurrence.rdates[i].value);
      if (local == nullptr) continue;
      const auto it = std::lower_bound(
          by_start.begin(), by_start.end(), *local,
          [](const std::pair<Local, std::size_t>& p, const Local& l) { return p.first < l; });
      if (it != by_start.end() && it->first == *local)
        ends[i + 1] = recurrence.periods[it->second].end;
    }
  }

  // 7. The rules, sharing one budget of steps.
  int64_t steps = 0;
  const std::size_t per_rule_limit = events.size() + recurrence.exdates.size() + kMaxOccurrences;
  for (const std::string& text : recurrence.rules) {
    const auto rule = Rule::parse(text);
    if (!rule) {
      spdlog::warn("unreadable repeat rule rule={:?}", text);
      continue;
    }
    std::optional<WallTime> until;
    if (rule->until) {
      if (const auto* d = std::get_if<Until::Date>(&rule->until->value)) {
        until = WallTime{d->date, 23, 59, 59, 0};
      } else if (const auto* f = std::get_if<Until::Floating>(&rule->until->value)) {
        until = f->wall;
      } else {
        const auto& u = std::get<Until::Utc>(rule->until->value);
        until = tz::wall(Instant::at_utc(u.wall), clock.zone, here);
      }
      if (clock.all_day) until = WallTime{until->date, 23, 59, 59, 0};
    }
    WallTime rule_start = clock.start;
    const Freq freq = rule->rule.freq;
    // A weekly rule with BYSETPOS picks positions within whole weeks; moved by whole weeks from
    // its weekday, its first week would be partial and pick another day.
    const bool positions_in_weeks = freq == Freq::Weekly && !rule->rule.by_set_pos.empty();
    if (!rule->rule.count && freq >= Freq::Weekly && !positions_in_weeks &&
        rule_start < wide_start_wall) {
      static constexpr int64_t kPeriod[] = {0, 0, 604800, 86400, 3600, 60, 1};
      // In whole seconds: a step of a large interval passes 64 bits in nanoseconds (a weekly
      // one from about 15,250); the whole steps that fit are never more than the distance.
      const int64_t step =
          kPeriod[static_cast<int>(freq)] * std::max<int64_t>(1, rule->rule.interval);
      const int64_t distance = wall_minus(wide_start_wall, rule_start);
      const int64_t whole = distance / kBillion / step * step * kBillion;
      if (const auto moved = wall_plus(rule_start, whole)) rule_start = *moved;
    }
    if (until && *until < rule_start) continue;
    auto instances = Instances::build(rule->rule, rule_start, until, wide_end_wall);
    if (!instances) {
      spdlog::warn("invalid repeat rule rule={:?} error={:?}", text, instances.error());
      continue;
    }
    std::size_t counted = 0;
    while (const auto wall = instances->next()) {
      if (*wall > wide_end_wall) break;
      if (steps >= kMaxSteps) {
        spdlog::warn("repeat rule stopped after {} steps rule={:?}", kMaxSteps, text);
        break;
      }
      ++steps;
      if (*wall < wide_start_wall) continue;
      walls.push_back(*wall);
      if (*wall >= window_day_wall && ++counted >= per_rule_limit) break;
    }
    if (instances->exhausted()) {
      spdlog::warn("repeat rule stopped: too much work between its instances rule={:?}", text);
    }
  }

  // 8. The candidates: in time order, repeats of one start once, less EXDATEs and overridden ones.
  std::vector<Candidate>& candidates = scratch.candidates;
  candidates.clear();
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const WallTime& wall = walls[i];
    Candidate c{
        wall, tz::MomentKey{wall.date, std::nullopt}, {}, i < ends.size() ? ends[i] : std::nullopt};
    if (clock.all_day) {
      c.at = midnight(wall.date, here);
    } else {
      c.at = instant_in(wall, clock.zone, here);
      c.key.instant = c.at;
    }
    candidates.push_back(c);
  }
  // DTSTART and RDATEs come first at equal instants; rule instances are already in order per rule.
  if (recurrence.rules.size() > 1 || first_rule_wall > 1) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
  } else if (!std::is_sorted(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.at < b.at; })) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
  }
  KeySet removed;
  for (const auto& ex : recurrence.exdates) removed.add(ex.key(here));
  for (const std::size_t i : taking) removed.add(override_keys[i]);
  removed.seal();
  {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (kept > 0 && candidates[kept - 1].key.names(candidates[i].key)) continue;
      candidates[kept++] = candidates[i];
    }
    candidates.resize(kept);
    if (!removed.empty()) {
      std::erase_if(candidates, [&](const Candidate& c) { return removed.matches(c.key); });
    }
  }

  // 9-10. The occurrences that overlap the window: the overrides' own, then the candidates.
  std::vector<Occurrence> result;
  result.reserve(std::min(candidates.size() + taking.size(), kMaxOccurrences + taking.size()));
  std::vector<Instant>& starts = scratch.starts;
  starts.clear();
  const auto keep = [&](Occurrence occurrence, Instant start, Instant end) {
    if (!overlaps_at(start, end, window)) return;
    result.push_back(std::move(occurrence));
    starts.push_back(start);
  };
  for (const std::size_t i : taking) {
    if (events[i].status == model::EventStatus::Cancelled) continue;
    const auto [s, e] = placed(events[i].span, here);
    keep(Occurrence{i, events[i].span}, s, e);
  }
  const bool some_overrides = !result.empty();
  const bool master_timed = !master.span.is_all_day();
  std::optional<Mover> master_mover;
  if (master_timed && !clock.all_day) {
    master_mover.emplace(std::get<Span::Timed>(master.span.value), clock.zone, here,
                         recurrence.length);
  }
  for (const Candidate& c : candidates) {
    const Following* governing = nullptr;
    for (auto it = following.rbegin(); it != following.rend(); ++it) {
      if (!key_before(c.key, it->key)) {
        governing = &*it;
        break;
      }
    }
    if (governing != nullptr) {
      const EventData& e = events[governing->event];
      if (e.status == model::EventStatus::Cancelled) continue;
      const auto start = wall_plus(c.wall, governing->shift);
      if (!start) continue;
      const auto span = clock.place(e.span, *start);
      if (!span) continue;
      const auto [s, end] = placed(*span, here);
      keep(Occurrence{governing->event, *span}, s, end);
      continue;
    }
    if (c.end) {
      // An RDATE period keeps its own end.
      const Instant end = std::max(c.at, c.end->instant(here));
      keep(Occurrence{std::nullopt, Span{Span::Timed{Local{c.wall, clock.zone}, *c.end}}}, c.at,
           end);
      continue;
    }
    if (master_timed && !clock.all_day) {
      // The candidate's instant is the occurrence's start instant.
      Instant end;
      const auto moved = master_mover->to(c.wall, c.at, &end);
      if (!moved) continue;
      keep(Occurrence{std::nullopt, Span{*moved}}, c.at, end);
      continue;
    }
    const auto span = clock.place(master.span, c.wall);
    if (!span) continue;
    const auto [s, end] = placed(*span, here);
    keep(Occurrence{std::nullopt, *span}, s, end);
  }

  // 11. The order: by start, overrides first at equal starts.
  if (some_overrides || !std::is_sorted(starts.begin(), starts.end())) {
    std::vector<std::size_t> order(result.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
    std::vector<Occurrence> sorted;
    sorted.reserve(result.size());
    for (const std::size_t i : order) sorted.push_back(std::move(result[i]));
    result = std::move(sorted);
  }
  // 12. The cap.
  if (result.size() > kMaxOccurrences) {
    spdlog::warn("repeat rule stopped after {} occurrences uid={:?}", kMaxOccurrences, master.uid);
    result.resize(kMaxOccurrences);
  }
  return result;
}

}  // namespace vorel::calendar::recur
