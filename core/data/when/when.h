// Time phrases: turns short English phrases ("tomorrow 9am", "in 2 hours", "dec 25") into unix
// seconds, lists the snooze presets and writes the date text a message shows (in the reader and
// in a reply's quote line). Pure functions of a given `now` and time zone; the caller
// reads the clock. Days are proleptic Gregorian; a wall time on a target day is read with the
// zone's offset on that day, so phrases across a daylight-saving change keep their wall time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/when/zone.h"

namespace vorel::when {

// One snooze choice: what the menu shows and the moment it stands for.
struct Preset {
  std::string label;
  int64_t at = 0;

  bool operator==(const Preset&) const = default;
};

// The moment a phrase names, given the current moment `now` (unix seconds) and the user's zone.
// Nothing when the phrase cannot be read, when it names a moment not after `now` (relative counts
// such as "in 0 hours" excepted), or when the moment would not fit in 64 bits.
std::optional<int64_t> parse(std::string_view phrase, int64_t now, const Zone& zone);

// The snooze presets in display order, each listed once per distinct moment. Entries whose moment
// does not fit in 64 bits (only for absurd `now`) are left out.
std::vector<Preset> presets(int64_t now, const Zone& zone);

// The weekday a word names by its first three letters: Monday 0 to Sunday 6.
std::optional<int> weekday(std::string_view word);

// The day number (days since 1970-01-01) of a Gregorian year, month and day, taken as they are:
// month 13 or day 30 of February roll over. Nothing when the result leaves the 64-bit range.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day);

// The Gregorian year of a day number.
int64_t year_of_day(int64_t day);

// "5 Mar 2026, 09:07" for unix seconds shifted by the UTC offset.
std::string format_date(int64_t unix_seconds, int64_t utc_offset);

// The date readings of a phrase's words. Each returns a day number, or nothing when the words do
// not have that shape; `today` is the local day number the phrase is read on.
namespace date {

// The month a word names by its first three letters: 1 to 12.
std::optional<int> month(std::string_view word);

// "2026-10-30": year, month and day, not range-checked.
std::optional<int64_t> year_month_day(std::string_view word);

// "12/25": month 1-12 and day 1-31, this year or next year once the date has passed.
std::optional<int64_t> month_day(std::string_view word, int64_t today);

// "25th dec" or "dec 25th": two words, this year or next year once the date has passed.
std::optional<int64_t> day_of_month(std::string_view word, std::string_view next, int64_t today);

}  // namespace date

}  // namespace vorel::when
