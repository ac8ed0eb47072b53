// The rows of one meeting in one calendar, read and marked for answering through a provider.
#include "core/data/store/calendar/event_rows.h"

#include <fmt/format.h>

#include <tuple>

#include "core/data/calendar/model/json.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::event_rows {

namespace {

namespace cm = ::vorel::calendar::model;

constexpr std::string_view kEventCalendar = "SELECT calendar_id, uid FROM event WHERE id = ?1";
constexpr std::string_view kSeriesRows =
    "SELECT id, remote_id, etag, recurrence_id = '', data FROM event WHERE calendar_id = ?1 AND "
    "uid = ?2 ORDER BY id";
constexpr std::string_view kBlob = "SELECT blob FROM event WHERE id = ?1";
constexpr std::string_view kForgetEtag =
    "UPDATE event SET etag = NULL WHERE calendar_id = ?1 AND remote_id = ?2";
constexpr std::string_view kUidRows =
    "SELECT id, data FROM event WHERE calendar_id = ?1 AND uid = ?2 ORDER BY id";

Result<cm::EventData> data_of(cm::EventId id, std::string_view json) {
  auto data = cm::event_from_json(json);
  if (!data)
    return std::unexpected(
        Error::other(fmt::format("stored event {}: {}", id.value, data.error().text())));
  return data;
}

}  // namespace

Result<Series> series_of(Connection& conn, cm::EventId id,
                         const std::optional<std::string>& remote_id) {
  VOREL_ASSIGN(auto found,
               (conn.query_row<std::tuple<cm::CalendarId, std::string>>(kEventCalendar, id)));
  if (!found) return std::unexpected(Error::not_found(fmt::format("event {}", id.value)));
  const auto& [calendar_id, uid] = *found;
  Series out;
  VOREL_ASSIGN(out.calendar, store::calendar::calendar(conn, calendar_id));
  if (out.calendar.account_id) {
    VOREL_ASSIGN(auto account, accounts::account(conn, *out.calendar.account_id));
    out.address = account.address;
  }
  VOREL_ASSIGN(out.rows, conn.query_map(
                             kSeriesRows,
                             [](const Row& row) -> Result<event_rows::SeriesRow> {
                               event_rows::SeriesRow r;
                               VOREL_ASSIGN(r.id, row.get<cm::EventId>(0));
                               VOREL_ASSIGN(r.remote_id, row.get<std::string>(1));
                               VOREL_ASSIGN(r.etag, row.get<std::optional<std::string>>(2));
                               VOREL_ASSIGN(r.master, row.get<bool>(3));
                               VOREL_ASSIGN(auto json, row.get<std::string>(4));
                               VOREL_ASSIGN(r.data, data_of(r.id, json));
                               return r;
                             },
                             calendar_id, uid));
  if (remote_id) {
    std::erase_if(out.rows, [&](const event_rows::SeriesRow& r) {
      const bool names_it = r.data.master_id == *remote_id && r.data.recurrence_id.has_value();
      return r.remote_id != *remote_id && !names_it;
    });
  }
  return out;
}

Result<std::optional<std::string>> event_blob(Connection& conn, cm::EventId id) {
  VOREL_ASSIGN(auto blob, conn.query_row<std::optional<std::string>>(kBlob, id));
  if (!blob) return std::unexpected(Error::not_found(fmt::format("event {}", id.value)));
  return *blob;
}

Result<void> forget_etag(Connection& conn, cm::CalendarId calendar, std::string_view remote_id) {
  VOREL_TRY(conn.execute(kForgetEtag, calendar, remote_id));
  return {};
}

Result<std::vector<std::pair<cm::EventId, cm::EventData>>> uid_rows(Connection& conn,
                                                                    cm::CalendarId calendar,
                                                                    std::string_view uid) {
  return conn.query_map(
      kUidRows,
      [](const Row& row) -> Result<std::pair<cm::EventId, cm::EventData>> {
        VOREL_ASSIGN(auto id, row.get<cm::EventId>(0));
        VOREL_ASSIGN(auto json, row.get<std::string>(1));
        VOREL_ASSIGN(auto data, data_of(id, json));
        return std::pair{id, std::move(data)};
      },
      calendar, uid);
}

}  // namespace vorel::store::event_rows
