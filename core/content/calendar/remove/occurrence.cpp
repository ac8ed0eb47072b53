/*
 * Edits one iCalendar object in two passes. The first reads the text into event data and settles
 * whether the series is there and still holds the occurrence. The second parses the same text
 * again as raw components, so that lines it has no reason to touch survive. It drops the matching
 * override, adds the EXDATE in the form of the master's DTSTART, and passes the text through
 * `quiet`.
 */
#include "core/content/calendar/remove/occurrence.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/remove/quiet.h"

namespace vorel::calendar::remove {

const ical_edit::Component* override_in(const ical_edit::Component* calendar, std::string_view uid,
                                        const model::Moment& at, model::Zone here) {
  if (!calendar) return nullptr;
  for (const ical_edit::Component* c : calendar->components()) {
    if (c->name != "VEVENT") continue;
    const ical_edit::Prop* id = c->prop("UID");
    const ical_edit::Prop* rid = c->prop("RECURRENCE-ID");
    if (!id || !rid || id->text() != uid) continue;
    // Compared as times, not as text: 10:00 in Europe/Paris and 09:00Z on 7 November are one
    // occurrence.
    const auto moment = rsvp::prop_moment(*rid);
    if (moment && moment->names(at, here)) return c;
  }
  return nullptr;
}

Result<std::optional<std::string>> without_occurrence(std::string_view text, std::string_view uid,
                                                      const model::Moment& at, model::Zone here) {
  // Every event, also one without a start: a master without DTSTART is told as such below, not
  // as a missing series.
  auto sent = ical::read_all(text, {});
  if (!sent) return std::unexpected(sent.error());
  std::vector<model::EventData> all;
  for (auto& s : *sent) all.push_back(std::move(s.event));
  const std::vector<model::EventData>* events = &all;
  const Error no_series = Error::other(fmt::format("the calendar object has no series {}", uid));
  const auto master = std::ranges::find_if(
      *events, [&](const model::EventData& e) { return e.uid == uid && !e.recurrence_id; });
  if (master == events->end()) return std::unexpected(no_series);
  if (!master->recurrence ||
      std::ranges::any_of(master->recurrence->exdates,
                          [&](const model::Moment& m) { return m.names(at, here); }) ||
      std::ranges::any_of(*events, [&](const model::EventData& e) {
        // Only a cancelled override counts as gone; one that merely moved the occurrence still has
        // to be removed below.
        return e.uid == uid && e.recurrence_id && e.recurrence_id->names(at, here) &&
               e.status == model::EventStatus::Cancelled;
      }))
    return std::nullopt;

  ical_edit::Object object = ical_edit::Object::parse(text);
  if (const ical_edit::Component* old = override_in(object.calendar(), uid, at, here)) {
    // Copied out first, because `old` points into the object that the removal changes.
    const std::string rid(text::trim(old->prop("RECURRENCE-ID")->value));
    object.remove_event(uid, rid);
  }
  // Looked up after the removal, so no pointer is held across that change.
  ical_edit::Component* series = object.event_mut(uid, std::nullopt);
  if (!series) return std::unexpected(no_series);
  const ical_edit::Prop* start = series->prop("DTSTART");
  if (!start) return std::unexpected(Error::other("the series has no start"));
  std::optional<std::string> value = rsvp::value_like(*start, at, here);
  if (!value)
    return std::unexpected(
        Error::other("the occurrence and its series disagree on whether they are all-day"));
  series->add_exdate(std::move(*value));
  std::string out = ical_edit::to_string(object);
  // None here means only that no ORGANIZER line needed marking; `out` already carries the EXDATE
  // and must still be returned.
  if (auto quieted = quiet(out, uid)) return std::move(*quieted);
  return out;
}

}  // namespace vorel::calendar::remove
