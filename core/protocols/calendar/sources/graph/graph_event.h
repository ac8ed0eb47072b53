// A Microsoft 365 event as Graph sends it: the record read from one JSON item (lenient about what
// is missing, strict about what is wrong), its repeat pattern, the UID inside a Global Object ID,
// and the repeat pattern turned into an RRULE and back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::sources::graph {

using json = nlohmann::json;

struct Pattern {
  std::string type;
  uint32_t interval = 0;
  uint32_t month = 0;
  uint32_t day_of_month = 0;
  std::vector<std::string> days_of_week;
  std::optional<std::string> first_day_of_week;
  std::optional<std::string> index;
  bool operator==(const Pattern&) const = default;
};

struct RecurrenceRange {
  std::string type;
  std::optional<model::Date> end_date;
  std::optional<std::string> recurrence_time_zone;
  uint32_t number_of_occurrences = 0;
  bool operator==(const RecurrenceRange&) const = default;
};

struct PatternedRecurrence {
  Pattern pattern;
  RecurrenceRange range;
  bool operator==(const PatternedRecurrence&) const = default;
};

struct Body {
  std::string content_type;
  std::string content;
  bool operator==(const Body&) const = default;
};
struct Location {
  std::string display_name;
  bool operator==(const Location&) const = default;
};
struct When {
  std::string date_time;
  std::string time_zone;
  bool operator==(const When&) const = default;
};
struct Status {
  std::string response;
  bool operator==(const Status&) const = default;
};
struct Address {
  std::string name;
  std::string address;
  bool operator==(const Address&) const = default;
};
struct Recipient {
  Address email_address;
  bool operator==(const Recipient&) const = default;
};
struct GraphAttendee {
  std::string type;
  std::optional<Status> status;
  Address email_address;
  bool operator==(const GraphAttendee&) const = default;
};
struct Phone {
  std::string number;
  bool operator==(const Phone&) const = default;
};
struct OnlineMeeting {
  std::optional<std::string> join_url;
  std::optional<std::string> conference_id;
  std::optional<std::string> toll_number;
  std::vector<Phone> phones;
  bool operator==(const OnlineMeeting&) const = default;
};

// An RFC 3339 date-time with the offset it was written with.
struct OffsetTime {
  model::WallTime wall;
  int32_t offset = 0;  // seconds east of UTC
  model::Instant instant() const;
  bool operator==(const OffsetTime&) const = default;
};

struct GraphEvent {
  std::string id;
  std::optional<std::string> change_key;
  std::string type;
  std::optional<std::string> series_master_id;
  std::optional<std::string> ical_uid;
  std::optional<std::string> subject;
  std::optional<Body> body;
  std::optional<Location> location;
  std::optional<When> start;
  std::optional<When> end;
  bool is_all_day = false;
  std::optional<OffsetTime> original_start;
  std::optional<std::string> original_start_time_zone;
  std::optional<std::string> original_end_time_zone;
  std::optional<PatternedRecurrence> recurrence;
  std::optional<std::string> show_as;
  std::optional<std::string> sensitivity;
  std::optional<Status> response_status;
  std::vector<GraphAttendee> attendees;
  std::optional<Recipient> organizer;
  bool is_organizer = false;
  bool is_reminder_on = false;
  int64_t reminder_minutes_before_start = 0;
  std::optional<OnlineMeeting> online_meeting;
  std::vector<std::string> categories;
  bool is_cancelled = false;
  std::vector<std::string> cancelled_occurrences;
  std::optional<json> removed;  // "@removed": its presence marks a removal
  bool operator==(const GraphEvent&) const = default;
};

using Read = std::expected<GraphEvent, std::string>;

// The properties every listing selects, in this order.
inline constexpr std::string_view kSelect =
    "id,changeKey,type,seriesMasterId,iCalUId,subject,body,location,start,end,isAllDay,"
    "originalStart,originalStartTimeZone,originalEndTimeZone,recurrence,showAs,sensitivity,"
    "responseStatus,attendees,organizer,isOrganizer,isReminderOn,reminderMinutesBeforeStart,"
    "onlineMeeting,categories,isCancelled,allowNewTimeProposals";

// The record of one parsed item. Keys it does not know are skipped; a value of the wrong type
// fails the whole record with the reader's message.
Read read_event(const json& value);
// read_event into a default-made record the caller already holds; the reader's message when it
// fails. Spares a listing of thousands of items two moves of each record.
std::optional<std::string> read_event_into(const json& value, GraphEvent& into);
// The record of stored JSON text: one value, then only white space; a known key given twice
// fails it.
Read read_event_text(std::string_view text);
std::expected<PatternedRecurrence, std::string> read_recurrence(const json& value);

// The item as stored beside its event: compact, object keys in ascending byte order.
std::string compact(const json& value);

// The UID packed in a hexadecimal Global Object ID after "vCal-Uid" and four bytes, up to a
// zero byte; none for any other text.
std::optional<std::string> unpack_uid(std::string_view text);
// A hexadecimal Global Object ID wrapping `uid` the way Outlook writes one for an iCalendar UID
// that is not itself an Outlook id: class id, the instance date (zero for a series), creation
// time, the size of what follows, "vCal-Uid", 01 00 00 00, the UID and a zero byte.
std::string wrap_uid(std::string_view uid, std::optional<model::Date> instance = std::nullopt);

// The RRULE code ("MO") of a Graph day name in any letter case.
std::optional<std::string_view> weekday(std::string_view name);
// The one RRULE of a Graph repeat pattern; none for a pattern kind it does not know. A timed
// series' end date ends at 23:59:59 in `zone`.
std::optional<std::string> rrule(const PatternedRecurrence& recurrence, bool all_day,
                                 model::Zone zone);

// The UTC instant of a Graph time: its first 19 bytes in the zone "timeZone" names (UTC when
// it names none); none when they cannot be read.
std::optional<model::Instant> instant(const When& when);
// The zone a series' occurrences are placed in: the range's zone, else the start's, else
// `fallback`.
model::Zone series_zone(const GraphEvent& event, model::Zone fallback);
// The dates of "cancelledOccurrences" entries (the text after the last "."); unreadable ones
// are left out.
std::vector<model::Moment> cancelled(const std::vector<std::string>& texts);
// The event as stored, with `uid`, placed by its series master when one is given; `me` are the
// user's addresses. None when it has no usable start.
std::optional<model::EventData> event(const GraphEvent& item, std::string uid,
                                      const GraphEvent* master, std::span<const std::string> me,
                                      model::Zone fallback);

namespace add {

// The Graph day name of an RRULE code ("MO" -> "monday").
std::optional<std::string_view> day_name(std::string_view code);

// The sentence shown when a repeat rule cannot go to Microsoft 365.
inline constexpr std::string_view kCannotRepeat =
    "Microsoft 365 can't repeat this meeting the same way, so pick another calendar for it.";

// The Graph "recurrence" value of a series: none unless it holds one rule and no added dates,
// the rule is one Graph can state, and the pattern read back repeats on exactly the same spans
// over four years. All-day and floating series take the zone `fallback`.
std::optional<json> pattern(const model::Recurrence& recurrence, const model::Span& span,
                            model::Zone fallback);
// The last day of a series from an RRULE UNTIL value (a date, or a time, UTC with "Z").
std::optional<model::Date> until_date(std::string_view value, model::Zone zone);
// Whether `rule` and the Graph recurrence `built` give the same spans over 1464 days.
bool same_occurrences(std::string_view rule, const json& built, const model::Span& span,
                      model::Date first, model::Zone zone, model::Zone fallback);

}  // namespace add

}  // namespace vorel::calendar::sources::graph
