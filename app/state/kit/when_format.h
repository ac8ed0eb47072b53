// The one way a chosen time is written: the times of the palette's rows, and the send time of a
// scheduled message taken back for editing.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::app {

struct AppEnvironment;

// `at` (unix seconds) as weekday, day, month, hours and minutes ("EEE d MMM HH:mm", in the
// locale's order, 24-hour), on a clock `utcOffset` seconds east of UTC at that time. An empty
// `locale` is the user's.
std::string whenFormat(int64_t at, int32_t utcOffset, const std::string& locale = {});
// The same in the environment's zone, at its offset at `at`.
std::string whenFormat(int64_t at, const AppEnvironment& env);

}  // namespace vorel::app
