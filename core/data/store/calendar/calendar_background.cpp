// The calendar background work's SQL: feed addresses, alarm rows and meeting rows.
#include "core/data/store/calendar/calendar_background.h"

#include "core/data/store/db/sql_model.h"

namespace vorel::store::calendar {

namespace model = ::vorel::calendar::model;

// Looks for another feed row at the new address first, then either deletes this row or rewrites
// its remote_id, so two account-less webcal rows do not end up with the same address through this
// call. The caller cannot count on `id` existing afterwards.
Result<void> set_feed_address(Connection& conn, model::CalendarId id, std::string_view address) {
  // `id <> ?2` leaves the calendar itself out of the search; without it, setting the address a
  // feed already has would find that same row and delete it.
  VOREL_ASSIGN(auto other,
               conn.query_row<model::CalendarId>(
                   "SELECT id FROM calendar WHERE account_id IS NULL AND source = 'webcal' "
                   "AND remote_id = ?1 AND id <> ?2",
                   address, id));
  if (other) {
    VOREL_TRY(conn.execute("DELETE FROM calendar WHERE id = ?1", id));
    return {};
  }
  VOREL_TRY(conn.execute("UPDATE calendar SET remote_id = ?2 WHERE id = ?1", id, address));
  return {};
}

// In LIKE, `%` and `_` are wildcards, so an underscore in a remote id meant literally also matches
// other characters. A pattern of `%` alone would delete the local calendars altogether.
Result<void> delete_local_calendars_like(Connection& conn, std::string_view pattern) {
  VOREL_TRY(
      conn.execute("DELETE FROM calendar WHERE source = 'local' AND remote_id LIKE ?1", pattern));
  return {};
}

Result<bool> local_calendars_like(Connection& conn, std::string_view pattern) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM calendar WHERE source = 'local' AND remote_id LIKE ?1)",
      pattern);
}

// The reminders shown lately, as one JSON object from reminder id to fire time in the settings:
// a couple of days' worth, so a table of their own is not needed.
constexpr std::string_view kShownKey = "calendar_reminders_shown";

// Runs one look-up per id, so the result keeps the order of `ids` and repeats an id given twice.
// With no setting row yet the join is empty, EXISTS gives 0 and the result is empty.
Result<std::vector<std::string>> shown_reminders(Connection& conn,
                                                 const std::vector<std::string>& ids) {
  std::vector<std::string> shown;
  for (const auto& id : ids) {
    VOREL_ASSIGN(bool seen, conn.query_one<bool>(
                                "SELECT EXISTS (SELECT 1 FROM setting s, json_each(s.value) j "
                                "WHERE s.key = ?1 AND json_valid(s.value) AND j.key = ?2)",
                                kShownKey, id));
    if (seen) shown.push_back(id);
  }
  return shown;
}

// Works in three steps that must stay in this order: make sure a readable object is stored, drop
// old entries, then merge the new ones. As pruning comes first, a reminder passed in with a fire
// time before `forget_before` is still stored and goes at the next call.
Result<void> note_reminders_shown(Connection& conn,
                                  const std::vector<std::pair<std::string, int64_t>>& shown,
                                  int64_t forget_before) {
  // Creates the row as '{}' or resets a value that is not valid JSON, because json_each and
  // json_patch below raise an error on malformed text.
  VOREL_TRY(conn.execute(
      "INSERT INTO setting (key, value) VALUES (?1, '{}') ON CONFLICT (key) DO UPDATE SET value = "
      "CASE WHEN json_valid(value) THEN value ELSE '{}' END",
      kShownKey));
  // Keeps entries at or after the limit: with forget_before 1000, {"a":900,"b":1000} becomes
  // {"b":1000}.
  VOREL_TRY(
      conn.execute("UPDATE setting SET value = (SELECT ifnull(json_group_object(j.key, "
                   "j.value), '{}') FROM json_each(setting.value) j WHERE j.value >= ?2) "
                   "WHERE key = ?1",
                   kShownKey, forget_before));
  // json_patch overwrites an id already present, so noting a reminder again updates its fire time
  // instead of adding a second entry.
  for (const auto& [id, fire_at] : shown)
    VOREL_TRY(conn.execute(
        "UPDATE setting SET value = json_patch(value, json_object(?2, ?3)) WHERE key = ?1",
        kShownKey, id, fire_at));
  return {};
}

Result<int64_t> occurrence_count_like(Connection& conn, std::string_view pattern) {
  return conn.query_one<int64_t>(
      "SELECT count(*) FROM occurrence WHERE calendar_id IN "
      "(SELECT id FROM calendar WHERE remote_id LIKE ?1)",
      pattern);
}

namespace {

// json_each yields a row per alarm, so an event with an empty alarm array yields none. A NULL
// start_utc or start_day makes its half of the OR not true, leaving the other half to decide. The
// ifnull around my_response keeps unanswered events, since NULL <> 'declined' is not true in SQL.
// The select order is tied to the indexes in alarm_row.
constexpr std::string_view kAlarmRows =
    "SELECT e.uid, o.event_id, o.calendar_id, e.title, e.location, o.start_utc, o.end_utc, "
    "o.start_day, o.end_day, e.meeting_provider, e.join_url, "
    "json_extract(a.value, '$.trigger.MinutesBefore'), json_extract(a.value, '$.trigger.At'), "
    "c.source, c.is_default "
    "FROM occurrence o JOIN calendar c ON c.id = o.calendar_id "
    "JOIN event e ON e.id = o.event_id, json_each(e.alarms) a "
    "WHERE ((o.start_utc >= ?1 AND o.start_utc < ?2) OR (o.start_day >= ?3 AND o.start_day <= ?4)) "
    "AND c.shown AND c.notify AND e.status <> 'cancelled' "
    "AND ifnull(e.my_response, '') <> 'declined' "
    "AND NOT ifnull(json_extract(a.value, '$.email'), 0)";

// With now = 1000000, starts from 913600 up to but excluding 1604800 qualify, and an occurrence
// ending exactly at 1000000 is left out. One that began more than a day ago is dropped even if it
// is still running.
constexpr std::string_view kMeetingRows =
    "SELECT o.event_id, o.calendar_id, coalesce(c.user_color, c.color), e.title, o.start_utc, "
    "o.end_utc, e.data "
    "FROM occurrence o JOIN calendar c ON c.id = o.calendar_id JOIN event e ON e.id = o.event_id "
    "WHERE o.start_utc >= ?1 - 86400 AND o.start_utc < ?1 + 7 * 86400 AND o.end_utc > ?1 "
    "AND c.shown AND e.join_url IS NOT NULL AND e.status <> 'cancelled' "
    "AND ifnull(e.my_response, '') <> 'declined' "
    "ORDER BY o.start_utc, o.end_utc";

// T is deduced from the field passed in, so changing a field's type in the row struct also changes
// how its column is read.
template <class T>
Result<void> column(const Row& row, int col, T& out) {
  VOREL_ASSIGN(out, row.get<T>(col));
  return {};
}

Result<AlarmRow> alarm_row(const Row& row) {
  AlarmRow r;
  VOREL_TRY(column(row, 0, r.uid));
  VOREL_TRY(column(row, 1, r.event_id));
  VOREL_TRY(column(row, 2, r.calendar_id));
  VOREL_TRY(column(row, 3, r.title));
  VOREL_TRY(column(row, 4, r.location));
  VOREL_TRY(column(row, 5, r.start_utc));
  VOREL_TRY(column(row, 6, r.end_utc));
  VOREL_TRY(column(row, 7, r.start_day));
  VOREL_TRY(column(row, 8, r.end_day));
  VOREL_TRY(column(row, 9, r.meeting_provider));
  VOREL_TRY(column(row, 10, r.join_url));
  // A trigger in any other shape gives no reminder rather than failing the whole list.
  if (sqlite3_column_type(row.raw(), 11) == SQLITE_INTEGER)
    r.minutes_before = sqlite3_column_int64(row.raw(), 11);
  // json_extract gives NULL for a missing path, so a trigger without `At` leaves `at` unset.
  if (sqlite3_column_type(row.raw(), 12) == SQLITE_TEXT) VOREL_TRY(column(row, 12, r.at));
  VOREL_TRY(column(row, 13, r.source));
  VOREL_TRY(column(row, 14, r.is_default));
  return r;
}

// The indexes follow the select order of kMeetingRows; change both together.
Result<MeetingRow> meeting_row(const Row& row) {
  MeetingRow r;
  VOREL_TRY(column(row, 0, r.event_id));
  VOREL_TRY(column(row, 1, r.calendar_id));
  VOREL_TRY(column(row, 2, r.color));
  VOREL_TRY(column(row, 3, r.title));
  VOREL_TRY(column(row, 4, r.start_utc));
  VOREL_TRY(column(row, 5, r.end_utc));
  VOREL_TRY(column(row, 6, r.data));
  return r;
}

}  // namespace

// max() over no rows still returns one row holding NULL, which is why query_one can read it as an
// optional.
Result<std::optional<int64_t>> longest_alarm_lead(Connection& conn) {
  return conn.query_one<std::optional<int64_t>>(
      "SELECT max(alarm_lead) FROM event WHERE alarm_lead IS NOT NULL");
}

// The two ranges end differently: `upper` is excluded but `upper_day` is included, so lower_day =
// upper_day = 20000 still selects that one day.
Result<std::vector<AlarmRow>> alarm_rows(Connection& conn, int64_t lower, int64_t upper,
                                         int64_t lower_day, int64_t upper_day) {
  return conn.query_map(kAlarmRows, alarm_row, lower, upper, lower_day, upper_day);
}

Result<std::vector<MeetingRow>> meeting_rows(Connection& conn, int64_t now) {
  return conn.query_map(kMeetingRows, meeting_row, now);
}

}  // namespace vorel::store::calendar
