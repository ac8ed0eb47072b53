// The iCalendar reader: calendars found with the line editor's parser, every VEVENT mapped onto
// the event record. One unreadable property falls back to its field's default; only a text with
// no calendar at all, or one past the parser's limits, is an error.
#include <algorithm>
#include <utility>

#include "core/calendar/ical/ical.h"
#include "core/calendar/meeting/meeting.h"
#include "core/text/unicode.h"

namespace vorel::calendar::ical {

namespace {

using model::EventData;

// Parameter and property values are matched through this, so " tentative " and "TENTATIVE" compare
// equal.
std::string upper(std::string_view s) { return text::ascii_upper(text::trim(s)); }

// Whether every component was closed by its own END and no END was left over.
bool well_nested(const std::vector<ical_edit::Node>& nodes) {
  // An explicit stack of child lists stands in for recursion, so deeply nested input cannot
  // exhaust the call stack. The order of visits does not matter, since one bad level settles the
  // answer.
  std::vector<const std::vector<ical_edit::Node>*> stack{&nodes};
  while (!stack.empty()) {
    const auto* level = stack.back();
    stack.pop_back();
    for (const ical_edit::Node& n : *level) {
      if (const Component* c = n.component()) {
        if (!c->end) return false;
        stack.push_back(&c->children);
      } else if (const ical_edit::Line* l = n.line(); l && l->prop && l->prop->name == "END") {
        // A matched END is held in its component's `end`, so one that shows up as an ordinary line
        // closed nothing.
        return false;
      }
    }
  }
  return true;
}

// The first property of each name in a component, found in one pass; the editor upper-cases
// names, so lookups compare them exactly.
class FirstProps {
 public:
  // The lookup before each insert makes the first occurrence win. The entries are views and
  // pointers into the component, which must outlive this object and stay unchanged while it is in
  // use.
  explicit FirstProps(const Component& c) {
    for (const ical_edit::Node& n : c.children) {
      const ical_edit::Line* l = n.line();
      if (l && l->prop && !prop(l->prop->name)) first_.emplace_back(l->prop->name, &*l->prop);
    }
  }
  const Prop* prop(std::string_view name) const {
    for (const auto& [n, p] : first_)
      if (n == name) return p;
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string_view, const Prop*>> first_;
};

// Takes a Component or a FirstProps, as both offer prop(name). A missing property and one whose
// text cannot be read both give none.
template <class C>
std::optional<std::string> first_text(const C& c, std::string_view name) {
  const Prop* p = c.prop(name);
  return p ? text(*p) : std::nullopt;
}

template <class C>
std::optional<Value> first_value(const C& c, std::string_view name) {
  const Prop* p = c.prop(name);
  if (!p) return std::nullopt;
  std::vector<Value> vals = values(*p);
  if (vals.empty()) return std::nullopt;
  return std::move(vals.front());
}

// The property is passed on with its value because moment() works from both. A list of values
// counts by its first one.
template <class C>
std::optional<model::Moment> first_moment(const C& c, std::string_view name, ZoneContext& zones) {
  const Prop* p = c.prop(name);
  if (!p) return std::nullopt;
  const std::vector<Value> vals = values(*p);
  if (vals.empty()) return std::nullopt;
  return moment(*p, vals.front(), zones);
}

// Visits the component's own lines and does not descend, so an alarm's properties are not taken
// for those of the event around it.
template <class F>
void each_prop(const Component& c, F&& f) {
  for (const ical_edit::Node& n : c.children)
    if (const ical_edit::Line* l = n.line(); l && l->prop) f(*l->prop);
}

// The first property of that name (ASCII case ignored) that passes the test.
template <class F>
const Prop* find_prop(const Component& c, std::string_view name, F&& test) {
  // Unlike FirstProps, the search goes on past a property that fails the test, so an unusable
  // first copy does not hide a good later one.
  for (const ical_edit::Node& n : c.children) {
    const ical_edit::Line* l = n.line();
    if (l && l->prop && text::ascii_iequals(l->prop->name, name) && test(*l->prop))
      return &*l->prop;
  }
  return nullptr;
}

// The wall time `seconds` after `wall`; held to the last representable second rather than
// wrapped when a duration runs past the dates' range.
model::WallTime add_seconds(const model::WallTime& wall, int64_t seconds) {
  // Works in whole seconds: 23:30 plus 3600 is 84600 + 3600 = 88200 seconds into the day, which
  // splits into one more day and 1800 seconds, 00:30.
  const int64_t total = wall.date.days() * 86400 + wall.nanos_of_day() / 1'000'000'000 + seconds;
  int64_t days = total / 86400, rest = total % 86400;
  // Division truncates towards zero, so a negative total leaves a negative remainder. A total of
  // -1 gives day 0 and rest -1, corrected here to day -1 and 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const auto date = model::Date::from_days(days);
  if (!date) return model::kLatestInstant.utc();
  // With rest between 0 and 86399 the hour, minute and second are in range, so the result is
  // dereferenced unchecked. The fraction of a second, dropped from the total above, is carried
  // over from `wall`.
  return *model::WallTime::from_fields(*date, rest / 3600, rest / 60 % 60, rest % 60,
                                       wall.nanosecond);
}

bool same_zone(const model::Local& a, const model::Local& b) { return a.zone == b.zone; }

// Seconds from start to end of a span read on its own clock; 0 for ends in different zones.
int64_t length_seconds(const model::Span& span) {
  // The end day is exclusive: 10 November to 12 November is two days, 172800 seconds.
  if (const auto* d = std::get_if<model::Span::AllDay>(&span.value))
    return (d->end.days() - d->start.days()) * 86400;
  const auto& t = std::get<model::Span::Timed>(span.value);
  if (!same_zone(t.start, t.end)) return 0;
  const auto secs = [](const model::WallTime& w) {
    return w.date.days() * 86400 + w.nanos_of_day() / 1'000'000'000;
  };
  return secs(t.end.wall) - secs(t.start.wall);
}

// DTSTART, DTEND and DURATION; none without a readable start.
std::optional<model::Span> read_span(const FirstProps& ev, ZoneContext& zones) {
  // The start decides the kind of span: a date and time makes a timed one, a bare date an all-day
  // one, whatever form the end has.
  const std::optional<model::Moment> start = first_moment(ev, "DTSTART", zones);
  if (!start) return std::nullopt;
  // A readable DTEND wins over DURATION; the duration is used when DTEND is missing or cannot be
  // read.
  const std::optional<model::Moment> end = first_moment(ev, "DTEND", zones);
  std::optional<int64_t> duration;
  if (auto v = first_value(ev, "DURATION")) {
    // A negative duration is ignored, which leaves the event with the default length for its kind.
    if (const auto* d = std::get_if<Duration>(&*v); d && !d->negative)
      duration = d->total_seconds();
  }
  if (const auto* s = std::get_if<model::Local>(&start->value)) {
    // Starting from a copy of the start gives a timed event with neither end nor duration zero
    // length.
    model::Local e = *s;
    if (end) {
      if (const auto* el = std::get_if<model::Local>(&end->value)) {
        e = *el;
      } else {
        // A date-only end has no zone of its own, so it is read on the start's clock.
        e = model::Local{model::WallTime{std::get<model::Date>(end->value)}, s->zone};
      }
    } else if (duration) {
      e = model::Local{add_seconds(s->wall, *duration), s->zone};
    }
    // An end before its start is pulled back to the start. Wall times can be compared only within
    // one zone, so ends in different zones are left as they were given.
    if (same_zone(*s, e) && e.wall < s->wall) e = *s;
    return model::Span{model::Span::Timed{*s, e}};
  }
  const model::Date s = std::get<model::Date>(start->value);
  model::Date e = s;
  if (end) {
    // An all-day span holds days, so an end with a time counts by its date.
    e = end->date();
  } else if (duration) {
    // Part of a day counts as a whole one: 36 hours is 129600 seconds, and (129600 + 86399) /
    // 86400 gives 2 days. Adding a huge duration can leave the date range, and the end is then
    // held to the last day.
    const int64_t days = (*duration + 86399) / 86400;
    e = model::Date::from_days(s.days() + days).value_or(model::Date{model::kLastYear, 12, 31});
  }
  // As the end is exclusive, an end equal to the start would cover no day. Missing, zero and
  // backward lengths all become one day here.
  if (e <= s) {
    // The last representable day has no day after it; such a span stays empty.
    e = model::Date::from_days(s.days() + 1).value_or(s);
  }
  return model::Span{model::Span::AllDay{s, e}};
}

std::optional<model::Recurrence> read_recurrence(const Component& ev, ZoneContext& zones) {
  model::Recurrence r;
  // Walks every property instead of using FirstProps, because rules and dates may be spread over
  // several lines and all of them count.
  each_prop(ev, [&](const Prop& p) {
    if (p.name == "RRULE") {
      for (const Value& v : values(p)) {
        if (const auto* rule = std::get_if<Recur>(&v)) {
          // A rule is kept as text, not expanded. A value that came through as a plain string is
          // kept too, trimmed, so a rule the value parser did not recognise still reaches the
          // record.
          if (!rule->text.empty()) r.rules.push_back(rule->text);
        } else if (const auto* t = std::get_if<std::string>(&v)) {
          if (std::string_view trimmed = text::trim(*t); !trimmed.empty())
            r.rules.emplace_back(trimmed);
        }
      }
    } else if (p.name == "RDATE" || p.name == "EXDATE") {
      // One line may list several dates. An unreadable one is skipped by itself and the rest of
      // the list stays.
      auto& list = p.name == "RDATE" ? r.rdates : r.exdates;
      for (const Value& v : values(p))
        if (auto m = moment(p, v, zones)) list.push_back(*m);
    }
  });
  // None marks an event that does not repeat, so callers need not test three empty lists.
  if (r.rules.empty() && r.rdates.empty() && r.exdates.empty()) return std::nullopt;
  return r;
}

// TRANSP can say only free or busy. The Microsoft property is finer and overrides it when its
// value is known: TRANSP:OPAQUE with OOF gives OutOfOffice. An unknown value falls back to what
// TRANSP said.
model::ShowAs read_show_as(const Component& ev, const FirstProps& props) {
  model::ShowAs out = model::ShowAs::Busy;
  if (const Prop* transp = props.prop("TRANSP"))
    out = upper(text(*transp).value_or("")) == "TRANSPARENT" ? model::ShowAs::Free
                                                             : model::ShowAs::Busy;
  const Prop* busy = find_prop(ev, "X-MICROSOFT-CDO-BUSYSTATUS",
                               [](const Prop& p) { return text(p).has_value(); });
  if (!busy) return out;
  // The search above accepted only a property with text, so the dereference holds.
  const std::string v = upper(*text(*busy));
  if (v == "FREE") return model::ShowAs::Free;
  if (v == "TENTATIVE") return model::ShowAs::Tentative;
  if (v == "BUSY") return model::ShowAs::Busy;
  if (v == "OOF") return model::ShowAs::OutOfOffice;
  if (v == "WORKINGELSEWHERE") return model::ShowAs::Elsewhere;
  return out;
}

// A missing or unreadable number counts as 0, the same as an event that was not revised.
int64_t read_sequence(const FirstProps& ev) {
  const Prop* p = ev.prop("SEQUENCE");
  if (!p) return 0;
  const std::vector<Value> vals = values(*p);
  if (vals.empty()) return 0;
  if (const auto* n = std::get_if<int64_t>(&vals.front())) return *n;
  // The value was not typed as an integer, so its text is tried as a number before giving up.
  const std::optional<std::string> t = text(*p);
  if (!t) return 0;
  return text::parse_i64(text::trim(*t)).value_or(0);
}

model::Attendee read_attendee(const Prop& p, model::Person person,
                              const std::vector<std::string>& me) {
  model::Attendee a;
  // CUTYPE is tested before ROLE, so a room listed with ROLE=NON-PARTICIPANT is still a room. An
  // absent parameter equals none of the names, and the record's default role then stays.
  const std::optional<std::string> cutype = param_upper(p.params, "CUTYPE");
  const std::optional<std::string> role = param_upper(p.params, "ROLE");
  if (cutype == "ROOM") {
    a.role = model::Role::Room;
  } else if (cutype == "RESOURCE") {
    a.role = model::Role::Resource;
  } else if (role == "OPT-PARTICIPANT") {
    a.role = model::Role::Optional;
  } else if (role == "NON-PARTICIPANT") {
    a.role = model::Role::Fyi;
  } else if (role == "CHAIR") {
    a.role = model::Role::Chair;
  }
  // Any other value, NEEDS-ACTION included, leaves the record's default response in place.
  const std::optional<std::string> partstat = param_upper(p.params, "PARTSTAT");
  if (partstat == "ACCEPTED") {
    a.response = model::Response::Accepted;
  } else if (partstat == "TENTATIVE") {
    a.response = model::Response::Tentative;
  } else if (partstat == "DECLINED") {
    a.response = model::Response::Declined;
  } else if (partstat == "DELEGATED") {
    a.response = model::Response::Delegated;
  }
  a.comment = param_text(p.params, "X-RESPONSE-COMMENT").value_or("");
  // This must run before `person` is moved into the attendee below, as it reads the address. Any
  // of the user's addresses may match, ASCII case ignored.
  a.is_me = std::any_of(me.begin(), me.end(), [&](const std::string& m) {
    return text::ascii_iequals(m, person.address);
  });
  a.person = std::move(person);
  return a;
}

// Gives none for an alarm without a usable trigger. `span` is needed to turn a trigger counted
// from the event's end into one counted from its start.
std::optional<model::Alarm> read_alarm(const Component& alarm, const model::Span& span) {
  const std::string action = upper(first_text(alarm, "ACTION").value_or(""));
  if (action == "NONE") return std::nullopt;
  const Prop* trigger = alarm.prop("TRIGGER");
  if (!trigger) return std::nullopt;
  const std::vector<Value> vals = values(*trigger);
  if (vals.empty()) return std::nullopt;
  model::Alarm out;
  out.email = action == "EMAIL";
  // A trigger at a fixed time does not depend on the event's span, so it is stored as an instant.
  // One that cannot be placed in UTC drops the alarm.
  if (const auto* at = std::get_if<DateTime>(&vals.front())) {
    const std::optional<model::Instant> instant = utc(*at);
    if (!instant) return std::nullopt;
    out.trigger = model::AlarmTrigger{model::AlarmTrigger::At{*instant}};
    return out;
  }
  const auto* d = std::get_if<Duration>(&vals.front());
  if (!d) return std::nullopt;
  int64_t v = d->negative ? -d->total_seconds() : d->total_seconds();
  // Adding the length moves the reference point from end to start. For a one-hour event, 15
  // minutes before the end is -900 + 3600 = 2700 seconds after the start, stored as -45 minutes
  // before it.
  if (param_upper(trigger->params, "RELATED") == "END") v += length_seconds(span);
  // Minutes before the start, rounded towards later alarms' side: -v/60 rounded up.
  const int64_t q = -v;
  // Division truncates towards zero, so only a positive remainder needs the extra minute. 90
  // seconds before the start gives 1 + 1 = 2; 90 seconds after gives -1. Both land at or ahead of
  // the exact moment.
  const int64_t minutes = q / 60 + (q % 60 > 0 ? 1 : 0);
  out.trigger = model::AlarmTrigger{model::AlarmTrigger::MinutesBefore{minutes}};
  return out;
}

// Gathers links from the properties made for them and hands them to meeting::detect with the URL,
// location and description. The caller must have filled `event.url` and `event.location` first.
std::optional<model::Meeting> read_meeting(const Component& ev, const EventData& event,
                                           const std::string& plain_description,
                                           const std::optional<std::string>& html) {
  std::vector<meeting::Entry> entries;
  each_prop(ev, [&](const Prop& p) {
    const bool provider = text::ascii_iequals(p.name, "X-GOOGLE-CONFERENCE") ||
                          text::ascii_iequals(p.name, "X-MICROSOFT-SKYPETEAMSMEETINGURL");
    const bool conference = p.name == "CONFERENCE";
    if (!provider && !conference) return;
    const std::optional<std::string> t = text(p);
    if (!t) return;
    const std::string_view trimmed = text::trim(*t);
    if (trimmed.empty()) return;
    meeting::Entry e;
    e.uri = std::string(trimmed);
    if (conference) {
      // A tel: address is a phone entry whatever its FEATURE parameter says.
      if (trimmed.size() >= 4 && text::ascii_iequals(trimmed.substr(0, 4), "tel:")) {
        e.phone = true;
      } else {
        bool phone = false, video = false;
        for (const Param& param : p.params) {
          if (param.name != "FEATURE") continue;
          for (const std::string& f : param.values) {
            const std::string u = upper(f);
            phone = phone || u == "PHONE";
            video = video || u == "VIDEO";
          }
        }
        // Features may be spread over several values or parameters, so both flags are gathered
        // first. PHONE alone makes a phone entry; PHONE with VIDEO does not, since the link also
        // carries the video meeting.
        e.phone = phone && !video;
      }
    }
    entries.push_back(std::move(e));
  });
  // The HTML text is searched when there is no plain description. The view points into the
  // caller's strings, which outlive the call.
  const std::string_view description = !plain_description.empty()
                                           ? std::string_view(plain_description)
                                       : html ? std::string_view(*html)
                                              : std::string_view();
  return meeting::detect(entries, event.url, event.location, description);
}

// Fills the record in an order that matters: the span before the alarms, which measure from it,
// and the URL and location before the meeting, which is looked for in them.
Sent read_event(const Component& ev, const std::optional<std::string>& method, ZoneContext& zones,
                const std::vector<std::string>& me) {
  Sent out;
  EventData& e = out.event;
  const FirstProps props(ev);
  // Dereferenced unchecked: the caller must pass only events that have a UID, as read_all does.
  e.uid = *first_text(props, "UID");
  if (const Prop* rid = props.prop("RECURRENCE-ID")) {
    const std::vector<Value> vals = values(*rid);
    if (!vals.empty()) e.recurrence_id = moment(*rid, vals.front(), zones);
    e.this_and_future = std::any_of(rid->params.begin(), rid->params.end(),
                                    [](const Param& p) { return p.name == "RANGE"; });
  }
  if (std::optional<model::Span> span = read_span(props, zones)) {
    e.span = *span;
    out.has_start = true;
  } else {
    // The record needs some span, so an event without a readable start gets a placeholder day.
    // `has_start` stays unset to tell it from a real event on that date.
    e.span = model::Span{model::Span::AllDay{model::Date{1970, 1, 1}, model::Date{1970, 1, 2}}};
  }
  e.recurrence = read_recurrence(ev, zones);
  e.title = first_text(props, "SUMMARY").value_or("");
  e.location = first_text(props, "LOCATION").value_or("");
  // Kept apart from `e.description`, which may end up holding HTML, because the meeting search
  // prefers the plain text.
  const std::string plain = first_text(props, "DESCRIPTION").value_or("");
  std::optional<std::string> html;
  // Taken only when marked text/html and not blank; otherwise the plain description stands. When
  // it is taken, it replaces the plain text and `description_html` records the format.
  if (const Prop* alt = find_prop(ev, "X-ALT-DESC", [](const Prop& p) {
        const std::optional<std::string> fmt = param_text(p.params, "FMTTYPE");
        const std::optional<std::string> t = text(p);
        return fmt && text::ascii_iequals(*fmt, "text/html") && t && !text::trim(*t).empty();
      }))
    html = text(*alt);
  e.description = html ? *html : plain;
  e.description_html = html.has_value();
  if (auto url = first_text(props, "URL"); url && !url->empty()) e.url = std::move(url);
  const std::string status = upper(first_text(props, "STATUS").value_or(""));
  // A missing or unknown status counts as confirmed.
  e.status = status == "TENTATIVE"   ? model::EventStatus::Tentative
             : status == "CANCELLED" ? model::EventStatus::Cancelled
                                     : model::EventStatus::Confirmed;
  e.show_as = read_show_as(ev, props);
  const std::string cls = upper(first_text(props, "CLASS").value_or(""));
  e.visibility = cls == "PUBLIC"         ? model::Visibility::Public
                 : cls == "PRIVATE"      ? model::Visibility::Private
                 : cls == "CONFIDENTIAL" ? model::Visibility::Confidential
                                         : model::Visibility::Default;
  if (const Prop* org = props.prop("ORGANIZER")) e.organizer = person(*org);
  each_prop(ev, [&](const Prop& p) {
    if (p.name != "ATTENDEE") return;
    // An attendee whose person cannot be read is left out, without affecting the others.
    if (auto who = person(p)) e.attendees.push_back(read_attendee(p, std::move(*who), me));
  });
  // In a reply or counter-proposal the event's COMMENT is the words of the one who answers, so it
  // goes to the attendee when there is exactly one. A comment already given in the attendee's own
  // parameter is kept.
  if (method == "COUNTER" || method == "REPLY") {
    const Prop* comment =
        find_prop(ev, "COMMENT", [](const Prop& p) { return text(p).has_value(); });
    if (comment && e.attendees.size() == 1 && e.attendees[0].comment.empty())
      e.attendees[0].comment = *text(*comment);
  }
  e.sequence = read_sequence(props);
  for (const Component* c : ev.components()) {
    if (c->name != "VALARM") continue;
    if (auto alarm = read_alarm(*c, e.span)) e.alarms.push_back(*alarm);
  }
  e.meeting = read_meeting(ev, e, plain, html);
  each_prop(ev, [&](const Prop& p) {
    if (p.name != "CATEGORIES") return;
    // Several CATEGORIES lines and comma-separated values all end up in one list, in file order.
    // Blank entries are dropped and repeated ones kept.
    for (const Value& v : values(p)) {
      const auto* t = std::get_if<std::string>(&v);
      if (!t) continue;
      if (std::string_view trimmed = text::trim(*t); !trimmed.empty())
        e.categories.emplace_back(trimmed);
    }
  });
  if (auto color = first_text(props, "COLOR"); color && !color->empty()) e.color = std::move(color);
  if (auto stamp = first_value(props, "DTSTAMP")) {
    if (const auto* dt = std::get_if<DateTime>(&*stamp)) out.stamp = utc(*dt);
  }
  // Counter-proposals are allowed unless the organizer's copy says TRUE, so a missing property or
  // any other value permits them.
  out.counter_allowed = !find_prop(ev, "X-MICROSOFT-DISALLOW-COUNTER", [](const Prop& p) {
    return upper(text(p).value_or("")) == "TRUE";
  });
  return out;
}

// Blank lines right before a folded continuation, which some producers write and other readers
// fold away with the break: the continuation then belongs to the line before the blank ones.
// Gives the text without them, or none when it has none.
std::optional<std::string> without_blank_folds(std::string_view input) {
  // Stays empty until a first blank run is removed, so ordinary input is not copied. `copied` is
  // the position up to which the input has been dealt with.
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = input.find('\n'); at != std::string_view::npos;
       at = input.find('\n', at + 1)) {
    // A run of empty lines after the break at `at`.
    std::size_t next = at + 1;
    // Steps over empty lines ending in LF or CR LF, mixed freely, and stops at the first character
    // of a line with content.
    while (true) {
      if (next < input.size() && input[next] == '\n') {
        next += 1;
      } else if (next + 1 < input.size() && input[next] == '\r' && input[next + 1] == '\n') {
        next += 2;
      } else {
        break;
      }
    }
    // Blank lines are left alone when none were found, when the input ends after them, or when the
    // next line is not a continuation.
    if (next == at + 1 || next >= input.size() || (input[next] != ' ' && input[next] != '\t'))
      continue;
    if (!out) out.emplace();
    // In "A:1\n\n\n 2" the first break is at 3 and the continuation at 6: the four characters up
    // to the break are copied, the two empty lines skipped, giving "A:1\n 2".
    out->append(input.substr(copied, at + 1 - copied));
    // The blank lines go, the break before them stays ahead of the continuation.
    copied = next;
    // Resumes the search at the continuation itself, past the breaks just removed.
    at = next - 1;
  }
  if (out) out->append(input.substr(copied));
  return out;
}

}  // namespace

Parsed parse(std::string_view input) {
  // `input` may be pointed at this string, so it has to live until parsing is done.
  const std::optional<std::string> unblanked = without_blank_folds(input);
  if (unblanked) input = *unblanked;
  ical_edit::Object object = ical_edit::Object::parse(input);
  Parsed out;
  // Judged before the lines below move `cut` and the calendars out of the object. Text stopped by
  // a limit counts as incomplete even if what was read is well nested.
  out.complete = well_nested(object.nodes) && !object.cut;
  out.cut = std::move(object.cut);
  for (ical_edit::Node& n : object.nodes) {
    if (Component* c = n.component(); c && c->name == "VCALENDAR")
      out.calendars.push_back(std::move(*c));
  }
  return out;
}

namespace {

// The calendars of a first pass, or of the text closed and read once more when the first pass
// found badly nested text; the repaired text is never repaired again.
std::vector<Component> repaired(std::string_view input, Parsed first) {
  // Complete text needs no repair, and text past a limit would not be helped by closing its
  // components.
  if (first.complete || first.cut) return std::move(first.calendars);
  const std::optional<std::string> unblanked = without_blank_folds(input);
  // The first pass kept only the calendars, so the text is parsed again, blank folds removed as
  // before, to have a whole object to close.
  const std::optional<std::string> closed =
      ical_edit::Object::parse(unblanked ? std::string_view(*unblanked) : input).closed();
  if (closed) {
    Parsed second = parse(*closed);
    // The second reading replaces the first only if it found calendars within the limits.
    // Otherwise whatever the first pass found is returned, possibly incomplete or empty.
    if (!second.calendars.empty() && !second.cut) return std::move(second.calendars);
  }
  return std::move(first.calendars);
}

}  // namespace

// A limit hit while parsing is not reported here: the caller gets the calendars found up to then.
// read_all is the one that turns it into an error.
std::vector<Component> calendars(std::string_view input) { return repaired(input, parse(input)); }

// Upper-cased so that callers can compare it directly with names such as "REPLY"; a blank METHOD
// counts as none.
std::optional<std::string> calendar_method(const Component& calendar) {
  const std::optional<std::string> t = first_text(calendar, "METHOD");
  if (!t) return std::nullopt;
  std::string u = upper(*t);
  if (u.empty()) return std::nullopt;
  return u;
}

// Calendars without a method are passed over, so the first one that states it speaks for the whole
// text.
std::optional<std::string> method(std::string_view input) {
  for (const Component& c : calendars(input))
    if (auto m = calendar_method(c)) return m;
  return std::nullopt;
}

std::optional<std::string> producer(std::string_view input) {
  for (const Component& c : calendars(input))
    if (auto p = first_text(c, "PRODID")) return p;
  return std::nullopt;
}

// Fails for a hit limit or when no calendar is found. Calendars without a usable event give an
// empty list, not an error.
Result<std::vector<Sent>> read_all(std::string_view input, const std::vector<std::string>& me) {
  Parsed first = parse(input);
  // Checked before `first` is moved into repaired(), which would return the partial calendars and
  // lose the error.
  if (first.cut) return std::unexpected(std::move(*first.cut));
  const std::vector<Component> found = repaired(input, std::move(first));
  if (found.empty()) return std::unexpected(Error::other("no iCalendar data found"));
  std::vector<Sent> out;
  for (const Component& calendar : found) {
    const std::optional<std::string> m = calendar_method(calendar);
    // Built anew for each calendar, so zones defined in one do not affect the times of another.
    ZoneContext zones(calendar);
    for (const Component* c : calendar.components()) {
      if (c->name != "VEVENT") continue;
      const std::optional<std::string> uid = first_text(*c, "UID");
      // read_event relies on a UID being there, so an event without one, or with an empty one, is
      // skipped.
      if (!uid || uid->empty()) continue;
      out.push_back(read_event(*c, m, zones, me));
    }
  }
  return out;
}

// The plain event list: events with only a placeholder span are dropped, as are the stamp and the
// counter flag.
Result<std::vector<model::EventData>> read(std::string_view input,
                                           const std::vector<std::string>& me) {
  Result<std::vector<Sent>> all = read_all(input, me);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<model::EventData> out;
  for (Sent& s : *all)
    if (s.has_start) out.push_back(std::move(s.event));
  return out;
}

Result<std::vector<Sent>> read_invitation(std::string_view input,
                                          const std::vector<std::string>& me) {
  // Events without a start stay in the result, so a caller must look at `has_start` before using
  // the span.
  return read_all(input, me);
}

}  // namespace vorel::calendar::ical
