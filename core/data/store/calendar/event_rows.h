// The stored rows of one meeting in one calendar, as answering through a calendar's provider reads
// and writes them: the series a stored event belongs to, a row's raw object, and the answer
// recorded in the rows themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::event_rows {

// One row of a series.
struct SeriesRow {
  ::vorel::calendar::model::EventId id;
  std::string remote_id;
  std::optional<std::string> etag;
  bool master = false;  // no recurrence id: a series master or a single event
  ::vorel::calendar::model::EventData data;
};

// A stored event's calendar, the address of the calendar's account (empty without one) and the
// rows of its UID in that calendar by id. With `remote_id`, only that object's rows and the
// overrides that name it as their master. Fails with "event {}" (not found) and
// "stored event {}: {}".
struct Series {
  ::vorel::calendar::model::Calendar calendar;
  std::vector<SeriesRow> rows;
  std::string address;
};
Result<Series> series_of(Connection& conn, ::vorel::calendar::model::EventId id,
                         const std::optional<std::string>& remote_id);

// The row's blob name, if it has one.
Result<std::optional<std::string>> event_blob(Connection& conn,
                                              ::vorel::calendar::model::EventId id);

// Forgets the object's version tag, so that a version written back is never taken for unchanged.
Result<void> forget_etag(Connection& conn, ::vorel::calendar::model::CalendarId calendar,
                         std::string_view remote_id);

// Every row of the UID in the calendar with its data; a row that does not read fails with
// "stored event {}: {}".
Result<
    std::vector<std::pair<::vorel::calendar::model::EventId, ::vorel::calendar::model::EventData>>>
uid_rows(Connection& conn, ::vorel::calendar::model::CalendarId calendar, std::string_view uid);

}  // namespace vorel::store::event_rows
