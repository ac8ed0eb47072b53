// An event's detail card: the stored event and its calendar put into the words and groups the
// card shows.
#include "core/content/calendar/event_detail/event_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/content/calendar/meeting/meeting.h"
#include "core/content/render/render.h"
#include "core/data/calendar/recur/describe.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/calendar_detail.h"

namespace vorel::calendar::detail {

namespace {

// Turns a stored event into the fields its detail card shows. open reads the event's row, its
// calendar and, for a changed occurrence, the series master, then passes the event through
// time_of, repeat_of and people_of and moves their results into one Detail. time_of words the time
// in the viewer's zone and puts the event's own clock first when own_clock finds one that differs.
// No state is kept between calls.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Zones that are UTC by another name: an event kept in one of them has no clock of its own.
constexpr std::array<std::string_view, 10> kUtcNames = {
    "Etc/GMT", "Etc/UCT", "Etc/UTC", "Etc/Universal", "Etc/Zulu",
    "GMT",     "UCT",     "UTC",     "Universal",     "Zulu"};

std::string clock_text(const model::WallTime& w) {
  return fmt::format("{:02}:{:02}", w.hour, w.minute);
}

std::string long_text(const model::WallTime& w) {
  return fmt::format("{} {}", short_day(w.date), clock_text(w));
}

}  // namespace

std::string weekday_day(model::Date date) {
  const int64_t days = date.days();
  // A negative count has a negative remainder in C++, so 7 is added before the second one. The day
  // before 1970-01-01 is -1, and (-1 + 7 + 4) % 7 = 3, Wed.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01: Thu
  return fmt::format("{} {}", kWeekdays[weekday], date.day);
}

std::string short_day(model::Date date) {
  // The month indexes the table unchecked, so it must be 1 to 12.
  return fmt::format("{} {}", weekday_day(date), kMonths[date.month - 1]);
}

bool range_names_days(const model::WallTime& start, const model::WallTime& end) {
  // An end at exactly the next midnight counts as the same day: 5 Jan 23:00 to 6 Jan 00:00 names
  // no days, but one second later it does.
  const bool midnight_after = end.date.days() == start.date.days() + 1 && end.hour == 0 &&
                              end.minute == 0 && end.second == 0 && end.nanosecond == 0;
  return start.date != end.date && !midnight_after;
}

std::string range(const model::WallTime& start, const model::WallTime& end) {
  if (!range_names_days(start, end))
    return fmt::format("{} to {}", clock_text(start), clock_text(end));
  return fmt::format("{} to {}", long_text(start), long_text(end));
}

std::string city(std::string_view zone) {
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
  std::string out(zone.substr(zone.rfind('/') + 1));
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::optional<model::Zone> own_clock(const model::EventData& event, model::Instant at,
                                     model::Zone here) {
  const auto* timed = std::get_if<model::Span::Timed>(&event.span.value);
  if (!timed) return std::nullopt;
  const model::Zone zone = timed->start.zone;
  if (zone.is_floating() || !tz::in_database(zone)) return std::nullopt;
  if (std::find(kUtcNames.begin(), kUtcNames.end(), zone.name()) != kUtcNames.end())
    return std::nullopt;
  // Offsets at this instant decide, not zone names: Berlin and Amsterdam agree in January, so no
  // second clock appears. Zones that change their clocks on different dates can differ for some
  // occurrences only.
  if (tz::offset_at(at, zone) == tz::offset_at(at, here)) return std::nullopt;
  return zone;
}

namespace {

// The order of these rows is the order of both the groups and the counts text.
constexpr std::array<std::pair<model::Response, std::string_view>, 5> kGroups = {{
    {model::Response::Accepted, "accepted"},
    {model::Response::Tentative, "maybe"},
    {model::Response::NeedsAction, "no answer"},
    {model::Response::Declined, "declined"},
    {model::Response::Delegated, "delegated"},
}};

}  // namespace

std::string day_text(model::Date date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

Time time_of(const model::EventData& event, const model::Bounds& bounds, model::Zone here) {
  if (const auto* days = std::get_if<model::Bounds::Days>(&bounds.value)) {
    const auto first = model::Date::from_days(days->start).value_or(model::Date{});
    // The end day is exclusive, so 5 to 6 Jan ends on the 5th. The max keeps an end equal to the
    // start from giving a last day before the first.
    const auto last = model::Date::from_days(std::max(days->end - 1, days->start)).value_or(first);
    return AllDayTime{first, last};
  }
  const auto& instants = std::get<model::Bounds::Instants>(bounds.value);
  TimedTime out{instants.start, instants.end, std::nullopt, ""};
  const auto here_start = tz::wall(instants.start, here, here);
  const auto here_end = tz::wall(instants.end, here, here);
  const std::string here_text = range(here_start, here_end);
  if (auto zone = own_clock(event, instants.start, here)) {
    const auto own_start = tz::wall(instants.start, *zone, here);
    const auto own_end = tz::wall(instants.end, *zone, here);
    out.zone = std::string(zone->name());
    out.text = range(own_start, own_end) + " " + city(zone->name()) + " (" + here_text + " here)";
    // The flag follows the own-clock range because the text begins with it. 17:30 to 18:30 in New
    // York on 5 Jan crosses midnight in Amsterdam, so only the part in brackets names days and the
    // flag stays false.
    out.names_days = range_names_days(own_start, own_end);
  } else {
    out.text = here_text;
    out.names_days = range_names_days(here_start, here_end);
  }
  return out;
}

People people_of(const std::vector<model::Attendee>& attendees) {
  People out;
  for (const auto& [response, label] : kGroups) {
    Group group{response, {}};
    for (const auto& a : attendees) {
      // Rooms are gathered in a pass of their own below, so a room that accepts does not raise the
      // accepted count.
      if (a.role == model::Role::Room || a.role == model::Role::Resource) continue;
      if (a.response == response) group.people.push_back(a);
    }
    if (group.people.empty()) continue;
    if (!out.responses.empty()) out.responses += ", ";
    // The size has to be read before the group is moved away.
    out.responses += fmt::format("{} {}", group.people.size(), label);
    out.groups.push_back(std::move(group));
  }
  for (const auto& a : attendees)
    if (a.role == model::Role::Room || a.role == model::Role::Resource)
      out.rooms.push_back(a.person);
  return out;
}

std::optional<std::string> repeat_of(const model::EventData& event,
                                     const std::optional<model::EventData>& master) {
  const model::EventData& ruled = master ? *master : event;
  // EXDATE or RDATE lines alone are no rule to describe.
  if (!ruled.recurrence || ruled.recurrence->rules.empty()) return std::nullopt;
  // The span comes from the same event as the rules, since a rule like FREQ=WEEKLY names no
  // weekday itself.
  return recur::describe(*ruled.recurrence, ruled.span).value_or("Custom repeat");
}

Result<Detail> open(store::Connection& conn, model::EventId id,
                    const std::optional<model::Bounds>& bounds, model::Zone here,
                    std::string_view app_css) {
  VOREL_ASSIGN(auto row, store::calendar::event_row(conn, id));
  VOREL_ASSIGN(auto calendar, store::calendar::calendar(conn, row.calendar));
  // A changed occurrence repeats as its series does.
  std::optional<model::EventData> master;
  if (row.event.recurrence_id) {
    VOREL_ASSIGN(master, store::calendar::series_master(conn, row.calendar, row.event.uid));
  }
  Detail out;
  out.id = id;
  out.time = time_of(row.event, bounds ? *bounds : row.event.span.bounds(here), here);
  out.repeat = repeat_of(row.event, master);
  if (!row.event.description.empty())
    out.description_html =
        render::render_description(row.event.description, row.event.description_html, app_css);
  auto people = people_of(row.event.attendees);
  out.groups = std::move(people.groups);
  out.rooms = std::move(people.rooms);
  out.responses = std::move(people.responses);
  if (row.event.meeting) out.app_url = meeting::app_url(*row.event.meeting);
  out.calendar = std::move(calendar);
  // Moving the event comes last, because the time, repeat, description, people and meeting steps
  // above all read from it.
  out.event = std::move(row.event);
  return out;
}

}  // namespace vorel::calendar::detail
