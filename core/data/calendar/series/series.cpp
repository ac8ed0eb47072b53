/*
 * Places an event series in a bounded window and answers questions about its single occurrences by
 * the same expansion. Placement runs from a Horizon into recur::expand, or, when there is no
 * master, through an overlap check on each override. Questions about one start look for an
 * override that names it first and turn to the master only when none does. The last functions
 * group events by UID and rank the copies of one meeting. No state is kept between calls: instants
 * and zones come in as arguments, except in Horizon::now(), which reads the system clock and the
 * local zone.
 */
#include "core/data/calendar/series/series.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::series {
namespace {

using model::EventData;
using model::EventStatus;
using model::Instant;
using model::Local;
using model::Moment;
using model::Span;
using model::Zone;
using recur::Occurrence;

// The domain Google Calendar gives the UIDs of the events it creates.
constexpr std::string_view kGoogleSuffix = "@google.com";
// The class id that opens an Outlook Global Object ID.
constexpr std::string_view kOutlookClass = "040000008200E00074C5B7101A82E008";

// The size test must come first: for a UID shorter than the suffix the subtraction would wrap and
// substr would throw.
bool google_uid(std::string_view uid) {
  return uid.size() >= kGoogleSuffix.size() &&
         text::ascii_iequals(uid.substr(uid.size() - kGoogleSuffix.size()), kGoogleSuffix);
}

// Only the 32 leading characters are compared, in either ASCII case; what follows them plays no
// part.
bool outlook_uid(std::string_view uid) {
  return uid.size() >= kOutlookClass.size() &&
         text::ascii_iequals(uid.substr(0, kOutlookClass.size()), kOutlookClass);
}

// The master's expansion, less the master's own occurrences when the master is cancelled: a
// cancelled series can still hold moved occurrences that were confirmed on their own.
std::vector<Occurrence> expanded(const EventData& master, const std::vector<EventData>& overrides,
                                 recur::Window window, Zone zone) {
  auto out = recur::expand(master, overrides, window, zone);
  if (master.status == EventStatus::Cancelled) {
    // An occurrence without `event` is the master's own. Erasing these leaves the other `event`
    // values valid, since they are positions in `overrides`, not in `out`.
    std::erase_if(out, [](const Occurrence& o) { return !o.event; });
  }
  return out;
}

bool is_override_for(const EventData& event, const Moment& start, Zone here) {
  if (!event.recurrence_id) return false;
  const Moment& id = *event.recurrence_id;
  // With a bare date on either side only the dates are compared, so an override named by 5 June
  // answers for 09:00 that day. Two times go to names(), which matches across zones: 07:00 UTC is
  // 09:00 in Amsterdam in June.
  if (start.is_date() || id.is_date()) return id.date() == start.date();
  return id.names(start, here);
}

}  // namespace

Horizon Horizon::around(Instant at, Zone zone) {
  return Horizon{Instant{at.seconds - kHorizonBefore, at.nanos}.clamped(),
                 Instant{at.seconds + kHorizonAfter, at.nanos}.clamped(), zone};
}

Horizon Horizon::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder between 0 and 999,999,999 even before
  // 1970, so the cast to uint32_t loses nothing.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  const Instant at = Instant{seconds.count(), static_cast<uint32_t>(nanos.count())}.clamped();
  return around(at, tz::here_zone());
}

std::vector<Occurrence> place(const std::optional<EventData>& master,
                              const std::vector<EventData>& overrides, const Horizon& horizon) {
  return place(master ? &*master : nullptr, overrides, horizon);
}

std::vector<Occurrence> place(const EventData* master, const std::vector<EventData>& overrides,
                              const Horizon& horizon) {
  if (master) return expanded(*master, overrides, horizon.window(), horizon.zone);
  std::vector<Occurrence> out;
  // The loop counts over the whole list, skipped rows included, because `i` goes into the result
  // as the override's position there.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const EventData& o = overrides[i];
    if (o.status == EventStatus::Cancelled) continue;
    // Placed on its own, as a single event: whatever repeat it carries belongs to the master.
    if (recur::overlaps(o.span, horizon.window(), horizon.zone)) out.push_back({i, o.span});
  }
  return out;
}

// Only a declined answer frees the time; a tentative or missing answer still counts as busy.
bool busy(const EventData& event) {
  if (event.show_as == model::ShowAs::Free || event.status == EventStatus::Cancelled) return false;
  return event.my_response() != model::Response::Declined;
}

std::optional<Span> occurrence_span(const Span& series, const Moment& start, Zone here) {
  if (series.is_all_day() != start.is_date()) return std::nullopt;
  // The expansion's own clock, so a single occurrence lands where the expansion puts it.
  const recur::Clock clock = recur::Clock::of(series, here);
  // The start is first read on the series' own clock: 08:00 UTC in June, for a series in
  // Amsterdam, becomes 10:00 there, and the span stays in the series' zone.
  return clock.place(series, clock.clock_wall(start));
}

std::optional<EventData> occurrence(const std::vector<EventData>& events, const Moment& start,
                                    Zone here) {
  // All overrides are tried before the master, since `events` may come in any order. The status is
  // not looked at, so a cancelled override is returned as it is.
  for (const EventData& e : events) {
    if (is_override_for(e, start, here)) return e;
  }
  const EventData* master = nullptr;
  for (const EventData& e : events) {
    // A single event without recurrence is no master here, so a series without a repeating event
    // gives none unless an override matched.
    if (!e.recurrence_id && e.recurrence) {
      master = &e;
      break;
    }
  }
  if (master == nullptr) return std::nullopt;
  auto span = occurrence_span(master->span, start, here);
  if (!span) return std::nullopt;
  if (master->recurrence->length && !span->is_all_day()) {
    // A DURATION lasts from this occurrence's own start, as the expansion places it.
    auto& timed = std::get<Span::Timed>(span->value);
    auto moved = recur::move_timed(std::get<Span::Timed>(master->span.value), timed.start.wall,
                                   timed.start.zone, here, master->recurrence->length);
    if (!moved) return std::nullopt;
    timed = *moved;
  }
  EventData out = *master;
  out.span = std::move(*span);
  // The id keeps the start as the caller wrote it, even when the span is in another zone. Without
  // its recurrence the copy stands for this one occurrence.
  out.recurrence_id = start;
  out.recurrence.reset();
  return out;
}

namespace {

Moment start_moment(const Span& span) {
  if (const auto* day = std::get_if<Span::AllDay>(&span.value)) return Moment{day->start};
  return Moment{std::get<Span::Timed>(span.value).start};
}

}  // namespace

bool has_occurrence(const std::vector<EventData>& events, const Moment& start, Zone here) {
  if (std::ranges::any_of(events,
                          [&](const EventData& e) { return is_override_for(e, start, here); }))
    return true;
  // Unlike in occurrence(), the first event without a recurrence id will do, repeating or not; a
  // single event is then judged by its own start.
  const auto master =
      std::ranges::find_if(events, [](const EventData& e) { return !e.recurrence_id; });
  if (master == events.end()) return false;
  if (!master->recurrence) return start_moment(master->span).names(start, here);
  // A window of a few days either side holds the occurrence whatever the zones; the expansion
  // places every start of the master's dates, an override's move aside.
  const tz::MomentKey key = start.key(here);
  // A start that has no instant of its own is centred on midnight of its date in `here`.
  const Instant at = key.instant ? *key.instant : recur::midnight(key.date, here);
  constexpr int64_t kAround = 3 * 86400;
  const auto from = Instant::from_unix(at.seconds - kAround);
  const auto to = Instant::from_unix(at.seconds + kAround);
  const recur::Window window{from.value_or(model::kEarliestInstant),
                             to.value_or(model::kLatestInstant)};
  // The window only narrows the search: an occurrence counts when its start is named, so 10:00
  // does not match one running from 09:00 to 10:00.
  return std::ranges::any_of(recur::expand(*master, {}, window, here), [&](const Occurrence& o) {
    return start_moment(o.span).names(start, here);
  });
}

std::optional<Occurrence> shown_occurrence(const EventData& master,
                                           const std::vector<EventData>& overrides, Instant at,
                                           Zone here) {
  const Horizon horizon = Horizon::around(at, here);
  auto found = expanded(master, overrides, horizon.window(), here);
  // Only the horizon is searched, so a series that ended more than 365 days before `at` shows
  // nothing.
  if (found.empty()) return std::nullopt;
  const model::Date today = tz::wall(at, here, here).date;
  for (Occurrence& o : found) {
    if (const auto* d = std::get_if<Span::AllDay>(&o.span.value)) {
      // The end date is exclusive: an all-day event from 3 to 4 June is over once the date in
      // `here` is the 4th.
      if (today < d->end) return std::move(o);
    } else if (at < std::get<Span::Timed>(o.span.value).end.instant(here)) {
      return std::move(o);
    }
  }
  return std::move(found.back());
}

std::vector<std::pair<std::string, std::vector<EventData>>> group(std::vector<EventData> events) {
  std::vector<std::pair<std::string, std::vector<EventData>>> out;
  std::unordered_map<std::string, std::size_t> at;
  for (EventData& e : events) {
    // The map holds positions in `out`, which stay right when the vector grows and moves its
    // elements. The UID is read before the event is moved away below.
    const auto [it, added] = at.try_emplace(e.uid, out.size());
    if (added) out.emplace_back(e.uid, std::vector<EventData>{});
    out[it->second].second.push_back(std::move(e));
  }
  return out;
}

bool native(std::string_view uid, model::CalendarSource source) {
  // The Google suffix settles the matter by itself, so an Outlook id that ends in it is native
  // only to Google.
  if (google_uid(uid)) return source == model::CalendarSource::Google;
  return outlook_uid(uid) && source == model::CalendarSource::Graph;
}

CopyRank copy_rank(std::string_view uid, model::CalendarSource source, bool is_default,
                   model::CalendarId calendar) {
  // The flags are negated because false sorts before true, which gives the preferred copy the
  // smallest rank.
  return CopyRank{!native(uid, source), !is_default, calendar};
}

}  // namespace vorel::calendar::series
