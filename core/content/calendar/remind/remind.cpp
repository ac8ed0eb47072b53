// Reminders from the stored alarms and occurrences, and the next meeting.
#include "core/content/calendar/remind/remind.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "core/content/calendar/meeting/meeting.h"
#include "core/data/blobs/blobs.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar_background.h"

namespace vorel::calendar::remind {

namespace {

constexpr int64_t kDay = 86400;
// Alarms up to four weeks ahead of their occurrence are found, with a day to spare.
constexpr int64_t kLookAhead = 29 * kDay;

// The number of the calendar day that an instant falls on in `zone`. It can differ from the UTC
// day: 23:30 UTC on 2 December is already 3 December in Brussels.
int64_t local_day(model::Instant at, model::Zone zone) {
  return tz::day_number(tz::wall(at, zone, zone).date);
}

// A reminder with the keys that decide which reminders are copies of one another: UID, occurrence
// and fire time make them the same, and the rank picks the one to keep.
struct Entry {
  std::string uid;
  std::string occurrence;  // the occurrence's start and end, as comparable text
  series::CopyRank rank;
  Reminder reminder;
};

// Turns a stored row into a reminder, or into nothing when it lacks usable times or a trigger, or
// fires outside [from, to). The rows are fetched with a wide margin, so the exact cut happens
// here.
std::optional<Entry> entry(const store::calendar::AlarmRow& row, model::Instant from,
                           model::Instant to, model::Zone zone) {
  model::Instant start;
  Reminder r;
  std::string start_text;
  std::string occurrence;
  if (row.start_utc && row.end_utc) {
    start = utc(*row.start_utc);
    r.time.value = model::Bounds::Instants{start, utc(*row.end_utc)};
    start_text = std::to_string(*row.start_utc);
    occurrence = fmt::format("{} {}", *row.start_utc, *row.end_utc);
  } else if (row.start_day && row.end_day) {
    const auto date = model::Date::from_days(*row.start_day);
    if (!date) return std::nullopt;
    // A wall time made of a date alone is midnight, so minutes before an all-day event count back
    // from midnight in `zone`.
    start = tz::instant(model::WallTime{*date}, zone);
    r.time.value = model::Bounds::Days{static_cast<int32_t>(*row.start_day),
                                       static_cast<int32_t>(*row.end_day)};
    // The word "day" keeps a day number from ever equalling a start in seconds, both in the id and
    // when occurrences are compared.
    start_text = fmt::format("day {}", *row.start_day);
    occurrence = fmt::format("day {} {}", *row.start_day, *row.end_day);
  } else {
    return std::nullopt;
  }
  std::string trigger;
  if (row.minutes_before) {
    // Far-off triggers that leave the instant range are skipped rather than wrapped.
    const int64_t minutes = *row.minutes_before;
    // Within this bound the product with 60 stays below about 6e13 and cannot overflow. Negative
    // minutes are valid and fire after the start: -5 gives start + 300 seconds.
    if (minutes > 1'000'000'000'000 || minutes < -1'000'000'000'000) return std::nullopt;
    r.fire_at = model::Instant{start.seconds - minutes * 60, start.nanos}.clamped();
    trigger = fmt::format("{} before", minutes);
  } else if (row.at) {
    // A fixed moment is the same for each occurrence of a series; only the start in the id tells
    // those reminders apart.
    auto at = model::parse_instant_text(*row.at);
    if (!at) return std::nullopt;
    r.fire_at = *at;
    trigger = fmt::format("at {}", at->seconds);
  } else {
    return std::nullopt;
  }
  if (r.fire_at < from || !(r.fire_at < to)) return std::nullopt;
  // Shown reminders are remembered by this id, so a change to its text format would make those of
  // the last day come again.
  r.id = "vorel-calendar-" + blobs::name_of(fmt::format("{}\n{}\n{}\n{}", row.calendar_id.value,
                                                        row.uid, start_text, trigger));
  r.event_id = row.event_id;
  r.calendar_id = row.calendar_id;
  r.title = row.title;
  r.location = row.location;
  if (row.meeting_provider && row.join_url) r.meeting.emplace(*row.meeting_provider, *row.join_url);
  return Entry{row.uid, std::move(occurrence),
               series::copy_rank(row.uid, row.source, row.is_default, row.calendar_id),
               std::move(r)};
}

}  // namespace

model::Instant utc(int64_t seconds) {
  return model::Instant::from_unix(seconds).value_or(model::Instant{});
}

Result<std::vector<Reminder>> between(store::Connection& conn, model::Instant from,
                                      model::Instant to, model::Zone zone) {
  if (!(from < to)) return std::vector<Reminder>{};
  // Alarms can also fire after the start, so occurrences that began up to a day before the range
  // are looked at too.
  const model::Instant lower = model::Instant{from.seconds - kDay, from.nanos}.clamped();
  // Only as far ahead as the longest reminder reaches: most fire within a day of their start.
  VOREL_ASSIGN(auto lead, store::calendar::longest_alarm_lead(conn));
  if (!lead) return std::vector<Reminder>{};
  // The cap keeps one alarm set months ahead from widening each lookup to months of occurrences.
  const int64_t ahead = std::min(*lead, kLookAhead);
  const model::Instant upper = model::Instant{to.seconds + ahead, to.nanos}.clamped();
  // The days are widened by one on either side because all-day rows are matched by local day and
  // not by instant; entry() drops the surplus.
  VOREL_ASSIGN(auto rows,
               store::calendar::alarm_rows(conn, lower.seconds, upper.seconds,
                                           local_day(lower, zone) - 1, local_day(upper, zone) + 1));
  std::vector<Entry> entries;
  for (const auto& row : rows)
    if (auto e = entry(row, from, to, zone)) entries.push_back(std::move(*e));
  // Copies of one occurrence's alarm sit together, the best-ranked copy first: a series whose
  // occurrences all fire at one fixed moment must not interleave two calendars' copies.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.uid, a.occurrence, a.reminder.fire_at, a.rank) <
           std::tie(b.uid, b.occurrence, b.reminder.fire_at, b.rank);
  });
  std::vector<Reminder> out;
  const Entry* kept = nullptr;
  for (const Entry& e : entries) {
    // Two equal alarms of one event merge here just as copies in two calendars do, while alarms 10
    // and 5 minutes before the same occurrence both stay.
    if (kept && kept->uid == e.uid && kept->occurrence == e.occurrence &&
        kept->reminder.fire_at == e.reminder.fire_at)
      continue;
    kept = &e;
    out.push_back(e.reminder);
  }
  // The grouping order above is by UID, so the list is sorted again by time; the id settles ties,
  // which keeps the order the same from call to call.
  std::stable_sort(out.begin(), out.end(), [](const Reminder& a, const Reminder& b) {
    return std::tie(a.fire_at, a.id) < std::tie(b.fire_at, b.id);
  });
  return out;
}

Result<std::vector<Reminder>> take_due(store::Connection& conn, model::Instant now,
                                       model::Zone zone) {
  // The added second turns the half-open range of between() into (now - kLatest, now] in whole
  // seconds: for now = 100000 it asks for [13601, 100001).
  const model::Instant from = model::Instant{now.seconds - kLatest + 1, 0}.clamped();
  const model::Instant to = model::Instant{now.seconds + 1, 0}.clamped();
  VOREL_ASSIGN(auto fired, between(conn, from, to, zone));
  // A reminder of a meeting that is over says nothing any more.
  std::erase_if(fired, [&](const Reminder& r) {
    // The end is exclusive, so a meeting that ends exactly now counts as over.
    if (const auto* t = std::get_if<model::Bounds::Instants>(&r.time.value)) return !(now < t->end);
    // The end day is the one after the last day, so an all-day event is over at that day's first
    // midnight in `zone`.
    const auto& days = std::get<model::Bounds::Days>(r.time.value);
    const auto end = model::Date::from_days(days.end);
    return end && !(now < tz::instant(model::WallTime{*end}, zone));
  });
  std::vector<std::string> ids;
  for (const auto& r : fired) ids.push_back(r.id);
  VOREL_ASSIGN(auto shown, store::calendar::shown_reminders(conn, ids));
  std::erase_if(fired, [&](const Reminder& r) {
    return std::find(shown.begin(), shown.end(), r.id) != shown.end();
  });
  std::vector<std::pair<std::string, int64_t>> notes;
  for (const auto& r : fired) notes.emplace_back(r.id, r.fire_at.seconds);
  // Notes are kept for twice the time a reminder may come late, so none is forgotten while its
  // reminder could still be found. If noting fails, the error is returned and no reminders are
  // handed out.
  VOREL_TRY(store::calendar::note_reminders_shown(conn, notes, now.seconds - 2 * kLatest));
  return fired;
}

// Old notes are cleared relative to the fire time, as no current time is passed in.
Result<void> note_shown(store::Connection& conn, const std::string& id, model::Instant fire_at) {
  return store::calendar::note_reminders_shown(conn, {{id, fire_at.seconds}},
                                               fire_at.seconds - 2 * kLatest);
}

Result<std::optional<NextMeeting>> next_meeting(store::Connection& conn, model::Instant now) {
  VOREL_ASSIGN(auto rows, store::calendar::meeting_rows(conn, now.seconds));
  const store::calendar::MeetingRow* chosen = nullptr;
  const auto starts = [](const auto& row) { return utc(row.start_utc); };
  const model::Instant soon{now.seconds + 600, now.nanos};
  for (const auto& row : rows) {
    // Both limits matter: a start exactly now belongs to the running ones, and one exactly 600
    // seconds ahead still counts as soon.
    if (starts(row) > now && !(soon < starts(row))) {
      chosen = &row;
      break;
    }
  }
  if (!chosen) {
    // The end is not checked here, so the query has to leave out finished meetings. On equal
    // starts the later row replaces the earlier one, which lets the order of the rows settle the
    // tie.
    for (const auto& row : rows)
      if (!(now < starts(row)) && (!chosen || !(starts(row) < starts(*chosen)))) chosen = &row;
  }
  if (!chosen) {
    // Whatever is left starts more than ten minutes from now, and the first such row is taken.
    for (const auto& row : rows) {
      if (starts(row) > now) {
        chosen = &row;
        break;
      }
    }
  }
  if (!chosen) return std::optional<NextMeeting>();
  auto event = model::event_from_json(chosen->data);
  if (!event)
    return std::unexpected(Error::other(
        fmt::format("stored event {}: {}", chosen->event_id.value, event.error().text())));
  // The choice is final: an event without meeting details gives none, and no other row is tried.
  if (!event->meeting) return std::optional<NextMeeting>();
  NextMeeting next{chosen->event_id, chosen->calendar_id,  chosen->color,   chosen->title,
                   starts(*chosen),  utc(chosen->end_utc), *event->meeting, std::nullopt};
  next.app_url = meeting::app_url(next.meeting);
  return std::optional<NextMeeting>(std::move(next));
}

}  // namespace vorel::calendar::remind
