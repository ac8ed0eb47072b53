// The reads behind an event's detail card: one stored event by its id, and the repeat rule of the
// series a changed occurrence belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::calendar {

// One event row with its data read back.
struct StoredRow {
  ::vorel::calendar::model::EventId id;
  ::vorel::calendar::model::CalendarId calendar;
  ::vorel::calendar::model::EventData event;
  bool operator==(const StoredRow&) const = default;
};

// The event row with that id; a missing row is the not-found error "event <id>", data that does
// not read fails with "stored event <id>: <reason>".
Result<StoredRow> event_row(Connection& conn, ::vorel::calendar::model::EventId id);

// The series master of `uid` in the calendar (the first such row by id), or none when the
// calendar holds no master of it. Data that does not read fails as in event_row.
Result<std::optional<::vorel::calendar::model::EventData>> series_master(
    Connection& conn, ::vorel::calendar::model::CalendarId calendar, std::string_view uid);

}  // namespace vorel::store::calendar
