// Reading iCalendar text into event records, over the line editor's parser: the calendars of a
// text, typed values of its properties, the zones of its times (IANA zones guessed for zones a
// calendar defines only by a VTIMEZONE), and every VEVENT mapped onto an EventData. Reading never
// fails on one bad item; only a text without any calendar, or one past the parser's limits, fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/recur/rule.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::ical {

using ical_edit::Component;
using ical_edit::Param;
using ical_edit::Prop;

// A date or date-time as written: its parts unchecked, so that readers decide what is valid.
struct DateTime {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  std::optional<int64_t> hour;
  std::optional<int64_t> minute;
  std::optional<int64_t> second;
  std::optional<int32_t> offset;  // seconds east of UTC; "Z" is 0
  bool operator==(const DateTime&) const = default;
};

struct Duration {
  int64_t weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
  bool negative = false;
  // The length without its sign; each part is capped while reading, so this cannot overflow.
  int64_t total_seconds() const;
  // The weeks and days, which count on the calendar (RFC 5545 section 3.3.6), as days; and the
  // hours, minutes and seconds, which count in real time, as seconds.
  int64_t nominal_days() const { return weeks * 7 + days; }
  int64_t exact_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  bool operator==(const Duration&) const = default;
};

// A start with its explicit end or its duration (RFC 5545 section 3.3.9).
struct Period {
  DateTime start;
  std::optional<DateTime> end;
  std::optional<Duration> duration;
  bool operator==(const Period&) const = default;
};

struct Recur {
  std::string text;  // the RRULE value, trimmed
  bool operator==(const Recur&) const = default;
};

struct UtcOffset {
  int32_t seconds = 0;
  bool operator==(const UtcOffset&) const = default;
};

// One typed value of a property. Text is unescaped; a URI stands as a text.
using Value = std::variant<std::string, DateTime, Period, Duration, int64_t, Recur, UtcOffset>;

// The property's values, typed by its name and VALUE parameter; a value that does not read as
// its type is kept as text.
std::vector<Value> values(const Prop& prop);
// The text forms of those values that have one (texts and integers), joined with ","; none when
// no value has one.
std::optional<std::string> text(const std::vector<Value>& values);
std::optional<std::string> text(const Prop& prop);

// The first parameter of that name (ASCII case ignored): its values joined with ","; trimmed and
// upper-cased (ASCII) by param_upper. None when there is none or it has no value.
std::optional<std::string> param_text(const std::vector<Param>& params, std::string_view name);
std::optional<std::string> param_upper(const std::vector<Param>& params, std::string_view name);

// The address after "mailto:" (ASCII case ignored), trimmed; none for any other text.
std::optional<std::string> strip_mailto(std::string_view text);

// The instant of a date-time value: hour and minute required, the second capped at 59, the
// offset subtracted; a value without an offset is taken as UTC. None for an invalid date or time,
// or an instant outside the representable range.
std::optional<model::Instant> utc(const DateTime& value);

// The person an ORGANIZER or ATTENDEE names; none without an address.
std::optional<model::Person> person(const Prop& prop);

// Zones of the times of one calendar.

// What the parser knows of a TZID text (tz::resolve, or a stand-in in tests).
using Resolver = std::function<std::optional<tz::Resolved>(std::string_view)>;

// One STANDARD or DAYLIGHT block of a VTIMEZONE: the onsets of its offset are its DTSTART, its
// RDATEs and the instances of its yearly RRULE, each a wall time in offset_from.
struct Observance {
  int32_t offset_from = 0;
  int32_t offset_to = 0;
  model::WallTime start;
  // None without a yearly rule, or a rule of another frequency naming a month and a weekday.
  std::optional<recur::Rule> rule;
  std::vector<model::WallTime> rdates;
  bool operator==(const Observance&) const = default;
};

struct Lines;

// The zone context of one VCALENDAR: its VTIMEZONEs and the zones found per TZID and year.
class ZoneContext {
 public:
  explicit ZoneContext(const Component& calendar, Resolver resolver = {});
  // The calendar at that index of lines already read; `lines` must outlive the context.
  ZoneContext(const Lines& lines, uint32_t calendar, Resolver resolver = {});
  ~ZoneContext();
  ZoneContext(const ZoneContext&) = delete;
  ZoneContext& operator=(const ZoneContext&) = delete;

  // The zone a TZID stands for in that year: an IANA zone or floating.
  model::Zone zone(std::string_view tzid, int64_t year);

 private:
  void learn(uint32_t calendar);
  model::Zone find(const std::string& tzid, int64_t year);

  Resolver resolver_;
  std::unique_ptr<Lines> owned_;  // the calendar given as a component, lowered
  const Lines* lines_ = nullptr;
  std::unordered_map<std::string, uint32_t> timezones_;  // first VTIMEZONE per TZID
  struct Key {
    std::string tzid;
    int64_t year;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::unordered_map<Key, model::Zone, KeyHash> cache_;
  // The last few answers, looked up without making a key: a feed's times share few zones.
  struct Recent {
    std::string tzid;
    int64_t year;
    model::Zone zone;
  };
  std::vector<Recent> recent_;
  std::size_t recent_next_ = 0;
  std::size_t guesses_ = 0;
};

// The moment a DTSTART, DTEND, RECURRENCE-ID, RDATE or EXDATE value names; the property gives the
// TZID. None for a value of another kind or one that is not a real date and time.
std::optional<model::Moment> moment(const Prop& prop, const Value& value, ZoneContext& zones);

// The wall time a duration after `start`, in its zone: weeks and days added on the calendar,
// then hours, minutes and seconds in real time, so that PT25H across a change of the clocks
// lasts 25 hours (a floating time has no changes). In UTC when it falls in the second pass of an
// hour the clocks repeat, which the zone's wall time would name as the first. Held to the last
// representable moment.
model::Local after(const model::Local& start, const Duration& duration);

// The observances of a VTIMEZONE that can be read.
std::vector<Observance> observances(const Component& vtimezone);
// The first preferred zone, then candidate zone in name order, whose offsets agree with the
// observances around `year`; none when none does.
std::optional<model::Zone> matching_zone(const std::vector<Observance>& observances, int64_t year);
// A zone that follows the observances' own changes in `year` and repeats them every year (named
// by its POSIX TZ rule); none when that year's changes are not one change there and one back.
std::optional<model::Zone> defined_zone(const std::vector<Observance>& observances, int64_t year);
// The zones a guess may give after the preferred ones, in ascending name order.
const std::vector<model::Zone>& candidates();
// The zone guessed for a fixed offset that is not a whole number of hours, tried on the year's
// middles of months; none when no zone keeps that offset all year.
std::optional<model::Zone> offset_zone(int32_t seconds, int64_t year);
// The Etc/GMT zone of the offset rounded to whole hours (halves away from zero), or UTC.
model::Zone etc_zone(int32_t seconds);

// Reading events.

// One VEVENT as read.
struct Sent {
  model::EventData event;
  std::optional<model::Instant> stamp;  // DTSTAMP
  bool has_start = false;
  bool counter_allowed = true;
  bool operator==(const Sent&) const = default;
};

// One pass of the parser: the root VCALENDARs, whether every component was closed, every END
// matched and nothing nested past the depth, and why reading stopped early when the text went
// past the parser's other limits.
struct Parsed {
  std::vector<Component> calendars;
  bool complete = true;
  std::optional<Error> cut;
};
Parsed parse(std::string_view text);

// The VCALENDARs of a text, badly nested text repaired once by closing what is open. Never fails.
std::vector<Component> calendars(std::string_view text);

// METHOD of a calendar, trimmed and upper-cased; none when missing or empty.
std::optional<std::string> calendar_method(const Component& calendar);
// The METHOD of the first calendar that has one.
std::optional<std::string> method(std::string_view text);
// The first PRODID with a text, unchanged.
std::optional<std::string> producer(std::string_view text);

// Every VEVENT with a UID of every calendar, in document order; `me` are the user's addresses.
// A VEVENT whose components nest past the parser's depth is skipped with a warning. Fails with
// "no iCalendar data found" when the text holds no calendar, and with the parser's reason when
// the text goes past its other limits.
Result<std::vector<Sent>> read_all(std::string_view text, const std::vector<std::string>& me);
// The events of read_all that have a start.
Result<std::vector<model::EventData>> read(std::string_view text,
                                           const std::vector<std::string>& me);
Result<std::vector<Sent>> read_invitation(std::string_view text,
                                          const std::vector<std::string>& me);

}  // namespace vorel::calendar::ical
