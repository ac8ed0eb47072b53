// Google Calendar API v3: requests, reply readers, event mapping and the sync listing.
#include "core/protocols/calendar/sources/google/google.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/context/context.h"
#include "core/protocols/oauth/oauth.h"

namespace vorel::calendar::sources::google {
namespace {

// Looked up once, on the first call, and kept for the life of the program. The result is
// dereferenced unchecked, so the zone data must know "UTC".
model::Zone utc() {
  static const model::Zone zone = *tz::zone("UTC");
  return zone;
}

bool equal_ci(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// Whether `body`'s reason marks Google's rate limits.
bool rate_limited(uint16_t status, std::string_view body) {
  // A 403 also covers plain refusals, such as missing permissions, so the status alone can't
  // justify another try; the reason has to be read from the body.
  if (status != 403) return false;
  auto why = reason(body);
  // Two spellings because the search is case-sensitive: "userRateLimitExceeded" matches the first
  // and "rateLimitExceeded" the second.
  return why && (why->find("RateLimitExceeded") != std::string::npos ||
                 why->find("rateLimitExceeded") != std::string::npos);
}

// Statuses that make request() wait and send again. rate_limited() comes last, so the body isn't
// parsed when the status has already decided.
bool retried(uint16_t status, std::string_view body) {
  return status == 429 || status == 500 || status == 502 || status == 503 ||
         rate_limited(status, body);
}

// Null for a missing key and also when `value` isn't an object, which includes the discarded value
// of a failed non-throwing parse; so callers can chain lookups without checking the parse first.
// The pointer leads into `value` and dies with it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type, JSON null included, counts as absent. The string is a copy, so it may
// outlive `value`.
std::optional<std::string> string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Ids are compared as text with "1" to "11", and id n takes entry n - 1: "11" gives "#dc2127".
// Other ids, such as "0", "12" or "01", give no color.
std::optional<std::string> color_of(const std::optional<std::string>& id) {
  static constexpr std::string_view kColors[] = {"#a4bdfc", "#7ae7bf", "#dbadff", "#ff887c",
                                                 "#fbd75b", "#ffb878", "#46d6db", "#e1e1e1",
                                                 "#5484ed", "#51b749", "#dc2127"};
  if (!id) return std::nullopt;
  for (int i = 1; i <= 11; ++i)
    if (*id == std::to_string(i)) return std::string(kColors[i - 1]);
  return std::nullopt;
}

// A heuristic, not a parser: it wants '<' directly followed by a letter or '/', and a '>'
// somewhere later. "<b>hi" passes and "a < b" doesn't, but plain text such as "x <y and z>" passes
// too.
bool looks_like_html(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const char next = text[i + 1];
    const bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
    if ((letter || next == '/') && text.find('>', i + 1) != std::string_view::npos) return true;
  }
  return false;
}

// The event type outranks transparency: an outOfOffice event marked transparent still shows as
// OutOfOffice, and a birthday is Free even if it is marked busy. Only for other types does
// transparency decide, with Busy when it is absent.
model::ShowAs show_as(const GoogleEvent& e) {
  const std::string type = e.eventType.value_or("default");
  if (type == "outOfOffice") return model::ShowAs::OutOfOffice;
  if (type == "birthday" || type == "workingLocation") return model::ShowAs::Free;
  return e.transparency == "transparent" ? model::ShowAs::Free : model::ShowAs::Busy;
}

// "needsAction" and unknown statuses both end as NeedsAction, so an unfamiliar value never passes
// for an answer.
model::Response response_of(std::string_view status) {
  if (status == "accepted") return model::Response::Accepted;
  if (status == "tentative") return model::Response::Tentative;
  if (status == "declined") return model::Response::Declined;
  return model::Response::NeedsAction;
}

std::vector<model::Attendee> attendees(const GoogleEvent& e, std::span<const std::string> own) {
  // At most one attendee becomes "me". Google's own `self` flag wins wherever it stands in the
  // list; only when no entry carries it does the first address matching one of `own`, ignoring
  // ASCII case, count.
  std::optional<size_t> me;
  for (size_t i = 0; i < e.attendees.size() && !me; ++i)
    if (e.attendees[i].self) me = i;
  for (size_t i = 0; i < e.attendees.size() && !me; ++i)
    for (const std::string& a : own)
      if (equal_ci(e.attendees[i].email, a)) me = i;
  std::vector<model::Attendee> out;
  out.reserve(e.attendees.size());
  for (size_t i = 0; i < e.attendees.size(); ++i) {
    const GoogleAttendee& a = e.attendees[i];
    model::Attendee mapped;
    mapped.person = {a.email, a.displayName};
    mapped.response = response_of(a.responseStatus);
    // Resource is tested first, so a room that is also marked optional stays a Resource.
    mapped.role = a.resource   ? model::Role::Resource
                  : a.optional ? model::Role::Optional
                               : model::Role::Required;
    mapped.comment = a.comment;
    // An empty `me` compares unequal to every index, so nobody is marked when neither search found
    // a match.
    mapped.is_me = me == i;
    out.push_back(std::move(mapped));
  }
  return out;
}

// An event without a reminders object gets no alarms; the calendar's defaults apply only when the
// event says useDefault. `chosen` merely views one of the two lists, so both must outlive the
// loop.
std::vector<model::Alarm> alarms(const GoogleEvent& e, std::span<const Reminder> defaults) {
  std::vector<model::Alarm> out;
  if (!e.reminders) return out;
  std::span<const Reminder> chosen =
      e.reminders->useDefault ? defaults : std::span<const Reminder>(e.reminders->overrides);
  for (const Reminder& r : chosen)
    out.push_back(model::Alarm{model::AlarmTrigger{model::AlarmTrigger::MinutesBefore{r.minutes}},
                               r.method == "email"});
  return out;
}

// The moment a recurrence piece names: eight digits are a date, else a date-time in UTC ("Z"),
// the line's TZID zone or the event's.
std::optional<model::Moment> piece_moment(std::string_view piece, bool date_only,
                                          model::Zone zone) {
  // Reads exactly n digits starting at `at`. Running past the end or meeting a non-digit, signs
  // and spaces included, gives nothing rather than a partial number.
  auto number = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > piece.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
      v = v * 10 + (piece[i] - '0');
    }
    return v;
  };
  // VALUE=DATE demands eight characters, so a date-time under it is refused. Without the
  // parameter, a length of eight is enough to read the piece as a date.
  if (date_only || piece.size() == 8) {
    if (piece.size() != 8) return std::nullopt;
    auto y = number(0, 4), m = number(4, 2), d = number(6, 2);
    if (!y || !m || !d) return std::nullopt;
    auto date = model::Date::from_ymd(*y, *m, *d);
    if (!date) return std::nullopt;
    return model::Moment{*date};
  }
  bool in_utc = false;
  if (piece.ends_with('Z')) {
    in_utc = true;
    piece.remove_suffix(1);
  }
  // Checked after the "Z" is gone, so both forms have the same length here: "20240131T093000Z"
  // shrinks from 16 to 15 characters with 'T' at index 8, and the fields read 2024, 1, 31, 9, 30
  // and 0.
  if (piece.size() != 15 || piece[8] != 'T') return std::nullopt;
  auto y = number(0, 4), m = number(4, 2), d = number(6, 2);
  auto hh = number(9, 2), mm = number(11, 2), ss = number(13, 2);
  if (!y || !m || !d || !hh || !mm || !ss) return std::nullopt;
  auto date = model::Date::from_ymd(*y, *m, *d);
  if (!date) return std::nullopt;
  auto wall = model::WallTime::from_fields(*date, *hh, *mm, *ss);
  if (!wall) return std::nullopt;
  // A trailing "Z" outranks the zone passed in, even if the line carried a TZID.
  return model::Moment{model::Local{*wall, in_utc ? utc() : zone}};
}

// The id is encoded because calendar ids can hold characters such as '#', which would otherwise
// end the path early.
std::string events_url(std::string_view base, std::string_view calendar_id) {
  return fmt::format("{}/calendars/{}/events", base, encode(calendar_id));
}

}  // namespace

// A non-empty `stand_in` replaces the whole base, scheme and version path included, so it must
// carry these itself and have no trailing slash, since callers append "/calendars/...".
std::string api_base(std::string_view stand_in) {
  if (!stand_in.empty()) return std::string(stand_in);
  return fmt::format("https://{}/calendar/v3", kApiHost);
}

// request() passes each URL through here before it attaches the bearer token, so a URL naming
// another host fails before anything is sent.
Result<std::string> api_url(std::string_view url, std::string_view stand_in) {
  const std::string test_base(stand_in);
  if (test_base.empty()) return provider_url(url, kApiHost);
  // A stand-in on loopback: the same scheme, host and port, and no user name smuggled in.
  auto parsed = parse_url(url);
  // False for a URL that doesn't parse too, which is why the next test checks `parsed` separately.
  const bool userinfo = parsed && url_part(parsed->get(), CURLUPART_USER).has_value();
  if (!parsed || userinfo || !same_origin(url, test_base)) {
    auto base = parse_url(test_base);
    std::string host = base ? url_part(base->get(), CURLUPART_HOST).value_or(test_base) : test_base;
    return std::unexpected(Error::other(fmt::format(
        "Vorel sends this account's sign-in only to https://{}, not to {}.", host, url)));
  }
  return std::string(url);
}

// Gives a source that fetches a token anew on each call. The work runs on `pool` so that the
// caller's executor isn't blocked. The account and context are held by the source, but the pool is
// only pointed to and must outlive it.
TokenSource oauth_tokens(vorel::model::Account account,
                         std::shared_ptr<const context::Context> context, asio::thread_pool& pool) {
  return [account = std::move(account), context = std::move(context),
          pool = &pool]() -> asio::awaitable<Result<std::string>> {
    // Captures by reference are enough because the coroutine awaits the job before it returns.
    // They refer to the closure's own members, though, so the TokenSource itself must stay alive
    // until the awaitable finishes.
    auto job = [&account, &context]() -> Result<std::string> {
      return oauth::access_token(account, *context->tokens, context->clients, *context->secrets,
                                 context->ca_file);
    };
    co_return co_await runtime::run_blocking(*pool, job);
  };
}

// Prefers the message in Google's error object: status 404 with {"error":{"message":"Not Found"}}
// reads "Google Calendar 404: Not Found". Any other body, such as a proxy's HTML page, is quoted
// whole, made valid UTF-8 first.
Error failure(uint16_t status, std::string_view body) {
  std::string message;
  // The `false` turns off exceptions: a body that isn't JSON yields a discarded value, on which
  // member() finds nothing.
  json value = json::parse(body, nullptr, false);
  const json* error = member(value, "error");
  const json* text = error ? member(*error, "message") : nullptr;
  if (text && text->is_string())
    message = text->get<std::string>();
  else
    message = text::lossy_utf8(body);
  return Error::other(fmt::format("Google Calendar {}: {}", status, message));
}

// Takes the reason of the first listed error and falls back to error.status if that is absent or
// not a string. Later entries of the array aren't looked at. Both the retry test and the
// permission check in request() rely on this word.
std::optional<std::string> reason(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  const json* error = member(value, "error");
  if (!error) return std::nullopt;
  const json* errors = member(*error, "errors");
  if (errors && errors->is_array() && !errors->empty())
    if (auto r = string_member((*errors)[0], "reason")) return r;
  return string_member(*error, "status");
}

// Unlike failure() and reason(), which tolerate a bad body, this turns a parse failure into an
// error, so the exception doesn't escape to the caller.
Result<json> parse_json(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(Error::other(fmt::format("Google Calendar reply: {}", e.what())));
  }
}

Result<EventsPage> parse_events_page(std::string_view body) {
  auto page = read_events_page(body);
  if (!page) return std::unexpected(Error::other("Google Calendar reply: " + page.error()));
  return std::move(*page);
}

Result<CalendarListPage> parse_calendar_list(std::string_view body) {
  auto page = read_calendar_list(body);
  if (!page) return std::unexpected(Error::other("Google Calendar reply: " + page.error()));
  return std::move(*page);
}

// 404 and 410 count as success because the event is already gone, which makes a repeated delete
// harmless. 412 means the If-Match precondition failed: the event differs from the copy the caller
// knew, so it is reported as Changed and not as an error.
Result<RemoveOutcome> deleted(uint16_t status, std::string_view body) {
  if ((status >= 200 && status <= 299) || status == 404 || status == 410) return Removed{};
  if (status == 412) return Gone{Gone::Kind::Changed, std::nullopt};
  return std::unexpected(failure(status, body));
}

// A deleted event can still be answered with 200 and the status "cancelled", so success alone
// doesn't prove that it exists. False is no proof either: a 500 also gives false.
bool google_gone(uint16_t status, const json& value) {
  if (status == 404 || status == 410) return true;
  if (status >= 200 && status <= 299) return string_member(value, "status") == "cancelled";
  return false;
}

// A date wins over a date-time, and with neither there is no moment. The instant is turned into
// wall time in the named zone, or in `fallback` if the name is absent or unknown: 09:00Z in
// January with "Europe/Paris" becomes 10:00 Paris time.
std::optional<model::Moment> moment(const When& when, model::Zone fallback) {
  if (when.date) return model::Moment{*when.date};
  if (!when.dateTime) return std::nullopt;
  model::Zone zone = fallback;
  if (when.timeZone)
    if (auto named = tz::zone(*when.timeZone)) zone = *named;
  const model::WallTime wall = tz::wall(when.dateTime->instant, zone, utc());
  return model::Moment{model::Local{wall, zone}};
}

// Reads iCalendar lines of the form NAME;PARAM=VALUE:value.
// "EXDATE;TZID=Europe/Paris:20240101T090000,20240108T090000" yields two exception dates in Paris
// time. Names and parameter keys match in any case; lines without a colon or with other names are
// passed over.
std::optional<model::Recurrence> recurrence(std::span<const std::string> lines, model::Zone zone) {
  model::Recurrence out;
  for (std::string_view line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view head = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    const size_t semi = head.find(';');
    // With no ';' `semi` is npos and substr takes the whole head, so a bare "RRULE" needs no case
    // of its own.
    const std::string name = text::ascii_upper(head.substr(0, semi));
    model::Zone line_zone = zone;
    bool date_only = false;
    if (semi != std::string_view::npos) {
      std::string_view params = head.substr(semi + 1);
      while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = text::ascii_upper(param.substr(0, eq));
        const std::string_view v = param.substr(eq + 1);
        if (key == "TZID") {
          // An unknown TZID leaves the event's zone in force instead of dropping the line.
          if (auto z = tz::zone(v)) line_zone = *z;
        } else if (key == "VALUE" && text::ascii_upper(v) == "DATE") {
          date_only = true;
        }
      }
    }
    if (name == "RRULE") {
      // Rules are kept as text, with only the surrounding blanks trimmed; nothing here checks
      // their syntax.
      out.rules.emplace_back(text::trim_ascii_end(text::trim_ascii_start(value, " \t"), " \t\r\n"));
    } else if (name == "RDATE" || name == "EXDATE") {
      std::string_view rest = value;
      while (true) {
        const size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        // An RDATE may be a period, as in "20240101T090000Z/PT1H". Only the start before the '/'
        // is kept; the length is dropped.
        piece = text::trim_ascii_end(
            text::trim_ascii_start(piece.substr(0, piece.find('/')), " \t"), " \t\r\n");
        // A piece that can't be read is left out without failing the rest of the list.
        if (auto m = piece_moment(piece, date_only, line_zone))
          (name == "RDATE" ? out.rdates : out.exdates).push_back(*m);
        // Tested after the piece is handled, so the last one, which has no comma behind it, is
        // still read.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Exception dates alone don't make an event repeat, so a set holding only EXDATE counts as no
  // recurrence.
  if (out.rules.empty() && out.rdates.empty()) return std::nullopt;
  return out;
}

std::vector<meeting::Entry> entries(const std::optional<ConferenceData>& conference,
                                    const std::optional<std::string>& hangout) {
  std::vector<meeting::Entry> out;
  bool video = false;
  if (conference)
    for (const EntryPoint& p : conference->entryPoints) {
      // Other entry point kinds are skipped; after this line, whatever isn't a phone entry is
      // video.
      if (p.entryPointType != "video" && p.entryPointType != "phone") continue;
      const bool phone = p.entryPointType == "phone";
      video = video || !phone;
      // The first code present wins, in the order passcode, password, pin, accessCode.
      std::optional<std::string> pass = p.passcode   ? p.passcode
                                        : p.password ? p.password
                                        : p.pin      ? p.pin
                                                     : p.accessCode;
      out.push_back(meeting::Entry{p.uri, p.meetingCode, std::move(pass), phone});
    }
  // The Hangout link is only a substitute for a missing video entry, so a meeting isn't listed
  // twice. It goes in front, ahead of any phone entries.
  if (!video && hangout) out.insert(out.begin(), meeting::Entry{*hangout, {}, {}, false});
  return out;
}

// Turns a listing into changes: upserts in listing order, then removals sorted by id. `removals`
// holds one mark per id and `seen` the ids that became upserts, so the two are reconciled only
// after all items are read. `master_uids` has to be filled from the same items beforehand.
SyncBatch batch(const Listing& listing, const Known& known,
                const std::map<std::string, std::string>& master_uids,
                std::span<const std::string> own_addresses) {
  SyncBatch out;
  std::set<std::string> seen;
  std::map<std::string, Removal> removals;
  // A listing without a usable zone carries a floating one; UTC takes its place so that the times
  // below always have a fixed fallback.
  const model::Zone zone = listing.zone.is_floating() ? utc() : listing.zone;
  for (const json& item : listing.items) {
    auto read = read_event(item);
    if (!read) {
      spdlog::warn("skipping a Google event: {}", read.error());
      continue;
    }
    GoogleEvent& e = *read;
    // Only a cancelled event that belongs to no series is removed here. A cancelled occurrence
    // goes on and becomes an upsert with status Cancelled, since the series must remember that
    // this date is off.
    if (e.status == "cancelled" && !e.recurringEventId) {
      removals[e.id] = Removal::Cancelled;
      // Occurrence ids are the master's id, '_' and the original time, so removing "abc" also
      // removes "abc_20240101T090000Z". `known` is sorted by id, so these lie together from
      // lower_bound on, and the '_' keeps "abcd" out.
      const std::string prefix = fmt::format("{}_", e.id);
      for (auto it = known.lower_bound(prefix); it != known.end() && it->first.starts_with(prefix);
           ++it)
        removals[it->first] = Removal::Cancelled;
      continue;
    }
    // An occurrence may arrive without its own UID; it then borrows the master's, which ties it to
    // the series.
    std::optional<std::string> uid = e.iCalUID;
    if (!uid && e.recurringEventId) {
      auto m = master_uids.find(*e.recurringEventId);
      if (m != master_uids.end()) uid = m->second;
    }
    std::optional<model::Moment> rid;
    if (e.originalStartTime) rid = moment(*e.originalStartTime, zone);
    std::optional<model::Moment> start = e.start ? moment(*e.start, zone) : std::nullopt;
    // A cancelled occurrence may name only its original start, which then serves as its start.
    if (!start) start = rid;
    if (!uid || !start) {
      spdlog::warn("skipping Google event {}: no UID or start", e.id);
      continue;
    }
    std::optional<model::Moment> end = e.end ? moment(*e.end, zone) : std::nullopt;
    if (!end) end = start;
    model::EventData ev;
    model::Zone event_zone = zone;
    if (start->is_date()) {
      const model::Date s = std::get<model::Date>(start->value);
      // All-day ends are exclusive, so the end is at least the day after the start: a start of
      // March 10 with an end of March 10, or none, ends on March 11, while an end of March 12
      // stays.
      const model::Date next = model::Date::from_days(s.days() + 1).value_or(s);
      model::Date en = end->is_date() ? std::max(std::get<model::Date>(end->value), next) : next;
      ev.span = model::Span{model::Span::AllDay{s, en}};
    } else {
      const model::Local s = std::get<model::Local>(start->value);
      // A timed start paired with a date as end can't form a timed span, so the event gets zero
      // length.
      const model::Local en = end->is_date() ? s : std::get<model::Local>(end->value);
      ev.span = model::Span{model::Span::Timed{s, en}};
      // RDATE and EXDATE values without a zone of their own are read in the event's zone, not the
      // calendar's, or they would miss the occurrences they name.
      event_zone = s.zone;
    }
    ev.uid = std::move(*uid);
    ev.recurrence_id = rid;
    ev.recurrence = recurrence(e.recurrence, event_zone);
    ev.title = e.summary;
    ev.location = e.location;
    ev.description = e.description;
    ev.description_html = looks_like_html(e.description);
    if (e.source) ev.url = e.source->url;
    ev.status = e.status == "cancelled"   ? model::EventStatus::Cancelled
                : e.status == "tentative" ? model::EventStatus::Tentative
                                          : model::EventStatus::Confirmed;
    ev.show_as = show_as(e);
    ev.visibility = e.visibility == "confidential" ? model::Visibility::Confidential
                    : e.visibility == "private"    ? model::Visibility::Private
                    : e.visibility == "public"     ? model::Visibility::Public
                                                   : model::Visibility::Default;
    if (e.organizer) ev.organizer = model::Person{e.organizer->email, e.organizer->displayName};
    ev.attendees = attendees(e, own_addresses);
    ev.sequence = e.sequence;
    ev.alarms = alarms(e, listing.default_reminders);
    const std::optional<std::string> link = e.source ? e.source->url : std::nullopt;
    ev.meeting =
        meeting::detect(entries(e.conferenceData, e.hangoutLink), link, e.location, e.description);
    ev.color = color_of(e.colorId);
    ev.master_id = e.recurringEventId;
    // Reached only once the item has been mapped in full, so skipped items don't count as seen.
    seen.insert(e.id);
    Upsert up;
    up.remote_id = e.id;
    up.events.push_back(std::move(ev));
    up.etag = e.etag;
    up.raw = item.dump();
    out.changes.emplace_back(std::move(up));
  }
  // Absence means removal only in a full listing; an incremental one names just what changed.
  // try_emplace keeps an earlier Cancelled mark from being overwritten by Vanished. The std::get
  // expects vanished() to return nothing but Remove entries and would throw otherwise.
  if (listing.full)
    for (const Change& c : vanished(known, seen))
      removals.try_emplace(std::get<Remove>(c).remote_id, Removal::Vanished);
  // An id that was also upserted must not be removed, for instance an occurrence marked through
  // its master's prefix but listed in its own right.
  for (const std::string& id : seen) removals.erase(id);
  for (auto& [id, mark] : removals) out.changes.emplace_back(Remove{id, mark});
  out.cursor = listing.next_sync_token;
  return out;
}

store::calendar::RemoteCalendar remote_calendar(const ListEntry& entry) {
  store::calendar::RemoteCalendar out;
  out.remote_id = entry.id;
  // The user's own name for the calendar wins, unless it is empty.
  out.name = entry.summaryOverride && !entry.summaryOverride->empty() ? *entry.summaryOverride
                                                                      : entry.summary;
  if (entry.backgroundColor && entry.backgroundColor->starts_with('#'))
    out.color = entry.backgroundColor;
  out.zone = entry.timeZone;
  // Roles not named here, "reader" among them, get Read, so an unknown role never grants writing.
  out.access = entry.accessRole == "owner"            ? model::Access::Owner
               : entry.accessRole == "writer"         ? model::Access::Write
               : entry.accessRole == "freeBusyReader" ? model::Access::FreeBusy
                                                      : model::Access::Read;
  out.shown = entry.primary;
  return out;
}

// Reads pages until one has no next token. The outer loop runs a second time only after a refused
// sync token. Errors return no partial listing, so the caller's cursor stays put. The views and
// `read` are borrowed and must outlive the coroutine.
asio::awaitable<Result<Listing>> listing(std::string_view calendar_id,
                                         std::optional<std::string> sync_token,
                                         const PageReader& read, std::string_view stand_in) {
  while (true) {
    Listing out;
    // Set afresh on each pass, so after a refused token the listing is marked full and batch()
    // looks for vanished events.
    out.full = !sync_token;
    std::optional<std::string> page_token;
    std::set<std::string> tokens_seen;
    bool restart = false;
    for (int pages = 0;; ++pages) {
      if (pages >= kMaxListingPages)
        co_return std::unexpected(Error::other(fmt::format(
            "Google listed more than {} pages of calendar {}; Vorel stopped and kept what it had.",
            kMaxListingPages, calendar_id)));
      // singleEvents=false keeps a series as one master with its rules instead of expanding it,
      // and showDeleted=true delivers the cancelled entries from which batch() derives removals.
      std::string url = fmt::format("{}?singleEvents=false&showDeleted=true&maxResults=250",
                                    events_url(api_base(stand_in), calendar_id));
      if (sync_token) url += fmt::format("&syncToken={}", encode(*sync_token));
      if (page_token) url += fmt::format("&pageToken={}", encode(*page_token));
      VOREL_CO_ASSIGN(Reply reply, co_await read(std::move(url)));
      if (reply.status == 410) {
        if (!sync_token)
          co_return std::unexpected(Error::other("Google answered 410 to a full listing"));
        spdlog::info("Google refused the sync token; listing the calendar again");
        // Dropping the token makes the next pass a full listing, where another 410 is an error;
        // that bounds the restarts to one.
        sync_token.reset();
        restart = true;
        break;
      }
      if (reply.status < 200 || reply.status > 299)
        co_return std::unexpected(failure(reply.status, reply.body));
      VOREL_CO_ASSIGN(EventsPage page, parse_events_page(reply.body));
      // `page_token` is still empty only on the first page, so defaults and zone come from there
      // and later pages don't overwrite them.
      if (!page_token) {
        out.default_reminders = std::move(page.defaultReminders);
        out.zone = page.timeZone ? tz::zone(*page.timeZone).value_or(model::Zone::floating())
                                 : model::Zone::floating();
      }
      std::move(page.items.begin(), page.items.end(), std::back_inserter(out.items));
      if (!page.nextPageToken) {
        out.next_sync_token = std::move(page.nextSyncToken);
        co_return out;
      }
      // A server that hands the same page token back would have us read one page for ever.
      if (!tokens_seen.insert(*page.nextPageToken).second)
        co_return std::unexpected(Error::other(fmt::format(
            "Google named the same next page twice while listing calendar {}; Vorel stopped "
            "and kept what it had.",
            calendar_id)));
      page_token = std::move(page.nextPageToken);
    }
    if (!restart) break;
  }
  co_return std::unexpected(Error::other("Google listing ended without a page"));
}

Google::Google(vorel::model::Account account, TokenSource tokens, HttpClient client,
               std::shared_ptr<runtime::Clock> clock, std::string stand_in)
    : account_(std::move(account)),
      tokens_(std::move(tokens)),
      client_(client),
      clock_(std::move(clock)),
      stand_in_(std::move(stand_in)) {}

// Returns whatever status Google gives, leaving its meaning to the caller; only a refused sign-in,
// missing calendar permission and failures before an answer become errors. When the tries run out,
// the last 429 or 5xx also comes back as a plain Reply.
asio::awaitable<Result<Reply>> Google::request(std::string method, std::string url,
                                               std::optional<json> body,
                                               std::optional<std::string> if_match) {
  VOREL_CO_ASSIGN(std::string checked, api_url(url, stand_in_));
  for (int attempt = 0;; ++attempt) {
    // Asked for on every attempt, because a token could expire during the wait. Method, URL and
    // body are copied into each request for the same loop: a later attempt needs them again.
    VOREL_CO_ASSIGN(std::string token, co_await tokens_());
    HttpRequest req;
    req.method = method;
    req.url = checked;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body->dump();
    }
    if (if_match) req.headers.emplace_back("If-Match", *if_match);
    VOREL_CO_ASSIGN(HttpResponse answer, co_await client_.send(std::move(req)));
    // Attempts count from 0, so the last one, kAttempts - 1, falls through to the checks below
    // instead of waiting. A send that fails without an answer has already returned above and isn't
    // repeated.
    if (retried(answer.status, answer.body) && attempt < kAttempts - 1) {
      const auto wait = retry_wait(answer.header("Retry-After"), attempt, kMaxRetryWait);
      spdlog::info("Google Calendar asks to wait ({}); trying again in {} s", answer.status,
                   wait.count());
      co_await clock_->wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait), nullptr);
      continue;
    }
    if (answer.status == 401)
      co_return std::unexpected(Error::sign_in_failed(
          fmt::format("Google refused the sign-in for {}. Sign in again.", account_.address)));
    // Other 403 answers pass through as replies; only this reason means that the account must
    // grant access again.
    if (answer.status == 403 && reason(answer.body) == "insufficientPermissions")
      co_return std::unexpected(Error::sign_in_failed(
          fmt::format("Google gave Vorel no calendar access for {}. Turn calendar off and on "
                      "again for it to ask.",
                      account_.address)));
    co_return Reply{answer.status, std::move(answer.body)};
  }
}

// Leaves the status unjudged, which listing() needs to see a 410 and master_uids() to see a 404.
asio::awaitable<Result<Reply>> Google::get(std::string url) {
  co_return co_await request("GET", std::move(url));
}

asio::awaitable<Result<std::string>> Google::get_ok(std::string url) {
  VOREL_CO_ASSIGN(Reply reply, co_await get(std::move(url)));
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(failure(reply.status, reply.body));
  co_return std::move(reply.body);
}

asio::awaitable<Result<std::map<std::string, std::string>>> Google::master_uids(
    std::string_view calendar_id, std::span<const json> items) {
  std::map<std::string, std::string> out;
  // The whole list is scanned before anything is looked up, so a master listed after its
  // occurrences still saves a request.
  for (const json& item : items) {
    auto id = string_member(item, "id");
    auto uid = string_member(item, "iCalUID");
    if (id && uid) out.insert_or_assign(*id, *uid);
  }
  // A set, so a series with many changed occurrences costs one request.
  std::set<std::string> wanted;
  for (const json& item : items) {
    if (string_member(item, "iCalUID")) continue;
    auto master = string_member(item, "recurringEventId");
    if (master && !out.contains(*master)) wanted.insert(*master);
  }
  for (const std::string& id : wanted) {
    VOREL_CO_ASSIGN(Reply reply, co_await get(fmt::format("{}/{}", events_url(base(), calendar_id),
                                                          encode(id))));
    if (reply.status >= 200 && reply.status <= 299) {
      json value = json::parse(reply.body, nullptr, false);
      if (auto uid = string_member(value, "iCalUID")) out.insert_or_assign(id, *uid);
    } else if (reply.status != 404 && reply.status != 410) {
      co_return std::unexpected(failure(reply.status, reply.body));
    }
  }
  co_return out;
}

// The order matters: the listing supplies the items, master_uids() fills in missing UIDs, and
// batch() needs both. An error in either of the first two returns before a new cursor is handed
// out. `calendar` and `known` are references and must live until the coroutine ends.
asio::awaitable<Result<SyncBatch>> Google::sync(const model::Calendar& calendar,
                                                const Known& known) {
  PageReader read = [this](std::string url) { return get(std::move(url)); };
  VOREL_CO_ASSIGN(Listing listed,
                  co_await listing(calendar.remote_id, calendar.cursor, read, stand_in_));
  VOREL_CO_ASSIGN(auto masters, co_await master_uids(calendar.remote_id, listed.items));
  const std::string own[] = {account_.address};
  co_return batch(listed, known, masters, own);
}

// All or nothing: a failure on any page discards the calendars read so far, so a partial list
// can't be taken for the account's complete one.
asio::awaitable<Result<store::calendar::Listing>> Google::list_calendars() {
  std::vector<store::calendar::RemoteCalendar> out;
  std::optional<std::string> token;
  std::set<std::string> tokens_seen;
  for (int pages = 0;; ++pages) {
    if (pages >= kMaxListingPages)
      co_return std::unexpected(
          Error::other("Google listed more calendars than Vorel reads; nothing was changed."));
    std::string url = fmt::format("{}/users/me/calendarList?maxResults=250", base());
    if (token) url += fmt::format("&pageToken={}", encode(*token));
    VOREL_CO_ASSIGN(std::string body, co_await get_ok(std::move(url)));
    VOREL_CO_ASSIGN(CalendarListPage page, parse_calendar_list(body));
    for (const ListEntry& entry : page.items)
      if (!entry.deleted) out.push_back(remote_calendar(entry));
    if (!page.nextPageToken) break;
    if (!tokens_seen.insert(*page.nextPageToken).second)
      co_return std::unexpected(Error::other(
          "Google named the same next page twice while listing calendars; nothing was changed."));
    token = std::move(page.nextPageToken);
  }
  // Every page read to the one without a next page: an empty list means the account has none.
  co_return store::calendar::Listing::answered(std::move(out), true);
}

}  // namespace vorel::calendar::sources::google
