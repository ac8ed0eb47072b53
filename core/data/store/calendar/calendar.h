// The calendars table and the account's two calendar switches: reading calendars, storing the
// calendar lists providers report, feed subscriptions, the user's per-calendar switches, sync
// cursors, working hours and event counts; and the events: items applied from syncs, the known
// items a sync compares, the recurrence-id text, and the occurrence index the views read. Every
// function runs inside the caller's read or write transaction and never opens one, so a caller
// makes several writes agree by making them in one write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"
#include "core/data/calendar/series/series.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::calendar {

using Calendar = ::vorel::calendar::model::Calendar;
using CalendarId = ::vorel::calendar::model::CalendarId;
using CalendarSource = ::vorel::calendar::model::CalendarSource;
using Access = ::vorel::calendar::model::Access;
using WorkingHours = ::vorel::calendar::availability::WorkingHours;
using EventId = ::vorel::calendar::model::EventId;
using EventData = ::vorel::calendar::model::EventData;
using Moment = ::vorel::calendar::model::Moment;
using Bounds = ::vorel::calendar::model::Bounds;
using Date = ::vorel::calendar::model::Date;
using Zone = ::vorel::calendar::model::Zone;
using Horizon = ::vorel::calendar::series::Horizon;

// One calendar as a provider's listing reports it.
struct RemoteCalendar {
  std::optional<int64_t> refresh;  // seconds between polls; none keeps the stored interval
  std::string remote_id;           // for a feed, its address
  std::string name;
  std::optional<std::string> color;  // "#rrggbb"
  std::optional<std::string> zone;   // IANA name
  bool shown = false;                // applies to a newly stored calendar only
  Access access = Access::Read;

  bool operator==(const RemoteCalendar&) const = default;
};

// A provider's calendar listing. An empty list proves nothing (a proxy's empty answer, a
// half-read page), so a listing stands for "no calendars" only when built as reported_none.
class Listing {
 public:
  // Nothing listed, which proves nothing.
  Listing() = default;
  // The calendars the server listed. Left empty, the listing counts as failed.
  static Listing listed(std::vector<RemoteCalendar> calendars) {
    return Listing(std::move(calendars), false);
  }
  // The server explicitly reported that there are no calendars of this source.
  static Listing reported_none() { return Listing({}, true); }
  // What a server answered; `in_full` when its answer was whole (every page read, the
  // collection itself named), so that an empty one means the account has none.
  static Listing answered(std::vector<RemoteCalendar> calendars, bool in_full) {
    if (calendars.empty() && in_full) return reported_none();
    return listed(std::move(calendars));
  }

  const std::vector<RemoteCalendar>& calendars() const { return calendars_; }
  bool is_reported_none() const { return reported_none_; }

 private:
  Listing(std::vector<RemoteCalendar> calendars, bool none)
      : calendars_(std::move(calendars)), reported_none_(none) {}
  std::vector<RemoteCalendar> calendars_;
  bool reported_none_ = false;
};

// --- Reading calendars ---------------------------------------------------------------------

// Every calendar: account calendars first (by account, source, name), then those without one.
Result<std::vector<Calendar>> calendars(Connection& conn);
// One calendar; a missing row is the not-found error "calendar <id>".
Result<Calendar> calendar(Connection& conn, CalendarId id);
// The account's calendars by name.
Result<std::vector<Calendar>> account_calendars(Connection& conn, model::AccountId account);
// The number of event rows of each calendar that has any.
Result<std::unordered_map<CalendarId, int64_t>> event_counts(Connection& conn);

// --- Storing provider lists ----------------------------------------------------------------

// Inserts the calendar, or refreshes the provider's fields (name, colour, zone, access and a
// given refresh) of the stored one; the user's choices and the sync state stay. A name that
// would show a password from the calendar's address is replaced by the address without its user
// information. Returns the row's id.
Result<CalendarId> upsert_calendar(Connection& conn, std::optional<model::AccountId> account,
                                   CalendarSource source, const RemoteCalendar& remote);
// Stores a calendar without an account (a subscribed feed) and returns it as stored;
// subscribing again to the same address returns the existing row, refreshed.
Result<Calendar> add_calendar(Connection& conn, CalendarSource source,
                              const RemoteCalendar& remote);
// Makes the account's stored calendars of this source match the listing and returns the
// account's calendars afterwards. Calendars the listing leaves out are deleted with everything
// that hangs on them; other sources are never touched. An empty listing that is not
// reported_none, while calendars of this source are stored, fails and changes nothing.
Result<std::vector<Calendar>> sync_calendar_list(Connection& conn, model::AccountId account,
                                                 CalendarSource source, const Listing& listing);
// Deletes the calendar with its events, occurrences and added copies. No check of its kind.
Result<void> delete_calendar(Connection& conn, CalendarId id);

// --- The user's switches (a missing row changes nothing) -------------------------------------

Result<void> set_calendar_shown(Connection& conn, CalendarId id, bool shown);
// None clears the user's colour, so the server's shows again.
Result<void> set_calendar_color(Connection& conn, CalendarId id,
                                const std::optional<std::string>& color);
Result<void> set_calendar_busy(Connection& conn, CalendarId id, bool counts_as_busy);
Result<void> set_calendar_notify(Connection& conn, CalendarId id, bool notify);

// --- Sync state ----------------------------------------------------------------------------

// Stores the cursor (none starts the next sync over), a given refresh interval, and now as the
// time of the last sync. Make it in the same write as the batch it follows.
Result<void> set_calendar_cursor(Connection& conn, CalendarId id,
                                 const std::optional<std::string>& cursor,
                                 std::optional<int64_t> refresh);

// --- Account switches ----------------------------------------------------------------------

// Whether the account's calendar side is on; an unknown account is a database error.
Result<bool> account_calendar_on(Connection& conn, model::AccountId account);
// Turning it off deletes every calendar of the account with all that hangs on them.
Result<void> set_account_calendar(Connection& conn, model::AccountId account, bool on);
// The CalDAV address the user typed; an unknown account is a database error.
Result<std::optional<std::string>> caldav_url(Connection& conn, model::AccountId account);
Result<void> set_caldav_url(Connection& conn, model::AccountId account,
                            const std::optional<std::string>& url);

// --- Working hours -------------------------------------------------------------------------

// The stored working hours; none when unset or when the stored value does not read.
Result<std::optional<WorkingHours>> working_hours(Connection& conn);
// Stores them, or removes the setting when none.
Result<void> set_working_hours(Connection& conn, const std::optional<WorkingHours>& hours);

// --- Recurrence-id text ----------------------------------------------------------------------

// "%Y%m%d" for a date, "%Y%m%dT%H%M%S" for a floating wall time, and that wall time, a space and
// the zone's name for a zoned one. Rows of event, invitation and invitation_answer compare it as
// plain text; '' stands for no recurrence id.
std::string moment_text(const Moment& moment);
// The moment of a recurrence-id text; none for '' and for anything that does not read, a zone
// the database does not know included.
std::optional<Moment> moment_from_text(std::string_view text);

// --- Events and sync application -------------------------------------------------------------

// Stores one event of an item, replacing the row of the same calendar, remote id and recurrence
// id. Occurrences are not rebuilt. Returns the row's id.
Result<EventId> insert_event(Connection& conn, CalendarId calendar, std::string_view remote_id,
                             const std::optional<std::string>& etag, const EventData& event,
                             const std::optional<std::string>& blob);
// Replaces the item's rows by `events` (a master with its overrides, or one event) and rebuilds
// every series the item held before or holds now. An etag that every stored row of the item
// already carries means the item is unchanged: nothing is written and the result is false. An
// empty list deletes the item's rows (and is reported as written).
Result<bool> apply_item(Connection& conn, CalendarId calendar, std::string_view remote_id,
                        const std::optional<std::string>& etag, std::span<const EventData> events,
                        const std::optional<std::string>& blob, const Horizon& horizon);
// Deletes the item and, unless item_only, the rows of other items that name it as their master;
// rebuilds the series they held. Whether any row was deleted.
Result<bool> remove_item(Connection& conn, CalendarId calendar, std::string_view remote_id,
                         bool item_only, const Horizon& horizon);
// Rewrites one row's event JSON and its my_response column; occurrences stay as they are.
Result<void> set_event_data(Connection& conn, EventId id, const EventData& event);
// Each stored item of the calendar with the largest version tag of its rows (none when untagged).
Result<std::map<std::string, std::optional<std::string>>> known_items(Connection& conn,
                                                                      CalendarId calendar);
// The UIDs stored under one item, in ascending byte order.
Result<std::set<std::string>> item_uids(Connection& conn, CalendarId calendar,
                                        std::string_view remote_id);

// --- Occurrence index ------------------------------------------------------------------------

// One row of the range query: one meeting, merged over the calendars that hold a copy of it.
struct OccurrenceRow {
  EventId event_id;
  CalendarId calendar_id;
  std::string uid;
  std::optional<std::string> color;  // the user's colour of the calendar, else the server's
  std::string title;
  std::string location;
  Bounds time;  // UTC instants, or day numbers with an exclusive end for all-day rows
  ::vorel::calendar::model::EventStatus status = ::vorel::calendar::model::EventStatus::Confirmed;
  ::vorel::calendar::model::ShowAs show_as = ::vorel::calendar::model::ShowAs::Busy;
  std::optional<::vorel::calendar::model::Response> my_response;
  std::optional<::vorel::calendar::model::MeetingProvider> meeting_provider;
  std::optional<std::string> join_url;
  bool has_attendees = false;
  bool busy = false;    // the event's and its calendar's switch, OR-ed over the copies
  uint32_t copies = 1;  // how many calendars' rows were merged into this one

  bool operator==(const OccurrenceRow&) const = default;
};

// Places one series (one UID in one calendar) in the horizon again and rewrites its occurrence
// rows and its series_built record; a series with no rows left loses both.
Result<void> rebuild_series(Connection& conn, CalendarId calendar, std::string_view uid,
                            const Horizon& horizon);
// The series never placed, placed in another zone, with a window start before `threshold` (unix
// seconds), or by another version of the expansion, by calendar id then UID.
Result<std::vector<std::pair<CalendarId, std::string>>> stale_series(Connection& conn, Zone zone,
                                                                     int64_t threshold);
// The occurrences of shown calendars that overlap the local days from `first` up to, not
// including, `end`, read in `zone`: one row per meeting, sorted by start (all-day first at the
// same instant), then by end.
Result<std::vector<OccurrenceRow>> occurrences(Connection& conn, Date first, Date end, Zone zone);

// The range query's statement and the longest-length statement it reads first, for checking
// their query plans.
std::string_view occurrence_range_sql();
// The look-ups of an item's and a master's UIDs that every sync write and removal makes.
std::array<std::string_view, 2> item_lookup_sql();
std::string_view occurrence_longest_sql();

}  // namespace vorel::store::calendar
