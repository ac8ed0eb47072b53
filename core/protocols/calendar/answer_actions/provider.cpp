// Answering a meeting the user's calendar holds: the rows the answer acts on, the provider that
// records it, and the store showing it at once.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/answer_actions/respond.h"

namespace vorel::calendar::respond {

namespace {

rsvp::Stored stored_of(const store::event_rows::SeriesRow& row) {
  return rsvp::Stored{row.id, row.remote_id, row.etag, row.data, std::nullopt};
}

const store::event_rows::SeriesRow* override_at(
    const std::vector<store::event_rows::SeriesRow>& overrides, const model::Moment& at,
    model::Zone here) {
  for (const auto& o : overrides)
    if (o.data.recurrence_id && o.data.recurrence_id->names(at, here)) return &o;
  return nullptr;
}

constexpr std::string_view kNoOccurrence = "Vorel has no occurrence of this meeting at that time.";

}  // namespace

Result<Plan> plan(std::optional<model::CalendarSource> source, bool notify, bool new_time) {
  using S = model::CalendarSource;
  if (new_time && !notify)
    return std::unexpected(
        Error::other("A new time goes to the organizer, so it can't go with Don't send a reply."));
  const ProviderAnswer told = notify ? ProviderAnswer::Notify : ProviderAnswer::Quiet;
  if (!source) return Plan{notify, ProviderAnswer::NoProvider};
  switch (*source) {
    case S::Graph:
      return Plan{false, told};
    case S::Google:
      return Plan{new_time, told};
    case S::CalDav:
      return Plan{notify, ProviderAnswer::Quiet};
    case S::Webcal:
    case S::Local:
      return Plan{notify, ProviderAnswer::NoProvider};
    case S::System:
      break;
  }
  // The desktop's own calendar store answers for its calendars; this program only reads them.
  return std::unexpected(
      Error::other("Answer this invitation in your desktop's calendar app: Vorel can't answer for "
                   "the calendars it keeps."));
}

Result<rsvp::Target> target(std::vector<store::event_rows::SeriesRow> rows, model::EventId id,
                            const rsvp::Scope& scope, model::Zone here, std::string address) {
  const store::event_rows::SeriesRow* master = nullptr;
  std::vector<store::event_rows::SeriesRow> overrides;
  for (auto& r : rows) {
    if (!r.master)
      overrides.push_back(std::move(r));
    else if (master == nullptr)
      master = &r;
  }
  rsvp::Target out;
  out.address = std::move(address);
  if (std::holds_alternative<rsvp::Series>(scope)) {
    if (master != nullptr) {
      out.stored = stored_of(*master);
    } else {
      auto it = std::ranges::find_if(overrides, [&](const auto& o) { return o.id == id; });
      if (it == overrides.end())
        return std::unexpected(Error::not_found(fmt::format("event {}", id.value)));
      out.stored = stored_of(*it);
    }
    out.occurrence = rsvp::Whole{};
    return out;
  }
  const model::Moment& at = std::get<rsvp::Occurrence>(scope).at;
  if (master != nullptr) {
    if (!master->data.recurrence)
      return std::unexpected(
          Error::other("This event doesn't repeat, so it has no single occurrence to answer."));
    out.stored = stored_of(*master);
    out.at = at;
    if (const auto* o = override_at(overrides, at, here))
      out.occurrence = rsvp::Overridden{stored_of(*o)};
    else
      out.occurrence = rsvp::Unstored{};
    return out;
  }
  const auto* o = override_at(overrides, at, here);
  if (o == nullptr) return std::unexpected(Error::not_found(std::string(kNoOccurrence)));
  out.stored = stored_of(*o);
  out.occurrence = rsvp::Whole{};
  return out;
}

asio::awaitable<Result<std::pair<model::Calendar, rsvp::Target>>> target_of(
    const root::Vorel& vorel, asio::thread_pool& pool, model::EventId id, const rsvp::Scope& scope,
    const std::optional<std::string>& remote_id, model::Zone here) {
  auto read_series = [id, remote_id](store::Connection& c) {
    return store::event_rows::series_of(c, id, remote_id);
  };
  auto series = co_await vorel.store().read_async(pool, std::move(read_series));
  if (!series) co_return std::unexpected(std::move(series).error());
  auto targeted = target(std::move(series->rows), id, scope, here, std::move(series->address));
  if (!targeted) co_return std::unexpected(std::move(targeted).error());
  rsvp::Target t = std::move(*targeted);
  std::vector<rsvp::Stored*> rows{&t.stored};
  if (auto* o = std::get_if<rsvp::Overridden>(&t.occurrence)) rows.push_back(&o->row);
  for (rsvp::Stored* stored : rows) {
    auto read_blob = [row = stored->id](store::Connection& c) {
      return store::event_rows::event_blob(c, row);
    };
    auto blob = co_await vorel.store().read_async(pool, std::move(read_blob));
    if (!blob) co_return std::unexpected(std::move(blob).error());
    if (!*blob) continue;
    auto raw = vorel.blobs().get(**blob);
    if (!raw) co_return std::unexpected(std::move(raw).error());
    stored->raw = std::move(*raw);
  }
  co_return std::pair{std::move(series->calendar), std::move(t)};
}

Result<std::pair<std::optional<model::EventData>, std::vector<model::EventData>>> series_parts(
    store::Connection& conn, model::EventId id) {
  VOREL_ASSIGN(auto series, store::event_rows::series_of(conn, id, std::nullopt));
  std::optional<model::EventData> master;
  std::vector<model::EventData> overrides;
  for (auto& row : series.rows) {
    if (!row.master)
      overrides.push_back(std::move(row.data));
    else if (!master)
      master = std::move(row.data);
  }
  return std::pair{std::move(master), std::move(overrides)};
}

Result<model::Moment> occurrence_at(store::Connection& conn, model::EventId id,
                                    const model::Bounds& shown, model::Zone zone) {
  const auto none = [] { return std::unexpected(Error::not_found(std::string(kNoOccurrence))); };
  VOREL_ASSIGN(auto parts, series_parts(conn, id));
  const auto& [master, overrides] = parts;
  model::Instant from;
  model::Instant until;
  if (const auto* days = std::get_if<model::Bounds::Days>(&shown.value)) {
    const auto first = model::Date::from_days(days->start);
    const auto end = model::Date::from_days(days->end);
    if (!first || !end) return none();
    from = tz::instant(model::WallTime{*first}, zone);
    until = tz::instant(model::WallTime{*end}, zone);
  } else {
    const auto& instants = std::get<model::Bounds::Instants>(shown.value);
    from = instants.start;
    until = instants.end;
  }
  // A day either side, so that an occurrence an override moved is still placed when the bounds
  // shown are its new ones.
  const series::Horizon window{model::Instant{from.seconds - 86400, from.nanos}.clamped(),
                               model::Instant{until.seconds + 86400, until.nanos}.clamped(), zone};
  for (const auto& o : series::place(master, overrides, window)) {
    if (o.span.bounds(zone) != shown) continue;
    if (o.event) {
      const auto& rid = overrides[*o.event].recurrence_id;
      if (!rid) return none();
      return *rid;
    }
    if (const auto* timed = std::get_if<model::Span::Timed>(&o.span.value))
      return model::Moment{timed->start};
    return model::Moment{std::get<model::Span::AllDay>(o.span.value).start};
  }
  return none();
}

namespace {

// A run of ASCII digits as a number; none for anything else.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return text::parse_i64(s);
}

// "2026-11-12" as a date.
std::optional<model::Date> day_of(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s.substr(0, 4)), m = digits(s.substr(5, 2)), d = digits(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  return model::Date::from_ymd(*y, *m, *d);
}

// "20261112" as a date, "20261112T100000" as a wall time.
std::optional<model::Date> basic_date(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  auto y = digits(s.substr(0, 4)), m = digits(s.substr(4, 2)), d = digits(s.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  return model::Date::from_ymd(*y, *m, *d);
}
std::optional<model::WallTime> basic_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto date = basic_date(s.substr(0, 8));
  auto h = digits(s.substr(9, 2)), m = digits(s.substr(11, 2)), sec = digits(s.substr(13, 2));
  if (!date || !h || !m || !sec) return std::nullopt;
  return model::WallTime::from_fields(*date, *h, *m, *sec);
}

std::string iso_day(model::Date d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

Result<model::Moment> occurrence(const root::Vorel& vorel, model::EventId id,
                                 std::string_view typed) {
  const model::Zone here = tz::here_zone();
  VOREL_ASSIGN(auto parts,
               vorel.store().read([&](store::Connection& c) { return series_parts(c, id); }));
  auto& [master, overrides] = parts;
  const std::string_view text = text::trim(typed);

  if (auto day = day_of(text)) {
    const auto next = model::Date::from_days(day->days() + 1);
    if (!next)
      return std::unexpected(
          Error::not_found(fmt::format("the series has no occurrence on {}", iso_day(*day))));
    const series::Horizon window{tz::instant(model::WallTime{*day}, here),
                                 tz::instant(model::WallTime{*next}, here), here};
    std::vector<model::Moment> found;
    for (const auto& o : series::place(master, overrides, window)) {
      model::Date starts;
      if (const auto* timed = std::get_if<model::Span::Timed>(&o.span.value))
        starts = tz::wall(timed->start.instant(here), here, here).date;
      else
        starts = std::get<model::Span::AllDay>(o.span.value).start;
      if (starts != *day) continue;
      if (o.event) {
        if (const auto& rid = overrides[*o.event].recurrence_id) found.push_back(*rid);
      } else if (const auto* timed = std::get_if<model::Span::Timed>(&o.span.value)) {
        found.push_back(model::Moment{timed->start});
      } else {
        found.push_back(model::Moment{starts});
      }
    }
    if (found.empty())
      return std::unexpected(
          Error::not_found(fmt::format("the series has no occurrence on {}", iso_day(*day))));
    if (found.size() > 1)
      return std::unexpected(
          Error::other(fmt::format("the series has {} occurrences on {}; name one by its "
                                   "recurrence id",
                                   found.size(), iso_day(*day))));
    return found.front();
  }

  if (auto date = basic_date(text)) return model::Moment{*date};
  std::string_view wall_text = text;
  const bool utc = wall_text.ends_with('Z');
  if (utc) wall_text.remove_suffix(1);
  if (auto wall = basic_time(wall_text)) {
    model::Zone zone;  // floating
    const model::EventData* lead = master ? &*master : overrides.empty() ? nullptr : &overrides[0];
    if (utc) {
      zone = *tz::zone("UTC");
    } else if (lead != nullptr) {
      if (const auto* timed = std::get_if<model::Span::Timed>(&lead->span.value))
        zone = timed->start.zone;
    }
    return model::Moment{model::Local{*wall, zone}};
  }
  return std::unexpected(Error::other(fmt::format(
      "{} is not a day like 2026-11-12 or a recurrence id like 20261112T100000", text)));
}

Result<void> own_calendar(const model::Calendar& calendar, std::string_view address) {
  if (calendar.is_own(address)) return {};
  return std::unexpected(Error::other(
      "This meeting is in a calendar shared with you, so its answer is the calendar owner's. "
      "Answer from the invitation in your mail."));
}

bool organizes(const model::EventData& event, std::string_view address) {
  return event.organizer &&
         text::ascii_iequals(text::trim(event.organizer->address), text::trim(address));
}

std::vector<std::string> addresses(std::string_view me,
                                   const std::optional<model::Calendar>& calendar,
                                   const std::optional<model::EventData>& event) {
  std::vector<std::string> out{std::string(me)};
  if (!calendar || !event || calendar->access != model::Access::Owner) return out;
  if (calendar->source == model::CalendarSource::Google &&
      !text::ascii_iequals(calendar->remote_id, me))
    return out;
  for (const auto& a : event->attendees) {
    if (!a.is_me) continue;
    if (std::ranges::none_of(
            out, [&](const auto& o) { return text::ascii_iequals(o, a.person.address); }))
      out.push_back(a.person.address);
  }
  return out;
}

bool can_answer(std::string_view me, const model::Calendar& calendar,
                const model::EventData& event) {
  using S = model::CalendarSource;
  if (!event.organizer || organizes(event, me)) return false;
  if (calendar.access != model::Access::Owner) return false;
  if (calendar.source == S::Google && !text::ascii_iequals(calendar.remote_id, me)) return false;
  if (std::ranges::none_of(event.attendees, [](const auto& a) { return a.is_me; })) return false;
  return calendar.source == S::Graph || calendar.source == S::Google ||
         calendar.source == S::CalDav;
}

model::EventData with_answer(model::EventData event, const rsvp::Rsvp& rsvp,
                             std::string_view address) {
  const std::string comment = rsvp.note.value_or("");
  auto me = std::ranges::find_if(event.attendees, [](const auto& a) { return a.is_me; });
  if (me != event.attendees.end()) {
    me->response = response_of(rsvp.answer);
    me->comment = comment;
    return event;
  }
  model::Attendee added;
  added.person = model::Person{std::string(address), ""};
  added.role = model::Role::Required;
  added.response = response_of(rsvp.answer);
  added.comment = comment;
  added.is_me = true;
  event.attendees.push_back(std::move(added));
  return event;
}

Result<void> store_answer(store::Connection& conn, model::CalendarId calendar,
                          const rsvp::Target& target, const rsvp::Rsvp& rsvp,
                          std::string_view remote_id, std::optional<Written> written,
                          const series::Horizon& horizon) {
  namespace cal = store::calendar;
  if (written) {
    VOREL_TRY(store::event_rows::forget_etag(conn, calendar, remote_id));
    VOREL_TRY(cal::apply_item(conn, calendar, remote_id, written->etag, written->events,
                              written->blob, horizon));
    return {};
  }
  const rsvp::Stored& stored = target.stored;
  if (std::holds_alternative<rsvp::Unstored>(target.occurrence)) {
    auto span = series::occurrence_span(stored.data.span, target.at, horizon.zone);
    if (!span)
      return std::unexpected(
          Error::other("The occurrence and its series disagree on whether they are all-day."));
    model::EventData occurrence = with_answer(stored.data, rsvp, target.address);
    occurrence.span = *span;
    occurrence.recurrence.reset();
    occurrence.recurrence_id = target.at;
    VOREL_TRY(cal::insert_event(conn, calendar, remote_id, std::nullopt, occurrence, std::nullopt));
  } else if (const auto* o = std::get_if<rsvp::Overridden>(&target.occurrence)) {
    VOREL_TRY(cal::set_event_data(conn, o->row.id, with_answer(o->row.data, rsvp, target.address)));
  } else if (stored.data.recurrence_id) {
    VOREL_TRY(cal::set_event_data(conn, stored.id, with_answer(stored.data, rsvp, target.address)));
  } else {
    VOREL_ASSIGN(auto rows, store::event_rows::uid_rows(conn, calendar, stored.data.uid));
    for (const auto& [id, data] : rows) {
      if (data.status == model::EventStatus::Cancelled) continue;
      const bool answered =
          id == stored.id ||
          std::ranges::any_of(data.attendees, [](const auto& a) { return a.is_me; });
      if (answered)
        VOREL_TRY(cal::set_event_data(conn, id, with_answer(data, rsvp, target.address)));
    }
  }
  VOREL_TRY(cal::rebuild_series(conn, calendar, stored.data.uid, horizon));
  return {};
}

}  // namespace vorel::calendar::respond
