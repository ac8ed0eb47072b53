// What the calendar's background work reads and writes beside the calendar tables' own
// operations: a feed address cleaned of its password, the rows the reminder schedule works
// from (one per occurrence and alarm), and the online meetings around a moment. Every function
// runs inside the caller's read or write and never opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::calendar {

// Gives a feed calendar its cleaned address. When another feed calendar already has that
// address, this row goes instead and the other one stays.
Result<void> set_feed_address(Connection& conn, ::vorel::calendar::model::CalendarId id,
                              std::string_view address);

// Local calendars whose remote id matches a LIKE pattern: deleted with all that hangs on them,
// whether any exists, and the occurrences of every calendar (of any source) that matches.
Result<void> delete_local_calendars_like(Connection& conn, std::string_view pattern);
Result<bool> local_calendars_like(Connection& conn, std::string_view pattern);
Result<int64_t> occurrence_count_like(Connection& conn, std::string_view pattern);

// One occurrence with one of its event's alarms (not a mail alarm), of a shown calendar that
// notifies, for an event neither cancelled nor declined.
struct AlarmRow {
  std::string uid;
  ::vorel::calendar::model::EventId event_id;
  ::vorel::calendar::model::CalendarId calendar_id;
  std::string title;
  std::string location;
  std::optional<int64_t> start_utc, end_utc;  // both set for a timed occurrence
  std::optional<int64_t> start_day, end_day;  // both set for an all-day one
  std::optional<::vorel::calendar::model::MeetingProvider> meeting_provider;
  std::optional<std::string> join_url;
  std::optional<int64_t> minutes_before;
  std::optional<std::string> at;
  ::vorel::calendar::model::CalendarSource source = ::vorel::calendar::model::CalendarSource::Local;
  bool is_default = false;
};
// The lead recorded for a reminder at a fixed instant, which may lie any time before its start:
// five years, as long as any reminder is looked for.
inline constexpr int64_t kAnyAlarmLead = 157680000;

// The longest lead of any stored event's reminders, in seconds before the start (kAnyAlarmLead
// for one at a fixed instant); none when no event has one.
Result<std::optional<int64_t>> longest_alarm_lead(Connection& conn);

// The rows whose timed start lies in [lower, upper) (unix seconds) or whose first day lies in
// [lower_day, upper_day] (day numbers), in no particular order.
Result<std::vector<AlarmRow>> alarm_rows(Connection& conn, int64_t lower, int64_t upper,
                                         int64_t lower_day, int64_t upper_day);

// One timed occurrence with a join address, of a shown calendar, neither cancelled nor declined.
struct MeetingRow {
  ::vorel::calendar::model::EventId event_id;
  ::vorel::calendar::model::CalendarId calendar_id;
  std::optional<std::string> color;  // the user's colour, else the provider's
  std::string title;
  int64_t start_utc = 0;
  int64_t end_utc = 0;
  std::string data;  // the event's JSON
};
// The occurrences that started at most a day before `now`, start less than a week after it and
// have not ended, by start then end.
Result<std::vector<MeetingRow>> meeting_rows(Connection& conn, int64_t now);

// The reminder ids among `ids` that were shown already.
Result<std::vector<std::string>> shown_reminders(Connection& conn,
                                                 const std::vector<std::string>& ids);
// Notes reminders as shown (id and fire time in unix seconds), and forgets those that fired
// before `forget_before`.
Result<void> note_reminders_shown(Connection& conn,
                                  const std::vector<std::pair<std::string, int64_t>>& shown,
                                  int64_t forget_before);

}  // namespace vorel::store::calendar
