// Queries over the calendars table and the account's calendar columns. Every value from outside
// (names, addresses, cursors, colours) is bound, never spliced into SQL text.
#include "core/data/store/calendar/calendar.h"

#include <algorithm>
#include <string_view>

#include "core/base/text/escapes.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::calendar {
namespace {

#define VOREL_CALENDAR_COLUMNS                                                                   \
  "id, account_id, source, remote_id, name, coalesce(user_color, color), zone, access, shown,\n" \
  "     counts_as_busy, notify, default_reminder, is_default, cursor, refresh, synced"

constexpr std::string_view kAll =
    "SELECT " VOREL_CALENDAR_COLUMNS
    " FROM calendar ORDER BY ifnull(account_id, 1 << 62), source, name";
constexpr std::string_view kOne = "SELECT " VOREL_CALENDAR_COLUMNS " FROM calendar WHERE id = ?1";
constexpr std::string_view kOfAccount =
    "SELECT " VOREL_CALENDAR_COLUMNS " FROM calendar WHERE account_id = ?1 ORDER BY name";

#undef VOREL_CALENDAR_COLUMNS

constexpr std::string_view kUpsert =
    "INSERT INTO calendar (account_id, source, remote_id, name, color, zone, access, shown, "
    "counts_as_busy, refresh)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "         ON CONFLICT (ifnull(account_id, 0), source, remote_id) DO UPDATE SET\n"
    "           name = excluded.name, color = excluded.color, zone = excluded.zone, access = "
    "excluded.access,\n"
    "           refresh = coalesce(excluded.refresh, refresh)\n"
    "         RETURNING id";

// One row of the sixteen calendar columns, in their order.
Result<Calendar> calendar_row(const Row& row) {
  Calendar c;
  VOREL_ASSIGN(c.id, row.get<CalendarId>(0));
  VOREL_ASSIGN(c.account_id, row.get<std::optional<model::AccountId>>(1));
  VOREL_ASSIGN(c.source, row.get<CalendarSource>(2));
  VOREL_ASSIGN(c.remote_id, row.get<std::string>(3));
  VOREL_ASSIGN(c.name, row.get<std::string>(4));
  VOREL_ASSIGN(c.color, row.get<std::optional<std::string>>(5));
  VOREL_ASSIGN(c.zone, row.get<std::optional<std::string>>(6));
  VOREL_ASSIGN(c.access, row.get<Access>(7));
  VOREL_ASSIGN(c.shown, row.get<bool>(8));
  VOREL_ASSIGN(c.counts_as_busy, row.get<bool>(9));
  VOREL_ASSIGN(c.notify, row.get<bool>(10));
  VOREL_ASSIGN(c.default_reminder, row.get<std::optional<int64_t>>(11));
  VOREL_ASSIGN(c.is_default, row.get<bool>(12));
  VOREL_ASSIGN(c.cursor, row.get<std::optional<std::string>>(13));
  VOREL_ASSIGN(c.refresh, row.get<std::optional<int64_t>>(14));
  VOREL_ASSIGN(c.synced, row.get<std::optional<int64_t>>(15));
  return c;
}

// The user information of an address ("user:secret" in "https://user:secret@host/cal.ics"),
// with the position of its '@'; none when the address names none.
struct UserInfo {
  std::string_view text;
  std::size_t at = 0;
};
std::optional<UserInfo> user_info(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::size_t end = address.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = address.size();
  std::size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return UserInfo{address.substr(begin, at - begin), at};
}

// A feed's address may carry its password; a name that shows it, in either spelling, becomes
// the address without its user information.
std::string shown_name(std::string_view address, const std::string& name) {
  auto info = user_info(address);
  if (!info) return name;
  auto colon = info->text.find(':');
  if (colon == std::string_view::npos) return name;
  std::string_view password = info->text.substr(colon + 1);
  if (password.empty()) return name;
  std::string decoded = text::percent_decode(password);
  bool shows = name.find(password) != std::string::npos ||
               (!decoded.empty() && name.find(decoded) != std::string::npos);
  if (!shows) return name;
  std::string bare(address.substr(0, info->at - info->text.size()));
  bare.append(address.substr(info->at + 1));
  return bare;
}

Result<void> update(Connection& conn, std::string_view sql, CalendarId id, const auto& value) {
  VOREL_TRY(conn.execute(sql, id, value));
  return {};
}

}  // namespace

Result<std::vector<Calendar>> calendars(Connection& conn) {
  return conn.query_map(kAll, calendar_row);
}

Result<Calendar> calendar(Connection& conn, CalendarId id) {
  VOREL_ASSIGN(auto st, conn.prepare(kOne));
  VOREL_TRY(st.bind(id));
  VOREL_ASSIGN(bool has, st.step());
  if (!has) return std::unexpected(Error::not_found("calendar " + id.to_string()));
  return calendar_row(st.row());
}

Result<std::vector<Calendar>> account_calendars(Connection& conn, model::AccountId account) {
  return conn.query_map(kOfAccount, calendar_row, account);
}

Result<std::unordered_map<CalendarId, int64_t>> event_counts(Connection& conn) {
  using Count = std::tuple<CalendarId, int64_t>;
  // A meeting is its UID: a moved or answered date of a series is a row of its own, yet no
  // second meeting to the person reading "2 events".
  VOREL_ASSIGN(auto rows, conn.query_all<Count>("SELECT calendar_id, count(DISTINCT uid) FROM "
                                                "event GROUP BY calendar_id"));
  std::unordered_map<CalendarId, int64_t> counts;
  for (const auto& [id, n] : rows) counts.emplace(id, n);
  return counts;
}

Result<CalendarId> upsert_calendar(Connection& conn, std::optional<model::AccountId> account,
                                   CalendarSource source, const RemoteCalendar& remote) {
  bool counts_as_busy = source != CalendarSource::Webcal;  // a feed is someone else's time
  return conn.query_one<CalendarId>(
      kUpsert, account, source, remote.remote_id, shown_name(remote.remote_id, remote.name),
      remote.color, remote.zone, remote.access, remote.shown, counts_as_busy, remote.refresh);
}

Result<Calendar> add_calendar(Connection& conn, CalendarSource source,
                              const RemoteCalendar& remote) {
  VOREL_ASSIGN(CalendarId id, upsert_calendar(conn, std::nullopt, source, remote));
  return calendar(conn, id);
}

Result<std::vector<Calendar>> sync_calendar_list(Connection& conn, model::AccountId account,
                                                 CalendarSource source, const Listing& listing) {
  std::unordered_set<CalendarId> listed;
  for (const auto& remote : listing.calendars()) {
    VOREL_ASSIGN(CalendarId id, upsert_calendar(conn, account, source, remote));
    listed.insert(id);
  }
  VOREL_ASSIGN(auto stored, account_calendars(conn, account));
  // Deleting on an empty answer would take the user's events and added copies with it; only a
  // server that answered in full is believed. With nothing of this source stored, an empty
  // answer deletes nothing and is taken as it is.
  if (listing.calendars().empty() && !listing.is_reported_none() &&
      std::ranges::any_of(stored, [&](const Calendar& c) { return c.source == source; }))
    return std::unexpected(Error::other(
        "The calendar server sent an empty list without saying the account has no calendars, "
        "so Vorel kept the calendars it has. Try again later."));
  for (const auto& c : stored) {
    if (c.source != source || listed.contains(c.id)) continue;
    VOREL_TRY(delete_calendar(conn, c.id));
  }
  return account_calendars(conn, account);
}

Result<void> delete_calendar(Connection& conn, CalendarId id) {
  VOREL_TRY(conn.execute("DELETE FROM calendar WHERE id = ?1", id));
  return {};
}

Result<void> set_calendar_shown(Connection& conn, CalendarId id, bool shown) {
  return update(conn, "UPDATE calendar SET shown = ?2 WHERE id = ?1", id, shown);
}

Result<void> set_calendar_color(Connection& conn, CalendarId id,
                                const std::optional<std::string>& color) {
  return update(conn, "UPDATE calendar SET user_color = ?2 WHERE id = ?1", id, color);
}

Result<void> set_calendar_busy(Connection& conn, CalendarId id, bool counts_as_busy) {
  return update(conn, "UPDATE calendar SET counts_as_busy = ?2 WHERE id = ?1", id, counts_as_busy);
}

Result<void> set_calendar_notify(Connection& conn, CalendarId id, bool notify) {
  return update(conn, "UPDATE calendar SET notify = ?2 WHERE id = ?1", id, notify);
}

Result<void> set_calendar_cursor(Connection& conn, CalendarId id,
                                 const std::optional<std::string>& cursor,
                                 std::optional<int64_t> refresh) {
  VOREL_TRY(conn.execute(
      "UPDATE calendar SET cursor = ?2, refresh = coalesce(?3, refresh), synced = unixepoch() "
      "WHERE id = ?1",
      id, cursor, refresh));
  return {};
}

Result<bool> account_calendar_on(Connection& conn, model::AccountId account) {
  return conn.query_one<bool>("SELECT calendar FROM account WHERE id = ?1", account);
}

Result<void> set_account_calendar(Connection& conn, model::AccountId account, bool on) {
  VOREL_TRY(conn.execute("UPDATE account SET calendar = ?2 WHERE id = ?1", account, on));
  if (!on) VOREL_TRY(conn.execute("DELETE FROM calendar WHERE account_id = ?1", account));
  return {};
}

Result<std::optional<std::string>> caldav_url(Connection& conn, model::AccountId account) {
  return conn.query_one<std::optional<std::string>>("SELECT caldav_url FROM account WHERE id = ?1",
                                                    account);
}

Result<void> set_caldav_url(Connection& conn, model::AccountId account,
                            const std::optional<std::string>& url) {
  VOREL_TRY(conn.execute("UPDATE account SET caldav_url = ?2 WHERE id = ?1", account, url));
  return {};
}

Result<std::optional<WorkingHours>> working_hours(Connection& conn) {
  VOREL_ASSIGN(auto stored, conn.query_row<std::string>(
                                "SELECT value FROM setting WHERE key = 'working_hours'"));
  if (!stored) return std::optional<WorkingHours>();
  auto hours = ::vorel::calendar::availability::working_hours_from_json(*stored);
  if (!hours) return std::optional<WorkingHours>();  // a damaged setting reads as unset
  return std::optional<WorkingHours>(std::move(*hours));
}

Result<void> set_working_hours(Connection& conn, const std::optional<WorkingHours>& hours) {
  if (!hours) {
    VOREL_TRY(conn.execute("DELETE FROM setting WHERE key = 'working_hours'"));
    return {};
  }
  VOREL_ASSIGN(std::string json, ::vorel::calendar::availability::to_json(*hours));
  VOREL_TRY(conn.execute(
      "INSERT INTO setting (key, value) VALUES ('working_hours', ?1) ON CONFLICT (key) DO "
      "UPDATE SET value = excluded.value",
      json));
  return {};
}

}  // namespace vorel::store::calendar
