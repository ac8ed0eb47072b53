// Where the week grid puts each occurrence: timed ones as blocks in day columns, split side by
// side where they overlap, and all-day or day-long ones as bars in lanes above the hours. Pure
// functions over the page's days and events; the grid calls them on every rebuild.
#pragma once

#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"

namespace vorel::app {

// One timed occurrence in one day column. Minutes count from the start of that day.
struct PlacedEvent {
  CalEvent event;
  int day = 0;
  double top = 0;
  double bottom = 0;
  int column = 0;
  int columns = 1;
  // The event's id, "#" and the day: an event over several days has one block per day.
  std::string id() const { return event.id + "#" + std::to_string(day); }
  bool operator==(const PlacedEvent&) const = default;
};

// One all-day or long occurrence in a lane of the all-day strip; `first` and `last` are day
// indices of the page, both covered.
struct LaneEvent {
  CalEvent event;
  int first = 0;
  int last = 0;
  int lane = 0;
  const std::string& id() const { return event.id; }
  bool operator==(const LaneEvent&) const = default;
};

// A block's rectangle in points, origin at the first day column's top-left, y downwards.
struct BlockRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const BlockRect&) const = default;
};

namespace calendar_layout {

// Points per hour on the hour canvas, and the day's height.
inline constexpr double kHourHeight = 48;
inline constexpr double kDayHeight = 24 * kHourHeight;

// Timed occurrences shorter than a day, in day columns and overlap sub-columns, day by day.
std::vector<PlacedEvent> timed(const std::vector<CalEvent>& events,
                               const std::vector<CalendarDay>& days);
// All-day occurrences and those of a day or more, in lanes, first fit in the events' order.
std::vector<LaneEvent> lanes(const std::vector<CalEvent>& events,
                             const std::vector<CalendarDay>& days, const CalendarZone& zone);
// The second line under a title: the meeting service's name, else the location.
std::string subtitle(const CalEvent& event);
// A placed block's rectangle in day columns `width` points wide together.
BlockRect rect(const PlacedEvent& placed, double width, int days);

}  // namespace calendar_layout
}  // namespace vorel::app
