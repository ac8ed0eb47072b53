// The event writer: one fixed table of VEVENT properties, in order, each written only when the
// event has something to say for it.
#include "core/content/calendar/ical/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/base/text/markup.h"
#include "core/base/text/unicode.h"

namespace vorel::calendar::ical {

namespace {

using ical_edit::Component;
using ical_edit::Prop;
using model::Role;

// Turns one event record into iCalendar text. `write_event` builds a VEVENT property by property,
// in the order the lines will appear, then nests the alarms, wraps the event in a VCALENDAR, adds
// time zones and serializes the tree into one string. The small functions before it map model
// enums and times to iCalendar words, and `html_to_text` derives the plain description from an
// HTML one. `Prop::text_value` is used for free text, which needs escaping, and `Prop::make` for
// values whose punctuation is part of their syntax.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not itself replaced: with
  // "&amp;" to "&", "&amp;amp;" becomes "&amp;" and stops there.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The trailing Z marks the value as UTC, so it needs no TZID: Unix second 1700000000 gives
// 20231114T221320Z.
std::string utc_time(model::Instant at) { return ical_edit::format_time(at.utc()) + 'Z'; }

std::string_view status_text(model::EventStatus status) {
  switch (status) {
    case model::EventStatus::Confirmed:
      return "CONFIRMED";
    case model::EventStatus::Tentative:
      return "TENTATIVE";
    case model::EventStatus::Cancelled:
      return "CANCELLED";
  }
  // Reached when the value matches no listed enumerator; such a status is written as confirmed.
  return "CONFIRMED";
}

std::optional<std::string_view> busy_status(model::ShowAs show_as) {
  switch (show_as) {
    case model::ShowAs::Tentative:
      return "TENTATIVE";
    case model::ShowAs::OutOfOffice:
      return "OOF";
    case model::ShowAs::Elsewhere:
      return "WORKINGELSEWHERE";
    // Free and Busy end here without a word of their own, because TRANSP already tells those two
    // apart.
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> class_text(model::Visibility visibility) {
  switch (visibility) {
    case model::Visibility::Public:
      return "PUBLIC";
    case model::Visibility::Private:
      return "PRIVATE";
    case model::Visibility::Confidential:
      return "CONFIDENTIAL";
    default:
      return std::nullopt;
  }
}

// CUTYPE and ROLE of an attendee's role; the reader maps them back the same way.
std::pair<std::string_view, std::string_view> attendee_kind(Role role) {
  switch (role) {
    case Role::Required:
      return {"INDIVIDUAL", "REQ-PARTICIPANT"};
    case Role::Optional:
      return {"INDIVIDUAL", "OPT-PARTICIPANT"};
    case Role::Chair:
      return {"INDIVIDUAL", "CHAIR"};
    case Role::Room:
      return {"ROOM", "NON-PARTICIPANT"};
    case Role::Resource:
      return {"RESOURCE", "NON-PARTICIPANT"};
    case Role::Fyi:
      return {"INDIVIDUAL", "NON-PARTICIPANT"};
  }
  return {"INDIVIDUAL", "REQ-PARTICIPANT"};
}

Prop attendee_prop(const model::Attendee& a) {
  Prop p = person_prop("ATTENDEE", a.person);
  const auto [cutype, role] = attendee_kind(a.role);
  p.set_param("CUTYPE", std::string(cutype));
  p.set_param("ROLE", std::string(role));
  // The model's own lower-case word is reused, so NeedsAction becomes NEEDS-ACTION; the model's
  // spelling must therefore stay a valid PARTSTAT.
  p.set_param("PARTSTAT", text::ascii_upper(model::text(a.response)));
  // A reply is requested just from people who have not answered; a room with no answer yet gets no
  // RSVP.
  if (a.response == model::Response::NeedsAction && cutype == "INDIVIDUAL")
    p.set_param("RSVP", "TRUE");
  if (!a.comment.empty()) {
    // A parameter value cannot hold a line break.
    std::string comment = a.comment;
    // Replaced one for one, so a CR LF pair leaves two spaces.
    for (char& c : comment)
      if (c == '\r' || c == '\n') c = ' ';
    p.set_param("X-RESPONSE-COMMENT", std::move(comment));
  }
  return p;
}

// Minutes count backwards from the start while an iCalendar duration counts forwards, so the sign
// flips: 15 gives -PT15M and -10 gives PT10M. Zero takes the first form, -PT0M.
std::string trigger_value(const model::AlarmTrigger& trigger) {
  if (const auto* at = std::get_if<model::AlarmTrigger::At>(&trigger.value))
    return utc_time(at->instant);
  const int64_t minutes = std::get<model::AlarmTrigger::MinutesBefore>(trigger.value).minutes;
  if (minutes >= 0) return fmt::format("-PT{}M", minutes);
  // In unsigned arithmetic, so that the most negative count has an absolute value too.
  return fmt::format("PT{}M", uint64_t{0} - static_cast<uint64_t>(minutes));
}

Component alarm_component(const model::Alarm& alarm, const std::string& title) {
  Component c = Component::make("VALARM");
  c.add(Prop::make("ACTION", alarm.email ? "EMAIL" : "DISPLAY"));
  Prop trigger = Prop::make("TRIGGER", trigger_value(alarm.trigger));
  // TRIGGER is a duration by default, so an absolute time has to declare its type.
  if (std::holds_alternative<model::AlarmTrigger::At>(alarm.trigger.value))
    trigger.set_param("VALUE", "DATE-TIME");
  c.add(std::move(trigger));
  // Both branches are string views on purpose. With a bare literal the expression would be a
  // temporary std::string, and `text` would point at freed memory after this line.
  const std::string_view text = title.empty() ? std::string_view("Reminder") : title;
  c.add(Prop::text_value("DESCRIPTION", text));
  // iCalendar requires a SUMMARY for EMAIL alarms, where it serves as the subject; DISPLAY alarms
  // need the description alone.
  if (alarm.email) c.add(Prop::text_value("SUMMARY", text));
  return c;
}

model::Moment start_of(const model::Span& span) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&span.value)) return {d->start};
  return {std::get<model::Span::Timed>(span.value).start};
}

// An all-day end date passes through unchanged, so it must already be the day after the last one,
// as DTEND expects.
model::Moment end_of(const model::Span& span) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&span.value)) return {d->end};
  return {std::get<model::Span::Timed>(span.value).end};
}

}  // namespace

Prop person_prop(std::string_view name, const model::Person& person) {
  Prop p = Prop::make(name, "mailto:" + person.address);
  if (!person.name.empty()) p.set_param("CN", person.name);
  return p;
}

// Tags are removed before entities are decoded, so "&lt;b&gt;" ends up as the visible text "<b>"
// instead of being dropped as a tag.
std::string html_to_text(std::string_view html) {
  std::string text;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      text += html[i++];
      continue;
    }
    // Tags as a browser reads them: a ">" in a quoted attribute does not end one.
    const text::Markup markup = text::markup_at(html, i);
    // A "<" that opens no markup is ordinary text and is kept.
    if (markup.kind == text::Markup::Kind::Text) {
      text += html[i++];
      continue;
    }
    // Markup that never closes swallows the rest of the input: " x > y <b" yields "x > y".
    if (markup.end == std::string_view::npos) break;
    i = markup.end;
  }
  // "&amp;" last, so that an encoded entity ("&amp;lt;") stays the entity's text.
  text = replace_all(std::move(text), "&nbsp;", " ");
  text = replace_all(std::move(text), "&lt;", "<");
  text = replace_all(std::move(text), "&gt;", ">");
  text = replace_all(std::move(text), "&quot;", "\"");
  text = replace_all(std::move(text), "&#39;", "'");
  text = replace_all(std::move(text), "&amp;", "&");
  // Trimmed after decoding, so a "&nbsp;" at either end disappears as well.
  return std::string(text::trim(text));
}

namespace {

// An RDATE; one with a period of its own is written with its length, in real time.
Prop rdate_prop(const model::Moment& m, const model::Recurrence& r) {
  const auto* start = std::get_if<model::Local>(&m.value);
  // The period belongs to this date when their starts are equal. An all-day moment leaves `start`
  // null, which matches nothing, so it is written as a plain RDATE.
  const auto period = std::find_if(r.periods.begin(), r.periods.end(), [&](const model::Period& p) {
    return start && p.start == *start;
  });
  if (period == r.periods.end()) return Prop::moment("RDATE", m);
  const model::Zone utc = model::Zone::floating();  // floating ends read alike
  // Subtracting instants gives elapsed time, not wall-clock difference; an end before its start is
  // clamped to zero.
  const int64_t seconds =
      std::max<int64_t>(0, period->end.instant(utc).seconds - period->start.instant(utc).seconds);
  Prop p = Prop::moment("RDATE", m).with_param("VALUE", "PERIOD");
  // A period's value is its start, a slash and the length: 09:30 to 11:30 gives
  // 20240321T093000/PT7200S.
  p.value += fmt::format("/PT{}S", seconds);
  return p;
}

}  // namespace

std::string write_event(const model::EventData& e, std::string_view product_id,
                        model::Instant now) {
  Component ev = Component::make("VEVENT");
  ev.add(Prop::text_value("UID", e.uid));
  ev.add(Prop::make("DTSTAMP", utc_time(now)));
  if (e.recurrence_id) ev.add(Prop::moment("RECURRENCE-ID", *e.recurrence_id));
  ev.add(Prop::moment("DTSTART", start_of(e.span)));
  // DTEND and DURATION may not appear together, so exactly one is written. An all-day event takes
  // DTEND, since a date-only start allows no duration with a time part.
  if (e.recurrence && e.recurrence->length && !e.span.is_all_day()) {
    // A series lasting a DURATION keeps it, so every occurrence keeps its real length.
    const model::Length& l = *e.recurrence->length;
    ev.add(Prop::make("DURATION", fmt::format("P{}DT{}S", l.days, l.seconds)));
  } else {
    ev.add(Prop::moment("DTEND", end_of(e.span)));
  }
  if (e.recurrence) {
    // A rule goes in unescaped, because its semicolons and commas are syntax.
    for (const std::string& rule : e.recurrence->rules) ev.add(Prop::make("RRULE", rule));
    for (const model::Moment& m : e.recurrence->rdates) ev.add(rdate_prop(m, *e.recurrence));
    for (const model::Moment& m : e.recurrence->exdates) ev.add(Prop::moment("EXDATE", m));
  }
  if (!e.title.empty()) ev.add(Prop::text_value("SUMMARY", e.title));
  if (!e.location.empty()) ev.add(Prop::text_value("LOCATION", e.location));
  // An HTML description is written twice: as derived plain text for programs that read DESCRIPTION
  // alone, and as the original markup.
  if (e.description_html) {
    ev.add(Prop::text_value("DESCRIPTION", html_to_text(e.description)));
    ev.add(Prop::text_value("X-ALT-DESC", e.description).with_param("FMTTYPE", "text/html"));
  } else if (!e.description.empty()) {
    ev.add(Prop::text_value("DESCRIPTION", e.description));
  }
  if (e.url) ev.add(Prop::make("URL", *e.url).with_param("VALUE", "URI"));
  ev.add(Prop::make("STATUS", std::string(status_text(e.status))));
  ev.add(Prop::make("TRANSP", e.show_as == model::ShowAs::Free ? "TRANSPARENT" : "OPAQUE"));
  if (auto busy = busy_status(e.show_as))
    ev.add(Prop::make("X-MICROSOFT-CDO-BUSYSTATUS", std::string(*busy)));
  if (auto cls = class_text(e.visibility)) ev.add(Prop::make("CLASS", std::string(*cls)));
  if (e.organizer) ev.add(person_prop("ORGANIZER", *e.organizer));
  for (const model::Attendee& a : e.attendees) ev.add(attendee_prop(a));
  ev.add(Prop::make("SEQUENCE", std::to_string(e.sequence)));
  if (!e.categories.empty()) {
    std::string joined;
    // Each category is escaped before joining, so a comma inside one differs from a separator:
    // "a,b" and "c" give a\,b,c. Escaping the joined list would lose that difference.
    for (const std::string& c : e.categories) {
      if (!joined.empty()) joined += ',';
      joined += ical_edit::escape(c);
    }
    ev.add(Prop::make("CATEGORIES", std::move(joined)));
  }
  if (e.color) ev.add(Prop::text_value("COLOR", *e.color));
  if (e.meeting) {
    ev.add(Prop::make("CONFERENCE", e.meeting->join_url)
               .with_param("VALUE", "URI")
               .with_param("FEATURE", "VIDEO"));
    for (const std::string& phone : e.meeting->phones)
      ev.add(Prop::make("CONFERENCE", phone)
                 .with_param("VALUE", "URI")
                 .with_param("FEATURE", "PHONE"));
  }
  // Alarms are nested components, not properties, and go in after the last property.
  for (const model::Alarm& alarm : e.alarms) ev.push(alarm_component(alarm, e.title));

  Component cal = Component::make("VCALENDAR");
  cal.add(Prop::make("VERSION", "2.0"));
  cal.add(Prop::text_value("PRODID", product_id));
  cal.add(Prop::make("CALSCALE", "GREGORIAN"));
  cal.push(std::move(ev));
  // This call has nothing but the calendar to find zones in, so the event must already be inside
  // it.
  ical_edit::add_timezones(cal);

  std::string out;
  write_nodes(ical_edit::Object::make(std::move(cal)).nodes, "\r\n", out);
  return out;
}

std::string write_event(const model::EventData& event, std::string_view product_id) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounds down to whole seconds, the finest step an iCalendar time can hold.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // `from_unix` returns an optional; a clock reading it does not accept falls back to the latest
  // instant rather than failing the write.
  const model::Instant now =
      model::Instant::from_unix(seconds.count()).value_or(model::kLatestInstant);
  return write_event(event, product_id, now);
}

}  // namespace vorel::calendar::ical
