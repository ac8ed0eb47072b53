// Answers written into stored calendar objects through the line-preserving editor.
#include "core/content/calendar/answer_ical/rsvp.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"

namespace vorel::calendar::rsvp {
namespace {

using ical_edit::Component;
using ical_edit::Prop;

// "%Y%m%d".
std::optional<model::Date> parse_date(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto read = store::calendar::moment_from_text(text);
  if (!read || !read->is_date()) return std::nullopt;
  return std::get<model::Date>(read->value);
}

// "%Y%m%dT%H%M%S".
std::optional<model::WallTime> parse_time(std::string_view text) {
  // A trailing Z must be gone before the call: 20300105T090000 is 15 characters, and with the Z it
  // is 16 and refused.
  if (text.size() != 15) return std::nullopt;
  const auto read = store::calendar::moment_from_text(text);
  if (!read || read->is_date()) return std::nullopt;
  return std::get<model::Local>(read->value).wall;
}

model::Zone utc() { return tz::zone("UTC").value_or(model::Zone::floating()); }

bool value_is_date(const Prop& prop) {
  const auto value = prop.param("VALUE");
  return value && text::ascii_iequals(*value, "date");
}

// A date or a wall time read from a value without its zone, as the shift between two starts
// needs them.
using Bare = std::variant<std::monostate, model::Date, model::WallTime>;
// Drops a Z and never sees the TZID, so two values can be subtracted as plain clock readings. Text
// that reads as neither kind becomes monostate.
Bare bare(std::string_view value) {
  value = text::trim(value);
  if (value.size() == 8) {
    if (auto d = parse_date(value)) return *d;
    return std::monostate{};
  }
  if (value.ends_with('Z')) value.remove_suffix(1);
  if (auto t = parse_time(value)) return *t;
  return std::monostate{};
}

// Treats the clock reading as if it were UTC, so the difference between two of them ignores
// daylight saving changes: from 09:00 in January to 09:00 in July is a whole number of days.
int64_t seconds_of(const model::WallTime& wall) { return model::Instant::at_utc(wall).seconds; }

// The first property of that name, read or not.
const Prop* first(const Component& c, std::string_view name) { return c.prop(name); }

// The result goes into a parameter value, which can't hold a line break and, unlike the property
// written from the same note, isn't passed through ical_edit::escape. CR and LF become one space
// each, so a CRLF leaves two.
std::string comment_of(std::string_view note) {
  std::string out(note);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

}  // namespace

std::string_view partstat(Answer answer) {
  switch (answer) {
    case Answer::Accept:
      return "ACCEPTED";
    case Answer::Tentative:
      return "TENTATIVE";
    case Answer::Decline:
      return "DECLINED";
  }
  return "ACCEPTED";
}

bool is_me(const Prop& attendee, const std::vector<std::string>& own) {
  std::optional<std::string> address = attendee.address();
  if (!address) address = attendee.param("EMAIL");
  if (!address) return false;
  return std::ranges::any_of(
      own, [&](const std::string& mine) { return text::ascii_iequals(mine, *address); });
}

std::optional<model::Moment> prop_moment(const Prop& prop) {
  std::string_view value = text::trim(prop.value);
  if (value_is_date(prop)) {
    if (auto d = parse_date(value)) return model::Moment{*d};
    return std::nullopt;
  }
  const auto tzid = prop.param("TZID");
  if (value.size() == 8) {
    if (auto d = parse_date(value)) return model::Moment{*d};
    return std::nullopt;
  }
  // The Z is tested before the TZID, so a UTC value stays UTC even if the line also names a zone.
  // A TZID that tz::zone doesn't know yields no moment, since reading the time as floating could
  // place it at another instant.
  const bool z = value.ends_with('Z');
  if (z) value.remove_suffix(1);
  auto wall = parse_time(value);
  if (!wall) return std::nullopt;
  model::Zone zone = model::Zone::floating();
  if (z) {
    zone = utc();
  } else if (tzid) {
    auto named = tz::zone(*tzid);
    if (!named) return std::nullopt;
    zone = *named;
  }
  return model::Moment{model::Local{*wall, zone}};
}

std::optional<std::string> value_like(const Prop& like, const model::Moment& moment,
                                      model::Zone here) {
  if (value_is_date(like)) {
    if (!moment.is_date()) return std::nullopt;
    return ical_edit::format_date(std::get<model::Date>(moment.value));
  }
  const std::string_view value = text::trim(like.value);
  if (moment.is_date()) {
    if (value.size() != 8) return std::nullopt;
    return ical_edit::format_date(std::get<model::Date>(moment.value));
  }
  if (value.size() == 8) return std::nullopt;
  const model::Local& local = std::get<model::Local>(moment.value);
  // The instant is the common ground between the written forms. 12 January 2030, 09:00 in Brussels
  // becomes 20300112T080000Z for a UTC property and 20300112T030000 for one with
  // TZID=America/New_York.
  const model::Instant at = local.instant(here);
  if (value.ends_with('Z')) return ical_edit::format_time(at.utc()) + "Z";
  if (const auto tzid = like.param("TZID"))
    if (const auto zone = tz::zone(*tzid)) return ical_edit::format_time(tz::wall(at, *zone, here));
  return ical_edit::format_time(local.wall);
}

Result<std::pair<Component, std::string>> occurrence_of(const Component& master,
                                                        const model::Moment& at, model::Zone here) {
  const Prop* start = first(master, "DTSTART");
  if (!start) return std::unexpected(Error::other("the series has no start"));
  auto new_start = value_like(*start, at, here);
  if (!new_start)
    return std::unexpected(
        Error::other("the occurrence and its series disagree on whether they are all-day"));

  // How far the occurrence lies from the series' first start, to move DTEND by.
  int64_t shift = 0;
  // The new start was written in the form of DTSTART, so the two can be compared directly. From
  // 20300105T090000 to 20300112T090000 the shift is 604800 seconds; between two dates it is the
  // number of days times 86400.
  const Bare from = bare(start->value), to = bare(*new_start);
  if (std::holds_alternative<model::Date>(from) && std::holds_alternative<model::Date>(to))
    shift = (std::get<model::Date>(to).days() - std::get<model::Date>(from).days()) * 86400;
  else if (std::holds_alternative<model::WallTime>(from) &&
           std::holds_alternative<model::WallTime>(to))
    shift = seconds_of(std::get<model::WallTime>(to)) - seconds_of(std::get<model::WallTime>(from));

  Component copy = master;
  for (std::string_view name : {"RRULE", "RDATE", "EXDATE", "EXRULE"}) copy.remove(name);
  copy.set("DTSTART", *new_start);
  // The predicate keeps state: std::exchange returns false on its first call and true afterwards,
  // so only the first DTEND moves. A series that gives its length as a DURATION needs no change
  // here, since that counts from the moved start.
  copy.update(
      "DTEND",
      [first_seen = false](const Prop&) mutable { return !std::exchange(first_seen, true); },
      [&](Prop& end) {
        std::string_view value = text::trim(end.value);
        if (value.size() == 8) {
          if (auto d = parse_date(value))
            if (auto moved = model::Date::from_days(d->days() + shift / 86400))
              end.value = ical_edit::format_date(*moved);
          return;
        }
        const bool z = value.ends_with('Z');
        if (z) value.remove_suffix(1);
        auto wall = parse_time(value);
        if (!wall) return;
        const model::Instant moved{model::Instant::at_utc(*wall).seconds + shift, 0};
        end.value = ical_edit::format_time(moved.clamped().utc()) + (z ? "Z" : "");
      });

  // The id takes the text, TZID and VALUE of the start, because an occurrence that hasn't been
  // rescheduled starts exactly at its recurrence id. The text is moved out only in the return,
  // after its last use here.
  Prop id = Prop::make("RECURRENCE-ID", *new_start);
  if (auto tzid = start->param("TZID")) id.set_param("TZID", *tzid);
  if (auto value = start->param("VALUE")) id.set_param("VALUE", *value);
  copy.add(std::move(id));
  return std::pair{std::move(copy), std::move(*new_start)};
}

Result<std::string> add_override(ical_edit::Object& object, std::string_view uid,
                                 const model::Moment& at, model::Zone here) {
  auto no_series = [&] {
    return std::unexpected(Error::other(fmt::format("the calendar object has no series {}", uid)));
  };
  const Component* master = object.event(uid, std::nullopt);
  if (!master) return no_series();
  auto made = occurrence_of(*master, at, here);
  if (!made) return std::unexpected(made.error());
  if (!object.add_after_master(std::move(made->first))) return no_series();
  return std::move(made->second);
}

Result<std::string> answer_in_ical(std::string_view text, std::string_view uid,
                                   const std::optional<model::Moment>& occurrence,
                                   const std::vector<std::string>& own, const Rsvp& rsvp,
                                   model::Zone here) {
  ical_edit::Object object = ical_edit::Object::parse(text);

  std::optional<std::string> answered_id;
  if (occurrence) {
    if (const Component* calendar = object.calendar()) {
      for (const Component* c : calendar->components()) {
        if (c->name != "VEVENT") continue;
        const Prop* id = first(*c, "RECURRENCE-ID");
        const Prop* event_uid = first(*c, "UID");
        if (!id || !event_uid || event_uid->text() != uid) continue;
        const auto moment = prop_moment(*id);
        // Compares moments and not text, so an override written as 20300112T080000Z is found for
        // an occurrence given as 09:00 in Brussels. The override's own spelling is kept in
        // answered_id because the later steps match by text.
        if (moment && moment->names(*occurrence, here)) {
          answered_id = id->value;
          break;
        }
      }
    }
    if (!answered_id) {
      auto added = add_override(object, uid, *occurrence, here);
      if (!added) return std::unexpected(added.error());
      answered_id = std::move(*added);
    }
  }
  // A view into answered_id, which must not change from here on. It stays empty when the answer
  // covers the whole series.
  const std::optional<std::string_view> wanted =
      answered_id ? std::optional<std::string_view>(text::trim(*answered_id)) : std::nullopt;
  if (!object.event(uid, wanted))
    return std::unexpected(Error::other(fmt::format("the calendar object has no event {}", uid)));

  const std::string state(partstat(rsvp.answer));
  const std::optional<std::string> comment =
      rsvp.note ? std::optional(comment_of(*rsvp.note)) : std::nullopt;

  bool recorded = false;
  // The ORGANIZER lines are changed before the check for the answered event, so events of this uid
  // that take no answer still get the same setting. SCHEDULE-AGENT=CLIENT leaves the scheduling
  // messages to the client, so the server sends none; when notifying, only that value is removed
  // and another, such as NONE, stays.
  for (Component* event : object.events_mut(uid)) {
    event->update(
        "ORGANIZER", [](const Prop&) { return true; },
        [&](Prop& organizer) {
          if (!rsvp.notify) {
            organizer.set_param("SCHEDULE-AGENT", "CLIENT");
            return;
          }
          const auto agent = organizer.param("SCHEDULE-AGENT");
          if (agent && text::ascii_iequals(*agent, "CLIENT"))
            organizer.remove_param("SCHEDULE-AGENT");
        });
    const Prop* id = first(*event, "RECURRENCE-ID");
    const bool answered = !wanted || (id && text::trim(id->value) == *wanted);
    if (!answered) continue;
    // Marks the event that has to take the answer: the chosen occurrence, or the event without a
    // RECURRENCE-ID when the whole series is answered. An override that doesn't list the user is
    // just skipped, but a user found only in overrides leaves recorded false and the call fails.
    const bool main = wanted || !id;
    const std::size_t mine = event->update(
        "ATTENDEE", [&](const Prop& attendee) { return is_me(attendee, own); },
        [&](Prop& attendee) {
          attendee.set_param("PARTSTAT", state);
          if (comment)
            attendee.set_param("X-RESPONSE-COMMENT", *comment);
          else
            attendee.remove_param("X-RESPONSE-COMMENT");
        });
    if (mine == 0) continue;
    // Reached only when an ATTENDEE line matched. An answer without a note removes the earlier
    // comment from the event as well as from the attendee line, so old words don't stand beside a
    // new answer.
    if (rsvp.note)
      event->set("X-CALENDARSERVER-PRIVATE-COMMENT", ical_edit::escape(*rsvp.note));
    else
      event->remove("X-CALENDARSERVER-PRIVATE-COMMENT");
    if (main) recorded = true;
  }
  if (!recorded)
    return std::unexpected(Error::other(
        fmt::format("{} isn't on this meeting's guest list, so Vorel can't answer for it.",
                    own.empty() ? std::string() : own.front())));
  return ical_edit::to_string(object);
}

}  // namespace vorel::calendar::rsvp
