// The SQL behind an event's detail card.
#include "core/data/store/calendar/calendar_detail.h"

#include <tuple>

#include "core/data/calendar/model/json.h"
#include "core/data/store/db/sql_model.h"

namespace vorel::store::calendar {

namespace model = ::vorel::calendar::model;

namespace {

// The id serves only to name the row in the error text; the lookup has already been done by the
// caller, which passes the JSON column it fetched.
Result<model::EventData> read_data(model::EventId id, std::string_view data) {
  auto event = model::event_from_json(data);
  if (!event)
    return std::unexpected(
        Error::other("stored event " + id.to_string() + ": " + event.error().text()));
  return std::move(*event);
}

}  // namespace

Result<StoredRow> event_row(Connection& conn, model::EventId id) {
  using Row = std::tuple<model::CalendarId, std::string>;
  VOREL_ASSIGN(auto row,
               conn.query_row<Row>("SELECT calendar_id, data FROM event WHERE id = ?1", id));
  // A failed statement has already returned through the macro above, so an empty row here means
  // only that no event has this id.
  if (!row) return std::unexpected(Error::not_found("event " + id.to_string()));
  VOREL_ASSIGN(auto event, read_data(id, std::get<1>(*row)));
  return StoredRow{id, std::get<0>(*row), std::move(event)};
}

Result<std::optional<model::EventData>> series_master(Connection& conn, model::CalendarId calendar,
                                                      std::string_view uid) {
  using Row = std::tuple<model::EventId, std::string>;
  // write_event stores '' for an event without a recurrence id and text such as 20240305T090000
  // for an override, so comparing with '' picks masters; an IS NULL test would miss them.
  VOREL_ASSIGN(auto row,
               conn.query_row<Row>("SELECT id, data FROM event WHERE calendar_id = ?1 AND uid = ?2 "
                                   "AND recurrence_id = '' ORDER BY id LIMIT 1",
                                   calendar, uid));
  // Having no master is a normal result, not an error: a calendar may hold only overrides of a
  // series.
  if (!row) return std::optional<model::EventData>();
  // Unlike rebuild, which logs an unreadable row and goes on, this fails, and no later master is
  // tried because LIMIT 1 fetched just one.
  VOREL_ASSIGN(auto event, read_data(std::get<0>(*row), std::get<1>(*row)));
  return std::optional<model::EventData>(std::move(event));
}

}  // namespace vorel::store::calendar
