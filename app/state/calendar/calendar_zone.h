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
  // The weekend's weekdays, bit (weekday - 1) for each: Saturday and Sunday unless the user's
  // region rests on other days.
  uint8_t weekendDays = kSaturdaySunday;
  static constexpr uint8_t kSaturdaySunday = 1u << 0 | 1u << 6;

  // The process's zone, the locale's first weekday and its region's weekend.
  static CalendarZone local();
  static CalendarZone fixed(int32_t offset, int firstWeekday = 2);
  // The weekend days of a locale ("he_IL", "en_IN") as the region's calendar counts them;
  // Saturday and Sunday when the locale's calendar cannot be had.
  static uint8_t weekendOf(const std::string& locale);
  bool isWeekend(int64_t day) const { return (weekendDays >> (weekday(day) - 1)) & 1u; }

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
  // The moment's clock time in minutes, 0 to 1439 (9:30 is 570), whatever the clocks did
  // since midnight.
  int minuteOfDay(int64_t unix) const;
};

}  // namespace vorel::app
