// The iCalendar reader: calendars read straight from the text when it is whole and well nested,
// else repaired over the same reading as the line editor repairs them, and every VEVENT mapped
// onto the event record. One unreadable property falls back to its field's default; only a text
// with no calendar at all, or one past the parser's limits, is an error.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/lines.h"
#include "core/content/calendar/meeting/meeting.h"

namespace vorel::calendar::ical {

namespace {

using model::EventData;

std::string upper(std::string_view s) { return text::ascii_upper(text::trim(s)); }

// Whether every component was closed by its own END, no END was left over and nothing nested
// past the parser's depth.
bool well_nested(const std::vector<ical_edit::Node>& nodes) {
  std::vector<const std::vector<ical_edit::Node>*> stack{&nodes};
  while (!stack.empty()) {
    const auto* level = stack.back();
    stack.pop_back();
    for (const ical_edit::Node& n : *level) {
      if (const Component* c = n.component()) {
        if (!c->end || c->nested_too_deep) return false;
        stack.push_back(&c->children);
      } else if (const ical_edit::Line* l = n.line(); l && l->prop && l->prop->name == "END") {
        return false;
      }
    }
  }
  return true;
}

template <class C>
std::optional<std::string> first_text(const C& c, std::string_view name) {
  const auto* p = c.prop(name);
  return p ? text(*p) : std::nullopt;
}

std::optional<Value> first_value(CompRef c, std::string_view name) {
  const PropView* p = c.prop(name);
  if (!p) return std::nullopt;
  return first_value(*p);
}

std::optional<model::Moment> first_moment(CompRef c, std::string_view name, ZoneContext& zones) {
  const PropView* p = c.prop(name);
  if (!p) return std::nullopt;
  return moment(*p, first_value(*p), zones);
}

// Whether the property's text, trimmed, is `upper_value` ignoring ASCII case.
bool text_is(const PropView& p, std::string_view upper_value) {
  const std::optional<std::string> t = text(p);
  return t && is_name(text::trim(*t), upper_value);
}

// The first property of that name (ASCII case ignored) that passes the test.
template <class F>
const PropView* find_prop(CompRef c, std::string_view name, F&& test) {
  const PropView* found = nullptr;
  c.each_prop([&](const PropView& p) {
    if (!found && p.is(name) && test(p)) found = &p;
  });
  return found;
}

bool same_zone(const model::Local& a, const model::Local& b) { return a.zone == b.zone; }

// Seconds from start to end of a span read on its own clock; between two zones (an end in the
// hour a change repeats is given in UTC) the real seconds; 0 when only one end floats.
int64_t length_seconds(const model::Span& span) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&span.value))
    return (d->end.days() - d->start.days()) * 86400;
  const auto& t = std::get<model::Span::Timed>(span.value);
  if (!same_zone(t.start, t.end)) {
    if (t.start.zone.is_floating() || t.end.zone.is_floating()) return 0;
    return t.end.instant(t.end.zone).seconds - t.start.instant(t.start.zone).seconds;
  }
  const auto secs = [](const model::WallTime& w) {
    return w.date.days() * 86400 + w.nanos_of_day() / 1'000'000'000;
  };
  return secs(t.end.wall) - secs(t.start.wall);
}

// DTSTART, DTEND and DURATION; none without a readable start.
std::optional<model::Span> read_span(CompRef ev, ZoneContext& zones) {
  const std::optional<model::Moment> start = first_moment(ev, "DTSTART", zones);
  if (!start) return std::nullopt;
  const std::optional<model::Moment> end = first_moment(ev, "DTEND", zones);
  std::optional<Duration> duration;
  if (auto v = first_value(ev, "DURATION")) {
    if (const auto* d = std::get_if<Duration>(&*v); d && !d->negative) duration = *d;
  }
  if (const auto* s = std::get_if<model::Local>(&start->value)) {
    model::Local e = *s;
    if (end) {
      if (const auto* el = std::get_if<model::Local>(&end->value)) {
        e = *el;
      } else {
        e = model::Local{model::WallTime{std::get<model::Date>(end->value)}, s->zone};
      }
    } else if (duration) {
      e = after(*s, *duration);
    }
    if (same_zone(*s, e) && e.wall < s->wall) e = *s;
    return model::Span{model::Span::Timed{*s, e}};
  }
  const model::Date s = std::get<model::Date>(start->value);
  model::Date e = s;
  if (end) {
    e = end->date();
  } else if (duration) {
    const int64_t days = (duration->total_seconds() + 86399) / 86400;
    e = model::Date::from_days(s.days() + days).value_or(model::Date{model::kLastYear, 12, 31});
  }
  if (e <= s) {
    // The last representable day has no day after it; such a span stays empty.
    e = model::Date::from_days(s.days() + 1).value_or(s);
  }
  return model::Span{model::Span::AllDay{s, e}};
}

// A series' DURATION, when it and not a DTEND gives a timed start its end: each occurrence then
// lasts that long from its own start.
std::optional<model::Length> duration_length(CompRef ev, ZoneContext& zones) {
  const std::optional<model::Moment> start = first_moment(ev, "DTSTART", zones);
  if (!start || !std::holds_alternative<model::Local>(start->value)) return std::nullopt;
  if (first_moment(ev, "DTEND", zones)) return std::nullopt;
  const std::optional<Value> v = first_value(ev, "DURATION");
  const auto* d = v ? std::get_if<Duration>(&*v) : nullptr;
  if (!d || d->negative) return std::nullopt;
  return model::Length{d->nominal_days(), d->exact_seconds()};
}

// An RDATE period's start with its end: the end as written (in the start's zone when it has no
// zone of its own), or the start plus the duration.
std::optional<model::Period> period_of(const PropView& p, const Value& v,
                                       const model::Moment& start, ZoneContext& zones) {
  const auto* period = std::get_if<Period>(&v);
  const auto* from = std::get_if<model::Local>(&start.value);
  if (!period || !from) return std::nullopt;
  model::Local end = *from;
  if (period->duration) {
    end = after(*from, *period->duration);
  } else if (!period->end) {
    return std::nullopt;
  } else if (auto m = moment(p, *period->end, zones)) {
    const auto* to = std::get_if<model::Local>(&m->value);
    if (!to) return std::nullopt;
    end = *to;
  } else {
    return std::nullopt;
  }
  if (same_zone(*from, end) && end.wall < from->wall) end = *from;
  return model::Period{*from, end};
}

std::optional<model::Recurrence> read_recurrence(CompRef ev, ZoneContext& zones) {
  model::Recurrence r;
  ev.each_prop([&](const PropView& p) {
    if (p.is("RRULE")) {
      for (const Value& v : values(p)) {
        if (const auto* rule = std::get_if<Recur>(&v)) {
          if (!rule->text.empty()) r.rules.push_back(rule->text);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          if (std::string_view trimmed = text::trim(*t); !trimmed.empty())
            r.rules.emplace_back(trimmed);
        }
      }
    } else if (p.is("RDATE") || p.is("EXDATE")) {
      const bool added = p.is("RDATE");
      auto& list = added ? r.rdates : r.exdates;
      each_value(p, [&](Value&& v) {
        auto m = moment(p, v, zones);
        if (!m) return;
        list.push_back(*m);
        if (added) {
          if (auto period = period_of(p, v, *m, zones)) r.periods.push_back(*period);
        }
      });
    }
  });
  if (r.rules.empty() && r.rdates.empty() && r.exdates.empty()) return std::nullopt;
  return r;
}

model::ShowAs read_show_as(CompRef ev) {
  model::ShowAs out = model::ShowAs::Busy;
  if (const PropView* transp = ev.prop("TRANSP"))
    out = text_is(*transp, "TRANSPARENT") ? model::ShowAs::Free : model::ShowAs::Busy;
  const PropView* busy = find_prop(ev, "X-MICROSOFT-CDO-BUSYSTATUS",
                                   [](const PropView& p) { return text(p).has_value(); });
  if (!busy) return out;
  if (text_is(*busy, "FREE")) return model::ShowAs::Free;
  if (text_is(*busy, "TENTATIVE")) return model::ShowAs::Tentative;
  if (text_is(*busy, "BUSY")) return model::ShowAs::Busy;
  if (text_is(*busy, "OOF")) return model::ShowAs::OutOfOffice;
  if (text_is(*busy, "WORKINGELSEWHERE")) return model::ShowAs::Elsewhere;
  return out;
}

int64_t read_sequence(CompRef ev) {
  const PropView* p = ev.prop("SEQUENCE");
  if (!p) return 0;
  const Value v = first_value(*p);
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  const std::optional<std::string> t = text(*p);
  if (!t) return 0;
  return text::parse_i64(text::trim(*t)).value_or(0);
}

model::Attendee read_attendee(const PropView& p, model::Person person,
                              const std::vector<std::string>& me) {
  model::Attendee a;
  const auto is = [&](std::string_view name, std::string_view value) {
    return param_is(p.params, name, value);
  };
  if (is("CUTYPE", "ROOM")) {
    a.role = model::Role::Room;
  } else if (is("CUTYPE", "RESOURCE")) {
    a.role = model::Role::Resource;
  } else if (is("ROLE", "OPT-PARTICIPANT")) {
    a.role = model::Role::Optional;
  } else if (is("ROLE", "NON-PARTICIPANT")) {
    a.role = model::Role::Fyi;
  } else if (is("ROLE", "CHAIR")) {
    a.role = model::Role::Chair;
  }
  if (is("PARTSTAT", "ACCEPTED")) {
    a.response = model::Response::Accepted;
  } else if (is("PARTSTAT", "TENTATIVE")) {
    a.response = model::Response::Tentative;
  } else if (is("PARTSTAT", "DECLINED")) {
    a.response = model::Response::Declined;
  } else if (is("PARTSTAT", "DELEGATED")) {
    a.response = model::Response::Delegated;
  }
  a.comment = param_text(p.params, "X-RESPONSE-COMMENT").value_or("");
  a.is_me = std::any_of(me.begin(), me.end(), [&](const std::string& m) {
    return text::ascii_iequals(m, person.address);
  });
  a.person = std::move(person);
  return a;
}

std::optional<model::Alarm> read_alarm(CompRef alarm, const model::Span& span) {
  const PropView* action = alarm.prop("ACTION");
  if (action && text_is(*action, "NONE")) return std::nullopt;
  const PropView* trigger = alarm.prop("TRIGGER");
  if (!trigger) return std::nullopt;
  const Value trigger_value = first_value(*trigger);
  model::Alarm out;
  out.email = action && text_is(*action, "EMAIL");
  if (const auto* at = std::get_if<DateTime>(&trigger_value)) {
    const std::optional<model::Instant> instant = utc(*at);
    if (!instant) return std::nullopt;
    out.trigger = model::AlarmTrigger{model::AlarmTrigger::At{*instant}};
    return out;
  }
  const auto* d = std::get_if<Duration>(&trigger_value);
  if (!d) return std::nullopt;
  int64_t v = d->negative ? -d->total_seconds() : d->total_seconds();
  if (param_is(trigger->params, "RELATED", "END")) v += length_seconds(span);
  // Minutes before the start, rounded towards later alarms' side: -v/60 rounded up.
  const int64_t q = -v;
  const int64_t minutes = q / 60 + (q % 60 > 0 ? 1 : 0);
  out.trigger = model::AlarmTrigger{model::AlarmTrigger::MinutesBefore{minutes}};
  return out;
}

std::optional<model::Meeting> read_meeting(CompRef ev, const EventData& event,
                                           const std::string& plain_description,
                                           const std::optional<std::string>& html) {
  std::vector<meeting::Entry> entries;
  ev.each_prop([&](const PropView& p) {
    const bool provider = p.is("X-GOOGLE-CONFERENCE") || p.is("X-MICROSOFT-SKYPETEAMSMEETINGURL");
    const bool conference = p.is("CONFERENCE");
    if (!provider && !conference) return;
    const std::optional<std::string> t = text(p);
    if (!t) return;
    const std::string_view trimmed = text::trim(*t);
    if (trimmed.empty()) return;
    meeting::Entry e;
    e.uri = std::string(trimmed);
    if (conference) {
      if (trimmed.size() >= 4 && text::ascii_iequals(trimmed.substr(0, 4), "tel:")) {
        e.phone = true;
      } else {
        bool phone = false, video = false;
        for (const ParamView& param : p.params) {
          if (!is_name(param.name, "FEATURE")) continue;
          for (std::string_view f : param.values) {
            const std::string_view u = text::trim(f);
            phone = phone || is_name(u, "PHONE");
            video = video || is_name(u, "VIDEO");
          }
        }
        e.phone = phone && !video;
      }
    }
    entries.push_back(std::move(e));
  });
  const std::string_view description = !plain_description.empty()
                                           ? std::string_view(plain_description)
                                       : html ? std::string_view(*html)
                                              : std::string_view();
  return meeting::detect(entries, event.url, event.location, description);
}

// Fills `out`, a Sent as default-made.
void read_event(CompRef ev, std::string uid, const std::optional<std::string>& method,
                ZoneContext& zones, const std::vector<std::string>& me, Sent& out) {
  EventData& e = out.event;
  e.uid = std::move(uid);
  if (const PropView* rid = ev.prop("RECURRENCE-ID")) {
    e.recurrence_id = moment(*rid, first_value(*rid), zones);
    e.this_and_future = std::any_of(rid->params.begin(), rid->params.end(),
                                    [](const ParamView& p) { return is_name(p.name, "RANGE"); });
  }
  if (std::optional<model::Span> span = read_span(ev, zones)) {
    e.span = *span;
    out.has_start = true;
  } else {
    e.span = model::Span{model::Span::AllDay{model::Date{1970, 1, 1}, model::Date{1970, 1, 2}}};
  }
  e.recurrence = read_recurrence(ev, zones);
  if (e.recurrence) e.recurrence->length = duration_length(ev, zones);
  e.title = first_text(ev, "SUMMARY").value_or("");
  e.location = first_text(ev, "LOCATION").value_or("");
  const std::string plain = first_text(ev, "DESCRIPTION").value_or("");
  std::optional<std::string> html;
  if (const PropView* alt = find_prop(ev, "X-ALT-DESC", [](const PropView& p) {
        const std::optional<std::string> fmt = param_text(p.params, "FMTTYPE");
        const std::optional<std::string> t = text(p);
        return fmt && text::ascii_iequals(*fmt, "text/html") && t && !text::trim(*t).empty();
      }))
    html = text(*alt);
  e.description = html ? *html : plain;
  e.description_html = html.has_value();
  if (auto url = first_text(ev, "URL"); url && !url->empty()) e.url = std::move(url);
  const PropView* status = ev.prop("STATUS");
  e.status = status && text_is(*status, "TENTATIVE")   ? model::EventStatus::Tentative
             : status && text_is(*status, "CANCELLED") ? model::EventStatus::Cancelled
                                                       : model::EventStatus::Confirmed;
  e.show_as = read_show_as(ev);
  const PropView* cls = ev.prop("CLASS");
  e.visibility = cls && text_is(*cls, "PUBLIC")         ? model::Visibility::Public
                 : cls && text_is(*cls, "PRIVATE")      ? model::Visibility::Private
                 : cls && text_is(*cls, "CONFIDENTIAL") ? model::Visibility::Confidential
                                                        : model::Visibility::Default;
  if (const PropView* org = ev.prop("ORGANIZER")) e.organizer = person(*org);
  // Room for every attendee at once: a list grown by doubling holds up to three times its size
  // while it moves.
  std::size_t attendees = 0;
  ev.each_prop([&](const PropView& p) { attendees += p.is("ATTENDEE") ? 1 : 0; });
  e.attendees.reserve(attendees);
  ev.each_prop([&](const PropView& p) {
    if (!p.is("ATTENDEE")) return;
    if (auto who = person(p)) e.attendees.push_back(read_attendee(p, std::move(*who), me));
  });
  if (method == "COUNTER" || method == "REPLY") {
    const PropView* comment =
        find_prop(ev, "COMMENT", [](const PropView& p) { return text(p).has_value(); });
    if (comment && e.attendees.size() == 1 && e.attendees[0].comment.empty())
      e.attendees[0].comment = *text(*comment);
  }
  e.sequence = read_sequence(ev);
  ev.each_child([&](CompRef c) {
    if (!c.is("VALARM")) return;
    if (auto alarm = read_alarm(c, e.span)) e.alarms.push_back(*alarm);
  });
  e.meeting = read_meeting(ev, e, plain, html);
  ev.each_prop([&](const PropView& p) {
    if (!p.is("CATEGORIES")) return;
    for (const Value& v : values(p)) {
      const auto* t = std::get_if<std::string>(&v);
      if (!t) continue;
      if (std::string_view trimmed = text::trim(*t); !trimmed.empty())
        e.categories.emplace_back(trimmed);
    }
  });
  if (auto color = first_text(ev, "COLOR"); color && !color->empty()) e.color = std::move(color);
  if (auto stamp = first_value(ev, "DTSTAMP")) {
    if (const auto* dt = std::get_if<DateTime>(&*stamp)) out.stamp = utc(*dt);
  }
  out.counter_allowed = !find_prop(ev, "X-MICROSOFT-DISALLOW-COUNTER",
                                   [](const PropView& p) { return text_is(p, "TRUE"); });
}

}  // namespace

// Blank lines right before a folded continuation, which some producers write and other readers
// fold away with the break: the continuation then belongs to the line before the blank ones.
// Gives the text without them, or none when it has none.
std::optional<std::string> without_blank_folds(std::string_view input) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = input.find('\n'); at != std::string_view::npos;
       at = input.find('\n', at + 1)) {
    // A run of empty lines after the break at `at`.
    std::size_t next = at + 1;
    while (true) {
      if (next < input.size() && input[next] == '\n') {
        next += 1;
      } else if (next + 1 < input.size() && input[next] == '\r' && input[next + 1] == '\n') {
        next += 2;
      } else {
        break;
      }
    }
    if (next == at + 1 || next >= input.size() || (input[next] != ' ' && input[next] != '\t'))
      continue;
    if (!out) out.emplace();
    out->append(input.substr(copied, at + 1 - copied));
    // The blank lines go, the break before them stays ahead of the continuation.
    copied = next;
    at = next - 1;
  }
  if (out) out->append(input.substr(copied));
  return out;
}

namespace {

// The editor's one reading of the text, blank folds taken out first. For badly nested text that
// did not go past the limits, `closed` gets the text as the editor closes it, from this same
// reading: the repair reads the editor's tree of a hostile text once, not twice.
Parsed parse_once(std::string_view input, std::optional<std::string>* closed) {
  const std::optional<std::string> unblanked = without_blank_folds(input);
  if (unblanked) input = *unblanked;
  // The rest after a limit is never read, nor written back from here.
  ical_edit::Limits limits;
  limits.keep_rest = false;
  ical_edit::Object object = ical_edit::Object::parse(input, limits);
  Parsed out;
  out.complete = well_nested(object.nodes) && !object.cut;
  if (closed && !out.complete && !object.cut) *closed = object.closed();
  out.cut = std::move(object.cut);
  for (ical_edit::Node& n : object.nodes) {
    if (Component* c = n.component(); c && c->name == "VCALENDAR")
      out.calendars.push_back(std::move(*c));
  }
  return out;
}

// The calendars of a first pass, or of its closed text read once more when the first pass found
// badly nested text; the repaired text is never repaired again. Only one tree is held at a time:
// the first is let go before the closed text is read, and read again from `input` in the rare
// case that the closed text gives nothing.
std::vector<Component> repaired(Parsed first, const std::optional<std::string>& closed,
                                std::string_view input) {
  if (first.complete || first.cut || !closed) return std::move(first.calendars);
  std::vector<Component>().swap(first.calendars);
  {
    Parsed second = parse_once(*closed, nullptr);
    if (!second.calendars.empty() && !second.cut) return std::move(second.calendars);
  }
  return parse_once(input, nullptr).calendars;
}

}  // namespace

Parsed parse(std::string_view input) { return parse_once(input, nullptr); }

std::vector<Component> calendars(std::string_view input) {
  std::optional<std::string> closed;
  Parsed first = parse_once(input, &closed);
  return repaired(std::move(first), closed, input);
}

std::optional<std::string> calendar_method(const Component& calendar) {
  const std::optional<std::string> t = first_text(calendar, "METHOD");
  if (!t) return std::nullopt;
  std::string u = upper(*t);
  if (u.empty()) return std::nullopt;
  return u;
}

namespace {

std::optional<std::string> calendar_method(CompRef calendar) {
  const std::optional<std::string> t = first_text(calendar, "METHOD");
  if (!t) return std::nullopt;
  std::string u = upper(*t);
  if (u.empty()) return std::nullopt;
  return u;
}

// The first answer of `of` over the calendars of the text: read straight from a whole, well nested
// text as read_all reads it, else from the editor's tree with the repair.
template <class Of>
std::optional<std::string> first_of_calendars(std::string_view input, Of&& of) {
  const std::optional<std::string> unblanked = without_blank_folds(input);
  if (const std::optional<Lines> lines =
          outline(unblanked ? std::string_view(*unblanked) : input)) {
    for (const uint32_t index : lines->calendars)
      if (auto found = of(CompRef(*lines, index))) return found;
    return std::nullopt;
  }
  for (const Component& c : calendars(input))
    if (auto found = of(c)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> method(std::string_view input) {
  return first_of_calendars(input, [](const auto& c) { return calendar_method(c); });
}

std::optional<std::string> producer(std::string_view input) {
  return first_of_calendars(input, [](const auto& c) { return first_text(c, "PRODID"); });
}

namespace {

// Reads every VEVENT with a UID into a Sent that `take` gets, together with the number of
// events still to come in that calendar; the Sent is then reset for the next one.
template <class Take>
std::optional<Error> read_each(std::string_view input, const std::vector<std::string>& me,
                               Take&& take) {
  // Most texts are whole and well nested: read straight from the text, one event at a time.
  // Anything else is repaired as the line editor repairs it, within its limits.
  const std::optional<std::string> unblanked = without_blank_folds(input);
  const std::string_view body = unblanked ? std::string_view(*unblanked) : input;
  std::optional<Error> past_limit;
  std::optional<Lines> lines = outline(body, &past_limit);
  // The editor would stop at the same line for the same reason: its tree would say no more.
  if (!lines && past_limit) return std::move(*past_limit);
  if (!lines) {
    Result<Lines> mended = mend(body);
    if (!mended) return std::move(mended.error());
    lines = std::move(*mended);
  }
  if (lines->calendars.empty()) return Error::other("no iCalendar data found");
  Lines one;  // a located event, its buffers used again for the next
  for (std::size_t k = 0; k < lines->calendars.size(); ++k) {
    const uint32_t index = lines->calendars[k];
    const std::vector<Lines::Range>& located = lines->events[k];
    const CompRef calendar(*lines, index);
    std::size_t events = located.size();
    calendar.each_child([&](CompRef c) { events += c.is("VEVENT") ? 1 : 0; });
    const std::optional<std::string> m = calendar_method(calendar);
    ZoneContext zones(*lines, index);
    const auto read_one = [&](CompRef c) {
      --events;
      std::optional<std::string> uid = first_text(c, "UID");
      if (!uid || uid->empty()) return;
      if (c.nested_too_deep()) {
        // Its own lines may be among those left unread; the other events stand.
        spdlog::warn("skipping {}: its components are nested more than {} deep",
                     text::debug_quoted(*uid), ical_edit::Limits{}.depth);
        return;
      }
      Sent sent;
      read_event(c, std::move(*uid), m, zones, me, sent);
      take(std::move(sent), events);
    };
    // Events are either kept in the calendar (read through the editor) or located in the text.
    calendar.each_child([&](CompRef c) {
      if (c.is("VEVENT")) read_one(c);
    });
    for (const Lines::Range& at : located) {
      // Never false: outline() read the same lines.
      if (lex_event(body.substr(at.begin, at.size), one)) read_one(CompRef(one, 0));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Sent>> read_all(std::string_view input, const std::vector<std::string>& me) {
  std::vector<Sent> out;
  std::optional<Error> failed = read_each(input, me, [&](Sent&& sent, std::size_t more) {
    if (out.size() == out.capacity()) out.reserve(out.size() + more + 1);
    out.push_back(std::move(sent));
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

Result<std::vector<model::EventData>> read(std::string_view input,
                                           const std::vector<std::string>& me) {
  std::vector<model::EventData> out;
  std::optional<Error> failed = read_each(input, me, [&](Sent&& sent, std::size_t more) {
    if (!sent.has_start) return;
    if (out.size() == out.capacity()) out.reserve(out.size() + more + 1);
    out.push_back(std::move(sent.event));
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

Result<std::vector<Sent>> read_invitation(std::string_view input,
                                          const std::vector<std::string>& me) {
  return read_all(input, me);
}

}  // namespace vorel::calendar::ical
