// A busy stretch of the synthetic calendars for the calendar views' tests and screenshots: five
// coloured calendars over six weeks around the test clock's Friday, with stand-ups, overlapping
// meetings, an evening across midnight, short and untitled events, declined, cancelled,
// tentative and free ones, meetings with a service or a room, and all-day trips across weeks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/testing/calendar_core.h"

namespace vorel::views::testing {

inline const char* const kSampleColours[] = {"#3b82f6", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6"};

// In the core's order: by start, a day's all-day events before its timed ones.
inline void sortLikeTheCore(std::vector<client::OccurrenceRecord>& records) {
  const auto zone = app::CalendarZone::fixed(3600);
  const auto order = [&zone](const client::OccurrenceRecord& record) {
    if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&record.time.value))
      return std::pair<int64_t, int>{timed->start, 1};
    const auto& allDay = std::get<client::OccurrenceTime::AllDay>(record.time.value);
    return std::pair<int64_t, int>{
        zone.dayStart(app::CalendarZone::dayNamed(allDay.firstDay).value_or(0)), 0};
  };
  std::stable_sort(records.begin(), records.end(),
                   [&order](const auto& a, const auto& b) { return order(a) < order(b); });
}

// Every occurrence of the stretch, for a CalendarCore.
inline std::vector<client::OccurrenceRecord> calendarSample() {
  using app::testing::allDayOccurrence;
  using app::testing::kCalMonday;
  using app::testing::timedOccurrence;
  constexpr int64_t hour = 3600;
  constexpr int64_t day = 86400;
  std::vector<client::OccurrenceRecord> out;
  int64_t id = 1000;
  auto add = [&](int calendar, int64_t start, int64_t end, std::string title) {
    auto record = timedOccurrence(++id, start, end, std::move(title));
    record.calendarId = calendar + 1;
    record.color = kSampleColours[calendar];
    out.push_back(record);
    return &out.back();
  };
  auto allDay = [&](int calendar, const std::string& first, const std::string& last,
                    std::string title) {
    auto record = allDayOccurrence(++id, first, last, std::move(title));
    record.calendarId = calendar + 1;
    record.color = kSampleColours[calendar];
    out.push_back(record);
  };
  // Pointers from add() are used before the next add, while they still point into the list.
  // The Mondays of three weeks before to two after the test clock's week.
  for (int week = -3; week <= 2; ++week) {
    const int64_t monday = kCalMonday + week * 7 * day;
    for (int d = 0; d < 5; ++d) {
      const int64_t m = monday + d * day;
      auto* standUp = add(0, m + 9 * hour + 30 * 60, m + 9 * hour + 45 * 60, "Stand-up");
      standUp->meetingProvider = client::MeetingProvider::meet;
      auto* review = add(1, m + 14 * hour, m + 15 * hour, "Design review " + std::to_string(d + 1));
      review->location = "Room Atlas";
      if (d % 2 == 0) {
        auto* sync = add(2, m + 14 * hour + 30 * 60, m + 15 * hour + 30 * 60, "Partner sync");
        sync->meetingProvider = client::MeetingProvider::zoom;
        sync->showAs = client::ShowAs::tentative;
      }
      if (d == 1) {
        add(3, m + 11 * hour, m + 12 * hour + 30 * 60, "Quarterly planning with finance");
        add(4, m + 11 * hour + 15 * 60, m + 11 * hour + 45 * 60, "Call the bank");
        add(0, m + 11 * hour + 30 * 60, m + 12 * hour, "1:1 Priya");
        auto* late = add(2, m + 12 * hour, m + 13 * hour, "Vendor demo");
        late->myResponse = client::EventResponse::declined;
      }
      if (d == 3) {
        add(1, m + 20 * hour, m + 26 * hour, "Release night");
        auto* off = add(4, m + 16 * hour, m + 17 * hour, "Focus time");
        off->showAs = client::ShowAs::free;
      }
      if (d == 4) {
        add(3, m + 12 * hour, m + 13 * hour, "Lunch");
        // timedOccurrence names untitled events; this one stays untitled.
        add(4, m + 10 * hour + 30 * 60, m + 10 * hour + 40 * 60, "")->title.clear();
        auto* gone = add(0, m + 16 * hour, m + 16 * hour + 45 * 60, "Retro");
        gone->status = client::EventStatus::cancelled;
      }
    }
    const auto dayKey = [&](int d) {
      return app::CalendarZone::key(app::CalendarZone::fixed(3600).dayOf(monday + d * day));
    };
    if (week % 2 == 0) allDay(2, dayKey(2), dayKey(3), "Offsite in Lisbon");
    if (week == 0) {
      allDay(3, dayKey(3), dayKey(4), "Quarter close");
      allDay(4, dayKey(5), dayKey(8), "Ski trip with the family over the weekend");
    }
  }
  sortLikeTheCore(out);
  return out;
}

}  // namespace vorel::views::testing
