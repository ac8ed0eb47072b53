// An answer to an invitation and what it acts on, and the writing of that answer into a stored
// calendar object: the user's ATTENDEE lines get the PARTSTAT, the comment goes with it, and the
// ORGANIZER lines say whether the server tells the organizer (RFC 6638 SCHEDULE-AGENT). Every
// line the answer does not touch is written back exactly as it was read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::rsvp {

enum class Answer { Accept, Tentative, Decline };

// What an answer covers: the whole stored event, or one occurrence of a series by its
// recurrence id.
struct Series {
  bool operator==(const Series&) const = default;
};
struct Occurrence {
  model::Moment at;
  bool operator==(const Occurrence&) const = default;
};
using Scope = std::variant<Series, Occurrence>;

// One answer on its way through the answering code.
struct Rsvp {
  std::optional<std::string> note;
  Scope scope;
  model::EventId event;
  // A new time proposed with the answer (UTC start and end).
  std::optional<std::pair<model::Instant, model::Instant>> new_time;
  // Whether the organizer is told.
  bool notify = true;
  Answer answer = Answer::Accept;
};

// One stored event row.
struct Stored {
  model::EventId id;
  // The provider's id of the object the row came from.
  std::string remote_id;
  // That object's version.
  std::optional<std::string> etag;
  model::EventData data;
  // The row's raw calendar object, when it was read from the blob store.
  std::optional<std::string> raw;
};

// The answer covers `stored` as a whole.
struct Whole {};
// One occurrence of the series `stored`, with no override row of its own.
struct Unstored {};
// One occurrence of the series `stored`, whose override row this is.
struct Overridden {
  Stored row;
};

// What an answer acts on.
struct Target {
  // The row that receives the answer: the series master, the single event, or the override
  // itself when the calendar holds no master.
  Stored stored;
  // The address of the calendar's account; empty when the calendar has none.
  std::string address;
  std::variant<Whole, Unstored, Overridden> occurrence;
  // The answered occurrence's recurrence id, for Unstored and Overridden.
  model::Moment at;
};

// "ACCEPTED", "TENTATIVE" or "DECLINED".
std::string_view partstat(Answer answer);

// Whether the ATTENDEE line is one of `own` (ASCII case ignored): its mailto: address, else its
// EMAIL parameter.
bool is_me(const ical_edit::Prop& attendee, const std::vector<std::string>& own);

// A DTSTART, DTEND or RECURRENCE-ID value as a moment: a date, a UTC time, a time in the zone
// its TZID names, or a floating time. None when it does not read or its TZID names no zone.
std::optional<model::Moment> prop_moment(const ical_edit::Prop& prop);

// The moment written in the form of `like` (date, UTC, TZID or floating), floating times read
// in `here`; none when the moment and the property disagree on being a date.
std::optional<std::string> value_like(const ical_edit::Prop& like, const model::Moment& moment,
                                      model::Zone here);

// The overriding VEVENT of one occurrence, copied from the series master without its rules,
// moved to the occurrence, with a RECURRENCE-ID; and its new start's text. Fails with "the series
// has no start" and "the occurrence and its series disagree on whether they are all-day".
Result<std::pair<ical_edit::Component, std::string>> occurrence_of(
    const ical_edit::Component& master, const model::Moment& at, model::Zone here);

// Adds the occurrence's override right after the series master; its RECURRENCE-ID value. Fails
// with "the calendar object has no series {}" and the errors of occurrence_of.
Result<std::string> add_override(ical_edit::Object& object, std::string_view uid,
                                 const model::Moment& at, model::Zone here);

// The object's text with the answer recorded for the whole meeting or for one occurrence (whose
// override is added when the object has none). Fails with "the calendar object has no event {}"
// and "{} isn't on this meeting's guest list, so Vorel can't answer for it." (the first of
// `own`); the text is then left as it was.
Result<std::string> answer_in_ical(std::string_view text, std::string_view uid,
                                   const std::optional<model::Moment>& occurrence,
                                   const std::vector<std::string>& own, const Rsvp& rsvp,
                                   model::Zone here);

}  // namespace vorel::calendar::rsvp
