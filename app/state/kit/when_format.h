// The one way a chosen time is written: the times of the palette's rows, and the send time of a
// scheduled message taken back for editing.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::app {

struct AppEnvironment;

// `at` (unix seconds) as weekday, day, month, hours and minutes ("EEE d MMM HH:mm", in the
// locale's order, 24-hour), on a clock `utcOffset` seconds east of UTC. A time in another year
// than `now` carries its year, so that a date a year ahead never reads as one just past. An empty
// `locale` is the user's.
std::string whenFormat(int64_t at, int32_t utcOffset, int64_t now, const std::string& locale = {});
// The same on the environment's clock and UTC offset now.
std::string whenFormat(int64_t at, const AppEnvironment& env);

}  // namespace vorel::app
