// A fake core for the calendar's tests: occurrences held in a list and answered by range, the
// calendar list, event details, reminders and the next meeting, with every occurrence query
// recorded so tests see which pages were asked for and how often.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/testing/app_fixture.h"

namespace vorel::app::testing {

// Virtual time starts on Friday 2027-01-15 at 08:00 UTC; the tests' zone is an hour east, so
// it is 09:00 there and the week (Monday first) runs from the 11th to the 17th.
inline constexpr int64_t kCalStart = 1'800'000'000;
inline constexpr int32_t kCalOffset = 3600;
// Local midnight starting 2027-01-11, the Monday of the starting week.
inline constexpr int64_t kCalMonday = kCalStart - 4 * 86400 - 9 * 3600;

inline client::OccurrenceRecord timedOccurrence(int64_t eventId, int64_t start, int64_t end,
                                                std::string title = "") {
  client::OccurrenceRecord record;
  record.eventId = eventId;
  record.calendarId = 1;
  record.uid = "uid-" + std::to_string(eventId);
  record.title = title.empty() ? "Event " + std::to_string(eventId) : std::move(title);
  record.time.value = client::OccurrenceTime::Timed{start, end};
  record.status = client::EventStatus::confirmed;
  record.showAs = client::ShowAs::busy;
  return record;
}

inline client::OccurrenceRecord allDayOccurrence(int64_t eventId, std::string first,
                                                 std::string last, std::string title = "") {
  auto record = timedOccurrence(eventId, 0, 0, std::move(title));
  record.time.value = client::OccurrenceTime::AllDay{std::move(first), std::move(last)};
  return record;
}

class CalendarCore : public QuietCore {
 public:
  struct Range {
    int64_t from = 0;
    int64_t to = 0;
    bool operator==(const Range&) const = default;
  };

  // A week of the synthetic calendars: each working day a stand-up at 09:30 and a meeting in
  // the afternoon, an all-day trip on Wednesday and Thursday, and a Friday lunch.
  static std::vector<client::OccurrenceRecord> syntheticWeek(int64_t monday) {
    std::vector<client::OccurrenceRecord> out;
    const int64_t hour = 3600;
    for (int day = 0; day < 5; ++day) {
      const int64_t start = monday + day * 86400;
      out.push_back(timedOccurrence(100, start + 9 * hour + 1800, start + 10 * hour, "Stand-up"));
      out.push_back(timedOccurrence(200 + day, start + 14 * hour, start + 15 * hour,
                                    "Review " + std::to_string(day + 1)));
    }
    out.push_back(allDayOccurrence(300, "2027-01-13", "2027-01-14", "Trip"));
    out.push_back(timedOccurrence(400, monday + 4 * 86400 + 12 * hour,
                                  monday + 4 * 86400 + 13 * hour, "Lunch"));
    return out;
  }

  std::vector<client::OccurrenceRecord> calendarOccurrences(int64_t from, int64_t to) override {
    std::lock_guard lock(mutex);
    asked.push_back({from, to});
    if (failOccurrences) throw failed("The calendar store is locked");
    std::vector<client::OccurrenceRecord> out;
    for (const auto& record : occurrences) {
      if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&record.time.value)) {
        if (timed->start < to && timed->end > from) out.push_back(record);
      } else {
        out.push_back(record);  // all-day: the tests keep them on the pages they look at
      }
    }
    return out;
  }

  client::CalendarList calendars() override { return list; }

  void setCalendarShown(int64_t calendarId, bool shown) override {
    switched.emplace_back(calendarId, shown);
  }

  client::EventDetail calendarEvent(int64_t eventId, std::optional<client::OccurrenceTime> time,
                                    std::string appCss) override {
    detailsAsked.push_back({eventId, appCss});
    client::EventDetail detail;
    detail.eventId = eventId;
    for (const auto& record : occurrences) {
      if (record.eventId == eventId && (!time || record.time == *time)) {
        detail.title = record.title;
        break;
      }
    }
    if (auto meeting = meetings.find(eventId); meeting != meetings.end()) {
      detail.meeting = meeting->second;
    }
    return detail;
  }

  std::optional<client::NextMeetingRecord> nextMeeting(int64_t) override { return next; }

  std::optional<client::ReminderRecord> calendarReminder(std::string id, int64_t fireAt) override {
    for (const auto& reminder : reminders) {
      if (reminder.id == id && reminder.fireAt == fireAt) return reminder;
    }
    return std::nullopt;
  }

  std::vector<client::ReminderRecord> calendarReminders(int64_t from, int64_t to) override {
    remindersAsked.push_back({from, to});
    std::vector<client::ReminderRecord> out;
    for (const auto& reminder : reminders) {
      if (reminder.fireAt >= from && reminder.fireAt < to) out.push_back(reminder);
    }
    return out;
  }

  // Hands each late reminder out once, as the core does.
  std::vector<client::ReminderRecord> lateReminders(int64_t now) override {
    lateAsked.push_back(now);
    return std::exchange(late, {});
  }

  void noteReminderShown(std::string id, int64_t fireAt) override {
    shownNoted.emplace_back(std::move(id), fireAt);
  }

  std::vector<Range> takeAsked() {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }

  std::mutex mutex;
  std::vector<client::OccurrenceRecord> occurrences;
  std::vector<Range> asked;
  bool failOccurrences = false;
  client::CalendarList list;
  std::vector<std::pair<int64_t, bool>> switched;
  std::vector<std::pair<int64_t, std::string>> detailsAsked;
  std::map<int64_t, client::MeetingInfo> meetings;
  std::optional<client::NextMeetingRecord> next;
  std::vector<client::ReminderRecord> reminders;
  std::vector<Range> remindersAsked;
  std::vector<client::ReminderRecord> late;
  std::vector<int64_t> lateAsked;
  std::vector<std::pair<std::string, int64_t>> shownNoted;
};

}  // namespace vorel::app::testing
