// Conversions between the core's calendar values and the bridge's records.
#include <algorithm>
#include <limits>
#include <utility>

#include "bridge/calendar/calendar.h"
#include "core/content/calendar/event_detail/event_detail.h"

namespace vorel::bridge {

namespace {

// The bridge's plain enums list the core's cases in the core's order, tagged from 1.
template <class To, class From>
To same_case(From value) {
  return static_cast<To>(static_cast<int32_t>(value) + 1);
}

std::optional<cal::Date> parse_day(const std::string& text) {
  // "%Y-%m-%d" with a four-digit year, as day_text writes it.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int64_t parts[3] = {0, 0, 0};
  const std::pair<size_t, size_t> fields[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = fields[i].first; k < fields[i].first + fields[i].second; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (text[k] - '0');
    }
  }
  return cal::Date::from_ymd(parts[0], parts[1], parts[2]);
}

}  // namespace

CalendarKind calendar_kind(cal::CalendarSource source) { return same_case<CalendarKind>(source); }
CalendarAccess calendar_access(cal::Access access) { return same_case<CalendarAccess>(access); }
EventStatus event_status(cal::EventStatus status) { return same_case<EventStatus>(status); }
ShowAs show_as(cal::ShowAs value) { return same_case<ShowAs>(value); }
EventVisibility event_visibility(cal::Visibility value) {
  return same_case<EventVisibility>(value);
}
AttendeeRole attendee_role(cal::Role role) { return same_case<AttendeeRole>(role); }
EventResponse event_response(cal::Response response) { return same_case<EventResponse>(response); }
MeetingProvider meeting_provider(cal::MeetingProvider provider) {
  return same_case<MeetingProvider>(provider);
}

CalendarInfo calendar_info(const cal::Calendar& calendar, int64_t events,
                           std::optional<std::string> sync_error) {
  return CalendarInfo{
      .id = calendar.id.value,
      .account_id = calendar.account_id ? std::optional(calendar.account_id->value) : std::nullopt,
      .name = calendar.name,
      .color = calendar.color,
      .kind = calendar_kind(calendar.source),
      .access = calendar_access(calendar.access),
      .shown = calendar.shown,
      .counts_as_busy = calendar.counts_as_busy,
      .notify = calendar.notify,
      .is_default = calendar.is_default,
      .events = static_cast<uint32_t>(
          std::clamp<int64_t>(events, 0, std::numeric_limits<uint32_t>::max())),
      .synced = calendar.synced,
      .sync_error = std::move(sync_error),
  };
}

OccurrenceTime occurrence_time(const cal::Bounds& bounds) {
  if (const auto* instants = std::get_if<cal::Bounds::Instants>(&bounds.value))
    return OccurrenceTime{OccurrenceTime::Timed{instants->start.seconds, instants->end.seconds}};
  const auto& days = std::get<cal::Bounds::Days>(bounds.value);
  const cal::Date first = cal::Date::from_days(days.start).value_or(cal::Date{});
  const cal::Date last = cal::Date::from_days(std::max(days.end - 1, days.start)).value_or(first);
  return OccurrenceTime{
      OccurrenceTime::AllDay{calendar::detail::day_text(first), calendar::detail::day_text(last)}};
}

std::expected<cal::Bounds, CoreError> bounds_of(const OccurrenceTime& time) {
  if (const auto* timed = std::get_if<OccurrenceTime::Timed>(&time.value)) {
    const auto at = [](int64_t seconds) {
      return cal::Instant::from_unix(seconds).value_or(cal::Instant{});
    };
    return cal::Bounds{cal::Bounds::Instants{at(timed->start), at(timed->end)}};
  }
  const auto& days = std::get<OccurrenceTime::AllDay>(time.value);
  const auto first = parse_day(days.first_day);
  const auto last = parse_day(days.last_day);
  if (!first || !last)
    return std::unexpected(CoreError{CoreError::Query{(first ? days.last_day : days.first_day) +
                                                      " is not a day like 2026-11-09"}});
  return cal::Bounds{cal::Bounds::Days{static_cast<int32_t>(first->days()),
                                       static_cast<int32_t>(last->days() + 1)}};
}

MeetingInfo meeting_info(const cal::Meeting& meeting, std::optional<std::string> app_url) {
  return MeetingInfo{
      .provider = meeting_provider(meeting.provider),
      .join_url = meeting.join_url,
      .app_url = std::move(app_url),
      .meeting_id = meeting.meeting_id,
      .passcode = meeting.passcode,
      .phones = meeting.phones,
  };
}

}  // namespace vorel::bridge
