// The user's working hours and their JSON form, as the settings table keeps them and the
// find-a-time look-up reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error/error.h"

namespace vorel::calendar::availability {

struct WorkingHours {
  uint8_t days = 31;  // bit 0 Monday up to bit 6 Sunday; 31 is Monday to Friday
  std::chrono::nanoseconds start = std::chrono::hours(9);  // wall-clock time of day, from midnight
  std::chrono::nanoseconds end = std::chrono::hours(17);
  std::string zone;  // IANA zone name

  bool operator==(const WorkingHours&) const = default;
};

// {"days":31,"start":"09:00:00","end":"17:00:00","zone":"Europe/Paris"}: keys in that order,
// times as hh:mm:ss, with a decimal fraction of the second (trailing zeros dropped) only when
// there is one. Fails with a plain message when a time is not within one day.
Result<std::string> to_json(const WorkingHours& hours);

// Reads the form above, the fraction of up to nine digits; unknown keys are skipped. A missing,
// repeated or malformed key, or a zone the time zone database does not know, fails with a plain
// message.
Result<WorkingHours> working_hours_from_json(std::string_view text);

}  // namespace vorel::calendar::availability
