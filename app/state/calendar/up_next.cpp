/*
 * Chooses at most one thing to show and words its time relative to now. An online meeting that
 * starts today wins outright; otherwise the first usable entry of today's events, in the model's
 * order, is taken. Both join callbacks refer to the calendar model, so a result must not outlive
 * it.
 */
#include "app/state/calendar/up_next.h"

#include <algorithm>

namespace vorel::app {

namespace {
constexpr int64_t kLive = 300;
}  // namespace

std::string UpNext::statusLine(int64_t start, int64_t end, int64_t now, const CalendarZone& zone) {
  if (start <= now && now < end) return "Now, until " + clockTime(end, zone);
  const int64_t d = start - now;
  // Minutes round up: 61 seconds gives (61 + 59) / 60 = 2. A start already past gives 1.
  if (d <= 3599) return "In " + std::to_string(d < 1 ? 1 : (d + 59) / 60) + " min";
  return "Next, " + clockTime(start, zone);
}

std::optional<UpNext> UpNext::make(CalendarModel& cal) {
  const auto& zone = cal.zone();
  const int64_t now = *cal.now;
  if (const auto& meeting = cal.nextMeeting.get();
      meeting && zone.dayOf(meeting->start) == zone.dayOf(now)) {
    UpNext next;
    next.label = statusLine(meeting->start, meeting->end, now, zone);
    next.title = meeting->title;
    next.detail = providerName(meeting->meeting.provider);
    next.join = [&cal, info = meeting->meeting] { cal.join(info); };
    next.live = now >= meeting->start - kLive && now < meeting->end;
    return next;
  }
  for (const auto& event : *cal.todayEvents) {
    if (!event.start || !event.end || *event.end - *event.start >= 86400 || *event.end <= now)
      continue;
    if (event.record.myResponse == client::EventResponse::declined ||
        event.record.status == client::EventStatus::cancelled) {
      continue;
    }
    UpNext next;
    next.label = statusLine(*event.start, *event.end, now, zone);
    next.title = event.record.title.empty() ? "(no title)" : event.record.title;
    next.detail = event.record.location;
    if (event.record.joinUrl) next.join = [&cal, event] { cal.join(event); };
    next.live = now >= *event.start - kLive && now < *event.end;
    return next;
  }
  return std::nullopt;
}

double todayFirstHour(int64_t now, const CalendarZone& zone) {
  // At 9:30, 570 / 60 is 9, so the grid opens at 8; at 6:10 it would be 5, raised to 7.5.
  const int64_t hour = zone.minuteOfDay(now) / 60;
  return std::clamp(static_cast<double>(hour - 1), 7.5, 14.0);
}

}  // namespace vorel::app
