// The event record as the calendar store keeps it, with the records inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::model {

struct Person {
  std::string address;  // without "mailto:"
  std::string name;     // empty when unknown
  bool operator==(const Person&) const = default;
};

struct Attendee {
  Person person;
  Role role = Role::Required;
  Response response = Response::NeedsAction;
  std::string comment;
  bool is_me = false;  // one of the user's own addresses
  bool operator==(const Attendee&) const = default;
};

struct Alarm {
  AlarmTrigger trigger;
  bool email = false;  // a mail alarm, which the reminder schedule skips
  bool operator==(const Alarm&) const = default;
};

// Online-meeting details found in an event.
struct Meeting {
  MeetingProvider provider = MeetingProvider::Other;
  std::string join_url;
  std::optional<std::string> meeting_id;
  std::optional<std::string> passcode;
  std::vector<std::string> phones;
  std::vector<std::string> other_links;
  bool operator==(const Meeting&) const = default;
};

// An added occurrence with a length of its own (an RDATE given as a period).
struct Period {
  Local start;
  Local end;
  bool operator==(const Period&) const = default;
};

// A series' length as its DURATION gives it: days that count on the calendar, then seconds that
// count in real time, so that each occurrence lasts what the calendar says whatever its clock.
struct Length {
  int64_t days = 0;
  int64_t seconds = 0;
  bool operator==(const Length&) const = default;
};

// The repeat rules of a series master.
struct Recurrence {
  std::vector<std::string> rules;  // RRULE values without the property name
  std::vector<Moment> rdates;
  std::vector<Moment> exdates;
  // The rdates that carry their own end; each start is also in `rdates`.
  std::vector<Period> periods;
  // Set when the master's end comes from a DURATION rather than a DTEND.
  std::optional<Length> length;
  bool operator==(const Recurrence&) const = default;
};

// One event: a single event, a series master or an override. Field order is the JSON key order.
struct EventData {
  std::string uid;
  std::optional<Moment> recurrence_id;
  bool this_and_future = false;
  Span span;
  std::optional<Recurrence> recurrence;
  std::string title;
  std::string location;
  std::string description;
  bool description_html = false;
  std::optional<std::string> url;
  EventStatus status = EventStatus::Confirmed;
  ShowAs show_as = ShowAs::Busy;
  Visibility visibility = Visibility::Default;
  std::optional<Person> organizer;
  std::vector<Attendee> attendees;
  int64_t sequence = 0;
  std::vector<Alarm> alarms;
  std::optional<Meeting> meeting;
  std::vector<std::string> categories;
  std::optional<std::string> color;
  std::optional<std::string> master_id;  // written only when set

  // The response of the first attendee who is the user; none when no attendee is.
  std::optional<Response> my_response() const;

  bool operator==(const EventData&) const = default;
};

}  // namespace vorel::calendar::model
