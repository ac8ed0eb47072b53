// The propose panel's times: a start and an end kept together (moving the start moves the whole
// meeting, a slot picked in find a time replaces both), the line that sums them up, and the
// note that goes with the proposal.
#pragma once

#include <cstdint>
#include <string>

#include "app/state/calendar/calendar_model.h"
#include "bridge-client/records.h"

namespace vorel::app {

struct ProposeTimes {
  int64_t start = 0;
  int64_t end = 0;
  int64_t length = 0;  // the last positive length, kept so that the end follows the start

  static ProposeTimes of(const client::TimeSlot& slot);
  void setStart(int64_t value);
  void setEnd(int64_t value);
  void take(const client::TimeSlot& slot);
  bool valid() const { return end > start; }
  // "Fri 6 Nov · 45 minutes", "Fri 6 Nov to Sat 7 Nov · 1 day, 2 hours", or
  // "The new time ends before it starts".
  std::string summary(const CalendarZone& zone) const;
  // The length for find a time, in whole minutes (negative when the end is before the start).
  int64_t minutes() const { return (end - start) / 60; }
};

// "1 hour, 30 minutes": days, hours and minutes with their names in full; empty for none.
std::string lengthWords(int64_t seconds, const std::string& locale = {});
// A day as the locale writes its abbreviated weekday, day of the month and abbreviated month
// ("Fri, Dec 18" in American English, "Fri, 18 Dec" in British).
std::string dayWords(int64_t unix, const CalendarZone& zone);

}  // namespace vorel::app
