// The today panel's up-next block: the online meeting or the event that is on now or comes next
// today, with its status line and a way to join it. Built afresh from the calendar model at
// every redraw, so it follows the model's ticker without timers of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/state/calendar/calendar_model.h"

namespace vorel::app {

struct UpNext {
  std::string label;  // "Now, until 10:30", "In 5 min", "Next, 14:00"
  std::string title;
  std::string detail;          // the meeting service's name, or the event's location
  std::function<void()> join;  // none when there is nothing to join
  bool live = false;           // starts within 5 minutes or is running

  // Nothing when today holds neither a meeting nor an event still to come.
  static std::optional<UpNext> make(CalendarModel& cal);
  static std::string statusLine(int64_t start, int64_t end, int64_t now, const CalendarZone& zone);
};

// The hour the today panel's grid scrolls to: the hour before now, kept within 7.5 and 14.
double todayFirstHour(int64_t now, const CalendarZone& zone);

}  // namespace vorel::app
