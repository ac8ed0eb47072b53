// The calendar's records as the front end sees them: conversions between the core's calendar
// values and the bridge's, shared by the calendar methods.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bridge/records.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::bridge {

namespace cal = ::vorel::calendar::model;

CalendarKind calendar_kind(cal::CalendarSource source);
CalendarAccess calendar_access(cal::Access access);
EventStatus event_status(cal::EventStatus status);
ShowAs show_as(cal::ShowAs show_as);
EventVisibility event_visibility(cal::Visibility visibility);
AttendeeRole attendee_role(cal::Role role);
EventResponse event_response(cal::Response response);
MeetingProvider meeting_provider(cal::MeetingProvider provider);

// One calendar with its stored event count and the scheduler's last failure.
CalendarInfo calendar_info(const cal::Calendar& calendar, int64_t events,
                           std::optional<std::string> sync_error);

// An occurrence's bounds as the front end names them: timed ends in unix seconds, or the first
// and last day (an empty all-day span shows as its one day).
OccurrenceTime occurrence_time(const cal::Bounds& bounds);
// And back; a day text that does not read fails with Query "{} is not a day like 2026-11-09".
std::expected<cal::Bounds, CoreError> bounds_of(const OccurrenceTime& time);

// The meeting with the app link the core made for it; its other links stay behind.
MeetingInfo meeting_info(const cal::Meeting& meeting, std::optional<std::string> app_url);

}  // namespace vorel::bridge
