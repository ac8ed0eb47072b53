// Which calendar reminders go off between two instants, and which online meeting to offer at a
// moment. Both read the stored occurrences, events and calendars on the connection they are
// given, store nothing and take no locks; reminders are worked out afresh on every call, so a
// reminder's id is the only thing that ties two calls together.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/store/db/connection.h"

namespace vorel::calendar::remind {

// One notification to schedule.
struct Reminder {
  // "vorel-calendar-" and the SHA-256 of the calendar, UID, occurrence start and trigger: the
  // same across calls, syncs, rebuilds and restarts while those four stay.
  std::string id;
  model::Instant fire_at;
  model::EventId event_id;
  model::CalendarId calendar_id;
  std::string title;
  std::string location;
  model::Bounds time;
  std::optional<std::pair<model::MeetingProvider, std::string>> meeting;
  bool operator==(const Reminder&) const = default;
};

// The reminders that fire in [from, to), by fire time then id. All-day occurrences start at
// midnight in `zone`. Of copies of one meeting in several calendars only the preferred copy's
// reminder is kept. Alarms more than four weeks ahead of their occurrence are not found.
Result<std::vector<Reminder>> between(store::Connection& conn, model::Instant from,
                                      model::Instant to, model::Zone zone);

// How late a reminder missed while the machine slept or the program was closed may still come.
inline constexpr int64_t kLatest = 86400;

// The reminders to show at `now`: those that fired in (now - kLatest, now], not shown before and
// whose occurrence has not ended, in firing order. They are noted as shown on the same (write)
// connection, so that none comes twice, across restarts too; one missed while the machine slept
// comes once, late. Notes older than twice kLatest are forgotten on the way.
Result<std::vector<Reminder>> take_due(store::Connection& conn, model::Instant now,
                                       model::Zone zone);
// Notes a reminder shown at its moment by the program itself, so that take_due does not bring it
// again after a restart.
Result<void> note_shown(store::Connection& conn, const std::string& id, model::Instant fire_at);

// Unix seconds as an instant; outside the dates' range, the Unix epoch.
model::Instant utc(int64_t seconds);

// The meeting offered at a moment.
struct NextMeeting {
  model::EventId event_id;
  model::CalendarId calendar_id;
  std::optional<std::string> color;
  std::string title;
  model::Instant start;
  model::Instant end;
  model::Meeting meeting;
  std::optional<std::string> app_url;
  bool operator==(const NextMeeting&) const = default;
};

// One starting within ten minutes, else the one running (latest start, then latest end), else
// the next within a week; none when there is none or the chosen event has no meeting details.
// An unreadable chosen event fails with "stored event {}: {}".
Result<std::optional<NextMeeting>> next_meeting(store::Connection& conn, model::Instant now);

}  // namespace vorel::calendar::remind
