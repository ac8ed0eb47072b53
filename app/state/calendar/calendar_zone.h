// The user's calendar zone: where days begin and which weekday starts a week, apart from the
// calendar's model so that the window's environment can carry it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::app {

// The user's calendar: the zone days begin in and the weekday a week starts on.
struct CalendarZone {
  // Seconds east of UTC at a moment.
  std::function<int32_t(int64_t unix)> offsetAt;
  int firstWeekday = 2;  // 1 Sunday to 7 Saturday

  // The process's zone and the locale's first weekday.
  static CalendarZone local();
  static CalendarZone fixed(int32_t offset, int firstWeekday = 2);

  // Days are numbered from 1970-01-01 in the zone.
  int64_t dayOf(int64_t unix) const;
  int64_t dayStart(int64_t day) const;
  // 1 Sunday to 7 Saturday.
  static int weekday(int64_t day);
  // "yyyy-MM-dd", and back; none for text that is no such date.
  static std::string key(int64_t day);
  static std::optional<int64_t> dayNamed(std::string_view key);
  std::string keyOf(int64_t unix) const { return key(dayOf(unix)); }
  // The first day of the week holding `day`.
  int64_t weekStart(int64_t day) const;
  // The moment moved by whole days or months, at the same time of day (a month's last days
  // clamp to the shorter month's last).
  int64_t addDays(int64_t unix, int64_t days) const;
  int64_t addMonths(int64_t unix, int64_t months) const;
  // Minutes since the start of the moment's day.
  int minuteOfDay(int64_t unix) const;
};

}  // namespace vorel::app
