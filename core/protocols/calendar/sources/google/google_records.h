// Google Calendar API v3 replies as records of our own: events with their times, people,
// reminders and conference entry points, the events and calendar-list pages. Records are read
// from a parsed JSON value (a key given twice in one object: the last one counts) or from reply
// text (a key of a record given twice fails). A key no record lists is dropped unread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/data/calendar/model/time.h"

namespace vorel::calendar::sources::google {

using json = nlohmann::json;

// A record that did not read, in the JSON reader's words.
using ReadResult = std::expected<void, std::string>;

// An RFC 3339 date-time: the instant and the offset it was written with.
struct DateTime {
  model::Instant instant;
  int32_t offset_seconds = 0;
  bool operator==(const DateTime&) const = default;
};

struct When {
  std::optional<model::Date> date;
  std::optional<DateTime> dateTime;
  std::optional<std::string> timeZone;
  bool operator==(const When&) const = default;
};

struct Who {
  std::string email;
  std::string displayName;
  bool operator==(const Who&) const = default;
};

struct SourceLink {
  std::optional<std::string> url;
  bool operator==(const SourceLink&) const = default;
};

struct GoogleAttendee {
  std::string email;
  std::string displayName;
  bool self = false;
  bool optional = false;
  bool resource = false;
  std::string responseStatus;
  std::string comment;
  bool operator==(const GoogleAttendee&) const = default;
};

struct Reminder {
  std::string method;
  int64_t minutes = 0;
  bool operator==(const Reminder&) const = default;
};

struct Reminders {
  bool useDefault = false;
  std::vector<Reminder> overrides;
  bool operator==(const Reminders&) const = default;
};

struct EntryPoint {
  std::string entryPointType;
  std::string uri;
  std::optional<std::string> meetingCode;
  std::optional<std::string> passcode;
  std::optional<std::string> password;
  std::optional<std::string> pin;
  std::optional<std::string> accessCode;
  bool operator==(const EntryPoint&) const = default;
};

struct ConferenceData {
  std::vector<EntryPoint> entryPoints;
  bool operator==(const ConferenceData&) const = default;
};

struct GoogleEvent {
  std::string id;
  std::optional<std::string> etag;
  std::optional<std::string> status;
  std::optional<std::string> iCalUID;
  std::string summary;
  std::string description;
  std::string location;
  std::optional<When> start;
  std::optional<When> end;
  std::vector<std::string> recurrence;
  std::optional<std::string> recurringEventId;
  std::optional<When> originalStartTime;
  std::optional<std::string> transparency;
  std::optional<std::string> visibility;
  std::optional<std::string> eventType;
  std::optional<Who> organizer;
  std::vector<GoogleAttendee> attendees;
  std::optional<Reminders> reminders;
  std::optional<ConferenceData> conferenceData;
  std::optional<std::string> hangoutLink;
  std::optional<std::string> colorId;
  int64_t sequence = 0;
  std::optional<SourceLink> source;
  bool operator==(const GoogleEvent&) const = default;
};

// One page of an events listing; its items stay unread until a user reads each one.
struct EventsPage {
  std::vector<json> items;
  std::optional<std::string> nextPageToken;
  std::optional<std::string> nextSyncToken;
  std::vector<Reminder> defaultReminders;
  std::optional<std::string> timeZone;
};

struct ListEntry {
  std::string id;
  std::string summary;
  std::optional<std::string> summaryOverride;
  std::optional<std::string> backgroundColor;
  std::optional<std::string> timeZone;
  std::string accessRole;
  bool primary = false;
  bool deleted = false;
  bool operator==(const ListEntry&) const = default;
};

struct CalendarListPage {
  std::vector<ListEntry> items;
  std::optional<std::string> nextPageToken;
};

// Readers from a parsed value.
std::expected<GoogleEvent, std::string> read_event(const json& value);
std::expected<When, std::string> read_when(const json& value);
std::expected<GoogleAttendee, std::string> read_attendee(const json& value);
std::expected<Reminders, std::string> read_reminders(const json& value);
std::expected<Reminder, std::string> read_reminder(const json& value);
std::expected<ConferenceData, std::string> read_conference(const json& value);

// Readers from reply text: exactly one JSON value, white space after it allowed.
std::expected<EventsPage, std::string> read_events_page(std::string_view text);
std::expected<CalendarListPage, std::string> read_calendar_list(std::string_view text);

// Where a reply's keys may not repeat. `path` names the place: "" is the top value, "a/[]" an
// element of the array under key "a", "*" any key of a map. `keys` are the record's keys that may
// come once (empty: every key); other keys may repeat, as they are skipped unread. A record may
// also come as an array of its fields in order; `fields` names them, so that the places under a
// positional record are found as under a keyed one.
struct Strict {
  std::string_view path;
  std::span<const std::string_view> keys = {};
  std::span<const std::string_view> fields = {};
};

// Parses reply text, failing with "duplicate field `{}`" for a key of a `strict` place given
// twice in one object.
std::expected<json, std::string> parse_checked(std::string_view text,
                                               std::span<const Strict> strict);

// A JSON value's kind as the reader's messages name it ("null", "string \"x\"", ...).
std::string unexpected_kind(const json& value);
// "invalid type: {kind}, expected {what}".
std::string type_error(const json& value, std::string_view what);

// An RFC 3339 date-time with an offset or "Z"; none when it does not read.
std::optional<DateTime> read_date_time(std::string_view text);
// A calendar date as year-month-day; none when it does not read or names no day.
std::optional<model::Date> read_date(std::string_view text);

}  // namespace vorel::calendar::sources::google
