// Zones and instants: the local zone, zone names read from text, wall times read in a zone and
// instants seen in one, over the system's IANA zone database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/data/calendar/model/time.h"

namespace vorel::calendar::tz {

// The local zone's name: the TZ environment variable (leading ":" dropped) when it names a zone,
// else the zone that /etc/localtime links to, else "UTC". Never fails; nothing is cached.
std::string here();
// The same as a zone, never floating.
model::Zone here_zone();
// The same from a TZ value (null when unset) and the path of the link to read instead of
// /etc/localtime.
model::Zone here_zone(const char* tz, const std::string& link);

// The IANA name within a zoneinfo path ("/usr/share/zoneinfo/Europe/Paris" -> "Europe/Paris");
// empty when the path holds no zoneinfo folder.
std::string zone_of_path(const std::string& path);

// Every zone name of the database (zones and their aliases), in ascending byte order; a Zone is
// an index into this list.
const std::vector<std::string>& names();
// The zone named exactly `name`, letter case included: a zone of the database, or a zone that a
// calendar defines by its own rules, named by its POSIX TZ rule with quoted abbreviations
// ("<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2"), which no database name resembles.
std::optional<model::Zone> named(std::string_view name);
// Whether the zone is one of the database's (not floating, not defined by a rule).
bool in_database(model::Zone zone);

// What a zone name written by a calendar producer denotes.
struct FixedOffset {
  int32_t seconds = 0;  // east of UTC
  bool operator==(const FixedOffset&) const = default;
};
struct Floating {
  bool operator==(const Floating&) const = default;
};
using Resolved = std::variant<model::Zone, Floating, FixedOffset>;

// Reads the zone names calendar producers write: an exact IANA name, one behind a path prefix
// ("/mozilla.org/20050126_1/Europe/Berlin"), a Windows zone name ("W. Europe Standard Time"), a
// display name behind a parenthesised offset ("(UTC+01:00) Amsterdam, Berlin"), and "GMT" or
// "UTC" with an offset (whole hours map to the Etc/GMT zones, others to a fixed offset), and the
// rule of a zone defined already (see `named`). None when it knows no such name.
std::optional<Resolved> resolve(std::string_view name);

// A zone name read from text: trimmed of white space and double quotes; "GMT", "UTC" (any case)
// and "Z" are UTC; else what `resolve` answers when that is a zone of the database (a rule is
// not taken here).
std::optional<model::Zone> zone(std::string_view name);

// The zone's offset from UTC in seconds at `at`; 0 for floating.
int32_t offset_at(model::Instant at, model::Zone zone);

// The instant at which `zone`'s clock shows `wall` (floating reads as UTC). A wall time shown
// twice gives the earlier instant; one that a change skips is read with the offset in force a day
// before, so it moves forward by the gap. Results beyond the first or last instant are clamped.
model::Instant instant(const model::WallTime& wall, model::Zone zone);

// The wall-clock time of `at` in `zone`, or in `here` when `zone` is floating (UTC when both
// are). Clamped to the dates' range at its ends.
model::WallTime wall(model::Instant at, model::Zone zone, model::Zone here);

// `at` as a wall time in `zone` (in `here` when floating) with that zone, so that reading it back
// gives `at` again. A wall time shown twice reads as its first instant, so an `at` in the second
// pass of a change that sets the clocks back is given in UTC instead.
model::Local local(model::Instant at, model::Zone zone, model::Zone here);

// Days since 1970-01-01 (that day is 0, the day before -1).
int32_t day_number(model::Date date);

// The comparable form of a Moment in the local zone.
struct MomentKey {
  model::Date date;                       // the date, or the wall time's date
  std::optional<model::Instant> instant;  // for a time only

  // Both instants: equal instants; else equal dates.
  bool names(const MomentKey& other) const;
  bool operator==(const MomentKey&) const = default;
};

}  // namespace vorel::calendar::tz
