// Calendar times written as iCalendar writes them, for the calendar's tests: "20240311T093000"
// for a wall time, "20240311" for a date, and "20240501T090000@Europe/Amsterdam" for a moment.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/data/calendar/model/time.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::testing {

inline calendar::model::Zone cal_zone(std::string_view name) { return *calendar::tz::named(name); }

// Fields are cut out by position: "20240311T093000" gives 2024, 03 and 11 from offsets 0, 4 and 6,
// then 09, 30 and 00 from 9, 11 and 13. The character at offset 8 is skipped unchecked.
inline calendar::model::WallTime cal_wall(std::string_view text) {
  const auto num = [&](std::size_t at, std::size_t n) {
    return std::stoll(std::string(text.substr(at, n)));
  };
  const auto date = *calendar::model::Date::from_ymd(num(0, 4), num(4, 2), num(6, 2));
  // A bare date has to return here, because substr(9, 2) on eight characters would throw.
  if (text.size() == 8) return calendar::model::WallTime{date};
  return *calendar::model::WallTime::from_fields(date, num(9, 2), num(11, 2), num(13, 2));
}

// Writes the time part even for a value made from a bare date.
inline std::string cal_text(const calendar::model::WallTime& w) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", w.date.year, w.date.month,
                w.date.day, w.hour, w.minute, w.second);
  return buffer;
}

inline calendar::model::Instant cal_utc(std::string_view text) {
  return calendar::model::Instant::at_utc(cal_wall(text));
}
inline calendar::model::Moment cal_at(std::string_view text, calendar::model::Zone zone) {
  return calendar::model::Moment{calendar::model::Local{cal_wall(text), zone}};
}
// A time part in `text` is parsed, then dropped.
inline calendar::model::Moment cal_day(std::string_view text) {
  return calendar::model::Moment{cal_wall(text).date};
}
inline calendar::model::Span cal_timed(std::string_view start, std::string_view end,
                                       calendar::model::Zone zone) {
  return calendar::model::Span{calendar::model::Span::Timed{
      calendar::model::Local{cal_wall(start), zone}, calendar::model::Local{cal_wall(end), zone}}};
}
// What follows the '@' names the zone. Without one the result is a whole date, so
// "20240501T090000" alone loses its 09:00.
inline calendar::model::Moment cal_moment(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return cal_day(text);
  return cal_at(text.substr(0, at), cal_zone(text.substr(at + 1)));
}

}  // namespace vorel::testing
