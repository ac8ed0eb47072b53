// Google copies: imports of invitations, updates under entity tags, occurrences, removal and
// answers.
#include "core/protocols/calendar/sources/google/google_add.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::sources::google {
namespace {

std::string date_text(const model::Date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string wall_text(const model::WallTime& w) {
  return fmt::format("{}T{:02}:{:02}:{:02}", date_text(w.date), w.hour, w.minute, w.second);
}

json local_json(const model::Local& local, model::Zone fallback) {
  const model::Zone zone = local.zone.is_floating() ? fallback : local.zone;
  return json{{"dateTime", wall_text(local.wall)}, {"timeZone", std::string(zone.name())}};
}

std::string_view response_text(model::Response r) {
  switch (r) {
    case model::Response::Accepted:
      return "accepted";
    case model::Response::Tentative:
      return "tentative";
    case model::Response::Declined:
      return "declined";
    case model::Response::NeedsAction:
    case model::Response::Delegated:
      break;
  }
  return "needsAction";
}

std::string_view answer_text(CopyAnswer a) {
  switch (a) {
    case CopyAnswer::Accept:
      return "accepted";
    case CopyAnswer::Tentative:
      return "tentative";
    case CopyAnswer::Decline:
      return "declined";
  }
  return "needsAction";
}

model::Zone calendar_zone(const model::Calendar& calendar) {
  if (calendar.zone)
    if (auto z = tz::zone(*calendar.zone)) return *z;
  return *tz::zone("UTC");
}

std::string event_url(std::string_view base, const model::Calendar& calendar, std::string_view id) {
  return fmt::format("{}/calendars/{}/events/{}", base, encode(calendar.remote_id), encode(id));
}

std::string utc_text(model::Instant at) {
  const model::WallTime w = at.utc();
  return wall_text(w) + "Z";
}

}  // namespace

namespace add {

json when(const model::Span& span, bool start, model::Zone fallback) {
  if (const auto* day = std::get_if<model::Span::AllDay>(&span.value))
    return json{{"date", date_text(start ? day->start : day->end)}};
  const auto& timed = std::get<model::Span::Timed>(span.value);
  return local_json(start ? timed.start : timed.end, fallback);
}

json event_body(const model::EventData& event, const NewCopy& copy,
                std::string_view account_address, model::Zone fallback) {
  json body = json::object();
  body["iCalUID"] = std::string(copy.uid);
  body["privateCopy"] = true;
  body["summary"] = event.title;
  body["location"] = event.location;
  body["description"] = with_join_link(event);
  body["start"] = when(event.span, true, fallback);
  body["end"] = when(event.span, false, fallback);
  body["status"] = event.status == model::EventStatus::Cancelled   ? "cancelled"
                   : event.status == model::EventStatus::Tentative ? "tentative"
                                                                   : "confirmed";
  body["sequence"] = event.sequence;
  body["transparency"] = event.show_as == model::ShowAs::Free ? "transparent" : "opaque";
  if (event.organizer)
    body["organizer"] = {{"email", event.organizer->address},
                         {"displayName", event.organizer->name}};
  json people = json::array();
  bool has_account = false;
  const std::optional<CopyAnswer> answer = copy.answer_for(event, fallback);
  for (const model::Attendee& a : event.attendees) {
    std::string_view status = response_text(a.response);
    if (answer && text::ascii_iequals(a.person.address, copy.address))
      status = answer_text(*answer);
    has_account = has_account || text::ascii_iequals(a.person.address, account_address);
    people.push_back({{"email", a.person.address},
                      {"displayName", a.person.name},
                      {"optional", a.role == model::Role::Optional},
                      {"resource", a.role == model::Role::Room || a.role == model::Role::Resource},
                      {"responseStatus", status}});
  }
  if (!has_account)
    people.push_back({{"email", std::string(account_address)},
                      {"responseStatus", answer ? answer_text(*answer) : "needsAction"}});
  body["attendees"] = std::move(people);
  if (event.recurrence_id) {
    if (event.recurrence_id->is_date())
      body["originalStartTime"] = {{"date", date_text(event.recurrence_id->date())}};
    else
      body["originalStartTime"] =
          local_json(std::get<model::Local>(event.recurrence_id->value), fallback);
  }
  if (event.recurrence) {
    json lines = json::array();
    for (const std::string& rule : event.recurrence->rules) lines.push_back("RRULE:" + rule);
    for (const model::Moment& m : event.recurrence->exdates)
      lines.push_back(ical_edit::to_string(ical_edit::Prop::moment("EXDATE", m)));
    for (const model::Moment& m : event.recurrence->rdates)
      lines.push_back(ical_edit::to_string(ical_edit::Prop::moment("RDATE", m)));
    body["recurrence"] = std::move(lines);
  }
  return body;
}

asio::awaitable<Result<std::vector<GoogleEvent>>> every_page(Google& google, std::string first) {
  std::vector<GoogleEvent> out;
  std::string url = first;
  for (int pages = 0;; ++pages) {
    if (pages >= kMaxUidPages)
      co_return std::unexpected(Error::other(
          "Google listed more of this meeting than Vorel can check, so Vorel left it alone."));
    VOREL_CO_ASSIGN(std::string body, co_await google.get_ok(url));
    VOREL_CO_ASSIGN(json value, parse_json(body));
    if (auto items = value.find("items");
        value.is_object() && items != value.end() && items->is_array())
      for (const json& item : *items)
        if (auto e = read_event(item)) out.push_back(std::move(*e));
    auto next = value.is_object() ? value.find("nextPageToken") : value.end();
    if (!value.is_object() || next == value.end() || !next->is_string()) co_return out;
    url = fmt::format("{}&pageToken={}", first, encode(next->get<std::string>()));
  }
}

asio::awaitable<Result<std::vector<GoogleEvent>>> Importer::listed() {
  co_return co_await every_page(
      google_, fmt::format("{}/calendars/{}/events?iCalUID={}&showDeleted=true", google_.base(),
                           encode(calendar_.remote_id), encode(copy_.uid)));
}

std::optional<Plan> imports(const Stored& master, std::span<const Stored> items,
                            std::span<const GoogleEvent> listed, const NewCopy& copy,
                            model::Zone calendar_zone, model::Zone here,
                            std::span<const model::EventData> dated) {
  if (!master.etag) return std::nullopt;
  const GoogleEvent* head = nullptr;
  for (const GoogleEvent& e : listed)
    if (e.id == master.remote_id) {
      head = &e;
      break;
    }
  if (!head || !head->etag || *head->etag != *master.etag) return std::nullopt;
  Plan plan;
  if (const model::EventData* m = copy.master())
    plan.emplace_back(m, Guard{master.etag});
  else if (!master.event.recurrence && !copy.events.empty())
    plan.emplace_back(&copy.events.front(), Guard{master.etag});
  if (!master.event.recurrence) return plan;
  std::vector<const model::EventData*> written = copy.overrides();
  for (const model::EventData& d : dated) written.push_back(&d);
  for (const model::EventData* o : written) {
    const Stored* stored = nullptr;
    for (const Stored& s : items)
      if (s.event.recurrence_id && s.event.recurrence_id->names(*o->recurrence_id, here)) {
        stored = &s;
        break;
      }
    const GoogleEvent* google = nullptr;
    for (const GoogleEvent& e : listed) {
      if (e.id == master.remote_id || e.recurringEventId != master.remote_id ||
          !e.originalStartTime)
        continue;
      auto m = moment(*e.originalStartTime, calendar_zone);
      if (m && m->names(*o->recurrence_id, here)) {
        google = &e;
        break;
      }
    }
    if (!stored && !google) {
      plan.emplace_back(o, Guard{});
      continue;
    }
    if (!stored || !google) return std::nullopt;
    if (!stored->etag || !google->etag || *stored->etag != *google->etag) return std::nullopt;
    plan.emplace_back(o, Guard{stored->etag});
  }
  return plan;
}

std::optional<std::vector<Stale>> stale(const Stored& master, std::span<const Stored> items,
                                        std::span<const GoogleEvent> listed, const NewCopy& copy,
                                        model::Zone calendar_zone, model::Zone here) {
  std::vector<Stale> out;
  const model::EventData* newer = copy.master();
  // Without a newer series (one occurrence's version) every other exception stays as it is.
  if (!master.event.recurrence || !newer || !newer->recurrence) return out;
  const std::vector<model::EventData> events(copy.events.begin(), copy.events.end());
  for (const GoogleEvent& e : listed) {
    if (e.id == master.remote_id || e.recurringEventId != master.remote_id ||
        !e.originalStartTime || e.status == "cancelled")
      continue;
    auto at = moment(*e.originalStartTime, calendar_zone);
    if (!at || series::has_occurrence(events, *at, here)) continue;
    const Stored* stored = nullptr;
    for (const Stored& s : items)
      if (s.event.recurrence_id && s.event.recurrence_id->names(*at, here)) {
        stored = &s;
        break;
      }
    if (!stored || !stored->etag || !e.etag || *stored->etag != *e.etag) return std::nullopt;
    out.push_back(Stale{e.id, *e.etag});
  }
  return out;
}

asio::awaitable<Result<Updated>> update(Import& import, Google& google, const Stored& master,
                                        std::span<const Stored> items,
                                        const model::Calendar& calendar, const NewCopy& copy) {
  const model::Zone zone = calendar_zone(calendar);
  const model::Zone here = tz::here_zone();
  if (!master.etag)
    co_return std::unexpected(
        Error::other("Vorel hasn't read this copy back from Google yet. Try again in a minute."));
  VOREL_CO_ASSIGN(std::vector<GoogleEvent> listed, co_await import.listed());
  const std::vector<model::EventData> dated = copy.answered_dates(here);
  std::optional<Plan> plan = imports(master, items, listed, copy, zone, here, dated);
  // Google keeps an exception when its series is written again, also where the series no
  // longer has that start: left there, it would show beside the moved occurrence.
  std::optional<std::vector<Stale>> gone = stale(master, items, listed, copy, zone, here);
  if (!plan || !gone) co_return Updated{Outcome::Changed};
  Updated out;
  std::string series = *master.etag;
  for (const auto& [event, guard] : *plan) {
    const bool answered_date =
        std::ranges::any_of(dated, [&](const model::EventData& d) { return &d == event; });
    auto sent = co_await google.send_import(calendar, *event, copy, guard.etag.value_or(series));
    // A date answered alone that does not go through is counted and the rest still go.
    if (answered_date &&
        (!sent || (sent->status != 412 && (sent->status < 200 || sent->status > 299)))) {
      spdlog::warn("Google did not take the answer of one date: {}",
                   sent ? failure(sent->status, sent->body).text() : sent.error().text());
      ++out.unwritten;
      continue;
    }
    if (!sent) co_return std::unexpected(std::move(sent).error());
    const Reply& reply = *sent;
    if (reply.status >= 200 && reply.status <= 299) {
      if (event->recurrence_id) continue;
      VOREL_CO_ASSIGN(json value, parse_json(reply.body));
      auto tag = value.is_object() ? value.find("etag") : value.end();
      if (!value.is_object() || tag == value.end() || !tag->is_string())
        co_return std::unexpected(Error::other("Google returned no ETag for the imported event."));
      series = tag->get<std::string>();
      continue;
    }
    if (reply.status == 404 || reply.status == 410)
      co_return std::unexpected(Error::other("The meeting is no longer in your calendar."));
    if (reply.status == 412) co_return Updated{Outcome::Changed};
    co_return std::unexpected(failure(reply.status, reply.body));
  }
  for (const Stale& s : *gone) {
    VOREL_CO_ASSIGN(Reply reply,
                    co_await google.request(
                        "DELETE", event_url(google.base(), calendar, s.id) + "?sendUpdates=none",
                        std::nullopt, s.etag));
    if ((reply.status >= 200 && reply.status <= 299) || reply.status == 404 || reply.status == 410)
      continue;
    if (reply.status == 412) co_return Updated{Outcome::Changed};
    co_return std::unexpected(failure(reply.status, reply.body));
  }
  co_return out;
}

}  // namespace add

asio::awaitable<Result<Reply>> Google::send_import(const model::Calendar& calendar,
                                                   const model::EventData& event,
                                                   const NewCopy& copy,
                                                   std::optional<std::string> if_match) {
  json body = add::event_body(event, copy, account_.address, tz::here_zone());
  co_return co_await request(
      "POST", fmt::format("{}/calendars/{}/events/import", base(), encode(calendar.remote_id)),
      std::move(body), std::move(if_match));
}

asio::awaitable<Result<std::pair<std::string, int>>> Google::create_copy(
    const model::Calendar& calendar, const NewCopy& copy) {
  VOREL_CO_ASSIGN(std::string listed,
                  co_await get_ok(fmt::format("{}/calendars/{}/events?iCalUID={}", base(),
                                              encode(calendar.remote_id), encode(copy.uid))));
  VOREL_CO_ASSIGN(json value, parse_json(listed));
  if (value.is_object())
    if (auto items = value.find("items"); items != value.end() && items->is_array())
      for (const json& item : *items) {
        auto status = item.is_object() ? item.find("status") : item.end();
        const bool cancelled = item.is_object() && status != item.end() && status->is_string() &&
                               *status == "cancelled";
        if (cancelled) continue;
        auto id = item.is_object() ? item.find("id") : item.end();
        if (item.is_object() && id != item.end() && id->is_string())
          co_return std::make_pair(id->get<std::string>(), 0);
        break;
      }
  const model::EventData* first = copy.master();
  if (!first && !copy.events.empty()) first = &copy.events.front();
  if (!first) co_return std::unexpected(Error::other("The invitation has no event to add."));
  VOREL_CO_ASSIGN(Reply reply, co_await send_import(calendar, *first, copy, std::nullopt));
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(failure(reply.status, reply.body));
  VOREL_CO_ASSIGN(json made, parse_json(reply.body));
  // Without a master the first event went above; every other override follows it, since each is
  // an occurrence the user was invited to and asked to add: keeping only the first would leave
  // the rest out of the calendar with nothing said.
  for (const model::EventData* o : copy.overrides())
    if (o != first) {
      VOREL_CO_ASSIGN(Reply r, co_await send_import(calendar, *o, copy, std::nullopt));
      if (r.status < 200 || r.status > 299) co_return std::unexpected(failure(r.status, r.body));
      VOREL_CO_TRY(parse_json(r.body));
    }
  auto id = made.is_object() ? made.find("id") : made.end();
  if (!made.is_object() || id == made.end() || !id->is_string())
    co_return std::unexpected(Error::other("Google returned no id for the imported event."));
  // Each date answered alone goes on its own: one Google refuses is counted, the rest still go.
  int unwritten = 0;
  for (const model::EventData& d : copy.answered_dates(tz::here_zone())) {
    auto r = co_await send_import(calendar, d, copy, std::nullopt);
    if (r && r->status >= 200 && r->status <= 299) continue;
    spdlog::warn("Google did not take the answer of one date: {}",
                 r ? failure(r->status, r->body).text() : r.error().text());
    ++unwritten;
  }
  co_return std::make_pair(id->get<std::string>(), unwritten);
}

asio::awaitable<Result<Created>> Google::create(const model::Calendar& calendar,
                                                const NewCopy& copy) {
  VOREL_CO_ASSIGN(auto made, co_await create_copy(calendar, copy));
  // No stored object: the copy's rows, tag and Google's own form of it come with the sync that
  // adding runs next.
  Upsert stored;
  stored.remote_id = std::move(made.first);
  co_return Created{std::move(stored), true, made.second};
}

asio::awaitable<Result<std::string>> Google::instance(const model::Calendar& calendar,
                                                      std::string_view series_id,
                                                      const model::Moment& recurrence_id) {
  const model::Zone zone = calendar_zone(calendar);
  const model::Zone here = tz::here_zone();
  model::Instant target;
  if (recurrence_id.is_date())
    target = tz::instant(model::WallTime{recurrence_id.date()}, here);
  else
    target = std::get<model::Local>(recurrence_id.value).instant(here);
  const model::Instant from{target.seconds - 129600, 0};
  const model::Instant to{target.seconds + 129600, 0};
  VOREL_CO_ASSIGN(std::string body,
                  co_await get_ok(fmt::format("{}/instances?timeMin={}&timeMax={}&maxResults=50",
                                              event_url(base(), calendar, series_id),
                                              encode(utc_text(from.clamped())),
                                              encode(utc_text(to.clamped())))));
  VOREL_CO_ASSIGN(EventsPage page, parse_events_page(body));
  for (const json& item : page.items) {
    auto e = read_event(item);
    if (!e || !e->originalStartTime) continue;
    auto m = moment(*e->originalStartTime, zone);
    if (m && m->names(recurrence_id, here)) co_return e->id;
  }
  co_return std::unexpected(
      Error::not_found("Google has no occurrence of this series at that time"));
}

asio::awaitable<Result<RemoveOutcome>> Google::remove_event(
    const model::Calendar& calendar, std::string_view remote_id,
    const std::optional<model::Moment>& recurrence_id) {
  std::string id(remote_id);
  if (recurrence_id) {
    auto found = co_await instance(calendar, remote_id, *recurrence_id);
    if (!found && found.error().kind() == Error::Kind::NotFound)
      co_return Gone{Gone::Kind::AlreadyGone, std::nullopt};
    if (!found) co_return std::unexpected(std::move(found).error());
    id = std::move(*found);
  }
  const std::string url = event_url(base(), calendar, id);
  VOREL_CO_ASSIGN(Reply read, co_await get(url));
  json value = json::parse(read.body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (google_gone(read.status, value)) co_return Gone{Gone::Kind::AlreadyGone, std::nullopt};
  if (read.status < 200 || read.status > 299)
    co_return std::unexpected(failure(read.status, read.body));
  std::optional<std::string> tag;
  if (auto t = value.is_object() ? value.find("etag") : value.end();
      value.is_object() && t != value.end() && t->is_string())
    tag = t->get<std::string>();
  VOREL_CO_ASSIGN(Reply gone, co_await request("DELETE", url + "?sendUpdates=none", std::nullopt,
                                               std::move(tag)));
  co_return deleted(gone.status, gone.body);
}

asio::awaitable<Result<RemoveOutcome>> Google::remove(const model::Calendar& calendar,
                                                      std::string_view remote_id) {
  co_return co_await remove_event(calendar, remote_id, std::nullopt);
}

asio::awaitable<Result<RemoveOutcome>> Google::remove_target(const model::Calendar& calendar,
                                                             const rsvp::Target& target) {
  if (const auto* own = std::get_if<rsvp::Overridden>(&target.occurrence))
    co_return co_await remove_event(calendar, own->row.remote_id, std::nullopt);
  std::optional<model::Moment> at;
  if (std::holds_alternative<rsvp::Unstored>(target.occurrence)) at = target.at;
  co_return co_await remove_event(calendar, target.stored.remote_id, at);
}

asio::awaitable<Result<std::string>> Google::target_id(const model::Calendar& calendar,
                                                       const rsvp::Target& target) {
  if (const auto* own = std::get_if<rsvp::Overridden>(&target.occurrence))
    co_return own->row.remote_id;
  if (std::holds_alternative<rsvp::Unstored>(target.occurrence))
    co_return co_await instance(calendar, target.stored.remote_id, target.at);
  co_return target.stored.remote_id;
}

Result<json> answered(const json& event, const model::Calendar& calendar,
                      std::string_view account_address, std::string_view address,
                      CopyAnswer response, const std::optional<std::string>& note) {
  json list = json::array();
  if (event.is_object())
    if (auto a = event.find("attendees"); a != event.end() && a->is_array()) list = *a;
  auto is_self = [](const json& a) {
    auto s = a.is_object() ? a.find("self") : a.end();
    return a.is_object() && s != a.end() && s->is_boolean() && s->get<bool>();
  };
  auto email_is = [](const json& a, std::string_view who) {
    auto e = a.is_object() ? a.find("email") : a.end();
    return a.is_object() && e != a.end() && e->is_string() &&
           text::ascii_iequals(e->get_ref<const std::string&>(), who);
  };
  const bool owner = calendar.access == model::Access::Owner &&
                     (calendar.source != model::CalendarSource::Google ||
                      text::ascii_iequals(address, calendar.remote_id));
  json* picked = nullptr;
  if (owner)
    for (json& a : list)
      if (is_self(a)) {
        picked = &a;
        break;
      }
  if (!picked)
    for (json& a : list)
      if (email_is(a, address)) {
        picked = &a;
        break;
      }
  if (!picked)
    return std::unexpected(Error::other(fmt::format(
        "{} isn't on this meeting's guest list, so Vorel can't answer for it.", address)));
  auto set = [&](json& a) {
    a["responseStatus"] = answer_text(response);
    a["comment"] = note.value_or("");
  };
  set(*picked);
  if (!text::ascii_iequals(address, account_address))
    for (json& a : list)
      if (is_self(a)) {
        set(a);
        break;
      }
  return list;
}

asio::awaitable<Result<void>> Google::answer_event(const model::Calendar& calendar,
                                                   std::string_view event_id,
                                                   std::string_view address, CopyAnswer response,
                                                   std::optional<std::string> note, bool notify) {
  const std::string url = event_url(base(), calendar, event_id);
  for (int attempt = 0;; ++attempt) {
    VOREL_CO_ASSIGN(std::string body, co_await get_ok(url));
    VOREL_CO_ASSIGN(json event, parse_json(body));
    VOREL_CO_ASSIGN(json people,
                    answered(event, calendar, account_.address, address, response, note));
    std::optional<std::string> tag;
    if (auto t = event.is_object() ? event.find("etag") : event.end();
        event.is_object() && t != event.end() && t->is_string())
      tag = t->get<std::string>();
    const std::string target = fmt::format("{}?sendUpdates={}", url, notify ? "all" : "none");
    json patch = json::object();
    patch["attendees"] = std::move(people);
    VOREL_CO_ASSIGN(Reply reply,
                    co_await request("PATCH", target, std::move(patch), std::move(tag)));
    if (reply.status >= 200 && reply.status <= 299) co_return Result<void>{};
    // Someone changed the event between our read and our write: read it again and re-apply.
    if (reply.status == 412 && attempt < 2) continue;
    co_return std::unexpected(failure(reply.status, reply.body));
  }
}

asio::awaitable<Result<Answered>> Google::answer(const model::Calendar& calendar,
                                                 const rsvp::Target& target,
                                                 const rsvp::Rsvp& rsvp) {
  VOREL_CO_ASSIGN(std::string id, co_await target_id(calendar, target));
  const std::string address = target.address.empty() ? account_.address : target.address;
  VOREL_CO_TRY(co_await answer_event(calendar, id, address, copy_answer(rsvp.answer), rsvp.note,
                                     rsvp.notify));
  co_return Answered{std::move(id), std::nullopt};
}

asio::awaitable<Result<ReplaceOutcome>> Google::replace(const model::Calendar& calendar,
                                                        const rsvp::Stored& master,
                                                        std::span<const rsvp::Stored> items,
                                                        const NewCopy& copy) {
  const add::Stored head{master.remote_id, master.data, master.etag};
  std::vector<add::Stored> all;
  all.reserve(items.size());
  for (const rsvp::Stored& item : items) all.push_back({item.remote_id, item.data, item.etag});
  add::Importer importer(*this, calendar, copy);
  const std::span<const add::Stored> stored(all);
  VOREL_CO_ASSIGN(add::Updated updated,
                  co_await add::update(importer, *this, head, stored, calendar, copy));
  if (updated.outcome == add::Outcome::Changed) co_return ReplaceOutcome{Changed{}};
  co_return ReplaceOutcome{Written{std::nullopt, updated.unwritten}};
}

}  // namespace vorel::calendar::sources::google
