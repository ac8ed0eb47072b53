// What an event's detail card shows for one occurrence, or for the event's own time: its
// calendar, its time in words (with the event's own clock when that differs from here), how it
// repeats, its description as a reader document, its people by answer, its rooms and its
// meeting's app link. Reads the store on the connection it is given and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::calendar::detail {

// From the first day through the last, both included.
struct AllDayTime {
  model::Date first;
  model::Date last;
  bool operator==(const AllDayTime&) const = default;
};

struct TimedTime {
  model::Instant start;
  model::Instant end;
  // The event's own zone, only when its clock shows another time than here.
  std::optional<std::string> zone;
  std::string text;  // "10:00 to 11:00 New York (16:00 to 17:00 here)", "16:00 to 17:00"
  // The text begins with the start's own day ("Thu 24 Dec 09:00 to Sun 27 Dec 09:00"), so a view
  // puts no day before it.
  bool names_days = false;
  bool operator==(const TimedTime&) const = default;
};

using Time = std::variant<AllDayTime, TimedTime>;

// The attendees who gave one answer, in the event's order.
struct Group {
  model::Response response = model::Response::NeedsAction;
  std::vector<model::Attendee> people;
  bool operator==(const Group&) const = default;
};

struct Detail {
  model::EventId id;
  model::Calendar calendar;
  model::EventData event;
  Time time;
  std::optional<std::string> repeat;  // none for a single event
  std::string description_html;       // empty without a description
  std::vector<Group> groups;          // accepted, tentative, no answer, declined, delegated
  std::vector<model::Person> rooms;   // rooms and resources, in the event's order
  std::string responses;              // "4 accepted, 1 maybe, 2 no answer", or empty
  std::optional<std::string> app_url;
  bool operator==(const Detail&) const = default;
};

// The detail of event `id` at `bounds` (an occurrence's time), else at the event's own time in
// `here`. An unknown event fails with the not-found error "event <id>".
Result<Detail> open(store::Connection& conn, model::EventId id,
                    const std::optional<model::Bounds>& bounds, model::Zone here,
                    std::string_view app_css);

// The time of bounds for an event seen from `here`.
Time time_of(const model::EventData& event, const model::Bounds& bounds, model::Zone here);

// How the event repeats, in words: by its series' rules for a changed occurrence whose master is
// known, else by its own. "Custom repeat" for rules without words; none without a rule, whatever
// dates it adds or leaves out.
std::optional<std::string> repeat_of(const model::EventData& event,
                                     const std::optional<model::EventData>& master);

// The attendees by answer, the rooms apart, and the counts text.
struct People {
  std::vector<Group> groups;
  std::vector<model::Person> rooms;
  std::string responses;
};
People people_of(const std::vector<model::Attendee>& attendees);

// "%Y-%m-%d".
std::string day_text(model::Date date);

// "Mon 5".
std::string weekday_day(model::Date date);
// "Mon 5 Jan".
std::string short_day(model::Date date);
// "09:00 to 10:30" within a day (an end at the next midnight included), else with the days:
// "Mon 5 Jan 22:00 to Tue 6 Jan 02:00".
std::string range(const model::WallTime& start, const model::WallTime& end);
// Whether `range` names the days of these two wall times.
bool range_names_days(const model::WallTime& start, const model::WallTime& end);
// The city of a zone's name: "America/New_York" gives "New York", "UTC" gives "UTC".
std::string city(std::string_view zone);
// The event's own zone when its clock shows another time than here's at `at`: none for floating
// times, all-day events and the names of UTC.
std::optional<model::Zone> own_clock(const model::EventData& event, model::Instant at,
                                     model::Zone here);

}  // namespace vorel::calendar::detail
