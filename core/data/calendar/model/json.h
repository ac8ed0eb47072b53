// The JSON form of the event record (column event.data and the lists beside it) and of the time
// values inside it. Writing is compact with a fixed key order, so equal records give equal bytes;
// reading skips unknown keys and refuses duplicate and missing ones.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/event.h"

namespace vorel::calendar::model {

std::string to_json(const EventData& event);
// "[" the records' objects separated by "," "]".
std::string to_json(std::span<const EventData> events);
std::string to_json(const Moment& moment);
// The alarms as they stand in the record's "alarms" list.
std::string to_json(const std::vector<Alarm>& alarms);

// A failure is a plain-message error; callers add what they were reading.
Result<EventData> event_from_json(std::string_view text);
Result<std::vector<EventData>> events_from_json(std::string_view text);
Result<Moment> moment_from_json(std::string_view text);

// The texts inside the time values' JSON: "2026-03-14" (a year outside 0 to 9999 with its sign
// and at least four digits), "2026-03-14T09:30:00" with ".250", ".000001" or nine digits when the
// nanoseconds need them, and the UTC form of that with "Z".
std::string date_text(Date date);
std::string wall_text(const WallTime& wall);
std::string instant_text(Instant instant);
// Readers of those forms; instants also read with a numeric offset ("+01:00"). Dates and instants
// outside the range are refused, never wrapped.
std::expected<Date, std::string> parse_date_text(std::string_view text);
std::expected<WallTime, std::string> parse_wall_text(std::string_view text);
std::expected<Instant, std::string> parse_instant_text(std::string_view text);

}  // namespace vorel::calendar::model
